// The name a download is saved under, read from the answer's
// Content-Disposition. The server writes a plain `filename="…"` for ASCII
// names and the extended `filename*=utf-8''…` form for Arabic ones; the
// extended form wins when both are present, since a plain name beside it is
// only a fallback for old clients.

// Splits the header into its parameters, honouring quoted strings (a `;`
// inside quotes belongs to the value).
function parameters(header: string): { name: string; value: string; quoted: boolean }[] {
  const out: { name: string; value: string; quoted: boolean }[] = [];
  let i = header.indexOf(';');
  if (i < 0) return out;
  while (i < header.length) {
    i++; // past the ';'
    while (i < header.length && (header[i] === ' ' || header[i] === '\t')) i++;
    const eq = header.indexOf('=', i);
    const semi = header.indexOf(';', i);
    if (eq < 0 || (semi >= 0 && semi < eq)) {
      if (semi < 0) break;
      i = semi;
      continue;
    }
    const name = header.slice(i, eq).trim().toLowerCase();
    let j = eq + 1;
    while (j < header.length && (header[j] === ' ' || header[j] === '\t')) j++;
    let value = '';
    let quoted = false;
    if (header[j] === '"') {
      quoted = true;
      j++;
      while (j < header.length && header[j] !== '"') {
        if (header[j] === '\\' && j + 1 < header.length) j++;
        value += header[j];
        j++;
      }
      j++; // past the closing quote
      const next = header.indexOf(';', j);
      i = next < 0 ? header.length : next;
    } else {
      const next = header.indexOf(';', j);
      value = header.slice(j, next < 0 ? header.length : next).trim();
      i = next < 0 ? header.length : next;
    }
    out.push({ name, value, quoted });
  }
  return out;
}

// charset'language'percent-encoded-bytes; null when it cannot be decoded.
function extended_value(value: string): string | null {
  const first = value.indexOf("'");
  const second = first < 0 ? -1 : value.indexOf("'", first + 1);
  if (second < 0) return null;
  const charset = value.slice(0, first).trim().toLowerCase();
  const encoded = value.slice(second + 1);
  if (charset === 'utf-8') {
    try {
      return decodeURIComponent(encoded);
    } catch {
      return null;
    }
  }
  if (charset === 'iso-8859-1') {
    // Each byte is one character of the same code.
    if (/%(?![0-9a-fA-F]{2})/.test(encoded)) return null;
    return encoded.replace(/%([0-9a-fA-F]{2})/g, (_m, h: string) => String.fromCharCode(parseInt(h, 16)));
  }
  return null;
}

// A name from the network is only a suggestion: no folders, no control
// characters, never empty.
function safe_name(name: string, fallback: string): string {
  const base = name.split(/[\\/]/).pop() || '';
  // eslint-disable-next-line no-control-regex
  const clean = base.replace(/[\u0000-\u001f\u007f]/g, '').trim();
  return clean === '' || clean === '.' || clean === '..' ? fallback : clean;
}

export function filename_from_disposition(header: string | null | undefined, fallback: string): string {
  if (!header) return fallback;
  const params = parameters(header);
  for (const p of params) {
    if (p.name !== 'filename*') continue;
    const decoded = extended_value(p.value);
    if (decoded !== null) return safe_name(decoded, fallback);
  }
  for (const p of params) if (p.name === 'filename') return safe_name(p.value, fallback);
  return fallback;
}

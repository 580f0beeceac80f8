// The start-up data the server writes into the student page, and the join
// token taken from the page's own address (/s/{token}/{nonce}).
export type Boot =
  | { ok: false; reason: string }
  | { ok: true; ticket: string; subject: string; stage: string; date: string };

export function join_token_of(pathname: string): string {
  const parts = pathname.split('/');
  // ['', 's', token, nonce]
  if (parts.length >= 3 && parts[1] === 's') {
    try {
      return decodeURIComponent(parts[2]);
    } catch {
      return parts[2];
    }
  }
  return '';
}

// What the sections screen works out before it asks the server: the codes a
// bulk request will create (the server's own rule, so the list shown is the
// list made), the student numbers pasted into a placement, and the result
// of distributing a stage, block by block or in turn.
import { to_ascii_digits } from '../../lib/digits';

// The server trims ASCII white space only; a no-break space stays part of a code.
const trim_ascii = (t: string) => t.replace(/^[ \t\n\v\f\r]+|[ \t\n\v\f\r]+$/g, '');

// Split at commas, Arabic commas and line breaks; trimmed; empty ones and
// repeats dropped. With no names, "{prefix} {n}" from start_at (an empty
// prefix gives the bare number).
export function bulk_codes(names: string, count: number, prefix: string, start_at: number): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const piece of names.split(/[,\u060c\r\n]/)) {
    const code = trim_ascii(piece);
    if (code && !seen.has(code)) {
      seen.add(code);
      out.push(code);
    }
  }
  if (out.length > 0 || !(count > 0)) return out;
  const p = trim_ascii(prefix);
  for (let n = start_at; n < start_at + count; n++) out.push(trim_ascii(p + ' ' + n));
  return out;
}

// Numbers pasted from a sheet or typed: any run of blanks, commas or line
// breaks separates them; Arabic-Indic digits become ASCII, as the server
// stores them; repeats go.
export function parse_numbers(text: string): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const piece of to_ascii_digits(text).split(/[\s,\u060c;]+/)) {
    if (piece && !seen.has(piece)) {
      seen.add(piece);
      out.push(piece);
    }
  }
  return out;
}

export interface PreviewStudent {
  student_no: string;
  full_name: string;
}

export interface PreviewBlock {
  code: string;
  count: number;
  first: PreviewStudent | null;
  last: PreviewStudent | null;
}

// The server's placement: `students` in roster order, `codes` in section
// order. "roundrobin" puts the i-th student in section i mod n; any other
// mode cuts consecutive blocks, the first (m mod n) one larger.
export function preview_distribution(
  students: readonly PreviewStudent[],
  codes: readonly string[],
  mode: string,
): PreviewBlock[] {
  const n = codes.length;
  const m = students.length;
  const blocks: PreviewBlock[] = codes.map((code) => ({ code, count: 0, first: null, last: null }));
  if (n === 0) return blocks;
  const put = (b: PreviewBlock, s: PreviewStudent) => {
    if (!b.first) b.first = s;
    b.last = s;
    b.count++;
  };
  if (mode === 'roundrobin') {
    for (let i = 0; i < m; i++) put(blocks[i % n], students[i]);
    return blocks;
  }
  const base = Math.floor(m / n);
  const extra = m % n;
  let at = 0;
  for (let k = 0; k < n; k++) {
    const size = base + (k < extra ? 1 : 0);
    for (let j = 0; j < size; j++) put(blocks[k], students[at + j]);
    at += size;
  }
  return blocks;
}

export interface Membership {
  code: string;
  student_no: string;
  full_name: string;
  from_date: string;
  to_date: string;
}

// The students a distribution would place: the stage's active students,
// less those with any active membership in the stage when only_unassigned.
export function to_place<T extends { student_no: string }>(
  students: readonly T[],
  members: readonly Membership[],
  only_unassigned: boolean,
): T[] {
  if (!only_unassigned) return students.slice();
  const placed = new Set(members.map((m) => m.student_no));
  return students.filter((s) => !placed.has(s.student_no));
}

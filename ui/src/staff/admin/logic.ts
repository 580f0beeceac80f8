// Account logic that needs no screen: temporary passwords, the rows a
// search keeps, and what an edit actually changes.
import { matches } from '../records/paging';

// The same alphabet the server uses for instructors: nothing that reads as
// another character when copied from a screen or a sheet of paper.
export const PASSWORD_ALPHABET = 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';

// `random` fills the array (crypto.getRandomValues in the browser). Bytes at
// or above the largest multiple of the alphabet's size are drawn again, so
// every character is equally likely.
export function generate_password(length = 10, random: (a: Uint8Array) => void = (a) => crypto.getRandomValues(a)): string {
  const n = PASSWORD_ALPHABET.length;
  const limit = 256 - (256 % n);
  let out = '';
  const buf = new Uint8Array(length * 2);
  while (out.length < length) {
    random(buf);
    for (let i = 0; i < buf.length && out.length < length; i++) if (buf[i] < limit) out += PASSWORD_ALPHABET[buf[i] % n];
  }
  return out;
}

export interface Person {
  username: string;
  name: string;
  department: string;
}

// Every word typed must appear in the code, the name or the department,
// with the Arabic letter forms folded as in the roster's search.
export function find_people<T>(rows: readonly T[], query: string, person: (r: T) => Person): T[] {
  if (query.trim() === '') return rows.slice();
  return rows.filter((r) => {
    const p = person(r);
    return matches({ student_no: p.username, full_name: p.name, department: p.department }, query);
  });
}

// Only the fields that differ are sent: the server notes every given change
// in the audit trail, and a role sent unchanged would still meet its checks.
export function changed_fields<T extends object>(before: T, after: Partial<T>): Partial<T> {
  const out: Partial<T> = {};
  for (const k of Object.keys(after) as (keyof T)[]) if (after[k] !== undefined && after[k] !== before[k]) out[k] = after[k];
  return out;
}

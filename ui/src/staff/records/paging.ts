// Paging and searching the roster on the screen. A college stage has
// hundreds of students; the table shows one page of them at a time, so the
// page stays quick on an old laptop.
import { to_ascii_digits } from '../../lib/digits';

export const PAGE_SIZE = 50;

export interface Page<T> {
  items: T[];
  page: number; // 1-based, clamped into 1..pages
  pages: number; // at least 1, so an empty list still has its one (empty) page
  first: number; // 1-based position of the first item shown, 0 when none
  last: number; // position of the last item shown
  total: number;
}

export function page_of<T>(all: readonly T[], page: number, size = PAGE_SIZE): Page<T> {
  const total = all.length;
  const per = Math.max(1, Math.floor(size));
  const pages = Math.max(1, Math.ceil(total / per));
  const p = Number.isFinite(page) ? Math.min(pages, Math.max(1, Math.floor(page))) : 1;
  const start = (p - 1) * per;
  const items = all.slice(start, start + per);
  return { items, page: p, pages, first: items.length ? start + 1 : 0, last: start + items.length, total };
}

export interface Searchable {
  student_no: string;
  full_name: string;
  department: string;
}

// Case and the Arabic letter forms that keyboards mix up (hamza seats on
// alef, taa marbuta, alef maqsura) do not matter to someone looking a name up.
function fold(text: string): string {
  return to_ascii_digits(text)
    .toLowerCase()
    .replace(/[\u0623\u0625\u0622\u0671]/g, '\u0627')
    .replace(/\u0629/g, '\u0647')
    .replace(/\u0649/g, '\u064a')
    .replace(/[\u064b-\u0652\u0640]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}

// Every word typed must appear in the number, the name or the department.
export function matches(s: Searchable, query: string): boolean {
  const words = fold(query).split(' ').filter((w) => w !== '');
  if (words.length === 0) return true;
  const hay = fold(s.student_no + ' ' + s.full_name + ' ' + s.department);
  return words.every((w) => hay.indexOf(w) >= 0);
}

export function search<T extends Searchable>(all: readonly T[], query: string): T[] {
  return query.trim() === '' ? all.slice() : all.filter((s) => matches(s, query));
}

// The week as the timetable screen lays it out: days in the college's order
// (Sunday first, Friday last), each day's lectures by start time, and the
// sections of a stage that an entry may be for.

export const WEEKDAY_NAMES = ['الاثنين', 'الثلاثاء', 'الأربعاء', 'الخميس', 'الجمعة', 'السبت', 'الأحد'];
export const DISPLAY_ORDER = [6, 0, 1, 2, 3, 5, 4];

export interface EntryIn {
  weekday: number;
  start_time: string;
  end_time: string;
  subject_name: string;
  stage_name: string;
  instructor_username: string;
  study_group: string;
  instructor_name: string;
  room: string;
}

export interface EntryOut extends EntryIn {
  id: number;
  weekday_name: string;
  is_active: boolean;
}

export interface Day<T> {
  weekday: number;
  name: string;
  entries: T[];
}

// Seven days, always (an empty day is shown as free), each sorted by start
// then end time; entries with a weekday outside 0–6 are left out.
export function week_of<T extends { weekday: number; start_time: string; end_time: string }>(entries: readonly T[]): Day<T>[] {
  return DISPLAY_ORDER.map((d) => ({
    weekday: d,
    name: WEEKDAY_NAMES[d],
    entries: entries
      .filter((e) => e.weekday === d)
      .sort((a, b) => (a.start_time === b.start_time ? cmp(a.end_time, b.end_time) : cmp(a.start_time, b.start_time))),
  }));
}

function cmp(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

// "HH:MM" of 00:00–23:59, the only form the server takes.
export function is_time(t: string): boolean {
  return /^([01]\d|2[0-3]):[0-5]\d$/.test(t);
}

// One hour after the start, as the server's importer does for a missing end;
// the hour stops at 23.
export function hour_after(start: string): string {
  if (!is_time(start)) return '';
  const h = Math.min(23, Number(start.slice(0, 2)) + 1);
  return (h < 10 ? '0' : '') + h + start.slice(2);
}

// The text of the slot as the server writes it in its sentences.
export function slot(e: { start_time: string; end_time: string }): string {
  return e.start_time + '–' + e.end_time;
}

// The server sends instants in UTC (ISO 8601 with an offset); people read
// them in this computer's local time. Dates of lectures ("2026-03-08") are
// calendar dates already and stay as they are.
const two = (n: number) => (n < 10 ? '0' : '') + n;

// "YYYY-MM-DD HH:MM" in local time; '' for nothing or an unreadable value.
export function local_date_time(iso: string | null | undefined): string {
  if (!iso) return '';
  const t = new Date(iso);
  if (isNaN(t.getTime())) return '';
  return t.getFullYear() + '-' + two(t.getMonth() + 1) + '-' + two(t.getDate()) + ' ' + two(t.getHours()) + ':' + two(t.getMinutes());
}

// Today's local calendar date, "YYYY-MM-DD".
export function local_today(now: Date = new Date()): string {
  return now.getFullYear() + '-' + two(now.getMonth() + 1) + '-' + two(now.getDate());
}

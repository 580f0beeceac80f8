// What the sync screens decide without the server: the typed confirmation
// before a new key, the labels of event types and device states, and times.

// Typed by the user before a new key replaces one already set: a key of
// another college clears this laptop's students, stages, subjects, timetable
// and assignments.
export const CONFIRM_PHRASE = 'كلية أخرى';

// The confirmation is needed only when a key is already set and a new one is typed.
export function needs_confirmation(secret_set: boolean, typed_secret: string): boolean {
  return secret_set && typed_secret !== '';
}

export function confirmed(typed: string): boolean {
  return typed.trim() === CONFIRM_PHRASE;
}

const EVENT_LABELS: Record<string, string> = {
  'session.started': 'بدء محاضرة',
  'session.ended': 'انتهاء محاضرة',
  'session.deleted': 'حذف محاضرة',
  'attendance.recorded': 'تسجيل حضور',
  'attendance.removed': 'حذف حضور',
  'override.set': 'استثناء',
  'override.cleared': 'إلغاء استثناء',
};

export function event_label(type: string): string {
  return EVENT_LABELS[type] || type;
}

export const DEVICE_LABELS: Record<string, string> = {
  pending: 'بانتظار الاعتماد',
  approved: 'معتمَد',
  blocked: 'موقوف',
};

// "2026-09-05T08:01:02.345678+00:00" → "2026-09-05 11:01" in the laptop's own time.
export function local_time(iso: string | null | undefined): string {
  if (!iso) return '—';
  const d = new Date(iso);
  if (isNaN(d.getTime())) return iso;
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

// "منذ 5 د" / "منذ 3 س" for the sources list.
export function since_text(minutes: number | null): string {
  if (minutes === null) return '—';
  if (minutes < 60) return `منذ ${minutes} د`;
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return `منذ ${hours} س`;
  return `منذ ${Math.floor(hours / 24)} يوم`;
}

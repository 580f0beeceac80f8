// The small decisions of the lecture screens, kept apart from the markup so
// that their edge cases can be tried without a browser.
import { to_ascii_digits } from '../../lib/digits';
import type { OverrideStatus, Review, RosterRow, SectionOut, StartOptions } from './api';

export const DEFAULT_ROTATE_SECONDS = 30;
// Never a busy loop, whatever the setting says.
const MIN_REFRESH_MS = 500;
const MAX_REFRESH_MS = 5000;

// How often the screen asks for the session view: a little faster than the
// rotation, so the code on the wall is replaced before the server retires it,
// and at least every few seconds, so the present count keeps up with the hall.
// Each refresh is one request.
export function refresh_ms(qr_rotate_seconds: number | null | undefined): number {
  const period =
    typeof qr_rotate_seconds === 'number' && isFinite(qr_rotate_seconds) && qr_rotate_seconds > 0
      ? qr_rotate_seconds
      : DEFAULT_ROTATE_SECONDS;
  return Math.max(MIN_REFRESH_MS, Math.min(MAX_REFRESH_MS, Math.floor(period * 800)));
}

// Online devices move slowly (a phone pings every 30 s and counts as online
// for two minutes), so the screen asks for them every 30 s, not at every
// refresh.
export const PRESENCE_EVERY_MS = 30_000;

// Six digits read more easily from the back of a hall as two groups of three;
// the groups are drawn apart by the style, the text stays the six digits.
export function code_groups(code: string): string[] {
  if (/^[0-9]{6}$/.test(code)) return [code.slice(0, 3), code.slice(3)];
  return code ? [code] : [];
}

// The link shown under the QR code: the short code-entry page when the server
// gives one (students type the six digits there), else the full join link.
export function join_href(s: { join_short_url: string; join_url: string }): string {
  return s.join_short_url || s.join_url;
}

// The check-in window as the instructor needs to read it.
export type WindowState =
  | { kind: 'waiting' } // open; the window starts counting at the first check-in
  | { kind: 'open'; minutes_left: number; closes_at_ms: number }
  | { kind: 'closed' };

export function window_state(checkin_open: boolean, closes_at: string | null, now_ms: number): WindowState {
  if (!closes_at) return checkin_open ? { kind: 'waiting' } : { kind: 'closed' };
  const closes = Date.parse(closes_at);
  if (!isFinite(closes)) return checkin_open ? { kind: 'waiting' } : { kind: 'closed' };
  if (!checkin_open || closes <= now_ms) return { kind: 'closed' };
  return { kind: 'open', minutes_left: Math.ceil((closes - now_ms) / 60000), closes_at_ms: closes };
}

const MERGED_SUFFIX = ' — مضمومة';

// The sections merged into a running lecture, read back from its audience
// label ("A + B — مضمومة": own section first, then the merges), because the
// session view carries the label and not the list.
export function merged_codes_of(group_label: string, own_group: string): string[] {
  if (!own_group || !group_label.endsWith(MERGED_SUFFIX)) return [];
  const codes = group_label.slice(0, -MERGED_SUFFIX.length).split(' + ');
  return codes.filter((c, i) => c && c !== own_group && codes.indexOf(c) === i);
}

// Roster labels as the server words them.
export const LABEL_EXCUSED = 'إجازة رسمية';
export const LABEL_LEFT_EARLY = 'خرج مبكر';
export const LABEL_MANUAL = 'حاضر يدوياً';
export const LABEL_PRESENT = 'حاضر';
export const LABEL_ABSENT = 'غائب';

export const OVERRIDE_CHOICES: { value: OverrideStatus; label: string }[] = [
  { value: 'excused', label: LABEL_EXCUSED },
  { value: 'left_early', label: LABEL_LEFT_EARLY },
  { value: 'manual', label: LABEL_MANUAL },
];

export type Tone = 'present' | 'absent' | 'excused' | 'left' | 'manual' | 'other';

export function status_tone(label: string): Tone {
  switch (label) {
    case LABEL_PRESENT:
      return 'present';
    case LABEL_ABSENT:
      return 'absent';
    case LABEL_EXCUSED:
      return 'excused';
    case LABEL_LEFT_EARLY:
      return 'left';
    case LABEL_MANUAL:
      return 'manual';
    default:
      return 'other';
  }
}

// The exception a roster row already carries, to open its editor on it.
export function override_of(label: string): OverrideStatus | null {
  const c = OVERRIDE_CHOICES.find((o) => o.label === label);
  return c ? c.value : null;
}

// Searching eighty names from the keyboard: by number (any digits) or by part
// of the name.
export function filter_rows(rows: RosterRow[], query: string): RosterRow[] {
  const q = to_ascii_digits(query).trim();
  if (!q) return rows;
  return rows.filter((r) => r.student_no.indexOf(q) >= 0 || r.full_name.indexOf(q) >= 0);
}

// What the start form offers. The account's own pairs narrow it; an account
// matched to nothing picks from the college's full lists.
export interface Choices {
  stages: string[];
  subjects: string[];
  pairs: { stage_name: string; subject_name: string }[] | null;
}

export function start_choices(options: StartOptions, full: { stages: string[]; subjects: string[] } | null): Choices {
  if (options.matched) return { stages: options.stages, subjects: options.subjects, pairs: options.pairs };
  return { stages: full ? full.stages : [], subjects: full ? full.subjects : [], pairs: null };
}

export function subjects_for(c: Choices, stage: string): string[] {
  if (!c.pairs || !stage) return c.subjects;
  return c.pairs.filter((p) => p.stage_name === stage).map((p) => p.subject_name);
}

export function groups_for(sections: SectionOut[], stage: string): SectionOut[] {
  return stage ? sections.filter((s) => s.stage_name === stage) : [];
}

// The lines of the after-lecture review, each marked when it is one of the
// signs that make the registrar look at the lecture.
export interface ReviewLine {
  text: string;
  warn: boolean;
  items?: string[];
}

export function review_lines(r: Review): ReviewLine[] {
  const lines: ReviewLine[] = [];
  lines.push({
    text: 'هويّات الأجهزة: ' + r.devices_minted + ' من ' + r.devices_expected + ' متوقَّعة لصفّ من ' + r.roster,
    warn: r.devices_expected !== 0 && r.devices_minted > r.devices_expected,
  });
  lines.push({ text: 'هويّات سُكّت فوق الحدّ أو بتأخير: ' + r.mint_burst, warn: r.mint_burst >= 5 });
  if (r.mint_concentration === 'crowded')
    lines.push({
      text: 'عنوان واحد سكّ ' + r.mint_top_count + ' من ' + r.devices_minted + ' هويّة: ' + r.mint_top_ip,
      warn: true,
    });
  else if (r.mint_concentration === 'nat')
    lines.push({ text: 'الهواتف خلف عدد قليل من العناوين (' + r.mint_distinct_ips + ') — لا يُقاس تركّزها', warn: false });
  else lines.push({ text: 'توزّع العناوين طبيعي (' + r.mint_distinct_ips + ' عنواناً)', warn: false });
  lines.push({ text: 'هويّات لم يُسجَّل بها حضور: ' + r.devices_unused, warn: false });
  lines.push({
    text: 'طلبة سجّلوا من جهاز غير جهازهم المعتاد: ' + r.unusual_device.length,
    warn: r.unusual_device.length > 0,
    items: r.unusual_device.map((u) => u.student_no + ' — ' + u.full_name),
  });
  lines.push({
    text: 'تسجيلات من خارج شبكة القاعة: ' + r.outside_network.length,
    warn: r.outside_network.length > 0,
    items: r.outside_network,
  });
  lines.push({ text: 'حضور يدوي: ' + r.manual_count, warn: false });
  return lines;
}

// A timestamp of the server as the hall's clock shows it.
export function clock_text(iso: string | null): string {
  if (!iso) return '';
  const t = new Date(iso);
  if (isNaN(t.getTime())) return '';
  const two = (n: number) => (n < 10 ? '0' : '') + n;
  return two(t.getHours()) + ':' + two(t.getMinutes());
}

// Percentages keep their one decimal (the server rounds; 100.0 arrives as 100).
export function pct_text(pct: number): string {
  return (isFinite(pct) ? pct : 0).toFixed(1) + '%';
}

// When the window closes after adding `minutes`: the server adds them to the
// time that remains, or counts them from now when the window is closed or
// has not started.
export function closing_after_adding(state: WindowState, minutes: number, now_ms: number): number {
  const from = state.kind === 'open' ? state.closes_at_ms : now_ms;
  return from + minutes * 60000;
}


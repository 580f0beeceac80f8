// The central server's reporting, alerts, history and security endpoints, as
// the registry office's screens call them. Answers are typed as the server
// sends them; nothing here reshapes them.
import type { SessionRow } from '../history/api';
import { authed } from '../session';

const enc = encodeURIComponent;

// A query string from the filled-in values only.
export function query_of(params: Record<string, string | number | boolean | undefined>): string {
  const parts: string[] = [];
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === '' || v === false) continue;
    parts.push(enc(k) + '=' + enc(String(v)));
  }
  return parts.length ? '?' + parts.join('&') : '';
}

export interface Window {
  date_from?: string;
  date_to?: string;
}

export interface Policy {
  warning1_pct: number;
  warning2_pct: number;
  final_pct: number;
}

export interface StudentRow {
  student_no: string;
  full_name: string;
  department: string;
  stage: string;
  subject: string;
  sessions_total: number;
  stage_sessions: number;
  present_count: number;
  excused_count: number;
  absent_count: number;
  absence_pct: number;
  alert_level: string;
  alert_label: string;
}

export interface AbsenceReport {
  rows: StudentRow[];
  policy: Policy;
  sessions_considered: number;
}

export interface ReportFilters {
  stage?: string;
  subject?: string;
  instructor?: string;
  date_from?: string;
  date_to?: string;
  level?: string;
}

export interface ReadyRow {
  student_no: string;
  full_name: string;
  stage: string;
  sessions_total: number;
  present_count: number;
  absent_count: number;
  absence_pct: number;
  alert_label: string;
}

export interface ReadyReport {
  period: string;
  label: string;
  window: string;
  rows: ReadyRow[];
  sessions_considered: number;
  policy: Policy;
}

export interface AlertRow {
  student_no: string;
  full_name: string;
  stage: string;
  subject: string;
  department: string;
  absent_count: number;
  sessions_total: number;
  absence_pct: number;
  alert_level: string;
  alert_label: string;
}

export interface AlertList {
  rows: AlertRow[];
  policy: Policy;
  counts: Record<string, number>;
  students: number;
}

// One student's current run of missed lectures in a subject.
export interface RunRow {
  student_no: string;
  full_name: string;
  stage: string;
  subject: string;
  run_length: number;
  since: string;
  last_lecture_date: string;
}

export interface RunList {
  rows: RunRow[];
  min: number;
}

export interface RunFilters {
  stage?: string;
  subject?: string;
  min?: number;
}

export interface Summary {
  students_active: number;
  sessions_total: number;
  sessions_active: number;
  attendance_records: number;
  overrides_total: number;
  avg_attendance_pct: number;
  alerted_students: number;
  date_from: string;
  date_to: string;
}

export interface CountRow {
  name: string;
  sessions: number;
  present: number;
}

export interface Charts {
  daily: { date: string; sessions: number; present: number }[];
  by_stage: CountRow[];
  by_subject: CountRow[];
  alert_breakdown: { label: string; count: number }[];
}

export interface Heatmap {
  cells: { weekday: number; weekday_label: string; hour: number; value: number }[];
  weekdays: string[];
  hours: number[];
  max_value: number;
}

export interface InstructorRow {
  instructor: string;
  sessions: number;
  present_total: number;
  avg_present_per_session: number;
  overrides: number;
  last_session_date: string;
  unclosed_sessions: number;
}

export interface StudentsStats {
  total: number;
  active: number;
  inactive: number;
  by_stage: { name: string; count: number }[];
  by_department: { name: string; count: number }[];
  never_attended: number;
  perfect_attendance: number;
}

export interface HealthCheck {
  name: string;
  ok: boolean;
  message: string;
  hint: string;
}

export interface Today {
  date: string;
  sessions: number;
  sessions_open: number;
  checkins: number;
  students_absent: number;
  rooms_known: number;
  rooms_reported: number;
  stale_rooms: string[];
}

// One lecture as the history lists it (the room's past lectures use the same row).
export type { SessionRow };

export interface ActivityRow {
  at: string;
  kind: string;
  label: string;
  detail: string;
}

export interface AuditRow {
  at: string;
  actor: string;
  actor_role: string;
  action: string;
  detail: string;
}

export interface DeviceRow {
  id: number;
  student_no: string;
  full_name: string;
  fingerprint: string;
  first_seen_at: string | null;
  expires_at: string | null;
  revoked_at: string | null;
  state: string;
}

export interface AnomalyRow {
  uid: string;
  session_date: string;
  subject_name: string;
  stage_name: string;
  instructor_name: string;
  devices_minted: number | null;
  devices_expected: number | null;
  burst: number | null;
  distinct_ips: number | null;
  top_count: number | null;
  concentration: string;
  unusual: number | null;
  outside: number | null;
  reasons: string[];
}

export interface DuplicateRow {
  fingerprint: string;
  students: string[];
  session_uid: string;
  session_date: string;
  subject_name: string;
  count: number;
}

export interface AuditCenter {
  total: number;
  window_days: number;
  by_action: { action: string; label: string; count: number; sensitive: boolean }[];
  by_actor: { actor: string; role: string; count: number }[];
  sensitive_recent: { at: string; actor: string; role: string; action: string; label: string; detail: string }[];
  first_at: string | null;
  last_at: string | null;
}

export interface Backups {
  backups: { name: string; created_at: string; size_mb: number; reason: string }[];
  folder: string;
  total_mb: number;
  keep_recent: number;
  keep_days: number;
}

export interface BackupResult {
  ok: boolean;
  detail: string;
  [key: string]: unknown;
}

export const central = {
  absence: (f: ReportFilters) => authed<AbsenceReport>('GET', '/api/reports/absence' + query_of({ ...f }), undefined, { timeout_ms: 60000 }),
  absence_print_path: (f: ReportFilters) => '/api/reports/absence/print' + query_of({ ...f }),
  absence_csv_path: (f: ReportFilters) => '/api/reports/absence/export.csv' + query_of({ ...f }),
  stage_xlsx_path: (f: ReportFilters) => '/api/reports/stage.xlsx' + query_of({ ...f, level: undefined }),
  ready: (period: string, anchor: string, stage: string) =>
    authed<ReadyReport>('GET', '/api/reports/ready' + query_of({ period, anchor, stage }), undefined, { timeout_ms: 60000 }),
  ready_print_path: (period: string, anchor: string, stage: string) =>
    '/api/reports/ready/print' + query_of({ period, anchor, stage }),
  ready_csv_path: (period: string, anchor: string, stage: string) =>
    '/api/reports/ready/export.csv' + query_of({ period, anchor, stage }),
  daily_order_path: (day: string, stage: string) => '/api/reports/admin-order/daily-absence/print' + query_of({ day, stage }),
  ratio_order_path: (f: ReportFilters) => '/api/reports/admin-order/absence-ratio/print' + query_of({ ...f }),

  policy: () => authed<Policy>('GET', '/api/alerts/policy'),
  save_policy: (p: Policy) => authed<Policy>('PUT', '/api/alerts/policy', p),
  consecutive: (f: RunFilters) =>
    authed<RunList>('GET', '/api/alerts/consecutive' + query_of({ ...f }), undefined, { timeout_ms: 60000 }),
  alerts: (f: ReportFilters) => authed<AlertList>('GET', '/api/alerts/students' + query_of({ ...f }), undefined, { timeout_ms: 60000 }),

  summary: (w: Window) => authed<Summary>('GET', '/api/analytics/summary' + query_of({ ...w }), undefined, { timeout_ms: 60000 }),
  charts: (w: Window) => authed<Charts>('GET', '/api/analytics/charts' + query_of({ ...w }), undefined, { timeout_ms: 60000 }),
  heatmap: (w: Window) => authed<Heatmap>('GET', '/api/analytics/heatmap' + query_of({ ...w })),
  instructors: (w: Window) => authed<InstructorRow[]>('GET', '/api/analytics/instructors' + query_of({ ...w })),
  students_stats: (w: Window) =>
    authed<StudentsStats>('GET', '/api/analytics/students-stats' + query_of({ ...w }), undefined, { timeout_ms: 60000 }),
  health: () => authed<{ checks: HealthCheck[]; healthy: boolean }>('GET', '/api/analytics/system-health'),
  today: () => authed<Today>('GET', '/api/analytics/today'),

  sessions: (f: { stage?: string; subject?: string; instructor?: string; date_from?: string; date_to?: string }) =>
    authed<SessionRow[]>('GET', '/api/history/sessions' + query_of({ ...f, limit: 1000 })),
  filters: () => authed<{ stages: string[]; subjects: string[]; instructors: string[] }>('GET', '/api/history/filters'),
  activity: () => authed<ActivityRow[]>('GET', '/api/history/activity' + query_of({ limit: 200 })),
  audit: (action: string) => authed<AuditRow[]>('GET', '/api/history/audit' + query_of({ action, limit: 300 })),

  devices: (student_no: string, include_revoked: boolean) =>
    authed<DeviceRow[]>('GET', '/api/security/devices' + query_of({ student_no, include_revoked })),
  unbind: (id: number, reason: string) => authed<null>('POST', '/api/security/devices/' + id + '/unbind', { reason }),
  anomalies: (w: Window) => authed<AnomalyRow[]>('GET', '/api/security/session-anomalies' + query_of({ ...w })),
  duplicates: (w: Window) => authed<DuplicateRow[]>('GET', '/api/security/duplicates' + query_of({ ...w })),
  audit_center: (days: number) => authed<AuditCenter>('GET', '/api/security/audit-center' + query_of({ days })),
  audit_csv_path: (days: number) => '/api/security/audit/export.csv' + query_of({ days }),
  archive: (older_than_days: number, confirm: string) =>
    authed<{ removed: number; detail: string }>('POST', '/api/security/audit/archive', { older_than_days, confirm }, { timeout_ms: 120000 }),
  backups: () => authed<Backups>('GET', '/api/security/backups'),
  backup_now: () => authed<BackupResult>('POST', '/api/security/backups', undefined, { timeout_ms: 300000 }),
};

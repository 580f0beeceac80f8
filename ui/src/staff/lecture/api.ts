// The lecture endpoints as the instructor's screens call them, with the
// answer shapes the server sends.
import { authed } from '../session';

export interface SessionOut {
  uid: string;
  subject_name: string;
  stage_name: string;
  instructor_name: string;
  session_date: string;
  is_active: boolean;
  started_at: string | null;
  ended_at: string | null;
  join_token: string;
  qr_nonce: string;
  qr_rotate_seconds: number;
  study_group: string;
  group_label: string;
  audience_wide: boolean;
  group_warning: string;
  join_url: string;
  join_short_url: string;
  join_code: string;
  checkin_open: boolean;
  checkin_closes_at: string | null;
  present_count: number;
  roster_count: number;
  network_warning: string;
}

export interface RosterRow {
  student_no: string;
  full_name: string;
  department: string;
  status: string;
  checked_in_at: string | null;
  note: string;
}

export interface Summary {
  uid: string;
  present: number;
  roster: number;
  absent: number;
  overrides: number;
  group_label: string;
  off_group: number;
  present_pct: number;
  devices_minted: number;
  devices_expected: number;
  checkin_closes_at: string | null;
  checkin_open: boolean;
}

export interface Review {
  uid: string;
  roster: number;
  devices_minted: number;
  devices_expected: number;
  devices_over_budget: number;
  devices_unused: number;
  mint_distinct_ips: number;
  mint_top_ip: string;
  mint_top_count: number;
  mint_concentration: string;
  mint_burst: number;
  unusual_device: { student_no: string; full_name: string }[];
  outside_network: string[];
  manual_count: number;
}

export interface Presence {
  online_devices: number;
  online_identified: number;
  seen_total: number;
}

export interface MergeResult {
  merged: string[];
  live: boolean;
  group_label: string;
  roster: number;
}

export interface StartOptions {
  matched: boolean;
  pairs: { stage_name: string; subject_name: string }[];
  stages: string[];
  subjects: string[];
}

export type TimetableNow =
  | { found: false }
  | { found: true; subject_name: string; stage_name: string; room: string; slot: string; starts_at: string };

export interface InstitutionLists {
  stages: string[];
  subjects: string[];
}

export interface SectionOut {
  id: number;
  stage_name: string;
  code: string;
  title: string;
  members: number;
}

export type OverrideStatus = 'excused' | 'left_early' | 'manual';

const enc = encodeURIComponent;
const at = (uid: string) => '/api/sessions/' + enc(uid);

export const lecture = {
  current: () => authed<SessionOut | null>('GET', '/api/sessions/current'),
  start: (subject_name: string, stage_name: string, study_group: string) =>
    authed<SessionOut>('POST', '/api/sessions/start', { subject_name, stage_name, study_group }),
  stop: () => authed<null>('POST', '/api/sessions/stop'),
  roster: (uid: string) => authed<RosterRow[]>('GET', at(uid) + '/roster'),
  summary: (uid: string) => authed<Summary>('GET', at(uid) + '/attendance-summary'),
  review: (uid: string) => authed<Review>('GET', at(uid) + '/review'),
  presence: (uid: string) => authed<Presence>('GET', at(uid) + '/presence'),
  override: (uid: string, student_no: string, status: OverrideStatus | null, note: string) =>
    authed<null>('POST', at(uid) + '/override', { student_no, status, note }),
  remove_checkin: (uid: string, student_no: string) =>
    authed<null>('DELETE', at(uid) + '/attendance/' + enc(student_no)),
  rebind: (uid: string, student_no: string) => authed<null>('POST', at(uid) + '/rebind', { student_no }),
  merge: (uid: string, codes: string[]) => authed<MergeResult>('PATCH', at(uid) + '/groups', { codes }),
  window: (uid: string, minutes: number) => authed<null>('POST', at(uid) + '/checkin-window', { minutes }),
  options: () => authed<StartOptions>('GET', '/api/assignments/mine'),
  timetable_now: () => authed<TimetableNow>('GET', '/api/timetable/now'),
  institution: () => authed<InstitutionLists>('GET', '/api/institution'),
  sections: () => authed<SectionOut[]>('GET', '/api/sections'),
  defaults: () => authed<{ checkin_window_minutes: number }>('GET', '/api/sessions/defaults'),
};

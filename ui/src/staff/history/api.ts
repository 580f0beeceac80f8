// The history endpoints the past-lectures screen reads, and the two it acts
// through (the session's CSV, the deletion of a lecture).
import { authed } from '../session';

export interface SessionRow {
  uid: string;
  subject_name: string;
  stage_name: string;
  instructor_name: string;
  session_date: string;
  is_active: boolean;
  started_at: string | null;
  ended_at: string | null;
  present_count: number;
  override_count: number;
}

const enc = encodeURIComponent;

export const history = {
  sessions: () => authed<SessionRow[]>('GET', '/api/history/sessions?limit=500'),
  session_csv_path: (uid: string) => '/api/reports/session/' + enc(uid) + '/export.csv',
  remove: (uid: string) => authed<null>('DELETE', '/api/sessions/' + enc(uid)),
};

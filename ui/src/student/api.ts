// The five public endpoints, exactly as the room server takes them.
import { request } from '../lib/http';

export interface CheckinResult {
  student_no: string;
  full_name: string;
  already_recorded: boolean;
}

export interface SelfSummary {
  student_no: string;
  full_name: string;
  sessions_total: number;
  present: number;
  excused: number;
  absent: number;
  // The sections the student belongs to, as one text ("A" or "A · B"); empty without one.
  group: string;
  partial: boolean;
  absence_pct: number | null;
}

export function check_in(token: string, ticket: string, student_no: string): Promise<CheckinResult> {
  return request<CheckinResult>('POST', '/api/public/checkin', { token, ticket, student_no }, { timeout_ms: 12000 });
}

export function renew(ticket: string): Promise<{ ticket: string }> {
  return request<{ ticket: string }>('POST', '/api/public/renew', { ticket }, { timeout_ms: 10000 });
}

export function summary(token: string, student_no: string, ticket: string): Promise<SelfSummary> {
  return request<SelfSummary>(
    'GET',
    '/api/public/summary/' + encodeURIComponent(token) + '/' + encodeURIComponent(student_no) +
      '?ticket=' + encodeURIComponent(ticket),
    undefined,
    { timeout_ms: 12000 },
  );
}

export function ping(token: string, ticket: string, student_no: string): Promise<unknown> {
  return request('POST', '/api/public/ping', { token, ticket, student_no }, { timeout_ms: 10000 });
}

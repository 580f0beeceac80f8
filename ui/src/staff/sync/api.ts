// The sync endpoints the screens call, with their answers' shapes.
import { authed } from '../session';

export interface SyncStatus {
  mode: 'room' | 'central';
  total_events: number;
  instance_id: string;
  central_url: string;
  configured: boolean;
  via_relay: boolean;
  pending: number;
  stuck: number;
  last_synced_at: string | null;
  last_attempt_at: string | null;
  last_ok: boolean | null;
  last_reason: string;
}

export interface SyncConfig {
  central_url: string;
  secret_set: boolean;
  sync_interval_seconds: number;
  source: string;
  mode: 'room' | 'central';
}

export interface SyncConfigUpdate {
  central_url: string;
  sync_secret: string | null; // null keeps the stored key
  sync_interval_seconds: number;
}

export interface PushResult {
  ok: boolean;
  reason: string;
  pushed: number;
  pending?: number;
  retryable?: boolean;
  offline?: boolean;
  error?: string;
}

export interface ProbeCheck {
  name: string;
  ok: boolean;
  message: string;
}

export interface ProbeResult {
  ok: boolean;
  reason: string;
  college_name?: string;
  code?: number;
  checks?: ProbeCheck[];
}

export interface QueueRow {
  event_uid: string;
  event_type: string;
  created_at: string;
  attempts: number;
  last_error: string;
  stuck: boolean;
}

export interface OfflineQueue {
  pending: number;
  stuck: number;
  oldest_at: string | null;
  rows: QueueRow[];
}

export interface Source {
  instance: string;
  events: number;
  last_applied_at: string | null;
  minutes_since: number | null;
  stale: boolean;
}

export interface PullResult {
  ok: boolean;
  detail: string;
  inserted?: number;
  updated?: number;
  count?: number;
}

export interface RoomDevice {
  clock_skew_seconds: number;
  instance_id: string;
  label: string;
  status: 'pending' | 'approved' | 'blocked';
  first_seen_at: string;
  last_seen_at: string;
  last_seen_ip: string;
  events_accepted: number;
  decided_at: string | null;
  decided_by: string;
  note: string;
}

// A call to the central server may take the push's whole 30 s.
const SLOW = { timeout_ms: 40000 };

export const sync = {
  status: () => authed<SyncStatus>('GET', '/api/sync/status'),
  config: () => authed<SyncConfig>('GET', '/api/sync/config'),
  save_config: (body: SyncConfigUpdate) => authed<SyncConfig>('PUT', '/api/sync/config', body),
  test: () => authed<ProbeResult>('POST', '/api/sync/config/test', undefined, SLOW),
  push: () => authed<PushResult>('POST', '/api/sync/push', undefined, SLOW),
  queue: () => authed<OfflineQueue>('GET', '/api/sync/offline-queue'),
  retry: () => authed<{ requeued: number }>('POST', '/api/sync/offline-queue/retry'),
  sources: () => authed<{ mode: string; sources: Source[] }>('GET', '/api/sync/sources'),
  pull_roster: () => authed<PullResult>('POST', '/api/sync/roster/pull', undefined, SLOW),
  pull_timetable: () => authed<PullResult>('POST', '/api/sync/timetable/pull', undefined, SLOW),
  pull_assignments: () => authed<PullResult>('POST', '/api/sync/assignments/pull', undefined, SLOW),
  devices: () => authed<RoomDevice[]>('GET', '/api/security/room-devices'),
  decide: (instance_id: string, status: RoomDevice['status'], label: string | null) =>
    authed<RoomDevice>('POST', '/api/security/room-devices/' + encodeURIComponent(instance_id), {
      status,
      label,
      note: null,
    }),
};

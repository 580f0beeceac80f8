// The update endpoints as the panel calls them.
import { authed } from '../session';

export interface CheckResult {
  current_version: string;
  latest_version: string | null;
  update_available: boolean;
  platform: string;
  download_url: string | null;
  release_date: string | null;
  release_notes: string[];
  size_mb: number;
  sha256: string | null;
  error: string | null;
}

export type UpdateState = 'idle' | 'downloading' | 'ready' | 'installing' | 'failed';

export interface Progress {
  state: UpdateState;
  downloaded_bytes: number;
  total_bytes: number;
  percent: number;
  version: string;
  error: string | null;
  ready: boolean;
  elapsed_seconds: number;
}

export interface InstallAnswer {
  state: 'installing';
  message: string;
}

export const updates = {
  // The check may wait for a distant server; its own time-out is 10 s.
  check: () => authed<CheckResult>('GET', '/api/updates/check', undefined, { timeout_ms: 20000 }),
  progress: () => authed<Progress>('GET', '/api/updates/progress'),
  download: () => authed<Progress>('POST', '/api/updates/download', undefined, { timeout_ms: 20000 }),
  install: () => authed<InstallAnswer>('POST', '/api/updates/install'),
};

// Download and install are taken only from the machine itself; elsewhere the
// panel only tells what is available.
export function on_this_machine(hostname: string): boolean {
  return hostname === '127.0.0.1' || hostname === 'localhost' || hostname === '[::1]' || hostname === '::1';
}

// Megabytes with one decimal ("12.5"), for a byte count.
export function megabytes(bytes: number): string {
  return (bytes / 1048576).toFixed(1);
}

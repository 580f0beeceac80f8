// The relay box and transfer-file endpoints the screens call, with their answers' shapes.
import { authed } from '../session';
import { download, upload } from '../records/transfer';

export interface LastRun {
  at: string;
  ok: boolean;
  reason: string;
}

export interface RelayConfig {
  relay_url: string;
  token_set: boolean;
  configured: boolean;
  mode: 'room' | 'central';
  instance_id: string;
  last_run: LastRun | null;
  role_warning?: string;
}

export interface RelayConfigUpdate {
  relay_url: string;
  relay_token: string | null; // null keeps the stored token
}

// A room's run: its deposit and what one collect marked delivered; the
// centre's run: its drain.
export interface RelayRun {
  ok: boolean;
  reason: string;
  sent?: number;
  pending?: number;
  collected?: number;
  applied?: number;
  enrolled?: number;
  published?: boolean;
  accounts?: number;
  parcels?: number;
}

export interface TransferStatus {
  pending: number;
  mode: 'room' | 'central';
  secret_set: boolean;
  filename: string;
}

export interface ImportResult {
  ok: boolean;
  instance_id: string;
  total: number;
  applied: number;
  duplicates: number;
  errors: Record<string, string>;
  receipt_name: string;
  receipt_b64: string;
}

export interface ReceiptResult {
  ok: boolean;
  cleared: number;
  pending: number;
}

const SLOW = { timeout_ms: 70000 };

export const relay = {
  config: () => authed<RelayConfig>('GET', '/api/sync/relay'),
  save: (body: RelayConfigUpdate) => authed<RelayConfig>('PUT', '/api/sync/relay', body, SLOW),
  run: () => authed<RelayRun>('POST', '/api/sync/relay/run', undefined, SLOW),
  transfer_status: () => authed<TransferStatus>('GET', '/api/sync/transfer/status'),
  export_file: (fallback: string) => download('/api/sync/transfer/export', fallback),
  import_file: (file: File) => upload<ImportResult>('/api/sync/transfer/import', 'file', file),
  import_receipt: (file: File) => upload<ReceiptResult>('/api/sync/transfer/receipt', 'file', file),
};

// Saves the receipt that came inside the import's answer.
export function save_receipt(result: ImportResult): void {
  const bytes = Uint8Array.from(atob(result.receipt_b64), (c) => c.charCodeAt(0));
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = result.receipt_name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 30000);
}

// The sentence for a run's result, as the card shows it.
export function run_text(mode: 'room' | 'central', r: RelayRun): string {
  if (!r.ok) return r.reason || 'لم تنجح الدورة';
  if (mode === 'room')
    return `أُودع ${r.sent ?? 0} حدثاً في الصندوق · وصل إيصال ${r.collected ?? 0} · بانتظار الإيصال ${r.pending ?? 0}`;
  const parts = [`طُبّق ${r.applied ?? 0} حدثاً`, `استُلم ${r.parcels ?? 0} طرداً`];
  if (r.enrolled) parts.push(`سُلّم مفتاح ${r.enrolled} جهاز`);
  if (r.published) parts.push('نُشرت لقطة جديدة');
  return r.reason ? `${r.reason} · ${parts.join(' · ')}` : parts.join(' · ');
}

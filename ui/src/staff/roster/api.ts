// The roster's whole-stage endpoints: the end-of-year move and the new
// year's clearing.
import { authed } from '../session';
import type { Removal } from '../records/api';

export const roster = {
  move: (b: { student_nos: string[]; from_stage: string; to_stage: string }) =>
    authed<{ moved: number; to_stage: string }>('POST', '/api/students/bulk-stage', b, { timeout_ms: 0 }),
  clear: (confirm: string, stage: string) => authed<Removal>('POST', '/api/students/clear', { confirm, stage }, { timeout_ms: 0 }),
};

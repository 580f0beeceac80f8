// The sections endpoints and their answers.
import { authed } from '../session';
import type { Membership } from './logic';

export interface SectionOut {
  id: number;
  stage_name: string;
  code: string;
  title: string;
  members: number;
}

const q = encodeURIComponent;

export const sections = {
  list: () => authed<SectionOut[]>('GET', '/api/sections'),
  members: (stage: string) => authed<Membership[]>('GET', '/api/sections/members?stage=' + q(stage)),
  create: (stage_name: string, code: string) => authed<SectionOut>('POST', '/api/sections', { stage_name, code }),
  bulk: (b: { stage_name: string; names: string; count: number; prefix: string; start_at: number }) =>
    authed<{ created: number; total: number }>('POST', '/api/sections/bulk', b),
  assign: (stage_name: string, code: string, student_nos: string[], from_date: string) =>
    authed<{ assigned: number }>('POST', '/api/sections/assign', { stage_name, code, student_nos, from_date }),
  distribute: (stage_name: string, mode: string, from_date: string, only_unassigned: boolean) =>
    authed<{ placed: number; sections: number }>(
      'POST',
      '/api/sections/distribute',
      { stage_name, mode, from_date, only_unassigned },
      // A stage of a thousand students on an old server can take a while.
      { timeout_ms: 0 },
    ),
  retire: (id: number) => authed<null>('DELETE', '/api/sections/' + id),
};

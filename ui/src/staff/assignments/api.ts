// The teaching assignments endpoints and their answers.
import { authed } from '../session';
import type { Assignment } from './logic';

export const assignments = {
  list: () => authed<Assignment[]>('GET', '/api/assignments'),
  add: (stage_name: string, subject_name: string, instructor_name: string) =>
    authed<Assignment>('POST', '/api/assignments', { stage_name, subject_name, instructor_name }),
  remove: (id: number) => authed<null>('DELETE', '/api/assignments/' + id),
  unmatched: () => authed<{ names: string[] }>('GET', '/api/assignments/unmatched'),
  relink: () => authed<{ changed: number; unmatched: string[] }>('POST', '/api/assignments/relink'),
};

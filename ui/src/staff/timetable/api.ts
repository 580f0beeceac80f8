// The timetable endpoints and their answers.
import { authed } from '../session';
import { upload } from '../records/transfer';
import type { EntryIn, EntryOut } from './logic';

export interface Coverage {
  date: string;
  weekday: string;
  expected: number;
  held: number;
  missing: { subject: string; stage: string; instructor: string; room: string; study_group: string; slot: string }[];
  unscheduled: { subject: string; stage: string; instructor: string; uid: string }[];
}

export interface TimetableImport {
  inserted: number;
  skipped: number;
  errors: string[];
}

const q = encodeURIComponent;

export const timetable = {
  list: (stage: string) => authed<EntryOut[]>('GET', '/api/timetable' + (stage ? '?stage=' + q(stage) : '')),
  add: (e: EntryIn, force: boolean) => authed<EntryOut>('POST', '/api/timetable' + (force ? '?force=true' : ''), e),
  update: (id: number, e: EntryIn, force: boolean) =>
    authed<EntryOut>('PUT', '/api/timetable/' + id + (force ? '?force=true' : ''), e),
  remove: (id: number) => authed<null>('DELETE', '/api/timetable/' + id),
  today: () => authed<Coverage>('GET', '/api/timetable/today'),
  import: (file: File, replace: boolean) =>
    upload<TimetableImport>('/api/timetable/import?replace=' + (replace ? 'true' : 'false'), 'file', file),
};

// The records endpoints the screens call, with their answers' shapes.
import { authed } from '../session';
import type { ImportResult } from './report';
import { download, upload } from './transfer';

export interface StudentOut {
  enrolled_from: string;
  student_no: string;
  full_name: string;
  department: string;
  stage_name: string;
}

export interface StageCount {
  name: string; // empty for the students without a stage
  students: number;
}

export interface Removal {
  removed: number;
  deactivated: number;
  detail: string;
}

export interface InstitutionView {
  university_name: string;
  college_name: string;
  university_logo: string;
  college_logo: string;
  vendor_name: string;
  stages: string[];
  subjects: string[];
  configured: boolean;
}

export interface InstitutionUpdate {
  university_name: string;
  college_name: string;
  vendor_name: string;
  university_logo: string | null; // null keeps the stored logo
  college_logo: string | null;
  stages: string[] | null; // null leaves the list alone
  subjects: string[] | null;
  confirm_rename: boolean;
}

export interface DeviceMode {
  mode: string;
  label: string;
  file: string;
  changeable: boolean;
}

export interface StudentFields {
  student_no: string;
  full_name: string;
  department: string;
  stage_name: string;
  enrolled_from: string;
}

export const TEMPLATE_FALLBACK_NAME = 'kiv-students-template.xlsx';

const q = encodeURIComponent;

export const records = {
  // `inactive`: the deactivated students instead of the roster.
  students: (stage: string, inactive = false) => {
    const params = [stage ? 'stage=' + q(stage) : '', inactive ? 'inactive=true' : ''].filter(Boolean);
    return authed<StudentOut[]>('GET', '/api/students' + (params.length ? '?' + params.join('&') : ''));
  },
  stages: () => authed<StageCount[]>('GET', '/api/students/stages'),
  // An empty start day is left out: the create body takes a date or nothing.
  add: (s: StudentFields) => {
    const body: Partial<StudentFields> = { ...s };
    if (!body.enrolled_from) delete body.enrolled_from;
    return authed<StudentOut>('POST', '/api/students', body);
  },
  edit: (student_no: string, changes: Partial<StudentFields>) =>
    authed<StudentOut>('PUT', '/api/students/' + q(student_no), changes),
  remove: (student_no: string) => authed<Removal>('DELETE', '/api/students/' + q(student_no)),
  template: () => download('/api/students/import/template', TEMPLATE_FALLBACK_NAME),
  import: (file: File, default_stage: string, replace: boolean) =>
    upload<ImportResult>(
      '/api/students/import?default_stage=' + q(default_stage) + '&replace=' + (replace ? 'true' : 'false'),
      'file',
      file,
    ),
  institution: () => authed<InstitutionView>('GET', '/api/institution'),
  update_institution: (u: InstitutionUpdate) => authed<InstitutionView>('PUT', '/api/institution', u),
  device_mode: () => authed<DeviceMode>('GET', '/api/institution/device-mode'),
};

// Writing the roster is for these roles; the server says the rest (a paired room).
export function may_write_roster(role: string): boolean {
  return role === 'admin' || role === 'registrar';
}

// The guard's sentence on a room paired with a central server: from then on
// the screens only read.
export const MSG_ROSTER_OWNER =
  'شعبة التسجيل هي مصدر الطلبة والمواد — هذا الجهاز يستقبلها ولا يعدّلها. أيّ تعديل هنا يُمحى عند أوّل سحب للسجلّ من المركز.';

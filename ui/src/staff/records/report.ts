// The import's report as the screen lays it out. The server sends its
// problems as plain sentences (at most the first twenty); the screen shows
// each sentence unchanged, only sorted into the file's rows, the students
// whose stage is unknown, and everything else.

export interface ImportResult {
  inserted: number;
  updated: number;
  skipped: number;
  deactivated: number;
  errors: string[];
  columns_found: Record<string, string>;
}

// The server keeps only the first twenty problems of a file.
export const MAX_REPORTED_ERRORS = 20;

export interface RowProblem {
  row: number;
  text: string;
}
export interface StudentProblem {
  student_no: string;
  text: string;
}
export interface ReportGroups {
  rows: RowProblem[]; // "سطر {n}: …", by row number
  students: StudentProblem[]; // "{number}: المرحلة «…» غير معرّفة في الإعدادات", in file order
  general: string[]; // anything else, in the server's order
  maybe_more: boolean; // the server's list was full, so it may have left some out
}

const ROW_PROBLEM = /^سطر (\d+): /;
const STAGE_PROBLEM = ': المرحلة «';

export function group_import_errors(errors: readonly string[]): ReportGroups {
  const rows: RowProblem[] = [];
  const students: StudentProblem[] = [];
  const general: string[] = [];
  for (const text of errors) {
    const m = ROW_PROBLEM.exec(text);
    if (m) {
      rows.push({ row: Number(m[1]), text });
      continue;
    }
    const at = text.indexOf(STAGE_PROBLEM);
    if (at > 0) students.push({ student_no: text.slice(0, at), text });
    else general.push(text);
  }
  // Array.prototype.sort is stable: two problems of one row keep their order.
  rows.sort((a, b) => a.row - b.row);
  return { rows, students, general, maybe_more: errors.length >= MAX_REPORTED_ERRORS };
}

// The field names of the file's columns, in the order a registrar reads them.
export const COLUMN_LABELS: { field: string; label: string }[] = [
  { field: 'student_no', label: 'الرقم الجامعي' },
  { field: 'full_name', label: 'الاسم' },
  { field: 'department', label: 'القسم' },
  { field: 'stage', label: 'المرحلة' },
];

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
  // Beyond those: of `updated`, the rows that changed nothing; the rows
  // refused while reading (not in `skipped`); which field each row lacked.
  unchanged?: number;
  rejected?: number;
  missing?: { row: number; field: string }[];
}

export interface ImportCount {
  key: string;
  label: string;
  n: number;
}

// The counts as the registrar reads them: each row of the file in exactly
// one of new, updated, unchanged and skipped; then the deactivated students,
// who were not rows of the file at all.
export function import_counts(r: ImportResult): { rows: ImportCount[]; file_rows: number; deactivated: number } {
  const unchanged = r.unchanged ?? 0;
  const rows: ImportCount[] = [
    { key: 'inserted', label: 'جديد', n: r.inserted },
    { key: 'updated', label: 'محدَّث', n: r.updated - unchanged },
    { key: 'unchanged', label: 'بلا تغيير', n: unchanged },
    { key: 'skipped', label: 'متروك', n: r.skipped + (r.rejected ?? 0) },
  ];
  return { rows, file_rows: rows.reduce((sum, c) => sum + c.n, 0), deactivated: r.deactivated };
}

const FIELD_NAMES: Record<string, string> = { student_no: 'الرقم الجامعي', full_name: 'الاسم' };

// The field a row's problem sentence leaves open ("ينقصه الرقم أو الاسم"), by row.
export function missing_by_row(r: ImportResult): Map<number, string> {
  const out = new Map<number, string>();
  for (const m of r.missing ?? []) out.set(m.row, FIELD_NAMES[m.field] ?? m.field);
  return out;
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

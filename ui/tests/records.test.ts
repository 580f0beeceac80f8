import { describe, expect, it } from 'vitest';
import { filename_from_disposition } from '../src/staff/records/disposition';
import { group_import_errors, import_counts, MAX_REPORTED_ERRORS, missing_by_row } from '../src/staff/records/report';
import { page_of, search } from '../src/staff/records/paging';

describe('filename_from_disposition', () => {
  const F = 'fallback.xlsx';
  const cases: { name: string; header: string | null; want: string }[] = [
    { name: 'no header', header: null, want: F },
    { name: 'inline without a name', header: 'attachment', want: F },
    { name: 'plain quoted name', header: 'attachment; filename="kiv-students-template.xlsx"', want: 'kiv-students-template.xlsx' },
    { name: 'plain token name', header: 'attachment; filename=report.csv', want: 'report.csv' },
    {
      name: 'the server’s lower-case utf-8 form with Arabic',
      header: "attachment; filename*=utf-8''%D8%A7%D9%84%D8%B7%D9%84%D8%A8%D8%A9.xlsx",
      want: 'الطلبة.xlsx',
    },
    {
      name: 'extended form wins over the plain fallback, whatever their order',
      header: "attachment; filename=\"students.xlsx\"; filename*=UTF-8''%D9%83%D8%B4%D9%81.xlsx",
      want: 'كشف.xlsx',
    },
    { name: 'extended form with a language tag', header: "attachment; filename*=UTF-8'ar'a%20b.csv", want: 'a b.csv' },
    { name: 'latin-1 extended form', header: "attachment; filename*=iso-8859-1''caf%E9.txt", want: 'café.txt' },
    {
      name: 'broken percent-encoding falls back to the plain name',
      header: "attachment; filename*=UTF-8''%E0%A4%A; filename=\"plain.xlsx\"",
      want: 'plain.xlsx',
    },
    { name: 'unknown charset without a plain name', header: "attachment; filename*=koi8-r''x.txt", want: F },
    { name: 'semicolon and escaped quote inside quotes', header: 'attachment; filename="a;b \\"c\\".csv"', want: 'a;b "c".csv' },
    { name: 'folders are dropped', header: 'attachment; filename="../../etc/passwd"', want: 'passwd' },
    { name: 'encoded folders are dropped too', header: "attachment; filename*=UTF-8''..%2F..%2Fx.xlsx", want: 'x.xlsx' },
    { name: 'a bare dot-dot is no name', header: 'attachment; filename=".."', want: F },
    { name: 'parameter names in any case', header: 'attachment; FileName="A.xlsx"', want: 'A.xlsx' },
  ];
  for (const c of cases) it(c.name, () => expect(filename_from_disposition(c.header, F)).toBe(c.want));
});

describe('group_import_errors', () => {
  it('sorts the file’s rows by number and keeps every sentence unchanged', () => {
    const errors = [
      'سطر 12: الرقم 2021 مكرّر في الملف',
      '2021077: المرحلة «الخامسة» غير معرّفة في الإعدادات',
      'سطر 3: ينقصه الرقم أو الاسم',
      'لم يُطابَق أيُّ طالبٍ من الملف — أُلغي «تعطيل من ليس في الملف» حفاظاً على السجلّ. راجع عمود المرحلة وترويسة الملف.',
      'سطر 12: ينقصه الرقم أو الاسم',
      'PH-2026-101: المرحلة «أولى» غير معرّفة في الإعدادات',
    ];
    const g = group_import_errors(errors);
    expect(g.rows).toEqual([
      { row: 3, text: 'سطر 3: ينقصه الرقم أو الاسم' },
      { row: 12, text: 'سطر 12: الرقم 2021 مكرّر في الملف' },
      { row: 12, text: 'سطر 12: ينقصه الرقم أو الاسم' },
    ]);
    expect(g.students.map((s) => s.student_no)).toEqual(['2021077', 'PH-2026-101']);
    expect(g.students[1].text).toBe(errors[5]);
    expect(g.general).toEqual([errors[3]]);
    expect(g.maybe_more).toBe(false);
    // Nothing is lost or invented.
    const all = [...g.rows.map((r) => r.text), ...g.students.map((s) => s.text), ...g.general];
    expect(all.slice().sort()).toEqual(errors.slice().sort());
  });

  it('says more may exist only when the server’s list is full', () => {
    const full = Array.from({ length: MAX_REPORTED_ERRORS }, (_, i) => 'سطر ' + (i + 2) + ': ينقصه الرقم أو الاسم');
    expect(group_import_errors(full).maybe_more).toBe(true);
    expect(group_import_errors(full.slice(1)).maybe_more).toBe(false);
    expect(group_import_errors([])).toEqual({ rows: [], students: [], general: [], maybe_more: false });
  });
});

describe('page_of', () => {
  const list = Array.from({ length: 120 }, (_, i) => i + 1);
  const cases: { name: string; all: number[]; page: number; size: number; want: [number, number, number, number] }[] = [
    // want: page, pages, first, last
    { name: 'first page', all: list, page: 1, size: 50, want: [1, 3, 1, 50] },
    { name: 'short last page', all: list, page: 3, size: 50, want: [3, 3, 101, 120] },
    { name: 'past the end is clamped to the last page', all: list, page: 9, size: 50, want: [3, 3, 101, 120] },
    { name: 'zero and negatives go to the first page', all: list, page: -2, size: 50, want: [1, 3, 1, 50] },
    { name: 'not a number goes to the first page', all: list, page: NaN, size: 50, want: [1, 3, 1, 50] },
    { name: 'exact multiple has no empty page', all: list, page: 2, size: 60, want: [2, 2, 61, 120] },
    { name: 'empty list has one empty page', all: [], page: 4, size: 50, want: [1, 1, 0, 0] },
  ];
  for (const c of cases)
    it(c.name, () => {
      const p = page_of(c.all, c.page, c.size);
      expect([p.page, p.pages, p.first, p.last]).toEqual(c.want);
      expect(p.items).toEqual(c.all.slice(c.want[2] ? c.want[2] - 1 : 0, c.want[3]));
      expect(p.total).toBe(c.all.length);
    });
});

describe('search', () => {
  const students = [
    { student_no: '2021055', full_name: 'أحمد علي', department: 'الفيزياء' },
    { student_no: 'PH-2026-101', full_name: 'فاطمة حسين', department: '' },
    { student_no: '2021100', full_name: 'مصطفى إبراهيم', department: 'الكيمياء' },
  ];
  const cases: { name: string; query: string; want: string[] }[] = [
    { name: 'empty query keeps all', query: '  ', want: ['2021055', 'PH-2026-101', '2021100'] },
    { name: 'number typed in Arabic-Indic digits', query: '٢٠٢١٠٥٥', want: ['2021055'] },
    { name: 'part of a number', query: '2021', want: ['2021055', '2021100'] },
    { name: 'letter case in a code', query: 'ph-2026', want: ['PH-2026-101'] },
    { name: 'alef without hamza finds hamza seats', query: 'احمد', want: ['2021055'] },
    { name: 'taa marbuta typed as haa', query: 'فاطمه', want: ['PH-2026-101'] },
    { name: 'every word must match', query: 'علي الفيزياء', want: ['2021055'] },
    { name: 'words in different fields but one missing', query: 'علي الكيمياء', want: [] },
    { name: 'department alone', query: 'الكيمياء', want: ['2021100'] },
  ];
  for (const c of cases)
    it(c.name, () => expect(search(students, c.query).map((s) => s.student_no)).toEqual(c.want));
});

describe('import_counts', () => {
  const base = { errors: [], columns_found: {}, deactivated: 2 };
  it('puts every row of the file in one count, unchanged rows apart from updated ones', () => {
    const c = import_counts({ ...base, inserted: 1, updated: 3, skipped: 1, unchanged: 1, rejected: 3 });
    expect(c.rows.map((r) => [r.key, r.n])).toEqual([
      ['inserted', 1],
      ['updated', 2],
      ['unchanged', 1],
      ['skipped', 4],
    ]);
    expect(c.file_rows).toBe(8);
    expect(c.deactivated).toBe(2);
  });
  it('reads an answer without the extra counts as the plain ones', () => {
    const c = import_counts({ ...base, inserted: 2, updated: 1, skipped: 0 });
    expect(c.rows.map((r) => r.n)).toEqual([2, 1, 0, 0]);
  });
  it('names the field each row lacked', () => {
    const m = missing_by_row({
      ...base,
      inserted: 0,
      updated: 0,
      skipped: 0,
      missing: [
        { row: 7, field: 'full_name' },
        { row: 8, field: 'student_no' },
      ],
    });
    expect([...m.entries()]).toEqual([
      [7, 'الاسم'],
      [8, 'الرقم الجامعي'],
    ]);
  });
});

import { describe, expect, it } from 'vitest';
import { changed_fields, find_people, generate_password, PASSWORD_ALPHABET } from '../src/staff/admin/logic';
import { by_instructor } from '../src/staff/assignments/logic';
import { logo_problem, MAX_LOGO_CHARS, MSG_LOGO_FORMAT, MSG_LOGO_SIZE } from '../src/staff/institution/logo';
import { registry_tabs } from '../src/staff/registry/tabs';
import { bulk_codes, parse_numbers, preview_distribution, to_place } from '../src/staff/sections/logic';
import { hour_after, is_time, week_of } from '../src/staff/timetable/logic';

describe('bulk_codes', () => {
  const cases: { name: string; args: [string, number, string, number]; want: string[] }[] = [
    { name: 'commas, Arabic commas and line breaks; repeats and blanks dropped', args: ['أ، ب,أ\n\r ج ,, ', 0, '', 1], want: ['أ', 'ب', 'ج'] },
    { name: 'names win over a count', args: ['أ', 3, 'مجموعة', 1], want: ['أ'] },
    { name: 'numbered with a prefix', args: ['', 3, 'مجموعة', 1], want: ['مجموعة 1', 'مجموعة 2', 'مجموعة 3'] },
    { name: 'an empty prefix gives bare numbers from start_at', args: ['', 2, '  ', 9], want: ['9', '10'] },
    { name: 'nothing asked', args: [' , ، ', 0, 'مجموعة', 1], want: [] },
    // The server trims ASCII white space only.
    { name: 'a no-break space stays part of the code', args: ['\u00a0أ', 0, '', 1], want: ['\u00a0أ'] },
  ];
  for (const c of cases) it(c.name, () => expect(bulk_codes(...c.args)).toEqual(c.want));
});

describe('parse_numbers', () => {
  it('splits at any blank, comma or line and turns Arabic-Indic digits to ASCII', () => {
    expect(parse_numbers(' ٢٠٢٤٠٠١،2024002\n2024003 ;  ۲۰۲۴۰۰۴\t2024001 ')).toEqual(['2024001', '2024002', '2024003', '2024004']);
  });
  it('gives nothing for blanks', () => expect(parse_numbers(' \n ,')).toEqual([]));
});

describe('preview_distribution', () => {
  const students = Array.from({ length: 10 }, (_, i) => ({ student_no: String(i + 1), full_name: 'ط' + (i + 1) }));
  const codes = ['أ', 'ب', 'ج'];
  const summary = (mode: string, list = students) =>
    preview_distribution(list, codes, mode).map((b) => [b.code, b.count, b.first && b.first.student_no, b.last && b.last.student_no]);

  it('cuts consecutive blocks, the first ones larger (10 over 3 gives 4, 3, 3)', () =>
    expect(summary('sequential')).toEqual([
      ['أ', 4, '1', '4'],
      ['ب', 3, '5', '7'],
      ['ج', 3, '8', '10'],
    ]));
  it('any mode but roundrobin is sequential, as on the server', () => expect(summary('')).toEqual(summary('sequential')));
  it('in turn: the i-th student to section i mod n', () =>
    expect(summary('roundrobin')).toEqual([
      ['أ', 4, '1', '10'],
      ['ب', 3, '2', '8'],
      ['ج', 3, '3', '9'],
    ]));
  it('fewer students than sections leaves the last sections empty', () =>
    expect(summary('sequential', students.slice(0, 2))).toEqual([
      ['أ', 1, '1', '1'],
      ['ب', 1, '2', '2'],
      ['ج', 0, null, null],
    ]));
  it('no sections, no blocks', () => expect(preview_distribution(students, [], 'sequential')).toEqual([]));
});

describe('to_place', () => {
  const students = [{ student_no: '1' }, { student_no: '2' }, { student_no: '3' }];
  const members = [{ code: 'أ', student_no: '2', full_name: '', from_date: '', to_date: '2026-03-14' }];
  it('leaves out anyone with an active membership, closed slices included', () =>
    expect(to_place(students, members, true).map((s) => s.student_no)).toEqual(['1', '3']));
  it('takes everyone when asked to', () => expect(to_place(students, members, false)).toHaveLength(3));
});

describe('week_of', () => {
  const e = (id: number, weekday: number, start_time: string, end_time = '23:00') => ({ id, weekday, start_time, end_time });
  it('lists Sunday first and Friday last, each day by start then end, and drops impossible days', () => {
    const week = week_of([e(1, 0, '10:00'), e(2, 4, '08:00'), e(3, 6, '09:00'), e(4, 0, '08:00', '12:00'), e(5, 0, '08:00', '09:00'), e(6, 7, '08:00')]);
    expect(week.map((d) => d.name)).toEqual(['الأحد', 'الاثنين', 'الثلاثاء', 'الأربعاء', 'الخميس', 'السبت', 'الجمعة']);
    expect(week.map((d) => d.entries.map((x) => x.id))).toEqual([[3], [5, 4, 1], [], [], [], [], [2]]);
  });
});

describe('times', () => {
  const cases: [string, boolean, string][] = [
    ['08:30', true, '09:30'],
    ['23:30', true, '23:30'],
    ['00:00', true, '01:00'],
    ['24:00', false, ''],
    ['8:30', false, ''],
    ['08:60', false, ''],
  ];
  for (const [t, ok, next] of cases)
    it(`${t}: ${ok ? 'a time, one hour later ' + next : 'not a time'}`, () => {
      expect(is_time(t)).toBe(ok);
      expect(hour_after(t)).toBe(next);
    });
});

describe('logo_problem', () => {
  const png = (n: number) => 'data:image/png;base64,' + 'A'.repeat(n - 'data:image/png;base64,'.length);
  const cases: { name: string; uri: string; want: string }[] = [
    { name: 'a PNG at the size limit', uri: png(MAX_LOGO_CHARS), want: '' },
    { name: 'one character more', uri: png(MAX_LOGO_CHARS + 1), want: MSG_LOGO_SIZE },
    { name: 'jpeg, jpg, gif and webp', uri: 'data:image/webp;base64,QUJD', want: '' },
    { name: 'an SVG', uri: 'data:image/svg+xml;base64,PHN2Zz4=', want: MSG_LOGO_FORMAT },
    { name: 'not base64', uri: 'data:image/png;base64,ab$c', want: MSG_LOGO_FORMAT },
    { name: 'an empty payload', uri: 'data:image/png;base64,', want: MSG_LOGO_FORMAT },
    { name: 'the format is tested before the size', uri: 'data:image/svg+xml;base64,' + 'A'.repeat(MAX_LOGO_CHARS), want: MSG_LOGO_FORMAT },
  ];
  for (const c of cases) it(c.name, () => expect(logo_problem(c.uri)).toBe(c.want));
});

describe('generate_password', () => {
  it('draws ten characters of the alphabet', () => {
    const p = generate_password();
    expect(p).toHaveLength(10);
    for (const ch of p) expect(PASSWORD_ALPHABET).toContain(ch);
  });
  it('draws again instead of favouring the first characters (bytes past the last whole alphabet)', () => {
    // 248 = 8 × 31 is the first byte that would wrap around; the source gives it first, then 0 and 30.
    const bytes = [248, 255, 0, 30];
    let at = 0;
    const source = (a: Uint8Array) => {
      for (let i = 0; i < a.length; i++) a[i] = bytes[at++ % bytes.length];
    };
    expect(generate_password(2, source)).toBe('A9');
  });
});

describe('changed_fields and find_people', () => {
  it('sends only what differs', () =>
    expect(changed_fields({ full_name: 'علي', department: 'ح', is_active: true }, { full_name: 'علي', department: 'ر', is_active: true })).toEqual({
      department: 'ر',
    }));
  it('finds by code, folded name or department', () => {
    const rows = [
      { username: 't001', name: 'أحمد علي', department: 'الحاسوب' },
      { username: 't002', name: 'سارة', department: 'المدني' },
    ];
    expect(find_people(rows, 'احمد', (r) => r).map((r) => r.username)).toEqual(['t001']);
    expect(find_people(rows, 't002', (r) => r).map((r) => r.username)).toEqual(['t002']);
    expect(find_people(rows, '  ', (r) => r)).toHaveLength(2);
  });
});

describe('by_instructor', () => {
  it('one block per name by code point, rows by stage then subject, linked only when every row is', () => {
    const a = (id: number, instructor_name: string, stage_name: string, subject_name: string, linked = true) => ({
      id,
      instructor_name,
      stage_name,
      subject_name,
      linked,
    });
    const g = by_instructor([a(1, 'علي', 'ب', 'س'), a(2, 'أحمد', 'أ', 'ص'), a(3, 'علي', 'أ', 'ع', false), a(4, 'علي', 'أ', 'ت')]);
    expect(g.map((x) => [x.instructor_name, x.linked, x.rows.map((r) => r.id)])).toEqual([
      ['أحمد', true, [2]],
      ['علي', false, [4, 3, 1]],
    ]);
  });
});

describe('registry_tabs', () => {
  const ids = (role: string, central: boolean) => registry_tabs(role, central).map((t) => t.id);
  it('the administrator on the central server sees every tab', () =>
    expect(ids('admin', true)).toEqual(['instructors', 'sections', 'timetable', 'assignments', 'users']));
  it('the registrar does not manage accounts', () => expect(ids('registrar', true)).toEqual(['instructors', 'sections', 'timetable', 'assignments']));
  it('a room issues no instructor codes and keeps no sections', () => expect(ids('registrar', false)).toEqual(['timetable', 'assignments']));
  it('instructors and heads of department see none', () => {
    expect(ids('instructor', true)).toEqual([]);
    expect(ids('dept_head', true)).toEqual([]);
  });
});

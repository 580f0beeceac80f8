import { describe, expect, it } from 'vitest';
import { student_number_of, to_ascii_digits } from '../src/lib/digits';

describe('to_ascii_digits', () => {
  const cases: { name: string; typed: string; sent: string }[] = [
    { name: 'Arabic-Indic digits', typed: '٠١٢٣٤٥٦٧٨٩', sent: '0123456789' },
    { name: 'Extended Arabic-Indic (Persian) digits', typed: '۰۱۲۳۴۵۶۷۸۹', sent: '0123456789' },
    { name: 'ASCII digits stay', typed: '2024117', sent: '2024117' },
    { name: 'a mix of all three', typed: '٢٠۲4١', sent: '20241' },
    { name: 'letters and signs are left alone', typed: 'A-٣ب', sent: 'A-3ب' },
    { name: 'neighbours of the digit ranges are not digits', typed: '\u065f\u066a\u06ef\u06fa', sent: '\u065f\u066a\u06ef\u06fa' },
    { name: 'empty', typed: '', sent: '' },
  ];
  for (const c of cases) {
    it(c.name, () => expect(to_ascii_digits(c.typed)).toBe(c.sent));
  }
});

describe('student_number_of', () => {
  it('converts and trims what the phone typed', () => {
    expect(student_number_of('  ١٢٣٤ \n')).toBe('1234');
  });
  it('keeps inner blanks for the server to judge', () => {
    expect(student_number_of('١٢ ٣٤')).toBe('12 34');
  });
});

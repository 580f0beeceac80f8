import { describe, expect, it } from 'vitest';
import { count_text, MINUTE_UNIT, MINUTES, plural_form, plural_parts, STUDENTS } from '../src/lib/plural';

describe('Arabic counts', () => {
  it.each([
    [0, 'لا طلبة', '0 دقيقة'],
    [1, 'طالب واحد', 'دقيقة واحدة'],
    [2, 'طالبان', 'دقيقتان'],
    [3, '3 طلاب', '3 دقائق'],
    [10, '10 طلاب', '10 دقائق'],
    [11, '11 طالباً', '11 دقيقة'],
    [99, '99 طالباً', '99 دقيقة'],
    [100, '100 طالب', '100 دقيقة'],
    [102, '102 طالب', '102 دقيقة'],
    [103, '103 طلاب', '103 دقائق'],
    [111, '111 طالباً', '111 دقيقة'],
  ])('%i', (n, students, minutes) => {
    expect(count_text(n, STUDENTS)).toBe(students);
    expect(count_text(n, MINUTES)).toBe(minutes);
  });

  it('splits a form around its number, and gives none for a form without one', () => {
    expect(plural_parts(5, STUDENTS)).toEqual(['', ' طلاب']);
    expect(plural_parts(1, STUDENTS)).toBeNull();
    expect(plural_form(4, MINUTE_UNIT)).toBe('دقائق');
    expect(plural_form(15, MINUTE_UNIT)).toBe('دقيقة');
  });
});

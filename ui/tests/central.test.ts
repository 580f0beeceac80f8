import { describe, expect, it } from 'vitest';
import { query_of } from '../src/staff/central/api';
import { sort_rows } from '../src/staff/kit/controls';
import { sections_for } from '../src/staff/Home';
import { local_date_time } from '../src/lib/time';

describe('sections_for', () => {
  it.each([
    ['central', 'admin', ['dashboard', 'reports', 'alerts', 'history', 'security']],
    ['central', 'registrar', ['dashboard', 'reports', 'alerts', 'history', 'security']],
    ['central', 'dept_head', ['dashboard', 'reports', 'alerts', 'history']],
    ['central', 'instructor', []],
    ['room', 'admin', []],
  ] as const)('%s %s', (mode, role, central) => {
    const got = sections_for(mode, role);
    const reporting = ['dashboard', 'reports', 'alerts', 'history', 'security'];
    expect(got.filter((s) => reporting.includes(s))).toEqual(central);
    expect(got).toContain('account');
  });
});

describe('query_of', () => {
  it('keeps only the filled-in values, encoded', () => {
    expect(query_of({ stage: 'المرحلة الأولى', subject: '', level: undefined, include_revoked: false, limit: 5 })).toBe(
      '?stage=' + encodeURIComponent('المرحلة الأولى') + '&limit=5',
    );
    expect(query_of({ stage: '' })).toBe('');
  });
});

describe('sort_rows', () => {
  const rows = [
    { n: 'ب', v: 2 },
    { n: 'أ', v: 10 },
    { n: 'ج', v: 2 },
  ];
  const by_v = { key: 'v', label: '', value: (r: { v: number }) => r.v, numeric: true };
  const by_n = { key: 'n', label: '', value: (r: { n: string }) => r.n };
  it('sorts numbers as numbers and keeps ties in their order', () => {
    expect(sort_rows(rows, by_v, false).map((r) => r.n)).toEqual(['ب', 'ج', 'أ']);
    expect(sort_rows(rows, by_v, true).map((r) => r.n)).toEqual(['أ', 'ب', 'ج']);
  });
  it('sorts texts by code point', () => {
    expect(sort_rows(rows, by_n, false).map((r) => r.n)).toEqual(['أ', 'ب', 'ج']);
  });
});

describe('local_date_time', () => {
  it('shows an instant in local time and nothing for null', () => {
    const iso = new Date(2026, 2, 8, 9, 5).toISOString();
    expect(local_date_time(iso)).toBe('2026-03-08 09:05');
    expect(local_date_time(null)).toBe('');
    expect(local_date_time('not a time')).toBe('');
  });
});

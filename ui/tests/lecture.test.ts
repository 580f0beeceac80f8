import { describe, expect, it } from 'vitest';
import qrcode from 'qrcode-generator';
import type { Review, StartOptions } from '../src/staff/lecture/api';
import { display_bridge } from '../src/staff/lecture/bridge';
import {
  code_groups,
  filter_rows,
  join_href,
  merged_codes_of,
  override_of,
  refresh_ms,
  review_lines,
  start_choices,
  subjects_for,
  window_state,
  closing_after_adding,
} from '../src/staff/lecture/logic';
import { QUIET_MODULES, qr_shape } from '../src/staff/lecture/qr';

describe('refresh_ms', () => {
  const cases: { name: string; period: number | null | undefined; ms: number }[] = [
    { name: 'the default rotation: the count still keeps up', period: 30, ms: 5000 },
    { name: 'a short rotation', period: 4, ms: 3200 },
    { name: 'a one-second rotation', period: 1, ms: 800 },
    { name: 'a fraction of a second is never a busy loop', period: 0.1, ms: 500 },
    { name: 'no period in the answer', period: undefined, ms: 5000 },
    { name: 'a zero period', period: 0, ms: 5000 },
    { name: 'a period that is not a number', period: NaN, ms: 5000 },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(refresh_ms(c.period)).toBe(c.ms);
    });

  it('always refreshes before the code rotates', () => {
    for (let p = 1; p <= 600; p++) expect(refresh_ms(p)).toBeLessThan(p * 1000);
  });
});

describe('code_groups', () => {
  const cases: { name: string; code: string; groups: string[] }[] = [
    { name: 'six digits as 3 + 3', code: '042917', groups: ['042', '917'] },
    { name: 'leading zeros kept', code: '000001', groups: ['000', '001'] },
    { name: 'no code (check-in closed)', code: '', groups: [] },
    { name: 'anything else shown whole', code: '12345', groups: ['12345'] },
  ];
  for (const c of cases)
    it(c.name, () => {
      const g = code_groups(c.code);
      expect(g).toEqual(c.groups);
      expect(g.join('')).toBe(c.code);
    });
});

describe('join_href', () => {
  it('prefers the short link and falls back to the full one', () => {
    expect(join_href({ join_short_url: 'http://10.0.0.5:8600/j', join_url: 'http://10.0.0.5:8600/s/ab/cd' })).toBe(
      'http://10.0.0.5:8600/j',
    );
    expect(join_href({ join_short_url: '', join_url: 'http://10.0.0.5:8600/s/ab/cd' })).toBe(
      'http://10.0.0.5:8600/s/ab/cd',
    );
  });
});

describe('window_state', () => {
  const now = Date.parse('2026-03-10T09:00:00+00:00');
  const cases: { name: string; open: boolean; closes: string | null; want: ReturnType<typeof window_state> }[] = [
    { name: 'no check-in yet', open: true, closes: null, want: { kind: 'waiting' } },
    {
      name: 'closes in 2.5 minutes (rounded up)',
      open: true,
      closes: '2026-03-10T09:02:30+00:00',
      want: { kind: 'open', minutes_left: 3, closes_at_ms: Date.parse('2026-03-10T09:02:30+00:00') },
    },
    { name: 'closed by the clock', open: true, closes: '2026-03-10T08:59:59+00:00', want: { kind: 'closed' } },
    { name: 'the server says closed', open: false, closes: '2026-03-10T09:30:00+00:00', want: { kind: 'closed' } },
    { name: 'closed now by the instructor', open: false, closes: '2026-03-10T09:00:00+00:00', want: { kind: 'closed' } },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(window_state(c.open, c.closes, now)).toEqual(c.want);
    });
});

describe('merged_codes_of', () => {
  const cases: { name: string; label: string; own: string; codes: string[] }[] = [
    { name: 'a section alone', label: 'A', own: 'A', codes: [] },
    { name: 'two merges in their order', label: 'A + C + B — مضمومة', own: 'A', codes: ['C', 'B'] },
    { name: 'a shared lecture', label: 'مشترَكة', own: '', codes: [] },
    { name: 'Arabic codes', label: 'مجموعة 1 + مجموعة 2 — مضمومة', own: 'مجموعة 1', codes: ['مجموعة 2'] },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(merged_codes_of(c.label, c.own)).toEqual(c.codes);
    });
});

describe('roster helpers', () => {
  const rows = [
    { student_no: '2024017', full_name: 'علي حسن', department: '', status: 'حاضر', checked_in_at: null, note: '' },
    { student_no: '2024101', full_name: 'زينب علي', department: '', status: 'غائب', checked_in_at: null, note: '' },
  ];
  it('finds a student by number typed in Arabic-Indic digits or by part of a name', () => {
    expect(filter_rows(rows, '١٠١').map((r) => r.student_no)).toEqual(['2024101']);
    expect(filter_rows(rows, 'علي').length).toBe(2);
    expect(filter_rows(rows, '  ')).toBe(rows);
  });
  it('opens the exception editor on the exception the row shows', () => {
    expect(override_of('إجازة رسمية')).toBe('excused');
    expect(override_of('خرج مبكر')).toBe('left_early');
    expect(override_of('حاضر يدوياً')).toBe('manual');
    expect(override_of('حاضر')).toBeNull();
  });
});

describe('start choices', () => {
  const matched: StartOptions = {
    matched: true,
    pairs: [
      { stage_name: 'الثانية', subject_name: 'الإحصاء' },
      { stage_name: 'الأولى', subject_name: 'البرمجة' },
      { stage_name: 'الأولى', subject_name: 'الرياضيات' },
    ],
    stages: ['الأولى', 'الثانية'],
    subjects: ['الإحصاء', 'البرمجة', 'الرياضيات'],
  };
  const full = { stages: ['الأولى', 'الثانية', 'الثالثة'], subjects: ['أ', 'ب'] };

  it('narrows the subjects to the pairs of the chosen stage', () => {
    const c = start_choices(matched, full);
    expect(subjects_for(c, 'الأولى')).toEqual(['البرمجة', 'الرياضيات']);
    expect(subjects_for(c, '')).toEqual(matched.subjects);
  });

  it('offers the full lists to an account matched to nothing', () => {
    const c = start_choices({ matched: false, pairs: [], stages: [], subjects: [] }, full);
    expect(c.stages).toEqual(full.stages);
    expect(subjects_for(c, 'الثالثة')).toEqual(full.subjects);
  });
});

describe('review_lines', () => {
  const calm: Review = {
    uid: 'x',
    roster: 40,
    devices_minted: 50,
    devices_expected: 59,
    devices_over_budget: 4,
    devices_unused: 10,
    mint_distinct_ips: 38,
    mint_top_ip: '10.0.0.7',
    mint_top_count: 3,
    mint_concentration: 'normal',
    mint_burst: 4,
    unusual_device: [],
    outside_network: [],
    manual_count: 0,
  };
  const cases: { name: string; change: Partial<Review>; warns: number }[] = [
    { name: 'a calm lecture', change: {}, warns: 0 },
    { name: 'one check-in from outside the hall', change: { outside_network: ['192.168.9.4'] }, warns: 1 },
    { name: 'five slowed mints', change: { mint_burst: 5, devices_over_budget: 5 }, warns: 1 },
    { name: 'more devices than expected', change: { devices_minted: 60 }, warns: 1 },
    { name: 'no expectation at all', change: { devices_expected: 0, devices_minted: 3 }, warns: 0 },
    { name: 'one crowded address', change: { mint_concentration: 'crowded', mint_top_count: 30 }, warns: 1 },
    {
      name: 'a student on a strange phone',
      change: { unusual_device: [{ student_no: '1', full_name: 'علي' }] },
      warns: 1,
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      const lines = review_lines({ ...calm, ...c.change });
      expect(lines.filter((l) => l.warn).length).toBe(c.warns);
    });
});

describe('qr_shape', () => {
  // Reads the path back into cells: every dark module drawn once, nothing else.
  function cells(d: string): Set<string> {
    const out = new Set<string>();
    const re = /M(\d+) (\d+)h(\d+)v1h-(\d+)z/g;
    let m: RegExpExecArray | null;
    let consumed = 0;
    while ((m = re.exec(d))) {
      consumed += m[0].length;
      expect(m[3]).toBe(m[4]);
      for (let i = 0; i < Number(m[3]); i++) {
        const key = Number(m[1]) + i + ',' + m[2];
        expect(out.has(key)).toBe(false);
        out.add(key);
      }
    }
    expect(consumed).toBe(d.length);
    return out;
  }

  it('draws exactly the dark modules of the join link, inside a quiet zone', () => {
    const url = 'http://192.168.137.1:8600/s/3f9a0c1d2e/Ab-9_xYz';
    const shape = qr_shape(url)!;
    const qr = qrcode(0, 'M');
    qr.addData(url, 'Byte');
    qr.make();
    const n = qr.getModuleCount();
    expect(shape.size).toBe(n + 2 * QUIET_MODULES);
    const drawn = cells(shape.d);
    let dark = 0;
    for (let r = 0; r < n; r++)
      for (let c = 0; c < n; c++)
        if (qr.isDark(r, c)) {
          dark++;
          expect(drawn.has(c + QUIET_MODULES + ',' + (r + QUIET_MODULES))).toBe(true);
        }
    expect(drawn.size).toBe(dark);
  });

  it('draws nothing for an empty link', () => {
    expect(qr_shape('')).toBeNull();
  });
});

describe('display_bridge', () => {
  it('uses the desktop bridge only when it offers open_display', async () => {
    expect(display_bridge({})).toBeNull();
    expect(display_bridge({ kivDesktop: {} })).toBeNull();
    // Another toolkit's object is not ours.
    expect(display_bridge({ pywebview: { api: { open_display: () => Promise.resolve(true) } } })).toBeNull();
    const open = display_bridge({ kivDesktop: { open_display: () => Promise.resolve(false) } });
    expect(open).not.toBeNull();
    expect(await open!()).toBe(false);
  });
});

describe('closing_after_adding', () => {
  const now = Date.parse('2026-03-10T09:00:00+00:00');
  it('adds to the time that remains while the window is open', () => {
    const open = window_state(true, '2026-03-10T09:04:00+00:00', now);
    expect(closing_after_adding(open, 10, now)).toBe(Date.parse('2026-03-10T09:14:00+00:00'));
  });
  it('counts from now when the window is closed or has not started', () => {
    for (const st of [window_state(false, '2026-03-10T08:50:00+00:00', now), window_state(true, null, now)])
      expect(closing_after_adding(st, 5, now)).toBe(Date.parse('2026-03-10T09:05:00+00:00'));
  });
});

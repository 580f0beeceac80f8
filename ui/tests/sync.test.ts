import { describe, expect, it } from 'vitest';
import { sections_for } from '../src/staff/Home';
import { CONFIRM_PHRASE, confirmed, needs_confirmation, since_text } from '../src/staff/sync/logic';

describe('the typed confirmation before a new sync key', () => {
  const cases: { name: string; secret_set: boolean; typed_secret: string; needed: boolean }[] = [
    { name: 'the first key of an unpaired room', secret_set: false, typed_secret: 'a-key-of-16-chars', needed: false },
    { name: 'a key replacing the one set', secret_set: true, typed_secret: 'another-key-16-ch', needed: true },
    { name: 'the key left untouched', secret_set: true, typed_secret: '', needed: false },
  ];
  for (const c of cases) it(c.name, () => expect(needs_confirmation(c.secret_set, c.typed_secret)).toBe(c.needed));

  it('accepts only the phrase itself', () => {
    expect(confirmed(CONFIRM_PHRASE)).toBe(true);
    expect(confirmed(` ${CONFIRM_PHRASE} `)).toBe(true);
    expect(confirmed('')).toBe(false);
    expect(confirmed('نعم')).toBe(false);
  });
});

describe('since_text', () => {
  const cases: [number | null, string][] = [
    [null, '—'],
    [0, 'منذ 0 د'],
    [59, 'منذ 59 د'],
    [60, 'منذ 1 س'],
    [121, 'منذ 2 س'],
    [48 * 60, 'منذ 2 يوم'],
  ];
  for (const [minutes, text] of cases) it(String(minutes), () => expect(since_text(minutes)).toBe(text));
});

describe('who finds «المزامنة»', () => {
  it.each([
    ['room', 'instructor', true],
    ['room', 'admin', true],
    ['central', 'registrar', true],
    ['central', 'admin', true],
    ['central', 'dept_head', false],
    ['central', 'instructor', false],
  ] as const)('%s %s', (mode, role, shown) => {
    expect(sections_for(mode, role).includes('sync')).toBe(shown);
  });
});

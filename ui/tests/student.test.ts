import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { join_token_of } from '../src/student/boot';
import { renewal_due, RENEW_AFTER_MS } from '../src/student/ticket';
import { RETRY_DELAYS_MS, with_retry } from '../src/student/retry';
import { ApiFailure } from '../src/lib/http';
import { failure_of } from '../src/lib/errors';

describe('join_token_of', () => {
  const cases: { name: string; path: string; token: string }[] = [
    { name: 'the student page', path: '/s/AbC-12_x/998877', token: 'AbC-12_x' },
    { name: 'a percent-encoded token', path: '/s/a%2Db/1', token: 'a-b' },
    { name: 'a broken escape is kept as typed', path: '/s/a%zz/1', token: 'a%zz' },
    { name: 'another page', path: '/settings', token: '' },
    { name: 'the join page', path: '/j', token: '' },
  ];
  for (const c of cases) it(c.name, () => expect(join_token_of(c.path)).toBe(c.token));
});

describe('renewal_due', () => {
  it('waits well inside the ticket life, then asks', () => {
    expect(renewal_due(1000, 1000 + RENEW_AFTER_MS - 1)).toBe(false);
    expect(renewal_due(1000, 1000 + RENEW_AFTER_MS)).toBe(true);
    expect(RENEW_AFTER_MS).toBeLessThan(25 * 60 * 1000);
  });
});

describe('with_retry', () => {
  const offline = () => new ApiFailure(failure_of(0, null));
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal('window', { addEventListener: vi.fn(), removeEventListener: vi.fn() });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('sends again while no answer arrives, then returns the answer', async () => {
    const call = vi.fn().mockRejectedValueOnce(offline()).mockRejectedValueOnce(offline()).mockResolvedValue('ok');
    const waits: number[] = [];
    const p = with_retry(call, (n) => waits.push(n));
    await vi.runAllTimersAsync();
    await expect(p).resolves.toBe('ok');
    expect(call).toHaveBeenCalledTimes(3);
    expect(waits).toEqual([0, 1]);
  });

  it('stops at the first refusal from the server and passes it on', async () => {
    const refusal = new ApiFailure(failure_of(403, { detail: 'تعذّر تسجيل حضورك من هذا الجهاز — راجع التدريسي.' }));
    const call = vi.fn().mockRejectedValueOnce(offline()).mockRejectedValue(refusal);
    const p = with_retry(call, () => undefined);
    const seen = p.catch((e) => e);
    await vi.runAllTimersAsync();
    expect(await seen).toBe(refusal);
    expect(call).toHaveBeenCalledTimes(2);
  });

  it('gives up after the last pause and reports the lost connection', async () => {
    const call = vi.fn().mockRejectedValue(offline());
    const p = with_retry(call, () => undefined);
    const seen = p.catch((e) => e);
    await vi.runAllTimersAsync();
    const e = await seen;
    expect(e).toBeInstanceOf(ApiFailure);
    expect((e as ApiFailure).offline).toBe(true);
    expect(call).toHaveBeenCalledTimes(RETRY_DELAYS_MS.length + 1);
  });
});

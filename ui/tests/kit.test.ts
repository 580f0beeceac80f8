import { describe, expect, it } from 'vitest';
import { ApiFailure } from '../src/lib/http';
import { message_of, MSG_NO_WINDOW } from '../src/staff/kit/controls';
import { Answer, asker } from '../src/staff/kit/load';
import { server_message, worker, WorkState } from '../src/staff/kit/work';

// A promise the test settles by hand, to put answers in any order.
function pending<T>() {
  let ok!: (v: T) => void;
  let fail!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((ok = a), (fail = b)));
  return { promise, ok, fail };
}

const refused = (message: string) => new ApiFailure({ status: 409, message, fields: {} });

function card<T>() {
  let state: Answer<T> = { data: null, error: '', loading: true };
  const questions: ReturnType<typeof pending<T>>[] = [];
  const a = asker<T>(
    (change) => (state = change(state)),
    () => ({
      fetcher: () => {
        const q = pending<T>();
        questions.push(q);
        return q.promise;
      },
      describe: (e) => server_message(e, 'no sentence'),
    }),
  );
  return { a, questions, state: () => state };
}

describe('asker (useLoad)', () => {
  it('shows a failure, keeps the last answer under it, and clears it with the next answer', async () => {
    const c = card<string>();
    c.a.reload();
    c.questions[0].ok('first');
    await c.questions[0].promise;
    await Promise.resolve();
    expect(c.state()).toEqual({ data: 'first', error: '', loading: false });

    const failed = c.a.reload();
    expect(c.state()).toEqual({ data: 'first', error: '', loading: true });
    c.questions[1].fail(refused('مرفوض'));
    expect(await failed).toBe(null);
    expect(c.state()).toEqual({ data: 'first', error: 'مرفوض', loading: false });

    // A reload says it is waiting again; a quiet refresh leaves the error until its answer.
    const quiet = c.a.refresh();
    expect(c.state().error).toBe('مرفوض');
    c.questions[2].ok('second');
    expect(await quiet).toBe('second');
    expect(c.state()).toEqual({ data: 'second', error: '', loading: false });
  });

  it('drops an older answer that arrives after a newer question', async () => {
    const c = card<string>();
    const older = c.a.reload();
    const newer = c.a.refresh();
    c.questions[1].ok('new');
    expect(await newer).toBe('new');
    c.questions[0].ok('old');
    expect(await older).toBe(null);
    expect(c.state().data).toBe('new');

    // Nor does a late failure of an overtaken question show.
    const late = c.a.reload();
    c.a.reload();
    c.questions[3].ok('newest');
    c.questions[2].fail(refused('متأخر'));
    await late;
    await Promise.resolve();
    expect(c.state()).toEqual({ data: 'newest', error: '', loading: false });
  });

  it("keeps a change's own answer against a question still on its way, and drops answers after the card has gone", async () => {
    const c = card<string>();
    const asked = c.a.reload();
    c.a.set('saved');
    c.questions[0].ok('stale');
    await asked;
    expect(c.state().data).toBe('saved');

    const gone = c.a.reload();
    c.a.drop();
    c.questions[1].fail(refused('بعد الإغلاق'));
    await gone;
    expect(c.state().error).toBe('');
  });

  it('words a failure: the server sentence, the refused window, else the fallback', () => {
    expect(message_of(refused('جملة الخادم'))).toBe('جملة الخادم');
    expect(message_of(new Error('no window'))).toBe(MSG_NO_WINDOW);
    expect(message_of(new TypeError('x'))).toBe('تعذّر إتمام الطلب.');
    expect(server_message(new TypeError('x'))).toBe('');
  });
});

describe('worker (useWork)', () => {
  function button() {
    const seen: WorkState[] = [];
    const w = worker((s) => seen.push(s));
    return { w, seen, now: () => seen[seen.length - 1] };
  }

  it('is busy while it runs, refuses a second start meanwhile, and keeps the failure until the next try', async () => {
    const b = button();
    const job = pending<void>();
    let starts = 0;
    const first = b.w.run(() => (starts++, job.promise));
    expect(b.now()).toEqual({ busy: true, caught: null });
    expect(await b.w.run(async () => void starts++)).toBe(false);
    expect(starts).toBe(1);

    const e = refused('لا');
    job.fail(e);
    expect(await first).toBe(false);
    expect(b.now()).toEqual({ busy: false, caught: { e } });

    // The next try starts with the failure gone.
    const next = pending<void>();
    const second = b.w.run(() => next.promise);
    expect(b.now()).toEqual({ busy: true, caught: null });
    next.ok();
    expect(await second).toBe(true);
    expect(b.now()).toEqual({ busy: false, caught: null });
  });

  it('clears a failure on demand, but never the busy state of a run', async () => {
    const b = button();
    await b.w.run(() => Promise.reject(refused('لا')));
    b.w.clear();
    expect(b.now()).toEqual({ busy: false, caught: null });

    const job = pending<void>();
    const running = b.w.run(() => job.promise);
    b.w.clear();
    expect(b.now().busy).toBe(true);
    job.ok();
    await running;
  });
});

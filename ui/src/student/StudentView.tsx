import { useEffect, useRef, useState } from 'preact/hooks';
import { student_number_of } from '../lib/digits';
import { ApiFailure } from '../lib/http';
import { failure_of, Failure, unplaced } from '../lib/errors';
import { Boot, join_token_of } from './boot';
import * as api from './api';
import { with_retry } from './retry';
import { PING_EVERY_MS, renewal_due } from './ticket';
import './student.css';

const MSG_RETRYING = 'الشبكة متقطّعة — نعيد المحاولة تلقائياً…';

function failure_from(e: unknown): Failure {
  return e instanceof ApiFailure ? e.failure : failure_of(0, null);
}

type Phase =
  | { kind: 'form' }
  | { kind: 'sending'; waiting: boolean }
  | { kind: 'error'; failure: Failure }
  | { kind: 'done'; result: api.CheckinResult };

export function StudentView({ boot }: { boot: Boot }) {
  if (!boot.ok) {
    return (
      <main class="st">
        <section class="st-card">
          <h1>تسجيل الحضور</h1>
          <p class="st-refusal" role="alert">{boot.reason}</p>
        </section>
      </main>
    );
  }
  return <CheckIn boot={boot} />;
}

function CheckIn({ boot }: { boot: Extract<Boot, { ok: true }> }) {
  const token = join_token_of(location.pathname);
  const ticket = useRef({ value: boot.ticket, received_at: Date.now(), renewable: true });
  const checked_no = useRef('');
  const [typed, set_typed] = useState('');
  const [phase, set_phase] = useState<Phase>({ kind: 'form' });

  // Presence every half minute while the page is open, and the ticket renewed
  // long before it runs out. Neither is worth bothering the student about.
  useEffect(() => {
    let stopped = false;
    async function tick() {
      if (stopped) return;
      const t = ticket.current;
      if (t.renewable && renewal_due(t.received_at, Date.now())) {
        try {
          const fresh = await api.renew(t.value);
          if (fresh && fresh.ticket) ticket.current = { value: fresh.ticket, received_at: Date.now(), renewable: true };
        } catch (e) {
          // No answer: try again on the next tick. A refusal will not change.
          if (!(e instanceof ApiFailure && e.offline)) t.renewable = false;
        }
      }
      api.ping(token, ticket.current.value, checked_no.current).catch(() => undefined);
    }
    tick();
    const timer = setInterval(tick, PING_EVERY_MS);
    const on_visible = () => {
      if (document.visibilityState === 'visible') tick();
    };
    document.addEventListener('visibilitychange', on_visible);
    return () => {
      stopped = true;
      clearInterval(timer);
      document.removeEventListener('visibilitychange', on_visible);
    };
  }, []);

  async function submit(ev: Event) {
    ev.preventDefault();
    const student_no = student_number_of(typed);
    if (!student_no || phase.kind === 'sending') return;
    set_phase({ kind: 'sending', waiting: false });
    try {
      const result = await with_retry(
        () => api.check_in(token, ticket.current.value, student_no),
        () => set_phase({ kind: 'sending', waiting: true }),
      );
      checked_no.current = result.student_no;
      set_phase({ kind: 'done', result });
      // Tie this phone's presence to the student now rather than at the next tick.
      api.ping(token, ticket.current.value, result.student_no).catch(() => undefined);
    } catch (e) {
      set_phase({ kind: 'error', failure: failure_from(e) });
    }
  }

  if (phase.kind === 'done') {
    return (
      <main class="st">
        <section class="st-card">
          <h1>{phase.result.already_recorded ? 'حضورك مسجّل سلفاً' : 'سُجّل حضورك'}</h1>
          <Lecture boot={boot} />
          <p class="st-name">{phase.result.full_name}</p>
          <p class="st-muted">
            الرقم: <bdi dir="ltr">{phase.result.student_no}</bdi>
          </p>
        </section>
        <Summary token={token} student_no={phase.result.student_no} ticket={() => ticket.current.value} />
      </main>
    );
  }

  const sending = phase.kind === 'sending';
  const failure = phase.kind === 'error' ? phase.failure : null;
  return (
    <main class="st">
      <section class="st-card">
        <h1>تسجيل الحضور</h1>
        <Lecture boot={boot} />
        <form onSubmit={submit}>
          <label class="st-label" for="student-no">
            رقمك الجامعي
          </label>
          <input
            id="student-no"
            class="st-input"
            type="text"
            inputMode="numeric"
            autoComplete="off"
            dir="ltr"
            maxLength={60}
            value={typed}
            disabled={sending}
            onInput={(e) => set_typed((e.currentTarget as HTMLInputElement).value)}
            autoFocus
          />
          {failure && (
            <p class="st-error" role="alert">
              {[failure.fields.student_no, unplaced(failure, ['student_no'])].filter(Boolean).join('\n')}
            </p>
          )}
          {sending && phase.waiting && (
            <p class="st-muted" role="status">
              {MSG_RETRYING}
            </p>
          )}
          <button class="st-button" type="submit" disabled={sending || !student_number_of(typed)}>
            {sending ? 'جارٍ الإرسال…' : failure && failure.status === 0 ? 'أعد المحاولة' : 'تسجيل الحضور'}
          </button>
        </form>
      </section>
    </main>
  );
}

function Lecture({ boot }: { boot: Extract<Boot, { ok: true }> }) {
  return (
    <div class="st-lecture">
      <p class="st-subject">{boot.subject}</p>
      {boot.stage && <p class="st-muted">{boot.stage}</p>}
      <p class="st-muted">
        <bdi dir="ltr">{boot.date}</bdi>
      </p>
    </div>
  );
}

function Summary(props: { token: string; student_no: string; ticket: () => string }) {
  const [data, set_data] = useState<api.SelfSummary | null>(null);
  const [failure, set_failure] = useState<Failure | null>(null);

  useEffect(() => {
    let live = true;
    with_retry(() => api.summary(props.token, props.student_no, props.ticket()), () => undefined)
      .then((d) => live && set_data(d))
      .catch((e) => live && set_failure(failure_from(e)));
    return () => {
      live = false;
    };
  }, [props.student_no]);

  if (failure) {
    return (
      <section class="st-card">
        <p class="st-muted">{unplaced(failure, [])}</p>
      </section>
    );
  }
  if (!data) return null;
  return (
    <section class="st-card">
      <h2>سجلّك في هذه المادة</h2>
      <dl class="st-summary">
        <dt>المحاضرات</dt>
        <dd dir="ltr">{data.sessions_total}</dd>
        <dt>الحضور</dt>
        <dd dir="ltr">{data.present}</dd>
        <dt>الغياب</dt>
        <dd dir="ltr">{data.absent}</dd>
        <dt>المجاز</dt>
        <dd dir="ltr">{data.excused}</dd>
        <dt>نسبة الغياب</dt>
        <dd dir="ltr">{data.absence_pct === null ? '—' : data.absence_pct + '%'}</dd>
      </dl>
      {data.group.length > 0 && (
        <p class="st-muted">
          الشعبة: <bdi>{data.group}</bdi>
        </p>
      )}
      {data.partial && <p class="st-muted">النسبة غير متاحة بعد.</p>}
    </section>
  );
}

// The running lecture: what the hall scans and types, the counts, and the
// instructor's controls. The screen asks for the session view a little faster
// than the code rotates, so what it shows is always a code the server takes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { FormError } from '../form';
import { server_message } from '../kit/work';
import { lecture, Presence, SectionOut, SessionOut } from './api';
import { open_display, DISPLAY_PATH } from './bridge';
import {
  clock_text,
  closing_after_adding,
  code_groups,
  join_href,
  merged_codes_of,
  PRESENCE_EVERY_MS,
  refresh_ms,
  window_state,
} from './logic';
import { Count } from '../Count';
import { to_ascii_digits } from '../../lib/digits';
import { MINUTE_UNIT, MINUTES, plural_form } from '../../lib/plural';
import { QrCode } from './QrCode';
import { Roster } from './Roster';

export function LiveSession(props: { initial: SessionOut; ended: (last: SessionOut) => void }) {
  const [s, set_s] = useState(props.initial);
  const [presence, set_presence] = useState<Presence | null>(null);
  const [poll_error, set_poll_error] = useState('');
  const [action_error, set_action_error] = useState('');
  const [busy, set_busy] = useState(false);
  const [roster_open, set_roster_open] = useState(false);
  const [confirm_stop, set_confirm_stop] = useState(false);
  const [display_note, set_display_note] = useState(false);
  const last = useRef(props.initial);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useRef(true);
  const generation = useRef(0);
  const presence_at = useRef(0);

  // One chain of requests: a refresh asked for after an action replaces the
  // waiting one, and an answer overtaken by a newer request is dropped.
  async function tick() {
    const mine = ++generation.current;
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    let period = refresh_ms(last.current.qr_rotate_seconds);
    try {
      const next = await lecture.current();
      if (!alive.current || mine !== generation.current) return;
      if (!next) {
        // Ended elsewhere (another window, or a start of another lecture).
        props.ended(last.current);
        return;
      }
      last.current = next;
      set_s(next);
      set_poll_error('');
      period = refresh_ms(next.qr_rotate_seconds);
      if (Date.now() - presence_at.current >= PRESENCE_EVERY_MS) fetch_presence(next.uid);
    } catch (e) {
      if (!alive.current || mine !== generation.current) return;
      set_poll_error(server_message(e));
    }
    timer.current = setTimeout(tick, period);
  }

  function fetch_presence(uid: string) {
    presence_at.current = Date.now();
    lecture
      .presence(uid)
      .then((p) => alive.current && set_presence(p))
      .catch(() => undefined);
  }

  useEffect(() => {
    alive.current = true;
    // The view handed in was fetched a moment ago: the first refresh waits a period.
    fetch_presence(props.initial.uid);
    timer.current = setTimeout(tick, refresh_ms(props.initial.qr_rotate_seconds));
    return () => {
      alive.current = false;
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  async function act(action: () => Promise<unknown>) {
    if (busy) return;
    set_busy(true);
    set_action_error('');
    try {
      await action();
      await tick();
    } catch (e) {
      set_action_error(server_message(e) || (e instanceof Error ? e.message : ''));
    } finally {
      set_busy(false);
    }
  }

  async function stop() {
    if (busy) return;
    set_busy(true);
    set_action_error('');
    try {
      await lecture.stop();
      alive.current = false;
      if (timer.current) clearTimeout(timer.current);
      props.ended(last.current);
    } catch (e) {
      set_action_error(server_message(e));
      set_busy(false);
    }
  }

  async function show_display() {
    set_display_note(!(await open_display()));
  }

  const href = join_href(s);
  const groups = code_groups(s.join_code);
  const win = window_state(s.checkin_open, s.checkin_closes_at, Date.now());

  return (
    <div class="lc-live">
      {s.network_warning && (
        <p class="lc-warning" role="alert">
          {s.network_warning}
        </p>
      )}
      {s.group_warning && <p class="sf-notice">{s.group_warning}</p>}
      <div class="lc-head">
        <div>
          <h1 class="lc-title">{s.subject_name}</h1>
          <p class="lc-sub">
            {s.stage_name}
            {s.group_label && <> · {s.group_label}</>}
            {' · '}
            <bdi dir="ltr">{s.session_date}</bdi>
          </p>
        </div>
        <div class="sf-actions">
          <button class="sf-button" data-testid="open-display" onClick={show_display}>
            فتح شاشة العرض
          </button>
          <button
            class={'sf-button sf-secondary' + (roster_open ? ' is-on' : '')}
            data-testid="open-roster"
            aria-expanded={roster_open}
            onClick={() => set_roster_open(!roster_open)}
          >
            {roster_open ? 'إخفاء الكشف' : 'كشف الحضور'}
          </button>
        </div>
      </div>
      {display_note && (
        <p class="sf-notice">
          لم تُفتح نافذة جديدة. افتح{' '}
          <a href={DISPLAY_PATH} target="_blank" rel="noopener">
            شاشة العرض
          </a>{' '}
          يدوياً.
        </p>
      )}
      {poll_error && <FormError text={poll_error} />}

      <div class="lc-grid">
        <div class="sf-card lc-qr-card">
          {s.qr_nonce ? (
            <QrCode text={s.join_url} testid="qr" class="lc-qr" label="رمز QR للتسجيل" />
          ) : (
            <p class="lc-closed-note">التسجيل مغلق — لا رمز معروض</p>
          )}
        </div>

        <div class="lc-side">
          {/* With check-in closed there is no code to type: an empty number
              and a link that leads nowhere would only confuse the hall. */}
          {s.qr_nonce && (
          <div class="sf-card lc-code-card">
            <p class="lc-label">رقم الدخول</p>
            <p class="lc-code" dir="ltr" data-testid="join-code">
              {groups.map((g, i) => (
                <span key={i} class="lc-code-group">
                  {g}
                </span>
              ))}
            </p>
            <p class="lc-link-line">
              أو افتح{' '}
              <a class="lc-link" dir="ltr" href={href} data-testid="join-link" target="_blank" rel="noopener">
                {href}
              </a>
            </p>
          </div>
          )}

          <div class="sf-card lc-counts">
            <div class="lc-count">
              <span class="lc-count-num" dir="ltr">
                <span data-testid="present-count">{s.present_count}</span>
                <span class="lc-count-of"> / {s.roster_count}</span>
              </span>
              <span class="lc-count-label">حاضر من طلبة المحاضرة</span>
              {/* Read out when it changes, without interrupting: the big number above is for the eyes. */}
              <span class="sr-only" aria-live="polite" data-testid="present-announce">
                {s.present_count} حاضر من {s.roster_count}
              </span>
            </div>
            <div class="lc-count">
              <span class="lc-count-num" dir="ltr" data-testid="online-devices">
                {presence ? presence.online_devices : '—'}
              </span>
              <span class="lc-count-label">
                جهاز متّصل الآن
                {presence && presence.online_identified > 0 && (
                  <>
                    {' '}
                    (<bdi dir="ltr">{presence.online_identified}</bdi> منها سجّلت)
                  </>
                )}
              </span>
            </div>
          </div>

          <WindowControls
            state={win}
            busy={busy}
            set_minutes={(m) => act(() => lecture.window(s.uid, m))}
          />

          {s.study_group && (
            <MergeControls
              session={s}
              busy={busy}
              merge={(codes) => act(() => lecture.merge(s.uid, codes))}
            />
          )}

          <FormError text={action_error} />

          <div class="lc-stop">
            {confirm_stop ? (
              <>
                <p>إنهاء المحاضرة يغلق التسجيل نهائياً. هل تريد الإنهاء؟</p>
                <div class="sf-actions">
                  <button class="sf-button lc-danger" data-testid="confirm-stop" disabled={busy} onClick={stop}>
                    نعم، أنهِ المحاضرة
                  </button>
                  <button class="sf-button sf-secondary" onClick={() => set_confirm_stop(false)}>
                    تراجع
                  </button>
                </div>
              </>
            ) : (
              <button class="sf-button lc-danger" data-testid="stop-lecture" onClick={() => set_confirm_stop(true)}>
                إنهاء المحاضرة
              </button>
            )}
          </div>
        </div>
      </div>

      {roster_open && <Roster uid={s.uid} period_ms={refresh_ms(s.qr_rotate_seconds)} changed={tick} />}
    </div>
  );
}

function WindowControls(props: {
  state: ReturnType<typeof window_state>;
  busy: boolean;
  set_minutes: (m: number) => void;
}) {
  const [minutes, set_minutes] = useState('10');
  const st = props.state;
  const n = parseInt(minutes, 10);
  const valid = n >= 1 && n <= 180;
  return (
    <div class="sf-card lc-window">
      <p class="lc-window-state">
        {st.kind === 'waiting' && 'التسجيل مفتوح — تبدأ مدّته مع أوّل تسجيل'}
        {st.kind === 'open' && (
          <>
            التسجيل مفتوح — يُغلق بعد <Count n={st.minutes_left} forms={MINUTES} />، عند{' '}
            <bdi dir="ltr">{clock_text(new Date(st.closes_at_ms).toISOString())}</bdi>
          </>
        )}
        {st.kind === 'closed' && 'التسجيل مغلق'}
      </p>
      <div class="lc-window-row">
        {st.kind !== 'closed' && (
          <button
            class="sf-button sf-secondary"
            data-testid="close-checkin"
            disabled={props.busy}
            onClick={() => props.set_minutes(0)}
          >
            أغلق التسجيل الآن
          </button>
        )}
        <label class="lc-inline">
          <span>{st.kind === 'closed' ? 'افتحه' : 'أضِف'}</span>
          <input
            class="lc-minutes"
            type="text"
            inputMode="numeric"
            dir="ltr"
            data-testid="extend-minutes"
            value={minutes}
            onInput={(e) =>
              set_minutes(to_ascii_digits((e.currentTarget as HTMLInputElement).value).replace(/[^0-9]/g, ''))
            }
          />
          <span>{plural_form(valid ? n : 10, MINUTE_UNIT)}</span>
        </label>
        <button
          class="sf-button"
          data-testid="extend-checkin"
          disabled={props.busy || !valid}
          onClick={() => props.set_minutes(n)}
        >
          {st.kind === 'closed' ? 'افتح' : 'مدّد'}
        </button>
      </div>
      {valid && (
        <p class="sf-muted lc-window-after" data-testid="extend-closes-at">
          {st.kind === 'closed' ? 'يُفتح حتى ' : 'يصير الإغلاق عند '}
          <bdi dir="ltr">{clock_text(new Date(closing_after_adding(st, n, Date.now())).toISOString())}</bdi>
        </p>
      )}
    </div>
  );
}

function MergeControls(props: { session: SessionOut; busy: boolean; merge: (codes: string[]) => void }) {
  const s = props.session;
  const [open, set_open] = useState(false);
  const [sections, set_sections] = useState<SectionOut[] | null>(null);
  const [error, set_error] = useState('');
  const merged = merged_codes_of(s.group_label, s.study_group);

  async function toggle() {
    set_open(!open);
    if (!open && !sections) {
      try {
        set_sections(await lecture.sections());
      } catch (e) {
        set_error(server_message(e));
      }
    }
  }

  const others = (sections || []).filter((x) => x.stage_name === s.stage_name && x.code !== s.study_group);

  function flip(code: string) {
    const next = merged.indexOf(code) >= 0 ? merged.filter((c) => c !== code) : merged.concat(code);
    props.merge(next);
  }

  return (
    <div class="sf-card lc-merge">
      <div class="lc-merge-head">
        <span>
          الشعبة: <strong>{s.group_label || s.study_group}</strong>
        </span>
        <button class="sf-link" onClick={toggle} aria-expanded={open}>
          {open ? 'إخفاء' : 'ضمّ شعب أخرى'}
        </button>
      </div>
      {open && (
        <>
          <FormError text={error} />
          {sections && others.length === 0 && <p class="sf-muted">لا شعب أخرى في هذه المرحلة.</p>}
          <div class="lc-merge-list">
            {others.map((x) => (
              <label key={x.id} class="lc-check">
                <input
                  type="checkbox"
                  checked={merged.indexOf(x.code) >= 0}
                  disabled={props.busy}
                  onChange={() => flip(x.code)}
                />
                <span>
                  {x.code}
                  {x.title && <span class="sf-muted"> — {x.title}</span>}
                </span>
              </label>
            ))}
          </div>
          {merged.length > 0 && (
            <button class="sf-link" disabled={props.busy} onClick={() => props.merge([])}>
              فكّ الضمّ
            </button>
          )}
        </>
      )}
    </div>
  );
}

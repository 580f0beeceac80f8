// The projected screen: the QR code, the join code and the count, large
// enough for the back row. No controls and no names: anyone in the hall sees
// it. It follows the signed-in instructor's running lecture on its own,
// using the sign-in that the main window keeps in this browser.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiFailure, request } from '../lib/http';
import { stored_token } from '../staff/session';
import type { SessionOut } from '../staff/lecture/api';
import { code_groups, join_href, refresh_ms } from '../staff/lecture/logic';
import { QrCode } from '../staff/lecture/QrCode';
import './display.css';

// With nothing running there is no rotation period to follow; a lecture
// started in the main window shows up here within this time.
const WAITING_POLL_MS = 5000;

type View = { kind: 'starting' } | { kind: 'waiting'; signed_out: boolean } | { kind: 'live'; session: SessionOut };

export function Display() {
  const [view, set_view] = useState<View>({ kind: 'starting' });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const generation = useRef(0);

  async function tick() {
    const mine = ++generation.current;
    if (timer.current) clearTimeout(timer.current);
    let next_ms = WAITING_POLL_MS;
    const token = stored_token();
    if (!token) {
      set_view({ kind: 'waiting', signed_out: true });
    } else {
      try {
        const s = await request<SessionOut | null>('GET', '/api/sessions/current', undefined, { token });
        if (mine !== generation.current) return;
        if (s) {
          set_view({ kind: 'live', session: s });
          next_ms = refresh_ms(s.qr_rotate_seconds);
        } else set_view({ kind: 'waiting', signed_out: false });
      } catch (e) {
        if (mine !== generation.current) return;
        // A refused sign-in puts the screen to rest; a dropped answer keeps the
        // last picture until the next try.
        if (e instanceof ApiFailure && (e.status === 401 || e.status === 403))
          set_view({ kind: 'waiting', signed_out: true });
      }
    }
    timer.current = setTimeout(tick, next_ms);
  }

  useEffect(() => {
    tick();
    // Signing in or out in the main window changes the stored token here too.
    const on_storage = () => tick();
    window.addEventListener('storage', on_storage);
    return () => {
      generation.current++;
      window.removeEventListener('storage', on_storage);
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  if (view.kind === 'starting') return <div class="dp dp-waiting" />;
  if (view.kind === 'waiting')
    return (
      <div class="dp dp-waiting">
        <p class="dp-waiting-line">
          {view.signed_out
            ? 'سجّل الدخول في النافذة الرئيسية ليظهر رمز المحاضرة هنا.'
            : 'لا محاضرة جارية الآن — يظهر الرمز هنا حين تبدأ.'}
        </p>
      </div>
    );

  const s = view.session;
  const open = s.qr_nonce !== '';
  return (
    <div class="dp">
      <header class="dp-head">
        <span class="dp-subject">{s.subject_name}</span>
        <span class="dp-stage">
          {s.stage_name}
          {s.group_label && <> · {s.group_label}</>}
        </span>
      </header>
      <div class="dp-main">
        <div class="dp-qr-box">
          {open ? (
            <QrCode text={s.join_url} testid="display-qr" class="dp-qr" label="رمز QR للتسجيل" />
          ) : (
            <p class="dp-closed">التسجيل مغلق</p>
          )}
        </div>
        <div class="dp-side">
          {open && (
            <>
              <p class="dp-label">امسح الرمز أو اكتب الرقم</p>
              <p class="dp-code" dir="ltr" data-testid="display-join-code">
                {code_groups(s.join_code).map((g, i) => (
                  <span key={i} class="dp-code-group">
                    {g}
                  </span>
                ))}
              </p>
              <p class="dp-link" dir="ltr">
                {join_href(s)}
              </p>
            </>
          )}
          <p class="dp-label">الحاضرون</p>
          <p class="dp-count" dir="ltr" data-testid="display-count">
            {s.present_count}
          </p>
        </div>
      </div>
    </div>
  );
}

// The pre-lecture network check: is this laptop on a network, can phones get
// through its firewall, which of its addresses goes into the QR code, and
// which Wi-Fi is it on. Everything shown is the server's own wording; the
// screen only lets the instructor pin an address, open the port and ask again.
import { useEffect, useState } from 'preact/hooks';
import { authed, UserOut } from '../session';
import { FormError } from '../form';
import { server_message, useWork } from '../kit/work';
import { split_command } from './hint';
import './network.css';

interface Check {
  name: string;
  ok: boolean;
  message: string;
  hint: string;
}

interface NetworkOut {
  lan_ip: string;
  port: number;
  url: string;
  ssid: string;
  all_ips: string[];
  override: string;
  ready: boolean;
  checks: Check[];
  hint: string;
}

export function NetworkCheck(_props: { user?: UserOut }) {
  const [net, set_net] = useState<NetworkOut | null>(null);
  const [loading, set_loading] = useState(true);
  const [error, set_error] = useState('');
  const [choice, set_choice] = useState('');
  const pinning = useWork(server_message);
  const firewall = useWork(server_message);
  const [answer, set_answer] = useState<{ ok: boolean; message: string } | null>(null);
  // A request that failed reads as the firewall's own refusal.
  const fw_answer = firewall.caught ? { ok: false, message: firewall.error } : answer;

  async function load() {
    set_loading(true);
    set_error('');
    try {
      const n = await authed<NetworkOut>('GET', '/api/sessions/network');
      set_net(n);
      set_choice(n.override);
    } catch (e) {
      set_error(server_message(e));
    } finally {
      set_loading(false);
    }
  }

  useEffect(() => {
    load();
  }, []);

  const pin = (address: string) =>
    pinning.run(async () => {
      await authed<{ ok: boolean; address: string }>('POST', '/api/sessions/network/address', { address });
      await load();
    });

  function open_firewall() {
    set_answer(null);
    firewall.run(async () => {
      set_answer(await authed<{ ok: boolean; message: string }>('POST', '/api/sessions/network/firewall'));
      await load();
    });
  }

  return (
    <div class="sf-card nc" aria-busy={loading ? 'true' : undefined}>
      <div class="nc-head">
        <h1>فحص الشبكة قبل المحاضرة</h1>
        <button class="sf-button sf-secondary" onClick={load} disabled={loading}>
          {loading ? 'جارٍ الفحص…' : 'أعد الفحص'}
        </button>
      </div>
      <FormError text={error} />
      {!net && loading && <p class="sf-muted">جارٍ الفحص…</p>}
      {net && (
        <>
          <p class="sf-notice">{net.hint}</p>
          <p class={'nc-ready ' + (net.ready ? 'is-ok' : 'is-bad')} role="status">
            {net.ready ? 'الشبكة جاهزة للمحاضرة' : 'الشبكة غير جاهزة بعد — راجع ما يلي'}
          </p>
          {net.url && (
            <p class="nc-url">
              عنوان الطلبة: <bdi dir="ltr">{net.url}</bdi>
            </p>
          )}
          <ul class="nc-checks" data-testid="network-checks">
            {net.checks.map((c) => (
              <CheckRow key={c.name} check={c} />
            ))}
          </ul>

          <section class="nc-part">
            <h2>عنوان هذا الجهاز في رمز الاستجابة</h2>
            {net.all_ips.length === 0 ? (
              <p class="sf-muted">لا عناوين شبكة على هذا الجهاز.</p>
            ) : (
              <form
                onSubmit={(ev) => {
                  ev.preventDefault();
                  pin(choice);
                }}
              >
                <fieldset class="nc-ips" disabled={pinning.busy}>
                  <legend class="sf-muted">
                    المستعمَل الآن <bdi dir="ltr">{net.lan_ip}</bdi>
                    {net.port ? (
                      <>
                        {' '}
                        على المنفذ <bdi dir="ltr">{net.port}</bdi>
                      </>
                    ) : null}
                  </legend>
                  <label class="nc-ip">
                    <input
                      type="radio"
                      name="nc-ip"
                      value=""
                      checked={choice === ''}
                      onChange={() => set_choice('')}
                    />
                    تلقائي
                  </label>
                  {net.all_ips.map((ip) => (
                    <label class="nc-ip" key={ip}>
                      <input
                        type="radio"
                        name="nc-ip"
                        value={ip}
                        checked={choice === ip}
                        onChange={() => set_choice(ip)}
                      />
                      <bdi dir="ltr">{ip}</bdi>
                      {ip === net.override && <span class="nc-tag">مثبَّت</span>}
                    </label>
                  ))}
                </fieldset>
                <FormError text={pinning.error} />
                <button class="sf-button" type="submit" disabled={pinning.busy || choice === net.override}>
                  {pinning.busy ? 'جارٍ الحفظ…' : 'اعتمد هذا العنوان'}
                </button>
              </form>
            )}
          </section>

          <section class="nc-part">
            <h2>جدار الحماية</h2>
            <button class="sf-button sf-secondary" onClick={open_firewall} disabled={firewall.busy}>
              {firewall.busy ? 'جارٍ فتح المنفذ…' : 'فتح المنفذ'}
            </button>
            {fw_answer && fw_answer.message && (
              <p class={fw_answer.ok ? 'sf-notice' : 'sf-error'} role="status">
                {fw_answer.message}
              </p>
            )}
          </section>
        </>
      )}
    </div>
  );
}

function CheckRow({ check }: { check: Check }) {
  const hint = split_command(check.hint);
  return (
    <li class={'nc-check ' + (check.ok ? 'is-ok' : 'is-bad')} data-ok={check.ok ? 'true' : 'false'}>
      <span class="nc-mark" aria-hidden="true">
        {check.ok ? '✓' : '✗'}
      </span>
      <div class="nc-body">
        <div class="nc-name">
          {check.name}
          <span class="nc-state">{check.ok ? 'سليم' : 'يحتاج انتباهاً'}</span>
        </div>
        <div class="nc-message">
          <Addresses text={check.message} />
        </div>
        {hint.text && <p class="nc-hint">{hint.text}</p>}
        {hint.command && (
          <pre class="nc-command" dir="ltr">
            <code>{hint.command}</code>
          </pre>
        )}
      </div>
    </li>
  );
}

// Addresses inside an Arabic sentence keep their dots in place only in a
// left-to-right run of their own; the sentence is otherwise shown unchanged.
function Addresses({ text }: { text: string }) {
  const parts = text.split(/(\d{1,3}(?:\.\d{1,3}){3})/);
  return <>{parts.map((p, i) => (i % 2 === 1 ? <bdi dir="ltr" key={i}>{p}</bdi> : p))}</>;
}

// «المزامنة»: on a room, the connection to the central server (address, key,
// interval, the test), what waits to be delivered and the last push, and the
// pulls of central records; on the central server, the college's sync key, the
// rooms that have delivered, and the room devices to approve or block. Every
// sentence about the central server is the server's own.
import { useEffect, useState } from 'preact/hooks';
import type { UserOut } from '../session';
import { FormError } from '../form';
import { useLoad } from '../kit/load';
import { server_message, useWork } from '../kit/work';
import { Waiting } from '../kit/waiting';
import { ProbeResult, PullResult, PushResult, RoomDevice, sync, SyncStatus } from './api';
import { CONFIRM_PHRASE, confirmed, DEVICE_LABELS, event_label, local_time, needs_confirmation, since_text } from './logic';
import './sync.css';

const staff_roles = ['admin', 'registrar'];

export function SyncScreen({ user }: { user: UserOut }) {
  const loaded = useLoad(sync.status, [], server_message);
  const status = loaded.data;
  const load_status = loaded.refresh;
  const manager = staff_roles.includes(user.role);

  useEffect(() => {
    // The worker pushes on its own: the card follows it.
    const timer = setInterval(load_status, 10000);
    return () => clearInterval(timer);
  }, []);

  if (!status) return <Waiting error={loaded.error} />;
  if (status.mode === 'central')
    return manager ? (
      <div class="sy">
        <ConnectionCard central on_saved={load_status} />
        <SourcesCard />
        <DevicesCard />
      </div>
    ) : (
      <div class="sf-card">
        <p class="sf-muted">إعدادات المزامنة في المركز لمدير النظام وشعبة التسجيل.</p>
      </div>
    );
  return (
    <div class="sy">
      <StatusCard status={status} can_push={manager} reload={load_status} />
      {manager && <ConnectionCard central={false} on_saved={load_status} />}
      {manager && <QueueCard changed={load_status} />}
      <PullsCard roster={manager} />
    </div>
  );
}

// A card's title with the button that asks the server again.
function Head(props: { title: string; refresh: () => unknown }) {
  return (
    <div class="sy-head">
      <h2>{props.title}</h2>
      <button class="sf-button sf-secondary" onClick={() => props.refresh()}>
        تحديث
      </button>
    </div>
  );
}

// ---------------------------------------------------------------- room: status and push

function StatusCard(props: { status: SyncStatus; can_push: boolean; reload: () => Promise<unknown> }) {
  const s = props.status;
  const pushing = useWork(server_message);
  const [result, set_result] = useState<PushResult | null>(null);

  function push() {
    set_result(null);
    pushing.run(async () => {
      set_result(await sync.push());
      await props.reload();
    });
  }

  const state = s.last_ok === null ? 'لم تُجرَ محاولة بعد' : s.last_ok ? 'نجحت' : 'لم تنجح';
  return (
    <section class="sf-card" data-testid="sync-status">
      <div class="sy-head">
        <h1>المزامنة مع المركز</h1>
        {props.can_push && (
          <button class="sf-button" onClick={push} disabled={pushing.busy || !s.configured}>
            {pushing.busy ? 'جارٍ الرفع…' : 'ارفع الآن'}
          </button>
        )}
      </div>
      {!s.configured && <p class="sf-notice">لم يُضبط الاتصال بالمركز بعد — الحضور محفوظ على هذا الجهاز ويُرفع بعد الضبط.</p>}
      <dl class="sy-facts">
        <div>
          <dt>بانتظار الرفع</dt>
          <dd data-testid="sync-pending">
            <bdi dir="ltr">{s.pending}</bdi>
          </dd>
        </div>
        <div>
          <dt>عالقة</dt>
          <dd class={s.stuck > 0 ? 'is-bad' : ''}>
            <bdi dir="ltr">{s.stuck}</bdi>
          </dd>
        </div>
        <div>
          <dt>آخر رفع مقبول</dt>
          <dd>
            <bdi dir="ltr">{local_time(s.last_synced_at)}</bdi>
          </dd>
        </div>
        <div>
          <dt>آخر محاولة</dt>
          <dd>
            <bdi dir="ltr">{local_time(s.last_attempt_at)}</bdi> · <span class={s.last_ok === false ? 'is-bad' : ''}>{state}</span>
          </dd>
        </div>
      </dl>
      {s.last_reason && (
        <p class={s.last_ok === false ? 'sf-error' : 'sf-muted'} data-testid="sync-last-reason">
          {s.last_reason}
        </p>
      )}
      {result && (
        <p class={result.ok ? 'sf-notice' : 'sf-error'} role="status" data-testid="sync-push-result">
          {result.ok ? (result.reason || `رُفع ${result.pushed} حدثاً`) : result.reason}
          {result.error ? ` — ${result.error}` : ''}
        </p>
      )}
      <FormError text={pushing.error} />
      <p class="sf-muted sy-small">
        هوية هذا الجهاز: <bdi dir="ltr">{s.instance_id}</bdi>
      </p>
    </section>
  );
}

// ---------------------------------------------------------------- connection settings

function ConnectionCard(props: { central: boolean; on_saved: () => Promise<unknown> }) {
  const [url, set_url] = useState('');
  const [secret, set_secret] = useState('');
  const [interval, set_interval] = useState('60');
  const [typed, set_typed] = useState('');
  const loaded = useLoad(
    async () => {
      const c = await sync.config();
      set_url(c.central_url);
      set_interval(String(c.sync_interval_seconds));
      return c;
    },
    [],
    server_message,
  );
  const config = loaded.data;
  const saving = useWork(server_message);
  const [unconfirmed, set_unconfirmed] = useState('');
  const [saved, set_saved] = useState('');
  const testing = useWork(server_message);
  const [answer, set_answer] = useState<ProbeResult | null>(null);
  // A test that got no answer at all reads as a failed one.
  const probe = testing.caught ? { ok: false, reason: testing.error } : answer;

  const confirm_needed = config ? needs_confirmation(config.secret_set, secret) : false;

  function save(ev: Event) {
    ev.preventDefault();
    if (confirm_needed && !confirmed(typed)) {
      saving.clear();
      set_unconfirmed(`اكتب «${CONFIRM_PHRASE}» في خانة التأكيد لتستبدل المفتاح.`);
      return;
    }
    set_unconfirmed('');
    set_saved('');
    saving.run(async () => {
      const c = await sync.save_config({
        central_url: props.central ? config?.central_url || '' : url.trim(),
        sync_secret: secret === '' ? null : secret,
        sync_interval_seconds: Number(interval) || 0,
      });
      loaded.set(c);
      set_url(c.central_url);
      set_secret('');
      set_typed('');
      set_saved('حُفظت الإعدادات.');
      await props.on_saved();
    });
  }

  function test() {
    set_answer(null);
    testing.run(async () => set_answer(await sync.test()));
  }

  if (!config) return <Waiting section error={loaded.error} />;
  return (
    <section class="sf-card" data-testid="sync-connection">
      <h2>{props.central ? 'مفتاح المزامنة للكلية' : 'الاتصال بالمركز'}</h2>
      <p class="sf-muted sy-small">مصدر الإعدادات: {config.source}</p>
      <form onSubmit={save}>
        {!props.central && (
          <div class="sf-field">
            <label for="sy-url">عنوان المركز</label>
            <input
              id="sy-url"
              dir="ltr"
              autoComplete="off"
              placeholder="http://192.168.1.10:8600"
              value={url}
              onInput={(e) => set_url((e.currentTarget as HTMLInputElement).value)}
            />
          </div>
        )}
        <div class="sf-field">
          <label for="sy-secret">
            مفتاح المزامنة {config.secret_set ? <span class="sy-tag">مضبوط</span> : <span class="sy-tag is-bad">غير مضبوط</span>}
          </label>
          <input
            id="sy-secret"
            type="password"
            dir="ltr"
            autoComplete="new-password"
            placeholder={config.secret_set ? 'اتركه فارغاً ليبقى المفتاح الحالي' : '16 حرفاً على الأقل'}
            value={secret}
            onInput={(e) => set_secret((e.currentTarget as HTMLInputElement).value)}
          />
          <p class="sf-muted sy-small">لا يُعرض المفتاح بعد حفظه. اكتبه بالحروف نفسها على المركز وعلى كل قاعة.</p>
        </div>
        {confirm_needed && !props.central && (
          <div class="sy-warning" role="alert">
            <p>
              مفتاحٌ جديد لكليةٍ أخرى يمحو من هذا الجهاز طلبةَ الكلية السابقة ومراحلها وموادها وجدولها وتكليفاتها، ويُلغي
              اعتماد الجهاز. الحضور المسجَّل يبقى محفوظاً ولا يُرفع إلى الكلية الجديدة.
            </p>
            <label for="sy-confirm">
              اكتب «<strong>{CONFIRM_PHRASE}</strong>» للتأكيد
            </label>
            <input id="sy-confirm" autoComplete="off" value={typed} onInput={(e) => set_typed((e.currentTarget as HTMLInputElement).value)} />
          </div>
        )}
        <div class="sf-field">
          <label for="sy-interval">{props.central ? 'دورة المزامنة كل (ثانية)' : 'الرفع كل (ثانية)'}</label>
          <input
            id="sy-interval"
            type="text"
            inputMode="numeric"
            dir="ltr"
            value={interval}
            onInput={(e) => set_interval((e.currentTarget as HTMLInputElement).value.replace(/[^0-9]/g, ''))}
          />
          <p class="sf-muted sy-small">
            من 10 إلى 3600.{' '}
            {props.central ? 'القاعات ترفع إلى هنا بمواعيدها هي.' : 'كل تسجيل حضور يُرفع أيضاً خلال ثوانٍ من حدوثه.'}
          </p>
        </div>
        <FormError text={unconfirmed || saving.error} />
        {saved && (
          <p class="sf-notice" role="status">
            {saved}
          </p>
        )}
        <div class="sf-actions">
          <button class="sf-button" type="submit" disabled={saving.busy || (confirm_needed && !confirmed(typed))}>
            {saving.busy ? 'جارٍ الحفظ…' : 'حفظ'}
          </button>
          {!props.central && (
            <button class="sf-button sf-secondary" type="button" onClick={test} disabled={testing.busy}>
              {testing.busy ? 'جارٍ الاختبار…' : 'اختبر الاتصال'}
            </button>
          )}
        </div>
      </form>
      {probe && <ProbeView probe={probe} />}
    </section>
  );
}

function ProbeView({ probe }: { probe: ProbeResult }) {
  return (
    <div class="sy-probe" data-testid="sync-probe" data-ok={probe.ok ? 'true' : 'false'}>
      <ul class="sy-checks">
        {(probe.checks || []).map((c) => (
          <li key={c.name} class={c.ok ? 'is-ok' : 'is-bad'}>
            <span aria-hidden="true">{c.ok ? '✓' : '✗'}</span> <strong>{c.name}</strong>: {c.message}
          </li>
        ))}
      </ul>
      <p class={probe.ok ? 'sf-notice' : 'sf-error'} role="status">
        {probe.ok ? 'الاتصال سليم' + (probe.college_name && probe.college_name !== '—' ? ` — ${probe.college_name}` : '') : probe.reason}
      </p>
    </div>
  );
}

// ---------------------------------------------------------------- room: the offline queue

function QueueCard(props: { changed: () => Promise<unknown> }) {
  const loaded = useLoad(sync.queue, [], server_message);
  const queue = loaded.data;
  const act = useWork(server_message);
  const [note, set_note] = useState('');

  function retry() {
    act.run(async () => {
      const r = await sync.retry();
      set_note(`أُعيد ${r.requeued} حدثاً إلى الطابور.`);
      await loaded.refresh();
      await props.changed();
    });
  }

  return (
    <section class="sf-card" data-testid="sync-queue">
      <Head title="الطابور غير المرفوع" refresh={loaded.refresh} />
      <FormError text={act.error || loaded.error} />
      {queue && (
        <>
          <p class="sf-muted">
            بانتظار الرفع: <bdi dir="ltr">{queue.pending >= 200 ? '200+' : queue.pending}</bdi> · عالقة:{' '}
            <bdi dir="ltr">{queue.stuck}</bdi> · الأقدم: <bdi dir="ltr">{local_time(queue.oldest_at)}</bdi>
          </p>
          {queue.stuck > 0 && (
            <div class="sf-actions">
              <button class="sf-button" onClick={retry} disabled={act.busy}>
                {act.busy ? 'جارٍ الإعادة…' : 'أعد العالقة إلى الطابور'}
              </button>
            </div>
          )}
          {note && (
            <p class="sf-notice" role="status">
              {note}
            </p>
          )}
          {queue.rows.length === 0 ? (
            <p class="sf-muted">لا أحداث بانتظار الرفع — كل ما سُجّل هنا وصل إلى المركز.</p>
          ) : (
            <div class="rc-table-wrap" tabIndex={0} role="region" aria-label="الأحداث غير المرفوعة">
              <table class="rc-table sy-table">
                <thead>
                  <tr>
                    <th>الحدث</th>
                    <th>وقته</th>
                    <th>المحاولات</th>
                    <th>آخر خطأ</th>
                  </tr>
                </thead>
                <tbody>
                  {queue.rows.map((r) => (
                    <tr key={r.event_uid} class={r.stuck ? 'is-stuck' : ''}>
                      <td>
                        {event_label(r.event_type)}
                        {r.stuck && <span class="sy-tag is-bad">عالق</span>}
                      </td>
                      <td>
                        <bdi dir="ltr">{local_time(r.created_at)}</bdi>
                      </td>
                      <td>
                        <bdi dir="ltr">{r.attempts}</bdi>
                      </td>
                      <td class="sy-wrap">{r.last_error || '—'}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </>
      )}
    </section>
  );
}

// ---------------------------------------------------------------- room: pulls

function PullsCard(props: { roster: boolean }) {
  const [busy, set_busy] = useState('');
  const [results, set_results] = useState<Record<string, PullResult>>({});

  async function run(kind: string, call: () => Promise<PullResult>) {
    set_busy(kind);
    try {
      const r = await call();
      set_results((old) => ({ ...old, [kind]: r }));
    } catch (e) {
      set_results((old) => ({ ...old, [kind]: { ok: false, detail: server_message(e) } }));
    } finally {
      set_busy('');
    }
  }

  const pulls: { kind: string; label: string; call: () => Promise<PullResult>; show: boolean }[] = [
    { kind: 'roster', label: 'اسحب الطلبة', call: sync.pull_roster, show: props.roster },
    { kind: 'timetable', label: 'اسحب الجدول الأسبوعي', call: sync.pull_timetable, show: true },
    { kind: 'assignments', label: 'اسحب تكليفاتي', call: sync.pull_assignments, show: true },
  ];
  return (
    <section class="sf-card" data-testid="sync-pulls">
      <h2>السحب من المركز</h2>
      <p class="sf-muted">يبقى الطلبة المسجَّلون هنا؛ الجدول يُستبدل بجدول المركز كاملاً، والتكليفات تُستبدل لحسابك وحده.</p>
      <ul class="sy-pulls">
        {pulls
          .filter((p) => p.show)
          .map((p) => (
            <li key={p.kind}>
              <button class="sf-button sf-secondary" onClick={() => run(p.kind, p.call)} disabled={busy !== ''}>
                {busy === p.kind ? 'جارٍ السحب…' : p.label}
              </button>
              {results[p.kind] && (
                <span class={results[p.kind].ok ? 'sy-ok' : 'sy-bad'} role="status" data-testid={'pull-' + p.kind}>
                  {results[p.kind].detail}
                </span>
              )}
            </li>
          ))}
      </ul>
    </section>
  );
}

// ---------------------------------------------------------------- central: sources and devices

function SourcesCard() {
  const loaded = useLoad(async () => (await sync.sources()).sources, [], server_message);
  const sources = loaded.data;
  return (
    <section class="sf-card" data-testid="sync-sources">
      <Head title="القاعات التي رفعت" refresh={loaded.refresh} />
      <FormError text={loaded.error} />
      {sources && sources.length === 0 && <p class="sf-muted">لم تصل أحداث من أي قاعة بعد.</p>}
      {sources && sources.length > 0 && (
        <div class="rc-table-wrap" tabIndex={0} role="region" aria-label="القاعات التي رفعت">
          <table class="rc-table sy-table">
            <thead>
              <tr>
                <th>القاعة</th>
                <th>الأحداث</th>
                <th>آخر وصول</th>
                <th>الحالة</th>
              </tr>
            </thead>
            <tbody>
              {sources.map((s) => (
                <tr key={s.instance} class={s.stale ? 'is-stale' : ''}>
                  <td>
                    <bdi dir="ltr">{s.instance}</bdi>
                  </td>
                  <td>
                    <bdi dir="ltr">{s.events}</bdi>
                  </td>
                  <td>
                    <bdi dir="ltr">{local_time(s.last_applied_at)}</bdi> · {since_text(s.minutes_since)}
                  </td>
                  <td>{s.stale ? <span class="sy-tag is-bad">منقطعة منذ أكثر من ساعتين</span> : <span class="sy-tag">نشطة</span>}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

function DevicesCard() {
  const loaded = useLoad(sync.devices, [], server_message);
  const devices = loaded.data;
  const act = useWork(server_message);
  const [labels, set_labels] = useState<Record<string, string>>({});

  function decide(d: RoomDevice, status: RoomDevice['status']) {
    act.run(async () => {
      const label = labels[d.instance_id];
      await sync.decide(d.instance_id, status, label === undefined ? null : label);
      await loaded.refresh();
    });
  }

  return (
    <section class="sf-card" data-testid="sync-devices">
      {/* A fresh list answers for an earlier refusal too. */}
      <Head title="أجهزة القاعات" refresh={() => (act.clear(), loaded.refresh())} />
      <p class="sf-muted">جهاز القاعة لا يرفع الحضور ولا يقرأ السجلّ حتى تعتمده هنا. الإيقاف لا يحذف شيئاً من حضوره.</p>
      <FormError text={act.error || loaded.error} />
      {devices && devices.length === 0 && <p class="sf-muted">لم يتصل أي جهاز قاعة بعد.</p>}
      {devices && devices.length > 0 && (
        <ul class="sy-devices">
          {devices.map((d) => (
            <li key={d.instance_id} class={'sy-device is-' + d.status} data-testid="room-device" data-status={d.status}>
              <div class="sy-device-head">
                <bdi dir="ltr" class="sy-id">
                  {d.instance_id}
                </bdi>
                <span class={'sy-tag' + (d.status === 'approved' ? '' : ' is-bad')}>{DEVICE_LABELS[d.status] || d.status}</span>
              </div>
              <p class="sf-muted sy-small">
                آخر ظهور <bdi dir="ltr">{local_time(d.last_seen_at)}</bdi>
                {d.last_seen_ip && (
                  <>
                    {' '}
                    من <bdi dir="ltr">{d.last_seen_ip}</bdi>
                  </>
                )}{' '}
                · أحداث مقبولة <bdi dir="ltr">{d.events_accepted}</bdi>
                {d.clock_skew_seconds !== 0 && (
                  <>
                    {' '}
                    · فرق الساعة <bdi dir="ltr">{d.clock_skew_seconds}</bdi> ث
                  </>
                )}
                {d.decided_by && <> · قرّر {d.decided_by}</>}
              </p>
              <div class="sy-device-actions">
                <input
                  aria-label="اسم الجهاز"
                  placeholder="اسم الجهاز (قاعة 3 مثلاً)"
                  value={labels[d.instance_id] ?? d.label}
                  onInput={(e) => set_labels({ ...labels, [d.instance_id]: (e.currentTarget as HTMLInputElement).value })}
                />
                {d.status !== 'approved' && (
                  <button class="sf-button" onClick={() => decide(d, 'approved')} disabled={act.busy}>
                    اعتمد
                  </button>
                )}
                {d.status !== 'blocked' && (
                  <button class="sf-button sf-danger" onClick={() => decide(d, 'blocked')} disabled={act.busy}>
                    أوقف
                  </button>
                )}
              </div>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

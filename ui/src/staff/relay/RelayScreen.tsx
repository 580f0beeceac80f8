// «صندوق التبادل»: for a college whose rooms cannot reach the registry office,
// the relay box's address and this side's card (token), with the warning when
// the card is the other side's, the last cycle and a cycle now; on a room,
// «نقل بملف»: the file of what waits for delivery and the receipt that marks
// it delivered; on the central server, the import of a room's file and its
// receipt to carry back.
import { useState } from 'preact/hooks';
import type { UserOut } from '../session';
import { FormError } from '../form';
import { useLoad } from '../kit/load';
import { server_message, useWork } from '../kit/work';
import { Waiting } from '../kit/waiting';
import { local_time } from '../sync/logic';
import { ImportResult, ReceiptResult, relay, RelayConfig, RelayRun, run_text, save_receipt } from './api';
import '../sync/sync.css';
import './relay.css';

const message_of = (e: unknown) => server_message(e, 'تعذّر الاتصال بالخادم');

const staff_roles = ['admin', 'registrar'];

export function RelayScreen({ user }: { user: UserOut }) {
  const config = useLoad(relay.config, [], message_of);

  if (!staff_roles.includes(user.role))
    return (
      <div class="sf-card">
        <p class="sf-muted">صندوق التبادل والنقل بملف لمدير النظام وشعبة التسجيل.</p>
      </div>
    );
  if (!config.data) return <Waiting error={config.error} />;
  return (
    <div class="sy rl">
      <BoxCard config={config.data} on_change={config.set} />
      {config.data.mode === 'room' ? <RoomFileCard /> : <CentreFileCard />}
    </div>
  );
}

// The file a file input was given, with the input emptied so that the same
// file can be chosen again.
function picked(e: Event): File | null {
  const input = e.currentTarget as HTMLInputElement;
  const file = input.files && input.files[0];
  input.value = '';
  return file || null;
}

// ---------------------------------------------------------------- the box

function BoxCard(props: { config: RelayConfig; on_change: (c: RelayConfig) => void }) {
  const c = props.config;
  const room = c.mode === 'room';
  const [url, set_url] = useState(c.relay_url);
  const [token, set_token] = useState('');
  const saving = useWork(message_of);
  const running = useWork(message_of);
  const [warning, set_warning] = useState('');
  const [saved, set_saved] = useState('');
  const [run, set_run] = useState<RelayRun | null>(null);

  function save(e: Event) {
    e.preventDefault();
    running.clear();
    set_saved('');
    set_warning('');
    saving.run(async () => {
      const next = await relay.save({ relay_url: url.trim(), relay_token: token === '' ? null : token.trim() });
      props.on_change(next);
      set_url(next.relay_url);
      set_token('');
      set_warning(next.role_warning || '');
      set_saved('حُفظت إعدادات الصندوق.');
    });
  }

  function run_now() {
    set_run(null);
    saving.clear();
    running.run(async () => {
      set_run(await relay.run());
      props.on_change(await relay.config());
    });
  }

  const last = c.last_run;
  return (
    <section class="sf-card" data-testid="relay-box">
      <div class="sy-head">
        <h1>صندوق التبادل</h1>
        <button class="sf-button" onClick={run_now} disabled={running.busy || !c.configured} data-testid="relay-run">
          {running.busy ? 'جارٍ التبادل…' : room ? 'أودِع واستلم الآن' : 'استلم من القاعات الآن'}
        </button>
      </div>
      <p class="sf-muted sy-small">
        {room
          ? 'حين لا يصل هذا الجهاز إلى المركز: يودِع الحضور مختوماً في الصندوق، ولا يُعدّ مرفوعاً حتى يصل إيصال المركز.'
          : 'يستلم ما أودعته القاعات التي لا تصل إلى هنا، ويودِع لها الإيصالات وبيانات الكلية.'}
      </p>
      {!c.configured && <p class="sf-notice">لم يُضبط الصندوق على هذا الجهاز.</p>}
      <dl class="sy-facts">
        <div>
          <dt>آخر دورة</dt>
          <dd>
            <bdi dir="ltr">{local_time(last?.at)}</bdi>
            {last && <span class={'sy-tag' + (last.ok ? '' : ' is-bad')}>{last.ok ? 'نجحت' : 'لم تنجح'}</span>}
          </dd>
        </div>
        <div>
          <dt>الرمز</dt>
          <dd>{c.token_set ? 'مضبوط' : 'غير مضبوط'}</dd>
        </div>
      </dl>
      {last && last.reason && <p class={last.ok ? 'sf-muted' : 'sf-error'}>{last.reason}</p>}
      {run && (
        <p class={run.ok ? 'sf-notice' : 'sf-error'} role="status" data-testid="relay-run-result">
          {run_text(c.mode, run)}
        </p>
      )}
      <form onSubmit={save}>
        <div class="sf-field">
          <label for="rl-url">عنوان الصندوق</label>
          <input
            id="rl-url"
            dir="ltr"
            autoComplete="off"
            placeholder="https://box.example.org"
            value={url}
            onInput={(e) => set_url((e.currentTarget as HTMLInputElement).value)}
          />
        </div>
        <div class="sf-field">
          <label for="rl-token">
            {room ? 'رمز البطاقة ② (للقاعات)' : 'رمز البطاقة ① (للمركز)'}{' '}
            {c.token_set ? <span class="sy-tag">مضبوط</span> : <span class="sy-tag is-bad">غير مضبوط</span>}
          </label>
          <input
            id="rl-token"
            type="password"
            dir="ltr"
            autoComplete="new-password"
            placeholder={c.token_set ? 'اتركه فارغاً ليبقى الرمز الحالي' : 'الصق الرمز من البطاقة'}
            value={token}
            onInput={(e) => set_token((e.currentTarget as HTMLInputElement).value)}
          />
        </div>
        {warning && (
          <div class="sy-warning" role="alert" data-testid="relay-role-warning">
            <p>{warning}</p>
          </div>
        )}
        <FormError text={saving.error || running.error} />
        {saved && (
          <p class="sf-notice" role="status">
            {saved}
          </p>
        )}
        <div class="sf-actions">
          <button class="sf-button" type="submit" disabled={saving.busy}>
            {saving.busy ? 'جارٍ الحفظ…' : 'حفظ'}
          </button>
        </div>
      </form>
      {room && (
        <p class="sf-muted sy-small">
          هوية هذا الجهاز: <bdi dir="ltr">{c.instance_id}</bdi>
        </p>
      )}
    </section>
  );
}

// ---------------------------------------------------------------- room: «نقل بملف»

function RoomFileCard() {
  const loaded = useLoad(relay.transfer_status, [], message_of);
  const status = loaded.data;
  const act = useWork(message_of);
  const busy = act.busy;
  const [exported, set_exported] = useState('');
  const [receipt, set_receipt] = useState<ReceiptResult | null>(null);

  function export_now() {
    set_exported('');
    act.run(async () => {
      const name = await relay.export_file(status?.filename || 'kiv.kivx');
      set_exported(`حُفظ الملف «${name}». احمله إلى شعبة التسجيل، ثم استورد هنا الإيصال الذي تعطيك إياه.`);
    });
  }

  function import_receipt(e: Event) {
    const file = picked(e);
    if (!file) return;
    set_receipt(null);
    act.run(async () => {
      set_receipt(await relay.import_receipt(file));
      await loaded.refresh();
    });
  }

  return (
    <section class="sf-card" data-testid="transfer-room">
      <h2>نقل بملف</h2>
      <p class="sf-muted sy-small">حين لا شبكة ولا صندوق: صدّر ما ينتظر الرفع إلى ملف، واحمله إلى شعبة التسجيل على ذاكرة USB.</p>
      {status && !status.secret_set && <p class="sf-error">لم يُضبط مفتاح المزامنة على هذا الجهاز — اضبطه في «المزامنة» أولاً.</p>}
      <dl class="sy-facts">
        <div>
          <dt>سيحمل الملف</dt>
          <dd data-testid="transfer-pending">
            <bdi dir="ltr">{status ? status.pending : '…'}</bdi> حدثاً
          </dd>
        </div>
      </dl>
      <div class="sf-actions rl-actions">
        <button
          class="sf-button"
          onClick={export_now}
          disabled={busy || !status || !status.secret_set || status.pending === 0}
          data-testid="transfer-export"
        >
          صدّر الملف
        </button>
        <label class={'sf-button sf-secondary rl-file' + (busy ? ' is-disabled' : '')}>
          استورد الإيصال
          <input type="file" accept=".kivr,application/json" onChange={import_receipt} disabled={busy} data-testid="transfer-receipt" />
        </label>
      </div>
      {exported && (
        <p class="sf-notice" role="status">
          {exported}
        </p>
      )}
      {receipt && (
        <p class="sf-notice" role="status" data-testid="transfer-receipt-result">
          عُلّم {receipt.cleared} حدثاً مرفوعاً · بقي بانتظار الرفع {receipt.pending}
        </p>
      )}
      <FormError text={act.error || loaded.error} />
    </section>
  );
}

// ---------------------------------------------------------------- centre: import of a room's file

function CentreFileCard() {
  const act = useWork(message_of);
  const busy = act.busy;
  const [result, set_result] = useState<ImportResult | null>(null);

  function import_file(e: Event) {
    const file = picked(e);
    if (!file) return;
    set_result(null);
    act.run(async () => set_result(await relay.import_file(file)));
  }

  const refused = result ? Object.entries(result.errors) : [];
  return (
    <section class="sf-card" data-testid="transfer-centre">
      <h2>نقل بملف</h2>
      <p class="sf-muted sy-small">استورد ملف قاعةٍ حُمل إليك، ثم أعطِ حامله الإيصال ليستورده على جهاز القاعة.</p>
      <div class="sf-actions rl-actions">
        <label class={'sf-button rl-file' + (busy ? ' is-disabled' : '')}>
          {busy ? 'جارٍ الاستيراد…' : 'استورد ملف قاعة'}
          <input type="file" accept=".kivx,application/json" onChange={import_file} disabled={busy} data-testid="transfer-import" />
        </label>
      </div>
      <FormError text={act.error} />
      {result && (
        <div data-testid="transfer-import-result">
          <dl class="sy-facts">
            <div>
              <dt>من القاعة</dt>
              <dd class="sy-id">
                <bdi dir="ltr">{result.instance_id}</bdi>
              </dd>
            </div>
            <div>
              <dt>في الملف</dt>
              <dd>{result.total}</dd>
            </div>
            <div>
              <dt>طُبّق</dt>
              <dd>{result.applied}</dd>
            </div>
            <div>
              <dt>سبق تطبيقه</dt>
              <dd>{result.duplicates}</dd>
            </div>
            <div>
              <dt>لم يُطبَّق</dt>
              <dd class={refused.length ? 'is-bad' : ''}>{refused.length}</dd>
            </div>
          </dl>
          {refused.length > 0 && (
            <ul class="rl-refused">
              {refused.slice(0, 50).map(([uid, reason]) => (
                <li key={uid}>
                  <bdi dir="ltr" class="sy-id">
                    {uid}
                  </bdi>{' '}
                  — {reason}
                </li>
              ))}
            </ul>
          )}
          <div class="sf-actions">
            <button class="sf-button" onClick={() => save_receipt(result)} data-testid="transfer-save-receipt">
              نزّل الإيصال «{result.receipt_name}»
            </button>
          </div>
        </div>
      )}
    </section>
  );
}

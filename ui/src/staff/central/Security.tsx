// The security center (administrator and registrar): students' bound
// devices with unbinding and its reason, lectures whose check-ins the room
// flagged (evidence for a person to look at, not verdicts), one phone used
// for several students, the audit center with its CSV and — for the
// administrator only — archiving old entries, and the database backups.
import { useState } from 'preact/hooks';
import { local_date_time } from '../../lib/time';
import { FormError } from '../form';
import type { UserOut } from '../session';
import { BackupResult, central, DeviceRow, Window } from './api';
import { Card, DateInput, DownloadButton, LoadState, message_of, Num } from '../kit/controls';
import { useLoad } from '../kit/load';
import './central.css';

export default function Security({ user }: { user: UserOut }) {
  const [tab, set_tab] = useState<'devices' | 'anomalies' | 'audit' | 'backups'>('devices');
  const tabs: [typeof tab, string][] = [
    ['devices', 'الأجهزة المرتبطة'],
    ['anomalies', 'قرائن المحاضرات'],
    ['audit', 'مركز التدقيق'],
    ['backups', 'النسخ الاحتياطية'],
  ];
  return (
    <div class="ce-screen" data-testid="security">
      <nav class="sf-nav ce-subnav" aria-label="أقسام مركز الأمان">
        {tabs.map(([id, label]) => (
          <button key={id} class={'sf-tab' + (tab === id ? ' is-current' : '')} aria-current={tab === id ? 'page' : undefined} onClick={() => set_tab(id)}>
            {label}
          </button>
        ))}
      </nav>
      {tab === 'devices' && <Devices />}
      {tab === 'anomalies' && <Anomalies />}
      {tab === 'audit' && <AuditCenter can_archive={user.role === 'admin'} />}
      {tab === 'backups' && <BackupsCard />}
    </div>
  );
}

function Devices() {
  const [student_no, set_student_no] = useState('');
  const [revoked, set_revoked] = useState(false);
  const [asked, set_asked] = useState({ student_no: '', revoked: false });
  const l = useLoad(() => central.devices(asked.student_no, asked.revoked), [asked.student_no, asked.revoked]);
  return (
    <Card title="الأجهزة المرتبطة بالطلبة">
      <form
        class="ce-filters"
        onSubmit={(e) => {
          e.preventDefault();
          set_asked({ student_no: student_no.trim(), revoked });
        }}
      >
        <div class="sf-field ce-field">
          <label for="dv-no">الرقم الجامعي (فارغ: الكل)</label>
          <input id="dv-no" dir="ltr" inputMode="numeric" value={student_no} onInput={(e) => set_student_no((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <label class="rc-check ce-check">
          <input type="checkbox" checked={revoked} onChange={(e) => set_revoked((e.currentTarget as HTMLInputElement).checked)} />
          <span>مع المفكوكة</span>
        </label>
        <button class="sf-button" type="submit">
          عرض
        </button>
      </form>
      <LoadState l={l} empty={!!l.data && l.data.length === 0} />
      {l.data && l.data.length > 0 && (
        <div class="ce-table-wrap" tabIndex={0} role="region" aria-label="جدول يمكن تمريره">
          <table class="ce-table" data-testid="devices-table">
            <thead>
              <tr>
                <th scope="col">الطالب</th>
                <th scope="col">الجهاز</th>
                <th scope="col">أوّل ظهور</th>
                <th scope="col">ينتهي</th>
                <th scope="col">الحالة</th>
                <th scope="col">
                  <span class="rc-hidden">فكّ الارتباط</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {l.data.map((d) => (
                <DeviceLine key={d.id} d={d} changed={l.reload} />
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Card>
  );
}

function DeviceLine({ d, changed }: { d: DeviceRow; changed: () => void }) {
  const [open, set_open] = useState(false);
  const [reason, set_reason] = useState('');
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState('');
  async function unbind(e: Event) {
    e.preventDefault();
    if (busy) return;
    set_busy(true);
    set_error('');
    try {
      await central.unbind(d.id, reason.trim());
      set_open(false);
      changed();
    } catch (err) {
      set_error(message_of(err));
    } finally {
      set_busy(false);
    }
  }
  return (
    <>
      <tr>
        <td>
          <Num n={d.student_no} /> — {d.full_name}
        </td>
        <td>
          <bdi dir="ltr">{d.fingerprint}</bdi>
        </td>
        <td>
          <Num n={local_date_time(d.first_seen_at)} />
        </td>
        <td>
          <Num n={local_date_time(d.expires_at)} />
        </td>
        <td>{d.state}</td>
        <td>
          {!d.revoked_at && (
            <button class="sf-link rc-danger" onClick={() => set_open(true)} disabled={open} data-testid="unbind">
              فكّ الارتباط
            </button>
          )}
        </td>
      </tr>
      {open && (
        <tr class="rc-confirm-row">
          <td colSpan={6}>
            <form class="rc-confirm" onSubmit={unbind} aria-label="فكّ ارتباط الجهاز">
              <label for={'rs-' + d.id}>سبب فكّ ارتباط جهاز {d.full_name}:</label>
              <input id={'rs-' + d.id} maxLength={300} value={reason} onInput={(e) => set_reason((e.currentTarget as HTMLInputElement).value)} />
              <button class="sf-button rc-danger-button" type="submit" disabled={busy} data-testid="confirm-unbind">
                {busy ? 'جارٍ…' : 'فكّ الارتباط'}
              </button>
              <button class="sf-button sf-secondary" type="button" onClick={() => set_open(false)} disabled={busy}>
                تراجع
              </button>
              <FormError text={error} />
            </form>
          </td>
        </tr>
      )}
    </>
  );
}

function WindowForm({ set }: { set: (w: Window) => void }) {
  const [from, set_from] = useState('');
  const [to, set_to] = useState('');
  return (
    <form
      class="ce-filters"
      onSubmit={(e) => {
        e.preventDefault();
        set({ date_from: from, date_to: to });
      }}
    >
      <DateInput id="an-from" label="من" value={from} set={set_from} />
      <DateInput id="an-to" label="إلى" value={to} set={set_to} />
      <button class="sf-button" type="submit">
        عرض
      </button>
    </form>
  );
}

function Anomalies() {
  const [win, set_win] = useState<Window>({});
  const a = useLoad(() => central.anomalies(win), [win.date_from, win.date_to]);
  const d = useLoad(() => central.duplicates(win), [win.date_from, win.date_to]);
  return (
    <>
      <Card title="محاضرات تستحقّ النظر">
        <p class="sf-muted">قرائن من مراجعة القاعة نفسها لا أحكام: تُعرض ليراها شخص يعرف ظروف المحاضرة.</p>
        <WindowForm set={set_win} />
        <LoadState l={a} empty={!!a.data && a.data.length === 0} />
        {a.data && a.data.length > 0 && (
          <ul class="ce-evidence" data-testid="anomalies">
            {a.data.map((r) => (
              <li key={r.uid}>
                <strong>{r.subject_name}</strong> — {r.stage_name} · <Num n={r.session_date} />
                {r.instructor_name && <> · {r.instructor_name}</>}
                <ul>
                  {r.reasons.map((t) => (
                    <li key={t}>{t}</li>
                  ))}
                </ul>
              </li>
            ))}
          </ul>
        )}
      </Card>
      <Card title="جهاز واحد لأكثر من طالب في محاضرة">
        <LoadState l={d} empty={!!d.data && d.data.length === 0} />
        {d.data && d.data.length > 0 && (
          <ul class="ce-evidence" data-testid="duplicates">
            {d.data.map((r) => (
              <li key={r.fingerprint + r.session_uid}>
                <bdi dir="ltr">{r.fingerprint}</bdi> · {r.subject_name} · <Num n={r.session_date} /> · <Num n={r.count} /> طلاب
                <ul>
                  {r.students.map((s) => (
                    <li key={s}>
                      <bdi>{s}</bdi>
                    </li>
                  ))}
                </ul>
              </li>
            ))}
          </ul>
        )}
      </Card>
    </>
  );
}

const ARCHIVE_WORD = 'أرشفة';

function AuditCenter({ can_archive }: { can_archive: boolean }) {
  const [days, set_days] = useState('30');
  const [asked, set_asked] = useState(30);
  const l = useLoad(() => central.audit_center(asked), [asked]);
  const c = l.data;
  return (
    <>
      <Card title="مركز التدقيق" testid="audit-center">
        <form
          class="ce-filters"
          onSubmit={(e) => {
            e.preventDefault();
            const n = parseInt(days, 10);
            if (n >= 1 && n <= 365) set_asked(n);
          }}
        >
          <div class="sf-field ce-field">
            <label for="ac-days">آخر (يوم)</label>
            <input id="ac-days" dir="ltr" inputMode="numeric" value={days} onInput={(e) => set_days((e.currentTarget as HTMLInputElement).value.replace(/[^0-9]/g, ''))} />
          </div>
          <button class="sf-button" type="submit">
            عرض
          </button>
          <DownloadButton label="تصدير السجل (CSV)" path={central.audit_csv_path(365)} fallback="kiv-audit.csv" testid="audit-csv" />
        </form>
        <LoadState l={l} />
        {c && (
          <>
            <p class="sf-muted">
              <Num n={c.total} /> قيداً في آخر <Num n={c.window_days} /> يوماً · أقدم قيد: <Num n={local_date_time(c.first_at) || '—'} /> · أحدثها:{' '}
              <Num n={local_date_time(c.last_at) || '—'} />
            </p>
            <div class="ce-grid">
              <div>
                <h3>حسب العملية</h3>
                <ul class="ce-plain">
                  {c.by_action.map((a) => (
                    <li key={a.action} class={a.sensitive ? 'ce-sensitive' : undefined}>
                      {a.label} <Num n={a.count} />
                      {a.sensitive && <span class="rc-badge">حسّاسة</span>}
                    </li>
                  ))}
                </ul>
              </div>
              <div>
                <h3>حسب المنفّذ</h3>
                <ul class="ce-plain">
                  {c.by_actor.map((a) => (
                    <li key={a.actor + a.role}>
                      <bdi>{a.actor}</bdi> ({a.role}) <Num n={a.count} />
                    </li>
                  ))}
                </ul>
              </div>
            </div>
            <h3>أحدث العمليات الحسّاسة</h3>
            {c.sensitive_recent.length === 0 ? (
              <p class="sf-muted">لا عمليات حسّاسة في هذه المدّة.</p>
            ) : (
              <ol class="ce-timeline">
                {c.sensitive_recent.map((r, i) => (
                  <li key={i}>
                    <time dir="ltr">{local_date_time(r.at)}</time>
                    <strong>{r.label}</strong>
                    <span>
                      <bdi>{r.actor || '(نظام)'}</bdi> — {r.detail}
                    </span>
                  </li>
                ))}
              </ol>
            )}
          </>
        )}
      </Card>
      {can_archive && <ArchiveCard done={l.reload} />}
    </>
  );
}

function ArchiveCard({ done }: { done: () => void }) {
  const [days, set_days] = useState('365');
  const [confirm, set_confirm] = useState('');
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState('');
  const [result, set_result] = useState('');
  async function submit(e: Event) {
    e.preventDefault();
    if (busy) return;
    set_busy(true);
    set_error('');
    set_result('');
    try {
      const r = await central.archive(parseInt(days, 10) || 0, confirm);
      set_result(r.detail);
      set_confirm('');
      done();
    } catch (err) {
      set_error(message_of(err));
    } finally {
      set_busy(false);
    }
  }
  return (
    <Card title="أرشفة القيود القديمة">
      <p class="sf-muted">تُحفظ القيود المُزالة في ملف داخل مجلد النسخ الاحتياطية قبل حذفها. لا تُمسّ قيود آخر 180 يوماً.</p>
      <form class="ce-filters" onSubmit={submit}>
        <div class="sf-field ce-field">
          <label for="ar-days">أقدم من (يوم، 180 على الأقل)</label>
          <input id="ar-days" dir="ltr" inputMode="numeric" value={days} onInput={(e) => set_days((e.currentTarget as HTMLInputElement).value.replace(/[^0-9]/g, ''))} />
        </div>
        <div class="sf-field ce-field">
          <label for="ar-confirm">اكتب «{ARCHIVE_WORD}» للتأكيد</label>
          <input id="ar-confirm" value={confirm} onInput={(e) => set_confirm((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <button class="sf-button rc-danger-button" type="submit" disabled={busy || confirm.trim() !== ARCHIVE_WORD} aria-busy={busy ? 'true' : undefined}>
          {busy ? 'جارٍ الأرشفة…' : 'أرشفة'}
        </button>
        {busy && <progress class="ce-progress" aria-label="جارٍ الأرشفة" />}
      </form>
      <FormError text={error} />
      {result && (
        <p class="sf-notice" role="status">
          {result}
        </p>
      )}
    </Card>
  );
}

function BackupsCard() {
  const l = useLoad(() => central.backups(), []);
  const [busy, set_busy] = useState(false);
  const [outcome, set_outcome] = useState<BackupResult | null>(null);
  const [error, set_error] = useState('');
  async function backup() {
    if (busy) return;
    set_busy(true);
    set_error('');
    set_outcome(null);
    try {
      const r = await central.backup_now();
      set_outcome(r);
      if (r.ok) l.reload();
    } catch (e) {
      set_error(message_of(e));
    } finally {
      set_busy(false);
    }
  }
  const b = l.data;
  return (
    <Card title="النسخ الاحتياطية" testid="backups">
      <div class="sf-actions">
        <button class="sf-button" onClick={backup} disabled={busy} aria-busy={busy ? 'true' : undefined} data-testid="backup-now">
          {busy ? 'جارٍ النسخ…' : 'نسخة احتياطية الآن'}
        </button>
        {busy && <progress class="ce-progress" aria-label="جارٍ النسخ" />}
      </div>
      <FormError text={error} />
      {outcome &&
        (outcome.ok ? (
          <p class="sf-notice" role="status">
            {outcome.detail || 'تمّت النسخة الاحتياطية.'}
          </p>
        ) : (
          <p class="sf-error" role="alert">
            فشلت النسخة الاحتياطية: {outcome.detail}
          </p>
        ))}
      <LoadState l={l} />
      {b && (
        <>
          <p class="sf-muted">
            المجلد: <bdi dir="ltr">{b.folder}</bdi> · المجموع <Num n={b.total_mb.toFixed(2)} /> م.ب · يُحتفظ بآخر <Num n={b.keep_recent} /> نسخ
            وبما عمره أقل من <Num n={b.keep_days} /> يوماً.
          </p>
          {b.backups.length === 0 ? (
            <p class="sf-muted">لا نسخ بعد.</p>
          ) : (
            <div class="ce-table-wrap" tabIndex={0} role="region" aria-label="جدول يمكن تمريره">
              <table class="ce-table">
                <thead>
                  <tr>
                    <th scope="col">الملف</th>
                    <th scope="col">الوقت</th>
                    <th scope="col">الحجم (م.ب)</th>
                    <th scope="col">السبب</th>
                  </tr>
                </thead>
                <tbody>
                  {b.backups.map((x) => (
                    <tr key={x.name}>
                      <td>
                        <bdi dir="ltr">{x.name}</bdi>
                      </td>
                      <td>
                        <Num n={local_date_time(x.created_at) || x.created_at} />
                      </td>
                      <td class="ce-num">
                        <Num n={x.size_mb.toFixed(2)} />
                      </td>
                      <td>{x.reason}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
        </>
      )}
    </Card>
  );
}

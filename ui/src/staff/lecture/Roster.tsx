// The live roster of the running lecture, with the summary above it and the
// instructor's corrections on each row. It is asked for only while open.
import { useEffect, useRef, useState } from 'preact/hooks';
import { FormError } from '../form';
import { server_message } from '../kit/work';
import { lecture, OverrideStatus, RosterRow, Summary } from './api';
import { clock_text, filter_rows, OVERRIDE_CHOICES, override_of, status_tone } from './logic';
import { SummaryList } from './SummaryList';

type Editing =
  | { kind: 'override'; student_no: string }
  | { kind: 'remove'; student_no: string }
  | { kind: 'rebind'; student_no: string }
  | null;

export function Roster(props: { uid: string; period_ms: number; changed: () => void }) {
  const [rows, set_rows] = useState<RosterRow[] | null>(null);
  const [summary, set_summary] = useState<Summary | null>(null);
  const [error, set_error] = useState('');
  const [notice, set_notice] = useState('');
  const [query, set_query] = useState('');
  const [editing, set_editing] = useState<Editing>(null);
  const [busy, set_busy] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useRef(true);
  const generation = useRef(0);
  const period = useRef(props.period_ms);
  period.current = props.period_ms;

  async function load() {
    const mine = ++generation.current;
    if (timer.current) clearTimeout(timer.current);
    try {
      const [r, m] = await Promise.all([lecture.roster(props.uid), lecture.summary(props.uid)]);
      if (!alive.current || mine !== generation.current) return;
      set_rows(r);
      set_summary(m);
      set_error('');
    } catch (e) {
      if (!alive.current || mine !== generation.current) return;
      set_error(server_message(e));
    }
    // A period of 0 asks once: an ended lecture has nothing new to poll for.
    if (period.current > 0) timer.current = setTimeout(load, period.current);
  }

  useEffect(() => {
    alive.current = true;
    load();
    return () => {
      alive.current = false;
      if (timer.current) clearTimeout(timer.current);
    };
  }, [props.uid]);

  async function act(action: () => Promise<unknown>, done_notice: string) {
    if (busy) return;
    set_busy(true);
    set_error('');
    set_notice('');
    try {
      await action();
      set_editing(null);
      set_notice(done_notice);
      await load();
      props.changed();
    } catch (e) {
      set_error(server_message(e));
    } finally {
      set_busy(false);
    }
  }

  const shown = rows ? filter_rows(rows, query) : [];

  return (
    <section class="sf-card lc-roster" aria-label="كشف الحضور">
      <div class="lc-roster-head">
        <h2>كشف الحضور</h2>
        <input
          class="lc-search"
          type="search"
          placeholder="ابحث بالاسم أو الرقم"
          value={query}
          onInput={(e) => set_query((e.currentTarget as HTMLInputElement).value)}
        />
      </div>
      {summary && (
        <SummaryList summary={summary} />
      )}
      {notice && <p class="sf-notice">{notice}</p>}
      <FormError text={error} />
      {!rows && !error && <p class="sf-muted">جارٍ التحميل…</p>}
      {rows && rows.length === 0 && <p class="sf-muted">لا طلبة في كشف هذه المحاضرة.</p>}
      {rows && rows.length > 0 && (
        <div class="lc-table-wrap" tabIndex={0} role="region" aria-label="جدول يمكن تمريره">
        <table class="lc-table">
          <thead>
            <tr>
              <th>الرقم</th>
              <th>الاسم</th>
              <th>الحالة</th>
              <th>وقت التسجيل</th>
              <th>ملاحظة</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {shown.map((r) => {
              const open = editing && editing.student_no === r.student_no ? editing : null;
              return [
                <tr key={r.student_no} class={open ? 'is-open' : undefined}>
                  <td>
                    <bdi dir="ltr">{r.student_no}</bdi>
                  </td>
                  <td>{r.full_name}</td>
                  <td>
                    <span class={'lc-status lc-' + status_tone(r.status)}>{r.status}</span>
                  </td>
                  <td>
                    <bdi dir="ltr">{clock_text(r.checked_in_at)}</bdi>
                  </td>
                  <td class="lc-note">{r.note}</td>
                  <td class="lc-row-actions">
                    <button class="sf-link" onClick={() => set_editing({ kind: 'override', student_no: r.student_no })}>
                      استثناء
                    </button>
                    {r.checked_in_at && (
                      <button class="sf-link" onClick={() => set_editing({ kind: 'remove', student_no: r.student_no })}>
                        حذف التسجيل
                      </button>
                    )}
                    <button class="sf-link" onClick={() => set_editing({ kind: 'rebind', student_no: r.student_no })}>
                      فكّ الجهاز
                    </button>
                  </td>
                </tr>,
                open && (
                  <tr key={r.student_no + '-edit'} class="lc-edit-row">
                    <td colSpan={6}>
                      {open.kind === 'override' && (
                        <OverrideEditor
                          row={r}
                          busy={busy}
                          cancel={() => set_editing(null)}
                          save={(status, note) =>
                            act(() => lecture.override(props.uid, r.student_no, status, note), 'حُفظ الاستثناء.')
                          }
                        />
                      )}
                      {open.kind === 'remove' && (
                        <Confirm
                          text={'حذف تسجيل حضور ' + r.full_name + '؟ يبقى جهازه مرتبطاً به ويستطيع التسجيل من جديد.'}
                          yes="احذف التسجيل"
                          busy={busy}
                          cancel={() => set_editing(null)}
                          confirm={() => act(() => lecture.remove_checkin(props.uid, r.student_no), 'حُذف التسجيل.')}
                        />
                      )}
                      {open.kind === 'rebind' && (
                        <Confirm
                          text={'فكّ ارتباط جهاز ' + r.full_name + '؟ يستطيع بعدها التسجيل من هاتف آخر.'}
                          yes="فكّ الارتباط"
                          busy={busy}
                          cancel={() => set_editing(null)}
                          confirm={() => act(() => lecture.rebind(props.uid, r.student_no), 'فُكّ ارتباط الجهاز.')}
                        />
                      )}
                    </td>
                  </tr>
                ),
              ];
            })}
          </tbody>
        </table>
        </div>
      )}
      {rows && rows.length > 0 && shown.length === 0 && <p class="sf-muted">لا أحد يطابق البحث.</p>}
    </section>
  );
}

function OverrideEditor(props: {
  row: RosterRow;
  busy: boolean;
  cancel: () => void;
  save: (status: OverrideStatus | null, note: string) => void;
}) {
  const [status, set_status] = useState<string>(override_of(props.row.status) || '');
  const [note, set_note] = useState(props.row.note);
  return (
    <div class="lc-editor">
      <label class="lc-inline">
        <span>الاستثناء</span>
        <select class="lc-select" value={status} onChange={(e) => set_status((e.currentTarget as HTMLSelectElement).value)}>
          <option value="">بلا استثناء</option>
          {OVERRIDE_CHOICES.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
      <label class="lc-inline lc-grow">
        <span>ملاحظة</span>
        <input
          type="text"
          maxLength={500}
          value={note}
          onInput={(e) => set_note((e.currentTarget as HTMLInputElement).value)}
        />
      </label>
      <div class="sf-actions">
        <button
          class="sf-button"
          disabled={props.busy}
          onClick={() => props.save(status ? (status as OverrideStatus) : null, note)}
        >
          حفظ
        </button>
        <button class="sf-button sf-secondary" onClick={props.cancel}>
          تراجع
        </button>
      </div>
    </div>
  );
}

function Confirm(props: { text: string; yes: string; busy: boolean; cancel: () => void; confirm: () => void }) {
  return (
    <div class="lc-editor">
      <p>{props.text}</p>
      <div class="sf-actions">
        <button class="sf-button lc-danger" disabled={props.busy} onClick={props.confirm}>
          {props.yes}
        </button>
        <button class="sf-button sf-secondary" onClick={props.cancel}>
          تراجع
        </button>
      </div>
    </div>
  );
}

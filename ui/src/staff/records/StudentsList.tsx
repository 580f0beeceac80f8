// The roster: pick a stage, search by number or name, one page of the table
// at a time; add, correct and remove students. A student with attendance
// history is deactivated by the server rather than deleted, and the screen
// says which of the two happened, in the server's words.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { Field, FormError, useForm } from '../form';
import { server_message } from '../kit/work';
import { records, StudentFields, StudentOut } from './api';
import { page_of, search } from './paging';
import { DateField, Num, RecordsCtx, SelectField } from './shared';
import { Pager } from '../registry/Pager';

// The stage filter's value for students who have none (stage names are never empty).
const NO_STAGE = '\u0000none';

// The server's refusal of a number that any student, active or not, holds.
const MSG_NUMBER_TAKEN = 'الرقم الجامعي مسجّل مسبقاً';
// Only an import makes a deactivated student active again.
const REACTIVATE_HINT =
  'لإعادة تفعيل طالب معطَّل استورد ملفاً فيه رقمه من «استيراد الطلبة»: الاستيراد يعيده فعّالاً بسجلّه كلّه.';

type Editing = { kind: 'none' } | { kind: 'add' } | { kind: 'edit'; student: StudentOut };

export function StudentsList({ ctx }: { ctx: RecordsCtx }) {
  const [stage, set_stage] = useState('');
  const [all, set_all] = useState<StudentOut[] | null>(null);
  const [loading, set_loading] = useState(false);
  const [error, set_error] = useState('');
  const [query, set_query] = useState('');
  const [page, set_page] = useState(1);
  const [editing, set_editing] = useState<Editing>({ kind: 'none' });
  const [notice, set_notice] = useState('');
  const [inactive, set_inactive] = useState(false);

  async function load(which = stage) {
    set_loading(true);
    set_error('');
    try {
      const list = await records.students(which === NO_STAGE ? '' : which, inactive);
      set_all(which === NO_STAGE ? list.filter((s) => s.stage_name === '') : list);
    } catch (e) {
      set_error(server_message(e));
    } finally {
      set_loading(false);
    }
  }

  useEffect(() => {
    load(stage);
    set_page(1);
  }, [stage, inactive]);

  const found = useMemo(() => search(all || [], query), [all, query]);
  const shown = page_of(found, page);
  const unstaged = ctx.counts.find((c) => c.name === '');

  async function changed(message: string) {
    set_editing({ kind: 'none' });
    set_notice(message);
    await Promise.all([load(), ctx.refresh()]);
  }

  return (
    <div class="sf-card">
      <div class="rc-head">
        <h1>الطلبة</h1>
        {ctx.can_write && (
          <button
            class="sf-button"
            data-testid="add-student"
            onClick={() => (set_notice(''), set_editing({ kind: 'add' }))}
            disabled={editing.kind === 'add'}
          >
            إضافة طالب
          </button>
        )}
      </div>

      {editing.kind !== 'none' && ctx.can_write && (
        <StudentForm
          key={editing.kind === 'edit' ? editing.student.student_no : '+'}
          ctx={ctx}
          student={editing.kind === 'edit' ? editing.student : null}
          default_stage={stage && stage !== NO_STAGE ? stage : ''}
          done={changed}
          cancel={() => set_editing({ kind: 'none' })}
        />
      )}

      <div class="rc-filters">
        <div class="sf-field">
          <label for="rc-stage">المرحلة</label>
          <select id="rc-stage" class="rc-select" value={stage} onChange={(e) => set_stage((e.currentTarget as HTMLSelectElement).value)}>
            <option value="">كل المراحل</option>
            {ctx.counts
              .filter((c) => c.name !== '')
              .map((c) => (
                <option key={c.name} value={c.name}>
                  {c.name} ({c.students})
                </option>
              ))}
            {unstaged && <option value={NO_STAGE}>بلا مرحلة ({unstaged.students})</option>}
          </select>
        </div>
        <div class="sf-field rc-search">
          <label for="rc-query">بحث بالرقم أو الاسم</label>
          <input
            id="rc-query"
            type="search"
            autoComplete="off"
            value={query}
            onInput={(e) => (set_query((e.currentTarget as HTMLInputElement).value), set_page(1))}
          />
        </div>
        <label class="rc-check rc-filter-check">
          <input
            type="checkbox"
            data-testid="show-inactive"
            checked={inactive}
            onChange={(e) => set_inactive((e.currentTarget as HTMLInputElement).checked)}
          />
          <span>المعطَّلون فقط</span>
        </label>
      </div>
      {inactive && (
        <p class="sf-notice" data-testid="inactive-note">
          هؤلاء طلبة عُطِّلوا لأنّ لهم سجلّ حضور: لا يظهرون في المحاضرات ولا في القوائم. {REACTIVATE_HINT}
        </p>
      )}

      {notice && (
        <p class="sf-notice" role="status">
          {notice}
        </p>
      )}
      <FormError text={error} />

      {all === null ? (
        <p class="sf-muted">جارٍ التحميل…</p>
      ) : (
        <>
          <p class="sf-muted rc-count" aria-live="polite">
            {loading
              ? 'جارٍ التحميل…'
              : found.length === 0
                ? all.length === 0
                  ? inactive
                    ? 'لا طلبة معطَّلون هنا.'
                    : 'لا طلبة هنا بعد.'
                  : 'لا نتائج لهذا البحث.'
                : (
                    <>
                      الطلبة <Num n={shown.first + '–' + shown.last} /> من <Num n={shown.total} />
                    </>
                  )}
          </p>
          {found.length > 0 && (
          <div class="rc-table-wrap" tabIndex={0} role="region" aria-label="جدول يمكن تمريره">
            <table class="rc-table" data-testid="students-table">
              <thead>
                <tr>
                  <th scope="col">الرقم الجامعي</th>
                  <th scope="col">الاسم</th>
                  <th scope="col">القسم</th>
                  <th scope="col">المرحلة</th>
                  <th scope="col">يوم بدء الدوام</th>
                  {ctx.can_write && <th scope="col"><span class="rc-hidden">إجراءات</span></th>}
                </tr>
              </thead>
              <tbody>
                {shown.items.map((s) => (
                  <StudentRow
                    key={s.student_no}
                    s={s}
                    inactive={inactive}
                    ctx={ctx}
                    edit={() => (set_notice(''), set_editing({ kind: 'edit', student: s }))}
                    removed={changed}
                  />
                ))}
              </tbody>
            </table>
          </div>
          )}
          <Pager page={shown} go={set_page} />
        </>
      )}
    </div>
  );
}

function StudentRow(props: {
  s: StudentOut;
  inactive: boolean;
  ctx: RecordsCtx;
  edit: () => void;
  removed: (m: string) => Promise<void>;
}) {
  const { s, ctx } = props;
  const [confirming, set_confirming] = useState(false);
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState('');

  async function remove() {
    set_busy(true);
    set_error('');
    try {
      const r = await records.remove(s.student_no);
      await props.removed(r.detail);
    } catch (e) {
      ctx.refused(e);
      set_error(server_message(e));
      set_busy(false);
    }
  }

  return (
    <>
      <tr>
        <td>
          <bdi dir="ltr">{s.student_no}</bdi>
        </td>
        <td>
          {s.full_name}
          {props.inactive && <span class="rc-badge">معطَّل</span>}
        </td>
        <td>{s.department}</td>
        <td>{s.stage_name || <span class="sf-muted">—</span>}</td>
        <td>{s.enrolled_from ? <bdi dir="ltr">{s.enrolled_from}</bdi> : <span class="sf-muted">من البداية</span>}</td>
        {ctx.can_write && (
          <td>
            <span class="rc-row-actions">
              <button class="sf-link" onClick={props.edit}>
                تعديل
              </button>
              {!props.inactive && (
                <button
                  class="sf-link rc-danger"
                  onClick={() => (set_error(''), set_confirming(true))}
                  disabled={confirming}
                >
                  حذف
                </button>
              )}
            </span>
          </td>
        )}
      </tr>
      {(confirming || error) && (
        <tr class="rc-confirm-row">
          <td colSpan={6}>
            {confirming && (
              <div class="rc-confirm" role="alertdialog" aria-label="تأكيد الحذف">
                <span>
                  حذف الطالب «{s.full_name}» (<bdi dir="ltr">{s.student_no}</bdi>)؟ من له سجل حضور يُعطَّل ولا يُحذف.
                </span>
                <button class="sf-button rc-danger-button" onClick={remove} disabled={busy}>
                  نعم، احذف
                </button>
                <button class="sf-button sf-secondary" onClick={() => set_confirming(false)} disabled={busy}>
                  تراجع
                </button>
              </div>
            )}
            <FormError text={error} />
          </td>
        </tr>
      )}
    </>
  );
}

// Only what changed is sent when editing: the server notes each change in
// the audit trail, and an untouched field should not look touched.
function changes_of(before: StudentOut, after: StudentFields): Partial<StudentFields> {
  const out: Partial<StudentFields> = {};
  for (const k of ['student_no', 'full_name', 'department', 'stage_name', 'enrolled_from'] as const)
    if (after[k] !== before[k]) out[k] = after[k];
  return out;
}

function StudentForm(props: {
  ctx: RecordsCtx;
  student: StudentOut | null;
  default_stage: string;
  done: (message: string) => Promise<void>;
  cancel: () => void;
}) {
  const s = props.student;
  const f = useForm<keyof StudentFields>({
    student_no: s ? s.student_no : '',
    full_name: s ? s.full_name : '',
    department: s ? s.department : '',
    stage_name: s ? s.stage_name : props.default_stage,
    enrolled_from: s ? s.enrolled_from : '',
  });
  // A stage that has since been retired still shows as the student's own.
  const stage_names =
    s && s.stage_name && props.ctx.stages.indexOf(s.stage_name) < 0 ? [s.stage_name, ...props.ctx.stages] : props.ctx.stages;

  const submit = (ev: Event) => {
    ev.preventDefault();
    f.run(async () => {
      try {
        if (s) {
          const diff = changes_of(s, f.values);
          if (Object.keys(diff).length === 0) return props.cancel();
          const saved = await records.edit(s.student_no, diff);
          await props.done('حُفظ تعديل الطالب ' + saved.student_no + '.');
        } else {
          const saved = await records.add(f.values);
          await props.done('أُضيف الطالب ' + saved.student_no + '.');
        }
      } catch (e) {
        props.ctx.refused(e);
        throw e;
      }
    });
  };

  return (
    <form class="rc-form" onSubmit={submit}>
      <h2>{s ? 'تعديل طالب' : 'إضافة طالب'}</h2>
      <div class="rc-grid">
        <Field form={f} name="student_no" label="الرقم الجامعي" ltr autoFocus={!s} />
        <Field form={f} name="full_name" label="الاسم الكامل" autoFocus={!!s} />
        <Field form={f} name="department" label="القسم" />
        <SelectField form={f} name="stage_name" label="المرحلة">
          {/* The server cannot take a student out of every stage: only a new student may start without one. */}
          {(!s || !s.stage_name) && <option value="">بلا مرحلة</option>}
          {stage_names.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </SelectField>
        <DateField
          form={f}
          name="enrolled_from"
          label="يوم بدء الدوام"
          note="فارغ: تُحسب له المحاضرات من بداية الفصل."
        />
      </div>
      <FormError text={f.general_error} />
      {!s && f.general_error === MSG_NUMBER_TAKEN && (
        <p class="sf-muted" data-testid="taken-hint">
          قد يكون الرقم لطالب معطَّل: اعرضه بخيار «المعطَّلون فقط». {REACTIVATE_HINT}
        </p>
      )}
      <div class="sf-actions">
        <button class="sf-button" type="submit" disabled={f.busy}>
          {s ? 'حفظ' : 'إضافة'}
        </button>
        <button class="sf-button sf-secondary" type="button" onClick={props.cancel} disabled={f.busy}>
          إلغاء
        </button>
      </div>
    </form>
  );
}

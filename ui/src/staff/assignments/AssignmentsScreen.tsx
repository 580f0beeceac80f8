// Who teaches which subject to which stage, by instructor: add and remove,
// and the names that match no account, with the relink to run once the
// missing accounts exist.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { FormError } from '../form';
import { InstructorRow, instructors } from '../admin/api';
import { records } from '../records/api';
import { Num } from '../records/shared';
import { Confirm, NameSelect, Status, failure_from, failure_text, useAction } from '../registry/kit';
import { assignments } from './api';
import { Assignment, by_instructor } from './logic';

interface Lists {
  stages: string[];
  subjects: string[];
  people: InstructorRow[];
}

export function AssignmentsScreen() {
  const [rows, set_rows] = useState<Assignment[] | null>(null);
  const [lists, set_lists] = useState<Lists | null>(null);
  const [unmatched, set_unmatched] = useState<string[] | null>(null);
  const [error, set_error] = useState('');
  const [notice, set_notice] = useState('');
  const [filter, set_filter] = useState('');

  async function load() {
    try {
      const [list, un] = await Promise.all([assignments.list(), assignments.unmatched()]);
      set_rows(list);
      set_unmatched(un.names);
      set_error('');
    } catch (e) {
      set_error(failure_text(failure_from(e)));
    }
  }
  useEffect(() => {
    load();
    Promise.all([records.institution(), instructors.list()])
      .then(([inst, people]) => set_lists({ stages: inst.stages, subjects: inst.subjects, people }))
      .catch((e) => set_error(failure_text(failure_from(e))));
  }, []);

  const groups = useMemo(() => by_instructor(rows || []), [rows]);
  const shown = filter ? groups.filter((g) => g.instructor_name === filter) : groups;
  const changed = async (message: string) => {
    set_notice(message);
    await load();
  };

  return (
    <>
      {unmatched && unmatched.length > 0 && <Unmatched names={unmatched} changed={changed} />}
      <div class="sf-card">
        <div class="rc-head">
          <h1>التكليفات</h1>
          {groups.length > 1 && (
            <div class="sf-field rg-inline-field">
              <label for="as-filter">عرض تكليفات</label>
              <select id="as-filter" class="rc-select" value={filter} onChange={(e) => set_filter((e.currentTarget as HTMLSelectElement).value)}>
                <option value="">الكل</option>
                {groups.map((g) => (
                  <option key={g.instructor_name} value={g.instructor_name}>
                    {g.instructor_name}
                  </option>
                ))}
              </select>
            </div>
          )}
        </div>
        <p class="rc-note">يُرجَع إلى التكليفات حين لا يذكر الجدول الأسبوعي التدريسيّ؛ الجدول هو المصدر الأوّل.</p>
        {lists && <AddAssignment lists={lists} changed={changed} />}
        <Status text={notice} />
        <FormError text={error} />
        {rows === null ? (
          !error && <p class="sf-muted">جارٍ التحميل…</p>
        ) : groups.length === 0 ? (
          <p class="sf-muted">لا تكليفات بعد.</p>
        ) : (
          <div data-testid="assignments">
            {shown.map((g) => (
              <section class="as-group" key={g.instructor_name}>
                <h2>
                  {g.instructor_name}
                  {!g.linked && <span class="rg-badge rg-badge-warn">بلا حساب</span>}
                  <span class="sf-muted as-count">
                    {' '}
                    (<Num n={g.rows.length} />)
                  </span>
                </h2>
                <ul class="rc-names">
                  {g.rows.map((r) => (
                    <AssignmentLine key={r.id} r={r} changed={changed} />
                  ))}
                </ul>
              </section>
            ))}
          </div>
        )}
      </div>
    </>
  );
}

function AssignmentLine({ r, changed }: { r: Assignment; changed: (m: string) => Promise<void> }) {
  const [asking, set_asking] = useState(false);
  const act = useAction();
  const remove = () =>
    act.run(async () => {
      await assignments.remove(r.id);
      await changed('أُزيل تكليف ' + r.instructor_name + ' بـ' + r.subject_name + ' (' + r.stage_name + ').');
    });
  return (
    <li>
      <span class="rc-name">{r.subject_name}</span>
      <span class="sf-muted">{r.stage_name}</span>
      <span class="rc-row-actions">
        <button class="sf-link rc-danger" disabled={asking} onClick={() => (act.clear(), set_asking(true))}>
          إزالة
        </button>
      </span>
      {asking && (
        <Confirm label="تأكيد الإزالة" yes="نعم، أزل" busy={act.busy} onYes={remove} onNo={() => set_asking(false)}>
          إزالة تكليف «{r.instructor_name}» بـ«{r.subject_name}» للمرحلة «{r.stage_name}»؟ محاضراته الماضية تبقى.
        </Confirm>
      )}
      <FormError text={act.error} />
    </li>
  );
}

function AddAssignment({ lists, changed }: { lists: Lists; changed: (m: string) => Promise<void> }) {
  const [stage, set_stage] = useState(lists.stages[0] || '');
  const [subject, set_subject] = useState('');
  const [who, set_who] = useState('');
  const act = useAction();
  const submit = (ev: Event) => {
    ev.preventDefault();
    act.run(async () => {
      const a = await assignments.add(stage, subject.trim(), who.trim());
      set_subject('');
      await changed(
        'كُلّف ' + a.instructor_name + ' بـ' + a.subject_name + ' (' + a.stage_name + ')' + (a.linked ? '.' : ' — الاسم لا يطابق أيّ حساب بعد.'),
      );
    });
  };
  const fields = act.failure ? act.failure.fields : {};
  return (
    <form class="rc-form" onSubmit={submit} data-testid="add-assignment">
      <h2>تكليف جديد</h2>
      <div class="rc-grid">
        <div class="sf-field">
          <label for="as-who">التدريسيّ</label>
          <input id="as-who" list="as-people" value={who} onInput={(e) => set_who((e.currentTarget as HTMLInputElement).value)} />
          <datalist id="as-people">
            {lists.people.map((p) => (
              <option key={p.id} value={p.full_name} />
            ))}
          </datalist>
          {fields.instructor_name && <p class="sf-field-error">{fields.instructor_name}</p>}
        </div>
        <div class="sf-field">
          <label for="as-subject">المادّة</label>
          <input id="as-subject" list="as-subjects" value={subject} onInput={(e) => set_subject((e.currentTarget as HTMLInputElement).value)} />
          <datalist id="as-subjects">
            {lists.subjects.map((s) => (
              <option key={s} value={s} />
            ))}
          </datalist>
          {fields.subject_name && <p class="sf-field-error">{fields.subject_name}</p>}
        </div>
        <NameSelect id="as-stage" label="المرحلة" value={stage} names={lists.stages} onChange={set_stage} error={fields.stage_name} />
      </div>
      <FormError text={act.failure ? act.failure.message : ''} />
      <button class="sf-button" type="submit" disabled={act.busy || !who.trim() || !subject.trim() || !stage}>
        {act.busy ? 'جارٍ الإضافة…' : 'إضافة التكليف'}
      </button>
    </form>
  );
}

function Unmatched({ names, changed }: { names: string[]; changed: (m: string) => Promise<void> }) {
  const act = useAction();
  const relink = () =>
    act.run(async () => {
      const r = await assignments.relink();
      await changed(
        r.changed > 0
          ? 'رُبط ' + r.changed + ' تكليفاً بحساباتهم.'
          : 'لم يتغيّر شيء: لا حساب يطابق هذه الأسماء بعد — أنشئ حساباتهم أو صحّح الأسماء.',
      );
    });
  return (
    <div class="sf-card sf-notice-card" data-testid="unmatched">
      <h1>أسماء بلا حساب</h1>
      <p>هذه الأسماء في التكليفات لا تطابق أيّ حساب، فلا يراها أصحابها عند بدء المحاضرة:</p>
      <ul class="rc-problem-list">
        {names.map((n) => (
          <li key={n}>{n}</li>
        ))}
      </ul>
      <p class="rc-note">أنشئ حساب التدريسيّ بالاسم نفسه (أو صحّح الاسم) ثم أعد الربط.</p>
      <FormError text={act.error} />
      <button class="sf-button" onClick={relink} disabled={act.busy}>
        {act.busy ? 'جارٍ الربط…' : 'إعادة الربط'}
      </button>
    </div>
  );
}

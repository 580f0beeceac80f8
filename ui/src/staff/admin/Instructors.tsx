// The register of instructors on the central server: the registrar types
// the name, the server issues the code and a password that is shown here
// once. Edit, deactivate and password reset from the same list.
import { useMemo, useState } from 'preact/hooks';
import { Field, FormError, useForm } from '../form';
import { useLoad } from '../kit/load';
import { page_of } from '../records/paging';
import { Num } from '../records/shared';
import { Confirm, describe_failure, FormActions, SearchBox, Status, useAction } from '../registry/kit';
import { InstructorCreated, InstructorRow, instructors } from './api';
import { ConfirmRow, PeopleTable } from './list';
import { changed_fields, find_people } from './logic';
import { OneTimeSecret } from './secret';

type Editing = { kind: 'none' } | { kind: 'add' } | { kind: 'edit'; row: InstructorRow };

const HEADS = ['الرمز', 'الاسم', 'القسم', 'المواد', 'الحالة'];

export function Instructors() {
  const list = useLoad(instructors.list, [], describe_failure);
  const rows = list.data;
  const load = list.refresh;
  const [query, set_query] = useState('');
  const [page, set_page] = useState(1);
  const [editing, set_editing] = useState<Editing>({ kind: 'none' });
  const [secret, set_secret] = useState<{ title: string; r: InstructorCreated } | null>(null);
  const [notice, set_notice] = useState('');

  const found = useMemo(
    () => find_people(rows || [], query, (r) => ({ username: r.username, name: r.full_name, department: r.department })),
    [rows, query],
  );
  const shown = page_of(found, page);

  function show_secret(title: string, r: InstructorCreated) {
    set_editing({ kind: 'none' });
    set_notice('');
    set_secret({ title, r });
    load();
  }

  return (
    <div class="sf-card">
      <div class="rc-head">
        <h1>التدريسيّون</h1>
        <button
          class="sf-button"
          data-testid="add-instructor"
          disabled={editing.kind === 'add'}
          onClick={() => (set_notice(''), set_editing({ kind: 'add' }))}
        >
          إضافة تدريسيّ
        </button>
      </div>
      {secret && (
        <OneTimeSecret
          title={secret.title}
          code={secret.r.username}
          name={secret.r.full_name}
          password={secret.r.password}
          done={() => set_secret(null)}
        />
      )}
      {editing.kind !== 'none' && (
        <InstructorForm
          key={editing.kind === 'edit' ? editing.row.id : 0}
          row={editing.kind === 'edit' ? editing.row : null}
          created={(r) => show_secret('أُنشئ حساب التدريسيّ', r)}
          saved={(m) => (set_editing({ kind: 'none' }), set_notice(m), load())}
          cancel={() => set_editing({ kind: 'none' })}
        />
      )}
      <SearchBox id="rg-instructor-query" label="بحث بالرمز أو الاسم أو القسم" value={query} onInput={(v) => (set_query(v), set_page(1))} />
      <Status text={notice} />
      <FormError text={list.error} />
      <PeopleTable
        rows={rows}
        error={list.error}
        shown={shown}
        go={set_page}
        empty={rows && rows.length === 0 ? 'لا تدريسيّين بعد — أضف أوّلهم.' : 'لا نتائج لهذا البحث.'}
        testid="instructors-table"
        heads={HEADS}
        count={
          <p class="sf-muted rc-count">
            التدريسيّون <Num n={shown.first + '–' + shown.last} /> من <Num n={shown.total} />
          </p>
        }
      >
        {shown.items.map((r) => (
          <InstructorLine
            key={r.id}
            r={r}
            edit={() => (set_notice(''), set_editing({ kind: 'edit', row: r }))}
            reset={(c) => show_secret('كلمة مرور جديدة', c)}
            changed={(m) => (set_notice(m), load())}
          />
        ))}
      </PeopleTable>
    </div>
  );
}

function InstructorLine(props: {
  r: InstructorRow;
  edit: () => void;
  reset: (c: InstructorCreated) => void;
  changed: (message: string) => void;
}) {
  const { r } = props;
  const [asking, set_asking] = useState<'' | 'reset' | 'active'>('');
  const act = useAction();
  const reset = () =>
    act.run(async () => {
      const c = await instructors.reset_password(r.id);
      set_asking('');
      props.reset(c);
    });
  const toggle = () =>
    act.run(async () => {
      await instructors.patch(r.id, { is_active: !r.is_active });
      set_asking('');
      props.changed((r.is_active ? 'عُطّل حساب ' : 'فُعّل حساب ') + r.full_name + '.');
    });
  return (
    <>
      <tr class={r.is_active ? '' : 'rg-inactive'}>
        <td data-label="الرمز">
          <bdi dir="ltr">{r.username}</bdi>
        </td>
        <td class="rg-wrap" data-label="الاسم">{r.full_name}</td>
        <td data-label="القسم">{r.department || <span class="sf-muted">—</span>}</td>
        <td data-label="المواد">
          <Num n={r.subjects} />
        </td>
        <td data-label="الحالة">{r.is_active ? 'فعّال' : 'معطَّل'}</td>
        <td>
          <span class="rc-row-actions">
            <button class="sf-link" onClick={props.edit}>
              تعديل
            </button>
            <button class="sf-link" onClick={() => (act.clear(), set_asking('reset'))} disabled={asking !== ''}>
              كلمة مرور جديدة
            </button>
            <button
              class={'sf-link' + (r.is_active ? ' rc-danger' : '')}
              onClick={() => (act.clear(), set_asking('active'))}
              disabled={asking !== ''}
            >
              {r.is_active ? 'تعطيل' : 'تفعيل'}
            </button>
          </span>
        </td>
      </tr>
      <ConfirmRow open={asking !== ''} error={act.error} span={HEADS.length + 1}>
        {asking === 'reset' && (
          <Confirm
            label="تأكيد كلمة مرور جديدة"
            yes="نعم، أصدر كلمة جديدة"
            danger={false}
            busy={act.busy}
            onYes={reset}
            onNo={() => set_asking('')}
          >
            إصدار كلمة مرور جديدة لـ«{r.full_name}»؟ تتوقّف القديمة فوراً ويخرج من كل الأجهزة.
          </Confirm>
        )}
        {asking === 'active' && (
          <Confirm
            label={r.is_active ? 'تأكيد التعطيل' : 'تأكيد التفعيل'}
            yes={r.is_active ? 'نعم، عطّل' : 'نعم، فعّل'}
            danger={r.is_active}
            busy={act.busy}
            onYes={toggle}
            onNo={() => set_asking('')}
          >
            {r.is_active
              ? 'تعطيل حساب «' + r.full_name + '»؟ لا يستطيع الدخول بعدها، ويبقى سجلّه ومحاضراته.'
              : 'إعادة تفعيل حساب «' + r.full_name + '»؟'}
          </Confirm>
        )}
      </ConfirmRow>
    </>
  );
}

function InstructorForm(props: {
  row: InstructorRow | null;
  created: (c: InstructorCreated) => void;
  saved: (message: string) => void;
  cancel: () => void;
}) {
  const r = props.row;
  const f = useForm({ full_name: r ? r.full_name : '', department: r ? r.department : '' });
  const submit = (ev: Event) => {
    ev.preventDefault();
    f.run(async () => {
      const full_name = f.values.full_name.trim();
      const department = f.values.department.trim();
      if (!r) return props.created(await instructors.create(full_name, department));
      const diff = changed_fields(r, { full_name, department });
      if (Object.keys(diff).length === 0) return props.cancel();
      const saved = await instructors.patch(r.id, diff);
      props.saved('حُفظ تعديل ' + saved.full_name + '.');
    });
  };
  return (
    <form class="rc-form" onSubmit={submit}>
      <h2>{r ? 'تعديل تدريسيّ' : 'تدريسيّ جديد'}</h2>
      {!r && <p class="rc-note">يُصدر النظام الرمز وكلمة المرور، وتُعرض كلمة المرور مرّة واحدة فقط.</p>}
      <div class="rc-grid">
        <Field form={f} name="full_name" label="الاسم الكامل (مع اللقب العلمي)" autoFocus />
        <Field form={f} name="department" label="القسم" />
      </div>
      <FormError text={f.general_error} />
      <FormActions busy={f.busy} save={r ? 'حفظ' : 'إنشاء الحساب'} cancel={props.cancel} />
    </form>
  );
}

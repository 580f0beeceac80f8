// The administrator's accounts: every role, created with a temporary
// password the user must change at first sign-in; edited, deactivated or
// deleted (an account with lectures is deactivated by the server instead).
// The last-administrator rule and the other refusals read as the server
// words them.
import { useMemo, useState } from 'preact/hooks';
import type { UserOut } from '../session';
import { Field, FormError, useForm } from '../form';
import { useLoad } from '../kit/load';
import { page_of } from '../records/paging';
import { Num, SelectField } from '../records/shared';
import { Confirm, describe_failure, FormActions, SearchBox, Status, useAction } from '../registry/kit';
import { RoleOption, UserRow, users, UserUpdate } from './api';
import { ConfirmRow, PeopleTable } from './list';
import { changed_fields, find_people, generate_password } from './logic';

type Editing = { kind: 'none' } | { kind: 'add' } | { kind: 'edit'; row: UserRow };

const MSG_KEPT = 'للحساب محاضرات مسجَّلة، فعُطِّل ولم يُحذف.';

const HEADS = ['الرمز', 'الاسم', 'الدور', 'القسم', 'الحالة', 'آخر دخول', 'المحاضرات'];
const NO_ROLES: RoleOption[] = [];

function when(iso: string | null): string {
  if (!iso) return '—';
  const d = new Date(iso);
  return isNaN(d.getTime()) ? iso : d.toLocaleString('ar-IQ-u-nu-latn', { dateStyle: 'medium', timeStyle: 'short' });
}

export function Users({ user }: { user: UserOut }) {
  const list = useLoad(users.list, [], describe_failure);
  const rows = list.data;
  const load = list.refresh;
  const role_list = useLoad(users.roles, [], describe_failure);
  const roles = role_list.data || NO_ROLES;
  const error = list.error || role_list.error;
  const [query, set_query] = useState('');
  const [page, set_page] = useState(1);
  const [editing, set_editing] = useState<Editing>({ kind: 'none' });
  const [notice, set_notice] = useState('');

  const found = useMemo(
    () => find_people(rows || [], query, (r) => ({ username: r.username, name: r.display_name, department: r.department })),
    [rows, query],
  );
  const shown = page_of(found, page);
  const done = (message: string) => {
    set_editing({ kind: 'none' });
    set_notice(message);
    load();
  };

  return (
    <div class="sf-card">
      <div class="rc-head">
        <h1>المستخدمون</h1>
        <button
          class="sf-button"
          data-testid="add-user"
          disabled={editing.kind === 'add' || roles.length === 0}
          onClick={() => (set_notice(''), set_editing({ kind: 'add' }))}
        >
          إضافة مستخدم
        </button>
      </div>
      {editing.kind !== 'none' && (
        <UserForm
          key={editing.kind === 'edit' ? editing.row.id : 0}
          row={editing.kind === 'edit' ? editing.row : null}
          self={editing.kind === 'edit' && editing.row.id === user.id}
          roles={roles}
          done={done}
          cancel={() => set_editing({ kind: 'none' })}
        />
      )}
      <SearchBox id="rg-user-query" label="بحث بالرمز أو الاسم أو القسم" value={query} onInput={(v) => (set_query(v), set_page(1))} />
      <Status text={notice} />
      <FormError text={error} />
      <PeopleTable rows={rows} error={error} shown={shown} go={set_page} empty="لا نتائج لهذا البحث." testid="users-table" heads={HEADS}>
        {shown.items.map((r) => (
          <UserLine
            key={r.id}
            r={r}
            self={r.id === user.id}
            edit={() => (set_notice(''), set_editing({ kind: 'edit', row: r }))}
            removed={async () => {
              const list = await load();
              const kept = list && list.some((x) => x.id === r.id);
              set_notice(kept ? MSG_KEPT : 'حُذف حساب ' + r.username + '.');
            }}
          />
        ))}
      </PeopleTable>
    </div>
  );
}

function UserLine(props: { r: UserRow; self: boolean; edit: () => void; removed: () => Promise<void> }) {
  const { r } = props;
  const [asking, set_asking] = useState(false);
  const act = useAction();
  const remove = () =>
    act.run(async () => {
      await users.remove(r.id);
      set_asking(false);
      await props.removed();
    });
  return (
    <>
      <tr class={r.is_active ? '' : 'rg-inactive'}>
        <td data-label="الرمز">
          <bdi dir="ltr">{r.username}</bdi>
        </td>
        <td class="rg-wrap" data-label="الاسم">
          {r.display_name}
          {props.self && <span class="rg-badge">أنت</span>}
        </td>
        <td data-label="الدور">{r.role_label}</td>
        <td data-label="القسم">{r.department || <span class="sf-muted">—</span>}</td>
        <td data-label="الحالة">
          {r.is_active ? 'فعّال' : 'معطَّل'}
          {r.must_change_password && <span class="rg-badge rg-badge-warn">كلمة مؤقّتة</span>}
        </td>
        <td data-label="آخر دخول">{when(r.last_login_at)}</td>
        <td data-label="المحاضرات">
          <Num n={r.sessions_count} />
        </td>
        <td>
          <span class="rc-row-actions">
            <button class="sf-link" onClick={props.edit}>
              تعديل
            </button>
            <button class="sf-link rc-danger" onClick={() => (act.clear(), set_asking(true))} disabled={asking}>
              حذف
            </button>
          </span>
        </td>
      </tr>
      <ConfirmRow open={asking} error={act.error} span={HEADS.length + 1}>
        {asking && (
          <Confirm label="تأكيد الحذف" yes="نعم، احذف" busy={act.busy} onYes={remove} onNo={() => set_asking(false)}>
            حذف حساب «{r.display_name}» (<bdi dir="ltr">{r.username}</bdi>)؟ إن كانت له محاضرات مسجَّلة يُعطَّل ولا يُحذف.
          </Confirm>
        )}
      </ConfirmRow>
    </>
  );
}

function UserForm(props: {
  row: UserRow | null;
  self: boolean;
  roles: RoleOption[];
  done: (message: string) => void;
  cancel: () => void;
}) {
  const r = props.row;
  const f = useForm({
    username: r ? r.username : '',
    display_name: r ? r.display_name : '',
    role: r ? r.role : 'instructor',
    department: r ? r.department : '',
    password: '',
    new_password: '',
    is_active: r && !r.is_active ? 'no' : 'yes',
  });
  const submit = (ev: Event) => {
    ev.preventDefault();
    f.run(async () => {
      const v = f.values;
      if (!r) {
        const made = await users.create({
          username: v.username.trim(),
          password: v.password,
          display_name: v.display_name.trim(),
          role: v.role,
          department: v.department.trim(),
        });
        return props.done('أُنشئ حساب ' + made.username + ' (' + made.role_label + ') بكلمة المرور المؤقّتة التي كتبتها.');
      }
      const diff: UserUpdate = changed_fields<UserUpdate>(
        { display_name: r.display_name, role: r.role, department: r.department, is_active: r.is_active },
        { display_name: v.display_name.trim(), role: v.role, department: v.department.trim(), is_active: v.is_active === 'yes' },
      );
      if (v.new_password) diff.new_password = v.new_password;
      if (Object.keys(diff).length === 0) return props.cancel();
      const saved = await users.update(r.id, diff);
      props.done('حُفظ تعديل حساب ' + saved.username + '.');
    });
  };
  const pw_field = r ? 'new_password' : 'password';
  return (
    <form class="rc-form" onSubmit={submit} data-testid="user-form">
      <h2>{r ? 'تعديل حساب' : 'حساب جديد'}</h2>
      <div class="rc-grid">
        {!r && <Field form={f} name="username" label="رمز الدخول (أحرف لاتينية وأرقام ونقطة)" ltr autoFocus />}
        <Field form={f} name="display_name" label="الاسم الظاهر" autoFocus={!!r} />
        <SelectField form={f} name="role" label="الدور">
          {props.roles.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </SelectField>
        <Field form={f} name="department" label="القسم" />
        {r && (
          <SelectField form={f} name="is_active" label="الحالة">
            <option value="yes">فعّال</option>
            <option value="no">معطَّل</option>
          </SelectField>
        )}
        <div>
          <Field form={f} name={pw_field} label={r ? 'كلمة مرور مؤقّتة جديدة (اختياري)' : 'كلمة مرور مؤقّتة'} ltr />
          <button class="sf-link rg-generate" type="button" onClick={() => f.set(pw_field, generate_password())}>
            اقترح كلمة مرور
          </button>
        </div>
      </div>
      <p class="rc-note">
        كلمة المرور مؤقّتة: يُطلب من صاحب الحساب تغييرها عند أوّل دخول.
        {r && ' تعيين كلمة جديدة يُخرجه من كل الأجهزة.'}
        {props.self && ' لا تستطيع تغيير دورك أو تعطيل حسابك بنفسك.'}
      </p>
      <FormError text={f.general_error} />
      <FormActions busy={f.busy} save={r ? 'حفظ' : 'إنشاء الحساب'} cancel={props.cancel} />
    </form>
  );
}

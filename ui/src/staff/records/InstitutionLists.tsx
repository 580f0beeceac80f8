// The institution's identity and its two master lists. The server takes the
// whole identity with every change, so each list edit sends the stored names
// and the complete new list. A changed name may be a correction (the old
// name's lectures follow it) or a replacement (they keep the old name); when
// the old one has history the server asks, and the user answers here.
import { useEffect, useState } from 'preact/hooks';
import { ApiFailure } from '../../lib/http';
import { failure_of, Failure, unplaced } from '../../lib/errors';
import { Field, FormError, useForm } from '../form';
import { server_message } from '../kit/work';
import { InstitutionUpdate, InstitutionView, records } from './api';
import { RecordsCtx } from './shared';
import { Logos } from '../institution/Logos';
import { NameHistory } from '../institution/NameHistory';
import { Count } from '../Count';
import { STUDENTS } from '../../lib/plural';

type Kind = 'stages' | 'subjects';

export function update_of(v: InstitutionView, kind: Kind | null, list: string[] | null, confirm_rename = false): InstitutionUpdate {
  return {
    university_name: v.university_name,
    college_name: v.college_name,
    vendor_name: v.vendor_name,
    university_logo: null,
    college_logo: null,
    stages: kind === 'stages' ? list : null,
    subjects: kind === 'subjects' ? list : null,
    confirm_rename,
  };
}

export function InstitutionLists({ ctx }: { ctx: RecordsCtx }) {
  const [view, set_view] = useState<InstitutionView | null>(null);
  const [error, set_error] = useState('');

  async function load() {
    try {
      set_view(await records.institution());
      set_error('');
    } catch (e) {
      set_error(server_message(e));
    }
  }
  useEffect(() => {
    load();
  }, []);

  async function saved(v: InstitutionView) {
    set_view(v);
    await ctx.refresh();
  }

  if (!view)
    return (
      <div class="sf-card">
        <FormError text={error} />
        {!error && <p class="sf-muted">جارٍ التحميل…</p>}
      </div>
    );

  return (
    <>
      <Identity ctx={ctx} view={view} saved={saved} />
      <Logos ctx={ctx} view={view} saved={saved} />
      <NameList
        kind="stages"
        title="المراحل"
        note="بترتيب العرض. الحذف يعطّل المرحلة ولا يمحو محاضراتها."
        ctx={ctx}
        view={view}
        saved={saved}
      />
      <NameList kind="subjects" title="المواد" note="الحذف يعطّل المادّة ولا يمحو محاضراتها." ctx={ctx} view={view} saved={saved} />
    </>
  );
}

function Identity(props: { ctx: RecordsCtx; view: InstitutionView; saved: (v: InstitutionView) => Promise<void> }) {
  const v = props.view;
  const f = useForm({ university_name: v.university_name, college_name: v.college_name, vendor_name: v.vendor_name });
  const [notice, set_notice] = useState('');
  const submit = (ev: Event) => {
    ev.preventDefault();
    set_notice('');
    f.run(async () => {
      try {
        const out = await records.update_institution({ ...update_of(v, null, null), ...f.values });
        await props.saved(out);
        set_notice('حُفظت هوية المؤسسة.');
      } catch (e) {
        props.ctx.refused(e);
        throw e;
      }
    });
  };
  if (!props.ctx.can_write)
    return (
      <div class="sf-card">
        <h1>هوية المؤسسة</h1>
        <p>
          {v.university_name || '—'} · {v.college_name || '—'}
        </p>
      </div>
    );
  return (
    <form class="sf-card" onSubmit={submit}>
      <h1>هوية المؤسسة</h1>
      {!v.configured && (
        <p class="sf-notice">اكتب اسم الجامعة واسم الكلية واحفظهما أولاً: المراحل والمواد تُحفظ مع هوية المؤسسة.</p>
      )}
      <div class="rc-grid">
        <Field form={f} name="university_name" label="اسم الجامعة" />
        <Field form={f} name="college_name" label="اسم الكلية" />
        <Field form={f} name="vendor_name" label="سطر التذييل في الكشوف" />
      </div>
      <FormError text={f.general_error} />
      {notice && (
        <p class="sf-notice" role="status">
          {notice}
        </p>
      )}
      <button class="sf-button" type="submit" disabled={f.busy}>
        حفظ الهوية
      </button>
    </form>
  );
}

// What is waiting for the user's answer to the rename question.
interface Pending {
  question: string;
  list: string[];
  removed: string;
  added: string;
}

type RowAction = { name: string; kind: 'rename' | 'delete' } | null;

function NameList(props: {
  kind: Kind;
  title: string;
  note: string;
  ctx: RecordsCtx;
  view: InstitutionView;
  saved: (v: InstitutionView) => Promise<void>;
}) {
  const { kind, ctx, view } = props;
  const names = view[kind];
  const [adding, set_adding] = useState('');
  const [action, set_action] = useState<RowAction>(null);
  const [rename_to, set_rename_to] = useState('');
  const [busy, set_busy] = useState(false);
  const [failure, set_failure] = useState<Failure | null>(null);
  const [pending, set_pending] = useState<Pending | null>(null);
  const writable = ctx.can_write && view.configured;

  async function put(list: string[], confirm_rename: boolean): Promise<InstitutionView> {
    try {
      return await records.update_institution(update_of(view, kind, list, confirm_rename));
    } catch (e) {
      ctx.refused(e);
      throw e;
    }
  }

  async function apply(list: string[], rename?: { removed: string; added: string }, confirm_rename = false) {
    set_busy(true);
    set_failure(null);
    set_pending(null);
    try {
      await props.saved(await put(list, confirm_rename));
      set_action(null);
      set_adding('');
    } catch (e) {
      const f = e instanceof ApiFailure ? e.failure : failure_of(0, null);
      if (rename && e instanceof ApiFailure && e.status === 409)
        set_pending({ question: f.message, list, removed: rename.removed, added: rename.added });
      else set_failure(f);
    } finally {
      set_busy(false);
    }
  }

  // The other answer to the question: two separate changes, so the server
  // never sees one name go and another come in the same request.
  async function replace(p: Pending) {
    set_busy(true);
    set_failure(null);
    try {
      const without = await put(
        p.list.filter((n) => n !== p.added),
        false,
      );
      await props.saved(without);
      await props.saved(await put(p.list, false));
      set_pending(null);
      set_action(null);
    } catch (e) {
      set_pending(null);
      set_failure(e instanceof ApiFailure ? e.failure : failure_of(0, null));
    } finally {
      set_busy(false);
    }
  }

  function move(i: number, by: number) {
    const list = names.slice();
    const [n] = list.splice(i, 1);
    list.splice(i + by, 0, n);
    apply(list);
  }

  const error_text = failure ? [failure.fields[kind] || '', unplaced(failure, [kind])].filter((t) => t).join('\n') : '';
  const count_of = (name: string) => {
    const c = ctx.counts.find((x) => x.name === name);
    return c ? c.students : null;
  };

  return (
    <div class="sf-card" data-testid={'institution-' + kind}>
      <h1>{props.title}</h1>
      {writable && <p class="sf-muted">{props.note}</p>}
      {names.length === 0 ? (
        <p class="sf-muted">لا شيء بعد.</p>
      ) : (
        <ol class="rc-names">
          {names.map((n, i) => (
            <li key={n}>
              {action && action.name === n && action.kind === 'rename' ? (
                <form
                  class="rc-inline"
                  onSubmit={(ev) => {
                    ev.preventDefault();
                    const to = rename_to.trim();
                    if (!to || to === n) return set_action(null);
                    const list = names.map((x) => (x === n ? to : x));
                    apply(list, { removed: n, added: to });
                  }}
                >
                  <input
                    class="rc-input"
                    aria-label={'الاسم الجديد لـ' + n}
                    value={rename_to}
                    autoFocus
                    onInput={(e) => set_rename_to((e.currentTarget as HTMLInputElement).value)}
                  />
                  <button class="sf-button" type="submit" disabled={busy}>
                    حفظ
                  </button>
                  <button class="sf-button sf-secondary" type="button" onClick={() => set_action(null)} disabled={busy}>
                    إلغاء
                  </button>
                  <NameHistory kind={kind === 'stages' ? 'stage' : 'subject'} name={n} />
                </form>
              ) : (
                <>
                  <span class="rc-name">{n}</span>
                  {kind === 'stages' && count_of(n) !== null && (
                    <span class="sf-muted rc-name-count">
                      <Count n={count_of(n) as number} forms={STUDENTS} />
                    </span>
                  )}
                  {writable && (
                    <span class="rc-row-actions">
                      {kind === 'stages' && (
                        <>
                          <button class="sf-link" aria-label={'تقديم ' + n} disabled={busy || i === 0} onClick={() => move(i, -1)}>
                            ↑
                          </button>
                          <button
                            class="sf-link"
                            aria-label={'تأخير ' + n}
                            disabled={busy || i === names.length - 1}
                            onClick={() => move(i, 1)}
                          >
                            ↓
                          </button>
                        </>
                      )}
                      <button
                        class="sf-link"
                        disabled={busy}
                        onClick={() => (set_rename_to(n), set_failure(null), set_action({ name: n, kind: 'rename' }))}
                      >
                        تعديل الاسم
                      </button>
                      <button
                        class="sf-link rc-danger"
                        disabled={busy}
                        onClick={() => (set_failure(null), set_action({ name: n, kind: 'delete' }))}
                      >
                        حذف
                      </button>
                    </span>
                  )}
                </>
              )}
              {action && action.name === n && action.kind === 'delete' && (
                <div class="rc-confirm" role="alertdialog" aria-label="تأكيد الحذف">
                  <span>
                    حذف «{n}»؟ يُعطَّل ولا تُمحى محاضراته، ويعود إن أُضيف الاسم نفسه لاحقاً.
                    {kind === 'stages' && (count_of(n) || 0) > 0 && (
                      <>
                        {' '}
                        فيها <Count n={count_of(n) as number} forms={STUDENTS} />.
                      </>
                    )}
                  </span>
                  <button
                    class="sf-button rc-danger-button"
                    disabled={busy}
                    onClick={() => apply(names.filter((x) => x !== n))}
                  >
                    نعم، احذف
                  </button>
                  <button class="sf-button sf-secondary" disabled={busy} onClick={() => set_action(null)}>
                    تراجع
                  </button>
                </div>
              )}
            </li>
          ))}
        </ol>
      )}

      {pending && (
        <div class="rc-question" role="alertdialog" aria-label="تصحيح أم استبدال">
          <p>{pending.question}</p>
          <div class="sf-actions">
            <button class="sf-button" disabled={busy} onClick={() => apply(pending.list, undefined, true)}>
              تصحيح اسم: «{pending.removed}» يصير «{pending.added}»
            </button>
            <button class="sf-button sf-secondary" disabled={busy} onClick={() => replace(pending)}>
              استبدال: «{pending.added}» جديد و«{pending.removed}» يُعطَّل
            </button>
            <button class="sf-button sf-secondary" disabled={busy} onClick={() => (set_pending(null), set_action(null))}>
              إلغاء
            </button>
          </div>
        </div>
      )}
      <FormError text={error_text} />

      {writable && (
        <form
          class="rc-inline rc-add"
          onSubmit={(ev) => {
            ev.preventDefault();
            const n = adding.trim();
            if (n) apply([...names, n]);
          }}
        >
          <input
            class="rc-input"
            aria-label={kind === 'stages' ? 'مرحلة جديدة' : 'مادّة جديدة'}
            placeholder={kind === 'stages' ? 'مرحلة جديدة' : 'مادّة جديدة'}
            value={adding}
            onInput={(e) => set_adding((e.currentTarget as HTMLInputElement).value)}
          />
          <button class="sf-button" type="submit" disabled={busy || adding.trim() === ''}>
            إضافة
          </button>
        </form>
      )}
    </div>
  );
}

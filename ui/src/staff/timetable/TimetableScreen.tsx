// The weekly timetable: the week of one stage as a grid (a list of days on a
// phone), entries added and edited with the server's conflict sentence and a
// deliberate choice to add anyway, the import with its report, and today's
// coverage — the lectures expected against the ones held.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { ApiFailure } from '../../lib/http';
import { FormError } from '../form';
import { InstructorRow, instructors } from '../admin/api';
import { records } from '../records/api';
import { group_import_errors } from '../records/report';
import { Num } from '../records/shared';
import { sections, SectionOut } from '../sections/api';
import { Busy, Confirm, failure_from, failure_text, NameSelect, Sentence, Status, useAction } from '../registry/kit';
import { Coverage, timetable, TimetableImport } from './api';
import { DISPLAY_ORDER, EntryIn, EntryOut, hour_after, slot, WEEKDAY_NAMES, week_of } from './logic';
import './timetable.css';

type View = 'week' | 'today' | 'import';

interface Lists {
  stages: string[];
  subjects: string[];
  instructors: InstructorRow[];
  sections: SectionOut[];
}

export function TimetableScreen() {
  const [view, set_view] = useState<View>('week');
  const [lists, set_lists] = useState<Lists | null>(null);
  const [error, set_error] = useState('');
  useEffect(() => {
    Promise.all([records.institution(), instructors.list(), sections.list()])
      .then(([inst, people, secs]) =>
        set_lists({ stages: inst.stages, subjects: inst.subjects, instructors: people.filter((p) => p.is_active), sections: secs }),
      )
      .catch((e) => set_error(failure_text(failure_from(e))));
  }, []);
  const views: { id: View; label: string }[] = [
    { id: 'week', label: 'الأسبوع' },
    { id: 'today', label: 'تغطية اليوم' },
    { id: 'import', label: 'استيراد من ملف' },
  ];
  return (
    <>
      <nav class="rc-tabs rg-subtabs" aria-label="الجدول">
        {views.map((v) => (
          <button
            key={v.id}
            class={'sf-tab' + (v.id === view ? ' is-current' : '')}
            aria-current={v.id === view ? 'page' : undefined}
            onClick={() => set_view(v.id)}
          >
            {v.label}
          </button>
        ))}
      </nav>
      <FormError text={error} />
      {view === 'week' && (lists ? <Week lists={lists} /> : !error && <p class="sf-muted">جارٍ التحميل…</p>)}
      {view === 'today' && <Today />}
      {view === 'import' && <Import />}
    </>
  );
}

type Editing = { kind: 'none' } | { kind: 'add'; weekday: number } | { kind: 'edit'; entry: EntryOut };

function Week({ lists }: { lists: Lists }) {
  const [stage, set_stage] = useState(lists.stages[0] || '');
  const [entries, set_entries] = useState<EntryOut[] | null>(null);
  const [error, set_error] = useState('');
  const [notice, set_notice] = useState('');
  const [editing, set_editing] = useState<Editing>({ kind: 'none' });

  async function load(which = stage) {
    try {
      set_entries(await timetable.list(which));
      set_error('');
    } catch (e) {
      set_error(failure_text(failure_from(e)));
    }
  }
  useEffect(() => {
    set_entries(null);
    set_editing({ kind: 'none' });
    load(stage);
  }, [stage]);

  const week = useMemo(() => week_of(entries || []), [entries]);
  const changed = (message: string) => {
    set_editing({ kind: 'none' });
    set_notice(message);
    load();
  };

  return (
    <div class="sf-card">
      <div class="rc-head">
        <h1>الجدول الأسبوعي</h1>
        <div class="tt-head-tools">
          <NameSelect id="tt-stage" label="المرحلة" value={stage} names={lists.stages} onChange={set_stage} first={{ value: '', label: 'كل المراحل' }} inline />
          <button
            class="sf-button"
            data-testid="add-entry"
            onClick={() => (set_notice(''), set_editing({ kind: 'add', weekday: 6 }))}
            disabled={editing.kind === 'add'}
          >
            إضافة محاضرة
          </button>
        </div>
      </div>
      {editing.kind !== 'none' && (
        <EntryForm
          key={editing.kind === 'edit' ? editing.entry.id : 'add'}
          lists={lists}
          entry={editing.kind === 'edit' ? editing.entry : null}
          stage={stage}
          weekday={editing.kind === 'add' ? editing.weekday : 6}
          done={changed}
          cancel={() => set_editing({ kind: 'none' })}
        />
      )}
      <Status text={notice} />
      <FormError text={error} />
      {entries === null ? (
        !error && <p class="sf-muted">جارٍ التحميل…</p>
      ) : (
        <>
          {entries.length === 0 && (
            <p class="sf-muted">{stage ? 'لا محاضرات في جدول هذه المرحلة بعد.' : 'الجدول فارغ — أضف محاضرة أو استورد ملفاً.'}</p>
          )}
          <div class="tt-week" data-testid="timetable-week">
            {week.map((d) => (
              <section class="tt-day" key={d.weekday} aria-labelledby={'tt-day-' + d.weekday}>
                <h2 id={'tt-day-' + d.weekday}>{d.name}</h2>
                <div class="tt-entries">
                  {d.entries.length === 0 ? (
                    <p class="tt-free">لا محاضرات</p>
                  ) : (
                    d.entries.map((e) => (
                      <EntryCard
                        key={e.id}
                        e={e}
                        all_stages={!stage}
                        edit={() => (set_notice(''), set_editing({ kind: 'edit', entry: e }))}
                        removed={changed}
                      />
                    ))
                  )}
                </div>
              </section>
            ))}
          </div>
        </>
      )}
    </div>
  );
}

function EntryCard(props: { e: EntryOut; all_stages: boolean; edit: () => void; removed: (m: string) => void }) {
  const { e } = props;
  const [asking, set_asking] = useState(false);
  const act = useAction();
  const remove = () =>
    act.run(async () => {
      await timetable.remove(e.id);
      props.removed('حُذفت محاضرة ' + e.subject_name + ' (' + e.weekday_name + ' ' + slot(e) + ').');
    });
  return (
    <article class="tt-entry">
      <p class="tt-slot">
        <bdi dir="ltr">{slot(e)}</bdi>
      </p>
      <p class="tt-subject">{e.subject_name}</p>
      {(props.all_stages || e.study_group) && (
        <p class="tt-meta">
          {props.all_stages && e.stage_name}
          {e.study_group && <> · شعبة {e.study_group}</>}
        </p>
      )}
      {e.instructor_name && <p class="tt-meta">{e.instructor_name}</p>}
      {e.room && <p class="tt-meta">القاعة: {e.room}</p>}
      <span class="rc-row-actions">
        <button class="sf-link" onClick={props.edit} aria-label={'تعديل ' + e.subject_name + ' ' + e.weekday_name + ' ' + slot(e)}>
          تعديل
        </button>
        <button
          class="sf-link rc-danger"
          disabled={asking}
          onClick={() => (act.clear(), set_asking(true))}
          aria-label={'حذف ' + e.subject_name + ' ' + e.weekday_name + ' ' + slot(e)}
        >
          حذف
        </button>
      </span>
      {asking && (
        <Confirm label="تأكيد الحذف" yes="نعم، احذف" busy={act.busy} onYes={remove} onNo={() => set_asking(false)}>
          حذف {e.subject_name} من الجدول نهائياً؟
        </Confirm>
      )}
      <FormError text={act.error} />
    </article>
  );
}

const OTHER = '\u0000other';

function EntryForm(props: {
  lists: Lists;
  entry: EntryOut | null;
  stage: string;
  weekday: number;
  done: (message: string) => void;
  cancel: () => void;
}) {
  const { lists, entry } = props;
  const [v, set_v] = useState<EntryIn>(
    entry
      ? { ...entry }
      : {
          weekday: props.weekday,
          start_time: '08:30',
          end_time: '10:30',
          subject_name: '',
          stage_name: props.stage || lists.stages[0] || '',
          instructor_username: '',
          study_group: '',
          instructor_name: '',
          room: '',
        },
  );
  const known = lists.instructors.some((i) => i.username === v.instructor_username);
  const [who, set_who] = useState(v.instructor_username && known ? v.instructor_username : v.instructor_name ? OTHER : '');
  const [busy, set_busy] = useState(false);
  const [failure, set_failure] = useState<ApiFailure | null>(null);
  const [conflict, set_conflict] = useState('');
  const set = <K extends keyof EntryIn>(k: K, value: EntryIn[K]) => set_v({ ...v, [k]: value });
  const stage_sections = lists.sections.filter((s) => s.stage_name === v.stage_name);

  function body(): EntryIn {
    const person = lists.instructors.find((i) => i.username === who);
    return {
      ...v,
      subject_name: v.subject_name.trim(),
      room: v.room.trim(),
      instructor_username: person ? person.username : '',
      instructor_name: person ? person.full_name : who === OTHER ? v.instructor_name.trim() : '',
    };
  }

  async function save(force: boolean) {
    if (busy) return;
    set_busy(true);
    set_failure(null);
    try {
      const saved = entry ? await timetable.update(entry.id, body(), force) : await timetable.add(body(), force);
      props.done(
        (entry ? 'حُفظت ' : 'أُضيفت ') +
          saved.subject_name +
          ' (' +
          saved.weekday_name +
          ' ' +
          slot(saved) +
          ')' +
          (force ? ' رغم التعارض.' : '.'),
      );
    } catch (e) {
      const f = e instanceof ApiFailure ? e : null;
      // A conflict the user may overrule; anything else (a forced slot
      // already taken included) is only shown.
      if (f && f.status === 409 && !force) set_conflict(f.failure.message);
      else {
        set_conflict('');
        set_failure(f);
        if (!f) set_failure(new ApiFailure(failure_from(e)));
      }
    } finally {
      set_busy(false);
    }
  }

  const fields = failure ? failure.failure.fields : {};
  const err = (k: string) => (fields[k] ? <p class="sf-field-error">{fields[k]}</p> : null);
  const general = failure
    ? [failure.failure.message, ...Object.keys(fields).filter((k) => !(k in v)).map((k) => fields[k])].filter((t) => t).join('\n')
    : '';
  const input = (k: 'room' | 'instructor_name', label: string) => (
    <div class="sf-field">
      <label for={'tt-' + k}>{label}</label>
      <input id={'tt-' + k} value={v[k]} aria-invalid={fields[k] ? 'true' : undefined} onInput={(e) => set(k, (e.currentTarget as HTMLInputElement).value)} />
      {err(k)}
    </div>
  );

  return (
    <form
      class="rc-form"
      data-testid="entry-form"
      onSubmit={(ev) => {
        ev.preventDefault();
        set_conflict('');
        save(false);
      }}
    >
      <h2>{entry ? 'تعديل محاضرة' : 'محاضرة جديدة'}</h2>
      <div class="rc-grid">
        <div class="sf-field">
          <label for="tt-weekday">اليوم</label>
          <select id="tt-weekday" class="rc-select" value={String(v.weekday)} onChange={(e) => set('weekday', Number((e.currentTarget as HTMLSelectElement).value))}>
            {DISPLAY_ORDER.map((d) => (
              <option key={d} value={String(d)}>
                {WEEKDAY_NAMES[d]}
              </option>
            ))}
          </select>
          {err('weekday')}
        </div>
        <div class="sf-field">
          <label for="tt-start">من الساعة</label>
          <input
            id="tt-start"
            type="time"
            dir="ltr"
            value={v.start_time}
            aria-invalid={fields.start_time ? 'true' : undefined}
            onInput={(e) => {
              const start = (e.currentTarget as HTMLInputElement).value;
              set_v({ ...v, start_time: start, end_time: v.end_time > start ? v.end_time : hour_after(start) });
            }}
          />
          {err('start_time')}
        </div>
        <div class="sf-field">
          <label for="tt-end">إلى الساعة</label>
          <input id="tt-end" type="time" dir="ltr" value={v.end_time} aria-invalid={fields.end_time ? 'true' : undefined} onInput={(e) => set('end_time', (e.currentTarget as HTMLInputElement).value)} />
          {err('end_time')}
        </div>
        <div class="sf-field">
          <label for="tt-subject">المادّة</label>
          <input id="tt-subject" list="tt-subjects" value={v.subject_name} aria-invalid={fields.subject_name ? 'true' : undefined} onInput={(e) => set('subject_name', (e.currentTarget as HTMLInputElement).value)} />
          <datalist id="tt-subjects">
            {lists.subjects.map((s) => (
              <option key={s} value={s} />
            ))}
          </datalist>
          {err('subject_name')}
        </div>
        <NameSelect
          id="tt-stage-of"
          label="المرحلة"
          value={v.stage_name}
          names={lists.stages}
          onChange={(name) => set_v({ ...v, stage_name: name, study_group: '' })}
          error={fields.stage_name}
        />
        <div class="sf-field">
          <label for="tt-group">الشعبة</label>
          <select id="tt-group" class="rc-select" value={v.study_group} onChange={(e) => set('study_group', (e.currentTarget as HTMLSelectElement).value)}>
            <option value="">المرحلة كلّها</option>
            {v.study_group && !stage_sections.some((s) => s.code === v.study_group) && <option value={v.study_group}>{v.study_group}</option>}
            {stage_sections.map((s) => (
              <option key={s.id} value={s.code}>
                {s.code}
              </option>
            ))}
          </select>
          {err('study_group')}
        </div>
        <div class="sf-field">
          <label for="tt-who">التدريسيّ</label>
          <select id="tt-who" class="rc-select" value={who} onChange={(e) => set_who((e.currentTarget as HTMLSelectElement).value)}>
            <option value="">— بلا تدريسيّ —</option>
            {lists.instructors.map((i) => (
              <option key={i.username} value={i.username}>
                {i.full_name}
              </option>
            ))}
            <option value={OTHER}>اسم غير مسجَّل…</option>
          </select>
          {err('instructor_username')}
        </div>
        {who === OTHER && input('instructor_name', 'اسم التدريسيّ كما يُكتب')}
        {input('room', 'القاعة')}
      </div>
      {conflict && (
        <div class="rc-question" role="alertdialog" aria-label="تعارض في الجدول" data-testid="conflict">
          <p>
            <Sentence text={conflict} />
          </p>
          <div class="sf-actions">
            <button type="button" class="sf-button rc-danger-button" disabled={busy} onClick={() => save(true)} data-testid="force">
              {entry ? 'احفظها رغم التعارض' : 'أضِفها رغم التعارض'}
            </button>
            <button type="button" class="sf-button sf-secondary" disabled={busy} onClick={() => set_conflict('')}>
              أعدّل الوقت
            </button>
          </div>
        </div>
      )}
      <FormError text={general} />
      <div class="sf-actions">
        <button class="sf-button" type="submit" disabled={busy || !!conflict}>
          {busy ? 'جارٍ الحفظ…' : entry ? 'حفظ' : 'إضافة'}
        </button>
        <button class="sf-button sf-secondary" type="button" onClick={props.cancel} disabled={busy}>
          إلغاء
        </button>
      </div>
    </form>
  );
}

function Today() {
  const [c, set_c] = useState<Coverage | null>(null);
  const act = useAction();
  const load = () => act.run(async () => set_c(await timetable.today()));
  useEffect(() => {
    load();
  }, []);
  return (
    <div class="sf-card" data-testid="coverage">
      <div class="rc-head">
        <h1>
          تغطية اليوم{c && <> — {c.weekday} <bdi dir="ltr">{c.date}</bdi></>}
        </h1>
        <button class="sf-button sf-secondary" onClick={load} disabled={act.busy}>
          {act.busy ? 'جارٍ التحديث…' : 'تحديث'}
        </button>
      </div>
      <FormError text={act.error} />
      {c && (
        <>
          <dl class="rc-counts">
            <div>
              <dt>في الجدول</dt>
              <dd>
                <Num n={c.expected} />
              </dd>
            </div>
            <div>
              <dt>عُقدت</dt>
              <dd>
                <Num n={c.held} />
              </dd>
            </div>
            <div>
              <dt>لم تُعقد</dt>
              <dd>
                <Num n={c.missing.length} />
              </dd>
            </div>
            <div>
              <dt>خارج الجدول</dt>
              <dd>
                <Num n={c.unscheduled.length} />
              </dd>
            </div>
          </dl>
          {c.expected === 0 && c.unscheduled.length === 0 && <p class="sf-muted">لا محاضرات في جدول اليوم.</p>}
          {c.missing.length > 0 && (
            <>
              <h2 class="sc-h2">محاضرات الجدول التي لم تُعقد بعد</h2>
              <div class="rc-table-wrap" tabIndex={0} role="region" aria-label="جدول يمكن تمريره">
                <table class="rc-table">
                  <thead>
                    <tr>
                      <th scope="col">الوقت</th>
                      <th scope="col">المادّة</th>
                      <th scope="col">المرحلة</th>
                      <th scope="col">التدريسيّ</th>
                      <th scope="col">القاعة</th>
                    </tr>
                  </thead>
                  <tbody>
                    {c.missing.map((m, i) => (
                      <tr key={i}>
                        <td>
                          <bdi dir="ltr">{m.slot}</bdi>
                        </td>
                        <td>{m.subject}</td>
                        <td>
                          {m.stage}
                          {m.study_group && <> · {m.study_group}</>}
                        </td>
                        <td>{m.instructor || '—'}</td>
                        <td>{m.room || '—'}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            </>
          )}
          {c.unscheduled.length > 0 && (
            <>
              <h2 class="sc-h2">محاضرات عُقدت خارج الجدول</h2>
              <ul class="rc-problem-list">
                {c.unscheduled.map((u) => (
                  <li key={u.uid}>
                    {u.subject} — {u.stage}
                    {u.instructor && <> — {u.instructor}</>}
                  </li>
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </div>
  );
}

const MAX_TIMETABLE_BYTES = 2097152;
const MSG_TIMETABLE_TOO_LARGE = 'الملف أكبر من ٢ ميغابايت';

function Import() {
  const [file, set_file] = useState<File | null>(null);
  const [replace, set_replace] = useState(false);
  const [asking, set_asking] = useState(false);
  const [report, set_report] = useState<{ file: string; r: TimetableImport } | null>(null);
  const act = useAction();
  const [local_error, set_local_error] = useState('');

  const send = () => {
    if (!file) return;
    set_asking(false);
    set_report(null);
    set_local_error('');
    if (file.size > MAX_TIMETABLE_BYTES) return set_local_error(MSG_TIMETABLE_TOO_LARGE);
    act.run(async () => set_report({ file: file.name, r: await timetable.import(file, replace) }));
  };
  return (
    <div class="sf-card">
      <h1>استيراد الجدول من ملف</h1>
      <p class="sf-muted">
        ملف xlsx أو csv، في أوّل سطر عناوين الأعمدة: اليوم، من، إلى، المادة، المرحلة، التدريسي، القاعة. «إلى» و«التدريسي» و«القاعة»
        اختيارية.
      </p>
      <form
        onSubmit={(ev) => {
          ev.preventDefault();
          if (replace) set_asking(true);
          else send();
        }}
      >
        <div class="sf-field">
          <label for="tt-file">الملف (xlsx أو csv)</label>
          <input
            id="tt-file"
            type="file"
            accept=".xlsx,.xlsm,.csv,.txt"
            disabled={act.busy}
            onChange={(e) => {
              const list = (e.currentTarget as HTMLInputElement).files;
              set_file(list && list.length ? list[0] : null);
              set_report(null);
              act.clear();
            }}
          />
        </div>
        <label class="rc-check">
          <input type="checkbox" checked={replace} disabled={act.busy} onChange={(e) => set_replace((e.currentTarget as HTMLInputElement).checked)} />
          <span>
            استبدال الجدول كلّه
            <span class="rc-note rc-warn"> — تُحذف كل محاضرات الجدول الحالية، من كل المراحل، قبل الاستيراد.</span>
          </span>
        </label>
        {asking && (
          <Confirm label="تأكيد استبدال الجدول" yes="نعم، احذف الجدول واستورد" busy={act.busy} onYes={send} onNo={() => set_asking(false)}>
            سيُحذف الجدول الحالي كلّه ثم يُستورد الملف. متأكّد؟
          </Confirm>
        )}
        <FormError text={local_error || act.error} />
        <div class="sf-actions">
          <button class="sf-button" type="submit" disabled={!file || act.busy || asking}>
            رفع الملف
          </button>
        </div>
        {act.busy && <Busy text="جارٍ رفع الملف ومعالجته…" />}
      </form>
      {report && <ImportReport file={report.file} r={report.r} />}
    </div>
  );
}

function ImportReport({ file, r }: { file: string; r: TimetableImport }) {
  const g = group_import_errors(r.errors || []);
  return (
    <section class="rc-report" aria-live="polite" data-testid="timetable-import-report">
      <h2>
        نتيجة استيراد <bdi dir="ltr">{file}</bdi>
      </h2>
      <dl class="rc-counts">
        <div>
          <dt>أُضيف</dt>
          <dd>
            <Num n={r.inserted} />
          </dd>
        </div>
        <div>
          <dt>تُخطّي</dt>
          <dd>
            <Num n={r.skipped} />
          </dd>
        </div>
      </dl>
      {g.rows.length + g.general.length + g.students.length === 0 ? (
        <p class="sf-notice">لا مشكلات في الملف.</p>
      ) : (
        <>
          {g.rows.length > 0 && (
            <table class="rc-table rc-problems">
              <thead>
                <tr>
                  <th scope="col">السطر</th>
                  <th scope="col">المشكلة</th>
                </tr>
              </thead>
              <tbody>
                {g.rows.map((p, i) => (
                  <tr key={i}>
                    <td>
                      <Num n={p.row} />
                    </td>
                    <td>{p.text}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {g.general.length + g.students.length > 0 && (
            <>
              <h3>صفوف تُخطّيت لتعارضها</h3>
              <ul class="rc-problem-list">
                {[...g.students.map((s) => s.text), ...g.general].map((t, i) => (
                  <li key={i}>
                    <Sentence text={t} />
                  </li>
                ))}
              </ul>
            </>
          )}
          {g.maybe_more && <p class="sf-muted">تُعرض أوّل 20 مشكلة فقط، وقد يكون في الملف غيرها.</p>}
        </>
      )}
    </section>
  );
}

// Starting a lecture: the current timetable lecture as one tap, or subject,
// stage and section picked from what this account teaches.
import { useEffect, useState } from 'preact/hooks';
import { FormError, useForm } from '../form';
import { server_message } from '../kit/work';
import { lecture, SectionOut, SessionOut, TimetableNow } from './api';
import { Choices, groups_for, start_choices, subjects_for } from './logic';
import { Count } from '../Count';
import { MINUTES } from '../../lib/plural';

interface Loaded {
  choices: Choices;
  now: TimetableNow;
  sections: SectionOut[];
  window_minutes: number | null;
}

export function StartLecture(props: { started: (s: SessionOut) => void }) {
  const [loaded, set_loaded] = useState<Loaded | null>(null);
  const [load_error, set_load_error] = useState('');
  // The kit carries the request state and the server's sentences per field;
  // the three picks move together, so their values live here.
  const f = useForm({ subject_name: '', stage_name: '', study_group: '' });
  const [pick, set_pick] = useState({ subject_name: '', stage_name: '', study_group: '' });

  async function load() {
    set_load_error('');
    try {
      const [options, now, sections, window_minutes] = await Promise.all([
        lecture.options(),
        lecture.timetable_now().catch((): TimetableNow => ({ found: false })),
        lecture.sections().catch((): SectionOut[] => []),
        lecture.defaults().then(
          (d) => d.checkin_window_minutes,
          () => null,
        ),
      ]);
      const full = options.matched ? null : await lecture.institution();
      set_loaded({ choices: start_choices(options, full), now, sections, window_minutes });
    } catch (e) {
      set_load_error(server_message(e));
    }
  }

  useEffect(() => {
    load();
  }, []);

  if (!loaded)
    return (
      <div class="sf-card">
        {load_error ? (
          <>
            <FormError text={load_error} />
            <button class="sf-button" onClick={load}>
              أعد المحاولة
            </button>
          </>
        ) : (
          <p class="sf-muted">جارٍ التحميل…</p>
        )}
      </div>
    );

  const { choices, now, sections, window_minutes } = loaded;
  const stage = pick.stage_name;
  const subjects = subjects_for(choices, stage);
  const groups = groups_for(sections, stage);

  function pick_stage(value: string) {
    const next = { ...pick, stage_name: value, study_group: '' };
    const allowed = subjects_for(choices, value);
    if (next.subject_name && allowed.indexOf(next.subject_name) < 0) next.subject_name = '';
    if (!next.subject_name && allowed.length === 1) next.subject_name = allowed[0];
    set_pick(next);
  }

  function start(subject: string, stage_name: string, group: string) {
    f.run(async () => props.started(await lecture.start(subject, stage_name, group)));
  }

  const submit = (ev: Event) => {
    ev.preventDefault();
    start(pick.subject_name, pick.stage_name, pick.study_group);
  };

  const nothing_to_pick = choices.stages.length === 0 && choices.subjects.length === 0;

  return (
    <div class="lc-start">
      {now.found && (
        <div class="sf-card lc-now">
          <p class="lc-now-line">
            محاضرتك الآن في الجدول: <strong>{now.subject_name}</strong> — {now.stage_name}
            {' · '}
            <bdi dir="ltr">{now.slot}</bdi>
            {now.room && <> · {now.room}</>}
          </p>
          <button
            class="sf-button lc-big-button"
            data-testid="start-from-timetable"
            disabled={f.busy}
            onClick={() => start(now.subject_name, now.stage_name, '')}
          >
            ابدأ «{now.subject_name}» الآن
          </button>
        </div>
      )}
      <form class="sf-card" onSubmit={submit}>
        <h1>بدء محاضرة</h1>
        {nothing_to_pick && <p class="sf-notice">لا مراحل ولا مواد مسجَّلة بعد. أضفها من قسم «الطلبة والمراحل».</p>}
        <div class="lc-picks">
          <Pick
            id="pick-stage"
            label="المرحلة"
            value={stage}
            error={f.field_error('stage_name')}
            empty="اختر المرحلة"
            options={choices.stages.map((s) => ({ value: s, label: s }))}
            onChange={pick_stage}
          />
          <Pick
            id="pick-subject"
            label="المادة"
            value={pick.subject_name}
            error={f.field_error('subject_name')}
            empty="اختر المادة"
            options={subjects.map((s) => ({ value: s, label: s }))}
            onChange={(v) => set_pick({ ...pick, subject_name: v })}
          />
          <Pick
            id="pick-group"
            label="الشعبة"
            value={pick.study_group}
            error={f.field_error('study_group')}
            empty="كل المرحلة (محاضرة مشترَكة)"
            options={groups.map((g) => ({ value: g.code, label: g.title ? g.code + ' — ' + g.title : g.code }))}
            onChange={(v) => set_pick({ ...pick, study_group: v })}
          />
        </div>
        {window_minutes !== null && (
          <p class="sf-muted lc-window-note" data-testid="window-note">
            يبقى التسجيل مفتوحاً <Count n={window_minutes} forms={MINUTES} /> بعد أوّل تسجيل حضور ثم يُغلق، وتستطيع
            تمديده أو إغلاقه من شاشة المحاضرة.
          </p>
        )}
        <FormError text={f.general_error} />
        <button
          class="sf-button lc-big-button"
          type="submit"
          data-testid="start-lecture"
          disabled={f.busy || !pick.subject_name || !pick.stage_name}
        >
          ابدأ المحاضرة
        </button>
      </form>
    </div>
  );
}

function Pick(props: {
  id: string;
  label: string;
  value: string;
  error: string;
  empty: string;
  options: { value: string; label: string }[];
  onChange: (v: string) => void;
}) {
  return (
    <div class="sf-field">
      <label for={props.id}>{props.label}</label>
      <select
        id={props.id}
        data-testid={props.id}
        class="lc-select"
        value={props.value}
        aria-invalid={props.error ? 'true' : undefined}
        onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
      >
        <option value="">{props.empty}</option>
        {props.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      {props.error && <p class="sf-field-error">{props.error}</p>}
    </div>
  );
}

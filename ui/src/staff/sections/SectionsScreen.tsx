// Sections of a stage: create one or many, see who is in each, place
// students by hand from a date, distribute the stage with a preview of the
// result, retire a section. Everything works on the chosen stage.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { FormError } from '../form';
import { records, StudentOut } from '../records/api';
import { page_of } from '../records/paging';
import { Num } from '../records/shared';
import { Busy, Confirm, NameSelect, Status, failure_from, failure_text, useAction } from '../registry/kit';
import { Pager } from '../registry/Pager';
import { sections, SectionOut } from './api';
import { bulk_codes, Membership, parse_numbers, preview_distribution, to_place } from './logic';
import './sections.css';

interface StageData {
  sections: SectionOut[];
  members: Membership[];
  students: StudentOut[];
}

export function SectionsScreen() {
  const [stages, set_stages] = useState<string[] | null>(null);
  const [stage, set_stage] = useState('');
  const [data, set_data] = useState<StageData | null>(null);
  const [error, set_error] = useState('');
  const [notice, set_notice] = useState('');

  useEffect(() => {
    records
      .institution()
      .then((v) => {
        set_stages(v.stages);
        if (v.stages.length) set_stage(v.stages[0]);
      })
      .catch((e) => set_error(failure_text(failure_from(e))));
  }, []);

  async function load(which = stage) {
    if (!which) return;
    try {
      const [all, members, students] = await Promise.all([
        sections.list(),
        sections.members(which),
        records.students(which),
      ]);
      set_data({ sections: all.filter((s) => s.stage_name === which), members, students });
      set_error('');
    } catch (e) {
      set_error(failure_text(failure_from(e)));
    }
  }
  useEffect(() => {
    set_data(null);
    set_notice('');
    load(stage);
  }, [stage]);

  const changed = async (message: string) => {
    set_notice(message);
    await load();
  };

  if (stages === null)
    return <div class="sf-card">{error ? <FormError text={error} /> : <p class="sf-muted">جارٍ التحميل…</p>}</div>;
  if (stages.length === 0)
    return (
      <div class="sf-card">
        <h1>الشُّعَب</h1>
        <p class="sf-muted">لا مراحل معرّفة بعد — أضفها من «الطلبة والمراحل ← هوية المؤسسة» أوّلاً.</p>
      </div>
    );

  return (
    <>
      <div class="sf-card">
        <div class="rc-head">
          <h1>الشُّعَب</h1>
          <NameSelect id="sc-stage" label="المرحلة" value={stage} names={stages} onChange={set_stage} inline />
        </div>
        <Status text={notice} />
        <FormError text={error} />
        {data === null ? (
          !error && <p class="sf-muted">جارٍ التحميل…</p>
        ) : (
          <SectionList stage={stage} data={data} changed={changed} />
        )}
      </div>
      {data && (
        <>
          <CreateSections key={'c' + stage} stage={stage} changed={changed} />
          <Distribute key={'d' + stage} stage={stage} data={data} changed={changed} />
          <Assign key={'a' + stage} stage={stage} data={data} changed={changed} />
        </>
      )}
    </>
  );
}

function SectionList(props: { stage: string; data: StageData; changed: (m: string) => Promise<void> }) {
  const { data } = props;
  const [open, set_open] = useState('');
  const placed = new Set(data.members.map((m) => m.student_no)).size;
  if (data.sections.length === 0)
    return (
      <p class="sf-muted">
        لا شُعَب لهذه المرحلة بعد. فيها <Num n={data.students.length} /> طالباً — أنشئ الشُّعَب أدناه.
      </p>
    );
  return (
    <>
      <p class="sf-muted rc-count">
        <Num n={data.sections.length} /> شعبة · <Num n={data.students.length} /> طالباً في المرحلة، منهم{' '}
        <Num n={placed} /> في شُعَب.
      </p>
      <ul class="sc-list" data-testid="sections-list">
        {data.sections.map((s) => (
          <SectionItem
            key={s.id}
            s={s}
            open={open === s.code}
            toggle={() => set_open(open === s.code ? '' : s.code)}
            members={data.members.filter((m) => m.code === s.code)}
            changed={props.changed}
          />
        ))}
      </ul>
    </>
  );
}

function SectionItem(props: {
  s: SectionOut;
  open: boolean;
  toggle: () => void;
  members: Membership[];
  changed: (m: string) => Promise<void>;
}) {
  const { s } = props;
  const [asking, set_asking] = useState(false);
  const [page, set_page] = useState(1);
  const act = useAction();
  const shown = page_of(props.members, page);
  const retire = () =>
    act.run(async () => {
      await sections.retire(s.id);
      await props.changed('أُوقفت الشعبة «' + s.code + '». تبقى محاضراتها الماضية بحالها.');
    });
  const panel = 'sc-members-' + s.id;
  return (
    <li class="sc-item">
      <div class="sc-row">
        <span class="sc-code">{s.code}</span>
        {s.title && <span class="sf-muted">{s.title}</span>}
        <span class="sf-muted">
          <Num n={s.members} /> عضواً
        </span>
        <span class="rc-row-actions">
          <button class="sf-link" aria-expanded={props.open} aria-controls={panel} onClick={props.toggle}>
            {props.open ? 'إخفاء الأعضاء' : 'الأعضاء'}
          </button>
          <button class="sf-link rc-danger" disabled={asking} onClick={() => (act.clear(), set_asking(true))}>
            إيقاف
          </button>
        </span>
      </div>
      {asking && (
        <Confirm label="تأكيد إيقاف الشعبة" yes="نعم، أوقفها" busy={act.busy} onYes={retire} onNo={() => set_asking(false)}>
          إيقاف الشعبة «{s.code}»؟ لا تُحذف: محاضراتها الماضية وعضويّاتها تبقى، ولا تظهر في الاختيار بعد الآن.
        </Confirm>
      )}
      <FormError text={act.error} />
      {props.open && (
        <div id={panel} class="sc-members">
          {props.members.length === 0 ? (
            <p class="sf-muted">لا أعضاء في هذه الشعبة بعد.</p>
          ) : (
            <>
              <div class="rc-table-wrap" tabIndex={0} role="region" aria-label="جدول يمكن تمريره">
                <table class="rc-table">
                  <thead>
                    <tr>
                      <th scope="col">الرقم الجامعي</th>
                      <th scope="col">الاسم</th>
                      <th scope="col">من</th>
                      <th scope="col">إلى</th>
                    </tr>
                  </thead>
                  <tbody>
                    {shown.items.map((m) => (
                      <tr key={m.student_no + m.from_date}>
                        <td>
                          <bdi dir="ltr">{m.student_no}</bdi>
                        </td>
                        <td>{m.full_name}</td>
                        <td>{m.from_date ? <bdi dir="ltr">{m.from_date}</bdi> : 'بداية الفصل'}</td>
                        <td>{m.to_date ? <bdi dir="ltr">{m.to_date}</bdi> : 'مستمرّ'}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
              <Pager page={shown} go={set_page} />
            </>
          )}
        </div>
      )}
    </li>
  );
}

function CreateSections(props: { stage: string; changed: (m: string) => Promise<void> }) {
  const [how, set_how] = useState<'names' | 'count'>('names');
  const [names, set_names] = useState('');
  const [count, set_count] = useState('2');
  const [prefix, set_prefix] = useState('مجموعة');
  const [start_at, set_start_at] = useState('1');
  const act = useAction();
  const n = Number(count);
  const s = Number(start_at);
  const codes =
    how === 'names' ? bulk_codes(names, 0, '', 1) : bulk_codes('', Number.isFinite(n) ? n : 0, prefix, Number.isFinite(s) ? s : 1);
  const submit = (ev: Event) => {
    ev.preventDefault();
    act.run(async () => {
      if (how === 'names' && codes.length === 1) {
        // One section through the single path, whose refusal of an existing code speaks for itself.
        await sections.create(props.stage, codes[0]);
        set_names('');
        return props.changed('أُنشئت الشعبة «' + codes[0] + '».');
      }
      const r = await sections.bulk({
        stage_name: props.stage,
        names: how === 'names' ? names : '',
        count: how === 'count' ? n : 0,
        prefix,
        start_at: s,
      });
      set_names('');
      await props.changed('أُنشئت ' + r.created + ' شعبة من ' + r.total + ' (الموجود منها تُرك كما هو).');
    });
  };
  return (
    <form class="sf-card" onSubmit={submit} data-testid="create-sections">
      <h1>إنشاء شُعَب</h1>
      <fieldset class="rg-choice">
        <legend>الطريقة</legend>
        <label class="rc-check">
          <input type="radio" name="sc-how" checked={how === 'names'} onChange={() => set_how('names')} />
          <span>بالأسماء</span>
        </label>
        <label class="rc-check">
          <input type="radio" name="sc-how" checked={how === 'count'} onChange={() => set_how('count')} />
          <span>بالترقيم</span>
        </label>
      </fieldset>
      {how === 'names' ? (
        <div class="sf-field">
          <label for="sc-names">أسماء الشُّعَب</label>
          <textarea
            id="sc-names"
            class="rg-textarea"
            rows={3}
            value={names}
            onInput={(e) => set_names((e.currentTarget as HTMLTextAreaElement).value)}
          />
          <p class="rc-note">افصل بينها بفاصلة أو فاصلة عربية «،» أو سطر جديد. مثال: أ، ب، ج</p>
        </div>
      ) : (
        <div class="rc-grid">
          <div class="sf-field">
            <label for="sc-count">العدد</label>
            <input id="sc-count" type="number" min={1} max={200} dir="ltr" value={count} onInput={(e) => set_count((e.currentTarget as HTMLInputElement).value)} />
          </div>
          <div class="sf-field">
            <label for="sc-prefix">البادئة</label>
            <input id="sc-prefix" value={prefix} onInput={(e) => set_prefix((e.currentTarget as HTMLInputElement).value)} />
          </div>
          <div class="sf-field">
            <label for="sc-start">يبدأ الترقيم من</label>
            <input id="sc-start" type="number" min={0} max={999} dir="ltr" value={start_at} onInput={(e) => set_start_at((e.currentTarget as HTMLInputElement).value)} />
          </div>
        </div>
      )}
      {codes.length > 0 && (
        <p class="sc-preview" aria-live="polite">
          سيُطلب <Num n={codes.length} />:{' '}
          {codes.slice(0, 30).map((c) => (
            <span class="sc-chip" key={c}>
              {c}
            </span>
          ))}
          {codes.length > 30 && <span class="sf-muted"> …</span>}
        </p>
      )}
      <FormError text={act.error} />
      <button class="sf-button" type="submit" disabled={act.busy || codes.length === 0}>
        {act.busy ? 'جارٍ الإنشاء…' : 'إنشاء'}
      </button>
    </form>
  );
}

function Distribute(props: { stage: string; data: StageData; changed: (m: string) => Promise<void> }) {
  const { data } = props;
  const [mode, set_mode] = useState<'sequential' | 'roundrobin'>('sequential');
  const [from_date, set_from_date] = useState('');
  const [only_unassigned, set_only_unassigned] = useState(true);
  const act = useAction();
  const pool = useMemo(() => to_place(data.students, data.members, only_unassigned), [data, only_unassigned]);
  const blocks = useMemo(
    () => preview_distribution(pool, data.sections.map((s) => s.code), mode),
    [pool, data.sections, mode],
  );
  const go = () =>
    act.run(async () => {
      const r = await sections.distribute(props.stage, mode, from_date, only_unassigned);
      await props.changed('وُزّع ' + r.placed + ' طالباً على ' + r.sections + ' شعبة.');
    });
  return (
    <section class="sf-card" data-testid="distribute">
      <h1>توزيع المرحلة على شُعَبها</h1>
      {data.sections.length === 0 ? (
        <p class="sf-muted">أنشئ شُعَب المرحلة أوّلاً.</p>
      ) : (
        <>
          <fieldset class="rg-choice">
            <legend>الترتيب</legend>
            <label class="rc-check">
              <input type="radio" name="sc-mode" checked={mode === 'sequential'} onChange={() => set_mode('sequential')} />
              <span>بالتتابع — كتل متتالية بترتيب القائمة</span>
            </label>
            <label class="rc-check">
              <input type="radio" name="sc-mode" checked={mode === 'roundrobin'} onChange={() => set_mode('roundrobin')} />
              <span>بالتناوب — طالب لكل شعبة بالدور</span>
            </label>
          </fieldset>
          <div class="rc-grid">
            <div class="sf-field">
              <label for="sc-dist-from">من تاريخ</label>
              <input id="sc-dist-from" type="date" dir="ltr" value={from_date} onInput={(e) => set_from_date((e.currentTarget as HTMLInputElement).value)} />
              <p class="rc-note">فارغ: من بداية الفصل.</p>
            </div>
          </div>
          <label class="rc-check">
            <input type="checkbox" checked={only_unassigned} onChange={(e) => set_only_unassigned((e.currentTarget as HTMLInputElement).checked)} />
            <span>
              غير الموزَّعين فقط
              {!only_unassigned && (
                <span class="rc-note rc-warn"> — من له شعبة يُضاف إلى شعبة ثانية ولا تُغلق الأولى.</span>
              )}
            </span>
          </label>
          <h2 class="sc-h2">النتيجة المتوقّعة</h2>
          {pool.length === 0 ? (
            <p class="sf-muted" data-testid="distribute-preview">لا طلبة للتوزيع — كل طلبة المرحلة في شُعَب.</p>
          ) : (
            <div class="rc-table-wrap" tabIndex={0} role="region" aria-label="جدول يمكن تمريره">
              <table class="rc-table" data-testid="distribute-preview">
                <thead>
                  <tr>
                    <th scope="col">الشعبة</th>
                    <th scope="col">العدد</th>
                    <th scope="col">{mode === 'sequential' ? 'من الطالب' : 'أوّلهم'}</th>
                    <th scope="col">{mode === 'sequential' ? 'إلى الطالب' : 'آخرهم'}</th>
                  </tr>
                </thead>
                <tbody>
                  {blocks.map((b) => (
                    <tr key={b.code}>
                      <td>{b.code}</td>
                      <td>
                        <Num n={b.count} />
                      </td>
                      <td>{b.first ? <StudentCell s={b.first} /> : '—'}</td>
                      <td>{b.last ? <StudentCell s={b.last} /> : '—'}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
          <FormError text={act.error} />
          <button class="sf-button sc-go" onClick={go} disabled={act.busy || pool.length === 0} data-testid="distribute-go">
            وزّع <Num n={pool.length} /> طالباً على <Num n={data.sections.length} /> شعبة
          </button>
          {act.busy && <Busy text="جارٍ التوزيع…" />}
        </>
      )}
    </section>
  );
}

function StudentCell({ s }: { s: { student_no: string; full_name: string } }) {
  return (
    <>
      <bdi dir="ltr">{s.student_no}</bdi> {s.full_name}
    </>
  );
}

function Assign(props: { stage: string; data: StageData; changed: (m: string) => Promise<void> }) {
  const { data } = props;
  const [picked, set_code] = useState('');
  // The sections come and go while the card stays: a code no longer listed falls back to the first.
  const code = data.sections.some((s) => s.code === picked) ? picked : data.sections.length ? data.sections[0].code : '';
  const [text, set_text] = useState('');
  const [from_date, set_from_date] = useState('');
  const act = useAction();
  const numbers = parse_numbers(text);
  const known = useMemo(() => new Set(data.students.map((s) => s.student_no)), [data.students]);
  const unknown = numbers.filter((n) => !known.has(n));
  if (data.sections.length === 0) return null;
  const submit = (ev: Event) => {
    ev.preventDefault();
    act.run(async () => {
      const r = await sections.assign(props.stage, code, numbers, from_date);
      set_text('');
      await props.changed('وُضع ' + r.assigned + ' طالباً في الشعبة «' + code + '».');
    });
  };
  return (
    <form class="sf-card" onSubmit={submit} data-testid="assign">
      <h1>نقل طلبة إلى شعبة</h1>
      <div class="rc-grid">
        <div class="sf-field">
          <label for="sc-assign-code">الشعبة</label>
          <select id="sc-assign-code" class="rc-select" value={code} onChange={(e) => set_code((e.currentTarget as HTMLSelectElement).value)}>
            {data.sections.map((s) => (
              <option key={s.id} value={s.code}>
                {s.code}
              </option>
            ))}
          </select>
        </div>
        <div class="sf-field">
          <label for="sc-assign-from">من تاريخ</label>
          <input id="sc-assign-from" type="date" dir="ltr" value={from_date} onInput={(e) => set_from_date((e.currentTarget as HTMLInputElement).value)} />
          <p class="rc-note">مع تاريخ: تُغلق شعبته السابقة في اليوم الذي قبله. فارغ: الشعبة الجديدة له طوال الفصل.</p>
        </div>
      </div>
      <div class="sf-field">
        <label for="sc-assign-numbers">الأرقام الجامعية</label>
        <textarea
          id="sc-assign-numbers"
          class="rg-textarea"
          dir="ltr"
          rows={3}
          value={text}
          onInput={(e) => set_text((e.currentTarget as HTMLTextAreaElement).value)}
        />
        <p class="rc-note">
          رقم في كل سطر أو بينها فواصل. {numbers.length > 0 && <>عُرف <Num n={numbers.length - unknown.length} /> من <Num n={numbers.length} />.</>}
        </p>
        {unknown.length > 0 && (
          <p class="rc-note rc-warn">
            ليست في هذه المرحلة وستُترك: <bdi dir="ltr">{unknown.slice(0, 10).join('، ')}</bdi>
            {unknown.length > 10 && ' …'}
          </p>
        )}
      </div>
      <FormError text={act.error} />
      <button class="sf-button" type="submit" disabled={act.busy || numbers.length === 0 || !code}>
        {act.busy ? 'جارٍ النقل…' : 'نقل إلى الشعبة'}
      </button>
    </form>
  );
}

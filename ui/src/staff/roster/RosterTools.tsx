// The registry office's whole-roster work: moving students between stages
// at the end of a year (always with a scope: a source stage or the listed
// numbers) and clearing the roster for a new year behind the typed college
// name. A student with attendance history is deactivated, never deleted.
import { useEffect, useState } from 'preact/hooks';
import { FormError } from '../form';
import { records } from '../records/api';
import { Num, RecordsCtx } from '../records/shared';
import { Busy, Confirm, NameSelect, Status, useAction } from '../registry/kit';
import { parse_numbers } from '../sections/logic';
import { roster } from './api';
import '../registry/focus.css';
import '../registry/registry.css';

export function RosterTools({ ctx }: { ctx: RecordsCtx }) {
  // A paired room receives its roster: the banner above says so.
  if (!ctx.can_write) return null;
  return (
    <>
      <StageMove ctx={ctx} />
      <ClearRoster ctx={ctx} />
    </>
  );
}

// A refusal passes the records screen first: a paired room's turns every screen read-only.
function watched(ctx: RecordsCtx, work: () => Promise<void>): () => Promise<void> {
  return async () => {
    try {
      await work();
    } catch (e) {
      ctx.refused(e);
      throw e;
    }
  };
}

function StageMove({ ctx }: { ctx: RecordsCtx }) {
  const [scope, set_scope] = useState<'stage' | 'numbers'>('stage');
  const [from_stage, set_from_stage] = useState(ctx.stages[0] || '');
  const [text, set_text] = useState('');
  const [to_stage, set_to_stage] = useState(ctx.stages[1] || ctx.stages[0] || '');
  const [asking, set_asking] = useState(false);
  const [notice, set_notice] = useState('');
  const act = useAction();
  const numbers = parse_numbers(text);
  const count = ctx.counts.find((c) => c.name === from_stage);
  const how_many = scope === 'stage' ? (count ? count.students : 0) : numbers.length;
  const ready = !!to_stage && (scope === 'stage' ? !!from_stage && from_stage !== to_stage : numbers.length > 0);
  const move = () =>
    act.run(
      watched(ctx, async () => {
        const r = await roster.move({
          student_nos: scope === 'numbers' ? numbers : [],
          from_stage: scope === 'stage' ? from_stage : '',
          to_stage,
        });
        set_asking(false);
        set_text('');
        set_notice('نُقل ' + r.moved + ' طالباً إلى «' + r.to_stage + '».');
        await ctx.refresh();
      }),
    );
  return (
    <div class="sf-card" data-testid="stage-move">
      <h1>نقل الطلبة بين المراحل</h1>
      <p class="sf-muted">ترحيل آخر السنة: طلبة مرحلة كاملة أو أرقام محدّدة إلى مرحلة أخرى.</p>
      <fieldset class="rg-choice">
        <legend>من يُنقل</legend>
        <label class="rc-check">
          <input type="radio" name="rt-scope" checked={scope === 'stage'} onChange={() => set_scope('stage')} />
          <span>كل طلبة مرحلة</span>
        </label>
        <label class="rc-check">
          <input type="radio" name="rt-scope" checked={scope === 'numbers'} onChange={() => set_scope('numbers')} />
          <span>أرقام جامعية محدّدة</span>
        </label>
      </fieldset>
      <div class="rc-grid">
        {scope === 'stage' && (
          <NameSelect id="rt-from" label="من المرحلة" value={from_stage} names={ctx.stages} onChange={set_from_stage} />
        )}
        <NameSelect id="rt-to" label="إلى المرحلة" value={to_stage} names={ctx.stages} onChange={set_to_stage} />
      </div>
      {scope === 'numbers' && (
        <div class="sf-field">
          <label for="rt-numbers">الأرقام الجامعية</label>
          <textarea id="rt-numbers" class="rg-textarea" dir="ltr" rows={3} value={text} onInput={(e) => set_text((e.currentTarget as HTMLTextAreaElement).value)} />
          <p class="rc-note">
            رقم في كل سطر أو بينها فواصل{numbers.length > 0 && <> — <Num n={numbers.length} /> رقماً</>}.
          </p>
        </div>
      )}
      {asking && (
        <Confirm label="تأكيد النقل" yes="نعم، انقل" danger={false} busy={act.busy} onYes={move} onNo={() => set_asking(false)}>
          {scope === 'stage' ? (
            <>
              نقل <Num n={how_many} /> طالباً من «{from_stage}» إلى «{to_stage}»؟
            </>
          ) : (
            <>
              نقل <Num n={how_many} /> طالباً محدَّداً إلى «{to_stage}»؟
            </>
          )}
        </Confirm>
      )}
      <Status text={notice} />
      <FormError text={act.error} />
      <button class="sf-button" onClick={() => (act.clear(), set_notice(''), set_asking(true))} disabled={!ready || asking || act.busy}>
        نقل
      </button>
      {act.busy && <Busy text="جارٍ النقل…" />}
    </div>
  );
}

function ClearRoster({ ctx }: { ctx: RecordsCtx }) {
  const [stage, set_stage] = useState('');
  const [typed, set_typed] = useState('');
  const [notice, set_notice] = useState('');
  const act = useAction();
  const [college, set_college] = useState<string | null>(null);
  useEffect(() => {
    records
      .institution()
      .then((v) => set_college(v.college_name))
      .catch(() => set_college(''));
  }, []);
  const clear = () =>
    act.run(
      watched(ctx, async () => {
        const r = await roster.clear(typed, stage);
        set_typed('');
        set_notice(r.detail);
        await ctx.refresh();
      }),
    );
  return (
    <div class="sf-card rt-danger-zone" data-testid="clear-roster">
      <h1>مسح سجلّ الطلبة لسنة جديدة</h1>
      <p>
        يُحذف كل طالب لا سجلّ حضور له، ويُعطَّل من له سجلّ (فتبقى التقارير الماضية صحيحة). لا تراجع عن الحذف.
      </p>
      <div class="rc-grid">
        <NameSelect id="rt-clear-stage" label="النطاق" value={stage} names={ctx.stages} onChange={set_stage} first={{ value: '', label: 'كل المراحل' }} />
        <div class="sf-field">
          <label for="rt-confirm">للتأكيد اكتب اسم الكلية{college ? <> كما هو: «{college}»</> : ''}</label>
          <input id="rt-confirm" autoComplete="off" value={typed} onInput={(e) => set_typed((e.currentTarget as HTMLInputElement).value)} />
        </div>
      </div>
      <Status text={notice} />
      <FormError text={act.error} />
      <button class="sf-button rc-danger-button" onClick={clear} disabled={act.busy || typed.trim() === ''}>
        {stage ? 'امسح طلبة «' + stage + '»' : 'امسح سجلّ الطلبة كلّه'}
      </button>
      {act.busy && <Busy text="جارٍ المسح…" />}
    </div>
  );
}

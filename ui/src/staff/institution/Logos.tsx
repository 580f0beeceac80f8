// The two logos printed on every official sheet: upload (PNG, JPG, GIF or
// WebP, under 300 KB), preview, remove. Each change sends the stored names
// with the one logo; the other stays as it is.
import { useState } from 'preact/hooks';
import { FormError } from '../form';
import type { InstitutionView } from '../records/api';
import { records } from '../records/api';
import { update_of } from '../records/InstitutionLists';
import type { RecordsCtx } from '../records/shared';
import { Confirm, Status, useAction } from '../registry/kit';
import { logo_problem, read_as_data_uri } from './logo';
import './institution.css';

type Which = 'university_logo' | 'college_logo';

export function Logos(props: { ctx: RecordsCtx; view: InstitutionView; saved: (v: InstitutionView) => Promise<void> }) {
  const { view } = props;
  if (!props.ctx.can_write && !view.university_logo && !view.college_logo) return null;
  return (
    <div class="sf-card" data-testid="logos">
      <h1>الشعاران</h1>
      <p class="sf-muted">يُطبعان في رأس كل كشف رسمي. صورة PNG أو JPG أصغر من 300 كيلوبايت.</p>
      {!view.configured && props.ctx.can_write && <p class="sf-notice">احفظ اسم الجامعة واسم الكلية أوّلاً.</p>}
      <div class="lg-pair">
        <LogoSlot which="university_logo" label="شعار الجامعة" {...props} />
        <LogoSlot which="college_logo" label="شعار الكلية" {...props} />
      </div>
    </div>
  );
}

function LogoSlot(props: {
  which: Which;
  label: string;
  ctx: RecordsCtx;
  view: InstitutionView;
  saved: (v: InstitutionView) => Promise<void>;
}) {
  const { which, view, ctx } = props;
  const current = view[which];
  const [asking, set_asking] = useState(false);
  const [local, set_local] = useState('');
  const [notice, set_notice] = useState('');
  const act = useAction();
  const writable = ctx.can_write && view.configured;

  const put = (value: string, message: string) =>
    act.run(async () => {
      try {
        const out = await records.update_institution({ ...update_of(view, null, null), [which]: value });
        await props.saved(out);
        set_asking(false);
        set_notice(message);
      } catch (e) {
        ctx.refused(e);
        throw e;
      }
    });

  async function picked(input: HTMLInputElement) {
    const file = input.files && input.files.length ? input.files[0] : null;
    input.value = '';
    set_local('');
    set_notice('');
    act.clear();
    if (!file) return;
    let uri = '';
    try {
      uri = await read_as_data_uri(file);
    } catch {
      return set_local('تعذّرت قراءة الملف.');
    }
    const problem = logo_problem(uri);
    if (problem) return set_local(problem);
    put(uri, 'حُفظ ' + props.label + '.');
  }

  const id = 'lg-' + which;
  return (
    <section class="lg-slot" aria-labelledby={id + '-title'}>
      <h2 id={id + '-title'}>{props.label}</h2>
      <div class="lg-frame">
        {current ? <img src={current} alt={props.label} /> : <span class="sf-muted">لا شعار</span>}
      </div>
      {writable && (
        <div class="lg-actions">
          <label class={'sf-button sf-secondary lg-upload' + (act.busy ? ' is-busy' : '')}>
            {act.busy ? 'جارٍ الحفظ…' : current ? 'استبدال الصورة' : 'رفع صورة'}
            <input
              id={id}
              type="file"
              accept="image/png,image/jpeg,image/gif,image/webp"
              disabled={act.busy}
              onChange={(e) => picked(e.currentTarget as HTMLInputElement)}
            />
          </label>
          {current && (
            <button class="sf-link rc-danger" disabled={asking || act.busy} onClick={() => (act.clear(), set_asking(true))}>
              إزالة
            </button>
          )}
        </div>
      )}
      {asking && (
        <Confirm label="تأكيد إزالة الشعار" yes="نعم، أزل" busy={act.busy} onYes={() => put('', 'أُزيل ' + props.label + '.')} onNo={() => set_asking(false)}>
          إزالة {props.label}؟ تُطبع الكشوف بدونه.
        </Confirm>
      )}
      <Status text={notice} />
      <FormError text={local || act.error} />
    </section>
  );
}

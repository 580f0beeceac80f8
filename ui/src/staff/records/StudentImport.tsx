// Importing the roster from a spreadsheet or CSV file: the template to fill
// in, the file with its default stage and the replace choice, and then the
// server's report — counts, the columns it recognised, and each problem as
// the server wrote it.
import { useState } from 'preact/hooks';
import { FormError } from '../form';
import { server_message } from '../kit/work';
import { records } from './api';
import { COLUMN_LABELS, group_import_errors, import_counts, ImportResult, missing_by_row } from './report';
import { Num, RecordsCtx } from './shared';
import { Confirm } from '../registry/kit';

// The server refuses anything larger with this sentence; saying it before a
// long upload spares the wait, and a refused upload can otherwise surface
// only as a broken connection.
const MAX_UPLOAD_BYTES = 5242880;
const MSG_TOO_LARGE = 'الملف أكبر من 5 ميغابايت';

export function StudentImport({ ctx }: { ctx: RecordsCtx }) {
  const [file, set_file] = useState<File | null>(null);
  const [default_stage, set_default_stage] = useState('');
  const [replace, set_replace] = useState(false);
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState('');
  const [report, set_report] = useState<{ file: string; result: ImportResult } | null>(null);
  const [tpl_busy, set_tpl_busy] = useState(false);
  const [tpl_error, set_tpl_error] = useState('');

  async function template() {
    set_tpl_busy(true);
    set_tpl_error('');
    try {
      await records.template();
    } catch (e) {
      set_tpl_error(server_message(e));
    } finally {
      set_tpl_busy(false);
    }
  }

  // Deactivating everyone missing from the file reaches every stage: asked once more before the upload.
  const [asking, set_asking] = useState(false);

  async function submit(ev: Event) {
    ev.preventDefault();
    if (!file || busy) return;
    if (replace && !asking) return set_asking(true);
    set_asking(false);
    set_error('');
    set_report(null);
    if (file.size > MAX_UPLOAD_BYTES) return set_error(MSG_TOO_LARGE);
    set_busy(true);
    try {
      const result = await records.import(file, default_stage, replace);
      set_report({ file: file.name, result });
      await ctx.refresh();
    } catch (e) {
      ctx.refused(e);
      set_error(server_message(e));
    } finally {
      set_busy(false);
    }
  }

  return (
    <div class="sf-card">
      <h1>استيراد الطلبة من ملف</h1>
      <section class="rc-step">
        <p>
          املأ القالب (ورقة «الطلبة») ثم ارفعه هنا. المراحل تُكتب كما عُرِّفت في «هوية المؤسسة» حرفاً بحرف.
        </p>
        <button class="sf-button sf-secondary" onClick={template} disabled={tpl_busy}>
          {tpl_busy ? 'جارٍ التنزيل…' : 'تنزيل القالب'}
        </button>
        <FormError text={tpl_error} />
      </section>

      <form class="rc-step" onSubmit={submit}>
        <div class="sf-field">
          <span class="rc-label" id="rc-file-label">
            الملف (xlsx أو csv)
          </span>
          {/* The browser's own picker speaks the browser's language; this one speaks Arabic. */}
          <div class="rc-file">
            <input
              id="rc-file"
              class="rc-file-input"
              type="file"
              accept=".xlsx,.xlsm,.csv,.txt"
              aria-labelledby="rc-file-label rc-file-name"
              disabled={busy || !ctx.can_write}
              onChange={(e) => {
                const list = (e.currentTarget as HTMLInputElement).files;
                set_file(list && list.length ? list[0] : null);
                set_report(null);
                set_error('');
              }}
            />
            <label for="rc-file" class="sf-button sf-secondary rc-file-button">
              اختر ملفاً…
            </label>
            <span id="rc-file-name" class={file ? 'rc-file-name' : 'rc-file-name sf-muted'}>
              {file ? <bdi dir="ltr">{file.name}</bdi> : 'لم يُختر ملف بعد'}
            </span>
          </div>
        </div>
        <div class="sf-field">
          <label for="rc-default-stage">المرحلة الافتراضية</label>
          <select
            id="rc-default-stage"
            class="rc-select"
            value={default_stage}
            disabled={busy || !ctx.can_write}
            onChange={(e) => set_default_stage((e.currentTarget as HTMLSelectElement).value)}
          >
            <option value="">— بلا مرحلة افتراضية —</option>
            {ctx.stages.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
          <p class="rc-note">تُعطى للصفوف التي تركت عمود «المرحلة» فارغاً.</p>
        </div>
        <label class="rc-check">
          <input
            type="checkbox"
            checked={replace}
            disabled={busy || !ctx.can_write}
            onChange={(e) => (set_replace((e.currentTarget as HTMLInputElement).checked), set_asking(false))}
          />
          <span>
            تعطيل من ليس في الملف
            <span class="rc-note rc-warn"> — يُعطَّل كل طالب فعّال ليس رقمه في الملف، من كل المراحل (لا يُحذف أحد).</span>
          </span>
        </label>
        {asking && (
          <Confirm label="تأكيد تعطيل من ليس في الملف" yes="نعم، ارفع وعطّل" busy={busy} onYes={() => submit(new Event('submit'))} onNo={() => set_asking(false)}>
            سيُعطَّل كل طالب فعّال ليس رقمه في الملف «{file ? file.name : ''}»، من كل المراحل. متابعة؟
          </Confirm>
        )}
        <FormError text={error} />
        <div class="sf-actions">
          <button class="sf-button" type="submit" disabled={!file || busy || asking || !ctx.can_write}>
            رفع الملف
          </button>
        </div>
        {busy && (
          <div class="rc-progress" role="status">
            <progress />
            <span>جارٍ رفع الملف ومعالجته…</span>
          </div>
        )}
      </form>

      {report && <Report file={report.file} r={report.result} />}
    </div>
  );
}

function Report({ file, r }: { file: string; r: ImportResult }) {
  const g = group_import_errors(r.errors || []);
  const columns = r.columns_found || {};
  const counts = import_counts(r);
  const missing = missing_by_row(r);
  const problems = g.rows.length + g.students.length + g.general.length;
  return (
    <section class="rc-report" data-testid="import-report" aria-live="polite">
      <h2>
        نتيجة استيراد <bdi dir="ltr">{file}</bdi>
      </h2>
      <p class="sf-muted">
        صفوف الطلبة في الملف: <Num n={counts.file_rows} />
      </p>
      <dl class="rc-counts">
        {counts.rows.map((c) => (
          <div key={c.key} data-count={c.key}>
            <dt>{c.label}</dt>
            <dd>
              <Num n={c.n} />
            </dd>
          </div>
        ))}
      </dl>
      {counts.deactivated > 0 && (
        <p class="rc-note rc-warn" data-count="deactivated">
          وعُطِّل <Num n={counts.deactivated} /> من الطلبة الفعّالين لأنّ أرقامهم ليست في الملف.
        </p>
      )}
      {Object.keys(columns).length > 0 && (
        <p class="rc-columns">
          الأعمدة التي عُرفت:{' '}
          {COLUMN_LABELS.filter((c) => columns[c.field] !== undefined).map((c, i) => (
            <span key={c.field}>
              {i > 0 && ' · '}
              {c.label} ← «<bdi>{columns[c.field]}</bdi>»
            </span>
          ))}
        </p>
      )}
      {problems === 0 ? (
        <p class="sf-notice">لا مشكلات في الملف.</p>
      ) : (
        <>
          {g.general.map((t, i) => (
            <p class="sf-error" key={'g' + i}>
              {t}
            </p>
          ))}
          {g.rows.length > 0 && (
            <>
              <h3>صفوف لم تُقرأ</h3>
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
                      <td>
                        {p.text}
                        {missing.has(p.row) && <> — الناقص: {missing.get(p.row)}</>}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </>
          )}
          {g.students.length > 0 && (
            <>
              <h3>طلبة تُركوا لأن مرحلتهم غير معرّفة</h3>
              <ul class="rc-problem-list">
                {g.students.map((p, i) => (
                  // The number leads the sentence; on its own left-to-right run its dashes stay in place.
                  <li key={i}>
                    <bdi dir="ltr">{p.student_no}</bdi>
                    {p.text.slice(p.student_no.length)}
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

// Controls for screens that read long answers from the server: an answer's
// state inside a card, a button for long work (a download, a printable
// sheet), a date and a choice among names for the filters, a titled card,
// and a table too long for one screen.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { FormError } from '../form';
import { Num } from '../records/shared';
import { download } from '../records/transfer';
import { authed_response } from '../session';
import { load_message, Loaded } from './load';
import { useWork } from './work';
import './kit.css';

export { Num };

export const MSG_NO_WINDOW = 'تعذّر فتح نافذة جديدة — اسمح بالنوافذ المنبثقة لهذا الموقع ثم أعد المحاولة.';

// What a failure of a load or of long work reads as: a printable sheet's
// window can be refused by the browser too.
export function message_of(e: unknown): string {
  if (e instanceof Error && e.message === 'no window') return MSG_NO_WINDOW;
  return load_message(e);
}

// The state of an answer inside a card: loading, its error with a retry, or nothing.
export function LoadState<T>({ l, empty }: { l: Loaded<T>; empty?: boolean }) {
  if (l.error)
    return (
      <div class="ce-state">
        <FormError text={l.error} />
        <button class="sf-button sf-secondary" onClick={l.reload}>
          أعد المحاولة
        </button>
      </div>
    );
  if (l.loading && l.data === null) return <p class="sf-muted ce-state">جارٍ التحميل…</p>;
  if (empty) return <p class="sf-muted ce-state">لا شيء هنا بعد.</p>;
  return null;
}

export function pct(n: number): string {
  return (isFinite(n) ? n : 0).toFixed(1) + '%';
}

// A button for long work: disabled while it runs, says so, and shows the
// failure under it.
export function WorkButton(props: {
  label: string;
  busy_label: string;
  run: () => Promise<unknown>;
  secondary?: boolean;
  testid?: string;
  disabled?: boolean;
}) {
  const w = useWork(message_of);
  const busy = w.busy;
  return (
    <span class="ce-work">
      <button
        class={'sf-button' + (props.secondary ? ' sf-secondary' : '')}
        data-testid={props.testid}
        onClick={() => w.run(props.run)}
        disabled={busy || props.disabled}
        aria-busy={busy ? 'true' : undefined}
      >
        {busy ? props.busy_label : props.label}
      </button>
      {busy && <progress class="ce-progress" aria-label={props.busy_label} />}
      {w.error && <span class="ce-work-error" role="alert">{w.error}</span>}
    </span>
  );
}

export function DownloadButton(props: { label: string; path: string; fallback: string; testid?: string }) {
  return (
    <WorkButton
      secondary
      label={props.label}
      busy_label="جارٍ تحضير الملف…"
      testid={props.testid}
      run={() => download(props.path, props.fallback)}
    />
  );
}

// A printable sheet is fetched with the bearer token and written into a
// window opened beforehand (in the click, so no pop-up blocker stops it):
// the token never appears in an address.
export async function open_sheet(path: string): Promise<void> {
  const w = window.open('', '_blank');
  try {
    const res = await authed_response('GET', path);
    const html = await res.text();
    if (!w) throw new Error('no window');
    w.document.open();
    w.document.write(html);
    w.document.close();
  } catch (e) {
    if (w) w.close();
    throw e;
  }
}

export function SheetButton(props: { label: string; path: string; testid?: string; disabled?: boolean }) {
  return (
    <WorkButton
      secondary
      label={props.label}
      busy_label="جارٍ تحضير الورقة…"
      testid={props.testid}
      disabled={props.disabled}
      run={() => open_sheet(props.path)}
    />
  );
}


export function DateInput(props: { id: string; label: string; value: string; set: (v: string) => void }) {
  return (
    <div class="sf-field ce-field">
      <label for={props.id}>{props.label}</label>
      <input id={props.id} type="date" dir="ltr" value={props.value} onInput={(e) => props.set((e.currentTarget as HTMLInputElement).value)} />
    </div>
  );
}

export function Select(props: {
  id: string;
  label: string;
  value: string;
  set: (v: string) => void;
  options: { value: string; label: string }[];
  all?: string;
}) {
  return (
    <div class="sf-field ce-field">
      <label for={props.id}>{props.label}</label>
      <select id={props.id} class="ce-select" value={props.value} onChange={(e) => props.set((e.currentTarget as HTMLSelectElement).value)}>
        {props.all !== undefined && <option value="">{props.all}</option>}
        {props.options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

export function names(list: string[] | undefined): { value: string; label: string }[] {
  return (list || []).map((n) => ({ value: n, label: n }));
}

export function Card(props: { title?: string; children: ComponentChildren; testid?: string; wide?: boolean }) {
  return (
    <section class={'sf-card ce-card' + (props.wide ? ' ce-wide' : '')} data-testid={props.testid}>
      {props.title && <h2>{props.title}</h2>}
      {props.children}
    </section>
  );
}

// A table too long for one screen (a whole college's rows): sorted by the
// chosen column, shown a page at a time.
export interface Column<T> {
  key: string;
  label: string;
  value: (row: T) => string | number;
  render?: (row: T) => ComponentChildren;
  numeric?: boolean;
}

export const PAGE_SIZE = 100;

export function sort_rows<T>(rows: T[], col: Column<T> | undefined, descending: boolean): T[] {
  if (!col) return rows;
  const keyed = rows.map((r, i) => ({ r, i, v: col.value(r) }));
  keyed.sort((a, b) => {
    let d: number;
    if (typeof a.v === 'number' && typeof b.v === 'number') d = a.v - b.v;
    else d = String(a.v) < String(b.v) ? -1 : String(a.v) > String(b.v) ? 1 : 0;
    if (descending) d = -d;
    return d !== 0 ? d : a.i - b.i;
  });
  return keyed.map((k) => k.r);
}

export function DataTable<T>(props: { rows: T[]; columns: Column<T>[]; row_key: (r: T) => string; testid?: string; caption: string }) {
  const [sort, set_sort] = useState<{ key: string; desc: boolean } | null>(null);
  const [page, set_page] = useState(1);
  useEffect(() => set_page(1), [props.rows]);
  const sorted = useMemo(() => {
    const col = sort ? props.columns.find((c) => c.key === sort.key) : undefined;
    return sort_rows(props.rows, col, sort ? sort.desc : false);
  }, [props.rows, sort]);
  const pages = Math.max(1, Math.ceil(sorted.length / PAGE_SIZE));
  const current = Math.min(page, pages);
  const shown = sorted.slice((current - 1) * PAGE_SIZE, current * PAGE_SIZE);
  if (props.rows.length === 0) return <p class="sf-muted">لا صفوف لهذا الاختيار.</p>;
  return (
    <>
      <div class="ce-table-wrap" tabIndex={0} role="region" aria-label="جدول يمكن تمريره">
        <table class="ce-table" data-testid={props.testid}>
          <caption class="rc-hidden">{props.caption}</caption>
          <thead>
            <tr>
              {props.columns.map((c) => {
                const active = sort && sort.key === c.key;
                return (
                  <th key={c.key} scope="col" aria-sort={active ? (sort!.desc ? 'descending' : 'ascending') : 'none'}>
                    <button
                      class="ce-sort"
                      onClick={() => set_sort(active ? { key: c.key, desc: !sort!.desc } : { key: c.key, desc: !!c.numeric })}
                    >
                      {c.label}
                      <span aria-hidden="true">{active ? (sort!.desc ? ' ▼' : ' ▲') : ''}</span>
                    </button>
                  </th>
                );
              })}
            </tr>
          </thead>
          <tbody>
            {shown.map((r) => (
              <tr key={props.row_key(r)}>
                {props.columns.map((c) => (
                  <td key={c.key} class={c.numeric ? 'ce-num' : undefined}>
                    {c.render ? c.render(r) : c.numeric ? <Num n={c.value(r)} /> : c.value(r)}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {pages > 1 && (
        <nav class="rc-pager" aria-label="صفحات الجدول">
          <button class="sf-button sf-secondary" disabled={current <= 1} onClick={() => set_page(current - 1)}>
            السابقة
          </button>
          <span>
            صفحة <Num n={current} /> من <Num n={pages} /> (<Num n={sorted.length} /> صفاً)
          </span>
          <button class="sf-button sf-secondary" disabled={current >= pages} onClick={() => set_page(current + 1)}>
            التالية
          </button>
        </nav>
      )}
    </>
  );
}

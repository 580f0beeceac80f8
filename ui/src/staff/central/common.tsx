// Pieces every central screen uses: loading an answer with its error and a
// retry, a download or a printable sheet that shows it is working and cannot
// be started twice, a date window, and the long tables' sorting and paging.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { ApiFailure } from '../../lib/http';
import { FormError } from '../form';
import { download } from '../records/transfer';
import { open_sheet } from './api';

export const MSG_NO_WINDOW = 'تعذّر فتح نافذة جديدة — اسمح بالنوافذ المنبثقة لهذا الموقع ثم أعد المحاولة.';

export function message_of(e: unknown): string {
  if (e instanceof ApiFailure) return e.failure.message;
  if (e instanceof Error && e.message === 'no window') return MSG_NO_WINDOW;
  return 'تعذّر إتمام الطلب.';
}

export interface Loaded<T> {
  data: T | null;
  error: string;
  loading: boolean;
  reload: () => void;
}

// Asks `fetcher` whenever one of `deps` changes; an older answer that arrives
// after a newer question is dropped.
export function useLoad<T>(fetcher: () => Promise<T>, deps: unknown[]): Loaded<T> {
  const [data, set_data] = useState<T | null>(null);
  const [error, set_error] = useState('');
  const [loading, set_loading] = useState(true);
  const [tick, set_tick] = useState(0);
  useEffect(() => {
    let live = true;
    set_loading(true);
    set_error('');
    fetcher().then(
      (d) => {
        if (!live) return;
        set_data(d);
        set_loading(false);
      },
      (e) => {
        if (!live) return;
        set_error(message_of(e));
        set_loading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [...deps, tick]);
  return { data, error, loading, reload: () => set_tick((t) => t + 1) };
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

export function Num({ n }: { n: number | string }) {
  return <bdi dir="ltr">{n}</bdi>;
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
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState('');
  async function go() {
    if (busy) return;
    set_busy(true);
    set_error('');
    try {
      await props.run();
    } catch (e) {
      set_error(message_of(e));
    } finally {
      set_busy(false);
    }
  }
  return (
    <span class="ce-work">
      <button
        class={'sf-button' + (props.secondary ? ' sf-secondary' : '')}
        data-testid={props.testid}
        onClick={go}
        disabled={busy || props.disabled}
        aria-busy={busy ? 'true' : undefined}
      >
        {busy ? props.busy_label : props.label}
      </button>
      {busy && <progress class="ce-progress" aria-label={props.busy_label} />}
      {error && <span class="ce-work-error" role="alert">{error}</span>}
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

// Small pieces the registry office's screens share: one action at a time
// with the server's refusal kept as it came, an inline confirmation, and a
// copy of a one-time secret that works on plain HTTP too.
import type { ComponentChildren } from 'preact';
import { ApiFailure } from '../../lib/http';
import { failure_of, Failure } from '../../lib/errors';
import { useWork } from '../kit/work';

export function failure_from(e: unknown): Failure {
  return e instanceof ApiFailure ? e.failure : failure_of(0, null);
}

// The text of a failure for one error line: the sentence, then every field's sentence.
export function failure_text(f: Failure | null): string {
  if (!f) return '';
  const lines = f.message ? [f.message] : [];
  for (const k of Object.keys(f.fields)) lines.push(f.fields[k]);
  return lines.join('\n');
}

// A button's work: never started twice, its refusal kept as the server gave
// it (AssignmentsScreen places its field sentences) until the next try.
export function useAction() {
  const w = useWork(describe_failure);
  return { ...w, failure: w.caught ? failure_from(w.caught.e) : null };
}

// The text of any failure for one error line.
export function describe_failure(e: unknown): string {
  return failure_text(failure_from(e));
}

export function Confirm(props: {
  label: string;
  children: ComponentChildren;
  yes: string;
  busy: boolean;
  danger?: boolean;
  onYes: () => void;
  onNo: () => void;
}) {
  return (
    <div class="rc-confirm" role="alertdialog" aria-label={props.label}>
      <span>{props.children}</span>
      <button
        class={'sf-button' + (props.danger === false ? '' : ' rc-danger-button')}
        onClick={props.onYes}
        disabled={props.busy}
      >
        {props.yes}
      </button>
      {/* The safe answer has the focus: Enter alone never confirms a deletion. */}
      <button class="sf-button sf-secondary" onClick={props.onNo} disabled={props.busy} autoFocus>
        تراجع
      </button>
    </div>
  );
}

export function Busy({ text }: { text: string }) {
  return (
    <div class="rc-progress" role="status">
      <progress />
      <span>{text}</span>
    </div>
  );
}

export function Status({ text }: { text: string }) {
  return text ? (
    <p class="sf-notice" role="status">
      {text}
    </p>
  ) : null;
}

// The clipboard API needs a secure page; a central server on the college's
// network is plain HTTP, where only the older copy command works.
export async function copy_text(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall through to the older way
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

export function SearchBox(props: { id: string; label: string; value: string; onInput: (v: string) => void }) {
  return (
    <div class="rc-filters">
      <div class="sf-field rc-search">
        <label for={props.id}>{props.label}</label>
        <input
          id={props.id}
          type="search"
          autoComplete="off"
          value={props.value}
          onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
        />
      </div>
    </div>
  );
}

// A labelled choice among names (stages, sections, instructors), with an
// optional first entry such as "all".
export function NameSelect(props: {
  id: string;
  label: string;
  value: string;
  names: readonly string[];
  onChange: (v: string) => void;
  first?: { value: string; label: string };
  inline?: boolean;
  error?: string;
}) {
  return (
    <div class={'sf-field' + (props.inline ? ' rg-inline-field' : '')}>
      <label for={props.id}>{props.label}</label>
      <select
        id={props.id}
        class="rc-select"
        value={props.value}
        aria-invalid={props.error ? 'true' : undefined}
        onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value)}
      >
        {props.first && <option value={props.first.value}>{props.first.label}</option>}
        {props.names.map((n) => (
          <option key={n} value={n}>
            {n}
          </option>
        ))}
      </select>
      {props.error && <p class="sf-field-error">{props.error}</p>}
    </div>
  );
}

// A form's save and cancel; the save says that it is working.
export function FormActions(props: { busy: boolean; save: string; cancel: () => void }) {
  return (
    <div class="sf-actions">
      <button class="sf-button" type="submit" disabled={props.busy}>
        {props.busy ? 'جارٍ الحفظ…' : props.save}
      </button>
      <button class="sf-button sf-secondary" type="button" onClick={props.cancel} disabled={props.busy}>
        إلغاء
      </button>
    </div>
  );
}

// A server sentence as it came, with its time slots ("08:30–10:30") kept
// left to right: inside Arabic text the two times would otherwise swap places.
export function Sentence({ text }: { text: string }) {
  const parts = text.split(/(\d{1,2}:\d{2}\u2013\d{1,2}:\d{2})/);
  return (
    <>
      {parts.map((p, i) =>
        i % 2 === 1 ? (
          <bdi dir="ltr" key={i}>
            {p}
          </bdi>
        ) : (
          p
        ),
      )}
    </>
  );
}

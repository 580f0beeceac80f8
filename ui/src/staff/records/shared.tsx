// What the three records screens share: who may write, the stage names to
// pick from, and the small inputs that form.tsx does not have.
import type { ComponentChildren } from 'preact';
import { ApiFailure } from '../../lib/http';
import type { FormState } from '../form';
import { MSG_ROSTER_OWNER, StageCount } from './api';

export interface RecordsCtx {
  can_write: boolean;
  stages: string[]; // the active stages in display order
  counts: StageCount[];
  // Reload the stage lists after a change that moves their numbers.
  refresh: () => Promise<void>;
  // Every refused write passes here: the paired-room refusal turns the screens read-only.
  refused: (e: unknown) => void;
}

export function is_roster_owner_refusal(e: unknown): boolean {
  return e instanceof ApiFailure && e.status === 403 && e.failure.message === MSG_ROSTER_OWNER;
}

export function SelectField<K extends string>(props: {
  form: FormState<K>;
  name: K;
  label: string;
  children: ComponentChildren;
}) {
  const { form, name } = props;
  const error = form.field_error(name);
  const id = 'f-' + name;
  return (
    <div class="sf-field">
      <label for={id}>{props.label}</label>
      <select
        id={id}
        class="rc-select"
        value={form.values[name]}
        aria-invalid={error ? 'true' : undefined}
        onChange={(e) => form.set(name, (e.currentTarget as HTMLSelectElement).value)}
      >
        {props.children}
      </select>
      {error && <p class="sf-field-error">{error}</p>}
    </div>
  );
}

export function DateField<K extends string>(props: { form: FormState<K>; name: K; label: string; note?: string }) {
  const { form, name } = props;
  const error = form.field_error(name);
  const id = 'f-' + name;
  return (
    <div class="sf-field">
      <label for={id}>{props.label}</label>
      <input
        id={id}
        type="date"
        dir="ltr"
        value={form.values[name]}
        aria-invalid={error ? 'true' : undefined}
        onInput={(e) => form.set(name, (e.currentTarget as HTMLInputElement).value)}
      />
      {props.note && <p class="rc-note">{props.note}</p>}
      {error && <p class="sf-field-error">{error}</p>}
    </div>
  );
}

// Western digits inside Arabic text: counts and numbers read left to right.
export function Num({ n }: { n: number | string }) {
  return <bdi dir="ltr">{n}</bdi>;
}

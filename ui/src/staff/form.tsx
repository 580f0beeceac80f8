// A small form kit for the staff screens: each field shows the server's own
// sentence for it from a 422 list; everything else goes to one error line.
import { useState } from 'preact/hooks';
import { ApiFailure } from '../lib/http';
import { failure_of, Failure, unplaced } from '../lib/errors';

export function useForm<K extends string>(initial: Record<K, string>) {
  const [values, set_values] = useState(initial);
  const [failure, set_failure] = useState<Failure | null>(null);
  const [busy, set_busy] = useState(false);
  const names = Object.keys(initial);

  return {
    values,
    busy,
    field_error: (name: K) => (failure ? failure.fields[name] || '' : ''),
    general_error: failure ? unplaced(failure, names) : '',
    set: (name: K, value: string) => set_values({ ...values, [name]: value }),
    fail: (message: string) => set_failure({ status: 0, message, fields: {} }),
    async run(action: () => Promise<void>) {
      if (busy) return;
      set_busy(true);
      set_failure(null);
      try {
        await action();
      } catch (e) {
        set_failure(e instanceof ApiFailure ? e.failure : failure_of(0, null));
      } finally {
        set_busy(false);
      }
    },
  };
}

export type FormState<K extends string> = ReturnType<typeof useForm<K>>;

export function Field<K extends string>(props: {
  form: FormState<K>;
  name: K;
  label: string;
  type?: 'text' | 'password';
  autoComplete?: string;
  ltr?: boolean;
  autoFocus?: boolean;
}) {
  const { form, name } = props;
  const error = form.field_error(name);
  const id = 'f-' + name;
  // Preact's typings split <input> by its type; both kinds used here take the same attributes.
  const type = (props.type || 'text') as 'text';
  return (
    <div class="sf-field">
      <label for={id}>{props.label}</label>
      <input
        id={id}
        type={type}
        dir={props.ltr ? 'ltr' : undefined}
        autoComplete={props.autoComplete || 'off'}
        autoFocus={props.autoFocus}
        value={form.values[name]}
        aria-invalid={error ? 'true' : undefined}
        onInput={(e) => form.set(name, (e.currentTarget as HTMLInputElement).value)}
      />
      {error && <p class="sf-field-error">{error}</p>}
    </div>
  );
}

export function FormError({ text }: { text: string }) {
  return text ? (
    <p class="sf-error" role="alert">
      {text}
    </p>
  ) : null;
}

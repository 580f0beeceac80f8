import { FormError } from '../form';

// A card whose answer has not come: the wait, or why it did not come.
export function Waiting(props: { error: string; section?: boolean }) {
  const body = props.error ? <FormError text={props.error} /> : <p class="sf-muted">جارٍ التحميل…</p>;
  return props.section ? <section class="sf-card">{body}</section> : <div class="sf-card">{body}</div>;
}

// A count in Arabic text, in the form its number takes, with the number set
// left to right in its own element.
import { count_text, plural_parts, PluralForms } from '../lib/plural';

export function Count({ n, forms }: { n: number; forms: PluralForms }) {
  const parts = plural_parts(n, forms);
  if (!parts) return <>{count_text(n, forms)}</>;
  return (
    <>
      {parts[0]}
      <bdi dir="ltr">{n}</bdi>
      {parts[1]}
    </>
  );
}

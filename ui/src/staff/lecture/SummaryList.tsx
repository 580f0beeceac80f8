// The attendance summary as both the live roster and the review show it.
import type { Summary } from './api';
import { pct_text } from './logic';

export function SummaryList({ summary, big }: { summary: Summary; big?: boolean }) {
  return (
    <ul class={'lc-summary' + (big ? ' lc-summary-big' : '')}>
      <li>
        حاضر <b dir="ltr">{summary.present}</b> من <b dir="ltr">{summary.roster}</b> (
        <bdi dir="ltr">{pct_text(summary.present_pct)}</bdi>)
      </li>
      <li>
        غائب <b dir="ltr">{summary.absent}</b>
      </li>
      <li>
        استثناءات <b dir="ltr">{summary.overrides}</b>
      </li>
      {summary.off_group > 0 && (
        <li>
          سجّلوا من خارج الشعبة <b dir="ltr">{summary.off_group}</b>
        </li>
      )}
    </ul>
  );
}

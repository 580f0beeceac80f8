// After the lecture: the attendance summary and the review of how the phones
// checked in. Only here, on the instructor's own screen: the live screen is
// usually projected in front of the class.
import { useEffect, useState } from 'preact/hooks';
import { FormError } from '../form';
import { server_message } from '../kit/work';
import { lecture, Review as ReviewOut, SessionOut, Summary } from './api';
import { review_lines } from './logic';
import { SummaryList } from './SummaryList';

export function Review(props: { session: SessionOut; done: () => void }) {
  const s = props.session;
  const [review, set_review] = useState<ReviewOut | null>(null);
  const [summary, set_summary] = useState<Summary | null>(null);
  const [error, set_error] = useState('');

  async function load() {
    set_error('');
    try {
      const [r, m] = await Promise.all([lecture.review(s.uid), lecture.summary(s.uid)]);
      set_review(r);
      set_summary(m);
    } catch (e) {
      set_error(server_message(e));
    }
  }

  useEffect(() => {
    load();
  }, [s.uid]);

  return (
    <div class="lc-review">
      <div class="sf-card">
        <h1>انتهت المحاضرة</h1>
        <p class="lc-sub">
          {s.subject_name} · {s.stage_name}
          {s.group_label && <> · {s.group_label}</>} · <bdi dir="ltr">{s.session_date}</bdi>
        </p>
        <FormError text={error} />
        {error && (
          <button class="sf-button sf-secondary" onClick={load}>
            أعد المحاولة
          </button>
        )}
        {summary && (
          <SummaryList summary={summary} big />
        )}
      </div>
      {review && <ReviewFindings review={review} />}
      <button class="sf-button" data-testid="new-lecture" onClick={props.done}>
        محاضرة جديدة
      </button>
    </div>
  );
}

// How the phones checked in: evidence for the instructor to look at, the
// lines worth a look marked.
export function ReviewFindings({ review }: { review: ReviewOut }) {
  return (
    <div class="sf-card" data-testid="lecture-review">
      <h2>مراجعة التسجيل</h2>
      <p class="sf-muted">قرائن لا أحكام: ما يستحقّ النظر معلَّم.</p>
      <ul class="lc-review-list">
        {review_lines(review).map((l, i) => (
          <li key={i} class={l.warn ? 'is-warn' : undefined}>
            {l.text}
            {l.items && l.items.length > 0 && (
              <ul>
                {l.items.map((it) => (
                  <li key={it}>
                    <bdi>{it}</bdi>
                  </li>
                ))}
              </ul>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}

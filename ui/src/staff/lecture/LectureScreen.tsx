// The lecture section: the start form when nothing runs, the live screen while
// a lecture runs, and its review once it has ended.
import { useEffect, useState } from 'preact/hooks';
import type { UserOut } from '../session';
import { FormError } from '../form';
import { server_message } from '../kit/work';
import { lecture, SessionOut } from './api';
import { LiveSession } from './LiveSession';
import { Review } from './Review';
import { StartLecture } from './StartLecture';
import './lecture.css';

type Phase =
  | { kind: 'loading' }
  | { kind: 'failed'; message: string }
  | { kind: 'start' }
  | { kind: 'live'; session: SessionOut }
  | { kind: 'review'; session: SessionOut };

export function LectureScreen(_props: { user?: UserOut }) {
  const [phase, set_phase] = useState<Phase>({ kind: 'loading' });

  async function load() {
    set_phase({ kind: 'loading' });
    try {
      const s = await lecture.current();
      set_phase(s ? { kind: 'live', session: s } : { kind: 'start' });
    } catch (e) {
      set_phase({ kind: 'failed', message: server_message(e) });
    }
  }

  useEffect(() => {
    load();
  }, []);

  switch (phase.kind) {
    case 'loading':
      return <p class="sf-muted">جارٍ التحميل…</p>;
    case 'failed':
      return (
        <div class="sf-card">
          <FormError text={phase.message} />
          <button class="sf-button" onClick={load}>
            أعد المحاولة
          </button>
        </div>
      );
    case 'start':
      return <StartLecture started={(s) => set_phase({ kind: 'live', session: s })} />;
    case 'live':
      return (
        <LiveSession
          key={phase.session.uid}
          initial={phase.session}
          ended={(last) => set_phase({ kind: 'review', session: last })}
        />
      );
    case 'review':
      return <Review session={phase.session} done={() => set_phase({ kind: 'start' })} />;
  }
}

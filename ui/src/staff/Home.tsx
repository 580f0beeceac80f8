// The signed-in home: one bar of sections and the section's own screen. Each
// section lives in its own folder; this file only chooses between them.
import { useState } from 'preact/hooks';
import type { UserOut } from './session';
import { LectureScreen } from './lecture/LectureScreen';
import { NetworkCheck } from './network/NetworkCheck';
import { RecordsScreen } from './records/RecordsScreen';
import { RelayScreen } from './relay/RelayScreen';
import { SyncScreen } from './sync/SyncScreen';

export type Section = 'lecture' | 'network' | 'records' | 'sync' | 'relay' | 'account';

const SECTIONS: { id: Section; label: string }[] = [
  { id: 'lecture', label: 'المحاضرة' },
  { id: 'network', label: 'فحص الشبكة' },
  { id: 'records', label: 'الطلبة والمراحل' },
  { id: 'sync', label: 'المزامنة' },
  { id: 'relay', label: 'الصندوق والملف' },
  { id: 'account', label: 'حسابي' },
];

export function Home(props: { user: UserOut; account: preact.ComponentChildren }) {
  const [section, set_section] = useState<Section>('lecture');
  return (
    <>
      <nav class="sf-nav" aria-label="الأقسام">
        {SECTIONS.map((s) => (
          <button
            key={s.id}
            class={'sf-tab' + (s.id === section ? ' is-current' : '')}
            aria-current={s.id === section ? 'page' : undefined}
            onClick={() => set_section(s.id)}
          >
            {s.label}
          </button>
        ))}
      </nav>
      {section === 'lecture' && <LectureScreen user={props.user} />}
      {section === 'network' && <NetworkCheck />}
      {section === 'records' && <RecordsScreen user={props.user} />}
      {section === 'sync' && <SyncScreen user={props.user} />}
      {section === 'relay' && <RelayScreen user={props.user} />}
      {section === 'account' && props.account}
    </>
  );
}

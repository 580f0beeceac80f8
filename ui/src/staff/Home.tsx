// The signed-in home: one bar of sections and the section's own screen. Each
// section lives in its own folder; this file only chooses between them. The
// central server's reporting screens are fetched only when first opened, so
// signing in downloads none of them.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { request } from '../lib/http';
import type { UserOut } from './session';
import { PastLectures } from './history/PastLectures';
import { LectureScreen } from './lecture/LectureScreen';
import { NetworkCheck } from './network/NetworkCheck';
import { RecordsScreen } from './records/RecordsScreen';

export type Section =
  | 'dashboard'
  | 'reports'
  | 'alerts'
  | 'history'
  | 'security'
  | 'lecture'
  | 'past'
  | 'network'
  | 'records'
  | 'account';

type Mode = 'room' | 'central';
type Screen = ComponentType<{ user: UserOut }>;

const LAZY: Partial<Record<Section, () => Promise<{ default: Screen }>>> = {
  dashboard: () => import('./central/Dashboard'),
  reports: () => import('./central/Reports'),
  alerts: () => import('./central/Alerts'),
  history: () => import('./central/History'),
  security: () => import('./central/Security'),
};

const LABELS: Record<Section, string> = {
  dashboard: 'لوحة المتابعة',
  reports: 'التقارير',
  alerts: 'الإنذارات',
  history: 'السجلّ',
  security: 'مركز الأمان',
  lecture: 'المحاضرة',
  past: 'المحاضرات السابقة',
  network: 'فحص الشبكة',
  records: 'الطلبة والمراحل',
  account: 'حسابي',
};

// What each account may open, by the server's own guards: the reporting
// screens are the central server's and not an instructor's; the security
// center is the administrator's and the registrar's.
export function sections_for(mode: Mode, role: string): Section[] {
  if (mode === 'central' && role !== 'instructor') {
    const out: Section[] = ['dashboard', 'reports', 'alerts', 'history'];
    if (role === 'admin' || role === 'registrar') out.push('security');
    return [...out, 'records', 'lecture', 'account'];
  }
  return ['lecture', 'past', 'network', 'records', 'account'];
}

function Lazy({ load, user }: { load: () => Promise<{ default: Screen }>; user: UserOut }) {
  const [C, set_c] = useState<Screen | null>(null);
  const [failed, set_failed] = useState(false);
  useEffect(() => {
    let live = true;
    set_c(null);
    set_failed(false);
    load().then(
      (m) => live && set_c(() => m.default),
      () => live && set_failed(true),
    );
    return () => {
      live = false;
    };
  }, [load]);
  if (failed) return <p class="sf-error">تعذّر تحميل هذه الشاشة — أعد تحميل الصفحة.</p>;
  if (!C) return <p class="sf-muted">جارٍ التحميل…</p>;
  return <C user={user} />;
}

export function Home(props: { user: UserOut; account: preact.ComponentChildren }) {
  const [mode, set_mode] = useState<Mode | null>(null);
  const [section, set_section] = useState<Section | null>(null);
  useEffect(() => {
    request<{ mode?: string }>('GET', '/api/health').then(
      (h) => set_mode(h && h.mode === 'central' ? 'central' : 'room'),
      () => set_mode('room'),
    );
  }, []);
  if (!mode) return <p class="sf-muted">جارٍ التحميل…</p>;
  const sections = sections_for(mode, props.user.role);
  const current = section && sections.indexOf(section) >= 0 ? section : sections[0];
  const lazy = LAZY[current];
  return (
    <>
      <nav class="sf-nav" aria-label="الأقسام">
        {sections.map((id) => (
          <button
            key={id}
            class={'sf-tab' + (id === current ? ' is-current' : '')}
            aria-current={id === current ? 'page' : undefined}
            onClick={() => set_section(id)}
          >
            {LABELS[id]}
          </button>
        ))}
      </nav>
      {lazy && <Lazy load={lazy} user={props.user} />}
      {current === 'lecture' && <LectureScreen user={props.user} />}
      {current === 'past' && <PastLectures user={props.user} />}
      {current === 'network' && <NetworkCheck />}
      {current === 'records' && <RecordsScreen user={props.user} />}
      {current === 'account' && props.account}
    </>
  );
}

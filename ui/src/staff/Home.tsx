// The signed-in home: one bar of sections and the section's own screen. Each
// section lives in its own folder; this file only chooses between them. The
// central server's reporting screens and the registry office's screens are
// fetched only when first opened, so signing in downloads none of them.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { request } from '../lib/http';
import type { UserOut } from './session';
import { PastLectures } from './history/PastLectures';
import { LectureScreen } from './lecture/LectureScreen';
import { NetworkCheck } from './network/NetworkCheck';
import { RecordsScreen } from './records/RecordsScreen';
import { Lazy } from './lazy';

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
  | 'registry'
  | 'sync'
  | 'relay'
  | 'account';

type Mode = 'room' | 'central';
type Screen = ComponentType<{ user: UserOut }>;

const LAZY: Partial<Record<Section, () => Promise<Screen>>> = {
  dashboard: () => import('./central/Dashboard').then((m) => m.default),
  reports: () => import('./central/Reports').then((m) => m.default),
  alerts: () => import('./central/Alerts').then((m) => m.default),
  history: () => import('./central/History').then((m) => m.default),
  security: () => import('./central/Security').then((m) => m.default),
  registry: () => import('./registry/RegistryScreen').then((m) => m.RegistryScreen),
  sync: () => import('./sync/SyncScreen').then((m) => m.SyncScreen),
  relay: () => import('./relay/RelayScreen').then((m) => m.RelayScreen),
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
  registry: 'شؤون التسجيل',
  sync: 'المزامنة',
  relay: 'الصندوق والملف',
  account: 'حسابي',
};

// What each account may open, by the server's own guards: the reporting
// screens are the central server's and not an instructor's; the security
// center and the registry office's screens are the administrator's and the
// registrar's.
export function sections_for(mode: Mode, role: string): Section[] {
  const office = role === 'admin' || role === 'registrar';
  if (mode === 'central' && role !== 'instructor') {
    const out: Section[] = ['dashboard', 'reports', 'alerts', 'history'];
    if (office) out.push('security');
    out.push('records');
    if (office) out.push('registry', 'sync', 'relay');
    return [...out, 'lecture', 'account'];
  }
  // Every account of a room sees its sync status and pulls its own timetable
  // and assignments; the connection itself is the office's (the screen knows).
  const out: Section[] = ['lecture', 'past', 'network', 'records'];
  if (office) out.push('registry');
  if (mode === 'room') out.push('sync');
  if (mode === 'room' && office) out.push('relay');
  return [...out, 'account'];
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
      {lazy && <Lazy key={current} load={lazy} props={{ user: props.user }} />}
      {current === 'lecture' && <LectureScreen user={props.user} />}
      {current === 'past' && <PastLectures user={props.user} />}
      {current === 'network' && <NetworkCheck />}
      {current === 'records' && <RecordsScreen user={props.user} />}
      {current === 'account' && props.account}
    </>
  );
}

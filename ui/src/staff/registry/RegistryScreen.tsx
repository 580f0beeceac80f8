// The registry office's section: instructors and accounts, sections,
// the weekly timetable and the teaching assignments. Which tabs appear
// follows the role and the installation's mode (instructor codes and
// sections are issued by the central server only); each tab is its own
// chunk, loaded when first opened.
import { useEffect, useState } from 'preact/hooks';
import type { UserOut } from '../session';
import { ApiFailure } from '../../lib/http';
import { FormError } from '../form';
import { Lazy } from '../lazy';
import { records } from '../records/api';
import { registry_tabs, RegistryTab } from './tabs';
import './focus.css';
import './registry.css';

export interface TabProps {
  user: UserOut;
}

// One loader per tab, kept stable so switching back does not reload the chunk.
const LOADERS: Record<RegistryTab, () => Promise<preact.ComponentType<TabProps>>> = {
  instructors: () => import('../admin/Instructors').then((m) => m.Instructors),
  users: () => import('../admin/Users').then((m) => m.Users),
  sections: () => import('../sections/SectionsScreen').then((m) => m.SectionsScreen),
  timetable: () => import('../timetable/TimetableScreen').then((m) => m.TimetableScreen),
  assignments: () => import('../assignments/AssignmentsScreen').then((m) => m.AssignmentsScreen),
};

export function RegistryScreen({ user }: { user: UserOut }) {
  const [central, set_central] = useState<boolean | null>(null);
  const [error, set_error] = useState('');
  const [tab, set_tab] = useState<RegistryTab | null>(null);

  useEffect(() => {
    records
      .device_mode()
      .then((m) => set_central(m.mode === 'central'))
      .catch((e) => set_error(e instanceof ApiFailure ? e.failure.message : ''));
  }, []);

  if (central === null)
    return error ? <FormError text={error} /> : <p class="sf-muted">جارٍ التحميل…</p>;
  const tabs = registry_tabs(user.role, central);
  const current = tabs.find((t) => t.id === tab) || tabs[0];
  if (!current) return <p class="sf-notice">لا شيء هنا لدورك.</p>;
  return (
    <div class="rg">
      <nav class="rc-tabs rg-tabs" aria-label="شؤون التسجيل">
        {tabs.map((t) => (
          <button
            key={t.id}
            class={'sf-tab' + (t.id === current.id ? ' is-current' : '')}
            aria-current={t.id === current.id ? 'page' : undefined}
            onClick={() => set_tab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </nav>
      <Lazy load={LOADERS[current.id]} props={{ user }} />
    </div>
  );
}

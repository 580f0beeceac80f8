// Which of the registry office's tabs a role sees on this installation:
// instructor codes and sections are issued by the central server only, and
// accounts are the administrator's.
export type RegistryTab = 'instructors' | 'users' | 'sections' | 'timetable' | 'assignments';

interface TabDef {
  id: RegistryTab;
  label: string;
  central_only: boolean;
  admin_only: boolean;
}

export const REGISTRY_TABS: readonly TabDef[] = [
  { id: 'instructors', label: 'التدريسيّون', central_only: true, admin_only: false },
  { id: 'sections', label: 'الشُّعَب', central_only: true, admin_only: false },
  { id: 'timetable', label: 'الجدول الأسبوعي', central_only: false, admin_only: false },
  { id: 'assignments', label: 'التكليفات', central_only: false, admin_only: false },
  { id: 'users', label: 'المستخدمون', central_only: false, admin_only: true },
];

export function registry_tabs(role: string, central: boolean): TabDef[] {
  if (role !== 'admin' && role !== 'registrar') return [];
  return REGISTRY_TABS.filter((t) => (central || !t.central_only) && (role === 'admin' || !t.admin_only));
}

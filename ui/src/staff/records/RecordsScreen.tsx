// The records section: the roster, its import from a spreadsheet, and the
// institution's own lists (stages and subjects). On the central server and on
// a room working alone the registration office edits them here; a room
// paired with a central server receives them, and its guard says so the
// first time a change is tried — from then on the screens only read.
import { useEffect, useState } from 'preact/hooks';
import type { UserOut } from '../session';
import { FormError } from '../form';
import { DeviceMode, may_write_roster, MSG_ROSTER_OWNER, records, StageCount } from './api';
import { is_roster_owner_refusal, RecordsCtx } from './shared';
import { StudentsList } from './StudentsList';
import { StudentImport } from './StudentImport';
import { InstitutionLists } from './InstitutionLists';
import { Lazy } from '../lazy';
import { server_message } from '../kit/work';

// Moves and clearing are the registry office's, a few times a year: loaded when opened.
const load_roster_tools = () => import('../roster/RosterTools').then((m) => m.RosterTools);
import './records.css';

type Tab = 'students' | 'import' | 'moves' | 'institution';

const TABS: { id: Tab; label: string }[] = [
  { id: 'students', label: 'الطلبة' },
  { id: 'import', label: 'استيراد من ملف' },
  { id: 'moves', label: 'النقل والمسح' },
  { id: 'institution', label: 'هوية المؤسسة' },
];

const MSG_READ_ONLY_ROLE = 'للاطّلاع فقط — تعديل الطلبة والمراحل والمواد لمدير النظام وشعبة التسجيل.';

export function RecordsScreen(props: { user?: UserOut }) {
  const role = props.user ? props.user.role : '';
  const [tab, set_tab] = useState<Tab>('students');
  const [mode, set_mode] = useState<DeviceMode | null>(null);
  const [stages, set_stages] = useState<string[]>([]);
  const [counts, set_counts] = useState<StageCount[]>([]);
  const [paired, set_paired] = useState(false);
  const [error, set_error] = useState('');

  async function refresh() {
    try {
      const [inst, c] = await Promise.all([records.institution(), records.stages()]);
      set_stages(inst.stages);
      set_counts(c);
      set_error('');
    } catch (e) {
      set_error(server_message(e));
    }
  }

  useEffect(() => {
    refresh();
    records
      .device_mode()
      .then(set_mode)
      .catch(() => undefined);
  }, []);

  const ctx: RecordsCtx = {
    can_write: may_write_roster(role) && !paired,
    stages,
    counts,
    refresh,
    refused: (e) => {
      if (is_roster_owner_refusal(e)) set_paired(true);
    },
  };

  const import_allowed = may_write_roster(role);
  const tabs = TABS.filter((t) => (t.id !== 'import' && t.id !== 'moves') || import_allowed);

  return (
    <div class="rc">
      <div class="rc-bar">
        <nav class="rc-tabs" aria-label="السجلّات">
          {tabs.map((t) => (
            <button
              key={t.id}
              class={'sf-tab' + (t.id === tab ? ' is-current' : '')}
              aria-current={t.id === tab ? 'page' : undefined}
              onClick={() => set_tab(t.id)}
            >
              {t.label}
            </button>
          ))}
        </nav>
        {mode && <span class="sf-muted rc-mode">وضع الجهاز: {mode.label}</span>}
      </div>
      {paired && <p class="sf-notice rc-banner">{MSG_ROSTER_OWNER}</p>}
      {!paired && !may_write_roster(role) && <p class="sf-notice rc-banner">{MSG_READ_ONLY_ROLE}</p>}
      <FormError text={error} />
      {tab === 'students' && <StudentsList ctx={ctx} />}
      {tab === 'import' && <StudentImport ctx={ctx} />}
      {tab === 'moves' && <Lazy load={load_roster_tools} props={{ ctx }} />}
      {tab === 'institution' && <InstitutionLists ctx={ctx} />}
    </div>
  );
}

// History on the central server: every lecture received (within the
// account's scope) with the filters that actually occur, one lecture's
// roster, exceptions and review, the activity timeline and the audit list.
import { useState } from 'preact/hooks';
import { local_date_time } from '../../lib/time';
import { LectureDetail } from '../history/PastLectures';
import type { UserOut } from '../session';
import { central, SessionRow } from './api';
import { FilterForm, ScopeFields, useFilters } from './filters';
import { Card, type Column, DataTable, LoadState, Num } from '../kit/controls';
import { useLoad } from '../kit/load';
import { useFilterValues } from './Reports';
import './central.css';

export type Filters = { stage?: string; subject?: string; instructor?: string; date_from?: string; date_to?: string };

export default function History({ user }: { user: UserOut }) {
  const [open, set_open] = useState<SessionRow | null>(null);
  const [tab, set_tab] = useState<'sessions' | 'activity' | 'audit'>('sessions');
  const sees_audit = user.role === 'admin' || user.role === 'registrar' || user.role === 'dept_head';
  if (open)
    return (
      <LectureDetail
        row={open}
        can_delete={user.role === 'admin' || user.role === 'registrar'}
        back={() => set_open(null)}
        deleted={async () => set_open(null)}
      />
    );
  return (
    <div class="ce-screen" data-testid="history">
      <nav class="sf-nav ce-subnav" aria-label="أقسام السجلّ">
        {(
          [
            ['sessions', 'المحاضرات'],
            ['activity', 'النشاط'],
            ...(sees_audit ? [['audit', 'سجل التدقيق']] : []),
          ] as [typeof tab, string][]
        ).map(([id, label]) => (
          <button key={id} class={'sf-tab' + (tab === id ? ' is-current' : '')} aria-current={tab === id ? 'page' : undefined} onClick={() => set_tab(id)}>
            {label}
          </button>
        ))}
      </nav>
      {tab === 'sessions' && <Sessions open={set_open} />}
      {tab === 'activity' && <Activity />}
      {tab === 'audit' && sees_audit && <AuditList />}
    </div>
  );
}

// The lectures received, filtered; `initial` opens it already filtered (a
// student's subject from the consecutive-absence list).
export function Sessions({ open, initial }: { open: (r: SessionRow) => void; initial?: Filters }) {
  const values = useFilterValues();
  const v = values.data;
  const { draft, applied, set, apply } = useFilters<Filters>(initial || {});
  const l = useLoad(() => central.sessions(applied), [JSON.stringify(applied)]);
  const columns: Column<SessionRow>[] = [
    { key: 'session_date', label: 'التاريخ', value: (r) => r.session_date, render: (r) => <Num n={r.session_date} /> },
    { key: 'subject_name', label: 'المادة', value: (r) => r.subject_name },
    { key: 'stage_name', label: 'المرحلة', value: (r) => r.stage_name },
    { key: 'instructor_name', label: 'التدريسي', value: (r) => r.instructor_name },
    { key: 'started_at', label: 'البدء', value: (r) => r.started_at || '', render: (r) => <Num n={local_date_time(r.started_at)} /> },
    { key: 'present_count', label: 'الحضور', value: (r) => r.present_count, numeric: true },
    { key: 'override_count', label: 'الاستثناءات', value: (r) => r.override_count, numeric: true },
    { key: 'is_active', label: 'الحالة', value: (r) => (r.is_active ? 'جارية' : 'منتهية') },
    {
      key: 'open',
      label: 'فتح',
      value: () => '',
      render: (r) => (
        <button class="sf-link" aria-label={'فتح محاضرة ' + r.subject_name + ' ' + r.session_date} onClick={() => open(r)}>
          فتح
        </button>
      ),
    },
  ];
  return (
    <Card title="المحاضرات">
      <FilterForm apply={apply}>
        <ScopeFields prefix="hs" values={v} draft={draft} set={set} instructor />
        <button class="sf-button" type="submit">
          عرض
        </button>
      </FilterForm>
      <LoadState l={l} />
      {l.data && <DataTable rows={l.data} columns={columns} row_key={(r) => r.uid} testid="history-table" caption="المحاضرات" />}
    </Card>
  );
}

function Activity() {
  const l = useLoad(() => central.activity(), []);
  return (
    <Card title="النشاط الأخير">
      <LoadState l={l} empty={!!l.data && l.data.length === 0} />
      {l.data && l.data.length > 0 && (
        <ol class="ce-timeline" data-testid="activity">
          {l.data.map((a, i) => (
            <li key={i} class={'ce-act ce-act-' + a.kind}>
              <time dir="ltr">{local_date_time(a.at)}</time>
              <strong>{a.label}</strong>
              <span>{a.detail}</span>
            </li>
          ))}
        </ol>
      )}
    </Card>
  );
}

function AuditList() {
  const [action, set_action] = useState('');
  const [applied, set_applied] = useState('');
  const l = useLoad(() => central.audit(applied), [applied]);
  return (
    <Card title="سجل التدقيق">
      <form
        class="ce-filters"
        onSubmit={(e) => {
          e.preventDefault();
          set_applied(action.trim());
        }}
      >
        <div class="sf-field ce-field">
          <label for="au-action">العملية (اسمها كما يُسجَّل)</label>
          <input id="au-action" dir="ltr" value={action} onInput={(e) => set_action((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <button class="sf-button" type="submit">
          عرض
        </button>
      </form>
      <LoadState l={l} empty={!!l.data && l.data.length === 0} />
      {l.data && l.data.length > 0 && (
        <DataTable
          rows={l.data}
          row_key={(r) => r.at + r.action + r.detail}
          caption="سجل التدقيق"
          columns={[
            { key: 'at', label: 'الوقت', value: (r) => r.at, render: (r) => <Num n={local_date_time(r.at)} /> },
            { key: 'actor', label: 'المنفّذ', value: (r) => r.actor || '(نظام)' },
            { key: 'actor_role', label: 'الدور', value: (r) => r.actor_role },
            { key: 'action', label: 'العملية', value: (r) => r.action, render: (r) => <bdi dir="ltr">{r.action}</bdi> },
            { key: 'detail', label: 'التفصيل', value: (r) => r.detail },
          ]}
        />
      )}
    </Card>
  );
}

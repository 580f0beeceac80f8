// Alerts: the students whose absence reached a warning level, with the
// policy's three thresholds — editable by the administrator and the
// registrar, shown to everyone else; and, on a tab of its own, the students
// who missed the latest lectures of a subject one after another.
import { useState } from 'preact/hooks';
import { FormError, useForm } from '../form';
import type { UserOut } from '../session';
import { AlertRow, central, Policy, ReportFilters } from './api';
import { FilterForm, ScopeFields, useFilters } from './filters';
import { Card, type Column, DataTable, LoadState, Num, pct } from '../kit/controls';
import { useLoad } from '../kit/load';
import { Consecutive } from './Consecutive';
import { LEVELS, level_class, useFilterValues } from './Reports';
import './central.css';

const COLUMNS: Column<AlertRow>[] = [
  { key: 'student_no', label: 'الرقم الجامعي', value: (r) => r.student_no, render: (r) => <Num n={r.student_no} /> },
  { key: 'full_name', label: 'الاسم', value: (r) => r.full_name },
  { key: 'stage', label: 'المرحلة', value: (r) => r.stage },
  { key: 'department', label: 'القسم', value: (r) => r.department },
  { key: 'subject', label: 'المادة', value: (r) => r.subject },
  { key: 'absent_count', label: 'الغياب', value: (r) => r.absent_count, numeric: true },
  { key: 'sessions_total', label: 'الجلسات', value: (r) => r.sessions_total, numeric: true },
  { key: 'absence_pct', label: 'النسبة', value: (r) => r.absence_pct, numeric: true, render: (r) => <Num n={pct(r.absence_pct)} /> },
  {
    key: 'alert_label',
    label: 'الإنذار',
    value: (r) => r.alert_label,
    render: (r) => <span class={level_class(r.alert_level)}>{r.alert_label}</span>,
  },
];

export default function Alerts({ user }: { user: UserOut }) {
  const can_edit = user.role === 'admin' || user.role === 'registrar';
  const [tab, set_tab] = useState<'levels' | 'consecutive'>('levels');
  return (
    <div class="ce-screen" data-testid="alerts">
      <nav class="sf-nav ce-subnav" aria-label="أقسام الإنذارات">
        {(
          [
            ['levels', 'نسب الغياب'],
            ['consecutive', 'الغياب المتتالي'],
          ] as [typeof tab, string][]
        ).map(([id, label]) => (
          <button key={id} class={'sf-tab' + (tab === id ? ' is-current' : '')} aria-current={tab === id ? 'page' : undefined} onClick={() => set_tab(id)}>
            {label}
          </button>
        ))}
      </nav>
      {tab === 'levels' && (
        <>
          <AlertedStudents />
          <PolicyCard can_edit={can_edit} />
        </>
      )}
      {tab === 'consecutive' && <Consecutive user={user} />}
    </div>
  );
}

function AlertedStudents() {
  const values = useFilterValues();
  const v = values.data;
  const { draft, applied, set, apply } = useFilters<ReportFilters>({});
  const l = useLoad(() => central.alerts(applied), [JSON.stringify(applied)]);
  const a = l.data;
  return (
    <Card title="الطلبة المُنذَرون">
      <FilterForm apply={apply}>
        <ScopeFields prefix="al" values={v} draft={draft} set={set} />
        <button class="sf-button" type="submit">
          عرض
        </button>
      </FilterForm>
      <LoadState l={l} />
      {a && (
        <>
          <p class="ce-counts" aria-live="polite">
            <Num n={a.students} /> طالباً مُنذَراً
            {LEVELS.filter((lv) => a.counts[lv.value]).map((lv) => (
              <span key={lv.value} class={level_class(lv.value)}>
                {lv.label}: <Num n={a.counts[lv.value]} />
              </span>
            ))}
          </p>
          <DataTable rows={a.rows} columns={COLUMNS} row_key={(r) => r.student_no + '\u0000' + r.subject} testid="alerts-table" caption="الطلبة المُنذَرون" />
        </>
      )}
    </Card>
  );
}

function PolicyCard({ can_edit }: { can_edit: boolean }) {
  const l = useLoad(() => central.policy(), []);
  return (
    <Card title="عتبات الإنذار (نسبة الغياب %)" testid="policy">
      <LoadState l={l} />
      {l.data && <PolicyForm policy={l.data} can_edit={can_edit} />}
    </Card>
  );
}

function PolicyForm({ policy, can_edit }: { policy: Policy; can_edit: boolean }) {
  const f = useForm<keyof Policy>({
    warning1_pct: String(policy.warning1_pct),
    warning2_pct: String(policy.warning2_pct),
    final_pct: String(policy.final_pct),
  });
  const [saved, set_saved] = useState('');

  const submit = (e: Event) => {
    e.preventDefault();
    set_saved('');
    f.run(async () => {
      const p = await central.save_policy({
        warning1_pct: Number(f.values.warning1_pct),
        warning2_pct: Number(f.values.warning2_pct),
        final_pct: Number(f.values.final_pct),
      });
      set_saved('حُفظت العتبات: ' + p.warning1_pct + ' / ' + p.warning2_pct + ' / ' + p.final_pct + '.');
    });
  };

  const field = (name: keyof Policy, label: string) => (
    <div class="sf-field ce-field">
      <label for={'pl-' + name}>{label}</label>
      <input
        id={'pl-' + name}
        type="text"
        inputMode="decimal"
        dir="ltr"
        value={f.values[name]}
        readOnly={!can_edit}
        aria-invalid={f.field_error(name) ? 'true' : undefined}
        onInput={(e) => f.set(name, (e.currentTarget as HTMLInputElement).value)}
      />
      {f.field_error(name) && <p class="sf-field-error">{f.field_error(name)}</p>}
    </div>
  );

  return (
    <>
      <form class="ce-filters" onSubmit={submit}>
        {field('warning1_pct', 'إنذار أولي من')}
        {field('warning2_pct', 'إنذار ثانوي من')}
        {field('final_pct', 'إنذار نهائي من')}
        {can_edit ? (
          <button class="sf-button" type="submit" disabled={f.busy} data-testid="save-policy">
            {f.busy ? 'جارٍ الحفظ…' : 'حفظ العتبات'}
          </button>
        ) : (
          <p class="sf-muted">يغيّرها المدير أو شعبة التسجيل.</p>
        )}
      </form>
      <FormError text={f.general_error} />
      {saved && (
        <p class="sf-notice" role="status">
          {saved}
        </p>
      )}
    </>
  );
}

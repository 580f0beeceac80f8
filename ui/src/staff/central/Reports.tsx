// Reports: the absence report with its filters as a sortable, paged table
// (a whole college is tens of thousands of rows), its printable sheet, CSV
// and spreadsheet; the daily, weekly and monthly ready reports; and for the
// administrator and the registrar the two administrative orders.
import { useState } from 'preact/hooks';
import { local_today } from '../../lib/time';
import type { UserOut } from '../session';
import { central, ReadyRow, ReportFilters, StudentRow } from './api';
import { FilterForm, ScopeFields, useFilters } from './filters';
import { Card, type Column, DataTable, DateInput, DownloadButton, LoadState, names, Num, pct, Select, SheetButton } from '../kit/controls';
import { useLoad } from '../kit/load';
import './central.css';

export const LEVELS = [
  { value: 'final', label: 'إنذار نهائي' },
  { value: 'warning2', label: 'إنذار ثانوي' },
  { value: 'warning1', label: 'إنذار أولي' },
];

export function level_class(level: string): string {
  return level ? 'ce-level ce-level-' + level : 'ce-level';
}

const ABSENCE_COLUMNS: Column<StudentRow>[] = [
  { key: 'student_no', label: 'الرقم الجامعي', value: (r) => r.student_no, render: (r) => <Num n={r.student_no} /> },
  { key: 'full_name', label: 'الاسم', value: (r) => r.full_name },
  { key: 'stage', label: 'المرحلة', value: (r) => r.stage },
  { key: 'subject', label: 'المادة', value: (r) => r.subject },
  { key: 'sessions_total', label: 'الجلسات', value: (r) => r.sessions_total, numeric: true },
  { key: 'present_count', label: 'الحضور', value: (r) => r.present_count, numeric: true },
  { key: 'excused_count', label: 'الإجازات', value: (r) => r.excused_count, numeric: true },
  { key: 'absent_count', label: 'الغياب', value: (r) => r.absent_count, numeric: true },
  { key: 'absence_pct', label: 'النسبة', value: (r) => r.absence_pct, numeric: true, render: (r) => <Num n={pct(r.absence_pct)} /> },
  {
    key: 'alert_label',
    label: 'الإنذار',
    value: (r) => r.alert_label,
    render: (r) => <span class={level_class(r.alert_level)}>{r.alert_label}</span>,
  },
];

export function useFilterValues() {
  return useLoad(() => central.filters(), []);
}

export default function Reports({ user }: { user: UserOut }) {
  const staff = user.role === 'admin' || user.role === 'registrar';
  return (
    <div class="ce-screen" data-testid="reports">
      <AbsenceReportCard />
      <ReadyReports />
      {staff && <Orders />}
    </div>
  );
}

function AbsenceReportCard() {
  const values = useFilterValues();
  const v = values.data;
  const { draft, applied, set, apply } = useFilters<ReportFilters>({});
  const l = useLoad(() => central.absence(applied), [JSON.stringify(applied)]);
  return (
    <Card title="تقرير الغياب">
      <FilterForm apply={apply}>
        <ScopeFields prefix="rp" values={v} draft={draft} set={set} instructor />
        <Select id="rp-level" label="الإنذار" all="كل المستويات" value={draft.level || ''} set={set('level')} options={LEVELS} />
        <button class="sf-button" type="submit" data-testid="apply-report">
          عرض
        </button>
      </FilterForm>
      <div class="sf-actions ce-exports">
        <SheetButton label="ورقة الغياب للطباعة" path={central.absence_print_path(applied)} testid="absence-print" />
        <DownloadButton label="تنزيل CSV" path={central.absence_csv_path(applied)} fallback="kiv-absence.csv" testid="absence-csv" />
        <DownloadButton label="جدول المرحلة (xlsx)" path={central.stage_xlsx_path(applied)} fallback="kiv-stage.xlsx" testid="stage-xlsx" />
      </div>
      <LoadState l={l} />
      {l.data && (
        <>
          <p class="sf-muted" aria-live="polite">
            {l.loading ? 'جارٍ التحديث…' : <>المحاضرات المحسوبة: <Num n={l.data.sessions_considered} /> · الصفوف: <Num n={l.data.rows.length} /></>}
          </p>
          <DataTable
            rows={l.data.rows}
            columns={ABSENCE_COLUMNS}
            row_key={(r) => r.student_no + '\u0000' + r.subject}
            testid="absence-table"
            caption="تقرير الغياب"
          />
        </>
      )}
    </Card>
  );
}

const PERIODS = [
  { value: 'daily', label: 'يومي' },
  { value: 'weekly', label: 'أسبوعي' },
  { value: 'monthly', label: 'شهري' },
];

const READY_COLUMNS: Column<ReadyRow>[] = [
  { key: 'student_no', label: 'الرقم الجامعي', value: (r) => r.student_no, render: (r) => <Num n={r.student_no} /> },
  { key: 'full_name', label: 'الاسم', value: (r) => r.full_name },
  { key: 'stage', label: 'المرحلة', value: (r) => r.stage },
  { key: 'sessions_total', label: 'الجلسات', value: (r) => r.sessions_total, numeric: true },
  { key: 'present_count', label: 'الحضور', value: (r) => r.present_count, numeric: true },
  { key: 'absent_count', label: 'الغياب', value: (r) => r.absent_count, numeric: true },
  { key: 'absence_pct', label: 'النسبة', value: (r) => r.absence_pct, numeric: true, render: (r) => <Num n={pct(r.absence_pct)} /> },
  { key: 'alert_label', label: 'الإنذار', value: (r) => r.alert_label },
];

function ReadyReports() {
  const values = useFilterValues();
  const [period, set_period] = useState('weekly');
  const [anchor, set_anchor] = useState(local_today());
  const [stage, set_stage] = useState('');
  const [asked, set_asked] = useState<{ period: string; anchor: string; stage: string } | null>(null);
  const l = useLoad(() => (asked ? central.ready(asked.period, asked.anchor, asked.stage) : Promise.resolve(null)), [JSON.stringify(asked)]);
  return (
    <Card title="التقارير الجاهزة">
      <form
        class="ce-filters"
        onSubmit={(e) => {
          e.preventDefault();
          set_asked({ period, anchor, stage });
        }}
      >
        <Select id="rd-period" label="المدّة" value={period} set={set_period} options={PERIODS} />
        <DateInput id="rd-anchor" label="حتى يوم" value={anchor} set={set_anchor} />
        <Select id="rd-stage" label="المرحلة" all="كل المراحل" value={stage} set={set_stage} options={names(values.data?.stages)} />
        <button class="sf-button" type="submit">
          عرض
        </button>
      </form>
      <div class="sf-actions ce-exports">
        <SheetButton label="التقرير للطباعة" path={central.ready_print_path(period, anchor, stage)} />
        <DownloadButton label="تنزيل CSV" path={central.ready_csv_path(period, anchor, stage)} fallback={'kiv-' + period + '.csv'} />
      </div>
      {asked && <LoadState l={l} />}
      {l.data && (
        <>
          <p class="sf-muted">
            {l.data.label} · <bdi>{l.data.window}</bdi> · المحاضرات المحسوبة: <Num n={l.data.sessions_considered} />
          </p>
          <DataTable rows={l.data.rows} columns={READY_COLUMNS} row_key={(r) => r.student_no} caption={l.data.label} />
        </>
      )}
    </Card>
  );
}

function Orders() {
  const values = useFilterValues();
  const v = values.data;
  const [day, set_day] = useState(local_today());
  const [day_stage, set_day_stage] = useState('');
  const [f, set_f] = useState<ReportFilters>({ level: 'final' });
  const set = (k: keyof ReportFilters) => (value: string) => set_f({ ...f, [k]: value });
  return (
    <Card title="الأوامر الإدارية">
      <h3>أمر الغياب اليومي</h3>
      <div class="ce-filters">
        <DateInput id="od-day" label="اليوم" value={day} set={set_day} />
        <Select id="od-stage" label="المرحلة" all="كل المراحل" value={day_stage} set={set_day_stage} options={names(v?.stages)} />
        <SheetButton label="أمر الغياب اليومي" path={central.daily_order_path(day, day_stage)} testid="daily-order" />
      </div>
      <h3>أمر نسب الغياب</h3>
      <div class="ce-filters">
        <Select id="or-level" label="مستوى الإنذار" value={f.level || 'final'} set={set('level')} options={LEVELS} />
        <Select id="or-stage" label="المرحلة" all="كل المراحل" value={f.stage || ''} set={set('stage')} options={names(v?.stages)} />
        <Select id="or-subject" label="المادة" all="كل المواد" value={f.subject || ''} set={set('subject')} options={names(v?.subjects)} />
        <DateInput id="or-from" label="من" value={f.date_from || ''} set={set('date_from')} />
        <DateInput id="or-to" label="إلى" value={f.date_to || ''} set={set('date_to')} />
        <SheetButton label="أمر نسب الغياب" path={central.ratio_order_path(f)} testid="ratio-order" />
      </div>
    </Card>
  );
}

// Consecutive absences: the students who missed the latest lectures of a
// subject one after another, before their ratio reaches a warning. A row
// opens that subject's lectures (the history, filtered by stage and
// subject), and from there any lecture's roster, so the office can see
// which lectures were missed before it calls the student in.
import { useState } from 'preact/hooks';
import { LectureDetail } from '../history/PastLectures';
import type { UserOut } from '../session';
import { central, RunFilters, RunRow, SessionRow } from './api';
import { Card, type Column, DataTable, LoadState, names, Num, Select } from '../kit/controls';
import { useLoad } from '../kit/load';
import { Sessions } from './History';
import { useFilterValues } from './Reports';
import './central.css';

const MIN_DEFAULT = 3;
const MINS = Array.from({ length: 19 }, (_, i) => String(i + 2));
// The dashboard shows the longest runs only; the alerts screen has them all.
const PANEL_ROWS = 5;

function columns(open: (r: RunRow) => void): Column<RunRow>[] {
  return [
    { key: 'student_no', label: 'الرقم الجامعي', value: (r) => r.student_no, render: (r) => <Num n={r.student_no} /> },
    { key: 'full_name', label: 'الاسم', value: (r) => r.full_name },
    { key: 'stage', label: 'المرحلة', value: (r) => r.stage },
    { key: 'subject', label: 'المادة', value: (r) => r.subject },
    { key: 'run_length', label: 'محاضرات متتالية', value: (r) => r.run_length, numeric: true },
    { key: 'since', label: 'منذ', value: (r) => r.since, render: (r) => <Num n={r.since} /> },
    { key: 'last_lecture_date', label: 'آخر محاضرة', value: (r) => r.last_lecture_date, render: (r) => <Num n={r.last_lecture_date} /> },
    {
      key: 'open',
      label: 'المحاضرات',
      value: () => '',
      render: (r) => (
        <button class="sf-link" aria-label={'محاضرات ' + r.subject + ' في ' + r.stage + ' — ' + r.full_name} onClick={() => open(r)}>
          سجلّ المادة
        </button>
      ),
    },
  ];
}

// The list, or one row's subject lectures, or one of those lectures.
export function Consecutive({ user, panel }: { user: UserOut; panel?: boolean }) {
  const [row, set_row] = useState<RunRow | null>(null);
  const [lecture, set_lecture] = useState<SessionRow | null>(null);
  if (lecture)
    return (
      <LectureDetail
        row={lecture}
        can_delete={user.role === 'admin' || user.role === 'registrar'}
        back={() => set_lecture(null)}
        deleted={async () => set_lecture(null)}
      />
    );
  if (row) return <SubjectLectures row={row} back={() => set_row(null)} open={set_lecture} />;
  return panel ? <Panel open={set_row} /> : <FullList open={set_row} />;
}

function SubjectLectures({ row, back, open }: { row: RunRow; back: () => void; open: (l: SessionRow) => void }) {
  return (
    <div class="ce-screen" data-testid="run-lectures">
      <div class="sf-card ce-head">
        <h2>
          محاضرات {row.subject} — {row.stage}
        </h2>
        <p>
          {row.full_name} (<Num n={row.student_no} />) غاب عن آخر <Num n={row.run_length} /> محاضرات متتالية منذ <Num n={row.since} />.
        </p>
        <button class="sf-button sf-secondary" onClick={back}>
          رجوع إلى الغياب المتتالي
        </button>
      </div>
      <Sessions open={open} initial={{ stage: row.stage, subject: row.subject }} />
    </div>
  );
}

function Panel({ open }: { open: (r: RunRow) => void }) {
  const l = useLoad(() => central.consecutive({}), []);
  const rows = l.data?.rows;
  return (
    <Card title="غياب متتالي" testid="consecutive-panel" wide>
      <LoadState l={l} />
      {rows && (
        <>
          <p class="sf-muted">
            <Num n={rows.length} /> حالة غابَ فيها الطالب عن <Num n={l.data!.min} /> محاضرات متتالية فأكثر في مادة
            {rows.length > PANEL_ROWS && <> — أطولها هنا، والقائمة كاملة في شاشة الإنذارات</>}.
          </p>
          {rows.length > 0 && (
            <DataTable rows={rows.slice(0, PANEL_ROWS)} columns={columns(open)} row_key={(r) => r.student_no + '\u0000' + r.subject} testid="consecutive-panel-table" caption="غياب متتالي" />
          )}
        </>
      )}
    </Card>
  );
}

function FullList({ open }: { open: (r: RunRow) => void }) {
  const values = useFilterValues();
  const v = values.data;
  const [draft, set_draft] = useState<RunFilters>({ min: MIN_DEFAULT });
  const [applied, set_applied] = useState<RunFilters>({ min: MIN_DEFAULT });
  const l = useLoad(() => central.consecutive(applied), [JSON.stringify(applied)]);
  return (
    <Card title="الغياب المتتالي" testid="consecutive">
      <form
        class="ce-filters"
        onSubmit={(e) => {
          e.preventDefault();
          set_applied({ ...draft });
        }}
      >
        <Select id="cs-stage" label="المرحلة" all="كل المراحل" value={draft.stage || ''} set={(s) => set_draft({ ...draft, stage: s })} options={names(v?.stages)} />
        <Select id="cs-subject" label="المادة" all="كل المواد" value={draft.subject || ''} set={(s) => set_draft({ ...draft, subject: s })} options={names(v?.subjects)} />
        <Select
          id="cs-min"
          label="محاضرات متتالية على الأقل"
          value={String(draft.min || MIN_DEFAULT)}
          set={(s) => set_draft({ ...draft, min: Number(s) })}
          options={MINS.map((m) => ({ value: m, label: m }))}
        />
        <button class="sf-button" type="submit">
          عرض
        </button>
      </form>
      <LoadState l={l} />
      {l.data && (
        <>
          <p class="ce-counts" aria-live="polite">
            <Num n={l.data.rows.length} /> حالة
          </p>
          <DataTable rows={l.data.rows} columns={columns(open)} row_key={(r) => r.student_no + '\u0000' + r.subject} testid="consecutive-table" caption="الغياب المتتالي" />
        </>
      )}
    </Card>
  );
}

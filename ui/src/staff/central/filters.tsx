// The filter forms of the central screens: what is typed applies only on
// «عرض», and the stage, subject, instructor and date fields they share.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { DateInput, names, Select } from '../kit/controls';

export interface Scope {
  stage?: string;
  subject?: string;
  instructor?: string;
  date_from?: string;
  date_to?: string;
}

export function useFilters<T extends object>(initial: T) {
  const [draft, set_draft] = useState<T>(initial);
  const [applied, set_applied] = useState<T>(initial);
  const set = (k: keyof T) => (value: string) => set_draft({ ...draft, [k]: value });
  return { draft, applied, set, apply: () => set_applied({ ...draft }) };
}

export function FilterForm({ apply, children }: { apply: () => void; children: ComponentChildren }) {
  return (
    <form
      class="ce-filters"
      onSubmit={(e) => {
        e.preventDefault();
        apply();
      }}
    >
      {children}
    </form>
  );
}

// `prefix` keeps the fields' ids apart when two forms share a page.
export function ScopeFields(props: {
  prefix: string;
  values: { stages?: string[]; subjects?: string[]; instructors?: string[] } | null;
  draft: Scope;
  set: (k: keyof Scope) => (value: string) => void;
  instructor?: boolean;
}) {
  const { prefix: p, values: v, draft, set } = props;
  return (
    <>
      <Select id={`${p}-stage`} label="المرحلة" all="كل المراحل" value={draft.stage || ''} set={set('stage')} options={names(v?.stages)} />
      <Select id={`${p}-subject`} label="المادة" all="كل المواد" value={draft.subject || ''} set={set('subject')} options={names(v?.subjects)} />
      {props.instructor && (
        <Select
          id={`${p}-instructor`}
          label="التدريسي"
          all="كل التدريسيين"
          value={draft.instructor || ''}
          set={set('instructor')}
          options={names(v?.instructors)}
        />
      )}
      <DateInput id={`${p}-from`} label="من" value={draft.date_from || ''} set={set('date_from')} />
      <DateInput id={`${p}-to`} label="إلى" value={draft.date_to || ''} set={set('date_to')} />
    </>
  );
}

// What the instructors' and the users' cards share: the list under the
// search box (the wait, the empty answer, or a page of rows under their
// column heads with an actions column) and the line under a row that asks
// before an action and keeps the action's refusal.
import type { ComponentChildren } from 'preact';
import { FormError } from '../form';
import type { Page } from '../records/paging';
import { Pager } from '../registry/Pager';

export function PeopleTable<T>(props: {
  rows: T[] | null;
  error: string;
  shown: Page<T>;
  go: (page: number) => void;
  empty: string;
  testid: string;
  heads: string[];
  count?: ComponentChildren;
  children: ComponentChildren;
}) {
  if (props.rows === null) return props.error ? null : <p class="sf-muted">جارٍ التحميل…</p>;
  if (props.shown.total === 0) return <p class="sf-muted">{props.empty}</p>;
  return (
    <>
      {props.count}
      <div class="rc-table-wrap" tabIndex={0} role="region" aria-label="جدول يمكن تمريره">
        <table class="rc-table rg-stack" data-testid={props.testid}>
          <thead>
            <tr>
              {props.heads.map((h) => (
                <th scope="col" key={h}>
                  {h}
                </th>
              ))}
              <th scope="col">
                <span class="rc-hidden">إجراءات</span>
              </th>
            </tr>
          </thead>
          <tbody>{props.children}</tbody>
        </table>
      </div>
      <Pager page={props.shown} go={props.go} />
    </>
  );
}

// Shown while a row asks (`children`) or while its last action's refusal stands.
export function ConfirmRow(props: { open: boolean; error: string; span: number; children: ComponentChildren }) {
  if (!props.open && !props.error) return null;
  return (
    <tr class="rc-confirm-row">
      <td colSpan={props.span}>
        {props.children}
        <FormError text={props.error} />
      </td>
    </tr>
  );
}

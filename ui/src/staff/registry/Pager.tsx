// The page buttons under a long table.
import type { Page } from '../records/paging';
import { Num } from '../records/shared';

export function Pager<T>({ page, go }: { page: Page<T>; go: (p: number) => void }) {
  if (page.pages <= 1) return null;
  return (
    <nav class="rc-pager" aria-label="الصفحات">
      <button class="sf-button sf-secondary" disabled={page.page <= 1} onClick={() => go(page.page - 1)}>
        السابقة
      </button>
      <span>
        صفحة <Num n={page.page} /> من <Num n={page.pages} />
      </span>
      <button class="sf-button sf-secondary" disabled={page.page >= page.pages} onClick={() => go(page.page + 1)}>
        التالية
      </button>
    </nav>
  );
}

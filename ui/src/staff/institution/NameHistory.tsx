// Before a stage or subject is renamed: how many lectures, assignments and
// timetable rows carry the name, so the registrar knows what a correction
// will carry along (and why the server may ask whether it is one).
import { useEffect, useState } from 'preact/hooks';
import { authed } from '../session';
import { Num } from '../records/shared';

const q = encodeURIComponent;

export function NameHistory({ kind, name }: { kind: 'stage' | 'subject'; name: string }) {
  const [count, set_count] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    authed<{ count: number }>('GET', '/api/assignments/history?kind=' + kind + '&name=' + q(name))
      .then((r) => live && set_count(r.count))
      // The count only informs; the rename itself still asks the server.
      .catch(() => live && set_count(null));
    return () => {
      live = false;
    };
  }, [kind, name]);
  if (count === null) return null;
  return (
    <p class="rc-note in-history" role="status" data-testid="name-history">
      {count === 0 ? (
        <>لا محاضرات ولا تكليفات ولا جدول تحمل «{name}» بعد: يُعدَّل الاسم بلا سؤال.</>
      ) : (
        <>
          يحمل «{name}» <Num n={count} /> سجلّاً من محاضرات وتكليفات وجدول. إن كان هذا تصحيحاً للاسم تتبعه كلّها.
        </>
      )}
    </p>
  );
}

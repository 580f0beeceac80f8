// A screen loaded on first use: the build puts each dynamically imported
// screen in a chunk of its own, so a section nobody opens costs nothing.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { MSG_OFFLINE } from '../lib/errors';

export function Lazy<P extends object>(props: { load: () => Promise<ComponentType<P>>; props: P }) {
  const [screen, set_screen] = useState<{ C: ComponentType<P> } | null>(null);
  const [failed, set_failed] = useState(false);
  useEffect(() => {
    let live = true;
    set_screen(null);
    set_failed(false);
    props
      .load()
      .then((C) => live && set_screen({ C }))
      .catch(() => live && set_failed(true));
    return () => {
      live = false;
    };
  }, [props.load]);
  if (failed)
    return (
      <p class="sf-error" role="alert">
        {MSG_OFFLINE}
      </p>
    );
  if (!screen) return <p class="sf-muted">جارٍ التحميل…</p>;
  const C = screen.C;
  return <C {...props.props} />;
}

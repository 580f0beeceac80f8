// An answer a card shows: asked for when the card appears and again on
// demand, with its error and whether it is on its way.
import { useEffect, useRef, useState } from 'preact/hooks';
import { server_message } from './work';

// What a failed question reads as where a screen has nothing more particular to say.
export function load_message(e: unknown): string {
  return server_message(e, 'تعذّر إتمام الطلب.');
}

export interface Answer<T> {
  data: T | null;
  error: string;
  loading: boolean;
}

export interface Loaded<T> extends Answer<T> {
  // Asks again, showing the wait and dropping the old error meanwhile; the
  // promise settles when the answer is in, with the answer (null when the
  // question failed or a newer one overtook it).
  reload: () => Promise<T | null>;
  // Asks again without blanking what is shown: a poll, or a card that follows
  // another card's change. The old error stays until an answer replaces it.
  refresh: () => Promise<T | null>;
  // The answer as a change the card made itself returned it.
  set: (data: T) => void;
}

// The part of useLoad that does not need a page: `update` receives every
// change, `source` gives the question and the wording of a failure as the
// card has them now.
export function asker<T>(
  update: (change: (a: Answer<T>) => Answer<T>) => void,
  source: () => { fetcher: () => Promise<T>; describe: (e: unknown) => string },
) {
  let asked = 0;
  const ask = (quiet?: boolean): Promise<T | null> => {
    const n = ++asked;
    if (!quiet) update((a) => ({ ...a, error: '', loading: true }));
    const { fetcher, describe } = source();
    return fetcher().then(
      (data) => {
        if (n !== asked) return null;
        update(() => ({ data, error: '', loading: false }));
        return data;
      },
      (e) => {
        if (n === asked) update((a) => ({ ...a, error: describe(e), loading: false }));
        return null;
      },
    );
  };
  return {
    reload: () => ask(),
    refresh: () => ask(true),
    set: (data: T) => {
      // A change's own answer is newer than any question still on its way.
      asked++;
      update(() => ({ data, error: '', loading: false }));
    },
    // The card has gone: answers still on their way are dropped.
    drop: () => {
      asked++;
    },
  };
}

// Asks `fetcher` now and whenever one of `deps` changes; an older answer that
// arrives after a newer question is dropped, and so is one that arrives after
// the card has gone.
export function useLoad<T>(fetcher: () => Promise<T>, deps: unknown[], describe: (e: unknown) => string = load_message): Loaded<T> {
  const [state, set_state] = useState<Answer<T>>({ data: null, error: '', loading: true });
  // A poll started by an earlier drawing asks with what the card says now.
  const latest = useRef({ fetcher, describe });
  latest.current = { fetcher, describe };
  const a = useRef<ReturnType<typeof asker<T>> | null>(null);
  if (!a.current) a.current = asker<T>(set_state, () => latest.current);
  const { reload, refresh, set, drop } = a.current;
  useEffect(() => {
    reload();
    return drop;
  }, deps);
  return { ...state, reload, refresh, set };
}

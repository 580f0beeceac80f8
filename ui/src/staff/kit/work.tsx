// A piece of work a staff card starts (a save, a push, an import): it cannot
// be started twice while it runs, and its failure stays in view until the
// next try. Each screen says in its own words what a failure without a
// server sentence reads as; load.tsx is the same for an answer a card shows.
import { useRef, useState } from 'preact/hooks';
import { ApiFailure } from '../../lib/http';

// The sentence of a failed request (a refusal in the server's words, or the
// lost connection), else `fallback`.
export function server_message(e: unknown, fallback = ''): string {
  return e instanceof ApiFailure ? e.failure.message : fallback;
}

export interface WorkState {
  busy: boolean;
  // The last failure as it was thrown, until the next try or `clear`.
  caught: { e: unknown } | null;
}

// The part of useWork that does not need a page: `show` receives every change.
export function worker(show: (s: WorkState) => void) {
  // Two clicks before the page has redrawn both see the button enabled: this
  // flag, not the drawn state, keeps the second one out.
  let running = false;
  return {
    clear: () => !running && show({ busy: false, caught: null }),
    async run(work: () => Promise<unknown>): Promise<boolean> {
      if (running) return false;
      running = true;
      show({ busy: true, caught: null });
      try {
        await work();
        show({ busy: false, caught: null });
        return true;
      } catch (e) {
        show({ busy: false, caught: { e } });
        return false;
      } finally {
        running = false;
      }
    },
  };
}

export interface Work extends WorkState {
  error: string;
  clear: () => void;
  // Runs `work` unless a run is still going; true when it finished without a failure.
  run: (work: () => Promise<unknown>) => Promise<boolean>;
}

export function useWork(describe: (e: unknown) => string): Work {
  const [state, set_state] = useState<WorkState>({ busy: false, caught: null });
  const w = useRef<ReturnType<typeof worker> | null>(null);
  if (!w.current) w.current = worker(set_state);
  return { ...state, error: state.caught ? describe(state.caught.e) : '', ...w.current };
}

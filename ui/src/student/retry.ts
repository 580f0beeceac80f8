// A phone on a crowded hall's Wi-Fi loses the network for a moment now and
// then. Check-in is safe to repeat (a second one answers already_recorded), so
// a request that got no answer is sent again after a short, growing pause.
import { ApiFailure } from '../lib/http';

export const RETRY_DELAYS_MS = [1500, 3000, 5000, 8000, 8000, 10000, 10000, 15000];

export function retry_delay(attempt: number): number | null {
  return attempt < RETRY_DELAYS_MS.length ? RETRY_DELAYS_MS[attempt] : null;
}

function wait(ms: number): Promise<void> {
  return new Promise((resolve) => {
    const t = setTimeout(done, ms);
    function done() {
      clearTimeout(t);
      window.removeEventListener('online', done);
      resolve();
    }
    // The network came back: no need to sit out the rest of the pause.
    window.addEventListener('online', done);
  });
}

// Runs `call`; while it fails for want of an answer, tells `on_wait` and tries
// again. Any answer from the server (success or refusal) ends the loop.
export async function with_retry<T>(call: () => Promise<T>, on_wait: (attempt: number) => void): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await call();
    } catch (e) {
      const delay = retry_delay(attempt);
      if (!(e instanceof ApiFailure) || !e.offline || delay === null) throw e;
      on_wait(attempt);
      await wait(delay);
    }
  }
}

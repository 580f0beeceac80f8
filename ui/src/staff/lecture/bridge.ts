// Opening the projected display. Inside the desktop window the launcher's
// bridge (window.kivDesktop, injected only into the program's own pages)
// opens a second window of the same web view, which shares the sign-in; in a
// plain browser a new window does the same job.
interface DisplayBridge {
  open_display?: () => unknown;
}

interface BridgeHost {
  kivDesktop?: DisplayBridge;
}

export function display_bridge(w: unknown): (() => Promise<boolean>) | null {
  const api = (w as BridgeHost | null)?.kivDesktop;
  if (!api || typeof api.open_display !== 'function') return null;
  return async () => Boolean(await api.open_display!());
}

export const DISPLAY_PATH = '/display';

// True when a window was opened (by the bridge or by the browser).
export async function open_display(): Promise<boolean> {
  const bridge = display_bridge(window);
  if (bridge) {
    try {
      if (await bridge()) return true;
    } catch {
      // A failed bridge call falls through to a browser window.
    }
  }
  return window.open(DISPLAY_PATH, 'kiv-display', 'width=1280,height=800') !== null;
}

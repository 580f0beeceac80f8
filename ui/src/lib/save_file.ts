// Saving a file the interface holds. In a browser the browser saves it, as
// any download. The desktop program's window has no download mechanism, so
// there the bytes go back to the server on this same machine, which writes
// them into the user's downloads folder and says where.
import { request } from './http';

export interface Saved {
  name: string;
  // Where the desktop program wrote it; absent for a browser download.
  path?: string;
  folder?: string;
}

interface SaveAnswer {
  ok: boolean;
  path: string;
  folder: string;
  name: string;
}

// Sent on window once the desktop program has written a file, with the Saved
// as detail, so the shell can tell where it went whichever screen saved it.
export const FILE_SAVED_EVENT = 'kiv-file-saved';

// Inside the desktop program's main window (its bridge is there).
export function in_desktop_window(w: unknown = typeof window === 'undefined' ? null : window): boolean {
  const api = (w as { kivDesktop?: unknown } | null)?.kivDesktop;
  return !!api && typeof api === 'object';
}

function browser_download(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The click has handed the blob to the browser; give it a moment before the URL goes.
  setTimeout(() => URL.revokeObjectURL(url), 30000);
}

// `base` prefixes the path (tests reach a server of their own).
export async function save_file(
  blob: Blob,
  name: string,
  token: string | null,
  desktop = in_desktop_window(),
  base = '',
): Promise<Saved> {
  if (!desktop) {
    browser_download(blob, name);
    return { name };
  }
  // No time-out: a large export on a slow laptop may take a while to write.
  const r = await request<SaveAnswer>('POST', base + '/api/files/save?filename=' + encodeURIComponent(name), blob, {
    token,
    timeout_ms: 0,
  });
  const saved: Saved = { name: r.name, path: r.path, folder: r.folder };
  if (typeof window !== 'undefined' && typeof CustomEvent !== 'undefined')
    window.dispatchEvent(new CustomEvent(FILE_SAVED_EVENT, { detail: saved }));
  return saved;
}

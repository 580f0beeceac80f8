// Files in both directions with the bearer token: the roster template comes
// down as a blob and is saved through a temporary object URL, the roster file
// goes up as a multipart form. The JSON wrapper of lib/http cannot carry
// either, so these two live here, with the same failures.
import { ApiFailure } from '../../lib/http';
import { failure_of } from '../../lib/errors';
import { auth, is_temporary_password_refusal, stored_token } from '../session';
import { filename_from_disposition } from './disposition';

async function failure_from(res: Response): Promise<ApiFailure> {
  let parsed: unknown = null;
  try {
    const text = await res.text();
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = null;
  }
  const e = new ApiFailure(failure_of(res.status, parsed));
  // The shell reacts to a lost sign-in only through the shared request path;
  // one cheap call through it lets it take the user to the sign-in screen.
  if (e.status === 401 || is_temporary_password_refusal(e)) auth.me().catch(() => undefined);
  return e;
}

function bearer(): Record<string, string> {
  const token = stored_token();
  return token ? { Authorization: 'Bearer ' + token } : {};
}

export async function download(path: string, fallback_name: string): Promise<string> {
  let res: Response;
  try {
    res = await fetch(path, { headers: bearer(), credentials: 'same-origin', cache: 'no-store' });
  } catch {
    throw new ApiFailure(failure_of(0, null));
  }
  if (!res.ok) throw await failure_from(res);
  let blob: Blob;
  try {
    blob = await res.blob();
  } catch {
    throw new ApiFailure(failure_of(0, null));
  }
  const name = filename_from_disposition(res.headers.get('Content-Disposition'), fallback_name);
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
  return name;
}

// Multipart upload of one file; the answer is JSON. No time-out: a slow
// laptop may take a while over a large workbook, and the screen shows that
// it is working.
export async function upload<T>(path: string, field: string, file: File): Promise<T> {
  const form = new FormData();
  form.append(field, file, file.name);
  let res: Response;
  try {
    res = await fetch(path, {
      method: 'POST',
      headers: { Accept: 'application/json', ...bearer() },
      body: form,
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch {
    throw new ApiFailure(failure_of(0, null));
  }
  if (!res.ok) throw await failure_from(res);
  let text: string;
  try {
    text = await res.text();
  } catch {
    throw new ApiFailure(failure_of(0, null));
  }
  try {
    return JSON.parse(text) as T;
  } catch {
    throw new ApiFailure(failure_of(res.status, null));
  }
}

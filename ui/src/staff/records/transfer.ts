// Files in both directions with the bearer token: the roster template comes
// down as a blob and is saved (by the browser, or inside the desktop window
// by the server into the downloads folder), the roster file goes up as a
// multipart form.
import { ApiFailure } from '../../lib/http';
import { failure_of } from '../../lib/errors';
import { save_file } from '../../lib/save_file';
import { authed, authed_response, stored_token } from '../session';
import { filename_from_disposition } from './disposition';

export async function download(path: string, fallback_name: string): Promise<string> {
  const res = await authed_response('GET', path);
  let blob: Blob;
  try {
    blob = await res.blob();
  } catch {
    throw new ApiFailure(failure_of(0, null));
  }
  const name = filename_from_disposition(res.headers.get('Content-Disposition'), fallback_name);
  return (await save_file(blob, name, stored_token())).name;
}

// Multipart upload of one file; the answer is JSON. No time-out: a slow
// laptop may take a while over a large workbook, and the screen shows that
// it is working.
export async function upload<T>(path: string, field: string, file: File): Promise<T> {
  const form = new FormData();
  form.append(field, file, file.name);
  const result = await authed<T | null>('POST', path, form, { timeout_ms: 0 });
  // An answer that is not the report would leave the screen with nothing to show.
  if (result === null) throw new ApiFailure(failure_of(0, null));
  return result;
}

// Turning a failed answer into what the screen shows. The server's sentences
// are shown exactly as they arrive; only when it sent none do we speak.

export const MSG_OFFLINE = 'تعذّر الوصول إلى الخادم — تحقّق من اتصالك بالشبكة.';

export interface Failure {
  status: number; // 0 when no answer arrived at all
  message: string; // one sentence for the whole request ('' when only fields failed)
  fields: Record<string, string>; // field name → the server's sentence for it
}

export function no_answer_message(status: number): string {
  return 'تعذّر إتمام الطلب (الرمز ' + status + ').';
}

// The field a 422 item names: the last part of its location after "body",
// "query" or "path" ("body.username" → "username"; a nested one joined by dots).
function field_of(loc: unknown): string {
  if (!Array.isArray(loc)) return '';
  const parts = loc.map((p) => String(p));
  if (parts[0] === 'body' || parts[0] === 'query' || parts[0] === 'path') parts.shift();
  return parts.join('.');
}

export function failure_of(status: number, body: unknown): Failure {
  const detail = body !== null && typeof body === 'object' ? (body as { detail?: unknown }).detail : undefined;
  if (typeof detail === 'string' && detail !== '') return { status, message: detail, fields: {} };
  if (Array.isArray(detail) && detail.length > 0) {
    const fields: Record<string, string> = {};
    const loose: string[] = [];
    for (const item of detail) {
      if (item === null || typeof item !== 'object') continue;
      const msg = typeof (item as { msg?: unknown }).msg === 'string' ? (item as { msg: string }).msg : '';
      if (!msg) continue;
      const field = field_of((item as { loc?: unknown }).loc);
      if (!field) loose.push(msg);
      else if (fields[field]) fields[field] += ' ' + msg;
      else fields[field] = msg;
    }
    if (Object.keys(fields).length > 0 || loose.length > 0) return { status, message: loose.join(' '), fields };
  }
  return { status, message: status === 0 ? MSG_OFFLINE : no_answer_message(status), fields: {} };
}

// Field errors that no input on the screen can show, as sentences for the
// general error line, so that nothing the server said is lost.
export function unplaced(f: Failure, shown: readonly string[]): string {
  const lines: string[] = [];
  if (f.message) lines.push(f.message);
  for (const name of Object.keys(f.fields)) if (shown.indexOf(name) < 0) lines.push(name + ': ' + f.fields[name]);
  return lines.join('\n');
}

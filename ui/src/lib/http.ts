// One small fetch wrapper for every call the interface makes. An answer
// without a body, a body that is not JSON, or no answer at all still ends in a
// Failure the screen can show.
import { failure_of, Failure } from './errors';

export class ApiFailure extends Error {
  failure: Failure;
  constructor(failure: Failure) {
    super(failure.message);
    this.failure = failure;
  }
  get status(): number {
    return this.failure.status;
  }
  // No answer arrived: the Wi-Fi dropped, the server is restarting, or time ran out.
  get offline(): boolean {
    return this.failure.status === 0;
  }
}

export interface RequestOptions {
  token?: string | null;
  // 0: no time-out (an upload of a large workbook on a slow laptop).
  timeout_ms?: number;
}

// Sends one request and returns the answer when it is a success; everything
// else ends in an ApiFailure. A FormData body goes as multipart, a Blob as its
// own bytes, anything else as JSON.
export async function send(method: string, path: string, body?: unknown, opts: RequestOptions = {}): Promise<Response> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  const form =
    (typeof FormData !== 'undefined' && body instanceof FormData) || (typeof Blob !== 'undefined' && body instanceof Blob);
  if (body !== undefined && !form) headers['Content-Type'] = 'application/json';
  if (opts.token) headers['Authorization'] = 'Bearer ' + opts.token;
  const timeout_ms = opts.timeout_ms === undefined ? 15000 : opts.timeout_ms;
  const abort = timeout_ms > 0 && typeof AbortController !== 'undefined' ? new AbortController() : null;
  const timer = abort ? setTimeout(() => abort.abort(), timeout_ms) : 0;
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : form ? (body as FormData | Blob) : JSON.stringify(body),
      credentials: 'same-origin',
      cache: 'no-store',
      signal: abort ? abort.signal : undefined,
    });
  } catch {
    throw new ApiFailure(failure_of(0, null));
  } finally {
    if (timer) clearTimeout(timer);
  }
  if (res.ok) return res;
  let parsed: unknown = null;
  try {
    const text = await res.text();
    parsed = text ? JSON.parse(text) : null;
  } catch {
    // The connection broke while the body was on its way, or it is not JSON.
    parsed = null;
  }
  throw new ApiFailure(failure_of(res.status, parsed));
}

export async function request<T>(method: string, path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
  const res = await send(method, path, body, opts);
  let text: string;
  try {
    text = await res.text();
  } catch {
    // The connection broke while the body was on its way.
    throw new ApiFailure(failure_of(0, null));
  }
  try {
    return (text ? JSON.parse(text) : null) as T;
  } catch {
    return null as T;
  }
}

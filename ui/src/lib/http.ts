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
  timeout_ms?: number;
}

export async function request<T>(method: string, path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (opts.token) headers['Authorization'] = 'Bearer ' + opts.token;
  const abort = typeof AbortController !== 'undefined' ? new AbortController() : null;
  const timer = abort ? setTimeout(() => abort.abort(), opts.timeout_ms || 15000) : 0;
  let res: Response;
  try {
    res = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: 'same-origin',
      cache: 'no-store',
      signal: abort ? abort.signal : undefined,
    });
  } catch {
    throw new ApiFailure(failure_of(0, null));
  } finally {
    if (timer) clearTimeout(timer);
  }
  let text: string;
  try {
    text = await res.text();
  } catch {
    // The connection broke while the body was on its way.
    throw new ApiFailure(failure_of(res.ok ? 0 : res.status, null));
  }
  let parsed: unknown = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = null;
  }
  if (!res.ok) throw new ApiFailure(failure_of(res.status, parsed));
  return parsed as T;
}

// The signed-in account as the interface keeps it: the access token in
// localStorage (it survives a reload of the window), sent as a bearer token.
// Two answers from any screen change where the user is: 401 (signed out, the
// token no longer works) and 403 with the temporary-password sentence.
import { ApiFailure, request, RequestOptions, send } from '../lib/http';

export const TOKEN_KEY = 'kiv_token';
export const MSG_TEMPORARY_PASSWORD = 'غيّر كلمة المرور المؤقّتة أولاً قبل استعمال البرنامج';

export interface UserOut {
  id: number;
  username: string;
  login_name: string;
  display_name: string;
  role: string;
  department: string;
  must_change_password: boolean;
  origin_central: boolean;
  cred_notice: string;
}

export interface LoginResponse {
  access_token: string;
  token_type: string;
  user: UserOut;
}

export function stored_token(): string | null {
  try {
    return localStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

export function store_token(token: string | null): void {
  try {
    if (token) localStorage.setItem(TOKEN_KEY, token);
    else localStorage.removeItem(TOKEN_KEY);
  } catch {
    // Storage refused (private window): the session then lasts as long as the page.
  }
}

type Listener = (e: ApiFailure) => void;
let on_auth_failure: Listener | null = null;

// The application shell listens here for 401 and the temporary-password 403.
export function listen_auth_failures(l: Listener | null): void {
  on_auth_failure = l;
}

export function is_temporary_password_refusal(e: ApiFailure): boolean {
  return e.status === 403 && e.failure.message === MSG_TEMPORARY_PASSWORD;
}

async function with_auth_watch<R>(call: () => Promise<R>): Promise<R> {
  try {
    return await call();
  } catch (e) {
    if (e instanceof ApiFailure && (e.status === 401 || is_temporary_password_refusal(e)) && on_auth_failure)
      on_auth_failure(e);
    throw e;
  }
}

export function authed<T>(method: string, path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
  return with_auth_watch(() => request<T>(method, path, body, { ...opts, token: stored_token() }));
}

// The answer itself, for what is not JSON (a file to save).
export function authed_response(method: string, path: string): Promise<Response> {
  return with_auth_watch(() => send(method, path, undefined, { token: stored_token() }));
}

export const auth = {
  needs_setup: () => request<{ needs_setup: boolean }>('GET', '/api/auth/needs-setup'),
  setup: (username: string, password: string, display_name: string) =>
    request<LoginResponse>('POST', '/api/auth/setup', { username, password, display_name }),
  login: (username: string, password: string) =>
    request<LoginResponse>('POST', '/api/auth/login', { username, password }),
  me: () => authed<UserOut>('GET', '/api/auth/me'),
  change_password: (current_password: string, new_password: string) =>
    authed<{ access_token: string }>('POST', '/api/auth/change-password', { current_password, new_password }),
  login_name: (new_login_name: string, current_password: string) =>
    authed<{ login_name: string; username: string }>('POST', '/api/auth/login-name', {
      new_login_name,
      current_password,
    }),
  dismiss_notice: () => authed<{ ok: boolean }>('POST', '/api/auth/notice/dismiss'),
};

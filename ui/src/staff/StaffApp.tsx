// Getting in: first-run setup, sign-in, the forced change of a temporary
// password, the one-time credential notice, the chosen login name, sign-out.
import { useEffect, useState } from 'preact/hooks';
import { ApiFailure } from '../lib/http';
import { FILE_SAVED_EVENT, Saved } from '../lib/save_file';
import { auth, is_temporary_password_refusal, listen_auth_failures, store_token, stored_token, UserOut } from './session';
import { Field, FormError, useForm } from './form';
import { server_message } from './kit/work';
import { Home } from './Home';
import { UpdatesPanel } from './updates/UpdatesPanel';
import './staff.css';

const MSG_MISMATCH = 'كلمتا المرور غير متطابقتين.';

type Screen =
  | { kind: 'loading' }
  | { kind: 'unreachable'; message: string }
  | { kind: 'setup' }
  | { kind: 'login'; message: string }
  | { kind: 'force_change'; user: UserOut }
  | { kind: 'home'; user: UserOut; view: 'main' | 'password' | 'login_name' };

export function StaffApp() {
  const [screen, set_screen] = useState<Screen>({ kind: 'loading' });
  // Inside the desktop window a download is written by the server: say where.
  const [saved, set_saved] = useState<Saved | null>(null);
  useEffect(() => {
    const on_saved = (e: Event) => set_saved((e as CustomEvent<Saved>).detail);
    window.addEventListener(FILE_SAVED_EVENT, on_saved);
    return () => window.removeEventListener(FILE_SAVED_EVENT, on_saved);
  }, []);

  function signed_in(user: UserOut) {
    set_screen(user.must_change_password ? { kind: 'force_change', user } : { kind: 'home', user, view: 'main' });
  }

  async function to_entry(message: string) {
    try {
      const s = await auth.needs_setup();
      set_screen(s && s.needs_setup ? { kind: 'setup' } : { kind: 'login', message });
    } catch (e) {
      set_screen({ kind: 'unreachable', message: server_message(e) });
    }
  }

  function sign_out(message = '') {
    store_token(null);
    to_entry(message);
  }

  async function start() {
    if (!stored_token()) return to_entry('');
    try {
      signed_in(await auth.me());
    } catch (e) {
      if (e instanceof ApiFailure && e.offline) set_screen({ kind: 'unreachable', message: e.failure.message });
      else sign_out();
    }
  }

  useEffect(() => {
    listen_auth_failures((e) => {
      if (e.status === 401) sign_out(e.failure.message);
      else if (is_temporary_password_refusal(e))
        set_screen((s) => ('user' in s ? { kind: 'force_change', user: s.user } : s));
    });
    start();
    return () => listen_auth_failures(null);
  }, []);

  let body;
  switch (screen.kind) {
    case 'loading':
      body = <p class="sf-muted">جارٍ التحميل…</p>;
      break;
    case 'unreachable':
      body = (
        <div class="sf-card">
          <FormError text={screen.message} />
          <button class="sf-button" onClick={() => (set_screen({ kind: 'loading' }), start())}>
            أعد المحاولة
          </button>
        </div>
      );
      break;
    case 'setup':
      body = <SetupScreen done={signed_in} />;
      break;
    case 'login':
      body = <LoginScreen message={screen.message} done={signed_in} />;
      break;
    case 'force_change':
      body = (
        <ChangePassword
          forced
          done={async () => signed_in(await auth.me())}
          cancel={() => sign_out()}
        />
      );
      break;
    case 'home': {
      const user = screen.user;
      const go = (view: 'main' | 'password' | 'login_name') => set_screen({ kind: 'home', user, view });
      const refresh = async () => set_screen({ kind: 'home', user: await auth.me(), view: 'main' });
      body = (
        <>
          <header class="sf-top">
            <span>
              {user.display_name || user.username}
              {' · '}
              <bdi dir="ltr">{user.login_name || user.username}</bdi>
            </span>
            <button class="sf-link" onClick={() => sign_out()}>
              تسجيل الخروج
            </button>
          </header>
          {user.cred_notice && (
            <Notice
              text={user.cred_notice}
              dismissed={() => set_screen({ kind: 'home', user: { ...user, cred_notice: '' }, view: screen.view })}
            />
          )}
          {screen.view === 'password' && <ChangePassword done={refresh} cancel={() => go('main')} />}
          {screen.view === 'login_name' && <LoginName user={user} done={refresh} cancel={() => go('main')} />}
          {screen.view === 'main' && (
            <Home
              user={user}
              account={
                <>
                  <div class="sf-card">
                    <h1>مرحباً، {user.display_name || user.username}</h1>
                    <div class="sf-actions">
                      <button class="sf-button" onClick={() => go('password')}>
                        تغيير كلمة المرور
                      </button>
                      <button class="sf-button sf-secondary" onClick={() => go('login_name')}>
                        اسم الدخول
                      </button>
                    </div>
                  </div>
                  {user.role === 'admin' && <UpdatesPanel />}
                </>
              }
            />
          )}
        </>
      );
      break;
    }
  }
  return (
    <main class="sf">
      {saved && (
        <p class="sf-notice sf-saved" role="status">
          حُفظ الملف «{saved.name}» في <bdi dir="ltr">{saved.folder}</bdi>{' '}
          <button class="sf-link" onClick={() => set_saved(null)}>
            إخفاء
          </button>
        </p>
      )}
      {body}
    </main>
  );
}

function SetupScreen({ done }: { done: (u: UserOut) => void }) {
  const f = useForm({ username: '', display_name: '', password: '', confirm: '' });
  const submit = (ev: Event) => {
    ev.preventDefault();
    if (f.values.password !== f.values.confirm) return f.fail(MSG_MISMATCH);
    f.run(async () => {
      const r = await auth.setup(f.values.username, f.values.password, f.values.display_name);
      store_token(r.access_token);
      done(r.user);
    });
  };
  return (
    <form class="sf-card" onSubmit={submit}>
      <h1>إعداد الجهاز لأوّل مرّة</h1>
      <p class="sf-muted">أنشئ حساب مدير النظام.</p>
      <Field form={f} name="username" label="رمز الدخول (أحرف لاتينية وأرقام)" ltr autoFocus />
      <Field form={f} name="display_name" label="الاسم الظاهر" />
      <Field form={f} name="password" label="كلمة المرور" type="password" autoComplete="new-password" ltr />
      <Field form={f} name="confirm" label="تأكيد كلمة المرور" type="password" autoComplete="new-password" ltr />
      <FormError text={f.general_error} />
      <button class="sf-button" type="submit" disabled={f.busy}>
        إنشاء الحساب
      </button>
    </form>
  );
}

function LoginScreen({ message, done }: { message: string; done: (u: UserOut) => void }) {
  const f = useForm({ username: '', password: '' });
  const submit = (ev: Event) => {
    ev.preventDefault();
    f.run(async () => {
      const r = await auth.login(f.values.username.trim(), f.values.password);
      store_token(r.access_token);
      done(r.user);
    });
  };
  return (
    <form class="sf-card" onSubmit={submit}>
      <h1>تسجيل الدخول</h1>
      {message && !f.general_error && <p class="sf-notice">{message}</p>}
      <Field form={f} name="username" label="الرمز أو اسم الدخول" autoComplete="username" ltr autoFocus />
      <Field form={f} name="password" label="كلمة المرور" type="password" autoComplete="current-password" ltr />
      <FormError text={f.general_error} />
      <button class="sf-button" type="submit" disabled={f.busy}>
        دخول
      </button>
    </form>
  );
}

function ChangePassword(props: { forced?: boolean; done: () => Promise<void>; cancel: () => void }) {
  const f = useForm({ current_password: '', new_password: '', confirm: '' });
  const submit = (ev: Event) => {
    ev.preventDefault();
    if (f.values.new_password !== f.values.confirm) return f.fail(MSG_MISMATCH);
    f.run(async () => {
      const r = await auth.change_password(f.values.current_password, f.values.new_password);
      // The old token stopped working the moment the password changed.
      store_token(r.access_token);
      await props.done();
    });
  };
  return (
    <form class="sf-card" onSubmit={submit}>
      <h1>تغيير كلمة المرور</h1>
      {props.forced && <p class="sf-notice">كلمة مرورك مؤقّتة: اختر كلمة مرور جديدة لتتابع.</p>}
      <Field
        form={f}
        name="current_password"
        label={props.forced ? 'كلمة المرور المؤقّتة' : 'كلمة المرور الحالية'}
        type="password"
        autoComplete="current-password"
        ltr
        autoFocus
      />
      <Field form={f} name="new_password" label="كلمة المرور الجديدة" type="password" autoComplete="new-password" ltr />
      <Field form={f} name="confirm" label="تأكيد كلمة المرور الجديدة" type="password" autoComplete="new-password" ltr />
      <FormError text={f.general_error} />
      <div class="sf-actions">
        <button class="sf-button" type="submit" disabled={f.busy}>
          حفظ
        </button>
        <button class="sf-button sf-secondary" type="button" onClick={props.cancel}>
          {props.forced ? 'تسجيل الخروج' : 'رجوع'}
        </button>
      </div>
    </form>
  );
}

function LoginName(props: { user: UserOut; done: () => Promise<void>; cancel: () => void }) {
  const f = useForm({ new_login_name: props.user.login_name || '', current_password: '' });
  const submit = (ev: Event) => {
    ev.preventDefault();
    f.run(async () => {
      await auth.login_name(f.values.new_login_name, f.values.current_password);
      await props.done();
    });
  };
  return (
    <form class="sf-card" onSubmit={submit}>
      <h1>اسم الدخول</h1>
      <p class="sf-muted">
        اسمٌ تختاره تدخل به بدل الرمز <bdi dir="ltr">{props.user.username}</bdi>، ويبقى الرمز صالحاً دائماً. اكتب رمزك
        نفسه لإلغاء الاسم المختار.
      </p>
      <Field form={f} name="new_login_name" label="اسم الدخول الجديد" ltr autoFocus />
      <Field form={f} name="current_password" label="كلمة المرور الحالية" type="password" autoComplete="current-password" ltr />
      <FormError text={f.general_error} />
      <div class="sf-actions">
        <button class="sf-button" type="submit" disabled={f.busy}>
          حفظ
        </button>
        <button class="sf-button sf-secondary" type="button" onClick={props.cancel}>
          رجوع
        </button>
      </div>
    </form>
  );
}

function Notice({ text, dismissed }: { text: string; dismissed: () => void }) {
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState('');
  async function dismiss() {
    set_busy(true);
    set_error('');
    try {
      await auth.dismiss_notice();
      dismissed();
    } catch (e) {
      set_error(server_message(e));
      set_busy(false);
    }
  }
  return (
    <div class="sf-card sf-notice-card" role="status">
      <p>{text}</p>
      <FormError text={error} />
      <button class="sf-button" onClick={dismiss} disabled={busy}>
        فهمت
      </button>
    </div>
  );
}

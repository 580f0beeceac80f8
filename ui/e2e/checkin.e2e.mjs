// One lecture from end to end in a real browser against the real server:
// first-run setup, sign-out and sign-in, a lecture started on the staff
// screen, two phones checking in (one scanning the QR code and typing
// Arabic-Indic digits, one opening the join link and typing the six-digit
// code), the count on the session screen and on /display,
// the neutral refusal when a phone tries a second number, and the expiry
// sentence for a link whose code has gone stale.
//
//   node e2e/checkin.e2e.mjs [path/to/kiv]
//   KIV_BINARY, KIV_STATIC_DIR, KIV_CHROMIUM override the defaults
//   (build/kiv, static/, chromium on PATH); KIV_E2E_START=api|ui forces how
//   the lecture is started; KIV_E2E_SHOTS=1 photographs every page at the end.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { api, launch_browser, on_cleanup, run_bounded, screenshot, sleep, start_kiv, static_dir } from './harness.mjs';
import { MSG_CHECKIN_REFUSED, MSG_NONCE_EXPIRED } from './sentences.mjs';

// A code stays usable for GRACE seconds after the rotation that retired it;
// the rotator beats every 5 s at these settings, and the staff screen's own
// polling rotates sooner. Long enough for a phone to open a link it was just
// shown, short enough to watch one expire.
const ROTATE_SECONDS = 2;
const GRACE_SECONDS = 5;

const ADMIN = { username: 'admin.e2e', password: 'kiv-e2e-pass-1', display_name: 'مدير الاختبار' };
const STAGE = 'المرحلة الأولى';
const SUBJECT = 'البرمجة';
const STUDENTS = [
  { no: '2024001', typed: '٢٠٢٤٠٠١', name: 'أحمد علي' },
  { no: '2024002', typed: '2024002', name: 'سارة حسن' },
  { no: '2024003', typed: '2024003', name: 'زيد كريم' },
];
const PHONE = {
  viewport: { width: 390, height: 844 },
  deviceScaleFactor: 2,
  isMobile: true,
  hasTouch: true,
  locale: 'ar-IQ',
  userAgent:
    'Mozilla/5.0 (Linux; Android 12; Pixel 5) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36',
};
const WAIT_MS = 15000;

// Did the built interface ship the lecture screens? Decided from the bundle,
// so a broken screen fails the test instead of switching paths quietly.
function start_mode() {
  const forced = process.env.KIV_E2E_START;
  if (forced === 'api' || forced === 'ui') return forced;
  const assets = join(static_dir(), 'assets');
  const js = readdirSync(assets).filter((f) => f.endsWith('.js'));
  return js.some((f) => readFileSync(join(assets, f), 'utf8').includes('join-code')) ? 'ui' : 'api';
}

// Waits until `read()` gives `expected`; fails with the last value seen.
async function until_equal(what, read, expected, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await read();
    } catch (e) {
      last = `<${e.message.split('\n')[0]}>`;
    }
    if (last === expected) return;
    if (Date.now() > deadline) assert.fail(`${what}: expected ${JSON.stringify(expected)}, last seen ${JSON.stringify(last)}`);
    await sleep(150);
  }
}

const text_of = (locator) => async () => ((await locator.first().textContent({ timeout: 1000 })) ?? '').trim();

const pages = new Map();
let current_step = '';
async function step(name, fn) {
  current_step = name;
  const t0 = Date.now();
  await fn();
  console.log(`  ok  ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
}

// What the pages complained about, printed only when the test fails (a
// refused check-in is an expected 403 in the console).
const page_notes = [];
function watch(name, page) {
  pages.set(name, page);
  page.on('pageerror', (e) => page_notes.push(`[${name}] page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') page_notes.push(`[${name}] console: ${m.text()}`);
  });
  return page;
}

// The server answers the session view with the hall's LAN address; the test
// reaches the same server on loopback, so phones open the link's path there.
const on_loopback = (base, href) => {
  const u = new URL(href, base);
  return base + u.pathname + u.search;
};
const nonce_of = (href) => new URL(href, 'http://x').pathname.split('/')[3] || '';

async function scenario() {
  const mode = start_mode();
  console.log(`lecture started through the ${mode === 'ui' ? 'staff screen' : 'API (lecture screens not in the build)'}`);
  const kiv = await start_kiv({
    KIV_QR_ROTATE_SECONDS: String(ROTATE_SECONDS),
    KIV_QR_GRACE_SECONDS: String(GRACE_SECONDS),
  });
  const browser = await launch_browser();
  on_cleanup(() => browser.close());
  const base = kiv.base;

  try {
    const staff_ctx = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'ar-IQ' });
    const staff = watch('staff', await staff_ctx.newPage());
    staff.setDefaultTimeout(WAIT_MS);

    await step('first-run setup in the interface', async () => {
      await staff.goto(base + '/');
      await staff.getByRole('heading', { name: 'إعداد الجهاز لأوّل مرّة' }).waitFor();
      await staff.getByLabel('رمز الدخول (أحرف لاتينية وأرقام)', { exact: true }).fill(ADMIN.username);
      await staff.getByLabel('الاسم الظاهر', { exact: true }).fill(ADMIN.display_name);
      await staff.getByLabel('كلمة المرور', { exact: true }).fill(ADMIN.password);
      await staff.getByLabel('تأكيد كلمة المرور', { exact: true }).fill(ADMIN.password);
      await staff.getByRole('button', { name: 'إنشاء الحساب' }).click();
      await staff.getByRole('button', { name: 'تسجيل الخروج' }).waitFor();
      assert.match(await staff.locator('header.sf-top').innerText(), new RegExp(ADMIN.display_name));
    });

    await step('sign out, then sign in through the form', async () => {
      await staff.getByRole('button', { name: 'تسجيل الخروج' }).click();
      await staff.getByRole('heading', { name: 'تسجيل الدخول' }).waitFor();
      assert.equal(await staff.evaluate(() => localStorage.getItem('kiv_token')), null);
      await staff.getByLabel('الرمز أو اسم الدخول', { exact: true }).fill(ADMIN.username);
      await staff.getByLabel('كلمة المرور', { exact: true }).fill(ADMIN.password);
      await staff.getByRole('button', { name: 'دخول' }).click();
      await staff.getByRole('button', { name: 'تسجيل الخروج' }).waitFor();
    });

    const token = await staff.evaluate(() => localStorage.getItem('kiv_token'));
    assert.ok(token, 'the signed-in interface keeps its access token');
    const admin = api(base, token);

    await step('seed a stage, a subject, its assignment and three students through the API', async () => {
      await admin.put('/api/institution', {
        university_name: 'جامعة الاختبار',
        college_name: 'كلية الحاسوب',
        stages: [STAGE],
        subjects: [SUBJECT],
      });
      for (const s of STUDENTS) await admin.post('/api/students', { student_no: s.no, full_name: s.name, stage_name: STAGE });
      await admin.post('/api/assignments', { stage_name: STAGE, subject_name: SUBJECT, instructor_name: ADMIN.display_name });
    });

    // Where the live link, code and count come from: the staff screen's
    // hooks, or the session view of the API when the screens are absent.
    let live;
    if (mode === 'ui') {
      await step('start the lecture on the staff screen', async () => {
        await staff.reload(); // the start screen loaded its choices before the seeding
        await staff.getByTestId('pick-stage').selectOption(STAGE);
        await staff.getByTestId('pick-subject').selectOption(SUBJECT);
        await staff.getByTestId('start-lecture').click();
        await until_equal('join code is six digits', async () => /^\d{6}$/.test(await text_of(staff.getByTestId('join-code'))()), true);
        await staff.getByTestId('qr').first().waitFor();
        await until_equal('present count', text_of(staff.getByTestId('present-count')), '0');
      });
      // A phone's camera reads the QR code's content; the drawing carries it.
      const qr_link = async () => {
        const payload = await staff.getByTestId('qr').first().getAttribute('data-payload');
        return on_loopback(base, payload || (await admin.get('/api/sessions/current')).join_url);
      };
      live = {
        qr_link,
        join_link: async () => on_loopback(base, await staff.getByTestId('join-link').first().getAttribute('href')),
        code: text_of(staff.getByTestId('join-code')),
        count: text_of(staff.getByTestId('present-count')),
      };
    } else {
      await step('start the lecture through the API', async () => {
        const s = await admin.post('/api/sessions/start', { subject_name: SUBJECT, stage_name: STAGE });
        assert.equal(s.is_active, true);
      });
      const view = () => admin.get('/api/sessions/current');
      live = {
        qr_link: async () => on_loopback(base, (await view()).join_url),
        join_link: async () => on_loopback(base, (await view()).join_short_url),
        code: async () => (await view()).join_code,
        count: async () => String((await view()).present_count),
      };
    }

    const phone_a_ctx = await browser.newContext(PHONE);
    const phone_a = watch('phone-a', await phone_a_ctx.newPage());
    phone_a.setDefaultTimeout(WAIT_MS);
    const phone_b_ctx = await browser.newContext(PHONE);
    const phone_b = watch('phone-b', await phone_b_ctx.newPage());
    phone_b.setDefaultTimeout(WAIT_MS);

    const check_in = async (phone, typed) => {
      const field = phone.getByLabel('رقمك الجامعي', { exact: true });
      await field.waitFor();
      await field.fill(typed);
      await phone.getByRole('button', { name: 'تسجيل الحضور' }).click();
    };

    await step('phone A scans the QR code and checks in with Arabic-Indic digits', async () => {
      await phone_a.goto(await live.qr_link());
      await phone_a.getByText(SUBJECT, { exact: true }).waitFor();
      await check_in(phone_a, STUDENTS[0].typed);
      await phone_a.getByRole('heading', { name: 'سُجّل حضورك' }).waitFor();
      await phone_a.getByText(STUDENTS[0].name, { exact: true }).waitFor();
      await phone_a.locator('bdi', { hasText: STUDENTS[0].no }).first().waitFor();
    });

    await step('phone B opens the join link, types the join code and checks in another number', async () => {
      const link = await live.join_link();
      assert.equal(new URL(link).pathname, '/j', `the join link leads to the code page: ${link}`);
      await phone_b.goto(link);
      const code = await live.code();
      assert.match(code, /^\d{6}$/);
      await phone_b.locator('input[name="code"]').fill(code);
      await phone_b.getByRole('button', { name: 'دخول' }).click();
      await phone_b.waitForURL(/\/s\/[^/]+\/[^/]+$/);
      await check_in(phone_b, STUDENTS[1].typed);
      await phone_b.getByRole('heading', { name: 'سُجّل حضورك' }).waitFor();
      await phone_b.getByText(STUDENTS[1].name, { exact: true }).waitFor();
    });

    await step('the session screen and /display count 2 present', async () => {
      await until_equal('present count on the session screen', live.count, '2');
      if (mode === 'ui') {
        const display = watch('display', await staff_ctx.newPage());
        display.setDefaultTimeout(WAIT_MS);
        await display.goto(base + '/display');
        await until_equal('present count on /display', text_of(display.getByTestId('display-count')), '2');
        await until_equal(
          'join code on /display is six digits',
          async () => /^\d{6}$/.test(await text_of(display.getByTestId('display-join-code'))()),
          true,
        );
        await display.getByTestId('display-qr').first().waitFor();
      } else {
        console.log('      (/display not checked: the lecture screens are not in the build)');
      }
    });

    await step('the same phone trying a second number gets the neutral refusal', async () => {
      await phone_a.goto(await live.qr_link());
      await check_in(phone_a, STUDENTS[2].typed);
      await until_equal('refusal on phone A', text_of(phone_a.locator('.st-error[role="alert"]')), MSG_CHECKIN_REFUSED);
      await until_equal('count stays at 2', live.count, '2');
    });

    await step('a link whose code has expired shows the expiry sentence', async () => {
      const stale = await live.qr_link();
      const stale_nonce = nonce_of(stale);
      assert.ok(stale_nonce, `a join link with a code: ${stale}`);
      // Watch the code being retired, then let its grace period run out.
      await until_equal(
        'the code rotates',
        async () => nonce_of((await admin.get('/api/sessions/current')).join_url) !== stale_nonce,
        true,
        20000,
      );
      await sleep((GRACE_SECONDS + 2) * 1000);
      const late_ctx = await browser.newContext(PHONE);
      const late = watch('late-phone', await late_ctx.newPage());
      late.setDefaultTimeout(WAIT_MS);
      await late.goto(stale);
      await until_equal('expiry sentence', text_of(late.locator('.st-refusal')), MSG_NONCE_EXPIRED);
      assert.equal(await late.getByLabel('رقمك الجامعي').count(), 0, 'no number field without a ticket');
    });
    if (process.env.KIV_E2E_SHOTS === '1')
      for (const [name, page] of pages) if (!page.isClosed()) await screenshot(page, `end-${name}`);
  } catch (e) {
    console.error(`failed at: ${current_step}`);
    for (const note of page_notes) console.error(note);
    for (const [name, page] of pages) if (!page.isClosed()) await screenshot(page, `${current_step}-${name}`);
    const tail = kiv.server_log().split('\n').slice(-30).join('\n');
    console.error('server log (last lines):\n' + tail);
    throw e;
  }
}

run_bounded('e2e check-in', 120000, scenario);

// A room paired with its central server through the «المزامنة» screens, in a
// real browser against two real servers: the college key typed on the
// central server, the address and the same key typed on the room, the
// connection test naming the device as not yet approved, its approval on the
// central server's device list, the test passing, and a check-in made on a
// phone reaching the central server's list of rooms.
//
//   node e2e/sync.e2e.mjs [path/to/kiv]
//   KIV_BINARY, KIV_STATIC_DIR, KIV_CHROMIUM override the defaults;
//   KIV_E2E_SHOTS=1 photographs both screens at desktop and phone width.
import assert from 'node:assert/strict';
import { api, launch_browser, on_cleanup, run_bounded, screenshot, sleep, start_kiv } from './harness.mjs';

const KEY = 'kiv-e2e-college-key-2026';
const ADMIN = { username: 'admin', password: 'kiv-e2e-pass-1', display_name: 'مدير' };
const STAGE = 'المرحلة الأولى';
const SUBJECT = 'البرمجة';
const STUDENT = { no: '2024001', name: 'أحمد علي' };
const WAIT_MS = 20000;
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: 'ar-IQ' };

async function until(what, read, ok, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await read();
      if (ok(last)) return last;
    } catch (e) {
      last = `<${e.message.split('\n')[0]}>`;
    }
    if (Date.now() > deadline) assert.fail(`${what}: last seen ${JSON.stringify(last)}`);
    await sleep(200);
  }
}

async function step(name, fn) {
  const t0 = Date.now();
  await fn();
  console.log(`  ok  ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
}

// The first administrator of a fresh server, made from this machine.
async function first_admin(base) {
  const r = await api(base).post('/api/auth/setup', ADMIN);
  return r.access_token;
}

async function signed_in_page(browser, base, token, viewport = { width: 1366, height: 768 }) {
  const ctx = await browser.newContext({ viewport, locale: 'ar-IQ' });
  await ctx.addInitScript((t) => localStorage.setItem('kiv_token', t), token);
  const page = await ctx.newPage();
  page.setDefaultTimeout(WAIT_MS);
  await page.goto(base + '/');
  await page.getByRole('button', { name: 'المزامنة' }).click();
  return page;
}

async function scenario() {
  const central = await start_kiv({ KIV_MODE: 'central' });
  const room = await start_kiv({ KIV_MODE: 'room' });
  const browser = await launch_browser();
  on_cleanup(() => browser.close());
  const pages = [];
  try {
    const central_token = await first_admin(central.base);
    const room_token = await first_admin(room.base);
    const room_api = api(room.base, room_token);
    const central_api = api(central.base, central_token);

    await step('the room keeps its own roster before it is paired', async () => {
      await room_api.put('/api/institution', {
        university_name: 'جامعة الاختبار',
        college_name: 'كلية الحاسوب',
        stages: [STAGE],
        subjects: [SUBJECT],
      });
      await room_api.post('/api/students', { student_no: STUDENT.no, full_name: STUDENT.name, stage_name: STAGE });
      await room_api.post('/api/assignments', { stage_name: STAGE, subject_name: SUBJECT, instructor_name: ADMIN.display_name });
    });

    const c = await signed_in_page(browser, central.base, central_token);
    pages.push(['central', c]);
    await step('the college key is typed on the central server', async () => {
      const card = c.getByTestId('sync-connection');
      await card.getByLabel(/مفتاح المزامنة/).fill(KEY);
      await card.getByRole('button', { name: 'حفظ' }).click();
      await card.getByText('حُفظت الإعدادات.').waitFor();
      await card.getByText('مضبوط', { exact: true }).waitFor();
    });

    const r = await signed_in_page(browser, room.base, room_token);
    pages.push(['room', r]);
    await step('the room gets the address, the same key and an interval', async () => {
      const card = r.getByTestId('sync-connection');
      await card.getByLabel('عنوان المركز').fill(`127.0.0.1:${central.port}`);
      await card.getByLabel(/مفتاح المزامنة/).fill(KEY);
      await card.getByLabel('الرفع كل (ثانية)').fill('10');
      await card.getByRole('button', { name: 'حفظ' }).click();
      await card.getByText('حُفظت الإعدادات.').waitFor();
      // A bare private address is completed with http://.
      assert.equal(await card.getByLabel('عنوان المركز').inputValue(), `http://127.0.0.1:${central.port}`);
    });

    await step('the connection test says the device waits for approval', async () => {
      await r.getByRole('button', { name: 'اختبر الاتصال' }).click();
      const probe = r.getByTestId('sync-probe');
      await probe.waitFor();
      assert.equal(await probe.getAttribute('data-ok'), 'false');
      await until('the pending sentence', () => probe.innerText(), (t) => t.includes('غير معتمَد في المركز'));
    });

    await step('the registrar approves the room on the central server', async () => {
      const devices = c.getByTestId('sync-devices');
      await devices.getByRole('button', { name: 'تحديث' }).click();
      const row = devices.getByTestId('room-device').first();
      await until('the waiting room device', () => row.getAttribute('data-status'), (s) => s === 'pending');
      await row.getByLabel('اسم الجهاز').fill('قاعة 3');
      await row.getByRole('button', { name: 'اعتمد' }).click();
      await until('approved', () => row.getAttribute('data-status'), (s) => s === 'approved');
    });

    await step('the connection test now passes', async () => {
      await r.getByRole('button', { name: 'اختبر الاتصال' }).click();
      await until('probe ok', () => r.getByTestId('sync-probe').getAttribute('data-ok'), (v) => v === 'true');
    });

    await step('a phone checks in on the room', async () => {
      const s = await room_api.post('/api/sessions/start', { subject_name: SUBJECT, stage_name: STAGE });
      const u = new URL(s.join_url, room.base);
      const phone_ctx = await browser.newContext(PHONE);
      const phone = await phone_ctx.newPage();
      phone.setDefaultTimeout(WAIT_MS);
      await phone.goto(room.base + u.pathname);
      await phone.getByLabel('رقمك الجامعي', { exact: true }).fill(STUDENT.no);
      await phone.getByRole('button', { name: 'تسجيل الحضور' }).click();
      await phone.getByRole('heading', { name: 'سُجّل حضورك' }).waitFor();
    });

    await step('the room delivers the lecture and the check-in', async () => {
      const st = await until('nothing pending on the room', () => room_api.get('/api/sync/status'), (s) => s.total_events === 2 && s.pending === 0, 40000);
      assert.equal(st.last_ok, true, JSON.stringify(st));
      assert.ok(st.last_synced_at, 'a delivery was confirmed');
      // The status card follows the worker by itself.
      await until('the card shows nothing pending', () => r.getByTestId('sync-pending').innerText(), (t) => t.trim() === '0', 15000);
      await until('the card shows the last delivery', () => r.getByTestId('sync-status').innerText(), (t) => t.includes('نجحت'), 15000);
    });

    await step('the central server lists the room with its events', async () => {
      const sources = c.getByTestId('sync-sources');
      await sources.getByRole('button', { name: 'تحديث' }).click();
      const instance = (await room_api.get('/api/sync/status')).instance_id;
      await until(
        'the room in the sources list',
        async () => {
          await sources.getByRole('button', { name: 'تحديث' }).click();
          return sources.innerText();
        },
        (t) => t.includes(instance),
      );
      const list = await central_api.get('/api/sync/sources');
      const mine = list.sources.find((s) => s.instance === instance);
      assert.ok(mine, JSON.stringify(list));
      assert.equal(mine.events, 2, 'the lecture start and the check-in, each once');
      assert.equal(mine.stale, false);
    });

    if (process.env.KIV_E2E_SHOTS === '1') {
      for (const [name, page] of pages) await screenshot(page, `sync-${name}-1366`);
      for (const [name, base, token] of [
        ['room', room.base, room_token],
        ['central', central.base, central_token],
      ]) {
        const p = await signed_in_page(browser, base, token, { width: 390, height: 844 });
        await sleep(1500);
        await screenshot(p, `sync-${name}-390`);
      }
    }
  } catch (e) {
    for (const [name, page] of pages) await screenshot(page, `failed-${name}`);
    console.error('room log:\n' + room.server_log().split('\n').slice(-30).join('\n'));
    console.error('central log:\n' + central.server_log().split('\n').slice(-30).join('\n'));
    throw e;
  }
}

run_bounded('e2e sync', 150000, scenario);

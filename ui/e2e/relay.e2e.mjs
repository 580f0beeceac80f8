// The relay box and transfer-file screens in a real browser against a real
// room, a real central server and a real kiv-relaybox: the centre's card
// pasted on the room brings the role warning, the right card clears it, a
// cycle run from the room's screen deposits its lecture, the centre's run
// applies it, and the room's next run shows the receipt; the room's file card
// counts what an export would carry.
//
//   node e2e/relay.e2e.mjs [path/to/kiv]
//   KIV_E2E_SHOTS=1 photographs both screens at desktop and phone width.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { api, free_port, kiv_binary, launch_browser, on_cleanup, run_bounded, screenshot, sleep, start_kiv } from './harness.mjs';

const KEY = 'kiv-e2e-relay-college-key';
const CENTER_TOKEN = 'e2e-center-token-000000001';
const ROOM_TOKEN = 'e2e-room-token-00000000001';
const ADMIN = { username: 'admin', password: 'kiv-e2e-pass-1', display_name: 'مدير' };
const WAIT_MS = 20000;

async function start_box() {
  const dir = mkdtempSync(join(tmpdir(), 'kiv-e2e-box-'));
  on_cleanup(() => rmSync(dir, { recursive: true, force: true }));
  const port = await free_port();
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith('KIV_')) delete env[k];
  Object.assign(env, {
    KIV_RELAYBOX_HOST: '127.0.0.1',
    KIV_RELAYBOX_PORT: String(port),
    KIV_RELAYBOX_DATA_DIR: dir,
    KIV_RELAYBOX_CENTER_TOKEN: CENTER_TOKEN,
    KIV_RELAYBOX_ROOM_TOKEN: ROOM_TOKEN,
  });
  const child = spawn(join(dirname(kiv_binary()), 'kiv-relaybox'), [], { cwd: dir, env, stdio: 'ignore' });
  on_cleanup(() => child.kill('SIGTERM'));
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    try {
      const r = await fetch(base + '/relay/status', { headers: { Authorization: 'Bearer ' + ROOM_TOKEN } });
      if (r.ok) return base;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error('kiv-relaybox did not answer');
    await sleep(100);
  }
}

async function relay_page(browser, base, token, viewport = { width: 1366, height: 768 }) {
  const ctx = await browser.newContext({ viewport, locale: 'ar-IQ' });
  await ctx.addInitScript((t) => localStorage.setItem('kiv_token', t), token);
  const page = await ctx.newPage();
  page.setDefaultTimeout(WAIT_MS);
  await page.goto(base + '/');
  await page.getByRole('button', { name: 'الصندوق والملف' }).click();
  return page;
}

async function step(name, fn) {
  const t0 = Date.now();
  await fn();
  console.log(`  ok  ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
}

async function scenario() {
  const box = await start_box();
  const central = await start_kiv({ KIV_MODE: 'central', KIV_SYNC_SECRET: KEY });
  const room = await start_kiv({ KIV_MODE: 'room' });
  const browser = await launch_browser();
  on_cleanup(() => browser.close());
  const pages = [];
  try {
    const central_token = (await api(central.base).post('/api/auth/setup', ADMIN)).access_token;
    const room_token = (await api(room.base).post('/api/auth/setup', ADMIN)).access_token;
    const room_api = api(room.base, room_token);
    // A roster of its own before the college key is set, as a new room has.
    await room_api.put('/api/institution', { university_name: 'جامعة', college_name: 'كلية', stages: ['الأولى'], subjects: ['برمجة'] });
    await room_api.post('/api/students', { student_no: '2024001', full_name: 'أحمد علي', stage_name: 'الأولى' });
    await room_api.put('/api/sync/config', { central_url: '', sync_secret: KEY, sync_interval_seconds: 600 });
    const central_api = api(central.base, central_token);
    const room_page = await relay_page(browser, room.base, room_token);
    const central_page = await relay_page(browser, central.base, central_token);
    pages.push(['room', room_page], ['central', central_page]);

    await step("the centre's card on the room brings the warning, the rooms' card clears it", async () => {
      await room_page.getByLabel('عنوان الصندوق').fill(box + '/relay');
      await room_page.locator('#rl-token').fill(CENTER_TOKEN);
      await room_page.getByRole('button', { name: 'حفظ' }).click();
      await room_page.getByTestId('relay-role-warning').getByText('هذه بطاقةُ المركز، وهذا جهازُ قاعة', { exact: false }).waitFor();
      await room_page.locator('#rl-token').fill(ROOM_TOKEN);
      await room_page.getByRole('button', { name: 'حفظ' }).click();
      await room_page.getByText('حُفظت إعدادات الصندوق.').waitFor();
      assert.equal(await room_page.getByTestId('relay-role-warning').count(), 0);
      await central_page.getByLabel('عنوان الصندوق').fill(box);
      await central_page.locator('#rl-token').fill(CENTER_TOKEN);
      await central_page.getByRole('button', { name: 'حفظ' }).click();
      await central_page.getByText('حُفظت إعدادات الصندوق.').waitFor();
    });

    await step('a queued event is counted for the file and deposited by a run from the screen', async () => {
      // An event of a lecture that the centre knows nothing of yet.
      const session = await room_api.post('/api/sessions/start', { subject_name: 'برمجة', stage_name: 'الأولى', study_group: '' });
      assert.ok(session.join_token || session.session_id || session.id, JSON.stringify(session));
      await room_api.post('/api/sessions/stop');
      await room_page.reload();
      await room_page.getByRole('button', { name: 'الصندوق والملف' }).click();
      await room_page.getByTestId('transfer-pending').locator('bdi').getByText(/^[0-9]+$/).waitFor();
      const pending = Number(await room_page.getByTestId('transfer-pending').locator('bdi').innerText());
      assert.ok(pending >= 2, `pending ${pending}`);
      await room_page.getByTestId('relay-run').click();
      await room_page.getByTestId('relay-run-result').getByText(`أُودع ${pending} حدثاً`, { exact: false }).waitFor();
    });

    await step("the centre's run and the room's next run bring the receipt", async () => {
      const device = (await central_api.get('/api/security/room-devices')).length;
      await central_page.getByTestId('relay-run').click();
      await central_page.getByTestId('relay-run-result').waitFor();
      const devices = await central_api.get('/api/security/room-devices');
      assert.ok(devices.length >= device && devices.length === 1, JSON.stringify(devices));
      await central_api.post('/api/security/room-devices/' + encodeURIComponent(devices[0].instance_id), {
        status: 'approved',
        label: 'قاعة 1',
        note: null,
      });
      for (let round = 0; round < 3; ++round) {
        await central_page.getByTestId('relay-run').click();
        await central_page.getByTestId('relay-run-result').waitFor();
        await room_page.getByTestId('relay-run').click();
        await room_page.getByTestId('relay-run-result').waitFor();
        if ((await room_api.get('/api/sync/status')).pending === 0) break;
      }
      assert.equal((await room_api.get('/api/sync/status')).pending, 0);
      await room_page.reload();
      await room_page.getByRole('button', { name: 'الصندوق والملف' }).click();
      await room_page.getByTestId('transfer-pending').locator('bdi').getByText('0', { exact: true }).waitFor();
    });

    if (process.env.KIV_E2E_SHOTS) {
      for (const [name, page] of pages) await screenshot(page, `relay-${name}-1366`);
      for (const [name, base, token] of [
        ['room', room.base, room_token],
        ['central', central.base, central_token],
      ]) {
        const p = await relay_page(browser, base, token, { width: 390, height: 844 });
        // The card, not the wait before it.
        await p.getByTestId('relay-box').waitFor();
        await screenshot(p, `relay-${name}-390`);
      }
    }
  } catch (e) {
    for (const [name, page] of pages) await screenshot(page, `failed-${name}`);
    throw e;
  }
}

run_bounded('e2e relay', 150000, scenario);

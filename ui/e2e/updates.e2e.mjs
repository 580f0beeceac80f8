// The administrator's update panel on the account page, against the real
// server: what the check says when nothing is published, that an instructor
// has no panel, and — with the update answers played by the test, since only
// the release key signs a real offer — the download's progress, the ready
// state and the installation's refusal shown as the server words it.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { api, assert_accessible, free_port, launch_browser, on_cleanup, run_bounded, screenshot, start_kiv } from './harness.mjs';

const ADMIN = { username: 'boss', password: 'long-enough-1', display_name: 'المدير' };
const WAIT_MS = 10000;

// An update server of our own on loopback that has published nothing yet.
async function empty_update_server() {
  const port = await free_port();
  const srv = createServer((req, res) => {
    res.statusCode = 404;
    res.end('not found');
  });
  await new Promise((r) => srv.listen(port, '127.0.0.1', r));
  on_cleanup(() => new Promise((r) => srv.close(r)));
  return `http://127.0.0.1:${port}/landing/kiv-latest.json`;
}

async function open_account(page, base, token) {
  await page.goto(base + '/');
  await page.evaluate((t) => localStorage.setItem('kiv_token', t), token);
  await page.goto(base + '/');
  await page.getByRole('button', { name: 'حسابي' }).click();
}

await run_bounded('updates', 90000, async () => {
  const manifest_url = await empty_update_server();
  const kiv = await start_kiv({ KIV_UPDATE_CHECK_ENABLED: 'true', KIV_UPDATE_MANIFEST_URL: manifest_url });
  const setup = await api(kiv.base).post('/api/auth/setup', ADMIN);
  const admin = api(kiv.base, setup.access_token);
  await admin.post('/api/users', {
    username: 'teacher',
    password: 'long-enough-2',
    display_name: 'التدريسي',
    role: 'instructor',
  });
  const browser = await launch_browser();
  on_cleanup(() => browser.close());

  // Nothing published: the running version and the server's sentence.
  for (const [name, viewport] of [
    ['wide', { width: 1366, height: 768 }],
    ['phone', { width: 390, height: 844 }],
  ]) {
    const ctx = await browser.newContext({ viewport, locale: 'ar-IQ' });
    const page = await ctx.newPage();
    page.setDefaultTimeout(WAIT_MS);
    await open_account(page, kiv.base, setup.access_token);
    const panel = page.locator('section.up-panel');
    await panel.getByText('لم يُنشر أي إصدار بعد.').waitFor();
    assert.match(await panel.innerText(), /النسخة العاملة: 1\.0\.35/);
    assert.equal(await panel.getByRole('button', { name: 'تنزيل التحديث' }).count(), 0);
    await screenshot(page, `updates-none-${name}`);
    await assert_accessible(page, `update panel, nothing published (${name})`);
    await ctx.close();
  }

  // An instructor's account page has no update panel.
  let teacher = await api(kiv.base).post('/api/auth/login', { username: 'teacher', password: 'long-enough-2' });
  if (teacher.user.must_change_password)
    teacher = await api(kiv.base, teacher.access_token).post('/api/auth/change-password', {
      current_password: 'long-enough-2',
      new_password: 'long-enough-3',
    });
  {
    const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale: 'ar-IQ' });
    const page = await ctx.newPage();
    page.setDefaultTimeout(WAIT_MS);
    await open_account(page, kiv.base, teacher.access_token);
    await page.getByRole('button', { name: 'تغيير كلمة المرور' }).waitFor();
    assert.equal(await page.locator('section.up-panel').count(), 0);
    await ctx.close();
  }

  // The flow, with the update answers played here.
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale: 'ar-IQ' });
  const page = await ctx.newPage();
  page.setDefaultTimeout(WAIT_MS);
  const offer = {
    current_version: '1.0.35',
    latest_version: '1.0.36',
    update_available: true,
    platform: 'linux',
    download_url: 'https://updates.example/KIV-Setup.exe',
    release_date: '2026-09-01',
    release_notes: ['تسجيل أسرع للحضور', 'إصلاحات في التقارير'],
    size_mb: 42.5,
    sha256: 'a'.repeat(64),
    error: null,
  };
  let polls = 0;
  let state = 'idle';
  const progress = () => {
    const done = Math.min(100, polls * 40);
    return {
      state,
      downloaded_bytes: done * 445644,
      total_bytes: 44564480,
      percent: done,
      version: '1.0.36',
      error: null,
      ready: state === 'ready',
      elapsed_seconds: polls * 1.0,
    };
  };
  const json = (route, body, status = 200) =>
    route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
  await page.route('**/api/updates/check', (route) => json(route, offer));
  await page.route('**/api/updates/progress', (route) => {
    if (state === 'downloading' && ++polls >= 3) state = 'ready';
    return json(route, progress());
  });
  await page.route('**/api/updates/download', (route) => {
    state = 'downloading';
    polls = 1;
    return json(route, progress());
  });
  await page.route('**/api/updates/install', (route) =>
    json(route, { detail: 'التثبيتُ التلقائيُّ متاحٌ على ويندوز فقط.' }, 400),
  );
  await open_account(page, kiv.base, setup.access_token);
  const panel = page.locator('section.up-panel');
  await panel.getByText('تسجيل أسرع للحضور').waitFor();
  assert.match(await panel.innerText(), /يتوفّر إصدارٌ أحدث/);
  await screenshot(page, 'updates-offer-wide');
  await assert_accessible(page, 'update panel, an offer');
  await panel.getByRole('button', { name: 'تنزيل التحديث' }).click();
  await panel.getByRole('progressbar').waitFor();
  await screenshot(page, 'updates-downloading-wide');
  await assert_accessible(page, 'update panel, downloading');
  await panel.getByRole('button', { name: 'تثبيت التحديث' }).waitFor();
  assert.match(await panel.innerText(), /جاهز للتثبيت/);
  await panel.getByRole('button', { name: 'تثبيت التحديث' }).click();
  await panel.getByText('التثبيتُ التلقائيُّ متاحٌ على ويندوز فقط.').waitFor();
  await screenshot(page, 'updates-install-refused-wide');
  await assert_accessible(page, 'update panel, install refused');
});

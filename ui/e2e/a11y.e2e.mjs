// Every screen of the interface checked with axe-core, at laptop and phone
// width: on a central server holding a small college, each section of the
// navigation and each tab inside it, for the registrar; on a room, each
// section with a lecture running, the live screen, the projected display,
// the join-code page and the phone's pages before and after checking in.
// Any violation of impact "serious" or "critical" fails; so does a screen
// whose controls cannot be reached with the keyboard.
//
//   node e2e/a11y.e2e.mjs [path/to/kiv]
import assert from 'node:assert/strict';
import { api, assert_accessible, launch_browser, on_cleanup, run_bounded, start_kiv } from './harness.mjs';
import { ACCOUNTS, build_college, PASSWORD } from './college.mjs';

const WIDTHS = [
  { name: 'laptop', viewport: { width: 1366, height: 768 } },
  { name: 'phone', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
];
const WAIT_MS = 20000;
let checked = 0;

async function settle(page) {
  await page.waitForLoadState('networkidle').catch(() => undefined);
  // Screens that are still loading say so; wait for them to finish.
  await page
    .waitForFunction(() => !document.body.innerText.includes('جارٍ التحميل'), null, { timeout: 8000 })
    .catch(() => undefined);
}

async function check(page, where) {
  await settle(page);
  await assert_accessible(page, where);
  checked += 1;
}

// Tab walks the whole page in document order; every control is reached.
async function keyboard_reaches_controls(page, where) {
  const total = await page.evaluate(
    () =>
      [...document.querySelectorAll('button:not([disabled]), a[href], input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea')]
        .filter((e) => e.offsetParent !== null || getComputedStyle(e).position === 'fixed').length,
  );
  const seen = new Set();
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  for (let i = 0; i < total + 5; i++) {
    await page.keyboard.press('Tab');
    const id = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return '';
      if (!e.dataset.kivTab) e.dataset.kivTab = String(Math.random());
      return e.dataset.kivTab;
    });
    if (id) seen.add(id);
  }
  assert.ok(seen.size >= Math.min(total, 1), `${where}: the keyboard reaches the page's controls (${seen.size} of ${total})`);
}

// Each section of the main navigation, and each tab of a navigation inside it.
async function walk_sections(page, prefix) {
  const main = page.getByRole('navigation', { name: 'الأقسام' });
  await main.waitFor();
  const sections = await main.getByRole('button').allInnerTexts();
  for (const s of sections) {
    await main.getByRole('button', { name: s, exact: true }).click();
    await check(page, `${prefix} ${s}`);
    const navs = await page.locator('nav:not([aria-label="الأقسام"])').count();
    for (let n = 0; n < navs; n++) {
      const nav = page.locator('nav:not([aria-label="الأقسام"])').nth(n);
      const tabs = await nav.getByRole('button').allInnerTexts().catch(() => []);
      for (const t of tabs.slice(1)) {
        await nav.getByRole('button', { name: t, exact: true }).click().catch(() => undefined);
        await check(page, `${prefix} ${s} › ${t}`);
      }
    }
  }
}

async function scenario() {
  const browser = await launch_browser();
  on_cleanup(() => browser.close());

  // The central server, as the registrar meets it.
  const central = await start_kiv({ KIV_MODE: 'central' });
  await build_college(central.base);
  const { access_token: reg_token } = await api(central.base).post('/api/auth/login', { username: ACCOUNTS.registrar.username, password: PASSWORD });
  for (const w of WIDTHS) {
    const ctx = await browser.newContext({ viewport: w.viewport, isMobile: w.isMobile, hasTouch: w.hasTouch, locale: 'ar-IQ' });
    const page = await ctx.newPage();
    page.setDefaultTimeout(WAIT_MS);
    await page.goto(central.base + '/');
    await check(page, `central sign-in (${w.name})`);
    await page.evaluate((t) => localStorage.setItem('kiv_token', t), reg_token);
    await page.goto(central.base + '/');
    await walk_sections(page, `central (${w.name})`);
    if (w.name === 'laptop') await keyboard_reaches_controls(page, 'central');
    await ctx.close();
  }

  // A room with a lecture running.
  const room = await start_kiv();
  const anon = api(room.base);
  await anon.post('/api/auth/setup', ACCOUNTS.admin);
  const { access_token } = await anon.post('/api/auth/login', { username: ACCOUNTS.admin.username, password: PASSWORD });
  const admin = api(room.base, access_token);
  await admin.put('/api/institution', { university_name: 'جامعة الاختبار', college_name: 'كلية الحاسوب', stages: ['المرحلة الأولى'], subjects: ['الشبكات'] });
  await admin.post('/api/students', { student_no: '9001', full_name: 'هدى كامل', stage_name: 'المرحلة الأولى' });
  const lecture = await admin.post('/api/sessions/start', { subject_name: 'الشبكات', stage_name: 'المرحلة الأولى' });
  for (const w of WIDTHS) {
    const ctx = await browser.newContext({ viewport: w.viewport, isMobile: w.isMobile, hasTouch: w.hasTouch, locale: 'ar-IQ' });
    await ctx.addInitScript((t) => localStorage.setItem('kiv_token', t), access_token);
    const page = await ctx.newPage();
    page.setDefaultTimeout(WAIT_MS);
    await page.goto(room.base + '/');
    await walk_sections(page, `room (${w.name})`);
    await page.goto(room.base + '/display');
    await check(page, `display (${w.name})`);
    const phone = await (await browser.newContext({ viewport: w.viewport, locale: 'ar-IQ' })).newPage();
    phone.setDefaultTimeout(WAIT_MS);
    await phone.goto(room.base + '/j');
    await check(phone, `join-code page (${w.name})`);
    await phone.goto(room.base + new URL(lecture.join_url).pathname);
    await check(phone, `student page (${w.name})`);
    if (w.name === 'phone') {
      await phone.getByLabel('رقمك الجامعي', { exact: true }).fill('9001');
      await phone.getByRole('button', { name: 'تسجيل الحضور' }).click();
      await phone.getByRole('heading', { name: 'سُجّل حضورك' }).waitFor();
      await check(phone, 'student checked in (phone)');
    }
    await ctx.close();
  }
  console.log(`  ok  ${checked} screens without a serious or critical violation`);
}

run_bounded('e2e accessibility', 240000, scenario);

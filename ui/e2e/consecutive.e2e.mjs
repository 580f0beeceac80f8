// Consecutive absences in the registry office's screens, on a real central
// server with a small college: the dashboard's panel lists the student who
// missed every lecture, the row opens that subject's lectures and one
// lecture's roster; the alerts screen's tab lists every run with its
// threshold; a department head sees only the department's students. Every
// screen is checked for accessibility and for sideways scrolling on a phone.
//
//   node e2e/consecutive.e2e.mjs
import assert from 'node:assert/strict';
import { assert_accessible, launch_browser, on_cleanup, run_bounded, screenshot, start_kiv } from './harness.mjs';
import { ACCOUNTS, ALWAYS_ABSENT, build_college, MATH_STUDENT, PASSWORD, STAGES, SUBJECTS } from './college.mjs';

const WAIT_MS = 20000;
const LAPTOP = { viewport: { width: 1366, height: 768 }, locale: 'ar-IQ' };
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: 'ar-IQ' };
const shots = process.env.KIV_E2E_SHOTS === '1';

async function signed_in_page(browser, base, who, options = LAPTOP) {
  const ctx = await browser.newContext(options);
  const page = await ctx.newPage();
  page.setDefaultTimeout(WAIT_MS);
  page.on('pageerror', (e) => console.error(`[${who.username}] page error: ${e.message}`));
  await page.goto(base + '/');
  await page.getByLabel('الرمز أو اسم الدخول', { exact: true }).fill(who.username);
  await page.getByLabel('كلمة المرور', { exact: true }).fill(PASSWORD);
  await page.getByRole('button', { name: 'دخول' }).click();
  await page.getByRole('button', { name: 'تسجيل الخروج' }).waitFor();
  return page;
}

const section = (page, name) => page.getByRole('navigation', { name: 'الأقسام' }).getByRole('button', { name, exact: true });

async function no_sideways_scroll(page, where) {
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 400, `${where} does not scroll sideways on a phone (${width}px)`);
}

// The runs shown in a table, as "name:length" in the table's order.
async function runs_of(table) {
  const out = [];
  for (const row of await table.locator('tbody tr').all()) {
    const cells = await row.locator('td').allInnerTexts();
    out.push(cells[1] + ':' + cells[4]);
  }
  return out;
}

async function scenario() {
  const kiv = await start_kiv({ KIV_MODE: 'central', TZ: 'Asia/Baghdad' });
  const base = kiv.base;
  await build_college(base);
  const browser = await launch_browser();
  on_cleanup(() => browser.close());
  const pages = [];
  try {
    const page = await signed_in_page(browser, base, ACCOUNTS.registrar);
    pages.push(['registrar', page]);

    const panel = page.getByTestId('consecutive-panel');
    await panel.getByTestId('consecutive-panel-table').waitFor();
    assert.deepEqual(await runs_of(panel.getByTestId('consecutive-panel-table')), [ALWAYS_ABSENT.name + ':3']);
    await assert_accessible(page, 'dashboard with the consecutive panel');
    if (shots) await screenshot(page, 'consecutive-dashboard');
    console.log('  ok  the dashboard panel lists the student who missed the last three lectures');

    await panel.getByRole('button', { name: new RegExp(ALWAYS_ABSENT.name) }).click();
    const lectures = page.getByTestId('run-lectures');
    await lectures.getByTestId('history-table').locator('tbody tr').first().waitFor();
    assert.equal(await lectures.getByTestId('history-table').locator('tbody tr').count(), 3, "the subject's three lectures");
    assert.equal(await page.locator('#hs-stage').inputValue(), STAGES[0]);
    assert.equal(await page.locator('#hs-subject').inputValue(), SUBJECTS[0]);
    await assert_accessible(page, "a run's subject lectures");
    if (shots) await screenshot(page, 'consecutive-lectures');
    await lectures.getByRole('button', { name: /^فتح محاضرة/ }).first().click();
    await page.getByText(ALWAYS_ABSENT.name).first().waitFor();
    console.log("  ok  a row opens the subject's lectures, filtered by stage and subject, and a lecture's roster");

    await section(page, 'الإنذارات').click();
    await page.getByTestId('alerts').getByRole('button', { name: 'الغياب المتتالي', exact: true }).click();
    const table = page.getByTestId('consecutive-table');
    await table.waitFor();
    assert.deepEqual(await runs_of(table), [ALWAYS_ABSENT.name + ':3']);
    await page.locator('#cs-min').selectOption('2');
    await page.getByTestId('consecutive').getByRole('button', { name: 'عرض' }).click();
    await table.locator('tbody tr').nth(1).waitFor();
    assert.deepEqual(await runs_of(table), [ALWAYS_ABSENT.name + ':3', MATH_STUDENT.name + ':2'], 'longest run first');
    await assert_accessible(page, 'the alerts screen, consecutive tab');
    if (shots) await screenshot(page, 'consecutive-alerts');
    console.log('  ok  the alerts tab lists every run of at least the chosen length, the longest first');

    const phone = await signed_in_page(browser, base, ACCOUNTS.registrar, PHONE);
    pages.push(['registrar-phone', phone]);
    await phone.getByTestId('consecutive-panel-table').waitFor();
    await no_sideways_scroll(phone, 'the dashboard');
    if (shots) await screenshot(phone, 'consecutive-dashboard-phone');
    await section(phone, 'الإنذارات').click();
    await phone.getByTestId('alerts').getByRole('button', { name: 'الغياب المتتالي', exact: true }).click();
    await phone.getByTestId('consecutive-table').waitFor();
    await no_sideways_scroll(phone, 'the consecutive tab');
    await assert_accessible(phone, 'the consecutive tab on a phone');
    if (shots) await screenshot(phone, 'consecutive-alerts-phone');
    console.log('  ok  on a phone: the panel and the tab fit the width');

    const head = await signed_in_page(browser, base, ACCOUNTS.head);
    pages.push(['head', head]);
    await section(head, 'الإنذارات').click();
    await head.getByTestId('alerts').getByRole('button', { name: 'الغياب المتتالي', exact: true }).click();
    await head.locator('#cs-min').selectOption('2');
    await head.getByTestId('consecutive').getByRole('button', { name: 'عرض' }).click();
    await head.getByTestId('consecutive-table').locator('tbody tr').first().waitFor();
    await head.waitForTimeout(300);
    assert.deepEqual(await runs_of(head.getByTestId('consecutive-table')), [ALWAYS_ABSENT.name + ':3'], "only the head's department");
    console.log("  ok  a department head sees only the department's runs");
  } catch (e) {
    for (const [name, p] of pages) if (!p.isClosed()) await screenshot(p, 'consecutive-' + name);
    console.error('server log (last lines):\n' + kiv.server_log().split('\n').slice(-25).join('\n'));
    throw e;
  }
}

run_bounded('e2e consecutive absences', 150000, scenario);

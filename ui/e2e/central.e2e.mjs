// The registry office's screens against a real central server holding a
// small college made through its own API: the registrar signs in, the
// dashboard draws its charts and heatmap, the absence report for one stage
// shows the student who never came, the CSV starts with the byte-order mark,
// the printable sheet opens with the college's name, the security center
// lists a bound device and unbinds it; a department head sees only the
// department's rows and no security center; an instructor sees none of
// these screens.
//
//   node e2e/central.e2e.mjs [path/to/kiv]
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { launch_browser, on_cleanup, run_bounded, screenshot, start_kiv } from './harness.mjs';
import { ACCOUNTS, ALWAYS_ABSENT, build_college, COLLEGE, DEPT_CS, MATH_STUDENT, PASSWORD, STAGES, STUDENTS } from './college.mjs';

const WAIT_MS = 20000;
const LAPTOP = { viewport: { width: 1366, height: 768 }, locale: 'ar-IQ', acceptDownloads: true };
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: 'ar-IQ' };
const shots = process.env.KIV_E2E_SHOTS === '1';

async function sign_in(browser, who, ctx_options = LAPTOP) {
  const ctx = await browser.newContext(ctx_options);
  const page = await ctx.newPage();
  page.setDefaultTimeout(WAIT_MS);
  page.on('pageerror', (e) => console.error(`[${who.username}] page error: ${e.message}`));
  return { ctx, page };
}

async function log_in(page, base, who) {
  await page.goto(base + '/');
  await page.getByLabel('الرمز أو اسم الدخول', { exact: true }).fill(who.username);
  await page.getByLabel('كلمة المرور', { exact: true }).fill(PASSWORD);
  await page.getByRole('button', { name: 'دخول' }).click();
  await page.getByRole('button', { name: 'تسجيل الخروج' }).waitFor();
}

const tab = (page, name) => page.getByRole('navigation', { name: 'الأقسام' }).getByRole('button', { name, exact: true });

async function scenario() {
  const kiv = await start_kiv({ KIV_MODE: 'central', TZ: 'Asia/Baghdad' });
  const base = kiv.base;
  await build_college(base);
  const browser = await launch_browser();
  on_cleanup(() => browser.close());
  const pages = [];
  try {
    const { page } = await sign_in(browser, ACCOUNTS.registrar);
    pages.push(['registrar', page]);
    await log_in(page, base, ACCOUNTS.registrar);

    await page.getByTestId('dashboard').waitFor();
    await page.getByTestId('summary').getByTestId('avg-attendance').waitFor();
    await page.locator('[data-testid="chart-daily"] svg rect').first().waitFor();
    assert.equal(await page.locator('[data-testid="chart-daily"] svg rect').count(), 3, 'one column per lecture day');
    const cells = page.getByTestId('heatmap').locator('td[title]:not(.ch-heat-empty)');
    await cells.first().waitFor();
    assert.ok((await cells.count()) >= 1);
    if (shots) await screenshot(page, 'central-dashboard');
    console.log('  ok  the dashboard draws its figures, the daily chart and the heatmap');

    await tab(page, 'التقارير').click();
    await page.getByTestId('reports').waitFor();
    await page.locator('#rp-stage').selectOption(STAGES[0]);
    await page.getByTestId('apply-report').click();
    const row = page.getByTestId('absence-table').locator('tbody tr').filter({ hasText: ALWAYS_ABSENT.name });
    await row.waitFor();
    assert.match(await row.innerText(), /100\.0%[\s\S]*إنذار نهائي/);
    assert.equal(await page.getByTestId('absence-table').locator('tbody tr', { hasText: STUDENTS[6].name }).count(), 0, 'another stage is filtered out');
    console.log('  ok  the report for one stage shows the student who never came');

    const [dl] = await Promise.all([page.waitForEvent('download'), page.getByTestId('absence-csv').click()]);
    const bytes = readFileSync(await dl.path());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    assert.match(bytes.toString('utf8'), new RegExp(ALWAYS_ABSENT.no));
    console.log('  ok  the CSV download starts with the byte-order mark');

    const [sheet] = await Promise.all([page.context().waitForEvent('page'), page.getByTestId('absence-print').click()]);
    await sheet.waitForLoadState();
    await sheet.getByText(COLLEGE.college_name).first().waitFor();
    assert.doesNotMatch(sheet.url(), /token|Bearer/i);
    if (shots) await screenshot(sheet, 'central-sheet');
    await sheet.close();
    console.log('  ok  the printable sheet opens with the college name');
    if (shots) await screenshot(page, 'central-reports');

    await tab(page, 'مركز الأمان').click();
    const devices = page.getByTestId('devices-table');
    // The first student checked in at every lecture from one phone.
    const line = devices.locator('tbody tr').filter({ hasText: STUDENTS[0].name });
    await line.waitFor();
    assert.match(await line.innerText(), /فعّال/);
    await line.getByTestId('unbind').click();
    await page.locator('.rc-confirm input').fill('تبديل الهاتف');
    await page.getByTestId('confirm-unbind').click();
    // The confirmation row names the student too: it closes first, then the list drops the row.
    await devices.locator('.rc-confirm-row').waitFor({ state: 'detached' });
    await devices.locator('tbody tr').filter({ hasText: STUDENTS[0].name }).waitFor({ state: 'detached' });
    if (shots) await screenshot(page, 'central-security');
    console.log('  ok  the security center lists a bound device and unbinds it');

    const phone = await sign_in(browser, ACCOUNTS.registrar, PHONE);
    pages.push(['registrar-phone', phone.page]);
    await log_in(phone.page, base, ACCOUNTS.registrar);
    await phone.page.getByTestId('dashboard').waitFor();
    await phone.page.getByTestId('heatmap').waitFor();
    if (shots) await screenshot(phone.page, 'central-dashboard-phone');
    const width = await phone.page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 400, `the phone page does not scroll sideways (${width}px)`);

    const head = await sign_in(browser, ACCOUNTS.head);
    pages.push(['head', head.page]);
    await log_in(head.page, base, ACCOUNTS.head);
    assert.equal(await tab(head.page, 'مركز الأمان').count(), 0, 'no security center for a department head');
    await tab(head.page, 'التقارير').click();
    const table = head.page.getByTestId('absence-table');
    await table.locator('tbody tr').first().waitFor();
    const text = await table.innerText();
    assert.match(text, new RegExp(ALWAYS_ABSENT.name));
    assert.doesNotMatch(text, new RegExp(MATH_STUDENT.name), `only ${DEPT_CS}`);
    console.log("  ok  a department head sees only the department's rows and no security center");

    const teacher = await sign_in(browser, ACCOUNTS.instructor);
    pages.push(['instructor', teacher.page]);
    await log_in(teacher.page, base, ACCOUNTS.instructor);
    for (const name of ['لوحة المتابعة', 'التقارير', 'الإنذارات', 'السجلّ', 'مركز الأمان'])
      assert.equal(await tab(teacher.page, name).count(), 0, `no ${name} for an instructor`);
    console.log('  ok  an instructor sees none of these screens');
  } catch (e) {
    for (const [name, p] of pages) if (!p.isClosed()) await screenshot(p, 'central-' + name);
    console.error('server log (last lines):\n' + kiv.server_log().split('\n').slice(-25).join('\n'));
    throw e;
  }
}

run_bounded('e2e central screens', 150000, scenario);

// The registry office's screens in a real browser against a real central
// server: the administrator creates a registrar; the registrar changes the
// temporary password, creates an instructor and sees the password once,
// imports a roster from a spreadsheet made by LibreOffice's converter,
// splits the stage into two sections and distributes it, adds a timetable
// entry that conflicts, sees the server's sentence and forces it; an
// instructor who signs in sees none of these screens. Along the way it
// measures how long the student list and the distribution preview take to
// show a stage of 1,000 students once the server has answered (printed,
// never asserted).
//
//   node e2e/records.e2e.mjs [path/to/kiv]
//   KIV_BINARY, KIV_STATIC_DIR, KIV_CHROMIUM as for the other browser tests;
//   KIV_SOFFICE overrides the LibreOffice binary (soffice on PATH);
//   KIV_E2E_SHOTS=DIR photographs every screen at 1366×768 and 390×844 into DIR.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { api, launch_browser, on_cleanup, run_bounded, screenshot, start_kiv } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const WAIT_MS = 15000;

const ADMIN = { username: 'admin.e2e', password: 'kiv-e2e-pass-1', display_name: 'مدير النظام للاختبار' };
const REGISTRAR = { username: 'reg.e2e', temporary: 'Temp-pass-2026', password: 'reg-e2e-pass-2', display_name: 'شعبة التسجيل — الدراسة الصباحية' };
const INSTRUCTOR_NAME = 'أ.م.د. عبد الرحمن عبد الأمير جعفر الموسوي';
const STAGE = 'المرحلة الأولى — الدراسة الصباحية';
const BIG_STAGE = 'المرحلة الثانية';
const SUBJECTS = ['البرمجة المهيكلة بلغة C++', 'الرياضيات المتقطعة', 'تصميم المنطق الرقمي'];
const ROSTER_SIZE = 30;
const BIG = 1000;
const RUNS = 5;
const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

const DESKTOP = { viewport: { width: 1366, height: 768 }, locale: 'ar-IQ' };
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 1, isMobile: true, hasTouch: true, locale: 'ar-IQ' };

// The roster fixture as LibreOffice's converter turns it into a workbook
// (UTF-8 CSV in, xlsx out), with a profile of its own so that another
// LibreOffice running on the machine does not take the conversion over.
function roster_workbook() {
  const soffice = process.env.KIV_SOFFICE || 'soffice';
  const out = mkdtempSync(join(tmpdir(), 'kiv-e2e-xlsx-'));
  on_cleanup(() => rmSync(out, { recursive: true, force: true }));
  const r = spawnSync(
    soffice,
    [
      '-env:UserInstallation=file://' + join(out, 'profile'),
      '--headless',
      '--infilter=CSV:44,34,76,1',
      '--convert-to',
      'xlsx',
      '--outdir',
      out,
      join(here, 'fixtures', 'roster.csv'),
    ],
    { encoding: 'utf8', timeout: 120000 },
  );
  const file = join(out, 'roster.xlsx');
  if (r.status !== 0 || !existsSync(file))
    throw new Error(`LibreOffice could not convert the roster (scripts/install-deps installs it): ${r.stderr || r.error}`);
  return file;
}

// Polls `ok()` until it holds; fails after the usual wait.
async function until(ok) {
  const deadline = Date.now() + WAIT_MS;
  while (!(await ok())) {
    if (Date.now() > deadline) throw new Error('condition not met within ' + WAIT_MS + ' ms');
    await new Promise((r) => setTimeout(r, 100));
  }
}

let current_step = '';
async function step(name, fn) {
  current_step = name;
  const t0 = Date.now();
  await fn();
  console.log(`  ok  ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
}

const shots_dir = process.env.KIV_E2E_SHOTS || '';
if (shots_dir) mkdirSync(shots_dir, { recursive: true });
async function shoot(page, name) {
  if (!shots_dir) return;
  await page.screenshot({ path: join(shots_dir, name + '.png'), fullPage: true });
}

async function sign_in(page, base, username, password) {
  await page.goto(base + '/');
  await page.getByLabel('الرمز أو اسم الدخول', { exact: true }).fill(username);
  await page.getByLabel('كلمة المرور', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'دخول' }).click();
}

async function open_section(page, name) {
  await page.getByRole('navigation', { name: 'الأقسام' }).getByRole('button', { name, exact: true }).click();
}
async function open_registry_tab(page, name) {
  await open_section(page, 'شؤون التسجيل');
  await page.getByRole('navigation', { name: 'شؤون التسجيل' }).getByRole('button', { name, exact: true }).click();
}
async function open_records_tab(page, name) {
  await open_section(page, 'الطلبة والمراحل');
  await page.getByRole('navigation', { name: 'السجلّات' }).getByRole('button', { name, exact: true }).click();
}

// A CSV roster of `n` students of one stage, sent straight to the import.
async function import_csv(base, token, stage, n, first_no) {
  const lines = ['الرقم الجامعي,الاسم الكامل,القسم,المرحلة'];
  for (let i = 0; i < n; i++) lines.push(`${first_no + i},طالب رقم ${i + 1} عبد الكريم حسن الساعدي,علوم الحاسوب,${stage}`);
  const form = new FormData();
  form.append('file', new Blob([lines.join('\n')], { type: 'text/csv' }), 'big.csv');
  const r = await fetch(base + '/api/students/import', { method: 'POST', headers: { Authorization: 'Bearer ' + token }, body: form });
  const body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  assert.equal(body.inserted, n, JSON.stringify(body));
}

// Milliseconds from the end of the server's answer to `path` to the moment
// `ready` holds on the page: the screen's own work, which is what the
// windowed lists are there to keep short.
async function after_answer(page, path_part, act, ready, arg = null) {
  const answered = page.waitForResponse((r) => r.url().includes(path_part) && r.ok());
  await act();
  const res = await answered;
  await res.finished();
  const t0 = await page.evaluate(() => performance.now());
  await page.waitForFunction(ready, arg, { timeout: WAIT_MS, polling: 'raf' });
  return (await page.evaluate(() => performance.now())) - t0;
}

// "min / median / max" of a few timings, for the log.
function spread(ms) {
  const v = ms.slice().sort((a, b) => a - b);
  return `${v[0].toFixed(1)} / ${v[Math.floor(v.length / 2)].toFixed(1)} / ${v[v.length - 1].toFixed(1)} (min / median / max of ${v.length})`;
}

async function scenario() {
  const xlsx = roster_workbook();
  const kiv = await start_kiv({ KIV_MODE: 'central' });
  const base = kiv.base;
  const setup = await api(base).post('/api/auth/setup', ADMIN);
  const admin = api(base, setup.access_token);
  await admin.put('/api/institution', {
    university_name: 'جامعة بغداد',
    college_name: 'كلية الهندسة',
    stages: [STAGE, BIG_STAGE],
    subjects: SUBJECTS,
  });

  const browser = await launch_browser();
  on_cleanup(() => browser.close());
  const notes = [];
  const opened = [];
  const new_page = async (opts) => {
    const ctx = await browser.newContext(opts);
    const page = await ctx.newPage();
    page.setDefaultTimeout(WAIT_MS);
    page.on('pageerror', (e) => notes.push(`page error: ${e.message}`));
    opened.push(page);
    return page;
  };

  try {
    const page = await new_page(DESKTOP);

    await step('the administrator creates a registrar', async () => {
      await sign_in(page, base, ADMIN.username, ADMIN.password);
      await open_registry_tab(page, 'المستخدمون');
      await page.getByTestId('add-user').click();
      const form = page.getByTestId('user-form');
      await form.getByLabel('رمز الدخول (أحرف لاتينية وأرقام ونقطة)', { exact: true }).fill(REGISTRAR.username);
      await form.getByLabel('الاسم الظاهر', { exact: true }).fill(REGISTRAR.display_name);
      await form.getByLabel('الدور', { exact: true }).selectOption('registrar');
      await form.getByLabel('كلمة مرور مؤقّتة', { exact: true }).fill(REGISTRAR.temporary);
      await form.getByRole('button', { name: 'إنشاء الحساب' }).click();
      const row = page.getByTestId('users-table').locator('tr', { hasText: REGISTRAR.username });
      await row.waitFor();
      assert.match(await row.innerText(), /شعبة التسجيل/);
      assert.match(await row.innerText(), /كلمة مؤقّتة/);
      await shoot(page, 'users-desktop');
    });

    await step('the last administrator cannot delete their own account: the server says why', async () => {
      const mine = page.getByTestId('users-table').locator('tr', { hasText: ADMIN.username });
      await mine.getByRole('button', { name: 'حذف' }).click();
      await page.getByRole('alertdialog', { name: 'تأكيد الحذف' }).getByRole('button', { name: 'نعم، احذف' }).click();
      await page.getByText('لا يمكنك حذف حسابك', { exact: true }).waitFor();
    });

    await step('the registrar changes the temporary password and sees the registry screens', async () => {
      await page.getByRole('button', { name: 'تسجيل الخروج' }).click();
      await sign_in(page, base, REGISTRAR.username, REGISTRAR.temporary);
      await page.getByLabel('كلمة المرور المؤقّتة', { exact: true }).fill(REGISTRAR.temporary);
      await page.getByLabel('كلمة المرور الجديدة', { exact: true }).fill(REGISTRAR.password);
      await page.getByLabel('تأكيد كلمة المرور الجديدة', { exact: true }).fill(REGISTRAR.password);
      await page.getByRole('button', { name: 'حفظ' }).click();
      await open_section(page, 'شؤون التسجيل');
      await page.getByRole('navigation', { name: 'شؤون التسجيل' }).waitFor();
      const tabs = await page.getByRole('navigation', { name: 'شؤون التسجيل' }).getByRole('button').allInnerTexts();
      assert.deepEqual(tabs, ['التدريسيّون', 'الشُّعَب', 'الجدول الأسبوعي', 'التكليفات']);
    });

    let instructor = null;
    await step('the registrar creates an instructor and sees the password once', async () => {
      await open_registry_tab(page, 'التدريسيّون');
      await page.getByText('لا تدريسيّين بعد — أضف أوّلهم.').waitFor();
      await shoot(page, 'instructors-empty-desktop');
      await page.getByTestId('add-instructor').click();
      await page.getByLabel('الاسم الكامل (مع اللقب العلمي)', { exact: true }).fill(INSTRUCTOR_NAME);
      await page.getByLabel('القسم', { exact: true }).fill('هندسة تقنيات الحاسوب');
      await page.getByRole('button', { name: 'إنشاء الحساب' }).click();
      const secret = page.getByTestId('one-time-secret');
      await secret.waitFor();
      const code = (await secret.getByTestId('secret-code').innerText()).trim();
      const password = (await secret.getByTestId('secret-password').innerText()).trim();
      assert.equal(code, 't001');
      assert.match(password, /^[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{10}$/);
      await secret.getByText('لن تُعرض كلمة المرور هذه مرّة أخرى.').waitFor();
      await shoot(page, 'instructor-secret-desktop');
      // The same name again: the server's refusal, word for word.
      await page.getByTestId('add-instructor').click();
      await page.getByLabel('الاسم الكامل (مع اللقب العلمي)', { exact: true }).fill(INSTRUCTOR_NAME);
      await page.getByRole('button', { name: 'إنشاء الحساب' }).click();
      await page.getByText('هذا الاسم مسجَّل — أضف ما يميّزه (اللقب العلمي أو اسم الأب)', { exact: true }).waitFor();
      await shoot(page, 'instructor-refused-desktop');
      await page.getByRole('button', { name: 'إلغاء' }).click();
      await secret.getByRole('button', { name: 'سلّمتها — إخفاء' }).click();
      await secret.waitFor({ state: 'detached' });
      assert.ok(!(await page.content()).includes(password), 'the password is gone from the page once hidden');
      await page.reload();
      await open_registry_tab(page, 'التدريسيّون');
      const row = page.getByTestId('instructors-table').locator('tr', { hasText: 't001' });
      await row.waitFor();
      assert.ok(!(await page.content()).includes(password), 'the list never shows the password');
      instructor = { code, password };
    });

    await step('the registrar imports the roster from a LibreOffice workbook', async () => {
      await open_records_tab(page, 'استيراد من ملف');
      await page.getByLabel('الملف (xlsx أو csv)', { exact: true }).setInputFiles(xlsx);
      await page.getByLabel('المرحلة الافتراضية', { exact: true }).selectOption(STAGE);
      await page.getByRole('button', { name: 'رفع الملف' }).click();
      const report = page.getByTestId('import-report');
      await report.waitFor();
      const counts = await report.locator('.rc-counts dd').allInnerTexts();
      assert.deepEqual(counts, [String(ROSTER_SIZE), '0', '0', '0'], 'new, updated, unchanged, skipped');
      await shoot(page, 'import-report-desktop');
      // The same file again, deactivating whoever is missing from it: asked first, then nobody is missing.
      await page.getByText('تعطيل من ليس في الملف', { exact: false }).first().click();
      await page.getByRole('button', { name: 'رفع الملف' }).click();
      await page.getByRole('alertdialog', { name: 'تأكيد تعطيل من ليس في الملف' }).getByRole('button', { name: 'نعم، ارفع وعطّل' }).click();
      await report.waitFor();
      // The same rows again change nothing: every one is counted unchanged, and nobody was deactivated.
      await until(async () => (await report.locator('.rc-counts dd').allInnerTexts()).join(' ') === `0 0 ${ROSTER_SIZE} 0`);
      assert.equal(await report.locator('[data-count="deactivated"]').count(), 0);
    });

    await step('the registrar splits the stage into two sections and distributes it', async () => {
      await open_registry_tab(page, 'الشُّعَب');
      await page.getByLabel('المرحلة', { exact: true }).selectOption(STAGE);
      await page.getByText('لا شُعَب لهذه المرحلة بعد.', { exact: false }).waitFor();
      await page.getByLabel('أسماء الشُّعَب', { exact: true }).fill('أ، ب');
      await page.getByTestId('create-sections').getByRole('button', { name: 'إنشاء' }).click();
      await page.getByText('أُنشئت 2 شعبة من 2', { exact: false }).waitFor();
      const preview = page.getByTestId('distribute-preview');
      const rows = async () => (await preview.locator('tbody tr').allInnerTexts()).map((t) => t.split('\t').slice(0, 2).join(' '));
      assert.deepEqual(await rows(), ['أ 15', 'ب 15']);
      await page.getByLabel('بالتناوب — طالب لكل شعبة بالدور', { exact: true }).check();
      assert.match(await preview.locator('tbody tr').first().innerText(), /2024001/);
      assert.match(await preview.locator('tbody tr').nth(1).innerText(), /2024002/);
      await page.getByLabel('بالتتابع — كتل متتالية بترتيب القائمة', { exact: true }).check();
      assert.match(await preview.locator('tbody tr').nth(1).innerText(), /2024016/);
      await shoot(page, 'sections-preview-desktop');
      await page.getByTestId('distribute-go').click();
      await page.getByText('وُزّع 30 طالباً على 2 شعبة.').waitFor();
      await page.getByText('لا طلبة للتوزيع — كل طلبة المرحلة في شُعَب.').waitFor();
      const list = page.getByTestId('sections-list');
      assert.deepEqual(
        (await list.locator('.sc-row').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim().split(' الأعضاء')[0]),
        ['أ 15 عضواً', 'ب 15 عضواً'],
      );
      await list.locator('.sc-item').first().getByRole('button', { name: 'الأعضاء' }).click();
      await list.getByText('عبد الرحمن عبد الأمير الموسوي').waitFor();
      await shoot(page, 'sections-members-desktop');
    });

    await step('a conflicting timetable entry shows the server’s sentence, then is forced', async () => {
      await open_registry_tab(page, 'الجدول الأسبوعي');
      await page.getByLabel('المرحلة', { exact: true }).selectOption(STAGE);
      await page.getByText('لا محاضرات في جدول هذه المرحلة بعد.').waitFor();
      const add = async (subject, start, end) => {
        await page.getByTestId('add-entry').click();
        const form = page.getByTestId('entry-form');
        await form.getByLabel('اليوم', { exact: true }).selectOption({ label: 'الأحد' });
        await form.getByLabel('من الساعة', { exact: true }).fill(start);
        await form.getByLabel('إلى الساعة', { exact: true }).fill(end);
        await form.getByLabel('المادّة', { exact: true }).fill(subject);
        await form.getByLabel('التدريسيّ', { exact: true }).selectOption({ label: INSTRUCTOR_NAME });
        await form.getByLabel('القاعة', { exact: true }).fill('قاعة 12');
        await form.getByRole('button', { name: 'إضافة' }).click();
        return form;
      };
      await add(SUBJECTS[0], '08:30', '10:30');
      await page.getByText('أُضيفت ' + SUBJECTS[0], { exact: false }).waitFor();
      const form = await add(SUBJECTS[1], '09:30', '11:00');
      const conflict = form.getByTestId('conflict');
      await conflict.waitFor();
      const said = (await conflict.locator('p').innerText()).trim();
      assert.equal(
        said,
        `«${STAGE}» لها محاضرة ${SUBJECTS[0]} في 08:30–10:30 · ${INSTRUCTOR_NAME} لديه ${SUBJECTS[0]} في 08:30–10:30 · القاعة «قاعة 12» محجوزة لـ${SUBJECTS[0]} في 08:30–10:30`,
      );
      await shoot(page, 'timetable-conflict-desktop');
      await conflict.getByTestId('force').click();
      await page.getByText('رغم التعارض.', { exact: false }).waitFor();
      const sunday = page.getByTestId('timetable-week').locator('section', { has: page.getByRole('heading', { name: 'الأحد' }) });
      assert.equal(await sunday.locator('.tt-entry').count(), 2);
      // Editing the forced entry meets the same conflict and needs the same deliberate choice.
      await sunday.locator('.tt-entry', { hasText: SUBJECTS[1] }).getByRole('button', { name: /^تعديل/ }).click();
      const edit = page.getByTestId('entry-form');
      await edit.getByLabel('القاعة', { exact: true }).fill('قاعة 14');
      await edit.getByRole('button', { name: 'حفظ' }).click();
      await edit.getByTestId('conflict').waitFor();
      await edit.getByRole('button', { name: 'احفظها رغم التعارض' }).click();
      await page.getByText('حُفظت ' + SUBJECTS[1], { exact: false }).waitFor();
      await sunday.locator('.tt-entry', { hasText: 'القاعة: قاعة 14' }).waitFor();
      await shoot(page, 'timetable-week-desktop');
    });

    await step('a timetable import reports each refused row in the server’s words', async () => {
      const dir = mkdtempSync(join(tmpdir(), 'kiv-e2e-tt-'));
      on_cleanup(() => rmSync(dir, { recursive: true, force: true }));
      const csv = join(dir, 'الجدول.csv');
      writeFileSync(
        csv,
        [
          'اليوم,من,إلى,المادة,المرحلة,التدريسي,القاعة',
          `الاثنين,8:30,10:00,${SUBJECTS[0]},${BIG_STAGE},${INSTRUCTOR_NAME},قاعة 5`,
          `الجمعه,9:00,10:00,${SUBJECTS[1]},${BIG_STAGE},,`,
          `الاثنين,09:00,10:30,${SUBJECTS[2]},${BIG_STAGE},,`,
        ].join('\n'),
      );
      await page.getByRole('navigation', { name: 'الجدول' }).getByRole('button', { name: 'استيراد من ملف' }).click();
      await page.getByLabel('الملف (xlsx أو csv)', { exact: true }).setInputFiles(csv);
      await page.getByRole('button', { name: 'رفع الملف' }).click();
      const report = page.getByTestId('timetable-import-report');
      await report.waitFor();
      assert.deepEqual(await report.locator('.rc-counts dd').allInnerTexts(), ['1', '1']);
      await report.getByText('سطر 3: يوم غير مفهوم «الجمعه»', { exact: true }).waitFor();
      await report.getByText(`${SUBJECTS[2]} (${BIG_STAGE}): «${BIG_STAGE}» لها محاضرة ${SUBJECTS[0]} في 08:30–10:00`, { exact: true }).waitFor();
      await shoot(page, 'timetable-import-report-desktop');
    });

    await step('today’s coverage lists the scheduled lecture that was not held', async () => {
      const today = await admin.get('/api/timetable/today');
      const weekday = ['الاثنين', 'الثلاثاء', 'الأربعاء', 'الخميس', 'الجمعة', 'السبت', 'الأحد'].indexOf(today.weekday);
      assert.ok(weekday >= 0, today.weekday);
      await admin.post('/api/timetable', {
        weekday,
        start_time: '12:00',
        end_time: '13:00',
        subject_name: SUBJECTS[2],
        stage_name: BIG_STAGE,
        instructor_name: INSTRUCTOR_NAME,
        room: 'المختبر 3',
      });
      await page.getByRole('navigation', { name: 'الجدول' }).getByRole('button', { name: 'تغطية اليوم' }).click();
      const coverage = page.getByTestId('coverage');
      const row = coverage.locator('tbody tr', { hasText: SUBJECTS[2] });
      await row.waitFor();
      assert.match(await row.innerText(), /12:00–13:00/);
      // Other steps may have put lectures on today's weekday too: one more than before, none held.
      const n = String(today.expected + 1);
      assert.deepEqual(await coverage.locator('.rc-counts dd').allInnerTexts(), [n, '0', n, '0']);
      await shoot(page, 'coverage-desktop');
    });

    await step('the college logo: uploaded, previewed, an SVG refused in the server’s words, removed', async () => {
      const dir = mkdtempSync(join(tmpdir(), 'kiv-e2e-logo-'));
      on_cleanup(() => rmSync(dir, { recursive: true, force: true }));
      const png = join(dir, 'college.png');
      writeFileSync(png, Buffer.from(PNG_1X1, 'base64'));
      const svg = join(dir, 'college.svg');
      writeFileSync(svg, '<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>');
      await open_records_tab(page, 'هوية المؤسسة');
      const slot = page.getByTestId('logos').locator('section', { has: page.getByRole('heading', { name: 'شعار الكلية' }) });
      await slot.locator('input[type=file]').setInputFiles(png);
      await slot.getByText('حُفظ شعار الكلية.').waitFor();
      assert.match(await slot.getByRole('img', { name: 'شعار الكلية' }).getAttribute('src'), /^data:image\/png;base64,/);
      assert.equal((await admin.get('/api/institution')).college_logo, 'data:image/png;base64,' + PNG_1X1);
      await slot.locator('input[type=file]').setInputFiles(svg);
      await slot.getByText('صيغة الشعار غير مدعومة — ارفع صورة PNG أو JPG', { exact: true }).waitFor();
      await shoot(page, 'logos-desktop');
      await slot.getByRole('button', { name: 'إزالة' }).click();
      await slot.getByRole('alertdialog').getByRole('button', { name: 'نعم، أزل' }).click();
      await slot.getByText('لا شعار').waitFor();
      assert.equal((await admin.get('/api/institution')).college_logo, '');
    });

    await step('renaming a subject shows first how many records carry its name', async () => {
      const subjects = page.getByTestId('institution-subjects');
      await subjects.locator('li', { hasText: SUBJECTS[0] }).getByRole('button', { name: 'تعديل الاسم' }).click();
      const history = subjects.getByTestId('name-history');
      await history.waitFor();
      // The entry added on the screen and the imported one.
      assert.match(await history.innerText(), /يحمل «[^»]+» 2 سجلّاً/);
      await shoot(page, 'rename-history-desktop');
      await subjects.getByRole('button', { name: 'إلغاء' }).click();
    });

    await step('clearing the roster behind a mistyped college name is refused in the server’s words', async () => {
      await open_records_tab(page, 'النقل والمسح');
      const card = page.getByTestId('clear-roster');
      await card.getByLabel('للتأكيد اكتب اسم الكلية', { exact: false }).fill('كلية الهندسه');
      await card.getByRole('button', { name: 'امسح سجلّ الطلبة كلّه' }).click();
      await card.getByText('نصّ التأكيد لا يطابق اسم الكلية', { exact: true }).waitFor();
      assert.equal((await admin.get('/api/students')).length, ROSTER_SIZE);
    });

    await step('a stage of 1,000 students: the list and the distribution preview after the answer', async () => {
      await import_csv(base, await page.evaluate(() => localStorage.getItem('kiv_token')), BIG_STAGE, BIG, 3000001);
      await page.reload();
      await open_records_tab(page, 'الطلبة');
      const stage_box = page.getByLabel('المرحلة', { exact: true });
      const list_ms = [];
      for (let i = 0; i < RUNS; i++) {
        await stage_box.selectOption(STAGE);
        await page.locator('.rc-count', { hasText: 'من ' + ROSTER_SIZE }).waitFor();
        list_ms.push(
          await after_answer(
            page,
            '/api/students?stage=',
            () => stage_box.selectOption(BIG_STAGE),
            (n) => (document.querySelector('.rc-count') || { textContent: '' }).textContent.includes('من ' + n),
            String(BIG),
          ),
        );
      }
      console.log(`  measured: student list of ${BIG} shown ${spread(list_ms)} ms after the server's answer`);
      await admin.post('/api/sections/bulk', { stage_name: BIG_STAGE, count: 3, prefix: 'مجموعة', start_at: 1 });
      await open_registry_tab(page, 'الشُّعَب');
      const preview_ms = [];
      for (let i = 0; i < RUNS; i++) {
        await page.getByLabel('المرحلة', { exact: true }).selectOption(STAGE);
        await page.getByText('لا طلبة للتوزيع — كل طلبة المرحلة في شُعَب.').waitFor();
        preview_ms.push(
          await after_answer(
            page,
            '/api/students?stage=',
            () => page.getByLabel('المرحلة', { exact: true }).selectOption(BIG_STAGE),
            () => {
              const t = document.querySelector('[data-testid="distribute-preview"] tbody');
              return !!t && t.textContent.includes('334');
            },
          ),
        );
      }
      console.log(`  measured: distribution preview of ${BIG} shown ${spread(preview_ms)} ms after the server's answer`);
    });

    await step('an instructor who signs in sees none of these screens', async () => {
      const phone = await new_page(PHONE);
      await sign_in(phone, base, instructor.code, instructor.password);
      await phone.getByRole('button', { name: 'تسجيل الخروج' }).waitFor();
      const sections = await phone.getByRole('navigation', { name: 'الأقسام' }).getByRole('button').allInnerTexts();
      assert.ok(!sections.includes('شؤون التسجيل'), `sections: ${sections}`);
      await open_section(phone, 'الطلبة والمراحل');
      const tabs = await phone.getByRole('navigation', { name: 'السجلّات' }).getByRole('button').allInnerTexts();
      assert.deepEqual(tabs, ['الطلبة', 'هوية المؤسسة']);
      await phone.getByRole('navigation', { name: 'السجلّات' }).getByRole('button', { name: 'هوية المؤسسة' }).click();
      await phone.getByText('جامعة بغداد', { exact: false }).waitFor();
      assert.equal(await phone.getByTestId('logos').count(), 0, 'no logo upload for an instructor');
      assert.equal(await phone.locator('input[type=file]').count(), 0);
    });

    if (shots_dir)
      await step('screenshots of every screen at both widths', async () => {
        // Assignments to show: one linked to the instructor, one whose name matches no account.
        await admin.post('/api/assignments', { stage_name: STAGE, subject_name: SUBJECTS[0], instructor_name: INSTRUCTOR_NAME });
        await admin.post('/api/assignments', { stage_name: BIG_STAGE, subject_name: SUBJECTS[1], instructor_name: 'م.م. زينب كاظم عبد الحسين' });
        await photograph_all(new_page, base);
      });
  } catch (e) {
    for (const n of notes) console.error(n);
    console.error(`failed at: ${current_step}`);
    for (const [i, p] of opened.entries()) await screenshot(p, `records-failure-${i}`);
    throw e;
  }
}

// Every registry screen with the data the run left behind, on a laptop and
// on a phone, for a person to look at.
async function photograph_all(new_page, base) {
  for (const [label, opts] of [
    ['desktop', DESKTOP],
    ['phone', PHONE],
  ]) {
    const page = await new_page(opts);
    await sign_in(page, base, ADMIN.username, ADMIN.password);
    await open_registry_tab(page, 'المستخدمون');
    await page.getByTestId('users-table').waitFor();
    await shoot(page, `users-${label}`);
    await page.getByRole('button', { name: 'تسجيل الخروج' }).click();
    await sign_in(page, base, REGISTRAR.username, REGISTRAR.password);
    await page.getByRole('button', { name: 'تسجيل الخروج' }).waitFor();
    for (const tab of ['التدريسيّون', 'الشُّعَب', 'الجدول الأسبوعي', 'التكليفات']) {
      await open_registry_tab(page, tab);
      await page.waitForTimeout(400);
      await shoot(page, `${tab}-${label}`);
    }
    await page.getByRole('navigation', { name: 'الجدول' }).waitFor({ state: 'detached' });
    await open_registry_tab(page, 'الجدول الأسبوعي');
    for (const sub of ['تغطية اليوم', 'استيراد من ملف']) {
      await page.getByRole('navigation', { name: 'الجدول' }).getByRole('button', { name: sub }).click();
      await page.waitForTimeout(300);
      await shoot(page, `timetable-${sub}-${label}`);
    }
    for (const tab of ['النقل والمسح', 'هوية المؤسسة', 'الطلبة']) {
      await open_records_tab(page, tab);
      await page.waitForTimeout(400);
      await shoot(page, `records-${tab}-${label}`);
    }
  }
  console.log(`  screenshots in ${shots_dir}`);
}

run_bounded('records', 240000, scenario);

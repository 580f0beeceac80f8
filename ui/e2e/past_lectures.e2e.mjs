// The lecture after the lecture, on a room: the instructor's ended lecture
// is listed among the past lectures, opens to its roster (who was present,
// the exception), its review and its CSV, and the laptop's administrator
// deletes it behind a confirmation.
//
//   node e2e/past_lectures.e2e.mjs [path/to/kiv]
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { api, launch_browser, on_cleanup, run_bounded, screenshot, start_kiv } from './harness.mjs';

const ADMIN = { username: 'admin.e2e', password: 'kiv-e2e-pass-1', display_name: 'مدير القاعة' };
const STAGE = 'المرحلة الثالثة';
const SUBJECT = 'نظم التشغيل';
const PRESENT = { no: '7001', name: 'زينب كريم' };
const EXCUSED = { no: '7002', name: 'عمر جاسم' };
const ABSENT = { no: '7003', name: 'ليث حميد' };
const WAIT_MS = 15000;

async function scenario() {
  const kiv = await start_kiv();
  const base = kiv.base;
  const anon = api(base);
  await anon.post('/api/auth/setup', ADMIN);
  const { access_token } = await anon.post('/api/auth/login', { username: ADMIN.username, password: ADMIN.password });
  const admin = api(base, access_token);
  await admin.put('/api/institution', { university_name: 'جامعة الاختبار', college_name: 'كلية الحاسوب', stages: [STAGE], subjects: [SUBJECT] });
  for (const s of [PRESENT, EXCUSED, ABSENT]) await admin.post('/api/students', { student_no: s.no, full_name: s.name, stage_name: STAGE });
  await admin.post('/api/assignments', { stage_name: STAGE, subject_name: SUBJECT, instructor_name: ADMIN.display_name });

  const browser = await launch_browser();
  on_cleanup(() => browser.close());
  const phone_ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, locale: 'ar-IQ' });
  const phone = await phone_ctx.newPage();
  phone.setDefaultTimeout(WAIT_MS);
  const staff_ctx = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale: 'ar-IQ', acceptDownloads: true });
  await staff_ctx.addInitScript((t) => localStorage.setItem('kiv_token', t), access_token);
  const staff = await staff_ctx.newPage();
  staff.setDefaultTimeout(WAIT_MS);

  try {
    const started = await admin.post('/api/sessions/start', { subject_name: SUBJECT, stage_name: STAGE });
    await phone.goto(base + new URL(started.join_url).pathname);
    await phone.getByLabel('رقمك الجامعي', { exact: true }).fill(PRESENT.no);
    await phone.getByRole('button', { name: 'تسجيل الحضور' }).click();
    await phone.getByRole('heading', { name: 'سُجّل حضورك' }).waitFor();
    await admin.post(`/api/sessions/${encodeURIComponent(started.uid)}/override`, { student_no: EXCUSED.no, status: 'excused', note: 'مراجعة طبية' });
    await admin.post('/api/sessions/stop');

    await staff.goto(base + '/');
    await staff.getByRole('button', { name: 'المحاضرات السابقة' }).click();
    const table = staff.getByTestId('past-lectures');
    const row = table.locator('tbody tr').filter({ hasText: SUBJECT });
    await row.waitFor();
    assert.equal(await table.locator('tbody tr').count(), 1);
    assert.match(await row.innerText(), /منتهية/);
    await row.getByRole('button', { name: /فتح/ }).click();
    console.log('  ok  the ended lecture is listed and opens');

    const roster = staff.locator('.lc-roster');
    await roster.getByText(PRESENT.name).waitFor();
    const line = (name) => roster.locator('tr').filter({ hasText: name });
    assert.match(await line(PRESENT.name).innerText(), /حاضر/);
    assert.match(await line(EXCUSED.name).innerText(), /إجازة رسمية[\s\S]*مراجعة طبية/);
    assert.match(await line(ABSENT.name).innerText(), /غائب/);
    await staff.getByTestId('lecture-review').waitFor();
    if (process.env.KIV_E2E_SHOTS === '1') await screenshot(staff, 'past-lecture');
    console.log('  ok  its roster shows who was present, the exception and the review');

    const [dl] = await Promise.all([staff.waitForEvent('download'), staff.getByTestId('session-csv').click()]);
    // The server names it kiv-session-{uid}.csv; the browser saves the uid's colon as "_".
    assert.equal(dl.suggestedFilename().replace(/_/g, ':'), `kiv-session-${started.uid}.csv`);
    const bytes = readFileSync(await dl.path());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'the CSV starts with the byte-order mark');
    assert.match(bytes.toString('utf8'), new RegExp(PRESENT.no));
    console.log('  ok  the session CSV downloads');

    await staff.getByTestId('delete-lecture').click();
    await staff.getByRole('alertdialog').waitFor();
    await staff.getByTestId('confirm-delete').click();
    await staff.getByText('لا محاضرات سابقة بعد.').waitFor();
    assert.deepEqual(await admin.get('/api/history/sessions'), []);
    console.log('  ok  the administrator deletes it after confirming');
  } catch (e) {
    await screenshot(staff, 'past-lectures-staff');
    console.error('server log (last lines):\n' + kiv.server_log().split('\n').slice(-20).join('\n'));
    throw e;
  }
}

run_bounded('e2e past lectures', 90000, scenario);

// The room as a new user meets it: the network check and the live lecture
// say plainly that phones cannot reach a server that listens on loopback
// only; the start screen tells how long check-in stays open and the window
// control says it adds minutes and when the window will then close; a phone
// with an Arabic keyboard types the join code in Arabic-Indic digits and
// checks in.
//
//   node e2e/room_use.e2e.mjs [path/to/kiv]
import assert from 'node:assert/strict';
import { api, launch_browser, on_cleanup, run_bounded, screenshot, start_kiv } from './harness.mjs';

const ADMIN = { username: 'admin.e2e', password: 'kiv-e2e-pass-1', display_name: 'مدير القاعة' };
const STAGE = 'المرحلة الأولى';
const SUBJECT = 'الشبكات';
const STUDENT = { no: '5001', name: 'حسن علي' };
const LOOPBACK_ONLY = 'الخادم يستمع على هذا الجهاز وحده — لن تصل هواتف الطلبة إلى الرابط ولا إلى الرمز';
const WAIT_MS = 15000;
const ARABIC_DIGITS = '٠١٢٣٤٥٦٧٨٩';

async function scenario() {
  // The harness starts the server on 127.0.0.1: exactly the case to report.
  const kiv = await start_kiv();
  const base = kiv.base;
  const anon = api(base);
  await anon.post('/api/auth/setup', ADMIN);
  const { access_token } = await anon.post('/api/auth/login', { username: ADMIN.username, password: ADMIN.password });
  const admin = api(base, access_token);
  await admin.put('/api/institution', { university_name: 'جامعة الاختبار', college_name: 'كلية الحاسوب', stages: [STAGE], subjects: [SUBJECT] });
  await admin.post('/api/students', { student_no: STUDENT.no, full_name: STUDENT.name, stage_name: STAGE });
  await admin.post('/api/assignments', { stage_name: STAGE, subject_name: SUBJECT, instructor_name: ADMIN.display_name });

  const browser = await launch_browser();
  on_cleanup(() => browser.close());
  const staff_ctx = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale: 'ar-IQ' });
  await staff_ctx.addInitScript((t) => localStorage.setItem('kiv_token', t), access_token);
  const staff = await staff_ctx.newPage();
  staff.setDefaultTimeout(WAIT_MS);
  const phone_ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, locale: 'ar-IQ' });
  const phone = await phone_ctx.newPage();
  phone.setDefaultTimeout(WAIT_MS);
  const shots = process.env.KIV_E2E_SHOTS === '1';

  try {
    await staff.goto(base + '/');
    await staff.getByRole('button', { name: 'فحص الشبكة' }).click();
    await staff.getByText('الشبكة غير جاهزة بعد — راجع ما يلي').waitFor();
    await staff.getByTestId('network-checks').getByText(LOOPBACK_ONLY).waitFor();
    if (shots) await screenshot(staff, 'network-loopback');
    console.log('  ok  the network check is not ready and says why');

    await staff.getByRole('button', { name: 'المحاضرة', exact: true }).click();
    const note = staff.getByTestId('window-note');
    await note.waitFor();
    assert.match(await note.innerText(), /يبقى التسجيل مفتوحاً 15 دقيقة بعد أوّل تسجيل حضور/);
    await staff.getByTestId('pick-stage').selectOption(STAGE);
    await staff.getByTestId('pick-subject').selectOption(SUBJECT);
    await staff.getByTestId('start-lecture').click();
    await staff.getByRole('alert').filter({ hasText: LOOPBACK_ONLY }).waitFor();
    console.log('  ok  the start screen tells the window, the live lecture warns of the loopback address');

    const minutes = staff.getByTestId('extend-minutes');
    await minutes.fill('٤');
    assert.equal(await minutes.inputValue(), '4');
    const row = staff.locator('.lc-window-row');
    assert.match(await row.innerText(), /أضِف[\s\S]*دقائق/);
    assert.match(await staff.getByTestId('extend-closes-at').innerText(), /^يصير الإغلاق عند \d\d:\d\d$/);
    await minutes.fill('15');
    assert.match(await row.innerText(), /دقيقة/);
    if (shots) await screenshot(staff, 'live-loopback');
    console.log('  ok  the window control adds minutes and shows the new closing time');

    const view = await admin.get('/api/sessions/current');
    const arabic = [...view.join_code].map((d) => ARABIC_DIGITS[Number(d)]).join('');
    await phone.goto(base + '/j');
    const field = phone.locator('input[name="code"]');
    await field.pressSequentially(arabic);
    assert.equal(await field.inputValue(), view.join_code, 'the page shows the digits as the screen does');
    await phone.getByRole('button', { name: 'دخول' }).click();
    await phone.waitForURL(/\/s\/[^/]+\/[^/]+$/);
    await phone.getByLabel('رقمك الجامعي', { exact: true }).fill(STUDENT.no);
    await phone.getByRole('button', { name: 'تسجيل الحضور' }).click();
    await phone.getByRole('heading', { name: 'سُجّل حضورك' }).waitFor();
    console.log('  ok  a join code typed in Arabic-Indic digits opens the lecture');

    // The server converts too: a form posted without the page's script.
    const direct = await fetch(base + '/j?code=' + encodeURIComponent(arabic), { redirect: 'manual' });
    assert.equal(direct.status, 303);
    assert.match(direct.headers.get('location') || '', /^\/s\//);
  } catch (e) {
    await screenshot(staff, 'room-use-staff');
    await screenshot(phone, 'room-use-phone');
    console.error('server log (last lines):\n' + kiv.server_log().split('\n').slice(-20).join('\n'));
    throw e;
  }
}

run_bounded('e2e room in use', 90000, scenario);

// The phone's summary card for students of a split stage: after checking in,
// a student in one section reads «الشعبة: A», a student who moved between two
// sections reads both, and a student in none sees no section line. Runs a
// central server (sections are kept there) and three phones.
//
//   node e2e/student_card.e2e.mjs [path/to/kiv]
import assert from 'node:assert/strict';
import { api, launch_browser, on_cleanup, run_bounded, screenshot, start_kiv } from './harness.mjs';

const ADMIN = { username: 'admin.e2e', password: 'kiv-e2e-pass-1', display_name: 'مدير الاختبار' };
const STAGE = 'المرحلة الثانية';
const SUBJECT = 'قواعد البيانات';
const PHONE = {
  viewport: { width: 390, height: 844 },
  deviceScaleFactor: 2,
  isMobile: true,
  hasTouch: true,
  locale: 'ar-IQ',
};
const WAIT_MS = 15000;
const STUDENTS = [
  { no: '3001', name: 'علي كاظم', sections: ['A'], shown: 'A' },
  { no: '3002', name: 'نور حيدر', sections: ['A', 'B'], shown: 'A · B' },
  { no: '3003', name: 'مريم سعد', sections: [], shown: null },
];

async function scenario() {
  const kiv = await start_kiv({ KIV_MODE: 'central' });
  const base = kiv.base;
  const anon = api(base);
  await anon.post('/api/auth/setup', ADMIN);
  const { access_token } = await anon.post('/api/auth/login', { username: ADMIN.username, password: ADMIN.password });
  const admin = api(base, access_token);

  await admin.put('/api/institution', {
    university_name: 'جامعة الاختبار',
    college_name: 'كلية الحاسوب',
    stages: [STAGE],
    subjects: [SUBJECT],
  });
  for (const s of STUDENTS) await admin.post('/api/students', { student_no: s.no, full_name: s.name, stage_name: STAGE });
  for (const code of ['A', 'B']) await admin.post('/api/sections', { stage_name: STAGE, code });
  // A move closes the earlier membership: the second student keeps A in its
  // history and is in B now, so both codes are its sections.
  const assign = (code, nos, from_date) => admin.post('/api/sections/assign', { stage_name: STAGE, code, student_nos: nos, from_date });
  await assign('A', ['3001', '3002'], '2026-01-10');
  await assign('B', ['3002'], '2026-02-01');
  await admin.post('/api/assignments', { stage_name: STAGE, subject_name: SUBJECT, instructor_name: ADMIN.display_name });
  await admin.post('/api/sessions/start', { subject_name: SUBJECT, stage_name: STAGE });
  const view = await admin.get('/api/sessions/current');
  const link = base + new URL(view.join_url).pathname;

  const browser = await launch_browser();
  on_cleanup(() => browser.close());
  for (const s of STUDENTS) {
    const ctx = await browser.newContext(PHONE);
    const phone = await ctx.newPage();
    phone.setDefaultTimeout(WAIT_MS);
    const errors = [];
    phone.on('pageerror', (e) => errors.push(e.message));
    try {
      await phone.goto(link);
      await phone.getByLabel('رقمك الجامعي', { exact: true }).fill(s.no);
      await phone.getByRole('button', { name: 'تسجيل الحضور' }).click();
      await phone.getByRole('heading', { name: 'سُجّل حضورك' }).waitFor();
      // The card is drawn once the summary has arrived.
      await phone.locator('.st-summary').waitFor();
      const card = phone.locator('section.st-card', { has: phone.locator('.st-summary') });
      const line = card.locator('p', { hasText: 'الشعبة:' });
      if (s.shown === null) {
        assert.equal(await line.count(), 0, `${s.no}: no section line without a section`);
      } else {
        assert.equal((await line.innerText()).trim(), `الشعبة: ${s.shown}`);
      }
      assert.deepEqual(errors, [], `${s.no}: the page threw`);
      console.log(`  ok  ${s.no}: ${s.shown === null ? 'no section line' : s.shown}`);
      if (process.env.KIV_E2E_SHOTS === '1') await screenshot(phone, `card-${s.no}`);
    } catch (e) {
      await screenshot(phone, `card-failed-${s.no}`);
      console.error('server log (last lines):\n' + kiv.server_log().split('\n').slice(-20).join('\n'));
      throw e;
    } finally {
      await ctx.close();
    }
  }
}

run_bounded('e2e student card', 90000, scenario);

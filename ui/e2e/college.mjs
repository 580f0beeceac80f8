// A small college on a real central server, made through its own API the
// way rooms and staff would make it: accounts of every role, two stages with
// students of two departments, lectures held with phones checking in (which
// binds their devices), and the facts a browser test then looks for.
import { api } from './harness.mjs';

export const COLLEGE = { university_name: 'جامعة الاختبار', college_name: 'كلية علوم الحاسوب' };
export const STAGES = ['المرحلة الأولى', 'المرحلة الثانية'];
export const SUBJECTS = ['الخوارزميات', 'قواعد البيانات'];
export const DEPT_CS = 'قسم الحاسوب';
export const DEPT_MATH = 'قسم الرياضيات';
export const PASSWORD = 'kiv-e2e-pass-1';
export const ACCOUNTS = {
  admin: { username: 'admin.e2e', password: PASSWORD, display_name: 'مدير الكلية' },
  registrar: { username: 'reg.e2e', display_name: 'شعبة التسجيل', role: 'registrar', department: '' },
  head: { username: 'head.e2e', display_name: 'رئيس قسم الحاسوب', role: 'dept_head', department: DEPT_CS },
  instructor: { username: 'ali.e2e', display_name: 'د. علي حسين', role: 'instructor', department: DEPT_CS },
};

// Stage one: six students, three per department; stage two: three more.
export const STUDENTS = [
  { no: '2025101', name: 'أحمد كاظم', stage: STAGES[0], department: DEPT_CS },
  { no: '2025102', name: 'بتول جواد', stage: STAGES[0], department: DEPT_CS },
  { no: '2025103', name: 'حيدر سلمان', stage: STAGES[0], department: DEPT_CS },
  { no: '2025104', name: 'دعاء فاضل', stage: STAGES[0], department: DEPT_MATH },
  { no: '2025105', name: 'رسل نعمة', stage: STAGES[0], department: DEPT_MATH },
  { no: '2025106', name: 'زهراء ماجد', stage: STAGES[0], department: DEPT_MATH },
  { no: '2025201', name: 'سجاد عباس', stage: STAGES[1], department: DEPT_CS },
  { no: '2025202', name: 'علا صباح', stage: STAGES[1], department: DEPT_MATH },
  { no: '2025203', name: 'فاطمة رعد', stage: STAGES[1], department: DEPT_CS },
];

// Who checks in at each of the three lectures of the first stage: the second
// student never comes (100 % absent, a final warning); the fourth only once.
const PRESENT = [
  ['2025101', '2025103', '2025104', '2025105', '2025106'],
  ['2025101', '2025103', '2025105', '2025106'],
  ['2025101', '2025103', '2025105', '2025106'],
];
export const ALWAYS_ABSENT = STUDENTS[1];
export const MATH_STUDENT = STUDENTS[3];

function day(offset) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  const two = (n) => (n < 10 ? '0' : '') + n;
  return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
}

// Each student's own phone: its device cookie, kept from lecture to lecture.
const phones = new Map();

// One phone checking in: opens the lecture's link (with the phone's cookie
// once it has one), then posts the number with the ticket from the page.
async function phone_check_in(base, join_url, student_no) {
  const cookie = phones.get(student_no);
  const page = await fetch(base + new URL(join_url).pathname, {
    headers: cookie ? { Cookie: cookie } : {},
    signal: AbortSignal.timeout(10000),
  });
  const set = page.headers.get('set-cookie');
  if (set) phones.set(student_no, set.split(';')[0]);
  const html = await page.text();
  const at = html.indexOf('window.__KIV_BOOT__=');
  if (at < 0) throw new Error('no boot object on the student page');
  const boot = JSON.parse(html.slice(at + 'window.__KIV_BOOT__='.length, html.indexOf('</script>', at)));
  if (!boot.ok) throw new Error('student page refused: ' + boot.reason);
  const token = new URL(join_url).pathname.split('/')[2];
  const r = await fetch(base + '/api/public/checkin', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Cookie: phones.get(student_no) || '' },
    body: JSON.stringify({ token, ticket: boot.ticket, student_no }),
    signal: AbortSignal.timeout(10000),
  });
  if (!r.ok) throw new Error(`check-in of ${student_no} → ${r.status} ${await r.text()}`);
}

async function signed_in(base, username, password) {
  const { access_token } = await api(base).post('/api/auth/login', { username, password });
  return api(base, access_token);
}

// Builds the college; every account ends with PASSWORD as its own password.
export async function build_college(base) {
  await api(base).post('/api/auth/setup', ACCOUNTS.admin);
  const admin = await signed_in(base, ACCOUNTS.admin.username, PASSWORD);
  await admin.put('/api/institution', { ...COLLEGE, stages: STAGES, subjects: SUBJECTS });
  const temporary = 'temporary-pass-1';
  for (const key of ['registrar', 'head', 'instructor']) {
    const a = ACCOUNTS[key];
    await admin.post('/api/users', { username: a.username, password: temporary, display_name: a.display_name, role: a.role, department: a.department });
    const self = await signed_in(base, a.username, temporary);
    await self.post('/api/auth/change-password', { current_password: temporary, new_password: PASSWORD });
  }
  for (const s of STUDENTS)
    await admin.post('/api/students', { student_no: s.no, full_name: s.name, stage_name: s.stage, department: s.department });
  await admin.post('/api/assignments', { stage_name: STAGES[0], subject_name: SUBJECTS[0], instructor_name: ACCOUNTS.instructor.display_name });

  const teacher = await signed_in(base, ACCOUNTS.instructor.username, PASSWORD);
  for (let i = 0; i < PRESENT.length; i++) {
    const s = await teacher.post('/api/sessions/start', { subject_name: SUBJECTS[0], stage_name: STAGES[0], session_date: day(i - 3) });
    for (const no of PRESENT[i]) await phone_check_in(base, s.join_url, no);
    await teacher.post('/api/sessions/stop');
  }
  return { admin };
}

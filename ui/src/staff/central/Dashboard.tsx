// The registry office's dashboard: the window's headline figures, today's
// lectures, the longest runs of consecutive absences, the charts and the heatmap, and for the administrator and the
// registrar the instructors, the roster's statistics and the system's
// health with what to do about each failing check.
import { useState } from 'preact/hooks';
import { local_today } from '../../lib/time';
import type { UserOut } from '../session';
import { central, Window } from './api';
import { Bars, Daily, HeatGrid } from './charts';
import { Card, DateInput, LoadState, Num, pct } from '../kit/controls';
import { useLoad } from '../kit/load';
import { Consecutive } from './Consecutive';
import './central.css';

function days_before(date: string, n: number): string {
  const d = new Date(date + 'T12:00:00');
  d.setDate(d.getDate() - n);
  return local_today(d);
}

export default function Dashboard({ user }: { user: UserOut }) {
  const today = local_today();
  const [from, set_from] = useState(days_before(today, 29));
  const [to, set_to] = useState(today);
  const [win, set_win] = useState<Window>({ date_from: from, date_to: to });
  const staff = user.role === 'admin' || user.role === 'registrar';

  return (
    <div class="ce-screen" data-testid="dashboard">
      <div class="sf-card ce-head">
        <h1>لوحة المتابعة</h1>
        <form
          class="ce-filters"
          onSubmit={(e) => {
            e.preventDefault();
            set_win({ date_from: from, date_to: to });
          }}
        >
          <DateInput id="db-from" label="من" value={from} set={set_from} />
          <DateInput id="db-to" label="إلى" value={to} set={set_to} />
          <button class="sf-button" type="submit">
            عرض
          </button>
        </form>
      </div>
      <Headline win={win} />
      <TodayPanel />
      <Consecutive user={user} panel />
      <ChartsPanel win={win} />
      <HeatPanel win={win} />
      {staff && <InstructorsPanel win={win} />}
      {staff && <StudentsPanel win={win} />}
      {staff && <HealthPanel />}
    </div>
  );
}

function Figure({ label, value, testid }: { label: string; value: string | number; testid?: string }) {
  return (
    <div class="ce-figure" data-testid={testid}>
      <span class="ce-figure-value">
        <Num n={value} />
      </span>
      <span class="ce-figure-label">{label}</span>
    </div>
  );
}

function Headline({ win }: { win: Window }) {
  const l = useLoad(() => central.summary(win), [win.date_from, win.date_to]);
  const s = l.data;
  return (
    <Card testid="summary">
      <LoadState l={l} />
      {s && (
        <>
          <p class="sf-muted">
            من <Num n={s.date_from} /> إلى <Num n={s.date_to} />
          </p>
          <div class="ce-figures">
            <Figure label="طالباً فعّالاً" value={s.students_active} />
            <Figure label="محاضرة" value={s.sessions_total} />
            <Figure label="مفتوحة الآن" value={s.sessions_active} />
            <Figure label="تسجيل حضور" value={s.attendance_records} />
            <Figure label="استثناء" value={s.overrides_total} />
            <Figure label="متوسط الحضور" value={pct(s.avg_attendance_pct)} testid="avg-attendance" />
            <Figure label="طالباً عليه إنذار" value={s.alerted_students} />
          </div>
        </>
      )}
    </Card>
  );
}

function TodayPanel() {
  const l = useLoad(() => central.today(), []);
  const t = l.data;
  return (
    <Card title="اليوم" testid="today">
      <LoadState l={l} />
      {t && (
        <>
          <div class="ce-figures">
            <Figure label="محاضرة اليوم" value={t.sessions} />
            <Figure label="مفتوحة" value={t.sessions_open} />
            <Figure label="تسجيل حضور" value={t.checkins} />
            <Figure label="غائباً" value={t.students_absent} />
            <Figure label="قاعة رفعت اليوم" value={t.rooms_reported + ' / ' + t.rooms_known} />
          </div>
          {t.stale_rooms.length > 0 && (
            <p class="sf-notice">
              قاعات لم ترفع اليوم: {t.stale_rooms.map((r, i) => <span key={r + i}>{i > 0 && '، '}<bdi dir="ltr">{r}</bdi></span>)}
            </p>
          )}
        </>
      )}
    </Card>
  );
}

function ChartsPanel({ win }: { win: Window }) {
  const l = useLoad(() => central.charts(win), [win.date_from, win.date_to]);
  const c = l.data;
  return (
    <>
      <Card title="الحضور يوماً بيوم" testid="chart-daily" wide>
        <LoadState l={l} />
        {c && <Daily days={c.daily} />}
      </Card>
      <div class="ce-grid">
        <Card title="حسب المرحلة" testid="chart-stage">
          <LoadState l={l} />
          {c && (
            <Bars
              title="تسجيلات الحضور حسب المرحلة"
              unit="حضور"
              items={c.by_stage.map((s) => ({ label: s.name, value: s.present, note: s.sessions + ' محاضرة' }))}
            />
          )}
        </Card>
        <Card title="حسب المادة" testid="chart-subject">
          <LoadState l={l} />
          {c && (
            <Bars
              title="المحاضرات حسب المادة"
              unit="محاضرة"
              items={c.by_subject.map((s) => ({ label: s.name, value: s.sessions, note: s.present + ' حضور' }))}
            />
          )}
        </Card>
        <Card title="الطلبة حسب أشدّ إنذار" testid="chart-alerts">
          <LoadState l={l} />
          {c && <Bars title="الطلبة حسب الإنذار" unit="طالباً" items={c.alert_breakdown.map((a) => ({ label: a.label, value: a.count }))} />}
        </Card>
      </div>
    </>
  );
}

function HeatPanel({ win }: { win: Window }) {
  const l = useLoad(() => central.heatmap(win), [win.date_from, win.date_to]);
  const h = l.data;
  return (
    <Card title="المحاضرات حسب اليوم والساعة" wide>
      <LoadState l={l} />
      {h && <HeatGrid weekdays={h.weekdays} hours={h.hours} cells={h.cells} max_value={h.max_value} />}
    </Card>
  );
}

function InstructorsPanel({ win }: { win: Window }) {
  const l = useLoad(() => central.instructors(win), [win.date_from, win.date_to]);
  const rows = l.data;
  return (
    <Card title="مقارنة التدريسيين" wide>
      <LoadState l={l} empty={!!rows && rows.length === 0} />
      {rows && rows.length > 0 && (
        <div class="ce-table-wrap" tabIndex={0} role="region" aria-label="جدول يمكن تمريره">
          <table class="ce-table">
            <thead>
              <tr>
                <th scope="col">التدريسي</th>
                <th scope="col">المحاضرات</th>
                <th scope="col">الحضور</th>
                <th scope="col">متوسط الحضور للمحاضرة</th>
                <th scope="col">الاستثناءات</th>
                <th scope="col">آخر محاضرة</th>
                <th scope="col">غير مغلقة</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.instructor}>
                  <td>{r.instructor}</td>
                  <td class="ce-num"><Num n={r.sessions} /></td>
                  <td class="ce-num"><Num n={r.present_total} /></td>
                  <td class="ce-num"><Num n={r.avg_present_per_session.toFixed(1)} /></td>
                  <td class="ce-num"><Num n={r.overrides} /></td>
                  <td><Num n={r.last_session_date} /></td>
                  <td class={'ce-num' + (r.unclosed_sessions > 0 ? ' ce-bad' : '')}><Num n={r.unclosed_sessions} /></td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Card>
  );
}

function StudentsPanel({ win }: { win: Window }) {
  const l = useLoad(() => central.students_stats(win), [win.date_from, win.date_to]);
  const s = l.data;
  return (
    <Card title="إحصاء الطلبة" wide>
      <LoadState l={l} />
      {s && (
        <>
          <div class="ce-figures">
            <Figure label="طالباً في السجلّ" value={s.total} />
            <Figure label="فعّال" value={s.active} />
            <Figure label="معطَّل" value={s.inactive} />
            <Figure label="لم يحضر أبداً" value={s.never_attended} />
            <Figure label="حضور كامل" value={s.perfect_attendance} />
          </div>
          <div class="ce-grid">
            <div>
              <h3>حسب المرحلة</h3>
              <Bars title="الطلبة الفعّالون حسب المرحلة" unit="طالباً" items={s.by_stage.map((b) => ({ label: b.name, value: b.count }))} />
            </div>
            <div>
              <h3>حسب القسم</h3>
              <Bars title="الطلبة الفعّالون حسب القسم" unit="طالباً" items={s.by_department.map((b) => ({ label: b.name, value: b.count }))} />
            </div>
          </div>
        </>
      )}
    </Card>
  );
}

function HealthPanel() {
  const l = useLoad(() => central.health(), []);
  const h = l.data;
  return (
    <Card title="صحّة النظام" testid="health" wide>
      <LoadState l={l} />
      {h && (
        <>
          <p class={'ce-health ' + (h.healthy ? 'is-ok' : 'is-bad')} role="status">
            {h.healthy ? 'كل الفحوص سليمة' : 'بعض الفحوص تحتاج انتباهاً'}
          </p>
          <ul class="ce-checks">
            {h.checks.map((c) => (
              <li key={c.name} class={c.ok ? 'is-ok' : 'is-bad'}>
                <span class="ce-check-mark" aria-hidden="true">
                  {c.ok ? '✓' : '✗'}
                </span>
                <span>
                  <strong>{c.name}</strong> <span class="rc-hidden">{c.ok ? 'سليم' : 'يحتاج انتباهاً'}</span>
                  <br />
                  {c.message}
                  {c.hint && <span class="ce-hint">{c.hint}</span>}
                </span>
              </li>
            ))}
          </ul>
        </>
      )}
    </Card>
  );
}

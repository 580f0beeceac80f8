// First useful paint of each central screen on a whole college: the time
// from opening the section to its first figures or table rows drawn, median
// of three openings, in headless Chromium against a real kiv on the database
// the report benchmark keeps (REPORT_BENCH_KEEP=1 build/bench/report_bench 1
// prints its path). Prints one figure per line.
//
//   KIV_BENCH_DATA_DIR=/tmp/kiv-report-bench-XXXX node bench/central_first_paint.mjs
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { api, launch_browser, on_cleanup, run_bounded, start_kiv } from '../ui/e2e/harness.mjs';

const SCREENS = [
  { tab: 'لوحة المتابعة', ready: '[data-testid="summary"] .ce-figure' },
  { tab: 'التقارير', ready: '[data-testid="absence-table"] tbody tr' },
  { tab: 'الإنذارات', ready: '[data-testid="alerts-table"] tbody tr' },
  { tab: 'السجلّ', ready: '[data-testid="history-table"] tbody tr' },
  { tab: 'مركز الأمان', ready: '[data-testid="security"] .sf-card' },
];

run_bounded('central first paint', 300000, async () => {
  const dir = process.env.KIV_BENCH_DATA_DIR;
  if (!dir) throw new Error('set KIV_BENCH_DATA_DIR to the folder of a whole-college kiv_central.db');
  // A copy without accounts, so the first administrator can be set up here.
  const copy = mkdtempSync(join(tmpdir(), 'kiv-first-paint-'));
  on_cleanup(() => rmSync(copy, { recursive: true, force: true }));
  copyFileSync(join(dir, 'kiv_central.db'), join(copy, 'kiv_central.db'));
  execFileSync('sqlite3', [join(copy, 'kiv_central.db'), 'PRAGMA foreign_keys=ON; DELETE FROM users WHERE 1;']);
  const kiv = await start_kiv({ KIV_MODE: 'central', KIV_DATA_DIR: copy });
  const who = { username: 'bench.admin', password: 'bench-pass-123', display_name: 'مدير' };
  await api(kiv.base).post('/api/auth/setup', who);
  const { access_token } = await api(kiv.base).post('/api/auth/login', { username: who.username, password: who.password });
  const browser = await launch_browser();
  on_cleanup(() => browser.close());
  const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale: 'ar-IQ' });
  await ctx.addInitScript((t) => localStorage.setItem('kiv_token', t), access_token);
  const page = await ctx.newPage();
  page.setDefaultTimeout(60000);
  await page.goto(kiv.base + '/');
  const nav = page.getByRole('navigation', { name: 'الأقسام' });
  await nav.waitFor();
  for (const s of SCREENS) {
    const times = [];
    for (let i = 0; i < 3; i++) {
      await nav.getByRole('button', { name: 'حسابي', exact: true }).click();
      const t0 = Date.now();
      await nav.getByRole('button', { name: s.tab, exact: true }).click();
      await page.locator(s.ready).first().waitFor();
      times.push(Date.now() - t0);
    }
    times.sort((a, b) => a - b);
    console.log(`first_paint_${s.tab}: ${times[1]} ms (runs ${times.join(', ')})`);
  }
});

// A download of the interface (the roster template): in a browser it is an
// ordinary download; inside the desktop window (its bridge present) the
// server on this machine writes it into the downloads folder, and the page
// says where.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { api, assert_accessible, launch_browser, on_cleanup, run_bounded, screenshot, start_kiv } from './harness.mjs';

const ADMIN = { username: 'boss', password: 'long-enough-1', display_name: 'المدير' };
const NAME = 'kiv-students-template.xlsx';

async function to_template(page, base, token) {
  await page.goto(base + '/');
  await page.evaluate((t) => localStorage.setItem('kiv_token', t), token);
  await page.goto(base + '/');
  await page.getByRole('button', { name: 'الطلبة والمراحل' }).click();
  await page.getByRole('button', { name: 'استيراد من ملف' }).click();
}

await run_bounded('save', 90000, async () => {
  const home = mkdtempSync(join(tmpdir(), 'kiv-e2e-home-'));
  on_cleanup(() => rmSync(home, { recursive: true, force: true }));
  mkdirSync(join(home, 'Downloads'));
  const kiv = await start_kiv({ HOME: home });
  const setup = await api(kiv.base).post('/api/auth/setup', ADMIN);
  const browser = await launch_browser();
  on_cleanup(() => browser.close());

  // A browser: the browser's own download, nothing written by the server.
  {
    const ctx = await browser.newContext({ viewport: { width: 1366, height: 768 }, locale: 'ar-IQ', acceptDownloads: true });
    const page = await ctx.newPage();
    page.setDefaultTimeout(10000);
    await to_template(page, kiv.base, setup.access_token);
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'تنزيل القالب' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), NAME);
    assert.equal(existsSync(join(home, 'Downloads', NAME)), false);
    await ctx.close();
  }

  // The desktop window, as the page sees it: the bridge object is there.
  for (const [name, viewport] of [
    ['wide', { width: 1366, height: 768 }],
    ['phone', { width: 390, height: 844 }],
  ]) {
    const ctx = await browser.newContext({ viewport, locale: 'ar-IQ' });
    await ctx.addInitScript(() => {
      Object.defineProperty(window, 'kivDesktop', { value: Object.freeze({ open_display: async () => false }) });
    });
    const page = await ctx.newPage();
    page.setDefaultTimeout(10000);
    let browser_download = false;
    page.on('download', () => (browser_download = true));
    await to_template(page, kiv.base, setup.access_token);
    await page.getByRole('button', { name: 'تنزيل القالب' }).click();
    const notice = page.locator('.sf-saved');
    await notice.waitFor();
    assert.match(await notice.innerText(), new RegExp(join(home, 'Downloads').replace(/[/\\-]/g, '.')));
    await screenshot(page, `saved-notice-${name}`);
    await assert_accessible(page, `saved-file notice (${name})`);
    assert.equal(browser_download, false);
    await ctx.close();
  }
  const first = readFileSync(join(home, 'Downloads', NAME));
  assert.equal(first.subarray(0, 2).toString(), 'PK');
  // The second save did not overwrite the first.
  assert.ok(existsSync(join(home, 'Downloads', 'kiv-students-template (1).xlsx')));
});

// The student view's first render on a slow phone network: from navigation to
// /s/{token}/{nonce} until the number field is on screen, five cold loads per
// network profile (Chromium's network emulation, cache disabled, a fresh
// browser context each time), plus what the page costs in bytes.
//
//   node bench/ui_first_render.mjs [path/to/kiv]
//   (KIV_BINARY, KIV_STATIC_DIR, KIV_CHROMIUM as for the browser test; run
//   `make build ui` first)
//
// Prints `name: value unit` lines; asserts nothing.
import { readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join } from 'node:path';
import { api, cleanup, gzip_size, launch_browser, on_cleanup, start_kiv, static_dir } from '../ui/e2e/harness.mjs';

const LOADS = 5;
const kbit = (n) => (n * 1000) / 8; // bytes per second
// Chromium's throttling presets in the raw values its emulation takes. DevTools
// itself multiplies the preset latencies (×5 for Slow 3G, ×3.75 for Fast 3G)
// to stand for the extra round trips of a real connection; that variant is
// measured too.
const PROFILES = [
  { name: 'slow3g', latency: 400, down: kbit(400), up: kbit(400) },
  { name: 'fast3g', latency: 150, down: kbit(1440), up: kbit(675) },
  { name: 'slow3g_devtools_rtt', latency: 2000, down: kbit(400), up: kbit(400) },
];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const out = (name, value, unit) => console.log(`${name}: ${value} ${unit}`);

// Records, inside the page, the first animation frame in which the number
// field has a box: that is when the student can see it.
const WATCH_FIELD = () => {
  const look = () => {
    const el = document.getElementById('student-no');
    if (el && el.getBoundingClientRect().height > 0) {
      window.__kiv_field_at = performance.now();
      return;
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
};

async function one_load(browser, link, profile) {
  const ctx = await browser.newContext({
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
  });
  try {
    const page = await ctx.newPage();
    await page.addInitScript(WATCH_FIELD);
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false,
      latency: profile.latency,
      downloadThroughput: profile.down,
      uploadThroughput: profile.up,
    });
    const types = new Map();
    const bytes = { Document: 0, Script: 0, Stylesheet: 0, Other: 0 };
    let requests = 0;
    cdp.on('Network.responseReceived', (e) => types.set(e.requestId, e.type));
    cdp.on('Network.loadingFinished', (e) => {
      const t = types.get(e.requestId) || 'Other';
      bytes[t in bytes ? t : 'Other'] += e.encodedDataLength;
      requests++;
    });
    const wall0 = Date.now();
    await page.goto(link, { waitUntil: 'commit', timeout: 60000 });
    await page.waitForFunction(() => window.__kiv_field_at !== undefined, null, { timeout: 60000, polling: 50 });
    const wall = Date.now() - wall0;
    const in_page = await page.evaluate(() => window.__kiv_field_at);
    // Whatever is still on the wire belongs to the page too.
    await page.waitForLoadState('load', { timeout: 60000 });
    return { in_page, wall, bytes, requests };
  } finally {
    await ctx.close();
  }
}

async function main() {
  const kiv = await start_kiv();
  const browser = await launch_browser();
  on_cleanup(() => browser.close());

  const anon = api(kiv.base);
  const { access_token } = await anon.post('/api/auth/setup', { username: 'bench', password: 'bench-pass-1' });
  const admin = api(kiv.base, access_token);
  await admin.put('/api/institution', {
    university_name: 'جامعة',
    college_name: 'كلية',
    stages: ['المرحلة الأولى'],
    subjects: ['البرمجة'],
  });
  await admin.post('/api/students', { student_no: '1001', full_name: 'طالب', stage_name: 'المرحلة الأولى' });
  await admin.post('/api/sessions/start', { subject_name: 'البرمجة', stage_name: 'المرحلة الأولى' });
  const fresh_link = async () => {
    const s = await admin.get('/api/sessions/current');
    return kiv.base + new URL(s.join_url).pathname;
  };

  let last = null;
  for (const profile of PROFILES) {
    const runs = [];
    for (let i = 0; i < LOADS; i++) runs.push(await one_load(browser, await fresh_link(), profile));
    const first = runs.map((r) => r.in_page);
    out(`ui_first_render_${profile.name}_median`, Math.round(median(first)), 'ms');
    out(`ui_first_render_${profile.name}_min`, Math.round(Math.min(...first)), 'ms');
    out(`ui_first_render_${profile.name}_max`, Math.round(Math.max(...first)), 'ms');
    out(`ui_first_render_${profile.name}_wall_median`, Math.round(median(runs.map((r) => r.wall))), 'ms');
    last = runs[runs.length - 1];
  }
  out('ui_student_requests', last.requests, 'requests');
  out('ui_student_wire_html', last.bytes.Document, 'bytes');
  out('ui_student_wire_js', last.bytes.Script, 'bytes');
  out('ui_student_wire_css', last.bytes.Stylesheet, 'bytes');
  out('ui_student_wire_other', last.bytes.Other, 'bytes');

  // What the student view costs, gzip'ed at the highest level: the script and
  // style written inside index.html plus any file it still names.
  const statics = static_dir();
  const html = readFileSync(join(statics, 'index.html'), 'utf8');
  const inline_of = (re) => [...html.matchAll(re)].reduce((n, m) => n + (m[1] ? gzipSync(m[1]).length : 0), 0);
  let js = inline_of(/<script type="module">([\s\S]*?)<\/script>/g);
  let css = inline_of(/<style>([\s\S]*?)<\/style>/g);
  const named = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+\.(js|css))"/g)];
  for (const [, file, ext] of named) {
    const size = gzip_size(join(statics, file));
    if (ext === 'js') js += size;
    else css += size;
  }
  out('ui_student_js_gzip', js, 'bytes');
  out('ui_student_css_gzip', css, 'bytes');
}

main()
  .catch((e) => {
    console.error(e && e.stack ? e.stack : e);
    process.exitCode = 1;
  })
  .finally(() => cleanup());

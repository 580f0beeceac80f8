// What a browser test of the real server needs: a `kiv` process on a free
// loopback port in a throw-away data folder, a headless Chromium, a small
// client of the JSON API, and a clean-up that runs whatever happens.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { chromium } from 'playwright-core';

export { chromium };

const here = dirname(fileURLToPath(import.meta.url));
export const REPO = resolve(here, '..', '..');

// Chromium without the parts that reach out to the internet or need a GPU.
export const CHROMIUM_ARGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function chromium_path() {
  if (process.env.KIV_CHROMIUM) return process.env.KIV_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    if (dir && existsSync(join(dir, 'chromium'))) return join(dir, 'chromium');
  }
  if (existsSync('/usr/bin/chromium')) return '/usr/bin/chromium';
  throw new Error('chromium not found: install the Debian package chromium or set KIV_CHROMIUM');
}

export function launch_browser() {
  return chromium.launch({ executablePath: chromium_path(), headless: true, args: CHROMIUM_ARGS });
}

export function free_port() {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', fail);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export { sleep };

// Things to undo at the end, newest first; run once, also on a signal or a
// time-out, so no server or folder outlives the test.
const cleanups = [];
let cleaned = false;
export function on_cleanup(fn) {
  cleanups.push(fn);
}
export async function cleanup() {
  if (cleaned) return;
  cleaned = true;
  while (cleanups.length) {
    const fn = cleanups.pop();
    try {
      await fn();
    } catch (e) {
      console.error('cleanup:', e && e.message ? e.message : e);
    }
  }
}
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    cleanup().finally(() => process.exit(130));
  });
}

// Runs `body` with a hard limit: past `limit_ms` everything is torn down and
// the process exits with failure, whatever the body is waiting for.
export async function run_bounded(name, limit_ms, body) {
  const timer = setTimeout(() => {
    console.error(`${name}: FAILED — gave up after ${limit_ms / 1000} s`);
    cleanup().finally(() => process.exit(1));
  }, limit_ms);
  let code = 0;
  try {
    await body();
    console.log(`${name}: passed`);
  } catch (e) {
    code = 1;
    console.error(`${name}: FAILED`);
    console.error(e && e.stack ? e.stack : e);
  } finally {
    clearTimeout(timer);
    await cleanup();
  }
  process.exit(code);
}

export function kiv_binary() {
  return resolve(process.env.KIV_BINARY || process.argv[2] || join(REPO, 'build', 'kiv'));
}

export function static_dir() {
  return resolve(process.env.KIV_STATIC_DIR || join(REPO, 'static'));
}

// Starts the server and waits until /api/health answers. `env` adds KIV_…
// settings (the rotation period, for one). Returns { base, port, data_dir, log }.
export async function start_kiv(env = {}) {
  const binary = kiv_binary();
  if (!existsSync(binary)) throw new Error(`kiv binary not found: ${binary} (build it first)`);
  const statics = static_dir();
  if (!existsSync(join(statics, 'index.html'))) throw new Error(`no built interface in ${statics} (make ui)`);

  const data_dir = mkdtempSync(join(tmpdir(), 'kiv-e2e-'));
  on_cleanup(() => rmSync(data_dir, { recursive: true, force: true }));
  const work_dir = join(data_dir, 'cwd'); // no stray .env of the caller's folder
  mkdirSync(work_dir);
  const port = await free_port();

  const child_env = { ...process.env };
  for (const k of Object.keys(child_env)) if (k.startsWith('KIV_')) delete child_env[k];
  Object.assign(child_env, {
    KIV_DATA_DIR: join(data_dir, 'data'),
    KIV_HOST: '127.0.0.1',
    KIV_PORT: String(port),
    KIV_MODE: 'room',
    KIV_STATIC_DIR: statics,
    KIV_UPDATE_CHECK_ENABLED: 'false',
    TZ: process.env.TZ || 'UTC',
    ...env,
  });

  const log = [];
  const child = spawn(binary, [], { cwd: work_dir, env: child_env, stdio: ['ignore', 'pipe', 'pipe'] });
  const keep = (chunk) => {
    log.push(chunk.toString());
    if (log.length > 400) log.splice(0, log.length - 400);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  let exited = null;
  const exit_promise = new Promise((r) =>
    child.on('exit', (code, signal) => {
      exited = { code, signal };
      r();
    }),
  );
  on_cleanup(async () => {
    if (exited) return;
    child.kill('SIGTERM');
    const t = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exit_promise;
    clearTimeout(t);
  });

  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 20000;
  for (;;) {
    if (exited) throw new Error(`kiv exited early (${JSON.stringify(exited)}):\n${log.join('')}`);
    try {
      const r = await fetch(base + '/api/health', { signal: AbortSignal.timeout(1000) });
      if (r.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`kiv did not answer /api/health within 20 s:\n${log.join('')}`);
    await sleep(100);
  }
  return { base, port, data_dir, log, server_log: () => log.join('') };
}

// A small client of the JSON API for seeding and for reading state.
export function api(base, token = null) {
  async function call(method, path, body) {
    const headers = { Accept: 'application/json' };
    if (token) headers.Authorization = 'Bearer ' + token;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const r = await fetch(base + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(10000),
    });
    const text = await r.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = text;
    }
    if (!r.ok) throw new Error(`${method} ${path} → ${r.status} ${text}`);
    return data;
  }
  return {
    get: (p) => call('GET', p),
    post: (p, b) => call('POST', p, b ?? {}),
    put: (p, b) => call('PUT', p, b ?? {}),
  };
}

// Where failing pages are photographed; made on first use.
let shots_dir = null;
export async function screenshot(page, name) {
  if (!shots_dir) shots_dir = mkdtempSync(join(tmpdir(), 'kiv-e2e-shots-'));
  const file = join(shots_dir, name.replace(/[^a-z0-9_-]+/gi, '_') + '.png');
  try {
    await page.screenshot({ path: file, fullPage: true, timeout: 5000 });
    console.error(`screenshot of ${name} (${page.url()}): ${file}`);
  } catch (e) {
    console.error(`screenshot of ${name} failed: ${e.message}`);
  }
}

// Bytes of a file once gzip'ed (the server compresses what it serves).
export function gzip_size(file) {
  return gzipSync(readFileSync(file)).length;
}

// Accessibility: axe-core runs inside the page and every violation of
// impact "serious" or "critical" fails the test, listed with its elements.
// `where` names the screen in the message.
const AXE_SOURCE = join(REPO, 'ui', 'node_modules', 'axe-core', 'axe.min.js');
export async function assert_accessible(page, where) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.addScriptTag({ path: AXE_SOURCE });
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.slice(0, 4).map((n) => n.target.join(' ')).join(' | ')}`);
  });
  if (violations.length > 0) {
    await screenshot(page, 'a11y-' + where);
    throw new Error(`accessibility of ${where}:\n  ` + violations.join('\n  '));
  }
}

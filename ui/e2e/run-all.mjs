// Runs every browser test (e2e/*.e2e.mjs) one after another, each in its own
// Node process so one test's servers and browser never outlive it; stops at
// the first failure and exits with its code. `npm run e2e -- NAME` runs only
// the files whose name contains NAME.
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const only = process.argv.slice(2);
const files = readdirSync(here)
  .filter((f) => f.endsWith('.e2e.mjs'))
  .filter((f) => only.length === 0 || only.some((o) => f.includes(o)))
  .sort();
if (files.length === 0) {
  console.error('e2e: no browser test matched');
  process.exit(1);
}
let passed = 0;
for (const f of files) {
  const started = Date.now();
  const r = spawnSync(process.execPath, [join(here, f)], { stdio: 'inherit' });
  const secs = ((Date.now() - started) / 1000).toFixed(1);
  if (r.status !== 0) {
    console.error(`e2e: ${f} failed (exit ${r.status ?? r.signal}) after ${secs} s`);
    console.log(`${passed} passed, 1 failed`);
    process.exit(1);
  }
  console.log(`e2e: ${f} passed in ${secs} s`);
  passed += 1;
}
console.log(`${passed} passed, 0 failed`);

// After `vite build`: replace index.html's entry script and stylesheet with
// inline copies — the student view bundle (src/inline.tsx) and the stylesheet —
// so that the student page is one response. The full interface stays in
// static/assets and is loaded by the inline script on every other page.
import { readFileSync, writeFileSync } from 'node:fs';
import { build } from 'vite';

const STATIC = new URL('../static/', import.meta.url);
const index_url = new URL('index.html', STATIC);
let page = readFileSync(index_url, 'utf8');

const script = page.match(/<script type="module" crossorigin src="(\/assets\/[^"]+\.js)"><\/script>/);
if (!script) throw new Error('index.html: entry script tag not found');
const links = [...page.matchAll(/<link rel="stylesheet" crossorigin href="(\/assets\/[^"]+\.css)">/g)];

const out = await build({
  configFile: false,
  logLevel: 'warn',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  define: { __KIV_APP_ENTRY__: JSON.stringify(script[1]) },
  build: {
    write: false,
    target: ['chrome71', 'safari12.1'],
    modulePreload: false,
    rollupOptions: { input: new URL('src/inline.tsx', import.meta.url).pathname, output: { format: 'es' } },
  },
});
const chunks = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output).filter((f) => f.type === 'chunk');
if (chunks.length !== 1) throw new Error('the student bundle must be one file, got ' + chunks.length);
const code = chunks[0].code;
if (/<\/script/i.test(code)) throw new Error('the student bundle contains </script and cannot be inlined');

page = page.replace(script[0], () => `<script type="module">${code}</script>`);
for (const link of links) {
  const css = readFileSync(new URL('.' + link[1], STATIC), 'utf8');
  if (/<\/style/i.test(css)) throw new Error(link[1] + ' contains </style and cannot be inlined');
  page = page.replace(link[0], () => `<style>${css}</style>`);
}
writeFileSync(index_url, page);
console.log(`index.html: student view inline (${code.length} B of script, ${links.length} stylesheet(s))`);

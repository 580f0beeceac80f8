import { defineConfig } from 'vitest/config';

export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    // The server serves the repository's static/ folder as it finds it.
    outDir: '../static',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Students' phones are often years old.
    target: ['chrome71', 'safari12.1'],
  },
  server: {
    // A local development server on :5173 is one of the two origins the API admits.
    proxy: { '/api': 'http://127.0.0.1:8600' },
  },
  test: {
    environment: 'node',
    include: ['tests/**/*.test.ts'],
  },
});

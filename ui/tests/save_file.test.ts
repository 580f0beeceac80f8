import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createServer, Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { FILE_SAVED_EVENT, in_desktop_window, save_file } from '../src/lib/save_file';

// A stand-in for the server's save endpoint: it records what reached it.
let server: Server;
let base = '';
let seen: { url: string; auth: string; type: string; body: Buffer } | null = null;

beforeAll(async () => {
  server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => {
      seen = {
        url: req.url || '',
        auth: req.headers.authorization || '',
        type: req.headers['content-type'] || '',
        body: Buffer.concat(chunks),
      };
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ ok: true, path: '/home/u/Downloads/غياب (1).csv', folder: '/home/u/Downloads', name: 'غياب (1).csv' }));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = 'http://127.0.0.1:' + (server.address() as AddressInfo).port;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

describe('save_file', () => {
  it('inside the desktop window hands the bytes to the server unchanged, the name encoded', async () => {
    const bytes = new Uint8Array([0xef, 0xbb, 0xbf, 0x61, 0x2c, 0x00, 0xff]);
    const announced: unknown[] = [];
    const listener = (e: Event) => announced.push((e as CustomEvent).detail);
    const target = new EventTarget();
    (globalThis as { window?: unknown }).window = target;
    target.addEventListener(FILE_SAVED_EVENT, listener);
    const saved = await save_file(new Blob([bytes]), 'غياب.csv', 'tok', true, base);
    delete (globalThis as { window?: unknown }).window;
    expect(announced).toEqual([saved]);
    expect(saved).toEqual({ name: 'غياب (1).csv', path: '/home/u/Downloads/غياب (1).csv', folder: '/home/u/Downloads' });
    expect(seen!.url).toBe('/api/files/save?filename=' + encodeURIComponent('غياب.csv'));
    expect(seen!.auth).toBe('Bearer tok');
    expect(seen!.type).not.toContain('json');
    expect([...seen!.body]).toEqual([...bytes]);
  });

  it('knows the desktop window only by its own bridge', () => {
    expect(in_desktop_window({})).toBe(false);
    expect(in_desktop_window(null)).toBe(false);
    expect(in_desktop_window({ pywebview: { api: {} } })).toBe(false);
    expect(in_desktop_window({ kivDesktop: { open_display: () => true } })).toBe(true);
  });
});

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createServer, IncomingMessage, Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { ApiFailure, request, send } from '../src/lib/http';

// A small server that says what it received, so the wrapper's requests can
// be checked as they reach the wire.
let server: Server;
let base = '';

function read_all(req: IncomingMessage): Promise<string> {
  return new Promise((resolve) => {
    let data = '';
    req.on('data', (c) => (data += c));
    req.on('end', () => resolve(data));
  });
}

beforeAll(async () => {
  server = createServer(async (req, res) => {
    const body = await read_all(req);
    if (req.url === '/echo') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ type: req.headers['content-type'] || '', auth: req.headers.authorization || '', body }));
    } else if (req.url === '/refuse') {
      res.statusCode = 409;
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ detail: 'توجد قيم مكرّرة' }));
    } else if (req.url === '/broken') {
      res.statusCode = 502;
      res.end('<html>gateway</html>');
    } else {
      res.setHeader('Content-Type', 'text/csv');
      res.end('a,b\n');
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = 'http://127.0.0.1:' + (server.address() as AddressInfo).port;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

describe('request and send', () => {
  it('sends JSON with the token', async () => {
    const r = await request<{ type: string; auth: string; body: string }>('POST', base + '/echo', { a: 1 }, { token: 't1' });
    expect(r).toEqual({ type: 'application/json', auth: 'Bearer t1', body: '{"a":1}' });
  });

  it('sends a form as multipart, never labelled JSON, and without a time-out when asked', async () => {
    const form = new FormData();
    form.append('file', new Blob(['رقم,اسم\n']), 'roster.csv');
    const r = await request<{ type: string; body: string }>('POST', base + '/echo', form, { timeout_ms: 0 });
    expect(r.type).toMatch(/^multipart\/form-data; boundary=/);
    expect(r.body).toContain('filename="roster.csv"');
    expect(r.body).toContain('رقم,اسم');
  });

  it("gives the server's sentence and status on a refusal, and a status-only failure for a body that isn't JSON", async () => {
    const cases = [
      { path: '/refuse', status: 409, message: 'توجد قيم مكرّرة' },
      { path: '/broken', status: 502, message: 'تعذّر إتمام الطلب (الرمز 502).' },
    ];
    for (const c of cases) {
      const e = await send('GET', base + c.path).catch((x) => x);
      expect(e, c.path).toBeInstanceOf(ApiFailure);
      expect((e as ApiFailure).status, c.path).toBe(c.status);
      expect((e as ApiFailure).failure.message, c.path).toBe(c.message);
    }
  });

  it('hands back the answer itself for a file', async () => {
    const res = await send('GET', base + '/file.csv');
    expect(res.headers.get('content-type')).toBe('text/csv');
    expect(await res.text()).toBe('a,b\n');
  });

  it('reports no answer as offline', async () => {
    const e = await send('GET', 'http://127.0.0.1:1/none').catch((x) => x);
    expect((e as ApiFailure).offline).toBe(true);
  });
});

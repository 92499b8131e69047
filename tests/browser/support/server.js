// A tiny static file server over web/ (or another folder) on 127.0.0.1 and a free port.
// Usage: const srv = await startServer(); ... srv.url + '/index.html' ... await srv.close();
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const WEB_ROOT = resolve(fileURLToPath(new URL('../../../web/', import.meta.url)));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// `extra` maps a path to a { type, body } served instead of a file (test fixtures).
export async function startServer({ root = WEB_ROOT, extra = {} } = {}) {
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === '/__blank') { res.writeHead(200, { 'content-type': 'text/html' }).end('<!DOCTYPE html><title>blank</title><link rel="icon" href="data:,">'); return; }
    if (extra[path]) {
      res.writeHead(200, { 'content-type': extra[path].type || 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      res.end(extra[path].body);
      return;
    }
    const file = normalize(join(root, path === '/' ? '/index.html' : path));
    if (file !== root && !file.startsWith(root + sep)) { res.writeHead(403).end(); return; }
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file');
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, close: () => new Promise((ok) => server.close(ok)) };
}

// A loopback file server over web/ (or another folder) on a free port, for the browser suite and
// the benchmarks. `routes` maps a URL path to a body served instead of a file: text or bytes (typed
// by the path's ending), { type, body }, or null for a 404.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const WEB_ROOT = resolve(fileURLToPath(new URL('../../web/', import.meta.url)));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.pdf': 'application/pdf',
  '.docx': 'application/octet-stream',
  '.txt': 'text/plain; charset=utf-8',
};
const typeOf = (path) => TYPES[extname(path)] || 'application/octet-stream';

// A page with nothing on it, for a context that must load before the app does.
const BLANK = { type: 'text/html', body: '<!DOCTYPE html><title>blank</title><link rel="icon" href="data:,">' };

export async function serveWeb({ root = WEB_ROOT, routes = {} } = {}) {
  const dir = resolve(root);
  const served = { '/__blank': BLANK, ...routes };
  const server = createServer(async (req, res) => {
    const send = (status, body, type) => {
      res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store' });
      res.end(body);
    };
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    if (Object.hasOwn(served, path)) {
      const route = served[path];
      if (route === null) send(404, 'not found', 'text/plain');
      else if (typeof route === 'string' || ArrayBuffer.isView(route) || route instanceof ArrayBuffer) {
        send(200, typeof route === 'string' ? route : Buffer.from(route), typeOf(path));
      } else send(200, route.body, route.type || 'text/html; charset=utf-8');
      return;
    }
    const file = normalize(join(dir, path === '/' ? '/index.html' : path));
    if (!file.startsWith(dir + sep)) {
      send(403, 'forbidden', 'text/plain');
      return;
    }
    try {
      if (!(await stat(file)).isFile()) throw new Error('not a file');
      send(200, await readFile(file), typeOf(file));
    } catch {
      send(404, 'not found', 'text/plain');
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: origin,
    routes: served,
    close: () => {
      server.closeAllConnections();
      return new Promise((ok) => server.close(ok));
    },
  };
}

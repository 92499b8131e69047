// A fake chat provider and relay on 127.0.0.1 that speaks real Server-Sent Events.
// Each route answers from a queue of scripted responses, or with a plausible default.
//
// In a test:   const srv = await startFakeLlm(); srv.script('chat', { events: [...] }); srv.base
// Standalone:  node web/tests/support/fake-llm.js --port N   (prints the port it listens on)
//              then POST /__script {"route":"chat","responses":[...]}, GET /__requests, POST /__reset
//
// A response is a plain object (JSON-friendly, so it can be sent to /__script as well):
//   status, headers          status (default 200) and extra headers
//   json | body              a JSON value, or a text body
//   events                   SSE data payloads (objects are JSON-encoded, text is sent as is),
//                            each as "data: <payload>" and a blank line
//   noSpace, crlf            write "data:<payload>", end lines with CR LF
//   chunks                   raw pieces written one by one (text, Buffer, or {b64}); replaces the body
//   splitEvery               cut the whole body into pieces of this many bytes
//   gapMs                    pause between pieces (default 5 ms, so the client reads them apart)
//   delayMs                  pause before the status line
//   hold                     never answer at all (a connection that hangs before any byte)
//   stall                    keep the connection open after the last piece, never end it
//   cut                      destroy the connection after the last piece (a broken stream)
import http from 'node:http';
import { pathToFileURL } from 'node:url';

const HOST = '127.0.0.1';
const ROUTES = [
  ['chat', /\/(?:chat\/completions|chatcompletion_v2|completions|messages)$/],
  ['health', /\/health$/],
  ['fetch', /\/fetch$/],
  ['models', /\/models$/],
];

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
  'Access-Control-Allow-Headers': 'Content-Type, Authorization, X-Device-Id',
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function routeOf(pathname) {
  for (const [name, re] of ROUTES) if (re.test(pathname)) return name;
  return 'other';
}

export function sseBody(events, { noSpace = false, crlf = false } = {}) {
  const nl = crlf ? '\r\n' : '\n';
  return events
    .map((e) => `data:${noSpace ? '' : ' '}${typeof e === 'string' ? e : JSON.stringify(e)}${nl}${nl}`)
    .join('');
}

export const delta = (content) => ({ choices: [{ index: 0, delta: { content } }] });
export const usageChunk = (usage) => ({ choices: [], usage });

// A card for the requested term, one section per "### " heading of the system template.
function defaultCard(request) {
  const messages = Array.isArray(request?.messages) ? request.messages : [];
  const system = messages.find((m) => m.role === 'system')?.content || '';
  const user = messages.find((m) => m.role === 'user')?.content || '';
  const term = (/「([^」]*)」/.exec(user) || /"([^"]*)"/.exec(user) || [])[1] || 'term';
  const headings = [...system.matchAll(/^### (.+)$/gm)].map((m) => m[1].trim());
  if (headings.length === 0) headings.push('定义');
  const events = headings.map((h) => delta(`### ${h}\n${term}: ${h}.\n\n`));
  events.push(usageChunk({ prompt_tokens: 100, completion_tokens: 50, total_tokens: 150 }));
  events.push('[DONE]');
  return { events };
}

function defaultResponse(route, request, url) {
  switch (route) {
    case 'chat':
      return defaultCard(request);
    case 'health':
      return { json: { ok: true, model: 'fake-model', device: { todayTokens: 0, tokenCap: 200000 } } };
    case 'fetch': {
      const page = url.searchParams.get('url') || '';
      const text = `Fetched text of ${page}`;
      return { json: { text, url: page, title: 'Fake page', chars: text.length } };
    }
    case 'models':
      return { json: { data: [{ id: 'fake-model' }] } };
    default:
      return { status: 404, json: { error: { message: 'not found' } } };
  }
}

const toBuffer = (piece) => {
  if (Buffer.isBuffer(piece) || piece instanceof Uint8Array) return Buffer.from(piece);
  if (piece && typeof piece === 'object' && 'b64' in piece) return Buffer.from(piece.b64, 'base64');
  return Buffer.from(String(piece), 'utf8');
};

function bodyPieces(planned) {
  if (planned.chunks) return planned.chunks.map(toBuffer);
  let whole;
  let type;
  if (planned.events) [whole, type] = [Buffer.from(sseBody(planned.events, planned), 'utf8'), 'text/event-stream'];
  else if ('json' in planned) [whole, type] = [Buffer.from(JSON.stringify(planned.json), 'utf8'), 'application/json'];
  else [whole, type] = [Buffer.from(planned.body ?? '', 'utf8'), 'text/plain; charset=utf-8'];
  planned.contentType ??= type;
  if (!planned.splitEvery) return [whole];
  const out = [];
  for (let i = 0; i < whole.length; i += planned.splitEvery) out.push(whole.subarray(i, i + planned.splitEvery));
  return out;
}

async function writeResponse(res, planned) {
  if (planned.hold) return;
  if (planned.delayMs) await sleep(planned.delayMs);
  const pieces = bodyPieces(planned);
  const type = planned.contentType || (planned.chunks ? 'text/event-stream' : 'text/plain');
  res.socket?.setNoDelay(true);
  res.writeHead(planned.status ?? 200, { 'Content-Type': type, 'Cache-Control': 'no-store', ...CORS, ...planned.headers });
  res.flushHeaders();
  const gap = planned.gapMs ?? 5;
  for (let i = 0; i < pieces.length; i++) {
    if (res.destroyed) return;
    if (pieces[i].length) res.write(pieces[i]);
    if (i < pieces.length - 1 && gap) await sleep(gap);
  }
  if (planned.cut) {
    await sleep(gap);
    res.socket?.destroy();
    return;
  }
  if (planned.stall) return;
  res.end();
}

const readBody = (req) => new Promise((resolve) => {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  req.on('error', () => resolve(''));
});

export async function startFakeLlm({ port = 0 } = {}) {
  const queues = new Map();
  const requests = [];

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, `http://${HOST}`);
    const text = await readBody(req);
    if (req.method === 'OPTIONS') {
      res.writeHead(204, CORS);
      res.end();
      return;
    }
    if (url.pathname.startsWith('/__')) {
      control(url.pathname, text, res);
      return;
    }
    let json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch {
      json = null;
    }
    const route = routeOf(url.pathname);
    requests.push({ method: req.method, route, path: url.pathname, url: req.url, headers: req.headers, body: text, json });
    const queue = queues.get(route);
    const planned = queue?.length ? queue.shift() : defaultResponse(route, json, url);
    try {
      await writeResponse(res, { ...planned });
    } catch {
      res.destroy();
    }
  });

  function control(pathname, text, res) {
    let status = 200;
    let out = { ok: true };
    try {
      if (pathname === '/__script') {
        const { route, responses } = JSON.parse(text || '{}');
        api.script(route, ...(responses || []));
      } else if (pathname === '/__reset') {
        api.reset();
      } else if (pathname === '/__requests') {
        out = requests;
      } else {
        status = 404;
      }
    } catch (err) {
      status = 400;
      out = { ok: false, error: String(err?.message || err) };
    }
    res.writeHead(status, { 'Content-Type': 'application/json', ...CORS });
    res.end(JSON.stringify(out));
  }

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, HOST, resolve);
  });
  const actual = server.address().port;

  const api = {
    port: actual,
    origin: `http://${HOST}:${actual}`,
    base: `http://${HOST}:${actual}/v1`,
    requests,
    // queues responses for a route: 'chat', 'health', 'fetch', 'models' or 'other'
    script(route, ...responses) {
      if (!queues.has(route)) queues.set(route, []);
      queues.get(route).push(...responses);
      return api;
    },
    pending(route) {
      return queues.get(route)?.length || 0;
    },
    reset() {
      queues.clear();
      requests.length = 0;
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
  return api;
}

// A loopback port with nothing listening on it.
export async function closedPort() {
  const probe = http.createServer();
  await new Promise((resolve) => probe.listen(0, HOST, resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const at = process.argv.indexOf('--port');
  const port = at >= 0 ? Number(process.argv[at + 1]) : 0;
  const srv = await startFakeLlm({ port: Number.isInteger(port) && port >= 0 ? port : 0 });
  process.stdout.write(`${srv.port}\n`);
  const stop = () => srv.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

// A fake chat provider and relay on 127.0.0.1 that speaks real Server-Sent Events.
// Each route answers from a queue of scripted responses, or with a plausible default.
//
// In a test:   const srv = await startFakeLlm(); srv.script('chat', { events: [...] }); srv.base
// Standalone:  node tests/support/fake-llm.js --port N   (prints the port it listens on)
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
//   holdAfter                after this many pieces, wait for srv.release() before the rest
//
// Server options (startFakeLlm({...})), for servers that behave like real ones rather than like a
// browser-friendly provider; startFakeLocalServer and startFakeHostedServer below use them:
//   cors                     false: no cross-origin headers at all, and no preflight answer
//   origins                  a request whose Origin is not in this list gets 403 (no Origin passes)
//   key                      a request without "Authorization: Bearer <key>" gets 401
//   models                   the /models answer
//   thinking                 the default card opens with a reasoning block, as reasoning models write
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

// What a local reasoning model writes before its answer, cut the way a stream cuts it.
const THINKING = ['<th', 'ink>\n用户要一张词条卡片，', '先想想定义……\n### 不是标题\n</thi', 'nk>\n\n'];

// A card for the requested term, one section per "### " heading of the system template.
function defaultCard(request, { thinking = false } = {}) {
  const messages = Array.isArray(request?.messages) ? request.messages : [];
  const system = messages.find((m) => m.role === 'system')?.content || '';
  const user = messages.find((m) => m.role === 'user')?.content || '';
  const term = (/「([^」]*)」/.exec(user) || /"([^"]*)"/.exec(user) || [])[1] || 'term';
  const headings = [...system.matchAll(/^### (.+)$/gm)].map((m) => m[1].trim());
  if (headings.length === 0) headings.push('定义');
  const events = [
    ...(thinking ? THINKING.map(delta) : []),
    ...headings.map((h) => delta(`### ${h}\n${term}: ${h}.\n\n`)),
  ];
  events.push(usageChunk({ prompt_tokens: 100, completion_tokens: 50, total_tokens: 150 }));
  events.push('[DONE]');
  return { events };
}

function defaultResponse(route, request, url, options) {
  switch (route) {
    case 'chat':
      return defaultCard(request, options);
    case 'health':
      return { json: { ok: true, model: 'fake-model', device: { todayTokens: 0, tokenCap: 200000 } } };
    case 'fetch': {
      const page = url.searchParams.get('url') || '';
      const text = `Fetched text of ${page}`;
      return { json: { text, url: page, title: 'Fake page', chars: text.length } };
    }
    case 'models':
      return { json: options.models ?? { data: [{ id: 'fake-model' }] } };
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

async function writeResponse(res, planned, { cors, released }) {
  if (planned.hold) return;
  if (planned.delayMs) await sleep(planned.delayMs);
  const pieces = bodyPieces(planned);
  const type = planned.contentType || (planned.chunks ? 'text/event-stream' : 'text/plain');
  res.socket?.setNoDelay(true);
  res.writeHead(planned.status ?? 200, { 'Content-Type': type, 'Cache-Control': 'no-store', ...(cors ? CORS : {}), ...planned.headers });
  res.flushHeaders();
  const gap = planned.gapMs ?? 5;
  for (let i = 0; i < pieces.length; i++) {
    if (res.destroyed) return;
    if (pieces[i].length) res.write(pieces[i]);
    if (i + 1 === planned.holdAfter) await released();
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

// A refusal the way model servers write one: no cross-origin headers, whatever the server's own.
function refuse(res, status, message) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ error: { message } }));
}

export async function startFakeLlm({ port = 0, cors = true, origins = null, key = null, models, thinking = false } = {}) {
  const queues = new Map();
  const requests = [];
  let release = null;
  let gate = new Promise((resolve) => { release = resolve; });
  const options = { models, thinking };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, `http://${HOST}`);
    const text = await readBody(req);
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
    const seen = { method: req.method, route, path: url.pathname, url: req.url, headers: req.headers, body: text, json, closed: false };
    if (req.method !== 'OPTIONS') requests.push(seen);
    res.on('close', () => { seen.closed = true; });
    if (origins && req.headers.origin !== undefined && !origins.some((o) => o.test(req.headers.origin))) {
      res.writeHead(403);
      res.end();
      return;
    }
    if (req.method === 'OPTIONS') {
      if (cors) res.writeHead(204, CORS);
      else res.writeHead(405);
      res.end();
      return;
    }
    if (key && req.headers.authorization !== `Bearer ${key}`) {
      refuse(res, 401, 'Incorrect API key provided');
      return;
    }
    const queue = queues.get(route);
    const planned = queue?.length ? queue.shift() : defaultResponse(route, json, url, options);
    try {
      await writeResponse(res, { ...planned }, { cors, released: () => gate });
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
    // lets every response held by `holdAfter` go on; later ones wait again
    release() {
      const open = release;
      gate = new Promise((resolve) => { release = resolve; });
      open();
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

// Origins a local model server lets in by default (Ollama's list): pages of this computer's web
// servers and a few desktop-app schemes. The app's own origin is not among them.
const LOCAL_ORIGINS = [
  /^https?:\/\/(?:localhost|127\.0\.0\.1|0\.0\.0\.0)(?::\d+)?$/,
  /^(?:app|file|tauri|vscode-webview):\/\//,
];

// A model server on this computer, as Ollama, the llama.cpp server or LM Studio behave where it
// matters: no cross-origin headers, 403 for an Origin it does not know, no key, an OpenAI-shaped
// model list, and answers that open with a reasoning block.
export function startFakeLocalServer(options = {}) {
  return startFakeLlm({
    cors: false,
    origins: LOCAL_ORIGINS,
    thinking: true,
    models: {
      object: 'list',
      data: [
        { id: 'qwen3:8b', object: 'model', created: 1745000000, owned_by: 'library' },
        { id: 'deepseek-r1:7b', object: 'model', created: 1745000000, owned_by: 'library' },
      ],
    },
    ...options,
  });
}

// A hosted provider that sends no cross-origin headers and wants its key.
export function startFakeHostedServer({ key, ...options }) {
  return startFakeLlm({ cors: false, key, ...options });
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

// Model-server requests through the shell's route (/~upstream) against the page's own fetch, in the
// real window (WebKitWebDriver, test build), from one run:
//   delta latency   a server writes 40 SSE pieces 100 ms apart, each carrying its send time; the
//                   page notes when streamTerm hands each one on (median, p95, max)
//   bulk            1 MB of SSE in 4 KB pieces without pauses: call start -> result
//   abort           the page aborts a call the server has not answered: abort -> the server sees
//                   its connection close (the route only; the page's own fetch is the baseline
//                   for the other two)
// The server allows cross-origin reading so that the page's own fetch can be measured at all.
// Run: bench/app.sh upstream
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { requireEnvironment, makeProfile, seedKv, startApp } from '../tests/e2e/support/app.js';

const PIECES = 40;
const GAP_MS = 100;
const BULK_BYTES = 1024 * 1024;
const BULK_PIECE = 4096;
const ABORTS = 10;
const ROUNDS = 3;

const now = () => performance.timeOrigin + performance.now();
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const p95 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * 0.95))]; };
const fmt = (ms) => `${ms.toFixed(1)} ms`;
const sse = (content) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n\n`;
const CORS = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Content-Type, Authorization', 'Access-Control-Allow-Methods': 'POST, OPTIONS' };

function startServer() {
  const closes = [];
  let requests = 0;
  const server = http.createServer(async (req, res) => {
    if (req.method === 'OPTIONS') { res.writeHead(204, CORS); res.end(); return; }
    for await (const _ of req); // the body
    requests += 1;
    res.socket.setNoDelay(true);
    const mode = req.url.split('/')[1];
    if (mode === 'hold') {
      res.on('close', () => closes.push(now()));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', ...CORS });
    res.flushHeaders();
    if (mode === 'stream') {
      for (let i = 0; i < PIECES && !res.destroyed; i++) {
        res.write(sse(`${now()}|`));
        await sleep(GAP_MS);
      }
    } else {
      const piece = sse('x'.repeat(BULK_PIECE - 40));
      for (let sent = 0; sent < BULK_BYTES; sent += piece.length) res.write(piece);
    }
    res.end('data: [DONE]\n\n');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    base: (mode) => `http://127.0.0.1:${server.address().port}/${mode}/v1`,
    closes,
    requests: () => requests,
    close: () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); },
  })));
}

// One streamTerm in the page; `direct` replaces the route with the page's own fetch.
const CALL = `
  const [base, direct, abortAfterStart] = args;
  const { streamTerm } = await import('/llm/client.js');
  const { setPlatform } = await import('/llm/platform.js');
  const restore = direct ? setPlatform({ fetch: (url, init) => globalThis.fetch(url, init) }) : () => {};
  const at = () => performance.timeOrigin + performance.now();
  const latencies = [];
  let from = 0;
  const ac = new AbortController();
  window.__abortCall = () => { const t = at(); ac.abort(); return t; };
  const started = at();
  const call = streamTerm({
    messages: [{ role: 'user', content: 'bench' }], config: { keyMode: 'persist', apiBaseUrl: base }, secret: '',
    signal: ac.signal,
    // each piece of the timed stream is one "<send time>|"; the bulk stream has none
    onDelta: (raw) => {
      const t = at();
      for (let bar; (bar = raw.indexOf('|', from)) >= 0; from = bar + 1) latencies.push(t - Number(raw.slice(from, bar)));
      from = raw.length;
    },
  });
  if (abortAfterStart) { window.__call = call.catch((e) => e.kind).finally(restore); return null; }
  try {
    const res = await call;
    return { latencies, total: at() - started, chars: res.raw.length };
  } finally {
    restore();
  }`;

async function main() {
  requireEnvironment();
  const srv = await startServer();
  const profile = await makeProfile('bench-upstream');
  await seedKv(profile, {
    glossary_config_v1: { relayUrl: 'http://127.0.0.1:9/v1', relayFallbacks: [], keyMode: 'persist', language: 'zh', theme: 'light', guideStyle: 'off' },
    glossary_ui_v1: { seenSetup: true },
  });
  const app = await startApp(profile);
  try {
    const results = { route: { lat: [], bulk: [] }, direct: { lat: [], bulk: [] } };
    for (let round = 0; round < ROUNDS; round++) {
      for (const [name, direct] of [['route', false], ['direct', true]]) {
        const s = await app.jsAsync(CALL, srv.base('stream'), direct, false);
        if (s.latencies.length !== PIECES) throw new Error(`${name}: ${s.latencies.length} of ${PIECES} pieces`);
        results[name].lat.push(...s.latencies);
        const b = await app.jsAsync(CALL, srv.base('bulk'), direct, false);
        results[name].bulk.push(b.total);
      }
    }
    const aborts = [];
    for (let i = 0; i < ABORTS; i++) {
      const before = srv.requests();
      const closed = srv.closes.length;
      await app.jsAsync(CALL, srv.base('hold'), false, true);
      while (srv.requests() === before) await sleep(5);
      const t0 = await app.js('return window.__abortCall()');
      while (srv.closes.length === closed) await sleep(1);
      aborts.push(srv.closes.at(-1) - t0);
      await app.jsAsync('return window.__call');
    }

    const r = results.route;
    const d = results.direct;
    console.log(`delta latency, server write -> streamTerm hands it on (${ROUNDS} x ${PIECES} pieces, ${GAP_MS} ms apart):`);
    console.log(`  through the shell  median ${fmt(median(r.lat))}  p95 ${fmt(p95(r.lat))}  max ${fmt(Math.max(...r.lat))}`);
    console.log(`  page's own fetch   median ${fmt(median(d.lat))}  p95 ${fmt(p95(d.lat))}  max ${fmt(Math.max(...d.lat))}`);
    console.log(`  ratio (median)     ${(median(r.lat) / median(d.lat)).toFixed(2)}x`);
    console.log(`bulk, 1 MB of SSE in 4 KB pieces, call start -> result (median of ${ROUNDS}):`);
    console.log(`  through the shell  ${fmt(median(r.bulk))}`);
    console.log(`  page's own fetch   ${fmt(median(d.bulk))}`);
    console.log(`  ratio              ${(median(r.bulk) / median(d.bulk)).toFixed(2)}x`);
    console.log(`abort before any answer -> the server's connection closes (through the shell, ${ABORTS} calls):`);
    console.log(`  median ${fmt(median(aborts))}  max ${fmt(Math.max(...aborts))}`);
  } finally {
    await app.close().catch(() => {});
    await srv.close();
    await profile.dispose();
  }
}

await main();

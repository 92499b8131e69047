// The real vorlen-relay for tests: a process on a loopback port of its own with a settings file
// written for the test, its log kept, and its memory and threads readable from /proc.
// Also a redis-server of the test's own (loopback, temporary folder, no persistence).
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const UPSTREAM_KEY = 'sk-relay-test-7d1f0c2b9e';

// The relay binary: VORLEN_RELAY, else the test build's. Null with VORLEN_SKIP_RELAY=1.
export function relayPath() {
  if (process.env.VORLEN_SKIP_RELAY === '1') return null;
  const path = process.env.VORLEN_RELAY || join(ROOT, 'build/test/relay/vorlen-relay');
  if (!existsSync(path)) {
    throw new Error(`vorlen-relay not found (VORLEN_RELAY=${process.env.VORLEN_RELAY ?? 'unset'}). Build it with `
      + '`cmake --build build/test --target vorlen-relay` and set VORLEN_RELAY, or set VORLEN_SKIP_RELAY=1 to skip locally.');
  }
  return path;
}

async function waitFor(check, { timeout = 15000, what = 'a condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

export async function freePort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// Starts the relay in front of `upstream` (a base URL). `settings` are written into its file;
// `dir` reuses a folder (and so its meter database) from an earlier run.
export async function startRelay({ upstream, settings = {}, env = {}, dir, listen = '127.0.0.1:0', binary } = {}) {
  const bin = binary || relayPath();
  const own = !dir;
  const folder = dir || await mkdtemp(join(tmpdir(), 'vorlen-relay-test-'));
  const values = {
    upstream_url: upstream,
    model: 'relay-model',
    store: `sqlite:${join(folder, 'meter.db')}`,
    request_timeout: 10,
    ...settings,
  };
  const file = join(folder, 'relay.conf');
  await writeFile(file, Object.entries(values).map(([k, v]) => `${k} = ${v}\n`).join(''));
  const child = spawn(bin, ['--config', file, '--listen', listen], {
    env: { ...process.env, VORLEN_RELAY_UPSTREAM_KEY: UPSTREAM_KEY, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  let exit = null;
  exited.then((e) => { exit = e; });
  const port = await waitFor(() => {
    if (exit) throw new Error(`vorlen-relay exited (${exit.code ?? exit.signal}): ${err}`);
    return Number(/listening on [^\n]*:(\d+)\n/.exec(out)?.[1]) || null;
  }, { what: 'the relay to listen' });

  const relay = {
    pid: child.pid,
    port,
    origin: `http://127.0.0.1:${port}`,
    base: `http://127.0.0.1:${port}/v1`,
    dir: folder,
    exited,
    log: () => err,
    alive: () => exit === null,
    async status() {
      const text = await readFile(`/proc/${child.pid}/status`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1]);
      return { rssKb: field('VmRSS'), threads: field('Threads') };
    },
    // Graceful stop; resolves with how the process ended.
    async stop(signal = 'SIGTERM') {
      if (exit) return exit;
      child.kill(signal);
      return exited;
    },
    async kill9() {
      if (!exit) child.kill('SIGKILL');
      return exited;
    },
    async dispose() {
      await relay.stop();
      if (own) await rm(folder, { recursive: true, force: true });
    },
    // Waits until the log holds a line matching `re`.
    waitLog: (re, opts) => waitFor(() => re.test(err), { what: `a log line ${re}`, ...opts }),
  };
  return relay;
}

export async function startRedis({ port } = {}) {
  const dir = await mkdtemp(join(tmpdir(), 'vorlen-redis-test-'));
  const redis = { port: port || await freePort(), dir, child: null };
  redis.url = `redis://127.0.0.1:${redis.port}/0`;
  redis.start = async () => {
    redis.child = spawn('redis-server', ['--port', String(redis.port), '--bind', '127.0.0.1', '--save', '',
      '--appendonly', 'no', '--dir', dir, '--logfile', join(dir, 'redis.log')], { stdio: 'ignore' });
    redis.exited = new Promise((r) => redis.child.on('exit', r));
    await waitFor(() => new Promise((r) => {
      const s = net.connect(redis.port, '127.0.0.1');
      s.on('connect', () => {
        s.write('PING\r\n');
        s.once('data', (d) => { s.destroy(); r(String(d).startsWith('+PONG')); });
      });
      s.on('error', () => r(false));
    }), { what: 'redis-server to answer' });
  };
  redis.stop = async () => {
    if (!redis.child) return;
    redis.child.kill('SIGKILL');
    await redis.exited;
    redis.child = null;
  };
  redis.dispose = async () => {
    await redis.stop();
    await rm(dir, { recursive: true, force: true });
  };
  await redis.start();
  return redis;
}

// A chat request as the app sends it through a relay.
export function chatBody(content = 'Explain RAG', extra = {}) {
  return JSON.stringify({
    messages: [{ role: 'system', content: '### 定义\n### 通俗解释' }, { role: 'user', content }],
    stream: true,
    stream_options: { include_usage: true },
    temperature: 0.6,
    max_tokens: 3000,
    ...extra,
  });
}

export function chat(relay, { device = 'device-1', content, body, headers = {}, signal } = {}) {
  return fetch(`${relay.base}/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...(device === null ? {} : { 'X-Device-Id': device }), ...headers },
    body: body ?? chatBody(content),
    signal,
  });
}

export async function health(relay, device = 'device-1', headers = {}) {
  const res = await fetch(`${relay.base}/health`, { headers: { ...(device ? { 'X-Device-Id': device } : {}), ...headers } });
  return { status: res.status, headers: res.headers, json: await res.json() };
}

// The data payloads of an event-stream body, in order.
export function payloads(text) {
  return text.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5).trim());
}

export { waitFor, sleep };

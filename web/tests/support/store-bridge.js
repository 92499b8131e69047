// Command bridges for storage adapter tests: a scripted in-memory one, and one that forwards every
// command to a real vorlen-host process (one JSON request per line in, one JSON answer per line out).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function memoryStorage() {
  const items = new Map();
  return {
    items,
    failWrites: false,
    getItem(k) {
      return items.has(k) ? items.get(k) : null;
    },
    setItem(k, v) {
      if (this.failWrites) throw new Error('QuotaExceededError');
      items.set(k, String(v));
    },
    removeItem(k) {
      items.delete(k);
    },
    key(i) {
      return [...items.keys()][i] ?? null;
    },
    get length() {
      return items.size;
    },
  };
}

// Answers the adapter's statements from plain tables; records every call in order.
export function scriptedBridge({ terms = [], categories = [], kv = [], meta = {}, keyring = null } = {}) {
  const calls = [];
  const bridge = {
    calls,
    tables: { terms, categories, kv, meta },
    keyring,
    fail: {}, // command name -> error text, or a function (args) -> text|undefined
    inFlightKeys: 0,
    maxInFlightKeys: 0,
    keyDelay: 0,
    core: {
      invoke: (cmd, args = {}) => {
        calls.push({ cmd, args: structuredClone(args) });
        const f = bridge.fail[cmd];
        const reason = typeof f === 'function' ? f(args) : f;
        if (reason) return Promise.reject(reason);
        if (cmd === 'secret_get' || cmd === 'secret_set') return keyCommand(cmd, args);
        return Promise.resolve(answer(cmd, args));
      },
    },
  };

  async function keyCommand(cmd, args) {
    if (bridge.keyring === null) throw 'keyring unavailable';
    bridge.inFlightKeys++;
    bridge.maxInFlightKeys = Math.max(bridge.maxInFlightKeys, bridge.inFlightKeys);
    await new Promise((r) => setTimeout(r, bridge.keyDelay));
    bridge.inFlightKeys--;
    if (cmd === 'secret_get') return bridge.keyring.value ?? null;
    bridge.keyring.value = args.value ? args.value : null;
    return true;
  }

  function answer(cmd, args) {
    const { sql, params } = args;
    const t = bridge.tables;
    if (cmd === 'db_info') return { terms: t.terms.length };
    if (cmd === 'db_query') {
      if (sql.includes('search_text IS NULL')) return []; // the fake's rows need no search text
      if (/^SELECT [^;]* FROM terms WHERE deleted_at IS NULL$/.test(sql)) return structuredClone(t.terms);
      if (sql.startsWith('SELECT * FROM categories')) return structuredClone(t.categories);
      if (sql.startsWith('SELECT key, value FROM kv WHERE key<>?'))
        return structuredClone(t.kv.filter((r) => r.key !== params[0]));
      if (sql.startsWith('SELECT value FROM kv WHERE key=?'))
        return structuredClone(t.kv.filter((r) => r.key === params[0]).map(({ value }) => ({ value })));
      if (sql.includes(' FROM term_counts')) return countsOf(t.terms);
      if (sql.includes(' FROM review_cards')) return structuredClone(t.review_cards ?? []);
      if (sql.includes(' FROM review_log')) return structuredClone(t.review_log ?? []);
      if (sql.includes('migrated_from_ls'))
        return 'migrated_from_ls' in t.meta ? [{ value: t.meta.migrated_from_ls }] : [];
      throw new Error('unexpected query ' + sql);
    }
    if (cmd === 'db_exec') {
      if (sql.startsWith('INSERT OR REPLACE INTO meta')) t.meta[params[0]] = params[1];
      else if (sql.startsWith('DELETE FROM kv')) t.kv = t.kv.filter((r) => r.key !== params[0]);
      else if (sql.startsWith('INSERT INTO kv')) {
        t.kv = t.kv.filter((r) => r.key !== params[0]);
        t.kv.push({ key: params[0], value: params[1] });
      }
      return 1;
    }
    if (cmd === 'db_batch') return args.stmts.length;
    if (cmd === 'db_report_damage') return true;
    throw new Error('unexpected command ' + cmd);
  }
  return bridge;
}

// The live rows counted as the database keeps them, by category and day of creation.
function countsOf(rows) {
  const counted = new Map();
  for (const r of rows) {
    if (r.deleted_at != null) continue;
    const category_id = r.category_id ?? '';
    const day = String(r.created_at ?? '').slice(0, 10);
    const key = JSON.stringify([category_id, day]);
    const c = counted.get(key) ?? { category_id, day, n: 0, bilingual: 0 };
    c.n++;
    counted.set(key, c);
  }
  return [...counted.values()];
}

export const batches = (bridge) => bridge.calls.filter((c) => c.cmd === 'db_batch').map((c) => c.args.stmts);

// Lets queued promise callbacks run.
export const settle = async (n = 5) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r));
};

// ---- the real command host ----

export function hostPath() {
  const path = process.env.VORLEN_HOST;
  if (!path || !existsSync(path)) {
    if (process.env.VORLEN_SKIP_HOST === '1') return null;
    throw new Error(
      `vorlen-host not found (VORLEN_HOST=${path ?? 'unset'}). Build it with ` +
        '`cmake --build build/test --target vorlen-host` and set VORLEN_HOST, or set VORLEN_SKIP_HOST=1 to skip locally.',
    );
  }
  return path;
}

// Spawns vorlen-host on a data folder of its own (XDG_DATA_HOME moves it); `env` adds variables
// (a test build's VORLEN_TEST_MAX_PAGES or VORLEN_TEST_READ_ONLY).
export function startHost(path, dataHome = mkdtempSync(join(tmpdir(), 'vorlen-store-')), env = {}) {
  const child = spawn(path, [], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, ...env },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const pending = [];
  const lines = createInterface({ input: child.stdout });
  lines.on('line', (line) => {
    if (!line.trim().startsWith('{')) return; // the ready line and other prints
    const waiter = pending.shift();
    if (!waiter) return;
    const msg = JSON.parse(line);
    if ('ok' in msg) waiter.resolve(msg.ok);
    else waiter.reject(msg.err);
  });
  const exited = new Promise((r) => child.on('exit', r));
  child.on('exit', () => {
    for (const w of pending.splice(0)) w.reject('vorlen-host exited: ' + stderr);
  });
  const host = {
    dataHome,
    get stderr() {
      return stderr;
    },
    calls: [],
    fail: {},
    send(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        pending.push({ resolve, reject });
        child.stdin.write(JSON.stringify({ cmd, args }) + '\n');
      });
    },
    bridge() {
      return {
        core: {
          invoke: (cmd, args = {}) => {
            host.calls.push({ cmd, args: structuredClone(args) });
            const f = host.fail[cmd];
            const reason = typeof f === 'function' ? f(args) : f;
            if (reason) return Promise.reject(reason);
            return host.send(cmd, args);
          },
        },
      };
    },
    sql: (sql, params = []) => host.send('db_query', { sql, params }),
    async stop({ keepData = false } = {}) {
      child.stdin.end();
      await exited;
      if (!keepData) rmSync(dataHome, { recursive: true, force: true });
    },
  };
  return host;
}

// The hosts of one test file: `launch` starts one (on a data folder of its own, or the one given),
// `restart` starts a host again on the same data. Each test starts with quiet consoles and fresh
// page storages; after it, its hosts stop and their data folders go.
export function hostHarness({ beforeEach, afterEach }, path) {
  let hosts = [];
  const quiet = { error: console.error, warn: console.warn, log: console.log };
  beforeEach(() => {
    globalThis.localStorage = memoryStorage();
    globalThis.sessionStorage = memoryStorage();
    for (const level of ['error', 'warn', 'log']) console[level] = () => {};
  });
  afterEach(async () => {
    delete globalThis.shellBridge;
    Object.assign(console, quiet);
    for (const h of hosts.splice(0)) await h.stop();
  });
  function launch(dataHome) {
    const host = startHost(path, dataHome);
    hosts.push(host);
    return host;
  }
  async function restart(host) {
    await host.stop({ keepData: true });
    hosts = hosts.filter((h) => h !== host);
    return launch(host.dataHome);
  }
  return { launch, restart };
}

// Loading 10 000 realistic entries from their rows, in each engine the storage adapter meets:
// Node and Chromium (V8) and, with --webkit, the program's own web view (JavaScriptCore).
//   rows -> entries, against parsing every member at once, as the loader once did     (ratio)
//   first read of every entry's sections and versions
//   a search-like walk over every entry's sections and versions, on entries that were
//   loaded lazily and then read, against entries built as plain records            (ratio, ~1)
//   the adapter over a scripted bridge: start-up, then the entry save of the unchanged list and after
//   one edit (rows written) and the storage estimate, once as loaded and once after every entry's
//   sections and versions were read; the first snapshot
// Run: node bench/store.bench.js            Node and Chromium
//      node bench/store.bench.js --webkit   also the web view; needs the test build (bench/app.sh
//                                           makes it) and a display, else it starts its own
//                                           (xvfb-run inside dbus-run-session)
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { serveWeb } from '../tests/support/web-server.js';
import { launch } from '../tests/browser/support/browser.js';

const N = Number(process.env.VORLEN_BENCH_ENTRIES || 10000);
const webkit = process.argv.includes('--webkit');

if (webkit && !process.env.DISPLAY && !process.env.VORLEN_BENCH_SESSION) {
  const r = spawnSync('dbus-run-session', ['--', 'xvfb-run', '-a', '-s', '-screen 0 1280x800x24 -nolisten tcp',
    process.execPath, ...process.argv.slice(1)], { stdio: 'inherit', env: { ...process.env, VORLEN_BENCH_SESSION: '1' } });
  process.exit(r.status ?? 1);
}

// Runs inside each engine: `store` is the adapter module; returns the figures.
async function measure(store, n) {
  function rng(seed) {
    let s = seed >>> 0;
    return () => ((s = (s * 1664525 + 1013904223) >>> 0), s / 4294967296);
  }
  const r = rng(7);
  const pick = (a) => a[Math.floor(r() * a.length)];
  const ZH = '向量检索模型推理缓存索引分布式一致性协议调度编译器优化数据库事务隔离并发锁网络延迟带宽加密梯度张量吞吐容器编排服务网格';
  const EN = 'the of a to in is that for on with as by this are model data system network protocol latency cache index query vector kernel'.split(' ');
  const zh = (k) => Array.from({ length: k }, () => pick(ZH)).join('');
  const en = (k) => Array.from({ length: k }, () => pick(EN)).join(' ');
  const at = '2026-01-01T00:00:00.000Z';
  const rows = [];
  for (let i = 0; i < n; i++) {
    const fields = { 定义: zh(60), 通俗解释: zh(140), 案例: `- ${zh(50)}\n- ${zh(60)}`, 适用场景: zh(90) };
    const translated = i % 2 === 0;
    const versions = translated
      ? { zh: fields, en: { Definition: en(25), 'Plain explanation': en(50), Example: en(60), 'When to use': en(30) } }
      : { zh: fields };
    const meta = translated ? { en: { usage: { prompt_tokens: 400, completion_tokens: 600, total_tokens: 1000 }, ms: 5200, at, origin: 'translated' } } : {};
    rows.push({
      id: `bench-${i}`, term: `${en(1)} ${zh(3)} ${i}`, category_id: 'term', lang: 'zh', fields: JSON.stringify(fields),
      versions: JSON.stringify(versions), version_meta: JSON.stringify(meta), tags: '[]', pinned: 0, created_at: at,
      updated_at: at, last_viewed_at: at, view_count: 1 + (i % 5), generation_ms: 4000 + (i % 3000),
      usage: JSON.stringify({ prompt_tokens: 800, completion_tokens: 500, total_tokens: 1300 }), error: null,
      deleted_at: null, dirty: 0,
    });
  }
  const parse = (text, fallback) => { try { return text == null ? fallback : JSON.parse(text); } catch { return fallback; } };
  const object = (text) => { const v = parse(text, null); return v !== null && typeof v === 'object' ? v : {}; };
  // every member parsed up front: the loader before members were parsed on first read
  const eager = (row) => {
    const tags = parse(row.tags, null);
    return {
      id: row.id, term: row.term, categoryId: row.category_id || 'term', lang: row.lang || 'zh',
      fields: object(row.fields), versions: object(row.versions), versionMeta: object(row.version_meta),
      tags: Array.isArray(tags) ? tags : [], pinned: !!row.pinned, createdAt: row.created_at, updatedAt: row.updated_at,
      lastViewedAt: row.last_viewed_at, viewCount: row.view_count || 0, generationMs: row.generation_ms,
      usage: parse(row.usage, null), error: row.error || null,
    };
  };
  const walk = (list) => {
    let chars = 0;
    for (const t of list) {
      for (const k in t.fields) chars += t.fields[k].length;
      const v = t.versions;
      for (const lang in v) for (const k in v[lang]) chars += v[lang][k].length;
    }
    return chars;
  };
  const now = () => performance.now();
  const time = (fn) => { const t0 = now(); fn(); return now() - t0; };
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const out = {};

  const eagerRuns = [];
  const lazyRuns = [];
  let plainList;
  let lazyList;
  for (let i = 0; i < 5; i++) {
    eagerRuns.push(time(() => { plainList = rows.map(eager); }));
    lazyRuns.push(time(() => { lazyList = rows.map(store.rowToTerm); }));
  }
  out.eager = median(eagerRuns);
  out.rowToTerm = median(lazyRuns);
  let sums;
  out.firstRead = time(() => { sums = walk(lazyList); });
  if (sums !== walk(plainList)) throw new Error('lazily loaded entries read differently');
  // five walks a sample: the web view's clock counts whole milliseconds
  const walks = (list) => time(() => { for (let k = 0; k < 5; k++) walk(list); }) / 5;
  const plainWalks = [];
  const readWalks = [];
  for (let i = 0; i < 20; i++) {
    plainWalks.push(walks(plainList));
    readWalks.push(walks(lazyList));
  }
  out.walkPlain = median(plainWalks);
  out.walkRead = median(readWalks);
  // every member read, in a different order on alternate entries
  for (const [i, t] of lazyList.entries()) if (i % 2) void (t.usage, t.tags, t.versionMeta); else void (t.versionMeta, t.usage, t.tags);
  const allWalks = [];
  for (let i = 0; i < 20; i++) allWalks.push(walks(lazyList));
  out.walkAllRead = median(allWalks);

  // the adapter itself, over a scripted bridge answering with rows of its own
  const answer = rows.map((row) => ({ ...row }));
  const calls = { batches: [] };
  const bridge = {
    core: {
      invoke(cmd, args) {
        if (cmd === 'db_info') return Promise.resolve({});
        if (cmd === 'db_query') {
          if (args.sql === store.STATEMENTS.loadTerms) return Promise.resolve(answer);
          if (args.sql.includes('migrated_from_ls')) return Promise.resolve([{ value: at }]);
          return Promise.resolve([]);
        }
        if (cmd === 'db_batch') { calls.batches.push(args.stmts.length); return Promise.resolve(args.stmts.length); }
        if (cmd === 'secret_get') return Promise.resolve(null);
        return Promise.resolve(1);
      },
    },
  };
  const quiet = console.log;
  console.log = () => {};
  try {
    const s = store.createStore({ bridge: () => bridge });
    const t0 = now();
    await s.initStore();
    out.initStore = now() - t0;
    const list = s.Store.get(store.KEYS.terms);
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    let edits = 0;
    const round = async (label) => {
      const unchanged = [];
      const edited = [];
      const estimates = [];
      const before = calls.batches.length;
      for (let k = 0; k < 7; k++) {
        unchanged.push(time(() => s.Store.set(store.KEYS.terms, list)));
        const t = list[(edits++ * 997) % n];
        t.fields = { ...t.fields, 定义: 'edited ' + label };
        t.updatedAt = new Date().toISOString();
        edited.push(time(() => s.Store.set(store.KEYS.terms, list)));
        await settle();
        estimates.push(time(() => s.Store.usageBytes()));
      }
      out[label + 'SaveUnchanged'] = median(unchanged);
      out[label + 'SaveOneEdit'] = median(edited);
      out[label + 'RowsWritten'] = calls.batches.slice(before).reduce((a, b) => a + b, 0) / edited.length;
      out[label + 'UsageBytes'] = median(estimates);
    };
    await round('loaded');
    out.warmUp = time(() => walk(list));
    await round('read');
    out.snapshot = time(() => s.Store.snapshot('bench'));
  } finally {
    console.log = quiet;
  }
  return out;
}

const fmt = (ms) => (ms === undefined ? '-' : `${ms.toFixed(1)} ms`);
function report(engine, f) {
  console.log(`\n${engine}, ${N} entries (medians)`);
  console.log(`  rows -> entries              ${fmt(f.rowToTerm)}  every member parsed at once ${fmt(f.eager)}  ratio ${(f.rowToTerm / f.eager).toFixed(2)}x`);
  console.log(`  first read of sections and versions of every entry   ${fmt(f.firstRead)}`);
  console.log(`  walk over sections and versions   read entries ${fmt(f.walkRead)} (every member read ${fmt(f.walkAllRead)})  plain records ${fmt(f.walkPlain)}  ratio ${(f.walkRead / f.walkPlain).toFixed(2)}x (${(f.walkAllRead / f.walkPlain).toFixed(2)}x)`);
  if (f.initStore === undefined) return;
  console.log(`  initStore ${fmt(f.initStore)}; reading every entry's sections and versions afterwards ${fmt(f.warmUp)}; the first snapshot, at the end ${fmt(f.snapshot)}`);
  for (const [label, what] of [['loaded', 'as loaded'], ['read', 'every entry read']]) {
    console.log(`  ${what.padEnd(17)} save unchanged ${fmt(f[label + 'SaveUnchanged'])}, save after one edit ${fmt(f[label + 'SaveOneEdit'])} (${f[label + 'RowsWritten']} row a save), storage estimate ${fmt(f[label + 'UsageBytes'])}`);
  }
}

const source = `(${measure.toString()})`;

// Node
report('Node ' + process.version, await measure(await import('../web/core/store.js'), N));

// Chromium
const srv = await serveWeb();
const browser = await launch();
try {
  const page = await browser.open(`${srv.url}/__blank`);
  const figures = await page.evaluate(async ([src, n]) => (0, eval)(src)(await import('/core/store.js'), n), [source, N]);
  report('Chromium', figures);
} finally {
  await browser.close();
  await srv.close();
}

// The program's web view
if (webkit) {
  const { makeProfile, seedKv, startApp, APP } = await import('../tests/e2e/support/app.js');
  if (!existsSync(APP)) throw new Error(`the test build is missing (${APP}); bench/app.sh builds it`);
  const profile = await makeProfile('store-bench');
  await seedKv(profile, { glossary_config_v1: { relayUrl: 'http://127.0.0.1:9/v1', relayFallbacks: [], guideStyle: 'off' }, glossary_ui_v1: { seenSetup: true } });
  const app = await startApp(profile);
  try {
    await app.s.timeouts({ script: 600000 });
    report('WebKit web view', await app.jsAsync(`return (${measure.toString()})(await import('/core/store.js'), ${N});`));
  } finally {
    await app.close();
    await profile.dispose();
  }
}

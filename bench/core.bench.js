// The glossary core at 10 000 realistic entries: an entry save after changing one entry (main-thread
// time and rows sent, against serialising every signature as the baseline), searchTerms per
// keystroke (against rebuilding every joined text), and groupedTerms + sortTerms. Goal: each <= 16 ms.
// Run: node bench/core.bench.js
import { createStore, KEYS, STATEMENTS, termSignature } from "../web/core/store.js";
import { state, searchTerms, sortTerms, groupedTerms, migrateTerm, saveTerms } from "../web/core/state.js";
import { Store, initStore } from "../web/core/store.js";
import { rng } from "./support/rng.js";

const N = 10000;
const GOAL_MS = 16;

const r = rng(42);
const pick = (a) => a[Math.floor(r() * a.length)];
const ZH = "工程解耦向量检索模型推理缓存索引分布式一致性协议调度编译器优化数据库事务隔离并发锁网络延迟带宽加密梯度张量吞吐";
const EN = ("the of a to in is that for on with as by this are be from at or an it was which can has have model data " +
  "system network protocol latency cache index query vector kernel compiler thread memory storage transaction " +
  "consistency replication scheduler gradient tensor inference throughput bandwidth encryption").split(" ");
const zhText = (n) => Array.from({ length: n }, () => pick(ZH)).join("");
const enText = (n) => Array.from({ length: n }, () => pick(EN)).join(" ");

function realisticRow(i) {
  const zh = { 定义: zhText(60), 通俗解释: zhText(140), 案例: zhText(180), 适用场景: zhText(90) };
  const translated = i % 2 === 0;
  const en = { Definition: enText(25), "Plain explanation": enText(50), Example: enText(70), "When to use": enText(35) };
  // rows come back in insertion order: created over the last 400 days, a few edited since
  const created = Date.now() - (N - i) * (400 * 86400000 / N);
  const day = new Date(created).toISOString();
  const updated = r() < 0.1 ? new Date(created + r() * (Date.now() - created)).toISOString() : day;
  return {
    id: `id-${i}`,
    term: `${enText(1)}-${zhText(3)}-${i}`,
    category_id: pick(["term", "word", "abbr", "code", "product", "person", "concept"]),
    lang: "zh",
    fields: JSON.stringify(zh),
    versions: JSON.stringify(translated ? { zh, en } : { zh }),
    version_meta: JSON.stringify(translated ? { en: { usage: { prompt_tokens: 400, completion_tokens: 600, total_tokens: 1000 }, ms: 5200, at: day, origin: "translated" } } : {}),
    tags: "[]",
    pinned: i % 500 === 0 ? 1 : 0,
    created_at: day,
    updated_at: updated,
    last_viewed_at: day,
    view_count: 1 + (i % 7),
    generation_ms: 8000 + (i % 1000),
    usage: JSON.stringify({ prompt_tokens: 300, completion_tokens: 900, total_tokens: 1200 }),
    error: null,
  };
}

const rows = Array.from({ length: N }, (_, i) => realisticRow(i));

function bridgeFor(tableRows) {
  const sent = [];
  return {
    sent,
    core: {
      invoke(cmd, args) {
        if (cmd === "db_batch") sent.push(args.stmts.length);
        if (cmd === "db_query") {
          if (args.sql === STATEMENTS.loadTerms) return Promise.resolve(tableRows);
          if (args.sql.includes("migrated_from_ls")) return Promise.resolve([{ value: "x" }]);
          return Promise.resolve([]);
        }
        if (cmd === "secret_get") return Promise.resolve(null);
        // measured on a glossary held whole in the page (a count past the eager limit would start it from its list)
        return Promise.resolve(cmd === "db_info" ? { terms: 0 } : 1);
      },
    },
  };
}

const settle = () => new Promise((r) => setImmediate(r));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const best = (xs) => Math.min(...xs);
// CPU time of this process: on a shared machine wall time mostly measures the neighbours.
function time(fn) {
  const c0 = process.cpuUsage();
  fn();
  const c = process.cpuUsage(c0);
  return (c.user + c.system) / 1000;
}
const fmt = (ms) => ms.toFixed(2).padStart(8) + " ms";
const verdict = (ms) => (ms <= GOAL_MS ? "ok" : "OVER GOAL");

console.log(`[bench] glossary core, ${N} entries, Node ${process.version}; CPU time of this process, median`);
// A plain integer loop shows how fast this machine runs right now: an idle core of a current
// server does about one iteration per clock cycle (0.3 ns at 3 GHz); a shared one is far slower.
{
  let x = 0;
  const c0 = process.cpuUsage();
  for (let i = 0; i < 1e8; i++) x = (x + i) | 0;
  const c = process.cpuUsage(c0);
  console.log(`calibration: ${(((c.user + c.system) * 1000) / 1e8).toFixed(2)} ns per loop iteration${x === 1 ? "" : ""}`);
}

// ---- start-up: the page's adapter and state over the database ----
const bridge = bridgeFor(rows);
globalThis.shellBridge = bridge;
const loadMs = await (async () => {
  const c0 = process.cpuUsage();
  await initStore();
  const { loadAll } = await import("../web/core/state.js");
  loadAll();
  const c = process.cpuUsage(c0);
  return (c.user + c.system) / 1000;
})();
console.log(`start-up load (adapter + loadAll, once)       ${fmt(loadMs)}`);

const firstSave = time(() => saveTerms({ snapshot: false }));
await settle();
console.log(`first save after load (rows sent: ${bridge.sent.at(-1) ?? 0})        ${fmt(firstSave)}`);

// ---- entry save after changing one entry ----
const saves = [];
const sentRows = [];
for (let i = 0; i < 30; i++) {
  const t = state.terms[(i * 331) % state.terms.length];
  t.fields["通俗解释"] = t.fields["通俗解释"] + "。";
  t.updatedAt = new Date().toISOString();
  const before = bridge.sent.length;
  saves.push(time(() => saveTerms({ snapshot: false })));
  await settle();
  sentRows.push(bridge.sent.slice(before).reduce((a, b) => a + b, 0));
}
const baselineSig = [];
for (let i = 0; i < 5; i++) baselineSig.push(time(() => { for (const t of state.terms) termSignature(t); }));
const saveMs = median(saves);
const sigMs = median(baselineSig);
console.log(`entry save, one entry changed (rows sent: ${median(sentRows)})   ${fmt(saveMs)}  ${verdict(saveMs)}  best ${fmt(best(saves))}`);
console.log(`  baseline: a signature for every entry        ${fmt(sigMs)}  ratio ${(sigMs / saveMs).toFixed(1)}x`);

// removal saves with the snapshot the removal asks for
const snapTimes = [];
for (let i = 0; i < 7; i++) {
  state.terms.splice(100 + i, 1);
  snapTimes.push(time(() => saveTerms()));
  await settle();
}
console.log(`removal save with snapshot                     ${fmt(median(snapTimes))}  first ${fmt(snapTimes[0])}  (rare: removal, import, clear)`);

// ---- searchTerms per keystroke ----
const word = "scheduler";
const keystrokes = [];
for (let round = 0; round < 3; round++) {
  for (let k = 1; k <= word.length; k++) keystrokes.push(time(() => searchTerms(word.slice(0, k))));
}
const zhKeys = [];
for (let k = 1; k <= 3; k++) zhKeys.push(time(() => searchTerms("向量检索".slice(0, k))));
function naiveSearch(keyword) {
  const kw = keyword.trim().toLowerCase();
  const hits = state.terms.filter((t) => {
    const parts = [t.term, ...Object.values(t.fields)];
    for (const v of Object.values(t.versions)) parts.push(...Object.values(v));
    return parts.join(" ").toLowerCase().includes(kw);
  });
  return sortTerms(hits);
}
const naive = [];
for (let k = 1; k <= word.length; k++) naive.push(time(() => naiveSearch(word.slice(0, k))));
const keyMs = median(keystrokes.slice(word.length)); // after the first round built the texts
console.log(`searchTerms per keystroke (latin)              ${fmt(keyMs)}  ${verdict(keyMs)}  best ${fmt(best(keystrokes.slice(word.length)))}  worst ${fmt(Math.max(...keystrokes.slice(word.length)))}`);
console.log(`searchTerms per keystroke (CJK)                ${fmt(median(zhKeys))}  ${verdict(median(zhKeys))}`);
console.log(`  first keystroke after load (builds texts)    ${fmt(keystrokes[0])}`);
console.log(`  baseline: joined text rebuilt every call     ${fmt(median(naive))}  ratio ${(median(naive) / keyMs).toFixed(1)}x`);

// ---- groupedTerms + sortTerms ----
const grouping = [];
for (let i = 0; i < 15; i++) grouping.push(time(() => groupedTerms(sortTerms(state.terms))));
const groupMs = median(grouping);
const sortOnly = median(Array.from({ length: 9 }, () => time(() => sortTerms(state.terms))));
console.log(`groupedTerms + sortTerms                       ${fmt(groupMs)}  ${verdict(groupMs)}  best ${fmt(best(grouping))}  (sort alone ${fmt(sortOnly).trim()})`);

// a fresh adapter shows that the memo is only a shortcut: a cold save computes every signature
const cold = createStore();
const coldBridge = bridgeFor(rows);
globalThis.shellBridge = coldBridge;
await cold.initStore();
const coldList = cold.Store.get(KEYS.terms).map(migrateTerm);
const coldMs = median(Array.from({ length: 5 }, () => time(() => cold.Store.set(KEYS.terms, coldList))));
await settle();
console.log(`save of the list as loadAll rebuilds it (rows sent: ${coldBridge.sent.reduce((a, b) => a + b, 0)}) ${fmt(coldMs)}`);
void Store;

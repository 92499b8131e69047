// The real program at VORLEN_BENCH_ENTRIES realistic entries (10 000 unless set), in its own
// window (WebKitWebDriver, test build), every figure beside a bare page in the same web view:
//   start -> first full render                       goal <= 2x the bare page (<= 3x from 100 000)
//   RSS of the app and its web process, idle         goal <= 1.3x (<= 1.5x from 100 000)
//   search keystroke -> results painted              goal <= the bare page's input-to-frame + 1 frame
//   select a card -> card painted                    same goal (each input at rest, see REST)
//   save after one edit                              goal <= 16 ms, 1 row written
// Figures and ratios of one run are printed. Needs a display, a session bus and a keyring:
// run it with bench/app.sh, which provides them (as scripts/test.sh does for the tests).
import { readFileSync, readdirSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { STATEMENTS } from '../web/core/store.js';
import { searchText } from '../web/core/search-text.js';
import { requireEnvironment, makeProfile, host, seedKv, startApp } from '../tests/e2e/support/app.js';
import { rng } from './support/rng.js';

const N = Number(process.env.VORLEN_BENCH_ENTRIES || 10000);
const ROUNDS = 25;
const GOAL_MS = 16;
const LARGE = N >= 100000;
const START_GOAL = LARGE ? 3 : 2;
const RSS_GOAL = LARGE ? 1.5 : 1.3;
// waits grow with the glossary: today's design reads every row at start
const WAIT_MS = Math.max(120000, N * 6);

// ---- realistic entries -------------------------------------------------------------------------
const r = rng(7);
const pick = (a) => a[Math.floor(r() * a.length)];
const ZH = '向量检索模型推理缓存索引分布式一致性协议调度编译器优化数据库事务隔离并发锁网络延迟带宽加密梯度张量吞吐容器编排服务网格';
const EN = ('the of a to in is that for on with as by this are model data system network protocol latency cache index ' +
  'query vector kernel compiler thread memory storage transaction consistency replication scheduler gradient').split(' ');
const zh = (n) => Array.from({ length: n }, () => pick(ZH)).join('');
const en = (n) => Array.from({ length: n }, () => pick(EN)).join(' ');
const CATS = ['term', 'word', 'abbr', 'code', 'product', 'person', 'concept'];

function params(i, now) {
  const fields = { 定义: zh(60), 通俗解释: zh(140), 案例: `- ${zh(50)}\n- ${zh(60)}`, 适用场景: zh(90) };
  const translated = i % 2 === 0;
  const versions = translated
    ? { zh: fields, en: { Definition: en(25), 'Plain explanation': en(50), Example: en(60), 'When to use': en(30) } }
    : { zh: fields };
  const meta = translated ? { en: { usage: { prompt_tokens: 400, completion_tokens: 600, total_tokens: 1000 }, ms: 5200, at: now, origin: 'translated' } } : {};
  const created = new Date(Date.parse(now) - (N - i) * (400 * 86400000 / N)).toISOString();
  const term = `${en(1)} ${zh(3)} ${i}`;
  return [`bench-${i}`, term, pick(CATS), 'zh', JSON.stringify(fields), JSON.stringify(versions),
    JSON.stringify(meta), '[]', 0, created, created, created, 1 + (i % 5), 4000 + (i % 3000),
    JSON.stringify({ prompt_tokens: 800, completion_tokens: 500, total_tokens: 1300 }), null, null,
    searchText({ term, fields, versions })];
}

async function seedEntries(profile) {
  const now = new Date().toISOString();
  const requests = [];
  for (let start = 0; start < N; start += 1000) {
    const stmts = [];
    for (let i = start; i < Math.min(N, start + 1000); i++) stmts.push([STATEMENTS.upsertTerm, params(i, now)]);
    requests.push({ cmd: 'db_batch', args: { stmts } });
  }
  // a file the window has opened before, as every user's is after the first run
  requests.push({ cmd: 'db_exec', args: { sql: "INSERT OR REPLACE INTO meta(key, value) VALUES ('migrated_from_ls', ?)", params: [now] } });
  for (const a of await host(profile, requests)) if ('err' in a) throw new Error(a.err);
}

// ---- measuring ---------------------------------------------------------------------------------
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const p95 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * 0.95))]; };
const fmt = (ms) => `${ms.toFixed(1)} ms`;
const verdict = (value, goal) => (value <= goal ? 'ok' : 'MISSED');

function rssKb(pid) {
  try { return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] || 0); } catch { return 0; }
}
// The app and the web processes it started (the network process is left out on both sides),
// in KiB: { shell, web, total }.
function appRss(pid) {
  const shell = rssKb(pid);
  let web = 0;
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid && readFileSync(`/proc/${d}/cmdline`, 'utf8').includes('WebKitWebProcess')) web += rssKb(Number(d));
    } catch { /* gone */ }
  }
  return { shell, web, total: shell + web };
}
const mb = (kb) => `${(kb / 1024).toFixed(0)} MB`;

// RSS 2 s after the page is shown, and again once it has sat idle for 30 s: the start-up load's
// transient buffers (the answer's copies in the shell's and the page's script engines) are handed
// back by WebKit's allocators some 10-15 s after the load, so the second figure is what stays.
const SETTLE_MS = 30000;
async function rssSettling(app) {
  await sleep(2000);
  const early = appRss(app.pid);
  await sleep(SETTLE_MS - 2000);
  return { early, settled: appRss(app.pid) };
}

// Polls from outside until `condition` holds in the page; the page's own clock (ms since its
// navigation began) at that moment. Resolution: one driver round trip.
async function pageTimeWhen(app, condition, timeout = WAIT_MS) {
  const end = Date.now() + timeout;
  for (;;) {
    let v = null;
    try { v = await app.js(`return (${condition}) ? performance.now() : null`); } catch { v = null; }
    if (v != null) return v;
    if (Date.now() > end) throw new Error(`never: ${condition}`);
    await sleep(5);
  }
}

const FULL = `document.querySelectorAll('#sidebar .cat .count').length > 0
  && [...document.querySelectorAll('#sidebar .cat[data-cat] .count')].reduce((n, e) => n + Number(e.textContent), 0) === ${N}
  && !!document.querySelector('#result .home-hero, #result .detail-title')`;
const BARE = "document.readyState === 'complete' && !!document.querySelector('p')";

// Waits for the next display frame after an input: the frame figure of every interaction.
const FRAME = `const frame = () => new Promise((r) => { requestAnimationFrame(() => setTimeout(r, 0)); setTimeout(r, 1000); });`;
// Where the next input lands. A user's keystroke or click finds the page at rest: the frame of the
// one before is on the screen. Two frames that draw nothing are let pass before it, so the figure
// is this input's alone. Inputs sent one per frame, each right after the frame of the one before,
// wait for the compositor to finish that frame first: on a machine that composites in software
// that is its pace, not the input's cost, and it is printed beside the judged figure.
const REST = (atRest) => `const rest = ${atRest ? 'async () => { await frame(); await frame(); }' : 'async () => {}'};`;

// The search box, and a wait until the sidebar shows the results of a keyword (or the tree again).
const TYPED = `const box = document.getElementById('search');
  const shows = (w) => w === '' ? !document.querySelector('#sidebar .side-results')
    : document.querySelector('#sidebar .side-results')?.dataset.keyword === w;
  const until = async (w) => { const end = performance.now() + 10000;
    while (!shows(w) && performance.now() < end) await new Promise((r) => setTimeout(r, 0)); };`;

// On the bare page: input at rest -> next frame (what any page pays for an input), and one frame's
// length.
async function bareInputToFrame(app) {
  return app.jsAsync(`${FRAME}
    const box = document.body.appendChild(document.createElement('input'));
    const toFrame = []; const gaps = [];
    for (let i = 0; i < 30; i++) {
      await frame(); await frame();
      const t0 = performance.now();
      box.value = 'v'.repeat(i % 6); box.dispatchEvent(new Event('input', { bubbles: true }));
      await frame(); toFrame.push(performance.now() - t0);
    }
    for (let i = 0; i < 30; i++) {
      const a = await new Promise((r) => requestAnimationFrame(r));
      const b = await new Promise((r) => requestAnimationFrame(r));
      gaps.push(b - a);
    }
    return { toFrame, gaps };`);
}

async function bareNavigation(app) {
  // a bare document of the app's own origin (blob:), the only kind the view may navigate to
  const url = await app.js(`return URL.createObjectURL(new Blob(['<!doctype html><meta charset="utf-8"><title>bare</title><p>bare page</p>'], { type: 'text/html' }))`);
  await app.js('location.href = arguments[0]', url);
  await app.s.waitFor('return location.protocol === "blob:"', { timeout: 30000 });
  return pageTimeWhen(app, BARE);
}

// Whether every entry is in the page (a large glossary's list is read after the first screen).
const LISTED = `!!window.__vorlenState && window.__vorlenState.listCounts() === null
  && window.__vorlenState.state.terms.length === ${N}`;
const exposeState = (app) => app.jsAsync('window.__vorlenState = await import("/core/state.js"); return true;');

async function appNavigation(app) {
  await app.js("location.href = 'vorlen://app/index.html'");
  await app.s.waitFor('return location.protocol === "vorlen:" && document.readyState !== "loading"', { timeout: WAIT_MS }).catch(() => {});
  const full = await pageTimeWhen(app, FULL);
  await exposeState(app);
  const listed = await pageTimeWhen(app, LISTED);
  const phases = await app.js(`const n = performance.getEntriesByType('navigation')[0] || {};
    const res = performance.getEntriesByType('resource');
    return { dcl: n.domContentLoadedEventEnd || 0, load: n.loadEventEnd || 0,
      modules: res.filter((e) => e.name.endsWith('.js')).length,
      lastModule: Math.max(0, ...res.filter((e) => e.name.endsWith('.js')).map((e) => e.responseEnd)) }`);
  return { full, listed, ...phases };
}

async function main() {
  requireEnvironment();
  console.log(`[bench] app at ${N} entries; warming up`);
  const profile = await makeProfile('bench');
  const ui = { seenSetup: true };
  const config = { relayUrl: 'http://127.0.0.1:9/v1', relayFallbacks: [], language: 'zh', theme: 'light', guideStyle: 'off' };
  await seedKv(profile, { glossary_config_v1: config, glossary_ui_v1: ui });
  await seedEntries(profile);

  // cold start: process launch -> first full render (wall clock, includes the driver's start)
  const t0 = Date.now();
  let app = await startApp(profile, { boot: false });
  running = app;
  const coldInPage = await pageTimeWhen(app, FULL);
  const coldWall = Date.now() - t0;
  const rssApp = await rssSettling(app);

  // warm navigations in the same web view: the app against a bare page, alternating
  const appRuns = [];
  const bareRuns = [];
  let bareInput = null;
  for (let i = 0; i < 5; i++) {
    bareRuns.push(await bareNavigation(app));
    if (i === 0) bareInput = await bareInputToFrame(app);
    appRuns.push(await appNavigation(app));
  }
  const appFull = median(appRuns.map((x) => x.full));
  const bare = median(bareRuns);

  console.log(`[bench] cold ${fmt(coldWall)}, warm app ${fmt(median(appRuns.map((x) => x.full)))}, bare ${fmt(median(bareRuns))}, rss ${mb(rssApp.early.total)} at 2 s, ${mb(rssApp.settled.total)} idle`);
  // interaction costs, measured in the page: synchronous handler (the redraw) and the next frame
  await app.s.timeouts({ script: 600000 });
  await app.s.waitFor(`return ${FULL}`, { timeout: WAIT_MS });
  await exposeState(app);
  await app.s.waitFor(`return ${LISTED}`, { timeout: WAIT_MS });
  // the first card after a start, a moment after the list is in, as a user's first click comes
  await sleep(1000);
  const firstCard = await app.jsAsync(`${FRAME}
    const S = await import('/core/state.js');
    const app = await import('/app.js');
    const t = S.state.terms[S.state.terms.length >> 1];
    const t0 = performance.now();
    app.select(t.id);
    const end = performance.now() + 10000;
    while (document.querySelector('#result .detail-title')?.textContent !== t.term && performance.now() < end)
      await new Promise((r) => setTimeout(r, 0));
    const shown = performance.now() - t0;
    await frame();
    const painted = performance.now() - t0;
    app.select(null);
    await frame(); await frame();
    return { shown, painted };`);
  // results painted: the list shows the keyword's results (or the tree again), then the next frame
  const typing = (atRest) => app.jsAsync(`${FRAME}${TYPED}${REST(atRest)}
    const words = ['v', 've', 'vec', 'vect', 'vecto', 'vector', 'vecto', 'vect', 'vec', 've', 'v', ''];
    const sync = []; const painted = []; let shown = 0;
    for (let round = 0; round < 3; round++) for (const w of words) {
      await rest();
      const t0 = performance.now();
      box.value = w; box.dispatchEvent(new Event('input', { bubbles: true }));
      sync.push(performance.now() - t0);
      await until(w); await frame(); painted.push(performance.now() - t0);
      if (w === 'vector') shown = Number(document.querySelector('#sidebar .side-results')?.dataset.lazy || document.querySelectorAll('#sidebar .side-results .item').length);
    }
    return { sync, painted, shown };`);
  const search = await typing(true);
  const searchInARow = await typing(false);
  // the same, for keywords whose entries differ at every keystroke (the list is drawn again each time)
  const narrowing = await app.jsAsync(`${FRAME}${TYPED}${REST(true)}
    const words = ['1', '12', '123', '1234', '123', '12', '1', ''];
    const painted = [];
    for (let round = 0; round < 4; round++) for (const w of words) {
      await rest();
      const t0 = performance.now();
      box.value = w; box.dispatchEvent(new Event('input', { bubbles: true }));
      await until(w); await frame();
      if (round > 0) painted.push(performance.now() - t0);
    }
    return { painted };`);

  // card painted: the card of the entry is shown, then the next frame. Each run picks entries of
  // its own, so every card's texts are read from the file as a first look at it reads them.
  const selecting = (atRest, offset) => app.jsAsync(`${FRAME}${REST(atRest)}
    const S = await import('/core/state.js');
    const app = await import('/app.js');
    const step = Math.max(1, Math.floor(S.state.terms.length / 30));
    const picked = S.state.terms.filter((_, i) => i % step === Math.min(step - 1, ${offset})).slice(0, 30);
    const sync = []; const painted = []; const markup = [];
    for (const t of picked) {
      await rest();
      const t0 = performance.now();
      app.select(t.id);
      sync.push(performance.now() - t0);
      const end = performance.now() + 10000;
      while (document.querySelector('#result .detail-title')?.textContent !== t.term && performance.now() < end)
        await new Promise((r) => setTimeout(r, 0));
      await frame(); painted.push(performance.now() - t0);
      if (markup.length < 6) markup.push(document.querySelector('#result').innerHTML);
    }
    // the floor: the same cards' markup put in place by itself, no script of the app's
    const result = document.querySelector('#result');
    const own = [...result.childNodes];
    const alone = [];
    for (let i = 0; i < 30; i++) {
      await rest();
      const t0 = performance.now();
      result.innerHTML = markup[i % markup.length];
      await frame(); alone.push(performance.now() - t0);
    }
    result.replaceChildren(...own);
    return { sync, painted, alone };`);
  const select = await selecting(true, 0);
  const selectInARow = await selecting(false, 15);

  const save = await app.jsAsync(`
    const S = await import('/core/state.js');
    const app = await import('/app.js');
    const invoke = (cmd, args) => globalThis.shellBridge.core.invoke(cmd, args);
    const id = S.state.ui.selectedId;
    const storeMs = []; const editMs = []; const landedMs = []; const rows = [];
    for (let i = 0; i < ${ROUNDS}; i++) {
      await invoke('db_exec', { sql: 'UPDATE terms SET dirty=0 WHERE dirty=1', params: [] });
      // the save alone: one entry changed, the whole list handed to the store
      const t = S.state.terms.find((e) => e.id === id);
      t.fields = { ...t.fields, 定义: 'bench edit ' + i }; t.updatedAt = new Date().toISOString();
      let t0 = performance.now();
      S.saveTerms({ snapshot: false });
      storeMs.push(performance.now() - t0);
      await invoke('db_query', { sql: 'SELECT 1', params: [] });
      landedMs.push(performance.now() - t0);
      rows.push((await invoke('db_query', { sql: 'SELECT COUNT(*) AS n FROM terms WHERE dirty=1', params: [] }))[0].n);
      // the user's edit: save button to stored and redrawn
      t0 = performance.now();
      app.saveEditedFields(id, { 通俗解释: 'bench edit ' + i }, 'zh');
      editMs.push(performance.now() - t0);
      await invoke('db_query', { sql: 'SELECT 1', params: [] });
    }
    return { storeMs, editMs, landedMs, rows };`);
  // where start-up goes: the pieces of loading the glossary and drawing it, one at a time
  const costs = await app.jsAsync(`
    const app = await import('/app.js');
    const store = await import('/core/store.js');
    let t0 = performance.now();
    const [answer] = await globalThis.shellBridge.core.invoke('db_query', { sql: store.STATEMENTS.loadList, params: [] });
    const query = performance.now() - t0;
    t0 = performance.now();
    const terms = store.listRows(answer.rows).map(store.rowToTerm);
    const map = performance.now() - t0;
    // one card's texts, as a select reads them
    t0 = performance.now();
    const ids = [terms[terms.length >> 1].id, ...new Array(399).fill(null)];
    await globalThis.shellBridge.core.invoke('db_query', { sql: store.STATEMENTS.loadTexts, params: ids });
    const sign = performance.now() - t0;
    t0 = performance.now();
    app.render();
    const render = performance.now() - t0;
    return { query, map, sign, render, mb: answer.rows.length / 1048576 };`);
  await app.close();
  // the same query through the command table without the web view (vorlen-host), for comparison
  let t = Date.now();
  await host(profile, [{ cmd: 'db_info' }]);
  const hostIdle = Date.now() - t;
  t = Date.now();
  const { STATEMENTS } = await import('../web/core/store.js');
  await host(profile, [{ cmd: 'db_info' }, { cmd: 'db_query', args: { sql: STATEMENTS.loadList, params: [] } }]);
  costs.hostQuery = Date.now() - t - hostIdle;

  // memory of the same executable showing the bare page, no glossary loaded
  const empty = await makeProfile('bench-bare');
  await seedKv(empty, { glossary_config_v1: config, glossary_ui_v1: ui });
  app = await startApp(empty);
  running = app;
  await bareNavigation(app);
  const rssBare = await rssSettling(app);
  await app.close();
  await profile.dispose();
  await empty.dispose();

  const searchSync = median(search.sync);
  const selectSync = median(select.sync);
  const storeSync = median(save.storeMs);
  const rowsWritten = Math.max(...save.rows);
  const bareFrame = median(bareInput.toFrame);
  const frameLen = median(bareInput.gaps);
  const inputGoal = bareFrame + frameLen;
  const searchPainted = median(search.painted);
  const selectPainted = median(select.painted);
  console.log('');
  console.log(`Vorlen app benchmark, ${N} entries (medians; frame = until the next display frame)`);
  console.log(`  cold start, launch -> first full render   ${fmt(coldWall)} wall (${fmt(coldInPage)} after navigation began)`);
  console.log(`  start -> first full render (warm view)    app ${fmt(appFull)}  bare page ${fmt(bare)}  ratio ${(appFull / bare).toFixed(1)}x  goal <= ${START_GOAL}x  ${verdict(appFull / bare, START_GOAL)}`);
  const ph = appRuns[appRuns.length - 1];
  console.log(`    page phases                             DOMContentLoaded ${fmt(ph.dcl)}, load ${fmt(ph.load)}, full render ${fmt(ph.full)}`);
  console.log(`    every entry in the page                 ${fmt(median(appRuns.map((x) => x.listed)))} after navigation began (the list is read after the first screen)`);
  const rssLine = (label, a, b, judged) => {
    const ratio = a.total / b.total;
    console.log(`  ${label.padEnd(40)}  app ${mb(a.total)}  bare page ${mb(b.total)}  ratio ${ratio.toFixed(2)}x` +
      (judged ? `  goal <= ${RSS_GOAL}x  ${verdict(ratio, RSS_GOAL)}` : ''));
    console.log(`    shell / web process                     app ${mb(a.shell)} / ${mb(a.web)}  bare page ${mb(b.shell)} / ${mb(b.web)}`);
  };
  rssLine('RSS app + web process, 2 s after start', rssApp.early, rssBare.early, false);
  rssLine(`RSS app + web process, idle ${SETTLE_MS / 1000} s`, rssApp.settled, rssBare.settled, true);
  const inputLine = (label, painted, sync, samples) =>
    console.log(`  ${label.padEnd(40)}  ${fmt(painted)} (${(painted / bareFrame).toFixed(1)}x the bare page; script ${fmt(sync)}, p95 painted ${fmt(p95(samples))})  ` +
      `goal <= ${fmt(inputGoal)}  ${verdict(painted, inputGoal)}`);
  const inARow = (painted, alone) =>
    console.log(`    one per frame, each right after the last  ${fmt(median(painted))} (p95 ${fmt(p95(painted))})` +
      (alone ? `; the cards' markup alone ${fmt(median(alone.atRest))} at rest, ${fmt(median(alone.inARow))} one per frame` : '') +
      '; not judged: waits for the last frame to be composited');
  console.log(`  bare page: input at rest -> next frame    ${fmt(bareFrame)} (one frame ${fmt(frameLen)}); goal for the two below: <= ${fmt(inputGoal)}`);
  inputLine('search keystroke -> results painted', searchPainted, searchSync, search.painted);
  inARow(searchInARow.painted);
  console.log(`    "vector" found                          ${search.shown} entries`);
  console.log(`    keywords that find other entries        ${fmt(median(narrowing.painted))} ("1" to "1234" and back, answers known; p95 ${fmt(p95(narrowing.painted))}; not judged)`);
  inputLine('select a card -> card painted', selectPainted, selectSync, select.painted);
  inARow(selectInARow.painted, { atRest: select.alone, inARow: selectInARow.alone });
  console.log(`  first card after a start                  in the page ${fmt(firstCard.shown)}, painted ${fmt(firstCard.painted)} (1 s after the list is in; not judged)`);
  console.log(`  save after one edit                       ${fmt(storeSync)} on the page, committed after ${fmt(median(save.landedMs))}, ${rowsWritten} row(s) written  goal <= ${GOAL_MS} ms, 1 row  ${verdict(storeSync, GOAL_MS)}${rowsWritten === 1 ? '' : ' ROWS'}`);
  console.log(`  edit saved from the card (save + redraw)  ${fmt(median(save.editMs))}`);
  console.log(`  start-up pieces: db_query of the list columns ${fmt(costs.query)} (${costs.mb.toFixed(1)} MB as JSON text), ` +
    `rows to entries ${fmt(costs.map)}, one card's texts read ${fmt(costs.sign)}, one full render ${fmt(costs.render)}; ` +
    `the same query answered by vorlen-host (no web view) ${fmt(costs.hostQuery)}`);
}

// the window of a run that failed midway must not outlive the benchmark
let running = null;
main().catch(async (e) => {
  console.error(e);
  if (running?.alive()) await running.kill9().catch(() => {});
  process.exit(1);
});

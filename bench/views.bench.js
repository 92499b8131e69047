// The generation views in the real page with 10 000 entries in memory: a search keystroke until the
// sidebar is redrawn and laid out, and selecting a card (the whole render: card with Markdown and
// term links, sidebar, composer, job panel). Goal: <= 16 ms each (one display frame); the same
// operations over 100 entries are the baseline of the ratio. Then a 10 000-character answer is
// streamed from the fake provider through the real job runner, counting renders while it streams
// (must be 0) and the time the page spends per delta.
// Run: node bench/views.bench.js   (Debian's Chromium, headless)
import { serveWeb } from '../tests/support/web-server.js';
import { launch, waitForApp } from '../tests/browser/support/browser.js';
import { startFakeLlm, delta, sseBody } from '../tests/support/fake-llm.js';
import { corpus } from './support/corpus.js';

const GOAL_MS = 16;
const RUNS = 21;

const { glossary, card } = corpus(23);
function entries(n) {
  const list = glossary(n).map((t, i) => ({ id: t.id, term: `${t.term}${i % 10}` }));
  const day = 86400000;
  return list.map((t, i) => {
    const at = new Date(Date.now() - (i % 400) * day).toISOString();
    const fields = { 定义: card(list, 160), 通俗解释: card(list, 360), 案例: card(list, 420), 适用场景: card(list, 200) };
    return {
      id: t.id, term: t.term, categoryId: ['term', 'word', 'abbr', 'code', 'product', 'person', 'concept'][i % 7],
      lang: 'zh', fields, versions: { zh: fields }, versionMeta: {}, tags: [], pinned: false,
      createdAt: at, updatedAt: at, lastViewedAt: at, viewCount: 1 + (i % 5), generationMs: 4000 + i,
      usage: { prompt_tokens: 300, completion_tokens: 700, total_tokens: 1000 }, error: null,
    };
  });
}

const llm = await startFakeLlm();
const srv = await serveWeb();
const browser = await launch();

async function measure(list) {
  const page = await browser.open(`${srv.url}/index.html`, {
    init: `localStorage.setItem('glossary_ui_v1', JSON.stringify({ seenSetup: true }));
      localStorage.setItem('glossary_config_v1', JSON.stringify({ guideStyle: 'off' }));`,
  });
  await waitForApp(page);
  const out = await page.evaluate(async ([terms, runs]) => {
    const app = await import('/app.js');
    const { state } = await import('/core/state.js');
    // In memory only: the point is the views, not the storage (benchmarked on its own).
    state.terms = terms;
    state.ui.expanded = { term: true, code: true };
    app.render();
    const sidebar = document.getElementById('sidebar');
    const box = document.getElementById('search');
    // the median, and the best run, which on a busy machine is the one nothing else interrupted
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const best = (xs) => Math.min(...xs);
    const keystroke = (value) => {
      const t0 = performance.now();
      box.value = value;
      box.dispatchEvent(new Event('input', { bubbles: true }));
      sidebar.getBoundingClientRect();
      return performance.now() - t0;
    };
    // A word typed letter by letter, then cleared: narrow results, then the whole tree again.
    const word = terms[Math.floor(terms.length / 3)].term.slice(0, 4);
    const typing = [];
    for (let r = 0; r < Math.ceil(runs / (word.length + 1)); r++) {
      for (let i = 1; i <= word.length; i++) typing.push(keystroke(word.slice(0, i)));
      typing.push(keystroke(''));
    }
    const select = [];
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      state.ui.selectedId = terms[(i * 37) % terms.length].id;
      state.ui.viewLang = null;
      app.render();
      document.getElementById('result').getBoundingClientRect();
      select.push(performance.now() - t0);
    }
    const links = document.querySelectorAll('#result a.term-link').length;
    return { typing: median(typing), select: median(select), typingBest: best(typing), selectBest: best(select), links, word };
  }, [list, RUNS]);
  await page.close();
  return out;
}

async function streaming() {
  const page = await browser.open(`${srv.url}/index.html`, {
    init: `localStorage.setItem('glossary_ui_v1', JSON.stringify({ seenSetup: true }));
      localStorage.setItem('glossary_config_v1', JSON.stringify({ guideStyle: 'off', keyMode: 'persist', apiBaseUrl: '${llm.base}' }));
      localStorage.setItem('glossary_secret_v1', 'sk-bench');`,
  });
  await waitForApp(page);
  const pieces = ['### 定义\n'];
  const unit = '流式输出的一小段文字，';
  let total = pieces[0].length;
  while (total < 10000) {
    const piece = unit.repeat(2);
    pieces.push(piece);
    total += piece.length;
  }
  llm.script('chat', { chunks: [...pieces.map((p) => sseBody([delta(p)])), sseBody(['[DONE]'])], gapMs: 2 });
  const out = await page.evaluate(async () => {
    const app = await import('/app.js');
    let renders = 0;
    app.register(() => { renders += 1; });
    let deltas = 0;
    let rendersAtFirst = -1;
    let rendersAtLast = -1;
    let lastRaw = '';
    const { updateStreamStatus } = await import('/ui/detail.js');
    // the page's own handling of a streamed piece (the status line), counted on the way
    app.usePage({
      streamed: (key, raw) => {
        deltas += 1;
        lastRaw = raw;
        if (rendersAtFirst < 0) rendersAtFirst = renders;
        rendersAtLast = renders;
        updateStreamStatus(raw);
      },
    });
    const { state } = await import('/core/state.js');
    app.generateFromText('流式');
    await new Promise((resolve) => {
      const poll = () => (state.job?.finishedAt && !app.runner.running ? resolve() : setTimeout(poll, 20));
      poll();
    });
    // the status line's own work per delta (clean and count the whole text), at the final length
    const host = document.getElementById('result');
    host.append(Object.assign(document.createElement('div'), { id: 'live-status' }));
    const t0 = performance.now();
    for (let i = 0; i < 100; i++) updateStreamStatus(lastRaw);
    const perDelta = (performance.now() - t0) / 100;
    return { deltas, renders: rendersAtLast - rendersAtFirst, perDelta, chars: lastRaw.length };
  });
  await page.close();
  return out;
}

try {
  const small = await measure(entries(100));
  const big = await measure(entries(10000));
  const fmt = (ms) => `${ms.toFixed(2)} ms`;
  const line = (what, med, top, base, note) => console.log(`${what}, 10 000 entries: median ${fmt(med)}, best ${fmt(top)} ` +
    `(goal <= ${GOAL_MS} ms: ${(med / GOAL_MS).toFixed(2)} of it; ${(med / base).toFixed(1)}x the 100-entry baseline ${fmt(base)}; ${note})`);
  line('search keystroke -> sidebar redrawn', big.typing, big.typingBest, small.typing, `typed "${big.word}"`);
  line('select a card (render + links)     ', big.select, big.selectBest, small.select, `${big.links} term links`);
  const s = await streaming();
  console.log(`streaming ${s.chars} characters in ${s.deltas} deltas: ${s.renders} renders while streaming (must be 0); ` +
    `status line ${s.perDelta.toFixed(3)} ms per delta`);
  if (s.renders !== 0) process.exitCode = 1;
} finally {
  await browser.close();
  await srv.close();
  await llm.close();
}

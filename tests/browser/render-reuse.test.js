// Redraws that keep what did not change: views skip renders that would draw the same, yet every
// change shows; the search box writes the UI state once typing pauses and when the page goes away;
// the search records built while the page is idle give the answers a cold search gives.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startAll, openApp, entry, stored, text, finishTest } from './support/gen.js';

let env;
let page;
before(async () => { env = await startAll(); });
after(async () => { await env?.close(); });
afterEach(async () => {
  await finishTest(page, env);
  page = null;
});

// Marks an element so a later look can tell whether it is still the same node.
const mark = (sel, name) => page.$eval(sel, (el, n) => { el.dataset.kept = n; }, name);
const kept = (sel) => page.$eval(sel, (el) => el.dataset.kept ?? null);

test('typing and counted views write once they pause, and a page going away writes what still waits', async () => {
  const seed = {
    glossary_config_v1: { language: 'zh', guideStyle: 'off' },
    glossary_ui_v1: { seenSetup: true, expanded: { term: true } },
    glossary_terms_v1: [entry('Alpha'), entry('Beta')],
  };
  page = await env.browser.open(`${env.srv.url}/index.html`, {
    clock: true,
    init: `(() => { const s = ${JSON.stringify(seed)}; for (const [k, v] of Object.entries(s)) localStorage.setItem(k, JSON.stringify(v)); })()`,
  });
  await page.waitForSelector('#sidebar .item');
  const { UI_WRITE_DELAY_MS } = await page.evaluate(() => import('/core/state.js').then((m) => ({ UI_WRITE_DELAY_MS: m.UI_WRITE_DELAY_MS })));
  const keyword = async () => (await stored(page, 'glossary_ui_v1')).keyword ?? null;
  const before = await keyword();

  await page.focus('#search');
  await page.keyboard.type('Alp');
  assert.equal(await text(page, '#sidebar .side-empty'), '1 条', 'every keystroke redraws at once');
  assert.equal(await keyword(), before, 'no write while typing');
  await page.clock.runFor(UI_WRITE_DELAY_MS + 10);
  assert.equal(await keyword(), 'Alp', 'one write once typing pauses');

  await page.keyboard.type('h');
  assert.equal(await keyword(), 'Alp');
  // a counted view waits the same way
  const views = async () => (await stored(page, 'glossary_terms_v1')).find((e) => e.id === 'id-Alpha').viewCount;
  await page.click('#sidebar .item[data-id="id-Alpha"]');
  assert.equal(await text(page, '#result .detail-title'), 'Alpha');
  assert.equal(await views(), 1, 'the count is not written during the click');
  await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
  assert.equal(await keyword(), 'Alph', 'written when the page goes away');
  assert.equal(await views(), 2, 'written when the page goes away');
  // the selection and the open categories, written with it, are untouched
  const ui = await stored(page, 'glossary_ui_v1');
  assert.deepEqual(ui.expanded, { term: true });
});

test('renders that change nothing leave the card and the home page alone; every change still shows', async () => {
  const a = entry('Alpha', { fields: { 定义: 'first text' } });
  const b = entry('Beta', { at: Date.now() - 60000 });
  page = await openApp(env, { terms: [a, b], ui: { selectedId: a.id, expanded: { term: true } } });
  await page.waitForSelector('#result .detail-title');
  await mark('#result .detail', 'card');
  await mark('#composer-input', 'input');
  await mark('#sidebar .item[data-id="id-Beta"]', 'row');

  // a keystroke redraws the sidebar only
  await page.fill('#search', 'Beta');
  assert.equal(await text(page, '#sidebar .side-empty'), '1 条');
  assert.equal(await kept('#result .detail'), 'card', 'the card is not rebuilt by a keystroke');
  assert.equal(await kept('#composer-input'), 'input');
  await page.fill('#search', '');
  assert.equal(await text(page, '#sidebar .item.active .t'), 'Alpha');

  // changes made in place, then a render: the card, the row and the search all follow
  const cases = [
    ['a section of the shown version edited in place', (e) => { e.versions.zh.定义 = 'second text'; }, '#result .field-body', 'second text'],
    ['a version replaced', (e) => { e.versions = { zh: { 定义: 'third text' } }; e.fields = e.versions.zh; }, '#result .field-body', 'third text'],
    ['the text renamed', (e) => { e.term = 'Alpha Prime'; }, '#result .detail-title', 'Alpha Prime'],
    ['the view count', (e) => { e.viewCount = 7; }, '#sidebar .item.active .m', '共 7 次'],
  ];
  for (const [what, change, sel, want] of cases) {
    await page.evaluate(async (fn) => {
      const { state } = await import('/core/state.js');
      // eslint-disable-next-line no-new-func
      new Function('e', fn)(state.terms.find((x) => x.id === 'id-Alpha'));
      (await import('/app.js')).render();
    }, `(${change})(e)`);
    assert.ok((await text(page, sel)).includes(want), what);
  }
  await page.fill('#search', 'third');
  assert.equal(await text(page, '#sidebar .item .t'), 'Alpha Prime', 'search sees the edit');
  await page.fill('#search', '');

  // selecting moves the highlight; rows that did not change stay the same nodes
  await mark('#sidebar .item[data-id="id-Beta"]', 'row');
  await page.click('#sidebar .item[data-id="id-Beta"]');
  await page.waitForFunction(() => document.querySelector('#result .detail-title')?.textContent === 'Beta');
  assert.deepEqual(await page.$$eval('#sidebar .item.active .t', (t) => t.map((x) => x.textContent)), ['Beta']);
  assert.match(await text(page, '#sidebar .item[data-id="id-Beta"] .m'), /共 2 次$/, 'the counted view shows in its row');
  assert.equal(await kept('#sidebar .item[data-id="id-Alpha"]'), null, 'the row that lost the highlight is drawn again');
  // the composer shows nothing of the entries: edits and counted views leave it as it was
  assert.equal(await kept('#composer-input'), 'input', 'the composer is not drawn again');

  // the home page: kept through keystrokes, drawn again when what it counts changes
  await page.click('.brand');
  await page.waitForSelector('#result .home-hero');
  await mark('#result .home', 'home');
  await page.fill('#search', 'Be');
  assert.equal(await kept('#result .home'), 'home', 'the count-up is not replayed by a keystroke');
  await page.evaluate(async () => {
    const { addTerm, saveTerms } = await import('/core/state.js');
    addTerm({ term: 'Gamma', fields: { 定义: 'g' } });
    saveTerms({ snapshot: false });
    (await import('/app.js')).render();
  });
  assert.equal(await kept('#result .home'), null, 'a new entry redraws the home page');
  await page.waitForFunction(() => document.querySelector('#result .home-big b')?.textContent === '3');
  await page.click('.brand');
  assert.equal(await kept('#result .home'), null);
});

test('a longer keyword that finds the same entries keeps the drawn list; other entries or none draw it again', async () => {
  const at = Date.now();
  const terms = [entry('Vector store', { at }), entry('Vector index', { at: at - 60000 }), entry('Cache', { at: at - 120000 })];
  page = await openApp(env, { terms, ui: { expanded: { term: true } } });
  await page.waitForSelector('#sidebar .item');
  const list = '#sidebar .side-results';
  const rows = () => page.$$eval(`${list} .item .t`, (t) => t.map((x) => x.textContent));
  await page.fill('#search', 'vec');
  await page.waitForSelector(`${list}[data-keyword="vec"]`, { state: 'attached' });
  await mark(list, 'list');
  await mark(`${list} .item`, 'row');

  await page.fill('#search', 'vector');
  await page.waitForSelector(`${list}[data-keyword="vector"]`, { state: 'attached' });
  assert.equal(await kept(list), 'list', 'the same entries: the list stays');
  assert.equal(await kept(`${list} .item`), 'row');
  assert.deepEqual(await rows(), ['Vector store', 'Vector index']);

  await page.fill('#search', 'vector s');
  await page.waitForSelector(`${list}[data-keyword="vector s"]`, { state: 'attached' });
  assert.equal(await kept(list), null, 'fewer entries: drawn again');
  assert.deepEqual(await rows(), ['Vector store']);

  // the message for a keyword that finds nothing names each keyword typed
  for (const kw of ['vector sx', 'vector sxy']) {
    await page.fill('#search', kw);
    await page.waitForSelector(`${list}[data-keyword="${kw}"]`, { state: 'attached' });
    assert.match(await text(page, '#sidebar .side-empty'), new RegExp(kw));
  }
});

test('after the idle warm-up a search answers as a cold one, also for an entry changed meanwhile', async () => {
  const words = ['vector', 'index', 'cache', '向量', 'Kernel'];
  const terms = Array.from({ length: 600 }, (_, i) => entry(`term ${i}`, {
    fields: { 定义: `${words[i % 5]} ${i}`, 案例: words[(i * 3) % 5] },
    at: Date.now() - i * 3600000,
  }));
  page = await openApp(env, { terms });
  const out = await page.evaluate(async (kws) => {
    const app = await import('/app.js');
    const S = await import('/core/state.js');
    const done = app.warmSearchIndex();
    S.state.terms[10].fields.定义 = 'kernel changed while warming';
    await done;
    const cold = (kw) => S.sortTerms(S.state.terms.filter((t) => [t.term, ...Object.values(t.fields), ...Object.values(t.versions).flatMap(Object.values)]
      .join(' ').toLowerCase().includes(kw.toLowerCase()))).map((t) => t.id);
    return kws.map((kw) => [kw, S.searchTerms(kw).map((t) => t.id), cold(kw)]);
  }, [...words, 'kernel changed', 'term 1']);
  for (const [kw, warm, cold] of out) {
    assert.ok(cold.length > 0, `precondition: "${kw}" matches`);
    assert.deepEqual(warm, cold, kw);
  }
});

test('the job panel keeps its rows through a keystroke and redraws the one whose item changed', async () => {
  const item = (term, status) => ({ term, categoryId: 'term', status, attempts: 1, error: null, errorKind: null, termId: null });
  const job = { id: 'j1', items: [item('One', 'done'), item('Two', 'done')], categoryId: 'term', lang: 'zh',
    createdAt: new Date().toISOString(), finishedAt: new Date().toISOString(), paused: false, aborted: false };
  page = await openApp(env, { terms: [entry('One'), entry('Two')], job });
  await page.waitForSelector('#job-panel .job-item');
  await mark('#job-panel .job-item', 'row');
  await page.fill('#search', 'On');
  assert.equal(await kept('#job-panel .job-item'), 'row', 'a keystroke leaves the rows alone');
  await page.evaluate(async () => {
    const { state } = await import('/core/state.js');
    Object.assign(state.job.items[0], { status: 'failed', error: 'boom', errorKind: 'network' });
    (await import('/app.js')).render();
  });
  assert.equal(await kept('#job-panel .job-item'), null, 'a changed item redraws the rows');
  assert.match(await text(page, '#job-panel .job-item .er'), /boom/);
  assert.match(await text(page, '#job-panel .st'), /1 条失败|失败/);
});

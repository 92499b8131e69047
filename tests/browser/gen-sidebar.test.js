// The sidebar: category blocks and age groups whose open state survives a reload, term rows,
// search with the offer to generate what is not there, saved articles, storage, resizing.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startAll, openApp, entry, stored, chatRequests, text, finishTest } from './support/gen.js';

let env;
let page;
before(async () => { env = await startAll(); });
after(async () => { await env?.close(); });
afterEach(async () => {
  await finishTest(page, env);
  page = null;
});

const LAST_YEAR = Date.now() - 400 * 86400000;
const blockState = (p) => p.$$eval('#sidebar .cat[data-cat]', (cats) => cats.map((c) => [
  c.dataset.cat, c.classList.contains('open'), c.querySelector('.count').textContent,
  [...c.querySelectorAll('.tg')].map((g) => [g.querySelector('.tg-head span').textContent, g.classList.contains('open'),
    [...g.querySelectorAll('.item .t')].map((t) => t.textContent)])]));

test('categories open by their head; age groups collapse per category; both survive a reload', async () => {
  const terms = [
    entry('NewTerm'), entry('OldTerm', { at: LAST_YEAR }), entry('Failing', { error: 'no_template', fields: {}, versions: {} }),
    entry('Seen', { viewCount: 5 }), entry('CodeNew', { categoryId: 'code' }),
  ];
  page = await openApp(env, { terms });
  const first = await blockState(page);
  assert.equal(first.length, 8, 'one block per category');
  assert.ok(first.every(([, open]) => !open), 'all closed at first');
  assert.deepEqual(first.slice(0, 4).map((b) => [b[0], b[2]]), [['term', '4'], ['word', '0'], ['abbr', '0'], ['code', '1']]);

  await page.click('#sidebar .cat[data-cat="term"] .cat-head');
  await page.click('#sidebar .cat[data-cat="code"] .cat-head');
  await page.click('#sidebar .cat[data-cat="word"] .cat-head');
  assert.equal(await text(page, '#sidebar .cat[data-cat="word"] .side-empty'), '这个分类下还没有词条');
  let blocks = await blockState(page);
  assert.deepEqual(blocks[0][3], [['今天', true, ['NewTerm', 'Failing', 'Seen']], ['更早', true, ['OldTerm']]]);
  assert.equal(await text(page, '#sidebar .tg .tg-head .n'), '3');
  const metas = await page.$$eval('#sidebar .cat[data-cat="term"] .item .m', (m) => m.map((x) => [x.textContent.replace(/^今天 \d\d:\d\d/, 'T'), x.className]));
  assert.deepEqual(metas.slice(0, 3), [['T · 共 1 次', 'm'], ['T · 失败', 'm badge-err'], ['T · 共 5 次', 'm']]);

  await page.click('#sidebar .cat[data-cat="term"] .tg[data-group="term:today"] .tg-head');
  blocks = await blockState(page);
  assert.deepEqual(blocks[0][3].map((g) => g.slice(0, 2)), [['今天', false], ['更早', true]]);
  assert.deepEqual(blocks[3][3].map((g) => g.slice(0, 2)), [['今天', true]], 'the other category keeps its group open');

  await page.reload();
  await page.waitForSelector('#sidebar .cat.open');
  blocks = await blockState(page);
  assert.deepEqual(blocks.filter((b) => b[1]).map((b) => b[0]), ['term', 'word', 'code']);
  assert.deepEqual(blocks[0][3].map((g) => g.slice(0, 2)), [['今天', false], ['更早', true]]);
  const ui = await stored(page, 'glossary_ui_v1');
  assert.deepEqual(ui.expanded, { term: true, code: true, word: true });
  assert.deepEqual(ui.collapsedGroups, { 'term:today': true });

  // a row selects its term and counts the view
  await page.click('#sidebar .item:has-text("OldTerm")');
  await page.waitForFunction(() => document.querySelector('#result .detail-title')?.textContent === 'OldTerm');
  assert.equal(await text(page, '#sidebar .item.active .t'), 'OldTerm');
  assert.match(await text(page, '#sidebar .item.active .m'), / · 共 2 次$/);
  await page.click('#sidebar .cat[data-cat="term"] .cat-head');
  assert.equal(await page.$('#sidebar .cat[data-cat="term"] .cat-body'), null, 'closed block has no body');
});

test('search lists matches from every version; no match offers to generate the keyword', async () => {
  const terms = [
    entry('Alpha', { versions: { zh: { 定义: 'a' }, en: { Definition: 'needle in english' } } }),
    entry('Beta', { fields: { 定义: 'NEEDLE inside' } }),
    entry('Gamma'),
  ];
  page = await openApp(env, { terms });
  await page.fill('#search', 'needle');
  await page.waitForFunction(() => document.querySelector('#sidebar .side-empty')?.textContent === '2 条');
  assert.deepEqual(await page.$$eval('#sidebar .item .t', (t) => t.map((x) => x.textContent)).then((l) => l.sort()), ['Alpha', 'Beta']);
  assert.equal(await page.$('#sidebar .cat[data-cat]'), null, 'the tree gives way to the results');

  await page.fill('#search', '   ');
  await page.waitForSelector('#sidebar .cat[data-cat="term"]');

  await page.fill('#search', '  Zeta  ');
  await page.waitForSelector('#sidebar .side-empty button');
  assert.equal(await page.$eval('#sidebar .side-empty div', (d) => d.textContent), '没有匹配「Zeta」的词条');
  assert.equal(await text(page, '#sidebar .side-empty button'), '用这个词直接生成一条');
  await page.evaluate(async () => {
    const { state } = await import('/core/state.js');
    state.ui.composerCategory = 'code';
  });
  await page.click('#sidebar .side-empty button');
  await page.waitForFunction(() => document.querySelector('#job-panel .st')?.textContent === '完成 1/1');
  assert.equal(await page.inputValue('#search'), '');
  assert.equal(await page.$eval('.search', (s) => s.classList.contains('has-value')), false);
  const made = (await stored(page, 'glossary_terms_v1')).find((e) => e.term === 'Zeta');
  assert.equal(made.categoryId, 'term', 'generated in the first category');
  assert.equal(chatRequests(env.llm).length, 1);
  assert.equal(await text(page, '#sidebar .cat.open[data-cat="term"] .item.active .t'), 'Zeta');
});

test('saved articles get their own section; the footer measures storage and warns above 70 %', async () => {
  const articles = [
    { id: 'a1', title: 'Attention paper', url: 'https://example.org/attn', text: 't', termCount: 4, createdAt: new Date().toISOString() },
    { id: 'a2', title: 'Notes', url: '', text: 'u', createdAt: new Date(LAST_YEAR).toISOString() },
  ];
  // about 3.6 MiB at two bytes per character
  const pad = 'x'.repeat(Math.round((3.6 * 1024 * 1024) / 2));
  page = await openApp(env, { extra: { glossary_articles_v1: articles, pad } });
  await page.waitForSelector('#sidebar .art-sec');
  assert.equal(await page.$eval('#sidebar .art-sec', (s) => s.className), 'cat art-sec open');
  assert.equal(await text(page, '#sidebar .art-sec .cat-head .name'), '文章');
  assert.equal(await text(page, '#sidebar .art-sec .cat-head .count'), '2');
  const rows = await page.$$eval('#sidebar .art-row', (r) => r.map((x) => [x.querySelector('.t').textContent,
    x.querySelector('.m').textContent.replace(/今天 \d\d:\d\d/, 'T').replace(/\d{4}-\d+-\d+/, 'D'), x.title]));
  assert.deepEqual(rows, [['Attention paper', '4 个词 · T', 'https://example.org/attn'], ['Notes', 'D', 'Notes']]);
  await page.click('#sidebar .art-sec .cat-head');
  assert.equal(await page.$('#sidebar .art-row'), null);
  assert.equal((await stored(page, 'glossary_ui_v1')).artOpen, false);

  const foot = await page.$eval('#sidebar .sidebar-foot', (f) => ({
    cls: f.className, lines: [...f.children].map((c) => c.textContent), bar: f.querySelector('.meter > div').style.width,
  }));
  assert.equal(foot.cls, 'sidebar-foot warn');
  assert.match(foot.lines[0], /^词库占用 3\.\d\d MB（SQLite 本机数据库）$/);
  assert.equal(foot.bar, '72%');
  assert.equal(foot.lines[2], '建议定期导出备份');
  assert.equal(foot.lines[3], 'N 新建 · F 搜索 · , 设置 · Esc 关闭');
});

test('no saved article, small storage: no article section and no warning', async () => {
  page = await openApp(env, { terms: [entry('One')] });
  assert.equal(await page.$('#sidebar .art-sec'), null);
  assert.equal(await page.$eval('#sidebar .sidebar-foot', (f) => f.className), 'sidebar-foot');
  assert.equal(await page.$$eval('#sidebar .sidebar-foot > div', (d) => d.length), 3);
  // storage grows: a render brings the new measure shortly after, without waiting for another one
  await page.evaluate(async () => {
    localStorage.setItem('pad', 'x'.repeat(2 * 1024 * 1024));
    (await import('/app.js')).render();
  });
  await page.waitForFunction(() => document.querySelector('#sidebar .sidebar-foot')?.classList.contains('warn'));
  assert.match(await text(page, '#sidebar .sidebar-foot > div'), /^词库占用 4\.\d\d MB/);
});

test('a long list draws the rows in view, follows the scroll and keeps its place across redraws', async () => {
  const terms = Array.from({ length: 1200 }, (_, i) => entry(`row-${String(i).padStart(4, '0')}`));
  page = await openApp(env, { terms, ui: { expanded: { term: true } } });
  await page.waitForSelector('#sidebar .item');
  const drawn = () => page.$$eval('#sidebar .item .t', (t) => t.map((x) => x.textContent));
  const first = await drawn();
  assert.ok(first.length > 5 && first.length < 100, `${first.length} rows drawn of 1200`);
  assert.equal(first[0], 'row-0000');
  const full = await page.$eval('#sidebar', (s) => s.scrollHeight);
  const pitch = await page.$$eval('#sidebar .item', (r) => r[1].getBoundingClientRect().top - r[0].getBoundingClientRect().top);
  assert.ok(full > 1200 * pitch, 'the spacers keep the full height');

  await page.$eval('#sidebar', (s) => { s.scrollTop = s.scrollHeight; });
  await page.waitForFunction(() => [...document.querySelectorAll('#sidebar .item .t')].some((t) => t.textContent === 'row-1199'));
  const bottom = await page.$eval('#sidebar .item:has-text("row-1199")', (r) => {
    const s = document.getElementById('sidebar').getBoundingClientRect();
    const b = r.getBoundingClientRect();
    return b.top >= s.top && b.bottom <= s.bottom + 1;
  });
  assert.ok(bottom, 'the last row is in view at the bottom');

  // the middle of the list, then a click on a row there: the redraw keeps the place
  await page.$eval('#sidebar', (s) => { s.scrollTop = s.scrollHeight / 2; });
  await page.waitForTimeout(100);
  const target = await page.$$eval('#sidebar .item .t', (t) => t[Math.floor(t.length / 2)].textContent);
  const before = await page.$eval('#sidebar', (s) => s.scrollTop);
  await page.click(`#sidebar .item:has-text("${target}")`);
  await page.waitForFunction((t) => document.querySelector('#result .detail-title')?.textContent === t, target);
  assert.equal(await page.$eval('#sidebar', (s) => s.scrollTop), before);
  assert.equal(await text(page, '#sidebar .item.active .t'), target);
  // search results use the same list
  await page.fill('#search', 'row-');
  await page.waitForFunction(() => document.querySelector('#sidebar .side-empty')?.textContent === '1200 条');
  assert.ok((await drawn()).length < 100);
});

test('the sidebar is resized by dragging the strip, within 200 to 480 px, and keeps its width', async () => {
  page = await openApp(env);
  const width = () => page.$eval('#sidebar', (s) => Math.round(s.getBoundingClientRect().width));
  assert.equal(await width(), 272);
  const drag = async (dx) => {
    const box = await (await page.$('#resizer')).boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + 100;
    await page.mouse.move(x, y);
    await page.mouse.down();
    assert.equal(await page.$eval('body', (b) => b.classList.contains('resizing')), true);
    await page.mouse.move(x + dx / 2, y);
    await page.mouse.move(x + dx, y);
    await page.mouse.up();
    assert.equal(await page.$eval('body', (b) => b.classList.contains('resizing')), false);
    assert.equal(await page.$eval('#resizer', (r) => r.classList.contains('dragging')), false);
  };
  await drag(60);
  assert.equal(await width(), 332);
  await drag(500);
  assert.equal(await width(), 480);
  await drag(-900);
  assert.equal(await width(), 200);
  await drag(100);
  assert.equal(await width(), 300);
  assert.equal((await stored(page, 'glossary_ui_v1')).sidebarWidth, 300);
  await page.reload();
  await page.waitForSelector('#sidebar .cat');
  assert.equal(await width(), 300);
});

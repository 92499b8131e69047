// The composer and the batch window: the preview chips, duplicate and risky marks, the keys,
// the counts on the button, the category chip menu and the tabs, and where each one differs.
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

const chips = (p, scope) => p.$$eval(`${scope} .chips .chip`, (cs) => cs.map((c) => [c.textContent,
  c.classList.contains('dup') ? 'dup' : '', c.title]));

test('the composer preview: chips only when the split changed the input, marks and the count', async () => {
  page = await openApp(env, { terms: [entry('React'), entry('Vue', { categoryId: 'code' })] });
  assert.equal(await page.$eval('#composer-input', (i) => i.placeholder), '输入词条，一行一个；支持批量');
  assert.equal(await text(page, '#composer .hint'), '⏎ 生成 · Shift+⏎ 换行');
  assert.equal(await text(page, '#composer .link-btn'), '从文章导入');
  const risky = '含 / 或 . 的词按完整词处理';
  const cases = [
    ['TCP/IP, 3.5', [['TCP/IP', '', risky], ['3.5', '', risky]], '生成 2', false],
    ['“Transformer”', [['Transformer', '', '']], '生成', false],
    ['Transformer', [], '生成', false],
    ['A,a,A', [['A', '', ''], ['a', '', '']], '生成 2', false],
    [' ,;|\n\t， ', [], '生成', true],
    ['React\nVue\nreact', [['React', 'dup', ''], ['Vue', '', ''], ['react', '', '']], '生成 3', false],
  ];
  for (const [input, want, label, disabled] of cases) {
    await page.fill('#composer-input', input);
    assert.deepEqual(await chips(page, '#composer'), want, JSON.stringify(input));
    assert.equal(await text(page, '#composer .btn-primary'), label);
    assert.equal(await page.$eval('#composer .btn-primary', (b) => b.disabled), disabled);
  }
  // a preview on show follows the glossary it checks against: an entry added meanwhile is marked
  await page.evaluate(async () => {
    const { addTerm, saveTerms } = await import('/core/state.js');
    addTerm({ term: 'Vue', categoryId: 'term', fields: { 定义: 'v' } });
    saveTerms({ snapshot: false });
    (await import('/app.js')).render();
  });
  assert.deepEqual(await chips(page, '#composer'), [['React', 'dup', ''], ['Vue', 'dup', ''], ['react', '', '']]);
  // delimiters only: Enter does nothing and the text stays
  await page.fill('#composer-input', ' ,; ');
  await page.press('#composer-input', 'Enter');
  assert.equal(await page.inputValue('#composer-input'), ' ,; ');
  assert.equal(await page.$eval('#job-panel', (p) => p.hidden), true);
  // Shift+Enter breaks the line, Escape empties
  await page.fill('#composer-input', 'one');
  await page.press('#composer-input', 'Shift+Enter');
  await page.type('#composer-input', 'two');
  assert.equal(await page.inputValue('#composer-input'), 'one\ntwo');
  const h = await page.$eval('#composer-input', (i) => parseFloat(i.style.height));
  assert.ok(h >= 46 && h <= 220, `height ${h}`);
  await page.press('#composer-input', 'Escape');
  assert.equal(await page.inputValue('#composer-input'), '');
  assert.deepEqual(await chips(page, '#composer'), []);
});

test('the category chip menu chooses the category at once and keeps the typed text through renders', async () => {
  page = await openApp(env, { ui: { composerCategory: 'gone' } });
  assert.equal(await text(page, '#composer .cat-chip .lbl'), '术语', 'an unknown category shows the first one');
  await page.fill('#composer-input', 'half typed');
  await page.click('#composer .cat-chip');
  const rows = await page.$$eval('#floating-menu button', (b) => b.map((x) => x.textContent));
  assert.deepEqual(rows, ['术语', '单词', '缩写', '代码', '产品/公司', '人物', '概念', '自定义']);
  await page.click('#floating-menu button:has-text("代码")');
  assert.equal(await text(page, '#composer .cat-chip .lbl'), '代码');
  assert.equal((await stored(page, 'glossary_ui_v1')).composerCategory, 'code', 'saved at once');
  assert.equal(await page.inputValue('#composer-input'), 'half typed');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'composer-input');
  await page.press('#composer-input', 'Enter');
  await page.waitForFunction(() => document.querySelector('#job-panel .st')?.textContent === '完成 1/1');
  assert.equal((await stored(page, 'glossary_terms_v1'))[0].categoryId, 'code');
});

test('the composer hides behind the article workbench and comes back with its text', async () => {
  page = await openApp(env);
  await page.fill('#composer-input', 'kept');
  await page.evaluate(async () => {
    const { state } = await import('/core/state.js');
    state.ui.view = 'reader';
    (await import('/app.js')).render();
  });
  assert.equal(await page.$eval('#composer', (c) => c.hidden), true);
  assert.equal(await page.$eval('#result', (c) => c.hidden), true);
  await page.evaluate(async () => {
    const { state } = await import('/core/state.js');
    state.ui.view = null;
    (await import('/app.js')).render();
  });
  assert.equal(await page.$eval('#composer', (c) => c.hidden), false);
  assert.equal(await page.inputValue('#composer-input'), 'kept');
});

test('the batch window: tabs, every term a chip, the fixed hint, and the keys that close or submit it', async () => {
  page = await openApp(env, { terms: [entry('Rust', { categoryId: 'code' })], ui: { composerCategory: 'gone' } });
  await page.click('#btn-new');
  await page.waitForSelector('.modal-wrap .modal');
  assert.equal(await text(page, '.modal .modal-head'), '批量生成');
  const tabs = await page.$$eval('.modal .tabs button', (b) => b.map((x) => [x.textContent, x.classList.contains('on')]));
  assert.equal(tabs.length, 8);
  assert.ok(tabs.every(([, on]) => !on), 'an unknown category marks no tab');
  assert.equal(await text(page, '.modal .modal-body > .hint'), '含 / 或 . 的词按完整词处理');
  await page.waitForFunction(() => document.activeElement?.classList.contains('textarea'));
  await page.keyboard.type('Rust');
  assert.deepEqual(await chips(page, '.modal'), [['Rust', '', '']], 'a single term is a chip too');
  assert.equal(await text(page, '.modal .modal-foot .btn-primary'), '生成');
  await page.click('.modal .tabs button:has-text("代码")');
  assert.deepEqual(await chips(page, '.modal'), [['Rust', 'dup', '']]);
  assert.deepEqual(await page.$$eval('.modal .tabs .on', (b) => b.map((x) => x.textContent)), ['代码']);
  // Escape closes and forgets
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.modal-wrap'), null);
  await page.keyboard.press('n');
  await page.waitForSelector('.modal-wrap');
  assert.equal(await page.$eval('.modal .textarea', (t) => t.value), '');
  // a click on the scrim closes too
  await page.mouse.click(5, 5);
  assert.equal(await page.$('.modal-wrap'), null);

  // Enter submits with the chosen category, which is kept in memory only
  await page.keyboard.press('n');
  await page.waitForSelector('.modal-wrap');
  await page.click('.modal .tabs button:has-text("单词")');
  await page.click('.modal .textarea');
  await page.keyboard.type('serendipity; ephemeral');
  assert.equal(await text(page, '.modal .modal-foot .btn-primary'), '生成 2');
  await page.keyboard.press('Enter');
  assert.equal(await page.$('.modal-wrap'), null);
  await page.waitForFunction(() => document.querySelector('#job-panel .st')?.textContent === '完成 2/2');
  const made = (await stored(page, 'glossary_terms_v1')).filter((e) => e.categoryId === 'word').map((e) => e.term).sort();
  assert.deepEqual(made, ['ephemeral', 'serendipity']);
  assert.equal(chatRequests(env.llm).length, 2);
  assert.equal(await text(page, '#composer .cat-chip .lbl'), '单词');
});

test('the batch window ignores an empty submit and typing "n" inside it', async () => {
  page = await openApp(env);
  await page.keyboard.press('n');
  await page.waitForSelector('.modal-wrap');
  await page.waitForFunction(() => document.activeElement?.classList.contains('textarea'));
  await page.keyboard.type(' ; ');
  assert.equal(await page.$eval('.modal .modal-foot .btn-primary', (b) => b.disabled), true);
  await page.keyboard.press('Control+Enter');
  assert.ok(await page.$('.modal-wrap'), 'still open');
  await page.keyboard.type('nn');
  assert.equal(await page.$$eval('.modal-wrap', (w) => w.length), 1);
  assert.equal(await page.$eval('.modal .textarea', (t) => t.value), ' ; nn');
  await page.click('.modal .btn-ghost');
  assert.equal(await page.$('.modal-wrap'), null);
});

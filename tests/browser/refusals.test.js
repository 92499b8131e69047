// What the page refuses, as a user meets it: moving a card into a category that already holds the
// same text, a key holding a character no request can carry (typed, or stored by an earlier run),
// and the failed-list file of a job, one line per failed item with its kind and reason.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { startAll, openApp, entry, stored, chatRequests, text, toastText, delta, finishTest } from './support/gen.js';

let env;
let page;
before(async () => { env = await startAll(); });
after(async () => { await env?.close(); });
afterEach(async () => {
  await finishTest(page, env);
  page = null;
});

const state = (p, expr) => p.evaluate(async (e) => {
  const { state: s } = await import('/core/state.js');
  return JSON.parse(JSON.stringify(new Function('state', `return ${e}`)(s)));
}, expr);

test('a move into a category that holds the same text is refused, names that card and opens it; nothing changes', async () => {
  const mine = entry('React', { id: 'r-term', categoryId: 'term' });
  const there = entry('React', { id: 'r-code', categoryId: 'code', fields: { 定义: '代码里的那张' } });
  page = await openApp(env, { terms: [mine, there, entry('Vue', { categoryId: 'code' })], ui: { selectedId: 'r-term' } });
  await page.waitForSelector('#result .detail-actions');
  const before = await stored(page, 'glossary_terms_v1');

  await page.click('#result .cat-chip');
  await page.click('#floating-menu button:text-is("代码")');
  await toastText(page, '「代码」里已有「React」，没有移动打开它');
  assert.equal(await text(page, '#result .cat-chip'), '术语', 'the card stays where it was');
  assert.deepEqual(await stored(page, 'glossary_terms_v1'), before);
  assert.equal(await state(page, 'state.terms.find((t) => t.id === "r-term").categoryId'), 'term');

  await page.click('#toast .toast-action');
  await page.waitForFunction(() => document.querySelector('#result .field-body')?.textContent === '代码里的那张');
  assert.equal(await state(page, 'state.ui.selectedId'), 'r-code');
  assert.equal(await text(page, '#result .cat-chip'), '代码');

  // into a category without that text the move goes through and is stored
  await page.click('#result .cat-chip');
  await page.click('#floating-menu button:text-is("概念")');
  await page.waitForFunction(() => document.querySelector('#result .cat-chip')?.textContent === '概念');
  assert.equal((await stored(page, 'glossary_terms_v1')).find((t) => t.id === 'r-code').categoryId, 'concept');
});

test('a typed key with a character no request can carry is refused in the drawer, which says why; a clean one is saved', async () => {
  page = await openApp(env, { secret: 'sk-before' });
  await page.click('#btn-settings');
  await page.waitForSelector('#settings.open #api-key');
  await page.fill('#api-key', 'sk-abc\u200bdef');
  await page.press('#api-key', 'Tab');
  await page.waitForFunction(() => document.getElementById('key-status')?.textContent !== '');
  assert.equal(await text(page, '#key-status'),
    'Key 里有无法随请求发送的字符（第 7 个字符 U+200B），多半是复制时带上的；请删掉后重新粘贴。这次没有保存');
  assert.equal(await page.$eval('#key-status', (e) => e.className), 'status err');
  assert.equal(await state(page, 'state.secret'), 'sk-before', 'the key in use is unchanged');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('glossary_secret_v1')), 'sk-before');

  await page.fill('#api-key', '  sk-clean  ');
  await page.press('#api-key', 'Tab');
  await toastText(page, '已保存');
  assert.equal(await text(page, '#key-status'), '');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('glossary_secret_v1')), 'sk-clean');
});

test('a stored key that cannot be sent fails the job at once as a key problem: no request, no retries', async () => {
  page = await openApp(env, { secret: 'sk-abc\u00a0def' });
  await page.fill('#composer-input', 'alpha\nbeta');
  await page.click('#composer .btn-primary');
  await page.waitForFunction(() => document.querySelector('#job-panel .st')?.textContent === '完成 0/2 · 1 条失败');
  const noKey = '还没配置 API Key —— 请在设置里选「用内置免费额度」，或选「用自己的 Key」并填入';
  assert.deepEqual(await page.$$eval('#job-panel .job-item .er', (rs) => rs.map((r) => r.textContent)), [noKey, '等待中']);
  assert.deepEqual(await state(page, 'state.job.items.map((i) => [i.errorKind, i.attempts])'), [['no_key', 1], [null, 0]]);
  assert.equal(chatRequests(env.llm).length, 0);
  assert.equal(env.llm.requests.length, 0, 'nothing left the page');
});

test('the failed-list file holds one line per failed item: term, kind, reason, tab-separated', async () => {
  page = await openApp(env, { secret: 'sk-x' });
  env.llm.script('chat',
    { events: [delta('I will not use headings.'), '[DONE]'] },
    { status: 401, json: { error: { message: 'Incorrect API key provided' } } });
  await page.fill('#composer-input', 'alpha\nbeta\ngamma');
  await page.click('#composer .btn-primary');
  await page.waitForFunction(() => document.querySelector('#job-panel .st')?.textContent === '完成 0/3 · 2 条失败');
  const [dl] = await Promise.all([page.waitForEvent('download'), page.click('#job-panel .job-foot button:text-is("导出失败清单")')]);
  assert.equal(dl.suggestedFilename(), 'vorlen-failed.txt');
  const lines = (await readFile(await dl.path(), 'utf8')).split('\n').map((l) => l.split('\t'));
  assert.deepEqual(lines, [
    ['alpha', 'no_template', '模型没有按模板输出（缺少 ### 标题）'],
    ['beta', 'auth', 'API Key 无效或已过期，请在设置里重新填一次'],
  ]);
});

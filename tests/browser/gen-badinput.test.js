// Input the page must survive: an answer without headings, a rejected key in the middle of a batch,
// an answer of a megabyte, terms of 500 characters and a paste of 10 000 lines.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startAll, openApp, stored, chatRequests, text, toastText, delta, sseBody, finishTest } from './support/gen.js';

let env;
let page;
before(async () => { env = await startAll(); });
after(async () => { await env?.close(); });
afterEach(async () => {
  await finishTest(page, env);
  page = null;
});

const panelRows = (p) => p.$$eval('#job-panel .job-item', (rs) => rs.map((r) => [
  r.querySelector('.nm').textContent, r.querySelector('.er').textContent]));

test('an answer without headings fails its item and makes no entry', async () => {
  page = await openApp(env);
  env.llm.script('chat', { events: [delta('Sure! Here is some prose about it, but no template at all.'), '[DONE]'] });
  await page.fill('#composer-input', 'Prose');
  await page.press('#composer-input', 'Enter');
  await toastText(page, '完成，1 条失败');
  assert.deepEqual(await panelRows(page), [['Prose', '模型没有按模板输出（缺少 ### 标题）']]);
  assert.equal(await page.$eval('#job-panel .er', (e) => e.title), '模型没有按模板输出（缺少 ### 标题）');
  assert.deepEqual(await stored(page, 'glossary_terms_v1'), []);
  await page.waitForSelector('#result .home');
  assert.equal(chatRequests(env.llm).length, 1, 'not retried');
});

test('a rejected key in the middle of a batch keeps what was made and stops the rest', async () => {
  page = await openApp(env);
  env.llm.script('chat',
    { events: [delta('### 定义\none'), '[DONE]'] },
    { status: 401, json: { error: { message: 'x'.repeat(300) } } });
  await page.fill('#composer-input', 'one\ntwo\nthree\nfour');
  await page.press('#composer-input', 'Enter');
  await page.waitForFunction(() => document.querySelector('#job-panel .st')?.textContent === '完成 1/4 · 1 条失败');
  assert.deepEqual(await panelRows(page), [
    ['one', '已完成'], ['two', 'API Key 无效或已过期，请在设置里重新填一次'], ['three', '等待中'], ['four', '等待中'],
  ]);
  assert.deepEqual((await stored(page, 'glossary_terms_v1')).map((e) => e.term), ['one']);
  await page.waitForTimeout(200);
  assert.equal(chatRequests(env.llm).length, 2);
  const job = await stored(page, 'glossary_job_v1');
  assert.equal(job.aborted, true);
  assert.ok(job.finishedAt);
  assert.ok(!JSON.stringify(job).includes('xxxxxxxxxx'), 'the server body is never kept or shown');
});

test('an answer of a megabyte streams, becomes an entry and renders', async () => {
  page = await openApp(env);
  const line = '这是一行很长的说明文字，用来把回答撑到一兆字节。'.repeat(4) + '\n';
  const body = line.repeat(Math.ceil((1024 * 1024) / line.length));
  const pieces = [];
  for (let i = 0; i < body.length; i += 64 * 1024) pieces.push(sseBody([delta((i === 0 ? '### 定义\n' : '') + body.slice(i, i + 64 * 1024))]));
  pieces.push(sseBody(['[DONE]']));
  env.llm.script('chat', { chunks: pieces, gapMs: 10 });
  await page.fill('#composer-input', 'Huge');
  await page.press('#composer-input', 'Enter');
  await page.waitForSelector('#result .detail-actions', { timeout: 60000 });
  assert.equal(await text(page, '#result .detail-title'), 'Huge');
  const shown = await page.$eval('#result .field-body', (b) => b.textContent.length);
  assert.ok(shown > 1000000, `rendered ${shown} characters`);
  const saved = (await stored(page, 'glossary_terms_v1'))[0];
  assert.equal(saved.fields.定义.length, body.trim().length);
  const job = await stored(page, 'glossary_job_v1');
  assert.equal(job.items[0].status, 'done');
  assert.equal(job.items[0].result, undefined, 'the stored job does not carry a second copy');
});

test('terms of 500 characters are generated and shown whole, cut only by the layout', async () => {
  page = await openApp(env);
  const long = 'L' + 'o'.repeat(498) + 'g';
  await page.fill('#composer-input', long);
  assert.deepEqual(await page.$$eval('#composer .chip', (c) => c.length), 0);
  await page.press('#composer-input', 'Enter');
  await page.waitForSelector('#result .detail-actions');
  const title = await page.$eval('#result .detail-title', (t) => ({ text: t.textContent, tip: t.title, cut: t.scrollWidth > t.clientWidth }));
  assert.deepEqual(title, { text: long, tip: long, cut: true });
  const sent = chatRequests(env.llm)[0].json.messages[1].content;
  assert.ok(sent.includes(long));
  const row = await page.$eval('#sidebar .item.active .t', (t) => ({ len: t.textContent.length, cut: t.scrollWidth > t.clientWidth }));
  assert.deepEqual(row, { len: 500, cut: true });
  const side = await page.$eval('#sidebar', (s) => Math.round(s.getBoundingClientRect().width));
  assert.equal(side, 272, 'the long row does not widen the sidebar');
  assert.equal((await stored(page, 'glossary_terms_v1'))[0].term, long);
});

test('a paste of 10 000 lines previews every term, starts one job and closes cleanly', async () => {
  page = await openApp(env);
  const lines = Array.from({ length: 10000 }, (_, i) => `term-${i}`);
  await page.$eval('#composer-input', (el, value) => {
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, lines.join('\n'));
  assert.equal(await page.$$eval('#composer .chip', (c) => c.length), 10000);
  assert.equal(await text(page, '#composer .btn-primary'), '生成 10000');
  const h = await page.$eval('#composer-input', (i) => parseFloat(i.style.height));
  assert.equal(h, 220, 'the input stops growing');
  await page.click('#composer .btn-primary');
  await page.waitForSelector('#job-panel .job-item');
  assert.equal(await page.$$eval('#job-panel .job-item', (r) => r.length), 300);
  await page.waitForFunction(() => /^完成 [1-9]\d*\/10000$/.test(document.querySelector('#job-panel .st')?.textContent || ''));
  await page.click('#job-panel .job-foot .btn-ghost');
  assert.equal(await page.$eval('#job-panel', (p) => p.hidden), true);
  await page.waitForTimeout(300);
  const calls = chatRequests(env.llm).length;
  await page.waitForTimeout(500);
  assert.equal(chatRequests(env.llm).length, calls, 'closing the job stopped it');
  assert.equal(await stored(page, 'glossary_job_v1'), null);
  const made = await stored(page, 'glossary_terms_v1');
  assert.ok(made.length >= 1 && made.length <= calls, `${made.length} entries for ${calls} calls`);
  assert.deepEqual(made.map((e) => e.term).sort(), lines.slice(0, made.length).sort());
});

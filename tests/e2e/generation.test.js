// The core flow once in the real window: a term typed into the composer streams into the waiting
// view, becomes the selected card, and is a row of the database file afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWithOwnKey, stopRun, liveTerms, waitDb } from './support/app.js';
import { card } from './support/fixtures.js';
import { KEY } from './support/webdriver.js';

let llm;
let profile;
let app;

before(async () => ({ llm, profile, app } = await startWithOwnKey('generation')));
after(() => stopRun({ llm, profile, app }));

test('a typed term streams into the waiting view, then is the selected card and a database row', async () => {
  // slow enough pieces that the waiting view and its count are seen
  llm.script('chat', card({ 定义: '检索增强生成：先检索资料，再让模型据此作答。', 通俗解释: '开卷考试。' }, { gapMs: 700 }));
  await app.type('#composer-input', `RAG${KEY.enter}`);
  await app.waitSelector('#result .detail.streaming #live-status');
  assert.equal(await app.text('#result .detail-title'), 'RAG');
  await app.waitFor("return /已输出 \\d+ 字 · \\d+s/.test(document.getElementById('live-status')?.textContent || '')",
    { timeout: 20000, what: 'the streamed count' });
  await app.screenshot('generation-waiting-zh');

  await app.waitSelector('#result .detail:not(.streaming) .detail-actions', { timeout: 30000 });
  assert.deepEqual(await app.texts('#result .field-label'), ['定义', '通俗解释']);
  assert.equal(await app.text('#sidebar .cat.open[data-cat="term"] .item.active .t'), 'RAG');
  const row = await waitDb(() => liveTerms(profile).find((r) => r.term === 'RAG'), { what: 'the RAG row' });
  assert.equal(row.category_id, 'term');
  assert.equal(row.lang, 'zh');
  assert.deepEqual(row.fields, { 定义: '检索增强生成：先检索资料，再让模型据此作答。', 通俗解释: '开卷考试。' });
  const chat = llm.requests.find((r) => r.route === 'chat');
  assert.equal(chat.headers.authorization, 'Bearer sk-e2e-generation');
  await app.screenshot('generation-card-zh');
});

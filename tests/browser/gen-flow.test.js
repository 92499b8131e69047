// Generating cards end to end in the page: type a term and watch it stream, batches with existing
// terms, the notes for near matches, a batch stopped by a bad key, pause and resume, big jobs.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  startAll, openApp, entry, stored, slowCard, chatRequests, text, toastText, delta, sseBody,
  finishTest,
} from './support/gen.js';

let env;
let page;
before(async () => { env = await startAll(); });
after(async () => { await env?.close(); });
afterEach(async () => {
  await finishTest(page, env);
  page = null;
});

// Counts renders from inside the page, through the controller's own registry, and records every
// text the status line shows with the number of renders so far.
async function countRenders(p) {
  await p.evaluate(async () => {
    const app = await import('/app.js');
    window.__renders = 0;
    window.__statuses = [];
    app.register(() => { window.__renders += 1; });
    new MutationObserver(() => {
      const el = document.getElementById('live-status');
      const last = window.__statuses.at(-1);
      if (el && el.textContent && el.textContent !== last?.text) {
        window.__statuses.push({ text: el.textContent, renders: window.__renders });
      }
    }).observe(document.getElementById('result'), { subtree: true, childList: true, characterData: true });
  });
}

test('typing a term shows the waiting view, counts the streamed text without rendering, then the saved card', async () => {
  page = await openApp(env);
  await countRenders(page);
  env.llm.script('chat', {
    chunks: [
      sseBody([delta('<think>let me see')]), sseBody([delta('</think>')]),
      sseBody([delta('### 定义\n检索增强生成')]), sseBody([delta('，先检索再生成。\n\n### 通俗解释\n')]),
      sseBody([delta('**开卷考试**')]), sseBody(['[DONE]']),
    ],
    gapMs: 250,
  });
  await page.fill('#composer-input', 'RAG');
  await page.press('#composer-input', 'Enter');
  assert.equal(await page.inputValue('#composer-input'), '', 'input emptied');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'composer-input', 'focus stays');

  await page.waitForSelector('#result .detail.streaming #live-status');
  assert.equal(await text(page, '#result .detail-title'), 'RAG');
  assert.equal(await text(page, '#result .detail-meta'), '术语 · 生成中…');
  assert.equal(await page.$$eval('#result .skeleton .sk-bar', (bars) => bars.map((b) => b.style.width).join()), '92%,78%,86%,54%');
  assert.equal(await text(page, '#result .hint'), '首次生成通常需要 15–30 秒，请稍候');

  // "定义\n检索增强生成，先检索再生成。\n\n通俗解释\n开卷考试": 28 characters once the bold part is in
  await page.waitForSelector('#result .detail:not(.streaming) .detail-actions');
  const seen = await page.evaluate(() => window.__statuses);
  const counts = seen.filter((s) => /已输出/.test(s.text));
  assert.ok(seen.some((s) => /^模型正在思考… · \ds$/.test(s.text)), 'thinking shown first: ' + JSON.stringify(seen));
  assert.ok(counts.length >= 2, 'the count grows: ' + JSON.stringify(seen));
  for (const s of counts) assert.match(s.text, /^生成中… 已输出 \d+ 字 · \ds$/);
  assert.match(counts.at(-1).text, /已输出 28 字/);
  assert.equal(new Set(counts.map((s) => s.renders)).size, 1, 'streaming never renders: ' + JSON.stringify(seen));

  assert.equal(await text(page, '#result .detail-title'), 'RAG');
  const fields = await page.$$eval('#result .field', (els) => els.map((f) => [
    f.querySelector('.field-label').textContent, f.querySelector('.field-body').innerHTML]));
  assert.deepEqual(fields, [
    ['定义', '<p class="md-p">检索增强生成，先检索再生成。</p>'],
    ['通俗解释', '<p class="md-p"><strong>开卷考试</strong></p>'],
  ]);
  // selected in the sidebar, its category opened
  assert.equal(await text(page, '#sidebar .cat.open[data-cat="term"] .item.active .t'), 'RAG');
  // and saved
  const terms = await stored(page, 'glossary_terms_v1');
  assert.equal(terms.length, 1);
  assert.equal(terms[0].term, 'RAG');
  assert.equal(terms[0].lang, 'zh');
  const ui = await stored(page, 'glossary_ui_v1');
  assert.equal(ui.selectedId, terms[0].id);
  assert.equal(ui.expanded.term, true);
  await toastText(page, '全部完成');
  assert.equal(await text(page, '#job-panel .st'), '完成 1/1');
  const sent = chatRequests(env.llm)[0];
  assert.equal(sent.headers.authorization, 'Bearer sk-test');
  assert.match(sent.json.messages[1].content, /RAG/);
});

test('a batch with an existing and a new term opens nothing new, generates the new one and selects it', async () => {
  page = await openApp(env, { terms: [entry('React')] });
  env.llm.script('chat', slowCard('Vue', { gapMs: 20 }));
  await page.click('#sidebar .cat-head');
  await page.focus('body');
  await page.keyboard.press('n');
  await page.waitForSelector('.modal-wrap .modal textarea.textarea');
  await page.waitForFunction(() => document.activeElement?.classList.contains('textarea'));
  await page.keyboard.type('React');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('Vue');
  const chips = await page.$$eval('.modal .chips .chip', (cs) => cs.map((c) => [c.textContent, c.classList.contains('dup')]));
  assert.deepEqual(chips, [['React', true], ['Vue', false]]);
  assert.equal(await text(page, '.modal .modal-foot .btn-primary'), '生成 2');
  await page.keyboard.press('Control+Enter');
  assert.equal(await page.$('.modal-wrap'), null, 'window closed');

  await page.waitForFunction(() => document.querySelector('#job-panel .st')?.textContent === '完成 1/2 · 1 条已存在');
  await page.waitForSelector('#result .detail:not(.streaming) .detail-actions');
  assert.equal(await text(page, '#result .detail-title'), 'Vue');
  assert.equal(await text(page, '#sidebar .item.active .t'), 'Vue');
  assert.deepEqual(await page.$$eval('#job-panel .job-item', (rows) => rows.map((r) => [
    r.querySelector('.nm').textContent, r.querySelector('.er').textContent])), [['React', '已跳过'], ['Vue', '已完成']]);
  await toastText(page, '全部完成');
  assert.equal(chatRequests(env.llm).length, 1);
  const names = (await stored(page, 'glossary_terms_v1')).map((e) => e.term).sort();
  assert.deepEqual(names, ['React', 'Vue']);
});

test('near matches open the existing entry with a note; an exact match opens it silently', async () => {
  const cases = [
    { input: 'react', cat: 'term', note: '「React」已存在（大小写不同视为不同词条），已为你打开' },
    { input: 'React', cat: 'code', note: '「React」已存在于「术语」分类，已为你打开（要新建请用顶部 ＋ 批量面板）' },
    { input: 'React', cat: 'term', note: '' },
  ];
  page = await openApp(env, { terms: [entry('React'), entry('Go', { categoryId: 'code' })] });
  for (const c of cases) {
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await page.evaluate(async ({ cat }) => {
      const { state, saveUi } = await import('/core/state.js');
      state.ui.selectedId = 'id-Go';
      state.ui.composerCategory = cat;
      saveUi();
      (await import('/app.js')).render();
    }, c);
    await page.fill('#composer-input', c.input);
    await page.press('#composer-input', 'Enter');
    await page.waitForFunction(() => document.querySelector('#result .detail-title')?.textContent === 'React');
    await page.waitForFunction(() => document.querySelector('#job-panel .st')?.textContent === '完成 0/1 · 1 条已存在');
    await page.waitForTimeout(50);
    assert.equal(await text(page, '#toast'), c.note, `${c.input} in ${c.cat}`);
  }
  assert.equal(chatRequests(env.llm).length, 0);
  // every item existed: only Close remains
  assert.deepEqual(await page.$$eval('#job-panel .job-foot button', (bs) => bs.map((b) => b.textContent)), ['关闭']);
  assert.equal(await page.$eval('#job-panel .bar > div', (b) => b.style.width), '100%');
});

test('a batch stopped by a rejected key is retried after the key is fixed', async () => {
  page = await openApp(env, { secret: 'sk-wrong' });
  env.llm.script('chat', { status: 401, json: { error: { message: 'Incorrect API key provided: sk-wrong' } } });
  await page.fill('#composer-input', 'alpha\nbeta\ngamma');
  await page.click('#composer .btn-primary');
  await page.waitForFunction(() => document.querySelector('#job-panel .job-foot .btn-primary')?.textContent === '重试失败项 (1)');
  const rows = await page.$$eval('#job-panel .job-item', (rs) => rs.map((r) => [
    r.querySelector('.dot-s').className, r.querySelector('.er').textContent, r.querySelector('.er').title]));
  const authText = 'API Key 无效或已过期，请在设置里重新填一次';
  assert.deepEqual(rows, [
    ['dot-s failed', authText, authText],
    ['dot-s waiting', '等待中', ''],
    ['dot-s waiting', '等待中', ''],
  ]);
  assert.equal(await text(page, '#job-panel .st'), '完成 0/3 · 1 条失败');
  assert.deepEqual(await page.$$eval('#job-panel .job-foot button', (bs) => bs.map((b) => b.textContent)),
    ['重试失败项 (1)', '暂停', '导出失败清单', '回填输入框', '关闭']);
  assert.equal(chatRequests(env.llm).length, 1, 'the batch stopped');

  await page.evaluate(async () => {
    const { state } = await import('/core/state.js');
    state.secret = 'sk-right';
  });
  await page.click('#job-panel .job-foot .btn-primary');
  await page.waitForFunction(() => document.querySelector('#job-panel .st')?.textContent === '完成 3/3');
  await toastText(page, '全部完成');
  assert.deepEqual(chatRequests(env.llm).map((r) => r.headers.authorization),
    ['Bearer sk-wrong', 'Bearer sk-right', 'Bearer sk-right', 'Bearer sk-right']);
  assert.deepEqual(await page.$$eval('#job-panel .job-foot button', (bs) => bs.map((b) => b.textContent)), ['关闭']);
  assert.equal(await page.$eval('#job-panel .dot-s', (d) => d.className), 'dot-s done');
  await page.click('#job-panel .job-foot .btn-ghost');
  assert.equal(await page.$eval('#job-panel', (p) => p.hidden), true);
  assert.equal(await stored(page, 'glossary_job_v1'), null);
});

test('pausing lets the running item finish and starts nothing until resumed', async () => {
  page = await openApp(env);
  env.llm.script('chat', slowCard('one', { gapMs: 500 }), slowCard('two', { gapMs: 5 }));
  await page.fill('#composer-input', 'one, two');
  await page.press('#composer-input', 'Enter');
  await page.waitForFunction(() => document.querySelector('#job-panel .job-item .dot-s.running'));
  await page.click('#job-panel .job-foot button:has-text("暂停")');
  await page.waitForFunction(() => document.querySelector('#job-panel .st')?.textContent === '完成 1/2');
  await page.waitForTimeout(600);
  assert.equal(chatRequests(env.llm).length, 1, 'no new item while paused');
  assert.equal(await page.$eval('#job-panel .job-head .dot-s', (d) => d.className), 'dot-s waiting');
  assert.deepEqual(await page.$$eval('#job-panel .job-foot button', (bs) => bs.map((b) => b.textContent)), ['继续', '关闭']);
  await page.click('#job-panel .job-foot button:has-text("继续")');
  await page.waitForFunction(() => document.querySelector('#job-panel .st')?.textContent === '完成 2/2');
  assert.equal(chatRequests(env.llm).length, 2);
});

test('a job of 350 items draws 300 rows while the head and the bar count all of them', async () => {
  const items = Array.from({ length: 350 }, (_, i) => ({
    term: `term-${i}`, categoryId: 'term', status: i < 200 ? 'done' : i < 210 ? 'failed' : 'waiting',
    attempts: i < 210 ? 1 : 0, error: i >= 200 && i < 210 ? '服务端暂时出问题了，稍后重试一次' : null,
    errorKind: i >= 200 && i < 210 ? 'server' : null, termId: null, materialized: i < 200,
  }));
  const job = { id: 'big', createdAt: new Date().toISOString(), categoryId: 'term', lang: 'zh', paused: false,
    aborted: false, items, focusKey: 'term-0\u0000term' };
  page = await openApp(env, { job });
  await page.waitForSelector('#job-panel .job-item');
  assert.equal(await page.$$eval('#job-panel .job-item', (r) => r.length), 300);
  assert.equal(await text(page, '#job-panel .st'), '完成 200/350 · 10 条失败');
  assert.equal(await page.$eval('#job-panel .bar > div', (b) => b.style.width), '60%');
  assert.equal(await page.$eval('#job-panel .job-item:last-child .nm', (n) => n.textContent), 'term-299');
  // restored after a restart: nothing runs until the user resumes
  assert.deepEqual(await page.$$eval('#job-panel .job-foot button', (bs) => bs.map((b) => b.textContent)),
    ['重试失败项 (10)', '继续', '导出失败清单', '回填输入框', '关闭']);
  await page.waitForTimeout(300);
  assert.equal(chatRequests(env.llm).length, 0);
  // folding leaves the head and the bar
  await page.click('#job-panel .job-head .icon-btn');
  assert.equal(await page.$eval('#job-panel', (p) => p.classList.contains('min')), true);
  assert.equal(await page.$eval('#job-panel .job-body', (b) => getComputedStyle(b).display), 'none');
  await page.click('#job-panel .job-head .ttl');
  assert.equal(await page.$eval('#job-panel', (p) => p.classList.contains('min')), false);
});

test('a restart during a generation shows the job paused, without a waiting view, and resumes it', async () => {
  page = await openApp(env);
  env.llm.script('chat', slowCard('first', { gapMs: 400, stall: true }));
  await page.fill('#composer-input', 'first\nsecond');
  await page.press('#composer-input', 'Enter');
  await page.waitForSelector('#live-status');
  await page.evaluate(async () => {
    const { state } = await import('/core/state.js');
    state.ui.translating = 'gone';
    (await import('/core/state.js')).saveUi();
  });
  await page.reload();
  await page.waitForSelector('#job-panel .job-item');
  assert.equal(await page.$('#live-status'), null, 'no stale waiting view');
  assert.deepEqual(await page.$$eval('#job-panel .job-item .er', (e) => e.map((x) => x.textContent)), ['等待中', '等待中']);
  assert.equal((await stored(page, 'glossary_ui_v1')).translating, null);
  await page.click('#job-panel .job-foot button:has-text("继续")');
  await page.waitForFunction(() => document.querySelector('#job-panel .st')?.textContent === '完成 2/2');
  const names = (await stored(page, 'glossary_terms_v1')).map((e) => e.term).sort();
  assert.deepEqual(names, ['first', 'second']);
});

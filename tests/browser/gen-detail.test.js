// The term detail view: what it shows for a card, editing in the viewed language, translation and
// the version switch, copy, delete, regenerate, term links, and which item's waiting view it shows.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  startAll, openApp, entry, stored, slowCard, chatRequests, text, toastText, delta, usageChunk, finishTest,
} from './support/gen.js';

let env;
let page;
before(async () => {
  env = await startAll();
  await env.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.srv.url });
});
after(async () => { await env?.close(); });
afterEach(async () => {
  await finishTest(page, env);
  page = null;
});

const fieldTexts = (p) => p.$$eval('#result .field', (els) => els.map((f) => [
  f.querySelector('.field-label').textContent, f.querySelector('.field-body').textContent]));

test('a card: title, meta line, category, duration and usage chips, labelled fields with Markdown and links', async () => {
  const rag = entry('RAG', {
    fields: { 定义: '用 **检索** 增强 LLM 生成', 'Layperson\'s Explanation': '- 一\n- 二', 历史: '' },
    usage: { prompt_tokens: 1000, completion_tokens: 234, total_tokens: 1234 },
    generationMs: 12345, viewCount: 3,
  });
  page = await openApp(env, { terms: [rag, entry('LLM'), entry('X')], ui: { selectedId: rag.id } });
  await page.waitForSelector('#result .detail-actions');
  assert.equal(await text(page, '#result .detail-title'), 'RAG');
  assert.equal(await page.$('#result .lang-switch'), null, 'one language: no switch');
  assert.deepEqual(await page.$$eval('#result .detail-meta span', (s) => s.map((x) => x.textContent.replace(/\d+:\d+|\d+-\d+/, 'T'))),
    ['创建于 今天 T', '最后查看 今天 T', '共 3 次']);
  assert.match(await text(page, '#result .cat-chip'), /^术语$/);
  const stats = await page.$$eval('#result .detail-stats .stat', (s) => s.map((x) => x.textContent));
  assert.deepEqual(stats, ['创建用时 12.3 秒', `消耗 ${(1234).toLocaleString()}精确值↑1000 ↓234`]);
  assert.equal(await page.$eval('#result .detail-stats .stat:last-child', (s) => s.title), '本次请求服务端返回的真实用量');
  assert.equal(await page.$eval('#result .tag-mini', (s) => s.className), 'tag-mini tag-ok');
  // empty sections are skipped; labels follow the heading table
  assert.deepEqual(await page.$$eval('#result .field-label', (l) => l.map((x) => x.textContent)), ['定义', '通俗解释']);
  assert.equal(await page.$eval('#result .field-body[data-field="定义"]', (b) => b.innerHTML),
    '<p class="md-p">用 <strong>检索</strong> 增强 <a class="term-link" href="#" data-term-id="id-LLM" title="LLM">LLM</a> 生成</p>');
  assert.equal(await page.$$eval('#result .field-body li', (l) => l.length), 2);
  assert.deepEqual(await page.$$eval('#result .detail-actions button', (b) => b.map((x) => x.textContent)),
    ['编辑', '重新生成', '复制', '不再复习', '删除']);

  // a term link selects its entry
  await page.click('#result a.term-link');
  await page.waitForFunction(() => document.querySelector('#result .detail-title')?.textContent === 'LLM');
  assert.equal((await stored(page, 'glossary_ui_v1')).selectedId, 'id-LLM');
});

test('usage chips: cached, partial, and no usage at all', async () => {
  const cases = [
    [{ total_tokens: 50, cached: true }, ['50', '缓存命中', 'tag-mini tag-ok']],
    [{ total_tokens: 99, prompt_tokens: 10, completion_tokens: 5 }, ['99', '部分数据', 'tag-mini tag-warn']],
    [null, ['—', null, null]],
  ];
  const terms = cases.map(([usage], i) => entry(`U${i}`, { usage }));
  page = await openApp(env, { terms });
  for (let i = 0; i < cases.length; i++) {
    await page.evaluate(async (id) => (await import('/app.js')).select(id), `id-U${i}`);
    const got = await page.$eval('#result .detail-stats .stat:last-child', (s) => [
      s.querySelector('b').textContent, s.querySelector('.tag-mini')?.textContent ?? null, s.querySelector('.tag-mini')?.className ?? null]);
    assert.deepEqual(got, cases[i][1], JSON.stringify(cases[i][0]));
  }
});

test('editing while viewing the English version saves into that version only', async () => {
  const e = entry('缓存', {
    fields: { 定义: '中文定义', 案例: '中文案例' },
    versions: { zh: { 定义: '中文定义', 案例: '中文案例' }, en: { Definition: 'English definition', Example: 'English example' } },
    versionMeta: { en: { origin: 'translated', ms: 800, at: new Date().toISOString(), usage: { total_tokens: 7 } } },
  });
  page = await openApp(env, { terms: [e], ui: { selectedId: e.id } });
  await page.waitForSelector('#result .lang-switch');
  assert.deepEqual(await page.$$eval('#result .lang-btn', (b) => b.map((x) => [x.textContent, x.classList.contains('on')])),
    [['中', true], ['EN', false]]);
  await page.click('#result .lang-btn:has-text("EN")');
  assert.deepEqual(await fieldTexts(page), [['定义', 'English definition'], ['案例', 'English example']]);
  assert.equal(await text(page, '#result .detail-stats .stat:first-child'), '翻译用时 800 毫秒');
  await page.click('#result .detail-actions button:has-text("编辑")');
  assert.equal(await page.$$eval('#result .field-body[contenteditable="true"]', (b) => b.length), 2);
  assert.equal(await text(page, '#result .detail-actions button:first-child'), '保存');
  await page.click('#result .field-body[data-field="Definition"]');
  await page.keyboard.press('End');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('Second **line**.');
  await page.click('#result .detail-actions button:has-text("保存")');
  await toastText(page, '已保存');
  const saved = (await stored(page, 'glossary_terms_v1'))[0];
  assert.deepEqual(saved.versions.en, { Definition: 'English definition\nSecond **line**.', Example: 'English example' });
  assert.deepEqual(saved.fields, { 定义: '中文定义', 案例: '中文案例' });
  assert.deepEqual(saved.versions.zh, saved.fields);
  // still on the English version, out of edit mode, Markdown rendered again
  assert.equal(await page.$('#result [contenteditable]'), null);
  assert.match(await page.$eval('#result .field-body[data-field="Definition"]', (b) => b.innerHTML), /<strong>line<\/strong>/);
  await page.click('#result .lang-btn:has-text("中")');
  assert.deepEqual(await fieldTexts(page), [['定义', '中文定义'], ['案例', '中文案例']]);
});

test('what is typed into a card being edited survives redraws of other changes, and is saved', async () => {
  const a = entry('编辑中', { fields: { 定义: '原来的定义' } });
  const b = entry('别的词条', { fields: { 定义: '另一个' } });
  page = await openApp(env, { terms: [a, b], ui: { selectedId: a.id } });
  await page.click('#result .detail-actions button:has-text("编辑")');
  await page.click('#result .field-body[data-field="定义"]');
  await page.keyboard.press('End');
  await page.keyboard.type('，又加了一句');
  // a change elsewhere, saved and drawn while the card is edited (as a job's last save would be)
  await page.evaluate(async (id) => {
    const st = await import('/core/state.js');
    st.updateTerm(id, { pinned: true });
    await st.saveTerms({ snapshot: false });
    (await import('/app.js')).render();
  }, b.id);
  assert.equal(await page.$eval('#result .field-body[data-field="定义"]', (x) => x.textContent), '原来的定义，又加了一句');
  await page.click('#result .detail-actions button:has-text("保存")');
  await toastText(page, '已保存');
  assert.equal((await stored(page, 'glossary_terms_v1')).find((e) => e.id === a.id).fields.定义, '原来的定义，又加了一句');
  assert.equal(await page.$('#result [contenteditable]'), null, 'drawn again once saved');
});

test('translating a Chinese card in the English interface adds an English version and switches to it', async () => {
  const e = entry('向量数据库', { fields: { 定义: '存向量的库', 历史: '近几年' } });
  page = await openApp(env, { terms: [e], ui: { selectedId: e.id }, config: { language: 'en' } });
  await page.waitForSelector('#result .lang-hint');
  assert.equal(await text(page, '#result .lang-hint span'), 'This entry is in 中文');
  assert.equal(await text(page, '#result .lang-hint button'), 'Translate into English');
  // the Chinese sections show below the hint, labelled in English
  assert.deepEqual(await fieldTexts(page), [['Definition', '存向量的库'], ['历史', '近几年']]);
  const answer = {
    events: [delta('### Definition\nA store for vectors.\n\n'), delta('### History\nRecent.'),
      usageChunk({ prompt_tokens: 20, completion_tokens: 8, total_tokens: 28 }), '[DONE]'],
    delayMs: 400,
  };
  env.llm.script('chat', answer);
  await page.click('#result .lang-hint button');
  await page.waitForFunction(() => document.querySelector('#result .lang-hint button')?.disabled === true);
  assert.equal(await text(page, '#result .lang-hint button'), 'Translating…');
  await toastText(page, 'Translated');
  await page.waitForSelector('#result .lang-switch');
  assert.equal(await page.$('#result .lang-hint'), null);
  assert.deepEqual(await page.$$eval('#result .lang-btn', (b) => b.map((x) => [x.textContent, x.classList.contains('on')])),
    [['中', false], ['EN', true]]);
  assert.deepEqual(await fieldTexts(page), [['Definition', 'A store for vectors.'], ['History', 'Recent.']]);
  assert.match(await text(page, '#result .detail-stats .stat:first-child'), /^Translation time /);
  assert.match(await text(page, '#result .detail-stats .stat:last-child'), /^Tokens 28exact↑20 ↓8$/);
  const sent = chatRequests(env.llm)[0].json.messages.map((m) => m.content).join('\n');
  assert.match(sent, /Definition/);
  assert.match(sent, /历史/);
  await page.click('#result .lang-btn:has-text("中")');
  assert.deepEqual(await fieldTexts(page), [['Definition', '存向量的库'], ['历史', '近几年']]);
  assert.match(await text(page, '#result .detail-stats .stat:first-child'), /^Generation /);
  const saved = (await stored(page, 'glossary_terms_v1'))[0];
  assert.equal(saved.lang, 'zh');
  assert.deepEqual(saved.fields, { 定义: '存向量的库', 历史: '近几年' });
  assert.equal(saved.versionMeta.en.origin, 'translated');
});

test('a failed translation leaves the hint and says why', async () => {
  const e = entry('图谱');
  page = await openApp(env, { terms: [e], ui: { selectedId: e.id }, config: { language: 'en' } });
  env.llm.script('chat', { events: [delta('No headings here.'), '[DONE]'] });
  await page.click('#result .lang-hint button');
  await toastText(page, 'Translation failed：Model did not follow the template (no ### headings)');
  assert.equal(await text(page, '#result .lang-hint button'), 'Translate into English');
  assert.equal((await stored(page, 'glossary_terms_v1'))[0].versions.en, undefined);
});

test('copy puts the main version on the clipboard as Markdown', async () => {
  const e = entry('Token', {
    fields: { 定义: '最小单位', 案例: '' },
    versions: { zh: { 定义: '最小单位', 案例: '' }, en: { Definition: 'smallest unit' } },
  });
  page = await openApp(env, { terms: [e], ui: { selectedId: e.id, viewLang: 'en' } });
  await page.click('#result .detail-actions button:has-text("复制")');
  await toastText(page, '已复制');
  const clip = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(clip, '# Token\n\n## 定义\n\n最小单位\n\n## 案例\n\n');
});

test('delete asks first, then removes the card and shows the home page', async () => {
  const e = entry('Agent');
  page = await openApp(env, { terms: [e, entry('Tool')], ui: { selectedId: e.id } });
  await page.click('#result .detail-actions .btn-danger');
  await page.waitForSelector('.modal-wrap .modal');
  assert.equal(await text(page, '.modal .modal-head'), '删除「Agent」？');
  assert.equal(await text(page, '.modal .modal-body'), '此操作不可恢复，词条将从本地词库中移除。');
  await page.click('.modal .btn-ghost');
  assert.equal(await text(page, '#result .detail-title'), 'Agent', 'cancel keeps it');
  await page.click('#result .detail-actions .btn-danger');
  await page.click('.modal .modal-foot .btn-primary');
  await toastText(page, '删除');
  await page.waitForSelector('#result .home');
  assert.deepEqual((await stored(page, 'glossary_terms_v1')).map((t) => t.term), ['Tool']);
  assert.equal((await stored(page, 'glossary_ui_v1')).selectedId, null);
});

test('regenerate asks for confirmation, then replaces the sections in place', async () => {
  const e = entry('MoE', { viewCount: 4, versions: { zh: { 定义: 'MoE 的定义', 通俗解释: 'MoE 的通俗解释' }, en: { Definition: 'en' } } });
  page = await openApp(env, { terms: [e], ui: { selectedId: e.id } });
  await page.click('#result .detail-actions button:has-text("重新生成")');
  await page.waitForSelector('.modal-wrap');
  assert.equal(await text(page, '.modal .modal-head'), '将用 AI 重新生成这条词条？');
  assert.equal(await text(page, '.modal .modal-body'), 'MoE');
  assert.deepEqual(await page.$$eval('.modal .modal-foot button', (b) => b.map((x) => x.textContent)), ['取消', '生成']);
  env.llm.script('chat', slowCard('MoE 新', { headings: ['定义'], gapMs: 150 }));
  await page.click('.modal .modal-foot .btn-primary');
  await page.waitForSelector('#live-status');
  assert.equal(await text(page, '#result .detail-title'), 'MoE');
  await page.waitForSelector('#result .detail-actions');
  assert.deepEqual(await fieldTexts(page), [['定义', 'MoE 新：定义']]);
  const saved = await stored(page, 'glossary_terms_v1');
  assert.equal(saved.length, 1);
  assert.equal(saved[0].id, e.id);
  assert.equal(saved[0].viewCount, 4);
  assert.deepEqual(saved[0].versions.en, { Definition: 'en' });
});

test('a term stored with an error shows the reason and keeps its actions', async () => {
  const e = entry('Broken', { fields: {}, versions: {}, error: 'no_template' });
  page = await openApp(env, { terms: [e], ui: { selectedId: e.id } });
  await page.waitForSelector('#result .field-error');
  assert.equal(await text(page, '#result .field-error'), '⚠ 生成失败：模型没有按模板输出（缺少 ### 标题）');
  assert.equal(await page.$('#result .lang-hint'), null);
  assert.equal(await page.$$eval('#result .detail-actions button', (b) => b.length), 5);
});

test('which item the waiting view follows: nothing selected, the focus item, another running item', async () => {
  const a = entry('A');
  page = await openApp(env, { terms: [a] });
  const state = (job) => page.evaluate(async (j) => {
    const app = await import('/app.js');
    app.state.job = j;
    app.render();
  }, job);
  const item = (term, status) => ({ term, categoryId: 'term', status, attempts: 0, error: null, errorKind: null, termId: null });
  const cases = [
    { selected: null, focus: 'C', running: 'C', shows: 'C' },
    { selected: 'id-A', focus: 'B', running: 'B', shows: 'B' },
    { selected: 'id-A', focus: 'B', running: 'C', shows: 'A' },
  ];
  for (const c of cases) {
    await page.evaluate(async (id) => { (await import('/app.js')).state.ui.selectedId = id; }, c.selected);
    await state({ id: 'j', categoryId: 'term', lang: 'zh', paused: false, aborted: false,
      focusKey: `${c.focus}\u0000term`, items: [item('B', c.running === 'B' ? 'running' : 'waiting'), item('C', c.running === 'C' ? 'running' : 'waiting')] });
    assert.equal(await text(page, '#result .detail-title'), c.shows, JSON.stringify(c));
    assert.equal(!!(await page.$('#live-status')), c.shows !== 'A');
  }
  await state(null);
});

test('stream cleaning counts only what the model has written', async () => {
  page = await openApp(env);
  const cases = [
    ['', ''],
    ['<think>still thinking', ''],
    ['<think a="1">x</think>### 定义\n**粗体** `code`', '定义\n粗体 code'],
    ['<THINKING>\nmany\nlines\n</THINKING>answer', 'answer'],
    ['<reasoning>r</reasoning><reflection>q</reflection>ok', 'ok'],
    ['preamble ### 定义\nx', '定义\nx'],
    ['### 定义\nx\n#### sub\ny', '定义\nx\nsub\ny'],
    ['done <reasoning>unterminated', 'done'],
  ];
  const got = await page.evaluate(async (cs) => {
    const { cleanStream } = await import('/ui/detail.js');
    return cs.map(([raw]) => cleanStream(raw));
  }, cases);
  assert.deepEqual(got, cases.map((c) => c[1]));
});

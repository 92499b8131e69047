// The article workbench in the real window: a pasted article and a Word document become candidate
// terms, the ticked ones one batch job, and the results rows of the database; the articles go to
// the library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import {
  startWithOwnKey, stopRun, startApp, liveTerms, kv, waitDb, KEY,
} from './support/app.js';
import { card, extraction, docx } from './support/fixtures.js';

const ARTICLE = '向量数据库把文本切块后做嵌入，检索时按余弦相似度召回最相近的片段，再交给大模型生成答案，这就是 RAG 的基本流程。';
const DOC_PARAGRAPHS = ['Raft 是一种分布式一致性协议。', '它用领导者选举和日志复制保证多数派一致。'];

let llm;
let profile;
let app;

before(async () => ({ llm, profile, app } = await startWithOwnKey('article')));
after(() => stopRun({ llm, profile, app }));

// The workbench keeps its last step; from the candidate list the back button leads to the input.
const openWorkbench = async () => {
  await app.clickText('#composer .link-btn', '从文章导入');
  await app.waitSelector('#reader .reader-body');
  if (await app.js("return !!document.querySelector('#reader .reader-picks')")) await app.click('#reader .reader-back');
  await app.waitSelector('#reader-text');
};

test('a pasted article becomes candidates, and the ticked ones become cards', async () => {
  await openWorkbench();
  await app.screenshot('reader-input-zh-light');
  // pasted through the clipboard, as a user does
  await app.jsAsync('await navigator.clipboard.writeText(args[0])', ARTICLE);
  await app.click('#reader-text');
  const area = await app.s.find('#reader-text');
  await app.s.type(area, `${KEY.control}v${KEY.null}`);
  let pasted = await app.js("return document.getElementById('reader-text').value");
  if (pasted !== ARTICLE) {
    // no clipboard on this display: type it instead
    await app.s.clear(area);
    await app.s.type(area, ARTICLE);
    pasted = await app.js("return document.getElementById('reader-text').value");
  }
  assert.equal(pasted, ARTICLE);
  // digit grouping follows the web view's locale
  const cap = await app.js('return (20000).toLocaleString()');
  await app.waitText('#reader .reader-count', `${ARTICLE.length} / ${cap}`);

  llm.script('chat', extraction([['向量数据库', '存向量、按相似度检索的数据库'], ['RAG', '检索增强生成']]));
  await app.clickText('#reader .reader-find', '找出术语');
  await app.waitSelector('#reader .reader-picks');
  assert.ok((await app.text('#reader .reader-picks')).includes('找到 2 个术语'));
  assert.deepEqual(await app.js("return [...document.querySelectorAll('#reader .reader-pick input')].map((b) => b.checked)"), [true, true]);
  const extract = llm.requests.filter((r) => r.route === 'chat').at(-1);
  assert.ok(extract.json.messages[1].content.includes(ARTICLE), 'the article is sent for extraction');
  await app.screenshot('reader-picking-zh-light');

  llm.script('chat',
    card({ 定义: '向量数据库存放嵌入向量。', 通俗解释: '按意思找东西的仓库。' }),
    card({ 定义: 'RAG 即检索增强生成。', 通俗解释: '开卷考试。' }));
  await app.clickText('#reader .reader-generate', '生成选中的 2 条');
  await app.toast('已开始生成 2 条词条');
  await app.waitText('#job-panel .job-head .st', '完成 2/2', { timeout: 30000 });
  await waitDb(() => liveTerms(profile).length === 2, { what: 'two rows' });
  assert.deepEqual(liveTerms(profile).map((r) => r.term).sort(), ['RAG', '向量数据库']);
  const articles = await waitDb(() => kv(profile, 'glossary_articles_v1')?.length === 1 && kv(profile, 'glossary_articles_v1'), { what: 'the article' });
  assert.equal(articles[0].text, ARTICLE);
  assert.equal(articles[0].termCount, 2);
});

test('a Word document is read into the workbench and its terms generated', async () => {
  const file = join(profile.root, '分布式笔记.docx');
  await writeFile(file, docx(DOC_PARAGRAPHS));
  // the finished job's panel stays until closed; closed, it leaves the workbench's buttons free
  await app.clickText('#job-panel .job-foot button', '关闭');
  await app.s.waitFor("return document.getElementById('job-panel').hidden", { what: 'the panel to go' });
  await openWorkbench();
  const chooser = await app.s.find('#reader .reader-file-input');
  await app.s.type(chooser, file);
  const text = DOC_PARAGRAPHS.join('\n');
  await app.waitFor("return document.getElementById('reader-text')?.value.includes('Raft')", { what: 'the document text' });
  const value = await app.js("return document.getElementById('reader-text').value");
  assert.ok(DOC_PARAGRAPHS.every((p) => value.includes(p)), value);
  assert.equal(await app.text('#reader .reader-status'), `已读取 分布式笔记.docx · ${value.length} 字`);
  assert.ok(value.length >= text.length - 1);

  llm.script('chat', extraction([['Raft', '分布式一致性协议'], ['RAG', '检索增强生成']]));
  // A redraw landing between press and release replaces the button and the click is lost, as it
  // would be for a person; press again until the extraction has visibly started.
  for (let tries = 1; ; tries++) {
    await app.clickText('#reader .reader-find', '找出术语');
    try {
      await app.waitFor(`const find = document.querySelector('#reader .reader-find');
        return !!document.querySelector('#reader .reader-picks') || !find || find.textContent.trim() !== '找出术语'`,
      { timeout: 3000, what: 'the extraction to start' });
      break;
    } catch (e) {
      if (tries >= 3) throw e;
    }
  }
  try {
    await app.waitSelector('#reader .reader-picks');
  } catch (e) {
    const seen = await app.js(`return { status: document.querySelector('#reader .reader-status')?.textContent,
      find: document.querySelector('#reader .reader-find')?.textContent,
      text: document.getElementById('reader-text')?.value.length }`);
    const chats = llm.requests.filter((r) => r.route === 'chat').length;
    throw new Error(`${e.message}; workbench ${JSON.stringify(seen)}; chat requests ${chats}`);
  }
  // RAG is in the glossary already: marked and left unticked
  const picks = await app.js(`return [...document.querySelectorAll('#reader .reader-pick')]
    .map((p) => [p.classList.contains('exists'), p.querySelector('input').checked])`);
  assert.deepEqual(picks, [[false, true], [true, false]]);
  llm.script('chat', card({ 定义: 'Raft 是分布式一致性协议。', 通俗解释: '大家投票选班长。' }));
  await app.clickText('#reader .reader-generate', '生成选中的 1 条');
  await waitDb(() => liveTerms(profile).some((r) => r.term === 'Raft'), { what: 'the Raft row' });
  const library = kv(profile, 'glossary_articles_v1');
  assert.equal(library.length, 2);
  assert.ok(library.some((a) => a.title === '分布式笔记'), JSON.stringify(library.map((a) => a.title)));
});

test('a saved article is deleted after the confirmation and stays deleted after a restart', async () => {
  if (await app.js("return !document.getElementById('reader').hidden")) await app.click('#reader .reader-close');
  const before = kv(profile, 'glossary_articles_v1');
  const doomed = before.find((a) => a.title === '分布式笔记');
  assert.ok(doomed, JSON.stringify(before.map((a) => a.title)));
  await app.click(`#sidebar .art-del[data-id="${doomed.id}"]`);
  await app.waitSelector('.modal-wrap');
  assert.equal(await app.text('.modal-head'), '删除「分布式笔记」？');
  await app.clickText('.modal-foot button', '删除');
  await waitDb(() => kv(profile, 'glossary_articles_v1')?.length === before.length - 1, { what: 'the article gone from the database' });
  await app.close();
  app = await startApp(profile);
  await app.waitSelector('#sidebar .art-row');
  const shown = await app.js("return [...document.querySelectorAll('#sidebar .art-row')].map((r) => r.dataset.id)");
  assert.deepEqual(shown, before.filter((a) => a.id !== doomed.id).map((a) => a.id));
  assert.ok(!kv(profile, 'glossary_articles_v1').some((a) => a.id === doomed.id));
});

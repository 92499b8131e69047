// The glossary as a user works it in the real window, checked in the database file: a batch with
// a failure and its retry, translation, editing, moving, deleting and restoring, the JSON export
// in the Downloads folder, and a restart that keeps selection, open categories and the job panel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import {
  startWithOwnKey, stopRun, startApp, sql, liveTerms, waitDb,
  waitForFile,
} from './support/app.js';
import { card, offTemplate } from './support/fixtures.js';

let llm;
let profile;
let app;

before(async () => ({ llm, profile, app } = await startWithOwnKey('glossary')));
after(() => stopRun({ llm, profile, app }));

const rowOf = (term) => liveTerms(profile).find((r) => r.term === term);
const jobSummary = () => app.text('#job-panel .job-head .st');

test('a batch with a failure, then a retry of the failed term', async () => {
  llm.script('chat',
    card({ 定义: 'Kubernetes 是容器编排系统。', 通俗解释: '管一大群集装箱的港口调度。' }),
    offTemplate(),
    card({ 定义: 'Terraform 是基础设施即代码工具。', 通俗解释: '用配置文件盖房子。' }));
  await app.click('#btn-new');
  await app.waitSelector('.modal textarea');
  await app.type('.modal textarea', 'Kubernetes, Docker, Terraform');
  await app.waitText('.modal .modal-foot .btn-primary', '生成 3');
  await app.click('.modal .modal-foot .btn-primary');

  await app.waitText('#job-panel .job-head .st', '完成 2/3 · 1 条失败', { timeout: 30000 });
  const rows = await app.js(`return [...document.querySelectorAll('#job-panel .job-item')]
    .map((r) => [r.querySelector('.nm').textContent, r.querySelector('.er').textContent])`);
  assert.deepEqual(rows.map(([nm]) => nm), ['Kubernetes', 'Docker', 'Terraform']);
  assert.equal(rows[0][1], '已完成');
  assert.ok(rows[1][1].startsWith('模型没有按模板输出（缺少 ### 标题）'), rows[1][1]);
  assert.equal(rows[2][1], '已完成');
  await waitDb(() => liveTerms(profile).length === 2, { what: 'two rows' });
  assert.deepEqual(liveTerms(profile).map((r) => r.term).sort(), ['Kubernetes', 'Terraform']);
  await app.screenshot('glossary-job-failed-zh');

  // the retry asks the provider again; its default answer follows the template
  await app.clickText('#job-panel .job-foot button', '重试失败项 (1)');
  await app.waitText('#job-panel .job-head .st', '完成 3/3', { timeout: 30000 });
  const docker = await waitDb(() => rowOf('Docker'), { what: 'the Docker row' });
  assert.equal(docker.category_id, 'term');
  assert.ok(Object.keys(docker.fields).length >= 2, JSON.stringify(docker.fields));
  const chats = llm.requests.filter((r) => r.route === 'chat');
  assert.equal(chats.length, 4);
  assert.ok(chats.every((r) => r.headers.authorization === 'Bearer sk-e2e-glossary'));
});

test('translating a card adds an English version beside the Chinese one', async () => {
  // the panel stays (a finished job is kept until closed); folded, it covers nothing
  await app.foldJobPanel();
  await app.openCategory('term');
  const id = rowOf('Kubernetes').id;
  await app.click(`.cat[data-cat="term"] .item[data-id="${id}"]`);
  await app.waitText('#result .detail-title', 'Kubernetes');

  await app.openDrawer();
  await app.clickText('#settings .seg button', 'English');
  await app.closeDrawer();
  await app.waitText('#result .lang-hint button', 'Translate into English');
  assert.ok((await app.text('#result .lang-hint')).startsWith('This entry is in 中文'));

  llm.script('chat', card({ Definition: 'Kubernetes is a container orchestrator.', 'Plain explanation': 'A harbour master for containers.' }));
  await app.click('#result .lang-hint button');
  await app.toast('Translated');
  const row = await waitDb(() => { const r = rowOf('Kubernetes'); return r.versions.en ? r : null; }, { what: 'the English version' });
  assert.deepEqual(Object.values(row.versions.en), ['Kubernetes is a container orchestrator.', 'A harbour master for containers.']);
  assert.equal(row.fields['定义'], 'Kubernetes 是容器编排系统。', 'the Chinese version stays');
  assert.equal(JSON.parse(row.version_meta).en.origin, 'translated');
  const shown = await app.texts('#result .field-body');
  assert.deepEqual(shown, ['Kubernetes is a container orchestrator.', 'A harbour master for containers.']);

  await app.openDrawer();
  await app.clickText('#settings .seg button', '中文');
  await app.closeDrawer();
  await app.waitText('#result .field-body[data-field="定义"]', 'Kubernetes 是容器编排系统。');
});

test('editing a section saves the new text in its row', async () => {
  await app.clickText('#result .detail-actions button', '编辑');
  const body = '#result .field-body[data-field="定义"][contenteditable="true"]';
  await app.fillEditable(body, 'Kubernetes：自动部署、扩缩和管理容器的开源系统。');
  await app.clickText('#result .detail-actions button', '保存');
  await app.toast('已保存');
  const row = await waitDb(() => { const r = rowOf('Kubernetes'); return r.fields['定义'].startsWith('Kubernetes：') ? r : null; }, { what: 'the edit' });
  assert.equal(row.fields['定义'], 'Kubernetes：自动部署、扩缩和管理容器的开源系统。');
  assert.equal(row.fields['通俗解释'], '管一大群集装箱的港口调度。', 'the other section is untouched');
  assert.equal(await app.text('#result .field-body[data-field="定义"]'), 'Kubernetes：自动部署、扩缩和管理容器的开源系统。');
});

test('moving a card to another category changes its row', async () => {
  await app.click('#result .cat-chip');
  await app.clickText('.menu button', '概念');
  const row = await waitDb(() => { const r = rowOf('Kubernetes'); return r.category_id === 'concept' ? r : null; }, { what: 'the move' });
  assert.equal(row.deleted_at, null);
  await app.waitFor(`return !!document.querySelector('.cat[data-cat="concept"] .cat-head .count')
    && document.querySelector('.cat[data-cat="concept"] .cat-head .count').textContent === '1'`, { what: 'the concept count' });
});

test('deleting a card soft-deletes its row, and the restore in the drawer brings it back', async () => {
  const id = rowOf('Terraform').id;
  await app.openCategory('term');
  await app.click(`.item[data-id="${id}"]`);
  await app.waitText('#result .detail-title', 'Terraform');
  await app.clickText('#result .detail-actions button', '删除');
  await app.waitText('.modal .modal-head', '删除「Terraform」？');
  await app.clickText('.modal .modal-foot button', '删除');
  await app.toast('删除');
  await waitDb(() => sql(profile, `SELECT deleted_at FROM terms WHERE id='${id}'`)[0]?.deleted_at, { what: 'the soft delete' });
  assert.equal(rowOf('Terraform'), undefined);
  assert.equal(await app.js("return !!document.querySelector('#result .detail-title')"), false, 'the home page shows');

  await app.openDrawer();
  await app.click('#restore-snapshot');
  await app.clickText('.modal .modal-foot button', '恢复到上一版');
  await waitDb(() => rowOf('Terraform'), { what: 'the restored row' });
  assert.equal(sql(profile, `SELECT deleted_at FROM terms WHERE id='${id}'`)[0].deleted_at, null);
  assert.equal(liveTerms(profile).length, 3);
});

test('the JSON export lands in the Downloads folder and holds every row', async () => {
  await app.openDrawer();
  await app.click('#export-json');
  const name = `vorlen-${new Date().toISOString().slice(0, 10)}.json`;
  await app.toast(`已导出到系统「下载」文件夹：${name}`);
  const file = await waitForFile(profile.downloads, /\.json$/);
  assert.ok(file.endsWith(`/${name}`), file);
  const text = await readFile(file, 'utf8');
  const list = JSON.parse(text);
  assert.equal(text, JSON.stringify(list, null, 2), 'pretty-printed, no final line feed');
  const rows = liveTerms(profile);
  assert.deepEqual(list.map((t) => t.id).sort(), rows.map((r) => r.id).sort());
  assert.deepEqual(Object.keys(list[0]), ['id', 'term', 'categoryId', 'lang', 'fields', 'versions', 'versionMeta',
    'tags', 'pinned', 'createdAt', 'updatedAt', 'lastViewedAt', 'viewCount', 'generationMs', 'usage', 'error', 'source']);
  const k8s = list.find((t) => t.term === 'Kubernetes');
  assert.equal(k8s.categoryId, 'concept');
  assert.equal(k8s.versions.en.Definition ?? Object.values(k8s.versions.en)[0], 'Kubernetes is a container orchestrator.');
  await app.closeDrawer();
});

test('a restart keeps the selection, the open categories and the job panel', async () => {
  const id = rowOf('Docker').id;
  await app.openCategory('term');
  await app.click(`.item[data-id="${id}"]`);
  await app.waitText('#result .detail-title', 'Docker');
  const before = {
    open: await app.js("return [...document.querySelectorAll('#sidebar .cat.open')].map((c) => c.dataset.cat).filter(Boolean).sort()"),
    summary: await jobSummary(),
    items: await app.texts('#job-panel .job-item .nm'),
  };
  assert.ok(before.open.includes('term'), JSON.stringify(before.open));
  assert.equal(before.summary, '完成 3/3');
  await app.close();

  app = await startApp(profile);
  await app.waitText('#result .detail-title', 'Docker');
  assert.equal(await app.js(`return document.querySelector('#sidebar .item.active')?.dataset.id`), id);
  assert.deepEqual(await app.js("return [...document.querySelectorAll('#sidebar .cat.open')].map((c) => c.dataset.cat).filter(Boolean).sort()"), before.open);
  await app.waitText('#job-panel .job-head .st', before.summary);
  assert.deepEqual(await app.texts('#job-panel .job-item .nm'), before.items);
  assert.equal(await app.js("return getComputedStyle(document.getElementById('job-panel')).display !== 'none'"), true);
  assert.equal(liveTerms(profile).length, 3);
});

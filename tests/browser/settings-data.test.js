// The Data section in the real page: exports as downloads, imports through the file chooser,
// clearing and restoring the snapshot, and import files that are large, mis-encoded or hostile.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, waitForApp } from './support/browser.js';
import { serveWeb } from '../support/web-server.js';
import { closedPort } from '../support/fake-llm.js';

let b;
let srv;
let dead;

before(async () => {
  srv = await serveWeb();
  dead = await closedPort();
  b = await launch();
});

after(async () => {
  await b?.close();
  await srv?.close();
});

const T0 = '2026-01-02T03:04:05.000Z';
const card = (id, term, over = {}) => ({
  id, term, categoryId: 'term', lang: 'zh', fields: { 定义: `${term} 的定义` }, versions: { zh: { 定义: `${term} 的定义` } },
  versionMeta: {}, tags: [], pinned: false, createdAt: T0, updatedAt: T0, lastViewedAt: T0, viewCount: 1,
  generationMs: 1200, usage: { prompt_tokens: 10, completion_tokens: 20, total_tokens: 30 }, error: null, source: null,
  ...over,
});

// A fresh page holding `terms`, with the drawer open. Relays point at a closed loopback port and
// the key mode is own-key, so the drawer checks nothing on its own.
async function openData(terms = [], ui = {}) {
  const items = {
    glossary_terms_v1: JSON.stringify(terms),
    glossary_config_v1: JSON.stringify({ keyMode: 'persist', relayUrl: `http://127.0.0.1:${dead}/v1`, relayFallbacks: [] }),
    glossary_ui_v1: JSON.stringify({ seenSetup: true, ...ui }),
  };
  const init = `(() => { const items = ${JSON.stringify(items)}; for (const k in items) localStorage.setItem(k, items[k]); })()`;
  const page = await b.open(`${srv.url}/index.html`, { init });
  await waitForApp(page);
  await page.click('#btn-settings');
  await page.waitForSelector('#settings.open #export-json');
  return page;
}

async function download(page, trigger) {
  const [dl] = await Promise.all([page.waitForEvent('download'), trigger()]);
  return { name: dl.suggestedFilename(), text: await readFile(await dl.path(), 'utf8') };
}

// `content` is the file's text, or { path } of a file on disk (large files go by path).
async function importFile(page, content, name = 'import.json') {
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  const files = content.path ? content.path : { name, mimeType: 'application/json', buffer: Buffer.from(content) };
  await page.setInputFiles('#settings-import', files);
  await page.waitForFunction(() => document.getElementById('toast').textContent !== '', null, { timeout: 60000 });
  return page.textContent('#toast');
}

const terms = (page) => page.evaluate(async () => (await import('./core/state.js')).state.terms);
const kvValues = (page) => page.$$eval('#settings .kv', (rows) => rows.map((r) => r.textContent));
const utcToday = () => new Date().toISOString().slice(0, 10);

test('export JSON then import it: the file is the whole list, the round trip adds 0', async () => {
  const list = [card('id-b', 'Beta'), card('id-a', 'Alpha', { categoryId: 'code', pinned: true })];
  const page = await openData(list);
  assert.deepEqual((await kvValues(page)).slice(-3, -1), ['词条总数2', '累计 token60']);

  const file = await download(page, () => page.click('#export-json'));
  assert.equal(file.name, `vorlen-${utcToday()}.json`);
  assert.ok(!file.text.endsWith('\n'));
  assert.equal(file.text, JSON.stringify(list, null, 2), 'members in Term order, list order kept');
  assert.equal(await page.textContent('#toast'), `已导出到系统「下载」文件夹：${file.name}`);

  assert.equal(await importFile(page, file.text), '导入成功 0 条');
  assert.equal((await terms(page)).length, 2);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Markdown export, line by line', async () => {
  const list = [
    card('1', 'Older', { updatedAt: '2020-01-01T00:00:00.000Z', fields: { 定义: 'old', 案例: '  \n ' } }),
    card('2', 'Pinned', { pinned: true, updatedAt: '2019-01-01T00:00:00.000Z', categoryId: 'concept' }),
    card('3', 'Newest', {
      updatedAt: '2026-01-01T00:00:00.000Z', fields: { 定义: 'a\nb', 通俗解释: 'c' },
      versions: { zh: { 定义: 'a\nb', 通俗解释: 'c' }, en: { Definition: 'ENGLISH ONLY' } },
    }),
  ];
  const page = await openData(list);
  const file = await download(page, () => page.click('#export-md'));
  assert.equal(file.name, `vorlen-${utcToday()}.md`);
  const lines = file.text.split('\n');
  assert.equal(lines[0], '# 墨匣');
  assert.equal(lines[1], '');
  assert.match(lines[2], /\d/, 'local date and time');
  assert.deepEqual(lines.slice(3), [
    '',
    '## Pinned', '', '> 概念', '', '### 定义', '', 'Pinned 的定义', '', '---', '',
    '## Newest', '', '> 术语', '', '### 定义', '', 'a', 'b', '', '### 通俗解释', '', 'c', '', '---', '',
    '## Older', '', '> 术语', '', '### 定义', '', 'old', '', '---', '', '',
  ]);
  assert.ok(!file.text.includes('ENGLISH ONLY'));
  assert.equal(await page.textContent('#toast'), `已导出到系统「下载」文件夹：${file.name}`);
  await page.close();
});

test('Anki text export of the scope picked in the drawer', async () => {
  const list = [card('id-b', 'Beta'), card('id-a', 'Alpha', { categoryId: 'code' })];
  const page = await openData(list);
  const scopes = await page.$$eval('#anki-scope option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(scopes, [['all', '全部词条 (2)'], ['cat:term', '术语 (1)'], ['cat:code', '代码 (1)']]);
  const all = await download(page, () => page.click('#anki-text'));
  assert.equal(all.name, `vorlen-${utcToday()}-anki.txt`);
  const rows = (text) => text.trim().split('\n').filter((l) => !l.startsWith('#')).map((l) => l.split('\t'));
  assert.deepEqual(rows(all.text).map((r) => [r[1], r[2]]), [['墨匣::术语', 'Beta'], ['墨匣::代码', 'Alpha']]);
  assert.ok(all.text.startsWith('#separator:tab\n#html:true\n'));
  await page.selectOption('#anki-scope', 'cat:code');
  const code = await download(page, () => page.click('#anki-text'));
  assert.deepEqual(rows(code.text).map((r) => r[2]), ['Alpha']);
  // packages and sending need the desktop shell; the page says so and offers the text
  for (const button of ['#anki-package', '#anki-send']) {
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await page.click(button);
    await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
    assert.equal(await page.textContent('#toast'), 'Anki 卡包和发送到 Anki 需要桌面程序；这里可以导出 Anki 文本');
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('import: a top-level object fails with "not an array"; duplicates and legacy records', async () => {
  const page = await openData([card('e1', 'Existing')]);
  assert.equal(await importFile(page, '{"term":"A"}'), '导入失败：not an array');
  assert.equal((await terms(page)).length, 1);

  const records = [
    { term: 'Existing', categoryId: 'term' },
    { term: 'Dup', fields: { 定义: 'first' } },
    { term: 'Dup', fields: { 定义: 'second' } },
    { term: '  ' },
    { term: 'Entropy', tab: 'concept', definition: 'D', simple_explain: 'S', view_count: 3, created_at: '2019-02-03T04:05:06.000Z' },
  ];
  assert.equal(await importFile(page, JSON.stringify(records)), '导入成功 2 条');
  const all = await terms(page);
  assert.deepEqual(all.map((e) => e.term), ['Existing', 'Dup', 'Entropy']);
  assert.equal(all[1].fields.定义, 'first');
  assert.deepEqual(all[2].fields, { 定义: 'D', 通俗解释: 'S' });
  assert.deepEqual([all[2].categoryId, all[2].viewCount, all[2].createdAt], ['concept', 3, '2019-02-03T04:05:06.000Z']);
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('glossary_terms_v1'))).length, 3);
  assert.ok((await kvValues(page)).includes('词条总数3'), 'the drawer is redrawn after the import');

  // Unreadable JSON: the parser's own message.
  const msg = await page.evaluate(() => { try { JSON.parse('[{"term": }'); } catch (e) { return e.message; } return ''; });
  assert.equal(await importFile(page, '[{"term": }'), `导入失败：${msg}`);
  assert.equal((await terms(page)).length, 3);
  await page.close();
});

test('clear needs the danger dialog; restore, behind its own confirmation, brings every entry back', async () => {
  const list = [card('a', 'A'), card('b', 'B'), card('c', 'C')];
  const page = await openData(list, { selectedId: 'b' });
  assert.equal(await page.$('#restore-snapshot'), null, 'no snapshot, no restore button');

  await page.click('#clear-all');
  await page.waitForSelector('.modal');
  assert.deepEqual(await page.$$eval('.modal-head, .modal-body, .modal-foot button', (xs) => xs.map((x) => x.textContent)),
    ['清空所有词条', '确认清空所有词条？建议先导出备份。', '取消', '删除']);
  assert.ok(await page.$eval('.modal-foot .btn-primary', (x) => x.classList.contains('danger')));
  await page.click('.modal-foot .btn-ghost');
  await page.waitForSelector('.modal', { state: 'detached' });
  assert.equal((await terms(page)).length, 3);

  await page.click('#clear-all');
  await page.click('.modal-foot .btn-primary');
  await page.waitForSelector('#restore-snapshot');
  assert.equal(await page.textContent('#toast'), '已清空');
  assert.deepEqual(await terms(page), []);
  assert.equal(await page.evaluate(async () => (await import('./core/state.js')).state.ui.selectedId ?? null), null);
  assert.ok((await kvValues(page)).includes('词条总数0'));
  assert.match(await page.textContent('#restore-row .hint'), /^上次备份：今天 \d\d:\d\d$/);

  await page.click('#restore-snapshot');
  await page.waitForSelector('.modal');
  assert.equal(await page.textContent('.modal-head'), '恢复到上一版');
  await page.click('.modal-foot .btn-primary');
  await page.waitForFunction(() => [...document.querySelectorAll('#settings .kv')].some((r) => r.textContent === '词条总数3'));
  assert.deepEqual((await terms(page)).map((e) => e.id), ['a', 'b', 'c']);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('glossary_terms_v1'))).map((e) => e.id), ['a', 'b', 'c']);
  assert.equal(await page.evaluate(async () => (await import('./core/state.js')).state.ui.selectedId ?? null), null);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('failed list and refill from the current job', async () => {
  const page = await openData();
  await page.click('#settings-finish');
  const none = await page.evaluate(async () => {
    const app = await import('./app.js');
    app.state.job = { items: [{ term: 'ok', status: 'done' }] };
    return [app.exportFailedList(), app.refillFailed()];
  });
  assert.deepEqual(none, [null, false]);
  await page.evaluate(async () => {
    (await import('./app.js')).state.job = {
      items: [
        { term: 'x/y', status: 'failed', errorKind: 'timeout', error: '请求超时了，稍后重试一次' },
        { term: 'fine', status: 'done' },
        { term: '“z”', status: 'failed', errorKind: null, error: null },
      ],
    };
  });
  const file = await download(page, () => page.evaluate(async () => (await import('./app.js')).exportFailedList()));
  assert.deepEqual(file, { name: 'vorlen-failed.txt', text: 'x/y\ttimeout\t请求超时了，稍后重试一次\n“z”\t\t' });
  await page.fill('#composer-input', 'typed');
  assert.equal(await page.evaluate(async () => (await import('./app.js')).refillFailed()), true);
  assert.equal(await page.inputValue('#composer-input'), 'x/y\n“z”');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'composer-input');
  await page.close();
});

test('bad input: a file that is not UTF-8 is refused and changes nothing', async () => {
  const page = await openData([card('e1', 'Existing')]);
  // ["中文"] in GB18030
  const gbk = Buffer.from([0x5b, 0x22, 0xd6, 0xd0, 0xce, 0xc4, 0x22, 0x5d]);
  await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
  await page.setInputFiles('#settings-import', { name: 'gbk.json', mimeType: 'application/json', buffer: gbk });
  await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
  const text = await page.textContent('#toast');
  assert.ok(text.startsWith('导入失败：') && text.length > '导入失败：'.length, text);
  assert.deepEqual((await terms(page)).map((e) => e.term), ['Existing']);
  assert.equal(await page.evaluate(() => localStorage.getItem('glossary_snapshot_v1')), null);
  await page.close();
});

test('bad input: hostile strings stay text in the toast, the lists, the card and the Markdown export', async () => {
  const page = await openData();
  const evil = '<img src=x onerror="window.__pwned=1">';
  const records = [
    { term: evil, categoryId: '<b id=evilcat>cat</b>', fields: { [`<i>${evil}</i>`]: `<script>window.__pwned=2</script>${evil}` } },
    { term: 'Plain', fields: { 定义: `[link](javascript:window.__pwned=3) ${evil}` } },
  ];
  assert.equal(await importFile(page, JSON.stringify(records)), '导入成功 2 条');
  // A parser message quoting the file's content is shown as text too.
  const failed = await importFile(page, `[${evil}]`);
  assert.ok(failed.startsWith('导入失败：'));

  await page.evaluate(async () => {
    const app = await import('./app.js');
    const { state } = await import('./core/state.js');
    for (const e of state.terms) { app.select(e.id); }
    app.select(state.terms[0].id);
  });
  await page.click('#settings-finish');
  const md = await download(page, () => page.evaluate(async () => (await import('./app.js')).exportMarkdown()));
  assert.ok(md.text.includes(`## ${evil}`));
  assert.ok(md.text.includes(`> <b id=evilcat>cat</b>`));
  const hits = await page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    imgs: document.querySelectorAll('img[src="x"]').length,
    scripts: [...document.querySelectorAll('script')].filter((s) => s.textContent.includes('__pwned')).length,
    evilcat: document.getElementById('evilcat') !== null,
    jsLinks: document.querySelectorAll('a[href^="javascript:"]').length,
    shown: document.body.textContent.includes('<img src=x onerror="window.__pwned=1">'),
  }));
  assert.deepEqual(hits, { pwned: null, imgs: 0, scripts: 0, evilcat: false, jsLinks: 0, shown: true });
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Every record twice, so keys are compared across the whole file, not only near each other.
function repeatedRecords(n, fillerLength) {
  const filler = 'x'.repeat(fillerLength);
  const records = [];
  for (let pass = 0; pass < 2; pass++) {
    for (let i = 0; i < n; i++) records.push({ term: `term ${i}`, fields: { 定义: `${pass} ${i} ${filler}` } });
  }
  records.push({ term: 'Existing' });
  return records;
}

async function onDisk(t, text) {
  const dir = await mkdtemp(join(tmpdir(), 'vorlen-big-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const path = join(dir, 'big.json');
  await writeFile(path, text);
  return { path };
}

test('an import file is read whole; its repeated records are added once', async (t) => {
  const page = await openData([card('e1', 'Existing')]);
  const big = await onDisk(t, JSON.stringify(repeatedRecords(2000, 200)));
  assert.equal(await importFile(page, big), '导入成功 2000 条');
  const summary = await page.evaluate(async () => {
    const { state } = await import('./core/state.js');
    const stored = JSON.parse(localStorage.getItem('glossary_terms_v1'));
    return { n: state.terms.length, stored: stored.length, last: state.terms.at(-1).fields.定义.slice(0, 7) };
  });
  assert.deepEqual(summary, { n: 2001, stored: 2001, last: '0 1999 ' }, 'the first of each pair is kept');
  assert.ok((await kvValues(page)).includes('词条总数2001'));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('bad input: a 50 MB import the page storage cannot hold is reported as failed and changes nothing', async (t) => {
  const page = await openData([card('e1', 'Existing')]);
  const text = JSON.stringify(repeatedRecords(10000, 2500));
  assert.ok(text.length >= 50 * 1000 * 1000, `${text.length} bytes`);
  const big = await onDisk(t, text);
  assert.equal(await importFile(page, big), '导入失败：the page storage refused the write (it may be full)');
  const after = await page.evaluate(async () => {
    const { state } = await import('./core/state.js');
    return { n: state.terms.length, stored: JSON.parse(localStorage.getItem('glossary_terms_v1')).length };
  });
  assert.deepEqual(after, { n: 1, stored: 1 });
  assert.ok((await kvValues(page)).includes('词条总数1'));
  assert.deepEqual(page.errors, []);
  await page.close();
});

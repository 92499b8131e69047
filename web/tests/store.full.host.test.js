// A full disk and a read-only file, met by the page's own modules against the real database: the
// test build of vorlen-host caps the file (VORLEN_TEST_MAX_PAGES) or opens it read-only
// (VORLEN_TEST_READ_ONLY); room is made again the way a user makes it, by deleting something else
// from the disk, here a row another program put into the same file.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { hostPath, startHost } from './support/store-bridge.js';
import { openPage } from './support/page.js';

const HOST = hostPath();
const skip = HOST === null ? 'VORLEN_SKIP_HOST=1: vorlen-host not built' : false;

const FULL = 'database or disk is full';
const cleanup = [];
afterEach(async () => {
  for (const fn of cleanup.splice(0).reverse()) await fn();
});

// The database file, read and changed by another program (the sqlite3 tool), as a user's disk is.
const sqlite = (dataHome, sql) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(dataHome, 'com.kelvane.desktop', 'vorlen.db'), sql], {
    encoding: 'utf8',
  }).trim();

async function begin(env = {}) {
  const run = { dataHome: mkdtempSync(join(tmpdir(), 'vorlen-full-')), host: null, page: null };
  run.host = startHost(HOST, run.dataHome, env);
  run.page = openPage(() => run.host);
  cleanup.push(async () => {
    await run.page.close();
    await run.host.stop({ keepData: true });
    rmSync(run.dataHome, { recursive: true, force: true });
  });
  await run.page.started;
  await run.page.call('start');
  return run;
}

// The same file opened again by a host with other limits, under the running page.
async function reopen(run, env = {}) {
  await run.host.stop({ keepData: true });
  run.host = startHost(HOST, run.dataHome, env);
}

async function restart(run, env = {}) {
  await run.page.close();
  await reopen(run, env);
  run.page = openPage(() => run.host);
  await run.page.started;
  return run.page.call('start');
}

const liveTerms = (run) => run.host.sql('SELECT id, term, fields FROM terms WHERE deleted_at IS NULL ORDER BY term');

test(
  'a full disk: the import says it failed, the notice names what is not saved, nothing is lost, and a retry once there is room writes everything',
  { skip },
  async () => {
    const run = await begin();
    const cards = [];
    for (const term of ['Alpha', 'Beta', 'Gamma'])
      cards.push((await run.page.call('generate', { term, categoryId: 'term', text: `${term} text` })).value.termId);
    // another program's data fills the rest of the disk
    await run.host.send('db_exec', {
      sql: "INSERT INTO kv(key, value, updated_at) VALUES ('ballast', ?, 't')",
      params: ['x'.repeat(700000)],
    });
    await run.page.close();
    await run.host.stop({ keepData: true });
    const pages = Number(sqlite(run.dataHome, 'PRAGMA page_count'));
    run.host = startHost(HOST, run.dataHome, { VORLEN_TEST_MAX_PAGES: String(pages + 1) });
    run.page = openPage(() => run.host);
    await run.page.started;
    await run.page.call('start');

    const records = Array.from({ length: 40 }, (_, i) => ({ term: `Full ${i}`, fields: { 定义: '长'.repeat(1000) } }));
    const imported = await run.page.call('importRecords', { text: JSON.stringify(records) });
    assert.equal(imported.value, null);
    assert.deepEqual(imported.toasts, ['导入失败：磁盘空间已满']);
    const unsaved = imported.page.unsaved.entries;
    assert.equal(unsaved.length, 40);
    assert.ok(unsaved.every((e) => e.error === FULL && e.term.startsWith('Full ')));
    assert.equal(imported.page.terms.length, 43, 'the imported entries stay in the window');
    assert.deepEqual(
      (await liveTerms(run)).map((r) => r.term),
      ['Alpha', 'Beta', 'Gamma'],
      'nothing of the import, nothing lost',
    );

    // while the disk is full every save says so, and the ones before are kept
    const edit = await run.page.call('edit', { id: cards[0], text: 'edited while full' });
    assert.equal(edit.value, false);
    assert.deepEqual(edit.toasts, ['没有保存：磁盘空间已满']);
    assert.ok(edit.page.unsaved.entries.some((e) => e.id === cards[0]));
    assert.equal(JSON.parse((await liveTerms(run))[0].fields).定义, 'Alpha text');

    // room again: the user deletes something else
    sqlite(run.dataHome, "DELETE FROM kv WHERE key='ballast'");
    const retried = await run.page.call('retry');
    assert.equal(retried.value.ok, true, retried.value.error);
    assert.equal(retried.page.unsaved, null, 'the notice has nothing left to say');
    const rows = await liveTerms(run);
    assert.equal(rows.length, 43);
    assert.equal(JSON.parse(rows.find((r) => r.term === 'Alpha').fields).定义, 'edited while full');

    await restart(run);
    const after = await run.page.call('settle');
    assert.equal(after.page.terms.length, 43);
    assert.equal(after.page.terms.find((t) => t.term === 'Full 39').fields.定义, '长'.repeat(1000));
  },
);

test('a full disk that clears by itself: the next ordinary save writes what waited', { skip }, async () => {
  const run = await begin();
  await run.host.send('db_exec', {
    sql: "INSERT INTO kv(key, value, updated_at) VALUES ('ballast', ?, 't')",
    params: ['x'.repeat(300000)],
  });
  await run.page.close();
  await run.host.stop({ keepData: true });
  const pages = Number(sqlite(run.dataHome, 'PRAGMA page_count'));
  run.host = startHost(HOST, run.dataHome, { VORLEN_TEST_MAX_PAGES: String(pages) });
  run.page = openPage(() => run.host);
  await run.page.started;
  await run.page.call('start');
  const made = await run.page.call('generate', { term: 'Waiting', categoryId: 'term', text: '長'.repeat(4000) });
  assert.match(made.toasts.at(-1), /^没有保存：/);
  sqlite(run.dataHome, "DELETE FROM kv WHERE key='ballast'");
  const next = await run.page.call('generate', { term: 'Next', categoryId: 'code', text: 'small' });
  assert.deepEqual(next.toasts, ['全部完成']);
  assert.equal(next.page.unsaved, null);
  assert.deepEqual(
    (await liveTerms(run)).map((r) => r.term),
    ['Next', 'Waiting'],
  );
});

test('a read-only file: an edit says it was not saved and why; once writable a retry writes it', { skip }, async () => {
  const run = await begin();
  const id = (await run.page.call('generate', { term: 'Alpha', categoryId: 'term', text: 'first' })).value.termId;
  await reopen(run, { VORLEN_TEST_READ_ONLY: '1' });
  const edit = await run.page.call('edit', { id, text: 'while read-only' });
  assert.equal(edit.value, false);
  assert.deepEqual(edit.toasts, ['没有保存：数据库文件只读']);
  assert.deepEqual(edit.page.unsaved.entries, [{ id, term: 'Alpha', error: 'attempt to write a readonly database' }]);
  const removed = await run.page.call('generate', { term: 'Beta', categoryId: 'term', text: 'b' });
  assert.match(removed.toasts.at(-1), /^没有保存：数据库文件只读$/);

  await reopen(run);
  const retried = await run.page.call('retry');
  assert.equal(retried.value.ok, true);
  assert.equal(retried.page.unsaved, null);
  const rows = await liveTerms(run);
  assert.deepEqual(
    rows.map((r) => [r.term, JSON.parse(r.fields).定义]),
    [
      ['Alpha', 'while read-only'],
      ['Beta', 'b'],
    ],
  );
});

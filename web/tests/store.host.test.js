// The storage adapter against the real database and keyring: each test spawns vorlen-host on a
// data folder of its own and hands the adapter a bridge that forwards to it.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { createStore, KEYS, STATEMENTS } from '../core/store.js';
import { hostPath, hostHarness, settle } from './support/store-bridge.js';

const HOST = hostPath(); // throws with a clear message when the host is missing, unless skipped
const skip = HOST === null ? 'VORLEN_SKIP_HOST=1: vorlen-host not built' : false;

const { launch, restart } = hostHarness({ beforeEach, afterEach }, HOST);

// An adapter on the given host, started like the page starts it.
async function adapterOn(host) {
  globalThis.shellBridge = host.bridge();
  const s = createStore();
  const result = await s.initStore();
  return { ...s, result };
}

// Waits until every command the adapter sent has been answered.
async function drained(host) {
  await settle();
  await host.send('db_info');
  await settle();
}

const liveRows = (host) =>
  host.sql('SELECT id, term, category_id, deleted_at FROM terms WHERE deleted_at IS NULL ORDER BY id');
const entry = (id, term, extra = {}) => ({
  id,
  term,
  categoryId: 'term',
  lang: 'zh',
  fields: { 定义: term + ' 的定义' },
  versions: { zh: { 定义: term + ' 的定义' } },
  versionMeta: {},
  tags: [],
  pinned: false,
  createdAt: '2026-01-01T00:00:00.000Z',
  updatedAt: '2026-01-01T00:00:00.000Z',
  lastViewedAt: null,
  viewCount: 1,
  generationMs: 900,
  usage: { total_tokens: 12 },
  error: null,
  ...extra,
});
const batchCount = (host) => host.calls.filter((c) => c.cmd === 'db_batch').length;

test('entry saves write only what changed, and a restart reads it back', { skip }, async () => {
  let host = launch();
  const a = await adapterOn(host);
  assert.deepEqual(a.result, { backend: 'sqlite', terms: 0 });
  const list = [entry('a', 'Alpha'), entry('b', 'Beta')];
  a.Store.set(KEYS.terms, list);
  await drained(host);
  assert.equal((await liveRows(host)).length, 2);

  // adding to the front of the saved list sends one upsert
  const before = batchCount(host);
  list.unshift(entry('c', 'Gamma'));
  a.Store.set(KEYS.terms, list);
  await drained(host);
  const sent = host.calls.filter((c) => c.cmd === 'db_batch').slice(before);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].args.stmts.length, 1);
  assert.equal(sent[0].args.stmts[0][1][0], 'c');
  assert.deepEqual(
    (await liveRows(host)).map((r) => r.id),
    ['a', 'b', 'c'],
  );

  // an unchanged list and a view send nothing
  a.Store.set(KEYS.terms, list);
  list[1].viewCount = 9;
  list[1].lastViewedAt = '2026-03-01T00:00:00.000Z';
  a.Store.set(KEYS.terms, list);
  await drained(host);
  assert.equal(batchCount(host), before + 1);

  // a translation is written, the view count along with it
  list[1].versions.en = { Definition: 'first letter' };
  list[1].versionMeta.en = { usage: null, ms: 800, at: '2026-03-02T00:00:00.000Z', origin: 'translated' };
  a.Store.set(KEYS.terms, list);
  await drained(host);
  const [row] = await host.sql("SELECT versions, version_meta, view_count, usage, dirty FROM terms WHERE id='a'");
  assert.deepEqual(JSON.parse(row.versions).en, { Definition: 'first letter' });
  assert.equal(JSON.parse(row.version_meta).en.origin, 'translated');
  assert.equal(row.view_count, 9);
  assert.deepEqual(JSON.parse(row.usage), { total_tokens: 12 });
  assert.equal(row.dirty, 1);

  host = await restart(host);
  const b = await adapterOn(host);
  const loaded = b.Store.get(KEYS.terms);
  assert.equal(loaded.length, 3);
  const alpha = loaded.find((t) => t.id === 'a');
  assert.deepEqual(alpha.versions.en, { Definition: 'first letter' });
  assert.equal(alpha.generationMs, 900);
  // what was loaded counts as written
  b.Store.set(KEYS.terms, loaded);
  await drained(host);
  assert.equal(batchCount(host), 0);
});

test('removal soft-deletes; the same text can be added again; deleted rows stay out', { skip }, async () => {
  let host = launch();
  const a = await adapterOn(host);
  const list = [entry('a', 'Alpha'), entry('b', 'Beta')];
  a.Store.set(KEYS.terms, list);
  await drained(host);
  list.splice(0, 1);
  a.Store.set(KEYS.terms, list);
  await drained(host);
  const [gone] = await host.sql("SELECT deleted_at, dirty FROM terms WHERE id='a'");
  assert.match(gone.deleted_at, /Z$/);
  assert.equal(gone.dirty, 1);

  list.unshift(entry('a2', 'Alpha'));
  a.Store.set(KEYS.terms, list);
  await drained(host);
  assert.deepEqual(
    (await liveRows(host)).map((r) => r.id),
    ['a2', 'b'],
  );

  // removing and re-adding the same text in one save also goes through
  list.splice(0, 1, entry('a3', 'Alpha'));
  a.Store.set(KEYS.terms, list);
  await drained(host);
  assert.deepEqual(
    (await liveRows(host)).map((r) => r.id),
    ['a3', 'b'],
  );

  host = await restart(host);
  const b = await adapterOn(host);
  assert.deepEqual(
    b.Store.get(KEYS.terms)
      .map((t) => t.id)
      .sort(),
    ['a3', 'b'],
  );
});

test(
  'a row the unique index refuses is kept back alone: the rest is written, later saves go through',
  { skip },
  async () => {
    let host = launch();
    const a = await adapterOn(host);
    const list = [entry('a', 'Alpha')];
    a.Store.set(KEYS.terms, list);
    await a.Store.whenSaved(KEYS.terms);
    // two live entries with the same text and category break the unique index
    list.push(entry('dup', 'Alpha'), entry('n', 'New'));
    a.Store.set(KEYS.terms, list);
    const out = await a.Store.whenSaved(KEYS.terms);
    assert.deepEqual([out.ok, out.unsaved], [false, ['dup']]);
    assert.match(out.error, /UNIQUE/i);
    await drained(host);
    const [err] = await host.sql("SELECT value FROM meta WHERE key='last_write_error'");
    assert.match(err.value, /UNIQUE/i);
    assert.deepEqual(
      (await liveRows(host)).map((r) => r.id),
      ['a', 'n'],
    );
    assert.deepEqual(
      a.Store.unsaved().entries.map((e) => [e.id, e.term]),
      [['dup', 'Alpha']],
    );

    // later saves are not poisoned by it, and do not send it again as it is
    const before = batchCount(host);
    list.push(entry('m', 'More'));
    a.Store.set(KEYS.terms, list);
    assert.deepEqual((await a.Store.whenSaved(KEYS.terms)).unsaved, ['dup']);
    const sent = host.calls.filter((c) => c.cmd === 'db_batch').slice(before);
    assert.deepEqual(
      sent.map((c) => c.args.stmts.map((st) => st[1][0])),
      [['m']],
    );

    // once the clash is gone, nothing is unsaved
    list.splice(1, 1);
    a.Store.set(KEYS.terms, list);
    assert.equal((await a.Store.whenSaved(KEYS.terms)).ok, true);
    assert.equal(a.Store.unsaved(), null);
    host = await restart(host);
    const b = await adapterOn(host);
    assert.deepEqual(
      b.Store.get(KEYS.terms)
        .map((t) => t.id)
        .sort(),
      ['a', 'm', 'n'],
    );
  },
);

test('restoreSnapshot of three while five are live soft-deletes the other two', { skip }, async () => {
  const host = launch();
  const a = await adapterOn(host);
  const list = ['a', 'b', 'c', 'd', 'e'].map((id) => entry(id, id.toUpperCase()));
  a.Store.set(KEYS.terms, list.slice(0, 3));
  await drained(host);
  a.Store.snapshot();
  // the owner changes the list in place before saving: the snapshot keeps the state before
  list.length = 3;
  list.push(entry('d', 'D'), entry('e', 'E'));
  list[0].fields = { 定义: 'changed' };
  a.Store.set(KEYS.terms, list);
  await drained(host);
  assert.equal((await liveRows(host)).length, 5);
  assert.equal(a.Store.snapshotInfo().count, 3);
  const restored = a.Store.restoreSnapshot();
  assert.equal(restored[0].fields.定义, 'A 的定义');
  await drained(host);
  assert.deepEqual(
    (await liveRows(host)).map((r) => r.id),
    ['a', 'b', 'c'],
  );
  const deleted = await host.sql('SELECT id FROM terms WHERE deleted_at IS NOT NULL ORDER BY id');
  assert.deepEqual(
    deleted.map((r) => r.id),
    ['d', 'e'],
  );
  const [snap] = await host.sql('SELECT value FROM kv WHERE key=?', [KEYS.snapshot]);
  assert.equal(JSON.parse(JSON.parse(snap.value).data).length, 3);
});

test('a removed custom category does not come back at the next start', { skip }, async () => {
  let host = launch();
  const a = await adapterOn(host);
  a.Store.set(KEYS.categories, [
    { id: 'term', zh: '术语' },
    { id: 'custom_x', zh: '我的', en: 'Mine', custom: true },
  ]);
  await drained(host);
  host = await restart(host);
  const b = await adapterOn(host);
  assert.deepEqual(
    b.Store.get(KEYS.categories)
      .map((c) => c.id)
      .sort(),
    ['custom_x', 'term'],
  );
  b.Store.set(KEYS.categories, [{ id: 'term', zh: '术语' }]);
  await drained(host);
  const [row] = await host.sql("SELECT deleted_at FROM categories WHERE id='custom_x'");
  assert.ok(row.deleted_at);
  host = await restart(host);
  const c = await adapterOn(host);
  assert.deepEqual(
    c.Store.get(KEYS.categories).map((x) => x.id),
    ['term'],
  );
});

test('other values live in kv; broken rows load as null', { skip }, async () => {
  let host = launch();
  const a = await adapterOn(host);
  a.Store.set(KEYS.config, { model: 'm', language: 'en' });
  a.Store.set(KEYS.job, { id: 'j', items: [] });
  a.Store.remove(KEYS.job);
  await drained(host);
  await host.send('db_exec', {
    sql: 'INSERT INTO kv(key,value,updated_at) VALUES (?,?,?)',
    params: [KEYS.ui, '{not json', 't'],
  });
  await host.send('db_exec', {
    sql: "INSERT INTO terms(id,term,category_id,fields,versions,tags) VALUES ('x','X','','{bad','null','oops')",
    params: [],
  });
  host = await restart(host);
  const b = await adapterOn(host);
  assert.deepEqual(b.Store.get(KEYS.config), { model: 'm', language: 'en' });
  assert.equal(b.Store.get(KEYS.job, 'none'), 'none');
  assert.equal(b.Store.get(KEYS.ui, 'fb'), null);
  const [x] = b.Store.get(KEYS.terms);
  assert.deepEqual([x.categoryId, x.fields, x.versions, x.tags], ['term', {}, {}, []]);
});

test('data left in local storage moves in once, and never again', { skip }, async () => {
  let host = launch();
  localStorage.setItem(KEYS.terms, JSON.stringify([entry('l1', 'Local one'), entry('l2', 'Local two')]));
  localStorage.setItem(KEYS.categories, JSON.stringify([{ id: 'custom_m', zh: '迁移' }]));
  localStorage.setItem(KEYS.config, '{"model":"from-browser"}');
  localStorage.setItem(KEYS.ui, '{"artOpen":false}');
  const a = await adapterOn(host);
  assert.deepEqual(a.result, { backend: 'sqlite', terms: 2 });
  assert.deepEqual(
    (await liveRows(host)).map((r) => r.id),
    ['l1', 'l2'],
  );
  const kv = await host.sql('SELECT key, value FROM kv ORDER BY key');
  assert.deepEqual(
    kv.map((r) => [r.key, r.value]),
    [
      [KEYS.config, '{"model":"from-browser"}'],
      [KEYS.ui, '{"artOpen":false}'],
    ],
  );
  const [cat] = await host.sql("SELECT data FROM categories WHERE id='custom_m'");
  assert.equal(JSON.parse(cat.data).zh, '迁移');
  const [marker] = await host.sql("SELECT value FROM meta WHERE key='migrated_from_ls'");
  assert.match(marker.value, /Z$/);
  assert.ok(localStorage.getItem(KEYS.terms), 'the originals stay');

  // the user deletes one, restarts with the same local storage: nothing moves again
  const list = a.Store.get(KEYS.terms).filter((t) => t.id !== 'l1');
  a.Store.set(KEYS.terms, list);
  await drained(host);
  host = await restart(host);
  const b = await adapterOn(host);
  assert.deepEqual(
    b.Store.get(KEYS.terms).map((t) => t.id),
    ['l2'],
  );
  assert.equal(batchCount(host), 0);
});

test('key custody: a plain kv key moves into the keyring; proxy leaves no key anywhere', { skip }, async () => {
  let host = launch();
  try {
    await host.send('secret_set', { value: null });
  } catch (e) {
    assert.fail(`the system keyring is not usable here (${e}); scripts/test.sh starts one`);
  }
  await adapterOn(host);
  await drained(host);
  await host.send('db_exec', {
    sql: 'INSERT INTO kv(key,value,updated_at) VALUES (?,?,?)',
    params: [KEYS.secret, 'sk-plain-from-old', 't'],
  });
  localStorage.setItem(KEYS.secret, 'sk-older-local');

  host = await restart(host);
  const b = await adapterOn(host);
  await b.Store.keysSettled();
  assert.equal(await host.send('secret_get'), 'sk-plain-from-old');
  assert.deepEqual(await host.sql('SELECT key FROM kv WHERE key=?', [KEYS.secret]), []);
  assert.equal(localStorage.getItem(KEYS.secret), null);
  assert.equal(b.Store.loadSecret('persist'), 'sk-plain-from-old');

  // rapid changes: the last one decides
  b.Store.saveSecret('sk-one', 'persist');
  b.Store.saveSecret('sk-two', 'persist');
  await b.Store.saveSecret('sk-three', 'persist');
  assert.equal(await host.send('secret_get'), 'sk-three');

  await b.Store.saveSecret('sk-three', 'proxy');
  assert.equal(await host.send('secret_get'), null);
  assert.equal(b.Store.loadSecret('persist'), '');
  assert.equal(localStorage.getItem(KEYS.secret), null);
  assert.equal(sessionStorage.getItem(KEYS.secret), null);
  const rows = await host.sql('SELECT key, value FROM kv');
  assert.ok(
    rows.every((r) => !String(r.value).includes('sk-')),
    'no key text in the database',
  );
  const terms = await host.sql('SELECT * FROM terms');
  assert.ok(!JSON.stringify(terms).includes('sk-'));

  host = await restart(host);
  const c = await adapterOn(host);
  await c.Store.keysSettled();
  assert.equal(c.Store.loadSecret('persist'), '');
});

test(
  'the database accepts every statement the adapter sends and refuses what reaches beyond its tables',
  { skip },
  async () => {
    const host = launch();
    for (const [name, sql] of Object.entries(STATEMENTS)) {
      // a text in every place, but a number where a count of rows goes
      const before = sql.split('?').slice(0, -1);
      const params = before.map((text, i) => (/LIMIT\s*$/.test(text) ? 1 : `${name}-${i}`));
      await host.send(/^(SELECT|WITH)\b/.test(sql) ? 'db_query' : 'db_exec', { sql, params });
      await host.send('db_batch', { stmts: [[sql, params]] }).catch((e) => {
        assert.equal(e, 'Execute returned results - did you mean to call query?', name); // the loads
      });
    }
    const outside = join(host.dataHome, 'outside.db');
    for (const sql of [
      `ATTACH DATABASE '${outside}' AS outside`,
      `VACUUM INTO '${outside}'`,
      'PRAGMA journal_mode=DELETE',
      'BEGIN',
    ]) {
      await assert.rejects(
        host.send('db_exec', { sql, params: [] }),
        (e) => /^(not authorized|authorization denied|too many attached databases)/.test(e),
        sql,
      );
    }
    assert.equal(existsSync(outside), false);
  },
);

import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createStore, KEYS, STATEMENTS, rowToTerm, termSignature } from '../core/store.js';
import { scriptedBridge, memoryStorage, batches, settle } from './support/store-bridge.js';
import { entryRow } from './support/entries.js';

let logs;
const originals = { error: console.error, warn: console.warn, log: console.log };

beforeEach(() => {
  globalThis.localStorage = memoryStorage();
  globalThis.sessionStorage = memoryStorage();
  logs = [];
  for (const level of ['error', 'warn', 'log']) console[level] = (...a) => logs.push([level, ...a]);
});

afterEach(() => {
  delete globalThis.shellBridge;
  delete globalThis.localStorage;
  delete globalThis.sessionStorage;
  Object.assign(console, originals);
});

const row = (id, term, extra = {}) => entryRow(id, term, { server_seq: 0, ...extra });

async function sqliteStore(tables = {}, meta = { migrated_from_ls: '2026-01-01' }) {
  const bridge = scriptedBridge({ meta, keyring: {}, ...tables });
  globalThis.shellBridge = bridge;
  const s = createStore();
  const result = await s.initStore();
  bridge.calls.length = 0;
  return { s, bridge, result, Store: s.Store };
}

test('KEYS: the eight storage keys', () => {
  assert.deepEqual(KEYS, {
    terms: 'glossary_terms_v1',
    config: 'glossary_config_v1',
    ui: 'glossary_ui_v1',
    categories: 'glossary_categories_v1',
    job: 'glossary_job_v1',
    secret: 'glossary_secret_v1',
    snapshot: 'glossary_snapshot_v1',
    articles: 'glossary_articles_v1',
  });
});

test('without the bridge: ls backend, JSON items, fallbacks, quota failure', async () => {
  const s = createStore();
  assert.equal(s.storeReady(), false);
  assert.equal(s.storeBackend(), 'ls');
  assert.deepEqual(await s.initStore(), { backend: 'ls' });
  assert.equal(s.storeReady(), true);
  const { Store } = s;
  assert.equal(Store.set(KEYS.config, { a: 1 }), true);
  assert.equal(localStorage.getItem(KEYS.config), '{"a":1}');
  assert.deepEqual(Store.get(KEYS.config), { a: 1 });
  assert.equal(Store.get(KEYS.ui, 'fb'), 'fb');
  localStorage.setItem(KEYS.ui, '{broken');
  assert.equal(Store.get(KEYS.ui, 'fb'), 'fb');
  localStorage.failWrites = true;
  assert.equal(Store.set(KEYS.config, { a: 2 }), false);
  assert.deepEqual(Store.get(KEYS.config), { a: 1 }, 'a failed set changes nothing');
  assert.ok(logs.some((l) => l[1] === 'store.set failed' && l[2] === KEYS.config));
  localStorage.failWrites = false;
  Store.remove(KEYS.config);
  assert.equal(Store.get(KEYS.config), null);
  assert.equal(Store.local, localStorage);
  assert.equal(Store.session, sessionStorage);
});

test('ls usageBytes counts every item of the origin, two bytes a character', () => {
  const { Store } = createStore();
  localStorage.setItem('other', '12345');
  localStorage.setItem(KEYS.ui, '{}');
  assert.equal(Store.usageBytes(), 2 * ('other'.length + 5 + KEYS.ui.length + 2));
});

test('ls snapshots hold the list as last written; restore writes it back', () => {
  const { Store } = createStore();
  assert.equal(Store.snapshotInfo(), null);
  Store.snapshot();
  assert.equal(Store.get(KEYS.snapshot), null, 'no list, no snapshot');
  const list = [{ id: 'a', term: 'A' }];
  Store.set(KEYS.terms, list);
  list.push({ id: 'b', term: 'B' });
  Store.snapshot('before-import');
  const info = Store.snapshotInfo();
  assert.equal(info.label, 'before-import');
  assert.equal(info.count, 1);
  Store.set(KEYS.terms, []);
  assert.deepEqual(Store.restoreSnapshot(), [{ id: 'a', term: 'A' }]);
  assert.deepEqual(Store.get(KEYS.terms), [{ id: 'a', term: 'A' }]);
  Store.set(KEYS.snapshot, { label: 'x', at: 't', data: '{bad' });
  assert.equal(Store.snapshotInfo().count, 0);
  assert.equal(Store.restoreSnapshot(), null);
});

test('onExternalChange reports storage events for our keys and clears', () => {
  const listeners = new Map();
  globalThis.window = {
    addEventListener: (type, fn) => listeners.set(type, fn),
    removeEventListener: (type, fn) => listeners.get(type) === fn && listeners.delete(type),
  };
  try {
    const { Store } = createStore();
    const seen = [];
    const stop = Store.onExternalChange((k) => seen.push(k));
    const fire = (key) => listeners.get('storage')?.({ key });
    fire(KEYS.terms);
    fire('unrelated');
    fire(null);
    fire(KEYS.articles);
    assert.deepEqual(seen, [KEYS.terms, null, KEYS.articles]);
    stop();
    assert.equal(listeners.has('storage'), false);
  } finally {
    delete globalThis.window;
  }
});

test('sqlite start-up loads rows, tolerating broken JSON', async () => {
  const { s, Store, result } = await sqliteStore({
    terms: [
      row('a', 'A'),
      row('b', 'B', {
        category_id: '',
        lang: '',
        fields: '{bad',
        versions: 'null',
        version_meta: '[x',
        tags: 'null',
        pinned: 1,
        view_count: null,
        usage: '{x',
        error: '',
        source: '{bad',
      }),
      row('c', 'C', {
        usage: '{"total_tokens":7}',
        tags: '["t"]',
        error: 'no_template',
        source: '{"sentence":"C is here.","articleId":"a1","title":"T","url":"javascript:x"}',
      }),
    ],
    categories: [
      { id: 'term', data: '{"id":"term","zh":"术语"}' },
      { id: 'bad', data: '{oops' },
    ],
    kv: [
      { key: KEYS.config, value: '{"model":"m"}' },
      { key: KEYS.ui, value: '{bad' },
      { key: '', value: '1' },
      { key: KEYS.terms, value: '[]' },
    ],
  });
  assert.deepEqual(result, { backend: 'sqlite', terms: 3 });
  assert.equal(s.storeBackend(), 'sqlite');
  const terms = Store.get(KEYS.terms);
  assert.deepEqual(
    terms.map((t) => t.id),
    ['a', 'b', 'c'],
  );
  assert.deepEqual(terms[1], {
    id: 'b',
    term: 'B',
    categoryId: 'term',
    lang: 'zh',
    fields: {},
    versions: {},
    versionMeta: {},
    tags: [],
    pinned: true,
    createdAt: '2026-01-01T00:00:00.000Z',
    updatedAt: '2026-01-01T00:00:00.000Z',
    lastViewedAt: null,
    viewCount: 0,
    generationMs: 100,
    usage: null,
    error: null,
    source: null,
  });
  assert.deepEqual(terms[2].usage, { total_tokens: 7 });
  // a stored source is repaired like an imported one: the address that is no web address goes
  assert.deepEqual(terms[2].source, { sentence: 'C is here.', articleId: 'a1', title: 'T', url: '' });
  assert.deepEqual(terms[2].tags, ['t']);
  assert.equal(terms[2].error, 'no_template');
  assert.deepEqual(Store.get(KEYS.categories), [{ id: 'term', zh: '术语' }]);
  assert.deepEqual(Store.get(KEYS.config), { model: 'm' });
  assert.equal(Store.get(KEYS.ui, 'fb'), null, 'unparseable kv values are cached as null');
  assert.equal(Store.get('', 'none'), 'none');
  assert.ok(logs.some((l) => l[1] === '[store] SQLite 就绪，装载 3 条词条'));
});

test('initStore runs once; a second call resolves with the same result', async () => {
  const bridge = scriptedBridge({ meta: { migrated_from_ls: 'x' }, keyring: {} });
  globalThis.shellBridge = bridge;
  const s = createStore();
  const [a, b] = await Promise.all([s.initStore(), s.initStore()]);
  assert.equal(a, b);
  const n = bridge.calls.length;
  assert.deepEqual(await s.initStore(), a);
  assert.equal(bridge.calls.length, n);
  assert.equal(bridge.calls.filter((c) => c.cmd === 'db_info').length, 1);
});

test('a database that cannot be read is reported to the shell: no fallback, nothing written', async () => {
  localStorage.setItem(KEYS.terms, JSON.stringify([{ id: 'ls', term: 'from page storage' }]));
  const bridge = scriptedBridge({ terms: [row('a', 'A')], keyring: { value: 'sk-kept' } });
  bridge.fail.db_query = (a) =>
    /^SELECT [^;]* FROM terms WHERE deleted_at IS NULL$/.test(a.sql) ? 'database disk image is malformed' : undefined;
  globalThis.shellBridge = bridge;
  const s = createStore();
  assert.deepEqual(await s.initStore(), { backend: 'ls', error: 'database disk image is malformed', damaged: true });
  // what was asked before the failure came back was read only; then the report, and nothing else
  const report = bridge.calls.at(-1);
  assert.equal(report.cmd, 'db_report_damage');
  assert.deepEqual(report.args, { error: 'database disk image is malformed' });
  assert.deepEqual([...new Set(bridge.calls.slice(0, -1).map((c) => c.cmd))], ['db_info', 'db_query']);
  for (const c of bridge.calls.slice(0, -1)) if (c.cmd === 'db_query') assert.match(c.args.sql, /^SELECT /);
  assert.equal(s.storeReady(), true);
  assert.deepEqual([...localStorage.items.keys()], [KEYS.terms], 'page storage untouched');
  assert.ok(logs.some((l) => l[0] === 'error' && l[1] === '[store] SQLite 不可用：'));
  assert.ok(!logs.some((l) => l[1] === '[store] SQLite 不可用，回退 localStorage：'));
});

test('a shell that takes no damage report (the command host): falls back to ls with the error text', async () => {
  const bridge = scriptedBridge({ keyring: { value: 'sk-kept' } });
  bridge.fail.db_query = (a) =>
    a.sql.startsWith('SELECT * FROM categories') ? 'no such table: categories' : undefined;
  bridge.fail.db_report_damage = 'unknown command: db_report_damage';
  globalThis.shellBridge = bridge;
  const s = createStore();
  assert.deepEqual(await s.initStore(), { backend: 'ls', error: 'no such table: categories' });
  assert.equal(s.storeBackend(), 'ls');
  assert.equal(s.storeReady(), true);
  assert.equal(s.Store.get(KEYS.terms), null, 'what was cached is ignored');
  assert.equal(s.Store.loadSecret('persist'), 'sk-kept', 'key custody still ran');
  assert.ok(logs.some((l) => l[1] === '[store] SQLite 不可用，回退 localStorage：'));
  s.Store.set(KEYS.config, { x: 1 });
  assert.equal(localStorage.getItem(KEYS.config), '{"x":1}');
});

test('a large glossary whose list cannot be read falls back to ls holding nothing from the database', async () => {
  const bridge = scriptedBridge({ keyring: {} });
  bridge.core.invoke = ((invoke) => (cmd, args) =>
    cmd === 'db_info' ? Promise.resolve({ terms: 5000 }) : invoke(cmd, args))(bridge.core.invoke);
  bridge.fail.db_query = (a) => (a.sql === STATEMENTS.loadList ? 'no such column: has_zh' : undefined);
  bridge.fail.db_report_damage = 'unknown command: db_report_damage';
  globalThis.shellBridge = bridge;
  const s = createStore();
  assert.deepEqual(await s.initStore(), { backend: 'ls', error: 'no such column: has_zh' });
  assert.equal(s.Store.listOnly(), false, 'no entry waits for card texts from the database');
});

test('entry save: only changed rows, one batch, in the designed order', async () => {
  const { Store, bridge } = await sqliteStore({ terms: [row('a', 'A'), row('b', 'B')] });
  const list = Store.get(KEYS.terms);

  Store.set(KEYS.terms, list);
  await settle();
  assert.equal(batches(bridge).length, 0, 'an unchanged list sends nothing');

  list[0].viewCount += 5;
  list[0].lastViewedAt = '2026-02-01T00:00:00.000Z';
  Store.set(KEYS.terms, list);
  await settle();
  assert.equal(batches(bridge).length, 0, 'a view sends nothing');

  list.unshift({ id: 'n', term: 'New', categoryId: 'code', fields: { x: 'y' } });
  Store.set(KEYS.terms, list);
  await settle();
  let b = batches(bridge);
  assert.equal(b.length, 1);
  assert.equal(b[0].length, 1);
  const [sql, params] = b[0][0];
  assert.equal(sql, STATEMENTS.upsertTerm);
  assert.equal(params.length, 18);
  assert.equal(params[16], null, 'an entry found in no article stores no source');
  assert.equal(params[17], 'new y', 'the text a search looks into, lower-cased');
  assert.equal(params[0], 'n');
  assert.equal(params[2], 'code');
  assert.equal(params[3], 'zh');
  assert.deepEqual(params.slice(4, 9), ['{"x":"y"}', '{}', '{}', '[]', 0]);
  assert.equal(params[9], params[10], 'missing timestamps take the one save time');
  assert.match(params[9], /Z$/);
  assert.deepEqual(params.slice(11, 16), [null, 0, null, null, null]);

  // a translation changes only versions and versionMeta, and is written with the view count
  list[1].versions.en = { Definition: 'd' };
  list[1].versionMeta.en = { origin: 'translated', ms: 5 };
  list.splice(2, 1); // remove b
  list.push({ term: 'no id' }, null);
  Store.set(KEYS.terms, list);
  await settle();
  b = batches(bridge);
  assert.equal(b.length, 2);
  assert.deepEqual(
    b[1].map((s) => [
      s[0] === STATEMENTS.upsertTerm ? 'up' : 'del',
      s[0] === STATEMENTS.upsertTerm ? s[1][0] : s[1][1],
    ]),
    [
      ['up', 'a'],
      ['del', 'b'],
    ],
  );
  assert.equal(b[1][0][1][12], 6, 'non-signature members ride along');
  assert.equal(b[1][1][0], 'UPDATE terms SET deleted_at=?, dirty=1 WHERE id=?');

  // a loaded entry that gains a source is written with it, and only it
  list[0].source = { sentence: 'New here.', articleId: 'a1', title: 'T', url: '' };
  Store.set(KEYS.terms, list);
  await settle();
  b = batches(bridge);
  assert.equal(b.length, 3);
  assert.deepEqual(
    b[2].map((s) => [s[1][0], JSON.parse(s[1][16])]),
    [['n', list[0].source]],
  );
});

test('entry save captures the list at the moment of the call', async () => {
  const { Store, bridge } = await sqliteStore({ terms: [] });
  const list = [{ id: 'x', term: 'X', fields: { a: '1' } }];
  Store.set(KEYS.terms, list);
  list[0].fields.a = 'changed later';
  list[0].term = 'Y';
  await settle();
  const [[, params]] = batches(bridge)[0];
  assert.equal(params[1], 'X');
  assert.equal(params[4], '{"a":"1"}');
  // and the later in-place change is seen by the next save
  Store.set(KEYS.terms, list);
  await settle();
  assert.equal(batches(bridge)[1][0][1][4], '{"a":"changed later"}');
});

test('in-place edits deep inside an entry are never missed', async () => {
  const { Store, bridge } = await sqliteStore({
    terms: [row('a', 'A', { version_meta: '{"en":{"usage":{"total_tokens":1},"ms":3}}', tags: '["x"]' })],
  });
  const list = Store.get(KEYS.terms);
  const edits = [
    (t) => (t.versionMeta.en.usage.total_tokens = 2),
    (t) => t.tags.push('y'),
    (t) => (t.fields = { 定义: 'd' }), // same content, new object: no change
    (t) => (t.fields.定义 += '!'),
    (t) => {
      const v = t.fields.定义;
      delete t.fields.定义;
      t.fields.定义 = v;
      t.fields.x = '1';
    },
    (t) => {
      t.fields = { x: '1', 定义: t.fields.定义 };
    }, // key order changes the JSON text
    (t) => (t.pinned = true),
    (t) => (t.updatedAt = '2027-01-01T00:00:00.000Z'),
    (t) => (t.categoryId = 'code'),
    (t) => (t.versions.zh.extra = undefined), // JSON drops undefined: no change
    (t) => (t.fields.when = new Date(0)),
  ];
  const expected = [1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1];
  for (const [i, edit] of edits.entries()) {
    const before = batches(bridge).length;
    edit(list[0]);
    Store.set(KEYS.terms, list);
    assert.equal(batches(bridge).length - before, expected[i], `edit ${i}`);
    await settle();
  }
});

test('a batch the whole database refuses leaves last_write_error, and every row goes again with the next save', async () => {
  const { Store, bridge } = await sqliteStore({ terms: [row('a', 'A')] });
  const list = Store.get(KEYS.terms);
  bridge.fail.db_batch = 'database or disk is full';
  list.unshift({ id: 'n', term: 'N' });
  Store.set(KEYS.terms, list);
  const failed = await Store.whenSaved(KEYS.terms);
  assert.deepEqual(failed, { ok: false, error: 'database or disk is full', unsaved: ['n'], removals: [] });
  assert.equal(bridge.tables.meta.last_write_error, 'database or disk is full');
  assert.ok(logs.some((l) => l[1] === '[store] 词条写失败'));
  assert.equal(batches(bridge).length, 1, 'a whole-database refusal is not taken apart row by row');
  assert.deepEqual(Store.unsaved().entries, [{ id: 'n', term: 'N', error: 'database or disk is full' }]);
  delete bridge.fail.db_batch;
  list[1].fields = { 定义: 'changed' };
  Store.set(KEYS.terms, list);
  assert.deepEqual(await Store.whenSaved(KEYS.terms), { ok: true, error: null, unsaved: [], removals: [] });
  const b = batches(bridge);
  assert.deepEqual(
    b[1].map((s) => s[1][0]),
    ['n', 'a'],
    'the failed row is sent again with the new one',
  );
  assert.equal(Store.unsaved(), null);
  Store.set(KEYS.terms, list);
  await settle();
  assert.equal(batches(bridge).length, 2, 'after success nothing is pending');
});

test('a row refused on its own is isolated: the others are written, it is not sent again unchanged', async () => {
  const { Store, bridge } = await sqliteStore({ terms: [row('a', 'A')] });
  const list = Store.get(KEYS.terms);
  const poison = (args) =>
    args.stmts.some(([, p]) => p[0] === 'bad') ? 'UNIQUE constraint failed: terms.term, terms.category_id' : undefined;
  bridge.fail.db_batch = poison;
  list.push({ id: 'x', term: 'X' }, { id: 'bad', term: 'Bad' }, { id: 'y', term: 'Y' });
  Store.set(KEYS.terms, list);
  const out = await Store.whenSaved(KEYS.terms);
  assert.equal(out.ok, false);
  assert.deepEqual(out.unsaved, ['bad']);
  assert.match(out.error, /UNIQUE/);
  const written = batches(bridge)
    .filter((st) => !st.some(([, p]) => p[0] === 'bad'))
    .flatMap((st) => st.map(([, p]) => p[0]));
  assert.deepEqual(written.sort(), ['x', 'y'], 'every other row is written');

  const sent = batches(bridge).length;
  list[0].fields = { 定义: 'edited' };
  Store.set(KEYS.terms, list);
  assert.deepEqual(await Store.whenSaved(KEYS.terms), { ok: false, error: out.error, unsaved: ['bad'], removals: [] });
  assert.deepEqual(
    batches(bridge)
      .slice(sent)
      .map((st) => st.map(([, p]) => p[0])),
    [['a']],
    'the refused row stays back',
  );
  assert.deepEqual(
    Store.unsaved().entries.map((e) => e.id),
    ['bad'],
  );

  // a change to it, or a retry, sends it once more
  delete bridge.fail.db_batch;
  assert.equal((await Store.retryUnsaved()).ok, true);
  assert.equal(Store.unsaved(), null);
  assert.deepEqual(
    batches(bridge)
      .at(-1)
      .map(([, p]) => p[0]),
    ['bad'],
  );
});

test('what reaches the shell is sound: lone surrogates become U+FFFD; an entry no row can hold stays back alone', async () => {
  const { Store, bridge } = await sqliteStore({ terms: [] });
  let deep = 'x';
  for (let i = 0; i < 5000; i++) deep = { d: deep };
  const list = [
    { id: 's', term: 'lone\ud800', fields: { 'k\udc00': 'v\ud800', keep: '\\ud800 is text' }, error: '\ud800' },
    { id: 'deep', term: 'Deep', fields: { 定义: deep } },
    { id: 7, term: 'Numeric id' },
    { id: 'obj', term: { text: 'no' } },
    { id: 'ok', term: 'Fine' },
  ];
  Store.set(KEYS.terms, list);
  const out = await Store.whenSaved(KEYS.terms);
  assert.deepEqual(out.unsaved, ['deep', 7, 'obj']);
  const [batch] = batches(bridge);
  assert.deepEqual(
    batch.map(([, p]) => p[0]),
    ['s', 'ok'],
    'the others went in one batch',
  );
  const [, p] = batch[0];
  assert.equal(p[1], 'lone\ufffd');
  assert.deepEqual(JSON.parse(p[4]), { 'k\ufffd': 'v\ufffd', keep: '\\ud800 is text' });
  assert.equal(p[15], '\ufffd');
  const why = Object.fromEntries(Store.unsaved().entries.map((e) => [e.id, e.error]));
  // how deep an engine can walk differs; either way the entry is kept back
  assert.match(why.deep, /nested too deep|call stack/);
  assert.deepEqual([why[7], why.obj], ['id is not text', 'term is not text']);
});

test('removing an entry and re-adding its text in one batch retires the old row first', async () => {
  const { Store, bridge } = await sqliteStore({ terms: [row('a', 'A'), row('b', 'B')] });
  const list = Store.get(KEYS.terms).filter((t) => t.id !== 'a');
  list.unshift({ id: 'a2', term: 'A', categoryId: 'term' });
  Store.set(KEYS.terms, list);
  await settle();
  const kinds = batches(bridge)[0].map((s) => (s[0] === STATEMENTS.upsertTerm ? 'up:' + s[1][0] : 'del:' + s[1][1]));
  assert.deepEqual(kinds, ['del:a', 'up:a2']);
});

test('an entry brought back while its removal is in flight is written again', async () => {
  const { Store, bridge } = await sqliteStore({ terms: [row('a', 'A'), row('b', 'B')] });
  const list = Store.get(KEYS.terms);
  const b = list[1];
  list.splice(1, 1);
  Store.set(KEYS.terms, list); // soft delete of b, not yet answered
  list.push(b);
  Store.set(KEYS.terms, list);
  await settle();
  const kinds = batches(bridge).map((stmts) =>
    stmts.map(
      (s) => (s[0] === STATEMENTS.upsertTerm ? 'up:' : 'del:') + (s[0] === STATEMENTS.upsertTerm ? s[1][0] : s[1][1]),
    ),
  );
  assert.deepEqual(kinds, [['del:b'], ['up:b']]);
  Store.set(KEYS.terms, list);
  await settle();
  assert.equal(batches(bridge).length, 2, 'settled: nothing more to send');
});

test('category save upserts every category and soft-deletes the missing ones', async () => {
  const { Store, bridge } = await sqliteStore({
    categories: [
      { id: 'term', data: '{"id":"term"}' },
      { id: 'custom_x', data: '{"id":"custom_x"}' },
    ],
  });
  Store.set(KEYS.categories, [{ id: 'term', zh: '术语' }, { zh: 'no id' }, { id: 'word', sort: 3 }]);
  await settle();
  const [b] = batches(bridge);
  assert.deepEqual(
    b.map((s) => s[0]),
    [STATEMENTS.upsertCategory, STATEMENTS.upsertCategory, 'UPDATE categories SET deleted_at=?, dirty=1 WHERE id=?'],
  );
  assert.deepEqual(b[0][1].slice(0, 3), ['term', '{"id":"term","zh":"术语"}', 0]);
  assert.equal(b[1][1][2], 3);
  assert.equal(b[2][1][1], 'custom_x');
  Store.set(KEYS.categories, [{ id: 'term' }, { id: 'word' }]);
  await settle();
  assert.equal(batches(bridge)[1].length, 2, 'custom_x is not deleted twice');
  Store.set(KEYS.categories, 'not a list');
  Store.set(KEYS.terms, { not: 'a list' });
  await settle();
  assert.equal(batches(bridge).length, 2, 'a value that is not a list retires nothing');
});

test('other values: kv upsert and removal; failures logged', async () => {
  const { Store, bridge } = await sqliteStore();
  assert.equal(Store.set(KEYS.config, { a: 1 }), true);
  assert.deepEqual(Store.get(KEYS.config), { a: 1 });
  await settle();
  const exec = bridge.calls.filter((c) => c.cmd === 'db_exec');
  assert.equal(exec[0].args.sql, STATEMENTS.writeKv);
  assert.deepEqual(exec[0].args.params.slice(0, 2), [KEYS.config, '{"a":1}']);
  Store.remove(KEYS.config);
  assert.equal(Store.get(KEYS.config, 'gone'), 'gone');
  await settle();
  assert.deepEqual(bridge.calls.at(-1).args, { sql: 'DELETE FROM kv WHERE key=?', params: [KEYS.config] });
  bridge.fail.db_exec = 'disk I/O error';
  Store.set(KEYS.ui, {});
  Store.remove(KEYS.ui);
  await settle();
  assert.ok(logs.some((l) => l[1] === '[store] kv 写失败' && l[2] === KEYS.ui));
});

test('sqlite usageBytes counts cached keys and values', async () => {
  const { Store } = await sqliteStore({ kv: [{ key: KEYS.ui, value: '{"a":1}' }] });
  const expect = 2 * (KEYS.terms.length + 2 + KEYS.categories.length + 2 + KEYS.ui.length + 7);
  assert.equal(Store.usageBytes(), expect);
  Store.set(KEYS.job, null);
  assert.equal(Store.usageBytes(), expect + 2 * (KEYS.job.length + 2));
});

test('snapshot holds the list as last written, not later in-place changes', async () => {
  const { Store, bridge } = await sqliteStore({ terms: [row('a', 'A'), row('b', 'B'), row('c', 'C')] });
  const list = Store.get(KEYS.terms);
  // an import changes the shared list in place, then asks for the snapshot before saving
  list.push({ id: 'd', term: 'D' });
  list[0].fields = { 定义: 'edited' };
  Store.snapshot();
  const info = Store.snapshotInfo();
  assert.equal(info.count, 3);
  assert.equal(info.label, 'before-write');
  const snap = JSON.parse(Store.get(KEYS.snapshot).data);
  assert.deepEqual(snap[0].fields, { 定义: 'd' });
  Store.set(KEYS.terms, list);
  await settle();
  // the snapshot itself went to kv
  assert.ok(bridge.calls.some((c) => c.cmd === 'db_exec' && c.args.params[0] === KEYS.snapshot));
  Store.snapshot();
  assert.equal(Store.snapshotInfo().count, 4);
  assert.equal(JSON.parse(Store.get(KEYS.snapshot).data)[0].fields.定义, 'edited');
});

test('restoreSnapshot of three while five are live soft-deletes two', async () => {
  const { Store, bridge } = await sqliteStore({
    terms: ['a', 'b', 'c', 'd', 'e'].map((id) => row(id, id.toUpperCase())),
  });
  const list = Store.get(KEYS.terms);
  Store.set(KEYS.snapshot, { label: 'before-write', at: 't', data: JSON.stringify(list.slice(0, 3)) });
  bridge.calls.length = 0;
  const restored = Store.restoreSnapshot();
  assert.equal(restored.length, 3);
  assert.equal(Store.get(KEYS.terms), restored);
  await settle();
  const [b] = batches(bridge);
  assert.deepEqual(
    b.map((s) => (s[0] === STATEMENTS.softDeleteTerm ? s[1][1] : 'up')),
    ['d', 'e'],
  );
});

test('migration from local storage happens once per database', async () => {
  localStorage.setItem(
    KEYS.terms,
    JSON.stringify([{ id: 'l1', term: 'L1' }, { id: 'l2', term: 'L2' }, { term: 'no id' }]),
  );
  localStorage.setItem(KEYS.categories, JSON.stringify([{ id: 'custom_m', zh: '迁' }]));
  localStorage.setItem(KEYS.config, '{"model":"x"}');
  const bridge = scriptedBridge({ keyring: {}, terms: [row('db', 'DB')] });
  // the reload after the migration sees what was written
  const migrated = [row('db', 'DB'), row('l1', 'L1'), row('l2', 'L2')];
  bridge.core.invoke = ((orig) => (cmd, args) => {
    if (cmd === 'db_exec' && args.params?.[0] === 'migrated_from_ls') bridge.tables.terms = migrated;
    return orig(cmd, args);
  })(bridge.core.invoke);
  globalThis.shellBridge = bridge;
  const s = createStore();
  assert.deepEqual(await s.initStore(), { backend: 'sqlite', terms: 3 });
  const [termBatch, catBatch] = batches(bridge);
  assert.deepEqual(
    termBatch.slice(0, 2).map((st) => st[1][0]),
    ['l1', 'l2'],
    'upserts only, nothing soft-deleted',
  );
  assert.equal(termBatch.length, 3, 'a record without an id is moved under a new one');
  assert.match(termBatch[2][1][0], /^[0-9a-f-]{36}$/);
  assert.deepEqual(
    catBatch.map((st) => st[1][0]),
    ['custom_m'],
  );
  const kvWrites = bridge.calls.filter((c) => c.cmd === 'db_exec' && c.args.sql === STATEMENTS.writeKv);
  assert.deepEqual(
    kvWrites.map((c) => c.args.params.slice(0, 2)),
    [[KEYS.config, '{"model":"x"}']],
  );
  assert.ok(bridge.tables.meta.migrated_from_ls);
  assert.ok(logs.some((l) => l[1] === '[store] 已从 localStorage 迁移 3 条词条到 SQLite（原件保留）'));
  assert.deepEqual(
    s.Store.get(KEYS.terms).map((t) => t.id),
    ['db', 'l1', 'l2'],
  );
  assert.ok(localStorage.getItem(KEYS.terms), 'the originals stay');
  const markerAt = bridge.calls.findIndex((c) => c.args.params?.[0] === 'migrated_from_ls');
  assert.ok(markerAt > bridge.calls.findLastIndex((c) => c.cmd === 'db_batch'), 'the marker follows the moved data');

  // the next start finds the marker and moves nothing
  const again = scriptedBridge({ keyring: {}, meta: { ...bridge.tables.meta }, terms: migrated });
  globalThis.shellBridge = again;
  await createStore().initStore();
  assert.equal(batches(again).length, 0);
});

test('browser-era data is repaired and merged as it moves; the marker waits for the commit', async () => {
  localStorage.setItem(
    KEYS.terms,
    JSON.stringify([
      { tab: 'concept', term: 'Legacy', definition: 'D', simple_explain: 'S', created_at: '2020-01-01T00:00:00.000Z' },
      { id: 'r1', term: 'React', fields: { 定义: 'old', 案例: 'old case' }, updatedAt: '2021-01-01T00:00:00.000Z' },
      { id: 'r2', term: '"React"', fields: { 定义: 'new' }, updatedAt: '2022-01-01T00:00:00.000Z' },
      { id: 'db', term: 'Clash', fields: { 定义: 'from the browser' } },
      { id: 'x', term: { not: 'text' } },
    ]),
  );
  const bridge = scriptedBridge({ keyring: {}, terms: [row('db', 'DB')] });
  bridge.fail.db_batch = 'database or disk is full';
  globalThis.shellBridge = bridge;
  await createStore().initStore();
  assert.equal(bridge.tables.meta.migrated_from_ls, undefined, 'no marker while the entries are not in the file');

  // the next start moves them again, and this time they land
  const again = scriptedBridge({ keyring: {}, terms: [row('db', 'DB')] });
  globalThis.shellBridge = again;
  await createStore().initStore();
  assert.ok(again.tables.meta.migrated_from_ls);
  const [batch] = batches(again);
  const moved = Object.fromEntries(batch.map(([, p]) => [p[1], p]));
  assert.deepEqual(Object.keys(moved).sort(), ['Clash', 'Legacy', 'React']);
  assert.deepEqual(
    [moved.Legacy[2], JSON.parse(moved.Legacy[4])],
    ['concept', { 定义: 'D', 通俗解释: 'S' }],
    'legacy members kept',
  );
  assert.equal(moved.React[0], 'r1', 'the pair became one entry');
  assert.deepEqual(
    JSON.parse(moved.React[4]),
    { 定义: 'new', 案例: 'old case' },
    'the newer text, and the sections only the older had',
  );
  assert.notEqual(moved.Clash[0], 'db', 'an id the database holds for another entry is not taken over');
});

test('an entry moved in with the text of one the database holds becomes that entry', async () => {
  localStorage.setItem(
    KEYS.terms,
    JSON.stringify([
      { id: 'l', term: 'DB', fields: { 案例: 'from the browser' }, updatedAt: '2027-01-01T00:00:00.000Z' },
    ]),
  );
  const bridge = scriptedBridge({ keyring: {}, terms: [row('db', 'DB')] });
  globalThis.shellBridge = bridge;
  await createStore().initStore();
  const [[[, params]]] = batches(bridge);
  assert.equal(params[0], 'db');
  assert.deepEqual(JSON.parse(params[4]), { 案例: 'from the browser', 定义: 'd' });
});

test('no local data: the marker is still written and nothing else', async () => {
  const bridge = scriptedBridge({ keyring: {}, meta: {} });
  globalThis.shellBridge = bridge;
  await createStore().initStore();
  assert.equal(batches(bridge).length, 0);
  assert.ok(bridge.tables.meta.migrated_from_ls);
  assert.equal(
    bridge.calls.filter(
      (c) => c.cmd === 'db_query' && /^SELECT [^;]* FROM terms WHERE deleted_at IS NULL$/.test(c.args.sql),
    ).length,
    2,
  );
  for (const c of bridge.calls.filter((c) => c.cmd.startsWith('db_') && c.cmd !== 'db_info' && c.cmd !== 'db_batch')) {
    assert.ok(Array.isArray(c.args.params), 'params are always sent');
  }
});

test('key custody at start-up moves plain copies into the keyring', async () => {
  const cases = [
    // [kv row, local item, keyring before, keyring after, kv row left, local left, loaded]
    ['sk-row', null, undefined, 'sk-row', false, false, 'sk-row'],
    [null, 'sk-local', undefined, 'sk-local', false, false, 'sk-local'],
    ['sk-row', 'sk-local', 'sk-kept', 'sk-kept', false, false, 'sk-kept'],
    [null, null, undefined, undefined, false, false, ''],
  ];
  for (const [rowKey, localKey, before, after, rowLeft, localLeft, loaded] of cases) {
    globalThis.localStorage = memoryStorage();
    if (localKey) localStorage.setItem(KEYS.secret, localKey);
    const bridge = scriptedBridge({
      keyring: { value: before },
      meta: { migrated_from_ls: 'x' },
      kv: rowKey ? [{ key: KEYS.secret, value: rowKey }] : [],
    });
    globalThis.shellBridge = bridge;
    const s = createStore();
    await s.initStore();
    assert.equal(bridge.keyring.value ?? undefined, after);
    assert.equal(
      bridge.tables.kv.some((r) => r.key === KEYS.secret),
      rowLeft,
    );
    assert.equal(localStorage.getItem(KEYS.secret) !== null, localLeft);
    assert.equal(s.Store.loadSecret('persist'), loaded);
    assert.equal(s.Store.get(KEYS.secret), null, 'the key is never cached');
    assert.equal(s.Store.usageBytes(), 2 * (KEYS.terms.length + 2 + KEYS.categories.length + 2));
  }
});

test('an unusable keyring keeps the key for this run and leaves plain copies', async () => {
  localStorage.setItem(KEYS.secret, 'sk-local');
  const bridge = scriptedBridge({
    keyring: null,
    meta: { migrated_from_ls: 'x' },
    kv: [{ key: KEYS.secret, value: 'sk-row' }],
  });
  globalThis.shellBridge = bridge;
  const s = createStore();
  assert.equal((await s.initStore()).backend, 'sqlite');
  assert.equal(s.Store.loadSecret('persist'), 'sk-row');
  assert.equal(localStorage.getItem(KEYS.secret), 'sk-local');
  assert.ok(bridge.tables.kv.some((r) => r.key === KEYS.secret));
  assert.ok(logs.some((l) => l[0] === 'warn'));
});

test('saveSecret / loadSecret by mode, key commands one at a time', async () => {
  const { Store, bridge } = await sqliteStore({ kv: [] });
  bridge.keyDelay = 5;
  sessionStorage.setItem(KEYS.secret, 'old-session');
  localStorage.setItem(KEYS.secret, 'old-local');
  const p1 = Store.saveSecret('sk-1', 'persist');
  assert.equal(Store.loadSecret('persist'), 'sk-1');
  assert.equal(localStorage.getItem(KEYS.secret), null);
  assert.equal(sessionStorage.getItem(KEYS.secret), null);
  const p2 = Store.saveSecret('sk-2', 'persist');
  const p3 = Store.saveSecret('', 'persist');
  const p4 = Store.saveSecret('sk-4', 'persist');
  const p5 = Store.saveSecret('sk-5', 'proxy');
  assert.equal(Store.loadSecret('persist'), '');
  assert.equal(Store.loadSecret('proxy'), '');
  await Promise.all([p1, p2, p3, p4, p5]);
  assert.equal(bridge.maxInFlightKeys, 1);
  assert.deepEqual(
    bridge.calls.filter((c) => c.cmd === 'secret_set').map((c) => c.args.value),
    ['sk-1', 'sk-2', null, 'sk-4', null],
  );
  assert.equal(bridge.keyring.value, null, 'the last call decides');

  await Store.saveSecret('sk-s', 'session');
  assert.equal(sessionStorage.getItem(KEYS.secret), 'sk-s');
  assert.equal(Store.loadSecret('session'), 'sk-s');
  assert.equal(bridge.keyring.value, null);
  await Store.saveSecret('sk-p', 'persist');
  assert.equal(sessionStorage.getItem(KEYS.secret), null);
  assert.equal(bridge.keyring.value, 'sk-p');
  for (const c of bridge.calls) assert.ok(!JSON.stringify(c.args).includes('sk-') || c.cmd === 'secret_set', c.cmd);

  bridge.keyring = null;
  assert.equal(await Store.saveSecret('sk-x', 'persist'), false);
  assert.equal(Store.loadSecret('persist'), 'sk-x', 'a rejection keeps the key held in memory');
});

test('without the bridge the persisted key stays in session storage, never in local storage', async () => {
  const { Store } = createStore();
  await Store.saveSecret('sk-b', 'persist');
  assert.equal(localStorage.getItem(KEYS.secret), null);
  assert.equal(sessionStorage.getItem(KEYS.secret), 'sk-b');
  assert.equal(Store.loadSecret('persist'), 'sk-b');
  await Store.saveSecret('sk-b', 'proxy');
  assert.equal(sessionStorage.getItem(KEYS.secret), null);
  assert.equal(Store.loadSecret('persist'), '');
});

test('without the bridge a key an older run left in local storage moves off disk at start', async () => {
  localStorage.setItem(KEYS.secret, 'sk-old-plain');
  const { Store, initStore } = createStore();
  await initStore();
  assert.equal(localStorage.getItem(KEYS.secret), null);
  assert.equal(Store.loadSecret('persist'), 'sk-old-plain');
});

test('signature and row mapping follow the stored layout', () => {
  const t = rowToTerm(row('a', 'A', { fields: '{"x":"1"}', tags: '["t"]' }));
  assert.equal(termSignature(t), '2026-01-01T00:00:00.000Z|A|term|0|{"x":"1"}|["t"]|{"zh":{"定义":"d"}}|{}|null');
  assert.equal(termSignature({}), '|||0|{}|[]|{}|{}|null');
  const found = rowToTerm(row('a', 'A', { source: '{"sentence":"S.","articleId":"","title":"","url":""}' }));
  assert.match(termSignature(found), /\|\{"sentence":"S\.","articleId":"","title":"","url":""\}$/);
});

test('writtenSince names the rows each save wrote since a move, until that is no longer known', async () => {
  const rows = Array.from({ length: 300 }, (_, i) => row(`r${i}`, `Term ${i}`));
  const { Store } = await sqliteStore({ terms: rows });
  const start = Store.searchGeneration();
  assert.deepEqual([...Store.writtenSince(start)], [], 'nothing written since the current move');
  const list = Store.get(KEYS.terms);
  const edit = (ids) => {
    for (const t of list) if (ids.includes(t.id)) t.term += ' *';
    Store.set(KEYS.terms, list);
    return Store.whenSaved(KEYS.terms);
  };
  await edit(['r1', 'r2']);
  const afterFirst = Store.searchGeneration();
  await edit(['r2', 'r7']);
  assert.deepEqual([...Store.writtenSince(start)].sort(), ['r1', 'r2', 'r7']);
  assert.deepEqual([...Store.writtenSince(afterFirst)].sort(), ['r2', 'r7']);
  // a removal is a write of its row
  Store.set(
    KEYS.terms,
    list.filter((t) => t.id !== 'r9'),
  );
  await Store.whenSaved(KEYS.terms);
  assert.ok(Store.writtenSince(afterFirst).has('r9'));
  // more rows than an answer is kept for, and a move from the future, are not known
  await edit(list.slice(10, 280).map((t) => t.id));
  assert.equal(Store.writtenSince(start), null);
  assert.equal(Store.writtenSince(Store.searchGeneration() + 1), null);
  assert.deepEqual([...Store.writtenSince(Store.searchGeneration())], []);
  // nor is a move older than the moves kept
  const recent = Store.searchGeneration();
  for (let i = 0; i < 70; i++) await edit(['r3']);
  assert.equal(Store.writtenSince(recent), null);
  assert.deepEqual([...Store.writtenSince(Store.searchGeneration() - 3)], ['r3']);
});

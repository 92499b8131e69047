// Entries loaded from rows parse their JSON members on first read; these tests hold them to the
// behaviour of plain records, and the entry save to writing exactly what changed.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createStore, KEYS, STATEMENTS, rowToTerm, isLoadedTerm, amendOnRead, peekMember } from '../core/store.js';
import { LIST_COLUMNS } from '../core/store/sql.js';
import { listRows, listColumns, rowAt } from '../core/store/texts.js';
import { scriptedBridge, memoryStorage, batches, settle } from './support/store-bridge.js';
import { ENTRY_MEMBERS } from './support/entries.js';

const originals = { error: console.error, warn: console.warn, log: console.log };

beforeEach(() => {
  globalThis.localStorage = memoryStorage();
  globalThis.sessionStorage = memoryStorage();
  for (const level of ['error', 'warn', 'log']) console[level] = () => {};
});

afterEach(() => {
  delete globalThis.shellBridge;
  delete globalThis.localStorage;
  delete globalThis.sessionStorage;
  Object.assign(console, originals);
});

const LAZY = ['fields', 'versions', 'versionMeta', 'tags', 'usage'];
const ORDER = ENTRY_MEMBERS;

const row = (id, term, extra = {}) => ({
  id,
  term,
  category_id: 'term',
  lang: 'zh',
  fields: '{"定义":"d","案例":"e"}',
  versions: '{"zh":{"定义":"d","案例":"e"},"en":{"Definition":"dd"}}',
  version_meta: '{"en":{"usage":{"total_tokens":9},"ms":5,"at":"2026-01-02T00:00:00.000Z","origin":"translated"}}',
  tags: '["a","b"]',
  pinned: 0,
  created_at: '2026-01-01T00:00:00.000Z',
  updated_at: '2026-01-01T00:00:00.000Z',
  last_viewed_at: null,
  view_count: 2,
  generation_ms: 100,
  usage: '{"total_tokens":7}',
  error: null,
  deleted_at: null,
  dirty: 0,
  ...extra,
});

// The entry each row stands for, written out by hand from the row mapping.
const plain = (id, term) => ({
  id,
  term,
  categoryId: 'term',
  lang: 'zh',
  fields: { 定义: 'd', 案例: 'e' },
  versions: { zh: { 定义: 'd', 案例: 'e' }, en: { Definition: 'dd' } },
  versionMeta: { en: { usage: { total_tokens: 9 }, ms: 5, at: '2026-01-02T00:00:00.000Z', origin: 'translated' } },
  tags: ['a', 'b'],
  pinned: false,
  createdAt: '2026-01-01T00:00:00.000Z',
  updatedAt: '2026-01-01T00:00:00.000Z',
  lastViewedAt: null,
  viewCount: 2,
  generationMs: 100,
  usage: { total_tokens: 7 },
  error: null,
  source: null,
});

const unread = (t, name) => typeof Object.getOwnPropertyDescriptor(t, name)?.get === 'function';

async function loadedStore(rows) {
  const bridge = scriptedBridge({ meta: { migrated_from_ls: 'x' }, keyring: {}, terms: rows });
  globalThis.shellBridge = bridge;
  const s = createStore();
  await s.initStore();
  bridge.calls.length = 0;
  return { Store: s.Store, bridge, list: s.Store.get(KEYS.terms) };
}

const upsertedIds = (bridge) =>
  batches(bridge).map((b) => b.map((st) => (st[0] === STATEMENTS.upsertTerm ? st[1][0] : 'del:' + st[1][1])));

test('an untouched loaded entry serialises, spreads, clones and lists its keys like the plain record', () => {
  const cases = [
    ['JSON text', (t) => JSON.stringify(t), (p) => JSON.stringify(p)],
    ['spread', (t) => ({ ...t }), (p) => p],
    ['structuredClone', (t) => structuredClone(t), (p) => p],
    ['Object.assign', (t) => Object.assign({}, t), (p) => p],
    ['keys in order', (t) => Object.keys(t), () => ORDER],
    ['entries', (t) => Object.entries(t), (p) => Object.entries(p)],
    [
      'for-in',
      (t) => {
        const k = [];
        for (const key in t) k.push(key);
        return k;
      },
      () => ORDER,
    ],
    ['in and own', (t) => ORDER.map((k) => k in t && Object.hasOwn(t, k)), () => ORDER.map(() => true)],
  ];
  for (const [what, view, expected] of cases) {
    const t = rowToTerm(row('a', 'A'));
    assert.ok(
      LAZY.every((m) => unread(t, m)),
      `${what}: starts unparsed`,
    );
    assert.deepStrictEqual(view(t), expected(plain('a', 'A')), what);
    // whatever read the members left an ordinary record behind, in the same order
    assert.deepStrictEqual(Object.keys(t), ORDER, `${what}: order kept`);
    assert.deepStrictEqual({ ...t }, plain('a', 'A'), `${what}: value kept`);
  }
});

test('a member read once becomes a data property: same object on every read, in-place changes stick', () => {
  for (const name of LAZY) {
    const t = rowToTerm(row('a', 'A'));
    const first = t[name];
    const d = Object.getOwnPropertyDescriptor(t, name);
    assert.equal(d.get, undefined, name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
    assert.equal(t[name], first, `${name}: the same object again`);
    first.extra = 1;
    assert.equal(t[name].extra, 1, `${name}: an in-place change sticks`);
    for (const other of LAZY) if (other !== name) assert.ok(unread(t, other), `${name} read leaves ${other} unparsed`);
    assert.deepStrictEqual(Object.keys(t), ORDER);
  }
});

test('assigning a member replaces it without parsing, and keeps its place', () => {
  for (const name of LAZY) {
    const t = rowToTerm(row('a', 'A'));
    const value = { replaced: name };
    t[name] = value;
    assert.equal(t[name], value, name);
    assert.equal(Object.getOwnPropertyDescriptor(t, name).value, value, `${name}: now a data property`);
    assert.deepStrictEqual(Object.keys(t), ORDER);
    assert.deepStrictEqual(JSON.parse(JSON.stringify(t))[name], { replaced: name });
  }
});

test('texts that do not parse give the same fallbacks as before', () => {
  const cases = [
    // [member, column, stored text, value]
    ['fields', 'fields', '{bad', {}],
    ['fields', 'fields', null, {}],
    ['fields', 'fields', 'null', {}],
    ['fields', 'fields', '"text"', {}],
    ['fields', 'fields', '[1]', [1]],
    ['versions', 'versions', 'null', {}],
    ['versions', 'versions', '', {}],
    ['versionMeta', 'version_meta', '[x', {}],
    ['versionMeta', 'version_meta', '7', {}],
    ['tags', 'tags', 'null', []],
    ['tags', 'tags', '{"a":1}', []],
    ['tags', 'tags', '{bad', []],
    ['tags', 'tags', '["t"]', ['t']],
    ['usage', 'usage', '{x', null],
    ['usage', 'usage', null, null],
    ['usage', 'usage', undefined, null],
    ['usage', 'usage', '0', 0],
  ];
  for (const [name, column, text, value] of cases) {
    const t = rowToTerm(row('a', 'A', { [column]: text }));
    assert.deepStrictEqual(t[name], value, `${name} from ${text}`);
    assert.deepStrictEqual(JSON.parse(JSON.stringify(rowToTerm(row('a', 'A', { [column]: text }))))[name], value);
  }
});

test('saving the list as loaded sends nothing and parses nothing; a view alone sends nothing', async () => {
  const { Store, bridge, list } = await loadedStore([row('a', 'A'), row('b', 'B'), row('c', 'C')]);
  Store.set(KEYS.terms, list);
  await settle();
  list[1].viewCount += 1;
  list[1].lastViewedAt = '2026-03-01T00:00:00.000Z';
  Store.set(KEYS.terms, list);
  await settle();
  assert.equal(batches(bridge).length, 0);
  for (const t of list) for (const name of LAZY) assert.ok(unread(t, name), `${t.id}.${name} still unparsed`);
});

test('each member: read and changed in place, replaced unread, or only read', async () => {
  const cases = [
    // [what, member, change, rows written]
    ['fields changed in place', 'fields', (t) => (t.fields.定义 = 'new'), ['a']],
    ['fields key added', 'fields', (t) => (t.fields.x = '1'), ['a']],
    ['versions changed deep inside', 'versions', (t) => (t.versions.en.Definition = 'new'), ['a']],
    ['versionMeta changed deep inside', 'versionMeta', (t) => (t.versionMeta.en.usage.total_tokens = 10), ['a']],
    ['tags pushed', 'tags', (t) => t.tags.push('c'), ['a']],
    ['fields replaced unread', 'fields', (t) => (t.fields = { 定义: 'other' }), ['a']],
    ['versions replaced unread', 'versions', (t) => (t.versions = {}), ['a']],
    ['versionMeta replaced unread', 'versionMeta', (t) => (t.versionMeta = { zh: {} }), ['a']],
    ['tags replaced unread', 'tags', (t) => (t.tags = []), ['a']],
    ['fields replaced by an equal record', 'fields', (t) => (t.fields = { 定义: 'd', 案例: 'e' }), []],
    ['fields only read', 'fields', (t) => void Object.keys(t.fields), []],
    [
      'versions read, changed and changed back',
      'versions',
      (t) => {
        t.versions.zh.定义 = 'x';
        t.versions.zh.定义 = 'd';
      },
      [],
    ],
    // usage is not part of the signature: it rides along with the next real change
    ['usage changed in place', 'usage', (t) => (t.usage.total_tokens = 8), []],
  ];
  for (const [what, name, change, written] of cases) {
    const { Store, bridge, list } = await loadedStore([row('a', 'A'), row('b', 'B')]);
    change(list[0]);
    Store.set(KEYS.terms, list);
    await settle();
    assert.deepStrictEqual(upsertedIds(bridge), written.length ? [written] : [], what);
    if (written.length) {
      const params = batches(bridge)[0][0][1];
      const column = { fields: 4, versions: 5, versionMeta: 6, tags: 7 }[name];
      assert.deepStrictEqual(JSON.parse(params[column]), list[0][name], `${what}: the row carries the new value`);
      Store.set(KEYS.terms, list);
      await settle();
      assert.equal(batches(bridge).length, 1, `${what}: written once`);
    }
    assert.ok(
      LAZY.every((m) => unread(list[1], m)),
      `${what}: the other entry stays unparsed`,
    );
  }
});

test('a change after an earlier save of the same entry is still seen', async () => {
  const { Store, bridge, list } = await loadedStore([row('a', 'A')]);
  const fields = list[0].fields;
  Store.set(KEYS.terms, list);
  fields.定义 = 'later';
  Store.set(KEYS.terms, list);
  list[0].versions.zh.定义 = 'later';
  Store.set(KEYS.terms, list);
  await settle();
  assert.deepStrictEqual(upsertedIds(bridge), [['a'], ['a']]);
  assert.equal(JSON.parse(batches(bridge)[1][0][1][5]).zh.定义, 'later');
});

test('a loaded entry removed and brought back, the very same object, is written again each time', async () => {
  const { Store, bridge, list } = await loadedStore([row('a', 'A'), row('b', 'B')]);
  const [a, b] = list;
  for (const shown of [[b], [a, b], [b], [a, b], [a, b]]) {
    Store.set(KEYS.terms, shown);
    await settle();
  }
  assert.deepStrictEqual(upsertedIds(bridge), [['del:a'], ['a'], ['del:a'], ['a']]);
  // its record as stored is the live one again: an edit after it is written, once
  a.pinned = true;
  Store.set(KEYS.terms, [a, b]);
  Store.set(KEYS.terms, [a, b]);
  await settle();
  assert.deepStrictEqual(upsertedIds(bridge).slice(4), [['a']]);
});

test("another object saved under a loaded entry's id is compared by value", async () => {
  const cases = [
    ['a copy made by spreading', (t) => ({ ...t }), []],
    [
      'a copy with new containers',
      (t) => ({ ...t, fields: { ...t.fields }, versions: structuredClone(t.versions) }),
      [],
    ],
    ['a copy with a changed section', (t) => ({ ...t, fields: { ...t.fields, 定义: 'x' } }), ['a']],
    // built without reading the loaded entry at all
    ['an equal record built afresh', () => plain('a', 'A'), []],
    ['a record built afresh with other tags', () => ({ ...plain('a', 'A'), tags: ['z'] }), ['a']],
  ];
  for (const [what, copy, written] of cases) {
    const { Store, bridge, list } = await loadedStore([row('a', 'A'), row('b', 'B')]);
    const next = [copy(list[0]), list[1]];
    Store.set(KEYS.terms, next);
    await settle();
    assert.deepStrictEqual(upsertedIds(bridge), written.length ? [written] : [], what);
  }
  // the untouched original, saved after another record was compared, is still known as unchanged
  // and still reads, measures and snapshots as loaded
  const { Store, bridge, list } = await loadedStore([row('a', 'A')]);
  const original = list[0];
  Store.set(KEYS.terms, [plain('a', 'A')]);
  Store.set(KEYS.terms, [original]);
  await settle();
  assert.equal(batches(bridge).length, 0);
  assert.equal(
    Store.usageBytes(),
    2 * (KEYS.terms.length + JSON.stringify([plain('a', 'A')]).length + KEYS.categories.length + 2),
  );
  assert.deepStrictEqual({ ...original }, plain('a', 'A'));
  Store.snapshot();
  assert.deepStrictEqual(JSON.parse(Store.get(KEYS.snapshot).data), [plain('a', 'A')]);
});

test('save after one edit writes one row and leaves the rest unparsed', async () => {
  const rows = Array.from({ length: 50 }, (_, i) => row('e' + i, 'E' + i));
  const { Store, bridge, list } = await loadedStore(rows);
  list[7].fields = { ...list[7].fields, 定义: 'edited' };
  list[7].updatedAt = '2026-05-01T00:00:00.000Z';
  Store.set(KEYS.terms, list);
  await settle();
  assert.deepStrictEqual(upsertedIds(bridge), [['e7']]);
  const untouched = list.filter((t) => t.id !== 'e7');
  assert.ok(untouched.every((t) => LAZY.every((m) => unread(t, m))));
});

test('a snapshot holds the entries as loaded, without parsing the live ones', async () => {
  const { Store, list } = await loadedStore([row('a', 'A'), row('b', 'B', { fields: '{bad', usage: '{x' })]);
  list[0].fields.定义 = 'changed, not saved';
  Store.snapshot('before-import');
  assert.deepStrictEqual(JSON.parse(Store.get(KEYS.snapshot).data), [
    plain('a', 'A'),
    { ...plain('b', 'B'), fields: {}, usage: null },
  ]);
  assert.ok(LAZY.every((m) => unread(list[1], m)));
});

test('usageBytes of a loaded glossary matches its JSON text and parses nothing', async () => {
  const rows = [row('a', 'A'), row('b', 'B', { tags: null, usage: null, versions: '' }), row('c', 'C')];
  const { Store, list } = await loadedStore(rows);
  void list[2].fields;
  const measured = Store.usageBytes();
  assert.ok(LAZY.every((m) => unread(list[0], m) && unread(list[1], m)));
  const expected = 2 * (KEYS.terms.length + JSON.stringify(list).length + KEYS.categories.length + 2);
  assert.equal(measured, expected);
  list[0].fields.定义 = 'longer text';
  assert.equal(Store.usageBytes(), expected + 2 * ('longer text'.length - 1));
});

test('the storage measured a slice at a time between turns of the page is the measure taken at once', async () => {
  globalThis.shellBridge = scriptedBridge({
    meta: { migrated_from_ls: 'x' },
    keyring: {},
    terms: Array.from({ length: 4500 }, (_, i) => row('e' + i, 'E' + i)),
  });
  const { Store, initStore } = createStore({ eagerLimit: 5000 });
  await initStore();
  const list = Store.get(KEYS.terms);
  list[10].fields = { 定义: 'edited "in place"' };
  list[4400].term = '😀 renamed';
  let turns = 0;
  const measured = await Store.usageBytesByTurns(async () => turns++);
  assert.equal(turns, 2, 'three slices, a turn of the page between two');
  assert.equal(measured, Store.usageBytes());
  assert.equal(measured, 2 * (KEYS.terms.length + JSON.stringify(list).length + KEYS.categories.length + 2));
});

test('the storage estimate of unread entries follows their other members exactly', async () => {
  const cases = [
    ['text needing escapes', (t) => (t.term = 'say "hi"\\ \n \u0001')],
    ['text beyond the basic plane', (t) => (t.term = '😀 and a lone \ud800')],
    [
      'numbers',
      (t) => {
        t.viewCount = 1.5e300;
        t.generationMs = NaN;
      },
    ],
    [
      'absent and undefined',
      (t) => {
        t.lastViewedAt = undefined;
        t.error = () => 1;
      },
    ],
    ['a member added', (t) => (t.extra = { nested: ['x', 1, null, true] })],
    ['a non-ASCII key added', (t) => (t['新"键'] = false)],
    ['a member assigned', (t) => (t.tags = ['q'])],
  ];
  for (const [what, change] of cases) {
    const { Store, list } = await loadedStore([row('a', 'A', { versions: null }), row('b', 'B')]);
    change(list[0]);
    const measured = Store.usageBytes();
    assert.ok(unread(list[0], 'fields') && unread(list[0], 'usage'), what);
    assert.equal(measured, 2 * (KEYS.terms.length + JSON.stringify(list).length + KEYS.categories.length + 2), what);
  }
});

test('amendOnRead replaces a member at its first read, and a save writes what it changed', async () => {
  // the main version filled in from the sections, when a stored row lacks it
  const fillMain = (versions, t) => (versions[t.lang] ? versions : { ...versions, [t.lang]: { ...t.fields } });
  const cases = [
    // [what, row, member, amend, before the save, value after, rows written, runs before the save]
    // (after one more read it has run once, unless an assignment came first)
    ['amend that changes nothing', {}, 'versions', fillMain, (t) => void t.versions, null, [], 1],
    [
      'amend that fills a gap',
      { versions: '{"en":{"Definition":"dd"}}' },
      'versions',
      fillMain,
      (t) => void t.versions,
      { en: { Definition: 'dd' }, zh: { 定义: 'd', 案例: 'e' } },
      ['a'],
      1,
    ],
    ['never read: not run, nothing written', { versions: '{}' }, 'versions', fillMain, () => {}, null, [], 0],
    [
      'assigned before the first read: not run',
      { versions: '{}' },
      'versions',
      fillMain,
      (t) => (t.versions = { x: {} }),
      { x: {} },
      ['a'],
      0,
    ],
    [
      'a member read already: at once',
      {},
      'usage',
      (u) => ({ ...u, amended: true }),
      null,
      { total_tokens: 7, amended: true },
      [],
      1,
    ],
    [
      'amend reading its own member',
      {},
      'tags',
      (tags, t) => [...tags, String(t.tags.length)],
      (t) => void t.tags,
      ['a', 'b', '2'],
      ['a'],
      1,
    ],
  ];
  for (const [what, extra, member, amend, touch, after, written, runsBefore] of cases) {
    const { Store, bridge, list } = await loadedStore([row('a', 'A', extra)]);
    const t = list[0];
    assert.equal(isLoadedTerm(t), true);
    if (touch === null) void t[member];
    let runs = 0;
    amendOnRead(t, member, (v, e) => (runs++, amend(v, e)));
    if (touch) touch(t);
    Store.set(KEYS.terms, list);
    await settle();
    assert.equal(runs, runsBefore, what);
    if (after !== null) assert.deepStrictEqual(t[member], after, what);
    void t[member];
    assert.equal(runs, what.startsWith('assigned') ? 0 : 1, `${what}: once, at the first read`);
    assert.deepStrictEqual(upsertedIds(bridge), written.length ? [written] : [], what);
  }
  const plainRecord = { fields: { a: '1' } };
  assert.equal(isLoadedTerm(plainRecord), false);
  amendOnRead(plainRecord, 'fields', (f) => ({ ...f, b: '2' }));
  assert.deepStrictEqual(plainRecord.fields, { a: '1', b: '2' }, 'any other record: at once');
});

test("an object inheriting from a loaded entry reads the entry's members and writes its own", () => {
  const t = rowToTerm(row('a', 'A'));
  const child = Object.create(t);
  assert.deepStrictEqual(child.fields, plain('a', 'A').fields);
  assert.equal(child.fields, t.fields, "the entry's own value, now parsed in place");
  assert.equal(unread(t, 'fields'), false);
  child.tags = ['own'];
  assert.deepStrictEqual(child.tags, ['own']);
  assert.ok(unread(t, 'tags'), 'assigning on the heir leaves the entry unparsed');
  assert.deepStrictEqual(t.tags, ['a', 'b']);
});

test('a peek leaves the member unread for saves, and the first read hands out the same value, repaired then', async () => {
  const { Store, bridge, list } = await loadedStore([
    row('a', 'A', { versions: '{"en":{"Definition":"dd"}}' }),
    row('b', 'B'),
  ]);
  const [a, b] = list;
  let runs = 0;
  amendOnRead(a, 'versions', (v, e) => (runs++, { ...v, [e.lang]: { ...e.fields } }));
  const peeked = peekMember(a, 'fields');
  assert.deepStrictEqual(peeked, plain('a', 'A').fields);
  assert.equal(peekMember(a, 'fields'), peeked, 'parsed once');
  assert.deepStrictEqual(peekMember(a, 'versions'), { en: { Definition: 'dd' } }, 'repairs wait for the read');
  assert.equal(runs, 0);
  assert.ok(unread(a, 'fields') && unread(a, 'versions'));
  Store.set(KEYS.terms, list);
  await settle();
  assert.deepStrictEqual(upsertedIds(bridge), [], 'peeked entries count as unchanged');
  // the first read: the peeked object itself; a change made in place afterwards is written
  assert.equal(a.fields, peeked);
  assert.equal(peekMember(a, 'fields'), a.fields, 'a read member is peeked as it stands');
  a.fields.定义 = 'changed';
  void b.tags;
  Store.set(KEYS.terms, list);
  await settle();
  assert.deepStrictEqual(upsertedIds(bridge), [['a']]);
  assert.deepStrictEqual(a.versions, { en: { Definition: 'dd' }, zh: { 定义: 'changed', 案例: 'e' } });
  assert.equal(runs, 1);
  // an assignment wins over what was peeked
  const other = rowToTerm(row('c', 'C'));
  void peekMember(other, 'tags');
  other.tags = ['x'];
  assert.deepStrictEqual(other.tags, ['x']);
  assert.deepStrictEqual(peekMember({ fields: { p: 1 } }, 'fields'), { p: 1 }, 'any other record: its member');
});

test("the list's columns read as rows: each member from its column, every row at its place", () => {
  const cols = LIST_COLUMNS.map((c) => [`a ${c}`, `b ${c}`]);
  const rows = listRows(JSON.stringify(cols));
  assert.deepEqual(
    rows,
    ['a', 'b'].map((r) => Object.fromEntries(LIST_COLUMNS.map((c) => [c, `${r} ${c}`]))),
  );
  assert.deepEqual(Object.keys(rows[1]), [...LIST_COLUMNS]);
  // one object written with each row in turn holds that row alone
  const read = listColumns(JSON.stringify(cols));
  const one = {};
  assert.deepEqual({ ...rowAt(read, 1, one) }, rows[1]);
  assert.deepEqual({ ...rowAt(read, 0, one) }, rows[0]);
  // a row's equal times are one text
  const at = '2026-01-02T03:04:05.000Z';
  const later = '2026-02-02T03:04:05.000Z';
  const times = { created_at: [at], updated_at: [at], last_viewed_at: [later] };
  const [row] = listRows(JSON.stringify(LIST_COLUMNS.map((c) => times[c] ?? [null])));
  assert.deepEqual([row.created_at, row.updated_at, row.last_viewed_at], [at, at, later]);
  // no rows is columns of none; anything but columns of one length is refused
  assert.deepEqual(listRows(JSON.stringify(LIST_COLUMNS.map(() => []))), []);
  const refused = ['not json', '[]', '{}', JSON.stringify(cols.slice(1)), JSON.stringify([['x'], ...cols.slice(1)])];
  for (const text of [...refused, undefined]) assert.throws(() => listRows(text), /not the list's columns/, text);
});

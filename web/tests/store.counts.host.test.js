// A large glossary's first screen, against the real database: it starts from the counts the
// database keeps beside the rows, which must be what its list gives once in, whatever writes came
// before; and while the list is read nothing writes it, and a search waits for it.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createStore, KEYS, STATEMENTS } from '../core/store.js';
import { hasVersion } from '../core/state.js';
import { homeStats, countedStats } from '../ui/home.js';
import { hostPath, hostHarness, settle } from './support/store-bridge.js';

const HOST = hostPath();
const skip = HOST === null ? 'VORLEN_SKIP_HOST=1: vorlen-host not built' : false;

const { launch } = hostHarness({ beforeEach, afterEach }, HOST);

// `hold(cmd, args)`: a promise the command waits for before it goes to the host, or null;
// `alter(cmd, args, answer)`: what the page is given instead of the host's answer.
async function startOn(host, { eagerLimit, listPage, hold = () => null, alter = (cmd, args, a) => a } = {}) {
  const bridge = host.bridge();
  globalThis.shellBridge = {
    core: {
      invoke: async (cmd, args) => {
        await hold(cmd, args);
        return alter(cmd, args, await bridge.core.invoke(cmd, args));
      },
    },
  };
  const s = createStore({ eagerLimit, listPage });
  const result = await s.initStore();
  return { Store: s.Store, result };
}

async function drained(host) {
  await settle();
  await host.send('db_info');
  await settle();
}

function rng(seed) {
  let s = seed >>> 0;
  return () => ((s = (s * 1664525 + 1013904223) >>> 0), s / 4294967296);
}

const DAY = 86400000;
const NOW = Date.parse('2026-03-10T12:00:00.000Z');

// Entries over a few categories and days, some with both versions, some with the main one only in
// the sections, and a few with no creation time.
function glossary(r, n, prefix) {
  const pick = (a) => a[Math.floor(r() * a.length)];
  return Array.from({ length: n }, (_, i) => {
    const lang = pick(['zh', 'en']);
    const other = lang === 'zh' ? 'en' : 'zh';
    const main = { [lang === 'zh' ? '定义' : 'Definition']: `${prefix} ${i}` };
    const versions = pick(['both', 'main', 'none']);
    const created = r() < 0.05 ? undefined : new Date(NOW - Math.floor(r() * 12) * DAY - Math.floor(r() * DAY));
    return {
      id: `${prefix}-${i}`,
      term: `${prefix} term ${i}`,
      categoryId: pick(['term', 'word', 'abbr', 'concept']),
      lang,
      fields: main,
      versions:
        versions === 'both' ? { [lang]: main, [other]: { x: 'y' } } : versions === 'main' ? { [lang]: main } : {},
      versionMeta: {},
      tags: [],
      pinned: false,
      createdAt: created?.toISOString(),
      updatedAt: created?.toISOString(),
      viewCount: 0,
      usage: null,
      error: null,
    };
  });
}

// What the list gives: the counts as the database keeps them.
function countsOfList(list) {
  const byCategory = new Map();
  const byDay = new Map();
  for (const t of list) {
    byCategory.set(t.categoryId, (byCategory.get(t.categoryId) ?? 0) + 1);
    const day = String(t.createdAt ?? '').slice(0, 10);
    byDay.set(day, (byDay.get(day) ?? 0) + 1);
  }
  const bilingual = list.filter((t) => hasVersion(t, 'zh') && hasVersion(t, 'en')).length;
  return { total: list.length, byCategory, byDay, bilingual };
}

const sorted = (map) => [...map].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));

test(
  'a large glossary starts from its counts, which are what its list gives once in, after saves of every kind',
  { skip },
  async () => {
    const host = launch();
    const r = rng(11);
    // written by the page: a first list, then removals, moves, translations, new entries, a return
    const { Store: writer } = await startOn(host, { eagerLimit: Infinity });
    let list = glossary(r, 160, 'a');
    writer.set(KEYS.terms, list);
    await writer.whenSaved(KEYS.terms);
    list = list.filter((_, i) => i % 7 !== 3);
    for (const t of list.filter((_, i) => i % 5 === 0)) t.categoryId = 'word';
    for (const t of list.filter((_, i) => i % 6 === 1)) t.versions = { zh: { a: 'b' }, en: { c: 'd' } };
    list.push(...glossary(r, 40, 'b'));
    writer.set(KEYS.terms, list);
    await writer.whenSaved(KEYS.terms);
    list.push({ ...glossary(rng(11), 4, 'a')[3], createdAt: new Date(NOW).toISOString() }); // removed, now back
    writer.set(KEYS.terms, list);
    assert.equal((await writer.whenSaved(KEYS.terms)).ok, true);
    await drained(host);

    const { Store, result } = await startOn(host, { eagerLimit: 0 });
    const counts = Store.listCounts();
    assert.ok(counts, 'the window starts from the counts');
    assert.equal(result.terms, list.length);
    assert.deepEqual(Store.get(KEYS.terms, []), [], 'no list yet');
    await Store.whenListed();
    assert.equal(Store.listCounts(), null);
    const loaded = Store.get(KEYS.terms);
    assert.equal(loaded.length, list.length);
    const truth = countsOfList(loaded);
    assert.equal(counts.total, truth.total);
    assert.equal(counts.bilingual, truth.bilingual);
    assert.deepEqual(sorted(counts.byCategory), sorted(truth.byCategory));
    assert.deepEqual(sorted(counts.byDay), sorted(truth.byDay));
    // and the home page's figures from them are those from the list
    assert.deepEqual(countedStats(counts, 2, NOW), homeStats(loaded, 2, NOW));
  },
);

test(
  'while the list is read nothing writes it; a search asked meanwhile answers once the list is in',
  { skip },
  async () => {
    const host = launch();
    const { Store: writer } = await startOn(host, { eagerLimit: Infinity });
    const list = glossary(rng(5), 30, 'c');
    list[4].term = 'vector index';
    writer.set(KEYS.terms, list);
    await writer.whenSaved(KEYS.terms);
    await drained(host);
    const rowsBefore = await host.sql('SELECT * FROM terms ORDER BY id');

    let release;
    const listRead = new Promise((resolve) => (release = resolve));
    const { Store } = await startOn(host, {
      eagerLimit: 0,
      hold: (cmd, args) => (cmd === 'db_query' && args.sql === STATEMENTS.loadListPage ? listRead : null),
    });
    assert.equal(Store.listCounts().total, 30);
    // a save of what the page holds now would retire every row: refused, nothing sent
    Store.set(KEYS.terms, [list[0]]);
    const outcome = await Store.whenSaved(KEYS.terms);
    assert.equal(outcome.ok, false);
    assert.match(outcome.error, /still being read/);
    Store.snapshot();
    const order = [];
    Store.onListed(() => order.push(`listed with ${Store.get(KEYS.terms).length}`));
    const found = Store.searchStored('vector').then((ids) => {
      order.push('search answered');
      return ids;
    });
    Store.whenListed().then(() => order.push('waiter'));
    await settle(20);
    assert.deepEqual(order, [], 'nothing answered before the list is in');
    release();
    assert.deepEqual([...(await found)], ['c-4']);
    await Store.whenListed();
    assert.deepEqual(order, ['listed with 30', 'waiter', 'search answered']);
    await drained(host);
    assert.deepEqual(await host.sql('SELECT * FROM terms ORDER BY id'), rowsBefore, 'the file is as it was');
    assert.deepEqual(await host.sql("SELECT key FROM kv WHERE key = 'glossary_snapshot_v1'"), []);
  },
);

test('the list read a page at a time holds every live row once, whatever its id', { skip }, async () => {
  const host = launch();
  const { Store: writer } = await startOn(host, { eagerLimit: Infinity });
  // ids the database orders otherwise than a page's script would, and ones next to each other
  const ids = [
    '',
    '0',
    '-1',
    '10',
    '9',
    'A',
    'a',
    'a ',
    'ab',
    'é',
    'Z',
    '中',
    '中文',
    '😀',
    '\uffff',
    'ｚ',
    'x'.repeat(300),
  ];
  const list = glossary(rng(3), ids.length, 'p').map((t, i) => ({ ...t, id: ids[i] }));
  writer.set(KEYS.terms, list);
  assert.equal((await writer.whenSaved(KEYS.terms)).ok, true);
  writer.set(
    KEYS.terms,
    list.filter((t) => !['9', 'ab', '中'].includes(t.id)),
  );
  await writer.whenSaved(KEYS.terms);
  await drained(host);
  const live = (await host.sql('SELECT id FROM terms WHERE deleted_at IS NULL')).map((r) => r.id);
  assert.equal(live.length, ids.length - 3);

  let pages = 0;
  const { Store } = await startOn(host, {
    eagerLimit: 0,
    listPage: 3,
    hold: (cmd, args) => {
      if (cmd === 'db_query' && args.sql === STATEMENTS.loadListPage) pages++;
      return null;
    },
  });
  await Store.whenListed();
  const loaded = Store.get(KEYS.terms).map((t) => t.id);
  assert.equal(pages, Math.floor(live.length / 3) + 1);
  assert.equal(new Set(loaded).size, loaded.length, 'no row twice');
  assert.deepEqual([...loaded].sort(), [...live].sort());
});

// The third page, asked for while the second is made into entries, fails as the file would, or
// comes back as something other than the list's columns (none of it may be taken as the list's end).
const PAGE_FAULTS = [
  ['cannot be read', { hold: () => Promise.reject(new Error('disk I/O error')) }, /disk I\/O error/],
  ['comes back as rows', { alter: () => [{ rows: '[["x"]]', last: 'x' }] }, /not the list's columns/],
  ['comes back empty', { alter: () => [] }, /not the list's columns/],
];

for (const [what, fault, reportedAs] of PAGE_FAULTS) {
  test(`a page of the list that ${what} leaves the list unread and unwritten, and says so`, { skip }, async () => {
    const host = launch();
    const { Store: writer } = await startOn(host, { eagerLimit: Infinity });
    writer.set(KEYS.terms, glossary(rng(9), 10, 'f'));
    assert.equal((await writer.whenSaved(KEYS.terms)).ok, true);
    await drained(host);
    const rowsBefore = await host.sql('SELECT * FROM terms ORDER BY id');

    let pages = 0;
    const reported = [];
    const third = (cmd, args) => cmd === 'db_query' && args.sql === STATEMENTS.loadListPage && ++pages === 3;
    const { Store } = await startOn(host, {
      eagerLimit: 0,
      listPage: 3,
      hold: (cmd, args) => {
        if (cmd === 'db_report_damage') reported.push(args.error);
        return fault.hold && third(cmd, args) ? fault.hold() : null;
      },
      alter: (cmd, args, answer) => (fault.alter && third(cmd, args) ? fault.alter() : answer),
    });
    await Store.whenListed();
    assert.equal(reported.length, 1);
    assert.match(reported[0], reportedAs);
    assert.equal(Store.listCounts().total, 10, 'the first screen keeps its counts');
    Store.set(KEYS.terms, []);
    const outcome = await Store.whenSaved(KEYS.terms);
    assert.equal(outcome.ok, false);
    assert.match(outcome.error, /still being read/);
    await drained(host);
    assert.deepEqual(await host.sql('SELECT * FROM terms ORDER BY id'), rowsBefore, 'the file is as it was');
  });
}

// What a large glossary's start asks of the terms table is answered from an index, never by
// reading every row: a read of every row holds the database's thread for the searches and card
// reads queued behind it (half a second at 100 000 entries). A search below three characters
// reads every row's text, a span of rowids per question, each from the table by rowid.
test('the start and each span of a short search read the terms table through its indexes', { skip }, async () => {
  const host = launch();
  const reads = [
    ['a page of the list', STATEMENTS.loadListPage, ['', null, 5000], 'COVERING INDEX idx_terms_list'],
    ['the rows without a search text', STATEMENTS.missingSearchText, [], 'INDEX idx_terms_unsearchable'],
    ["a card's texts", STATEMENTS.loadTexts, ['x', ...new Array(399).fill(null)], 'sqlite_autoindex_terms_1 (id=?)'],
  ];
  for (const [what, sql, params, index] of reads) {
    const plan = (await host.sql(`EXPLAIN QUERY PLAN ${sql}`, params)).map((step) => step.detail);
    const onTerms = plan.filter((d) => / terms( |$)/.test(d));
    assert.ok(onTerms.length > 0, `${what}: ${plan.join(' | ')}`);
    for (const d of onTerms) assert.ok(d.includes(index), `${what} reads ${d}, not ${index}`);
  }
  const span = (await host.sql(`EXPLAIN QUERY PLAN ${STATEMENTS.searchShortSpan}`, ['v', 1, 4096])).map(
    (s) => s.detail,
  );
  assert.ok(span[0].includes('terms USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)'), span.join(' | '));
  assert.ok(!span.some((d) => d.includes(' INDEX ')), `no index over every row: ${span.join(' | ')}`);
});

// A glossary that starts from its list columns, against the real database: what the list columns
// tell must equal what the card texts would, the texts come whole when asked for, a change to the
// list columns alone keeps the stored texts, and the snapshot the database makes restores it all.
import { test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createStore, KEYS, TextsNotLoaded, listColumn } from '../core/store.js';
import { loadedOf } from '../core/store/rows.js';
import { hasVersion, migrateTerm } from '../core/state.js';
import { hostPath, hostHarness, settle } from './support/store-bridge.js';

const HOST = hostPath();
const skip = HOST === null ? 'VORLEN_SKIP_HOST=1: vorlen-host not built' : false;

const { launch, restart } = hostHarness({ beforeEach, afterEach }, HOST);

// eagerLimit 0: every glossary starts from its list columns; Infinity: none does.
async function adapterOn(host, eagerLimit) {
  globalThis.shellBridge = host.bridge();
  const s = createStore({ eagerLimit });
  await s.initStore();
  await s.Store.whenListed(); // a large glossary's list comes after its counts
  return s.Store;
}

async function drained(host) {
  await settle();
  await host.send('db_info');
  await settle();
}

const TIME = '2026-01-01T00:00:00.000Z';

// Rows as the page writes them, and a few only another program (or damage) would leave: the
// flags and token counts read from the list columns must agree with the texts on every one.
const ROWS = [
  [
    'a',
    '向量',
    'zh',
    '{"定义":"有方向的量"}',
    '{"zh":{"定义":"有方向的量"},"en":{"Definition":"a quantity"}}',
    '{"total_tokens":12}',
  ],
  ['b', 'Tensor', 'en', '{"Definition":"an array"}', '{"en":{"Definition":"an array"}}', '{"total_tokens":3.5}'],
  ['c', '矩阵', 'zh', '{"定义":"数表"}', '{}', 'null'], // main version only in the sections
  ['d', '空', 'zh', '{}', '{"zh":{},"en":{"Definition":"empty"}}', '{"total_tokens":"7"}'],
  ['e', 'Broken', 'en', 'not json', '[1,2]', 'not json'],
  ['f', '双语', '', '{"定义":"x"}', '{"en":{"Definition":"y"}}', '{"prompt_tokens":1}'],
  ['g', 'Nested', 'en', '{"Definition":"z"}', '{"zh":{"定义":"子"},"en":{}}', '{"total_tokens":40}'],
];

async function seed(host) {
  for (const [id, term, lang, fields, versions, usage] of ROWS) {
    await host.send('db_exec', {
      sql:
        'INSERT INTO terms(id,term,category_id,lang,fields,versions,version_meta,tags,pinned,created_at,updated_at,' +
        "view_count,usage,source) VALUES (?,?,'term',?,?,?,'{}','[\"t\"]',?,?,?,1,?,?)",
      params: [
        id,
        term,
        lang,
        fields,
        versions,
        id === 'b' ? 1 : 0,
        TIME,
        TIME,
        usage,
        id === 'a' ? '{"text":"句子"}' : null,
      ],
    });
  }
}

const byId = (list) => new Map(list.map((t) => [t.id, t]));

test(
  'the list columns tell what the texts would: versions, tokens; the texts come whole when fetched',
  { skip },
  async () => {
    const host = launch();
    await seed(host);
    // as the page takes them: a main version missing or empty is the sections themselves
    const eager = byId((await adapterOn(host, Infinity)).get(KEYS.terms).map(migrateTerm));
    const Store = await adapterOn(host, 0);
    assert.equal(Store.listOnly(), true);
    const list = Store.get(KEYS.terms);
    assert.equal(list.length, ROWS.length);
    for (const t of list) {
      const full = eager.get(t.id);
      assert.equal(Store.hasTexts(t), false);
      assert.throws(() => t.fields, TextsNotLoaded, 'a text never fetched is never handed out empty');
      for (const lang of ['zh', 'en']) assert.equal(hasVersion(t, lang), hasVersion(full, lang), `${t.id} ${lang}`);
      const n = full.usage?.total_tokens;
      assert.equal(listColumn(t, 'usage', 'tokens') ?? null, typeof n === 'number' ? n : null, `${t.id} tokens`);
      // of its row, the entry keeps only what it does not hold itself
      assert.deepEqual(Object.keys(loadedOf(t).row), ['id', 'tokens', 'has_zh', 'has_en', 'text_length']);
    }
    // copies for an export leave the entries as they were
    const copies = await Store.completeEntries(list, migrateTerm);
    assert.deepEqual(JSON.parse(JSON.stringify(copies)), JSON.parse(JSON.stringify(list.map((t) => eager.get(t.id)))));
    assert.ok(list.every((t) => !Store.hasTexts(t)));
    // fetched, each entry is the entry an eager start gives, member for member
    await Store.fetchTexts(list);
    for (const t of list) assert.equal(JSON.stringify(migrateTerm(t)), JSON.stringify(eager.get(t.id)));
  },
);

test(
  'a change to an unfetched entry writes its list columns and keeps its texts; a rename or a lone text is refused',
  { skip },
  async () => {
    const host = launch();
    await seed(host);
    const before = await host.sql('SELECT id, fields, versions, version_meta, tags, usage FROM terms ORDER BY id');
    const Store = await adapterOn(host, 0);
    const list = Store.get(KEYS.terms);
    const at = byId(list);
    at.get('a').pinned = true;
    at.get('a').updatedAt = '2026-02-01T00:00:00.000Z';
    at.get('c').categoryId = 'concept';
    at.get('d').term = '改名'; // its search text would need its texts
    at.get('e').fields = { Definition: 'only this' }; // the other sections were never read
    Store.set(KEYS.terms, list);
    const outcome = await Store.whenSaved(KEYS.terms);
    assert.equal(outcome.ok, false);
    assert.deepEqual(outcome.unsaved.sort(), ['d', 'e']);
    await drained(host);
    const rows = byId(await host.sql('SELECT id, term, category_id, pinned, updated_at FROM terms'));
    assert.equal(rows.get('a').pinned, 1);
    assert.equal(rows.get('a').updated_at, '2026-02-01T00:00:00.000Z');
    assert.equal(rows.get('c').category_id, 'concept');
    assert.equal(rows.get('d').term, '空', 'the refused rename left the row alone');
    assert.deepEqual(
      await host.sql('SELECT id, fields, versions, version_meta, tags, usage FROM terms ORDER BY id'),
      before,
    );
    // once its texts are in, the renamed entry saves whole
    await Store.fetchTexts([at.get('d')]);
    Store.set(
      KEYS.terms,
      list.filter((t) => t.id !== 'e'),
    );
    await drained(host);
    const [d] = await host.sql("SELECT term, versions FROM terms WHERE id='d'");
    assert.equal(d.term, '改名');
    assert.deepEqual(JSON.parse(d.versions).en, { Definition: 'empty' });
  },
);

test('the snapshot the database makes holds every text and restores the glossary as it was', { skip }, async () => {
  let host = launch();
  await seed(host);
  // rows the page wrote: what an eager start and a restore give must be the same
  const eagerStore = await adapterOn(host, Infinity);
  const sound = eagerStore.get(KEYS.terms).filter((t) => t.id !== 'e');
  for (const t of sound) t.updatedAt = '2026-01-02T00:00:00.000Z';
  eagerStore.set(KEYS.terms, sound);
  await drained(host);
  const expected = JSON.parse(JSON.stringify(sound)).sort((x, y) => x.id.localeCompare(y.id));

  const Store = await adapterOn(host, 0);
  const list = Store.get(KEYS.terms);
  Store.snapshot('before-write');
  Store.set(
    KEYS.terms,
    list.filter((t) => t.id !== 'a'),
  );
  assert.equal((await Store.whenSaved(KEYS.snapshot)).ok, true);
  assert.equal((await Store.whenSaved(KEYS.terms)).ok, true);
  assert.equal(Store.snapshotInfo().count, expected.length, 'taken before the removal');
  assert.equal(Store.snapshotInfo().label, 'before-write');

  // a later start reads the snapshot only when it is restored
  host = await restart(host);
  const later = await adapterOn(host, 0);
  // what the drawer tells of it is read just after the start
  for (let i = 0; i < 500 && later.snapshotInfo() === null; i++) await new Promise((r) => setTimeout(r, 10));
  assert.equal(later.snapshotInfo().count, expected.length);
  assert.equal(later.snapshotLoaded(), false);
  await later.loadSnapshot();
  const restored = later.restoreSnapshot((records) => records);
  assert.deepEqual(
    JSON.parse(JSON.stringify(restored)).sort((x, y) => x.id.localeCompare(y.id)),
    expected,
  );
  const written = await later.whenSaved(KEYS.terms);
  assert.equal(written.ok, true, JSON.stringify(written));
  await drained(host);
  const [{ n }] = await host.sql('SELECT count(*) AS n FROM terms WHERE deleted_at IS NULL');
  assert.equal(n, expected.length);
});

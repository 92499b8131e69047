// The database's search against the page's own, on seeded random glossaries (Chinese and English,
// near-duplicates, punctuation that means something to a full-text query) stored through the page's
// adapter in the real database (vorlen-host): for random keywords and every prefix of them, the
// stored rows holding a keyword are exactly the entries the page's search finds, and the list the
// page shows from the database's answer is the page's own list, entry for entry. A failing run
// names its seed; VORLEN_PROPERTY_SEED=<seed> replays it.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { createStore, KEYS } from '../core/store.js';
import { searchList, searchListWith, normalKeyword } from '../core/search.js';
import { searchText } from '../core/search-text.js';
import { SQL } from '../core/store/sql.js';
import { propertySeeds, random } from './support/random.js';
import { hostPath, startHost, memoryStorage } from './support/store-bridge.js';

const HOST = hostPath();
const skip = HOST === null ? 'VORLEN_SKIP_HOST=1: vorlen-host not built' : false;
const SEEDS = propertySeeds([20261216, 11]);

const WORDS = [
  'React',
  'react',
  'REACT',
  'Vue',
  'vue.js',
  'Go',
  'go',
  'TCP/IP',
  'C++',
  'c#',
  'RAG',
  'rag',
  'LLM',
  'Rust',
  '向量',
  '向量检索',
  '检索',
  '检索增强',
  '和声',
  '模型',
  '模型推理',
  '缓存',
  '一致性',
  '编译器',
  'Éclair',
  'ÉCLAIR',
  'Straße',
  'ΣΊΣΥΦΟΣ',
  'İstanbul',
  'ǅ',
  '３Ｄ',
  'ＡＰＩ',
  '3.5',
  '1/2',
  '"quoted"',
  "it's",
  'a*b',
  'x-y',
  '(paren)',
  'key:value',
  'NEAR',
  'AND',
  'OR',
  'NOT',
  '^',
  '  ',
  '，',
  '。',
  '—',
];
const HEADINGS = ['定义', '通俗解释', '案例', 'Definition', 'Example'];

function phrase(r, n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(r.pick(WORDS));
  return out.join(r() < 0.5 ? '' : ' ');
}

function sections(r) {
  const rec = {};
  const n = r.int(4);
  for (let i = 0; i < n; i++) {
    const k = r.pick(HEADINGS);
    rec[k] = r() < 0.1 ? r.int(100) : phrase(r, 1 + r.int(6));
  }
  return rec;
}

// A glossary of near-duplicates: texts reuse each other's words, versions repeat the fields.
function glossary(r, n) {
  const list = [];
  for (let i = 0; i < n; i++) {
    const fields = sections(r);
    const versions = {};
    if (r() < 0.7) versions.zh = r() < 0.7 ? { ...fields } : sections(r);
    if (r() < 0.4) versions.en = sections(r);
    const at = new Date(Date.UTC(2026, 0, 1 + r.int(60), r.int(24))).toISOString();
    list.push({
      id: 'e' + i,
      term: phrase(r, 1 + r.int(3)) + (r() < 0.3 ? ' ' + i : ''),
      categoryId: r.pick(['term', 'code', 'concept']),
      lang: 'zh',
      fields,
      versions,
      pinned: r() < 0.1,
      createdAt: at,
      updatedAt: at,
    });
  }
  return list;
}

// Keywords cut from the entries' own texts (so most find something), and some from nowhere.
function keywords(r, list, n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    if (r() < 0.2) {
      out.push(phrase(r, 1 + r.int(2)));
      continue;
    }
    const text = searchText(r.pick(list));
    const at = r.int(Math.max(1, text.length));
    let kw = text.slice(at, at + 1 + r.int(12));
    if (r() < 0.3) kw = kw.toUpperCase();
    out.push(kw);
  }
  return out;
}

const prefixes = (kw) => Array.from({ length: kw.length }, (_, i) => kw.slice(0, i + 1));

let hosts = [];
afterEach(async () => {
  delete globalThis.shellBridge;
  for (const h of hosts.splice(0)) await h.stop();
});

async function storeOn(host, options = {}) {
  globalThis.localStorage = memoryStorage();
  globalThis.sessionStorage = memoryStorage();
  globalThis.shellBridge = host.bridge();
  // a search below three characters reads a few rows per question, so it takes several here
  const s = createStore({ shortSearchSpan: 16, ...options });
  await s.initStore();
  await s.Store.whenSearchable();
  assert.ok(s.Store.canSearch('x'), 'the database searches once every row holds its text');
  return s;
}

// A host of its own with a store on it that has saved `list`.
async function savedOn(list) {
  const host = startHost(HOST);
  hosts.push(host);
  const s = await storeOn(host);
  s.Store.set(KEYS.terms, list);
  await s.Store.whenSaved(KEYS.terms);
  return { host, s };
}

// The host's file opened again, by a new host and a new store on it.
async function reopened(host, options) {
  await host.stop({ keepData: true });
  hosts = [];
  const again = startHost(HOST, host.dataHome);
  hosts.push(again);
  return { again, s2: await storeOn(again, options) };
}

// Every keyword and each of its prefixes, as the page would ask them.
async function checkAll(s, list, words, what) {
  for (const kw of words.flatMap(prefixes)) {
    const key = normalKeyword(kw);
    if (!key || !s.Store.canSearch(key)) continue;
    const expected = searchList(list, kw).map((t) => t.id);
    const hits = await s.Store.searchStored(key);
    const shown = searchListWith(list, kw, hits, s.Store.isAsStored).map((t) => t.id);
    assert.deepEqual(shown, expected, `${what}: keyword ${JSON.stringify(kw)}`);
    if (list.every((t) => s.Store.isAsStored(t)))
      assert.deepEqual([...hits].sort(), [...expected].sort(), `${what}: the database alone, ${JSON.stringify(kw)}`);
  }
}

for (const seed of SEEDS) {
  test(`the database finds exactly what the page finds (seed ${seed})`, { skip, timeout: 300000 }, async () => {
    const r = random(seed);
    const list = glossary(r, 120);
    const { host, s } = await savedOn(list);
    await checkAll(s, list, keywords(r, list, 40), `seed ${seed}, stored`);

    // edits the database has not seen yet are searched in the page
    const edited = list.map((t) => ({ ...t }));
    for (let i = 0; i < 15; i++) {
      const t = edited[r.int(edited.length)];
      t.fields = sections(r);
      t.term = phrase(r, 2);
    }
    edited.push(...glossary(r, 5).map((t, i) => ({ ...t, id: 'new' + i })));
    await checkAll(s, edited, keywords(r, edited, 25), `seed ${seed}, unsaved edits`);

    // once saved, the database speaks for them too; and after a restart, for the list as loaded
    s.Store.set(KEYS.terms, edited.slice(10));
    await s.Store.whenSaved(KEYS.terms);
    await checkAll(s, edited.slice(10), keywords(r, edited, 25), `seed ${seed}, saved edits and removals`);
    const { again, s2 } = await reopened(host);
    const loaded = s2.Store.get(KEYS.terms);
    // near-duplicates of one text in one category were refused by the file and are not loaded
    assert.deepEqual(
      [{ n: loaded.length }],
      await again.sql('SELECT COUNT(*) AS n FROM terms WHERE deleted_at IS NULL'),
    );
    await checkAll(s2, loaded, keywords(r, loaded, 25), `seed ${seed}, after a restart`);
  });
}

test(
  'a search below three characters reads a span of rows per question: given up, it stops; a save meanwhile leaves it exact',
  { skip },
  async () => {
    const list = glossary(random(41), 100);
    const { host, s } = await savedOn(list);
    const direct = globalThis.shellBridge;
    let spans = 0;
    let meanwhile = async () => {};
    globalThis.shellBridge = {
      core: {
        invoke: async (cmd, args) => {
          if (cmd === 'db_query' && args.sql === SQL.searchShortSpan && ++spans === 2) await meanwhile();
          return direct.core.invoke(cmd, args);
        },
      },
    };
    // the whole table in one question
    const whole = async (kw) => JSON.parse((await host.sql(SQL.searchShort, [kw]))[0].ids).sort();

    // every span read: the whole table's answer
    const all = await s.Store.searchStored('a');
    assert.ok(spans >= 6, `the rows are read a span at a time (${spans} questions)`);
    assert.ok(all.size > 0);
    assert.deepEqual([...all].sort(), await whole('a'));

    spans = 0;
    assert.equal(await s.Store.searchStored('a', { givenUp: () => spans >= 2 }), null, 'given up');
    assert.equal(spans, 2, 'no question after it was given up');

    // the first and the last row renamed while the second span is read: one answer for either side
    const [first] = await host.sql('SELECT id FROM terms ORDER BY rowid LIMIT 1');
    const [last] = await host.sql('SELECT id FROM terms ORDER BY rowid DESC LIMIT 1');
    assert.equal((await s.Store.searchStored('ж')).size, 0, 'precondition: no text holds the keyword');
    const renamed = list.map((t) => ([first.id, last.id].includes(t.id) ? { ...t, term: `${t.term} ж` } : t));
    meanwhile = async () => {
      s.Store.set(KEYS.terms, renamed);
      await s.Store.whenSaved(KEYS.terms);
    };
    spans = 0;
    const hits = await s.Store.searchStored('ж');
    assert.ok(spans >= 6, 'the save landed among the reads');
    assert.deepEqual([...hits].sort(), [first.id, last.id].sort());
  },
);

test('rows written without a search text get theirs at start, and are found from then on', { skip }, async () => {
  const { host } = await savedOn(glossary(random(3), 20));
  // as an earlier version left them
  await host.send('db_exec', { sql: 'UPDATE terms SET search_text = NULL', params: [] });
  const { again, s2 } = await reopened(host);
  assert.deepEqual(await again.sql('SELECT COUNT(*) AS n FROM terms WHERE search_text IS NULL'), [{ n: 0 }]);
  const loaded = s2.Store.get(KEYS.terms);
  await checkAll(s2, loaded, keywords(random(4), loaded, 20), 'filled in');
});

test(
  'hits placed in order from the ranks are what a walk of the list finds, as texts come in and entries change',
  { skip, timeout: 300000 },
  async () => {
    const r = random(29);
    const list = glossary(r, 400);
    const { host } = await savedOn(list);
    // opened from its list columns: card texts come when asked for
    const { s2 } = await reopened(host, { eagerLimit: 0 });
    await s2.Store.whenListed();
    const loaded = s2.Store.get(KEYS.terms);
    assert.ok(loaded.every((t) => !s2.Store.hasTexts(t)));
    const words = keywords(r, list, 40).flatMap(prefixes);
    let changes = 0;
    let placed = 0;
    // nothing is saved meanwhile: each keyword's answer stays the same, and is asked once, as the
    // page keeps its recent answers
    const answers = new Map();
    const check = async (what) => {
      for (const kw of words) {
        const key = normalKeyword(kw);
        if (!key) continue;
        if (!answers.has(key)) answers.set(key, await s2.Store.searchStored(key));
        const hits = answers.get(key);
        const walked = searchListWith(loaded, kw, hits, s2.Store.isAsStored).map((t) => t.id);
        const known = { changes, hasTexts: s2.Store.hasTexts, textsFilled: s2.Store.textsFilled };
        for (const time of ['first', 'again']) {
          const shown = searchListWith(loaded, kw, hits, s2.Store.isAsStored, known).map((t) => t.id);
          assert.deepEqual(shown, walked, `${what}, ${time}: keyword ${JSON.stringify(kw)}`);
        }
        if (hits.size > 0 && hits.size * 8 < loaded.length) placed++;
      }
    };
    await check('no texts in the page');
    // texts read for a third of the entries, under the same stamp
    await s2.Store.fetchTexts(loaded.filter((_, i) => i % 3 === 0));
    await check('a third with their texts');
    // some of those edited in place, not saved: the page looks into them
    for (let i = 0; i < 25; i++) {
      const t = loaded[r.int(loaded.length)];
      if (s2.Store.hasTexts(t)) t.fields = sections(r);
    }
    await check('edited in place');
    // pins and times change the order, with a new stamp
    changes++;
    for (let i = 0; i < 30; i++) {
      const t = loaded[r.int(loaded.length)];
      if (r() < 0.5) t.pinned = !t.pinned;
      else t.updatedAt = new Date(Date.UTC(2026, r.int(12), 1 + r.int(28))).toISOString();
    }
    await check('reordered');
    // entries replaced by edited copies, as an edit makes them, under a new stamp: who sits where
    // is unchanged, the copies hold their texts
    changes++;
    for (let i = 0; i < 40; i++) {
      const at = r.int(loaded.length);
      const was = loaded[at];
      const updatedAt = new Date(Date.UTC(2027, 0, 1 + i)).toISOString();
      // one whose texts the page holds, copied; one whose texts it never read, made anew
      loaded[at] = s2.Store.hasTexts(was)
        ? { ...was, fields: sections(r), updatedAt }
        : {
            id: was.id,
            term: was.term,
            categoryId: was.categoryId,
            fields: sections(r),
            createdAt: was.createdAt,
            updatedAt,
          };
    }
    await check('replaced by edited copies');
    assert.ok(placed > 20, `hits placed from the ranks ${placed} times`);
  },
);

// A glossary of well over a thousand entries in the real window. Such a glossary starts from its
// list columns and reads an entry's card texts only when a card shows them, so every path that
// needs those texts is checked against the rows seeded into the database file: the counts at
// start, cards drawn whole, moves and pins that leave the texts alone, the JSON export, and a
// delete undone by restoring the snapshot.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import { STATEMENTS, EAGER_LIMIT } from '../../web/core/store.js';
import { searchText } from '../../web/core/search-text.js';
import {
  requireEnvironment, makeProfile, host, seedKv, startApp, waitDb, waitForFile,
} from './support/app.js';

const LIVE = 1500;
const REMOVED = 12; // soft-deleted rows: in the file, never listed
const CATS = ['term', 'word', 'abbr', 'code', 'product', 'person', 'concept'];
const TEXT_COLUMNS = ['fields', 'versions', 'version_meta', 'tags', 'usage'];

// ---- realistic rows, the same on every run --------------------------------------------------
let seedState = 20240611;
const rand = () => { seedState = (seedState * 1664525 + 1013904223) >>> 0; return seedState / 4294967296; };
const pick = (a) => a[Math.floor(rand() * a.length)];
const ZH_WORDS = ['向量', '检索', '模型', '推理', '缓存', '索引', '分布式', '一致性', '协议', '调度', '编译器', '优化',
  '数据库', '事务', '隔离', '并发', '网络', '延迟', '带宽', '加密', '梯度', '张量', '吞吐', '容器', '编排', '服务网格'];
const EN_WORDS = ('model data system network protocol latency cache index query vector kernel compiler thread ' +
  'memory storage transaction consistency replication scheduler gradient tensor throughput container').split(' ');
const zhSentence = (n) => Array.from({ length: n }, () => pick(ZH_WORDS)).join('') + pick(['。', '；', '！']);
const enSentence = (n) => {
  const words = Array.from({ length: n }, () => pick(EN_WORDS)).join(' ');
  return words[0].toUpperCase() + words.slice(1) + pick(['.', ';', '!']);
};
const para = (sentence, n, len) => Array.from({ length: n }, () => sentence(len)).join(' ');
const zhFields = () => ({
  定义: `${para(zhSentence, 2, 8)}“${pick(ZH_WORDS)}”与「${pick(ZH_WORDS)}」不同。`,
  通俗解释: `${para(zhSentence, 3, 10)}\n\n${para(zhSentence, 2, 9)}`,
  案例: `${para(zhSentence, 2, 12)}（${pick(EN_WORDS)} = ${Math.floor(rand() * 900) + 100} ms）`,
  适用场景: para(zhSentence, 2, 7),
});
const enFields = () => ({
  Definition: `${para(enSentence, 2, 9)} "${pick(EN_WORDS)}" is not a ${pick(EN_WORDS)}.`,
  'Plain explanation': `${para(enSentence, 3, 12)}\n\n${para(enSentence, 2, 8)}`,
  Example: `${para(enSentence, 2, 10)} (${Math.floor(rand() * 90) + 10}% of the ${pick(EN_WORDS)} path)`,
  'When to use': para(enSentence, 2, 7),
});
const usage = (p, c) => ({ prompt_tokens: p, completion_tokens: c, total_tokens: p + c });

// kind: 'zh' (Chinese only), 'en' (English only), 'zh+en' (Chinese, translated), 'en+zh'
const KINDS = ['zh+en', 'en', 'zh', 'en+zh', 'zh', 'zh+en', 'zh', 'en'];

function makeRow(i, now) {
  const kind = KINDS[i % KINDS.length];
  const lang = kind.startsWith('en') ? 'en' : 'zh';
  const main = lang === 'en' ? enFields() : zhFields();
  const versions = { [lang]: main };
  const meta = {};
  if (kind.includes('+')) {
    const other = lang === 'en' ? 'zh' : 'en';
    versions[other] = other === 'en' ? enFields() : zhFields();
    meta[other] = { usage: usage(400 + i % 50, 600 + i % 70), ms: 3000 + i % 4000, at: now, origin: 'translated' };
  }
  const created = new Date(Date.parse(now) - (LIVE + REMOVED - i) * 23 * 3600000).toISOString();
  const term = `${pick(EN_WORDS)} ${pick(ZH_WORDS)}${pick(ZH_WORDS)} ${i}`;
  const row = {
    id: `seed-${String(i).padStart(4, '0')}`,
    term,
    category_id: CATS[i % CATS.length],
    lang,
    fields: JSON.stringify(main),
    versions: JSON.stringify(versions),
    version_meta: JSON.stringify(meta),
    tags: JSON.stringify(i % 3 === 0 ? [pick(ZH_WORDS), pick(EN_WORDS)] : []),
    pinned: 0,
    created_at: created,
    updated_at: created,
    last_viewed_at: i % 2 ? created : null,
    view_count: i % 5,
    generation_ms: 4000 + (i * 37) % 3000,
    usage: JSON.stringify(usage(800 + i % 100, 500 + i % 300)),
    kind,
  };
  return row;
}

const seeded = [];
const seededById = new Map();
const live = () => seeded.filter((r) => !r.removed);
const bilingual = (r) => r.kind.includes('+');

async function seedRows(profile) {
  const now = new Date().toISOString();
  for (let i = 0; i < LIVE + REMOVED; i++) {
    const row = makeRow(i, now);
    // spread through the list, so the removed rows sit among live ones of every category
    row.removed = i % 126 === 7;
    seeded.push(row);
    seededById.set(row.id, row);
  }
  assert.equal(live().length, LIVE);
  const requests = [];
  for (let at = 0; at < seeded.length; at += 500) {
    const stmts = seeded.slice(at, at + 500).map((r) => [STATEMENTS.upsertTerm, [r.id, r.term, r.category_id, r.lang,
      r.fields, r.versions, r.version_meta, r.tags, r.pinned, r.created_at, r.updated_at, r.last_viewed_at,
      // no search text: rows an earlier version wrote, which the window fills in after its start
      r.view_count, r.generation_ms, r.usage, null, null, null]]);
    requests.push({ cmd: 'db_batch', args: { stmts } });
  }
  // a file the window has opened before: its list is read after the first screen, drawn from the counts
  requests.push({ cmd: 'db_exec', args: { sql: "INSERT OR REPLACE INTO meta(key, value) VALUES ('migrated_from_ls', ?)", params: [now] } });
  const removedAt = new Date(Date.parse(now) - 3600000).toISOString();
  requests.push({ cmd: 'db_batch', args: { stmts: seeded.filter((r) => r.removed).map((r) => [STATEMENTS.softDeleteTerm, [removedAt, r.id]]) } });
  for (const a of await host(profile, requests)) if ('err' in a) throw new Error(`seed: ${a.err}`);
}

// ---- the file, byte for byte ---------------------------------------------------------------
// The database read with the sqlite3 tool; the whole glossary's texts run to megabytes.
function sql(query) {
  const out = execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', profile.dbPath, query],
    { encoding: 'utf8', maxBuffer: 1 << 28 });
  return out.trim() ? JSON.parse(out) : [];
}
const hex = (text) => (text == null ? null : Buffer.from(text, 'utf8').toString('hex').toUpperCase());

function fileRows(where = 'deleted_at IS NULL') {
  const cols = TEXT_COLUMNS.map((c) => `hex(${c}) AS ${c}`).join(',');
  return sql(`SELECT id,category_id,pinned,${cols} FROM terms WHERE ${where}`);
}

// Every card text of the row is the seeded one, byte for byte.
function assertTextsKept(row) {
  const want = seededById.get(row.id);
  for (const c of TEXT_COLUMNS) assert.equal(row[c], hex(want[c]), `${row.id} ${c} changed in the file`);
}

// The entry's card texts, parsed, as an exported or restored entry holds them.
const seededTexts = (r) => ({
  fields: JSON.parse(r.fields), versions: JSON.parse(r.versions), versionMeta: JSON.parse(r.version_meta),
  tags: JSON.parse(r.tags), usage: JSON.parse(r.usage),
});

// ---- the window -------------------------------------------------------------------------------
let profile;
let app;
// what the tests changed of the list columns, id -> { category_id, pinned }
const changed = new Map();

before(async () => {
  requireEnvironment();
  profile = await makeProfile('large');
  await seedKv(profile, {
    // nothing to reach: the service addresses point at a closed loopback port
    glossary_config_v1: { relayUrl: 'http://127.0.0.1:9/v1', relayFallbacks: [], language: 'zh', theme: 'light', guideStyle: 'off' },
    glossary_ui_v1: { seenSetup: true },
  });
  await seedRows(profile);
  app = await startApp(profile);
  // the window starts on the counts; what follows begins once the list is in
  await app.waitJs(`const { listCounts, state } = await import('/core/state.js');
    return listCounts() === null && state.terms.length === ${LIVE};`, { what: 'the whole list in the page' });
});

after(async () => {
  if (app?.alive()) await app.close().catch(() => {});
  await profile?.dispose();
});

const page = (body, ...args) => app.jsAsync(`const { state, findById } = await import('/core/state.js');
  const { Store } = await import('/core/store.js'); ${body}`, ...args);
const textsInPage = (id) => page('return Store.hasTexts(findById(arguments[0]));', id);

async function catLabel(id) {
  return app.js(`return document.querySelector('#sidebar .cat[data-cat="${id}"] .cat-head .name').textContent`);
}

// Ids of the rows the open category draws, in order.
// The category is brought to the top of the column first, as a reader scrolls to it: a long list
// draws only the rows in view, and below other open categories that may be none or two.
async function drawnRows(cat) {
  await app.openCategory(cat);
  await app.js(`document.querySelector('#sidebar .cat[data-cat="${cat}"]').scrollIntoView({ block: 'start' })`);
  await app.waitFor(`return document.querySelectorAll('#sidebar .cat[data-cat="${cat}"] .item').length >= 10`,
    { what: `a screenful of ${cat} rows` });
  return app.js(`return [...document.querySelectorAll('#sidebar .cat[data-cat="${cat}"] .item')].map((e) => e.dataset.id)`);
}

// A drawn row of `cat` never shown nor fetched, of a kind `want` accepts.
async function freshEntry(cat, want) {
  for (const id of await drawnRows(cat)) {
    const r = seededById.get(id);
    if (r && !changed.has(id) && !shownIds.has(id) && want(r) && !(await textsInPage(id))) return r;
  }
  // what each drawn row was: [id, kind, changed, shown, texts in the page]
  const drawn = [];
  for (const id of await drawnRows(cat)) {
    const r = seededById.get(id);
    drawn.push([id, r?.kind, changed.has(id), shownIds.has(id), await textsInPage(id)]);
  }
  throw new Error(`no fresh entry of ${cat} among the ${drawn.length} drawn: ${JSON.stringify(drawn)}`);
}

const norm = (s) => String(s).replace(/\s+/g, '');
const shownIds = new Set();

// From now on, every state of the card area the page reaches is recorded (a mutation observer
// runs before anything is painted), so a card ever drawn with missing sections is caught.
const WATCH = `window.__cardStates = []; window.__cardWatch?.disconnect();
  const grab = () => { const title = document.querySelector('#result .detail-title')?.textContent ?? null;
    if (title === null) return;
    window.__cardStates.push({ title, bodies: [...document.querySelectorAll('#result .field-body')]
      .map((b) => [b.dataset.field, b.textContent]) }); };
  window.__cardWatch = new MutationObserver(grab);
  window.__cardWatch.observe(document.getElementById('result'), { childList: true, subtree: true, characterData: true });`;

// The card's sections as drawn: [heading, text] in order.
const shownSections = () => app.js(`return [...document.querySelectorAll('#result .field-body')]
  .map((b) => [b.dataset.field, b.textContent])`);

function assertSections(bodies, sections, what) {
  const want = Object.entries(sections).map(([k, v]) => [k, norm(v)]);
  assert.deepEqual(bodies.map(([k, v]) => [k, norm(v)]), want, what);
}

test('the window opens with every entry listed and counted', async () => {
  assert.ok(LIVE > EAGER_LIMIT);
  assert.equal(await page('return Store.listOnly();'), true, 'the glossary starts from its list columns');
  assert.equal(await page('return state.terms.length;'), LIVE);

  const perCat = Object.fromEntries(CATS.map((c) => [c, String(live().filter((r) => r.category_id === c).length)]));
  await app.waitFor(`return ${JSON.stringify(CATS)}.every((c) =>
    document.querySelector('#sidebar .cat[data-cat="' + c + '"] .cat-head .count')?.textContent === arguments[0][c])`,
  { args: [perCat], what: 'every category count' }).catch(async (e) => {
    const shown = await app.js(`return [...document.querySelectorAll('#sidebar .cat[data-cat] .cat-head')]
      .map((h) => [h.parentNode.dataset.cat, h.querySelector('.count')?.textContent])`);
    throw new Error(`${e.message}: want ${JSON.stringify(perCat)}, shown ${JSON.stringify(shown)}`);
  });

  // the home page's figures, once counted up: entries and the ones with both languages
  const stat = (label) => `[...document.querySelectorAll('#result .home-stat')]
    .find((s) => s.querySelector('.l')?.textContent === '${label}')?.querySelector('.v')?.textContent`;
  const want = { total: String(LIVE), bilingual: String(live().filter(bilingual).length) };
  try {
    await app.waitFor(`return ${stat('词条')} === arguments[0].total && ${stat('已翻译')} === arguments[0].bilingual`,
      { args: [want], timeout: 30000, what: 'the home figures' });
  } catch (e) {
    throw new Error(`${e.message}: want ${JSON.stringify(want)}, shown ${await app.js(`return JSON.stringify([${stat('词条')}, ${stat('已翻译')}])`)}`);
  }
  await app.screenshot('large-glossary-home');

  // the storage figure under the column is the whole glossary's a moment after the list is in
  const stored = `const { byteSize } = await import('/core/util.js');
    const { Store } = await import('/core/store.js');
    const size = byteSize(Store.usageBytes());
    return [size, document.querySelector('#sidebar .sidebar-foot')?.textContent ?? ''];`;
  const shows = async () => { const [size, foot] = await app.jsAsync(stored); return foot.includes(size); };
  try {
    const end = Date.now() + 6000;
    while (!(await shows())) {
      if (Date.now() > end) throw new Error('timed out waiting for the storage figure of the whole glossary');
      await new Promise((r) => setTimeout(r, 200));
    }
  } catch (e) {
    throw new Error(`${e.message}: ${JSON.stringify(await app.jsAsync(stored))}`);
  }
});

test('an entry never shown is drawn whole, in both languages', async () => {
  const cases = [
    ['term', (r) => r.kind === 'zh+en'],
    ['word', (r) => r.kind === 'en+zh'],
    ['abbr', (r) => r.kind === 'zh'],
    ['code', (r) => r.kind === 'en'],
  ];
  for (const [cat, want] of cases) {
    const r = await freshEntry(cat, want);
    const versions = JSON.parse(r.versions);
    const mainLang = r.lang;
    await app.js(WATCH);
    await app.click(`#sidebar .item[data-id="${r.id}"]`);
    shownIds.add(r.id);
    await app.waitText('#result .detail-title', r.term);
    // the interface language is Chinese: a card with a Chinese version opens on it, any other on
    // its own sections
    const first = versions.zh ? 'zh' : mainLang;
    const states = await app.js('window.__cardWatch.disconnect(); return window.__cardStates');
    const ofEntry = states.filter((s) => s.title === r.term);
    assert.ok(ofEntry.length > 0);
    for (const s of ofEntry) assertSections(s.bodies, versions[first], `${r.id} (${r.kind}) drawn with missing sections`);
    assertSections(await shownSections(), versions[first], `${r.id} as shown`);

    const langs = Object.keys(versions);
    if (langs.length > 1) {
      for (const l of [...langs.filter((x) => x !== first), first]) {
        await app.click(`#result .lang-switch .lang-btn[data-lang="${l}"]`);
        await app.waitSelector(`#result .lang-switch .lang-btn.on[data-lang="${l}"]`);
        await app.waitFor(`return document.querySelector('#result .field-body')?.dataset.field === arguments[0]`,
          { args: [Object.keys(versions[l])[0]], what: `the ${l} sections of ${r.id}` });
        assertSections(await shownSections(), versions[l], `${r.id} in ${l}`);
      }
    } else {
      assert.equal(await app.js("return document.querySelectorAll('#result .lang-switch').length"), 0);
    }
  }
  await app.screenshot('large-glossary-card');
});

test('a row the pointer passes over or the keyboard reaches has its card read ahead, unselected', async () => {
  for (const [cat, how] of [['product', "row.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }))"], ['person', 'row.focus()']]) {
    const r = await freshEntry(cat, () => true);
    const selected = await page('return state.ui.selectedId;');
    await app.js(`const row = document.querySelector('#sidebar .item[data-id="${r.id}"]'); ${how};`);
    await page(`const end = performance.now() + 15000;
      while (!Store.hasTexts(findById(arguments[0]))) {
        if (performance.now() > end) throw new Error('never read ahead: ' + arguments[0]);
        await new Promise((r) => setTimeout(r, 20));
      }`, r.id);
    assert.equal(await page('return state.ui.selectedId;'), selected, 'reading ahead selects nothing');
  }
});

test('the search box finds, in the file, every entry whose card texts hold the keyword', async () => {
  // the rows were seeded without their search text, as an earlier version left them: the window
  // fills it in after its start, reading the card texts from the file
  await waitDb(() => sql("SELECT count(*) AS n FROM terms WHERE deleted_at IS NULL AND search_text IS NULL")[0].n === 0,
    { what: 'every live row searchable' });
  const texts = live().map((r) => [r.id, searchText({ term: r.term, fields: JSON.parse(r.fields), versions: JSON.parse(r.versions) })]);
  // a phrase, two words across a blank, a two-character word and one letter (read without the index)
  for (const kw of ['编译器优化', 'compiler thread', '向量', 'q']) {
    const want = texts.filter(([, text]) => text.includes(kw)).map(([id]) => id).sort();
    assert.ok(want.length > 0 && want.length < LIVE || kw === 'q', `${kw}: a keyword that tells entries apart`);
    await app.js(`const box = document.getElementById('search'); box.value = arguments[0];
      box.dispatchEvent(new Event('input', { bubbles: true }));`, kw);
    await app.waitFor(`return document.querySelector('#sidebar .side-results')?.dataset.keyword === arguments[0]`,
      { args: [kw], what: `the results for ${kw}` });
    const found = await page('return (await import("/core/state.js")).searchTermsNow(arguments[0]).map((t) => t.id);', kw);
    assert.deepEqual([...found].sort(), want, kw);
  }
  await app.js(`const box = document.getElementById('search'); box.value = '';
    box.dispatchEvent(new Event('input', { bubbles: true }));`);
  await app.waitFor(`return !document.querySelector('#sidebar .side-results')`, { what: 'the tree back' });
});

test('pinning or moving an entry changes its column and keeps its card texts byte for byte', async () => {
  const concept = await catLabel('concept');
  const cases = [
    // by the card's category menu: the card is shown, so its texts are in the page
    {
      what: 'moved from its card', cat: 'product', to: { category_id: 'concept', pinned: 0 },
      act: async (r) => {
        await app.click(`#sidebar .item[data-id="${r.id}"]`);
        shownIds.add(r.id);
        await app.waitText('#result .detail-title', r.term);
        await app.click('#result .cat-chip');
        await app.clickText('.menu button', concept);
      },
      fetched: true,
    },
    // never opened: its texts stay in the database, the change goes out as list columns
    {
      what: 'moved unopened', cat: 'person', to: { category_id: 'word', pinned: 0 },
      act: (r) => app.jsAsync(`const m = await import('/app.js');
        if (!(await m.setCategoryOf(arguments[0], 'word'))) throw new Error('the move was refused');`, r.id),
      fetched: false,
    },
    {
      what: 'pinned unopened', cat: 'code', to: { category_id: 'code', pinned: 1 },
      act: (r) => page(`const { saveTerms } = await import('/core/state.js'); const { render } = await import('/app.js');
        const e = findById(arguments[0]); e.pinned = true; e.updatedAt = new Date().toISOString();
        const out = saveTerms({ snapshot: false }); render(); const res = await out;
        if (!res.ok) throw new Error(JSON.stringify(res));`, r.id),
      fetched: false,
    },
  ];
  for (const c of cases) {
    const r = await freshEntry(c.cat, () => true);
    await c.act(r);
    changed.set(r.id, c.to);
    const row = await waitDb(() => fileRows(`id='${r.id}'`).find((x) => x.category_id === c.to.category_id && x.pinned === c.to.pinned),
      { what: `${r.id} ${c.what}` });
    assertTextsKept(row);
    assert.equal(await textsInPage(r.id), c.fetched, `${r.id} ${c.what}: texts in the page`);
    // the list shows it where it went: a pinned entry first in its category
    if (c.to.pinned) assert.equal((await drawnRows(c.to.category_id))[0], r.id, `${c.what}: first in its category`);
  }
  // the counts follow the moves
  const perCat = Object.fromEntries(CATS.map((cat) => [cat, String(live()
    .filter((x) => (changed.get(x.id)?.category_id ?? x.category_id) === cat).length)]));
  await app.waitFor(`return ${JSON.stringify(CATS)}.every((c) =>
    document.querySelector('#sidebar .cat[data-cat="' + c + '"] .cat-head .count')?.textContent === arguments[0][c])`,
  { args: [perCat], what: `the counts ${JSON.stringify(perCat)}` });
  // every card text in the file is still the seeded one, shown cards' included; only the changed
  // entries moved or were pinned
  const rows = fileRows();
  assert.equal(rows.length, LIVE);
  for (const row of rows) {
    const want = changed.get(row.id) ?? seededById.get(row.id);
    assert.deepEqual([row.category_id, row.pinned], [want.category_id, want.pinned], row.id);
    assertTextsKept(row);
  }
});

test('the JSON export holds every entry with its whole card texts', async () => {
  const unopened = live().find((r) => !shownIds.has(r.id)).id;
  assert.equal(await textsInPage(unopened), false);
  await app.openDrawer();
  await app.click('#export-json');
  const name = `vorlen-${new Date().toISOString().slice(0, 10)}.json`;
  await app.toast(`已导出到系统「下载」文件夹：${name}`, { timeout: 60000 });
  const file = await waitForFile(profile.downloads, /\.json$/, 60000);
  const list = JSON.parse(await readFile(file, 'utf8'));
  assert.equal(list.length, LIVE);
  assert.deepEqual(list.map((e) => e.id).sort(), live().map((r) => r.id).sort());
  for (const e of list) {
    const r = seededById.get(e.id);
    const texts = { fields: e.fields, versions: e.versions, versionMeta: e.versionMeta, tags: e.tags, usage: e.usage };
    assert.deepEqual(texts, seededTexts(r), `${e.id} exported without its texts`);
    assert.equal(e.term, r.term);
    assert.equal(e.lang, r.lang);
    assert.equal(e.categoryId, changed.get(e.id)?.category_id ?? r.category_id);
    assert.equal(e.pinned, !!(changed.get(e.id)?.pinned ?? 0));
  }
  // the export read copies: the page still holds the texts of no entry it did not show
  assert.equal(await textsInPage(unopened), false);
  await app.closeDrawer();
});

test('a deleted entry and every other come back whole from the snapshot', async () => {
  const r = await freshEntry('concept', (x) => bilingual(x));
  await app.click(`#sidebar .item[data-id="${r.id}"]`);
  shownIds.add(r.id);
  await app.waitText('#result .detail-title', r.term);
  await app.clickText('#result .detail-actions button', '删除');
  await app.waitText('.modal .modal-head', `删除「${r.term}」？`);
  await app.clickText('.modal .modal-foot button', '删除');
  await waitDb(() => sql(`SELECT deleted_at FROM terms WHERE id='${r.id}'`)[0]?.deleted_at, { what: 'the soft delete' });
  assert.equal(fileRows().length, LIVE - 1);

  // the snapshot in the file is the glossary before the delete, every entry with its texts
  const snap = JSON.parse(sql("SELECT value FROM kv WHERE key='glossary_snapshot_v1'")[0].value);
  const data = JSON.parse(snap.data);
  assert.equal(data.length, LIVE);
  assert.equal(snap.count, LIVE);
  const inSnap = data.find((e) => e.id === r.id);
  assert.deepEqual({ fields: inSnap.fields, versions: inSnap.versions, versionMeta: inSnap.versionMeta, tags: inSnap.tags, usage: inSnap.usage },
    seededTexts(r));

  await app.openDrawer();
  await app.click('#restore-snapshot');
  await app.clickText('.modal .modal-foot button', '恢复到上一版');
  await waitDb(() => fileRows(`id='${r.id}' AND deleted_at IS NULL`)[0], { timeout: 60000, what: 'the restored row' });
  await app.closeDrawer();

  const rows = sql('SELECT * FROM terms WHERE deleted_at IS NULL');
  assert.deepEqual(rows.map((x) => x.id).sort(), live().map((x) => x.id).sort());
  for (const row of rows) {
    const want = seededById.get(row.id);
    const texts = {
      fields: JSON.parse(row.fields), versions: JSON.parse(row.versions), versionMeta: JSON.parse(row.version_meta),
      tags: JSON.parse(row.tags), usage: JSON.parse(row.usage),
    };
    assert.deepEqual(texts, seededTexts(want), `${row.id} restored without its texts`);
    assert.equal(row.term, want.term);
    assert.equal(row.category_id, changed.get(row.id)?.category_id ?? want.category_id);
    assert.equal(row.created_at, want.created_at);
  }
  // the window lists them all again
  await app.waitFor(`return [...document.querySelectorAll('#sidebar .cat[data-cat] .cat-head .count')]
    .reduce((n, e) => n + Number(e.textContent), 0) === ${LIVE}`, { what: 'the restored counts' });
  await app.openCategory('concept');
  await app.click(`#sidebar .item[data-id="${r.id}"]`);
  await app.waitText('#result .detail-title', r.term);
  assertSections(await shownSections(), JSON.parse(r.versions).zh ?? JSON.parse(r.fields), 'the restored card');
});

// Seeded random runs of the page against the real database (vorlen-host on a fresh file): cards
// generated, edited, moved (also into a category that holds the same text), removed, restored and
// imported from a table of hostile records, entries that reached memory unsound, retries, and
// restarts. After every step: what the page said was saved is in the file, nothing else is lost,
// and what the page holds as saved is exactly what the file holds; after a restart the page holds
// exactly that. A failing run names its seed; VORLEN_PROPERTY_SEED=<seed> replays it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { propertySeeds, random } from './support/random.js';
import { hostPath, startHost } from './support/store-bridge.js';
import { openPage } from './support/page.js';

const HOST = hostPath();
const skip = HOST === null ? 'VORLEN_SKIP_HOST=1: vorlen-host not built' : false;

const STEPS = Number(process.env.VORLEN_PROPERTY_STEPS || 45);
const SEEDS = propertySeeds([20260101, 7]);

const CATS = ['term', 'code', 'concept'];
const WORDS = ['React', 'react', 'Vue', 'Go', '向量', 'RAG', 'TCP/IP', '3.5', '和声', 'Rust', 'rust', 'LLM'];
const LONE = '\ud800';

// ---- hostile import records (JSON texts: some cannot even be written by JSON.stringify) ----

const deepText = (n, leaf = '"x"') => '{"d":'.repeat(n) + leaf + '}'.repeat(n);
const json = (v) => JSON.stringify(v);

function hostileRecords(r, page) {
  const word = () => r.pick(WORDS);
  const cat = () => r.pick(CATS);
  const existing = page.terms.filter((t) => typeof t.term === 'string');
  const table = [
    () => json({ id: 1, term: word(), categoryId: cat(), fields: { 定义: 'numeric id' } }),
    () => json({ id: '1', term: word(), categoryId: cat(), fields: { 定义: 'text id' } }),
    () => json({ id: {}, term: word(), categoryId: cat() }),
    () => json({ id: [1, 2], term: word(), categoryId: cat() }),
    () =>
      json({ term: `lone${LONE}${r.int(9)}`, categoryId: cat(), fields: { [`k${LONE}`]: `v${LONE}` }, tags: [LONE] }),
    () => json({ id: `x${LONE}`, term: word() + LONE, categoryId: cat() }),
    () => json({ term: { text: 'an object' } }),
    () => json({ term: ['A'], categoryId: cat() }),
    () => json({ term: true }),
    () => json({ term: word(), categoryId: cat(), fields: { 定义: { a: { b: { c: 'nested' } } }, 案例: 'kept' } }),
    () => json({ term: word(), categoryId: { id: 'code' }, lang: 7, versions: { zh: { 定义: ['x'] }, en: 'no' } }),
    () => `{"term":"Deep usage ${r.int(99)}","usage":${deepText(5000, '1')}}`,
    () => `{"id":${deepText(5000)},"term":"Deep id"}`,
    () => `{"term":"Deep section","fields":{"定义":${deepText(5000)}}}`,
    () =>
      json({
        tab: 'concept',
        term: word(),
        definition: 'D',
        simple_explain: 'S',
        created_at: 1700000000000,
        view_count: '3',
      }),
    () => json({ term: `  “${word()}”  `, categoryId: cat() }),
    () => json({ term: 42, categoryId: 7 }),
    () => '{"term":"Proto","__proto__":{"polluted":1},"fields":{"__proto__":"p","定义":"d"}}',
    () =>
      existing.length
        ? json({ term: r.pick(existing).term, categoryId: r.pick(existing).categoryId })
        : json({ term: word() }),
    () => json({ id: existing.length ? r.pick(existing).id : 'taken', term: word() + ' dup-id', categoryId: cat() }),
  ];
  const n = 1 + r.int(6);
  const texts = [];
  for (let i = 0; i < n; i++) texts.push(r.pick(table)());
  // a record twice in one file, and a valid card
  if (r() < 0.4) texts.push(texts[0]);
  texts.push(json({ term: `${word()} ${r.int(1000)}`, categoryId: cat(), fields: { 定义: 'plain' } }));
  return '[' + texts.join(',') + ']';
}

// Entries that reached memory unsound; each must stay back on its own, never block the rest.
function hostileEntry(r, page) {
  const base = {
    categoryId: r.pick(CATS),
    lang: 'zh',
    fields: { 定义: 'x' },
    versions: { zh: { 定义: 'x' } },
    createdAt: new Date().toISOString(),
    updatedAt: new Date().toISOString(),
  };
  const saved = page.terms.filter((t) => typeof t.term === 'string' && typeof t.id === 'string');
  const table = [
    () =>
      saved.length ? { ...base, id: `twin-${r.int(1e6)}`, term: r.pick(saved).term, categoryId: undefined } : null,
    () => ({ ...base, id: `deep-${r.int(1e6)}`, term: `Deep ${r.int(1e6)}`, nest: 5000 }),
    () => ({ ...base, id: 1e6 + r.int(1e6), term: `Numeric id ${r.int(1e6)}` }),
    () => ({ ...base, id: `obj-${r.int(1e6)}`, term: { text: 'object' } }),
  ];
  const entry = r.pick(table)();
  if (entry && entry.categoryId === undefined) {
    const twin = saved.find((t) => t.term === entry.term);
    entry.categoryId = twin.categoryId;
  }
  return entry;
}

// ---- checks ----

const wellFormed = (v) => (typeof v === 'string' ? v.toWellFormed() : v);
function canon(v) {
  if (typeof v === 'string') return wellFormed(v);
  if (Array.isArray(v)) return v.map(canon);
  if (v && typeof v === 'object')
    return Object.fromEntries(Object.entries(v).map(([k, x]) => [wellFormed(k), canon(x)]));
  return v;
}
const parse = (text, fallback) => {
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
};
const rowEntry = (row) => ({
  id: row.id,
  term: row.term,
  categoryId: row.category_id,
  lang: row.lang,
  fields: parse(row.fields, {}),
  versions: parse(row.versions, {}),
  versionMeta: parse(row.version_meta, {}),
  tags: parse(row.tags, []),
  pinned: !!row.pinned,
  createdAt: row.created_at,
  updatedAt: row.updated_at,
});
const memEntry = (t) =>
  canon({
    id: t.id,
    term: t.term,
    categoryId: t.categoryId,
    lang: t.lang,
    fields: t.fields,
    versions: t.versions,
    versionMeta: t.versionMeta,
    tags: t.tags,
    pinned: t.pinned,
    createdAt: t.createdAt,
    updatedAt: t.updatedAt,
  });
const liveRows = (host) => host.sql('SELECT * FROM terms WHERE deleted_at IS NULL');
const keyOf = (t) => `${t.term}\u0000${t.categoryId}`;

function unsavedOf(page) {
  const u = page.unsaved ?? { entries: [], removals: [], other: [] };
  return {
    entries: new Set(u.entries.map((e) => e.id)),
    removals: new Set(u.removals.map((e) => e.id)),
    other: u.other,
  };
}

// What the page holds as saved is what the file holds, and the reverse.
async function holdsAsFile(host, page, injected, why) {
  const u = unsavedOf(page);
  assert.deepEqual(u.other, [], `${why}: other values unsaved`);
  for (const id of u.entries) assert.ok(injected.has(id), `${why}: only unsound entries are unsaved, not ${id}`);
  const rows = await liveRows(host);
  const byId = new Map(rows.map((row) => [row.id, row]));
  for (const t of page.terms) {
    if (u.entries.has(t.id)) continue;
    assert.notEqual(injected.get(t.id), 'unsound', `${why}: unsound entry ${t.id} reported as saved`);
    const row = byId.get(t.id);
    assert.ok(row, `${why}: entry ${t.id} (${t.term}) is not in the file`);
    assert.deepEqual(rowEntry(row), memEntry(t), `${why}: entry ${t.id} differs from its row`);
  }
  const held = new Set(page.terms.map((t) => t.id));
  for (const row of rows)
    assert.ok(
      held.has(row.id) || u.removals.has(row.id),
      `${why}: row ${row.id} (${row.term}) is live but not in the page`,
    );
  // what import, restore and moves made is sound: one entry per text and category, text well-formed
  const keys = new Map();
  for (const t of page.terms) {
    if (injected.has(t.id)) continue;
    assert.equal(typeof t.id, 'string', `${why}: id ${t.id}`);
    assert.equal(typeof t.term, 'string', `${why}: term of ${t.id}`);
    assert.ok(
      JSON.stringify(t).toWellFormed() === JSON.stringify(t) && !/\\ud[89a-f]/i.test(JSON.stringify(t)),
      `${why}: lone surrogate in ${t.id}`,
    );
    assert.ok(!keys.has(keyOf(t)), `${why}: ${t.id} and ${keys.get(keyOf(t))} share text and category`);
    keys.set(keyOf(t), t.id);
  }
  return rows;
}

async function runSeed(seed) {
  const r = random(seed);
  const dataHome = mkdtempSync(join(tmpdir(), 'vorlen-property-'));
  let host = startHost(HOST, dataHome);
  let page = openPage(() => host);
  const injected = new Map(); // id -> "unsound" (never storable) or "twin" (storable once its twin is gone)
  const log = [];
  let view;
  const call = async (op, args) => {
    const out = await page.call(op, args);
    view = out.page;
    return out;
  };
  try {
    await page.started;
    await call('start');
    for (let step = 0; step < STEPS; step++) {
      const entries = view.terms.filter((t) => typeof t.id === 'string' && typeof t.term === 'string');
      const op = r.pick([
        'generate',
        'generate',
        'generate',
        'edit',
        'edit',
        'move',
        'move',
        'move',
        'remove',
        'import',
        'import',
        'restore',
        'inject',
        'retry',
        'restart',
        'restart',
        entries.length > 12 ? 'clear' : 'edit',
      ]);
      const before = view;
      const why = `seed ${seed} step ${step} ${op}`;
      log.push(op);
      if (op === 'generate') {
        const term = r.pick(WORDS);
        const categoryId = r.pick(CATS);
        const text = `generated ${step}`;
        const out = await call('generate', { term, categoryId, text });
        await call('settle');
        const rows = await holdsAsFile(host, view, injected, why);
        assert.deepEqual(out.toasts, ['全部完成'], why);
        const row = rows.find((x) => x.id === out.value.termId);
        assert.ok(row, `${why}: the card said done is not in the file`);
        assert.deepEqual([row.term, row.category_id, JSON.parse(row.fields).定义], [term, categoryId, text], why);
      } else if (op === 'edit' && entries.length) {
        const t = r.pick(entries);
        const text = `edited ${step}`;
        // the edit replaces the one section nested too deep: the entry is sound from now on
        if (t.id.startsWith('deep-')) injected.delete(t.id);
        const out = await call('edit', { id: t.id, text });
        await call('settle');
        const rows = await holdsAsFile(host, view, injected, why);
        if (out.value === true) {
          assert.deepEqual(out.toasts, ['已保存'], why);
          assert.equal(JSON.parse(rows.find((x) => x.id === t.id).fields).定义, text, why);
        } else {
          assert.ok(injected.has(t.id), `${why}: an edit of a sound entry was refused: ${out.toasts}`);
          assert.match(out.toasts.at(-1), /^没有保存：/, why);
        }
      } else if (op === 'move' && entries.length) {
        const t = r.pick(entries);
        // half the time into a category that holds the same text already
        const holders = entries.filter((x) => x !== t && x.term === t.term && x.categoryId !== t.categoryId);
        const categoryId = holders.length && r() < 0.5 ? r.pick(holders).categoryId : r.pick(CATS);
        const holder = view.terms.find((x) => x.id !== t.id && x.term === t.term && x.categoryId === categoryId);
        const out = await call('move', { id: t.id, categoryId });
        await call('settle');
        const rows = await holdsAsFile(host, view, injected, why);
        if (holder) {
          assert.equal(out.value, false, `${why}: moved onto ${holder.id}`);
          assert.match(
            out.toasts.at(-1),
            new RegExp(`^「.+」里已有「${holder.term.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}」，没有移动$`),
            why,
          );
          assert.deepEqual(
            view.terms.find((x) => x.id === t.id),
            t,
            `${why}: a refused move changed the entry`,
          );
          if (r() < 0.5) {
            assert.equal((await call('openOffered')).value, true, why);
            assert.equal(view.selectedId, holder.id, `${why}: the toast opens the card that holds the text`);
          }
        } else if (out.value === true) {
          assert.equal(rows.find((x) => x.id === t.id).category_id, categoryId, why);
        } else {
          assert.ok(injected.has(t.id), `${why}: a move of a sound entry failed: ${out.toasts}`);
        }
      } else if (op === 'remove' && entries.length) {
        const t = r.pick(entries);
        const out = await call('remove', { id: t.id });
        await call('settle');
        const rows = await holdsAsFile(host, view, injected, why);
        assert.equal(out.value, true, `${why}: ${out.toasts}`);
        assert.ok(!rows.some((x) => x.id === t.id), `${why}: a removal said done is not in the file`);
      } else if (op === 'import') {
        const text = hostileRecords(r, view);
        const out = await call('importRecords', { text });
        await call('settle');
        await holdsAsFile(host, view, injected, why);
        const had = new Set(before.terms.map((t) => t.id));
        const added = view.terms.filter((t) => !had.has(t.id));
        assert.equal(out.value, added.length, `${why}: ${out.toasts}`);
        assert.deepEqual(out.toasts, [`导入成功 ${added.length} 条`], why);
        for (const t of added) {
          assert.ok(t.term !== '[object Object]' && t.term !== 'A' && t.term !== 'true', `${why}: ${t.term} imported`);
          assert.ok(!/^Deep (id|usage|section)/.test(t.term), `${why}: ${t.term} imported, nested 5000 deep`);
        }
      } else if (op === 'restore') {
        const out = await call('restore');
        await holdsAsFile(host, view, injected, why);
        assert.ok(!out.toasts.some((x) => x.startsWith('没有保存')), `${why}: ${out.toasts}`);
      } else if (op === 'clear') {
        const out = await call('clear');
        await call('settle');
        const rows = await holdsAsFile(host, view, injected, why);
        assert.deepEqual(out.toasts, ['已清空'], why);
        assert.deepEqual(rows, [], why);
      } else if (op === 'inject') {
        const entry = hostileEntry(r, view);
        if (entry) {
          injected.set(entry.id, entry.id.startsWith?.('twin-') ? 'twin' : 'unsound');
          if (process.env.VORLEN_PROPERTY_DEBUG) console.error('inject', JSON.stringify(entry));
          await call('inject', { entry });
          assert.ok(unsavedOf(view).entries.has(entry.id), `${why}: an unsound entry was reported saved`);
          await holdsAsFile(host, view, injected, why);
        }
      } else if (op === 'retry') {
        await call('retry');
        await call('settle');
        await holdsAsFile(host, view, injected, why);
      } else if (op === 'restart') {
        // The page goes (the shell may still be finishing what it was sent), then a new start.
        const saved = view.terms.filter((t) => !unsavedOf(view).entries.has(t.id)).map(memEntry);
        await page.close();
        await host.stop({ keepData: true });
        host = startHost(HOST, dataHome);
        page = openPage(() => host);
        await page.started;
        await call('start');
        for (const id of [...injected.keys()]) if (!view.terms.some((t) => t.id === id)) injected.delete(id);
        const sortById = (list) => [...list].sort((a, b) => (a.id < b.id ? -1 : 1));
        assert.deepEqual(
          sortById(view.terms.map(memEntry)),
          sortById(saved),
          `${why}: after a restart the page holds what it had saved`,
        );
        await holdsAsFile(host, view, injected, why);
      }
      for (const id of [...injected.keys()]) if (!view.terms.some((t) => t.id === id)) injected.delete(id);
    }
  } catch (e) {
    e.message = `seed ${seed} (replay: VORLEN_PROPERTY_SEED=${seed}); steps ${log.join(' ')}\n${e.message}\nhost: ${host.stderr.slice(-500)}`;
    throw e;
  } finally {
    await page.close();
    await host.stop({ keepData: true });
    rmSync(dataHome, { recursive: true, force: true });
  }
}

for (const seed of SEEDS) {
  test(
    `seed ${seed}: what the page said was saved is in the file, and nothing else is lost`,
    { skip, timeout: 300000 },
    async () => {
      await runSeed(seed);
    },
  );
}

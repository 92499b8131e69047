// Review through the controller on the page's own store (local storage, as the page runs without
// the shell): grades go through ts-fsrs, and what a fresh store reads back after a restart is what
// the library computes for the same grades.
import { test, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { memoryStorage } from './support/store-bridge.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
if (!fs.existsSync(path.join(root, 'web/vendor/ts-fsrs.js')))
  execFileSync('bash', [path.join(root, 'scripts/build-assets.sh')]);

globalThis.localStorage = memoryStorage();
const { initStore, createStore, REVIEW_KEY } = await import('../core/store.js');
const { state, loadAll, addTerm, saveTerms } = await import('../core/state.js');
const app = await import('../app.js');
const { loadFsrs } = await import('../core/fsrs.js');
const { fromFsrsCard, dueEntries, dayStart } = await import('../core/review.js');

let lib;
before(async () => {
  await initStore();
  lib = await loadFsrs();
});

const T0 = Date.parse('2026-03-02T09:00:00.000Z');

beforeEach(async () => {
  globalThis.localStorage.clear?.();
  for (const k of [...(globalThis.localStorage.items?.keys() ?? [])]) globalThis.localStorage.removeItem(k);
  loadAll();
  state.terms = [];
  state.config.reviewRetention = undefined;
});

function entry(term, createdAt = new Date(T0).toISOString()) {
  const e = addTerm({ term, categoryId: 'term', fields: { 定义: term } });
  e.createdAt = createdAt;
  return e;
}

// A fresh store over the same local storage: what the next start of the program reads.
async function afterRestart() {
  const fresh = createStore({ bridge: () => null });
  await fresh.initStore();
  return fresh.Store.readReview();
}

// Small seeded generator, so a failing sequence can be run again.
function rng(seed) {
  let s = seed >>> 0;
  return () => (s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32;
}

test('random grade sequences: the state read back after a restart is what ts-fsrs computes', async () => {
  for (let run = 0; run < 40; run++) {
    const rand = rng(run + 1);
    state.terms = [];
    state.review = { cards: new Map(), log: [] };
    globalThis.localStorage.removeItem(REVIEW_KEY);
    const retention = [0.8, 0.85, 0.9, 0.95][run % 4];
    assert.equal(app.setReviewRetention(retention), true);
    const ids = [entry(`Alpha ${run}`).id, entry(`Beta ${run}`).id];
    await saveTerms();
    const f = lib.fsrs(lib.generatorParameters({ request_retention: retention }));
    const expected = new Map(ids.map((id) => [id, lib.createEmptyCard(new Date(T0))]));
    let now = T0;
    const steps = 1 + Math.floor(rand() * 14);
    for (let i = 0; i < steps; i++) {
      // from a minute to forty days on
      now += Math.floor(60000 + rand() * 40 * 86400000);
      const id = ids[Math.floor(rand() * ids.length)];
      const rating = 1 + Math.floor(rand() * 4);
      assert.equal(await app.gradeReview(id, rating, { now: new Date(now) }), true);
      expected.set(id, f.next(expected.get(id), new Date(now), rating).card);
    }
    const stored = await afterRestart();
    assert.equal(stored.log.length, steps, `run ${run}`);
    for (const id of ids) {
      const graded = stored.log.some((l) => l.termId === id);
      const card = stored.cards.find((c) => c.termId === id);
      if (!graded) {
        assert.equal(card, undefined, `run ${run}`);
        continue;
      }
      const want = fromFsrsCard(id, expected.get(id));
      assert.deepEqual({ ...card, updatedAt: null }, { ...want, updatedAt: null }, `run ${run}, ${id}`);
    }
  }
});

test('undo takes back the latest grade exactly, a new card back to having no schedule', async () => {
  const a = entry('Gamma');
  await saveTerms();
  await app.gradeReview(a.id, 3, { now: new Date(T0 + 1000) });
  const first = structuredClone(state.review.cards.get(a.id));
  await app.gradeReview(a.id, 1, { now: new Date(T0 + 86400000 * 3) });
  assert.notDeepEqual(state.review.cards.get(a.id), first);

  assert.equal(await app.undoLastGrade(), a.id);
  assert.deepEqual((await afterRestart()).cards, [first]);
  assert.equal(state.review.log.length, 1);
  assert.equal(await app.undoLastGrade(), a.id);
  assert.deepEqual(await afterRestart(), { cards: [], log: [] });
  assert.equal(await app.undoLastGrade(), null);
});

test('a card left out is not due and keeps its schedule; put back, it is due again', async () => {
  const a = entry('Delta');
  const b = entry('Epsilon');
  await saveTerms();
  const now = new Date(T0 + 3600000);
  assert.deepEqual(
    app
      .reviewDue(now)
      .map((e) => e.term)
      .sort(),
    ['Delta', 'Epsilon'],
  );
  await app.gradeReview(b.id, 4, { now });
  const scheduled = structuredClone(state.review.cards.get(b.id));
  assert.deepEqual(
    app.reviewDue(now).map((e) => e.id),
    [a.id],
  );

  assert.equal(await app.setLeftOut(a.id, true), true);
  assert.equal(await app.setLeftOut(b.id, true), true);
  assert.deepEqual(app.reviewDue(now), []);
  assert.equal(app.isLeftOut(a.id), true);
  const stored = await afterRestart();
  assert.deepEqual(
    stored.cards.find((c) => c.termId === b.id),
    { ...scheduled, leftOut: true, updatedAt: stored.cards.find((c) => c.termId === b.id).updatedAt },
  );

  await app.setLeftOut(a.id, false);
  assert.deepEqual(
    app.reviewDue(now).map((e) => e.id),
    [a.id],
  );
  // the easy card comes back on its own date, not today
  const later = new Date(Date.parse(scheduled.due) + 1000);
  await app.setLeftOut(b.id, false);
  assert.deepEqual(
    app
      .reviewDue(later)
      .map((e) => e.id)
      .sort(),
    [a.id, b.id].sort(),
  );
});

test('the due list equals a reading of every time, as times change in place and texts come and go', () => {
  const now = new Date(T0);
  const end = dayStart(now, 1).getTime();
  const times = ['2026-03-01T00:00:00.000Z', '2026-03-02T23:59:59.999Z', '2026-04-01T00:00:00.000Z', 'not a date', ''];
  const terms = times.map((createdAt, i) => ({ id: `e${i}`, createdAt }));
  const cards = new Map([
    ['e0', { due: '2026-05-01T00:00:00.000Z' }],
    ['e4', { due: '2026-03-01T00:00:00.000Z' }],
  ]);
  const due = () => dueEntries(terms, cards, now).map((t) => t.id);
  const expected = () =>
    terms
      .filter((t) => !cards.get(t.id)?.leftOut)
      .map((t) => ({ t, due: cards.has(t.id) ? Date.parse(cards.get(t.id).due) : Date.parse(t.createdAt) || 0 }))
      .filter((x) => x.due < end)
      .sort((a, b) => a.due - b.due)
      .map((x) => x.t.id);
  assert.deepEqual(due(), expected());
  // a time changed in place is read again; a card's due time too
  terms[2].createdAt = '2026-03-02T10:00:00.000Z';
  cards.get('e0').due = '2026-03-01T12:00:00.000Z';
  assert.deepEqual(due(), expected());
  // far more texts than entries and cards: what was remembered is let go, the answer stays right
  for (let round = 0; round < 3; round++) {
    for (let i = 0; i < 3000; i++)
      dueEntries([{ id: 'x', createdAt: new Date(T0 - i * 1000 - round).toISOString() }], new Map(), now);
    terms[1].createdAt = new Date(T0 + 86400000 * (round - 1)).toISOString();
    assert.deepEqual(due(), expected(), `round ${round}`);
  }
});

test('counts: due today, reviewed today and each of the last seven days', async () => {
  const ids = ['Zeta', 'Eta', 'Theta'].map((t) => entry(t).id);
  await saveTerms();
  const day = 86400000;
  const today = new Date(T0 + 10 * day);
  await app.gradeReview(ids[0], 3, { now: new Date(today - 8 * day) }); // outside the week
  await app.gradeReview(ids[0], 3, { now: new Date(today - 2 * day) });
  await app.gradeReview(ids[1], 1, { now: new Date(today - 1000) });
  await app.gradeReview(ids[2], 4, { now: new Date(today - 500) });
  const counts = app.reviewCounts(today);
  assert.equal(counts.reviewedToday, 2);
  assert.deepEqual(counts.last7, [0, 0, 0, 0, 1, 0, 2]);
  // Eta was forgotten (due again within minutes); Theta easy and Zeta good are days away
  assert.equal(counts.dueToday, 1);
});

test('grades that the file refuses are taken back and the page says so', async () => {
  const a = entry('Iota');
  await saveTerms();
  const storage = globalThis.localStorage;
  const told = [];
  app.usePage({ toast: (m) => told.push(m) });
  const setItem = storage.setItem;
  storage.setItem = (k, v) => {
    if (k === REVIEW_KEY) throw new Error('QuotaExceededError');
    return setItem.call(storage, k, v);
  };
  try {
    assert.equal(await app.gradeReview(a.id, 3, { now: new Date(T0 + 1000) }), false);
  } finally {
    storage.setItem = setItem;
  }
  assert.equal(state.review.cards.has(a.id), false);
  assert.deepEqual(state.review.log, []);
  assert.equal(told.length, 1);
});

test('JSON export carries schedule and log; importing it into an empty glossary keeps the schedule', async () => {
  const { createTransfer } = await import('../app/transfer.js');
  let file = null;
  const told = [];
  const io = {
    render() {},
    toast: (m) => told.push(m),
    confirm: async () => true,
    download: (name, text) => (file = text),
    fillComposer: () => false,
  };
  const transfer = createTransfer(io);
  const a = entry('Kappa');
  const b = entry('Lambda');
  entry('Mu'); // never reviewed: exported without review members
  await saveTerms();
  await app.gradeReview(a.id, 3, { now: new Date(T0 + 1000) });
  await app.gradeReview(a.id, 2, { now: new Date(T0 + 5 * 86400000) });
  await app.gradeReview(b.id, 1, { now: new Date(T0 + 2000) });
  await app.setLeftOut(b.id, true);
  const byTerm = () =>
    Object.fromEntries(
      state.terms.map((t) => {
        const card = state.review.cards.get(t.id);
        const log = state.review.log.filter((l) => l.termId === t.id);
        const strip = (x) =>
          x && { ...x, termId: undefined, id: undefined, prior: x.prior && { ...x.prior, termId: undefined } };
        return [t.term, { card: card ? { ...card, termId: undefined } : null, log: log.map(strip) }];
      }),
    );
  const before = byTerm();
  const at = [1, 3, 9, 30].map((d) => new Date(T0 + d * 86400000));
  const dueBefore = at.map((t) => app.reviewDue(t).map((e) => e.term));
  transfer.exportJSON();
  const records = JSON.parse(file);
  assert.deepEqual(
    records.map((r) => [r.term, 'review' in r, r.reviewLog?.length ?? 0]),
    [
      ['Mu', false, 0],
      ['Lambda', true, 1],
      ['Kappa', true, 2],
    ],
  );

  // an empty glossary takes the file in
  state.terms = [];
  state.review = { cards: new Map(), log: [] };
  globalThis.localStorage.removeItem(REVIEW_KEY);
  await saveTerms();
  assert.equal(await transfer.importJSONFile(new Blob([file])), 3);
  assert.deepEqual(byTerm(), before);
  // and so does the next start
  const stored = await afterRestart();
  assert.equal(stored.cards.length, 2);
  assert.equal(stored.log.length, 3);
  assert.deepEqual(
    at.map((t) => app.reviewDue(t).map((e) => e.term)),
    dueBefore,
  );
  assert.ok(dueBefore.some((list) => list.includes('Kappa')) && dueBefore.some((list) => !list.includes('Kappa')));
});

test('older files and damaged review members still import; the entries become new cards', async () => {
  const { createTransfer } = await import('../app/transfer.js');
  const transfer = createTransfer({
    render() {},
    toast() {},
    confirm: async () => true,
    download() {},
    fillComposer() {},
  });
  const old = [
    { id: 'o1', term: 'Nu', categoryId: 'term', fields: { 定义: 'n' }, createdAt: new Date(T0).toISOString() },
    { id: 'o2', term: 'Xi', categoryId: 'term', fields: { 定义: 'x' }, review: 'soon', reviewLog: [{ rating: 9 }, 3] },
    { id: 'o3', term: 'Omicron', categoryId: 'term', fields: {}, review: { due: 'not a date' }, reviewLog: {} },
  ];
  assert.equal(await transfer.importJSONFile(new Blob([JSON.stringify(old)])), 3);
  assert.equal(state.review.cards.size, 0);
  assert.deepEqual(state.review.log, []);
  assert.deepEqual(
    app
      .reviewDue(new Date())
      .map((e) => e.term)
      .sort(),
    ['Nu', 'Omicron', 'Xi'],
  );
});

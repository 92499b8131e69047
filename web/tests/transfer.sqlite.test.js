// Import, clearing and restoring over the database backend (a scripted command bridge): what
// rows the operations send, and that the snapshot before an import or a clearing is the list
// before it, so a restore takes exactly those changes back.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { scriptedBridge, memoryStorage, batches, settle } from './support/store-bridge.js';
import { entryRow } from './support/entries.js';

const row = (id, term) => entryRow(id, term);

let bridge;
let mods;
let ops;
const io = {
  toasts: [],
  render() {},
  toast(m) {
    io.toasts.push(m);
  },
  confirm: async () => true,
  download() {},
};

before(async () => {
  globalThis.localStorage = memoryStorage();
  globalThis.sessionStorage = memoryStorage();
  bridge = scriptedBridge({
    terms: [row('a', 'Alpha'), row('b', 'Beta')],
    meta: { migrated_from_ls: 'x' },
    keyring: {},
  });
  globalThis.shellBridge = bridge;
  // The page-wide adapter reads the bridge when it starts, so load the modules after installing it.
  const store = await import('../core/store.js');
  const state = await import('../core/state.js');
  const transfer = await import('../app/transfer.js');
  assert.equal((await store.initStore()).backend ?? store.storeBackend(), 'sqlite');
  state.loadAll();
  mods = { store, state };
  ops = transfer.createTransfer(io);
});

// A statement of a batch is [sql, params].
const upserts = (stmts) => stmts.filter(([sql]) => /^INSERT INTO terms/.test(sql)).map(([, p]) => p[1]);
const softDeletes = (stmts) => stmts.filter(([sql]) => /^UPDATE terms SET deleted_at/.test(sql)).map(([, p]) => p[1]);
const lastBatch = () => batches(bridge).at(-1);

test('import upserts only the new rows; restore soft-deletes exactly them', async () => {
  bridge.calls.length = 0;
  const file = new Blob([
    JSON.stringify([
      { id: 'a', term: 'Alpha' },
      { id: 'c', term: 'Gamma' },
      { term: 'Delta', id: 'd' },
    ]),
  ]);
  assert.equal(await ops.importJSONFile(file), 2);
  await settle();
  assert.deepEqual(upserts(lastBatch()), ['Gamma', 'Delta']);
  assert.deepEqual(softDeletes(lastBatch()), []);
  assert.equal(mods.store.Store.snapshotInfo().count, 2, 'the snapshot holds the two rows from before');

  bridge.calls.length = 0;
  assert.equal(ops.restoreSnapshot(), true);
  await settle();
  // The adapter's own write and the controller's save may both be in flight; the rows are what count.
  const deleted = new Set(batches(bridge).flatMap(softDeletes));
  assert.deepEqual([...deleted].sort(), ['c', 'd']);
  assert.deepEqual(
    mods.state.state.terms.map((e) => e.id),
    ['a', 'b'],
  );
});

test('clearing soft-deletes every row; restoring brings every row back to life', async () => {
  bridge.calls.length = 0;
  assert.equal(await ops.clearAll(), true);
  await settle();
  assert.deepEqual(batches(bridge).flatMap(softDeletes).sort(), ['a', 'b']);
  assert.equal(mods.store.Store.snapshotInfo().count, 2);

  bridge.calls.length = 0;
  assert.equal(ops.restoreSnapshot(), true);
  await settle();
  const revived = batches(bridge).flatMap((stmts) => stmts.filter(([sql]) => /^INSERT INTO terms/.test(sql)));
  assert.deepEqual([...new Set(revived.map(([, p]) => p[0]))].sort(), ['a', 'b']);
  assert.ok(
    revived.every(([sql]) => /deleted_at=NULL/.test(sql)),
    'the upsert clears deleted_at',
  );
  assert.deepEqual(
    mods.state.state.terms.map((e) => e.term),
    ['Alpha', 'Beta'],
  );
});

test('a clearing whose snapshot the database refuses stops before anything is removed', async () => {
  const before = mods.state.state.terms.map((e) => e.id);
  io.toasts.length = 0;
  bridge.calls.length = 0;
  bridge.fail.db_exec = (args) =>
    args.params?.[0] === 'glossary_snapshot_v1' ? 'database or disk is full' : undefined;
  try {
    assert.equal(await ops.clearAll(), false);
  } finally {
    delete bridge.fail.db_exec;
  }
  assert.deepEqual(io.toasts, ['没有保存：磁盘空间已满']);
  assert.deepEqual(
    mods.state.state.terms.map((e) => e.id),
    before,
  );
  assert.deepEqual(batches(bridge).flatMap(softDeletes), []);
});

test('an import whose rows are partly refused counts only what was written, and says what was not', async () => {
  io.toasts.length = 0;
  bridge.fail.db_batch = (args) =>
    args.stmts.some(([, p]) => p[1] === 'Refused')
      ? 'UNIQUE constraint failed: terms.term, terms.category_id'
      : undefined;
  try {
    const file = new Blob([
      JSON.stringify([
        { id: 'p1', term: 'Kept one' },
        { id: 'p2', term: 'Refused' },
        { id: 'p3', term: 'Kept two' },
      ]),
    ]);
    assert.equal(await ops.importJSONFile(file), 2);
  } finally {
    delete bridge.fail.db_batch;
  }
  assert.deepEqual(io.toasts, ['导入成功 2 条，1 条没有保存：同一分类里已有同名词条']);
  assert.deepEqual(
    mods.store.Store.unsaved().entries.map((e) => e.term),
    ['Refused'],
    'it stays in the window, marked unsaved',
  );
  assert.ok(mods.state.state.terms.some((e) => e.id === 'p2'));
});

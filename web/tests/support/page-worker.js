// One run of the page in a worker thread: the UI layer's own modules (store, state, controller,
// import and export) with a command bridge that forwards to the parent, which owns the command
// host. Ending the worker and starting another on the same database is a restart of the program.
//
// parent -> worker: { type: "op", id, op, args }         worker -> parent: { type: "done", id, value } | { type: "failed", id, error }
// worker -> parent: { type: "invoke", id, cmd, args }    parent -> worker: { type: "answer", id, ok } | { type: "answer", id, err }
import { parentPort } from 'node:worker_threads';
import { memoryStorage } from './store-bridge.js';

globalThis.localStorage = memoryStorage();
globalThis.sessionStorage = memoryStorage();

// What the page tells the user: every toast, and the action a toast offers.
const toasts = [];
let toastAction = null;

let seq = 0;
const waiting = new Map();
globalThis.shellBridge = {
  core: {
    invoke: (cmd, args) =>
      new Promise((resolve, reject) => {
        const id = ++seq;
        waiting.set(id, { resolve, reject });
        parentPort.postMessage({ type: 'invoke', id, cmd, args });
      }),
  },
};

const { initStore, Store, KEYS } = await import('../../core/store.js');
const { state, loadAll, addTerm, saveTerms, findById } = await import('../../core/state.js');
const { exportRecord } = await import('../../core/transfer.js');
const { createTransfer } = await import('../../app/transfer.js');
const app = await import('../../app.js');

app.usePage({
  toast(message, ms, action) {
    toasts.push(String(message ?? ''));
    toastAction = action ? action.run : null;
  },
});

const transfer = createTransfer({
  render() {},
  toast: (message) => toasts.push(String(message)),
  confirm: async () => true,
  download() {},
});

// Whether a value nests deeper than `limit`, walked without recursion.
function tooDeep(value, limit = 64) {
  const stack = [[value, 0]];
  while (stack.length) {
    const [v, depth] = stack.pop();
    if (v === null || typeof v !== 'object') continue;
    if (depth >= limit) return true;
    for (const k in v) stack.push([v[k], depth + 1]);
  }
  return false;
}

// Everything the page holds, as plain JSON, with what it knows is not in the file.
function dump() {
  // a value nested thousands deep does not cross to the parent (the copy between threads recurses)
  const plain = (t) =>
    tooDeep(t)
      ? { id: t.id, term: String(t.term), categoryId: t.categoryId, unwalkable: true }
      : JSON.parse(JSON.stringify({ ...exportRecord(t), id: t.id, term: t.term }));
  return {
    terms: state.terms.map(plain),
    // an adapter that keeps no such record knows of nothing unsaved
    unsaved: typeof Store.unsaved === 'function' ? Store.unsaved() : null,
    selectedId: state.ui.selectedId ?? null,
  };
}

// Each operation resolves with what the page told: the operation's own answer and the toasts.
const OPS = {
  async start() {
    const result = await initStore();
    loadAll();
    return result;
  },
  // A generation job whose items came back: the controller turns them into entries.
  async generate({ term, categoryId, text }) {
    const job = {
      id: 'job-' + term,
      createdAt: new Date().toISOString(),
      categoryId,
      lang: 'zh',
      paused: false,
      aborted: false,
      finishedAt: new Date().toISOString(),
      items: [
        {
          term,
          categoryId,
          status: 'done',
          attempts: 1,
          error: null,
          errorKind: null,
          termId: null,
          result: { raw: '', fields: { 定义: text }, error: null, usage: null, ms: 10 },
        },
      ],
    };
    state.job = job;
    app.onJobUpdate(job);
    await settled();
    return { termId: job.items[0].termId };
  },
  edit: ({ id, text }) => app.saveEditedFields(id, { 定义: text }, findById(id)?.lang || 'zh'),
  move: ({ id, categoryId }) => app.setCategoryOf(id, categoryId),
  remove: ({ id }) => app.removeTerm(id),
  importRecords: ({ text }) => transfer.importJSONFile(new Blob([text])),
  clear: () => transfer.clearAll(),
  async restore() {
    const done = transfer.restoreSnapshot();
    await settled();
    return done;
  },
  openOffered() {
    const run = toastAction;
    if (!run) return false;
    run();
    return true;
  },
  // An entry that reached memory by some other way than the repaired ones (older data, a fault
  // elsewhere): the adapter is the last line that keeps it from blocking every other save.
  async inject({ entry }) {
    state.terms.push(revive(entry));
    await saveTerms({ snapshot: false });
  },
  async retry() {
    const out = await app.retrySaves();
    await settled();
    return out;
  },
  settle: () => settled().then(() => null),
  // Review: a grade at a given time, an undo, leaving out, and what the page holds of review.
  grade: ({ id, rating, at }) => app.gradeReview(id, rating, { now: new Date(at) }),
  undoGrade: () => app.undoLastGrade(),
  leaveOut: ({ id, out }) => app.setLeftOut(id, out),
  retention: ({ value }) => app.setReviewRetention(value),
  review: ({ at }) => ({
    cards: [...state.review.cards.values()],
    log: state.review.log,
    due: app.reviewDue(new Date(at)).map((e) => e.id),
    counts: app.reviewCounts(new Date(at)),
  }),
  add: ({ term, categoryId }) => addTerm({ term, categoryId }),
};

// Every write sent so far answered, and what the page does on the answers done.
async function settled() {
  if (typeof Store.whenSaved === 'function') await Promise.all(Object.values(KEYS).map((key) => Store.whenSaved(key)));
  else await hostIdle();
  await new Promise((r) => setImmediate(r));
}

// Without a way to ask, every command sent so far has been answered once one more has.
function hostIdle() {
  return globalThis.shellBridge.core.invoke('db_info', {});
}

// Values JSON cannot carry across the thread boundary, rebuilt here.
function revive(entry) {
  if (entry.nest) {
    let deep = 'bottom';
    for (let i = 0; i < entry.nest; i++) deep = { d: deep };
    return { ...entry, fields: { 定义: deep }, nest: undefined };
  }
  return entry;
}

parentPort.on('message', async (msg) => {
  if (msg.type === 'answer') {
    const w = waiting.get(msg.id);
    waiting.delete(msg.id);
    if ('err' in msg) w?.reject(msg.err);
    else w?.resolve(msg.ok);
    return;
  }
  if (msg.type !== 'op') return;
  const before = toasts.length;
  try {
    const value = await OPS[msg.op](msg.args ?? {});
    parentPort.postMessage({
      type: 'done',
      id: msg.id,
      value: JSON.parse(JSON.stringify({ value: value ?? null, toasts: toasts.slice(before), page: dump() })),
    });
  } catch (e) {
    parentPort.postMessage({ type: 'failed', id: msg.id, error: String(e?.stack || e) });
  }
});

parentPort.postMessage({ type: 'ready' });

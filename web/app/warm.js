// Warm-ups: work the first keystroke or the first card would otherwise do on the spot, done in
// slices while the page is idle.
import { state, warmSearch, warmPositions } from '../core/state.js';
import { storeBackend, Store } from '../core/store.js';
import { indexBuilder } from '../core/linker.js';
import { orderBuilder } from '../core/order.js';

// After the first full render, the search records of every entry are built in small slices while
// the page is idle, so the first keystroke does not pay for reading every entry. A slice never
// holds the page for more than a few milliseconds; a replaced list starts the walk again. With the
// glossary in the database the database searches the texts, and the walk would only parse every
// card: it does not run.
const WARM_SLICE_MS = 4;
const WARM_CHUNK = 4;
let warmTask = null;
let warmList = null;
let warmAt = 0;
let warmed = null; // { promise, resolve } of the walk in progress

function whenIdle(fn) {
  if (typeof globalThis.requestIdleCallback === 'function')
    return globalThis.requestIdleCallback(fn, { timeout: 2000 });
  return setTimeout(fn, 8);
}

// Runs `fn` in a later turn of the event loop, after whatever the page has waiting (input, a frame),
// with none of the minimum delay a chain of timers gets.
let turns = null;
function nextTurn(fn) {
  if (typeof globalThis.MessageChannel !== 'function') return setTimeout(fn, 0);
  if (turns === null) {
    const channel = new MessageChannel();
    const waiting = [];
    channel.port1.onmessage = () => waiting.shift()?.();
    channel.port1.unref?.(); // under node, a test's process may end with a slice to come
    turns = { waiting, post: () => channel.port2.postMessage(null) };
  }
  turns.waiting.push(fn);
  turns.post();
  return true;
}

// When a slice started now ends: at most WARM_SLICE_MS, less when the idle period is shorter.
const sliceEnd = (deadline) =>
  performance.now() +
  Math.min(WARM_SLICE_MS, deadline?.timeRemaining ? Math.max(1, deadline.timeRemaining()) : WARM_SLICE_MS);

function warmSlice(deadline) {
  warmTask = null;
  if (storeBackend() === 'sqlite') {
    warmed?.resolve();
    warmed = null;
    return;
  }
  if (warmList !== state.terms) {
    warmList = state.terms;
    warmAt = 0;
  }
  const end = sliceEnd(deadline);
  let left = 1;
  do {
    left = warmSearch(warmAt, WARM_CHUNK);
    warmAt += WARM_CHUNK;
  } while (left > 0 && performance.now() < end);
  if (left > 0 || warmList !== state.terms) {
    warmTask = whenIdle(warmSlice);
    return;
  }
  warmed?.resolve();
  warmed = null;
}

// Starts (or restarts) the walk; the promise settles once every entry of the list has its record.
export function warmSearchIndex() {
  warmList = null;
  if (!warmed) {
    let resolve;
    const promise = new Promise((r) => {
      resolve = r;
    });
    warmed = { promise, resolve };
  }
  if (warmTask === null) warmTask = whenIdle(warmSlice);
  return warmed.promise;
}

// After a large glossary's list is in, what the first search and the first card would otherwise
// make on the spot (at 100 000 entries: the positions by id behind every lookup, some 50 ms; the
// list's order, which a search reads its hits off, 60-70 ms; the index of the term links, 150-200
// ms), made in slices while the page is idle. A list replaced meanwhile starts it again; a search
// or a card before the end makes what is left itself, as it would have anyway.
const LIST_CHUNK = 2000;
let listTask = null;
let listWarm = null; // { list, steps: the builders' steps still to run }

function listSlice(deadline) {
  listTask = null;
  if (!Store.listOnly?.()) return;
  if (listWarm === null || listWarm.list !== state.terms) {
    const list = state.terms;
    let order = null;
    let index = null;
    const steps = [
      (n) => warmPositions(n) > 0,
      (n) => (order ??= orderBuilder(list)).step(n),
      (n) => (index ??= indexBuilder(list)).step(n),
    ];
    listWarm = { list, steps };
  }
  const end = sliceEnd(deadline);
  const { steps } = listWarm;
  while (steps.length > 0 && performance.now() < end) if (!steps[0](LIST_CHUNK)) steps.shift();
  // the next slice as soon as the page has had its turn: the first card may be a moment away
  if (steps.length > 0 || listWarm.list !== state.terms) listTask = nextTurn(listSlice);
  else listWarm = null;
}

export function warmLargeList() {
  listWarm = null;
  if (listTask === null) listTask = whenIdle(listSlice);
}

// Search warm-up.
import { state, warmSearch } from '../core/state.js';
import { storeBackend } from '../core/store.js';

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
  const budget = Math.min(
    WARM_SLICE_MS,
    deadline?.timeRemaining ? Math.max(1, deadline.timeRemaining()) : WARM_SLICE_MS,
  );
  const end = performance.now() + budget;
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

// Links other entries' texts inside a rendered card. The matcher walks the glossary's sorted texts
// a code unit at a time from each position, so its cost follows the text, hardly the size of the
// glossary.

import { sortInSlices } from './util.js';

const EMPTY = () => [];

function isPrintableAscii(s) {
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

export function isWordUnit(c) {
  return (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95;
}

// The glossary's texts in code-unit order, identical texts in list order: a code unit at a time,
// a walk narrows the range of texts that begin with what it has read so far, as a trie's walk
// would, from a few bytes an entry and a build that is one sort. It holds every entry; the one to
// leave out is skipped while matching, so consecutive redraws of different cards over the same
// glossary share one index.
function entryOf(e, key) {
  if (!e) return null;
  const text = String(e.term ?? '').trim();
  return text.length < 2 ? null : { id: e.id, term: text, ascii: isPrintableAscii(text), key };
}

// Identical texts keep the list's order: `key` increases along the list.
const byText = (a, b) => (a.term < b.term ? -1 : a.term > b.term ? 1 : a.key - b.key);

// The entries of list[from, from + keys.length), keyed, in the index's order.
function sortedEntries(list, from, keys) {
  const out = [];
  for (let j = 0; j < keys.length; j++) {
    const entry = entryOf(list[from + j], keys[j]);
    if (entry) out.push(entry);
  }
  return out.sort(byText);
}

// The first place in the index whose entry does not sort before `e`.
function placeOf(index, e) {
  let lo = 0;
  let hi = index.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (byText(index[mid], e) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The last build: by list position, the ids and texts it was made from and each entry's key, and
// the index. Comparing ids and texts entry by entry is far cheaper than a build and catches every
// change, including edits made in place. The entries between the first and the last that differ
// are taken out of the index and the list's own put in, so adding, removing or renaming an entry
// costs a few searches, not a sort. A caller that knows the list is unchanged since (`stamp`, a
// value that changes with any entry's id or text) spares even the comparison.
let cached = { ids: [], texts: [], keys: [], index: null, list: null, stamp: undefined };
// Changes of more entries than this are built afresh.
const FEW = 256;
// Moves with every build or patch the matchers take: a build made ahead in slices is taken only
// if none was made since it began.
let builds = 0;

function indexFor(terms, stamp) {
  if (stamp !== undefined && cached.index !== null && cached.list === terms && cached.stamp === stamp)
    return cached.index;
  const list = Array.isArray(terms) ? terms : [];
  const { ids, texts } = cached;
  const same = (e, i) => (e ? ids[i] === e.id && texts[i] === e.term : ids[i] === undefined && texts[i] === undefined);
  const shorter = Math.min(ids.length, list.length);
  let head = 0;
  while (head < shorter && same(list[head], head)) head++;
  let tail = 0;
  while (tail < shorter - head && same(list[list.length - 1 - tail], ids.length - 1 - tail)) tail++;
  const gone = ids.length - tail - head;
  const come = list.length - tail - head;
  if (cached.index === null || gone > 0 || come > 0) {
    cached = (cached.index !== null && gone + come <= FEW && patched(list, head, gone, come, tail)) || built(list);
    builds++;
  }
  cached.list = terms;
  cached.stamp = stamp;
  return cached.index;
}

function built(list) {
  const keys = list.map((_, i) => i);
  return { ids: list.map((e) => e?.id), texts: list.map((e) => e?.term), keys, index: sortedEntries(list, 0, keys) };
}

// The build of `terms` made ahead, a slice at a time (for a large glossary, while the page is idle,
// so the first card shown does not wait for it): `step(n)` does up to about n units of work (an
// entry read, sorted or merged) and says whether any is left. The finished build is the one
// `built` makes; the matchers take it unless another build came first (then it stops). Entries
// changed while it runs are found by the comparison every later build starts with, as for any change.
const READ_RUN = 2048;

export function indexBuilder(terms) {
  const list = Array.isArray(terms) ? terms : [];
  const began = builds;
  const n = list.length;
  const ids = new Array(n);
  const texts = new Array(n);
  const keys = new Array(n);
  const entries = [];
  let read = 0;
  let sorting = null;
  let done = false;
  function step(budget) {
    let work = 0;
    // a build made meanwhile is the newer one: this one is left
    if (builds !== began) done = true;
    while (!done && work < budget) {
      if (read < n) {
        const to = Math.min(n, read + READ_RUN);
        for (let k = read; k < to; k++) {
          const e = list[k];
          ids[k] = e?.id;
          texts[k] = e?.term;
          keys[k] = k;
          const entry = entryOf(e, k);
          if (entry) entries.push(entry);
        }
        work += to - read;
        read = to;
        continue;
      }
      sorting ??= sortInSlices(entries, byText);
      const more = sorting.step(budget - work);
      work = budget;
      if (!more) {
        done = true;
        cached = { ids, texts, keys, index: sorting.sorted(), list: terms, stamp: undefined };
        builds++;
      }
    }
    return !done;
  }
  return { step };
}

// The last build with the entries at [head, head + gone) of its list replaced, in place, by the
// list's [head, head + come), keyed between their neighbours; null where the keys between them
// ran out. Every matcher shares the one index, so one made earlier links as the latest build does.
function patched(list, head, gone, come, tail) {
  const { ids, texts, keys, index } = cached;
  const left = head > 0 ? keys[head - 1] : null;
  const right = tail > 0 ? keys[keys.length - tail] : null;
  const made = new Array(come);
  for (let j = 0; j < come; j++) {
    if (left === null) made[j] = (right ?? come) - come + j;
    else if (right === null) made[j] = left + 1 + j;
    else made[j] = left + ((right - left) * (j + 1)) / (come + 1);
    if (made[j] <= (j > 0 ? made[j - 1] : (left ?? -Infinity)) || made[j] >= (right ?? Infinity)) return null;
  }
  for (let i = head; i < head + gone; i++) {
    const old = entryOf({ id: ids[i], term: texts[i] }, keys[i]);
    if (old === null) continue;
    const at = placeOf(index, old);
    if (index[at]?.key !== old.key || index[at].term !== old.term) return null;
    index.splice(at, 1);
  }
  for (const e of sortedEntries(list, head, made)) index.splice(placeOf(index, e), 0, e);
  const window = list.slice(head, head + come);
  ids.splice(head, gone, ...window.map((e) => e?.id));
  texts.splice(head, gone, ...window.map((e) => e?.term));
  keys.splice(head, gone, ...made);
  return cached;
}

// The first position in [lo, hi) whose text has a code unit above `c` at `d` (`c` -1: whose text
// is longer than `d`); the texts there all share their first `d` code units.
function after(index, lo, hi, d, c) {
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    const term = index[mid].term;
    if ((d < term.length ? term.charCodeAt(d) : -1) <= c) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function buildMatcher(terms, excludeId, stamp) {
  const index = indexFor(terms, stamp);
  if (index.length === 0) return EMPTY;
  const skip = excludeId != null ? excludeId : {}; // an object equals no id

  return function match(input) {
    const text = String(input ?? '');
    const n = text.length;
    const out = [];
    let pos = 0;
    while (pos < n) {
      const boundaryBefore = pos === 0 || !isWordUnit(text.charCodeAt(pos - 1));
      let lo = 0;
      let hi = index.length;
      let best = null;
      let bestEnd = 0;
      // Longer texts come later on the walk, so the last acceptable one is the one the rule picks;
      // the texts exactly as long as the walk so far lead the range, identical ones in list order,
      // and the first of them not left out is the one that counts.
      for (let j = pos; j < n && lo < hi; j++) {
        const d = j - pos;
        const c = text.charCodeAt(j);
        lo = after(index, lo, hi, d, c - 1);
        hi = after(index, lo, hi, d, c);
        let k = lo;
        while (k < hi && index[k].term.length === d + 1 && index[k].id === skip) k++;
        const hit = k < hi && index[k].term.length === d + 1 ? index[k] : null;
        if (hit && (!hit.ascii || (boundaryBefore && (j + 1 === n || !isWordUnit(text.charCodeAt(j + 1)))))) {
          best = hit;
          bestEnd = j + 1;
        }
      }
      if (best) {
        out.push({ start: pos, end: bestEnd, id: best.id, term: best.term });
        pos = bestEnd;
      } else {
        pos++;
      }
    }
    return out;
  };
}

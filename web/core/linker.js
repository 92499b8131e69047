// Links other entries' texts inside a rendered card. The matcher walks a trie of code units
// from each position, so its cost follows the text, not the size of the glossary.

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

// The trie is one flat map from (node * 65536 + code unit) to the child node, which builds far
// faster than an object per node. It holds every entry; the one to leave out is skipped while
// matching, so consecutive redraws of different cards over the same glossary share one trie.
function buildTrie(terms) {
  const edges = new Map();
  const hits = [null]; // node -> first entry whose text ends there; later ones chain on `same`
  let size = 0;
  for (const e of terms || []) {
    if (!e) continue;
    const text = String(e.term ?? '').trim();
    if (text.length < 2) continue;
    const entry = { id: e.id, term: text, ascii: isPrintableAscii(text), same: null };
    let node = 0;
    for (let i = 0; i < text.length; i++) {
      const key = node * 65536 + text.charCodeAt(i);
      let child = edges.get(key);
      if (child === undefined) {
        child = hits.length;
        hits.push(null);
        edges.set(key, child);
      }
      node = child;
    }
    if (!hits[node]) hits[node] = entry;
    else {
      let last = hits[node];
      while (last.same) last = last.same;
      last.same = entry;
    }
    size++;
  }
  return { edges, hits, size };
}

// The last build, with the ids and texts it was built from. Comparing them entry by entry is
// far cheaper than a rebuild and catches every change, including edits made in place. A caller
// that knows the list is unchanged since (`stamp`, a number that changes with any entry's id or
// text) spares even the comparison.
let cached = { ids: [], texts: [], trie: null, list: null, stamp: undefined };

function trieFor(terms, stamp) {
  if (stamp !== undefined && cached.trie !== null && cached.list === terms && cached.stamp === stamp)
    return cached.trie;
  const list = Array.isArray(terms) ? terms : [];
  const { ids, texts } = cached;
  let same = cached.trie !== null && ids.length === list.length;
  for (let i = 0; same && i < list.length; i++) {
    const e = list[i];
    same = e ? ids[i] === e.id && texts[i] === e.term : ids[i] === undefined && texts[i] === undefined;
  }
  if (!same) {
    cached = {
      ids: list.map((e) => e?.id),
      texts: list.map((e) => e?.term),
      trie: buildTrie(list),
    };
  }
  cached.list = terms;
  cached.stamp = stamp;
  return cached.trie;
}

export function buildMatcher(terms, excludeId, stamp) {
  const { edges, hits, size } = trieFor(terms, stamp);
  if (!size) return EMPTY;
  const skip = excludeId != null ? excludeId : {}; // an object equals no id
  const usable = (entry) => {
    while (entry && entry.id === skip) entry = entry.same;
    return entry;
  };

  return function match(input) {
    const text = String(input ?? '');
    const n = text.length;
    const out = [];
    let pos = 0;
    while (pos < n) {
      const boundaryBefore = pos === 0 || !isWordUnit(text.charCodeAt(pos - 1));
      let node = 0;
      let best = null;
      let bestEnd = 0;
      // Deeper hits are longer, so the last acceptable hit on the walk is the one the rule picks;
      // identical texts share a node, and the earliest usable one in the list wins.
      for (let j = pos; j < n; j++) {
        node = edges.get(node * 65536 + text.charCodeAt(j));
        if (node === undefined) break;
        const hit = usable(hits[node]);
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

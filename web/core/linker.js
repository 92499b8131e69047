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
      if (child === undefined) { child = hits.length; hits.push(null); edges.set(key, child); }
      node = child;
    }
    if (!hits[node]) hits[node] = entry;
    else { let last = hits[node]; while (last.same) last = last.same; last.same = entry; }
    size++;
  }
  return { edges, hits, size };
}

// The last build, with the ids and texts it was built from. Comparing them entry by entry is
// far cheaper than a rebuild and catches every change, including edits made in place.
let cached = { ids: [], texts: [], trie: null };

function trieFor(terms) {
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
  return cached.trie;
}

export function buildMatcher(terms, excludeId) {
  const { edges, hits, size } = trieFor(terms);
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

const SKIP = new Set(['A', 'CODE', 'PRE', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'BUTTON', 'TEXTAREA']);

function insideSkipped(node, root) {
  for (let el = node.parentNode; el; el = el.parentNode) {
    if (el.nodeType === 1 && SKIP.has(el.nodeName.toUpperCase())) return true;
    if (el === root) return false;
  }
  return false;
}

export function linkify(root, matcher) {
  if (!root || typeof matcher !== 'function') return 0;
  const doc = root.ownerDocument || document;
  const walker = doc.createTreeWalker(root, 4 /* NodeFilter.SHOW_TEXT */);
  const nodes = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (/\S/.test(n.nodeValue) && !insideSkipped(n, root)) nodes.push(n);
  }
  let made = 0;
  let proto = null; // cloning one prepared link is much cheaper than building each from scratch
  for (const node of nodes) {
    const text = node.nodeValue;
    const matches = matcher(text);
    if (!matches.length) continue;
    if (!proto) {
      proto = doc.createElement('a');
      proto.className = 'term-link';
      proto.setAttribute('href', '#');
    }
    const frag = doc.createDocumentFragment();
    let at = 0;
    for (const m of matches) {
      if (m.start > at) frag.appendChild(doc.createTextNode(text.slice(at, m.start)));
      const a = proto.cloneNode(false);
      a.setAttribute('data-term-id', m.id);
      a.setAttribute('title', m.term);
      a.appendChild(doc.createTextNode(text.slice(m.start, m.end)));
      frag.appendChild(a);
      at = m.end;
      made++;
    }
    if (at < text.length) frag.appendChild(doc.createTextNode(text.slice(at)));
    node.parentNode.replaceChild(frag, node);
  }
  return made;
}

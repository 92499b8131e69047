// Turns the glossary's terms inside a rendered card into links, with a matcher from core/linker.js.
// Text inside links, code, headings, buttons and text areas is left as it is.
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

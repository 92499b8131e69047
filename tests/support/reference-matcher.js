// The linking rule as plainly stated: at each position try every sorted text in turn.
// Slow on purpose; tests and the benchmark compare the real matcher against it.
const word = (c) => /[A-Za-z0-9_]/.test(c || '');

export function referenceMatcher(terms, excludeId) {
  const list = [];
  for (const e of terms || []) {
    if (!e || (excludeId != null && e.id === excludeId)) continue;
    const term = String(e.term ?? '').trim();
    if (term.length < 2) continue;
    list.push({ id: e.id, term, ascii: /^[\x20-\x7e]*$/.test(term) });
  }
  list.sort((a, b) => b.term.length - a.term.length); // stable: list order within a length
  return (input) => {
    const text = String(input ?? '');
    const out = [];
    let pos = 0;
    while (pos < text.length) {
      const hit = list.find((e) => text.startsWith(e.term, pos) &&
        (!e.ascii || (!word(text[pos - 1]) && !word(text[pos + e.term.length]))));
      if (hit) {
        out.push({ start: pos, end: pos + hit.term.length, id: hit.id, term: hit.term });
        pos += hit.term.length;
      } else {
        pos++;
      }
    }
    return out;
  };
}

// Term matcher on a large glossary: the matcher over the sorted texts against the plain
// per-position scan of the rule, same input, same run. Prints build and match times and the
// ratio (goal: >= 20x); then, at 10 000 and 100 000 entries, what a build costs from nothing and
// after one entry was added or renamed, and the script heap an index of 100 000 holds.
// Run: node bench/linker.bench.js
import { buildMatcher } from '../web/core/linker.js';
import { referenceMatcher } from '../tests/support/reference-matcher.js';
import { corpus } from './support/corpus.js';

const { glossary, card } = corpus(7);

function time(fn, minMs = 300) {
  let runs = 0;
  const t0 = performance.now();
  let result;
  do { result = fn(); runs++; } while (performance.now() - t0 < minMs);
  return { ms: (performance.now() - t0) / runs, result };
}

const terms = glossary(10000);
const text = card(terms, 3000);

// Cold: the glossary changed since the last build (alternate two that differ in one text).
// Warm: the same glossary as the last redraw, another card shown.
const changed = terms.map((e, i) => (i === 5 ? { ...e, term: `${e.term}x` } : e));
let flip = false;
const build = time(() => buildMatcher((flip = !flip) ? terms : changed, 'id0'));
const warm = time(() => buildMatcher(terms, 'id1'));
const fast = buildMatcher(terms, 'id0');
const slow = referenceMatcher(terms, 'id0');
const fastRun = time(() => fast(text));
const slowRun = time(() => slow(text), 1000);

const same = JSON.stringify(fastRun.result) === JSON.stringify(slowRun.result);
console.log(`glossary 10000 entries, card ${text.length} chars, ${fastRun.result.length} matches`);
console.log(`build, glossary changed:   ${build.ms.toFixed(2)} ms`);
console.log(`build, same glossary:      ${warm.ms.toFixed(2)} ms`);
console.log(`match, sorted texts:  ${fastRun.ms.toFixed(3)} ms`);
console.log(`match, per-position:  ${slowRun.ms.toFixed(1)} ms`);
console.log(`speed-up:             ${(slowRun.ms / fastRun.ms).toFixed(0)}x (goal >= 20x)`);
console.log(`cold build + match vs scan: ${(slowRun.ms / (fastRun.ms + build.ms)).toFixed(1)}x`);
console.log(`same matches:         ${same ? 'yes' : 'NO'}`);
if (!same) process.exitCode = 1;

// Builds after the changes a glossary sees: every entry new (another list), one entry added in
// front (a new card), one renamed in place.
for (const size of [10000, 100000]) {
  const base = corpus(11).glossary(size);
  const other = base.map((e) => ({ id: `${e.id}b`, term: `${e.term}b` }));
  let flip = false;
  const fresh = time(() => buildMatcher((flip = !flip) ? base : other, 'id0'));
  const added = [{ id: 'new', term: '新加的词条' }, ...base];
  const add = time(() => buildMatcher((flip = !flip) ? base : added, 'id0'));
  const renamed = base.slice();
  renamed[size >> 1] = { ...renamed[size >> 1], term: `${renamed[size >> 1].term}x` };
  const rename = time(() => buildMatcher((flip = !flip) ? base : renamed, 'id0'));
  console.log(`${size} entries: built from nothing ${fresh.ms.toFixed(1)} ms, after one added ${add.ms.toFixed(1)} ms, after one renamed ${rename.ms.toFixed(1)} ms`);
}
if (typeof globalThis.gc === 'function') {
  const big = corpus(13).glossary(100000);
  buildMatcher([]);
  globalThis.gc();
  const before = process.memoryUsage().heapUsed;
  const keep = buildMatcher(big, 'id0');
  globalThis.gc();
  console.log(`index of 100000 entries: ${((process.memoryUsage().heapUsed - before) / 1048576).toFixed(1)} MB of script heap`);
  keep('');
} else {
  console.log('(node --expose-gc bench/linker.bench.js adds the index\'s heap size)');
}

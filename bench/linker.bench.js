// Term matcher on a large glossary: the trie matcher against the plain per-position scan of
// the rule, same input, same run. Prints build and match times and the ratio (goal: >= 20x).
// Run: node bench/linker.bench.js
import { buildMatcher } from '../web/core/linker.js';
import { referenceMatcher } from '../web/tests/support/reference-matcher.js';

function rng(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 4294967296; };
}
const r = rng(7);
const CJK = '工程解耦向量检索模型推理缓存索引分布式一致性协议调度编译器优化数据库事务隔离并发锁';
const LATIN = 'abcdefghijklmnopqrstuvwxyz';
const pickFrom = (s, n) => Array.from({ length: n }, () => s[Math.floor(r() * s.length)]).join('');

export function glossary(size) {
  const terms = [];
  for (let i = 0; i < size; i++) {
    const kind = r();
    const term = kind < 0.45 ? pickFrom(CJK, 2 + Math.floor(r() * 4))
      : kind < 0.85 ? pickFrom(LATIN, 3 + Math.floor(r() * 8))
        : pickFrom(LATIN, 2 + Math.floor(r() * 3)).toUpperCase() + pickFrom(CJK, 2);
    terms.push({ id: `id${i}`, term });
  }
  return terms;
}

export function card(terms, length) {
  let s = '';
  while (s.length < length) {
    const x = r();
    s += x < 0.15 ? terms[Math.floor(r() * terms.length)].term : x < 0.6 ? pickFrom(CJK, 6) : ` ${pickFrom(LATIN, 5)} `;
    if (r() < 0.05) s += '。\n';
  }
  return s.slice(0, length);
}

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
console.log(`match, trie:          ${fastRun.ms.toFixed(3)} ms`);
console.log(`match, per-position:  ${slowRun.ms.toFixed(1)} ms`);
console.log(`speed-up:             ${(slowRun.ms / fastRun.ms).toFixed(0)}x (goal >= 20x)`);
console.log(`cold build + match vs scan: ${(slowRun.ms / (fastRun.ms + build.ms)).toFixed(1)}x`);
console.log(`same matches:         ${same ? 'yes' : 'NO'}`);
if (!same) process.exitCode = 1;

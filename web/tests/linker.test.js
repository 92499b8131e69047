import { test } from 'node:test';
import assert from 'node:assert/strict';
import { buildMatcher, indexBuilder } from '../core/linker.js';
import { referenceMatcher } from '../../tests/support/reference-matcher.js';

const entries = (...terms) => terms.map((term, i) => ({ id: `id${i}`, term }));
const found = (m, text) => m(text).map((x) => [x.start, x.end, x.id, x.term]);

test('matching rules: longest first, leftmost, case, word boundaries', () => {
  const cases = [
    [
      'every occurrence',
      ['工程解耦'],
      '什么是工程解耦？工程解耦很重要',
      [
        [3, 7, 'id0', '工程解耦'],
        [8, 12, 'id0', '工程解耦'],
      ],
    ],
    ['longer text wins', ['解耦', '工程解耦'], '工程解耦', [[0, 4, 'id1', '工程解耦']]],
    ['ascii inside a word', ['act'], 'Reactor pattern', []],
    ['ascii between spaces', ['act'], 'to act now', [[3, 6, 'id0', 'act']]],
    ['case-sensitive', ['ReAct'], 'using react hooks', []],
    ['exact case', ['ReAct'], 'using ReAct loops', [[6, 11, 'id0', 'ReAct']]],
    ['digits and underscore are word units', ['api'], 'api_v api2 1api api-x', [[16, 19, 'id0', 'api']]],
    ['cjk needs no boundary', ['RAG系统'], 'aRAG系统b', [[1, 6, 'id0', 'RAG系统']]],
    ['leftmost beats longer one starting inside it', ['工程', '程解耦'], '工程解耦', [[0, 2, 'id0', '工程']]],
    ['fails its boundary, shorter one applies', ['foo bar', 'foo'], 'foo barx', [[0, 3, 'id1', 'foo']]],
    ['equal texts: first in list wins', ['同名', '同名'], '同名', [[0, 2, 'id0', '同名']]],
    ['single characters dropped', ['解', 'a'], '解 a', []],
    ['text is trimmed', ['  向量库 '], '用向量库', [[1, 4, 'id0', '向量库']]],
    ['punctuation-led ascii needs boundaries too', ['C++'], 'xC++ C++ C++y', [[5, 8, 'id0', 'C++']]],
    ['utf-16 positions past an astral character', ['词条'], '😀词条', [[2, 4, 'id0', '词条']]],
  ];
  for (const [name, terms, text, want] of cases)
    assert.deepEqual(found(buildMatcher(entries(...terms)), text), want, name);
});

test('leaving an entry out, empty glossary, empty input', () => {
  const m = buildMatcher(
    [
      { id: 'a', term: '工程解耦' },
      { id: 'b', term: '解' },
    ],
    'a',
  );
  assert.deepEqual(m('工程解耦'), []);
  assert.deepEqual(buildMatcher([])('anything'), []);
  assert.deepEqual(buildMatcher(null)('anything'), []);
  assert.deepEqual(buildMatcher(entries('ab'))(undefined), []);
  assert.deepEqual(buildMatcher([{ id: 'x', term: '' }, { term: null }])('x'), []);
  // No id to leave out: entries without an id still link.
  assert.equal(buildMatcher([{ term: '词库' }])('词库').length, 1);
});

test('a glossary changed in place is seen by the next build', () => {
  const list = [{ id: 'a', term: '向量' }];
  assert.equal(buildMatcher(list)('向量 索引').length, 1);
  list[0].term = '索引';
  assert.deepEqual(
    buildMatcher(list)('向量 索引').map((m) => m.start),
    [3],
  );
  list.push({ id: 'b', term: '向量' });
  assert.deepEqual(
    buildMatcher(list, 'a')('向量 索引').map((m) => m.id),
    ['b'],
  );
});

test("a caller's stamp: a new one after a change is seen, another list under the same stamp too", () => {
  const list = [{ id: 'a', term: '向量' }];
  const starts = (m) => m('向量 索引').map((x) => x.start);
  assert.deepEqual(starts(buildMatcher(list, null, 1)), [0]);
  assert.deepEqual(starts(buildMatcher(list, null, 1)), [0]);
  list[0].term = '索引';
  assert.deepEqual(starts(buildMatcher(list, null, 2)), [3]);
  // the stamp speaks for one list only
  assert.deepEqual(starts(buildMatcher([{ id: 'b', term: '向量' }], null, 2)), [0]);
  assert.deepEqual(starts(buildMatcher(list, null, 3)), [3]);
});

// Deterministic generator, so a failure reproduces from its seed.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const ALPHABET = ['a', 'b', 'A', 'B', '1', '_', ' ', '-', '.', '工', '程', '解', '耦', '😀', '\t'];

test('property: the matcher equals the reference rule on random glossaries', () => {
  let total = 0;
  for (let seed = 1; seed <= 400; seed++) {
    const r = rng(seed);
    const pick = () => ALPHABET[Math.floor(r() * ALPHABET.length)];
    const word = (max) => Array.from({ length: 1 + Math.floor(r() * max) }, pick).join('');
    const terms = [];
    const count = 1 + Math.floor(r() * 25);
    for (let i = 0; i < count; i++) {
      // Reuse earlier terms as prefixes and suffixes so overlaps are common.
      const base = terms.length && r() < 0.5 ? terms[Math.floor(r() * terms.length)].term : '';
      const t = r() < 0.5 ? base + word(3) : word(3) + base;
      terms.push({ id: `t${i}`, term: r() < 0.1 ? ` ${t} ` : t });
    }
    const text = Array.from({ length: 6 }, () =>
      r() < 0.6 ? terms[Math.floor(r() * terms.length)].term : word(5),
    ).join(r() < 0.5 ? '' : ' ');
    // The second build reuses the first one's index (same glossary), with an entry left out.
    for (const exclude of [undefined, `t${Math.floor(r() * terms.length)}`]) {
      const want = referenceMatcher(terms, exclude)(text);
      assert.deepEqual(buildMatcher(terms, exclude)(text), want, `seed ${seed}, leaving out ${exclude}`);
      total += want.length;
    }
  }
  assert.ok(total > 800, `the random cases must actually match (${total})`);
});

test('property: after adds, removals, renames and reorders the matcher still equals the reference rule', () => {
  let total = 0;
  for (let seed = 1; seed <= 150; seed++) {
    const r = rng(seed);
    const pick = () => ALPHABET[Math.floor(r() * ALPHABET.length)];
    const word = () => Array.from({ length: 2 + Math.floor(r() * 3) }, pick).join('');
    let next = 0;
    const make = () => ({
      id: `t${next++}`,
      term: r() < 0.2 && list.length ? list[Math.floor(r() * list.length)].term : word(),
    });
    let list = [];
    for (let i = 0; i < 5 + Math.floor(r() * 40); i++) list.push(make());
    buildMatcher(list);
    // the changes the program makes: new entries first, one removed, renamed in place, imports
    // appended, and now and then the whole list in another order
    const changes = [
      () => list.unshift(make()),
      () => list.length && list.splice(Math.floor(r() * list.length), 1),
      () => list.length && (list[Math.floor(r() * list.length)].term = word()),
      () => list.push(...Array.from({ length: 1 + Math.floor(r() * 3) }, make)),
      () => (list = list.slice().sort(() => r() - 0.5)),
      () => list.splice(Math.floor(r() * list.length), 0, make(), make()),
    ];
    for (let step = 0; step < 12; step++) {
      changes[Math.floor(r() * changes.length)]();
      const text = Array.from({ length: 8 }, () =>
        r() < 0.6 && list.length ? list[Math.floor(r() * list.length)].term : word(),
      ).join(r() < 0.5 ? '' : ' ');
      const exclude = r() < 0.5 && list.length ? list[Math.floor(r() * list.length)].id : undefined;
      const want = referenceMatcher(list, exclude)(text);
      assert.deepEqual(buildMatcher(list, exclude)(text), want, `seed ${seed}, step ${step}`);
      total += want.length;
    }
  }
  assert.ok(total > 1000, `the random cases must actually match (${total})`);
});

// Runs a build made ahead to its end in slices of random sizes; how many slices it took.
function buildAhead(list, r) {
  const builder = indexBuilder(list);
  let slices = 1;
  while (builder.step(1 + Math.floor(r() * 3000))) slices++;
  return slices;
}

test('property: a build made ahead in slices links as a build in one go, whatever came meanwhile', () => {
  let total = 0;
  let sliced = 0;
  for (let seed = 1; seed <= 60; seed++) {
    const r = rng(seed);
    const pick = () => ALPHABET[Math.floor(r() * ALPHABET.length)];
    const word = () => Array.from({ length: 1 + Math.floor(r() * 4) }, pick).join('');
    // long enough for several runs to merge; near-duplicates and repeated texts
    const list = [];
    for (let i = 0, n = 2000 + Math.floor(r() * 9000); i < n; i++) {
      const base = i > 0 && r() < 0.3 ? list[Math.floor(r() * i)].term : '';
      list.push({ id: `t${i}`, term: r() < 0.5 ? base + word() : word() + base });
    }
    const text = () =>
      Array.from({ length: 8 }, () => (r() < 0.6 ? list[Math.floor(r() * list.length)].term : word())).join(
        r() < 0.5 ? '' : ' ',
      );
    const check = (what) => {
      for (let k = 0; k < 4; k++) {
        const t = text();
        const exclude = r() < 0.5 ? list[Math.floor(r() * list.length)].id : undefined;
        const want = referenceMatcher(list, exclude)(t);
        assert.deepEqual(buildMatcher(list, exclude, seed)(t), want, `seed ${seed}: ${what}`);
        total += want.length;
      }
    };
    const builder = indexBuilder(list);
    const meanwhile = seed % 3;
    if (meanwhile === 0) {
      // finished undisturbed: the matchers take it (under a stamp it never had)
      sliced += buildAhead(list, r);
      check('built ahead');
    } else if (meanwhile === 1) {
      // renamed in place halfway through: the next build still sees the new text
      builder.step(list.length >> 1);
      list[Math.floor(r() * list.length)].term = '改名后的词条';
      list[Math.floor(r() * list.length)].term = list[0].term;
      while (builder.step(4096));
      check('renamed while built ahead');
      assert.equal(buildMatcher(list)('改名后的词条').length, 1, `seed ${seed}: the new name is linked`);
    } else {
      // a card shown halfway through builds the index itself; the build ahead then stops
      builder.step(list.length >> 2);
      buildMatcher(list.slice(0, 50));
      assert.equal(builder.step(1), false, `seed ${seed}: left once another build came`);
      check('another build came first');
    }
  }
  assert.ok(sliced > 60, `the builds must have been taken in several slices (${sliced})`);
  assert.ok(total > 1000, `the random cases must actually match (${total})`);
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { normalizeTerm, termKey, parseTerms, SOFT_DELIMITERS, hasRiskyChars } from '../core/text.js';

test('normalizeTerm: canonical text', () => {
  const cases = [
    ['  \u201CReAct\u201D\u3000 ', 'ReAct'],
    [null, ''],
    [undefined, ''],
    [42, '42'],
    ['a \t\n b\u00A0\u2003c', 'a b c'],
    ['x\u2028y\u0085z', 'x y z'],
    ['\'"quoted"\'', 'quoted'],
    ['\u2018it\u2019s\u2019', 'it\u2019s'],
    ['say "hi" now', 'say "hi" now'],
    // one pass: a second pair separated by spaces stays
    ['" "inner" "', '"inner"'],
    ['"""', ''],
    ['  ', ''],
  ];
  for (const [input, want] of cases) assert.equal(normalizeTerm(input), want, JSON.stringify(input));
});

test('termKey: case and category sensitive, NUL separated', () => {
  assert.equal(termKey(' React ', 'term'), 'React\u0000term');
  assert.equal(termKey('React', undefined), 'React\u0000');
  assert.notEqual(termKey('React', 'term'), termKey('react', 'term'));
  assert.notEqual(termKey('React', 'term'), termKey('React', 'code'));
  assert.equal(termKey('\u201CReact\u201D', 'term'), termKey('React', 'term'));
});

test('parseTerms: split, normalize, dedupe in input order', () => {
  const cases = [
    ['工程解耦\nReAct, 思维链;向量|RAG', ['工程解耦', 'ReAct', '思维链', '向量', 'RAG']],
    ['A,a,A', ['A', 'a']],
    [' ,;\n\r\t|，；  \n', []],
    [null, []],
    ['TCP/IP\n3.5\n和声\n一、二。三', ['TCP/IP', '3.5', '和声', '一、二。三']],
    ['a\uFF0Cb\uFF1Bc\td\r\ne', ['a', 'b', 'c', 'd', 'e']],
    ['"x", x , \'x\'', ['x']],
    ['two words, two  words', ['two words']],
  ];
  for (const [input, want] of cases) assert.deepEqual(parseTerms(input), want, JSON.stringify(input));
});

test('SOFT_DELIMITERS holds exactly the eight separators', () => {
  assert.deepEqual([...SOFT_DELIMITERS].sort(), ['\r', '\n', ',', '\uFF0C', ';', '\uFF1B', '|', '\t'].sort());
  for (const ch of ['.', '/', '\u3002', '\u3001', ' ', '和']) assert.ok(!SOFT_DELIMITERS.has(ch), ch);
});

test('hasRiskyChars', () => {
  const cases = [
    ['TCP/IP', true],
    ['3.5', true],
    ['React', false],
    ['', false],
    ['a\u3002b', false],
  ];
  for (const [input, want] of cases) assert.equal(hasRiskyChars(input), want, input);
});

// Most texts skip the replacements once a single test finds them normal already: on random texts
// of blanks, other spaces, quotes and letters, the answer is the replacements' own.
test('normalizeTerm gives what its replacements give, normal texts or not', async () => {
  const { propertySeeds, random } = await import('./support/random.js');
  const QUOTES = '"\'\u201C\u201D\u2018\u2019';
  const replaced = (v) =>
    String(v)
      .replace(/[\s\u0085]+/g, ' ')
      .trim()
      .replace(new RegExp(`^[${QUOTES}]+`), '')
      .replace(new RegExp(`(?<![${QUOTES}])[${QUOTES}]+$`), '')
      .trim();
  const parts = ['a', '向', ' ', '  ', '\t', '\u3000', '\u0085', '\u00a0', '\n', ...QUOTES, 'x y'];
  for (const seed of propertySeeds([20261216])) {
    const rand = random(seed);
    for (let i = 0; i < 20000; i++) {
      let text = '';
      for (let n = rand.int(7); n > 0; n--) text += rand.pick(parts);
      assert.equal(normalizeTerm(text), replaced(text), `seed ${seed}: ${JSON.stringify(text)}`);
    }
  }
});

// The sentence a term was found in: extraction from an article, its repair, and its way through
// export and import.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sentenceOf, sourceFor, SOURCE_SENTENCE_MAX } from '../core/source.js';
import { migrateTerm, sourceOf, mergeEntries } from '../core/record.js';
import { exportJSONText, parseImport } from '../core/transfer.js';

const ARTICLE = [
  '# Transformer 架构入门',
  '',
  '近年来，大模型几乎都建立在注意力机制之上。它让模型能同时看到整段输入！',
  'The encoder reads the input. A decoder then writes the output, token by token? Yes.',
  '',
  '## Key ideas',
  '',
  '- Self-attention weighs every token against every other token',
  '- 位置编码 给每个词加上顺序信息',
  '1. Layer normalization keeps training stable.',
  '',
  '> 残差连接让深层网络也能训练。',
  'He said "tokens are cheap." Then he left. The rapid growth of APIs, e.g. in 2020, surprised many.',
].join('\n');

test('each term gets the sentence it first appears in', () => {
  const cases = [
    // a term inside a heading: the heading, its marks taken off
    ['Transformer', 'Transformer 架构入门'],
    // a Chinese sentence, cut at 。 before and ！ after
    ['注意力机制', '近年来，大模型几乎都建立在注意力机制之上。'],
    ['整段输入', '它让模型能同时看到整段输入！'],
    // English sentence ends: '.' followed by a space, and '?'
    ['decoder', 'A decoder then writes the output, token by token?'],
    ['encoder', 'The encoder reads the input.'],
    // list items: the bullet and the number are not part of the sentence
    ['Self-attention', 'Self-attention weighs every token against every other token'],
    ['位置编码', '位置编码 给每个词加上顺序信息'],
    ['layer normalization', 'Layer normalization keeps training stable.'],
    // a quoted line
    ['残差连接', '残差连接让深层网络也能训练。'],
    // a closing quote stays with its sentence; a word is not matched inside a longer one
    ['tokens', 'He said "tokens are cheap."'],
    ['API', 'The rapid growth of APIs, e.g. in 2020, surprised many.'],
    ['Key ideas', 'Key ideas'],
  ];
  for (const [term, want] of cases) assert.equal(sentenceOf(ARTICLE, term), want, term);
});

test('a term that is not in the article, or only inside a longer word, has no sentence', () => {
  assert.equal(sentenceOf(ARTICLE, '量子计算'), null);
  assert.equal(sentenceOf(ARTICLE, 'apid'), null);
  assert.equal(sentenceOf(ARTICLE, ''), null);
  assert.equal(sentenceOf('', 'x'), null);
  assert.equal(sourceFor(null, 'Transformer'), null);
});

test('a very long sentence is cut around the term', () => {
  const long = 'word '.repeat(200) + 'needle ' + 'more '.repeat(200) + 'end.';
  const s = sentenceOf(long, 'needle');
  assert.ok(s.length <= SOURCE_SENTENCE_MAX + 2, `${s.length}`);
  assert.ok(s.includes('needle'));
  assert.ok(s.startsWith('…') && s.endsWith('…'));
});

test('the source names the article, and only a web address is kept as its link', () => {
  const article = { id: 'a1', title: 'Intro', url: 'https://example.org/x', text: ARTICLE };
  assert.deepEqual(sourceFor(article, 'encoder'), {
    sentence: 'The encoder reads the input.',
    articleId: 'a1',
    title: 'Intro',
    url: 'https://example.org/x',
  });
  assert.equal(sourceFor({ ...article, url: 'javascript:alert(1)' }, 'encoder').url, '');
  assert.equal(sourceOf({ sentence: 'S', url: 'file:///etc/passwd' }).url, '');
  assert.equal(sourceOf({ sentence: '   ' }), null);
  assert.equal(sourceOf({ sentence: { a: 1 } }), null);
  assert.equal(sourceOf('text'), null);
});

test('JSON export carries the source, and import keeps it', () => {
  const source = { sentence: 'The encoder reads the input.', articleId: 'a1', title: 'Intro', url: '' };
  const withSource = migrateTerm({ id: 'e1', term: 'encoder', fields: { 定义: 'd' }, source });
  const typed = migrateTerm({ id: 'e2', term: 'typed', fields: { 定义: 'd' } });
  assert.equal(typed.source, null, 'a card made by typing has none');
  const records = JSON.parse(exportJSONText([withSource, typed]));
  assert.deepEqual(records[0].source, source);
  assert.equal(records[1].source, null);
  const back = parseImport(exportJSONText([withSource, typed]));
  assert.deepEqual(
    back.map((r) => migrateTerm(r).source),
    [source, null],
  );
  // a file written before sources existed still imports
  const old = parseImport(JSON.stringify([{ id: 'o', term: 'old', fields: { 定义: 'x' } }]));
  assert.equal(migrateTerm(old[0]).source, null);
});

test('merging two records keeps a source either has', () => {
  const a = migrateTerm({ term: 'x', updatedAt: '2026-01-02T00:00:00.000Z', source: { sentence: 'S x.' } });
  const b = migrateTerm({ term: 'x', updatedAt: '2026-01-03T00:00:00.000Z' });
  assert.equal(mergeEntries(a, b).source.sentence, 'S x.');
});

// Record repair at the boundaries: whatever comes from a file, an older layout or local storage
// becomes a sound entry (text well-formed, ids, category, language and dates as text, nesting
// bounded) or is refused on its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { migrateTerm, soundList, mergeEntries, tooDeep, soundText, MAX_DEPTH } from '../core/record.js';

const LONE = '\ud800';
const deep = (n, leaf = 'x') => {
  let v = leaf;
  for (let i = 0; i < n; i++) v = { d: v };
  return v;
};
const allText = (v) => JSON.stringify(v);

test('hostile records: refused when their text is no text or they nest too deep, repaired otherwise', () => {
  const refused = [
    { term: { text: 'an object' } },
    { term: ['A'] },
    { term: true },
    { term: null, definition: 'D' },
    { term: 'X', usage: deep(5000) },
    { id: deep(5000), term: 'X' },
    { term: 'X', fields: { 定义: deep(MAX_DEPTH + 1) } },
    (() => {
      const c = { term: 'X' };
      c.self = c;
      return c;
    })(),
  ];
  for (const r of refused) assert.equal(migrateTerm(r), null, allText(Object.keys(r)));

  const cases = [
    // [record, member, expected]
    [{ id: 1, term: 'T' }, 'id', '1'],
    [{ id: {}, term: 'T' }, 'id', /^[0-9a-f-]{36}$/],
    [{ id: [1, 2], term: 'T' }, 'id', /^[0-9a-f-]{36}$/],
    [{ id: `x${LONE}`, term: 'T' }, 'id', 'x\ufffd'],
    [{ term: `lone${LONE}` }, 'term', 'lone\ufffd'],
    [{ term: 42 }, 'term', '42'],
    [{ term: '  "Quoted"  ' }, 'term', 'Quoted'],
    [{ term: 'T', categoryId: 7 }, 'categoryId', '7'],
    [{ term: 'T', categoryId: { id: 'code' }, tab: 'concept' }, 'categoryId', 'concept'],
    [{ term: 'T', lang: 7 }, 'lang', '7'],
    [{ term: 'T', lang: ['en'] }, 'lang', 'zh'],
    [{ term: 'T', created_at: 1700000000000 }, 'createdAt', '2023-11-14T22:13:20.000Z'],
    [{ term: 'T', createdAt: {}, created_at: '2020-01-01T00:00:00.000Z' }, 'createdAt', '2020-01-01T00:00:00.000Z'],
    [{ term: 'T', fields: { 定义: { a: 'nested' }, 案例: 'kept', 数: 3 } }, 'fields', { 案例: 'kept', 数: '3' }],
    [{ term: 'T', fields: { [`k${LONE}`]: `v${LONE}` } }, 'fields', { 'k\ufffd': 'v\ufffd' }],
    [{ term: 'T', versions: { zh: { 定义: ['x'], 用: 'ok' }, en: 'no' } }, 'versions', { zh: { 用: 'ok' } }],
    [
      { term: 'T', versionMeta: { en: { usage: null, at: `t${LONE}`, fn: undefined } } },
      'versionMeta',
      { en: { usage: null, at: 't\ufffd' } },
    ],
    [{ term: 'T', tags: ['a', 1, {}, LONE] }, 'tags', ['a', '1', '\ufffd']],
    [{ term: 'T', usage: { total_tokens: 3, x: NaN } }, 'usage', { total_tokens: 3, x: null }],
    [{ term: 'T', usage: 5 }, 'usage', null],
    [{ term: 'T', viewCount: '3', view_count: 2 }, 'viewCount', 2],
    [{ term: 'T', error: { kind: 'x' } }, 'error', null],
  ];
  for (const [record, member, want] of cases) {
    const got = migrateTerm(record)[member];
    if (want instanceof RegExp) assert.match(got, want, allText(record));
    else assert.deepEqual(got, want, allText(record));
  }
});

test('a member called __proto__ stays a member and changes no prototype', () => {
  const t = migrateTerm(JSON.parse('{"term":"P","__proto__":{"polluted":1},"fields":{"__proto__":"p","定义":"d"}}'));
  assert.deepEqual(Object.keys(t.fields), ['__proto__', '定义']);
  assert.equal(Object.getPrototypeOf(t.fields), Object.prototype);
  assert.equal(t.polluted, undefined);
  assert.equal({}.polluted, undefined);
});

test('every text of a repaired record is well-formed', () => {
  const t = migrateTerm({
    id: LONE,
    term: `a${LONE}b`,
    categoryId: `c${LONE}`,
    lang: `l${LONE}`,
    fields: { [LONE]: LONE },
    versions: { [LONE]: { [LONE]: LONE } },
    tags: [LONE],
    usage: { [LONE]: [LONE] },
    error: LONE,
    createdAt: LONE,
  });
  const text = JSON.stringify(t);
  assert.ok(!/\\ud[89a-f]/i.test(text), text);
  assert.equal(soundText(`\udc00${LONE}\ud83d\ude00`), '\ufffd\ufffd\ud83d\ude00', 'pairs stay, halves go');
});

test('tooDeep stops at the limit without walking further, and sees cycles', () => {
  assert.equal(tooDeep(deep(3), 3), false);
  assert.equal(tooDeep(deep(4), 3), true);
  assert.equal(tooDeep(deep(100000), MAX_DEPTH), true);
  const a = [];
  a.push(a);
  assert.equal(tooDeep(a), true);
  const shared = { x: 1 };
  assert.equal(tooDeep({ a: shared, b: shared }), false, 'one object met twice is no cycle');
});

test('soundList: one entry per text and category, ids unique; a merge keeps the newer and every section', () => {
  const list = soundList([
    { id: 'a', term: 'React', categoryId: 'term', fields: { 定义: 'first' } },
    { id: 'b', term: '"React"', categoryId: 'term', fields: { 定义: 'second' } },
    { id: 'a', term: 'Vue' },
    { term: { bad: 1 } },
    { id: 'c', term: 'react', categoryId: 'term' },
  ]);
  assert.deepEqual(
    list.map((e) => [e.term, e.categoryId]),
    [
      ['React', 'term'],
      ['Vue', 'term'],
      ['react', 'term'],
    ],
  );
  assert.equal(list[0].fields.定义, 'first', 'without a merge the first one stays');
  assert.equal(new Set(list.map((e) => e.id)).size, 3);
  assert.equal(list[0].id, 'a');

  const merged = soundList(
    [
      {
        id: 'old',
        term: 'RAG',
        fields: { 定义: 'old', 案例: 'only old' },
        versions: { en: { Definition: 'en' } },
        createdAt: '2020-01-01T00:00:00.000Z',
        updatedAt: '2020-01-02T00:00:00.000Z',
        viewCount: 9,
        tags: ['x'],
      },
      {
        id: 'new',
        term: 'RAG',
        fields: { 定义: 'new', 场景: 'only new' },
        createdAt: '2024-01-01T00:00:00.000Z',
        updatedAt: '2024-01-01T00:00:00.000Z',
        viewCount: 1,
        tags: ['y'],
      },
    ],
    { merge: mergeEntries },
  );
  assert.equal(merged.length, 1);
  const [m] = merged;
  assert.equal(m.id, 'old', 'the entry keeps the id it was first known by');
  assert.deepEqual(m.fields, { 定义: 'new', 场景: 'only new', 案例: 'only old' });
  assert.deepEqual(m.versions, { zh: { 定义: 'new', 场景: 'only new', 案例: 'only old' }, en: { Definition: 'en' } });
  assert.deepEqual(
    [m.createdAt, m.updatedAt, m.viewCount, m.tags],
    ['2020-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z', 9, ['y', 'x']],
  );
});

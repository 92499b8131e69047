import test from 'node:test';
import assert from 'node:assert/strict';
import { Store, KEYS } from '../core/store.js';
import { listArticles, addArticle, getArticle, touchArticle, removeArticle, MAX_ARTICLES } from '../core/articles.js';

const OLD = '2000-01-01T00:00:00.000Z';
const ISO = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const reset = (value = []) => Store.set(KEYS.articles, value);
const stored = () => Store.get(KEYS.articles);
const age = (id) => {
  const list = stored();
  for (const a of list) if (a.id === id) a.lastUsedAt = OLD;
  Store.set(KEYS.articles, list);
};

test('anything other than a stored list reads as an empty library', () => {
  for (const value of [null, { a: 1 }, 'text', 42]) {
    reset(value);
    assert.deepEqual(listArticles(), [], JSON.stringify(value));
  }
  Store.remove(KEYS.articles);
  assert.deepEqual(listArticles(), []);
});

test('a new article record: fields, newest first, stored under its key', () => {
  reset();
  const a = addArticle({ title: '  First  ', url: 'https://example.org/a', text: 'body A', termCount: 5 });
  assert.match(a.id, UUID4);
  assert.equal(a.title, 'First');
  assert.equal(a.url, 'https://example.org/a');
  assert.equal(a.text, 'body A');
  assert.equal(a.chars, 6);
  assert.equal(a.termCount, 5);
  assert.match(a.createdAt, ISO);
  assert.equal(a.lastUsedAt, a.createdAt);
  const b = addArticle({ text: 'body B' });
  assert.equal(b.url, '');
  assert.equal(b.termCount, 0);
  assert.deepEqual(
    listArticles().map((x) => x.id),
    [b.id, a.id],
  );
  assert.deepEqual(
    stored().map((x) => x.id),
    [b.id, a.id],
  );
  assert.deepEqual(getArticle(a.id), a);
  assert.equal(getArticle('nope'), null);
});

test('title rules', () => {
  reset();
  const cases = [
    [{ title: 'x'.repeat(100), text: 'body' }, 'x'.repeat(80)],
    [{ title: '   ', text: '\n   \n\t\n  The real first line  \nsecond' }, 'The real first line'],
    [{ title: '', text: 'y'.repeat(90) + '\nnext' }, 'y'.repeat(80)],
    [{ text: '  \n \n ' }, '未命名文章'],
    [{ title: null, text: '' }, '未命名文章'],
  ];
  for (const [input, want] of cases) {
    reset();
    assert.equal(addArticle(input).title, want, JSON.stringify(input).slice(0, 60));
  }
});

test('the same address updates the stored record in place, keeping its title and position', () => {
  reset();
  const first = addArticle({ title: 'Original', url: 'https://example.org/p', text: 'old text', termCount: 3 });
  const other = addArticle({ title: 'Other', text: 'other text', termCount: 1 });
  age(first.id);
  const again = addArticle({ title: 'New title', url: 'https://example.org/p', text: 'changed text', termCount: 9 });
  assert.equal(again.id, first.id);
  assert.equal(again.title, 'Original');
  assert.equal(again.termCount, 9);
  assert.ok(again.lastUsedAt > OLD);
  assert.deepEqual(
    listArticles().map((x) => x.id),
    [other.id, first.id],
    'order unchanged',
  );
  assert.equal(listArticles().length, 2);
  // Without a count the stored one stays.
  assert.equal(addArticle({ url: 'https://example.org/p', text: 'z' }).termCount, 9);
});

test('the same pasted text is kept once, also beyond the 20000-character cut', () => {
  reset();
  const long = 'a'.repeat(20000) + 'tail that is cut';
  const one = addArticle({ title: 'Long', text: long, termCount: 2 });
  assert.equal(one.text.length, 20000);
  assert.equal(one.chars, long.length);
  const two = addArticle({ title: 'Another name', text: 'a'.repeat(20000) + ' a different tail', termCount: 4 });
  assert.equal(two.id, one.id);
  assert.equal(two.title, 'Long');
  assert.equal(two.termCount, 4);
  assert.equal(listArticles().length, 1);
  const short = addArticle({ text: 'short text' });
  assert.equal(addArticle({ text: 'short text' }).id, short.id);
  assert.equal(listArticles().length, 2);
});

test('a 25000-character text is stored with 20000 and counted as 25000', () => {
  reset();
  const a = addArticle({ text: 'b'.repeat(25000) });
  assert.equal(stored()[0].text.length, 20000);
  assert.equal(a.chars, 25000);
});

test('the library keeps 60 articles; the 61st pushes the oldest out', () => {
  reset();
  const ids = [];
  for (let i = 0; i < MAX_ARTICLES + 1; i++) ids.push(addArticle({ text: `article ${i}` }).id);
  assert.equal(MAX_ARTICLES, 60);
  const list = listArticles();
  assert.equal(list.length, 60);
  assert.equal(list[0].id, ids[60]);
  assert.equal(list[59].id, ids[1]);
  assert.equal(getArticle(ids[0]), null);
});

test('every write cuts over-long stored texts', () => {
  reset([
    {
      id: 'legacy',
      title: 'L',
      url: '',
      text: 'c'.repeat(30000),
      chars: 30000,
      termCount: 0,
      createdAt: OLD,
      lastUsedAt: OLD,
    },
  ]);
  touchArticle('legacy');
  assert.equal(stored()[0].text.length, 20000);
  assert.equal(stored()[0].chars, 30000);
});

test('touch and remove', () => {
  reset();
  const a = addArticle({ text: 'first', termCount: 1 });
  const b = addArticle({ text: 'second', termCount: 2 });
  age(a.id);
  const touched = touchArticle(a.id, 7);
  assert.equal(touched.termCount, 7);
  assert.ok(touched.lastUsedAt > OLD);
  assert.equal(getArticle(a.id).termCount, 7);
  assert.equal(touchArticle(a.id).termCount, 7);
  assert.equal(touchArticle('missing', 3), null);
  removeArticle(a.id);
  assert.deepEqual(
    listArticles().map((x) => x.id),
    [b.id],
  );
  removeArticle('missing');
  assert.deepEqual(
    listArticles().map((x) => x.id),
    [b.id],
  );
});

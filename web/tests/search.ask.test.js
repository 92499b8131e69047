// How the page asks the database to search: one question at a time, the latest keyword next, an
// answer given before a save landed kept for the rows the save did not write, a failed question
// answered by the page itself.
// The database is a scripted bridge whose search answers wait until the test lets them go.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { initStore, Store, KEYS } from '../core/store.js';
import { loadedOf } from '../core/store/rows.js';
import { warmSearchIndex } from '../app/warm.js';
import { state, loadAll, searchTerms, searchTermsNow, onSearchAnswer } from '../core/state.js';
import { searchList } from '../core/search.js';
import { scriptedBridge, memoryStorage, settle } from './support/store-bridge.js';
import { entryRow } from './support/entries.js';

const rows = [
  entryRow('a', 'Alpha', { fields: '{"定义":"abc cache"}', versions: '{"zh":{"定义":"abc cache"}}' }),
  entryRow('b', 'Beta', { fields: '{"定义":"abd"}', versions: '{"zh":{"定义":"abd"}}' }),
  entryRow('c', 'Gamma', { fields: '{"定义":"向量检索"}', versions: '{"zh":{"定义":"向量检索"}}' }),
];

// Search questions as the bridge received them: { keyword, resolve, reject }, in order.
const questions = [];
let answered = 0;
const isSearch = (sql) => sql.includes('terms_search') || sql.includes('instr(search_text');

before(async () => {
  globalThis.localStorage = memoryStorage();
  globalThis.sessionStorage = memoryStorage();
  const bridge = scriptedBridge({ terms: rows, meta: { migrated_from_ls: '2026-01-01' }, keyring: {} });
  const scripted = bridge.core.invoke;
  bridge.core.invoke = (cmd, args = {}) => {
    if (cmd !== 'db_query' || !isSearch(args.sql)) return scripted(cmd, args);
    return new Promise((resolve, reject) => questions.push({ keyword: args.params[0], resolve, reject }));
  };
  globalThis.shellBridge = bridge;
  assert.equal((await initStore()).backend, 'sqlite');
  await Store.whenSearchable();
  loadAll();
  onSearchAnswer(() => answered++);
});

// The ids of the rows holding the keyword, as the database would answer (one JSON array).
const answerOf = (ids) => [{ ids: JSON.stringify(ids) }];
const hitsOf = (kw) =>
  answerOf(rows.filter((r) => (r.term + ' ' + JSON.parse(r.fields).定义).toLowerCase().includes(kw)).map((r) => r.id));
const ids = (list) => list?.map((t) => t.id);

test('with the database searching, the warm-up parses no card and a search reads none', async () => {
  await warmSearchIndex();
  assert.equal(searchTerms('alpha'), null);
  questions.shift().resolve(hitsOf('alpha'));
  await settle();
  assert.deepEqual(ids(searchTerms('alpha')), ['a']);
  for (const t of state.terms) assert.equal(loadedOf(t).peeked, null, `${t.id} was not parsed`);
  answered = 0;
});

test('typing fast asks for the first keyword and then only the latest', async () => {
  assert.equal(searchTerms('a'), null, 'nothing to show until the database answers');
  assert.equal(searchTerms('ab'), null);
  assert.equal(searchTerms('abc'), null);
  assert.equal(searchTerms('ABC '), null, 'the same keyword as the page compares it');
  assert.deepEqual(
    questions.map((q) => q.keyword),
    ['a'],
    'one question at a time',
  );

  questions[0].resolve(hitsOf('a'));
  await settle();
  assert.equal(answered, 1);
  assert.deepEqual(
    questions.map((q) => q.keyword),
    ['a', 'abc'],
    '"ab" was replaced before it was asked',
  );
  assert.deepEqual(ids(searchTerms('a')), ids(searchList(state.terms, 'a')));
  assert.equal(searchTerms('abc'), null);

  questions[1].resolve(hitsOf('abc'));
  await settle();
  assert.deepEqual(ids(searchTerms('abc')), ['a']);
  assert.equal(searchTerms('ab'), null, 'asked now, since nobody asked it before');
  assert.equal(questions.length, 3);
  questions[2].resolve(hitsOf('ab'));
  await settle();
  assert.deepEqual(ids(searchTerms('ab')), ids(searchList(state.terms, 'ab')));
  assert.equal(questions.length, 3, 'answers are remembered');
});

test('an answer that a save overtook speaks for the rows it did not write; a failed one is answered by the page', async () => {
  questions.length = 0;
  assert.equal(searchTerms('cache'), null);
  assert.equal(questions.length, 1);
  // the entry changes and is saved while the question is out; the answer may hold either side of it
  state.terms.find((t) => t.id === 'b').fields = { 定义: 'cache too' };
  Store.set(KEYS.terms, state.terms);
  await Store.whenSaved(KEYS.terms);
  questions[0].resolve(hitsOf('cache'));
  await settle();
  // the saved entry is looked into by the page, the others are the database's answer: no question
  assert.deepEqual(ids(searchTerms('cache')), ids(searchList(state.terms, 'cache')));
  assert.deepEqual(ids(searchTerms('cache')).sort(), ['a', 'b']);
  // a save after the answer, taking the keyword out of an entry: the same, without a question
  const a = state.terms.find((t) => t.id === 'a');
  const was = { fields: a.fields, versions: a.versions };
  Object.assign(a, { fields: { 定义: 'abc' }, versions: { zh: { 定义: 'abc' } } });
  Store.set(KEYS.terms, state.terms);
  await Store.whenSaved(KEYS.terms);
  assert.deepEqual(ids(searchTerms('cache')), ['b']);
  assert.equal(questions.length, 1, 'no question was asked again');
  Object.assign(a, was);
  Store.set(KEYS.terms, state.terms);
  await Store.whenSaved(KEYS.terms);
  assert.deepEqual(ids(searchTerms('cache')).sort(), ['a', 'b']);

  // an entry changed since its save is looked into by the page, whatever the database says
  state.terms.find((t) => t.id === 'c').fields = { 定义: 'cache as well' };
  assert.deepEqual(ids(searchTerms('cache')).sort(), ['a', 'b', 'c']);

  assert.equal(searchTerms('向量'), null);
  questions[1].reject('database is locked');
  await settle();
  assert.deepEqual(ids(searchTerms('向量')), ids(searchList(state.terms, '向量')));
  assert.equal(questions.length, 2, 'no question is repeated after a failure');
  // an answer that is not a list of ids is a failure too, not an empty find
  assert.equal(searchTerms('gamma'), null);
  questions[2].resolve([{ ids: '{"c":1}' }]);
  await settle();
  assert.deepEqual(ids(searchTerms('gamma')), ['c']);

  // a caller that cannot wait gets the same entries at once
  assert.deepEqual(ids(searchTermsNow('alpha')), ['a']);
});

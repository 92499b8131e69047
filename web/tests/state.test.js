import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  state,
  DEFAULT_CONFIG,
  loadAll,
  saveTerms,
  saveConfig,
  saveCategories,
  saveUi,
  saveJob,
  subscribe,
  emit,
  findById,
  warmPositions,
  findByKey,
  findByKeyLoose,
  byCategory,
  categoryOf,
  selectedTerm,
  versionLangs,
  hasVersion,
  fieldsFor,
  searchTerms,
  sortTerms,
  GROUPS,
  groupKey,
  groupedTerms,
  totals,
  addTerm,
  updateTerm,
  removeTerm,
  touchTerm,
  setTermVersion,
  migrateTerm,
} from '../core/state.js';
import { Store, KEYS } from '../core/store.js';
import { getLang, setLang } from '../core/i18n.js';
import { RELAY_URL, RELAY_FALLBACKS, PROVIDER_BASE_URL, EDGE_DOMAIN } from '../core/deploy.js';
import { ENTRY_MEMBERS } from './support/entries.js';

const ISO = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

beforeEach(() => {
  for (const k of Object.values(KEYS)) Store.local.removeItem(k);
  Store.local.removeItem(KEYS.snapshot);
  state.terms = [];
  state.ui = {
    selectedId: null,
    keyword: '',
    expanded: {},
    collapsedGroups: {},
    navCategory: null,
    composerCategory: 'term',
    translating: null,
    viewLang: null,
    view: null,
    artOpen: true,
  };
  state.listeners.clear();
  setLang('zh');
});

const put = (key, value) => Store.local.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));

test('initial state and DEFAULT_CONFIG come from the deployment settings', () => {
  assert.deepEqual(
    { ...DEFAULT_CONFIG, relayFallbacks: [...DEFAULT_CONFIG.relayFallbacks] },
    {
      relayUrl: RELAY_URL,
      relayFallbacks: RELAY_FALLBACKS,
      apiBaseUrl: PROVIDER_BASE_URL,
      model: '',
      keyMode: 'proxy',
      language: 'zh',
      theme: 'auto',
      fontScale: 1,
      guideStyle: 'branch',
    },
  );
  assert.ok(Object.isFrozen(DEFAULT_CONFIG));
  assert.equal(state.secret, '');
  assert.equal(state.categories.length, 8);
});

test('migrateTerm: legacy record', () => {
  const t = migrateTerm({
    tab: 'concept',
    term: 'X',
    definition: 'D',
    simple_explain: 'S',
    example: '',
    view_count: 3,
    created_at: '2020-01-02T03:04:05.000Z',
    updated_at: '2024-01-01T00:00:00.000Z',
    deleted_at: 'x',
  });
  assert.deepEqual(Object.keys(t), ENTRY_MEMBERS);
  assert.equal(t.categoryId, 'concept');
  assert.deepEqual(t.fields, { 定义: 'D', 通俗解释: 'S' });
  assert.deepEqual(t.versions, { zh: { 定义: 'D', 通俗解释: 'S' } });
  assert.notEqual(t.versions.zh, t.fields, 'the wrapped version is its own object');
  assert.equal(t.viewCount, 3);
  assert.equal(t.createdAt, '2020-01-02T03:04:05.000Z');
  assert.equal(t.updatedAt, '2020-01-02T03:04:05.000Z');
  assert.match(t.id, /^[0-9a-f-]{36}$/);
  assert.equal(t.lastViewedAt, null);
  assert.equal(t.usage, null);
});

test('migrateTerm: refusals and source precedence', () => {
  for (const bad of [null, undefined, 3, 'x', [], {}, { term: '' }, { term: '  "\u201C \u201D\'  ' }])
    assert.equal(migrateTerm(bad), null);
  const cases = [
    [{ viewCount: 0, view_count: 5 }, 'viewCount', 0],
    [{ viewCount: null, view_count: 5 }, 'viewCount', 5],
    [{ generationMs: 0, creation_duration_ms: 9 }, 'generationMs', 0],
    [{ creation_duration_ms: 9 }, 'generationMs', 9],
    [{ categoryId: '', tab: 'code' }, 'categoryId', 'code'],
    [{}, 'categoryId', 'term'],
    [{ error: '', _error: 'no_template' }, 'error', 'no_template'],
    [{ token_usage: { total_tokens: 4 } }, 'usage', { total_tokens: 4 }],
    [{ pinned: 1 }, 'pinned', true],
    [{ tags: 'a' }, 'tags', []],
    [{ tags: ['a'] }, 'tags', ['a']],
    [{ last_viewed_at: 'L' }, 'lastViewedAt', 'L'],
    [{ lang: '' }, 'lang', 'zh'],
    [{ term: '  \u201CReAct\u201D ' }, 'term', 'ReAct'],
  ];
  for (const [extra, member, want] of cases) {
    assert.deepEqual(migrateTerm({ term: 'T', ...extra })[member], want, JSON.stringify(extra));
  }
  const now = migrateTerm({ term: 'T', updated_at: '2001-01-01T00:00:00.000Z' });
  assert.match(now.updatedAt, ISO, 'legacy updated_at is not a source');
  assert.notEqual(now.updatedAt, '2001-01-01T00:00:00.000Z');
});

test('migrateTerm: versions keep translations and gain the main version only when missing', () => {
  const t = migrateTerm({
    term: 'T',
    lang: 'en',
    fields: { Definition: 'd' },
    versions: { zh: { 定义: 'z' } },
    versionMeta: { zh: { origin: 'translated' } },
  });
  assert.deepEqual(t.versions, { zh: { 定义: 'z' }, en: { Definition: 'd' } });
  assert.deepEqual(t.versionMeta, { zh: { origin: 'translated' } });
  const kept = migrateTerm({ term: 'T', fields: { 定义: 'new' }, versions: { zh: { 定义: 'old' } } });
  assert.deepEqual(kept.versions.zh, { 定义: 'old' });
  const none = migrateTerm({ term: 'T', versions: 'junk', versionMeta: [1] });
  assert.deepEqual([none.fields, none.versions, none.versionMeta], [{}, {}, {}]);
});

test('addTerm: head of the list, timestamps, refusal, unique ids', () => {
  state.terms.push(migrateTerm({ id: 'old', term: 'Old' }));
  const a = addTerm({ term: '  React ', categoryId: 'code', lang: 'en', fields: { Definition: 'x' } });
  assert.equal(state.terms[0], a);
  assert.equal(a.term, 'React');
  assert.equal(a.categoryId, 'code');
  assert.equal(a.viewCount, 1);
  assert.match(a.createdAt, ISO);
  assert.equal(a.createdAt, a.updatedAt);
  assert.equal(a.createdAt, a.lastViewedAt);
  assert.deepEqual(a.versions, { en: { Definition: 'x' } });
  assert.equal(addTerm({ term: ' "" ' }), null);
  assert.equal(state.terms.length, 2);
  const given = addTerm({ id: 'fixed', term: 'B' });
  assert.equal(given.id, 'fixed');
  const clash = addTerm({ id: 'fixed', term: 'C' });
  assert.notEqual(clash.id, 'fixed');
  assert.equal(new Set(state.terms.map((t) => t.id)).size, state.terms.length);
  assert.equal(addTerm({ term: 'D' }).categoryId, 'term');
});

test('updateTerm, touchTerm, removeTerm, setTermVersion', async () => {
  const a = addTerm({ term: 'A', fields: { 定义: '1' } });
  const before = a.updatedAt;
  await new Promise((r) => setTimeout(r, 3));
  assert.equal(updateTerm(a.id, { categoryId: 'code' }), a);
  assert.equal(a.categoryId, 'code');
  assert.ok(a.updatedAt > before);
  assert.equal(updateTerm('nope', {}), null);

  const u = a.updatedAt;
  touchTerm(a.id);
  assert.equal(a.viewCount, 2);
  assert.equal(a.updatedAt, u);

  setTermVersion(a.id, 'en', { Definition: 'one' }, { usage: { total_tokens: 5 }, ms: 10, origin: 'translated' });
  setTermVersion(a.id, 'en', { Definition: 'two' }, { ms: 20, at: 'T' });
  assert.deepEqual(a.versions.en, { Definition: 'two' });
  assert.deepEqual(a.versionMeta.en, { usage: { total_tokens: 5 }, ms: 20, origin: 'translated', at: 'T' });
  assert.deepEqual(versionLangs(a), ['zh', 'en']);
  assert.equal(setTermVersion('nope', 'en', {}), null);

  const list = state.terms;
  state.terms.push({ ...a });
  state.ui.selectedId = a.id;
  removeTerm(a.id);
  assert.equal(state.terms, list, 'removal keeps the shared list object');
  assert.equal(state.terms.length, 0);
  assert.equal(state.ui.selectedId, null);
});

test('findByKey is exact; findByKeyLoose ignores case and category', () => {
  const lower = addTerm({ term: 'react', categoryId: 'term' });
  const code = addTerm({ term: 'react', categoryId: 'code' });
  assert.equal(findByKey('React', 'term'), null);
  assert.equal(findByKey(' react ', 'term'), lower);
  assert.equal(findByKey('react', 'code'), code);
  // list order decides: the code entry sits at the head
  assert.equal(findByKeyLoose('React', 'term'), code);
  state.terms.reverse();
  assert.equal(findByKeyLoose('React', 'term'), lower);
  assert.equal(findByKeyLoose('REACT', 'other'), lower);
  assert.equal(findByKeyLoose('Vue', 'term'), null);
  assert.equal(findById(code.id), code);
  assert.equal(findById('x'), null);
  assert.deepEqual(byCategory('code'), [code]);
});

test('categoryOf gives a placeholder for unknown ids; selectedTerm follows the selection', () => {
  assert.equal(categoryOf('term').zh, '术语');
  const p = categoryOf('gone');
  assert.deepEqual([p.id, p.zh, p.en, p.promptZh, p.promptEn], ['gone', 'gone', 'gone', '', '']);
  const a = addTerm({ term: 'A' });
  assert.equal(selectedTerm(), null);
  state.ui.selectedId = a.id;
  assert.equal(selectedTerm(), a);
});

test('hasVersion and fieldsFor', () => {
  const e = migrateTerm({ term: 'T', fields: { 定义: 'z' }, versions: { en: {}, fr: { a: 'b' } } });
  assert.equal(hasVersion(e, 'en'), false);
  assert.equal(hasVersion(e, 'zh'), true);
  assert.equal(hasVersion(null, 'zh'), false);
  assert.deepEqual(fieldsFor(e, 'en'), { 定义: 'z' });
  assert.deepEqual(fieldsFor(e, 'fr'), { a: 'b' });
  assert.deepEqual(fieldsFor(null, 'zh'), {});
  assert.deepEqual(versionLangs(e), ['fr', 'zh']);
});

test('searchTerms: term, sections and every version; sorted; sees in-place edits', () => {
  const a = addTerm({ term: 'Alpha', fields: { 定义: '第一' } });
  const b = addTerm({ term: 'Beta', fields: { 定义: '第二' } });
  setTermVersion(a.id, 'en', { Definition: 'The FIRST letter' });
  a.updatedAt = '2020-01-01T00:00:00.000Z';
  b.updatedAt = '2021-01-01T00:00:00.000Z';
  assert.deepEqual(
    searchTerms('  first ').map((t) => t.term),
    ['Alpha'],
  );
  assert.deepEqual(
    searchTerms('').map((t) => t.term),
    ['Beta', 'Alpha'],
  );
  assert.deepEqual(searchTerms(null).length, 2);
  assert.deepEqual(
    searchTerms('第').map((t) => t.term),
    ['Beta', 'Alpha'],
  );
  // the joined text spans boundaries
  assert.deepEqual(
    searchTerms('alpha 第一').map((t) => t.term),
    ['Alpha'],
  );
  assert.deepEqual(searchTerms('nothing'), []);
  // edits in place are seen on the next keystroke
  b.fields.定义 = 'zebra';
  assert.deepEqual(
    searchTerms('zebra').map((t) => t.term),
    ['Beta'],
  );
  a.versions.en.Extra = 'quokka';
  assert.deepEqual(
    searchTerms('quokka').map((t) => t.term),
    ['Alpha'],
  );
  a.term = 'Gamma';
  assert.deepEqual(
    searchTerms('gamma').map((t) => t.term),
    ['Gamma'],
  );
  assert.equal(searchTerms('术语').length, 0, 'category names are not searched');
});

test('sortTerms: pinned first, newest first, stable, copy', () => {
  const list = [
    { id: 'a', updatedAt: '2026-01-02T00:00:00.000Z' },
    { id: 'b', pinned: true, updatedAt: '2020-01-01T00:00:00.000Z' },
    { id: 'c', createdAt: '2026-01-03T00:00:00.000Z' },
    { id: 'd' },
    { id: 'e', updatedAt: '2026-01-02T00:00:00.000Z' },
  ];
  const sorted = sortTerms(list);
  assert.deepEqual(
    sorted.map((t) => t.id),
    ['b', 'c', 'a', 'e', 'd'],
  );
  assert.equal(list[0].id, 'a');
  assert.notEqual(sorted, list);
});

test('groupKey by local calendar', () => {
  assert.deepEqual(GROUPS, ['today', 'week', 'month', 'older']);
  const now = new Date();
  const at = (dayOffset, h = 12) =>
    new Date(now.getFullYear(), now.getMonth(), now.getDate() + dayOffset, h).toISOString();
  assert.equal(groupKey(at(0, 0)), 'today');
  assert.equal(groupKey(new Date().toISOString()), 'today');
  assert.equal(groupKey('2001-05-05T00:00:00.000Z'), 'older');
  assert.equal(groupKey(null), 'older');
  assert.equal(groupKey('garbage'), 'older');
  assert.equal(groupKey(at(3)), 'week', 'the future lands in week');
  const sinceMonday = (now.getDay() + 6) % 7;
  const yesterday = groupKey(at(-1));
  if (sinceMonday === 0) assert.notEqual(yesterday, 'week');
  else assert.equal(yesterday, 'week');
  const beforeMonday = at(-sinceMonday - 1, 23);
  const d = new Date(beforeMonday);
  const expect = d.getMonth() === now.getMonth() && d.getFullYear() === now.getFullYear() ? 'month' : 'older';
  assert.equal(groupKey(beforeMonday), expect);
  assert.equal(
    groupKey(new Date(now.getFullYear(), now.getMonth(), now.getDate() - sinceMonday, 0, 0, 0).toISOString()),
    sinceMonday === 0 ? 'today' : 'week',
  );
});

test('groupKey: on a Monday the day before is never week; a week day of last month is week', (t) => {
  const cases = [
    // a Monday: Sunday before is month (same month) or older
    [new Date(2026, 5, 15, 10), new Date(2026, 5, 14, 23, 59), 'month'],
    [new Date(2026, 5, 1, 10), new Date(2026, 4, 31, 12), 'older'],
    // a Wednesday, 2 July: Monday 30 June is in this week although in last month
    [new Date(2025, 6, 2, 10), new Date(2025, 5, 30, 8), 'week'],
    // a Sunday: the week began six days before
    [new Date(2026, 5, 21, 10), new Date(2026, 5, 15, 0, 0), 'week'],
    [new Date(2026, 5, 21, 10), new Date(2026, 5, 14, 23, 59), 'month'],
  ];
  t.mock.timers.enable({ apis: ['Date'] });
  for (const [now, ts, want] of cases) {
    t.mock.timers.setTime(now.getTime());
    assert.equal(groupKey(ts.toISOString()), want, `${now} / ${ts}`);
    assert.equal(groupedTerms([{ updatedAt: ts.toISOString() }])[want].length, 1);
  }
});

test('groupedTerms: updatedAt else createdAt, list order kept', () => {
  const today = new Date().toISOString();
  const list = [
    { id: 1, updatedAt: '2001-01-01T00:00:00.000Z', createdAt: today },
    { id: 2, createdAt: today },
    { id: 3 },
    { id: 4, updatedAt: today },
  ];
  const g = groupedTerms(list);
  assert.deepEqual(Object.keys(g), GROUPS);
  assert.deepEqual(
    g.today.map((t) => t.id),
    [2, 4],
  );
  assert.deepEqual(
    g.older.map((t) => t.id),
    [1, 3],
  );
  assert.deepEqual(g.week, []);
});

test('totals counts entries and generation tokens only', () => {
  addTerm({ term: 'A' }).usage = { total_tokens: 10 };
  const b = addTerm({ term: 'B' });
  b.versionMeta = { en: { usage: { total_tokens: 99 } } };
  addTerm({ term: 'C' }).usage = { prompt_tokens: 3 };
  assert.deepEqual(totals(), { count: 3, tokens: 10 });
});

test('loadAll: entries, config repairs, categories, ui, job, language', () => {
  put(KEYS.terms, [{ id: '1', term: 'A' }, { term: ' ' }, 5, { tab: 'code', term: 'B', definition: 'D' }]);
  put(KEYS.config, {
    keyMode: 'session',
    relayUrl: `https://x.${EDGE_DOMAIN.toUpperCase()}/v1`,
    language: 'en',
    extra: 7,
  });
  put(KEYS.categories, [{ id: 'custom_x', zh: '我的' }]);
  put(KEYS.ui, { selectedId: '1', keyword: 'stale', expanded: { term: true } });
  put(KEYS.job, { id: 'job' });
  state.ui.artOpen = false;
  const s = loadAll();
  assert.equal(s, state);
  assert.deepEqual(
    state.terms.map((t) => t.term),
    ['A', 'B'],
  );
  assert.deepEqual(state.terms[1].fields, { 定义: 'D' });
  assert.equal(state.config.keyMode, 'persist');
  assert.equal(state.config.relayUrl, RELAY_URL);
  assert.equal(state.config.extra, 7);
  assert.equal(state.config.guideStyle, 'branch');
  assert.equal(state.categories.length, 9);
  assert.equal(state.ui.selectedId, '1');
  assert.equal(state.ui.keyword, '');
  assert.equal(state.ui.artOpen, false, 'stored ui is laid over the current ui');
  assert.deepEqual(state.job, { id: 'job' });
  assert.equal(getLang(), 'en');
});

test('loadAll: other relay hosts survive; corrupt values load as defaults', () => {
  put(KEYS.terms, '{not json');
  put(KEYS.config, '[1,2]');
  put(KEYS.categories, 'oops');
  put(KEYS.ui, '7');
  put(KEYS.job, '{bad');
  loadAll();
  assert.deepEqual(state.terms, []);
  assert.equal(state.config.relayUrl, RELAY_URL);
  assert.equal(state.categories.length, 8);
  assert.equal(state.job, null);
  assert.equal(getLang(), 'zh');

  put(KEYS.terms, { not: 'a list' });
  put(KEYS.config, { relayUrl: 'https://relay.example.org/v1' });
  loadAll();
  assert.deepEqual(state.terms, []);
  assert.equal(state.config.relayUrl, 'https://relay.example.org/v1');
});

test('save operations write through the adapter and emit', () => {
  const events = [];
  const off = subscribe((e, p) => events.push([e, p]));
  subscribe(() => {
    throw new Error('listener fault');
  });
  const errors = [];
  const orig = console.error;
  console.error = (...a) => errors.push(a);
  try {
    addTerm({ term: 'A' });
    saveTerms({ snapshot: false });
    assert.equal(Store.get(KEYS.terms).length, 1);
    assert.equal(Store.snapshotInfo(), null);
    addTerm({ term: 'B' });
    saveTerms();
    assert.deepEqual(Store.snapshotInfo().count, 1, 'snapshot holds the list as last saved');
    assert.equal(Store.get(KEYS.terms).length, 2);
    state.config.model = 'm';
    saveConfig();
    assert.equal(Store.get(KEYS.config).model, 'm');
    saveCategories();
    assert.equal(Store.get(KEYS.categories).length, 8);
    state.ui.view = 'reader';
    saveUi();
    assert.equal(Store.get(KEYS.ui).view, 'reader');
    saveJob({ id: 'j' });
    assert.deepEqual(Store.get(KEYS.job), { id: 'j' });
    saveJob(null);
    assert.equal(Store.get(KEYS.job), null);
    assert.equal(state.job, null);
    emit();
    emit('x', 1);
  } finally {
    console.error = orig;
  }
  assert.deepEqual(
    events.map((e) => e[0]),
    ['terms', 'terms', 'config', 'categories', 'change', 'x'],
  );
  assert.deepEqual(events.at(-1), ['x', 1]);
  assert.equal(errors.length, 6, 'the throwing listener is logged each time');
  off();
  emit('y');
  assert.equal(events.at(-1)[0], 'x');
});

test('searchTerms: narrowing while typing never hides an entry changed in between', () => {
  const a = addTerm({ term: 'Alpha', fields: { 定义: 'plain' } });
  addTerm({ term: 'Beta', fields: { 定义: 'zeal' } });
  assert.deepEqual(
    searchTerms('ze').map((t) => t.term),
    ['Beta'],
  );
  a.fields.定义 = 'zebra crossing';
  assert.deepEqual(
    searchTerms('zeb').map((t) => t.term),
    ['Alpha'],
  );
  a.fields = { 定义: 'plain' };
  assert.deepEqual(
    searchTerms('ze').map((t) => t.term),
    ['Beta'],
  );
  assert.deepEqual(
    searchTerms('z')
      .map((t) => t.term)
      .sort(),
    ['Beta'],
  );
  // a new entry that was never searched before is tested in full
  addTerm({ term: 'Zebu' });
  assert.deepEqual(
    searchTerms('zeb').map((t) => t.term),
    ['Zebu'],
  );
  // many distinct keywords do not break the remembered answers
  for (let i = 0; i < 60; i++) searchTerms('k' + i);
  assert.deepEqual(
    searchTerms('zeal').map((t) => t.term),
    ['Beta'],
  );
});

test('groupKey: timestamps in other forms are read by date, not compared as text', () => {
  const now = new Date();
  const noon = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 12);
  const forms = [
    noon.toISOString().replace('.000Z', 'Z'),
    noon.toISOString().replace('Z', '+00:00'),
    noon.getTime(),
    noon.toString(),
  ];
  for (const f of forms) assert.equal(groupKey(f), 'today', String(f));
  assert.equal(groupKey('2026-13-01T00:00:00.000Z'), 'older', 'an unreadable month');
  assert.deepEqual(Object.keys(groupedTerms([{ updatedAt: 'x' }])), GROUPS);
});

test("findByKey compares canonical texts even when an entry's text was set raw", () => {
  const a = addTerm({ term: 'React' });
  updateTerm(a.id, { term: '  \u201CReact\u201D ' });
  const cases = [
    ['React', 'term', a],
    ['react', 'term', null],
    ['React', 'code', null],
    ["'React'", 'term', a],
  ];
  for (const [text, cat, want] of cases) assert.equal(findByKey(text, cat), want, `${text} ${cat}`);
  assert.equal(findByKeyLoose('REACT', 'code'), a);
  const none = migrateTerm({ term: 'X' });
  none.categoryId = undefined;
  state.terms.push(none);
  assert.equal(findByKey('X', undefined), none);
  assert.equal(findByKey('X', ''), none);
});

test('findById in a long list: found wherever the entry has gone, whoever moved it', () => {
  const list = Array.from({ length: 3000 }, (_, i) => ({ id: `e${i}`, term: `t${i}` }));
  state.terms = list;
  assert.equal(findById('e2999').term, 't2999');
  assert.equal(findById('nowhere'), null);
  // moved in place, with no change through the state module
  list.reverse();
  assert.equal(findById('e2999'), list[0]);
  assert.equal(findById('e0'), list[2999]);
  const added = { id: 'new', term: 'added' };
  list.unshift(added);
  assert.equal(findById('new'), added);
  assert.equal(findById('e5').term, 't5');
  list[10] = { id: 'other', term: 'replaced in place' };
  assert.equal(findById('other').term, 'replaced in place');
  // another list altogether
  state.terms = list.slice(0, 2500);
  assert.equal(findById('e0'), null);
  assert.equal(findById('e2999').term, 't2999');
});

test('positions taken ahead in slices: finished, started again after a change, and every lookup right', () => {
  const list = Array.from({ length: 5000 }, (_, i) => ({ id: `e${i}`, term: `t${i}` }));
  state.terms = list;
  const left = [];
  for (let n = warmPositions(1500); n > 0; n = warmPositions(1500)) left.push(n);
  assert.deepEqual(left, [3500, 2000, 500]);
  assert.equal(warmPositions(1500), 0, 'nothing left once taken');
  assert.equal(findById('e4321'), list[4321]);
  // a change through the state module halfway: the slices start again on the list as it is now
  state.terms = list.slice();
  assert.equal(warmPositions(2000), 3000);
  const added = addTerm({ term: 'added halfway' });
  assert.equal(warmPositions(2000), state.terms.length - 2000, 'begun again after the change');
  while (warmPositions(2000) > 0);
  assert.equal(findById(added.id), added);
  for (const i of [0, 1, 2500, 4999]) assert.equal(findById(`e${i}`), list[i]);
  // moved in place afterwards, with no change through the module: still found
  state.terms.reverse();
  assert.equal(findById('e0'), list[0]);
  assert.equal(findById('nowhere'), null);
  // a short list needs none
  state.terms = list.slice(0, 10);
  assert.equal(warmPositions(1), 0);
});

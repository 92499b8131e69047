// The search records kept between keystrokes, the idle warm-up, the stamp views redraw from and
// the UI-state write that waits for typing to pause: each checked against the plain rule it
// stands for.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { searchListWith } from '../core/search.js';
import {
  state,
  searchTerms,
  sortTerms,
  warmSearch,
  dataStamp,
  placeStamp,
  nameStamp,
  addTerm,
  updateTerm,
  touchTerm,
  setTermVersion,
  removeTerm,
  saveTerms,
  saveUi,
  saveUiSoon,
  flushUi,
  saveTermsSoon,
  flushSaves,
  groupKey,
  UI_WRITE_DELAY_MS,
  withinRender,
  onStampMoved,
  loadAll,
  migrateTerm,
  warmPositions,
  findById,
} from '../core/state.js';
import { Store, KEYS, rowToTerm } from '../core/store.js';

beforeEach(() => {
  for (const k of Object.values(KEYS)) Store.local.removeItem(k);
  state.terms = [];
  state.ui = { selectedId: null, keyword: '', expanded: {} };
});

// The rule itself: one text of the entry's text and every section of `fields` and of every
// version, joined by single spaces, lower-cased; hits sorted pinned first, then newest first.
function reference(keyword) {
  const kw = String(keyword ?? '')
    .trim()
    .toLowerCase();
  const rec = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const hits = state.terms.filter((t) => {
    if (!kw) return true;
    const parts = [t.term ?? ''];
    if (rec(t.fields)) parts.push(...Object.values(t.fields));
    if (rec(t.versions)) for (const v of Object.values(t.versions)) if (rec(v)) parts.push(...Object.values(v));
    return parts.join(' ').toLowerCase().includes(kw);
  });
  const stamp = (t) => t.updatedAt || t.createdAt || '';
  return hits
    .map((t, i) => [t, i])
    .sort(([a, i], [b, j]) => {
      const pin = (b.pinned ? 1 : 0) - (a.pinned ? 1 : 0);
      if (pin) return pin;
      return stamp(a) < stamp(b) ? 1 : stamp(a) > stamp(b) ? -1 : i - j;
    })
    .map(([t]) => t);
}

function rng(seed) {
  let s = seed >>> 0;
  return () => ((s = (s * 1664525 + 1013904223) >>> 0), s / 4294967296);
}

const WORDS = ['Alpha', 'beta', 'GAMMA', 'δέλτα', 'Σίσυφος', '向量', '检索', 'a b', 'ab', 'b a', '', 'x', 'İstanbul'];

function seed(r, n) {
  const pick = (a) => a[Math.floor(r() * a.length)];
  const text = () => Array.from({ length: 1 + Math.floor(r() * 3) }, () => pick(WORDS)).join(pick([' ', '', '-']));
  for (let i = 0; i < n; i++) {
    const e = addTerm({ term: `${pick(WORDS) || 't'}${i}`, fields: { 定义: text(), 案例: text() } });
    e.updatedAt = new Date(Date.UTC(2024, 0, 1 + Math.floor(r() * 20))).toISOString();
    if (r() < 0.5) setTermVersion(e.id, 'en', { Definition: text() });
    if (r() < 0.2) e.pinned = true;
  }
}

// Changes of every kind the records must notice, made the way the program and the tests make them.
const CHANGES = [
  (r, t) => {
    t.fields.定义 = WORDS[Math.floor(r() * WORDS.length)];
  }, // in place
  (r, t) => {
    t.fields = { ...t.fields, 适用场景: 'Beta gamma' };
  }, // replaced
  (r, t) => {
    if (t.versions.en) t.versions.en.Extra = 'ALPHA b';
    else t.versions.fr = { x: 'a b' };
  }, // a version in place
  (r, t) => {
    t.term = `Renamed ${Math.floor(r() * 100)}`;
  },
  (r, t) => {
    delete t.fields.案例;
  },
  (r, t) => {
    t.fields = null;
  },
  (r, t) => {
    t.updatedAt = '2030-01-01T00:00:00.000Z';
  },
  (r, t) => {
    t.pinned = !t.pinned;
  },
  (r, t) => {
    removeTerm(t.id);
  },
  () => {
    addTerm({ term: 'Fresh entry', fields: { 定义: 'alpha beta' } });
  },
  () => {
    state.terms.reverse();
  },
  () => {
    state.terms = [...state.terms];
  },
];

test('searchTerms answers as the joined text does, through changes of every kind and narrowing keywords', () => {
  const r = rng(11);
  seed(r, 60);
  const keywords = [
    'a',
    'al',
    'alp',
    'alpha',
    'alpha ',
    ' b',
    'a b',
    'a  b',
    'b a',
    'σ',
    'ς',
    'i̇',
    '向',
    '向量',
    '-',
    'GAMMA',
    'zz',
    '',
  ];
  for (let round = 0; round < 40; round++) {
    for (const kw of keywords) assert.deepEqual(searchTerms(kw), reference(kw), `round ${round}, keyword "${kw}"`);
    const change = CHANGES[round % CHANGES.length];
    const target = state.terms[Math.floor(r() * state.terms.length)];
    if (target) change(r, target);
  }
});

test('sortTerms of the whole list follows changes of pin, timestamp and order', () => {
  const r = rng(5);
  seed(r, 30);
  const plain = (list) =>
    [...list].sort((a, b) => {
      const pin = (b.pinned ? 1 : 0) - (a.pinned ? 1 : 0);
      if (pin) return pin;
      const ta = a.updatedAt || a.createdAt || '';
      const tb = b.updatedAt || b.createdAt || '';
      return ta < tb ? 1 : ta > tb ? -1 : 0;
    });
  for (let round = 0; round < 12; round++) {
    const sorted = sortTerms(state.terms);
    assert.deepEqual(sorted, plain(state.terms));
    assert.notEqual(sorted, state.terms, 'a copy');
    CHANGES[(round * 5) % CHANGES.length](r, state.terms[round % state.terms.length]);
  }
});

test('the warm-up leaves every answer as it was, also when the list changes while it walks', () => {
  const r = rng(3);
  seed(r, 80);
  const keywords = ['alpha', 'a b', '向量', 'beta'];
  const before = keywords.map((kw) => reference(kw));
  let at = 0;
  let left = warmSearch(at, 16);
  assert.equal(left, 80 - 16);
  at += 16;
  // the list is replaced and an entry edited in place halfway through
  state.terms = [...state.terms];
  state.terms[3].fields.定义 = 'alpha beta 向量';
  while (left > 0) {
    left = warmSearch(at, 16);
    at += 16;
  }
  assert.equal(warmSearch(at, 16), 0, 'nothing left past the end');
  for (const kw of keywords) assert.deepEqual(searchTerms(kw), reference(kw), kw);
  assert.notDeepEqual(
    keywords.map((kw) => reference(kw)),
    before,
    'precondition: the edit changed some answer',
  );
});

// [what, change, dataStamp moves, placeStamp moves, nameStamp moves]; null: not asked
test('dataStamp moves with every change a list row or the home page shows, and only then; placeStamp and nameStamp with a move or a new name', () => {
  const a = addTerm({ term: 'A', fields: { 定义: 'x' } });
  addTerm({ term: 'B' });
  const cases = [
    ['nothing', () => {}, false, false, false],
    [
      'a section edited in place',
      () => {
        a.fields.定义 = 'y';
      },
      false,
      false,
      false,
    ],
    [
      'the text in place',
      () => {
        a.term = 'A2';
      },
      true,
      false,
      true,
    ],
    [
      'the view count in place',
      () => {
        a.viewCount += 1;
      },
      true,
      false,
      false,
    ],
    [
      'an error',
      () => {
        a.error = 'boom';
      },
      true,
      false,
      false,
    ],
    [
      'the category',
      () => {
        a.categoryId = 'code';
      },
      true,
      true,
      false,
    ],
    [
      'the order',
      () => {
        state.terms.reverse();
      },
      true,
      true,
      true,
    ],
    [
      'a new list with the same entries',
      () => {
        state.terms = [...state.terms];
      },
      false,
      false,
      false,
    ],
    ['a save', () => saveTerms({ snapshot: false }), true, false, false],
    ['updateTerm', () => updateTerm(a.id, { pinned: true }), true, true, false],
    ['touchTerm', () => touchTerm(a.id), true, false, false],
    ['setTermVersion', () => setTermVersion(a.id, 'en', { D: 'e' }), true, null, false],
    ['a removal', () => removeTerm(a.id), true, true, true],
    ['nothing again', () => {}, false, false, false],
  ];
  for (const [what, change, moves, moved, renamed] of cases) {
    const before = [dataStamp(), placeStamp(), nameStamp()];
    change();
    assert.equal(dataStamp() !== before[0], moves, what);
    if (moved !== null) assert.equal(placeStamp() !== before[1], moved, `${what}: placeStamp`);
    assert.equal(nameStamp() !== before[2], renamed, `${what}: nameStamp`);
    assert.equal(dataStamp(), dataStamp(), `${what}: stable while nothing changes`);
    assert.equal(placeStamp(), placeStamp(), `${what}: placeStamp stable`);
  }
});

test('saveUiSoon writes once typing pauses; flushUi and saveUi write at once, and only what waits', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const stored = () => JSON.parse(Store.local.getItem(KEYS.ui) ?? 'null');
  state.ui.keyword = 'v';
  saveUiSoon();
  state.ui.keyword = 've';
  saveUiSoon();
  assert.equal(stored(), null, 'nothing written during the burst');
  t.mock.timers.tick(UI_WRITE_DELAY_MS - 1);
  assert.equal(stored(), null);
  t.mock.timers.tick(1);
  assert.equal(stored().keyword, 've', 'one write after the pause, with the last value');

  Store.local.removeItem(KEYS.ui);
  state.ui.keyword = 'vec';
  saveUiSoon();
  flushUi();
  assert.equal(stored().keyword, 'vec', 'flushed at once (the page is going away)');
  Store.local.removeItem(KEYS.ui);
  flushUi();
  t.mock.timers.tick(UI_WRITE_DELAY_MS);
  assert.equal(stored(), null, 'nothing waited, so nothing more is written');

  state.ui.keyword = 'x';
  saveUiSoon();
  saveUi();
  Store.local.removeItem(KEYS.ui);
  t.mock.timers.tick(UI_WRITE_DELAY_MS);
  assert.equal(stored(), null, 'a full write takes the waiting one with it');
});

test("groupKey reads the program's own timestamps and other forms as before", () => {
  const now = new Date();
  const todayNoon = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 12);
  const cases = [
    [todayNoon.toISOString(), 'today'],
    ['2001-05-06T07:08:09.010Z', 'older'],
    ['2001-13-06T07:08:09.010Z', 'older'], // no 13th month: not a date at all
    ['2001-05-06T24:08:09.010Z', 'older'],
    ['2001-05-06 07:08:09', 'older'],
    [todayNoon.toISOString().replace('.000Z', 'Z'), 'today'],
    [todayNoon.toISOString().replace('T', 't'), 'today'], // not the program's form: read as a date
    ['', 'older'],
    [null, 'older'],
  ];
  for (const [stamp, group] of cases) assert.equal(groupKey(stamp), group, String(stamp));
});

test('saveTermsSoon writes the list once after a burst; a save or flushSaves in between takes it along', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const a = addTerm({ term: 'A' });
  const views = () => JSON.parse(Store.local.getItem(KEYS.terms) ?? '[]').find((e) => e.id === a.id)?.viewCount ?? null;
  const snapshots = () => Store.local.getItem(KEYS.snapshot);
  touchTerm(a.id);
  saveTermsSoon();
  touchTerm(a.id);
  saveTermsSoon();
  assert.equal(views(), null, 'nothing written during the burst');
  t.mock.timers.tick(UI_WRITE_DELAY_MS);
  assert.equal(views(), 3, 'one write with the last count');
  assert.equal(snapshots(), null, 'without a snapshot');

  touchTerm(a.id);
  saveTermsSoon();
  state.ui.keyword = 'k';
  saveUiSoon();
  flushSaves();
  assert.equal(views(), 4, 'flushed with the page going away');
  assert.equal(JSON.parse(Store.local.getItem(KEYS.ui)).keyword, 'k', 'the UI state too');

  touchTerm(a.id);
  saveTermsSoon();
  saveTerms({ snapshot: false });
  assert.equal(views(), 5);
  Store.local.removeItem(KEYS.terms);
  t.mock.timers.tick(UI_WRITE_DELAY_MS);
  assert.equal(views(), null, 'the waiting write went with the save in between');
});

test('within one render the stamp is worked out once; a change through the module still moves it', () => {
  const a = addTerm({ term: 'A' });
  const seen = [];
  withinRender(() => {
    seen.push(dataStamp());
    a.viewCount = 99; // in place: not seen until the render is over
    seen.push(dataStamp());
    touchTerm(a.id); // through the module: seen at once
    seen.push(dataStamp());
  });
  assert.equal(seen[0], seen[1]);
  assert.notEqual(seen[2], seen[1]);
  const after = dataStamp();
  a.viewCount = 5;
  assert.notEqual(dataStamp(), after, 'outside a render an in-place change is seen');
});

test('a render after what changes no entry takes the stamps as last walked, and walks once drawn', async () => {
  const a = addTerm({ term: 'A' });
  addTerm({ term: 'B' });
  let moved = 0;
  onStampMoved(() => moved++);
  const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
  try {
    const walked = dataStamp();
    withinRender(() => dataStamp(), { asWalked: true });
    await turn();
    assert.equal(moved, 0, 'nothing changed: no second render');

    a.viewCount = 7; // in place, with no render of its own
    assert.equal(
      withinRender(() => dataStamp(), { asWalked: true }),
      walked,
      'not walked before the frame',
    );
    await turn();
    assert.equal(moved, 1, 'the walk after the frame found the change and asks for a render');
    assert.notEqual(dataStamp(), walked);

    // a change through the module, or a list replaced, is walked at once
    let before = dataStamp();
    touchTerm(a.id);
    assert.notEqual(
      withinRender(() => dataStamp(), { asWalked: true }),
      before,
    );
    before = dataStamp();
    state.terms = state.terms.map((t) => ({ ...t }));
    assert.notEqual(
      withinRender(() => dataStamp(), { asWalked: true }),
      before,
    );
    await turn();
    assert.equal(moved, 1);
  } finally {
    onStampMoved(() => {});
  }
});

test('a view counted just after a walk moves the stamp at once, and the next walk agrees', async () => {
  const a = addTerm({ term: 'A' });
  const b = addTerm({ term: 'B' });
  let moved = 0;
  onStampMoved(() => moved++);
  const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
  try {
    let walked = dataStamp();
    touchTerm(a.id);
    const drawn = withinRender(() => dataStamp(), { asWalked: true });
    assert.notEqual(drawn, walked, 'the count is drawn at once');
    await turn();
    assert.equal(moved, 0, 'the walk after the frame finds nothing more');
    assert.equal(dataStamp(), drawn);

    walked = dataStamp();
    b.term = 'B2'; // in place, with no render of its own
    touchTerm(a.id);
    const counted = withinRender(() => dataStamp(), { asWalked: true });
    assert.notEqual(counted, walked);
    await turn();
    assert.equal(moved, 1, 'the name changed in place is found after the frame');
    assert.notEqual(dataStamp(), counted);
  } finally {
    onStampMoved(() => {});
  }
});

// Rows of the database, as the storage adapter hands them over after loading.
const dbRow = (id, term, extra = {}) => ({
  id,
  term,
  category_id: 'term',
  lang: 'zh',
  fields: '{"定义":"d","案例":"e"}',
  versions: '{"zh":{"定义":"d","案例":"e"},"en":{"Definition":"dd"}}',
  version_meta: '{}',
  tags: '["a"]',
  pinned: 0,
  created_at: '2026-01-01T00:00:00.000Z',
  updated_at: '2026-01-02T00:00:00.000Z',
  last_viewed_at: null,
  view_count: 2,
  generation_ms: 100,
  usage: '{"total_tokens":7}',
  error: null,
  ...extra,
});

test('loadAll keeps entries built from rows unparsed, and a read gives what migrateTerm gives', () => {
  const rows = [
    ['plain', dbRow('a', 'Alpha')],
    ['no main version', dbRow('b', 'Beta', { versions: '{"en":{"Definition":"x"}}' })],
    ['empty main version', dbRow('c', 'Gamma', { versions: '{"zh":{}}' })],
    [
      'sections not a record',
      dbRow('d', 'Delta', { fields: '[1,2]', versions: 'null', version_meta: '3', tags: '{"a":1}', usage: '0' }),
    ],
    ['text not JSON', dbRow('e', 'Eps', { fields: '{', versions: '{' })],
    ['text to clean', dbRow('f', '  “Zeta”  ')],
    [
      'missing plain members',
      dbRow('g', 'Eta', {
        category_id: '',
        lang: '',
        last_viewed_at: '',
        view_count: null,
        generation_ms: undefined,
        error: '',
      }),
    ],
    [
      'english entry without its version',
      dbRow('h', 'Theta', { lang: 'en', fields: '{"Definition":"t"}', versions: '{}' }),
    ],
  ];
  const refused = dbRow('x', '  “”  ');
  const entries = [...rows.map(([, r]) => rowToTerm(r)), rowToTerm(refused)];
  const original = Store.get;
  Store.get = (key, fallback) => (key === KEYS.terms ? entries : original.call(Store, key, fallback));
  try {
    loadAll();
  } finally {
    Store.get = original;
  }
  assert.equal(state.terms.length, rows.length, 'an entry without text is refused');
  const unread = (t, m) => typeof Object.getOwnPropertyDescriptor(t, m)?.get === 'function';
  rows.forEach(([what], i) => {
    const t = state.terms[i];
    assert.equal(t, entries[i], `${what}: the same object`);
    assert.ok(
      ['fields', 'versions', 'versionMeta', 'tags', 'usage'].every((m) => unread(t, m)),
      `${what}: nothing parsed`,
    );
  });
  // searching (and the warm-up) reads sections without counting as a read, and answers as the rule does
  // (a keyword with a blank reads the entries holding all its words: across pieces the text must be exact)
  const keywords = ['d', 'x', 'dd', 'zeta', 't', 'd e', 'theta t'];
  warmSearch(0, state.terms.length);
  const answers = keywords.slice(0, 5).map((kw) => searchTerms(kw).map((t) => t.id));
  assert.ok(
    state.terms.every((t) => unread(t, 'fields') && unread(t, 'versions')),
    'searching parses for itself only',
  );
  answers.push(...keywords.slice(5).map((kw) => searchTerms(kw).map((t) => t.id)));
  keywords.forEach((kw, i) =>
    assert.deepStrictEqual(
      answers[i],
      reference(kw).map((t) => t.id),
      kw,
    ),
  );
  rows.forEach(([what, r], i) => {
    const want = migrateTerm(JSON.parse(JSON.stringify(rowToTerm(r))));
    const got = JSON.parse(JSON.stringify(state.terms[i]));
    // a missing time becomes the time of loading on both sides
    for (const e of [want, got])
      for (const [k, col] of [
        ['createdAt', 'created_at'],
        ['updatedAt', 'updated_at'],
      ])
        if (e[k] !== r[col]) e[k] = 'now';
    assert.deepStrictEqual(got, want, what);
  });
});

test('a write that waited shows nothing new to the views: the stamp moved when the view was counted', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const a = addTerm({ term: 'A' });
  touchTerm(a.id);
  saveTermsSoon();
  const counted = dataStamp();
  t.mock.timers.tick(UI_WRITE_DELAY_MS);
  assert.equal(JSON.parse(Store.local.getItem(KEYS.terms))[0].viewCount, 2, 'written');
  assert.equal(dataStamp(), counted, 'no redraw for the write alone');
  saveTerms({ snapshot: false });
  assert.notEqual(dataStamp(), counted, 'a save made by an action still does');
});

test('answers that place the same entries hand out one array, until an entry at a place is replaced', () => {
  const at = (i) => new Date(Date.UTC(2026, 0, 1 + i)).toISOString();
  const list = Array.from({ length: 40 }, (_, i) => ({
    id: `e${i}`,
    term: `t${i}`,
    createdAt: at(i),
    updatedAt: at(i),
  }));
  const known = { changes: 'one', hasTexts: () => false, textsFilled: () => 0 };
  const asStored = () => true;
  const ask = (...ids) => searchListWith(list, 'kw', new Set(ids), asStored, known);
  const first = ask('e3', 'e30', 'e7');
  assert.deepEqual(
    first.map((t) => t.id),
    ['e30', 'e7', 'e3'],
  );
  assert.equal(ask('e7', 'e3', 'e30'), first, 'another answer, the same entries: the same array');
  assert.notEqual(ask('e3', 'e7'), first, 'other entries: another array');
  const again = ask('e30', 'e3', 'e7');
  assert.equal(ask('e30', 'e7', 'e3'), again);
  // the same place and text, another object: the array holds the entry the list holds now
  const before = list[7];
  list[7] = { ...list[7] };
  const after = ask('e3', 'e30', 'e7');
  assert.notEqual(after, again);
  assert.equal(after[1], list[7]);
  assert.equal(again[1], before, 'the array handed out before is left as it was');
});

for (const taken of ['ahead while idle', 'by a lookup'])
  test(`positions taken ${taken}: a search places its hits by them, and sees entries moved since`, () => {
    const day = Date.UTC(2026, 0, 1);
    const list = Array.from({ length: 3000 }, (_, i) =>
      migrateTerm({ id: `e${i}`, term: `t${i}`, createdAt: new Date(day + i * 60000).toISOString() }),
    );
    state.terms = list;
    if (taken === 'by a lookup') assert.equal(findById('e2999'), list[2999]);
    else while (warmPositions(1000) > 0);
    const known = { changes: 'taken', hasTexts: () => false, textsFilled: () => 0 };
    const ids = (found) => found.map((t) => t.id);
    const want = (hits) => ids(sortTerms(list.slice()).filter((t) => hits.has(t.id)));
    // few hits (placed one by one) and many (one walk over the order)
    const few = new Set(['e5', 'e2990', 'e100', 'e7', 'e2999']);
    const many = new Set(list.filter((_, i) => i % 3 === 0).map((t) => t.id));
    for (const hits of [few, many])
      assert.deepEqual(ids(searchListWith(list, 'kw', hits, () => true, known)), want(hits));
    // moved in place since, with no change through the state module: two entries swapped, one copied
    [list[5], list[2990]] = [list[2990], list[5]];
    list[100] = { ...list[100] };
    const moved = { ...known, changes: 'moved' };
    for (const hits of [few, new Set(many).add('e5').add('e100')]) {
      const found = searchListWith(list, 'kw', hits, () => true, moved);
      assert.deepEqual(ids(found), want(hits));
      assert.equal(
        found.find((t) => t.id === 'e100'),
        list[100],
        'the entry the list holds now',
      );
    }
  });

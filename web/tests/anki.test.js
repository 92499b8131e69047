// Entries as Anki notes: GUIDs, decks, the card HTML and the tab-separated file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ankiGuid,
  ankiDeck,
  ankiNote,
  ankiNotes,
  ankiText,
  cardHtml,
  ankiCollection,
  ankiDeckId,
  ANKI_FIELDS,
  ANKI_MODEL_ID,
} from '../core/anki.js';
import { migrateTerm } from '../core/record.js';
import { htmlFaults } from './support/anki-html.js';

const label = (id) => ({ term: '术语', code: 'Code::Lang' })[id] ?? id;

const entry = (over = {}) =>
  migrateTerm({
    id: 'e1',
    term: 'Kubernetes',
    categoryId: 'term',
    lang: 'zh',
    versions: { zh: { 定义: '容器编排平台' }, en: { Definition: 'A container orchestrator.' } },
    source: { sentence: 'Kubernetes schedules containers.', articleId: 'a1', title: 'T', url: '' },
    ...over,
  });

test('GUIDs come from the entry id: the same in every export, different for different ids', () => {
  // pinned: a changed derivation would duplicate every note a user imported before
  assert.equal(ankiGuid('e1'), ankiGuid('e1'));
  assert.equal(ankiGuid('e1'), 'JbcHOVzxyVB'); // FNV-1a 64 of "vorlen:e1", base 62
  const ids = Array.from({ length: 2000 }, (_, i) => `id-${i}`);
  const guids = new Set(ids.map(ankiGuid));
  assert.equal(guids.size, ids.length);
  for (const g of guids) assert.match(g, /^[0-9A-Za-z]{1,11}$/);
  assert.notEqual(ankiGuid('中文'), ankiGuid('英文'));
});

test('decks sit under the program by category; a label cannot nest deeper', () => {
  assert.equal(ankiDeck('术语'), '墨匣::术语');
  assert.equal(ankiDeck('Code::Lang'), '墨匣::Code:Lang');
  assert.equal(ankiDeck('a\tb\n'), '墨匣::a b');
  assert.equal(ankiDeck(''), '墨匣');
});

test('a note has the five fields: the card in the interface language first, then the other one', () => {
  const zh = ankiNote(entry(), { lang: 'zh', label });
  assert.equal(ANKI_FIELDS.length, 5);
  assert.deepEqual(zh.fields, [
    'Kubernetes',
    '术语',
    '<h3>定义</h3><p class="md-p">容器编排平台</p>',
    '<h3>Definition</h3><p class="md-p">A container orchestrator.</p>',
    'Kubernetes schedules containers.',
  ]);
  assert.deepEqual(zh.deck, '墨匣::术语');
  assert.equal(zh.guid, ankiGuid('e1'));
  const en = ankiNote(entry(), { lang: 'en', label });
  assert.equal(en.fields[2], zh.fields[3]);
  assert.equal(en.fields[3], zh.fields[2]);
  // one language only, no source (a typed card)
  const typed = ankiNote(entry({ versions: {}, fields: { 定义: 'x' }, source: null }), { lang: 'en', label });
  assert.deepEqual(typed.fields.slice(2), ['<h3>定义</h3><p class="md-p">x</p>', '', '']);
});

test('the card HTML holds only what the renderer emits, whatever the entry says', () => {
  const hostile = entry({
    term: '<img src=x onerror=alert(1)>',
    versions: {
      zh: {
        '<script>x</script>': '<script>alert(1)</script> [a](javascript:alert(1)) <b onclick="x">b</b>',
        列表: '- one\n- two\n\n1. a\n2. b\n\n```js\nlet a = "<x>";\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> quote **bold** `code` [ok](https://example.org)',
      },
    },
    source: { sentence: '"<svg onload=x>"' },
  });
  const note = ankiNote(hostile, { lang: 'zh', label: () => '<i>cat</i>' });
  for (const field of note.fields) assert.deepEqual(htmlFaults(field), [], field);
  assert.match(note.fields[2], /<a [^>]*href="https:\/\/example\.org"/, 'safe links stay links');
  assert.ok(!note.fields.join('').includes('<script'));
  assert.ok(htmlFaults('<img src=x onerror=alert(1)>').length > 0, 'the checker itself sees a fault');
});

test('the tab-separated file: Anki headers, one line per note, tabs and breaks as references', () => {
  const notes = ankiNotes(
    [
      entry(),
      entry({ id: 'e2', term: 'Tab\there', categoryId: 'code', versions: { zh: { 定义: '```\na\tb\nc\n```' } } }),
    ],
    { lang: 'zh', label },
  );
  const text = ankiText(notes);
  assert.ok(text.endsWith('\n'));
  const lines = text.slice(0, -1).split('\n');
  assert.deepEqual(lines.slice(0, 7), [
    '#separator:tab',
    '#html:true',
    '#notetype:墨匣',
    '#deck:墨匣',
    '#guid column:1',
    '#deck column:2',
    '#columns:GUID\tDeck\tTerm\tCategory\tCard\tCard (other language)\tSource sentence',
  ]);
  assert.equal(lines.length, 9);
  const rows = lines.slice(7).map((l) => l.split('\t'));
  for (const r of rows) assert.equal(r.length, 7);
  assert.deepEqual(
    rows.map((r) => r.slice(0, 3)),
    [
      [ankiGuid('e1'), '墨匣::术语', 'Kubernetes'],
      [ankiGuid('e2'), '墨匣::Code:Lang', 'Tab here'],
    ],
  );
  assert.equal(rows[1][4], '<h3>定义</h3><pre class="md-pre"><code>a&#9;b&#10;c</code></pre>');
  // the same entries give the same file
  assert.equal(
    ankiText(ankiNotes([entry()], { lang: 'zh', label })),
    ankiText(ankiNotes([entry()], { lang: 'zh', label })),
  );
});

test('empty and odd sections are left out of the card', () => {
  assert.equal(cardHtml({ a: '', b: null, c: '  ' }), '');
  assert.equal(cardHtml(null), '');
  assert.equal(cardHtml({ 'x & y': 'z' }), '<h3>x &amp; y</h3><p class="md-p">z</p>');
});

test('exports take the whole glossary, the search result or one category', async () => {
  const { state } = await import('../core/state.js');
  const { setLang } = await import('../core/i18n.js');
  const app = await import('../app.js');
  const downloads = [];
  const toasts = [];
  app.usePage({ download: (name, text, type) => downloads.push({ name, text, type }), toast: (m) => toasts.push(m) });
  setLang('en');
  state.terms = [
    entry({ id: 'k', term: 'Kubernetes' }),
    entry({ id: 'd', term: 'Docker', source: null }),
    entry({ id: 'r', term: 'Rust', categoryId: 'code' }),
  ];
  state.ui.keyword = 'docker';
  const scopes = app.ankiScopes();
  assert.deepEqual(
    scopes.map((s) => [s.key, s.count]),
    [
      ['all', 3],
      ['search', 1],
      ['cat:term', 2],
      ['cat:code', 1],
    ],
  );
  const termsOf = (text) =>
    text
      .trim()
      .split('\n')
      .filter((l) => !l.startsWith('#'))
      .map((l) => l.split('\t')[2])
      .sort();
  const cases = [
    ['all', ['Docker', 'Kubernetes', 'Rust']],
    ['search', ['Docker']],
    ['cat:code', ['Rust']],
  ];
  for (const [scope, terms] of cases) {
    downloads.length = 0;
    const name = app.exportAnkiText(scope);
    assert.match(name, /^vorlen-\d{4}-\d{2}-\d{2}-anki\.txt$/);
    assert.equal(downloads.length, 1);
    assert.equal(downloads[0].name, name);
    assert.deepEqual(termsOf(downloads[0].text), terms, scope);
  }
  downloads.length = 0;
  assert.equal(app.exportAnkiText('cat:none'), null);
  assert.equal(downloads.length, 0);
  assert.equal(toasts.at(-1), 'There are no entries in this scope');
  state.ui.keyword = '';
  assert.ok(!app.ankiScopes().some((s) => s.key === 'search'), 'no search, no search scope');
  state.terms = [];
  setLang('zh');
});

test('the package description: one note type of five fields, decks by category, one new card each', () => {
  const created = '2026-01-01T00:00:00.000Z';
  const entries = [
    entry({ id: 'a', createdAt: created }),
    entry({ id: 'b', createdAt: created, categoryId: 'code' }),
    entry({ id: 'c', createdAt: 'not a date' }),
  ];
  const now = Date.parse('2026-03-04T05:06:07.000Z');
  const d = ankiCollection(ankiNotes(entries, { lang: 'zh', label }), now);
  const model = d.col.models[ANKI_MODEL_ID];
  assert.deepEqual(
    model.flds.map((f) => [f.name, f.ord]),
    ANKI_FIELDS.map((name, i) => [name, i]),
  );
  assert.equal(model.tmpls.length, 1);
  assert.match(model.tmpls[0].afmt, /\{\{Source sentence\}\}/);
  assert.match(model.css, /\.nightMode/, 'dark colours in night mode');
  assert.equal(d.col.conf.curModel, ANKI_MODEL_ID);
  assert.deepEqual(Object.keys(d.col.dconf), ['1']);
  assert.deepEqual(
    Object.values(d.col.decks)
      .map((x) => x.name)
      .sort(),
    ['Default', '墨匣', '墨匣::Code:Lang', '墨匣::术语'],
  );
  for (const [id, deck] of Object.entries(d.col.decks)) assert.equal(String(deck.id), id);
  assert.deepEqual(
    d.notes.map((n) => [n.guid, n.did, n.due, n.mid]),
    [
      [ankiGuid('a'), ankiDeckId('墨匣::术语'), 1, ANKI_MODEL_ID],
      [ankiGuid('b'), ankiDeckId('墨匣::Code:Lang'), 2, ANKI_MODEL_ID],
      [ankiGuid('c'), ankiDeckId('墨匣::术语'), 3, ANKI_MODEL_ID],
    ],
  );
  // ids are creation times, kept unique; an entry without one takes the export's time
  assert.deepEqual(
    d.notes.map((n) => n.id),
    [Date.parse(created), Date.parse(created) + 1, now],
  );
  assert.equal(d.col.crt, Date.parse('2026-03-04T00:00:00.000Z') / 1000);
  // the same entries later: the same GUIDs and decks
  const again = ankiCollection(ankiNotes(entries, { lang: 'zh', label }), now + 86400000);
  assert.deepEqual(
    again.notes.map((n) => [n.guid, n.did]),
    d.notes.map((n) => [n.guid, n.did]),
  );
});

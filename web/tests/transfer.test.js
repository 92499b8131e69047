import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import {
  exportJSONText,
  exportRecord,
  exportFileName,
  utcDate,
  exportMarkdownText,
  decodeImport,
  parseImport,
  mergeImport,
  failedTerms,
  FAILED_FILE,
} from '../core/transfer.js';
import { createTransfer } from '../app/transfer.js';
import { state, sortTerms, migrateTerm } from '../core/state.js';
import { Store, KEYS } from '../core/store.js';
import { setLang } from '../core/i18n.js';
import { defaultCategories } from '../core/categories.js';
import { ENTRY_MEMBERS } from './support/entries.js';

const TERM_ORDER = ENTRY_MEMBERS;

function entry(over = {}) {
  return migrateTerm({
    id: over.id || `id-${over.term}`,
    term: 'Alpha',
    categoryId: 'term',
    lang: 'zh',
    fields: { 定义: 'D' },
    createdAt: '2026-01-01T00:00:00.000Z',
    updatedAt: '2026-01-01T00:00:00.000Z',
    viewCount: 1,
    ...over,
  });
}

describe('JSON export', () => {
  test('an empty glossary exports an empty array', () => {
    assert.equal(exportJSONText([]), '[]');
  });

  test('members come in Term order with two-space indentation and no final line feed', () => {
    const shuffled = {
      error: null,
      usage: { prompt_tokens: 1, completion_tokens: 2, total_tokens: 3, cached: 9 },
      term: 'Zeta',
      id: 'z1',
      deleted_at: '2026-01-01',
      dirty: 1,
      lang: 'en',
      categoryId: 'code',
      fields: { Definition: 'x' },
      versions: { en: { Definition: 'x' } },
      versionMeta: {},
      tags: ['a'],
      pinned: true,
      createdAt: 'c',
      updatedAt: 'u',
      lastViewedAt: null,
      viewCount: 0,
      generationMs: 12,
    };
    const text = exportJSONText([shuffled]);
    assert.ok(!text.endsWith('\n'));
    const parsed = JSON.parse(text);
    assert.deepEqual(Object.keys(parsed[0]), TERM_ORDER);
    assert.equal(parsed[0].usage.cached, 9, 'usage keeps what the service reported');
    assert.equal(text, JSON.stringify([exportRecord(shuffled)], null, 2));
    assert.match(text, /^\[\n  \{\n    "id": "z1",\n    "term": "Zeta",/);
  });

  test('absent optional members are written as their defaults, not left out', () => {
    const rec = exportRecord({ id: 'a', term: 'A', createdAt: 'c', updatedAt: 'u' });
    assert.deepEqual(Object.keys(rec), TERM_ORDER);
    assert.deepEqual(
      [
        rec.categoryId,
        rec.lang,
        rec.fields,
        rec.tags,
        rec.pinned,
        rec.lastViewedAt,
        rec.viewCount,
        rec.generationMs,
        rec.usage,
        rec.error,
      ],
      ['term', 'zh', {}, [], false, null, 0, null, null, null],
    );
  });
});

describe('file names', () => {
  test('the date is the UTC date, also when the local date has moved on', () => {
    const before = process.env.TZ;
    process.env.TZ = 'Asia/Shanghai';
    try {
      const lateUtc = new Date('2026-03-01T23:30:00.000Z');
      assert.equal(lateUtc.getDate(), 2, 'local date is already the next day');
      assert.equal(utcDate(lateUtc), '2026-03-01');
      assert.equal(exportFileName('json', lateUtc), 'vorlen-2026-03-01.json');
      assert.equal(exportFileName('md', new Date('2026-12-31T00:00:00.000Z')), 'vorlen-2026-12-31.md');
    } finally {
      if (before === undefined) delete process.env.TZ;
      else process.env.TZ = before;
    }
  });
});

describe('Markdown export', () => {
  test('layout line by line: sorted, blank sections and translations left out', () => {
    const old = entry({
      term: 'Old pinned',
      pinned: true,
      updatedAt: '2020-01-01T00:00:00.000Z',
      fields: { 定义: 'first', 案例: '   ' },
    });
    const fresh = entry({
      term: 'Fresh',
      categoryId: 'concept',
      updatedAt: '2026-05-01T00:00:00.000Z',
      fields: { 定义: 'line one\nline two', 通俗解释: 'plain' },
      versions: { zh: { 定义: 'line one\nline two', 通俗解释: 'plain' }, en: { Definition: 'ENGLISH' } },
    });
    const middle = entry({ term: 'Middle', updatedAt: '2025-01-01T00:00:00.000Z', fields: {} });
    const labels = { term: '术语', concept: '概念' };
    const text = exportMarkdownText(sortTerms([middle, fresh, old]), {
      title: '墨匣',
      stamp: '2026/5/1 08:00:00',
      label: (id) => labels[id],
    });
    assert.deepEqual(text.split('\n'), [
      '# 墨匣',
      '',
      '2026/5/1 08:00:00',
      '',
      '## Old pinned',
      '',
      '> 术语',
      '',
      '### 定义',
      '',
      'first',
      '',
      '---',
      '',
      '## Fresh',
      '',
      '> 概念',
      '',
      '### 定义',
      '',
      'line one',
      'line two',
      '',
      '### 通俗解释',
      '',
      'plain',
      '',
      '---',
      '',
      '## Middle',
      '',
      '> 术语',
      '',
      '---',
      '',
      '',
    ]);
    assert.ok(!text.includes('ENGLISH'));
  });
});

describe('import parsing', () => {
  const table = [
    ['a top-level object', '{"term":"A"}', 'not an array'],
    ['a top-level string', '"x"', 'not an array'],
    ['null', 'null', 'not an array'],
  ];
  for (const [name, input, msg] of table) {
    test(`${name} fails with "${msg}"`, () => {
      assert.throws(() => parseImport(input), { message: msg });
    });
  }

  test("unreadable JSON fails with the parser's own message", () => {
    let expected;
    try {
      JSON.parse('[{"term": }]');
    } catch (e) {
      expected = e.message;
    }
    assert.throws(() => parseImport('[{"term": }]'), { message: expected });
  });

  test('UTF-8 decodes (byte order mark dropped); other encodings are refused', () => {
    const utf8 = new TextEncoder().encode('\uFEFF[{"term":"中文"}]');
    assert.deepEqual(parseImport(decodeImport(utf8)), [{ term: '中文' }]);
    // "中文" in GB18030, a common encoding for exported Chinese text
    const gbk = Uint8Array.from([0x5b, 0x22, 0xd6, 0xd0, 0xce, 0xc4, 0x22, 0x5d]);
    assert.throws(() => decodeImport(gbk), TypeError);
    assert.throws(() => decodeImport(Uint8Array.from([0x5b, 0xff, 0xfe, 0x5d])), TypeError);
  });
});

describe('import merging', () => {
  test('importing an export of the same glossary adds nothing', () => {
    const list = [entry({ term: 'A' }), entry({ term: 'B', categoryId: 'code' })];
    const again = parseImport(exportJSONText(list));
    assert.equal(mergeImport(list, again).length, 0);
  });

  test('keys are compared on canonical text, case and category, including within the file', () => {
    const existing = [entry({ term: 'React', id: 'r1' })];
    const added = mergeImport(existing, [
      { term: '  “React” ', categoryId: 'term' }, // same key after normalizing
      { term: 'react', categoryId: 'term' }, // other case: a new entry
      { term: 'React', categoryId: 'code' }, // other category: a new entry
      { term: 'Vue', fields: { 定义: 'first' } },
      { term: 'Vue', fields: { 定义: 'second' } }, // duplicate within the file
      { term: '   ' }, // no text: skipped silently
      { fields: { 定义: 'x' } },
      null,
      42,
      'text',
    ]);
    assert.deepEqual(
      added.map((e) => [e.term, e.categoryId]),
      [
        ['react', 'term'],
        ['React', 'code'],
        ['Vue', 'term'],
      ],
    );
    assert.equal(added[2].fields.定义, 'first');
    assert.equal(existing.length, 1, 'the glossary itself is not touched');
  });

  test('legacy records become entries with sections, keeping their timestamps and counters', () => {
    const [e] = mergeImport(
      [],
      [
        {
          term: 'Entropy',
          tab: 'concept',
          definition: 'D',
          simple_explain: 'S',
          view_count: 3,
          created_at: '2019-02-03T04:05:06.000Z',
        },
      ],
    );
    assert.equal(e.categoryId, 'concept');
    assert.deepEqual(e.fields, { 定义: 'D', 通俗解释: 'S' });
    assert.deepEqual(e.versions, { zh: { 定义: 'D', 通俗解释: 'S' } });
    assert.equal(e.viewCount, 3);
    assert.equal(e.createdAt, '2019-02-03T04:05:06.000Z');
    assert.equal(e.updatedAt, '2019-02-03T04:05:06.000Z');
  });

  test('imported entries keep their ids; an id taken by another entry is replaced', () => {
    const existing = [entry({ term: 'A', id: 'same' })];
    const added = mergeImport(existing, [
      { id: 'keep', term: 'B', viewCount: 7, createdAt: '2001-01-01T00:00:00.000Z' },
      { id: 'same', term: 'C' },
      { id: 'keep', term: 'D' },
    ]);
    assert.equal(added[0].id, 'keep');
    assert.equal(added[0].viewCount, 7);
    assert.equal(added[0].createdAt, '2001-01-01T00:00:00.000Z');
    const ids = new Set([...existing, ...added].map((e) => e.id));
    assert.equal(ids.size, 4, 'ids stay unique');
    assert.match(added[1].id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

describe('failed terms', () => {
  test('only failed items, in job order', () => {
    assert.deepEqual(failedTerms(null), []);
    assert.deepEqual(failedTerms({ items: [] }), []);
    assert.deepEqual(
      failedTerms({
        items: [
          { term: 'a', status: 'failed' },
          { term: 'b', status: 'done' },
          { term: 'c', status: 'failed' },
          { term: 'd', status: 'waiting' },
        ],
      }),
      ['a', 'c'],
    );
  });
});

describe('controller operations', () => {
  let io;
  let confirmAnswer;
  beforeEach(() => {
    setLang('zh');
    state.terms = [];
    state.categories = defaultCategories();
    state.ui.selectedId = null;
    state.job = null;
    Store.remove(KEYS.terms);
    Store.remove(KEYS.snapshot);
    confirmAnswer = true;
    io = {
      downloads: [],
      toasts: [],
      renders: 0,
      confirms: [],
      render() {
        io.renders++;
      },
      toast(msg, ms) {
        io.toasts.push([msg, ms]);
      },
      async confirm(opts) {
        io.confirms.push(opts);
        return confirmAnswer;
      },
      download(name, text, type) {
        io.downloads.push({ name, text, type });
      },
    };
  });

  function seed(list) {
    state.terms = list;
    Store.set(KEYS.terms, list);
  }

  test('exportJSON downloads the list in list order and names the file in the toast', () => {
    seed([entry({ term: 'B' }), entry({ term: 'A' })]);
    const ops = createTransfer(io);
    const name = ops.exportJSON();
    assert.match(name, /^vorlen-\d{4}-\d{2}-\d{2}\.json$/);
    const [d] = io.downloads;
    assert.equal(d.name, name);
    assert.equal(d.type, 'application/json');
    assert.deepEqual(
      JSON.parse(d.text).map((r) => r.term),
      ['B', 'A'],
    );
    assert.deepEqual(io.toasts, [[`已导出到系统「下载」文件夹：${name}`, 3600]]);
  });

  test('exportMarkdown uses the UI language for the title and category labels', () => {
    setLang('en');
    seed([entry({ term: 'A', categoryId: 'concept' })]);
    const ops = createTransfer(io);
    const name = ops.exportMarkdown();
    const [d] = io.downloads;
    assert.match(name, /^vorlen-\d{4}-\d{2}-\d{2}\.md$/);
    assert.equal(d.type, 'text/markdown');
    const lines = d.text.split('\n');
    assert.equal(lines[0], '# Vorlen');
    assert.ok(lines[2].length > 0, 'local date and time');
    assert.deepEqual(lines.slice(4, 7), ['## A', '', '> Concepts']);
    assert.deepEqual(io.toasts, [[`Exported to your Downloads folder: ${name}`, 3600]]);
  });

  const fileOf = (text) => new Blob([text]);

  test('import appends new entries at the end, counts them and takes a snapshot of the list before', async () => {
    seed([entry({ term: 'A' })]);
    const ops = createTransfer(io);
    const n = await ops.importJSONFile(fileOf(JSON.stringify([{ term: 'B' }, { term: 'A' }, { term: 'B' }])));
    assert.equal(n, 1);
    assert.deepEqual(
      state.terms.map((e) => e.term),
      ['A', 'B'],
    );
    assert.deepEqual(
      Store.get(KEYS.terms).map((e) => e.term),
      ['A', 'B'],
    );
    assert.equal(Store.snapshotInfo().count, 1, 'snapshot is the glossary before the import');
    assert.deepEqual(io.toasts, [['导入成功 1 条', 2000]]);
    assert.equal(io.renders, 1);
  });

  test('round trip through the export adds 0 and still reports it', async () => {
    seed([entry({ term: 'A' }), entry({ term: 'B' })]);
    const ops = createTransfer(io);
    ops.exportJSON();
    io.toasts = [];
    assert.equal(await ops.importJSONFile(fileOf(io.downloads[0].text)), 0);
    assert.equal(state.terms.length, 2);
    assert.deepEqual(io.toasts, [['导入成功 0 条', 2000]]);
  });

  const failures = [
    ['a top-level object', new TextEncoder().encode('{"a":1}'), 'not an array'],
    ['unreadable JSON', new TextEncoder().encode('[1,'), null],
    ['a file that is not UTF-8', Uint8Array.from([0x5b, 0x22, 0xd6, 0xd0, 0x22, 0x5d]), null],
  ];
  for (const [name, bytes, msg] of failures) {
    test(`import of ${name} changes nothing and reports the reason`, async () => {
      seed([entry({ term: 'A' })]);
      const before = JSON.stringify(state.terms);
      const ops = createTransfer(io);
      assert.equal(await ops.importJSONFile(new Blob([bytes])), null);
      assert.equal(JSON.stringify(state.terms), before);
      assert.equal(Store.snapshotInfo(), null);
      assert.equal(io.toasts.length, 1);
      const [text, ms] = io.toasts[0];
      assert.equal(ms, 3000);
      assert.ok(text.startsWith('导入失败：'));
      const reason = text.slice('导入失败：'.length);
      if (msg) assert.equal(reason, msg);
      else assert.ok(reason.length > 0);
      assert.equal(io.renders, 0);
    });
  }

  test('an import the page storage refuses is reported as failed and leaves the glossary as it was', async (t) => {
    seed([entry({ term: 'A' })]);
    const storage = Store.local;
    const setItem = storage.setItem;
    t.after(() => {
      storage.setItem = setItem;
    });
    storage.setItem = function (key, value) {
      if (key === KEYS.terms) throw new Error('QuotaExceededError');
      return setItem.call(this, key, value);
    };
    const errors = console.error;
    console.error = () => {};
    t.after(() => {
      console.error = errors;
    });
    const ops = createTransfer(io);
    assert.equal(await ops.importJSONFile(fileOf(JSON.stringify([{ term: 'B' }, { term: 'C' }]))), null);
    assert.deepEqual(
      state.terms.map((e) => e.term),
      ['A'],
    );
    assert.deepEqual(
      Store.get(KEYS.terms).map((e) => e.term),
      ['A'],
    );
    assert.deepEqual(io.toasts, [['导入失败：the page storage refused the write (it may be full)', 3000]]);
    assert.equal(io.renders, 0);
  });

  test('a file that cannot be read is not reported', async () => {
    const ops = createTransfer(io);
    const broken = { arrayBuffer: () => Promise.reject(new Error('gone')) };
    assert.equal(await ops.importJSONFile(broken), null);
    assert.deepEqual(io.toasts, []);
  });

  test('clearing needs the danger confirmation; cancelling changes nothing', async () => {
    seed([entry({ term: 'A' }), entry({ term: 'B' })]);
    state.ui.selectedId = state.terms[0].id;
    const ops = createTransfer(io);
    confirmAnswer = false;
    assert.equal(await ops.clearAll(), false);
    assert.equal(state.terms.length, 2);
    assert.deepEqual(io.confirms, [
      {
        title: '清空所有词条',
        body: '确认清空所有词条？建议先导出备份。',
        confirmText: '删除',
        cancelText: '取消',
        danger: true,
      },
    ]);
    assert.deepEqual(io.toasts, []);
  });

  test('clear then restore brings back every entry with the selection cleared', async () => {
    const list = [entry({ term: 'A' }), entry({ term: 'B' }), entry({ term: 'C' })];
    seed(list);
    const ids = list.map((e) => e.id);
    state.ui.selectedId = ids[1];
    const ops = createTransfer(io);
    assert.equal(await ops.clearAll(), true);
    assert.deepEqual(state.terms, []);
    assert.deepEqual(Store.get(KEYS.terms), []);
    assert.ok(!state.ui.selectedId);
    assert.deepEqual(io.toasts, [['已清空', undefined]]);
    assert.equal(Store.snapshotInfo().count, 3);

    state.ui.selectedId = 'something';
    assert.equal(ops.restoreSnapshot(), true);
    assert.deepEqual(
      state.terms.map((e) => e.id),
      ids,
    );
    assert.deepEqual(
      Store.get(KEYS.terms).map((e) => e.id),
      ids,
    );
    assert.ok(!state.ui.selectedId);
  });

  test('restore without a snapshot reports false and changes nothing', () => {
    seed([entry({ term: 'A' })]);
    const ops = createTransfer(io);
    assert.equal(ops.restoreSnapshot(), false);
    assert.equal(state.terms.length, 1);
    assert.equal(io.renders, 0);
  });

  test('restore after an import takes the glossary back to before it', async () => {
    seed([entry({ term: 'A' })]);
    const ops = createTransfer(io);
    await ops.importJSONFile(fileOf('[{"term":"B"},{"term":"C"}]'));
    assert.equal(state.terms.length, 3);
    assert.equal(ops.restoreSnapshot(), true);
    assert.deepEqual(
      state.terms.map((e) => e.term),
      ['A'],
    );
  });

  test('failed list: one line per failed item, term, kind and reason; no file without failed items', () => {
    const ops = createTransfer(io);
    assert.equal(ops.exportFailedList(), null);
    state.job = { items: [{ term: 'a', status: 'done' }] };
    assert.equal(ops.exportFailedList(), null);
    assert.deepEqual(io.downloads, []);
    state.job = {
      items: [
        { term: 'a', status: 'failed', errorKind: 'auth', error: 'API Key 无效\n或已过期' },
        { term: 'b', status: 'done' },
        { term: 'c', status: 'failed', errorKind: null, error: null },
      ],
    };
    assert.equal(ops.exportFailedList(), FAILED_FILE);
    assert.deepEqual(io.downloads, [
      { name: 'vorlen-failed.txt', text: 'a\tauth\tAPI Key 无效 或已过期\nc\t\t', type: 'text/plain' },
    ]);
    assert.deepEqual(io.toasts, []);
  });

  test('refill hands the failed terms to the composer, one per line', () => {
    const filled = [];
    let composerShown = true;
    io.fillComposer = (text) => {
      filled.push(text);
      return composerShown;
    };
    const ops = createTransfer(io);
    assert.equal(ops.refillFailed(), false, 'no job');
    assert.deepEqual(filled, [], 'nothing to refill reaches no composer');
    state.job = {
      items: [
        { term: 'x', status: 'failed' },
        { term: 'y', status: 'done' },
        { term: 'z', status: 'failed' },
      ],
    };
    assert.equal(ops.refillFailed(), true);
    assert.deepEqual(filled, ['x\nz']);
    composerShown = false;
    assert.equal(ops.refillFailed(), false, 'no composer on the page');
  });
});

import test from 'node:test';
import assert from 'node:assert/strict';
import { salvageExport } from '../core/salvage.js';
import { exportRecord } from '../core/transfer.js';

test('salvaged rows become the JSON export, which the import reads back', () => {
  const rows = [
    {
      id: 'a',
      term: 'API',
      category_id: 'abbr',
      lang: 'en',
      fields: '{"定义":"接口"}',
      versions: '{"zh":{"定义":"接口"}}',
      version_meta: '{}',
      tags: '["x"]',
      pinned: 1,
      created_at: '2026-01-01T00:00:00.000Z',
      updated_at: '2026-01-02T00:00:00.000Z',
      last_viewed_at: null,
      view_count: 3,
      generation_ms: 900,
      usage: '{"total_tokens":5}',
      error: null,
      deleted_at: null,
      dirty: 0,
      server_seq: 0,
    },
    // a row whose JSON members were damaged reads as empty members, not as a failure
    {
      id: 'b',
      term: 'B',
      category_id: '',
      lang: null,
      fields: '{"定',
      versions: null,
      version_meta: 'x',
      tags: 'nope',
      pinned: 0,
      created_at: null,
      updated_at: null,
      last_viewed_at: null,
      view_count: null,
      generation_ms: null,
      usage: '{',
      error: '',
    },
  ];
  const { name, text } = salvageExport(rows, new Date('2026-03-07T23:30:00Z'));
  assert.equal(name, 'vorlen-2026-03-07.json');
  const parsed = JSON.parse(text);
  assert.deepEqual(
    parsed[0],
    exportRecord({
      id: 'a',
      term: 'API',
      categoryId: 'abbr',
      lang: 'en',
      fields: { 定义: '接口' },
      versions: { zh: { 定义: '接口' } },
      versionMeta: {},
      tags: ['x'],
      pinned: true,
      createdAt: '2026-01-01T00:00:00.000Z',
      updatedAt: '2026-01-02T00:00:00.000Z',
      lastViewedAt: null,
      viewCount: 3,
      generationMs: 900,
      usage: { total_tokens: 5 },
      error: null,
    }),
  );
  assert.deepEqual(Object.keys(parsed[1]), Object.keys(parsed[0]));
  assert.deepEqual(
    [parsed[1].categoryId, parsed[1].lang, parsed[1].fields, parsed[1].tags, parsed[1].usage],
    ['term', 'zh', {}, [], null],
  );
  assert.equal(text, JSON.stringify(parsed, null, 2));
  assert.equal(salvageExport([]).text, '[]');
});

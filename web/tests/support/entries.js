// Entry fixtures more than one suite of the page's tests uses: the members of an entry in the
// order every entry keeps them, and a stored row of the terms table.

export const ENTRY_MEMBERS = Object.freeze([
  'id',
  'term',
  'categoryId',
  'lang',
  'fields',
  'versions',
  'versionMeta',
  'tags',
  'pinned',
  'createdAt',
  'updatedAt',
  'lastViewedAt',
  'viewCount',
  'generationMs',
  'usage',
  'error',
  'source',
]);

// A live row of the terms table as the database returns it, with `extra` columns over it.
export const entryRow = (id, term, extra = {}) => ({
  id,
  term,
  category_id: 'term',
  lang: 'zh',
  fields: '{"定义":"d"}',
  versions: '{"zh":{"定义":"d"}}',
  version_meta: '{}',
  tags: '[]',
  pinned: 0,
  created_at: '2026-01-01T00:00:00.000Z',
  updated_at: '2026-01-01T00:00:00.000Z',
  last_viewed_at: null,
  view_count: 1,
  generation_ms: 100,
  usage: null,
  error: null,
  source: null,
  deleted_at: null,
  dirty: 0,
  ...extra,
});

// Storage keys, the statements the store sends to the shell's database, and how a batch of them
// goes out so that one refused row never keeps the others from the file.

export const KEYS = Object.freeze({
  terms: 'glossary_terms_v1',
  config: 'glossary_config_v1',
  ui: 'glossary_ui_v1',
  categories: 'glossary_categories_v1',
  job: 'glossary_job_v1',
  secret: 'glossary_secret_v1',
  snapshot: 'glossary_snapshot_v1',
  articles: 'glossary_articles_v1',
});

export const KEY_VALUES = new Set(Object.values(KEYS));

// The columns of the list's read, in the order its rows give them.
export const LIST_COLUMNS = Object.freeze([
  'id',
  'term',
  'category_id',
  'lang',
  'pinned',
  'created_at',
  'updated_at',
  'last_viewed_at',
  'view_count',
  'generation_ms',
  'error',
  'source',
  'tokens',
  'has_zh',
  'has_en',
  'text_length',
]);

// The list columns of the rows a read goes over, as one JSON array of the columns, an array each:
// one scan feeds every column, so a row has the same place in each.
const LIST_JSON = `json_array(${LIST_COLUMNS.map((c) => `json_group_array(${c})`).join(',')})`;

// How many entries' card texts one query reads.
export const TEXT_BATCH = 400;

// A JSON column as a JSON value, `fallback` where it holds none.
const jsonOr = (column, fallback) => `json(CASE WHEN json_valid(${column}) THEN ${column} ELSE '${fallback}' END)`;

export const SQL = {
  // A large glossary starts from what the list and the home page show; the card texts come when a
  // card is shown. Beside the list columns, what the database keeps of the texts: the tokens the
  // entry used, whether it has a Chinese and an English version, and the length of its texts.
  // All of it is in one index, so this read never touches the texts; and it comes as one JSON
  // text of the columns, an array each (LIST_COLUMNS, in order), which the database writes far
  // faster than the bridge turns rows into objects, and the page reads without an array a row.
  loadList: `SELECT ${LIST_JSON} AS rows FROM terms WHERE deleted_at IS NULL`,
  // The same, a page at a time, in id order (the index's own): at most `limit` rows from the given
  // id on, leaving out the one given last (null for none), and the page's last id as the database
  // orders them. So a large glossary's list arrives as pages the page takes in between turns.
  loadListPage:
    `SELECT ${LIST_JSON} AS rows, max(id) AS last FROM ` +
    `(SELECT ${LIST_COLUMNS.join(',')} FROM terms WHERE deleted_at IS NULL AND id >= ? AND id IS NOT ? ` +
    'ORDER BY id LIMIT ?)',
  // The live entries counted by category and by day of creation, and how many of them have both
  // versions: what a large glossary's first screen shows, from the few rows the database keeps.
  loadCounts: 'SELECT category_id, day, n, bilingual FROM term_counts WHERE n > 0',
  // the card texts of up to TEXT_BATCH entries, by id (the places left over hold null)
  loadTexts: `SELECT id,fields,versions,version_meta,tags,usage FROM terms WHERE id IN (${'?,'.repeat(TEXT_BATCH - 1)}?)`,
  // an entry whose card texts were never fetched changed only in its list columns
  updateListed:
    'UPDATE terms SET category_id=?, lang=?, pinned=?, updated_at=?, last_viewed_at=?, view_count=?, ' +
    'generation_ms=?, error=?, source=?, dirty=1 WHERE id=? AND deleted_at IS NULL',
  // every stored value but the snapshot, which a large glossary reads only when it is restored
  loadKvButSnapshot: 'SELECT key, value FROM kv WHERE key<>?',
  readSnapshot: 'SELECT value FROM kv WHERE key=?',
  snapshotInfo:
    "SELECT json_extract(value,'$.label') AS label, json_extract(value,'$.at') AS at, " +
    "coalesce(json_extract(value,'$.count'), json_array_length(json_extract(value,'$.data'))) AS count " +
    'FROM kv WHERE key=? AND json_valid(value)',
  // The snapshot made by the database from the live rows, for a glossary whose card texts are not
  // all in the page: the same record as the page's own snapshot, each entry as its row holds it.
  snapshotRows:
    "INSERT INTO kv(key,value,updated_at) VALUES (?, json_object('label',?,'at',?,'count'," +
    "(SELECT count(*) FROM terms WHERE deleted_at IS NULL),'data',(SELECT '['||coalesce(group_concat(e,','),'')||']' " +
    "FROM (SELECT json_object('id',id,'term',term,'categoryId',coalesce(nullif(category_id,''),?)," +
    "'lang',coalesce(nullif(lang,''),'zh'),'fields'," +
    jsonOr('fields', '{}') +
    ",'versions'," +
    jsonOr('versions', '{}') +
    ",'versionMeta'," +
    jsonOr('version_meta', '{}') +
    ",'tags'," +
    jsonOr('tags', '[]') +
    ",'pinned',json(CASE WHEN pinned THEN 'true' ELSE 'false' END),'createdAt',created_at,'updatedAt',updated_at," +
    "'lastViewedAt',last_viewed_at,'viewCount',coalesce(view_count,0),'generationMs',generation_ms,'usage'," +
    jsonOr('usage', 'null') +
    ",'error',nullif(error,''),'source'," +
    jsonOr('source', 'null') +
    ') AS e FROM terms WHERE deleted_at IS NULL ORDER BY pinned DESC, created_at DESC))), ?) ' +
    'ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=excluded.updated_at',
  // every column but the search text, which only the database's index reads
  loadTerms:
    'SELECT id,term,category_id,lang,fields,versions,version_meta,tags,pinned,created_at,updated_at,last_viewed_at,' +
    'view_count,generation_ms,usage,error,source,deleted_at,dirty,server_seq FROM terms WHERE deleted_at IS NULL',
  loadCategories: 'SELECT * FROM categories WHERE deleted_at IS NULL ORDER BY sort',
  readMarker: "SELECT value FROM meta WHERE key='migrated_from_ls'",
  upsertTerm:
    'INSERT INTO terms(id,term,category_id,lang,fields,versions,version_meta,tags,pinned,created_at,updated_at,' +
    'last_viewed_at,view_count,generation_ms,usage,error,source,search_text,deleted_at,dirty) ' +
    'VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,NULL,1) ON CONFLICT(id) DO UPDATE SET term=excluded.term, ' +
    'category_id=excluded.category_id, lang=excluded.lang, fields=excluded.fields, versions=excluded.versions, ' +
    'version_meta=excluded.version_meta, tags=excluded.tags, pinned=excluded.pinned, updated_at=excluded.updated_at, ' +
    'last_viewed_at=excluded.last_viewed_at, view_count=excluded.view_count, generation_ms=excluded.generation_ms, ' +
    'usage=excluded.usage, error=excluded.error, source=excluded.source, search_text=excluded.search_text, ' +
    // a removed row whose id comes back is a new entry: it takes the new creation time
    'created_at=CASE WHEN terms.deleted_at IS NULL THEN terms.created_at ELSE excluded.created_at END, ' +
    'deleted_at=NULL, dirty=1',
  softDeleteTerm: 'UPDATE terms SET deleted_at=?, dirty=1 WHERE id=?',
  upsertCategory:
    'INSERT INTO categories(id,data,sort,updated_at,deleted_at,dirty) VALUES (?,?,?,?,NULL,1) ON CONFLICT(id) DO UPDATE SET ' +
    'data=excluded.data, sort=excluded.sort, updated_at=excluded.updated_at, deleted_at=NULL, dirty=1',
  softDeleteCategory: 'UPDATE categories SET deleted_at=?, dirty=1 WHERE id=?',
  writeKv:
    'INSERT INTO kv(key,value,updated_at) VALUES (?,?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value, ' +
    'updated_at=excluded.updated_at',
  removeKv: 'DELETE FROM kv WHERE key=?',
  writeMeta: 'INSERT OR REPLACE INTO meta(key,value) VALUES (?,?)',
  // the search text of a row written without one (by an earlier version); the row stays as it is
  fillSearchText: 'UPDATE terms SET search_text=? WHERE id=? AND search_text IS NULL',
  // named index: left to itself the planner takes the list's index and reads every row (half a
  // second at 100 000 entries, with the database's thread held from the first search)
  missingSearchText:
    'SELECT id FROM terms INDEXED BY idx_terms_unsearchable WHERE deleted_at IS NULL AND search_text IS NULL',
  // The ids of the live rows holding a keyword, as one JSON array (a row each would be a JSON
  // object each in the answer). From three characters on through the trigram index (the keyword
  // goes in as one quoted string, so nothing in it is read as query syntax); the index holds only
  // the live rows. A few hits are looked up row by row; where they are more than one in 64 of the
  // table, reading the ids' own index through is several times faster than a lookup per hit,
  // whose row sits beside its texts (a LIMIT of 0 runs the branch not taken for nothing).
  searchIndexed: `WITH hits(r) AS MATERIALIZED (
      SELECT rowid FROM terms_search WHERE terms_search MATCH '"' || replace(?, '"', '""') || '"'),
    many(yes) AS (SELECT (SELECT count(r) FROM hits) * 64 > (SELECT max(rowid) FROM terms))
    SELECT json_group_array(id) AS ids FROM (
      SELECT * FROM (SELECT id FROM terms WHERE rowid IN hits
        LIMIT (SELECT CASE WHEN yes THEN 0 ELSE -1 END FROM many))
      UNION ALL
      SELECT * FROM (SELECT id FROM terms INDEXED BY sqlite_autoindex_terms_1 WHERE rowid IN hits
        LIMIT (SELECT CASE WHEN yes THEN -1 ELSE 0 END FROM many)))`,
  // below three characters, by reading the texts: of every row, or of the rows in a span of rowids
  // (with the last rowid, to tell whether another span follows), read by rowid: `+deleted_at`
  // keeps the planner off the index on deleted_at, which would walk every live row for each span
  searchShort: 'SELECT json_group_array(id) AS ids FROM terms WHERE deleted_at IS NULL AND instr(search_text, ?) > 0',
  searchShortSpan: `SELECT json_group_array(id) AS ids, (SELECT max(rowid) FROM terms) AS last FROM terms
    WHERE instr(search_text, ?1) > 0 AND rowid BETWEEN ?2 AND ?3 AND +deleted_at IS NULL`,
};

// Failures of the database as a whole (full, read-only, unreachable), as the engine and the bridge
// word them: no row is to blame, so nothing is isolated and everything waits for a later save.
const WHOLE_DATABASE =
  /disk is full|readonly database|read-only|disk I\/O error|is locked|unable to open|disk image is malformed|not a database|no such table|not ready|bridge unavailable|poisoned lock|internal failure|out of memory/i;
export const isWholeDatabaseError = (text) => WHOLE_DATABASE.test(text);

// The words of a failure, as a database outcome reports them.
export const errText = (e) => (e instanceof Error ? e.message : String(e));

// A failure of the database as a whole met while isolating rows: the rest need not be tried.
class WholeFailure extends Error {}

// Sends the statements as one batch. When it is refused for a reason that lies with some row,
// the rows are tried in ever smaller batches so that every other row is written and the refused
// ones are known. Resolves with statement -> null (written) or { error, whole }.
export async function sendIsolating(invoke, stmts) {
  const results = new Map();
  const batch = (list) => invoke('db_batch', { stmts: list.map((st) => [st.sql, st.params]) });
  try {
    await batch(stmts);
    for (const st of stmts) results.set(st, null);
    return results;
  } catch (e) {
    const error = errText(e);
    if (stmts.length === 1 || isWholeDatabaseError(error)) {
      const whole = isWholeDatabaseError(error);
      for (const st of stmts) results.set(st, { error, whole });
      return results;
    }
  }
  // Retiring first frees the texts that upserts may take over.
  const order = [...stmts.filter((st) => st.remove), ...stmts.filter((st) => !st.remove)];
  const split = async (list) => {
    try {
      await batch(list);
      for (const st of list) results.set(st, null);
    } catch (e) {
      const error = errText(e);
      if (isWholeDatabaseError(error)) throw new WholeFailure(error);
      if (list.length === 1) {
        results.set(list[0], { error, whole: false });
        return;
      }
      const mid = Math.ceil(list.length / 2);
      await split(list.slice(0, mid));
      await split(list.slice(mid));
    }
  };
  try {
    await split(order);
    // A row refused only because another still held its text goes in once that one moved.
    let failed = order.filter((st) => results.get(st) !== null);
    let before = order.length;
    while (failed.length > 0 && failed.length < before) {
      before = failed.length;
      for (const st of failed) await split([st]);
      failed = failed.filter((st) => results.get(st) !== null);
    }
  } catch (e) {
    if (!(e instanceof WholeFailure)) throw e;
    for (const st of order) if (!results.has(st)) results.set(st, { error: e.message, whole: true });
  }
  return results;
}

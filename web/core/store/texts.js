// The card texts of a glossary that started from its list columns: read into entries when a card
// is shown, or as copies for an export, a few hundred rows per query; and the list's rows.

import { SQL, TEXT_BATCH, LIST_COLUMNS } from './sql.js';
import { parseOr, hasTexts, fillTexts, withRowTexts } from './rows.js';

// The list's read (SQL.loadList, SQL.loadListPage) answers with one JSON text of its columns, an
// array each, in LIST_COLUMNS order, every row at the same place in each: a large glossary's list
// so arrives as a few arrays rather than an array for every row, and is let go whole once made
// into entries. Anything else is refused: taken as no rows, it would end the list where it is.
export function listColumns(text) {
  const cols = parseOr(text, null);
  const n = Array.isArray(cols) && Array.isArray(cols[0]) ? cols[0].length : -1;
  if (n < 0 || cols.length !== LIST_COLUMNS.length || !cols.every((c) => Array.isArray(c) && c.length === n))
    throw new Error("the list's read is not the list's columns");
  return cols;
}
export const rowCount = (cols) => cols[0].length;

// Row i of the list's columns, written into `row`: its members are LIST_COLUMNS. One object can
// stand for every row in turn where what is made of it keeps none of it (an entry made from list
// columns copies what it keeps). An entry never changed or seen since it was made holds one text
// of its three times, not three.
export function rowAt(cols, i, row = {}) {
  row.id = cols[0][i];
  row.term = cols[1][i];
  row.category_id = cols[2][i];
  row.lang = cols[3][i];
  row.pinned = cols[4][i];
  row.created_at = cols[5][i];
  row.updated_at = cols[6][i];
  row.last_viewed_at = cols[7][i];
  row.view_count = cols[8][i];
  row.generation_ms = cols[9][i];
  row.error = cols[10][i];
  row.source = cols[11][i];
  row.tokens = cols[12][i];
  row.has_zh = cols[13][i];
  row.has_en = cols[14][i];
  row.text_length = cols[15][i];
  if (row.updated_at === row.created_at) row.updated_at = row.created_at;
  if (row.last_viewed_at === row.created_at) row.last_viewed_at = row.created_at;
  return row;
}

// Every row of the list's read, each an object of its own.
export function listRows(text) {
  const cols = listColumns(text);
  const rows = new Array(rowCount(cols));
  for (let i = 0; i < rows.length; i++) rows[i] = rowAt(cols, i);
  return rows;
}

// `query(sql, params)` answers with rows.
export function createTextReader(query) {
  const fetching = new Map(); // id -> the fetch of its texts under way
  const idsOf = (entries) => [...entries.map((t) => t.id), ...new Array(TEXT_BATCH - entries.length).fill(null)];
  const rowsById = async (entries) => {
    const rows = await query(SQL.loadTexts, idsOf(entries));
    return new Map(rows.map((r) => [r.id, r]));
  };

  // Resolves once every entry of `list` has its card texts in memory; the texts of the others are
  // fetched. Rejects when the database could not answer (the entries stay as they were, and a
  // later call asks again).
  async function fetchTexts(list) {
    const waits = [];
    let batch = [];
    const send = () => {
      const entries = batch;
      batch = [];
      const run = rowsById(entries).then((byId) => {
        for (const t of entries) fillTexts(t, byId.get(t.id) ?? null);
      });
      const done = run.finally(() => {
        for (const t of entries) if (fetching.get(t.id) === done) fetching.delete(t.id);
      });
      for (const t of entries) fetching.set(t.id, done);
      waits.push(done);
    };
    for (const t of list) {
      if (!t || hasTexts(t)) continue;
      const under = fetching.get(t.id);
      if (under !== undefined) waits.push(under);
      else if (batch.push(t) >= TEXT_BATCH) send();
    }
    if (batch.length > 0) send();
    await Promise.all(waits);
  }

  // The entries of `list` with their card texts, in order: an entry with them in memory as it is,
  // any other as a plain copy made from its row (then handed to `amend`), not kept.
  async function completeEntries(list, amend = (v) => v) {
    const out = list.slice();
    const missing = [];
    for (let i = 0; i < list.length; i++) if (list[i] && !hasTexts(list[i])) missing.push(i);
    for (let from = 0; from < missing.length; from += TEXT_BATCH) {
      const at = missing.slice(from, from + TEXT_BATCH);
      const byId = await rowsById(at.map((i) => list[i]));
      for (const i of at) out[i] = amend(withRowTexts(list[i], byId.get(list[i].id) ?? null));
    }
    return out;
  }

  return { fetchTexts, completeEntries };
}

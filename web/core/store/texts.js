// The card texts of a glossary that started from its list columns: read into entries when a card
// is shown, or as copies for an export, a few hundred rows per query; and the list's rows.

import { SQL, TEXT_BATCH } from './sql.js';
import { parseOr, hasTexts, fillTexts, withRowTexts } from './rows.js';

// A row of the list's read from its cells, in LIST_COLUMNS order, made in one literal so that every
// member sits in the object itself (a row kept by each of a large glossary's entries).
export const rowOfCells = (c) => ({
  id: c[0],
  term: c[1],
  category_id: c[2],
  lang: c[3],
  pinned: c[4],
  created_at: c[5],
  updated_at: c[6],
  last_viewed_at: c[7],
  view_count: c[8],
  generation_ms: c[9],
  error: c[10],
  source: c[11],
  tokens: c[12],
  has_zh: c[13],
  has_en: c[14],
  text_length: c[15],
});

// The rows of the list's read (SQL.loadList): one JSON text of rows as arrays, in LIST_COLUMNS order.
export function listRows(text) {
  const packed = parseOr(text, []);
  const rows = new Array(packed.length);
  for (let i = 0; i < packed.length; i++) {
    const row = rowOfCells(packed[i]);
    // an entry never changed or seen since it was made holds one text of its three times, not three
    if (row.updated_at === row.created_at) row.updated_at = row.created_at;
    if (row.last_viewed_at === row.created_at) row.last_viewed_at = row.created_at;
    rows[i] = row;
  }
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

// Entries built from database rows, and rows made from entries. A row's JSON members are parsed
// on first read, so loading a large glossary does not parse all of it.

import { shapeValue, cloneShape } from '../util.js';
import { soundText, tooDeep, MAX_DEPTH, sourceOf } from '../record.js';
import { DEFAULT_CATEGORY_ID } from '../categories.js';
import { searchText } from '../search-text.js';

export const nowIso = () => new Date().toISOString();

export function parseOr(text, fallback) {
  if (text == null) return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

function parseObject(text) {
  const v = parseOr(text, null);
  return v !== null && typeof v === 'object' ? v : {};
}

// Most rows have no source: nothing to parse.
const sourceFromRow = (text) => (text ? sourceOf(parseOr(text, null)) : null);

// Entries built from rows parse their JSON members on first read. Until then a member is an own
// accessor that reads the row's text; the first read or assignment turns it into an ordinary data
// property in the same place, so the entry looks and behaves like a plain record from then on.
// The accessor functions are shared by every entry; an entry's texts live beside it, in `loaded`.
export const LAZY = [
  ['fields', 'fields', parseObject],
  ['versions', 'versions', parseObject],
  ['versionMeta', 'version_meta', parseObject],
  ['tags', 'tags', parseTags],
  ['usage', 'usage', (text) => parseOr(text, null)],
];
const ALL_UNREAD = (1 << LAZY.length) - 1;
export const LAZY_INDEX = new Map(LAZY.map(([name], i) => [name, i]));
export const LAZY_EMPTY = ['{}', '{}', '{}', '[]', 'null']; // JSON texts of the values an absent text gives

function parseTags(text) {
  const tags = parseOr(text, null);
  return Array.isArray(tags) ? tags : [];
}

// entry -> { row, unread, kept, amend, texts }: bit i of `unread` is set while member LAZY[i] was
// neither read nor assigned; `kept`, once a store watches the entry, holds copies of the members as
// loaded, and the row's text of a member is let go once its copy is kept; `amend`: see amendOnRead;
// `texts`: false while the row came without its card texts (a large glossary starts from the list
// columns alone), until a store fetches them into `row`; `stored` and `known`: the store's record
// of the row and its signature memo's record of the entry, reached from the entry without a lookup
// by id (each store checks they are still current).
// It lives on the entry itself, under a symbol no copy carries (not enumerable: spreading,
// cloning or serialising the entry leaves it behind), so it is reached without a table lookup,
// which a save makes for every entry.
const LOADED = Symbol('loaded record');
const loaded = {
  get: (t) => (t !== null && typeof t === 'object' && Object.hasOwn(t, LOADED) ? t[LOADED] : undefined),
  has: (t) => t !== null && typeof t === 'object' && Object.hasOwn(t, LOADED),
  set: (t, m) => Object.defineProperty(t, LOADED, { value: m }),
};

// Reading a card text that was never fetched. Handing out an empty value instead would draw an
// empty card, and an edit laid over it would write the empty sections over the stored ones.
export class TextsNotLoaded extends Error {
  constructor(id, member) {
    super(`the texts of entry ${id} are not loaded (${member})`);
    this.name = 'TextsNotLoaded';
  }
}

// The lazy record of an entry built from a row here, undefined for any other value.
export const loadedOf = (t) => loaded.get(t);

function settle(t, i, value) {
  Object.defineProperty(t, LAZY[i][0], { value, writable: true, enumerable: true, configurable: true });
}

// The entry whose accessor runs, when not `this`: an object inheriting from an entry reaches the
// entry's accessor with itself as `this`.
function ownerOf(obj) {
  for (let o = obj; o !== null && typeof o === 'object'; o = Object.getPrototypeOf(o)) {
    if (loaded.has(o)) return o;
  }
  return null;
}

function lazyAccessors(i) {
  const [, column, parse] = LAZY[i];
  const bit = 1 << i;
  return {
    get() {
      let t = this;
      let m = loaded.get(t);
      if (m === undefined) {
        t = ownerOf(this);
        if (t === null) return undefined;
        m = loaded.get(t);
      }
      const copy = m.kept === null ? undefined : m.kept[i];
      const peeked = m.peeked === null ? undefined : m.peeked[i];
      if (!m.texts && copy === undefined && peeked === undefined) throw new TextsNotLoaded(t.id, LAZY[i][0]);
      let value;
      if (copy !== undefined) value = shapeValue(copy);
      else {
        // what a peek parsed is still as loaded: peeks only read
        value = peeked !== undefined ? peeked : parse(m.row[column]);
        // the copy a later save compares with, taken before anyone can change the value in place
        if (m.kept !== null) keep(m, i, cloneShape(value));
      }
      m.unread &= ~bit;
      if (peeked !== undefined) m.peeked[i] = undefined;
      settle(t, i, value);
      const amend = m.amend === null ? undefined : m.amend[i];
      if (amend !== undefined) {
        unshareRepairs(m);
        m.amend[i] = undefined;
        value = amend(value, t);
        settle(t, i, value);
      }
      return value;
    },
    set(value) {
      const m = loaded.get(this);
      if (m !== undefined) {
        m.unread &= ~bit;
        if (m.amend !== null) {
          unshareRepairs(m);
          m.amend[i] = undefined;
        }
        if (m.peeked !== null) m.peeked[i] = undefined;
      }
      settle(this, i, value);
    },
    enumerable: true,
    configurable: true,
  };
}

const ACCESSORS = LAZY.map((_, i) => lazyAccessors(i));

// An entry's own list of repairs, before one of them is marked done.
function unshareRepairs(m) {
  if (m.amendShared) {
    m.amend = m.amend.slice();
    m.amendShared = false;
  }
}

export function rowToTerm(row) {
  return termOf(row, true);
}

// An entry from a row of list columns alone: its card texts are fetched later (fillTexts).
export function listedRowToTerm(row) {
  return termOf(row, false);
}

// What an entry built from list columns alone keeps of its row: the values the list read gives
// beside the entry's own members; its card texts are laid in beside them once fetched. The entry
// holds the rest, so the whole row is not kept for every entry of a large glossary.
const listedRest = (row) => ({
  id: row.id,
  tokens: row.tokens,
  has_zh: row.has_zh,
  has_en: row.has_en,
  text_length: row.text_length,
});

// One string for each of the few category ids and languages, shared by every entry that has it:
// each row read brings its own copy, which would be kept by every entry of a large glossary.
let shared = new Map();
function oneOf(text) {
  if (typeof text !== 'string') return text;
  const known = shared.get(text);
  if (known !== undefined) return known;
  if (shared.size >= 256) shared = new Map();
  shared.set(text, text);
  return text;
}

// An entry's record from a row, in the order a record has its members, card text i (LAZY[i]) from
// `text(i)`.
function recordOf(row, text) {
  return {
    id: row.id,
    term: row.term,
    categoryId: oneOf(row.category_id) || DEFAULT_CATEGORY_ID,
    lang: oneOf(row.lang) || 'zh',
    fields: text(0),
    versions: text(1),
    versionMeta: text(2),
    tags: text(3),
    pinned: !!row.pinned,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
    lastViewedAt: row.last_viewed_at,
    viewCount: row.view_count || 0,
    generationMs: row.generation_ms,
    usage: text(4),
    error: row.error || null,
    source: sourceFromRow(row.source),
  };
}
const NO_TEXT = () => undefined;

function termOf(row, texts) {
  // Every member made at once, the texts' places held until their accessors go in: the entry's
  // members then sit in the object itself, side by side, where the views' walk over every entry
  // finds them.
  const t = recordOf(row, NO_TEXT);
  for (let i = 0; i < LAZY.length; i++) Object.defineProperty(t, LAZY[i][0], ACCESSORS[i]);
  loaded.set(t, {
    row: texts ? row : listedRest(row),
    unread: ALL_UNREAD,
    kept: null,
    amend: null,
    amendShared: false,
    peeked: null,
    texts,
    stored: null,
    known: null,
  });
  return t;
}

// Whether every member of the entry can be read now: anything but a loaded entry whose texts were
// not fetched yet.
export function hasTexts(t) {
  const m = loaded.get(t);
  return m === undefined || m.texts;
}

// Lays the fetched texts of an entry's row (the text columns of LAZY) in; a member read or
// assigned meanwhile keeps its value.
export function fillTexts(t, row) {
  const m = loaded.get(t);
  if (m === undefined || m.texts) return;
  for (const [, column] of LAZY) m.row[column] = row == null ? undefined : row[column];
  m.texts = true;
  filled++;
}

// How many entries have had their texts laid in so far: a number that changes whenever one more
// entry holds its texts.
let filled = 0;
export const textsFilled = () => filled;

// Whether the entry's card texts were never fetched, read or assigned: only its list columns can
// have changed.
export function listedOnly(t) {
  const m = loaded.get(t);
  return m !== undefined && !m.texts && m.unread === ALL_UNREAD;
}

// A value the row carries beside its list columns (`tokens`, `has_zh`, ...), for an entry whose
// member it stands for is still unread; undefined when the member itself must be read.
export function listColumn(t, member, column) {
  const m = loaded.get(t);
  const i = LAZY_INDEX.get(member);
  if (m === undefined || !(m.unread & (1 << i)) || m.texts) return undefined;
  return m.row[column];
}

// A member's value for a reader that never changes it (the search index): an unread member of a
// loaded entry is parsed once and remembered without counting as read, so later saves need not
// compare it. Repairs waiting for the first read are not applied; the first real read hands out
// this same value (repaired then).
export function peekMember(t, member) {
  const m = loaded.get(t);
  const i = LAZY_INDEX.get(member);
  if (m === undefined || i === undefined || !(m.unread & (1 << i))) return t[member];
  if (m.peeked === null) m.peeked = new Array(LAZY.length);
  let value = m.peeked[i];
  if (value === undefined) {
    const copy = m.kept === null ? undefined : m.kept[i];
    if (copy === undefined && !m.texts) throw new TextsNotLoaded(t.id, member);
    value = m.peeked[i] = copy !== undefined ? shapeValue(copy) : LAZY[i][2](m.row[LAZY[i][1]]);
  }
  return value;
}

// amendOnRead for several members at once, `repairs` being member -> amend; the entries sharing
// one `repairs` object share one list of them until a member of theirs is read.
const sharedRepairs = new WeakMap(); // repairs -> the list in LAZY order
export function amendAllOnRead(t, repairs) {
  const m = loaded.get(t);
  if (m === undefined || m.amend !== null || m.unread !== ALL_UNREAD) {
    for (const member in repairs) amendOnRead(t, member, repairs[member]);
    return;
  }
  let list = sharedRepairs.get(repairs);
  if (list === undefined) {
    list = LAZY.map(([name]) => repairs[name]);
    sharedRepairs.set(repairs, list);
  }
  m.amend = list;
  m.amendShared = true;
}

// Whether an entry was built from a row here, so some of its JSON members may be unparsed yet.
export function isLoadedTerm(t) {
  return t !== null && typeof t === 'object' && loaded.has(t);
}

// Puts `amend(value, entry)` in place of a member of a loaded entry when the member is first read,
// or at once when it was read already; an assignment before the first read makes it moot. Repairs
// of loaded values can so wait for the read instead of parsing every entry at start-up. A save sees
// an amended member as changed when it differs from what was loaded.
export function amendOnRead(t, member, amend) {
  const i = LAZY_INDEX.get(member);
  const m = i === undefined || !isLoadedTerm(t) ? undefined : loaded.get(t);
  if (m === undefined || !(m.unread & (1 << i))) {
    t[member] = amend(t[member], t);
    return;
  }
  if (m.amend === null) m.amend = new Array(LAZY.length);
  unshareRepairs(m);
  m.amend[i] = amend;
}

// The entry a row stands for, every member parsed, independent of any entry built from it.
export function rowValue(row) {
  return recordOf(row, (i) => LAZY[i][2](row[LAZY[i][1]]));
}

// A plain copy of an entry whose card texts are still in the database, with the texts of its
// fetched `row` laid in; the entry itself stays as it is (an export reads the whole glossary this
// way without keeping it).
export function withRowTexts(t, row) {
  return {
    id: t.id,
    term: t.term,
    categoryId: t.categoryId,
    lang: t.lang,
    fields: parseObject(row?.fields),
    versions: parseObject(row?.versions),
    versionMeta: parseObject(row?.version_meta),
    tags: parseTags(row?.tags),
    pinned: t.pinned,
    createdAt: t.createdAt,
    updatedAt: t.updatedAt,
    lastViewedAt: t.lastViewedAt,
    viewCount: t.viewCount,
    generationMs: t.generationMs,
    usage: parseOr(row?.usage, null),
    error: t.error,
    source: t.source,
  };
}

// `kept` of an entry a store watches and that has no copy yet: the array is made with the first
// copy, so a large glossary's entries, read and never changed, hold none.
export const NONE_KEPT = Object.freeze([]);

// Copy of lazy member i as loaded; made from the text, which never changes, when none was kept.
export function keptCopy(m, i) {
  if (m.kept === null) m.kept = NONE_KEPT;
  const c = m.kept[i];
  if (c === undefined && !m.texts) throw new TextsNotLoaded(m.row.id, LAZY[i][0]);
  return c !== undefined ? c : keep(m, i, cloneShape(LAZY[i][2](m.row[LAZY[i][1]])));
}

// The rows are the store's own query answer: a text whose copy is kept is not needed again.
function keep(m, i, copy) {
  if (m.kept === NONE_KEPT) m.kept = new Array(LAZY.length);
  m.kept[i] = copy;
  m.row[LAZY[i][1]] = undefined;
  return copy;
}

// The entry as loaded, from the kept copies and the texts not yet parsed: for an entry loaded with
// its texts (one built from list columns keeps only part of its row).
export function loadedValue(m) {
  if (!m.texts || !('created_at' in m.row)) throw new TextsNotLoaded(m.row.id, 'all');
  const t = rowValue(m.row);
  for (let i = 0; i < LAZY.length; i++) {
    if (m.kept[i] !== undefined) t[LAZY[i][0]] = shapeValue(m.kept[i]);
  }
  return t;
}

// A failure of one entry's row alone (its values cannot be stored as they are); the rest of the
// save goes ahead.
export class RowError extends Error {}

export function rowText(v, what) {
  if (typeof v !== 'string') throw new RowError(`${what} is not text`);
  return soundText(v);
}

function optionalText(v, what, fallback) {
  if (v === undefined || v === null || v === '') return fallback;
  return rowText(v, what);
}

// JSON text with any lone surrogate (which JSON.stringify writes as an escape) made U+FFFD, so the
// text decodes the same in every engine and the shell stores what it was given.
const ESCAPE_OR_LONE = /\\(\\|u[dD][89a-fA-F][0-9a-fA-F]{2})/g;
export function rowJson(v, what) {
  if (tooDeep(v, MAX_DEPTH)) throw new RowError(`${what} is nested too deep`);
  const text = JSON.stringify(v);
  if (!text.includes('\\u')) return text;
  return text.replace(ESCAPE_OR_LONE, (m, tail) => (tail === '\\' ? m : '\ufffd'));
}

// The list columns of an entry whose card texts stay as stored, for SQL.updateListed.
export function listedParams(t, saveTime) {
  return [
    optionalText(t.categoryId, 'category', DEFAULT_CATEGORY_ID),
    optionalText(t.lang, 'language', 'zh'),
    t.pinned ? 1 : 0,
    optionalText(t.updatedAt, 'updatedAt', saveTime),
    optionalText(t.lastViewedAt, 'lastViewedAt', null),
    Number.isFinite(t.viewCount) ? t.viewCount : 0,
    Number.isFinite(t.generationMs) ? t.generationMs : null,
    optionalText(t.error, 'error', null),
    t.source ? rowJson(t.source, 'source') : null,
    rowText(t.id, 'id'),
  ];
}

export function termParams(t, saveTime) {
  return [
    rowText(t.id, 'id'),
    rowText(t.term, 'term'),
    optionalText(t.categoryId, 'category', DEFAULT_CATEGORY_ID),
    optionalText(t.lang, 'language', 'zh'),
    rowJson(t.fields ?? {}, 'fields'),
    rowJson(t.versions ?? {}, 'versions'),
    rowJson(t.versionMeta ?? {}, 'versionMeta'),
    rowJson(t.tags ?? [], 'tags'),
    t.pinned ? 1 : 0,
    optionalText(t.createdAt, 'createdAt', saveTime),
    optionalText(t.updatedAt, 'updatedAt', saveTime),
    optionalText(t.lastViewedAt, 'lastViewedAt', null),
    Number.isFinite(t.viewCount) ? t.viewCount : 0,
    Number.isFinite(t.generationMs) ? t.generationMs : null,
    t.usage != null ? rowJson(t.usage, 'usage') : null,
    optionalText(t.error, 'error', null),
    t.source ? rowJson(t.source, 'source') : null,
    soundText(searchText(t)),
  ];
}

// The storage adapter: a synchronous key-value interface over the shell's database ("sqlite") or
// the page's local storage ("ls"). Reads come from memory; database writes go out in the background.

import { cloneShape, sameShape, shapeValue, UNCLONABLE as NO_CLONE, uuid } from "./util.js";
import { soundText, tooDeep, MAX_DEPTH, soundList, mergeEntries } from "./record.js";
import { termKey } from "./text.js";
import { DEFAULT_CATEGORY_ID } from "./categories.js";
import { shellBridge, shellInvoke } from "./shell.js";

export const KEYS = Object.freeze({
  terms: "glossary_terms_v1",
  config: "glossary_config_v1",
  ui: "glossary_ui_v1",
  categories: "glossary_categories_v1",
  job: "glossary_job_v1",
  secret: "glossary_secret_v1",
  snapshot: "glossary_snapshot_v1",
  articles: "glossary_articles_v1",
});

const KEY_VALUES = new Set(Object.values(KEYS));

const SQL = {
  loadTerms: "SELECT * FROM terms WHERE deleted_at IS NULL",
  loadCategories: "SELECT * FROM categories WHERE deleted_at IS NULL ORDER BY sort",
  loadKv: "SELECT key, value FROM kv",
  readMarker: "SELECT value FROM meta WHERE key='migrated_from_ls'",
  upsertTerm:
    "INSERT INTO terms(id,term,category_id,lang,fields,versions,version_meta,tags,pinned,created_at,updated_at," +
    "last_viewed_at,view_count,generation_ms,usage,error,deleted_at,dirty) " +
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,NULL,1) ON CONFLICT(id) DO UPDATE SET term=excluded.term, " +
    "category_id=excluded.category_id, lang=excluded.lang, fields=excluded.fields, versions=excluded.versions, " +
    "version_meta=excluded.version_meta, tags=excluded.tags, pinned=excluded.pinned, updated_at=excluded.updated_at, " +
    "last_viewed_at=excluded.last_viewed_at, view_count=excluded.view_count, generation_ms=excluded.generation_ms, " +
    "usage=excluded.usage, error=excluded.error, " +
    // a removed row whose id comes back is a new entry: it takes the new creation time
    "created_at=CASE WHEN terms.deleted_at IS NULL THEN terms.created_at ELSE excluded.created_at END, " +
    "deleted_at=NULL, dirty=1",
  softDeleteTerm: "UPDATE terms SET deleted_at=?, dirty=1 WHERE id=?",
  upsertCategory:
    "INSERT INTO categories(id,data,sort,updated_at,deleted_at,dirty) VALUES (?,?,?,?,NULL,1) ON CONFLICT(id) DO UPDATE SET " +
    "data=excluded.data, sort=excluded.sort, updated_at=excluded.updated_at, deleted_at=NULL, dirty=1",
  softDeleteCategory: "UPDATE categories SET deleted_at=?, dirty=1 WHERE id=?",
  writeKv:
    "INSERT INTO kv(key,value,updated_at) VALUES (?,?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value, " +
    "updated_at=excluded.updated_at",
  removeKv: "DELETE FROM kv WHERE key=?",
  writeMeta: "INSERT OR REPLACE INTO meta(key,value) VALUES (?,?)",
};

export { SQL as STATEMENTS };

const nowIso = () => new Date().toISOString();
const errText = (e) => (e instanceof Error ? e.message : String(e));
const LS_REFUSED = "the page storage refused the write (it may be full)";

function parseOr(text, fallback) {
  if (text == null) return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

function parseObject(text) {
  const v = parseOr(text, null);
  return v !== null && typeof v === "object" ? v : {};
}

// The signature the stored record and the memo hold for an entry as loaded. Joining each row's
// texts would copy the whole glossary at start-up; no computed signature, always holding "|",
// can equal this one, so a changed entry is still told apart.
const AS_LOADED = "as loaded";

// Entries built from rows parse their JSON members on first read. Until then a member is an own
// accessor that reads the row's text; the first read or assignment turns it into an ordinary data
// property in the same place, so the entry looks and behaves like a plain record from then on.
// The accessor functions are shared by every entry; an entry's texts live beside it, in `loaded`.
const LAZY = [
  ["fields", "fields", parseObject],
  ["versions", "versions", parseObject],
  ["versionMeta", "version_meta", parseObject],
  ["tags", "tags", parseTags],
  ["usage", "usage", (text) => parseOr(text, null)],
];
const ALL_UNREAD = (1 << LAZY.length) - 1;
const LAZY_INDEX = new Map(LAZY.map(([name], i) => [name, i]));
const LAZY_EMPTY = ["{}", "{}", "{}", "[]", "null"]; // JSON texts of the values an absent text gives

function parseTags(text) {
  const tags = parseOr(text, null);
  return Array.isArray(tags) ? tags : [];
}

// entry -> { row, unread, kept, amend }: bit i of `unread` is set while member LAZY[i] was neither
// read nor assigned; `kept`, once a store watches the entry, holds copies of the members as loaded,
// and the row's text of a member is let go once its copy is kept; `amend`: see amendOnRead.
const loaded = new WeakMap();

function settle(t, i, value) {
  Object.defineProperty(t, LAZY[i][0], { value, writable: true, enumerable: true, configurable: true });
}

// The entry whose accessor runs, when not `this`: an object inheriting from an entry reaches the
// entry's accessor with itself as `this`.
function ownerOf(obj) {
  for (let o = obj; o !== null && typeof o === "object"; o = Object.getPrototypeOf(o)) {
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
        if (m.amend !== null) m.amend[i] = undefined;
        if (m.peeked !== null) m.peeked[i] = undefined;
      }
      settle(this, i, value);
    },
    enumerable: true,
    configurable: true,
  };
}

const ACCESSORS = LAZY.map((_, i) => lazyAccessors(i));

export function rowToTerm(row) {
  const t = { id: row.id, term: row.term, categoryId: row.category_id || DEFAULT_CATEGORY_ID, lang: row.lang || "zh" };
  Object.defineProperty(t, "fields", ACCESSORS[0]);
  Object.defineProperty(t, "versions", ACCESSORS[1]);
  Object.defineProperty(t, "versionMeta", ACCESSORS[2]);
  Object.defineProperty(t, "tags", ACCESSORS[3]);
  t.pinned = !!row.pinned;
  t.createdAt = row.created_at;
  t.updatedAt = row.updated_at;
  t.lastViewedAt = row.last_viewed_at;
  t.viewCount = row.view_count || 0;
  t.generationMs = row.generation_ms;
  Object.defineProperty(t, "usage", ACCESSORS[4]);
  t.error = row.error || null;
  loaded.set(t, { row, unread: ALL_UNREAD, kept: null, amend: null, peeked: null });
  return t;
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
    value = m.peeked[i] = copy !== undefined ? shapeValue(copy) : LAZY[i][2](m.row[LAZY[i][1]]);
  }
  return value;
}

// Whether an entry was built from a row here, so some of its JSON members may be unparsed yet.
export function isLoadedTerm(t) {
  return t !== null && typeof t === "object" && loaded.has(t);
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
  m.amend[i] = amend;
}

// The entry a row stands for, every member parsed, independent of any entry built from it.
function rowValue(row) {
  return {
    id: row.id,
    term: row.term,
    categoryId: row.category_id || DEFAULT_CATEGORY_ID,
    lang: row.lang || "zh",
    fields: parseObject(row.fields),
    versions: parseObject(row.versions),
    versionMeta: parseObject(row.version_meta),
    tags: parseTags(row.tags),
    pinned: !!row.pinned,
    createdAt: row.created_at,
    updatedAt: row.updated_at,
    lastViewedAt: row.last_viewed_at,
    viewCount: row.view_count || 0,
    generationMs: row.generation_ms,
    usage: parseOr(row.usage, null),
    error: row.error || null,
  };
}

// The length of an entry list's JSON text, where members still unparsed count as their stored text
// (the same text for anything this program wrote), so measuring does not parse the whole glossary.
function listJsonLength(list) {
  let n = 2 + Math.max(0, list.length - 1);
  for (const t of list) {
    const m = t !== null && typeof t === "object" ? loaded.get(t) : undefined;
    n += m === undefined || m.unread === 0 ? (JSON.stringify(t) ?? "null").length : loadedJsonLength(t, m);
  }
  return n;
}

function loadedJsonLength(t, m) {
  let n = 2;
  let members = 0;
  for (const k of Object.keys(t)) {
    const i = LAZY_INDEX.get(k);
    let len;
    if (i !== undefined && m.unread & (1 << i)) {
      const text = m.row[LAZY[i][1]];
      if (m.kept !== null && m.kept[i] !== undefined) len = JSON.stringify(shapeValue(m.kept[i])).length;
      else len = typeof text === "string" && text !== "" ? text.length : LAZY_EMPTY[i].length;
    } else {
      len = jsonLength(t[k]);
      if (len < 0) continue; // JSON leaves the member out
    }
    n += jsonLength(k) + 1 + len + (members++ > 0 ? 1 : 0);
  }
  return n;
}

// Characters JSON.stringify gives a value, -1 where it gives nothing; scalars without serialising.
const NEEDS_ESCAPE = /["\\\u0000-\u001f\ud800-\udfff]/;
function jsonLength(v) {
  switch (typeof v) {
    case "string":
      return NEEDS_ESCAPE.test(v) ? JSON.stringify(v).length : v.length + 2;
    case "number":
      return Number.isFinite(v) ? String(v).length : 4;
    case "boolean":
      return v ? 4 : 5;
    case "undefined":
    case "function":
    case "symbol":
      return -1;
    default: {
      if (v === null) return 4;
      const text = JSON.stringify(v);
      return text === undefined ? -1 : text.length;
    }
  }
}

// Copy of lazy member i as loaded; made from the text, which never changes, when none was kept.
function keptCopy(m, i) {
  if (m.kept === null) m.kept = new Array(LAZY.length);
  const c = m.kept[i];
  return c !== undefined ? c : keep(m, i, cloneShape(LAZY[i][2](m.row[LAZY[i][1]])));
}

// The rows are the store's own query answer: a text whose copy is kept is not needed again.
function keep(m, i, copy) {
  m.kept[i] = copy;
  m.row[LAZY[i][1]] = undefined;
  return copy;
}

// The entry as loaded, from the kept copies and the texts not yet parsed.
function loadedValue(m) {
  const t = rowValue(m.row);
  for (let i = 0; i < LAZY.length; i++) {
    if (m.kept[i] !== undefined) t[LAZY[i][0]] = shapeValue(m.kept[i]);
  }
  return t;
}

// A failure of one entry's row alone (its values cannot be stored as they are); the rest of the
// save goes ahead.
class RowError extends Error {}
// A failure of the database as a whole met while isolating rows: the rest need not be tried.
class WholeFailure extends Error {}

function rowText(v, what) {
  if (typeof v !== "string") throw new RowError(`${what} is not text`);
  return soundText(v);
}

function optionalText(v, what, fallback) {
  if (v === undefined || v === null || v === "") return fallback;
  return rowText(v, what);
}

// JSON text with any lone surrogate (which JSON.stringify writes as an escape) made U+FFFD, so the
// text decodes the same in every engine and the shell stores what it was given.
const ESCAPE_OR_LONE = /\\(\\|u[dD][89a-fA-F][0-9a-fA-F]{2})/g;
function rowJson(v, what) {
  if (tooDeep(v, MAX_DEPTH)) throw new RowError(`${what} is nested too deep`);
  const text = JSON.stringify(v);
  if (!text.includes("\\u")) return text;
  return text.replace(ESCAPE_OR_LONE, (m, tail) => (tail === "\\" ? m : "\ufffd"));
}

function termParams(t, saveTime) {
  return [
    rowText(t.id, "id"),
    rowText(t.term, "term"),
    optionalText(t.categoryId, "category", DEFAULT_CATEGORY_ID),
    optionalText(t.lang, "language", "zh"),
    rowJson(t.fields ?? {}, "fields"),
    rowJson(t.versions ?? {}, "versions"),
    rowJson(t.versionMeta ?? {}, "versionMeta"),
    rowJson(t.tags ?? [], "tags"),
    t.pinned ? 1 : 0,
    optionalText(t.createdAt, "createdAt", saveTime),
    optionalText(t.updatedAt, "updatedAt", saveTime),
    optionalText(t.lastViewedAt, "lastViewedAt", null),
    Number.isFinite(t.viewCount) ? t.viewCount : 0,
    Number.isFinite(t.generationMs) ? t.generationMs : null,
    t.usage != null ? rowJson(t.usage, "usage") : null,
    optionalText(t.error, "error", null),
  ];
}

// Failures of the database as a whole (full, read-only, unreachable), as the engine and the bridge
// word them: no row is to blame, so nothing is isolated and everything waits for a later save.
const WHOLE_DATABASE =
  /disk is full|readonly database|read-only|disk I\/O error|is locked|unable to open|disk image is malformed|not a database|no such table|not ready|bridge unavailable|poisoned lock|internal failure|out of memory/i;
export const isWholeDatabaseError = (text) => WHOLE_DATABASE.test(text);

export function termSignature(t) {
  return [
    t.updatedAt ?? "",
    t.term ?? "",
    t.categoryId ?? "",
    t.pinned ? 1 : 0,
    JSON.stringify(t.fields ?? {}),
    JSON.stringify(t.tags ?? []),
    JSON.stringify(t.versions ?? {}),
    JSON.stringify(t.versionMeta ?? {}),
  ].join("|");
}

// Serialising every entry on every save costs tens of milliseconds at ten thousand entries. Each
// computed signature keeps a structural copy of the members it covers (new containers, the same
// immutable strings); while the live entry still equals that copy member by member, in key order,
// its JSON text and so its signature cannot differ. Anything unusual falls back to computing.
const SIG_MEMBERS = ["updatedAt", "term", "categoryId", "pinned", "fields", "tags", "versions", "versionMeta"];

function copySigMembers(t) {
  const copy = {};
  for (const m of SIG_MEMBERS) {
    const c = cloneShape(t[m]);
    if (c === NO_CLONE) return null;
    copy[m] = c;
  }
  return copy;
}

// Members of the signature that a loaded entry keeps unparsed, with their bit in `unread`.
const LAZY_SIG = [["fields", 0], ["tags", 3], ["versions", 1], ["versionMeta", 2]];

function makeSignatureMemo() {
  // id -> { sig, copy, obj, lazy }; a copy is never changed, only replaced. `obj` and `lazy` are set
  // for an entry as loaded: its unparsed members need no copy, since unread they cannot differ.
  const memo = new Map();
  // named reads, not a loop over member names: this runs for every entry on every save
  const matches = (copy, t) =>
    sameShape(copy.updatedAt, t.updatedAt) &&
    sameShape(copy.term, t.term) &&
    sameShape(copy.categoryId, t.categoryId) &&
    sameShape(copy.pinned, t.pinned) &&
    sameShape(copy.fields, t.fields) &&
    sameShape(copy.tags, t.tags) &&
    sameShape(copy.versions, t.versions) &&
    sameShape(copy.versionMeta, t.versionMeta);
  function matchesLoaded(known, t) {
    const { copy, lazy } = known;
    if (
      !(
        sameShape(copy.updatedAt, t.updatedAt) &&
        sameShape(copy.term, t.term) &&
        sameShape(copy.categoryId, t.categoryId) &&
        sameShape(copy.pinned, t.pinned)
      )
    ) {
      return false;
    }
    // Another object under the same id is compared member by member, like any entry.
    const unread = known.obj === t ? lazy.unread : 0;
    for (const [name, i] of LAZY_SIG) {
      if (unread & (1 << i)) continue;
      if (!sameShape(keptCopy(lazy, i), t[name])) return false;
    }
    return true;
  }
  return {
    of(t) {
      const known = memo.get(t.id);
      if (known && (known.lazy ? matchesLoaded(known, t) : matches(known.copy, t))) return known.sig;
      const sig = termSignature(t);
      const copy = copySigMembers(t);
      if (copy) memo.set(t.id, { sig, copy, obj: null, lazy: null });
      else memo.delete(t.id);
      return sig;
    },
    // An entry just built from its row: while it matches what was loaded, its signature is AS_LOADED,
    // as in the stored record; a changed entry gets its real signature, which differs.
    prime(t) {
      const lazy = loaded.get(t);
      if (lazy.kept === null) lazy.kept = new Array(LAZY.length);
      const copy = { updatedAt: t.updatedAt, term: t.term, categoryId: t.categoryId, pinned: t.pinned };
      memo.set(t.id, { sig: AS_LOADED, copy, obj: t, lazy });
      return AS_LOADED;
    },
    // The copy of every signature member, when the memo holds one.
    copyOf(id) {
      const known = memo.get(id);
      return known && known.lazy === null ? known.copy : undefined;
    },
    clear() {
      memo.clear();
    },
  };
}

function memoryStorage() {
  const items = new Map();
  return {
    getItem: (k) => (items.has(String(k)) ? items.get(String(k)) : null),
    setItem: (k, v) => void items.set(String(k), String(v)),
    removeItem: (k) => void items.delete(String(k)),
    key: (i) => [...items.keys()][i] ?? null,
    get length() {
      return items.size;
    },
    clear: () => items.clear(),
  };
}

function reachStorage(name) {
  try {
    const s = globalThis[name];
    return s && typeof s.getItem === "function" ? s : null;
  } catch {
    return null; // a sandboxed page throws on merely touching localStorage
  }
}

// One adapter per page; tests make their own fresh ones. `bridge` stands in for the page's
// command bridge (looked up at each call by default).
export function createStore({ bridge = shellBridge } = {}) {
  const bridgeInvoke = () => shellInvoke(bridge());
  let backend = "ls";
  let ready = false;
  let initPromise = null;
  let initResult = null;
  const cache = new Map();
  // id -> { sig, key, seen }: the signature and text-and-category key of each row as last committed
  // or loaded, which change only when the database has confirmed a write; `seen` is the round of
  // the latest save whose list held the entry.
  let storedTerms = new Map();
  let saveRound = 0;
  // Entry saves go to the database one after another, each once the one before has settled: a row
  // isolated after a refusal is then never written over a newer one sent in the meantime.
  let termChain = Promise.resolve();
  let termsQueued = 0;
  // id -> that round, for entries without a row when the save met them (new or unsaved ones)
  const seenUnstored = new Map();
  const seenAt = (id) => Math.max(storedTerms.get(id)?.seen ?? 0, seenUnstored.get(id) ?? 0);
  // id -> upserts of it in saves not yet settled; while any is, a later save sends the entry again,
  // since what the file will hold of it is not known yet
  const inFlight = new Map();
  // id -> { sig, error }: rows the database refused on their own, not sent again as they are
  const refused = new Map();
  // What the page holds that the file does not, with the database's reason: entries by id,
  // removals by id, other values by storage key. Reported until a later write succeeds.
  const unsavedEntries = new Map(); // id -> { term, error }
  const unsavedRemovals = new Map(); // id -> error
  const unsavedOther = new Map(); // key -> error
  const unsavedListeners = new Set();
  let unsavedShown = "";
  const lastWrites = new Map(); // key -> promise of the outcome of its latest write
  const lsFailed = new Map(); // key -> text local storage refused, kept for a retry
  let storedCategories = new Set();
  const memo = makeSignatureMemo();
  // The list as last written, for snapshots: its order and each entry's copy as it was sent.
  let writtenOrder = [];
  const writtenEntries = new Map();
  const writtenJson = new WeakMap(); // written copy -> its JSON text, made at the first snapshot
  const writtenLoaded = new WeakSet(); // written copies that stand for an entry as loaded
  let persistedKey = "";
  let custodyRan = false;
  let keyQueue = Promise.resolve();
  const memLocal = memoryStorage();
  const memSession = memoryStorage();

  const local = () => reachStorage("localStorage") ?? memLocal;
  const session = () => reachStorage("sessionStorage") ?? memSession;

  function invoke(cmd, args) {
    const fn = bridgeInvoke();
    if (!fn) return Promise.reject("command bridge unavailable");
    try {
      return Promise.resolve(fn(cmd, args));
    } catch (e) {
      return Promise.reject(e); // a bridge that throws must not break a synchronous set
    }
  }
  const query = (sql, params = []) => invoke("db_query", { sql, params });
  const exec = (sql, params = []) => invoke("db_exec", { sql, params });

  // Key commands go out strictly one after another so the last saveSecret decides what is stored.
  function keyTask(task) {
    const run = keyQueue.then(task, task);
    keyQueue = run.catch(() => {});
    return run;
  }

  function rememberWritten(list) {
    writtenOrder = [];
    for (const t of list) if (t && t.id != null) writtenOrder.push(t.id);
    if (writtenEntries.size > writtenOrder.length + 256) {
      const live = new Set(writtenOrder);
      for (const id of writtenEntries.keys()) if (!live.has(id)) writtenEntries.delete(id);
    }
  }

  // What a snapshot needs of an entry as sent: the signature members are shared with the memo's
  // copy (never changed in place); the rest is copied here.
  function rememberEntry(t) {
    const sigCopy = memo.copyOf(t.id) ?? cloneShape(JSON.parse(JSON.stringify(copyPick(t))));
    let usage = cloneShape(t.usage);
    if (usage === NO_CLONE) usage = cloneShape(JSON.parse(JSON.stringify(t.usage)));
    writtenEntries.set(t.id, {
      id: t.id,
      term: sigCopy.term,
      categoryId: sigCopy.categoryId,
      lang: t.lang,
      fields: sigCopy.fields,
      versions: sigCopy.versions,
      versionMeta: sigCopy.versionMeta,
      tags: sigCopy.tags,
      pinned: sigCopy.pinned,
      createdAt: t.createdAt,
      updatedAt: sigCopy.updatedAt,
      lastViewedAt: t.lastViewedAt,
      viewCount: t.viewCount,
      generationMs: t.generationMs,
      usage,
      error: t.error,
    });
  }
  const copyPick = (t) => Object.fromEntries(SIG_MEMBERS.map((m) => [m, t[m]]));

  const rowKey = (t) => `${t.term}\u0000${t.categoryId || DEFAULT_CATEGORY_ID}`;

  function loadTermsFromRows(rows) {
    const terms = rows.map(rowToTerm);
    cache.set(KEYS.terms, terms);
    storedTerms = new Map();
    seenUnstored.clear();
    refused.clear();
    unsavedEntries.clear();
    unsavedRemovals.clear();
    writtenEntries.clear();
    memo.clear();
    for (let i = 0; i < terms.length; i++) {
      const t = terms[i];
      storedTerms.set(t.id, { sig: memo.prime(t), key: rowKey(t), seen: 0 });
      // as written is as loaded: a snapshot makes the entry from its row when it needs it
      const m = loaded.get(t);
      writtenEntries.set(t.id, m);
      writtenLoaded.add(m);
    }
    rememberWritten(terms);
    return terms;
  }

  // ---- outcomes ----

  const outcome = (unsaved = [], error = null, removals = []) => ({
    ok: unsaved.length === 0 && removals.length === 0 && error === null,
    error,
    unsaved,
    removals,
  });
  const SAVED = Object.freeze(outcome());

  function notifyUnsaved() {
    const shown = JSON.stringify([[...unsavedEntries], [...unsavedRemovals], [...unsavedOther]]);
    if (shown === unsavedShown) return;
    unsavedShown = shown;
    for (const fn of [...unsavedListeners]) {
      try {
        fn();
      } catch (e) {
        console.error("[store] listener failed", e);
      }
    }
  }

  function recordError(text) {
    exec(SQL.writeMeta, ["last_write_error", text]).catch(() => {});
  }

  // ---- entry saves ----

  // Steps at the call: what the list holds now is captured (each changed entry's row values), so
  // later in-place changes do not reach this save. The statements are settled when the save's
  // turn comes, against what the database has confirmed by then.
  function writeTerms(list) {
    const saveTime = nowIso();
    const round = ++saveRound;
    let met = 0;
    const upserts = []; // { id, sig, key, term, params }
    const held = []; // ids of entries not sent: refused as they are, or not storable
    for (const t of list) {
      if (!t || t.id == null) continue;
      const id = t.id;
      const prev = storedTerms.get(id);
      if (prev !== undefined) {
        prev.seen = round;
        met++;
      } else seenUnstored.set(id, round);
      const sig = signatureOf(t);
      if (prev !== undefined && prev.sig === sig && !inFlight.has(id)) {
        if (unsavedEntries.size > 0) unsavedEntries.delete(id);
        continue;
      }
      capture(t, id, sig, saveTime, upserts, held);
    }
    rememberWritten(list);
    for (const u of upserts) inFlight.set(u.id, (inFlight.get(u.id) ?? 0) + 1);
    // Rows to retire are found when the save's turn comes; with nothing queued and every stored row
    // met, there are none.
    const idle = termsQueued === 0;
    const job = { round, saveTime, upserts, held, sweep: !idle || met < storedTerms.size };
    termsQueued++;
    // With nothing queued the batch leaves at once, inside this call.
    const run = idle ? runTermSave(job) : termChain.then(() => runTermSave(job));
    termChain = run.catch(() => {});
    lastWrites.set(KEYS.terms, run);
    return run;
  }

  // The signature, or undefined for an entry whose members cannot even be walked.
  function signatureOf(t) {
    try {
      return memo.of(t);
    } catch {
      return undefined;
    }
  }

  // A changed entry's row values, taken now; an entry no row can hold is kept back on its own.
  function capture(t, id, sig, saveTime, upserts, held) {
    const no = refused.get(id);
    if (sig !== undefined && no && no.sig === sig) {
      held.push(id);
      return;
    }
    try {
      if (sig === undefined) throw new RowError("nested too deep, or not plain data");
      upserts.push({ id, sig, key: rowKey(t), term: t.term, params: termParams(t, saveTime) });
      rememberEntry(t);
    } catch (e) {
      const error = e instanceof RowError ? e.message : "cannot be stored: " + errText(e);
      if (sig !== undefined) refused.set(id, { sig, error, key: null });
      unsavedEntries.set(id, { term: typeof t.term === "string" ? t.term : String(t.term ?? ""), error });
      held.push(id);
    }
  }

  async function runTermSave(job) {
    const { round, saveTime } = job;
    const upserts = job.upserts.filter((u) => storedTerms.get(u.id)?.sig !== u.sig);
    const upsertKeys = new Set(upserts.map((u) => u.key));
    const early = [];
    const late = [];
    if (job.sweep) {
      for (const [id, rec] of storedTerms) {
        if (seenAt(id) >= round) continue; // held by this list or a later one
        const stmt = { id, remove: true, sql: SQL.softDeleteTerm, params: [saveTime, id] };
        // A removed entry whose text and category come back under a new id in the same batch must
        // be retired first, or the live-key index refuses the upsert.
        (upsertKeys.has(rec.key) ? early : late).push(stmt);
      }
    }
    const stmts = [...early, ...upserts.map((u) => ({ ...u, remove: false, sql: SQL.upsertTerm })), ...late];
    // an entry brought back while its removal is on its way is written again by the next save
    const removing = [...early, ...late].map((st) => st.id);
    for (const id of removing) inFlight.set(id, (inFlight.get(id) ?? 0) + 1);
    let results = new Map();
    try {
      if (stmts.length > 0) results = await sendIsolating(stmts);
    } catch (e) {
      for (const st of stmts) results.set(st, { error: errText(e), whole: true });
    }
    termsQueued--;
    let error = null;
    const removals = [];
    const freed = new Set(); // texts and categories no live row holds any more
    for (const st of stmts) {
      const failure = results.get(st);
      const was = storedTerms.get(st.id);
      if (st.remove) {
        if (failure) {
          unsavedRemovals.set(st.id, failure.error);
          removals.push(st.id);
        } else {
          if (was) freed.add(was.key);
          storedTerms.delete(st.id);
          unsavedRemovals.delete(st.id);
        }
      } else if (failure) {
        if (!failure.whole) refused.set(st.id, { sig: st.sig, error: failure.error, key: st.key });
        unsavedEntries.set(st.id, { term: st.term, error: failure.error });
      } else {
        if (was && was.key !== st.key) freed.add(was.key);
        storedTerms.set(st.id, { sig: st.sig, key: st.key, seen: Math.max(was?.seen ?? 0, seenUnstored.get(st.id) ?? 0) });
        seenUnstored.delete(st.id);
        refused.delete(st.id);
        unsavedEntries.delete(st.id);
      }
      if (failure && error === null) error = failure.error;
    }
    // A row refused because another held its text may go in now that the text is free: the next
    // save sends it again.
    if (freed.size > 0) for (const [id, no] of refused) if (freed.has(no.key)) refused.delete(id);
    for (const id of [...job.upserts.map((u) => u.id), ...removing]) {
      const n = inFlight.get(id) - 1;
      if (n > 0) inFlight.set(id, n);
      else inFlight.delete(id);
    }
    // What left the list is no unsaved entry any more (its removal, if not written, is one of
    // the unsaved removals); a removal the list took back is not pending.
    for (const id of unsavedEntries.keys()) {
      if (seenAt(id) < round) {
        unsavedEntries.delete(id);
        refused.delete(id);
      }
    }
    for (const id of unsavedRemovals.keys()) if (seenAt(id) >= round) unsavedRemovals.delete(id);
    if (seenUnstored.size > 2 * unsavedEntries.size + 1024) {
      for (const [id, at] of seenUnstored) if (at < round && !unsavedEntries.has(id)) seenUnstored.delete(id);
    }
    const unsaved = [];
    for (const id of [...job.upserts.map((u) => u.id), ...job.held]) {
      const u = unsavedEntries.get(id);
      if (u === undefined) continue;
      unsaved.push(id);
      if (error === null) error = u.error;
    }
    if (error !== null) {
      console.error("[store] 词条写失败", error);
      recordError(error);
    }
    notifyUnsaved();
    return outcome(unsaved, error, removals);
  }

  // Sends the statements as one batch. When it is refused for a reason that lies with some row,
  // the rows are tried in ever smaller batches so that every other row is written and the refused
  // ones are known. Resolves with statement -> null (written) or { error, whole }.
  async function sendIsolating(stmts) {
    const results = new Map();
    const batch = (list) => invoke("db_batch", { stmts: list.map((st) => [st.sql, st.params]) });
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

  function writeCategories(list) {
    const saveTime = nowIso();
    const stmts = [];
    const noted = new Set();
    for (const c of list) {
      if (!c || c.id == null || c.id === "") continue;
      try {
        stmts.push([SQL.upsertCategory, [rowText(c.id, "id"), rowJson(c, "category"), Number.isFinite(c.sort) ? c.sort : 0, saveTime]]);
        noted.add(c.id);
      } catch (e) {
        console.error("[store] 分类写失败", c.id, e);
      }
    }
    for (const id of storedCategories) if (!noted.has(id)) stmts.push([SQL.softDeleteCategory, [saveTime, id]]);
    const run = stmts.length === 0
      ? Promise.resolve(SAVED)
      : invoke("db_batch", { stmts }).then(
        () => {
          storedCategories = noted;
          return settled(KEYS.categories, null);
        },
        (e) => {
          console.error("[store] 分类写失败", e);
          return settled(KEYS.categories, errText(e));
        },
      );
    lastWrites.set(KEYS.categories, run);
    return run;
  }

  function writeKv(key, text) {
    const run = exec(SQL.writeKv, [key, soundText(text), nowIso()]).then(
      () => settled(key, null),
      (e) => {
        console.error("[store] kv 写失败", key, e);
        return settled(key, errText(e));
      },
    );
    lastWrites.set(key, run);
    return run;
  }

  // Writes of one key are answered in the order they were sent, so the latest answer decides.
  function settled(key, error) {
    if (error === null) unsavedOther.delete(key);
    else unsavedOther.set(key, error);
    notifyUnsaved();
    return error === null ? SAVED : outcome([], error);
  }

  // A key an older plain-browser run left in local storage moves to this tab's session storage.
  function keepPlainKeyOffDisk() {
    try {
      const plain = local().getItem(KEYS.secret);
      if (plain == null) return;
      if (plain && session().getItem(KEYS.secret) == null) session().setItem(KEYS.secret, plain);
      local().removeItem(KEYS.secret);
    } catch {
      /* unreachable storage holds no key */
    }
  }

  async function custodyAtStart(plainRow) {
    custodyRan = true;
    let plainLocal = null;
    try {
      plainLocal = local().getItem(KEYS.secret);
    } catch {
      plainLocal = null;
    }
    const plain = plainRow || plainLocal || "";
    await keyTask(async () => {
      try {
        const found = await invoke("secret_get", {});
        if (found) persistedKey = String(found);
        else if (plain) {
          await invoke("secret_set", { value: plain });
          persistedKey = plain;
        } else return;
        if (plainRow != null) await exec(SQL.removeKv, [KEYS.secret]).catch(() => {});
        if (plainLocal != null) {
          try {
            local().removeItem(KEYS.secret);
          } catch {
            /* the copy stays; it is retried at the next start */
          }
        }
      } catch (e) {
        if (!persistedKey && plain) persistedKey = plain;
        console.warn("[store] 系统钥匙环不可用，Key 只在本次运行中保留：", e);
      }
    });
  }

  // Entries a browser-era run left in local storage move once: repaired like any stored record,
  // merged by text and category with each other and with what the database holds, and written as
  // an entry save. The marker follows only once all of it is in the file, so a move that failed
  // is made again at the next start (the originals stay where they are).
  async function migrateFromLocal() {
    const marker = await query(SQL.readMarker);
    if (Array.isArray(marker) && marker.length > 0) return;
    const ls = local();
    const parsed = parseOr(ls.getItem(KEYS.terms), null);
    let complete = true;
    if (Array.isArray(parsed) && parsed.length > 0) {
      const moved = soundList(parsed, { merge: mergeEntries });
      const result = await writeTerms(mergedWithStored(cache.get(KEYS.terms) ?? [], moved));
      complete = result.ok;
      for (const key of [KEYS.categories, KEYS.config, KEYS.ui]) {
        const raw = ls.getItem(key);
        if (raw === null) continue;
        let value = parseOr(raw, null);
        let written;
        if (key === KEYS.categories) {
          if (!Array.isArray(value)) continue;
          // categories the database has already win; the others join them
          const held = cache.get(KEYS.categories) ?? [];
          const ids = new Set(held.map((c) => c?.id));
          value = [...held, ...value.filter((c) => c && !ids.has(c.id))];
          cache.set(key, value);
          written = await writeCategories(value);
        } else {
          // a value the database holds already was written after an interrupted move: it is newer
          if (cache.has(key)) continue;
          cache.set(key, value);
          written = await writeKv(key, raw);
        }
        if (!written.ok) complete = false;
      }
      console.log("[store] 已从 localStorage 迁移 " + moved.length + " 条词条到 SQLite（原件保留）");
    }
    if (complete) await exec(SQL.writeMeta, ["migrated_from_ls", nowIso()]);
    else console.warn("[store] localStorage 迁移未写完，下次启动再迁移");
    loadTermsFromRows(await query(SQL.loadTerms));
  }

  // The stored list with the moved entries laid in: one of the same text and category as a stored
  // entry is merged into that entry (which keeps its id); an id a stored entry holds is replaced.
  function mergedWithStored(stored, moved) {
    const list = [...stored];
    const byKey = new Map(list.map((t, i) => [termKey(t.term, t.categoryId), i]));
    const ids = new Set(list.map((t) => t.id));
    for (const entry of moved) {
      const at = byKey.get(termKey(entry.term, entry.categoryId));
      if (at !== undefined) {
        list[at] = { ...mergeEntries(list[at], entry), id: list[at].id };
        continue;
      }
      if (ids.has(entry.id)) entry.id = uuid();
      ids.add(entry.id);
      list.push(entry);
    }
    return list;
  }

  async function runInit() {
    if (!bridgeInvoke()) {
      backend = "ls";
      keepPlainKeyOffDisk();
      ready = true;
      return { backend };
    }
    try {
      await invoke("db_info", {});
      loadTermsFromRows(await query(SQL.loadTerms));

      const cats = [];
      for (const row of await query(SQL.loadCategories)) {
        const c = parseOr(row.data, undefined);
        if (c === undefined) continue;
        cats.push(c);
      }
      cache.set(KEYS.categories, cats);
      storedCategories = new Set(cats.filter((c) => c && c.id != null).map((c) => c.id));

      let plainRow = null;
      for (const row of await query(SQL.loadKv)) {
        if (!row.key || row.key === KEYS.terms || row.key === KEYS.categories) continue;
        if (row.key === KEYS.secret) plainRow = row.value;
        else cache.set(row.key, parseOr(row.value, null));
      }

      await custodyAtStart(plainRow);
      await migrateFromLocal();

      backend = "sqlite";
      ready = true;
      const count = cache.get(KEYS.terms).length;
      console.log("[store] SQLite 就绪，装载 " + count + " 条词条");
      return { backend, terms: count };
    } catch (e) {
      // With the shell present the glossary is in its database file: running on page storage
      // would show it empty and keep new entries where the next start never looks. The shell
      // shows what is wrong with the file instead, and nothing is written anywhere.
      const reported = await invoke("db_report_damage", { error: errText(e) }).then(() => true, () => false);
      if (reported) {
        console.error("[store] SQLite 不可用：", e);
        cache.clear();
        ready = true;
        return { backend, error: errText(e), damaged: true };
      }
      console.warn("[store] SQLite 不可用，回退 localStorage：", e);
      cache.clear();
      backend = "ls";
      if (!custodyRan) await custodyAtStart(null);
      ready = true;
      return { backend, error: errText(e) };
    }
  }

  function initStore() {
    if (initResult) return Promise.resolve(initResult);
    if (!initPromise) initPromise = runInit().then((r) => (initResult = r));
    return initPromise;
  }

  function get(key, fallback = null) {
    if (backend === "sqlite") return cache.has(key) ? cache.get(key) : fallback;
    try {
      const raw = local().getItem(key);
      if (raw === null) return fallback;
      return JSON.parse(raw);
    } catch {
      return fallback;
    }
  }

  // Returns at once: true when the value was taken (with the database, always); false when local
  // storage refused it. What the database made of it is `whenSaved(key)`.
  function set(key, value) {
    if (backend === "sqlite") {
      cache.set(key, value);
      // Anything but a list is never written, so a stray value cannot retire every stored row.
      if (key === KEYS.terms) {
        if (Array.isArray(value)) writeTerms(value);
      } else if (key === KEYS.categories) {
        if (Array.isArray(value)) writeCategories(value);
      }
      else writeKv(key, JSON.stringify(value) ?? "null");
      return true;
    }
    let text;
    try {
      text = JSON.stringify(value);
      local().setItem(key, text);
      lsFailed.delete(key);
      lastWrites.set(key, Promise.resolve(settled(key, null)));
      return true;
    } catch (e) {
      console.error("store.set failed", key, e);
      if (text !== undefined) lsFailed.set(key, text);
      lastWrites.set(key, Promise.resolve(settled(key, LS_REFUSED)));
      return false;
    }
  }

  // The outcome of the latest write of `key` once the database has answered it (entries: once
  // every row of that save is written or known refused): `ok`, the first `error`, and the ids of
  // the entries (`unsaved`) and removals (`removals`) of that save the file does not hold.
  function whenSaved(key) {
    return lastWrites.get(key) ?? Promise.resolve(SAVED);
  }

  // What the page holds that the file does not, or null when nothing.
  function unsaved() {
    if (unsavedEntries.size === 0 && unsavedRemovals.size === 0 && unsavedOther.size === 0) return null;
    return {
      entries: [...unsavedEntries].map(([id, u]) => ({ id, term: u.term, error: u.error })),
      removals: [...unsavedRemovals].map(([id, error]) => ({ id, error })),
      other: [...unsavedOther].map(([key, error]) => ({ key, error })),
    };
  }

  function onUnsavedChange(callback) {
    unsavedListeners.add(callback);
    return () => unsavedListeners.delete(callback);
  }

  // Writes again everything unsaved, refused rows included (once more, as they are now).
  function retryUnsaved() {
    refused.clear();
    const waits = [];
    if (backend === "sqlite") {
      const list = cache.get(KEYS.terms);
      if (Array.isArray(list)) waits.push(writeTerms(list));
      for (const key of [...unsavedOther.keys()]) {
        if (key === KEYS.terms) continue;
        if (!cache.has(key)) {
          unsavedOther.delete(key);
          continue;
        }
        set(key, cache.get(key));
        waits.push(whenSaved(key));
      }
    } else {
      for (const [key, text] of [...lsFailed]) {
        try {
          local().setItem(key, text);
          lsFailed.delete(key);
          waits.push(Promise.resolve(settled(key, null)));
        } catch (e) {
          waits.push(Promise.resolve(settled(key, LS_REFUSED)));
        }
      }
    }
    notifyUnsaved();
    return Promise.all(waits).then((outs) =>
      outcome(outs.flatMap((o) => o.unsaved), outs.find((o) => o.error !== null)?.error ?? null, outs.flatMap((o) => o.removals)));
  }

  function remove(key) {
    if (backend === "sqlite") {
      cache.delete(key);
      lastWrites.set(key, exec(SQL.removeKv, [key]).then(() => settled(key, null), (e) => outcome([], errText(e))));
      return;
    }
    try {
      local().removeItem(key);
    } catch {
      /* nothing to undo */
    }
    lsFailed.delete(key);
    lastWrites.set(key, Promise.resolve(settled(key, null)));
  }

  function writtenListText() {
    if (backend !== "sqlite") return local().getItem(KEYS.terms);
    const parts = [];
    for (const id of writtenOrder) {
      const copy = writtenEntries.get(id);
      if (copy === undefined) continue;
      let text = writtenJson.get(copy);
      if (text === undefined) {
        text = JSON.stringify(writtenLoaded.has(copy) ? loadedValue(copy) : shapeValue(copy));
        writtenJson.set(copy, text);
      }
      parts.push(text);
    }
    return "[" + parts.join(",") + "]";
  }

  function snapshot(label = "before-write") {
    try {
      if (get(KEYS.terms) === null) return;
      const data = writtenListText();
      if (data == null) return;
      set(KEYS.snapshot, { label, at: nowIso(), data });
    } catch {
      /* a snapshot is a convenience; the write it precedes goes ahead */
    }
  }

  function snapshotInfo() {
    const s = get(KEYS.snapshot);
    if (!s || typeof s !== "object") return null;
    const list = parseOr(s.data, null);
    return { at: s.at, label: s.label, count: Array.isArray(list) ? list.length : 0 };
  }

  // `repair` (optional) turns the stored list into the one to write, so that only sound records
  // are ever handed to the write.
  function restoreSnapshot(repair) {
    const s = get(KEYS.snapshot);
    if (!s || typeof s !== "object") return null;
    let list = parseOr(s.data, null);
    if (!Array.isArray(list)) return null;
    if (typeof repair === "function") list = repair(list);
    set(KEYS.terms, list);
    return list;
  }

  function usageBytes() {
    let chars = 0;
    if (backend === "sqlite") {
      for (const [key, value] of cache) {
        const list = key === KEYS.terms && Array.isArray(value);
        chars += key.length + (list ? listJsonLength(value) : (JSON.stringify(value ?? "") ?? "").length);
      }
      return chars * 2;
    }
    try {
      const ls = local();
      for (let i = 0; i < ls.length; i++) {
        const key = ls.key(i);
        if (key === null) continue;
        chars += key.length + (ls.getItem(key) ?? "").length;
      }
    } catch {
      /* unreadable storage counts as empty */
    }
    return chars * 2;
  }

  function onExternalChange(callback) {
    const target = globalThis.window ?? globalThis;
    if (typeof target.addEventListener !== "function") return () => {};
    const handler = (event) => {
      if (event.key == null || KEY_VALUES.has(event.key)) callback(event.key ?? null);
    };
    target.addEventListener("storage", handler);
    return () => target.removeEventListener("storage", handler);
  }

  function saveSecret(keyText, mode) {
    const key = keyText == null ? "" : String(keyText);
    for (const s of [local(), session()]) {
      try {
        s.removeItem(KEYS.secret);
      } catch {
        /* nothing stored there */
      }
    }
    persistedKey = "";
    const bridged = !!bridgeInvoke();
    const send = (value, then) =>
      keyTask(() => invoke("secret_set", { value })).then(
        () => {
          then?.();
          return true;
        },
        (e) => {
          console.warn("[store] Key 写入系统钥匙环失败：", e);
          return false;
        },
      );
    if (!key || mode !== "persist") {
      const done = bridged ? send(null) : Promise.resolve(true);
      if (mode === "session" && key) {
        try {
          session().setItem(KEYS.secret, key);
        } catch (e) {
          console.warn("[store] Key 无法存入会话存储：", e);
        }
      }
      return done;
    }
    persistedKey = key;
    if (bridged) return send(key);
    // A plain browser has no protected store: the key lasts for this tab only, never on disk.
    try {
      session().setItem(KEYS.secret, key);
      return Promise.resolve(true);
    } catch (e) {
      console.error("store.set failed", KEYS.secret, e);
      return Promise.resolve(false);
    }
  }

  function loadSecret(mode) {
    try {
      if (mode === "persist") return (bridgeInvoke() ? persistedKey : session().getItem(KEYS.secret)) || "";
      if (mode === "session") return session().getItem(KEYS.secret) || "";
    } catch {
      /* unreadable storage holds no key */
    }
    return "";
  }

  const Store = {
    get,
    set,
    remove,
    snapshot,
    snapshotInfo,
    restoreSnapshot,
    usageBytes,
    onExternalChange,
    whenSaved,
    unsaved,
    onUnsavedChange,
    retryUnsaved,
    saveSecret,
    loadSecret,
    get local() {
      return local();
    },
    get session() {
      return session();
    },
    // Settles once every key command sent so far has answered; tests and shutdown wait on it.
    keysSettled: () => keyQueue,
  };

  return {
    initStore,
    storeBackend: () => backend,
    storeReady: () => ready,
    Store,
  };
}

const page = createStore();

export const initStore = page.initStore;
export const storeBackend = page.storeBackend;
export const storeReady = page.storeReady;
export const Store = page.Store;

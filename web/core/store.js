// The storage adapter: a synchronous key-value interface over the shell's database ("sqlite") or
// the page's local storage ("ls"). Reads come from memory; database writes go out in the background.
// Its parts live in store/: statements and batches (sql), entries from rows and rows from entries
// (rows), change detection (signature), key custody (keys), snapshots (snapshot), the size estimate
// (size).

import { uuid } from './util.js';
import { soundText, soundList, mergeEntries } from './record.js';
import { termKey } from './text.js';
import { DEFAULT_CATEGORY_ID } from './categories.js';
import { shellBridge, shellInvoke } from './shell.js';
import { KEYS, KEY_VALUES, SQL, TEXT_BATCH, errText, sendIsolating } from './store/sql.js';
import { createReviewStore } from './store/review.js';
import {
  nowIso,
  parseOr,
  rowToTerm,
  listedRowToTerm,
  loadedOf,
  RowError,
  rowText,
  rowJson,
  termParams,
  listedParams,
  listedOnly,
  hasTexts,
  textsFilled,
} from './store/rows.js';
import { searchText } from './search-text.js';
import { makeSignatureMemo } from './store/signature.js';
import { createKeyCustody } from './store/keys.js';
import { createWrittenList, snapshotCommands } from './store/snapshot.js';
import { createTextReader, listRows, listColumns, rowCount, rowAt } from './store/texts.js';
import { listFrameLength, entriesJsonLength } from './store/size.js';

export { KEYS, SQL as STATEMENTS, LIST_COLUMNS, isWholeDatabaseError } from './store/sql.js';
export {
  rowToTerm,
  peekMember,
  isLoadedTerm,
  amendOnRead,
  amendAllOnRead,
  hasTexts,
  listColumn,
  TextsNotLoaded,
} from './store/rows.js';
export { termSignature } from './store/signature.js';
export { listRows } from './store/texts.js';
export { cleanCard, cleanLog, REVIEW_KEY } from './store/review.js';

const LS_REFUSED = 'the page storage refused the write (it may be full)';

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
    return s && typeof s.getItem === 'function' ? s : null;
  } catch {
    return null; // a sandboxed page throws on merely touching localStorage
  }
}

// One adapter per page; tests make their own fresh ones. `bridge` stands in for the page's
// command bridge (looked up at each call by default).
// A glossary of more than `eagerLimit` entries starts from its list columns alone: the card texts
// of an entry are fetched when something shows it (`fetchTexts`).
export const EAGER_LIMIT = 1000;

// `listPage`: how many rows of a large glossary's list are read and made entries between two turns
// of the page.
// `shortSearchSpan`: how many rows a search below three characters reads per question.
export function createStore({
  bridge = shellBridge,
  eagerLimit = EAGER_LIMIT,
  listPage = 5000,
  shortSearchSpan = 4096,
} = {}) {
  const bridgeInvoke = () => shellInvoke(bridge());
  let backend = 'ls';
  let ready = false;
  let initPromise = null;
  let initResult = null;
  const cache = new Map();
  // id -> { id, sig, key, seen, gone }: the signature and text-and-category key of each row as last
  // committed or loaded, which change only when the database has confirmed a write; `seen` is the
  // round of the latest save whose list held the entry. A row's record is changed in place and
  // marked `gone` once the row is retired or read again, so an entry built from the row can keep
  // a reference to it (a save then finds it without a lookup by id).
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
  let unsavedShown = '';
  const lastWrites = new Map(); // key -> promise of the outcome of its latest write
  const lsFailed = new Map(); // key -> text local storage refused, kept for a retry
  let storedCategories = new Set();
  const memo = makeSignatureMemo();
  // The list as last written, for snapshots: its order and each entry's copy as it was sent.
  const written = createWrittenList(memo);
  const memLocal = memoryStorage();
  const memSession = memoryStorage();

  const local = () => reachStorage('localStorage') ?? memLocal;
  const session = () => reachStorage('sessionStorage') ?? memSession;

  function invoke(cmd, args) {
    const fn = bridgeInvoke();
    if (!fn) return Promise.reject('command bridge unavailable');
    try {
      return Promise.resolve(fn(cmd, args));
    } catch (e) {
      return Promise.reject(e); // a bridge that throws must not break a synchronous set
    }
  }
  const query = (sql, params = []) => invoke('db_query', { sql, params });
  const exec = (sql, params = []) => invoke('db_exec', { sql, params });

  const review = createReviewStore({
    sqlite: () => backend === 'sqlite',
    query,
    batch: (stmts) => invoke('db_batch', { stmts }),
    local,
  });

  const keys = createKeyCustody({ local, session, invoke, exec, bridged: () => !!bridgeInvoke() });

  const rowKey = (t) => `${t.term}\u0000${t.categoryId || DEFAULT_CATEGORY_ID}`;

  function loadTermsFromRows(rows) {
    forgetLoaded();
    const terms = new Array(rows.length);
    for (let i = 0; i < rows.length; i++) terms[i] = adoptRow(rows[i]);
    if (!listOnly) written.rememberOrder(terms);
    cache.set(KEYS.terms, terms);
    return terms;
  }

  // What the store knew of the rows, let go before they are read again.
  function forgetLoaded() {
    moveSearchGen(null); // the rows an earlier answer spoke for may have changed
    for (const rec of storedTerms.values()) rec.gone = true;
    storedTerms = new Map();
    seenUnstored.clear();
    refused.clear();
    unsavedEntries.clear();
    unsavedRemovals.clear();
    written.clear();
    memo.clear();
  }

  // The entry of a loaded row, known from now on as stored.
  function adoptRow(row) {
    const t = listOnly ? listedRowToTerm(row) : rowToTerm(row);
    const rec = { id: t.id, sig: memo.prime(t), key: rowKey(t), seen: 0, gone: false };
    storedTerms.set(t.id, rec);
    loadedOf(t).stored = rec;
    if (!listOnly) written.rememberLoaded(t);
    return t;
  }

  // ---- the list of a large glossary, read after the first screen ----
  // A glossary of more than `eagerLimit` entries starts from its counts by category and day, a few
  // rows the database keeps beside the entries: the first screen shows them while the list's rows
  // are read, then made entries a slice at a time between frames. Until the list is in, the list
  // is not written: a save of what the page holds then would retire every row it does not hold.
  let counts = null; // while the list is read: { total, byCategory, byDay, bilingual }
  let listing = null; // the reading of the list, settled once it is in or failed
  const listedListeners = new Set();
  const STILL_READING = 'the glossary is still being read; nothing was written';

  function countsOf(rows) {
    const byCategory = new Map();
    const byDay = new Map();
    let total = 0;
    let bilingual = 0;
    for (const r of rows) {
      const n = Number(r.n) || 0;
      const category = r.category_id || DEFAULT_CATEGORY_ID;
      byCategory.set(category, (byCategory.get(category) ?? 0) + n);
      byDay.set(r.day, (byDay.get(r.day) ?? 0) + n);
      total += n;
      bilingual += Number(r.bilingual) || 0;
    }
    return { total, byCategory, byDay, bilingual };
  }

  // Resolves after the page has drawn a frame (at once where nothing draws).
  const afterFrame = () =>
    new Promise((resolve) => {
      const frame = globalThis.requestAnimationFrame;
      if (typeof frame !== 'function') return setTimeout(resolve, 0);
      frame(() => setTimeout(resolve, 0));
      setTimeout(resolve, 100); // a hidden page draws no frames
    });
  const nextTurn = () => new Promise((resolve) => setTimeout(resolve, 0));
  // How long one turn may make entries before the page answers input and draws again.
  const SLICE_MS = 4;

  async function readListLater() {
    await afterFrame();
    try {
      // A page at a time: no one long task takes in the whole list, and no copy of all of it is
      // held at once. Nothing writes the list meanwhile; a row another program adds before the
      // page read reached it is listed at the next start.
      forgetLoaded();
      const terms = [];
      let next = query(SQL.loadListPage, ['', null, listPage]);
      for (;;) {
        const [answer] = await next;
        const cols = listColumns(answer?.rows);
        const n = rowCount(cols);
        const more = n >= listPage;
        // the database reads the next page while this one is made into entries
        if (more) {
          next = query(SQL.loadListPage, [answer.last, answer.last, listPage]);
          next.catch(() => {}); // a failure is met where it is awaited
        }
        // one row object for every row, as an entry made from list columns keeps none of it
        const row = {};
        const rowOf = (i) => rowAt(cols, i, listOnly ? row : {});
        for (let i = 0; i < n;) {
          const end = performance.now() + SLICE_MS;
          do terms.push(adoptRow(rowOf(i++)));
          while (i < n && ((i & 63) !== 0 || performance.now() < end));
          if (i < n) await nextTurn();
        }
        if (!more) break;
        await nextTurn();
      }
      cache.set(KEYS.terms, terms);
      counts = null;
      console.log('[store] 词条列表已读入 ' + terms.length + ' 条');
    } catch (e) {
      // The file answered at start and not now: what is wrong with it is shown as at start. The
      // list stays unwritten meanwhile.
      console.error('[store] 词条列表读取失败', e);
      await invoke('db_report_damage', { error: errText(e) }).catch(() => {});
      return;
    }
    for (const fn of [...listedListeners]) {
      try {
        fn();
      } catch (e) {
        console.error('[store] listener failed', e);
      }
    }
    filling = fillSearchTexts().catch((e) => console.warn('[store] search texts not filled in', errText(e)));
  }

  // ---- card texts of a glossary loaded from its list columns ----

  let listOnly = false; // whether the glossary started from its list columns
  const { fetchTexts, completeEntries } = createTextReader(query);

  // ---- search in the database ----

  // Moves whenever a save of entries has reached the database: an answer given before it may be
  // out of date, for the rows written since (`writtenSince`).
  let searchGen = 0;
  // The rows each recent move wrote, oldest first: { gen, ids }, ids null where any row may have
  // changed (the rows read again, search texts filled in).
  let moves = [];
  const KEPT_MOVES = 64;
  const WRITTEN_AT_MOST = 256;

  function moveSearchGen(ids) {
    searchGen++;
    moves.push({ gen: searchGen, ids });
    if (moves.length > KEPT_MOVES) moves = moves.slice(-KEPT_MOVES);
  }

  // The ids of the rows written since the move `gen` (a set, empty at that move), or null where
  // that is not known: a move since that may have changed any row, one no longer kept, or more
  // rows than an answer is worth keeping for.
  function writtenSince(gen) {
    if (gen === searchGen) return new Set();
    if (gen > searchGen || moves.length === 0 || moves[0].gen > gen + 1) return null;
    const ids = new Set();
    for (const m of moves) {
      if (m.gen <= gen) continue;
      if (m.ids === null) return null;
      for (const id of m.ids) ids.add(id);
      if (ids.size > WRITTEN_AT_MOST) return null;
    }
    return ids;
  }
  // Whether every live row holds its search text; rows written by an earlier version get theirs
  // just after start, and until then the page searches its own copy.
  let textsComplete = false;
  const SHORT_KEYWORD = 3; // the index finds substrings of three characters or more
  let filling = Promise.resolve(); // the filling in of missing texts, settled once done or given up

  async function fillSearchTexts() {
    const missing = await query(SQL.missingSearchText);
    // the list by id only when a row has no search text: it would be a large glossary's every entry
    const byId = missing.length === 0 ? null : new Map((cache.get(KEYS.terms) ?? []).map((t) => [t.id, t]));
    const entries = [];
    for (const { id } of missing) {
      const t = byId.get(id);
      if (t === undefined) return;
      entries.push(t);
    }
    // entries whose card texts are still in the database are read as copies, a batch at a time
    for (let i = 0; i < entries.length; i += TEXT_BATCH) {
      const batch = await completeEntries(entries.slice(i, i + TEXT_BATCH));
      const stmts = batch.map((t) => [SQL.fillSearchText, [soundText(searchText(t)), t.id]]);
      await invoke('db_batch', { stmts });
    }
    moveSearchGen(null);
    textsComplete = true;
  }

  // Whether the database can answer for the keyword (lower-cased and trimmed, as the page has it).
  // A glossary that started from its list columns has only the database to search: it answers
  // once the missing texts are filled in, and a keyword with a lone surrogate as stored.
  const canSearch = (keyword) =>
    backend === 'sqlite' && keyword !== '' && (listOnly || (textsComplete && soundText(keyword) === keyword));

  // The ids of the live rows whose search text holds the keyword. Below three characters the
  // texts themselves are read, a span of rows per question, so a card's texts or a newer keyword
  // asked meanwhile get in between; null once `givenUp()` says so between two of them. A save
  // reaching the database during those reads could leave rows read on both sides of it: the
  // answer is then read again in one question.
  async function searchStored(keyword, { givenUp = () => false } = {}) {
    if (listing !== null) await listing; // the answer names entries of the list
    if (listOnly && !textsComplete) await filling;
    const kw = soundText(keyword);
    if ([...kw].length >= SHORT_KEYWORD) return new Set(idsOf((await query(SQL.searchIndexed, [kw]))[0]));
    const gen = searchGen;
    const found = new Set();
    // the first span takes every rowid up to its end
    for (let from = Number.MIN_SAFE_INTEGER, to = shortSearchSpan; ; from = to + 1, to += shortSearchSpan) {
      const [answer] = await query(SQL.searchShortSpan, [kw, from, to]);
      for (const id of idsOf(answer)) found.add(id);
      if (!(answer.last > to)) break;
      if (givenUp()) return null;
    }
    return searchGen === gen ? found : new Set(idsOf((await query(SQL.searchShort, [kw]))[0]));
  }

  // The ids of a search's answer row (one JSON array).
  function idsOf(answer) {
    const ids = JSON.parse(answer?.ids ?? 'null');
    if (!Array.isArray(ids)) throw new Error('the search answered with something other than its ids');
    return ids;
  }

  // Whether the row's text speaks for the entry: it is exactly what the database confirmed last,
  // or its card texts and its text never left the file (a change to its list columns alone
  // leaves the search text as it is).
  function isAsStored(t) {
    if (!hasTexts(t)) return true;
    const stored = storedTerms.get(t.id);
    return stored !== undefined && !inFlight.has(t.id) && stored.sig === signatureOf(t);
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
        console.error('[store] listener failed', e);
      }
    }
  }

  function recordError(text) {
    exec(SQL.writeMeta, ['last_write_error', text]).catch(() => {});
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
      const lazy = loadedOf(t);
      let prev = lazy === undefined ? null : lazy.stored;
      if (prev === null || prev.gone || prev.id !== id) prev = storedTerms.get(id);
      if (prev !== undefined) {
        prev.seen = round;
        met++;
      } else seenUnstored.set(id, round);
      const listed = lazy !== undefined && !lazy.texts;
      const sig = listed ? listedSignature(t, lazy) : signatureOf(t, lazy);
      if (prev !== undefined && prev.sig === sig && (inFlight.size === 0 || !inFlight.has(id))) {
        if (unsavedEntries.size > 0) unsavedEntries.delete(id);
        continue;
      }
      if (listed) captureListed(t, id, sig, saveTime, upserts, held);
      else capture(t, id, sig, saveTime, upserts, held);
    }
    // the database makes the snapshots of a glossary that started from its list columns
    if (!listOnly) written.rememberOrder(list);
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

  // The signature, or undefined for an entry whose members cannot even be walked. `lazy`: the
  // entry's loaded record, when it was built from a row.
  function signatureOf(t, lazy = loadedOf(t)) {
    try {
      return lazy === undefined ? memo.of(t) : memo.ofLoaded(t, lazy);
    } catch {
      return undefined;
    }
  }

  // The signature of an entry whose card texts were never fetched: as loaded while its list
  // columns are, else those columns alone (its texts cannot have changed, as nothing could read
  // them). A text assigned without the others is told apart, and refused by captureListed.
  function listedSignature(t, lazy) {
    const sig = signatureOf(t, lazy);
    if (sig !== undefined) return sig;
    return 'listed|' + JSON.stringify([t.updatedAt, t.term, t.categoryId, !!t.pinned, t.source ?? null]);
  }

  // A changed entry whose texts never left the database: its list columns are written, its texts
  // stay as stored. Its text cannot change that way (the search text is made of it), nor can a
  // card text be assigned over texts never read: either is refused, never written half.
  function captureListed(t, id, sig, saveTime, upserts, held) {
    const stored = storedTerms.get(id);
    const storedText = stored === undefined ? undefined : stored.key.slice(0, stored.key.indexOf('\u0000'));
    try {
      if (storedText !== t.term || !listedOnly(t)) throw new RowError('its card texts are not loaded');
      upserts.push({ id, sig, key: rowKey(t), term: t.term, params: listedParams(t, saveTime), sql: SQL.updateListed });
    } catch (e) {
      const error = e instanceof RowError ? e.message : 'cannot be stored: ' + errText(e);
      unsavedEntries.set(id, { term: typeof t.term === 'string' ? t.term : String(t.term ?? ''), error });
      held.push(id);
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
      if (sig === undefined) throw new RowError('nested too deep, or not plain data');
      upserts.push({ id, sig, key: rowKey(t), term: t.term, params: termParams(t, saveTime) });
      if (!listOnly) written.rememberEntry(t);
    } catch (e) {
      const error = e instanceof RowError ? e.message : 'cannot be stored: ' + errText(e);
      if (sig !== undefined) refused.set(id, { sig, error, key: null });
      unsavedEntries.set(id, { term: typeof t.term === 'string' ? t.term : String(t.term ?? ''), error });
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
    const stmts = [...early, ...upserts.map((u) => ({ ...u, remove: false, sql: u.sql ?? SQL.upsertTerm })), ...late];
    // an entry brought back while its removal is on its way is written again by the next save
    const removing = [...early, ...late].map((st) => st.id);
    for (const id of removing) inFlight.set(id, (inFlight.get(id) ?? 0) + 1);
    let results = new Map();
    try {
      if (stmts.length > 0) results = await sendIsolating(invoke, stmts);
    } catch (e) {
      for (const st of stmts) results.set(st, { error: errText(e), whole: true });
    }
    termsQueued--;
    if (stmts.length > 0) moveSearchGen(stmts.map((st) => st.id));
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
          if (was) {
            freed.add(was.key);
            was.gone = true;
          }
          storedTerms.delete(st.id);
          unsavedRemovals.delete(st.id);
        }
      } else if (failure) {
        if (!failure.whole) refused.set(st.id, { sig: st.sig, error: failure.error, key: st.key });
        unsavedEntries.set(st.id, { term: st.term, error: failure.error });
      } else {
        if (was && was.key !== st.key) freed.add(was.key);
        const seen = Math.max(was?.seen ?? 0, seenUnstored.get(st.id) ?? 0);
        if (was) Object.assign(was, { sig: st.sig, key: st.key, seen });
        else storedTerms.set(st.id, { id: st.id, sig: st.sig, key: st.key, seen, gone: false });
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
      console.error('[store] 词条写失败', error);
      recordError(error);
    }
    notifyUnsaved();
    return outcome(unsaved, error, removals);
  }

  function writeCategories(list) {
    const saveTime = nowIso();
    const stmts = [];
    const noted = new Set();
    for (const c of list) {
      if (!c || c.id == null || c.id === '') continue;
      try {
        stmts.push([
          SQL.upsertCategory,
          [rowText(c.id, 'id'), rowJson(c, 'category'), Number.isFinite(c.sort) ? c.sort : 0, saveTime],
        ]);
        noted.add(c.id);
      } catch (e) {
        console.error('[store] 分类写失败', c.id, e);
      }
    }
    for (const id of storedCategories) if (!noted.has(id)) stmts.push([SQL.softDeleteCategory, [saveTime, id]]);
    const run =
      stmts.length === 0
        ? Promise.resolve(SAVED)
        : invoke('db_batch', { stmts }).then(
            () => {
              storedCategories = noted;
              return settled(KEYS.categories, null);
            },
            (e) => {
              console.error('[store] 分类写失败', e);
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
        console.error('[store] kv 写失败', key, e);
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

  // Entries a browser-era run left in local storage move once: repaired like any stored record,
  // merged by text and category with each other and with what the database holds, and written as
  // an entry save. The marker follows only once all of it is in the file, so a move that failed
  // is made again at the next start (the originals stay where they are).
  async function movedFromLocal() {
    const marker = await query(SQL.readMarker);
    return Array.isArray(marker) && marker.length > 0;
  }

  async function migrateFromLocal() {
    if (await movedFromLocal()) return;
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
      console.log('[store] 已从 localStorage 迁移 ' + moved.length + ' 条词条到 SQLite（原件保留）');
    }
    if (complete) await exec(SQL.writeMeta, ['migrated_from_ls', nowIso()]);
    else console.warn('[store] localStorage 迁移未写完，下次启动再迁移');
    loadTermsFromRows(await loadRows());
  }

  // The live rows: whole, or for a large glossary its list columns alone.
  async function loadRows() {
    if (!listOnly) return query(SQL.loadTerms);
    const [answer] = await query(SQL.loadList);
    return listRows(answer?.rows);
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
      backend = 'ls';
      keys.keepPlainKeyOffDisk();
      ready = true;
      return { backend };
    }
    try {
      // What the first screen needs is asked for at once: the database answers one after another
      // while the page goes on loading.
      const [info, moved, countRows, catRows, kvRows] = await Promise.all([
        invoke('db_info', {}),
        movedFromLocal(),
        query(SQL.loadCounts),
        query(SQL.loadCategories),
        // the snapshot is read apart: a large glossary's is read only when it is restored
        query(SQL.loadKvButSnapshot, [KEYS.snapshot]),
        review.loadFromDatabase(),
      ]);
      listOnly = Number(info?.terms) > eagerLimit;
      if (!listOnly)
        kvRows.push(
          ...(await query(SQL.readSnapshot, [KEYS.snapshot])).map(({ value }) => ({ key: KEYS.snapshot, value })),
        );

      const cats = [];
      for (const row of catRows) {
        const c = parseOr(row.data, undefined);
        if (c === undefined) continue;
        cats.push(c);
      }
      cache.set(KEYS.categories, cats);
      storedCategories = new Set(cats.filter((c) => c && c.id != null).map((c) => c.id));

      let plainRow = null;
      for (const row of kvRows) {
        if (!row.key || row.key === KEYS.terms || row.key === KEYS.categories) continue;
        if (row.key === KEYS.secret) plainRow = row.value;
        else cache.set(row.key, parseOr(row.value, null));
      }
      // A large glossary's list is read after the first screen, unless entries a browser-era run
      // left in page storage are still to be merged with it.
      const later = listOnly && moved;
      if (later) counts = countsOf(countRows);
      else loadTermsFromRows(await loadRows());
      // only once the file has answered every read: key custody may write to it
      await keys.atStart(plainRow);
      if (!later) await migrateFromLocal();

      backend = 'sqlite';
      ready = true;
      // what the drawer tells of the snapshot, read once the window is up (it reads the whole value)
      if (listOnly) setTimeout(readSnapshotInfo, 0);
      if (later) listing = readListLater();
      else filling = fillSearchTexts().catch((e) => console.warn('[store] search texts not filled in', errText(e)));
      const count = later ? counts.total : cache.get(KEYS.terms).length;
      console.log('[store] SQLite 就绪，' + (later ? '先读计数，' : '装载 ') + count + ' 条词条');
      return { backend, terms: count };
    } catch (e) {
      // nothing of the database is held: no entry waits for texts from it, no list is read
      listOnly = false;
      counts = null;
      // With the shell present the glossary is in its database file: running on page storage
      // would show it empty and keep new entries where the next start never looks. The shell
      // shows what is wrong with the file instead, and nothing is written anywhere.
      const reported = await invoke('db_report_damage', { error: errText(e) }).then(
        () => true,
        () => false,
      );
      if (reported) {
        console.error('[store] SQLite 不可用：', e);
        cache.clear();
        ready = true;
        return { backend, error: errText(e), damaged: true };
      }
      console.warn('[store] SQLite 不可用，回退 localStorage：', e);
      cache.clear();
      backend = 'ls';
      if (!keys.ran()) await keys.atStart(null);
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
    if (backend === 'sqlite') return cache.has(key) ? cache.get(key) : fallback;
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
    if (backend === 'sqlite') {
      if (key === KEYS.terms && counts !== null) {
        console.error('[store] 词条列表尚未读入，未写', STILL_READING);
        lastWrites.set(key, Promise.resolve(outcome([], STILL_READING)));
        return true;
      }
      cache.set(key, value);
      // Anything but a list is never written, so a stray value cannot retire every stored row.
      if (key === KEYS.terms) {
        if (Array.isArray(value)) writeTerms(value);
      } else if (key === KEYS.categories) {
        if (Array.isArray(value)) writeCategories(value);
      } else writeKv(key, JSON.stringify(value) ?? 'null');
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
      console.error('store.set failed', key, e);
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
    if (backend === 'sqlite') {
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
      outcome(
        outs.flatMap((o) => o.unsaved),
        outs.find((o) => o.error !== null)?.error ?? null,
        outs.flatMap((o) => o.removals),
      ),
    );
  }

  function remove(key) {
    if (backend === 'sqlite') {
      cache.delete(key);
      lastWrites.set(
        key,
        exec(SQL.removeKv, [key]).then(
          () => settled(key, null),
          (e) => outcome([], errText(e)),
        ),
      );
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

  const snapshots = snapshotCommands({
    get,
    set,
    listText: () => (backend === 'sqlite' ? written.text() : local().getItem(KEYS.terms)),
  });

  // ---- the snapshot of a glossary that started from its list columns ----
  // The page does not hold its card texts, so the database makes the snapshot from the rows, in
  // turn with the entry saves: it holds what the saves before it wrote, none after. The page keeps
  // only what the drawer shows of it, and reads it whole when it is restored.
  let snapshotMeta = null; // { label, at, count }, or null for none
  const snapshotsInDatabase = () => backend === 'sqlite' && listOnly;

  function snapshot(label = 'before-write') {
    if (counts !== null) return; // nothing can be written before the list is in
    if (!snapshotsInDatabase()) return snapshots.snapshot(label);
    const at = nowIso();
    termsQueued++;
    const run = termChain
      .then(() => exec(SQL.snapshotRows, [KEYS.snapshot, label, at, DEFAULT_CATEGORY_ID, at]))
      .then(
        () => {
          snapshotMeta = { label, at, count: storedTerms.size };
          cache.delete(KEYS.snapshot);
          return settled(KEYS.snapshot, null);
        },
        (e) => {
          console.error('[store] 快照写失败', e);
          return settled(KEYS.snapshot, errText(e));
        },
      )
      .finally(() => termsQueued--);
    termChain = run.catch(() => {});
    lastWrites.set(KEYS.snapshot, run);
  }

  async function readSnapshotInfo() {
    try {
      const [row] = await query(SQL.snapshotInfo, [KEYS.snapshot]);
      if (row && snapshotMeta === null) snapshotMeta = { label: row.label, at: row.at, count: row.count ?? 0 };
    } catch (e) {
      console.warn('[store] snapshot not read', errText(e));
    }
  }

  function snapshotInfo() {
    if (!snapshotsInDatabase() || cache.has(KEYS.snapshot)) return snapshots.snapshotInfo();
    return snapshotMeta;
  }

  // Whether restoreSnapshot can run now; else `loadSnapshot()` reads the snapshot first.
  const snapshotLoaded = () => !snapshotsInDatabase() || cache.has(KEYS.snapshot) || !snapshotMeta;

  async function loadSnapshot() {
    const [row] = await query(SQL.readSnapshot, [KEYS.snapshot]);
    if (row) cache.set(KEYS.snapshot, parseOr(row.value, null));
  }

  // With the database: the characters of every value the page holds, the entry list a slice at a
  // time, with TURN between two slices where a measure may let the page have a turn.
  const USAGE_SLICE = 2000; // entries measured per turn of the page, a few milliseconds' worth
  const TURN = -1;
  function* cachedLengths() {
    for (const [key, value] of [...cache]) {
      const list = key === KEYS.terms && Array.isArray(value);
      yield key.length + (list ? listFrameLength(value) : (JSON.stringify(value ?? '') ?? '').length);
      if (!list) continue;
      for (let at = 0; at < value.length; at += USAGE_SLICE) {
        if (at > 0) yield TURN;
        yield entriesJsonLength(value, at, at + USAGE_SLICE);
      }
    }
  }

  function usageBytes() {
    let chars = 0;
    if (backend === 'sqlite') {
      for (const n of cachedLengths()) if (n !== TURN) chars += n;
      return chars * 2;
    }
    try {
      const ls = local();
      for (let i = 0; i < ls.length; i++) {
        const key = ls.key(i);
        if (key === null) continue;
        chars += key.length + (ls.getItem(key) ?? '').length;
      }
    } catch {
      /* unreadable storage counts as empty */
    }
    return chars * 2;
  }

  // usageBytes with a turn of the page (`turn`) between two slices of the entry list: a large
  // glossary's measure never holds the page for long (at 100 000 entries the whole takes a fifth
  // of a second).
  async function usageBytesByTurns(turn = () => new Promise((r) => setTimeout(r, 0))) {
    if (backend !== 'sqlite') return usageBytes();
    let chars = 0;
    for (const n of cachedLengths()) {
      if (n === TURN) await turn();
      else chars += n;
    }
    return chars * 2;
  }

  function onExternalChange(callback) {
    const target = globalThis.window ?? globalThis;
    if (typeof target.addEventListener !== 'function') return () => {};
    const handler = (event) => {
      if (event.key == null || KEY_VALUES.has(event.key)) callback(event.key ?? null);
    };
    target.addEventListener('storage', handler);
    return () => target.removeEventListener('storage', handler);
  }

  const Store = {
    get,
    set,
    remove,
    snapshot,
    snapshotInfo,
    restoreSnapshot: snapshots.restoreSnapshot,
    snapshotLoaded,
    loadSnapshot,
    usageBytes,
    usageBytesByTurns,
    onExternalChange,
    whenSaved,
    unsaved,
    onUnsavedChange,
    retryUnsaved,
    // Review cards and log: { cards, log } as last written, and one change written whole.
    readReview: review.read,
    writeReview: review.write,
    saveSecret: keys.saveSecret,
    loadSecret: keys.loadSecret,
    get local() {
      return local();
    },
    get session() {
      return session();
    },
    // Settles once every key command sent so far has answered; tests and shutdown wait on it.
    keysSettled: () => keys.settled(),
    // Card texts: whether an entry has them in memory (`textsFilled` changes whenever one more
    // loaded entry does), and fetching them for some entries.
    hasTexts,
    textsFilled,
    fetchTexts,
    completeEntries,
    // Whether the glossary started from its list columns (its card texts come when needed).
    listOnly: () => listOnly,
    // While a large glossary's list is still being read: its counts ({ total, byCategory, byDay,
    // bilingual }, by category id and creation day), else null. `whenListed` settles once the list
    // is in; `onListed` callbacks run then, before anything waiting on `whenListed`.
    listCounts: () => counts,
    whenListed: () => listing ?? Promise.resolve(),
    onListed(callback) {
      listedListeners.add(callback);
      return () => listedListeners.delete(callback);
    },
    canSearch,
    searchStored,
    isAsStored,
    searchGeneration: () => searchGen,
    writtenSince,
    whenSearchable: () => filling,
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

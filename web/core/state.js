// The glossary state: the one in-memory model shared by reference, its queries and mutations, and
// the saves that hand each part to the storage adapter.
import { Store, KEYS, listColumn } from './store.js';
import { normalizeTerm } from './text.js';
import { uuid } from './util.js';
import { mergeCategories, defaultCategories, categoryIn, DEFAULT_CATEGORY_ID } from './categories.js';
import { isRecord } from './record.js';
import { setLang } from './i18n.js';
import { RELAY_URL, RELAY_FALLBACKS, PROVIDER_BASE_URL } from './deploy.js';
import { migrateTerm, migrateEntry, migrateConfig } from './migrate.js';
import { searchList, searchListWith, normalKeyword, warmList, adoptPlaces } from './search.js';
import { sortTerms as sortList } from './order.js';

export { migrateTerm };
export { GROUPS, groupKey, groupedTerms } from './order.js';

export const DEFAULT_CONFIG = Object.freeze({
  relayUrl: RELAY_URL,
  relayFallbacks: Object.freeze([...RELAY_FALLBACKS]),
  apiBaseUrl: PROVIDER_BASE_URL,
  model: '',
  keyMode: 'proxy',
  language: 'zh',
  theme: 'auto',
  fontScale: 1,
  guideStyle: 'branch',
});

const defaultConfig = () => ({ ...DEFAULT_CONFIG, relayFallbacks: [...DEFAULT_CONFIG.relayFallbacks] });

const defaultUi = () => ({
  selectedId: null,
  keyword: '',
  expanded: {},
  collapsedGroups: {},
  navCategory: null,
  composerCategory: DEFAULT_CATEGORY_ID,
  translating: null,
  viewLang: null,
  view: null,
  artOpen: true,
});

export const state = {
  terms: [],
  categories: defaultCategories(),
  config: defaultConfig(),
  ui: defaultUi(),
  secret: '',
  job: null,
  // Review cards by entry id (entries without one are new cards) and the review log, oldest first.
  review: { cards: new Map(), log: [] },
  // The review session under way (app/review.js), or null.
  reviewSession: null,
  listeners: new Set(),
};

const nowIso = () => new Date().toISOString();

// ---- loading and saving ----

export function loadAll() {
  loadTerms();

  const cfg = Store.get(KEYS.config);
  state.config = migrateConfig({ ...defaultConfig(), ...(isRecord(cfg) ? cfg : {}) });

  state.categories = mergeCategories(Store.get(KEYS.categories));

  const ui = Store.get(KEYS.ui);
  state.ui = { ...state.ui, ...(isRecord(ui) ? ui : {}) };
  state.ui.keyword = '';

  state.job = Store.get(KEYS.job) ?? null;

  const review = typeof Store.readReview === 'function' ? Store.readReview() : null;
  state.review = {
    cards: new Map((review?.cards ?? []).map((c) => [c.termId, c])),
    log: review?.log ?? [],
    rev: (state.review?.rev || 0) + 1,
  };

  setLang(state.config.language);
  return state;
}

// The entries as the storage holds them (none yet while a large glossary's list is read).
export function loadTerms() {
  const stored = Store.get(KEYS.terms, []);
  state.terms = (Array.isArray(stored) ? stored : []).map(migrateEntry).filter(Boolean);
  changed();
}

// While a large glossary's list is still being read: what the first screen shows of it, its
// counts ({ total, byCategory, byDay, bilingual }); null once the entries are in `state.terms`.
export const listCounts = () => Store.listCounts?.() ?? null;

// `fn` as it is, except while a large glossary's list is still being read: it then runs once the
// list is in (anything that reads or changes the whole list waits for it), its answer a promise.
export const afterListed =
  (fn) =>
  (...args) =>
    listCounts() === null ? fn(...args) : Store.whenListed().then(() => fn(...args));

// Resolves once the storage has answered, with its outcome: `ok`, the first `error`, and the ids
// of the entries (`unsaved`) and removals (`removals`) the file does not hold.
export function saveTerms(options = {}) {
  changed();
  return writeTerms(options);
}

function writeTerms(options) {
  if (termsTimer !== null) clearTimeout(termsTimer);
  termsTimer = null;
  if (options?.snapshot !== false) Store.snapshot('before-write');
  Store.set(KEYS.terms, state.terms);
  emit('terms');
  return Store.whenSaved(KEYS.terms);
}

export function saveConfig() {
  changed();
  Store.set(KEYS.config, state.config);
  emit('config');
}

export function saveCategories() {
  changed();
  Store.set(KEYS.categories, state.categories);
  emit('categories');
}

export function saveUi() {
  if (uiTimer !== null) clearTimeout(uiTimer);
  uiTimer = null;
  Store.set(KEYS.ui, state.ui);
}

// For changes that come in bursts (a keystroke in the search box): one write a moment after the
// last of them. The page calls `flushUi` when it goes away, so nothing waiting is lost.
export const UI_WRITE_DELAY_MS = 500;
let uiTimer = null;

export function saveUiSoon() {
  if (uiTimer !== null) clearTimeout(uiTimer);
  uiTimer = setTimeout(saveUi, UI_WRITE_DELAY_MS);
}

export function flushUi() {
  if (uiTimer !== null) saveUi();
}

// The same for a change of the entry list that needs no snapshot and may wait a moment (a counted
// view, which with the database changes no stored row at all): a save of the list in between
// takes it along.
let termsTimer = null;

export function saveTermsSoon() {
  if (termsTimer !== null) clearTimeout(termsTimer);
  // the change itself was counted when it was made; the later write shows nothing new
  termsTimer = setTimeout(() => writeTerms({ snapshot: false }), UI_WRITE_DELAY_MS);
}

// Everything still waiting, written now (the page is going away).
export function flushSaves() {
  if (termsTimer !== null) writeTerms({ snapshot: false });
  flushUi();
}

export function saveJob(job) {
  state.job = job ?? null;
  if (state.job) Store.set(KEYS.job, state.job);
  else Store.remove(KEYS.job);
}

export function subscribe(listener) {
  state.listeners.add(listener);
  return () => state.listeners.delete(listener);
}

export function emit(event = 'change', payload) {
  for (const listener of [...state.listeners]) {
    try {
      listener(event, payload);
    } catch (e) {
      console.error('[vorlen] listener failed', event, e);
    }
  }
}

// ---- what views redraw from ----

// Counts the changes made through this module (mutations, saves, loads).
let revision = 0;
const changed = () => void (revision += 1);

// The members of an entry a list row or the home page shows, besides its sections, in a flat
// array of WIDTH values per entry.
const WIDTH = 10;
function putShown(out, at, t) {
  out[at] = t.id;
  out[at + 1] = t.term;
  out[at + 2] = t.categoryId;
  out[at + 3] = t.lang;
  out[at + 4] = t.createdAt;
  out[at + 5] = t.updatedAt;
  out[at + 6] = t.lastViewedAt;
  out[at + 7] = t.viewCount;
  out[at + 8] = t.pinned;
  out[at + 9] = t.error;
}
function sameShown(v, at, t) {
  return (
    v[at] === t.id &&
    v[at + 1] === t.term &&
    v[at + 2] === t.categoryId &&
    v[at + 3] === t.lang &&
    v[at + 4] === t.createdAt &&
    v[at + 5] === t.updatedAt &&
    v[at + 6] === t.lastViewedAt &&
    v[at + 7] === t.viewCount &&
    v[at + 8] === t.pinned &&
    v[at + 9] === t.error
  );
}
let shown = { revision: -1, list: null, entries: [], values: [], stamp: 0, placed: 0, named: 0 };

// A number that changes whenever the list, its order, or a shown member of an entry changes,
// and after every change made or saved through this module (configuration and categories too): views compare it to skip a redraw that would
// draw the same. Sections are left out (reading them all would undo their lazy loading); they
// change only through this module or together with `updatedAt`, and a card checks its own.
export function dataStamp() {
  // Within one render every view asks; nothing changes the glossary in between.
  if (pass.open && pass.revision === revision && pass.list === state.terms) return shown.stamp;
  const stamp = pass.open && pass.asWalked && asLastWalked() ? walkLater() : checkStamp();
  if (pass.open) Object.assign(pass, { revision, list: state.terms });
  return stamp;
}

const pass = { open: false, asWalked: false, revision: -1, list: null };

// Runs `draw` (a render of every view) with the stamp worked out once for all of them.
// `asWalked`: the render follows something that changes no entry (a keystroke in the search box,
// a search's answer coming in). Unless an entry changed through this module or the list was
// replaced since, the stamps stand as the last walk over the list left them, and the walk follows
// once the frame is drawn: an entry changed in place without a render of its own is then drawn
// by the render the walk asks for (`onStampMoved`).
export function withinRender(draw, { asWalked = false } = {}) {
  if (pass.open) return draw();
  pass.open = true;
  pass.asWalked = asWalked;
  pass.revision = -1;
  try {
    return draw();
  } finally {
    pass.open = false;
    pass.asWalked = false;
  }
}

const asLastWalked = () =>
  shown.revision === revision && shown.list === state.terms && shown.entries.length === state.terms.length;

let stampMoved = () => {};
export const onStampMoved = (fn) => {
  stampMoved = fn;
};
let walking = null;

function walkLater() {
  if (walking === null) {
    walking = afterFrame(() => {
      walking = null;
      const before = shown.stamp;
      if (checkStamp() !== before) stampMoved();
    });
  }
  return shown.stamp;
}

// Runs `fn` a moment after the page has drawn its next frame (when it is idle, where the engine
// tells), out of the way of the frame's own work and of an input answered right after it; at once
// where nothing draws.
function afterFrame(fn) {
  const frame = globalThis.requestAnimationFrame;
  if (typeof frame !== 'function' || globalThis.document?.visibilityState === 'hidden') return setTimeout(fn, 0);
  const idle = globalThis.requestIdleCallback;
  return frame(() => (typeof idle === 'function' ? idle(fn, { timeout: IDLE_WALK_MS }) : setTimeout(fn, IDLE_WALK_MS)));
}
const IDLE_WALK_MS = 50;

// Compares every entry with the values last seen and takes the new ones in place, so a change
// (a counted view) costs no new arrays.
function checkStamp() {
  const list = state.terms;
  let { entries, values } = shown;
  let differs = shown.revision !== revision;
  let moved = false;
  let renamed = false;
  if (entries.length !== list.length) {
    entries = new Array(list.length);
    values = new Array(list.length * WIDTH);
    differs = moved = renamed = true;
  }
  for (let i = 0; i < list.length; i++) {
    const t = list[i];
    const at = i * WIDTH;
    if (entries[i] === t && t != null && sameShown(values, at, t)) continue;
    differs = true;
    if (entries[i] !== t || t == null) moved = renamed = true;
    else {
      moved ||= !samePlace(values, at, t);
      renamed ||= values[at] !== t.id || values[at + 1] !== t.term;
    }
    entries[i] = t;
    if (t != null) putShown(values, at, t);
    else values[at] = {}; // matches nothing, so an empty place is checked again next time
  }
  if (differs) {
    const stamp = shown.stamp + 1;
    shown = {
      revision,
      list,
      entries,
      values,
      stamp,
      placed: moved ? stamp : shown.placed,
      named: renamed ? stamp : shown.named,
    };
  } else shown.list = list;
  return shown.stamp;
}

// An entry changed through this module just after a walk over the list saw it: its new values are
// taken in its place and the stamp moves, so a render after it need not walk (a counted view, which
// moves neither where it is filed nor what it is called). Where it does not sit, the next walk sees it.
function retake(t) {
  const i = shown.entries.indexOf(t);
  if (i < 0) return;
  putShown(shown.values, i * WIDTH, t);
  shown = { ...shown, revision, stamp: shown.stamp + 1 };
}

// Where an entry is filed and in what order: its category, its times and its pin.
function samePlace(v, at, t) {
  return v[at + 2] === t.categoryId && v[at + 4] === t.createdAt && v[at + 5] === t.updatedAt && v[at + 8] === t.pinned;
}

// Like `dataStamp`, for a view that shows only where entries are filed (their category, times
// and pin: the list's tree) or what they are called (the ids and texts: the term links). They
// change only when those do, so viewing a card, which counts the view, changes neither.
export function placeStamp() {
  dataStamp();
  return shown.placed;
}
export function nameStamp() {
  dataStamp();
  return shown.named;
}

// ---- queries ----

// Positions by id (unique in the list), for a long list: a lookup is checked against the list itself
// (entries move when it is sorted), and the positions are taken again after the list changed and
// an id was missed.
const BY_ID_FROM = 2000;
let positions = { list: null, revision: -1, at: new Map() };

// The positions taken ahead, a slice at a time (a large list just read, while the page is idle): up
// to `count` more entries; how many are left. They are taken from a copy of the list made when they
// began, so they hold for that copy whatever moves in the list meanwhile; another list or a change
// through this module starts them again.
let warming = null; // { list, revision, entries, at, next }
export function warmPositions(count) {
  const list = state.terms;
  const current = positions.list === list && positions.revision === revision && positions.length === list.length;
  if (list.length < BY_ID_FROM || current) {
    warming = null;
    return 0;
  }
  if (warming === null || warming.list !== list || warming.revision !== revision)
    warming = { list, revision, entries: list.slice(), at: new Map(), next: 0 };
  const { entries, at } = warming;
  const end = Math.min(entries.length, warming.next + count);
  placeIds(entries, warming.next, end, at);
  warming.next = end;
  if (end < entries.length) return entries.length - end;
  takePositions(list, entries, at);
  warming = null;
  return 0;
}

// The first place of each id among entries[from, to), into `at`.
function placeIds(entries, from, to, at) {
  for (let j = from; j < to; j++) if (entries[j] && !at.has(entries[j].id)) at.set(entries[j].id, j);
}

// Positions taken for `list` from `entries`, a copy of it: the lookups' from now on, and search's
// unless it already places this list itself.
function takePositions(list, entries, at) {
  positions = { list, revision, length: entries.length, at };
  adoptPlaces(list, entries, at);
}

export function findById(id) {
  const list = state.terms;
  if (list.length < BY_ID_FROM) return list.find((t) => t.id === id) ?? null;
  let i = positions.list === list ? positions.at.get(id) : undefined;
  if (i !== undefined && list[i]?.id === id) return list[i];
  if (positions.list !== list || positions.revision !== revision || positions.length !== list.length) {
    const entries = list.slice();
    const at = new Map();
    placeIds(entries, 0, entries.length, at);
    takePositions(list, entries, at);
    i = at.get(id);
    if (i !== undefined && list[i]?.id === id) return list[i];
  }
  // absent, or placed since the positions were taken with no change through this module
  return list.find((t) => t.id === id) ?? null;
}

// Imports and batches look up thousands of texts against every entry; entry texts repeat, so
// their canonical forms are remembered (the map is dropped whole when it grows large).
const canonical = new Map();
function canon(text) {
  if (typeof text !== 'string') return normalizeTerm(text);
  let c = canonical.get(text);
  if (c === undefined) {
    if (canonical.size > 50000) canonical.clear();
    canonical.set(text, (c = normalizeTerm(text)));
  }
  return c;
}

export function findByKey(text, categoryId) {
  const want = normalizeTerm(text);
  const cat = categoryId == null ? '' : String(categoryId);
  for (const t of state.terms) {
    // the same comparison as termKey, the cheap category half first
    if ((t.categoryId == null ? '' : String(t.categoryId)) !== cat) continue;
    if (canon(t.term) === want) return t;
  }
  return null;
}

export function findByKeyLoose(text, categoryId) {
  const exact = findByKey(text, categoryId);
  if (exact) return exact;
  const want = normalizeTerm(text).toLowerCase();
  return state.terms.find((t) => canon(t.term).toLowerCase() === want) ?? null;
}

export function byCategory(categoryId) {
  return state.terms.filter((t) => t.categoryId === categoryId);
}

export function categoryOf(id) {
  return (
    state.categories.find((c) => c.id === id) ?? {
      id,
      zh: id,
      en: id,
      icon: 'star',
      custom: false,
      promptZh: '',
      promptEn: '',
    }
  );
}

// The category shown for `id`: that category, else the first one.
export const effectiveCategory = (id) => categoryIn(state.categories, id);

// The category a new card goes to: the one asked for, else the composer's, else the first. An id
// that names no category is kept as it is.
export function newCardCategory(id) {
  return id || state.ui.composerCategory || effectiveCategory(null)?.id || DEFAULT_CATEGORY_ID;
}

export function selectedTerm() {
  return findById(state.ui.selectedId);
}

export function hasVersion(entry, lang) {
  // an entry whose card texts are still in the database: as the database told it at start
  const listed = entry ? listColumn(entry, 'versions', 'has_' + lang) : undefined;
  if (listed !== undefined) return !!listed;
  const v = entry?.versions?.[lang];
  return isRecord(v) && Object.keys(v).length > 0;
}

export function versionLangs(entry) {
  if (!isRecord(entry?.versions)) return [];
  return Object.keys(entry.versions).filter((lang) => hasVersion(entry, lang));
}

export function fieldsFor(entry, lang) {
  if (!entry) return {};
  return hasVersion(entry, lang) ? entry.versions[lang] : (entry.fields ?? {});
}

// `use(entries)` over the entries with their card texts: at once when all are in memory, else
// (a glossary that started from its list columns) once the missing ones were read as copies, not
// kept; the failure of that read goes to `fail` (when given, else the promise rejects).
export function withCardTexts(list, use, fail) {
  if (!Store.listOnly?.() || list.every((e) => Store.hasTexts(e))) return use(list);
  return Store.completeEntries(list, migrateTerm).then(use, fail);
}

// While a large glossary's list is read, the tokens are not known yet (null).
export function totals() {
  const counted = listCounts();
  if (counted !== null) return { count: counted.total, tokens: null };
  let tokens = 0;
  for (const t of state.terms) {
    const listed = listColumn(t, 'usage', 'tokens');
    const n = listed !== undefined ? listed : t.usage?.total_tokens;
    if (typeof n === 'number' && Number.isFinite(n)) tokens += n;
  }
  return { count: state.terms.length, tokens };
}

// ---- search and order: the index and the remembered order belong to the glossary's own list ----

// With the glossary in the database, the database searches the stored texts and the page only the
// entries it changed since; until its answer for the keyword is in, this gives null and the answer
// calls the listener given to onSearchAnswer. Otherwise the page searches its own copy.
const dbAnswers = new Map(); // keyword -> { gen, hits }, most recent last; hits null: it failed
const RECENT_ANSWERS = 8;
// One question to the database at a time: while it runs, a newer keyword takes the place of the
// one waiting, so fast typing asks for the latest keyword next and never for those in between; a
// keyword below three characters, whose search reads the texts themselves, is given up for it.
let asking = null; // { kw, gen } on its way
let waiting = null; // { kw } to ask once it is back
let answerListener = () => {};
export const onSearchAnswer = (fn) => {
  answerListener = fn;
};

function remember(kw, gen, hits) {
  dbAnswers.delete(kw);
  dbAnswers.set(kw, { gen, hits });
  if (dbAnswers.size > RECENT_ANSWERS) dbAnswers.delete(dbAnswers.keys().next().value);
}

function askDatabase(kw, gen) {
  if (asking !== null) {
    waiting = asking.kw !== kw || asking.gen !== gen ? { kw } : null;
    return;
  }
  asking = { kw, gen };
  Store.searchStored(kw, { givenUp: () => waiting !== null })
    .then(
      (hits) => {
        if (hits !== null) remember(kw, gen, hits);
      },
      (e) => {
        console.warn('[search] the database could not search', e);
        remember(kw, gen, null);
      },
    )
    .finally(() => {
      asking = null;
      const next = waiting;
      waiting = null;
      if (next !== null && writtenSinceAnswer(dbAnswers.get(next.kw)) === null)
        askDatabase(next.kw, Store.searchGeneration());
      answerListener();
    });
}

// The ids of the rows saved since the answer was asked for, when the page can look into each of
// them itself: an answer given before a save still speaks for every row the save did not write.
// Null when it must be asked again: no answer, a failed one, saves the store cannot name, or a
// row saved since whose texts only the database holds (its list columns changed, or it came back).
const NONE_SINCE = new Set();
function writtenSinceAnswer(answer) {
  if (answer === undefined) return null;
  if (answer.gen === Store.searchGeneration()) return NONE_SINCE;
  if (answer.hits === null) return null;
  const since = Store.writtenSince?.(answer.gen) ?? null;
  if (since === null) return null;
  for (const id of since) {
    const t = findById(id);
    if (t && !Store.hasTexts(t)) return null;
  }
  return since;
}

// The database's answer for the keyword as the page's list stands, or undefined while there is none.
// A glossary that started from its list columns cannot search its own copy: a failed answer
// shows nothing found (the failure is in the log).
function answerFor(kw, anyGeneration = false) {
  const answer = dbAnswers.get(kw);
  if (answer === undefined) return undefined;
  const since = writtenSinceAnswer(answer);
  if (since === null && !anyGeneration) return undefined;
  if (answer.hits === null) return Store.listOnly?.() ? [] : searchList(state.terms, kw);
  // the rows saved since are looked into here, as any entry changed since its save is
  const asStored =
    since === null || since.size === 0 ? Store.isAsStored : (t) => !since.has(t.id) && Store.isAsStored(t);
  return searchListWith(state.terms, kw, answer.hits, asStored, knownInRender());
}

// Within a render, for a glossary that started from its list columns: what lets a search place its
// hits without walking the list (the stamps of where entries sit and what they are called, worked
// out once per render anyway, and the card texts the page holds). Elsewhere the stamps would cost
// the very walk they spare. Typing in the search box moves neither stamp.
function knownInRender() {
  if (!pass.open || !Store.listOnly?.() || !Store.textsFilled) return null;
  return { changes: `${placeStamp()}/${nameStamp()}`, hasTexts: Store.hasTexts, textsFilled: Store.textsFilled };
}

export function searchTerms(keyword) {
  const kw = normalKeyword(keyword);
  if (!Store.canSearch(kw)) return searchList(state.terms, keyword);
  const found = answerFor(kw);
  if (found !== undefined) return found;
  askDatabase(kw, Store.searchGeneration());
  return null;
}

// The search's entries now, for a caller that cannot wait for the database (the same entries in
// the same order either way).
// A glossary that started from its list columns takes the latest answer for the keyword, even one
// given before the last save, or none (for counts shown beside a search already on screen).
export function searchTermsNow(keyword) {
  const kw = normalKeyword(keyword);
  if (Store.listOnly?.()) return answerFor(kw, true) ?? [];
  return (Store.canSearch(kw) ? answerFor(kw) : undefined) ?? searchList(state.terms, keyword);
}

// The search's entries from a fresh answer of the database, for a caller that can wait (an export).
export async function searchTermsFresh(keyword) {
  const kw = normalKeyword(keyword);
  if (!kw || !Store.canSearch(kw)) return searchList(state.terms, keyword);
  return searchListWith(state.terms, kw, await Store.searchStored(kw), Store.isAsStored);
}

// Builds the search records of up to `count` entries not yet indexed, so the first keystroke
// finds them ready; returns how many entries of the list remain unchecked after `from`.
// A glossary that started from its list columns is searched by the database alone.
export const warmSearch = (from, count) => (Store.listOnly?.() ? 0 : warmList(state.terms, from, count));

// Pinned first, then newest first; entries that compare equal keep their input order.
export const sortTerms = (list) => sortList(list, list === state.terms);

// ---- mutations (memory only; the caller saves) ----

export function addTerm(partial = {}) {
  const term = normalizeTerm(partial?.term);
  if (!term) return null;
  const now = nowIso();
  // ids stay unique within the list; one already taken is replaced rather than duplicated
  let id = partial.id || uuid();
  if (findById(id)) id = uuid();
  const entry = migrateTerm({
    id,
    term,
    categoryId: partial.categoryId,
    lang: partial.lang,
    fields: partial.fields || {},
    createdAt: now,
    updatedAt: now,
    lastViewedAt: now,
    viewCount: 1,
    source: partial.source,
  });
  state.terms.unshift(entry);
  changed();
  return entry;
}

export function updateTerm(id, patch) {
  const t = findById(id);
  if (!t) return null;
  changed();
  Object.assign(t, patch);
  t.updatedAt = nowIso();
  return t;
}

export function removeTerm(id) {
  changed();
  for (let i = state.terms.length - 1; i >= 0; i--) if (state.terms[i].id === id) state.terms.splice(i, 1);
  if (state.ui.selectedId === id) state.ui.selectedId = null;
}

export function touchTerm(id) {
  const t = findById(id);
  if (!t) return null;
  const walked = asLastWalked();
  changed();
  t.lastViewedAt = nowIso();
  t.viewCount = (t.viewCount || 0) + 1;
  if (walked) retake(t);
  return t;
}

export function setTermVersion(id, lang, sections, meta) {
  const t = findById(id);
  if (!t) return null;
  changed();
  if (!isRecord(t.versions)) t.versions = {};
  t.versions[lang] = { ...(sections || {}) };
  if (meta) {
    if (!isRecord(t.versionMeta)) t.versionMeta = {};
    t.versionMeta[lang] = { ...(isRecord(t.versionMeta[lang]) ? t.versionMeta[lang] : {}), ...meta };
  }
  t.updatedAt = nowIso();
  return t;
}

// The glossary state: the one in-memory model shared by reference, its queries and mutations, and
// the saves that hand each part to the storage adapter.
import { Store, KEYS, isLoadedTerm, amendOnRead, peekMember } from "./store.js";
import { normalizeTerm } from "./text.js";
import { uuid } from "./util.js";
import { mergeCategories, defaultCategories, categoryIn, DEFAULT_CATEGORY_ID } from "./categories.js";
import { migrateTerm } from "./record.js";
import { setLang } from "./i18n.js";
import { RELAY_URL, RELAY_FALLBACKS, PROVIDER_BASE_URL, EDGE_DOMAIN } from "./deploy.js";

export { migrateTerm };

export const DEFAULT_CONFIG = Object.freeze({
  relayUrl: RELAY_URL,
  relayFallbacks: Object.freeze([...RELAY_FALLBACKS]),
  apiBaseUrl: PROVIDER_BASE_URL,
  model: "",
  keyMode: "proxy",
  language: "zh",
  theme: "auto",
  fontScale: 1,
  guideStyle: "branch",
});

const defaultConfig = () => ({ ...DEFAULT_CONFIG, relayFallbacks: [...DEFAULT_CONFIG.relayFallbacks] });

const defaultUi = () => ({
  selectedId: null,
  keyword: "",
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
  secret: "",
  job: null,
  listeners: new Set(),
};

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const nowIso = () => new Date().toISOString();

// ---- loading and saving ----

export function loadAll() {
  const stored = Store.get(KEYS.terms, []);
  state.terms = (Array.isArray(stored) ? stored : []).map((t) => (isLoadedTerm(t) ? adoptLoaded(t) : migrateTerm(t))).filter(Boolean);
  changed();

  const cfg = Store.get(KEYS.config);
  const config = { ...defaultConfig(), ...(isRecord(cfg) ? cfg : {}) };
  if (config.keyMode === "session") config.keyMode = "persist";
  if (typeof config.relayUrl === "string" && config.relayUrl.toLowerCase().includes(EDGE_DOMAIN.toLowerCase())) {
    config.relayUrl = DEFAULT_CONFIG.relayUrl;
  }
  state.config = config;

  state.categories = mergeCategories(Store.get(KEYS.categories));

  const ui = Store.get(KEYS.ui);
  state.ui = { ...state.ui, ...(isRecord(ui) ? ui : {}) };
  state.ui.keyword = "";

  state.job = Store.get(KEYS.job) ?? null;

  setLang(state.config.language);
  return state;
}

// Resolves once the storage has answered, with its outcome: `ok`, the first `error`, and the ids
// of the entries (`unsaved`) and removals (`removals`) the file does not hold.
export function saveTerms(options = {}) {
  changed();
  return writeTerms(options);
}

function writeTerms(options) {
  if (termsTimer !== null) clearTimeout(termsTimer);
  termsTimer = null;
  if (options?.snapshot !== false) Store.snapshot("before-write");
  Store.set(KEYS.terms, state.terms);
  emit("terms");
  return Store.whenSaved(KEYS.terms);
}

export function saveConfig() {
  changed();
  Store.set(KEYS.config, state.config);
  emit("config");
}

export function saveCategories() {
  changed();
  Store.set(KEYS.categories, state.categories);
  emit("categories");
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

export function emit(event = "change", payload) {
  for (const listener of [...state.listeners]) {
    try {
      listener(event, payload);
    } catch (e) {
      console.error("[vorlen] listener failed", event, e);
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
  return v[at] === t.id && v[at + 1] === t.term && v[at + 2] === t.categoryId && v[at + 3] === t.lang
    && v[at + 4] === t.createdAt && v[at + 5] === t.updatedAt && v[at + 6] === t.lastViewedAt
    && v[at + 7] === t.viewCount && v[at + 8] === t.pinned && v[at + 9] === t.error;
}
let shown = { revision: -1, entries: [], values: [], stamp: 0 };

// A number that changes whenever the list, its order, or a shown member of an entry changes,
// and after every change made or saved through this module (configuration and categories too): views compare it to skip a redraw that would
// draw the same. Sections are left out (reading them all would undo their lazy loading); they
// change only through this module or together with `updatedAt`, and a card checks its own.
export function dataStamp() {
  // Within one render every view asks; nothing changes the glossary in between.
  if (pass.open && pass.revision === revision && pass.list === state.terms) return shown.stamp;
  const stamp = checkStamp();
  if (pass.open) Object.assign(pass, { revision, list: state.terms });
  return stamp;
}

const pass = { open: false, revision: -1, list: null };

// Runs `draw` (a render of every view) with the stamp worked out once for all of them.
export function withinRender(draw) {
  if (pass.open) return draw();
  pass.open = true;
  pass.revision = -1;
  try {
    return draw();
  } finally {
    pass.open = false;
  }
}

// Compares every entry with the values last seen and takes the new ones in place, so a change
// (a counted view) costs no new arrays.
function checkStamp() {
  const list = state.terms;
  let { entries, values } = shown;
  let differs = shown.revision !== revision;
  if (entries.length !== list.length) {
    entries = new Array(list.length);
    values = new Array(list.length * WIDTH);
    differs = true;
  }
  for (let i = 0; i < list.length; i++) {
    const t = list[i];
    const at = i * WIDTH;
    if (entries[i] === t && t != null && sameShown(values, at, t)) continue;
    differs = true;
    entries[i] = t;
    if (t != null) putShown(values, at, t);
    else values[at] = {}; // matches nothing, so an empty place is checked again next time
  }
  if (differs) shown = { revision, entries, values, stamp: shown.stamp + 1 };
  return shown.stamp;
}

// ---- queries ----

export function findById(id) {
  return state.terms.find((t) => t.id === id) ?? null;
}

// Imports and batches look up thousands of texts against every entry; entry texts repeat, so
// their canonical forms are remembered (the map is dropped whole when it grows large).
const canonical = new Map();
function canon(text) {
  if (typeof text !== "string") return normalizeTerm(text);
  let c = canonical.get(text);
  if (c === undefined) {
    if (canonical.size > 50000) canonical.clear();
    canonical.set(text, (c = normalizeTerm(text)));
  }
  return c;
}

export function findByKey(text, categoryId) {
  const want = normalizeTerm(text);
  const cat = categoryId == null ? "" : String(categoryId);
  for (const t of state.terms) {
    // the same comparison as termKey, the cheap category half first
    if ((t.categoryId == null ? "" : String(t.categoryId)) !== cat) continue;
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
      icon: "star",
      custom: false,
      promptZh: "",
      promptEn: "",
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
  const v = entry?.versions?.[lang];
  return isRecord(v) && Object.keys(v).length > 0;
}

export function versionLangs(entry) {
  if (!isRecord(entry?.versions)) return [];
  return Object.keys(entry.versions).filter((lang) => hasVersion(entry, lang));
}

export function fieldsFor(entry, lang) {
  if (!entry) return {};
  return hasVersion(entry, lang) ? entry.versions[lang] : entry.fields ?? {};
}

// ---- search index ----
// Per entry: the values its searchable text is made of (`from`, compared by identity on every
// search, so edits made in place are seen) and one lower-cased text of its distinct pieces
// (`text`). A piece found twice (the main version repeats `fields`) is kept once: a keyword
// without a blank cannot span two pieces, and one with a blank is checked on the whole text.
// Headings are not searched, so only the section values and their order are recorded.
const END = {}; // closes a group of section values in `from`

function textOf(v) {
  return (v == null ? "" : String(v)).toLowerCase();
}

function addSections(record, from, parts) {
  for (const k in record) {
    const v = record[k];
    from.push(v);
    if (parts !== null) parts.push(textOf(v));
  }
  from.push(END);
}

const readMember = (t, name) => t[name];

// The pieces of the joined text, in order: the entry's text, the sections of `fields`, then those
// of every version. Records read members through peekMember: indexing a loaded entry does not
// count as reading it, so saves keep skipping entries nobody opened. A main version still to be
// filled in from `fields` on first read only repeats pieces, which a record keeps once anyway.
function pieces(t, from = [], parts = [], read = readMember) {
  from.push(t.term);
  parts.push(textOf(t.term));
  const fields = read(t, "fields");
  from.push(fields);
  if (isRecord(fields)) addSections(fields, from, parts);
  const versions = read(t, "versions");
  from.push(versions);
  if (isRecord(versions)) {
    for (const lang in versions) {
      const version = versions[lang];
      from.push(version);
      if (isRecord(version)) addSections(version, from, parts);
    }
    from.push(END);
  }
  return parts;
}

function buildRecord(t) {
  const from = [];
  const parts = pieces(t, from, [], peekMember);
  return { from, text: [...new Set(parts)].join(" ") };
}

function sameSections(record, from, n) {
  for (const k in record) if (from[n++] !== record[k]) return -1;
  return from[n] === END ? n + 1 : -1;
}

// Whether the entry still holds exactly the values its record was made from.
function recordHolds(rec, t) {
  const from = rec.from;
  if (from[0] !== t.term) return false;
  const fields = peekMember(t, "fields");
  if (from[1] !== fields) return false;
  let n = 2;
  if (isRecord(fields) && (n = sameSections(fields, from, n)) < 0) return false;
  const versions = peekMember(t, "versions");
  if (from[n++] !== versions) return false;
  if (!isRecord(versions)) return true;
  for (const lang in versions) {
    const version = versions[lang];
    if (from[n++] !== version) return false;
    if (isRecord(version) && (n = sameSections(version, from, n)) < 0) return false;
  }
  return from[n] === END;
}

let records = new Map(); // entry -> its record
// The list as last searched, position by position, with each entry's record.
let indexed = { entries: [], recs: [] };

function recordOf(t) {
  let rec = records.get(t);
  if (rec === undefined || !recordHolds(rec, t)) records.set(t, (rec = buildRecord(t)));
  return rec;
}

// The records of the list in its order. The arrays are replaced, never changed, when anything
// differs, so the answers remembered against an earlier list stay true for it.
function indexList(list) {
  let { entries, recs } = indexed;
  let copied = false;
  if (entries.length !== list.length) {
    entries = new Array(list.length);
    recs = new Array(list.length);
    copied = true;
  }
  for (let i = 0; i < list.length; i++) {
    const t = list[i];
    let rec = entries[i] === t ? recs[i] : records.get(t);
    if (rec === undefined || !recordHolds(rec, t)) records.set(t, (rec = buildRecord(t)));
    if (entries[i] !== t || recs[i] !== rec) {
      if (!copied) {
        entries = entries.slice();
        recs = recs.slice();
        copied = true;
      }
      entries[i] = t;
      recs[i] = rec;
    }
  }
  if (copied) indexed = { entries, recs };
  if (records.size > 2 * list.length + 1024) {
    const kept = new Map();
    for (const t of list) if (records.has(t)) kept.set(t, records.get(t));
    records = kept;
  }
  return indexed.recs;
}

// The joined text holds a keyword without a blank when one of its pieces does; a keyword with
// blanks (the only character that can span two pieces) is checked on the whole joined text, once
// every word of it was found.
function recordMatches(rec, t, kw, words) {
  if (words === null) return rec.text.includes(kw);
  for (const w of words) if (!rec.text.includes(w)) return false;
  return pieces(t).join(" ").includes(kw);
}

// Answers of recent keywords: for each, the records searched and whether each held it. Typing
// narrows: a text without "sc" has no "sch" either, so a longer keyword rescans only earlier hits.
const answers = new Map(); // keyword -> { recs, hit }, most recent last
const RECENT_KEYWORDS = 8;

export function searchTerms(keyword) {
  const kw = (keyword == null ? "" : String(keyword)).trim().toLowerCase();
  if (!kw) return sortTerms(state.terms);
  const list = state.terms;
  const recs = indexList(list);
  let known = answers.get(kw);
  if (!known || known.recs !== recs) {
    const narrower = [];
    for (const [other, a] of answers) if (other !== kw && kw.includes(other)) narrower.push(a);
    const words = kw.includes(" ") ? kw.split(" ").filter(Boolean) : null;
    const hit = new Uint8Array(recs.length);
    for (let i = 0; i < recs.length; i++) {
      const rec = recs[i];
      if (known && known.recs[i] === rec) {
        hit[i] = known.hit[i];
        continue;
      }
      let maybe = true;
      for (let j = 0; j < narrower.length && maybe; j++) {
        const a = narrower[j];
        if (a.recs[i] === rec && a.hit[i] === 0) maybe = false;
      }
      hit[i] = maybe && recordMatches(rec, list[i], kw, words) ? 1 : 0;
    }
    known = { recs, hit };
  }
  answers.delete(kw);
  answers.set(kw, known);
  if (answers.size > RECENT_KEYWORDS) answers.delete(answers.keys().next().value);
  const hits = [];
  for (const i of sortedPositions(list)) if (known.hit[i] === 1) hits.push(list[i]);
  return hits;
}

// Builds the search records of up to `count` entries not yet indexed, so the first keystroke
// finds them ready; returns how many entries of the list remain unchecked after `from`.
export function warmSearch(from, count) {
  const list = state.terms;
  const end = Math.min(list.length, from + count);
  for (let i = from; i < end; i++) if (list[i]) recordOf(list[i]);
  return list.length - end;
}

const stamp = (t) => t.updatedAt || t.createdAt || "";

// The sorted order of the whole list, as positions, kept while no entry's place, pin or
// timestamp changes; the hits of a search are read off it in order.
let sorted = { entries: [], pins: [], stamps: [], order: [] };

function sortedPositions(list) {
  const { entries, pins, stamps } = sorted;
  let same = entries.length === list.length;
  for (let i = 0; same && i < list.length; i++) {
    const t = list[i];
    same = entries[i] === t && pins[i] === !!t.pinned && stamps[i] === stamp(t);
  }
  if (same) return sorted.order;
  const p = list.map((t) => !!t.pinned);
  const s = list.map(stamp);
  const order = list.map((_, i) => i);
  order.sort((a, b) => {
    const pin = (p[b] ? 1 : 0) - (p[a] ? 1 : 0);
    if (pin) return pin;
    return s[a] < s[b] ? 1 : s[a] > s[b] ? -1 : a - b;
  });
  sorted = { entries: list.slice(), pins: p, stamps: s, order };
  return order;
}

export function sortTerms(list) {
  const items = [...list];
  if (list === state.terms) return sortedPositions(items).map((i) => items[i]);
  // Array sort is stable, so entries that compare equal keep their input order.
  return items.sort((a, b) => {
    const pin = (b.pinned ? 1 : 0) - (a.pinned ? 1 : 0);
    if (pin) return pin;
    const ta = stamp(a);
    const tb = stamp(b);
    return ta < tb ? 1 : ta > tb ? -1 : 0;
  });
}

export const GROUPS = Object.freeze(["today", "week", "month", "older"]);

function ageBounds(now = new Date()) {
  const y = now.getFullYear();
  const m = now.getMonth();
  const d = now.getDate();
  const sinceMonday = (now.getDay() + 6) % 7;
  const at = (day) => new Date(y, m, day).getTime();
  const b = { today: at(d), tomorrow: at(d + 1), monday: at(d - sinceMonday), month: at(1) };
  // The same limits as UTC text, for the program's own timestamps, which compare as text.
  const iso = {};
  for (const k of Object.keys(b)) iso[k] = new Date(b[k]).toISOString();
  b.iso = iso;
  return b;
}

// The program's own form, 2024-05-01T08:30:00.000Z, checked by hand: a pattern match per
// entry made grouping a large glossary several times slower.
const digitAt = (s, i) => {
  const c = s.charCodeAt(i);
  return c >= 48 && c <= 57 ? c - 48 : -1;
};
const twoDigits = (s, i) => {
  const a = digitAt(s, i);
  const b = digitAt(s, i + 1);
  return a < 0 || b < 0 ? -1 : a * 10 + b;
};

const PLAIN_DIGITS = [0, 1, 2, 3, 20, 21, 22];

function canonicalStamp(s) {
  if (s.length !== 24 || s[4] !== "-" || s[7] !== "-" || s[10] !== "T" || s[13] !== ":" || s[16] !== ":"
    || s[19] !== "." || s[23] !== "Z") return false;
  for (const i of PLAIN_DIGITS) if (digitAt(s, i) < 0) return false;
  const month = twoDigits(s, 5);
  const day = twoDigits(s, 8);
  const hour = twoDigits(s, 11);
  const minute = twoDigits(s, 14);
  const second = twoDigits(s, 17);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour <= 23
    && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

function groupWithin(timestamp, b) {
  if (!timestamp) return "older";
  if (typeof timestamp === "string" && canonicalStamp(timestamp)) {
    const i = b.iso;
    if (timestamp >= i.today && timestamp < i.tomorrow) return "today";
    if (timestamp >= i.monday) return "week";
    if (timestamp >= i.month) return "month";
    return "older";
  }
  const at = new Date(timestamp).getTime();
  if (Number.isNaN(at)) return "older";
  if (at >= b.today && at < b.tomorrow) return "today";
  if (at >= b.monday) return "week";
  if (at >= b.month) return "month";
  return "older";
}

export function groupKey(timestamp) {
  return groupWithin(timestamp, ageBounds());
}

export function groupedTerms(list) {
  const bounds = ageBounds();
  const groups = { today: [], week: [], month: [], older: [] };
  for (const t of list) groups[groupWithin(t.updatedAt || t.createdAt, bounds)].push(t);
  return groups;
}

export function totals() {
  let tokens = 0;
  for (const t of state.terms) {
    const n = t.usage?.total_tokens;
    if (typeof n === "number" && Number.isFinite(n)) tokens += n;
  }
  return { count: state.terms.length, tokens };
}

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
  changed();
  t.lastViewedAt = nowIso();
  t.viewCount = (t.viewCount || 0) + 1;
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

// An entry the storage adapter built from a database row is kept as it is, so its sections stay
// unparsed until something reads them: the repairs migrateTerm makes to those members wait for
// the first read; the plain members are repaired at once. A row has no legacy members.
function adoptLoaded(t) {
  const term = normalizeTerm(t.term);
  if (!term) return null;
  const set = (member, value) => {
    if (t[member] !== value) t[member] = value;
  };
  set("term", term);
  set("id", t.id || uuid());
  set("categoryId", t.categoryId || DEFAULT_CATEGORY_ID);
  set("lang", t.lang || "zh");
  const now = nowIso();
  set("createdAt", t.createdAt || now);
  set("updatedAt", t.updatedAt || now);
  set("lastViewedAt", t.lastViewedAt || null);
  set("viewCount", t.viewCount ?? 0);
  set("generationMs", t.generationMs ?? null);
  set("pinned", !!t.pinned);
  set("error", t.error || null);
  amendOnRead(t, "fields", (v) => (isRecord(v) ? v : {}));
  amendOnRead(t, "versions", (v, e) => withMainVersion(isRecord(v) ? v : {}, e.lang, e.fields));
  amendOnRead(t, "versionMeta", (v) => (isRecord(v) ? v : {}));
  amendOnRead(t, "tags", (v) => (Array.isArray(v) ? v : []));
  amendOnRead(t, "usage", (v) => v || null);
  return t;
}

// The main version is the sections themselves when it is missing or empty.
function withMainVersion(versions, lang, fields) {
  const main = versions[lang];
  if (isRecord(main) && Object.keys(main).length > 0) return versions;
  if (!isRecord(fields) || Object.keys(fields).length === 0) return versions;
  return { ...versions, [lang]: { ...fields } };
}

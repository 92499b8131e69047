// The glossary state: the one in-memory model shared by reference, its queries and mutations, and
// the saves that hand each part to the storage adapter.
import { Store, KEYS } from "./store.js";
import { normalizeTerm } from "./text.js";
import { uuid, cloneShape, sameShape } from "./util.js";
import { mergeCategories, defaultCategories } from "./categories.js";
import { setLang } from "./i18n.js";
import { RELAY_URL, RELAY_FALLBACKS, PROVIDER_BASE_URL, EDGE_DOMAIN } from "./deploy.js";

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
  composerCategory: "term",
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
  state.terms = (Array.isArray(stored) ? stored : []).map(migrateTerm).filter(Boolean);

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

export function saveTerms(options = {}) {
  if (options?.snapshot !== false) Store.snapshot("before-write");
  Store.set(KEYS.terms, state.terms);
  emit("terms");
}

export function saveConfig() {
  Store.set(KEYS.config, state.config);
  emit("config");
}

export function saveCategories() {
  Store.set(KEYS.categories, state.categories);
  emit("categories");
}

export function saveUi() {
  Store.set(KEYS.ui, state.ui);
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

// The joined, lower-cased text of each entry is kept beside a structural copy of what it was built
// from; a keystroke rebuilds only entries whose text, sections or versions differ from that copy.
// A Map, not a WeakMap: lookups are several times cheaper, and removed entries are pruned below.
let haystacks = new Map();

function haystackOf(t) {
  const known = haystacks.get(t);
  if (known && known.term === t.term && sameShape(known.fields, t.fields) && sameShape(known.versions, t.versions)) {
    return known;
  }
  const parts = [t.term ?? ""];
  if (isRecord(t.fields)) for (const v of Object.values(t.fields)) parts.push(v);
  if (isRecord(t.versions)) {
    for (const version of Object.values(t.versions)) {
      if (isRecord(version)) for (const v of Object.values(version)) parts.push(v);
    }
  }
  // A record is replaced, never changed, so the answers it remembers stay true. Typing narrows:
  // a text without "sc" has no "sch" either, so a longer keyword rescans only earlier matches.
  const record = {
    term: t.term,
    fields: cloneShape(t.fields),
    versions: cloneShape(t.versions),
    text: parts.join(" ").toLowerCase(),
    answers: new Map(), // keyword -> whether the text holds it
  };
  haystacks.set(t, record);
  return record;
}

const recentKeywords = []; // most recent last
const RECENT_KEYWORDS = 8;

export function searchTerms(keyword) {
  const kw = (keyword == null ? "" : String(keyword)).trim().toLowerCase();
  if (!kw) return sortTerms(state.terms);
  const narrower = recentKeywords.filter((other) => other !== kw && kw.includes(other));
  const hits = [];
  for (const t of state.terms) {
    const record = haystackOf(t);
    let hit = record.answers.get(kw);
    if (hit === undefined) {
      hit = true;
      for (let i = 0; i < narrower.length && hit; i++) if (record.answers.get(narrower[i]) === false) hit = false;
      if (hit) hit = record.text.includes(kw);
      if (record.answers.size >= RECENT_KEYWORDS * 2) record.answers.clear();
      record.answers.set(kw, hit);
    }
    if (hit) hits.push(t);
  }
  const at = recentKeywords.indexOf(kw);
  if (at >= 0) recentKeywords.splice(at, 1);
  recentKeywords.push(kw);
  if (recentKeywords.length > RECENT_KEYWORDS) recentKeywords.shift();
  if (haystacks.size > 2 * state.terms.length + 1024) {
    const live = new Map();
    for (const t of state.terms) if (haystacks.has(t)) live.set(t, haystacks.get(t));
    haystacks = live;
  }
  return sortTerms(hits);
}

const stamp = (t) => t.updatedAt || t.createdAt || "";

export function sortTerms(list) {
  // Array sort is stable, so entries that compare equal keep their input order.
  return [...list].sort((a, b) => {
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

const CANONICAL_STAMP = /^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])T([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3}Z$/;

function groupWithin(timestamp, b) {
  if (!timestamp) return "older";
  if (typeof timestamp === "string" && CANONICAL_STAMP.test(timestamp)) {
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
  return entry;
}

export function updateTerm(id, patch) {
  const t = findById(id);
  if (!t) return null;
  Object.assign(t, patch);
  t.updatedAt = nowIso();
  return t;
}

export function removeTerm(id) {
  for (let i = state.terms.length - 1; i >= 0; i--) if (state.terms[i].id === id) state.terms.splice(i, 1);
  if (state.ui.selectedId === id) state.ui.selectedId = null;
}

export function touchTerm(id) {
  const t = findById(id);
  if (!t) return null;
  t.lastViewedAt = nowIso();
  t.viewCount = (t.viewCount || 0) + 1;
  return t;
}

export function setTermVersion(id, lang, sections, meta) {
  const t = findById(id);
  if (!t) return null;
  if (!isRecord(t.versions)) t.versions = {};
  t.versions[lang] = { ...(sections || {}) };
  if (meta) {
    if (!isRecord(t.versionMeta)) t.versionMeta = {};
    t.versionMeta[lang] = { ...(isRecord(t.versionMeta[lang]) ? t.versionMeta[lang] : {}), ...meta };
  }
  t.updatedAt = nowIso();
  return t;
}

const LEGACY_SECTIONS = [
  ["definition", "定义"],
  ["simple_explain", "通俗解释"],
  ["example", "案例"],
  ["scene", "适用场景"],
];

const present = (v) => v !== undefined && v !== null;

export function migrateTerm(record) {
  if (!isRecord(record)) return null;
  const term = normalizeTerm(record.term);
  if (!term) return null;

  let fields;
  if (isRecord(record.fields) && Object.keys(record.fields).length > 0) fields = { ...record.fields };
  else {
    fields = {};
    for (const [from, heading] of LEGACY_SECTIONS) {
      if (present(record[from]) && record[from] !== "") fields[heading] = record[from];
    }
  }

  const lang = record.lang || "zh";
  const versions = isRecord(record.versions) ? { ...record.versions } : {};
  const main = versions[lang];
  if (!(isRecord(main) && Object.keys(main).length > 0) && Object.keys(fields).length > 0) {
    versions[lang] = { ...fields };
  }
  const versionMeta = isRecord(record.versionMeta) ? { ...record.versionMeta } : {};
  const now = nowIso();

  return {
    id: record.id || uuid(),
    term,
    categoryId: record.categoryId || record.tab || "term",
    lang,
    fields,
    versions,
    versionMeta,
    tags: Array.isArray(record.tags) ? [...record.tags] : [],
    pinned: !!record.pinned,
    createdAt: record.createdAt || record.created_at || now,
    updatedAt: record.updatedAt || record.created_at || now,
    lastViewedAt: record.lastViewedAt || record.last_viewed_at || null,
    viewCount: record.viewCount ?? record.view_count ?? 0,
    generationMs: record.generationMs ?? record.creation_duration_ms ?? null,
    usage: record.usage || record.token_usage || null,
    error: record.error || record._error || null,
  };
}

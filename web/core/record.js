// Record repair: turns any stored, imported or legacy record into a sound entry (every member of
// the type an entry holds, text well-formed, nesting bounded), or refuses it. Whatever reaches the
// storage adapter from outside the program passes through here first, so one bad record is dropped
// on its own instead of breaking the save that carries it.
import { normalizeTerm, termKey } from './text.js';
import { uuid } from './util.js';
import { DEFAULT_CATEGORY_ID } from './categories.js';
import { linkableUrl, SOURCE_SENTENCE_MAX } from './source.js';

// Entries nest three levels (versions -> language -> section); usage reports a few more. Anything
// far deeper is not an entry, and walking or serialising it can exhaust the call stack.
export const MAX_DEPTH = 32;

export const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

// Text as UTF-8 can carry it: a lone surrogate half becomes U+FFFD. The shell refuses a message
// holding one, which would fail the whole batch it travels in.
export function soundText(s) {
  if (typeof s.isWellFormed === 'function') return s.isWellFormed() ? s : s.toWellFormed();
  return s.replace(LONE_SURROGATE, '\ufffd');
}

// Text, or a finite number written as text; anything else is not text.
export function textOf(v) {
  if (typeof v === 'string') return soundText(v);
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return null;
}

// Whether `value` nests deeper than `limit` containers; walked without recursion, and stopping at
// the limit, so a value thousands of levels deep costs no more than one at the limit.
export function tooDeep(value, limit = MAX_DEPTH) {
  if (value === null || typeof value !== 'object') return false;
  const stack = [[value, 1]];
  const seen = new Set();
  while (stack.length > 0) {
    const [v, depth] = stack.pop();
    if (depth > limit || seen.has(v)) return true; // a cycle nests without end
    seen.add(v);
    for (const k in v) {
      const c = v[k];
      if (c !== null && typeof c === 'object') stack.push([c, depth + 1]);
    }
    seen.delete(v);
  }
  return false;
}

// A JSON-like copy with every text sound; what JSON would leave out or cannot hold is dropped.
// Callers check the depth first.
export function soundValue(v) {
  if (typeof v === 'string') return soundText(v);
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'boolean' || v === null) return v;
  if (typeof v !== 'object') return undefined;
  if (Array.isArray(v)) return v.map((x) => soundValue(x) ?? null);
  const out = {};
  for (const k of Object.keys(v)) {
    const c = soundValue(v[k]);
    if (c !== undefined) put(out, soundText(k), c);
  }
  return out;
}

// A member named "__proto__" from parsed JSON must stay a member, not become the prototype.
function put(obj, key, value) {
  if (key === '__proto__')
    Object.defineProperty(obj, key, { value, writable: true, enumerable: true, configurable: true });
  else obj[key] = value;
}

// Heading -> text; sections whose text is no text are dropped.
function sections(v) {
  const out = {};
  if (!isRecord(v)) return out;
  for (const k of Object.keys(v)) {
    const text = textOf(v[k]);
    if (text !== null) put(out, soundText(k), text);
  }
  return out;
}

function versionsOf(v) {
  const out = {};
  if (!isRecord(v)) return out;
  for (const lang of Object.keys(v)) if (isRecord(v[lang])) put(out, soundText(lang), sections(v[lang]));
  return out;
}

function metaOf(v) {
  const out = {};
  if (!isRecord(v)) return out;
  for (const lang of Object.keys(v)) if (isRecord(v[lang])) put(out, soundText(lang), soundValue(v[lang]));
  return out;
}

// A timestamp as text: text as it is, a number of milliseconds as ISO text; else nothing.
function dateOf(v) {
  if (typeof v === 'string') return v === '' ? null : soundText(v);
  if (typeof v === 'number' && Number.isFinite(v)) {
    const d = new Date(v);
    return Number.isNaN(d.getTime()) ? null : d.toISOString();
  }
  return null;
}

const countOf = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const firstText = (...vs) => {
  for (const v of vs) {
    const text = textOf(v);
    if (text) return text;
  }
  return null;
};
const firstDate = (...vs) => {
  for (const v of vs) {
    const d = dateOf(v);
    if (d) return d;
  }
  return null;
};

// Where a term was found: the sentence (required) and the article it came from; null for none.
export function sourceOf(v) {
  if (!isRecord(v)) return null;
  const sentence = textOf(v.sentence)
    ?.trim()
    .slice(0, SOURCE_SENTENCE_MAX + 2);
  if (!sentence) return null;
  return {
    sentence,
    articleId: textOf(v.articleId) || '',
    title: textOf(v.title) || '',
    url: linkableUrl(textOf(v.url)),
  };
}

const LEGACY_SECTIONS = [
  ['definition', '定义'],
  ['simple_explain', '通俗解释'],
  ['example', '案例'],
  ['scene', '适用场景'],
];

export function migrateTerm(record) {
  if (!isRecord(record) || tooDeep(record)) return null;
  // An object or a list is no text: "[object Object]" must not become an entry.
  const raw = textOf(record.term);
  const term = raw === null ? '' : normalizeTerm(raw);
  if (!term) return null;

  let fields = sections(record.fields);
  if (Object.keys(fields).length === 0) {
    fields = {};
    for (const [from, heading] of LEGACY_SECTIONS) {
      const text = textOf(record[from]);
      if (text) fields[heading] = text;
    }
  }

  const lang = firstText(record.lang) || 'zh';
  const versions = versionsOf(record.versions);
  const main = versions[lang];
  if (!(main && Object.keys(main).length > 0) && Object.keys(fields).length > 0) versions[lang] = { ...fields };
  const now = new Date().toISOString();

  return {
    id: firstText(record.id) || uuid(),
    term,
    categoryId: firstText(record.categoryId, record.tab) || DEFAULT_CATEGORY_ID,
    lang,
    fields,
    versions,
    versionMeta: metaOf(record.versionMeta),
    tags: Array.isArray(record.tags) ? record.tags.map(textOf).filter((x) => x !== null) : [],
    pinned: !!record.pinned,
    createdAt: firstDate(record.createdAt, record.created_at) || now,
    // the legacy updated_at is deliberately not a source
    updatedAt: firstDate(record.updatedAt, record.created_at) || now,
    lastViewedAt: firstDate(record.lastViewedAt, record.last_viewed_at),
    viewCount: countOf(record.viewCount) ?? countOf(record.view_count) ?? 0,
    generationMs: countOf(record.generationMs) ?? countOf(record.creation_duration_ms) ?? null,
    usage: [record.usage, record.token_usage].map((u) => (isRecord(u) ? soundValue(u) : null)).find(Boolean) ?? null,
    error: firstText(record.error, record._error),
    source: sourceOf(record.source),
  };
}

// Two records of the same text and category made one: the newer one's members, and every section
// of either (the newer text where both have a heading), so neither side's writing is lost.
export function mergeEntries(a, b) {
  const [newer, older] = (b.updatedAt || '') > (a.updatedAt || '') ? [b, a] : [a, b];
  const join = (n, o) => {
    const out = { ...(isRecord(n) ? n : {}) };
    for (const [k, v] of Object.entries(isRecord(o) ? o : {})) if (!Object.hasOwn(out, k)) put(out, k, v);
    return out;
  };
  const versions = join(newer.versions, older.versions);
  for (const lang of Object.keys(versions)) versions[lang] = join(newer.versions?.[lang], older.versions?.[lang]);
  return {
    ...newer,
    fields: join(newer.fields, older.fields),
    versions,
    versionMeta: join(newer.versionMeta, older.versionMeta),
    tags: [...new Set([...(newer.tags || []), ...(older.tags || [])])],
    createdAt: [newer.createdAt, older.createdAt].filter(Boolean).sort()[0] || newer.createdAt,
    viewCount: Math.max(newer.viewCount || 0, older.viewCount || 0),
    source: newer.source || older.source || null,
  };
}

// A list of records as a sound entry list: each repaired (refused ones dropped), at most one entry
// per text and category (`merge` decides what becomes of a second one: by default it is dropped),
// and ids unique (a taken id is replaced).
export function soundList(records, { merge = null } = {}) {
  const byKey = new Map();
  const ids = new Set();
  const out = [];
  for (const record of Array.isArray(records) ? records : []) {
    const entry = migrateTerm(record);
    if (!entry) continue;
    const key = termKey(entry.term, entry.categoryId);
    const at = byKey.get(key);
    if (at !== undefined) {
      if (merge) out[at] = { ...merge(out[at], entry), id: out[at].id };
      continue;
    }
    if (ids.has(entry.id)) entry.id = uuid();
    ids.add(entry.id);
    byKey.set(key, out.length);
    out.push(entry);
  }
  return out;
}

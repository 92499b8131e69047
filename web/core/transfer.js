// Moving the glossary in and out, the text-building half: JSON and Markdown export texts, reading
// and merging an import, and the failed terms of a job. The operations over the glossary live in
// app/transfer.js.
import { migrateTerm, sourceOf } from './record.js';
import { DEFAULT_CATEGORY_ID } from './categories.js';
import { termKey } from './text.js';
import { uuid } from './util.js';
import { cleanCard, cleanLog } from './store.js';

export const FAILED_FILE = 'vorlen-failed.txt';

// Readers of the export rely on this member order; it is also the order of a Term record.
const EXPORT_MEMBERS = [
  ['id', (r) => r.id],
  ['term', (r) => r.term],
  ['categoryId', (r) => r.categoryId || DEFAULT_CATEGORY_ID],
  ['lang', (r) => r.lang || 'zh'],
  ['fields', (r) => objectOr(r.fields)],
  ['versions', (r) => objectOr(r.versions)],
  ['versionMeta', (r) => objectOr(r.versionMeta)],
  ['tags', (r) => (Array.isArray(r.tags) ? r.tags : [])],
  ['pinned', (r) => !!r.pinned],
  ['createdAt', (r) => r.createdAt],
  ['updatedAt', (r) => r.updatedAt],
  ['lastViewedAt', (r) => r.lastViewedAt ?? null],
  ['viewCount', (r) => r.viewCount ?? 0],
  ['generationMs', (r) => r.generationMs ?? null],
  ['usage', (r) => r.usage ?? null],
  ['error', (r) => r.error ?? null],
  // where the term was found; files written before it existed have none and still import
  ['source', (r) => sourceOf(r.source)],
];

function objectOr(v) {
  return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
}

/** The current date in UTC as YYYY-MM-DD (so near midnight it may differ from the local date). */
export function utcDate(now = new Date()) {
  return now.toISOString().slice(0, 10);
}

/** "vorlen-" + UTC date + "." + extension. */
export function exportFileName(ext, now = new Date()) {
  return `vorlen-${utcDate(now)}.${ext}`;
}

/**
 * One entry as an export record: the Term members, in Term order, then, when the entry has them,
 * its review schedule (`review`) and review log (`reviewLog`), which older files lack.
 */
export function exportRecord(term, review = null) {
  const out = {};
  for (const [name, pick] of EXPORT_MEMBERS) out[name] = pick(term);
  const card = review?.cards?.get(term.id);
  if (card) {
    const { termId, ...rest } = card;
    out.review = rest;
  }
  const lines = review?.logByTerm?.get(term.id);
  if (lines?.length) out.reviewLog = lines.map(({ termId, ...rest }) => rest);
  return out;
}

/**
 * The JSON export: one array, two-space indentation, no final line feed. `review` is the state's
 * { cards, log } (optional).
 */
export function exportJSONText(terms, review = null) {
  const byTerm = new Map();
  for (const line of review?.log ?? []) {
    if (!byTerm.has(line.termId)) byTerm.set(line.termId, []);
    byTerm.get(line.termId).push(line);
  }
  const held = review ? { cards: review.cards, logByTerm: byTerm } : null;
  return JSON.stringify(
    (terms || []).map((t) => exportRecord(t, held)),
    null,
    2,
  );
}

/**
 * The Markdown export of `terms` in the given order (callers pass `sortTerms` of the list).
 * `title` is the product name, `stamp` the local date and time, `label` maps a category id to
 * its label. Only the main version is written; blank sections are left out.
 */
export function exportMarkdownText(terms, { title, stamp, label }) {
  const out = [`# ${title}\n\n${stamp}\n\n`];
  for (const term of terms || []) {
    out.push(`## ${term.term}\n\n> ${label(term.categoryId)}\n\n`);
    for (const [heading, text] of Object.entries(objectOr(term.fields))) {
      if (typeof text !== 'string' || !text.trim()) continue;
      out.push(`### ${heading}\n\n${text}\n\n`);
    }
    out.push('---\n\n');
  }
  return out.join('');
}

/**
 * Bytes of an import file to text. Invalid UTF-8 is refused rather than replaced, so a file in
 * another encoding never lands in the glossary as mojibake.
 */
export function decodeImport(bytes) {
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

/** Parses an import text; throws with the parser's message, or "not an array". */
export function parseImport(text) {
  const data = JSON.parse(text);
  if (!Array.isArray(data)) throw new Error('not an array');
  return data;
}

/**
 * Merges import records into `existing` without touching it. Each record goes through
 * `migrateTerm`; one whose key is already present (in the glossary or earlier in the same file)
 * is skipped. A record whose id is taken by another entry gets a new id, since ids stay unique.
 * Returns the records to append, in file order.
 */
export function mergeImport(existing, records) {
  return mergeRecords(existing, records).map((m) => m.entry);
}

/**
 * mergeImport, with the review schedule and log the added records carry, under the ids the
 * entries take: { added, cards, log }. Log lines whose id is in `takenLogIds` get a new one.
 */
export function mergeImportWithReview(existing, records, takenLogIds = new Set()) {
  const merged = mergeRecords(existing, records);
  const cards = [];
  const log = [];
  const logIds = new Set(takenLogIds);
  for (const { entry, record } of merged) {
    const card = isPlain(record.review) ? cleanCard({ ...record.review, termId: entry.id }) : null;
    if (card) cards.push(card);
    for (const raw of Array.isArray(record.reviewLog) ? record.reviewLog : []) {
      const line = isPlain(raw) ? cleanLog({ ...raw, termId: entry.id }) : null;
      if (!line) continue;
      if (logIds.has(line.id)) line.id = uuid();
      if (line.prior) line.prior = { ...line.prior, termId: entry.id };
      logIds.add(line.id);
      log.push(line);
    }
  }
  return { added: merged.map((m) => m.entry), cards, log };
}

const isPlain = (v) => !!v && typeof v === 'object' && !Array.isArray(v);

function mergeRecords(existing, records) {
  const keys = new Set();
  const ids = new Set();
  for (const e of existing) {
    keys.add(termKey(e.term, e.categoryId));
    ids.add(e.id);
  }
  const added = [];
  for (const record of records) {
    const entry = migrateTerm(record);
    if (!entry) continue;
    const key = termKey(entry.term, entry.categoryId);
    if (keys.has(key)) continue;
    if (ids.has(entry.id)) entry.id = uuid();
    keys.add(key);
    ids.add(entry.id);
    added.push({ entry, record });
  }
  return added;
}

/** Texts of the job's failed items, in job order. */
export function failedTerms(job) {
  if (!job || !Array.isArray(job.items)) return [];
  return job.items.filter((it) => it && it.status === 'failed').map((it) => String(it.term ?? ''));
}

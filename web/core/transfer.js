// Moving the glossary in and out: JSON and Markdown exports, the JSON import, clearing with a
// snapshot, restoring it, and the failed terms of a job. The text-building parts are pure; the
// operations at the bottom get the page services (render, toast, dialog, download) passed in.
import { state, saveTerms, saveUi, migrateTerm, sortTerms, categoryOf } from './state.js';
import { Store, KEYS, storeBackend } from './store.js';
import { soundList } from './record.js';
import { t, getLang } from './i18n.js';
import { saveErrText } from './errtext.js';
import { catLabel, DEFAULT_CATEGORY_ID } from './categories.js';
import { termKey } from './text.js';
import { uuid } from './util.js';
import { failedList } from '../llm/jobs.js';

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

/** One entry as an export record: exactly the Term members, in Term order. */
export function exportRecord(term) {
  const out = {};
  for (const [name, pick] of EXPORT_MEMBERS) out[name] = pick(term);
  return out;
}

/** The JSON export: one array, two-space indentation, no final line feed. */
export function exportJSONText(terms) {
  return JSON.stringify((terms || []).map(exportRecord), null, 2);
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
    added.push(entry);
  }
  return added;
}

/** Texts of the job's failed items, in job order. */
export function failedTerms(job) {
  if (!job || !Array.isArray(job.items)) return [];
  return job.items.filter((it) => it && it.status === 'failed').map((it) => String(it.term ?? ''));
}

/**
 * The controller operations over the shared state. `io` supplies the page: `render`,
 * `toast(msg, ms)`, `confirm(options)` (resolves true/false), `download(name, text, type)` and
 * `doc` (the document, for the composer's text area).
 */
export function createTransfer(io) {
  const doc = () => io.doc || globalThis.document;

  function exportJSON() {
    const name = exportFileName('json');
    io.download(name, exportJSONText(state.terms), 'application/json');
    io.toast(t('exportedTo', { name }), 3600);
    return name;
  }

  function exportMarkdown() {
    const name = exportFileName('md');
    const lang = getLang();
    const text = exportMarkdownText(sortTerms(state.terms), {
      title: t('appName'),
      stamp: new Date().toLocaleString(),
      label: (id) => catLabel(categoryOf(id), lang),
    });
    io.download(name, text, 'text/markdown');
    io.toast(t('exportedTo', { name }), 3600);
    return name;
  }

  const notSaved = (error) => t('saveFailed', { msg: saveErrText(error) });

  /**
   * Imports a File/Blob; resolves with the number of entries added and saved, or null when the
   * import failed. The count is told only once the storage has answered.
   */
  async function importJSONFile(file) {
    let bytes;
    try {
      bytes = await file.arrayBuffer();
    } catch {
      return null; // the platform already failed to read it; nothing to tell
    }
    let records;
    try {
      records = parseImport(decodeImport(bytes));
    } catch (e) {
      io.toast(t('importFail', { msg: e && e.message ? e.message : String(e) }), 3000);
      return null;
    }
    const added = mergeImport(state.terms, records);
    // A fresh list, so the snapshot (taken from the list last handed to the store) is the
    // glossary before the import, not after.
    const before = state.terms;
    state.terms = state.terms.concat(added);
    const result = await saveTerms();
    if (!result.ok && storeBackend() !== 'sqlite') {
      // Local storage keeps the list as one item, which stayed as it was: take the import back.
      state.terms = before;
      saveTerms({ snapshot: false });
      io.toast(t('importFail', { msg: result.error }), 3000);
      return null;
    }
    // With the database each entry is written on its own: the ones refused stay in the window,
    // marked unsaved, until a later save or a retry writes them.
    const unsaved = new Set(result.unsaved);
    const saved = added.filter((e) => !unsaved.has(e.id)).length;
    io.render();
    if (saved === added.length) io.toast(t('imported', { n: saved }), 2000);
    else if (saved === 0) io.toast(t('importFail', { msg: saveErrText(result.error) }), 5200);
    else io.toast(t('importedPartly', { n: saved, m: added.length - saved, msg: saveErrText(result.error) }), 5200);
    return saved === 0 && added.length > 0 ? null : saved;
  }

  async function clearAll() {
    const ok = await io.confirm({
      title: t('clearAll'),
      body: t('confirmClear'),
      confirmText: t('del'),
      cancelText: t('cancel'),
      danger: true,
    });
    if (!ok) return false;
    await saveTerms();
    // Without a snapshot in the file, a cleared glossary could not be restored: stop here.
    const snapshot = await Store.whenSaved(KEYS.snapshot);
    if (!snapshot.ok) {
      io.toast(notSaved(snapshot.error), 5200);
      return false;
    }
    state.terms = [];
    state.ui.selectedId = null;
    const result = saveTerms({ snapshot: false });
    saveUi();
    io.render();
    const { ok: cleared, error } = await result;
    io.toast(cleared ? t('cleared') : notSaved(error), cleared ? undefined : 5200);
    return true;
  }

  // Replaces the entries with the snapshot (repaired like an import: one entry per text and
  // category, ids unique); true when it did. A refused write is told once the storage answers.
  function restoreSnapshot() {
    const list = Store.restoreSnapshot((records) => soundList(records));
    if (!Array.isArray(list)) return false;
    state.terms = list;
    state.ui.selectedId = null;
    saveTerms({ snapshot: false }).then((result) => {
      if (!result.ok) io.toast(notSaved(result.error), 5200);
    });
    saveUi();
    io.render();
    return true;
  }

  // One line per failed item: term, error kind, error text, tab-separated.
  function exportFailedList() {
    const text = failedList(state.job);
    if (!text) return null;
    io.download(FAILED_FILE, text, 'text/plain');
    return FAILED_FILE;
  }

  function refillFailed() {
    const input = doc() && doc().getElementById('composer-input');
    const failed = failedTerms(state.job);
    if (!input || !failed.length) return false;
    input.value = failed.join('\n');
    // The composer redraws its preview from input events.
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.focus();
    return true;
  }

  return { exportJSON, exportMarkdown, importJSONFile, clearAll, restoreSnapshot, exportFailedList, refillFailed };
}

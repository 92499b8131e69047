// Export, import, clearing with a snapshot, restoring it, and the failed terms of a job, over the
// shared state. `io` supplies the page services (render, toast, dialog, download).
import { state, saveTerms, saveUi, sortTerms, categoryOf, withCardTexts, afterListed, totals } from '../core/state.js';
import { Store, KEYS, storeBackend } from '../core/store.js';
import { soundList } from '../core/record.js';
import { t, getLang } from '../core/i18n.js';
import { saveErrText } from '../core/errtext.js';
import { catLabel } from '../core/categories.js';
import {
  exportFileName,
  exportJSONText,
  exportMarkdownText,
  decodeImport,
  parseImport,
  mergeImportWithReview,
  failedTerms,
  FAILED_FILE,
} from '../core/transfer.js';
import { failedList } from '../llm/jobs.js';
import { render } from './render.js';
import { toast, confirmDialog, downloadFile, fillComposer } from './page.js';

/**
 * The controller operations over the shared state. `io` supplies the page: `render`,
 * `toast(msg, ms)`, `confirm(options)` (resolves true/false), `download(name, text, type)` and
 * `fillComposer(text)` (puts text into the composer; false when there is none).
 */
export function createTransfer(io) {
  // Exports return the file's name; from a glossary whose card texts are partly still in the
  // database, a promise of it (or of null when they could not be read).
  function exportJSON() {
    return withCardTexts(
      state.terms,
      (list) => {
        const name = exportFileName('json');
        io.download(name, exportJSONText(list, state.review), 'application/json');
        io.toast(t('exportedTo', { name }), 3600);
        return name;
      },
      readFailed,
    );
  }

  function exportMarkdown() {
    return withCardTexts(
      sortTerms(state.terms),
      (list) => {
        const name = exportFileName('md');
        const lang = getLang();
        const text = exportMarkdownText(list, {
          title: t('appName'),
          stamp: new Date().toLocaleString(),
          label: (id) => catLabel(categoryOf(id), lang),
        });
        io.download(name, text, 'text/markdown');
        io.toast(t('exportedTo', { name }), 3600);
        return name;
      },
      readFailed,
    );
  }

  const readFailed = (e) => {
    io.toast(t('exportFail', { msg: e instanceof Error ? e.message : String(e) }), 5200);
    return null;
  };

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
    const { added, cards, log } = mergeImportWithReview(
      state.terms,
      records,
      new Set(state.review.log.map((l) => l.id)),
    );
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
    await importReview(
      cards.filter((c) => !unsaved.has(c.termId)),
      log.filter((l) => !unsaved.has(l.termId)),
    );
    io.render();
    if (saved === added.length) io.toast(t('imported', { n: saved }), 2000);
    else if (saved === 0) io.toast(t('importFail', { msg: saveErrText(result.error) }), 5200);
    else io.toast(t('importedPartly', { n: saved, m: added.length - saved, msg: saveErrText(result.error) }), 5200);
    return saved === 0 && added.length > 0 ? null : saved;
  }

  // The schedules and logs an import brought, for the entries it wrote. Written after the entries,
  // so a schedule never waits in the file for an entry that is not there.
  async function importReview(cards, log) {
    if ((cards.length === 0 && log.length === 0) || typeof Store.writeReview !== 'function') return;
    const r = await Store.writeReview({ cards, log });
    if (!r.ok) {
      io.toast(notSaved(r.error), 5200);
      return;
    }
    for (const c of cards) state.review.cards.set(c.termId, c);
    state.review.rev = (state.review.rev || 0) + 1;
    state.review.log = state.review.log.concat(log).sort((a, b) => Date.parse(a.reviewedAt) - Date.parse(b.reviewedAt));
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
  // A glossary that started from its list columns reads the snapshot first: a promise of that.
  function restoreSnapshot() {
    if (Store.snapshotLoaded?.() === false) {
      return Store.loadSnapshot().then(restoreNow, (e) => {
        io.toast(t('importFail', { msg: e instanceof Error ? e.message : String(e) }), 5200);
        return false;
      });
    }
    return restoreNow();
  }

  function restoreNow() {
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
    const failed = failedTerms(state.job);
    if (!failed.length) return false;
    return io.fillComposer(failed.join('\n')) === true;
  }

  // each of them reads or replaces the whole list
  return {
    exportJSON: afterListed(exportJSON),
    exportMarkdown: afterListed(exportMarkdown),
    importJSONFile: afterListed(importJSONFile),
    clearAll: afterListed(clearAll),
    restoreSnapshot: afterListed(restoreSnapshot),
    exportFailedList,
    refillFailed,
  };
}

// The page's own instance, over the page services handed over at start-up.
export const { exportJSON, exportMarkdown, importJSONFile, clearAll, restoreSnapshot, exportFailedList, refillFailed } =
  createTransfer({ render, toast, confirm: confirmDialog, download: downloadFile, fillComposer });

// What the data views show of the storage.
export const usageBytes = () => (typeof Store.usageBytes === 'function' ? Store.usageBytes() : 0);
// The same, measured a slice at a time between turns of the page.
export const usageBytesByTurns = () =>
  typeof Store.usageBytesByTurns === 'function' ? Store.usageBytesByTurns() : Promise.resolve(usageBytes());
export const snapshotInfo = () => Store.snapshotInfo();
// The entries and the tokens they used, summed over every entry (a large glossary's list must be in).
export const glossaryTotals = afterListed(totals);
export { storeBackend };

// Term editing, selection and removal, and the saves' outcome told to the user.
import {
  state,
  saveTerms,
  saveTermsSoon,
  saveUi,
  findById,
  hasVersion,
  touchTerm,
  categoryOf,
  removeTerm as dropTerm,
} from '../core/state.js';
import { Store } from '../core/store.js';
import { t, getLang } from '../core/i18n.js';
import { termKey } from '../core/text.js';
import { saveErrText } from '../core/errtext.js';
import { render, renderListAsWalked, label } from './render.js';
import { toast, fillComposer } from './page.js';

// Entries whose view was counted in this run; memory only, so each run counts an entry once.
const counted = new Set();

export function select(id) {
  state.ui.selectedId = id ?? null;
  state.ui.viewLang = null;
  if (id != null && findById(id) && !counted.has(id)) {
    counted.add(id);
    touchTerm(id);
    // A counted view changes no stored row with the database: its save need not hold up the click.
    saveTermsSoon();
  }
  // drawn first: a card whose texts are still in the database asks for them before the selection
  // is written, and the database answers in the order it is asked. The counted view is the only
  // change to an entry, and the state took it in without a walk.
  renderListAsWalked();
  saveUi();
}

// Reads an entry's card texts ahead of its selection (a row under the pointer); a failure is left
// to the selection, which asks again and tells.
export function readCardAhead(id) {
  const entry = id != null ? findById(id) : null;
  if (entry && !Store.hasTexts(entry)) Store.fetchTexts([entry]).catch(() => {});
}

// Which of `ids` a save's outcome leaves out of the file. Local storage keeps the list as one item,
// so when it refused, it refused every entry.
export function notKept(r, ids) {
  if (r.ok) return [];
  if (r.unsaved.length === 0 && r.removals.length === 0) return [...ids];
  return ids.filter((id) => r.unsaved.includes(id) || r.removals.includes(id));
}

// A toast once the storage has answered: `done` when the entry's change is in the file, else
// why it is not (the unsaved notice stays up until it is).
function tellSaved(result, id, done) {
  return result.then((r) => {
    const failed = notKept(r, [id]).length > 0;
    if (failed) toast(t('saveFailed', { msg: saveErrText(r.error) }), 5200);
    else if (done) toast(done);
    return !failed;
  });
}

export function removeTerm(id) {
  dropTerm(id);
  const result = saveTerms(); // with a snapshot, so the list before the removal can be restored
  saveUi();
  render();
  return tellSaved(result, id, t('del'));
}

// Changed sections arrive as a heading -> text record (or a list of [heading, text] pairs).
function changedSections(changes) {
  if (Array.isArray(changes)) {
    const out = {};
    for (const c of changes) {
      if (Array.isArray(c)) out[c[0]] = c[1];
      else if (c && c.heading != null) out[c.heading] = c.text ?? '';
    }
    return out;
  }
  return changes && typeof changes === 'object' ? changes : {};
}

// Same heading: replaced in place; new heading: appended; the rest untouched.
const laidOver = (old, changes) => ({ ...(old || {}), ...changes });

export function saveEditedFields(id, changes, language) {
  const entry = findById(id);
  if (!entry) return;
  const edits = changedSections(changes);
  const target = language || state.ui.viewLang || getLang();
  const own = entry.lang || 'zh';
  entry.versions = { ...(entry.versions || {}) };
  if (target === own || !hasVersion(entry, target)) {
    entry.fields = laidOver(entry.fields, edits);
    entry.versions[own] = { ...entry.fields };
  } else {
    entry.versions[target] = laidOver(entry.versions[target], edits);
  }
  entry.updatedAt = new Date().toISOString();
  const result = saveTerms({ snapshot: false });
  render();
  return tellSaved(result, id, t('saved'));
}

// The entry another one would clash with in `categoryId`: same text, same case (the key the
// database keeps unique among live entries).
function holderOf(entry, categoryId) {
  const key = termKey(entry.term, categoryId);
  return state.terms.find((e) => e !== entry && termKey(e.term, e.categoryId) === key) ?? null;
}

// Resolves true once the move is in the file; a move into a category that already holds the same
// text is refused, naming that entry, and changes nothing.
export function setCategoryOf(id, categoryId) {
  const entry = findById(id);
  if (!entry) return Promise.resolve(false);
  const holder = holderOf(entry, categoryId);
  if (holder) {
    const cat = label(categoryOf(categoryId)) || String(categoryId);
    toast(t('moveExists', { term: holder.term, cat }), 6000, {
      label: t('openExisting'),
      run: () => select(holder.id),
    });
    return Promise.resolve(false);
  }
  entry.categoryId = categoryId;
  entry.updatedAt = new Date().toISOString();
  const result = saveTerms({ snapshot: false });
  render();
  return tellSaved(result, id, null);
}

export function newTermEverywhere() {
  fillComposer();
}

// ───────────────────────── Unsaved changes ─────────────────────────
// What the page holds that the database does not (Store.unsaved), and the way to write it again.
export const unsavedChanges = () => Store.unsaved();

export function retrySaves() {
  return Store.retryUnsaved().then((r) => {
    render();
    return r;
  });
}

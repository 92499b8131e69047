// The way to Anki: the entries of a scope (the whole glossary, the search result or a category)
// as a tab-separated file for Anki's importer, or as an Anki package the shell writes.
import {
  state,
  sortTerms,
  categoryOf,
  searchTermsNow,
  searchTermsFresh,
  withCardTexts,
  afterListed,
} from '../core/state.js';
import { Store } from '../core/store.js';
import { t, getLang } from '../core/i18n.js';
import { catLabel } from '../core/categories.js';
import { utcDate } from '../core/transfer.js';
import {
  ankiNotes,
  ankiText,
  ankiCollection,
  ankiConnectModel,
  ankiConnectPlan,
  fieldsByName,
  ANKI_NOTETYPE,
  ANKI_ROOT_DECK,
} from '../core/anki.js';
import { shellInvoke } from '../core/shell.js';
import { toast, downloadFile } from './page.js';

// The scopes one can send: the whole glossary, the search result while there is a search, and
// every category holding entries; `key` names the scope for `ankiEntries`.
export function ankiScopes() {
  const lang = getLang();
  const scopes = [{ key: 'all', label: t('ankiScopeAll'), count: state.terms.length }];
  const keyword = String(state.ui.keyword ?? '').trim();
  if (keyword)
    scopes.push({ key: 'search', label: t('ankiScopeSearch', { q: keyword }), count: searchTermsNow(keyword).length });
  const counts = new Map();
  for (const e of state.terms) counts.set(e.categoryId, (counts.get(e.categoryId) || 0) + 1);
  for (const cat of state.categories || []) {
    if (counts.get(cat.id))
      scopes.push({ key: 'cat:' + cat.id, label: catLabel(cat, lang), count: counts.get(cat.id) });
  }
  return scopes;
}

// The entries of a scope, in the glossary's order.
export function ankiEntries(scope) {
  if (scope === 'search') return searchTermsNow(String(state.ui.keyword ?? '').trim());
  if (typeof scope === 'string' && scope.startsWith('cat:')) {
    const id = scope.slice(4);
    return sortTerms(state.terms.filter((e) => e.categoryId === id));
  }
  return sortTerms(state.terms);
}

export function notesOf(scope) {
  return notesFrom(ankiEntries(scope));
}

function notesFrom(entries) {
  const lang = getLang();
  return ankiNotes(entries, { lang, label: (id) => catLabel(categoryOf(id), lang) });
}

// The scope's notes; a promise of them while some of its card texts are still in the database
// (read as copies, not kept), where the search scope asks the database afresh.
function notesSoon(scope) {
  if (!Store.listOnly?.() || scope !== 'search') return withCardTexts(ankiEntries(scope), notesFrom);
  return searchTermsFresh(String(state.ui.keyword ?? '').trim()).then((list) => withCardTexts(list, notesFrom));
}

export const ankiFileName = (ext, now = new Date()) => `vorlen-${utcDate(now)}-anki.${ext}`;

// Downloads the scope as Anki's tab-separated text; the file's name, or null when it is empty (a
// promise of it while card texts are still to be read).
function exportAnkiTextNow(scope = 'all') {
  const notes = notesSoon(scope);
  if (notes instanceof Promise) return notes.then(downloadText, readFailed);
  return downloadText(notes);
}

function readFailed(e) {
  toast(t('exportFail', { msg: e instanceof Error ? e.message : String(e) }), 5200);
  return null;
}

function downloadText(notes) {
  if (notes.length === 0) {
    toast(t('ankiNothing'));
    return null;
  }
  const name = ankiFileName('txt');
  downloadFile(name, ankiText(notes), 'text/tab-separated-values');
  toast(t('exportedTo', { name }), 3600);
  return name;
}

// The shell's command call and the scope's notes, or null when either is missing (the user is told).
async function withShell(scope) {
  const invoke = shellInvoke();
  if (!invoke) {
    toast(t('ankiNeedsApp'), 3600);
    return null;
  }
  let notes;
  try {
    notes = await notesSoon(scope);
  } catch (e) {
    return readFailed(e);
  }
  if (notes.length === 0) {
    toast(t('ankiNothing'));
    return null;
  }
  return { invoke, notes };
}

const bytesOf = (base64) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));

// Downloads the scope as an Anki package (.apkg), which the shell builds; resolves to the file's
// name, or null when there was nothing to export or it failed (and the user was told).
async function exportAnkiPackageNow(scope = 'all') {
  const ready = await withShell(scope);
  if (!ready) return null;
  const { invoke, notes } = ready;
  let answer;
  try {
    answer = await invoke('anki_package', { package: JSON.stringify(ankiCollection(notes)) });
  } catch (e) {
    toast(t('ankiPackageFailed', { msg: e instanceof Error ? e.message : String(e) }), 5200);
    return null;
  }
  const name = ankiFileName('apkg');
  downloadFile(name, bytesOf(answer.data), 'application/octet-stream');
  toast(t('exportedTo', { name }), 3600);
  return name;
}

// A failure on the way to Anki, in the user's words: Anki is not there, or it said no.
class AnkiFailure extends Error {}

const failureText = (e) => (e instanceof Error ? e.message : String(e));

// One AnkiConnect call (API version 6) through the shell; its result, or an AnkiFailure.
async function connect(invoke, action, params) {
  let answer;
  try {
    answer = await invoke('anki_connect', { request: JSON.stringify({ action, version: 6, params }) });
  } catch (e) {
    const text = failureText(e);
    if (text.startsWith('anki-not-running')) throw new AnkiFailure(t('ankiNotRunning'));
    throw new AnkiFailure(t('ankiRefused', { msg: text.replace(/^anki-refused: /, '') }));
  }
  let reply;
  try {
    reply = JSON.parse(answer.body);
  } catch {
    reply = null;
  }
  if (reply === null || typeof reply !== 'object' || !('result' in reply) || !('error' in reply)) {
    throw new AnkiFailure(t('ankiRefused', { msg: t('ankiNotConnect') }));
  }
  if (reply.error) throw new AnkiFailure(t('ankiRefused', { msg: String(reply.error) }));
  return reply.result;
}

/**
 * Sends the scope to a running Anki through AnkiConnect: the note type and decks are made when
 * missing, new entries are added and changed ones updated. Resolves to { added, updated, same },
 * or null when nothing was sent (the user was told why).
 */
async function sendToAnkiNow(scope = 'all') {
  const ready = await withShell(scope);
  if (!ready) return null;
  const { invoke, notes } = ready;
  try {
    const version = await connect(invoke, 'version');
    if (!(Number(version) >= 6)) throw new AnkiFailure(t('ankiRefused', { msg: t('ankiOldConnect', { v: version }) }));
    const models = await connect(invoke, 'modelNames');
    if (!Array.isArray(models) || !models.includes(ANKI_NOTETYPE)) {
      await connect(invoke, 'createModel', ankiConnectModel());
    }
    const decks = new Set(await connect(invoke, 'deckNames'));
    for (const deck of new Set([ANKI_ROOT_DECK, ...notes.map((n) => n.deck)])) {
      if (!decks.has(deck)) await connect(invoke, 'createDeck', { deck });
    }
    const ids = await connect(invoke, 'findNotes', { query: `"note:${ANKI_NOTETYPE}"` });
    const existing = Array.isArray(ids) && ids.length ? await connect(invoke, 'notesInfo', { notes: ids }) : [];
    const plan = ankiConnectPlan(notes, existing);
    let added = 0;
    if (plan.add.length) {
      const made = await connect(invoke, 'addNotes', {
        notes: plan.add.map((n) => ({
          deckName: n.deck,
          modelName: ANKI_NOTETYPE,
          fields: fieldsByName(n),
          tags: ['vorlen'],
          options: { allowDuplicate: true },
        })),
      });
      added = Array.isArray(made) ? made.filter((id) => id != null).length : 0;
    }
    for (const u of plan.update) await connect(invoke, 'updateNoteFields', { note: u });
    const result = { added, updated: plan.update.length, same: plan.same };
    const refused = plan.add.length - added;
    if (refused > 0) toast(t('ankiSentPartly', { ...result, n: refused }), 5200);
    else toast(t('ankiSent', result), 3600);
    return result;
  } catch (e) {
    if (!(e instanceof AnkiFailure)) throw e;
    toast(e.message, 5200);
    return null;
  }
}

// Each reads the whole list: a large glossary's must be in.
export const exportAnkiText = afterListed(exportAnkiTextNow);
export const exportAnkiPackage = afterListed(exportAnkiPackageNow);
export const sendToAnki = afterListed(sendToAnkiNow);

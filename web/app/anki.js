// The way to Anki: the entries of a scope (the whole glossary, the search result or a category)
// as a tab-separated file for Anki's importer.
import { state, sortTerms, categoryOf, searchTerms } from '../core/state.js';
import { t, getLang } from '../core/i18n.js';
import { catLabel } from '../core/categories.js';
import { utcDate } from '../core/transfer.js';
import { ankiNotes, ankiText } from '../core/anki.js';
import { toast, downloadFile } from './page.js';

// The scopes one can send: the whole glossary, the search result while there is a search, and
// every category holding entries; `key` names the scope for `ankiEntries`.
export function ankiScopes() {
  const lang = getLang();
  const scopes = [{ key: 'all', label: t('ankiScopeAll'), count: state.terms.length }];
  const keyword = String(state.ui.keyword ?? '').trim();
  if (keyword)
    scopes.push({ key: 'search', label: t('ankiScopeSearch', { q: keyword }), count: searchTerms(keyword).length });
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
  if (scope === 'search') return searchTerms(String(state.ui.keyword ?? '').trim());
  if (typeof scope === 'string' && scope.startsWith('cat:')) {
    const id = scope.slice(4);
    return sortTerms(state.terms.filter((e) => e.categoryId === id));
  }
  return sortTerms(state.terms);
}

export function notesOf(scope) {
  const lang = getLang();
  return ankiNotes(ankiEntries(scope), { lang, label: (id) => catLabel(categoryOf(id), lang) });
}

export const ankiFileName = (ext, now = new Date()) => `vorlen-${utcDate(now)}-anki.${ext}`;

// Downloads the scope as Anki's tab-separated text; the file's name, or null when it is empty.
export function exportAnkiText(scope = 'all') {
  const notes = notesOf(scope);
  if (notes.length === 0) {
    toast(t('ankiNothing'));
    return null;
  }
  const name = ankiFileName('txt');
  downloadFile(name, ankiText(notes), 'text/tab-separated-values');
  toast(t('exportedTo', { name }), 3600);
  return name;
}

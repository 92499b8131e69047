// What the views change of the page's own state (the UI record): each change is saved and, where
// something shown depends on it, redrawn.
import { state, saveUi, saveUiSoon, effectiveCategory } from '../core/state.js';
import { getLang } from '../core/i18n.js';
import { render, renderListAsWalked } from './render.js';

export function setComposerCategory(id) {
  state.ui.composerCategory = id;
  saveUi();
  render();
}

// Kept in memory only: the next save of the UI state carries it.
export function holdComposerCategory(id) {
  state.ui.composerCategory = id;
}

// Generating a searched text that found nothing goes to the first category.
export function composeInFirstCategory() {
  state.ui.composerCategory = effectiveCategory(null)?.id || state.ui.composerCategory;
  saveUi();
  render();
}

// Typing writes the UI state once it pauses, not at every keystroke.
export function setKeyword(value) {
  state.ui.keyword = value;
  saveUiSoon();
  renderListAsWalked();
}

// Cleared with the box: written at once, redrawn by the caller's next step.
export function clearKeyword() {
  state.ui.keyword = '';
  saveUi();
}

// What the home page's chart of the last 7 days counts: 'new' entries or 'reviews'.
export function setHomeChart(which) {
  state.ui.homeChart = which === 'reviews' ? 'reviews' : 'new';
  saveUi();
  render();
}

export function goHome() {
  state.ui.selectedId = null;
  state.ui.viewLang = null;
  saveUi();
  render();
}

// The main area's view: null for the card, 'reader' for the article workbench.
export function showView(view) {
  state.ui.view = view;
  saveUi();
  render();
}

const flipped = (record, key) => {
  const next = { ...(record || {}) };
  if (next[key]) delete next[key];
  else next[key] = true;
  return next;
};

export function flipExpanded(id) {
  state.ui.expanded = flipped(state.ui.expanded, id);
  saveUi();
  render();
}

export function flipGroup(key) {
  state.ui.collapsedGroups = flipped(state.ui.collapsedGroups, key);
  saveUi();
  render();
}

export function setArticlesOpen(open) {
  state.ui.artOpen = open;
  saveUi();
  render();
}

// The view applies the width itself; nothing else is redrawn.
export function setSidebarWidth(width) {
  state.ui.sidebarWidth = width;
  saveUi();
}

// Which version of the selected card is shown: the interface language's own is the default.
export function showVersion(lang) {
  state.ui.viewLang = lang === getLang() ? null : lang;
}

// The application controller: the render loop, theme and language, start-up (`boot`) and the
// operations that change the glossary. Views read `state` and call these functions; they never
// observe the state themselves.
import {
  state, loadAll, saveTerms, saveConfig, saveUi, findById, hasVersion, touchTerm,
  removeTerm as dropTerm,
} from './core/state.js';
import { Store } from './core/store.js';
import { t, getLang, setLang } from './core/i18n.js';
import { catLabel } from './core/categories.js';
import { termKey } from './core/text.js';
import { uuid } from './core/util.js';

export { state, Store };

// ───────────────────────── Render loop ─────────────────────────

const renderers = new Set();

export function register(fn) {
  renderers.add(fn);
  return () => renderers.delete(fn);
}

export function render() {
  for (const fn of [...renderers]) {
    try {
      fn();
    } catch (e) {
      console.error('[vorlen] render error', e);
    }
  }
}

// Text streamed so far per item being generated (termKey -> whole text). Never triggers render.
export const live = new Map();

export const t_ = (key, values) => t(key, values);
export const lang = () => getLang();
export const label = (category) => catLabel(category, getLang());
export const liveKey = (text, categoryId) => termKey(text, categoryId);

// ───────────────────────── Theme and language ─────────────────────────

const darkQuery = () => globalThis.matchMedia?.('(prefers-color-scheme: dark)') ?? null;

export function applyTheme() {
  const theme = state.config.theme || 'auto';
  const dark = theme === 'dark' || (theme === 'auto' && !!darkQuery()?.matches);
  const root = document.documentElement;
  root.setAttribute('data-theme', dark ? 'dark' : 'light');
  const scale = Number(state.config.fontScale);
  root.classList.toggle('scale-sm', scale === 0.92);
  root.classList.toggle('scale-lg', scale === 1.08);

  // The native title and frame follow; without the shell (a plain browser) there is nothing to do.
  try {
    const win = globalThis.shellBridge?.window?.getCurrentWindow?.();
    if (win) {
      Promise.resolve(win.setTitle?.(t('appName'))).catch(() => {});
      Promise.resolve(win.setTheme?.(dark ? 'dark' : 'light')).catch(() => {});
    }
  } catch {
    /* a missing permission must not stop the page */
  }
}

export function setTheme(theme) {
  state.config.theme = theme;
  saveConfig();
  applyTheme();
  render();
}

export function setLanguage(language) {
  const next = language === 'en' ? 'en' : 'zh';
  state.config.language = next;
  setLang(next);
  state.ui.viewLang = null;
  saveConfig();
  applyTheme();
  render();
}

// ───────────────────────── Term editing, selection and removal ─────────────────────────

// Entries whose view was counted in this run; memory only, so each run counts an entry once.
const counted = new Set();

export function select(id) {
  state.ui.selectedId = id ?? null;
  state.ui.viewLang = null;
  if (id != null && findById(id) && !counted.has(id)) {
    counted.add(id);
    touchTerm(id);
    saveTerms({ snapshot: false });
  }
  saveUi();
  render();
}

export function removeTerm(id) {
  dropTerm(id);
  saveTerms(); // with a snapshot, so the list before the removal can be restored
  saveUi();
  render();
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
  saveTerms({ snapshot: false });
  render();
}

export function setCategoryOf(id, categoryId) {
  const entry = findById(id);
  if (!entry) return;
  entry.categoryId = categoryId;
  entry.updatedAt = new Date().toISOString();
  saveTerms({ snapshot: false });
  render();
}

export function newTermEverywhere() {
  document.getElementById('composer-input')?.focus();
}

// ───────────────────────── Start-up ─────────────────────────

const NOT_TEXT_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image']);

function typesText(target) {
  if (!target || target.nodeType !== 1) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  return tag === 'INPUT' && !NOT_TEXT_INPUTS.has((target.type || 'text').toLowerCase());
}

function onShortcut(e) {
  if (typesText(e.target)) return;
  const key = e.key;
  if (key === 'n' || key === 'N') {
    e.preventDefault();
    document.getElementById('btn-new')?.click();
  } else if (key === 'f' || key === 'F') {
    e.preventDefault();
    document.getElementById('search')?.focus();
  } else if (key === ',') {
    e.preventDefault();
    document.getElementById('btn-settings')?.click();
  }
}

let booted = false;

export function boot() {
  loadAll();
  state.ui.view = null; // the article workbench never reopens by itself
  adoptStoredJob();
  if (!state.config.deviceId) {
    state.config.deviceId = uuid();
    saveConfig();
  }
  state.secret = Store.loadSecret(state.config.keyMode) || '';
  applyTheme();

  if (!booted) {
    booted = true;
    const query = darkQuery();
    query?.addEventListener?.('change', () => {
      if ((state.config.theme || 'auto') === 'auto') applyTheme();
    });
    Store.onExternalChange(() => {
      const selected = state.ui.selectedId;
      loadAll();
      state.ui.selectedId = selected;
      state.secret = Store.loadSecret(state.config.keyMode) || '';
      setLang(state.config.language);
      applyTheme();
      render();
    });
    window.addEventListener('keydown', onShortcut);
  }
  render();
}

// ───────────────────────── Generation flows ─────────────────────────
// (generateFromText, startJob, regenTerm, translateTerm and the job controls live here.)

// ───────────────────────── Export, import and snapshots ─────────────────────────
// (exportJSON, exportMarkdown, importJSONFile, exportFailedList, refillFailed, clearAll.)

// The application controller: the render loop, theme and language, start-up (`boot`) and the
// operations that change the glossary. Views read `state` and call these functions; they never
// observe the state themselves.
import {
  state, loadAll, saveTerms, saveTermsSoon, saveConfig, saveUi, findById, hasVersion, touchTerm, warmSearch, withinRender,
  removeTerm as dropTerm,
} from './core/state.js';
import { Store } from './core/store.js';
import { t, getLang, setLang } from './core/i18n.js';
import { catLabel } from './core/categories.js';
import { termKey } from './core/text.js';
import { uuid } from './core/util.js';
import { shellWindow } from './core/shell.js';
// generation flows
import {
  findByKey, addTerm, updateTerm, setTermVersion, saveJob, categoryOf, fieldsFor, newCardCategory,
} from './core/state.js';
import { normalizeTerm, parseTerms } from './core/text.js';
import { fieldKeyOf } from './core/fields.js';
import { errText, saveErrText } from './core/errtext.js';
import { JobRunner, createJob, jobStats, ERR_KEY } from './llm/jobs.js';
import { translateFields, classifyError, keyProblem } from './llm/client.js';
import { toast } from './ui/toast.js';
import { confirmDialog } from './ui/overlay.js';
import { modalOpen } from './ui/layers.js';
import { createTransfer } from './core/transfer.js';
import { removeArticle as dropArticle } from './core/articles.js';
import { downloadFile } from './ui/download.js';

export { state, Store };

// ───────────────────────── Render loop ─────────────────────────

const renderers = new Set();

export function register(fn) {
  renderers.add(fn);
  return () => renderers.delete(fn);
}

export function render() {
  withinRender(() => {
    for (const fn of [...renderers]) {
      try {
        fn();
      } catch (e) {
        console.error('[vorlen] render error', e);
      }
    }
  });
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
  const win = shellWindow();
  if (win) {
    quietly(() => win.setTitle?.(t('appName')));
    quietly(() => win.setTheme?.(dark ? 'dark' : 'light'));
  }
}

// A refused window call (a missing permission, say) must not stop the page or the next call.
function quietly(call) {
  try {
    Promise.resolve(call()).catch(() => {});
  } catch {
    /* thrown before it could reject */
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
    // A counted view changes no stored row with the database: its save need not hold up the click.
    saveTermsSoon();
  }
  saveUi();
  render();
}

// Which of `ids` a save's outcome leaves out of the file. Local storage keeps the list as one item,
// so when it refused, it refused every entry.
function notKept(r, ids) {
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

export function removeArticle(id) {
  dropArticle(id);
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
    toast(t('moveExists', { term: holder.term, cat }), 6000, { label: t('openExisting'), run: () => select(holder.id) });
    return Promise.resolve(false);
  }
  entry.categoryId = categoryId;
  entry.updatedAt = new Date().toISOString();
  const result = saveTerms({ snapshot: false });
  render();
  return tellSaved(result, id, null);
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

// Single keys only: a modifier makes it another key, and while a menu, dialog, window or the
// drawer is open the page underneath does not react at all.
function onShortcut(e) {
  if (typesText(e.target) || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey || e.isComposing) return;
  if (modalOpen()) return;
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

// ───────────────────────── Search warm-up ─────────────────────────
// After the first full render, the search records of every entry are built in small slices while
// the page is idle, so the first keystroke does not pay for reading every entry. A slice never
// holds the page for more than a few milliseconds; a replaced list starts the walk again.
const WARM_SLICE_MS = 4;
const WARM_CHUNK = 4;
let warmTask = null;
let warmList = null;
let warmAt = 0;
let warmed = null; // { promise, resolve } of the walk in progress

function whenIdle(fn) {
  if (typeof globalThis.requestIdleCallback === 'function') return globalThis.requestIdleCallback(fn, { timeout: 2000 });
  return setTimeout(fn, 8);
}

function warmSlice(deadline) {
  warmTask = null;
  if (warmList !== state.terms) {
    warmList = state.terms;
    warmAt = 0;
  }
  const budget = Math.min(WARM_SLICE_MS, deadline?.timeRemaining ? Math.max(1, deadline.timeRemaining()) : WARM_SLICE_MS);
  const end = performance.now() + budget;
  let left = 1;
  do {
    left = warmSearch(warmAt, WARM_CHUNK);
    warmAt += WARM_CHUNK;
  } while (left > 0 && performance.now() < end);
  if (left > 0 || warmList !== state.terms) {
    warmTask = whenIdle(warmSlice);
    return;
  }
  warmed?.resolve();
  warmed = null;
}

// Starts (or restarts) the walk; the promise settles once every entry of the list has its record.
export function warmSearchIndex() {
  warmList = null;
  if (!warmed) {
    let resolve;
    const promise = new Promise((r) => { resolve = r; });
    warmed = { promise, resolve };
  }
  if (warmTask === null) warmTask = whenIdle(warmSlice);
  return warmed.promise;
}

let booted = false;

export function boot() {
  loadAll();
  state.ui.view = null; // the article workbench never reopens by itself
  adoptStoredJob();
  if (!booted) Store.onUnsavedChange(() => render());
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
      warmSearchIndex();
    });
    window.addEventListener('keydown', onShortcut);
  }
  render();
  warmSearchIndex();
}

// ───────────────────────── Generation flows ─────────────────────────
// One runner for the whole run of the program. A job runs to its end in the language it was
// started in, so an entry's `lang` is always the language its sections are written in.
export const runner = new JobRunner({
  getContext: () => ({
    config: state.config,
    secret: state.secret,
    categories: state.categories,
    lang: runner.job?.lang || getLang(),
  }),
  onUpdate: (job) => onJobUpdate(job),
  // a job closed while its last call finished must not be stored over "no job"
  onPersist: (job) => { if (job === runner.job) saveJob(job); },
  onDelta: (item, raw) => {
    const key = termKey(item.term, item.categoryId);
    live.set(key, raw);
    globalThis.window?.dispatchEvent(new CustomEvent('kl:delta', { detail: { key, raw } }));
  },
});

const logJobError = (e) => console.error('[vorlen] job runner', e);

// The dictionary key of an error kind, for the job panel.
export function ERR_LABEL(kind) {
  return typeof kind === 'string' && Object.hasOwn(ERR_KEY, kind) ? ERR_KEY[kind] : 'genFailed';
}

export function generateFromText(text) {
  const terms = parseTerms(text);
  if (terms.length === 0) return null;
  return startJob(terms, state.ui.composerCategory);
}

// Lookups by exact key and by loose text in one pass over the glossary, with the answers of
// `findByKey` and `findByKeyLoose` (first entry in list order), so pasting thousands of lines
// into a large glossary stays linear.
export function entryIndex(terms = state.terms) {
  const exact = new Map();
  const loose = new Map();
  for (const e of terms) {
    const key = termKey(e.term, e.categoryId);
    if (!exact.has(key)) exact.set(key, e);
    const low = normalizeTerm(e.term).toLowerCase();
    if (!loose.has(low)) loose.set(low, e);
  }
  return (text, categoryId) => exact.get(termKey(text, categoryId)) || loose.get(normalizeTerm(text).toLowerCase()) || null;
}

function existsNote(found, categoryId) {
  if (found.categoryId !== categoryId) {
    return `「${found.term}」已存在于「${categoryOf(found.categoryId).zh}」分类，已为你打开（要新建请用顶部 ＋ 批量面板）`;
  }
  return `「${found.term}」已存在（大小写不同视为不同词条），已为你打开`;
}

export function startJob(terms, categoryId, { regenerate = false } = {}) {
  const catId = newCardCategory(categoryId);
  const lookup = regenerate ? null : entryIndex();
  const items = [];
  let opened = null;
  let note = null;
  for (const raw of terms || []) {
    const term = normalizeTerm(raw);
    if (!term) continue;
    const found = lookup ? lookup(term, catId) : null;
    if (found) {
      items.push({
        term, categoryId: found.categoryId, status: 'skipped', attempts: 0, error: null, errorKind: null,
        termId: found.id, materialized: true,
      });
      opened ||= found;
      if (termKey(found.term, found.categoryId) !== termKey(term, catId)) note = existsNote(found, catId);
    } else {
      items.push({ term, categoryId: catId, status: 'waiting', attempts: 0, error: null, errorKind: null, termId: null });
    }
  }
  // Nothing to do must not replace (and so abandon) the job that is running.
  if (items.length === 0) return null;
  if (opened) {
    state.ui.selectedId = opened.id;
    state.ui.viewLang = null;
    saveUi();
  }
  const job = createJob([], catId, getLang());
  job.items = items;
  const focus = items.find((i) => i.status !== 'skipped') || items[0];
  job.focusKey = termKey(focus.term, focus.categoryId);
  runner.attach(job);
  saveJob(job);
  if (note && items.every((i) => i.status === 'skipped')) toast(note, 3200);
  render();
  runner.resume().catch(logJobError);
  return job;
}

export async function regenTerm(id) {
  const entry = findById(id);
  if (!entry) return null;
  const ok = await confirmDialog({
    title: t('regenConfirm'),
    body: entry.term,
    confirmText: t('generate'),
    cancelText: t('cancel'),
  });
  if (!ok) return null;
  return startJob([entry.term], entry.categoryId, { regenerate: true });
}

// The latest save of generated entries, with `mine`: the ids among them the file does not hold.
let pendingSave = Promise.resolve({ ok: true, unsaved: [], mine: [] });

// Turns the job's finished items into entries; returns the first entry created, if any, which
// becomes the selected one unless the job is no longer the user's (closed or replaced).
export function materialize(job, { selectNew = true } = {}) {
  const lang = job?.lang === 'en' ? 'en' : 'zh';
  let first = null;
  let changed = false;
  for (const item of job?.items || []) {
    // a failed item's partial text would only linger; a retry streams afresh
    if (item.status === 'failed') live.delete(termKey(item.term, item.categoryId));
    if (item.status !== 'done' || !item.result || item.materialized) continue;
    const res = item.result;
    const fields = res.fields && typeof res.fields === 'object' ? { ...res.fields } : {};
    let entry = findByKey(item.term, item.categoryId);
    if (!entry) {
      entry = addTerm({ term: item.term, categoryId: item.categoryId, lang, fields });
      if (!entry) continue;
      first ||= entry;
      state.ui.expanded = { ...(state.ui.expanded || {}), [item.categoryId]: true };
    } else {
      // The regenerated version is no translation any more: its usage record goes with the old text.
      const versionMeta = { ...(entry.versionMeta || {}) };
      delete versionMeta[lang];
      updateTerm(entry.id, {
        fields, lang, error: null, versions: { ...(entry.versions || {}), [lang]: { ...fields } }, versionMeta,
      });
    }
    entry.generationMs = res.ms ?? null;
    entry.usage = res.usage || null;
    item.termId = entry.id;
    item.materialized = true;
    // The entry holds the text now; the stored job need not carry a second copy.
    delete item.result;
    live.delete(termKey(item.term, item.categoryId));
    changed = true;
  }
  if (changed) {
    const ids = job.items.filter((i) => i.materialized && i.termId).map((i) => i.termId);
    pendingSave = saveTerms({ snapshot: false }).then((r) => ({ ...r, mine: notKept(r, ids) }));
  }
  if (first) {
    if (selectNew) {
      state.ui.selectedId = first.id;
      state.ui.viewLang = null;
    }
    saveUi();
  }
  return first;
}

export function onJobUpdate(job) {
  if (!job) return;
  const current = job === runner.job || job === state.job;
  const first = materialize(job, { selectNew: current });
  // A job that was closed or replaced still turns its last results into entries, quietly.
  if (!current) {
    if (first) render();
    return;
  }
  const s = jobStats(job);
  if (job.finishedAt && s.waiting === 0 && s.running === 0 && !job.notified) {
    job.notified = true;
    // "done" only once the cards are in the file
    pendingSave.then((r) => {
      if (r.mine?.length > 0) toast(t('saveFailed', { msg: saveErrText(r.error) }), 5200);
      else if (s.failed > 0) toast(t('jobFinishedWithFail', { n: s.failed }), 3200);
      else if (s.done > 0) toast(t('jobFinished'));
    });
  }
  saveJob(job);
  render();
}

// A job left from the last run: shown, and resumable by the user; an item cut off while running
// waits again. A translation cannot have survived the restart either.
export function adoptStoredJob() {
  if (state.ui.translating) {
    state.ui.translating = null;
    saveUi();
  }
  const job = state.job;
  if (!job || !Array.isArray(job.items) || job === runner.job) return;
  let pending = false;
  for (const item of job.items) {
    if (item.status === 'running') Object.assign(item, { status: 'waiting', error: null, errorKind: null });
    if (item.status === 'waiting') pending = true;
  }
  if (pending && !job.aborted) job.paused = true;
  runner.attach(job);
}

export function pauseJob() {
  runner.pause();
}

export function resumeJob() {
  return runner.resume().catch(logJobError);
}

export function retryFailed() {
  return Promise.resolve(runner.retryFailed()).catch(logJobError);
}

export function cancelJob() {
  runner.cancel();
}

// Closing a running job stops it; what finished before is an entry already.
export function clearJob() {
  if (runner.job && runner.running) runner.cancel();
  runner.job = null;
  saveJob(null);
  render();
}

export async function translateTerm(id) {
  const entry = findById(id);
  if (!entry) return;
  const to = getLang();
  if (hasVersion(entry, to)) {
    toast(t('translated'));
    return;
  }
  // Always from the text as generated, never from an earlier translation.
  const source = fieldsFor(entry, entry.lang || 'zh');
  if (!source || Object.keys(source).length === 0) {
    toast(t('translateFailed'));
    return;
  }
  state.ui.translating = id;
  render();
  const targetHeadings = Object.keys(source).map((heading) => {
    const key = fieldKeyOf(heading);
    return key ? t(key) : heading;
  });
  let failure = null;
  try {
    const res = await translateFields({
      fields: source, toLang: to, targetHeadings, config: state.config, secret: state.secret,
    });
    if (!res || res.error || !res.fields || Object.keys(res.fields).length === 0) {
      failure = res?.error === 'no_template' ? t('errNoTemplate') : t('genFailed');
    } else {
      const stored = setTermVersion(id, to, res.fields, {
        usage: res.usage || null, ms: res.ms ? res.ms : null, at: new Date().toISOString(), origin: 'translated',
      });
      if (!stored) failure = t('genFailed');
      else {
        const r = await saveTerms({ snapshot: false });
        if (notKept(r, [id]).length > 0) failure = t('saveFailed', { msg: saveErrText(r.error) });
      }
    }
  } catch (e) {
    failure = errText(classifyError(e));
  }
  state.ui.translating = null;
  if (failure) toast(`${t('translateFailed')}：${failure}`, 5200);
  else toast(t('translated'));
  render();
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

// The user's own key, from the settings drawer: refused (and the reason given) when it holds a
// character no request can carry; otherwise used from now on and stored for the current key mode.
// `kept` resolves once the keyring has answered: false when it could not keep the key.
export function saveOwnKey(text) {
  const key = String(text ?? '').trim();
  const problem = keyProblem(key);
  if (problem) return { ok: false, problem, kept: Promise.resolve(false) };
  state.secret = key;
  const kept = Store.saveSecret(key, state.config.keyMode);
  saveConfig();
  return { ok: true, problem: null, kept };
}

// ───────────────────────── Export, import and snapshots ─────────────────────────
// Built in core/transfer.js; the page services are handed over here.
const transfer = createTransfer({ render, toast, confirm: confirmDialog, download: downloadFile });
export const {
  exportJSON, exportMarkdown, importJSONFile, clearAll, restoreSnapshot, exportFailedList, refillFailed,
} = transfer;

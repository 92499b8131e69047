// Generation, regeneration and translation: one job runner for the whole run of the program.
import {
  state,
  saveTerms,
  saveUi,
  findById,
  hasVersion,
  findByKey,
  addTerm,
  updateTerm,
  setTermVersion,
  saveJob,
  categoryOf,
  fieldsFor,
  newCardCategory,
  listCounts,
} from '../core/state.js';
import { t, getLang } from '../core/i18n.js';
import { termKey, normalizeTerm, parseTerms } from '../core/text.js';
import { fieldKeyOf } from '../core/fields.js';
import { errText, saveErrText } from '../core/errtext.js';
import { Store } from '../core/store.js';
import { JobRunner, createJob, jobStats, ERR_KEY } from '../llm/jobs.js';
import { translateFields, classifyError } from '../llm/client.js';
import { render, live } from './render.js';
import { toast, confirmDialog, showStreamed } from './page.js';
import { notKept } from './edit.js';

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
  onPersist: (job) => {
    if (job === runner.job) saveJob(job);
  },
  onDelta: (item, raw) => {
    const key = termKey(item.term, item.categoryId);
    live.set(key, raw);
    showStreamed(key, raw);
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
  return (text, categoryId) =>
    exact.get(termKey(text, categoryId)) || loose.get(normalizeTerm(text).toLowerCase()) || null;
}

function existsNote(found, categoryId) {
  if (found.categoryId !== categoryId) {
    return `「${found.term}」已存在于「${categoryOf(found.categoryId).zh}」分类，已为你打开（要新建请用顶部 ＋ 批量面板）`;
  }
  return `「${found.term}」已存在（大小写不同视为不同词条），已为你打开`;
}

// `sources`: term -> where it was found, kept with the entry it becomes.
export function startJob(terms, categoryId, options = {}) {
  // which terms are there already is known once a large glossary's list is in
  if (listCounts() !== null) {
    Store.whenListed().then(() => listCounts() === null && startJob(terms, categoryId, options));
    return null;
  }
  const { regenerate = false, sources = null } = options;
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
        term,
        categoryId: found.categoryId,
        status: 'skipped',
        attempts: 0,
        error: null,
        errorKind: null,
        termId: found.id,
        materialized: true,
      });
      opened ||= found;
      if (termKey(found.term, found.categoryId) !== termKey(term, catId)) note = existsNote(found, catId);
    } else {
      items.push({
        term,
        categoryId: catId,
        status: 'waiting',
        attempts: 0,
        error: null,
        errorKind: null,
        termId: null,
        ...(sources?.get(raw) ? { source: sources.get(raw) } : {}),
      });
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
  // the new text is laid over the card's other versions: they must be in memory by then
  Store.fetchTexts([entry]).catch(logJobError);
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
  const waiting = []; // entries to regenerate whose card texts are still on their way
  for (const item of job?.items || []) {
    // a failed item's partial text would only linger; a retry streams afresh
    if (item.status === 'failed') live.delete(termKey(item.term, item.categoryId));
    if (item.status !== 'done' || !item.result || item.materialized) continue;
    const res = item.result;
    const fields = res.fields && typeof res.fields === 'object' ? { ...res.fields } : {};
    let entry = findByKey(item.term, item.categoryId);
    if (entry && !Store.hasTexts(entry)) {
      waiting.push(entry);
      continue;
    }
    if (!entry) {
      entry = addTerm({ term: item.term, categoryId: item.categoryId, lang, fields, source: item.source });
      if (!entry) continue;
      first ||= entry;
      state.ui.expanded = { ...(state.ui.expanded || {}), [item.categoryId]: true };
    } else {
      // The regenerated version is no translation any more: its usage record goes with the old text.
      const versionMeta = { ...(entry.versionMeta || {}) };
      delete versionMeta[lang];
      updateTerm(entry.id, {
        fields,
        lang,
        error: null,
        versions: { ...(entry.versions || {}), [lang]: { ...fields } },
        versionMeta,
      });
    }
    entry.generationMs = res.ms ?? null;
    entry.usage = res.usage || null;
    item.termId = entry.id;
    item.materialized = true;
    // The entry holds the text now; the stored job need not carry a second copy.
    delete item.result;
    delete item.source;
    live.delete(termKey(item.term, item.categoryId));
    changed = true;
  }
  if (waiting.length > 0) {
    Store.fetchTexts(waiting).then(() => {
      materialize(job, { selectNew });
      render();
    }, logJobError);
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
  if (!Store.hasTexts(entry)) {
    try {
      await Store.fetchTexts([entry]);
    } catch (e) {
      toast(t('translateFailed'));
      return;
    }
  }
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
      fields: source,
      toLang: to,
      targetHeadings,
      config: state.config,
      secret: state.secret,
    });
    if (!res || res.error || !res.fields || Object.keys(res.fields).length === 0) {
      failure = res?.error === 'no_template' ? t('errNoTemplate') : t('genFailed');
    } else {
      const stored = setTermVersion(id, to, res.fields, {
        usage: res.usage || null,
        ms: res.ms ? res.ms : null,
        at: new Date().toISOString(),
        origin: 'translated',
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

// What the job panel and the card show of a job's progress and a streamed answer.
export { jobStats } from '../llm/jobs.js';
export { isAccurateUsage, hideLiveThinking, cleanStream } from '../llm/client.js';

// The article workbench: an article (fetched, read from a file or pasted) becomes a list of candidate
// terms, the ticked ones become one batch job. It fills the right pane in place of composer and card.
import { state, effectiveCategory } from '../core/state.js';
import { t, getLang } from '../core/i18n.js';
import { catLabel } from '../core/categories.js';
import { normalizeTerm } from '../core/text.js';
import { errText } from '../core/errtext.js';
import { ACCEPT, extOf, kindOf, readDocument } from '../core/docread.js';
import {
  register,
  render,
  generateFromArticle,
  showView,
  setComposerCategory,
  readerUsage,
  fetchArticleAt,
  extractFrom,
  keepArticle,
  getArticle,
  MAX_ARTICLE_CHARS,
} from '../app.js';
import { openMenu } from './overlay.js';
import { toast } from './toast.js';
import { h, iconEl } from './dom.js';
import { openLayer, closeLayer, LEVEL } from './layers.js';

// Working state lives as long as the page, so closing and reopening finds everything as it was.
const wb = {
  phase: 'input',
  article: '',
  candidates: [],
  picked: new Set(),
  busy: false,
  status: null, // { text, err, detail }: detail is a library's own words, shown small
  maxPick: 12,
  currentUrl: '',
  currentTitle: '',
  currentArticleId: null,
  lastExtract: null,
  usage: null,
};
// What the user has typed into the address field but not fetched yet; null shows `currentUrl`.
let urlDraft = null;
let dropBound = false;
// The document being read: its name, how far it got, and how to stop it.
let reading = null;

export const MAX_PICK_CHOICES = [8, 12, 20];

const grouped = (n) => Number(n || 0).toLocaleString();

function chosenCategory() {
  return effectiveCategory(state.ui.composerCategory);
}

function existsIn(categoryId, term) {
  const want = normalizeTerm(term).toLowerCase();
  return (state.terms || []).some((e) => e.categoryId === categoryId && String(e.term).toLowerCase() === want);
}

function refreshUsage() {
  readerUsage().then(
    (usage) => {
      if (!usage) return;
      wb.usage = usage;
      render();
    },
    () => {},
  );
}

export function openReader() {
  showView('reader');
  refreshUsage();
}

export function openArticle(id) {
  const a = getArticle(id);
  if (!a) return;
  wb.article = a.text || '';
  wb.currentUrl = a.url || '';
  wb.currentTitle = a.title || '';
  wb.currentArticleId = a.id;
  wb.phase = 'input';
  wb.status = null;
  urlDraft = null;
  showView('reader');
}

export function closeReader() {
  showView(null);
}

// ---- actions ----

// A failed page fetch in words the user can act on; the relay's own messages are written for the
// user and shown as they are.
function fetchFailure(e) {
  const kind = e?.kind;
  const message = String(e?.message ?? '');
  if (kind === 'network' || kind === 'unreachable' || kind === 'timeout') {
    return { text: t('readerFetchUnreachable'), err: true, detail: message };
  }
  if (!message || /^HTTP \d+$/.test(message) || message === 'empty body') {
    return { text: t('readerFetchFailed'), err: true, detail: message };
  }
  return { text: message, err: true };
}

async function fetchUrl(address) {
  if (wb.busy) return;
  wb.busy = true;
  wb.status = { text: t('readerFetching') };
  render();
  try {
    const page = await fetchArticleAt(address);
    wb.article = page.text || '';
    wb.currentUrl = page.url || address;
    wb.currentTitle = page.title || '';
    urlDraft = null;
    wb.status = { text: t('readerFetched', { n: page.chars ?? wb.article.length }) };
  } catch (e) {
    wb.status = fetchFailure(e);
  }
  wb.busy = false;
  render();
}

function readingStatus() {
  const p = reading.progress;
  return {
    text:
      p > 0
        ? t('fileProgress', { name: reading.name, p: Math.floor(p * 100) })
        : t('fileReading', { name: reading.name }),
  };
}

async function loadFile(file) {
  if (wb.busy || !file) return;
  if (!kindOf(file.name)) {
    wb.status = { text: t('fileUnsupported', { ext: extOf(file.name) || '?' }), err: true };
    wb.phase = 'input';
    render();
    return;
  }
  wb.busy = true;
  reading = { name: file.name, progress: 0, stop: new AbortController() };
  wb.status = readingStatus();
  // the input step shows how far the reading got and offers to stop it
  wb.phase = 'input';
  render();
  const mine = reading;
  try {
    const doc = await readDocument(file, {
      signal: mine.stop.signal,
      // Progress repaints the message line only; the rest of the page has nothing new to show.
      onProgress: (p) => {
        mine.progress = p;
        wb.status = readingStatus();
        patchStatus();
      },
    });
    wb.article = doc.text;
    wb.currentUrl = '';
    urlDraft = null;
    wb.currentTitle = file.name.includes('.') ? file.name.slice(0, file.name.lastIndexOf('.')) : file.name;
    const loaded = t('fileLoaded', { name: file.name, n: grouped(doc.text.length) });
    wb.status = { text: doc.warn ? doc.warn + ' · ' + loaded : loaded };
  } catch (e) {
    wb.status =
      e?.reason === 'cancelled'
        ? { text: e.message }
        : { text: e?.message || t('fileFailed'), err: true, detail: e?.detail || '' };
  }
  reading = null;
  wb.busy = false;
  wb.phase = 'input';
  render();
}

// Text dropped on the workbench outside its fields joins the article.
function dropText(text) {
  wb.article = wb.article.trim() ? `${wb.article.replace(/\s+$/, '')}\n\n${text}` : text;
  wb.phase = 'input';
  wb.status = null;
  render();
}

async function extract() {
  const text = wb.article.trim();
  if (wb.busy || !text) return;
  wb.busy = true;
  wb.status = { text: t('readerExtracting') };
  render();
  const cat = chosenCategory();
  try {
    const res = await extractFrom({ article: text, categoryLabel: catLabel(cat, getLang()), max: wb.maxPick });
    if (!res.terms.length) {
      wb.busy = false;
      wb.status = { text: t('readerNone'), err: true };
      render();
      return;
    }
    wb.lastExtract = { tokens: res.usage?.total_tokens || 0, ms: res.ms };
    refreshUsage();
    wb.candidates = res.terms.map((c) => ({ term: c.term, gloss: c.gloss, exists: existsIn(cat?.id, c.term) }));
    wb.picked = new Set(wb.candidates.filter((c) => !c.exists).map((c) => c.term));
    const stored = keepArticle({
      title: wb.currentTitle,
      url: wb.currentUrl,
      text: wb.article,
      termCount: wb.candidates.length,
    });
    wb.currentArticleId = stored.id;
    wb.currentTitle = stored.title;
    wb.phase = 'picking';
    wb.status = null;
  } catch (e) {
    wb.status = { text: errText(e), err: true };
  }
  wb.busy = false;
  render();
}

function generatePicked() {
  const terms = wb.candidates.filter((c) => wb.picked.has(c.term)).map((c) => c.term);
  if (wb.busy || !terms.length) return;
  generateFromArticle(terms, wb.currentArticleId);
  closeReader();
  toast(t('readerStarted', { n: terms.length }));
}

// ---- drop ----

const TEXT_FIELDS = new Set(['TEXTAREA', 'INPUT']);
const carries = (e, type) => [...(e.dataTransfer?.types || [])].includes(type);

// Files are loaded; text goes where a field would take it, or else into the article. The outline
// follows the elements the drag is over, so one that a redraw removed cannot keep it on.
function bindDrop(host) {
  if (dropBound) return;
  dropBound = true;
  const over = new Set();
  const sync = () => {
    for (const node of over) if (!host.contains(node)) over.delete(node);
    host.classList.toggle('dragging', over.size > 0);
  };
  const clear = () => {
    over.clear();
    sync();
  };
  host.addEventListener('dragenter', (e) => {
    if (!carries(e, 'Files')) return;
    e.preventDefault();
    over.add(e.target);
    sync();
  });
  host.addEventListener('dragover', (e) => {
    if (carries(e, 'Files')) {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
      sync();
    } else if (carries(e, 'text/plain') && !TEXT_FIELDS.has(e.target.tagName)) {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
    }
  });
  host.addEventListener('dragleave', (e) => {
    over.delete(e.target);
    sync();
  });
  host.addEventListener('drop', (e) => {
    clear();
    if (carries(e, 'Files')) {
      e.preventDefault();
      const file = e.dataTransfer?.files?.[0];
      if (file) loadFile(file);
      return;
    }
    if (TEXT_FIELDS.has(e.target.tagName)) return; // the field inserts the text where it fell
    const text = e.dataTransfer?.getData('text/plain');
    if (text) {
      e.preventDefault();
      dropText(text);
    }
  });
  // A drag that moved on, ended or left the window takes the outline with it.
  const away = (e) => {
    if (!host.contains(e.target)) clear();
  };
  document.addEventListener('dragenter', away);
  document.addEventListener('dragover', away);
  window.addEventListener('dragend', clear);
  window.addEventListener('drop', clear);
}

// ---- drawing ----
// The workbench is built once per step and language and then brought up to date in place: above
// all the text area is written only when the article changed, since writing a long text into it
// costs as much as reading the document did.

let view = null;

function usageChip() {
  const u = wb.usage;
  if (!u || !u.tokenCap) return null;
  const used = u.todayTokens || 0;
  const share = Math.min(100, Math.round((used / u.tokenCap) * 100));
  const level = share >= 90 ? ' danger' : share >= 70 ? ' warn' : '';
  return h('span', {
    class: 'usage-chip' + level,
    title: t('usageHint'),
    text: t('usageChip', { used: grouped(used), cap: grouped(u.tokenCap) }),
  });
}

function headParts() {
  const cat = chosenCategory();
  const chip = h(
    'button',
    {
      type: 'button',
      class: 'cat-chip reader-cat',
      title: t('readerChangeCat'),
      onclick: () =>
        openMenu(
          chip,
          (state.categories || []).map((c) => ({
            label: catLabel(c, getLang()),
            run: () => setComposerCategory(c.id),
          })),
        ),
    },
    [
      h('span', { class: 'swatch' }),
      h('span', { text: t('readerInto') + ' · ' + catLabel(cat, getLang()) }),
      iconEl('caretDown'),
    ],
  );
  return [
    usageChip(),
    h(
      'button',
      {
        type: 'button',
        class: 'btn btn-ghost reader-back',
        onclick: () => {
          if (wb.phase === 'picking') {
            wb.phase = 'input';
            render();
          } else closeReader();
        },
      },
      [h('span', { class: 'arrow', text: '←' }), h('span', { text: t('readerTitle') })],
    ),
    chip,
    h('span', { class: 'spacer' }),
    h('button', {
      type: 'button',
      class: 'icon-btn reader-close',
      title: t('cancel'),
      text: '✕',
      onclick: closeReader,
    }),
  ];
}

function headKey() {
  const u = wb.usage;
  return [u?.todayTokens, u?.tokenCap, catLabel(chosenCategory(), getLang())].join('\u0001');
}

function inputStep() {
  const url = h('input', { type: 'url', class: 'reader-url-input', placeholder: t('readerUrlPlaceholder') });
  const fetchBtn = h('button', { type: 'button', class: 'btn btn-line reader-fetch', text: t('readerFetch') });
  const syncFetch = () => {
    fetchBtn.disabled = wb.busy || url.value.trim() === '';
  };
  url.addEventListener('input', () => {
    urlDraft = url.value;
    syncFetch();
  });
  url.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing && url.value.trim()) {
      e.preventDefault();
      fetchUrl(url.value.trim());
    }
  });
  fetchBtn.addEventListener('click', () => {
    if (url.value.trim()) fetchUrl(url.value.trim());
  });

  const chooser = h('input', { type: 'file', accept: ACCEPT, hidden: true, class: 'reader-file-input' });
  chooser.addEventListener('change', () => {
    const file = chooser.files?.[0];
    chooser.value = '';
    if (file) loadFile(file);
  });
  const fileRow = h('div', { class: 'reader-file' }, [
    h('button', {
      type: 'button',
      class: 'btn btn-line reader-file-btn',
      text: '📄 ' + t('filePick'),
      onclick: () => chooser.click(),
    }),
    h('span', { class: 'hint', text: t('fileHint') }),
    chooser,
  ]);

  const area = h('textarea', { id: 'reader-text', placeholder: t('readerPlaceholder') });
  const counter = h('span', { class: 'reader-count' });
  const findBtn = h('button', { type: 'button', class: 'btn btn-primary reader-find', onclick: extract });
  area.addEventListener('input', () => {
    wb.article = area.value;
    view.areaText = wb.article;
    patchInput();
  });
  area.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      extract();
    }
  });

  const max = h(
    'select',
    { class: 'reader-max-select' },
    MAX_PICK_CHOICES.map((n) => h('option', { value: String(n), text: String(n) })),
  );
  max.addEventListener('change', () => {
    wb.maxPick = Number(max.value);
  });
  // in the page only while there is a message
  const status = h('div', { class: 'reader-status' });

  const body = h('div', { class: 'reader-body reader-input' }, [
    h('p', { class: 'reader-lead', text: t('readerLead') }),
    h('div', { class: 'reader-url' }, [url, fetchBtn]),
    fileRow,
    h('div', { class: 'reader-or', text: t('readerOr') }),
    area,
    h('div', { class: 'reader-bar' }, [
      counter,
      h('label', { class: 'reader-max' }, [h('span', { text: t('readerMax') }), max]),
      h('span', { class: 'spacer' }),
      findBtn,
    ]),
  ]);
  return { body, url, syncFetch, area, counter, findBtn, max, status, areaText: null, blank: null };
}

function pickingStep() {
  const found = h('span', { class: 'reader-col-title' });
  const list = h('div', { class: 'reader-pick-list' });
  const picked = h('span', { class: 'reader-picked' });
  const generate = h('button', { type: 'button', class: 'btn btn-primary reader-generate', onclick: generatePicked });
  const source = h('div', { class: 'reader-src-text' });
  const body = h('div', { class: 'reader-body reader-picking' }, [
    h('div', { class: 'reader-src' }, [h('div', { class: 'reader-col-title', text: t('readerSource') }), source]),
    h('div', { class: 'reader-picks' }, [
      h('div', { class: 'reader-picks-head' }, [
        found,
        h('span', { class: 'spacer' }),
        h('button', {
          type: 'button',
          class: 'link-btn pick-all',
          text: t('readerSelectAll'),
          onclick: () => {
            wb.picked = new Set(wb.candidates.map((c) => c.term));
            render();
          },
        }),
        h('button', {
          type: 'button',
          class: 'link-btn pick-none',
          text: t('readerSelectNone'),
          onclick: () => {
            wb.picked = new Set();
            render();
          },
        }),
      ]),
      list,
      h('div', { class: 'reader-picks-foot' }, [picked, h('span', { class: 'spacer' }), generate]),
    ]),
  ]);
  return { body, found, list, picked, generate, source, sourceText: null, rows: null, boxes: [] };
}

function candidateRows(step) {
  step.boxes = wb.candidates.map((c) => {
    const box = h('input', { type: 'checkbox' });
    box.addEventListener('change', () => {
      if (box.checked) wb.picked.add(c.term);
      else wb.picked.delete(c.term);
      render();
    });
    return box;
  });
  step.list.replaceChildren(
    ...wb.candidates.map((c, i) =>
      h('label', { class: 'reader-pick' + (c.exists ? ' exists' : '') }, [
        step.boxes[i],
        h('span', { class: 'pick-text' }, [
          h('span', { class: 'pick-term', text: c.term }),
          c.gloss ? h('span', { class: 'pick-gloss', text: c.gloss }) : null,
        ]),
        c.exists ? h('span', { class: 'tag-mini tag-warn pick-badge', text: t('readerExists') }) : null,
      ]),
    ),
  );
  step.rows = wb.candidates;
}

const put = (node, prop, value) => {
  if (node[prop] !== value) node[prop] = value;
};

// The message line: its sentence, the library's words in small print, and while a document is
// read, a button that stops it.
function patchStatus() {
  const el = view?.step?.status;
  if (!el) return;
  const st = wb.status;
  const key = st ? [st.text, st.err, st.detail, !!reading].join('\u0001') : '';
  if (el.statusKey === key) return;
  el.statusKey = key;
  if (!st) {
    el.remove();
    return;
  }
  el.className = 'reader-status' + (st.err ? ' err' : '');
  el.replaceChildren(
    ...[
      h('span', { class: 'reader-status-text', text: st.text }),
      st.detail ? h('small', { class: 'reader-status-detail', text: st.detail }) : null,
      reading
        ? h('button', {
            type: 'button',
            class: 'btn btn-line reader-cancel',
            text: t('cancel'),
            onclick: () => reading?.stop.abort(),
          })
        : null,
    ].filter(Boolean),
  );
  if (!el.isConnected) view.step.body.append(el);
}

function patchInput() {
  const s = view.step;
  const draft = urlDraft ?? wb.currentUrl;
  if (s.url.value !== draft) s.url.value = draft;
  s.syncFetch();
  if (s.areaText !== wb.article) {
    s.area.value = wb.article;
    s.areaText = wb.article;
    s.blank = null;
  }
  s.blank ??= wb.article.trim() === '';
  put(s.counter, 'textContent', grouped(wb.article.length) + ' / ' + grouped(MAX_ARTICLE_CHARS));
  s.counter.classList.toggle('over', wb.article.length > MAX_ARTICLE_CHARS);
  put(s.findBtn, 'textContent', wb.busy ? t('readerExtracting') : t('readerFind'));
  put(s.findBtn, 'disabled', wb.busy || s.blank);
  put(s.max, 'value', String(wb.maxPick));
  patchStatus();
}

function patchPicking() {
  const s = view.step;
  const n = wb.picked.size;
  let found = t('readerFound', { n: wb.candidates.length });
  if (wb.lastExtract?.tokens) {
    found +=
      ' · ' + t('readerCost', { tok: grouped(wb.lastExtract.tokens), s: ((wb.lastExtract.ms || 0) / 1000).toFixed(1) });
  }
  put(s.found, 'textContent', found);
  if (s.sourceText !== wb.article) {
    s.source.textContent = wb.article;
    s.sourceText = wb.article;
  }
  if (s.rows !== wb.candidates) candidateRows(s);
  wb.candidates.forEach((c, i) => put(s.boxes[i], 'checked', wb.picked.has(c.term)));
  put(s.picked, 'textContent', t('readerPicked', { n }));
  put(s.generate, 'textContent', t('readerGenerate', { n }));
  put(s.generate, 'disabled', n === 0 || wb.busy);
}

let layer = null;

export function renderReader() {
  const host = document.getElementById('reader');
  if (!host) return;
  const open = state.ui.view === 'reader';
  host.hidden = !open;
  for (const cls of ['pane-scroll', 'pane-inner']) {
    for (const node of document.getElementsByClassName(cls)) node.classList.toggle('reader-open', open);
  }
  // Escape closes the workbench when nothing above it takes the key.
  if (open && !layer) layer = openLayer({ el: host, level: LEVEL.workbench, close: closeReader, modal: false });
  if (!open && layer) {
    closeLayer(layer);
    layer = null;
  }
  if (!open) return;
  bindDrop(host);
  const lang = getLang();
  if (!view || view.host !== host || view.lang !== lang || view.phase !== wb.phase || !host.contains(view.step.body)) {
    const head = h('div', { class: 'reader-head' });
    const step = wb.phase === 'picking' ? pickingStep() : inputStep();
    view = { host, lang, phase: wb.phase, head, headKey: null, step };
    host.replaceChildren(head, step.body);
  }
  const key = headKey();
  if (view.headKey !== key) {
    view.head.replaceChildren(...headParts().filter(Boolean));
    view.headKey = key;
  }
  if (view.phase === 'picking') patchPicking();
  else patchInput();
}

register(renderReader);

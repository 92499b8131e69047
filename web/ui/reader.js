// The article workbench: an article (fetched, read from a file or pasted) becomes a list of candidate
// terms, the ticked ones become one batch job. It fills the right pane in place of composer and card.
import { state, saveUi } from '../core/state.js';
import { t, getLang } from '../core/i18n.js';
import { catLabel } from '../core/categories.js';
import { normalizeTerm } from '../core/text.js';
import { errText } from '../core/errtext.js';
import { addArticle, getArticle } from '../core/articles.js';
import { ACCEPT, extOf, kindOf, readDocument } from '../core/docread.js';
import { extractTerms, fetchArticle, fetchUsage, MAX_ARTICLE_CHARS } from '../llm/client.js';
import { register, render, generateFromText } from '../app.js';
import { openMenu } from './overlay.js';
import { toast } from './toast.js';
import { h, iconEl } from './dom.js';

// Working state lives as long as the page, so closing and reopening finds everything as it was.
const wb = {
  phase: 'input',
  article: '',
  candidates: [],
  picked: new Set(),
  busy: false,
  status: null, // { text, err }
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

export const MAX_PICK_CHOICES = [8, 12, 20];

const grouped = (n) => Number(n || 0).toLocaleString();

function chosenCategory() {
  const cats = state.categories || [];
  return cats.find((c) => c.id === state.ui.composerCategory) || cats[0] || null;
}

function existsIn(categoryId, term) {
  const want = normalizeTerm(term).toLowerCase();
  return (state.terms || []).some((e) => e.categoryId === categoryId && String(e.term).toLowerCase() === want);
}

function refreshUsage() {
  fetchUsage(state.config).then((usage) => {
    if (!usage) return;
    wb.usage = usage;
    render();
  }, () => {});
}

export function openReader() {
  state.ui.view = 'reader';
  saveUi();
  render();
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
  state.ui.view = 'reader';
  saveUi();
  render();
}

export function closeReader() {
  state.ui.view = null;
  saveUi();
  render();
}

// ---- actions ----

async function fetchUrl(address) {
  if (wb.busy) return;
  wb.busy = true;
  wb.status = { text: t('readerFetching') };
  render();
  try {
    const page = await fetchArticle({ url: address, config: state.config });
    wb.article = page.text || '';
    wb.currentUrl = page.url || address;
    wb.currentTitle = page.title || '';
    urlDraft = null;
    wb.status = { text: t('readerFetched', { n: page.chars ?? wb.article.length }) };
  } catch (e) {
    wb.status = { text: e?.message || t('readerFetchFailed'), err: true };
  }
  wb.busy = false;
  render();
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
  wb.status = { text: t('fileReading', { name: file.name }) };
  render();
  try {
    const doc = await readDocument(file);
    wb.article = doc.text;
    wb.currentUrl = '';
    urlDraft = null;
    wb.currentTitle = file.name.includes('.') ? file.name.slice(0, file.name.lastIndexOf('.')) : file.name;
    const loaded = t('fileLoaded', { name: file.name, n: grouped(doc.text.length) });
    wb.status = { text: doc.warn ? doc.warn + ' · ' + loaded : loaded };
  } catch (e) {
    wb.status = { text: e?.message || t('fileFailed'), err: true };
  }
  wb.busy = false;
  wb.phase = 'input';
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
    const res = await extractTerms({
      article: text,
      categoryLabel: catLabel(cat, getLang()),
      max: wb.maxPick,
      config: state.config,
      secret: state.secret,
    });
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
    const stored = addArticle({
      title: wb.currentTitle, url: wb.currentUrl, text: wb.article, termCount: wb.candidates.length,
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
  generateFromText(terms.join('\n'));
  closeReader();
  toast(t('readerStarted', { n: terms.length }));
}

// ---- drawing ----

function bindDrop(host) {
  if (dropBound) return;
  dropBound = true;
  // Entering a child fires before leaving the parent; counting keeps the outline from flickering.
  let depth = 0;
  host.addEventListener('dragenter', (e) => {
    e.preventDefault();
    depth += 1;
    host.classList.add('dragging');
  });
  host.addEventListener('dragover', (e) => {
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
  });
  host.addEventListener('dragleave', () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) host.classList.remove('dragging');
  });
  host.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0;
    host.classList.remove('dragging');
    const file = e.dataTransfer?.files?.[0];
    if (file) loadFile(file);
  });
}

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

function head() {
  const cat = chosenCategory();
  const chip = h('button', {
    type: 'button',
    class: 'cat-chip reader-cat',
    title: t('readerChangeCat'),
    onclick: () => openMenu(chip, (state.categories || []).map((c) => ({
      label: catLabel(c, getLang()),
      run: () => { state.ui.composerCategory = c.id; saveUi(); render(); },
    }))),
  }, [
    h('span', { class: 'swatch' }),
    h('span', { text: t('readerInto') + ' · ' + catLabel(cat, getLang()) }),
    iconEl('caretDown'),
  ]);
  return h('div', { class: 'reader-head' }, [
    usageChip(),
    h('button', {
      type: 'button',
      class: 'btn btn-ghost reader-back',
      onclick: () => {
        if (wb.phase === 'picking') { wb.phase = 'input'; render(); } else closeReader();
      },
    }, [h('span', { class: 'arrow', text: '←' }), h('span', { text: t('readerTitle') })]),
    chip,
    h('span', { class: 'spacer' }),
    h('button', { type: 'button', class: 'icon-btn reader-close', title: t('cancel'), text: '✕', onclick: closeReader }),
  ]);
}

function inputStep() {
  const url = h('input', {
    type: 'url',
    class: 'reader-url-input',
    placeholder: t('readerUrlPlaceholder'),
    value: urlDraft ?? wb.currentUrl,
  });
  const fetchBtn = h('button', { type: 'button', class: 'btn btn-line reader-fetch', text: t('readerFetch') });
  const syncFetch = () => { fetchBtn.disabled = wb.busy || url.value.trim() === ''; };
  syncFetch();
  url.addEventListener('input', () => { urlDraft = url.value; syncFetch(); });
  url.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing && url.value.trim()) { e.preventDefault(); fetchUrl(url.value.trim()); }
  });
  fetchBtn.addEventListener('click', () => { if (url.value.trim()) fetchUrl(url.value.trim()); });

  const chooser = h('input', { type: 'file', accept: ACCEPT, hidden: true, class: 'reader-file-input' });
  chooser.addEventListener('change', () => {
    const file = chooser.files?.[0];
    chooser.value = '';
    if (file) loadFile(file);
  });
  const fileRow = h('div', { class: 'reader-file' }, [
    h('button', { type: 'button', class: 'btn btn-line reader-file-btn', text: '📄 ' + t('filePick'), onclick: () => chooser.click() }),
    h('span', { class: 'hint', text: t('fileHint') }),
    chooser,
  ]);

  const area = h('textarea', { id: 'reader-text', placeholder: t('readerPlaceholder') });
  area.value = wb.article;
  const counter = h('span', { class: 'reader-count' });
  const findBtn = h('button', { type: 'button', class: 'btn btn-primary reader-find', onclick: extract });
  const sync = () => {
    counter.textContent = grouped(wb.article.length) + ' / ' + grouped(MAX_ARTICLE_CHARS);
    counter.classList.toggle('over', wb.article.length > MAX_ARTICLE_CHARS);
    findBtn.textContent = wb.busy ? t('readerExtracting') : t('readerFind');
    findBtn.disabled = wb.busy || wb.article.trim() === '';
  };
  sync();
  area.addEventListener('input', () => { wb.article = area.value; sync(); });
  area.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); extract(); }
  });

  const max = h('select', { class: 'reader-max-select' },
    MAX_PICK_CHOICES.map((n) => h('option', { value: String(n), text: String(n), selected: n === wb.maxPick })));
  max.addEventListener('change', () => { wb.maxPick = Number(max.value); });

  return h('div', { class: 'reader-body reader-input' }, [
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
    wb.status ? h('div', { class: 'reader-status' + (wb.status.err ? ' err' : ''), text: wb.status.text }) : null,
  ]);
}

function pickingStep() {
  const n = wb.picked.size;
  let found = t('readerFound', { n: wb.candidates.length });
  if (wb.lastExtract?.tokens) {
    found += ' · ' + t('readerCost', { tok: grouped(wb.lastExtract.tokens), s: ((wb.lastExtract.ms || 0) / 1000).toFixed(1) });
  }
  const rows = wb.candidates.map((c) => {
    const box = h('input', { type: 'checkbox', checked: wb.picked.has(c.term) });
    box.addEventListener('change', () => {
      if (box.checked) wb.picked.add(c.term); else wb.picked.delete(c.term);
      render();
    });
    return h('label', { class: 'reader-pick' + (c.exists ? ' exists' : '') }, [
      box,
      h('span', { class: 'pick-text' }, [
        h('span', { class: 'pick-term', text: c.term }),
        c.gloss ? h('span', { class: 'pick-gloss', text: c.gloss }) : null,
      ]),
      c.exists ? h('span', { class: 'tag-mini tag-warn pick-badge', text: t('readerExists') }) : null,
    ]);
  });
  return h('div', { class: 'reader-body reader-picking' }, [
    h('div', { class: 'reader-src' }, [
      h('div', { class: 'reader-col-title', text: t('readerSource') }),
      h('div', { class: 'reader-src-text', text: wb.article }),
    ]),
    h('div', { class: 'reader-picks' }, [
      h('div', { class: 'reader-picks-head' }, [
        h('span', { class: 'reader-col-title', text: found }),
        h('span', { class: 'spacer' }),
        h('button', { type: 'button', class: 'link-btn pick-all', text: t('readerSelectAll'),
          onclick: () => { wb.picked = new Set(wb.candidates.map((c) => c.term)); render(); } }),
        h('button', { type: 'button', class: 'link-btn pick-none', text: t('readerSelectNone'),
          onclick: () => { wb.picked = new Set(); render(); } }),
      ]),
      h('div', { class: 'reader-pick-list' }, rows),
      h('div', { class: 'reader-picks-foot' }, [
        h('span', { class: 'reader-picked', text: t('readerPicked', { n }) }),
        h('span', { class: 'spacer' }),
        h('button', {
          type: 'button', class: 'btn btn-primary reader-generate', text: t('readerGenerate', { n }),
          disabled: n === 0 || wb.busy, onclick: generatePicked,
        }),
      ]),
    ]),
  ]);
}

const KEEP_SCROLL = ['#reader-text', '.reader-input', '.reader-src-text', '.reader-pick-list'];

export function renderReader() {
  const host = document.getElementById('reader');
  if (!host) return;
  const open = state.ui.view === 'reader';
  host.hidden = !open;
  for (const cls of ['pane-scroll', 'pane-inner']) {
    for (const node of document.getElementsByClassName(cls)) node.classList.toggle('reader-open', open);
  }
  if (!open) return;
  bindDrop(host);
  // The content is rebuilt on every redraw; carry the caret and the scroll positions across,
  // or ticking a candidate far down the list would jump back to the top.
  const focused = document.activeElement;
  const caret = focused && host.contains(focused) && (focused.id === 'reader-text' || focused.classList.contains('reader-url-input'))
    ? { selector: focused.id ? '#' + focused.id : '.reader-url-input', start: focused.selectionStart, end: focused.selectionEnd }
    : null;
  const scrolled = KEEP_SCROLL.map((selector) => [selector, host.querySelector(selector)?.scrollTop || 0]);
  host.replaceChildren(head(), wb.phase === 'picking' ? pickingStep() : inputStep());
  for (const [selector, top] of scrolled) {
    const node = host.querySelector(selector);
    if (node && top) node.scrollTop = top;
  }
  if (caret) {
    const node = host.querySelector(caret.selector);
    if (node) {
      node.focus();
      if (caret.start !== null) node.setSelectionRange(caret.start, caret.end);
    }
  }
}

register(renderReader);

// The top bar: brand, new button, search box, statistics / export menus and settings button.
import { state, placeStamp, nameStamp } from '../core/state.js';
import { t } from '../core/i18n.js';
import * as app from '../app.js';
import { icon } from './icons.js';
import { openMenu } from './overlay.js';

const TITLE = '墨匣 · Vorlen';

const $ = (id) => document.getElementById(id);

// The drawer and the batch window come from their own modules, loaded alongside the top bar but
// not required by it: a view that fails to load leaves the rest of the bar working. Once loaded,
// a click acts at once.
const views = {};

function preload(path) {
  views[path] ??= import(path).then(
    (mod) => {
      views[path] = mod;
      return mod;
    },
    (e) => {
      console.error('[vorlen] view not available', path, e);
      delete views[path];
      return null;
    },
  );
  return views[path];
}

function viewCall(path, name, ...args) {
  const loaded = views[path];
  if (loaded && !(loaded instanceof Promise)) return loaded[name]?.(...args);
  return preload(path).then((mod) => mod?.[name]?.(...args));
}

function controllerCall(name, ...args) {
  const fn = app[name];
  if (typeof fn === 'function') return fn(...args);
  console.warn('[vorlen] not available yet:', name);
  return undefined;
}

let fileInput = null;

function chooseImportFile() {
  if (!fileInput) {
    fileInput = document.createElement('input');
    fileInput.type = 'file';
    fileInput.accept = '.json';
    fileInput.hidden = true;
    fileInput.addEventListener('change', () => {
      const file = fileInput.files?.[0];
      if (file) controllerCall('importJSONFile', file);
      fileInput.value = ''; // choosing the same file again imports again
    });
    document.body.append(fileInput);
  }
  fileInput.click();
}

// Typing writes the UI state once it pauses, not at every keystroke.
function setKeyword(value) {
  $('search')
    ?.closest('.search')
    ?.classList.toggle('has-value', value !== '');
  app.setKeyword(value);
}

export function resetSearch() {
  const box = $('search');
  if (box) box.value = '';
  setKeyword('');
}

export function wireHeader() {
  preload('./settings.js');
  preload('./batch.js');
  const put = (id, name) => {
    const el = $(id);
    if (el) el.innerHTML = icon(name);
  };
  put('brand-logo', 'book');
  put('btn-new', 'plus');
  put('search-icon', 'search');
  put('btn-stats', 'chart');
  put('btn-export', 'upload');
  put('btn-settings', 'gear');

  $('settings-close')?.addEventListener('click', () => viewCall('./settings.js', 'closeSettings'));

  const box = $('search');
  const wrap = box?.closest('.search');
  if (box && wrap) {
    const clear = document.createElement('button');
    clear.type = 'button';
    clear.className = 'clear';
    clear.textContent = '×';
    clear.tabIndex = -1;
    wrap.append(clear);
    box.addEventListener('input', () => setKeyword(box.value));
    clear.addEventListener('click', () => {
      resetSearch();
      box.focus();
    });
    box.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      resetSearch();
      box.blur();
    });
  }

  document.querySelector('.brand')?.addEventListener('click', () => {
    app.goHome();
  });

  $('btn-new')?.addEventListener('click', () => viewCall('./batch.js', 'openBatchModal'));
  $('btn-settings')?.addEventListener('click', () => viewCall('./settings.js', 'toggleSettings'));
  $('btn-review')?.addEventListener('click', () => controllerCall('startReview'));

  const exportBtn = $('btn-export');
  exportBtn?.addEventListener('click', (e) => {
    e.stopPropagation();
    openMenu(exportBtn, [
      { label: t('exportJson'), run: () => controllerCall('exportJSON') },
      { label: t('exportMd'), run: () => controllerCall('exportMarkdown') },
      { sep: true },
      { label: t('importJson'), run: chooseImportFile },
      { label: t('exportFailed'), run: () => controllerCall('exportFailedList') },
    ]);
  });

  const statsBtn = $('btn-stats');
  statsBtn?.addEventListener('click', async (e) => {
    e.stopPropagation();
    const { count, tokens } = await app.glossaryTotals();
    openMenu(statsBtn, [
      { label: `${t('totalTerms')} · ${count}`, run: () => {} },
      { label: `${t('totalTokens')} · ${new Intl.NumberFormat().format(tokens)}`, run: () => {} },
    ]);
  });
}

// Texts are set only when they differ: writing the same text still replaces the node and makes the
// page lay the top bar out again on every render.
function put(node, prop, value) {
  if (node && node[prop] !== value) node[prop] = value;
}

export function renderHeader() {
  put($('brand-slogan'), 'textContent', t('slogan'));
  put(document.querySelector('.brand'), 'title', t('backHome'));
  put($('search'), 'placeholder', t('search'));
  put($('settings-title'), 'textContent', t('settings'));
  put(document, 'title', TITLE);
  const review = $('btn-review');
  if (review) {
    const due = dueCount();
    put(review.querySelector('.label'), 'textContent', t('review'));
    put(review, 'title', t('reviewDueTitle'));
    const badge = review.querySelector('.count');
    put(badge, 'textContent', String(due));
    put(badge, 'hidden', due === 0);
  }
}

// Worked out again only when the entries or their creation times (`placeStamp`, `nameStamp`: a
// viewed card changes neither), the review data or the day changed.
let dueMemo = { key: '', n: 0 };
function dueCount() {
  const now = new Date();
  const key = `${placeStamp()}|${nameStamp()}|${state.review.rev}|${now.toDateString()}`;
  if (dueMemo.key !== key) dueMemo = { key, n: app.reviewCounts(now).dueToday };
  return dueMemo.n;
}

app.register(renderHeader);

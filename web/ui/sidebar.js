// The left column: categories with their terms by age, search results, saved articles, storage.
import { state, searchTerms, groupedTerms, GROUPS, dataStamp, placeStamp, listCounts } from '../core/state.js';
import { t, getLang } from '../core/i18n.js';
import { catLabel } from '../core/categories.js';
import { formatTime, byteSize, clamp } from '../core/util.js';
import {
  register,
  render,
  select,
  readCardAhead,
  generateFromText,
  removeArticle,
  listArticles,
  usageBytes,
  usageBytesByTurns,
  storeBackend,
  flipExpanded,
  flipGroup,
  clearKeyword,
  composeInFirstCategory,
  setArticlesOpen,
  setSidebarWidth,
} from '../app.js';
import { categoryIcon } from './icons.js';
import { h, iconEl, nextFrameOnce } from './dom.js';
import { confirmDialog } from './overlay.js';

export const CAPACITY_BYTES = 5 * 1024 * 1024;
export const MIN_WIDTH = 200;
export const MAX_WIDTH = 480;

function host() {
  return document.getElementById('sidebar');
}

function rowMeta(term) {
  const time = formatTime(term.updatedAt || term.createdAt, getLang());
  if (term.error) return `${time} · ${t('failed')}`;
  if (term.viewCount > 0) return `${time} · ${t('views', { n: term.viewCount })}`;
  return time;
}

// What a row shows; a redraw that keeps a list replaces only rows whose text or state differ.
const rowSig = (term) =>
  `${term.id}\u0001${term.term}\u0001${!!term.error}\u0001${term.id === state.ui.selectedId}\u0001${rowMeta(term)}`;

function termRow(term) {
  const failed = !!term.error;
  const row = h(
    'button',
    {
      type: 'button',
      class: term.id === state.ui.selectedId ? 'item active' : 'item',
      dataset: { id: term.id },
    },
    [
      h('div', { class: 't', title: term.term }, term.term),
      h('div', { class: failed ? 'm badge-err' : 'm' }, rowMeta(term)),
    ],
  );
  row.rowSig = rowSig(term);
  return row;
}

// The block of a category without its groups: head, and an empty body while open.
function categoryShell(cat, count, open) {
  const block = h('div', { class: open ? 'cat open' : 'cat', dataset: { cat: cat.id } });
  const head = h('button', { type: 'button', class: 'cat-head' }, [
    iconEl('caret', 'caret'),
    iconEl(categoryIcon(cat.id), 'cicon'),
    h('span', { class: 'name' }, catLabel(cat, getLang())),
    h('span', { class: 'count' }, String(count)),
  ]);
  head.addEventListener('click', () => flipExpanded(cat.id));
  block.append(head);
  if (!open) return { nodes: [block] };
  const body = h('div', { class: 'cat-body' });
  block.append(body);
  return { nodes: [block], body };
}

function ageGroup(key, g, list, collapsed) {
  const gh = h('button', { type: 'button', class: 'tg-head' }, [
    iconEl('caret', 'tcaret'),
    h('span', null, t(g)),
    h('span', { class: 'n' }, String(list.length)),
  ]);
  gh.addEventListener('click', () => flipGroup(key));
  const gb = h('div', { class: 'tg-body' });
  const lists = collapsed ? [] : [fillRows(gb, list)];
  return { nodes: [h('div', { class: collapsed ? 'tg' : 'tg open', dataset: { group: key } }, [gh, gb])], lists };
}

// Terms by category, and each category's age groups, kept while no entry moved (`placeStamp`:
// categories, times, pins) on the same day: a render that changed neither files nothing again.
let filing = { stamp: -1, day: '', list: null, byCat: new Map(), groups: new Map() };

function filed() {
  const stamp = placeStamp();
  const day = new Date().toDateString();
  if (filing.stamp === stamp && filing.day === day && filing.list === state.terms) return filing.byCat;
  // One pass files every term under its category, instead of one scan per category.
  const byCat = new Map();
  for (const term of state.terms) {
    let list = byCat.get(term.categoryId);
    if (!list) byCat.set(term.categoryId, (list = []));
    list.push(term);
  }
  filing = { stamp, day, list: state.terms, byCat, groups: new Map() };
  return byCat;
}

function groupsOf(terms) {
  let groups = filing.groups.get(terms);
  if (!groups) filing.groups.set(terms, (groups = groupedTerms(terms)));
  return groups;
}

// `counted`: the category's count while the list is still being read (its rows come with it).
function categoryBlock(cat, terms, lang, counted = null) {
  const open = !!state.ui.expanded?.[cat.id];
  const n = counted ?? terms.length;
  const shell = part(`cat:${cat.id}`, [cat, lang, catLabel(cat, lang), open, n], () => categoryShell(cat, n, open));
  if (!open) return shell.nodes;
  const children = [];
  if (counted !== null && counted > 0) {
    children.push(
      ...part(`reading:${cat.id}`, [lang], () => ({
        nodes: [h('div', { class: 'side-empty', role: 'status' }, t('catLoading'))],
      })).nodes,
    );
  } else if (terms.length === 0) {
    children.push(
      ...part(`empty:${cat.id}`, [lang], () => ({ nodes: [h('div', { class: 'side-empty' }, t('catEmpty'))] })).nodes,
    );
  } else {
    const groups = groupsOf(terms);
    for (const g of GROUPS) {
      const list = groups[g];
      if (!list.length) continue;
      const key = `${cat.id}:${g}`;
      const collapsed = !!state.ui.collapsedGroups?.[key];
      children.push(...part(`group:${key}`, [lang, collapsed, list], () => ageGroup(key, g, list, collapsed)).nodes);
    }
  }
  setChildren(shell.body, children);
  return shell.nodes;
}

// Clears the search as the box's own clear button does.
function clearSearch() {
  const box = document.getElementById('search');
  if (box) {
    box.value = '';
    box.closest('.search')?.classList.remove('has-value');
  }
  clearKeyword();
}

function searchResults(kw, found) {
  const heading = h('div', { class: 'side-empty', style: 'text-align:left;padding:10px 12px 6px' });
  if (found.length) {
    heading.textContent = t('count', { n: found.length });
  } else {
    heading.append(h('div', null, t('noMatch', { kw })));
    const b = h('button', { type: 'button', class: 'btn btn-line', style: 'margin-top:8px' }, t('noMatchHint'));
    b.addEventListener('click', () => {
      clearSearch();
      composeInFirstCategory();
      generateFromText(kw);
    });
    heading.append(b);
  }
  // the keyword the list answers, for whoever waits for a search to be shown
  const list = h('div', { class: 'side-results', 'data-keyword': kw });
  return { nodes: [heading, list], lists: [fillRows(list, found)] };
}

// A keyword that finds the same entries as the one before keeps the list drawn for it, rows and
// scroll position alone; only the keyword the list answers is written on it. The message for a
// keyword that finds nothing names the keyword, so that one is drawn for each.
function searchPart(kw, lang, found) {
  const rec = part('search', [lang, found, found.length > 0 ? '' : kw], () => searchResults(kw, found));
  const list = rec.lists[0]?.container;
  if (list && list.dataset.keyword !== kw) list.dataset.keyword = kw;
  return rec.nodes;
}

function articleSection(articles) {
  const open = state.ui.artOpen !== false;
  const sec = h('div', { class: open ? 'cat art-sec open' : 'cat art-sec' });
  const head = h('button', { type: 'button', class: 'cat-head' }, [
    iconEl('caret', 'caret'),
    iconEl('book', 'cicon'),
    h('span', { class: 'name' }, t('articles')),
    h('span', { class: 'count' }, String(articles.length)),
  ]);
  head.addEventListener('click', () => {
    setArticlesOpen(!open);
  });
  sec.append(head);
  if (!open) return sec;
  const body = h('div', { class: 'cat-body' });
  for (const a of articles) {
    const n = Number(a.termCount) || 0;
    const when = formatTime(a.lastUsedAt || a.createdAt, getLang());
    const row = h(
      'button',
      { type: 'button', class: 'art-row', title: a.url || a.title || '', dataset: { id: a.id } },
      [
        h('div', { class: 't' }, a.title || ''),
        h('div', { class: 'm' }, n > 0 ? `${t('nTerms', { n })} · ${when}` : when),
      ],
    );
    row.addEventListener('click', async () => {
      const { openArticle } = await import('./reader.js');
      openArticle(a.id);
    });
    const del = h(
      'button',
      {
        type: 'button',
        class: 'icon-btn art-del',
        title: t('del'),
        'aria-label': `${t('del')} · ${a.title || ''}`,
        dataset: { id: a.id },
      },
      iconEl('trash'),
    );
    del.addEventListener('click', () => deleteArticle(a));
    body.append(h('div', { class: 'art-item' }, [row, del]));
  }
  sec.append(body);
  return sec;
}

// The same confirmation as for an entry.
async function deleteArticle(article) {
  const ok = await confirmDialog({
    title: t('deleteTitle', { term: article.title || '' }),
    body: t('deleteArticleBody'),
    confirmText: t('del'),
    cancelText: t('cancel'),
    danger: true,
  });
  if (ok) removeArticle(article.id);
}

export function capacityPercent(bytes) {
  return Math.min(100, Math.round((bytes / CAPACITY_BYTES) * 100));
}

// Measuring the storage means serialising every stored value (the whole glossary with the
// database backend), far too slow for every render: the footer shows the last measure, taken
// again a moment after renders and painted in place when it changed. With the database the
// measure walks the whole glossary (a slice per turn of the page), so it is taken again only after
// the stored data changed, and at most every MEASURE_EVERY_MS.
const REMEASURE_MS = 1500;
const MEASURE_EVERY_MS = 15000;
let bytesKnown = null;
let remeasure = null;
let measuredFrom = null;
let measuredAt = 0;
// Whether the last measure saw the whole glossary: one taken while a large glossary's list was
// still being read is taken again as soon as it changes, not a quarter of a minute later.
let measuredWhole = false;

function measureBytes(measure = usageBytes) {
  measuredFrom = storedData();
  measuredAt = Date.now();
  measuredWhole = listCounts() === null;
  return measure();
}

const storedData = () => [dataStamp(), state.job, articleSig(listArticles())];

function worthMeasuring() {
  if (storeBackend() !== 'sqlite') return { delay: REMEASURE_MS };
  const now = storedData();
  if (measuredFrom && now.every((v, i) => v === measuredFrom[i])) return null;
  if (!measuredWhole) return { delay: REMEASURE_MS };
  return { delay: Math.max(REMEASURE_MS, measuredAt + MEASURE_EVERY_MS - Date.now()) };
}

function storageBytes() {
  if (bytesKnown === null) bytesKnown = measureBytes();
  const due = remeasure ? null : worthMeasuring();
  if (due) {
    remeasure = setTimeout(() => {
      const idle = globalThis.requestIdleCallback || ((fn) => setTimeout(fn, 0));
      // a slice of the glossary at a time: a large one is never measured in one go
      idle(() =>
        measureBytes(usageBytesByTurns).then(
          (bytes) => {
            remeasure = null;
            if (bytes === bytesKnown) return;
            bytesKnown = bytes;
            host()?.querySelector('.sidebar-foot')?.replaceWith(footer());
          },
          (e) => {
            remeasure = null;
            console.warn('[sidebar] the storage was not measured', e);
          },
        ),
      );
    }, due.delay);
  }
  return bytesKnown;
}

function footer() {
  const bytes = storageBytes();
  const p = capacityPercent(bytes);
  const foot = h('div', { class: p > 70 ? 'sidebar-foot warn' : 'sidebar-foot' }, [
    h('div', null, t('capacity', { size: byteSize(bytes) })),
    h('div', { class: 'meter' }, h('div', { style: `width:${p}%` })),
  ]);
  if (p > 70) foot.append(h('div', null, t('capacityWarn')));
  foot.append(h('div', { style: 'margin-top:8px;opacity:.75' }, t('keysHint')));
  return foot;
}

// ---- long lists ----

// A list longer than this draws only the rows in view (and a few around them) between two spacers
// of the exact height of the rows left out, so 10 000 entries cost what a screenful does and the
// scroll position survives every redraw.
export const LAZY_FROM = 150;
const OVERSCAN = 12;
let lazy = [];
let pitch = 0;

// A list of rows in `container`; long ones are drawn by drawLazy.
function fillRows(container, terms) {
  if (terms.length <= LAZY_FROM) {
    const frag = document.createDocumentFragment();
    for (const term of terms) frag.append(termRow(term));
    container.append(frag);
    return { container, terms, lazy: false, from: 0, to: terms.length };
  }
  container.dataset.lazy = String(terms.length);
  // Full height at once: measuring with a short column would pull the scroll position to the top.
  container.append(spacer(terms.length * rowPitch(terms[0])));
  return { container, terms, lazy: true, from: -1, to: -1 };
}

// Rows of a kept list whose entry or selection changed are drawn again, the others stay.
function patchRows(list) {
  if (list.from < 0) return;
  const kids = list.container.children;
  const offset = list.lazy ? 1 : 0;
  for (let i = list.from; i < list.to; i++) {
    const row = kids[offset + i - list.from];
    const term = list.terms[i];
    if (!row || !term) break;
    if (row.rowSig !== rowSig(term)) row.replaceWith(termRow(term));
  }
}

// Height from one row's top to the next one's, measured on the page (it follows the text size).
function rowPitch(sample) {
  if (pitch > 0) return pitch;
  const probe = h('div', null, [termRow(sample), termRow(sample)]);
  probe.style.cssText = 'position:absolute;visibility:hidden;left:0;right:0';
  host().append(probe);
  const [a, b] = probe.children;
  pitch = b.getBoundingClientRect().top - a.getBoundingClientRect().top;
  probe.remove();
  return pitch > 0 ? pitch : 50;
}

function spacer(height) {
  return h('div', { class: 'side-spacer', style: `height:${height}px` });
}

// Where the column was scrolled and how tall it was at the last drawing, in content pixels.
const seen = { scrollTop: 0, height: 0 };

function drawRange(list, from, to, step) {
  const n = list.terms.length;
  list.from = from;
  list.to = to;
  const frag = document.createDocumentFragment();
  frag.append(spacer(from * step));
  for (let i = from; i < to; i++) frag.append(termRow(list.terms[i]));
  frag.append(spacer((n - to) * step));
  list.container.replaceChildren(frag);
}

// Every position is read before any list is written, so a redraw lays the page out once.
function drawLazy(force = false) {
  const root = host();
  if (!root || lazy.length === 0) return;
  const step = rowPitch(lazy[0].terms[0]);
  const view = root.getBoundingClientRect();
  seen.scrollTop = root.scrollTop;
  seen.height = view.height;
  const tops = lazy.map((list) => (list.container.isConnected ? list.container.getBoundingClientRect().top : null));
  lazy.forEach((list, k) => {
    const top = tops[k];
    if (top === null) return;
    list.offset = top - view.top + seen.scrollTop;
    const n = list.terms.length;
    const from = Math.max(0, Math.min(n, Math.floor((view.top - top) / step) - OVERSCAN));
    const to = Math.max(from, Math.min(n, Math.ceil((view.bottom - top) / step) + OVERSCAN));
    if (!force && from === list.from && to === list.to) return;
    drawRange(list, from, to, step);
  });
  checkPitchSoon();
}

// A new list is drawn at once where the last drawing says it will be seen, without asking the
// page for positions (that would lay out the half-drawn page in the middle of a render); the next
// frame, laid out anyway, checks the guess and corrects it.
function guessLazy() {
  for (const list of lazy) {
    if (list.from >= 0) continue;
    const step = rowPitch(list.terms[0]);
    const n = list.terms.length;
    const offset = list.offset ?? 0;
    const height = seen.height > 0 ? seen.height : 800;
    const from = Math.max(0, Math.min(n, Math.floor((seen.scrollTop - offset) / step) - OVERSCAN));
    const to = Math.max(from, Math.min(n, Math.ceil((seen.scrollTop + height - offset) / step) + OVERSCAN));
    drawRange(list, from, to, step);
  }
  // kept lists may have moved with what changed above them
  if (lazy.length > 0) drawLazySoon();
}

const drawLazySoon = nextFrameOnce(() => drawLazy());

// The text size may have changed since the pitch was measured: measured again on drawn rows in
// the next frame, whose layout is done anyway, rather than forcing one now.
const checkPitchSoon = nextFrameOnce(() => {
  const rows = lazy.find((l) => l.to - l.from >= 2 && l.container.isConnected)?.container.querySelectorAll('.item');
  if (!rows || rows.length < 2) return;
  const real = rows[1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top;
  if (real > 0 && Math.abs(real - pitch) > 0.5) {
    pitch = real;
    drawLazy(true);
  }
});

function onScroll() {
  drawLazySoon();
}

// ---- redrawing what changed ----

// The parts of the column drawn by the last render, by key, with the inputs they were drawn
// from; a render draws a part again only when its inputs differ, and otherwise brings its rows
// up to date. The column looks exactly as if it had been rebuilt.
let kept = new Map();
let keeping = new Map();

function sameInput(a, b) {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function part(key, inputs, build) {
  const old = kept.get(key);
  let rec = old;
  if (!old || old.inputs.length !== inputs.length || !inputs.every((v, i) => sameInput(v, old.inputs[i]))) {
    rec = { inputs, lists: [], ...build() };
    // a list drawn in place of another starts where that one was
    if (old)
      rec.lists.forEach((list, i) => {
        list.offset = old.lists[i]?.offset;
      });
  } else {
    for (const list of rec.lists) patchRows(list);
  }
  keeping.set(key, rec);
  for (const list of rec.lists) if (list.lazy) lazy.push(list);
  return rec;
}

function setChildren(parent, nodes) {
  const kids = parent.children;
  let same = kids.length === nodes.length;
  for (let i = 0; same && i < nodes.length; i++) same = kids[i] === nodes[i];
  if (!same) parent.replaceChildren(...nodes);
}

const TREE_PART = /^(cat|group|empty|reading):/;

const articleSig = (articles) =>
  articles.map((a) => [a.id, a.title, a.url, a.termCount, a.lastUsedAt, a.createdAt].join('\u0001')).join('\u0002');

export function renderSidebar() {
  const root = host();
  if (!root) return;
  bindResizer();
  applyWidth();
  lazy = [];
  keeping = new Map();
  const lang = getLang();
  const nodes = [];
  const kw = String(state.ui.keyword ?? '').trim();
  // null: the database's answer is on its way; what is shown stays until it comes
  const found = kw ? searchTerms(kw) : null;
  const shown = found === null && kw ? kept.get('search') : undefined;
  if (found !== null || shown) {
    if (found !== null) nodes.push(...searchPart(kw, lang, found));
    else {
      keeping.set('search', shown);
      for (const list of shown.lists) if (list.lazy) lazy.push(list);
      nodes.push(...shown.nodes);
    }
    // the tree waits aside while searching, so clearing the box brings it back without a rebuild
    for (const [key, rec] of kept)
      if (!key.startsWith('search') && !keeping.has(key) && TREE_PART.test(key)) keeping.set(key, rec);
  } else {
    const byCat = filed();
    const counted = listCounts()?.byCategory;
    for (const cat of state.categories || [])
      nodes.push(...categoryBlock(cat, byCat.get(cat.id) || [], lang, counted ? (counted.get(cat.id) ?? 0) : null));
  }
  const articles = listArticles();
  if (articles.length > 0) {
    const open = state.ui.artOpen !== false;
    nodes.push(
      ...part('articles', [lang, open, articleSig(articles)], () => ({ nodes: [articleSection(articles)] })).nodes,
    );
  }
  nodes.push(...part('foot', [lang, storageBytes()], () => ({ nodes: [footer()] })).nodes);
  kept = keeping;
  setChildren(root, nodes);
  guessLazy();
}

// Rows select their term; one listener serves every row of every render.
function onRowClick(e) {
  const row = e.target instanceof Element ? e.target.closest('button.item[data-id]') : null;
  if (row && host()?.contains(row)) select(row.dataset.id);
}

// A row the pointer rests on or the keyboard reaches is likely the next card: its texts are read
// ahead, so the click finds them in memory.
function onRowNear(e) {
  const row = e.target instanceof Element ? e.target.closest('button.item[data-id]') : null;
  if (row && host()?.contains(row)) readCardAhead(row.dataset.id);
}

// ---- drag to resize ----

let resizerBound = false;

// Arrow keys move the strip by this much, with Shift by three times as much.
const KEY_STEP = 16;
// --sidebar-w of the style sheet, the width until the user picks one
const DEFAULT_WIDTH = 272;

function applyWidth() {
  const w = Number(state.ui.sidebarWidth);
  if (Number.isFinite(w) && w > 0) {
    document.documentElement.style.setProperty('--sidebar-w', clamp(w, MIN_WIDTH, MAX_WIDTH) + 'px');
  }
  const strip = document.getElementById('resizer');
  if (strip) {
    const now = String(Math.round(Number.isFinite(w) && w > 0 ? clamp(w, MIN_WIDTH, MAX_WIDTH) : DEFAULT_WIDTH));
    if (strip.getAttribute('aria-valuenow') !== now) strip.setAttribute('aria-valuenow', now);
    if (strip.getAttribute('aria-label') !== t('resizeSidebar')) strip.setAttribute('aria-label', t('resizeSidebar'));
  }
}

function resizeBy(e) {
  const side = host();
  const now = Math.round(side.getBoundingClientRect().width);
  const step = e.shiftKey ? 3 * KEY_STEP : KEY_STEP;
  const to = { ArrowLeft: now - step, ArrowRight: now + step, Home: MIN_WIDTH, End: MAX_WIDTH }[e.key];
  if (to === undefined) return;
  e.preventDefault();
  setSidebarWidth(clamp(to, MIN_WIDTH, MAX_WIDTH));
  applyWidth();
}

function bindResizer() {
  if (resizerBound) return;
  const strip = document.getElementById('resizer');
  const side = host();
  if (!side) return;
  resizerBound = true;
  side.addEventListener('click', onRowClick);
  side.addEventListener('pointerover', onRowNear, { passive: true });
  side.addEventListener('focusin', onRowNear);
  side.addEventListener('scroll', onScroll, { passive: true });
  window.addEventListener('resize', onScroll);
  if (!strip) return;
  // A keyboard stop that assistive technology knows as the divider it is.
  strip.setAttribute('role', 'separator');
  strip.setAttribute('aria-orientation', 'vertical');
  strip.setAttribute('aria-valuemin', String(MIN_WIDTH));
  strip.setAttribute('aria-valuemax', String(MAX_WIDTH));
  strip.tabIndex = 0;
  strip.addEventListener('keydown', resizeBy);
  strip.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const startX = e.clientX;
    const startW = side.getBoundingClientRect().width;
    let width = startW;
    strip.setPointerCapture?.(e.pointerId);
    strip.classList.add('dragging');
    document.body.classList.add('resizing');
    const move = (ev) => {
      width = clamp(Math.round(startW + ev.clientX - startX), MIN_WIDTH, MAX_WIDTH);
      document.documentElement.style.setProperty('--sidebar-w', width + 'px');
    };
    const up = () => {
      strip.removeEventListener('pointermove', move);
      strip.removeEventListener('pointerup', up);
      strip.removeEventListener('pointercancel', up);
      strip.classList.remove('dragging');
      document.body.classList.remove('resizing');
      setSidebarWidth(width);
      applyWidth();
    };
    strip.addEventListener('pointermove', move);
    strip.addEventListener('pointerup', up);
    strip.addEventListener('pointercancel', up);
  });
}

register(renderSidebar);

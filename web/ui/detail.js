// The result host: the waiting view of the term being generated, the selected card, or the home page.
import {
  state,
  findById,
  categoryOf,
  versionLangs,
  hasVersion,
  fieldsFor,
  dataStamp,
  nameStamp,
} from '../core/state.js';
import { t, getLang } from '../core/i18n.js';
import { catLabel } from '../core/categories.js';
import { termKey } from '../core/text.js';
import { formatTime, formatDuration } from '../core/util.js';
import { fieldLabel } from '../core/fields.js';
import { renderMarkdown } from '../core/markdown.js';
import { buildMatcher } from '../core/linker.js';
import { linkify } from './linkify.js';
import {
  register,
  render,
  live,
  select,
  setCategoryOf,
  saveEditedFields,
  removeTerm,
  regenTerm,
  translateTerm,
  isAccurateUsage,
  cleanStream,
  listArticles,
  getArticle,
  showVersion,
  isLeftOut,
  setLeftOut,
} from '../app.js';
import { openArticle } from './reader.js';
import { toast } from './toast.js';
import { confirmDialog, openMenu } from './overlay.js';
import { categoryIcon } from './icons.js';
import { buildHome, animateHome, dayKey } from './home.js';
import { h, iconEl } from './dom.js';

const STATUS_TICK_MS = 1000;

const view = {
  editing: false,
  editTermId: null,
  waitStart: 0,
  lastRaw: '',
  timer: null,
};

function host() {
  return document.getElementById('result');
}

// ---- streamed text ----

export { cleanStream };

// The count fragment in English is ours to word; Chinese reads 已输出 N 字.
function statusText(n, seconds) {
  if (n > 0) {
    const count = getLang() === 'en' ? `${n} chars written` : `已输出 ${n} 字`;
    return `${t('generating')} ${count} · ${seconds}s`;
  }
  return `${t('thinking')} · ${seconds}s`;
}

export function updateStreamStatus(raw) {
  if (typeof raw === 'string') view.lastRaw = raw;
  const el = document.getElementById('live-status');
  if (!el) return;
  const seconds = Math.max(0, Math.round((Date.now() - view.waitStart) / 1000));
  el.textContent = statusText(cleanStream(view.lastRaw).length, seconds);
}

function stopTimer() {
  if (view.timer) clearInterval(view.timer);
  view.timer = null;
}

function waitingView(item) {
  view.waitStart = Date.now();
  stopTimer();
  const cat = categoryOf(item.categoryId);
  const root = h('div', { class: 'detail streaming' }, [
    h('div', { class: 'detail-head' }, [
      h('h1', { class: 'detail-title', title: item.term }, item.term),
      h('div', { class: 'detail-meta' }, `${catLabel(cat, getLang())} · ${t('generating')}`),
    ]),
    h(
      'div',
      { class: 'skeleton' },
      ['92%', '78%', '86%', '54%'].map((w) => h('div', { class: 'sk-bar', style: `width:${w}` })),
    ),
    h('div', { class: 'stream-status', id: 'live-status' }),
    h('div', { class: 'hint', style: 'margin-top:4px' }, t('firstRunHint')),
  ]);
  view.lastRaw = live.get(termKey(item.term, item.categoryId)) || '';
  return root;
}

function startTimer() {
  view.timer = setInterval(() => {
    if (!document.getElementById('live-status')) {
      stopTimer();
      return;
    }
    updateStreamStatus();
  }, STATUS_TICK_MS);
}

// ---- the selected card ----

function categoryChip(term) {
  const cat = categoryOf(term.categoryId);
  const chip = h('button', { type: 'button', class: 'cat-chip' }, [
    h('span', { class: 'swatch' }),
    iconEl(categoryIcon(term.categoryId), '', 13),
    h('span', { class: 'lbl' }, catLabel(cat, getLang()) || String(term.categoryId ?? '')),
    iconEl('caretDown', '', 12),
  ]);
  chip.addEventListener('click', () => {
    openMenu(
      chip,
      (state.categories || []).map((c) => ({
        label: catLabel(c, getLang()),
        run: () => setCategoryOf(term.id, c.id),
      })),
    );
  });
  return h('div', { class: 'detail-cat', style: 'margin-top:10px' }, chip);
}

function usageChip(usage) {
  const chip = h('span', { class: 'stat', title: t('usageNote') }, [iconEl('token'), `${t('tokens')} `]);
  if (usage && usage.total_tokens != null) {
    chip.append(h('b', null, Number(usage.total_tokens).toLocaleString()));
    if (usage.cached === true) chip.append(h('span', { class: 'tag-mini tag-ok' }, t('cached')));
    else if (isAccurateUsage(usage)) chip.append(h('span', { class: 'tag-mini tag-ok' }, t('accurate')));
    else chip.append(h('span', { class: 'tag-mini tag-warn' }, t('partial')));
    if (usage.prompt_tokens != null && usage.completion_tokens != null) {
      chip.append(
        h(
          'span',
          { class: 'faint', style: 'color:var(--text-3)' },
          `↑${usage.prompt_tokens} ↓${usage.completion_tokens}`,
        ),
      );
    }
  } else {
    chip.append(h('b', null, '—'));
  }
  return chip;
}

function statsRow(term, lang) {
  const meta = term.versionMeta?.[lang] || null;
  const translated = meta?.origin === 'translated';
  const ms = meta && meta.ms != null ? meta.ms : term.generationMs;
  return h('div', { class: 'detail-stats' }, [
    h('span', { class: 'stat' }, [
      iconEl('clock'),
      `${t(translated ? 'transTime' : 'genTime')} `,
      h('b', null, formatDuration(ms, getLang())),
    ]),
    usageChip(meta?.usage || term.usage || null),
  ]);
}

function versionSwitch(term, lang) {
  const langs = versionLangs(term);
  if (langs.length < 2) return null;
  const group = h('div', { class: 'lang-switch' });
  for (const l of langs) {
    const b = h(
      'button',
      { type: 'button', class: l === lang ? 'lang-btn on' : 'lang-btn', dataset: { lang: l } },
      l === 'en' ? 'EN' : '中',
    );
    b.addEventListener('click', () => {
      showVersion(l);
      renderDetail();
    });
    group.append(b);
  }
  return group;
}

function langName(l) {
  return t(l === 'en' ? 'langEn' : 'langZh');
}

function versionHint(term) {
  const busy = state.ui.translating === term.id;
  const b = h(
    'button',
    { type: 'button', class: 'btn btn-line', disabled: busy },
    busy ? t('translating') : t('translateAction', { lang: langName(getLang()) }),
  );
  if (!busy) b.addEventListener('click', () => translateTerm(term.id));
  return h('div', { class: 'lang-hint' }, [
    h('span', null, t('otherVersionHint', { lang: langName(term.lang || 'zh') })),
    b,
  ]);
}

function fieldBlocks(term, lang) {
  const out = [];
  const fields = fieldsFor(term, lang);
  const matcher = view.editing ? null : buildMatcher(state.terms, term.id, nameStamp());
  for (const [heading, value] of Object.entries(fields)) {
    if (value == null || String(value).trim() === '') continue;
    const body = h('div', { class: 'field-body', dataset: { field: heading } });
    if (view.editing) {
      body.setAttribute('contenteditable', 'true');
      body.textContent = String(value);
    } else {
      body.innerHTML = renderMarkdown(value);
      linkify(body, matcher);
    }
    out.push(h('div', { class: 'field' }, [h('div', { class: 'field-label' }, fieldLabel(heading)), body]));
  }
  return out;
}

// Where the term was found: the sentence, and the article it came from (opened in the workbench
// while the library keeps it).
function sourceBlock(term) {
  const src = term.source;
  if (!src?.sentence) return null;
  const article = src.articleId ? getArticle(src.articleId) : null;
  const name = src.title || src.url;
  const link = article
    ? h('button', {
        type: 'button',
        class: 'link-btn source-open',
        text: (name || t('cardSourceOpen')) + ' →',
        title: t('cardSourceOpen'),
        onclick: () => openArticle(article.id),
      })
    : h('span', { class: 'source-gone', text: name ? `${name} · ${t('cardSourceGone')}` : t('cardSourceGone') });
  return h('div', { class: 'field field-source' }, [
    h('div', { class: 'field-label' }, t('cardSource')),
    h('blockquote', { class: 'source-sentence', text: src.sentence }),
    h('div', { class: 'source-article' }, [link]),
  ]);
}

// "# term", then "## heading" and the text of every section of the main version.
export function cardMarkdown(term) {
  const parts = [`# ${term.term}`];
  for (const [heading, value] of Object.entries(term.fields || {})) parts.push(`## ${heading}\n\n${value ?? ''}`);
  return parts.join('\n\n');
}

async function copyCard(term) {
  try {
    await navigator.clipboard.writeText(cardMarkdown(term));
    toast(t('copied'));
  } catch {
    toast(t('genFailed'));
  }
}

async function deleteCard(term) {
  const ok = await confirmDialog({
    title: t('deleteTitle', { term: term.term }),
    body: t('deleteBody'),
    confirmText: t('del'),
    cancelText: t('cancel'),
    danger: true,
  });
  if (!ok) return;
  removeTerm(term.id);
}

function saveEdits(lang) {
  const updates = {};
  for (const body of host().querySelectorAll('.field-body[data-field]')) {
    updates[body.dataset.field] = body.innerText.trim();
  }
  view.editing = false;
  saveEditedFields(view.editTermId, updates, lang);
}

function actionButton(iconName, key, action, extra = '') {
  const b = h('button', { type: 'button', class: `btn btn-line${extra}` }, [iconEl(iconName), h('span', null, t(key))]);
  b.addEventListener('click', action);
  return b;
}

// Leaves the entry out of review or puts it back; its schedule is kept either way.
function reviewToggle(term) {
  const out = isLeftOut(term.id);
  const b = h(
    'button',
    { type: 'button', class: 'btn btn-line detail-review', 'aria-pressed': out ? 'true' : 'false' },
    t(out ? 'reviewPutBack' : 'reviewLeaveOut'),
  );
  b.addEventListener('click', () => setLeftOut(term.id, !out));
  return b;
}

function cardView(term) {
  if (view.editTermId !== term.id) {
    view.editing = false;
    view.editTermId = term.id;
  }
  const lang = state.ui.viewLang || getLang();
  const runningHere = (state.job?.items || []).some((i) => i.status === 'running' && i.termId && i.termId === term.id);
  const root = h('div', { class: runningHere ? 'detail streaming' : 'detail' });

  const top = h('div', { class: 'detail-head-top' }, [
    h('h1', { class: 'detail-title', title: term.term }, term.term),
    versionSwitch(term, lang),
  ]);
  const meta = h('div', { class: 'detail-meta' }, [
    h('span', null, t('created', { t: formatTime(term.createdAt, getLang()) })),
    h('span', null, t('lastViewed', { t: formatTime(term.lastViewedAt || term.updatedAt, getLang()) })),
    h('span', null, t('views', { n: term.viewCount || 0 })),
  ]);
  root.append(h('div', { class: 'detail-head' }, [top, meta]), categoryChip(term), statsRow(term, lang));

  const body = h('div', { class: 'detail-body' });
  const main = term.fields || {};
  if (term.error && Object.keys(main).length === 0) {
    const reason = term.error === 'no_template' ? t('errNoTemplate') : String(term.error);
    body.append(h('div', { class: 'field-error' }, `⚠ ${t('genFailed')}：${reason}`));
  } else {
    if (!hasVersion(term, getLang())) body.append(versionHint(term));
    body.append(...fieldBlocks(term, lang));
  }
  const source = sourceBlock(term);
  if (source) body.append(source);
  root.append(body);

  const actions = h('div', { class: 'detail-actions' }, [
    view.editing
      ? actionButton('save', 'save', () => saveEdits(lang))
      : actionButton('edit', 'edit', () => {
          view.editing = true;
          renderDetail();
        }),
    actionButton('refresh', 'regen', () => regenTerm(term.id)),
    actionButton('copy', 'copy', () => copyCard(term)),
    reviewToggle(term),
    actionButton('trash', 'del', () => deleteCard(term), ' btn-danger'),
  ]);
  actions.lastChild.style.marginLeft = 'auto';
  root.append(actions);
  return root;
}

// ---- what the host shows ----

// The item whose waiting view replaces the card, or null.
export function waitingItem(job, selected) {
  const item = (job?.items || []).find((i) => i.status === 'running');
  if (!item) return null;
  const key = termKey(item.term, item.categoryId);
  if (!selected) return item;
  if (termKey(selected.term, selected.categoryId) === key) return item;
  if (job.focusKey === key) return item;
  return null;
}

// What the host showed last, and what it was drawn from: a render that would draw the same
// leaves it alone, so typing in the search box neither rebuilds the card nor replays the home
// page's count-up.
let shownKey = null;

function sameKey(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// Everything the card of `term` is drawn from. Its sections are compared as text, so edits made
// in place are seen; the rest of the glossary matters for the term links only (`dataStamp`).
function cardKey(term, runningHere) {
  let texts;
  try {
    texts = JSON.stringify([term.fields, term.versions, term.versionMeta, term.usage, term.source]);
  } catch {
    texts = {}; // cannot be written out: never equal, always drawn
  }
  return [
    'card',
    term,
    texts,
    dataStamp(),
    getLang(),
    state.ui.viewLang,
    state.ui.translating === term.id,
    runningHere,
    view.editing && view.editTermId === term.id,
    term.generationMs,
    categoryOf(term.categoryId),
    dayKey(Date.now()),
    !!(term.source?.articleId && getArticle(term.source.articleId)),
    isLeftOut(term.id),
  ];
}

// The entry whose card is on screen in edit mode, if any.
let editorShown = null;
function editingShown(root, term) {
  return view.editing && view.editTermId === term.id && editorShown === term && !!root.firstChild;
}

// Going back home by the brand draws the host afresh even when nothing it shows changed, so the
// home page's count-up plays again; caught before the brand's own handler renders.
let replayHome = false;
document.addEventListener(
  'click',
  (e) => {
    if (e.target instanceof Element && e.target.closest('.brand')) {
      shownKey = null;
      replayHome = true;
    }
  },
  true,
);

export function renderDetail() {
  const root = host();
  if (!root) return;
  if (state.ui.view === 'reader') {
    root.hidden = true;
    return;
  }
  root.hidden = false;
  const selected = state.ui.selectedId ? findById(state.ui.selectedId) : null;
  const item = waitingItem(state.job, selected);
  // While the shown card is edited, redraws leave it alone (a job finishing, a save landing):
  // rebuilding it would drop what was typed and the buttons under the pointer. Saving or
  // cancelling ends the editing and draws it again.
  if (!item && selected && editingShown(root, selected)) return;
  let key;
  if (item) {
    key = ['wait', item, item.term, item.categoryId, catLabel(categoryOf(item.categoryId), getLang())];
  } else if (!selected) {
    key = [
      'home',
      dataStamp(),
      getLang(),
      document.documentElement.lang,
      listArticles().length,
      dayKey(Date.now()),
      state.review.rev,
      state.reviewSession === null,
      state.ui.homeChart,
    ];
  } else {
    const runningHere = (state.job?.items || []).some(
      (i) => i.status === 'running' && i.termId && i.termId === selected.id,
    );
    key = cardKey(selected, runningHere);
  }
  if (root.firstChild && sameKey(key, shownKey)) return;
  shownKey = key;
  stopTimer();
  // a home page drawn over another counts on from its numbers (the data behind it changed)
  const before = replayHome ? null : root.firstElementChild;
  replayHome = false;
  root.replaceChildren();
  editorShown = null;
  if (item) {
    root.append(waitingView(item));
    updateStreamStatus();
    startTimer();
    return;
  }
  if (!selected) {
    const home = buildHome();
    root.append(home);
    animateHome(home, before?.classList.contains('home') ? before : null);
    return;
  }
  root.append(cardView(selected));
  editorShown = view.editing && view.editTermId === selected.id ? selected : null;
}

// Term links anywhere on the page open the entry they name.
document.addEventListener('click', (e) => {
  const a = e.target instanceof Element ? e.target.closest('a.term-link') : null;
  if (!a) return;
  e.preventDefault();
  if (a.dataset.termId) select(a.dataset.termId);
});

register(renderDetail);

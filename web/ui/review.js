// The review window: one card at a time, term and category first; Space shows the card in the
// interface language (the other version one click away), 1–4 grade it, U takes back the last
// grade, Esc leaves and keeps every grade given. Keyboard first, through the layer stack.
import { state, findById, categoryOf, fieldsFor, hasVersion } from '../core/state.js';
import { t, getLang } from '../core/i18n.js';
import { catLabel } from '../core/categories.js';
import { fieldLabel } from '../core/fields.js';
import { renderMarkdown } from '../core/markdown.js';
import {
  register,
  currentReviewId,
  reviewPreview,
  revealCard,
  flipReviewLang,
  gradeShown,
  undoShown,
  endReview,
} from '../app.js';
import { openLayer, closeLayer, LEVEL } from './layers.js';
import { h } from './dom.js';

const GRADES = [
  [1, 'reviewAgain', 'again'],
  [2, 'reviewHard', 'hard'],
  [3, 'reviewGood', 'good'],
  [4, 'reviewEasy', 'easy'],
];

let root = null;
let layer = null;

// How long until `due`, in the largest unit that fits.
export function untilText(due, now = Date.now()) {
  const min = Math.max(0, Math.round((due - now) / 60000));
  if (min < 1) return t('reviewNow');
  if (min < 60) return t('reviewMinutes', { n: min });
  const hours = Math.round(min / 60);
  if (hours < 24) return t('reviewHours', { n: hours });
  const days = Math.round(min / 1440);
  if (days < 31) return t('reviewDays', { n: days });
  if (days < 365) return t('reviewMonths', { n: Math.round(days / 30.4) });
  return t('reviewYears', { n: +(days / 365).toFixed(1) });
}

function clock(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  const m = Math.floor(s / 60);
  return `${m}:${String(s % 60).padStart(2, '0')}`;
}

function ensureRoot() {
  if (root) return root;
  root = h('div', {
    id: 'review',
    class: 'review-window',
    role: 'dialog',
    'aria-modal': 'true',
    'aria-labelledby': 'review-title',
    tabindex: '-1',
    hidden: true,
  });
  root.addEventListener('keydown', onKey);
  document.body.append(root);
  return root;
}

function onKey(e) {
  if (e.isComposing || e.ctrlKey || e.metaKey || e.altKey) return;
  const s = state.reviewSession;
  if (!s) return;
  const id = currentReviewId();
  const onButton = e.target instanceof HTMLElement && e.target.tagName === 'BUTTON';
  if (e.key === ' ' && !onButton) {
    e.preventDefault();
    if (id !== null && !s.revealed) revealCard();
  } else if (/^[1-4]$/.test(e.key)) {
    e.preventDefault();
    if (id !== null && s.revealed) gradeShown(Number(e.key));
  } else if (e.key === 'u' || e.key === 'U') {
    e.preventDefault();
    undoShown();
  } else if (e.key === 'l' || e.key === 'L') {
    if (id !== null && s.revealed) {
      e.preventDefault();
      flipReviewLang();
    }
  }
}

function cardBody(entry, lang) {
  const fields = fieldsFor(entry, lang);
  const blocks = [];
  for (const [heading, value] of Object.entries(fields || {})) {
    if (value == null || String(value).trim() === '') continue;
    const body = h('div', { class: 'field-body' });
    body.innerHTML = renderMarkdown(String(value));
    blocks.push(h('div', { class: 'field' }, [h('div', { class: 'field-label', text: fieldLabel(heading) }), body]));
  }
  return blocks.length ? blocks : [h('div', { class: 'review-empty', text: t('reviewNoText') })];
}

function cardView(s, id) {
  const entry = findById(id);
  if (!entry) return h('div');
  const ui = getLang();
  // the interface language's version first, else the entry's own; the other one a key away
  const base = hasVersion(entry, ui) ? ui : entry.lang === 'en' ? 'en' : 'zh';
  const alt = base === 'en' ? 'zh' : 'en';
  const lang = s.otherLang && hasVersion(entry, alt) ? alt : base;
  const head = h('div', { class: 'review-card-head' }, [
    h('div', { class: 'review-term', text: entry.term }),
    h('div', { class: 'review-cat', text: catLabel(categoryOf(entry.id), ui) }),
  ]);
  const parts = [head];
  if (!s.revealed) {
    parts.push(
      h('button', { type: 'button', class: 'btn review-reveal', onclick: revealCard }, [
        t('reviewReveal'),
        h('kbd', { text: 'Space' }),
      ]),
    );
    return h('div', { class: 'review-card' }, parts);
  }
  if (hasVersion(entry, alt)) {
    const target = lang === base ? alt : base;
    parts.push(
      h('button', { type: 'button', class: 'btn btn-line review-flip', onclick: flipReviewLang }, [
        t(target === 'en' ? 'reviewShowEn' : 'reviewShowZh'),
        h('kbd', { text: 'L' }),
      ]),
    );
  }
  parts.push(h('div', { class: 'review-answer', lang: lang === 'en' ? 'en' : 'zh-CN' }, cardBody(entry, lang)));
  const preview = reviewPreview(id) || {};
  const now = Date.now();
  parts.push(
    h(
      'div',
      { class: 'review-grades' },
      GRADES.map(([rating, key, cls]) =>
        h(
          'button',
          {
            type: 'button',
            class: `btn review-grade ${cls}`,
            dataset: { rating: String(rating) },
            onclick: () => gradeShown(rating),
          },
          [
            h('span', { class: 'when', text: preview[rating] ? untilText(preview[rating].getTime(), now) : '' }),
            h('span', { class: 'name', text: t(key) }),
            h('kbd', { text: String(rating) }),
          ],
        ),
      ),
    ),
  );
  return h('div', { class: 'review-card revealed' }, parts);
}

function summaryView(s) {
  const title = s.reviewed === 0 ? t('reviewNothing') : t('reviewDoneTitle');
  return h('div', { class: 'review-summary' }, [
    h('div', { class: 'review-summary-title', text: title }),
    s.reviewed > 0
      ? h('div', {
          class: 'review-summary-line',
          text: t('reviewSummary', { n: s.reviewed, a: s.again, time: clock(Date.now() - s.startedAt) }),
        })
      : null,
    h('button', { type: 'button', class: 'btn review-close-btn', onclick: endReview }, t('reviewClose')),
  ]);
}

export function renderReview() {
  const s = state.reviewSession;
  if (!s) {
    if (layer) {
      const was = layer;
      layer = null;
      root.hidden = true;
      root.replaceChildren();
      closeLayer(was);
    }
    return;
  }
  const el = ensureRoot();
  const id = currentReviewId();
  const left = s.queue.length - s.at;
  const total = Math.max(1, s.queue.length);
  const head = h('div', { class: 'review-head' }, [
    h('h2', { id: 'review-title', text: t('review') }),
    h('div', { class: 'review-progress', text: t('reviewProgress', { n: s.reviewed, m: left }) }),
    h('button', {
      type: 'button',
      class: 'btn btn-line review-undo',
      disabled: s.graded.length === 0,
      title: `${t('reviewUndo')} (U)`,
      onclick: undoShown,
      text: t('reviewUndo'),
    }),
    h('button', {
      type: 'button',
      class: 'icon-btn review-leave',
      title: `${t('reviewLeave')} (Esc)`,
      'aria-label': t('reviewLeave'),
      onclick: endReview,
      text: '×',
    }),
  ]);
  const bar = h('div', { class: 'review-bar' }, h('div', { style: `width:${Math.round((s.at / total) * 100)}%` }));
  const had = el.contains(document.activeElement);
  el.replaceChildren(head, bar, id === null ? summaryView(s) : cardView(s, id));
  if (!layer) {
    el.hidden = false;
    layer = openLayer({ el, level: LEVEL.window, close: endReview, modal: true, trap: true });
  }
  // the window keeps the keyboard: focus goes back to it when a redraw took the focused button away
  if (!had || !el.contains(document.activeElement)) el.focus({ preventScroll: true });
}

register(renderReview);

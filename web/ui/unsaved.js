// The unsaved notice: a strip under the top bar, shown while the page holds something the database
// refused (a full disk, a read-only file, a refused row). It says what and why, and offers a retry
// and a JSON copy of everything in the window; it goes away by itself once all of it is written.
import { t, getLang } from '../core/i18n.js';
import { saveErrText } from '../core/errtext.js';
import { KEYS } from '../core/store.js';
import { register, select, unsavedChanges, retrySaves, exportJSON } from '../app.js';
import { h } from './dom.js';

const NAMES_SHOWN = 3;

// Storage keys as the user knows them.
const PART = {
  [KEYS.terms]: 'unsavedList',
  [KEYS.config]: 'settings',
  [KEYS.ui]: 'settings',
  [KEYS.categories]: 'categories',
  [KEYS.job]: 'jobTitle',
  [KEYS.snapshot]: 'backup',
  [KEYS.articles]: 'articles',
};

let shown = '';
let retrying = false;

function host() {
  return document.getElementById('unsaved-notice');
}

function entryLine(entries) {
  const names = entries
    .slice(0, NAMES_SHOWN)
    .flatMap((e, i) => [
      i > 0 ? (getLang() === 'en' ? ', ' : '、') : null,
      h('button', { type: 'button', class: 'unsaved-term', text: e.term, onclick: () => select(e.id) }),
    ]);
  if (entries.length > NAMES_SHOWN) names.push('…');
  const [before, after] = t('unsavedEntries', { n: entries.length, names: '\u0000' }).split('\u0000');
  return h('div', { class: 'unsaved-what' }, [before, ...names, after]);
}

function build(u) {
  const lines = [];
  if (u.entries.length) lines.push(entryLine(u.entries));
  if (u.removals.length)
    lines.push(h('div', { class: 'unsaved-what', text: t('unsavedRemovals', { n: u.removals.length }) }));
  if (u.other.length) {
    const parts = [...new Set(u.other.map((o) => t(PART[o.key] || 'data')))];
    lines.push(h('div', { class: 'unsaved-what', text: t('unsavedOther', { names: parts.join(' · ') }) }));
  }
  const why = [...new Set([...u.entries, ...u.removals, ...u.other].map((x) => saveErrText(x.error)))];
  lines.push(h('div', { class: 'unsaved-why', text: t('unsavedWhy', { why: why.join(' / ') }) }));
  return [
    h('div', { class: 'unsaved-text' }, lines),
    h('div', { class: 'unsaved-actions' }, [
      h('button', {
        type: 'button',
        id: 'unsaved-retry',
        class: 'btn btn-primary',
        text: t('retry'),
        disabled: retrying,
        onclick: async () => {
          retrying = true;
          renderUnsaved(true);
          try {
            await retrySaves();
          } finally {
            retrying = false;
            renderUnsaved(true);
          }
        },
      }),
      h('button', {
        type: 'button',
        id: 'unsaved-export',
        class: 'btn btn-line',
        text: t('exportCopyNow'),
        onclick: () => exportJSON(),
      }),
    ]),
  ];
}

export function renderUnsaved(force = false) {
  const el = host();
  if (!el) return;
  const u = unsavedChanges();
  if (!u) {
    if (!el.hidden) {
      el.replaceChildren();
      el.hidden = true;
    }
    shown = '';
    return;
  }
  // Redrawn only when what it says changed, so a press is never lost to a redraw.
  const key = JSON.stringify([u, t('retry'), retrying]);
  if (!force && key === shown && !el.hidden) return;
  shown = key;
  el.replaceChildren(...build(u));
  el.hidden = false;
}

register(() => renderUnsaved());

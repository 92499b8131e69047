// The floating job panel: progress of the current generation job, one row per term, and its actions.
import { state } from '../core/state.js';
import { t, getLang } from '../core/i18n.js';
import * as app from '../app.js';
import { register, pauseJob, resumeJob, retryFailed, clearJob, ERR_LABEL, jobStats } from '../app.js';
import { h, iconEl } from './dom.js';

export const MAX_ROWS = 300;
const ERROR_CHARS = 60;

let minimised = false;

function host() {
  return document.getElementById('job-panel');
}

// The row text of an item: its state, or for a failed item the kind's sentence and the stored error.
export function rowText(item) {
  if (item.status !== 'failed') return t(STATUS_KEY[item.status] || 'waiting');
  const whole = String(item.error ?? '')
    .replace(/\s+/g, ' ')
    .trim();
  const label = t(ERR_LABEL(item.errorKind));
  // The stored error is usually the kind's own sentence; saying it twice helps nobody.
  if (!whole || whole === label) return label;
  return `${label} · ${whole.slice(0, ERROR_CHARS)}`;
}

const STATUS_KEY = { waiting: 'waiting', running: 'running', done: 'done', failed: 'failed', skipped: 'skipped' };

function button(cls, text, action) {
  const b = h('button', { type: 'button', class: cls }, text);
  b.addEventListener('click', action);
  return b;
}

function flip() {
  minimised = !minimised;
  renderJobPanel();
}

// The panel's frame is kept between renders and only its contents change, so a button stays the
// same element while a fast job reports many times a second (a click needs press and release on
// one element) and the list keeps its scroll position.
let frame = null;

function buildFrame(root) {
  const fold = h('button', { type: 'button', class: 'icon-btn' });
  fold.addEventListener('click', (e) => {
    e.stopPropagation();
    flip();
  });
  const head = h('div', { class: 'job-head' }, [
    h('span', { class: 'dot-s' }),
    h('span', { class: 'ttl' }),
    h('span', { class: 'st' }),
    fold,
  ]);
  head.addEventListener('click', flip);
  const fill = h('div');
  const body = h('div', { class: 'job-body' });
  const foot = h('div', { class: 'job-foot' });
  root.replaceChildren(head, h('div', { class: 'bar' }, fill), body, foot);
  return { root, head, fold, fill, body, foot, footKey: '', folded: null, rowsKey: null };
}

function footButtons(job, s, finished) {
  const list = [];
  if (s.failed > 0) list.push(['btn btn-primary', `${t('retryFailed')} (${s.failed})`, () => retryFailed()]);
  if (!finished) {
    list.push(
      job.paused ? ['btn btn-line', t('resume'), () => resumeJob()] : ['btn btn-line', t('pause'), () => pauseJob()],
    );
  }
  if (s.failed > 0) {
    list.push(['btn btn-line', t('exportFailed'), () => app.exportFailedList?.()]);
    list.push(['btn btn-line', t('refill'), () => app.refillFailed?.()]);
  }
  list.push(['btn btn-ghost', t('close'), () => clearJob()]);
  return list;
}

export function renderJobPanel() {
  const root = host();
  if (!root) return;
  const job = state.job;
  if (!job || !Array.isArray(job.items) || job.items.length === 0) {
    root.hidden = true;
    root.replaceChildren();
    frame = null;
    return;
  }
  const s = jobStats(job);
  const finished = !!job.finishedAt && s.waiting === 0 && s.running === 0;
  root.hidden = false;
  root.classList.toggle('min', minimised);
  if (!frame || frame.root !== root || frame.head.parentNode !== root) frame = buildFrame(root);

  const dot = s.running > 0 ? 'running' : finished ? (s.failed > 0 ? 'failed' : 'done') : 'waiting';
  let summary = t('jobDone', { done: s.done, total: s.total });
  if (s.failed > 0) summary += ' · ' + t('jobFailed', { n: s.failed });
  if (s.skipped > 0) summary += ' · ' + t('jobSkipped', { n: s.skipped });
  const [dotEl, ttl, st] = frame.head.children;
  dotEl.className = `dot-s ${dot}`;
  ttl.textContent = t('jobTitle');
  st.textContent = summary;
  if (frame.folded !== minimised) {
    frame.fold.replaceChildren(iconEl(minimised ? 'caret' : 'caretDown'));
    frame.folded = minimised;
  }

  const settled = s.done + s.failed + s.skipped;
  frame.fill.style.width = Math.round((settled / Math.max(1, s.total)) * 100) + '%';

  // The rows are drawn again only when an item's state or text changed (a keystroke renders too).
  const shown = Math.min(MAX_ROWS, job.items.length);
  const rowsKey = [getLang()];
  for (let i = 0; i < shown; i++) {
    const item = job.items[i];
    rowsKey.push(item.term, item.status, item.error, item.errorKind);
  }
  const sameRows =
    frame.rowsKey && frame.rowsKey.length === rowsKey.length && rowsKey.every((v, i) => v === frame.rowsKey[i]);
  if (!sameRows) drawRows(job, shown);
  frame.rowsKey = rowsKey;

  const buttons = footButtons(job, s, finished);
  const key = buttons.map(([cls, text]) => cls + '|' + text).join('\n');
  if (key !== frame.footKey) {
    frame.foot.replaceChildren(...buttons.map(([cls, text, action]) => button(cls, text, action)));
    frame.footKey = key;
  }
}

function drawRows(job, shown) {
  const frag = document.createDocumentFragment();
  for (let i = 0; i < shown; i++) {
    const item = job.items[i];
    const failed = item.status === 'failed';
    const er = h('span', { class: 'er' }, rowText(item));
    if (failed) er.title = String(item.error ?? '');
    else er.style.color = 'var(--text-3)';
    frag.append(
      h('div', { class: 'job-item' }, [
        h('span', { class: `dot-s ${STATUS_KEY[item.status] || 'waiting'}` }),
        h('span', { class: 'nm', title: item.term }, item.term),
        er,
      ]),
    );
  }
  frame.body.replaceChildren(frag);
}

register(renderJobPanel);

// Review sessions: what is due, grading through the FSRS scheduler, undo of the last grade, and
// leaving a card out of review. Each change is written to the store whole (card and log together).
import { state, findById, saveConfig, listCounts } from '../core/state.js';
import { Store } from '../core/store.js';
import { uuid } from '../core/util.js';
import { t } from '../core/i18n.js';
import { saveErrText } from '../core/errtext.js';
import { loadFsrs, fsrsLib } from '../core/fsrs.js';
import {
  dueEntries,
  gradeCard,
  previewDue,
  retentionOf,
  dayStart,
  reviewCounts as countsOf,
  DEFAULT_RETENTION,
} from '../core/review.js';
import { render } from './render.js';
import { toast } from './page.js';

export { loadFsrs as prepareReview, DEFAULT_RETENTION };

const cards = () => state.review.cards;
// Views compare this number to know the review data changed.
export const changedReview = () => (state.review.rev = (state.review.rev || 0) + 1);
// Log ids of the grades made in this run, latest last: what undo may take back.
const undoable = [];

// Entries due today, earliest first.
export const reviewDue = (now = new Date()) => dueEntries(state.terms, cards(), now);

// { dueToday, reviewedToday, last7 } with last7 the reviews of each of the last 7 days, oldest first.
export const reviewCounts = (now = new Date()) => countsOf(state.terms, cards(), state.review.log, now);

export const isLeftOut = (id) => !!cards().get(id)?.leftOut;

// When each rating would bring the entry back (rating -> Date); null until the scheduler is loaded.
export function reviewPreview(id, now = new Date()) {
  const lib = fsrsLib();
  const entry = findById(id);
  if (!lib || !entry) return null;
  return previewDue({
    lib,
    retention: retentionOf(state.config),
    stored: cards().get(id),
    createdAt: entry.createdAt,
    now,
  });
}

// Writes one change; on a refusal the page goes back to what the file holds and says why.
async function commit(change, undo) {
  changedReview();
  const r = typeof Store.writeReview === 'function' ? await Store.writeReview(change) : { ok: true };
  if (!r.ok) {
    undo();
    changedReview();
    toast(t('saveFailed', { msg: saveErrText(r.error) }), 5200);
  }
  render();
  return r.ok;
}

// Grades an entry (rating 1 Again .. 4 Easy) at `now`; resolves true once the file holds it.
export async function gradeReview(id, rating, { now = new Date(), durationMs = null } = {}) {
  const entry = findById(id);
  if (!entry || ![1, 2, 3, 4].includes(rating)) return false;
  const lib = await loadFsrs();
  const stored = cards().get(id) ?? null;
  const { card, log } = gradeCard({
    lib,
    retention: retentionOf(state.config),
    termId: id,
    stored,
    createdAt: entry.createdAt,
    rating,
    now,
    logId: uuid(),
    durationMs,
  });
  cards().set(id, card);
  state.review.log.push(log);
  undoable.push(log.id);
  render();
  return commit({ cards: [card], log: [log] }, () => {
    if (stored) cards().set(id, stored);
    else cards().delete(id);
    state.review.log = state.review.log.filter((l) => l !== log);
    undoable.splice(undoable.indexOf(log.id), 1);
  });
}

// Whether there is a grade of this run to take back.
export const canUndoGrade = () => undoable.length > 0;

// Takes back the latest grade of this run: the card is as it was before it. Resolves with the
// entry's id, or null when there was nothing to undo or the file refused.
export async function undoLastGrade() {
  const logId = undoable.at(-1);
  const log = state.review.log.find((l) => l.id === logId);
  if (!log) return null;
  // a later line for the same card (from an import) holds a schedule this one did not make
  const newest = state.review.log.findLast((l) => l.termId === log.termId);
  if (newest !== log) return null;
  const current = cards().get(log.termId) ?? null;
  const prior = log.prior ? { ...log.prior, leftOut: !!current?.leftOut } : null;
  if (prior) cards().set(log.termId, prior);
  else cards().delete(log.termId);
  state.review.log = state.review.log.filter((l) => l !== log);
  undoable.pop();
  const change = prior ? { cards: [prior], dropLog: [log.id] } : { dropCards: [log.termId], dropLog: [log.id] };
  const ok = await commit(change, () => {
    if (current) cards().set(log.termId, current);
    else cards().delete(log.termId);
    state.review.log.push(log);
    undoable.push(log.id);
  });
  return ok ? log.termId : null;
}

// Leaves an entry out of review (out = true) or puts it back; its schedule is kept either way.
export function setLeftOut(id, out) {
  const entry = findById(id);
  if (!entry) return Promise.resolve(false);
  const before = cards().get(id) ?? null;
  if (!!before?.leftOut === !!out) return Promise.resolve(true);
  const card = before
    ? { ...before, leftOut: !!out, updatedAt: new Date().toISOString() }
    : {
        termId: id,
        due:
          entry.createdAt && !Number.isNaN(Date.parse(entry.createdAt)) ? entry.createdAt : new Date(0).toISOString(),
        stability: 0,
        difficulty: 0,
        scheduledDays: 0,
        learningSteps: 0,
        reps: 0,
        lapses: 0,
        state: 0,
        lastReview: null,
        leftOut: !!out,
        updatedAt: new Date().toISOString(),
      };
  cards().set(id, card);
  render();
  return commit({ cards: [card] }, () => {
    if (before) cards().set(id, before);
    else cards().delete(id);
  });
}

export function setReviewRetention(value) {
  const r = Number(value);
  if (!Number.isFinite(r) || r < 0.7 || r > 0.99) return false;
  state.config.reviewRetention = r;
  saveConfig();
  render();
  return true;
}

// ---- the review session: the cards due when it started, one at a time ----
// state.reviewSession: null, or { queue (entry ids), at (index shown), revealed, otherLang,
// startedAt, shownAt, reviewed, again, graded: [{ id, rating, requeued }] }.

export async function startReview(now = new Date()) {
  try {
    await loadFsrs();
    // the cards due are among all the entries: a large glossary's list must be in
    if (listCounts() !== null) await Store.whenListed();
  } catch (e) {
    toast(t('reviewUnavailable'), 5200);
    return false;
  }
  const at = now.getTime();
  state.reviewSession = {
    queue: reviewDue(now).map((e) => e.id),
    at: 0,
    revealed: false,
    otherLang: false,
    startedAt: at,
    shownAt: at,
    reviewed: 0,
    again: 0,
    graded: [],
  };
  render();
  return true;
}

export const currentReviewId = () => {
  const s = state.reviewSession;
  return s && s.at < s.queue.length ? s.queue[s.at] : null;
};

export function revealCard() {
  const s = state.reviewSession;
  if (!s || currentReviewId() === null || s.revealed) return;
  s.revealed = true;
  render();
}

export function flipReviewLang() {
  const s = state.reviewSession;
  if (!s) return;
  s.otherLang = !s.otherLang;
  render();
}

// Grades the card shown; one that is due again today comes back at the end of the session.
export async function gradeShown(rating, now = new Date()) {
  const s = state.reviewSession;
  const id = currentReviewId();
  if (!s || id === null || !s.revealed || s.busy) return false;
  s.busy = true;
  let ok = false;
  try {
    ok = await gradeReview(id, rating, { now, durationMs: Math.max(0, now.getTime() - s.shownAt) });
  } finally {
    s.busy = false;
  }
  if (!ok || state.reviewSession !== s) return ok;
  const due = Date.parse(cards().get(id)?.due ?? '');
  const requeued = due < dayStart(now, 1).getTime();
  if (requeued) s.queue.push(id);
  s.graded.push({ id, rating, requeued });
  s.reviewed++;
  if (rating === 1) s.again++;
  s.at++;
  s.revealed = false;
  s.otherLang = false;
  s.shownAt = now.getTime();
  render();
  return true;
}

// Takes back the session's latest grade and shows that card again, answer open.
export async function undoShown() {
  const s = state.reviewSession;
  const last = s?.graded.at(-1);
  if (!s || !last || s.busy) return false;
  s.busy = true;
  let id = null;
  try {
    id = await undoLastGrade();
  } finally {
    s.busy = false;
  }
  if (id !== last.id || state.reviewSession !== s) return false;
  s.graded.pop();
  if (last.requeued) s.queue.splice(s.queue.lastIndexOf(id), 1);
  s.reviewed--;
  if (last.rating === 1) s.again--;
  s.at--;
  s.revealed = true;
  render();
  return true;
}

// Leaves the session; every grade given stays.
export function endReview() {
  if (!state.reviewSession) return;
  state.reviewSession = null;
  render();
}

// Review state and the review log: their rows in the database (tables review_cards, review_log),
// or one JSON value in local storage when the page runs without the shell.
import { parseOr } from './rows.js';

export const REVIEW_KEY = 'glossary_review_v1';

const CARD_COLUMNS = [
  'term_id',
  'due',
  'stability',
  'difficulty',
  'scheduled_days',
  'learning_steps',
  'reps',
  'lapses',
  'state',
  'last_review',
  'left_out',
  'updated_at',
];
const LOG_COLUMNS = [
  'id',
  'term_id',
  'rating',
  'reviewed_at',
  'duration_ms',
  'state',
  'due',
  'stability',
  'difficulty',
  'scheduled_days',
  'learning_steps',
  'prior',
];
const marks = (n) => Array(n).fill('?').join(',');

export const REVIEW_SQL = {
  loadCards: `SELECT ${CARD_COLUMNS.join(',')} FROM review_cards`,
  loadLog: `SELECT ${LOG_COLUMNS.join(',')} FROM review_log ORDER BY reviewed_at, rowid`,
  upsertCard: `INSERT OR REPLACE INTO review_cards(${CARD_COLUMNS.join(',')}) VALUES (${marks(CARD_COLUMNS.length)})`,
  removeCard: 'DELETE FROM review_cards WHERE term_id=?',
  insertLog: `INSERT OR REPLACE INTO review_log(${LOG_COLUMNS.join(',')}) VALUES (${marks(LOG_COLUMNS.length)})`,
  removeLog: 'DELETE FROM review_log WHERE id=?',
};

const num = (v, fallback = 0) => (Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : fallback);
const text = (v) => (typeof v === 'string' && v ? v : null);

// A card as the page holds it, from a row or from a stored/imported value; null when unusable.
export function cleanCard(c) {
  if (!c || typeof c !== 'object') return null;
  const termId = text(c.termId ?? c.term_id);
  const due = text(c.due);
  if (!termId || !due || Number.isNaN(Date.parse(due))) return null;
  const last = text(c.lastReview ?? c.last_review);
  return {
    termId,
    due,
    stability: num(c.stability),
    difficulty: num(c.difficulty),
    scheduledDays: num(c.scheduledDays ?? c.scheduled_days),
    learningSteps: num(c.learningSteps ?? c.learning_steps),
    reps: num(c.reps),
    lapses: num(c.lapses),
    state: num(c.state),
    lastReview: last && !Number.isNaN(Date.parse(last)) ? last : null,
    leftOut: !!(c.leftOut ?? c.left_out),
    updatedAt: text(c.updatedAt ?? c.updated_at),
  };
}

// A log line as the page holds it; null when unusable.
export function cleanLog(l) {
  if (!l || typeof l !== 'object') return null;
  const id = text(l.id);
  const termId = text(l.termId ?? l.term_id);
  const reviewedAt = text(l.reviewedAt ?? l.reviewed_at);
  const rating = num(l.rating, NaN);
  if (!id || !termId || !reviewedAt || Number.isNaN(Date.parse(reviewedAt)) || !(rating >= 1 && rating <= 4))
    return null;
  const prior = typeof l.prior === 'string' ? parseOr(l.prior, null) : l.prior;
  return {
    id,
    termId,
    rating,
    reviewedAt,
    durationMs: l.durationMs ?? l.duration_ms ?? null,
    state: num(l.state),
    due: text(l.due),
    stability: num(l.stability),
    difficulty: num(l.difficulty),
    scheduledDays: num(l.scheduledDays ?? l.scheduled_days),
    learningSteps: num(l.learningSteps ?? l.learning_steps),
    prior: cleanCard(prior),
  };
}

const cardParams = (c) => [
  c.termId,
  c.due,
  c.stability,
  c.difficulty,
  c.scheduledDays,
  c.learningSteps,
  c.reps,
  c.lapses,
  c.state,
  c.lastReview,
  c.leftOut ? 1 : 0,
  c.updatedAt,
];
const logParams = (l) => [
  l.id,
  l.termId,
  l.rating,
  l.reviewedAt,
  l.durationMs ?? null,
  l.state,
  l.due,
  l.stability,
  l.difficulty,
  l.scheduledDays,
  l.learningSteps,
  l.prior ? JSON.stringify(l.prior) : null,
];

const cleanList = (list, clean) => (Array.isArray(list) ? list.map(clean).filter(Boolean) : []);

// The review part of the store. `sqlite()` says which backend is in use; `batch(stmts)` sends
// [sql, params] pairs as one transaction; `local()` is the page's local storage.
export function createReviewStore({ sqlite, query, batch, local }) {
  let held = { cards: [], log: [] };

  // A review table that cannot be read keeps nothing else from loading: review starts empty and
  // the next write tells what is wrong.
  async function loadFromDatabase() {
    try {
      held = {
        cards: cleanList(await query(REVIEW_SQL.loadCards), cleanCard),
        log: cleanList(await query(REVIEW_SQL.loadLog), cleanLog),
      };
    } catch (e) {
      console.warn('[store] review tables unreadable:', e);
      held = { cards: [], log: [] };
    }
  }

  function read() {
    if (sqlite()) return { cards: [...held.cards], log: [...held.log] };
    let value = null;
    try {
      value = parseOr(local().getItem(REVIEW_KEY), null);
    } catch {
      value = null;
    }
    return { cards: cleanList(value?.cards, cleanCard), log: cleanList(value?.log, cleanLog) };
  }

  // One change, written whole or not at all: cards to put, log lines to add, and term ids / log ids
  // to take out. Changes go out one after another, each over what the one before left. Resolves
  // with { ok, error }.
  let chain = Promise.resolve();
  function write(change) {
    const run = chain.then(() => writeNow(change));
    chain = run;
    return run;
  }

  async function writeNow({ cards = [], log = [], dropCards = [], dropLog = [] }) {
    const now = read();
    const cardMap = new Map(now.cards.map((c) => [c.termId, c]));
    for (const id of dropCards) cardMap.delete(id);
    for (const c of cards) cardMap.set(c.termId, c);
    const dropped = new Set(dropLog);
    const logList = now.log.filter((l) => !dropped.has(l.id));
    const known = new Set(logList.map((l) => l.id));
    for (const l of log) if (!known.has(l.id)) logList.push(l);
    const next = { cards: [...cardMap.values()], log: logList };
    if (sqlite()) {
      const stmts = [
        ...dropCards.map((id) => [REVIEW_SQL.removeCard, [id]]),
        ...dropLog.map((id) => [REVIEW_SQL.removeLog, [id]]),
        ...cards.map((c) => [REVIEW_SQL.upsertCard, cardParams(c)]),
        ...log.map((l) => [REVIEW_SQL.insertLog, logParams(l)]),
      ];
      if (stmts.length === 0) return { ok: true, error: null };
      try {
        await batch(stmts);
      } catch (e) {
        return { ok: false, error: e instanceof Error ? e.message : String(e) };
      }
      held = next;
      return { ok: true, error: null };
    }
    try {
      local().setItem(REVIEW_KEY, JSON.stringify(next));
      return { ok: true, error: null };
    } catch (e) {
      return { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
  }

  return { loadFromDatabase, read, write };
}

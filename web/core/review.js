// Spaced review: each entry is a card scheduled by FSRS (ts-fsrs). An entry with no stored card is
// a new one, due from its creation; stored cards and the log are kept as cleanCard/cleanLog shape.
import { fsrsLib } from './fsrs.js';

export const DEFAULT_RETENTION = 0.9;
export const RATINGS = Object.freeze({ again: 1, hard: 2, good: 3, easy: 4 });

// Desired retention from the settings, kept to the range the scheduler accepts.
export function retentionOf(config) {
  const r = Number(config?.reviewRetention);
  return Number.isFinite(r) && r >= 0.7 && r <= 0.99 ? r : DEFAULT_RETENTION;
}

export function schedulerFor(lib, retention) {
  return lib.fsrs(lib.generatorParameters({ request_retention: retention }));
}

const iso = (d) => (d instanceof Date ? d.toISOString() : d == null ? null : new Date(d).toISOString());

// The ts-fsrs card for a stored one (or a new card due from `createdAt`).
export function toFsrsCard(lib, stored, createdAt) {
  if (!stored) return lib.createEmptyCard(new Date(createdAt && !Number.isNaN(Date.parse(createdAt)) ? createdAt : 0));
  return {
    due: new Date(stored.due),
    stability: stored.stability,
    difficulty: stored.difficulty,
    scheduled_days: stored.scheduledDays,
    learning_steps: stored.learningSteps,
    reps: stored.reps,
    lapses: stored.lapses,
    state: stored.state,
    last_review: stored.lastReview ? new Date(stored.lastReview) : undefined,
  };
}

export function fromFsrsCard(termId, card, leftOut = false, updatedAt = null) {
  return {
    termId,
    due: iso(card.due),
    stability: card.stability,
    difficulty: card.difficulty,
    scheduledDays: card.scheduled_days,
    learningSteps: card.learning_steps ?? 0,
    reps: card.reps,
    lapses: card.lapses,
    state: card.state,
    lastReview: card.last_review ? iso(card.last_review) : null,
    leftOut: !!leftOut,
    updatedAt,
  };
}

// The card and log line a grade makes: { card, log } in stored shape. `prior` is the stored card
// before (null for a new one), kept on the log line so an undo restores it exactly.
export function gradeCard({ lib, retention, termId, stored, createdAt, rating, now, logId, durationMs = null }) {
  const f = schedulerFor(lib, retention);
  const next = f.next(toFsrsCard(lib, stored, createdAt), now, rating);
  const at = iso(now);
  return {
    card: fromFsrsCard(termId, next.card, stored?.leftOut, at),
    log: {
      id: logId,
      termId,
      rating,
      reviewedAt: at,
      durationMs,
      state: next.log.state,
      due: iso(next.log.due),
      stability: next.log.stability,
      difficulty: next.log.difficulty,
      scheduledDays: next.log.scheduled_days,
      learningSteps: next.log.learning_steps ?? 0,
      prior: stored ?? null,
    },
  };
}

// When each grade would bring the card back: rating -> Date.
export function previewDue({ lib, retention, stored, createdAt, now }) {
  const f = schedulerFor(lib, retention);
  const all = f.repeat(toFsrsCard(lib, stored, createdAt), now);
  const out = {};
  for (const r of Object.values(RATINGS)) out[r] = all[r].card.due;
  return out;
}

// Local midnight starting the day of `now`, and `days` later.
export function dayStart(now, days = 0) {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() + days);
  return d;
}

// A new card is due from its entry's creation. The times read from the texts are remembered by
// text, whichever entry or card holds it (the header counts what is due at every change of the
// glossary): one number a text, where a record per holder would cost a large glossary an array an
// entry. The texts of entries and cards long gone are let go once there are far more of them than
// of entries and cards.
let parsedTimes = new Map(); // text -> ms
let timesRoom = 1024;
function timeOf(text) {
  let ms = parsedTimes.get(text);
  if (ms === undefined) {
    if (parsedTimes.size >= timesRoom) parsedTimes = new Map();
    ms = Date.parse(text);
    parsedTimes.set(text, ms);
  }
  return ms;
}
const dueOf = (entry, card) => (card ? timeOf(card.due) : timeOf(entry.createdAt ?? '') || 0);
const roomFor = (terms, cards) => void (timesRoom = 2 * (terms.length + cards.size) + 1024);

// Entries to review today (due before tomorrow's start, not left out), earliest first.
export function dueEntries(terms, cards, now = new Date()) {
  const end = dayStart(now, 1).getTime();
  roomFor(terms, cards);
  const list = [];
  for (const entry of terms) {
    const card = cards.get(entry.id);
    if (card?.leftOut) continue;
    const due = dueOf(entry, card);
    if (due < end) list.push({ entry, due });
  }
  list.sort((a, b) => a.due - b.due);
  return list.map((x) => x.entry);
}

// How many entries dueEntries gives, without listing and sorting them.
function dueCount(terms, cards, now) {
  const end = dayStart(now, 1).getTime();
  roomFor(terms, cards);
  let n = 0;
  for (const entry of terms) {
    const card = cards.get(entry.id);
    if (card?.leftOut) continue;
    if (dueOf(entry, card) < end) n++;
  }
  return n;
}

// Reviews per day for the 7 days ending today (oldest first), and the count for today.
export function reviewCounts(terms, cards, log, now = new Date()) {
  const start = dayStart(now, -6).getTime();
  const days = Array(7).fill(0);
  let live = null; // the entries' ids, gathered only when a line falls within the week
  for (const line of log) {
    const t = Date.parse(line.reviewedAt);
    if (t < start) continue;
    live ??= new Set(terms.map((e) => e.id));
    if (!live.has(line.termId)) continue;
    const day = Math.floor((dayStart(new Date(t)).getTime() - start) / 86400000 + 0.5);
    if (day >= 0 && day < 7) days[day]++;
  }
  return { dueToday: dueCount(terms, cards, now), reviewedToday: days[6], last7: days };
}

export { fsrsLib };

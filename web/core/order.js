// The list's order (pinned first, then newest first) and its age groups.

import { sortInSlices } from './util.js';

const stamp = (t) => t.updatedAt || t.createdAt || '';

// The sorted order of the whole list, as positions, kept while no entry's place, pin or
// timestamp changes; the hits of a search are read off it in order. `changes`: a value the
// caller has that changes whenever any of those do (the list's stamps); with the same list and
// value as last time the order is not checked again.
let sorted = { entries: [], pins: [], stamps: [], order: [], list: null, changes: undefined, rank: null };

export function sortedPositions(list, changes) {
  if (changes !== undefined && sorted.list === list && sorted.changes === changes) return sorted.order;
  const { entries, pins, stamps } = sorted;
  // the positions whose entry, pin or time changed; past a few, the list is sorted afresh
  let moved = entries.length === list.length ? [] : null;
  for (let i = 0; moved !== null && i < list.length; i++) {
    const t = list[i];
    if (entries[i] !== t || pins[i] !== !!t.pinned || stamps[i] !== stamp(t)) {
      if (moved.push(i) > FEW_MOVED) moved = null;
    }
  }
  if (moved !== null && moved.length === 0) {
    sorted.list = list;
    sorted.changes = changes;
    return sorted.order;
  }
  if (moved !== null) return resorted(list, changes, moved);
  const p = list.map((t) => !!t.pinned);
  const s = list.map(stamp);
  const order = list.map((_, i) => i);
  order.sort((a, b) => before(p, s, a, b));
  sorted = { entries: list.slice(), pins: p, stamps: s, order, list, changes, rank: null };
  return order;
}

// The order of `list` made ahead, a slice at a time (a large list just read, while the page is
// idle, so the first search does not sort it): `step(n)` does up to about n units of work (an entry
// read, sorted or merged) and says whether any is left. The finished order is the one
// `sortedPositions` keeps, unless it sorted this list itself meanwhile (then this one stops). An
// entry changed while it runs is found by the check each later call starts with.
const READ_RUN = 2048;

export function orderBuilder(list) {
  const n = list.length;
  const entries = new Array(n);
  const pins = new Array(n);
  const stamps = new Array(n);
  let read = 0;
  let sorting = null;
  let done = false;
  function step(budget) {
    let work = 0;
    if (sorted.list === list) done = true;
    while (!done && work < budget) {
      if (read < n) {
        const to = Math.min(n, read + READ_RUN);
        for (let i = read; i < to; i++) {
          const t = list[i];
          entries[i] = t;
          pins[i] = !!t.pinned;
          stamps[i] = stamp(t);
        }
        work += to - read;
        read = to;
        continue;
      }
      sorting ??= sortInSlices(
        entries.map((_, i) => i),
        (a, b) => before(pins, stamps, a, b),
      );
      const more = sorting.step(budget - work);
      work = budget;
      if (!more) {
        done = true;
        sorted = { entries, pins, stamps, order: sorting.sorted(), list, changes: undefined, rank: null };
      }
    }
    return !done;
  }
  return { step };
}

// Pinned first, then newest first, then the list's own order.
function before(p, s, a, b) {
  const pin = (p[b] ? 1 : 0) - (p[a] ? 1 : 0);
  if (pin) return pin;
  return s[a] < s[b] ? 1 : s[a] > s[b] ? -1 : a - b;
}

// An edit moves one entry or a few: those are taken out of the order and put back at their places
// (the others keep theirs, as nothing about them changed), in one pass over the order.
const FEW_MOVED = 64;
function resorted(list, changes, moved) {
  const { entries, pins: p, stamps: s } = sorted;
  for (const i of moved) {
    const t = list[i];
    entries[i] = t;
    p[i] = !!t.pinned;
    s[i] = stamp(t);
  }
  const out = new Uint8Array(list.length);
  for (const i of moved) out[i] = 1;
  const back = moved.slice().sort((a, b) => before(p, s, a, b));
  const order = new Array(list.length);
  let n = 0;
  let k = 0;
  for (const i of sorted.order) {
    if (out[i] === 1) continue;
    while (k < back.length && before(p, s, back[k], i) < 0) order[n++] = back[k++];
    order[n++] = i;
  }
  while (k < back.length) order[n++] = back[k++];
  sorted = { entries, pins: p, stamps: s, order, list, changes, rank: null };
  return order;
}

// Each position's place in the sorted order.
export function sortedRanks(list, changes) {
  const order = sortedPositions(list, changes);
  if (sorted.rank === null) {
    const rank = new Int32Array(order.length);
    for (let i = 0; i < order.length; i++) rank[order[i]] = i;
    sorted.rank = rank;
  }
  return sorted.rank;
}

// `whole`: the list is the glossary itself, whose order is kept between calls.
export function sortTerms(list, whole = false) {
  const items = [...list];
  if (whole) return sortedPositions(items).map((i) => items[i]);
  // Array sort is stable, so entries that compare equal keep their input order.
  return items.sort((a, b) => {
    const pin = (b.pinned ? 1 : 0) - (a.pinned ? 1 : 0);
    if (pin) return pin;
    const ta = stamp(a);
    const tb = stamp(b);
    return ta < tb ? 1 : ta > tb ? -1 : 0;
  });
}

export const GROUPS = Object.freeze(['today', 'week', 'month', 'older']);

function ageBounds(now = new Date()) {
  const y = now.getFullYear();
  const m = now.getMonth();
  const d = now.getDate();
  const sinceMonday = (now.getDay() + 6) % 7;
  const at = (day) => new Date(y, m, day).getTime();
  const b = { today: at(d), tomorrow: at(d + 1), monday: at(d - sinceMonday), month: at(1) };
  // The same limits as UTC text, for the program's own timestamps, which compare as text.
  const iso = {};
  for (const k of Object.keys(b)) iso[k] = new Date(b[k]).toISOString();
  b.iso = iso;
  return b;
}

// The program's own form, 2024-05-01T08:30:00.000Z, checked by hand: a pattern match per
// entry made grouping a large glossary several times slower.
const digitAt = (s, i) => {
  const c = s.charCodeAt(i);
  return c >= 48 && c <= 57 ? c - 48 : -1;
};
const twoDigits = (s, i) => {
  const a = digitAt(s, i);
  const b = digitAt(s, i + 1);
  return a < 0 || b < 0 ? -1 : a * 10 + b;
};

const PLAIN_DIGITS = [0, 1, 2, 3, 20, 21, 22];

function canonicalStamp(s) {
  if (
    s.length !== 24 ||
    s[4] !== '-' ||
    s[7] !== '-' ||
    s[10] !== 'T' ||
    s[13] !== ':' ||
    s[16] !== ':' ||
    s[19] !== '.' ||
    s[23] !== 'Z'
  )
    return false;
  for (const i of PLAIN_DIGITS) if (digitAt(s, i) < 0) return false;
  const month = twoDigits(s, 5);
  const day = twoDigits(s, 8);
  const hour = twoDigits(s, 11);
  const minute = twoDigits(s, 14);
  const second = twoDigits(s, 17);
  return (
    month >= 1 &&
    month <= 12 &&
    day >= 1 &&
    day <= 31 &&
    hour >= 0 &&
    hour <= 23 &&
    minute >= 0 &&
    minute <= 59 &&
    second >= 0 &&
    second <= 59
  );
}

function groupWithin(timestamp, b) {
  if (!timestamp) return 'older';
  if (typeof timestamp === 'string' && canonicalStamp(timestamp)) {
    const i = b.iso;
    if (timestamp >= i.today && timestamp < i.tomorrow) return 'today';
    if (timestamp >= i.monday) return 'week';
    if (timestamp >= i.month) return 'month';
    return 'older';
  }
  const at = new Date(timestamp).getTime();
  if (Number.isNaN(at)) return 'older';
  if (at >= b.today && at < b.tomorrow) return 'today';
  if (at >= b.monday) return 'week';
  if (at >= b.month) return 'month';
  return 'older';
}

export function groupKey(timestamp) {
  return groupWithin(timestamp, ageBounds());
}

export function groupedTerms(list) {
  const bounds = ageBounds();
  const groups = { today: [], week: [], month: [], older: [] };
  for (const t of list) groups[groupWithin(t.updatedAt || t.createdAt, bounds)].push(t);
  return groups;
}

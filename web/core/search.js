// The search index: each entry's searchable text, kept between keystrokes and rebuilt only for
// entries that changed, and the answers of recent keywords.
import { peekMember } from './store.js';
import { isRecord } from './record.js';
import { END, pieces } from './search-text.js';
import { sortTerms, sortedPositions, sortedRanks } from './order.js';

// Per entry: the values its searchable text is made of (`from`, compared by identity on every
// search, so edits made in place are seen) and one lower-cased text of its distinct pieces
// (`text`). A piece found twice (the main version repeats `fields`) is kept once: a keyword
// without a blank cannot span two pieces, and one with a blank is checked on the whole text.
// Headings are not searched, so only the section values and their order are recorded.
function buildRecord(t) {
  const from = [];
  const parts = pieces(t, from, [], peekMember);
  return { from, text: [...new Set(parts)].join(' ') };
}

function sameSections(record, from, n) {
  for (const k in record) if (from[n++] !== record[k]) return -1;
  return from[n] === END ? n + 1 : -1;
}

// Whether the entry still holds exactly the values its record was made from.
function recordHolds(rec, t) {
  const from = rec.from;
  if (from[0] !== t.term) return false;
  const fields = peekMember(t, 'fields');
  if (from[1] !== fields) return false;
  let n = 2;
  if (isRecord(fields) && (n = sameSections(fields, from, n)) < 0) return false;
  const versions = peekMember(t, 'versions');
  if (from[n++] !== versions) return false;
  if (!isRecord(versions)) return true;
  for (const lang in versions) {
    const version = versions[lang];
    if (from[n++] !== version) return false;
    if (isRecord(version) && (n = sameSections(version, from, n)) < 0) return false;
  }
  return from[n] === END;
}

let records = new Map(); // entry -> its record
// The list as last searched, position by position, with each entry's record.
let indexed = { entries: [], recs: [] };

function recordOf(t) {
  let rec = records.get(t);
  if (rec === undefined || !recordHolds(rec, t)) records.set(t, (rec = buildRecord(t)));
  return rec;
}

// The records of the list in its order. The arrays are replaced, never changed, when anything
// differs, so the answers remembered against an earlier list stay true for it.
function indexList(list) {
  let { entries, recs } = indexed;
  let copied = false;
  if (entries.length !== list.length) {
    entries = new Array(list.length);
    recs = new Array(list.length);
    copied = true;
  }
  for (let i = 0; i < list.length; i++) {
    const t = list[i];
    let rec = entries[i] === t ? recs[i] : records.get(t);
    if (rec === undefined || !recordHolds(rec, t)) records.set(t, (rec = buildRecord(t)));
    if (entries[i] !== t || recs[i] !== rec) {
      if (!copied) {
        entries = entries.slice();
        recs = recs.slice();
        copied = true;
      }
      entries[i] = t;
      recs[i] = rec;
    }
  }
  if (copied) indexed = { entries, recs };
  if (records.size > 2 * list.length + 1024) {
    const kept = new Map();
    for (const t of list) if (records.has(t)) kept.set(t, records.get(t));
    records = kept;
  }
  return indexed.recs;
}

// The joined text holds a keyword without a blank when one of its pieces does; a keyword with
// blanks (the only character that can span two pieces) is checked on the whole joined text, once
// every word of it was found.
function recordMatches(rec, t, kw, words) {
  if (words === null) return rec.text.includes(kw);
  for (const w of words) if (!rec.text.includes(w)) return false;
  return pieces(t).join(' ').includes(kw);
}

// Answers of recent keywords: for each, the records searched and whether each held it. Typing
// narrows: a text without "sc" has no "sch" either, so a longer keyword rescans only earlier hits.
const answers = new Map(); // keyword -> { recs, hit }, most recent last
const RECENT_KEYWORDS = 8;

// The keyword as searches compare it.
export const normalKeyword = (keyword) => (keyword == null ? '' : String(keyword)).trim().toLowerCase();

// Where each entry of the list sits (`at`, by id), and which of them hold their card texts (only
// those can differ from their stored rows): taken once per list, and again when an entry takes
// another's place. An edit replaces or moves entries in the order without changing who sits where:
// then only the replaced entries are looked at again. Texts come in with every card first shown,
// which moves no entry: then which entries hold them is taken again.
let sits = { list: null, changes: undefined, entries: [], at: null };
let held = { at: null, filled: -1, textful: null, marks: null };
const FEW_REPLACED = 64;

function placesOf(list, known) {
  if (sits.list !== list || sits.changes !== known.changes) {
    const replaced = replacedAt(sits.entries, list);
    if (replaced === null) {
      const at = new Map();
      for (let i = 0; i < list.length; i++) if (list[i] != null) at.set(list[i].id, i);
      sits = { list, changes: known.changes, entries: list.slice(), at };
    } else {
      for (const i of replaced) sits.entries[i] = list[i];
      sits = { ...sits, list, changes: known.changes };
      if (held.at === sits.at && replaced.length > 0) {
        for (const i of replaced) held.marks[i] = known.hasTexts(list[i]) ? 1 : 0;
        held = { ...held, textful: textfulOf(held.marks) };
      }
    }
  }
  const filled = known.textsFilled();
  if (held.at !== sits.at || held.filled !== filled) {
    const marks = new Uint8Array(list.length);
    for (let i = 0; i < list.length; i++) if (list[i] != null && known.hasTexts(list[i])) marks[i] = 1;
    held = { at: sits.at, filled, textful: textfulOf(marks), marks };
  }
  return { at: sits.at, filled, textful: held.textful, marks: held.marks };
}

// Positions by id taken elsewhere for `list` as `entries` (a copy of it) stood, the first place of
// each id (the state's lookups take the same): adopted unless this list sits here already, so the
// first search after a large list is read does not take them again. A list changed since the copy
// is compared with it, as after any edit.
export function adoptPlaces(list, entries, at) {
  if (sits.list === list) return;
  sits = { list, changes: undefined, entries, at };
}

const textfulOf = (marks) => {
  const textful = [];
  for (let i = 0; i < marks.length; i++) if (marks[i] === 1) textful.push(i);
  return textful;
};

// The positions whose entry is another object under the same id; null where another list sits
// there (another length, another id at a place) or too many were replaced to look at one by one.
function replacedAt(entries, list) {
  if (entries.length !== list.length) return null;
  const replaced = [];
  for (let i = 0; i < list.length; i++) {
    const was = entries[i];
    const t = list[i];
    if (was === t) continue;
    if (was == null || t == null || was.id !== t.id || replaced.push(i) > FEW_REPLACED) return null;
  }
  return replaced;
}

// Per answer of the database (its set of ids): the positions of the hits that hold no card texts,
// in the list's order, for the list, stamp and filling of texts they were taken under; and which
// places its ids sit at, while the entries sit where they did. Typing back over a keyword answered
// a moment ago places its hits again at no cost, and after an edit, in one pass over the order.
const hitPlaces = new WeakMap();

function placesOfHits(list, hits, known, p) {
  const kept = hitPlaces.get(hits);
  if (kept !== undefined && kept.list === list && kept.changes === known.changes && kept.filled === p.filled)
    return kept.positions;
  const { at, marks } = p;
  const positions = [];
  let hitAt = kept !== undefined && kept.at === at ? kept.hitAt : null;
  if (hits.size * 8 < list.length) {
    for (const id of hits) {
      const i = at.get(id);
      if (i !== undefined && marks[i] === 0) positions.push(i);
    }
    const rank = sortedRanks(list, known.changes);
    positions.sort((a, b) => rank[a] - rank[b]);
  } else {
    if (hitAt === null) {
      hitAt = new Uint8Array(list.length);
      for (const id of hits) {
        const i = at.get(id);
        if (i !== undefined) hitAt[i] = 1;
      }
    }
    for (const i of sortedPositions(list, known.changes)) if (hitAt[i] === 1 && marks[i] === 0) positions.push(i);
  }
  hitPlaces.set(hits, { list, changes: known.changes, filled: p.filled, positions, at, hitAt });
  return positions;
}

// The entries at placed positions. Typing on often finds the same entries: while the positions,
// and each entry at them, are those of the last array handed out, that array is handed out again
// (read only by every caller), so a large answer makes no new array and the list that drew it sees
// at once that nothing changed.
let handedOut = { list: null, changes: undefined, filled: -1, positions: [], entries: [] };

function entriesAt(list, positions, changes, filled) {
  const last = handedOut;
  let entries =
    last.list === list && last.changes === changes && last.filled === filled && samePositions(last.positions, positions)
      ? last.entries
      : null;
  for (let k = 0; entries !== null && k < positions.length; k++) if (entries[k] !== list[positions[k]]) entries = null;
  if (entries === null) {
    entries = new Array(positions.length);
    for (let k = 0; k < positions.length; k++) entries[k] = list[positions[k]];
  }
  handedOut = { list, changes, filled, positions, entries };
  return entries;
}

function samePositions(a, b) {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// The entries of `list` (the glossary itself) holding the keyword, in the list's sorted order, from
// the database's answer: `hits`, the ids of the stored rows holding it, speaks for every entry
// that `asStored` says is as stored; any other entry (changed since, or never written) is looked
// into here. `known`, from a caller that has them: { changes, hasTexts, textsFilled }, a value
// that changes whenever an entry moves or is renamed, and the store's account of card texts.
// With them, the hits of entries without their texts (as stored, whatever else changed) are
// placed once per answer, and only the entries holding their texts are looked into each time.
export function searchListWith(list, keyword, hits, asStored, known = null) {
  const kw = normalKeyword(keyword);
  if (!kw) return sortTerms(list, true);
  const words = kw.includes(' ') ? kw.split(' ').filter(Boolean) : null;
  const holds = (t) => (asStored(t) ? hits.has(t.id) : recordMatches(recordOf(t), t, kw, words));
  if (known !== null) {
    const p = placesOf(list, known);
    // every entry has an id of its own: each hit names one place
    if (p.at.size === list.length) {
      const placed = placesOfHits(list, hits, known, p);
      const looked = [];
      for (const i of p.textful) if (holds(list[i])) looked.push(i);
      if (looked.length === 0) return entriesAt(list, placed, known.changes, p.filled);
      const rank = sortedRanks(list, known.changes);
      looked.sort((a, b) => rank[a] - rank[b]);
      // the two in the list's order, merged
      const found = [];
      let a = 0;
      let b = 0;
      while (a < placed.length || b < looked.length) {
        const next =
          b >= looked.length || (a < placed.length && rank[placed[a]] < rank[looked[b]]) ? placed[a++] : looked[b++];
        found.push(list[next]);
      }
      return found;
    }
  }
  const found = [];
  for (const i of sortedPositions(list, known?.changes)) if (holds(list[i])) found.push(list[i]);
  return found;
}

// The entries of `list` (the glossary itself) holding the keyword, in the list's sorted order.
export function searchList(list, keyword) {
  const kw = normalKeyword(keyword);
  if (!kw) return sortTerms(list, true);
  const recs = indexList(list);
  let known = answers.get(kw);
  if (!known || known.recs !== recs) {
    const narrower = [];
    for (const [other, a] of answers) if (other !== kw && kw.includes(other)) narrower.push(a);
    const words = kw.includes(' ') ? kw.split(' ').filter(Boolean) : null;
    const hit = new Uint8Array(recs.length);
    for (let i = 0; i < recs.length; i++) {
      const rec = recs[i];
      if (known && known.recs[i] === rec) {
        hit[i] = known.hit[i];
        continue;
      }
      let maybe = true;
      for (let j = 0; j < narrower.length && maybe; j++) {
        const a = narrower[j];
        if (a.recs[i] === rec && a.hit[i] === 0) maybe = false;
      }
      hit[i] = maybe && recordMatches(rec, list[i], kw, words) ? 1 : 0;
    }
    known = { recs, hit };
  }
  answers.delete(kw);
  answers.set(kw, known);
  if (answers.size > RECENT_KEYWORDS) answers.delete(answers.keys().next().value);
  const hits = [];
  for (const i of sortedPositions(list)) if (known.hit[i] === 1) hits.push(list[i]);
  return hits;
}

// Builds the search records of up to `count` entries not yet indexed, so the first keystroke
// finds them ready; returns how many entries of the list remain unchecked after `from`.

export function warmList(list, from, count) {
  const end = Math.min(list.length, from + count);
  for (let i = from; i < end; i++) if (list[i]) recordOf(list[i]);
  return list.length - end;
}

// Whether an entry changed since it was stored, told without serialising the whole glossary on
// every save.

import { cloneShape, sameShape, UNCLONABLE as NO_CLONE } from '../util.js';
import { LAZY, loadedOf, keptCopy, NONE_KEPT } from './rows.js';

// The signature the stored record and the memo hold for an entry as loaded. Joining each row's
// texts would copy the whole glossary at start-up; no computed signature, always holding "|",
// can equal this one, so a changed entry is still told apart.
const AS_LOADED = 'as loaded';

export function termSignature(t) {
  return [
    t.updatedAt ?? '',
    t.term ?? '',
    t.categoryId ?? '',
    t.pinned ? 1 : 0,
    JSON.stringify(t.fields ?? {}),
    JSON.stringify(t.tags ?? []),
    JSON.stringify(t.versions ?? {}),
    JSON.stringify(t.versionMeta ?? {}),
    JSON.stringify(t.source ?? null),
  ].join('|');
}

// Serialising every entry on every save costs tens of milliseconds at ten thousand entries. Each
// computed signature keeps a structural copy of the members it covers (new containers, the same
// immutable strings); while the live entry still equals that copy member by member, in key order,
// its JSON text and so its signature cannot differ. Anything unusual falls back to computing.
export const SIG_MEMBERS = [
  'updatedAt',
  'term',
  'categoryId',
  'pinned',
  'fields',
  'tags',
  'versions',
  'versionMeta',
  'source',
];

function copySigMembers(t) {
  const copy = {};
  for (const m of SIG_MEMBERS) {
    const c = cloneShape(t[m]);
    if (c === NO_CLONE) return null;
    copy[m] = c;
  }
  return copy;
}

// Members of the signature that a loaded entry keeps unparsed, with their bit in `unread`.
const LAZY_SIG = [
  ['fields', 0],
  ['tags', 3],
  ['versions', 1],
  ['versionMeta', 2],
];
const SIG_BITS = LAZY_SIG.reduce((bits, [, i]) => bits | (1 << i), 0);

export function makeSignatureMemo() {
  // id -> { sig, copy, obj, lazy, stale }; a copy is never changed, only replaced. `obj` and `lazy`
  // are set for an entry as loaded: its unparsed members need no copy, since unread they cannot
  // differ. A record replaced or dropped is marked stale: an entry may still point at it.
  const memo = new Map();
  const retire = (known) => {
    if (known !== undefined) known.stale = true;
  };
  // named reads, not a loop over member names: this runs for every entry on every save
  const matches = (copy, t) =>
    sameShape(copy.updatedAt, t.updatedAt) &&
    sameShape(copy.term, t.term) &&
    sameShape(copy.categoryId, t.categoryId) &&
    sameShape(copy.pinned, t.pinned) &&
    sameShape(copy.fields, t.fields) &&
    sameShape(copy.tags, t.tags) &&
    sameShape(copy.versions, t.versions) &&
    sameShape(copy.versionMeta, t.versionMeta) &&
    sameShape(copy.source, t.source);
  // a text member as loaded is the same string: told at once
  const same = (copy, live) => (copy === live && typeof copy !== 'object') || sameShape(copy, live);
  function matchesLoaded(known, t) {
    const { copy, lazy } = known;
    if (!(
      same(copy.updatedAt, t.updatedAt) &&
      same(copy.term, t.term) &&
      same(copy.categoryId, t.categoryId) &&
      same(copy.pinned, t.pinned) &&
      sameShape(copy.source, t.source)
    )) {
      return false;
    }
    // Another object under the same id is compared member by member, like any entry.
    const unread = known.obj === t ? lazy.unread : 0;
    if ((unread & SIG_BITS) === SIG_BITS) return true; // none of them read: none can differ
    for (const [name, i] of LAZY_SIG) {
      if (unread & (1 << i)) continue;
      // texts never fetched cannot be compared: the entry counts as changed
      if (!lazy.texts && (lazy.kept === null || lazy.kept[i] === undefined)) return false;
      if (!sameShape(keptCopy(lazy, i), t[name])) return false;
    }
    return true;
  }
  return {
    of(t) {
      const known = memo.get(t.id);
      if (known && (known.lazy ? matchesLoaded(known, t) : matches(known.copy, t))) return known.sig;
      const sig = termSignature(t);
      const copy = copySigMembers(t);
      retire(known);
      if (copy) memo.set(t.id, { sig, copy, obj: null, lazy: null, stale: false });
      else memo.delete(t.id);
      return sig;
    },
    // The signature of an entry built from a row (`lazy`, its loaded record): while the memo still
    // holds what it recorded of this very object, reached through the entry, with no lookup by id.
    ofLoaded(t, lazy) {
      const known = lazy.known;
      if (known !== null && !known.stale && known.obj === t && matchesLoaded(known, t)) return known.sig;
      return this.of(t);
    },
    // An entry just built from its row: while it matches what was loaded, its signature is AS_LOADED,
    // as in the stored record; a changed entry gets its real signature, which differs.
    prime(t) {
      const lazy = loadedOf(t);
      if (lazy.kept === null) lazy.kept = NONE_KEPT;
      // the record holds the members it compares itself, as its own copy: one object an entry
      const known = {
        sig: AS_LOADED,
        copy: null,
        obj: t,
        lazy,
        stale: false,
        updatedAt: t.updatedAt,
        term: t.term,
        categoryId: t.categoryId,
        pinned: t.pinned,
        source: cloneShape(t.source),
      };
      known.copy = known;
      retire(memo.get(t.id));
      memo.set(t.id, known);
      lazy.known = known;
      return AS_LOADED;
    },
    // The copy of every signature member, when the memo holds one.
    copyOf(id) {
      const known = memo.get(id);
      return known && known.lazy === null ? known.copy : undefined;
    },
    clear() {
      for (const known of memo.values()) known.stale = true;
      memo.clear();
    },
  };
}

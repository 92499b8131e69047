// Snapshots: the entry list as last written, kept so that a risky write can be undone. The list
// is remembered as sent (its order and each entry's copy) and turned into text only when a
// snapshot is taken.

import { cloneShape, shapeValue, UNCLONABLE as NO_CLONE } from '../util.js';
import { KEYS } from './sql.js';
import { loadedOf, loadedValue, parseOr, nowIso } from './rows.js';
import { SIG_MEMBERS } from './signature.js';

// `memo`: the signature memo, whose copies of the signature members a written copy shares.
export function createWrittenList(memo) {
  let writtenOrder = [];
  const writtenEntries = new Map();
  const writtenJson = new WeakMap(); // written copy -> its JSON text, made at the first snapshot
  const writtenLoaded = new WeakSet(); // written copies that stand for an entry as loaded

  function rememberOrder(list) {
    writtenOrder = [];
    for (const t of list) if (t && t.id != null) writtenOrder.push(t.id);
    if (writtenEntries.size > writtenOrder.length + 256) {
      const live = new Set(writtenOrder);
      for (const id of writtenEntries.keys()) if (!live.has(id)) writtenEntries.delete(id);
    }
  }

  // What a snapshot needs of an entry as sent: the signature members are shared with the memo's
  // copy (never changed in place); the rest is copied here.
  function rememberEntry(t) {
    const sigCopy = memo.copyOf(t.id) ?? cloneShape(JSON.parse(JSON.stringify(copyPick(t))));
    let usage = cloneShape(t.usage);
    if (usage === NO_CLONE) usage = cloneShape(JSON.parse(JSON.stringify(t.usage)));
    writtenEntries.set(t.id, {
      id: t.id,
      term: sigCopy.term,
      categoryId: sigCopy.categoryId,
      lang: t.lang,
      fields: sigCopy.fields,
      versions: sigCopy.versions,
      versionMeta: sigCopy.versionMeta,
      tags: sigCopy.tags,
      pinned: sigCopy.pinned,
      createdAt: t.createdAt,
      updatedAt: sigCopy.updatedAt,
      lastViewedAt: t.lastViewedAt,
      viewCount: t.viewCount,
      generationMs: t.generationMs,
      usage,
      error: t.error,
      source: sigCopy.source ?? null,
    });
  }
  const copyPick = (t) => Object.fromEntries(SIG_MEMBERS.map((m) => [m, t[m]]));

  // As written is as loaded: a snapshot makes the entry from its row when it needs it.
  function rememberLoaded(t) {
    const m = loadedOf(t);
    writtenEntries.set(t.id, m);
    writtenLoaded.add(m);
  }

  function text() {
    const parts = [];
    for (const id of writtenOrder) {
      const copy = writtenEntries.get(id);
      if (copy === undefined) continue;
      let json = writtenJson.get(copy);
      if (json === undefined) {
        json = JSON.stringify(writtenLoaded.has(copy) ? loadedValue(copy) : shapeValue(copy));
        writtenJson.set(copy, json);
      }
      parts.push(json);
    }
    return '[' + parts.join(',') + ']';
  }

  return { rememberOrder, rememberEntry, rememberLoaded, clear: () => writtenEntries.clear(), text };
}

// The snapshot commands over the store's `get` and `set`; `listText()` is the entry list as last
// written, as JSON text (null when there is none).
export function snapshotCommands({ get, set, listText }) {
  function snapshot(label = 'before-write') {
    try {
      if (get(KEYS.terms) === null) return;
      const data = listText();
      if (data == null) return;
      set(KEYS.snapshot, { label, at: nowIso(), data });
    } catch {
      /* a snapshot is a convenience; the write it precedes goes ahead */
    }
  }

  function snapshotInfo() {
    const s = get(KEYS.snapshot);
    if (!s || typeof s !== 'object') return null;
    const list = parseOr(s.data, null);
    return { at: s.at, label: s.label, count: Array.isArray(list) ? list.length : 0 };
  }

  // `repair` (optional) turns the stored list into the one to write, so that only sound records
  // are ever handed to the write.
  function restoreSnapshot(repair) {
    const s = get(KEYS.snapshot);
    if (!s || typeof s !== 'object') return null;
    let list = parseOr(s.data, null);
    if (!Array.isArray(list)) return null;
    if (typeof repair === 'function') list = repair(list);
    set(KEYS.terms, list);
    return list;
  }

  return { snapshot, snapshotInfo, restoreSnapshot };
}

// The size estimate of what the page holds, measured without parsing entries still unread.

import { LAZY, LAZY_INDEX, LAZY_EMPTY, loadedOf } from './rows.js';
import { shapeValue } from '../util.js';

// Texts not fetched yet count as the length the database gave for all of them (`text_length`),
// put on the first text member; the others count as empty.
const EMPTY_LENGTH = LAZY_EMPTY.reduce((n, text) => n + text.length, 0);

// The length of an entry list's JSON text is its brackets and commas plus its entries', where
// members still unparsed count as their stored text (the same text for anything this program
// wrote), so measuring does not parse the whole glossary; the entries can be measured in slices.
export const listFrameLength = (list) => 2 + Math.max(0, list.length - 1);

// The JSON text of the entries at [from, to) of the list, without what lies between them.
export function entriesJsonLength(list, from, to) {
  let n = 0;
  for (let i = from; i < Math.min(to, list.length); i++) {
    const t = list[i];
    const m = t !== null && typeof t === 'object' ? loadedOf(t) : undefined;
    n += m === undefined || m.unread === 0 ? (JSON.stringify(t) ?? 'null').length : loadedJsonLength(t, m);
  }
  return n;
}

function loadedJsonLength(t, m) {
  let n = 2;
  let members = 0;
  for (const k of Object.keys(t)) {
    const i = LAZY_INDEX.get(k);
    let len;
    if (i !== undefined && m.unread & (1 << i)) {
      const text = m.row[LAZY[i][1]];
      if (m.kept !== null && m.kept[i] !== undefined) len = JSON.stringify(shapeValue(m.kept[i])).length;
      else if (!m.texts)
        len = i === 0 ? (m.row.text_length ?? 0) - EMPTY_LENGTH + LAZY_EMPTY[0].length : LAZY_EMPTY[i].length;
      else len = typeof text === 'string' && text !== '' ? text.length : LAZY_EMPTY[i].length;
    } else {
      len = jsonLength(t[k]);
      if (len < 0) continue; // JSON leaves the member out
    }
    n += jsonLength(k) + 1 + len + (members++ > 0 ? 1 : 0);
  }
  return n;
}

// Characters JSON.stringify gives a value, -1 where it gives nothing; scalars without serialising.
const NEEDS_ESCAPE = /["\\\u0000-\u001f\ud800-\udfff]/;
function jsonLength(v) {
  switch (typeof v) {
    case 'string':
      return NEEDS_ESCAPE.test(v) ? JSON.stringify(v).length : v.length + 2;
    case 'number':
      return Number.isFinite(v) ? String(v).length : 4;
    case 'boolean':
      return v ? 4 : 5;
    case 'undefined':
    case 'function':
    case 'symbol':
      return -1;
    default: {
      if (v === null) return 4;
      const text = JSON.stringify(v);
      return text === undefined ? -1 : text.length;
    }
  }
}

// What a search looks into: an entry's text, then the section values of `fields` and of every
// version, in order, each lower-cased. Headings are not searched.
import { isRecord } from './record.js';

export function textOf(v) {
  return (v == null ? '' : String(v)).toLowerCase();
}

// `from` collects the values the pieces were made from (and END after each group of sections),
// for a reader that checks later whether an entry still holds them.
export const END = {};

function addSections(record, from, parts) {
  for (const k in record) {
    const v = record[k];
    from.push(v);
    if (parts !== null) parts.push(textOf(v));
  }
  from.push(END);
}

const readMember = (t, name) => t[name];

export function pieces(t, from = [], parts = [], read = readMember) {
  from.push(t.term);
  parts.push(textOf(t.term));
  const fields = read(t, 'fields');
  from.push(fields);
  if (isRecord(fields)) addSections(fields, from, parts);
  const versions = read(t, 'versions');
  from.push(versions);
  if (isRecord(versions)) {
    for (const lang in versions) {
      const version = versions[lang];
      from.push(version);
      if (isRecord(version)) addSections(version, from, parts);
    }
    from.push(END);
  }
  return parts;
}

// The whole searchable text, as the database stores it for its index: a keyword is found in an
// entry exactly when this text holds it.
export const searchText = (t) => pieces(t).join(' ');

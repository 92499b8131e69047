// Entries as Anki notes: one note type of five fields, decks under the program's name by category,
// note GUIDs derived from entry ids (so a second import updates instead of duplicating), the card
// HTML from the program's own Markdown renderer, and the tab-separated file Anki imports.
import { renderMarkdown } from './markdown.js';
import { escapeHtml } from './util.js';

export const ANKI_ROOT_DECK = '墨匣';
export const ANKI_NOTETYPE = '墨匣';
export const ANKI_FIELDS = Object.freeze(['Term', 'Category', 'Card', 'Card (other language)', 'Source sentence']);

const BASE62 = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';
const FNV_OFFSET = 0xcbf29ce484222325n;
const FNV_PRIME = 0x100000001b3n;
const MASK64 = (1n << 64n) - 1n;

// The note GUID of an entry: a 64-bit FNV-1a hash of its id, in letters and digits. The same id
// gives the same GUID in every export and on every computer.
export function ankiGuid(id) {
  let hash = FNV_OFFSET;
  for (const byte of new TextEncoder().encode('vorlen:' + String(id))) {
    hash = ((hash ^ BigInt(byte)) * FNV_PRIME) & MASK64;
  }
  let out = '';
  do {
    out = BASE62[Number(hash % 62n)] + out;
    hash /= 62n;
  } while (hash > 0n);
  return out;
}

// The deck of a category: "墨匣::<label>"; "::" inside a label would nest it deeper, so it is not kept.
export function ankiDeck(label) {
  const name = String(label ?? '')
    .replace(/[\u0000-\u001f\u007f]/g, ' ')
    .replace(/:{2,}/g, ':')
    .trim();
  return name ? `${ANKI_ROOT_DECK}::${name}` : ANKI_ROOT_DECK;
}

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const filled = (v) => isRecord(v) && Object.values(v).some((x) => x != null && String(x).trim() !== '');

// The sections of a card as HTML: each heading, then its text through the Markdown renderer.
export function cardHtml(sections) {
  if (!isRecord(sections)) return '';
  const parts = [];
  for (const [heading, value] of Object.entries(sections)) {
    if (value == null || String(value).trim() === '') continue;
    parts.push(`<h3>${escapeHtml(heading)}</h3>${renderMarkdown(value)}`);
  }
  return parts.join('');
}

// The card in `lang` when the entry has it (else its own main version), and the other language's.
function versionsFor(entry, lang) {
  const versions = isRecord(entry.versions) ? entry.versions : {};
  const mainLang = filled(versions[lang]) ? lang : entry.lang || 'zh';
  const main = filled(versions[mainLang]) ? versions[mainLang] : entry.fields;
  const otherLang = mainLang === 'zh' ? 'en' : 'zh';
  return { main, other: filled(versions[otherLang]) ? versions[otherLang] : null };
}

/**
 * An entry as a note: `{ id, guid, deck, fields }` with the five fields as HTML. `lang` is the
 * language the card is shown in first; `label(categoryId)` names a category.
 */
export function ankiNote(entry, { lang, label }) {
  const categoryLabel = String(label(entry.categoryId) ?? '');
  const { main, other } = versionsFor(entry, lang);
  const sentence = isRecord(entry.source) ? entry.source.sentence : '';
  return {
    id: entry.id,
    guid: ankiGuid(entry.id),
    deck: ankiDeck(categoryLabel),
    fields: [
      escapeHtml(entry.term),
      escapeHtml(categoryLabel),
      cardHtml(main),
      other ? cardHtml(other) : '',
      sentence ? escapeHtml(sentence) : '',
    ],
  };
}

export const ankiNotes = (entries, options) => (entries || []).map((e) => ankiNote(e, options));

// A field as one cell of the file: HTML already, so tabs and line breaks become character references.
const cell = (html) =>
  String(html)
    .replace(/\t/g, '&#9;')
    .replace(/\r\n?|\n/g, '&#10;');

/** The tab-separated file: Anki's headers, then per note its GUID, deck and five fields. */
export function ankiText(notes) {
  const header = [
    '#separator:tab',
    '#html:true',
    `#notetype:${ANKI_NOTETYPE}`,
    `#deck:${ANKI_ROOT_DECK}`,
    '#guid column:1',
    '#deck column:2',
    `#columns:${['GUID', 'Deck', ...ANKI_FIELDS].join('\t')}`,
  ];
  const lines = notes.map((n) => [n.guid, n.deck, ...n.fields].map(cell).join('\t'));
  return [...header, ...lines].join('\n') + '\n';
}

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

function fnv64(text) {
  let hash = FNV_OFFSET;
  for (const byte of new TextEncoder().encode(text)) hash = ((hash ^ BigInt(byte)) * FNV_PRIME) & MASK64;
  return hash;
}

// The note GUID of an entry: a 64-bit FNV-1a hash of its id, in letters and digits. The same id
// gives the same GUID in every export and on every computer.
export function ankiGuid(id) {
  let hash = fnv64('vorlen:' + String(id));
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
    created: Date.parse(entry.createdAt) || 0,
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

// The note type's id: fixed, so every package names the same note type and a second import
// finds it again.
export const ANKI_MODEL_ID = 1735689600000;
const DEFAULT_DECK_ID = 1;

// A deck's id from its name: the same deck in every package.
export const ankiDeckId = (name) => Number(fnv64('deck:' + name) & ((1n << 52n) - 1n)) + 2;

// The card styled like the program: its colours in light, and in Anki's night mode its dark ones.
export const ANKI_CSS = `.card { --bg: #FFFFFF; --text: #1D1D1F; --text-2: #55555B; --text-3: #6C6C73;
  --accent: #D97757; --sunken: #F0EFEC; --line: rgba(0,0,0,.07);
  font-family: -apple-system, "Segoe UI", "PingFang SC", "Noto Sans CJK SC", sans-serif; font-size: 18px;
  line-height: 1.7; text-align: left; color: var(--text); background: var(--bg); padding: 12px 18px; }
.card.nightMode, .nightMode .card { --bg: #1F1F23; --text: #F2F2F4; --text-2: #B4B4BB; --text-3: #96969D;
  --sunken: #121215; --line: rgba(255,255,255,.08); }
.term { font-size: 28px; font-weight: 700; }
.cat { display: inline-block; margin-top: 4px; padding: 1px 10px; border-radius: 999px; font-size: 13px;
  color: var(--accent); background: var(--sunken); }
hr#answer { border: 0; border-top: 1px solid var(--line); margin: 16px 0; }
h3 { margin: 18px 0 6px; font-size: 13px; letter-spacing: .9px; color: var(--text-3);
  border-left: 3px solid var(--accent); padding-left: 8px; }
a { color: var(--accent); }
pre, code { background: var(--sunken); border-radius: 6px; }
pre { padding: 10px 12px; white-space: pre-wrap; }
blockquote { margin: 0; padding: 6px 12px; border-left: 3px solid var(--line); color: var(--text-2); }
table { border-collapse: collapse; } td, th { border: 1px solid var(--line); padding: 4px 8px; }
.other summary { cursor: pointer; color: var(--text-3); font-size: 14px; margin-top: 14px; }
.source { margin-top: 18px; padding: 8px 12px; border-left: 3px solid var(--line); background: var(--sunken);
  color: var(--text-2); font-size: 15px; }
.source .label { font-size: 12px; color: var(--text-3); }`;

export const ANKI_FRONT = '<div class="term">{{Term}}</div><div class="cat">{{Category}}</div>';
export const ANKI_BACK =
  '{{FrontSide}}<hr id="answer"><div class="body">{{Card}}</div>' +
  '{{#Card (other language)}}<details class="other"><summary>中文 / English</summary>' +
  '{{Card (other language)}}</details>{{/Card (other language)}}' +
  '{{#Source sentence}}<div class="source"><div class="label">出处 · Source</div>{{Source sentence}}</div>' +
  '{{/Source sentence}}';

function deckJson(id, name, mod) {
  return {
    id,
    name,
    mod,
    usn: -1,
    lrnToday: [0, 0],
    revToday: [0, 0],
    newToday: [0, 0],
    timeToday: [0, 0],
    collapsed: false,
    browserCollapsed: false,
    desc: '',
    dyn: 0,
    conf: 1,
    extendNew: 0,
    extendRev: 0,
  };
}

function modelJson(mod) {
  return {
    id: ANKI_MODEL_ID,
    name: ANKI_NOTETYPE,
    type: 0,
    mod,
    usn: -1,
    sortf: 0,
    did: DEFAULT_DECK_ID,
    flds: ANKI_FIELDS.map((name, ord) => ({
      name,
      ord,
      sticky: false,
      rtl: false,
      font: 'Arial',
      size: 20,
      media: [],
    })),
    tmpls: [
      {
        name: 'Card 1',
        ord: 0,
        qfmt: ANKI_FRONT,
        afmt: ANKI_BACK,
        bqfmt: '',
        bafmt: '',
        did: null,
        bfont: '',
        bsize: 0,
      },
    ],
    css: ANKI_CSS,
    latexPre:
      '\\documentclass[12pt]{article}\n\\special{papersize=3in,5in}\n\\usepackage[utf8]{inputenc}\n' +
      '\\usepackage{amssymb,amsmath}\n\\pagestyle{empty}\n\\setlength{\\parindent}{0in}\n\\begin{document}\n',
    latexPost: '\\end{document}',
    latexsvg: false,
    req: [[0, 'any', [0]]],
    tags: [],
    vers: [],
  };
}

const DECK_CONF = {
  id: 1,
  name: 'Default',
  mod: 0,
  usn: 0,
  maxTaken: 60,
  autoplay: true,
  timer: 0,
  replayq: true,
  dyn: false,
  new: { delays: [1, 10], ints: [1, 4, 0], initialFactor: 2500, order: 1, perDay: 20, bury: false },
  rev: { perDay: 200, ease4: 1.3, ivlFct: 1, maxIvl: 36500, hardFactor: 1.2, bury: false },
  lapse: { delays: [10], mult: 0, minInt: 1, leechFails: 8, leechAction: 1 },
};

/**
 * What the shell writes into an Anki package: the collection's `col` row (note type, decks, their
 * options) and the notes with the ids, decks and new-card positions they take. `now` in ms.
 */
export function ankiCollection(notes, now = Date.now()) {
  const mod = Math.floor(now / 1000);
  const decks = { [DEFAULT_DECK_ID]: deckJson(DEFAULT_DECK_ID, 'Default', mod) };
  const deckOf = (name) => {
    const id = ankiDeckId(name);
    decks[id] ??= deckJson(id, name, mod);
    return id;
  };
  deckOf(ANKI_ROOT_DECK);
  // note ids are creation times in ms, as Anki's own are; a taken one moves on to the next free
  const taken = new Set();
  const out = notes.map((n, i) => {
    let id = n.created > 0 ? n.created : now;
    while (taken.has(id)) id++;
    taken.add(id);
    return { id, guid: n.guid, mid: ANKI_MODEL_ID, mod, did: deckOf(n.deck), due: i + 1, fields: n.fields };
  });
  return {
    col: {
      crt: Math.floor(new Date(now).setUTCHours(0, 0, 0, 0) / 1000),
      mod: now,
      conf: {
        activeDecks: [DEFAULT_DECK_ID],
        curDeck: DEFAULT_DECK_ID,
        newSpread: 0,
        collapseTime: 1200,
        timeLim: 0,
        estTimes: true,
        dueCounts: true,
        curModel: ANKI_MODEL_ID,
        nextPos: notes.length + 1,
        sortType: 'noteFld',
        sortBackwards: false,
        addToCur: true,
      },
      models: { [ANKI_MODEL_ID]: modelJson(mod) },
      decks,
      dconf: { 1: DECK_CONF },
    },
    notes: out,
  };
}

// ---- AnkiConnect ----

// A note as AnkiConnect takes it: fields by name.
export const fieldsByName = (note) => Object.fromEntries(ANKI_FIELDS.map((name, i) => [name, note.fields[i]]));

// The note type as AnkiConnect creates it.
export const ankiConnectModel = () => ({
  modelName: ANKI_NOTETYPE,
  inOrderFields: [...ANKI_FIELDS],
  css: ANKI_CSS,
  isCloze: false,
  cardTemplates: [{ Name: 'Card 1', Front: ANKI_FRONT, Back: ANKI_BACK }],
});

/**
 * What sending `notes` does to the notes of the note type already in Anki (`existing`, as
 * AnkiConnect's notesInfo gives them): an entry's note is the one with its Term and Category
 * (one entry per text and category), so a second send, or a send after importing a package,
 * finds it. Resolves to { add, update: [{ id, fields }], same }.
 */
export function ankiConnectPlan(notes, existing) {
  const key = (term, category) => term + '\u0000' + category;
  const byKey = new Map();
  for (const info of existing || []) {
    const f = info?.fields;
    if (!f?.Term || !f?.Category) continue;
    byKey.set(key(f.Term.value, f.Category.value), info);
  }
  const add = [];
  const update = [];
  let same = 0;
  for (const note of notes) {
    const found = byKey.get(key(note.fields[0], note.fields[1]));
    if (!found) {
      add.push(note);
      continue;
    }
    const fields = fieldsByName(note);
    const changed = ANKI_FIELDS.some((name) => (found.fields[name]?.value ?? '') !== fields[name]);
    if (changed) update.push({ id: found.noteId, fields });
    else same++;
  }
  return { add, update, same };
}

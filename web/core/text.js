// Rules that decide what an entry's text is and when two texts name the same entry.

// \s covers the Unicode spaces and line breaks (U+3000 included); NEL is the one break it misses.
const SPACE_RUN = /[\s\u0085]+/g;
const QUOTES = '"\'\u201C\u201D\u2018\u2019';
const LEADING_QUOTES = new RegExp(`^[${QUOTES}]+`);
// Tried only where a run of quotes starts: from inside a long run that does not reach the end,
// every position would rescan the rest of the run.
const TRAILING_QUOTES = new RegExp(`(?<![${QUOTES}])[${QUOTES}]+$`);

export const SOFT_DELIMITERS = new Set(['\r', '\n', ',', '\uFF0C', ';', '\uFF1B', '|', '\t']);
const DELIMITER_RUN = /[\r\n,\uFF0C;\uFF1B|\t]+/;

function asText(value) {
  return value == null ? '' : String(value);
}

// A text normalizeTerm leaves as it is: no space but single blanks inside, no quote at either end.
const NORMAL = new RegExp(`^(?![ ${QUOTES}])(?:[^\\s\u0085]| (?! ))*(?<![ ${QUOTES}])$`);

export function normalizeTerm(value) {
  // most texts are already normal (every stored one is): one test instead of four replacements
  if (typeof value === 'string' && NORMAL.test(value)) return value;
  // One pass only: an inner pair of quotes separated from the outer pair by spaces stays.
  return asText(value).replace(SPACE_RUN, ' ').trim().replace(LEADING_QUOTES, '').replace(TRAILING_QUOTES, '').trim();
}

export function termKey(text, categoryId) {
  return normalizeTerm(text) + '\u0000' + asText(categoryId);
}

export function parseTerms(value) {
  const seen = new Set();
  const terms = [];
  for (const piece of asText(value).split(DELIMITER_RUN)) {
    const term = normalizeTerm(piece);
    if (!term || seen.has(term)) continue;
    seen.add(term);
    terms.push(term);
  }
  return terms;
}

export function hasRiskyChars(text) {
  return /[./]/.test(asText(text));
}

// The sentence of an article a term was found in: where the term first appears, cut at the
// sentence ends around it (Chinese and Western), a line break, a heading or a list item.

// The longest sentence kept; a longer one is cut to a window around the term.
export const SOURCE_SENTENCE_MAX = 300;

const ENDS = new Set(['。', '！', '？', '!', '?', '…']);
// Closing marks that belong to the sentence they follow.
const CLOSERS = new Set(['"', "'", '”', '’', '」', '』', '）', ')', '】', '》']);
const WORD = /[\p{L}\p{N}_]/u;
const LATIN_EDGE = /[A-Za-z0-9]/;
// An English plural ending after a term still counts as the term ("APIs" for "API").
const PLURAL = /^(?:s|es)(?![\p{L}\p{N}_])/u;
// A line's own markup: heading marks, quote marks, list bullets and numbers.
const LINE_MARKUP = /^(?:\s*(?:#{1,6}|>|[-*+•]|\d{1,3}[.)、]|[（(]?\d{1,3}[）)]))+\s+/u;

// Whether a '.' at `i` ends a sentence: closing marks, then white space or the end, and what
// follows is no lower-case word (as after "e.g." or "etc.").
function periodEnds(text, i) {
  let j = i + 1;
  while (CLOSERS.has(text[j])) j++;
  if (j < text.length && !/\s/.test(text[j])) return false;
  while (j < text.length && /[ \t]/.test(text[j])) j++;
  return !/\p{Ll}/u.test(text[j] ?? '');
}

function endsAt(text, i) {
  const c = text[i];
  if (c === '\n') return true;
  if (c === '.') return periodEnds(text, i);
  return ENDS.has(c);
}

// Where `term` first appears in `text` as a word of its own (a Latin term is not matched inside a
// longer word, its plural aside); -1 when it does not.
export function firstIndex(text, term) {
  const want = String(term ?? '').trim();
  if (!want) return -1;
  const hay = text.toLowerCase();
  const needle = want.toLowerCase();
  const checkStart = LATIN_EDGE.test(want[0]);
  const checkEnd = LATIN_EDGE.test(want[want.length - 1]);
  for (let at = hay.indexOf(needle); at !== -1; at = hay.indexOf(needle, at + 1)) {
    const before = text[at - 1];
    const after = text[at + needle.length];
    if (checkStart && before !== undefined && WORD.test(before)) continue;
    if (checkEnd && after !== undefined && WORD.test(after) && !PLURAL.test(text.slice(at + needle.length))) continue;
    return at;
  }
  return -1;
}

// The sentence of `text` in which `term` first appears, its line markup taken off; null when the
// term is not in the text.
export function sentenceOf(text, term) {
  const s = String(text ?? '');
  const at = firstIndex(s, term);
  if (at === -1) return null;
  const length = String(term).trim().length;
  let start = at;
  while (start > 0 && !endsAt(s, start - 1)) start--;
  // a closing mark right after the previous sentence's end belongs to that sentence
  while (start < at && CLOSERS.has(s[start])) start++;
  let end = at + length;
  while (end < s.length && !endsAt(s, end)) end++;
  if (end < s.length && s[end] !== '\n') {
    end++;
    while (end < s.length && ENDS.has(s[end])) end++;
    while (end < s.length && CLOSERS.has(s[end])) end++;
  }
  let sentence = s.slice(start, end);
  const lineStart = start === 0 || s[start - 1] === '\n';
  const lead = sentence.length - sentence.trimStart().length;
  let termAt = at - start - lead;
  sentence = sentence.trim();
  if (lineStart) {
    const markup = LINE_MARKUP.exec(sentence);
    // the markup is taken off only when the term is not part of it
    if (markup && markup[0].length <= termAt) {
      sentence = sentence.slice(markup[0].length);
      termAt -= markup[0].length;
    }
  }
  sentence = sentence.replace(/\s+/g, ' ');
  return cut(sentence, termAt, length);
}

// A sentence longer than the limit, cut around the term with ellipses where it was cut.
function cut(sentence, termAt, length) {
  if (sentence.length <= SOURCE_SENTENCE_MAX) return sentence;
  const room = Math.max(0, SOURCE_SENTENCE_MAX - length);
  let from = Math.max(0, termAt - Math.floor(room / 2));
  const to = Math.min(sentence.length, from + SOURCE_SENTENCE_MAX);
  from = Math.max(0, to - SOURCE_SENTENCE_MAX);
  return (from > 0 ? '…' : '') + sentence.slice(from, to).trim() + (to < sentence.length ? '…' : '');
}

// An address a card may link to: http or https only.
export const linkableUrl = (url) => (typeof url === 'string' && /^https?:\/\/\S+$/i.test(url) ? url : '');

// The source of `term` in a stored article ({ id, title, url, text }), or null when the term is
// not in it.
export function sourceFor(article, term) {
  if (!article || typeof article.text !== 'string') return null;
  const sentence = sentenceOf(article.text, term);
  if (!sentence) return null;
  return {
    sentence,
    articleId: typeof article.id === 'string' ? article.id : '',
    title: typeof article.title === 'string' ? article.title : '',
    url: linkableUrl(article.url),
  };
}

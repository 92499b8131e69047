// Card prompts, the reasoning filter and the split of an answer into its "### " sections.
import { promptFor } from '../core/categories.js';
import { ERR } from './errors.js';

const Q = '"';

export function buildMessages(term, category, lang) {
  const system = (category && promptFor(category, lang)) || '';
  const user =
    lang === 'en'
      ? `Produce the entry for ${Q}${term}${Q} using the system template. Output language: English. ` +
        `If the subject is fictional or unknown, mark it ${Q}[fictional]${Q} in the first heading and ` +
        `still fill the template plausibly. No thinking, no preamble, no notes. ` +
        `The first characters must be ${Q}### ${Q}.`
      : `请按系统提示词的 Markdown 模板，直接输出「${term}」的词条。输出语言：中文。` +
        '若对象为虚构或不存在，请在首个标题注明「[虚构]」并照常按模板填入合理内容。' +
        '禁止任何思考过程、解释、前言或英文备注，第一个字符必须是 ### 标题。';
  return [
    { role: 'system', content: system },
    { role: 'user', content: user },
  ];
}

// Blocks are found by scanning from each "<" with bounded patterns: a lazy `[\s\S]*?` tried from
// every one of thousands of unclosed openings rescans the rest of the answer each time.

// Removes every block that `opening` (sticky, the block's name in group 1) starts, up to the next
// ">", through the nearest closing tag of the same name; unclosed openings stay.
function removeBlocks(text, opening) {
  let out = '';
  let kept = 0;
  let gt = -1; // the first ">" at or after the opening last tried
  const unclosed = new Set(); // names with no closing tag after the point reached
  for (let at = text.indexOf('<'); at !== -1; at = text.indexOf('<', at + 1)) {
    opening.lastIndex = at;
    const m = opening.exec(text);
    if (!m) continue;
    if (gt < at + m[0].length) gt = text.indexOf('>', at + m[0].length);
    if (gt === -1) break; // no later opening can end either
    const name = m[1].toLowerCase();
    if (unclosed.has(name)) continue;
    const closing = new RegExp(`</${name}\\s*>`, 'gi');
    closing.lastIndex = gt + 1;
    const c = closing.exec(text);
    if (!c) {
      unclosed.add(name);
      continue;
    }
    out += text.slice(kept, at);
    kept = c.index + c[0].length;
    at = kept - 1;
  }
  return kept === 0 ? text : out + text.slice(kept);
}

// Cuts the text at the first opening that `opening` (sticky) starts and a ">" ends.
function cutAtOpening(text, opening) {
  for (let at = text.indexOf('<'); at !== -1; at = text.indexOf('<', at + 1)) {
    opening.lastIndex = at;
    const m = opening.exec(text);
    if (!m) continue;
    return text.indexOf('>', at + m[0].length) === -1 ? text : text.slice(0, at);
  }
  return text;
}

const named = (name) => new RegExp(`<(${name})(?=[\\s>])`, 'iy');

const THINKING_PASSES = [
  // any tag whose name begins with "think", closed by the nearest </think>
  (s) => removeBlocks(s, /<(think)/iy),
  ...['reasoning', 'reflection', 'thinking', 'thought'].map((name) => (s) => removeBlocks(s, named(name))),
  // a block cut off before its closing tag (a truncated answer) runs to the end
  (s) => cutAtOpening(s, /<think/iy),
];

export function stripThinking(text) {
  let out = text == null ? '' : String(text);
  for (const pass of THINKING_PASSES) out = pass(out);
  return out.trim();
}

// What a streaming answer shows so far without its reasoning: finished blocks go, and an open
// one hides the rest of the text until it closes.
export function hideLiveThinking(text) {
  const s = removeBlocks(text == null ? '' : String(text), /<(think|reasoning|reflection|thinking)(?=[\s>/])/iy);
  return cutAtOpening(s, /<(?:think|reasoning|thinking)(?=[\s>/])/iy);
}

// What the model has really written so far: no thinking, no preamble before the first heading,
// no Markdown marks.
export function cleanStream(raw) {
  let s = hideLiveThinking(raw);
  const at = s.indexOf('### ');
  if (at > 0) s = s.slice(at);
  s = s
    .replace(/^#{1,6}[ \t]*/gm, '')
    .replace(/\*\*/g, '')
    .replace(/`/g, '');
  return s.trim();
}

export function parseSections(text) {
  const clean = stripThinking(text);
  const start = clean.indexOf('### ');
  if (start < 0) return { fields: {}, error: ERR.noTemplate };
  const fields = {};
  for (const piece of clean.slice(start).split(/###\s+/)) {
    if (!piece.trim()) continue;
    const nl = piece.indexOf('\n');
    const title = (nl < 0 ? piece : piece.slice(0, nl)).trim().replace(/^#+\s*/, '');
    const content = nl < 0 ? '' : piece.slice(nl + 1).trim();
    if (title && content) fields[title] = content;
  }
  if (Object.keys(fields).length === 0) return { fields: {}, error: ERR.parse };
  return { fields, error: null };
}

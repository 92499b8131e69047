// Card prompts, the reasoning filter and the split of an answer into its "### " sections.
import { promptFor } from '../core/categories.js';
import { ERR } from './errors.js';

const Q = '"';

export function buildMessages(term, category, lang) {
  const system = (category && promptFor(category, lang)) || '';
  const user = lang === 'en'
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

const blockOf = (name) => new RegExp(`<${name}(?:\\s[^>]*)?>[\\s\\S]*?<\\/${name}\\s*>`, 'gi');

const THINKING_BLOCKS = [
  // any tag whose name begins with "think", closed by the nearest </think>
  /<think[^>]*>[\s\S]*?<\/think\s*>/gi,
  blockOf('reasoning'),
  blockOf('reflection'),
  blockOf('thinking'),
  blockOf('thought'),
  // a block cut off before its closing tag (a truncated answer) runs to the end
  /<think[^>]*>[\s\S]*$/i,
];

export function stripThinking(text) {
  let out = text == null ? '' : String(text);
  for (const re of THINKING_BLOCKS) out = out.replace(re, '');
  return out.trim();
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

// Translation, term extraction, and the relay's page-fetch and allowance services.
import { ERR, LLMError, classifyError } from './errors.js';
import { stripThinking } from './prompts.js';
import { relayCandidates } from './route.js';
import { streamTerm } from './stream.js';
import { platform } from './platform.js';
import { MAX_ARTICLE_CHARS } from '../core/articles.js';

export { MAX_ARTICLE_CHARS };
const MAX_TERM_CHARS = 40;
const MAX_TERM_WORDS = 4;
const MAX_GLOSS_CHARS = 60;

const Q = '"';
const chars = (s) => Array.from(s).length;
const cutChars = (s, n) => Array.from(s).slice(0, n).join('');
// cut by UTF-16 length like the rest of the page, but never through a surrogate pair
function cutText(s, n) {
  if (s.length <= n) return s;
  const code = s.charCodeAt(n - 1);
  return s.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
}

export function buildTranslateMessages(fields, toLang, targetHeadings) {
  const en = toLang === 'en';
  const source = Object.entries(fields || {})
    .map(([heading, text]) => `### ${heading}\n${text}`)
    .join('\n\n');
  const headings = Array.isArray(targetHeadings) ? targetHeadings : [];
  // without a fixed list the model renames headings and the field labels no longer match
  const rule = headings.length
    ? '\n\n' +
      (en
        ? 'Use EXACTLY these headings, in this order, with no additions or renames: '
        : '标题必须严格使用下面这几个，顺序不变，不得新增或改名：') +
      headings.join(' | ')
    : '';
  const system =
    (en
      ? 'You are a professional translator for a technical glossary. Translate faithfully; keep code, ' +
        'product names and acronyms unchanged. Output ONLY the translated Markdown, with exactly the same ' +
        'heading structure (translate the headings too). No thinking, no commentary, no notes. ' +
        `Start immediately with ${Q}### ${Q}.`
      : '你是技术词典的专业译者。忠实翻译；代码、产品名、缩写保持原样。只输出翻译后的 Markdown，' +
        '标题层级与数量必须和原文完全一致（标题也要翻译）。禁止任何思考过程、解释、前言或备注，第一个字符必须是 ### 标题。') +
    rule;
  const user =
    (en
      ? 'Translate the following glossary entry into English, keeping the same headings:'
      : '把下面这条词条翻译成中文，标题结构保持一致：') +
    rule +
    '\n\n' +
    source;
  return [
    { role: 'system', content: system },
    { role: 'user', content: user },
  ];
}

export function translateFields({ fields, toLang, targetHeadings, config, secret, onDelta, signal } = {}) {
  return streamTerm({
    messages: buildTranslateMessages(fields, toLang, targetHeadings),
    config,
    secret,
    onDelta,
    signal,
    temperature: 0.2,
  });
}

export function buildExtractMessages(article, categoryLabel, max) {
  const system = [
    '你是术语抽取助手。从用户给的文章里，找出最值得收录进知识库的术语。',
    '',
    '只挑这些：专业名词、技术缩写、产品/公司名、行业黑话、读者可能不熟悉的专有概念。',
    '跳过这些：日常词汇、泛泛的动词名词（如「系统」「问题」「方法」「使用」）、普通人名。',
    '',
    '输出格式（严格遵守，不要在行首加 - * 1. 之类的符号）：',
    '术语 | 一句话说明它的意思（不超过 22 个字）',
    '',
    `一行一个，最多 ${max} 行。不要编号、不要 Markdown、不要任何前后缀。`,
    '禁止输出思考过程、分析过程或任何说明文字 —— 第一个字符就必须是术语本身。',
    '如果文章里确实没有值得收录的术语，只输出：NONE',
  ].join('\n');
  const text = cutText(article == null ? '' : String(article), MAX_ARTICLE_CHARS);
  const user = `文章内容：\n【文章开始】\n${text}\n【文章结束】`;
  return [
    { role: 'system', content: system },
    { role: 'user', content: user },
  ];
}

const BULLET_RE = /^[-*•·\d.、)\]]+\s*/;
// Runs of spaces and quotes are only entered where they start: from inside a long run every
// position would rescan the rest of it.
const BAR_RE = /(?<!\s)\s*[|｜]\s*/;
const DASH_OR_COLON_RE = /(?<!\s)\s+[-–—]\s+|(?<!\s)\s*：\s*/;
const EDGE_QUOTES_RE = /^["'“”]+|(?<!["'“”])["'“”]+$/g;
const CJK_PUNCT_RE = /[。，、；！？]/g;

export function parseExtracted(text) {
  const out = [];
  const seen = new Set();
  for (const rawLine of stripThinking(text).split('\n')) {
    const line = rawLine.trim().replace(BULLET_RE, '');
    if (!line) continue;
    if (/^none$/i.test(line)) break;
    let parts = line.split(BAR_RE);
    // prose has no separator, so this drops most reasoning the model leaks
    if (parts.length < 2) parts = line.split(DASH_OR_COLON_RE);
    if (parts.length < 2) continue;
    const term = parts[0].trim().replace(EDGE_QUOTES_RE, '').replace(CJK_PUNCT_RE, '');
    const gloss = cutChars(parts.slice(1).join(' ').trim(), MAX_GLOSS_CHARS);
    if (!term || chars(term) > MAX_TERM_CHARS) continue;
    if (term.trim().split(/\s+/).length > MAX_TERM_WORDS) continue;
    const folded = term.toLowerCase();
    if (seen.has(folded)) continue;
    seen.add(folded);
    out.push({ term, gloss });
  }
  return out;
}

export async function extractTerms({ article, categoryLabel, max, config, secret, onDelta, signal } = {}) {
  const res = await streamTerm({
    messages: buildExtractMessages(article, categoryLabel, max),
    config,
    secret,
    onDelta,
    signal,
    temperature: 0.2,
    maxTokens: 1600,
  });
  return { raw: res.raw, terms: parseExtracted(res.raw), usage: res.usage, ms: res.ms };
}

const deviceHeaders = (config) => ({ 'X-Device-Id': config?.deviceId || '' });

async function readJson(res) {
  try {
    return await res.json();
  } catch {
    return null;
  }
}

export async function fetchArticle({ url, config, signal } = {}) {
  const candidates = relayCandidates(config);
  if (candidates.length === 0) throw new LLMError(ERR.unreachable, 'no relay configured');
  let last = null;
  for (const base of candidates) {
    let res;
    try {
      res = await platform.fetch(`${base}/fetch?url=${encodeURIComponent(url ?? '')}`, {
        headers: deviceHeaders(config),
        signal,
      });
    } catch (err) {
      last = err;
      continue;
    }
    const data = await readJson(res);
    if (!(res.status >= 200 && res.status <= 299)) {
      // another relay would refuse the same page, so the answer is final
      const message = data?.error?.message;
      throw new LLMError(
        res.status === 429 ? ERR.rate : ERR.server,
        typeof message === 'string' && message ? message : `HTTP ${res.status}`,
        res.status,
      );
    }
    if (!data || !data.text) throw new LLMError(ERR.server, 'empty body');
    return data;
  }
  throw classifyError(last);
}

export async function fetchUsage(config) {
  for (const base of relayCandidates(config)) {
    try {
      const res = await platform.fetch(`${base}/health`, { cache: 'no-store', headers: deviceHeaders(config) });
      const data = await res.json();
      if (data && data.device != null && typeof data.device === 'object') return data.device;
    } catch {
      // any failure moves on to the next relay
    }
  }
  return null;
}

export function isAccurateUsage(u) {
  if (!u || u.total_tokens == null || u.prompt_tokens == null || u.completion_tokens == null) return false;
  return u.prompt_tokens + u.completion_tokens === u.total_tokens;
}

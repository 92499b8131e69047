// Safe Markdown subset for card sections: the source is escaped first, and only the
// whitelisted constructs below ever become markup.
import { escapeHtml } from './util.js';

const BLANK = /^\s*$/;
const FENCE_OPEN = /^\s*```([\p{L}\p{N}_]*)\s*$/u;
const FENCE_CLOSE = /^\s*```\s*$/;
// The rest of the line is taken whole: with `(.*)$`, a line separator (U+2028) in a long line
// made every backtracking step rescan the line.
const HEADING = /^(#{1,6})\s+([^]*)$/;
const RULE = /^\s*(?:-{3,}|\*{3,}|_{3,})\s*$/;
const QUOTE = /^\s*>/;
const LIST = /^\s*([-*+]|\d+[.)])\s+([^]*)$/;
// A paragraph stops before a line that starts another block (checked after optional spaces).
const PARA_BREAK = /^\s*(?:```|#{1,6}\s|>|[-*+]\s|\d+[.)]\s)/;

const SAFE_SCHEME = /^(?:https?|mailto):/i;

// "<" never survives escaping, so these placeholders cannot collide with text.
const CODE_MARK = (n) => `<c${n}>`;
const LINK_MARK = (n) => `<l${n}>`;

// One or more cells of optional spaces, an optional colon, two or more hyphens, an optional
// colon and optional spaces, between optional outer bars. Checked cell by cell: as one pattern,
// its neighbouring runs of spaces backtrack against each other on a long line of spaces.
const SEP_CELL = /^:?-{2,}:?$/;

function isTableSeparator(line) {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|')) s = s.slice(0, -1);
  return s.split('|').every((cell) => SEP_CELL.test(cell.trim()));
}

const SPACE = /\s/;

// Every "[label](address)" replaced by `link(label, address)`: "[", a label without "]", "](",
// an address without ")" or white space, ")". Found by scanning: as one global pattern, each
// "[" of a long run that never closes would rescan the rest of the text.
function replaceLinks(s, link) {
  let out = '';
  let kept = 0;
  let addressFrom = -1; // where the last address scan began, and where it stopped
  let addressStop = -1;
  for (let at = s.indexOf('['); at !== -1;) {
    const close = s.indexOf(']', at + 1);
    if (close === -1) break; // no later "[" has a "]" to close it either
    const from = close + 2;
    if (close > at + 1 && s[close + 1] === '(') {
      if (!(from >= addressFrom && from <= addressStop)) {
        addressFrom = from;
        addressStop = from;
        while (addressStop < s.length && s[addressStop] !== ')' && !SPACE.test(s[addressStop])) addressStop++;
      }
      if (addressStop > from && s[addressStop] === ')') {
        out += s.slice(kept, at) + link(s.slice(at + 1, close), s.slice(from, addressStop));
        kept = addressStop + 1;
        at = s.indexOf('[', kept);
        continue;
      }
    }
    // every "[" before this "]" shares it, and with it the same failing address
    at = s.indexOf('[', close + 1);
  }
  return kept === 0 ? s : out + s.slice(kept);
}

function emphasis(s) {
  return s
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
    .replace(/(?<!\*)\*([^*\n]+)\*(?!\*)/g, '<em>$1</em>')
    .replace(/~~([^~]+)~~/g, '<del>$1</del>');
}

export function renderInline(text) {
  let s = escapeHtml(text);
  const codes = [];
  s = s.replace(/`([^`]+)`/g, (_, code) => {
    codes.push(code);
    return CODE_MARK(codes.length - 1);
  });
  // Finished anchors are set aside too, so emphasis can never reach into an href.
  const links = [];
  s = replaceLinks(s, (label, addr) => {
    const url = addr.replace(/&amp;/g, '&');
    if (!SAFE_SCHEME.test(url)) return label;
    links.push(`<a href="${escapeHtml(url)}" target="_blank" rel="noopener noreferrer">${emphasis(label)}</a>`);
    return LINK_MARK(links.length - 1);
  });
  s = emphasis(s);
  s = s.replace(/<l(\d+)>/g, (_, i) => links[+i]);
  return s.replace(/<c(\d+)>/g, (_, i) => `<code>${codes[+i]}</code>`);
}

function splitRow(line) {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|')) s = s.slice(0, -1);
  return s.split('|').map((c) => c.trim());
}

function renderTable(headLine, bodyLines) {
  const head = splitRow(headLine);
  const th = head.map((c) => `<th>${renderInline(c)}</th>`).join('');
  const rows = bodyLines
    .map((line) => {
      const cells = splitRow(line);
      const tds = head.map((_, i) => `<td>${renderInline(cells[i] ?? '')}</td>`).join('');
      return `<tr>${tds}</tr>`;
    })
    .join('');
  return `<div class="md-table-wrap"><table class="md-table"><thead><tr>${th}</tr></thead><tbody>${rows}</tbody></table></div>`;
}

export function renderMarkdown(source) {
  const lines = String(source ?? '')
    .replace(/\r\n?/g, '\n')
    .split('\n');
  let out = '';
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (BLANK.test(line)) {
      i++;
      continue;
    }

    const fence = FENCE_OPEN.exec(line);
    if (fence) {
      const body = [];
      i++;
      while (i < lines.length && !FENCE_CLOSE.test(lines[i])) body.push(lines[i++]);
      i++; // closing fence, or past the end
      const lang = fence[1] ? ` data-lang="${escapeHtml(fence[1])}"` : '';
      out += `<pre class="md-pre"${lang}><code>${escapeHtml(body.join('\n'))}</code></pre>`;
      continue;
    }

    const heading = HEADING.exec(line);
    if (heading) {
      const n = heading[1].length;
      out += `<h${n} class="md-h${n}">${renderInline(heading[2])}</h${n}>`;
      i++;
      continue;
    }

    if (RULE.test(line)) {
      out += '<hr class="md-hr">';
      i++;
      continue;
    }

    if (line.includes('|') && i + 1 < lines.length && isTableSeparator(lines[i + 1])) {
      const body = [];
      let j = i + 2;
      while (j < lines.length && lines[j].includes('|') && !BLANK.test(lines[j])) body.push(lines[j++]);
      out += renderTable(line, body);
      i = j;
      continue;
    }

    if (QUOTE.test(line)) {
      const parts = [];
      while (i < lines.length && QUOTE.test(lines[i])) parts.push(lines[i++].replace(/^\s*>\s?/, ''));
      out += `<blockquote class="md-quote">${renderInline(parts.join(' '))}</blockquote>`;
      continue;
    }

    const item = LIST.exec(line);
    if (item) {
      const tag = /^\d/.test(item[1]) ? 'ol' : 'ul';
      let lis = '';
      let m;
      while (i < lines.length && (m = LIST.exec(lines[i]))) {
        lis += `<li>${renderInline(m[2])}</li>`;
        i++;
      }
      out += `<${tag} class="md-list">${lis}</${tag}>`;
      continue;
    }

    const para = [line];
    i++;
    while (i < lines.length && !BLANK.test(lines[i]) && !PARA_BREAK.test(lines[i])) para.push(lines[i++]);
    out += `<p class="md-p">${renderInline(para.join('\n')).replace(/\n/g, '<br>')}</p>`;
  }
  return out;
}

// What the card HTML of an Anki note may hold: the tags and attributes the page's Markdown renderer
// emits (and the section headings around them), nothing that runs.
const TAGS = new Set([
  'a',
  'blockquote',
  'br',
  'code',
  'del',
  'div',
  'em',
  'hr',
  'li',
  'ol',
  'ul',
  'p',
  'pre',
  'strong',
]);
for (const tag of ['table', 'tbody', 'td', 'th', 'thead', 'tr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6']) TAGS.add(tag);
const ATTRIBUTES = new Set(['class', 'data-lang', 'href', 'rel', 'target', 'style', 'start']);

// The faults of `html`: unknown tags, unknown or event attributes, addresses that are no web link.
export function htmlFaults(html) {
  const faults = [];
  for (const m of String(html).matchAll(/<\/?([A-Za-z][A-Za-z0-9-]*)([^>]*)>/g)) {
    const tag = m[1].toLowerCase();
    if (!TAGS.has(tag)) faults.push(`tag <${tag}>`);
    for (const a of m[2].matchAll(/([^\s=/]+)\s*(?:=\s*("[^"]*"|'[^']*'|[^\s>]+))?/g)) {
      const name = a[1].toLowerCase();
      if (!ATTRIBUTES.has(name)) faults.push(`attribute ${name} on <${tag}>`);
      const value = (a[2] || '').replace(/^["']|["']$/g, '');
      if (name === 'href' && !/^(?:https?|mailto):/i.test(value)) faults.push(`href ${value}`);
    }
  }
  if (/<(?!\/?[A-Za-z])/.test(html)) faults.push('a "<" that is no tag');
  return faults;
}

// Markdown + term links in a real DOM: where links may appear, and an XSS corpus that must stay inert.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveWeb } from '../support/web-server.js';
import { launch } from './support/browser.js';

let srv;
let browser;
let page;
before(async () => {
  // A bare page on the same origin: the modules alone, no application around them.
  srv = await serveWeb({ routes: { '/lab.html': { body: '<!DOCTYPE html><meta charset="utf-8"><link rel="icon" href="data:,"><body></body>' } } });
  browser = await launch();
  page = await browser.open(`${srv.url}/lab.html`);
  await page.evaluate(async () => {
    window.md = await import('/core/markdown.js');
    window.lk = { ...(await import('/core/linker.js')), ...(await import('/ui/linkify.js')) };
  });
});
after(async () => { await browser?.close(); await srv?.close(); });

test('linkify: links every occurrence, never inside links, code, headings, buttons or text areas', async () => {
  const out = await page.evaluate(() => {
    const glossary = [{ id: 'a', term: '解耦' }, { id: 'b', term: 'ReAct' }, { id: 'self', term: '向量' }];
    const root = document.createElement('div');
    root.innerHTML = window.md.renderMarkdown([
      '### 解耦', '解耦让 ReAct 更好；再说一次解耦。', '**解耦** 与 *ReAct*', '`解耦` [解耦](https://x.org)',
      '```', 'ReAct 解耦', '```', '- 向量 与 解耦', '| 解耦 | x |', '|--|--|', '| ReAct | 解耦 |', '> 引用 ReAct',
    ].join('\n'));
    const btn = document.createElement('button');
    btn.textContent = '解耦';
    const area = document.createElement('textarea');
    area.textContent = '解耦';
    const blank = document.createTextNode('   ');
    root.append(btn, area, blank);
    document.body.append(root);
    const made = window.lk.linkify(root, window.lk.buildMatcher(glossary, 'self'));
    const links = [...root.querySelectorAll('a.term-link')];
    return {
      made,
      count: links.length,
      attrs: links.slice(0, 2).map((a) => [a.getAttribute('href'), a.dataset.termId, a.title, a.textContent]),
      parents: [...new Set(links.map((a) => a.parentElement.tagName))].sort(),
      inside: ['h3', 'code', 'pre', 'a:not(.term-link)', 'button', 'textarea'].map((sel) => [sel, [...root.querySelectorAll(sel)].some((el) => el.querySelector('.term-link'))]),
      textIntact: root.querySelector('.md-p').textContent,
      selfLinked: links.some((a) => a.dataset.termId === 'self'),
      blankKept: blank.isConnected,
    };
  });
  assert.equal(out.made, out.count);
  assert.equal(out.count, 10);
  assert.deepEqual(out.attrs, [['#', 'a', '解耦', '解耦'], ['#', 'b', 'ReAct', 'ReAct']]);
  assert.deepEqual(out.parents, ['BLOCKQUOTE', 'EM', 'LI', 'P', 'STRONG', 'TD', 'TH']);
  assert.deepEqual(out.inside.filter(([, hit]) => hit), [], 'no term link inside excluded elements');
  assert.equal(out.textIntact, '解耦让 ReAct 更好；再说一次解耦。解耦 与 ReAct解耦 解耦', 'linking keeps the text');
  assert.equal(out.selfLinked, false, 'the entry shown is never linked');
  assert.equal(out.blankKept, true);
});

test('linkify: missing root or matcher changes nothing', async () => {
  const out = await page.evaluate(() => {
    const root = document.createElement('div');
    root.innerHTML = '<p>解耦</p>';
    return [window.lk.linkify(null, () => []), window.lk.linkify(root, null), window.lk.linkify(root, 'x'), root.innerHTML];
  });
  assert.deepEqual(out, [0, 0, 0, '<p>解耦</p>']);
});

// Each line is one card section; together they try every way in that the renderer must close.
const XSS = [
  '<script>window.__xss=1</script>',
  '<img src=x onerror="window.__xss=2">',
  '<svg/onload=window.__xss=3>',
  '"><iframe srcdoc="<script>parent.__xss=4</script>">',
  '<a href="javascript:window.__xss=5">x</a>',
  '[a](javascript:window.__xss=6)',
  '[a](JaVaScRiPt:window.__xss=7)',
  '[a]( javascript:window.__xss=8)',
  '[a](java\tscript:window.__xss=9)',
  '[a](javascript&#58;window.__xss=10)',
  '[a](&#106;avascript:window.__xss=11)',
  '[a](&#x6A;avascript:window.__xss=12)',
  '[a](data:text/html;base64,PHNjcmlwdD5wYXJlbnQuX194c3M9MTM8L3NjcmlwdD4=)',
  '[a](DATA:text/html,<script>parent.__xss=14</script>)',
  '[a](vbscript:msgbox(15))',
  '[a](VBScript:x)',
  '[a](//evil.example/16)',
  '[a](http://x"onmouseover="window.__xss=17)',
  "[a](https://x'onfocus='window.__xss=18'autofocus=')",
  '[a](https://x&quot;onclick=&quot;window.__xss=19)',
  '[[a](javascript:window.__xss=20)](https://ok.example)',
  '[a[b](javascript:window.__xss=21)]',
  '[x](https://ok.example)(javascript:window.__xss=22)',
  '[<img src=x onerror=window.__xss=23>](https://ok.example)',
  '`<img src=x onerror=window.__xss=24>`',
  '```html\n<script>window.__xss=25</script>\n```',
  '| <svg onload=window.__xss=26> | b |\n|--|--|\n| [c](javascript:window.__xss=27) | d |',
  '> <style>*{}</style><script>window.__xss=28</script>',
  '- <object data="javascript:window.__xss=29">',
  '**<b onclick=window.__xss=30>b</b>**',
  '~~[a](javascript:window.__xss=31)~~',
  '&lt;script&gt;window.__xss=32&lt;/script&gt;',
  '&#60;img src=x onerror=window.__xss=33&#62;',
  '[a](mailto:x@y.z?subject=<script>window.__xss=34</script>)',
  '[a](https://ok.example/?q=<img/src/onerror=window.__xss=35>)',
  '# <img src=x onerror=window.__xss=36>',
  '<math><mtext><table><mglyph><style><img src=x onerror=window.__xss=37>',
  '<!--<img src="--><img src=x onerror=window.__xss=38>-->',
  '<base href="javascript:window.__xss=39//">',
  '[ReAct](https://ok.example) ReAct <a onmouseover=window.__xss=40>ReAct</a>',
];

test('XSS corpus through renderMarkdown + linkify: nothing runs, no handler, no unsafe address', async () => {
  const out = await page.evaluate(async (corpus) => {
    window.__xss = 0;
    const matcher = window.lk.buildMatcher([{ id: 'r', term: 'ReAct' }, { id: 's', term: 'script' }, { id: 'x', term: 'xss' }]);
    const root = document.createElement('div');
    document.body.append(root);
    for (const src of corpus) {
      const section = document.createElement('div');
      section.className = 'field-body';
      section.innerHTML = window.md.renderMarkdown(src);
      window.lk.linkify(section, matcher);
      root.append(section);
    }
    // Give loads, errors and handlers a chance to fire; hover and focus everything.
    for (const el of root.querySelectorAll('*')) {
      el.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
      el.dispatchEvent(new FocusEvent('focus'));
    }
    for (const a of root.querySelectorAll('a:not([href^="http"]):not([href^="mailto"])')) a.click();
    await new Promise((r) => setTimeout(r, 300));
    const all = [...root.querySelectorAll('*')];
    return {
      ran: window.__xss,
      tags: [...new Set(all.map((e) => e.tagName.toLowerCase()))].sort(),
      handlers: all.flatMap((e) => [...e.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${e.tagName}:${a.name}`)),
      attrs: [...new Set(all.flatMap((e) => [...e.attributes].map((a) => a.name)))].sort(),
      hrefs: all.filter((e) => e.hasAttribute('href')).map((e) => [e.className, e.getAttribute('href')]),
      srcs: all.filter((e) => e.hasAttribute('src') || e.hasAttribute('srcdoc') || e.hasAttribute('data')).length,
      termLinks: root.querySelectorAll('a.term-link').length,
      safeLinks: root.querySelectorAll('a[target="_blank"][rel="noopener noreferrer"]').length,
    };
  }, XSS);
  assert.equal(out.ran, 0, 'no injected script ran');
  assert.deepEqual(out.handlers, []);
  assert.equal(out.srcs, 0);
  const allowedTags = ['a', 'blockquote', 'br', 'code', 'del', 'div', 'em', 'h1', 'li', 'p', 'pre', 'strong', 'table', 'tbody', 'td', 'th', 'thead', 'tr', 'ul'];
  assert.deepEqual(out.tags.filter((t) => !allowedTags.includes(t)), []);
  assert.deepEqual(out.attrs.filter((a) => !['class', 'data-lang', 'data-term-id', 'href', 'rel', 'target', 'title'].includes(a)), []);
  for (const [cls, href] of out.hrefs) {
    if (cls === 'term-link') assert.equal(href, '#');
    else assert.match(href, /^(https?|mailto):/i, href);
  }
  assert.ok(out.safeLinks >= 5, 'real web links still work');
  assert.ok(out.termLinks >= 2, 'term links are still made in plain text');
});

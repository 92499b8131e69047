import { test } from 'node:test';
import assert from 'node:assert/strict';
import { renderMarkdown } from '../core/markdown.js';

const md = (s) => renderMarkdown(s);

test('blocks: every rule renders its element', () => {
  const cases = [
    ['blank only', '  \n\t\n', ''],
    ['heading levels', '# a\n###### f', '<h1 class="md-h1">a</h1><h6 class="md-h6">f</h6>'],
    ['heading keeps trailing hashes', '## a ##', '<h2 class="md-h2">a ##</h2>'],
    ['seven hashes are text', '####### x', '<p class="md-p">####### x</p>'],
    ['indented heading is text', ' # x', '<p class="md-p"> # x</p>'],
    ['rule kinds', '---\n  ***  \n___', '<hr class="md-hr"><hr class="md-hr"><hr class="md-hr">'],
    ['quote lines joined', '> a\n>b\n  > c', '<blockquote class="md-quote">a b c</blockquote>'],
    ['unordered list', '- a\n- b', '<ul class="md-list"><li>a</li><li>b</li></ul>'],
    ['ordered list counts from 1 whatever the digits', '3. a\n7) b', '<ol class="md-list"><li>a</li><li>b</li></ol>'],
    ['mixed markers keep the first kind', '- a\n2. b\n+ c', '<ul class="md-list"><li>a</li><li>b</li><li>c</li></ul>'],
    ['indentation does not nest', '- a\n    - b', '<ul class="md-list"><li>a</li><li>b</li></ul>'],
    ['paragraph lines joined by br', 'a\nb', '<p class="md-p">a<br>b</p>'],
    ['blank line splits paragraphs', 'a\n\nb', '<p class="md-p">a</p><p class="md-p">b</p>'],
    ['paragraph stops at a list line', 'a\n- b', '<p class="md-p">a</p><ul class="md-list"><li>b</li></ul>'],
    ['paragraph stops at an indented heading line', 'a\n  ## b', '<p class="md-p">a</p><p class="md-p">  ## b</p>'],
    ['rule after a paragraph line joins it', 'a\n---', '<p class="md-p">a<br>---</p>'],
    ['CRLF and CR', 'a\r\nb\rc', '<p class="md-p">a<br>b<br>c</p>'],
    ['nothing is empty text', undefined, ''],
    ['null is empty text', null, ''],
    ['numbers are text', 42, '<p class="md-p">42</p>'],
  ];
  for (const [name, src, want] of cases) assert.equal(md(src), want, name);
});

test('code blocks: escaped, language word, unterminated, bad language word', () => {
  assert.equal(
    md('```js\n<script>alert(1)</script>\n**x**\n```\nafter'),
    '<pre class="md-pre" data-lang="js"><code>&lt;script&gt;alert(1)&lt;/script&gt;\n**x**</code></pre><p class="md-p">after</p>',
  );
  assert.equal(md('  ```  \na'), '<pre class="md-pre"><code>a</code></pre>', 'bare fence, runs to the end');
  assert.equal(md('x\n```\ny\nz'), '<p class="md-p">x</p><pre class="md-pre"><code>y\nz</code></pre>');
  // A fence with "+" in its word is paragraph text; rendering still ends.
  assert.equal(md('```c++\nint a;'), '<p class="md-p">```c++<br>int a;</p>');
  assert.equal(
    md('```c++\nint a;\n```\nq'),
    '<p class="md-p">```c++<br>int a;</p><pre class="md-pre"><code>q</code></pre>',
  );
});

test('tables: header, body, cell count, separators', () => {
  assert.equal(
    md('| 列1 | 列2 |\n| --- | --- |\n| x | y |'),
    '<div class="md-table-wrap"><table class="md-table"><thead><tr><th>列1</th><th>列2</th></tr></thead>' +
      '<tbody><tr><td>x</td><td>y</td></tr></tbody></table></div>',
  );
  const t = md('a|b\n:--|--:\n1|\n1|2|3\n\nafter');
  assert.match(
    t,
    /<tbody><tr><td>1<\/td><td><\/td><\/tr><tr><td>1<\/td><td>2<\/td><\/tr><\/tbody>/,
    'padding and dropping cells',
  );
  assert.ok(t.endsWith('<p class="md-p">after</p>'), 'a blank line ends the table');
  // A line without a bar ends the body even without a blank line.
  assert.match(md('a|b\n--|--\nx|y\nplain'), /<\/table><\/div><p class="md-p">plain<\/p>$/);
  assert.match(md('a|b\n--|--\n`x|y`|z'), /<td>`x<\/td><td>y`<\/td>/, 'a bar inside a code span still splits');
  assert.equal(md('a|b\n-|-'), '<p class="md-p">a|b<br>-|-</p>', 'a single hyphen is no separator');
  assert.match(md('x **y** | `z`\n---|---'), /<th>x <strong>y<\/strong><\/th><th><code>z<\/code><\/th>/);
  assert.equal(
    md('para\na|b\n--|--'),
    '<p class="md-p">para<br>a|b<br>--|--</p>',
    'a table right after a paragraph line joins it',
  );
});

test('inline: order of code, links, bold, italic, strike', () => {
  const cases = [
    ['bold', '这是**定义**', '这是<strong>定义</strong>'],
    ['italic', 'a *b* c', 'a <em>b</em> c'],
    ['underscore never emphasises', '_a_ __b__', '_a_ __b__'],
    ['strike', '~~x~~', '<del>x</del>'],
    ['code span keeps markers', '`**a** <b>`', '<code>**a** &lt;b&gt;</code>'],
    ['code span with less-than', '`a<b`', '<code>a&lt;b</code>'],
    ['double backticks are not a span', '``', '``'],
    ['italic does not cross a line feed', '*a\nb*', '*a<br>b*'],
    ['unmatched markers stay', '**a *b ~~c', '**a *b ~~c'],
    [
      'link',
      '[x](https://e.org/a?b=1&c=2)',
      '<a href="https://e.org/a?b=1&amp;c=2" target="_blank" rel="noopener noreferrer">x</a>',
    ],
    [
      'mailto link, any case',
      '[m](MAILTO:a@b.c)',
      '<a href="MAILTO:a@b.c" target="_blank" rel="noopener noreferrer">m</a>',
    ],
    ['script link keeps label only', '[click](javascript:alert(1))', 'click)'],
    [
      'emphasis inside a label',
      '[**b** *i*](http://x)',
      '<a href="http://x" target="_blank" rel="noopener noreferrer"><strong>b</strong> <em>i</em></a>',
    ],
    [
      'emphasis never reaches the href',
      '[a](http://x/**y**/~~z~~)',
      '<a href="http://x/**y**/~~z~~" target="_blank" rel="noopener noreferrer">a</a>',
    ],
    ['link inside code stays code', '`[a](http://x)`', '<code>[a](http://x)</code>'],
    ['address with a space is no link', '[a](http://x y)', '[a](http://x y)'],
    ['html is text', '<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
  ];
  for (const [name, src, inner] of cases) assert.equal(md(src), `<p class="md-p">${inner}</p>`, name);
});

test('listed edge cases', () => {
  assert.equal(
    md('### 定义\n这是**定义**'),
    '<h3 class="md-h3">定义</h3><p class="md-p">这是<strong>定义</strong></p>',
  );
  const bad = md('[x](javascript:alert(1)) [y](data:text/html,<b>) [z](vbscript:msgbox)');
  assert.ok(!bad.includes('href'), bad);
  assert.ok(bad.includes('x') && bad.includes('y') && bad.includes('z'));
  const img = md('<img src=x onerror="alert(1)">');
  assert.ok(!/<img/i.test(img) && img.startsWith('<p class="md-p">&lt;img'));
  assert.equal(md('```\n<script>x</script>'), '<pre class="md-pre"><code>&lt;script&gt;x&lt;/script&gt;</code></pre>');
});

test('quotes and list items get inline rendering', () => {
  assert.equal(md('> **a** `b`'), '<blockquote class="md-quote"><strong>a</strong> <code>b</code></blockquote>');
  assert.equal(
    md('1. [a](https://x)'),
    '<ol class="md-list"><li><a href="https://x" target="_blank" rel="noopener noreferrer">a</a></li></ol>',
  );
});

test('no raw tag or attribute survives any input', () => {
  const nasty = [
    '<script>alert(1)</script>',
    '"><svg onload=alert(1)>',
    '\'"><iframe src=javascript:1>',
    '[a](javascript&#58;alert(1))',
    '[a](&#106;avascript:alert(1))',
    '[a](  javascript:alert(1))',
    '[a](http://x"onmouseover="alert(1))',
    "[a](http://x'onclick='alert(1))",
    '[<b>](http://x)',
    '```"><img src=x>\n```',
    '| <a> | b |\n|--|--|\n| <i onclick=x> |',
  ];
  for (const src of nasty) {
    const html = md(src);
    const tags = html.match(/<[a-z][^>]*>/gi) || [];
    for (const tag of tags) {
      assert.match(
        tag,
        /^<(p|br|h[1-6]|hr|pre|code|blockquote|ul|ol|li|div|table|thead|tbody|tr|th|td|strong|em|del|a)( class="[a-z0-9- ]+"| data-lang="\w+"| href="(https?|mailto):[^"]*" target="_blank" rel="noopener noreferrer")?>$/i,
        `${src} -> ${tag}`,
      );
    }
  }
});

// Text from documents, model answers and imports is handled in time linear in its length: each
// case runs a pattern's worst input of 1 MB in a worker that is stopped at the deadline. Linear
// work on 1 MB takes milliseconds to a few seconds on a busy machine (hundreds of thousands of
// matches); a pattern that rescans from every position takes hours.
import test from 'node:test';
import assert from 'node:assert/strict';
import { Worker } from 'node:worker_threads';

const MB = 1 << 20;
const DEADLINE_MS = 30000;

// [module, export, argument (an expression over `MB`, `fill`), what it guards]
// `fill(unit)` repeats `unit` up to 1 MB.
const CASES = [
  ['core/docread.js', 'docxXmlToText', "' '.repeat(MB) + 'x'", 'spaces without a line feed'],
  ['core/docread.js', 'docxXmlToText', "fill(' \\t') + 'x\\n'", 'spaces and tabs far from a line feed'],
  ['core/docread.js', 'docxXmlToText', "fill('<w:tab ')", 'tab elements that never close'],
  ['core/docread.js', 'docxXmlToText', "fill('<w:br ')", 'break elements that never close'],
  ['core/docread.js', 'docxXmlToText', "'<'.repeat(MB)", 'tags that never close'],
  ['core/docread.js', 'docxXmlToText', "fill('</w:p> ')", 'paragraph ends before spaces'],
  ['core/docread.js', 'docxXmlToText', "'&#' + '1'.repeat(MB)", 'a character reference without its end'],
  ['core/docread.js', 'tidyPdfText', "[' '.repeat(MB) + 'x']", 'PDF text: spaces without a line feed'],
  ['core/docread.js', 'tidyPdfText', "['中' + ' '.repeat(MB) + 'x']", 'PDF text: a CJK gap that ends in Latin'],
  ['core/markdown.js', 'renderMarkdown', "'['.repeat(MB)", 'links: opening brackets only'],
  ['core/markdown.js', 'renderMarkdown', "'['.repeat(MB) + ']'", 'links: one closing bracket at the end'],
  ['core/markdown.js', 'renderMarkdown', "fill('[a](')", 'links: addresses that never close'],
  ['core/markdown.js', 'renderMarkdown', "'[a](' + 'b'.repeat(MB)", 'links: one long unclosed address'],
  ['core/markdown.js', 'renderMarkdown', "'a|b\\n' + ' '.repeat(MB) + 'x'", 'table separator: a long line of spaces'],
  ['core/markdown.js', 'renderMarkdown', "'a|b\\n--' + ' '.repeat(MB) + 'x'", 'table separator: spaces after a cell'],
  ['core/markdown.js', 'renderMarkdown', "'# ' + ' '.repeat(MB) + '\\u2028x\\u2028'", 'heading with line separators'],
  ['core/markdown.js', 'renderMarkdown', "'- ' + ' '.repeat(MB) + '\\u2028x\\u2028'", 'list item with line separators'],
  ['core/markdown.js', 'renderMarkdown', "' '.repeat(MB) + '```x'", 'fence test after spaces'],
  ['core/markdown.js', 'renderMarkdown', "fill('**a')", 'bold markers that never close'],
  ['core/markdown.js', 'renderMarkdown', "fill('*a')", 'italic markers that never close'],
  ['core/markdown.js', 'renderMarkdown', "fill('~~a')", 'strike markers that never close'],
  ['core/markdown.js', 'renderMarkdown', "fill('`a')", 'code spans that never close'],
  ['core/markdown.js', 'renderMarkdown', "fill('a\\n')", 'a megabyte of one-letter lines'],
  ['core/text.js', 'normalizeTerm', "'\"'.repeat(MB)", 'quotes only'],
  ['core/text.js', 'normalizeTerm', "'a' + '\"'.repeat(MB) + 'a'", 'a run of quotes inside the text'],
  ['core/text.js', 'normalizeTerm', "fill('\\u3000 \\n')", 'white space of every kind'],
  ['core/text.js', 'parseTerms', "fill('a\"\\u201C,')", 'a batch of quoted pieces'],
  ['llm/prompts.js', 'stripThinking', "fill('<think>')", 'thinking blocks that never close'],
  ['llm/prompts.js', 'stripThinking', "fill('<think ')", 'thinking tags that never end'],
  ['llm/prompts.js', 'stripThinking', "fill('<reasoning>')", 'reasoning blocks that never close'],
  ['llm/prompts.js', 'stripThinking', "'<think>' + fill('</think ')", 'closing tags that never end'],
  ['llm/prompts.js', 'stripThinking', "fill('<think>a</think>')", 'many closed blocks'],
  ['llm/prompts.js', 'hideLiveThinking', "fill('<thinking>')", 'live text: blocks that never close'],
  ['llm/prompts.js', 'hideLiveThinking', "fill('<reflection ')", 'live text: tags that never end'],
  ['llm/prompts.js', 'parseSections', "fill('### ')", 'headings without text'],
  ['llm/tasks.js', 'parseExtracted', "'a' + ' '.repeat(MB) + 'b'", 'extracted terms: a long run of spaces'],
  ['llm/tasks.js', 'parseExtracted', "'a' + ' '.repeat(MB) + '-b'", 'extracted terms: spaces before a dash'],
  ['llm/tasks.js', 'parseExtracted', "'a' + '\"'.repeat(MB) + 'a | b'", 'extracted terms: quotes inside a term'],
];

// Runs one case in a worker; resolves with its milliseconds, or null when stopped at the deadline.
function timeCase([module, name, argument]) {
  const url = new URL(`../${module}`, import.meta.url).href;
  const source = `
    const { parentPort } = require('node:worker_threads');
    import(${JSON.stringify(url)}).then((m) => {
      const MB = ${MB};
      const fill = (unit) => unit.repeat(Math.ceil(MB / unit.length));
      const input = ${argument};
      const started = performance.now();
      m[${JSON.stringify(name)}](input);
      parentPort.postMessage(performance.now() - started);
    });`;
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true });
    const timer = setTimeout(() => {
      worker.terminate();
      resolve(null);
    }, DEADLINE_MS);
    worker.once('message', (ms) => {
      clearTimeout(timer);
      worker.terminate();
      resolve(ms);
    });
    worker.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

for (const c of CASES) {
  test(`${c[1]} in linear time: ${c[3]}`, async () => {
    const ms = await timeCase(c);
    assert.notEqual(ms, null, `${c[1]} on 1 MB of ${c[3]} did not finish within ${DEADLINE_MS} ms`);
  });
}

// The scanning replacements keep what the patterns did on ordinary text.
test('links, separators and thinking blocks still read as before', async () => {
  const { renderMarkdown } = await import('../core/markdown.js');
  const { stripThinking, hideLiveThinking } = await import('../llm/prompts.js');
  const { normalizeTerm } = await import('../core/text.js');
  const { parseExtracted } = await import('../llm/tasks.js');
  const { docxXmlToText } = await import('../core/docread.js');
  const cases = [
    [
      renderMarkdown('[[a](https://x.y)'),
      '<p class="md-p"><a href="https://x.y" target="_blank" rel="noopener noreferrer">[a</a></p>',
    ],
    [
      renderMarkdown('[a [b](https://x.y) c'),
      '<p class="md-p"><a href="https://x.y" target="_blank" rel="noopener noreferrer">a [b</a> c</p>',
    ],
    [
      renderMarkdown('[a](b c) [d](https://e)'),
      '<p class="md-p">[a](b c) <a href="https://e" target="_blank" rel="noopener noreferrer">d</a></p>',
    ],
    [renderMarkdown('[](https://e) [x]( y)'), '<p class="md-p">[](https://e) [x]( y)</p>'],
    [renderMarkdown('[a](javascript:alert(1))'), '<p class="md-p">a)</p>'],
    [
      renderMarkdown('a | b\n|:--|--:|\nx|y'),
      '<div class="md-table-wrap"><table class="md-table"><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>x</td><td>y</td></tr></tbody></table></div>',
    ],
    [renderMarkdown('a|b\n|-|--|'), '<p class="md-p">a|b<br>|-|--|</p>'],
    [renderMarkdown('a|b\n||'), '<p class="md-p">a|b<br>||</p>'],
    [renderMarkdown('#  title  '), '<h1 class="md-h1">title  </h1>'],
    [stripThinking('<thinking>a</think>b</thinking>c'), 'b</thinking>c'],
    [stripThinking('<think x>1</think >keep<think>2'), 'keep'],
    [stripThinking('<reasoning>a<reflection>b</reflection></reasoning>c'), 'c'],
    [stripThinking('<thoughtful>x</thoughtful>'), '<thoughtful>x</thoughtful>'],
    [hideLiveThinking('<THINK>a</think>b<reasoning>half'), 'b'],
    [hideLiveThinking('a<think>b</reasoning>'), 'a'],
    [hideLiveThinking('a<thinker>b'), 'a<thinker>b'],
    [normalizeTerm('“a"\'”'), 'a'],
    [normalizeTerm('a "b" c"'), 'a "b" c'],
    [
      JSON.stringify(parseExtracted('“API”  |  接口\nREST   -   表述性\nGo ：语言')),
      JSON.stringify([
        { term: 'API', gloss: '接口' },
        { term: 'REST', gloss: '表述性' },
        { term: 'Go', gloss: '语言' },
      ]),
    ],
    [
      docxXmlToText('<w:p><w:r><w:t>a</w:t><w:tab w:val="1"/><w:t>b</w:t></w:r></w:p>  \t\n<w:p>c<w:br/>d</w:p>'),
      'a\tb\n\nc\nd',
    ],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

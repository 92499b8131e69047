import test from 'node:test';
import assert from 'node:assert/strict';
import { buildMessages, stripThinking, parseSections } from '../llm/client.js';
import { defaultCategories } from '../core/categories.js';

const term = defaultCategories()[0];

test('buildMessages: template as system message, fixed instruction naming the term', () => {
  const zh = buildMessages('ReAct', term, 'zh');
  assert.deepEqual(
    zh.map((m) => m.role),
    ['system', 'user'],
  );
  assert.equal(zh[0].content, term.promptZh);
  assert.equal(
    zh[1].content,
    '请按系统提示词的 Markdown 模板，直接输出「ReAct」的词条。输出语言：中文。若对象为虚构或不存在，请在首个标题注明「[虚构]」并照常按模板填入合理内容。禁止任何思考过程、解释、前言或英文备注，第一个字符必须是 ### 标题。',
  );

  const en = buildMessages('a "quoted" <term>', term, 'en');
  assert.equal(en[0].content, term.promptEn);
  assert.equal(
    en[1].content,
    'Produce the entry for "a "quoted" <term>" using the system template. Output language: English. If the subject is fictional or unknown, mark it "[fictional]" in the first heading and still fill the template plausibly. No thinking, no preamble, no notes. The first characters must be "### ".',
  );
});

test('buildMessages falls back to the other template, or to empty text', () => {
  assert.equal(buildMessages('x', { ...term, promptZh: '' }, 'zh')[0].content, term.promptEn);
  assert.equal(buildMessages('x', { ...term, promptEn: '' }, 'en')[0].content, term.promptZh);
  assert.equal(buildMessages('x', { id: 'c', promptZh: '', promptEn: '' }, 'zh')[0].content, '');
  assert.equal(buildMessages('x', undefined, 'zh')[0].content, '');
  // any language other than "en" gets the Chinese instruction
  assert.match(buildMessages('x', term, 'fr')[1].content, /^请按系统提示词/);
});

test('stripThinking removes reasoning blocks of every kind and letter case', () => {
  const cases = [
    ['<think>plan</think>\n### A\nx', '### A\nx'],
    ['<THINK foo="1">plan</THINK>answer', 'answer'],
    ['a<reasoning>r</reasoning>b<reflection>f</reflection>c<thought>t</thought>d', 'abcd'],
    ['<thinking>long</thinking>ok', 'ok'],
    ['<Thinking>x</Thinking>y', 'y'],
    // a block cut off before its closing tag runs to the end
    ['### A\nx\n<think>half a thought', '### A\nx'],
    // shortest match: text between two blocks survives
    ['<think>1</think>keep<think>2</think>', 'keep'],
    ['  plain  ', 'plain'],
    [undefined, ''],
    [null, ''],
  ];
  for (const [input, want] of cases) assert.equal(stripThinking(input), want, JSON.stringify(input));
});

test('parseSections splits at "### " headings', () => {
  const cases = [
    ['### 定义\n一句话\n### 通俗解释\n像……\n', { 定义: '一句话', 通俗解释: '像……' }, null],
    ['Sure! Here you go:\n### A\na\n', { A: 'a' }, null],
    ['<think>I should write\n### fake\nnot this</think>\n### Real\ncontent', { Real: 'content' }, null],
    ['### [虚构] Name\nbody', { '[虚构] Name': 'body' }, null],
    ['### A\nfirst\n### B\nb\n### A\nsecond', { A: 'second', B: 'b' }, null],
    ['### A\nline\n## not a boundary\n# nor this', { A: 'line\n## not a boundary\n# nor this' }, null],
    ['### A\ntext\n#### Sub\ndeep', { A: 'text\n#', Sub: 'deep' }, null],
    ['### A\ntext\n###\nB\nbody', { A: 'text', B: 'body' }, null],
    ['### A\n```\n### inside code\n```', { A: '```', 'inside code': '```' }, null],
    ['###A\n###B\nno proper heading', {}, 'no_template'],
    ['no headings at all', {}, 'no_template'],
    ['', {}, 'no_template'],
    ['<think>only reasoning ### A\nx', {}, 'no_template'],
    ['### A\n### B\n', {}, 'parse'],
    ['### 定义', {}, 'parse'],
  ];
  for (const [input, fields, error] of cases) {
    const got = parseSections(input);
    assert.deepEqual(got, { fields, error }, JSON.stringify(input));
  }
});

test('parseSections keeps sections written before a cut-off reasoning block', () => {
  const got = parseSections('### A\nkept\n<think>the model started thinking and was cut');
  assert.deepEqual(got, { fields: { A: 'kept' }, error: null });
  assert.deepEqual(Object.keys(parseSections('### Z\nz\n### A\na\n### M\nm').fields), ['Z', 'A', 'M']);
});

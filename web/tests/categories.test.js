import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BUILTIN_CATEGORIES, defaultCategories, mergeCategories, catLabel, promptFor } from '../core/categories.js';

test('eight built-ins in order with exact fields', () => {
  const cats = defaultCategories();
  assert.deepEqual(
    cats.map((c) => c.id),
    ['term', 'word', 'abbr', 'code', 'product', 'person', 'concept', 'custom'],
  );
  assert.deepEqual(
    cats.map((c) => c.icon),
    ['tag', 'abc', 'ab', 'code', 'box', 'user', 'bulb', 'star'],
  );
  assert.equal(cats[4].zh, '产品/公司');
  assert.equal(cats[4].en, 'Product & Company');
  assert.deepEqual(
    cats.map((c) => c.custom),
    [false, false, false, false, false, false, false, true],
  );
  for (const c of cats) assert.deepEqual(Object.keys(c), ['id', 'zh', 'en', 'icon', 'custom', 'promptZh', 'promptEn']);
  assert.equal(BUILTIN_CATEGORIES.length, 8);
});

test('defaultCategories gives fresh copies', () => {
  const a = defaultCategories();
  a[0].zh = 'changed';
  assert.equal(defaultCategories()[0].zh, '术语');
  assert.equal(BUILTIN_CATEGORIES[0].zh, '术语');
});

test('templates follow the shape exactly', () => {
  const [term, , , code, , , , custom] = defaultCategories();
  assert.equal(
    term.promptZh,
    '你是术语知识库生成器。严格按下面的 Markdown 模板输出，不要寒暄、不要额外解释。\n\n' +
      '### 定义\n一句话专业定义\n\n### 通俗解释\n大白话类比，通俗易懂\n\n### 案例\n举正反两个具体例子\n\n' +
      '### 适用场景\n什么情况下会用到\n\n要求：容易混淆的相近概念必须区分开；只输出上述 4 个二级标题。',
  );
  assert.equal(
    custom.promptEn,
    'You are a knowledge-entry generator. Follow the Markdown template below (headings are editable).\n\n' +
      '### Definition\nOne sentence\n\n### Details\nExpanded explanation\n\n### Example\nA concrete example\n\n' +
      'Output only the heading sections.',
  );
  assert.ok(code.promptZh.endsWith('只输出上述 5 个二级标题。代码放在 ``` 代码块里。'));
  // heading counts match each category's rule line
  const counts = [4, 5, 5, 5, 5, 5, 5, 3];
  defaultCategories().forEach((c, i) => {
    for (const p of [c.promptZh, c.promptEn]) {
      assert.equal((p.match(/^### /gm) || []).length, counts[i], c.id);
      assert.ok(!p.endsWith('\n'));
      assert.equal(p.split('\n')[1], '');
    }
  });
});

test('mergeCategories: stored values over built-ins', () => {
  assert.equal(mergeCategories(null).length, 8);
  assert.equal(mergeCategories({}).length, 8);
  assert.equal(mergeCategories([]).length, 8);

  const m = mergeCategories([{ id: 'term', promptZh: '我的提示词' }]);
  assert.equal(m.length, 8);
  assert.equal(m[0].promptZh, '我的提示词');
  assert.equal(m[0].promptEn, BUILTIN_CATEGORIES[0].promptEn);
  assert.equal(m[2].promptZh, BUILTIN_CATEGORIES[2].promptZh);

  const withUser = mergeCategories([...defaultCategories().reverse(), { id: 'custom_x', zh: '我的', en: 'Mine' }]);
  assert.equal(withUser.length, 9);
  assert.deepEqual(
    withUser.slice(0, 8).map((c) => c.id),
    defaultCategories().map((c) => c.id),
  );
  assert.equal(withUser[8].id, 'custom_x');
  assert.equal(withUser[8].en, 'Mine');
  assert.equal(withUser[8].custom, true);
});

test('mergeCategories: built-in keeps its icon and custom flag, labels fall back when empty', () => {
  const [m] = mergeCategories([{ id: 'term', zh: '', en: 'My terms', icon: 'x', custom: true, promptEn: '' }]);
  assert.equal(m.zh, '术语');
  assert.equal(m.en, 'My terms');
  assert.equal(m.icon, 'tag');
  assert.equal(m.custom, false);
  assert.equal(m.promptEn, '');
  assert.equal(promptFor(m, 'en'), BUILTIN_CATEGORIES[0].promptZh);
});

test('mergeCategories: user category defaults', () => {
  const user = mergeCategories([{ id: 'custom_a' }]);
  const u = user[8];
  assert.deepEqual(u, {
    id: 'custom_a',
    zh: '未命名',
    en: 'Untitled',
    icon: 'star',
    custom: true,
    promptZh: BUILTIN_CATEGORIES[7].promptZh,
    promptEn: BUILTIN_CATEGORIES[7].promptEn,
  });
  const zhOnly = mergeCategories([{ id: 'custom_b', zh: '只有中文' }])[8];
  assert.equal(zhOnly.en, '只有中文');
});

test('mergeCategories: junk ignored, later duplicate wins', () => {
  const m = mergeCategories([
    null,
    3,
    'x',
    [],
    { zh: 'no id' },
    { id: 'custom_d', zh: 'first' },
    { id: 'term', zh: 'A' },
    { id: 'custom_d', zh: 'second' },
    { id: 'term', zh: 'B' },
  ]);
  assert.equal(m.length, 9);
  assert.equal(m[0].zh, 'B');
  assert.equal(m[8].zh, 'second');
});

test('mergeCategories: removed built-in custom returns', () => {
  const stored = defaultCategories().filter((c) => c.id !== 'custom');
  const m = mergeCategories(stored);
  assert.equal(m[7].id, 'custom');
  assert.equal(m[7].zh, '自定义');
});

test('catLabel and promptFor fall back to the other language', () => {
  const cases = [
    [{ zh: '中', en: 'En' }, 'en', 'En'],
    [{ zh: '中', en: '' }, 'en', '中'],
    [{ zh: '中', en: 'En' }, 'zh', '中'],
    [{ zh: '', en: 'En' }, 'zh', 'En'],
    [{ zh: '中', en: 'En' }, 'fr', '中'],
  ];
  for (const [c, lang, want] of cases) assert.equal(catLabel(c, lang), want);
  assert.equal(promptFor({ promptZh: 'Z', promptEn: 'E' }, 'en'), 'E');
  assert.equal(promptFor({ promptZh: '', promptEn: 'E' }, 'zh'), 'E');
  assert.equal(promptFor({ promptZh: 'Z', promptEn: '' }, 'en'), 'Z');
});

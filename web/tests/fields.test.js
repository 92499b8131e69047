import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { FIELD_MAP, fieldKeyOf, fieldLabel } from '../core/fields.js';
import { setLang, DICT } from '../core/i18n.js';

after(() => setLang('zh'));

test('fieldKeyOf: exact, then lower-cased, else nothing', () => {
  const cases = [
    ['  定义 ', 'fDef'],
    ["Layperson's Explanation", 'fPlain'],
    ['Example', 'fExample'],
    ['Examples', 'fExamples'],
    ['示例', 'fExample'],
    ['Company or Team', 'fCompany'],
    ['COMPANY OR TEAM', 'fCompany'],
    ['Company and team', null],
    ['历史', null],
    ['', null],
    [null, null],
    ['constructor', null],
    ['容易混淆的概念', 'fConfused'],
  ];
  for (const [h, want] of cases) assert.equal(fieldKeyOf(h), want, String(h));
});

test('FIELD_MAP: every key has a label in both tables', () => {
  const keys = new Set(Object.values(FIELD_MAP));
  assert.equal(keys.size, 21);
  for (const k of keys) assert.ok(DICT.zh[k] && DICT.en[k], k);
});

test('fieldLabel follows the UI language; unknown headings unchanged', () => {
  setLang('zh');
  assert.equal(fieldLabel("Layperson's Explanation"), '通俗解释');
  assert.equal(fieldLabel('历史'), '历史');
  setLang('en');
  assert.equal(fieldLabel("Layperson's Explanation"), 'Plain explanation');
  assert.equal(fieldLabel('应用场景'), 'When to use');
});

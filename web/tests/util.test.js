import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  uuid,
  escapeHtml,
  formatTime,
  formatDuration,
  byteSize,
  clamp,
  debounce,
  cloneShape,
  sameShape,
  shapeValue,
  UNCLONABLE,
} from '../core/util.js';

test('uuid: version-4 shape, lower-case, distinct', () => {
  const seen = new Set();
  for (let i = 0; i < 500; i++) {
    const id = uuid();
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    seen.add(id);
  }
  assert.equal(seen.size, 500);
});

test('escapeHtml: five characters, nothing else', () => {
  assert.equal(
    escapeHtml(`<a href="x">Tom & 'Jerry'</a>`),
    '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;',
  );
  assert.equal(escapeHtml(null), '');
  assert.equal(escapeHtml(undefined), '');
  assert.equal(escapeHtml(5), '5');
  assert.equal(escapeHtml('&amp;'), '&amp;amp;');
  assert.equal(escapeHtml('中文 ` = /'), '中文 ` = /');
});

test('formatTime: today, this year, other year, both languages', () => {
  const now = new Date();
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 7, 5);
  assert.equal(formatTime(today.toISOString(), 'zh'), '今天 07:05');
  assert.equal(formatTime(today.toISOString(), 'en'), 'Today 07:05');
  assert.equal(formatTime(today.toISOString()), '今天 07:05');
  // another day of this year, far from today
  const month = now.getMonth() === 2 ? 4 : 2;
  const thisYear = new Date(now.getFullYear(), month, 7, 23, 59);
  const mName = month === 2 ? 'Mar' : 'May';
  assert.equal(formatTime(thisYear.toISOString(), 'zh'), `${month + 1}-7`);
  assert.equal(formatTime(thisYear.toISOString(), 'fr'), `${mName} 7`);
  const old = new Date(2025 === now.getFullYear() ? 2024 : 2025, 2, 7, 12, 0);
  assert.equal(formatTime(old.toISOString(), 'zh'), `${old.getFullYear()}-3-7`);
  assert.equal(formatTime(old.toISOString(), 'en'), `Mar 7, ${old.getFullYear()}`);
  assert.equal(formatTime(null), '');
  assert.equal(formatTime(''), '');
  assert.equal(formatTime('not a date', 'en'), '');
});

test('formatDuration', () => {
  const cases = [
    [850, 'en', '850 ms'],
    [850, 'zh', '850 毫秒'],
    [0, 'zh', '0 毫秒'],
    [12345, 'zh', '12.3 秒'],
    [12345, 'en', '12.3s'],
    [65000, 'zh', '1 分 5 秒'],
    [65000, 'en', '1m 5s'],
    [3600000, 'en', '60m 0s'],
    [119600, 'zh', '2 分 0 秒'],
    [undefined, 'zh', '未知'],
    [null, 'en', 'n/a'],
  ];
  for (const [ms, lang, want] of cases) assert.equal(formatDuration(ms, lang), want, `${ms} ${lang}`);
  assert.equal(formatDuration(null), '未知');
});

test('byteSize', () => {
  const cases = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.00 MB'],
    [5 * 1048576 + 524288, '5.50 MB'],
  ];
  for (const [n, want] of cases) assert.equal(byteSize(n), want, String(n));
});

test('clamp', () => {
  assert.equal(clamp(5, 0, 10), 5);
  assert.equal(clamp(-1, 0, 10), 0);
  assert.equal(clamp(11, 0, 10), 10);
});

test('debounce: trailing call with last arguments', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const calls = [];
  const d = debounce((...a) => calls.push(a));
  d(1);
  t.mock.timers.tick(100);
  d(2, 3);
  t.mock.timers.tick(149);
  assert.deepEqual(calls, []);
  t.mock.timers.tick(1);
  assert.deepEqual(calls, [[2, 3]]);
  const e = debounce((x) => calls.push(x), 20);
  e('a');
  t.mock.timers.tick(20);
  assert.deepEqual(calls.at(-1), 'a');
});

test('cloneShape / sameShape: equal shape exactly when the JSON text is equal', () => {
  const base = () => ({ a: 'x', b: [1, '2', null, { c: true }], d: { e: { f: 0 } }, g: undefined });
  const cases = [
    [(v) => v, true],
    [(v) => Object.assign(v, {}), true],
    [(v) => (v.a = 'y'), false],
    [(v) => v.b.push(3), false],
    [(v) => (v.b[3].c = false), false],
    [(v) => (v.d.e.f = -0), true],
    [(v) => (v.d.e.f = '0'), false],
    [(v) => (v.h = 1), false],
    [(v) => delete v.a, false],
    [
      (v) => {
        const a = v.a;
        delete v.a;
        v.a = a;
      },
      false,
    ], // key order is part of the text
    [(v) => (v.d = new Date(0)), false],
    [(v) => (v.b = { 0: 1, 1: '2', 2: null, 3: { c: true }, length: 4 }), false],
    [(v) => (v.d.e = [0]), false],
    [(v) => (v.d.e.f = NaN), false],
  ];
  for (const [edit, same] of cases) {
    const live = base();
    const copy = cloneShape(live);
    const before = JSON.stringify(live);
    edit(live);
    assert.equal(sameShape(copy, live), same, edit.toString());
    if (same) assert.equal(JSON.stringify(live), before);
    assert.equal(JSON.stringify(shapeValue(copy)), before, 'the copy stands for the value at copy time');
  }
  assert.equal(cloneShape(new Date(0)), UNCLONABLE);
  assert.equal(cloneShape({ toJSON: () => 1 }), UNCLONABLE);
  assert.equal(sameShape(cloneShape('a'), 'a'), true);
  assert.equal(sameShape(cloneShape(null), undefined), false);
});

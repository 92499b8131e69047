import { test } from 'node:test';
import assert from 'node:assert/strict';
import { icon, ICON_NAMES, CATEGORY_ICON, categoryIcon } from '../ui/icons.js';

const NAMES = [
  'book',
  'plus',
  'search',
  'chart',
  'upload',
  'gear',
  'caret',
  'caretDown',
  'shard',
  'clock',
  'token',
  'edit',
  'save',
  'refresh',
  'copy',
  'trash',
  'tag',
  'abc',
  'ab',
  'code',
  'box',
  'user',
  'bulb',
  'star',
  'bookOpen',
  'x',
  'check',
  'close',
  'pause',
  'play',
  'download',
  'globe',
  'key',
  'database',
  'text',
];

test('the icon set holds every named drawing, each a 24x24 stroke image in the text colour', () => {
  assert.deepEqual([...ICON_NAMES].sort(), [...NAMES].sort());
  for (const name of NAMES) {
    const svg = icon(name);
    assert.match(
      svg,
      /^<svg class="ic" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">/,
      name,
    );
    assert.match(svg, /<(path|circle|rect|ellipse) /, name);
    assert.doesNotMatch(svg.replace(/^<svg[^>]*>/, ''), /fill="(?!none)|<svg|on\w+=/, name);
  }
  const bodies = NAMES.map((n) => icon(n).replace(/^<svg[^>]*>/, ''));
  assert.equal(new Set(bodies).size, NAMES.length, 'every name has its own drawing');
});

test('extra class, unknown names and category icons', () => {
  assert.match(icon('plus', 'caret'), /^<svg class="ic caret" /);
  assert.equal(icon('no-such-icon'), icon('tag'));
  assert.equal(icon('__proto__'), icon('tag'));
  assert.equal(icon('toString'), icon('tag'));
  assert.deepEqual(
    { ...CATEGORY_ICON },
    {
      term: 'tag',
      word: 'abc',
      abbr: 'ab',
      code: 'code',
      product: 'box',
      person: 'user',
      concept: 'bulb',
      custom: 'star',
    },
  );
  assert.equal(categoryIcon('custom_ab12cd'), 'star');
  assert.equal(categoryIcon('word'), 'abc');
});

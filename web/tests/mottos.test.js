import test from 'node:test';
import assert from 'node:assert/strict';
import { MOTTOS, mottoOfDay, dayOfYear } from '../core/mottos.js';

test('eight mottos in both languages, in their fixed order', () => {
  assert.equal(MOTTOS.length, 8);
  assert.equal(MOTTOS[0].zh, '知识不喧哗，但它复利。');
  assert.equal(MOTTOS[1].en, "Memory fades. Notes don't.");
  assert.equal(MOTTOS[7].en, 'Composure is just preparation, in advance.');
  for (const m of MOTTOS) assert.ok(m.zh && m.en);
});

test('the motto follows the local calendar day', () => {
  const cases = [
    [new Date(2026, 0, 1, 0, 0, 0), 1, 1],
    [new Date(2026, 0, 1, 23, 59, 59), 1, 1],
    [new Date(2026, 0, 8, 9, 30), 8, 0],
    [new Date(2026, 0, 9, 0, 0, 1), 9, 1],
    [new Date(2026, 11, 31, 12), 365, 5],
    [new Date(2024, 11, 31, 12), 366, 6],
    [new Date(2026, 2, 1), 60, 4],
  ];
  for (const [date, day, index] of cases) {
    assert.equal(dayOfYear(date), day, date.toString());
    assert.equal(mottoOfDay(date), MOTTOS[index], date.toString());
  }
});

test('the same motto all day across a daylight-saving change', () => {
  const zone = process.env.TZ;
  process.env.TZ = 'Europe/Berlin'; // clocks go forward on 29 March 2026
  try {
    assert.equal(new Date(2026, 2, 30, 0, 30).getTimezoneOffset(), -120, 'the zone switch took effect');
    for (let d = 1; d <= 31; d++) {
      const morning = new Date(2026, 2, d, 0, 30);
      const night = new Date(2026, 2, d, 23, 30);
      assert.equal(dayOfYear(morning), 59 + d, morning.toString());
      assert.equal(dayOfYear(night), 59 + d, night.toString());
    }
  } finally {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  }
});

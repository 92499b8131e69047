import test from 'node:test';
import assert from 'node:assert/strict';
import { homeStats, nestLevel, nestSvg, easeOutCubic, dayKey } from '../ui/home.js';

const DAY = 86400000;
const NOW = Date.parse('2026-03-10T12:00:00.000Z');
const at = (daysBack, hour = 10) =>
  new Date(Date.parse('2026-03-10T00:00:00.000Z') - daysBack * DAY + hour * 3600000).toISOString();
const both = { zh: { 定义: 'x' }, en: { Definition: 'x' } };

test('week and streak count UTC days back from today', () => {
  const cases = [
    ['nothing', [], 0, 0],
    ['today only', [at(0)], 1, 1],
    ['yesterday and the day before, none today: the empty today does not break it', [at(1), at(2), at(2)], 3, 2],
    ['a gap two days back ends it', [at(0), at(1), at(3)], 3, 2],
    ['six days back is still this week, seven is not', [at(6), at(7)], 1, 0],
    ['nothing today nor yesterday', [at(2), at(3)], 2, 0],
  ];
  for (const [what, days, week, streak] of cases) {
    const s = homeStats(
      days.map((createdAt) => ({ createdAt })),
      0,
      NOW,
    );
    assert.deepEqual([s.week, s.streak], [week, streak], what);
  }
});

test('the streak examines at most 400 days', () => {
  const long = Array.from({ length: 500 }, (_, i) => ({ createdAt: at(i) }));
  assert.equal(homeStats(long, 0, NOW).streak, 400);
  assert.equal(homeStats(long.slice(1), 0, NOW).streak, 399, 'today empty: day 0 was one of the 400');
});

test('a day is the date part of the stored UTC timestamp, whatever the local zone', () => {
  const zone = process.env.TZ;
  process.env.TZ = 'Asia/Shanghai';
  try {
    // 23:00 UTC on the 9th is 07:00 on the 10th in Shanghai, and still counts for the 9th.
    const s = homeStats([{ createdAt: '2026-03-09T23:00:00.000Z' }], 0, NOW);
    assert.deepEqual(
      s.last7.slice(-2).map((d) => [d.key, d.count]),
      [
        ['2026-03-09', 1],
        ['2026-03-10', 0],
      ],
    );
    assert.equal(dayKey(Date.parse('2026-03-10T23:59:59.999Z')), '2026-03-10');
  } finally {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  }
});

test('last seven days oldest first, totals, bilingual entries and articles', () => {
  const terms = [
    { createdAt: at(0), versions: both },
    { createdAt: at(0), versions: { zh: { 定义: 'x' }, en: {} } },
    { createdAt: at(5), versions: { en: { Definition: 'x' } } },
    { createdAt: 'not a date' },
  ];
  const s = homeStats(terms, 3, NOW);
  assert.equal(s.total, 4);
  assert.equal(s.bilingual, 1);
  assert.equal(s.articles, 3);
  assert.deepEqual(
    s.last7.map((d) => d.key),
    ['2026-03-04', '2026-03-05', '2026-03-06', '2026-03-07', '2026-03-08', '2026-03-09', '2026-03-10'],
  );
  assert.deepEqual(
    s.last7.map((d) => d.count),
    [0, 1, 0, 0, 0, 0, 2],
  );
  assert.ok(s.last7.every((d) => typeof d.day === 'string' && d.day.length > 0));
});

test('nest levels, twigs shown and the egg', () => {
  const cases = [
    [0, 0, 0],
    [1, 1, 3],
    [9, 1, 3],
    [10, 2, 4],
    [49, 2, 4],
    [50, 3, 6],
    [199, 3, 6],
    [200, 4, 6],
    [5000, 4, 6],
  ];
  for (const [total, level, shown] of cases) {
    assert.equal(nestLevel(total), level, `${total} terms`);
    const svg = nestSvg(level);
    assert.equal((svg.match(/class="tw tw\d"/g) || []).length, shown, `${total} terms: twigs shown`);
    assert.equal((svg.match(/class="tw tw\d( off)?"/g) || []).length, 6, 'all six twigs are present');
    assert.equal(svg.includes('<ellipse class="egg" cx="60" cy="54" rx="13" ry="16"/>'), level === 4);
    assert.ok(svg.startsWith(`<svg class="nest nest-lv${level}" viewBox="0 0 120 112"`));
  }
});

test('count-up easing: fast start, gentle landing', () => {
  assert.equal(easeOutCubic(0), 0);
  assert.equal(easeOutCubic(1), 1);
  assert.equal(Math.round(200 * easeOutCubic(0.5)), 175);
  assert.ok(easeOutCubic(0.25) > 0.5);
});

test('the bilingual count can be left for later without reading any version; the rest is the same', () => {
  let reads = 0;
  const entry = (createdAt) =>
    Object.defineProperty({ createdAt }, 'versions', {
      get() {
        reads += 1;
        return both;
      },
      enumerable: true,
      configurable: true,
    });
  const terms = [entry(at(0)), entry(at(1)), entry(at(1))];
  const later = homeStats(terms, 2, NOW, false);
  assert.equal(reads, 0, 'no version read');
  assert.equal(later.bilingual, null);
  const full = homeStats(terms, 2, NOW);
  assert.ok(reads > 0);
  assert.equal(full.bilingual, 3);
  assert.deepEqual({ ...later, bilingual: 3 }, full);
});

// The home page on seeded glossaries: statistics by UTC day, the nest, count-up, the week's bars,
// the motto of the day and the invitation to import an article.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serveStatic, openApp, artifactPath, CHROMIUM_ARGS } from './support/docpage.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const DAY = 86400000;
const NOW = new Date('2026-03-10T12:00:00.000Z');

let browser;
let server;

before(async () => {
  server = await serveStatic(path.join(root, 'web'));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const term = (i, createdAt, versions) => ({
  id: `t${i}`, term: `Term ${i}`, categoryId: 'term', lang: 'zh',
  fields: { 定义: `定义 ${i}` }, versions, createdAt, updatedAt: createdAt,
});
const many = (n, at = NOW.getTime() - 3 * DAY) => Array.from({ length: n }, (_, i) => term(i, new Date(at - i * 60000).toISOString()));

async function home(seed, options = {}) {
  const app = await openApp(browser, server.origin, { config: { language: 'en' }, ...seed }, { now: NOW, reducedMotion: 'reduce', ...options });
  await app.page.waitForSelector('#result .home');
  return app;
}

const read = (page) => page.evaluate(() => {
  const q = (s) => document.querySelector(s);
  return {
    big: q('.home-big b').textContent,
    sub: q('.home-sub').textContent,
    cards: [...document.querySelectorAll('.home-stat')].map((c) => [c.querySelector('.l').textContent, c.querySelector('.v').textContent]),
    level: [...q('.nest').classList].find((c) => c.startsWith('nest-lv')),
    twigs: document.querySelectorAll('.nest .tw:not(.off)').length,
    allTwigs: document.querySelectorAll('.nest .tw').length,
    egg: document.querySelectorAll('.nest ellipse.egg').length,
    bars: [...document.querySelectorAll('.home-bar')].map((b) => ({
      title: b.getAttribute('title'),
      zero: !!b.querySelector('.zero'),
      day: b.querySelector('.d').textContent,
    })),
    quote: q('.home-quote .qtext').textContent,
    cta: q('.home-cta').textContent,
  };
});

test('an empty glossary: level 0, zeros at once, the blank-page hint, seven flat bars', async () => {
  const { page, context, errors } = await home({});
  const h = await read(page);
  assert.equal(h.big, '0');
  assert.equal(h.sub, 'A blank page — type a word above, or start from an article');
  assert.deepEqual(h.cards, [
    ['Entries', '0'], ['This week', '0'], ['Day streak', '0'], ['Translated', '0'], ['Due today', '0'], ['Reviewed today', '0'],
  ]);
  assert.deepEqual([h.level, h.twigs, h.allTwigs, h.egg], ['nest-lv0', 0, 6, 0]);
  assert.equal(h.bars.length, 7);
  assert.ok(h.bars.every((b) => b.zero));
  assert.equal(h.bars[6].title, '2026-03-10 · 0 terms');
  assert.equal(h.cta, '📄Import an article — build a batch at once');
  const shot = artifactPath('home-empty.png');
  if (shot) await page.screenshot({ path: shot });
  assert.deepEqual(errors, []);
  await context.close();
});

test('statistics: week, streak with an empty today, bilingual count, saved articles', async () => {
  const both = { zh: { 定义: 'x' }, en: { Definition: 'x' } };
  const terms = [
    term(1, new Date(NOW - DAY).toISOString(), both),
    term(2, new Date(NOW - DAY).toISOString(), { zh: { 定义: 'x' }, en: {} }),
    term(3, new Date(NOW - 2 * DAY).toISOString()),
    term(4, new Date(NOW - 4 * DAY).toISOString()), // a gap on day 3 ends the streak at 2
    term(5, new Date(NOW - 9 * DAY).toISOString(), both), // outside the week
  ];
  const articles = [1, 2].map((i) => ({ id: `a${i}`, title: `A${i}`, url: '', text: `t${i}`, chars: 2, termCount: 1, createdAt: NOW.toISOString(), lastUsedAt: NOW.toISOString() }));
  const { page, context } = await home({ terms, articles });
  const h = await read(page);
  assert.equal(h.sub, '+4 this week · 2-day streak');
  // every entry is a new card, due from its creation
  assert.deepEqual(h.cards.map((c) => c[1]), ['5', '4', '2', '2', '5', '0']);
  assert.deepEqual([h.level, h.twigs, h.egg], ['nest-lv1', 3, 0]);
  assert.deepEqual(h.bars.map((b) => b.title), [
    '2026-03-04 · 0 terms', '2026-03-05 · 0 terms', '2026-03-06 · 1 terms', '2026-03-07 · 0 terms',
    '2026-03-08 · 1 terms', '2026-03-09 · 2 terms', '2026-03-10 · 0 terms',
  ]);
  await page.waitForFunction(() => document.querySelectorAll('.home-bar .track > [style*="%"]').length === 3);
  const heights = await page.$$eval('.home-bar .track > *', (els) => els.map((e) => e.style.height));
  assert.deepEqual(heights.filter((x) => x && x !== '0px').slice(-3), ['50%', '50%', '100%']);
  assert.equal(h.cta, '📄Import an article — build a batch at once (2 saved)');
  await context.close();
});

test('days are UTC days: 07:00 in a zone eight hours ahead counts for the day before', async () => {
  // 2026-03-09T23:00Z is 07:00 on 10 March in Shanghai, yet it belongs to 9 March.
  const terms = [term(1, '2026-03-09T23:00:00.000Z'), term(2, '2026-03-10T00:30:00.000Z')];
  const { page, context } = await home({ terms }, { timezoneId: 'Asia/Shanghai', locale: 'de-DE' });
  const h = await read(page);
  assert.equal(h.bars[5].title, '2026-03-09 · 1 terms');
  assert.equal(h.bars[6].title, '2026-03-10 · 1 terms');
  assert.equal(h.sub, '+2 this week · 2-day streak');
  // Weekday names follow the system locale, not the interface language.
  const want = [...Array(7)].map((_, i) => new Intl.DateTimeFormat('de-DE', { weekday: 'short', timeZone: 'UTC' })
    .format(new Date(NOW - (6 - i) * DAY)));
  assert.deepEqual(h.bars.map((b) => b.day), want);
  assert.match(h.bars[6].day, /^Di/, 'German, while the interface is English');
  await context.close();
});

test('nest levels by the number of terms', async () => {
  for (const [n, level, twigs, egg] of [[9, 'nest-lv1', 3, 0], [10, 'nest-lv2', 4, 0], [50, 'nest-lv3', 6, 0], [200, 'nest-lv4', 6, 1]]) {
    const { page, context } = await home({ terms: many(n) });
    const h = await read(page);
    assert.deepEqual([h.level, h.twigs, h.egg, h.big], [level, twigs, egg, String(n)], `${n} terms`);
    if (n === 200) {
      const shot = artifactPath('home-200-entries.png');
      if (shot) await page.screenshot({ path: shot });
    }
    await context.close();
  }
});

test('the numbers count up with an ease-out curve over 850 ms', async () => {
  const { page, context } = await home({ terms: many(200) }, { reducedMotion: 'no-preference', now: null, install: NOW });
  await page.clock.pauseAt(new Date(NOW.getTime() + 60000));
  await page.click('.brand'); // a render rebuilds the home page and starts the count-up
  await page.clock.runFor(17); // the first frame starts the clock
  assert.equal(await page.textContent('.home-big b'), '0');
  await page.clock.runFor(425);
  const mid = Number(await page.textContent('.home-big b'));
  // p is about one half: 200 × (1 − 0.5³) = 175
  assert.ok(mid >= 170 && mid <= 180, `half-way value ${mid}`);
  await page.clock.runFor(500);
  assert.equal(await page.textContent('.home-big b'), '200');
  assert.deepEqual(await page.$$eval('.home-stat .v', (els) => els.map((e) => e.textContent)), ['200', '200', '0', '0', '200', '0']);
  await context.close();
});

test('the motto of the day: 1 January shows index 1, 8 January index 0, in the interface language', async () => {
  const cases = [
    [new Date(2026, 0, 1, 9, 0), 'en', "Memory fades. Notes don't."],
    [new Date(2026, 0, 8, 9, 0), 'en', 'Knowledge is quiet. It compounds.'],
    [new Date(2026, 0, 8, 23, 0), 'zh', '知识不喧哗，但它复利。'],
  ];
  for (const [now, language, want] of cases) {
    const { page, context } = await home({ config: { language } }, { now });
    assert.equal(await page.textContent('.home-quote .qtext'), want);
    await context.close();
  }
});

// The review window by keys in a real browser: the top bar's due count, R to open, Space to show
// the card (in the interface language, the other version one key away), 1–4 to grade with each
// button saying when the card comes back, U to undo, the summary, Esc to leave keeping the grades;
// leave out / put back in the detail view; the desired retention in the drawer; light and dark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { servedWeb, openApp } from './support/docpage.js';

const DAY = 86400000;
const NOW = new Date('2026-03-10T12:00:00.000Z');

const run = servedWeb({ fsrs: true });

const entry = (id, term, daysAgo, versions) => {
  const at = new Date(NOW.getTime() - daysAgo * DAY).toISOString();
  return { id, term, categoryId: 'term', lang: 'zh', fields: versions.zh, versions, createdAt: at, updatedAt: at };
};
const TERMS = [
  entry('t1', 'Alpha', 3, { zh: { 定义: '第一个字母' }, en: { Definition: 'The first letter' } }),
  entry('t2', 'Beta', 2, { zh: { 定义: '第二个字母' } }),
  entry('t3', 'Gamma', 1, { zh: { 定义: '第三个字母' } }),
];

async function open(seed = {}, options = {}) {
  const app = await openApp(run.browser, run.server.origin, { terms: TERMS, ...seed }, { now: NOW, reducedMotion: 'reduce', ...options });
  await app.page.waitForSelector('#btn-review .count:not([hidden])');
  return app;
}

const view = (page) =>
  page.evaluate(() => {
    const w = document.getElementById('review');
    const q = (s) => w?.querySelector(s);
    return {
      open: !!w && !w.hidden,
      focused: !!w && w.contains(document.activeElement),
      term: q('.review-term')?.textContent ?? null,
      cat: q('.review-cat')?.textContent ?? null,
      progress: q('.review-progress')?.textContent ?? null,
      answer: q('.review-answer')?.textContent ?? null,
      grades: [...(w?.querySelectorAll('.review-grade') ?? [])].map((b) => [b.querySelector('.name').textContent, b.querySelector('.when').textContent]),
      summary: q('.review-summary')?.textContent ?? null,
      undo: q('.review-undo') ? !q('.review-undo').disabled : null,
    };
  });

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('glossary_review_v1') || 'null'));
const badge = (page) => page.$eval('#btn-review .count', (n) => (n.hidden ? '' : n.textContent));

test('a session by keys: reveal, flip, grade with the intervals shown, undo, the summary, Esc', async () => {
  const { page, context, errors } = await open();
  assert.equal(await page.$eval('#btn-review .label', (n) => n.textContent), 'Review');
  assert.equal(await badge(page), '3');

  await page.keyboard.press('r');
  await page.waitForSelector('#review:not([hidden]) .review-term');
  let v = await view(page);
  assert.deepEqual([v.open, v.focused, v.term, v.progress, v.answer, v.grades.length, v.undo], [true, true, 'Alpha', '0 reviewed · 3 to go', null, 0, false]);
  assert.ok(v.cat && v.cat.length > 0);
  // grades wait for the card to be shown
  await page.keyboard.press('3');
  assert.equal((await view(page)).progress, '0 reviewed · 3 to go');

  await page.keyboard.press('Space');
  await page.waitForSelector('.review-grade');
  v = await view(page);
  assert.match(v.answer, /The first letter/); // the interface language first
  assert.deepEqual(v.grades.map((g) => g[0]), ['Again', 'Hard', 'Good', 'Easy']);
  assert.deepEqual(v.grades.map((g) => g[1]), ['1 min', '6 min', '10 min', '8 d']);
  await page.keyboard.press('l');
  assert.match((await view(page)).answer, /第一个字母/);

  await page.keyboard.press('4');
  await page.waitForFunction(() => document.querySelector('.review-term')?.textContent === 'Beta');
  v = await view(page);
  assert.deepEqual([v.progress, v.answer, v.undo, v.focused], ['1 reviewed · 2 to go', null, true, true]);
  assert.equal((await stored(page)).log.length, 1);

  await page.keyboard.press('u');
  await page.waitForFunction(() => document.querySelector('.review-term')?.textContent === 'Alpha');
  v = await view(page);
  assert.deepEqual([v.progress, v.grades.length, v.undo], ['0 reviewed · 3 to go', 4, false]);
  assert.deepEqual(await stored(page), { cards: [], log: [] });

  // Alpha easy, Beta again (due again today: it comes back), Gamma easy, Beta easy
  for (const [term, key] of [['Alpha', '4'], ['Beta', '1'], ['Gamma', '4'], ['Beta', '4']]) {
    await page.waitForFunction((t) => document.querySelector('.review-term')?.textContent === t, term);
    if (!(await view(page)).grades.length) await page.keyboard.press('Space');
    await page.waitForSelector('.review-grade');
    await page.keyboard.press(key);
  }
  await page.waitForSelector('.review-summary');
  v = await view(page);
  assert.equal(v.summary, 'Done for today4 reviewed · 1 again · 0:00Close');
  assert.equal(v.progress, '4 reviewed · 0 to go');

  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('review').hidden);
  assert.equal(await badge(page), '');
  const kept = await stored(page);
  assert.deepEqual(kept.log.map((l) => [l.rating]), [[4], [1], [4], [4]]);
  assert.equal(kept.cards.length, 3);
  assert.deepEqual(errors, []);
  await context.close();
});

test('Esc in the middle keeps what was graded; the home page counts it', async () => {
  const { page, context, errors } = await open();
  await page.click('#btn-review');
  await page.waitForSelector('#review:not([hidden]) .review-term');
  await page.keyboard.press('Space');
  await page.keyboard.press('4');
  await page.waitForFunction(() => document.querySelector('.review-term')?.textContent === 'Beta');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('review').hidden);
  assert.equal(await badge(page), '2');
  assert.equal((await stored(page)).log.length, 1);
  const stats = await page.$$eval('.home-stat', (cards) => cards.map((c) => [c.querySelector('.l').textContent, c.querySelector('.v').textContent]));
  assert.deepEqual(stats.slice(-2), [['Due today', '2'], ['Reviewed today', '1']]);
  await page.click('.home-chart-pick [data-chart="reviews"]');
  await page.waitForFunction(() => document.querySelector('.home-chart-pick [data-chart="reviews"]')?.classList.contains('on'));
  const titles = await page.$$eval('.home-bar', (bars) => bars.map((b) => b.title));
  assert.equal(titles.at(-1), '2026-03-10 · 1 reviews');
  assert.deepEqual(errors, []);
  await context.close();
});

test('leave out and put back from the detail view; the drawer sets the desired retention', async () => {
  const { page, context, errors } = await open({ ui: { selectedId: 't3' } });
  await page.waitForSelector('.detail-review');
  assert.equal(await page.textContent('.detail-review'), 'Leave out of review');
  await page.click('.detail-review');
  await page.waitForFunction(() => document.querySelector('.detail-review')?.textContent === 'Put back into review');
  assert.equal(await badge(page), '2');
  assert.deepEqual((await stored(page)).cards.map((c) => [c.termId, c.leftOut]), [['t3', true]]);
  await page.click('.detail-review');
  await page.waitForFunction(() => document.querySelector('.detail-review')?.textContent === 'Leave out of review');
  assert.equal(await badge(page), '3');

  await page.keyboard.press(',');
  await page.waitForSelector('#settings [data-value="0.95"]');
  assert.equal(await page.$eval('#settings [data-value="0.9"]', (b) => b.classList.contains('on')), true);
  await page.click('#settings [data-value="0.95"]');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('glossary_config_v1')).reviewRetention === 0.95);
  await page.keyboard.press('Escape');
  // a higher retention brings an easy new card back sooner
  await page.keyboard.press('r');
  await page.waitForSelector('#review:not([hidden]) .review-term');
  await page.keyboard.press('Space');
  await page.waitForSelector('.review-grade');
  const easy = (await view(page)).grades[3][1];
  assert.notEqual(easy, '8 d');
  assert.deepEqual(errors, []);
  await context.close();
});

test('light and dark: the window takes the page colours and its texts stay readable', async () => {
  const colours = {};
  for (const theme of ['light', 'dark']) {
    const { page, context } = await open({ config: { language: 'zh', theme } });
    await page.keyboard.press('r');
    await page.waitForSelector('#review:not([hidden]) .review-term');
    await page.keyboard.press('Space');
    await page.waitForSelector('.review-grade');
    colours[theme] = await page.evaluate(() => {
      const w = document.getElementById('review');
      return {
        bg: getComputedStyle(w).backgroundColor,
        body: getComputedStyle(document.body).backgroundColor,
        term: getComputedStyle(w.querySelector('.review-term')).color,
        names: [...w.querySelectorAll('.review-grade .name')].map((n) => n.textContent),
      };
    });
    await context.close();
  }
  assert.notEqual(colours.light.bg, colours.dark.bg);
  assert.notEqual(colours.light.term, colours.dark.term);
  assert.deepEqual(colours.dark.names, ['重来', '困难', '良好', '简单']);
});

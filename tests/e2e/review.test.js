// A review session in the real window driven by keys (reveal, grade, undo, leave), then a restart:
// the schedules and counts are as graded, in the database file and on the page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWithOwnKey, stopRun, startApp, sql, liveTerms, waitDb } from './support/app.js';
import { card } from './support/fixtures.js';
import { KEY } from './support/webdriver.js';

let llm;
let profile;
let app;

before(async () => ({ llm, profile, app } = await startWithOwnKey('review')));
after(() => stopRun({ llm, profile, app }));

const cardsInFile = () => sql(profile, 'SELECT * FROM review_cards ORDER BY term_id');
const logInFile = () => sql(profile, 'SELECT term_id, rating FROM review_log ORDER BY reviewed_at');
const badge = () => app.js("const c = document.querySelector('#btn-review .count'); return c.hidden ? '' : c.textContent");
const keys = (text) => app.type('#review', text);
const shownTerm = (term) =>
  app.waitFor("return document.querySelector('#review .review-term')?.textContent === arguments[0]", {
    args: [term],
    what: `the card ${term}`,
  });

test('three new cards: reveal, grade, undo, grade again, leave with Esc', async () => {
  llm.script('chat', card({ 定义: '甲' }), card({ 定义: '乙' }), card({ 定义: '丙' }));
  await app.click('#btn-new');
  await app.waitSelector('.modal textarea');
  await app.type('.modal textarea', 'Alpha, Beta, Gamma');
  await app.waitText('.modal .modal-foot .btn-primary', '生成 3');
  await app.click('.modal .modal-foot .btn-primary');
  await app.waitText('#job-panel .job-head .st', '完成 3/3', { timeout: 30000 });
  await waitDb(() => liveTerms(profile).length === 3, { what: 'three rows' });
  await app.foldJobPanel();
  await app.waitFor("return document.querySelector('#btn-review .count')?.textContent === '3'", { what: 'three due' });
  const order = liveTerms(profile).map((r) => r.term); // oldest first, as the session shows them

  await app.click('#btn-review');
  await shownTerm(order[0]);
  assert.equal(await app.text('#review .review-progress'), '已复习 0 · 还剩 3');
  await keys(' ');
  await app.waitSelector('#review .review-grade');
  await keys('4'); // easy: days away
  await shownTerm(order[1]);
  await keys(' ');
  await app.waitSelector('#review .review-grade');
  await keys('3'); // good on a new card: back in minutes, so later in this session
  await shownTerm(order[2]);
  await waitDb(() => logInFile().length === 2, { what: 'two grades in the file' });

  await keys('u');
  await shownTerm(order[1]);
  assert.equal(await app.text('#review .review-progress'), '已复习 1 · 还剩 2');
  await waitDb(() => logInFile().length === 1, { what: 'the undone grade gone from the file' });
  await keys('4');
  await shownTerm(order[2]);
  await keys(' ');
  await app.waitSelector('#review .review-grade');
  await keys('1'); // again: due today still
  await app.screenshot('review-session-zh');
  await keys(KEY.escape);
  await app.waitFor("return document.getElementById('review').hidden", { what: 'the window to close' });

  await waitDb(() => logInFile().length === 3, { what: 'three grades' });
  const ids = Object.fromEntries(liveTerms(profile).map((r) => [r.term, r.id]));
  assert.deepEqual(logInFile(), [
    { term_id: ids[order[0]], rating: 4 },
    { term_id: ids[order[1]], rating: 4 },
    { term_id: ids[order[2]], rating: 1 },
  ]);
  assert.equal(await badge(), '1');
});

test('after a restart the schedules and counts are as graded', async () => {
  const before = cardsInFile();
  assert.equal(before.length, 3);
  const now = Date.now();
  const dueSoon = before.filter((c) => Date.parse(c.due) - now < 3600000);
  assert.equal(dueSoon.length, 1, JSON.stringify(before));
  assert.ok(before.filter((c) => Date.parse(c.due) - now > 86400000).length === 2);
  await app.close();

  app = await startApp(profile);
  await app.waitFor("return document.querySelector('#btn-review .count')?.textContent === '1'", { what: 'one due' });
  assert.deepEqual(cardsInFile(), before);
  const held = await app.jsAsync(`const { state } = await import('/core/state.js');
    return [...state.review.cards.values()].map((c) => [c.termId, c.due, c.stability, c.reps]).sort();`);
  assert.deepEqual(held, before.map((c) => [c.term_id, c.due, c.stability, c.reps]).sort());
  await app.click('.brand'); // the last selected card is shown again: home has the counts
  await app.waitSelector('#result .home .home-stat');
  assert.deepEqual(
    (await app.texts('.home-stat .l')).slice(-2),
    ['今日待复习', '今日已复习'],
  );
  assert.deepEqual((await app.texts('.home-stat .v')).slice(-2), ['1', '3']);
});

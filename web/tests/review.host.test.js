// Review against the real database (vorlen-host): seeded random grade sequences through the
// controller, then a restart (a new page over the same file): the cards the page reads back are
// what ts-fsrs computes for the same grades, and the file holds the whole log.
// VORLEN_PROPERTY_SEED=<seed> replays a failing run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs, { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path, { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { hostPath, startHost } from './support/store-bridge.js';
import { openPage } from './support/page.js';

const HOST = hostPath();
const skip = HOST === null ? 'VORLEN_SKIP_HOST=1: vorlen-host not built' : false;

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
if (!fs.existsSync(path.join(root, 'web/vendor/ts-fsrs.js')))
  execFileSync('bash', [path.join(root, 'scripts/build-assets.sh')]);
const { loadFsrs } = await import('../core/fsrs.js');
const { fromFsrsCard } = await import('../core/review.js');

const SEEDS = process.env.VORLEN_PROPERTY_SEED
  ? [Number(process.env.VORLEN_PROPERTY_SEED)]
  : [20260302, 11, (Date.now() % 2147483647) >>> 0];

function random(seed) {
  let s = seed >>> 0;
  return () => (s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32;
}

const DAY = 86400000;

for (const seed of SEEDS) {
  test(`seed ${seed}: grades, undos and a restart leave what ts-fsrs computes`, { skip }, async () => {
    const lib = await loadFsrs();
    const rand = random(seed);
    const dataHome = mkdtempSync(join(tmpdir(), 'vorlen-review-'));
    let host = startHost(HOST, dataHome);
    let page = openPage(() => host);
    try {
      await page.started;
      await page.call('start');
      const retention = [0.8, 0.9, 0.95][seed % 3];
      await page.call('retention', { value: retention });
      const ids = [];
      for (const term of ['Alpha', 'Beta', 'Gamma']) {
        ids.push((await page.call('generate', { term, categoryId: 'term', text: term })).value.termId);
      }
      const created = new Map(
        (await page.call('settle')).page.terms.map((t) => [t.id, lib.createEmptyCard(new Date(t.createdAt))]),
      );
      const f = lib.fsrs(lib.generatorParameters({ request_retention: retention }));
      // each card's history, so an undo can go back one grade
      const history = new Map(ids.map((id) => [id, [created.get(id)]]));
      const done = [];
      let now = Date.now();
      const steps = 8 + Math.floor(rand() * 16);
      for (let i = 0; i < steps; i++) {
        if (done.length > 0 && rand() < 0.2) {
          const id = done.pop();
          assert.equal((await page.call('undoGrade')).value, id, `seed ${seed} step ${i}`);
          history.get(id).pop();
          continue;
        }
        now += Math.floor(60000 + rand() * 30 * DAY);
        const id = ids[Math.floor(rand() * ids.length)];
        const rating = 1 + Math.floor(rand() * 4);
        assert.equal((await page.call('grade', { id, rating, at: now })).value, true, `seed ${seed} step ${i}`);
        const list = history.get(id);
        list.push(f.next(list.at(-1), new Date(now), rating).card);
        done.push(id);
      }
      const out = ids.find((id) => history.get(id).length > 1);
      if (out) await page.call('leaveOut', { id: out, out: true });

      await page.close();
      await host.stop({ keepData: true });
      host = startHost(HOST, dataHome);
      page = openPage(() => host);
      await page.started;
      await page.call('start');
      const after = (await page.call('review', { at: now })).value;

      for (const id of ids) {
        const list = history.get(id);
        const card = after.cards.find((c) => c.termId === id);
        if (list.length === 1) {
          assert.equal(card, undefined, `seed ${seed}: ${id} was never graded (or every grade undone)`);
          continue;
        }
        const want = fromFsrsCard(id, list.at(-1), id === out);
        assert.deepEqual({ ...card, updatedAt: null }, { ...want, updatedAt: null }, `seed ${seed}: ${id}`);
      }
      assert.equal(
        after.log.length,
        ids.reduce((n, id) => n + history.get(id).length - 1, 0),
      );
      assert.equal(after.due.includes(out), false);
      const rows = await host.sql('SELECT COUNT(*) AS n FROM review_log');
      assert.equal(rows[0].n, after.log.length);
    } finally {
      await page.close();
      await host.stop();
      rmSync(dataHome, { recursive: true, force: true });
    }
  });
}

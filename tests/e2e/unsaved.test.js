// A full disk in the real window. The test build caps the database file just above what it holds
// (VORLEN_TEST_MAX_PAGES), the rest of the "disk" being taken by another program's data in the same
// file; an import then cannot be written. The import must say so, a notice must say what is not
// saved and why, offer a retry and a JSON copy, and once the user has made room the retry writes
// everything and the notice goes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import {
  requireEnvironment, makeProfile, seedKv, host, sql, startApp, liveTerms, waitDb, waitForFile,
} from './support/app.js';

let profile;
let app;

before(async () => {
  requireEnvironment();
  profile = await makeProfile('unsaved');
  await seedKv(profile, {
    glossary_config_v1: {
      relayUrl: 'http://127.0.0.1:9/v1', relayFallbacks: [], language: 'zh', theme: 'light', guideStyle: 'off',
      deviceId: 'device-unsaved',
    },
    glossary_ui_v1: { seenSetup: true },
  });
  const at = new Date().toISOString();
  const answers = await host(profile, [
    {
      cmd: 'db_exec',
      args: {
        sql: "INSERT INTO terms(id, term, category_id, lang, fields, versions, created_at, updated_at) VALUES ('kept', 'Kept', 'term', 'zh', ?, ?, ?, ?)",
        params: ['{"定义":"before the disk filled"}', '{"zh":{"定义":"before the disk filled"}}', at, at],
      },
    },
    // another program's data, filling the disk
    { cmd: 'db_exec', args: { sql: "INSERT INTO kv(key, value, updated_at) VALUES ('ballast', ?, 't')", params: ['x'.repeat(700000)] } },
    { cmd: 'db_exec', args: { sql: "INSERT OR REPLACE INTO meta(key, value) VALUES ('migrated_from_ls', ?)", params: [at] } },
  ]);
  for (const a of answers) assert.ok(!('err' in a), a.err);
  const [{ page_count: pages }] = sql(profile, 'PRAGMA page_count');
  profile.env.VORLEN_TEST_MAX_PAGES = String(pages + 1);
  app = await startApp(profile);
});

after(async () => {
  if (app?.alive()) await app.close().catch(() => {});
  await profile?.dispose();
});

const NOTICE_SHOWN = "const n = document.getElementById('unsaved-notice'); return !!n && !n.hidden && n.offsetHeight > 0";

test('a full disk: the import says it failed, the notice says what and why; room made, retry writes everything', async () => {
  const records = Array.from({ length: 40 }, (_, i) => ({ term: `Full ${i}`, fields: { 定义: '长'.repeat(1000) } }));
  const file = join(profile.root, 'forty.json');
  await writeFile(file, JSON.stringify(records));
  await app.openDrawer();
  await app.s.type(await app.s.find('#settings-import'), file);
  await app.toast('导入失败：磁盘空间已满');
  await app.closeDrawer();

  await app.waitFor(NOTICE_SHOWN, { what: 'the unsaved notice' });
  assert.equal(await app.text('#unsaved-notice .unsaved-what'), '40 条词条没有保存：Full 0、Full 1、Full 2…');
  assert.equal(await app.text('#unsaved-notice .unsaved-why'), '原因：磁盘空间已满');
  assert.deepEqual(await app.texts('#unsaved-notice .unsaved-actions button'), ['重试', '立即导出 JSON 副本']);
  await app.screenshot('unsaved-notice-zh');
  assert.deepEqual(liveTerms(profile).map((r) => r.term), ['Kept'], 'nothing of the import is in the file, nothing lost');

  // the copy holds everything in the window, the unsaved entries too
  await app.click('#unsaved-export');
  const copy = JSON.parse(await readFile(await waitForFile(profile.downloads, /^vorlen-.*\.json$/), 'utf8'));
  assert.equal(copy.length, 41);

  // a press on an unsaved name opens that card; the view it counts is written (and refused) now
  await app.clickText('#unsaved-notice .unsaved-term', 'Full 1');
  await app.waitFor("return document.querySelector('#result .detail-title')?.textContent === 'Full 1'", { what: 'the card' });
  assert.equal(await app.jsAsync(`const { flushSaves } = await import('/core/state.js');
    const { Store, KEYS } = await import('/core/store.js');
    flushSaves();
    return (await Store.whenSaved(KEYS.terms)).ok;`), false);

  // the user makes room; a retry writes it all and the notice goes
  sql(profile, "DELETE FROM kv WHERE key='ballast'");
  await app.click('#unsaved-retry');
  await app.waitFor("return document.getElementById('unsaved-notice').hidden", { timeout: 30000, what: 'the notice to go' });
  await waitDb(() => liveTerms(profile).length === 41, { what: '41 rows' });

  await app.close();
  app = await startApp(profile);
  assert.equal((await app.state('state.terms')).length, 41);
  assert.equal(await app.js("return document.getElementById('unsaved-notice').hidden"), true);
});

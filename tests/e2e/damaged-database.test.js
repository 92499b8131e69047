// A database file that cannot be used, as a user with a damaged disk meets it in the real window:
// a page that says so in both languages and names the file, an export of what can still be read
// into Downloads, moving the file aside for a new one, and the file itself never changed.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, readdir, writeFile, mkdir, open } from 'node:fs/promises';
import { join } from 'node:path';
import { STATEMENTS } from '../../web/core/store.js';
import { searchText } from '../../web/core/search-text.js';
import { requireEnvironment, makeProfile, host, sql, startApp, waitForFile } from './support/app.js';

const ENTRIES = 300;
const profiles = [];
let app;

after(async () => {
  if (app?.alive()) await app.close().catch(() => {});
  for (const p of profiles) await p.dispose();
});

async function profileNamed(name) {
  requireEnvironment();
  const p = await makeProfile(name);
  profiles.push(p);
  return p;
}

// Deterministic bytes, so a failure can be replayed.
function garbage(n, seed) {
  const out = Buffer.alloc(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

// A glossary written the way the page writes it; every fifth entry soft-deleted.
async function seedGlossary(profile) {
  const at = '2026-01-01T00:00:00.000Z';
  const stmts = [];
  for (let i = 0; i < ENTRIES; i++) {
    const fields = { 定义: `词条 ${i} 的定义 `.repeat(30), 通俗解释: `解释 ${i}` };
    stmts.push([STATEMENTS.upsertTerm, [`id-${i}`, `term ${i}`, 'term', 'zh', JSON.stringify(fields),
      JSON.stringify({ zh: fields }), '{}', '[]', 0, at, at, null, 0, 800, null, null, null,
      searchText({ term: `term ${i}`, fields, versions: { zh: fields } })]]);
    if (i % 5 === 4) stmts.push([STATEMENTS.softDeleteTerm, [at, `id-${i}`]]);
  }
  const [answer] = await host(profile, [{ cmd: 'db_batch', args: { stmts } }]);
  assert.ok('ok' in answer, JSON.stringify(answer));
}

async function damageOnePageOfEntries(profile) {
  const [{ pageno }] = sql(profile, "SELECT pageno FROM dbstat WHERE name = 'terms' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 20");
  const file = await open(profile.dbPath, 'r+');
  await file.write(garbage(4096, 7), 0, 4096, (pageno - 1) * 4096);
  await file.close();
}

async function waitForDamagePage(app, kind) {
  await app.waitSelector('#damage-file', { timeout: 60000 });
  assert.equal(await app.js("return document.querySelector('[data-kind]').dataset.kind"), kind);
}

test('a garbled page of entries: the window says so in both languages, exports what can be read, and leaves the file as it was', async () => {
  const profile = await profileNamed('damaged-page');
  await seedGlossary(profile);
  await damageOnePageOfEntries(profile);
  const before = await readFile(profile.dbPath);

  app = await startApp(profile, { boot: false });
  await waitForDamagePage(app, 'corrupt');
  assert.equal(await app.text('#damage-file'), profile.dbPath);
  assert.match(await app.text('#damage-engine'), /malformed/);
  const page = await app.text('#damage');
  for (const words of ['词库数据库无法使用', 'The glossary database cannot be used', '数据库文件已损坏',
    'The database file is damaged', '没有被改动、覆盖或删除', 'has not been changed, overwritten or deleted']) {
    assert.ok(page.includes(words), words);
  }
  // The page never started the glossary: nothing went to page storage.
  assert.equal(await app.js('return localStorage.length'), 0);
  // a frame of the new page drawn, not the last one of the page before
  await app.jsAsync('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
  await app.screenshot('damaged-database');

  await app.click('#damage-export');
  await app.waitFor("return /已导出/.test(document.getElementById('damage-outcome').textContent)", { what: 'the export' });
  const exported = JSON.parse(await readFile(await waitForFile(profile.downloads, /^vorlen-\d{4}-\d{2}-\d{2}.*\.json$/), 'utf8'));
  const live = ENTRIES - ENTRIES / 5;
  assert.ok(exported.length > live - 10 && exported.length < live, `${exported.length} of ${live} live entries`);
  const ids = new Set(exported.map((r) => r.id));
  assert.equal(ids.size, exported.length);
  for (const r of exported) {
    const i = Number(r.id.slice(3));
    assert.equal(i % 5 === 4, false, 'no soft-deleted entry');
    assert.equal(r.term, `term ${i}`);
    assert.equal(r.fields.通俗解释, `解释 ${i}`);
  }
  assert.deepEqual(Object.keys(exported[0]), ['id', 'term', 'categoryId', 'lang', 'fields', 'versions', 'versionMeta',
    'tags', 'pinned', 'createdAt', 'updatedAt', 'lastViewedAt', 'viewCount', 'generationMs', 'usage', 'error', 'source']);
  assert.ok(ids.has('id-0') && ids.has('id-298'), 'entries before and after the damaged page');
  assert.ok((await app.text('#damage-outcome')).includes(`Exported ${exported.length} entries`));

  assert.deepEqual(await readFile(profile.dbPath), before);
  await app.close();
  assert.deepEqual(await readFile(profile.dbPath), before, 'the file is unchanged byte for byte');
});

test('a file that is no database: the window opens instead of an exit, and the file can be moved aside for a new one', async () => {
  const profile = await profileNamed('damaged-garbage');
  await mkdir(profile.appDir, { recursive: true });
  const bytes = garbage(64 * 1024, 11);
  await writeFile(profile.dbPath, bytes);

  app = await startApp(profile, { boot: false });
  await waitForDamagePage(app, 'not-a-database');
  assert.match(await app.text('#damage'), /这个文件不是数据库.*This file is not a database/s);
  await app.click('#damage-export');
  await app.waitFor("return /没有成功/.test(document.getElementById('damage-outcome').textContent)", { what: 'the refusal' });

  await app.click('#damage-move');
  await app.waitSelector('#damage-open');
  const aside = (await readdir(profile.appDir)).filter((n) => n.startsWith('vorlen.damaged-') && n.endsWith('.db'));
  assert.equal(aside.length, 1);
  assert.deepEqual(await readFile(join(profile.appDir, aside[0])), bytes, 'kept as it was, under its new name');
  assert.ok((await app.text('#damage-outcome')).includes(join(profile.appDir, aside[0])));

  await app.click('#damage-open');
  await app.waitBooted();
  assert.equal(await app.jsAsync("return (await import('/core/store.js')).storeBackend()"), 'sqlite');
  assert.deepEqual(sql(profile, 'SELECT count(*) AS n FROM terms'), [{ n: 0 }]);
  await app.close();
});

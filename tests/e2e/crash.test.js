// Crash safety: the app is killed with SIGKILL many times while the page saves continuously
// through its own save path (adding entries, editing sections). After every kill the database
// file opens, passes PRAGMA integrity_check, and holds every batch the shell acknowledged; the
// next start loads exactly the rows the file holds.
//
// Acknowledgement: a save is done when the storage adapter says its batch was committed (the
// promise the save returns). The page then reports the save to this test over loopback; reports
// lost to the kill only make the check weaker, never wrong.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  requireEnvironment, makeProfile, seedKv, startApp, sql, liveTerms,
} from './support/app.js';

const KILLS = Number(process.env.VORLEN_CRASH_KILLS || 20);
// Keeps the suite's time bounded on a slow machine: no new round after this many seconds, once
// at least MIN_KILLS rounds are done.
const BUDGET_S = Number(process.env.VORLEN_CRASH_BUDGET_S || 240);
const MIN_KILLS = Math.min(KILLS, 8);

let profile;
let ackServer;
let ackUrl;
const acks = [];

before(async () => {
  requireEnvironment();
  profile = await makeProfile('crash');
  await seedKv(profile, {
    glossary_config_v1: { relayUrl: 'http://127.0.0.1:9/v1', relayFallbacks: [], guideStyle: 'off', theme: 'light' },
    glossary_ui_v1: { seenSetup: true },
  });
  ackServer = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      try { acks.push(JSON.parse(body)); } catch { /* a report cut by the kill */ }
      res.writeHead(204, { 'Access-Control-Allow-Origin': '*' });
      res.end();
    });
  });
  await new Promise((r) => ackServer.listen(0, '127.0.0.1', r));
  ackUrl = `http://127.0.0.1:${ackServer.address().port}/ack`;
});

after(async () => {
  ackServer?.closeAllConnections();
  await new Promise((r) => (ackServer ? ackServer.close(r) : r()));
  await profile?.dispose();
});

// Starts the save loop in the page; it runs until the process dies.
const SAVE_LOOP = `
  const [ackUrl, round] = args;
  const app = await import('/app.js');
  const S = await import('/core/state.js');
  let n = 0;
  (async () => {
    for (;;) {
      n += 1;
      const seq = round * 1000000 + n;
      let report;
      let saved;
      if (S.state.terms.length < 8 || n % 5 === 0) {
        const entry = S.addTerm({ term: 'crash-' + seq, categoryId: 'term', fields: { 定义: 'seq:' + seq, 通俗解释: 'x'.repeat(200) } });
        saved = S.saveTerms({ snapshot: false }).then((r) => !r.unsaved.includes(entry.id) && r.error === null);
        app.render();
        report = { kind: 'add', id: entry.id, seq };
      } else {
        const entry = S.state.terms[n % S.state.terms.length];
        saved = app.saveEditedFields(entry.id, { 定义: 'seq:' + seq }, 'zh');
        report = { kind: 'edit', id: entry.id, seq };
      }
      if (!(await saved)) continue;
      fetch(ackUrl, { method: 'POST', mode: 'no-cors', body: JSON.stringify(report) }).catch(() => {});
    }
  })();
  return true;
`;

const seqOf = (row) => Number(/^seq:(\d+)$/.exec(JSON.parse(row.fields)['定义'] || '')?.[1] ?? -1);

function checkDatabase(round) {
  const integrity = sql(profile, 'PRAGMA integrity_check');
  assert.deepEqual(integrity, [{ integrity_check: 'ok' }], `round ${round}: integrity`);
  const rows = new Map(sql(profile, 'SELECT id, fields, deleted_at FROM terms').map((r) => [r.id, r]));
  let newest = new Map();
  for (const a of acks) newest.set(a.id, Math.max(newest.get(a.id) ?? -1, a.seq));
  for (const [id, seq] of newest) {
    const row = rows.get(id);
    assert.ok(row, `round ${round}: acknowledged row ${id} (seq ${seq}) is missing`);
    assert.equal(row.deleted_at, null, `round ${round}: row ${id} is live`);
    assert.ok(seqOf(row) >= seq, `round ${round}: row ${id} holds seq ${seqOf(row)}, acknowledged ${seq}`);
  }
  newest = null;
  return rows.size;
}

test(`up to ${KILLS} kills during continuous saves leave a sound database with every acknowledged batch`, async () => {
  let lastAckCount = 0;
  const started = Date.now();
  let rounds = 0;
  for (let round = 1; round <= KILLS; round++) {
    if (round > MIN_KILLS && Date.now() - started > BUDGET_S * 1000) break;
    rounds = round;
    const app = await startApp(profile);
    // the page loaded what the file holds (every live row)
    const loaded = await app.jsAsync("const { state } = await import('/core/state.js'); return state.terms.length;");
    assert.equal(loaded, liveTerms(profile).length, `round ${round}: the page loads every live row`);
    await app.jsAsync(SAVE_LOOP, ackUrl, round);
    // let some saves land, then kill at an unpredictable moment within the stream of saves
    const end = Date.now() + 20000;
    while (acks.length < lastAckCount + 5 && Date.now() < end) await sleep(20);
    await sleep(Math.floor(Math.random() * 400));
    await app.kill9();
    assert.ok(acks.length > lastAckCount, `round ${round}: saves were acknowledged before the kill`);
    lastAckCount = acks.length;
    checkDatabase(round);
  }
  const adds = acks.filter((a) => a.kind === 'add').length;
  const edits = acks.length - adds;
  console.log(`[crash] ${rounds} kills in ${Math.round((Date.now() - started) / 1000)} s, ${acks.length} acknowledged saves (${adds} adds, ${edits} edits), ${liveTerms(profile).length} rows`);
  assert.ok(adds > 0 && edits > 0, 'both adds and edits were exercised');
});

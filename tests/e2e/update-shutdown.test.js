// Closing the window while an update check hangs on a server that never answers: the process
// ends as fast as it does with nothing pending, and key commands are answered meanwhile.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { requireEnvironment, makeProfile, startApp, seedKv } from './support/app.js';

const profiles = [];
const sockets = new Set();
let stalled;
let app;

after(async () => {
  if (app?.alive()) await app.close().catch(() => {});
  for (const s of sockets) s.destroy();
  await new Promise((r) => (stalled ? stalled.close(r) : r()));
  for (const p of profiles) await p.dispose();
});

// A server on loopback that takes connections and never says a word.
async function startStalledServer() {
  stalled = createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
  });
  await new Promise((r) => stalled.listen(0, '127.0.0.1', r));
  return stalled.address().port;
}

async function profileWith(name, env = {}) {
  const p = await makeProfile(name);
  profiles.push(p);
  Object.assign(p.env, env);
  await seedKv(p, { glossary_ui_v1: { seenSetup: true } });
  return p;
}

// Milliseconds from closing the window to the end of the process.
async function closeAndTime(running) {
  const started = Date.now();
  await running.s.closeWindow().catch(() => {});
  assert.ok(await running.waitExit(60000), 'the app ended after its window closed');
  const ms = Date.now() - started;
  await running.s.dropDriver();
  return ms;
}

test('closing the window ends a stalled update check at once; key commands never wait for it', async () => {
  requireEnvironment();
  const port = await startStalledServer();

  // The same app with nothing pending, for comparison on this machine now.
  app = await startApp(await profileWith('shutdown-idle'));
  const idleMs = await closeAndTime(app);

  app = await startApp(await profileWith('shutdown-stalled', {
    VORLEN_TEST_UPDATE_ENDPOINT: `https://127.0.0.1:${port}/updates/latest.json`,
  }));
  // Two checks hold both network workers; a key command still gets its answer.
  await app.js("shellBridge.core.invoke('check_update').catch(() => {}); shellBridge.core.invoke('check_update').catch(() => {}); return true");
  for (const end = Date.now() + 30000; sockets.size < 2 && Date.now() < end;) await sleep(50);
  assert.equal(sockets.size, 2, 'both checks reached the server');
  const key = await app.jsAsync("return await shellBridge.core.invoke('secret_get')");
  assert.ok(key === null || typeof key === 'string');
  const stalledMs = await closeAndTime(app);
  console.log(`[update-shutdown] exit after close: idle ${idleMs} ms, with two stalled checks ${stalledMs} ms`);
  // Without cancellation the checks would hold the exit until their own time limits (30 s and more).
  assert.ok(stalledMs < idleMs + 2000, `with stalled checks ${stalledMs} ms, idle ${idleMs} ms`);
});

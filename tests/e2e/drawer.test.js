// The settings drawer in the real window, opened and shut in quick succession right after start,
// with reduced motion and with motion. With reduced motion it must be in place the moment the
// press is handled (nothing may wait for a repaint); with motion it must end where the last press
// left it, and while open it must be what a click in its middle reaches.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { requireEnvironment, makeProfile, seedKv, startApp } from './support/app.js';

const runs = [];
after(async () => {
  for (const { app, profile } of runs) {
    if (app?.alive()) await app.close().catch(() => {});
    await profile?.dispose();
  }
});

// What a person would meet: the class the page set, the computed pose, and whether a click in the
// middle of the drawer's box lands inside it.
const LOOK = `const d = document.getElementById('settings');
  const r = d.getBoundingClientRect(); const cs = getComputedStyle(d);
  const x = Math.min(innerWidth - 40, Math.max(r.left, innerWidth - r.width) + r.width / 2);
  return { open: d.classList.contains('open'), visibility: cs.visibility, transform: cs.transform,
    reached: d.contains(document.elementFromPoint(x, innerHeight / 2)) };`;
const SHUT = { open: false, visibility: 'hidden', reached: false };
const OPEN = { open: true, visibility: 'visible', transform: 'none', reached: true };

async function freshApp(name, motion) {
  requireEnvironment();
  const profile = await makeProfile(name, { motion });
  await seedKv(profile, {
    glossary_config_v1: { relayUrl: 'http://127.0.0.1:9/v1', relayFallbacks: [], language: 'zh', theme: 'light', guideStyle: 'off' },
    glossary_ui_v1: { seenSetup: true },
  });
  const run = { profile, app: null };
  runs.push(run);
  run.app = await startApp(profile);
  return run.app;
}

// Presses the gear (open) or the drawer's close button (shut) and reads the drawer in the same turn.
async function press(app, open) {
  await app.click(open ? '#btn-settings' : '#settings-close');
  return app.js(LOOK);
}

const pick = (look, want) => Object.fromEntries(Object.keys(want).map((k) => [k, look[k]]));

test('reduced motion: every press shows its result at once, the first one after start included', async () => {
  const app = await freshApp('drawer-still', false);
  assert.equal(await app.js("return matchMedia('(prefers-reduced-motion: reduce)').matches"), true);
  for (let i = 0; i < 6; i++) {
    const open = i % 2 === 0;
    const look = await press(app, open);
    const want = open ? OPEN : SHUT;
    assert.deepEqual(pick(look, want), want, `press ${i + 1} (${open ? 'open' : 'shut'})`);
  }
});

test('motion: quick presses end where the last one left the drawer, and an open drawer is reachable', async () => {
  const app = await freshApp('drawer-motion', true);
  assert.equal(await app.js("return matchMedia('(prefers-reduced-motion: reduce)').matches"), false);
  // A slide advances only with frames. Without a GPU, WebKit's software GL holds back the first
  // frames of a start (many seconds on a loaded machine), so the presses begin once frames run.
  await app.js('window.__frames = 0; requestAnimationFrame(() => requestAnimationFrame(() => { window.__frames = 2; }));');
  await app.waitFor('return window.__frames === 2', { timeout: 120000, what: 'the first frames' });
  const settle = () => app.waitFor("return document.getElementById('settings').getAnimations().length === 0",
    { timeout: 30000, what: 'the slide to end' });
  for (const presses of [[true], [true, false], [true, false, true], [true, false, true, false]]) {
    for (const open of presses) {
      const look = await press(app, open);
      // The open state shows at once (visibility does not wait); only the slide takes time.
      if (open) assert.equal(look.visibility, 'visible');
    }
    await settle();
    const want = presses.at(-1) ? OPEN : SHUT;
    assert.deepEqual(pick(await app.js(LOOK), want), want, `after ${presses.length} presses`);
    if (presses.at(-1)) {
      await press(app, false);
      await settle();
    }
  }
});

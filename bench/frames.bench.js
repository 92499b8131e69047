// The first frames of a fresh start, in the real window (WebKitWebDriver, test build): when the
// page is first painted and when the page's animation frames start to run after it booted.
// Nothing a user presses (the settings drawer, a menu) shows before frames run.
//   VORLEN_APP        the build measured (default build/test/shell/vorlen)
//   VORLEN_APP_BASE   optional second build measured in the same run; ratios are against it
// Run it as `bench/app.sh frames`, which provides the display, session bus and keyring.
import { setTimeout as sleep } from 'node:timers/promises';
import { requireEnvironment, makeProfile, seedKv, startApp, APP } from '../tests/e2e/support/app.js';

const ROUNDS = Number(process.env.VORLEN_BENCH_ROUNDS || 5);
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// One fresh start: page time of the first contentful paint, and the wait from "booted" until the
// page's first animation frame.
async function oneStart(binary) {
  const profile = await makeProfile('frames');
  await seedKv(profile, {
    glossary_config_v1: { relayUrl: 'http://127.0.0.1:9/v1', relayFallbacks: [], language: 'zh', theme: 'light', guideStyle: 'off' },
    glossary_ui_v1: { seenSetup: true },
  });
  const app = await startApp(profile, { binary });
  try {
    const frameWait = await app.jsAsync(`const t = performance.now();
      await new Promise((r) => requestAnimationFrame(r)); return performance.now() - t;`);
    let paint = null;
    for (let i = 0; i < 200 && paint == null; i++) {
      paint = await app.js("return performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')?.startTime ?? null");
      if (paint == null) await sleep(25);
    }
    return { paint, frameWait };
  } finally {
    await app.close().catch(() => {});
    await profile.dispose();
  }
}

async function measure(binary) {
  const runs = [];
  for (let i = 0; i < ROUNDS; i++) runs.push(await oneStart(binary));
  return { paint: median(runs.map((r) => r.paint)), frameWait: median(runs.map((r) => r.frameWait)) };
}

async function main() {
  requireEnvironment();
  const base = process.env.VORLEN_APP_BASE;
  const subject = APP;
  console.log(`[bench] first frames, median of ${ROUNDS} fresh starts`);
  const now = await measure(subject);
  const before = base ? await measure(base) : null;
  const row = (what, key) => {
    const ratio = before ? `   ${(now[key] / before[key]).toFixed(2)}x of base (${before[key].toFixed(0)} ms)` : '';
    console.log(`${what.padEnd(44)} ${now[key].toFixed(0).padStart(6)} ms${ratio}`);
  };
  row('navigation -> first contentful paint', 'paint');
  row('booted -> first animation frame', 'frameWait');
}

main().catch((e) => { console.error(e); process.exit(1); });

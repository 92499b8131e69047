// Frame pacing of the top bar's guide animation and the home page's entrance, in the real page:
// display-frame intervals while each guide style loops, against the same page with the guide off
// (the baseline, measured in the same run). Goal: the styles hold the baseline's 60 fps.
// Run: node bench/guide.bench.js
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serveStatic, openApp, CHROMIUM_ARGS } from '../tests/browser/support/docpage.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const SAMPLE_MS = 3000;

// Intervals between display frames over a while, as the page sees them.
const frames = (page, ms) => page.evaluate((span) => new Promise((resolve) => {
  const gaps = [];
  let last = null;
  const end = performance.now() + span;
  const step = (now) => {
    if (last !== null) gaps.push(now - last);
    last = now;
    if (now < end) requestAnimationFrame(step); else resolve(gaps);
  };
  requestAnimationFrame(step);
}), ms);

function summary(gaps) {
  const sorted = [...gaps].sort((a, b) => a - b);
  const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
  return {
    fps: 1000 / mean,
    p95: sorted[Math.floor(sorted.length * 0.95)],
    long: gaps.filter((g) => g > 25).length / gaps.length,
  };
}

const terms = Array.from({ length: 200 }, (_, i) => ({
  id: `t${i}`, term: `Term ${i}`, categoryId: 'term', fields: { 定义: 'x' },
  createdAt: new Date(Date.now() - (i % 7) * 86400000).toISOString(),
}));

const server = await serveStatic(path.join(root, 'web'));
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
try {
  const rows = [];
  for (const style of ['off', 'branch', 'sketch', 'dot', 'card']) {
    const { page, context } = await openApp(browser, server.origin, { config: { guideStyle: style }, terms });
    await frames(page, 500); // settle after start-up
    rows.push({ label: `guide ${style}`, ...summary(await frames(page, SAMPLE_MS)) });
    if (style === 'branch') {
      // The home page's entrance (nest drawing, count-up, bars), replayed by a render; the render
      // itself is timed apart, since it is one piece of work and not part of the animation.
      const renderMs = await page.evaluate(() => {
        const t0 = performance.now();
        document.querySelector('.brand').click();
        return performance.now() - t0;
      });
      rows.push({ label: 'home entrance + branch', ...summary(await frames(page, 1000)), note: `render ${renderMs.toFixed(0)} ms` });
    }
    await context.close();
  }
  const base = rows[0];
  console.log('case                      fps    p95 frame   frames > 25 ms   fps vs guide off');
  for (const r of rows) {
    console.log(`${r.label.padEnd(24)} ${r.fps.toFixed(1).padStart(5)}   ${r.p95.toFixed(1).padStart(6)} ms   `
      + `${(r.long * 100).toFixed(1).padStart(10)} %   ${(r.fps / base.fps).toFixed(2).padStart(10)}x   ${r.note || ''}`);
  }
} finally {
  await browser.close();
  await server.close();
}

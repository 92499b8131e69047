// Large and hostile documents in the article workbench of the real page: a 50 MB text file, a .docx
// whose main part inflates to 60 MB and an encrypted PDF. For each: time until the workbench shows
// the outcome; while it loads, the longest wait of a key press, the longest task and the longest
// wait of a frame; the browser's memory growth; and what a redraw costs afterwards, against a
// redraw without the document (the baseline, measured in the same run) and against writing the
// text into the text area once, which is what every redraw used to do.
// Run: node bench/reader.bench.js
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serveStatic, ensurePdfVendor, openApp } from '../tests/browser/support/docpage.js';
import { hugeDocx, lockedPdf, installDrop, installWatch, redrawCost } from '../tests/browser/support/bigdocs.js';
import { sampledPeak } from './support/memory.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const REDRAWS = 200;

// The first PDF also loads PDF.js (a one-time cost), so the encrypted one is opened twice.
const CASES = [
  ['text, 50 MB', 'bigText', [50]],
  ['.docx, 60 MB inflated', 'served', ['/bench/huge.docx', 'huge.docx']],
  ['PDF, encrypted, first', 'served', ['/bench/locked.pdf', 'locked.pdf']],
  ['PDF, encrypted, again', 'served', ['/bench/locked.pdf', 'locked.pdf']],
];

const mb = (n) => (n / 1048576).toFixed(1) + ' MB';
const ms = (n) => `${n.toFixed(1)} ms`;

// The file is made (or fetched) first: only reading it is watched.
const prepare = (page, make, arg) => page.evaluate(async ([m, a]) => { window.pending = window.carry(await window[m](...a)); }, [make, arg]);

async function loadOne(page) {
  await page.evaluate(installWatch);
  await page.focus('#search');
  // timed in the page: from the drop until the message line no longer offers to stop the reading
  await page.evaluate(() => {
    const t0 = performance.now();
    window.readingDone = new Promise((resolve) => {
      const host = document.getElementById('reader');
      const seen = new MutationObserver(() => {
        if (host.querySelector('.reader-cancel')) return;
        seen.disconnect();
        resolve(performance.now() - t0);
      });
      seen.observe(host, { childList: true, subtree: true });
    });
    window.dropCarried(window.pending);
  });
  let keys = 0;
  while (keys === 0 || await page.locator('#reader .reader-cancel').count() > 0) {
    await page.keyboard.press(keys % 2 ? 'Backspace' : 'x');
    keys++;
  }
  const elapsed = Math.round(await page.evaluate(() => window.readingDone));
  const seen = await page.evaluate(() => window.stopWatch());
  const status = await page.locator('#reader .reader-status-text').textContent();
  return { elapsed, ...seen, status };
}

async function main() {
  ensurePdfVendor(root);
  const server = await serveStatic(path.join(root, 'web'), { '/bench/huge.docx': hugeDocx(60), '/bench/locked.pdf': lockedPdf() });
  const chrome = await chromium.launchServer({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
  });
  const pid = chrome.process().pid;
  const browser = await chromium.connect(chrome.wsEndpoint());
  try {
    const { page } = await openApp(browser, server.origin, { config: { language: 'en', relayUrl: 'http://127.0.0.1:9', keyMode: 'proxy' } });
    await page.click('.home-cta');
    await page.waitForSelector('#reader-text');
    await page.evaluate(installDrop);
    const baseline = await page.evaluate(redrawCost, REDRAWS);
    console.log(`baseline: a redraw of the workbench without a document ${ms(baseline.ms)}`);
    console.log('');
    console.log('case                     outcome   key wait   longest task   frame wait   memory growth   redraw after   ratio   area writes   one write of the text');
    for (const [label, make, arg] of CASES) {
      await page.fill('#reader-text', '');
      await prepare(page, make, arg);
      const { result, base, peak } = await sampledPeak(pid, () => loadOne(page));
      const after = await page.evaluate(redrawCost, REDRAWS);
      const write = await page.evaluate(() => {
        const area = document.getElementById('reader-text');
        const text = area.value;
        area.value = '';
        const t0 = performance.now();
        area.value = text;
        document.body.getBoundingClientRect();
        return performance.now() - t0;
      });
      console.log(`${label.padEnd(23)} ${`${result.elapsed} ms`.padStart(8)}   ${ms(result.keyDelay).padStart(8)}   ${ms(result.longestTask).padStart(12)}   `
        + `${ms(result.frameGap).padStart(10)}   ${mb(peak - base).padStart(13)}   ${ms(after.ms).padStart(12)}   `
        + `${(after.ms / baseline.ms).toFixed(2).padStart(5)}x   ${String(after.writes).padStart(11)}   ${ms(write).padStart(10)}`);
      console.log(`  ${result.status}`);
    }
  } finally {
    await browser.close();
    await chrome.close();
    await server.close();
  }
}

await main();

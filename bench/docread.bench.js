// Document reading as the workbench does it, in a real browser: a 100-page text PDF through PDF.js
// and a 5 MB .docx through the own ZIP reader. Time and peak memory, with pdftotext (poppler-utils)
// on the same PDF as the baseline in the same run.
// Run: node bench/docread.bench.js
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { makePdf, textPage } from '../tests/support/pdffile.js';
import { makeZip, documentXml, paragraph } from '../tests/support/zipfile.js';
import { serveStatic, ensurePdfVendor } from '../tests/browser/support/docpage.js';
import { rng } from './support/rng.js';
import { sampledPeak } from './support/memory.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const RUNS = 3;

const r = rng(11);
const WORDS = ('the of a to in is that for on with as by this are be from at or an it was which were can has have '
  + 'model data system network protocol latency cache index query vector kernel compiler thread memory storage '
  + 'transaction consistency replication scheduler gradient tensor inference throughput bandwidth encryption').split(' ');
const sentence = (n) => Array.from({ length: n }, () => WORDS[Math.floor(r() * WORDS.length)]).join(' ');

function hundredPagePdf() {
  const pages = [];
  for (let p = 0; p < 100; p++) pages.push(textPage(Array.from({ length: 44 }, () => sentence(13)), { top: 740 }));
  return makePdf(pages);
}

function fiveMegabyteDocx() {
  let body = '';
  while (body.length < 6 * 1024 * 1024) body += paragraph(sentence(40) + '.');
  // Pictures make up most of a large Word file; they are stored (already compressed) and never read.
  const picture = new Uint8Array(4 * 1024 * 1024);
  for (let i = 0; i < picture.length; i++) picture[i] = Math.floor(r() * 256);
  return makeZip([
    { name: '[Content_Types].xml', data: '<Types/>' },
    { name: 'word/media/image1.jpeg', data: picture, method: 0 },
    { name: 'word/document.xml', data: documentXml(body) },
  ]);
}

function pdftotext(file) {
  return new Promise((resolve, reject) => {
    const out = path.join(os.tmpdir(), `vorlen-bench-${process.pid}.txt`);
    const t0 = performance.now();
    const child = spawn('pdftotext', ['-enc', 'UTF-8', file, out]);
    let hwm = 0;
    const poll = setInterval(() => {
      try {
        const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${child.pid}/status`, 'utf8'));
        if (m) hwm = Math.max(hwm, Number(m[1]) * 1024);
      } catch { /* finished */ }
    }, 1);
    child.on('error', reject);
    child.on('exit', (code) => {
      clearInterval(poll);
      const ms = performance.now() - t0;
      if (code !== 0) { reject(new Error(`pdftotext exited with ${code}`)); return; }
      const chars = fs.readFileSync(out, 'utf8').length;
      fs.rmSync(out, { force: true });
      resolve({ ms, peak: hwm, chars });
    });
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mb = (n) => (n / 1048576).toFixed(1) + ' MB';

async function main() {
  ensurePdfVendor(root);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlen-bench-'));
  const pdf = hundredPagePdf();
  const docx = fiveMegabyteDocx();
  const pdfPath = path.join(work, 'hundred.pdf');
  fs.writeFileSync(pdfPath, pdf);
  console.log(`inputs: PDF ${mb(pdf.length)} (100 pages), .docx ${mb(docx.length)}`);

  const server = await serveStatic(path.join(root, 'web'), { '/bench/hundred.pdf': pdf, '/bench/big.docx': docx });
  const chrome = await chromium.launchServer({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const pid = chrome.process().pid;
  const browser = await chromium.connect(chrome.wsEndpoint());
  try {
    const page = await browser.newPage();
    await page.goto(`${server.origin}/tests-docread.html`);
    const readIn = (url, name) => page.evaluate(async ([u, n]) => {
      const blob = await (await fetch(u)).blob();
      const file = new File([blob], n);
      const t0 = performance.now();
      const doc = await window.docread.readDocument(file);
      return { ms: performance.now() - t0, chars: doc.text.length };
    }, [url, name]);

    const rows = [];
    for (const [label, url, name] of [['PDF, 100 pages', '/bench/hundred.pdf', 'hundred.pdf'], ['.docx, 5 MB', '/bench/big.docx', 'big.docx']]) {
      const times = [];
      const peaks = [];
      let chars = 0;
      let first = null;
      for (let i = 0; i < RUNS + 1; i++) {
        const { result, base, peak } = await sampledPeak(pid, () => readIn(url, name));
        chars = result.chars;
        if (i === 0) { first = result.ms; continue; } // the first PDF run also loads PDF.js
        times.push(result.ms);
        peaks.push(peak - base);
      }
      rows.push({ label, first, ms: median(times), peak: Math.max(...peaks), chars });
    }

    const base = [];
    for (let i = 0; i < RUNS; i++) base.push(await pdftotext(pdfPath));
    const tool = { ms: median(base.map((b) => b.ms)), peak: Math.max(...base.map((b) => b.peak)), chars: base[0].chars };

    console.log('');
    console.log('case                  first run   median of 3   peak memory growth   characters');
    for (const row of rows) {
      console.log(`${row.label.padEnd(20)}  ${row.first.toFixed(0).padStart(6)} ms   ${row.ms.toFixed(0).padStart(8)} ms   `
        + `${mb(row.peak).padStart(16)}     ${row.chars}`);
    }
    console.log(`${'pdftotext (baseline)'.padEnd(20)}  ${'—'.padStart(9)}   ${tool.ms.toFixed(0).padStart(8)} ms   `
      + `${(mb(tool.peak) + ' RSS').padStart(16)}     ${tool.chars}`);
    const pdfRow = rows[0];
    console.log('');
    console.log(`PDF time ratio (PDF.js in the page / pdftotext): ${(pdfRow.ms / tool.ms).toFixed(1)}x`);
    console.log(`PDF memory ratio (browser growth / pdftotext peak RSS): ${(pdfRow.peak / tool.peak).toFixed(1)}x`);
    console.log(`.docx throughput: ${(docx.length / 1048576 / (rows[1].ms / 1000)).toFixed(1)} MB/s of archive`);
  } finally {
    await browser.close();
    await chrome.close();
    await server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

await main();

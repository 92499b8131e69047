// Large, hostile and odd inputs in the workbench: a 50 MB text file, a .docx inflating to 60 MB, an
// encrypted PDF and a binary file; text dragged in from another program; the drag outline across a
// redraw. The window keeps answering while documents load, and a redraw afterwards costs what it
// costs without the document (bench/reader.bench.js measures it; asserted loosely here).
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { servedWeb, openApp } from './support/docpage.js';
import { hugeDocx, lockedPdf, installDrop, installWatch, redrawCost } from './support/bigdocs.js';

const web = servedWeb({ pdf: true, extra: { '/t/huge.docx': hugeDocx(60), '/t/locked.pdf': lockedPdf() } });
let app;

beforeEach(async () => {
  await app?.context.close();
  // the page-fetch service is a closed loopback port
  app = await openApp(web.browser, web.server.origin, { config: { relayUrl: 'http://127.0.0.1:9', keyMode: 'proxy', language: 'en' } });
  await app.page.click('.home-cta');
  await app.page.waitForSelector('#reader-text');
  await app.page.evaluate(installDrop);
});

const status = (page) => page.locator('#reader .reader-status-text').textContent();
const detail = (page) => page.locator('#reader .reader-status-detail').textContent();
const setLang = (page, lang) => page.evaluate(async (l) => (await import('/app.js')).setLanguage(l), lang);

// Drops the file the page builds with `make` (built first: only the reading is watched), presses
// keys in the search box until the status line says the reading is over, and gives what the page
// saw meanwhile.
async function loadWhileTyping(page, make, arg) {
  await page.evaluate(async ([m, a]) => { window.pending = window.carry(await window[m](...a)); }, [make, arg]);
  await page.evaluate(installWatch);
  await page.evaluate(() => window.dropCarried(window.pending));
  await page.focus('#search');
  let pressed = 0;
  while (await page.locator('#reader .reader-cancel').count() > 0 || pressed === 0) {
    await page.keyboard.press(pressed % 2 ? 'Backspace' : 'x');
    pressed++;
  }
  return page.evaluate(() => window.stopWatch());
}

test('a 50 MB text file loads its first part at once; the window keeps answering; redraws stay cheap', async () => {
  const { page } = app;
  const seen = await loadWhileTyping(page, 'bigText', [50]);
  assert.equal(await status(page), 'Long document — only the first 40,000 characters were read · Loaded big.txt · 40,000 chars');
  assert.equal((await page.inputValue('#reader-text')).length, 40000);
  assert.ok(seen.keys > 0 && seen.keyDelay < 1000, `a key waited ${seen.keyDelay} ms`);
  assert.ok(seen.longestTask < 1000, `the page was held ${seen.longestTask} ms`);

  const loaded = await page.evaluate(redrawCost, 20);
  assert.equal(loaded.writes, 0, 'redraws leave the text area alone');
  await page.fill('#reader-text', '');
  const empty = await page.evaluate(redrawCost, 20);
  assert.ok(loaded.ms < 4 * empty.ms + 10, `redraw with the document ${loaded.ms} ms, without ${empty.ms} ms`);
  assert.deepEqual(app.errors, []);
});

test('a .docx inflating to 60 MB is read up to the limit while the window keeps answering', async () => {
  const { page } = app;
  const seen = await loadWhileTyping(page, 'served', ['/t/huge.docx', 'huge.docx']);
  assert.match(await status(page), /^Long document — only the first 40,000 characters were read · Loaded huge\.docx · (39,\d{3}|40,000) chars$/);
  assert.ok((await page.inputValue('#reader-text')).startsWith('Transformers rely on self-attention'));
  assert.ok(seen.keys > 0 && seen.keyDelay < 1000, `a key waited ${seen.keyDelay} ms`);
  assert.ok(seen.longestTask < 1000, `the page was held ${seen.longestTask} ms`);
  const loaded = await page.evaluate(redrawCost, 20);
  assert.equal(loaded.writes, 0);
});

test('reading can be cancelled; the text stays as it was', async () => {
  const { page } = app;
  await page.fill('#reader-text', 'my own notes');
  // A slow disk: reads of the file wait until the test lets them through.
  await page.evaluate(async () => {
    const file = await window.served('/t/huge.docx', 'huge.docx');
    const real = Blob.prototype.arrayBuffer;
    const gate = new Promise((resolve) => { window.releaseDisk = resolve; });
    Blob.prototype.arrayBuffer = async function arrayBuffer() { await gate; return real.call(this); };
    window.dropFile(file);
  });
  await page.click('#reader .reader-cancel');
  await page.evaluate(() => window.releaseDisk());
  await page.waitForFunction(() => !document.querySelector('#reader .reader-cancel'));
  assert.equal(await status(page), 'Reading cancelled');
  assert.equal(await page.locator('#reader .reader-status.err').count(), 0);
  assert.equal(await page.inputValue('#reader-text'), 'my own notes');
});

test('failures read as sentences in the interface language, the library’s words in small print', async () => {
  const { page } = app;
  const cases = [
    ['an encrypted PDF', () => window.served('/t/locked.pdf', 'minutes.pdf'), 'fileEncrypted', 'No password given'],
    ['a program renamed to .txt', () => {
      const bytes = new Uint8Array(150000);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131) % 7 === 0 ? 0 : (i * 31) & 0xff;
      return new File([bytes], 'binary.txt');
    }, 'fileNotText', null],
    ['plain text named .docx', () => new File(['not a zip at all'], 'x.docx'), 'fileNotDocument', 'not a zip'],
  ];
  for (const lang of ['zh', 'en']) {
    await setLang(page, lang);
    for (const [what, make, key, words] of cases) {
      await page.evaluate(async (src) => window.dropFile(await (0, eval)(src)()), make.toString());
      await page.waitForFunction(() => document.querySelector('#reader .reader-status.err'));
      const want = await page.evaluate(async (k) => (await import('/core/i18n.js')).t(k, { type: k === 'fileNotDocument' ? 'Word (.docx)' : '' }), key);
      assert.equal(await status(page), want, `${lang}: ${what}`);
      if (words) assert.equal(await detail(page), words, what);
      assert.equal(await page.inputValue('#reader-text'), '', 'nothing loaded');
      await page.evaluate(() => document.querySelector('#reader .reader-status')?.remove());
    }
    // the page-fetch service cannot be reached
    await page.fill('.reader-url-input', 'https://example.org/a');
    await page.click('.reader-fetch');
    await page.waitForSelector('#reader .reader-status.err');
    assert.equal(await status(page), await page.evaluate(async () => (await import('/core/i18n.js')).t('readerFetchUnreachable')));
    assert.equal(await detail(page), 'Failed to fetch');
  }
  assert.equal(await status(page), 'Can’t reach the page-fetch service — check your connection and try again, or paste the text instead');
  await setLang(page, 'zh');
  assert.equal(await page.evaluate(async () => (await import('/core/i18n.js')).t('fileEncrypted')), '这个 PDF 设了密码，读不了。请先去掉密码再试');
});

test('text dragged in from another program is taken; only files count as files', async () => {
  const { page, context } = app;
  await page.fill('#reader-text', 'Hello world');
  const cdp = await context.newCDPSession(page);
  const drag = async (selector, data, { dx = 30, dy = 10, end = 'drop' } = {}) => {
    const box = await page.locator(selector).boundingBox();
    const at = { x: box.x + dx, y: box.y + dy };
    for (const type of ['dragEnter', 'dragOver', end]) await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
  };
  const text = (s) => ({ items: [{ mimeType: 'text/plain', data: s }], dragOperationsMask: 1 });
  // into the text area: where it falls
  await drag('#reader-text', text('[dropped]'), { dx: 3, dy: 12 });
  const value = await page.inputValue('#reader-text');
  assert.ok(value.includes('[dropped]') && value.length === 'Hello world[dropped]'.length, value);
  assert.equal(await page.evaluate(() => window.getComputedStyle(document.getElementById('reader')).outlineStyle), 'none');
  // elsewhere on the workbench: added to the article
  await page.fill('#reader-text', 'Hello world');
  await drag('.reader-lead', text('A second paragraph.'));
  assert.equal(await page.inputValue('#reader-text'), 'Hello world\n\nA second paragraph.');
  assert.equal(await page.evaluate(() => document.getElementById('reader').classList.contains('dragging')), false, 'no outline for text');

  // A file dragged over the workbench shows the outline; a redraw mid-drag that replaces the element
  // under it does not leave the outline on once the drag moves away.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorlen-drop-'));
  const file = path.join(dir, 'notes.txt');
  fs.writeFileSync(file, 'Notes about consensus.');
  try {
    const files = { items: [], files: [file], dragOperationsMask: 1 };
    const lead = await page.locator('.reader-lead').boundingBox();
    await cdp.send('Input.dispatchDragEvent', { type: 'dragEnter', x: lead.x + 20, y: lead.y + 5, data: files });
    await cdp.send('Input.dispatchDragEvent', { type: 'dragOver', x: lead.x + 20, y: lead.y + 5, data: files });
    assert.equal(await page.evaluate(() => document.getElementById('reader').classList.contains('dragging')), true, 'outline on');
    await setLang(page, 'zh'); // a redraw that builds the workbench anew
    const side = await page.locator('#sidebar').boundingBox();
    await cdp.send('Input.dispatchDragEvent', { type: 'dragOver', x: side.x + 40, y: side.y + 200, data: files });
    assert.equal(await page.evaluate(() => document.getElementById('reader').classList.contains('dragging')), false, 'outline off');
    await cdp.send('Input.dispatchDragEvent', { type: 'dragCancel', x: side.x + 40, y: side.y + 200, data: files });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  assert.deepEqual(app.errors, []);
});

// Document reading in a real browser: PDF.js as the page loads it (from vendor/, once, on first use),
// and the .docx path through the platform's own raw-DEFLATE decompressor.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serveStatic, ensurePdfVendor, CHROMIUM_ARGS } from './support/docpage.js';
import { makePdf, textPage } from '../support/pdffile.js';
import { makeDocx, makeZip, paragraph } from '../support/zipfile.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const FILES = {
  '/t/two-pages.pdf': makePdf([
    textPage(['Vorlen reads this first line.', 'And (this) second one.']),
    {
      lines: [
        { x: 200, y: 700, text: 'right' },
        { x: 72, y: 702, text: 'left' }, // 2 units apart: the same row, joined in x order
        { x: 72, y: 690, text: 'upper' },
        { x: 72, y: 687, text: 'lower' }, // 3 units apart: two rows
      ],
    },
  ]),
  '/t/cjk.pdf': makePdf([{
    lines: [
      { x: 72, y: 700, text: '向 量 数 据 库 的 索 引 结 构', cjk: true },
      { x: 72, y: 680, text: 'Latin words keep their spaces' },
    ],
  }]),
  '/t/scan.pdf': makePdf([{ shapes: true }, { shapes: true }]),
  '/t/broken.pdf': new TextEncoder().encode('%PDF-1.4\nthis is not really a pdf at all\n%%EOF\n'),
  '/t/locked.pdf': makePdf([textPage(['Secret minutes of the board meeting.'])], { encrypted: true }),
  '/t/notes.pdf': new TextEncoder().encode('Just some notes saved with the wrong extension.\n'),
  '/t/long.pdf': makePdf(Array.from({ length: 20 }, (_, p) => textPage(
    Array.from({ length: 44 }, (_, i) => `Page ${p + 1} line ${i + 1}: consensus, replication and leader election in detail.`), { top: 740 }))),
  '/t/paper.docx': makeDocx(
    paragraph('Transformers rely on self-attention.')
    + '<w:tbl><w:tr><w:tc><w:p><w:r><w:t>k</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>v</w:t></w:r></w:p></w:tc></w:tr></w:tbl>',
  ),
  '/t/bomb.docx': makeZip([{ name: 'word/document.xml', data: Buffer.alloc(66 * 1024 * 1024, 0x20) }]),
};

let browser;
let server;
let brokenServer;
let page;

before(async () => {
  ensurePdfVendor(root);
  server = await serveStatic(path.join(root, 'web'), FILES);
  brokenServer = await serveStatic(path.join(root, 'web'), { ...FILES, '/vendor/pdf.min.js': null });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
  });
  page = await browser.newPage();
  await page.goto(`${server.origin}/tests-docread.html`);
  await page.waitForFunction(() => window.docreadReady === true);
});

after(async () => {
  await browser?.close();
  await server?.close();
  await brokenServer?.close();
});

// Reads a served file as the user's File would be, in the given page; gives the result or the error text.
const read = (p, url, name, lang = 'en') => p.evaluate(async ([u, n, l]) => {
  const i18n = await import('./core/i18n.js');
  i18n.setLang(l);
  const blob = await (await fetch(u)).blob();
  try {
    return { ok: await window.docread.readDocument(new File([blob], n)) };
  } catch (e) {
    return { error: e.message, reason: e.reason, detail: e.detail };
  }
}, [url, name, lang]);

const dict = (key) => page.evaluate(async (k) => (await import('./core/i18n.js')).t(k), key);

test('PDF.js is not loaded before the first PDF, and only once after', async () => {
  const before = await page.evaluate(() => ({ lib: typeof window.pdfjsLib, scripts: document.querySelectorAll('script[src]').length }));
  assert.deepEqual(before, { lib: 'undefined', scripts: 0 });
  const text = await page.evaluate(async () => {
    const doc = await window.docread.readDocument(new File(['plain words'], 'notes.txt'));
    return [doc.text, typeof window.pdfjsLib];
  });
  assert.deepEqual(text, ['plain words', 'undefined']);
  // Two PDFs at once share one load.
  const both = await page.evaluate(async () => {
    const get = async (u, n) => new File([await (await fetch(u)).blob()], n);
    const [a, b] = await Promise.all([
      window.docread.readDocument(await get('/t/two-pages.pdf', 'a.pdf')),
      window.docread.readDocument(await get('/t/cjk.pdf', 'b.PDF')),
    ]);
    return {
      kinds: [a.kind, b.kind],
      scripts: [...document.querySelectorAll('script[src]')].map((s) => s.getAttribute('src')),
      worker: window.pdfjsLib.GlobalWorkerOptions.workerSrc,
    };
  });
  assert.deepEqual(both, { kinds: ['pdf', 'pdf'], scripts: ['vendor/pdf.min.js'], worker: 'vendor/pdf.worker.min.js' });
});

test('a text PDF: pages in order, rows by position, and the caution', async () => {
  const got = await read(page, '/t/two-pages.pdf', 'two-pages.pdf');
  assert.equal(got.error, undefined);
  assert.equal(got.ok.text, 'Vorlen reads this first line.\nAnd (this) second one.\n\nleftright\nupper\nlower');
  assert.equal(got.ok.kind, 'pdf');
  assert.equal(got.ok.warn, await dict('filePdfWarn'));
  assert.equal(got.ok.warn, 'PDF text may be incomplete — please review');
});

test('PDF.js opens documents with eval turned off, one shared worker, and the file read by ranges', async () => {
  const fresh = await browser.newPage();
  try {
    await fresh.goto(`${server.origin}/tests-docread.html`);
    await fresh.waitForFunction(() => window.docreadReady === true);
    const seen = await fresh.evaluate(async () => {
      // The library's exports are read-only getters, so the reader is handed a wrapper instead.
      await new Promise((resolve, reject) => {
        const script = Object.assign(document.createElement('script'), { src: 'vendor/pdf.min.js', onload: resolve, onerror: reject });
        document.head.append(script);
      });
      const real = window.pdfjsLib;
      const calls = [];
      window.pdfjsLib = {
        GlobalWorkerOptions: real.GlobalWorkerOptions,
        PDFWorker: real.PDFWorker,
        PDFDataRangeTransport: real.PDFDataRangeTransport,
        getDocument: (src) => { calls.push(src); return real.getDocument(src); },
      };
      const blob = await (await fetch('/t/cjk.pdf')).blob();
      await window.docread.readDocument(new File([blob], 'c.pdf'));
      await window.docread.readDocument(new File([blob], 'd.pdf'));
      return calls.map((c) => ({
        isEvalSupported: c.isEvalSupported, sameWorker: !!c.worker && c.worker === calls[0].worker, ranged: !!c.range && !c.data,
      }));
    });
    const want = { isEvalSupported: false, sameWorker: true, ranged: true };
    assert.deepEqual(seen, [want, want]);
  } finally {
    await fresh.close();
  }
});

test('a CJK PDF whose glyphs come spaced reads without the spaces; Latin spacing stays', async () => {
  const got = await read(page, '/t/cjk.pdf', 'cjk.pdf');
  assert.equal(got.ok?.text, '向量数据库的索引结构\nLatin words keep their spaces');
});

test('a PDF without a text layer fails with the scan message', async () => {
  const got = await read(page, '/t/scan.pdf', 'scan.pdf', 'zh');
  assert.equal(got.error, '这个 PDF 里没读到文字 —— 多半是扫描件（图片，没有文字层）。这种需要 OCR，暂时做不到');
});

test('.docx through the browser’s own raw-DEFLATE stream, and a zip bomb stopped at the cap', async () => {
  const got = await read(page, '/t/paper.docx', 'paper.docx');
  assert.deepEqual(got.ok, { text: 'Transformers rely on self-attention.\nk\tv', kind: 'docx', warn: '', truncated: false });
  const bomb = await read(page, '/t/bomb.docx', 'bomb.docx');
  assert.deepEqual(bomb, {
    error: 'The file is too large to read (limit 64.00 MB)', reason: 'tooLarge', detail: 'zip entry too large: word/document.xml',
  });
});

test('PDF failures are sentences in the interface language; PDF.js’s words follow as detail', async () => {
  const cases = [
    ['/t/locked.pdf', 'encrypted', 'fileEncrypted', /^No password given$/],
    ['/t/broken.pdf', 'damaged', 'fileDamaged', /pdf/i],
    ['/t/notes.pdf', 'notDocument', 'fileNotDocument', /^$/],
  ];
  for (const lang of ['zh', 'en']) {
    for (const [url, reason, key, detail] of cases) {
      const got = await read(page, url, 'x.pdf', lang);
      const want = await page.evaluate(async ([k, l]) => {
        const i18n = await import('./core/i18n.js');
        i18n.setLang(l);
        return i18n.t(k, { type: 'PDF' });
      }, [key, lang]);
      assert.equal(got.reason, reason, `${lang} ${url}`);
      assert.equal(got.error, want, `${lang} ${url}`);
      assert.match(got.detail, detail, url);
    }
  }
  assert.equal((await read(page, '/t/locked.pdf', 'x.pdf', 'zh')).error, '这个 PDF 设了密码，读不了。请先去掉密码再试');
  assert.equal((await read(page, '/t/locked.pdf', 'x.pdf', 'en')).error, 'This PDF is password-protected — remove the password and try again');
});

test('a long PDF is read up to the text limit and no further', async () => {
  const got = await read(page, '/t/long.pdf', 'long.pdf', 'en');
  assert.equal(got.ok?.truncated, true, JSON.stringify(got).slice(0, 200));
  assert.ok(got.ok.text.length <= 40000 && got.ok.text.length > 36000, String(got.ok.text.length));
  assert.ok(got.ok.text.startsWith('Page 1 line 1:'));
  assert.doesNotMatch(got.ok.text, /Page 20 line/);
  assert.equal(got.ok.warn, 'PDF text may be incomplete — please review · Long document — only the first 40,000 characters were read');
});

test('when PDF.js cannot be loaded the failure is reported, and stays until reload', async () => {
  const broken = await browser.newPage();
  try {
    await broken.goto(`${brokenServer.origin}/tests-docread.html`);
    await broken.waitForFunction(() => window.docreadReady === true);
    const first = await read(broken, '/t/two-pages.pdf', 'a.pdf', 'en');
    const again = await read(broken, '/t/two-pages.pdf', 'a.pdf', 'en');
    assert.equal(first.error, 'The PDF engine failed to load — check the vendor folder');
    assert.equal(again.error, first.error);
    const scripts = await broken.evaluate(() => document.querySelectorAll('script[src="vendor/pdf.min.js"]').length);
    assert.equal(scripts, 1, 'no second attempt');
  } finally {
    await broken.close();
  }
});

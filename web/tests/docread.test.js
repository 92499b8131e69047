import test from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import {
  TEXT_EXT,
  ACCEPT,
  extOf,
  kindOf,
  readDocument,
  unzipEntry,
  docxXmlToText,
  itemsToLines,
  tidyPdfText,
  decodeText,
  MAX_ENTRY_BYTES,
  MAX_READ_CHARS,
} from '../core/docread.js';
import { setLang, t } from '../core/i18n.js';
import { makeZip, makeDocx, paragraph } from '../../tests/support/zipfile.js';

const file = (bytes, name) => new File([bytes], name);
const enc = (s) => new TextEncoder().encode(s);
const rejectsWith = (promise, message) =>
  assert.rejects(promise, (e) => {
    assert.equal(e.message, message);
    return true;
  });
// A reading failure: the sentence of its reason in the interface language, the library's words as detail.
const failsWith = (promise, reason, detail) =>
  assert.rejects(promise, (e) => {
    assert.equal(e.reason, reason, e.message);
    assert.ok(e.message && e.message !== e.detail, 'a sentence, not the library text');
    if (detail !== undefined)
      assert.match(String(e.detail), detail instanceof RegExp ? detail : new RegExp(`^${detail}$`));
    return true;
  });
const ok = (text, kind = 'text', warn = '') => ({ text, kind, warn, truncated: false });

test('sixty text extensions in their fixed order, and the chooser filter built from them', () => {
  assert.equal(TEXT_EXT.length, 60);
  assert.deepEqual(TEXT_EXT.slice(0, 5), ['txt', 'text', 'md', 'markdown', 'mdx']);
  assert.deepEqual(TEXT_EXT.slice(-6), ['vtt', 'ass', 'tex', 'bib', 'adoc', 'wiki']);
  assert.deepEqual(TEXT_EXT.slice(34, 40), ['py', 'rb', 'go', 'rs', 'java', 'kt']);
  assert.equal(new Set(TEXT_EXT).size, 60);
  assert.ok(ACCEPT.startsWith('.txt,.text,.md,'));
  assert.ok(ACCEPT.endsWith('.adoc,.wiki,.docx,.pdf'));
  assert.equal(ACCEPT.split(',').length, 62);
});

test('extension and kind rules', () => {
  const cases = [
    ['notes.MD', 'md', 'text'],
    ['a.b.TXT', 'txt', 'text'],
    ['paper.docx', 'docx', 'docx'],
    ['Paper.PDF', 'pdf', 'pdf'],
    ['old.doc', 'doc', 'unsupported-doc'],
    ['letter.rtf', 'rtf', null],
    ['Makefile', 'makefile', null],
    ['trailing.', '', null],
    ['subs.srt', 'srt', 'text'],
    ['x.r', 'r', 'text'],
  ];
  for (const [name, ext, kind] of cases) {
    assert.equal(extOf(name), ext, name);
    assert.equal(kindOf(name), kind, name);
  }
});

test('unsupported files fail with their messages', async () => {
  setLang('en');
  await rejectsWith(readDocument(file(enc('x'), 'letter.rtf')), t('fileUnsupported', { ext: 'rtf' }));
  await rejectsWith(readDocument(file(enc('x'), 'README')), t('fileUnsupported', { ext: 'readme' }));
  await rejectsWith(readDocument(file(enc('x'), 'odd.')), t('fileUnsupported', { ext: '?' }));
  await rejectsWith(readDocument(file(enc('x'), 'old.doc')), t('fileDocUnsupported'));
  assert.equal(t('fileUnsupported', { ext: 'rtf' }), '.rtf files aren’t supported');
  setLang('zh');
  await rejectsWith(
    readDocument(file(enc('x'), 'old.doc')),
    '.doc 是老版二进制格式，读不出文字。请用 Word 另存为 .docx 再拖进来',
  );
});

test('a file that cannot be read at all fails with fileFailed, "read failed" in small print', async () => {
  setLang('en');
  const whole = { name: 'a.txt', arrayBuffer: () => Promise.reject(new Error('EIO')) };
  const sliced = { name: 'a.docx', size: 5000, slice: () => ({ arrayBuffer: () => Promise.reject(new Error('EIO')) }) };
  for (const broken of [whole, sliced]) {
    await failsWith(readDocument(broken), 'unreadable', 'read failed');
    await rejectsWith(readDocument(broken), 'Could not read the file');
  }
});

test('text decoding honours byte-order marks and nothing else', async () => {
  const utf16le = new Uint8Array([0xff, 0xfe, ...Buffer.from('Grüße 中文', 'utf16le')]);
  const utf16be = new Uint8Array([0xfe, 0xff, ...Buffer.from('Grüße 中文', 'utf16le').swap16()]);
  const cases = [
    ['plain utf-8', enc('Grüße 中文'), 'Grüße 中文'],
    ['utf-8 with mark', new Uint8Array([0xef, 0xbb, 0xbf, ...enc('Grüße 中文')]), 'Grüße 中文'],
    ['utf-16le with mark', utf16le, 'Grüße 中文'],
    ['utf-16be with mark', utf16be, 'Grüße 中文'],
    ['empty file', new Uint8Array(0), ''],
  ];
  for (const [what, bytes, want] of cases) {
    assert.equal(decodeText(bytes), want, what);
    const got = await readDocument(file(bytes, 'x.MD'));
    assert.deepEqual(got, ok(want), what);
  }
  assert.equal(
    decodeText(new Uint8Array([0x47, 0x72, 0xfc, 0xdf, 0x65])),
    'Gr\ufffd\ufffde',
    'latin-1 bytes become replacement characters',
  );
});

test('a file that is not text is refused with a sentence; a stray bad byte in real text is not', async () => {
  const text = enc('Plain prose about vector databases and their indexes. '.repeat(40));
  const elf = new Uint8Array(4096);
  elf.set([0x7f, 0x45, 0x4c, 0x46, 2, 1, 1]);
  for (let i = 64; i < elf.length; i += 7) elf[i] = i & 0xff;
  const cases = [
    ['an executable renamed to .txt', elf, 'notText'],
    ['random bytes', Uint8Array.from({ length: 3000 }, (_, i) => (i * 7919 + 13) % 256), 'notText'],
    [
      'a legacy 8-bit encoding',
      new Uint8Array([0x47, 0x72, 0xfc, 0xdf, 0x65, 0x20, 0x61, 0x75, 0x73, 0x20, 0x4b, 0xf6, 0x6c, 0x6e]),
      'notText',
    ],
    [
      'UTF-16 without a byte-order mark',
      new Uint8Array(Buffer.from('Hello, text without its mark', 'utf16le')),
      'notText',
    ],
    [
      'text with one NUL in 2,000 characters',
      Uint8Array.from([...text.subarray(0, 1000), 0, ...text.subarray(1000, 2000)]),
      null,
    ],
    [
      'text with one broken byte',
      Uint8Array.from([...text.subarray(0, 1000), 0xff, ...text.subarray(1000, 2000)]),
      null,
    ],
  ];
  for (const [what, bytes, reason] of cases) {
    if (reason) await failsWith(readDocument(file(bytes, 'binary.txt')), reason);
    else assert.equal((await readDocument(file(bytes, 'prose.txt'))).kind, 'text', what);
  }
  const sentences = [];
  for (const lang of ['zh', 'en']) {
    setLang(lang);
    await rejectsWith(readDocument(file(elf, 'binary.txt')), t('fileNotText'));
    sentences.push(t('fileNotText'));
  }
  assert.deepEqual(sentences, [
    '这个文件不是文本（或不是 UTF-8 编码），读不出文字。请另存为 UTF-8 文本再试',
    'This file isn’t text (or isn’t UTF-8) — save it as UTF-8 text and try again',
  ]);
});

test('a huge text file: only the first MAX_READ_CHARS characters are read, with a note', async () => {
  setLang('en');
  assert.equal(MAX_READ_CHARS, 40000);
  // 50 MB of three-byte characters: the cut may not leave a broken character behind.
  const line = enc('向量数据库把文本切块后做嵌入。\n');
  const big = new Uint8Array(50 * 1024 * 1024);
  for (let at = 0; at + line.length <= big.length; at += line.length) big.set(line, at);
  const seen = [];
  const got = await readDocument(file(big, 'big.txt'), { onProgress: (p) => seen.push(p) });
  assert.equal(got.truncated, true);
  assert.equal(got.text.length, MAX_READ_CHARS);
  assert.ok(!got.text.includes('\ufffd'));
  assert.ok(got.text.startsWith('向量数据库把文本切块后做嵌入。\n向量'));
  assert.equal(got.warn, 'Long document — only the first 40,000 characters were read');
  assert.ok(
    seen.length > 0 && seen.at(-1) === 1 && seen.every((p, i) => i === 0 || p >= seen[i - 1]),
    'progress only grows',
  );
  // Exactly the limit is not cut.
  const exact = await readDocument(file(enc('a'.repeat(MAX_READ_CHARS)), 'exact.txt'));
  assert.deepEqual(exact, ok('a'.repeat(MAX_READ_CHARS)));
});

test('reading can be cancelled: the sentence, and nothing read', async () => {
  setLang('zh');
  const stop = new AbortController();
  stop.abort();
  await failsWith(readDocument(file(enc('words'), 'a.txt'), { signal: stop.signal }), 'cancelled');
  const body = Array.from({ length: 4000 }, (_, i) => paragraph(`Paragraph ${i} about distributed consensus.`)).join(
    '',
  );
  const late = new AbortController();
  const reading = readDocument(file(makeDocx(body), 'long.docx'), {
    signal: late.signal,
    onProgress: () => late.abort(),
  });
  await rejectsWith(reading, '已取消读取');
});

test('zip reader: stored, deflated, data descriptor and differing local header lengths', async () => {
  const body = 'The quick brown fox — 敏捷的狐狸 '.repeat(40);
  const zip = makeZip(
    [
      { name: 'first.txt', data: 'not this one', method: 8 },
      { name: 'stored.txt', data: body, method: 0 },
      { name: 'deflated.txt', data: body, method: 8 },
      { name: 'described.txt', data: body, method: 8, descriptor: true },
      { name: 'described-stored.txt', data: body, method: 0, descriptor: true },
      { name: 'extra.txt', data: body, method: 8, localExtra: Buffer.alloc(37, 7) },
      { name: '目录/名字.txt', data: body, method: 8 },
    ],
    { comment: 'a comment after the end record' },
  );
  for (const name of [
    'stored.txt',
    'deflated.txt',
    'described.txt',
    'described-stored.txt',
    'extra.txt',
    '目录/名字.txt',
  ]) {
    const got = new TextDecoder().decode(await unzipEntry(zip, name));
    assert.equal(got, body, name);
  }
});

test('zip reader failures: not a zip, entry missing, truncated', async () => {
  await rejectsWith(unzipEntry(enc('PK but nothing else in here, certainly no end record'), 'a'), 'not a zip');
  await rejectsWith(unzipEntry(new Uint8Array(10), 'a'), 'not a zip');
  const zip = makeZip([{ name: 'a.txt', data: 'hello' }]);
  await rejectsWith(unzipEntry(zip, 'word/document.xml'), 'entry not found: word/document.xml');
  // An end record that points the central directory past the data.
  const bent = zip.slice();
  new DataView(bent.buffer).setUint32(bent.length - 22 + 16, 0xfffff0, true);
  await rejectsWith(unzipEntry(bent, 'a.txt'), 'entry not found: a.txt');
  // Central directory intact, entry data cut away.
  const local = makeZip([{ name: 'a.txt', data: 'x'.repeat(5000), method: 0 }]);
  const cut = makeZip([{ name: 'a.txt', data: 'x'.repeat(5000), method: 0 }]);
  const dv = new DataView(cut.buffer);
  const cdOffset = dv.getUint32(cut.length - 22 + 16, true);
  dv.setUint32(cdOffset + 20, 900000, true);
  await rejectsWith(unzipEntry(cut, 'a.txt'), 'damaged zip');
  assert.equal((await unzipEntry(local, 'a.txt')).length, 5000);
});

test('a zip bomb stops at the entry cap with an error instead of exhausting memory', async () => {
  const zeros = Buffer.alloc(MAX_ENTRY_BYTES + 8 * 1024 * 1024);
  const bomb = makeZip([{ name: 'word/document.xml', data: zeros, method: 8 }]);
  assert.ok(bomb.length < 200 * 1024, 'the archive itself is small');
  await rejectsWith(unzipEntry(bomb, 'word/document.xml'), 'zip entry too large: word/document.xml');
  // Markup that never yields text is read up to the cap, then refused as too large.
  const empty = makeZip([
    { name: 'word/document.xml', data: Buffer.alloc(MAX_ENTRY_BYTES + 1024, '<w:p/>'), method: 8 },
  ]);
  setLang('en');
  await failsWith(readDocument(file(empty, 'bomb.docx')), 'tooLarge', 'zip entry too large: word/document.xml');
  await rejectsWith(readDocument(file(empty, 'bomb.docx')), 'The file is too large to read (limit 64.00 MB)');
  // Text of NUL characters is no document either.
  await failsWith(readDocument(file(bomb, 'bomb.docx')), 'damaged');
  // The cap is a limit, not an approximation: exactly at it passes, one byte over fails.
  const small = makeZip([{ name: 'e', data: Buffer.alloc(100000, 65), method: 8 }]);
  assert.equal((await unzipEntry(small, 'e', { maxBytes: 100000 })).length, 100000);
  await rejectsWith(unzipEntry(small, 'e', { maxBytes: 99999 }), 'zip entry too large: e');
  const stored = makeZip([{ name: 'e', data: Buffer.alloc(5000), method: 0 }]);
  await rejectsWith(unzipEntry(stored, 'e', { maxBytes: 4999 }), 'zip entry too large: e');
});

test('corrupt deflate data fails instead of giving partial text', async () => {
  const zip = makeZip([{ name: 'word/document.xml', data: 'x'.repeat(4000), method: 0 }]);
  const dv = new DataView(zip.buffer);
  const cd = dv.getUint32(zip.length - 22 + 16, true);
  dv.setUint16(cd + 10, 8, true); // claims deflate over bytes that are not
  await assert.rejects(unzipEntry(zip, 'word/document.xml'));
});

test('docx markup becomes text by the conversion rules', () => {
  const cases = [
    [
      'tab and break inside a paragraph',
      '<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br w:type="line"/><w:t>c</w:t></w:r></w:p>',
      'a\tb\nc',
    ],
    [
      'paragraphs end in line feeds; blank runs shrink to one empty line',
      '<w:p><w:r><w:t>one</w:t></w:r></w:p><w:p/><w:p></w:p><w:p></w:p><w:p></w:p><w:p><w:r><w:t>two</w:t></w:r></w:p>',
      'one\n\ntwo',
    ],
    [
      'table cells by tabs and rows by line feeds',
      '<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B1</w:t></w:r></w:p></w:tc></w:tr>' +
        '<w:tr><w:tc><w:p><w:r><w:t>A2</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>',
      'A1\tB1\nA2\tB2',
    ],
    [
      'a cell of two paragraphs keeps its inner line feed',
      '<w:tbl><w:tr><w:tc><w:p><w:r><w:t>x</w:t></w:r></w:p><w:p><w:r><w:t>y</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>z</w:t></w:r></w:p></w:tc></w:tr></w:tbl>',
      'x\ny\tz',
    ],
    [
      'escaped reference stays literal',
      '<w:p><w:r><w:t>use &amp;lt;b&amp;gt; for &lt;b&gt;</w:t></w:r></w:p>',
      'use &lt;b&gt; for <b>',
    ],
    [
      'quotes, apostrophes and decimal references; hex left alone',
      '<w:p><w:r><w:t>&quot;x&quot; &apos;y&apos; &#20013;&#25991; &#x41;</w:t></w:r></w:p>',
      '"x" \'y\' 中文 &#x41;',
    ],
    [
      'tab stop lists are not tabs, but attributes on tabs are allowed',
      '<w:p><w:r><w:t>k</w:t><w:tab w:val="x"/><w:t>v</w:t></w:r></w:p>',
      'k\tv',
    ],
    [
      'spaces before line feeds are dropped',
      '<w:p><w:r><w:t xml:space="preserve">end   </w:t></w:r></w:p><w:p><w:r><w:t>next</w:t></w:r></w:p>',
      'end\nnext',
    ],
  ];
  for (const [what, xml, want] of cases) assert.equal(docxXmlToText(xml), want, what);
});

test('reading .docx files end to end', async () => {
  setLang('en');
  const body = paragraph('Kubernetes orchestrates containers.') + paragraph('Show <b> as &lt;b&gt;.');
  for (const opts of [{ method: 8 }, { method: 0 }, { method: 8, descriptor: true }]) {
    const got = await readDocument(file(makeDocx(body, opts), 'Paper.DOCX'));
    assert.deepEqual(
      got,
      ok('Kubernetes orchestrates containers.\nShow <b> as &lt;b&gt;.', 'docx'),
      JSON.stringify(opts),
    );
  }
  await rejectsWith(readDocument(file(makeDocx(paragraph('Too short, sorry')), 'short.docx')), t('fileDocxEmpty'));
});

test('a streamed .docx converts exactly as the whole markup does, whatever the slice boundaries', async () => {
  // Cells, paragraph ends next to cell ends, references and long runs, repeated past many slices.
  const cell = (s) => `<w:tc><w:p><w:r><w:t>${s}</w:t></w:r></w:p>  \n  </w:tc>`;
  const unit =
    paragraph('Raft elects a leader & replicates the log; "quorum" <b>.') +
    `<w:tbl><w:tr>${cell('k&amp;lt;1')}${cell('v&#20013;')}</w:tr></w:tbl>` +
    '<w:p><w:r><w:t xml:space="preserve">tail   </w:t><w:tab/><w:t>x</w:t><w:br/></w:r></w:p>';
  const xml = unit.repeat(300);
  const got = await readDocument(file(makeDocx(xml), 'cells.docx'));
  assert.equal(got.truncated, false);
  assert.equal(got.text, docxXmlToText(`<w:body>${xml}</w:body>`));
});

test('a .docx inflating to 60 MB: read up to the limit and stopped there, with progress', async () => {
  setLang('en');
  const body = paragraph('Transformers rely on self-attention over every token of the input sequence.').repeat(4000);
  const xml = `<w:body>${body.repeat(Math.ceil(60e6 / body.length))}</w:body>`;
  const docx = makeZip([{ name: 'word/document.xml', data: xml, method: 8 }]);
  assert.ok(docx.length < 1024 * 1024 && xml.length >= 60e6);
  const seen = [];
  const got = await readDocument(file(docx, 'huge.docx'), { onProgress: (p) => seen.push(p) });
  assert.equal(got.truncated, true);
  assert.equal(got.text.length <= MAX_READ_CHARS && got.text.length > MAX_READ_CHARS - 100, true);
  assert.ok(got.text.startsWith('Transformers rely on self-attention'));
  assert.equal(got.warn, 'Long document — only the first 40,000 characters were read');
  assert.ok(seen.length > 1 && seen.at(-1) >= 0.99, 'progress reaches the end of what is read');
});

test('library failures become sentences in the interface language, the library text as detail', async () => {
  const corrupt = makeZip([{ name: 'word/document.xml', data: 'x'.repeat(4000), method: 0 }]);
  const dv = new DataView(corrupt.buffer);
  dv.setUint16(dv.getUint32(corrupt.length - 22 + 16, true) + 10, 8, true); // claims deflate over bytes that are not
  const cases = [
    [
      'plain text wearing a docx name',
      enc('this is plain text wearing a docx name'),
      'notDocument',
      'not a zip',
      'fileNotDocument',
      { type: 'Word (.docx)' },
    ],
    [
      'a zip without the document',
      makeZip([{ name: 'word/styles.xml', data: '<w:styles/>' }]),
      'notDocument',
      'entry not found: word/document.xml',
      'fileNotDocument',
      { type: 'Word (.docx)' },
    ],
    ['corrupt compressed data', corrupt, 'damaged', /./, 'fileDamaged', {}],
  ];
  for (const lang of ['zh', 'en']) {
    setLang(lang);
    for (const [what, bytes, reason, detail, key, values] of cases) {
      await assert.rejects(readDocument(file(bytes, 'x.docx')), (e) => {
        assert.equal(e.reason, reason, what);
        assert.equal(e.message, t(key, values), `${lang}: ${what}`);
        assert.match(e.detail, detail instanceof RegExp ? detail : new RegExp(`^${detail}$`), what);
        return true;
      });
    }
  }
  setLang('zh');
  assert.equal(
    t('fileNotDocument', { type: 'Word (.docx)' }),
    '这不是一个真正的 Word (.docx) 文件，也许只是扩展名不对',
  );
  assert.equal(t('fileDamaged'), '文件已损坏，读不出内容。请用原来的程序重新保存一份再试');
});

test('PDF text items become lines: rows by y within 2.5 units, x order inside a row', () => {
  const item = (str, x, y) => ({ str, transform: [1, 0, 0, 1, x, y] });
  const cases = [
    ['2 units apart is one row', [item('world', 60, 700), item('hello ', 10, 702)], 'hello world'],
    ['3 units apart is two rows, top first', [item('lower', 10, 700), item('upper', 10, 703)], 'upper\nlower'],
    ['a row keeps the y of its first item', [item('a', 0, 100), item('b', 10, 102.4), item('c', 20, 104)], 'c\nab'],
    [
      'of two rows in reach, the first made wins',
      [item('A', 0, 104.8), item('B', 0, 100.1), item('x', 10, 102.4)],
      'Ax\nB',
    ],
    [
      'empty strings and items without a matrix are skipped; blank rows dropped',
      [item('', 0, 50), { str: 'x' }, item('   ', 0, 30), item('kept', 0, 10)],
      'kept',
    ],
    ['white space runs shrink', [item('a  \t b', 0, 0), item('  c', 50, 0)], 'a b c'],
  ];
  for (const [what, items, want] of cases) assert.equal(itemsToLines(items), want, what);
});

test('PDF page texts are tidied: CJK spacing removed, Latin spacing kept', () => {
  const cases = [
    [['中 文 文 本', 'two words'], '中文文本\n\ntwo words'],
    [['全角：　标点 ， 和 ｘ'], '全角：　标点，和ｘ'],
    [['Latin 中 English'], 'Latin 中 English'],
    [['a  \nb', '', '', 'c'], 'a\nb\n\nc'],
  ];
  for (const [pages, want] of cases) assert.equal(tidyPdfText(pages), want, JSON.stringify(pages));
});

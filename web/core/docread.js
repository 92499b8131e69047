// Turns a local document (plain text, .docx, PDF) into plain text for the article workbench.
// Every failure is an Error whose message is a sentence for the user in the interface language;
// `reason` names the failure and `detail` carries the library's own words, if any.
//
// Reading is bounded: only MAX_ARTICLE_CHARS characters ever go to the model, so a document is
// read up to MAX_READ_CHARS (that much plus room to choose a passage) and no further, with the
// result flagged `truncated`. The work is done in slices with pauses between them, so the page
// stays responsive; `onProgress` hears how far it got and `signal` cancels it.
import { t } from './i18n.js';
import { byteSize } from './util.js';
import { MAX_ARTICLE_CHARS } from './articles.js';

export const TEXT_EXT = [
  'txt',
  'text',
  'md',
  'markdown',
  'mdx',
  'rst',
  'org',
  'json',
  'jsonc',
  'csv',
  'tsv',
  'log',
  'yml',
  'yaml',
  'toml',
  'ini',
  'conf',
  'env',
  'xml',
  'html',
  'htm',
  'xhtml',
  'svg',
  'css',
  'scss',
  'less',
  'js',
  'mjs',
  'cjs',
  'ts',
  'tsx',
  'jsx',
  'vue',
  'svelte',
  'py',
  'rb',
  'go',
  'rs',
  'java',
  'kt',
  'swift',
  'c',
  'h',
  'cpp',
  'hpp',
  'cs',
  'php',
  'lua',
  'r',
  'sql',
  'sh',
  'ps1',
  'bat',
  'srt',
  'vtt',
  'ass',
  'tex',
  'bib',
  'adoc',
  'wiki',
];

export const ACCEPT = TEXT_EXT.map((e) => '.' + e).join(',') + ',.docx,.pdf';

// The most text kept from one document: what the model can get and as much again to choose from.
// Loading it into the text area is one piece of work, so it is kept small enough for a frame or two.
export const MAX_READ_CHARS = 2 * MAX_ARTICLE_CHARS;
// A hostile archive can expand a few kilobytes into gigabytes; one entry may not grow past this.
export const MAX_ENTRY_BYTES = 64 * 1024 * 1024;
// PDF.js keeps what it has loaded of a file; larger files are refused.
export const MAX_PDF_BYTES = 200 * 1024 * 1024;
// A "text" file with more NUL or undecodable characters than this share is not text.
export const BINARY_SHARE = 0.01;

// Compressed input is fed in slices so that at most one slice's output is ever queued unread.
const INFLATE_SLICE = 16 * 1024;
// Files are read in slices of this size rather than whole.
const READ_SLICE = 1024 * 1024;

const TEXT_SET = new Set(TEXT_EXT);

export function extOf(name) {
  const s = String(name ?? '');
  const dot = s.lastIndexOf('.');
  return (dot < 0 ? s : s.slice(dot + 1)).toLowerCase();
}

export function kindOf(name) {
  const ext = extOf(name);
  if (TEXT_SET.has(ext)) return 'text';
  if (ext === 'docx') return 'docx';
  if (ext === 'pdf') return 'pdf';
  if (ext === 'doc') return 'unsupported-doc';
  return null;
}

// ---- failures ----

// The sentence of each failure; the library's text travels along as `detail`.
const REASON_TEXT = {
  notText: () => t('fileNotText'),
  encrypted: () => t('fileEncrypted'),
  damaged: () => t('fileDamaged'),
  tooLarge: (kind) => t('fileTooLarge', { max: byteSize(kind === 'pdf' ? MAX_PDF_BYTES : MAX_ENTRY_BYTES) }),
  notDocument: (kind) => t('fileNotDocument', { type: kind === 'pdf' ? 'PDF' : 'Word (.docx)' }),
  unreadable: () => t('fileFailed'),
  cancelled: () => t('fileCancelled'),
  docxEmpty: () => t('fileDocxEmpty'),
  pdfEmpty: () => t('filePdfEmpty'),
  pdfLib: () => t('filePdfLibFailed'),
  docUnsupported: () => t('fileDocUnsupported'),
};

function failure(reason, kind, detail = '') {
  const e = new Error(REASON_TEXT[reason](kind));
  e.reason = reason;
  e.detail = detail;
  if (reason === 'cancelled') e.name = 'AbortError';
  return e;
}

// What a library's error means for the user.
function reasonOf(e, kind) {
  const name = e?.name || '';
  const message = String(e?.message ?? e ?? '');
  if (name === 'AbortError') return 'cancelled';
  if (name === 'PasswordException') return 'encrypted';
  if (name === 'InvalidPDFException' || name === 'MissingPDFException' || name === 'FormatError') return 'damaged';
  if (message === 'not a zip' || message.startsWith('entry not found: ')) return 'notDocument';
  if (message.startsWith('zip entry too large: ')) return 'tooLarge';
  if (message === 'damaged zip' || message === 'unsupported zip') return 'damaged';
  if (message === 'read failed') return 'unreadable';
  // whatever else the inflater or PDF.js stumbles over is in the file
  return kind === 'docx' || kind === 'pdf' ? 'damaged' : 'unreadable';
}

function asFailure(e, kind) {
  if (e && typeof e.reason === 'string' && Object.hasOwn(REASON_TEXT, e.reason)) return e;
  return failure(reasonOf(e, kind), kind, String(e?.message ?? e ?? ''));
}

// ---- pacing ----

// A pause that lets the page handle input and paint. A message round trip is not clamped like a
// nested timer and is not stopped by a page that has paused its timers.
function pause() {
  if (typeof MessageChannel !== 'function') return new Promise((resolve) => setTimeout(resolve, 0));
  return new Promise((resolve) => {
    const { port1, port2 } = new MessageChannel();
    port1.onmessage = () => {
      port1.close();
      resolve();
    };
    port2.postMessage(null);
  });
}

function checkAbort(signal, kind) {
  if (signal?.aborted) throw failure('cancelled', kind);
}

// ---- reading ----

export async function readDocument(file, { signal, onProgress } = {}) {
  const kind = kindOf(file?.name);
  if (kind === 'unsupported-doc') throw failure('docUnsupported', kind);
  if (!kind) throw new Error(t('fileUnsupported', { ext: extOf(file?.name) || '?' }));
  const progress = typeof onProgress === 'function' ? onProgress : () => {};
  try {
    checkAbort(signal, kind);
    if (kind === 'text') return await readText(file, signal, progress);
    if (kind === 'docx') return await readDocx(file, signal, progress);
    return await readPdfFile(file, signal, progress);
  } catch (e) {
    throw asFailure(e, kind);
  }
}

// Bytes of a File (or any Blob) or of a byte array, by range, so a large file is never read whole.
function sourceOf(input) {
  if (input instanceof Uint8Array) {
    return { size: input.byteLength, read: async (at, n) => input.subarray(at, Math.min(input.byteLength, at + n)) };
  }
  if (typeof input?.slice !== 'function' || typeof input?.size !== 'number') {
    // something file-like that can only be read whole
    let whole = null;
    const all = async () => (whole ??= await readAll(input));
    return { size: null, all, read: async (at, n) => (await all()).subarray(at, at + n) };
  }
  return {
    size: input.size,
    read: async (at, n) => {
      try {
        return new Uint8Array(await input.slice(at, Math.min(input.size, at + n)).arrayBuffer());
      } catch {
        throw new Error('read failed');
      }
    },
  };
}

async function readAll(file) {
  try {
    return new Uint8Array(await file.arrayBuffer());
  } catch {
    throw new Error('read failed');
  }
}

async function sizeOf(source) {
  return source.size ?? (await source.all()).byteLength;
}

// The File API's text decoding: UTF-8 unless a byte-order mark says otherwise; no other guessing.
export function decodeText(bytes) {
  return new TextDecoder(encodingOf(bytes)).decode(bytes);
}

function encodingOf(bytes) {
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return 'utf-16be';
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return 'utf-16le';
  return 'utf-8';
}

// Cut by UTF-16 length, never through a surrogate pair.
function cutText(s, n) {
  if (s.length <= n) return s;
  const code = s.charCodeAt(n - 1);
  return s.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
}

// An executable or image renamed to .txt decodes to NULs and replacement characters.
export function looksBinary(text) {
  let bad = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 0 || c === 0xfffd) bad++;
  }
  return bad > text.length * BINARY_SHARE;
}

async function readText(file, signal, progress) {
  const source = sourceOf(file);
  const size = await sizeOf(source);
  // No character takes more than three bytes in UTF-8 (two code units take four), nor in UTF-16.
  const want = Math.min(size, 3 * MAX_READ_CHARS + 4);
  const head = await source.read(0, Math.min(4, want));
  const decoder = new TextDecoder(encodingOf(head));
  let text = '';
  for (let at = 0; at < want; at += READ_SLICE) {
    const bytes = await source.read(at, Math.min(READ_SLICE, want - at));
    // streaming, so a character cut at the end of a slice is completed by the next one
    text += decoder.decode(bytes, { stream: at + READ_SLICE < want || want < size });
    progress(Math.min(1, (at + bytes.byteLength) / Math.max(1, want)));
    await pause();
    checkAbort(signal, 'text');
  }
  if (looksBinary(text.slice(0, MAX_READ_CHARS))) throw failure('notText', 'text');
  const truncated = want < size || text.length > MAX_READ_CHARS;
  if (truncated) text = cutText(text, MAX_READ_CHARS);
  return result(text, 'text', truncated, '');
}

function result(text, kind, truncated, warn) {
  const notes = [warn, truncated ? t('fileTruncated', { n: MAX_READ_CHARS.toLocaleString() }) : ''].filter(Boolean);
  return { text, kind, warn: notes.join(' · '), truncated };
}

// ---- .docx ----

// Tags of the main document part become text and layout characters; white space is tidied after.
function markupToText(xml) {
  return (
    xml
      .replace(/<w:tab(?:\s[^<>]*)?\/>/g, '\t')
      .replace(/<w:br(?:\s[^<>]*)?\/>/g, '\n')
      // A cell's last paragraph ends at the cell, so the cell's tab alone separates it from the next.
      .replace(/<\/w:p>(\s*<\/w:tc>)/g, '$1')
      .replace(/<\/w:p>/g, '\n')
      .replace(/<\/w:tc>/g, '\t')
      .replace(/<\/w:tr>/g, '\n')
      .replace(/<[^<>]*>/g, '')
      .replace(/&lt;/g, '<')
      .replace(/&gt;/g, '>')
      .replace(/&quot;/g, '"')
      .replace(/&apos;/g, "'")
      .replace(/&#(\d+);/g, (_, n) => String.fromCharCode(Number(n)))
      // Last, so that "&amp;lt;" comes out as the literal "&lt;" the author typed.
      .replace(/&amp;/g, '&')
  );
}

// Spaces and tabs before a line feed go, and runs of blank lines shrink to one.
function collapseBlank(s) {
  return s.replace(/(?<![ \t])[ \t]+\n/g, '\n').replace(/\n{3,}/g, '\n\n');
}

export function docxXmlToText(xml) {
  return collapseBlank(markupToText(xml)).trim();
}

// Where streamed markup can be cut so that no tag, character reference or paragraph-and-cell end
// is split: before the last tag, or for a long run of text, before a reference left open.
function safeCut(s) {
  let cut = s.lastIndexOf('<');
  if (cut <= 0) {
    const close = s.indexOf('>');
    if (cut === 0 && close < 0) return 0; // still inside one tag
    cut = s.length;
    const amp = s.lastIndexOf('&');
    if (amp > s.lastIndexOf(';') && amp > close) cut = amp;
  }
  const head = s.slice(0, cut).trimEnd();
  return head.endsWith('</w:p>') ? head.length - 6 : cut;
}

async function readDocx(file, signal, progress) {
  const entry = await openZipEntry(sourceOf(file), 'word/document.xml');
  const decoder = new TextDecoder('utf-8');
  let pending = '';
  let text = '';
  let inflated = 0;
  let truncated = false;
  const take = (markup) => {
    text += markupToText(markup);
  };
  for await (const chunk of entry.chunks()) {
    inflated += chunk.byteLength;
    if (inflated > MAX_ENTRY_BYTES) throw new Error('zip entry too large: word/document.xml');
    pending += decoder.decode(chunk, { stream: true });
    const cut = safeCut(pending);
    take(pending.slice(0, cut));
    pending = pending.slice(cut);
    if (text.length > MAX_READ_CHARS) {
      // blank runs do not count; what is left after tidying decides
      text = collapseBlank(text).trimStart();
      if (text.length > MAX_READ_CHARS) {
        truncated = true;
        break;
      }
    }
    progress(Math.min(1, Math.max(inflated / Math.max(1, entry.size), text.length / MAX_READ_CHARS)));
    await pause();
    checkAbort(signal, 'docx');
  }
  if (!truncated) take(pending + decoder.decode());
  text = collapseBlank(text).trim();
  if (truncated) text = cutText(text, MAX_READ_CHARS).trimEnd();
  if (text.length < 20) throw failure('docxEmpty', 'docx');
  if (looksBinary(text)) throw failure('damaged', 'docx');
  progress(1);
  return result(text, 'docx', truncated, '');
}

// ---- ZIP container ----

const SIG_END = 0x06054b50;
const SIG_CENTRAL = 0x02014b50;
// The end record sits in the last 22 bytes plus a comment of at most 65535 bytes.
const END_SEARCH = 66000;

// One entry of a ZIP archive: its declared size and its bytes as a stream of chunks.
export async function openZipEntry(source, wanted) {
  const len = await sizeOf(source);
  const tailAt = Math.max(0, len - END_SEARCH);
  const tail = await source.read(tailAt, len - tailAt);
  const tv = new DataView(tail.buffer, tail.byteOffset, tail.byteLength);
  let end = -1;
  for (let i = len - 22; i >= 0 && i > len - END_SEARCH; i--) {
    if (tv.getUint32(i - tailAt, true) === SIG_END) {
      end = i;
      break;
    }
  }
  if (end < 0) throw new Error('not a zip');
  const count = tv.getUint16(end - tailAt + 10, true);
  const cdAt = tv.getUint32(end - tailAt + 16, true);
  // The central directory lies between its offset and the end record.
  const cdLen = cdAt < end ? end - cdAt : 0;
  if (cdLen > MAX_ENTRY_BYTES) throw new Error('damaged zip');
  const cd = cdLen > 0 ? await source.read(cdAt, cdLen) : new Uint8Array(0);
  const view = new DataView(cd.buffer, cd.byteOffset, cd.byteLength);
  const names = new TextDecoder('utf-8');
  let pos = 0;
  for (let n = 0; n < count; n++) {
    if (pos + 46 > cd.byteLength || view.getUint32(pos, true) !== SIG_CENTRAL) break;
    const method = view.getUint16(pos + 10, true);
    const size = view.getUint32(pos + 20, true);
    const plainSize = view.getUint32(pos + 24, true);
    const nameLen = view.getUint16(pos + 28, true);
    const extraLen = view.getUint16(pos + 30, true);
    const commentLen = view.getUint16(pos + 32, true);
    const local = view.getUint32(pos + 42, true);
    if (pos + 46 + nameLen > cd.byteLength) break;
    const name = names.decode(cd.subarray(pos + 46, pos + 46 + nameLen));
    if (name === wanted) {
      // The local header's own lengths decide where the data starts; they may differ from these.
      if (local + 30 > len) throw new Error('damaged zip');
      const header = await source.read(local, 30);
      const hv = new DataView(header.buffer, header.byteOffset, header.byteLength);
      const start = local + 30 + hv.getUint16(26, true) + hv.getUint16(28, true);
      if (start + size > len) throw new Error('damaged zip');
      if (method === 0 && size > MAX_ENTRY_BYTES) throw new Error('zip entry too large: ' + wanted);
      const chunks = method === 0 ? () => storedChunks(source, start, size) : () => inflateChunks(source, start, size);
      return { size: method === 0 ? size : plainSize, chunks };
    }
    pos += 46 + nameLen + extraLen + commentLen;
  }
  throw new Error('entry not found: ' + wanted);
}

async function* storedChunks(source, start, size) {
  for (let off = 0; off < size; off += READ_SLICE)
    yield await source.read(start + off, Math.min(READ_SLICE, size - off));
}

async function* inflateChunks(source, start, size) {
  const stream = new DecompressionStream('deflate-raw');
  const writer = stream.writable.getWriter();
  const feeding = (async () => {
    for (let off = 0; off < size; off += INFLATE_SLICE) {
      await writer.write(await source.read(start + off, Math.min(INFLATE_SLICE, size - off)));
    }
    await writer.close();
  })();
  // a failed read must end the inflater too, or the reader below would wait for ever
  feeding.catch((e) => writer.abort(e).catch(() => {}));
  const reader = stream.readable.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      yield value;
    }
  } finally {
    // stopped early: let go of the inflater and what is still queued for it
    reader.cancel().catch(() => {});
  }
}

// The whole entry as bytes, at most `maxBytes` of them.
export async function unzipEntry(bytes, wanted, { maxBytes = MAX_ENTRY_BYTES } = {}) {
  const entry = await openZipEntry(sourceOf(bytes), wanted);
  const parts = [];
  let total = 0;
  for await (const part of entry.chunks()) {
    total += part.byteLength;
    if (total > maxBytes) throw new Error('zip entry too large: ' + wanted);
    parts.push(part);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.byteLength;
  }
  return out;
}

// ---- PDF ----

let pdfLoad = null;
let pdfWorker = null;
// PDF.js ships as a classic script; the page hands over how one is added (`addScript(src, onload,
// onerror)`), so this module touches no document of its own.
let addScript = null;

export function usePdfScript(add) {
  addScript = typeof add === 'function' ? add : null;
}

export function loadPdfJs() {
  if (pdfLoad) return pdfLoad;
  pdfLoad = new Promise((resolve, reject) => {
    const done = () => {
      const lib = globalThis.pdfjsLib;
      if (!lib) {
        reject(failure('pdfLib', 'pdf'));
        return;
      }
      lib.GlobalWorkerOptions.workerSrc = 'vendor/pdf.worker.min.js';
      resolve(lib);
    };
    if (globalThis.pdfjsLib) {
      done();
      return;
    }
    if (!addScript) {
      reject(failure('pdfLib', 'pdf'));
      return;
    }
    addScript('vendor/pdf.min.js', done, () => reject(failure('pdfLib', 'pdf')));
  });
  return pdfLoad;
}

// PDF.js hands out text items in drawing order, not reading order; rebuild lines from positions.
// An item joins the first row made whose y is within 2.5 units; rows are found through buckets of
// that height, so a page of many lines costs no more per item than a page of few.
export function itemsToLines(items) {
  const rows = [];
  const buckets = new Map();
  const near = (y) => Math.floor(y / 2.5);
  for (const it of items) {
    if (!it || !it.str || !it.transform) continue;
    const x = it.transform[4];
    const y = it.transform[5];
    let row = null;
    const b = near(y);
    for (let k = b - 1; k <= b + 1; k++) {
      for (const r of buckets.get(k) || []) {
        if (Math.abs(r.y - y) < 2.5 && (!row || r.order < row.order)) row = r;
      }
    }
    if (!row) {
      row = { y, order: rows.length, items: [] };
      rows.push(row);
      if (!buckets.has(b)) buckets.set(b, []);
      buckets.get(b).push(row);
    }
    row.items.push({ x, str: it.str });
  }
  rows.sort((a, b) => b.y - a.y);
  return rows
    .map((r) =>
      r.items
        .sort((a, b) => a.x - b.x)
        .map((i) => i.str)
        .join('')
        .replace(/\s+/g, ' ')
        .trim(),
    )
    .filter((line) => line !== '')
    .join('\n');
}

const CJK = '\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef';
const CJK_GAP = new RegExp(`([${CJK}])[ \\t]+(?=[${CJK}])`, 'g');

export function tidyPdfText(pages) {
  return pages
    .join('\n\n')
    .replace(/(?<![ \t])[ \t]+\n/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .replace(CJK_GAP, '$1')
    .trim();
}

// PDF.js asks for the parts of the file it needs; they are read from the file on demand, so a
// large file is never held whole.
function rangeOf(lib, source, size) {
  const transport = new lib.PDFDataRangeTransport(size, null);
  transport.requestDataRange = (begin, end) => {
    source.read(begin, end - begin).then(
      (chunk) => transport.onDataRange(begin, chunk),
      () => transport.abort(),
    );
  };
  return transport;
}

async function readPdfFile(file, signal, progress) {
  const source = sourceOf(file);
  const size = await sizeOf(source);
  if (size > MAX_PDF_BYTES) throw failure('tooLarge', 'pdf');
  // PDF.js would call any file "invalid"; one that does not even start like a PDF is not one.
  const head = new TextDecoder('latin1').decode(await source.read(0, 1024));
  if (!head.includes('%PDF-')) throw failure('notDocument', 'pdf');
  const lib = await loadPdfJs();
  checkAbort(signal, 'pdf');
  // One worker serves every document: starting it (a megabyte of script) costs more than most reads.
  pdfWorker ??= new lib.PDFWorker({ name: 'vorlen-pdf' });
  const task = lib.getDocument({
    range: rangeOf(lib, source, size),
    length: size,
    worker: pdfWorker,
    // A hostile file must not get to compile code in a page that can reach the shell's commands
    // (PDF.js before 4.2 turned font data into functions when eval was allowed).
    isEvalSupported: false,
    disableAutoFetch: true,
    disableStream: true,
  });
  const stop = () => task.destroy();
  signal?.addEventListener('abort', stop, { once: true });
  try {
    const doc = await task.promise;
    const pages = [];
    let chars = 0;
    let truncated = false;
    for (let i = 1; i <= doc.numPages; i++) {
      checkAbort(signal, 'pdf');
      const page = await doc.getPage(i);
      const content = await page.getTextContent();
      const lines = itemsToLines(content.items);
      page.cleanup();
      pages.push(lines);
      chars += lines.length + 2;
      progress(Math.min(1, Math.max(i / doc.numPages, chars / MAX_READ_CHARS)));
      if (chars > MAX_READ_CHARS && i < doc.numPages) {
        truncated = true;
        break;
      }
      await pause();
    }
    let text = tidyPdfText(pages);
    if (text.replace(/\s/g, '').length < 20) throw failure('pdfEmpty', 'pdf');
    if (text.length > MAX_READ_CHARS) {
      text = cutText(text, MAX_READ_CHARS).trimEnd();
      truncated = true;
    }
    progress(1);
    return result(text, 'pdf', truncated, t('filePdfWarn'));
  } catch (e) {
    checkAbort(signal, 'pdf');
    throw e;
  } finally {
    signal?.removeEventListener('abort', stop);
    task.destroy();
  }
}

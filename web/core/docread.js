// Turns a local document (plain text, .docx, PDF) into plain text for the article workbench.
// Every failure is an Error whose message is meant to be shown to the user as it stands.
import { t } from './i18n.js';

export const TEXT_EXT = [
  'txt', 'text', 'md', 'markdown', 'mdx', 'rst', 'org', 'json', 'jsonc', 'csv',
  'tsv', 'log', 'yml', 'yaml', 'toml', 'ini', 'conf', 'env', 'xml', 'html',
  'htm', 'xhtml', 'svg', 'css', 'scss', 'less', 'js', 'mjs', 'cjs', 'ts',
  'tsx', 'jsx', 'vue', 'svelte', 'py', 'rb', 'go', 'rs', 'java', 'kt',
  'swift', 'c', 'h', 'cpp', 'hpp', 'cs', 'php', 'lua', 'r', 'sql',
  'sh', 'ps1', 'bat', 'srt', 'vtt', 'ass', 'tex', 'bib', 'adoc', 'wiki',
];

export const ACCEPT = TEXT_EXT.map((e) => '.' + e).join(',') + ',.docx,.pdf';

// A hostile archive can expand a few kilobytes into gigabytes; one entry may not grow past this.
export const MAX_ENTRY_BYTES = 64 * 1024 * 1024;
// Compressed input is fed in slices so that at most one slice's output is ever queued unread.
const INFLATE_SLICE = 16 * 1024;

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

export async function readDocument(file) {
  const kind = kindOf(file?.name);
  if (kind === 'unsupported-doc') throw new Error(t('fileDocUnsupported'));
  if (!kind) throw new Error(t('fileUnsupported', { ext: extOf(file?.name) || '?' }));
  if (kind === 'text') return { text: decodeText(await readBytes(file)), kind, warn: '' };
  if (kind === 'docx') {
    const bytes = await readBytes(file);
    const xml = new TextDecoder('utf-8').decode(await unzipEntry(bytes, 'word/document.xml'));
    const text = docxXmlToText(xml);
    if (text.length < 20) throw new Error(t('fileDocxEmpty'));
    return { text, kind, warn: '' };
  }
  const lib = await loadPdfJs();
  const text = await readPdf(lib, await readBytes(file));
  return { text, kind, warn: t('filePdfWarn') };
}

async function readBytes(file) {
  try {
    return new Uint8Array(await file.arrayBuffer());
  } catch {
    throw new Error('read failed');
  }
}

// The File API's text decoding: UTF-8 unless a byte-order mark says otherwise; no other guessing.
export function decodeText(bytes) {
  let label = 'utf-8';
  if (bytes[0] === 0xfe && bytes[1] === 0xff) label = 'utf-16be';
  else if (bytes[0] === 0xff && bytes[1] === 0xfe) label = 'utf-16le';
  return new TextDecoder(label).decode(bytes);
}

// ---- .docx ----

export function docxXmlToText(xml) {
  const s = xml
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
    .replace(/&amp;/g, '&');
  return s.replace(/(?<![ \t])[ \t]+\n/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
}

// ---- ZIP container ----

const SIG_END = 0x06054b50;
const SIG_CENTRAL = 0x02014b50;

export async function unzipEntry(bytes, wanted, { maxBytes = MAX_ENTRY_BYTES } = {}) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const len = bytes.byteLength;
  let end = -1;
  for (let i = len - 22; i >= 0 && i > len - 66000; i--) {
    if (view.getUint32(i, true) === SIG_END) { end = i; break; }
  }
  if (end < 0) throw new Error('not a zip');
  const count = view.getUint16(end + 10, true);
  let pos = view.getUint32(end + 16, true);
  const names = new TextDecoder('utf-8');
  for (let n = 0; n < count; n++) {
    if (pos + 46 > len || view.getUint32(pos, true) !== SIG_CENTRAL) break;
    const method = view.getUint16(pos + 10, true);
    const size = view.getUint32(pos + 20, true);
    const nameLen = view.getUint16(pos + 28, true);
    const extraLen = view.getUint16(pos + 30, true);
    const commentLen = view.getUint16(pos + 32, true);
    const local = view.getUint32(pos + 42, true);
    if (pos + 46 + nameLen > len) break;
    const name = names.decode(bytes.subarray(pos + 46, pos + 46 + nameLen));
    if (name === wanted) {
      // The local header's own lengths decide where the data starts; they may differ from these.
      if (local + 30 > len) throw new Error('damaged zip');
      const start = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
      if (start + size > len) throw new Error('damaged zip');
      const data = bytes.subarray(start, start + size);
      if (method === 0) {
        if (data.byteLength > maxBytes) throw new Error('zip entry too large: ' + wanted);
        return data;
      }
      return inflateRaw(data, maxBytes, wanted);
    }
    pos += 46 + nameLen + extraLen + commentLen;
  }
  throw new Error('entry not found: ' + wanted);
}

async function inflateRaw(data, maxBytes, name) {
  const stream = new DecompressionStream('deflate-raw');
  const writer = stream.writable.getWriter();
  const feeding = (async () => {
    for (let off = 0; off < data.byteLength; off += INFLATE_SLICE) {
      await writer.write(data.subarray(off, off + INFLATE_SLICE));
    }
    await writer.close();
  })();
  feeding.catch(() => {}); // its failure also errors the readable side, reported below
  const reader = stream.readable.getReader();
  const parts = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > maxBytes) {
      await reader.cancel().catch(() => {});
      throw new Error('zip entry too large: ' + name);
    }
    parts.push(value);
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.byteLength; }
  return out;
}

// ---- PDF ----

let pdfLoad = null;
let pdfWorker = null;

export function loadPdfJs() {
  if (pdfLoad) return pdfLoad;
  pdfLoad = new Promise((resolve, reject) => {
    const done = () => {
      const lib = globalThis.pdfjsLib;
      if (!lib) { reject(new Error(t('filePdfLibFailed'))); return; }
      lib.GlobalWorkerOptions.workerSrc = 'vendor/pdf.worker.min.js';
      resolve(lib);
    };
    if (globalThis.pdfjsLib) { done(); return; }
    const script = document.createElement('script');
    script.src = 'vendor/pdf.min.js';
    script.onload = done;
    script.onerror = () => reject(new Error(t('filePdfLibFailed')));
    document.head.appendChild(script);
  });
  return pdfLoad;
}

// PDF.js hands out text items in drawing order, not reading order; rebuild lines from positions.
export function itemsToLines(items) {
  const rows = [];
  for (const it of items) {
    if (!it || !it.str || !it.transform) continue;
    const x = it.transform[4];
    const y = it.transform[5];
    let row = rows.find((r) => Math.abs(r.y - y) < 2.5);
    if (!row) { row = { y, items: [] }; rows.push(row); }
    row.items.push({ x, str: it.str });
  }
  rows.sort((a, b) => b.y - a.y);
  return rows
    .map((r) => r.items.sort((a, b) => a.x - b.x).map((i) => i.str).join('').replace(/\s+/g, ' ').trim())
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

async function readPdf(lib, bytes) {
  // One worker serves every document: starting it (a megabyte of script) costs more than most reads.
  pdfWorker ??= new lib.PDFWorker({ name: 'vorlen-pdf' });
  // A hostile file must not get to compile code in a page that can reach the shell's commands
  // (PDF.js before 4.2 turned font data into functions when eval was allowed).
  const doc = await lib.getDocument({ data: bytes, worker: pdfWorker, isEvalSupported: false }).promise;
  try {
    const pages = [];
    for (let i = 1; i <= doc.numPages; i++) {
      const page = await doc.getPage(i);
      const content = await page.getTextContent();
      pages.push(itemsToLines(content.items));
      page.cleanup();
    }
    const text = tidyPdfText(pages);
    if (text.replace(/\s/g, '').length < 20) throw new Error(t('filePdfEmpty'));
    return text;
  } finally {
    doc.destroy();
  }
}

// Builds small ZIP archives and .docx bodies in memory, so tests and benchmarks need no binary fixtures.
import zlib from 'node:zlib';

const u16 = (n) => { const b = Buffer.alloc(2); b.writeUInt16LE(n); return b; };
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n >>> 0); return b; };

// entries: { name, data (string or bytes), method 0|8, descriptor, localExtra (bytes) }
export function makeZip(entries, { comment = '' } = {}) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const e of entries) {
    const data = Buffer.from(e.data);
    const method = e.method ?? 8;
    const body = method === 0 ? data : zlib.deflateRawSync(data);
    const name = Buffer.from(e.name, 'utf8');
    const extra = Buffer.from(e.localExtra ?? []);
    const crc = zlib.crc32(data);
    const flags = e.descriptor ? 0x08 : 0;
    const local = Buffer.concat([
      u32(0x04034b50), u16(20), u16(flags), u16(method), u16(0), u16(0x21),
      u32(e.descriptor ? 0 : crc), u32(e.descriptor ? 0 : body.length), u32(e.descriptor ? 0 : data.length),
      u16(name.length), u16(extra.length), name, extra, body,
      e.descriptor ? Buffer.concat([u32(0x08074b50), u32(crc), u32(body.length), u32(data.length)]) : Buffer.alloc(0),
    ]);
    centrals.push(Buffer.concat([
      u32(0x02014b50), u16(20), u16(20), u16(flags), u16(method), u16(0), u16(0x21),
      u32(crc), u32(body.length), u32(data.length), u16(name.length), u16(0), u16(0),
      u16(0), u16(0), u32(0), u32(offset), name,
    ]));
    locals.push(local);
    offset += local.length;
  }
  const central = Buffer.concat(centrals);
  const note = Buffer.from(comment, 'utf8');
  const end = Buffer.concat([
    u32(0x06054b50), u16(0), u16(0), u16(entries.length), u16(entries.length),
    u32(central.length), u32(offset), u16(note.length), note,
  ]);
  return new Uint8Array(Buffer.concat([...locals, central, end]));
}

const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main';

export function documentXml(bodyXml) {
  return `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document xmlns:w="${W}"><w:body>${bodyXml}</w:body></w:document>`;
}

export function paragraph(text) {
  const esc = String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  return `<w:p><w:pPr><w:jc w:val="left"/></w:pPr><w:r><w:t xml:space="preserve">${esc}</w:t></w:r></w:p>`;
}

export function makeDocx(bodyXml, { method = 8, descriptor = false } = {}) {
  return makeZip([
    { name: '[Content_Types].xml', data: '<Types/>' },
    { name: '_rels/.rels', data: '<Relationships/>' },
    { name: 'word/document.xml', data: documentXml(bodyXml), method, descriptor },
  ]);
}

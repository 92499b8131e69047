// Writes small, valid PDF files in memory (text pages, CJK text through a ToUnicode map, drawings only),
// so the PDF tests and the benchmark need no binary fixtures.

const esc = (s) => s.replace(/[\\()]/g, (c) => '\\' + c);
const hex4 = (n) => n.toString(16).toUpperCase().padStart(4, '0');
const hex2 = (n) => n.toString(16).toUpperCase().padStart(2, '0');

// pages: list of pages; a page is a list of { x, y, text, cjk } lines, or { shapes: true } for a drawing.
// Text marked cjk is written with the second font, whose one-byte codes map to the given characters.
// encrypted: the file claims the standard security handler with a user password that is not empty.
export function makePdf(pages, { encrypted = false } = {}) {
  const cjkChars = [];
  for (const page of pages) {
    for (const line of page.lines || []) {
      if (!line.cjk) continue;
      for (const ch of line.text) if (ch !== ' ' && !cjkChars.includes(ch)) cjkChars.push(ch);
    }
  }
  if (cjkChars.length > 95) throw new Error('too many distinct CJK characters for one font');
  const codeOf = (ch) => (ch === ' ' ? 0x20 : 0x21 + cjkChars.indexOf(ch));

  const objects = []; // index + 1 is the object number
  const add = (body) => { objects.push(body); return objects.length; };
  const stream = (text, dict = '') => `<< ${dict} /Length ${Buffer.byteLength(text, 'latin1')} >>\nstream\n${text}\nendstream`;

  const catalog = add(null);
  const pagesObj = add(null);
  const latin = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>');
  let cjkFont = null;
  if (cjkChars.length) {
    const map = [' ', ...cjkChars].map((ch) => `<${hex2(codeOf(ch))}> <${hex4(ch.codePointAt(0))}>`).join('\n');
    const cmap = `/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n`
      + `/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n`
      + `1 begincodespacerange\n<00> <FF>\nendcodespacerange\n${cjkChars.length + 1} beginbfchar\n${map}\nendbfchar\n`
      + `endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend`;
    const toUnicode = add(stream(cmap));
    const widths = Array.from({ length: 0x21 + cjkChars.length - 0x20 }, () => 1000).join(' ');
    cjkFont = add(`<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar ${0x20 + cjkChars.length} `
      + `/Widths [${widths}] /ToUnicode ${toUnicode} 0 R >>`);
  }
  const resources = `<< /Font << /F1 ${latin} 0 R${cjkFont ? ` /F2 ${cjkFont} 0 R` : ''} >> >>`;

  const kids = [];
  for (const page of pages) {
    let ops = '';
    if (page.shapes) {
      ops += '0.2 0.4 0.8 rg 72 500 300 200 re f\n0 0 0 RG 4 w 72 300 m 500 420 l S\n';
    }
    for (const line of page.lines || []) {
      if (line.cjk) {
        const codes = [...line.text].map((ch) => hex2(codeOf(ch))).join('');
        ops += `BT /F2 ${line.size || 14} Tf ${line.x} ${line.y} Td <${codes}> Tj ET\n`;
      } else {
        ops += `BT /F1 ${line.size || 11} Tf ${line.x} ${line.y} Td (${esc(line.text)}) Tj ET\n`;
      }
    }
    const content = add(stream(ops));
    kids.push(add(`<< /Type /Page /Parent ${pagesObj} 0 R /MediaBox [0 0 612 792] /Resources ${resources} /Contents ${content} 0 R >>`));
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${pagesObj} 0 R >>`;
  objects[pagesObj - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(' ')}] /Count ${kids.length} >>`;

  let out = '%PDF-1.4\n%\xe2\xe3\xcf\xd3\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out, 'latin1'));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  let lock = '';
  if (encrypted) {
    // The check value /U cannot match the empty password, so a reader must ask for one.
    const hex = (n, seed) => Array.from({ length: n }, (_, i) => hex2((i * 37 + seed) & 0xff)).join('');
    const dict = `<< /Filter /Standard /V 1 /R 2 /O <${hex(32, 11)}> /U <${hex(32, 91)}> /P -44 >>`;
    const at = Buffer.byteLength(out, 'latin1');
    out += `${objects.length + 1} 0 obj\n${dict}\nendobj\n`;
    offsets.push(at);
    lock = ` /Encrypt ${objects.length + 1} 0 R /ID [<${hex(16, 5)}> <${hex(16, 5)}>]`;
  }
  const xref = Buffer.byteLength(out, 'latin1');
  out += `xref\n0 ${offsets.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${offsets.length + 1} /Root ${catalog} 0 R${lock} >>\nstartxref\n${xref}\n%%EOF\n`;
  return new Uint8Array(Buffer.from(out, 'latin1'));
}

// A page of ordinary prose lines, top to bottom.
export function textPage(lines, { x = 72, top = 720, lead = 16 } = {}) {
  return { lines: lines.map((text, i) => ({ x, y: top - i * lead, text })) };
}

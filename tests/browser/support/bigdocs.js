// Large and hostile documents for the workbench tests and benchmark: a .docx whose main part
// inflates to 60 MB, an encrypted PDF, and in-page helpers that drop a file on the workbench and
// watch how the page keeps up meanwhile.
import { makeZip, paragraph } from '../../support/zipfile.js';
import { makePdf, textPage } from '../../support/pdffile.js';

export function hugeDocx(megabytes = 60) {
  const body = paragraph('Transformers rely on self-attention over every token of the input sequence.').repeat(4000);
  const xml = `<?xml version="1.0"?><w:document><w:body>${body.repeat(Math.ceil((megabytes * 1e6) / body.length))}</w:body></w:document>`;
  return makeZip([{ name: 'word/document.xml', data: xml, method: 8 }]);
}

export const lockedPdf = () => makePdf([textPage(['Minutes of the board meeting.'])], { encrypted: true });

// In the page: files built there or fetched from the test server, dropped on the workbench as a
// user drops them. Installs window.dropFile(file) (also as window.carry(file), then
// window.dropCarried(carrier)), window.bigText(megabytes) and window.served(url, name).
export function installDrop() {
  window.carry = (file) => {
    const dt = new DataTransfer();
    dt.items.add(file);
    return dt;
  };
  window.dropCarried = (dt) => {
    document.getElementById('reader').dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
  };
  window.dropFile = (file) => window.dropCarried(window.carry(file));
  window.bigText = (megabytes) => {
    const line = new TextEncoder().encode('Vector databases split text into chunks and embed each one. ');
    const bytes = new Uint8Array(megabytes * 1024 * 1024);
    for (let at = 0; at + line.length <= bytes.length; at += line.length) bytes.set(line, at);
    return new File([bytes], 'big.txt');
  };
  window.served = async (url, name) => new File([await (await fetch(url)).blob()], name);
}

// In the page: from now on, the longest gap between two frames, the longest wait of a key press
// before its handler ran and the longest task that held the page. A busy machine stretches frame
// gaps most; tests bound the other two loosely. window.stopWatch() gives
// { frameGap, keyDelay, keys, longestTask }.
export function installWatch() {
  let last = performance.now();
  let frameGap = 0;
  let keyDelay = 0;
  let keys = 0;
  let longestTask = 0;
  let on = true;
  const tasks = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) longestTask = Math.max(longestTask, entry.duration);
  });
  tasks.observe({ type: 'longtask' });
  const tick = (now) => {
    frameGap = Math.max(frameGap, now - last);
    last = now;
    if (on) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const key = (e) => { keys++; keyDelay = Math.max(keyDelay, performance.now() - e.timeStamp); };
  window.addEventListener('keydown', key, true);
  window.stopWatch = () => {
    on = false;
    window.removeEventListener('keydown', key, true);
    for (const entry of tasks.takeRecords()) longestTask = Math.max(longestTask, entry.duration);
    tasks.disconnect();
    return { frameGap, keyDelay, keys, longestTask };
  };
}

// In the page: the median time of `n` full redraws (a busy machine stretches some of them), and how
// often they wrote into the text area.
export async function redrawCost(n) {
  const app = await import('/app.js');
  const area = document.getElementById('reader-text');
  const proto = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value');
  let writes = 0;
  Object.defineProperty(area, 'value', {
    configurable: true,
    get() { return proto.get.call(this); },
    set(v) { writes++; proto.set.call(this, v); },
  });
  const times = [];
  for (let i = 0; i < n; i++) {
    const start = performance.now();
    app.render();
    document.body.getBoundingClientRect(); // the layout a redraw causes counts too
    times.push(performance.now() - start);
  }
  delete area.value;
  times.sort((a, b) => a - b);
  return { ms: times[Math.floor(n / 2)], writes };
}

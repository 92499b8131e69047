// A whole card in the browser: Markdown rendering of four sections (about 3 000 characters),
// the term matcher over a 10 000-entry glossary and linkify into the live DOM, as the detail
// view does on every redraw. Goal: <= 16 ms per card (one display frame).
// Run: node bench/render.bench.js   (Debian's Chromium, headless)
import { serveWeb } from '../tests/support/web-server.js';
import { launch } from '../tests/browser/support/browser.js';
import { corpus } from './support/corpus.js';

const { glossary, card } = corpus(11);
const terms = glossary(10000);
const section = (n) => `${card(terms, 520)}\n\n- ${card(terms, 90)}\n- **${card(terms, 40)}** \`code\`\n\n> ${card(terms, 80)}`.slice(0, n);
const fields = { 定义: section(700), 通俗解释: section(800), 案例: section(800), 适用场景: section(700) };
const chars = Object.values(fields).join('').length;

const srv = await serveWeb({ routes: { '/bench.html': { body: '<!DOCTYPE html><meta charset="utf-8"><link rel="icon" href="data:,"><link rel="stylesheet" href="styles/tokens.css"><link rel="stylesheet" href="styles/app.css"><div id="result"></div>' } } });
const browser = await launch();
try {
  const page = await browser.open(`${srv.url}/bench.html`);
  const result = await page.evaluate(async ([list, sections]) => {
    const { renderMarkdown } = await import('/core/markdown.js');
    const { buildMatcher } = await import('/core/linker.js');
    const { linkify } = await import('/ui/linkify.js');
    const host = document.getElementById('result');
    const once = (glossaryList, shownId) => {
      const t = [performance.now()];
      host.textContent = '';
      const matcher = buildMatcher(glossaryList, shownId);
      t.push(performance.now());
      const bodies = Object.entries(sections).map(([heading, text]) => {
        const field = document.createElement('div');
        field.className = 'field';
        const body = document.createElement('div');
        body.className = 'field-body';
        body.dataset.field = heading;
        body.innerHTML = renderMarkdown(text);
        field.append(body);
        host.append(field);
        return body;
      });
      t.push(performance.now());
      let links = 0;
      for (const body of bodies) links += linkify(body, matcher);
      t.push(performance.now());
      host.getBoundingClientRect(); // style and layout of what was inserted
      t.push(performance.now());
      return { ms: t[4] - t[0], parts: [t[1] - t[0], t[2] - t[1], t[3] - t[2], t[4] - t[3]], links };
    };
    const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    once(list, 'id0'); // warm up the JIT
    const warm = [];
    const cold = [];
    for (let i = 0; i < 15; i++) warm.push(once(list, `id${i + 1}`)); // same glossary, another card shown
    for (let i = 0; i < 15; i++) {
      const changed = list.slice();
      changed[i] = { ...changed[i], term: `${changed[i].term}x` }; // an entry edited since the last redraw
      cold.push(once(changed, 'id0'));
    }
    const sum = (runs) => ({ ms: median(runs.map((r) => r.ms)), parts: [0, 1, 2, 3].map((k) => median(runs.map((r) => r.parts[k]))) });
    return { warm: sum(warm), cold: sum(cold), links: warm[0].links };
  }, [terms, fields]);
  console.log(`card ${chars} chars in 4 sections, glossary 10000 entries, ${result.links} term links`);
  const parts = (p) => `matcher ${p[0].toFixed(2)} · markdown ${p[1].toFixed(2)} · linkify ${p[2].toFixed(2)} · layout ${p[3].toFixed(2)}`;
  console.log(`full card, same glossary as last redraw: ${result.warm.ms.toFixed(2)} ms (goal <= 16 ms)  [${parts(result.warm.parts)}]`);
  console.log(`full card, glossary changed:             ${result.cold.ms.toFixed(2)} ms  [${parts(result.cold.parts)}]`);
} finally {
  await browser.close();
  await srv.close();
}

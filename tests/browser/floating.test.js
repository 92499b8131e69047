// The floating layers at the bottom of the window (job panel, update bar, toast) never cover one
// another nor a control: at every window size from the 900 px minimum up, each button of the job
// panel, the update bar, the card and the settings drawer can be brought into view and is the
// element under its own centre.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { servedWeb, openApp, artifactPath } from './support/docpage.js';

const SIZES = [[900, 600], [1280, 820], [1440, 900]];
const web = servedWeb();

const card = {
  id: 'e1', term: 'Kubernetes', categoryId: 'term', lang: 'en',
  fields: { Definition: 'An orchestrator.', 'Plain explanation': 'It runs containers for you. '.repeat(30), Example: 'kubectl apply -f app.yaml' },
  createdAt: '2026-01-01T00:00:00.000Z', updatedAt: '2026-01-01T00:00:00.000Z',
};

// Twelve rows, failed ones among them, still waiting: every foot button is there.
const job = {
  id: 'j1', createdAt: '2026-01-01T00:00:00.000Z', categoryId: 'term', lang: 'en', paused: true, aborted: false,
  items: Array.from({ length: 12 }, (_, i) => ({
    term: `Term ${i + 1}`, categoryId: 'term', attempts: 1, termId: null,
    ...(i % 3 === 0 ? { status: 'failed', error: 'HTTP 500 upstream', errorKind: 'server' } : { status: 'waiting', error: null, errorKind: null }),
  })),
};

// A shell that offers an update, so the update bar can be shown, and knows no other command: the
// glossary stays in page storage (a shell that answered the database commands with nothing would
// be one whose database file is damaged).
const bridge = () => {
  window.shellBridge = {
    core: {
      invoke: async (cmd) => {
        if (cmd !== 'check_update') throw new Error(`unknown command: ${cmd}`);
        return { version: '9.9.9', currentVersion: '1.0.0', notes: 'Faster start.\nFewer surprises.\nA longer line of notes about what changed in this release.' };
      },
    },
  };
};

const showAll = (page) => page.evaluate(async () => {
  await (await import('./ui/updater.js')).checkNow();
  (await import('./ui/toast.js')).toast('A message long enough to reach across the middle of the window', 600000);
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
});

// Brings each element into view in its scroll area and asks the page what is under its centre.
const unreachable = (page, selector) => page.evaluate((sel) => {
  const missed = [];
  for (const el of document.querySelectorAll(sel)) {
    if (el.getClientRects().length === 0) continue;
    el.scrollIntoView({ block: 'nearest', behavior: 'instant' });
    const r = el.getBoundingClientRect();
    // the middle of a button; of a tall field, a point near its top
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 16));
    if (!hit || !el.contains(hit)) missed.push(`${sel}: "${el.textContent.trim().slice(0, 30)}" under ${hit?.className || hit?.tagName}`);
  }
  return missed;
}, selector);

const boxes = (page) => page.evaluate(() => {
  const rect = (el) => (el && el.getClientRects().length ? el.getBoundingClientRect().toJSON() : null);
  return {
    job: rect(document.getElementById('job-panel')),
    upd: rect(document.querySelector('.upd-bar')),
    toast: rect(document.getElementById('toast')),
    foot: document.getElementById('settings').classList.contains('open') ? rect(document.querySelector('.drawer-foot')) : null,
    top: 56,
    height: document.documentElement.clientHeight,
  };
});

const overlap = (a, b) => !!a && !!b && a.left < b.right && a.right > b.left && a.top < b.bottom && a.bottom > b.top;

for (const [width, height] of SIZES) {
  test(`${width}×${height}: job panel, update bar and toast stack; every button under them can be reached`, async () => {
    const { context, page, errors } = await openApp(web.browser, web.server.origin, {
      config: { language: 'en', keyMode: 'proxy', relayUrl: 'http://127.0.0.1:9' },
      ui: { selectedId: 'e1', expanded: { term: true } },
      terms: [card],
      job,
    }, { viewport: { width, height }, reducedMotion: 'reduce', initScript: bridge });
    try {
      await page.waitForSelector('#job-panel:not([hidden]) .job-foot button');
      await showAll(page);
      const b = await boxes(page);
      assert.ok(b.job && b.upd && b.toast, JSON.stringify(b));
      assert.ok(!overlap(b.job, b.upd), `job panel and update bar: ${JSON.stringify(b)}`);
      assert.ok(!overlap(b.job, b.toast) && !overlap(b.upd, b.toast), `toast: ${JSON.stringify(b)}`);
      for (const r of [b.job, b.upd, b.toast]) assert.ok(r.top >= b.top && r.bottom <= b.height, `inside the window: ${JSON.stringify(r)}`);

      const missed = [
        ...await unreachable(page, '#job-panel button'),
        ...await unreachable(page, '.upd-bar button'),
        ...await unreachable(page, '#result .detail-actions button'),
        ...await unreachable(page, '#sidebar button.item'),
      ];
      assert.deepEqual(missed, []);
      const shot = artifactPath(`floating-${width}.png`);
      if (shot) await page.screenshot({ path: shot });

      // The drawer: the update bar moves above its foot; every drawer control stays reachable.
      await page.click('#btn-settings');
      await page.waitForFunction(() => document.getElementById('settings').classList.contains('open'));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const d = await boxes(page);
      assert.ok(!overlap(d.upd, d.foot), `update bar and drawer foot: ${JSON.stringify(d)}`);
      assert.ok(!overlap(d.upd, d.toast), `toast and update bar: ${JSON.stringify(d)}`);
      assert.deepEqual([
        ...await unreachable(page, '#settings button:not([hidden])'),
        ...await unreachable(page, '#settings input:not([type="file"]), #settings textarea'),
        ...await unreachable(page, '.upd-bar button'),
      ], []);
      await page.keyboard.press('Escape');

      // The workbench keeps its controls reachable above the layers too.
      await page.click('.brand');
      await page.click('.home-cta');
      await page.waitForSelector('#reader:not([hidden]) .reader-find');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.deepEqual(await unreachable(page, '#reader button:not([hidden]), #reader textarea, #reader select'), []);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}

// The keyboard and the layers over the page (menu, dialog, batch window, workbench, drawer): the
// topmost layer owns Escape and Enter, and the page's single-key shortcuts rest while any of them
// is open, so no key meant for one layer acts on another.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { servedWeb, openApp } from './support/docpage.js';

const web = servedWeb();
let app;

const entry = (id, term) => ({
  id, term, categoryId: 'term', lang: 'en', fields: { Definition: `${term} is a tool.` },
  createdAt: '2026-01-01T00:00:00.000Z', updatedAt: '2026-01-01T00:00:00.000Z',
});

beforeEach(async () => {
  await app?.context.close();
  app = await openApp(web.browser, web.server.origin, {
    config: { language: 'en', keyMode: 'proxy', relayUrl: 'http://127.0.0.1:9' },
    ui: { selectedId: 'e1', expanded: { term: true } },
    terms: [entry('e1', 'Docker'), entry('e2', 'Podman')],
  });
});

const storedTerms = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('glossary_terms_v1') || '[]').map((e) => e.term));
const look = (page) => page.evaluate(() => ({
  dialog: document.querySelectorAll('.modal-wrap:not(.batch-wrap)').length,
  batch: document.querySelectorAll('.batch-wrap').length,
  drawer: document.getElementById('settings').classList.contains('open'),
  menu: !!document.getElementById('floating-menu'),
  workbench: !document.getElementById('reader').hidden,
  focus: document.activeElement?.id || document.activeElement?.className || document.activeElement?.tagName,
}));

test('keys pressed at an open delete confirmation open nothing and delete nothing', async () => {
  const { page } = app;
  await page.click('.detail-actions .btn-danger');
  await page.waitForSelector('.modal-wrap');
  // shortcuts, modified shortcuts, a term typed blind, and Enter
  for (const key of ['n', 'N', ',', 'f', 'Control+n', 'Alt+n', 'Shift+N', 'Meta+n']) await page.keyboard.press(key);
  await page.keyboard.type('Kubernetes');
  assert.deepEqual(await look(page), {
    dialog: 1, batch: 0, drawer: false, menu: false, workbench: false, focus: 'btn btn-ghost',
  });
  await page.keyboard.press('Enter');
  assert.deepEqual((await look(page)).dialog, 0, 'Enter pressed the focused button: Cancel');
  await page.waitForTimeout(100);
  assert.deepEqual(await storedTerms(page), ['Docker', 'Podman'], 'nothing deleted');
  assert.equal(await page.locator('#result .detail-title').textContent(), 'Docker');
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Delete', 'the focus went back');

  // Deleting takes a deliberate move to the Delete button.
  await page.click('.detail-actions .btn-danger');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !JSON.parse(localStorage.getItem('glossary_terms_v1')).some((e) => e.term === 'Docker'));
  assert.deepEqual(await storedTerms(page), ['Podman']);
  assert.deepEqual(app.errors, []);
});

test('Escape closes the topmost layer only, each in turn', async () => {
  const { page } = app;
  // menu
  await page.click('#btn-export');
  await page.waitForSelector('#floating-menu');
  assert.equal(await page.evaluate(() => document.activeElement.parentElement.id), 'floating-menu', 'the keyboard is in the menu');
  await page.keyboard.press('Escape');
  assert.deepEqual(await look(page), { dialog: 0, batch: 0, drawer: false, menu: false, workbench: false, focus: 'btn-export' });

  // batch window
  await page.click('#btn-new');
  await page.waitForSelector('.batch-wrap');
  await page.keyboard.press('Escape');
  assert.equal((await look(page)).batch, 0);

  // a dialog over the drawer: Escape closes the dialog, then the drawer
  await page.click('#btn-settings');
  await page.waitForFunction(() => document.getElementById('settings').classList.contains('open'));
  await page.click('#clear-all');
  await page.waitForSelector('.modal-wrap');
  await page.keyboard.press('Escape');
  assert.deepEqual(await look(page), { dialog: 0, batch: 0, drawer: true, menu: false, workbench: false, focus: 'clear-all' });
  assert.deepEqual(await storedTerms(page), ['Docker', 'Podman']);
  await page.keyboard.press('Escape');
  assert.equal((await look(page)).drawer, false);

  // a menu over the workbench, the workbench, and the search box's own Escape in between
  await page.click('.brand');
  await page.click('.home-cta');
  await page.waitForSelector('#reader:not([hidden]) .reader-head');
  await page.click('.reader-cat');
  await page.waitForSelector('#floating-menu');
  await page.keyboard.press('Escape');
  assert.deepEqual(await look(page), { dialog: 0, batch: 0, drawer: false, menu: false, workbench: true, focus: 'cat-chip reader-cat' });
  await page.fill('#search', 'dock');
  await page.press('#search', 'Escape');
  assert.equal(await page.inputValue('#search'), '');
  assert.equal((await look(page)).workbench, true, 'the search box took that Escape');
  await page.focus('#reader-text');
  await page.keyboard.press('Escape');
  assert.equal((await look(page)).workbench, false);
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('glossary_ui_v1')).view), null);
  assert.deepEqual(app.errors, []);
});

test('with a layer open, Enter acts only inside it, and single keys rest', async () => {
  const { page } = app;
  await page.click('#btn-settings');
  await page.waitForFunction(() => document.getElementById('settings').classList.contains('open'));
  assert.equal((await look(page)).focus, 'settings-close', 'the keyboard follows the drawer');
  // a row of the sidebar, outside the drawer, has the focus: Enter does not select it
  await page.focus('.item[data-id="e2"]');
  await page.keyboard.press('Enter');
  await page.keyboard.press('n');
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('glossary_ui_v1')).selectedId), 'e1');
  assert.equal((await look(page)).batch, 0);
  await page.keyboard.press('Escape');
  await page.focus('.item[data-id="e2"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('glossary_ui_v1')).selectedId === 'e2');

  // a menu: arrows walk its rows, Enter runs the focused one, n does nothing
  await page.click('#btn-stats');
  await page.waitForSelector('#floating-menu');
  await page.keyboard.press('n');
  assert.equal((await look(page)).batch, 0);
  await page.keyboard.press('ArrowDown');
  assert.match(await page.evaluate(() => document.activeElement.textContent), /^Total tokens/);
  await page.keyboard.press('Enter');
  assert.equal((await look(page)).menu, false);
  await page.focus('#btn-stats');
  await page.keyboard.press('n');
  await page.waitForSelector('.batch-wrap');
  assert.equal(await page.inputValue('.batch-wrap textarea'), '', 'the key is not typed into the window');
});

// The controller spine in a real page: render loop, theme and scale, window appearance, start-up
// reload after outside changes, and the term operations (select, remove, edit, move).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveWeb } from '../support/web-server.js';
import { launch, waitForApp } from './support/browser.js';

let srv;
let browser;
before(async () => { srv = await serveWeb(); browser = await launch(); });
after(async () => { await browser?.close(); await srv?.close(); });

const T0 = '2026-01-02T03:04:05.000Z';
const TERMS = [
  { id: 'zh1', term: '工程解耦', lang: 'zh', fields: { 定义: '旧定义', 案例: '旧案例' }, createdAt: T0, updatedAt: T0, viewCount: 1 },
  { id: 'zh2', term: '向量', lang: 'zh', categoryId: 'concept', fields: { 定义: 'D' },
    versions: { zh: { 定义: 'D' }, en: { Definition: 'E', Example: 'X' } }, createdAt: T0, updatedAt: T0, viewCount: 1 },
  { id: 'en1', term: 'ReAct', lang: 'en', fields: { Definition: 'R' }, createdAt: T0, updatedAt: T0, viewCount: 1 },
];

async function openApp({ config, terms = TERMS, colorScheme, initScript } = {}) {
  const page = await browser.open(`${srv.url}/index.html`, {
    colorScheme,
    initScript,
    initArg: [config, terms],
    init: ([cfg, list]) => {
      localStorage.setItem('glossary_ui_v1', JSON.stringify({ seenSetup: true }));
      localStorage.setItem('glossary_terms_v1', JSON.stringify(list));
      if (cfg) localStorage.setItem('glossary_config_v1', JSON.stringify(cfg));
    },
  });
  await waitForApp(page);
  await page.evaluate(async () => {
    window.app = await import('/app.js');
    window.st = await import('/core/state.js');
    window.renders = 0;
    window.app.register(() => { window.renders++; });
  });
  return page;
}

test('render: a throwing renderer is logged and the others still run; register returns a remover', async () => {
  const page = await openApp();
  const out = await page.evaluate(() => {
    const seen = [];
    window.app.register(() => seen.push('a'));
    const dropBad = window.app.register(() => { throw new Error('boom'); });
    window.app.register(() => seen.push('b'));
    window.app.render();
    dropBad();
    window.app.render();
    return seen;
  });
  assert.deepEqual(out, ['a', 'b', 'a', 'b']);
  const logged = page.consoleErrors.filter((e) => e.includes('render error'));
  assert.equal(logged.length, 1, page.consoleErrors.join('\n'));
  assert.deepEqual(page.errors.map(String), [], 'nothing escapes render');
  await page.close();
});

const look = (page) => page.evaluate(() => {
  const root = document.documentElement;
  const css = getComputedStyle(root);
  const v = (name) => css.getPropertyValue(name).trim();
  return {
    theme: root.getAttribute('data-theme'),
    bg: v('--bg'), text: v('--text'), line: v('--line'), hover: v('--hover'), soft: v('--accent-soft'), sh1: v('--sh-1'),
    accent: v('--accent'), ok: v('--ok'), fab: v('--sh-fab'),
    body: getComputedStyle(document.body).backgroundColor,
    renders: window.renders,
  };
});

test('theme: auto follows the emulated system scheme at once without a redraw; fixed themes ignore it', async () => {
  const page = await openApp({ colorScheme: 'light' });
  const light = await look(page);
  assert.equal(light.theme, 'light');
  assert.equal(light.body, 'rgb(247, 247, 245)');

  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
  const dark = await look(page);
  assert.equal(dark.renders, light.renders, 'a system switch applies the theme without rendering');
  assert.equal(dark.body, 'rgb(23, 23, 26)');
  for (const k of ['bg', 'text', 'line', 'hover', 'soft', 'sh1']) assert.notEqual(dark[k], light[k], k);
  for (const k of ['accent', 'ok', 'fab']) assert.equal(dark[k], light[k], k);

  await page.evaluate(() => window.app.setTheme('light'));
  assert.equal((await look(page)).theme, 'light', 'fixed light while the system is dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForTimeout(50);
  assert.equal((await look(page)).theme, 'light');
  await page.evaluate(() => window.app.setTheme('dark'));
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForTimeout(50);
  const fixed = await look(page);
  assert.equal(fixed.theme, 'dark');
  assert.equal(fixed.renders, light.renders + 2, 'setTheme renders once each time');
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('glossary_config_v1')).theme), 'dark');
  await page.close();
});

test('scale classes sit on the root; text tokens scale, fixed sizes do not', async () => {
  const page = await openApp();
  const at = (scale) => page.evaluate((s) => {
    window.st.state.config.fontScale = s;
    window.app.applyTheme();
    const probe = document.createElement('div');
    probe.className = 'field-body';
    probe.innerHTML = '<h1 class="md-h1">x</h1>';
    document.body.append(probe);
    const out = {
      classes: [...document.documentElement.classList].filter((c) => c.startsWith('scale-')),
      body: getComputedStyle(document.body).fontSize,
      h1: getComputedStyle(probe.firstChild).fontSize,
      icon: getComputedStyle(document.querySelector('.icon-btn .ic')).width,
    };
    probe.remove();
    return out;
  }, scale);
  assert.deepEqual(await at(0.92), { classes: ['scale-sm'], body: '12.42px', h1: '22px', icon: '17px' });
  assert.deepEqual(await at(1.08), { classes: ['scale-lg'], body: '14.58px', h1: '22px', icon: '17px' });
  assert.deepEqual(await at(1), { classes: [], body: '13.5px', h1: '22px', icon: '17px' });
  assert.deepEqual((await at(1.1)).classes, [], 'only the three offered scales set a class');
  await page.close();
});

test('window appearance goes through the bridge; its failures are swallowed', async () => {
  const page = await openApp({
    initScript: () => {
      window.bridgeCalls = [];
      let n = 0;
      window.shellBridge = {
        window: {
          getCurrentWindow: () => ({
            // Alternately reject and throw, as a missing permission might.
            setTitle: (t) => { window.bridgeCalls.push(['title', t]); if (n++ % 2) throw new Error('sync'); return Promise.reject(new Error('denied')); },
            setTheme: (t) => { window.bridgeCalls.push(['theme', t]); return Promise.reject('denied'); },
          }),
        },
      };
    },
  });
  await page.evaluate(() => { window.bridgeCalls.length = 0; window.app.setTheme('dark'); window.app.setLanguage('en'); });
  await page.waitForTimeout(50);
  assert.deepEqual(await page.evaluate(() => window.bridgeCalls), [
    ['title', '墨匣'], ['theme', 'dark'], ['title', 'Vorlen'], ['theme', 'dark'],
  ]);
  assert.deepEqual(page.errors.map(String), []);
  assert.deepEqual(page.consoleErrors, []);
  await page.close();
});

test('select counts a view once per run and never touches updatedAt', async () => {
  const page = await openApp();
  const run = () => page.evaluate(() => {
    const { state } = window.st;
    state.ui.viewLang = 'en';
    window.app.select('zh1');
    window.app.select('zh1');
    const e = window.st.findById('zh1');
    const saved = JSON.parse(localStorage.getItem('glossary_terms_v1')).find((x) => x.id === 'zh1');
    return { views: e.viewCount, updatedAt: e.updatedAt, viewed: e.lastViewedAt !== e.createdAt, savedViews: saved.viewCount,
      ui: JSON.parse(localStorage.getItem('glossary_ui_v1')), viewLang: state.ui.viewLang };
  });
  const first = await run();
  assert.equal(first.views, 2);
  assert.equal(first.savedViews, 1, 'the counted view is saved a moment later, not during the click');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('glossary_terms_v1')).find((x) => x.id === 'zh1').viewCount === 2);
  assert.equal(first.updatedAt, T0);
  assert.equal(first.viewed, true);
  assert.equal(first.ui.selectedId, 'zh1');
  assert.equal(first.viewLang, null);
  assert.equal(await page.evaluate(() => localStorage.getItem('glossary_snapshot_v1')), null, 'a view takes no snapshot');

  await page.reload(); // a new run counts again
  await waitForApp(page);
  await page.evaluate(async () => { window.app = await import('/app.js'); window.st = await import('/core/state.js'); });
  assert.equal((await run()).views, 3);
  const none = await page.evaluate(() => { window.app.select('nope'); return window.st.state.ui.selectedId; });
  assert.equal(none, 'nope', 'an unknown id is selected but counts nothing');
  await page.close();
});

test('removeTerm clears the selection and leaves a snapshot holding the entry', async () => {
  const page = await openApp();
  const out = await page.evaluate(() => {
    window.app.select('zh2');
    window.app.removeTerm('zh2');
    const snap = JSON.parse(localStorage.getItem('glossary_snapshot_v1'));
    return {
      selected: window.st.state.ui.selectedId,
      savedSelected: JSON.parse(localStorage.getItem('glossary_ui_v1')).selectedId,
      left: JSON.parse(localStorage.getItem('glossary_terms_v1')).map((e) => e.id),
      snapshot: JSON.parse(snap.data).map((e) => e.id),
    };
  });
  assert.deepEqual(out, { selected: null, savedSelected: null, left: ['zh1', 'en1'], snapshot: ['zh1', 'zh2', 'en1'] });
  await page.close();
});

test('saveEditedFields: which version an edit lands in', async () => {
  const page = await openApp();
  const edit = (id, changes, lang, uiLang) => page.evaluate(([i, c, l, u]) => {
    if (u) window.app.setLanguage(u);
    window.st.state.ui.viewLang = null;
    window.app.saveEditedFields(i, c, l);
    const e = window.st.findById(i);
    return e && { fields: e.fields, versions: e.versions, changed: e.updatedAt !== '2026-01-02T03:04:05.000Z' };
  }, [id, changes, lang, uiLang]);

  // Own language: fields and the own version together; replaced in place, new heading appended.
  const own = await edit('zh1', { 定义: '新定义', 备注: '加一段', 案例: '' }, 'zh');
  assert.deepEqual(Object.entries(own.fields), [['定义', '新定义'], ['案例', ''], ['备注', '加一段']]);
  assert.deepEqual(own.versions.zh, own.fields);
  assert.equal(own.changed, true);

  // The English version of a Chinese entry: only that version changes.
  const en = await edit('zh2', { Definition: 'E2' }, 'en');
  assert.deepEqual(en.fields, { 定义: 'D' });
  assert.deepEqual(en.versions.zh, { 定义: 'D' });
  assert.deepEqual(Object.entries(en.versions.en), [['Definition', 'E2'], ['Example', 'X']]);

  // English interface, no English version: the main version is edited, no English one appears.
  const main = await edit('zh1', { 定义: '界面英文' }, undefined, 'en');
  assert.equal(main.fields.定义, '界面英文');
  assert.equal(main.versions.zh.定义, '界面英文');
  assert.equal(main.versions.en, undefined);

  assert.equal(await edit('ghost', { a: 'b' }, 'zh'), null, 'an unknown id changes nothing');
  const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('glossary_terms_v1')).find((e) => e.id === 'zh2').versions.en.Definition);
  assert.equal(saved, 'E2');
  assert.equal(await page.evaluate(() => localStorage.getItem('glossary_snapshot_v1')), null, 'edits take no snapshot');
  await page.close();
});

test('setCategoryOf moves and stamps; newTermEverywhere focuses the composer input', async () => {
  const page = await openApp();
  const out = await page.evaluate(() => {
    const before = window.renders;
    window.app.setCategoryOf('en1', 'code');
    window.app.setCategoryOf('ghost', 'code');
    const e = window.st.findById('en1');
    if (!document.getElementById('composer-input')) {
      const t = document.createElement('textarea');
      t.id = 'composer-input';
      document.getElementById('composer').append(t);
    }
    window.app.newTermEverywhere();
    return { cat: e.categoryId, stamped: e.updatedAt > '2026-01-02T03:04:05.000Z', renders: window.renders - before,
      focused: document.activeElement.id, saved: JSON.parse(localStorage.getItem('glossary_terms_v1')).find((x) => x.id === 'en1').categoryId };
  });
  assert.deepEqual(out, { cat: 'code', stamped: true, renders: 1, focused: 'composer-input', saved: 'code' });
  await page.close();
});

test('a change made in another window reloads everything and keeps the selection', async () => {
  const page = await openApp();
  await page.evaluate(() => window.app.select('zh1'));
  const other = await browser.context.newPage();
  await other.goto(`${srv.url}/__blank`);
  await other.evaluate(() => {
    const terms = JSON.parse(localStorage.getItem('glossary_terms_v1'));
    terms.unshift({ id: 'new1', term: '新词', fields: { 定义: 'n' }, createdAt: '2026-01-03T00:00:00.000Z' });
    localStorage.setItem('glossary_terms_v1', JSON.stringify(terms));
    const ui = JSON.parse(localStorage.getItem('glossary_ui_v1'));
    localStorage.setItem('glossary_ui_v1', JSON.stringify({ ...ui, selectedId: 'en1' }));
    const cfg = JSON.parse(localStorage.getItem('glossary_config_v1'));
    localStorage.setItem('glossary_config_v1', JSON.stringify({ ...cfg, language: 'en', theme: 'dark' }));
  });
  await page.waitForFunction(() => window.st.findById('new1') && document.documentElement.lang === 'en');
  const out = await page.evaluate(() => ({
    selected: window.st.state.ui.selectedId,
    theme: document.documentElement.getAttribute('data-theme'),
    slogan: document.getElementById('brand-slogan').textContent,
  }));
  assert.deepEqual(out, { selected: 'zh1', theme: 'dark', slogan: 'Not there? Write it.' });
  await other.close();
  await page.close();
});

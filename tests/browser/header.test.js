// Top bar, keyboard shortcuts and the shared overlays (menu, toast, confirmation dialog).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveWeb } from '../support/web-server.js';
import { launch, waitForApp } from './support/browser.js';

let srv;
let browser;
before(async () => { srv = await serveWeb(); browser = await launch(); });
after(async () => { await browser?.close(); await srv?.close(); });

// Not the first start, so the settings drawer stays closed.
const SEEN = () => localStorage.setItem('glossary_ui_v1', JSON.stringify({ seenSetup: true }));

async function openApp(options = {}) {
  const page = await browser.open(`${srv.url}/index.html`, { init: SEEN, ...options });
  await waitForApp(page);
  // Views that land later may react to these buttons; here only the clicks themselves count.
  await page.evaluate(() => {
    window.clicks = { new: 0, settings: 0 };
    document.getElementById('btn-new').addEventListener('click', (e) => { window.clicks.new++; e.stopImmediatePropagation(); }, true);
    document.getElementById('btn-settings').addEventListener('click', (e) => { window.clicks.settings++; e.stopImmediatePropagation(); }, true);
    const area = document.createElement('textarea');
    area.id = 'probe-area';
    const editable = document.createElement('div');
    editable.id = 'probe-editable';
    editable.contentEditable = 'true';
    editable.textContent = '';
    const plain = document.createElement('button');
    plain.id = 'probe-button';
    plain.textContent = 'plain';
    document.body.append(area, editable, plain);
  });
  return page;
}

test('shortcuts: n, f and "," act outside text fields and type letters inside them', async () => {
  const page = await openApp();
  await page.focus('#search');
  await page.keyboard.type('nN,f');
  assert.equal(await page.inputValue('#search'), 'nN,f', 'typed into the search box');
  await page.focus('#probe-area');
  await page.keyboard.type('n,');
  assert.equal(await page.inputValue('#probe-area'), 'n,');
  await page.focus('#probe-editable');
  await page.keyboard.type('n');
  assert.equal(await page.textContent('#probe-editable'), 'n');
  assert.deepEqual(await page.evaluate(() => window.clicks), { new: 0, settings: 0 });

  await page.focus('#probe-button');
  await page.keyboard.press('n');
  await page.keyboard.press(',');
  assert.deepEqual(await page.evaluate(() => window.clicks), { new: 1, settings: 1 });
  // with a modifier it is another key, not the shortcut
  for (const key of ['Shift+N', 'Control+n', 'Alt+n', 'Meta+n', 'Control+Comma', 'Alt+f']) await page.keyboard.press(key);
  assert.deepEqual(await page.evaluate(() => window.clicks), { new: 1, settings: 1 });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'probe-button');

  await page.evaluate(() => { document.getElementById('search').value = ''; });
  await page.focus('#probe-button');
  await page.keyboard.press('f');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
  assert.equal(await page.inputValue('#search'), '', 'the key that focused the box is not typed into it');
  await page.close();
});

test('search box: has-value, keyword, render per keystroke, clear button, Escape', async () => {
  const page = await openApp();
  await page.evaluate(async () => {
    const app = await import('/app.js');
    window.renders = 0;
    app.register(() => { window.renders++; });
  });
  const look = () => page.evaluate(async () => {
    const { state } = await import('/core/state.js');
    const wrap = document.querySelector('.search');
    return {
      hasValue: wrap.classList.contains('has-value'),
      clearShown: getComputedStyle(wrap.querySelector('.clear')).display !== 'none',
      keyword: state.ui.keyword,
      saved: JSON.parse(localStorage.getItem('glossary_ui_v1') || '{}').keyword,
      renders: window.renders,
      focused: document.activeElement.id,
    };
  });

  const { saved: _ignored, ...initial } = await look();
  assert.deepEqual(initial, { hasValue: false, clearShown: false, keyword: '', renders: 0, focused: '' });
  await page.focus('#search');
  await page.keyboard.type('a b');
  // the UI state is written once typing pauses
  const written = (kw) => page.waitForFunction((k) => JSON.parse(localStorage.getItem('glossary_ui_v1') || '{}').keyword === k, kw);
  await written('a b');
  assert.deepEqual(await look(), { hasValue: true, clearShown: true, keyword: 'a b', saved: 'a b', renders: 3, focused: 'search' });

  await page.click('.search .clear');
  await written('');
  assert.deepEqual(await look(), { hasValue: false, clearShown: false, keyword: '', saved: '', renders: 4, focused: 'search' });

  await page.keyboard.type('  ');
  const blanks = await look();
  assert.equal(blanks.hasValue, true, 'blanks only still show the clear button');
  assert.equal(blanks.keyword, '  ');

  await page.keyboard.press('Escape');
  const escaped = await look();
  assert.equal(escaped.hasValue, false);
  assert.equal(escaped.keyword, '');
  assert.notEqual(escaped.focused, 'search', 'Escape takes the focus out of the box');
  assert.equal(await page.inputValue('#search'), '');
  await page.close();
});

test('brand click goes home: selection and viewed language cleared and saved', async () => {
  const page = await openApp();
  const out = await page.evaluate(async () => {
    const { state } = await import('/core/state.js');
    state.ui.selectedId = 'x';
    state.ui.viewLang = 'en';
    document.querySelector('.brand').click();
    return [state.ui.selectedId, state.ui.viewLang, JSON.parse(localStorage.getItem('glossary_ui_v1')).selectedId];
  });
  assert.deepEqual(out, [null, null, null]);
  await page.close();
});

test('menus: statistics rows, replacement by the export menu, one menu, click-away closing', async () => {
  const page = await openApp({
    init: () => localStorage.setItem('glossary_ui_v1', '{"seenSetup":true}') || localStorage.setItem('glossary_terms_v1', JSON.stringify([
      { id: 'a', term: 'Alpha', fields: { 定义: 'x' }, usage: { total_tokens: 1200 } },
      { id: 'b', term: 'Beta', fields: { 定义: 'y' }, usage: { total_tokens: 34 }, versionMeta: { en: { usage: { total_tokens: 999 } } } },
      { id: 'c', term: 'Gamma', fields: { 定义: 'z' } },
    ])),
  });
  await page.click('#btn-stats');
  const stats = await page.evaluate(() => [...document.querySelectorAll('#floating-menu button')].map((b) => b.textContent));
  const grouped = await page.evaluate(() => new Intl.NumberFormat().format(1234));
  assert.deepEqual(stats, ['词条总数 · 3', `累计 token · ${grouped}`]);
  assert.equal(await page.locator('#floating-menu').count(), 1, 'the opening click does not close it');

  await page.click('#btn-export');
  const rows = await page.evaluate(() => [...document.querySelectorAll('.menu')].map((m) => [m.id, [...m.children].map((c) => c.tagName === 'HR' ? '—' : c.textContent)]));
  assert.deepEqual(rows, [['floating-menu', ['导出 JSON', '导出 Markdown', '—', '导入 JSON', '导出失败清单']]]);

  // The import row opens a chooser limited to .json.
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#floating-menu button:nth-of-type(3)')]);
  assert.equal(await chooser.element().getAttribute('accept'), '.json');
  assert.equal(await page.locator('#floating-menu').count(), 0, 'a row closes the menu');

  await page.click('#btn-stats');
  // The menu starts listening for the closing click one timer turn after it opened (so that the
  // opening click does not close it); a busy machine may not have taken that turn yet.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  await page.mouse.click(600, 500);
  assert.equal(await page.locator('#floating-menu').count(), 0, 'the next click anywhere closes it');
  await page.close();
});

test('menu placement near the edges and close-before-action', async () => {
  const page = await openApp();
  const out = await page.evaluate(async () => {
    const { openMenu, closeMenu } = await import('/ui/overlay.js');
    const anchor = (css) => {
      const b = document.createElement('button');
      b.textContent = 'anchor';
      b.style.cssText = `position:fixed;width:60px;height:24px;${css}`;
      document.body.append(b);
      return b;
    };
    const items = [{ label: 'A fairly long menu row label', run() {} }, { sep: true }, { label: 'B', run() {} }];
    const measure = (a) => {
      const m = openMenu(a, items);
      const r = m.getBoundingClientRect();
      const R = a.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, R: { left: R.left, right: R.right, top: R.top, bottom: R.bottom } };
    };
    const vw = document.documentElement.clientWidth;
    const vh = document.documentElement.clientHeight;
    const normal = measure(anchor('left:500px;top:100px'));
    const bottomRight = measure(anchor('right:2px;bottom:2px'));
    const leftEdge = measure(anchor('left:2px;top:200px;width:30px'));

    let seen = 'not run';
    const m = openMenu(anchor('left:300px;top:300px'), [{ label: 'go', run: () => { seen = document.getElementById('floating-menu'); } }]);
    m.querySelector('button').click();
    closeMenu();
    return { vw, vh, normal, bottomRight, leftEdge, menuDuringAction: seen, rule: m.querySelector('hr') };
  });
  const { vw, vh, normal, bottomRight, leftEdge } = out;
  assert.ok(Math.abs(normal.right - normal.R.right) < 1, 'right-aligned with the anchor');
  assert.ok(Math.abs(normal.top - (normal.R.bottom + 6)) < 1, '6px under the anchor');
  assert.ok(normal.width >= 190);
  assert.ok(Math.abs(bottomRight.bottom - (bottomRight.R.top - 6)) < 1, 'opens upwards near the bottom edge');
  assert.ok(bottomRight.right <= vw - 8 + 0.5, 'kept 8px from the right edge');
  assert.ok(bottomRight.bottom < vh);
  assert.equal(leftEdge.left, 8, 'pushed right but never closer than 8px to the left edge');
  assert.equal(out.menuDuringAction, null, 'the menu is gone before the action runs');
  await page.close();
});

test('toast: a second message replaces the first and gets its own full duration', async () => {
  const page = await openApp({ clock: true });
  const state = () => page.evaluate(() => {
    const el = document.getElementById('toast');
    return [el.textContent, el.classList.contains('show')];
  });
  await page.evaluate(async () => {
    const { toast } = await import('/ui/toast.js');
    window.toast = toast;
    toast('first');
  });
  await page.clock.runFor(1500);
  await page.evaluate(() => window.toast('second'));
  assert.deepEqual(await state(), ['second', true]);
  await page.clock.runFor(1000); // past the first toast's end
  assert.deepEqual(await state(), ['second', true]);
  await page.clock.runFor(1100);
  assert.deepEqual(await state(), ['second', false]);
  await page.evaluate(() => window.toast('long', 5000));
  await page.clock.runFor(4900);
  assert.deepEqual(await state(), ['long', true]);
  await page.clock.runFor(200);
  assert.deepEqual(await state(), ['long', false]);
  await page.close();
});

test('toast without its element does nothing', async () => {
  const page = await openApp();
  const ok = await page.evaluate(async () => {
    const { toast } = await import('/ui/toast.js');
    document.getElementById('toast').remove();
    toast('nobody sees this');
    return true;
  });
  assert.equal(ok, true);
  assert.deepEqual(page.errors.map(String), []);
  await page.close();
});

test('confirm dialog: Escape, Enter, buttons, scrim; plain text; listener removed; focus; danger', async () => {
  const page = await openApp();
  await page.evaluate(async () => {
    const { confirmDialog } = await import('/ui/overlay.js');
    window.ask = (opts) => { window.answer = 'pending'; confirmDialog(opts).then((v) => { window.answer = v; }); };
  });
  const answer = () => page.evaluate(() => window.answer);
  const open = () => page.locator('.modal-wrap').count();

  await page.evaluate(() => window.ask({ title: '<b>删除</b>', body: '<img src=x onerror="window.pwned=1">' }));
  const look = await page.evaluate(() => ({
    head: document.querySelector('.modal-head').textContent,
    bold: document.querySelectorAll('.modal b, .modal img').length,
    buttons: [...document.querySelectorAll('.modal-foot button')].map((b) => [b.className, b.textContent]),
    scrim: document.querySelector('.modal-wrap > .scrim').className,
    last: document.body.lastElementChild.className,
  }));
  assert.equal(look.head, '<b>删除</b>');
  assert.equal(look.bold, 0, 'texts are never markup');
  assert.deepEqual(look.buttons, [['btn btn-ghost', 'Cancel'], ['btn btn-primary', 'OK']]);
  assert.equal(look.scrim, 'scrim show');
  assert.equal(look.last, 'modal-wrap');
  await page.waitForFunction(() => document.activeElement?.classList.contains('btn-primary'));

  await page.keyboard.press('Escape');
  assert.equal(await answer(), false);
  assert.equal(await open(), 0);
  // A listener left behind would swallow this Enter; the text area must get its line break.
  await page.focus('#probe-area');
  await page.keyboard.press('Enter');
  assert.equal(await page.inputValue('#probe-area'), '\n');
  assert.equal(await answer(), false);

  // Enter acts on the focused button of the dialog, and on nothing outside it.
  await page.evaluate(() => window.ask({ title: 't' }));
  await page.focus('#probe-button');
  await page.keyboard.press('Enter');
  assert.equal(await answer(), 'pending', 'Enter outside the dialog does nothing');
  await page.focus('.modal-foot .btn-primary');
  await page.keyboard.press('Enter');
  assert.equal(await answer(), true);
  assert.equal(await open(), 0);
  await page.evaluate(() => window.ask({ title: 't' }));
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'btn btn-ghost');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'btn btn-primary', 'Tab stays inside');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.equal(await answer(), false, 'Enter on the cancel button cancels');

  for (const [selector, want] of [['.modal-foot .btn-ghost', false], ['.modal-foot .btn-primary', true]]) {
    await page.evaluate(() => window.ask({ title: 't', confirmText: '删除', cancelText: '取消' }));
    await page.click(selector);
    assert.equal(await answer(), want, selector);
    assert.equal(await open(), 0);
  }
  await page.evaluate(() => window.ask({ title: 't' }));
  await page.mouse.click(5, 5); // on the scrim
  assert.equal(await answer(), false);

  // A destructive question starts on the safe answer.
  await page.evaluate(() => window.ask({ title: 't', danger: true }));
  assert.equal(await page.evaluate(() => document.activeElement.className), 'btn btn-ghost');
  // the error colour, in the deeper shade that white text reads on
  const colours = await page.evaluate(() => [
    getComputedStyle(document.querySelector('.modal-foot .btn-primary')).backgroundColor,
    getComputedStyle(document.documentElement).getPropertyValue('--err-fill').trim(),
  ]);
  assert.equal(colours[0], 'rgb(176, 63, 57)');
  assert.equal(colours[1], '#B03F39');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await page.close();
});

test('n opens the batch window without typing the letter; "," opens and closes the drawer', async () => {
  const page = await browser.open(`${srv.url}/index.html`, { init: SEEN });
  await waitForApp(page);
  await page.focus('#btn-stats');
  await page.keyboard.press('n');
  await page.waitForSelector('.modal .textarea');
  await page.waitForFunction(() => document.activeElement?.classList.contains('textarea'));
  assert.equal(await page.inputValue('.modal .textarea'), '');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.modal-wrap', { state: 'detached' });

  await page.focus('#btn-stats');
  await page.keyboard.press(',');
  await page.waitForFunction(() => document.getElementById('settings').classList.contains('open'));
  // While the drawer is open the page's shortcuts rest; Escape closes it.
  await page.focus('#btn-stats');
  await page.keyboard.press(',');
  await page.keyboard.press('n');
  assert.equal(await page.evaluate(() => document.getElementById('settings').classList.contains('open')), true);
  assert.equal(await page.locator('.modal-wrap').count(), 0);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('settings').classList.contains('open'));
  await page.click('#btn-settings');
  await page.waitForFunction(() => document.getElementById('settings').classList.contains('open'));
  await page.click('#settings-close');
  await page.waitForFunction(() => document.getElementById('settings').getAttribute('aria-hidden') === 'true');
  await page.close();
});

// Style sheet rules that views rely on: hidden wins, narrow windows, closed drawer, layers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveWeb } from '../support/web-server.js';
import { launch, waitForApp } from './support/browser.js';

let srv;
let browser;
before(async () => { srv = await serveWeb(); browser = await launch(); });
after(async () => { await browser?.close(); await srv?.close(); });

const SEEN = () => localStorage.setItem('glossary_ui_v1', JSON.stringify({ seenSetup: true }));

test('the hidden attribute wins over any class that sets a display mode', async () => {
  const page = await browser.open(`${srv.url}/index.html`, { init: SEEN });
  await waitForApp(page);
  const shown = await page.evaluate(() => ['composer', 'job', 'cat-chip', 'btn', 'md-table-wrap', 'home-stats', 'reader-picking', 'modal-wrap']
    .map((cls) => {
      const el = document.createElement('div');
      el.className = cls;
      el.hidden = true;
      el.textContent = 'x';
      document.body.append(el);
      const d = getComputedStyle(el).display;
      el.remove();
      return [cls, d];
    }).filter(([, d]) => d !== 'none'));
  assert.deepEqual(shown, []);
  await page.close();
});

test('layout: top bar, sidebar width, pane column, closed drawer, layer order', async () => {
  const page = await browser.open(`${srv.url}/index.html`, { init: SEEN });
  await waitForApp(page);
  const m = await page.evaluate(() => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const center = box('.topbar-center');
    return {
      topbar: box('.topbar').height,
      sidebar: box('#sidebar').width,
      centred: Math.abs(center.left + center.width / 2 - document.documentElement.clientWidth / 2) < 1,
      paneMax: cs('.pane-inner').maxWidth,
      drawerOffscreen: box('#settings').left >= document.documentElement.clientWidth,
      drawerHidden: cs('#settings').visibility,
      layers: ['.topbar', '.job', '.drawer', '.toast'].map((s) => Number(cs(s).zIndex)),
      pageScroll: [document.scrollingElement.scrollHeight <= innerHeight, cs('body').overflow],
      slogan: cs('.slogan').display,
      font: cs('.slogan').fontFamily,
    };
  });
  assert.equal(m.topbar, 56);
  assert.equal(m.sidebar, 272);
  assert.equal(m.centred, true, 'the centre group is centred on the window');
  assert.equal(m.paneMax, '880px');
  assert.equal(m.drawerOffscreen, true);
  assert.equal(m.drawerHidden, 'hidden');
  assert.deepEqual(m.layers, [20, 80, 100, 200]);
  assert.deepEqual(m.pageScroll, [true, 'hidden']);
  assert.equal(m.slogan, 'block');
  assert.match(m.font, /^VorlenSlogan,/);

  await page.setViewportSize({ width: 1000, height: 700 });
  const narrow = await page.evaluate(() => {
    const c = document.querySelector('.topbar-center').getBoundingClientRect();
    const a = document.querySelector('.topbar-actions').getBoundingClientRect();
    const b = document.querySelector('.brand').getBoundingClientRect();
    return {
      slogan: getComputedStyle(document.querySelector('.slogan')).display,
      between: c.left > b.right && c.right < a.left,
      centred: Math.abs(c.left + c.width / 2 - 500) < 1,
    };
  });
  assert.deepEqual(narrow, { slogan: 'none', between: true, centred: false });
  await page.close();
});

test('drawer and toast states follow their classes', async () => {
  const page = await browser.open(`${srv.url}/index.html`, { init: SEEN, reducedMotion: 'reduce' });
  await waitForApp(page);
  const out = await page.evaluate(async () => {
    const drawer = document.getElementById('settings');
    drawer.classList.add('open');
    const toast = document.getElementById('toast');
    toast.textContent = 'x';
    toast.classList.add('show');
    await new Promise((r) => setTimeout(r, 50));
    const open = [Math.round(drawer.getBoundingClientRect().right), getComputedStyle(drawer).visibility];
    const shown = [getComputedStyle(toast).opacity, getComputedStyle(toast).pointerEvents];
    toast.classList.remove('show');
    await new Promise((r) => setTimeout(r, 50));
    return { open, shown, hidden: getComputedStyle(toast).opacity, width: document.documentElement.clientWidth };
  });
  assert.deepEqual(out.open, [out.width, 'visible']);
  assert.deepEqual(out.shown, ['1', 'none']);
  assert.equal(out.hidden, '0');
  await page.close();
});

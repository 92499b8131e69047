// The guide animation in the top bar: its four styles and off, placement between the brand and the
// new button, hiding when narrow, the close button, renders that do not restart it, reduced motion.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serveStatic, openApp, artifactPath, CHROMIUM_ARGS } from './support/docpage.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

let browser;
let server;

before(async () => {
  server = await serveStatic(path.join(root, 'web'));
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const geometry = (page) => page.evaluate(() => {
  const g = document.getElementById('guide');
  const brand = document.querySelector('.topbar .brand').getBoundingClientRect();
  const btn = document.getElementById('btn-new');
  const box = g.getBoundingClientRect();
  return {
    hidden: g.hidden,
    shown: !g.hidden && getComputedStyle(g).display !== 'none',
    left: box.left,
    width: box.width,
    wantLeft: brand.right + 20,
    wantWidth: btn.getBoundingClientRect().left - 16 - (brand.right + 20),
    glow: [...btn.classList].filter((c) => c.startsWith('gd-glow-')),
    stage: [...document.getElementById('guide-stage').querySelectorAll('*')].map((e) => e.getAttribute('class')).filter(Boolean),
    label: document.getElementById('guide-close').getAttribute('aria-label'),
  };
});

test('each style draws its stage, glows the new button and sits between brand and button', async () => {
  const cases = [
    ['branch', ['gd', 'gd-stem', 'gd-leaf', 'gd-leaf', 'gd-leaf']],
    ['sketch', ['gd', 'gd-ink']],
    ['dot', ['gd-streak', 'gd-dot']],
    ['card', ['gd-card']],
    ['something-else', ['gd', 'gd-stem', 'gd-leaf', 'gd-leaf', 'gd-leaf']],
  ];
  for (const [style, stage] of cases) {
    const { page, context, errors } = await openApp(browser, server.origin, { config: { guideStyle: style, language: 'zh' } });
    // The guide follows the brand's width, which changes once the slogan face has loaded.
    const placed = (x) => Math.abs(x.left - x.wantLeft) < 1 && Math.abs(x.width - x.wantWidth) < 1;
    let g = await geometry(page);
    for (let i = 0; i < 30 && !placed(g); i++) {
      await new Promise((r) => setTimeout(r, 100));
      g = await geometry(page);
    }
    const drawn = style === 'something-else' ? 'branch' : style;
    assert.equal(g.shown, true, style);
    assert.deepEqual(g.stage, stage, style);
    assert.deepEqual(g.glow, [`gd-glow-${drawn}`], style);
    assert.ok(Math.abs(g.left - g.wantLeft) < 1 && Math.abs(g.width - g.wantWidth) < 1, JSON.stringify(g));
    assert.ok(g.width >= 96);
    assert.equal(g.label, '关闭引导动画');
    const animation = await page.evaluate(() => {
      const first = document.querySelector('#guide-stage .gd-stem, #guide-stage .gd-ink, #guide-stage .gd-dot, #guide-stage .gd-card');
      return getComputedStyle(first).animationName;
    });
    assert.notEqual(animation, 'none', `${style} moves`);
    if (style !== 'something-else') {
      await page.waitForTimeout(1200); // mid-loop, so the picture shows the style in motion
      const shot = artifactPath(`guide-${style}.png`);
      if (shot) await page.screenshot({ path: shot, clip: { x: 0, y: 0, width: 1280, height: 56 } });
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('a render only places the guide again; it does not restart the animation', async () => {
  const { page, context } = await openApp(browser, server.origin, { config: { guideStyle: 'dot' } });
  await page.evaluate(() => { document.querySelector('#guide-stage .gd-dot').dataset.mark = 'kept'; });
  await page.click('.brand');
  await page.fill('#search', 'x'); // every keystroke renders
  assert.equal(await page.getAttribute('#guide-stage .gd-dot', 'data-mark'), 'kept');
  await context.close();
});

test('too narrow a gap hides the guide; widening the window brings it back', async () => {
  const { page, context } = await openApp(browser, server.origin, { config: { guideStyle: 'branch' } });
  assert.equal((await geometry(page)).shown, true);
  await page.setViewportSize({ width: 560, height: 700 });
  // The resize event reaches the page a little after the viewport changes.
  await page.waitForFunction(() => document.getElementById('guide').hidden, null, { timeout: 5000 }).catch(() => {});
  const narrow = await geometry(page);
  assert.ok(narrow.wantWidth < 96, `precondition: the gap is ${narrow.wantWidth}px`);
  assert.equal(narrow.hidden, true);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.waitForFunction(() => !document.getElementById('guide').hidden, null, { timeout: 5000 }).catch(() => {});
  const wide = await geometry(page);
  assert.equal(wide.shown, true);
  assert.ok(Math.abs(wide.left - wide.wantLeft) < 1);
  // A brand that changes width without a resize (the slogan's font arriving late) moves the guide too.
  await page.evaluate(() => { document.getElementById('brand-slogan').style.letterSpacing = '4px'; });
  await page.waitForFunction(() => {
    const left = document.getElementById('guide').getBoundingClientRect().left;
    return Math.abs(left - (document.querySelector('.topbar .brand').getBoundingClientRect().right + 20)) < 1;
  }, null, { timeout: 5000 }).catch(() => {});
  const moved = await geometry(page);
  assert.ok(moved.wantLeft > wide.wantLeft + 10, 'precondition: the brand grew');
  assert.ok(Math.abs(moved.left - moved.wantLeft) < 1, JSON.stringify(moved));
  await context.close();
});

test('the close button turns the guide off, saves it, removes the glow and says where to turn it on', async () => {
  const { page, context } = await openApp(browser, server.origin, { config: { guideStyle: 'card', guideLast: 'card', language: 'en' } });
  await page.evaluate(() => {
    window.guideClicks = 0;
    document.getElementById('guide').addEventListener('click', () => { window.guideClicks += 1; });
  });
  await page.hover('#guide');
  await page.click('#guide-close');
  const g = await geometry(page);
  assert.equal(g.hidden, true);
  assert.deepEqual(g.glow, []);
  assert.equal(await page.textContent('#toast'), 'Guide animation off — re-enable it in Settings');
  const config = await page.evaluate(() => JSON.parse(localStorage.getItem('glossary_config_v1')));
  assert.equal(config.guideStyle, 'off');
  assert.equal(config.guideLast, 'card');
  assert.equal(await page.evaluate(() => window.guideClicks), 0, 'the click stops at the button');
  // Later renders and resizes leave it off.
  await page.click('.brand');
  await page.setViewportSize({ width: 1300, height: 800 });
  assert.equal((await geometry(page)).hidden, true);
  await context.close();
});

test('"off" at start shows nothing; reduced motion holds a still pose without the glow', async () => {
  const off = await openApp(browser, server.origin, { config: { guideStyle: 'off' } });
  const g = await geometry(off.page);
  assert.equal(g.hidden, true);
  assert.deepEqual(g.glow, []);
  await off.context.close();

  const { page, context } = await openApp(browser, server.origin, { config: { guideStyle: 'branch' } }, { reducedMotion: 'reduce' });
  const pose = await page.evaluate(() => {
    const stem = getComputedStyle(document.querySelector('.gd-stem'));
    const leaf = getComputedStyle(document.querySelector('.gd-leaf'));
    const glow = getComputedStyle(document.getElementById('btn-new'), '::after');
    return { stem: [stem.animationName, stem.strokeDashoffset], leaf: [leaf.animationName, leaf.opacity], glow: glow.opacity };
  });
  assert.deepEqual(pose, { stem: ['none', '0px'], leaf: ['none', '0.9'], glow: '0' });
  const shot = artifactPath('guide-reduced-motion.png');
  if (shot) await page.screenshot({ path: shot, clip: { x: 0, y: 0, width: 1280, height: 56 } });
  await context.close();
});

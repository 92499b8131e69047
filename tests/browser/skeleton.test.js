// The page skeleton, the top bar after start-up, and the first-start bookkeeping.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { serveWeb, WEB_ROOT } from '../support/web-server.js';
import { launch, waitForApp, until } from './support/browser.js';

let srv;
let browser;
before(async () => { srv = await serveWeb(); browser = await launch(); });
after(async () => { await browser?.close(); await srv?.close(); });

// [tag, id, class] in document order, as views and style sheets find them.
const SKELETON = [
  ['div', null, 'app'], ['header', null, 'topbar'], ['div', null, 'brand'],
  ['span', 'brand-logo', 'logo'], ['span', 'brand-slogan', 'slogan'], ['div', null, 'topbar-center'],
  ['button', 'btn-new', 'fab'], ['div', null, 'search'], ['span', 'search-icon', null], ['input', 'search', null],
  ['div', null, 'topbar-actions'], ['button', 'btn-review', 'review-btn'], ['button', 'btn-stats', 'icon-btn'], ['button', 'btn-export', 'icon-btn'],
  ['button', 'btn-settings', 'icon-btn'], ['div', 'guide', 'guide'], ['div', 'guide-stage', 'guide-stage'],
  ['button', 'guide-close', 'guide-close'], ['main', null, 'workspace'], ['aside', 'sidebar', 'sidebar'],
  ['div', 'resizer', 'resizer'], ['section', null, 'pane'], ['div', null, 'pane-scroll'], ['div', null, 'pane-inner'],
  ['div', 'composer', 'composer'], ['div', 'result', null], ['div', 'reader', null], ['div', 'job-panel', 'job'],
  ['aside', 'settings', 'drawer'], ['div', null, 'drawer-head'], ['h2', 'settings-title', null],
  ['button', 'settings-close', 'icon-btn'], ['div', null, 'drawer-body'], ['div', null, 'drawer-foot'],
  ['div', 'toast', 'toast'],
];

test('the skeleton as served: every id and class in document order, initial states', async () => {
  const page = await browser.open(`${srv.url}/index.html`);
  await waitForApp(page);
  // The served file itself, before any script touched it.
  const html = await (await fetch(`${srv.url}/index.html`)).text();
  assert.match(html, /<html lang="zh-CN" data-theme="light">/);
  assert.match(html, /<title>墨匣 · Vorlen<\/title>/);
  assert.ok(html.indexOf('styles/tokens.css') < html.indexOf('styles/app.css'));
  assert.match(html, /<input id="search" type="search" placeholder="搜索…"/);
  assert.match(html, /<div id="guide" class="guide" hidden>/);
  assert.match(html, /<div id="reader" hidden>/);
  assert.match(html, /<div id="job-panel" class="job" hidden>/);
  assert.match(html, /<aside id="settings" class="drawer" aria-hidden="true">/);
  assert.match(html, /<script type="module" src="main.js"><\/script>\s*<\/body>/);

  const order = await page.evaluate((rows) => rows.map(([tag, id, cls]) => {
    const sel = tag + (id ? `#${id}` : '') + (cls ? `.${cls}` : '');
    const all = [...document.querySelectorAll('*')];
    return all.indexOf(document.querySelector(sel));
  }), SKELETON);
  assert.ok(order.every((i) => i >= 0), `missing: ${SKELETON.filter((_, i) => order[i] < 0).map(String).join(' | ')}`);
  assert.deepEqual(order, [...order].sort((a, b) => a - b), 'document order');

  const info = await page.evaluate(() => ({
    tips: ['btn-new', 'btn-stats', 'btn-export', 'btn-settings'].map((id) => document.getElementById(id).title),
    icons: ['brand-logo', 'btn-new', 'search-icon', 'btn-stats', 'btn-export', 'btn-settings']
      .map((id) => document.querySelector(`#${id} > svg.ic`)?.getAttribute('viewBox')),
    guideClose: [document.getElementById('guide-close').type, document.getElementById('guide-close').textContent],
    closeText: document.getElementById('settings-close').textContent,
    clear: document.querySelector('.search > .clear')?.textContent,
    slogan: document.getElementById('brand-slogan').textContent,
    brandTip: document.querySelector('.brand').title,
    placeholder: document.getElementById('search').placeholder,
    drawerTitle: document.getElementById('settings-title').textContent,
    title: document.title,
    scriptLast: document.body.lastElementChild.tagName,
  }));
  assert.deepEqual(info.tips, ['新建 / 批量 (N)', '统计', '导入 / 导出', '设置 (,)']);
  assert.deepEqual(info.icons, Array(6).fill('0 0 24 24'));
  assert.deepEqual(info.guideClose, ['button', '×']);
  assert.equal(info.closeText, '×');
  assert.equal(info.clear, '×');
  assert.equal(info.slogan, '查不到的，现写一条');
  assert.equal(info.brandTip, '回到首页');
  assert.equal(info.placeholder, '搜索词条、释义、案例…');
  assert.equal(info.drawerTitle, '设置');
  assert.equal(info.title, '墨匣 · Vorlen');
  assert.deepEqual(page.errors.map(String), []);
  // The slogan face is a built asset (scripts/build-assets.sh); before it is built only it may be missing.
  const font = existsSync(join(WEB_ROOT, 'assets/fonts/slogan.woff2')) ? [] : [`${srv.url}/assets/fonts/slogan.woff2`];
  assert.deepEqual(page.missing, font);
  assert.ok(page.consoleLog.includes('[vorlen] 存储后端：ls'), page.consoleLog.join('\n'));
  await page.close();
});

test('start-up: device id made once, first-start flag written at once, view cleared', async () => {
  const page = await browser.open(`${srv.url}/index.html`, {
    init: () => localStorage.setItem('glossary_ui_v1', JSON.stringify({ view: 'reader', keyword: 'stale' })),
  });
  await waitForApp(page);
  const first = await page.evaluate(async () => {
    const { state } = await import('/core/state.js');
    return {
      deviceId: JSON.parse(localStorage.getItem('glossary_config_v1') || '{}').deviceId,
      seen: JSON.parse(localStorage.getItem('glossary_ui_v1') || '{}').seenSetup,
      view: state.ui.view,
      keyword: state.ui.keyword,
    };
  });
  assert.match(first.deviceId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(first.seen, true);
  assert.equal(first.view, null);
  assert.equal(first.keyword, '');
  await page.reload();
  await waitForApp(page);
  const again = await page.evaluate(() => JSON.parse(localStorage.getItem('glossary_config_v1')).deviceId);
  assert.equal(again, first.deviceId, 'the device id survives a restart');
  await page.close();
});

test('language switch retitles and redraws the top bar in English', async () => {
  const page = await browser.open(`${srv.url}/index.html`);
  await waitForApp(page);
  const out = await page.evaluate(async () => {
    const app = await import('/app.js');
    const { state } = await import('/core/state.js');
    state.ui.viewLang = 'zh';
    app.setLanguage('EN'); // anything but "en" means Chinese
    const zh = [document.documentElement.lang, state.config.language];
    app.setLanguage('en');
    return {
      zh,
      en: [document.documentElement.lang, state.config.language, state.ui.viewLang],
      slogan: document.getElementById('brand-slogan').textContent,
      placeholder: document.getElementById('search').placeholder,
      drawer: document.getElementById('settings-title').textContent,
      title: document.title,
      tip: document.getElementById('btn-new').title,
      saved: JSON.parse(localStorage.getItem('glossary_config_v1')).language,
    };
  });
  assert.deepEqual(out.zh, ['zh-CN', 'zh']);
  assert.deepEqual(out.en, ['en', 'en', null]);
  assert.equal(out.slogan, 'Not there? Write it.');
  assert.equal(out.placeholder, 'Search terms, meanings, examples…');
  assert.equal(out.drawer, 'Settings');
  assert.equal(out.title, '墨匣 · Vorlen', 'the document title never changes');
  assert.equal(out.tip, '新建 / 批量 (N)', 'tooltips are fixed Chinese texts');
  assert.equal(out.saved, 'en');
  await page.close();
});

test('first start: the settings drawer opens once, 400 ms after start-up; not on the next start', async () => {
  const page = await browser.open(`${srv.url}/index.html`, { clock: true });
  await waitForApp(page);
  const open = () => page.evaluate(() => document.getElementById('settings').classList.contains('open'));
  await page.clock.runFor(390);
  assert.equal(await open(), false);
  await page.clock.runFor(20);
  await until(page, () => document.getElementById('settings').classList.contains('open'));
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('glossary_ui_v1')).seenSetup), true);

  await page.reload();
  await waitForApp(page);
  await page.clock.runFor(2000);
  await page.waitForTimeout(300);
  assert.equal(await open(), false);
  await page.close();
});

test('streamed text reaches the status line through the page service without a render', async () => {
  const page = await browser.open(`${srv.url}/index.html`, { init: () => localStorage.setItem('glossary_ui_v1', '{"seenSetup":true}') });
  await waitForApp(page);
  const out = await page.evaluate(async () => {
    const app = await import('/app.js');
    let renders = 0;
    app.register(() => { renders++; });
    const line = document.createElement('div');
    line.id = 'live-status';
    document.getElementById('result').append(line);
    (await import('/app/page.js')).showStreamed('k', '<think>hmm</think>### 定义\n**abc**');
    return { text: line.textContent, renders };
  });
  assert.match(out.text, /^生成中… 已输出 6 字 · /);
  assert.equal(out.renders, 0);
  await page.close();
});

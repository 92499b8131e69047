// The update bar in the real page, with a stub command bridge whose check_update and
// install_update answers each test scripts: the silent start-up check, the bar's content, one
// bar at a time, closing, the install button's states and the toasts of visible checks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, waitForApp } from './support/browser.js';
import { serveWeb } from '../support/web-server.js';

let b;
let srv;

// Installed in every page of the browser before the page's scripts. The page's local storage
// says what to stub ("__upd_stub": { bridge, version, checks }, checks being the first
// check_update answers). Answers are queued per command; an
// answer is { result }, { error } or { hold: true } (kept pending until the test settles it).
// The database commands are refused, so the page runs on local storage.
function stubBridge() {
  let cfg;
  try {
    cfg = JSON.parse(localStorage.getItem('__upd_stub'));
  } catch {
    return;
  }
  if (!cfg || !cfg.bridge) return;
  // Times are the page's clock, faked in the tests that install one. The fake clock is put in
  // after this script, so the start is taken once the document is parsed (before boot ends).
  const upd = { calls: [], times: [], start: null, check_update: cfg.checks || [], install_update: [], held: [] };
  document.addEventListener('DOMContentLoaded', () => { upd.start = Date.now(); }, { once: true });
  window.__upd = upd;
  const version = cfg.version;
  window.shellBridge = {
    core: {
      invoke(cmd) {
        upd.calls.push(cmd);
        upd.times.push(Date.now());
        if (cmd !== 'check_update' && cmd !== 'install_update') return Promise.reject('unknown command: ' + cmd);
        const next = upd[cmd].shift() ?? { result: null };
        if (next.hold) return new Promise((resolve, reject) => upd.held.push({ resolve, reject }));
        return 'error' in next ? Promise.reject(next.error) : Promise.resolve(next.result);
      },
    },
    app: version == null ? {} : { getVersion: () => (version === 'fail' ? Promise.reject('no') : Promise.resolve(version)) },
  };
}

before(async () => {
  srv = await serveWeb();
  b = await launch();
  await b.context.addInitScript(stubBridge);
});

after(async () => {
  await b?.close();
  await srv?.close();
});

async function openApp({ clock = false, version = '0.1.0', bridge = true, lang, checks = [] } = {}) {
  const items = {
    glossary_ui_v1: JSON.stringify({ seenSetup: true }),
    __upd_stub: JSON.stringify({ bridge, version: version ?? null, checks }),
  };
  if (lang) items.glossary_config_v1 = JSON.stringify({ language: lang });
  const init = `(() => { const items = ${JSON.stringify(items)}; for (const k in items) localStorage.setItem(k, items[k]); })()`;
  const page = await b.open(`${srv.url}/index.html`, { init, clock });
  await waitForApp(page);
  return page;
}

const answer = (page, cmd, ...answers) => page.evaluate(([c, a]) => window.__upd[c].push(...a), [cmd, answers]);
// Queues the answers and runs the drawer's check in one step, so the page's own start-up check
// cannot take the answer meant for this one.
const checkNowWith = (page, ...answers) => page.evaluate(async (a) => {
  window.__upd.check_update.push(...a);
  return (await import('/ui/updater.js')).checkNow();
}, answers);
const calls = (page, cmd) => page.evaluate((c) => window.__upd.calls.filter((x) => x === c).length, cmd);
const updater = (page, fn, arg) => page.evaluate(async ([f, a]) => {
  const m = await import('/ui/updater.js');
  return m[f](a);
}, [fn, arg]);
const bars = (page) => page.$$eval('.upd-bar', (els) => els.map((el) => ({
  title: el.querySelector('.upd-title')?.textContent,
  meta: el.querySelector('.upd-meta')?.textContent,
  notes: el.querySelector('.upd-notes')?.textContent ?? null,
  button: el.querySelector('.upd-acts .btn.btn-primary')?.textContent,
  disabled: el.querySelector('.upd-acts .btn')?.disabled,
  close: el.querySelector('.upd-head .upd-x')?.textContent,
  closeTip: el.querySelector('.upd-x')?.title,
  dot: !!el.querySelector('.upd-head .upd-dot'),
  managed: el.querySelector('.upd-acts.upd-managed')?.textContent ?? null,
  buttons: el.querySelectorAll('.upd-acts button').length,
  last: el === document.body.lastElementChild,
})));
// The text last shown (the toast hides itself after 2 s of real time; a slow machine may be past that).
const toastText = (page) => page.$eval('#toast', (el) => el.textContent);
const offer = (extra = {}) => ({ result: { version: '0.2.0', currentVersion: '0.1.0', notes: '', ...extra } });

test('the silent check runs once, 6 s after start, and shows a bar only for an update', async () => {
  for (const [name, reply, expectBar] of [
    ['update offered', offer({ notes: 'Faster search' }), true],
    ['nothing newer', { result: null }, false],
    ['server down', { error: 'Update request failed: Could not connect to server' }, false],
  ]) {
    const page = await openApp({ clock: true, checks: [reply] });
    await page.clock.runFor(6100);
    await page.waitForFunction(() => window.__upd.calls.includes('check_update'));
    await page.clock.runFor(50);
    const waited = await page.evaluate(() => window.__upd.times[window.__upd.calls.indexOf('check_update')] - window.__upd.start);
    assert.ok(waited >= 6000, `${name}: checked after ${waited} ms`);
    assert.equal(await calls(page, 'check_update'), 1, name);
    const shown = await bars(page);
    assert.equal(shown.length, expectBar ? 1 : 0, name);
    assert.equal(await toastText(page), '', `${name}: a silent check never toasts`);
    // The start-up check counts as the page's check: a second silent one does nothing.
    assert.equal(await updater(page, 'checkUpdate', { silent: true }), null);
    assert.equal(await calls(page, 'check_update'), 1, name);
    assert.deepEqual(page.errors, [], name);
    await page.close();
  }
});

test('the bar shows version, running version, notes cut at 300 with line breaks kept, and one button', async () => {
  const page = await openApp();
  const notes = 'First line\nSecond line\n' + 'x'.repeat(200) + '\n' + '界'.repeat(100) + '😀'.repeat(50);
  const record = await checkNowWith(page, offer({ notes }));
  assert.deepEqual(record, { version: '0.2.0', currentVersion: '0.1.0', notes });
  const [bar] = await bars(page);
  assert.equal(bar.title, '有新版本 v0.2.0');
  assert.equal(bar.meta, '当前 v0.1.0');
  assert.equal(bar.button, '立即更新');
  assert.equal(bar.disabled, false);
  assert.equal(bar.close, '✕');
  assert.equal(bar.closeTip, '取消');
  assert.ok(bar.dot);
  assert.ok(bar.last, 'appended at the end of the body');
  assert.equal(bar.notes, Array.from(notes).slice(0, 300).join(''));
  assert.equal(Array.from(bar.notes).length, 300);
  assert.ok(bar.notes.startsWith('First line\nSecond line\n'));
  // Line breaks are drawn as breaks, the notes are plain text.
  const look = await page.$eval('.upd-notes', (el) => ({ ws: getComputedStyle(el).whiteSpace, children: el.children.length, height: el.getBoundingClientRect().height }));
  assert.equal(look.ws, 'pre-wrap');
  assert.equal(look.children, 0);
  const box = await page.$eval('.upd-bar', (el) => {
    const r = el.getBoundingClientRect();
    return { right: innerWidth - r.right, bottom: innerHeight - r.bottom, width: r.width, z: getComputedStyle(el).zIndex, pos: getComputedStyle(el).position };
  });
  assert.deepEqual(box, { right: 20, bottom: 20, width: 328, z: '300', pos: 'fixed' });
  await page.close();
});

test('short or missing notes and a missing running version', async () => {
  const page = await openApp();
  await checkNowWith(page, offer({ notes: '', currentVersion: '' }));
  let [bar] = await bars(page);
  assert.equal(bar.notes, null, 'no notes row for empty notes');
  assert.equal(bar.meta, '', 'meta row empty without a running version');
  await checkNowWith(page, offer({ notes: '<b>bold</b> & co' }));
  [bar] = await bars(page);
  assert.equal(bar.notes, '<b>bold</b> & co', 'markup in the notes stays text');
  await page.close();
});

test('two checks that find an update show one bar; the later answer wins', async () => {
  const page = await openApp({ clock: true, checks: [offer(), offer({ version: '0.2.1' })] });
  await page.clock.runFor(6100);
  await page.waitForSelector('.upd-bar');
  // The settings drawer's button checks again.
  await page.click('#btn-settings');
  await page.waitForSelector('#check-update');
  await page.click('#check-update');
  await page.waitForFunction(() => document.querySelector('.upd-bar .upd-title')?.textContent.includes('0.2.1'));
  const shown = await bars(page);
  assert.equal(shown.length, 1);
  assert.equal(shown[0].title, '有新版本 v0.2.1');
  assert.equal(await calls(page, 'check_update'), 2);
  await page.close();
});

test('a closed bar comes back only through the drawer check', async () => {
  const page = await openApp({ clock: true, checks: [offer()] });
  await page.clock.runFor(6100);
  await page.waitForSelector('.upd-bar');
  await page.click('.upd-x');
  assert.equal((await bars(page)).length, 0);
  await answer(page, 'check_update', offer());
  assert.equal(await updater(page, 'checkUpdate', { silent: true }), null, 'a later silent check does nothing');
  assert.equal((await bars(page)).length, 0);
  assert.equal(await calls(page, 'check_update'), 1);
  await updater(page, 'checkNow');
  assert.equal((await bars(page)).length, 1);
  assert.equal(await calls(page, 'check_update'), 2);
  assert.equal(await calls(page, 'install_update'), 0, 'closing starts nothing');
  await page.close();
});

test('the install button: downloading, failure restores it and can retry, then the outcome stays', async () => {
  const page = await openApp();
  await checkNowWith(page, offer());
  const longError = 'Download request failed with status: 503 ' + 'y'.repeat(120);
  await answer(page, 'install_update', { hold: true });
  await page.click('.upd-acts .btn');
  let [bar] = await bars(page);
  assert.equal(bar.button, '正在下载…');
  assert.equal(bar.disabled, true);
  await page.click('.upd-acts .btn', { force: true }).catch(() => {});
  assert.equal(await calls(page, 'install_update'), 1, 'a disabled button starts nothing');
  await page.evaluate((e) => window.__upd.held.shift().reject(e), longError);
  await page.waitForFunction(() => !document.querySelector('.upd-acts .btn').disabled);
  [bar] = await bars(page);
  assert.equal(bar.button, '立即更新');
  assert.equal(await toastText(page), '检查更新失败：' + longError.slice(0, 80));

  // An error object reports its message.
  await answer(page, 'install_update', { hold: true });
  await page.click('.upd-acts .btn');
  await page.evaluate(() => window.__upd.held.shift().reject(new Error('Invalid update signature: the file does not match its signature')));
  await page.waitForFunction(() => !document.querySelector('.upd-acts .btn').disabled);
  assert.equal(await toastText(page), '检查更新失败：Invalid update signature: the file does not match its signature');

  await answer(page, 'install_update', { result: true });
  await page.click('.upd-acts .btn');
  await page.waitForFunction(() => document.querySelector('.upd-acts .btn').textContent !== '正在下载…');
  [bar] = await bars(page);
  assert.deepEqual([bar.button, bar.disabled], ['已下载，重启后生效', true]);
  assert.equal(await calls(page, 'install_update'), 3);
  await page.close();
});

test('a packaged install is told to update through its package manager, in either language', async () => {
  for (const [lang, title, managed] of [
    ['zh', '有新版本 v0.2.0', '此版本由系统软件包安装，请用软件包管理器更新'],
    ['en', 'Version 0.2.0 available', 'Installed from a package — update it with your package manager'],
  ]) {
    const page = await openApp({ lang });
    await checkNowWith(page, offer({ notes: 'Faster search', packaged: true }));
    const [bar] = await bars(page);
    assert.deepEqual([bar.title, bar.notes, bar.managed, bar.buttons], [title, 'Faster search', managed, 0], lang);
    // The bar still closes as any other.
    await page.click('.upd-x');
    assert.equal((await bars(page)).length, 0, lang);
    assert.equal(await calls(page, 'install_update'), 0, lang);
    await page.close();
  }
  // Without the flag the same offer has its button and no such text.
  const page = await openApp();
  await checkNowWith(page, offer());
  const [bar] = await bars(page);
  assert.deepEqual([bar.managed, bar.buttons, bar.button], [null, 1, '立即更新']);
  await page.close();
});

test('an update withdrawn before installing shows the up-to-date text', async () => {
  const page = await openApp({ lang: 'en' });
  await checkNowWith(page, offer({ notes: 'n' }));
  let [bar] = await bars(page);
  assert.deepEqual([bar.title, bar.meta, bar.button, bar.closeTip], ['Version 0.2.0 available', 'You have v0.1.0', 'Update now', 'Cancel']);
  await answer(page, 'install_update', { result: false });
  await page.click('.upd-acts .btn');
  await page.waitForFunction(() => document.querySelector('.upd-acts .btn').textContent === 'You are up to date');
  [bar] = await bars(page);
  assert.equal(bar.disabled, true);
  await page.close();
});

test('a visible check reports up to date, or the failure cut at 80 characters', async () => {
  const page = await openApp();
  assert.equal(await checkNowWith(page, { result: null }), null);
  assert.equal(await toastText(page), '已是最新版本');
  const long = 'Update check failed with status: 500 ' + '长'.repeat(100);
  assert.equal(await checkNowWith(page, { error: long }), null);
  assert.equal(await toastText(page), '检查更新失败：' + Array.from(long).slice(0, 80).join(''));
  assert.equal((await bars(page)).length, 0);
  await page.close();
});

test('without the bridge every check is a no-op and the version falls back', async () => {
  const page = await openApp({ bridge: false });
  assert.equal(await updater(page, 'checkNow'), null);
  assert.equal(await updater(page, 'checkUpdate', { silent: false }), null);
  assert.equal(await updater(page, 'appVersion'), '0.1.0');
  assert.equal(await toastText(page), '');
  assert.equal((await bars(page)).length, 0);
  await page.close();

  for (const [version, expected] of [['0.3.1', '0.3.1'], ['fail', '0.1.0'], [undefined, '0.1.0']]) {
    const p = await openApp({ version });
    assert.equal(await updater(p, 'appVersion'), expected, String(version));
    await p.close();
  }
});

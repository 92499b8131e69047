// After the page's process died, the shell loads the page with the reason in its address; the
// page says once, in the interface language, why it was restarted, and takes the reason out of
// the address so that a later reload says nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, waitForApp, until } from './support/browser.js';
import { serveWeb } from '../support/web-server.js';

let b;
let srv;

before(async () => {
  srv = await serveWeb();
  b = await launch();
});

after(async () => {
  await b?.close();
  await srv?.close();
});

async function openApp(query, lang) {
  const items = { glossary_ui_v1: JSON.stringify({ seenSetup: true }), glossary_config_v1: JSON.stringify({ language: lang }) };
  const init = `(() => { const items = ${JSON.stringify(items)}; for (const k in items) localStorage.setItem(k, items[k]); })()`;
  const page = await b.open(`${srv.url}/index.html${query}`, { init });
  await waitForApp(page);
  return page;
}

// The entry module loads the notice after boot; once it is loaded, it has run.
async function noticeRan(page) {
  await until(page, () => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/ui/restart-notice.js')));
  await page.evaluate(() => import('/ui/restart-notice.js').then(() => new Promise((r) => setTimeout(r))));
}

const shown = (page) => page.evaluate(() => ({
  toast: document.getElementById('toast').textContent,
  visible: document.getElementById('toast').classList.contains('show'),
  address: location.pathname + location.search + location.hash,
}));

test('the restart notice names the reason in the interface language and leaves the address', async () => {
  const cases = [
    ['?restarted=crashed', 'zh', '页面进程崩溃，已重新载入；已保存的内容都在', '/index.html'],
    ['?restarted=crashed', 'en', "The page's process crashed and was restarted; everything saved is still here", '/index.html'],
    ['?restarted=memory', 'zh', '页面进程内存不足，已重新载入；已保存的内容都在', '/index.html'],
    ['?restarted=memory', 'en', "The page's process ran out of memory and was restarted; everything saved is still here", '/index.html'],
    ['?restarted=ended', 'en', "The page's process ended unexpectedly and was restarted; everything saved is still here", '/index.html'],
    ['?restarted=__proto__', 'zh', '页面进程意外结束，已重新载入；已保存的内容都在', '/index.html'],
    ['?x=1&restarted=crashed#top', 'en', "The page's process crashed and was restarted; everything saved is still here", '/index.html?x=1#top'],
  ];
  for (const [query, lang, text, address] of cases) {
    const page = await openApp(query, lang);
    await until(page, () => document.getElementById('toast').textContent !== '');
    assert.deepEqual(await shown(page), { toast: text, visible: true, address }, `${query} ${lang}`);
    assert.deepEqual(page.errors, [], query);
    // A reload of the page as it now is says nothing.
    await page.reload();
    await waitForApp(page);
    await noticeRan(page);
    assert.equal((await shown(page)).toast, '', `${query} ${lang}: after a reload`);
    await page.close();
  }
});

test('a page that was not restarted says nothing', async () => {
  const page = await openApp('', 'zh');
  await noticeRan(page);
  assert.deepEqual(await shown(page), { toast: '', visible: false, address: '/index.html' });
  await page.close();
});

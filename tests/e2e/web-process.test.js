// The window survives its web process: WebKit runs the page in a separate process, which a crash,
// the out-of-memory killer or a driver fault can end at any moment. Killed with SIGKILL while a
// card is shown, the page comes back by itself with every committed card and says why; killed
// again at once, a plain error page with the reason waits instead of a reload loop, and its
// button brings the glossary back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startWithOwnKey, stopRun, liveTerms, waitDb } from './support/app.js';
import { card } from './support/fixtures.js';

let llm;
let profile;
let app;

// Attached: WebKitWebDriver ends its session when the page's process dies, the app goes on.
before(async () => ({ llm, profile, app } = await startWithOwnKey('web-process', { attached: true })));
after(() => stopRun({ llm, profile, app }));

const TERMS = ['Kubernetes', 'Docker', 'Terraform'];
const EDITED = 'Docker：把程序和它的环境一起装箱的工具。';
const rowOf = (term) => liveTerms(profile).find((r) => r.term === term);

// What the page shows of the glossary: every entry of the sidebar (categories opened) and the card.
async function shownGlossary() {
  await app.openCategory('term');
  return {
    ids: (await app.js("return [...document.querySelectorAll('#sidebar .item[data-id]')].map((e) => e.dataset.id)")).sort(),
    title: await app.text('#result .detail-title'),
    definition: await app.text('#result .field-body[data-field="定义"]'),
  };
}

const committed = () => ({
  ids: liveTerms(profile).map((r) => r.id).sort(),
  title: 'Docker',
  definition: EDITED,
});

// Polls `look` in the window until it gives something truthy. The driver ends its session when
// the page's process dies, so a new one is attached then; a page still loading may refuse a script.
async function waitInWindow(look, what) {
  const end = Date.now() + 90000;
  let last;
  for (;;) {
    try {
      const v = await look();
      if (v) return v;
    } catch (e) {
      last = e.message;
      if (/invalid session id/.test(last)) await app.reattach().catch((e2) => { last = e2.message; });
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `; last: ${last}` : ''}\n${app.output()}`);
    await sleep(200);
  }
}

const waitForApp = (what) => waitInWindow(() => app.waitBooted().then(() => true), what);

const waitForErrorPage = () => waitInWindow(() => app.js(`const a = document.querySelector('main a.action');
  return a && { text: document.body.innerText, button: a.textContent, href: a.getAttribute('href'),
    scripts: document.scripts.length, bridge: typeof window.shellBridge };`), 'the error page');

test('cards are generated, one is edited and shown', async () => {
  llm.script('chat',
    card({ 定义: 'Kubernetes 是容器编排系统。', 通俗解释: '管一大群集装箱的港口调度。' }),
    card({ 定义: 'Docker 是容器工具。', 通俗解释: '装箱。' }),
    card({ 定义: 'Terraform 是基础设施即代码工具。', 通俗解释: '用配置文件盖房子。' }));
  await app.click('#btn-new');
  await app.waitSelector('.modal textarea');
  await app.type('.modal textarea', TERMS.join(', '));
  await app.waitText('.modal .modal-foot .btn-primary', '生成 3');
  await app.click('.modal .modal-foot .btn-primary');
  await app.waitText('#job-panel .job-head .st', '完成 3/3', { timeout: 30000 });
  await waitDb(() => liveTerms(profile).length === 3, { what: 'three rows' });
  await app.foldJobPanel();

  await app.openCategory('term');
  await app.click(`.item[data-id="${rowOf('Docker').id}"]`);
  await app.waitText('#result .detail-title', 'Docker');
  await app.clickText('#result .detail-actions button', '编辑');
  await app.fillEditable('#result .field-body[data-field="定义"][contenteditable="true"]', EDITED);
  await app.clickText('#result .detail-actions button', '保存');
  await app.toast('已保存');
  await waitDb(() => rowOf('Docker')?.fields['定义'] === EDITED, { what: 'the edit' });
  assert.deepEqual(await shownGlossary(), committed());
});

test('killed while a card is shown, the page comes back with every committed card and says why', async () => {
  const before = app.webProcesses();
  assert.ok(before.length >= 1, 'the app runs a web process');
  app.killWebProcesses();
  await waitForApp('the page after the kill');
  assert.ok(app.webProcesses().every((pid) => !before.includes(pid)), 'a new web process runs the page');
  assert.ok(app.alive(), 'the window survived');

  await app.toast('页面进程崩溃，已重新载入；已保存的内容都在');
  assert.equal(await app.js('return location.search'), '', 'the reason left the address');
  assert.deepEqual(await shownGlossary(), committed());
  await app.waitNative((w) => w.title === '墨匣', { what: 'retitled by the page' });
  await app.screenshot('web-process-restarted-zh');
});

test('killed again at once, an error page with the reason waits; its button brings the glossary back', async () => {
  app.killWebProcesses();
  const page = await waitForErrorPage();
  assert.match(page.text, /页面进程刚重新载入又崩溃了/);
  assert.match(page.text, /The page's process crashed again soon after it was restarted/);
  assert.equal(page.button, '重试 · Try again');
  assert.equal(page.href, 'vorlen://app/index.html');
  assert.equal(page.scripts, 0, 'a plain page without scripts');
  assert.equal(page.bridge, 'undefined', 'the error page cannot reach the commands');
  await app.screenshot('web-process-error-page');
  // It stays: no reload loop behind the user's back.
  await sleep(1500);
  assert.ok(await waitForErrorPage());

  await app.click('main a.action');
  await waitForApp('the page after "Try again"');
  assert.deepEqual(await shownGlossary(), committed());
  assert.equal(await app.js('return location.search'), '');
  assert.ok(app.alive());

  // Back by the user's hand and dead again at once: the error page again, still no loop.
  app.killWebProcesses();
  assert.match((await waitForErrorPage()).text, /The page's process crashed again/);
  await app.click('main a.action');
  await waitForApp('the page after the second "Try again"');
  assert.deepEqual(await shownGlossary(), committed());
});

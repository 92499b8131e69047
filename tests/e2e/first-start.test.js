// First start of the real program: the settings drawer opens by itself once, the built-in tier
// reaches the (fake) relay, the user's own key goes to the keyring and nowhere else, and the
// language and theme switches retitle the native window and change its frame.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { startFakeLlm, delta, usageChunk, sseBody } from '../support/fake-llm.js';
import {
  requireEnvironment, makeProfile, seedConfig, clearKeyring, keyringSecret, startApp, sql, kv,
  liveTerms, filesContaining, pageStorageHolds, stopRun, KEY,
} from './support/app.js';

const OWN_KEY = 'sk-e2e-own-key-7f3a9c';
let llm;
let profile;
let app;

before(async () => {
  requireEnvironment();
  llm = await startFakeLlm();
  profile = await makeProfile('first-start');
  await clearKeyring(profile);
  // the built-in tier's relay is the fake one on loopback
  await seedConfig(profile, { relayUrl: llm.base, relayFallbacks: [] });
});

after(() => stopRun({ llm, profile, app }));

const drawerOpen = () => app.js("return document.getElementById('settings').classList.contains('open')");

test('the first start opens the settings drawer, and the built-in service check reaches the relay', async () => {
  app = await startApp(profile);
  await app.drawerSettled();
  assert.equal(await app.js("return document.getElementById('settings').getAttribute('aria-hidden')"), 'false');
  assert.equal(await app.text('#settings .drawer-body .section h3'), '模型服务');
  await app.waitText('#service-status', '✓ 连接正常 · 模型 fake-model （服务端默认）');
  assert.ok(llm.requests.some((r) => r.route === 'health'), 'the relay health was asked');
  assert.equal(kv(profile, 'glossary_ui_v1').seenSetup, true, 'the first start is recorded at once');
  assert.equal(app.nativeWindow().title, '墨匣', 'the page retitles the window in Chinese');
  await app.screenshot('first-start-settings-zh-light');
  await app.closeDrawer();
  assert.equal(await drawerOpen(), false);
});

test('a term typed into the composer streams through the relay and is saved as a row', async () => {
  llm.script('chat', {
    chunks: [
      sseBody([delta('### 定义\n检索增强生成')]), sseBody([delta('，先检索再生成。\n\n')]),
      sseBody([delta('### 通俗解释\n开卷考试。\n\n')]),
      sseBody([usageChunk({ prompt_tokens: 120, completion_tokens: 80, total_tokens: 200 })]), sseBody(['[DONE]']),
    ],
    gapMs: 400,
  });
  await app.type('#composer-input', 'RAG');
  await app.type('#composer-input', KEY.enter);
  // the waiting view counts what streams in, then the card replaces it
  await app.waitSelector('#result .detail.streaming #live-status');
  assert.equal(await app.text('#result .detail-title'), 'RAG');
  await app.waitFor("return /已输出/.test(document.getElementById('live-status')?.textContent || '')", { what: 'the streamed count' });
  await app.waitFor("return !!document.querySelector('#result .detail:not(.streaming) .field-body')", { what: 'the card' });
  assert.deepEqual(await app.texts('#result .field-label'), ['定义', '通俗解释']);
  assert.equal(await app.text('#result .field-body[data-field="定义"]'), '检索增强生成，先检索再生成。');

  const chat = llm.requests.filter((r) => r.route === 'chat');
  assert.equal(chat.length, 1);
  assert.equal(chat[0].path, '/v1/chat/completions', 'the relay chat route');
  assert.equal(chat[0].headers.authorization, undefined, 'no key goes to the relay');
  const deviceId = (await app.state('state.config')).deviceId;
  assert.match(deviceId, /^[0-9a-f-]{36}$/);
  assert.equal(chat[0].headers['x-device-id'], deviceId);

  const waitRow = async () => {
    for (let i = 0; i < 100; i++) {
      const rows = liveTerms(profile);
      if (rows.length) return rows;
      await sleep(100);
    }
    return [];
  };
  const rows = await waitRow();
  assert.equal(rows.length, 1);
  assert.equal(rows[0].term, 'RAG');
  assert.equal(rows[0].category_id, 'term');
  assert.deepEqual(rows[0].fields, { 定义: '检索增强生成，先检索再生成。', 通俗解释: '开卷考试。' });
  assert.equal(JSON.parse(rows[0].usage).total_tokens, 200);
});

test('the own key is kept in the keyring, never in the database or the page storage', async () => {
  await app.openDrawer();
  await app.click('#settings .seg button[data-value="persist"]');
  await app.fill('#api-base', llm.base);
  await app.waitFor('return document.getElementById("api-base")?.value === arguments[0]', { args: [llm.base] });
  await app.fill('#api-key', OWN_KEY);
  await app.toast('已保存');

  let stored = null;
  for (let i = 0; i < 50 && stored !== OWN_KEY; i++) {
    stored = await keyringSecret(profile);
    if (stored !== OWN_KEY) await sleep(100);
  }
  assert.equal(stored, OWN_KEY, 'the keyring holds the key');
  const config = kv(profile, 'glossary_config_v1');
  assert.equal(config.keyMode, 'persist');
  assert.equal(config.apiBaseUrl, llm.base);
  assert.equal(await pageStorageHolds(app, OWN_KEY), null, 'not in localStorage or sessionStorage');
  assert.deepEqual(sql(profile, `SELECT key FROM kv WHERE value LIKE '%${OWN_KEY}%'`), []);
  assert.deepEqual(await filesContaining(profile.root, OWN_KEY), [], 'no file of the profile holds the key');

  // the key is used: the provider's model list is asked with it
  await app.click('#fetch-models');
  await app.waitText('#model-status', '✓ 1 个模型 · 当前 fake-model');
  const models = llm.requests.filter((r) => r.route === 'models');
  assert.equal(models.at(-1).headers.authorization, `Bearer ${OWN_KEY}`);
});

test('language and theme switches retitle the native window and change its frame', async () => {
  assert.equal(app.nativeWindow().variant, '', 'light frame first');
  await app.clickText('#settings .seg button', 'English');
  await app.waitNative((w) => w.title === 'Vorlen', { what: 'titled Vorlen' });
  assert.equal(await app.text('#settings .drawer-body .section h3'), 'API & model');
  assert.equal(await app.js("return document.getElementById('composer-input').placeholder"), 'Type a term, one per line; batch supported');

  await app.clickText('#settings .seg button', 'Dark');
  await app.waitNative((w) => w.variant === 'dark', { what: 'dark' });
  assert.equal(await app.js('return document.documentElement.dataset.theme'), 'dark');
  await app.screenshot('first-start-settings-en-dark');

  await app.clickText('#settings .seg button', 'Light');
  await app.waitNative((w) => w.variant === '', { what: 'light' });
  assert.equal(await app.js('return document.documentElement.dataset.theme'), 'light');

  await app.clickText('#settings .seg button', '中文');
  await app.waitNative((w) => w.title === '墨匣', { what: 'titled 墨匣' });
  await app.clickText('#settings .seg button', '深色');
  await app.waitNative((w) => w.variant === 'dark', { what: 'dark again' });
  await app.clickText('#settings .seg button', 'English');
  await app.waitNative((w) => w.title === 'Vorlen', { what: 'titled Vorlen again' });
  const config = kv(profile, 'glossary_config_v1');
  assert.equal(config.language, 'en');
  assert.equal(config.theme, 'dark');
});

test('a restart keeps language, theme and key, and does not open the drawer again', async () => {
  await app.close();
  app = await startApp(profile);
  await app.waitNative((w) => w.title === 'Vorlen' && w.variant === 'dark', { what: 'Vorlen, dark' });
  assert.equal(await app.js('return document.documentElement.dataset.theme'), 'dark');
  assert.equal((await app.state('state')).secret, OWN_KEY, 'the key comes back from the keyring');
  // well past the first-start delay, the drawer stays closed
  await sleep(1500);
  assert.equal(await drawerOpen(), false);
  await app.openDrawer();
  await app.waitFor('return document.getElementById("api-key")?.value === arguments[0]', { args: [OWN_KEY], what: 'the key field' });
  assert.equal(await app.js('return document.getElementById("api-key").type'), 'password');
});

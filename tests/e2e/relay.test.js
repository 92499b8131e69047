// The built-in tier in the real window through the real relay: vorlen-relay on loopback holds the
// provider key in front of the project's fake provider, the app has no key at all. A typed term
// streams into the window and becomes a row; the workbench's usage chip shows the device's
// allowance as the relay counts it; the drawer's relay address field checks what is typed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeLlm } from '../support/fake-llm.js';
import { startRelay, UPSTREAM_KEY } from '../../relay/tests/support/relay.js';
import {
  requireEnvironment, makeProfile, clearKeyring, keyringSecret, seedKv, startApp, liveTerms, waitDb, stopRun, KEY,
} from './support/app.js';
import { card } from './support/fixtures.js';

let llm;
let relay;
let second;
let profile;
let app;

before(async () => {
  requireEnvironment();
  llm = await startFakeLlm();
  // the default cross-origin list: the app's own origin, vorlen://app
  relay = await startRelay({ upstream: llm.base, settings: { token_cap: 200000 } });
  profile = await makeProfile('relay');
  await clearKeyring(profile);
  await seedKv(profile, {
    glossary_config_v1: { relayUrl: relay.base, relayFallbacks: [], keyMode: 'proxy', language: 'zh', theme: 'light', guideStyle: 'off' },
    glossary_ui_v1: { seenSetup: true },
  });
  app = await startApp(profile);
});

after(async () => {
  await stopRun({ llm: null, profile, app });
  await relay?.dispose();
  await second?.dispose();
  await llm?.close();
});

test('a card streams into the window through the real relay with no key on this device', async () => {
  llm.script('chat', card({ 定义: '检索增强生成：先检索资料，再让模型据此作答。', 通俗解释: '开卷考试。' },
    { gapMs: 500, usage: { prompt_tokens: 120, completion_tokens: 80, total_tokens: 200 } }));
  await app.type('#composer-input', `RAG${KEY.enter}`);
  await app.waitSelector('#result .detail.streaming #live-status');
  await app.waitFor("return /已输出 \\d+ 字/.test(document.getElementById('live-status')?.textContent || '')",
    { timeout: 20000, what: 'the streamed count' });
  await app.waitSelector('#result .detail:not(.streaming) .detail-actions', { timeout: 30000 });
  assert.deepEqual(await app.texts('#result .field-label'), ['定义', '通俗解释']);
  await app.screenshot('relay-card-zh');

  const row = await waitDb(() => liveTerms(profile).find((r) => r.term === 'RAG'), { what: 'the RAG row' });
  assert.deepEqual(row.fields, { 定义: '检索增强生成：先检索资料，再让模型据此作答。', 通俗解释: '开卷考试。' });
  assert.equal(await keyringSecret(profile), null, 'no key was ever stored');
  const [up] = llm.requests.filter((r) => r.route === 'chat');
  assert.equal(up.headers.authorization, `Bearer ${UPSTREAM_KEY}`, 'the relay\'s key goes upstream');
  assert.equal(up.json.model, 'relay-model');
  const deviceId = (await app.state('state.config')).deviceId;
  assert.match(relay.log(), /POST \/v1\/chat\/completions 200 \d+ms dev=[0-9a-f]{8} tokens=200/);
  assert.ok(!relay.log().includes(deviceId), 'the relay logs no device ids');
});

test('the workbench\'s usage chip shows the allowance the relay counted for this device', async () => {
  await app.clickText('#composer .link-btn', '从文章导入');
  await app.waitSelector('#reader .reader-head .usage-chip');
  // digit grouping as the window's own locale writes it
  const cap = await app.js('return (200000).toLocaleString()');
  await app.waitText('#reader .reader-head .usage-chip', `免费额度 200/${cap}`);
  await app.screenshot('relay-usage-chip-zh');
});

test('the drawer checks the relay it talks to, and a typed relay address is checked before it is kept', async () => {
  await app.openDrawer();
  await app.waitText('#service-status', '✓ 连接正常 · 模型 relay-model （服务端默认）');
  assert.equal(await app.js("return document.getElementById('relay-url').value"), relay.base);

  await app.fill('#relay-url', 'http://192.168.1.5:8787/v1');
  await app.waitText('#service-status', '✗ 中继地址必须以 https:// 开头（本机地址可用 http://）：http://192.168.1.5:8787/v1');
  assert.equal((await app.state('state.config')).relayUrl, relay.base, 'an unsafe address is not kept');

  second = await startRelay({ upstream: llm.base });
  await app.fill('#relay-url', `${second.base}/`);
  await app.waitText('#service-status', '✓ 连接正常 · 模型 relay-model （服务端默认）');
  assert.equal((await app.state('state.config')).relayUrl, second.base);
  await second.waitLog(/GET \/v1\/health 200/);
  await app.screenshot('relay-drawer-zh');
  await app.closeDrawer();
});

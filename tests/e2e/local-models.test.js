// Models the user can reach without a cross-origin-friendly provider, in the real window: a model
// server on this computer (picked by its chip, no key) and a hosted-style provider that sends no
// cross-origin headers but wants its key. The shell makes these requests for the page; the page's
// own fetch to another origin stays refused by the web view.
//
// The Ollama chip points at 127.0.0.1:11434; the test build sends that address to the fake local
// server's free port (VORLEN_TEST_CONNECT_TO), so the chip is used exactly as a user uses it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  requireEnvironment, makeProfile, seedKv, clearKeyring, keyringSecret, startApp, liveTerms, waitDb,
  pageStorageHolds, filesContaining,
} from './support/app.js';
import { KEY } from './support/webdriver.js';
import { startFakeLocalServer, startFakeHostedServer, delta, sseBody } from '../support/fake-llm.js';

const HOSTED_KEY = 'sk-hosted-e2e-7f3a91';
const TEMPLATE_HEADINGS = ['定义', '通俗解释', '案例', '适用场景'];

let local;
let hosted;
let profile;
let app;

before(async () => {
  requireEnvironment();
  local = await startFakeLocalServer();
  hosted = await startFakeHostedServer({ key: HOSTED_KEY });
  profile = await makeProfile('local-models');
  profile.env.VORLEN_TEST_CONNECT_TO = `127.0.0.1:11434:127.0.0.1:${local.port}`;
  await clearKeyring(profile);
  await seedKv(profile, {
    // the built-in relay is a closed port: nothing here may depend on it
    glossary_config_v1: { relayUrl: 'http://127.0.0.1:9/v1', relayFallbacks: [], keyMode: 'proxy', language: 'zh', theme: 'light', guideStyle: 'off' },
    glossary_ui_v1: { seenSetup: true },
  });
  app = await startApp(profile);
});

after(async () => {
  if (app?.alive()) await app.close().catch(() => {});
  if (profile) await clearKeyring(profile).catch(() => {});
  await local?.close();
  await hosted?.close();
  await profile?.dispose();
});

const chats = (srv) => srv.requests.filter((r) => r.route === 'chat');
const rowOf = (term) => liveTerms(profile).find((r) => r.term === term);
const keyRow = () => app.js(`const i = document.getElementById('api-key');
  return { value: i.value, placeholder: i.placeholder, hint: i.closest('.row').querySelector('.hint').textContent };`);

test('the Ollama chip with no key: models are listed, and a card, a batch and a translation are made', async () => {
  await app.openDrawer();
  await app.click('#settings .seg button[data-value="persist"]');
  await app.click('#settings .chips button[title="Ollama"]');
  assert.equal(await app.js("return document.getElementById('api-base').value"), 'http://127.0.0.1:11434/v1');
  assert.deepEqual(await keyRow(), {
    value: '',
    placeholder: '不需要（本机模型服务）',
    hint: '这是本机上的模型服务，不需要 Key，留空即可；只有你给它设过 Key 时才填。',
  });

  await app.click('#fetch-models');
  await app.waitText('#model-status', '✓ 2 个模型 · 当前 qwen3:8b', { timeout: 30000 });
  const [list] = local.requests;
  assert.equal(list.path, '/v1/models');
  assert.equal(list.headers.host, '127.0.0.1:11434', 'the chip\'s own address');
  assert.equal(list.headers.origin, undefined, 'the shell sends no origin, so the server does not refuse it');
  assert.equal(list.headers.authorization, undefined);
  assert.equal(await app.js("return document.getElementById('model-select').value"), 'qwen3:8b');
  await app.screenshot('drawer-local-model-zh-light');
  await app.closeDrawer();

  // one card, streamed from a reasoning model: the reasoning block is not part of it
  await app.type('#composer-input', `RAG${KEY.enter}`);
  const row = await waitDb(() => rowOf('RAG'), { what: 'the RAG row', timeout: 60000 });
  assert.deepEqual(Object.keys(row.fields), TEMPLATE_HEADINGS);
  assert.ok(!JSON.stringify(row.fields).includes('think') && !JSON.stringify(row.fields).includes('不是标题'), JSON.stringify(row.fields));
  await app.waitText('#result .detail-title', 'RAG', { timeout: 30000 });
  assert.deepEqual(await app.texts('#result .field-label'), TEMPLATE_HEADINGS);
  const chat = chats(local).at(-1);
  assert.equal(chat.json.model, 'qwen3:8b', 'the model the list showed is the one used');
  assert.equal(chat.headers.authorization, undefined);
  assert.equal(chat.headers.host, '127.0.0.1:11434');

  // a small batch
  await app.click('#btn-new');
  await app.waitSelector('.modal textarea');
  await app.type('.modal textarea', 'Kubernetes, Docker, Terraform');
  await app.waitText('.modal .modal-foot .btn-primary', '生成 3');
  await app.click('.modal .modal-foot .btn-primary');
  await app.waitText('#job-panel .job-head .st', '完成 3/3', { timeout: 90000 });
  await waitDb(() => ['Kubernetes', 'Docker', 'Terraform'].every(rowOf), { what: 'the batch rows' });
  for (const term of ['Kubernetes', 'Docker', 'Terraform']) assert.deepEqual(Object.keys(rowOf(term).fields), TEMPLATE_HEADINGS, term);
  assert.equal(chats(local).length, 4);
  await app.foldJobPanel();

  // a translation into English
  await app.openCategory('term');
  await app.click(`.cat[data-cat="term"] .item[data-id="${rowOf('RAG').id}"]`);
  await app.waitText('#result .detail-title', 'RAG');
  await app.openDrawer();
  await app.clickText('#settings .seg button', 'English');
  await app.closeDrawer();
  await app.waitText('#result .lang-hint button', 'Translate into English');
  local.script('chat', { events: [
    delta('<think>\nTranslate faithfully; keep the headings in order.\n</think>\n'),
    delta('### Definition\nRetrieval-augmented generation.\n\n### Plain explanation\nAn open-book exam.\n'),
    '[DONE]',
  ] });
  await app.click('#result .lang-hint button');
  await app.toast('Translated', { timeout: 30000 });
  const translated = await waitDb(() => { const r = rowOf('RAG'); return r.versions.en ? r : null; }, { what: 'the English version' });
  assert.deepEqual(Object.values(translated.versions.en), ['Retrieval-augmented generation.', 'An open-book exam.']);
  await app.openDrawer();
  await app.clickText('#settings .seg button', '中文');
  await app.closeDrawer();
});

test('a streamed answer reaches the window piece by piece, not when it ends', async () => {
  // the server sends the reasoning and a first section, then holds the rest back until the
  // window has shown that much
  const pieces = [
    sseBody([delta('<think>先想一想。</think>\n### 定义\n流式输出逐块到达。\n\n')]),
    sseBody([delta('### 通俗解释\n边写边看。\n\n')]),
    sseBody(['[DONE]']),
  ];
  local.script('chat', { chunks: pieces, gapMs: 0, holdAfter: 1 });
  await app.type('#composer-input', `SSE${KEY.enter}`);
  await app.waitFor("return /已输出 [1-9]\\d* 字/.test(document.getElementById('live-status')?.textContent || '')",
    { timeout: 60000, what: 'the first piece in the window while the server holds the rest' });
  assert.equal(rowOf('SSE'), undefined, 'the card is not finished yet');
  local.release();
  const row = await waitDb(() => rowOf('SSE'), { what: 'the SSE row', timeout: 30000 });
  assert.deepEqual(row.fields, { 定义: '流式输出逐块到达。', 通俗解释: '边写边看。' });
});

test('the page\'s abort and its 120 s limit end the server\'s request at once', async () => {
  const call = (limitMs) => app.jsAsync(`
    const { streamTerm } = await import('/llm/client.js');
    const { setPlatform } = await import('/llm/platform.js');
    const { state } = await import('/core/state.js');
    const restore = setPlatform({ setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms >= 120000 ? ${limitMs ?? 'ms'} : ms) });
    window.__abort = new AbortController();
    window.__call = streamTerm({ messages: [{ role: 'user', content: 'hold' }], config: state.config, secret: '', signal: window.__abort.signal })
      .then(() => 'finished', (e) => e.kind + ': ' + e.message).finally(restore);`);
  const held = async () => {
    const before = chats(local).length;
    local.script('chat', { hold: true });
    return () => chats(local).length > before && chats(local).at(-1);
  };

  // the caller's abort, while the server has not answered
  let seen = await held();
  await call();
  const request = await waitDb(seen, { what: 'the held request', timeout: 30000 });
  await app.js('window.__abort.abort()');
  assert.equal(await app.jsAsync('return window.__call'), 'timeout: 请求超过 120 秒被中止');
  await waitDb(() => request.closed, { what: 'the server\'s request to end', timeout: 5000 });

  // the call's own limit (shortened here) does the same
  seen = await held();
  await call(300);
  const limited = await waitDb(seen, { what: 'the held request', timeout: 30000 });
  assert.equal(await app.jsAsync('return window.__call'), 'timeout: 请求超过 120 秒被中止');
  await waitDb(() => limited.closed, { what: 'the server\'s request to end', timeout: 5000 });
});

test('the page\'s own fetch to another origin is still refused, and the shell forwards model paths only', async () => {
  const result = await app.jsAsync(`
    const out = {};
    for (const [name, url, init] of args[0]) {
      try { const r = await fetch(url, init); out[name] = 'read ' + r.status; } catch (e) { out[name] = e.name; }
    }
    return out;`, [
    ['local, simple GET', `${local.base}/models`],
    ['hosted, with a key', `${hosted.base}/models`, { headers: { Authorization: `Bearer ${HOSTED_KEY}` } }],
    ['hosted, POST', `${hosted.base}/chat/completions`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }],
  ]);
  assert.deepEqual(result, { 'local, simple GET': 'TypeError', 'hosted, with a key': 'TypeError', 'hosted, POST': 'TypeError' });
  // what reached a server at all came with the app's origin and was refused or unread
  for (const r of [...local.requests, ...hosted.requests].filter((x) => x.headers.origin)) {
    assert.equal(r.headers.origin, 'vorlen://app');
  }
  assert.ok(!hosted.requests.some((r) => r.route === 'chat'), 'a cross-origin POST never went out');

  const refused = await app.jsAsync(`
    const { upstreamFetch, upstreamRoute } = await import('/llm/upstream.js');
    const out = [];
    for (const [url, init] of args[0]) {
      try { await upstreamFetch(upstreamRoute(), url, init); out.push('sent'); } catch (e) { out.push(e.refused ? 'refused' : e.name); }
    }
    return out;`, [
    [`${local.origin}/v1/secret`],
    [`${local.origin}/__requests`],
    [`${local.base}/models`, { method: 'POST' }],
    ['file:///etc/passwd'],
  ]);
  assert.deepEqual(refused, ['refused', 'refused', 'refused', 'refused']);
  assert.ok(!local.requests.some((r) => r.path === '/v1/secret' || r.method === 'POST' && r.route === 'models'));
});

test('a hosted-style provider without cross-origin headers: the key reaches it only as the Authorization header', async () => {
  await app.openDrawer();
  await app.fill('#api-base', hosted.base);
  await app.waitFor(`return document.getElementById('api-base')?.value === ${JSON.stringify(hosted.base)}`);
  await app.fill('#model-input', 'hosted-model');
  await app.fill('#api-key', HOSTED_KEY);
  await app.toast('已保存');
  await app.closeDrawer();
  assert.equal(await keyringSecret(profile), HOSTED_KEY);

  const before = hosted.requests.length;
  await app.type('#composer-input', `Webhook${KEY.enter}`);
  const row = await waitDb(() => rowOf('Webhook'), { what: 'the Webhook row', timeout: 60000 });
  assert.deepEqual(Object.keys(row.fields), TEMPLATE_HEADINGS);
  const sent = hosted.requests.slice(before);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].headers.authorization, `Bearer ${HOSTED_KEY}`);
  assert.equal(sent[0].json.model, 'hosted-model');
  for (const r of sent) {
    const elsewhere = { ...r.headers, authorization: undefined };
    assert.ok(!JSON.stringify(elsewhere).includes(HOSTED_KEY) && !r.url.includes(HOSTED_KEY) && !r.body.includes(HOSTED_KEY), JSON.stringify(r));
  }
  assert.equal(await pageStorageHolds(app, HOSTED_KEY), null);
  assert.deepEqual(await filesContaining(profile.dataHome, HOSTED_KEY), []);
  assert.deepEqual(await filesContaining(profile.cacheHome, HOSTED_KEY), []);
});

import test from 'node:test';
import assert from 'node:assert/strict';
import { streamTerm, relayPick, LLMError, buildMessages } from '../llm/client.js';
import { setPlatform } from '../llm/platform.js';
import { defaultCategories } from '../core/categories.js';
import { startFakeLlm, closedPort, delta, usageChunk, sseBody } from '../../tests/support/fake-llm.js';
import { installFakeClock, until } from './support/fake-clock.js';

const category = defaultCategories()[0];
const CARD = '### 定义\n一句话\n### 通俗解释\n像水管';

let srv;
test.before(async () => {
  srv = await startFakeLlm();
});
test.after(() => srv.close());
test.beforeEach(() => {
  srv.reset();
  relayPick.base = '';
  relayPick.at = 0;
});

const relayConfig = () => ({
  keyMode: 'proxy',
  relayUrl: srv.base,
  relayFallbacks: [],
  apiBaseUrl: 'https://provider.invalid/v1',
  model: 'never-sent',
  deviceId: 'device-7',
});
const directConfig = (extra = {}) => ({
  keyMode: 'persist',
  relayUrl: 'https://relay.invalid/v1',
  apiBaseUrl: srv.base,
  model: 'm-1',
  deviceId: 'device-7',
  ...extra,
});
const chatRequests = () => srv.requests.filter((r) => r.route === 'chat');
const PLATFORM_HEADERS = new Set([
  'host',
  'connection',
  'accept',
  'accept-language',
  'sec-fetch-mode',
  'user-agent',
  'accept-encoding',
  'content-length',
]);
const ownHeaders = (req) => Object.fromEntries(Object.entries(req.headers).filter(([k]) => !PLATFORM_HEADERS.has(k)));

const rejectsWith = (promise, kind, message, status) =>
  assert.rejects(promise, (e) => {
    assert.ok(e instanceof LLMError, `an LLMError, got ${e}`);
    assert.equal(e.kind, kind);
    if (message !== undefined) assert.equal(e.message, message);
    assert.equal(e.status, status);
    return true;
  });

test('through the relay: no key, the device id, no model, defaults in order', async () => {
  srv.script('chat', {
    events: [
      delta('### 定义\n一句'),
      delta('话\n### 通俗解释\n像水管'),
      usageChunk({ prompt_tokens: 3, completion_tokens: 4, total_tokens: 7 }),
      '[DONE]',
    ],
  });
  const seen = [];
  const res = await streamTerm({
    term: 'RAG',
    category,
    lang: 'zh',
    config: relayConfig(),
    secret: 'sk-secret',
    onDelta: (raw) => seen.push(raw),
  });

  const [req] = chatRequests();
  assert.equal(req.method, 'POST');
  assert.equal(req.path, '/v1/chat/completions');
  assert.deepEqual(ownHeaders(req), { 'content-type': 'application/json', 'x-device-id': 'device-7' });
  assert.ok(!JSON.stringify(req.headers).includes('sk-secret'), 'the key never reaches the relay');
  assert.equal(
    req.body,
    JSON.stringify({
      messages: buildMessages('RAG', category, 'zh'),
      stream: true,
      stream_options: { include_usage: true },
      temperature: 0.6,
      max_tokens: 3000,
    }),
  );
  assert.deepEqual(seen, ['### 定义\n一句', CARD]);
  assert.equal(res.raw, CARD);
  assert.deepEqual(res.fields, { 定义: '一句话', 通俗解释: '像水管' });
  assert.equal(res.error, null);
  assert.deepEqual(res.usage, { prompt_tokens: 3, completion_tokens: 4, total_tokens: 7 });
  assert.ok(Number.isInteger(res.ms) && res.ms >= 0);
});

test('through the relay without a device id sends empty text', async () => {
  await streamTerm({ term: 'x', category, lang: 'en', config: { ...relayConfig(), deviceId: undefined } });
  assert.equal(chatRequests()[0].headers['x-device-id'], '');
});

test('direct: the bearer key, the model, and given settings', async () => {
  const messages = [
    { role: 'system', content: 'S' },
    { role: 'user', content: 'U' },
  ];
  await streamTerm({ messages, term: 'ignored', config: directConfig(), secret: 'sk-1', temperature: 0, maxTokens: 0 });
  await streamTerm({
    messages,
    config: directConfig({ model: '' }),
    secret: 'sk-1',
    temperature: 0.2,
    maxTokens: 1600,
  });
  await streamTerm({ messages, config: directConfig({ keyMode: 'proxy', relayUrl: '' }), secret: 'sk-1' });
  const [a, b, c] = chatRequests();
  assert.deepEqual(ownHeaders(a), { 'content-type': 'application/json', authorization: 'Bearer sk-1' });
  assert.equal(
    a.body,
    JSON.stringify({
      model: 'm-1',
      messages,
      stream: true,
      stream_options: { include_usage: true },
      temperature: 0,
      max_tokens: 3000,
    }),
  );
  assert.equal(
    b.body,
    JSON.stringify({
      messages,
      stream: true,
      stream_options: { include_usage: true },
      temperature: 0.2,
      max_tokens: 1600,
    }),
  );
  // proxy mode without a relay goes direct, still without a model
  assert.equal(c.json.model, undefined);
  assert.equal(c.headers.authorization, 'Bearer sk-1');
  assert.equal(srv.requests.filter((r) => r.route === 'health').length, 0, 'a direct call probes nothing');
});

test('direct calls to a hosted base without a key, or without a base, send nothing', async () => {
  // nothing may leave for a hosted address, even if the rule were broken
  const sent = [];
  const restore = setPlatform({
    fetch: async (url) => {
      sent.push(url);
      throw new TypeError('not in tests');
    },
  });
  try {
    for (const apiBaseUrl of [
      'https://api.provider.test/v1',
      'http://192.168.1.20:11434/v1',
      'https://127.0.0.1.example.test/v1',
    ]) {
      await rejectsWith(
        streamTerm({ term: 'x', category, config: directConfig({ apiBaseUrl }), secret: '' }),
        'no_key',
        'missing key',
      );
    }
  } finally {
    restore();
  }
  assert.deepEqual(sent, []);
  await rejectsWith(
    streamTerm({ term: 'x', category, config: directConfig({ apiBaseUrl: '' }), secret: 'k' }),
    'no_key',
    'missing base',
  );
  await rejectsWith(streamTerm({ term: 'x', category, config: null, secret: 'k' }), 'no_key', 'missing base');
  await rejectsWith(streamTerm(), 'no_key', 'missing key');
  await rejectsWith(
    streamTerm({ term: 'x', category, config: directConfig({ apiBaseUrl: 'https://<host>/v1' }), secret: 'k' }),
    'no_key',
    '这个地址还是文档里的占位符，请换成真实地址：https://<host>/v1',
  );
  assert.equal(srv.requests.length, 0);
});

// Pasted keys pick up invisible characters; fetch cannot put them into a header and fails before
// anything leaves, which must not read as a network failure (retried four times per item).
test('a key holding a character no header can carry fails at once as no_key, nothing sent; through the relay it is never used', async () => {
  const cases = [
    ['sk-abc\u200bdef', 'U+200B at 7'],
    ['\ufeffsk-abc', 'U+FEFF at 1'],
    ['sk-ab\u00a0c', 'U+00A0 at 6'],
    ['sk-a\nb', 'U+000A at 5'],
    ['sk-中文', 'U+4E2D at 4'],
    ['sk a', 'U+0020 at 3'],
  ];
  for (const [secret, where] of cases) {
    await rejectsWith(
      streamTerm({ term: 'x', category, config: directConfig(), secret }),
      'no_key',
      `key holds a character that cannot be sent: ${where}`,
    );
  }
  assert.equal(srv.requests.length, 0);
  await streamTerm({ term: 'x', category, lang: 'zh', config: relayConfig(), secret: 'sk-abc\u200bdef' });
  assert.equal(chatRequests().length, 1, 'the relay call carries no key, so the stored one does not matter');
});

test('a server on this computer takes no key: the call goes out without Authorization', async () => {
  const loopbacks = [srv.base, srv.base.replace('127.0.0.1', 'localhost'), `${srv.base}/chat/completions`];
  for (const apiBaseUrl of loopbacks) {
    const res = await streamTerm({ term: 'x', category, lang: 'zh', config: directConfig({ apiBaseUrl }), secret: '' });
    assert.equal(res.error, null);
  }
  assert.equal(chatRequests().length, loopbacks.length);
  for (const req of chatRequests()) assert.deepEqual(ownHeaders(req), { 'content-type': 'application/json' });
  // a key given anyway (a local server started with one) is sent
  await streamTerm({ term: 'x', category, lang: 'zh', config: directConfig(), secret: 'sk-local' });
  assert.equal(chatRequests().at(-1).headers.authorization, 'Bearer sk-local');
});

const A = { choices: [{ delta: { content: 'A' } }] };
const sseCases = [
  ['closes without [DONE]', { events: [delta('### H\n'), delta('x')] }, '### H\nx'],
  ['[DONE] then more data', { events: [delta('### H\n'), '[DONE]', delta('after')] }, '### H\nafter'],
  ['data: with and without a space', { events: [delta('### H\n'), delta('b')], noSpace: true }, '### H\nb'],
  ['CR LF line ends', { events: [delta('### H\n'), delta('c')], crlf: true }, '### H\nc'],
  [
    'text instead of delta',
    { events: [{ choices: [{ text: '### T\n' }] }, { choices: [{ delta: {}, text: 'v' }] }] },
    '### T\nv',
  ],
  ['empty delta content falls back to text', { events: [{ choices: [{ delta: { content: '' }, text: 'z' }] }] }, 'z'],
  [
    'malformed JSON lines are skipped',
    {
      chunks: [
        'data: {"choices":[{"delta":{"content":"a"\n\n',
        'data: {not json}\n\n',
        'data: \n\n',
        'data: null\n\n',
        'data: 42\n\n',
        'data: "s"\n\n',
        `data: ${JSON.stringify(A)}\n\n`,
      ],
    },
    'A',
  ],
  [
    'event, id, comment and blank lines add nothing',
    {
      chunks: [': keep-alive\n', 'event: message\n', 'id: 7\n', '\n', 'retry: 10\n', `data: ${JSON.stringify(A)}\n\n`],
    },
    'A',
  ],
  [
    'reasoning and choice-less objects add nothing',
    {
      events: [
        { choices: [{ delta: { reasoning_content: 'hmm' } }] },
        { error: { message: 'in-stream error' } },
        { choices: [] },
        A,
      ],
    },
    'A',
  ],
  [
    'a last line without a line feed is dropped',
    { chunks: [`data: ${JSON.stringify(A)}\n`, `data: ${JSON.stringify(delta('lost'))}`] },
    'A',
  ],
  [
    'a line split across chunks',
    { chunks: ['da', 'ta: {"choices":[{"delta":{"con', 'tent":"joined"}}]}', '\n\n'] },
    'joined',
  ],
];

test('Server-Sent Events line rules', async () => {
  for (const [name, script, raw] of sseCases) {
    srv.script('chat', script);
    const res = await streamTerm({ messages: [], config: directConfig(), secret: 'k' });
    assert.equal(res.raw, raw, name);
  }
});

test('a character split between two network chunks comes out whole', async () => {
  const bytes = Buffer.from(sseBody([delta('### 定义\n'), delta('墨匣🙂é')]), 'utf8');
  const at = bytes.indexOf(Buffer.from('匣')) + 1;
  const emoji = bytes.indexOf(Buffer.from('🙂')) + 2;
  srv.script('chat', { chunks: [bytes.subarray(0, at), bytes.subarray(at, emoji), bytes.subarray(emoji)], gapMs: 20 });
  const res = await streamTerm({ messages: [], config: directConfig(), secret: 'k' });
  assert.equal(res.raw, '### 定义\n墨匣🙂é');
  // and byte by byte
  srv.script('chat', { events: [delta('### 定义\n'), delta('墨匣🙂é')], splitEvery: 1, gapMs: 0 });
  assert.equal((await streamTerm({ messages: [], config: directConfig(), secret: 'k' })).raw, '### 定义\n墨匣🙂é');
});

test('usage: final empty-choices chunk captured, the last one wins, none gives null', async () => {
  const u1 = { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 };
  const u2 = { prompt_tokens: 5, completion_tokens: 6, total_tokens: 11, cached: true };
  srv.script('chat', { events: [{ ...delta('### H\nx'), usage: u1 }, usageChunk(null), usageChunk(u2), '[DONE]'] });
  assert.deepEqual((await streamTerm({ messages: [], config: directConfig(), secret: 'k' })).usage, u2);
  srv.script('chat', { events: [delta('### H\nx')] });
  assert.equal((await streamTerm({ messages: [], config: directConfig(), secret: 'k' })).usage, null);
});

test('parse outcome travels with a successful result', async () => {
  srv.script('chat', { events: [delta('I refuse to use headings')] });
  const a = await streamTerm({ messages: [], config: directConfig(), secret: 'k' });
  assert.deepEqual([a.fields, a.error], [{}, 'no_template']);
  srv.script('chat', { events: [delta('### 定义\n')] });
  const b = await streamTerm({ messages: [], config: directConfig(), secret: 'k' });
  assert.deepEqual([b.fields, b.error], [{}, 'parse']);
  // an empty body is a stream that said nothing
  srv.script('chat', { status: 200, body: '' });
  const c = await streamTerm({ messages: [], config: directConfig(), secret: 'k' });
  assert.deepEqual([c.raw, c.fields, c.error, c.usage], ['', {}, 'no_template', null]);
});

test('failed answers: kind by status, message from the body', async () => {
  const long = 'x'.repeat(250) + '服'.repeat(100);
  const html = '<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body><h1>502</h1></body></html>';
  const cases = [
    [{ status: 503, body: long }, 'server', long.slice(0, 300), 503],
    [{ status: 401, json: { error: { message: 'invalid key' } } }, 'auth', '{"error":{"message":"invalid key"}}', 401],
    [{ status: 403, body: '' }, 'auth', 'auth', 403],
    [{ status: 402, body: '' }, 'quota', 'quota', 402],
    [{ status: 429, body: '' }, 'rate_limit', 'rate', 429],
    [{ status: 502, body: html }, 'server', html, 502],
    [{ status: 500, body: '' }, 'server', 'HTTP 500', 500],
    [{ status: 404, body: 'model not found' }, 'server', 'model not found', 404],
  ];
  for (const [script, kind, message, status] of cases) {
    srv.script('chat', script);
    await rejectsWith(streamTerm({ messages: [], config: directConfig(), secret: 'k' }), kind, message, status);
  }
});

test('an opaque or status-0 answer names the address that refuses cross-origin reading', async (t) => {
  for (const fake of [
    { type: 'opaque', status: 0 },
    { type: 'cors', status: 0 },
  ]) {
    const restore = setPlatform({ fetch: async () => ({ ...fake, ok: false, text: async () => 'hidden' }) });
    t.after(restore);
    await rejectsWith(
      streamTerm({ messages: [], config: directConfig({ apiBaseUrl: 'https://p.test:8443/v1' }), secret: 'k' }),
      'server',
      '连不上 p.test:8443（该地址不返回跨域许可）',
      0,
    );
    restore();
  }
});

test('an unreadable error body counts as empty', async (t) => {
  const restore = setPlatform({
    fetch: async () => ({
      status: 503,
      text: async () => {
        throw new TypeError('gone');
      },
    }),
  });
  t.after(restore);
  await rejectsWith(streamTerm({ messages: [], config: directConfig(), secret: 'k' }), 'server', 'HTTP 503', 503);
});

test('network failures: direct names the address, the relay suggests the own key', async () => {
  const port = await closedPort();
  await rejectsWith(
    streamTerm({ messages: [], config: directConfig({ apiBaseUrl: `http://127.0.0.1:${port}/v1` }), secret: 'k' }),
    'network',
    `连不上 127.0.0.1:${port}（地址写错 / 服务不存在 / 被跨域拦截 / 网络不通）`,
  );
  // a relay that answered its probe a moment ago and is gone now
  relayPick.base = `http://127.0.0.1:${port}/v1`;
  relayPick.at = Date.now();
  await rejectsWith(
    streamTerm({ messages: [], config: { ...relayConfig(), relayUrl: relayPick.base } }),
    'unreachable',
    `内置服务 127.0.0.1:${port} 在当前网络连不上（可能是 DNS 被污染）。应急办法：设置 → 用自己的 Key · 存本机，填入 Key 直连`,
  );
});

test('the first relay unreachable, the fallback answers and is used', async () => {
  const primary = `http://127.0.0.1:${await closedPort()}/v1`;
  srv.script('chat', { events: [delta('### H\nvia fallback')] });
  const res = await streamTerm({
    messages: [],
    config: { ...relayConfig(), relayUrl: primary, relayFallbacks: [srv.base] },
    secret: 'sk',
  });
  assert.equal(res.raw, '### H\nvia fallback');
  assert.deepEqual(
    srv.requests.map((r) => r.route),
    ['health', 'chat'],
  );
  assert.equal(relayPick.base, srv.base);
});

test('no relay reachable passes the unreachable error through', async () => {
  const primary = `http://127.0.0.1:${await closedPort()}/v1`;
  await rejectsWith(streamTerm({ messages: [], config: { ...relayConfig(), relayUrl: primary } }), 'unreachable');
});

test('a stream cut in the middle fails with network and loses the text', async () => {
  srv.script('chat', { events: [delta('### H\npartial')], cut: true });
  const seen = [];
  await rejectsWith(
    streamTerm({ messages: [], config: directConfig(), secret: 'k', onDelta: (r) => seen.push(r) }),
    'network',
  );
  assert.deepEqual(seen, ['### H\npartial']);
});

test('the 120-second limit: before the answer, during the stream, and the relay pick', async (t) => {
  const clock = installFakeClock();
  t.after(() => clock.restore());

  srv.script('chat', { hold: true });
  let call = streamTerm({ messages: [], config: directConfig(), secret: 'k' });
  await until(() => chatRequests().length === 1, 'the request');
  assert.deepEqual(clock.pending(), [120000]);
  clock.advance(119999);
  clock.advance(1);
  await rejectsWith(call, 'timeout', '请求超过 120 秒被中止');

  srv.script('chat', { events: [delta('### H\nbegun')], stall: true });
  const seen = [];
  call = streamTerm({ messages: [], config: directConfig(), secret: 'k', onDelta: (r) => seen.push(r) });
  await until(() => seen.length === 1, 'the first delta');
  clock.advance(120000);
  await rejectsWith(call, 'timeout', 'timeout');

  // a relay whose probe hangs: the limit covers picking it too
  srv.script('health', { hold: true });
  call = streamTerm({ messages: [], config: relayConfig() });
  await until(() => srv.requests.some((r) => r.route === 'health'), 'the probe');
  assert.deepEqual(clock.pending().sort(), [120000, 5000].sort());
  clock.advance(120000);
  await rejectsWith(call, 'timeout', '请求超过 120 秒被中止');
  assert.deepEqual(clock.pending(), [], 'every timer is stopped');
});

test('ms counts from before the relay is picked to the end of the stream', async (t) => {
  const clock = installFakeClock();
  t.after(() => clock.restore());
  srv.script('chat', { events: [delta('### H\n'), delta('x')] });
  const res = await streamTerm({ messages: [], config: relayConfig(), onDelta: () => clock.advance(250) });
  assert.equal(res.ms, 500);
  assert.deepEqual(clock.pending(), []);
});

test("the caller's signal: before the first byte, during reading, and already aborted", async () => {
  srv.script('chat', { hold: true });
  let ac = new AbortController();
  let call = streamTerm({ messages: [], config: directConfig(), secret: 'k', signal: ac.signal });
  await until(() => chatRequests().length === 1, 'the request');
  ac.abort();
  await rejectsWith(call, 'timeout', '请求超过 120 秒被中止');

  srv.script('chat', { events: [delta('### H\nx')], stall: true });
  ac = new AbortController();
  call = streamTerm({
    messages: [],
    config: directConfig(),
    secret: 'k',
    signal: ac.signal,
    onDelta: () => ac.abort(),
  });
  await rejectsWith(call, 'timeout', 'timeout');

  const before = chatRequests().length;
  await rejectsWith(
    streamTerm({ messages: [], config: directConfig(), secret: 'k', signal: AbortSignal.abort() }),
    'timeout',
    '请求超过 120 秒被中止',
  );
  assert.equal(chatRequests().length, before, 'an aborted signal sends nothing');
});

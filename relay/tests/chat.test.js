// The relay's chat and health services as the app meets them: the real vorlen-relay on loopback
// in front of the project's fake provider (tests/support/fake-llm.js).
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import https from 'node:https';
import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakeLlm, delta, usageChunk, sseBody } from '../../tests/support/fake-llm.js';
import { startRelay, relayPath, chat, chatBody, health, payloads, UPSTREAM_KEY } from './support/relay.js';

const skip = relayPath() === null ? 'VORLEN_SKIP_RELAY=1' : false;
let llm;
let relay;

before(async () => {
  if (skip) return;
  llm = await startFakeLlm();
  relay = await startRelay({ upstream: llm.base });
});
after(async () => {
  await relay?.dispose();
  await llm?.close();
});
beforeEach(() => llm?.reset());

const card = [delta('### 定义\n检索增强生成。\n\n'), delta('### 通俗解释\n开卷考试。'),
  usageChunk({ prompt_tokens: 100, completion_tokens: 50, total_tokens: 150 }), '[DONE]'];

test('the chat goes upstream with the relay\'s model and key and only what the app chose; the stream comes back byte for byte', { skip }, async () => {
  llm.script('chat', { events: card, splitEvery: 7 });
  const res = await chat(relay, {
    device: 'dev-forward',
    body: JSON.stringify({
      model: 'model-the-client-wants', messages: [{ role: 'user', content: 'RAG' }], stream: false,
      temperature: 0.2, max_tokens: 999999, tools: [{ type: 'function' }], n: 5, user: 'someone',
    }),
  });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'text/event-stream');
  assert.equal(res.headers.get('cache-control'), 'no-store');
  assert.equal(await res.text(), sseBody(card), 'relayed unchanged');
  const [up] = llm.requests.filter((r) => r.route === 'chat');
  assert.equal(up.path, '/v1/chat/completions');
  assert.equal(up.headers.authorization, `Bearer ${UPSTREAM_KEY}`);
  assert.equal(up.headers['x-device-id'], undefined, 'the device id stays with the relay');
  assert.deepEqual(up.json, {
    model: 'relay-model',
    messages: [{ role: 'user', content: 'RAG' }],
    stream: true,
    stream_options: { include_usage: true },
    temperature: 0.2,
    max_tokens: 4096,
  });
});

test('pieces reach the client while the upstream is still writing', { skip }, async () => {
  let release;
  const released = new Promise((r) => { release = r; });
  const upstream = http.createServer((req, res) => {
    req.resume();
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.write(sseBody([delta('first piece ')]));
    released.then(() => res.end(sseBody([delta('second piece'), '[DONE]'])));
  });
  await new Promise((r) => upstream.listen(0, '127.0.0.1', r));
  const own = await startRelay({ upstream: `http://127.0.0.1:${upstream.address().port}/v1` });
  try {
    const res = await chat(own);
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let text = '';
    // The upstream sends the rest only once the first piece got through: a relay that held the
    // answer back would never get here.
    while (!text.includes('first piece')) {
      const { value, done } = await reader.read();
      assert.equal(done, false, 'the stream ended before its first piece');
      text += decoder.decode(value, { stream: true });
    }
    assert.ok(!text.includes('second piece'));
    release();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
    }
    assert.ok(text.includes('second piece'));
  } finally {
    release();
    await own.dispose();
    upstream.closeAllConnections();
    await new Promise((r) => upstream.close(r));
  }
});

test('health: ok, the model and the device allowance, never cached', { skip }, async () => {
  const fresh = await health(relay, 'dev-health');
  assert.equal(fresh.status, 200);
  assert.deepEqual(fresh.json, { ok: true, model: 'relay-model', device: { todayTokens: 0, tokenCap: 200000 } });
  assert.equal(fresh.headers.get('cache-control'), 'no-store');
  llm.script('chat', { events: card });
  await (await chat(relay, { device: 'dev-health', content: 'health charge' })).text();
  assert.deepEqual((await health(relay, 'dev-health')).json.device, { todayTokens: 150, tokenCap: 200000 });
  // a bare probe (no device) still learns that the relay works
  assert.deepEqual((await health(relay, null)).json, { ok: true, model: 'relay-model' });
});

test('an upstream that reports no usage is charged by the relay\'s estimate', { skip }, async () => {
  llm.script('chat', { events: [delta('abcdefgh'), '[DONE]'] });
  await (await chat(relay, { device: 'dev-estimate', content: 'Explain RAG' })).text();
  // messages: "### 定义\n### 通俗解释" is 6 CJK characters + 9 other bytes (3 tokens), plus 4 for
  // the message; "Explain RAG" is 11 bytes (3) plus 4; the answer "abcdefgh" is 8 bytes (2)
  assert.equal((await health(relay, 'dev-estimate')).json.device.todayTokens, (6 + 3 + 4) + (3 + 4) + 2);
});

test('the same request within the cache time is replayed from the cache, marked cached and not charged', { skip }, async () => {
  llm.script('chat', { events: card });
  const first = await (await chat(relay, { device: 'dev-cache', content: 'cache me' })).text();
  assert.equal(first, sseBody(card));
  const again = await chat(relay, { device: 'dev-cache-2', content: 'cache me' });
  assert.equal(again.status, 200);
  const replay = payloads(await again.text());
  assert.equal(llm.requests.filter((r) => r.route === 'chat').length, 1, 'answered without the upstream');
  assert.deepEqual(replay.slice(0, 2).map((p) => JSON.parse(p)), card.slice(0, 2));
  assert.deepEqual(JSON.parse(replay[2]).usage, { prompt_tokens: 100, completion_tokens: 50, total_tokens: 150, cached: true });
  assert.equal(replay.at(-1), '[DONE]');
  assert.equal((await health(relay, 'dev-cache-2')).json.device.todayTokens, 0, 'no charge for a cached answer');
  // any change in what is asked goes upstream again
  await (await chat(relay, { device: 'dev-cache', body: chatBody('cache me', { temperature: 0.2 }) })).text();
  assert.equal(llm.requests.filter((r) => r.route === 'chat').length, 2);
});

test('cross-origin reading is granted to the configured origins only, with a preflight', { skip }, async () => {
  const preflight = (origin, target = relay) => fetch(`${target.base}/chat/completions`, {
    method: 'OPTIONS',
    headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type,x-device-id' },
  });
  const ok = await preflight('vorlen://app');
  assert.equal(ok.status, 204);
  assert.equal(ok.headers.get('access-control-allow-origin'), 'vorlen://app');
  assert.match(ok.headers.get('access-control-allow-headers'), /X-Device-Id/);
  assert.match(ok.headers.get('access-control-allow-methods'), /POST/);
  const evil = await preflight('https://evil.test');
  assert.equal(evil.status, 403);
  assert.equal(evil.headers.get('access-control-allow-origin'), null);
  assert.equal((await health(relay, 'd', { Origin: 'vorlen://app' })).headers.get('access-control-allow-origin'), 'vorlen://app');
  assert.equal((await health(relay, 'd', { Origin: 'https://evil.test' })).headers.get('access-control-allow-origin'), null);

  const other = await startRelay({ upstream: llm.base, settings: { cors_origins: 'https://web.test, vorlen://app' } });
  try {
    assert.equal((await preflight('https://web.test', other)).headers.get('access-control-allow-origin'), 'https://web.test');
  } finally {
    await other.dispose();
  }
});

test('upstream failures reach the app as a relay user must read them: the relay\'s key is never the user\'s fault', { skip }, async () => {
  const cases = [
    [401, 502, /operator/], [403, 502, /operator/], [402, 503, /credit/], [429, 429, /busy/],
    [500, 502, /HTTP 500/], [400, 502, /HTTP 400/],
  ];
  for (const [upstreamStatus, status, says] of cases) {
    llm.script('chat', { status: upstreamStatus, json: { error: { message: `Incorrect API key provided: ${UPSTREAM_KEY}` } } });
    const res = await chat(relay, { device: 'dev-errors', content: `error ${upstreamStatus}`, headers: { 'Accept-Language': 'en-US,en;q=0.9' } });
    const text = await res.text();
    assert.equal(res.status, status, `upstream ${upstreamStatus}`);
    assert.match(JSON.parse(text).error.message, says);
    assert.ok(!text.includes(UPSTREAM_KEY), 'the key is not echoed');
  }
  llm.script('chat', { status: 401, json: { error: { message: 'bad key' } } });
  const zh = await (await chat(relay, { device: 'dev-errors', content: 'error zh' })).json();
  assert.equal(zh.error.message, '中继服务自己的模型 Key 被模型服务拒绝了，需要中继的运营者处理；你的设置没有问题。');
  assert.match(relay.log(), /the upstream refused the relay's key \(HTTP 401\)/);
  assert.ok(!relay.log().includes(UPSTREAM_KEY), 'the key is not logged');
  assert.equal((await health(relay, 'dev-errors')).json.device.todayTokens, 0, 'failed calls cost nothing');
});

test('a used-up allowance or rate is refused with 429 and a sentence for the user', { skip }, async () => {
  const capped = await startRelay({ upstream: llm.base, settings: { token_cap: 300, day_timezone: 'Asia/Shanghai', cache_ttl: 0 } });
  const rated = await startRelay({ upstream: llm.base, settings: { device_rate: 2, address_rate: 3, cache_ttl: 0 } });
  try {
    for (let i = 0; i < 2; i++) {
      llm.script('chat', { events: card });
      const res = await chat(capped, { device: 'dev-cap', content: `q${i}` });
      assert.equal(res.status, 200);
      await res.text(); // charged before the stream's end
    }
    assert.equal((await health(capped, 'dev-cap')).json.device.todayTokens, 300);
    const refused = await chat(capped, { device: 'dev-cap', content: 'one more' });
    assert.equal(refused.status, 429);
    assert.ok(Number(refused.headers.get('retry-after')) > 0);
    assert.equal((await refused.json()).error.message,
      '今天的免费额度（300 token）已经用完，Asia/Shanghai 零点后重置。想继续用，可以在设置里填入自己的 API Key。');
    const en = await chat(capped, { device: 'dev-cap', content: 'one more', headers: { 'Accept-Language': 'en' } });
    assert.match((await en.json()).error.message, /^Today's free allowance of 300 tokens is used up/);
    assert.equal((await chat(capped, { device: 'dev-other', content: 'q' })).status, 200, 'other devices go on');

    // two per minute per device, three per address
    for (const device of ['dev-r1', 'dev-r1']) assert.equal((await chat(rated, { device })).status, 200);
    const perDevice = await chat(rated, { device: 'dev-r1', headers: { 'Accept-Language': 'en' } });
    assert.equal(perDevice.status, 429);
    assert.match((await perDevice.json()).error.message, /from this device/);
    const perAddress = await chat(rated, { device: 'dev-r2', headers: { 'Accept-Language': 'en' } });
    assert.equal(perAddress.status, 429, 'the fourth request from 127.0.0.1');
    assert.match((await perAddress.json()).error.message, /network address/);
    // behind the trusted proxy (loopback) the forwarded client address counts
    const forwarded = await chat(rated, { device: 'dev-r3', headers: { 'X-Forwarded-For': '198.51.100.7' } });
    assert.equal(forwarded.status, 200);
  } finally {
    await capped.dispose();
    await rated.dispose();
  }
});

test('one log line per request, without message content, device ids or the key', { skip }, async () => {
  llm.script('chat', { events: card });
  await (await chat(relay, { device: 'device-id-in-log-check', content: 'MESSAGE-CONTENT-MARKER' })).text();
  await relay.waitLog(/POST \/v1\/chat\/completions 200 \d+ms dev=[0-9a-f]{8} tokens=150 cache=miss upstream=200/);
  const log = relay.log();
  assert.ok(!log.includes('MESSAGE-CONTENT-MARKER'));
  assert.ok(!log.includes('device-id-in-log-check'));
  assert.ok(!log.includes(UPSTREAM_KEY));
});

test('/metrics in the Prometheus text format, for the allowed addresses only', { skip }, async () => {
  const text = await (await fetch(`${relay.origin}/metrics`)).text();
  for (const name of ['vorlen_relay_requests_total{route="chat",status="200"}', 'vorlen_relay_tokens_charged_total',
    'vorlen_relay_cache_hits_total', 'vorlen_relay_open_streams', 'vorlen_relay_upstream_latency_seconds_bucket{le="+Inf"}']) {
    assert.ok(text.includes(name), name);
  }
  assert.match(text, /# TYPE vorlen_relay_requests_total counter/);
  const closed = await startRelay({ upstream: llm.base, settings: { metrics_allow: '10.0.0.0/8' } });
  try {
    const res = await fetch(`${closed.origin}/metrics`, { headers: { 'X-Forwarded-For': '10.1.1.1' } });
    assert.equal(res.status, 404, 'a forwarded header cannot open it');
  } finally {
    await closed.dispose();
  }
});

test('an HTTPS upstream is trusted through its certificate: with the configured CA it works, without it the chat fails cleanly', { skip }, async () => {
  const dir = await mkdtemp(join(tmpdir(), 'relay-tls-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', join(dir, 'key.pem'),
    '-out', join(dir, 'cert.pem'), '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
  { stdio: 'ignore' });
  const seen = [];
  const server = https.createServer({ key: await readFile(join(dir, 'key.pem')), cert: await readFile(join(dir, 'cert.pem')) }, (req, res) => {
    seen.push(req.headers.authorization);
    req.resume();
    // a failure with a declared length, as real providers send them
    if (seen.length === 2) {
      const body = JSON.stringify({ error: { message: 'invalid key' } });
      res.writeHead(401, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      return res.end(body);
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    return res.end(sseBody(card));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const upstream = `https://127.0.0.1:${server.address().port}/v1`;
  const trusting = await startRelay({ upstream, settings: { ca_file: join(dir, 'cert.pem'), cache_ttl: 0 } });
  const plain = await startRelay({ upstream });
  try {
    const ok = await chat(trusting, { device: 'dev-tls' });
    assert.equal(await ok.text(), sseBody(card));
    assert.equal(seen[0], `Bearer ${UPSTREAM_KEY}`);
    const refused = await chat(trusting, { device: 'dev-tls', content: 'second' });
    assert.equal(refused.status, 502, 'a 401 with a declared length is read and mapped');
    const untrusted = await chat(plain, { device: 'dev-tls', headers: { 'Accept-Language': 'en' } });
    assert.equal(untrusted.status, 502);
    assert.equal((await untrusted.json()).error.message, 'The relay cannot reach the model service; try again later.');
    assert.equal(seen.length, 2, 'no request reached a server the relay could not verify');
    await plain.waitLog(/upstream connect: .*certificate verify failed/);
  } finally {
    await trusting.dispose();
    await plain.dispose();
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
    await rm(dir, { recursive: true, force: true });
  }
});

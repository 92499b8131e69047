// The Redis meter store under real relays: two instances behind one Redis enforce one cap, and a
// Redis restart gives a clear error while it is away, then recovery, never a crash.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startFakeLlm, delta, usageChunk } from '../../tests/support/fake-llm.js';
import { startRelay, startRedis, relayPath, chat, health } from './support/relay.js';

const skip = relayPath() === null ? 'VORLEN_SKIP_RELAY=1' : false;
let llm;
let redis;

before(async () => {
  if (skip) return;
  llm = await startFakeLlm();
  redis = await startRedis();
});
after(async () => {
  await redis?.dispose();
  await llm?.close();
});

// A chat read to its end: the charge is committed before the stream's last chunk, so the counters
// a test reads next include it.
async function chatted(relay, opts) {
  const res = await chat(relay, opts);
  await res.text();
  return res.status;
}

const answer = (tokens = 150) => llm.script('chat', {
  events: [delta('### 定义\nx'), usageChunk({ prompt_tokens: tokens - 50, completion_tokens: 50, total_tokens: tokens }), '[DONE]'],
});

test('two relays sharing one Redis enforce one cap and one rate', { skip }, async () => {
  const settings = { store: redis.url, redis_prefix: 'shared:', token_cap: 300, device_rate: 4, cache_ttl: 0 };
  const a = await startRelay({ upstream: llm.base, settings });
  const b = await startRelay({ upstream: llm.base, settings });
  try {
    answer();
    assert.equal(await chatted(a, { device: 'dev-shared', content: 'one' }), 200);
    answer();
    assert.equal(await chatted(b, { device: 'dev-shared', content: 'two' }), 200);
    assert.equal((await health(a, 'dev-shared')).json.device.todayTokens, 300);
    assert.equal((await health(b, 'dev-shared')).json.device.todayTokens, 300);
    assert.equal(await chatted(a, { device: 'dev-shared', content: 'three' }), 429);
    assert.equal(await chatted(b, { device: 'dev-shared', content: 'three' }), 429, 'the cap is one, not one per relay');

    // four requests a minute per device, counted across both relays
    for (const relay of [a, b, a, b]) {
      answer(60); // four of these stay under the cap
      assert.equal(await chatted(relay, { device: 'dev-rate', content: `r${relay.port}` }), 200);
      llm.reset();
    }
    const fifth = await chat(b, { device: 'dev-rate', content: 'fifth', headers: { 'Accept-Language': 'en' } });
    assert.equal(fifth.status, 429);
    assert.match((await fifth.json()).error.message, /from this device/);
  } finally {
    await a.dispose();
    await b.dispose();
  }
});

test('a Redis restart under the relay: a clear error while it is away, then recovery, no crash', { skip }, async () => {
  const relay = await startRelay({ upstream: llm.base, settings: { store: redis.url, redis_prefix: 'restart:', cache_ttl: 0 } });
  try {
    answer();
    assert.equal(await chatted(relay, { device: 'dev-r', content: 'before' }), 200);

    await redis.stop();
    const during = await chat(relay, { device: 'dev-r', content: 'during', headers: { 'Accept-Language': 'en' } });
    assert.equal(during.status, 503);
    assert.equal(during.headers.get('retry-after'), '5');
    assert.equal((await during.json()).error.message, 'The relay\'s usage records are unavailable right now; try again shortly.');
    const h = await health(relay, 'dev-r');
    assert.equal(h.status, 503);
    assert.equal(h.json.ok, false);
    assert.equal((await health(relay, null)).json.ok, true, 'a bare probe still reaches the relay');
    await relay.waitLog(/meter store unavailable: redis/);
    assert.ok(relay.alive());

    await redis.start();
    answer();
    assert.equal(await chatted(relay, { device: 'dev-r', content: 'after' }), 200);
    assert.deepEqual((await health(relay, 'dev-r')).json.device, { todayTokens: 150, tokenCap: 200000 },
      'counting again (the test Redis keeps nothing across its restart)');
  } finally {
    await relay.dispose();
  }
});

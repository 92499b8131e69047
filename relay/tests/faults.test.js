// Faults around a relayed chat, each with the real vorlen-relay on loopback: the upstream breaks
// off, hangs or stalls; the client hangs up; the relay is stopped gracefully or killed under load.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { rm } from 'node:fs/promises';
import { startFakeLlm, delta, usageChunk, sseBody } from '../../tests/support/fake-llm.js';
import { startRelay, relayPath, chat, chatBody, health, waitFor, sleep } from './support/relay.js';

const skip = relayPath() === null ? 'VORLEN_SKIP_RELAY=1' : false;
let llm;
let relay;

before(async () => {
  if (skip) return;
  llm = await startFakeLlm();
  relay = await startRelay({
    upstream: llm.base,
    settings: { upstream_first_byte_timeout: 2, upstream_idle_timeout: 2, cache_ttl: 0 },
  });
});
after(async () => {
  await relay?.dispose();
  await llm?.close();
});
beforeEach(() => llm?.reset());

// Reads a streamed body to its end; gives the text and the error that ended it, if any.
async function readAll(res) {
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return { text, error: null };
      text += decoder.decode(value, { stream: true });
    }
  } catch (error) {
    return { text, error };
  }
}

// An upstream of the test's own that streams a piece every `gapMs` for `pieces` pieces and
// records when each request's connection closed. `padding` makes each piece that much longer;
// with `gapMs` 0 it writes as fast as the relay takes it.
async function slowUpstream({ pieces = 300, gapMs = 200, holdHead = false, padding = 0 } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const record = { closedAt: null, written: 0, ended: false };
    requests.push(record);
    req.resume();
    res.on('close', () => { record.closedAt = Date.now(); });
    if (holdHead) return;
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    res.flushHeaders();
    const tick = () => {
      if (res.destroyed) return;
      if (record.written === pieces) {
        record.ended = true;
        res.end(sseBody([usageChunk({ prompt_tokens: 10, completion_tokens: pieces, total_tokens: 10 + pieces }), '[DONE]']));
        return;
      }
      const flowing = res.write(sseBody([delta(`piece ${record.written} ${'x'.repeat(padding)}`)]));
      record.written += 1;
      if (!flowing) res.once('drain', tick);
      else setTimeout(tick, gapMs);
    };
    tick();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    async close() {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    },
  };
}

test('an upstream that breaks off mid-stream gives the client a broken stream, and what arrived is charged', { skip }, async () => {
  llm.script('chat', { events: [delta('part one '), delta('part two')], cut: true });
  const res = await chat(relay, { device: 'dev-cut', content: 'cut' });
  assert.equal(res.status, 200);
  const { text, error } = await readAll(res);
  assert.ok(error, 'the stream must not look complete');
  assert.ok(text.includes('part two'));
  assert.match(text, /"error":\{"message":"与模型服务的连接中断了，回答不完整。"\}/);
  await relay.waitLog(/upstream broke off mid-stream/);
  // prompt: 13 + 4 ("cut" is one token plus 4 for the message); answer "part one part two": 17 bytes
  assert.equal((await health(relay, 'dev-cut')).json.device.todayTokens, 13 + 5 + 5);
});

test('a client that hangs up cancels the upstream request at once, mid-stream or before the answer began', { skip }, async () => {
  const upstream = await slowUpstream();
  const own = await startRelay({ upstream: upstream.base, settings: { cache_ttl: 0 } });
  try {
    const ac = new AbortController();
    const res = await chat(own, { device: 'dev-hangup', signal: ac.signal });
    const reader = res.body.getReader();
    await reader.read();
    ac.abort();
    // The upstream would stream for another minute; the relay must drop it now.
    await waitFor(() => upstream.requests[0].closedAt, { timeout: 10000, what: 'the upstream request to close' });
    assert.ok(upstream.requests[0].written < 300 && !upstream.requests[0].ended);
    await own.waitLog(/client left mid-stream/);
    assert.ok((await health(own, 'dev-hangup')).json.device.todayTokens > 0, 'what was received is charged');

    const held = await slowUpstream({ holdHead: true });
    const early = await startRelay({ upstream: held.base });
    try {
      const ac2 = new AbortController();
      const pending = chat(early, { device: 'dev-early', signal: ac2.signal }).catch((e) => e);
      await waitFor(() => held.requests.length === 1, { what: 'the upstream request' });
      ac2.abort();
      await pending;
      await waitFor(() => held.requests[0].closedAt, { timeout: 10000, what: 'the held upstream request to close' });
    } finally {
      await early.dispose();
      await held.close();
    }
  } finally {
    await own.dispose();
    await upstream.close();
  }
});

test('a client that stops reading is cut off after the idle limit, and the upstream request with it', { skip }, async () => {
  const upstream = await slowUpstream({ pieces: 1e6, gapMs: 0, padding: 16384 });
  const own = await startRelay({ upstream: upstream.base, settings: { cache_ttl: 0, upstream_idle_timeout: 2 } });
  const socket = net.connect(own.port, '127.0.0.1');
  try {
    const body = chatBody('never read');
    socket.write(`POST /v1/chat/completions HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n`
      + `X-Device-Id: dev-stuck\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    let head = '';
    await new Promise((resolve) => {
      socket.on('data', (d) => {
        head += d;
        if (head.includes('\r\n\r\n')) {
          socket.pause(); // from here on this client reads nothing
          resolve();
        }
      });
    });
    assert.match(head, /^HTTP\/1.1 200/);
    // The relay's buffers towards the client fill up, its write waits, and the idle limit ends it.
    await waitFor(() => upstream.requests[0].closedAt, { timeout: 20000, what: 'the upstream request to close' });
    assert.equal(upstream.requests[0].ended, false);
    await own.waitLog(/POST \/v1\/chat\/completions 200 .*client left mid-stream/);
    assert.doesNotMatch(own.log(), /upstream stalled/);
    assert.ok(own.alive());
  } finally {
    socket.destroy();
    await own.dispose();
    await upstream.close();
  }
});

test('an upstream that never answers, or stalls mid-stream, runs into the time limits', { skip }, async () => {
  llm.script('chat', { hold: true });
  const hung = await chat(relay, { device: 'dev-hang', content: 'hang', headers: { 'Accept-Language': 'en' } });
  assert.equal(hung.status, 504);
  assert.equal((await hung.json()).error.message, 'The model service did not answer in time; try again later.');

  llm.script('chat', { events: [delta('begins then stops')], stall: true });
  const stalled = await chat(relay, { device: 'dev-stall', content: 'stall' });
  assert.equal(stalled.status, 200);
  const { text, error } = await readAll(stalled);
  assert.ok(error, 'a stalled stream ends broken');
  assert.ok(text.includes('begins then stops'));
  await relay.waitLog(/upstream stalled mid-stream/);
  assert.ok(relay.alive());
});

test('SIGTERM: no new connections, open streams finish, then the relay exits', { skip }, async () => {
  const upstream = await slowUpstream({ pieces: 8, gapMs: 150 });
  const own = await startRelay({ upstream: upstream.base, settings: { shutdown_grace: 20 } });
  try {
    const res = await chat(own, { device: 'dev-drain' });
    const reader = res.body.getReader();
    await reader.read();
    process.kill(own.pid, 'SIGTERM');
    await own.waitLog(/stopping: 1 open streams/);
    await assert.rejects(new Promise((resolve, reject) => {
      const s = net.connect(own.port, '127.0.0.1', () => { s.destroy(); resolve(); });
      s.on('error', reject);
    }), /ECONNREFUSED/, 'the listener is closed');
    let text = '';
    const decoder = new TextDecoder();
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
    }
    assert.ok(text.includes('piece 7') && text.includes('[DONE]'), 'the open stream finished');
    assert.deepEqual(await own.exited, { code: 0, signal: null });
  } finally {
    await own.dispose();
    await upstream.close();
  }

  // A stream that outlives the grace time is cut.
  const endless = await slowUpstream();
  const short = await startRelay({ upstream: endless.base, settings: { shutdown_grace: 1 } });
  try {
    const res = await chat(short, { device: 'dev-cut-off' });
    const body = readAll(res);
    await waitFor(() => endless.requests[0]?.written > 1, { what: 'the stream to flow' });
    process.kill(short.pid, 'SIGTERM');
    assert.ok((await body).error, 'cut off');
    assert.deepEqual(await short.exited, { code: 0, signal: null });
    await waitFor(() => endless.requests[0].closedAt, { what: 'the upstream request to close' });
  } finally {
    await short.dispose();
    await endless.close();
  }
});

test('killed with SIGKILL under load and restarted: no committed charge is lost and caps still hold', { skip }, async () => {
  const settings = { token_cap: 900, cache_ttl: 0, device_rate: 0, address_rate: 0 };
  const first = await startRelay({ upstream: llm.base, settings });
  const dir = first.dir;
  const devices = ['dev-k1', 'dev-k2', 'dev-k3'];
  const completed = Object.fromEntries(devices.map((d) => [d, 0]));
  const started = Object.fromEntries(devices.map((d) => [d, 0]));
  let stop = false;
  // Every chat costs 150 tokens (the fake's usage); a few pieces apart so some are in flight.
  const worker = async (device, n) => {
    for (let i = 0; !stop; i++) {
      llm.script('chat', { events: [delta('a'), delta('b'), usageChunk({ prompt_tokens: 100, completion_tokens: 50, total_tokens: 150 }), '[DONE]'], gapMs: 15 });
      started[device] += 1;
      try {
        const res = await chat(first, { device, content: `${device} ${n} ${i}` });
        if (res.status !== 200) {
          await res.text();
          started[device] -= 1;
          if (res.status === 429) return;
          continue;
        }
        const { error } = await readAll(res);
        if (!error) completed[device] += 1;
      } catch {
        return; // the relay is gone
      }
    }
  };
  const workers = devices.flatMap((d) => [worker(d, 0), worker(d, 1)]);
  await waitFor(() => completed['dev-k1'] >= 6 && completed['dev-k2'] >= 2, { timeout: 60000, what: 'load to build up' });
  await first.kill9();
  stop = true;
  await Promise.all(workers);

  const second = await startRelay({ upstream: llm.base, settings, dir });
  try {
    for (const d of devices) {
      const today = (await health(second, d)).json.device.todayTokens;
      assert.ok(today >= completed[d] * 150, `${d}: ${today} tokens kept, ${completed[d]} chats completed`);
      assert.ok(today <= started[d] * 150, `${d}: ${today} tokens for ${started[d]} chats started`);
    }
    // dev-k1 used its 900 tokens before the kill: still refused after the restart
    assert.equal((await chat(second, { device: 'dev-k1', content: 'after restart' })).status, 429);
  } finally {
    await second.dispose();
    await rm(dir, { recursive: true, force: true });
  }
});

// Hostile requests against the real vorlen-relay: oversized bodies and headers, malformed JSON,
// missing or huge device ids, clients that dribble their request. Each is refused, and the
// relay's memory stays bounded while it happens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { startFakeLlm } from '../../tests/support/fake-llm.js';
import { startRelay, relayPath, chat, chatBody, health, waitFor, sleep } from './support/relay.js';

const skip = relayPath() === null ? 'VORLEN_SKIP_RELAY=1' : false;
let llm;
let relay;

before(async () => {
  if (skip) return;
  llm = await startFakeLlm();
  relay = await startRelay({ upstream: llm.base, settings: { request_timeout: 2, max_body_bytes: '64k' } });
});
after(async () => {
  await relay?.dispose();
  await llm?.close();
});

// Sends raw bytes and gives back the whole answer once the relay closes the connection.
function raw(port, bytes, { keepSending } = {}) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1');
    let got = '';
    s.on('data', (d) => { got += d; });
    s.on('close', () => resolve(got));
    s.on('error', (e) => (e.code === 'ECONNRESET' || e.code === 'EPIPE' ? resolve(got) : reject(e)));
    s.write(bytes);
    keepSending?.(s);
  });
}

const statusOf = (answer) => Number(/^HTTP\/1\.1 (\d+)/.exec(answer)?.[1]);

test('bodies beyond the limit are refused without being read', { skip }, async () => {
  // declared: refused at the head, before a byte of the 100 MB arrives
  const declared = await raw(relay.port, 'POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nX-Device-Id: d\r\n'
    + 'Content-Type: application/json\r\nContent-Length: 104857600\r\n\r\n{"messages":');
  assert.equal(statusOf(declared), 413);
  assert.match(declared, /"error":\{"message":"请求内容太大（上限 64 KB）。"\}/);
  // chunked: refused once the limit is passed
  const chunk = `${(16 * 1024).toString(16)}\r\n${'x'.repeat(16 * 1024)}\r\n`;
  const chunked = await raw(relay.port, 'POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nX-Device-Id: d\r\n'
    + 'Transfer-Encoding: chunked\r\n\r\n', {
    keepSending: (s) => {
      const timer = setInterval(() => { if (!s.destroyed) s.write(chunk); else clearInterval(timer); }, 5);
      s.on('close', () => clearInterval(timer));
    },
  });
  assert.equal(statusOf(chunked), 413);
});

test('malformed JSON, bad messages, missing or huge device ids and oversized headers are refused', { skip }, async () => {
  const en = { 'Accept-Language': 'en' };
  const cases = [
    [{ body: '{"messages": [', headers: en }, 400, 'The request body is not valid JSON.'],
    [{ body: '[1,2]', headers: en }, 400, 'The request body is not valid JSON.'],
    [{ body: JSON.stringify({ messages: [] }), headers: en }, 400, 'The request carries no valid conversation (messages).'],
    [{ body: JSON.stringify({ messages: [{ role: 'tool', content: 'x' }] }), headers: en }, 400, 'The request carries no valid conversation (messages).'],
    [{ body: JSON.stringify({ messages: [{ role: 'user', content: 42 }] }), headers: en }, 400, 'The request carries no valid conversation (messages).'],
    [{ device: null, headers: en }, 400, 'The request carries no device id; reopen the app and try again.'],
    [{ device: '', headers: en }, 400, 'The request carries no device id; reopen the app and try again.'],
    [{ device: 'x'.repeat(200), headers: en }, 400, 'The device id is not valid.'],
    [{ device: 'dev id with spaces', headers: en }, 400, 'The device id is not valid.'],
    // a head too large to read is answered in the default language
    [{ device: 'x'.repeat(20000), headers: en }, 431, '请求头太大。'],
  ];
  for (const [request, status, message] of cases) {
    const res = await chat(relay, request);
    assert.equal(res.status, status, JSON.stringify(request).slice(0, 80));
    assert.equal((await res.json()).error.message, message);
  }
  assert.equal(llm.requests.filter((r) => r.route === 'chat').length, 0, 'nothing reached the upstream');
  assert.equal((await fetch(`${relay.base}/nowhere`)).status, 404);
  assert.equal((await fetch(`${relay.base}/chat/completions`)).status, 405);
});

test('clients that dribble their request are cut off, and memory stays bounded under abuse', { skip }, async () => {
  const idle = await relay.status();
  // 150 slowloris connections, one header byte every 200 ms, never finishing
  const dribblers = [];
  for (let i = 0; i < 150; i++) {
    dribblers.push(new Promise((resolve) => {
      const s = net.connect(relay.port, '127.0.0.1');
      const line = `GET /v1/health HTTP/1.1\r\nHost: x\r\nX-Slow-${i}: ${'a'.repeat(1000)}`;
      let at = 0;
      const timer = setInterval(() => { if (at < line.length) s.write(line[at++]); }, 200);
      s.on('close', () => { clearInterval(timer); resolve(at); });
      s.on('error', () => {});
    }));
  }
  // 60 uploads that run into the body limit at once
  const uploads = [];
  for (let i = 0; i < 60; i++) {
    uploads.push(raw(relay.port, 'POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nX-Device-Id: d\r\n'
      + 'Transfer-Encoding: chunked\r\n\r\n', {
      keepSending: (s) => {
        const piece = `4000\r\n${'y'.repeat(0x4000)}\r\n`;
        const timer = setInterval(() => { if (!s.destroyed) s.write(piece); }, 2);
        s.on('close', () => clearInterval(timer));
      },
    }));
  }
  let peak = 0;
  const sampler = setInterval(async () => { peak = Math.max(peak, (await relay.status().catch(() => idle)).rssKb); }, 100);
  try {
    // the relay still answers others meanwhile
    assert.equal((await health(relay, 'dev-alive')).status, 200);
    const answers = await Promise.all(uploads);
    assert.ok(answers.every((a) => statusOf(a) === 413));
    const sent = await Promise.all(dribblers);
    // cut after the 2 s request limit: far fewer than all 1000+ header bytes got through
    assert.ok(sent.every((n) => n < 100), `bytes sent before the cut: ${Math.max(...sent)}`);
  } finally {
    clearInterval(sampler);
  }
  const grown = peak - idle.rssKb;
  assert.ok(grown < 48 * 1024, `RSS grew by ${grown} KB under abuse`);
  assert.ok(relay.alive());
});

// The page's side of the shell's model-server route: the records of the shell's stream become a
// Response, whatever the network's chunking; failures read as fetch's own network failure; and
// giving up on the body closes the route's stream (which ends the server's request).
import test from 'node:test';
import assert from 'node:assert/strict';
import { upstreamFetch, upstreamRoute } from '../llm/upstream.js';
import { platform } from '../llm/platform.js';

const enc = new TextEncoder();
const bytes = (...parts) => {
  const all = parts.map((p) => (typeof p === 'string' ? enc.encode(p) : p));
  const out = new Uint8Array(all.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of all) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const head = (info) => `H${JSON.stringify(info)}\n`;
const data = (text) => {
  const b = enc.encode(text);
  return bytes(`D${b.length.toString(16)}\n`, b);
};
const fail = (info) => `X${JSON.stringify(info)}\n`;

// globalThis.fetch answering the route with `whole` cut at `cuts`; records the call. `open`: the
// stream then stays open without sending more, as a silent server leaves it.
function stubFetch(t, whole, cuts = [], { open = false } = {}) {
  const calls = [];
  let cancelled = false;
  const saved = globalThis.fetch;
  globalThis.fetch = async (url, init) => {
    calls.push({ url, init });
    const edges = [0, ...cuts, whole.length];
    let i = 0;
    const body = new ReadableStream({
      pull(controller) {
        if (i + 1 >= edges.length) return open ? new Promise(() => {}) : controller.close();
        controller.enqueue(whole.slice(edges[i], edges[i + 1]));
        i += 1;
      },
      cancel() {
        cancelled = true;
      },
    });
    return new Response(body, { status: 200 });
  };
  t.after(() => {
    globalThis.fetch = saved;
  });
  return { calls, cancelled: () => cancelled };
}

const OK = bytes(
  head({ status: 200, statusText: 'OK', headers: { 'Content-Type': 'text/event-stream' } }),
  data('data: {"a":"墨"}\n\n'),
  data('data: [DONE]\n\n'),
  'E\n',
);

test('the records become a Response, however the stream is cut', async (t) => {
  const cutsOf = [
    [],
    ...Array.from({ length: OK.length - 1 }, (_, i) => [i + 1]),
    Array.from({ length: OK.length - 1 }, (_, i) => i + 1),
  ];
  for (const cuts of cutsOf) {
    const saved = globalThis.fetch;
    stubFetch({ after: () => {} }, OK, cuts);
    try {
      const res = await upstreamFetch('/~upstream', 'http://127.0.0.1:11434/v1/chat/completions', { method: 'POST' });
      assert.equal(res.status, 200);
      assert.equal(res.statusText, 'OK');
      assert.equal(res.headers.get('content-type'), 'text/event-stream');
      assert.equal(await res.text(), 'data: {"a":"墨"}\n\ndata: [DONE]\n\n', `cut at ${cuts}`);
    } finally {
      globalThis.fetch = saved;
    }
  }
});

test('the request goes to the route with the address, method, headers, body and signal', async (t) => {
  const { calls } = stubFetch(t, OK);
  const signal = new AbortController().signal;
  const headers = { 'Content-Type': 'application/json', Authorization: 'Bearer sk-1' };
  await upstreamFetch('/~upstream', 'https://api.example.test/v1/chat/completions?x=1&y=2', {
    method: 'POST',
    headers,
    body: '{}',
    signal,
  });
  assert.equal(calls[0].url, '/~upstream?url=https%3A%2F%2Fapi.example.test%2Fv1%2Fchat%2Fcompletions%3Fx%3D1%26y%3D2');
  assert.deepEqual(calls[0].init, { method: 'POST', headers, body: '{}', signal, cache: 'no-store' });
});

test('failures read as a network failure of fetch; a cut-off answer is never complete', async (t) => {
  const cases = [
    [
      'refused by the shell',
      bytes(fail({ message: 'refused: GET /admin is not a model-service path', refused: true })),
      'refused: GET /admin is not a model-service path',
      true,
    ],
    [
      'no connection',
      bytes(fail({ message: 'Failed to connect to 127.0.0.1 port 11434' })),
      'Failed to connect to 127.0.0.1 port 11434',
      undefined,
    ],
    ['nothing at all', bytes(), 'the answer was cut off', undefined],
    [
      'a status no Response can carry',
      bytes(head({ status: 101, headers: {} }), 'E\n'),
      'no usable answer (status 101)',
      undefined,
    ],
    ['not records', bytes('<html>\n'), 'malformed answer from the shell', undefined],
  ];
  for (const [name, whole, message, refused] of cases) {
    const saved = globalThis.fetch;
    stubFetch({ after: () => {} }, whole);
    try {
      await assert.rejects(upstreamFetch('/~upstream', 'http://127.0.0.1:11434/v1/models'), (e) => {
        assert.ok(e instanceof TypeError, name);
        assert.equal(e.message, message, name);
        assert.equal(e.refused, refused, name);
        return true;
      });
    } finally {
      globalThis.fetch = saved;
    }
  }
  for (const [name, tail] of [
    ['cut off', ''],
    ['failed on the way', fail({ message: 'Recv failure: Connection reset by peer' })],
  ]) {
    const saved = globalThis.fetch;
    stubFetch({ after: () => {} }, bytes(head({ status: 200, headers: {} }), data('data: {}\n\n'), tail));
    try {
      const res = await upstreamFetch('/~upstream', 'http://127.0.0.1:11434/v1/chat/completions');
      const reader = res.body.getReader();
      assert.equal(new TextDecoder().decode((await reader.read()).value), 'data: {}\n\n', name);
      await assert.rejects(reader.read(), TypeError, name);
    } finally {
      globalThis.fetch = saved;
    }
  }
});

test('statuses and headers as the server gave them, within what a Response can hold', async (t) => {
  stubFetch(t, bytes(head({ status: 204, statusText: 'No Content', headers: {} }), 'E\n'));
  const empty = await upstreamFetch('/~upstream', 'http://127.0.0.1:1/v1/models');
  assert.equal(empty.status, 204);
  assert.equal(empty.body, null);
  const saved = globalThis.fetch;
  stubFetch(
    { after: () => {} },
    bytes(
      head({ status: 429, statusText: 'Zu viele – 请求', headers: { 'Retry-After': '3', 'X-Bad': '墨' } }),
      data('{"error":"slow"}'),
      'E\n',
    ),
  );
  try {
    const res = await upstreamFetch('/~upstream', 'http://127.0.0.1:1/v1/models');
    assert.equal(res.status, 429);
    assert.equal(res.statusText, '');
    assert.equal(res.headers.get('retry-after'), '3');
    assert.equal(res.headers.get('x-bad'), null);
    assert.deepEqual(await res.json(), { error: 'slow' });
  } finally {
    globalThis.fetch = saved;
  }
});

test("giving up on the body closes the route's stream at once, also while the server is silent", async (t) => {
  const stub = stubFetch(t, bytes(head({ status: 200, headers: {} }), data('a')), [], { open: true });
  const res = await upstreamFetch('/~upstream', 'http://127.0.0.1:11434/v1/chat/completions');
  const reader = res.body.getReader();
  assert.equal(new TextDecoder().decode((await reader.read()).value), 'a');
  const waiting = reader.read(); // for a server that says nothing more
  reader.cancel();
  assert.equal((await waiting).done, true);
  for (let i = 0; i < 10 && !stub.cancelled(); i++) await new Promise((resolve) => setImmediate(resolve));
  assert.equal(stub.cancelled(), true);
});

test('model requests take the route only in the shell, and only for web addresses', async (t) => {
  const seen = [];
  const savedFetch = globalThis.fetch;
  const savedBridge = globalThis.shellBridge;
  globalThis.fetch = async (url) => {
    seen.push(String(url));
    return new Response(bytes(head({ status: 200, headers: {} }), 'E\n'));
  };
  t.after(() => {
    globalThis.fetch = savedFetch;
    globalThis.shellBridge = savedBridge;
  });

  delete globalThis.shellBridge;
  assert.equal(upstreamRoute(), null);
  await platform.fetch('http://127.0.0.1:11434/v1/models');
  globalThis.shellBridge = { upstream: 'vorlen://elsewhere' };
  assert.equal(upstreamRoute(), null, "only a path of the page's own origin");
  globalThis.shellBridge = { upstream: '/~upstream' };
  await platform.fetch('https://api.example.test/v1/models');
  await platform.fetch('/index.html');
  assert.deepEqual(seen, [
    'http://127.0.0.1:11434/v1/models',
    '/~upstream?url=https%3A%2F%2Fapi.example.test%2Fv1%2Fmodels',
    '/index.html',
  ]);
});

// The relay's page fetch against pages served on loopback by this test. One relay keeps the
// default policy (every local, private and reserved address refused); the other is allowed
// 127.0.0.1 only, the way an operator allows an intranet, so the test pages can be read.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { startFakeLlm } from '../../tests/support/fake-llm.js';
import { startRelay, relayPath } from './support/relay.js';

const skip = relayPath() === null ? 'VORLEN_SKIP_RELAY=1' : false;
let llm;
let site;
let hits;
let strict;
let allowed;

const ARTICLE = `<!doctype html><html><head><title>The reading lamp | Example News</title>
<script>window.tracker = 'TRACKER-SCRIPT';</script><style>body { color: #333 }</style></head>
<body><header><nav><a href="/">Home</a> <a href="/world">NAV-WORLD</a></nav></header>
<main><article><h1>The reading lamp</h1>
<p>A good lamp throws light on the page, not into the reader's eyes, and it stays out of the way.</p>
<p>Second paragraph: warm light, a heavy base, and a switch within reach, which is all it needs.</p>
</article></main>
<aside class="related"><p>RELATED-LINKS about other lamps and other things, many of them, really.</p></aside>
<footer><p>FOOTER-COPYRIGHT, all rights reserved, since forever, by everyone.</p></footer></body></html>`;

const gbk = (text) => execFileSync('iconv', ['-f', 'UTF-8', '-t', 'GBK'], { input: text });
const CHINESE = '检索增强生成先检索资料，再让模型据此作答，答案因此有据可查。';

function route(req, res) {
  hits.push(req.url);
  const url = new URL(req.url, 'http://x');
  const send = (status, type, body, headers = {}) => {
    res.writeHead(status, { 'Content-Type': type, ...headers });
    res.end(body);
  };
  switch (url.pathname) {
    case '/article': return send(200, 'text/html; charset=utf-8', ARTICLE);
    case '/plain': return send(200, 'text/plain', 'Line one\r\nline two\r\n\r\n\r\nNext paragraph.\n');
    case '/gbk-header':
      return send(200, 'text/html; charset=GBK', Buffer.concat([Buffer.from('<html><body><p>'), gbk(CHINESE), Buffer.from('</p></body></html>')]));
    case '/gbk-meta':
      return send(200, 'text/html', Buffer.concat([Buffer.from('<html><head><meta charset="gb2312"><title>'), gbk('标题'),
        Buffer.from('</title></head><body><p>'), gbk(CHINESE), Buffer.from('</p></body></html>')]));
    case '/pdf': return send(200, 'application/pdf', '%PDF-1.4\n%âãÏÓ\n1 0 obj << >> endobj\n');
    case '/empty': return send(200, 'text/html', '<html><head><script>x()</script></head><body><nav>menu</nav></body></html>');
    case '/missing': return send(404, 'text/html', '<p>not here</p>');
    case '/to-private': return send(302, 'text/html', '', { Location: 'http://10.0.0.1/admin' });
    case '/to-metadata': return send(301, 'text/html', '', { Location: 'http://169.254.169.254/latest/meta-data/' });
    case '/huge-declared':
      res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Length': String(50 * 1024 * 1024) });
      res.write('<html><body>');
      return undefined; // never sends the rest: the head alone must be enough to refuse
    case '/huge': {
      // 50 MB without a declared length, written as fast as the relay takes it
      res.writeHead(200, { 'Content-Type': 'text/html' });
      const block = Buffer.alloc(64 * 1024, '<p>filler text for a page far too large</p>\n');
      let left = 800;
      const pump = () => {
        while (left > 0) {
          left -= 1;
          if (!res.write(block)) return res.once('drain', pump);
        }
        return res.end();
      };
      res.on('error', () => {});
      return pump();
    }
    case '/trickle': {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      const timer = setInterval(() => res.write('<'), 300);
      res.on('close', () => clearInterval(timer));
      return undefined;
    }
    default: {
      const chain = /^\/chain\/(\d+)$/.exec(url.pathname);
      if (chain) {
        const n = Number(chain[1]);
        return n === 0 ? send(200, 'text/html', ARTICLE) : send(302, 'text/html', '', { Location: `/chain/${n - 1}` });
      }
      return send(404, 'text/plain', 'no');
    }
  }
}

before(async () => {
  if (skip) return;
  hits = [];
  site = http.createServer(route);
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  llm = await startFakeLlm();
  strict = await startRelay({ upstream: llm.base, settings: { fetch_hosts: 'inward.test=127.0.0.1' } });
  allowed = await startRelay({
    upstream: llm.base,
    settings: { fetch_allow: '127.0.0.1/32', fetch_hosts: 'news.test=127.0.0.1', fetch_timeout: 3 },
  });
});
after(async () => {
  await strict?.dispose();
  await allowed?.dispose();
  await llm?.close();
  site?.closeAllConnections();
  await new Promise((r) => (site ? site.close(r) : r()));
});

const port = () => site.address().port;

async function fetchPage(relay, url, { lang = 'en', device = 'dev-fetch' } = {}) {
  const res = await fetch(`${relay.base}/fetch?url=${encodeURIComponent(url)}`, {
    headers: { 'X-Device-Id': device, 'Accept-Language': lang },
  });
  return { status: res.status, json: await res.json() };
}

test('by default every local, private, link-local, multicast, reserved and mapped address is refused, before any connection', { skip }, async () => {
  const p = port();
  const refused = [
    `http://127.0.0.1:${p}/article`,
    `http://localhost:${p}/article`, // a name the system resolves to 127.0.0.1
    `http://inward.test:${p}/article`, // a name the relay's own table maps to 127.0.0.1
    `http://[::1]:${p}/article`,
    `http://2130706433:${p}/article`, // 127.0.0.1 written as one number
    `http://0x7f.0.0.1:${p}/article`,
    `http://0.0.0.0:${p}/article`,
    `http://[::ffff:127.0.0.1]:${p}/article`,
    'http://10.0.0.1/', 'http://172.16.0.1/', 'http://192.168.1.1/', 'http://100.64.0.1/',
    'http://169.254.169.254/latest/meta-data/', 'http://[fe80::1]/', 'http://[fd00::1]/',
    'http://224.0.0.1/', 'http://[ff02::1]/', 'http://240.0.0.1/', 'http://198.18.0.1/', 'http://192.0.2.1/',
  ];
  hits.length = 0;
  for (const url of refused) {
    const { status, json } = await fetchPage(strict, url);
    assert.equal(status, 403, url);
    assert.match(json.error.message, /^For safety the relay does not read pages on local, private or reserved addresses/, url);
  }
  assert.deepEqual(hits, [], 'no refused address was ever contacted');
  const zh = await fetchPage(strict, `http://localhost:${p}/article`, { lang: 'zh-CN' });
  assert.equal(zh.json.error.message, '出于安全考虑，中继不读取本机、内网或保留地址上的网页（localhost）。');
});

test('an allowed address is read: the article\'s paragraphs come back, scripts, navigation and footers do not', { skip }, async () => {
  const { status, json } = await fetchPage(allowed, `http://news.test:${port()}/article`);
  assert.equal(status, 200);
  assert.equal(json.url, `http://news.test:${port()}/article`);
  assert.equal(json.title, 'The reading lamp | Example News');
  assert.equal(json.text, 'The reading lamp\n\n'
    + 'A good lamp throws light on the page, not into the reader\'s eyes, and it stays out of the way.\n\n'
    + 'Second paragraph: warm light, a heavy base, and a switch within reach, which is all it needs.');
  assert.equal(json.chars, [...json.text].length);
  for (const gone of ['TRACKER', 'NAV-WORLD', 'RELATED-LINKS', 'FOOTER-COPYRIGHT', 'color']) assert.ok(!json.text.includes(gone), gone);

  const plain = await fetchPage(allowed, `http://127.0.0.1:${port()}/plain`);
  assert.equal(plain.json.text, 'Line one\nline two\n\nNext paragraph.');
  // the allowance is for 127.0.0.1 alone
  assert.equal((await fetchPage(allowed, `http://[::1]:${port()}/article`)).status, 403);
});

test('GBK pages, declared in the header or in a meta tag, come back as UTF-8', { skip }, async () => {
  const header = await fetchPage(allowed, `http://127.0.0.1:${port()}/gbk-header`);
  assert.equal(header.status, 200);
  assert.equal(header.json.text, CHINESE);
  const meta = await fetchPage(allowed, `http://127.0.0.1:${port()}/gbk-meta`);
  assert.equal(meta.json.text, CHINESE);
  assert.equal(meta.json.title, '标题');
  assert.equal(meta.json.chars, [...CHINESE].length);
});

test('redirects are followed and checked again: to a private address refused, more than five refused', { skip }, async () => {
  const base = `http://127.0.0.1:${port()}`;
  hits.length = 0;
  assert.equal((await fetchPage(allowed, `${base}/to-private`)).status, 403);
  assert.equal((await fetchPage(allowed, `${base}/to-metadata`)).status, 403);
  assert.deepEqual(hits, ['/to-private', '/to-metadata'], 'the redirect targets were never contacted');
  const five = await fetchPage(allowed, `${base}/chain/5`);
  assert.equal(five.status, 200);
  assert.equal(five.json.url, `${base}/chain/0`);
  const six = await fetchPage(allowed, `${base}/chain/6`);
  assert.equal(six.status, 422);
  assert.equal(six.json.error.message, 'The page redirected too many times (more than 5).');
});

test('a PDF is refused as an unusable type, an empty page as unreadable, a missing one as missing', { skip }, async () => {
  const base = `http://127.0.0.1:${port()}`;
  const pdf = await fetchPage(allowed, `${base}/pdf`);
  assert.equal(pdf.status, 415);
  assert.equal(pdf.json.error.message, 'Only web pages and plain text can be read; this address gives application/pdf.');
  const empty = await fetchPage(allowed, `${base}/empty`, { lang: 'zh' });
  assert.equal(empty.status, 422);
  assert.equal(empty.json.error.message, '这个网页里没有找到可读的正文。');
  const missing = await fetchPage(allowed, `${base}/missing`);
  assert.equal(missing.status, 422);
  assert.equal(missing.json.error.message, 'The site answered with an error (HTTP 404).');
  const bad = await fetchPage(allowed, 'ftp://127.0.0.1/file');
  assert.equal(bad.status, 400);
});

test('a 50 MB page is refused at the size cap, and a trickling page at the time limit', { skip }, async () => {
  const base = `http://127.0.0.1:${port()}`;
  const before = await allowed.status();
  for (const path of ['/huge-declared', '/huge']) {
    const { status, json } = await fetchPage(allowed, `${base}${path}`);
    assert.equal(status, 413, path);
    assert.equal(json.error.message, 'The page is larger than 3 MB; the relay does not read pages that large.');
  }
  const grown = (await allowed.status()).rssKb - before.rssKb;
  assert.ok(grown < 32 * 1024, `RSS grew by ${grown} KB reading a 50 MB page`);
  const trickle = await fetchPage(allowed, `${base}/trickle`);
  assert.equal(trickle.status, 504);
  assert.equal(trickle.json.error.message, 'The page did not finish loading within 3 seconds.');
});

test('fetches count against the device rate and need a device id', { skip }, async () => {
  const limited = await startRelay({ upstream: llm.base, settings: { device_rate: 1, fetch_allow: '127.0.0.1/32' } });
  try {
    const url = `http://127.0.0.1:${port()}/plain`;
    assert.equal((await fetchPage(limited, url, { device: 'dev-once' })).status, 200);
    assert.equal((await fetchPage(limited, url, { device: 'dev-once' })).status, 429);
    const none = await fetch(`${limited.base}/fetch?url=${encodeURIComponent(url)}`);
    assert.equal(none.status, 400);
  } finally {
    await limited.dispose();
  }
});

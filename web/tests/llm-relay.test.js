// The model layer through the real relay: the app's own client code (streamTerm, translation,
// extraction, page fetch, usage) against vorlen-relay on loopback in front of the project's fake
// provider. VORLEN_RELAY names the binary (scripts/test.sh sets it); VORLEN_SKIP_RELAY=1 skips.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  streamTerm,
  translateFields,
  extractTerms,
  fetchArticle,
  fetchUsage,
  isAccurateUsage,
  relayPick,
  LLMError,
  ERR,
} from '../llm/client.js';
import { startFakeLlm, closedPort, delta, usageChunk } from '../../tests/support/fake-llm.js';
import { startRelay, relayPath, UPSTREAM_KEY } from '../../relay/tests/support/relay.js';

const skip = relayPath() === null ? 'VORLEN_SKIP_RELAY=1' : false;
let llm;
let relay;
let site;

const PAGE =
  '<html><head><title>Lamp</title><script>SCRIPT()</script></head><body><nav>NAV</nav>' +
  "<article><p>A good lamp throws light on the page, not into the reader's eyes, and stays out of the way.</p>" +
  '<p>Warm light, a heavy base and a switch within reach are all it needs, really.</p></article></body></html>';

test.before(async () => {
  if (skip) return;
  llm = await startFakeLlm();
  site = http.createServer((req, res) => {
    if (req.url === '/lamp') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(PAGE);
    } else {
      res.writeHead(200, { 'Content-Type': 'application/pdf' });
      res.end('%PDF-1.4');
    }
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  relay = await startRelay({
    upstream: llm.base,
    settings: { token_cap: 1000, fetch_allow: '127.0.0.1/32', upstream_first_byte_timeout: 2 },
  });
});
test.after(async () => {
  await relay?.dispose();
  await llm?.close();
  site?.closeAllConnections();
  await new Promise((r) => (site ? site.close(r) : r()));
});
test.beforeEach(() => {
  llm?.reset();
  relayPick.base = '';
  relayPick.at = 0;
});

const proxy = (deviceId, extra = {}) => ({
  keyMode: 'proxy',
  relayUrl: relay.base,
  relayFallbacks: [],
  deviceId,
  ...extra,
});
const category = { id: 'term', promptZh: '### 定义\n一句话\n\n### 通俗解释\n说人话', promptEn: '### Definition\nx' };
const card = (usage) => ({
  events: [
    delta('### 定义\n检索增强生成，'),
    delta('先检索再生成。\n\n'),
    delta('### 通俗解释\n开卷考试。'),
    usageChunk(usage),
    '[DONE]',
  ],
  gapMs: 30,
});

async function rejectsWith(promise, kind, status) {
  const err = await promise.then(
    () => null,
    (e) => e,
  );
  assert.ok(err instanceof LLMError, `expected an LLMError, got ${err}`);
  assert.equal(err.kind, kind, err.message);
  if (status !== undefined) assert.equal(err.status, status);
  return err;
}

test(
  "a card streams through the relay with no key on the device; the relay's key and model go upstream",
  { skip },
  async () => {
    llm.script('chat', card({ prompt_tokens: 120, completion_tokens: 80, total_tokens: 200 }));
    const seen = [];
    const res = await streamTerm({
      term: 'RAG',
      category,
      lang: 'zh',
      config: proxy('dev-card'),
      secret: 'sk-user-own-key-never-sent',
      onDelta: (raw) => seen.push(raw),
    });
    assert.deepEqual(res.fields, { 定义: '检索增强生成，先检索再生成。', 通俗解释: '开卷考试。' });
    assert.equal(res.error, null);
    assert.deepEqual(res.usage, { prompt_tokens: 120, completion_tokens: 80, total_tokens: 200 });
    assert.ok(isAccurateUsage(res.usage));
    assert.ok(seen.length >= 3, 'the text grew piece by piece');
    assert.equal(seen.at(-1), res.raw);
    const [up] = llm.requests.filter((r) => r.route === 'chat');
    assert.equal(up.headers.authorization, `Bearer ${UPSTREAM_KEY}`, "the relay's key, not the user's");
    assert.equal(up.json.model, 'relay-model');
    assert.equal(up.json.messages[1].content.includes('RAG'), true);
    assert.deepEqual(await fetchUsage(proxy('dev-card')), { todayTokens: 200, tokenCap: 1000 });
  },
);

test('asked again, the relay answers from its cache: usage.cached, and nothing charged', { skip }, async () => {
  llm.script('chat', card({ prompt_tokens: 100, completion_tokens: 50, total_tokens: 150 }));
  const first = await streamTerm({ term: 'Cache', category, lang: 'zh', config: proxy('dev-cached') });
  const again = await streamTerm({ term: 'Cache', category, lang: 'zh', config: proxy('dev-cached') });
  assert.deepEqual(again.fields, first.fields);
  assert.equal(again.usage.cached, true);
  assert.equal(again.usage.total_tokens, 150);
  assert.equal(llm.requests.filter((r) => r.route === 'chat').length, 1);
  assert.equal((await fetchUsage(proxy('dev-cached'))).todayTokens, 150);
});

test('translation and extraction go through the relay with their own sampling', { skip }, async () => {
  llm.script('chat', { events: [delta('### Definition\nRetrieval first, then generation.')] });
  const tr = await translateFields({
    fields: { 定义: '先检索再生成。' },
    toLang: 'en',
    targetHeadings: ['Definition'],
    config: proxy('dev-tasks'),
  });
  assert.deepEqual(tr.fields, { Definition: 'Retrieval first, then generation.' });
  llm.script('chat', { events: [delta('RAG | 检索增强生成\nLLM | 大语言模型\n')] });
  const ex = await extractTerms({
    article: 'RAG and LLM are everywhere.',
    categoryLabel: '术语',
    max: 10,
    config: proxy('dev-tasks'),
  });
  assert.deepEqual(
    ex.terms.map((c) => c.term),
    ['RAG', 'LLM'],
  );
  const bodies = llm.requests.filter((r) => r.route === 'chat').map((r) => r.json);
  assert.deepEqual(
    bodies.map((b) => [b.temperature, b.max_tokens]),
    [
      [0.2, 3000],
      [0.2, 1600],
    ],
  );
});

test('the page fetch reads an article through the relay and passes its refusals on as written', { skip }, async () => {
  const page = await fetchArticle({ url: `http://127.0.0.1:${site.address().port}/lamp`, config: proxy('dev-fetch') });
  assert.equal(page.title, 'Lamp');
  assert.equal(
    page.text,
    "A good lamp throws light on the page, not into the reader's eyes, and stays out of the way.\n\n" +
      'Warm light, a heavy base and a switch within reach are all it needs, really.',
  );
  assert.equal(page.chars, [...page.text].length);
  const pdf = await rejectsWith(
    fetchArticle({ url: `http://127.0.0.1:${site.address().port}/doc.pdf`, config: proxy('dev-fetch') }),
    ERR.server,
    415,
  );
  assert.equal(pdf.message, '只能读取网页和纯文本，这个地址给的是 application/pdf。');
  const inward = await rejectsWith(
    fetchArticle({ url: 'http://192.168.1.1/', config: proxy('dev-fetch') }),
    ERR.server,
    403,
  );
  assert.equal(inward.message, '出于安全考虑，中继不读取本机、内网或保留地址上的网页（192.168.1.1）。');
});

test('failures classify as a relay user needs them', { skip }, async () => {
  // the relay's own key refused: a server fault to retry later, not "your key is wrong"
  llm.script('chat', { status: 401, json: { error: { message: 'invalid api key' } } });
  const refused = await rejectsWith(
    streamTerm({ term: 'K', category, lang: 'zh', config: proxy('dev-fail') }),
    ERR.server,
    502,
  );
  assert.match(refused.message, /中继服务自己的模型 Key/);
  // the upstream breaks off mid-stream: the stream is broken, not short
  llm.script('chat', { events: [delta('### 定义\n半')], cut: true });
  await rejectsWith(streamTerm({ term: 'Cut', category, lang: 'zh', config: proxy('dev-fail') }), ERR.network);
  // the upstream never answers: the relay's time limit, a server fault
  llm.script('chat', { hold: true });
  await rejectsWith(streamTerm({ term: 'Hang', category, lang: 'zh', config: proxy('dev-fail') }), ERR.server, 504);
  // no relay at that address: unreachable
  const nowhere = { ...proxy('dev-fail'), relayUrl: `http://127.0.0.1:${await closedPort()}/v1` };
  await rejectsWith(streamTerm({ term: 'X', category, lang: 'zh', config: nowhere }), ERR.unreachable);
});

test('a used-up allowance stops with rate_limit and the usage shows it', { skip }, async () => {
  llm.script('chat', card({ prompt_tokens: 900, completion_tokens: 100, total_tokens: 1000 }));
  await streamTerm({ term: 'Big', category, lang: 'zh', config: proxy('dev-cap') });
  assert.deepEqual(await fetchUsage(proxy('dev-cap')), { todayTokens: 1000, tokenCap: 1000 });
  const err = await rejectsWith(
    streamTerm({ term: 'More', category, lang: 'zh', config: proxy('dev-cap') }),
    ERR.rate,
    429,
  );
  assert.match(err.message, /今天的免费额度/);
});

import test from 'node:test';
import assert from 'node:assert/strict';
import {
  buildTranslateMessages,
  translateFields,
  buildExtractMessages,
  parseExtracted,
  extractTerms,
  fetchArticle,
  fetchUsage,
  isAccurateUsage,
  MAX_ARTICLE_CHARS,
  relayPick,
  LLMError,
} from '../llm/client.js';
import { startFakeLlm, startFakeLocalServer, closedPort, delta } from '../../tests/support/fake-llm.js';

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

const direct = () => ({ keyMode: 'persist', apiBaseUrl: srv.base, relayUrl: '', model: '', deviceId: 'd-1' });
const relays = (...bases) => ({
  keyMode: 'proxy',
  relayUrl: bases[0],
  relayFallbacks: bases.slice(1),
  deviceId: 'd-1',
});

test('translation messages: source sections, target headings rule, both languages', () => {
  const fields = { 定义: '一句话', 空: '', 案例: '例子' };
  const en = buildTranslateMessages(fields, 'en', ['Definition', 'Empty', 'Example']);
  const rule =
    '\n\nUse EXACTLY these headings, in this order, with no additions or renames: Definition | Empty | Example';
  assert.equal(en[0].role, 'system');
  assert.equal(
    en[0].content,
    'You are a professional translator for a technical glossary. Translate faithfully; keep code, product names and acronyms unchanged. Output ONLY the translated Markdown, with exactly the same heading structure (translate the headings too). No thinking, no commentary, no notes. Start immediately with "### ".' +
      rule,
  );
  assert.equal(en[1].role, 'user');
  assert.equal(
    en[1].content,
    'Translate the following glossary entry into English, keeping the same headings:' +
      rule +
      '\n\n### 定义\n一句话\n\n### 空\n\n\n### 案例\n例子',
  );

  const zh = buildTranslateMessages({ Definition: 'One line' }, 'zh', []);
  assert.equal(
    zh[0].content,
    '你是技术词典的专业译者。忠实翻译；代码、产品名、缩写保持原样。只输出翻译后的 Markdown，标题层级与数量必须和原文完全一致（标题也要翻译）。禁止任何思考过程、解释、前言或备注，第一个字符必须是 ### 标题。',
  );
  assert.equal(zh[1].content, '把下面这条词条翻译成中文，标题结构保持一致：\n\n### Definition\nOne line');
  const twoHeadings = buildTranslateMessages({ a: 'x', b: 'y' }, 'zh', ['定义', '案例']);
  assert.ok(
    twoHeadings[1].content.includes('\n\n标题必须严格使用下面这几个，顺序不变，不得新增或改名：定义 | 案例\n\n### a'),
  );
});

test('translateFields streams with temperature 0.2 and the default length', async () => {
  srv.script('chat', { events: [delta('### Definition\nOne line')] });
  const res = await translateFields({
    fields: { 定义: '一句话' },
    toLang: 'en',
    targetHeadings: ['Definition'],
    config: direct(),
    secret: 'k',
  });
  assert.deepEqual(res.fields, { Definition: 'One line' });
  const body = srv.requests[0].json;
  assert.deepEqual([body.temperature, body.max_tokens], [0.2, 3000]);
  assert.deepEqual(body.messages, buildTranslateMessages({ 定义: '一句话' }, 'en', ['Definition']));
});

test('extraction messages: fixed Chinese instructions, article cut to 20000 characters', () => {
  assert.equal(MAX_ARTICLE_CHARS, 20000);
  const article = 'a'.repeat(19999) + '墨' + 'b'.repeat(10000);
  const [system, user] = buildExtractMessages(article, 'Terms', 30);
  assert.equal(
    system.content,
    [
      '你是术语抽取助手。从用户给的文章里，找出最值得收录进知识库的术语。',
      '',
      '只挑这些：专业名词、技术缩写、产品/公司名、行业黑话、读者可能不熟悉的专有概念。',
      '跳过这些：日常词汇、泛泛的动词名词（如「系统」「问题」「方法」「使用」）、普通人名。',
      '',
      '输出格式（严格遵守，不要在行首加 - * 1. 之类的符号）：',
      '术语 | 一句话说明它的意思（不超过 22 个字）',
      '',
      '一行一个，最多 30 行。不要编号、不要 Markdown、不要任何前后缀。',
      '禁止输出思考过程、分析过程或任何说明文字 —— 第一个字符就必须是术语本身。',
      '如果文章里确实没有值得收录的术语，只输出：NONE',
    ].join('\n'),
  );
  assert.equal(user.content, `文章内容：\n【文章开始】\n${'a'.repeat(19999)}墨\n【文章结束】`);
  // a cut never splits a surrogate pair
  const astral = buildExtractMessages('x'.repeat(19999) + '🙂tail', 'T', 5)[1].content;
  assert.ok(astral.includes('x\n【文章结束】') && !astral.includes('\ud83d'));
});

test('parseExtracted reads "term | gloss" lines and drops the rest', () => {
  const text = [
    '<think>Let me list: Foo | not a term</think>',
    '1. Kubernetes | 容器编排平台',
    '- RAG｜检索增强生成',
    '• 向量数据库：存放向量的数据库',
    'LLM - large language model',
    'Transformer — 注意力架构',
    'RAG-based systems',
    'This line is only prose without any separator at all',
    'one two three four five | too many words',
    `${'x'.repeat(41)} | too long`,
    '“Prompt” | 提示词',
    'Agent。 | 智能体',
    'kubernetes | duplicate in another case',
    '5G | fifth generation',
    'A | B | C',
    '   ',
    `Gloss | ${'长'.repeat(70)}`,
    'none',
    'After | ignored',
  ].join('\n');
  assert.deepEqual(parseExtracted(text), [
    { term: 'Kubernetes', gloss: '容器编排平台' },
    { term: 'RAG', gloss: '检索增强生成' },
    { term: '向量数据库', gloss: '存放向量的数据库' },
    { term: 'LLM', gloss: 'large language model' },
    { term: 'Transformer', gloss: '注意力架构' },
    { term: 'Prompt', gloss: '提示词' },
    { term: 'Agent', gloss: '智能体' },
    { term: 'G', gloss: 'fifth generation' },
    { term: 'A', gloss: 'B C' },
    { term: 'Gloss', gloss: '长'.repeat(60) },
  ]);
  assert.deepEqual(parseExtracted('NONE'), []);
  assert.deepEqual(parseExtracted(undefined), []);
});

test('extractTerms: temperature 0.2, 1600 tokens, candidates from the answer', async () => {
  srv.script('chat', {
    events: [delta('Kubernetes | 容器编排\n'), delta('NONE\n'), { choices: [], usage: { total_tokens: 9 } }],
  });
  const res = await extractTerms({ article: 'text', categoryLabel: '术语', max: 20, config: direct(), secret: 'k' });
  assert.deepEqual(res.terms, [{ term: 'Kubernetes', gloss: '容器编排' }]);
  assert.equal(res.raw, 'Kubernetes | 容器编排\nNONE\n');
  assert.deepEqual(res.usage, { total_tokens: 9 });
  assert.ok(Number.isInteger(res.ms));
  const body = srv.requests[0].json;
  assert.deepEqual([body.temperature, body.max_tokens], [0.2, 1600]);
  assert.deepEqual(body.messages, buildExtractMessages('text', '术语', 20));
});

test('a local model server without a key: extraction and translation, reasoning blocks removed', async (t) => {
  const local = await startFakeLocalServer();
  t.after(() => local.close());
  const config = { keyMode: 'persist', apiBaseUrl: local.base, relayUrl: '', model: 'qwen3:8b' };
  local.script('chat', {
    events: [
      delta('<think>\n候选：\n系统 | 太泛，不要\n'),
      delta('Kubernetes | 也许\n</think>\n'),
      delta('Kubernetes | 容器编排\nRAG | 检索增强生成\n'),
      '[DONE]',
    ],
  });
  const found = await extractTerms({ article: 'text', categoryLabel: '术语', max: 20, config, secret: '' });
  assert.deepEqual(found.terms, [
    { term: 'Kubernetes', gloss: '容器编排' },
    { term: 'RAG', gloss: '检索增强生成' },
  ]);

  local.script('chat', { events: [delta('<think>keep the headings</think>### Definition\nA thing\n'), '[DONE]'] });
  const translated = await translateFields({
    fields: { 定义: '一个东西' },
    toLang: 'en',
    targetHeadings: ['Definition'],
    config,
    secret: '',
  });
  assert.deepEqual(translated.fields, { Definition: 'A thing' });
  assert.ok(local.requests.every((r) => r.headers.authorization === undefined));
});

test('fetchArticle: the encoded address, the device id only, the JSON article', async () => {
  srv.script('fetch', { json: { text: 'body', url: 'https://a.test/x?y=1', title: 'T', chars: 4, extra: [1] } });
  const page = 'https://a.test/x?y=1&z=墨 #frag';
  const got = await fetchArticle({ url: page, config: relays(srv.base) });
  assert.deepEqual(got, { text: 'body', url: 'https://a.test/x?y=1', title: 'T', chars: 4, extra: [1] });
  const req = srv.requests[0];
  assert.equal(req.url, `/v1/fetch?url=${encodeURIComponent(page)}`);
  assert.equal(req.headers['x-device-id'], 'd-1');
  assert.equal(req.headers.authorization, undefined);
});

test('fetchArticle: a refusing relay is final, with its message for the user', async () => {
  const fallback = await startFakeLlm();
  try {
    srv.script('fetch', { status: 422, json: { error: { message: '这个页面需要登录，无法读取' } } });
    await assert.rejects(
      fetchArticle({ url: 'https://a.test', config: relays(srv.base, fallback.base) }),
      (e) =>
        e instanceof LLMError && e.kind === 'server' && e.message === '这个页面需要登录，无法读取' && e.status === 422,
    );
    assert.equal(fallback.requests.length, 0, 'the fallback is not asked');

    const cases = [
      [{ status: 429, json: { error: { message: '今日次数已用完' } } }, 'rate_limit', '今日次数已用完'],
      [{ status: 403, body: '<html>denied</html>' }, 'server', 'HTTP 403'],
      [{ status: 415, json: { error: 'plain' } }, 'server', 'HTTP 415'],
      [{ json: { url: 'x', title: 't' } }, 'server', 'empty body'],
      [{ json: { text: '' } }, 'server', 'empty body'],
      [{ body: 'not json' }, 'server', 'empty body'],
    ];
    for (const [planned, kind, message] of cases) {
      srv.script('fetch', planned);
      await assert.rejects(
        fetchArticle({ url: 'https://a.test', config: relays(srv.base) }),
        (e) => e.kind === kind && e.message === message,
        message,
      );
    }
  } finally {
    await fallback.close();
  }
});

test('fetchArticle: a network failure at the first relay tries the next', async () => {
  const dead = `http://127.0.0.1:${await closedPort()}/v1`;
  const got = await fetchArticle({ url: 'https://a.test/p', config: relays(dead, srv.base) });
  assert.equal(got.text, 'Fetched text of https://a.test/p');
  let dead2 = `http://127.0.0.1:${await closedPort()}/v1`;
  await assert.rejects(
    fetchArticle({ url: 'https://a.test/p', config: relays(dead, dead2) }),
    (e) => e instanceof LLMError && e.kind === 'network' && e.message === 'fetch failed',
  );
  await assert.rejects(
    fetchArticle({ url: 'https://a.test/p', config: relays('') }),
    (e) => e.kind === 'unreachable' && e.message === 'no relay configured',
  );
  const ac = new AbortController();
  ac.abort();
  await assert.rejects(
    fetchArticle({ url: 'https://a.test/p', config: relays(srv.base), signal: ac.signal }),
    (e) => e.kind === 'timeout',
  );
});

test('fetchUsage: the first relay that reports the device, else null', async () => {
  const dead = `http://127.0.0.1:${await closedPort()}/v1`;
  srv.script('health', { status: 503, json: { ok: false, device: { todayTokens: 120, tokenCap: 5000 } } });
  assert.deepEqual(await fetchUsage(relays(dead, srv.base)), { todayTokens: 120, tokenCap: 5000 });
  assert.equal(srv.requests[0].headers['x-device-id'], 'd-1');
  assert.equal(srv.requests[0].headers.authorization, undefined);
  assert.equal(srv.requests[0].path, '/v1/health');

  srv.script('health', { json: { ok: true } }, { body: '<html>' });
  assert.equal(await fetchUsage(relays(srv.base, `${srv.origin}/v3`)), null);
  assert.equal(srv.pending('health'), 0);
  srv.script('health', { json: { ok: true } }, { json: { device: { todayTokens: 1, tokenCap: 2 } } });
  assert.deepEqual(await fetchUsage(relays(srv.base, `${srv.origin}/v2`)), { todayTokens: 1, tokenCap: 2 });
  assert.equal(await fetchUsage(relays(dead)), null);
  assert.equal(await fetchUsage({}), null);
});

test('isAccurateUsage: the three counts agree', () => {
  const cases = [
    [{ prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 }, true],
    [{ prompt_tokens: 10, completion_tokens: 5, total_tokens: 99 }, false],
    [{ completion_tokens: 5, total_tokens: 5 }, false],
    [{ prompt_tokens: 0, completion_tokens: 0, total_tokens: 0 }, true],
    [{ prompt_tokens: 1, completion_tokens: null, total_tokens: 1 }, false],
    [null, false],
    [undefined, false],
  ];
  for (const [u, want] of cases) assert.equal(isAccurateUsage(u), want, JSON.stringify(u));
});

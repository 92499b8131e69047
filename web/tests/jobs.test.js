import test from 'node:test';
import assert from 'node:assert/strict';
import { createJob, jobStats, failedList, errText, ERR_KEY, BACKOFF, TRANSIENT, JobRunner } from '../llm/jobs.js';
import { LLMError, relayPick } from '../llm/client.js';
import { defaultCategories } from '../core/categories.js';
import { setLang } from '../core/i18n.js';
import { startFakeLlm, startFakeLocalServer, closedPort, delta } from '../../tests/support/fake-llm.js';

const CATS = defaultCategories();
const ok = (term) => ({
  raw: `### 定义\n${term}`,
  fields: { 定义: term },
  error: null,
  usage: { total_tokens: 3 },
  ms: 7,
});
const turn = () => new Promise((resolve) => setImmediate(resolve));
const turns = async (n = 20) => {
  for (let i = 0; i < n; i++) await turn();
};

// A chat call the test finishes by hand; the runner's abort rejects it like the real call does.
function gate() {
  let open;
  const step = (opts) =>
    new Promise((resolve, reject) => {
      open = resolve;
      opts.signal.addEventListener('abort', () => reject(new DOMException('This operation was aborted', 'AbortError')));
    });
  step.open = (value) => open(value);
  step.started = () => !!open;
  return step;
}

// Answers calls from a list: a result, an error to throw, or a function of the call's options.
function scripted(steps, fallback = (o) => ok(o.term)) {
  const calls = [];
  const fn = async (opts) => {
    calls.push(opts);
    const step = steps.length ? steps.shift() : fallback;
    if (step instanceof Error) throw step;
    return typeof step === 'function' ? step(opts) : step;
  };
  fn.calls = calls;
  return fn;
}

function harness(steps, context = {}) {
  const log = [];
  const waits = [];
  const streamTerm = scripted(steps);
  let clock = Date.parse('2026-01-01T00:00:00.000Z');
  const ctx = { config: { keyMode: 'proxy' }, secret: 's', lang: 'zh', categories: CATS, ...context };
  const runner = new JobRunner(
    {
      getContext: () => ctx,
      onUpdate: (job) => log.push(['update', job.id, job.items.map((i) => i.status).join(',')]),
      onPersist: (job) => log.push(['persist', job.id, job.items.map((i) => i.status).join(',')]),
      onDelta: (item, raw) => log.push(['delta', item.term, raw]),
    },
    {
      streamTerm,
      sleep: async (ms) => {
        waits.push(ms);
        await turn();
      },
      now: () => (clock += 1000),
    },
  );
  return { runner, log, waits, calls: streamTerm.calls, ctx };
}

test('createJob makes waiting items in order; jobStats counts them', () => {
  const job = createJob(['A', 'B'], 'code', 'en');
  assert.match(job.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.match(job.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual(Object.keys(job), ['id', 'createdAt', 'categoryId', 'lang', 'paused', 'aborted', 'items']);
  assert.deepEqual([job.categoryId, job.lang, job.paused, job.aborted], ['code', 'en', false, false]);
  assert.deepEqual(job.items[1], {
    term: 'B',
    categoryId: 'code',
    status: 'waiting',
    attempts: 0,
    error: null,
    errorKind: null,
    termId: null,
  });
  assert.notEqual(createJob([], 'term', 'zh').id, job.id);

  job.items = ['done', 'failed', 'skipped', 'running', 'waiting', 'odd', undefined].map((status) => ({ status }));
  assert.deepEqual(jobStats(job), { total: 7, done: 1, failed: 1, skipped: 1, running: 1, waiting: 3 });
  assert.deepEqual(jobStats(null), { total: 0, done: 0, failed: 0, skipped: 0, running: 0, waiting: 0 });
});

test('failedList: term, kind and flattened sentence per failed item', () => {
  const job = createJob(['ok', 'bad', 'worse', 'long'], 'term', 'zh');
  job.items[0].status = 'done';
  Object.assign(job.items[1], { status: 'failed', errorKind: 'auth', error: 'line one\n\t line  two' });
  Object.assign(job.items[2], { status: 'failed', errorKind: null, error: null });
  Object.assign(job.items[3], { status: 'failed', errorKind: 'server', error: '长'.repeat(200) });
  assert.equal(failedList(job), `bad\tauth\tline one line two\nworse\t\t\nlong\tserver\t${'长'.repeat(160)}`);
  assert.equal(failedList(createJob(['a'], 'term', 'zh')), '');
  assert.equal(failedList(null), '');
});

test('constants and re-exported error texts', () => {
  assert.deepEqual([...BACKOFF], [1000, 2000, 4000]);
  assert.deepEqual([...TRANSIENT], ['rate_limit', 'server', 'network', 'timeout']);
  assert.equal(ERR_KEY.rate_limit, 'errRate');
  assert.equal(errText('parse'), '解析失败');
});

test('a transient failure on every attempt: 4 calls, waits 1/2/4 s, then the next item', async () => {
  const fail = () => new LLMError('server', 'HTTP 503', 503);
  const h = harness([fail(), fail(), fail(), fail()]);
  const job = createJob(['A', 'B'], 'term', 'zh');
  h.runner.attach(job);
  await h.runner.resume();
  assert.deepEqual(
    h.calls.map((c) => c.term),
    ['A', 'A', 'A', 'A', 'B'],
  );
  assert.deepEqual(h.waits, [1000, 2000, 4000]);
  assert.deepEqual(job.items[0], {
    term: 'A',
    categoryId: 'term',
    status: 'failed',
    attempts: 4,
    error: '服务端暂时出问题了，稍后重试一次',
    errorKind: 'server',
    termId: null,
  });
  assert.equal(job.items[1].status, 'done');
  assert.equal(h.runner.running, false);
  // before a back-off wait the job is only reported, with the pending kind shown on the running item
  const beforeFirstWait = h.log.filter((e) => e[0] !== 'delta').slice(0, 5);
  assert.deepEqual(
    beforeFirstWait.map((e) => e[0]),
    ['update', 'update', 'update', 'persist', 'update'],
  );
});

test('a rate limit is shown while the retry waits, then succeeds', async () => {
  const seen = [];
  const h = harness([
    new LLMError('rate_limit', 'rate', 429),
    (o) => {
      seen.push({ ...job.items[0] });
      return ok(o.term);
    },
  ]);
  const job = createJob(['A'], 'term', 'zh');
  h.runner.attach(job);
  await h.runner.resume();
  assert.deepEqual(
    [seen[0].status, seen[0].errorKind, seen[0].error],
    ['running', 'rate_limit', '请求过于频繁，稍后自动重试'],
  );
  assert.deepEqual(
    [job.items[0].status, job.items[0].error, job.items[0].errorKind, job.items[0].attempts],
    ['done', null, null, 2],
  );
  assert.deepEqual(job.items[0].result, ok('A'));
});

test('a 401 stops the batch; later items wait; retry runs them all', async () => {
  const h = harness([new LLMError('auth', 'invalid key', 401)]);
  const job = createJob(['A', 'B', 'C'], 'term', 'zh');
  h.runner.attach(job);
  await h.runner.resume();
  assert.deepEqual(
    job.items.map((i) => i.status),
    ['failed', 'waiting', 'waiting'],
  );
  assert.deepEqual(
    [job.items[0].errorKind, job.items[0].error, job.items[0].attempts],
    ['auth', 'API Key 无效或已过期，请在设置里重新填一次', 1],
  );
  assert.equal(job.aborted, true);
  assert.equal(job.finishedAt, '2026-01-01T00:00:01.000Z');
  assert.equal(h.calls.length, 1);
  assert.deepEqual(h.log.at(-1), ['persist', job.id, 'failed,waiting,waiting']);

  await h.runner.retryFailed();
  assert.deepEqual(
    job.items.map((i) => i.status),
    ['done', 'done', 'done'],
  );
  assert.deepEqual(
    h.calls.map((c) => c.term),
    ['A', 'A', 'B', 'C'],
  );
  assert.deepEqual([job.aborted, job.items[0].attempts, job.finishedAt], [false, 2, '2026-01-01T00:00:02.000Z']);
});

test('every batch-stopping kind stops the batch after one call', async () => {
  for (const kind of ['auth', 'quota', 'no_key', 'unreachable']) {
    const h = harness([new LLMError(kind, kind)]);
    const job = createJob(['A', 'B'], 'term', 'zh');
    h.runner.attach(job);
    await h.runner.resume();
    assert.deepEqual(
      [h.calls.length, job.items[0].errorKind, job.items[1].status, job.aborted],
      [1, kind, 'waiting', true],
      kind,
    );
  }
});

test('answers: no heading fails after one call, empty headings complete, other kinds fail once', async () => {
  const h = harness([
    { raw: 'plain prose', fields: {}, error: 'no_template', usage: null, ms: 1 },
    { raw: '### 定义\n', fields: {}, error: 'parse', usage: null, ms: 1 },
    new LLMError('parse', 'neither transient nor batch-stopping'),
  ]);
  const job = createJob(['A', 'B', 'C'], 'term', 'zh');
  h.runner.attach(job);
  await h.runner.resume();
  assert.equal(h.calls.length, 3);
  assert.deepEqual(
    [job.items[0].status, job.items[0].errorKind, job.items[0].error, job.items[0].attempts],
    ['failed', 'no_template', '模型没有按模板输出（缺少 ### 标题）', 1],
  );
  assert.deepEqual([job.items[1].status, job.items[1].result.fields], ['done', {}]);
  assert.deepEqual([job.items[2].status, job.items[2].errorKind, job.items[2].error], ['failed', 'parse', '解析失败']);
  assert.equal(job.aborted, false);
});

test('an item gets what is left of its four attempts, and at least one per retry', async () => {
  const fail = () => new LLMError('network', 'fetch failed');
  const h = harness([fail(), fail(), fail()]);
  const job = createJob(['A', 'B'], 'term', 'zh');
  job.items[0].attempts = 2;
  job.items[1].attempts = 7;
  h.runner.attach(job);
  await h.runner.resume();
  assert.deepEqual(
    h.calls.map((c) => c.term),
    ['A', 'A', 'B'],
  );
  // the wait follows the attempts made so far: the third attempt failed, so 4 s
  assert.deepEqual(h.waits, [4000]);
  assert.deepEqual(
    job.items.map((i) => [i.status, i.attempts]),
    [
      ['failed', 4],
      ['failed', 8],
    ],
  );
});

test('pause during a call: the item settles, the next starts only after resume', async () => {
  const g = gate();
  const h = harness([g]);
  const job = createJob(['A', 'B'], 'term', 'zh');
  h.runner.attach(job);
  const pass = h.runner.resume();
  await turns();
  assert.ok(g.started());
  h.runner.pause();
  assert.equal(job.paused, true);
  g.open(ok('A'));
  await turns(30);
  assert.equal(job.items[0].status, 'done');
  assert.equal(job.items[1].status, 'waiting');
  assert.equal(h.calls.length, 1);
  assert.ok(h.waits.length > 3 && h.waits.every((ms) => ms === 200), 'polls every 200 ms');
  assert.equal(h.runner.running, true);

  await h.runner.resume();
  await pass;
  assert.deepEqual(
    job.items.map((i) => i.status),
    ['done', 'done'],
  );
  assert.equal(job.paused, false);
  assert.equal(h.runner.running, false);
});

test('cancel during a call aborts it; the item fails with timeout and nothing else is called', async () => {
  const g = gate();
  const h = harness([g]);
  const job = createJob(['A', 'B'], 'term', 'zh');
  h.runner.attach(job);
  const pass = h.runner.resume();
  await turns();
  assert.ok(h.runner.abort, 'the call in flight is abortable');
  h.runner.cancel();
  await pass;
  assert.equal(h.calls.length, 1);
  assert.deepEqual(
    [job.items[0].status, job.items[0].errorKind, job.items[1].status],
    ['failed', 'timeout', 'waiting'],
  );
  assert.deepEqual([job.aborted, job.paused, typeof job.finishedAt], [true, true, 'string']);
  assert.equal(h.runner.abort, null);
});

test('cancel during a back-off wait starts no further call', async () => {
  const h = harness([new LLMError('server', 'x')]);
  const job = createJob(['A'], 'term', 'zh');
  h.runner.sleep = async (ms) => {
    h.waits.push(ms);
    h.runner.cancel();
  };
  h.runner.attach(job);
  await h.runner.resume();
  assert.equal(h.calls.length, 1);
  assert.deepEqual([job.items[0].status, job.items[0].errorKind], ['failed', 'server']);
});

test('a stored job with a running item runs it afresh; done and skipped are passed over', async () => {
  const h = harness([]);
  const job = JSON.parse(JSON.stringify(createJob(['A', 'B', 'C'], 'term', 'zh')));
  job.items[0].status = 'done';
  job.items[1].status = 'running';
  job.items[1].attempts = 1;
  job.items[2].status = 'skipped';
  h.runner.attach(job);
  await h.runner.resume();
  assert.deepEqual(
    h.calls.map((c) => c.term),
    ['B'],
  );
  assert.deepEqual(
    job.items.map((i) => i.status),
    ['done', 'done', 'skipped'],
  );
  assert.equal(job.items[1].attempts, 2);
});

test('resume on a finished job stamps a new end and changes nothing else', async () => {
  const h = harness([]);
  const job = createJob(['A', 'B'], 'term', 'zh');
  job.items[0].status = 'done';
  job.items[1].status = 'skipped';
  job.finishedAt = '2025-01-01T00:00:00.000Z';
  const before = JSON.stringify({ ...job, finishedAt: null });
  h.runner.attach(job);
  await h.runner.resume();
  assert.equal(h.calls.length, 0);
  assert.equal(job.finishedAt, '2026-01-01T00:00:01.000Z');
  assert.equal(JSON.stringify({ ...job, finishedAt: null }), before);
});

test('each item reads the context afresh; a deleted category falls back to the first', async () => {
  const h = harness([]);
  const job = createJob(['A', 'B'], 'code', 'zh');
  job.items[1].categoryId = 'custom_gone';
  h.runner.onUpdate = () => {
    h.ctx.lang = 'en';
  };
  h.runner.attach(job);
  await h.runner.resume();
  assert.deepEqual(
    h.calls.map((c) => [c.term, c.category.id, c.lang, c.secret]),
    [
      ['A', 'code', 'en', 's'],
      ['B', 'term', 'en', 's'],
    ],
  );
  assert.equal(h.calls[0].config, h.ctx.config);
});

test('streamed text reaches onDelta with its item', async () => {
  const h = harness([
    (o) => {
      o.onDelta('### 定');
      o.onDelta('### 定义\nx');
      return ok('x');
    },
  ]);
  const job = createJob(['A'], 'term', 'zh');
  h.runner.attach(job);
  await h.runner.resume();
  assert.deepEqual(
    h.log.filter((e) => e[0] === 'delta'),
    [
      ['delta', 'A', '### 定'],
      ['delta', 'A', '### 定义\nx'],
    ],
  );
});

test('storage is asked for when an item starts, when it ends and when the pass ends', async () => {
  const h = harness([]);
  const job = createJob(['A'], 'term', 'zh');
  h.runner.attach(job);
  await h.runner.resume();
  assert.deepEqual(h.log, [
    ['update', job.id, 'waiting'],
    ['update', job.id, 'waiting'],
    ['update', job.id, 'running'],
    ['persist', job.id, 'running'],
    ['update', job.id, 'done'],
    ['persist', job.id, 'done'],
    ['update', job.id, 'done'],
    ['persist', job.id, 'done'],
  ]);
});

test('a job attached while a pass runs: the call in flight is kept, then the new job runs', async () => {
  const g = gate();
  const h = harness([g]);
  const first = createJob(['A1', 'A2'], 'term', 'zh');
  const second = createJob(['B1', 'B2'], 'term', 'zh');
  h.runner.attach(first);
  const pass = h.runner.resume();
  await turns();
  h.runner.attach(second);
  const again = h.runner.resume();
  await again;
  assert.equal(h.runner.running, true, 'resume returns at once while a pass runs');
  g.open(ok('A1'));
  await pass;

  assert.deepEqual(
    h.calls.map((c) => c.term),
    ['A1', 'B1', 'B2'],
  );
  assert.deepEqual(
    first.items.map((i) => i.status),
    ['done', 'waiting'],
  );
  assert.deepEqual(first.items[0].result, ok('A1'));
  assert.deepEqual(
    second.items.map((i) => i.status),
    ['done', 'done'],
  );
  assert.equal(typeof second.finishedAt, 'string');
  // the earlier job's finished item is reported with its own job, but never stored over the new one
  const afterAttach = h.log.slice(h.log.findIndex((e) => e[1] === second.id));
  assert.ok(afterAttach.some((e) => e[0] === 'update' && e[1] === first.id && e[2] === 'done,waiting'));
  assert.ok(!afterAttach.some((e) => e[0] === 'persist' && e[1] === first.id));
  assert.equal(h.runner.job, second);
  assert.equal(h.runner.running, false);
});

test('a job attached without resume is not started', async () => {
  const g = gate();
  const h = harness([g]);
  const first = createJob(['A1', 'A2'], 'term', 'zh');
  const second = createJob(['B1'], 'term', 'zh');
  h.runner.attach(first);
  const pass = h.runner.resume();
  await turns();
  h.runner.attach(second);
  g.open(ok('A1'));
  await pass;
  assert.deepEqual(
    h.calls.map((c) => c.term),
    ['A1'],
  );
  assert.deepEqual(
    second.items.map((i) => i.status),
    ['waiting'],
  );
});

test('retrying failed items while the pass is still busy runs them once it ends', async () => {
  const g = gate();
  const h = harness([
    new LLMError('server', 'x'),
    new LLMError('server', 'x'),
    new LLMError('server', 'x'),
    new LLMError('server', 'x'),
    g,
  ]);
  const job = createJob(['A', 'B'], 'term', 'zh');
  h.runner.attach(job);
  const pass = h.runner.resume();
  await turns(40);
  assert.equal(job.items[0].status, 'failed');
  assert.ok(g.started(), 'B is in flight');
  const retry = h.runner.retryFailed();
  await retry;
  assert.equal(job.items[0].status, 'waiting');
  g.open(ok('B'));
  await pass;
  assert.deepEqual(
    h.calls.map((c) => c.term),
    ['A', 'A', 'A', 'A', 'B', 'A'],
  );
  assert.deepEqual(
    job.items.map((i) => [i.status, i.attempts]),
    [
      ['done', 5],
      ['done', 1],
    ],
  );
});

test('resetFailed puts failed items back to waiting and keeps their attempts', () => {
  const h = harness([]);
  const job = createJob(['A', 'B'], 'term', 'zh');
  Object.assign(job.items[0], { status: 'failed', error: 'x', errorKind: 'server', attempts: 3 });
  job.items[1].status = 'done';
  h.runner.attach(job);
  h.runner.resetFailed();
  assert.deepEqual(job.items[0], {
    term: 'A',
    categoryId: 'term',
    status: 'waiting',
    attempts: 3,
    error: null,
    errorKind: null,
    termId: null,
  });
  assert.equal(job.items[1].status, 'done');
  // without a job every operation does nothing
  const idle = new JobRunner();
  idle.pause();
  idle.cancel();
  idle.resetFailed();
  assert.equal(idle.retryFailed(), undefined);
  return idle.resume();
});

test('with the real chat call: the relay answers one item and refuses the next', async (t) => {
  const srv = await startFakeLlm();
  t.after(() => {
    srv.close();
    relayPick.base = '';
    relayPick.at = 0;
    setLang('zh');
  });
  setLang('en');
  srv.script('chat', { events: [delta('### Definition\nA thing')] }, { status: 402, body: '' });
  const updates = [];
  const runner = new JobRunner({
    getContext: () => ({
      config: { keyMode: 'proxy', relayUrl: srv.base, deviceId: 'd' },
      secret: 'sk',
      lang: 'en',
      categories: CATS,
    }),
    onUpdate: (job) => updates.push(jobStats(job)),
  });
  const job = createJob(['A', 'B', 'C'], 'term', 'en');
  runner.attach(job);
  await runner.resume();
  assert.deepEqual(
    job.items.map((i) => i.status),
    ['done', 'failed', 'waiting'],
  );
  assert.deepEqual(job.items[0].result.fields, { Definition: 'A thing' });
  assert.deepEqual(
    [job.items[1].errorKind, job.items[1].error],
    ['quota', 'Quota/credit exhausted — batch stopped. Try your own key.'],
  );
  assert.ok(srv.requests.filter((r) => r.route === 'chat').every((r) => r.headers.authorization === undefined));
  assert.equal(updates.length > 0, true);
});

test('with the real chat call: a stored key that cannot be sent stops the batch at its first item, untried again', async (t) => {
  const srv = await startFakeLlm();
  t.after(() => srv.close());
  const waits = [];
  const runner = new JobRunner(
    {
      getContext: () => ({
        config: { keyMode: 'persist', apiBaseUrl: srv.base },
        secret: 'sk-abc\u200b',
        lang: 'zh',
        categories: CATS,
      }),
    },
    {
      sleep: async (ms) => {
        waits.push(ms);
      },
    },
  );
  const job = createJob(['A', 'B'], 'term', 'zh');
  runner.attach(job);
  await runner.resume();
  assert.deepEqual(
    job.items.map((i) => [i.status, i.errorKind, i.attempts]),
    [
      ['failed', 'no_key', 1],
      ['waiting', null, 0],
    ],
  );
  assert.equal(job.aborted, true);
  assert.deepEqual(waits, [], 'no back-off: nothing can cure it but another key');
  assert.equal(srv.requests.length, 0);
});

test('with the real chat call: a local model server with no key, and one that is not started', async (t) => {
  const local = await startFakeLocalServer();
  const down = await closedPort();
  t.after(() => {
    local.close();
    setLang('zh');
  });
  setLang('zh');
  const ctx = {
    config: { keyMode: 'persist', apiBaseUrl: local.base, model: 'qwen3:8b' },
    secret: '',
    lang: 'zh',
    categories: CATS,
  };
  const runner = new JobRunner({ getContext: () => ctx }, { sleep: async () => {} });
  const job = createJob(['A', 'B'], 'term', 'zh');
  runner.attach(job);
  await runner.resume();
  assert.deepEqual(
    job.items.map((i) => i.status),
    ['done', 'done'],
  );
  // the default answer opens with a reasoning block holding a "### " line of its own
  for (const item of job.items)
    assert.deepEqual(Object.keys(item.result.fields), ['定义', '通俗解释', '案例', '适用场景']);
  assert.ok(local.requests.every((r) => r.headers.authorization === undefined));

  ctx.config = { ...ctx.config, apiBaseUrl: `http://127.0.0.1:${down}/v1` };
  const later = createJob(['C'], 'term', 'zh');
  runner.attach(later);
  await runner.resume();
  const [item] = later.items;
  assert.deepEqual([item.status, item.errorKind, item.attempts], ['failed', 'network', 4]);
  assert.equal(item.error, '本机的模型服务没有响应：请先启动它（例如 ollama serve），再重试');
});

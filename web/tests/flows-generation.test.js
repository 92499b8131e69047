// The controller's generation flows against the fake provider over real SSE on loopback:
// duplicate detection and its notes, turning results into entries, end-of-job notices,
// regeneration, translation, restart adoption and closing a running job.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

const { state, addTerm, findByKey, findById, saveTerms } = await import('../core/state.js');
const { Store, KEYS } = await import('../core/store.js');
const { setLang } = await import('../core/i18n.js');
const app = await import('../app.js');

// The toast is the one page service these flows use; record what it shows and for how long
// (the view's own default is 2 s).
const toasts = [];
const toastTimes = [];
app.usePage({
  toast(message, ms = 2000) {
    toasts.push(message);
    toastTimes.push(ms);
  },
});
const realSetTimeout = globalThis.setTimeout;
const { startFakeLlm, delta, usageChunk, sseBody } = await import('../../tests/support/fake-llm.js');

let llm;
const sleep = (ms) => new Promise((r) => realSetTimeout(r, ms));

async function until(check, what = 'condition', ms = 5000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(5);
  }
}
const jobSettled = () => until(() => !app.runner.running && state.job?.finishedAt, 'job end');
const card = (term, headings = ['定义', '通俗解释']) => ({
  events: [
    ...headings.map((h) => delta(`### ${h}\n${term} ${h}\n\n`)),
    usageChunk({ prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 }),
    '[DONE]',
  ],
});
// One SSE event per network piece, gapMs apart, so the client reads them one by one.
const slow = (answer, gapMs) => ({ chunks: answer.events.map((e) => sseBody([e])), gapMs });
const noHeadings = () => ({ events: [delta('I refuse to use headings.'), '[DONE]'] });
const chatCount = () => llm.requests.filter((r) => r.route === 'chat').length;

before(async () => {
  llm = await startFakeLlm();
});
after(async () => {
  await llm.close();
});

beforeEach(async () => {
  if (app.runner.running) {
    app.clearJob();
    await until(() => !app.runner.running, 'runner idle');
  }
  app.runner.job = null;
  for (const k of Object.values(KEYS)) Store.local.removeItem(k);
  llm.reset();
  toasts.length = 0;
  toastTimes.length = 0;
  setLang('zh');
  state.terms = [];
  state.job = null;
  state.secret = 'sk-test';
  state.config = { ...state.config, keyMode: 'persist', apiBaseUrl: llm.base, language: 'zh' };
  state.ui = {
    selectedId: null,
    keyword: '',
    expanded: {},
    collapsedGroups: {},
    navCategory: null,
    composerCategory: 'term',
    translating: null,
    viewLang: null,
    view: null,
    artOpen: true,
  };
  app.live.clear();
});

function seed(term, categoryId = 'term', extra = {}) {
  const e = addTerm({ term, categoryId, lang: 'zh', fields: { 定义: `${term} old` } });
  Object.assign(e, extra);
  saveTerms({ snapshot: false });
  return e;
}

test('existing entries are opened instead of generated, with the note the match calls for', async () => {
  const cases = [
    { input: 'React', cat: 'term', note: null },
    { input: 'react', cat: 'term', note: '「React」已存在（大小写不同视为不同词条），已为你打开' },
    { input: 'React', cat: 'code', note: '「React」已存在于「术语」分类，已为你打开（要新建请用顶部 ＋ 批量面板）' },
  ];
  for (const c of cases) {
    state.terms = [];
    toasts.length = 0;
    toastTimes.length = 0;
    llm.reset();
    seed('Vue');
    const react = seed('React');
    state.ui.selectedId = null;
    const job = app.startJob([c.input], c.cat);
    await jobSettled();
    assert.equal(state.ui.selectedId, react.id, c.input + ' selects React');
    assert.equal(job.items.length, 1);
    assert.equal(job.items[0].status, 'skipped');
    assert.equal(job.items[0].termId, react.id);
    assert.equal(job.items[0].categoryId, 'term');
    assert.equal(chatCount(), 0, 'nothing generated');
    assert.deepEqual(toasts, c.note ? [c.note] : [], c.input + ' in ' + c.cat);
    if (c.note) assert.deepEqual(toastTimes, [3200]);
    assert.equal(state.terms.length, 2);
  }
});

test('a batch with one existing and one new term generates the new one, selects it and opens its category', async () => {
  const react = seed('React');
  state.ui.selectedId = react.id;
  llm.script('chat', card('Vue'));
  app.startJob(['React', 'Vue'], 'term');
  assert.equal(state.ui.selectedId, react.id, 'the existing entry opens at once');
  assert.equal(state.job.focusKey, 'Vue\u0000term', 'the user waits for the new term');
  await jobSettled();
  const vue = findByKey('Vue', 'term');
  assert.ok(vue, 'entry created');
  assert.equal(state.ui.selectedId, vue.id);
  assert.equal(state.ui.expanded.term, true);
  assert.deepEqual(vue.fields, { 定义: 'Vue 定义', 通俗解释: 'Vue 通俗解释' });
  assert.deepEqual(vue.versions, { zh: vue.fields });
  assert.equal(vue.lang, 'zh');
  assert.deepEqual(vue.usage, { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 });
  assert.ok(vue.generationMs >= 0);
  assert.equal(vue.viewCount, 1);
  const item = state.job.items[1];
  assert.equal(item.materialized, true);
  assert.equal(item.termId, vue.id);
  assert.equal(app.live.has('Vue\u0000term'), false, 'streamed text dropped once it is an entry');
  assert.deepEqual(toasts, ['全部完成']);
  // both the entry list and the job reached storage
  assert.ok(Store.get(KEYS.terms).some((e) => e.id === vue.id));
  assert.equal(Store.get(KEYS.job).id, state.job.id);
  assert.equal(Store.get(KEYS.ui).selectedId, vue.id);
});

test('a job ending with two failures says so once; a job of skipped items says nothing', async () => {
  llm.script('chat', noHeadings(), card('B'), noHeadings());
  app.startJob(['A', 'B', 'C'], 'term');
  await jobSettled();
  assert.deepEqual(
    state.job.items.map((i) => [i.status, i.errorKind]),
    [
      ['failed', 'no_template'],
      ['done', null],
      ['failed', 'no_template'],
    ],
  );
  assert.deepEqual(toasts, ['完成，2 条失败']);
  assert.deepEqual(toastTimes, [3200]);
  assert.deepEqual([...app.live.keys()], [], 'no streamed text is left behind');
  assert.equal(state.job.notified, true);
  app.onJobUpdate(state.job);
  assert.equal(toasts.length, 1, 'announced only once');
});

test('regeneration replaces the version in the job language and keeps identity, views and other versions', async () => {
  const e = seed('RAG', 'term', {
    viewCount: 7,
    error: 'no_template',
    generationMs: 1,
    versions: { zh: { 定义: 'RAG old' }, en: { Definition: 'RAG in English' } },
    versionMeta: { zh: { origin: 'translated', ms: 5, at: 'x' }, en: { origin: 'translated', ms: 9, at: 'y' } },
  });
  const before = { id: e.id, createdAt: e.createdAt, updatedAt: e.updatedAt };
  await sleep(3);
  llm.script('chat', card('RAG', ['定义', '案例']));
  app.startJob(['RAG'], 'term', { regenerate: true });
  assert.notEqual(state.job.items[0].status, 'skipped', 'generated although it exists');
  await jobSettled();
  const after = findById(before.id);
  assert.equal(state.terms.length, 1);
  assert.deepEqual(after.fields, { 定义: 'RAG 定义', 案例: 'RAG 案例' });
  assert.deepEqual(after.versions.zh, after.fields);
  assert.deepEqual(after.versions.en, { Definition: 'RAG in English' });
  assert.equal(after.versionMeta.zh, undefined, 'the regenerated version is no translation');
  assert.deepEqual(after.versionMeta.en, { origin: 'translated', ms: 9, at: 'y' });
  assert.equal(after.error, null);
  assert.equal(after.viewCount, 7);
  assert.equal(after.createdAt, before.createdAt);
  assert.notEqual(after.updatedAt, before.updatedAt);
  assert.deepEqual(toasts, ['全部完成']);
});

test('a job runs in the language it was started in, and its entries say so', async () => {
  llm.script('chat', slow(card('A'), 40), card('B'));
  app.startJob(['A', 'B'], 'term');
  await until(() => state.job.items[0].status === 'running', 'first item running');
  setLang('en');
  state.config.language = 'en';
  await jobSettled();
  const prompts = llm.requests.filter((r) => r.route === 'chat').map((r) => r.json.messages[0].content);
  assert.equal(prompts.length, 2);
  for (const p of prompts) assert.match(p, /术语知识库/, 'Chinese template for both items');
  assert.equal(findByKey('A', 'term').lang, 'zh');
  assert.equal(findByKey('B', 'term').lang, 'zh');
});

test('streamed text is kept per item and announced without touching the render loop', async () => {
  const seen = [];
  app.usePage({ streamed: (key, raw) => seen.push(['streamed', key, raw]) });
  let renders = 0;
  const off = app.register(() => {
    renders += 1;
  });
  try {
    llm.script('chat', slow({ events: [delta('### 定义\n'), delta('abc'), delta('def'), '[DONE]'] }, 60));
    app.startJob(['Q'], 'term');
    await until(() => seen.length >= 3, 'three deltas');
    const rendersWhileStreaming = renders;
    assert.equal(app.live.get('Q\u0000term'), '### 定义\nabcdef');
    assert.deepEqual(
      seen.map((s) => s[2]),
      ['### 定义\n', '### 定义\nabc', '### 定义\nabcdef'],
    );
    assert.ok(seen.every((s) => s[0] === 'streamed' && s[1] === 'Q\u0000term'));
    await jobSettled();
    assert.equal(renders - rendersWhileStreaming >= 1, true, 'the finished item renders');
    // renders come from job reports only: start, running, done, pass end
    assert.ok(rendersWhileStreaming <= 4, `renders while streaming: ${rendersWhileStreaming}`);
  } finally {
    off();
    app.usePage({ streamed: () => {} });
  }
});

test('closing a running job cancels it; finished items stay entries and the job stays closed', async () => {
  // the second answer starts and never ends
  llm.script('chat', card('One'), { chunks: [sseBody([delta('### 定义\nTwo')])], stall: true });
  app.startJob(['One', 'Two', 'Three'], 'term');
  await until(() => state.job?.items[1].status === 'running' && app.live.has('Two\u0000term'), 'second item streaming');
  app.clearJob();
  assert.equal(state.job, null);
  assert.equal(Store.get(KEYS.job), null);
  await until(() => !app.runner.running, 'runner stops');
  await sleep(20);
  assert.equal(state.job, null, 'not stored back by the stopped pass');
  assert.equal(Store.get(KEYS.job), null);
  assert.ok(findByKey('One', 'term'), 'the finished item is an entry');
  assert.equal(findByKey('Two', 'term'), null);
  assert.equal(chatCount(), 2, 'no call after the close');
});

test('a job left running by the last run is shown paused and resumes where it stopped', async () => {
  const stored = {
    id: 'j1',
    createdAt: '2026-01-01T00:00:00.000Z',
    categoryId: 'term',
    lang: 'zh',
    paused: false,
    aborted: false,
    focusKey: 'X\u0000term',
    items: [
      {
        term: 'X',
        categoryId: 'term',
        status: 'done',
        attempts: 1,
        error: null,
        errorKind: null,
        termId: null,
        result: { raw: '### 定义\nx', fields: { 定义: 'x' }, error: null, usage: null, ms: 12 },
      },
      {
        term: 'Y',
        categoryId: 'term',
        status: 'running',
        attempts: 1,
        error: '请求超时了，稍后重试一次',
        errorKind: 'timeout',
        termId: null,
      },
      { term: 'Z', categoryId: 'term', status: 'waiting', attempts: 0, error: null, errorKind: null, termId: null },
    ],
  };
  Store.set(KEYS.job, stored);
  Store.set(KEYS.ui, { translating: 'some-id', seenSetup: true });
  state.job = Store.get(KEYS.job);
  state.ui.translating = 'some-id';
  app.adoptStoredJob();
  assert.equal(state.ui.translating, null);
  assert.equal(Store.get(KEYS.ui).translating, null);
  assert.equal(app.runner.job, state.job);
  assert.deepEqual(
    state.job.items.map((i) => i.status),
    ['done', 'waiting', 'waiting'],
  );
  assert.equal(state.job.items[1].errorKind, null);
  assert.equal(state.job.paused, true, 'nothing runs until the user resumes');
  const x = findByKey('X', 'term');
  assert.ok(x, 'a result that never became an entry is not lost');
  assert.equal(x.generationMs, 12);
  await sleep(30);
  assert.equal(chatCount(), 0);
  await app.resumeJob();
  await jobSettled();
  assert.deepEqual(
    state.job.items.map((i) => i.status),
    ['done', 'done', 'done'],
  );
  assert.ok(findByKey('Y', 'term') && findByKey('Z', 'term'));
});

test('a batch stopped by a bad key finishes after the key is fixed and the failed items retried', async () => {
  llm.script('chat', card('P'), { status: 401, json: { error: { message: 'invalid api key sk-...' } } });
  app.startJob(['P', 'Q', 'R'], 'term');
  await jobSettled();
  assert.deepEqual(
    state.job.items.map((i) => i.status),
    ['done', 'failed', 'waiting'],
  );
  assert.equal(state.job.items[1].error, 'API Key 无效或已过期，请在设置里重新填一次');
  assert.deepEqual(toasts, [], 'not finished while an item waits');
  state.secret = 'sk-fixed';
  await app.retryFailed();
  await jobSettled();
  assert.deepEqual(
    state.job.items.map((i) => i.status),
    ['done', 'done', 'done'],
  );
  const auth = llm.requests.filter((r) => r.route === 'chat').map((r) => r.headers.authorization);
  assert.deepEqual(auth, ['Bearer sk-test', 'Bearer sk-test', 'Bearer sk-fixed', 'Bearer sk-fixed']);
  assert.deepEqual(toasts, ['全部完成']);
});

test('translation adds the version in the interface language with its own usage record', async () => {
  const e = seed('向量', 'term');
  e.fields = { 定义: '向量的定义', 历史: '很久' };
  e.versions = { zh: { ...e.fields } };
  setLang('en');
  state.config.language = 'en';
  llm.script('chat', {
    events: [
      delta('### Definition\nA vector.\n\n### 历史\nLong ago.'),
      usageChunk({ prompt_tokens: 3, completion_tokens: 4, total_tokens: 7 }),
      '[DONE]',
    ],
  });
  const pending = app.translateTerm(e.id);
  assert.equal(state.ui.translating, e.id, 'busy while it runs');
  await pending;
  assert.equal(state.ui.translating, null);
  const user = llm.requests
    .find((r) => r.route === 'chat')
    .json.messages.map((m) => m.content)
    .join('\n');
  assert.match(user, /Definition/, 'standard headings in the target language');
  assert.match(user, /历史/, 'unknown headings unchanged');
  assert.deepEqual(e.versions.en, { Definition: 'A vector.', 历史: 'Long ago.' });
  assert.deepEqual(e.fields, { 定义: '向量的定义', 历史: '很久' }, 'main version untouched');
  assert.equal(e.lang, 'zh');
  assert.equal(e.versionMeta.en.origin, 'translated');
  assert.deepEqual(e.versionMeta.en.usage, { prompt_tokens: 3, completion_tokens: 4, total_tokens: 7 });
  assert.ok(e.versionMeta.en.ms > 0);
  assert.deepEqual(toasts, ['Translated']);
  await app.translateTerm(e.id);
  assert.deepEqual(toasts, ['Translated', 'Translated']);
  assert.equal(chatCount(), 1, 'an existing version is not translated again');
});

test('translation failures leave the entry alone and say why', async () => {
  const cases = [
    { answer: noHeadings(), text: 'Translation failed：Model did not follow the template (no ### headings)' },
    {
      answer: { status: 401, json: { error: { message: 'bad key' } } },
      text: 'Translation failed：Your API key is invalid or expired — please re-enter it in Settings.',
    },
    {
      answer: { status: 500, body: 'boom' },
      text: 'Translation failed：The service is having a moment — please retry.',
    },
  ];
  setLang('en');
  state.config.language = 'en';
  for (const c of cases) {
    state.terms = [];
    toasts.length = 0;
    toastTimes.length = 0;
    const e = seed('图', 'term');
    const snapshot = JSON.stringify(e);
    llm.script('chat', c.answer);
    await app.translateTerm(e.id);
    assert.deepEqual(toasts, [c.text]);
    assert.deepEqual(toastTimes, [5200]);
    assert.equal(JSON.stringify(e), snapshot, 'entry unchanged');
    assert.equal(state.ui.translating, null);
  }
  const empty = seed('空', 'term');
  empty.fields = {};
  empty.versions = {};
  toasts.length = 0;
  await app.translateTerm(empty.id);
  assert.deepEqual(toasts, ['Translation failed'], 'nothing to translate');
});

test('ERR_LABEL names the dictionary key of each kind, genFailed for the rest', () => {
  const table = {
    no_key: 'errNoKey',
    auth: 'errAuth',
    quota: 'errQuota',
    rate_limit: 'errRate',
    server: 'errServer',
    network: 'errNetwork',
    timeout: 'errTimeout',
    unreachable: 'errUnreachable',
    no_template: 'errNoTemplate',
    parse: 'errParse',
    weird: 'genFailed',
    constructor: 'genFailed',
    '': 'genFailed',
  };
  for (const [kind, key] of Object.entries(table)) assert.equal(app.ERR_LABEL(kind), key, kind);
  assert.equal(app.ERR_LABEL(null), 'genFailed');
  assert.equal(app.ERR_LABEL(undefined), 'genFailed');
});

test('the batch lookup answers as findByKey and findByKeyLoose do', async () => {
  const { findByKeyLoose } = await import('../core/state.js');
  seed('React', 'term');
  seed('react', 'code');
  seed('Go', 'code');
  seed(' "Rust" ', 'word');
  const lookup = app.entryIndex();
  const probes = [
    ['React', 'term'],
    ['react', 'term'],
    ['REACT', 'word'],
    ['react', 'code'],
    ['go', 'term'],
    ['Go', 'code'],
    ['rust', 'term'],
    ['Rust', 'word'],
    ['Zig', 'term'],
    ['“React”', 'term'],
  ];
  for (const [text, cat] of probes) {
    assert.equal(lookup(text, cat)?.id ?? null, findByKeyLoose(text, cat)?.id ?? null, `${text} in ${cat}`);
  }
});

test('generateFromText splits the text and uses the composer category; nothing to split does nothing', async () => {
  state.ui.composerCategory = 'word';
  assert.equal(app.generateFromText(' ,;\n|'), null);
  assert.equal(state.job, null);
  const job = app.generateFromText('alpha, beta');
  assert.deepEqual(
    job.items.map((i) => [i.term, i.categoryId]),
    [
      ['alpha', 'word'],
      ['beta', 'word'],
    ],
  );
  await jobSettled();
});

test('terms picked from an article keep the sentence they first appear in; typed ones have none', async () => {
  const seedEntry = seed('Vue');
  const article = app.keepArticle({
    title: 'Frontends',
    url: 'https://example.org/frontends',
    text: '# Frameworks\n\nReact renders views. Vue does too.\n\n- Svelte compiles them away',
  });
  llm.script('chat', card('React'), card('Svelte'), card('Angular'));
  app.generateFromArticle(['React', 'Vue', 'Svelte', 'Angular'], article.id);
  await jobSettled();
  const sourceOf = (term) => findByKey(term, 'term')?.source;
  const from = (sentence) => ({ sentence, articleId: article.id, title: 'Frontends', url: article.url });
  assert.deepEqual(sourceOf('React'), from('React renders views.'));
  assert.deepEqual(sourceOf('Svelte'), from('Svelte compiles them away'));
  assert.equal(sourceOf('Angular'), null, 'a term not in the article has no sentence');
  assert.equal(sourceOf('Vue'), null, 'an entry that existed is left as it was');
  assert.equal(findById(seedEntry.id).source, null);
  assert.ok(
    state.job.items.every((i) => !('source' in i)),
    'the job does not keep a second copy once entries hold it',
  );
  // the stored entries carry it too
  const stored = Store.get(KEYS.terms).find((e) => e.term === 'React');
  assert.deepEqual(stored.source, from('React renders views.'));

  llm.script('chat', card('Typed'));
  app.generateFromText('Typed');
  await jobSettled();
  assert.equal(sourceOf('Typed'), null);
});

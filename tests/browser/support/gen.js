// Shared set-up for the generation tests: the page on localStorage, its provider pointed at the
// fake provider on loopback through the stored configuration, and small fixtures.
import assert from 'node:assert/strict';
import { serveWeb } from '../../support/web-server.js';
import { launch, waitForApp } from './browser.js';
import { startFakeLlm, delta, usageChunk, sseBody } from '../../support/fake-llm.js';

export { delta, usageChunk, sseBody };

export async function startAll() {
  const llm = await startFakeLlm();
  const srv = await serveWeb();
  const browser = await launch();
  return {
    llm,
    srv,
    browser,
    async close() {
      await browser.close();
      await srv.close();
      await llm.close();
    },
  };
}

// The end of every test: the page's uncaught errors checked and the page closed, the fake
// provider's scripts and requests cleared for the next test.
export async function finishTest(page, env) {
  if (page) {
    assert.deepEqual(page.errors.map(String), [], 'no uncaught page errors');
    await page.close();
  }
  env?.llm.reset();
}

const iso = (d) => new Date(d).toISOString();

// A stored entry as the glossary keeps it.
export function entry(term, { id, categoryId = 'term', lang = 'zh', fields, versions, at = Date.now(), ...rest } = {}) {
  const f = fields || { 定义: `${term} 的定义`, 通俗解释: `${term} 的通俗解释` };
  return {
    id: id || `id-${term}`,
    term,
    categoryId,
    lang,
    fields: f,
    versions: versions || { [lang]: f },
    versionMeta: {},
    tags: [],
    pinned: false,
    createdAt: iso(at),
    updatedAt: iso(at),
    lastViewedAt: iso(at),
    viewCount: 1,
    generationMs: 1500,
    usage: { prompt_tokens: 100, completion_tokens: 50, total_tokens: 150 },
    error: null,
    ...rest,
  };
}

// Opens the app with the given stored data; the provider is the fake one, reached directly.
export async function openApp(env, { terms = [], ui = {}, config = {}, job = null, extra = {}, secret = 'sk-test' } = {}) {
  const seed = {
    glossary_config_v1: { keyMode: 'persist', apiBaseUrl: env.llm.base, language: 'zh', guideStyle: 'off', ...config },
    glossary_ui_v1: { seenSetup: true, ...ui },
    glossary_terms_v1: terms,
    ...(job ? { glossary_job_v1: job } : {}),
    ...extra,
  };
  const page = await env.browser.open(`${env.srv.url}/index.html`, {
    init: `(() => {
      const seed = ${JSON.stringify(seed)};
      for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
      sessionStorage.setItem('glossary_secret_v1', ${JSON.stringify(secret)});
    })()`,
  });
  await waitForApp(page);
  await page.waitForSelector('#composer-input');
  return page;
}

export const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? 'null'), key);

// A card answer, one SSE event per network piece `gapMs` apart, so the page sees it grow.
export function slowCard(term, { headings = ['定义', '通俗解释'], gapMs = 60, stall = false } = {}) {
  const events = [
    ...headings.map((h) => delta(`### ${h}\n${term}：${h}\n\n`)),
    usageChunk({ prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 }),
  ];
  if (!stall) events.push('[DONE]');
  return { chunks: events.map((e) => sseBody([e])), gapMs, stall };
}

export const chatRequests = (llm) => llm.requests.filter((r) => r.route === 'chat');

export const text = (page, sel) => page.$eval(sel, (el) => el.textContent);

export async function toastText(page, expected) {
  await page.waitForFunction((want) => document.getElementById('toast')?.textContent === want, expected);
  return expected;
}

export async function closePage(page) {
  await page.close();
}

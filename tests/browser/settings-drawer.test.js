// The settings drawer in the real page against the fake relay and provider on loopback: the
// service check, fetching models, key-mode switching, the interface rows and the category editor.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, waitForApp, HOSTED_NAME } from './support/browser.js';
import { serveWeb } from '../support/web-server.js';
import { startFakeLlm, closedPort } from '../support/fake-llm.js';

let b;
let srv;
let llm;
let dead;

before(async () => {
  srv = await serveWeb();
  llm = await startFakeLlm();
  dead = await closedPort();
  b = await launch();
});

after(async () => {
  await b?.close();
  await llm?.close();
  await srv?.close();
});

// A fresh page (empty storage) whose relays and provider are on loopback; the drawer is opened
// through the settings button. `secret` is a key already stored by a plain-browser run.
// With `holdLimits`, the 6 s and 8 s limits wait for `fireLimitsWhenHeld` instead of the clock:
// a hanging address costs no real waiting, and no real answer on a busy machine is outrun by a
// shortened limit.
async function openDrawer({ config = {}, secret = null, holdLimits = false } = {}) {
  const cfg = {
    relayUrl: `http://127.0.0.1:${dead}/v1`,
    relayFallbacks: [llm.base],
    apiBaseUrl: llm.base,
    ...config,
  };
  const items = { glossary_config_v1: JSON.stringify(cfg), glossary_ui_v1: JSON.stringify({ seenSetup: true }) };
  const init = `(() => {
    const items = ${JSON.stringify(items)};
    for (const k in items) localStorage.setItem(k, items[k]);
    ${secret ? `sessionStorage.setItem('glossary_secret_v1', ${JSON.stringify(secret)});` : ''}
  })()`;
  const page = await b.open(`${srv.url}/index.html`, { init });
  await waitForApp(page);
  if (holdLimits) {
    await page.evaluate(async () => {
      const { setPlatform } = await import('./llm/platform.js');
      const held = new Map();
      let next = 1;
      window.__fireLimits = () => {
        const limits = [...held.values()];
        held.clear();
        for (const fn of limits) fn();
        return limits.length;
      };
      setPlatform({
        setTimeout: (fn, ms) => {
          if (ms < 6000) return globalThis.setTimeout(fn, ms);
          held.set(-next, fn);
          return -next++;
        },
        clearTimeout: (id) => (id < 0 ? held.delete(id) : globalThis.clearTimeout(id)),
      });
    });
  }
  await page.click('#btn-settings');
  await page.waitForSelector('#settings.open .drawer-body .section');
  return page;
}

// Once the fake server holds a request on `route`, the limits that wait for it run out.
async function fireLimitsWhenHeld(page, route) {
  const end = Date.now() + 30000;
  while (!llm.requests.some((r) => r.route === route)) {
    if (Date.now() > end) throw new Error(`no ${route} request reached the fake server`);
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(await page.evaluate(() => window.__fireLimits()) >= 1, `a limit waits for the held ${route} request`);
}

const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);
const settled = (page, sel) => page.waitForFunction((s) => {
  const el = document.querySelector(s);
  return el && /^[✓✗]/.test(el.textContent);
}, sel);
const statusOf = (page, sel) => page.$eval(sel, (el) => ({ text: el.textContent, cls: el.className, children: el.children.length }));
const healthCount = () => llm.requests.filter((r) => r.route === 'health').length;
// The fake provider under a name that is not this computer's, so its base needs a key.
const hostedBase = () => llm.base.replace('127.0.0.1', HOSTED_NAME);

test('drawer: opens, closes and toggles with aria-hidden, five sections in order', async () => {
  llm.reset();
  const page = await openDrawer();
  assert.equal(await page.getAttribute('#settings', 'aria-hidden'), 'false');
  const headings = await page.$$eval('#settings .drawer-body > .section > h3', (hs) => hs.map((h) => h.textContent));
  assert.deepEqual(headings, ['模型服务', '界面语言 / 主题', '分类与提示词', '数据', '关于']);
  assert.equal(await page.textContent('#settings .drawer-foot .btn-primary'), '完成');
  await page.click('#settings-finish');
  assert.equal(await page.getAttribute('#settings', 'aria-hidden'), 'true');
  assert.equal(await page.$eval('#settings', (d) => d.classList.contains('open')), false);
  await page.click('#btn-settings');
  assert.equal(await page.getAttribute('#settings', 'aria-hidden'), 'false');
  await page.click('#settings-close');
  assert.equal(await page.getAttribute('#settings', 'aria-hidden'), 'true');
  await page.keyboard.press(',');
  assert.equal(await page.getAttribute('#settings', 'aria-hidden'), 'false');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('service check: both relays down lists both hosts with their reasons', async () => {
  llm.reset();
  llm.script('health', { hold: true });
  const page = await openDrawer({ holdLimits: true });
  await fireLimitsWhenHeld(page, 'health');
  await settled(page, '#service-status');
  const s = await statusOf(page, '#service-status');
  assert.equal(s.text, `✗ 全部不可达：127.0.0.1:${dead} 连不上 / 127.0.0.1:${llm.port} 无响应`);
  assert.match(s.cls, /\berr\b/);
  assert.equal(await page.$eval('#service-check', (btn) => btn.disabled), false);
  await page.close();
});

test('service check: error statuses and a body without ok: true count as failures', async () => {
  llm.reset();
  llm.script('health', { status: 503, json: { ok: true } }, { json: { ok: false, model: 'm' } }, { body: 'not json' });
  const page = await openDrawer({
    config: { relayUrl: `${llm.origin}/a/v1`, relayFallbacks: [`${llm.origin}/b/v1`, `${llm.origin}/c/v1/`, 7] },
  });
  await settled(page, '#service-status');
  const h = `127.0.0.1:${llm.port}`;
  assert.equal((await statusOf(page, '#service-status')).text, `✗ 全部不可达：${h} HTTP 503 / ${h} HTTP 200 / ${h} HTTP 200`);
  assert.deepEqual(llm.requests.map((r) => r.path), ['/a/v1/health', '/b/v1/health', '/c/v1/health']);
  assert.ok(llm.requests.every((r) => r.method === 'GET'));
  await page.close();
});

test('service check: primary down, fallback up names the fallback; the model name stays text', async () => {
  llm.reset();
  const hostile = '<img src=x onerror="window.__pwned=1">';
  llm.script('health', { json: { ok: true, model: hostile } });
  const page = await openDrawer();
  await settled(page, '#service-status');
  const s = await statusOf(page, '#service-status');
  assert.equal(s.text, `✓ 连接正常 · 模型 ${hostile} （服务端默认）（主地址不通，已切备用：127.0.0.1:${llm.port}）`);
  assert.match(s.cls, /\bok\b/);
  assert.equal(s.children, 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // The automatic check ran once; reopening does not repeat it, the button does.
  assert.equal(healthCount(), 1);
  await page.click('#settings-finish');
  await page.click('#btn-settings');
  await page.waitForSelector('#settings.open');
  assert.equal(healthCount(), 1);
  assert.equal((await statusOf(page, '#service-status')).text, s.text, 'the last result survives redraws');
  await page.click('#service-check');
  await page.waitForFunction(() => document.querySelector('#service-status').textContent.startsWith('✓ 连接正常 · 模型 fake-model'));
  assert.equal(healthCount(), 2);
  await page.close();
});

test('fetch models without a key shows needKeyFirst, focuses the key field and sends nothing', async () => {
  llm.reset();
  const page = await openDrawer({ config: { keyMode: 'persist', apiBaseUrl: hostedBase() } });
  await page.click('#fetch-models');
  const s = await statusOf(page, '#model-status');
  assert.equal(s.text, '请先填入你自己的 API Key，再点「拉取模型」');
  assert.match(s.cls, /\berr\b/);
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'api-key');
  assert.equal(llm.requests.length, 0);
  await page.close();
});

test('fetch models: a list without the configured model shows the first; model changes only when picked', async () => {
  llm.reset();
  llm.script('models', { json: { data: [{ id: 'alpha' }, { id: 'beta' }, { id: '<b>gamma</b>' }] } });
  const page = await openDrawer({ config: { keyMode: 'persist', model: 'mine' }, secret: 'sk-test-123' });
  assert.equal(await page.inputValue('#api-key'), 'sk-test-123');
  assert.equal(await page.getAttribute('#api-key', 'type'), 'password');
  await page.click('#fetch-models');
  await settled(page, '#model-status');
  assert.equal((await statusOf(page, '#model-status')).text, '✓ 3 个模型 · 当前 alpha');
  assert.equal(await page.inputValue('#model-select'), 'alpha');
  assert.deepEqual(await page.$$eval('#model-select option', (os) => os.map((o) => o.textContent)), ['alpha', 'beta', '<b>gamma</b>']);
  assert.equal((await stored(page, 'glossary_config_v1')).model, 'mine');
  const [req] = llm.requests;
  assert.equal(req.path, '/v1/models');
  assert.equal(req.method, 'GET');
  assert.equal(req.headers.authorization, 'Bearer sk-test-123');
  assert.equal(await page.textContent('#fetch-models'), '拉取模型');

  await page.selectOption('#model-select', 'beta');
  assert.equal((await stored(page, 'glossary_config_v1')).model, 'beta');
  assert.equal(await page.inputValue('#model-select'), 'beta');
  await page.close();
});

test('fetch models: list shapes and failure lines', async () => {
  const cases = [
    ['a bare list', { json: ['m1', 'm2'] }, '✓ 2 个模型 · 当前 m1'],
    ['a models member with names', { json: { models: [{ name: 'n1' }, { id: 'i2', name: 'x' }] } }, '✓ 2 个模型 · 当前 n1'],
    ['an empty list', { json: { data: [] } }, '✗ 这个地址没有返回有效的 /health'],
    ['an error status', { status: 401, json: { error: 'bad key' } }, '✗ HTTP 401'],
    ['no answer within 8 s', { hold: true }, '✗ 8 秒无响应（服务不可达 / DNS 被污染）'],
  ];
  const page = await openDrawer({ config: { keyMode: 'persist' }, secret: 'sk-x', holdLimits: true });
  for (const [name, response, expected] of cases) {
    llm.reset();
    llm.script('models', response);
    // Reset any drop-down from the previous case by saving the base URL again.
    await page.fill('#api-base', '');
    await page.fill('#api-base', hostedBase() + '/');
    await page.$eval('#api-base', (i) => i.dispatchEvent(new Event('change')));
    await page.click('#fetch-models');
    if (response.hold) await fireLimitsWhenHeld(page, 'models');
    await settled(page, '#model-status');
    assert.equal((await statusOf(page, '#model-status')).text, expected, name);
  }

  // Nothing listening: the host is named.
  await page.fill('#api-base', `http://${HOSTED_NAME}:${dead}/v1`);
  await page.$eval('#api-base', (i) => i.dispatchEvent(new Event('change')));
  await page.click('#fetch-models');
  await settled(page, '#model-status');
  assert.equal((await statusOf(page, '#model-status')).text,
    `✗ 连不上 ${HOSTED_NAME}:${dead}（域名可能写错 / 该站不允许跨域 / 网络不通）`);

  // MiniMax's host written with .cn gets the hint; the request is refused locally, no lookup leaves the machine.
  await page.evaluate(async () => {
    const { setPlatform } = await import('./llm/platform.js');
    setPlatform({ fetch: () => Promise.reject(new TypeError('Failed to fetch')) });
  });
  await page.fill('#api-base', 'https://api.minimaxi.cn/v1');
  await page.$eval('#api-base', (i) => i.dispatchEvent(new Event('change')));
  await page.click('#fetch-models');
  await settled(page, '#model-status');
  assert.equal((await statusOf(page, '#model-status')).text,
    '✗ 连不上 api.minimaxi.cn（域名可能写错 / 该站不允许跨域 / 网络不通）　提示：MiniMax 的 API 域名是 api.minimaxi.com（.com 不是 .cn）');
  await page.close();
});

test('a server on this computer: no key asked for, models listed without one, a down or empty server says what to start', async () => {
  llm.reset();
  const page = await openDrawer({ config: { keyMode: 'persist', apiBaseUrl: hostedBase() } });
  const keyHint = () => page.$eval('#api-key', (i) => [i.placeholder, i.closest('.row').querySelector('.hint').textContent]);
  assert.deepEqual(await keyHint(), ['sk-…（粘贴你的 Key）', await page.evaluate(async () => (await import('./core/i18n.js')).DICT.zh.keyPersistHint)]);

  // The Ollama chip: the key row says no key is needed, at once. Its fixed port stays untouched:
  // the page's requests there are answered here, first as a server that is not started.
  await page.route('http://127.0.0.1:11434/**', (route) => route.abort('connectionrefused'));
  await page.click('#settings .chips button:text-is("Ollama")');
  assert.equal(await page.inputValue('#api-base'), 'http://127.0.0.1:11434/v1');
  assert.deepEqual(await keyHint(), ['不需要（本机模型服务）', '这是本机上的模型服务，不需要 Key，留空即可；只有你给它设过 Key 时才填。']);
  await page.click('#fetch-models');
  await settled(page, '#model-status');
  assert.equal((await statusOf(page, '#model-status')).text,
    '✗ 127.0.0.1:11434 上没有模型服务在运行：请先启动它（ollama serve），再点「拉取模型」');
  await page.unroute('http://127.0.0.1:11434/**');
  await page.route('http://127.0.0.1:11434/**', async (route) => route.fulfill({ response: await route.fetch({ url: `${llm.base}/models` }) }));
  llm.script('models', { json: { object: 'list', data: [] } });
  await page.click('#fetch-models');
  await settled(page, '#model-status');
  assert.equal((await statusOf(page, '#model-status')).text,
    '✗ 127.0.0.1:11434 上的模型服务还没有模型：先下载一个（ollama pull qwen3），再点「拉取模型」');

  // A local base of no preset: listed without a key, and the model shown is the one used.
  llm.reset();
  llm.script('models', { json: { object: 'list', data: [{ id: 'qwen3:8b', object: 'model' }, { id: 'gemma3', object: 'model' }] } });
  await page.fill('#api-base', llm.base);
  await page.$eval('#api-base', (i) => i.dispatchEvent(new Event('change')));
  await page.click('#fetch-models');
  await settled(page, '#model-status');
  assert.equal((await statusOf(page, '#model-status')).text, '✓ 2 个模型 · 当前 qwen3:8b');
  assert.equal(llm.requests[0].headers.authorization, undefined);
  assert.equal((await stored(page, 'glossary_config_v1')).model, 'qwen3:8b');
  await page.fill('#api-base', `http://127.0.0.1:${dead}/v1`);
  await page.$eval('#api-base', (i) => i.dispatchEvent(new Event('change')));
  await page.click('#fetch-models');
  await settled(page, '#model-status');
  assert.equal((await statusOf(page, '#model-status')).text,
    `✗ 127.0.0.1:${dead} 上没有模型服务在运行：请先启动它（ollama serve / llama-server -m model.gguf --port 8080 / lms server start），再点「拉取模型」`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('key mode: persist → proxy erases the key, → persist shows an empty field', async () => {
  llm.reset();
  const page = await openDrawer({ config: { keyMode: 'persist' }, secret: 'sk-secret-old' });
  assert.equal(await page.inputValue('#api-key'), 'sk-secret-old');
  assert.ok(!(await page.innerText('#settings')).includes('sk-secret-old'), 'the key is never shown as text');

  await page.click('#settings .seg button[data-value="proxy"]');
  await page.waitForSelector('#service-status');
  assert.equal(await page.textContent('#toast'), '已清除本机保存的 Key（切回内置免费额度）');
  assert.equal((await stored(page, 'glossary_config_v1')).keyMode, 'proxy');
  const left = await page.evaluate(async () => {
    const { Store } = await import('./core/store.js');
    const all = [];
    for (let i = 0; i < localStorage.length; i++) all.push(localStorage.getItem(localStorage.key(i)));
    return { persist: Store.loadSecret('persist'), anywhere: all.some((v) => v.includes('sk-secret-old')), session: sessionStorage.length };
  });
  assert.deepEqual(left, { persist: '', anywhere: false, session: 0 });

  await page.click('#settings .seg button[data-value="persist"]');
  await page.waitForSelector('#api-key');
  assert.equal(await page.inputValue('#api-key'), '');

  // A key typed in is stored through the key store and shows "saved".
  await page.fill('#api-key', '  sk-new  ');
  await page.$eval('#api-key', (i) => i.dispatchEvent(new Event('change')));
  assert.equal(await page.textContent('#toast'), '已保存');
  assert.equal(await page.evaluate(async () => (await import('./core/store.js')).Store.loadSecret('persist')), 'sk-new');
  assert.equal((await stored(page, 'glossary_config_v1')).keyMode, 'persist');
  assert.ok(!JSON.stringify(await stored(page, 'glossary_config_v1')).includes('sk-new'));
  await page.close();
});

test('relay address: https or this computer only, saved and probed at once, empty goes back to the default', async () => {
  llm.reset();
  const page = await openDrawer({ config: { relayFallbacks: [] } });
  await settled(page, '#service-status');
  const row = await page.$eval('#relay-url', (i) => ({ label: i.closest('.row').querySelector('label').textContent, value: i.value, ph: i.placeholder }));
  assert.deepEqual(row, { label: '中继地址', value: `http://127.0.0.1:${dead}/v1`, ph: 'https://relay.vorlen.app/v1' });
  const change = (text) => page.$eval('#relay-url', (i, v) => {
    i.value = v;
    i.dispatchEvent(new Event('change'));
  }, text);

  // refused before anything is kept or contacted
  for (const bad of ['http://192.168.1.5:8787/v1', 'ftp://relay.example.org/v1', 'https://u:p@relay.example.org/v1']) {
    await change(bad);
    const s = await statusOf(page, '#service-status');
    assert.equal(s.text, `✗ 中继地址必须以 https:// 开头（本机地址可用 http://）：${bad}`);
    assert.match(s.cls, /\berr\b/);
  }
  assert.equal((await stored(page, 'glossary_config_v1')).relayUrl, `http://127.0.0.1:${dead}/v1`);
  assert.equal(healthCount(), 0);

  // a relay on this computer: kept without its trailing slash and checked with the health probe
  await change(`  ${llm.base}/  `);
  await page.waitForFunction(() => document.querySelector('#service-status').textContent.startsWith('✓ 连接正常 · 模型 fake-model'));
  assert.equal((await stored(page, 'glossary_config_v1')).relayUrl, llm.base);
  assert.equal(await page.inputValue('#relay-url'), llm.base);
  assert.deepEqual(llm.requests.map((r) => r.path), ['/v1/health']);

  // empty: the build's relay again (unreachable from the test's browser)
  await change('   ');
  await page.waitForFunction(() => document.querySelector('#service-status').textContent.startsWith('✗ 全部不可达：relay.vorlen.app'));
  assert.equal((await stored(page, 'glossary_config_v1')).relayUrl, 'https://relay.vorlen.app/v1');
  assert.deepEqual(page.errors, []);
  await page.close();

  // in English: the dictionary's label, and the refusal in English
  const en = await openDrawer({ config: { language: 'en', relayFallbacks: [] } });
  await settled(en, '#service-status');
  assert.equal(await en.$eval('#relay-url', (i) => i.closest('.row').querySelector('label').textContent), 'Relay URL');
  await en.$eval('#relay-url', (i) => {
    i.value = 'http://relay.example.org/v1';
    i.dispatchEvent(new Event('change'));
  });
  assert.equal((await statusOf(en, '#service-status')).text,
    '✗ A relay address must start with https:// (http:// only for this computer): http://relay.example.org/v1');
  await en.close();
});

test('own-key rows: base URL trimmed and saved even when empty; preset chips fill it', async () => {
  llm.reset();
  const page = await openDrawer({ config: { keyMode: 'persist' } });
  assert.equal(await page.getAttribute('#api-base', 'placeholder'), 'https://api.minimaxi.com/v1');
  await page.fill('#api-base', '  https://example.test/v1  ');
  await page.$eval('#api-base', (i) => i.dispatchEvent(new Event('change')));
  assert.equal((await stored(page, 'glossary_config_v1')).apiBaseUrl, 'https://example.test/v1');
  await page.fill('#api-base', '   ');
  await page.$eval('#api-base', (i) => i.dispatchEvent(new Event('change')));
  assert.equal((await stored(page, 'glossary_config_v1')).apiBaseUrl, '');

  const chips = await page.$$eval('#settings .chips button', (bs) => bs.map((x) => x.textContent));
  assert.deepEqual(chips, ['MiniMax', 'DeepSeek', '通义千问', '硅基流动', 'OpenAI', 'OpenRouter', 'Ollama', 'llama.cpp', 'LM Studio']);
  await page.click('#settings .chips button:text-is("OpenRouter")');
  assert.equal(await page.inputValue('#api-base'), 'https://openrouter.ai/api/v1');
  assert.equal((await stored(page, 'glossary_config_v1')).apiBaseUrl, 'https://openrouter.ai/api/v1');
  assert.equal(await page.textContent('#toast'), 'OpenRouter · https://openrouter.ai/api/v1（记得点「拉取模型」验证）');
  assert.ok(await page.$eval('#settings .chips button:nth-child(6)', (x) => x.classList.contains('on')));
  assert.equal(llm.requests.length, 0);
  await page.close();
});

test('interface rows: font size 1.08 is a number, guide off remembers the style, language redraws', async () => {
  llm.reset();
  const page = await openDrawer({ config: { keyMode: 'persist' } });
  const rowSeg = (label) => `#settings .row:has(> label:text-is("${label}")) .seg`;

  await page.click(`${rowSeg('字号')} button:text-is("大")`);
  const cfg = await stored(page, 'glossary_config_v1');
  assert.equal(cfg.fontScale, 1.08);
  assert.equal(typeof cfg.fontScale, 'number');
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('scale-lg')));
  assert.equal(await page.textContent(`${rowSeg('字号')} button.on`), '大');

  await page.click(`${rowSeg('动画样式')} button:text-is("光点")`);
  await page.click(`${rowSeg('引导动画')} button:text-is("关")`);
  let c = await stored(page, 'glossary_config_v1');
  assert.deepEqual([c.guideStyle, c.guideLast], ['off', 'dot']);
  assert.equal(await page.$(rowSeg('动画样式')), null, 'no style row while the guide is off');
  await page.click(`${rowSeg('引导动画')} button:text-is("关")`); // clicking the current option acts again
  c = await stored(page, 'glossary_config_v1');
  assert.deepEqual([c.guideStyle, c.guideLast], ['off', 'dot']);
  await page.click(`${rowSeg('引导动画')} button:text-is("开")`);
  assert.equal((await stored(page, 'glossary_config_v1')).guideStyle, 'dot');

  await page.click(`${rowSeg('主题')} button:text-is("深色")`);
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await page.click(`${rowSeg('界面语言')} button:text-is("English")`);
  const headings = await page.$$eval('#settings .drawer-body > .section > h3', (hs) => hs.map((h) => h.textContent));
  assert.deepEqual(headings, ['API & model', 'Interface language / Theme', 'Categories & prompts', 'Data', 'About']);
  assert.equal((await stored(page, 'glossary_config_v1')).language, 'en');
  await page.close();
});

test('categories: renaming to empty keeps the name, an empty template is saved, deleting the edited one', async () => {
  llm.reset();
  const page = await openDrawer({ config: { keyMode: 'persist' } });
  const cats = () => stored(page, 'glossary_categories_v1');
  const change = async (sel, value) => {
    await page.fill(sel, value);
    await page.$eval(sel, (i) => i.dispatchEvent(new Event('change')));
  };

  await page.click('#settings .tabs button[data-id="word"]');
  await change('#category-name', '   ');
  assert.equal(await page.inputValue('#category-name'), '单词');
  assert.equal((await cats()).find((c) => c.id === 'word').zh, '单词');
  await change('#category-name', '  <i>生词</i> ');
  assert.equal((await cats()).find((c) => c.id === 'word').zh, '<i>生词</i>');
  assert.equal(await page.textContent('#settings .tabs button.on'), '<i>生词</i>');
  assert.equal(await page.$$eval('#settings .tabs i', (x) => x.length), 0);
  await change('#category-prompt', '');
  assert.equal((await cats()).find((c) => c.id === 'word').promptZh, '');
  assert.equal(await page.$('#delete-category'), null, 'built-in categories cannot be deleted');

  await page.click('#add-category');
  const added = (await cats()).at(-1);
  assert.match(added.id, /^custom_[0-9a-f]{6}$/);
  assert.deepEqual([added.zh, added.en, added.icon, added.custom], ['新增分类', 'Custom', 'star', true]);
  assert.equal(added.promptZh, '### 定义\n一句话说明\n\n### 详细说明\n展开解释\n\n### 案例\n具体例子');
  assert.equal(added.promptEn, '### Definition\nOne sentence\n\n### Details\nExpanded explanation\n\n### Example\nA concrete example');
  assert.equal(await page.getAttribute('#settings .tabs button.on', 'data-id'), added.id);

  await page.click('#delete-category');
  await page.waitForSelector('.modal');
  assert.equal(await page.textContent('.modal-head'), '删除分类');
  assert.equal(await page.textContent('.modal-body'), '新增分类');
  await page.click('.modal-foot .btn-primary');
  await page.waitForSelector('.modal', { state: 'detached' });
  assert.ok(!(await cats()).some((c) => c.id === added.id));
  assert.equal(await page.getAttribute('#settings .tabs button.on', 'data-id'), 'term');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('about: the shell\'s version, and the button runs a visible update check', async () => {
  llm.reset();
  const plain = await openDrawer({ config: { keyMode: 'persist' } });
  await plain.waitForFunction(() => document.getElementById('app-version').textContent !== '…');
  assert.equal(await plain.textContent('#app-version'), 'v0.1.0', 'the updater\'s fallback without the shell');
  await plain.close();

  // A stand-in for the shell's bridge, present before the page's scripts run.
  const page = await b.context.newPage();
  await page.addInitScript(() => {
    window.__cmds = [];
    window.shellBridge = {
      app: { getVersion: async () => '2.3.4' },
      core: {
        invoke: async (cmd) => {
          window.__cmds.push(cmd);
          if (cmd === 'check_update') return null;
          throw new Error(`no ${cmd} here`);
        },
      },
    };
  });
  await page.goto(`${srv.url}/__blank`);
  await page.evaluate(() => {
    localStorage.clear();
    localStorage.setItem('glossary_ui_v1', JSON.stringify({ seenSetup: true }));
    localStorage.setItem('glossary_config_v1', JSON.stringify({ keyMode: 'persist' }));
  });
  await page.goto(`${srv.url}/index.html`);
  await waitForApp(page);
  await page.click('#btn-settings');
  await page.waitForFunction(() => document.getElementById('app-version')?.textContent === 'v2.3.4');
  await page.click('#check-update');
  await page.waitForFunction(() => document.getElementById('toast').textContent === '已是最新版本');
  // (the silent start-up check may have asked as well, 6 s after start)
  assert.ok((await page.evaluate(() => window.__cmds)).includes('check_update'));
  await page.close();
});

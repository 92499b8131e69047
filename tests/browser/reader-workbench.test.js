// The article workbench in the real page, against the fake relay: fetching, files, extraction,
// picking, generation, and the library behind it.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { serveStatic, ensurePdfVendor, openApp, artifactPath, CHROMIUM_ARGS } from './support/docpage.js';
import { startFakeLlm, delta, usageChunk } from '../support/fake-llm.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const ARTICLE = 'Kubernetes schedules containers across a cluster. Docker builds the images. '
  + 'Service meshes such as Istio add mutual TLS between services.';

let browser;
let server;
let fake;
let app;

const extraction = (lines, usage = { prompt_tokens: 900, completion_tokens: 100, total_tokens: 1000 }) => ({
  events: [delta(lines), usageChunk(usage), '[DONE]'],
});

before(async () => {
  ensurePdfVendor(root);
  server = await serveStatic(path.join(root, 'web'));
  fake = await startFakeLlm();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  await server?.close();
  await fake?.close();
});

beforeEach(async () => {
  await app?.context.close();
  fake.reset();
  app = await openApp(browser, server.origin, {
    config: { relayUrl: fake.base, keyMode: 'proxy', language: 'en' },
    terms: [{
      id: 'e1', term: 'Docker', categoryId: 'term', lang: 'en', fields: { Definition: 'A container tool.' },
      createdAt: '2026-01-01T00:00:00.000Z', updatedAt: '2026-01-01T00:00:00.000Z',
    }],
  });
});

const open = async (page) => {
  await page.click('.home-cta');
  await page.waitForSelector('#reader:not([hidden]) .reader-head');
};
const status = (page) => page.locator('#reader .reader-status');
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('glossary_articles_v1') || '[]'));
const paste = (page, text) => page.fill('#reader-text', text);

test('opening switches the pane; closing brings composer and home back; the allowance chip shows', async () => {
  const { page } = app;
  fake.script('health', { json: { ok: true, device: { todayTokens: 150000, tokenCap: 200000 } } });
  await open(page);
  const layout = await page.evaluate(() => ({
    scroll: document.querySelector('.pane-scroll').classList.contains('reader-open'),
    inner: document.querySelector('.pane-inner').classList.contains('reader-open'),
    composer: getComputedStyle(document.getElementById('composer')).display === 'none' || document.getElementById('composer').hidden,
    ui: JSON.parse(localStorage.getItem('glossary_ui_v1')).view,
  }));
  assert.deepEqual(layout, { scroll: true, inner: true, composer: true, ui: 'reader' });
  const chip = page.locator('.usage-chip');
  await chip.waitFor();
  assert.equal(await chip.textContent(), 'Free 150,000/200,000');
  assert.match(await chip.getAttribute('class'), /\bwarn\b/);
  assert.doesNotMatch(await chip.getAttribute('class'), /\bdanger\b/);
  assert.equal(await chip.getAttribute('title'), 'Tokens used today / daily free cap. Add your own API key to keep going');
  await page.click('.reader-close');
  await page.waitForSelector('#reader', { state: 'hidden' });
  assert.equal(await page.evaluate(() => document.querySelector('.pane-scroll').classList.contains('reader-open')), false);
  assert.equal(await page.locator('#result .home').count(), 1);
});

test('fetching a page fills the text; a refused page shows the relay’s message', async () => {
  const { page } = app;
  fake.script('fetch', { json: { text: ARTICLE, url: 'https://example.org/final', title: 'Clusters', chars: 12345 } });
  fake.script('fetch', { status: 422, json: { error: { message: 'This page cannot be read (paywall)' } } });
  await open(page);
  const fetchBtn = page.locator('.reader-fetch');
  assert.equal(await fetchBtn.isDisabled(), true, 'blank address');
  await page.fill('.reader-url-input', '  https://example.org/a  ');
  assert.equal(await fetchBtn.isDisabled(), false);
  await fetchBtn.click();
  await page.waitForFunction(() => document.querySelector('#reader .reader-status')?.textContent.startsWith('Fetched'));
  assert.equal(await status(page).textContent(), 'Fetched 12345 characters — review below, then hit “Find terms”');
  assert.equal(await page.inputValue('#reader-text'), ARTICLE);
  assert.equal(await page.inputValue('.reader-url-input'), 'https://example.org/final');
  const req = fake.requests.find((r) => r.route === 'fetch');
  assert.equal(new URL(req.url, 'http://x').searchParams.get('url'), 'https://example.org/a');
  assert.ok('x-device-id' in req.headers);

  await page.fill('.reader-url-input', 'https://example.org/paywalled');
  await page.press('.reader-url-input', 'Enter');
  await page.waitForSelector('#reader .reader-status.err');
  assert.equal(await status(page).textContent(), 'This page cannot be read (paywall)');
  assert.equal(await page.inputValue('#reader-text'), ARTICLE, 'a failure leaves the text as it was');
});

test('typing updates counter and button at once; long text counts in full', async () => {
  const { page } = app;
  await open(page);
  const find = page.locator('.reader-find');
  assert.equal(await find.isDisabled(), true);
  await page.locator('.usage-chip').waitFor();
  assert.equal(await page.getAttribute('.usage-chip', 'class'), 'usage-chip', 'under 70 percent: no warning');
  await page.locator('#reader-text').pressSequentially('ab');
  assert.equal(await find.isDisabled(), false);
  assert.equal(await page.locator('.reader-count').textContent(), '2 / 20,000');
  await paste(page, '   ');
  assert.equal(await find.isDisabled(), true);
  await paste(page, 'x'.repeat(25000));
  assert.equal(await page.locator('.reader-count').textContent(), '25,000 / 20,000');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'reader-text');
  // Ctrl+Enter extracts; only the first 20000 characters are sent.
  fake.script('chat', extraction('NONE'));
  await page.press('#reader-text', 'Control+Enter');
  await page.waitForSelector('#reader .reader-status.err');
  const sent = fake.requests.find((r) => r.route === 'chat').json.messages[1].content;
  assert.equal((sent.match(/x/g) || []).length, 20000);
  assert.equal(await page.locator('.reader-count').textContent(), '25,000 / 20,000');
});

test('extraction: candidates with existing ones marked and unticked, cost line, article stored once', async () => {
  const { page } = app;
  const danger = { json: { ok: true, device: { todayTokens: 190000, tokenCap: 200000 } } };
  fake.script('health', danger, danger, danger, danger);
  await open(page);
  await paste(page, ARTICLE);
  await page.selectOption('.reader-max-select', '8');
  fake.script('chat', extraction('Kubernetes | 容器编排平台\ndocker | 容器工具\nIstio - 服务网格\n'));
  await page.click('.reader-find');
  await page.waitForSelector('.reader-picking');
  const rows = await page.$$eval('.reader-pick', (els) => els.map((e) => ({
    term: e.querySelector('.pick-term').textContent,
    gloss: e.querySelector('.pick-gloss')?.textContent,
    ticked: e.querySelector('input').checked,
    exists: e.classList.contains('exists'),
    badge: e.querySelector('.pick-badge')?.textContent ?? null,
  })));
  assert.deepEqual(rows, [
    { term: 'Kubernetes', gloss: '容器编排平台', ticked: true, exists: false, badge: null },
    { term: 'docker', gloss: '容器工具', ticked: false, exists: true, badge: 'already saved' },
    { term: 'Istio', gloss: '服务网格', ticked: true, exists: false, badge: null },
  ]);
  assert.match(await page.locator('.reader-picks-head .reader-col-title').textContent(), /^3 terms found · 1,000 tokens · \d+\.\ds$/);
  assert.equal(await page.locator('.reader-picked').textContent(), '2 selected');
  assert.equal(await page.locator('.reader-src-text').textContent(), ARTICLE);
  assert.equal(await page.locator('.usage-chip.danger').textContent(), 'Free 190,000/200,000');
  const chat = fake.requests.find((r) => r.route === 'chat').json;
  assert.match(chat.messages[0].content, /最多 8 行/);
  assert.equal(chat.messages[1].content, `文章内容：\n【文章开始】\n${ARTICLE}\n【文章结束】`);

  const lib = await stored(page);
  assert.equal(lib.length, 1);
  assert.equal(lib[0].title, ARTICLE.slice(0, 80));
  assert.equal(lib[0].termCount, 3);

  await page.click('.pick-all');
  assert.equal(await page.locator('.reader-picked').textContent(), '3 selected');
  await page.click('.pick-none');
  assert.equal(await page.locator('.reader-generate').isDisabled(), true);

  // Back keeps the candidates; the same text again keeps one record and its first title.
  await page.click('.reader-back');
  await page.waitForSelector('.reader-input');
  fake.script('chat', extraction('Kubernetes | 容器编排平台\n'));
  await page.click('.reader-find');
  await page.waitForSelector('.reader-picking');
  const again = await stored(page);
  assert.equal(again.length, 1);
  assert.equal(again[0].title, lib[0].title);
  assert.equal(again[0].termCount, 1);
  const shot = artifactPath('reader-workbench-picking.png');
  if (shot) await page.screenshot({ path: shot });
});

test('NONE from the model: the no-terms message, nothing stored', async () => {
  const { page } = app;
  await open(page);
  await paste(page, ARTICLE);
  fake.script('chat', extraction('NONE\n'));
  await page.click('.reader-find');
  await page.waitForSelector('#reader .reader-status.err');
  assert.equal(await status(page).textContent(), 'No terms worth keeping were found — try another category or article');
  assert.deepEqual(await stored(page), []);
  assert.equal(await page.locator('.reader-input').count(), 1);
});

test('an extraction failure shows the sentence for its kind', async () => {
  const { page } = app;
  await open(page);
  await paste(page, ARTICLE);
  fake.script('chat', { status: 500, json: { error: { message: 'internal secret detail' } } },
    { status: 500, json: {} }, { status: 500, json: {} }, { status: 500, json: {} });
  await page.click('.reader-find');
  await page.waitForSelector('#reader .reader-status.err', { timeout: 20000 });
  const text = await status(page).textContent();
  assert.ok(!text.includes('secret'));
  assert.equal(text, await page.evaluate(async () => (await import('./core/i18n.js')).t('errServer')));
});

test('generating the ticked terms starts one job, closes the workbench and says so', async () => {
  const { page } = app;
  await open(page);
  await paste(page, ARTICLE);
  const fillers = Array.from({ length: 30 }, (_, i) => `Concept${i} | 概念 ${i}`).join('\n');
  fake.script('chat', extraction(`Kubernetes | 容器编排平台\nIstio | 服务网格\nDocker | 容器工具\n${fillers}\n`));
  await page.click('.reader-find');
  await page.waitForSelector('.reader-picking');
  assert.equal(await page.locator('.reader-pick').count(), 33);
  await page.click('.pick-none');
  // Ticking a row far down keeps the list where it was.
  const list = page.locator('.reader-pick-list');
  await list.evaluate((el) => { el.scrollTop = el.scrollHeight; });
  const before = await list.evaluate((el) => el.scrollTop);
  assert.ok(before > 0, 'the list scrolls');
  await page.locator('.reader-pick').last().locator('input').check();
  assert.equal(await list.evaluate((el) => el.scrollTop), before);
  await page.locator('.reader-pick').first().locator('input').check();
  assert.equal(await page.locator('.reader-generate').textContent(), 'Generate 2 terms');
  // The job may finish (and toast again) before a poll sees the notice, so record every toast.
  await page.evaluate(() => {
    window.toasts = [];
    const el = document.getElementById('toast');
    new MutationObserver(() => window.toasts.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  await page.click('.reader-generate');
  await page.waitForSelector('#reader', { state: 'hidden' });
  await page.waitForFunction(() => window.toasts.includes('Generating 2 terms'));
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('glossary_job_v1') || 'null')?.items?.length === 2);
  const job = await page.evaluate(() => JSON.parse(localStorage.getItem('glossary_job_v1')));
  assert.deepEqual(job.items.map((i) => i.term), ['Kubernetes', 'Concept29'], 'list order');
  // Reopening from the home page finds the same candidates.
  await page.click('.brand');
  await page.click('.home-cta');
  await page.waitForSelector('.reader-picking');
  assert.equal(await page.locator('.reader-pick').count(), 33);
});

test('a card made from an article shows its sentence under Source, linking back to the article', async () => {
  const { page } = app;
  await open(page);
  await paste(page, ARTICLE);
  fake.script('chat', extraction('Istio | 服务网格\n'));
  await page.click('.reader-find');
  await page.waitForSelector('.reader-picking');
  fake.script('chat', { events: [delta('### Definition\nA service mesh.\n\n'), '[DONE]'] });
  await page.click('.reader-generate');
  await page.waitForSelector('#result .field-source');
  assert.equal(await page.textContent('#result .detail-title'), 'Istio');
  assert.equal(await page.textContent('#result .field-source .field-label'), 'Source');
  assert.equal(
    await page.textContent('#result .source-sentence'),
    'Service meshes such as Istio add mutual TLS between services.',
  );
  // the card typed earlier has none
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('glossary_terms_v1')));
  assert.equal(stored.find((e) => e.term === 'Docker').source, null);
  assert.equal(stored.find((e) => e.term === 'Istio').source.sentence, 'Service meshes such as Istio add mutual TLS between services.');
  await page.click('#result .source-open');
  await page.waitForSelector('#reader:not([hidden]) #reader-text');
  assert.equal(await page.inputValue('#reader-text'), ARTICLE);
});

test('files: chooser and drop; .doc, .rtf and no extension get their messages; a drop returns to input', async () => {
  const { page } = app;
  await open(page);
  const shot = artifactPath('reader-workbench-input.png');
  if (shot) await page.screenshot({ path: shot });
  assert.equal(await page.getAttribute('.reader-file-input', 'accept'), await page.evaluate(async () => (await import('./core/docread.js')).ACCEPT));
  await page.setInputFiles('.reader-file-input', { name: 'letter.rtf', mimeType: 'application/rtf', buffer: Buffer.from('{\\rtf1 hi}') });
  await page.waitForSelector('#reader .reader-status.err');
  assert.equal(await status(page).textContent(), '.rtf files aren’t supported');
  await page.setInputFiles('.reader-file-input', { name: 'Notes.MD', mimeType: 'text/markdown', buffer: Buffer.from('\ufeff# Heading\nBody of the notes.') });
  await page.waitForFunction(() => document.querySelector('#reader .reader-status')?.textContent.startsWith('Loaded'));
  assert.equal(await status(page).textContent(), 'Loaded Notes.MD · 28 chars');
  assert.equal(await page.inputValue('#reader-text'), '# Heading\nBody of the notes.');

  // Drops go anywhere on the workbench; the outline shows while dragging.
  const drop = (name, bytes) => page.evaluate(([n, b]) => {
    const host = document.getElementById('reader');
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(b)], n));
    const target = host.querySelector('.reader-lead') || host;
    target.dispatchEvent(new DragEvent('dragenter', { bubbles: true, dataTransfer: dt }));
    host.querySelector('.reader-head').dispatchEvent(new DragEvent('dragenter', { bubbles: true, dataTransfer: dt }));
    target.dispatchEvent(new DragEvent('dragleave', { bubbles: true, dataTransfer: dt }));
    const during = host.classList.contains('dragging');
    // A script-made DataTransfer ignores dropEffect writes, so record what the page asks for.
    let effect = null;
    Object.defineProperty(dt, 'dropEffect', { get: () => effect ?? 'none', set: (v) => { effect = v; } });
    const over = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt });
    target.dispatchEvent(over);
    target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
    return { during, after: host.classList.contains('dragging'), effect, prevented: over.defaultPrevented };
  }, [name, [...bytes]]);
  const dragged = await drop('old.doc', Buffer.from('binary word'));
  assert.deepEqual(dragged, { during: true, after: false, effect: 'copy', prevented: true });
  await page.waitForSelector('#reader .reader-status.err');
  assert.equal(await status(page).textContent(), '.doc is the legacy binary format — save it as .docx and drop again');
  await drop('README', Buffer.from('x'));
  await page.waitForFunction(() => document.querySelector('#reader .reader-status')?.textContent === '.readme files aren’t supported');

  // While candidates are shown, a dropped document brings back the input step with its text.
  await paste(page, ARTICLE);
  fake.script('chat', extraction('Kubernetes | 容器编排平台\n'));
  await page.click('.reader-find');
  await page.waitForSelector('.reader-picking');
  await drop('second.txt', Buffer.from('A second article about vector databases.'));
  await page.waitForSelector('.reader-input');
  assert.equal(await page.inputValue('#reader-text'), 'A second article about vector databases.');
});

test('a stored article opens in the input step, ready for another extraction', async () => {
  const { page } = app;
  await open(page);
  await paste(page, ARTICLE);
  fake.script('chat', extraction('Kubernetes | 容器编排平台\n'));
  await page.click('.reader-find');
  await page.waitForSelector('.reader-picking');
  const [article] = await stored(page);
  await page.click('.reader-close');
  await page.waitForSelector('#reader', { state: 'hidden' });
  await page.click(`.art-row[data-id="${article.id}"]`);
  await page.waitForSelector('#reader:not([hidden]) .reader-input');
  assert.equal(await page.inputValue('#reader-text'), ARTICLE);
  assert.equal(await page.locator('#reader .reader-status').count(), 0);
  await page.evaluate(async () => (await import('./ui/reader.js')).openArticle('unknown-id'));
  assert.equal(await page.inputValue('#reader-text'), ARTICLE);
});

test('the category chip menu changes the category the terms go into', async () => {
  const { page } = app;
  await open(page);
  assert.match(await page.locator('.reader-cat').textContent(), /^Into · /);
  assert.equal(await page.getAttribute('.reader-cat', 'title'), 'Click to change category');
  await page.click('.reader-cat');
  const labels = await page.$$eval('#floating-menu button', (bs) => bs.map((b) => b.textContent));
  assert.ok(labels.length >= 8);
  await page.locator('#floating-menu button').nth(1).click();
  const ui = await page.evaluate(() => JSON.parse(localStorage.getItem('glossary_ui_v1')));
  assert.equal(await page.locator('.reader-cat').textContent(), 'Into · ' + labels[1]);
  assert.notEqual(ui.composerCategory, 'term');
  assert.deepEqual(app.errors, []);
});

test('a saved article is deleted from the sidebar after the entry’s confirmation, and stays deleted', async () => {
  await app.context.close();
  const saved = (id, title) => ({
    id, title, url: '', text: `${title} text`, chars: 20, termCount: 2,
    createdAt: '2026-01-01T00:00:00.000Z', lastUsedAt: '2026-01-01T00:00:00.000Z',
  });
  app = await openApp(browser, server.origin, {
    config: { relayUrl: fake.base, keyMode: 'proxy', language: 'en' },
    articles: [saved('a1', 'Raft notes'), saved('a2', 'Paxos notes')],
  });
  const { page } = app;
  const rows = () => page.$$eval('#sidebar .art-row', (els) => els.map((e) => e.dataset.id));
  assert.deepEqual(await rows(), ['a1', 'a2']);
  await page.hover('.art-row[data-id="a1"]');
  await page.click('.art-del[data-id="a1"]');
  await page.waitForSelector('.modal-wrap');
  const dialog = await page.evaluate(() => ({
    title: document.querySelector('.modal-head').textContent,
    body: document.querySelector('.modal-body').textContent,
    buttons: [...document.querySelectorAll('.modal-foot button')].map((b) => [b.className, b.textContent]),
  }));
  assert.deepEqual(dialog, {
    title: 'Delete “Raft notes”?',
    body: 'This cannot be undone. The article will be removed from your library; cards made from it stay.',
    buttons: [['btn btn-ghost', 'Cancel'], ['btn btn-primary danger', 'Delete']],
  });
  await page.click('.modal-foot .btn-ghost');
  assert.deepEqual(await rows(), ['a1', 'a2'], 'cancelled: kept');
  // The keyboard reaches the button too.
  await page.focus('.art-del[data-id="a1"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.modal-wrap');
  await page.click('.modal-foot .btn-primary');
  await page.waitForFunction(() => document.querySelectorAll('#sidebar .art-row').length === 1);
  assert.deepEqual(await rows(), ['a2']);
  assert.deepEqual((await stored(page)).map((a) => a.id), ['a2']);
  await page.reload();
  await page.waitForFunction(() => document.getElementById('brand-slogan')?.textContent.trim() !== '');
  assert.deepEqual(await rows(), ['a2'], 'gone after a restart');
  assert.deepEqual(app.errors, []);
});

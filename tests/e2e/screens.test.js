// Screenshots of every main screen in the light and the dark theme and at the three text sizes,
// kept under $VORLEN_ARTIFACTS; the glossary comes in through the drawer's JSON import. Each
// switch is checked where it shows: the theme in the pixels and the native frame, the text size
// in the page's font size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import {
  requireEnvironment, makeProfile, seedKv, startApp, liveTerms, waitDb, KEY,
} from './support/app.js';

let profile;
let app;

const iso = (daysAgo) => new Date(Date.now() - daysAgo * 86400000).toISOString();
function entry(term, categoryId, fields, daysAgo, extra = {}) {
  return {
    id: `shot-${term}`, term, categoryId, lang: 'zh', fields, versions: { zh: fields }, versionMeta: {},
    tags: [], pinned: false, createdAt: iso(daysAgo), updatedAt: iso(daysAgo), lastViewedAt: iso(daysAgo),
    viewCount: 2, generationMs: 5400, usage: { prompt_tokens: 820, completion_tokens: 410, total_tokens: 1230 }, error: null, ...extra,
  };
}
const GLOSSARY = [
  entry('向量数据库', 'term', {
    定义: '为高维向量的存储与**近似最近邻**检索而设计的数据库。',
    通俗解释: '按“意思像不像”找东西的仓库，而不是按字面匹配。',
    案例: '- 语义搜索：搜“便宜的笔记本”能找到“性价比高的轻薄本”\n- RAG 的召回层',
    适用场景: '文本、图片、音频的相似度检索。',
  }, 0),
  entry('RAG', 'abbr', { 全称: 'Retrieval-Augmented Generation', 定义: '先检索、再让大模型基于检索结果生成答案。' }, 1),
  entry('idempotent', 'word', { 释义: '幂等的：执行一次和执行多次效果相同。', 例句: '`PUT` requests should be idempotent.' }, 3),
  entry('Raft', 'concept', { 定义: '一种易于理解的分布式一致性协议。', 通俗解释: '大家投票选班长，班长记账，多数人抄一份才算数。' }, 12),
];

before(async () => {
  requireEnvironment();
  profile = await makeProfile('screens');
  await seedKv(profile, {
    glossary_config_v1: { relayUrl: 'http://127.0.0.1:9/v1', relayFallbacks: [], language: 'zh', theme: 'light', guideStyle: 'off' },
    glossary_ui_v1: { seenSetup: true },
  });
  app = await startApp(profile);
});

after(async () => {
  if (app?.alive()) await app.close().catch(() => {});
  await profile?.dispose();
});

// Mean brightness (0..1) of a screenshot, by ImageMagick.
const brightness = (file) => Number(execFileSync('convert', [file, '-colorspace', 'Gray', '-format', '%[fx:mean]', 'info:'], { encoding: 'utf8' }));
const size = (file) => execFileSync('identify', ['-format', '%wx%h', file], { encoding: 'utf8' });

test('the glossary is imported through the drawer', async () => {
  const file = join(profile.root, 'glossary.json');
  await writeFile(file, JSON.stringify(GLOSSARY, null, 2));
  await app.openDrawer();
  const chooser = await app.s.find('#settings-import');
  await app.s.type(chooser, file);
  await app.toast('导入成功 4 条');
  await waitDb(() => liveTerms(profile).length === 4, { what: 'four rows' });
  await app.closeDrawer();
});

const THEMES = [['light', '浅色'], ['dark', '深色']];
const SIZES = [['small', '小', 'scale-sm'], ['normal', '标准', null], ['large', '大', 'scale-lg']];

test('every main screen in both themes at the three text sizes', async () => {
  const fontSizes = {};
  const light = {};
  for (const [theme, themeLabel] of THEMES) {
    for (const [sizeName, sizeLabel, scaleClass] of SIZES) {
      await app.openDrawer();
      await app.clickText('#settings .seg button', themeLabel);
      await app.clickText('#settings .seg button', sizeLabel);
      await app.waitFor('return document.documentElement.dataset.theme === arguments[0]', { args: [theme] });
      const classes = await app.js('return [...document.documentElement.classList]');
      for (const c of ['scale-sm', 'scale-lg']) assert.equal(classes.includes(c), c === scaleClass, `${sizeName}: ${classes}`);
      await app.waitNative((w) => w.variant === (theme === 'dark' ? 'dark' : ''), { what: theme });
      fontSizes[sizeName] = await app.js("return parseFloat(getComputedStyle(document.querySelector('#composer-input')).fontSize)");
      const tag = `${theme}-${sizeName}`;
      await app.screenshot(`screen-settings-${tag}`);
      await app.closeDrawer();

      // home page
      await app.click('.brand');
      await app.waitSelector('#result .home-hero');
      const home = await app.screenshot(`screen-home-${tag}`);
      assert.equal(size(home), '1180x780');
      if (theme === 'light') light[sizeName] = brightness(home);
      else assert.ok(brightness(home) < light[sizeName] - 0.2, `the dark home page is darker (${brightness(home)} vs ${light[sizeName]})`);

      // a card
      await app.openCategory('term');
      await app.click('#sidebar .item[data-id="shot-向量数据库"]');
      await app.waitText('#result .detail-title', '向量数据库');
      await app.screenshot(`screen-card-${tag}`);

      // the batch window
      await app.click('#btn-new');
      await app.waitSelector('.modal textarea');
      await app.type('.modal textarea', 'Kubernetes, TCP/IP');
      await app.screenshot(`screen-batch-${tag}`);
      await app.type('.modal textarea', KEY.escape);
      await app.s.waitFor("return !document.querySelector('.modal')", { what: 'the batch window to close' });

      // the article workbench
      await app.clickText('#composer .link-btn', '从文章导入');
      await app.waitSelector('#reader .reader-body');
      await app.screenshot(`screen-reader-${tag}`);
      await app.click('#reader .reader-close');
      await app.waitSelector('#composer-input');
    }
  }
  assert.ok(fontSizes.small < fontSizes.normal && fontSizes.normal < fontSizes.large, JSON.stringify(fontSizes));
});

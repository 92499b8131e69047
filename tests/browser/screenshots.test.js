// Screenshots of the page in both themes, kept as test artifacts in $VORLEN_ARTIFACTS
// (default ./test-artifacts). They are for people to look at; the checks here only make sure
// each shot shows the theme it claims.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { stat } from 'node:fs/promises';
import { serveWeb } from '../support/web-server.js';
import { launch, waitForApp, artifactsDir } from './support/browser.js';

let srv;
let browser;
before(async () => { srv = await serveWeb(); browser = await launch({ viewport: { width: 1280, height: 820 } }); });
after(async () => { await browser?.close(); await srv?.close(); });

const now = Date.now();
const iso = (daysAgo) => new Date(now - daysAgo * 86400000).toISOString();
const GLOSSARY = [
  {
    id: 'g1', term: '工程解耦', categoryId: 'concept', lang: 'zh', createdAt: iso(0), updatedAt: iso(0), viewCount: 3,
    generationMs: 12840, usage: { prompt_tokens: 412, completion_tokens: 980, total_tokens: 1392 },
    fields: {
      定义: '把一个系统拆成**边界清楚**、可以独立变化的部分，让改动只停留在一处。常见手段是依赖倒置与消息队列。',
      通俗解释: '像乐高：每块积木只管自己的形状，接口对上就能拼。\n\n> 改一块，不必拆整座城堡。',
      案例: '- 前端通过 `REST` 接口取数据，后端换数据库也不影响页面\n- 订单服务发出事件，库存服务订阅，两者互不调用\n\n| 做法 | 代价 |\n|---|---|\n| 消息队列 | 多一跳延迟 |\n| 依赖倒置 | 多一层抽象 |',
      适用场景: '团队并行开发、需要独立发布的服务。参见 [Martin Fowler](https://martinfowler.com)。',
    },
  },
  { id: 'g2', term: '消息队列', categoryId: 'concept', createdAt: iso(1), updatedAt: iso(1), fields: { 定义: '异步传递消息的中间件。' } },
  { id: 'g3', term: '依赖倒置', categoryId: 'concept', createdAt: iso(3), updatedAt: iso(3), fields: { 定义: '高层不依赖低层，二者都依赖抽象。' } },
  { id: 'g4', term: 'ReAct', categoryId: 'term', lang: 'en', createdAt: iso(0), updatedAt: iso(0), fields: { Definition: 'Reason + act prompting.' } },
  { id: 'g5', term: 'RAG', categoryId: 'abbr', createdAt: iso(2), updatedAt: iso(2), fields: { 定义: '检索增强生成。' } },
  { id: 'g6', term: 'Kubernetes', categoryId: 'product', createdAt: iso(40), updatedAt: iso(40), fields: { 定义: '容器编排平台。' } },
];

async function shoot(theme) {
  const page = await browser.open(`${srv.url}/index.html`, {
    colorScheme: theme,
    initArg: GLOSSARY,
    init: (terms) => {
      localStorage.setItem('glossary_terms_v1', JSON.stringify(terms));
      localStorage.setItem('glossary_ui_v1', JSON.stringify({ seenSetup: true, selectedId: 'g1', expanded: { concept: true, term: true } }));
    },
  });
  await waitForApp(page);
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(400);
  const dir = await artifactsDir();
  const files = [join(dir, `page-${theme}.png`), join(dir, `page-${theme}-overlays.png`), join(dir, `page-${theme}-home.png`)];
  await page.screenshot({ path: files[0] });

  await page.evaluate(async () => {
    const { confirmDialog } = await import('/ui/overlay.js');
    const { toast } = await import('/ui/toast.js');
    document.getElementById('btn-stats').click();
    toast('已保存');
    confirmDialog({ title: '删除「工程解耦」？', body: '此操作不可恢复，词条将从本地词库中移除。', confirmText: '删除', cancelText: '取消', danger: true });
  });
  await page.waitForTimeout(400);
  await page.screenshot({ path: files[1] });
  await page.keyboard.press('Escape');
  await page.mouse.click(640, 700);
  await page.click('.brand');
  await page.waitForTimeout(1200);
  await page.screenshot({ path: files[2] });
  const seen = await page.evaluate(() => [document.documentElement.getAttribute('data-theme'), getComputedStyle(document.body).backgroundColor]);
  await page.close();
  return { files, seen };
}

test('screenshots in light and dark', async () => {
  const light = await shoot('light');
  const dark = await shoot('dark');
  assert.deepEqual(light.seen, ['light', 'rgb(247, 247, 245)']);
  assert.deepEqual(dark.seen, ['dark', 'rgb(23, 23, 26)']);
  for (const f of [...light.files, ...dark.files]) assert.ok((await stat(f)).size > 10000, f);
});

import test from 'node:test';
import assert from 'node:assert/strict';
import { errText, ERR_KEY, saveErrText } from '../core/errtext.js';
import { setLang } from '../core/i18n.js';

test('every error kind names its dictionary sentence', () => {
  assert.deepEqual(
    { ...ERR_KEY },
    {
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
    },
  );
});

test('errText reads a kind from text, kind or code, in the current language', (t) => {
  t.after(() => setLang('zh'));
  setLang('zh');
  assert.equal(errText('rate_limit'), '请求过于频繁，稍后自动重试');
  assert.equal(errText({ kind: 'no_template' }), '模型没有按模板输出（缺少 ### 标题）');
  assert.equal(errText({ code: 'auth' }), 'API Key 无效或已过期，请在设置里重新填一次');
  assert.equal(errText({ kind: 'quota', code: 'auth' }), '额度或余额不足，已中止整批；可改用「用自己的 Key」');
  setLang('en');
  assert.equal(errText('rate_limit'), 'Rate limited, retrying shortly');
  assert.equal(
    errText({ kind: 'timeout', message: 'server said 500 things' }),
    'The request timed out — please retry.',
  );
});

test('a missing or unknown kind gives the generic sentence', (t) => {
  t.after(() => setLang('zh'));
  setLang('en');
  for (const e of ['mystery', '', null, undefined, {}, { kind: 'constructor' }, { kind: 42 }, 'toString']) {
    assert.equal(errText(e), 'Generation failed', String(e?.kind ?? e));
  }
  setLang('zh');
  assert.equal(errText('mystery'), '生成失败');
});

test('saveErrText names the known reasons a write was refused in the interface language', () => {
  const cases = [
    ['database or disk is full', '磁盘空间已满', 'the disk is full'],
    ['attempt to write a readonly database', '数据库文件只读', 'the database file is read-only'],
    [
      'UNIQUE constraint failed: terms.term, terms.category_id',
      '同一分类里已有同名词条',
      'the category already holds an entry with the same text',
    ],
    ['fields is nested too deep', '内容无法存储', 'the content cannot be stored'],
    ['the page storage refused the write (it may be full)', '磁盘空间已满', 'the disk is full'],
    ['disk I/O error', '数据库拒绝写入（disk I/O error）', 'the database refused the write (disk I/O error)'],
  ];
  for (const [error, zh, en] of cases) {
    setLang('zh');
    assert.equal(saveErrText(error), zh, error);
    setLang('en');
    assert.equal(saveErrText(error), en, error);
  }
  setLang('zh');
  assert.equal(saveErrText('x'.repeat(500)), `数据库拒绝写入（${'x'.repeat(120)}）`);
});

test('a model server on this computer that does not answer is not started, not a network fault', (t) => {
  t.after(() => setLang('zh'));
  setLang('en');
  assert.equal(
    errText({ kind: 'network', local: true }),
    'The model server on this computer is not answering — start it (for example ollama serve), then retry.',
  );
  assert.equal(errText({ kind: 'network' }), 'Can’t reach the network — check your connection, or use your own key.');
  assert.equal(errText({ kind: 'timeout', local: true }), 'The request timed out — please retry.');
});

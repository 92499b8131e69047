import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { DICT, t, getLang, setLang } from '../core/i18n.js';

afterEach(() => setLang('zh'));

// Texts added after the 257 keys of the interface, by the concern that needs them.
const ADDED = {
  recovery: ['updateByPackage', 'viewRestartedCrash', 'viewRestartedMemory', 'viewRestartedOther'],
  // what was not saved and why, a refused move, a key that cannot be sent
  saves: [
    'unsavedEntries',
    'unsavedRemovals',
    'unsavedOther',
    'unsavedList',
    'unsavedWhy',
    'exportCopyNow',
    'saveFailed',
    'importedPartly',
    'whyFull',
    'whyReadOnly',
    'whyDuplicate',
    'whyUnsound',
    'whyOther',
    'moveExists',
    'openExisting',
    'keyBadChar',
    'keyNotKept',
  ],
  // documents read in bounded slices, articles deleted on confirmation, a sidebar sized by keyboard
  workbench: [
    'deleteArticleBody',
    'readerFetchUnreachable',
    'fileProgress',
    'fileTruncated',
    'fileCancelled',
    'fileNotText',
    'fileEncrypted',
    'fileDamaged',
    'fileTooLarge',
    'fileNotDocument',
    'resizeSidebar',
  ],
  // model servers on this computer
  local: ['keyLocalHint', 'keyLocalPlaceholder', 'localDown', 'localEmpty', 'errLocalDown'],
  // where a term was found, and the way to Anki
  anki: [
    'cardSource',
    'cardSourceOpen',
    'cardSourceGone',
    'ankiTitle',
    'ankiScope',
    'ankiScopeAll',
    'ankiScopeSearch',
    'ankiHint',
    'ankiNothing',
    'ankiExportText',
    'ankiExportPackage',
    'ankiNeedsApp',
    'ankiPackageFailed',
    'ankiSend',
    'ankiNotRunning',
    'ankiRefused',
    'ankiNotConnect',
    'ankiOldConnect',
    'ankiSent',
    'ankiSentPartly',
  ],
  // review with spaced repetition: the session, the top bar, the home page, the detail view, the drawer
  review: [
    'review',
    'reviewDueTitle',
    'reviewReveal',
    'reviewShowZh',
    'reviewShowEn',
    'reviewNoText',
    'reviewAgain',
    'reviewHard',
    'reviewGood',
    'reviewEasy',
    'reviewProgress',
    'reviewUndo',
    'reviewLeave',
    'reviewDoneTitle',
    'reviewNothing',
    'reviewSummary',
    'reviewClose',
    'reviewUnavailable',
    'reviewLeaveOut',
    'reviewPutBack',
    'reviewLeftOut',
    'reviewNow',
    'reviewMinutes',
    'reviewHours',
    'reviewDays',
    'reviewMonths',
    'reviewYears',
    'homeDueStat',
    'homeReviewedStat',
    'homeChartNew',
    'homeChartReviews',
    'nReviews',
    'retentionLabel',
    'retentionHint',
  ],
  // a large glossary's card texts read from the database for an export
  scale: ['exportFail', 'catLoading'],
};

test('both tables carry the same keys in the same order: the 257 of the interface, then the added ones; none empty', () => {
  const zh = Object.keys(DICT.zh);
  assert.deepEqual(Object.keys(DICT.en), zh);
  const added = Object.values(ADDED).flat();
  const interfaceKeys = zh.filter((k) => !added.includes(k));
  assert.equal(interfaceKeys.length, 257);
  assert.equal(interfaceKeys[0], 'appName');
  assert.equal(interfaceKeys.at(-1), 'promptLabel');
  for (const k of added) assert.ok(zh.includes(k), k);
  for (const lang of ['zh', 'en']) {
    for (const [k, v] of Object.entries(DICT[lang])) assert.ok(typeof v === 'string' && v.length > 0, `${lang}.${k}`);
  }
});

test('quoted texts are exact', () => {
  const cases = [
    ['appName', '墨匣', 'Vorlen'],
    ['risky', '含 / 或 . 的词按完整词处理', 'Terms containing / or . are kept whole'],
    ['errNoTemplate', '模型没有按模板输出（缺少 ### 标题）', 'Model did not follow the template (no ### headings)'],
    ['count', '{n} 条', '{n}'],
    ['homeCtaCount', '（已有 {n} 篇）', ' ({n} saved)'],
    ['fConfused', '易混淆', 'Easily confused'],
    ['capacity', '词库占用 {size}（SQLite 本机数据库）', 'Library size {size} (local SQLite database)'],
  ];
  for (const [k, zh, en] of cases) {
    assert.equal(DICT.zh[k], zh, k);
    assert.equal(DICT.en[k], en, k);
  }
});

test('key hints: sk- placeholder and keyring sentence', () => {
  assert.ok(DICT.zh.keyPlaceholder.startsWith('sk-…'));
  assert.ok(DICT.zh.keyPlaceholder.endsWith('（粘贴你的 Key）'));
  assert.equal(DICT.en.keyPlaceholder, 'sk-… (paste your key)');
  assert.ok(DICT.zh.keyPersistHint.startsWith('直连 API 地址，请求不经过中继。'));
  assert.ok(DICT.en.keyPersistHint.startsWith('Calls go straight to the API base — never through the relay. '));
  assert.match(DICT.en.keyPersistHint, /keyring/);
  assert.match(DICT.zh.keyPersistHint, /钥匙环/);
  assert.doesNotMatch(DICT.en.keyPersistHint + DICT.zh.keyPersistHint, /Windows|Credential Manager|凭据/);
});

test('t: lookup, fallback, placeholders', () => {
  assert.equal(t('deleteTitle', { term: 'X' }), '删除「X」？');
  setLang('en');
  assert.equal(t('deleteTitle', { term: 'X' }), 'Delete “X”?');
  assert.equal(t('noSuchKey'), 'noSuchKey');
  assert.equal(t('constructor'), 'constructor');
  assert.equal(t('jobDone', { done: 3 }), '3/ done');
  setLang('zh');
  assert.equal(t('jobDone', { done: 3 }), '完成 3/');
  assert.equal(t('jobDone'), '完成 {done}/{total}');
  assert.equal(t('jobDone', { done: 0, total: null }), '完成 0/');
  assert.equal(t('count', { n: 12 }), '12 条');
});

test('t: only {name} placeholders are replaced', () => {
  DICT.zh.__probe = '{a} {b c} {} {a_1}{x-y}';
  try {
    assert.equal(t('__probe', { a: 1, a_1: 'z', 'b c': 'no' }), '1 {b c} {} z{x-y}');
  } finally {
    delete DICT.zh.__probe;
  }
});

test('t: a key missing from both tables is the text, and its placeholders are still filled', () => {
  const cases = [
    ['{n} of {a-b} {}', { n: 1 }, '1 of {a-b} {}'],
    ['{who} left {gone}', { who: 'Ann', gone: null }, 'Ann left '],
    ['{n} of {a-b} {}', undefined, '{n} of {a-b} {}'],
  ];
  for (const lang of ['zh', 'en']) {
    setLang(lang);
    for (const [key, values, want] of cases) assert.equal(t(key, values), want, `${lang}: ${key}`);
  }
});

test('t: missing key in English falls back to Chinese', () => {
  DICT.zh.__onlyZh = '仅中文';
  try {
    setLang('en');
    assert.equal(t('__onlyZh'), '仅中文');
  } finally {
    delete DICT.zh.__onlyZh;
  }
});

test("setLang: only 'en' selects English; page root lang follows", () => {
  const cases = [
    ['en', 'en', 'en'],
    ['EN', 'zh', 'zh-CN'],
    ['zh', 'zh', 'zh-CN'],
    [undefined, 'zh', 'zh-CN'],
    ['fr', 'zh', 'zh-CN'],
  ];
  globalThis.document = { documentElement: { lang: 'zh-CN' } };
  try {
    for (const [arg, want, attr] of cases) {
      assert.equal(setLang(arg), want);
      assert.equal(getLang(), want);
      assert.equal(globalThis.document.documentElement.lang, attr);
    }
  } finally {
    delete globalThis.document;
  }
  assert.equal(setLang('en'), 'en'); // outside a page the attribute step is skipped
});

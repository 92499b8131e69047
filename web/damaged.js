// Entry module of the page the shell shows when the glossary's database file cannot be opened or
// read. It says what is wrong in both languages (the language setting lives in that file) and
// names the file; it offers to export what can still be read, to move the file aside and start
// a new database, and to try again. Nothing here writes to the file.
import { h } from './ui/dom.js';
import { downloadFile } from './ui/download.js';
import { salvageExport } from './core/salvage.js';
import { shellInvoke } from './core/shell.js';

// [Chinese, English]; "{name}" placeholders are filled from the values given.
const TEXTS = {
  title: ['词库数据库无法使用', 'The glossary database cannot be used'],
  corrupt: ['数据库文件已损坏，其中一部分读不出来。', 'The database file is damaged: part of it cannot be read.'],
  'not-a-database': [
    '这个文件不是数据库，或者它的开头已经损坏。',
    'This file is not a database, or its beginning is damaged.',
  ],
  'read-only': [
    '文件或它所在的文件夹是只读的，程序无法写入。',
    'The file or its folder is read-only, so the app cannot write to it.',
  ],
  locked: [
    '文件正被另一个程序锁定。关掉那个程序后点「重试」。',
    'Another program holds the file locked. Close it, then choose Try again.',
  ],
  unreadable: ['读取这个文件时出错。', 'The file could not be read.'],
  file: ['数据库文件', 'Database file'],
  engine: ['数据库引擎的报告', 'What the database engine reports'],
  kept: [
    '这个文件没有被改动、覆盖或删除。程序也不会改用页面存储：那样新写的词条下次启动就看不到了。',
    'The file has not been changed, overwritten or deleted. The app does not switch to page storage either: entries written there would be missing at the next start.',
  ],
  exportLabel: ['导出能读到的词条', 'Export what can be read'],
  exportHint: [
    '以只读方式逐条读取，存成 JSON 导出文件放进「下载」文件夹（不覆盖已有文件），以后可以导入。',
    'Reads the file entry by entry, read-only, and saves a JSON export in your Downloads folder (nothing there is overwritten) that you can import later.',
  ],
  reading: ['正在读取…', 'Reading…'],
  exported: ['已导出 {n} 条词条到「下载」文件夹：{name}', 'Exported {n} entries to your Downloads folder: {name}'],
  exportedNone: ['没有读到任何词条。', 'No entries could be read.'],
  moveLabel: ['把文件移到一边，新建数据库', 'Move the file aside and start a new database'],
  moveHint: [
    '文件改名后留在原来的文件夹里，可以以后再处理；程序随后用一个新的空数据库打开。',
    'The file is renamed and kept in its folder for later; the app then opens with a new, empty database.',
  ],
  moved: ['原文件已改名为：{path}', 'The file was renamed to: {path}'],
  openApp: ['打开程序', 'Open the app'],
  retryLabel: ['重试', 'Try again'],
  retryHint: [
    '文件恢复可用之后（比如关掉占用它的程序）再打开一次。',
    'Opens the file again once it can be used (for example after closing the program that holds it).',
  ],
  failed: ['没有成功：{msg}', 'That did not work: {msg}'],
};

const fill = (text, values = {}) => text.replace(/\{(\w+)\}/g, (_, k) => String(values[k] ?? ''));

// One text in both languages, each in its own element.
function both(key, values, tag = 'p') {
  const [zh, en] = TEXTS[key];
  return [
    h(tag, { class: 'zh', lang: 'zh-CN', text: fill(zh, values) }),
    h(tag, { class: 'en', lang: 'en', text: fill(en, values) }),
  ];
}

const invoke = (cmd, args = {}) => shellInvoke()(cmd, args);
const root = () => document.getElementById('damage');
const showApp = () => location.replace('index.html');

function say(key, values, { failed = false } = {}) {
  const box = document.getElementById('damage-outcome');
  box.className = failed ? 'outcome failed' : 'outcome';
  box.replaceChildren(...both(key, values));
  return box;
}

async function exportReadable(button) {
  button.disabled = true;
  say('reading');
  try {
    const rows = await invoke('db_salvage');
    if (!rows.length) {
      say('exportedNone');
      return;
    }
    const { name, text } = salvageExport(rows);
    downloadFile(name, text, 'application/json');
    say('exported', { n: rows.length, name });
  } catch (e) {
    say('failed', { msg: e }, { failed: true });
  } finally {
    button.disabled = false;
  }
}

async function moveAside(button) {
  button.disabled = true;
  try {
    const { movedTo } = await invoke('db_move_aside');
    if (movedTo == null) {
      showApp();
      return;
    }
    say('moved', { path: movedTo }).append(
      h('button', { id: 'damage-open', class: 'primary', type: 'button', onclick: showApp }, TEXTS.openApp.join(' · ')),
    );
  } catch (e) {
    button.disabled = false;
    say('failed', { msg: e }, { failed: true });
  }
}

async function retry(button) {
  button.disabled = true;
  try {
    await invoke('db_reopen');
    showApp();
  } catch (e) {
    const info = await invoke('db_damage').catch(() => null);
    if (info) render(info);
    say('failed', { msg: e }, { failed: true });
  }
}

function action(id, key, run, primary) {
  const button = h(
    'button',
    { id, class: primary ? 'primary' : null, type: 'button' },
    TEXTS[`${key}Label`].join(' · '),
  );
  button.addEventListener('click', () => run(button));
  return h('div', { class: 'action' }, [button, h('div', { class: 'hint' }, both(`${key}Hint`))]);
}

function render(info) {
  root().replaceChildren(
    h('h1', { lang: 'zh-CN', text: TEXTS.title[0] }),
    h('p', { class: 'en', lang: 'en', text: TEXTS.title[1] }),
    h('div', { class: 'pair', dataset: { kind: info.kind } }, both(TEXTS[info.kind] ? info.kind : 'unreadable')),
    h('div', { class: 'pair' }, both('kept')),
    h('div', { class: 'label' }, TEXTS.file.join(' · ')),
    h('div', { id: 'damage-file', class: 'file', text: info.path }),
    h('div', { class: 'label' }, TEXTS.engine.join(' · ')),
    h('div', { id: 'damage-engine', class: 'engine', text: info.message }),
    h('div', { class: 'actions' }, [
      action('damage-export', 'export', exportReadable, true),
      action('damage-move', 'move', moveAside),
      action('damage-retry', 'retry', retry),
    ]),
    h('div', { id: 'damage-outcome', class: 'outcome' }),
  );
}

async function start() {
  const dark = globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches;
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  if (!shellInvoke()) {
    showApp();
    return;
  }
  const info = await invoke('db_damage').catch(() => null);
  if (!info) {
    showApp(); // nothing is wrong (any more)
    return;
  }
  render(info);
}

start();

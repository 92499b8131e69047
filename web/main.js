// Entry module: fixes the order in which the page starts.
import { state, saveUi, flushSaves } from './core/state.js';
import { initStore, storeBackend } from './core/store.js';
import { boot, usePage } from './app.js';
import { usePdfScript } from './core/docread.js';
import { addScript } from './ui/script.js';
import { installShortcuts } from './ui/shortcuts.js';
import { toast } from './ui/toast.js';
import { confirmDialog } from './ui/overlay.js';
import { downloadFile } from './ui/download.js';
import { paintLook } from './ui/look.js';

// View modules in render order; each registers its renderer as it loads. Add a view here once
// its module is in place: sidebar, detail, composer, job panel, top bar, article workbench, and
// the notice of what the database did not keep.
const VIEWS = [
  './ui/sidebar.js',
  './ui/detail.js',
  './ui/composer.js',
  './ui/jobpanel.js',
  './ui/header.js',
  './ui/reader.js',
  './ui/unsaved.js',
  './ui/review.js',
];
const GUIDE = './ui/guide.js';
const SETTINGS = './ui/settings.js';
const UPDATER = './ui/updater.js';
const RESTART_NOTICE = './ui/restart-notice.js';

const FIRST_START_DRAWER_MS = 400;
const UPDATE_CHECK_MS = 6000;

// One view that fails to load is logged; the rest of the page still starts.
async function load(path) {
  if (!path) return {};
  try {
    return await import(path);
  } catch (e) {
    console.error('[vorlen] module failed to load', path, e);
    return {};
  }
}

// Writes still waiting (typing in the search box, a counted view) go out before the page does.
function flushOnLeave() {
  window.addEventListener('pagehide', flushSaves);
  window.addEventListener('beforeunload', flushSaves);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') flushSaves();
  });
}

async function start() {
  flushOnLeave();
  // the glossary is read from the database while the views load
  const storeReady = initStore();
  usePdfScript(addScript);
  usePage({ toast, confirm: confirmDialog, download: downloadFile, look: paintLook });
  const views = {};
  for (const path of VIEWS) views[path] = await load(path);
  const detail = views['./ui/detail.js'] || {};
  const header = views['./ui/header.js'] || {};

  const composer = views['./ui/composer.js'] || {};
  usePage({
    fillComposer: (text) => composer.fillComposer?.(text) ?? false,
    streamed: (key, raw) => detail.updateStreamStatus?.(raw),
  });
  header.wireHeader?.();
  const guide = await load(GUIDE);
  guide.initGuide?.();

  const store = await storeReady;
  // The database file cannot be read: the shell shows its own page about it, and nothing of
  // the glossary may start (it would save into the file or into page storage).
  if (store.damaged) return;
  console.log('[vorlen] 存储后端：' + storeBackend());
  boot();
  installShortcuts();
  load(RESTART_NOTICE).then((m) => m.announceRestart?.());

  setTimeout(async () => {
    const updater = await load(UPDATER);
    updater.checkUpdate?.({ silent: true });
  }, UPDATE_CHECK_MS);

  if (!state.ui.seenSetup) {
    state.ui.seenSetup = true;
    saveUi();
    setTimeout(async () => {
      const settings = await load(SETTINGS);
      settings.openSettings?.();
    }, FIRST_START_DRAWER_MS);
  }
}

start();

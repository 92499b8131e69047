// The settings drawer: model service and key, interface, categories and prompts, data, about.
// Every control saves at once and redraws the drawer; the application's render does not touch it.
import { state, totals, effectiveCategory } from '../core/state.js';
import { t, getLang } from '../core/i18n.js';
import { catLabel, DEFAULT_CATEGORY_ID } from '../core/categories.js';
import { byteSize, formatTime } from '../core/util.js';
import {
  setLanguage,
  setTheme,
  setFontScale,
  setGuideOn,
  setGuideStyle,
  addCategory as addNewCategory,
  deleteCategory as dropCategory,
  renameCategory,
  setCategoryPrompt,
  exportJSON,
  exportMarkdown,
  importJSONFile,
  clearAll,
  restoreSnapshot,
  usageBytes,
  snapshotInfo,
  setReviewRetention,
} from '../app.js';
import { retentionOf } from '../core/review.js';
import { confirmDialog } from './overlay.js';
import { openLayer, closeLayer, focusables, LEVEL } from './layers.js';
import { h } from './dom.js';
import { section, row, seg, kv } from './settings-parts.js';
import { serviceSection, useDrawer } from './settings-service.js';
import { ankiRows } from './anki-panel.js';

export { checkService, fetchModels } from './settings-service.js';

const RETENTIONS = [0.8, 0.85, 0.9, 0.95];

const FONT_SCALES = [
  ['fontSmall', 0.92],
  ['fontNormal', 1],
  ['fontLarge', 1.08],
];
const GUIDE_STYLES = [
  ['guideBranch', 'branch'],
  ['guideSketch', 'sketch'],
  ['guideDot', 'dot'],
  ['guideCard', 'card'],
];
const STARTER_ZH = ['### 定义', '一句话说明', '', '### 详细说明', '展开解释', '', '### 案例', '具体例子'].join('\n');
const STARTER_EN = [
  '### Definition',
  'One sentence',
  '',
  '### Details',
  'Expanded explanation',
  '',
  '### Example',
  'A concrete example',
].join('\n');

// Drawer memory for the life of the page.
const memo = {
  editing: DEFAULT_CATEGORY_ID,
  version: null, // null until asked, then "…", "v1.2.3" or "—"
};

const drawer = () => document.getElementById('settings');
let layer = null;

useDrawer({ redraw: () => renderSettings(), isOpen: () => isSettingsOpen() });

export function openSettings() {
  const d = drawer();
  if (!d) return;
  d.classList.add('open');
  d.setAttribute('aria-hidden', 'false');
  renderSettings();
  if (!layer) {
    layer = openLayer({ el: d, level: LEVEL.drawer, close: closeSettings });
    // The keyboard follows the drawer in, unless the user is typing somewhere already.
    const at = document.activeElement;
    const typing =
      at && (at.isContentEditable || at.tagName === 'TEXTAREA' || (at.tagName === 'INPUT' && at.type !== 'button'));
    if (!typing && !d.contains(at)) document.getElementById('settings-close')?.focus({ preventScroll: true });
  }
}

export function closeSettings() {
  const d = drawer();
  if (!d) return;
  d.classList.remove('open');
  d.setAttribute('aria-hidden', 'true');
  const open = layer;
  layer = null;
  if (open) closeLayer(open);
}

export function toggleSettings() {
  if (drawer()?.classList.contains('open')) closeSettings();
  else openSettings();
}

export function isSettingsOpen() {
  return !!drawer()?.classList.contains('open');
}

// --- 2. interface ----------------------------------------------------------------------------

function interfaceSection() {
  const cfg = state.config;
  const guideOff = cfg.guideStyle === 'off';
  const rows = [
    row(
      t('language'),
      seg(
        [
          ['中文', 'zh'],
          ['English', 'en'],
        ],
        getLang(),
        (v) => {
          setLanguage(v);
          renderSettings();
        },
      ),
    ),
    row(
      t('theme'),
      seg(
        [
          [t('themeAuto'), 'auto'],
          [t('themeLight'), 'light'],
          [t('themeDark'), 'dark'],
        ],
        cfg.theme || 'auto',
        (v) => {
          setTheme(v);
          renderSettings();
        },
      ),
    ),
    row(
      t('fontSize'),
      seg(
        FONT_SCALES.map(([k, v]) => [t(k), v]),
        Number(cfg.fontScale ?? 1),
        (v) => {
          setFontScale(v);
          renderSettings();
        },
      ),
      t('fontSizeHint'),
    ),
    row(
      t('retentionLabel'),
      seg(
        RETENTIONS.map((v) => [`${Math.round(v * 100)}%`, v]),
        retentionOf(cfg),
        (v) => {
          setReviewRetention(v);
          renderSettings();
        },
      ),
      t('retentionHint'),
    ),
    row(
      t('guide'),
      seg(
        [
          [t('guideOn'), 'on'],
          [t('guideOff'), 'off'],
        ],
        guideOff ? 'off' : 'on',
        (v) => {
          setGuideOn(v !== 'off');
          renderSettings();
        },
      ),
      t('guideHint'),
    ),
  ];
  if (!guideOff) {
    rows.push(
      row(
        t('guideStyle'),
        seg(
          GUIDE_STYLES.map(([k, v]) => [t(k), v]),
          cfg.guideStyle,
          (v) => {
            setGuideStyle(v);
            renderSettings();
          },
        ),
      ),
    );
  }
  return section(`${t('language')} / ${t('theme')}`, rows);
}

// --- 3. categories and prompts ---------------------------------------------------------------

function editedCategory() {
  return effectiveCategory(memo.editing);
}

function addCategory() {
  const cat = addNewCategory({ zh: t('addCategory'), en: 'Custom', promptZh: STARTER_ZH, promptEn: STARTER_EN });
  memo.editing = cat.id;
  renderSettings();
}

async function deleteCategory(cat, name) {
  const ok = await confirmDialog({
    title: t('deleteCategory'),
    body: name,
    confirmText: t('del'),
    cancelText: t('cancel'),
    danger: true,
  });
  if (!ok) return;
  dropCategory(cat);
  memo.editing = effectiveCategory(null)?.id ?? DEFAULT_CATEGORY_ID;
  renderSettings();
}

function categorySection() {
  const lang = getLang();
  const cat = editedCategory();
  const nameKey = lang === 'en' ? 'en' : 'zh';
  const promptKey = lang === 'en' ? 'promptEn' : 'promptZh';
  const children = [
    h(
      'div',
      { class: 'tabs' },
      state.categories.map((c) =>
        h('button', {
          type: 'button',
          class: c === cat ? 'on' : '',
          'data-id': c.id,
          text: catLabel(c, lang),
          onclick: () => {
            memo.editing = c.id;
            renderSettings();
          },
        }),
      ),
    ),
  ];
  if (cat) {
    children.push(
      row(
        t('renameCategory'),
        h('input', {
          id: 'category-name',
          type: 'text',
          value: cat[nameKey] ?? '',
          onchange: (ev) => {
            renameCategory(cat, lang, ev.target.value.trim());
            renderSettings();
          },
        }),
      ),
      row(
        t('promptLabel'),
        h('textarea', {
          id: 'category-prompt',
          value: cat[promptKey] ?? '',
          spellcheck: 'false',
          onchange: (ev) => {
            setCategoryPrompt(cat, lang, ev.target.value);
            renderSettings();
          },
        }),
        t('promptHint'),
      ),
    );
    if (cat.custom) {
      children.push(
        h('button', {
          type: 'button',
          id: 'delete-category',
          class: 'btn btn-danger',
          text: t('deleteCategory'),
          onclick: () => deleteCategory(cat, catLabel(cat, lang)),
        }),
      );
    }
  }
  children.push(
    h('button', {
      type: 'button',
      id: 'add-category',
      class: 'btn btn-ghost',
      text: `+ ${t('addCategory')}`,
      onclick: addCategory,
    }),
  );
  return section(t('prompts'), children);
}

// --- 4. data ---------------------------------------------------------------------------------

async function confirmRestore(info) {
  const when = formatTime(info.at, getLang());
  const ok = await confirmDialog({
    title: t('restore'),
    body: t('backupHint', { t: when }),
    confirmText: t('restore'),
    cancelText: t('cancel'),
    danger: true,
  });
  if (ok) restoreSnapshot();
  renderSettings();
}

function dataSection() {
  const sum = totals();
  const picker = h('input', {
    type: 'file',
    accept: '.json',
    hidden: true,
    id: 'settings-import',
    onchange: async (ev) => {
      const input = ev.target;
      const file = input.files && input.files[0];
      input.value = '';
      if (!file) return;
      await importJSONFile(file);
      renderSettings();
    },
  });
  const children = [
    h('div', { class: 'kv', id: 'data-capacity', text: t('capacity', { size: byteSize(usageBytes()) }) }),
    h('div', { class: 'hint', text: t('exportHint') }),
    kv(t('totalTerms'), sum.count),
    kv(t('totalTokens'), sum.tokens === null ? '…' : Number(sum.tokens || 0).toLocaleString()),
    h('div', { class: 'btn-row' }, [
      h('button', {
        type: 'button',
        id: 'export-json',
        class: 'btn btn-line',
        text: t('exportJson'),
        onclick: () => exportJSON(),
      }),
      h('button', {
        type: 'button',
        id: 'export-md',
        class: 'btn btn-line',
        text: t('exportMd'),
        onclick: () => exportMarkdown(),
      }),
      h('button', {
        type: 'button',
        id: 'import-json',
        class: 'btn btn-line',
        text: t('importJson'),
        onclick: () => picker.click(),
      }),
      h('button', {
        type: 'button',
        id: 'clear-all',
        class: 'btn btn-danger',
        text: t('clearAll'),
        onclick: async () => {
          await clearAll();
          renderSettings();
        },
      }),
      picker,
    ]),
  ];
  children.push(...ankiRows());
  const info = snapshotInfo();
  if (info) {
    children.push(
      h('div', { class: 'btn-row', id: 'restore-row' }, [
        h('span', { class: 'hint', text: t('backupHint', { t: formatTime(info.at, getLang()) }) }),
        h('button', {
          type: 'button',
          id: 'restore-snapshot',
          class: 'btn btn-line',
          text: t('restore'),
          onclick: () => confirmRestore(info),
        }),
      ]),
    );
  }
  return section(t('data'), children);
}

// --- 5. about --------------------------------------------------------------------------------

// The update module may be missing from a build; the drawer then shows "—" and the check does nothing.
const updater = () => import('./updater.js');

function askVersion() {
  if (memo.version) return;
  memo.version = '…';
  updater()
    .then((m) => m.appVersion())
    .then((v) => {
      memo.version = v ? `v${v}` : '—';
    })
    .catch(() => {
      memo.version = '—';
    })
    .finally(() => {
      const cell = document.getElementById('app-version');
      if (cell) cell.textContent = memo.version;
    });
}

function aboutSection() {
  askVersion();
  return section(t('about'), [
    h('div', { class: 'kv' }, [h('span', { text: t('version') }), h('b', { id: 'app-version', text: memo.version })]),
    h('button', {
      type: 'button',
      id: 'check-update',
      class: 'btn btn-line',
      text: t('checkUpdateBtn'),
      onclick: () =>
        updater()
          .then((m) => m.checkNow())
          .catch((e) => console.warn('[vorlen] update check unavailable', e)),
    }),
  ]);
}

// --- drawing ---------------------------------------------------------------------------------

// The body is rebuilt on every change: the keyboard's place in it (by id, else by position)
// is carried over to the new controls.
function focusPlace(body) {
  const at = document.activeElement;
  if (!at || !body.contains(at)) return null;
  const index = focusables(body).indexOf(at);
  const id = at.id;
  return () => {
    const next = (id && document.getElementById(id)) || focusables(body)[index];
    if (next && body.contains(next)) next.focus({ preventScroll: true });
  };
}

export function renderSettings() {
  const d = drawer();
  if (!d) return;
  const body = d.querySelector('.drawer-body');
  const foot = d.querySelector('.drawer-foot');
  if (body) {
    const scroll = body.scrollTop;
    const focus = focusPlace(body);
    body.replaceChildren(serviceSection(), interfaceSection(), categorySection(), dataSection(), aboutSection());
    body.scrollTop = scroll;
    focus?.();
  }
  if (foot) {
    foot.replaceChildren(
      h('div', { class: 'spacer' }),
      h('button', {
        type: 'button',
        id: 'settings-finish',
        class: 'btn btn-primary',
        text: t('finish'),
        onclick: closeSettings,
      }),
    );
  }
}

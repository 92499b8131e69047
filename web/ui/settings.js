// The settings drawer: model service and key, interface, categories and prompts, data, about.
// Every control saves at once and redraws the drawer; the application's render does not touch it.
import { state, saveConfig, saveCategories, totals, DEFAULT_CONFIG } from '../core/state.js';
import { Store } from '../core/store.js';
import { t, getLang } from '../core/i18n.js';
import { catLabel } from '../core/categories.js';
import { byteSize, formatTime, uuid } from '../core/util.js';
import { PROVIDER_PRESETS, PROVIDER_BASE_URL, RELAY_URL } from '../core/deploy.js';
import { relayCandidates, hostOf } from '../llm/client.js';
import { platform } from '../llm/platform.js';
import {
  render, setLanguage, setTheme, applyTheme,
  exportJSON, exportMarkdown, importJSONFile, clearAll, restoreSnapshot,
} from '../app.js';
import { confirmDialog } from './overlay.js';
import { toast } from './toast.js';
import { h } from './dom.js';

export const SERVICE_CHECK_MS = 6000;
export const MODELS_FETCH_MS = 8000;

const FONT_SCALES = [['fontSmall', 0.92], ['fontNormal', 1], ['fontLarge', 1.08]];
const GUIDE_STYLES = [['guideBranch', 'branch'], ['guideSketch', 'sketch'], ['guideDot', 'dot'], ['guideCard', 'card']];
const STARTER_ZH = ['### 定义', '一句话说明', '', '### 详细说明', '展开解释', '', '### 案例', '具体例子'].join('\n');
const STARTER_EN = ['### Definition', 'One sentence', '', '### Details', 'Expanded explanation', '', '### Example', 'A concrete example'].join('\n');

// Drawer memory for the life of the page. Status lines survive redraws so that a redraw in the
// middle of a check or after it does not wipe what the user was told.
const memo = {
  editing: 'term',
  autoChecked: false,
  service: { text: null, tone: 'muted', busy: false },
  models: null, // { base, list } after a successful fetch
  modelStatus: null, // { text, tone }
  fetching: false,
  version: null, // null until asked, then "…", "v1.2.3" or "—"
};

const drawer = () => document.getElementById('settings');

export function openSettings() {
  const d = drawer();
  if (!d) return;
  d.classList.add('open');
  d.setAttribute('aria-hidden', 'false');
  renderSettings();
}

export function closeSettings() {
  const d = drawer();
  if (!d) return;
  d.classList.remove('open');
  d.setAttribute('aria-hidden', 'true');
}

export function toggleSettings() {
  if (drawer()?.classList.contains('open')) closeSettings();
  else openSettings();
}

export function isSettingsOpen() {
  return !!drawer()?.classList.contains('open');
}

// --- building blocks -------------------------------------------------------------------------

function section(title, children) {
  return h('div', { class: 'section' }, [h('h3', { text: title }), ...children]);
}

function row(label, control, hint) {
  return h('div', { class: 'row' }, [
    h('label', { text: label }),
    control,
    hint ? h('div', { class: 'hint', text: hint }) : null,
  ]);
}

function seg(options, current, pick) {
  return h('div', { class: 'seg' }, options.map(([text, value]) =>
    h('button', { type: 'button', class: value === current ? 'on' : '', 'data-value': String(value), text, onclick: () => pick(value) })));
}

function kv(key, value) {
  return h('div', { class: 'kv' }, [h('span', { text: key }), h('b', { text: String(value) })]);
}

function statusLine(id, status) {
  const line = h('div', { id, class: 'status' });
  paint(line, status);
  return line;
}

// Muted, success or error colour, from the style sheet's tokens.
function paint(line, status) {
  if (!line) return;
  line.textContent = status?.text ?? '';
  line.className = status?.tone === 'ok' || status?.tone === 'err' ? `status ${status.tone}` : 'status';
}

// --- 1. model service ------------------------------------------------------------------------

function setKeyMode(mode) {
  const inHand = state.secret || Store.loadSecret('persist') || '';
  state.config.keyMode = mode;
  state.secret = mode === 'proxy' ? '' : inHand;
  saveConfig();
  Store.saveSecret(state.secret, mode);
  if (mode === 'proxy' && inHand) toast('已清除本机保存的 Key（切回内置免费额度）', 2000);
  renderSettings();
}

/** Runs the service check against the relay candidates; resolves with the final status line. */
export async function checkService() {
  const addresses = relayCandidates(state.config);
  if (!addresses.length) addresses.push(DEFAULT_CONFIG.relayUrl || RELAY_URL);
  memo.service = { text: t('checking'), tone: 'muted', busy: true };
  showService();
  const failures = [];
  let result = null;
  for (let i = 0; i < addresses.length && !result; i++) {
    const base = addresses[i];
    const host = hostOf(base);
    const ac = new AbortController();
    const timer = platform.setTimeout(() => ac.abort(), SERVICE_CHECK_MS);
    try {
      const res = await platform.fetch(`${base}/health`, { cache: 'no-store', signal: ac.signal });
      let body = null;
      try { body = await res.json(); } catch { body = null; }
      if (res.status >= 200 && res.status <= 299 && body && body.ok === true) {
        let text = `✓ ${t('connOk')} · ${t('model')} ${body.model ?? ''} ${t('modelFromService')}`;
        if (i > 0) text += `（主地址不通，已切备用：${host}）`;
        result = { text, tone: 'ok' };
      } else {
        failures.push(`${host} HTTP ${res.status}`);
      }
    } catch {
      failures.push(`${host}${ac.signal.aborted ? ' 无响应' : ' 连不上'}`);
    } finally {
      platform.clearTimeout(timer);
    }
  }
  memo.service = { ...(result || { text: `✗ 全部不可达：${failures.join(' / ')}`, tone: 'err' }), busy: false };
  showService();
  return memo.service.text;
}

function showService() {
  paint(document.getElementById('service-status'), memo.service);
  const btn = document.getElementById('service-check');
  if (btn) btn.disabled = memo.service.busy;
}

function serviceRow() {
  if (!memo.service.text) memo.service = { text: t('checking'), tone: 'muted', busy: false };
  const line = statusLine('service-status', memo.service);
  const btn = h('button', { type: 'button', id: 'service-check', class: 'btn btn-line', text: t('check'), onclick: () => checkService() });
  btn.disabled = memo.service.busy;
  return h('div', { class: 'row' }, [
    h('label', { text: t('serviceStatus') }),
    h('div', { class: 'inline' }, [line, btn]),
  ]);
}

function correctMiniMaxHost() {
  const preset = PROVIDER_PRESETS.find((p) => p.label === 'MiniMax');
  return preset ? hostOf(preset.baseUrl) : '';
}

function miniMaxHint(host) {
  const right = correctMiniMaxHost();
  if (!right.endsWith('.com')) return '';
  return host === right.replace(/\.com$/, '.cn') ? `　提示：MiniMax 的 API 域名是 ${right}（.com 不是 .cn）` : '';
}

/** Lists the models of the configured base with the key in hand; resolves with the status text. */
export async function fetchModels() {
  const keyField = document.getElementById('api-key');
  const key = state.secret || keyField?.value.trim() || '';
  if (!key) {
    memo.modelStatus = { text: t('needKeyFirst'), tone: 'err' };
    paint(document.getElementById('model-status'), memo.modelStatus);
    keyField?.focus();
    return memo.modelStatus.text;
  }
  const base = String(state.config.apiBaseUrl || '').replace(/\/+$/, '');
  memo.fetching = true;
  memo.modelStatus = { text: `${base} …`, tone: 'muted' };
  showFetch();
  const ac = new AbortController();
  const timer = platform.setTimeout(() => ac.abort(), MODELS_FETCH_MS);
  let requestFailed = false;
  try {
    // A relative address would send the key to the page's own origin.
    if (!/^https?:\/\//i.test(base)) throw new Error(`地址必须以 http:// 或 https:// 开头：${base}`);
    let res;
    try {
      res = await platform.fetch(`${base}/models`, {
        headers: { Authorization: `Bearer ${key}` },
        cache: 'no-store',
        signal: ac.signal,
      });
    } catch (e) {
      requestFailed = true;
      throw e;
    }
    if (res.status < 200 || res.status > 299) throw new Error(`HTTP ${res.status}`);
    const body = await res.json();
    const raw = Array.isArray(body) ? body
      : Array.isArray(body?.data) ? body.data
        : Array.isArray(body?.models) ? body.models : [];
    const list = raw.map((m) => String(m?.id ?? m?.name ?? m));
    if (!list.length) throw new Error(t('connBad'));
    memo.models = { base, list };
    const shown = list.includes(state.config.model) ? state.config.model : list[0];
    memo.modelStatus = { text: `✓ ${list.length} 个模型 · 当前 ${shown}`, tone: 'ok' };
  } catch (e) {
    let reason;
    if (ac.signal.aborted) reason = '8 秒无响应（服务不可达 / DNS 被污染）';
    else if (requestFailed) reason = `连不上 ${hostOf(base)}（域名可能写错 / 该站不允许跨域 / 网络不通）`;
    else reason = e?.message || String(e);
    memo.modelStatus = { text: `✗ ${reason}${miniMaxHint(hostOf(base))}`, tone: 'err' };
  } finally {
    platform.clearTimeout(timer);
    memo.fetching = false;
  }
  if (memo.models && document.getElementById('settings')?.classList.contains('open')) renderSettings();
  else showFetch();
  return memo.modelStatus.text;
}

function showFetch() {
  paint(document.getElementById('model-status'), memo.modelStatus);
  const btn = document.getElementById('fetch-models');
  if (btn) {
    btn.disabled = memo.fetching;
    btn.textContent = memo.fetching ? t('fetching') : t('fetchModels');
  }
}

function forgetModels() {
  memo.models = null;
  memo.modelStatus = null;
}

function modelControl() {
  const cfg = state.config;
  const list = memo.models && memo.models.base === String(cfg.apiBaseUrl || '').replace(/\/+$/, '') ? memo.models.list : null;
  if (list) {
    const shown = list.includes(cfg.model) ? cfg.model : list[0];
    const select = h('select', {
      id: 'model-select',
      onchange: (ev) => {
        cfg.model = ev.target.value;
        saveConfig();
        memo.modelStatus = { text: `✓ ${list.length} 个模型 · 当前 ${cfg.model}`, tone: 'ok' };
        renderSettings();
      },
    }, list.map((m) => h('option', { value: m, text: m })));
    select.value = shown;
    return select;
  }
  return h('input', {
    id: 'model-input', type: 'text', value: cfg.model || '', placeholder: t('modelPlaceholder'), spellcheck: 'false',
    onchange: (ev) => {
      cfg.model = ev.target.value.trim();
      saveConfig();
      renderSettings();
    },
  });
}

function ownKeyRows() {
  const cfg = state.config;
  const baseField = h('input', {
    id: 'api-base', type: 'text', value: cfg.apiBaseUrl ?? '', placeholder: PROVIDER_BASE_URL, spellcheck: 'false',
    onchange: (ev) => {
      cfg.apiBaseUrl = ev.target.value.trim();
      forgetModels();
      saveConfig();
      renderSettings();
    },
  });
  const chips = h('div', { class: 'chips' }, PROVIDER_PRESETS.map((p) => h('button', {
    type: 'button', class: 'chip', text: p.label, title: p.provider,
    onclick: (ev) => {
      baseField.value = p.baseUrl;
      cfg.apiBaseUrl = p.baseUrl;
      forgetModels();
      saveConfig();
      ev.currentTarget.classList.add('on');
      toast(`${p.label} · ${p.baseUrl}（记得点「拉取模型」验证）`, 2600);
    },
  })));
  const keyField = h('input', {
    id: 'api-key', type: 'password', value: state.secret || '', placeholder: t('keyPlaceholder'),
    autocomplete: 'off', spellcheck: 'false',
    onchange: (ev) => {
      state.secret = ev.target.value.trim();
      Store.saveSecret(state.secret, cfg.keyMode);
      saveConfig();
      renderSettings();
      toast(t('saved'), 2000);
    },
  });
  const fetchBtn = h('button', {
    type: 'button', id: 'fetch-models', class: 'btn btn-line', onclick: () => fetchModels(),
    text: memo.fetching ? t('fetching') : t('fetchModels'),
  });
  fetchBtn.disabled = memo.fetching;
  return [
    row('API Base URL', baseField, t('selfKeyHint')),
    chips,
    row(t('apiKey'), keyField, t('keyPersistHint')),
    row(t('model'), h('div', { class: 'inline' }, [modelControl(), fetchBtn]), t('modelHint')),
    statusLine('model-status', memo.modelStatus),
  ];
}

function serviceSection() {
  const mode = state.config.keyMode === 'proxy' ? 'proxy' : 'persist';
  const children = [
    row(t('keyMode'), seg([[t('kmBuiltin'), 'proxy'], [t('kmOwnPersist'), 'persist']], mode, setKeyMode),
      mode === 'proxy' ? t('relayHint') : t('selfKeyHint')),
  ];
  if (mode === 'proxy') {
    children.push(serviceRow());
    if (!memo.autoChecked) {
      memo.autoChecked = true;
      queueMicrotask(() => checkService());
    }
  } else {
    children.push(...ownKeyRows());
  }
  return section(t('apiSection'), children);
}

// --- 2. interface ----------------------------------------------------------------------------

function interfaceSection() {
  const cfg = state.config;
  const guideOff = cfg.guideStyle === 'off';
  const redrawAll = () => { saveConfig(); render(); renderSettings(); };
  const rows = [
    row(t('language'), seg([['中文', 'zh'], ['English', 'en']], getLang(), (v) => { setLanguage(v); renderSettings(); })),
    row(t('theme'), seg([[t('themeAuto'), 'auto'], [t('themeLight'), 'light'], [t('themeDark'), 'dark']], cfg.theme || 'auto',
      (v) => { setTheme(v); renderSettings(); })),
    row(t('fontSize'), seg(FONT_SCALES.map(([k, v]) => [t(k), v]), Number(cfg.fontScale ?? 1), (v) => {
      cfg.fontScale = v;
      saveConfig();
      applyTheme();
      render();
      renderSettings();
    }), t('fontSizeHint')),
    row(t('guide'), seg([[t('guideOn'), 'on'], [t('guideOff'), 'off']], guideOff ? 'off' : 'on', (v) => {
      if (v === 'off') {
        if (cfg.guideStyle !== 'off') cfg.guideLast = cfg.guideStyle;
        cfg.guideStyle = 'off';
      } else {
        cfg.guideStyle = cfg.guideLast && cfg.guideLast !== 'off' ? cfg.guideLast : 'branch';
      }
      redrawAll();
    }), t('guideHint')),
  ];
  if (!guideOff) {
    rows.push(row(t('guideStyle'), seg(GUIDE_STYLES.map(([k, v]) => [t(k), v]), cfg.guideStyle, (v) => {
      cfg.guideStyle = v;
      cfg.guideLast = v;
      redrawAll();
    })));
  }
  return section(`${t('language')} / ${t('theme')}`, rows);
}

// --- 3. categories and prompts ---------------------------------------------------------------

function editedCategory() {
  const cats = state.categories;
  return cats.find((c) => c.id === memo.editing) || cats[0] || null;
}

function addCategory() {
  const cat = {
    id: `custom_${uuid().slice(0, 6)}`,
    zh: t('addCategory'),
    en: 'Custom',
    icon: 'star',
    custom: true,
    promptZh: STARTER_ZH,
    promptEn: STARTER_EN,
  };
  state.categories.push(cat);
  memo.editing = cat.id;
  saveCategories();
  render();
  renderSettings();
}

async function deleteCategory(cat, name) {
  const ok = await confirmDialog({
    title: t('deleteCategory'), body: name, confirmText: t('del'), cancelText: t('cancel'), danger: true,
  });
  if (!ok) return;
  const i = state.categories.indexOf(cat);
  if (i >= 0) state.categories.splice(i, 1);
  memo.editing = state.categories[0]?.id ?? 'term';
  saveCategories();
  render();
  renderSettings();
}

function categorySection() {
  const lang = getLang();
  const cat = editedCategory();
  const nameKey = lang === 'en' ? 'en' : 'zh';
  const promptKey = lang === 'en' ? 'promptEn' : 'promptZh';
  const children = [
    h('div', { class: 'tabs' }, state.categories.map((c) => h('button', {
      type: 'button', class: c === cat ? 'on' : '', 'data-id': c.id, text: catLabel(c, lang),
      onclick: () => { memo.editing = c.id; renderSettings(); },
    }))),
  ];
  if (cat) {
    children.push(
      row(t('renameCategory'), h('input', {
        id: 'category-name', type: 'text', value: cat[nameKey] ?? '',
        onchange: (ev) => {
          const name = ev.target.value.trim();
          if (name) cat[nameKey] = name;
          saveCategories();
          render();
          renderSettings();
        },
      })),
      row(t('promptLabel'), h('textarea', {
        id: 'category-prompt', value: cat[promptKey] ?? '', spellcheck: 'false',
        onchange: (ev) => {
          cat[promptKey] = ev.target.value;
          saveCategories();
          renderSettings();
        },
      }), t('promptHint')),
    );
    if (cat.custom) {
      children.push(h('button', {
        type: 'button', id: 'delete-category', class: 'btn btn-danger', text: t('deleteCategory'),
        onclick: () => deleteCategory(cat, catLabel(cat, lang)),
      }));
    }
  }
  children.push(h('button', { type: 'button', id: 'add-category', class: 'btn btn-ghost', text: `+ ${t('addCategory')}`, onclick: addCategory }));
  return section(t('prompts'), children);
}

// --- 4. data ---------------------------------------------------------------------------------

async function confirmRestore(info) {
  const when = formatTime(info.at, getLang());
  const ok = await confirmDialog({
    title: t('restore'), body: t('backupHint', { t: when }), confirmText: t('restore'), cancelText: t('cancel'), danger: true,
  });
  if (ok) restoreSnapshot();
  renderSettings();
}

function dataSection() {
  const sum = totals();
  const picker = h('input', {
    type: 'file', accept: '.json', hidden: true, id: 'settings-import',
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
    h('div', { class: 'kv', id: 'data-capacity', text: t('capacity', { size: byteSize(Store.usageBytes()) }) }),
    h('div', { class: 'hint', text: t('exportHint') }),
    kv(t('totalTerms'), sum.count),
    kv(t('totalTokens'), Number(sum.tokens || 0).toLocaleString()),
    h('div', { class: 'btn-row' }, [
      h('button', { type: 'button', id: 'export-json', class: 'btn btn-line', text: t('exportJson'), onclick: () => exportJSON() }),
      h('button', { type: 'button', id: 'export-md', class: 'btn btn-line', text: t('exportMd'), onclick: () => exportMarkdown() }),
      h('button', { type: 'button', id: 'import-json', class: 'btn btn-line', text: t('importJson'), onclick: () => picker.click() }),
      h('button', {
        type: 'button', id: 'clear-all', class: 'btn btn-danger', text: t('clearAll'),
        onclick: async () => { await clearAll(); renderSettings(); },
      }),
      picker,
    ]),
  ];
  const info = Store.snapshotInfo();
  if (info) {
    children.push(h('div', { class: 'btn-row', id: 'restore-row' }, [
      h('span', { class: 'hint', text: t('backupHint', { t: formatTime(info.at, getLang()) }) }),
      h('button', { type: 'button', id: 'restore-snapshot', class: 'btn btn-line', text: t('restore'), onclick: () => confirmRestore(info) }),
    ]));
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
    .then((v) => { memo.version = v ? `v${v}` : '—'; })
    .catch(() => { memo.version = '—'; })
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
      type: 'button', id: 'check-update', class: 'btn btn-line', text: t('checkUpdateBtn'),
      onclick: () => updater().then((m) => m.checkNow()).catch((e) => console.warn('[vorlen] update check unavailable', e)),
    }),
  ]);
}

// --- drawing ---------------------------------------------------------------------------------

export function renderSettings() {
  const d = drawer();
  if (!d) return;
  const body = d.querySelector('.drawer-body');
  const foot = d.querySelector('.drawer-foot');
  if (body) {
    const scroll = body.scrollTop;
    body.replaceChildren(serviceSection(), interfaceSection(), categorySection(), dataSection(), aboutSection());
    body.scrollTop = scroll;
  }
  if (foot) {
    foot.replaceChildren(
      h('div', { class: 'spacer' }),
      h('button', { type: 'button', id: 'settings-finish', class: 'btn btn-primary', text: t('finish'), onclick: closeSettings }),
    );
  }
}

// The drawer's model-service section: key mode, the built-in service check, and for an own key
// the base URL, provider presets, the key itself and the provider's model list.
import { state, DEFAULT_CONFIG } from '../core/state.js';
import { t, getLang } from '../core/i18n.js';
import { PROVIDER_PRESETS, PROVIDER_BASE_URL, RELAY_URL } from '../core/deploy.js';
import {
  saveOwnKey,
  setKeyMode as changeKeyMode,
  setModel,
  setApiBase,
  setRelayUrl as changeRelayUrl,
  probeHealth,
  probeModels,
  relayCandidates,
  hostOf,
  keyProblem,
  isLoopbackUrl,
} from '../app.js';
import { toast } from './toast.js';
import { h } from './dom.js';
import { section, row, seg, statusLine, paint } from './settings-parts.js';

export const SERVICE_CHECK_MS = 6000;
export const MODELS_FETCH_MS = 8000;

// Memory for the life of the page. Status lines survive redraws, so a redraw during a check or
// after it does not wipe what the user was told.
const memo = {
  autoChecked: false,
  service: { text: null, tone: 'muted', busy: false },
  models: null, // { base, list } after a successful fetch
  modelStatus: null, // { text, tone }
  keyStatus: null, // { text, tone } when a typed key was refused
  fetching: false,
};

// The drawer this section lives in hands over how it is redrawn and whether it is open.
const drawer = { redraw: () => {}, isOpen: () => false };

export function useDrawer({ redraw, isOpen }) {
  drawer.redraw = redraw;
  drawer.isOpen = isOpen;
}

const renderSettings = () => drawer.redraw();
const isSettingsOpen = () => drawer.isOpen();

function setKeyMode(mode) {
  if (changeKeyMode(mode)) toast('已清除本机保存的 Key（切回内置免费额度）', 2000);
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
    const { status, body, aborted } = await probeHealth(base, SERVICE_CHECK_MS);
    if (status >= 200 && status <= 299 && body && body.ok === true) {
      let text = `✓ ${t('connOk')} · ${t('model')} ${body.model ?? ''} ${t('modelFromService')}`;
      if (i > 0) text += `（主地址不通，已切备用：${host}）`;
      result = { text, tone: 'ok' };
    } else if (status === 0) {
      failures.push(`${host}${aborted ? ' 无响应' : ' 连不上'}`);
    } else {
      failures.push(`${host} HTTP ${status}`);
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
  const btn = h('button', {
    type: 'button',
    id: 'service-check',
    class: 'btn btn-line',
    text: t('check'),
    onclick: () => checkService(),
  });
  btn.disabled = memo.service.busy;
  return h('div', { class: 'row' }, [
    h('label', { text: t('serviceStatus') }),
    h('div', { class: 'inline' }, [line, btn]),
  ]);
}

// The relay this copy talks to, for users of a relay of their own; empty goes back to the build's.
function setRelayUrl(text) {
  if (!changeRelayUrl(text)) {
    const typed = String(text ?? '').trim();
    const line =
      getLang() === 'en'
        ? `✗ A relay address must start with https:// (http:// only for this computer): ${typed}`
        : `✗ 中继地址必须以 https:// 开头（本机地址可用 http://）：${typed}`;
    memo.service = { text: line, tone: 'err', busy: false };
    showService();
    return;
  }
  renderSettings();
  checkService();
}

function relayUrlRow() {
  return row(
    t('relayUrl'),
    h('input', {
      id: 'relay-url',
      type: 'text',
      value: state.config.relayUrl ?? '',
      placeholder: RELAY_URL,
      spellcheck: 'false',
      onchange: (ev) => setRelayUrl(ev.target.value),
    }),
  );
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

const stripSlashes = (url) => String(url || '').replace(/\/+$/, '');

// What to start, or what gets a model, for a server on this computer: its preset's command, or
// those of every local preset when the base is none of theirs.
function localSentence(key, base) {
  const locals = PROVIDER_PRESETS.filter((p) => p.start);
  const own = locals.find((p) => stripSlashes(p.baseUrl) === base);
  const pick = (field) => (own ? own[field] : [...new Set(locals.map((p) => p[field]))].join(' / '));
  return t(key, { host: hostOf(base), start: pick('start'), pull: pick('pull') });
}

/** Lists the models of the configured base with the key in hand; resolves with the status text. */
export async function fetchModels() {
  const keyField = document.getElementById('api-key');
  const key = state.secret || keyField?.value.trim() || '';
  const base = stripSlashes(state.config.apiBaseUrl);
  const local = isLoopbackUrl(base);
  if (!key && !local) {
    memo.modelStatus = { text: t('needKeyFirst'), tone: 'err' };
    paint(document.getElementById('model-status'), memo.modelStatus);
    keyField?.focus();
    return memo.modelStatus.text;
  }
  const bad = keyProblem(key);
  if (bad) {
    memo.modelStatus = { text: `✗ ${t('keyBadChar', bad)}`, tone: 'err' };
    paint(document.getElementById('model-status'), memo.modelStatus);
    return memo.modelStatus.text;
  }
  memo.fetching = true;
  memo.modelStatus = { text: `${base} …`, tone: 'muted' };
  showFetch();
  const failed = (error) => ({ list: null, error, requestFailed: false, aborted: false });
  // A relative address would send the key to the page's own origin.
  let got = /^https?:\/\//i.test(base)
    ? await probeModels(base, key, MODELS_FETCH_MS)
    : failed(new Error(`地址必须以 http:// 或 https:// 开头：${base}`));
  if (got.list && !got.list.length) got = failed(new Error(local ? localSentence('localEmpty', base) : t('connBad')));
  if (got.list) {
    const { list } = got;
    memo.models = { base, list };
    // A local server has no default model of its own: the model the list shows is the one used.
    if (local && !state.config.model) setModel(list[0]);
    const shown = list.includes(state.config.model) ? state.config.model : list[0];
    memo.modelStatus = { text: `✓ ${list.length} 个模型 · 当前 ${shown}`, tone: 'ok' };
  } else {
    const { error: e, requestFailed, aborted } = got;
    let reason;
    if (aborted) reason = '8 秒无响应（服务不可达 / DNS 被污染）';
    else if (requestFailed && e?.refused) reason = e.message;
    else if (requestFailed && local) reason = localSentence('localDown', base);
    else if (requestFailed) reason = `连不上 ${hostOf(base)}（域名可能写错 / 该站不允许跨域 / 网络不通）`;
    else reason = e?.message || String(e);
    memo.modelStatus = { text: `✗ ${reason}${miniMaxHint(hostOf(base))}`, tone: 'err' };
  }
  memo.fetching = false;
  if (memo.models && isSettingsOpen()) renderSettings();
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
  const list = memo.models && memo.models.base === stripSlashes(cfg.apiBaseUrl) ? memo.models.list : null;
  if (list) {
    const shown = list.includes(cfg.model) ? cfg.model : list[0];
    const select = h(
      'select',
      {
        id: 'model-select',
        onchange: (ev) => {
          setModel(ev.target.value);
          memo.modelStatus = { text: `✓ ${list.length} 个模型 · 当前 ${cfg.model}`, tone: 'ok' };
          renderSettings();
        },
      },
      list.map((m) => h('option', { value: m, text: m })),
    );
    select.value = shown;
    return select;
  }
  return h('input', {
    id: 'model-input',
    type: 'text',
    value: cfg.model || '',
    placeholder: t('modelPlaceholder'),
    spellcheck: 'false',
    onchange: (ev) => {
      setModel(ev.target.value.trim());
      renderSettings();
    },
  });
}

// A server on this computer takes no key: the key row says so instead of asking for one.
function showKeyNeed(keyRow, local) {
  keyRow.querySelector('input').placeholder = local ? t('keyLocalPlaceholder') : t('keyPlaceholder');
  keyRow.querySelector('.hint').textContent = local ? t('keyLocalHint') : t('keyPersistHint');
}

function ownKeyRows() {
  const cfg = state.config;
  const baseField = h('input', {
    id: 'api-base',
    type: 'text',
    value: cfg.apiBaseUrl ?? '',
    placeholder: PROVIDER_BASE_URL,
    spellcheck: 'false',
    onchange: (ev) => {
      forgetModels();
      setApiBase(ev.target.value.trim());
      renderSettings();
    },
  });
  const chips = h(
    'div',
    { class: 'chips' },
    PROVIDER_PRESETS.map((p) =>
      h('button', {
        type: 'button',
        class: 'chip',
        text: p.label,
        title: p.provider,
        onclick: (ev) => {
          baseField.value = p.baseUrl;
          forgetModels();
          setApiBase(p.baseUrl);
          ev.currentTarget.classList.add('on');
          // the chip stays coloured until the next redraw, so only the key row is brought up to date
          showKeyNeed(keyRow, isLoopbackUrl(p.baseUrl));
          toast(`${p.label} · ${p.baseUrl}（记得点「拉取模型」验证）`, 2600);
        },
      }),
    ),
  );
  const keyField = h('input', {
    id: 'api-key',
    type: 'password',
    value: state.secret || '',
    placeholder: t('keyPlaceholder'),
    autocomplete: 'off',
    spellcheck: 'false',
    onchange: (ev) => {
      const { ok, problem, kept } = saveOwnKey(ev.target.value);
      // A refused key stays in the field, so the user sees what to fix; nothing is stored.
      memo.keyStatus = ok ? null : { text: t('keyBadChar', problem), tone: 'err' };
      if (!ok) {
        paint(document.getElementById('key-status'), memo.keyStatus);
        return;
      }
      renderSettings();
      kept.then((stored) => toast(stored ? t('saved') : t('keyNotKept'), stored ? 2000 : 5200));
    },
  });
  const fetchBtn = h('button', {
    type: 'button',
    id: 'fetch-models',
    class: 'btn btn-line',
    onclick: () => fetchModels(),
    text: memo.fetching ? t('fetching') : t('fetchModels'),
  });
  fetchBtn.disabled = memo.fetching;
  const keyRow = row(t('apiKey'), keyField, t('keyPersistHint'));
  showKeyNeed(keyRow, isLoopbackUrl(cfg.apiBaseUrl));
  return [
    row('API Base URL', baseField, t('selfKeyHint')),
    h('div', { class: 'row' }, [chips]),
    keyRow,
    statusLine('key-status', memo.keyStatus),
    row(t('model'), h('div', { class: 'inline' }, [modelControl(), fetchBtn]), t('modelHint')),
    statusLine('model-status', memo.modelStatus),
  ];
}

export function serviceSection() {
  const mode = state.config.keyMode === 'proxy' ? 'proxy' : 'persist';
  const children = [
    row(
      t('keyMode'),
      seg(
        [
          [t('kmBuiltin'), 'proxy'],
          [t('kmOwnPersist'), 'persist'],
        ],
        mode,
        setKeyMode,
        { stacked: true },
      ),
      mode === 'proxy' ? t('relayHint') : t('selfKeyHint'),
    ),
  ];
  if (mode === 'proxy') {
    children.push(serviceRow(), relayUrlRow());
    if (!memo.autoChecked) {
      memo.autoChecked = true;
      queueMicrotask(() => checkService());
    }
  } else {
    children.push(...ownKeyRows());
  }
  return section(t('apiSection'), children);
}

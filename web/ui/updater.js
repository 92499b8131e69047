// The update bar: asks the shell whether a newer version exists, offers it in one floating card
// and starts the installation on request. Without the command bridge every check is a no-op.
import { t } from '../core/i18n.js';
import { h } from './dom.js';
import { toast } from './toast.js';
import { shellInvoke, shellVersion } from '../core/shell.js';

const FALLBACK_VERSION = '0.1.0';
const NOTES_MAX = 300;
const ERROR_MAX = 80;

let checked = false;
let bar = null;

// Cut by code points so a character outside the basic plane is never split in half.
function firstChars(text, n) {
  return Array.from(String(text ?? ''))
    .slice(0, n)
    .join('');
}

function failure(e) {
  return t('updateFailed') + '：' + firstChars(e?.message ?? e, ERROR_MAX);
}

function closeBar() {
  bar?.remove();
  bar = null;
}

function showBar(info, invoke) {
  closeBar();
  const notes = info.notes ? firstChars(info.notes, NOTES_MAX) : '';
  const button = h('button', { type: 'button', class: 'btn btn-primary', text: t('updateNow') });
  const closeButton = h('button', { type: 'button', class: 'upd-x', title: t('cancel'), text: '✕' });
  const el = h('div', { class: 'upd-bar' }, [
    h('div', { class: 'upd-head' }, [
      h('span', { class: 'upd-dot' }),
      h('div', { class: 'upd-title', text: t('updateTitle', { v: info.version }) }),
      closeButton,
    ]),
    h('div', { class: 'upd-meta', text: info.currentVersion ? t('updateFrom', { v: info.currentVersion }) : '' }),
    notes ? h('div', { class: 'upd-notes', text: notes }) : null,
    // The package manager owns a packaged install: say so instead of offering a download.
    info.packaged
      ? h('div', { class: 'upd-acts upd-managed', text: t('updateByPackage') })
      : h('div', { class: 'upd-acts' }, [button]),
  ]);

  closeButton.addEventListener('click', () => {
    el.remove();
    if (bar === el) bar = null;
  });
  button.addEventListener('click', async () => {
    button.disabled = true;
    button.textContent = t('updating');
    try {
      const done = await invoke('install_update');
      button.textContent = t(done ? 'updateDone' : 'updateLatest');
    } catch (e) {
      button.disabled = false;
      button.textContent = t('updateNow');
      toast(failure(e));
    }
  });

  document.body.append(el);
  bar = el;
}

// One check; silent unless `silent: false`. Resolves with the update record or null, never rejects.
export async function checkUpdate({ silent = true } = {}) {
  const invoke = shellInvoke();
  if (!invoke || checked) return null;
  checked = true;
  let info;
  try {
    info = await invoke('check_update');
  } catch (e) {
    if (!silent) toast(failure(e));
    return null;
  }
  if (!info) {
    if (!silent) toast(t('updateLatest'));
    return null;
  }
  showBar(info, invoke);
  return info;
}

// The settings drawer's button: checks again even after an earlier check in this page.
export function checkNow() {
  checked = false;
  return checkUpdate({ silent: false });
}

export async function appVersion() {
  try {
    return (await shellVersion()) || FALLBACK_VERSION;
  } catch {
    return FALLBACK_VERSION;
  }
}

// Theme, text size and language: applied to the page and the native window, and changed here.
import { state, saveConfig } from '../core/state.js';
import { t, setLang } from '../core/i18n.js';
import { shellWindow } from '../core/shell.js';
import { render } from './render.js';
import { paintLook } from './page.js';

export const darkQuery = () => globalThis.matchMedia?.('(prefers-color-scheme: dark)') ?? null;

export function applyTheme() {
  const theme = state.config.theme || 'auto';
  const dark = theme === 'dark' || (theme === 'auto' && !!darkQuery()?.matches);
  paintLook({ dark, scale: Number(state.config.fontScale) });

  // The native title and frame follow; without the shell (a plain browser) there is nothing to do.
  const win = shellWindow();
  if (win) {
    quietly(() => win.setTitle?.(t('appName')));
    quietly(() => win.setTheme?.(dark ? 'dark' : 'light'));
  }
}

// A refused window call (a missing permission, say) must not stop the page or the next call.
function quietly(call) {
  try {
    Promise.resolve(call()).catch(() => {});
  } catch {
    /* thrown before it could reject */
  }
}

export function setTheme(theme) {
  state.config.theme = theme;
  saveConfig();
  applyTheme();
  render();
}

export function setLanguage(language) {
  const next = language === 'en' ? 'en' : 'zh';
  state.config.language = next;
  setLang(next);
  state.ui.viewLang = null;
  saveConfig();
  applyTheme();
  render();
}

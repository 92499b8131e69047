// Start-up: loads the glossary and settings, adopts a job left from the last run, applies the
// theme and follows changes made outside the page.
import { state, loadAll, loadTerms, listCounts, saveConfig, onSearchAnswer } from '../core/state.js';
import { Store } from '../core/store.js';
import { setLang } from '../core/i18n.js';
import { uuid } from '../core/util.js';
import { render, renderListAsWalked } from './render.js';
import { applyTheme, darkQuery } from './theme.js';
import { warmSearchIndex, warmLargeList } from './warm.js';
import { adoptStoredJob } from './generate.js';

let booted = false;

export function boot() {
  loadAll();
  state.ui.view = null; // the article workbench never reopens by itself
  // a job left from the last run goes on once the list it adds to is in
  if (listCounts() === null) adoptStoredJob();
  else Store.whenListed().then(() => listCounts() === null && adoptStoredJob());
  if (!booted) Store.onUnsavedChange(() => render());
  // a large glossary's entries arrive after the first screen
  if (!booted)
    Store.onListed?.(() => {
      loadTerms();
      render();
      warmLargeList();
    });
  if (!booted) onSearchAnswer(() => renderListAsWalked());
  if (!state.config.deviceId) {
    state.config.deviceId = uuid();
    saveConfig();
  }
  state.secret = Store.loadSecret(state.config.keyMode) || '';
  applyTheme();

  if (!booted) {
    booted = true;
    const query = darkQuery();
    query?.addEventListener?.('change', () => {
      if ((state.config.theme || 'auto') === 'auto') applyTheme();
    });
    Store.onExternalChange(() => {
      const selected = state.ui.selectedId;
      loadAll();
      state.ui.selectedId = selected;
      state.secret = Store.loadSecret(state.config.keyMode) || '';
      setLang(state.config.language);
      applyTheme();
      render();
      warmSearchIndex();
    });
  }
  render();
  warmSearchIndex();
}

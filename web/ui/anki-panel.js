// The Anki rows of the drawer's data section: which entries (the whole glossary, the search result or
// a category), and the ways to Anki for them.
import { t } from '../core/i18n.js';
import { ankiScopes, exportAnkiText, exportAnkiPackage, sendToAnki } from '../app.js';
import { h } from './dom.js';
import { row } from './settings-parts.js';

// The scope picked last; a scope that went away (the search was cleared) falls back to the whole.
let picked = 'all';

export function ankiRows() {
  const scopes = ankiScopes();
  if (!scopes.some((s) => s.key === picked)) picked = 'all';
  const select = h(
    'select',
    { id: 'anki-scope', onchange: (e) => (picked = e.target.value) },
    scopes.map((s) => h('option', { value: s.key, text: `${s.label} (${s.count})` })),
  );
  select.value = picked;
  return [
    row(`${t('ankiTitle')} · ${t('ankiScope')}`, select, t('ankiHint')),
    h('div', { class: 'btn-row' }, [
      h('button', {
        type: 'button',
        id: 'anki-send',
        class: 'btn btn-line',
        text: t('ankiSend'),
        onclick: () => sendToAnki(picked),
      }),
      h('button', {
        type: 'button',
        id: 'anki-package',
        class: 'btn btn-line',
        text: t('ankiExportPackage'),
        onclick: () => exportAnkiPackage(picked),
      }),
      h('button', {
        type: 'button',
        id: 'anki-text',
        class: 'btn btn-line',
        text: t('ankiExportText'),
        onclick: () => exportAnkiText(picked),
      }),
    ]),
  ];
}

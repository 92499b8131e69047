// The composer card at the top of the pane: type one term or paste a list, press Enter.
import { state, dataStamp, effectiveCategory } from '../core/state.js';
import { t, getLang } from '../core/i18n.js';
import { catLabel } from '../core/categories.js';
import { parseTerms } from '../core/text.js';
import { register, render, generateFromText, setComposerCategory } from '../app.js';
import { openMenu } from './overlay.js';
import { categoryIcon } from './icons.js';
import { h, iconEl } from './dom.js';
import { existingKeys, chipFor, generateLabel } from './preview.js';

const MIN_H = 46;
const MAX_H = 220;

function host() {
  return document.getElementById('composer');
}

function shownCategory() {
  return effectiveCategory(state.ui.composerCategory);
}

export { setComposerCategory };

// Puts `text` (when given) into the input as if typed, so the preview follows, and focuses it.
export function fillComposer(text) {
  const input = document.getElementById('composer-input');
  if (!input) return false;
  if (text != null) {
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }
  input.focus();
  return true;
}

function refreshPreview(root) {
  const input = root.querySelector('#composer-input');
  const chips = root.querySelector('.chips');
  const button = root.querySelector('.composer-bottom .btn-primary');
  if (!input || !chips || !button) return;
  const terms = parseTerms(input.value);
  chips.replaceChildren();
  // A plain single word needs no preview; show it only when the split changed what was typed.
  if (terms.length > 1 || (terms.length === 1 && terms[0] !== input.value.trim())) {
    const cat = shownCategory();
    const catId = cat ? cat.id : '';
    const keys = existingKeys(catId);
    const frag = document.createDocumentFragment();
    for (const term of terms) frag.append(chipFor(term, keys, catId));
    chips.append(frag);
  }
  button.querySelector('.lbl').textContent = generateLabel(terms.length);
  button.disabled = terms.length === 0;
  // Measuring forces a layout of the whole page; an empty input needs none to know its height.
  if (input.value === '') {
    input.style.height = MIN_H + 'px';
  } else {
    input.style.height = 'auto';
    input.style.height = Math.min(MAX_H, Math.max(MIN_H, input.scrollHeight)) + 'px';
  }
}

function submit(root) {
  const input = root.querySelector('#composer-input');
  if (!input) return;
  const text = input.value;
  if (parseTerms(text).length === 0) return;
  input.value = '';
  refreshPreview(root);
  generateFromText(text);
  // The render of the new job rebuilt the composer; focus the input that is on the page now.
  document.getElementById('composer-input')?.focus();
}

let drawnKey = null;
let previewStamp = null;

export function renderComposer() {
  const root = host();
  if (!root) return;
  if (state.ui.view === 'reader') {
    root.hidden = true;
    return;
  }
  root.hidden = false;
  // Drawn again only when what it shows differs: its category or the language. A change to the
  // glossary (a card viewed counts as one) redoes only a preview on show, whose chips mark the
  // typed terms the glossary holds; redrawing the whole composer would repaint it every time.
  const cat = shownCategory();
  const key = [cat, cat ? catLabel(cat, getLang()) : '', getLang()];
  const stamp = dataStamp();
  if (drawnKey && root.querySelector('#composer-input') && key.every((v, i) => v === drawnKey[i])) {
    if (stamp !== previewStamp && root.querySelector('.chips')?.firstChild) refreshPreview(root);
    previewStamp = stamp;
    return;
  }
  drawnKey = key;
  previewStamp = stamp;
  const old = root.querySelector('#composer-input');
  const text = old ? old.value : '';
  const hadFocus = !!old && document.activeElement === old;
  root.replaceChildren();

  const chip = h('button', { type: 'button', class: 'cat-chip' }, [
    h('span', { class: 'swatch' }),
    iconEl(categoryIcon(cat?.id), '', 13),
    h('span', { class: 'lbl' }, cat ? catLabel(cat, getLang()) : ''),
    iconEl('caretDown', '', 12),
  ]);
  chip.addEventListener('click', () => {
    openMenu(
      chip,
      (state.categories || []).map((c) => ({
        label: catLabel(c, getLang()),
        run: () => {
          setComposerCategory(c.id);
          document.getElementById('composer-input')?.focus();
        },
      })),
    );
  });

  const input = h('textarea', {
    id: 'composer-input',
    rows: 1,
    placeholder: t('composerPlaceholder'),
    spellcheck: 'false',
  });
  input.value = text;
  input.addEventListener('input', () => refreshPreview(root));
  input.addEventListener('keydown', (e) => {
    // Enter that confirms an input-method candidate is not a submit.
    if (e.isComposing || e.keyCode === 229) return;
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      submit(root);
    } else if (e.key === 'Escape') {
      input.value = '';
      refreshPreview(root);
    }
  });

  const go = h('button', { type: 'button', class: 'btn btn-primary' }, [iconEl('shard'), h('span', { class: 'lbl' })]);
  go.addEventListener('click', () => submit(root));

  const reader = h('button', { type: 'button', class: 'link-btn' }, t('readerEntry'));
  reader.addEventListener('click', async () => {
    const { openReader } = await import('./reader.js');
    openReader();
  });

  root.append(
    h('div', { class: 'composer-top' }, chip),
    input,
    h('div', { class: 'chips' }),
    h('div', { class: 'composer-bottom' }, [h('span', { class: 'hint' }, t('composerHint')), reader, go]),
  );
  refreshPreview(root);
  if (hadFocus) {
    input.focus();
    input.setSelectionRange(input.value.length, input.value.length);
  }
}

register(renderComposer);

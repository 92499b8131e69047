// The batch window: many terms at once, with the category chosen on tabs.
import { state, newCardCategory } from '../core/state.js';
import { t, getLang } from '../core/i18n.js';
import { catLabel } from '../core/categories.js';
import { parseTerms } from '../core/text.js';
import { startJob, holdComposerCategory } from '../app.js';
import { categoryIcon } from './icons.js';
import { existingKeys, chipFor, generateLabel } from './preview.js';
import { h, iconEl } from './dom.js';
import { openLayer, closeLayer, LEVEL } from './layers.js';

let open = null;

export function isBatchOpen() {
  return open !== null;
}

export function openBatchModal() {
  // One window is enough: asking again while it is up only brings the focus back to it.
  if (open) {
    open.area.focus();
    return;
  }
  const cats = state.categories || [];
  let chosen = newCardCategory();

  const tabs = h('div', { class: 'tabs' });
  const area = h('textarea', { class: 'textarea', placeholder: t('composerPlaceholder'), spellcheck: 'false' });
  area.style.minHeight = '96px';
  area.style.fontFamily = 'var(--font)';
  area.style.fontSize = 'var(--fs-lg)';
  const chips = h('div', { class: 'chips' });
  chips.style.marginTop = '8px';
  const cancel = h('button', { type: 'button', class: 'btn btn-ghost' }, t('cancel'));
  const ok = h('button', { type: 'button', class: 'btn btn-primary' }, t('generate'));
  const scrim = h('div', { class: 'scrim show' });
  const modal = h('div', { class: 'modal', style: 'width:580px' }, [
    h('div', { class: 'modal-head' }, t('batch')),
    h('div', { class: 'modal-body' }, [tabs, area, chips, h('div', { class: 'hint' }, t('risky'))]),
    h('div', { class: 'modal-foot' }, [cancel, ok]),
  ]);
  const wrap = h('div', { class: 'modal-wrap batch-wrap' }, [scrim, modal]);

  function drawTabs() {
    tabs.replaceChildren();
    for (const c of cats) {
      const tab = h('button', { type: 'button', class: c.id === chosen ? 'on' : null, dataset: { cat: c.id } }, [
        iconEl(categoryIcon(c.id), '', 12),
        h('span', { style: 'margin-left:4px' }, catLabel(c, getLang())),
      ]);
      tab.addEventListener('click', () => {
        chosen = c.id;
        drawTabs();
        refresh();
      });
      tabs.append(tab);
    }
  }

  function refresh() {
    const terms = parseTerms(area.value);
    const keys = existingKeys(chosen);
    const frag = document.createDocumentFragment();
    for (const term of terms) frag.append(chipFor(term, keys, chosen));
    chips.replaceChildren(frag);
    ok.textContent = generateLabel(terms.length);
    ok.disabled = terms.length === 0;
  }

  function close() {
    if (open === null) return;
    const { layer } = open;
    open = null;
    wrap.remove();
    closeLayer(layer);
  }

  function submit() {
    if (open === null) return;
    const terms = parseTerms(area.value);
    if (terms.length === 0) {
      area.focus();
      return;
    }
    holdComposerCategory(chosen);
    close();
    startJob(terms, chosen);
  }

  // Escape belongs to the layer stack; Ctrl+Enter submits from anywhere inside the window.
  function onKey(e) {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      submit();
    }
  }

  area.addEventListener('input', refresh);
  area.addEventListener('keydown', (e) => {
    if (e.isComposing || e.keyCode === 229) return;
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      e.stopPropagation();
      submit();
    }
  });
  cancel.addEventListener('click', close);
  scrim.addEventListener('click', close);
  ok.addEventListener('click', submit);
  wrap.addEventListener('keydown', onKey);

  drawTabs();
  refresh();
  document.body.append(wrap);
  const layer = openLayer({ el: wrap, level: LEVEL.window, close, trap: true });
  open = { wrap, area, close, layer };
  area.focus();
}

export function closeBatchModal() {
  open?.close();
}

// The layers open over the page (the floating menu, dialogs, the batch window, the settings drawer
// and the article workbench), so the keyboard always talks to the topmost one. Escape closes the
// topmost layer. While a modal layer is open the page's single-key shortcuts rest, and Enter acts
// only on the element that has the focus inside the topmost layer; a dialog keeps Tab inside.

// Stacking order as drawn; of two layers at one level the later one is on top.
export const LEVEL = Object.freeze({ workbench: 10, drawer: 100, window: 110, dialog: 110, menu: 120 });

const open = [];
let opened = 0;
let bound = false;

// el: the layer's element; close(): closes it (and calls closeLayer); modal: takes the keyboard;
// trap: Tab cycles inside it.
export function openLayer({ el, level, close, modal = true, trap = false }) {
  bind();
  const layer = { el, level, close, modal, trap, order: ++opened, back: document.activeElement };
  open.push(layer);
  return layer;
}

// Takes a closed layer off the stack and gives the focus back to where it was before, unless the
// user has put it somewhere else meanwhile.
export function closeLayer(layer) {
  const i = open.indexOf(layer);
  if (i < 0) return;
  open.splice(i, 1);
  if (!layer.modal) return;
  const active = document.activeElement;
  const lost = !active || active === document.body || !active.isConnected || layer.el.contains(active);
  const back = layer.back;
  if (lost && back && back !== document.body && back.isConnected && !inHiddenLayer(back))
    back.focus({ preventScroll: true });
}

function inHiddenLayer(node) {
  return open.some((l) => l.el.contains(node) && l.el.getAttribute('aria-hidden') === 'true');
}

export function topLayer() {
  let top = null;
  for (const l of open) if (!top || l.level > top.level || (l.level === top.level && l.order > top.order)) top = l;
  return top;
}

// True while a menu, dialog, window or drawer is open.
export function modalOpen() {
  return open.some((l) => l.modal);
}

function bind() {
  if (bound) return;
  bound = true;
  // Capturing on the window, so no handler of the page acts on a key the topmost layer owns.
  window.addEventListener('keydown', onKeyFirst, true);
  window.addEventListener('keydown', onKeyLast);
}

function swallow(e) {
  e.preventDefault();
  e.stopPropagation();
}

function onKeyFirst(e) {
  const top = topLayer();
  if (!top || !top.modal || e.isComposing) return;
  if (e.key === 'Escape') {
    swallow(e);
    top.close();
  } else if (e.key === 'Enter') {
    // A held key repeats into whatever the first press opened; only a fresh press counts.
    if (e.repeat || !top.el.contains(e.target)) swallow(e);
  } else if (e.key === 'Tab' && top.trap) {
    keepTabInside(e, top.el);
  }
}

// A layer that is not modal (the workbench) closes on an Escape nothing else has used.
function onKeyLast(e) {
  if (e.key !== 'Escape' || e.defaultPrevented || e.isComposing) return;
  const top = topLayer();
  if (top && !top.modal) {
    e.preventDefault();
    top.close();
  }
}

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

export function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((n) => !n.disabled && !n.hidden && n.getClientRects().length > 0);
}

function keepTabInside(e, root) {
  const list = focusables(root);
  if (list.length === 0) {
    swallow(e);
    return;
  }
  const first = list[0];
  const last = list[list.length - 1];
  const at = document.activeElement;
  if (!root.contains(at) || (e.shiftKey && at === first) || (!e.shiftKey && at === last)) {
    swallow(e);
    (e.shiftKey ? last : first).focus();
  }
}

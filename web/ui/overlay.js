// Shared overlays: the confirmation dialog and the single floating menu.
import { openLayer, closeLayer, LEVEL } from './layers.js';

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = String(text);
  return node;
}

export function confirmDialog({
  title = '',
  body = '',
  confirmText = 'OK',
  cancelText = 'Cancel',
  danger = false,
} = {}) {
  return new Promise((resolve) => {
    const wrap = el('div', 'modal-wrap');
    const scrim = el('div', 'scrim show');
    const modal = el('div', 'modal');
    modal.setAttribute('role', 'dialog');
    modal.setAttribute('aria-modal', 'true');
    const head = el('div', 'modal-head', title);
    const bodyEl = el('div', 'modal-body', body || '');
    const foot = el('div', 'modal-foot');
    const cancel = el('button', 'btn btn-ghost', cancelText);
    const ok = el('button', danger ? 'btn btn-primary danger' : 'btn btn-primary', confirmText);
    cancel.type = 'button';
    ok.type = 'button';
    foot.append(cancel, ok);
    modal.append(head, bodyEl, foot);
    wrap.append(scrim, modal);

    let settled = false;
    let layer = null;
    const settle = (value) => {
      if (settled) return;
      settled = true;
      wrap.remove();
      closeLayer(layer);
      resolve(value);
    };
    cancel.addEventListener('click', () => settle(false));
    scrim.addEventListener('click', () => settle(false));
    ok.addEventListener('click', () => settle(true));

    document.body.append(wrap);
    // Escape cancels; Enter presses the focused button. That is the confirm button, but for a
    // destructive question the safe answer, so a key meant for something else deletes nothing.
    // Nothing outside the dialog hears either key while it is open.
    layer = openLayer({ el: wrap, level: LEVEL.dialog, close: () => settle(false), trap: true });
    (danger ? cancel : ok).focus();
  });
}

let closeListener = null;
let menuLayer = null;

export function closeMenu() {
  document.getElementById('floating-menu')?.remove();
  if (closeListener) {
    document.removeEventListener('click', closeListener);
    closeListener = null;
  }
  const layer = menuLayer;
  menuLayer = null;
  if (layer) closeLayer(layer);
}

// Up and down walk the rows, Home and End jump to the ends.
function moveInMenu(menu, e) {
  const rows = [...menu.querySelectorAll('button')];
  const at = rows.indexOf(document.activeElement);
  const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: rows.length - 1 }[e.key];
  if (to === undefined || rows.length === 0) return;
  e.preventDefault();
  rows[(to + rows.length) % rows.length].focus();
}

// Right-aligned under the anchor, kept 8px inside the window; opens upwards when it would
// run past the bottom edge.
export function placeMenu(anchorRect, width, height, viewWidth, viewHeight) {
  const left = Math.max(8, Math.min(anchorRect.right - width, viewWidth - width - 8));
  let top = anchorRect.bottom + 6;
  if (top + height > viewHeight) top = anchorRect.top - height - 6;
  return { left, top };
}

export function openMenu(anchor, items) {
  closeMenu();
  const menu = el('div', 'menu');
  menu.id = 'floating-menu';
  menu.setAttribute('role', 'menu');
  for (const item of items || []) {
    if (!item) continue;
    if (item.sep) {
      menu.append(document.createElement('hr'));
      continue;
    }
    const row = el('button', null, item.label);
    row.type = 'button';
    row.setAttribute('role', 'menuitem');
    row.addEventListener('click', (e) => {
      e.stopPropagation();
      closeMenu();
      item.run?.();
    });
    menu.append(row);
  }
  menu.addEventListener('keydown', (e) => moveInMenu(menu, e));
  document.body.append(menu);
  menuLayer = openLayer({ el: menu, level: LEVEL.menu, close: closeMenu });
  menu.querySelector('button')?.focus({ preventScroll: true });

  const rect = anchor.getBoundingClientRect();
  const { left, top } = placeMenu(
    rect,
    menu.offsetWidth,
    menu.offsetHeight,
    document.documentElement.clientWidth,
    document.documentElement.clientHeight,
  );
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;

  // Attached after the opening click has finished, so only the next click closes the menu.
  setTimeout(() => {
    if (!menu.isConnected) return;
    closeListener = () => closeMenu();
    document.addEventListener('click', closeListener, { once: true });
  }, 0);
  return menu;
}

// Shared overlays: the confirmation dialog and the single floating menu.

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = String(text);
  return node;
}

export function confirmDialog({ title = '', body = '', confirmText = 'OK', cancelText = 'Cancel', danger = false } = {}) {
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
    const settle = (value) => {
      if (settled) return;
      settled = true;
      document.removeEventListener('keydown', onKey, true);
      wrap.remove();
      resolve(value);
    };
    // Enter confirms wherever the focus is, so the listener sits on the document (capturing,
    // ahead of the page's own shortcuts).
    const onKey = (e) => {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); settle(false); }
      else if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); e.stopPropagation(); settle(true); }
    };
    document.addEventListener('keydown', onKey, true);
    cancel.addEventListener('click', () => settle(false));
    scrim.addEventListener('click', () => settle(false));
    ok.addEventListener('click', () => settle(true));

    document.body.append(wrap);
    setTimeout(() => { if (!settled) ok.focus(); }, 30);
  });
}

let closeListener = null;

export function closeMenu() {
  document.getElementById('floating-menu')?.remove();
  if (closeListener) {
    document.removeEventListener('click', closeListener);
    closeListener = null;
  }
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
    if (item.sep) { menu.append(document.createElement('hr')); continue; }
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
  document.body.append(menu);

  const rect = anchor.getBoundingClientRect();
  const { left, top } = placeMenu(rect, menu.offsetWidth, menu.offsetHeight,
    document.documentElement.clientWidth, document.documentElement.clientHeight);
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

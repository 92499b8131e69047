// Single-key shortcuts of the page: n (new entry), f (search), r (review), comma (settings).
import { modalOpen } from './layers.js';

const NOT_TEXT_INPUTS = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image']);

function typesText(target) {
  if (!target || target.nodeType !== 1) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  return tag === 'INPUT' && !NOT_TEXT_INPUTS.has((target.type || 'text').toLowerCase());
}

// Single keys only: a modifier makes it another key, and while a menu, dialog, window or the
// drawer is open the page underneath does not react at all.
function onShortcut(e) {
  if (typesText(e.target) || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey || e.isComposing) return;
  if (modalOpen()) return;
  const key = e.key;
  if (key === 'n' || key === 'N') {
    e.preventDefault();
    document.getElementById('btn-new')?.click();
  } else if (key === 'f' || key === 'F') {
    e.preventDefault();
    document.getElementById('search')?.focus();
  } else if (key === 'r' || key === 'R') {
    e.preventDefault();
    document.getElementById('btn-review')?.click();
  } else if (key === ',') {
    e.preventDefault();
    document.getElementById('btn-settings')?.click();
  }
}

let installed = false;

export function installShortcuts() {
  if (installed) return;
  installed = true;
  window.addEventListener('keydown', onShortcut);
}

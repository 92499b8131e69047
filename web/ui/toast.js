// The single toast: a new message replaces the shown one and restarts its time.
import { placeFloating } from './dock.js';

let timer = null;

export function toast(message, ms = 2000) {
  const el = document.getElementById('toast');
  if (!el) return;
  el.textContent = String(message ?? '');
  el.classList.add('show');
  // above the job panel and update bar from its first frame on
  placeFloating();
  clearTimeout(timer);
  timer = setTimeout(() => el.classList.remove('show'), ms);
}

// The single toast: a new message replaces the shown one and restarts its time. An optional action
// ({ label, run }) adds one button to it, which closes the toast when pressed.
import { placeFloating } from './dock.js';

let timer = null;

export function toast(message, ms = 2000, action = null) {
  const el = document.getElementById('toast');
  if (!el) return;
  el.textContent = String(message ?? '');
  if (!action) el.classList.remove('has-action');
  else {
    el.classList.add('has-action');
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'toast-action';
    button.textContent = action.label;
    button.addEventListener('click', () => {
      clearTimeout(timer);
      el.classList.remove('show');
      action.run();
    });
    el.append(button);
  }
  el.classList.add('show');
  // above the job panel and update bar from its first frame on
  placeFloating();
  clearTimeout(timer);
  timer = setTimeout(() => el.classList.remove('show'), ms);
}

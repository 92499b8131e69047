// The single toast: a new message replaces the shown one and restarts its time. An optional action
// ({ label, run }) adds one button to it, which closes the toast when pressed.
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
  clearTimeout(timer);
  timer = setTimeout(() => el.classList.remove('show'), ms);
}

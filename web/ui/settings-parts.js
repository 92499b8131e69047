// Building blocks of the settings drawer, each a plain element with a class the style sheet knows.
import { h } from './dom.js';

export function section(title, children) {
  return h('div', { class: 'section' }, [h('h3', { text: title }), ...children]);
}

export function row(label, control, hint) {
  return h('div', { class: 'row' }, [
    h('label', { text: label }),
    control,
    hint ? h('div', { class: 'hint', text: hint }) : null,
  ]);
}

// stacked: one option per line, for options too long to share a line
export function seg(options, current, pick, { stacked = false } = {}) {
  return h(
    'div',
    { class: stacked ? 'seg seg-stacked' : 'seg' },
    options.map(([text, value]) =>
      h('button', {
        type: 'button',
        class: value === current ? 'on' : '',
        'data-value': String(value),
        text,
        onclick: () => pick(value),
      }),
    ),
  );
}

export function kv(key, value) {
  return h('div', { class: 'kv' }, [h('span', { text: key }), h('b', { text: String(value) })]);
}

export function statusLine(id, status) {
  const line = h('div', { id, class: 'status' });
  paint(line, status);
  return line;
}

// Muted, success or error colour, from the style sheet's tokens.
export function paint(line, status) {
  if (!line) return;
  line.textContent = status?.text ?? '';
  line.className = status?.tone === 'ok' || status?.tone === 'err' ? `status ${status.tone}` : 'status';
}

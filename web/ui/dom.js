// The one DOM helper of the views: text is always set as text, never parsed as markup.
import { icon } from './icons.js';

// h('button', { class: 'btn', title: 'x', onclick: fn, dataset: { id } }, ['label', child])
export function h(tag, props, children) {
  const node = document.createElement(tag);
  if (props) {
    for (const k in props) {
      const v = props[k];
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = String(v);
      else if (k === 'style') node.style.cssText = v;
      else if (k === 'dataset') Object.assign(node.dataset, v);
      else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
      else if (k === 'value' || k === 'disabled' || k === 'checked') node[k] = v;
      else node.setAttribute(k, v === true ? '' : String(v));
    }
  }
  if (children !== undefined && children !== null) append(node, children);
  return node;
}

function append(node, children) {
  if (Array.isArray(children)) {
    for (const c of children) append(node, c);
  } else if (children !== false && children !== null && children !== undefined) {
    node.append(typeof children === 'object' ? children : String(children));
  }
}

// An icon of the program's own set as an element; its size may be fixed on the element. Each
// drawing is parsed once and cloned afterwards, since views redraw their icons on every render.
const icons = new Map();

export function iconEl(name, extraClass = '', size = 0) {
  const key = `${name}|${extraClass}|${size}`;
  let svg = icons.get(key);
  if (!svg) {
    const tpl = document.createElement('template');
    tpl.innerHTML = icon(name, extraClass);
    svg = tpl.content.firstChild;
    if (size) {
      svg.setAttribute('width', String(size));
      svg.setAttribute('height', String(size));
      svg.style.width = size + 'px';
      svg.style.height = size + 'px';
    }
    icons.set(key, svg);
  }
  return svg.cloneNode(true);
}

// A function that runs `fn` in the next frame, once however often it is called before then.
export function nextFrameOnce(fn) {
  let queued = false;
  return () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      fn();
    });
  };
}

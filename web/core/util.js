// Identifiers, HTML escaping and the short display formats shared by the views.

const HEX = '0123456789abcdef';
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// Identifiers are not secrets, so the plain pseudo-random source is enough.
export function uuid() {
  let out = '';
  for (let i = 0; i < 36; i++) {
    if (i === 8 || i === 13 || i === 18 || i === 23) out += '-';
    else if (i === 14) out += '4';
    else if (i === 19) out += HEX[8 + Math.floor(Math.random() * 4)];
    else out += HEX[Math.floor(Math.random() * 16)];
  }
  return out;
}

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(value) {
  return (value == null ? '' : String(value)).replace(/[&<>"']/g, (ch) => HTML_ESCAPES[ch]);
}

const pad2 = (n) => String(n).padStart(2, '0');

export function formatTime(timestamp, lang = 'zh') {
  if (!timestamp) return '';
  const d = new Date(timestamp);
  if (Number.isNaN(d.getTime())) return '';
  const now = new Date();
  const zh = lang === 'zh';
  const sameYear = d.getFullYear() === now.getFullYear();
  if (sameYear && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
    return (zh ? '今天 ' : 'Today ') + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  }
  const month = d.getMonth() + 1;
  if (sameYear) return zh ? `${month}-${d.getDate()}` : `${MONTHS[d.getMonth()]} ${d.getDate()}`;
  return zh
    ? `${d.getFullYear()}-${month}-${d.getDate()}`
    : `${MONTHS[d.getMonth()]} ${d.getDate()}, ${d.getFullYear()}`;
}

export function formatDuration(ms, lang = 'zh') {
  const zh = lang === 'zh';
  if (ms == null) return zh ? '未知' : 'n/a';
  if (ms < 1000) return zh ? `${ms} 毫秒` : `${ms} ms`;
  if (ms < 60000) {
    const s = (ms / 1000).toFixed(1);
    return zh ? `${s} 秒` : `${s}s`;
  }
  let minutes = Math.floor(ms / 60000);
  let seconds = Math.round((ms - minutes * 60000) / 1000);
  // 59.5 s and more of remainder would otherwise read "1 分 60 秒".
  if (seconds === 60) {
    minutes += 1;
    seconds = 0;
  }
  return zh ? `${minutes} 分 ${seconds} 秒` : `${minutes}m ${seconds}s`;
}

export function byteSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(2)} MB`;
}

export function clamp(value, min, max) {
  return Math.max(min, Math.min(max, value));
}

export function debounce(fn, wait = 150) {
  let timer = null;
  return function debounced(...args) {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      fn.apply(this, args);
    }, wait);
  };
}

// Structural copies of plain JSON-like data (new containers, the same immutable primitives) and an
// order-sensitive comparison against them: equal shape means equal JSON text, without serialising.
// A copied object keeps its keys and values as two lists, so comparing walks the live object once.
export const UNCLONABLE = Symbol('unclonable');

class ObjectCopy {
  constructor(keys, vals) {
    this.keys = keys;
    this.vals = vals;
  }
}

function plainObject(v) {
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

export function cloneShape(v) {
  if (v === null || typeof v !== 'object') return v;
  if (Array.isArray(v)) {
    const out = new Array(v.length);
    for (let i = 0; i < v.length; i++) {
      const c = cloneShape(v[i]);
      if (c === UNCLONABLE) return UNCLONABLE;
      out[i] = c;
    }
    return out;
  }
  if (!plainObject(v) || typeof v.toJSON === 'function') return UNCLONABLE;
  const keys = Object.keys(v);
  const vals = new Array(keys.length);
  for (let i = 0; i < keys.length; i++) {
    const c = cloneShape(v[keys[i]]);
    if (c === UNCLONABLE) return UNCLONABLE;
    vals[i] = c;
  }
  return new ObjectCopy(keys, vals);
}

export function sameShape(copy, live) {
  if (copy === live) return typeof copy !== 'object' || copy === null;
  if (copy === null || typeof copy !== 'object') return false;
  if (live === null || typeof live !== 'object') return false;
  if (Array.isArray(copy)) {
    if (!Array.isArray(live) || live.length !== copy.length) return false;
    for (let i = 0; i < copy.length; i++) if (!sameShape(copy[i], live[i])) return false;
    return true;
  }
  if (Array.isArray(live) || !plainObject(live)) return false;
  // Inherited enumerable keys would show up here and fail the match, which only costs a recompute.
  const { keys, vals } = copy;
  let n = 0;
  for (const k in live) {
    if (k !== keys[n]) return false;
    const c = vals[n];
    const l = live[k];
    if (c !== l && !(typeof c === 'object' && c !== null && sameShape(c, l))) return false;
    n++;
  }
  return n === keys.length;
}

// The plain value a copy stands for.
export function shapeValue(copy) {
  if (copy === null || typeof copy !== 'object') return copy;
  if (Array.isArray(copy)) return copy.map(shapeValue);
  const out = {};
  if (copy instanceof ObjectCopy) {
    for (let i = 0; i < copy.keys.length; i++) out[copy.keys[i]] = shapeValue(copy.vals[i]);
  } else {
    for (const k of Object.keys(copy)) out[k] = shapeValue(copy[k]);
  }
  return out;
}

// Sorts `items` by `compare` a slice at a time, for work done while the page is idle: runs of a
// few thousand are sorted, then merged in pairs. `step(n)` does up to about n units (an item sorted
// into its run, or placed by a merge) and says whether any is left; `sorted()` gives the result
// once none is. With a `compare` that tells every two items apart, it is what `items.sort` gives.
const SORT_RUN = 2048;

export function sortInSlices(items, compare) {
  const runs = []; // sorted, waiting to be merged in pairs
  let cut = 0;
  let merge = null; // { a, b, i, j, out }
  let result = null;
  function step(budget) {
    let work = 0;
    while (result === null && work < budget) {
      if (cut < items.length) {
        const run = items.slice(cut, cut + SORT_RUN).sort(compare);
        runs.push(run);
        cut += run.length;
        work += run.length;
      } else if (merge !== null) {
        const { a, b, out } = merge;
        let { i, j } = merge;
        while (work < budget && (i < a.length || j < b.length)) {
          out.push(j >= b.length || (i < a.length && compare(a[i], b[j]) < 0) ? a[i++] : b[j++]);
          work++;
        }
        merge.i = i;
        merge.j = j;
        if (i >= a.length && j >= b.length) {
          runs.push(out);
          merge = null;
        }
      } else if (runs.length > 1) {
        merge = { a: runs.shift(), b: runs.shift(), i: 0, j: 0, out: [] };
      } else {
        result = runs[0] ?? [];
      }
    }
    return result === null;
  }
  return { step, sorted: () => result };
}

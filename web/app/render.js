// The render loop: views register a renderer; every change ends in `render`, which redraws them
// all from `state`. Streamed text is kept in `live` and never triggers a render.
import { withinRender } from '../core/state.js';
import { t, getLang } from '../core/i18n.js';
import { catLabel } from '../core/categories.js';
import { termKey } from '../core/text.js';

const renderers = new Set();

export function register(fn) {
  renderers.add(fn);
  return () => renderers.delete(fn);
}

export function render() {
  withinRender(() => {
    for (const fn of [...renderers]) {
      try {
        fn();
      } catch (e) {
        console.error('[vorlen] render error', e);
      }
    }
  });
}

// Text streamed so far per item being generated (termKey -> whole text). Never triggers render.
export const live = new Map();

export const t_ = (key, values) => t(key, values);
export const lang = () => getLang();
export const label = (category) => catLabel(category, getLang());
export const liveKey = (text, categoryId) => termKey(text, categoryId);

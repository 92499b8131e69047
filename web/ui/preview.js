// The term preview shared by the composer and the batch window.
import { state } from '../core/state.js';
import { t } from '../core/i18n.js';
import { hasRiskyChars, termKey } from '../core/text.js';
import { h } from './dom.js';

// One pass over the glossary, so a pasted list of thousands of lines stays a linear cost.
export function existingKeys(categoryId) {
  const keys = new Set();
  for (const e of state.terms || []) if (e.categoryId === categoryId) keys.add(termKey(e.term, categoryId));
  return keys;
}

// A chip per term; `dup` marks a term that already exists in that category.
export function chipFor(term, keys, categoryId) {
  const chip = h('span', { class: 'chip' }, term);
  if (keys.has(termKey(term, categoryId))) chip.classList.add('dup');
  if (hasRiskyChars(term)) chip.title = t('risky');
  return chip;
}

// "生成", or "生成 3" when there is more than one term.
export function generateLabel(count) {
  return count > 1 ? `${t('generate')} ${count}` : t('generate');
}

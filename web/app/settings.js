// The settings the drawer changes: the model service and the user's own key, text size and the
// guide, and the categories with their prompts.
import { state, saveConfig, saveCategories, DEFAULT_CONFIG } from '../core/state.js';
import { Store } from '../core/store.js';
import { uuid } from '../core/util.js';
import { keyProblem, relayAddress } from '../llm/client.js';
import { render } from './render.js';
import { applyTheme } from './theme.js';

// The user's own key, from the settings drawer: refused (and the reason given) when it holds a
// character no request can carry; otherwise used from now on and stored for the current key mode.
// `kept` resolves once the keyring has answered: false when it could not keep the key.
export function saveOwnKey(text) {
  const key = String(text ?? '').trim();
  const problem = keyProblem(key);
  if (problem) return { ok: false, problem, kept: Promise.resolve(false) };
  state.secret = key;
  const kept = Store.saveSecret(key, state.config.keyMode);
  saveConfig();
  return { ok: true, problem: null, kept };
}

// Switching between the built-in service and the user's own key. The key in hand moves to the new
// mode's keeping; the built-in service keeps none. True when a kept key was cleared.
export function setKeyMode(mode) {
  const inHand = state.secret || Store.loadSecret('persist') || '';
  state.config.keyMode = mode;
  state.secret = mode === 'proxy' ? '' : inHand;
  saveConfig();
  Store.saveSecret(state.secret, mode);
  return mode === 'proxy' && !!inHand;
}

export function setModel(model) {
  state.config.model = model;
  saveConfig();
}

export function setApiBase(url) {
  state.config.apiBaseUrl = url;
  saveConfig();
}

// The relay this copy talks to, for users of a relay of their own; empty text goes back to the
// build's. The address kept, or null (and nothing changed) when it is not one to send requests to.
export function setRelayUrl(text) {
  const typed = String(text ?? '').trim();
  const base = typed ? relayAddress(typed) : DEFAULT_CONFIG.relayUrl;
  if (!base) return null;
  state.config.relayUrl = base;
  saveConfig();
  return base;
}

export function setFontScale(scale) {
  state.config.fontScale = scale;
  saveConfig();
  applyTheme();
  render();
}

// Off remembers the style in use, so turning the guide on again brings it back.
export function setGuideOn(on) {
  const cfg = state.config;
  if (!on) {
    if (cfg.guideStyle !== 'off') cfg.guideLast = cfg.guideStyle;
    cfg.guideStyle = 'off';
  } else {
    cfg.guideStyle = cfg.guideLast && cfg.guideLast !== 'off' ? cfg.guideLast : 'branch';
  }
  saveConfig();
  render();
}

export function setGuideStyle(style) {
  state.config.guideStyle = style;
  state.config.guideLast = style;
  saveConfig();
  render();
}

// From the guide's own close button; the guide repaints itself.
export function turnGuideOff() {
  state.config.guideStyle = 'off';
  saveConfig();
}

// ---- categories ----

export function addCategory({ zh, en, promptZh, promptEn }) {
  const cat = { id: `custom_${uuid().slice(0, 6)}`, zh, en, icon: 'star', custom: true, promptZh, promptEn };
  state.categories.push(cat);
  saveCategories();
  render();
  return cat;
}

export function deleteCategory(cat) {
  const i = state.categories.indexOf(cat);
  if (i >= 0) state.categories.splice(i, 1);
  saveCategories();
  render();
}

const sideOf = (lang) => (lang === 'en' ? { name: 'en', prompt: 'promptEn' } : { name: 'zh', prompt: 'promptZh' });

// An empty name keeps the old one.
export function renameCategory(cat, lang, name) {
  if (name) cat[sideOf(lang).name] = name;
  saveCategories();
  render();
}

export function setCategoryPrompt(cat, lang, text) {
  cat[sideOf(lang).prompt] = text;
  saveCategories();
}

// ---- the service probes and what the drawer shows of addresses and keys ----
export { probeHealth, probeModels } from '../llm/probe.js';
export { relayCandidates, hostOf, keyProblem, isLoopbackUrl } from '../llm/client.js';

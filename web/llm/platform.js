// The page's network, timers and clock, looked up at call time so that the browser and Node
// provide them alike, and so tests can stand in for them without real waiting.
import { upstreamRoute, upstreamFetch } from './upstream.js';

// Model servers and relays: through the shell when it offers its route, else the page's own fetch.
function modelFetch(url, init) {
  const route = upstreamRoute();
  return route && /^https?:\/\//i.test(String(url))
    ? upstreamFetch(route, String(url), init)
    : globalThis.fetch(url, init);
}

export const platform = {
  fetch: modelFetch,
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id),
  now: () => Date.now(),
};

// Replaces some of the above; returns the function that puts the previous ones back.
export function setPlatform(overrides) {
  const saved = { ...platform };
  Object.assign(platform, overrides);
  return () => Object.assign(platform, saved);
}

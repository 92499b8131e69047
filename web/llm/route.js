// Where a chat call goes: the relay (no key, device id) or the provider with the user's own key.
import { ERR, LLMError } from './errors.js';
import { platform } from './platform.js';

const CHAT_SUFFIX_RE = /\/(?:chat\/completions|chatcompletion_v2|completions|messages)$/;
const SCHEME_RE = /^https?:\/\//i;
export const PLACEHOLDER_RE = /[<>]|\bxxx\b|your-worker|你的|example\.com/i;

export const PROBE_MS = 5000;
export const PICK_TTL_MS = 60000;

// The relay last found reachable; shared by every caller for the life of the page, never stored.
export const relayPick = { base: '', at: 0 };

const stripSlashes = (s) => s.replace(/\/+$/, '');

export function useRelay(config) {
  return config?.keyMode === 'proxy' && !!config?.relayUrl;
}

// A server on this computer (127.0.0.0/8, ::1, localhost): a local model server, which takes no key.
export function isLoopbackUrl(url) {
  let host;
  try {
    host = new URL(String(url ?? '')).hostname;
  } catch {
    return false;
  }
  return host === 'localhost' || host === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

// A direct call needs the user's key unless it goes to a server on this computer.
export function needsKey(config) {
  return !useRelay(config) && !isLoopbackUrl(config?.apiBaseUrl);
}

export function chatUrl(base) {
  return CHAT_SUFFIX_RE.test(base) ? base : `${base}/chat/completions`;
}

export function endpoint(config) {
  const raw = (useRelay(config) ? config.relayUrl : config?.apiBaseUrl) ?? '';
  const base = stripSlashes(String(raw));
  if (!base) throw new LLMError(ERR.noKey, 'no base url');
  if (!SCHEME_RE.test(base)) throw new LLMError(ERR.noKey, `地址必须以 http:// 或 https:// 开头：${base}`);
  if (PLACEHOLDER_RE.test(base)) throw new LLMError(ERR.noKey, `这个地址还是文档里的占位符，请换成真实地址：${base}`);
  return chatUrl(base);
}

export function hostOf(url) {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

// A relay address the user typed, as it will be stored: trimmed, without trailing slashes, and
// only https (plain http only to this computer, where nothing crosses a network); null otherwise.
export function relayAddress(text) {
  const base = stripSlashes(String(text ?? '').trim());
  let url;
  try {
    url = new URL(base);
  } catch {
    return null;
  }
  if (url.username || url.password || url.search || url.hash) return null;
  if (url.protocol === 'https:') return base;
  return url.protocol === 'http:' && isLoopbackUrl(base) ? base : null;
}

export function relayCandidates(config) {
  const fallbacks = Array.isArray(config?.relayFallbacks) ? config.relayFallbacks : [];
  const out = [];
  for (const entry of [config?.relayUrl, ...fallbacks]) {
    if (typeof entry !== 'string' || !entry.trim()) continue;
    const base = stripSlashes(entry.trim());
    if (!out.includes(base)) out.push(base);
  }
  return out;
}

const abortError = () => new DOMException('This operation was aborted', 'AbortError');

// Any HTTP answer means reachable, 404 included: a poisoned name lookup can hang a connection
// for tens of seconds, and this bounds that wait before the real request is sent.
// `signal` (optional) lets the caller's own limit end the probe early.
export async function probeBase(base, signal) {
  if (signal?.aborted) throw abortError();
  const ac = new AbortController();
  const timer = platform.setTimeout(() => ac.abort(), PROBE_MS);
  const onAbort = () => ac.abort();
  signal?.addEventListener('abort', onAbort, { once: true });
  try {
    const res = await platform.fetch(`${base}/health`, { cache: 'no-store', signal: ac.signal });
    res.body?.cancel().catch(() => {});
    return true;
  } catch {
    if (signal?.aborted) throw abortError();
    return false;
  } finally {
    platform.clearTimeout(timer);
    signal?.removeEventListener('abort', onAbort);
  }
}

export async function pickReachableRelay(config, signal) {
  const candidates = relayCandidates(config);
  if (candidates.length === 0) throw new LLMError(ERR.noKey, 'no relay url');
  if (relayPick.base && platform.now() - relayPick.at < PICK_TTL_MS && candidates.includes(relayPick.base)) {
    return chatUrl(relayPick.base);
  }
  for (const base of candidates) {
    if (await probeBase(base, signal)) {
      relayPick.base = base;
      relayPick.at = platform.now();
      return chatUrl(base);
    }
  }
  throw new LLMError(
    ERR.unreachable,
    `中继全部不可达：${candidates.map(hostOf).join(' / ')}（可能是 DNS 被污染）。` +
      '应急办法：设置 → 「用自己的 Key · 存本机」，填入 Key 直连（国内直连 MiniMax 实测 99ms）',
  );
}

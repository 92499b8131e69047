// Probes of a model service: the relay's health record and a provider's model list. Each is cut
// off after `timeoutMs`; neither throws.
import { platform } from './platform.js';

// { status, body } of GET base/health (body null when it is no JSON); status 0 when no answer
// came, with `aborted` when the time ran out.
export async function probeHealth(base, timeoutMs) {
  const ac = new AbortController();
  const timer = platform.setTimeout(() => ac.abort(), timeoutMs);
  try {
    const res = await platform.fetch(`${base}/health`, { cache: 'no-store', signal: ac.signal });
    let body = null;
    try {
      body = await res.json();
    } catch {
      body = null;
    }
    return { status: res.status, body, aborted: false };
  } catch {
    return { status: 0, body: null, aborted: ac.signal.aborted };
  } finally {
    platform.clearTimeout(timer);
  }
}

// The model ids of GET base/models ({ list }), or why not ({ list: null, error, requestFailed,
// aborted }): `requestFailed` when no answer came at all.
export async function probeModels(base, key, timeoutMs) {
  const ac = new AbortController();
  const timer = platform.setTimeout(() => ac.abort(), timeoutMs);
  let requestFailed = false;
  try {
    let res;
    try {
      res = await platform.fetch(`${base}/models`, {
        headers: key ? { Authorization: `Bearer ${key}` } : {},
        cache: 'no-store',
        signal: ac.signal,
      });
    } catch (e) {
      requestFailed = true;
      throw e;
    }
    if (res.status < 200 || res.status > 299) throw new Error(`HTTP ${res.status}`);
    const body = await res.json();
    const raw = Array.isArray(body)
      ? body
      : Array.isArray(body?.data)
        ? body.data
        : Array.isArray(body?.models)
          ? body.models
          : [];
    return { list: raw.map((m) => String(m?.id ?? m?.name ?? m)) };
  } catch (error) {
    return { list: null, error, requestFailed, aborted: ac.signal.aborted };
  } finally {
    platform.clearTimeout(timer);
  }
}

// Every failure of model access is one LLMError whose kind decides what happens next.

export const ERR = Object.freeze({
  noKey: 'no_key',
  auth: 'auth',
  quota: 'quota',
  rate: 'rate_limit',
  server: 'server',
  network: 'network',
  timeout: 'timeout',
  noTemplate: 'no_template',
  parse: 'parse',
  unreachable: 'unreachable',
});

export class LLMError extends Error {
  constructor(kind, message, status) {
    super(message);
    this.name = 'LLMError';
    this.kind = kind;
    if (status !== undefined) this.status = status;
  }
}

export function classifyError(err) {
  if (err instanceof LLMError) return err;
  if (err && err.name === 'AbortError') return new LLMError(ERR.timeout, 'timeout');
  // fetch reports every network-level failure (refused, reset, blocked cross-origin) as TypeError
  if (err instanceof TypeError) return new LLMError(ERR.network, err.message || 'network');
  return new LLMError(ERR.server, (err && err.message) || 'unknown');
}

export function classifyStatus(status, body) {
  const text = body == null ? '' : String(body);
  let kind = ERR.server;
  let fallback = `HTTP ${status}`;
  if (status === 401 || status === 403) [kind, fallback] = [ERR.auth, 'auth'];
  else if (status === 402) [kind, fallback] = [ERR.quota, 'quota'];
  else if (status === 429) [kind, fallback] = [ERR.rate, 'rate'];
  return new LLMError(kind, text || fallback, status);
}

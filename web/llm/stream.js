// One streaming chat-completions call (Server-Sent Events), to the relay or to the provider.
import { ERR, LLMError, classifyError, classifyStatus } from './errors.js';
import { buildMessages, parseSections } from './prompts.js';
import { endpoint, hostOf, isLoopbackUrl, needsKey, pickReachableRelay, useRelay } from './route.js';
import { platform } from './platform.js';
import { keyProblem } from './key.js';

export const CALL_LIMIT_MS = 120000;
export const DEFAULT_TEMPERATURE = 0.6;
export const DEFAULT_MAX_TOKENS = 3000;
const ERROR_BODY_CHARS = 300;

const abortedMessage = '请求超过 120 秒被中止';

function requestBody(opts) {
  const { messages, term, category, lang, temperature, maxTokens } = opts;
  const config = opts.config || {};
  const body = {};
  // the relay chooses the model itself
  if (config.keyMode !== 'proxy' && config.model) body.model = config.model;
  body.messages = messages ?? buildMessages(term, category, lang);
  body.stream = true;
  body.stream_options = { include_usage: true };
  body.temperature = typeof temperature === 'number' ? temperature : DEFAULT_TEMPERATURE;
  body.max_tokens = maxTokens ? maxTokens : DEFAULT_MAX_TOKENS;
  return body;
}

function requestHeaders(config, key, viaRelay) {
  const headers = { 'Content-Type': 'application/json' };
  // the user's key goes to their provider only; the relay sees the device id and nothing else
  if (viaRelay) headers['X-Device-Id'] = config?.deviceId || '';
  else if (key) headers.Authorization = `Bearer ${key}`;
  return headers;
}

// A model server on this computer that does not answer is most likely not started; the user is
// told so instead of being sent to check the network.
function localMark(err, url) {
  if (isLoopbackUrl(url)) err.local = true;
  return err;
}

const firstChars = (text, n) =>
  Array.from(text.slice(0, 2 * n))
    .slice(0, n)
    .join('');

// Text piece of one chunk: delta content first, the older completion `text` otherwise.
function pieceOf(chunk) {
  const choice = Array.isArray(chunk?.choices) ? chunk.choices[0] : undefined;
  const content = choice?.delta?.content;
  if (typeof content === 'string' && content) return content;
  const text = choice?.text;
  return typeof text === 'string' ? text : '';
}

// Reads an SSE body to its end; calls onChunk with every parsed data object.
// Only the newly decoded text is searched for line feeds, so the cost stays linear however
// small the network chunks are.
export async function readEvents(body, onChunk) {
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  let pending = '';
  const handleLine = (line) => {
    const trimmed = line.trim();
    if (!trimmed.startsWith('data:')) return;
    const payload = trimmed.slice(5).trim();
    if (payload === '[DONE]') return;
    let chunk;
    try {
      chunk = JSON.parse(payload);
    } catch {
      return;
    }
    if (chunk && typeof chunk === 'object') onChunk(chunk);
  };
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    const text = decoder.decode(value, { stream: true });
    let from = 0;
    let nl = text.indexOf('\n');
    if (nl < 0) {
      pending += text;
      continue;
    }
    handleLine(pending + text.slice(0, nl));
    from = nl + 1;
    while ((nl = text.indexOf('\n', from)) >= 0) {
      handleLine(text.slice(from, nl));
      from = nl + 1;
    }
    pending = text.slice(from);
  }
  // a last line without a line feed is dropped, as is any undecodable tail
}

export async function streamTerm(opts = {}) {
  const { secret, onDelta, signal } = opts;
  const config = opts.config || {};
  const ac = new AbortController();
  const timer = platform.setTimeout(() => ac.abort(), CALL_LIMIT_MS);
  const onCallerAbort = () => ac.abort();
  if (signal?.aborted) ac.abort();
  else signal?.addEventListener('abort', onCallerAbort, { once: true });
  try {
    const viaRelay = useRelay(config);
    const key = viaRelay ? '' : secret || '';
    if (!key && needsKey(config)) throw new LLMError(ERR.noKey, 'missing key');
    if (!viaRelay && !config.apiBaseUrl) throw new LLMError(ERR.noKey, 'missing base');
    // Sending would fail before any request left, and look like a network failure worth retrying.
    const bad = viaRelay ? null : keyProblem(key);
    if (bad) throw new LLMError(ERR.noKey, `key holds a character that cannot be sent: ${bad.code} at ${bad.at}`);

    const headers = requestHeaders(config, key, viaRelay);
    const started = platform.now();
    let url;
    try {
      url = viaRelay ? await pickReachableRelay(config, ac.signal) : endpoint(config);
    } catch (err) {
      if (ac.signal.aborted && !(err instanceof LLMError)) throw new LLMError(ERR.timeout, abortedMessage);
      throw err;
    }
    const host = hostOf(url);

    let res;
    try {
      res = await platform.fetch(url, {
        method: 'POST',
        headers,
        body: JSON.stringify(requestBody(opts)),
        signal: ac.signal,
      });
    } catch (err) {
      if (ac.signal.aborted || err?.name === 'AbortError') throw new LLMError(ERR.timeout, abortedMessage);
      if (err instanceof TypeError) {
        throw viaRelay
          ? new LLMError(
              ERR.unreachable,
              `内置服务 ${host} 在当前网络连不上（可能是 DNS 被污染）。应急办法：设置 → 用自己的 Key · 存本机，填入 Key 直连`,
            )
          : localMark(
              new LLMError(ERR.network, `连不上 ${host}（地址写错 / 服务不存在 / 被跨域拦截 / 网络不通）`),
              url,
            );
      }
      throw classifyError(err);
    }

    if (!(res.status >= 200 && res.status <= 299)) {
      let text = '';
      try {
        text = await res.text();
      } catch {
        text = '';
      }
      platform.clearTimeout(timer);
      const message =
        res.type === 'opaque' || res.status === 0
          ? `连不上 ${host}（该地址不返回跨域许可）`
          : firstChars(text, ERROR_BODY_CHARS);
      throw classifyStatus(res.status, message);
    }

    let raw = '';
    let usage = null;
    try {
      if (!res.body) throw new TypeError('network');
      await readEvents(res.body, (chunk) => {
        if (chunk.usage != null) usage = chunk.usage;
        const piece = pieceOf(chunk);
        if (piece) {
          raw += piece;
          onDelta?.(raw);
        }
      });
    } catch (err) {
      throw classifyError(err);
    }
    platform.clearTimeout(timer);
    const { fields, error } = parseSections(raw);
    return { raw, fields, error, usage, ms: Math.round(platform.now() - started) };
  } finally {
    platform.clearTimeout(timer);
    signal?.removeEventListener('abort', onCallerAbort);
    // on a failure path this drops the connection; after a complete stream it changes nothing
    ac.abort();
  }
}

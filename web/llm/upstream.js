// In the desktop shell the model servers and relays are reached through the shell: the page
// cannot read a server that sends no cross-origin headers, nor one that refuses the app's origin
// (local model servers do). The shell streams each answer back as records, which become an
// ordinary Response here, so callers use it as they use fetch. In a plain browser the page
// fetches directly.
//
// Records: "H" JSON "\n" (status, statusText, headers), then "D" hex-length "\n" and that many
// bytes of body, as they arrive, and "E\n" at the end; "X" JSON "\n" ({message, refused}) when
// there is no (complete) answer. A stream that stops without "E" or "X" was cut off.

import { shellUpstream } from '../core/shell.js';

// The route's app-origin path when the shell offers it, else null.
export const upstreamRoute = shellUpstream;

const LF = 0x0a;
const NULL_BODY_STATUS = new Set([204, 205, 304]);
const ascii = (bytes) => String.fromCharCode(...bytes);

// The failure fetch itself gives for a network error, so callers classify both alike.
function failure(info) {
  const err = new TypeError(typeof info?.message === 'string' && info.message ? info.message : 'network');
  if (info?.refused === true) err.refused = true;
  return err;
}

// Yields { kind, info } for H and X, { kind: 'D', bytes } and { kind: 'E' }.
async function* records(reader) {
  let buf = new Uint8Array(0);
  let at = 0;
  try {
    for (;;) {
      for (;;) {
        const nl = buf.indexOf(LF, at);
        if (nl < 0) break;
        const kind = String.fromCharCode(buf[at]);
        if (kind === 'D') {
          const text = nl - at <= 16 ? ascii(buf.subarray(at + 1, nl)) : '';
          const size = /^[0-9a-f]+$/.test(text) ? parseInt(text, 16) : NaN;
          if (!Number.isSafeInteger(size)) throw failure({ message: 'malformed answer from the shell' });
          if (buf.length - (nl + 1) < size) break;
          yield { kind, bytes: buf.slice(nl + 1, nl + 1 + size) };
          at = nl + 1 + size;
        } else if (kind === 'E') {
          yield { kind };
          return;
        } else if (kind === 'H' || kind === 'X') {
          let info;
          try {
            info = JSON.parse(new TextDecoder().decode(buf.subarray(at + 1, nl)));
          } catch {
            throw failure({ message: 'malformed answer from the shell' });
          }
          at = nl + 1;
          yield { kind, info };
          if (kind === 'X') return;
        } else {
          throw failure({ message: 'malformed answer from the shell' });
        }
      }
      const { value, done } = await reader.read();
      if (done) throw failure({ message: 'the answer was cut off' });
      const rest = buf.length - at;
      const grown = new Uint8Array(rest + value.length);
      grown.set(buf.subarray(at));
      grown.set(value, rest);
      buf = grown;
      at = 0;
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}

// fetch(url, init) through the shell's route. Aborting `init.signal` ends the server's request.
export async function upstreamFetch(route, url, init = {}) {
  const res = await globalThis.fetch(`${route}?url=${encodeURIComponent(url)}`, {
    method: init.method || 'GET',
    headers: init.headers,
    body: init.body,
    signal: init.signal,
    cache: 'no-store',
  });
  if (!res.ok || !res.body) throw failure({ message: `the shell's route answered ${res.status}` });
  const reader = res.body.getReader();
  const it = records(reader);
  const first = await it.next();
  if (first.value?.kind === 'X') throw failure(first.value.info);
  const head = first.value?.kind === 'H' ? first.value.info : null;
  const status = head?.status;
  if (!Number.isInteger(status) || status < 200 || status > 599) {
    await it.return();
    throw failure({ message: `no usable answer (status ${status})` });
  }
  let body = null;
  if (NULL_BODY_STATUS.has(status)) {
    await it.return();
  } else {
    body = new ReadableStream({
      async pull(controller) {
        const { value } = await it.next();
        if (value?.kind === 'D') controller.enqueue(value.bytes);
        else if (value?.kind === 'E') controller.close();
        else controller.error(failure(value?.info));
      },
      // straight to the route's stream: a read may be waiting there for a server that is silent
      cancel(reason) {
        return reader.cancel(reason);
      },
    });
  }
  return new Response(body, { status, statusText: reasonOf(head.statusText), headers: headersOf(head.headers) });
}

// What a Response accepts: a reason phrase of Latin-1 text, headers whose values it can carry.
const reasonOf = (text) => (typeof text === 'string' && /^[\t\x20-\x7e\x80-\xff]*$/.test(text) ? text : '');

function headersOf(record) {
  const headers = new Headers();
  for (const [name, value] of Object.entries(record && typeof record === 'object' ? record : {})) {
    try {
      headers.append(name, String(value));
    } catch {
      // a header the platform refuses is one the callers do not read
    }
  }
  return headers;
}

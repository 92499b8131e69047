import test from 'node:test';
import assert from 'node:assert/strict';
import {
  useRelay,
  endpoint,
  chatUrl,
  hostOf,
  relayCandidates,
  relayAddress,
  probeBase,
  pickReachableRelay,
  relayPick,
  LLMError,
  isLoopbackUrl,
  needsKey,
} from '../llm/client.js';
import { startFakeLlm, closedPort } from '../../tests/support/fake-llm.js';
import { installFakeClock, until } from './support/fake-clock.js';

const own = (apiBaseUrl) => ({ keyMode: 'persist', relayUrl: 'https://relay.test/v1', apiBaseUrl });

function throwsKind(fn, kind, message) {
  assert.throws(fn, (e) => e instanceof LLMError && e.kind === kind && e.message === message);
}

test('useRelay: proxy mode with a relay address, and nothing else', () => {
  assert.equal(useRelay({ keyMode: 'proxy', relayUrl: 'https://r/v1' }), true);
  assert.equal(useRelay({ keyMode: 'proxy', relayUrl: '' }), false);
  assert.equal(useRelay({ keyMode: 'persist', relayUrl: 'https://r/v1' }), false);
  assert.equal(useRelay({ keyMode: 'session', relayUrl: 'https://r/v1' }), false);
  assert.equal(useRelay(undefined), false);
});

test('endpoint completes the chat URL of the configured base', () => {
  const cases = [
    ['https://api.example.org/v1', 'https://api.example.org/v1/chat/completions'],
    ['https://api.example.org/v1/', 'https://api.example.org/v1/chat/completions'],
    ['https://api.example.org/v1///', 'https://api.example.org/v1/chat/completions'],
    ['https://api.minimax.chat/v1/text/chatcompletion_v2', 'https://api.minimax.chat/v1/text/chatcompletion_v2'],
    ['https://h/v1/chat/completions', 'https://h/v1/chat/completions'],
    ['https://h/v1/completions', 'https://h/v1/completions'],
    ['https://h/v1/messages/', 'https://h/v1/messages'],
    // suffixes compare case-sensitively
    ['https://h/v1/Chat/Completions', 'https://h/v1/Chat/Completions/chat/completions'],
    ['HTTPS://H/v1', 'HTTPS://H/v1/chat/completions'],
    ['http://127.0.0.1:8080/v1', 'http://127.0.0.1:8080/v1/chat/completions'],
    ['https://xxxy.org/v1', 'https://xxxy.org/v1/chat/completions'],
  ];
  for (const [base, want] of cases) assert.equal(endpoint(own(base)), want, base);
  // through the relay the relay address is the base
  assert.equal(
    endpoint({ keyMode: 'proxy', relayUrl: 'https://relay.test/v1/', apiBaseUrl: 'https://p/v1' }),
    'https://relay.test/v1/chat/completions',
  );
  // proxy mode without a relay is a direct call
  assert.equal(
    endpoint({ keyMode: 'proxy', relayUrl: '', apiBaseUrl: 'https://p/v1' }),
    'https://p/v1/chat/completions',
  );
  assert.equal(chatUrl('https://r/v1'), 'https://r/v1/chat/completions');
});

test('endpoint refuses empty, scheme-less and placeholder addresses', () => {
  throwsKind(() => endpoint(own('')), 'no_key', 'no base url');
  throwsKind(() => endpoint(own(undefined)), 'no_key', 'no base url');
  throwsKind(() => endpoint(own('///')), 'no_key', 'no base url');
  throwsKind(
    () => endpoint(own('api.openai.com/v1')),
    'no_key',
    '地址必须以 http:// 或 https:// 开头：api.openai.com/v1',
  );
  throwsKind(() => endpoint(own('ftp://h/v1/')), 'no_key', '地址必须以 http:// 或 https:// 开头：ftp://h/v1');
  for (const base of [
    'https://<your-host>/v1',
    'https://xxx.workers.dev/v1',
    'https://api.XXX.com/v1',
    'https://your-worker-name.workers.dev/v1',
    'https://你的域名/v1',
    'https://api.Example.com/v1',
  ]) {
    throwsKind(() => endpoint(own(base)), 'no_key', `这个地址还是文档里的占位符，请换成真实地址：${base}`);
  }
});

test('a base on this computer needs no key; any other direct base does, the relay never', () => {
  const cases = [
    ['http://127.0.0.1:11434/v1', true],
    ['http://localhost:1234/v1/', true],
    ['http://[::1]:8080/v1', true],
    ['https://127.8.9.10/v1', true],
    ['http://127.1:8080/v1', true], // the URL parser writes it out as 127.0.0.1
    ['http://192.168.1.20:11434/v1', false],
    ['http://127.0.0.1.example.test/v1', false],
    ['http://localhost.example.test/v1', false],
    ['https://api.deepseek.com/v1', false],
    ['127.0.0.1:11434/v1', false],
    ['', false],
    [undefined, false],
  ];
  for (const [base, local] of cases) {
    assert.equal(isLoopbackUrl(base), local, String(base));
    assert.equal(needsKey(own(base)), !local, String(base));
  }
  assert.equal(needsKey({ keyMode: 'proxy', relayUrl: 'https://relay.test/v1', apiBaseUrl: 'https://p/v1' }), false);
});

test('hostOf gives host and port, or the text itself', () => {
  assert.equal(hostOf('https://relay.test/v1/chat/completions'), 'relay.test');
  assert.equal(hostOf('http://127.0.0.1:8123/v1'), '127.0.0.1:8123');
  assert.equal(hostOf('not a url'), 'not a url');
});

test('relayCandidates: primary then fallbacks, trimmed, distinct, text only', () => {
  assert.deepEqual(
    relayCandidates({
      relayUrl: ' https://a/v1/ ',
      relayFallbacks: ['https://b/v1', 'https://a/v1', null, 42, '   ', 'https://b/v1//', 'https://c/v1'],
    }),
    ['https://a/v1', 'https://b/v1', 'https://c/v1'],
  );
  assert.deepEqual(relayCandidates({ relayUrl: '', relayFallbacks: ['https://b/v1'] }), ['https://b/v1']);
  assert.deepEqual(relayCandidates({ relayUrl: 'https://a/v1' }), ['https://a/v1']);
  assert.deepEqual(relayCandidates({ relayUrl: 'https://a/v1', relayFallbacks: 'https://b/v1' }), ['https://a/v1']);
  assert.deepEqual(relayCandidates({}), []);
});

test('relayAddress: https anywhere, plain http only on this computer', () => {
  const cases = [
    ['  https://relay.example.org/v1/  ', 'https://relay.example.org/v1'],
    ['HTTPS://Relay.Example.org:8443/v1', 'HTTPS://Relay.Example.org:8443/v1'],
    ['http://127.0.0.1:8787/v1', 'http://127.0.0.1:8787/v1'],
    ['http://localhost:8787/v1', 'http://localhost:8787/v1'],
    ['http://[::1]:8787/v1', 'http://[::1]:8787/v1'],
    ['http://relay.example.org/v1', null],
    ['http://192.168.1.5:8787/v1', null],
    ['http://127.0.0.1.evil.test/v1', null],
    ['https://user:pass@relay.example.org/v1', null],
    ['https://relay.example.org/v1?x=1', null],
    ['relay.example.org/v1', null],
    ['ftp://relay.example.org/v1', null],
    ['', null],
  ];
  for (const [text, stored] of cases) assert.equal(relayAddress(text), stored, text);
});

test('probeBase: any answer is reachable (404 too), a closed port is not', async (t) => {
  const srv = await startFakeLlm();
  t.after(() => srv.close());
  srv.script('health', { status: 404, body: 'no such route' });
  assert.equal(await probeBase(srv.base), true);
  const req = srv.requests.at(-1);
  assert.deepEqual([req.method, req.path], ['GET', '/v1/health']);
  assert.equal(req.headers['x-device-id'], undefined);
  assert.equal(req.headers.authorization, undefined);
  srv.script('health', { status: 500, body: 'broken' });
  assert.equal(await probeBase(srv.base), true);
  assert.equal(await probeBase(`http://127.0.0.1:${await closedPort()}/v1`), false);
});

test('probeBase gives up after 5 seconds on a hanging relay', async (t) => {
  const clock = installFakeClock();
  const srv = await startFakeLlm();
  t.after(async () => {
    clock.restore();
    await srv.close();
  });
  srv.script('health', { hold: true });
  const probe = probeBase(srv.base);
  await until(() => srv.requests.length === 1, 'the probe');
  assert.deepEqual(clock.pending(), [5000]);
  clock.advance(4999);
  clock.advance(1);
  assert.equal(await probe, false);
  assert.deepEqual(clock.pending(), []);
});

test('pickReachableRelay falls back past a closed port, then remembers the pick for 60 s', async (t) => {
  const clock = installFakeClock();
  const fallback = await startFakeLlm();
  t.after(async () => {
    clock.restore();
    await fallback.close();
    relayPick.base = '';
    relayPick.at = 0;
  });
  relayPick.base = '';
  relayPick.at = 0;
  const primary = `http://127.0.0.1:${await closedPort()}/v1`;
  const config = { keyMode: 'proxy', relayUrl: primary, relayFallbacks: [fallback.base] };

  assert.equal(await pickReachableRelay(config), `${fallback.base}/chat/completions`);
  assert.equal(fallback.requests.length, 1);
  assert.deepEqual({ ...relayPick }, { base: fallback.base, at: clock.now });

  clock.advance(59999);
  assert.equal(await pickReachableRelay(config), `${fallback.base}/chat/completions`);
  assert.equal(fallback.requests.length, 1, 'no probe within the minute');

  clock.advance(1);
  assert.equal(await pickReachableRelay(config), `${fallback.base}/chat/completions`);
  assert.equal(fallback.requests.length, 2, 'probed again once the minute is over');

  // a pick that is no longer a candidate is ignored
  const other = { keyMode: 'proxy', relayUrl: fallback.origin + '/v2', relayFallbacks: [] };
  fallback.script('health', { status: 404 });
  assert.equal(await pickReachableRelay(other), `${fallback.origin}/v2/chat/completions`);
  assert.equal(fallback.requests.at(-1).path, '/v2/health');
});

test('pickReachableRelay fails without candidates and when none answers', async (t) => {
  t.after(() => {
    relayPick.base = '';
    relayPick.at = 0;
  });
  relayPick.base = '';
  await assert.rejects(
    pickReachableRelay({ keyMode: 'proxy', relayUrl: ' ', relayFallbacks: [] }),
    (e) => e.kind === 'no_key' && e.message === 'no relay url',
  );
  const a = await closedPort();
  let b = await closedPort();
  while (b === a) b = await closedPort();
  await assert.rejects(
    pickReachableRelay({
      keyMode: 'proxy',
      relayUrl: `http://127.0.0.1:${a}/v1`,
      relayFallbacks: [`http://127.0.0.1:${b}/v1`],
    }),
    (e) =>
      e instanceof LLMError &&
      e.kind === 'unreachable' &&
      e.message ===
        `中继全部不可达：127.0.0.1:${a} / 127.0.0.1:${b}（可能是 DNS 被污染）。` +
          '应急办法：设置 → 「用自己的 Key · 存本机」，填入 Key 直连（国内直连 MiniMax 实测 99ms）',
  );
  assert.equal(relayPick.base, '', 'a failed probe remembers nothing');
});

test('the default configuration goes through the deployed relays; own key goes to the provider', async () => {
  const { DEFAULT_CONFIG } = await import('../core/state.js');
  const deploy = await import('../core/deploy.js');
  assert.equal(useRelay(DEFAULT_CONFIG), true);
  assert.deepEqual(relayCandidates(DEFAULT_CONFIG), [deploy.RELAY_URL, ...deploy.RELAY_FALLBACKS]);
  assert.equal(endpoint(DEFAULT_CONFIG), `${deploy.RELAY_URL}/chat/completions`);
  assert.equal(endpoint({ ...DEFAULT_CONFIG, keyMode: 'persist' }), `${deploy.PROVIDER_BASE_URL}/chat/completions`);
});

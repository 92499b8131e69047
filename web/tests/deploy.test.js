import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as deploy from '../core/deploy.js';

test('deployment defaults are HTTPS /v1 bases', () => {
  for (const url of [deploy.RELAY_URL, ...deploy.RELAY_FALLBACKS, deploy.PROVIDER_BASE_URL]) {
    const u = new URL(url);
    assert.equal(u.protocol, 'https:');
    assert.ok(u.pathname.endsWith('/v1'), url);
  }
  assert.ok(deploy.RELAY_FALLBACKS.length >= 1);
  assert.ok(deploy.RELAY_FALLBACKS.every((u) => new URL(u).hostname.endsWith('.' + deploy.EDGE_DOMAIN)));
  assert.ok(!new URL(deploy.RELAY_URL).hostname.endsWith(deploy.EDGE_DOMAIN));
});

test('six hosted presets, then three servers on this computer, in drawer order', () => {
  const cases = [
    ['MiniMax', 'https:', '/v1'],
    ['DeepSeek', 'https:', '/v1'],
    ['通义千问', 'https:', '/compatible-mode/v1'],
    ['硅基流动', 'https:', '/v1'],
    ['OpenAI', 'https:', '/v1'],
    ['OpenRouter', 'https:', '/api/v1'],
    ['Ollama', 'http:', '/v1', '127.0.0.1:11434'],
    ['llama.cpp', 'http:', '/v1', '127.0.0.1:8080'],
    ['LM Studio', 'http:', '/v1', '127.0.0.1:1234'],
  ];
  assert.deepEqual(
    deploy.PROVIDER_PRESETS.map((p) => p.label),
    cases.map((c) => c[0]),
  );
  deploy.PROVIDER_PRESETS.forEach((p, i) => {
    const [label, protocol, path, host] = cases[i];
    const u = new URL(p.baseUrl);
    assert.equal(u.protocol, protocol, label);
    assert.equal(u.pathname, path, label);
    if (host) {
      assert.equal(u.host, host, label);
      // the drawer's sentence for a server that is down or empty names these
      assert.ok(p.start && p.pull, label);
    }
  });
  assert.equal(deploy.PROVIDER_PRESETS[0].baseUrl, deploy.PROVIDER_BASE_URL);
});

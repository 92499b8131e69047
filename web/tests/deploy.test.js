import { test } from "node:test";
import assert from "node:assert/strict";
import * as deploy from "../core/deploy.js";

test("deployment defaults are HTTPS /v1 bases", () => {
  for (const url of [deploy.RELAY_URL, ...deploy.RELAY_FALLBACKS, deploy.PROVIDER_BASE_URL]) {
    const u = new URL(url);
    assert.equal(u.protocol, "https:");
    assert.ok(u.pathname.endsWith("/v1"), url);
  }
  assert.ok(deploy.RELAY_FALLBACKS.length >= 1);
  assert.ok(deploy.RELAY_FALLBACKS.every((u) => new URL(u).hostname.endsWith("." + deploy.EDGE_DOMAIN)));
  assert.ok(!new URL(deploy.RELAY_URL).hostname.endsWith(deploy.EDGE_DOMAIN));
});

test("six provider presets in drawer order with their base paths", () => {
  assert.deepEqual(deploy.PROVIDER_PRESETS.map((p) => p.label), ["MiniMax", "DeepSeek", "通义千问", "硅基流动", "OpenAI", "OpenRouter"]);
  const paths = ["/v1", "/v1", "/compatible-mode/v1", "/v1", "/v1", "/api/v1"];
  deploy.PROVIDER_PRESETS.forEach((p, i) => {
    const u = new URL(p.baseUrl);
    assert.equal(u.protocol, "https:");
    assert.equal(u.pathname, paths[i]);
  });
  assert.equal(deploy.PROVIDER_PRESETS[0].baseUrl, deploy.PROVIDER_BASE_URL);
});

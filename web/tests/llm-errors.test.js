import test from 'node:test';
import assert from 'node:assert/strict';
import { ERR, LLMError, classifyError, classifyStatus } from '../llm/client.js';

test('ERR holds the stored kind values', () => {
  assert.deepEqual(
    { ...ERR },
    {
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
    },
  );
});

test('LLMError is an Error with kind, and status only when given', () => {
  const e = new LLMError('auth', 'bad key', 401);
  assert.ok(e instanceof Error);
  assert.equal(e.message, 'bad key');
  assert.equal(e.kind, 'auth');
  assert.equal(e.status, 401);
  assert.equal('status' in new LLMError('network', 'x'), false);
});

test('classifyStatus maps statuses to kinds and keeps the status', () => {
  const cases = [
    [401, '', 'auth', 'auth'],
    [403, '', 'auth', 'auth'],
    [402, '', 'quota', 'quota'],
    [429, '', 'rate_limit', 'rate'],
    [400, '', 'server', 'HTTP 400'],
    [404, undefined, 'server', 'HTTP 404'],
    [503, '', 'server', 'HTTP 503'],
    [400, 'bad request body', 'server', 'bad request body'],
    [404, 'no such model', 'server', 'no such model'],
    [503, 'overloaded', 'server', 'overloaded'],
    [401, 'invalid api key', 'auth', 'invalid api key'],
  ];
  for (const [status, body, kind, message] of cases) {
    const e = classifyStatus(status, body);
    assert.ok(e instanceof LLMError);
    assert.deepEqual([e.kind, e.message, e.status], [kind, message, status], `status ${status}`);
  }
});

test('classifyError sorts caught failures into kinds', () => {
  const original = new LLMError('quota', 'q', 402);
  assert.equal(classifyError(original), original);
  assert.deepEqual([original.kind, original.status], ['quota', 402]);

  const abort = classifyError(new DOMException('This operation was aborted', 'AbortError'));
  assert.deepEqual([abort.kind, abort.message], ['timeout', 'timeout']);

  const net = classifyError(new TypeError('fetch failed'));
  assert.deepEqual([net.kind, net.message], ['network', 'fetch failed']);
  assert.equal(classifyError(new TypeError('')).message, 'network');

  const other = classifyError(new RangeError('weird'));
  assert.deepEqual([other.kind, other.message], ['server', 'weird']);
  assert.deepEqual([classifyError(undefined).kind, classifyError(undefined).message], ['server', 'unknown']);
  assert.equal(classifyError('a string').message, 'unknown');
});

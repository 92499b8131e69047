// The fake provider is also started on its own by the end-to-end suite; this keeps that mode working.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { streamTerm } from '../llm/client.js';
import { defaultCategories } from '../core/categories.js';

const script = fileURLToPath(new URL('../../tests/support/fake-llm.js', import.meta.url));

function startStandalone() {
  const child = spawn(process.execPath, [script, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n');
      if (line.length > 1) resolve(Number(line[0]));
    });
    child.once('exit', (code) => reject(new Error(`fake server exited with ${code}`)));
  });
  return { child, port };
}

test('standalone: prints its port, answers by default, and takes scripts over HTTP', async (t) => {
  const { child, port: portPromise } = startStandalone();
  t.after(() => child.kill('SIGTERM'));
  const port = await portPromise;
  assert.ok(Number.isInteger(port) && port > 0);
  const base = `http://127.0.0.1:${port}/v1`;
  const config = { keyMode: 'persist', apiBaseUrl: base };

  // by default it writes a card with the template's headings for the requested term
  const card = await streamTerm({ term: 'RAG', category: defaultCategories()[0], lang: 'zh', config, secret: 'k' });
  assert.deepEqual(Object.keys(card.fields), ['定义', '通俗解释', '案例', '适用场景']);
  assert.match(card.fields['定义'], /RAG/);
  assert.deepEqual(card.usage, { prompt_tokens: 100, completion_tokens: 50, total_tokens: 150 });

  const scripted = await fetch(`http://127.0.0.1:${port}/__script`, {
    method: 'POST',
    body: JSON.stringify({
      route: 'chat',
      responses: [
        {
          chunks: [
            { b64: Buffer.from('data: {"choices":[{"delta":{"content":"### A\\n墨').toString('base64') },
            '"}}]}\n\n',
          ],
        },
      ],
    }),
  });
  assert.equal(scripted.status, 200);
  assert.equal((await streamTerm({ messages: [], config, secret: 'k' })).raw, '### A\n墨');

  const health = await (await fetch(`${base}/health`)).json();
  assert.equal(health.ok, true);
  const preflight = await fetch(`${base}/chat/completions`, { method: 'OPTIONS' });
  assert.equal(preflight.status, 204);
  assert.match(preflight.headers.get('access-control-allow-headers'), /X-Device-Id/);
  const seen = await (await fetch(`http://127.0.0.1:${port}/__requests`)).json();
  assert.deepEqual(
    seen.map((r) => r.route),
    ['chat', 'chat', 'health'],
  );
});

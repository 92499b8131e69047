// The page (support/page-worker.js) in a worker thread, its commands answered by a command host:
//   const page = openPage(() => host); await page.started;
//   const { value, toasts, page: view } = await page.call("importRecords", { text });
//   await page.close();
// The host is looked up for every command, so a test can put another in its place while the page
// runs (the same file opened with other limits).
import { Worker } from 'node:worker_threads';

export function openPage(hostOf) {
  const worker = new Worker(new URL('./page-worker.js', import.meta.url));
  let seq = 0;
  const calls = new Map();
  let ready;
  let failed;
  const started = new Promise((resolve, reject) => {
    ready = resolve;
    failed = reject;
  });
  worker.on('message', (m) => {
    if (m.type === 'ready') ready();
    else if (m.type === 'invoke') {
      const answer = (reply) => {
        try {
          worker.postMessage({ type: 'answer', id: m.id, ...reply });
        } catch {
          /* the page is gone */
        }
      };
      hostOf()
        .send(m.cmd, m.args)
        .then(
          (ok) => answer({ ok }),
          (err) => answer({ err: String(err) }),
        );
    } else if (m.type === 'done' || m.type === 'failed') {
      const c = calls.get(m.id);
      calls.delete(m.id);
      if (m.type === 'done') c.resolve(m.value);
      else c.reject(new Error(m.error));
    }
  });
  // a page that cannot load or dies fails whoever waits on it
  const gone = (e) => {
    failed(e);
    for (const c of calls.values()) c.reject(e);
  };
  worker.on('error', gone);
  worker.on('exit', (code) => gone(new Error(`the page ended (exit ${code})`)));
  return {
    started,
    call(op, args) {
      return new Promise((resolve, reject) => {
        const id = ++seq;
        // an operation that never settles is a fault of its own: say which one
        const stuck = setTimeout(() => reject(new Error(`the page never finished ${op}`)), 60000);
        const done = (fn) => (v) => {
          clearTimeout(stuck);
          fn(v);
        };
        calls.set(id, { resolve: done(resolve), reject: done(reject) });
        worker.postMessage({ type: 'op', id, op, args });
      });
    },
    close: () => worker.terminate(),
  };
}

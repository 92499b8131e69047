// A small W3C WebDriver client for driving the real Vorlen window through Debian's
// WebKitWebDriver. Test builds of the shell accept automation; the driver launches the
// binary itself (capability "webkitgtk:browserOptions") with this process's environment.
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

const DRIVER = process.env.WEBKIT_WEBDRIVER || '/usr/bin/WebKitWebDriver';
export const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Key codes of the WebDriver keyboard.
export const KEY = Object.freeze({
  null: '\uE000', enter: '\uE007', tab: '\uE004', escape: '\uE00C', backspace: '\uE003', shift: '\uE008', control: '\uE009',
});

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function call(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { throw new Error(`webdriver ${method} ${path}: HTTP ${res.status} ${text.slice(0, 200)}`); }
  if (!res.ok || (json.value && json.value.error)) {
    const v = json.value || {};
    throw new Error(`webdriver ${method} ${path}: ${v.error || res.status}: ${v.message || text.slice(0, 200)}`);
  }
  return json.value;
}

// The process the driver started for the session (its only child).
function childOf(pid) {
  try {
    const out = execFileSync('ps', ['-o', 'pid=', '--ppid', String(pid)], { encoding: 'utf8' });
    const pids = out.split('\n').map((l) => Number(l.trim())).filter(Boolean);
    return pids[0] || null;
  } catch {
    return null; // ps exits 1 when there is no child
  }
}

async function startDriver(driverArgs, env) {
  const port = await freePort();
  const driver = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1', ...driverArgs], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  const keep = (d) => { log = (log + d).slice(-20000); };
  driver.stdout.on('data', keep);
  driver.stderr.on('data', keep);
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; ; i++) {
    try { await call(base, 'GET', '/status'); break; } catch (e) {
      if (i > 300 || driver.exitCode !== null) { driver.kill(); throw new Error(`WebKitWebDriver did not start: ${e.message}\n${log}`); }
      await sleep(100);
    }
  }
  return { driver, base, log: () => log };
}

// Starts the driver, which starts `binary` with `env`; resolves with a session.
export async function launch({ binary, env = {}, args = [] }) {
  const { driver, base, log } = await startDriver([], env);
  let created;
  try {
    created = await call(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
  } catch (e) {
    driver.kill();
    throw new Error(`${e.message}\n${log()}`);
  }
  return session(base, created, driver, log);
}

// Starts a driver for an application the caller started with
// WEBKIT_INSPECTOR_SERVER=127.0.0.1:<inspectorPort>. Unlike a launched one, the application
// outlives its sessions: `newSession()` attaches again, for example after WebKitWebDriver ended
// the last session because the page's process crashed.
export async function attach({ inspectorPort, timeout = 60000 }) {
  const { driver, base, log } = await startDriver([`--target=127.0.0.1:${inspectorPort}`, '--replace-on-new-session'], {});
  return {
    driverPid: driver.pid,
    async newSession() {
      const end = Date.now() + timeout;
      for (;;) {
        try {
          const created = await call(base, 'POST', '/session', { capabilities: {} });
          return session(base, created, driver, log);
        } catch (e) {
          // the application's inspector server may not listen yet
          if (Date.now() > end || driver.exitCode !== null) throw new Error(`${e.message}\n${log()}`);
          await sleep(200);
        }
      }
    },
    async stop() {
      driver.kill();
      await new Promise((r) => (driver.exitCode !== null || driver.signalCode !== null ? r() : driver.once('exit', r)));
    },
  };
}

// `created`: the driver's answer to the new session (its id and the capabilities it matched).
function session(base, created, driver, driverLog) {
  const id = created.sessionId;
  const s = (method, path, body) => call(base, method, `/session/${id}${path}`, body);
  const el = (ref) => ref[ELEMENT];
  const api = {
    id,
    capabilities: created.capabilities,
    driverLog,
    driverPid: driver.pid,
    // pid of the application the driver started
    appPid: () => childOf(driver.pid),
    exec: (script, ...args) => s('POST', '/execute/sync', { script, args }),
    // `script` receives its arguments and must call the last one (the callback) once.
    execAsync: (script, ...args) => s('POST', '/execute/async', { script, args }),
    url: () => s('GET', '/url'),
    navigate: (url) => s('POST', '/url', { url }),
    title: () => s('GET', '/title'),
    windowRect: () => s('GET', '/window/rect'),
    setWindowRect: (rect) => s('POST', '/window/rect', rect),
    screenshot: async () => Buffer.from(await s('GET', '/screenshot'), 'base64'),
    find: async (css) => el(await s('POST', '/element', { using: 'css selector', value: css })),
    findAll: async (css) => (await s('POST', '/elements', { using: 'css selector', value: css })).map(el),
    click: (ref) => s('POST', `/element/${ref}/click`, {}),
    type: (ref, text) => s('POST', `/element/${ref}/value`, { text }),
    clear: (ref) => s('POST', `/element/${ref}/clear`, {}),
    text: (ref) => s('GET', `/element/${ref}/text`),
    property: (ref, name) => s('GET', `/element/${ref}/property/${name}`),
    timeouts: (t) => s('POST', '/timeouts', t),
    // Closes the window as its close button does; the driver stays until quit().
    closeWindow: () => s('DELETE', '/window'),
    // Polls `script` (sync) until it returns a truthy value.
    async waitFor(script, { timeout = 15000, interval = 100, args = [], what } = {}) {
      const end = Date.now() + timeout;
      let last;
      for (;;) {
        try {
          last = await api.exec(script, ...args);
        } catch (e) {
          // the page was replaced while the script ran (a navigation the wait is for): poll again
          if (!/before the unload event/.test(e.message) || Date.now() > end) throw e;
          last = null;
        }
        if (last) return last;
        if (Date.now() > end) throw new Error(`timed out waiting for: ${what || script}`);
        await sleep(interval);
      }
    },
    // Ends the session; the driver closes the window, which ends the application.
    async quit() {
      try { await s('DELETE', ''); } catch { /* the window may already be gone */ }
      driver.kill();
      await new Promise((r) => (driver.exitCode !== null || driver.signalCode !== null ? r() : driver.once('exit', r)));
    },
    // Stops the driver only (after the application was killed from outside).
    async dropDriver() {
      driver.kill('SIGKILL');
      await new Promise((r) => (driver.exitCode !== null || driver.signalCode !== null ? r() : driver.once('exit', r)));
    },
  };
  return api;
}

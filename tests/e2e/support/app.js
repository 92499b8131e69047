// The real Vorlen window for end-to-end scenarios: a fresh profile (data, config, cache and
// Downloads folders) per scenario group, the app launched through WebKitWebDriver, and checks
// from outside the page: the database with the sqlite3 tool, the keyring through vorlen-host,
// the native window's title and theme variant with xprop, and screenshots.
//
// Needs what scripts/test.sh provides: DISPLAY (Xvfb), a private D-Bus session with an unlocked
// keyring, the test build (VORLEN_APP, VORLEN_HOST) and VORLEN_ARTIFACTS for screenshots.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { mkdtemp, mkdir, writeFile, readFile, readdir, rm, stat } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { launch, attach, freePort, KEY, ELEMENT } from './webdriver.js';
import { startFakeLlm } from '../../support/fake-llm.js';

export { KEY };
export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const APP = process.env.VORLEN_APP || join(ROOT, 'build/test/shell/vorlen');
export const HOST = process.env.VORLEN_HOST || join(ROOT, 'build/test/shell/vorlen-host');
export const ARTIFACTS = resolve(process.env.VORLEN_ARTIFACTS || 'test-artifacts');
export const BUNDLE = 'com.kelvane.desktop';

export function requireEnvironment() {
  const missing = [];
  if (!process.env.DISPLAY) missing.push('DISPLAY (run through scripts/test.sh, which starts Xvfb)');
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) missing.push('DBUS_SESSION_BUS_ADDRESS (a private session bus)');
  if (!existsSync(APP)) missing.push(`the app at ${APP} (set VORLEN_APP)`);
  if (!existsSync(HOST)) missing.push(`vorlen-host at ${HOST} (set VORLEN_HOST)`);
  if (missing.length) throw new Error(`end-to-end tests need: ${missing.join('; ')}`);
}

// ---------------------------------------------------------------------------------------------
// Profiles

// `motion`: GTK animations on, so the page does not report reduced motion.
// `desktopBrowser`: the desktop's default handler for web and mail links is a script that
// appends each address it is asked to open to `profile.opened`.
export async function makeProfile(name, { motion = false, desktopBrowser = false } = {}) {
  const root = await mkdtemp(join(tmpdir(), `vorlen-e2e-${name}-`));
  const p = {
    name,
    root,
    dataHome: join(root, 'data'),
    configHome: join(root, 'config'),
    cacheHome: join(root, 'cache'),
    downloads: join(root, 'Downloads'),
  };
  for (const dir of [p.dataHome, p.configHome, p.cacheHome, p.downloads]) await mkdir(dir, { recursive: true });
  // GLib reads the Downloads folder from user-dirs.dirs, the same file a desktop session has.
  await writeFile(join(p.configHome, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${p.downloads}"\n`);
  // Animations off by default, as a user with reduced motion has them: the web view then reports
  // prefers-reduced-motion, so drawers and dialogs stand still when clicked and photographed.
  await mkdir(join(p.configHome, 'gtk-3.0'), { recursive: true });
  await writeFile(join(p.configHome, 'gtk-3.0', 'settings.ini'), `[Settings]\ngtk-enable-animations=${motion ? 1 : 0}\n`);
  if (desktopBrowser) {
    p.opened = join(root, 'opened.txt');
    const opener = join(root, 'record-uri.sh');
    await writeFile(opener, `#!/bin/sh\necho "$1" >> '${p.opened}'\n`, { mode: 0o700 });
    await mkdir(join(p.dataHome, 'applications'), { recursive: true });
    await writeFile(join(p.dataHome, 'applications', 'vorlen-test-browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${opener} %u\n`
      + 'MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n');
    await writeFile(join(p.configHome, 'mimeapps.list'), '[Default Applications]\n'
      + ['https', 'http', 'mailto'].map((s) => `x-scheme-handler/${s}=vorlen-test-browser.desktop\n`).join(''));
  }
  p.appDir = join(p.dataHome, BUNDLE);
  p.dbPath = join(p.appDir, 'vorlen.db');
  p.env = { XDG_DATA_HOME: p.dataHome, XDG_CONFIG_HOME: p.configHome, XDG_CACHE_HOME: p.cacheHome };
  // the web view's helper processes may still be writing their caches as they exit
  p.dispose = () => rm(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  return p;
}

// Runs requests through vorlen-host (the app's own command table) in this profile.
export async function host(profile, requests) {
  return (await hostOutput(profile, requests)).trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// What vorlen-host prints for the requests, as it printed it: one answer line per request.
export function hostOutput(profile, requests) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(HOST, [], { env: { ...process.env, ...profile.env }, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    // decoded as a stream: a character split between two reads stays whole
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) return reject(new Error(`vorlen-host exited ${code}: ${err}`));
      resolvePromise(out);
    });
    child.stdin.end(requests.map((r) => JSON.stringify(r)).join('\n') + '\n');
  });
}

// The keyring is the session's, not the profile's: any profile reads the same entry.
export async function keyringSecret(profile) {
  const [answer] = await host(profile, [{ cmd: 'secret_get' }]);
  if ('err' in answer) throw new Error(`secret_get: ${answer.err}`);
  return answer.ok;
}

export async function clearKeyring(profile) {
  const [answer] = await host(profile, [{ cmd: 'secret_set', args: { value: null } }]);
  if ('err' in answer) throw new Error(`secret_set: ${answer.err}`);
}

// Stores values before a start, the way the page stores them (kv rows), so a scenario starts
// where it means to and the app never reaches for the network outside this machine.
export async function seedKv(profile, values) {
  const answers = await host(profile, Object.entries(values).map(([key, value]) => ({
    cmd: 'db_exec',
    args: {
      sql: 'INSERT INTO kv(key,value,updated_at) VALUES (?,?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=excluded.updated_at',
      params: [key, JSON.stringify(value), new Date().toISOString()],
    },
  })));
  for (const a of answers) if ('err' in a) throw new Error(`seed: ${a.err}`);
}

export const seedConfig = (profile, config) => seedKv(profile, { glossary_config_v1: config });

export async function setKeyring(profile, value) {
  const [answer] = await host(profile, [{ cmd: 'secret_set', args: { value } }]);
  if ('err' in answer) throw new Error(`secret_set: ${answer.err}`);
}

// ---------------------------------------------------------------------------------------------
// The database, read with the sqlite3 tool (independent of the app's code)

export function sql(profile, query, { file = profile.dbPath } = {}) {
  const out = execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', file, query], { encoding: 'utf8' });
  return out.trim() ? JSON.parse(out) : [];
}

export function liveTerms(profile) {
  return sql(profile, 'SELECT * FROM terms WHERE deleted_at IS NULL ORDER BY created_at').map((r) => ({
    ...r,
    fields: JSON.parse(r.fields || '{}'),
    versions: JSON.parse(r.versions || '{}'),
  }));
}

export function kv(profile, key) {
  const rows = sql(profile, `SELECT value FROM kv WHERE key='${key.replace(/'/g, "''")}'`);
  return rows.length ? JSON.parse(rows[0].value) : undefined;
}

// Every file below `dir` whose bytes contain `needle`.
export async function filesContaining(dir, needle) {
  const hits = [];
  const want = Buffer.from(needle, 'utf8');
  async function walk(d) {
    let entries;
    try { entries = await readdir(d, { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      const p = join(d, e.name);
      if (e.isDirectory()) await walk(p);
      else if (e.isFile() && (await readFile(p)).includes(want)) hits.push(p);
    }
  }
  await walk(dir);
  return hits;
}

// ---------------------------------------------------------------------------------------------
// The native window, seen from X

const xprop = (args) => execFileSync('xprop', args, { encoding: 'utf8' });

function windowsOf(pid) {
  const ids = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' })
    .split('\n').map((l) => /^\s+(0x[0-9a-f]+)/.exec(l)?.[1]).filter(Boolean);
  const out = [];
  for (const id of ids) {
    let props;
    try { props = xprop(['-id', id, '_NET_WM_PID', '_NET_WM_NAME', '_GTK_THEME_VARIANT']); } catch { continue; }
    const wpid = Number(/_NET_WM_PID\(CARDINAL\) = (\d+)/.exec(props)?.[1]);
    if (wpid !== pid) continue;
    // GTK marks its real top-level windows with a theme variant (empty for the default look);
    // the client-leader window has none.
    const variant = /_GTK_THEME_VARIANT\(UTF8_STRING\) = (?:"(.*)")?/.exec(props);
    if (!variant) continue;
    const name = /_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(props)?.[1] ?? null;
    out.push({ id, title: name, variant: variant[1] || '' });
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The app

// The settings drawer as a word ("shut", "sliding" or "settled"), and in detail for a failure.
const DRAWER_STATE = `const d = document.getElementById('settings');
  if (!d.classList.contains('open')) return 'shut';
  return getComputedStyle(d).transform === 'none' ? 'settled' : 'sliding';`;
const DRAWER_DETAIL = `const d = document.getElementById('settings'); const cs = getComputedStyle(d);
  return { open: d.classList.contains('open'), transform: cs.transform, visibility: cs.visibility,
    animations: d.getAnimations().map((a) => [a.playState, a.currentTime]), page: document.visibilityState };`;

const BOOTED = `return !!window.__vorlenBooted || (document.documentElement.hasAttribute('data-theme')
  && !!document.getElementById('composer-input') && (window.__vorlenBooted = true))`;

// A test file's own run of the app as a user with an own key: the fake provider on loopback serves
// as relay and as the key's service, the key is in the keyring, the first-start drawer was seen.
// With `attached`, the test starts the app itself and the driver attaches to it (AttachedApp);
// `profile` holds makeProfile's options.
export async function startWithOwnKey(name, { attached = false, profile = {} } = {}) {
  requireEnvironment();
  const run = { llm: await startFakeLlm(), profile: null, app: null };
  try {
    run.profile = await makeProfile(name, profile);
    await setKeyring(run.profile, `sk-e2e-${name}`);
    await seedKv(run.profile, {
      glossary_config_v1: {
        relayUrl: run.llm.base, relayFallbacks: [], keyMode: 'persist', apiBaseUrl: run.llm.base,
        language: 'zh', theme: 'light', guideStyle: 'off',
      },
      glossary_ui_v1: { seenSetup: true },
    });
    run.app = await (attached ? startAttached(run.profile) : startApp(run.profile));
  } catch (e) {
    await stopRun(run);
    throw e;
  }
  return run;
}

// Closes what a test file started (the app it runs last, after restarts) and clears the keyring.
export async function stopRun({ llm, profile, app }) {
  if (app?.alive()) await app.close().catch(() => {});
  if (profile) await clearKeyring(profile).catch(() => {});
  await llm?.close();
  await profile?.dispose();
}

export async function startApp(profile, { boot = true, binary = APP } = {}) {
  const startedAt = Date.now();
  const s = await launch({ binary, env: profile.env });
  const pid = s.appPid();
  const app = new App(s, profile, pid);
  if (boot) await app.waitBooted();
  app.launchMs = Date.now() - startedAt;
  return app;
}

// The app started by the test with its inspector server open, the driver attached to it. WebKitWebDriver
// ends a session when the page's process dies; `reattach` opens a new one on the same window.
export async function startAttached(profile) {
  const inspectorPort = await freePort();
  const child = spawn(APP, [], {
    env: { ...process.env, ...profile.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  let stdout = '';
  const keep = (d) => { output = (output + d).slice(-20000); };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { stdout = (stdout + d).slice(-20000); keep(d); });
  child.stderr.on('data', keep);
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  let driver;
  try {
    driver = await attach({ inspectorPort });
    const app = new AttachedApp(await driver.newSession(), profile, child.pid, driver, () => output);
    app.stdout = () => stdout;
    app.exited = exited;
    await app.waitBooted();
    return app;
  } catch (e) {
    child.kill('SIGKILL');
    await driver?.stop();
    throw new Error(`${e.message}\n${output}`);
  }
}

export class App {
  constructor(session, profile, pid) {
    this.s = session;
    this.profile = profile;
    this.pid = pid;
  }

  async waitBooted() {
    await this.s.waitFor(BOOTED, { timeout: 60000, what: 'the page to boot' });
    // the store is ready and boot() has run once the composer is drawn from the stored state
    await this.waitJs(`return import('/core/store.js').then((m) => m.storeReady())`, { what: 'the store' });
  }

  js(body, ...args) { return this.s.exec(body, ...args); }

  // Runs an async function body in the page; its value (JSON) is returned.
  jsAsync(body, ...args) {
    return this.s.execAsync(`const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
        .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e && e.stack || e) }));`, ...args)
      .then((r) => { if (r && 'err' in r) throw new Error(r.err); return r?.ok; });
  }

  // Polls an async function body until it yields something truthy.
  async waitJs(body, { timeout = 20000, what } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const v = await this.jsAsync(body);
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what || body}`);
      await sleep(100);
    }
  }

  waitFor(script, opts) { return this.s.waitFor(script, opts); }

  async waitSelector(css, { timeout = 20000 } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      await this.s.waitFor(`return !!document.querySelector(${JSON.stringify(css)})`, { timeout, what: css });
      try {
        return await this.s.find(css);
      } catch (e) {
        // A redraw may replace the node between the check and the lookup: look again.
        if (!/stale element/i.test(e.message) || Date.now() > end) throw e;
      }
    }
  }

  // Right after a redraw the driver may still hit-test the old layout, or the node was replaced;
  // a user's click a moment later lands, so retry those refusals for a short while.
  async retryClick(find, what) {
    const end = Date.now() + 15000;
    for (;;) {
      try {
        // brought to the middle of its scroll box first, clear of floating panels at the edges; a
        // long list redraws its rows in the frame after a scroll, so the element is found again
        // once two frames have passed, where it now stands
        await this.js("arguments[0].scrollIntoView({ block: 'center', inline: 'nearest' })", { [ELEMENT]: await find() });
        await this.jsAsync('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;');
        return await this.s.click(await find());
      } catch (e) {
        if (!/not interactable|click intercepted|stale element/.test(e.message) || Date.now() > end) {
          throw new Error(`${what}: ${e.message}`);
        }
        await sleep(100);
      }
    }
  }

  async click(css) {
    await this.waitSelector(css);
    await this.retryClick(() => this.s.find(css), css);
  }

  // Clicks the first element matching `css` whose text is `text` (trimmed).
  async clickText(css, text, { timeout = 20000 } = {}) {
    await this.s.waitFor(`return [...document.querySelectorAll(arguments[0])].some((e) => e.textContent.trim() === arguments[1])`,
      { timeout, args: [css, text], what: `${css} "${text}"` });
    await this.retryClick(async () => {
      for (const ref of await this.s.findAll(css)) {
        if ((await this.s.property(ref, 'textContent')).trim() === text) return ref;
      }
      throw new Error(`stale element: no ${css} with text ${text}`);
    }, `${css} "${text}"`);
  }

  async type(css, text) {
    const ref = await this.waitSelector(css);
    await this.s.type(ref, text);
  }

  // Replaces the text of a content-editable box: WebDriver's clear, then typing.
  async fillEditable(css, text) {
    const ref = await this.waitSelector(css);
    await this.s.clear(ref);
    await this.s.type(ref, text);
  }

  // Opens a category of the sidebar unless it is open already.
  async openCategory(id) {
    const css = `#sidebar .cat[data-cat="${id}"]`;
    await this.waitSelector(css);
    if (!(await this.js(`return document.querySelector(arguments[0]).classList.contains('open')`, css))) {
      await this.click(`${css} .cat-head`);
    }
    await this.waitSelector(`${css}.open`);
  }

  // Folds the job panel down to its head, as a user does to reach what it covers.
  async foldJobPanel() {
    if (!(await this.js("return document.getElementById('job-panel').classList.contains('min')"))) {
      await this.click('#job-panel .job-head .icon-btn');
    }
    await this.waitSelector('#job-panel.min');
  }

  // Replaces a field's text as a user does: its text selected, the new text typed over it, then
  // Tab to leave it, so a change handler runs once. (`clear` would fire a change of its own.)
  async fill(css, text, { leave = true } = {}) {
    const ref = await this.waitSelector(css);
    await this.js('arguments[0].focus(); arguments[0].select();', { [ELEMENT]: ref });
    await this.s.type(ref, `${text}${leave ? KEY.tab : ''}`);
  }

  text(css) { return this.js('return document.querySelector(arguments[0])?.textContent ?? null', css); }

  texts(css) { return this.js('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)', css); }

  async waitText(css, expected, { timeout = 20000 } = {}) {
    try {
      await this.s.waitFor('return document.querySelector(arguments[0])?.textContent === arguments[1]',
        { timeout, args: [css, expected], what: `${css} to read ${expected}` });
    } catch (e) {
      throw new Error(`${e.message}; it reads ${JSON.stringify(await this.text(css))}`);
    }
  }

  // Waits for the toast to show exactly `expected`.
  toast(expected, opts) { return this.waitText('#toast', expected, opts); }

  // The settings drawer, open and done sliding in.
  async openDrawer() {
    // The settings button toggles: a click lost to a redraw, or one the driver delivered twice,
    // leaves the drawer shut, so look again before each press and press again while it is shut.
    for (let tries = 1; ; tries++) {
      if ((await this.js(DRAWER_STATE)) === 'shut') await this.click('#btn-settings');
      try {
        await this.s.waitFor(`return (() => { ${DRAWER_STATE} })() === 'settled'`, { timeout: 10000, what: 'the open drawer' });
        return;
      } catch (e) {
        if (tries < 4) continue;
        throw new Error(`${e.message}; it shows ${JSON.stringify(await this.js(DRAWER_DETAIL))}`);
      }
    }
  }

  async closeDrawer() {
    if (await this.js("return document.getElementById('settings').classList.contains('open')")) await this.click('#settings-finish');
    await this.s.waitFor(`const d = document.getElementById('settings');
      return !d.classList.contains('open') && getComputedStyle(d).visibility === 'hidden'`, { timeout: 30000, what: 'the drawer to close' });
  }

  // Open and in place (with reduced motion the slide takes no time).
  async drawerSettled() {
    try {
      await this.s.waitFor(`return (() => { ${DRAWER_STATE} })() === 'settled'`, { timeout: 30000, what: 'the open drawer' });
    } catch (e) {
      throw new Error(`${e.message}; it shows ${JSON.stringify(await this.js(DRAWER_DETAIL))}`);
    }
  }

  state(path) {
    return this.jsAsync(`const { state } = await import('/core/state.js'); return JSON.parse(JSON.stringify(${path}));`);
  }

  // The main window as X sees it: its title and GTK theme variant ("dark" or "").
  nativeWindow() {
    const wins = windowsOf(this.pid);
    if (wins.length !== 1) throw new Error(`expected one top-level window of pid ${this.pid}, found ${JSON.stringify(wins)}`);
    return wins[0];
  }

  async waitNative(check, { timeout = 20000, what } = {}) {
    const end = Date.now() + timeout;
    let last;
    for (;;) {
      last = this.nativeWindow();
      if (check(last)) return last;
      if (Date.now() > end) throw new Error(`native window never became ${what}: ${JSON.stringify(last)}`);
      await sleep(100);
    }
  }

  async screenshot(name) {
    // Views fade in from transparent: capture what a person sees once the finite animations ended.
    await this.s.waitFor(`return document.getAnimations()
      .every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)`,
    { timeout: 5000, what: 'animations to settle' }).catch(() => {});
    await mkdir(ARTIFACTS, { recursive: true });
    const file = join(ARTIFACTS, `${name}.png`);
    await writeFile(file, await this.s.screenshot());
    return file;
  }

  alive() {
    try { process.kill(this.pid, 0); return true; } catch { return false; }
  }

  async waitExit(timeout = 15000) {
    const end = Date.now() + timeout;
    while (this.alive()) {
      if (Date.now() > end) return false;
      await sleep(50);
    }
    return true;
  }

  // Closes the window the way the user does; the process must end by itself.
  async close() {
    await this.s.quit();
    if (!(await this.waitExit())) {
      process.kill(this.pid, 'SIGKILL');
      throw new Error('the app did not exit after its window closed');
    }
  }

  // The app's web processes (WebKit runs the page in one; the name is cut to 15 characters).
  webProcesses() {
    let out = '';
    try {
      out = execFileSync('ps', ['-o', 'pid=,comm=', '--ppid', String(this.pid)], { encoding: 'utf8' });
    } catch { return []; } // ps exits 1 when there is no child
    return out.split('\n').map((l) => l.trim().split(/\s+/))
      .filter(([, comm]) => comm === 'WebKitWebProces').map(([pid]) => Number(pid));
  }

  // SIGKILL to every web process, as the out-of-memory killer would do it.
  killWebProcesses() {
    const pids = this.webProcesses();
    if (!pids.length) throw new Error(`no web process of pid ${this.pid}`);
    for (const pid of pids) process.kill(pid, 'SIGKILL');
    return pids;
  }

  async kill9() {
    process.kill(this.pid, 'SIGKILL');
    await this.waitExit();
    await this.s.dropDriver();
  }
}

export class AttachedApp extends App {
  constructor(session, profile, pid, driver, output) {
    super(session, profile, pid);
    this.driver = driver;
    this.output = output;  // what the app printed (its last 20 000 characters)
    this.stdout = () => ''; // what it printed on stdout alone (set by startAttached)
    this.exited = null;     // resolves with the process's { code, signal } (set by startAttached)
  }

  async reattach() {
    this.s = await this.driver.newSession();
  }

  // The session's end leaves an attached app running: close its window as the user does.
  async close() {
    try { await this.s.closeWindow(); } catch { /* the session may have ended with its page */ }
    await this.driver.stop();
    if (!(await this.waitExit())) {
      process.kill(this.pid, 'SIGKILL');
      throw new Error('the app did not exit after its window closed');
    }
  }

  async kill9() {
    process.kill(this.pid, 'SIGKILL');
    await this.waitExit();
    await this.driver.stop();
  }
}

// The page's own storage (localStorage, sessionStorage) and everything the web view keeps on
// disk, searched for a text.
export async function pageStorageHolds(app, needle) {
  return app.js(`const hit = (s) => { for (let i = 0; i < s.length; i++) { const k = s.key(i);
      if (k.includes(arguments[0]) || String(s.getItem(k)).includes(arguments[0])) return k; } return null; };
    return hit(localStorage) || hit(sessionStorage);`, needle);
}

export async function waitForFile(dir, pattern, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const names = (await readdir(dir)).filter((n) => pattern.test(n));
    if (names.length) {
      const file = join(dir, names[0]);
      // the download is complete once its size stops changing
      const a = (await stat(file)).size;
      await sleep(200);
      if (a > 0 && (await stat(file)).size === a) return file;
    }
    if (Date.now() > end) throw new Error(`no file matching ${pattern} in ${dir}: ${(await readdir(dir)).join(', ')}`);
    await sleep(100);
  }
}

export const execFileAsync = (cmd, args) => new Promise((res, rej) =>
  execFile(cmd, args, { encoding: 'utf8' }, (e, out) => (e ? rej(e) : res(out))));

// Polls `check` (which reads the database) until it gives something truthy.
export async function waitDb(check, { timeout = 15000, what = 'the expected rows' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try { last = check(); } catch (e) { last = undefined; if (Date.now() > end) throw e; }
    if (last) return last;
    if (Date.now() > end) throw new Error(`the database never showed ${what}`);
    await sleep(100);
  }
}

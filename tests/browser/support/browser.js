// Debian's Chromium through playwright-core, headless, with a fresh profile folder per launch.
//
//   const b = await launch();                 // one browser per test file
//   const page = await b.open(srv.url + '/index.html', { colorScheme: 'dark' });
//     options: init (runs on the blank origin page first, e.g. to seed localStorage; gets initArg),
//     initScript (runs before the page's own scripts), clock (paused fake timers: page.clock.runFor)
//   ... page.errors holds uncaught page errors, page.consoleErrors console.error texts ...
//   await b.close();                          // closes Chromium and removes the profile
//
// Every open() starts from empty localStorage and sessionStorage on the server's origin.
import { chromium } from 'playwright-core';
import { mkdtemp, rm, mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

// A host name that is not this computer (so a base on it needs a key) but reaches 127.0.0.1.
export const HOSTED_NAME = 'api.provider.test';
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
export const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // Tests talk to loopback only: any other host name fails at once, without a lookup, but for
  // HOSTED_NAME, which stands for a provider elsewhere and is answered by a loopback server.
  '--host-resolver-rules=MAP api.provider.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];

export async function launch({ viewport = { width: 1280, height: 800 } } = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'vorlen-chromium-'));
  // launchPersistentContext is how playwright takes an explicit --user-data-dir.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    viewport,
  });
  let clockInstalled = false;
  return {
    context,
    async open(url, { colorScheme = 'light', reducedMotion = 'reduce', clock = false, init, initArg, initScript } = {}) {
      const page = await context.newPage();
      page.errors = [];
      page.consoleErrors = [];
      page.consoleLog = [];
      page.missing = [];
      page.on('pageerror', (e) => page.errors.push(e));
      page.on('response', (r) => { if (r.status() >= 400) page.missing.push(r.url()); });
      page.on('console', (m) => {
        page.consoleLog.push(m.text());
        if (m.type() === 'error') page.consoleErrors.push(m.text());
      });
      await page.emulateMedia({ colorScheme, reducedMotion });
      // Clear the origin's storage before the app's own scripts run.
      const origin = new URL(url).origin;
      await page.goto(origin + '/__blank');
      await page.evaluate(() => { localStorage.clear(); sessionStorage.clear(); });
      if (init) await page.evaluate(init, initArg);
      if (initScript) await page.addInitScript(initScript);
      if (clock) {
        // Paused: the page's timers move only with page.clock.runFor, never with real time.
        const now = Date.now();
        await page.clock.install({ time: now });
        await page.clock.pauseAt(now + 1000);
        clockInstalled = true;
      } else if (clockInstalled) {
        // The fake clock belongs to the whole context and stays installed: let it flow again.
        await page.clock.resume();
      }
      await page.goto(url);
      return page;
    },
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// Waits until `fn` (run in the page) returns true. Polled from here rather than inside the page,
// so it also works while the page's timers are faked (page.clock).
export async function until(page, fn, arg, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await page.evaluate(fn, arg).catch(() => false)) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${fn}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The page has started when boot's first render has run (the slogan is filled in).
export function waitForApp(page) {
  return until(page, () => document.getElementById('brand-slogan')?.textContent !== ''
    && document.documentElement.hasAttribute('data-theme'));
}

export async function artifactsDir() {
  const dir = resolve(process.env.VORLEN_ARTIFACTS || 'test-artifacts');
  await mkdir(dir, { recursive: true });
  return dir;
}

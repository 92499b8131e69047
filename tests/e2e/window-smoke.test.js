// The program as a whole, started by the test with its inspector server open and the driver
// attached: the ready line and the database, the page at its own origin, the bridge's answers
// (large results in framed parts, compared cell for cell with vorlen-host's), the native window's
// size, place, minimum, title and frame theme, links handed to the desktop, downloads without a
// dialog, and a clean exit when the window closes. Also: no window when the data folder cannot
// be made.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { APP, ARTIFACTS, startWithOwnKey, stopRun, hostOutput, sql } from './support/app.js';

let llm;
let profile;
let app;

// Attached: the test starts the program itself, so it sees its output and its exit status.
before(async () => ({ llm, profile, app } = await startWithOwnKey('window-smoke', {
  attached: true, profile: { desktopBrowser: true },
})));
after(() => stopRun({ llm, profile, app }));

// Polls `check` until it gives something truthy; false after `timeout`.
async function eventually(check, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    try { if (await check()) return true; } catch { /* not there yet */ }
    if (Date.now() > end) return false;
    await sleep(100);
  }
}

// `promise`'s value, or null once `ms` have passed.
function within(promise, ms) {
  let timer;
  return Promise.race([promise, new Promise((r) => { timer = setTimeout(r, ms, null); })]).finally(() => clearTimeout(timer));
}

const readText = (file) => readFile(file, 'utf8').catch(() => '');
const run = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8' });

test('it says where its database is and serves its own page', async () => {
  const ready = `[vorlen] sqlite ready: ${profile.dbPath}\n`;
  assert.ok(await eventually(() => app.stdout() === ready), `stdout: ${app.stdout()}\noutput: ${app.output()}`);
  assert.ok(existsSync(profile.dbPath));
  assert.equal(app.s.capabilities.browserName, 'Vorlen');
  await app.waitFor('return document.readyState === "complete"', { timeout: 30000, what: 'the document' });
  assert.equal(await app.s.url(), 'vorlen://app/index.html');
});

test('the bridge answers commands, rejects bad ones with a sentence, and keeps the order of writes', async () => {
  const out = await app.jsAsync(`
    const out = {};
    const b = window.shellBridge;
    out.origin = location.origin;
    out.secure = window.isSecureContext;
    out.version = await b.app.getVersion();
    out.info = await b.core.invoke('db_info');
    try { await b.core.invoke('no_such_command'); } catch (e) { out.unknown = e; out.unknownType = typeof e; }
    try { await b.core.invoke('db_query', { sql: 'SELECT 1' }); } catch (e) { out.missing = e; }
    try { await b.core.invoke('db_exec', { sql: 1, params: [] }); } catch (e) { out.wrongType = e; }
    out.exec = await b.core.invoke('db_exec', { sql: 'INSERT INTO kv(key, value) VALUES (?, ?)', params: ['smoke', { a: 1 }] });
    // Writes fired without waiting land in the order sent.
    const upsert = "INSERT INTO kv(key, value) VALUES ('order', ?) ON CONFLICT(key) DO UPDATE SET value = value || excluded.value";
    await Promise.all(['1', '2', '3', '4'].map((v) => b.core.invoke('db_exec', { sql: upsert, params: [v] })));
    out.order = await b.core.invoke('db_query', { sql: "SELECT value FROM kv WHERE key = 'order'", params: [] });
    try { out.secret = await b.core.invoke('secret_get'); } catch (e) { out.secret = 'rejected: ' + e; }
    localStorage.setItem('smoke', 'kept');
    out.storage = localStorage.getItem('smoke');
    out.module = await import('/core/deploy.js').then((m) => typeof m.RELAY_URL);
    out.fetched = (await fetch('/index.html')).headers.get('content-type');
    out.inflated = await new Response(new Blob([new Uint8Array([0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00])])
      .stream().pipeThrough(new DecompressionStream('deflate-raw'))).text();
    return out;`);
  const { secret, ...rest } = out;
  assert.ok(secret === null || typeof secret === 'string', `secret: ${JSON.stringify(secret)}`);
  assert.deepEqual(rest, {
    origin: 'vorlen://app',
    secure: true,
    version: '0.1.0',
    info: { terms: 0 },
    unknown: 'unknown command: no_such_command',
    unknownType: 'string',
    missing: 'command db_query missing required argument `params`',
    wrongType: 'invalid argument `sql` for command db_exec: expected a string',
    exec: 1,
    order: [{ value: '1234' }],
    storage: 'kept',
    module: 'string',
    fetched: 'text/html; charset=utf-8',
    inflated: 'hello',
  });
});

test('a large result comes in framed parts, a small one in one frame, both as vorlen-host answers them', async () => {
  const largeSql = 'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) '
    + `SELECT i, '词条 ' || i || ' 😀 "quoted" \\back\\slash' || char(10) || 'line' || char(8232) || char(9, 1) AS text, `
    + "CAST(x'41ff42e4b8' AS TEXT) || i AS broken, CAST(x'610062' AS TEXT) AS nul, replace(hex(zeroblob(120)), '00', '中文') AS wide, "
    + "i * 0.25 AS quarter, 9007199254740993 + i AS big, NULL AS absent, x'00ff' AS blob, 9e999 AS inf, "
    + `'x' AS "__proto__", i * 2 AS text FROM n`;
  // the command host on a data folder of its own, so it never shares the window's database
  const hostLine = await hostOutput({ env: { ...profile.env, XDG_DATA_HOME: join(profile.root, 'host-data') } },
    [{ cmd: 'db_query', args: { sql: largeSql, params: [] } }]);
  assert.ok(Buffer.byteLength(hostLine) > 4000000, `vorlen-host printed ${Buffer.byteLength(hostLine)} bytes`);

  const large = await app.jsAsync(`
    const [sql, hostLine] = args;
    const out = {};
    const b = window.shellBridge;
    // What the shell answers to this query and its parts, seen on the way (the page's own
    // start-up may still be talking to the shell meanwhile).
    const handler = window.webkit.messageHandlers.vorlen;
    const send = handler.postMessage;
    const answers = [];
    const ours = (text, q) => {
      const m = JSON.parse(text);
      return m.kind === 'part' || (m.kind === 'invoke' && m.args && m.args.sql === q);
    };
    handler.postMessage = function (text) {
      return send.call(this, text).then((a) => (ours(text, sql) && answers.push(a), a));
    };
    const rows = await b.core.invoke('db_query', { sql, params: [] });
    delete handler.postMessage;
    const expected = JSON.parse(hostLine).ok;
    out.count = rows.length;
    out.same = JSON.stringify(rows) === JSON.stringify(expected);
    const differs = rows.findIndex((r, i) => JSON.stringify(r) !== JSON.stringify(expected[i]));
    if (differs >= 0) out.differs = { at: differs, got: rows[differs], host: expected[differs] };
    out.keys = Object.keys(rows[0]);
    out.plainObjects = rows.every((r) => Object.getPrototypeOf(r) === Object.prototype);
    out.first = rows[0];
    out.parts = answers.length > 0 && answers[0].startsWith('parts\\n') ? JSON.parse(answers[0].slice(6)).parts : 0;
    out.framed = answers.length === 1 + out.parts && answers.slice(1).every((a) => a.startsWith('rows\\n'));
    // A result under one part's size comes in one frame.
    answers.length = 0;
    handler.postMessage = function (text) {
      return send.call(this, text).then((a) => (ours(text, sql + ' LIMIT 1000') && answers.push(a), a));
    };
    const some = await b.core.invoke('db_query', { sql: sql + ' LIMIT 1000', params: [] });
    delete handler.postMessage;
    out.oneFrame = answers.length === 1 && answers[0].startsWith('rows\\n')
      && JSON.stringify(some) === JSON.stringify(expected.slice(0, 1000));
    // Two at once, each answered in full.
    const twice = await Promise.all([1, 2].map(() => b.core.invoke('db_query', { sql, params: [] })));
    out.twiceSame = twice.every((t) => JSON.stringify(t) === JSON.stringify(expected));
    try { await b.core.invoke('db_query', { sql: sql + ' WHERE nowhere', params: [] }); } catch (e) { out.rejected = e; }
    return out;`, largeSql, hostLine);
  assert.equal(large.count, 6000);
  assert.equal(large.same, true, `the rows are the ones vorlen-host prints, cell for cell: ${JSON.stringify(large.differs)}`);
  assert.equal(large.plainObjects, true);
  assert.deepEqual(large.keys, ['i', 'text', 'broken', 'nul', 'wide', 'quarter', 'big', 'absent', 'blob', 'inf', '__proto__']);
  assert.equal(large.first.text, 2);
  assert.equal(large.first.broken, 'A\uFFFDB\uFFFD1');
  assert.equal(large.first.nul, 'a\0b');
  assert.ok(large.parts >= 3, `parts: ${large.parts}`);
  assert.equal(large.framed, true);
  assert.equal(large.oneFrame, true);
  assert.equal(large.twiceSame, true);
  assert.equal(large.rejected, 'no such column: nowhere');
});

test('the window opens at 1180x780 in the middle of the screen, no smaller than 900x600, titled and themed by the page', async () => {
  const { id } = app.nativeWindow();
  assert.match(run('xprop', ['-id', id, 'WM_CLASS']), /WM_CLASS\(STRING\) = "vorlen", "Vorlen"/);
  const info = run('xwininfo', ['-id', id]);
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)?.[1]);
  // centred on the 1920x1080 test screen
  assert.deepEqual([field('Width'), field('Height'), field('Absolute upper-left X'), field('Absolute upper-left Y')],
    [1180, 780, 370, 150], info);
  const hints = run('xprop', ['-id', id, 'WM_NORMAL_HINTS']);
  assert.match(hints, /minimum size: 900 by 600/);

  // The page itself retitles the window while it starts, so set and check until one sticks.
  let props = '';
  let titled = false;
  for (let attempt = 0; attempt < 20 && !titled; attempt++) {
    const title = `vorlen-smoke-${attempt}`;
    await app.jsAsync(`const w = window.shellBridge.window.getCurrentWindow();
      await Promise.all([w.setTitle(args[0]), w.setTheme('dark')]);`, title).catch(() => {});
    props = run('xprop', ['-id', id, '_NET_WM_NAME', '_GTK_THEME_VARIANT']);
    titled = props.includes(`"${title}"`) && props.includes('"dark"');
    if (!titled) await sleep(500);
  }
  assert.ok(titled, props);

  const shot = await readFile(await app.screenshot('smoke-window'));
  assert.equal(shot.subarray(1, 4).toString('latin1'), 'PNG');
  try { run('import', ['-window', 'root', join(ARTIFACTS, 'smoke-screen.png')]); } catch { /* a picture for people only */ }

  const shrunk = await app.s.setWindowRect({ width: 500, height: 400 });
  assert.deepEqual([shrunk.width, shrunk.height], [900, 600]);
});

test('web and mail links go to the desktop handler, other schemes nowhere, and the page stays home', async () => {
  await app.js(`
    for (const [id, href, target] of [['smoke-web', 'https://example.invalid/page', '_blank'],
                                      ['smoke-mail', 'mailto:someone@example.invalid', ''],
                                      ['smoke-file', 'file:///etc/hostname', '']]) {
      const a = document.createElement('a');
      Object.assign(a, { id, href, target, textContent: id });
      a.style.cssText = 'position:fixed;left:10px;top:' + (10 + 30 * document.querySelectorAll('[id^=smoke-]').length)
        + 'px;z-index:2147483647;background:#fff;padding:4px';
      document.body.appendChild(a);
    }`);
  for (const id of ['smoke-web', 'smoke-mail', 'smoke-file']) await app.click(`#${id}`);
  assert.ok(await eventually(async () => {
    const opened = await readText(profile.opened);
    return opened.includes('https://example.invalid/page') && opened.includes('mailto:someone@example.invalid');
  }), `opened: ${await readText(profile.opened)}`);
  assert.ok(!(await readText(profile.opened)).includes('file:'), await readText(profile.opened));
  assert.equal(await app.s.url(), 'vorlen://app/index.html');
});

test('a file the page downloads lands in the Downloads folder without a dialog, the second under a new name', async () => {
  const download = `const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['{"terms":[]}'], { type: 'application/json' }));
    a.download = 'vorlen-export.json';
    document.body.appendChild(a);
    a.click();
    a.remove();`;
  for (const name of ['vorlen-export.json', 'vorlen-export (1).json']) {
    await app.js(download);
    const file = join(profile.downloads, name);
    assert.ok(await eventually(async () => (await readText(file)) === '{"terms":[]}'), `${name}: ${await readText(file)}`);
  }
});

test('closing the window ends the process with status 0, and what the page wrote is in the file', async () => {
  // The driver may report the closed browsing context as an error; the exit status decides.
  await app.s.closeWindow().catch(() => {});
  const exit = await within(app.exited, 20000);
  await app.driver.stop();
  if (!exit) process.kill(app.pid, 'SIGKILL');
  assert.deepEqual(exit, { code: 0, signal: null }, app.output());
  assert.deepEqual(sql(profile, "SELECT value FROM kv WHERE key = 'smoke'"), [{ value: '{"a":1}' }]);
});

test('a data folder that cannot be made ends the program non-zero, before any window', async () => {
  const dir = await mkdtemp(join(tmpdir(), 'vorlen-e2e-blocked-'));
  try {
    const blocker = join(dir, 'blocker');
    await writeFile(blocker, 'x');
    const child = spawn(APP, [], {
      cwd: dir, env: { ...process.env, XDG_DATA_HOME: join(blocker, 'data') }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const exit = await within(new Promise((r) => child.once('close', (code, signal) => r({ code, signal }))), 30000);
    if (!exit) child.kill('SIGKILL');
    // an exit of its own with a failure status, not a crash
    assert.ok(exit && exit.code !== null && exit.code !== 0, `exit: ${JSON.stringify(exit)}`);
    assert.equal(out, '');
    assert.match(err, /cannot create the data folder/);
    assert.ok(!existsSync(join(blocker, 'data')));
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});

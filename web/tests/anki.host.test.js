// The Anki package through the real shell command: the controller describes the notes, vorlen-host
// writes the collection and the zip, the page downloads the bytes.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { inflateRawSync } from 'node:zlib';
import { hostPath, startHost, memoryStorage } from './support/store-bridge.js';

const HOST = hostPath();
const skip = HOST === null ? 'VORLEN_SKIP_HOST=1: vorlen-host not built' : false;

globalThis.localStorage = memoryStorage();
globalThis.sessionStorage = memoryStorage();
const { state } = await import('../core/state.js');
const { migrateTerm } = await import('../core/record.js');
const { ankiGuid } = await import('../core/anki.js');
const app = await import('../app.js');

const hosts = [];
after(async () => {
  delete globalThis.shellBridge;
  for (const h of hosts) await h.stop();
});

// name -> bytes of a zip archive, read through its central directory.
function unzip(bytes) {
  const buf = Buffer.from(bytes);
  const end = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  const files = new Map();
  let at = buf.readUInt32LE(end + 16);
  for (let i = 0; i < buf.readUInt16LE(end + 10); i++) {
    const method = buf.readUInt16LE(at + 10);
    const size = buf.readUInt32LE(at + 20);
    const nameLen = buf.readUInt16LE(at + 28);
    const name = buf.toString('utf8', at + 46, at + 46 + nameLen);
    const local = buf.readUInt32LE(at + 42);
    const data = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    const raw = buf.subarray(data, data + buf.readUInt32LE(at + 20));
    files.set(name, method === 8 ? inflateRawSync(raw) : raw.subarray(0, size));
    at += 46 + nameLen + buf.readUInt16LE(at + 30) + buf.readUInt16LE(at + 32);
  }
  return files;
}

const entry = (id, term, categoryId = 'term') =>
  migrateTerm({
    id,
    term,
    categoryId,
    fields: { 定义: `${term} <script>x</script>` },
    createdAt: '2026-01-01T00:00:00.000Z',
  });

test(
  'an Anki package made by the shell lands as a download holding the collection and the media map',
  { skip },
  async () => {
    const host = startHost(HOST);
    hosts.push(host);
    globalThis.shellBridge = host.bridge();
    const downloads = [];
    const toasts = [];
    app.usePage({ download: (name, data, type) => downloads.push({ name, data, type }), toast: (m) => toasts.push(m) });
    state.terms = [entry('k8s', 'Kubernetes'), entry('rs', 'Rust', 'code')];

    const packages = [];
    for (let i = 0; i < 2; i++) {
      const name = await app.exportAnkiPackage('all');
      assert.match(name, /^vorlen-\d{4}-\d{2}-\d{2}-anki\.apkg$/, toasts.join(' | '));
      packages.push(unzip(downloads.at(-1).data));
    }
    for (const files of packages) {
      assert.deepEqual([...files.keys()].sort(), ['collection.anki2', 'media']);
      assert.equal(files.get('media').toString(), '{}');
      const collection = files.get('collection.anki2');
      assert.equal(collection.subarray(0, 16).toString('latin1'), 'SQLite format 3\0');
      // the text of the notes sits in the file as written: the GUIDs, the escaped script
      const text = collection.toString('utf8');
      for (const id of ['k8s', 'rs']) assert.ok(text.includes(ankiGuid(id)), id);
      assert.ok(text.includes('&lt;script&gt;') && !text.includes('<script>'));
    }

    // a refusal of the shell is told, and nothing is downloaded
    host.fail.anki_package = 'anki package: disk on fire';
    const before = downloads.length;
    assert.equal(await app.exportAnkiPackage('all'), null);
    assert.equal(downloads.length, before);
    assert.match(toasts.at(-1), /disk on fire/);
  },
);

test('without the shell, a package cannot be made and the user is told what can', async () => {
  delete globalThis.shellBridge;
  const toasts = [];
  app.usePage({ toast: (m) => toasts.push(m) });
  state.terms = [entry('x', 'X')];
  assert.equal(await app.exportAnkiPackage('all'), null);
  assert.match(toasts.at(-1), /Anki/);
});

// A loopback stand-in for AnkiConnect (API version 6): note types, decks and notes in memory.
async function fakeAnkiConnect() {
  const { createServer } = await import('node:http');
  const fake = { models: new Set(['Basic']), decks: new Set(['Default']), notes: new Map(), calls: [], refuse: {} };
  let next = 1000;
  const actions = {
    version: () => 6,
    modelNames: () => [...fake.models],
    createModel: (p) => (fake.models.add(p.modelName), { id: 1 }),
    deckNames: () => [...fake.decks],
    createDeck: (p) => (fake.decks.add(p.deck), 1),
    findNotes: (p) => [...fake.notes].filter(([, n]) => `"note:${n.model}"` === p.query).map(([id]) => id),
    notesInfo: (p) =>
      p.notes.map((id) => {
        const n = fake.notes.get(id);
        const fields = Object.fromEntries(Object.entries(n.fields).map(([k, v], order) => [k, { value: v, order }]));
        return { noteId: id, modelName: n.model, tags: n.tags, fields };
      }),
    addNotes: (p) =>
      p.notes.map((n) => {
        if (!fake.models.has(n.modelName) || !fake.decks.has(n.deckName)) return null;
        const id = next++;
        fake.notes.set(id, { model: n.modelName, deck: n.deckName, fields: { ...n.fields }, tags: n.tags });
        return id;
      }),
    updateNoteFields: (p) => {
      Object.assign(fake.notes.get(p.note.id).fields, p.note.fields);
      return null;
    },
  };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const { action, version, params = {} } = JSON.parse(body);
      fake.calls.push(action);
      const refusal = fake.refuse[action];
      if (refusal === 403) {
        res.writeHead(403).end();
        return;
      }
      let reply;
      if (version !== 6) reply = { result: null, error: 'unsupported version' };
      else if (refusal) reply = { result: null, error: refusal };
      else if (!actions[action]) reply = { result: null, error: 'unsupported action' };
      else reply = { result: actions[action](params), error: null };
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(reply));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  fake.url = `http://127.0.0.1:${server.address().port}`;
  fake.close = () => new Promise((r) => server.close(r));
  return fake;
}

function hostFor(url) {
  const host = startHost(HOST, undefined, { VORLEN_ANKI_CONNECT_URL: url });
  hosts.push(host);
  globalThis.shellBridge = host.bridge();
  return host;
}

test('Send to Anki adds new notes, then updates changed ones, never duplicating', { skip }, async () => {
  const fake = await fakeAnkiConnect();
  hostFor(fake.url);
  const toasts = [];
  app.usePage({ toast: (m) => toasts.push(m) });
  const { setLang } = await import('../core/i18n.js');
  setLang('en');
  state.terms = [entry('k8s', 'Kubernetes'), entry('rs', 'Rust', 'code')];
  state.terms[0].source = { sentence: 'Kubernetes schedules.', articleId: '', title: '', url: '' };

  assert.deepEqual(await app.sendToAnki('all'), { added: 2, updated: 0, same: 0 }, toasts.join(' | '));
  assert.ok(fake.models.has('墨匣'));
  assert.ok(
    ['墨匣', '墨匣::Terms', '墨匣::Code & API'].every((d) => fake.decks.has(d)),
    [...fake.decks].join(),
  );
  const notes = [...fake.notes.values()];
  assert.deepEqual(notes.map((n) => [n.deck, n.fields.Term]).sort(), [
    ['墨匣::Code & API', 'Rust'],
    ['墨匣::Terms', 'Kubernetes'],
  ]);
  assert.equal(notes.find((n) => n.fields.Term === 'Kubernetes').fields['Source sentence'], 'Kubernetes schedules.');
  assert.equal(toasts.at(-1), 'Sent to Anki: 2 added, 0 updated, 0 unchanged');

  // again, with one entry changed: one update, nothing added
  state.terms[1].fields = { 定义: 'A systems language.' };
  state.terms[1].versions = {};
  fake.calls.length = 0;
  assert.deepEqual(await app.sendToAnki('all'), { added: 0, updated: 1, same: 1 });
  assert.equal(fake.notes.size, 2);
  assert.match([...fake.notes.values()].find((n) => n.fields.Term === 'Rust').fields.Card, /A systems language\./);
  assert.ok(!fake.calls.includes('createModel') && !fake.calls.includes('createDeck'), fake.calls.join());
  await fake.close();
  setLang('zh');
});

test('Send to Anki says so when Anki is not running or refuses', { skip }, async () => {
  const { setLang } = await import('../core/i18n.js');
  setLang('en');
  const toasts = [];
  app.usePage({ toast: (m) => toasts.push(m) });
  state.terms = [entry('k8s', 'Kubernetes')];

  // nothing listens on a port just closed
  const gone = await fakeAnkiConnect();
  await gone.close();
  hostFor(gone.url);
  assert.equal(await app.sendToAnki('all'), null);
  assert.match(toasts.at(-1), /^Cannot reach Anki/);

  const fake = await fakeAnkiConnect();
  hostFor(fake.url);
  const cases = [
    ['addNotes', 'collection is not available', /^Anki refused: collection is not available$/],
    ['version', 403, /^Anki refused: HTTP 403$/],
  ];
  for (const [action, refusal, said] of cases) {
    fake.refuse = { [action]: refusal };
    assert.equal(await app.sendToAnki('all'), null, action);
    assert.match(toasts.at(-1), said);
    assert.equal(fake.notes.size, 0);
  }
  await fake.close();
  setLang('zh');
});

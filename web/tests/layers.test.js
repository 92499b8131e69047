// The page's layers, read from the modules' own import lines: which folder may import which, no
// import loops, and a core that loads with no document. ARCHITECTURE.md explains the layers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const BUILD_ASSETS = fs.readFileSync(path.join(WEB, '..', 'scripts', 'build-assets.sh'), 'utf8');

// Module (path below web/) -> the modules it imports, static and dynamic, resolved below web/.
function importGraph() {
  const graph = new Map();
  const walk = (dir) => {
    for (const entry of fs.readdirSync(path.join(WEB, dir), { withFileTypes: true })) {
      const rel = dir ? `${dir}/${entry.name}` : entry.name;
      if (entry.isDirectory()) {
        if (rel !== 'tests' && rel !== 'vendor') walk(rel);
      } else if (entry.name.endsWith('.js')) {
        graph.set(rel, importsOf(rel));
      }
    }
  };
  walk('');
  return graph;
}

const IMPORT =
  /(?:^|[\s;])(?:import|export)\s[^'"`;]*?from\s*(['"])([^'"]+)\1|(?:^|[\s;])import\s*(['"])([^'"]+)\3|import\(\s*(['"])([^'"]+)\5\s*\)/gm;

function importsOf(rel) {
  const text = fs.readFileSync(path.join(WEB, rel), 'utf8').replace(/^\s*\/\/.*$/gm, '');
  const out = [];
  for (const m of text.matchAll(IMPORT)) {
    const target = m[2] ?? m[4] ?? m[6];
    if (!target.startsWith('.')) continue;
    const to = path.posix.normalize(path.posix.join(path.posix.dirname(rel), target));
    out.push({ to, dynamic: m[6] !== undefined });
  }
  return out;
}

// The lines of a layer's modules (comments left out) that `wanted` picks, as "file:line: text".
function codeLines(layer, wanted) {
  const found = [];
  for (const rel of importGraph().keys()) {
    if (layerOf(rel) !== layer) continue;
    fs.readFileSync(path.join(WEB, rel), 'utf8')
      .split('\n')
      .forEach((line, i) => {
        if (!/^\s*(\/\/|\*)/.test(line) && wanted(line)) found.push(`${rel}:${i + 1}: ${line.trim()}`);
      });
  }
  return found;
}

const layerOf = (rel) => {
  if (rel === 'app.js') return 'entry';
  if (!rel.includes('/')) return 'page';
  return rel.split('/')[0];
};

// Who may import whom. The controller reaches no view: the page's start (main.js) hands it the
// views' services.
const ALLOWED = {
  // vendor/: third-party libraries copied in at build time (the core loads the review scheduler)
  core: ['core', 'vendor'],
  llm: ['core', 'llm'],
  app: ['core', 'llm', 'app'],
  entry: ['app', 'core'],
  ui: ['core', 'ui', 'entry'],
  page: ['core', 'ui', 'entry', 'page'],
};

test('every import goes to a layer its own layer may use', () => {
  const graph = importGraph();
  assert.ok(graph.size > 40, `modules found: ${graph.size}`);
  const wrong = [];
  for (const [from, list] of graph) {
    const mine = layerOf(from);
    for (const { to } of list) {
      // vendor/ is made by the build (scripts/build-assets.sh), so it may not be there yet
      const made = to.startsWith('vendor/') && BUILD_ASSETS.includes(`web/${to}`);
      assert.ok(graph.has(to) || made, `${from} imports ${to}, which does not exist`);
      const theirs = layerOf(to);
      if (!ALLOWED[mine]?.includes(theirs)) wrong.push(`${from} -> ${to}`);
    }
  }
  assert.deepEqual(wrong, []);
});

test('no import loops among the static imports', () => {
  const graph = importGraph();
  const state = new Map(); // module -> 'open' while on the path, 'done' after
  const loops = [];
  const visit = (mod, trail) => {
    if (state.get(mod) === 'done') return;
    if (state.get(mod) === 'open') {
      loops.push([...trail.slice(trail.indexOf(mod)), mod].join(' -> '));
      return;
    }
    state.set(mod, 'open');
    for (const { to, dynamic } of graph.get(mod) || []) if (!dynamic) visit(to, [...trail, mod]);
    state.set(mod, 'done');
  };
  for (const mod of graph.keys()) visit(mod, []);
  assert.deepEqual(loops, []);
});

test('the check sees a wrong import: a view reaching the model layer, the core reaching a view', () => {
  assert.equal(ALLOWED.ui.includes(layerOf('llm/client.js')), false);
  assert.equal(ALLOWED.core.includes(layerOf('ui/toast.js')), false);
  assert.equal(ALLOWED.app.includes(layerOf('ui/toast.js')), false);
  assert.equal(ALLOWED.entry.includes(layerOf('ui/toast.js')), false);
  assert.deepEqual(importsOf('ui/reader.js').filter(({ to }) => to === 'app.js').length, 1);
});

test('every core module loads and runs its top level with no document or window', async () => {
  assert.equal(typeof globalThis.document, 'undefined');
  assert.equal(typeof globalThis.window, 'undefined');
  const graph = importGraph();
  for (const rel of graph.keys()) {
    if (layerOf(rel) !== 'core') continue;
    await assert.doesNotReject(import(path.join(WEB, rel)), rel);
  }
});

test("the store's parts are reached only through its entry, core/store.js", () => {
  const graph = importGraph();
  const parts = [...graph.keys()].filter((rel) => rel.startsWith('core/store/'));
  assert.ok(parts.length >= 5, `store parts found: ${parts.length}`);
  const wrong = [];
  for (const [from, list] of graph) {
    if (from === 'core/store.js' || from.startsWith('core/store/')) continue;
    for (const { to } of list) if (to.startsWith('core/store/')) wrong.push(`${from} -> ${to}`);
  }
  assert.deepEqual(wrong, []);
});

test('the core and the controller hold no DOM work', () => {
  const DOM =
    /(?<![\w/])document\.|\bcreateElement\(|\bcreateTreeWalker\(|\bquerySelector(All)?\(|\bgetElementById\(|\bdispatchEvent\(/;
  for (const layer of ['core', 'app', 'entry'])
    assert.deepEqual(
      codeLines(layer, (line) => DOM.test(line)),
      [],
      layer,
    );
});

test('views change no state: no assignment into the state and no saves of their own', () => {
  const WRITE =
    /\bstate(\.[A-Za-z_$][\w$]*|\[[^\]]+\])+\s*(=(?!=)|\+\+|--|[-+*|&?]{1,2}=)|\bstate(\.[A-Za-z_$][\w$]*)+\.(push|splice|unshift|pop|shift|sort)\(|\bdelete\s+state\b|Object\.assign\(\s*state\b/;
  const SAVE = /\bsave(Terms|TermsSoon|Config|Categories|Ui|UiSoon|Job)\(|\bStore\.\w+\(/;
  assert.deepEqual(
    codeLines('ui', (line) => WRITE.test(line) || SAVE.test(line)),
    [],
  );
});

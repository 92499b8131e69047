// A large glossary, opened from its list columns and searched by the real database: after a save,
// the answer given before it still speaks for every row the save did not write, and the page looks
// into the entries it wrote (it holds their texts), so typing on after an edit asks nothing again.
// A saved row whose texts only the database holds (a pin set from the list) has the keyword asked
// again.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { hostPath, startHost, memoryStorage } from './support/store-bridge.js';

const HOST = hostPath();
const skip = HOST === null ? 'VORLEN_SKIP_HOST=1: vorlen-host not built' : false;

globalThis.localStorage = memoryStorage();
globalThis.sessionStorage = memoryStorage();
const { createStore, initStore, Store, KEYS, EAGER_LIMIT } = await import('../core/store.js');
const { state, loadAll, saveTerms, searchTerms, onSearchAnswer, sortTerms, migrateTerm } =
  await import('../core/state.js');

const hosts = [];
after(async () => {
  delete globalThis.shellBridge;
  for (const h of hosts) await h.stop();
});

const N = EAGER_LIMIT + 60;
const DAY = Date.UTC(2026, 0, 1);
const entry = (i) =>
  migrateTerm({
    id: `e${i}`,
    term: `term ${i}`,
    categoryId: 'term',
    fields: { 定义: i % 3 === 0 ? `holds kiwi ${i}` : `plain ${i}` },
    createdAt: new Date(DAY + i * 60000).toISOString(),
  });

test('an answer older than a save speaks for the rows it did not write', { skip }, async () => {
  const host = startHost(HOST);
  hosts.push(host);
  // written by a store of its own, then opened by the page's, which counts the search questions
  globalThis.shellBridge = host.bridge();
  const writer = createStore({ eagerLimit: Infinity });
  await writer.initStore();
  writer.Store.set(
    KEYS.terms,
    Array.from({ length: N }, (_, i) => entry(i)),
  );
  await writer.Store.whenSaved(KEYS.terms);

  let asked = 0;
  const direct = host.bridge();
  globalThis.shellBridge = {
    core: {
      invoke(cmd, args) {
        if (cmd === 'db_query' && /terms_search|instr\(search_text/.test(args?.sql ?? '')) asked++;
        return direct.core.invoke(cmd, args);
      },
    },
  };
  await initStore();
  assert.equal(Store.listOnly(), true, 'a glossary this large opens from its list columns');
  await Store.whenListed();
  await Store.whenSearchable();
  loadAll();
  const answered = () => new Promise((resolve) => onSearchAnswer(resolve));
  const byId = (id) => state.terms.find((t) => t.id === id);
  const holders = new Set(
    Array.from({ length: N }, (_, i) => i)
      .filter((i) => i % 3 === 0)
      .map((i) => `e${i}`),
  );
  const shows = (what) =>
    assert.deepEqual(
      searchTerms('kiwi')?.map((t) => t.id),
      sortTerms(state.terms.filter((t) => holders.has(t.id))).map((t) => t.id),
      what,
    );
  const saved = async () => {
    saveTerms();
    await Store.whenSaved(KEYS.terms);
  };

  assert.equal(searchTerms('kiwi'), null, 'the database is asked');
  await answered();
  shows('the first answer');
  assert.equal(asked, 1);

  // a card shown and edited to hold the keyword, another edited not to: both saved
  const gains = byId('e1');
  const loses = byId('e3');
  await Store.fetchTexts([gains, loses]);
  // the main version's sections are the entry's sections
  Object.assign(gains, { fields: { 定义: 'now kiwi too' }, versions: { zh: { 定义: 'now kiwi too' } } });
  Object.assign(loses, { fields: { 定义: 'no longer' }, versions: { zh: { 定义: 'no longer' } } });
  gains.updatedAt = loses.updatedAt = new Date(DAY + 400 * 86400000).toISOString();
  holders.add('e1');
  holders.delete('e3');
  await saved();
  shows('after the edits were saved, at once');
  assert.equal(asked, 1, 'the answer before the save was kept');

  // an entry whose texts were never read, pinned from the list: only the database knows its text
  const pinned = byId('e6');
  assert.equal(Store.hasTexts(pinned), false);
  pinned.pinned = true;
  await saved();
  assert.equal(searchTerms('kiwi'), null, 'asked again');
  await answered();
  shows('after the pin was saved');
  assert.equal(asked, 2);
});

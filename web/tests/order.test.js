// The list's kept order against a fresh sort: after edits that move a few entries (put back in
// place) or many (sorted afresh), pins, replaced entries and equal times, it is the order a stable
// sort of the whole list gives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sortedPositions, sortedRanks, orderBuilder } from '../core/order.js';
import { propertySeeds, random } from './support/random.js';

// Pinned first, then newest first; equal ones in the list's order.
function freshOrder(list) {
  const stamp = (t) => t.updatedAt || t.createdAt || '';
  return list
    .map((_, i) => i)
    .sort((a, b) => {
      const pin = (list[b].pinned ? 1 : 0) - (list[a].pinned ? 1 : 0);
      if (pin) return pin;
      const sa = stamp(list[a]);
      const sb = stamp(list[b]);
      return sa < sb ? 1 : sa > sb ? -1 : a - b;
    });
}

// Random entries: a few pinned, few distinct times, so equal times are common.
function entriesOf(r) {
  const time = () => new Date(Date.UTC(2026, r.int(3), 1 + r.int(5))).toISOString();
  const entry = (i) => ({
    id: `e${i}`,
    pinned: r() < 0.05,
    createdAt: time(),
    ...(r() < 0.5 ? { updatedAt: time() } : {}),
  });
  return { time, entry };
}

for (const seed of propertySeeds([7, 20261217])) {
  test(`the kept order is a fresh sort's after every change (seed ${seed})`, () => {
    const r = random(seed);
    const { time, entry } = entriesOf(r);
    let list = Array.from({ length: 1500 }, (_, i) => entry(i));
    let changes = 0;
    assert.deepEqual(sortedPositions(list, changes), freshOrder(list), 'first sort');
    for (const count of [1, 2, 5, 30, 64, 65, 400, 1, 3]) {
      for (let k = 0; k < count; k++) {
        const i = r.int(list.length);
        const what = r();
        if (what < 0.4) list[i].updatedAt = time();
        else if (what < 0.6) list[i].pinned = !list[i].pinned;
        else if (what < 0.8) list[i] = { ...list[i], updatedAt: time() };
        else list[i] = entry(i);
      }
      const order = sortedPositions(list, ++changes);
      assert.deepEqual(order, freshOrder(list), `${count} changed`);
      const rank = sortedRanks(list, changes);
      assert.ok(
        order.every((at, n) => rank[at] === n),
        `ranks after ${count} changed`,
      );
    }
    // nothing changed under a new value: the same order
    assert.equal(sortedPositions(list, ++changes), sortedPositions(list, changes));
    // another list, longer
    list = [...list, entry(list.length)];
    assert.deepEqual(sortedPositions(list, ++changes), freshOrder(list), 'a list one longer');
  });
}

for (const seed of propertySeeds([11, 20261218])) {
  test(`an order made ahead in slices is a fresh sort's, whatever changed meanwhile (seed ${seed})`, () => {
    const r = random(seed);
    const { time, entry } = entriesOf(r);
    for (const meanwhile of ['nothing', 'entries changed', 'sorted by a search']) {
      // long enough for several runs to merge
      const list = Array.from({ length: 5000 + r.int(6000) }, (_, i) => entry(i));
      const builder = orderBuilder(list);
      let slices = 0;
      while (slices < 3 && builder.step(1 + r.int(4000))) slices++;
      if (meanwhile === 'entries changed') {
        for (let k = 0; k < 20; k++) {
          const i = r.int(list.length);
          if (r() < 0.5) list[i].pinned = !list[i].pinned;
          else list[i] = { ...list[i], updatedAt: time() };
        }
      } else if (meanwhile === 'sorted by a search') {
        assert.deepEqual(sortedPositions(list, 'searched'), freshOrder(list));
        assert.equal(builder.step(1), false, 'left once the list was sorted');
      }
      while (builder.step(1 + r.int(4000)));
      const order = sortedPositions(list, `after ${meanwhile}`);
      assert.deepEqual(order, freshOrder(list), meanwhile);
      assert.ok(
        order.every((at, n) => sortedRanks(list, `after ${meanwhile}`)[at] === n),
        `ranks, ${meanwhile}`,
      );
    }
  });
}

// The list's kept order against a fresh sort: after edits that move a few entries (put back in
// place) or many (sorted afresh), pins, replaced entries and equal times, it is the order a stable
// sort of the whole list gives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sortedPositions, sortedRanks } from '../core/order.js';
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

for (const seed of propertySeeds([7, 20261217])) {
  test(`the kept order is a fresh sort's after every change (seed ${seed})`, () => {
    const r = random(seed);
    // few distinct times, so equal times are common
    const time = () => new Date(Date.UTC(2026, r.int(3), 1 + r.int(5))).toISOString();
    const entry = (i) => ({
      id: `e${i}`,
      pinned: r() < 0.05,
      createdAt: time(),
      ...(r() < 0.5 ? { updatedAt: time() } : {}),
    });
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

// Seeded randomness for property tests: the same seed gives the same run, and a failing run names
// its seed so VORLEN_PROPERTY_SEED=<seed> replays it.

// The seeds of a run: the replayed one alone, or the fixed ones and one new each time.
export const propertySeeds = (fixed) =>
  process.env.VORLEN_PROPERTY_SEED
    ? [Number(process.env.VORLEN_PROPERTY_SEED)]
    : [...fixed, (Date.now() % 2147483647) >>> 0];

// Numbers in [0, 1) from the seed; `int(n)` in [0, n), `pick(list)` one of the list.
export function random(seed) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let x = Math.imul(s ^ (s >>> 15), 1 | s);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
  next.int = (n) => Math.floor(next() * n);
  next.pick = (list) => list[next.int(list.length)];
  return next;
}

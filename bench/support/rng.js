// A seeded pseudo-random source (a linear congruential generator), so every run of a benchmark
// builds the same data: rng(seed) gives a function returning numbers in [0, 1).
export function rng(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 4294967296; };
}

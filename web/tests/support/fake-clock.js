// Stands in for the model client's timers and clock: nothing fires until a test says so.
import { setPlatform } from '../../llm/platform.js';

export function installFakeClock(start = 1_700_000_000_000) {
  let now = start;
  let nextId = 1;
  const timers = new Map();
  const restore = setPlatform({
    setTimeout: (fn, ms) => {
      const id = nextId++;
      timers.set(id, { fn, ms, due: now + ms });
      return id;
    },
    clearTimeout: (id) => {
      timers.delete(id);
    },
    now: () => now,
  });
  return {
    restore,
    get now() {
      return now;
    },
    // pending timers, e.g. to see that a call armed its 120-second limit
    pending: () => [...timers.values()].map((t) => t.ms),
    // moves the clock on and runs every timer that falls due
    advance(ms) {
      now += ms;
      for (const [id, t] of [...timers]) {
        if (t.due <= now) {
          timers.delete(id);
          t.fn();
        }
      }
    },
  };
}

// Waits, on real turns of the event loop, until a condition holds (e.g. a request arrived).
export async function until(cond, what = 'condition', turns = 2000) {
  for (let i = 0; i < turns; i++) {
    if (cond()) return;
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
  throw new Error(`gave up waiting for ${what}`);
}

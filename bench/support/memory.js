// Memory of a process tree from /proc, sampled while a piece of work runs (Linux).
import fs from 'node:fs';

// Resident memory of a process and all its descendants, in bytes.
export function treeRss(pid) {
  const kids = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(name));
    } catch { /* gone */ }
  }
  let total = 0;
  const walk = (p) => {
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${p}/status`, 'utf8'));
      if (m) total += Number(m[1]) * 1024;
    } catch { /* gone */ }
    for (const k of kids.get(p) || []) walk(k);
  };
  walk(pid);
  return total;
}

export async function sampledPeak(pid, run) {
  const base = treeRss(pid);
  let peak = base;
  const timer = setInterval(() => { peak = Math.max(peak, treeRss(pid)); }, 10);
  try {
    const result = await run();
    peak = Math.max(peak, treeRss(pid));
    return { result, base, peak };
  } finally {
    clearInterval(timer);
  }
}

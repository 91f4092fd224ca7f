// Resident memory of a running program and every process below it (the web
// view's web and network processes, and a sandbox helper when one runs).
import { readFileSync, readdirSync } from 'node:fs';

// Every process below `root` (children, grandchildren, ...), with its command name.
export function descendants(root) {
  const parent = new Map();
  const name = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      name.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
      parent.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
    } catch { /* the process ended meanwhile */ }
  }
  const out = [];
  const walk = (pid) => {
    for (const [child, ppid] of parent) {
      if (ppid === pid) {
        out.push({ pid: child, name: name.get(child) });
        walk(child);
      }
    }
  };
  walk(root);
  return out;
}

export function rssKiB(pid) {
  try {
    const m = /^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The program's processes with their resident memory: { total (KiB), byName: Map(name -> KiB), processes }.
export function programMemory(pid) {
  const procs = [{ pid, name: 'vorelin' }, ...descendants(pid)];
  const byName = new Map();
  let total = 0;
  for (const p of procs) {
    const kib = rssKiB(p.pid);
    total += kib;
    byName.set(p.name, (byName.get(p.name) || 0) + kib);
  }
  return { total, byName, processes: procs };
}

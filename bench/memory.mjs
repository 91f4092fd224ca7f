// Memory of a running program and every process below it (the web view's web
// and network processes, and a sandbox helper when one runs): resident (what
// each process has in memory, shared libraries and buffers shared between
// the processes counted in every one of them) and unique (pages only that
// process maps: private clean and dirty, from smaps_rollup), whose sum is
// what the program as a whole costs the machine beyond the libraries.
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

// Unique set size: Private_Clean + Private_Dirty of smaps_rollup, KiB.
export function ussKiB(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (k) => Number((new RegExp(`^${k}:\\s+(\\d+) kB`, 'm').exec(text) || [0, 0])[1]);
    return field('Private_Clean') + field('Private_Dirty');
  } catch {
    return 0;
  }
}

// The program's processes with their memory in KiB: { total, byName: Map(name -> KiB), processes } of resident
// memory, or of unique memory with `measure` = ussKiB.
export function programMemory(pid, measure = rssKiB) {
  const procs = [{ pid, name: 'vorelin' }, ...descendants(pid)];
  const byName = new Map();
  let total = 0;
  for (const p of procs) {
    const kib = measure(p.pid);
    total += kib;
    byName.set(p.name, (byName.get(p.name) || 0) + kib);
  }
  return { total, byName, processes: procs };
}

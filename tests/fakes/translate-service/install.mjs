// Installs the local translation service's fake into a data directory for the program to launch: the "runtime"
// component (run.py and a py/bin/python3 that hands over to the system's python3) and the "translate" component
// with the "base" tier. Its knobs go to control.json in the model root (see run.py); it logs to a file outside the
// data directory, as the requests' headers hold the token.
import { copyFileSync, mkdirSync, readFileSync, writeFileSync, chmodSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export function installTranslateFake(dataDir, { logFile, control = {}, version = '1.0.0' } = {}) {
  const runtime = path.join(dataDir, 'components', 'runtime', version);
  const modelRoot = path.join(dataDir, 'components', 'translate', version);
  mkdirSync(path.join(runtime, 'py', 'bin'), { recursive: true });
  mkdirSync(path.join(modelRoot, 'tiers', 'base'), { recursive: true });
  copyFileSync(path.join(here, 'run.py'), path.join(runtime, 'run.py'));
  const py = path.join(runtime, 'py', 'bin', 'python3');
  writeFileSync(py, '#!/bin/sh\nexec python3 "$@"\n');
  chmodSync(py, 0o755);
  writeFileSync(path.join(modelRoot, 'tiers', 'base', 'manifest.json'), '{}');
  for (const id of ['runtime', 'translate']) {
    writeFileSync(path.join(dataDir, 'components', id, 'current.json'), JSON.stringify({ version }));
  }
  const fake = {
    modelRoot,
    logFile,
    // Route knobs are read at every request, the handshake's at every launch.
    setControl(c) {
      writeFileSync(path.join(modelRoot, 'control.json'), JSON.stringify({ ...c, log: logFile }));
    },
    events(kind) {
      if (!existsSync(logFile)) return [];
      return readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === kind);
    },
    requests(p) {
      return fake.events('request').filter((e) => e.path === p);
    },
  };
  fake.setControl(control);
  return fake;
}

// Whether a process runs (and is not a zombie waiting for its reaper).
export function processAlive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

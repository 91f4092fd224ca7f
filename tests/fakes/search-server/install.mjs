// Installs the fake search server as the program's "search" component, through the bridge of a running program
// (the end-to-end harness's app): the package built by make_package.py goes in by chunks, its SHA-256 checked, is
// unpacked and becomes the active version, as a download does.
//
//   await installSearchComponent(app, home.root);   // zq_search_status answers ready afterwards
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export async function installSearchComponent(app, workDir, version = '1.0.0') {
  const pkg = path.join(workDir, `search-${version}.zip`);
  execFileSync('python3', [path.join(here, 'make_package.py'), pkg]);
  const bytes = readFileSync(pkg);
  const sha256 = createHash('sha256').update(bytes).digest('hex');
  const call = async (cmd, args) => {
    const r = await app.invoke('main', cmd, args);
    if (!r.ok) throw new Error(`installing the search component: ${cmd}: ${r.error}`);
    return r.value;
  };
  await call('zq_component_begin', { id: 'search', tier: null });
  for (let at = 0; at < bytes.length; at += 48 * 1024) {
    await call('zq_component_write_chunk', { id: 'search', data: bytes.subarray(at, at + 48 * 1024).toString('base64'), tier: null });
  }
  await call('zq_component_finish', { id: 'search', expectSha256: sha256, tier: null });
  await call('zq_component_unpack', { id: 'search', version, tier: null });
  await call('zq_component_activate', { id: 'search', version });
  return version;
}

// Lays the fake out as the active "search" component of a data directory before the program starts (which then
// starts the server at its own start): the files the package holds, unpacked.
export function placeSearchComponent(dataDir, version = '1.0.0') {
  const dir = path.join(dataDir, 'components', 'search', version);
  mkdirSync(path.join(dir, 'py', 'bin'), { recursive: true });
  mkdirSync(path.join(dir, 'home', '.cache', 'huggingface', 'hub'), { recursive: true });
  copyFileSync(path.join(here, 'run.py'), path.join(dir, 'run.py'));
  writeFileSync(path.join(dir, 'py', 'bin', 'python3'), '#!/bin/sh\nexec python3 "$@"\n');
  chmodSync(path.join(dir, 'py', 'bin', 'python3'), 0o755);
  writeFileSync(path.join(dataDir, 'components', 'search', 'current.json'), JSON.stringify({ version }));
  return dir;
}

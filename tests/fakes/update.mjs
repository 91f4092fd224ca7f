// The update server: the manifest "/updates/latest.json" and the installer it
// names, with the shared fake's conventions (127.0.0.1 on a free port, one
// JSON line per request, CORS preflights, scenarios such as
// `fake.scenario('GET /updates/latest.json', {status: 500})`).
//
//   const update = await startUpdateFake();                 // env: VORELIN_UPDATE_ORIGIN + the test key
//   update.publish({ version: '0.3.1', bytes: fakeInstaller(), notes: '…' });
//   update.state.manifest.sha256 = '…';                      // a manifest edited by hand
//
// `publish` signs the installer's SHA-256 text with the tests' key; the
// installer route answers `state.installer`, which a test may change after
// publishing (a hash the manifest does not promise).
import { createHash } from 'node:crypto';
import { startFakeServer, runFakeAsProgram } from './fake-server.mjs';
import { signWithTestKey, updateKeyEnv } from './update-test-key.mjs';

export const INSTALLER_PATH = '/updates/vorelin-notes-update.run';

export const sha256Hex = (bytes) => createHash('sha256').update(bytes).digest('hex');

// A stand-in installer: a shell script that writes its arguments and its own SHA-256 to the file named by
// $VORELIN_FAKE_INSTALLER_MARKER ("args /S /R /NS" and "sha256 <hex>"). `tag` makes installers of different bytes.
export function fakeInstaller(tag = 'v0.3.1') {
  return Buffer.from([
    '#!/bin/sh',
    `# fake installer ${tag}`,
    'out="$VORELIN_FAKE_INSTALLER_MARKER"',
    '[ -n "$out" ] || exit 3',
    'sum=$(sha256sum "$0" | cut -d" " -f1)',
    'printf "args %s\\nsha256 %s\\n" "$*" "$sum" > "$out.tmp" && mv "$out.tmp" "$out"',
    '',
  ].join('\n'));
}

export async function startUpdateFake({ routes = [], ...options } = {}) {
  const fake = await startFakeServer({
    name: 'update',
    envName: 'VORELIN_UPDATE_ORIGIN',
    state: { manifest: null, installer: Buffer.alloc(0) },
    routes: [
      ...routes,
      {
        method: 'GET', path: '/updates/latest.json',
        reply: ({ state }) => (state.manifest ? { json: state.manifest } : { status: 404, json: { error: 'NO_RELEASE' } }),
      },
      { method: 'GET', path: INSTALLER_PATH, reply: ({ state }) => ({ bytes: state.installer }) },
    ],
    ...options,
  });
  fake.env = { ...fake.env, ...updateKeyEnv };
  // A release: the manifest names the installer at this fake, with its hash and the test key's signature.
  fake.publish = ({ version, bytes, notes = '', pubDate = '2026-12-01' }) => {
    const sha256 = sha256Hex(bytes);
    fake.state.installer = Buffer.from(bytes);
    fake.state.manifest = {
      version, url: fake.origin + INSTALLER_PATH, sha256, sig: signWithTestKey(sha256), notes, pub_date: pubDate,
    };
    return fake.state.manifest;
  };
  return fake;
}

runFakeAsProgram(import.meta.url, startUpdateFake);

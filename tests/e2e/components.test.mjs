// A component installed through the real bridge as the component page does
// it (begin, Base64 chunks, finish with the index hash, unpack, activate),
// then the local search server it carries: the fake of tests/fakes, started
// by the program, answering tool calls while the rest of the program keeps
// answering; a package picked in the program's own dialog installs over it;
// a reinstall of the active version from a package that fails half-way
// through unpacking leaves that version working; the server is gone once the
// program has quit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, waitFor, repoRoot, answerDialog } from './harness.mjs';

const fakeDir = path.join(repoRoot, 'tests', 'fakes', 'search-server');

// The fake server's log: one JSON object per line.
function serverLog(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}
const toolCalls = (log) => log.filter((e) => e.event === 'recv').map((e) => JSON.parse(e.line)).filter((m) => m.method === 'tools/call');

test('components', async (t) => {
  const home = makeHome();
  const log = path.join(home.root, 'server.log');
  const pkg = path.join(home.root, 'search.zip');
  execFileSync('python3', [path.join(fakeDir, 'make_package.py'), pkg]);
  const bytes = readFileSync(pkg);
  const sha256 = createHash('sha256').update(bytes).digest('hex');

  const display = await startDisplay();
  t.after(() => display.stop());
  const app = await startApp({ display, home, env: { VORELIN_FAKE_MCP_LOG: log } });
  t.after(() => app.stop());
  const ok = async (cmd, args) => {
    const r = await app.invoke('main', cmd, args);
    assert.ok(r.ok, `${cmd}: ${r.error}`);
    return r.value;
  };
  const versionDir = path.join(home.dataDir, 'components', 'search', '1.0.0');

  await t.test('the package goes in by chunks, its hash checked, and becomes the active version', async () => {
    assert.equal(await ok('zq_component_begin', { id: 'search', tier: null }), 0);
    let size = 0;
    for (let at = 0; at < bytes.length; at += 1500) {
      const chunk = bytes.subarray(at, at + 1500);
      size = await ok('zq_component_write_chunk', { id: 'search', data: chunk.toString('base64'), tier: null });
    }
    assert.equal(size, bytes.length);
    assert.equal(await ok('zq_component_finish', { id: 'search', expectSha256: sha256.toUpperCase(), tier: null }), bytes.length);
    assert.equal(await ok('zq_component_unpack', { id: 'search', version: '1.0.0', tier: null }), null);
    assert.equal(await ok('zq_component_activate', { id: 'search', version: '1.0.0' }), null);
    assert.deepEqual(await ok('zq_search_status'), { ready: true, reason: 'ok', version: '1.0.0', root: versionDir });
    const pointer = JSON.parse(readFileSync(path.join(home.dataDir, 'components', 'search', 'current.json'), 'utf8'));
    assert.deepEqual(Object.keys(pointer), ['version', 'sha256', 'installedAt']);
    assert.equal(pointer.sha256, sha256);
  });

  await t.test('a search starts the component server with its home and encoding', async () => {
    assert.equal(await ok('zq_search_reload'), null);
    const result = await ok('mcp_search', { query: '本地搜索', maxResults: 3 });
    assert.deepEqual(JSON.parse(result.content[0].text), { tool: 'web_search', query: '本地搜索', max_results: 3 });
    const entries = serverLog(log);
    const start = entries.find((e) => e.event === 'start');
    assert.deepEqual(start.argv, [path.join(versionDir, 'run.py')]);
    assert.equal(start.HOME, path.join(versionDir, 'home'));
    assert.equal(start.PYTHONIOENCODING, 'utf-8');
    const received = entries.filter((e) => e.event === 'recv').map((e) => JSON.parse(e.line));
    assert.equal(received[0].method, 'initialize');
    assert.equal(received[1].method, 'notifications/initialized');
    assert.equal(received[2].id, 2);
    const refused = await app.invoke('main', 'mcp_scrape', { url: 'file:///etc/passwd' });
    assert.deepEqual(refused, { ok: false, error: '只能抓取 http/https 网页' });
  });

  await t.test('the program answers while a search waits on the server', async () => {
    await app.eval('main', `window.__slow = FileBackend._invoke('mcp_search', { query: '#sleep=5' })
      .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e })); return true;`);
    await waitFor(() => toolCalls(serverLog(log)).some((m) => m.params.arguments.query === '#sleep=5'), { what: 'the slow call at the server' });
    const slowId = toolCalls(serverLog(log)).find((m) => m.params.arguments.query === '#sleep=5').id;
    assert.equal(await ok('zq_app_version'), '0.3.0');
    assert.equal(serverLog(log).some((e) => e.event === 'reply' && e.id === slowId), false, 'the server is still sleeping');
    const slow = await waitFor(() => app.eval('main', 'return window.__slow && Promise.race([window.__slow, null])'), { timeout: 15000, what: 'the slow search' });
    assert.equal(slow.ok, true);
  });

  await t.test('a package picked in the dialog installs; a cancelled pick keeps the earlier choice', async () => {
    // the package dialog answered as a person would: a path typed into its location box, or Escape
    const pick = async (answer) => {
      await app.eval('main', `window.__pick = null;
        FileBackend._invoke('zq_component_pick_zip', {}).then((v) => { window.__pick = { value: v }; });`);
      await answerDialog(display, answer);
      return (await waitFor(() => app.eval('main', 'return window.__pick'), { what: 'dialog answer' })).value;
    };
    const firstServer = serverLog(log).find((e) => e.event === 'start').pid;
    const install = (version) => app.invoke('main', 'zq_component_install_file', { id: 'search', version, zipPath: pkg, sha256 });
    assert.deepEqual(await install('1.1.0'), { ok: false, error: '请先通过「从文件安装」选择组件包' });
    assert.equal(await pick({ text: pkg, location: true }), pkg);
    assert.deepEqual(await install('1.1.0'), { ok: true, value: null });
    assert.equal((await ok('zq_search_status')).version, '1.1.0');
    assert.throws(() => process.kill(firstServer, 0), 'installing stopped the running server');
    assert.equal(await pick({ key: 'Escape' }), null);
    assert.deepEqual(await install('1.2.0'), { ok: true, value: null });
    assert.equal((await ok('zq_search_status')).version, '1.2.0');
    assert.ok(await ok('mcp_search', { query: 'after install' }));
  });

  await t.test('a reinstall of the active version that fails half-way through unpacking keeps it working', async () => {
    const damaged = path.join(home.root, 'damaged.zip');
    execFileSync('python3', [path.join(fakeDir, 'make_package.py'), damaged, '--damaged']);
    const bytes = readFileSync(damaged);
    const folder = path.join(home.dataDir, 'components', 'search');
    const before = { status: await ok('zq_search_status'), pointer: readFileSync(path.join(folder, 'current.json'), 'utf8'),
      files: readdirSync(path.join(folder, '1.2.0')).sort() };
    assert.equal(before.status.ready, true);
    assert.equal(await ok('zq_component_begin', { id: 'search', tier: null, size: bytes.length }), 0);
    await ok('zq_component_write_chunk', { id: 'search', data: bytes.toString('base64'), tier: null });
    await ok('zq_component_finish', { id: 'search', expectSha256: createHash('sha256').update(bytes).digest('hex'), tier: null });
    const r = await app.invoke('main', 'zq_component_unpack', { id: 'search', version: '1.2.0', tier: null });
    assert.equal(r.ok, false);
    assert.match(r.error, /^组件包损坏: broken\.bin/);
    assert.deepEqual(await ok('zq_search_status'), before.status);
    assert.equal(readFileSync(path.join(folder, 'current.json'), 'utf8'), before.pointer);
    assert.deepEqual(readdirSync(path.join(folder, '1.2.0')).sort(), before.files);
    assert.deepEqual(readdirSync(folder).filter((n) => n.startsWith('.')), [], 'nothing half-unpacked is left beside it');
    assert.ok(await ok('mcp_search', { query: 'after a failed reinstall' }));
  });

  await t.test('after quitting no server process remains', async () => {
    const pid = serverLog(log).filter((e) => e.event === 'start').at(-1).pid;
    process.kill(pid, 0);  // running now
    await app.tray('quit').catch(() => {});
    assert.equal((await app.exit).code, 0);
    await waitFor(() => {
      try {
        process.kill(pid, 0);
        return false;
      } catch {
        return true;
      }
    }, { timeout: 5000, what: 'the server gone' });
  });
});

// The update client: version order, the state file, the check against the update fake (node's own fetch and
// crypto), the download into the back end's chunks, and the decisions at start-up. The back end's four update
// commands are stood in for here; the real ones are proved in tests/e2e/update.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { loadPage } from './load.mjs';
import { fakeBridge } from './fake-bridge.mjs';
import { htmlDom } from './fake-dom.mjs';
import { startUpdateFake, fakeInstaller, sha256Hex } from '../../tests/fakes/update.mjs';
import { floodReply } from '../../tests/fakes/fake-server.mjs';
import { CORE_SCRIPTS } from './page-scripts.mjs';

let update;
before(async () => {
  update = await startUpdateFake();
});
after(() => update.stop());

// A page with the update client, a stand-in controller and the stood-in installer file. `clock.scale` shrinks the
// client's waits.
function newPage({ version = '0.3.0', files = {}, autoUpdate = false, apply = null, dom = null } = {}) {
  const bridge = fakeBridge({ files });
  const installer = { chunks: [], bytes: Buffer.alloc(0), applied: [], discarded: 0 };
  bridge.define('zq_update_write_chunk', ({ index, data }) => {
    const bytes = Buffer.from(data, 'base64');
    if (index !== 0 && installer.bytes.length === 0 && installer.chunks.length === 0) throw '打开更新包失败: No such file';
    installer.bytes = index === 0 ? bytes : Buffer.concat([installer.bytes, bytes]);
    installer.chunks.push({ index, data });
    return installer.bytes.length;
  });
  bridge.define('zq_update_package_size', () => installer.bytes.length);
  bridge.define('zq_update_discard', () => {
    installer.discarded++;
    installer.bytes = Buffer.alloc(0);
    return null;
  });
  bridge.define('zq_update_apply', (args) => {
    installer.applied.push({ ...args, pendingAtApply: JSON.parse(bridge.text('update.json') || '{}').pending ?? null, events: [...events] });
    if (apply) return apply(args);
    return null;
  });
  const toasts = [];
  const events = [];
  const app = {
    ui: { _showToast: (text, ms) => toasts.push(ms === undefined ? text : `${text} (${ms})`) },
    getAppVersion: async () => version,
    getAutoUpdate: () => autoUpdate,
    flushAllPendingWrites: async () => {
      await new Promise((r) => setTimeout(r, 5));
      events.push('flushed');
    },
  };
  const clock = { scale: 1 };
  const win = { __vorelinInvoke: bridge.invoke, __VORELIN_ORIGINS__: Object.freeze({ updates: update.origin }), App: app };
  if (dom) Object.assign(win, dom.window);
  const page = loadPage(['user-text.js', ...CORE_SCRIPTS, 'backend-client.js', 'kestova-update.js'], {
    window: win, fetch, AbortController, btoa, crypto: webcrypto,
    document: dom ? dom.document : undefined,
    setTimeout: (fn, ms, ...args) => setTimeout(fn, ms * clock.scale, ...args),
  });
  return { page, bridge, installer, toasts, events, clock, zq: win.ZQUpdate, state: () => JSON.parse(bridge.text('update.json') || 'null') };
}

const plain = (v) => JSON.parse(JSON.stringify(v));

test('version order: a pre-release is never newer than its release, and only three parts count', () => {
  const { page } = newPage();
  const gt = page.get('semverGt');
  const cases = [
    ['v0.3.1-beta', '0.3.0', true],
    ['0.3.0-rc1', '0.3.0', false],
    ['0.3.0', '0.3.0', false],
    ['V0.3.1+build.7', '0.3.0', true],
    ['0.10.0', '0.9.9', true],
    ['1', '0.9.9', true],
    [' 0.3.0 ', 'v0.3.0', false],
    ['0.3.0.9', '0.3.0', false],
    ['abc', '0.0.1', false],
    ['0.x.1', '0.0.0', true],
    ['0.2.9', '0.3.0', false],
  ];
  for (const [a, b, want] of cases) assert.equal(gt(a, b), want, `${a} > ${b}`);
  const valid = page.get('updateVersionValid');
  for (const [v, want] of [['0.3.0', true], ['0.3.0-rc1', true], ['未知', false], ['', false], ['0.3', false], [null, false]]) {
    assert.equal(valid(v), want, String(v));
  }
});

test('the state file: each key only with its own type, anything else reads as empty', () => {
  const { page } = newPage();
  const read = page.get('updateStateFromText');
  const empty = { lastSeenVersion: '', pending: null, notesCache: {}, skippedVersion: '' };
  const cases = [
    [null, empty],
    ['', empty],
    ['{not json', empty],
    ['[1,2]', empty],
    ['"text"', empty],
    ['{"lastSeenVersion": 3, "pending": "0.3.1", "notesCache": [], "skippedVersion": 2}', empty],
    ['{"lastSeenVersion": "0.2.9", "pending": [1], "notesCache": {"0.3.0": {"notes": "n"}}}',
      { lastSeenVersion: '0.2.9', pending: null, notesCache: { '0.3.0': { notes: 'n' } }, skippedVersion: '' }],
    ['{"lastSeenVersion": null, "pending": {"version": "0.3.1", "size": 4}, "notesCache": "x", "skippedVersion": "0.3.1"}',
      { lastSeenVersion: '', pending: { version: '0.3.1', size: 4 }, notesCache: {}, skippedVersion: '0.3.1' }],
  ];
  for (const [text, want] of cases) assert.deepEqual(plain(read(text)), want, String(text));
});

test('a newer release is downloaded in 4 MiB chunks and recorded as pending with its hash and signature', async () => {
  const bytes = Buffer.concat([fakeInstaller('big'), Buffer.alloc(5 * 1024 * 1024 + 17, 7)]);
  const manifest = update.publish({ version: 'v0.3.1-beta', bytes, notes: '<b>修复</b>' });
  update.clearLog();
  const p = newPage();
  const phases = [];
  p.zq.onChange((s) => phases.push(s.phase));
  await p.zq.check(false);
  assert.equal(p.zq.state.phase, 'ready');
  assert.ok(phases.includes('downloading'));
  assert.deepEqual(p.installer.chunks.map((c) => c.index), [0, 1]);
  // Base64 padding only at the very end of each chunk
  for (const c of p.installer.chunks) assert.match(c.data, /^[A-Za-z0-9+/]+=*$/);
  assert.ok(p.installer.bytes.equals(bytes));
  const saved = p.state();
  assert.deepEqual(saved.pending, {
    version: 'v0.3.1-beta', size: bytes.length, sha256: sha256Hex(bytes), sig: manifest.sig, notes: '<b>修复</b>', pubDate: '2026-12-01',
  });
  assert.deepEqual(saved.notesCache['v0.3.1-beta'], { notes: '<b>修复</b>', pubDate: '2026-12-01' });
  assert.deepEqual(p.toasts, ['新版本 vv0.3.1-beta 已就绪，下次启动自动更新 (4000)']);
  const manifestCall = update.calls().find((r) => r.path === '/updates/latest.json');
  assert.match(manifestCall.query.t, /^\d{13}$/);

  // checking again while it is ready does not download the same version again
  update.clearLog();
  await p.zq.check(true);
  assert.equal(p.zq.state.phase, 'ready');
  assert.equal(update.calls().filter((r) => r.path.endsWith('.run')).length, 0);
  assert.equal(p.toasts.at(-1), '新版本 vv0.3.1-beta 已就绪，重启即可安装');

  // 放弃这个更新: the installer and the record go; automatic checks leave that version, a manual one downloads it
  assert.equal(await p.zq.discard(), true);
  assert.equal(p.zq.state.phase, 'idle');
  assert.equal(p.installer.bytes.length, 0);
  assert.deepEqual([p.state().pending, p.state().skippedVersion], [null, 'v0.3.1-beta']);
  assert.equal(p.toasts.at(-1), '已放弃 vv0.3.1-beta 的更新');
  assert.equal(await p.zq.discard(), false, 'nothing left to discard');
  update.clearLog();
  await p.zq.check(false);
  assert.equal(p.zq.state.phase, 'idle');
  assert.equal(p.zq.state.last.text, '检查：有新版本 vv0.3.1-beta（已放弃；点「检查更新」可重新下载）');
  assert.equal(update.calls().filter((r) => r.path.endsWith('.run')).length, 0);
  await p.zq.check(true);
  assert.equal(p.zq.state.phase, 'ready');
  assert.ok(p.installer.bytes.equals(bytes));
  assert.equal(p.state().skippedVersion, '');
});

test('failed and needless checks: up to date, unknown version, bad manifests, a hash mismatch', async (t) => {
  const bytes = fakeInstaller();
  await t.test('the same version: up to date, only a manual check says so', async () => {
    update.publish({ version: '0.3.0', bytes });
    const p = newPage();
    await p.zq.check(false);
    assert.deepEqual(p.toasts, []);
    await p.zq.check(true);
    assert.deepEqual(p.toasts, ['已是最新版本 v0.3.0']);
    assert.equal(p.zq.state.phase, 'idle');
    assert.equal(p.zq.state.last.text, '检查：已是最新版本');
    assert.ok(Date.now() - p.zq.state.last.at < 5000);
    assert.equal(p.installer.chunks.length, 0);
  });
  await t.test('an unknown program version never ends at "up to date"', async () => {
    update.publish({ version: '0.3.0', bytes });
    const p = newPage({ version: '未知' });
    await p.zq.check(true);
    assert.equal(p.zq.state.phase, 'ready');
    assert.ok(!p.toasts.some((s) => s.startsWith('已是最新版本')), p.toasts.join());
  });
  for (const key of ['url', 'sha256', 'sig', 'version']) {
    await t.test(`a manifest without ${key} is refused before any download`, async () => {
      update.publish({ version: '0.3.1', bytes });
      delete update.state.manifest[key];
      update.clearLog();
      const p = newPage();
      await p.zq.check(true);
      assert.deepEqual(p.toasts, ['检查更新失败，请检查网络后重试']);
      assert.equal(p.zq.state.phase, 'idle');
      assert.equal(p.zq.state.last.text, '检查：检查失败');
      assert.equal(update.calls().filter((r) => r.path.endsWith('.run')).length, 0);
    });
  }
  await t.test('a reply that is no JSON or an error status fails quietly unless manual', async () => {
    update.publish({ version: '0.3.1', bytes });
    update.scenario('GET /updates/latest.json', [{ status: 200, text: '<html>' }, { status: 503, json: {} }]);
    const p = newPage();
    await p.zq.check(false);
    await p.zq.check(true);
    assert.deepEqual(p.toasts, ['检查更新失败，请检查网络后重试']);
  });
  await t.test('a manifest past 1 MiB or nested past 64 levels is refused saying so', async () => {
    update.publish({ version: '0.3.1', bytes });
    const flood = floodReply(300e6);
    update.scenario('GET /updates/latest.json', [flood, { status: 200, json: `{"version":${'['.repeat(64)}${']'.repeat(64)}}` }]);
    const p = newPage();
    await p.zq.check(true);
    assert.equal(await flood.ended, 'closed');
    await p.zq.check(true);
    assert.deepEqual(p.toasts, ['检查更新失败：更新清单超过 1 MiB 上限，已停止读取', '检查更新失败：数据嵌套过深（超过 64 层）']);
    assert.equal(p.zq.state.phase, 'idle');
  });
  await t.test('an installer whose hash differs: error HASH_MISMATCH, nothing kept', async () => {
    update.publish({ version: '0.3.1', bytes });
    update.state.installer = fakeInstaller('tampered');
    const p = newPage({ files: { 'update.json': JSON.stringify({ lastSeenVersion: '0.3.0', pending: null, notesCache: {} }) } });
    await p.zq.check(false);
    assert.equal(p.zq.state.phase, 'error');
    assert.equal(p.zq.state.error, 'HASH_MISMATCH');
    assert.equal(p.installer.chunks.length, 0);
    assert.ok(p.installer.discarded >= 1);
    assert.equal(p.state().pending, null);
    assert.deepEqual(p.toasts, ['更新下载失败，稍后会自动重试']);
  });
});

test('start-up: an installable pending record is applied after flushing; others are dropped', async (t) => {
  const bytes = fakeInstaller();
  const pending = { version: '0.3.1', size: bytes.length, sha256: sha256Hex(bytes), sig: 'c2ln', notes: '', pubDate: '' };
  const withInstaller = (p) => {
    p.installer.bytes = Buffer.from(bytes);
  };

  await t.test('pending 0.3.1 at 0.3.0 with the stored size: toast, wait, flush, then apply with the record', async () => {
    const p = newPage({ files: { 'update.json': JSON.stringify({ lastSeenVersion: '0.3.0', pending, notesCache: {} }) } });
    withInstaller(p);
    p.clock.scale = 0.01;
    await p.zq.boot();
    assert.deepEqual(p.toasts, ['正在完成更新到 v0.3.1… (4000)']);
    assert.equal(p.installer.applied.length, 1);
    const call = p.installer.applied[0];
    assert.equal(call.sha256, pending.sha256);
    assert.equal(call.sig, 'c2ln');
    assert.deepEqual(call.events, ['flushed']);  // the writes were done before the installer was asked for
    assert.equal(call.pendingAtApply, null);       // and the record left the file first
    assert.equal(p.zq.state.phase, 'applying');
  });

  await t.test('an installer refused by its checks is dropped with its record, said once; one that cannot start is kept', async () => {
    const refusal = '更新包内容校验失败（sha256 不一致）：期望 aaaaaaaaaaaaaaaa、实际 bbbbbbbbbbbbbbbb';
    const file = JSON.stringify({ lastSeenVersion: '0.3.0', pending, notesCache: {} });
    // the back end deletes an installer that fails its checks
    const p = newPage({ files: { 'update.json': file }, apply: () => { p.installer.bytes = Buffer.alloc(0); throw refusal; } });
    withInstaller(p);
    p.clock.scale = 0.01;
    await p.zq.boot();
    assert.equal(p.zq.state.phase, 'idle');
    assert.deepEqual(p.toasts, ['正在完成更新到 v0.3.1… (4000)', `更新包未通过校验，已丢弃：${refusal}。下次检查会重新下载 (6000)`]);
    assert.equal(p.state().pending, null);
    // the next start has nothing to try and nothing to say
    const next = newPage({ files: { 'update.json': p.bridge.text('update.json') } });
    await next.zq.boot();
    assert.deepEqual([next.installer.applied.length, next.toasts], [0, []]);

    const kept = newPage({ files: { 'update.json': file }, apply: () => { throw '启动安装程序失败: Permission denied'; } });
    withInstaller(kept);
    kept.clock.scale = 0.01;
    await kept.zq.boot();
    assert.equal(kept.zq.state.phase, 'ready');
    assert.equal(kept.toasts.at(-1), '启动安装程序失败：启动安装程序失败（Permission denied）');
    assert.deepEqual(kept.state().pending, pending);
  });

  for (const [what, record, version, size] of [
    ['the pending version is already running', pending, '0.3.1', bytes.length],
    ['the stored installer has another size', pending, '0.3.0', bytes.length - 1],
    ['the record has no size', { ...pending, size: undefined }, '0.3.0', bytes.length],
    ['the program version is unknown', pending, '未知', bytes.length],
  ]) {
    await t.test(`dropped when ${what}`, async () => {
      const p = newPage({ version, files: { 'update.json': JSON.stringify({ lastSeenVersion: version, pending: record, notesCache: {} }) } });
      p.installer.bytes = Buffer.from(bytes.subarray(0, size));
      await p.zq.boot();
      assert.equal(p.installer.applied.length, 0);
      assert.equal(p.state().pending, null);
      assert.deepEqual(p.toasts, []);
    });
  }

  await t.test('without a record, an installer left by an earlier update is deleted', async () => {
    const p = newPage({ files: { 'update.json': JSON.stringify({ lastSeenVersion: '0.3.0', pending: null, notesCache: {} }) } });
    withInstaller(p);
    await p.zq.boot();
    assert.equal(p.installer.discarded, 1);
  });
});

test('start-up after an update shows the card with the cached notes as text', async (t) => {
  const card = async (file, version) => {
    const dom = htmlDom('<body></body>');
    const p = newPage({ version, dom, files: { 'update.json': JSON.stringify(file) } });
    await p.zq.boot();
    const overlay = dom.document.getElementById('zqUpdateModal');
    return { p, overlay, dom };
  };
  await t.test('notes cached only for the version seen last', async () => {
    const { p, overlay, dom } = await card({ lastSeenVersion: '0.3.0', notesCache: { '0.3.0': { notes: '<img src=x>旧说明', pubDate: '' } } }, '0.3.1');
    assert.ok(overlay);
    assert.equal(overlay.style.display, 'flex');
    assert.equal(dom.document.getElementById('zqUpdateTitle').textContent, '已更新到 v0.3.1');
    const notes = dom.document.getElementById('zqUpdateNotes');
    assert.equal(notes.textContent, '<img src=x>旧说明');
    assert.equal(notes.children.length, 0);
    assert.equal(p.state().lastSeenVersion, '0.3.1');
    dom.document.getElementById('zqUpdateOk').fire('click');
    assert.equal(overlay.style.display, 'none');
    // shown again, Escape closes it too and its listener goes with it
    p.zq.showUpdatedCard('0.3.1', 'x');
    assert.equal(overlay.style.display, 'flex');
    dom.document.fire('keydown', { key: 'Escape', stopPropagation() {} });
    assert.equal(overlay.style.display, 'none');
    assert.equal(dom.document.listeners.filter((l) => l.type === 'keydown').length, 0);
  });
  await t.test('no card without notes, and none on a first start', async () => {
    for (const file of [{ lastSeenVersion: '0.2.9', notesCache: {} }, { lastSeenVersion: '', notesCache: { '0.3.0': { notes: 'x' } } }]) {
      const { overlay, p } = await card(file, '0.3.0');
      assert.equal(overlay, null);
      assert.equal(p.state().lastSeenVersion, '0.3.0');
    }
  });
});

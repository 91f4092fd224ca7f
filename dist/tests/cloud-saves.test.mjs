// Cloud saves and read-only copies through the real controller (app-harness.mjs) and the real cloud client,
// against the cloud fake of tests/fakes/cloud.mjs on 127.0.0.1: the payload, the name check, the reason codes,
// pulls of the active and of another save, the pull of all, and the copies in "mobile_saves".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startController, seededFiles, smallDocument, plainOf } from './app-harness.mjs';
import { startCloudFake, putCloudSave } from '../../tests/fakes/cloud.mjs';

let cloud;
before(async () => {
  cloud = await startCloudFake();
});
after(() => cloud.stop());

const ACCOUNT = { uid: 'u1', token: 'tok-cloud', email: 'me@example.com' };

// A cloud payload: two nodes joined by a separator, one of them in quick-capture slot 2.
const cloudPayload = (text = '云') => ({
  protocolVersion: 1,
  nodes: [
    { id: 501, hexId: '0001', text, note: '备注', x: 10, y: 20, radius: 50, color: '#123456', coreLevel: 2 },
    { id: 502, hexId: '0002', text: '端', x: 300, y: 20, radius: 40 },
  ],
  connections: [{ from: 501, to: 502, separator: true }],
  quickCaptureSlots: [null, 502, null, null],
  quickCaptureUiState: { lastSlot: 1, lastTargetId: 502 },
});

// The active save 前言 (the small document) and another save 第二; signed in unless told otherwise.
async function start({ signedIn = true, files = {} } = {}) {
  cloud.clearLog();
  cloud.clearScenarios();
  cloud.state.notes = new Map();
  cloud.state.notesQuota = undefined;
  cloud.state.notesMaxBytes = undefined;
  const h = await startController({
    files: { ...seededFiles(), 'saves/第二.json': JSON.stringify(smallDocument({ nodes: [{ id: 9, text: '旧', x: 0, y: 0 }], connections: [] })), ...files },
    globals: { fetch, AbortController, __VORELIN_ORIGINS__: Object.freeze({ cloud: cloud.origin }) },
  });
  if (signedIn) await h.app.setBackendConfig({ account: ACCOUNT });
  await h.idle();
  return h;
}

const calls = () => cloud.calls().map((r) => `${r.method} ${r.path}`);
const settings = (h) => JSON.parse(h.bridge.text('appSettings.json'));

test('the payload carries only the graph', async (t) => {
  const h = await start();
  const buildSyncPayload = h.get('buildSyncPayload');
  const fields = h.get('SYNC_NODE_FIELDS');

  await t.test('whitelisted node fields in order; run-time, view and window fields never', () => {
    const node = { targetRadius: 99, _anim: 1, selected: true, id: 1, x: 5, y: 6, text: 't', radius: 40, color: '#fff', hexId: '0001',
      link: { type: 'url', value: 'https://example.com' }, mergedInto: null, imageVisible: true };
    const p = plainOf(buildSyncPayload([node], [], [1, null, null, null], { lastSlot: 0, lastTargetId: 1 }));
    assert.deepEqual(Object.keys(p), ['protocolVersion', 'nodes', 'connections', 'quickCaptureSlots', 'quickCaptureUiState']);
    assert.equal(p.protocolVersion, 1);
    assert.deepEqual(Object.keys(p.nodes[0]), Array.from(fields).filter((k) => k in node));
    // a node record of the document carries every field: all of the list reach the payload, in its order
    const full = buildSyncPayload([h.get('_buildNodeRecord')({ id: 99, text: '全' })], [], null, null).nodes[0];
    assert.deepEqual(Object.keys(full), Array.from(fields));
    assert.deepEqual(p.quickCaptureSlots, [1, null, null, null]);
    assert.deepEqual(p.quickCaptureUiState, { lastSlot: 0, lastTargetId: 1 });
  });

  await t.test('four empty slots unless the table has 4; connections as ids, separators marked', () => {
    for (const slots of [[1, 2, 3], [1, 2, 3, 4, 5], null]) {
      assert.deepEqual(plainOf(buildSyncPayload([], [], slots, null)).quickCaptureSlots, [null, null, null, null], JSON.stringify(slots));
    }
    assert.deepEqual(plainOf(buildSyncPayload([], [], null, null)).quickCaptureUiState, {});
    const a = { id: 1 };
    const b = { id: 2 };
    const p = plainOf(buildSyncPayload([], [{ id: 7, from: a, to: b, separator: false }, { id: 8, from: b, to: a, separator: true }], null, null));
    assert.deepEqual(p.connections, [{ from: 1, to: 2 }, { from: 2, to: 1, separator: true }]);
  });

  await t.test('the upload sends the current graph under the encoded name and records the reply\'s time', async () => {
    await h.app.renameSave('前言', '我的 图/谱'.replace('/', '_'));
    h.app.graphStore.connections[0].separator = true;
    cloud.clearLog();
    const r = plainOf(await h.app.syncUploadToCloud());
    const put = cloud.calls().find((c) => c.method === 'PUT');
    assert.equal(put.path, '/api/v1/notes/%E6%88%91%E7%9A%84%20%E5%9B%BE_%E8%B0%B1');
    assert.equal(put.headers.authorization, 'Bearer tok-cloud');
    const sent = put.body.data;
    assert.equal(sent.protocolVersion, 1);
    assert.deepEqual(sent.nodes.map((n) => [n.id, n.text, n.hexId]), [[1, '甲', '0001'], [2, '乙', '0002'], [3, '丙', '0003']]);
    for (const n of sent.nodes) assert.ok(Object.keys(n).every((k) => fields.includes(k)), Object.keys(n).join());
    assert.deepEqual(sent.connections, [{ from: 1, to: 2, separator: true }, { from: 2, to: 3 }]);
    for (const k of ['offsetX', 'scale', 'backgroundColor', 'noteWindows', 'shortcuts', 'moveTargets', 'version']) assert.ok(!(k in sent), k);
    assert.deepEqual(r, { ok: true, name: '我的 图_谱', updatedAt: cloud.state.notes.get('我的 图_谱').updatedAt });
    await h.idle();
    assert.equal(settings(h).backendConfig.lastSyncAt, r.updatedAt);
    assert.ok(h.bridge.backups.text('我的 图_谱'), 'the manual save wrote the backup');
  });
});

test('without an account every cloud action answers UNAUTHORIZED and sends nothing', async () => {
  const h = await start({ signedIn: false });
  putCloudSave(cloud.state, '第二', cloudPayload());
  for (const [op, ...args] of [['syncUploadToCloud'], ['listCloudSaves'], ['downloadCloudSave', '第二'], ['downloadAllCloudSaves'],
    ['deleteCloudSave', '第二'], ['fetchCloudSave', '第二'], ['downloadCloudSaveCopy', '第二']]) {
    assert.deepEqual(plainOf(await h.app[op](...args)), { ok: false, reason: 'UNAUTHORIZED' }, op);
  }
  assert.deepEqual(cloud.requests, []);
  // the local copies need no account
  assert.deepEqual(plainOf(await h.app.listLocalSaveCopies()), []);
});

test('the name check of pulls and views', async () => {
  const h = await start();
  putCloudSave(cloud.state, ' x ', cloudPayload());
  putCloudSave(cloud.state, 'a/b', cloudPayload());
  assert.deepEqual(plainOf(await h.app.downloadCloudSave('a/b')), { ok: false, reason: 'INVALID_DATA' });
  assert.deepEqual(plainOf(await h.app.fetchCloudSave('a/b')), { ok: false, reason: 'INVALID_DATA' });
  assert.deepEqual(calls(), [], 'refused before any request');
  const r = plainOf(await h.app.downloadCloudSave(' x '));
  assert.deepEqual(r, { ok: true, applied: false, name: 'x', updatedAt: cloud.state.notes.get(' x ').updatedAt });
  assert.deepEqual(calls(), ['GET /api/v1/notes/%20x%20']);
  assert.equal(JSON.parse(h.bridge.text('saves/x.json')).nodes.length, 2);
});

test('pulling', async (t) => {
  await t.test('another save: its old file backed up, the cloud graph written with the current view, the canvas untouched', async () => {
    const h = await start();
    const old = h.bridge.text('saves/第二.json');
    putCloudSave(cloud.state, '第二', cloudPayload(), 1700000000000);
    const before = plainOf(h.app.snapshot());
    const r = plainOf(await h.app.downloadCloudSave('第二'));
    assert.deepEqual(r, { ok: true, applied: false, name: '第二', updatedAt: 1700000000000 });
    assert.equal(h.bridge.backups.text('第二'), old, 'the overwritten save went to its backup first');
    const doc = JSON.parse(h.bridge.text('saves/第二.json'));
    assert.deepEqual(doc.nodes.map((n) => [n.id, n.text, n.radius, n.coreLevel]), [[501, '云', 50, 2], [502, '端', 40, null]]);
    assert.deepEqual(doc.connections.map((c) => [c.from, c.to, c.separator]), [[501, 502, true]], 'the separator came back');
    assert.deepEqual(doc.quickCaptureSlots, [null, 502, null, null]);
    assert.deepEqual([doc.scale, doc.offsetX, doc.offsetY], [0.5, 100, 50], 'the view of the current save');
    assert.equal(doc.version, 3);
    assert.deepEqual(plainOf(h.app.snapshot()), before);
    assert.equal(h.ui.emitted('saves:changed').length, 1);
    assert.equal(settings(h).backendConfig.lastSyncAt, 0, 'only the active save counts as synced');
  });

  await t.test('a backup that cannot be written never refuses the pull', async () => {
    const h = await start();
    putCloudSave(cloud.state, '第二', cloudPayload());
    h.bridge.failNext('zq_backup_write', '磁盘已满');
    assert.equal((await h.app.downloadCloudSave('第二')).ok, true);
    assert.equal(JSON.parse(h.bridge.text('saves/第二.json')).nodes[0].text, '云');
  });

  await t.test('the active save: drawn at once, saved, nothing to undo', async () => {
    const h = await start();
    h.app.graphStore.addNode({ id: 77, text: '本地新加', x: 0, y: 0 });
    putCloudSave(cloud.state, '前言', cloudPayload('云上'), 1700000000001);
    const r = plainOf(await h.app.downloadCloudSave('前言'));
    assert.deepEqual(r, { ok: true, applied: true, name: '前言', updatedAt: 1700000000001 });
    assert.ok(JSON.parse(h.bridge.backups.text('前言')).nodes.some((n) => n.text === '本地新加'), 'the local state went into the backup');
    assert.deepEqual(plainOf(h.app.graphStore.nodes.map((n) => n.text)), ['云上', '端']);
    assert.equal(h.app.graphStore.connections[0].separator, true);
    assert.deepEqual(plainOf(h.app.graphStore.quickCaptureSlots), [null, 502, null, null]);
    assert.deepEqual(plainOf(h.app._quickCaptureUiState), { lastSlot: 1, lastTargetId: 502 });
    assert.deepEqual(h.mainDoc().nodes.map((n) => n.text), ['云上', '端']);
    assert.deepEqual(JSON.parse(h.bridge.text('saves/前言.json')).nodes.map((n) => n.text), ['云上', '端']);
    h.app.undo();
    assert.deepEqual(plainOf(h.app.graphStore.nodes.map((n) => n.text)), ['云上', '端'], 'undo does not bring the local graph back');
    await h.idle();
    assert.equal(settings(h).backendConfig.lastSyncAt, 1700000000001);
  });

  await t.test('a reply without nodes, an unknown name and the service\'s failures write nothing', async () => {
    const h = await start();
    putCloudSave(cloud.state, '第二', { protocolVersion: 1, connections: [] });
    const old = h.bridge.text('saves/第二.json');
    assert.deepEqual(plainOf(await h.app.downloadCloudSave('第二')), { ok: false, reason: 'not-found' });
    assert.deepEqual(plainOf(await h.app.downloadCloudSave('没有')), { ok: false, reason: 'NOT_FOUND', httpStatus: 0 });
    cloud.scenario('GET /notes/:name', [{ status: 502, html: '<html><body>Bad Gateway</body></html>' }]);
    assert.deepEqual(plainOf(await h.app.downloadCloudSave('第二')), { ok: false, reason: 'HTTP_502', httpStatus: 502 });
    cloud.scenario('GET /notes/:name', [{ status: 401, json: { detail: { error: '登录已失效' } } }]);
    assert.deepEqual(plainOf(await h.app.fetchCloudSave('第二')), { ok: false, reason: 'UNAUTHORIZED', httpStatus: 401, message: '登录已失效' });
    assert.equal(h.bridge.text('saves/第二.json'), old);
    assert.equal(h.bridge.backups.text('第二'), null);
  });

  await t.test('all three, one failing: pulled one after another, one "saves:changed" at the end', async () => {
    const h = await start();
    for (const [i, name] of ['甲档', '乙档', '丙档'].entries()) putCloudSave(cloud.state, name, cloudPayload(name), 1000 + i);
    cloud.scenario('GET /notes/:name', [{}, { status: 500, json: { detail: { error: 'INTERNAL' } } }]);
    const r = plainOf(await h.app.downloadAllCloudSaves());
    assert.deepEqual(r, { ok: true, total: 3, failed: 1 });
    assert.deepEqual(calls(), ['GET /api/v1/notes', ...['丙档', '乙档', '甲档'].map((n) => `GET /api/v1/notes/${encodeURIComponent(n)}`)]);
    assert.deepEqual(h.bridge.names('saves').filter((n) => n.endsWith('档.json')).sort(), ['丙档.json', '甲档.json']);
    assert.equal(h.ui.emitted('saves:changed').length, 1);
  });
});

test('the list, the delete and the service\'s limits', async () => {
  const h = await start();
  putCloudSave(cloud.state, '新', cloudPayload(), 2000);
  putCloudSave(cloud.state, '旧', cloudPayload(), 1000);
  const list = plainOf(await h.app.listCloudSaves());
  assert.deepEqual(list, { ok: true, saves: [
    { name: '新', updatedAt: 2000, size: cloud.state.notes.get('新').size }, { name: '旧', updatedAt: 1000, size: cloud.state.notes.get('旧').size }] });
  cloud.scenario('GET /notes', [{ json: { ok: true, saves: [{ name: 'a' }, { name: 3 }, null, { updatedAt: 5 }] } }]);
  assert.deepEqual(plainOf(await h.app.listCloudSaves()), { ok: true, saves: [{ name: 'a', updatedAt: 0, size: 0 }] });
  assert.deepEqual(plainOf(await h.app.deleteCloudSave('旧')), { ok: true });
  assert.deepEqual([...cloud.state.notes.keys()], ['新']);

  cloud.state.notesMaxBytes = 200;
  assert.deepEqual(plainOf(await h.app.syncUploadToCloud()), { ok: false, reason: 'PAYLOAD_TOO_LARGE', httpStatus: 413 });
  cloud.state.notesMaxBytes = undefined;
  cloud.state.notesQuota = 1;
  assert.deepEqual(plainOf(await h.app.syncUploadToCloud()), { ok: false, reason: 'QUOTA_EXCEEDED', httpStatus: 403, message: 'at most 1 saves' });
  await h.idle();
  assert.equal(settings(h).backendConfig.lastSyncAt, 0, 'a failed upload records nothing');
});

test('read-only copies', async () => {
  const h = await start();
  putCloudSave(cloud.state, '手机', cloudPayload('第一版'));
  assert.equal((await h.app.downloadCloudSaveCopy('手机')).ok, true);
  putCloudSave(cloud.state, '手机', cloudPayload('第二版'), 5000);
  assert.deepEqual(plainOf(await h.app.downloadCloudSaveCopy('手机')), { ok: true, name: '手机', updatedAt: 5000 });
  assert.equal(h.bridge.text('mobile_saves/手机.json'), JSON.stringify(cloudPayload('第二版')), 'the payload exactly as fetched replaced the first');
  assert.deepEqual(plainOf(await h.app.listLocalSaveCopies()), ['手机']);
  assert.ok(!(await h.app.listSaves()).some((s) => s.name === '手机'), 'never among the saves');

  const read = plainOf(await h.app.readLocalSaveCopy('手机'));
  assert.equal(read.ok, true);
  assert.deepEqual(read.data.nodes.map((n) => n.text), ['第二版', '端']);
  assert.deepEqual(read.data.connections.map((c) => [c.from, c.to, c.separator]), [[501, 502, true]]);

  await h.app.storageManager.writeMobileSave('坏的', '{"nodes": [');
  await h.app.storageManager.writeMobileSave('空的', '{"connections": []}');
  const cases = [['坏的', 'INVALID_DATA'], ['空的', 'not-found'], ['没有', 'not-found'], ['..', 'INVALID_DATA']];
  for (const [name, reason] of cases) assert.deepEqual(plainOf(await h.app.readLocalSaveCopy(name)), { ok: false, reason }, name);
  h.bridge.failNext('zq_read_text', '读取失败');
  assert.deepEqual(plainOf(await h.app.readLocalSaveCopy('手机')), { ok: false, reason: 'READ_FAILED' });

  assert.deepEqual(plainOf(await h.app.deleteLocalSaveCopy('手机')), { ok: true, name: '手机' });
  assert.equal(h.bridge.text('mobile_saves/手机.json'), null);
  h.bridge.failNext('zq_remove_file', '删除失败');
  assert.deepEqual(plainOf(await h.app.deleteLocalSaveCopy('坏的')), { ok: false, reason: 'DELETE_FAILED' });
  h.bridge.failNext('zq_write_atomic', '磁盘已满');
  assert.deepEqual(plainOf(await h.app.downloadCloudSaveCopy('手机')), { ok: false, reason: 'WRITE_FAILED' });
});

// Blueprints in the pages: the library store over the fake bridge, the serializer, the thumbnail and the merger,
// and the controller's blueprint methods (the local library and the cloud copies) through the real controller.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startController, seededFiles, plainOf, SCRIPTS } from './app-harness.mjs';
import { loadPage } from './load.mjs';
import { fakeBridge, quietConsole, settle } from './fake-bridge.mjs';
import { recordingCanvas, RecordingPath, fills } from './canvas-fixtures.mjs';

const BP_SCRIPTS = [...SCRIPTS, 'blueprint.js'];
const LIB = 'blueprints';
const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');

// The page scripts over a bridge, without a controller.
function bpPage(bridge = fakeBridge()) {
  const con = quietConsole();
  const page = loadPage(BP_SCRIPTS, {
    console: con, atob, btoa, Blob, Path2D: RecordingPath, __vorelinInvoke: bridge.invoke,
    location: { pathname: '/index.html', protocol: 'vorelin:' }, addEventListener: () => {},
  });
  const store = new (page.get('BlueprintStore'))({ isFileMode: true });
  return { page, bridge, store, console: con, get: page.get };
}

const json = (bridge, name) => JSON.parse(bridge.text(`${LIB}/${name}`));
const index = (bridge) => json(bridge, 'manifest.json');
const entryOf = (bridge, id) => index(bridge).blueprints.find((e) => e.id === id);
const graphOf = (n = 2) => ({
  nodes: Array.from({ length: n }, (_, i) => ({ x: i * 100, y: 0, hexId: `000${i + 1}`, text: `n${i}` })),
  connections: n > 1 ? [{ from: '0001', to: '0002' }] : [],
});

test('the library store', async (t) => {
  await t.test('a missing or damaged index is rebuilt from the data files; entries without data go, with a notice', async () => {
    const doc = (id, name) => JSON.stringify({ version: 1, meta: { id, name, createdAt: 2 }, graph: { nodes: [{ x: 0, y: 0 }] } });
    for (const text of [null, '{"blueprints": [', '{"version": 1}', '[]', '']) {
      const bridge = fakeBridge();
      bridge.write(`${LIB}/bp_1.json`, doc('bp_1', '甲'));
      bridge.write(`${LIB}/bp_2.json`, doc('bp_2', '乙'));
      bridge.write(`${LIB}/bp_2.prev.json`, doc('bp_2', '旧的乙'));
      bridge.write(`${LIB}/bp_3.json`, '{"graph":');
      if (text !== null) bridge.write(`${LIB}/manifest.json`, text);
      const { store, get } = bpPage(bridge);
      const told = [];
      get('DamagedStores').setReporter((line) => told.push(line));
      assert.deepEqual(plainOf(await store.list()).map((e) => [e.id, e.name, e.source]).sort(),
        [['bp_1', '甲', 'local'], ['bp_2', '乙', 'local']], String(text));
      const copies = bridge.names(LIB).filter((n) => n.startsWith('manifest.json.damaged-'));
      assert.equal(copies.length, text === null ? 0 : 1, String(text));
      assert.deepEqual(told, [text === null ? '蓝图库索引不见了，已按文件夹里的 2 个蓝图文件重建'
        : `蓝图库索引已损坏，已另存为 blueprints/${copies[0]}，其余内容照常可用`], String(text));
      const e = await store.create({ name: 'x' }, graphOf());
      assert.deepEqual(index(bridge).blueprints.map((b) => b.id).sort(), ['bp_1', 'bp_2', e.id].sort(), String(text));
    }
    // an index entry whose data file is gone is dropped at the first use, and the user told
    const bridge = fakeBridge();
    bridge.write(`${LIB}/bp_1.json`, doc('bp_1', '甲'));
    bridge.write(`${LIB}/manifest.json`, JSON.stringify({ version: 1, blueprints: [{ id: 'bp_1', name: '甲' }, { id: 'bp_9', name: '丢了的' }] }));
    const { store, get } = bpPage(bridge);
    const told = [];
    get('DamagedStores').setReporter((line) => told.push(line));
    assert.deepEqual(plainOf(await store.list()).map((e) => e.id), ['bp_1']);
    assert.deepEqual(index(bridge).blueprints.map((b) => b.id), ['bp_1']);
    assert.deepEqual(told, ['蓝图库里有 1 个蓝图的数据文件已不在（「丢了的」），已从库中去掉']);
  });

  await t.test('create writes the document before the index, with defaults and the origin only in the entry', async () => {
    const { store, bridge } = bpPage();
    const e = plainOf(await store.create({ id: 'bp_1_abcdef', createdAt: 5 }, graphOf(), { saveName: '前言', at: 0 }));
    const doc = json(bridge, 'bp_1_abcdef.json');
    assert.deepEqual(Object.keys(doc), ['version', 'meta', 'graph']);
    assert.deepEqual(Object.keys(doc.meta), ['id', 'name', 'description', 'tags', 'createdAt', 'updatedAt']);
    assert.equal(doc.meta.name, '未命名蓝图');
    assert.deepEqual(doc.meta.tags, []);
    assert.equal(doc.meta.createdAt, 5);
    assert.equal(JSON.stringify(doc).includes('前言'), false, 'the origin stays out of the document');
    assert.deepEqual(Object.keys(e), ['id', 'name', 'description', 'tags', 'nodeCount', 'connectionCount', 'createdAt',
      'updatedAt', 'thumbFile', 'dataFile', 'source', 'originSave', 'originExportedAt']);
    assert.equal(e.thumbFile, null);
    assert.equal(e.source, 'local');
    assert.ok(e.originExportedAt > 0, 'a zero time becomes now');
    const writes = bridge.sequence(([c]) => c === 'zq_write_atomic');
    assert.deepEqual(writes, ['zq_write_atomic bp_1_abcdef.json', 'zq_write_atomic manifest.json']);
    assert.match(bpPage().get('BlueprintStore').newId(), /^bp_\d{13}_[a-z0-9]{1,6}$/);
  });

  await t.test('listing marks missing data and thumbnails, leaves out entries without id, newest first', async () => {
    const { store, bridge } = bpPage();
    await store.create({ id: 'old', createdAt: 1 }, graphOf());
    await store.create({ id: 'new', createdAt: 9 }, graphOf());
    await store.writeThumb('old', Buffer.from('RIFF').toString('base64'));
    const m = index(bridge);
    m.blueprints.push({ name: '无 id' }, 'junk');
    bridge.write(`${LIB}/manifest.json`, JSON.stringify(m));
    bridge.files.delete(bridge.path(`${LIB}/new.json`));
    const items = plainOf(await store.list());
    assert.deepEqual(items.map((i) => [i.id, i.hasThumb, i.missingData]), [['new', false, true], ['old', true, false]]);
    assert.equal(await store.read('new'), null);
    assert.equal(await store.readThumb('old'), Buffer.from('RIFF').toString('base64'));
  });

  await t.test('updateMeta takes only well-typed fields; writeGraph keeps the version before the last write', async () => {
    const { store, bridge } = bpPage();
    await store.create({ id: 'b', name: '甲', tags: ['t'] }, graphOf(1));
    const r = plainOf(await store.updateMeta('b', { name: 7, tags: 'x,y', description: '说明' }));
    assert.equal(r.ok, true);
    assert.equal(r.meta.name, '甲');
    assert.deepEqual(r.meta.tags, ['t']);
    assert.equal(entryOf(bridge, 'b').description, '说明');
    assert.deepEqual(plainOf(await store.updateMeta('none', { name: 'x' })), { ok: false, reason: 'not-found' });

    await store.writeGraph('b', graphOf(2));
    await store.writeGraph('b', graphOf(3));
    assert.equal((await store.readPrev('b')).graph.nodes.length, 2, 'only the version before the last write');
    assert.equal(entryOf(bridge, 'b').nodeCount, 3);
    await store.writeGraph('b', graphOf(1), { skipPrev: true });
    assert.equal((await store.readPrev('b')).graph.nodes.length, 2, 'skipPrev leaves the previous version');
    assert.equal(json(bridge, 'b.json').meta.name, '甲', 'the meta survives graph writes');
    assert.deepEqual(plainOf(await store.writeGraph('none', graphOf())), { ok: false, reason: 'not-found' });
  });

  await t.test('setCloudMeta removes only the keys given as null', async () => {
    const { store, bridge } = bpPage();
    await store.create({ id: 'c' }, graphOf());
    await store.setCloudMeta('c', { cloudId: 'k1', cloudUploadedAt: 3, cloudVersion: 2 });
    const r = plainOf(await store.setCloudMeta('c', { cloudId: null }));
    assert.equal(r.ok, true);
    assert.equal('cloudId' in entryOf(bridge, 'c'), false);
    assert.equal(entryOf(bridge, 'c').cloudUploadedAt, 3);
    assert.equal(entryOf(bridge, 'c').cloudVersion, 2);
    assert.deepEqual(plainOf(await store.setCloudMeta('none', { cloudId: 'x' })), { ok: false, reason: 'not-found' });
  });

  await t.test('drafts: a damaged draft reads as none', async () => {
    const { store, bridge } = bpPage();
    await store.writeDraft('d', graphOf());
    assert.equal((await store.readDraft('d')).graph.nodes.length, 2);
    for (const text of ['{"version":1,"graph":{}}', '{"graph":', '"x"']) {
      bridge.write(`${LIB}/d.draft.json`, text);
      assert.equal(await store.readDraft('d'), null, text);
    }
    await store.removeDraft('d');
    assert.equal(bridge.has(`${LIB}/d.draft.json`), false);
  });

  await t.test('remove deletes every file named after the id, never what the entry names', async () => {
    const { store, bridge } = bpPage();
    bridge.write('main.json', '{"keep":1}');
    await store.create({ id: 'r' }, graphOf());
    await store.writeThumb('r', 'UklGRg==');
    await store.writeGraph('r', graphOf(1));
    await store.writeDraft('r', graphOf());
    const m = index(bridge);
    Object.assign(m.blueprints[0], { dataFile: '../main.json', thumbFile: '../main.json' });
    bridge.write(`${LIB}/manifest.json`, JSON.stringify(m));
    assert.deepEqual(plainOf(await store.remove('r')), { ok: true });
    assert.deepEqual(bridge.names(LIB), ['manifest.json']);
    assert.equal(bridge.text('main.json'), '{"keep":1}');
    assert.deepEqual(index(bridge).blueprints, []);
    // nothing else on disk: still removed
    await store.create({ id: 'bare' }, graphOf());
    bridge.files.delete(bridge.path(`${LIB}/bare.json`));
    assert.deepEqual(plainOf(await store.remove('bare')), { ok: true });
    assert.deepEqual(plainOf(await store.remove('bare')), { ok: false, reason: 'not-found' });
    assert.equal(await store.read('../main'), null, 'an id that is no file name reads as missing');
  });

  await t.test('index changes that overlap wait for each other, so none is lost', async () => {
    const { store, bridge } = bpPage();
    await store.create({ id: 'q', name: '旧' }, graphOf());
    const release = bridge.hold('zq_write_atomic');
    const link = store.setCloudMeta('q', { cloudId: 'k9', cloudVersion: 1 });
    const thumb = store.writeThumb('q', 'UklGRg==');
    const rename = store.updateMeta('q', { name: '新' });
    await settle();
    release();
    await Promise.all([link, thumb, rename]);
    const e = entryOf(bridge, 'q');
    assert.deepEqual([e.cloudId, e.thumbFile, e.name], ['k9', 'q.webp', '新']);
  });
});

test('extracting a selection', () => {
  const { get } = bpPage();
  const snapshot = [
    { id: 1, x: 0, y: 0, hexId: '0001', text: 'A', note: '', mergedInto: null, mergedData: null },
    { id: 2, x: 50, y: 0, hexId: '0002', mergedInto: null, mergedData: {
      members: [{ id: 3, dx: 5, dy: 6 }, { id: 4, dx: 1, dy: 1 }, { id: 10, dx: 2, dy: 2 }, { id: null }],
      internalConnections: [{ from: 3, to: 10, separator: true }, { from: 3, to: 4 }],
      externalLinks: [{ memberId: 3, externalId: 1, connection: { id: 77 } }, { memberId: 3, externalId: 8 }],
      preExistingExternalIds: [1, 8],
    } },
    { id: 3, x: 55, y: 6, hexId: '0003', mergedInto: 2, mergedData: { members: [{ id: 1 }] } },
    { id: 4, x: 51, y: 1, hexId: null, mergedInto: 2 },       // hidden member without hex id: left out
    { id: 10, x: 52, y: 2, hexId: '000A', mergedInto: 2 },
    { id: 5, x: 0, y: 90, hexId: '0001' },                     // repeats a hex id
    { id: 6, x: 0, y: 99 },                                    // no hex id
    { id: 7, x: 0, y: 70, hexId: '0007' },                     // not selected
    { id: 8, x: 0, y: 80, hexId: '0008' },
  ];
  const connections = [
    { id: 21, from: 1, to: 2, separator: true }, { id: 22, from: 1, to: 6 }, { id: 23, from: 1, to: 7 },
  ];
  const cut = plainOf(get('BlueprintSerializer').extractSelection(snapshot, connections, new Set([1, 2, 5, 6])));
  assert.equal(cut.skipped, 3);
  assert.deepEqual(cut.nodes.map((n) => n.hexId), ['0001', '0002', '0003', '000A']);
  assert.deepEqual(Object.keys(cut.nodes[0]), ['x', 'y', 'hexId', 'text', 'note', 'mergedData', 'mergedInto']);
  assert.deepEqual(cut.nodes[1].mergedData, {
    members: [{ hexId: '0003', dx: 5, dy: 6 }, { hexId: '000A', dx: 2, dy: 2 }],
    internalConnections: [{ from: '0003', to: '000A', separator: true }],
    externalLinks: [{ memberId: '0003', externalId: '0001' }],
    preExistingExternalIds: ['0001'],
  });
  assert.deepEqual([cut.nodes[2].mergedInto, cut.nodes[2].mergedData], ['0002', null], 'no stale numeric ids');
  assert.deepEqual(cut.connections, [{ from: '0001', to: '0002' }], 'crossing and hex-less ends dropped, no separator');
  assert.equal(JSON.stringify(cut).includes('"id"'), false);
});

test('reading a blueprint back for a canvas', () => {
  const { get } = bpPage();
  const r = get('BlueprintSerializer').deserialize({ graph: {
    nodes: [{ hexId: 'A', x: 'bad', y: 3 }, { hexId: 'B', x: 10, y: 20, text: 'b' }, { hexId: 'A', x: 99 },
      { hexId: 'C', mergedInto: 'B' }, { x: 1 }, 'junk'],
    connections: [{ from: 'A', to: 'A' }, { from: 'A', to: 'Z' }, { from: 'A', to: 'B' }, { from: 'A', to: 'C' }, null],
  } });
  assert.deepEqual(plainOf(r.nodes), [{ hexId: 'A', x: 0, y: 3 }, { hexId: 'B', text: 'b', x: 10, y: 20 }]);
  assert.equal(r.connections.length, 1);
  assert.equal(r.connections[0].from, r.nodes[0], 'ends are the node objects');
  assert.equal(r.connections[0].to, r.nodes[1]);
  assert.deepEqual(plainOf(get('BlueprintSerializer').deserialize(null)), { nodes: [], connections: [] });
});

test('preparing a blueprint for insertion', async (t) => {
  const { get } = bpPage();
  const prepare = (...a) => get('BlueprintMerger').prepare(...a);
  const two = { nodes: [{ hexId: 'A', x: 0, y: 0 }, { hexId: 'B', x: 300, y: 0 }], connections: [{ from: 'A', to: 'B' }] };

  await t.test('the offset: right of the content, centred on a target, or none', () => {
    const cases = [
      ['right of a node at x 100 r 40', two, [{ x: 100, radius: 40 }], null, [380, 0]],
      ['right, hidden current nodes ignored', two, [{ x: 100, radius: 40 }, { x: 5000, mergedInto: 1 }], null, [380, 0]],
      ['centred on the target', { nodes: [{ hexId: 'A', x: 0, y: 0 }, { hexId: 'B', x: 300, y: 100, radius: 20 }] }, [],
        { x: 1000, y: 500 }, [860, 460]],
      ['an empty graph without target keeps the coordinates', two, [], null, [0, 0]],
      ['a target that is not finite counts as none', two, [], { x: NaN, y: 0 }, [0, 0]],
    ];
    for (const [what, graph, current, target, [dx, dy]] of cases) {
      const r = prepare(graph, current, target);
      assert.deepEqual([r.offsetX, r.offsetY], [dx, dy], what);
      assert.deepEqual(plainOf(r.nodes.map((n) => n.x)), graph.nodes.map((n) => n.x + dx), what);
    }
  });

  await t.test('fresh ids, cleared hex ids, the first of a repeated hex id, merge data in numeric ids', () => {
    const graph = {
      nodes: [
        { hexId: 'M', x: 0, y: 0, text: 'm', mergedData: { members: [{ hexId: 'H', dx: 1, dy: 2 }, { hexId: 'X', dx: 0, dy: 0 }],
          internalConnections: [{ from: 'H', to: 'M', separator: true }], externalLinks: [{ memberId: 'H', externalId: 'D' }],
          preExistingExternalIds: ['D', 'nowhere'] } },
        { hexId: 'H', x: 1, y: 2, mergedInto: 'M', mergedData: null },
        { hexId: 'D', x: 200, y: 0, text: 'first' },
        { hexId: 'D', x: 900, y: 0, text: 'second' },
        { x: 5 },
      ],
      connections: [{ from: 'M', to: 'D' }, { from: 'D', to: 'gone' }],
    };
    const before = get('IdGenerator').next();
    const r = plainOf(prepare(graph, [], null));
    assert.deepEqual(r.nodes.map((n) => n.text ?? null), ['m', null, 'first']);
    assert.ok(r.nodes.every((n) => n.hexId === null && n.id > before));
    assert.equal(new Set(r.nodes.map((n) => n.id)).size, 3);
    const [m, h, d] = r.nodes.map((n) => n.id);
    assert.equal(r.nodes[1].mergedInto, m);
    assert.deepEqual(r.nodes[0].mergedData, { members: [{ id: h, dx: 1, dy: 2 }], internalConnections: [{ from: h, to: m, separator: true }],
      externalLinks: [{ memberId: h, externalId: d }], preExistingExternalIds: [d] });
    assert.deepEqual(r.connections, [{ from: m, to: d }]);
  });
});

test('the thumbnail', async (t) => {
  const { get, bridge, page } = bpPage();
  const Thumb = get('ThumbnailGenerator');
  const drawn = [];
  const answer = { type: 'image/png', bytes: PNG };
  page.run('ThumbnailGenerator').createCanvas = (w, h) => {
    const { canvas, ctx } = recordingCanvas(w, h);
    drawn.push(ctx);
    canvas.toBlob = (cb) => cb(new Blob([answer.bytes], { type: answer.type }));
    return canvas;
  };

  await t.test('the fit: one node r 40 at scale 1 in the middle; a wide blueprint shrinks to the padded width', () => {
    assert.deepEqual(plainOf(Thumb.fitView([{ x: 50, y: -30, radius: 40 }])), { scale: 1, offsetX: 350, offsetY: 255 });
    const wide = plainOf(Thumb.fitView([{ x: 0, y: 0 }, { x: 1960, y: 0 }]));
    assert.equal(wide.scale, 800 / (1.2 * 2040));
    assert.equal(wide.offsetX + 980 * wide.scale, 400);
    assert.deepEqual(plainOf(Thumb.fitView([{ x: NaN, y: 0 }])), { scale: 1, offsetX: 0, offsetY: 0 });
  });

  await t.test('a PNG from the canvas goes through the encoder; a WebP blob is kept; no visible node gives none', async () => {
    const graph = { nodes: [{ hexId: 'A', x: 0, y: 0, text: '名字', imagePath: 'images/a.png' }, { hexId: 'B', x: 9, y: 9, mergedInto: 'A' }],
      connections: [] };
    const webp = Buffer.from(await Thumb.generate(graph), 'base64');
    assert.equal(webp.subarray(0, 4).toString(), 'RIFF');
    assert.equal(webp.subarray(8, 12).toString(), 'WEBP');
    assert.deepEqual(webp.subarray(12), PNG);
    const ctx = drawn.at(-2);
    assert.equal(ctx.canvas.width, 800);
    assert.equal(ctx.canvas.height, 450);
    assert.ok(fills(ctx).length > 0, 'a frame was drawn');
    assert.equal(ctx.ops.some((o) => o.op === 'fillText' || o.op === 'drawImage'), false, 'no names, no pictures');

    answer.type = 'image/webp';
    answer.bytes = Buffer.from('RIFF0000WEBPVP8 ');
    const calls = bridge.count('zq_encode_webp');
    assert.equal(Buffer.from(await Thumb.generate(graph), 'base64').toString(), 'RIFF0000WEBPVP8 ');
    assert.equal(bridge.count('zq_encode_webp'), calls, 'a WebP blob is used as it is');

    assert.equal(await Thumb.generate({ nodes: [{ hexId: 'B', x: 0, y: 0, mergedInto: 'A' }] }), null);
    bridge.failNext('zq_encode_webp', '不是 PNG');
    answer.type = 'image/png';
    assert.equal(await Thumb.generate(graph), null, 'a failed encoding gives none');
  });
});

// ---------------------------------------------------------------------------
// The controller's blueprint methods
// ---------------------------------------------------------------------------

async function blueprintApp(files = seededFiles()) {
  const h = await startController({ files, scripts: BP_SCRIPTS });
  h.page.run('ThumbnailGenerator').createCanvas = (w, hgt) => {
    const { canvas } = recordingCanvas(w, hgt);
    canvas.toBlob = (cb) => cb(new Blob([PNG], { type: 'image/png' }));
    return canvas;
  };
  return h;
}

const changes = (h) => plainOf(h.ui.emitted('blueprints:changed'));

// Saves nodes 1 and 2 of the small document as a blueprint and lets its thumbnail finish.
async function savedBlueprint(h, meta = { name: '样板' }) {
  h.app.selectNodes([1, 2]);
  const r = plainOf(await h.app.saveAsBlueprint(meta));
  await h.advance(0);
  await h.app._blueprintThumbJob;
  await settle();
  return r;
}

test('saving the selection and inserting a blueprint', async (t) => {
  await t.test('saving: hex ids, the document with hex-id connections, then the thumbnail in the background', async () => {
    const h = await blueprintApp();
    assert.deepEqual(plainOf(await h.app.saveAsBlueprint({ name: 'x' })), { ok: false, reason: 'no-selection' });
    h.app.selectNodes([1, 2]);
    const r = plainOf(await h.app.saveAsBlueprint({ name: '样板', tags: 'a, b' }));
    assert.deepEqual(Object.keys(r), ['ok', 'id', 'nodeCount']);
    assert.equal(r.nodeCount, 2);
    assert.equal(entryOf(h.bridge, r.id).thumbFile, null, 'listed before its thumbnail');
    assert.equal(entryOf(h.bridge, r.id).originSave, '前言');
    await h.advance(0);
    await h.app._blueprintThumbJob;
    const doc = json(h.bridge, `${r.id}.json`);
    assert.deepEqual(doc.graph.connections, [{ from: '0001', to: '0002' }]);
    assert.deepEqual(doc.meta.tags, ['a', 'b']);
    assert.deepEqual(changes(h), [{ reason: 'created', id: r.id }, { reason: 'thumb', id: r.id }]);
    assert.equal(entryOf(h.bridge, r.id).thumbFile, `${r.id}.webp`);
    assert.equal(h.bridge.files.get(h.bridge.path(`${LIB}/${r.id}.webp`)).subarray(8, 12).toString(), 'WEBP');
  });

  await t.test('inserting twice: two selected copies at the canvas centre; one undo removes only the last', async () => {
    const h = await blueprintApp();
    const { id } = await savedBlueprint(h);
    const ids = () => plainOf(h.app.graphStore.nodes.map((n) => n.id));
    const before = ids();
    const first = plainOf(await h.app.mergeLocalBlueprintToCurrent(id));
    assert.deepEqual(first, { ok: true, addedNodes: 2, addedConnections: 1 });
    const afterFirst = ids();
    const firstNew = afterFirst.filter((x) => !before.includes(x));
    assert.deepEqual(plainOf(h.app.viewState.selectedNodeIds), [...firstNew].sort((a, b) => a - b));
    assert.equal(h.app.viewState.selectedConnectionKeys.size, 0);
    // the view of the small document: offset (100, 50), scale 0.5; the canvas is 1280 × 800
    const added = h.app.graphStore.nodes.filter((n) => firstNew.includes(n.id));
    const box = [Math.min(...added.map((n) => n.x - n.radius)), Math.max(...added.map((n) => n.x + n.radius))];
    assert.equal((box[0] + box[1]) / 2, (640 - 100) / 0.5);
    assert.equal(added[0].y, (400 - 50) / 0.5);
    assert.deepEqual(plainOf(added.map((n) => n.hexId)), ['0004', '0005'], 'new hex ids, unique in this graph');

    await h.app.mergeLocalBlueprintToCurrent(id);
    assert.equal(ids().length, before.length + 4);
    h.app.undo();
    assert.deepEqual(ids(), afterFirst);
  });

  await t.test('the whole save starts once the insertion is drawn, or after 100 ms without frames', async () => {
    for (const frames of [true, false]) {
      const h = await blueprintApp();
      const { id } = await savedBlueprint(h);
      await h.idle();
      const saved = () => JSON.parse(h.bridge.text('main.json')).nodes.length;
      const before = saved();
      await h.app.mergeLocalBlueprintToCurrent(id);
      assert.equal(h.app._saveRunning, null, 'not started while the insertion is drawn');
      if (frames) {
        h.frames.runFrame();
        await h.advance(0);
      } else {
        await h.advance(99);
        assert.equal(h.app._saveRunning, null);
        await h.advance(1);
      }
      await h.idle();
      assert.equal(saved(), before + 2, frames ? 'after the frame' : 'after 100 ms');
    }
  });

  await t.test('with the canvas hidden the blueprint lands 200 to the right of the content; failures', async () => {
    const h = await blueprintApp();
    const { id } = await savedBlueprint(h);
    h.app.renderer.canvas.width = 0;
    await h.app.mergeLocalBlueprintToCurrent(id);
    const added = h.app.graphStore.nodes.slice(-2);
    assert.equal(Math.min(...added.map((n) => n.x - n.radius)), 400 + 40 + 200);
    assert.deepEqual(plainOf(await h.app.mergeLocalBlueprintToCurrent('bp_none')), { ok: false, reason: 'not-found' });
    h.bridge.write(`${LIB}/${id}.json`, JSON.stringify({ version: 1, meta: {}, graph: { nodes: [{ x: 1 }] } }));
    const count = h.app.graphStore.nodes.length;
    assert.deepEqual(plainOf(await h.app.mergeLocalBlueprintToCurrent(id)), { ok: false, reason: 'no-nodes' });
    assert.equal(h.app.graphStore.nodes.length, count);
  });
});

test('renaming, meta, restoring and deleting', async (t) => {
  await t.test('names and tags', async () => {
    const h = await blueprintApp();
    const { id } = await savedBlueprint(h);
    assert.deepEqual(plainOf(await h.app.renameBlueprint(id, '   ')), { ok: false, reason: 'empty-name' });
    assert.equal(entryOf(h.bridge, id).name, '样板');
    const eleven = Array.from({ length: 11 }, (_, i) => `t${i}`).join(',');
    const cases = [
      ['a, b, a', ['a', 'b']],
      [eleven, eleven.split(',').slice(0, 10)],
      ['甲，乙', ['甲，乙']],
      [' ,, x ,', ['x']],
    ];
    for (const [text, tags] of cases) {
      const r = plainOf(await h.app.updateBlueprintMeta(id, { tags: text }));
      assert.deepEqual(r.meta.tags, tags, text);
      assert.deepEqual(entryOf(h.bridge, id).tags, tags, text);
    }
    const r = plainOf(await h.app.updateBlueprintMeta(id, { name: ' 新名 ', description: ' '.repeat(3) + 'd'.repeat(300) }));
    assert.equal(r.meta.name, '新名');
    assert.equal(r.meta.description, ' '.repeat(3) + 'd'.repeat(197));
    assert.deepEqual(plainOf(await h.app.updateBlueprintMeta(id, { name: '' })), { ok: false, reason: 'empty-name' });
    assert.deepEqual(plainOf(await h.app.renameBlueprint(id, ' 改 ')).ok, true);
    assert.equal(entryOf(h.bridge, id).name, '改');
    assert.deepEqual(changes(h).slice(2).map((c) => c.reason), ['meta', 'meta', 'meta', 'meta', 'meta', 'renamed']);
  });

  await t.test('restoring twice returns to where the user was', async () => {
    const h = await blueprintApp();
    const { id } = await savedBlueprint(h);
    assert.deepEqual(plainOf(await h.app.restoreBlueprintPrev(id)), { ok: false, reason: 'no-prev' });
    const original = json(h.bridge, `${id}.json`).graph;
    await h.app.blueprintStore.writeGraph(id, graphOf(3));
    const edited = json(h.bridge, `${id}.json`).graph;
    assert.deepEqual(plainOf(await h.app.restoreBlueprintPrev(id)), { ok: true });
    assert.deepEqual(json(h.bridge, `${id}.json`).graph, original);
    await h.app.restoreBlueprintPrev(id);
    assert.deepEqual(json(h.bridge, `${id}.json`).graph, edited);
    assert.equal(json(h.bridge, `${id}.json`).meta.name, '样板', 'the name is not restored');
  });

  await t.test('deleting: a cloud copy already gone is no failure; other cloud failures never stop the local delete', async () => {
    const cases = [
      [{ ok: false, error: 'NOT_FOUND', httpStatus: 404 }, []],
      [{ ok: true }, []],
      [{ ok: false, error: 'HTTP_500', httpStatus: 500 }, [{ target: 'cloud', reason: 'HTTP_500', httpStatus: 500 }]],
      ['throw', [{ target: 'cloud', reason: 'UNKNOWN', httpStatus: 0 }]],
    ];
    for (const [answer, failed] of cases) {
      const h = await blueprintApp();
      const { id } = await savedBlueprint(h);
      await h.app.blueprintStore.setCloudMeta(id, { cloudId: 'c-1' });
      const asked = [];
      h.app._blueprintCloudClient = { blueprintDelete: async (cid) => {
        asked.push(cid);
        if (answer === 'throw') throw new Error('网络断了');
        return answer;
      } };
      assert.deepEqual(plainOf(await h.app.deleteBlueprint(id)), { ok: true, failed }, JSON.stringify(answer));
      assert.deepEqual(asked, ['c-1']);
      assert.equal(entryOf(h.bridge, id), undefined);
      assert.equal(h.bridge.has(`${LIB}/${id}.json`), false);
      assert.equal(changes(h).at(-1).reason, 'deleted');
    }
  });
});

test('exporting and importing package files', async (t) => {
  await t.test('through the save dialog, with the name made safe; a cancel', async () => {
    const h = await blueprintApp();
    const { id } = await savedBlueprint(h, { name: 'a/b:c' });
    h.bridge.dialog.save.push('/home/tester/Desktop/a_b_c.zqbp', null);
    const r = plainOf(await h.app.exportBlueprint(id));
    assert.deepEqual(r, { ok: true, path: '/home/tester/Desktop/a_b_c.zqbp' });
    assert.equal(h.bridge.host.saveDialogs[0].defaultName, 'a_b_c.zqbp');
    assert.equal(JSON.parse(h.bridge.text(r.path)).zqbp, 1);
    assert.equal(JSON.parse(h.bridge.text('manifest.json')).lastExportDir, '/home/tester/Desktop');
    assert.deepEqual(plainOf(await h.app.exportBlueprint(id)), { canceled: true });
    assert.deepEqual(h.bridge.host.saveDialogs[1].defaultDir, '/home/tester/Desktop');
    assert.deepEqual(plainOf(await h.app.exportBlueprint('bp_none')), { ok: false, reason: 'not-found' });
  });

  await t.test('straight into the export folder the user chose, with a free name', async () => {
    const h = await blueprintApp();
    const { id } = await savedBlueprint(h);
    const dir = '/home/tester/Exports';
    h.bridge.write(`${dir}/样板.zqbp`, 'old');
    h.bridge.dialog.folder.push(dir);
    await h.app.chooseDefaultExportDir();
    assert.deepEqual(plainOf(await h.app.exportBlueprint(id)), { ok: true, path: `${dir}/样板 (2).zqbp` });
    assert.equal(h.bridge.text(`${dir}/样板.zqbp`), 'old');
    assert.equal(h.bridge.host.saveDialogs.length, 0);
  });

  await t.test('importing: an entry marked imported; a file that is no package adds nothing', async () => {
    const h = await blueprintApp();
    const { id } = await savedBlueprint(h);
    h.bridge.dialog.save.push('/home/tester/x.zqbp');
    await h.app.exportBlueprint(id);
    h.bridge.write('/home/tester/plain.txt', 'just text');
    h.bridge.dialog.open.push('/home/tester/x.zqbp', '/home/tester/plain.txt', null);
    const r = plainOf(await h.app.importBlueprint());
    assert.equal(r.ok, true);
    assert.equal(r.entry.source, 'imported');
    assert.notEqual(r.entry.id, id);
    assert.equal(r.entry.thumbFile, `${r.entry.id}.webp`);
    assert.equal(r.entry.name, '样板');
    const bad = plainOf(await h.app.importBlueprint());
    assert.equal(bad.ok, false);
    assert.match(bad.reason, /^蓝图包损坏: /);
    assert.match(h.console.text(), /\[蓝图导入\] 导入失败/);
    assert.deepEqual(plainOf(await h.app.importBlueprint()), { canceled: true });
    assert.equal(index(h.bridge).blueprints.length, 2);
    assert.deepEqual(changes(h).at(-1), { reason: 'imported', id: r.entry.id });
  });
});

test('cloud copies', async (t) => {
  const signIn = (h) => h.app.setBackendConfig({ account: { uid: 'u1', token: 'tok-1', email: 'a@example.org', phone: '', nickname: '甲' } });

  await t.test('signed out: NEED_LOGIN with the action and no request', async () => {
    const h = await blueprintApp();
    const { id } = await savedBlueprint(h);
    const asked = [];
    h.app._blueprintCloudClient = new Proxy({}, { get: (_, name) => async () => { asked.push(name); return { ok: true }; } });
    const cases = [
      [() => h.app.uploadBlueprint(id), '上传蓝图'], [() => h.app.updateCloudBlueprint(id), '更新云端蓝图'],
      [() => h.app.downloadCloudBlueprint('c1', 1), '下载云端蓝图'], [() => h.app.deleteCloudBlueprint('c1'), '删除云端蓝图'],
    ];
    for (const [call, action] of cases) assert.deepEqual(plainOf(await call()), { ok: false, reason: 'NEED_LOGIN', action });
    assert.deepEqual(asked, []);
  });

  await t.test('upload, update and download: progress, the link in the index, the cloud id in the meta', async () => {
    const h = await blueprintApp();
    const { id } = await savedBlueprint(h);
    signIn(h);
    const sent = [];
    let updateAnswer = { ok: false, error: 'NOT_FOUND', httpStatus: 404 };
    h.app._blueprintCloudClient = {
      blueprintCreate: async (blob, name, opts) => {
        sent.push([name, blob.type, Buffer.from(await blob.arrayBuffer()).toString('utf8')]);
        opts.onProgress(30, 100);
        opts.onProgress(100, 100);
        return { ok: true, id: 'cloud-7', createdAt: 1 };
      },
      blueprintUpdate: async (cloudId) => (cloudId === 'cloud-7' ? updateAnswer : { ok: false, error: 'BAD' }),
      blueprintDownload: async () => ({ ok: true, blob: new Blob([Buffer.from(sent[0][2])]) }),
    };
    const progress = [];
    assert.deepEqual(plainOf(await h.app.uploadBlueprint(id, (p) => progress.push(p))), { ok: true, cloudId: 'cloud-7' });
    assert.deepEqual(progress, [2, 10, 36, 95, 100]);
    assert.equal(sent[0][0], '样板.zqbp');
    assert.equal(sent[0][1], 'application/octet-stream');
    assert.equal(JSON.parse(JSON.parse(sent[0][2]).document).meta.id, id, 'the package of this blueprint');
    assert.deepEqual([entryOf(h.bridge, id).cloudId, entryOf(h.bridge, id).cloudVersion], ['cloud-7', 1]);

    assert.deepEqual(plainOf(await h.app.updateCloudBlueprint(id)), { ok: false, reason: 'cloud-deleted', httpStatus: 404 });
    assert.equal(entryOf(h.bridge, id).cloudId, 'cloud-7', 'the link stays');
    updateAnswer = { ok: true, version: 3 };
    assert.deepEqual(plainOf(await h.app.updateCloudBlueprint(id)), { ok: true, version: 3 });
    assert.equal(entryOf(h.bridge, id).cloudVersion, 3);

    const down = plainOf(await h.app.downloadCloudBlueprint('cloud-7', 3));
    assert.equal(down.ok, true);
    const e = entryOf(h.bridge, down.id);
    assert.deepEqual([e.source, e.cloudId, e.cloudVersion], ['imported', 'cloud-7', 3]);
    assert.equal(json(h.bridge, `${down.id}.json`).meta.cloudId, 'cloud-7');
    assert.deepEqual(changes(h).slice(-3).map((c) => c.reason), ['uploaded', 'updated', 'downloaded']);

    const other = await savedBlueprint(h, { name: '未传' });
    assert.deepEqual(plainOf(await h.app.updateCloudBlueprint(other.id)), { ok: false, reason: 'not-uploaded' });
  });

  await t.test('the merged list: nothing asked with the switch off; the sync states with it on', async () => {
    const h = await blueprintApp();
    const a = await savedBlueprint(h, { name: 'a' });
    const b = await savedBlueprint(h, { name: 'b' });
    const c = await savedBlueprint(h, { name: 'c' });
    await savedBlueprint(h, { name: 'd' });
    signIn(h);
    const store = h.app.blueprintStore;
    await store.setCloudMeta(a.id, { cloudId: 'ca', cloudUploadedAt: 1 });              // changed since: pending
    await store.setCloudMeta(b.id, { cloudId: 'cb', cloudUploadedAt: Date.now() + 1e6 }); // synced
    await store.setCloudMeta(c.id, { cloudId: 'gone', cloudUploadedAt: 1 });            // not in the list
    let list = { ok: true, blueprints: [{ id: 'ca', updatedAt: 5 }, { id: 'cb', updatedAt: 6 },
      { id: 'only', title: '', updatedAt: 1, version: 4, hasThumb: 1 }] };
    let asked = 0;
    h.app._blueprintCloudClient = { blueprintList: async () => { asked++; return list; } };
    const states = async () => Object.fromEntries(plainOf(await h.app.listBlueprintsMerged()).map((i) => [i.name, i.syncState]));

    assert.deepEqual(await states(), { a: 'not-uploaded', b: 'not-uploaded', c: 'not-uploaded', d: 'not-uploaded' });
    assert.equal(asked, 0, 'the switch is off: no request even when signed in');

    h.page.run('CLOUD_BLUEPRINT_ENABLED = true');
    assert.deepEqual(await states(), { a: 'pending', b: 'synced', c: 'cloudDeleted', d: 'not-uploaded', 未命名蓝图: 'cloudOnly' });
    const only = plainOf(await h.app.listBlueprintsMerged()).find((i) => i.cloudOnly);
    assert.deepEqual([only.id, only.cloudId, only.cloudVersion, only.hasThumb], ['only', 'only', 4, true]);
    assert.deepEqual(plainOf(await h.app.searchBlueprintsMerged(' B ')).map((i) => i.name), ['b']);

    list = { ok: false, error: 'TIMEOUT' };
    assert.deepEqual(await states(), { a: 'synced', b: 'synced', c: 'synced', d: 'not-uploaded' },
      'an unknown cloud list never declares a blueprint deleted');
  });
});

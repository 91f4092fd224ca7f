// The render pipeline (the controller's render request, render data and
// culling) and the bitmap cache, on a graph store with a recording canvas.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadCanvasPage, recordingCanvas, manualClock, strokes, texts, fills, discsOf } from './canvas-fixtures.mjs';
import { plain } from './graph-fixtures.mjs';

const eq = (actual, expected, message) => assert.deepEqual(plain(actual), plain(expected), message);

function setup({ width = 1000, height = 800, view = { scale: 1, offsetX: 0, offsetY: 0 } } = {}) {
  const { page, frames } = loadCanvasPage();
  const GraphStore = page.get('GraphStore');
  const CanvasRenderer = page.get('CanvasRenderer');
  const RenderPipeline = page.get('RenderPipeline');
  const main = recordingCanvas(width, height);
  const sel = recordingCanvas(width, height);
  const clock = manualClock();
  // the controller's fields that the pipeline reads
  const host = Object.assign(Object.create(RenderPipeline), {
    renderer: new CanvasRenderer(main.canvas, sel.canvas),
    graphStore: new GraphStore(),
    viewState: {
      ...view, selectedNodeIds: new Set(), selectedConnectionKeys: new Set(), hoveredNodeId: null, selectionBox: null,
      backgroundColor: '#424242', nodeColor: '#FF7EAA', connectionColor: '#ffffff', selectionColor: '#079AED',
      fontColor: '#ffffff', connectedLineColor: '#FFFFFF', connectedNodeOutlineColor: '#888888', lastSelectedColor: '#FF8C00',
      fontSize: 14, nameDisplayChars: 0,
    },
    lastSelectedNodeId: null, nameHighlights: new Map(), noteHighlights: new Set(), _aiHighlightIds: new Set(),
    _pulseHighlightId: null, _pulseHighlightPhase: 0, _tempUnmergedNodes: new Set(), _layoutExtraEdgeKeys: new Set(),
    connectingMode: false, connectingStartId: null, _connectTempTo: null, _pendingNode: null,
    backgroundType: 'none', showCoordinateSystem: false, showNoteHalo: true, nodeStyle: 'classic',
  });
  host.renderer._now = clock.now;
  host._initRenderPipeline();
  let built = 0;
  const build = host._buildRenderData;
  host._buildRenderData = function counted() {
    built++;
    return build.call(this);
  };
  host.graphStore.on('change', () => host.requestRender());
  return { page, host, frames, clock, ctx: main.ctx, selCtx: sel.ctx, store: host.graphStore, built: () => built };
}

test('render requests: one frame per burst, none at rest', async (t) => {
  await t.test('ten graph changes within one display frame produce one frame', () => {
    const { frames, store, built, ctx } = setup();
    for (let i = 0; i < 10; i++) store.addNode({ text: `n${i}`, x: i * 100, y: 0 });
    assert.equal(frames.pending(), 1);
    assert.equal(frames.runFrame(), 1);
    assert.equal(built(), 1);
    assert.equal(texts(ctx).length, 10);
    assert.equal(frames.pending(), 0, 'nothing moves: no further frame');
  });

  await t.test('ring-only frames reuse the data; a change arriving meanwhile is drawn in that very frame', () => {
    const { host, frames, store, built, ctx, clock } = setup();
    const a = store.addNode({ text: '甲', x: 0, y: 0 });
    frames.runFrame();
    host.viewState.hoveredNodeId = a.id;
    host.requestRender();
    frames.runFrame();
    assert.equal(built(), 2);
    assert.equal(frames.pending(), 1, 'the hover transition continues by itself');
    clock.advance(100);
    frames.runFrame();
    assert.equal(built(), 2, 'a ring-only frame rebuilds nothing');
    assert.equal(frames.pending(), 1);
    store.updateNodeText(a.id, '乙');
    ctx.ops.length = 0;
    frames.runFrame();
    assert.equal(built(), 3);
    eq(texts(ctx), ['乙']);
    clock.advance(300);
    frames.runFrame();
    assert.equal(frames.pending(), 0, 'the transition is over: the canvas rests');
  });

  await t.test('the selection overlay follows the view state', () => {
    const { host, frames, selCtx } = setup({ view: { scale: 2, offsetX: 10, offsetY: 0 } });
    host.viewState.selectionBox = { x: 0, y: 0, width: 10, height: 5 };
    host.requestRender();
    frames.runFrame();
    eq(selCtx.ops.find((o) => o.op === 'fillRect').args, [10, 0, 20, 10]);
  });

  await t.test('an auto-size animation keeps requesting full frames until the radii arrive', () => {
    const { host, frames, store } = setup();
    store.setSizeConfig({ autoSizeEnabled: true });
    const a = store.addNode({ x: 0, y: 0 });
    const b = store.addNode({ x: 100, y: 0 });
    store.addConnection(a.id, b.id);
    store.recalculateRadii();
    host.requestRender();
    let n = 0;
    while (frames.runFrame() && n < 500) n++;
    assert.ok(n > 5 && n < 500, `${n} frames`);
    assert.equal(a.radius, a.targetRadius);
  });
});

test('the scene revision: only pans, zooms, hover and the selection box keep what lies under the nodes', () => {
  const { host, frames, store } = setup();
  store.addNode({ text: '甲', x: 0, y: 0 });
  frames.runFrame();
  const revision = () => host._lastRenderData.sceneRevision;
  let last = revision();
  assert.ok(Number.isInteger(last));
  const cases = [
    [{ offsetX: 5, offsetY: -3 }, false],
    [{ scale: 2 }, false],
    [{ hoveredNodeId: 1, hoveredConnectionId: null }, false],
    [{ selectionBox: { x: 0, y: 0, width: 1, height: 1 }, isSelecting: true }, false],
    [{ offsetX: 6, selectedNodeIds: new Set([1]) }, true],
    [{ connectionColor: '#123456' }, true],
    [{}, true],
    [undefined, true],
    [{ nodes: [] }, true],
  ];
  for (const [changes, changed] of cases) {
    host.requestRender(changes);
    frames.runFrame();
    assert.equal(revision() !== last, changed, JSON.stringify(changes));
    last = revision();
  }
  // a view request in the same display frame as a graph change does not hide it
  store.addNode({ text: '乙', x: 10, y: 0 });
  host.requestRender({ offsetX: 1 });
  frames.runFrame();
  assert.notEqual(revision(), last);
});

test('culling to the viewport', async (t) => {
  await t.test('margins: max(2r, r + 48) around nodes, the bounding box for connections', () => {
    const { frames, store, host } = setup({ view: { scale: 1, offsetX: 0, offsetY: 0 } });
    // visible world rectangle: x 0..1000, y 0..800
    const cases = [
      ['centre 20 left of the view', -20, 400, 40, true],
      ['just within r + 48', -88, 400, 40, true],
      ['just outside r + 48', -88.5, 400, 40, false],
      ['large node, 2r', -299, 400, 150, true],
      ['large node beyond 2r', -301, 400, 150, false],
      ['far below', 500, 900, 40, false],
    ];
    const ids = new Map();
    for (const [name, x, y, radius] of cases) ids.set(store.addNode({ text: name, x, y, radius }).id, name);
    const p = store.addNode({ text: 'p', x: -2000, y: -2000 });
    const q = store.addNode({ text: 'q', x: 3000, y: 3000 });
    const r = store.addNode({ text: 'r', x: -2000, y: 100 });
    const s = store.addNode({ text: 's', x: -1500, y: 700 });
    store.addConnection(p.id, q.id);
    store.addConnection(r.id, s.id);
    frames.runFrame();
    const data = host._lastRenderData;
    eq(data.nodes.map((n) => ids.get(n.id)).filter(Boolean).sort(),
      cases.filter((c) => c[4]).map((c) => c[0]).sort());
    assert.equal(data.connections.length, 1, 'the diagonal through the view stays, the line left of it goes');
    eq([data.connections[0].from.id, data.connections[0].to.id], [p.id, q.id]);
  });

  await t.test('ornaments that reach further than the margin keep their node', () => {
    const { frames, store, host } = setup();
    const link = store.addNode({ text: 'link', x: -100, y: 400, link: { type: 'url', value: 'https://example.org' } });
    const plain = store.addNode({ text: 'plain', x: -100, y: 450 });
    frames.runFrame();
    const drawn = host._lastRenderData.nodes.map((n) => n.id);
    assert.ok(drawn.includes(link.id) && !drawn.includes(plain.id));
  });

  await t.test('no culling without a canvas size', () => {
    const { frames, store, host } = setup({ width: 0, height: 0 });
    store.addNode({ x: 1e6, y: 1e6 });
    frames.runFrame();
    assert.equal(host._lastRenderData.nodes.length, 1);
  });
});

test('render data marks', async (t) => {
  await t.test('selecting a node outlines its neighbours and brightens the lines to them; separators never', () => {
    const { host, frames, store, ctx } = setup();
    const a = store.addNode({ text: 'a', x: 100, y: 100 });
    const b = store.addNode({ text: 'b', x: 300, y: 100 });
    const c = store.addNode({ text: 'c', x: 100, y: 300 });
    const d = store.addNode({ text: 'd', x: 500, y: 500 });
    store.addConnection(a.id, b.id);
    const sep = store.addConnection(a.id, c.id);
    store.toggleSeparator(sep.id);
    store.addConnection(b.id, d.id);
    host.viewState.selectedNodeIds = new Set([a.id]);
    host.lastSelectedNodeId = a.id;
    host.requestRender();
    ctx.ops.length = 0;
    frames.runFrame();
    const data = host._lastRenderData;
    const byText = Object.fromEntries(data.nodes.map((n) => [n.text, n]));
    eq(['a', 'b', 'c', 'd'].map((k) => [byText[k].selected, byText[k].connected]),
      [[true, false], [false, true], [false, false], [false, false]]);
    assert.equal(byText.a.isLastSelected, true);
    eq(data.connections.map((x) => [x.connected, x.separator]), [[true, false], [false, true], [false, false]]);
    const lines = strokes(ctx).filter((s) => s.path.length === 2 && s.path[1].op === 'lineTo').map((s) => s.strokeStyle);
    eq(lines, ['#ffffff', '#FFFFFF', '#CC7A00'], 'plain, brightened, separator');
    assert.equal(strokes(ctx).filter((s) => s.strokeStyle === '#888888').length, 1, 'one neighbour outline');
  });

  await t.test('node items carry the slot, note flag, highlights and pulse; never the note text', () => {
    const { host, frames, store } = setup();
    const a = store.addNode({ text: 'a', x: 100, y: 100, note: '  \n ' });
    const b = store.addNode({ text: 'b', x: 200, y: 100, note: '笔记' });
    store.setQuickCaptureSlot(2, b.id);
    host.nameHighlights.set(a.id, { start: 0, length: 1 });
    host.noteHighlights.add(b.id);
    host._aiHighlightIds.add(a.id);
    host._pulseHighlightId = b.id;
    host._pulseHighlightPhase = 0.4;
    const key = `${Math.min(a.id, b.id)}_${Math.max(a.id, b.id)}`;
    store.addConnection(a.id, b.id);
    host._layoutExtraEdgeKeys.add(key);
    host.viewState.selectedConnectionKeys.add(key);
    frames.runFrame();
    const [ia, ib] = host._lastRenderData.nodes;
    eq([ia.hasNote, ib.hasNote, ia.quickCaptureSlot, ib.quickCaptureSlot], [false, true, null, 3]);
    eq([ia.highlightName, ib.highlightNote, ia.aiHighlight, ia.pulseHighlight, ib.pulseHighlight],
      [{ start: 0, length: 1 }, true, true, 0, 0.4]);
    assert.ok(!('note' in ia));
    eq(host._lastRenderData.connections.map((c) => [c.selected, c.extraEdge]), [[true, true]]);
  });

  await t.test('frame fields come from the view state and the settings', () => {
    const { host, frames } = setup();
    Object.assign(host, { backgroundType: 'halo', showCoordinateSystem: true, showNoteHalo: false, nodeStyle: 'sparkle' });
    Object.assign(host.viewState, { fontSize: 20, nameDisplayChars: 6, fontColor: '#123456' });
    host.requestRender();
    frames.runFrame();
    const d = host._lastRenderData;
    eq([d.fontSize, d.nameDisplayChars, d.background, d.noteHalo, d.nodeStyle, d.colors.fontColor],
      [20, 6, { type: 'halo', showCoord: true }, false, 'sparkle', '#123456']);
    assert.equal(Object.keys(d.colors).length, 8);
  });

  await t.test('connecting mode and the pending node', () => {
    const { host, frames, store, ctx } = setup();
    store.setSizeConfig({ nodeSize: 60, nodeColor: '#00FF00' });
    const a = store.addNode({ text: 'a', x: 100, y: 100 });
    Object.assign(host, { connectingMode: true, connectingStartId: a.id });
    host._pendingNode = { data: { text: '新', imageAspect: 2 }, x: 400, y: 300 };
    host.requestRender();
    frames.runFrame();
    const d = host._lastRenderData;
    eq(d.tempConnection, { from: { x: 100, y: 100 }, to: { x: 100, y: 100 } }, 'the start itself before the pointer moved');
    eq(d.pendingNode, { x: 400, y: 300, radius: 30, color: '#00FF00', text: '新', imageAspect: 2 });
    host._connectTempTo = { x: 250, y: 260 };
    host.requestRender();
    frames.runFrame();
    eq(host._lastRenderData.tempConnection.to, { x: 250, y: 260 });
    assert.ok(strokes(ctx).some((s) => s.dash.join() === '5,5'));
  });
});

test('temporary expansion of a merged node', async (t) => {
  const merged = () => {
    const env = setup();
    const { store } = env;
    const M = store.addNode({ text: 'M', x: 100, y: 100 });
    const m1 = store.addNode({ text: 'm1', x: 200, y: 100 });
    const m2 = store.addNode({ text: 'm2', x: 200, y: 200 });
    const X = store.addNode({ text: 'X', x: 600, y: 100 });
    store.addConnection(m1.id, m2.id);
    store.addConnection(m2.id, X.id);
    store.mergeNodes([m1.id, m2.id], M.id);
    env.host._tempUnmergedNodes.add(M.id);
    return { ...env, M, m1, m2, X };
  };
  const ends = (data) => data.connections.map((c) => `${c.from.x},${c.from.y}-${c.to.x},${c.to.y}`).sort();

  await t.test('members are drawn dimmed at their places; the member–X line replaces M–X', () => {
    const { host, frames, M, m1, m2, X, ctx } = merged();
    frames.runFrame();
    const data = host._lastRenderData;
    eq(data.nodes.map((n) => [n.text, n.x, n.y, n._tempUnmergedDim]),
      [['M', 100, 100, false], ['X', 600, 100, false], ['m1', 200, 100, true], ['m2', 200, 200, true]]);
    assert.equal(data.nodes[2].id, m1.id, 'an extra member keeps the hidden member\'s id');
    eq(ends(data), ['200,100-200,200', '200,200-600,100']);
    assert.ok(!host._lastRenderData.connections.some((c) => c.from.id === M.id && c.to.id === X.id));
    eq(fills(ctx).filter((f) => f.alpha === 0.4).flatMap(discsOf), [[200, 100, 40], [200, 200, 40]]);
    eq(data.nodes[3].id, m2.id);
  });

  await t.test('when M–X has been deleted, neither line is drawn', () => {
    const { host, frames, store, M, X } = merged();
    store.removeConnection(store.findConnectionByPair(M.id, X.id).id);
    frames.runFrame();
    eq(ends(host._lastRenderData), ['200,100-200,200']);
  });

  await t.test('without the expansion only M and its real connection are drawn', () => {
    const { host, frames, M } = merged();
    host._tempUnmergedNodes.clear();
    frames.runFrame();
    eq(host._lastRenderData.nodes.map((n) => n.text), ['M', 'X']);
    eq(ends(host._lastRenderData), ['100,100-600,100']);
    assert.ok(M.mergedData);
  });
});

test('image bitmaps load asynchronously; a placeholder is drawn meanwhile', async (t) => {
  await t.test('request on first sight, placeholder, then the bitmap with its aspect filled in', async () => {
    const { host, frames, store, ctx, page } = setup();
    const ImageCache = page.get('ImageCache');
    const loads = [];
    let release;
    host.imageCache = new ImageCache({
      loader: (p) => { loads.push(p); return new Promise((r) => { release = r; }); },
      onReady: () => host._onImageBitmapReady(),
    });
    const n = store.addNode({ text: '图', x: 300, y: 300, imagePath: 'images/a.png' });
    frames.runFrame();
    eq(loads, [], 'the boot gate holds decoding back');
    assert.ok(ctx.ops.some((o) => o.op === 'fillRect' && o.fillStyle === '#8A8A8A'));
    host.imageCache.openBootGate();
    eq(loads, ['images/a.png']);
    host.requestRender();
    frames.runFrame();
    eq(loads, ['images/a.png'], 'a path loading is not requested twice');
    release({ width: 300, height: 150 });
    await new Promise((r) => setImmediate(r));
    assert.equal(frames.pending(), 1, 'a bitmap arriving requests a frame');
    assert.equal(n.imageAspect, 2);
    ctx.ops.length = 0;
    frames.runFrame();
    eq(ctx.ops.find((o) => o.op === 'drawImage').args.slice(1), [60, 180, 480, 240]);
  });

  await t.test('a failed decode draws the failure box', async () => {
    const { host, frames, store, ctx, page } = setup();
    host.imageCache = new (page.get('ImageCache'))({ loader: async () => { throw new Error('bad'); }, onReady: () => host.requestRender() });
    host.imageCache.openBootGate();
    store.addNode({ text: '坏', x: 300, y: 300, imagePath: 'images/bad.png', imageAspect: 1 });
    frames.runFrame();
    await new Promise((r) => setImmediate(r));
    ctx.ops.length = 0;
    frames.runFrame();
    assert.ok(ctx.ops.some((o) => o.op === 'fillRect' && o.fillStyle === '#555555'));
    assert.equal(ctx.ops.find((o) => o.op === 'fillText').fillStyle, '#ff5555');
  });

  await t.test('the cache: least recently used eviction, two decodes at once, clear drops stale results', async () => {
    const { page } = setup();
    const ImageCache = page.get('ImageCache');
    const waiting = [];
    let readies = 0;
    const cache = new ImageCache({
      max: 3,
      loader: (p) => new Promise((r) => waiting.push(() => r({ p }))),
      onReady: () => { readies++; },
    });
    cache.openBootGate();
    for (const p of ['a', 'b', 'c', 'd']) cache.request(p);
    assert.equal(waiting.length, 2, 'two decodes in flight');
    const settle = async () => { while (waiting.length) { waiting.shift()(); await new Promise((r) => setImmediate(r)); } };
    await settle();
    assert.equal(readies, 4);
    assert.ok(cache.get('b') && cache.get('c') && cache.get('d'));
    assert.equal(cache.get('a'), null, 'the first decoded went out when the fourth came in');
    cache.get('b');
    cache.request('e');
    await settle();
    assert.equal(cache.get('c'), null, 'c was the least recently drawn');
    assert.ok(cache.get('b'));
    cache.request('f');
    cache.clear();
    await settle();
    assert.equal(cache.get('f'), null, 'a decode started before clear() is dropped');
    assert.equal(cache.isLoading('f'), false);
    cache.request('f');
    await settle();
    assert.ok(cache.get('f'));
    assert.equal(cache.hasFailed('f'), false);
  });

  await t.test('the loader reads under the images root and decodes by extension', async () => {
    const calls = [];
    const { page } = loadCanvasPage({
      window: { __vorelinInvoke: async (cmd, args) => { calls.push([cmd, args]); return cmd === 'zq_image_dir' ? '/pics/Vorelin_images' : 'AAEC'; } },
      atob: (s) => Buffer.from(s, 'base64').toString('latin1'),
      Blob: class { constructor(parts, opts) { this.size = parts[0].length; this.type = opts.type; } },
      createImageBitmap: async (blob) => ({ width: 2, height: 1, type: blob.type, size: blob.size }),
    });
    const host = Object.create(page.get('RenderPipeline'));
    const bmp = await host._loadImageBitmap('images/x.JPG');
    eq(bmp, { width: 2, height: 1, type: 'image/jpeg', size: 3 });
    await host._loadImageBitmap('images/y.webp');
    eq(calls, [['zq_image_dir', undefined], ['zq_read_image', { path: '/pics/Vorelin_images/images/x.JPG' }],
      ['zq_read_image', { path: '/pics/Vorelin_images/images/y.webp' }]]);
    eq(['a.png', 'b.jpeg', 'c.bmp', 'd.tiff', 'e'].map(page.get('imageMimeOf')),
      ['image/png', 'image/jpeg', 'image/bmp', 'application/octet-stream', 'application/octet-stream']);
  });
});

test('size configuration and resizing', () => {
  const { host, frames, store } = setup();
  Object.assign(host, { autoSizeEnabled: true, sizeMultiplier: 7, maxRadius: 90, animationSpeed: 0.2, nodeSize: 64 });
  host.viewState.nodeColor = '#ABCDEF';
  host._syncSizeConfigToGraph();
  eq({ ...store.sizeConfig },
    { autoSizeEnabled: true, nodeSize: 64, sizeMultiplier: 7, maxRadius: 90, animationSpeed: 0.2, nodeColor: '#ABCDEF' });
  eq(host._defaultSizeConfig(), { autoSizeEnabled: false, sizeMultiplier: 5, maxRadius: 150, animationSpeed: 0.1, nodeSize: 80 });
  host.resizeViewport(640, 480);
  // the selection overlay takes the size only while it shows a box
  eq([host.renderer.canvas.width, host.renderer.canvas.height, host.renderer.selectionCanvas.height], [640, 480, 0]);
  assert.equal(frames.pending(), 1);
});

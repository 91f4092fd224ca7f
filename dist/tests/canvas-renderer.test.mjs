// The canvas renderer, the background renderer and the node styles and rings,
// drawn into a recording 2D context.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  loadCanvasPage, recordingCanvas, manualClock, nodeItem, frameData, fills, strokes, texts, arcsOf,
  circleRadius, discsOf, round,
} from './canvas-fixtures.mjs';

const { page } = loadCanvasPage();
const CanvasRenderer = page.get('CanvasRenderer');
const BackgroundRenderer = page.get('BackgroundRenderer');
const BG_LINE_COLOR = page.get('BG_LINE_COLOR');

function renderer(options = {}, size = [800, 600]) {
  const main = recordingCanvas(...size);
  const sel = recordingCanvas(...size);
  const r = new CanvasRenderer(main.canvas, sel.canvas, options);
  const clock = manualClock();
  r._now = clock.now;
  return { r, ctx: main.ctx, selCtx: sel.ctx, clock };
}

const WORLD = (view) => [view.scale, 0, 0, view.scale, view.offsetX, view.offsetY];
const isIdentity = (m) => m.join() === '1,0,0,1,0,0';

test('a frame: fill and background in screen space, connections and bodies built in screen coordinates, the rest in world space', () => {
  const { r, ctx } = renderer();
  const view = { scale: 1, offsetX: 100, offsetY: 50 };
  r.render(frameData({
    background: { type: 'grid', showCoord: false },
    connections: [{ from: { id: 1, x: 0, y: 0 }, to: { id: 2, x: 200, y: 0 }, selected: false, connected: false, separator: false, extraEdge: false }],
    nodes: [nodeItem({ id: 1, text: '甲' })],
    tempConnection: { from: { x: 0, y: 0 }, to: { x: 50, y: 60 } },
    pendingNode: { x: 300, y: 0, radius: 40, color: '#FF7EAA', text: '待放', imageAspect: null },
  }), view);
  assert.deepEqual(ctx.ops.map((o) => o.op),
    ['fillRect', 'stroke', 'stroke', 'fill', 'fillText', 'stroke', 'fill', 'stroke', 'fillText']);
  const [bg, grid, line, body, name, temp, pendingFill, pendingStroke, pendingName] = ctx.ops;
  assert.ok(isIdentity(bg.transform) && isIdentity(grid.transform));
  assert.deepEqual(bg.args, [0, 0, 800, 600]);
  assert.equal(bg.fillStyle, '#424242');
  // grid lines fall on the world origin, crisp at half pixels, in screen pixels
  assert.deepEqual(grid.path.map((p) => p.args), [[100.5, 0], [100.5, 600], [0, 50.5], [800, 50.5]]);
  assert.equal(grid.strokeStyle, BG_LINE_COLOR);
  for (const op of [name, temp, pendingFill]) assert.deepEqual(op.transform, WORLD(view));
  // many thousand lines and discs are built faster without the view transform
  assert.ok(isIdentity(line.transform) && isIdentity(body.transform));
  assert.deepEqual(line.path.map((p) => p.args), [[100, 50], [300, 50]]);
  assert.deepEqual(ctx.ops.filter((o) => o.mixed), [], 'every path is painted under the transform it was built in');
  assert.equal(line.lineWidth, 2);
  assert.deepEqual(discsOf(body), [[100, 50, 40]]);
  assert.equal(body.fillStyle, '#4A90E2');
  assert.equal(name.text, '甲');
  assert.match(name.font, /^14px "Microsoft YaHei", "Noto Sans CJK SC"/);
  assert.deepEqual(temp.dash, [5, 5]);
  assert.equal(temp.strokeStyle, '#ffffff');
  assert.equal(pendingFill.alpha, 0.55);
  assert.deepEqual(pendingStroke.dash, [6, 4]);
  assert.equal(pendingStroke.strokeStyle, '#079AED');
  assert.equal(pendingName.text, '待放');
});

test('preview mode: only the fill, connections and node bodies (one path per colour)', () => {
  const { r, ctx } = renderer({ mode: 'preview' });
  r.render(frameData({
    background: { type: 'grid', showCoord: true },
    nodeStyle: 'vortex',
    connections: [{ from: { x: 0, y: 0 }, to: { x: 100, y: 0 }, selected: true, connected: false, separator: false, extraEdge: false }],
    nodes: [nodeItem({ coreLevel: 1, hasNote: true, link: { type: 'url', value: 'x' }, pinned: true, selected: true, aiHighlight: true, pulseHighlight: 1, highlightNote: true }),
      nodeItem({ id: 2, x: 100, connected: true, isLastSelected: true })],
    tempConnection: { from: { x: 0, y: 0 }, to: { x: 9, y: 9 } },
    pendingNode: { x: 5, y: 5, radius: 40, color: '#fff', text: 'p' },
  }), { scale: 1, offsetX: 0, offsetY: 0 });
  assert.deepEqual(ctx.ops.map((o) => o.op), ['fillRect', 'stroke', 'fill']);
  assert.equal(ctx.ops[0].fillStyle, page.get('PREVIEW_BG'));
  assert.deepEqual(discsOf(ctx.ops[2]), [[0, 0, 40], [100, 0, 40]]);
});

test('background strengths, spacing and the coordinate cross', async (t) => {
  const bg = new BackgroundRenderer();
  const draw = (type, scale, offsetX = 0, offsetY = 0, showCoord = false, size = [1000, 800]) => {
    const { ctx } = recordingCanvas(...size);
    bg.draw(ctx, { scale, offsetX, offsetY, width: size[0], height: size[1] }, { type, showCoord });
    return ctx;
  };

  await t.test('grid', () => {
    const full = draw('grid', 1, 0, 0, false, [6000, 100]);
    assert.equal(full.ops.length, 1);
    assert.equal(full.ops[0].alpha, 0.08);
    assert.equal(full.ops[0].lineWidth, 2);
    const xs = full.ops[0].path.filter((p) => p.op === 'moveTo' && p.args[1] === 0).map((p) => p.args[0]);
    assert.deepEqual(xs, [0.5, 2460.5, 4920.5]);
    assert.equal(round(draw('grid', 0.005).ops[0].alpha, 3), 0.029);
    assert.equal(draw('grid', 0.00325).ops.length, 0);
    assert.equal(draw('grid', 0.0034).ops.length, 1);
  });

  await t.test('panning by exactly one grid spacing gives the same picture', () => {
    const a = draw('grid', 0.5, 123.25, -40);
    const b = draw('grid', 0.5, 123.25 + 2460 * 0.5, -40 - 2460 * 0.5);
    assert.deepEqual(b.ops, a.ops);
  });

  await t.test('halo rings: bands of 18 px every 3600 px about the world origin', () => {
    const ctx = draw('halo', 1, 300, 200, false, [8000, 400]);
    assert.equal(ctx.ops.length, 1);
    assert.equal(ctx.ops[0].lineWidth, 18);
    assert.equal(ctx.ops[0].alpha, 0.08);
    const arcs = arcsOf(ctx.ops[0]);
    assert.deepEqual(arcs.map((a) => [a[0], a[1], a[2]]), [[300, 200, 3600], [300, 200, 7200]]);
  });

  await t.test('contour textures fade by the on-screen cell size', () => {
    const strength = (scale) => round(BackgroundRenderer.textureStrength(960 * scale), 2);
    assert.deepEqual([0.025, 0.03, 0.0458, 1, 8.33, 9.5, 10, 11].map(strength), [0, 0.24, 1, 1, 1, 0.3, 0, 0]);
    assert.equal(draw('voronoi', 0.02, 0, 0, false, [120, 90]).ops.length, 0);
    assert.equal(draw('voronoi', 10.5, 0, 0, false, [120, 90]).ops.length, 0);
  });

  await t.test('contour lines: one stroke of marching-square segments, sampled once per view', () => {
    const NoiseVoronoi = page.get('NoiseVoronoi');
    const sample = NoiseVoronoi.sample;
    let calls = 0;
    NoiseVoronoi.sample = (...a) => { calls++; return sample(...a); };
    try {
      const size = [300, 200];
      const fresh = new BackgroundRenderer();
      const once = () => {
        const { ctx } = recordingCanvas(...size);
        fresh.draw(ctx, { scale: 0.3, offsetX: 17, offsetY: -5, width: size[0], height: size[1] }, { type: 'voronoi' });
        return ctx;
      };
      const a = once();
      assert.equal(calls, (Math.ceil(300 / 6) + 1) * (Math.ceil(200 / 6) + 1));
      const b = once();
      assert.equal(calls, (Math.ceil(300 / 6) + 1) * (Math.ceil(200 / 6) + 1), 'the same view is not sampled again');
      assert.deepEqual(b.ops, a.ops);
      assert.equal(a.ops.length, 1);
      const op = a.ops[0];
      assert.equal(op.alpha, 0.08);
      assert.equal(op.lineWidth, 1);
      const pts = op.path.map((p) => p.args);
      assert.ok(pts.length > 20, 'the cell borders cross this view');
      for (const [x, y] of pts) {
        const onX = Math.abs(x / 6 - Math.round(x / 6)) < 1e-6;
        const onY = Math.abs(y / 6 - Math.round(y / 6)) < 1e-6;
        assert.ok(onX || onY, `segment end ${x},${y} lies on a square edge`);
      }
    } finally {
      NoiseVoronoi.sample = sample;
    }
  });

  await t.test('the marching-squares table', () => {
    assert.deepEqual(JSON.parse(JSON.stringify(page.get('EDGE_TABLE'))), [
      [], [[3, 0]], [[0, 1]], [[3, 1]], [[1, 2]], [[3, 0], [1, 2]], [[0, 2]], [[3, 2]],
      [[2, 3]], [[2, 0]], [[0, 1], [2, 3]], [[2, 1]], [[1, 3]], [[1, 0]], [[0, 3]], []]);
  });

  await t.test('neural net: absent below 10/115, two bands of bent links', () => {
    assert.equal(draw('neural', 0.0869).ops.length, 0);
    const ctx = draw('neural', 0.5, 0, 0);
    assert.equal(ctx.ops.length, 2);
    const [b0, b1] = ctx.ops;
    assert.equal(round(b0.alpha, 4), 0.12);
    assert.equal(round(b1.alpha, 4), round(0.12 * 0.55, 4));
    assert.equal(b0.lineWidth, 0.6);
    for (const band of ctx.ops) {
      assert.ok(band.path.some((p) => p.op === 'quadraticCurveTo'));
      assert.ok(band.path.filter((p) => p.op === 'moveTo').length <= 1600);
    }
    const again = draw('neural', 0.5, 0, 0);
    assert.deepEqual(again.ops, ctx.ops, 'no random source: the same view, the same net');
    const capped = draw('neural', 0.09, 0, 0, false, [4000, 4000]);
    assert.ok(capped.ops.every((b) => b.path.filter((p) => p.op === 'moveTo').length === 1600));
  });

  await t.test('"none" with the cross draws only the cross, until the origin is 32 px off the canvas', () => {
    const ctx = draw('none', 1, 500, 400, true);
    assert.equal(ctx.ops.length, 1);
    const [cross] = ctx.ops;
    assert.equal(cross.lineWidth, 1);
    assert.deepEqual(cross.path.map((p) => p.args), [[468, 400], [532, 400], [500, 368], [500, 432]]);
    assert.deepEqual(cross.strokeStyle.stops, [[0, 'rgba(255,255,255,0.35)'], [1, 'rgba(255,255,255,0)']]);
    assert.deepEqual(cross.strokeStyle.args, [500, 400, 0, 500, 400, 32]);
    assert.equal(draw('none', 1, -32, 400, true).ops.length, 1);
    assert.equal(draw('none', 1, -33, 400, true).ops.length, 0);
    assert.equal(draw('none', 1, 500, 833, true).ops.length, 0);
    assert.equal(draw('stars', 1, 500, 400, false).ops.length, 0);
  });
});

test('connections: colours, widths, dashes; one path per style, emphasised lines on top', () => {
  const { r, ctx } = renderer();
  const c = (x, over = {}) => ({ from: { x, y: 0 }, to: { x, y: 100 }, selected: false, connected: false, separator: false, extraEdge: false, ...over });
  r.render(frameData({
    connections: [c(0), c(1), c(2, { selected: true }), c(3, { connected: true }), c(4, { separator: true, connected: true }),
      c(5, { separator: true, selected: true }), c(6, { extraEdge: true }), c(7, { extraEdge: true, selected: true }), c(8), c(9)],
  }), { scale: 1, offsetX: 0, offsetY: 0 });
  const lines = strokes(ctx).map((s) => [s.path.length / 2, s.strokeStyle, s.lineWidth, s.dash.join(',')]);
  assert.deepEqual(lines, [
    [4, '#ffffff', 2, ''],
    [1, '#FFFFFF', 3, ''],
    [1, '#CC7A00', 1.5, '6,4'],
    [1, '#FFFFFF', 1.5, '4,4'],
    [1, '#CC7A00', 3, '6,4'],
    [1, '#FFFFFF', 3, '4,4'],
    [1, '#079AED', 4, ''],
  ]);
  // built in screen coordinates: widths and dashes follow the scale
  const half = renderer();
  half.r.render(frameData({ connections: [c(10), c(20, { separator: true })] }), { scale: 0.5, offsetX: 10, offsetY: 20 });
  assert.deepEqual(strokes(half.ctx).map((o) => [o.path.map((p) => p.args), o.lineWidth, o.dash]), [
    [[[15, 20], [15, 70]], 1, []],
    [[[20, 20], [20, 70]], 0.75, [3, 2]],
  ]);
});

test('connections reaching past the canvas are cut at its margin; long ones are stroked one by one', () => {
  // canvas 800 × 600: the cut box reaches 16 px + the widest line (4 px at scale 1) past every edge
  const { r, ctx } = renderer();
  const c = (x1, y1, x2, y2, over = {}) => ({ from: { x: x1, y: y1 }, to: { x: x2, y: y2 }, selected: false, connected: false, separator: false, extraEdge: false, ...over });
  r.render(frameData({
    connections: [
      c(10, 10, 60, 60), c(-5000, 300, 5000, 300), c(400, -3000, 400, 3000), c(-900, -900, -100, -50), c(900, 700, 2000, 700),
      c(-1005, 100, 100, 100, { separator: true }),
    ],
  }), { scale: 1, offsetX: 0, offsetY: 0 });
  const paths = strokes(ctx).map((s) => [s.path.map((p) => p.args.map((v) => Math.round(v * 1e6) / 1e6)), s.dash.join(',')]);
  assert.deepEqual(paths, [
    // the short line whole, in the batch; the two lines across the canvas cut at -20 and +20 and stroked alone;
    // the lines wholly outside left out
    [[[10, 10], [60, 60]], ''],
    [[[-20, 300], [820, 300]], ''],
    [[[400, -20], [400, 620]], ''],
    // a dashed line starts a whole number of periods (10 px) before the cut at -20, so its dashes stay where they were
    [[[-25, 100], [100, 100]], '6,4'],
  ]);
  // the cut follows the scale and the offset; without a canvas size nothing is cut
  const half = renderer();
  half.r.render(frameData({ connections: [c(0, 0, 10000, 0)] }), { scale: 0.5, offsetX: 100, offsetY: 50 });
  assert.deepEqual(strokes(half.ctx).map((s) => s.path.map((p) => p.args)), [[[100, 50], [818, 50]]]);
  const none = renderer({}, [0, 0]);
  none.r.render(frameData({ connections: [c(0, 0, 10000, 0)] }), { scale: 1, offsetX: 0, offsetY: 0 });
  assert.deepEqual(strokes(none.ctx).map((s) => s.path.map((p) => p.args)), [[[0, 0], [10000, 0]]]);
});

test('the connection layer: a pan by whole pixels shifts the last picture and paints only the strips it uncovers', async (t) => {
  const layers = [];
  const make = (options = {}) => {
    const o = renderer({ spriteCanvas: (w, h) => {
      const c = recordingCanvas(w, h);
      if (w === 800 && h === 600) layers.push(c);
      return c.canvas;
    }, ...options });
    return o;
  };
  const c = (x1, y1, x2, y2, over = {}) => ({ from: { x: x1, y: y1 }, to: { x: x2, y: y2 }, selected: false, connected: false, separator: false, extraEdge: false, ...over });
  // a thousand lines, most of them far off the canvas; across it a horizontal and a vertical line, a short one and a
  // dashed separator near the right edge that ends 10 px above the bottom strip (within the lines' reach)
  const lines = [c(-5000, 300, 5000, 300), c(400, -3000, 400, 3000), c(100, 100, 150, 150), c(790, 0, 790, 590, { separator: true })];
  while (lines.length < 1000) lines.push(c(-9000, lines.length, -8990, lines.length));
  const data = (revision, over = {}) => frameData({ connections: lines, nodes: [nodeItem({ x: 200, y: 200 })], sceneRevision: revision,
    background: { type: 'grid', showCoord: false }, ...over });
  const { r, ctx } = make();
  const ops = (c2d, ...names) => c2d.ops.filter((o) => names.includes(o.op));
  const lineStrokes = (c2d) => strokes(c2d).filter((o) => o.strokeStyle !== BG_LINE_COLOR);
  const cut = (o) => o.path.map((p) => p.args.map((v) => Math.round(v * 1e6) / 1e6));
  const frame = (view, d) => {
    ctx.ops.length = 0;
    if (layers[0]) layers[0].ctx.ops.length = 0;
    r.render(d, view);
    return layers[0] && layers[0].ctx;
  };

  await t.test('the first frame paints the whole layer and copies it under the nodes', () => {
    const layer = frame({ scale: 1, offsetX: 0, offsetY: 0 }, data(1));
    assert.equal(layers.length, 1);
    assert.deepEqual(ops(layer, 'fillRect').map((o) => o.args), [[0, 0, 800, 600]]);
    assert.equal(lineStrokes(layer).length, 4, 'the short line batched, the two long ones alone, the separator');
    assert.deepEqual(ops(ctx, 'drawImage', 'fillRect', 'stroke').map((o) => [o.op, o.args && o.args.slice(1)]),
      [['drawImage', [0, 0]]], 'nothing under the nodes is drawn on the canvas itself');
    assert.equal(ops(ctx, 'drawImage')[0].args[0], layers[0].canvas);
    assert.ok(fills(ctx).length > 0, 'the node is drawn on the canvas');
  });

  await t.test('a pan of (3, −2): the layer shifts itself, the left and bottom strips are repainted', () => {
    const layer = frame({ scale: 1, offsetX: 3, offsetY: -2 }, data(1));
    const shift = ops(layer, 'drawImage');
    assert.deepEqual(shift.map((o) => [o.args[0] === layers[0].canvas, o.args[1], o.args[2]]), [[true, 3, -2]]);
    const clips = ops(layer, 'clip').map((o) => o.path.map((p) => p.args));
    assert.deepEqual(clips, [[[0, 0, 3, 600]], [[3, 598, 797, 2]]]);
    assert.deepEqual(ops(layer, 'fillRect').map((o) => o.args), [[0, 0, 3, 600], [3, 598, 797, 2]]);
    // only the lines that reach a strip, cut to it and the lines' reach (20 px) around it: the horizontal line in the
    // left strip, the vertical one and the separator (its dashes where they were) in the bottom strip
    assert.deepEqual(lineStrokes(layer).map((o) => [cut(o), o.dash.join(',')]), [
      [[[-20, 298], [23, 298]], ''],
      [[[403, 578], [403, 620]], ''],
      [[[793, 578], [793, 588]], '6,4'],
    ]);
    assert.equal(ops(ctx, 'drawImage').length, 1);
  });

  await t.test('a shift by a fraction of a pixel, a new scene, a zoom or a resize paint the whole layer again', () => {
    for (const [what, view, d] of [
      ['fraction', { scale: 1, offsetX: 3.5, offsetY: -2 }, data(1)],
      ['revision', { scale: 1, offsetX: 3.5, offsetY: -2 }, data(2)],
      ['zoom', { scale: 1.25, offsetX: 3.5, offsetY: -2 }, data(2)],
      ['colour', { scale: 1.25, offsetX: 3.5, offsetY: -2 }, data(2, { colors: { ...frameData().colors, backgroundColor: '#101010' } })],
      ['far', { scale: 1.25, offsetX: 900.5, offsetY: -2 }, data(2)],
    ]) {
      const layer = frame(view, d);
      assert.deepEqual(ops(layer, 'fillRect').map((o) => o.args), [[0, 0, 800, 600]], what);
      assert.equal(ops(layer, 'drawImage').length, 0, what);
    }
    const layer = frame({ scale: 1.25, offsetX: 900.5, offsetY: -2 }, data(2));
    assert.equal(layer.ops.length, 0, 'nothing changed: the layer is only copied');
    assert.equal(ops(ctx, 'drawImage').length, 1);
  });

  await t.test('without the layer: few lines, fading, preview, screen-sampled textures, no revision', () => {
    const cases = [
      ['few lines', {}, data(1, { connections: lines.slice(0, 999) })],
      ['fading', {}, data(1), (x) => { x.connectionFadeEnabled = true; }],
      ['preview', { mode: 'preview' }, data(1)],
      ['contour texture', {}, data(1, { background: { type: 'voronoi', showCoord: false } })],
      ['no revision', {}, data(undefined)],
    ];
    for (const [what, options, d, setUp] of cases) {
      layers.length = 0;
      const o = make(options);
      if (setUp) setUp(o.r);
      o.r.render(d, { scale: 1, offsetX: 0, offsetY: 0 });
      assert.equal(layers.length, 0, what);
      assert.equal(ops(o.ctx, 'drawImage').length, 0, what);
      assert.deepEqual(ops(o.ctx, 'fillRect')[0].args, [0, 0, 800, 600], what);
      assert.ok(strokes(o.ctx).length > 0, what);
    }
  });
});

test('connection fade', async (t) => {
  // pieces drawn with round caps: [midpoint x, opacity]
  const pieces = (ctx) => strokes(ctx).filter((s) => s.lineCap === 'round')
    .map((s) => [(s.path[0].args[0] + s.path[1].args[0]) / 2, s.alpha]);
  const line = (from, to) => ({ from, to, selected: false, connected: false, separator: false, extraEdge: false });
  const A = nodeItem({ id: 1, x: 0, y: 0 });
  const B = nodeItem({ id: 2, x: 1000, y: 0 });

  await t.test('through a third node: faint inside it, full again at radius × 3 + 20', () => {
    const { r, ctx } = renderer();
    r.connectionFadeEnabled = true;
    const C = nodeItem({ id: 3, x: 500, y: 0 });
    r.render(frameData({ nodes: [A, B, C], connections: [line({ id: 1, x: 0, y: 0 }, { id: 2, x: 1000, y: 0 })] }), { scale: 1, offsetX: 0, offsetY: 0 });
    const ps = pieces(ctx);
    assert.equal(ps.length, Math.ceil(1000 / 3), 'pieces of 3 units, opaque ones included');
    const at = (x) => ps.reduce((best, p) => (Math.abs(p[0] - x) < Math.abs(best[0] - x) ? p : best));
    assert.equal(at(500)[1], 0.1);
    assert.equal(at(470)[1], 0.1);
    assert.equal(round(at(400)[1], 2), round(0.1 + 0.9 * (Math.abs(at(400)[0] - 500) - 40) / 100, 2));
    assert.equal(at(355)[1], 1);
    assert.equal(at(645)[1], 1);
    assert.ok(ps.every(([, a]) => a >= 0.1 && a <= 1));
  });

  await t.test('near its own ends the line stays opaque', () => {
    const { r, ctx } = renderer();
    r.connectionFadeEnabled = true;
    const C = nodeItem({ id: 3, x: 30, y: 0 });
    r.render(frameData({ nodes: [A, B, C], connections: [line({ id: 1, x: 0, y: 0 }, { id: 2, x: 1000, y: 0 })] }), { scale: 1, offsetX: 0, offsetY: 0 });
    const ps = pieces(ctx);
    for (const [x, a] of ps) {
      if (x < 20) assert.equal(a, 1, `inside the end's protection at ${x}`);
      else if (x > 20.5 && x < 70) assert.equal(a, 0.1, `inside the blocker at ${x}`);
    }
  });

  await t.test('ends are found by id, or by exact coordinates for items without ids', () => {
    const { r, ctx } = renderer();
    r.connectionFadeEnabled = true;
    const noIds = [{ ...A, id: undefined }, { ...B, id: undefined }];
    r.render(frameData({ nodes: noIds, connections: [line({ x: 0, y: 0 }, { x: 1000, y: 0 })] }), { scale: 1, offsetX: 0, offsetY: 0 });
    assert.equal(pieces(ctx).length, 0, 'its own ends do not block it');
    assert.equal(strokes(ctx).length, 1);
  });

  await t.test('no blocker, a short segment, a dashed line or fading off: one plain line', () => {
    for (const [enabled, conn, nodes] of [
      [true, line({ id: 1, x: 0, y: 0 }, { id: 2, x: 1000, y: 300 }), [A, B, nodeItem({ id: 3, x: 500, y: 0 })]],
      [true, line({ id: 1, x: 499, y: 0 }, { id: 2, x: 500.5, y: 0 }), [nodeItem({ id: 3, x: 500, y: 0 })]],
      [true, { ...line({ id: 1, x: 0, y: 0 }, { id: 2, x: 1000, y: 0 }), separator: true }, [A, B, nodeItem({ id: 3, x: 500, y: 0 })]],
      [false, line({ id: 1, x: 0, y: 0 }, { id: 2, x: 1000, y: 0 }), [A, B, nodeItem({ id: 3, x: 500, y: 0 })]],
    ]) {
      const { r, ctx } = renderer();
      r.connectionFadeEnabled = enabled;
      r.render(frameData({ nodes, connections: [conn] }), { scale: 1, offsetX: 0, offsetY: 0 });
      assert.equal(pieces(ctx).length, 0);
      assert.equal(strokes(ctx).length, 1);
    }
  });

  await t.test('piece length follows the segment length', () => {
    const plan = (length) => ({ length, blockers: [{ x: length / 2, y: 0, r: 1, outer: 23 }], protect: [] });
    const count = (length) => CanvasRenderer.fadePieces({ from: { x: 0, y: 0 }, to: { x: length, y: 0 } }, plan(length)).length;
    assert.deepEqual([20, 30, 2400, 3000].map(count), [10, 10, 800, 500]);
    const [first, second] = CanvasRenderer.fadePieces({ from: { x: 0, y: 0 }, to: { x: 20, y: 0 } }, plan(20));
    assert.deepEqual([first.x1, first.x2, second.x1, second.x2], [0, 2.5, 1.5, 4.5], 'pieces overlap by half a unit each side');
  });
});

test('ring transitions', async (t) => {
  const frame = (n) => frameData({ nodes: [n] });
  const view = { scale: 1, offsetX: 0, offsetY: 0 };

  await t.test('hovering brightens over 300 ms; leaving half way reverses from the current gain', () => {
    const { r, clock } = renderer();
    let n = nodeItem();
    r.render(frame(n), view);
    assert.equal(n._haloGain, 1);
    assert.equal(r.isAnimating(), false);
    n = nodeItem({ hovered: true });
    r.render(frame(n), view);
    assert.equal(n._haloGain, 1);
    assert.equal(r.isAnimating(), true);
    clock.advance(150);
    r.render(frame(n), view);
    const mid = 1 + 0.15 * (1 - 0.5 ** 3);
    assert.equal(round(n._haloGain, 6), round(mid, 6));
    n = nodeItem({ hovered: false });
    r.render(frame(n), view);
    assert.equal(round(n._haloGain, 6), round(mid, 6), 'no jump when the direction turns');
    clock.advance(100);
    r.render(frame(n), view);
    const t1 = 100 / 300;
    assert.equal(round(n._haloGain, 6), round(mid + (1 - mid) * (1 - (1 - t1) ** 3), 6));
    clock.advance(200);
    r.render(frame(n), view);
    assert.equal(n._haloGain, 1);
    assert.equal(r.isAnimating(), false);
  });

  await t.test('selected wins over hovered; pinned and quick-capture nodes take 150 ms', () => {
    for (const [over, ms] of [[{}, 300], [{ pinned: true }, 150], [{ quickCaptureSlot: 2 }, 150]]) {
      const { r, clock } = renderer();
      r.render(frame(nodeItem(over)), view);
      const n = nodeItem({ ...over, hovered: true, selected: true });
      r.render(frame(n), view);
      clock.advance(ms - 1);
      r.render(frame(n), view);
      assert.ok(n._haloGain < 1.3 && r.isAnimating());
      clock.advance(1);
      r.render(frame(n), view);
      assert.equal(n._haloGain, 1.3);
      assert.equal(r.isAnimating(), false);
    }
  });

  await t.test('a node seen for the first time starts at its target; absent nodes are forgotten', () => {
    const { r } = renderer();
    const n = nodeItem({ selected: true });
    r.render(frame(n), view);
    assert.equal(n._haloGain, 1.3);
    assert.equal(r.isAnimating(), false);
    r.render(frameData({ nodes: [] }), view);
    assert.equal(r._halo.size, 0);
    const back = nodeItem({ hovered: true });
    r.render(frame(back), view);
    assert.equal(back._haloGain, 1.15);
    assert.equal(r.isAnimating(), false);
  });
});

test('node rings', async (t) => {
  const near = { scale: 1, offsetX: 0, offsetY: 0 };
  const mid = { scale: 0.5, offsetX: 0, offsetY: 0 };
  const draw = (over, view = near, data = {}) => {
    const { r, ctx } = renderer();
    r.render(frameData({ nodes: [nodeItem(over)], ...data }), view);
    return ctx;
  };
  const ringStrokes = (ctx) => strokes(ctx).map((s) => [round(circleRadius(s, 0, 0) ?? NaN, 3), round(s.lineWidth, 3), round(s.alpha, 3)])
    .filter(([r]) => !Number.isNaN(r));

  await t.test('level-1 core node of radius 40: three rings, then eight particles on the fourth slot at near detail', () => {
    const ctx = draw({ coreLevel: 1, color: '#E74C3C', originalColor: '#336699' });
    assert.deepEqual(ringStrokes(ctx), [[45.8, 3.6, 0.82], [50.4, 3.6, 0.52], [55, 3.6, 0.3]]);
    const dots = fills(ctx).filter((f) => arcsOf(f).length === 8);
    assert.equal(dots.length, 1);
    const orbit = arcsOf(dots[0]).map(([x, y, r]) => [round(Math.hypot(x, y), 3), r]);
    assert.ok(orbit.every(([d, r]) => d === 59.6 && r === 1.1));
    assert.equal(round(dots[0].alpha, 3), 0.32);
    assert.equal(draw({ coreLevel: 1 }, mid).ops.filter((o) => o.op === 'fill' && arcsOf(o).length === 8).length, 0);
    // the inner disc in the node's own colour, three layered discs instead of a blur
    const inner = fills(ctx).filter((f) => f.fillStyle === '#336699').map((f) => [circleRadius(f, 0, 0), f.alpha]);
    assert.deepEqual(inner, [[23.5, 0.13], [21.8, 0.24], [20, 1]]);
  });

  await t.test('stacking: one core ring, the link slot, the pin ticks, the corner marks', () => {
    const ctx = draw({ coreLevel: 3, link: { type: 'url', value: 'https://example.org' }, pinned: true, quickCaptureSlot: 1 });
    const W = 3.6;
    assert.deepEqual(ringStrokes(ctx), [[45.8, W, 0.82]]);
    const pin = strokes(ctx).find((s) => s.strokeStyle === '#d94a4a');
    const inner = 44 + 2 * (W + 1);
    assert.deepEqual(pin.path.slice(0, 2).map((p) => p.args.map((v) => round(v, 3))), [[round(inner + 4.05 * W, 3), 0], [inner, 0]]);
    assert.equal(pin.alpha, 0.72);
    assert.equal(round(pin.lineWidth, 3), 5.4);
    const marks = strokes(ctx).find((s) => s.strokeStyle === '#E8E8E8');
    const S = Math.max((1.95 * 40) / Math.SQRT2, 44);
    assert.deepEqual(marks.path.slice(0, 3).map((p) => p.args.map((v) => round(v, 3))),
      [[-S, -(S - 0.32 * S)], [-(S - 0.32 * S), -(S - 0.32 * S)], [-(S - 0.32 * S), -S]].map((p) => p.map((v) => round(v, 3))));
    assert.equal(marks.alpha, 0.76);
    const shell = strokes(ctx).find((s) => s.strokeStyle === '#BFBFBF');
    assert.equal(shell.path.filter((p) => p.op === 'arc').length, 2, 'two capsule halves');
    assert.ok(shell.path.filter((p) => p.op === 'moveTo').every((p) => Math.hypot(...p.args) > 52 - 1e-9), 'the open ends face the node');
  });

  await t.test('a selected pinned node has red ticks at full opacity', () => {
    const { r, ctx, clock } = renderer();
    r.render(frameData({ nodes: [nodeItem({ pinned: true })] }), near);
    r.render(frameData({ nodes: [nodeItem({ pinned: true, selected: true })] }), near);
    clock.advance(150);
    ctx.ops.length = 0;
    r.render(frameData({ nodes: [nodeItem({ pinned: true, selected: true })] }), near);
    const pin = strokes(ctx).find((s) => s.lineCap === 'round' && s.path.length === 8);
    assert.equal(pin.strokeStyle, '#ff1e1e');
    assert.equal(pin.alpha, 1);
  });

  await t.test('note ring: dashed with a glow, off when note rings are switched off', () => {
    const ctx = draw({ hasNote: true });
    const note = strokes(ctx).find((s) => s.shadowBlur > 0);
    assert.equal(round(circleRadius(note, 0, 0), 3), round(44 + 2 * 3.6 + 3, 3));
    assert.deepEqual(note.dash.map((v) => round(v, 3)), [4.32, 2.7]);
    assert.equal(round(note.shadowBlur, 3), 12.24);
    assert.equal(round(note.alpha, 3), 0.62);
    assert.equal(strokes(draw({ hasNote: true }, near, { noteHalo: false })).length, 0);
    assert.equal(strokes(draw({ hasNote: false })).length, 0, 'a node without ring state draws no ring');
  });

  await t.test('resting note rings are painted once into a bitmap and then stamped at whole pixels', () => {
    const sprites = [];
    const { r, ctx } = renderer({ spriteCanvas: (w, h) => { const c = recordingCanvas(w, h); sprites.push(c); return c.canvas; } });
    const view = { scale: 0.5, offsetX: 100.25, offsetY: 50.75 };
    const nodes = () => [nodeItem({ id: 1, x: 10, y: 20, hasNote: true }), nodeItem({ id: 2, x: 210, y: 20, hasNote: true })];
    r.render(frameData({ nodes: nodes() }), view);
    assert.equal(sprites.length, 1, 'same colour, size and pixel fraction: one bitmap for both');
    const [ring] = sprites[0].ctx.ops;
    const W = 3.6;
    const rWorld = 44 + 2 * W + 3;
    assert.equal(round(ring.lineWidth, 6), round(1.05 * W * 0.5, 6));
    assert.deepEqual(ring.dash.map((v) => round(v, 6)), [round(1.2 * W * 0.5, 6), round(0.75 * W * 0.5, 6)]);
    assert.equal(round(ring.shadowBlur, 6), round(3.4 * W, 6), 'the blur is in screen pixels, as on the canvas');
    assert.equal(ring.alpha, 0.62);
    const pad = sprites[0].canvas.width >> 1;
    assert.deepEqual(arcsOf(ring)[0].slice(0, 3).map((v) => round(v, 6)), [pad + 0.25, pad + 0.75, round(rWorld * 0.5, 6)]);
    const stamps = ctx.ops.filter((o) => o.op === 'drawImage');
    assert.deepEqual(stamps.map((o) => [o.args[1], o.args[2], o.transform.join()]),
      [[105 - pad, 60 - pad, '1,0,0,1,0,0'], [205 - pad, 60 - pad, '1,0,0,1,0,0']]);
    const names = ctx.ops.filter((o) => o.op === 'fillText');
    assert.ok(ctx.ops.indexOf(names[0]) > ctx.ops.indexOf(stamps[1]));
    assert.deepEqual(names[0].transform, [0.5, 0, 0, 0.5, 100.25, 50.75], 'the view transform is back for what follows');
    r.render(frameData({ nodes: nodes() }), view);
    assert.equal(sprites.length, 1, 'the next frame reuses it');
    // a transition changes the ring's opacity every frame: drawn directly
    r.render(frameData({ nodes: [nodeItem({ id: 1, x: 10, y: 20, hasNote: true, hovered: true })] }), view);
    const before = ctx.ops.length;
    r._now = () => 1000 + 100;
    r.render(frameData({ nodes: [nodeItem({ id: 1, x: 10, y: 20, hasNote: true, hovered: true })] }), view);
    assert.ok(ctx.ops.slice(before).some((o) => o.op === 'stroke' && o.shadowBlur > 0));
  });

  await t.test('a hidden image shows the plain circle and a grey square of side 4R', () => {
    const ctx = draw({ imagePath: 'images/a.webp', imageVisible: false });
    assert.equal(circleRadius(fills(ctx)[0], 0, 0), 40);
    const square = strokes(ctx).find((o) => o.path.length === 1 && o.path[0].op === 'rect');
    assert.deepEqual(square.path[0].args, [-80, -80, 160, 160]);
    assert.equal(square.strokeStyle, '#BFBFBF');
    assert.equal(square.alpha, 0.76);
  });

  await t.test('merged node: four satellites, spokes only at near detail', () => {
    const merged = { members: [{ id: 9, dx: 1, dy: 1 }], internalConnections: [], externalLinks: [], preExistingExternalIds: [] };
    const sats = (ctx) => fills(ctx).filter((f) => f.fillStyle && f.fillStyle.kind === 'radial');
    const nearCtx = draw({ mergedData: merged });
    assert.equal(sats(nearCtx).length, 4);
    const dist = sats(nearCtx).map((f) => round(Math.hypot(f.transform[4], f.transform[5]), 3));
    assert.deepEqual(dist, [71.2, 71.2, 71.2, 71.2]);
    assert.equal(round(sats(nearCtx)[0].transform[0], 3), 15.2);
    assert.equal(strokes(nearCtx).filter((s) => s.dash.join() === '3,5').length, 1);
    assert.equal(strokes(draw({ mergedData: merged }, mid)).filter((s) => s.dash.join() === '3,5').length, 0);
  });
});

test('node styles', async (t) => {
  const draw = (style, view, nodes = [nodeItem()]) => {
    const { r, ctx } = renderer();
    r.render(frameData({ nodeStyle: style, nodes }), view);
    return ctx;
  };
  const at = (scale) => ({ scale, offsetX: 0, offsetY: 0 });

  await t.test('fine-line styles keep the plain body at far detail', () => {
    for (const style of ['rim', 'ring', 'cres', 'notch']) {
      // (the 14 px name is 1.4 px tall there, so it is left out too)
      const far = draw(style, at(0.1));
      assert.deepEqual(far.ops.map((o) => o.op), ['fillRect', 'fill'], style);
      assert.ok(draw(style, at(0.5)).ops.length > 3, `${style} at mid detail`);
    }
    assert.deepEqual(draw('classic', at(1)).ops.map((o) => o.op), ['fillRect', 'fill', 'fillText']);
  });

  await t.test('vortex keeps its blades at every detail and its outer circle only at near', () => {
    const midCtx = draw('vortex', at(0.5));
    const blades = fills(midCtx)[1];
    assert.equal(blades.fillStyle.kind, 'radial');
    assert.equal(blades.path.filter((p) => p.op === 'arc').length, 4, 'four blade heads');
    assert.equal(strokes(midCtx).length, 0);
    assert.equal(strokes(draw('vortex', at(1))).length, 1);
    assert.equal(fills(draw('vortex3', at(0.1)))[1].path.filter((p) => p.op === 'arc').length, 3);
    assert.equal(round(blades.alpha, 3), 0.8);
  });

  await t.test('gradients are shared by colour, not made per node', () => {
    const { r, ctx } = renderer();
    const nodes = [nodeItem({ id: 1 }), nodeItem({ id: 2, x: 100 }), nodeItem({ id: 3, x: 200, color: '#FFEB3B' })];
    r.render(frameData({ nodeStyle: 'vortex', nodes }), at(1));
    r.render(frameData({ nodeStyle: 'vortex', nodes }), at(1));
    assert.equal(ctx.gradients.length, 2);
    const [dark, light] = ctx.gradients;
    assert.deepEqual(dark.stops.map((s) => s[0]), [0, 1]);
    assert.match(light.stops[0][1], /,0\.28\)$/, 'a light body is deepened');
    r.render(frameData({ nodeStyle: 'glow', nodes: [nodeItem({ hovered: true })] }), at(1));
    assert.deepEqual(ctx.gradients[2].stops.map((s) => s[0]), [0, 0.697, 0.85, 0.9105, 0.96, 1]);
  });

  await t.test('sparkle petals depend only on the node id', () => {
    const petals = (id) => fills(draw('sparkle', at(1), [nodeItem({ id })]))[1].path;
    const a = petals(1765800000000.25);
    assert.deepEqual(petals(1765800000000.25), a, 'same id, same petals (a fresh renderer, as after a restart)');
    assert.notDeepEqual(petals(1765800000001.5), a);
    assert.equal(a.filter((p) => p.op === 'moveTo').length, 6);
    const tips = a.filter((p) => p.op === 'quadraticCurveTo').filter((_, i) => i % 2 === 0).map((p) => Math.hypot(p.args[2], p.args[3]));
    assert.ok(tips.every((r) => r <= 0.9 + 1e-12 && r >= 0.9 * (1 - 0.16) - 1e-12));
    const seed = page.get('sparkleSeedOf');
    assert.equal(seed('a'), 0xe40c292c);
  });

  await t.test('crescent: dark, on the lower right, inside the body', () => {
    const ctx = draw('cres', at(0.5));
    const cres = fills(ctx)[1];
    assert.equal(cres.fillStyle, '#000000');
    assert.equal(cres.alpha, 0.16);
    const [outer, inner] = arcsOf(cres);
    assert.deepEqual(outer.slice(0, 3), [0, 0, 40]);
    assert.equal(inner[5], true);
    assert.ok(inner[0] < 0 && inner[1] < 0, 'the cut-out circle sits towards the upper left');
  });
});

test('bodies, names and outlines', async (t) => {
  const view = { scale: 1, offsetX: 0, offsetY: 0 };
  const draw = (nodes, data = {}) => {
    const { r, ctx } = renderer();
    r.render(frameData({ nodes, ...data }), view);
    return ctx;
  };

  await t.test('the name-shortening rule', () => {
    const cases = [
      ['abcdef', 2, {}, 'abcd…'],
      ['abcdef', 2, { selected: true }, 'abcdef'],
      ['abcdef', 2, { hovered: true }, 'abcdef'],
      ['abcdef', 2, { isLastSelected: true }, 'abcdef'],
      ['abcdef', 0, {}, 'abcdef'],
      ['abcd', 2, {}, 'abcd'],
      ['中文名字', 2.5, {}, '中文…'],
      ['Ab中', 2, {}, 'Ab…'],
    ];
    for (const [text, limit, over, shown] of cases) {
      assert.deepEqual(texts(draw([nodeItem({ text, ...over })], { nameDisplayChars: limit })), [shown], `${text} / ${limit}`);
    }
  });

  await t.test('hovered bodies are tinted, core bodies are not', () => {
    assert.equal(fills(draw([nodeItem({ color: '#ff0000', hovered: true })]))[0].fillStyle, '#cf1717');
    assert.equal(fills(draw([nodeItem({ color: '#E74C3C', coreLevel: 1, hovered: true })]))[0].fillStyle, '#E74C3C');
  });

  await t.test('image bodies: bitmap, failure and placeholder; the name below the picture', () => {
    const bitmap = { width: 800, height: 400 };
    const img = { imagePath: 'images/a.webp', imageAspect: 2, text: '图' };
    const shown = draw([nodeItem({ ...img, imageBitmap: bitmap })]);
    assert.deepEqual(shown.ops.find((o) => o.op === 'drawImage').args, [bitmap, -240, -120, 480, 240]);
    assert.deepEqual(shown.ops.find((o) => o.op === 'clip').path[0].args, [-240, -120, 480, 240]);
    const name = shown.ops.find((o) => o.op === 'fillText');
    assert.deepEqual(name.args, [0, 120 + 7 + 6]);
    assert.equal(name.fillStyle, '#ffffff');

    const failed = draw([nodeItem({ ...img, imageFailed: true })]);
    assert.deepEqual(failed.ops.find((o) => o.op === 'fillRect' && o.fillStyle === '#555555').args, [-240, -120, 480, 240]);
    assert.equal(failed.ops.find((o) => o.op === 'strokeRect').strokeStyle, '#ff5555');
    const cross = strokes(failed).find((s) => s.strokeStyle === '#ff5555');
    assert.deepEqual(cross.path.map((p) => p.args), [[-240, -120], [240, 120], [240, -120], [-240, 120]]);
    assert.equal(failed.ops.find((o) => o.op === 'fillText').fillStyle, '#ff5555');

    const loading = draw([nodeItem(img)]);
    const box = loading.ops.find((o) => o.op === 'strokeRect');
    assert.equal(loading.ops.find((o) => o.op === 'fillRect' && o.fillStyle === '#8A8A8A').op, 'fillRect');
    assert.deepEqual([box.strokeStyle, box.dash], ['#E0E0E0', [8, 6]]);
    assert.equal(loading.ops.filter((o) => o.op === 'fill').length, 0, 'no circle and no ornament under a picture');
  });

  await t.test('selection outline: a gapped ring, in the last-selected colour for the last pressed node', () => {
    const ctx = draw([nodeItem({ selected: true }), nodeItem({ id: 2, x: 200, isLastSelected: true }), nodeItem({ id: 3, x: 800, imagePath: 'i.png', selected: true })]);
    const rings = strokes(ctx).filter((s) => s.lineWidth === 5);
    assert.deepEqual(rings.map((s) => s.strokeStyle), ['#079AED', '#FF8C00'], 'one path per colour');
    const moves = rings[0].path.filter((p) => p.op === 'moveTo');
    assert.equal(moves.length, 4, 'nothing joins the arcs across the gaps');
    assert.equal(rings[0].path.filter((p) => p.op === 'lineTo').length, 4 * 24);
    const a0 = Math.atan2(moves[0].args[1], moves[0].args[0]);
    assert.equal(round(a0, 6), round(Math.PI / 4 + 0.16, 6));
    assert.equal(round(Math.hypot(...moves[0].args), 6), 42);
    const rectOutline = rings[0].path.find((p) => p.op === 'rect');
    assert.deepEqual(rectOutline.args, [800 - 240 - 2, -240 - 2, 484, 484]);
  });

  await t.test('highlights and neighbour outline', () => {
    const ctx = draw([nodeItem({ text: 'abcd', highlightName: { start: 1, length: 2 }, highlightNote: true, connected: true, aiHighlight: true, pulseHighlight: 0.5 })]);
    const hl = ctx.ops.find((o) => o.op === 'fillRect' && o.fillStyle === '#2196F3');
    assert.deepEqual(hl.args, [-20 + 10, -7, 20, 14]);
    const byColour = (c) => strokes(ctx).filter((s) => s.strokeStyle === c).map((s) => [circleRadius(s, 0, 0), s.lineWidth, s.alpha, s.shadowBlur]);
    assert.deepEqual(byColour('#FFD700'), [[42, 3, 1, 22], [50, 3.5, 0.5, 14]]);
    assert.deepEqual(byColour('#2196F3'), [[43, 3, 1, 0]]);
    assert.deepEqual(byColour('#888888'), [[43, 2, 1, 0]]);
    const selectedNeighbour = draw([nodeItem({ connected: true, selected: true })]);
    assert.equal(strokes(selectedNeighbour).filter((s) => s.strokeStyle === '#888888').length, 0);
  });

  await t.test('a dimmed member of a temporary expansion is drawn at 0.4', () => {
    const ctx = draw([nodeItem({ _tempUnmerged: true, _tempUnmergedDim: true })]);
    assert.equal(fills(ctx)[0].alpha, 0.4);
    assert.equal(ctx.ops.find((o) => o.op === 'fillText').alpha, 0.4);
  });
});

test('drawing in batches', async (t) => {
  const draw = (nodes, view = { scale: 1, offsetX: 0, offsetY: 0 }, data = {}) => {
    const { r, ctx } = renderer();
    r.render(frameData({ nodes, ...data }), view);
    return ctx;
  };
  const at = (scale) => ({ scale, offsetX: 0, offsetY: 0 });

  await t.test('bodies: one path per colour, a dimmed member in a path of its own', () => {
    const blue = '#4A90E2';
    const red = '#E53935';
    const ctx = draw([
      nodeItem({ id: 1, x: 0, color: blue }), nodeItem({ id: 2, x: 200, color: red }), nodeItem({ id: 3, x: 400, color: blue }),
      nodeItem({ id: 4, x: 600, color: red, radius: 20 }), nodeItem({ id: 5, x: 800, color: blue, _tempUnmergedDim: true }),
    ], at(1), { nodeStyle: 'classic' });
    assert.deepEqual(fills(ctx).map((f) => [f.fillStyle, f.alpha, discsOf(f)]), [
      [blue, 1, [[0, 0, 40], [400, 0, 40]]],
      [red, 1, [[200, 0, 40], [600, 0, 20]]],
      [blue, 0.4, [[800, 0, 40]]],
    ]);
    assert.deepEqual(texts(ctx), ['节点', '节点', '节点', '节点', '节点'], 'names after every body, one fill colour');
    assert.equal(new Set(ctx.ops.filter((o) => o.op === 'fillText').map((o) => o.fillStyle)).size, 1);
  });

  await t.test('the crescents of a frame are one fill; core rings and discs one path per colour and layer', () => {
    const nodes = [0, 1, 2].map((i) => nodeItem({ id: i + 1, x: i * 300, coreLevel: 2, color: '#9B59B6', originalColor: '#FF7EAA' }));
    const ctx = draw(nodes, at(1), { nodeStyle: 'cres' });
    const cres = fills(ctx).filter((f) => f.fillStyle === '#000000');
    assert.equal(cres.length, 1);
    assert.equal(arcsOf(cres[0]).length, 6, 'two arcs per crescent');
    const rings = strokes(ctx).filter((s) => s.strokeStyle === '#9B59B6');
    assert.deepEqual(rings.map((s) => [round(s.alpha, 2), discsOf(s).length]), [[0.82, 3], [0.52, 3]]);
    const inner = fills(ctx).filter((f) => f.fillStyle === '#FF7EAA');
    assert.deepEqual(inner.map((f) => [f.alpha, discsOf(f).map((d) => d[2])]), [[0.13, [23.5, 23.5, 23.5]], [0.24, [21.8, 21.8, 21.8]], [1, [20, 20, 20]]]);
  });

  await t.test('names shorter than 4 px on screen are not drawn; a search highlight still is', () => {
    const cases = [
      [14, 0.3, true], // 4.2 px
      [14, 0.28, false], // 3.92 px
      [40, 0.1, true], // 4 px
      [8, 0.45, false], // 3.6 px
    ];
    for (const [fontSize, scale, shown] of cases) {
      assert.equal(texts(draw([nodeItem()], at(scale), { fontSize })).length, shown ? 1 : 0, `${fontSize} px at ${scale}`);
    }
    const ctx = draw([nodeItem({ text: 'abcd', highlightName: { start: 1, length: 2 } })], at(0.2));
    assert.equal(texts(ctx).length, 0);
    const hl = ctx.ops.find((o) => o.op === 'fillRect' && o.fillStyle === '#2196F3');
    assert.deepEqual(hl.args, [-20 + 10, -7, 20, 14]);
  });

  await t.test('below the readable size ornaments thinner than a pixel are left out; the slots stay', () => {
    const node = nodeItem({ coreLevel: 1, color: '#E74C3C', pinned: true, hasNote: true });
    const W = 3.6;
    const pinInner = 44 + 4 * (W + 1); // three core rings and the note ring come first
    const pinOf = (ctx) => strokes(ctx).find((s) => s.strokeStyle === '#d94a4a');
    const coreRings = (ctx) => strokes(ctx).filter((s) => s.strokeStyle === '#E74C3C' && !(s.shadowBlur > 0));
    // 14 px names are 3.5 px tall at scale 0.25: the 0.9 px core rings go, the 1.35 px pin ticks stay, and so does
    // the 0.95 px note ring, whose glow gathers around the small ring
    const small = draw([node], at(0.25));
    assert.equal(coreRings(small).length, 0);
    const noteRings = (ctx) => ctx.ops.filter((o) => o.op === 'drawImage' || o.shadowBlur > 0).length;
    assert.equal(noteRings(small), 1, 'the note ring');
    // at scale 0.05 its glow would be under 3 levels of 255: left out
    assert.equal(noteRings(draw([node], at(0.05))), 0);
    assert.equal(round(pinOf(small).path[1].args[0], 6), round(pinInner, 6));
    // with 20 px names (5 px) everything is drawn as before
    const readable = draw([node], at(0.25), { fontSize: 20 });
    assert.equal(discsOf(coreRings(readable)[0]).length + discsOf(coreRings(readable)[1]).length + discsOf(coreRings(readable)[2]).length, 3);
    assert.equal(round(pinOf(readable).path[1].args[0], 6), round(pinInner, 6));
    // "ring" style: its 1-unit line is left out only where names are
    const ringLine = (ctx) => strokes(ctx).filter((s) => s.strokeStyle === '#ffffff').length;
    assert.equal(ringLine(draw([nodeItem()], at(0.5), { nodeStyle: 'ring' })), 1);
    assert.equal(ringLine(draw([nodeItem()], at(0.5), { nodeStyle: 'ring', fontSize: 6 })), 0);
  });

  await t.test('nodes whose pictures overlap keep their stacking order; the others share one pass', () => {
    const A = nodeItem({ id: 1, x: 0, text: 'A' });
    const C = nodeItem({ id: 3, x: 500, text: 'C' });
    const kinds = (ctx) => ctx.ops.filter((o) => o.op === 'fill' || o.op === 'fillText')
      .map((o) => (o.op === 'fill' ? `body ${discsOf(o).map((d) => d[0]).join(',')}` : `name ${o.text}`));
    // B lies on A: A's name is drawn before B's body covers it
    assert.deepEqual(kinds(draw([A, nodeItem({ id: 2, x: 60, text: 'B' }), C])), ['body 0,500', 'name A', 'name C', 'body 60', 'name B']);
    // apart, all bodies first
    assert.deepEqual(kinds(draw([A, nodeItem({ id: 2, x: 200, text: 'B' }), C])), ['body 0,200,500', 'name A', 'name B', 'name C']);
    // a long name reaching over its neighbour's body counts as overlapping (each letter 10 units wide here)
    const long = nodeItem({ id: 1, x: 0, text: 'abcdefghijklmnopqrst' });
    assert.deepEqual(kinds(draw([long, nodeItem({ id: 2, x: 130, text: 'B' })])), ['body 0', 'name abcdefghijklmnopqrst', 'body 130', 'name B']);
    assert.deepEqual(kinds(draw([nodeItem({ id: 1, x: 0, text: 'ab' }), nodeItem({ id: 2, x: 130, text: 'B' })])), ['body 0,130', 'name ab', 'name B']);
    // rings reach further than the body: a note ring's glow keeps its node apart
    const noted = nodeItem({ id: 1, x: 0, text: '', hasNote: true });
    assert.deepEqual(kinds(draw([noted, nodeItem({ id: 2, x: 100, text: '' })])), ['body 0', 'body 100']);
  });
});

test('the selection overlay and resizing', () => {
  const { r, selCtx } = renderer();
  r.renderSelection({ x: 10, y: 20, width: -30, height: 40 }, { scale: 2, offsetX: 5, offsetY: 5 });
  assert.deepEqual(selCtx.ops.map((o) => [o.op, o.args]), [
    ['clearRect', [0, 0, 800, 600]],
    ['fillRect', [25, 45, -60, 80]],
    ['strokeRect', [25, 45, -60, 80]],
  ]);
  assert.equal(selCtx.ops[1].fillStyle, 'rgba(76, 175, 80, 0.1)');
  assert.deepEqual([selCtx.ops[2].strokeStyle, selCtx.ops[2].lineWidth], ['#fff', 2]);
  selCtx.ops.length = 0;
  // without a box the overlay holds no pixels at all, and stays so through a resize
  const selSize = () => [r.selectionCanvas.width, r.selectionCanvas.height];
  r.renderSelection(null, { scale: 1, offsetX: 0, offsetY: 0 });
  r.renderSelection({ x: 0, y: 0, width: 5, height: 5 }, null);
  assert.deepEqual([selSize(), selCtx.ops.length], [[0, 0], 0]);
  r.resize(321.7, 200);
  assert.deepEqual([r.canvas.width, r.canvas.height, ...selSize()], [321, 200, 0, 0]);
  // the next box gets the viewport's size back; a resize while a box is drawn follows
  r.renderSelection({ x: 1, y: 2, width: 3, height: 4 }, { scale: 1, offsetX: 0, offsetY: 0 });
  assert.deepEqual([selSize(), selCtx.ops.map((o) => o.op)], [[321, 200], ['clearRect', 'fillRect', 'strokeRect']]);
  r.resize(400, 300);
  assert.deepEqual(selSize(), [400, 300]);
  r.renderSelection(null, { scale: 1, offsetX: 0, offsetY: 0 });
  assert.deepEqual(selSize(), [0, 0]);
  assert.equal(CanvasRenderer.CORE_COLORS, page.get('GRAPH_CORE_COLORS'));
});

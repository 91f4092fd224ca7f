// The canvas in the real main window: a document placed in the data directory
// is drawn with each node's colour at its screen position, a selected node gets
// its selection ring, an image node shows its bitmap, and Chinese names show
// real glyphs (not the empty boxes of a missing font). The batched drawing
// paints, at every size where names can be read, what drawing each node on its
// own paints (the factory save and a 1,000-node graph at several zoom levels);
// the fitted views of 1,000 and 10,000 nodes are kept as screenshots, drawn
// both ways.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, pixelAt, artifactPath, repoRoot } from './harness.mjs';
import { canvasPageHelpers, canvasDirectSource } from './canvas-page.mjs';
import { layoutPageHelpers } from './layout-page.mjs';

const factorySave = readFileSync(path.join(repoRoot, 'seed', 'saves', '前言.json'), 'utf8');

const VIEW = { scale: 1, offsetX: 640, offsetY: 400 };
const FONT_SIZE = 40;
const NODES = [
  { id: 101, text: '红', x: -450, y: -250, radius: 50, color: '#E53935' },
  { id: 102, text: '绿', x: -200, y: -250, radius: 50, color: '#43A047' },
  { id: 103, text: '蓝', x: 50, y: -250, radius: 50, color: '#1E88E5' },
  { id: 104, text: '黄', x: 300, y: -250, radius: 50, color: '#FDD835' },
  { id: 105, text: '中文笔记', x: 230, y: 150, radius: 120, color: '#263238' },
  { id: 106, text: '图片', x: -300, y: 120, radius: 40, color: '#FF7EAA', imagePath: 'images/probe.png', imageAspect: 2 },
  // rings for the picture: core level 1 with a note, a link and a pin
  { id: 107, text: '核心', x: 520, y: 190, radius: 40, color: '#E74C3C', coreLevel: 1, originalColor: '#FF7EAA',
    note: '笔记', link: { type: 'url', value: 'https://example.org' }, pinned: true },
];

function placeDocument(home) {
  mkdirSync(home.dataDir, { recursive: true });
  const doc = {
    version: 3,
    nodes: NODES,
    connections: [{ id: 201, from: 101, to: 102, separator: false }],
    quickCaptureSlots: [null, null, null, null],
    ...VIEW,
    fontSize: FONT_SIZE,
    backgroundColor: '#303030',
    // the options sidebar folded away: it would cover the left of the canvas
    isSidebarOpen: false,
  };
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify(doc));
  const images = path.join(home.HOME, 'Pictures', 'Vorelin_images', 'images');
  mkdirSync(images, { recursive: true });
  execFileSync('convert', ['-size', '200x100', 'xc:#00C853', path.join(images, 'probe.png')]);
}

// How many pixels of two pictures of one size differ.
function differingPixels(a, b) {
  const r = spawnSync('compare', ['-metric', 'AE', a, b, 'null:'], { encoding: 'utf8' });
  return Number.parseFloat(r.stderr);
}

// RGB bytes of a rectangle of a PNG.
function cropRgb(file, x, y, w, h) {
  return execFileSync('convert', [file, '-crop', `${w}x${h}+${x}+${y}`, '+repage', '-depth', '8', 'rgb:-'], { maxBuffer: 1 << 26 });
}

// Ink of white text: the pixels whose brightness is well above the dark node body.
function inkMask(rgb) {
  const mask = new Uint8Array(rgb.length / 3);
  for (let i = 0; i < mask.length; i++) mask[i] = rgb[3 * i] + rgb[3 * i + 1] + rgb[3 * i + 2] > 3 * 150 ? 1 : 0;
  return mask;
}

const coverage = (m) => m.reduce((a, b) => a + b, 0) / m.length;
// Intersection over union of two masks of the same size.
function overlap(a, b) {
  let both = 0;
  let either = 0;
  for (let i = 0; i < a.length; i++) {
    both += a[i] & b[i];
    either += a[i] | b[i];
  }
  return either === 0 ? 1 : both / either;
}

test('the canvas draws the active document', async (t) => {
  const display = await startDisplay();
  const home = makeHome();
  placeDocument(home);
  const app = await startApp({ display, home });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const g = await windowGeometry(display, id);
  // the canvas lies under the title bar
  const canvasTop = await app.eval('main', "return document.getElementById('networkCanvas').getBoundingClientRect().top");
  const screen = (x, y) => [Math.round(g.X + x * VIEW.scale + VIEW.offsetX), Math.round(g.Y + canvasTop + y * VIEW.scale + VIEW.offsetY)];

  await waitFor(() => app.eval('main', "return !!(window.App && App.imageCache.get('images/probe.png'))"), { what: 'the image bitmap', timeout: 30000 });
  // select the blue node, then let the frame with the selection and the bitmap reach the screen
  await app.eval('main', `App.updateView({ selectedNodeIds: new Set([103]) });
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));`);
  const shot = artifactPath('canvas-main-window.png');
  const blue = NODES[2];

  await t.test('each node shows its colour at its computed screen position', async () => {
    await waitFor(async () => {
      await display.screenshot(shot);
      return (await pixelAt(shot, ...screen(blue.x + blue.radius + 2, blue.y))) === '#079aed'
        && (await pixelAt(shot, ...screen(-300, 120))) === '#00c853';
    }, { what: 'the drawn document with its selection and bitmap on screen', timeout: 30000 });
    // each body above its name, clear of the lower-right crescent of the default style
    t.diagnostic(`screenshot: ${shot}`);
    for (const n of NODES.slice(0, 4)) {
      assert.equal(await pixelAt(shot, ...screen(n.x, n.y - 30)), n.color.toLowerCase(), n.text);
    }
    assert.equal(await pixelAt(shot, ...screen(-600, 300)), '#303030', 'the document background');
    assert.equal(await pixelAt(shot, ...screen(-325, -250)), '#ffffff', 'the connection between red and green');
    // the image node shows its bitmap, stretched to 480 × 240 world units
    assert.equal(await pixelAt(shot, ...screen(-300, 120)), '#00c853');
    assert.equal(await pixelAt(shot, ...screen(-300 + 230, 120 + 110)), '#00c853');
    // and its name below the picture
    const [nx, ny] = screen(-300 - FONT_SIZE, 120 + 120 + 6);
    assert.ok(coverage(inkMask(cropRgb(shot, nx, ny, 2 * FONT_SIZE, FONT_SIZE))) > 0.05, 'the name under the image');
  });

  await t.test('the selected node wears the selection colour on its ring; the others do not', async () => {
    const ring = (n) => pixelAt(shot, ...screen(n.x + n.radius + 2, n.y));
    assert.equal(await ring(blue), '#079aed');
    assert.equal(await ring(NODES[1]), '#303030');
    const state = await app.eval('main', 'return App._lastRenderData.nodes.filter((n) => n.selected).map((n) => n.id)');
    assert.deepEqual(state, [103]);
  });

  await t.test('a right-button box shows on the screen and leaves nothing behind; the empty overlay holds no pixels', async () => {
    const xdo = (...args) => display.exec('xdotool', args.map(String));
    const overlaySize = () => app.eval('main', "const c = document.getElementById('selectionCanvas'); return [c.width, c.height]");
    const edge = screen(-150, -170);
    const boxShot = artifactPath('canvas-selection-box.png');
    assert.deepEqual(await overlaySize(), [0, 0]);
    await xdo('mousemove', ...screen(-250, -170));
    await xdo('mousedown', 3);
    try {
      await xdo('mousemove', ...screen(-150, -110));
      await xdo('mousemove', ...screen(-40, -50));
      await waitFor(async () => {
        await display.screenshot(boxShot);
        return (await pixelAt(boxShot, ...edge)) === '#ffffff';
      }, { what: 'the box on the screen', timeout: 30000 });
      assert.notEqual(await pixelAt(boxShot, ...screen(-150, -110)), '#303030', 'the box tints the canvas inside');
      assert.notDeepEqual(await overlaySize(), [0, 0]);
    } finally {
      await xdo('mouseup', 3);
    }
    await waitFor(async () => {
      await display.screenshot(boxShot);
      return (await pixelAt(boxShot, ...edge)) === '#303030' && (await pixelAt(boxShot, ...screen(-150, -110))) === '#303030';
    }, { what: 'the box gone from the screen', timeout: 30000 });
    assert.deepEqual(await overlaySize(), [0, 0]);
    // the box selected nothing; the blue node is selected again for the steps below
    await app.eval('main', `App.updateView({ selectedNodeIds: new Set([103]) });
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));`);
  });

  await t.test('cached note glows paint the pixels that drawing them directly does', async () => {
    const r = await app.eval('main', `
      const make = (options) => {
        const c = document.createElement('canvas');
        c.width = 400; c.height = 300;
        return [c, new CanvasRenderer(c, null, options)];
      };
      const [a, cached] = make({});
      const [b, direct] = make({ spriteCanvas: () => null });
      const nodes = [];
      for (let i = 0; i < 12; i++) {
        nodes.push({ id: i, x: (i % 4) * 173.3 + 11.7, y: Math.floor(i / 4) * 161.1 + 7.3, radius: 40,
          color: ['#FF7EAA', '#4A90E2', '#7ED321'][i % 3], text: '', hasNote: true });
      }
      const out = [];
      for (const scale of [0.3, 0.577, 1.13]) {
        const data = { nodes, connections: [], colors: { backgroundColor: '#424242' }, fontSize: 14, nodeStyle: 'classic',
          background: { type: 'none' } };
        const view = { scale, offsetX: 37.37, offsetY: 21.9 };
        cached.render(data, view);
        direct.render(data, view);
        const pa = a.getContext('2d').getImageData(0, 0, 400, 300).data;
        const pb = b.getContext('2d').getImageData(0, 0, 400, 300).data;
        let max = 0, off = 0;
        for (let i = 0; i < pa.length; i++) {
          const d = Math.abs(pa[i] - pb[i]);
          if (d > max) max = d;
          if (d > 2) off++;
        }
        out.push({ scale, max, off: off / pa.length, sprites: cached._noteSpriteCount });
      }
      return out;`);
    for (const { scale, max, off, sprites } of r) {
      assert.ok(sprites > 0, `bitmaps were used at scale ${scale}`);
      assert.ok(max <= 16 && off < 0.001, `scale ${scale}: largest difference ${max}, ${(off * 100).toFixed(3)} % of channels off by more than 2`);
    }
  });

  await t.test('Chinese names are drawn with real glyphs, not boxes', async () => {
    const n = NODES[4];
    const [cx, cy] = screen(n.x, n.y);
    const layout = await app.eval('main', `
      const c = document.createElement('canvas');
      c.width = 64; c.height = 64;
      const ctx = c.getContext('2d');
      ctx.font = '${FONT_SIZE}px ' + NODE_NAME_FONT_FAMILY;
      // a code point no font has: what a missing glyph looks like in this font stack
      ctx.fillStyle = '#000'; ctx.fillRect(0, 0, 64, 64);
      ctx.fillStyle = '#fff'; ctx.textAlign = 'center'; ctx.textBaseline = 'middle';
      ctx.fillText(String.fromCodePoint(0x10FFFD), 32, 32);
      const px = ctx.getImageData(12, 12, ${FONT_SIZE}, ${FONT_SIZE}).data;
      const box = [];
      for (let i = 0; i < px.length; i += 4) box.push(px[i] + px[i + 1] + px[i + 2] > 450 ? 1 : 0);
      return { width: ctx.measureText(${JSON.stringify(n.text)}).width, box };`);
    const chars = [...n.text];
    const cell = layout.width / chars.length;
    assert.ok(Math.abs(cell - FONT_SIZE) < 2, `full-width glyphs (${cell} px each)`);
    const masks = chars.map((_, i) => inkMask(cropRgb(shot, Math.round(cx - layout.width / 2 + i * cell), Math.round(cy - FONT_SIZE / 2), FONT_SIZE, FONT_SIZE)));
    for (const [i, m] of masks.entries()) {
      const c = coverage(m);
      assert.ok(c > 0.08 && c < 0.6, `glyph ${chars[i]} has ink (${c.toFixed(3)})`);
      assert.ok(overlap(m, layout.box) < 0.5, `glyph ${chars[i]} is not the missing-glyph box`);
    }
    for (let i = 0; i < masks.length; i++) {
      for (let j = i + 1; j < masks.length; j++) {
        assert.ok(overlap(masks[i], masks[j]) < 0.6, `${chars[i]} and ${chars[j]} look different`);
      }
    }
  });

  // Tolerance: the edge pixels of discs filled as one path per colour are antialiased a little differently from a
  // disc filled alone (up to about a fifth of the range); anything a person could see (a missing ring or name, a
  // name over the wrong body, a faint crescent) moves the mean of a 3 × 3 neighbourhood by far more than 12.
  const SAME = { max: 48, meanMax: 12 };

  await t.test('the batched drawing paints what drawing node by node does, wherever names can be read', async () => {
    const r = await app.eval('main', `
      ${canvasPageHelpers}
      ${canvasDirectSource}
      const W = 1280, H = 800;
      const canvas = () => { const c = document.createElement('canvas'); c.width = W; c.height = H; return c; };
      const [a, b, sa, sb] = [canvas(), canvas(), canvas(), canvas()];
      const doc = Serializer.normalizeGraph(Serializer.deserializeGraph(${JSON.stringify(factorySave)}));
      const factory = new GraphStore({ nodeSize: 80 });
      factory.replaceState(doc.nodes, doc.connections, { silent: true, quickCaptureSlots: doc.quickCaptureSlots });
      const big = makeCanvasGraph(1000, { rich: true });
      const cases = [
        ['factory', factory, null, [[0.3, 0, 0], [0.45, -150, 0], [1, 200, 100], [1.6, -300, -200]]],
        // (the 1,000 nodes are 150 apart; the views hold selected, hovered, pinned, merged and stacked nodes, slots,
        // hidden images, long names, a name and a note highlight)
        ['1k', big.store, big.marks, [[0.3, 2250, 700], [0.45, 1500, 450], [0.7, 4200, 200], [1, 3000, 300], [1.6, 1550, 450]]],
      ];
      const out = [];
      const draw = (renderer, canvas, sel, store, marks, view) => renderHost(canvas, sel, renderer, store,
        { view, marks, colors: store === factory ? doc : {} }).frame().nodes.length;
      for (const [name, store, marks, views] of cases) {
        for (const [scale, cx, cy] of views) {
          const view = { scale, offsetX: W / 2 - cx * scale + 0.37, offsetY: H / 2 - cy * scale + 0.61 };
          const nodes = draw(new CanvasRendererDirect(a, sa), a, sa, store, marks, view);
          draw(new CanvasRenderer(b, sb), b, sb, store, marks, view);
          out.push({ name, scale, nodes, ...compareRenderers(a, b, W, H) });
        }
      }
      // where names are too small to read they are left out: the comparison sees that
      const fit = fitView(big.store, W, H, 60);
      draw(new CanvasRendererDirect(a, sa), a, sa, big.store, big.marks, fit);
      draw(new CanvasRenderer(b, sb), b, sb, big.store, big.marks, fit);
      return { out, fitted: { scale: fit.scale, ...compareRenderers(a, b, W, H) } };`);
    for (const c of r.out) {
      t.diagnostic(JSON.stringify(c));
      assert.ok(c.nodes > 3, `${c.name} at ${c.scale}: nodes in view`);
      assert.ok(c.max <= SAME.max, `${c.name} at ${c.scale}: a channel differs by ${c.max} at ${c.at}`);
      assert.ok(c.meanMax <= SAME.meanMax, `${c.name} at ${c.scale}: a 3 × 3 mean differs by ${c.meanMax} at ${c.meanAt}`);
    }
    t.diagnostic(`fitted: ${JSON.stringify(r.fitted)}`);
    assert.ok(r.fitted.scale * 14 < 4 && r.fitted.max > SAME.max, 'the fitted view differs: its names are not drawn');
  });

  await t.test('a pan over thousands of connections: shifted frames, and at rest what a full redraw paints', async () => {
    // (the application draws a 3,000-node graph of long connections, about 1,500 of them across the view; every
    // check compares its canvas with a renderer of its own drawing the application's data from scratch)
    const r = await app.eval('main', `
      ${canvasPageHelpers}
      ${layoutPageHelpers}
      const canvas = document.getElementById('networkCanvas');
      const W = canvas.width, H = canvas.height;
      const ref = document.createElement('canvas');
      ref.width = W;
      ref.height = H;
      const layer = App.renderer;
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const rest = async () => {
        for (let i = 0; i < 400 && (App._renderScheduled || App._layerSettleTimer || layer.isAnimating()); i++) await frame();
      };
      const full = () => {
        const data = App._buildRenderData();
        delete data.sceneRevision;
        new CanvasRenderer(ref, null).render(data, App._renderView());
        const d = compareRenderers(canvas, ref, W, H);
        return { max: d.max, meanMax: d.meanMax, off: d.off };
      };
      App._replaceGraph(makeLayoutGraph(3000, 7));
      App.updateView({ scale: 1, offsetX: W / 2 + 0.5, offsetY: H / 2 + 0.25, selectedNodeIds: new Set(), selectedConnectionKeys: new Set(),
        hoveredNodeId: null });
      App.requestRender();
      await rest();
      const out = { connections: App._lastRenderData.connections.length, start: full() };
      const pan = async (dx, dy, n) => {
        for (let i = 0; i < n; i++) {
          App.updateView({ offsetX: App.viewState.offsetX + dx, offsetY: App.viewState.offsetY + dy });
          await frame();
        }
      };
      await pan(-3, 2, 10);
      out.panned = { patched: layer.connectionLayerPatched(), ...full() };
      await rest();
      out.rested = { patched: layer.connectionLayerPatched(), ...full() };
      // hover and the selection box leave the layer alone; a selection, a node moved in place and a zoom repaint it
      const id = App._lastRenderData.nodes[Math.floor(App._lastRenderData.nodes.length / 2)].id;
      const after = async (what, step) => {
        await pan(5, 0, 3);
        step();
        await frame();
        const patched = layer.connectionLayerPatched();
        await rest();
        out[what] = { patched, ...full() };
      };
      await after('hover', () => App.updateView({ hoveredNodeId: id }));
      await after('box', () => App.updateView({ selectionBox: { x: 0, y: 0, width: 50, height: 50 }, isSelecting: true }));
      await after('select', () => App.updateView({ selectedNodeIds: new Set([id]), selectionBox: null, isSelecting: false }));
      await after('drag', () => {
        const n = App.graphStore.getNode(id);
        n.x += 40;
        App.requestRender();
      });
      await after('zoom', () => App.updateView({ scale: 0.8 }));
      return out;`);
    t.diagnostic(JSON.stringify(r));
    assert.ok(r.connections > 1000, `${r.connections} connections in view`);
    assert.equal(r.start.max, 0, 'the first picture');
    assert.ok(r.panned.patched, 'the pan shifted the layer');
    // while it moves, the picture is the last one shifted with the uncovered strips painted: the rasteriser
    // antialiases a line a little differently at every place in the pixel grid (two full redraws a pixel apart differ
    // by about 25 in a 3 × 3 mean where the lines are densest), and a strip strokes its pieces as one path (about 45
    // here); a strip left unpainted reads 255
    assert.ok(r.panned.meanMax <= 96, `while panning, a 3 × 3 mean differs by ${r.panned.meanMax}`);
    for (const what of ['rested', 'hover', 'box', 'select', 'drag', 'zoom']) {
      assert.equal(r[what].max, 0, `${what}: at rest the picture is a full redraw's (${JSON.stringify(r[what])})`);
    }
    assert.deepEqual(['hover', 'box', 'select', 'drag', 'zoom'].map((w) => r[w].patched), [true, true, false, false, false],
      'hover and the selection box keep the shifted layer; a selection, a moved node and a zoom repaint it');
  });

  await t.test('fitted views of 1,000 and 10,000 nodes, drawn node by node and in batches', async () => {
    // the application stops drawing; the two drawings take its canvas in turn
    const box = await app.eval('main', `
      App.requestRender = () => {};
      const r = document.getElementById('networkCanvas').getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };`);
    for (const n of [1000, 10000]) {
      for (const [when, make] of [['before', 'CanvasRendererDirect'], ['after', 'CanvasRenderer']]) {
        const drawn = await app.eval('main', `
          ${canvasPageHelpers}
          ${canvasDirectSource}
          const canvas = document.getElementById('networkCanvas');
          const sel = document.getElementById('selectionCanvas');
          const { store } = makeCanvasGraph(${n});
          const view = fitView(store, canvas.width, canvas.height, 60);
          renderHost(canvas, sel, new ${make}(canvas, sel), store, { view }).frame();
          await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
          return canvas.toDataURL('image/png');`);
        // the screen shows this drawing: inside the margins that the window's hint bar and buttons cover, the
        // window's capture equals the canvas's own pixels
        const canvasPng = artifactPath('canvas-fitted-canvas.png');
        writeFileSync(canvasPng, Buffer.from(drawn.split(',')[1], 'base64'));
        const shot = artifactPath(`canvas-${n / 1000}k-fitted-${when}.png`);
        const full = artifactPath('canvas-fitted-screen.png');
        const w = Math.round(box.w);
        const h = Math.round(box.h);
        const inner = `${w - 80}x${h - 100}+40+60`;
        const canvasInner = artifactPath('canvas-fitted-canvas-inner.png');
        const shotInner = artifactPath('canvas-fitted-screen-inner.png');
        execFileSync('convert', [canvasPng, '-crop', inner, '+repage', canvasInner]);
        await waitFor(async () => {
          await display.screenshot(full);
          execFileSync('convert', [full, '-crop', `${w}x${h}+${Math.round(g.X + box.x)}+${Math.round(g.Y + box.y)}`, '+repage', shot]);
          execFileSync('convert', [shot, '-crop', inner, '+repage', shotInner]);
          return differingPixels(shotInner, canvasInner) === 0;
        }, { what: `the ${n}-node picture (${when}) on screen`, timeout: 30000 });
        t.diagnostic(`screenshot: ${shot}`);
      }
    }
  });
});

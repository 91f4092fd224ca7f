// The read-only graph canvas: fit, pan, wheel zoom, hover tooltip, frames and teardown, with the options its two
// callers differ in (bitmaps or placeholders, separator marks, core levels).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RecordingPath, recordingCanvas, manualFrames, discsOf, fills } from './canvas-fixtures.mjs';
import { loadPage } from './load.mjs';
import { APP_SCRIPTS, CORE_SCRIPTS } from './page-scripts.mjs';

const page = loadPage([...CORE_SCRIPTS, ...APP_SCRIPTS, 'graph-viewer.js'], { Path2D: RecordingPath });
const GraphViewer = page.get('GraphViewer');

// An element with listeners (counted, so teardown can be checked), a class list and a screen rectangle.
function element(tag, doc) {
  const listeners = [];
  const classes = new Set();
  const el = {
    tagName: tag.toUpperCase(), style: {}, children: [], parentNode: null, className: '', _text: '', listeners,
    classList: { add: (c) => classes.add(c), remove: (c) => classes.delete(c), contains: (c) => classes.has(c) },
    addEventListener: (type, fn, opts) => listeners.push({ type, fn, opts }),
    removeEventListener: (type, fn) => {
      const i = listeners.findIndex((l) => l.type === type && l.fn === fn);
      if (i >= 0) listeners.splice(i, 1);
    },
    appendChild(child) { child.parentNode = el; el.children.push(child); return child; },
    removeChild(child) { el.children.splice(el.children.indexOf(child), 1); child.parentNode = null; },
    get textContent() { return el._text + el.children.map((c) => c.textContent).join(''); },
    set textContent(v) { el._text = String(v); el.children.length = 0; },
    rect: { left: 0, top: 0, width: 0, height: 0 },
    getBoundingClientRect() { return this.rect; },
    fire(type, props = {}) {
      const e = { type, button: 0, pointerId: 1, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; }, ...props };
      for (const l of listeners.filter((x) => x.type === type)) l.fn(e);
      return e;
    },
  };
  if (doc) doc.made.push(el);
  return el;
}

function fakeDocument() {
  const doc = { made: [] };
  doc.body = element('body');
  doc.createElement = (tag) => element(tag, doc);
  doc.createTextNode = (text) => ({ textContent: String(text), parentNode: null });
  return doc;
}

// An 800 × 400 canvas shown at 400 × 200 CSS pixels at (100, 50), so client and canvas pixels differ by 2.
function viewer(graph, options = {}) {
  const doc = fakeDocument();
  const { canvas, ctx } = recordingCanvas(800, 400);
  Object.assign(canvas, element('canvas'));
  canvas.rect = { left: 100, top: 50, width: 400, height: 200 };
  canvas.captured = [];
  canvas.setPointerCapture = (id) => canvas.captured.push(id);
  canvas.releasePointerCapture = (id) => canvas.captured.splice(canvas.captured.indexOf(id), 1);
  const frames = manualFrames();
  const cancelled = [];
  const v = new GraphViewer(canvas, graph, {
    document: doc, window: { innerWidth: 1000, innerHeight: 700 },
    selectionCanvas: recordingCanvas(800, 400).canvas,
    requestFrame: frames.requestAnimationFrame, cancelFrame: (h) => cancelled.push(h), ...options,
  });
  const drawn = [];
  const render = v.renderer.render.bind(v.renderer);
  v.renderer.render = (data, view) => {
    drawn.push({ nodes: data.nodes.slice(), connections: data.connections.slice(), view: { ...view }, data });
    render(data, view);
  };
  // client point of a world point under the current view
  const client = (wx, wy) => [100 + (wx * v.view.scale + v.view.offsetX) / 2, 50 + (wy * v.view.scale + v.view.offsetY) / 2];
  return { v, canvas, ctx, doc, frames, drawn, cancelled, client };
}

const plain = (v) => JSON.parse(JSON.stringify(v));
const tipOf = (doc) => doc.body.children.find((c) => c.className === 'node-tooltip') || null;

test('fit: one node r 40 at scale 1 centred; a spread graph with a tenth of margin; image rectangles; nothing finite → origin', () => {
  const one = viewer({ nodes: [{ hexId: '0001', x: 100, y: 50, radius: 40 }], connections: [] });
  assert.deepEqual(plain(one.v.view), { scale: 1, offsetX: 300, offsetY: 150 });
  // the first frame is drawn at once, with the node at the canvas centre
  const body = fills(one.ctx).flatMap(discsOf).find(([x, y, r]) => r === 40);
  assert.ok(body, 'the node body is drawn');
  assert.equal(one.drawn.length, 0, 'the constructor drew before the spy');

  const wide = viewer({ nodes: [{ id: 1, x: -1000, y: 0 }, { id: 2, x: 1000, y: 0, radius: 20 }] });
  // box -1040..1020 × -40..40: 800 / (1.2 × 2060) beats 400 / (1.2 × 80)
  const s = 800 / (1.2 * 2060);
  assert.ok(Math.abs(wide.v.view.scale - s) < 1e-12);
  assert.ok(Math.abs(wide.v.view.offsetX - (400 + 10 * s)) < 1e-9);
  assert.equal(wide.v.view.offsetY, 200);

  // an image node counts as its 240 × 480 rectangle, unless the caller fits circles only
  const img = { id: 1, x: 0, y: 0, radius: 40, imagePath: 'images/a.png', imageAspect: 0.5 };
  assert.ok(Math.abs(viewer({ nodes: [img] }).v.view.scale - 400 / (1.2 * 480)) < 1e-12);
  assert.equal(viewer({ nodes: [img] }, { fitImages: false }).v.view.scale, 1);

  const empty = viewer({ nodes: [], connections: [] });
  assert.ok(empty.v.isEmpty());
  assert.deepEqual(plain(empty.v.view), { scale: 1, offsetX: 0, offsetY: 0 });
});

test('the wheel zooms about the pointer, clamped to 0.1..5, and stops asking for frames at the limits', () => {
  const { v, canvas, frames, client } = viewer({ nodes: [{ id: 1, x: 0, y: 0 }, { id: 2, x: 300, y: 100 }] });
  const [cx, cy] = client(300, 100);
  const e = canvas.fire('wheel', { clientX: cx, clientY: cy, deltaY: -100 });
  assert.ok(e.defaultPrevented, 'the page does not scroll');
  const [ax, ay] = client(300, 100);
  assert.ok(Math.abs(ax - cx) < 1e-9 && Math.abs(ay - cy) < 1e-9, 'the point under the pointer stays put');
  for (let i = 0; i < 40; i++) canvas.fire('wheel', { clientX: cx, clientY: cy, deltaY: -500 });
  assert.equal(v.view.scale, 5);
  frames.runFrame();
  const before = plain(v.view);
  canvas.fire('wheel', { clientX: cx, clientY: cy, deltaY: -500 });
  assert.deepEqual(plain(v.view), before);
  assert.equal(frames.pending(), 0, 'no frame when the scale does not change');
  for (let i = 0; i < 60; i++) canvas.fire('wheel', { clientX: cx, clientY: cy, deltaY: 800 });
  assert.equal(v.view.scale, 0.1);
});

test('a left drag pans by the movement in canvas pixels with the pointer captured; other buttons do nothing; one frame per animation frame', () => {
  const { v, canvas, frames, drawn } = viewer({ nodes: [{ id: 1, x: 0, y: 0 }] });
  const start = plain(v.view);
  canvas.fire('pointerdown', { button: 2, clientX: 200, clientY: 100 });
  canvas.fire('pointermove', { clientX: 260, clientY: 90 });
  assert.deepEqual(plain(v.view), start);
  canvas.fire('pointerdown', { button: 0, clientX: 200, clientY: 100, pointerId: 7 });
  assert.ok(canvas.classList.contains('bp-viewer-dragging'));
  assert.deepEqual(canvas.captured, [7]);
  for (let i = 1; i <= 3; i++) canvas.fire('pointermove', { clientX: 200 + 10 * i, clientY: 100 - 5 * i });
  assert.deepEqual(plain(v.view), { scale: start.scale, offsetX: start.offsetX + 60, offsetY: start.offsetY - 30 });
  assert.equal(frames.pending(), 1, 'three moves, one frame');
  frames.runFrame();
  assert.equal(drawn.length, 1);
  assert.deepEqual(drawn[0].view, plain(v.view));
  canvas.fire('pointerup', { clientX: 230, clientY: 85, pointerId: 7 });
  assert.ok(!canvas.classList.contains('bp-viewer-dragging'));
  assert.deepEqual(canvas.captured, []);
  canvas.fire('pointermove', { clientX: 300, clientY: 150 });
  assert.equal(v.view.offsetX, start.offsetX + 60, 'moving after the release only hovers');
});

test('hover: last node first, image rectangles only while the image shows; the tooltip holds name and note as text and keeps to the window', () => {
  const { v, canvas, doc, frames, drawn, client } = viewer({
    nodes: [
      { hexId: 'A', x: 0, y: 0, radius: 40, text: ' <b>甲</b> ', note: '笔记 <img src=x onerror=alert(1)>' },
      { hexId: 'B', x: 30, y: 0, radius: 40, text: '', note: '  ' },
      { hexId: 'C', x: 600, y: 0, radius: 40, text: '图', imagePath: 'i.png', imageAspect: 1 },
      { hexId: 'D', x: 600, y: 400, radius: 40, text: '藏图', imagePath: 'j.png', imageAspect: 1, imageVisible: false },
    ],
  });
  v.view = { scale: 1, offsetX: 0, offsetY: 0 };
  // (20, 0) is inside A and B: B is later, and has neither name nor note
  canvas.fire('pointermove', { clientX: 110, clientY: 50 });
  assert.equal(v.hoveredId, 'B');
  assert.equal(tipOf(doc), null);
  frames.runFrame();
  assert.deepEqual(plain(drawn.at(-1).nodes.filter((n) => n.hovered).map((n) => n.id)), ['B']);

  canvas.fire('pointermove', { clientX: 100 - 15, clientY: 50 });
  assert.equal(v.hoveredId, 'A');
  const tip = tipOf(doc);
  assert.equal(tip.children[0].className, 'bp-viewer-tip-name');
  assert.equal(tip.children[0].textContent, '<b>甲</b>', 'trimmed, as text');
  assert.equal(tip.children[1].textContent, '笔记 <img src=x onerror=alert(1)>');
  assert.equal(doc.made.filter((e) => e.tagName === 'B' || e.tagName === 'IMG').length, 0);
  assert.deepEqual([tip.style.left, tip.style.top], ['100px', '65px']);
  tip.rect = { width: 120, height: 60 };
  canvas.fire('pointermove', { clientX: 90, clientY: 50 });
  assert.equal(v.hoveredId, 'A');
  assert.deepEqual([tip.style.left, tip.style.top], ['105px', '65px'], 'the same node: the tooltip follows');
  canvas.fire('pointermove', { clientX: 90, clientY: 660 });
  // off A at y 1220 world: nothing hovered, tooltip hidden
  assert.equal(v.hoveredId, null);
  assert.equal(tip.style.display, 'none');
  v.view = { scale: 1, offsetX: -1000, offsetY: -1200 };
  canvas.fire('pointermove', { clientX: 100 + (600 - 1000) / 2 + 0, clientY: 50 + (400 - 1200) / 2 });
  assert.equal(v.hoveredId, 'D', 'a hidden image is hovered within its radius');
  v.view = { scale: 1, offsetX: 0, offsetY: 0 };
  // C's image is 480 × 480 about (600, 0): (800, 200) is inside it, far outside its radius
  const [cx, cy] = client(800, 200);
  tip.rect = { width: 120, height: 60 };
  canvas.fire('pointermove', { clientX: cx, clientY: cy });
  assert.equal(v.hoveredId, 'C');
  // near the bottom-right corner it flips to the other side; never closer than 4 px to the top-left
  v._placeTip(990, 690);
  assert.deepEqual([tip.style.left, tip.style.top], [`${990 - 15 - 120}px`, `${690 - 15 - 60}px`]);
  v._placeTip(10, 10);
  tip.rect = { width: 2000, height: 2000 };
  v._placeTip(10, 10);
  assert.deepEqual([tip.style.left, tip.style.top], ['4px', '4px']);
  canvas.fire('pointerleave', {});
  assert.equal(v.hoveredId, null);
});

test('options: bitmaps from an image cache or placeholders; separator marks; core levels; merged members skipped; ends by object or id', () => {
  const graph = {
    nodes: [
      { id: 'a', x: 0, y: 0, coreLevel: 2, imagePath: 'images/p.png', imageAspect: 1 },
      { id: 'b', x: 100, y: 0, pinned: 'yes' },
      { id: 'm', x: 50, y: 50, mergedInto: 'b' },
    ],
    connections: [{ from: 'a', to: 'b', separator: true }, { from: 'a', to: 'm' }, { from: 'a', to: 'gone' }],
  };
  const bare = viewer(graph);
  bare.v.requestFrame();
  bare.frames.runFrame();
  const [d] = bare.drawn;
  assert.deepEqual(plain(d.nodes.map((n) => n.id)), ['a', 'b']);
  assert.equal(d.nodes[0].imageBitmap, null);
  assert.equal(d.nodes[0].imageFailed, false, 'no cache: the image placeholder');
  assert.equal(d.nodes[0].coreLevel, 2);
  assert.equal(d.nodes[1].pinned, false, 'pinned only when true');
  assert.equal(d.connections.length, 1);
  assert.equal(d.connections[0].separator, false, 'separator marks are off unless asked for');
  assert.equal(d.data.colors.nodeColor, '#FF7EAA');

  const asked = [];
  const bitmap = { width: 10, height: 10 };
  const cache = { request: (p) => asked.push(p), get: (p) => (p === 'images/p.png' && asked.length ? bitmap : null), hasFailed: () => false };
  const rich = viewer(graph, { imageCache: cache, separators: true, coreLevels: false, view: { nodeColor: '#123456', fontSize: 20 } });
  assert.deepEqual(asked, ['images/p.png']);
  rich.v.requestFrame();
  rich.frames.runFrame();
  const [r] = rich.drawn;
  assert.equal(r.nodes[0].imageBitmap, bitmap);
  assert.equal(r.nodes[0].coreLevel, 0);
  assert.equal(r.connections[0].separator, true);
  assert.equal(r.data.colors.nodeColor, '#123456');
  assert.equal(r.data.fontSize, 20);

  // blueprint form: ends are the node objects themselves
  const A = { hexId: '0001', x: 0, y: 0 };
  const B = { hexId: '0002', x: 10, y: 0 };
  const byRef = viewer({ nodes: [A, B], connections: [{ from: A, to: B }] });
  assert.equal(byRef.v.connections.length, 1);
});

test('a pan frame draws only what is in view; destroy removes every handler, the tooltip and the pending frame', () => {
  const nodes = [];
  for (let i = 0; i < 50; i++) nodes.push({ id: i, x: i * 1000, y: 0, text: `n${i}` });
  const { v, canvas, doc, frames, drawn, cancelled } = viewer({ nodes });
  v.view = { scale: 1, offsetX: 0, offsetY: 200 };
  v.requestFrame();
  frames.runFrame();
  assert.ok(drawn[0].nodes.length <= 2, `culled to the view (${drawn[0].nodes.length})`);

  canvas.fire('pointermove', { clientX: 100, clientY: 150 });
  assert.ok(tipOf(doc));
  assert.ok(canvas.listeners.length >= 6);
  v.panBy(5, 5);
  v.destroy();
  assert.equal(canvas.listeners.length, 0);
  assert.equal(tipOf(doc), null);
  assert.equal(cancelled.length, 1);
  v.requestFrame();
  assert.equal(frames.pending(), 1, 'only the cancelled one');
});

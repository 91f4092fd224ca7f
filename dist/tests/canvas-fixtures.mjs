// A recording 2D context for the renderer tests: it keeps the drawing state
// (transform, styles, dash, the current path) as a canvas does, and records
// every drawing operation with the state in force at that moment. No DOM.
// A canvas maps a path's points by the transform in force when each point is
// added; an operation whose path was built under another transform than the
// one it is painted with is marked `mixed` (the renderer never means that).
//
//   const { canvas, ctx } = recordingCanvas(800, 600);
//   new CanvasRenderer(canvas, null).render(data, view);
//   ctx.ops  // [{op: 'fill', path: [...], fillStyle, alpha, transform, ...}, ...]
import { loadPage } from './load.mjs';
import { APP_SCRIPTS, CORE_SCRIPTS } from './page-scripts.mjs';

const STYLE_KEYS = ['globalAlpha', 'fillStyle', 'strokeStyle', 'lineWidth', 'lineCap', 'lineJoin', 'font',
  'textAlign', 'textBaseline', 'shadowColor', 'shadowBlur'];

const mul = (m, n) => [
  m[0] * n[0] + m[2] * n[1], m[1] * n[0] + m[3] * n[1],
  m[0] * n[2] + m[2] * n[3], m[1] * n[2] + m[3] * n[3],
  m[0] * n[4] + m[2] * n[5] + m[4], m[1] * n[4] + m[3] * n[5] + m[5],
];

// A path recorder with the Path2D methods the renderer uses.
export class RecordingPath {
  constructor() {
    this.ops = [];
  }
  moveTo(x, y) { this.ops.push({ op: 'moveTo', args: [x, y] }); }
  lineTo(x, y) { this.ops.push({ op: 'lineTo', args: [x, y] }); }
  arc(...args) { this.ops.push({ op: 'arc', args }); }
  rect(...args) { this.ops.push({ op: 'rect', args }); }
  quadraticCurveTo(...args) { this.ops.push({ op: 'quadraticCurveTo', args }); }
  closePath() { this.ops.push({ op: 'closePath', args: [] }); }
}

export class RecordingContext {
  constructor(canvas) {
    this.canvas = canvas;
    this.ops = [];
    this.gradients = [];
    this.globalAlpha = 1;
    this.fillStyle = '#000000';
    this.strokeStyle = '#000000';
    this.lineWidth = 1;
    this.lineCap = 'butt';
    this.lineJoin = 'miter';
    this.font = '10px sans-serif';
    this.textAlign = 'start';
    this.textBaseline = 'alphabetic';
    this.shadowColor = 'rgba(0, 0, 0, 0)';
    this.shadowBlur = 0;
    this._dash = [];
    this._m = [1, 0, 0, 1, 0, 0];
    this._stack = [];
    this._path = new RecordingPath();
    this._builtUnder = new Set();
  }

  _record(op, extra = {}) {
    const entry = { op, transform: this._m.slice(), dash: this._dash.slice(), ...extra };
    for (const k of STYLE_KEYS) entry[k] = this[k];
    entry.alpha = this.globalAlpha;
    this.ops.push(entry);
    return entry;
  }

  save() {
    const s = { m: this._m.slice(), dash: this._dash.slice() };
    for (const k of STYLE_KEYS) s[k] = this[k];
    this._stack.push(s);
  }
  restore() {
    const s = this._stack.pop();
    if (!s) return;
    this._m = s.m;
    this._dash = s.dash;
    for (const k of STYLE_KEYS) this[k] = s[k];
  }
  setTransform(a, b, c, d, e, f) { this._m = [a, b, c, d, e, f]; }
  resetTransform() { this._m = [1, 0, 0, 1, 0, 0]; }
  translate(x, y) { this._m = mul(this._m, [1, 0, 0, 1, x, y]); }
  scale(x, y) { this._m = mul(this._m, [x, 0, 0, y, 0, 0]); }
  rotate(a) { this._m = mul(this._m, [Math.cos(a), Math.sin(a), -Math.sin(a), Math.cos(a), 0, 0]); }
  setLineDash(d) { this._dash = Array.from(d); }
  getLineDash() { return this._dash.slice(); }

  beginPath() {
    this._path = new RecordingPath();
    this._builtUnder = new Set();
  }
  _add(op, a) {
    this._builtUnder.add(this._m.join());
    this._path[op](...a);
  }
  moveTo(...a) { this._add('moveTo', a); }
  lineTo(...a) { this._add('lineTo', a); }
  arc(...a) { this._add('arc', a); }
  rect(...a) { this._add('rect', a); }
  quadraticCurveTo(...a) { this._add('quadraticCurveTo', a); }
  closePath() { this._path.closePath(); }

  _paint(op, path) {
    const own = !path;
    const mixed = own && [...this._builtUnder].some((m) => m !== this._m.join());
    this._record(op, { path: (path || this._path).ops.slice(), mixed });
  }
  fill(path) { this._paint('fill', path); }
  stroke(path) { this._paint('stroke', path); }
  clip() { this._paint('clip'); }
  fillRect(...args) { this._record('fillRect', { args }); }
  strokeRect(...args) { this._record('strokeRect', { args }); }
  clearRect(...args) { this._record('clearRect', { args }); }
  fillText(text, x, y) { this._record('fillText', { text, args: [x, y] }); }
  drawImage(...args) { this._record('drawImage', { args }); }
  // Glyph widths are not known without fonts: every character counts as 10 units.
  measureText(text) { return { width: String(text).length * 10 }; }
  createRadialGradient(...args) {
    const g = { kind: 'radial', args, stops: [], addColorStop(at, color) { this.stops.push([at, color]); } };
    this.gradients.push(g);
    return g;
  }
  createLinearGradient(...args) {
    const g = { kind: 'linear', args, stops: [], addColorStop(at, color) { this.stops.push([at, color]); } };
    this.gradients.push(g);
    return g;
  }
}

export function recordingCanvas(width = 800, height = 600) {
  const canvas = { width, height };
  const ctx = new RecordingContext(canvas);
  canvas.getContext = () => ctx;
  return { canvas, ctx };
}

// Animation frames run only when the test says so.
export function manualFrames() {
  const queue = [];
  return {
    requestAnimationFrame: (fn) => {
      queue.push(fn);
      return queue.length;
    },
    pending: () => queue.length,
    // Runs the callbacks queued before this call (a callback may queue the next frame).
    runFrame(now = 0) {
      const batch = queue.splice(0);
      for (const fn of batch) fn(now);
      return batch.length;
    },
  };
}

// A settable clock for the ring transitions.
export function manualClock(start = 1000) {
  const clock = { t: start, now: () => clock.t, advance(ms) { clock.t += ms; } };
  return clock;
}

// The core and app scripts with a recording Path2D and a manual frame queue.
export function loadCanvasPage(extra = {}) {
  const frames = manualFrames();
  const page = loadPage([...CORE_SCRIPTS, ...APP_SCRIPTS], {
    Path2D: RecordingPath,
    requestAnimationFrame: frames.requestAnimationFrame,
    ...extra,
  });
  return { page, frames };
}

// ----- reading the record

export const fills = (ctx) => ctx.ops.filter((o) => o.op === 'fill');
export const strokes = (ctx) => ctx.ops.filter((o) => o.op === 'stroke');
export const texts = (ctx) => ctx.ops.filter((o) => o.op === 'fillText').map((o) => o.text);
export const arcsOf = (op) => op.path.filter((p) => p.op === 'arc').map((p) => p.args);

// A full circle stroked or filled about (x, y) in world units: its radius, or null.
export function circleRadius(op, x, y) {
  const arcs = arcsOf(op);
  if (arcs.length !== 1) return null;
  const [cx, cy, r, a0, a1] = arcs[0];
  if (Math.abs(cx - x) > 1e-9 || Math.abs(cy - y) > 1e-9) return null;
  if (Math.abs(Math.abs(a1 - a0) - Math.PI * 2) > 1e-9) return null;
  return r;
}

// The full circles of a batched fill or stroke: [[x, y, r], ...] in path order.
export const discsOf = (op) => arcsOf(op).filter(([, , , a0, a1]) => Math.abs(Math.abs(a1 - a0) - Math.PI * 2) < 1e-9)
  .map(([x, y, r]) => [x, y, r]);

export const round = (v, digits = 3) => Math.round(v * 10 ** digits) / 10 ** digits;

// A node item with the fields the pipeline builds; overrides on top.
export function nodeItem(over = {}) {
  return {
    id: 1, x: 0, y: 0, radius: 40, color: '#4A90E2', text: '节点', link: null, quickCaptureSlot: null,
    pinned: false, imagePath: null, imageOriginalPath: null, imageAspect: null, imageVisible: true,
    imageBitmap: null, imageFailed: false, mergedData: null, coreLevel: null, hasNote: false,
    originalColor: null, selected: false, hovered: false, isLastSelected: false, highlightName: null,
    highlightNote: false, connected: false, aiHighlight: false, pulseHighlight: 0,
    _tempUnmerged: false, _tempUnmergedDim: false,
    ...over,
  };
}

export function frameData(over = {}) {
  return {
    nodes: [],
    connections: [],
    colors: {
      backgroundColor: '#424242', nodeColor: '#FF7EAA', connectionColor: '#ffffff', selectionColor: '#079AED',
      fontColor: '#ffffff', connectedLineColor: '#FFFFFF', connectedNodeOutlineColor: '#888888',
      lastSelectedColor: '#FF8C00',
    },
    fontSize: 14,
    nameDisplayChars: 0,
    background: { type: 'none', showCoord: false },
    noteHalo: true,
    nodeStyle: 'classic',
    ...over,
  };
}

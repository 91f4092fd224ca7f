// Fixtures of the canvas editing tests: a small graph seen at scale 1 with the
// origin in the canvas corner (world point = client point), and a pointer and
// keyboard that send the events the interface forwards, in the browser's order
// (mousedown; mouseup on the canvas, then on the document; then click).
//
//   const ed = await startEditor({ scheme: 'default' });
//   ed.press(100, 100); ed.move(130, 100); ed.release(130, 100);
//   ed.key('z', { ctrl: true });
//   ed.steps()   // undo steps recorded since start
import { startController, seededFiles } from './app-harness.mjs';

// A(1) — B(2) — C(3) in a row (connections 11 and 12), D(4) alone below A.
export function editingDocument(extra = {}) {
  return {
    version: 3,
    nodes: [
      { id: 1, text: '甲', x: 100, y: 100, radius: 40, color: '#E53935' },
      { id: 2, text: '乙', x: 300, y: 100, radius: 40, color: '#43A047' },
      { id: 3, text: '丙', x: 500, y: 100, radius: 40, color: '#1E88E5', note: '丙的备注' },
      { id: 4, text: '丁', x: 100, y: 400, radius: 40, color: '#FDD835' },
    ],
    connections: [{ id: 11, from: 1, to: 2, separator: false }, { id: 12, from: 2, to: 3, separator: false }],
    quickCaptureSlots: [null, null, null, null],
    offsetX: 0,
    offsetY: 0,
    scale: 1,
    ...extra,
  };
}

const MOD_KEYS = { ctrl: 'ctrlKey', shift: 'shiftKey', alt: 'altKey', meta: 'metaKey' };

export function keyEvent(key, mods = {}, more = {}) {
  const e = { key, code: more.code ?? '', location: more.location ?? 0, target: more.target ?? null, isComposing: false, prevented: false };
  for (const [m, field] of Object.entries(MOD_KEYS)) e[field] = Boolean(mods[m]);
  if (!e.code && /^[a-z]$/i.test(key)) e.code = `Key${key.toUpperCase()}`;
  if (!e.code && /^[0-9]$/.test(key) && e.location !== 3) e.code = `Digit${key}`;
  e.preventDefault = () => { e.prevented = true; };
  return e;
}

export async function startEditor({ scheme = 'extended', doc = editingDocument(), ...options } = {}) {
  const h = await startController({ files: seededFiles(doc), ...options });
  const app = h.app;
  app.mouseScheme = scheme;
  const startDepth = app.historyManager.currentIndex;
  const m = (mods) => [Boolean(mods.shift), Boolean(mods.ctrl), Boolean(mods.alt)];
  const ed = {
    ...h,
    press(x, y, button = 0, mods = {}) {
      app.handleMouseDown({ x, y }, x, y, button, ...m(mods));
    },
    move(x, y, mods = {}) {
      app.handleMouseMove({ x, y }, x, y, Boolean(mods.alt), Boolean(mods.ctrl));
    },
    // The release on the canvas, the document's mouseup, then the left button's click.
    release(x, y, button = 0, mods = {}, count = 1) {
      app.handleMouseUp(button, { x, y }, x, y, Boolean(mods.ctrl), count);
      app.handleGlobalMouseUp();
      if (button === 0) return app.handleCanvasClick({ x, y }, x, y, Boolean(mods.shift));
      if (button === 2) app.handleRightClick({ x, y }, x, y);
      return undefined;
    },
    click(x, y, button = 0, mods = {}, count = 1) {
      ed.press(x, y, button, mods);
      return ed.release(x, y, button, mods, count);
    },
    // A press, moves in 10-px steps to (x2, y2), and the release there.
    drag(x1, y1, x2, y2, button = 0, mods = {}) {
      ed.press(x1, y1, button, mods);
      const n = Math.max(1, Math.ceil(Math.hypot(x2 - x1, y2 - y1) / 10));
      for (let i = 1; i <= n; i++) ed.move(x1 + ((x2 - x1) * i) / n, y1 + ((y2 - y1) * i) / n, mods);
      return ed.release(x2, y2, button, mods);
    },
    key(key, mods = {}, more = {}) {
      const e = keyEvent(key, mods, more);
      app.handleKeyDown(e);
      return e;
    },
    keyUp(key, mods = {}, more = {}) {
      app.handleKeyUp(keyEvent(key, mods, more));
    },
    steps: () => app.historyManager.currentIndex - startDepth,
    selected: () => Array.from(app.viewState.selectedNodeIds).sort((a, b) => a - b),
    selectedKeys: () => Array.from(app.viewState.selectedConnectionKeys).sort(),
    node: (id) => app.graphStore.getNode(id),
    pair: (a, b) => app.graphStore.findConnectionByPair(a, b),
    // uiEvents names since the last call
    takeEvents() {
      const names = h.ui.events.map(([n]) => n);
      h.ui.events.length = 0;
      return names;
    },
  };
  h.ui.events.length = 0;
  return ed;
}

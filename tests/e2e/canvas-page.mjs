// Page-side helpers for the canvas end-to-end test and benchmark, handed to
// app.eval as source text (they run inside the real main page):
//
//   await app.eval('main', `${canvasPageHelpers}; const g = makeCanvasGraph(1000, { rich: true }); ...`)
//
// makeCanvasGraph(n, { rich }): a GraphStore of n nodes of radius 40 on a grid
// 150 apart (as wide as 1.6 times its height), a colour palette, a core node
// every 50th, a note every 10th, a link every 100th, and connections to the
// right and the lower neighbour. `rich` adds what the picture of a real graph
// also holds: pinned nodes, quick-capture slots, hidden images, long names
// that reach over their neighbours, nodes stacked on one another, two merged
// nodes, and a selection, a hovered node and a name highlight (as
// { store, marks }, the marks for renderHost). Without `rich` it answers
// { store } only.
//
// renderHost(canvas, selectionCanvas, renderer, store, options): the render
// pipeline of the controller (RenderPipeline) around a store, with the factory
// settings ("grid" background, "cres" nodes, note rings, 14 px names) unless
// options say otherwise ({ view, colors, fontSize, nodeStyle, backgroundType,
// marks }); host.frame() builds the render data and draws it once.
//
// fitView(store, width, height, margin): the view that shows every node.
//
// compareRenderers(a, b, width, height): how far the pixels of two canvases
// differ: the largest difference of one colour channel (`max`, at `at`), the
// largest difference of a channel's mean over a 3 × 3 neighbourhood
// (`meanMax`, at `meanAt`) and the share of channels off by more than 2.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { repoRoot } from './harness.mjs';

function makeCanvasGraph(n, { rich = false } = {}) {
  const palette = ['#FF7EAA', '#4A90E2', '#7ED321', '#F5A623', '#50E3C2', '#9B59B6'];
  const cols = Math.ceil(Math.sqrt(n * 1.6));
  const SP = 150;
  const store = new GraphStore();
  store.beginBatch();
  const ids = [];
  for (let i = 0; i < n; i++) {
    const core = i % 50 === 0 ? 1 + (i / 50) % 3 : null;
    let x = (i % cols) * SP;
    let y = Math.floor(i / cols) * SP;
    const extra = {};
    if (rich) {
      if (i % 97 === 3) extra.pinned = true;
      if (i % 113 === 5) Object.assign(extra, { imagePath: 'images/hidden-' + i + '.png', imageAspect: 1.5, imageVisible: false });
      // stacked: on top of the previous node, a little down and right
      if (i % 89 === 11) {
        x -= SP * 0.7;
        y += 25;
      }
    }
    const text = rich && i % 37 === 2 ? '一个名字很长很长的节点 ' + i : '节点 ' + i;
    ids.push(store.addNode({ text, x, y,
      color: core ? GRAPH_CORE_COLORS[core] : palette[i % palette.length], coreLevel: core,
      originalColor: core ? '#FF7EAA' : null, note: i % 10 === 0 ? '笔记 ' + i : '',
      link: i % 100 === 7 ? { type: 'url', value: 'https://example.org/' + i } : null, ...extra }).id);
  }
  for (let i = 0; i < n; i++) {
    if ((i + 1) % cols !== 0 && i + 1 < n) store.addConnection(ids[i], ids[i + 1]);
    if (i + cols < n) store.addConnection(ids[i], ids[i + cols]);
  }
  store.endBatch();
  if (!rich) return { store };
  for (const [slot, i] of [[0, 21], [1, 64], [2, 140], [3, 333]]) if (i < n) store.setQuickCaptureSlot(slot, ids[i]);
  for (const i of [150, 420]) if (i + 2 < n) store.mergeNodes([ids[i + 1], ids[i + 2]], ids[i]);
  const at = (i) => ids[Math.min(i, n - 1)];
  const marks = {
    selectedNodeIds: new Set([at(30), at(31), at(250)]),
    lastSelectedNodeId: at(31),
    hoveredNodeId: at(45),
    nameHighlights: new Map([[at(60), { start: 0, length: 2 }]]),
    noteHighlights: new Set([at(70)]),
  };
  return { store, marks };
}

function renderHost(canvas, selectionCanvas, renderer, store, options = {}) {
  const o = { backgroundType: 'grid', nodeStyle: 'cres', fontSize: 14, ...options };
  const marks = o.marks || {};
  const host = Object.assign(Object.create(RenderPipeline), {
    renderer,
    graphStore: store,
    viewState: { ...RENDER_COLOR_DEFAULTS, ...(o.colors || {}), fontSize: o.fontSize, nameDisplayChars: 0,
      selectedNodeIds: marks.selectedNodeIds || new Set(), selectedConnectionKeys: new Set(),
      hoveredNodeId: marks.hoveredNodeId ?? null, selectionBox: null, ...(o.view || { scale: 1, offsetX: 0, offsetY: 0 }) },
    lastSelectedNodeId: marks.lastSelectedNodeId ?? null,
    nameHighlights: marks.nameHighlights || new Map(),
    noteHighlights: marks.noteHighlights || new Set(),
    backgroundType: o.backgroundType, showCoordinateSystem: false, showNoteHalo: true, nodeStyle: o.nodeStyle,
  });
  host._initRenderPipeline();
  host.renderer.resize(canvas.width, canvas.height);
  host.frame = () => {
    const data = host._buildRenderData();
    host._lastRenderData = data;
    host.renderer.render(data, host._renderView());
    return data;
  };
  return host;
}

function fitView(store, width, height, margin) {
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  for (const n of store.nodes) {
    minX = Math.min(minX, n.x);
    maxX = Math.max(maxX, n.x);
    minY = Math.min(minY, n.y);
    maxY = Math.max(maxY, n.y);
  }
  const scale = Math.min((width - 2 * margin) / Math.max(1, maxX - minX), (height - 2 * margin) / Math.max(1, maxY - minY));
  return { scale, offsetX: width / 2 - ((minX + maxX) / 2) * scale, offsetY: height / 2 - ((minY + maxY) / 2) * scale };
}

function compareRenderers(a, b, width, height) {
  const pa = a.getContext('2d').getImageData(0, 0, width, height).data;
  const pb = b.getContext('2d').getImageData(0, 0, width, height).data;
  let max = 0;
  let off = 0;
  let at = null;
  for (let i = 0; i < pa.length; i++) {
    if ((i & 3) === 3) continue;
    const d = Math.abs(pa[i] - pb[i]);
    if (d > max) {
      max = d;
      at = [(i >> 2) % width, Math.floor((i >> 2) / width)];
    }
    if (d > 2) off++;
  }
  // the mean difference over each 3 × 3 neighbourhood, per colour channel
  let meanMax = 0;
  let meanAt = null;
  const row = 4 * width;
  for (let y = 1; y < height - 1; y++) {
    for (let x = 1; x < width - 1; x++) {
      for (let c = 0; c < 3; c++) {
        let sum = 0;
        for (let i = 4 * (y * width + x) + c - row; i <= 4 * (y * width + x) + c + row; i += row) {
          sum += pa[i - 4] - pb[i - 4] + pa[i] - pb[i] + pa[i + 4] - pb[i + 4];
        }
        const m = Math.abs(sum) / 9;
        if (m > meanMax) {
          meanMax = m;
          meanAt = [x, y];
        }
      }
    }
  }
  return { max, at, meanMax, meanAt, off: off / (pa.length * 0.75) };
}

export const canvasPageHelpers = `${makeCanvasGraph}\n${renderHost}\n${fitView}\n${compareRenderers}\n`;

// The per-node drawing the batched renderer is compared with (CanvasRendererDirect), as source text.
export const canvasDirectSource = readFileSync(path.join(repoRoot, 'dist', 'tests', 'canvas-direct.js'), 'utf8');

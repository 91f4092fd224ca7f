// Frame times of the canvas in the real web view under Xvfb (software
// rendering): the render pipeline on the main page's canvas (1280 × 800), with
// the factory settings (grid background, "cres" nodes, 14 px names), a tenth of
// the nodes with notes, a few core nodes and links, and grid-neighbour
// connections (makeCanvasGraph of tests/e2e/canvas-page.mjs). Every frame pans
// the view by a pixel, so each one rebuilds its render data and repaints
// everything.
//
// Figures, each the median of 31 frames after 3 warm-up frames:
//   canvas_<case>_draw_<mode>      the frame's work: building the render data,
//                                  drawing, and finishing the canvas's raster
//                                  (targets: 1k all visible ≤ 12 ms; 10k at
//                                  scale 1 ≤ 8 ms; 10k fitted ≤ 45 ms)
//   canvas_<case>_interval_<mode>  the time between frames the page actually
//                                  gets (the compositor's share included; the
//                                  display refresh caps it at about 16.7 ms)
//   canvas_<case>_draw_node_by_node_cpucanvas
//                                  the same frames drawn node by node
//                                  (tests/canvas-direct.js), for comparison
// <mode> is the host's configuration:
//   cpucanvas  compositing on, the 2D canvas drawn on the CPU (what the program
//              does on a machine without a GPU render node)
//   glcanvas   compositing on, the 2D canvas through OpenGL (WebKit's default;
//              software OpenGL here)
//   nocomp     WEBKIT_DISABLE_COMPOSITING_MODE=1 (no compositor at all)
import { startDisplay, startApp, visibleWindows, waitFor } from '../tests/e2e/harness.mjs';
import { canvasPageHelpers, canvasDirectSource } from '../tests/e2e/canvas-page.mjs';

const CASES = [
  { name: '1k_all_visible', n: 1000, fit: true },
  { name: '10k_scale1', n: 10000, fit: false },
  { name: '10k_all_visible', n: 10000, fit: true },
];

const PAGE = (n, fit, renderer) => `
  ${canvasPageHelpers}
  ${canvasDirectSource}
  const N = ${n}, FIT = ${fit}, WARM = 3, FRAMES = 31;
  const canvas = document.getElementById('networkCanvas');
  const sel = document.getElementById('selectionCanvas');
  const hostEl = document.getElementById('canvasHost');
  // the application stays idle and stops drawing: this pipeline owns the canvas for the measurement
  if (window.App) window.App.requestRender = () => {};
  const { store } = makeCanvasGraph(N);
  const w = hostEl.clientWidth, h = hostEl.clientHeight;
  // fitted, or at scale 1 about the same centre
  const fit = fitView(store, w, h, 60);
  const view = FIT ? fit : { scale: 1, offsetX: w / 2 - (w / 2 - fit.offsetX) / fit.scale, offsetY: h / 2 - (h / 2 - fit.offsetY) / fit.scale };
  const app = renderHost(canvas, sel, new ${renderer}(canvas, sel), store, { view });
  app.resizeViewport(w, h);
  const ctx = canvas.getContext('2d');
  const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
  let visible = 0;
  // flush: finish the canvas's raster inside the measured time (getImageData of one pixel)
  const loop = (flush) => new Promise((resolve) => {
    const work = [], starts = [];
    let k = 0;
    const frame = RenderPipeline._renderFrame;
    app._renderFrame = function measured() {
      const t0 = performance.now();
      frame.call(this);
      if (flush) ctx.getImageData(0, 0, 1, 1);
      const t1 = performance.now();
      if (k >= WARM) { work.push(t1 - t0); starts.push(t0); }
      visible = this._lastRenderData.nodes.length;
      k++;
      if (k >= WARM + FRAMES) {
        resolve({ work: median(work), interval: median(starts.slice(1).map((t, i) => t - starts[i])) });
        return;
      }
      this.viewState.offsetX += k % 2 ? 1 : -1;
      this.requestRender();
    };
    app.requestRender();
  });
  const drawn = await loop(true);
  const paced = await loop(false);
  return { draw: drawn.work, interval: paced.interval, visible, scale: view.scale, n: store.nodes.length };`;

const MODES = {
  cpucanvas: { WEBKIT_DISABLE_COMPOSITING_MODE: '0', VORELIN_2D_CANVAS_ACCELERATION: '0' },
  glcanvas: { WEBKIT_DISABLE_COMPOSITING_MODE: '0', VORELIN_2D_CANVAS_ACCELERATION: '1' },
  nocomp: { WEBKIT_DISABLE_COMPOSITING_MODE: '1', VORELIN_2D_CANVAS_ACCELERATION: '0' },
};

async function measure(mode) {
  const display = await startDisplay({ wm: false });
  const env = MODES[mode];
  const app = await startApp({ display, env });
  const out = [];
  try {
    await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length > 0), { what: 'main shown', timeout: 30000 });
    for (const c of CASES) {
      const r = await app.eval('main', PAGE(c.n, c.fit, 'CanvasRenderer'));
      if (r.n !== c.n || (c.fit && r.visible !== c.n)) throw new Error(`case ${c.name}: ${JSON.stringify(r)}`);
      out.push({ ...c, ...r });
      if (mode === 'cpucanvas') {
        const direct = await app.eval('main', PAGE(c.n, c.fit, 'CanvasRendererDirect'));
        out.push({ ...c, name: `${c.name}_draw_node_by_node`, direct: direct.draw });
      }
    }
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
  return out;
}

export async function run(report) {
  for (const mode of Object.keys(MODES)) {
    for (const r of await measure(mode)) {
      if (r.direct !== undefined) {
        report(`canvas_${r.name}_${mode}`, r.direct, 'ms');
        continue;
      }
      report(`canvas_${r.name}_draw_${mode}`, r.draw, 'ms');
      report(`canvas_${r.name}_interval_${mode}`, r.interval, 'ms');
    }
  }
}

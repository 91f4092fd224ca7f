// Dragging on the canvas in the real web view: 100 selected nodes of a
// 10,000-node, 20,000-connection graph are pressed and dragged through the
// page's own canvas listeners (mouse events dispatched on the canvas, so the
// client-to-world conversion and the forwarding are counted). The web view's clock ticks in whole
// milliseconds, so each animation frame handles a run of 2,000 pointer moves
// (each to a new point) and the run's time is divided by 2,000; the first move of
// each run requests the frame, which is drawn afterwards and not counted. The
// figure is the median over the frames of that time per move. Target: ≤ 4 ms.
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display });
  try {
    await app.waitForReady();
    const r = await app.eval('main', `
      const N = 10000, SELECTED = 100, FRAMES = 40, WARMUP = 5, RUN = 2000;
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const nodes = [];
      const connections = [];
      for (let i = 0; i < N; i++) nodes.push({ id: i + 1, text: '节点 ' + i, x: (i % 100) * 120, y: Math.floor(i / 100) * 120, radius: 40 });
      for (let i = 0; i < N; i++) {
        connections.push({ id: 100001 + 2 * i, from: i + 1, to: ((i + 1) % N) + 1, separator: false });
        connections.push({ id: 100002 + 2 * i, from: i + 1, to: ((i + 37) % N) + 1, separator: false });
      }
      App.graphStore.replaceState(nodes, connections, { silent: true });
      // a 10 × 10 block of the grid, pressed at its first node
      const ids = [];
      for (let row = 0; row < 10; row++) for (let col = 0; col < 10; col++) ids.push(row * 100 + col + 1);
      App.selectNodes(ids);
      App.updateView({ scale: 1, offsetX: 300, offsetY: 200 });
      await frame();
      const rect = App.renderer.canvas.getBoundingClientRect();
      const cx = rect.left + 300, cy = rect.top + 200;
      const canvas = App.renderer.canvas;
      const mouse = (type, x, y, buttons) => canvas.dispatchEvent(new MouseEvent(type, { clientX: x, clientY: y, button: 0, buttons, bubbles: true, cancelable: true }));
      mouse('mousedown', cx, cy, 1);
      if (App.interaction.dragMode !== 'nodeGroup') return { ok: false, why: 'the press did not start a group drag' };
      const times = [];
      let requested = 0;
      let d = 0;
      for (let f = 1; f <= FRAMES + WARMUP; f++) {
        await frame();
        const before = App._renderScheduled;
        const t = performance.now();
        for (let k = 0; k < RUN; k++) {
          d += 2;
          mouse('mousemove', cx + d, cy + d / 2, 1);
        }
        const ms = (performance.now() - t) / RUN;
        if (!before && App._renderScheduled) requested++;
        if (f > WARMUP) times.push(ms);
      }
      const last = d;
      const movedRight = App.graphStore.getNode(1).x === last && App.graphStore.getNode(ids[SELECTED - 1]).x === 9 * 120 + last;
      const othersStill = App.graphStore.getNode(N).x === 99 * 120;
      App.handleGlobalMouseUp();
      const putBack = App.graphStore.getNode(1).x === 0;
      times.sort((a, b) => a - b);
      return { median: times[Math.floor(times.length / 2)], p90: times[Math.floor(times.length * 0.9)], requested,
        ok: movedRight && othersStill && putBack && App.graphStore.nodes.length === N };`);
    if (!r.ok) throw new Error(r.why || 'the drag did not move the selected nodes as expected');
    if (r.requested < 40) throw new Error(`only ${r.requested} frames were requested by the moves`);
    report('editing_drag_100_of_10k_move_median', r.median, 'ms');
    report('editing_drag_100_of_10k_move_p90', r.p90, 'ms');
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}

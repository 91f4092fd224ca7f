// Dragging on the canvas in the real web view: 100 selected nodes of a
// 10,000-node, 20,000-connection graph are pressed and dragged through the
// controller's raw-input entry, one pointer move per animation frame (so each
// move really requests its frame). The figure is the median time to handle
// one move, the frame request included; the frame itself is drawn afterwards
// and not counted. Target: ≤ 4 ms.
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display });
  try {
    await app.waitForReady();
    const r = await app.eval('main', `
      const N = 10000, SELECTED = 100, MOVES = 120, WARMUP = 10;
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
      App.handleMouseDown({ x: 0, y: 0 }, cx, cy, 0, false, false, false);
      const times = [];
      let requested = 0;
      for (let i = 1; i <= MOVES + WARMUP; i++) {
        await frame();
        const d = i * 2;
        const before = App._renderScheduled;
        const t = performance.now();
        App.handleMouseMove({ x: d, y: d / 2 }, cx + d, cy + d / 2, false, false);
        const ms = performance.now() - t;
        if (!before && App._renderScheduled) requested++;
        if (i > WARMUP) times.push(ms);
      }
      const last = (MOVES + WARMUP) * 2;
      const movedRight = App.graphStore.getNode(1).x === last && App.graphStore.getNode(ids[SELECTED - 1]).x === 9 * 120 + last;
      const othersStill = App.graphStore.getNode(N).x === 99 * 120;
      App.handleGlobalMouseUp();
      const putBack = App.graphStore.getNode(1).x === 0;
      times.sort((a, b) => a - b);
      return { median: times[Math.floor(times.length / 2)], p90: times[Math.floor(times.length * 0.9)], requested,
        ok: movedRight && othersStill && putBack && App.graphStore.nodes.length === N };`);
    if (!r.ok) throw new Error('the drag did not move the selected nodes as expected');
    if (r.requested < 100) throw new Error(`only ${r.requested} moves requested a frame`);
    report('editing_drag_100_of_10k_move_median', r.median, 'ms');
    report('editing_drag_100_of_10k_move_p90', r.p90, 'ms');
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}

// The node tools in the real web view:
// - pasting 500 copied nodes with 600 connections among them (the controller's
//   paste: one undo snapshot, one store batch, the selection, the log line);
//   median of 15 pastes, each on the same graph. Target: ≤ 60 ms.
// - one pointer move in rotate mode with 1,000 nodes turning, dispatched on
//   the canvas (the forwarding, the new positions and the frame request
//   counted; the frame drawn afterwards not). The web view's clock ticks in
//   whole milliseconds, so each animation frame handles a run of 200 moves and
//   the run's time is divided by 200; median over the frames. Target: ≤ 4 ms.
// - a query over 10,000 nodes from the drop-down (the search, the highlights
//   and the result list laid out; 111 names match); median of 15. Target: ≤ 50 ms.
// - opening the node option box (its four summaries, placed and laid out);
//   median of 30. Target: ≤ 16 ms.
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display });
  try {
    await app.waitForReady();
    const r = await app.eval('main', `
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
      const grid = (n, cols, text, note) => Array.from({ length: n }, (_, i) => ({
        id: i + 1, text: text(i), note: note(i), x: (i % cols) * 120, y: Math.floor(i / cols) * 120, radius: 40 }));
      const out = {};

      // paste: a chain of 500 with 100 chords
      const nodes = grid(500, 25, (i) => '节点 ' + i, () => '');
      const conns = [];
      for (let i = 1; i < 500; i++) conns.push({ id: 10000 + i, from: i, to: i + 1, separator: false });
      for (let i = 1; i <= 101; i++) conns.push({ id: 20000 + i, from: i, to: ((i + 250) % 500) + 1, separator: false });
      App.graphStore.replaceState(nodes, conns, { silent: true });
      App.selectNodes(nodes.map((n) => n.id));
      App.copyToClipboard();
      if (App._clipboard.nodes.length !== 500 || App._clipboard.connections.length !== 600) return { ok: false, why: 'copy' };
      const pastes = [];
      for (let k = 0; k < 17; k++) {
        App.graphStore.replaceState(nodes, conns, { silent: true });
        await frame();
        const t = performance.now();
        App.pasteClipboard(5000, 5000);
        pastes.push(performance.now() - t);
        if (App.graphStore.nodes.length !== 1000 || App.graphStore.connections.length !== 1200) return { ok: false, why: 'paste' };
      }
      out.paste = median(pastes.slice(2));

      // rotate mode: 1,000 nodes
      const many = grid(1000, 40, (i) => 'n' + i, () => '');
      App.graphStore.replaceState(many, [], { silent: true });
      App.selectNodes(many.map((n) => n.id));
      App.updateView({ scale: 0.3, offsetX: 50, offsetY: 50 });
      await frame();
      App.startTransform('rotate');
      const canvas = App.renderer.canvas;
      const rect = canvas.getBoundingClientRect();
      const mouse = (x) => canvas.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: rect.top + 300, bubbles: true }));
      mouse(rect.left + 400);
      const moves = [];
      let requested = 0;
      let d = 0;
      for (let f = 0; f < 45; f++) {
        await frame();
        const before = App._renderScheduled;
        const t = performance.now();
        for (let k = 0; k < 200; k++) mouse(rect.left + 401 + (++d % 300));
        const ms = (performance.now() - t) / 200;
        if (!before && App._renderScheduled) requested++;
        if (f >= 5) moves.push(ms);
      }
      const turned = App.graphStore.getNode(1).x !== 0;
      App.cancelTransform();
      if (!turned || App.graphStore.getNode(1).x !== 0) return { ok: false, why: 'rotate' };
      if (requested < 40) return { ok: false, why: 'frames requested: ' + requested };
      out.rotate = median(moves);

      // query: 10,000 nodes with notes
      const big = grid(10000, 100, (i) => '节点 ' + i, (i) => '第 ' + i + ' 条备注，记下一些要点与想法。');
      App.graphStore.replaceState(big, [], { silent: true });
      App.clearSelection();
      App.showQueryPanel();
      document.getElementById('nodeNameQuery').value = '节点 12';
      const list = document.getElementById('queryResults');
      const queries = [];
      for (let k = 0; k < 17; k++) {
        await frame();
        const t = performance.now();
        App.ui.runQuery();
        void list.getBoundingClientRect().height;
        queries.push(performance.now() - t);
      }
      const hits = list.querySelectorAll('.query-result').length;
      App.hideQueryPanel();
      if (hits !== 111) return { ok: false, why: 'query hits: ' + hits };
      out.query = median(queries.slice(2));

      // the node option box
      const box = document.getElementById('nodeOptions');
      const opens = [];
      for (let k = 0; k < 32; k++) {
        await frame();
        const t = performance.now();
        App.openNodeOptionsFor(5000, 600, 400);
        void box.getBoundingClientRect().height;
        opens.push(performance.now() - t);
        App.uiEvents.emit('options:hide');
      }
      if (document.getElementById('nodeCoreValue').textContent !== '无') return { ok: false, why: 'option box' };
      out.options = median(opens.slice(2));
      out.ok = true;
      return out;`);
    if (!r.ok) throw new Error(`node tools bench: ${r.why}`);
    report('node_tools_paste_500_nodes_600_connections_median', r.paste, 'ms');
    report('node_tools_rotate_move_1000_nodes_median', r.rotate, 'ms');
    report('node_tools_query_10k_nodes_with_list_median', r.query, 'ms');
    report('node_tools_open_node_option_box_median', r.options, 'ms');
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}

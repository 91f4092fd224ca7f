// Note windows and the image viewer in the real web view:
// - B on a selected node to a focused editor showing its note, the editor
//   modules already loaded: from the key event dispatched on the page until
//   the editor has the focus and the text, laid out (the window placed, the
//   editor's content measured); median of 15 openings (each window closed
//   again). Painting is left out: on this software-rendered display any change
//   of the page (a plain div alike) costs its first frame 0.1-3 s when the
//   machine is loaded. Target: ≤ 120 ms.
// - the same for a note of 1 MB (20,000 lines); median of 5. Target: ≤ 400 ms.
// - one commitNoteLive of a 100 KB note in a 10,000-node graph (the write, the
//   log line handed to the back end, the autosave timer); each call changes
//   the text; median of 30. Target: ≤ 10 ms.
// - opening the viewer on a 1536 × 1536 image as the program keeps its
//   pictures (WebP at the default "hd" level, quality 88): from the image:show
//   event until the image is loaded, decoded (img.decode) and fitted; median
//   of 7. Target: ≤ 150 ms.
import path from 'node:path';
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display });
  try {
    await app.waitForReady();
    const root = await app.eval('main', 'return App.getImageRootPath()');
    await display.exec('convert', ['-size', '1536x1536', 'plasma:fractal', '-seed', '7', '-blur', '0x1', '-quality', '88',
      `WEBP:${path.join(root, 'images', 'bench-1536.webp')}`]);
    const r = await app.eval('main', `
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
      const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
      const out = {};
      await _loadCM6();
      const grid = (n, note) => Array.from({ length: n }, (_, i) => ({ id: i + 1, text: '节点 ' + i, note: note(i), x: (i % 100) * 120,
        y: Math.floor(i / 100) * 120, radius: 40 }));

      // B to a focused editor
      const openTimes = async (id, runs) => {
        const times = [];
        for (let k = 0; k < runs; k++) {
          App.selectNodes([id]);
          App.updateView({ hoveredNodeId: null });
          await frame();
          const want = App.graphStore.getNode(id).note;
          const t = performance.now();
          document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'b', bubbles: true }));
          for (;;) {
            await tick();
            const w = App.ui._noteWindows.get(id);
            if (w && w.cmView && w.cmView.hasFocus && w.cmView.state.doc.length === want.length) {
              void w.panelEl.getBoundingClientRect();
              if (!w.cmView.coordsAtPos(0)) return null;
              break;
            }
            if (performance.now() - t > 10000) return null;
          }
          times.push(performance.now() - t);
          App.ui.closeNoteWindow(id);
        }
        return times;
      };
      const lines = Array.from({ length: 20000 }, (_, i) => ('第 ' + i + ' 行：一些笔记文字 abcdefghij').padEnd(49, '.')).join('\\n');
      App.graphStore.replaceState([
        { id: 1, text: '短', note: '一条普通的备注\\n第二行', x: 0, y: 0, radius: 40 },
        { id: 2, text: '长', note: lines, x: 200, y: 0, radius: 40 },
      ], [], { silent: true });
      const small = await openTimes(1, 17);
      if (!small) return { ok: false, why: 'open' };
      out.open = median(small.slice(2));
      out.bigSize = lines.length;
      const big = await openTimes(2, 6);
      if (!big) return { ok: false, why: 'open 1 MB' };
      out.openBig = median(big.slice(1));

      // commitNoteLive of 100 KB in 10,000 nodes
      App.graphStore.replaceState(grid(10000, (i) => (i % 10 === 0 ? '备注 ' + i : '')), [], { silent: true });
      const text = 'x'.repeat(100 * 1024);
      const commits = [];
      App.resetNoteSession(5000);
      for (let k = 0; k < 32; k++) {
        const t = performance.now();
        App.commitNoteLive(5000, text + k, { noteFormat: 'txt', noteAlign: 'left' });
        commits.push(performance.now() - t);
        await frame();
      }
      if (App.graphStore.getNode(5000).note !== text + 31) return { ok: false, why: 'commit' };
      out.commit = median(commits.slice(2));

      // the viewer on a 1536 × 1536 image
      App.graphStore.addNode({ id: 99001, text: '大图', x: 0, y: -300, imagePath: 'images/bench-1536.webp' });
      const views = [];
      for (let k = 0; k < 8; k++) {
        await frame();
        const t = performance.now();
        App.uiEvents.emit('image:show', { id: 99001 });
        for (;;) {
          await tick();
          const v = App.ui._imageViewers.get(99001);
          if (v && v._hasImage && v._img.naturalWidth === 1536 && v.baseScale < 1) {
            await v._img.decode();
            break;
          }
          if (performance.now() - t > 10000) return { ok: false, why: 'viewer' };
        }
        views.push(performance.now() - t);
        App.ui.closeImageViewer(99001);
      }
      out.viewer = median(views.slice(1));
      out.ok = true;
      return out;`);
    if (!r.ok) throw new Error(`note windows bench: ${r.why}`);
    report('note_open_by_b_focused_median', r.open, 'ms');
    report('note_open_1mb_focused_median', r.openBig, 'ms');
    report('note_commit_live_100kb_10k_nodes_median', r.commit, 'ms');
    report('image_viewer_open_1536_median', r.viewer, 'ms');
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}

// The blueprint library and edit mode in the real web view:
// - entering the edit mode on a blueprint of 2,000 nodes over a save of 10,000 (the save written first, the
//   blueprint read, loaded, fitted and drawn once); median of 5. Target ≤ 400 ms.
// - leaving it again (the save read back from its file, loaded, the view restored, drawn once); median of 5.
//   Target ≤ 500 ms.
// - the library panel drawn with 300 blueprints (the list read and the cards of the first screen laid out; the
//   panel draws the rest in the next frame; no thumbnails); median of 7. Target ≤ 200 ms. Beside it, until
//   all 300 cards are in and laid out (no target).
// - one pan frame of the detail window's read-only canvas with 2,000 nodes (the shift and the frame drawn);
//   median of 30. Target ≤ 16 ms.
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display });
  try {
    await app.waitForReady();
    const r = await app.eval('main', `
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
      const out = {};
      const save = Array.from({ length: 10000 }, (_, i) => ({ id: i + 1, text: '存档 ' + i, x: (i % 100) * 120, y: Math.floor(i / 100) * 120, radius: 40 }));
      const links = save.slice(1).map((n, i) => ({ id: 100000 + i, from: i + 1, to: n.id, separator: false }));
      App.graphStore.replaceState(save, links, { silent: true });
      App.graphStore.clearPendingOperations();
      await App._doAutoSave();
      const bpNodes = Array.from({ length: 2000 }, (_, i) => ({ hexId: (i + 1).toString(16).toUpperCase().padStart(4, '0'),
        text: '蓝图 ' + i, x: (i % 50) * 120, y: Math.floor(i / 50) * 120, radius: 40, color: '#43A047' }));
      const bpLinks = bpNodes.slice(1).map((n, i) => ({ from: bpNodes[i].hexId, to: n.hexId }));
      const big = await App.blueprintStore.create({ name: 'bench' }, { nodes: bpNodes, connections: bpLinks });
      App.ui.askRestoreDraft = async () => {};

      const enters = [];
      const exits = [];
      for (let k = 0; k < 5; k++) {
        await frame();
        let t = performance.now();
        const e = await App.enterBlueprintEditMode(big.id);
        App._renderFrame();
        enters.push(performance.now() - t);
        if (!e.ok || App.graphStore.nodes.length !== 2000) return { ok: false, why: 'enter ' + JSON.stringify(e) };
        await frame();
        t = performance.now();
        const x = await App.exitBlueprintEditMode('discard');
        App._renderFrame();
        exits.push(performance.now() - t);
        if (!x.ok || App.graphStore.nodes.length !== 10000) return { ok: false, why: 'exit ' + JSON.stringify(x) };
      }
      out.enter = median(enters);
      out.exit = median(exits);

      // 300 small blueprints (the big one among them)
      const small = { nodes: [{ hexId: '0001', x: 0, y: 0 }, { hexId: '0002', x: 100, y: 0 }], connections: [{ from: '0001', to: '0002' }] };
      const index = await App.blueprintStore.readManifest();
      const first = index.blueprints[0];
      for (let i = 1; i < 300; i++) index.blueprints.push({ ...first, id: 'bench_' + i, name: '蓝图 ' + i, dataFile: 'bench_' + i + '.json', thumbFile: null });
      await App.blueprintStore._writeJson('manifest.json', index);
      for (let i = 1; i < 300; i++) await App.blueprintStore._writeJson('bench_' + i + '.json', { version: 1, meta: { name: '蓝图 ' + i }, graph: small });
      App.ui.openBlueprintPanel();
      await App.ui.renderBlueprintPanel();
      const grid = document.getElementById('blueprintGrid');
      const panel = [];
      const panelAll = [];
      for (let k = 0; k < 7; k++) {
        await frame();
        const t = performance.now();
        // the first cards go in with the list's answer, in one task: lay them out as soon as they are there
        let firstScreen = null;
        const seen = new MutationObserver(() => {
          if (firstScreen !== null || grid.children.length === 0) return;
          void grid.lastElementChild.getBoundingClientRect().top;
          firstScreen = performance.now() - t;
        });
        seen.observe(grid, { childList: true });
        await App.ui.renderBlueprintPanel();
        void grid.lastElementChild.getBoundingClientRect().top;
        panelAll.push(performance.now() - t);
        seen.disconnect();
        panel.push(firstScreen);
        if (grid.querySelectorAll('.bp-card').length !== 300) return { ok: false, why: 'cards ' + grid.children.length };
      }
      out.panel = median(panel);
      out.panelAll = median(panelAll);

      // the detail canvas of the big blueprint
      await App.ui.openBlueprintDetail(big.id);
      const viewer = App.ui._bpViewer;
      if (!viewer || viewer.nodes.length !== 2000) return { ok: false, why: 'viewer' };
      viewer.view = { scale: 0.6, offsetX: 0, offsetY: 0 };
      const pans = [];
      for (let k = 0; k < 32; k++) {
        await frame();
        const t = performance.now();
        viewer.panBy(-7, -5);
        viewer.render();
        pans.push(performance.now() - t);
      }
      out.pan = median(pans.slice(2));
      App.ui.closeBlueprintDetail();
      App.ui.closeBlueprintPanel();
      out.ok = true;
      return out;`);
    if (!r.ok) throw new Error(`blueprint library bench: ${r.why}`);
    report('blueprint_edit_enter_2000_over_10000', r.enter, 'ms');
    report('blueprint_edit_exit_to_10000', r.exit, 'ms');
    report('blueprint_library_300_cards', r.panel, 'ms');
    report('blueprint_library_300_cards_all', r.panelAll, 'ms');
    report('blueprint_detail_pan_frame_2000', r.pan, 'ms');
  } finally {
    await app.stop();
    await display.stop();
  }
}

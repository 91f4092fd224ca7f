// Arranging in the real main page: the factory save and a generated graph of
// 300 nodes are arranged with the force layout as the controller's command
// does it; the nodes move, the arrange is one undo step and one log batch, and
// the saved document (written through zq_write_atomic into main.json) holds
// the new positions after the program restarts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, repoRoot } from './harness.mjs';
import { layoutPageHelpers } from './layout-page.mjs';

const factorySave = readFileSync(path.join(repoRoot, 'seed', 'saves', '前言.json'), 'utf8');

// Loads the graph into a store, pushes the loaded graph as the first undo
// target (as the controller's boot does), arranges everything, checks undo and
// redo, and reports what happened. The save hook writes main.json.
const arrangeInPage = (loadGraph) => `
  ${layoutPageHelpers}
  // the program's own save of what it loaded goes first: on the way out it writes what is still pending,
  // which would land over the main.json written here
  await App._flushPendingSave();
  const graph = ${loadGraph};
  const store = new GraphStore({ nodeSize: 80 });
  store.replaceState(graph.nodes, graph.connections, { silent: true, quickCaptureSlots: graph.quickCaptureSlots });
  const dataDir = (await FileBackend._invoke('zq_data_dir')).path;
  const host = new ArrangeHost(store, async () => {
    const doc = Serializer.composeDocument(store.getFullState(), { layoutMode: 'force' }, Date.now());
    await FileBackend._invoke('zq_write_atomic', { root: dataDir, name: 'main.json', content: Serializer.serializeGraph(doc) });
  });
  const at = () => store.nodes.map((n) => [n.id, n.x, n.y]);
  const loaded = at();
  host.historyManager.push(store.getFullState());
  store.drainForWal();

  const result = await host.autoArrange('full', [], {});
  const arranged = at();
  const log = store.drainForWal().map((r) => ({ type: r.type, ops: (r.ops || []).map((o) => o.type) }));

  const snapshot = host.historyManager.undo(store.getFullState());
  store.replaceState(snapshot.nodes, snapshot.connections, { silent: true, quickCaptureSlots: snapshot.quickCaptureSlots });
  const undone = at();
  const again = host.historyManager.redo();
  store.replaceState(again.nodes, again.connections, { silent: true, quickCaptureSlots: again.quickCaptureSlots });

  return {
    result, notices: host.notices, saves: host.saves, log, loaded, arranged, undone, redone: at(),
    steps: host.historyManager.history.length,
    core: store.nodes.filter((n) => n.coreLevel > 0).map((n) => n.id),
  };`;

const readMain = `
  const dataDir = (await FileBackend._invoke('zq_data_dir')).path;
  const doc = Serializer.normalizeGraph(Serializer.deserializeGraph(await FileBackend._invoke('zq_read_text', { root: dataDir, name: 'main.json' })));
  return doc.nodes.map((n) => [n.id, n.x, n.y]);`;

test('arranging in the real page', async (t) => {
  const display = await startDisplay({ wm: false });
  const home = makeHome();
  let app = await startApp({ display, home });
  await app.waitForReady();
  t.after(async () => {
    await app.stop();
    await display.stop();
  });

  await t.test('the layout script loads after the graph model', async () => {
    const types = await app.eval('main', `return [typeof LayoutEngine, typeof GraphAnalyzer, typeof PhysicsSimulator,
      typeof ForceDirectedStrategy, typeof RadialStrategy, typeof TreeStrategy, typeof GridStrategy, typeof installArrangeCommands]`);
    assert.deepEqual(types, ['function', 'function', 'function', 'function', 'function', 'function', 'function', 'function']);
  });

  const graphs = [
    ['the factory save', `Serializer.normalizeGraph(Serializer.deserializeGraph(${JSON.stringify(factorySave)}))`],
    ['a generated graph of 300 nodes', 'makeLayoutGraph(300, 2024)'],
  ];
  for (const [what, loadGraph] of graphs) {
    await t.test(what, async () => {
      const r = await app.eval('main', arrangeInPage(loadGraph));
      const isCore = new Set(r.core);
      const free = r.loaded.filter(([id]) => !isCore.has(id)).length;
      assert.ok(free > 0);
      assert.deepEqual(r.result, { ok: true, moved: free }, 'every node but the core nodes is moved');
      assert.deepEqual(r.notices, [`整理完成，移动了 ${free} 个节点`]);
      const changed = r.arranged.filter(([id, x, y], i) => x !== r.loaded[i][1] || y !== r.loaded[i][2]);
      assert.equal(changed.length, free, 'the moved nodes are at new places');
      assert.ok(changed.every(([id]) => !isCore.has(id)), 'core nodes are anchors and stay');
      assert.deepEqual(r.log, [{ type: 'batch', ops: new Array(free).fill('updateNode') }], 'one log batch');
      assert.deepEqual(r.undone, r.loaded, 'one undo brings every node back');
      assert.equal(r.steps, 2, 'the loaded graph, then the arrange: one step');
      assert.deepEqual(r.redone, r.arranged);
      assert.equal(r.saves, 1);

      await app.stop();
      rmSync(path.join(home.root, 'control.sock'), { force: true }); // the old program's socket
      app = await startApp({ display, home });
      await app.waitForReady();
      assert.deepEqual(await app.eval('main', readMain), r.arranged, 'main.json holds the arranged positions after a restart');
    });
  }
});

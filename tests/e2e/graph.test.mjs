// The graph scripts load in the real main page without an error, and the
// store, history and normaliser work there as they do under node.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDisplay, startApp } from './harness.mjs';

test('graph scripts in the real page', async (t) => {
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display });
  t.after(async () => {
    await app.stop();
    await display.stop();
    app.home.remove();
  });

  await t.test('the globals of the graph model exist', async () => {
    const types = await app.eval('main', `return {
      GraphStore: typeof GraphStore, EventEmitter: typeof EventEmitter, IdGenerator: typeof IdGenerator,
      HistoryManager: typeof HistoryManager, QueryEngine: typeof QueryEngine, MoveTargetManager: typeof MoveTargetManager,
      Serializer: typeof Serializer, GeometryUtils: typeof GeometryUtils, normalizeMergedData: typeof normalizeMergedData,
      marked: typeof marked, FileBackend: typeof FileBackend };`);
    assert.deepEqual(types, {
      GraphStore: 'function', EventEmitter: 'function', IdGenerator: 'function', HistoryManager: 'function',
      QueryEngine: 'function', MoveTargetManager: 'function', Serializer: 'function', GeometryUtils: 'function',
      normalizeMergedData: 'function', marked: 'object', FileBackend: 'function',
    });
  });

  await t.test('a legacy document loads into the store, is edited, undone and written back', async () => {
    const result = await app.eval('main', `
      const raw = { nodes: [{ id: 1, text: '旧', coreLevel: 4 }, { id: 2, text: '二', isQuickCapture: true }],
                    connections: [{ from: 1, to: 2 }] };
      const graph = Serializer.normalizeGraph(Serializer.deserializeGraph(JSON.stringify(raw)));
      const store = new GraphStore();
      const history = new HistoryManager(32);
      let changes = 0;
      store.on('change', () => changes++);
      store.replaceState(graph.nodes, graph.connections, { silent: true, quickCaptureSlots: graph.quickCaptureSlots });
      history.push(store.getFullState());
      store.beginBatch();
      const n = store.addNode({ text: '新' });
      store.addConnection(n.id, 1);
      store.endBatch();
      const log = store.drainForWal().map((r) => JSON.parse(JSON.stringify(r)));
      const undone = history.undo(store.getFullState());
      store.replaceState(undone.nodes, undone.connections, { silent: true, quickCaptureSlots: undone.quickCaptureSlots });
      const doc = Serializer.composeDocument(store.getFullState(), {}, 1);
      return { changes, log: log.map((r) => [r.type, r.ops.map((o) => o.type)]), nodes: store.nodes.length,
               core: store.getNode(1).coreLevel, color: store.getNode(1).color, slots: store.getQuickCaptureSlots(),
               text: Serializer.serializeGraph(doc).slice(0, 12) };`);
    assert.deepEqual(result, {
      changes: 5, log: [['batch', ['addNode', 'addConnection']]], nodes: 2, core: 1, color: '#E74C3C',
      slots: [2, null, null, null], text: '{"version":3',
    });
  });
});

// The arranging commands as the controller runs them: one undo step, one log
// batch and one change per arrange; what is fixed, what is asked and what the
// user is told; rows, columns and selecting a line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Host, storeOf } from './layout-fixtures.mjs';

const eq = (actual, expected, message) => assert.deepEqual(structuredClone(actual), structuredClone(expected), message);
const positions = (store) => store.nodes.map((n) => [n.id, n.x, n.y]);

// The graph's log since the last drain, without time stamps.
function log(store) {
  return JSON.parse(JSON.stringify(store.drainForWal())).map((r) => {
    delete r.ts;
    if (r.ops) for (const op of r.ops) delete op.ts;
    return r;
  });
}

test('auto-arrange: one undo step, one batch of position records, move targets follow', async () => {
  const store = storeOf(
    [{ id: 1, x: 0, y: 0, coreLevel: 1 }, { id: 2, x: 5, y: 0 }, { id: 3, x: 0, y: 5 }, { id: 4, x: 900, y: 900, pinned: true },
      { id: 5, x: 3, y: 3, mergedInto: 2 }],
    [[1, 2], [1, 3]],
  );
  const host = new Host(store);
  host.moveTargetManager.setTarget('1', { nodeId: 2, nodeName: 'B', x: 5, y: 0 });
  host.moveTargetManager.setTarget('2', { nodeId: 4, nodeName: 'D', x: 900, y: 900 });
  const before = store.getFullState();

  const result = await host.autoArrange('full', [], {});
  eq(result, { ok: true, moved: 2 });
  eq(host.notices, ['整理完成，移动了 2 个节点']);
  eq(host.confirms, [], 'a core node exists: no question');
  eq(host.calls, { render: 1, state: 1, save: 1 });
  assert.equal(host.changes, 1, 'one change event');
  assert.equal(host.historyManager.history.length, 1);
  eq(host.historyManager.peek(), before, 'the undo step holds the graph as it was');

  const moved = store.nodes.filter((n) => [2, 3].includes(n.id));
  eq(log(store), [{ type: 'batch', ops: moved.map((n) => ({ type: 'updateNode', id: n.id, x: n.x, y: n.y })) }]);
  eq(positions(store).filter(([id]) => ![2, 3].includes(id)), [[1, 0, 0], [4, 900, 900], [5, 3, 3]], 'anchors, pinned and hidden stay');
  const b = store.getNode(2);
  eq(host.moveTargetManager.getAll().map((t) => [t.key, t.x, t.y]), [['1', b.x, b.y], ['2', 900, 900]]);

  // undo as the controller does it: every moved node back in one step
  const restored = host.historyManager.undo(store.getFullState());
  store.replaceState(restored.nodes, restored.connections, { silent: true, quickCaptureSlots: restored.quickCaptureSlots });
  eq(store.getFullState(), before);
});

test('auto-arrange: what is movable, what is asked, what is reported', async () => {
  const cases = [
    {
      what: 'no nodes at all',
      nodes: [], args: ['full', [], {}],
      result: { ok: false, reason: 'no-nodes' }, notices: ['无节点可整理'],
    },
    {
      what: 'no nodes, silent',
      nodes: [], args: ['full', [], { silent: true }],
      result: { ok: false, reason: 'no-nodes' }, notices: [],
    },
    {
      what: 'no anchor: the user is asked and refuses',
      nodes: [{ id: 1 }, { id: 2 }], args: ['full', [], {}], answer: false,
      result: { ok: false, reason: 'cancelled' }, notices: [], asked: 1,
    },
    {
      what: 'no anchor: the user is asked and goes on',
      nodes: [{ id: 1 }, { id: 2 }], args: ['full', [], {}],
      result: { ok: true, moved: 2 }, notices: ['整理完成，移动了 2 个节点'], asked: 1,
    },
    {
      what: 'a silent arrange of the AI never asks and reports nothing',
      nodes: [{ id: 1 }, { id: 2 }], args: ['ai', [1, 2], { silent: true }],
      result: { ok: true, moved: 2 }, notices: [],
    },
    {
      what: 'every node pinned or core: nothing for the force layout, reported even when silent',
      nodes: [{ id: 1, pinned: true }, { id: 2, coreLevel: 2 }], args: ['full', [], { silent: true }],
      result: { ok: false, reason: 'nothing-to-arrange' }, notices: ['没有可整理的节点'],
    },
    {
      what: 'pinned, slot and hidden targets are dropped before the layout',
      nodes: [{ id: 1, pinned: true }, { id: 2 }, { id: 3 }, { id: 4, mergedInto: 3 }], slots: [2, null, null, null],
      args: ['selected', [1, 2, 4, 99], {}],
      result: { ok: false, reason: 'nothing-to-arrange' }, notices: ['没有可整理的节点'],
    },
  ];
  for (const c of cases) {
    const store = storeOf(c.nodes.map((n, i) => ({ x: i * 10, y: 0, ...n })), [], c.slots);
    const host = new Host(store);
    if (c.answer === false) host.answer = false;
    const before = store.getFullState();
    eq(await host.autoArrange(...c.args), c.result, c.what);
    eq(host.notices, c.notices, c.what);
    assert.equal(host.confirms.length, c.asked || 0, c.what);
    if (c.asked) eq(host.confirms[0], { body: '当前无核心节点，是否继续整理？', okText: '继续' });
    if (!c.result.ok) {
      eq(store.getFullState(), before, `${c.what}: the graph is untouched`);
      assert.equal(host.historyManager.history.length, 0, `${c.what}: no undo step`);
      assert.equal(host.calls.save, 0, `${c.what}: nothing saved`);
    }
  }
});

test('auto-arrange reads the view: mode, compactness, canvas size; tree extra edges replace the last set', async () => {
  const store = storeOf([{ id: 1, coreLevel: 1 }, { id: 2 }, { id: 3 }], [[1, 2], [2, 3], [3, 1]]);
  const host = new Host(store, { layoutMode: 'tree', layoutCompactness: 1.2 });
  host._layoutExtraEdgeKeys = new Set(['old']);
  await host.autoArrange('full', [], {});
  eq(host._layoutExtraEdgeKeys, new Set(['2_3']));
  // level gap max(120, 2.5 × 80 × 1.2) = 240, sibling gap max(80, 2 × 80 × 1.2) = 192;
  // box (0..240, 0..192) centred on the 1000 × 600 canvas
  eq(positions(store), [[1, 380, 300], [2, 620, 204], [3, 620, 396]]);
  host.viewState.layoutMode = 'grid';
  await host.autoArrange('full', [], {});
  eq(host._layoutExtraEdgeKeys, new Set(), 'every arrange replaces the set');
  assert.equal(host.historyManager.history.length, 2, 'one undo step each');
});

test('rows and columns of the selection', async () => {
  const make = (selected) => {
    const store = storeOf([
      { id: 1, x: 0, y: 10 }, { id: 2, x: 10, y: 0 }, { id: 3, x: 20, y: 30 }, { id: 4, x: 400, y: 20, pinned: true },
      { id: 5, x: 30, y: 40, coreLevel: 1 }, { id: 6, x: 40, y: 50, coreLevel: 2 },
    ]);
    const host = new Host(store, { columnSpacing: 50, rowSpacing: 60 });
    host.viewState.selectedNodeIds = new Set(selected);
    return host;
  };
  const cases = [
    // command, selection, result, notice, positions of the selected nodes afterwards
    ['arrangeSelectedToColumns', [1, 2, 3, 4], { ok: true, moved: 3 }, '列整理完成，移动了 3 个节点',
      [[1, 10, 10], [2, 10, -40], [3, 10, 60], [4, 400, 20]]],
    ['alignSelectedToColumn', [1, 2, 3, 5], { ok: true, moved: 3 }, '列对齐完成，移动了 3 个节点',
      [[1, 10, 10], [2, 10, 0], [3, 10, 30], [5, 30, 40]]],
    ['arrangeSelectedToRows', [1, 2, 3], { ok: true, moved: 3 }, '行整理完成，移动了 3 个节点',
      [[1, -50, 10], [2, 10, 10], [3, 70, 10]]],
    ['alignSelectedToRow', [1, 2, 3], { ok: true, moved: 3 }, '行对齐完成，移动了 3 个节点',
      [[1, 0, 10], [2, 10, 10], [3, 20, 10]]],
    ['arrangeSelectedToColumns', [1, 4], { ok: false, reason: 'too-few' }, '至少选择 2 个非核心节点', [[1, 0, 10], [4, 400, 20]]],
    ['alignSelectedToRow', [], { ok: false, reason: 'too-few' }, '至少选择 2 个非核心节点', []],
    ['arrangeSelectedToRows', [5, 6, 4], { ok: false, reason: 'nothing-to-arrange' }, '没有可整理的节点（核心节点不参与）',
      [[4, 400, 20], [5, 30, 40], [6, 40, 50]]],
    ['alignSelectedToColumn', [1, 5], { ok: false, reason: 'nothing-to-arrange' }, '没有可对齐的节点（核心节点不参与）',
      [[1, 0, 10], [5, 30, 40]]],
  ];
  for (const [command, selected, result, notice, after] of cases) {
    const host = make(selected);
    eq(await host[command](), result, `${command} ${selected}`);
    eq(host.notices, [notice], `${command} ${selected}`);
    eq(positions(host.graphStore).filter(([id]) => selected.includes(id)), after, `${command} ${selected}`);
    assert.equal(host.historyManager.history.length, result.ok ? 1 : 0);
    assert.equal(host.calls.save, result.ok ? 1 : 0);
    if (result.ok) assert.equal(log(host.graphStore).length, 1, 'one batch');
  }
});

test('selecting a column or a row', () => {
  const store = storeOf([
    { id: 1, x: 10.2, y: 0 }, { id: 2, x: 11, y: 100 }, { id: 3, x: 50, y: 0.4, pinned: true }, { id: 4, x: 10, y: 7, mergedInto: 2 },
    { id: 5, x: 12.4, y: 300 }, { id: 6, x: 90, y: 0 },
  ]);
  const cases = [
    ['selectColumn', [1], { ok: true, count: 2 }, '已选中 2 个节点（列）', [1, 2]],
    ['selectColumn', [5], { ok: true, count: 2 }, '已选中 2 个节点（列）', [2, 5]],
    ['selectRow', [1], { ok: true, count: 3 }, '已选中 3 个节点（行）', [1, 3, 6]],
    ['selectRow', [3], { ok: false, reason: 'not-found' }, '未找到同行节点', null],
    ['selectColumn', [3], { ok: false, reason: 'not-found' }, '未找到同列节点', null],
    ['selectColumn', [], { ok: false, reason: 'no-selection' }, '当前没有选中项', null],
  ];
  for (const [command, selected, result, notice, chosen] of cases) {
    const host = new Host(store);
    host.viewState.selectedNodeIds = new Set(selected);
    eq(host[command](), result, `${command} ${selected}`);
    eq(host.notices, [notice]);
    eq(host.selected, chosen, `${command} ${selected}: the selection`);
  }
});

test('without an interface the commands still work and tell nobody', async () => {
  const host = new Host(storeOf([{ id: 1 }, { id: 2, x: 50 }]));
  host.ui = null;
  host.renderer = null;
  eq(await host.autoArrange('full', [], {}), { ok: true, moved: 2 });
  eq(host.notices, []);
});

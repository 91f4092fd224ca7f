// The controller's editing operations: selection (clicks, boxes, components),
// queries, focusing and move targets, pending nodes, connection edits and the
// node editing operations, each with its undo rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startEditor, editingDocument } from './editing-fixtures.mjs';
import { plainOf } from './app-harness.mjs';

test('selection', async (t) => {
  await t.test('Shift-clicks keep the pick order; a second Shift-click removes from it; a plain click starts it', async () => {
    const ed = await startEditor();
    for (const x of [100, 300, 500]) ed.click(x, 100, 0, { shift: true });
    ed.click(300, 100, 0, { shift: true });
    assert.deepEqual(plainOf(ed.app._selectionOrder), [1, 3]);
    ed.click(100, 400);
    ed.click(100, 100, 0, { shift: true });
    ed.click(500, 100, 0, { shift: true });
    assert.deepEqual(plainOf(ed.app._selectionOrder), [4, 1, 3]);
    assert.deepEqual(ed.selected(), [1, 3, 4]);
  });

  await t.test('a box grazing a circle selects it; a box inside an image rectangle away from its centre selects it', async () => {
    const doc = editingDocument();
    doc.nodes.push({ id: 5, text: '图', x: 800, y: 400, radius: 40, imagePath: 'images/a.png', imageAspect: 2 });
    const ed = await startEditor({ doc });
    const box = (x, y, w, h) => {
      ed.app.updateView({ selectionBox: { x, y, width: w, height: h } });
      ed.app.updateSelectionFromBox(false, false);
      return ed.selected();
    };
    assert.deepEqual(box(139, 90, 50, 20), [1], 'the box edge 1 px inside the radius');
    assert.deepEqual(box(141, 90, 50, 20), [], 'and 1 px outside');
    assert.deepEqual(box(129, 40, 50, 30), [], 'near the circle\'s bounding corner but outside the circle');
    assert.deepEqual(box(150, 100, -10.5, -5), [1], 'a box dragged up and to the left');
    // the 480 × 240 picture spans x 560..1040, y 280..520
    assert.deepEqual(box(1000, 480, 20, 20), [5]);
    assert.deepEqual(box(1050, 480, 20, 20), []);
  });

  await t.test('plain box follows the box exactly; Shift adds and keeps; Ctrl removes, and empty closes the boxes', async () => {
    const ed = await startEditor({ scheme: 'default' });
    ed.press(20, 20, 0);
    ed.app.interaction.dragMode = null;
    const sweep = (mods, path) => {
      ed.press(20, 20, 0, mods);
      for (const [x, y] of path) ed.move(x, y, mods);
      ed.release(...path.at(-1), 0, mods);
    };
    sweep({ shift: true }, [[360, 150], [150, 150]]);
    assert.deepEqual(ed.selected(), [1, 2], 'Shift: touched once stays added');
    ed.click(900, 700);
    ed.app.mouseScheme = 'extended';
    ed.drag(20, 20, 360, 150, 2);
    ed.press(20, 20, 2);
    ed.move(360, 150);
    ed.move(150, 150);
    ed.release(150, 150, 2);
    assert.deepEqual(ed.selected(), [1], 'plain: the box shrank away from B');
    ed.takeEvents();
    ed.drag(20, 20, 200, 200, 2, { ctrl: true });
    assert.deepEqual(ed.selected(), []);
    assert.ok(ed.takeEvents().includes('connectionOptions:hide'), 'the emptied selection closes both boxes');
  });

  await t.test('a box is one selection step; the derived connections follow the nodes', async () => {
    const ed = await startEditor();
    ed.drag(20, 20, 560, 150, 2);
    assert.deepEqual(ed.selectedKeys(), ['1_2', '2_3']);
    assert.equal(ed.steps(), 1);
    ed.key('z', { ctrl: true });
    assert.deepEqual(ed.selected(), []);
    ed.key('y', { ctrl: true });
    assert.deepEqual(ed.selected(), [1, 2, 3]);
  });

  await t.test('a connection selected alone clears the active node; clicking empty space then adds no step', async () => {
    const ed = await startEditor();
    ed.click(100, 100);
    const steps = ed.steps();
    ed.click(200, 100);
    assert.equal(ed.app.viewState.activeNodeId, null);
    assert.deepEqual(ed.selectedKeys(), ['1_2']);
    const afterConn = ed.steps();
    ed.click(700, 700);
    assert.deepEqual(ed.selectedKeys(), []);
    assert.equal(ed.steps(), afterConn);
    assert.equal(afterConn, steps, 'selection records hold node ids only');
  });

  await t.test('L selects the hovered node\'s component; a separator bounds it; Ctrl+L adds one layer', async () => {
    const doc = editingDocument();
    doc.connections.push({ id: 13, from: 4, to: 1, separator: true });
    const ed = await startEditor({ doc });
    ed.click(100, 400);
    ed.move(300, 100);
    ed.key('l');
    assert.deepEqual(ed.selected(), [1, 2, 3], 'the hovered node wins over the selection');
    ed.move(900, 700);
    ed.click(100, 400);
    ed.key('l');
    assert.deepEqual(ed.selected(), [4], 'a separator is no path');
    ed.click(100, 100);
    ed.key('l', { ctrl: true });
    assert.deepEqual(ed.selected(), [1, 2]);
    ed.key('a', { ctrl: true });
    assert.deepEqual(ed.selected(), [1, 2, 3, 4]);
  });

  await t.test('"." centres the selection; with nothing selected it says so and leaves the view', async () => {
    const ed = await startEditor();
    ed.key('.');
    assert.equal(ed.ui.notices.at(-1), '未选中任何节点');
    assert.deepEqual(plainOf(ed.app.getView()), { scale: 1, offsetX: 0, offsetY: 0 });
    ed.click(100, 100);
    ed.click(500, 100, 0, { shift: true });
    ed.key('.');
    assert.deepEqual(plainOf(ed.app.getView()), { scale: 1, offsetX: 640 - 300, offsetY: 400 - 100 });
  });
});

test('query, focusing and move targets', async (t) => {
  const doc = editingDocument();
  doc.nodes.push(
    { id: 5, text: 'abc 合并', x: 700, y: 100, radius: 40, note: 'xx cd yy', mergedData: { members: [{ id: 6, dx: 10, dy: 0 }] } },
    { id: 6, text: 'ab 成员', x: 710, y: 100, radius: 40, note: 'cd', mergedInto: 5 },
    { id: 7, text: 'zab', x: 900, y: 100, radius: 40, note: '' },
  );

  await t.test('the combined query: blanks, hidden members, both keywords, scope', async () => {
    const ed = await startEditor({ doc });
    const q = (...args) => plainOf(ed.app.searchNodesCombined(...args));
    assert.deepEqual(q('ab', ''), {
      emptyInput: false,
      results: [
        { nodeId: 5, nameHit: { matchIndex: 0, matchLength: 2 }, noteHit: null, visibleNodeId: 5 },
        { nodeId: 6, nameHit: { matchIndex: 0, matchLength: 2 }, noteHit: null, visibleNodeId: 5 },
        { nodeId: 7, nameHit: { matchIndex: 1, matchLength: 2 }, noteHit: null, visibleNodeId: 7 },
      ],
    });
    assert.deepEqual(plainOf(Array.from(ed.app.nameHighlights)), [[5, { start: 0, length: 2 }], [6, { start: 0, length: 2 }], [7, { start: 1, length: 2 }]]);
    assert.deepEqual(q(' AB ', 'cd').results.map((r) => [r.nodeId, r.noteHit.matchIndex]), [[5, 3], [6, 0]], 'both: the name order');
    assert.deepEqual(q('', '备注').results.map((r) => r.nodeId), [3]);
    assert.deepEqual(q('  ', ''), { emptyInput: true, results: [] });
    assert.equal(ed.app.nameHighlights.size + ed.app.noteHighlights.size, 0, 'blank input removes old highlights');
    assert.deepEqual(q('ab', '', { scope: 'selected' }), { emptySelection: true, results: [] });
    ed.click(900, 100);
    assert.deepEqual(q('ab', '', { scope: 'selected' }).results.map((r) => r.nodeId), [7]);
  });

  await t.test('Esc closes the query panel and removes the highlights', async () => {
    const ed = await startEditor({ doc });
    ed.key('f', { ctrl: true });
    assert.equal(ed.app.queryPanelVisible, true);
    ed.app.searchNodesCombined('ab', '');
    ed.key('Escape');
    assert.equal(ed.app.queryPanelVisible, false);
    assert.equal(ed.app.nameHighlights.size, 0);
    assert.deepEqual(ed.takeEvents().filter((n) => n.startsWith('query:')), ['query:show', 'query:hide']);
  });

  await t.test('the nearest node in a direction scores |dx| + 2.5 |dy|', async () => {
    const ed = await startEditor({
      doc: editingDocument({
        nodes: [
          { id: 1, text: 'o', x: 0, y: 0, note: 'n' },
          { id: 2, text: 'down', x: 0, y: 10, note: 'n' },
          { id: 3, text: 'right', x: 100, y: 0, note: 'n' },
          { id: 4, text: 'left', x: -30, y: 0, note: ' ' },
          { id: 5, text: 'left2', x: -50, y: 0, imagePath: 'images/x.png' },
        ],
        connections: [],
      }),
    });
    assert.equal(ed.app._findNearestNoteNodeFrom(1, 'right'), 2);
    assert.equal(ed.app._findNearestNoteNodeFrom(1, 'left'), null, 'a blank note does not count');
    assert.equal(ed.app._findNearestImageNodeFrom(1, 'left'), 5);
    assert.equal(ed.app._findNearestImageNodeFrom(99, 'left'), null);
  });

  await t.test('Ctrl+digit binds, the digit centres the node where it is now, a deleted node\'s key goes away', async () => {
    const ed = await startEditor();
    ed.key('3', { ctrl: true });
    assert.equal(ed.ui.notices.at(-1), '请先选中一个节点，再按 Ctrl+数字 指定视角目标');
    ed.click(300, 100);
    ed.key('3', { ctrl: true });
    assert.equal(ed.ui.notices.at(-1), '已把「乙」设为视角目标 3');
    ed.drag(300, 100, 350, 150);
    assert.deepEqual(plainOf(ed.app.moveTargetManager.getTarget('3')), { nodeId: 2, nodeName: '乙', x: 350, y: 150 });
    ed.move(900, 700);
    ed.key('3');
    assert.deepEqual(plainOf(ed.app.getView()), { scale: 1, offsetX: 640 - 350, offsetY: 400 - 150 });
    await ed.advance(3500);
    assert.deepEqual(plainOf(ed.mainDoc().moveTargets), { 3: { nodeId: 2, nodeName: '乙', x: 350, y: 150 } });
    ed.app.moveTargetManager.setTarget('4', { nodeId: 4, nodeName: '丁', x: 100, y: 400 });
    ed.move(100, 400);
    ed.key('x');
    assert.equal(ed.app.moveTargetManager.getTarget('4'), null, 'deleting the node drops its key');
    ed.app.moveTargetManager.setTarget('5', { nodeId: 77, nodeName: '没了', x: 1, y: 1 });
    const view = plainOf(ed.app.getView());
    ed.key('5');
    assert.equal(ed.app.moveTargetManager.getTarget('5'), null);
    assert.deepEqual(plainOf(ed.app.getView()), view);
    assert.deepEqual(plainOf(ed.ui.emitted('moveTarget:render').at(-1).targets.map((x) => x.key)), ['3']);
  });
});

test('pending nodes and connection edits', async (t) => {
  await t.test('a pending node placed at once lands where the pointer last was; one step; renaming starts', async () => {
    const ed = await startEditor();
    ed.move(640, 300);
    ed.app.startPendingNode({ text: '汇', note: 'n', noteFormat: 'txt' });
    assert.equal(ed.app.isGestureActive(), true);
    assert.equal(ed.ui.notices.at(-1), '移动鼠标选位置，左键放置；ESC / 右键取消');
    assert.equal(ed.app.graphStore.nodes.length, 4, 'nothing in the graph yet');
    ed.app.placePendingNode();
    const n = ed.app.graphStore.nodes.at(-1);
    assert.deepEqual([n.x, n.y, n.text, n.note], [640, 300, '汇', 'n']);
    assert.deepEqual(ed.selected(), [n.id]);
    assert.equal(ed.app.editingNodeId, n.id);
    assert.equal(ed.steps(), 1);
  });

  await t.test('the pending node follows the pointer and a left press places it there; a right press cancels', async () => {
    const ed = await startEditor();
    ed.app.startPendingNode({ text: 'P', note: '', noteFormat: 'txt' });
    ed.move(820, 610);
    assert.deepEqual([ed.app._pendingNode.x, ed.app._pendingNode.y], [820, 610]);
    assert.equal(ed.app.viewState.hoveredNodeId, null);
    assert.equal(ed.click(830, 615), true);
    assert.deepEqual([ed.app.graphStore.nodes.at(-1).x, ed.app.graphStore.nodes.at(-1).y], [830, 615]);
    ed.app.finishEditing('P');
    ed.app.startPendingNode({ text: 'Q' });
    ed.click(100, 100, 2);
    assert.equal(ed.app._pendingNode, null);
    assert.equal(ed.app.graphStore.nodes.length, 5);
    assert.deepEqual(ed.selected(), [ed.app.graphStore.nodes.at(-1).id], 'the right press did nothing else');
  });

  await t.test('Ctrl+J connects in pick order once; after a box it does nothing; a deleted pick is skipped', async () => {
    const ed = await startEditor();
    ed.app.graphStore.removeConnection(11);
    ed.app.graphStore.removeConnection(12);
    for (const [x, y] of [[500, 100], [100, 400], [100, 100]]) ed.click(x, y, 0, { shift: true });
    ed.key('j', { ctrl: true });
    assert.ok(ed.pair(3, 4) && ed.pair(4, 1));
    const steps = ed.steps();
    ed.key('j', { ctrl: true });
    assert.equal(ed.steps(), steps, 'the order is used up');
    ed.drag(20, 20, 560, 450, 2);
    ed.key('j', { ctrl: true });
    assert.equal(ed.steps(), steps + 1, 'only the box\'s selection step');
    ed.click(900, 700);
    for (const [x, y] of [[300, 100], [100, 400], [500, 100]]) ed.click(x, y, 0, { shift: true });
    ed.app.deleteNode(4);
    ed.key('j', { ctrl: true });
    assert.ok(ed.pair(2, 3));
  });

  await t.test('inserting a node that is an end of the connection fails and changes nothing', async () => {
    const ed = await startEditor();
    const r = ed.app.insertNodeIntoConnection(11, 1, null, null);
    assert.deepEqual(plainOf(r), { newNode: null, success: false });
    assert.equal(ed.app.insertNodeIntoConnection(999, null, { x: 0, y: 0 }, null).success, false);
    assert.ok(ed.pair(1, 2));
    assert.equal(ed.steps(), 0);
  });

  await t.test('deleting a merged node drops the move targets of its members; separators toggle as one step', async () => {
    const doc = editingDocument();
    doc.nodes.push({ id: 5, text: 'M', x: 700, y: 100, mergedData: { members: [{ id: 6, dx: 10, dy: 0 }] } },
      { id: 6, text: 'm', x: 710, y: 100, mergedInto: 5 });
    doc.moveTargets = { 1: { nodeId: 6, nodeName: 'm', x: 710, y: 100 }, 2: { nodeId: 1, nodeName: '甲', x: 100, y: 100 } };
    const ed = await startEditor({ doc });
    ed.app.deleteNode(5);
    assert.deepEqual(plainOf(ed.app.moveTargetManager.getAll().map((x) => x.key)), ['2']);
    ed.app.optionsConnectionId = 12;
    ed.app.handleConnectionOptionAction('toggleSeparator');
    assert.equal(ed.pair(2, 3).separator, true);
    ed.app.handleConnectionOptionAction('delete');
    assert.equal(ed.pair(2, 3), null);
    assert.equal(ed.app.optionsConnectionId, null);
    assert.equal(ed.steps(), 3);
  });

  await t.test('an undo depth of 2.5 becomes 3 and 500 becomes 128', async () => {
    const ed = await startEditor();
    ed.app.setHistoryLimit(2.5);
    assert.equal(ed.app.historyManager.maxSteps, 3);
    ed.app.setHistoryLimit(500);
    assert.equal(ed.app.historyManager.maxSteps, 128);
  });
});

test('node editing', async (t) => {
  await t.test('renaming: blank gives "新节点", the same name adds no step', async () => {
    const ed = await startEditor();
    ed.app.startEditing(1);
    ed.app.finishEditing('  ');
    assert.equal(ed.node(1).text, '新节点');
    assert.equal(ed.steps(), 1);
    ed.app.startEditing(1);
    ed.app.finishEditing(' 新节点 ');
    assert.equal(ed.steps(), 1);
    assert.deepEqual(ed.takeEvents().filter((n) => n.startsWith('editor:')), ['editor:show', 'editor:hide', 'editor:show', 'editor:hide']);
  });

  await t.test('core levels keep the colour from before the first level; no undo step', async () => {
    const ed = await startEditor();
    ed.app.setCoreLevel(2, 2);
    assert.equal(ed.node(2).color, '#9B59B6');
    ed.app.setCoreLevel(2, null);
    assert.equal(ed.node(2).color, '#43A047');
    ed.app.graphStore.updateNodeColor(2, '#123456');
    ed.app.setCoreLevel(2, 3);
    ed.app.setCoreLevel(2, 0);
    assert.equal(ed.node(2).color, '#43A047', 'the colour before the first level');
    assert.equal(ed.steps(), 0);
  });

  await t.test('pins: P on an already pinned selection adds no step; Alt+P unpins', async () => {
    const ed = await startEditor();
    ed.click(100, 100);
    ed.key('p');
    assert.equal(ed.node(1).pinned, true);
    const steps = ed.steps();
    ed.key('p');
    assert.equal(ed.steps(), steps);
    ed.key('p', { alt: true });
    assert.equal(ed.node(1).pinned, false);
  });

  await t.test('J: nothing when the centre already reaches every other node; else counts the new connections', async () => {
    const ed = await startEditor();
    ed.drag(20, 20, 560, 150, 2);
    ed.click(300, 100);
    const steps = ed.steps();
    ed.key('j');
    assert.equal(ed.steps(), steps, 'B is joined to A and C');
    ed.click(100, 400);
    ed.click(100, 100, 0, { shift: true });
    ed.click(500, 100, 0, { shift: true });
    ed.key('j');
    assert.equal(ed.ui.notices.at(-1), '已批量建立 2 条连线');
    assert.ok(ed.pair(3, 4) && ed.pair(3, 1));
    ed.key('j', { alt: true });
    assert.equal(ed.ui.notices.at(-1), '已断开 4 条连线');
    assert.equal(ed.app.graphStore.connections.length, 0);
  });

  await t.test('the program summary becomes a pending node with the trimmed lines', async () => {
    const ed = await startEditor({
      doc: editingDocument({
        nodes: [{ id: 1, text: 'A', x: 0, y: 0, note: '  x  ' }, { id: 2, text: '  ', x: 100, y: 0 }],
        connections: [],
      }),
    });
    ed.key('e', { shift: true });
    assert.equal(ed.ui.notices.at(-1), '没有选中任何节点');
    ed.click(0, 0);
    ed.click(100, 0, 0, { shift: true });
    ed.key('e', { shift: true });
    assert.deepEqual(plainOf(ed.app._pendingNode.data), { text: '程序汇总', note: 'A：x\n---\n未命名', noteFormat: 'txt' });
    assert.equal(ed.app.graphStore.nodes.length, 2, 'created only when placed');
  });

  await t.test('F opens the hovered connection\'s box even with nodes selected; off-screen targets open at the centre', async () => {
    const ed = await startEditor();
    ed.click(100, 100);
    ed.move(200, 100);
    ed.key('f');
    assert.deepEqual(plainOf(ed.ui.emitted('connectionOptions:show').at(-1)), { clientX: 200, clientY: 100, connectionId: 11 });
    ed.app.updateView({ offsetX: -2000 });
    ed.move(900, 700);
    ed.key('f');
    assert.deepEqual(plainOf(ed.ui.emitted('options:show').at(-1)), { clientX: 640, clientY: 100 });
    ed.app.clearSelection();
    ed.key('f');
    assert.equal(ed.ui.notices.at(-1), '请先悬停或选中一个节点或连线');
  });

  await t.test('Delete removes the selection as one step; cleaning default nodes counts them', async () => {
    const doc = editingDocument();
    doc.nodes.push({ id: 5, text: '新节点', x: 700, y: 400 }, { id: 6, text: '新节点', x: 800, y: 400, note: 'keep' });
    const ed = await startEditor({ doc });
    ed.drag(20, 20, 360, 150, 2);
    ed.key('Delete');
    assert.equal(ed.node(1), null);
    assert.equal(ed.node(2), null);
    assert.deepEqual(ed.selected(), []);
    ed.app.cleanDefaultNodes();
    assert.equal(ed.ui.notices.at(-1), '已清理 1 个默认节点');
    assert.ok(ed.node(6));
    ed.app.cleanDefaultNodes();
    assert.equal(ed.ui.notices.at(-1), '没有可清理的默认节点');
    ed.key('z', { ctrl: true });
    ed.key('z', { ctrl: true });
    assert.ok(ed.node(1) && ed.node(2) && ed.node(5));
  });
});

// The interaction handler driven with synthetic events through the controller:
// thresholds, swallowed clicks, releases outside the window, the gesture table
// of both mouse schemes, wheel zoom and the keyboard dispatch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startEditor, editingDocument } from './editing-fixtures.mjs';
import { plainOf } from './app-harness.mjs';

test('thresholds: a press becomes a drag only past 5 px; middle and right presses likewise', async (t) => {
  await t.test('a left press on a node moved 4 px is a click; 6 px drags the node as one undo step', async () => {
    const ed = await startEditor();
    ed.press(100, 100);
    ed.move(104, 104);
    ed.release(104, 104);
    assert.deepEqual([ed.node(1).x, ed.node(1).y], [100, 100]);
    assert.equal(ed.steps(), 1, 'only the selection step of the press');
    ed.press(100, 100);
    ed.move(106, 100);
    ed.move(150, 130);
    assert.equal(ed.release(150, 130), true, 'the click after a drag is swallowed');
    assert.deepEqual([ed.node(1).x, ed.node(1).y], [150, 130]);
    assert.equal(ed.steps(), 2, 'the drag is one step');
    ed.key('z', { ctrl: true });
    assert.deepEqual([ed.node(1).x, ed.node(1).y], [100, 100]);
  });

  await t.test('a drag that ends where it started adds no undo step', async () => {
    const ed = await startEditor();
    ed.click(100, 100);
    const before = ed.steps();
    ed.press(100, 100);
    ed.move(160, 100);
    ed.move(100, 100);
    ed.release(100, 100);
    assert.equal(ed.steps(), before);
  });

  await t.test('middle press: 4 px opens the menu and keeps the selection; 6 px boxes in "default", nothing in "extended"', async () => {
    for (const scheme of ['default', 'extended']) {
      const ed = await startEditor({ scheme });
      const menus = [];
      ed.app.openMiddleClickMenu = (x, y) => menus.push([x, y]);
      ed.click(500, 100);
      ed.press(200, 300, 1);
      ed.move(204, 300);
      ed.release(204, 300, 1);
      assert.deepEqual(menus, [[204, 300]], scheme);
      assert.deepEqual(ed.selected(), [3]);
      ed.press(20, 20, 1);
      ed.move(26, 20);
      if (scheme === 'default') assert.equal(ed.app.viewState.isSelecting, true);
      ed.move(320, 140);
      ed.release(320, 140, 1);
      assert.equal(menus.length, 1, `${scheme}: no menu after a middle drag`);
      assert.equal(ed.app.viewState.isSelecting, false);
      assert.deepEqual(ed.selected(), scheme === 'default' ? [1, 2] : [3]);
    }
  });

  await t.test('right press in "extended": 4 px is a click (option box), 6 px a box selection', async () => {
    const ed = await startEditor();
    ed.press(300, 100, 2);
    ed.move(303, 102);
    ed.release(303, 102, 2);
    assert.ok(ed.takeEvents().includes('options:show'));
    assert.deepEqual(ed.selected(), [2]);
    ed.press(20, 20, 2);
    ed.move(26, 20);
    assert.equal(ed.app.viewState.isSelecting, true);
    ed.move(560, 150);
    ed.release(560, 150, 2);
    assert.deepEqual(ed.selected(), [1, 2, 3]);
    assert.deepEqual(ed.selectedKeys(), ['1_2', '2_3']);
  });
});

test('swallowed clicks', async (t) => {
  await t.test('a press on a node swallows its click; a click on empty space clears the selection (not swallowed)', async () => {
    const ed = await startEditor();
    assert.equal(ed.click(100, 100), true);
    assert.deepEqual(ed.selected(), [1]);
    assert.equal(ed.click(700, 600), false);
    assert.deepEqual(ed.selected(), []);
  });

  await t.test('a pan that moved swallows its click and keeps the selection', async () => {
    const ed = await startEditor();
    ed.click(100, 100);
    assert.equal(ed.drag(700, 600, 760, 640), true);
    assert.deepEqual(ed.selected(), [1]);
    assert.deepEqual([ed.app.viewState.offsetX, ed.app.viewState.offsetY], [60, 40]);
    assert.equal(ed.steps(), 1, 'panning is no undo step');
  });

  await t.test('a middle click does not swallow the next left click', async () => {
    const ed = await startEditor();
    ed.app.openMiddleClickMenu = () => {};
    ed.click(100, 100);
    ed.click(600, 500, 1);
    assert.equal(ed.click(700, 600), false);
    assert.deepEqual(ed.selected(), []);
  });

  await t.test('the click of a node just created opens its option box; any other gesture in between cancels that', async () => {
    const ed = await startEditor();
    ed.click(700, 300, 2, { ctrl: true });
    const created = ed.app.graphStore.nodes.at(-1);
    ed.app.finishEditing('新的');
    ed.takeEvents();
    ed.click(700, 300);
    assert.ok(ed.takeEvents().includes('options:show'), 'the box opens on the first click');
    ed.click(700, 500, 2, { ctrl: true });
    const second = ed.app.graphStore.nodes.at(-1);
    assert.notEqual(second.id, created.id);
    ed.app.finishEditing('');
    ed.drag(900, 600, 950, 650);
    ed.takeEvents();
    ed.click(700, 500);
    assert.ok(!ed.takeEvents().includes('options:show'), 'after a pan the click only selects');
    assert.deepEqual(ed.selected(), [second.id]);
  });
});

test('releasing outside the window', async (t) => {
  await t.test('a node drag put back, no undo step; the next move does nothing', async () => {
    const ed = await startEditor();
    ed.click(100, 100);
    ed.click(300, 100, 0, { shift: true });
    const before = ed.steps();
    ed.press(300, 100);
    ed.move(320, 100);
    ed.move(400, 250);
    assert.deepEqual([ed.node(1).x, ed.node(2).x], [200, 400], 'the whole selection moves');
    assert.equal(ed.app.isGestureActive(), true);
    ed.app.handleGlobalMouseUp();
    assert.deepEqual([ed.node(1).x, ed.node(1).y, ed.node(2).x, ed.node(2).y], [100, 100, 300, 100]);
    assert.equal(ed.steps(), before);
    assert.equal(ed.app.isGestureActive(), false);
    ed.move(500, 500);
    assert.equal(ed.node(1).x, 100);
  });

  await t.test('a box ends without a selection step; a waiting middle press is dropped', async () => {
    const ed = await startEditor({ scheme: 'default' });
    const menus = [];
    ed.app.openMiddleClickMenu = () => menus.push(1);
    ed.press(20, 20, 0, { shift: true });
    ed.move(360, 140);
    assert.deepEqual(ed.selected(), [1, 2]);
    ed.app.handleGlobalMouseUp();
    assert.equal(ed.app.viewState.isSelecting, false);
    assert.equal(ed.steps(), 0);
    ed.press(600, 600, 1);
    ed.app.handleGlobalMouseUp();
    ed.app.handleMouseUp(1, { x: 600, y: 600 }, 600, 600, false, 1);
    assert.deepEqual(menus, []);
  });

  await t.test('losing the focus bails out of a pan and the hover', async () => {
    const ed = await startEditor();
    ed.move(100, 100);
    assert.equal(ed.app.viewState.hoveredNodeId, 1);
    ed.press(700, 600);
    ed.move(720, 600);
    ed.app.bailOutTransientStates();
    assert.equal(ed.app.interaction.dragMode, null);
    assert.equal(ed.app.viewState.hoveredNodeId, null);
    assert.equal(ed.app.isGestureActive(), false);
  });
});

test('the gesture table, both mouse schemes', async (t) => {
  await t.test('right click on empty space: "extended" closes the boxes, "default" creates a node and starts renaming', async () => {
    for (const [scheme, created] of [['extended', false], ['default', true]]) {
      const ed = await startEditor({ scheme });
      ed.click(700, 300, 2);
      assert.equal(ed.app.graphStore.nodes.length, created ? 5 : 4, scheme);
      const events = ed.takeEvents();
      assert.equal(events.includes('editor:show'), created);
      assert.equal(ed.steps(), created ? 1 : 0);
      if (!created) assert.ok(events.includes('connectionOptions:hide'));
    }
  });

  await t.test('Ctrl + right click creates in both schemes; on two nodes it connects them as one step', async () => {
    for (const scheme of ['extended', 'default']) {
      const ed = await startEditor({ scheme });
      ed.click(700, 300, 2, { ctrl: true });
      const n = ed.app.graphStore.nodes.at(-1);
      assert.deepEqual([n.x, n.y, n.text], [700, 300, '新节点'], scheme);
      assert.equal(ed.app.editingNodeId, n.id);
      ed.app.finishEditing('新名');
      ed.click(100, 100, 2, { ctrl: true });
      assert.equal(ed.app.connectingMode, true);
      ed.move(400, 400);
      assert.deepEqual(plainOf(ed.app._connectTempTo), { x: 400, y: 400 });
      ed.click(100, 400, 2, { ctrl: true });
      assert.ok(ed.pair(1, 4), `${scheme}: connected`);
      assert.equal(ed.app.connectingMode, false);
      assert.equal(ed.steps(), 3, 'create, rename, connect');
    }
  });

  await t.test('connecting, then a right click on empty space creates the node connected to the start, one step', async () => {
    const ed = await startEditor({ scheme: 'default' });
    ed.click(100, 400, 2);
    ed.click(300, 400, 2);
    const n = ed.app.graphStore.nodes.at(-1);
    assert.ok(ed.pair(4, n.id));
    assert.equal(ed.steps(), 1);
    ed.key('z', { ctrl: true });
    assert.equal(ed.app.graphStore.nodes.length, 4);
    assert.equal(ed.app.graphStore.connections.length, 2);
  });

  await t.test('right click on the start node again, or a left press, ends connecting without a connection', async () => {
    const ed = await startEditor({ scheme: 'default' });
    ed.click(100, 400, 2);
    ed.click(100, 400, 2);
    assert.equal(ed.app.connectingMode, false);
    ed.click(100, 400, 2);
    ed.click(700, 700);
    assert.equal(ed.app.connectingMode, false);
    assert.equal(ed.app.graphStore.connections.length, 2);
    assert.equal(ed.steps(), 0);
  });

  await t.test('connecting two nodes that are already joined records no undo step and changes nothing', async () => {
    const ed = await startEditor();
    const before = ed.app.historyManager.history.length;
    ed.click(100, 100, 2, { ctrl: true });
    ed.click(300, 100, 2, { ctrl: true });
    assert.equal(ed.app.historyManager.history.length, before);
    assert.equal(ed.app.graphStore.connections.length, 2);
    assert.equal(ed.app.connectNodes(2, 1), null);
    assert.equal(ed.app.connectNodes(1, 1), null);
    assert.equal(ed.app.connectNodes(1, 999), null);
    assert.equal(ed.app.historyManager.history.length, before);
    await ed.advance(3500);
    assert.deepEqual(ed.walLines(), []);
  });

  await t.test('right click on a node: "extended" selects it and opens its box; "default" starts connecting', async () => {
    const ext = await startEditor();
    ext.click(300, 100, 2);
    assert.deepEqual(ext.selected(), [2]);
    assert.equal(ext.app.optionsNodeId, 2);
    const events = ext.takeEvents();
    assert.ok(events.includes('options:show'));
    const def = await startEditor({ scheme: 'default' });
    def.click(300, 100, 2);
    assert.equal(def.app.connectingStartId, 2);
    assert.ok(!def.takeEvents().includes('options:show'));
  });

  await t.test('right click on a connection in "extended" opens the connection box', async () => {
    const ed = await startEditor();
    ed.click(200, 103, 2);
    const shown = ed.ui.emitted('connectionOptions:show');
    assert.deepEqual(plainOf(shown), [{ clientX: 200, clientY: 103, connectionId: 11 }]);
    assert.equal(ed.app.optionsConnectionId, 11);
  });

  await t.test('double click on a node: nothing in "extended", the option box in "default"', async () => {
    for (const [scheme, opens] of [['extended', false], ['default', true]]) {
      const ed = await startEditor({ scheme });
      ed.click(300, 100);
      ed.click(300, 100, 0, {}, 2);
      assert.equal(ed.takeEvents().includes('options:show'), opens, scheme);
    }
  });

  await t.test('left drag on empty space pans; with Shift it boxes in "default" only', async () => {
    for (const [scheme, boxes] of [['extended', false], ['default', true]]) {
      const ed = await startEditor({ scheme });
      ed.drag(20, 20, 340, 140, 0, { shift: true });
      assert.deepEqual(ed.selected(), boxes ? [1, 2] : [], scheme);
      assert.equal(ed.app.viewState.offsetX, boxes ? 0 : 320);
    }
  });

  await t.test('Alt + right click on a connection inserts a node there, selected and being renamed', async () => {
    const ed = await startEditor();
    ed.click(200, 104, 2, { alt: true });
    const n = ed.app.graphStore.nodes.at(-1);
    assert.deepEqual([n.x, n.y], [200, 104]);
    assert.ok(ed.pair(1, n.id) && ed.pair(n.id, 2));
    assert.equal(ed.pair(1, 2), null);
    assert.deepEqual(ed.selected(), [n.id]);
    assert.equal(ed.app.editingNodeId, n.id);
    assert.deepEqual(ed.ui.notices.at(-1), '已在连线处插入节点');
    ed.click(700, 700, 2, { alt: true });
    assert.equal(ed.app.graphStore.nodes.length, 5, 'no connection under the pointer: nothing');
  });

  await t.test('Alt-dragging one node onto a connection grafts it; undo restores position and connection in one step', async () => {
    const ed = await startEditor();
    const before = ed.steps();
    ed.drag(100, 400, 400, 100, 0, { alt: true });
    assert.ok(ed.pair(2, 4) && ed.pair(4, 3));
    assert.equal(ed.pair(2, 3), null);
    assert.equal(ed.ui.notices.at(-1), '已将节点插入连线');
    const wal = ed.walLines();
    assert.ok(JSON.stringify(wal.at(-1)).includes('"x":400'), 'the moved position is in the log');
    ed.key('z', { ctrl: true });
    assert.deepEqual([ed.node(4).x, ed.node(4).y], [100, 400]);
    assert.ok(ed.pair(2, 3));
    assert.equal(ed.pair(2, 4), null);
    assert.equal(ed.steps(), before + 1, 'the selection step of the press is still there');
  });

  await t.test('Alt-dragging a node across its own connection shows no target and just moves it', async () => {
    const ed = await startEditor();
    ed.press(100, 100, 0, { alt: true });
    ed.move(150, 100, { alt: true });
    ed.move(200, 100, { alt: true });
    assert.equal(ed.app.interaction._dropTargetConnectionId, null);
    ed.release(200, 100, 0, { alt: true });
    assert.ok(ed.pair(1, 2));
    assert.equal(ed.node(1).x, 200);
  });

  await t.test('a left press on a node of a 3-node selection keeps the selection and makes it the last selected', async () => {
    const ed = await startEditor();
    ed.drag(20, 20, 560, 150, 2);
    const steps = ed.steps();
    ed.click(300, 100);
    assert.deepEqual(ed.selected(), [1, 2, 3]);
    assert.equal(ed.app.lastSelectedNodeId, 2);
    assert.equal(ed.app.viewState.activeNodeId, 2);
    assert.equal(ed.steps(), steps + 1, 'the active node changed: one selection step');
    ed.click(300, 100);
    assert.equal(ed.steps(), steps + 1, 'pressing it again adds nothing');
  });

  await t.test('a click on a connection selects it alone; with quick deletion on, it deletes it as one step', async () => {
    const ed = await startEditor();
    ed.click(100, 100);
    ed.click(400, 100);
    assert.deepEqual(ed.selectedKeys(), ['2_3']);
    assert.equal(ed.app.viewState.activeNodeId, null);
    ed.app.quickDeleteConnectionEnabled = true;
    const steps = ed.steps();
    ed.click(200, 100);
    assert.equal(ed.pair(1, 2), null);
    assert.equal(ed.steps(), steps + 1);
  });

  await t.test('every selected node pinned: a drag moves nothing and adds nothing', async () => {
    const ed = await startEditor({ doc: editingDocument({ nodes: editingDocument().nodes.map((n) => ({ ...n, pinned: n.id === 1 })) }) });
    ed.click(100, 100);
    const steps = ed.steps();
    ed.drag(100, 100, 200, 200);
    assert.deepEqual([ed.node(1).x, ed.node(1).y], [100, 100]);
    assert.equal(ed.steps(), steps);
  });
});

test('wheel zoom', async (t) => {
  await t.test('one notch multiplies the scale by e^0.1 around the canvas centre, or the pointer in "mouse" mode', async () => {
    const ed = await startEditor();
    const vs = ed.app.viewState;
    ed.app.handleWheel(-100, 100, 100);
    assert.ok(Math.abs(vs.scale - Math.exp(0.1)) < 1e-12);
    // the centre of the 1280 × 800 canvas stays where it is
    assert.ok(Math.abs((640 - vs.offsetX) / vs.scale - 640) < 1e-9);
    ed.app.setZoomCenterMode('mouse');
    const wx = (300 - vs.offsetX) / vs.scale;
    const wy = (100 - vs.offsetY) / vs.scale;
    ed.app.handleWheel(100, 300, 100);
    assert.ok(Math.abs(vs.scale - 1) < 1e-12, 'a positive delta zooms out');
    assert.ok(Math.abs((300 - vs.offsetX) / vs.scale - wx) < 1e-9 && Math.abs((100 - vs.offsetY) / vs.scale - wy) < 1e-9,
      'the world point under the pointer stays under it');
    assert.ok(ed.takeEvents().includes('options:hide'));
    assert.equal(ed.steps(), 0, 'zooming is no undo step');
  });

  await t.test('at the maximum zoom the wheel does nothing and requests no frame', async () => {
    const ed = await startEditor({ doc: editingDocument({ scale: 3 }) });
    ed.frames.runFrame();
    const view = plainOf(ed.app.getView());
    ed.app.handleWheel(-100, 0, 0);
    assert.deepEqual(plainOf(ed.app.getView()), view);
    assert.equal(ed.frames.pending(), 0);
  });
});

test('keyboard', async (t) => {
  await t.test('X deletes the hovered node alone; without hover the selection', async () => {
    const ed = await startEditor();
    ed.click(100, 100);
    ed.move(500, 100);
    ed.key('x');
    assert.equal(ed.node(3), null);
    assert.ok(ed.node(1));
    assert.deepEqual(ed.selected(), [1]);
    ed.move(800, 700);
    ed.key('x');
    assert.equal(ed.node(1), null);
    assert.deepEqual(ed.selected(), []);
    ed.key('z', { ctrl: true });
    assert.ok(ed.node(1) && !ed.node(3));
    ed.key('y', { ctrl: true });
    assert.equal(ed.node(1), null);
  });

  await t.test('Ctrl+1 on the main keyboard sets move target "1"; keypad 1 with Ctrl sets core level 1', async () => {
    const ed = await startEditor();
    ed.click(300, 100);
    const main = ed.key('1', { ctrl: true });
    assert.equal(main.prevented, true);
    assert.equal(ed.app.moveTargetManager.getTarget('1').nodeId, 2);
    ed.key('1', { ctrl: true }, { code: 'Numpad1', location: 3 });
    assert.equal(ed.node(2).coreLevel, 1);
    assert.equal(ed.node(2).color, '#E74C3C');
    ed.key('Delete', {}, { code: 'NumpadDecimal', location: 3 });
    assert.equal(ed.node(2).coreLevel, null);
    assert.equal(ed.node(2).color, '#43A047');
    assert.ok(ed.node(2), 'keypad Delete clears the level, it does not delete');
  });

  await t.test('keys in inputs, during composition, while the agent works or under a modal do nothing', async () => {
    const ed = await startEditor();
    ed.click(100, 100);
    ed.key('Delete', {}, { target: { tagName: 'INPUT' } });
    ed.key('x', {}, { target: { tagName: 'DIV', closest: (s) => (s === '.cm-editor' ? {} : null) } });
    assert.ok(ed.node(1));
    ed.app._isAIOperating = true;
    ed.key('Delete');
    ed.app._isAIOperating = false;
    assert.ok(ed.node(1));
    ed.ui.isModalOpen = () => true;
    ed.key('Delete');
    assert.ok(ed.node(1));
    ed.ui.isModalOpen = () => false;
    ed.key('Delete');
    assert.equal(ed.node(1), null);
  });

  await t.test('Ctrl+C keeps its browser meaning unless nodes are selected and the pointer is over the canvas', async () => {
    const ed = await startEditor();
    const copies = [];
    ed.app.copyToClipboard = () => copies.push(1);
    ed.click(100, 100);
    ed.ui.isMouseOnCanvas = () => false;
    assert.equal(ed.key('c', { ctrl: true }).prevented, false);
    ed.ui.isMouseOnCanvas = () => true;
    assert.equal(ed.key('c', { ctrl: true }).prevented, true);
    assert.deepEqual(copies, [1]);
  });

  await t.test('M is bound to merging by default: holding it never edge-scrolls', async () => {
    const ed = await startEditor();
    ed.move(5, 400);
    ed.key('m');
    assert.equal(ed.app.interaction._edgeScrollKeyDown, false);
  });

  await t.test('Esc: cancels a pending node first, then aborts a drag, then stops connecting', async () => {
    const ed = await startEditor();
    ed.move(700, 300);
    ed.app.startPendingNode({ text: 'P', note: '', noteFormat: 'txt' });
    ed.key('Escape');
    assert.equal(ed.app._pendingNode, null);
    assert.equal(ed.ui.notices.at(-1), '已取消放置');
    ed.press(100, 100);
    ed.move(200, 200);
    ed.key('Escape');
    assert.deepEqual([ed.node(1).x, ed.node(1).y], [100, 100]);
    ed.release(200, 200);
    ed.click(100, 400, 2, { ctrl: true });
    ed.key('Escape');
    assert.equal(ed.app.connectingMode, false);
  });

  await t.test('raw input during the controller\'s start does nothing', async () => {
    const ed = await startEditor();
    ed.app._initializing = true;
    ed.click(700, 300, 2, { ctrl: true });
    ed.key('x');
    ed.app._initializing = false;
    assert.equal(ed.app.graphStore.nodes.length, 4);
  });
});

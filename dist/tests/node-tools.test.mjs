// The controller's node tools: the node clipboard and the system clipboard's
// texts, paste of a note, the G-move with its axis lock, rotate and scale,
// merging and opening merges, the middle-button menu's key texts and items,
// note commits with their undo rule, and exporting notes as files; and the
// pop-ups' own rules: colour input, where boxes and submenus go, hit snippets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startEditor, editingDocument } from './editing-fixtures.mjs';
import { loadPage } from './load.mjs';
import { UI_SCRIPTS, SCRIPTS, plainOf } from './app-harness.mjs';

const page = loadPage([...SCRIPTS, ...UI_SCRIPTS], { console: { log() {}, info() {}, warn() {}, error() {}, debug() {} } });
const fn = (name) => page.get(name);

const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-6, `${what}: ${a} ≠ ${b}`);
const pos = (ed, id) => { const n = ed.node(id); return [n.x, n.y]; };

test('the pure rules', async (t) => {
  await t.test('rotation: 0.5° per pixel, Ctrl snaps to 5°, then 0.1°', () => {
    const rotation = fn('rotationForDrag');
    for (const [dx, snap, want] of [[180, true, 90], [180, false, 90], [7, false, 3.5], [7, true, 5], [4, true, 0], [-13, true, -5],
      [0.33, false, 0.2], [-0.05, false, 0]]) {
      assert.equal(rotation(dx, snap), want, `${dx} px, snap ${snap}`);
    }
  });

  await t.test('scale: 1 + 0.005 per pixel, Ctrl snaps to 0.1, rounded to 0.01 and kept within 0.1..10', () => {
    const scale = fn('scaleForDrag');
    for (const [dx, snap, want] of [[0, false, 1], [100, false, 1.5], [37, false, 1.19], [37, true, 1.2], [2000, false, 10],
      [-1000, false, 0.1], [-170, false, 0.15], [-170, true, 0.2]]) {
      assert.equal(scale(dx, snap), want, `${dx} px, snap ${snap}`);
    }
  });

  await t.test('a pasted note: a blank note is replaced, otherwise one line break joins them', () => {
    const append = fn('appendToNote');
    for (const [old, want] of [['abc', 'abc\nT'], ['abc\n', 'abc\nT'], ['', 'T'], ['  \n ', 'T'], [undefined, 'T'], ['a\n\n', 'a\n\nT']]) {
      assert.equal(append(old, 'T'), want, JSON.stringify(old));
    }
  });

  await t.test('node content: "名称：备注" when both are there, else whichever is', () => {
    const content = fn('nodeContentText');
    for (const [text, note, want] of [[' 甲 ', ' 乙 ', '甲：乙'], ['甲', '  ', '甲'], ['', '备注', '备注'], [' ', '', '']]) {
      assert.equal(content({ text, note }), want);
    }
  });

  await t.test('export names: unsafe and control characters become "_", long names fit 255 bytes with " (n)" and the extension', () => {
    const single = fn('exportFileName');
    const batch = fn('exportBatchFileName');
    assert.equal(single('a/b\\c:d*e?f"g<h>i|j', 'txt'), 'a_b_c_d_e_f_g_h_i_j.txt');
    assert.equal(single('行\u0001\t尾\u007f', 'md'), '行__尾_.md');
    assert.equal(single('   ', 'txt'), '节点.txt');
    const long = single('长'.repeat(200), 'txt');
    assert.equal(long, `${'长'.repeat(80)}.txt`, 'cut at a character boundary');
    assert.ok(Buffer.byteLength(long.replace('.txt', ' (1234567).txt')) <= 255);
    assert.ok(single('😀'.repeat(100), 'md').startsWith('😀'.repeat(60)), 'no broken surrogate pair');
    assert.equal(batch('x'.repeat(60), 'txt'), `${'x'.repeat(40)}.txt`);
    assert.equal(batch(' / ', 'md'), '_.md');
    assert.equal(batch('  ', 'txt'), '未命名节点.txt');
    assert.equal(batch('a\nb', 'txt'), 'a_b.txt');
  });

  await t.test('a file link warns for every extension that opening refuses, in any case', () => {
    const refused = fn('isRefusedFileLinkPath');
    for (const p of ['/x/a.EXE', 'C:\\a\\b.ps1', '/x/setup.msi', '/x/run.sh', '/x/app.desktop', '/x/a.AppImage']) assert.ok(refused(p), p);
    for (const p of ['/x/a.txt', '/x/noext', '/x.exe/readme', '', null]) assert.ok(!refused(p), String(p));
  });
});

test('the pop-ups\' rules', async (t) => {
  await t.test('colour input: hex with or without "#", 3 digits doubled; rgb, rgba (alpha ignored) and triples up to 255', () => {
    const parse = fn('parseColorInput');
    for (const [raw, hex] of [['fff', '#ffffff'], ['#1E88e5', '#1e88e5'], [' #abc ', '#aabbcc'], ['rgb(255, 0, 16)', '#ff0010'],
      ['RGBA(1,2,3,0.5)', '#010203'], ['10 20 30', '#0a141e'], ['10,20, 30', '#0a141e'], ['rgb(300,0,0)', null], ['256 0 0', null],
      ['#ffff', null], ['', null], ['red', null], ['1,2', null]]) {
      const c = parse(raw);
      assert.equal(c ? c.hex : null, hex, raw);
    }
    assert.deepEqual(plainOf(parse('rgba(12, 34, 56, .2)')), { hex: '#0c2238', r: 12, g: 34, b: 56 });
  });

  await t.test('converting goes hex → "rgb(r, g, b)" and rgb or a triple → upper-case hex', () => {
    const convert = fn('convertColorText');
    assert.equal(convert('#1e88e5'), 'rgb(30, 136, 229)');
    assert.equal(convert(convert('#1e88e5')), '#1E88E5');
    assert.equal(convert('30 136 229'), '#1E88E5');
    assert.equal(convert('nope'), null);
    assert.equal(fn('toHexStr')(fn('parseColorInput')('fff')), '#FFFFFF');
  });

  await t.test('a box flips left and up at the window\'s edges and stays 8 px inside; a submenu opens on the left near the right edge', () => {
    const place = fn('placePopupAt');
    const vp = [1280, 800];
    assert.deepEqual(plainOf(place(180, 400, 100, 100, ...vp)), { left: 100, top: 100 });
    assert.deepEqual(plainOf(place(180, 400, 1230, 750, ...vp)), { left: 1050, top: 350 }, 'up and to the left');
    assert.deepEqual(plainOf(place(180, 400, 1100, 300, ...vp)), { left: 920, top: 300 });
    assert.deepEqual(plainOf(place(180, 900, 100, 100, ...vp)), { left: 100, top: 8 }, 'taller than the window: the margin');
    assert.deepEqual(plainOf(place(180, 400, 120, 450, ...vp)), { left: 120, top: 50 });
    assert.deepEqual(plainOf(place(180, 600, 120, 300, ...vp)), { left: 120, top: 8 }, 'flipped up would leave the top: clamped');
    const sub = fn('placeSubmenuAt');
    assert.deepEqual(plainOf(sub({ left: 100, right: 280, top: 200 }, 140, 150, ...vp)), { left: 286, top: 200, maxHeight: 784 });
    assert.deepEqual(plainOf(sub({ left: 1060, right: 1230, top: 560 }, 140, 150, ...vp)), { left: 914, top: 560, maxHeight: 784 });
    assert.deepEqual(plainOf(sub({ left: 1060, right: 1230, top: 700 }, 140, 150, ...vp)), { left: 914, top: 642, maxHeight: 784 });
    assert.deepEqual(plainOf(sub({ left: 0, right: 160, top: 40 }, 140, 2000, 1280, 60)), { left: 166, top: 8, maxHeight: 80 });
  });

  await t.test('slot names longer than 6 characters show 5 and "…"; snippets keep 24 characters around the hit', () => {
    const short = fn('shortNodeName');
    assert.equal(short('一二三四五六七'), '一二三四五…');
    assert.equal(short('一二三四五六'), '一二三四五六');
    const frag = fn('queryHitFragment');
    const note = `${'甲'.repeat(30)}\n命中${'乙'.repeat(30)}`;
    assert.deepEqual(plainOf(frag(note, 31, 2)), { before: `…${'甲'.repeat(23)} `, hit: '命中', after: `${'乙'.repeat(24)}…` });
    assert.deepEqual(plainOf(frag('ab\r\ncd', 0, 2)), { before: '', hit: 'ab', after: ' cd' });
  });
});

test('the node clipboard', async (t) => {
  await t.test('three nodes with two connections pasted twice: two independent copies, one undo step each, only the copy selected', async () => {
    const ed = await startEditor();
    ed.app.selectNodes([1, 2, 3]);
    ed.app.copyToClipboard();
    await ed.idle();
    assert.deepEqual(ed.ui.clipboard, ['甲\n乙\n丙']);
    assert.equal(ed.ui.notices.at(-1), '已复制 3 个节点');
    const before = ed.app.getStats();
    const steps = ed.steps();
    const copies = [];
    for (const [x, y] of [[300, 600], [1000, -200]]) {
      ed.app.pasteClipboard(x, y);
      const ids = ed.selected().filter((id) => id > 4);
      assert.equal(ids.length, 3);
      assert.deepEqual(ed.selected(), ids, 'only the pasted nodes are selected');
      copies.push(ids);
      // the bounding box of (100..500, 100) has its centre (300, 100) at the target point
      const xs = ids.map((id) => ed.node(id).x).sort((a, b) => a - b);
      assert.deepEqual(xs, [x - 200, x, x + 200]);
      assert.ok(ids.every((id) => ed.node(id).y === y));
    }
    assert.equal(ed.steps() - steps, 2);
    assert.deepEqual(plainOf(ed.app.getStats()), { nodes: before.nodes + 6, connections: before.connections + 4 });
    for (const ids of copies) {
      const byText = Object.fromEntries(ids.map((id) => [ed.node(id).text, id]));
      assert.ok(ed.pair(byText['甲'], byText['乙']) && ed.pair(byText['乙'], byText['丙']) && !ed.pair(byText['甲'], byText['丙']));
      for (const id of ids) for (const old of [1, 2, 3]) assert.equal(ed.pair(id, old), null, 'no connection to the copied nodes');
      assert.equal(ed.node(byText['丙']).note, '丙的备注');
    }
    ed.key('z', { ctrl: true });
    assert.deepEqual(plainOf(ed.app.getStats()), { nodes: before.nodes + 3, connections: before.connections + 2 });
  });

  await t.test('Ctrl+V pastes at the pointer, else the view centre; Ctrl+C needs a selection and the pointer on the canvas', async () => {
    const ed = await startEditor();
    let onCanvas = false;
    ed.ui.isMouseOnCanvas = () => onCanvas;
    ed.app.selectNodes([4]);
    let e = ed.key('c', { ctrl: true });
    assert.equal(e.prevented, false, 'off the canvas the browser copies');
    assert.deepEqual(ed.ui.clipboard, []);
    onCanvas = true;
    ed.app.clearSelection();
    e = ed.key('c', { ctrl: true });
    assert.equal(e.prevented, false, 'nothing selected: the browser copies');
    ed.app.selectNodes([4]);
    ed.key('c', { ctrl: true });
    ed.key('v', { ctrl: true });
    const first = ed.selected()[0];
    assert.deepEqual(pos(ed, first), [640, 400], 'no pointer yet: the view centre');
    ed.move(700, 120);
    ed.key('v', { ctrl: true });
    assert.deepEqual(pos(ed, ed.selected()[0]), [700, 120]);
    await ed.idle();
    assert.deepEqual(ed.ui.clipboard, ['丁']);
  });

  await t.test('copy note and copy content go to the system clipboard; their notices; a gone node is forgotten silently', async () => {
    const ed = await startEditor();
    await ed.app.copyNoteToClipboard();
    assert.equal(ed.ui.notices.at(-1), '请先选择一个节点');
    ed.app.selectNodeOnly(3);
    await ed.app.copyNoteToClipboard();
    await ed.app.copyNodeContent();
    assert.deepEqual(ed.ui.clipboard, ['丙的备注', '丙：丙的备注']);
    assert.deepEqual(ed.ui.notices.slice(-2), ['备注已复制到剪贴板', '节点内容已组装复制']);
    ed.ui.clipboardFails = true;
    await ed.app.copyNodeContent();
    assert.equal(ed.ui.notices.at(-1), '复制失败，请手动复制');
    ed.app.graphStore.removeNode(3);
    const count = ed.ui.notices.length;
    await ed.app.copyNoteToClipboard();
    assert.equal(ed.app.lastSelectedNodeId, null);
    assert.equal(ed.ui.notices.length, count);
  });

  await t.test('Shift+V appends the clipboard text to the hovered node\'s note as one undo step, logged and saved', async () => {
    const ed = await startEditor();
    ed.bridge.clipboard = 'from clip';
    ed.app.updateView({ hoveredNodeId: 3 });
    const steps = ed.steps();
    ed.key('V', { shift: true });
    await ed.idle();
    assert.equal(ed.node(3).note, '丙的备注\nfrom clip');
    assert.equal(ed.steps() - steps, 1);
    await ed.advance(3500);
    await ed.idle();
    assert.equal(ed.mainDoc().nodes.find((n) => n.id === 3).note, '丙的备注\nfrom clip');
    ed.key('z', { ctrl: true });
    assert.equal(ed.node(3).note, '丙的备注');
    for (const empty of ['  \n', null]) {
      ed.bridge.clipboard = empty;
      await ed.app.pasteNoteToTarget();
      assert.equal(ed.ui.notices.at(-1), '剪贴板无文本');
      assert.equal(ed.node(3).note, '丙的备注');
    }
  });
});

test('G-move', async (t) => {
  const startMove = (ed, ids) => {
    ed.app.selectNodes(ids);
    ed.app._lastGPressAt = 0;
    ed.key('g');
    assert.equal(ed.app.dragState.active, true);
  };

  await t.test('X locks the move to x at once, X again frees it, Esc puts the group back without a step', async () => {
    const ed = await startEditor();
    startMove(ed, [1, 2]);
    ed.move(600, 600);
    ed.move(650, 630);
    assert.deepEqual(pos(ed, 1), [150, 130]);
    ed.key('x');
    assert.deepEqual(pos(ed, 1), [150, 100], 'recomputed at once with the lock');
    assert.equal(ed.ui.notices.at(-1), '锁定横向移动（X）');
    ed.move(700, 900);
    assert.deepEqual([pos(ed, 1), pos(ed, 2)], [[200, 100], [400, 100]]);
    ed.key('y');
    assert.deepEqual(pos(ed, 1), [100, 400]);
    ed.key('y');
    assert.equal(ed.ui.notices.at(-1), '自由移动');
    assert.deepEqual(pos(ed, 1), [200, 400]);
    const steps = ed.steps();
    ed.key('Escape');
    assert.deepEqual([pos(ed, 1), pos(ed, 2)], [[100, 100], [300, 100]]);
    assert.equal(ed.app.dragState.active, false);
    assert.equal(ed.steps(), steps);
  });

  await t.test('a left press places the move as one undo step that puts the nodes back where they were before G', async () => {
    const ed = await startEditor();
    ed.app.setMoveTargetForNode(1, '5');
    startMove(ed, [1, 4]);
    const steps = ed.steps();
    ed.move(0, 0);
    ed.move(30, -20);
    ed.press(30, -20);
    ed.release(30, -20);
    assert.equal(ed.app.dragState.active, false);
    assert.equal(ed.steps() - steps, 1);
    assert.deepEqual(pos(ed, 4), [130, 380]);
    assert.deepEqual([ed.app.moveTargetManager.getTarget('5').x, ed.app.moveTargetManager.getTarget('5').y], [130, 80]);
    ed.key('z', { ctrl: true });
    assert.deepEqual([pos(ed, 1), pos(ed, 4)], [[100, 100], [100, 400]]);
  });

  await t.test('G twice within 300 ms moves nothing and asks for the drag-out; pinned nodes alone do not start a move', async () => {
    const ed = await startEditor();
    const ghost = [];
    ed.app._enterGhostMode = () => ghost.push(Date.now());
    ed.app.selectNodes([1]);
    ed.key('g');
    ed.move(0, 0);
    ed.move(50, 50);
    ed.key('g');
    assert.equal(ed.app.dragState.active, false);
    assert.deepEqual(pos(ed, 1), [100, 100]);
    assert.equal(ghost.length, 1);
    ed.app.setNodesPinned([1], true);
    ed.app._lastGPressAt = 0;
    ed.key('g');
    assert.equal(ed.app.dragState.active, false);
  });
});

test('rotate and scale', async (t) => {
  await t.test('R on two nodes, 180 px right with Ctrl: a quarter turn clockwise about their mean, the tooltip, one step on confirm', async () => {
    const ed = await startEditor();
    ed.app.selectNodes([1, 2]);
    const steps = ed.steps();
    ed.key('r');
    assert.equal(ed.app.transformState.kind, 'rotate');
    ed.move(400, 500, { ctrl: true });
    ed.move(580, 500, { ctrl: true });
    assert.deepEqual(plainOf(ed.ui.emitted('tooltip:show').at(-1)), { text: '旋转: 90°', x: 580, y: 500 });
    // mean (200, 100): 甲 at (-100, 0) from it turns to (0, -100)
    near(ed.node(1).x, 200, 'x');
    near(ed.node(1).y, 0, 'y');
    near(ed.node(2).y, 200, 'y');
    ed.key('Enter');
    assert.equal(ed.app.transformState.active, false);
    assert.equal(ed.ui.emitted('tooltip:hide').length, 1);
    assert.equal(ed.steps() - steps, 1);
    ed.key('z', { ctrl: true });
    assert.deepEqual([pos(ed, 1), pos(ed, 2)], [[100, 100], [300, 100]]);
  });

  await t.test('Esc puts the nodes back without a step; S with 2000 px stops at 10; a single node is refused', async () => {
    const ed = await startEditor();
    ed.app.selectNodes([1, 2]);
    const steps = ed.steps();
    ed.key('s');
    ed.move(0, 0);
    ed.move(2000, 0);
    assert.equal(ed.app.transformState.value, 10);
    assert.equal(ed.ui.emitted('tooltip:show').at(-1).text, '缩放: 10×');
    assert.deepEqual(pos(ed, 1), [200 - 1000, 100]);
    ed.key('Escape');
    assert.deepEqual([pos(ed, 1), pos(ed, 2)], [[100, 100], [300, 100]]);
    assert.equal(ed.steps(), steps);
    ed.app.selectNodes([1]);
    ed.key('r');
    assert.equal(ed.app.transformState.active, false);
    assert.equal(ed.ui.notices.at(-1), '单节点无法旋转/缩放，请选中多个节点');
    ed.app.setNodesPinned([1, 2], true);
    ed.app.selectNodes([1, 2]);
    ed.key('s');
    assert.equal(ed.ui.notices.at(-1), '选中节点均为钉固节点，不参与旋转/缩放');
  });
});

test('merging and opening merges', async (t) => {
  await t.test('three nodes, one bound to a slot: the other two merge, the keeper alone selected; undo is one step', async () => {
    const ed = await startEditor();
    ed.app.graphStore.setQuickCaptureSlot(0, 3);
    ed.app.setMoveTargetForNode(1, '2');
    for (const id of [1, 2, 3]) ed.app.toggleNodeSelection(id);
    ed.app.lastSelectedNodeId = 2;
    const steps = ed.steps();
    ed.key('m');
    assert.equal(ed.node(1).mergedInto, 2);
    assert.equal(ed.node(3).mergedInto, null);
    assert.deepEqual(ed.selected(), [2]);
    assert.equal(ed.ui.notices.at(-1), '已合并 1 个节点');
    assert.deepEqual(plainOf(ed.ui.emitted('note:close').at(-1)), { nodeIds: [1] });
    assert.equal(ed.app.moveTargetManager.getTarget('2').nodeId, 2, 'the move target follows to the keeper');
    assert.equal(ed.steps() - steps, 1);
    ed.key('z', { ctrl: true });
    assert.equal(ed.node(1).mergedInto, null);
    assert.ok(ed.pair(1, 2));
  });

  await t.test('the keeper rules: a merged node pressed last takes more in; a plain node pressed last is refused; too few', async () => {
    const ed = await startEditor();
    ed.app.selectNodes([1, 2]);
    ed.app.mergeSelectedNodes();
    const M = ed.app.lastSelectedNodeId;
    ed.app.clearSelection();
    ed.app.toggleNodeSelection(4);
    ed.app.toggleNodeSelection(M);
    ed.app.mergeSelectedNodes();
    assert.equal(ed.node(4).mergedInto, M);
    ed.key('z', { ctrl: true });
    ed.app.clearSelection();
    ed.app.toggleNodeSelection(M);
    ed.app.toggleNodeSelection(4);
    const before = ed.steps();
    ed.app.mergeSelectedNodes();
    assert.equal(ed.ui.notices.at(-1), '合并失败');
    assert.equal(ed.steps(), before, 'a refused merge adds no step');
    ed.app.setNodesPinned([4], true);
    ed.app.selectNodes([3, 4]);
    ed.app.mergeSelectedNodes();
    assert.equal(ed.ui.notices.at(-1), '可合并节点不足 2 个');
    ed.app.selectNodes([3]);
    ed.app.mergeSelectedNodes();
    assert.equal(ed.ui.notices.at(-1), '至少选中 2 个节点');
  });

  await t.test('Ctrl+M opens two merged nodes as one step and selects them with their members; temporary openings end', async () => {
    const doc = editingDocument();
    doc.nodes.push({ id: 5, text: '戊', x: 700, y: 400, radius: 40 });
    const ed = await startEditor({ doc });
    ed.app.selectNodes([1, 2]);
    ed.app.mergeSelectedNodes();
    ed.app.selectNodes([4, 5]);
    ed.app.mergeSelectedNodes();
    ed.app.selectNodes([2, 5]);
    ed.app.tempUnmergeSelected();
    assert.equal(ed.app._tempUnmergedNodes.size, 2);
    const steps = ed.steps();
    ed.key('m', { ctrl: true });
    assert.equal(ed.steps() - steps, 1);
    assert.deepEqual(ed.selected(), [1, 2, 4, 5]);
    assert.equal(ed.app._tempUnmergedNodes.size, 0);
    assert.equal(ed.ui.notices.at(-1), '已展开 2 个合并节点');
    ed.app.unmergeSelectedFull();
    assert.equal(ed.ui.notices.at(-1), '未选中合并节点');
  });
});

test('the middle-button menu', async () => {
  const ed = await startEditor({ scripts: [...SCRIPTS, ...UI_SCRIPTS] });
  ed.app.openMiddleClickMenu(320, 240);
  const { x, y, shortcuts } = ed.ui.emitted('middleMenu:show').at(-1);
  assert.deepEqual(ed.takeEvents().slice(-2), ['options:hide', 'middleMenu:show']);
  assert.deepEqual([x, y], [320, 240]);
  assert.deepEqual(plainOf(shortcuts), {
    arrangeSelected: 'U', arrangeAll: 'Ctrl+Shift+U', arrangeColumns: 'Y', alignColumn: 'Alt+Y', arrangeRows: 'Ctrl+X',
    alignRow: 'Alt+X', programSummary: 'Shift+E', saveBlueprint: 'Ctrl+Shift+E', exportSelected: 'E', deleteSelected: 'X',
    mergeNodes: 'M', unmergeFull: 'Ctrl+M', unmergeTemp: '未设置',
  });
  ed.app.selectNodes([1, 2]);
  ed.app.handleMiddleMenuAction('mergeNodes');
  assert.equal(ed.node(1).mergedInto, 2);
  const stats = ed.app.getStats();
  ed.app.handleMiddleMenuAction('toString');
  ed.app.handleMiddleMenuAction('nothing');
  assert.deepEqual(ed.app.getStats(), stats);
  ed.app.handleMiddleMenuAction('deleteSelected');
  assert.equal(ed.node(2), null);
});

test('note commits', async (t) => {
  await t.test('typing in many pauses is one undo step; reopening records a new one; undo forgets recorded openings', async () => {
    const ed = await startEditor();
    ed.app.resetNoteSession(3);
    const steps = ed.steps();
    for (const text of ['丙的备注 1', '丙的备注 12', '丙的备注 123']) ed.app.commitNoteLive(3, text, { noteFormat: 'md' });
    ed.app.commitNote(3, '丙的备注 1234', {});
    ed.app.resetNoteSession(3);
    assert.equal(ed.steps() - steps, 1);
    assert.deepEqual([ed.node(3).note, ed.node(3).noteFormat, ed.node(3).noteAlign], ['丙的备注 1234', 'md', 'left']);
    await ed.idle();
    assert.deepEqual(ed.walLines().filter((l) => l.type === 'updateNode' && l.id === 3).map((l) => l.note),
      ['丙的备注 1', '丙的备注 12', '丙的备注 123', '丙的备注 1234'], 'each commit is logged');
    ed.app.resetNoteSession(3);
    ed.app.commitNoteLive(3, 'again', {});
    assert.equal(ed.steps() - steps, 2);
    ed.key('z', { ctrl: true });
    assert.equal(ed.node(3).note, '丙的备注 1234');
    ed.app.commitNoteLive(3, 'after undo', {});
    assert.equal(ed.steps() - steps, 2, 'the first change after an undo records a new step');
    ed.key('z', { ctrl: true });
    ed.key('z', { ctrl: true });
    assert.equal(ed.node(3).note, '丙的备注');
  });

  await t.test('nothing while a save switch or a reset runs; the same text records nothing; to plain text keeps the text', async () => {
    const ed = await startEditor();
    const steps = ed.steps();
    ed.app.commitNoteLive(3, '丙的备注', {});
    ed.app._suspendNoteState = true;
    ed.app.commitNoteLive(3, 'x', {});
    ed.app._suspendNoteState = false;
    ed.app._resetting = true;
    ed.app.commitNote(3, 'y', {});
    ed.app._resetting = false;
    ed.app.commitNoteLive(99, 'z', {});
    assert.equal(ed.node(3).note, '丙的备注');
    assert.equal(ed.steps(), steps);
    ed.app.commitNote(3, '# 标题', { noteFormat: 'md', noteAlign: 'center' });
    assert.equal(ed.steps(), steps, 'closing a window never records a step');
    ed.app.convertNoteToTxt(3);
    assert.deepEqual([ed.node(3).note, ed.node(3).noteFormat, ed.node(3).noteAlign], ['# 标题', 'txt', 'center']);
  });
});

test('exporting notes as files', async (t) => {
  const EXPORT_DIR = '/home/tester/导出';

  await t.test('E over a hovered node exports only it, named after it, even with more selected', async () => {
    const doc = editingDocument();
    doc.nodes[2].text = '计划/草稿';
    const ed = await startEditor({ doc });
    ed.bridge.folders.add(EXPORT_DIR);
    ed.bridge.dialog.folder.push(EXPORT_DIR);
    await ed.app.chooseDefaultExportDir();
    ed.app.selectNodes([1, 2, 4]);
    ed.app.updateView({ hoveredNodeId: 3 });
    await ed.app.exportSelectedNodes();
    assert.equal(ed.bridge.files.get(`${EXPORT_DIR}/计划_草稿.txt`).toString(), '丙的备注');
    assert.equal(ed.ui.notices.at(-1), `已导出到: ${EXPORT_DIR}/计划_草稿.txt`);
    assert.equal([...ed.bridge.files.keys()].filter((p) => p.startsWith(EXPORT_DIR)).length, 1);
  });

  await t.test('a batch goes into the chosen folder with free names; without one, or with a folder never chosen, nothing is written', async () => {
    const doc = editingDocument();
    doc.nodes[0].text = '同名';
    doc.nodes[1].text = '同名';
    doc.nodes[1].noteFormat = 'md';
    doc.nodes[1].note = '# 乙';
    const ed = await startEditor({ doc });
    ed.bridge.folders.add(EXPORT_DIR);
    ed.app.selectNodes([1, 2, 3]);
    await ed.app.exportSelectedNodes();
    assert.equal(ed.ui.notices.at(-1), '请先在系统设置中设置默认导出路径');
    ed.app.setSetting('defaultExportDir', EXPORT_DIR);
    await ed.app.exportSelectedNodes();
    assert.equal(ed.ui.notices.at(-1), '请先在系统设置中设置默认导出路径', 'a typed folder the back end never saw chosen');
    assert.equal(ed.bridge.host.saveDialogs.length, 0, 'no dialog per file');
    assert.equal([...ed.bridge.files.keys()].filter((p) => p.startsWith(EXPORT_DIR)).length, 0);
    ed.bridge.dialog.folder.push(EXPORT_DIR);
    await ed.app.chooseDefaultExportDir();
    ed.bridge.files.set(`${EXPORT_DIR}/丙.TXT`, Buffer.from('old'));
    await ed.app.exportSelectedNodes();
    const names = [...ed.bridge.files.keys()].filter((p) => p.startsWith(EXPORT_DIR)).map((p) => p.slice(EXPORT_DIR.length + 1)).sort();
    assert.deepEqual(names, ['同名.md', '同名.txt', '丙 (2).txt', '丙.TXT'].sort());
    assert.equal(ed.ui.notices.at(-1), `已导出 3 个节点到: ${EXPORT_DIR}`);
    ed.bridge.failNext('zq_export_file', '写入失败: 磁盘已满');
    await ed.app.exportSelectedNodes();
    assert.equal(ed.ui.notices.at(-1), '已导出 2 个，1 个导出失败');
  });
});

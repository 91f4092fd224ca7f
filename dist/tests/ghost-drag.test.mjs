// The main window's side of the drag-out: G twice stores the selected nodes as
// the payload and only then starts; the drag state, Escape, the end events and
// the cancels of undo and failures. The controller runs over the fake bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startEditor } from './editing-fixtures.mjs';
import { settle } from './fake-bridge.mjs';

const ghostCalls = (ed) => ed.bridge.sequence(([cmd]) => /ghost/.test(cmd));

async function doubleG(ed) {
  ed.key('g');
  ed.key('g');
  await settle();
}

test('G twice stores the selected nodes in selection order, then starts; keys other than Escape are ignored', async () => {
  const ed = await startEditor();
  ed.app._writeNoteFields(ed.node(1), '# 甲', 'md', 'left');
  ed.app.selectNodes([3, 1]);
  await doubleG(ed);
  assert.deepEqual(ghostCalls(ed), ['zq_set_ghost_payload', 'zq_ghost_drag_start']);
  assert.deepEqual(JSON.parse(ed.bridge.host.ghostPayload), { nodes: [
    { text: '丙', note: '丙的备注', noteFormat: 'txt', color: '#1E88E5' },
    { text: '甲', note: '# 甲', noteFormat: 'md', color: '#E53935' },
  ] });
  assert.ok(ed.ui.notices.includes('拖到目标位置后左键放置；Esc 取消'));
  assert.equal(ed.app.dragState.active, false);
  assert.ok(ed.app._ghostDrag);

  ed.key('Delete');
  ed.key('g');
  assert.ok(ed.node(3), 'Delete is ignored while dragging out');
  assert.deepEqual(ghostCalls(ed), ['zq_set_ghost_payload', 'zq_ghost_drag_start']);
  ed.key('Escape');
  await settle();
  assert.deepEqual(ghostCalls(ed), ['zq_set_ghost_payload', 'zq_ghost_drag_start', 'zq_ghost_cancel']);
  assert.equal(ed.app._ghostDrag, null);
  assert.equal(ed.app._lastGPressAt, 0);
});

test('with nothing selected G twice only asks for a selection', async () => {
  const ed = await startEditor();
  ed.app.selectNodes([]);
  await doubleG(ed);
  assert.deepEqual(ghostCalls(ed), []);
  assert.equal(ed.ui.notices.at(-1), '请先选中节点');
  assert.equal(ed.app._ghostDrag, null);
});

test('a failed store never starts; a failed start clears the drag state', async () => {
  for (const cmd of ['zq_set_ghost_payload', 'zq_ghost_drag_start']) {
    const ed = await startEditor();
    ed.app.selectNodes([1]);
    ed.bridge.failNext(cmd);
    await doubleG(ed);
    assert.deepEqual(ghostCalls(ed), cmd === 'zq_set_ghost_payload' ? [cmd] : ['zq_set_ghost_payload', cmd]);
    assert.equal(ed.app._ghostDrag, null, cmd);
  }
});

test('a cancel while the payload is being stored keeps the drag-out from starting', async () => {
  const ed = await startEditor();
  ed.app.selectNodes([1]);
  const release = ed.bridge.hold('zq_set_ghost_payload');
  ed.key('g');
  ed.key('g');
  ed.key('Escape');
  release();
  await settle();
  assert.deepEqual(ghostCalls(ed), ['zq_set_ghost_payload', 'zq_ghost_cancel']);
  assert.equal(ed.app._ghostDrag, null);
});

test('undo during a drag-out cancels it; an end event clears the state without a further call', async () => {
  const ed = await startEditor();
  ed.app.selectNodes([2]);
  ed.key('Delete');
  ed.app.selectNodes([1]);
  await doubleG(ed);
  ed.app.undo();
  await settle();
  assert.equal(ghostCalls(ed).at(-1), 'zq_ghost_cancel');
  assert.equal(ed.app._ghostDrag, null);

  await doubleG(ed);
  assert.ok(ed.app._ghostDrag);
  const before = ghostCalls(ed).length;
  ed.app.onGhostEnded();  // "ghost:dropped" from the back end
  assert.equal(ed.app._ghostDrag, null);
  ed.app.cancelGhostDrag();  // nothing in progress: nothing sent
  await settle();
  assert.equal(ghostCalls(ed).length, before);
});

// The quick-capture window's page over a fake bridge: what it reads from the snapshot, what it
// broadcasts, and how it treats late replies. The DOM view is thin; the rules live in the model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';

const page = loadPage(['quick-capture.js'], { window: {} });
const QuickCaptureModel = page.get('QuickCaptureModel');

// A bridge whose replies the test decides: `replies[cmd]` is a value, a function of the arguments, or
// a promise the test resolves later.
function fakeWindow(snapshot, replies = {}) {
  const calls = [];
  const sent = [];
  const invoke = (cmd, args) => {
    calls.push([cmd, args]);
    if (cmd === 'zq_get_quick_capture_payload') return Promise.resolve(snapshot === undefined ? '' : JSON.stringify(snapshot));
    const r = replies[cmd];
    return Promise.resolve(typeof r === 'function' ? r(args) : r ?? null);
  };
  const emit = (name, payload) => { sent.push([name, JSON.parse(JSON.stringify(payload))]); return Promise.resolve(); };
  return { model: new QuickCaptureModel({ invoke, emit }), calls, sent };
}

const SNAP = {
  slots: [{ id: 'a', name: '收件箱' }, null, { id: 'c', name: '读书' }, null],
  lastSlot: 2,
  lastTargetId: 'gone',
  history: [
    { id: 'x', name: '周报', note: '' },
    { id: 'y', name: '会议', note: '周一' },
    { id: 'z', name: '周报' },
    { id: 'w', name: '会议', note: '周二' },
  ],
  nodes: [{ id: 'a', name: '收件箱', note: '' }, { id: 'c', name: '读书', note: '三体' }, { id: 'n1', name: 'Alpha 计划', note: '' }],
};

test('a stale lastTargetId opens on the preferred slot; a known one restores the button state', async () => {
  const { model } = fakeWindow(SNAP);
  assert.equal(await model.loadSnapshot(), true);
  assert.equal(model.target, null);
  assert.equal(model.selectedSlot, 2);
  assert.equal(model.preferredSlot, 2);
  assert.equal(model.mainLabel, '保存');

  const known = fakeWindow({ ...SNAP, lastTargetId: 'n1', lastSlot: 9 });
  await known.model.loadSnapshot();
  assert.deepEqual({ ...known.model.target }, { id: 'n1', name: 'Alpha 计划' });
  assert.equal(known.model.selectedSlot, -1);
  assert.equal(known.model.preferredSlot, 0, 'a slot out of range falls back to 0');

  for (const bad of [undefined, '{not json', '[]']) {
    const w = fakeWindow(SNAP);
    await w.model.loadSnapshot();
    w.model._invoke = () => Promise.resolve(bad === undefined ? '' : bad);
    await w.model.loadSnapshot();
    assert.equal(w.model.selectedSlot, 2, `${bad} leaves the page as it was`);
    assert.equal(w.model.slots[0].name, '收件箱');
  }
});

test('slots: an empty one only hints; a filled one selects and broadcasts; the tip names the node', async () => {
  const { model, sent } = fakeWindow(SNAP);
  await model.loadSnapshot();
  assert.equal(model.clickSlot(1), '2 号槽位未设置节点');
  assert.equal(model.selectedSlot, 2, 'an empty slot keeps the selection');
  assert.equal(sent.length, 0);
  assert.equal(model.clickSlot(0), '');
  assert.equal(model.selectedSlot, 0);
  assert.deepEqual(sent.pop(), ['quickCapture:uiState', { lastSlot: 0, lastTargetId: null }]);
  assert.deepEqual([0, 1].map((i) => model.slotTip(i)), ['1 号：收件箱', '2 号（未设置）']);
});

test('choosing and clearing a target: the clear falls back to the last used slot, not to nothing', async () => {
  const { model, sent } = fakeWindow(SNAP);
  await model.loadSnapshot();
  model.clickSlot(0);
  const hits = model.listFor('  alpha ');
  assert.deepEqual([...hits.map((h) => h.id)], ['n1']);
  model.selectTarget(hits[0]);
  assert.equal(model.selectedSlot, -1);
  assert.deepEqual(sent.pop(), ['quickCapture:uiState', { lastSlot: 0, lastTargetId: 'n1' }]);
  assert.deepEqual({ ...model.submission(' 名字 ', 'a\nb') },
    { text: '名字', note: 'a\nb', targetId: 'n1', targetName: 'Alpha 计划', slot: null, imagePath: null });
  model.clearTarget();
  assert.equal(model.target, null);
  assert.equal(model.selectedSlot, 0);
  assert.deepEqual(sent.pop(), ['quickCapture:uiState', { lastSlot: 0, lastTargetId: null }]);
  assert.equal(model.submission('', '').slot, 0);
  assert.equal(model.submission('', '').text, '', 'an empty name is sent empty');
  assert.equal(model.listFor('没有这个').length, 0);
  assert.equal(model.emptyListText('没有这个'), '无匹配节点');
});

test('deleting a history entry removes every entry with its name and note and broadcasts the rest', async () => {
  const { model, sent } = fakeWindow(SNAP);
  await model.loadSnapshot();
  const listed = model.listFor('');
  assert.equal(listed.length, 4);
  model.deleteHistory(listed[0]);  // 周报 with an empty note; the one without a note counts as empty
  assert.deepEqual(sent.pop(), ['quickCapture:history', { history: [
    { id: 'y', name: '会议', note: '周一' }, { id: 'w', name: '会议', note: '周二' }] }]);
  assert.deepEqual([...model.listFor('').map((h) => h.note)], ['周一', '周二']);
});

test('image mode: a late reply for an earlier image is ignored; removing clears the pending image', async () => {
  const pending = new Map();
  const { model, calls } = fakeWindow(SNAP, {
    zq_read_image: ({ path }) => new Promise((resolve) => pending.set(path, resolve)),
  });
  const first = model.attachImage('/tmp/a/first.png');
  const second = model.attachImage('/tmp/b/second.png');
  assert.equal(model.imageName, 'second.png');
  assert.equal(model.mainLabel, '记到画布');
  pending.get('/tmp/b/second.png')('U0VDT05E');
  await second;
  pending.get('/tmp/a/first.png')('RklSU1Q=');
  await first;
  assert.equal(model.imagePreview, 'data:image/png;base64,U0VDT05E');
  assert.equal(model.submission('', '').imagePath, '/tmp/b/second.png');
  model.removeImage();
  assert.equal(model.imagePath, null);
  assert.equal(model.mainLabel, '保存');
  assert.ok(calls.some(([cmd]) => cmd === 'zq_clear_quick_capture_image'));
});

test('without the desktop bridge nothing throws and the snapshot stays empty', async () => {
  const model = new QuickCaptureModel({ invoke: () => Promise.reject('后端桥不可用'), emit: () => { throw new Error('no bridge'); } });
  assert.equal(await model.loadSnapshot(), false);
  assert.deepEqual([...model.slots], [null, null, null, null]);
  model.submit('x', '');
  model.hide();
  assert.equal(model.hint, '✓ 已记录');
});

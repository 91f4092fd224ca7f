// Undo history, the query engine and the move targets of a save.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadCore, plain } from './graph-fixtures.mjs';

const eq = (actual, expected, message) => assert.deepEqual(plain(actual), plain(expected), message);
const page = loadCore();
const HistoryManager = page.get('HistoryManager');
const QueryEngine = page.get('QueryEngine');
const MoveTargetManager = page.get('MoveTargetManager');
const GraphStore = page.get('GraphStore');

const snap = (n) => ({ nodes: [{ id: n }], connections: [], quickCaptureSlots: [null, null, null, null] });

test('history keeps the newest snapshots up to its limit', () => {
  const h = new HistoryManager(32);
  for (let i = 0; i < 40; i++) h.push(snap(i));
  assert.equal(h.history.length, 32);
  assert.equal(h.peek().nodes[0].id, 39);
  const undone = [];
  while (h.canUndo()) undone.push(h.undo(snap('now')).nodes[0].id);
  assert.equal(undone.length, 32);
  assert.deepEqual(undone.slice(0, 2), [39, 38]);
  assert.equal(undone.at(-1), 8);
  assert.equal(h.undo(snap('now')), null);
  assert.equal(new HistoryManager().maxSteps, 20);
});

test('undo, redo and undo again walk the graph and selection back and forth', () => {
  const store = new GraphStore();
  const h = new HistoryManager(32);
  const a = store.addNode({ text: 'a' });
  const current = (selection) => ({ ...store.getFullState(), __selection: selection });
  const apply = (entry) => store.replaceState(entry.nodes, entry.connections, { silent: true, quickCaptureSlots: entry.quickCaptureSlots });

  h.push(store.getFullState());          // before the first change
  store.updateNodeText(a.id, 'b');
  h.push(current({ ids: [a.id], active: a.id })); // a selection step, before the second change
  store.updateNodeText(a.id, 'c');
  assert.equal(h.peek().nodes[0].text, 'b');

  const before = current({ ids: [], active: null });
  const firstUndo = h.undo(before);
  apply(firstUndo);
  assert.equal(store.getNode(a.id).text, 'b');
  eq(firstUndo.__selection, { ids: [a.id], active: a.id }, 'the entry restores its selection');
  assert.equal(h.canRedo(), true);

  const redone = h.redo();
  apply(redone);
  assert.equal(store.getNode(a.id).text, 'c', 'redo returns to the state before the undo');
  eq(redone.__selection, { ids: [], active: null });
  assert.equal(h.canRedo(), false);

  apply(h.undo(current({ ids: [], active: null })));
  assert.equal(store.getNode(a.id).text, 'b', 'undo again returns to the state after the first undo');
  h.push(store.getFullState());
  assert.equal(h.canRedo(), false, 'a push after an undo drops the redo list');
  assert.equal(h.history.length, 2, 'and the undone steps');
  assert.equal(h.redo(), null);
  h.clear();
  assert.deepEqual([h.canUndo(), h.canRedo(), h.currentIndex, h.peek()], [false, false, -1, null]);
});

test('history limit: clamped to 3..128, trims to the newest entries', () => {
  const cases = [[200, 128], [1, 3], [40.9, 40], [Infinity, 128], ['50', 32], [NaN, 32], [undefined, 32]];
  for (const [asked, expected] of cases) {
    const h = new HistoryManager(32);
    h.setMaxSize(asked);
    assert.equal(h.maxSteps, expected, `setMaxSize(${asked})`);
  }
  const h = new HistoryManager(32);
  for (let i = 0; i < 10; i++) h.push(snap(i));
  h.undo(snap('x'));
  h.setMaxSize(1);
  assert.equal(h.maxSteps, 3);
  eq(h.history.map((e) => e.nodes[0].id), [7, 8, 9]);
  assert.equal(h.currentIndex, 2, 'points at the newest');
  assert.equal(h.canRedo(), false);

  const g = new HistoryManager(10);
  for (let i = 0; i < 5; i++) g.push(snap(i));
  g.undo(snap('x'));
  g.setMaxSize(8);
  assert.deepEqual([g.history.length, g.currentIndex, g.canRedo()], [5, 3, true], 'no trim: nothing else changes');
});

test('queries match trimmed, lower-cased terms once per node', () => {
  const q = new QueryEngine();
  const nodes = [
    { id: 1, text: 'xaby', note: 'nothing' },
    { id: 2, text: 'ABAB', note: '第二个 Ab' },
    { id: 3, text: 'none' },
    { id: 4, note: null },
    { id: 5, text: '😀ab', note: 'ab' },
  ];
  eq(q.searchByName(nodes, '  AB  '), [
    { nodeId: 1, matchIndex: 1, matchLength: 2 },
    { nodeId: 2, matchIndex: 0, matchLength: 2 },
    { nodeId: 5, matchIndex: 2, matchLength: 2 },
  ]);
  eq(q.searchByNote(nodes, 'ab'), [{ nodeId: 2, matchIndex: 4, matchLength: 2 }, { nodeId: 5, matchIndex: 0, matchLength: 2 }]);
  eq(q.searchByName(nodes, '   '), []);
  eq(q.searchByName(nodes, null), []);
  eq(q.searchByName([...nodes].reverse(), 'ab').map((r) => r.nodeId), [5, 2, 1], 'in the order of the list passed');
});

test('move targets: text keys, insertion order, positions and removal follow the nodes', () => {
  const m = new MoveTargetManager(null);
  m.replaceAll({ 1: { nodeId: 10, nodeName: 'a', x: 1, y: 2 }, 3: { nodeId: 11, nodeName: 'b', x: 3, y: 4 }, bad: null });
  assert.deepEqual(m.getTarget(1), m.getTarget('1'));
  assert.equal(m.getTarget(1).nodeId, 10, 'asking for the number 1 finds the text key 1');
  m.setTarget(0, { nodeId: 10, nodeName: 'a', x: 0, y: 0 });
  m.setTarget('5', { nodeId: 12, nodeName: 'c', x: 5, y: 5 });
  eq(m.getAll().map((t) => t.key), ['1', '3', '0', '5']);
  m.updateTargetPosition(10, 70, 80);
  eq(m.getAll().filter((t) => t.nodeId === 10).map((t) => [t.x, t.y]), [[70, 80], [70, 80]]);
  m.removeByNodeId(10);
  eq(m.getAll(), [{ key: '3', nodeId: 11, nodeName: 'b', x: 3, y: 4 }, { key: '5', nodeId: 12, nodeName: 'c', x: 5, y: 5 }]);
  m.removeTarget(3);
  eq(m.toObject(), { 5: { nodeId: 12, nodeName: 'c', x: 5, y: 5 } });
  assert.equal(m.getTarget('3'), null);
  m.replaceAll('not an object');
  eq(m.getAll(), []);
});

test('move targets belong to each save: replacing all keeps nothing of the previous save', () => {
  const m = new MoveTargetManager(null);
  m.replaceAll({ 1: { nodeId: 1, nodeName: 'first save', x: 0, y: 0 }, 2: { nodeId: 2, nodeName: 'first save', x: 0, y: 0 } });
  const first = plain(m.toObject());
  m.replaceAll({ 9: { nodeId: 7, nodeName: 'second save', x: 1, y: 1, extra: 'dropped on write' } });
  eq(m.toObject(), { 9: { nodeId: 7, nodeName: 'second save', x: 1, y: 1 } });
  m.replaceAll(first);
  eq(m.toObject(), first);
});

test('legacy move targets load once from the storage key, then the local-storage key; failures keep the map', async () => {
  const targets = JSON.stringify({ 2: { nodeId: 5, nodeName: 'n', x: 1, y: 1 } });
  const errors = [];
  const logged = loadCore({ console: { ...console, error() {} } });
  logged.get('Logger').attach({ id: 'test', min: 'error', fn: (level, args) => errors.push(args) });
  const Manager = logged.get('MoveTargetManager');
  const make = (loadRaw, getLegacy) => {
    const calls = [];
    const storage = {
      loadRaw: async (k) => { calls.push(['loadRaw', k]); return loadRaw(); },
      getLegacy: (k) => { calls.push(['getLegacy', k]); return getLegacy(); },
      saveRaw: () => { throw new Error('never writes'); },
    };
    return { m: new Manager(storage), calls };
  };
  const existing = { 8: { nodeId: 1, nodeName: 'kept', x: 0, y: 0 } };
  const cases = [
    ['from the file', () => targets, () => null, ['2'], [['loadRaw', 'moveTargets']]],
    ['from local storage', () => null, () => targets, ['2'], [['loadRaw', 'moveTargets'], ['getLegacy', 'kestovaMoveTargets']]],
    ['nowhere: unchanged', () => '', () => null, ['8'], [['loadRaw', 'moveTargets'], ['getLegacy', 'kestovaMoveTargets']]],
    ['bad JSON: unchanged', () => '{oops', () => null, ['8'], [['loadRaw', 'moveTargets']]],
    ['not an object: unchanged', () => '[1]', () => null, ['8'], [['loadRaw', 'moveTargets']]],
    ['read failure: unchanged', () => { throw new Error('denied'); }, () => null, ['8'], [['loadRaw', 'moveTargets']]],
  ];
  for (const [name, loadRaw, getLegacy, keys, calls] of cases) {
    const { m, calls: seen } = make(loadRaw, getLegacy);
    m.replaceAll(existing);
    await m.loadFromStorage();
    eq(m.getAll().map((t) => t.key), keys, name);
    eq(seen, calls, `${name}: reads`);
  }
  assert.equal(errors.length, 3);
  assert.ok(errors.every((e) => e[0] === '加载移动目标失败:'));
});

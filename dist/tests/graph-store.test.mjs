// The graph store: every operation changes the graph, emits "change" and
// leaves the log record that replay needs; batches, rollback, slots, merge and
// expansion, auto-size and the store's invariants.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadCore, plain } from './graph-fixtures.mjs';

// Deep comparison across the page's realm and this one.
const eq = (actual, expected, message) => assert.deepEqual(plain(actual), plain(expected), message);

const page = loadCore();
const GraphStore = page.get('GraphStore');
const IdGenerator = page.get('IdGenerator');
const EventEmitter = page.get('EventEmitter');

// A(1) – B(2) joined by connection 10; C(3) alone; I(4) an image node.
function fixture(sizeConfig) {
  const store = new GraphStore(sizeConfig);
  store.replaceState(
    [
      { id: 1, x: 0, y: 0, text: 'A' },
      { id: 2, x: 100, y: 0, text: 'B' },
      { id: 3, x: 0, y: 100, text: 'C', color: '#123456' },
      { id: 4, x: 300, y: 300, text: 'I', imagePath: 'images/i.webp', imageAspect: 2 },
    ],
    [{ id: 10, from: 1, to: 2 }],
    { silent: true },
  );
  const changes = [];
  store.on('change', (p) => changes.push(p));
  return { store, changes };
}

// Records without their time stamps; checks that every record (and every
// record inside a batch) carries a numeric ts as its last key.
function records(store) {
  const strip = (r) => {
    const keys = Object.keys(r);
    assert.equal(keys[keys.length - 1], 'ts', `${r.type}: ts is the last key`);
    assert.equal(typeof r.ts, 'number');
    const { ts, ...rest } = r;
    if (rest.type === 'batch') rest.ops = rest.ops.map(strip);
    return rest;
  };
  return plain(JSON.parse(JSON.stringify(store.drainForWal()))).map(strip);
}

function checkInvariants(store) {
  const pairs = new Set();
  const nodeIds = new Set(store.nodes.map((n) => n.id));
  assert.equal(nodeIds.size, store.nodes.length, 'node ids are unique');
  for (const c of store.connections) {
    assert.notEqual(c.from, c.to, 'no self-connection');
    assert.ok(nodeIds.has(c.from.id) && nodeIds.has(c.to.id), 'both ends exist');
    assert.ok(store.getNode(c.from.id) === c.from && store.getNode(c.to.id) === c.to, 'ends are the live nodes');
    const key = store.connectionKey(c);
    assert.ok(!pairs.has(key), `one connection per pair (${key})`);
    pairs.add(key);
    assert.equal(store.findConnectionByPair(c.to.id, c.from.id), c);
    assert.equal(store.getConnection(c.id), c);
    assert.ok(c.from.mergedInto === null && c.to.mergedInto === null, 'hidden members have no connections');
  }
  for (const id of store.quickCaptureSlots) if (id !== null) assert.ok(nodeIds.has(id), 'slots name existing nodes');
  assert.equal(new Set(store.quickCaptureSlots.filter((x) => x !== null)).size, store.quickCaptureSlots.filter((x) => x !== null).length);
}

test('every operation emits "change" and leaves its log record', () => {
  const cases = [
    ['addNode', (s) => s.addNode({ id: 5, text: 'E', x: 1, y: 2 }), (s) => [{ type: 'addNode', node: { ...plain(s.getFullState().nodes[4]), targetRadius: 40 } }], 1],
    ['removeNode', (s) => s.removeNode(1), () => [{ type: 'removeNode', id: 1 }], 1],
    ['addConnection carries the id', (s) => s.addConnection(3, 1), (s) => [{ type: 'addConnection', fromId: 3, toId: 1, id: s.findConnectionByPair(1, 3).id }], 1],
    ['removeConnection', (s) => s.removeConnection(10), () => [{ type: 'removeConnection', id: 10 }], 1],
    ['toggleSeparator', (s) => s.toggleSeparator(10), () => [{ type: 'toggleSeparator', id: 10, separator: true }], 1],
    ['updateNodePosition', (s) => s.updateNodePosition(1, 5, -6), () => [{ type: 'updateNode', id: 1, x: 5, y: -6 }], 1],
    ['updateNodeText', (s) => s.updateNodeText(1, '甲'), () => [{ type: 'updateNode', id: 1, text: '甲' }], 1],
    ['updateNodeNote', (s) => s.updateNodeNote(1, 'n'), () => [{ type: 'updateNode', id: 1, note: 'n' }], 1],
    ['updateNodeNoteFormat', (s) => s.updateNodeNoteFormat(1, 'md'), () => [{ type: 'updateNode', id: 1, noteFormat: 'md' }], 1],
    ['updateNodeColor', (s) => s.updateNodeColor(1, '#000000'), () => [{ type: 'updateNode', id: 1, color: '#000000' }], 1],
    ['updateNodeLink', (s) => s.updateNodeLink(1, { type: 'file', value: '/tmp/a' }), () => [{ type: 'updateNode', id: 1, link: { type: 'file', value: '/tmp/a' } }], 1],
    ['updateNodeLink false clears', (s) => s.updateNodeLink(1, false), () => [{ type: 'updateNode', id: 1, link: null }], 1],
    ['setNodePinned', (s) => s.setNodePinned(1, 'yes'), () => [{ type: 'updateNode', id: 1, pinned: true }], 1],
    ['setImageVisible', (s) => s.setImageVisible(4, false), () => [{ type: 'updateNode', id: 4, imageVisible: false }], 1],
    ['setImagePaths', (s) => s.setImagePaths(1, { imagePath: 'images/x.png', imageAspect: -3 }),
      () => [{ type: 'updateNode', id: 1, imagePath: 'images/x.png', imageOriginalPath: null, imageAspect: null }], 1],
    ['setQuickCaptureSlot', (s) => s.setQuickCaptureSlot(2, 3),
      () => [{ type: 'batch', ops: [{ type: 'setQuickCaptureSlot', slot: 2, nodeId: 3, prevId: null }] }], 1],
    ['mergeNodes', (s) => s.mergeNodes([2], 1), () => [{ type: 'batch', ops: [{ type: 'mergeNodes', nodeId: 1,
      members: [{ id: 2, dx: 100, dy: 0 }], internalConnections: [{ from: 1, to: 2, separator: false, id: 10 }],
      externalLinks: [], preExistingExternalIds: [] }] }], 1],
    ['replaceState', (s) => s.replaceState([{ id: 9, text: 'Z' }], [], { quickCaptureSlots: [9, 9] }),
      () => [{ type: 'replaceState', nodes: [{ id: 9, text: 'Z' }], connections: [], quickCaptureSlots: [9, null, null, null] }], 1],
    ['replaceState silent', (s) => s.replaceState([{ id: 9, text: 'Z' }], [], { silent: true }), () => [], 1],
    ['recordUpdate logs without an event', (s) => s.recordUpdate({ type: 'updateNode', id: 1, x: 1, y: 1, ts: 5 }),
      () => [{ type: 'updateNode', id: 1, x: 1, y: 1 }], 0],
  ];
  for (const [name, run, expected, changeCount] of cases) {
    const { store, changes } = fixture();
    run(store);
    assert.equal(changes.length, changeCount, `${name}: change events`);
    for (const p of changes) {
      assert.equal(p.nodes, store.nodes, `${name}: the payload holds the live arrays`);
      assert.equal(p.connections, store.connections);
    }
    eq(records(store), expected(store), name);
    eq(store.drainForWal(), [], `${name}: draining empties the log`);
    checkInvariants(store);
  }
});

test('an unmerge emits once and logs inside its own batch', () => {
  const { store, changes } = fixture();
  store.mergeNodes([2], 1);
  store.drainForWal();
  changes.length = 0;
  eq(plain(store.unmergeNode(1)), { ok: true });
  assert.equal(changes.length, 1);
  eq(records(store), [{ type: 'batch', ops: [{ type: 'unmergeNode', nodeId: 1 }] }]);
});

test('operations on ids that name nothing do nothing, log nothing and emit nothing', () => {
  const { store, changes } = fixture();
  const before = JSON.stringify(store.getFullState());
  store.removeNode(99);
  store.removeConnection(99);
  store.toggleSeparator(1);
  store.updateNodePosition(99, 1, 1);
  store.updateNodeText(99, 'x');
  store.updateNodeNote(99, 'x');
  store.updateNodeNoteFormat(99, 'md');
  store.updateNodeColor(99, '#000');
  store.updateNodeLink(99, null);
  store.setNodePinned(99, true);
  store.setImageVisible(99, true);
  store.setImageVisible(1, false); // no image: refused too
  store.setImagePaths(99, {});
  store.updateNodeNoteFormat(1, 'txt'); // already txt
  store.updateNodeNoteFormat(1, 'rtf'); // anything but md means txt
  assert.equal(JSON.stringify(store.getFullState()), before);
  assert.equal(changes.length, 0);
  assert.equal(store.getPendingOperations().length, 0);
});

test('connections: no self-joins, one per pair in either order, missing ends refused', () => {
  const { store, changes } = fixture();
  for (const [a, b, why] of [[1, 1, 'self'], [2, 1, 'B to A after A to B'], [1, 2, 'same pair again'], [1, 99, 'missing end']]) {
    assert.equal(store.addConnection(a, b), null, why);
  }
  assert.equal(changes.length, 0);
  assert.equal(store.getPendingOperations().length, 0);
  const c = store.addConnection(3, 2);
  assert.equal(c.from, store.getNode(3));
  assert.equal(c.separator, false);
  assert.equal(store.connectionKey(c), '2_3');
  checkInvariants(store);
});

test('addNode: defaults, size config, a taken id is refused', () => {
  const plainStore = new GraphStore();
  const n = plainStore.addNode({});
  eq([n.text, n.radius, n.targetRadius, n.color, n.pinned, n.imageVisible], ['新节点', 40, 40, '#ffffff', false, true]);
  assert.ok(typeof n.id === 'number' && !Number.isInteger(n.id));
  const sized = new GraphStore({ nodeSize: 60, nodeColor: '#FF7EAA' });
  eq([sized.addNode({ text: 'x' }).radius, sized.addNode({ radius: 0 }).radius], [30, 0]);
  assert.equal(sized.addNode({ color: '#010101' }).color, '#010101');
  assert.equal(sized.addNode({}).color, '#FF7EAA');
  const { store, changes } = fixture();
  assert.equal(store.addNode({ id: 1, text: 'dup' }), null);
  assert.equal(store.getNode(1).text, 'A');
  assert.equal(changes.length, 0);
  assert.equal(store.getPendingOperations().length, 0);
});

test('removing a merged node removes its members first, in one batch before its own record', () => {
  const { store } = fixture();
  store.mergeNodes([2, 3], 1);
  store.setQuickCaptureSlot(1, 1);
  store.drainForWal();
  store.removeNode(1);
  eq(records(store), [
    { type: 'batch', ops: [{ type: 'removeNode', id: 2 }, { type: 'removeNode', id: 3 }] },
    { type: 'removeNode', id: 1 },
  ]);
  eq(store.nodes.map((n) => n.id), [4]);
  eq(plain(store.quickCaptureSlots), [null, null, null, null]);
  checkInvariants(store);
});

test('quick-capture slots: one node per slot, one slot per node', () => {
  const { store, changes } = fixture();
  store.setQuickCaptureSlot(0, 2);
  store.setQuickCaptureSlot(3, 1);
  store.drainForWal();
  changes.length = 0;
  eq(plain(store.setQuickCaptureSlot(0, 1)), { ok: true, displacedNodeId: 2 });
  eq(plain(store.getQuickCaptureSlots()), [1, null, null, null]);
  assert.equal(changes.length, 1);
  eq(records(store), [{ type: 'batch', ops: [{ type: 'setQuickCaptureSlot', slot: 0, nodeId: 1, prevId: 2 }] }]);

  for (const [slot, id, reason] of [[4, 1, 'slot'], [-1, 1, 'slot'], [1.5, 1, 'slot'], ['1', 1, 'slot'], [1, 99, 'no-node']]) {
    eq(plain(store.setQuickCaptureSlot(slot, id)), { ok: false, reason }, `slot ${slot}, node ${id}`);
  }
  eq(plain(store.setQuickCaptureSlot(0, 1)), { ok: true, unchanged: true });
  eq(plain(store.setQuickCaptureSlot(2, null)), { ok: true, unchanged: true });
  assert.equal(changes.length, 1, 'refusals and unchanged slots emit nothing');
  assert.equal(store.getPendingOperations().length, 0);

  eq(plain(store.setQuickCaptureSlot(0, undefined)), { ok: true, displacedNodeId: 1 });
  assert.equal(store.isQuickCaptureNode(1), false);
  store.setQuickCaptureSlot(2, 3);
  eq([...store.getQuickCaptureNodeIds()], [3]);
  store.removeNode(3);
  eq(plain(store.quickCaptureSlots), [null, null, null, null], 'removing a node empties its slot');
});

test('merge and expand', async (t) => {
  // M(1) joined to X(2); A(3) joined to X and to B(4); B joined to M; Y(5) joined to A only.
  const build = () => {
    const store = new GraphStore();
    store.replaceState(
      [{ id: 1, x: 0, y: 0, text: 'M' }, { id: 2, x: 50, y: 50, text: 'X' }, { id: 3, x: 10, y: 20, text: 'A' },
        { id: 4, x: -10, y: 5, text: 'B' }, { id: 5, x: 90, y: 90, text: 'Y' }],
      [{ id: 21, from: 1, to: 2 }, { id: 22, from: 3, to: 2, separator: true }, { id: 23, from: 3, to: 4 },
        { id: 24, from: 4, to: 1 }, { id: 25, from: 5, to: 3 }],
      { silent: true, quickCaptureSlots: [null, 4, 3, null] },
    );
    return store;
  };
  const pairs = (store) => store.connections.map((c) => [c.from.id, c.to.id, c.separator, c.id]);

  await t.test('merging hides members, moves their outside lines to M and keeps one M–X', () => {
    const store = build();
    eq(plain(store.mergeNodes([3, 4, 1, 99, 3], 1)), { ok: true, mergeNodeId: 1, memberIds: [3, 4] });
    eq(store.nodes.map((n) => n.mergedInto), [null, null, 1, 1, null]);
    eq(pairs(store), [[1, 2, false, 21], [1, 5, false, 25]], 'Y–A became M–Y under the old id');
    eq(plain(store.getNode(1).mergedData), {
      members: [{ id: 3, dx: 10, dy: 20 }, { id: 4, dx: -10, dy: 5 }],
      internalConnections: [{ from: 3, to: 4, separator: false, id: 23 }, { from: 4, to: 1, separator: false, id: 24 }],
      externalLinks: [
        { memberId: 3, externalId: 2, connection: { from: 3, to: 2, separator: true, id: 22 } },
        { memberId: 3, externalId: 5, connection: { from: 5, to: 3, separator: false, id: 25 } },
      ],
      preExistingExternalIds: [2],
    });
    eq(plain(store.quickCaptureSlots), [null, 1, null, null], 'two member slots end as the earlier one on M');
    checkInvariants(store);
  });

  await t.test('expanding restores members at M plus offsets, their lines, and keeps pre-existing M–X', () => {
    const store = build();
    store.mergeNodes([3, 4], 1);
    store.updateNodePosition(1, 100, 100);
    eq(plain(store.unmergeNode(1)), { ok: true });
    eq(store.nodes.map((n) => [n.id, n.x, n.y, n.mergedInto]),
      [[1, 100, 100, null], [2, 50, 50, null], [3, 110, 120, null], [4, 90, 105, null], [5, 90, 90, null]]);
    eq(pairs(store).sort((a, b) => a[3] - b[3]),
      [[1, 2, false, 21], [3, 2, true, 22], [3, 4, false, 23], [4, 1, false, 24], [5, 3, false, 25]],
      'the original lines come back with their ids; M–Y, made by the merge, is gone');
    assert.equal(store.getNode(1).mergedData, null);
    eq(plain(store.quickCaptureSlots), [null, 1, null, null], 'slots moved to M stay on M');
    eq(plain(store.unmergeNode(1)), { ok: false, reason: 'not-merged' });
    checkInvariants(store);
  });

  await t.test('a deleted M–X gives up the member–X lines; a member deleted while hidden stays deleted', () => {
    const store = build();
    store.mergeNodes([3, 4], 1);
    store.removeConnection(25); // M–Y, made from Y–A
    store.removeNode(4);
    store.unmergeNode(1);
    assert.equal(store.getNode(4), null);
    assert.equal(store.findConnectionByPair(3, 5), null, 'A–Y not restored');
    assert.ok(store.findConnectionByPair(3, 2), 'A–X restored');
    checkInvariants(store);
  });

  await t.test('a second merge appends members and keeps the first pre-existing list', () => {
    const store = build();
    store.mergeNodes([4], 1);
    const first = plain(store.getNode(1).mergedData.preExistingExternalIds);
    eq(first, [2], 'B–M is internal, M–X pre-existed');
    const r = store.mergeNodes([3], 1);
    eq(plain(r.memberIds), [3]);
    const data = plain(store.getNode(1).mergedData);
    eq(data.members.map((m) => m.id), [4, 3]);
    eq(data.preExistingExternalIds, first);
    store.unmergeNode(1);
    eq(pairs(store).sort((a, b) => a[3] - b[3]),
      [[1, 2, false, 21], [3, 2, true, 22], [3, 4, false, 23], [4, 1, false, 24], [5, 3, false, 25]],
      'A–B comes back as it was, not as the M–A that stood in for it');
    checkInvariants(store);
  });

  await t.test('invalid merges are refused without a record', () => {
    const store = build();
    store.mergeNodes([3], 1);
    store.drainForWal();
    for (const [ids, into, why] of [[[2], 99, 'M missing'], [[1], 1, 'only M itself'], [[3], 2, 'a hidden member'],
      [[1], 2, 'a merged node'], [[2], 3, 'into a hidden member'], [[], 1, 'nothing'], ['x', 1, 'not a list']]) {
      eq(plain(store.mergeNodes(ids, into)), { ok: false, reason: 'invalid' }, why);
    }
    eq(plain(store.unmergeNode(2)), { ok: false, reason: 'not-merged' });
    assert.equal(store.getPendingOperations().length, 0);
  });

  await t.test('applying the logged payload to a copy of the graph gives the same graph and ids', () => {
    const live = build();
    const copy = build();
    live.mergeNodes([3, 4], 1);
    const [batch] = live.drainForWal();
    const { type, ts, ...payload } = batch.ops[0];
    assert.equal(type, 'mergeNodes');
    copy._applyMerge(JSON.parse(JSON.stringify(payload)));
    eq(plain(copy.getFullState()), plain(live.getFullState()));
    live.unmergeNode(1);
    copy._applyUnmerge({ nodeId: 1 });
    eq(plain(copy.getFullState()), plain(live.getFullState()));
    assert.equal(copy.getPendingOperations().length, 0, 'applying records nothing');
  });
});

test('batches: nested batches end as one record, endBatch always emits', () => {
  const { store, changes } = fixture();
  store.beginBatch();
  const e = store.addNode({ id: 5, text: 'E' });
  store.beginBatch();
  store.addConnection(5, 1);
  store.updateNodePosition(5, 9, 9);
  store.endBatch();
  assert.equal(store.getPendingOperations().length, 0, 'nothing logged while the outer batch is open');
  store.endBatch();
  let log = records(store);
  eq(log.map((r) => r.type), ['batch']);
  eq(log[0].ops.map((r) => r.type), ['addNode', 'addConnection', 'updateNode']);
  assert.equal(log[0].ops[0].node.x, 9, 'an addNode record shows the node as it is when serialised');
  assert.equal(changes.length, 5, 'each step and each endBatch emit');

  store.beginBatch();
  store.updateNodeText(5, 'before the replacement');
  store.replaceState(plain(store.getFullState().nodes), plain(store.getFullState().connections));
  eq(store.getPendingOperations().map((r) => r.type), ['replaceState'], 'replaceState is logged at once');
  store.updateNodeText(5, 'after');
  store.endBatch();
  log = records(store);
  eq(log.map((r) => r.type), ['replaceState', 'batch']);
  eq(log[1].ops, [{ type: 'updateNode', id: 5, text: 'after' }], 'records of the replaced graph are dropped');
  assert.equal(log[0].nodes.find((n) => n.id === 5).text, 'before the replacement');
  changes.length = 0;
  store.endBatch();
  store.beginBatch();
  store.endBatch();
  assert.equal(changes.length, 2, 'empty batches still emit');
  assert.equal(store.getPendingOperations().length, 0, 'and log nothing');
  assert.ok(e);
});

test('rollback removes what the batch added; what stays applied stays logged', () => {
  const { store, changes } = fixture();
  assert.equal(store.rollbackBatch(), false, 'no open batch');
  assert.equal(changes.length, 0);

  store.beginBatch();
  const added = ['p', 'q', 'r'].map((text) => store.addNode({ text }));
  store.addConnection(added[0].id, added[1].id);
  store.addConnection(added[2].id, 1);
  store.updateNodeColor(3, '#abcdef');
  store.updateNodeText(added[0].id, 'renamed');
  store.setQuickCaptureSlot(0, added[1].id);
  changes.length = 0;
  assert.equal(store.rollbackBatch(), true);
  assert.equal(changes.length, 1);
  eq(store.nodes.map((n) => n.id), [1, 2, 3, 4]);
  eq(store.connections.map((c) => c.id), [10]);
  assert.equal(store.getNode(3).color, '#abcdef', 'a field update stays applied');
  eq(records(store), [{ type: 'batch', ops: [
    { type: 'updateNode', id: 3, color: '#abcdef' },
    { type: 'setQuickCaptureSlot', slot: 0, nodeId: null, prevId: null },
  ] }], 'the log holds exactly what memory kept');
  assert.equal(store._batchDepth, 0);
  checkInvariants(store);

  store.beginBatch();
  store.beginBatch();
  const n = store.addNode({ text: 'temp' });
  store.updateNodeColor(n.id, '#000000');
  store.addConnection(n.id, 2);
  store.rollbackBatch();
  assert.equal(store.getNode(n.id), null);
  assert.equal(store.getPendingOperations().length, 0, 'only changes of removed nodes: nothing logged');
  store.endBatch();
  assert.equal(store.getPendingOperations().length, 0, 'the depth was reset to 0');
});

test('rollback of a node that became a merged node brings its members back', () => {
  const { store } = fixture();
  store.beginBatch();
  const m = store.addNode({ text: 'M', x: 50, y: 0 });
  store.mergeNodes([1, 2], m.id);
  assert.equal(store.getNode(1).mergedInto, m.id);
  store.rollbackBatch();
  assert.equal(store.getNode(m.id), null);
  eq([store.getNode(1).mergedInto, store.getNode(2).mergedInto], [null, null]);
  eq([store.getNode(1).x, store.getNode(2).x], [0, 100]);
  assert.ok(store.findConnectionByPair(1, 2), 'A–B is back');
  assert.equal(store.getPendingOperations().length, 0);
  checkInvariants(store);
});

test('replaceState keeps the invariants of the store', () => {
  const store = new GraphStore();
  store.replaceState(
    [{ id: 1, text: 'a', radius: 0 }, { id: 2, x: false }, { id: 1, text: 'second with the same id' }, 'junk', { text: 'no id' }],
    [{ id: 7, from: 1, to: 2 }, { id: 8, from: 2, to: 1 }, { id: 9, from: 1, to: 1 }, { id: 7, from: 1, to: 5 }, { from: 2, to: 99 }],
    { quickCaptureSlots: [2, 99, 2, 1] },
  );
  assert.equal(store.nodes.length, 4);
  assert.equal(store.nodes[2].text, 'second with the same id');
  assert.notEqual(store.nodes[2].id, 1, 'a repeated node id gets a fresh id');
  eq([store.getNode(1).radius, store.getNode(1).targetRadius, store.getNode(2).x], [40, 40, 0]);
  eq(store.connections.map((c) => c.id), [7]);
  eq(plain(store.quickCaptureSlots), [2, null, null, 1]);
  checkInvariants(store);
});

test('the invariants hold through a long run of random operations', () => {
  let seed = 12345;
  const rnd = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 4294967296);
  const store = new GraphStore({ autoSizeEnabled: true });
  // Callers reach only visible nodes (hit tests and hex ids skip hidden members).
  const pick = () => {
    const visible = store.getVisibleNodes();
    return visible.length ? visible[Math.floor(rnd() * visible.length)].id : 0;
  };
  for (let i = 0; i < 3000; i++) {
    const r = rnd();
    if (r < 0.25 || store.nodes.length < 3) store.addNode({ x: rnd() * 500, y: rnd() * 500 });
    else if (r < 0.5) store.addConnection(pick(), pick());
    else if (r < 0.58) store.removeNode(pick());
    else if (r < 0.64 && store.connections.length) store.removeConnection(store.connections[Math.floor(rnd() * store.connections.length)].id);
    else if (r < 0.7 && store.connections.length) store.toggleSeparator(store.connections[Math.floor(rnd() * store.connections.length)].id);
    else if (r < 0.8) store.mergeNodes([pick(), pick()], pick());
    else if (r < 0.88) store.unmergeNode(pick());
    else if (r < 0.94) store.setQuickCaptureSlot(Math.floor(rnd() * 4), pick());
    else {
      store.beginBatch();
      store.addNode({});
      store.addConnection(pick(), pick());
      if (rnd() < 0.5) store.rollbackBatch();
      else store.endBatch();
    }
    if (i % 50 === 0) checkInvariants(store);
  }
  checkInvariants(store);
  for (const n of store.nodes) assert.equal(n.targetRadius, store.calculateTargetRadius(n), 'targets follow the connection counts');
});

test('auto-size: target radius from connection counts, capped; animation and resets', () => {
  const store = new GraphStore({ autoSizeEnabled: true, nodeSize: 80 });
  const hub = store.addNode({ text: 'hub' });
  for (let i = 0; i < 30; i++) store.addConnection(hub.id, store.addNode({}).id);
  assert.equal(store.calculateTargetRadius(hub), 150, 'min(40 + 30 × 5, 150)');
  const small = store.addNode({});
  store.addConnection(small.id, store.nodes[1].id);
  store.addConnection(small.id, store.nodes[2].id);
  const sep = store.addConnection(small.id, store.nodes[3].id);
  store.toggleSeparator(sep.id);
  assert.equal(small.targetRadius, 50, 'separators do not count');
  assert.equal(store.getConnectionCount(small), 2);

  small.radius = 40;
  assert.equal(store.tickAnimation(), true);
  assert.equal(small.radius, 41, 'moves by (target − radius) × 0.1');
  for (let i = 0; i < 200 && store.tickAnimation(); i++);
  assert.equal(small.radius, 50, 'snaps onto the target');
  assert.equal(store.tickAnimation(), false, 'nothing left to animate');

  store.setSizeConfig({ autoSizeEnabled: false });
  small.targetRadius = 70;
  store.tickAnimation();
  assert.equal(small.radius, 70, 'with auto-size off a radius jumps to its target');
  assert.equal(store.calculateTargetRadius(small), 70);
  store.resetRadiiToDefault();
  eq([hub.radius, hub.targetRadius], [40, 40]);
  store.setSizeConfig({ autoSizeEnabled: true, nodeSize: 100 });
  store.recalculateRadii();
  store.applyRadiiImmediately();
  eq([hub.radius, small.radius], [150, 60]);
});

test('queries: hit tests, neighbours, reachability, hex ids, core nodes and the snapshot', () => {
  const store = new GraphStore();
  store.replaceState(
    [
      { id: 1, x: 0, y: 0, radius: 40, text: 'under', coreLevel: 3, originalColor: '#111111' },
      { id: 2, x: 10, y: 0, radius: 20, text: 'over', coreLevel: 1, originalColor: '#222222', hexId: '0002' },
      { id: 3, x: 1000, y: 0, radius: 40, imagePath: 'images/w.webp', imageAspect: 2, hexId: '0003' },
      { id: 4, x: 500, y: 500, mergedInto: 5, hexId: '0004' },
      { id: 5, x: 500, y: 500, mergedData: { members: [{ id: 4 }] }, link: { type: 'web', value: 'https://a' } },
      { id: 6, x: 0, y: 300, coreLevel: 2 },
    ],
    [{ id: 11, from: 1, to: 2 }, { id: 12, from: 2, to: 6, separator: true }, { id: 13, from: 6, to: 3 }, { id: 14, from: 1, to: 5 }],
    { silent: true },
  );
  assert.equal(store.getNodeAt(12, 0).id, 2, 'the last drawn node is hit first');
  assert.equal(store.getNodeAt(-35, 0).id, 1);
  assert.equal(store.getNodeAt(1230, 110).id, 3, 'inside the 480 × 240 image rectangle');
  assert.equal(store.getNodeAt(1000, 125), null, 'outside it although inside nothing else');
  store.getNode(3).imageVisible = false;
  assert.equal(store.getNodeAt(1230, 110), null, 'a hidden image is hit as a circle');
  assert.equal(store.getNodeAt(500, 500).id, 5, 'hidden members are skipped');

  const long = store.getConnectionAt(505.75, 169.16, 2);
  assert.equal(long && long.id, 13, 'the distance-sum band is wide in the middle of a long line');
  assert.equal(long.isSeparator, false);
  assert.equal(store.getConnectionAtPrecise(505.75, 169.16, 2), null, 'the precise test keeps the tolerance');
  assert.equal(store.getConnectionAtPrecise(5, 150, 2).isSeparator, true);

  eq(store.getAdjacentNodes(store.getNode(2)).map((n) => n.id), [1], 'separators are no neighbours');
  eq([...store.getReachableNodes(2)].sort(), [1, 2, 5]);
  eq([...store.getReachableNodes([6, 99])].sort(), [3, 6]);
  assert.equal(store.findByHexId('0004').id, 5, 'a hidden member answers with its merged node');
  assert.equal(store.findByHexId('0003').id, 3);
  assert.equal(store.findByHexId(''), null);
  assert.equal(store.findByHexId('FFFF'), null);
  eq(store.getCoreNodes().map((n) => n.id), [2, 6, 1]);
  eq(store.getVisibleNodes().map((n) => n.id), [1, 2, 3, 5, 6]);

  const snap = store.getFullState();
  eq(plain(snap.connections[0]), { id: 11, from: 1, to: 2, separator: false });
  snap.nodes[4].link.value = 'changed';
  snap.nodes[4].mergedData.members.push({ id: 9 });
  assert.equal(store.getNode(5).link.value, 'https://a', 'the snapshot shares no objects with the live graph');
  assert.equal(store.getNode(5).mergedData.members.length, 1);
  assert.ok(!('targetRadius' in snap.nodes[0]) && !('isSeparator' in snap.connections[2]));
  assert.equal(store.getState().nodes, store.nodes);
});

test('EventEmitter: order, once per function, a throwing listener does not stop the rest', () => {
  const errors = [];
  const withLogger = loadCore({ console: { ...console, error() {} } });
  withLogger.get('Logger').attach({ id: 'test', min: 'error', fn: (level, args) => errors.push(args) });
  const Emitter = withLogger.get('EventEmitter');
  const bus = new Emitter();
  const calls = [];
  const first = (p) => calls.push(['first', p]);
  const boom = () => { throw new Error('坏了'); };
  assert.equal(bus.on('x', first), bus);
  bus.on('x', first).on('x', boom).on('x', (p) => calls.push(['last', p]));
  bus.emit('x', 1);
  eq(calls, [['first', 1], ['last', 1]]);
  assert.equal(errors.length, 1);
  assert.equal(errors[0][0], '事件处理器异常:');
  bus.off('x', first);
  bus.emit('x', 2);
  bus.emit('nobody', 3);
  eq(calls.at(-1), ['last', 2]);
  assert.equal(calls.length, 3);
  assert.ok(new EventEmitter());
});

test('IdGenerator: ids drawn in one burst are unique and increasing', () => {
  const ids = Array.from({ length: 20000 }, () => IdGenerator.next());
  for (let i = 1; i < ids.length; i++) assert.ok(ids[i] > ids[i - 1], `id ${i} increases`);
  assert.ok(Math.abs(ids[0] - Date.now()) < 5000, 'milliseconds since 1970');
});

// Radial, tree and grid layouts, the graph analyser, and the row and column
// geometry, against positions worked out by hand. Nodes have radius 40 and
// the compactness is 0.7 unless a case says otherwise, so the mean diameter is
// 80 and: radial base 120, ring step 140; tree level gap 140, sibling gap 112;
// grid gaps 28.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { GraphAnalyzer, GeometryHelpers, LayoutEngine, storeOf, engineOf, entries } from './layout-fixtures.mjs';

const BOUNDS = { width: 1000, height: 600 };
// Deep comparison across the page's realm and this one.
const eq = (actual, expected, message) => assert.deepEqual(structuredClone(actual), structuredClone(expected), message);
const near = (actual, expected, what) => {
  for (const [id, p] of Object.entries(expected)) {
    const q = actual.get(Number(id));
    assert.ok(q, `${what}: node ${id} placed`);
    assert.ok(Math.abs(q.x - p[0]) < 1e-9 && Math.abs(q.y - p[1]) < 1e-9,
      `${what}: node ${id} at (${q.x}, ${q.y}), expected (${p[0]}, ${p[1]})`);
  }
  assert.equal(actual.size, Object.keys(expected).length, `${what}: nothing else placed`);
};
const polar = (cx, cy, r, angle) => [cx + r * Math.cos(angle), cy + r * Math.sin(angle)];
const PI = Math.PI;

test('mean diameter and the analyser: neighbours, weights, parent map', () => {
  assert.equal(GeometryHelpers.avgDiameter([]), 40);
  assert.equal(GeometryHelpers.avgDiameter([{ radius: 10 }, {}, { radius: 0 }]), (20 + 40 + 40) / 3);

  // 3–2, 1–3 (a separator), 1–2, 1–4 (4 is a hidden merge member), 2–6; 5 alone.
  const store = storeOf(
    [{ id: 1 }, { id: 2 }, { id: 3 }, { id: 4, mergedInto: 1 }, { id: 5 }, { id: 6 }],
    [[3, 2], [1, 3, true], [1, 2], [1, 4], [2, 6]],
  );
  const a = new GraphAnalyzer(store);
  eq(a.getNeighbors(2).map((n) => n.id), [3, 1, 6], 'in connection order');
  eq(a.getNeighbors(1).map((n) => n.id), [2], 'separators and hidden members do not count');
  eq([1, 2, 3, 4, 5, 99].map((id) => a.effectiveWeight(id)), [1, 3, 1, 0, 0, 0]);

  const parents = (core) => Array.from(a.buildParentMap(core));
  eq(parents([3, 5, 3, 4, 99]), [[3, null], [5, null], [2, 3], [1, 2], [6, 2]], 'all roots at once');
  eq(parents([]), [[2, null], [3, 2], [1, 2], [6, 2]], 'no core: the node with most connections');
  const tie = new GraphAnalyzer(storeOf([{ id: 7 }, { id: 8 }, { id: 9 }, { id: 10 }], [[7, 8], [9, 10]]));
  eq(Array.from(tie.buildParentMap([])), [[7, null], [8, 7]], 'ties: the first in store order');
  const flat = new GraphAnalyzer(storeOf([{ id: 7 }, { id: 8 }]));
  eq(Array.from(flat.buildParentMap([])), [[7, null]], 'no connections: the first node');
});

test('a spanning tree records each cycle edge once as an extra edge', () => {
  const store = storeOf([{ id: 1 }, { id: 2 }, { id: 3 }, { id: 4 }], [[1, 2], [2, 3], [3, 1], [3, 4], [4, 2]]);
  const t = new GraphAnalyzer(store).extractSpanningTree(1);
  eq(t.order, [1, 2, 3, 4]);
  eq(Array.from(t.parent), [[1, null], [2, 1], [3, 1], [4, 2]]);
  eq(Array.from(t.children), [[1, [2, 3]], [2, [4]], [3, []], [4, []]]);
  eq(t.extraEdges, [{ from: 2, to: 3 }, { from: 3, to: 4 }]);

  const triangle = new GraphAnalyzer(storeOf([{ id: 1 }, { id: 2 }, { id: 3 }], [[1, 2], [2, 3], [3, 1]]));
  eq(triangle.extractSpanningTree(1).extraEdges, [{ from: 2, to: 3 }], 'A–B–C–A: tree edges A–B, A–C');
  assert.equal(triangle.extractSpanningTree(42).root, null);
});

test('radial layout: rings around the centre, sectors per parent', () => {
  const cases = [
    {
      what: 'no target and no core node: one ring of radius base + step around the centroid',
      // Parent map without core ids: root 2 (most connections) reaches 1 and 3; 4 has no parent.
      // Group of parent 2 (itself on the ring, two children): 2 in the middle at π/2, 1 and 3 at π/4 and 3π/4;
      // then the parentless group, which places 2 again (the later angle holds) and 4.
      nodes: [{ id: 1, x: 0, y: 0 }, { id: 2, x: 100, y: 0 }, { id: 3, x: 0, y: 100 }, { id: 4, x: 100, y: 100 }],
      connections: [[1, 2], [2, 3]],
      args: ['full', [], []],
      expected: { 1: polar(50, 50, 260, PI / 4), 3: polar(50, 50, 260, 3 * PI / 4), 2: polar(50, 50, 260, 5 * PI / 4), 4: polar(50, 50, 260, 7 * PI / 4) },
    },
    {
      what: 'the core node of the smallest level is the centre and keeps its place; rings 260 and 400',
      nodes: [{ id: 1, x: 500, y: 500, coreLevel: 1 }, { id: 2, x: 0, y: 0 }, { id: 3, x: 9, y: 9 }, { id: 4, x: 7, y: 7 },
        { id: 5, x: 800, y: 800, coreLevel: 2 }],
      connections: [[1, 2], [1, 3], [2, 4]],
      args: ['full', [], [5, 1]],
      // layer 1: 2, 3 (parent 1); layer 2: 4 (parent 2); 5 is unreached: layer 3, a root of the parent map.
      expected: { 1: [500, 500], 2: polar(500, 500, 260, PI / 2), 3: polar(500, 500, 260, 3 * PI / 2), 4: polar(500, 500, 400, PI),
        5: polar(500, 500, 540, PI) },
    },
    {
      what: 'the first target is the centre; a parent on its children\'s ring stands aside of a single child',
      // From 1: layer 1 = 2, 3. Parents from core 2: 2 root, 3 → 2 (same ring). 2 first at π/2, then in the
      // middle of 3's sector at 3π/2 — where 3 is — so half a spacing further, at 2π.
      nodes: [{ id: 1, x: 10, y: 20 }, { id: 2, x: 0, y: 0 }, { id: 3, x: 0, y: 0 }],
      connections: [[1, 2], [1, 3], [2, 3]],
      args: ['selected', [1, 2, 3], [2]],
      expected: { 1: [10, 20], 2: polar(10, 20, 260, 2 * PI), 3: polar(10, 20, 260, 3 * PI / 2) },
    },
    {
      what: 'only arranged nodes move and share the ring; the pinned centre stays out of the result',
      nodes: [{ id: 1, x: 0, y: 0, coreLevel: 3, pinned: true }, { id: 2, x: 5, y: 5 }, { id: 3, x: 6, y: 6 },
        { id: 4, x: 7, y: 7, pinned: true }],
      connections: [[1, 2], [1, 3], [1, 4]],
      args: ['full', [], [1, 4]],
      // layer 1 holds 2, 3 and 4, but the pinned 4 is not arranged: 2 and 3 split the ring
      expected: { 2: polar(0, 0, 260, PI / 2), 3: polar(0, 0, 260, 3 * PI / 2) },
    },
  ];
  for (const c of cases) {
    const map = engineOf(storeOf(c.nodes, c.connections)).arrange(...c.args, BOUNDS, 'radial').positionMap;
    near(map, c.expected, c.what);
  }
  const wide = storeOf([{ id: 1, x: 0, y: 0, radius: 100 }, { id: 2, x: 0, y: 0, radius: 100 }]);
  const ring = engineOf(wide, { compactness: 0 }).arrange('full', [], [], BOUNDS, 'radial').positionMap;
  // avgDia 200, compactness 0 counts as 0.7: base max(120, 280) + step max(100, 350) = 630
  assert.ok(Math.abs(Math.hypot(ring.get(1).x, ring.get(1).y) - 630) < 1e-9);
});

test('tree layout: spreads, stitching offsets, directions and extra edges', () => {
  // Trees: 1–2–3 (core root, extent 3 × 140 = 420), 4 alone (140), 5–6 (280).
  // Depth x: 0, 140, 280 | 420 + 200 = 620 | 620 + 140 + 200 + 200 = 1160, 1300: gaps 200 and 400.
  // Bounding box x 0..1300, y 0 → shifted by (500 − 650, 300 − 0).
  const nodes = [{ id: 1, x: 0, y: 0, coreLevel: 1 }, { id: 2 }, { id: 3 }, { id: 4 }, { id: 5 }, { id: 6 }];
  const connections = [[1, 2], [2, 3], [5, 6]];
  const lr = engineOf(storeOf(nodes, connections)).arrange('full', [], [1], BOUNDS, 'tree');
  near(lr.positionMap, { 1: [-150, 300], 2: [-10, 300], 3: [130, 300], 4: [470, 300], 5: [1010, 300], 6: [1150, 300] }, 'LR');
  eq(lr.extraEdges, []);

  const tb = engineOf(storeOf(nodes, connections)).arrange('full', [], [1], BOUNDS, 'tree', { direction: 'TB' }).positionMap;
  near(tb, { 1: [500, -350], 2: [500, -210], 3: [500, -70], 4: [500, 270], 5: [500, 810], 6: [500, 950] }, 'TB');
  // "RL" mirrors "LR" along x, the whole forest (the trees do not run into each other)
  const rl = engineOf(storeOf(nodes, connections)).arrange('full', [], [1], BOUNDS, 'tree', { direction: 'RL' }).positionMap;
  near(rl, { 1: [1150, 300], 2: [1010, 300], 3: [870, 300], 4: [530, 300], 5: [-10, 300], 6: [-150, 300] }, 'RL');

  // Root 2 (three connections), children 1, 4, 5 in connection order; 3 under 1; 4–5 closes a cycle.
  // Leaves in depth-first order take 0 (3), 112 (4), 224 (5); 1 sits over its only child (0) and the
  // root between its first and last child (112). Box x 0..280, y 0..224 → shifted by (360, 188).
  const branching = engineOf(storeOf([{ id: 1 }, { id: 2 }, { id: 3 }, { id: 4 }, { id: 5 }],
    [[1, 2], [1, 3], [2, 4], [2, 5], [4, 5]])).arrange('full', [], [], BOUNDS, 'tree');
  near(branching.positionMap, { 1: [500, 188], 2: [360, 300], 3: [640, 188], 4: [500, 300], 5: [500, 412] }, 'spread');
  eq(branching.extraEdges, [{ from: 4, to: 5 }]);
});

test('tree root: core strength first, then connections, then the first candidate', () => {
  const cases = [
    // nodes, core ids, expected root (the node at depth 0, placed leftmost)
    [[{ id: 1, coreLevel: 3 }, { id: 2, coreLevel: 1 }, { id: 3 }, { id: 4 }], [1, 2], 2],
    [[{ id: 1 }, { id: 2 }, { id: 3 }, { id: 4 }], [], 1],
    [[{ id: 1 }, { id: 2 }, { id: 3, pinned: true }, { id: 4, pinned: true }], [4, 3], 3],
  ];
  for (const [nodes, core, root] of cases) {
    // 1–3, 1–4, 2–3: node 1 has the most connections
    const map = engineOf(storeOf(nodes, [[1, 3], [1, 4], [2, 3]])).arrange('selected', [1, 2, 3, 4], core, BOUNDS, 'tree').positionMap;
    const leftmost = Array.from(map).sort((a, b) => a[1].x - b[1].x)[0][0];
    assert.equal(leftmost, root, `core ${core}`);
  }
});

test('grid layout: rows of six, gaps 40 × compactness, groups 120 apart, centred', () => {
  // 8 nodes of radius 40: two rows, 6 and 2, centres 108 apart; box (0..540, 0..108) → shift (230, 246).
  // Sorted by y first (stable): store order is 8, 7, … so the lowest y comes first.
  const eight = [];
  for (let i = 8; i >= 1; i--) eight.push({ id: i, x: i * 3, y: i === 5 ? 1 : Math.floor(i / 2) * 10 });
  const grid = engineOf(storeOf(eight)).arrange('full', [], [], BOUNDS, 'grid').positionMap;
  // y order: 1 (0), 5 (1), 3 (10), 2 (10) … stable among equals by store order: 3 before 2, 7 before 6
  near(grid, {
    1: [230, 246], 5: [338, 246], 3: [446, 246], 2: [554, 246], 4: [662, 246], 7: [770, 246], 6: [230, 354], 8: [338, 354],
  }, 'eight nodes');

  // Grouping by core level (non-core as 0 first) and by colour (first appearance); a group ends its row
  // and the next starts 80 + 120 below. Box (0..108, 0..200) → shift (446, 200).
  const mixed = [{ id: 1, coreLevel: 2, color: '#a' }, { id: 2, color: '#b' }, { id: 3, coreLevel: 1, color: '#b' }, { id: 4, color: '#a' }];
  const byLevel = engineOf(storeOf(mixed)).arrange('full', [], [], BOUNDS, 'grid', { groupBy: 'coreLevel' }).positionMap;
  eq(entries(byLevel).map(([id]) => id), [2, 4, 3, 1]);
  const byColor = engineOf(storeOf(mixed)).arrange('full', [], [], BOUNDS, 'grid', { groupBy: 'color' }).positionMap;
  near(byColor, { 1: [446, 200], 4: [554, 200], 2: [446, 400], 3: [554, 400] }, 'by colour');
  assert.equal(engineOf(storeOf(mixed)).arrange('selected', [], [], BOUNDS, 'grid').positionMap.size, 0);
});

test('every layout: nothing to arrange gives an empty result; unknown modes are force', () => {
  for (const mode of ['force', 'radial', 'tree', 'grid']) {
    assert.equal(engineOf(storeOf([])).arrange('full', [], [], BOUNDS, mode).positionMap.size, 0, `${mode}: no nodes`);
    const hidden = storeOf([{ id: 1 }, { id: 2, mergedInto: 1 }]);
    assert.equal(engineOf(hidden).arrange('selected', [2, 3], [], BOUNDS, mode).positionMap.size, 0, `${mode}: hidden only`);
  }
  const pair = storeOf([{ id: 1, x: 0, y: 0 }, { id: 2, x: 0, y: 0 }]);
  eq(entries(engineOf(pair).arrange('full', [], [], BOUNDS, 'spiral').positionMap),
    entries(engineOf(pair).arrange('full', [], [], BOUNDS, 'force').positionMap));
  assert.equal(new LayoutEngine({}).arrange('full', [], [], BOUNDS, 'grid').positionMap.size, 0, 'no store');
});

test('columns, rows and alignment', () => {
  const five = [0, 10, 20, 400, 410].map((x, i) => ({ id: i + 1, x, y: 100 - i * 7 }));
  const columns = (opts) => engineOf(storeOf(five)).arrangeToColumns([1, 2, 3, 4, 5], opts);
  // one column at the median x 20; y sorted ascending around the median y 86, 80 apart
  near(columns({ maxPerColumn: 10 }), { 5: [20, -74], 4: [20, 6], 3: [20, 86], 2: [20, 166], 1: [20, 246] }, 'one column');
  // columns of two: medians 10 and 400, the third pushed from 410 to 400 + 150; in each column the
  // median y is the upper middle one (100, 86) and the nodes run upwards from it by 50
  near(columns({ maxPerColumn: 2, spacingY: 50 }),
    { 2: [10, 75], 1: [10, 125], 4: [400, 61], 3: [400, 111], 5: [550, 72] }, 'columns of two');
  eq(entries(columns({ maxPerColumn: 0, spacingY: 0, paddingX: 0 })), entries(columns({})),
    'missing or 0 options take the defaults');

  const rows = engineOf(storeOf(five.map((n) => ({ id: n.id, x: n.y, y: n.x })))).arrangeToRows([1, 2, 3, 4, 5], { maxPerRow: 2, spacingX: 50 });
  near(rows, { 2: [75, 10], 1: [125, 10], 4: [61, 400], 3: [111, 400], 5: [72, 550] }, 'rows are columns turned');

  const four = storeOf([0, 10, 20, 30].map((x, i) => ({ id: i + 1, x, y: i })).concat(
    [{ id: 5, x: 1000, y: 0, coreLevel: 1 }, { id: 6, x: 500, y: 0, mergedInto: 1 }]));
  const engine = engineOf(four);
  near(engine.alignToColumnX([1, 2, 3, 4, 5, 6, 99]), { 1: [20, 0], 2: [20, 1], 3: [20, 2], 4: [20, 3] }, 'align x');
  near(engine.alignToRowY([1, 2, 3]), { 1: [0, 1], 2: [10, 1], 3: [20, 1] }, 'align y');
  assert.equal(engine.alignToColumnX([1, 5]).size, 0, 'core nodes take no part; fewer than two: nothing');
  assert.equal(engine.arrangeToColumns([1, 1]).size, 0);
});

test('same column and same row: rounded coordinates within the tolerance, visible nodes only', () => {
  const store = storeOf([
    { id: 1, x: 10.4, y: 0 }, { id: 2, x: 11.4, y: 5 }, { id: 3, x: 12.6, y: 0.4 }, { id: 4, x: 9.6, y: 7 },
    { id: 5, x: 10, y: 3, mergedInto: 1 }, { id: 6, x: 300, y: -0.6 },
  ]);
  eq(LayoutEngine.getNodesInSameColumns(store, [1]), [1, 2, 4]);
  eq(LayoutEngine.getNodesInSameColumns(store, [1, 6], 3), [1, 2, 3, 4, 6]);
  eq(LayoutEngine.getNodesInSameRows(store, [1]), [1, 3, 6]);
  eq(LayoutEngine.getNodesInSameRows(store, [99]), []);
});

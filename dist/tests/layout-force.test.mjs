// The force layout: the grid-accelerated simulator against the direct
// pairwise form (tests/force-direct.js), the id-seeded separation, the range
// cut-offs, the temperature schedule and the roles the strategy hands out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  PhysicsSimulator, LAYOUT_DEFAULTS, forceLayoutDirect, storeOf, engineOf, entries, random,
} from './layout-fixtures.mjs';

// Deep comparison across the page's realm and this one.
const eq = (actual, expected, message) => assert.deepEqual(structuredClone(actual), structuredClone(expected), message);

// The ideal distance k of a set of particles (radius 20 when missing or 0).
function idealDistance(particles, compactness) {
  const free = particles.filter((p) => p.role === 'free');
  const dia = free.reduce((sum, p) => sum + (p.radius > 0 ? p.radius : 20) * 2, 0) / free.length;
  return dia * 2.5 * compactness;
}

// A random graph: n particles, some piled up on one spot, some sharing exact
// positions, with a spanning tree of connections plus extra ones.
function randomCase(seed) {
  const rnd = random(seed);
  const n = 50 + Math.floor(rnd() * 451);
  const spread = 60 + rnd() * rnd() * 5000;
  const particles = [];
  for (let i = 0; i < n; i++) {
    const r = rnd();
    particles.push({
      id: 1700000000000 + i * 3 + rnd(),
      x: (rnd() - 0.5) * spread,
      y: (rnd() - 0.5) * spread,
      radius: rnd() < 0.05 ? 0 : 10 + rnd() * 50,
      role: r < 0.75 ? 'free' : r < 0.87 ? 'anchor' : 'env',
    });
  }
  for (let i = 1; i < 6; i++) Object.assign(particles[i], { x: particles[0].x, y: particles[0].y });
  const edges = [];
  for (let i = 1; i < n; i++) {
    edges.push(i, Math.floor(rnd() * i));
    if (rnd() < 0.5) edges.push(i, Math.floor(rnd() * n));
  }
  const config = {
    ...LAYOUT_DEFAULTS,
    compactness: 0.3 + rnd() * 1.2,
    attractScale: 0.01 + rnd() * 1.19,
    centerGravity: seed % 3 === 0 ? 0 : 0.3,
    // a wide bystander radius reaches past the neighbouring cells; a refresh every iteration also occurs
    envRadiusFactor: seed % 5 === 0 ? 7.5 : 3,
    envRefreshEvery: seed % 7 === 0 ? 1 : 4,
  };
  return { particles, edges, config };
}

test('the grid simulation matches the direct pairwise form on random graphs of 50 to 500 nodes', (t) => {
  let exact = 0;
  const cases = 40;
  for (let seed = 1; seed <= cases; seed++) {
    const { particles, edges, config } = randomCase(seed);
    const k = idealDistance(particles, config.compactness);
    const grid = PhysicsSimulator.runForceDirected(particles, edges, config);
    const direct = forceLayoutDirect(particles, edges, config);
    eq(Array.from(grid.keys()), Array.from(direct.keys()), `seed ${seed}: the same free nodes`);
    let worst = 0;
    for (const [id, p] of direct) {
      const q = grid.get(id);
      assert.ok(Number.isFinite(q.x) && Number.isFinite(q.y), `seed ${seed}: finite position`);
      worst = Math.max(worst, Math.hypot(p.x - q.x, p.y - q.y));
    }
    // positions equal within a millionth of the ideal distance (the whole-number sums make them equal to the bit)
    assert.ok(worst <= 1e-6 * k, `seed ${seed}: ${worst} exceeds 1e-6 k (k = ${k})`);
    if (worst === 0) exact++;
  }
  t.diagnostic(`${exact} of ${cases} cases equal to the bit`);
});

test('two free nodes at the same place separate along the angle fixed by their ids', () => {
  // θ = 2π × frac(idA × 2.399963 + idB × 1.618034); A is the node first in store order.
  const cases = [
    { ids: [1, 2], frac: 0.636031 },
    { ids: [2, 1], frac: 0.41796 },
  ];
  for (const { ids, frac } of cases) {
    const theta = 2 * Math.PI * frac;
    assert.ok(Math.abs(PhysicsSimulator.separationAngle(ids[0], ids[1]) - theta) < 1e-9);
    const store = storeOf([{ id: ids[0], x: 50, y: -20 }, { id: ids[1], x: 50, y: -20 }]);
    const map = engineOf(store).arrange('full', [], [], {}, 'force').positionMap;
    const a = map.get(ids[0]);
    const b = map.get(ids[1]);
    const away = Math.atan2(a.y - b.y, a.x - b.x);
    const diff = Math.abs(((away - theta) % (2 * Math.PI) + 3 * Math.PI) % (2 * Math.PI) - Math.PI);
    assert.ok(diff < 1e-9, `ids ${ids}: pushed along ${away}, expected ${theta}`);
    assert.ok(Math.abs((a.x + b.x) / 2 - 50) < 1e-9 && Math.abs((a.y + b.y) / 2 + 20) < 1e-9, 'equal and opposite');
    assert.ok(Math.hypot(a.x - b.x, a.y - b.y) > 140, 'pushed at least the ideal distance apart');
  }
});

test('a free node far from the rest feels only its connections; bystanders beyond 3k do not push it', () => {
  // k = 80 × 2.5 × 0.7 = 140: anchor range and bystander radius 420.
  const base = [
    { id: 1, x: 0, y: 0 },
    { id: 2, x: 1000, y: 0, coreLevel: 1 },
  ];
  const far = [{ id: 3, x: 0, y: 430 }, { id: 4, x: -700, y: -10 }, { id: 5, x: -300, y: -330 }];
  const arrange = (nodes) => engineOf(storeOf(nodes, [[1, 2]])).arrange('selected', [1], [2], {}, 'force').positionMap;
  const alone = arrange(base).get(1);
  assert.equal(alone.y, 0, 'pulled straight along its connection');
  assert.ok(alone.x > 100 && alone.x < 1000 - 420, `moved towards its neighbour (${alone.x})`);
  eq(entries(arrange([...base, ...far])), entries(arrange(base)), 'far bystanders change nothing');
  const near = arrange([...base, { id: 6, x: 200, y: 100 }]).get(1);
  assert.ok(near.y < -1, 'a bystander inside the radius does push');
});

test('the temperature schedule bounds the travel: 16 iterations, 0.5 k cooled by 0.94', () => {
  // One free node tied to an anchor far away moves the full step every iteration:
  // 0.5 k × (1 − 0.94^16) / 0.06 = 733.163 for k = 140 (the scope "quick" has no pull back).
  const store = storeOf([{ id: 1, x: 0, y: 0 }, { id: 2, x: 100000, y: 0, coreLevel: 1 }], [[1, 2]]);
  const p = engineOf(store).arrange('quick', [1], [2], {}, 'force').positionMap.get(1);
  assert.ok(Math.abs(p.x - 733.16332736) < 1e-6, `travelled ${p.x}`);
  assert.equal(p.y, 0);
});

test('the scopes "quick" and "ai" apply no pull back; "full" and "selected" do', () => {
  // One free node beside a crowd of pinned nodes, which are anchors.
  const nodes = [{ id: 1, x: 0, y: 0 }];
  for (let i = 0; i < 3; i++) nodes.push({ id: 10 + i, x: -100, y: (i - 1) * 90, pinned: true });
  const store = storeOf(nodes);
  const anchors = [10, 11, 12];
  const moved = {};
  for (const scope of ['quick', 'ai', 'full', 'selected']) {
    const map = engineOf(store).arrange(scope, [1], anchors, {}, 'force').positionMap;
    eq(Array.from(map.keys()), [1], `${scope}: only the free node moves`);
    const p = map.get(1);
    assert.ok(Math.abs(p.y) < 1e-9 && p.x > 200, `${scope}: pushed away from the crowd (${p.x}, ${p.y})`);
    moved[scope] = p.x;
  }
  assert.equal(moved.quick, moved.ai);
  assert.equal(moved.full, moved.selected);
  assert.ok(moved.full < moved.quick - 10, `the pull back holds it nearer its start (${moved.full} vs ${moved.quick})`);
});

test('roles: anchors and bystanders never move, fixed and hidden nodes are left out', () => {
  const nodes = [
    { id: 1, x: 0, y: 0 },
    { id: 2, x: 10, y: 0 },
    { id: 3, x: 20, y: 0, coreLevel: 2 },
    { id: 4, x: 30, y: 0, pinned: true },
    { id: 5, x: 40, y: 0 },
    { id: 6, x: 0, y: 10, mergedInto: 1 },
  ];
  const cases = [
    // scope, targets, core ids, moved
    ['full', [], [3, 4, 5], [1, 2]],
    ['full', [], [], [1, 2, 3]], // slot node 5 and pinned node 4 are never in "full"; core 3 without anchors moves
    ['selected', [2, 6, 77], [3, 4], [2]],
    ['ai', [1, 2], [1], [2]],
  ];
  for (const [scope, targets, core, moved] of cases) {
    const store = storeOf(nodes, [[1, 2], [2, 3]], [5, null, null, null]);
    const map = engineOf(store).arrange(scope, targets, core, {}, 'force').positionMap;
    eq(Array.from(map.keys()).sort(), moved, `${scope} ${targets}`);
  }
  const allFixed = storeOf([{ id: 1, x: 0, y: 0, pinned: true }, { id: 2, x: 5, y: 0 }], [], [2, null, null, null]);
  assert.equal(engineOf(allFixed).arrange('full', [], [1, 2], {}, 'force').positionMap.size, 0, 'every node pinned or in a slot');
});

test('the simulation reads its configuration: compactness spreads the layout, iterations stay 16', () => {
  const store = storeOf([{ id: 1, x: 0, y: 0 }, { id: 2, x: 0, y: 0 }]);
  const gap = (config) => {
    const map = engineOf(store, config).arrange('full', [], [], {}, 'force').positionMap;
    return Math.hypot(map.get(1).x - map.get(2).x, map.get(1).y - map.get(2).y);
  };
  const normal = gap({});
  assert.equal(gap({ maxIterations: 500 }), normal, 'the iteration count is not configurable');
  assert.equal(gap({ compactness: 0, cooling: 'x' }), normal, 'invalid values take the defaults');
  assert.ok(gap({ compactness: 1.4 }) > 1.5 * normal, 'a larger compactness spreads the nodes farther');
});

test('nodes at absurd coordinates neither hang the layout nor change its result', () => {
  const particles = [
    { id: 1, x: 0, y: 0, radius: 40, role: 'free' },
    { id: 2, x: 30, y: 10, radius: 40, role: 'free' },
    { id: 3, x: 1e20, y: -1e20, radius: 40, role: 'free' },
    { id: 4, x: 1e20 + 1e5, y: -1e20, radius: 40, role: 'free' },
    { id: 5, x: -1e150, y: 5, radius: 40, role: 'anchor' },
    { id: 6, x: 40, y: 1e150, radius: 40, role: 'env' },
  ];
  const edges = [0, 1, 1, 4];
  const config = { ...LAYOUT_DEFAULTS, centerGravity: 0 };
  const grid = PhysicsSimulator.runForceDirected(particles, edges, config);
  eq(entries(grid), entries(forceLayoutDirect(particles, edges, config)));
  assert.ok(Math.hypot(grid.get(1).x - grid.get(2).x, grid.get(1).y - grid.get(2).y) > 100, 'the near pair still separates');
});

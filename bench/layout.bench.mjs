// Automatic layouts in the real web view: arranging all nodes (scope "full")
// of generated graphs with about 1.5 connections per node, as the arrange
// command does it: the layout, one undo snapshot and one store batch that
// moves every node (the disk write afterwards is left out). Each figure is the
// median of several runs after five warm-up runs; every run starts from the
// same graph with an empty log and history.
// Targets: force on 1,000 nodes ≤ 30 ms and on 10,000 nodes ≤ 150 ms; radial,
// tree and grid on 10,000 nodes ≤ 50 ms each.
//
// For comparison the same force arrange is also timed with the direct pairwise
// simulation of the page tests (every pair looked at in every iteration), and
// the largest distance between the two results is reported (within rounding;
// the tests hold it under a millionth of the ideal distance).
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';
import { layoutPageHelpers, forceDirectSource } from '../tests/e2e/layout-page.mjs';

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display });
  try {
    const r = await app.eval('main', `
      ${layoutPageHelpers}
      ${forceDirectSource}
      const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
      const setup = (n) => {
        const graph = makeLayoutGraph(n, 12345);
        const store = new GraphStore({ autoSizeEnabled: false, nodeSize: 80 });
        const host = new ArrangeHost(store);
        // Each run starts from the loaded graph with an empty log and history, as a fresh arrange would.
        const reset = () => {
          store.replaceState(graph.nodes, graph.connections, { silent: true });
          store.drainForWal();
          host.historyManager.clear();
        };
        return { store, host, reset };
      };
      // The median of the timed runs after the warm-up runs (the engine compiles hot code in tiers).
      const time = async (env, mode, runs, warmUp) => {
        env.host.viewState.layoutMode = mode;
        const times = [];
        for (let i = 0; i < warmUp + runs; i++) {
          env.reset();
          const t = performance.now();
          const res = await env.host.autoArrange('full', [], { silent: true });
          const ms = performance.now() - t;
          if (!res.ok || res.moved === 0) throw new Error(mode + ' arranged nothing');
          if (i >= warmUp) times.push(ms);
        }
        return median(times);
      };
      const positions = (store) => new Map(store.nodes.map((n) => [n.id, [n.x, n.y]]));
      const maxDiff = (a, b) => {
        let m = 0;
        for (const [id, p] of a) m = Math.max(m, Math.hypot(p[0] - b.get(id)[0], p[1] - b.get(id)[1]));
        return m;
      };
      const grid = PhysicsSimulator.runForceDirected;
      const out = {};
      for (const n of [1000, 10000]) {
        const env = setup(n);
        out['force_' + n] = await time(env, 'force', n > 1000 ? 7 : 15, 5);
        const fast = positions(env.store);
        PhysicsSimulator.runForceDirected = forceLayoutDirect;
        try {
          out['direct_' + n] = n > 1000 ? await time(env, 'force', 1, 0) : await time(env, 'force', 3, 1);
        } finally {
          PhysicsSimulator.runForceDirected = grid;
        }
        out['diff_' + n] = maxDiff(fast, positions(env.store));
        if (n === 10000) for (const mode of ['radial', 'tree', 'grid']) out[mode + '_' + n] = await time(env, mode, 15, 5);
      }
      return out;`);
    report('layout_force_full_1k_median', r.force_1000, 'ms');
    report('layout_force_full_1k_direct_pairwise', r.direct_1000, 'ms');
    report('layout_force_full_10k_median', r.force_10000, 'ms');
    report('layout_force_full_10k_direct_pairwise', r.direct_10000, 'ms');
    report('layout_force_grid_vs_direct_max_distance', Math.max(r.diff_1000, r.diff_10000), 'world-units');
    report('layout_radial_full_10k_median', r.radial_10000, 'ms');
    report('layout_tree_full_10k_median', r.tree_10000, 'ms');
    report('layout_grid_full_10k_median', r.grid_10000, 'ms');
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}

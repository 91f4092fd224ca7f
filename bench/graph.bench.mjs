// The graph model in the real web view: building a 10,000-node,
// 20,000-connection graph through the store (one batch, as a large paste or
// import does), serialising its document (snapshot, document, JSON text) and
// parsing and normalising that text again. Each figure is the median of 9
// runs after one warm-up. Targets: build ≤ 200 ms, serialise ≤ 60 ms,
// parse and normalise ≤ 120 ms.
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display });
  try {
    const r = await app.eval('main', `
      const N = 10000, RUNS = 9;
      const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
      const build = () => {
        const store = new GraphStore({ autoSizeEnabled: false, nodeSize: 80, sizeMultiplier: 5, maxRadius: 150, animationSpeed: 0.1 });
        const t = performance.now();
        store.beginBatch();
        const ids = new Array(N);
        for (let i = 0; i < N; i++) {
          ids[i] = store.addNode({ text: '节点 ' + i, x: (i % 100) * 120, y: Math.floor(i / 100) * 120,
            note: i % 10 === 0 ? '第 ' + i + ' 个节点的笔记' : '' }).id;
        }
        for (let i = 0; i < N; i++) {
          store.addConnection(ids[i], ids[(i + 1) % N]);
          store.addConnection(ids[i], ids[(i + 37) % N]);
        }
        store.endBatch();
        return [performance.now() - t, store];
      };
      const builds = [];
      let store;
      for (let i = 0; i <= RUNS; i++) {
        const [ms, s] = build();
        if (i > 0) builds.push(ms);
        store = s;
      }
      if (store.nodes.length !== N || store.connections.length !== 2 * N) throw new Error('graph not built');
      let text = '';
      const serialise = [];
      for (let i = 0; i <= RUNS; i++) {
        const t = performance.now();
        text = Serializer.serializeGraph(Serializer.composeDocument(store.getFullState(), {}, Date.now()));
        if (i > 0) serialise.push(performance.now() - t);
      }
      const parse = [];
      for (let i = 0; i <= RUNS; i++) {
        const t = performance.now();
        const g = Serializer.normalizeGraph(Serializer.deserializeGraph(text));
        if (i > 0) parse.push(performance.now() - t);
        if (g.nodes.length !== N || g.connections.length !== 2 * N) throw new Error('document not read back');
      }
      return { build: median(builds), serialise: median(serialise), parse: median(parse), bytes: text.length };`);
    report('graph_store_build_10k_median', r.build, 'ms');
    report('graph_document_serialize_10k_median', r.serialise, 'ms');
    report('graph_document_parse_normalize_10k_median', r.parse, 'ms');
    report('graph_document_10k_size', r.bytes / 1e6, 'MB');
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}

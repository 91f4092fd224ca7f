// Page-side helpers for the layout end-to-end test and benchmark. They are
// evaluated inside the real main page (app.eval), so they are handed over as
// source text:
//
//   await app.eval('main', `${layoutPageHelpers}; const g = makeLayoutGraph(300, 1); ...`)
//
// makeLayoutGraph(n, seed): a reproducible graph of n nodes of radius 40
// scattered over a square (about one node per 140 × 140, the ideal distance
// of the default force layout), every hundredth node a core node, a spanning
// tree joining each node to an earlier one plus n / 2 further connections
// (about 1.5 connections per node).
//
// ArrangeHost: the application controller's side of the arranging commands
// (installed with installArrangeCommands from kestova-layout.js), standing in
// until the real controller exists: store, history, move targets, engine,
// view state, a recording interface port, selectNodes and a save hook.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { repoRoot } from './harness.mjs';

function makeLayoutGraph(n, seed) {
  let s = seed >>> 0 || 1;
  const rnd = () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
  const side = Math.sqrt(n) * 140;
  const nodes = [];
  for (let i = 0; i < n; i++) {
    nodes.push({
      id: 1700000000000 + i * 7 + rnd(),
      x: rnd() * side - side / 2,
      y: rnd() * side - side / 2,
      text: '节点 ' + i,
      radius: 40,
      coreLevel: i % 100 === 0 ? 1 + ((i / 100) % 3) : null,
    });
  }
  const connections = [];
  const seen = new Set();
  const join = (a, b) => {
    if (a === b) return;
    const key = a < b ? a + '_' + b : b + '_' + a;
    if (seen.has(key)) return;
    seen.add(key);
    connections.push({ id: 1800000000000 + connections.length, from: nodes[a].id, to: nodes[b].id, separator: false });
  };
  for (let i = 1; i < n; i++) join(i, Math.floor(rnd() * i));
  for (let i = 0; i < n / 2; i++) join(Math.floor(rnd() * n), Math.floor(rnd() * n));
  return { nodes, connections };
}

class ArrangeHost {
  constructor(store, persist) {
    this.graphStore = store;
    this.historyManager = new HistoryManager(32);
    this.moveTargetManager = new MoveTargetManager(null);
    this.layoutEngine = new LayoutEngine({ graphStore: store, config: { attractScale: 0.1 } });
    this.viewState = {
      selectedNodeIds: new Set(), layoutMode: 'force', layoutCompactness: 0.7, layoutAttractScale: 0.1,
      columnSpacing: 100, columnMaxPerColumn: 10, rowSpacing: 100, rowMaxPerRow: 10,
    };
    this.notices = [];
    this.ui = { notify: (text) => this.notices.push(text), confirm: async () => true };
    this.renderer = { canvas: { width: 1280, height: 800 } };
    this.renders = 0;
    this.stateSnapshots = 0;
    this.saves = 0;
    this._persist = persist || (async () => {});
  }
  snapshot() { return this.graphStore.getFullState(); }
  requestRender() { this.renders++; }
  _pushStateSnapshot() { this.stateSnapshots++; }
  selectNodes(ids) { this.viewState.selectedNodeIds = new Set(ids); }
  async _persistNow() { this.saves++; await this._persist(this); }
}

// Source text for app.eval: the two helpers, with the arranging commands installed.
export const layoutPageHelpers = `${makeLayoutGraph}\n${ArrangeHost}\ninstallArrangeCommands(ArrangeHost.prototype);\n`;

// The direct pairwise force layout of the page tests (forceLayoutDirect), as source text.
export const forceDirectSource = readFileSync(path.join(repoRoot, 'dist', 'tests', 'force-direct.js'), 'utf8');

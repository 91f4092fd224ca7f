// Shared set-up of the layout tests: the page scripts with the direct pairwise
// force layout beside them, small graph builders and a stand-in for the
// application controller that carries the arranging commands.
import { loadPage } from './load.mjs';
import { CORE_SCRIPTS } from './page-scripts.mjs';

export const page = loadPage([...CORE_SCRIPTS, 'kestova-layout.js', 'tests/force-direct.js']);
export const GraphStore = page.get('GraphStore');
export const LayoutEngine = page.get('LayoutEngine');
export const GraphAnalyzer = page.get('GraphAnalyzer');
export const PhysicsSimulator = page.get('PhysicsSimulator');
export const GeometryHelpers = page.get('GeometryHelpers');
export const HistoryManager = page.get('HistoryManager');
export const MoveTargetManager = page.get('MoveTargetManager');
export const LAYOUT_DEFAULTS = page.get('LAYOUT_DEFAULTS');
export const forceLayoutDirect = page.get('forceLayoutDirect');

// Maps and Sets of the page's realm, as plain values of this one.
export const entries = (map) => Array.from(map, ([id, p]) => [id, { x: p.x, y: p.y }]);

// A store holding the nodes (radius 40 unless given) and connections [from, to, separator?].
export function storeOf(nodes, connections = [], slots) {
  const store = new GraphStore();
  store.replaceState(
    nodes.map((n) => ({ radius: 40, ...n })),
    connections.map(([from, to, separator], i) => ({ id: 9000 + i, from, to, separator: Boolean(separator) })),
    { silent: true, quickCaptureSlots: slots },
  );
  return store;
}

export function engineOf(store, config) {
  return new LayoutEngine({ graphStore: store, config });
}

// A seeded random source (numbers in [0, 1)).
export function random(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

// The application controller's side of the arranging commands: what the
// commands read and call, recording what the interface was told.
export class Host {
  constructor(store, view = {}) {
    this.graphStore = store;
    this.historyManager = new HistoryManager(32);
    this.moveTargetManager = new MoveTargetManager(null);
    this.layoutEngine = new LayoutEngine({ graphStore: store, config: { attractScale: 0.1 } });
    this.viewState = {
      selectedNodeIds: new Set(), layoutMode: 'force', layoutCompactness: 0.7, layoutAttractScale: 0.1,
      columnSpacing: 100, columnMaxPerColumn: 10, rowSpacing: 100, rowMaxPerRow: 10, ...view,
    };
    this.notices = [];
    this.confirms = [];
    this.answer = true;
    this.ui = {
      notify: (text) => this.notices.push(text),
      confirm: async (opts) => {
        this.confirms.push(opts);
        return this.answer;
      },
    };
    this.renderer = { canvas: { width: 1000, height: 600 } };
    this.calls = { render: 0, state: 0, save: 0 };
    this.selected = null;
    this.changes = 0;
    store.on('change', () => this.changes++);
  }
  snapshot() { return this.graphStore.getFullState(); }
  requestRender() { this.calls.render++; }
  _pushStateSnapshot() { this.calls.state++; }
  _persistNow() { this.calls.save++; }
  selectNodes(ids) {
    this.selected = Array.from(ids);
    this.viewState.selectedNodeIds = new Set(ids);
  }
}
page.get('installArrangeCommands')(Host.prototype);

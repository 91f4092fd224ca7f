// Small graph documents shared by the graph tests, written by hand in the
// document's own key order.
import { loadPage } from './load.mjs';
import { CORE_SCRIPTS } from './page-scripts.mjs';

export function loadCore(globals = {}) {
  return loadPage(CORE_SCRIPTS, globals);
}

// Objects made inside the page's vm context have that realm's prototypes;
// copy them into this realm before deep comparisons.
export const plain = (v) => structuredClone(v);

export const ids = { root: 1700000000001.25, merged: 1700000000002.5, hidden: 1700000000003.75, image: 1700000000004.125 };

const node = (fields) => ({
  id: null, x: 0, y: 0, text: '新节点', radius: 40, color: '#ffffff', note: '', noteAlign: 'left', noteFormat: 'txt',
  link: null, coreLevel: null, originalColor: null, locked: false, pinned: false, mergedInto: null, mergedData: null,
  imagePath: null, imageOriginalPath: null, imageVisible: true, imageAspect: null, hexId: null, type: '',
  ...fields,
});

// A version 3 document with a core node, a merged node holding one hidden
// member, an image node, a separator, slots and every per-save preference set
// to something other than its default.
export function currentDocument() {
  const { root, merged, hidden, image } = ids;
  return {
    version: 3,
    nodes: [
      node({ id: root, x: 10, y: -20, text: '根', radius: 55, color: '#E74C3C', note: '# 标题\n正文', noteFormat: 'md',
        link: { type: 'web', value: 'https://example.org/a', label: '例子' }, coreLevel: 1, originalColor: '#FF7EAA',
        locked: true, pinned: true, hexId: '0001', type: 'topic' }),
      node({ id: merged, x: 200, y: 100, text: '合并', radius: 47.5, color: '#FF7EAA', hexId: '0002',
        mergedData: {
          members: [{ id: hidden, dx: 30, dy: -5 }],
          internalConnections: [{ from: hidden, to: merged, separator: false }],
          externalLinks: [{ memberId: hidden, externalId: root, connection: { from: hidden, to: root, separator: true } }],
          preExistingExternalIds: [root],
        } }),
      node({ id: hidden, x: 230, y: 95, text: '成员', color: '#00ff00', note: '藏起来的笔记', mergedInto: merged, hexId: '0003' }),
      node({ id: image, x: -300, y: 40.5, text: '图片', radius: 60, imagePath: 'images/a.webp',
        imageOriginalPath: 'images/original/a.png', imageVisible: false, imageAspect: 1.5 }),
    ],
    connections: [
      { id: 1700000000010.5, from: root, to: merged, separator: false },
      { id: 1700000000011.5, from: merged, to: image, separator: true },
    ],
    quickCaptureSlots: [image, null, root, null],
    offsetX: -120.5,
    offsetY: 33,
    scale: 1.5,
    fontColor: '#eeeeee',
    fontSize: 18,
    backgroundColor: '#202020',
    nodeColor: '#00AA00',
    connectionColor: '#cccccc',
    selectionColor: '#123456',
    connectedLineColor: '#abcdef',
    connectedNodeOutlineColor: '#777777',
    lastSelectedColor: '#FF0000',
    autoSizeEnabled: true,
    nodeSize: 60,
    connectionClickRange: 12,
    zoomCenterMode: 'mouse',
    quickDeleteConnectionEnabled: true,
    nameDisplayChars: 8,
    isSidebarOpen: false,
    historyLimit: 50,
    shortcuts: { undo: { type: 'keyboard', key: 'z', modifiers: { ctrl: true, shift: false, alt: false, meta: false } } },
    moveTargets: { 1: { nodeId: root, nodeName: '根', x: 10, y: -20 }, 7: { nodeId: image, nodeName: '图片', x: -300, y: 40.5 } },
    layoutAttractScale: 0.3,
    layoutMode: 'tree',
    layoutCompactness: 1.1,
    columnSpacing: 120,
    columnMaxPerColumn: 5,
    rowSpacing: 90,
    rowMaxPerRow: 7,
    hoverDelayMs: 800,
    noteWindows: { [String(root)]: { x: 100, y: 80, width: 420, height: 300 } },
    noteCenterWidthRatio: 0.5,
    quickCaptureUiState: { lastSlot: 2, lastTargetId: root },
    lastTimestamp: 1700000000999,
  };
}

export { node as nodeRecord };

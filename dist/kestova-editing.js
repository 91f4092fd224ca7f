// 编辑：视图与选择、节点编辑、查询与移动目标、待放节点与连线编辑、画布动作的分派（混入控制器原型）。
// 依赖 kestova-core.js 一组、kestova-layout.js 与 kestova-app.js。
'use strict';

// ---------------------------------------------------------------------------
// 视图与选择：平移回中、提交拖动、各种改选择的方式（单击、框选、连通块、全选）
// ---------------------------------------------------------------------------

const AppViewSelection = {
  // 悬停的节点（还存在时），否则 null
  _hoveredNodeId() {
    const vs = this.viewState;
    const id = vs ? vs.hoveredNodeId : null;
    return _present(id) && this.graphStore.getNode(id) ? id : null;
  },

  // 悬停优先：指针下有节点就是它，否则给定的 id
  _hoverFirst(defaultIds) {
    const hovered = this._hoveredNodeId();
    if (hovered !== null) return [hovered];
    return defaultIds ? Array.from(defaultIds) : [];
  },

  _selectedNodeIds() {
    return Array.from(_asSet(this.viewState && this.viewState.selectedNodeIds));
  },

  _applyNodeSelection(set) {
    this.updateView({ selectedNodeIds: set, selectedConnectionKeys: this._derivedConnectionKeys(set) });
    this._pushStateSnapshot();
    this.requestRender();
  },

  toggleNodeSelection(id) {
    if (!this.graphStore.getNode(id)) return;
    const set = new Set(this._selectedNodeIds());
    if (set.has(id)) {
      set.delete(id);
      if (this.lastSelectedNodeId === id) this.lastSelectedNodeId = null;
      this._selectionOrder = this._selectionOrder.filter((x) => x !== id);
    } else {
      set.add(id);
      this.lastSelectedNodeId = id;
      if (!this._selectionOrder.includes(id)) this._selectionOrder.push(id);
    }
    this._applyNodeSelection(set);
  },

  deselectNodes(ids) {
    const gone = Array.from(ids || []).filter((id) => this.graphStore.getNode(id));
    if (gone.length === 0) return;
    const drop = new Set(gone);
    const set = new Set(this._selectedNodeIds().filter((id) => !drop.has(id)));
    this._selectionOrder = this._selectionOrder.filter((id) => !drop.has(id));
    if (drop.has(this.lastSelectedNodeId)) this.lastSelectedNodeId = null;
    this._applyNodeSelection(set);
  },

  toggleConnectionSelection(key) {
    const keys = new Set(_asSet(this.viewState && this.viewState.selectedConnectionKeys));
    if (keys.has(key)) keys.delete(key);
    else keys.add(key);
    this.updateView({ selectedConnectionKeys: keys });
    this._pushStateSnapshot();
    this.requestRender();
  },

  selectConnectionOnly(key) {
    this._selectionOrder = [];
    this.lastSelectedNodeId = null;
    this.updateView({ selectedNodeIds: new Set(), activeNodeId: null, selectedConnectionKeys: new Set([key]) });
    this._pushStateSnapshot();
    this.requestRender();
  },

  // 框选的一步（每次指针移动）：Ctrl 减去、追加时并上，否则恰好是框住的
  updateSelectionFromBox(append, ctrl) {
    const vs = this.viewState;
    const box = vs && vs.selectionBox;
    if (!_isObj(box)) return;
    const left = Math.min(box.x, box.x + box.width);
    const right = Math.max(box.x, box.x + box.width);
    const top = Math.min(box.y, box.y + box.height);
    const bottom = Math.max(box.y, box.y + box.height);
    const store = this.graphStore;
    const boxedNodes = new Set();
    for (const n of store.nodes) {
      if (_present(n.mergedInto)) continue;
      const rect = getImageNodeRect(n);
      if (rect) {
        if (n.x + rect.w / 2 >= left && n.x - rect.w / 2 <= right && n.y + rect.h / 2 >= top && n.y - rect.h / 2 <= bottom) {
          boxedNodes.add(n.id);
        }
        continue;
      }
      const cx = n.x < left ? left : n.x > right ? right : n.x;
      const cy = n.y < top ? top : n.y > bottom ? bottom : n.y;
      const r = _finite(n.radius) ? n.radius : 0;
      const dx = n.x - cx;
      const dy = n.y - cy;
      if (dx * dx + dy * dy <= r * r) boxedNodes.add(n.id);
    }
    const rect = { x: left, y: top, width: right - left, height: bottom - top };
    const boxedKeys = new Set();
    for (const c of store.connections) {
      if (GeometryUtils.segmentIntersectsRect(c.from.x, c.from.y, c.to.x, c.to.y, rect)) boxedKeys.add(connectionKeyOf(c.from.id, c.to.id));
    }
    const current = _asSet(vs.selectedNodeIds);
    const currentKeys = _asSet(vs.selectedConnectionKeys);
    let nodes;
    if (ctrl) nodes = new Set(Array.from(current).filter((id) => !boxedNodes.has(id)));
    else if (append) nodes = new Set([...current, ...boxedNodes]);
    else nodes = boxedNodes;
    let keys;
    if (ctrl) keys = new Set(Array.from(currentKeys).filter((k) => !boxedKeys.has(k)));
    else if (append) keys = new Set([...currentKeys, ...boxedKeys, ...this._derivedConnectionKeys(nodes)]);
    else keys = new Set([...boxedKeys, ...this._derivedConnectionKeys(nodes)]);
    this._selectionOrder = [];
    this.updateView({ selectedNodeIds: nodes, selectedConnectionKeys: keys });
    this._pushStateSnapshot();
    if (ctrl && nodes.size === 0 && keys.size === 0) {
      this.uiEvents.emit('options:hide');
      this.uiEvents.emit('connectionOptions:hide');
    }
  },

  // L：悬停优先的种子节点所在的连通块（分隔线不通）
  selectAllConnected() {
    const seeds = this._hoverFirst(this._selectedNodeIds());
    if (seeds.length === 0) return;
    const reached = this.graphStore.getReachableNodes(seeds);
    if (reached.size === 0) return;
    this.selectNodes(Array.from(reached));
  },

  // Ctrl+L：种子再加一层邻居
  selectLayerAdd() {
    const seeds = this._hoverFirst(this._selectedNodeIds()).filter((id) => this.graphStore.getNode(id));
    if (seeds.length === 0) return;
    const all = new Set(seeds);
    let added = 0;
    for (const id of seeds) {
      for (const n of this.graphStore.getAdjacentNodes(id)) {
        if (n && !all.has(n.id)) {
          all.add(n.id);
          added++;
        }
      }
    }
    if (added === 0) return;
    this.selectNodes(Array.from(all));
  },

  // Ctrl+A：全部可见节点
  selectAllNodes() {
    const ids = this.graphStore.getVisibleNodes().map((n) => n.id);
    if (ids.length === 0) return;
    this.selectNodes(ids);
  },

  // 视角回到选中节点的重心，缩放不变
  focusSelectedCenter() {
    const nodes = this._selectedNodeIds().map((id) => this.graphStore.getNode(id)).filter(Boolean);
    if (nodes.length === 0) {
      this._notify('未选中任何节点');
      return;
    }
    let sx = 0;
    let sy = 0;
    for (const n of nodes) {
      sx += n.x;
      sy += n.y;
    }
    this._centerViewOn(sx / nodes.length, sy / nodes.length);
  },

  _centerViewOn(x, y) {
    const c = this.renderer && this.renderer.canvas;
    if (!c) return;
    const s = this.getView().scale;
    this.updateView({ offsetX: c.width / 2 - x * s, offsetY: c.height / 2 - y * s });
    this.requestRender();
  },

  // 结束一次拖动（鼠标、旋转缩放、嫁接失败）：真动了的节点记一步撤销、一个批次
  commitNodeMove(ids, preSnapshot) {
    const store = this.graphStore;
    const before = new Map();
    for (const n of (preSnapshot && preSnapshot.nodes) || []) before.set(n.id, n);
    const moved = [];
    for (const id of ids || []) {
      const n = store.getNode(id);
      const old = before.get(id);
      if (n && old && (n.x !== old.x || n.y !== old.y)) moved.push(n);
    }
    if (moved.length === 0) return false;
    this.historyManager.push(preSnapshot);
    store.beginBatch();
    for (const n of moved) {
      store.recordUpdate({ type: 'updateNode', id: n.id, x: n.x, y: n.y });
      this.moveTargetManager.updateTargetPosition(n.id, n.x, n.y);
    }
    store.endBatch();
    this._pushStateSnapshot();
    this.requestRender();
    return true;
  },
};

// ---------------------------------------------------------------------------
// 节点编辑：新建、重命名、选项卡动作、B / F / N / X、删除、清理、核心等级、钉固、改色、J 与 Alt+J、程序汇总
// ---------------------------------------------------------------------------

const AppNodeEditing = {
  _toast(text) {
    if (this.ui && typeof this.ui._showToast === 'function') this._uiCall('_showToast', text);
    else this._notify(text);
  },

  // 新建节点。withHistory 为假时调用方自己记撤销（一次建多个）；opts.connectFrom：同一步里从它连过来
  createNodeAt(pos, data, withHistory = true, opts = {}) {
    const store = this.graphStore;
    if (withHistory) this.historyManager.push(this.snapshot());
    const fields = { x: pos && _finite(pos.x) ? pos.x : 0, y: pos && _finite(pos.y) ? pos.y : 0 };
    if (_isObj(data)) {
      for (const k of ['text', 'note', 'noteFormat', 'noteAlign', 'link', 'imagePath', 'imageOriginalPath', 'imageAspect', 'imageVisible', 'color']) {
        if (data[k] !== undefined) fields[k] = data[k];
      }
    }
    const node = store.addNode(fields);
    if (!node) return null;
    const from = opts && opts.connectFrom;
    if (_present(from) && store.getNode(from)) store.addConnection(from, node.id);
    if (!_isObj(data)) this.startEditing(node.id);
    if (withHistory) this._lastCreatedNodeId = node.id;
    this._pushStateSnapshot();
    return node;
  },

  openNodeOptionsFor(nodeId, clientX, clientY) {
    if (!this.graphStore.getNode(nodeId)) return;
    this.optionsNodeId = nodeId;
    this.lastSelectedNodeId = nodeId;
    this.uiEvents.emit('connectionOptions:hide');
    this.uiEvents.emit('options:show', { clientX, clientY });
    this.requestRender();
  },

  startEditing(nodeId) {
    if (!this.graphStore.getNode(nodeId)) return;
    this.editingNodeId = nodeId;
    this.uiEvents.emit('editor:show', { nodeId });
  },

  finishEditing(text) {
    const id = this.editingNodeId;
    const node = _present(id) ? this.graphStore.getNode(id) : null;
    if (node) {
      const trimmed = String(text ?? '').trim();
      const name = trimmed === '' ? DEFAULT_NODE_TEXT : trimmed;
      if (name !== node.text) {
        this.historyManager.push(this.snapshot());
        this.graphStore.updateNodeText(id, name);
      }
    }
    this.editingNodeId = null;
    this.uiEvents.emit('editor:hide');
    this.requestRender();
  },

  cancelEditing() {
    this.editingNodeId = null;
    this.uiEvents.emit('editor:hide');
    this.requestRender();
  },

  getOptionsNodeId() {
    return this.optionsNodeId;
  },

  getOptionsNodeText() {
    const n = _present(this.optionsNodeId) ? this.graphStore.getNode(this.optionsNodeId) : null;
    return n ? n.text : '';
  },

  handleOptionAction(action) {
    const id = this.optionsNodeId;
    const node = _present(id) ? this.graphStore.getNode(id) : null;
    const close = () => this.uiEvents.emit('options:hide');
    if (node) {
      switch (action) {
        case 'note':
          this._emitNoteShow(node);
          close();
          break;
        case 'rename':
          close();
          this.startEditing(id);
          break;
        case 'color':
          this.uiEvents.emit('colors:toggle', { nodeId: id });
          break;
        case 'unmergeFull':
          if (node.mergedData) this._optionalStep('unmergeNodes', [id]);
          else this._optionalStep('unmergeSelectedFull');
          close();
          break;
        case 'export':
          this._optionalStep('exportNode', id);
          close();
          break;
        case 'viewImage':
          this.uiEvents.emit('image:show', { id });
          close();
          break;
        case 'toggleImageVisible':
          this._optionalStep('toggleNodeImageVisible', id);
          break;
        case 'ocr':
          this._optionalStep('openOcrForNode', id);
          close();
          break;
        case 'delete':
          this.deleteNode(id);
          break;
        default:
          break;
      }
    }
    this.requestRender();
  },

  _emitNoteShow(node) {
    if (typeof this.openNoteWindow === 'function') {
      this.openNoteWindow(node.id);
      return;
    }
    this.uiEvents.emit('note:show', {
      id: node.id,
      title: node.text,
      note: typeof node.note === 'string' ? node.note : '',
      noteFormat: node.noteFormat || 'txt',
      noteAlign: node.noteAlign || 'left',
    });
  },

  // B、N、Shift+V 的目标：悬停的节点，否则第一个选中的节点
  _nodeTarget() {
    const hovered = this._hoveredNodeId();
    if (hovered !== null) return this.graphStore.getNode(hovered);
    for (const id of this._selectedNodeIds()) {
      const n = this.graphStore.getNode(id);
      if (n) return n;
    }
    this._toast('请先悬停或选中一个节点');
    return null;
  },

  // F 的目标：悬停的连线、悬停的节点、第一条选中的连线、第一个选中的节点
  _nodeOrConnectionTarget() {
    const vs = this.viewState || {};
    const store = this.graphStore;
    const connOfKey = (key) => {
      const [a, b] = String(key).split('_').map(Number);
      return store.findConnectionByPair(a, b);
    };
    if (_present(vs.hoveredConnectionId)) {
      const c = connOfKey(vs.hoveredConnectionId);
      if (c) return { type: 'connection', conn: c };
    }
    const hovered = this._hoveredNodeId();
    if (hovered !== null) return { type: 'node', node: store.getNode(hovered) };
    for (const key of _asSet(vs.selectedConnectionKeys)) {
      const c = connOfKey(key);
      if (c) return { type: 'connection', conn: c };
    }
    for (const id of _asSet(vs.selectedNodeIds)) {
      const n = store.getNode(id);
      if (n) return { type: 'node', node: n };
    }
    this._toast('请先悬停或选中一个节点或连线');
    return null;
  },

  openNoteByShortcut() {
    const node = this._nodeTarget();
    if (node) this._emitNoteShow(node);
  },

  openOptionsByShortcut() {
    const t = this._nodeOrConnectionTarget();
    if (!t) return;
    const c = this.renderer && this.renderer.canvas;
    const r = _canvasRect(c);
    const v = this.getView();
    const wx = t.type === 'node' ? t.node.x : (t.conn.from.x + t.conn.to.x) / 2;
    const wy = t.type === 'node' ? t.node.y : (t.conn.from.y + t.conn.to.y) / 2;
    let x = r.left + wx * v.scale + v.offsetX;
    let y = r.top + wy * v.scale + v.offsetY;
    if (x < r.left || x > r.left + r.width) x = r.left + r.width / 2;
    if (y < r.top || y > r.top + r.height) y = r.top + r.height / 2;
    if (t.type === 'node') {
      this.optionsNodeId = t.node.id;
      this.lastSelectedNodeId = t.node.id;
      this.uiEvents.emit('connectionOptions:hide');
      this.uiEvents.emit('options:show', { clientX: x, clientY: y });
    } else {
      this.optionsConnectionId = t.conn.id;
      this.uiEvents.emit('options:hide');
      this.uiEvents.emit('connectionOptions:show', { clientX: x, clientY: y, connectionId: t.conn.id });
    }
    this.requestRender();
  },

  _handleOpenRename() {
    if (this._isAIOperating) return;
    const node = this._nodeTarget();
    if (!node) return;
    this.uiEvents.emit('connectionOptions:hide');
    this.uiEvents.emit('options:hide');
    this.startEditing(node.id);
  },

  // X：悬停的节点单独删，否则删选中
  deleteSelectedHoverFirst() {
    const hovered = this._hoveredNodeId();
    if (hovered !== null) this.deleteNode(hovered);
    else this.deleteSelected();
  },

  deleteSelected() {
    const vs = this.viewState || {};
    const store = this.graphStore;
    const ids = Array.from(_asSet(vs.selectedNodeIds)).filter((id) => store.getNode(id));
    const conns = [];
    for (const key of _asSet(vs.selectedConnectionKeys)) {
      const [a, b] = String(key).split('_').map(Number);
      const c = store.findConnectionByPair(a, b);
      if (c) conns.push(c.id);
    }
    if (ids.length === 0 && conns.length === 0) return;
    this.historyManager.push(this.snapshot());
    const targetsBefore = this.moveTargetManager.getAll().length;
    store.beginBatch();
    for (const id of conns) store.removeConnection(id);
    for (const id of ids) {
      this._dropMoveTargetsOf(id);
      store.removeNode(id);
    }
    store.endBatch();
    this.lastSelectedNodeId = null;
    this._selectionOrder = [];
    if (_present(this.optionsNodeId) && !store.getNode(this.optionsNodeId)) {
      this.optionsNodeId = null;
      this.uiEvents.emit('options:hide');
    }
    this.updateView({ selectedNodeIds: new Set(), selectedConnectionKeys: new Set(), activeNodeId: null });
    if (this.moveTargetManager.getAll().length !== targetsBefore) this._moveTargetsChanged();
    this._pushStateSnapshot();
    this.requestRender();
  },

  // 移动目标里指向这个节点（合并节点连同成员）的键去掉
  _dropMoveTargetsOf(id) {
    const n = this.graphStore.getNode(id);
    this.moveTargetManager.removeByNodeId(id);
    if (n && n.mergedData) for (const m of n.mergedData.members || []) if (m) this.moveTargetManager.removeByNodeId(m.id);
  },

  _moveTargetsChanged() {
    this.uiEvents.emit('moveTarget:render', { targets: this.moveTargetManager.getAll() });
    this._doAutoSave();
  },

  cleanDefaultNodes() {
    const store = this.graphStore;
    const victims = store.getVisibleNodes().filter((n) => n.text === DEFAULT_NODE_TEXT && (typeof n.note !== 'string' || n.note.trim() === ''));
    if (victims.length === 0) {
      this._notify('没有可清理的默认节点');
      return;
    }
    this.historyManager.push(this.snapshot());
    const targetsBefore = this.moveTargetManager.getAll().length;
    store.beginBatch();
    for (const n of victims) {
      this._dropMoveTargetsOf(n.id);
      store.removeNode(n.id);
    }
    store.endBatch();
    this._pruneSelection();
    if (this.moveTargetManager.getAll().length !== targetsBefore) this._moveTargetsChanged();
    this._pushStateSnapshot();
    this.requestRender();
    this._notify(`已清理 ${victims.length} 个默认节点`);
  },

  // 选择里去掉已不存在的节点与连线
  _pruneSelection() {
    const store = this.graphStore;
    const vs = this.viewState || {};
    const exists = (id) => _present(id) && store.getNode(id) !== null;
    const keyExists = (key) => {
      const [a, b] = String(key).split('_').map(Number);
      return exists(a) && exists(b) && store.findConnectionByPair(a, b) !== null;
    };
    if (!exists(this.lastSelectedNodeId)) this.lastSelectedNodeId = null;
    this._selectionOrder = this._selectionOrder.filter(exists);
    const changes = {
      selectedNodeIds: new Set(Array.from(_asSet(vs.selectedNodeIds)).filter(exists)),
      selectedConnectionKeys: new Set(Array.from(_asSet(vs.selectedConnectionKeys)).filter(keyExists)),
    };
    if (_present(vs.activeNodeId) && !exists(vs.activeNodeId)) changes.activeNodeId = null;
    if (_present(vs.hoveredNodeId) && !exists(vs.hoveredNodeId)) changes.hoveredNodeId = null;
    if (_present(vs.hoveredConnectionId) && !keyExists(vs.hoveredConnectionId)) changes.hoveredConnectionId = null;
    this.updateView(changes);
  },

  // 核心等级：直接写节点字段（不进日志、不进撤销），随后立刻整份保存
  setCoreLevel(nodeId, level) {
    const node = this.graphStore.getNode(nodeId);
    if (!node) return;
    const next = level === 1 || level === 2 || level === 3 ? level : null;
    if ((node.coreLevel ?? null) === next) return;
    if (next !== null && !node.originalColor) node.originalColor = node.color;
    node.color = next !== null ? CanvasRenderer.CORE_COLORS[next] : node.originalColor || node.color;
    node.coreLevel = next;
    this._saveAppSettings();
    this._doAutoSave();
    this.requestRender();
    this._pushStateSnapshot();
  },

  setNodesPinned(nodeIds, value) {
    const v = Boolean(value);
    const nodes = Array.from(nodeIds || []).map((id) => this.graphStore.getNode(id)).filter(Boolean);
    if (nodes.length === 0 || nodes.every((n) => (n.pinned === true) === v)) return;
    this.historyManager.push(this.snapshot());
    this.graphStore.beginBatch();
    for (const n of nodes) this.graphStore.setNodePinned(n.id, v);
    this.graphStore.endBatch();
    this._pushStateSnapshot();
    this.requestRender();
  },

  applyNodeColorToOptions(color) {
    const id = this.optionsNodeId;
    if (!_present(id) || !this.graphStore.getNode(id)) return;
    this.historyManager.push(this.snapshot());
    this.graphStore.updateNodeColor(id, color);
    this.requestRender();
  },

  applyBatchNodeColor(color) {
    const ids = this._selectedNodeIds().filter((id) => this.graphStore.getNode(id));
    if (ids.length === 0) return;
    this.historyManager.push(this.snapshot());
    this.graphStore.beginBatch();
    for (const id of ids) this.graphStore.updateNodeColor(id, color);
    this.graphStore.endBatch();
    this.requestRender();
  },

  // J：以一个节点为中心，连到其余每个选中节点
  _handleBatchConnect() {
    if (this._isAIOperating) return;
    const store = this.graphStore;
    const ids = this._selectedNodeIds().filter((id) => store.getNode(id));
    if (ids.length < 2) return;
    const hovered = this._hoveredNodeId();
    let center = ids[0];
    if (ids.includes(this.lastSelectedNodeId)) center = this.lastSelectedNodeId;
    else if (hovered !== null && ids.includes(hovered)) center = hovered;
    const others = ids.filter((id) => id !== center);
    if (others.every((id) => store.findConnectionByPair(center, id))) return;
    this.historyManager.push(this.snapshot());
    let made = 0;
    store.beginBatch();
    for (const id of others) if (store.addConnection(center, id)) made++;
    store.endBatch();
    this._syncDerivedConnectionSelection();
    this._pushStateSnapshot();
    this.requestRender();
    this._notify(`已批量建立 ${made} 条连线`);
  },

  // Alt+J：断开至少一端被选中的所有连线
  _handleBatchDisconnect() {
    if (this._isAIOperating) return;
    const selected = _asSet(this.viewState && this.viewState.selectedNodeIds);
    if (selected.size === 0) return;
    const store = this.graphStore;
    const victims = store.connections.filter((c) => selected.has(c.from.id) || selected.has(c.to.id)).map((c) => c.id);
    if (victims.length === 0) return;
    this.historyManager.push(this.snapshot());
    store.beginBatch();
    for (const id of victims) store.removeConnection(id);
    store.endBatch();
    this._syncDerivedConnectionSelection();
    this._pushStateSnapshot();
    this.requestRender();
    this._notify(`已断开 ${victims.length} 条连线`);
  },

  // Shift+E：选中节点的名称与备注汇成一个待放节点
  generateProgramSummary() {
    const ids = this._selectedNodeIds();
    if (ids.length === 0) {
      this._notify('没有选中任何节点');
      return;
    }
    const lines = [];
    for (const id of ids) {
      const n = this.graphStore.getNode(id);
      if (!n) continue;
      const name = String(n.text ?? '').trim() || '未命名';
      const note = typeof n.note === 'string' ? n.note.trim() : '';
      lines.push(note !== '' ? `${name}：${note}` : name);
    }
    if (lines.length === 0) {
      this._notify('选中节点均为空，无内容可汇总');
      return;
    }
    this.startPendingNode({ text: '程序汇总', note: lines.join('\n---\n'), noteFormat: 'txt' });
  },
};

// ---------------------------------------------------------------------------
// 查询、定位与移动目标
// ---------------------------------------------------------------------------

const AppQueryAndTargets = {
  toggleQueryPanel() {
    if (this.queryPanelVisible) this.hideQueryPanel();
    else this.showQueryPanel();
  },

  showQueryPanel() {
    this.queryPanelVisible = true;
    this.uiEvents.emit('query:show');
  },

  hideQueryPanel() {
    if (this.queryPanelVisible) this.clearQueryHighlights();
    this.queryPanelVisible = false;
    this.uiEvents.emit('query:hide');
  },

  searchNodesByName(keyword) {
    const results = this.queryEngine.searchByName(this.graphStore.nodes, keyword);
    this.queryNameResults = results;
    this.nameHighlights = new Map(results.map((r) => [r.nodeId, { start: r.matchIndex, length: r.matchLength }]));
    this.requestRender();
    return results;
  },

  searchNodesByNote(keyword) {
    const results = this.queryEngine.searchByNote(this.graphStore.nodes, keyword);
    this.queryNoteResults = results;
    this.noteHighlights = new Set(results.map((r) => r.nodeId));
    this.requestRender();
    return results;
  },

  searchNodesCombined(nameKeyword, noteKeyword, opts = {}) {
    const name = String(nameKeyword ?? '').trim();
    const note = String(noteKeyword ?? '').trim();
    if (name === '' && note === '') {
      this.clearQueryHighlights();
      return { emptyInput: true, results: [] };
    }
    const store = this.graphStore;
    let pool = store.nodes;
    if (opts && opts.scope === 'selected') {
      pool = this._selectedNodeIds().map((id) => store.getNode(id)).filter(Boolean);
      if (pool.length === 0) {
        this.clearQueryHighlights();
        return { emptySelection: true, results: [] };
      }
    }
    const byName = name !== '' ? this.queryEngine.searchByName(pool, name) : [];
    const byNote = note !== '' ? this.queryEngine.searchByNote(pool, note) : [];
    const hit = (r) => ({ matchIndex: r.matchIndex, matchLength: r.matchLength });
    let results;
    if (name !== '' && note !== '') {
      const notes = new Map(byNote.map((r) => [r.nodeId, r]));
      results = byName.filter((r) => notes.has(r.nodeId)).map((r) => ({ nodeId: r.nodeId, nameHit: hit(r), noteHit: hit(notes.get(r.nodeId)) }));
    } else if (name !== '') {
      results = byName.map((r) => ({ nodeId: r.nodeId, nameHit: hit(r), noteHit: null }));
    } else {
      results = byNote.map((r) => ({ nodeId: r.nodeId, nameHit: null, noteHit: hit(r) }));
    }
    for (const item of results) {
      const n = store.getNode(item.nodeId);
      item.visibleNodeId = n && _present(n.mergedInto) ? n.mergedInto : item.nodeId;
    }
    this.queryNameResults = byName;
    this.queryNoteResults = byNote;
    this.nameHighlights = new Map(results.filter((r) => r.nameHit).map((r) => [r.nodeId, { start: r.nameHit.matchIndex, length: r.nameHit.matchLength }]));
    this.noteHighlights = new Set(results.filter((r) => r.noteHit).map((r) => r.nodeId));
    this.requestRender();
    return { emptyInput: false, results };
  },

  clearQueryHighlights() {
    this.queryNameResults = [];
    this.queryNoteResults = [];
    this.nameHighlights = new Map();
    this.noteHighlights = new Set();
    this.requestRender();
  },

  focusOnNode(id) {
    if (!this.graphStore.getNode(id)) return;
    this.focusOnNodeNoPulse(id);
    this._pulseHighlightNode(id);
  },

  focusOnNodeNoPulse(id) {
    const n = this.graphStore.getNode(id);
    if (n) this._centerViewOn(n.x, n.y);
  },

  // 某方向上最近的满足条件的节点：|dx| + 2.5|dy| 最小；平分时 y 小者、x 大者、id 文本小者
  _findNearestNodeFrom(currentNodeId, direction, predicate) {
    const store = this.graphStore;
    const cur = store.getNode(currentNodeId);
    if (!cur) return null;
    const left = direction === 'left';
    let best = null;
    let bestScore = Infinity;
    for (const n of store.nodes) {
      if (n === cur || _present(n.mergedInto) || !predicate(n)) continue;
      const dx = n.x - cur.x;
      const dy = n.y - cur.y;
      const ok = left ? dx < 0 || (dx === 0 && dy < 0) : dx > 0 || (dx === 0 && dy > 0);
      if (!ok) continue;
      const score = Math.abs(dx) + 2.5 * Math.abs(dy);
      if (score < bestScore || (score === bestScore && best && (n.y < best.y || (n.y === best.y && (n.x > best.x ||
        (n.x === best.x && String(n.id) < String(best.id))))))) {
        best = n;
        bestScore = score;
      }
    }
    return best ? best.id : null;
  },

  _findNearestImageNodeFrom(currentNodeId, direction) {
    return this._findNearestNodeFrom(currentNodeId, direction, (n) => typeof n.imagePath === 'string' && n.imagePath !== '');
  },

  _findNearestNoteNodeFrom(currentNodeId, direction) {
    return this._findNearestNodeFrom(currentNodeId, direction, (n) => typeof n.note === 'string' && n.note.trim() !== '');
  },

  getNodeText(id) {
    const n = this.graphStore.getNode(id);
    return n ? n.text : '';
  },

  getNodeNote(id) {
    const n = this.graphStore.getNode(id);
    return n && typeof n.note === 'string' ? n.note : '';
  },

  getNodeNoteData(id) {
    const n = this.graphStore.getNode(id);
    return {
      note: n && typeof n.note === 'string' ? n.note : '',
      noteFormat: (n && n.noteFormat) || 'txt',
      noteAlign: (n && n.noteAlign) || 'left',
    };
  },

  getNodeColor(id) {
    const n = this.graphStore.getNode(id);
    if (n && typeof n.color === 'string' && n.color !== '') return n.color;
    const theme = this.viewState && this.viewState.nodeColor;
    return typeof theme === 'string' ? theme : '';
  },

  showNodeTooltip(nodeId, clientX, clientY) {
    this.uiEvents.emit('tooltip:show', { nodeId, x: clientX, y: clientY });
  },

  hideNodeTooltip() {
    this.uiEvents.emit('tooltip:hide');
  },

  getMoveTargets() {
    return this.moveTargetManager.getAll();
  },

  setMoveTargetForNode(nodeId, key) {
    const n = this.graphStore.getNode(nodeId);
    if (!n) return false;
    this.moveTargetManager.setTarget(String(key), { nodeId: n.id, nodeName: n.text, x: n.x, y: n.y });
    this._moveTargetsChanged();
    return true;
  },

  setMoveTargetFromSelection(key) {
    const store = this.graphStore;
    const vs = this.viewState || {};
    const selected = this._selectedNodeIds();
    let id = null;
    if (_present(this.lastSelectedNodeId) && store.getNode(this.lastSelectedNodeId)) id = this.lastSelectedNodeId;
    else if (_present(vs.activeNodeId) && store.getNode(vs.activeNodeId)) id = vs.activeNodeId;
    else if (selected.length === 1 && store.getNode(selected[0])) id = selected[0];
    if (id === null) {
      this._notify('请先选中一个节点，再按 Ctrl+数字 指定视角目标');
      return;
    }
    this.setMoveTargetForNode(id, key);
    const name = store.getNode(id).text || '未命名节点';
    this._notify(`已把「${name}」设为视角目标 ${key}`);
  },

  clearMoveTargetsOfNode(nodeId) {
    const keys = this.moveTargetManager.getAll().filter((t) => t.nodeId === nodeId);
    if (keys.length === 0) return;
    this.moveTargetManager.removeByNodeId(nodeId);
    this._moveTargetsChanged();
  },

  moveToTarget(key) {
    const t = this.moveTargetManager.getTarget(String(key));
    if (!t) return;
    const n = this.graphStore.getNode(t.nodeId);
    if (!n) {
      this.moveTargetManager.removeTarget(String(key));
      this._moveTargetsChanged();
      return;
    }
    this._centerViewOn(n.x, n.y);
  },

  clearMoveTarget(key) {
    this.moveTargetManager.removeTarget(String(key));
    this._moveTargetsChanged();
  },
};

// ---------------------------------------------------------------------------
// 待放节点与连线编辑：跟随指针的预览节点、按点选顺序连线、插入连线、连线、删除、分隔线
// 每个改图的操作恰好一步撤销；什么都不改的不记。
// ---------------------------------------------------------------------------

const AppPendingAndConnections = {
  startPendingNode(data) {
    const last = this.interaction && this.interaction._lastWorldPos;
    const at = last || this.getViewportCenterWorld() || { x: 0, y: 0 };
    const d = _isObj(data) ? data : {};
    const keep = { text: d.text, note: d.note, noteFormat: d.noteFormat };
    if (d.imageAspect !== undefined) keep.imageAspect = d.imageAspect;
    this._pendingNode = { data: keep, x: at.x, y: at.y };
    this._notify('移动鼠标选位置，左键放置；ESC / 右键取消');
    this._pushStateSnapshot();
    this.requestRender();
  },

  movePendingNode(pos) {
    if (!this._pendingNode || !pos) return;
    this._pendingNode.x = pos.x;
    this._pendingNode.y = pos.y;
    this.requestRender();
  },

  placePendingNode(pos) {
    const p = this._pendingNode;
    if (!p) return;
    this._pendingNode = null;
    const at = pos && _finite(pos.x) && _finite(pos.y) ? pos : { x: p.x, y: p.y };
    const node = this.createNodeAt(at, p.data);
    if (node) {
      this.selectNodeOnly(node.id);
      this.startEditing(node.id);
    }
    this._pushStateSnapshot();
    this.requestRender();
  },

  cancelPendingNode() {
    if (!this._pendingNode) return;
    this._pendingNode = null;
    this._notify('已取消放置');
    this._pushStateSnapshot();
    this.requestRender();
  },

  _startConnecting(nodeId, pos) {
    this.connectingMode = true;
    this.connectingStartId = nodeId;
    this._connectTempTo = pos ? { x: pos.x, y: pos.y } : null;
    this._pushStateSnapshot();
    this.requestRender();
  },

  _stopConnecting() {
    if (!this.connectingMode && !_present(this.connectingStartId)) return;
    this.connectingMode = false;
    this.connectingStartId = null;
    this._connectTempTo = null;
    this._pushStateSnapshot();
    this.requestRender();
  },

  // Ctrl+J：按 Shift 点选的先后把节点连成一串
  connectSelectedInOrder() {
    const store = this.graphStore;
    if (this._selectionOrder.length < 2) return;
    const ids = this._selectionOrder.filter((id) => store.getNode(id));
    if (ids.length < 2) return;
    const fresh = [];
    for (let i = 0; i + 1 < ids.length; i++) if (!store.findConnectionByPair(ids[i], ids[i + 1])) fresh.push([ids[i], ids[i + 1]]);
    this._selectionOrder = [];
    if (fresh.length > 0) {
      this.historyManager.push(this.snapshot());
      store.beginBatch();
      for (const [a, b] of fresh) store.addConnection(a, b);
      store.endBatch();
    }
    this._syncDerivedConnectionSelection();
    this._pushStateSnapshot();
    this.requestRender();
  },

  // 把节点插进连线：nodeId 为 null 时在 pos（没有时在起点）新建一个；snapshot 是撤销点（拖动前的图）
  insertNodeIntoConnection(connectionId, nodeId, pos, snapshot) {
    const fail = { newNode: null, success: false };
    const store = this.graphStore;
    const conn = store.getConnection(connectionId);
    if (!conn) return fail;
    let node = null;
    if (_present(nodeId)) {
      node = store.getNode(nodeId);
      if (!node || node.id === conn.from.id || node.id === conn.to.id) return fail;
    }
    this.historyManager.push(snapshot || this.snapshot());
    const fromId = conn.from.id;
    const toId = conn.to.id;
    store.beginBatch();
    store.removeConnection(conn.id);
    if (node) {
      // 拖过来的节点位置是原地改的：在同一批里记下它，日志重放才有这次移动
      store.recordUpdate({ type: 'updateNode', id: node.id, x: node.x, y: node.y });
      this.moveTargetManager.updateTargetPosition(node.id, node.x, node.y);
    } else {
      const at = pos && _finite(pos.x) && _finite(pos.y) ? pos : { x: conn.from.x, y: conn.from.y };
      node = store.addNode({ x: at.x, y: at.y });
    }
    store.addConnection(fromId, node.id);
    store.addConnection(node.id, toId);
    store.endBatch();
    this._syncDerivedConnectionSelection();
    this._pushStateSnapshot();
    this.requestRender();
    return { newNode: node, success: true };
  },

  // 连两个节点；已经连着、同一个节点或节点不在时什么都不改，也不记撤销
  connectNodes(fromId, toId) {
    const store = this.graphStore;
    const a = store.getNode(fromId);
    const b = store.getNode(toId);
    if (!a || !b || a === b || store.findConnectionByPair(fromId, toId)) {
      this.requestRender();
      return null;
    }
    this.historyManager.push(this.snapshot());
    const conn = store.addConnection(fromId, toId);
    this._syncDerivedConnectionSelection();
    this._pushStateSnapshot();
    this.requestRender();
    return conn;
  },

  deleteNode(nodeId) {
    const store = this.graphStore;
    const node = store.getNode(nodeId);
    if (!node) return;
    const members = node.mergedData ? (node.mergedData.members || []).filter(Boolean).map((m) => m.id) : [];
    this.historyManager.push(this.snapshot());
    if (this.optionsNodeId === nodeId) this.optionsNodeId = null;
    this.uiEvents.emit('options:hide');
    store.removeNode(nodeId);
    const gone = new Set([nodeId, ...members]);
    this._selectionOrder = this._selectionOrder.filter((id) => !gone.has(id));
    if (gone.has(this.lastSelectedNodeId)) this.lastSelectedNodeId = null;
    const vs = this.viewState || {};
    const changes = { selectedNodeIds: new Set(Array.from(_asSet(vs.selectedNodeIds)).filter((id) => !gone.has(id))) };
    if (gone.has(vs.activeNodeId)) changes.activeNodeId = null;
    if (gone.has(vs.hoveredNodeId)) changes.hoveredNodeId = null;
    this.updateView(changes);
    this._pruneSelection();
    let dropped = false;
    for (const id of gone) {
      const before = this.moveTargetManager.getAll().length;
      this.moveTargetManager.removeByNodeId(id);
      if (this.moveTargetManager.getAll().length !== before) dropped = true;
    }
    if (dropped) this._moveTargetsChanged();
    this._pushStateSnapshot();
    this.requestRender();
  },

  deleteConnection(connectionId) {
    const store = this.graphStore;
    const conn = store.getConnection(connectionId);
    if (!conn) return;
    const key = connectionKeyOf(conn.from.id, conn.to.id);
    this.historyManager.push(this.snapshot());
    store.removeConnection(connectionId);
    const keys = _asSet(this.viewState && this.viewState.selectedConnectionKeys);
    if (keys.has(key)) this.updateView({ selectedConnectionKeys: new Set(Array.from(keys).filter((k) => k !== key)) });
    if (this.optionsConnectionId === connectionId) this.optionsConnectionId = null;
    this._pushStateSnapshot();
    this.requestRender();
  },

  toggleSeparator(connectionId) {
    if (!this.graphStore.getConnection(connectionId)) return;
    this.historyManager.push(this.snapshot());
    this.graphStore.toggleSeparator(connectionId);
    this._doAutoSave();
    this.requestRender();
    this._pushStateSnapshot();
  },

  handleConnectionOptionAction(action) {
    const id = this.optionsConnectionId;
    if (action === 'delete') {
      if (_present(id)) this.deleteConnection(id);
      this.uiEvents.emit('connectionOptions:hide');
    } else if (action === 'toggleSeparator') {
      if (_present(id)) this.toggleSeparator(id);
    }
    this.requestRender();
  },
};

// ---------------------------------------------------------------------------
// 画布动作：按键匹配到的动作 id → 控制器方法。动作表（_actionHandlers）里有的优先；
// 后来的子系统提供的方法在的时候才调用。
// ---------------------------------------------------------------------------

const EDITING_ACTIONS = Object.freeze({
  deleteSelected: (app) => app.deleteSelectedHoverFirst(),
  undo: (app) => app.undo(),
  redo: (app) => app.redo(),
  save: (app) => (app._editBlueprintId ? app.saveBlueprintGraph() : app.saveToDisk()),
  toggleQuery: (app) => app.toggleQueryPanel(),
  toggleImageHidden: (app) => app._optionalStep('setSelectedImagesVisible', false),
  toggleImageVisible: (app) => app._optionalStep('setSelectedImagesVisible', true),
  openNote: (app) => app.openNoteByShortcut(),
  openOptions: (app) => app.openOptionsByShortcut(),
  openRename: (app) => app._handleOpenRename(),
  focusSelectedCenter: (app) => app.focusSelectedCenter(),
  selectAllConnected: (app) => app.selectAllConnected(),
  selectLayerAdd: (app) => app.selectLayerAdd(),
  selectAllNodes: (app) => app.selectAllNodes(),
  connectSelectedInOrder: (app) => app.connectSelectedInOrder(),
  batchConnect: (app) => app._handleBatchConnect(),
  batchDisconnect: (app) => app._handleBatchDisconnect(),
  generateProgramSummary: (app) => app.generateProgramSummary(),
  togglePin: (app) => app.setNodesPinned(app._hoverFirst(app._selectedNodeIds()), true),
  unpin: (app) => app.setNodesPinned(app._hoverFirst(app._selectedNodeIds()), false),
  batchColor: (app) => {
    if (app._selectedNodeIds().length > 0) app.uiEvents.emit('colors:batch');
  },
  arrangeColumns: (app) => app._optionalStep('arrangeSelectedToColumns'),
  alignColumn: (app) => app._optionalStep('alignSelectedToColumn'),
  selectColumn: (app) => app._optionalStep('selectColumn'),
  arrangeRows: (app) => app._optionalStep('arrangeSelectedToRows'),
  alignRow: (app) => app._optionalStep('alignSelectedToRow'),
  selectRow: (app) => app._optionalStep('selectRow'),
  arrangeSelected: (app) => app._optionalStep('autoArrange', 'selected', app._selectedNodeIds()),
  arrangeAll: (app) => app._optionalStep('autoArrange', 'full'),
  toggleDrag: (app) => app._optionalStep('toggleDrag'),
  rotate: (app) => app.startTransform('rotate'),
  scale: (app) => app.startTransform('scale'),
  copySelected: (app) => app._optionalStep('copyToClipboard'),
  pasteClipboard: (app) => app._optionalStep('pasteClipboardAtCursor'),
  copyNote: (app) => app._optionalStep('copyNoteToClipboard'),
  pasteNote: (app) => app._optionalStep('pasteNoteToTarget'),
  copyNodeContent: (app) => app._optionalStep('copyNodeContent'),
  exportNodeFiles: (app) => app._optionalStep('exportSelectedNodes'),
  mergeNodes: (app) => app._optionalStep('mergeSelectedNodes'),
  unmergeFull: (app) => app._optionalStep('unmergeSelectedFull'),
  openSettings: (app) => app._uiCall('openSettingsPanel'),
  translate: (app) => app._optionalStep('translateBegin', false),
  translateAndReplace: (app) => app._optionalStep('translateBegin', true),
  openBlueprintSave: (app) => app._uiCall('openBlueprintSaveModal'),
  imageViewerNext: (app) => app._uiCall('switchImageViewerImage', 'right'),
  imageViewerPrev: (app) => app._uiCall('switchImageViewerImage', 'left'),
  ...Object.fromEntries('0123456789'.split('').map((d) => [`moveTarget${d}`, (app) => app.moveToTarget(d)])),
});

const AppCanvasActions = {
  _runAction(actionId, event) {
    const custom = this._actionHandlers && this._actionHandlers[actionId];
    let r;
    if (typeof custom === 'function') r = custom.call(this, event);
    else if (EDITING_ACTIONS[actionId]) r = EDITING_ACTIONS[actionId](this, event);
    if (r && typeof r.catch === 'function') r.catch((err) => Logger.warn(`[动作] ${actionId} 失败:`, err));
    return r;
  },
};

Object.assign(AppController.prototype, AppViewSelection, AppNodeEditing, AppQueryAndTargets, AppPendingAndConnections,
  AppCanvasActions);

// 领域层：图仓库 GraphStore（唯一能改图的地方）、撤销历史、查找与移动目标。
// 依赖 kestova-core.js、kestova-graph-utils.js 与 kestova-serializer.js。
'use strict';

// ---------------------------------------------------------------------------
// 图仓库：主窗口内存中的图，唯一能改图的地方。每个原子操作记一条操作记录并发出 "change"。
// ---------------------------------------------------------------------------

const _idOf = (v) => (v !== null && typeof v === 'object' ? v.id : v);

function connectionKeyOf(idA, idB) {
  const a = _idOf(idA);
  const b = _idOf(idB);
  return a <= b ? `${a}_${b}` : `${b}_${a}`;
}

// 原地保留 keep(x) 为真的元素，数组对象本身不变（监听者拿着的是同一个数组）。
function _compactInPlace(arr, keep) {
  let w = 0;
  for (let r = 0; r < arr.length; r++) {
    const v = arr[r];
    if (keep(v)) arr[w++] = v;
  }
  arr.length = w;
}

class GraphStore extends EventEmitter {
  constructor(sizeConfig) {
    super();
    this.nodes = [];
    this.connections = [];
    this.quickCaptureSlots = [null, null, null, null];
    this.operationLog = [];
    this.sizeConfig = { autoSizeEnabled: false, nodeSize: 80, sizeMultiplier: 5, maxRadius: 150, animationSpeed: 0.1 };
    if (_isObj(sizeConfig)) Object.assign(this.sizeConfig, sizeConfig);
    this._batchDepth = 0;
    this._batchOps = [];
    // 索引：id → 节点、id → 连线、节点 id → (另一端 id → 连线)
    this._nodeById = new Map();
    this._connById = new Map();
    this._adj = new Map();
    this._removing = new Set();
    this._replaying = false;
  }

  // ----- 记录与事件

  _log(record) {
    record.ts = Date.now();
    if (this._batchDepth > 0) this._batchOps.push(record);
    else this.operationLog.push(record);
  }

  // replaceState 与批次的总记录不进打开的批次。
  _logDirect(record) {
    record.ts = Date.now();
    this.operationLog.push(record);
  }

  _emitChange() {
    if (this._replaying) return;
    this.emit('change', { nodes: this.nodes, connections: this.connections });
  }

  // ----- 索引维护（不记录、不发事件）

  _freshNodeId() {
    let id = IdGenerator.next();
    while (this._nodeById.has(id)) id = IdGenerator.next();
    return id;
  }

  _freshConnectionId() {
    let id = IdGenerator.next();
    while (this._connById.has(id)) id = IdGenerator.next();
    return id;
  }

  // 记录里带来的连线 id 没被占用就沿用，否则给新的。
  _connectionIdFor(id) {
    return _present(id) && !this._connById.has(id) ? id : this._freshConnectionId();
  }

  _indexNode(node) {
    this.nodes.push(node);
    this._nodeById.set(node.id, node);
    this._adj.set(node.id, new Map());
  }

  _canLink(a, b) {
    return Boolean(a && b && a !== b && !this._adj.get(a.id).has(b.id));
  }

  _link(a, b, separator, id) {
    const conn = { id, from: a, to: b, separator: Boolean(separator) };
    this.connections.push(conn);
    this._connById.set(id, conn);
    this._adj.get(a.id).set(b.id, conn);
    this._adj.get(b.id).set(a.id, conn);
    return conn;
  }

  _unindexConnection(conn) {
    this._connById.delete(conn.id);
    const fa = this._adj.get(conn.from.id);
    if (fa) fa.delete(conn.to.id);
    const ta = this._adj.get(conn.to.id);
    if (ta) ta.delete(conn.from.id);
  }

  _unlink(conn) {
    this._unindexConnection(conn);
    const i = this.connections.indexOf(conn);
    if (i >= 0) this.connections.splice(i, 1);
  }

  _unlinkMany(conns) {
    if (conns.size === 0) return;
    if (conns.size <= 4) {
      for (const c of conns) this._unlink(c);
      return;
    }
    for (const c of conns) this._unindexConnection(c);
    _compactInPlace(this.connections, (c) => !conns.has(c));
  }

  // 去掉一组节点及其连线、槽位；返回受影响的邻居。
  _removeNodesRaw(nodeSet) {
    const conns = new Set();
    const neighbours = new Set();
    for (const n of nodeSet) {
      const adj = this._adj.get(n.id);
      if (!adj) continue;
      for (const c of adj.values()) {
        conns.add(c);
        neighbours.add(c.from === n ? c.to : c.from);
      }
    }
    this._unlinkMany(conns);
    for (const n of nodeSet) {
      this._nodeById.delete(n.id);
      this._adj.delete(n.id);
      this._dropQuickCaptureSlotOfNode(n.id);
      neighbours.delete(n);
    }
    if (nodeSet.size === 1) {
      const [only] = nodeSet;
      const i = this.nodes.indexOf(only);
      if (i >= 0) this.nodes.splice(i, 1);
    } else {
      _compactInPlace(this.nodes, (n) => !nodeSet.has(n));
    }
    return neighbours;
  }

  _refreshTargets(...nodes) {
    if (!this.sizeConfig.autoSizeEnabled) return;
    for (const n of nodes) if (n) n.targetRadius = this.calculateTargetRadius(n);
  }

  _defaultRadius() {
    const size = _isNum(this.sizeConfig.nodeSize) ? this.sizeConfig.nodeSize : 80;
    return size / 2;
  }

  // ----- 节点与连线

  // 数据里的 id 已被占用时拒绝（返回 null，不记录），同一 id 不会出现两个节点。
  addNode(data) {
    const d = _isObj(data) ? data : {};
    if (_present(d.id) && this._nodeById.has(d.id)) return null;
    const id = _present(d.id) ? d.id : this._freshNodeId();
    const node = _buildNodeRecord(d, {
      id,
      radiusMode: 'add',
      defaultRadius: this._defaultRadius(),
      defaultColor: this.sizeConfig.nodeColor,
    });
    node.targetRadius = node.radius;
    this._indexNode(node);
    this._log({ type: 'addNode', node });
    this._emitChange();
    return node;
  }

  removeNode(id) {
    let node = this._nodeById.get(id);
    if (!node || this._removing.has(id)) return false;
    if (node.mergedData) {
      this._removing.add(id);
      try {
        this.beginBatch();
        for (const m of node.mergedData.members || []) {
          if (m && m.id !== id && this._nodeById.has(m.id)) this.removeNode(m.id);
        }
        this.endBatch();
      } finally {
        this._removing.delete(id);
      }
      node = this._nodeById.get(id);
      if (!node) return false;
    }
    const neighbours = this._removeNodesRaw(new Set([node]));
    this._refreshTargets(...neighbours);
    this._log({ type: 'removeNode', id: node.id });
    this._emitChange();
    return true;
  }

  addConnection(fromId, toId) {
    const a = this._nodeById.get(fromId);
    const b = this._nodeById.get(toId);
    if (!this._canLink(a, b)) return null;
    const conn = this._link(a, b, false, this._freshConnectionId());
    this._refreshTargets(a, b);
    // 记录带上连线 id：重放时沿用，之后的删除与分隔线切换才能对上
    this._log({ type: 'addConnection', fromId: a.id, toId: b.id, id: conn.id });
    this._emitChange();
    return conn;
  }

  removeConnection(id) {
    const conn = this._connById.get(id);
    if (!conn) return false;
    this._unlink(conn);
    this._refreshTargets(conn.from, conn.to);
    this._log({ type: 'removeConnection', id: conn.id });
    this._emitChange();
    return true;
  }

  toggleSeparator(id) {
    const conn = this._connById.get(id);
    if (!conn) return false;
    conn.separator = !conn.separator;
    this._refreshTargets(conn.from, conn.to);
    this._log({ type: 'toggleSeparator', id: conn.id, separator: conn.separator });
    this._emitChange();
    return true;
  }

  _updateNode(id, fields) {
    const node = this._nodeById.get(id);
    if (!node) return false;
    Object.assign(node, fields);
    this._log({ type: 'updateNode', id: node.id, ...fields });
    this._emitChange();
    return true;
  }

  updateNodePosition(id, x, y) {
    return this._updateNode(id, { x, y });
  }

  updateNodeText(id, text) {
    return this._updateNode(id, { text });
  }

  updateNodeNote(id, note) {
    return this._updateNode(id, { note });
  }

  updateNodeNoteFormat(id, format) {
    const node = this._nodeById.get(id);
    const noteFormat = format === 'md' ? 'md' : 'txt';
    if (!node || node.noteFormat === noteFormat) return false;
    return this._updateNode(id, { noteFormat });
  }

  updateNodeColor(id, color) {
    return this._updateNode(id, { color });
  }

  updateNodeLink(id, link) {
    return this._updateNode(id, { link: link || null });
  }

  setNodePinned(id, value) {
    return this._updateNode(id, { pinned: Boolean(value) });
  }

  setImageVisible(id, visible) {
    const node = this._nodeById.get(id);
    if (!node || !node.imagePath) return false;
    return this._updateNode(id, { imageVisible: Boolean(visible) });
  }

  setImagePaths(id, paths) {
    const p = _isObj(paths) ? paths : {};
    return this._updateNode(id, {
      imagePath: p.imagePath ?? null,
      imageOriginalPath: p.imageOriginalPath ?? null,
      imageAspect: normalizeImageAspect(p.imageAspect),
    });
  }

  // 调用方已原地改过节点字段（拖动结束、整理、笔记提交），这里只补一条记录；不发事件。
  recordUpdate(op) {
    if (!_isObj(op) || typeof op.type !== 'string') return;
    const record = { ...op };
    delete record.ts;
    this._log(record);
  }

  // ----- 快速记录槽位

  setQuickCaptureSlot(slot, nodeId) {
    if (!Number.isInteger(slot) || slot < 0 || slot > 3) return { ok: false, reason: 'slot' };
    const id = _present(nodeId) ? nodeId : null;
    if (id !== null && !this._nodeById.has(id)) return { ok: false, reason: 'no-node' };
    const prevId = this.quickCaptureSlots[slot];
    if (prevId === id) return { ok: true, unchanged: true };
    this.beginBatch();
    this._applyQuickCaptureSlot(slot, id);
    this._log({ type: 'setQuickCaptureSlot', slot, nodeId: id, prevId });
    this.endBatch();
    return { ok: true, displacedNodeId: prevId };
  }

  // 与日志重放共用：先把该节点从别的槽里清掉，再写进这个槽。
  _applyQuickCaptureSlot(slot, nodeId) {
    if (!Number.isInteger(slot) || slot < 0 || slot > 3) return;
    const id = _present(nodeId) ? nodeId : null;
    if (id !== null && !this._nodeById.has(id)) return;
    if (id !== null) {
      for (let i = 0; i < 4; i++) if (i !== slot && this.quickCaptureSlots[i] === id) this.quickCaptureSlots[i] = null;
    }
    this.quickCaptureSlots[slot] = id;
  }

  _dropQuickCaptureSlotOfNode(id) {
    for (let i = 0; i < 4; i++) if (this.quickCaptureSlots[i] === id) this.quickCaptureSlots[i] = null;
  }

  // ----- 合并与展开

  mergeNodes(ids, mergeNodeId) {
    const M = this._nodeById.get(mergeNodeId);
    const incoming = [];
    if (M && !_present(M.mergedInto)) {
      const seen = new Set();
      for (const id of Array.isArray(ids) ? ids : []) {
        if (seen.has(id)) continue;
        seen.add(id);
        const n = this._nodeById.get(id);
        if (!n || n === M || n.mergedData || _present(n.mergedInto)) continue;
        incoming.push(n);
      }
    }
    if (incoming.length === 0) return { ok: false, reason: 'invalid' };

    const prev = M.mergedData ? normalizeMergedData(M.mergedData) : null;
    const members = prev ? prev.members : [];
    for (const n of incoming) members.push({ id: n.id, dx: n.x - M.x, dy: n.y - M.y });
    const memberIds = new Set(members.map((m) => m.id));
    const internalConnections = prev ? prev.internalConnections : [];
    const externalLinks = prev ? prev.externalLinks : [];
    const preExistingExternalIds = prev ? prev.preExistingExternalIds : [];
    for (const c of this.connections) {
      const f = c.from.id;
      const t = c.to.id;
      const fm = memberIds.has(f);
      const tm = memberIds.has(t);
      const record = { from: f, to: t, separator: c.separator, id: c.id };
      if (fm && tm) {
        internalConnections.push(record);
      } else if (fm || tm) {
        const member = fm ? f : t;
        const other = fm ? t : f;
        if (other === M.id) internalConnections.push(record);
        else externalLinks.push({ memberId: member, externalId: other, connection: record });
      } else if (!prev && (f === M.id || t === M.id)) {
        preExistingExternalIds.push(f === M.id ? t : f);
      }
    }
    const payload = { nodeId: M.id, members, internalConnections, externalLinks, preExistingExternalIds };
    this.beginBatch();
    this._applyMerge(payload);
    this._log({ type: 'mergeNodes', ...payload });
    this.endBatch();
    return { ok: true, mergeNodeId: M.id, memberIds: incoming.map((n) => n.id) };
  }

  // 与日志重放共用：按载荷合并，不重新推算。成员到外部节点 X 的连线换成 M–X
  // （沿用被换掉那条的 id，重放得到同样的 id），M 与 X 已相连时保留原有连线。
  _applyMerge(payload) {
    if (!_isObj(payload)) return;
    const M = this._nodeById.get(payload.nodeId);
    if (!M || !Array.isArray(payload.members)) return;
    const memberIds = new Set();
    for (const m of payload.members) if (_isObj(m) && _present(m.id) && m.id !== M.id) memberIds.add(m.id);

    const removed = new Set();
    const replacements = [];
    for (const c of this.connections) {
      const fm = memberIds.has(c.from.id);
      const tm = memberIds.has(c.to.id);
      if (!fm && !tm) continue;
      removed.add(c);
      if (fm && tm) continue;
      const other = fm ? c.to : c.from;
      if (other !== M) replacements.push([other, c.separator, c.id]);
    }
    this._unlinkMany(removed);
    for (const [X, separator, oldId] of replacements) {
      if (this._canLink(M, X)) this._link(M, X, separator, this._connectionIdFor(oldId));
    }

    for (const id of memberIds) {
      const n = this._nodeById.get(id);
      if (n) n.mergedInto = M.id;
    }
    M.mergedData = normalizeMergedData(payload);

    const seen = new Set();
    for (let i = 0; i < 4; i++) {
      let id = this.quickCaptureSlots[i];
      if (memberIds.has(id)) id = M.id;
      if (id !== null && seen.has(id)) id = null;
      if (id !== null) seen.add(id);
      this.quickCaptureSlots[i] = id;
    }
    if (this.sizeConfig.autoSizeEnabled) this.recalculateRadii();
  }

  unmergeNode(id) {
    const M = this._nodeById.get(id);
    if (!M || !M.mergedData) return { ok: false, reason: 'not-merged' };
    this.beginBatch();
    this._applyUnmerge({ nodeId: M.id });
    this._log({ type: 'unmergeNode', nodeId: M.id });
    this.endBatch();
    return { ok: true };
  }

  // 与日志重放共用。成员回到 M 当前位置加偏移；合并期间被删的成员不再回来；
  // 用户删掉的 M–X 意味着放弃了那条线，对应的成员–X 不恢复。
  _applyUnmerge(arg) {
    const M = this._nodeById.get(_isObj(arg) ? arg.nodeId : arg);
    if (!M || !M.mergedData) return;
    const data = normalizeMergedData(M.mergedData);
    for (const m of data.members) {
      const n = this._nodeById.get(m.id);
      if (!n || n === M) continue;
      n.mergedInto = null;
      n.x = M.x + m.dx;
      n.y = M.y + m.dy;
    }
    const mAdj = this._adj.get(M.id);
    const memberIds = new Set(data.members.map((m) => m.id));
    // 追加合并时，先前的外部节点可能后来也成了成员：那条线直接按成员–成员恢复，
    // 合并时替它站着的 M–X（沿用同一 id）不再恢复。
    const absorbed = data.externalLinks.filter((l) => memberIds.has(l.externalId));
    const standIns = new Set(absorbed.map((l) => l.connection.id).filter(_present));
    const existed = new Map();
    for (const l of data.externalLinks) {
      if (!memberIds.has(l.externalId) && !existed.has(l.externalId)) existed.set(l.externalId, mAdj.has(l.externalId));
    }
    // 先去掉合并时才有的 M–X（X 不在合并前的外部节点里），腾出它们占用的 id
    const pre = new Set(data.preExistingExternalIds);
    for (const [X, was] of existed) {
      if (was && !pre.has(X)) {
        const c = mAdj.get(X);
        if (c) this._unlink(c);
      }
    }
    for (const c of data.internalConnections) {
      if (_present(c.id) && standIns.has(c.id)) continue;
      const a = this._nodeById.get(c.from);
      const b = this._nodeById.get(c.to);
      if (this._canLink(a, b)) this._link(a, b, c.separator, this._connectionIdFor(c.id));
    }
    for (const l of data.externalLinks) {
      if (!memberIds.has(l.externalId) && !existed.get(l.externalId)) continue;
      const c = l.connection;
      const sameEnds = (c.from === l.memberId && c.to === l.externalId) || (c.from === l.externalId && c.to === l.memberId);
      const a = this._nodeById.get(sameEnds ? c.from : l.memberId);
      const b = this._nodeById.get(sameEnds ? c.to : l.externalId);
      if (this._canLink(a, b)) this._link(a, b, Boolean(c.separator), this._connectionIdFor(c.id));
    }
    M.mergedData = null;
    if (this.sizeConfig.autoSizeEnabled) this.recalculateRadii();
  }

  // ----- 整图替换

  // 载入存档、撤销重做、导入、切换存档、进出蓝图编辑时用。自环、重复的节点对不进图；
  // 重复的节点 id 或连线 id 换成新 id（内容不丢）。打开的批次里此前收集的记录说的是被换掉的图，
  // 一并丢弃，免得批次结束时把它们记到新图之后。
  replaceState(nodes, connections, options = {}) {
    const opts = _isObj(options) ? options : {};
    this._batchOps = [];
    const nodeRecords = Array.isArray(nodes) ? nodes : [];
    const connRecords = Array.isArray(connections) ? connections : [];
    this.nodes.length = 0;
    this.connections.length = 0;
    this._nodeById.clear();
    this._connById.clear();
    this._adj.clear();
    for (const r of nodeRecords) {
      if (!_isObj(r)) continue;
      const id = _present(r.id) && !this._nodeById.has(r.id) ? r.id : this._freshNodeId();
      const node = _buildNodeRecord(r, { id });
      node.targetRadius = node.radius;
      this._indexNode(node);
    }
    for (const c of connRecords) {
      if (!_isObj(c)) continue;
      const a = this._nodeById.get(_idOf(c.from));
      const b = this._nodeById.get(_idOf(c.to));
      if (!this._canLink(a, b)) continue;
      this._link(a, b, Boolean(c.separator), this._connectionIdFor(c.id));
    }
    const slots = normalizeQuickCaptureSlots(opts.quickCaptureSlots, this._nodeById);
    for (let i = 0; i < 4; i++) this.quickCaptureSlots[i] = slots[i];
    if (!opts.silent) {
      this._logDirect({
        type: 'replaceState',
        nodes: nodeRecords.map((r) => (_isObj(r) ? { ...r } : r)),
        connections: connRecords.map((c) => (_isObj(c) ? { ...c } : c)),
        quickCaptureSlots: slots.slice(),
      });
    }
    this._emitChange();
  }

  // ----- 批次

  // 批次打开着：其中每一步的 "change" 之后还会有批次结束时的那一次
  get inBatch() {
    return this._batchDepth > 0;
  }

  beginBatch() {
    this._batchDepth++;
  }

  endBatch() {
    if (this._batchDepth > 0) this._batchDepth--;
    if (this._batchDepth === 0 && this._batchOps.length > 0) {
      const ops = this._batchOps;
      this._batchOps = [];
      this._logDirect({ type: 'batch', ops });
    }
    this._emitChange();
  }

  // 多步改动中途失败时用：撤掉批次里加的节点和连线。其余改动（字段更新、删除、合并）
  // 留在内存里，它们的记录作为一条 "batch" 照常记下，所以内存与日志一致；
  // 指向被撤节点或连线的记录随之丢掉。没有打开的批次时返回 false。
  rollbackBatch() {
    if (this._batchDepth === 0) return false;
    const ops = this._batchOps;
    this._batchOps = [];
    this._batchDepth = 0;

    const revertedNodeIds = new Set();
    const revertedConnIds = new Set();
    const conns = new Set();
    for (let i = ops.length - 1; i >= 0; i--) {
      const op = ops[i];
      if (op.type === 'addNode' && op.node) {
        revertedNodeIds.add(op.node.id);
      } else if (op.type === 'addConnection') {
        const c = _present(op.id) ? this._connById.get(op.id) : this.findConnectionByPair(op.fromId, op.toId);
        if (_present(op.id)) revertedConnIds.add(op.id);
        if (c) {
          conns.add(c);
          revertedConnIds.add(c.id);
        }
      }
    }
    const nodeSet = new Set();
    for (const id of revertedNodeIds) {
      const n = this._nodeById.get(id);
      if (n) nodeSet.add(n);
    }
    // 撤掉的节点若已成了合并节点，先展开，别让它的成员永远藏着
    for (const n of nodeSet) if (n.mergedData) this._applyUnmerge({ nodeId: n.id });
    this._unlinkMany(conns);
    for (const c of conns) this._refreshTargets(c.from, c.to);
    const neighbours = this._removeNodesRaw(nodeSet);
    this._refreshTargets(...neighbours);

    const kept = [];
    for (const op of ops) {
      switch (op.type) {
        case 'addNode':
        case 'addConnection':
          continue;
        case 'removeNode':
        case 'updateNode':
          if (revertedNodeIds.has(op.id)) continue;
          break;
        case 'removeConnection':
        case 'toggleSeparator':
          if (revertedConnIds.has(op.id)) continue;
          break;
        case 'mergeNodes':
        case 'unmergeNode':
          if (revertedNodeIds.has(op.nodeId)) continue;
          break;
        case 'setQuickCaptureSlot':
          if (revertedNodeIds.has(op.nodeId)) {
            kept.push({ ...op, nodeId: null });
            continue;
          }
          break;
        default:
          break;
      }
      kept.push(op);
    }
    if (kept.length > 0) this._logDirect({ type: 'batch', ops: kept });
    this._emitChange();
    return true;
  }

  setSizeConfig(partial) {
    if (_isObj(partial)) Object.assign(this.sizeConfig, partial);
  }

  // ----- 记录的取用

  getPendingOperations() {
    return this.operationLog.map((r) => ({ ...r }));
  }

  clearPendingOperations() {
    this.operationLog = [];
  }

  flushLog() {
    const ops = this.getPendingOperations();
    this.operationLog = [];
    return ops;
  }

  drainForWal() {
    return this.flushLog();
  }

  // ----- 日志重放

  // 按顺序把日志里的操作放到当前图上：不再记录，过程中不发事件，最后发一次 "change"。
  // 不是对象的条目跳过；单条操作出错时记下并跳过，其余照常。返回 {applied, failed}。
  applyOperations(ops) {
    const list = Array.isArray(ops) ? ops : [];
    const tally = { applied: 0, failed: 0 };
    if (list.length === 0) return tally;
    _coreLog('info', `WAL 重放 ${list.length} 条操作...`);
    this._replaying = true;
    try {
      for (const op of list) this._replayOne(op, tally);
    } finally {
      this._replaying = false;
    }
    if (this.sizeConfig.autoSizeEnabled) this.recalculateRadii();
    this._emitChange();
    return tally;
  }

  _replayOne(op, tally) {
    if (!_isObj(op)) return;
    const list = (v) => (Array.isArray(v) ? v : []);
    try {
      switch (op.type) {
        case 'addNode':
          this._replayAddNode(op.node);
          break;
        case 'removeNode': {
          const node = this._nodeById.get(op.id);
          if (node) this._refreshTargets(...this._removeNodesRaw(new Set([node])));
          break;
        }
        case 'addConnection': {
          // 记录里有连线 id 时沿用（旧记录没有就给新的），之后的删除与分隔线切换才对得上
          const a = this._nodeById.get(op.fromId);
          const b = this._nodeById.get(op.toId);
          if (this._canLink(a, b)) {
            this._link(a, b, false, this._connectionIdFor(op.id));
            this._refreshTargets(a, b);
          }
          break;
        }
        case 'removeConnection': {
          const conn = this._connById.get(op.id);
          if (conn) {
            this._unlink(conn);
            this._refreshTargets(conn.from, conn.to);
          }
          break;
        }
        case 'toggleSeparator': {
          const conn = this._connById.get(op.id);
          if (conn) conn.separator = Boolean(op.separator);
          break;
        }
        case 'updateNode':
          this._replayUpdate(op);
          break;
        case 'setQuickCaptureSlot':
          this._applyQuickCaptureSlot(op.slot, op.nodeId);
          break;
        case 'mergeNodes':
          this._applyMerge(op);
          break;
        case 'unmergeNode':
          this._applyUnmerge({ nodeId: op.nodeId });
          break;
        case 'replaceState':
          this.replaceState(list(op.nodes), list(op.connections), { silent: true, quickCaptureSlots: op.quickCaptureSlots });
          break;
        case 'batch':
          for (const inner of list(op.ops)) this._replayOne(inner, tally);
          return;
        default:
          _coreLog('warn', '未知操作类型:', op.type);
          return;
      }
      tally.applied++;
    } catch (err) {
      tally.failed++;
      _coreLog('error', `WAL 重放 ${op.type} 失败:`, err);
    }
  }

  _replayAddNode(data) {
    if (!_isObj(data)) return;
    if (_present(data.id) && this._nodeById.has(data.id)) return;
    const node = _buildNodeRecord(data, {
      id: _present(data.id) ? data.id : this._freshNodeId(),
      radiusMode: 'add',
      defaultRadius: this._defaultRadius(),
      defaultColor: this.sizeConfig.nodeColor,
    });
    node.targetRadius = node.radius;
    this._indexNode(node);
  }

  _replayUpdate(op) {
    const node = this._nodeById.get(op.id);
    if (!node) return;
    const has = (k) => Object.prototype.hasOwnProperty.call(op, k);
    for (const k of ['x', 'y', 'text', 'note', 'noteFormat', 'noteAlign', 'color', 'link']) if (has(k)) node[k] = op[k];
    if (has('pinned')) node.pinned = Boolean(op.pinned);
    if (has('imageVisible')) node.imageVisible = Boolean(op.imageVisible);
    for (const k of ['mergedInto', 'imagePath', 'imageOriginalPath']) if (has(k)) node[k] = op[k] ?? null;
    if (has('mergedData')) node.mergedData = normalizeMergedData(op.mergedData);
    if (has('imageAspect')) node.imageAspect = normalizeImageAspect(op.imageAspect);
    if (has('quickCaptureSlot') || has('isQuickCapture')) {
      const n = Number(op.quickCaptureSlot);
      let slot = null;
      if (Number.isInteger(n) && n >= 1 && n <= 4) slot = n - 1;
      else if (op.isQuickCapture === true) slot = 0;
      this._dropQuickCaptureSlotOfNode(node.id);
      if (slot !== null) this._applyQuickCaptureSlot(slot, node.id);
    }
  }

  // ----- 查询

  getNode(id) {
    return this._nodeById.get(id) || null;
  }

  findByHexId(hexId) {
    if (!_present(hexId) || hexId === '') return null;
    for (const n of this.nodes) {
      if (n.hexId !== hexId) continue;
      if (_present(n.mergedInto)) return this._nodeById.get(n.mergedInto) || n;
      return n;
    }
    return null;
  }

  getVisibleNodes() {
    return this.nodes.filter((n) => !_present(n.mergedInto));
  }

  getAdjacentNodes(node) {
    const adj = this._adj.get(_idOf(node));
    if (!adj) return [];
    const out = [];
    for (const [otherId, c] of adj) if (!c.separator) out.push(this._nodeById.get(otherId));
    return out;
  }

  getReachableNodes(startIds) {
    const starts = Array.isArray(startIds) ? startIds : [startIds];
    const reached = new Set();
    const queue = [];
    for (const id of starts) {
      if (this._nodeById.has(id) && !reached.has(id)) {
        reached.add(id);
        queue.push(id);
      }
    }
    for (let head = 0; head < queue.length; head++) {
      for (const [otherId, c] of this._adj.get(queue[head])) {
        if (c.separator || reached.has(otherId)) continue;
        reached.add(otherId);
        queue.push(otherId);
      }
    }
    return reached;
  }

  // 命中测试（世界坐标），后画的先测，跳过隐藏成员；显示图片的节点按图片矩形算。
  getNodeAt(x, y) {
    for (let i = this.nodes.length - 1; i >= 0; i--) {
      const n = this.nodes[i];
      if (_present(n.mergedInto)) continue;
      const rect = getImageNodeRect(n);
      if (rect) {
        if (Math.abs(x - n.x) <= rect.w / 2 && Math.abs(y - n.y) <= rect.h / 2) return n;
      } else if (GeometryUtils.isPointInCircle(x, y, n.x, n.y, n.radius)) {
        return n;
      }
    }
    return null;
  }

  getConnection(id) {
    return this._connById.get(id) || null;
  }

  getConnectionAt(x, y, tolerance = 2) {
    for (const c of this.connections) {
      if (GeometryUtils.isPointOnSegment(x, y, c.from.x, c.from.y, c.to.x, c.to.y, tolerance)) {
        c.isSeparator = c.separator;
        return c;
      }
    }
    return null;
  }

  getConnectionAtPrecise(x, y, tolerance = 2) {
    for (const c of this.connections) {
      if (GeometryUtils.pointToSegmentDistance(x, y, c.from.x, c.from.y, c.to.x, c.to.y) <= tolerance) {
        c.isSeparator = c.separator;
        return c;
      }
    }
    return null;
  }

  getConnectionCount(node) {
    const adj = this._adj.get(_idOf(node));
    if (!adj) return 0;
    let n = 0;
    for (const c of adj.values()) if (!c.separator) n++;
    return n;
  }

  connectionKey(connection) {
    return connectionKeyOf(connection.from, connection.to);
  }

  findConnectionByPair(idA, idB) {
    const adj = this._adj.get(_idOf(idA));
    return (adj && adj.get(_idOf(idB))) || null;
  }

  getState() {
    return { nodes: this.nodes, connections: this.connections };
  }

  // 可保存的快照：节点按文档字段顺序，连线以端点 id 表示，槽位表的副本。存档与撤销都用它。
  getFullState() {
    const nodes = new Array(this.nodes.length);
    for (let i = 0; i < this.nodes.length; i++) {
      const n = this.nodes[i];
      nodes[i] = {
        id: n.id,
        x: n.x,
        y: n.y,
        text: n.text,
        radius: n.radius,
        color: n.color,
        note: n.note ?? '',
        noteAlign: n.noteAlign ?? 'left',
        noteFormat: n.noteFormat === 'md' ? 'md' : 'txt',
        link: _isObj(n.link) ? { ...n.link } : null,
        coreLevel: n.coreLevel ?? null,
        originalColor: n.originalColor ?? null,
        locked: n.locked === true,
        pinned: Boolean(n.pinned),
        mergedInto: n.mergedInto ?? null,
        mergedData: n.mergedData ? normalizeMergedData(n.mergedData) : null,
        imagePath: n.imagePath ?? null,
        imageOriginalPath: n.imageOriginalPath ?? null,
        imageVisible: n.imageVisible !== false,
        imageAspect: n.imageAspect ?? null,
        hexId: n.hexId ?? null,
        type: n.type ?? '',
      };
    }
    const connections = new Array(this.connections.length);
    for (let i = 0; i < this.connections.length; i++) {
      const c = this.connections[i];
      connections[i] = { id: c.id, from: c.from.id, to: c.to.id, separator: Boolean(c.separator) };
    }
    return { nodes, connections, quickCaptureSlots: this.quickCaptureSlots.slice() };
  }

  getCoreNodes() {
    return this.nodes.filter((n) => n.coreLevel > 0).sort((a, b) => a.coreLevel - b.coreLevel);
  }

  getQuickCaptureSlots() {
    return this.quickCaptureSlots.slice();
  }

  getQuickCaptureNodeIds() {
    return new Set(this.quickCaptureSlots.filter((id) => id !== null));
  }

  isQuickCaptureNode(id) {
    return _present(id) && this.quickCaptureSlots.includes(id);
  }

  // ----- 自动尺寸

  calculateTargetRadius(node) {
    const cfg = this.sizeConfig;
    if (!cfg.autoSizeEnabled) return node.radius;
    const size = _isNum(cfg.nodeSize) ? cfg.nodeSize : 80;
    const mult = _isNum(cfg.sizeMultiplier) ? cfg.sizeMultiplier : 5;
    const max = _isNum(cfg.maxRadius) ? cfg.maxRadius : 150;
    return Math.min(size / 2 + this.getConnectionCount(node) * mult, max);
  }

  recalculateRadii() {
    if (!this.sizeConfig.autoSizeEnabled) return;
    for (const n of this.nodes) n.targetRadius = this.calculateTargetRadius(n);
  }

  resetRadiiToDefault() {
    const r = this._defaultRadius();
    for (const n of this.nodes) {
      n.radius = r;
      n.targetRadius = r;
    }
  }

  applyRadiiImmediately() {
    for (const n of this.nodes) n.radius = n.targetRadius;
  }

  // 渲染每个完整帧调用一次；返回是否有半径变了（还需要下一帧）。
  tickAnimation() {
    const cfg = this.sizeConfig;
    let changed = false;
    if (!cfg.autoSizeEnabled) {
      for (const n of this.nodes) {
        if (n.radius !== n.targetRadius && _isNum(n.targetRadius)) {
          n.radius = n.targetRadius;
          changed = true;
        }
      }
      return changed;
    }
    const speed = _isNum(cfg.animationSpeed) ? cfg.animationSpeed : 0.1;
    for (const n of this.nodes) {
      const t = n.targetRadius;
      if (!_isNum(t) || n.radius === t) continue;
      if (Math.abs(t - n.radius) > 0.1) n.radius += (t - n.radius) * speed;
      if (Math.abs(t - n.radius) <= 0.1) n.radius = t;
      changed = true;
    }
    return changed;
  }
}

// ---------------------------------------------------------------------------
// 撤销历史、查找与移动目标。
// ---------------------------------------------------------------------------

// 撤销与重做：只存整图快照（GraphStore.getFullState 的结果），自己什么都不执行。
// 选择变化的条目另带 __selection = {ids, active}。
class HistoryManager {
  constructor(maxSteps = 20) {
    this.maxSteps = HistoryManager._clampLimit(maxSteps, 20);
    this.history = [];
    this.currentIndex = -1;
    this.redoStack = [];
  }

  static _clampLimit(n, fallback) {
    if (typeof n !== 'number' || Number.isNaN(n)) return fallback;
    return Math.max(3, Math.min(128, Math.floor(n)));
  }

  push(snapshot) {
    this.history.length = this.currentIndex + 1;
    this.history.push(snapshot);
    this.redoStack = [];
    if (this.history.length > this.maxSteps) this.history.splice(0, this.history.length - this.maxSteps);
    this.currentIndex = this.history.length - 1;
  }

  setMaxSize(n) {
    if (typeof n !== 'number' || Number.isNaN(n)) return;
    this.maxSteps = HistoryManager._clampLimit(n, this.maxSteps);
    if (this.history.length > this.maxSteps) {
      this.history.splice(0, this.history.length - this.maxSteps);
      this.currentIndex = this.history.length - 1;
      this.redoStack = [];
    }
    if (this.currentIndex > this.history.length - 1) this.currentIndex = this.history.length - 1;
  }

  canUndo() {
    return this.currentIndex >= 0;
  }

  canRedo() {
    return this.redoStack.length > 0;
  }

  peek() {
    return this.currentIndex >= 0 ? this.history[this.currentIndex] : null;
  }

  // current：即将被替换掉的图（带当前选择）；进重做栈。
  undo(current) {
    if (!this.canUndo()) return null;
    this.redoStack.push(current);
    const entry = this.history[this.currentIndex];
    this.currentIndex--;
    return entry;
  }

  redo() {
    if (!this.canRedo()) return null;
    this.currentIndex++;
    return this.redoStack.pop();
  }

  clear() {
    this.history = [];
    this.redoStack = [];
    this.currentIndex = -1;
  }
}

// 按名称或笔记查找：关键词去掉首尾空白、转小写，每个节点取第一处出现（UTF-16 下标）。
class QueryEngine {
  searchByName(nodes, keyword) {
    return QueryEngine._search(nodes, keyword, 'text');
  }

  searchByNote(nodes, keyword) {
    return QueryEngine._search(nodes, keyword, 'note');
  }

  static _search(nodes, keyword, field) {
    const term = String(keyword ?? '').trim().toLowerCase();
    if (term === '' || !Array.isArray(nodes)) return [];
    const results = [];
    for (const n of nodes) {
      if (!n) continue;
      const value = n[field];
      const hay = (value === undefined || value === null ? '' : String(value)).toLowerCase();
      const at = hay.indexOf(term);
      if (at >= 0) results.push({ nodeId: n.id, matchIndex: at, matchLength: term.length });
    }
    return results;
  }
}

// 移动目标：键（总是文本，通常 "0".."9"）→ {nodeId, nodeName, x, y}，保持插入顺序。
// 属于存档：随文档的 moveTargets 字段走，这里只在内存里持有。
class MoveTargetManager {
  constructor(storage) {
    this.storage = storage || null;
    this.targets = new Map();
  }

  // 启动时从旧的全局位置读一次：存储键 moveTargets，没有时读本地存储的 kestovaMoveTargets。从不写。
  async loadFromStorage() {
    let raw = null;
    try {
      if (this.storage && typeof this.storage.loadRaw === 'function') raw = await this.storage.loadRaw('moveTargets');
      if ((raw === null || raw === undefined || raw === '') && this.storage && typeof this.storage.getLegacy === 'function') {
        raw = await this.storage.getLegacy('kestovaMoveTargets');
      }
      if (raw === null || raw === undefined || raw === '') return;
      const parsed = typeof raw === 'string' ? JSON.parse(raw) : raw;
      if (!_isObj(parsed)) throw new Error('移动目标不是对象');
      this.replaceAll(parsed);
    } catch (err) {
      _coreLog('error', '加载移动目标失败:', err);
    }
  }

  replaceAll(targets) {
    this.targets.clear();
    if (!_isObj(targets)) return;
    for (const key of Object.keys(targets)) {
      const t = targets[key];
      if (_isObj(t)) this.targets.set(String(key), t);
    }
  }

  setTarget(key, target) {
    this.targets.set(String(key), target);
  }

  getTarget(key) {
    return this.targets.get(String(key)) || null;
  }

  removeTarget(key) {
    this.targets.delete(String(key));
  }

  getAll() {
    const out = [];
    for (const [key, t] of this.targets) out.push({ key, nodeId: t.nodeId, nodeName: t.nodeName, x: t.x, y: t.y });
    return out;
  }

  updateTargetPosition(nodeId, x, y) {
    for (const t of this.targets.values()) {
      if (t.nodeId === nodeId) {
        t.x = x;
        t.y = y;
      }
    }
  }

  removeByNodeId(nodeId) {
    for (const [key, t] of Array.from(this.targets)) if (t.nodeId === nodeId) this.targets.delete(key);
  }

  // 文档里的 moveTargets：按键组织，每个值恰好是 nodeId、nodeName、x、y。
  toObject() {
    const out = {};
    for (const [key, t] of this.targets) out[key] = { nodeId: t.nodeId, nodeName: t.nodeName, x: t.x, y: t.y };
    return out;
  }
}

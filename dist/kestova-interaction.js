// 画布交互 InteractionHandler：控制器私有，界面从不直接调用它。
// 依赖 kestova-core.js 一组与 kestova-app.js。
'use strict';

// ===========================================================================
// 画布交互：InteractionHandler（控制器私有，界面从不直接调用它）
// 鼠标键盘的原始事件经控制器转来，在这里变成编辑意图：选中、拖动、平移、框选、连线、建节点、
// 打开选项卡、缩放、边缘滚动，以及按键到动作表的分派。没有模式开关：做什么取决于按键、按下时的
// 修饰键、指针下的东西、是否越过阈值和鼠标方案 mouseScheme（"extended" 出厂，"default"）。
// ===========================================================================

const MIDDLE_CLICK_DRAG_THRESHOLD = 5;
const ZOOM_STEP = Math.exp(0.1);
const BOX_EDGE_SCROLL_FACTOR = 2;
const KEY_EDGE_SCROLL_FACTOR = 2.5;
const HOVER_TIP_DEFAULT_MS = 500;


const _isEditableTarget = (t) => Boolean(t && ((t.tagName && ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName)) ||
  t.isContentEditable));
const _insideNoteEditor = (t) => Boolean(t && typeof t.closest === 'function' && t.closest('.cm-editor'));
const _frame = (fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(() => fn(Date.now()), 16));
const _cancelFrame = (id) => {
  if (id === null || id === undefined) return;
  if (typeof requestAnimationFrame !== 'function') clearTimeout(id);
  else if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(id);
};
// 元素在页面里的矩形；没有布局（测试、无界面）时按画布尺寸、原点在左上角。
function _canvasRect(canvas) {
  if (canvas && typeof canvas.getBoundingClientRect === 'function') return canvas.getBoundingClientRect();
  const w = canvas ? canvas.width || 0 : 0;
  const h = canvas ? canvas.height || 0 : 0;
  return { left: 0, top: 0, right: w, bottom: h, width: w, height: h };
}

class InteractionHandler {
  constructor(app) {
    this.app = app;
    this.dragMode = null;
    this._dragStartScreen = null;
    this._panStart = null;
    this._panned = false;
    this._suppressClick = false;
    this._middleDown = null;
    this._rightDown = null;
    this._downTarget = null;
    this._downButton = -1;
    this._downShift = false;
    this._downCtrl = false;
    this._downAlt = false;
    this._moved = false;
    this._downLastCreated = null;
    this._boxAppend = false;
    this._boxCtrl = false;
    this._boxSelPre = undefined;
    this._dragNodeGroupData = null;
    this._preDragSnapshot = null;
    this._dropTargetConnectionId = null;
    this._lastWorldPos = null;
    this._lastClientX = 0;
    this._lastClientY = 0;
    this._hoverTipTimer = null;
    this._hoverTipNodeId = null;
    this._hoverTipX = 0;
    this._hoverTipY = 0;
    this._ctrlHoverMergeId = null;
    this._edgeScrollKeyDown = false;
    this._edgeScrollRAF = null;
    this._boxEdgeScrollRAF = null;
    this._loopGen = 0;
    this._keyLoopGen = 0;
  }

  // ----- 小工具

  get _store() {
    return this.app.graphStore;
  }

  get _view() {
    return this.app.viewState || {};
  }

  _scheme() {
    return this.app.mouseScheme === 'default' ? 'default' : 'extended';
  }

  _scale() {
    const s = this._view.scale;
    return typeof s === 'number' && s > 0 ? s : 1;
  }

  // Alt 操作、嫁接目标、右键开连线选项卡用的距离和判定缓冲
  _altBuffer() {
    return Math.max(8, 8 / this._scale());
  }

  // 左键选连线、判断点击是否落在空白处用的垂距缓冲
  _clickBuffer() {
    const raw = Number(this.app.connectionClickRange);
    const base = _clampTo(Number.isFinite(raw) ? raw : 8, 1, 60);
    return Math.max(base, base / this._scale());
  }

  _nodeAt(pos) {
    return pos ? this._store.getNodeAt(pos.x, pos.y) : null;
  }

  _emit(name, payload) {
    this.app.uiEvents.emit(name, payload);
  }

  _isSelected(id) {
    return _asSet(this._view.selectedNodeIds).has(id);
  }

  _boxActive() {
    return this._view.isSelecting === true && _isObj(this._view.selectionBox);
  }

  isGestureActive() {
    const app = this.app;
    return Boolean(this.dragMode || this._boxActive() || this._middleDown || this._rightDown || this._downTarget ||
      app.connectingMode || app._pendingNode || (app.dragState && app.dragState.active) ||
      (app.transformState && app.transformState.active) || app._ghostDrag);
  }

  // ----- 滚轮缩放

  handleWheel(deltaY, clientX, clientY) {
    const app = this.app;
    const vs = app.viewState;
    if (!vs) return;
    this._emit('options:hide');
    const canvas = app.renderer && app.renderer.canvas;
    const width = canvas ? canvas.width : 0;
    const height = canvas ? canvas.height : 0;
    let ax = width / 2;
    let ay = height / 2;
    const mode = vs.zoomCenterMode ?? app.zoomCenterMode;
    if (mode === 'mouse' && _finite(clientX) && _finite(clientY)) {
      const r = _canvasRect(canvas);
      const kx = r.width > 0 ? width / r.width : 1;
      const ky = r.height > 0 ? height / r.height : 1;
      ax = (clientX - r.left) * kx;
      ay = (clientY - r.top) * ky;
    }
    const old = this._scale();
    const factor = deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP;
    const lo = _finite(app.minZoomScale) ? app.minZoomScale : 0.1;
    const hi = _finite(app.maxZoomScale) ? app.maxZoomScale : 3;
    const next = _clampTo(old * factor, lo, hi);
    if (next === old) return;
    const ratio = next / old;
    const ox = _finite(vs.offsetX) ? vs.offsetX : 0;
    const oy = _finite(vs.offsetY) ? vs.offsetY : 0;
    app.updateView({ scale: next, offsetX: ax - (ax - ox) * ratio, offsetY: ay - (ay - oy) * ratio });
    app.requestRender();
  }

  // ----- 按下

  handleMouseDown(pos, clientX, clientY, button, shiftKey, ctrlKey, altKey) {
    const app = this.app;
    const store = this._store;
    // 1. 每个手势开始都收起选项卡；记下按下点、按键与修饰键
    this._emit('options:hide');
    this._dragStartScreen = { x: clientX, y: clientY };
    this._downButton = button;
    this._downShift = Boolean(shiftKey);
    this._downCtrl = Boolean(ctrlKey);
    this._downAlt = Boolean(altKey);
    this._clearDropTarget();
    this._boxCtrl = false;
    this._moved = false;
    this._downTarget = null;
    if (pos) this._lastWorldPos = { x: pos.x, y: pos.y };
    this._lastClientX = clientX;
    this._lastClientY = clientY;

    // 2. 旋转 / 缩放模式：左键确认，右键取消
    if (app.transformState && app.transformState.active) {
      if (button === 0) {
        app._optionalStep('confirmTransform');
        this._suppressClick = true;
      } else if (button === 2) {
        app._optionalStep('cancelTransform');
      }
      return;
    }
    // 3. 刚建的节点：只有紧接着的单击还认它
    this._downLastCreated = app._lastCreatedNodeId ?? null;
    app._lastCreatedNodeId = null;
    // 4. 待放节点：左键放下，右键取消
    if (app._pendingNode) {
      if (button === 0) {
        app.placePendingNode(pos);
        this._suppressClick = true;
      } else if (button === 2) {
        app.cancelPendingNode();
      }
      return;
    }
    // 5. Ctrl + 左键点带链接的节点：打开链接
    if (button === 0 && ctrlKey && !shiftKey) {
      const node = this._nodeAt(pos);
      if (node && node.link) {
        app._optionalStep('openNodeLink', node.id);
        this._suppressClick = true;
        return;
      }
    }
    // 6. G 移动中左键：放下
    if (button === 0 && app.dragState && app.dragState.active) {
      app._optionalStep('placeDragGroup');
      this._suppressClick = true;
      return;
    }
    // 7. 右键
    if (button === 2) {
      if (app.dragState && app.dragState.active) {
        app._optionalStep('cancelDrag');
        return;
      }
      if (altKey) {
        const conn = store.getConnectionAt(pos.x, pos.y, this._altBuffer());
        if (conn) {
          const r = app.insertNodeIntoConnection(conn.id, null, pos, null);
          if (r.success && r.newNode) {
            app.selectNodeOnly(r.newNode.id);
            app._notify('已在连线处插入节点');
            app.startEditing(r.newNode.id);
          }
        }
        return;
      }
      if (this._scheme() === 'extended') {
        this._rightDown = { x: clientX, y: clientY, pos: { x: pos.x, y: pos.y } };
        return;
      }
      this._connectOrCreate(pos);
      return;
    }
    // 8. 别的键按下时结束连线（不连）
    if (app.connectingMode) app._stopConnecting();
    // 9. 中键：等松开或越过阈值再定
    if (button === 1) {
      this._middleDown = { x: clientX, y: clientY, pos: { x: pos.x, y: pos.y } };
      return;
    }
    // 10. 左键（及其他键）按在节点上
    const node = this._nodeAt(pos);
    if (node) {
      if (ctrlKey && node.mergedData) {
        this._openTempMerge(node.id);
        this._suppressClick = true;
        return;
      }
      this._downTarget = { type: 'node', id: node.id };
      const before = app._selectionRecord();
      if (shiftKey) app.toggleNodeSelection(node.id);
      else if (!this._isSelected(node.id)) app.selectNodeOnly(node.id);
      else {
        app.lastSelectedNodeId = node.id;
        app.requestRender();
      }
      app.updateView({ activeNodeId: node.id });
      app._pushSelectionHistoryIfChanged(before);
      this._suppressClick = true;
      this.cancelHoverTooltip();
      app.hideNodeTooltip();
      this._beginNodeGroupDrag(pos);
      return;
    }
    // 11. 左键按在连线上
    const conn = store.getConnectionAtPrecise(pos.x, pos.y, this._clickBuffer());
    if (conn) {
      this._downTarget = { type: 'connection', id: conn.id };
      const key = connectionKeyOf(conn.from.id, conn.to.id);
      if (shiftKey) app.toggleConnectionSelection(key);
      else app.selectConnectionOnly(key);
      this._suppressClick = true;
      return;
    }
    // 12. 空白处：扩展方案下 Shift / Ctrl 框选，否则平移
    if (button === 0 && this._scheme() === 'default' && (shiftKey || ctrlKey)) {
      this._startBox(pos, Boolean(shiftKey), Boolean(ctrlKey));
      return;
    }
    const vs = this._view;
    this.dragMode = 'pan';
    this._panStart = { x: clientX, y: clientY, ox: _finite(vs.offsetX) ? vs.offsetX : 0, oy: _finite(vs.offsetY) ? vs.offsetY : 0 };
    this._panned = false;
  }

  // 右键（或 Ctrl + 右键）的连线与建节点规则
  _connectOrCreate(pos) {
    const app = this.app;
    const node = this._nodeAt(pos);
    if (node) {
      if (app.connectingMode && app.connectingStartId === node.id) {
        app._stopConnecting();
      } else if (app.connectingMode && _present(app.connectingStartId)) {
        app.connectNodes(app.connectingStartId, node.id);
        app._stopConnecting();
        this._suppressClick = true;
      } else {
        this._emit('options:hide');
        app._startConnecting(node.id, pos);
      }
      return;
    }
    const startId = app.connectingMode ? app.connectingStartId : null;
    app.createNodeAt(pos, undefined, true, { connectFrom: startId });
    if (app.connectingMode) app._stopConnecting();
  }

  _beginNodeGroupDrag(pos) {
    const app = this.app;
    const ids = [];
    const originalPositions = {};
    for (const id of _asSet(this._view.selectedNodeIds)) {
      const n = this._store.getNode(id);
      if (!n || n.pinned === true) continue;
      ids.push(id);
      originalPositions[id] = { x: n.x, y: n.y };
    }
    this.dragMode = 'nodeGroup';
    this._preDragSnapshot = ids.length > 0 ? app.snapshot() : null;
    this._dragNodeGroupData = {
      ids,
      nodes: ids.map((id) => this._store.getNode(id)),
      originalPositions,
      startX: pos.x,
      startY: pos.y,
      initialMouseX: this._lastClientX,
      initialMouseY: this._lastClientY,
      moved: false,
    };
  }

  _startBox(pos, append, ctrl) {
    const app = this.app;
    this._boxAppend = append;
    this._boxCtrl = ctrl;
    this._boxSelPre = app._selectionRecord();
    app.updateView({ selectionBox: { x: pos.x, y: pos.y, width: 0, height: 0 }, isSelecting: true });
  }

  _updateBox(pos) {
    const box = this._view.selectionBox;
    if (!_isObj(box) || !pos) return;
    this.app.updateView({ selectionBox: { x: box.x, y: box.y, width: pos.x - box.x, height: pos.y - box.y } });
    this.app.updateSelectionFromBox(this._boxAppend, this._boxCtrl);
  }

  // 结束框选；record 为真时按框选之前的选择记一步撤销
  _endBox(record) {
    const app = this.app;
    const pre = this._boxSelPre;
    this._boxSelPre = undefined;
    this._stopBoxEdgeScroll();
    app.updateView({ selectionBox: null, isSelecting: false });
    if (record && pre) app._pushSelectionHistoryIfChanged(pre);
    app._pushStateSnapshot();
  }

  // ----- 移动

  handleMouseMove(pos, clientX, clientY, altKey, ctrlKey) {
    const app = this.app;
    const store = this._store;
    // 1.
    if (pos) this._lastWorldPos = { x: pos.x, y: pos.y };
    this._lastClientX = clientX;
    this._lastClientY = clientY;
    // 2. 旋转 / 缩放
    if (app.transformState && app.transformState.active) {
      app._optionalStep('updateTransformFromMouse', clientX, clientY, Boolean(ctrlKey));
      return;
    }
    // 3. 待放节点跟着指针
    if (app._pendingNode) {
      app.movePendingNode(pos);
      return;
    }
    // 4. 中键按住等阈值：过了就框选（出厂方案没有中键框选，丢掉这次按下）
    if (this._middleDown) {
      const d = this._middleDown;
      if (Math.abs(clientX - d.x) > MIDDLE_CLICK_DRAG_THRESHOLD || Math.abs(clientY - d.y) > MIDDLE_CLICK_DRAG_THRESHOLD) {
        this._middleDown = null;
        if (this._scheme() === 'default') {
          this._startBox(d.pos, this._downShift, this._downCtrl);
          this._updateBox(pos);
          this._ensureBoxEdgeScroll();
        }
      }
      return;
    }
    // 5. 出厂方案的右键按住：过了阈值就框选
    if (this._rightDown) {
      const d = this._rightDown;
      if (Math.abs(clientX - d.x) > MIDDLE_CLICK_DRAG_THRESHOLD || Math.abs(clientY - d.y) > MIDDLE_CLICK_DRAG_THRESHOLD) {
        this._rightDown = null;
        this._startBox(d.pos, this._downShift, this._downCtrl);
        this._updateBox(pos);
        this._ensureBoxEdgeScroll();
      }
      return;
    }
    // 6. 越过拖动阈值
    const thr = this._dragThreshold();
    if (this._dragStartScreen && !this._moved &&
      (Math.abs(clientX - this._dragStartScreen.x) > thr || Math.abs(clientY - this._dragStartScreen.y) > thr)) {
      this._moved = true;
    }
    // 7. 连线中：临时连线的终点跟着指针
    if (app.connectingMode) {
      app._connectTempTo = pos ? { x: pos.x, y: pos.y } : null;
      app.requestRender();
      return;
    }
    // 8. 拖动一组节点：位置原地改，松开时才告诉图仓库
    if (this.dragMode === 'nodeGroup') {
      if (this._moved) this._dragNodeGroupTo(pos, Boolean(altKey));
      return;
    }
    // 9. G 移动
    if (app.dragState && app.dragState.active) {
      if (typeof this._moveDragGroup === 'function') this._moveDragGroup(pos, clientX, clientY);
      return;
    }
    // 10. 框选
    if (this._boxActive()) {
      this._updateBox(pos);
      this._ensureBoxEdgeScroll();
      return;
    }
    // 11. 平移
    if (this.dragMode === 'pan' && this._panStart) {
      const dx = clientX - this._panStart.x;
      const dy = clientY - this._panStart.y;
      if (Math.abs(dx) + Math.abs(dy) > thr) this._panned = true;
      app.updateView({ offsetX: this._panStart.ox + dx, offsetY: this._panStart.oy + dy });
      return;
    }
    // 12. 悬停：只在悬停的节点或连线变了时才改视图
    const vs = this._view;
    const node = pos ? store.getNodeAt(pos.x, pos.y) : null;
    let connKey = null;
    if (!node && pos) {
      const c = store.getConnectionAt(pos.x, pos.y);
      if (c) connKey = connectionKeyOf(c.from.id, c.to.id);
    }
    const nodeId = node ? node.id : null;
    if (nodeId !== (vs.hoveredNodeId ?? null) || connKey !== (vs.hoveredConnectionId ?? null)) {
      app.updateView({ hoveredNodeId: nodeId, hoveredConnectionId: connKey });
    }
    // 13. Ctrl 悬停在合并节点上：临时展开
    if (ctrlKey && node && node.mergedData) {
      if (this._ctrlHoverMergeId !== node.id) this._openTempMerge(node.id);
    } else if (this._ctrlHoverMergeId !== null) {
      this._endTempMerge();
    }
    // 14. 悬停的笔记提示
    this._updateHoverTooltip(node, clientX, clientY, Boolean(altKey));
  }

  _dragThreshold() {
    const t = Number(this.app.dragThreshold);
    return Number.isFinite(t) ? t : 5;
  }

  _dragNodeGroupTo(pos, altKey) {
    const app = this.app;
    const d = this._dragNodeGroupData;
    if (!d || !pos) return;
    const dx = pos.x - d.startX;
    const dy = pos.y - d.startY;
    const nodes = d.nodes;
    for (let i = 0; i < nodes.length; i++) {
      const n = nodes[i];
      const o = d.originalPositions[n.id];
      n.x = o.x + dx;
      n.y = o.y + dy;
    }
    d.moved = true;
    // Alt + 只拖一个节点：指针下两端都是别的节点的连线成为嫁接目标
    let target = null;
    if (altKey && d.ids.length === 1) {
      const c = this._store.getConnectionAt(pos.x, pos.y, this._altBuffer());
      if (c && c.from.id !== d.ids[0] && c.to.id !== d.ids[0]) target = c;
    }
    if (target) {
      if (this._dropTargetConnectionId !== target.id) {
        this._dropTargetConnectionId = target.id;
        app.updateView({ hoveredConnectionId: connectionKeyOf(target.from.id, target.to.id) });
      }
    } else {
      this._clearDropTarget();
    }
    app.requestRender();
  }

  _clearDropTarget() {
    if (this._dropTargetConnectionId === null) return;
    this._dropTargetConnectionId = null;
    if (_present(this._view.hoveredConnectionId)) this.app.updateView({ hoveredConnectionId: null });
  }

  // ----- 松开

  handleMouseUp(button, pos, clientX, clientY, ctrlKey, clickCount) {
    const app = this.app;
    const scheme = this._scheme();
    if (button === 0) {
      // 1. 拖动节点组
      if (this.dragMode === 'nodeGroup') {
        const d = this._dragNodeGroupData;
        const pre = this._preDragSnapshot;
        if (this._moved && d && d.moved) {
          const targetId = this._dropTargetConnectionId;
          this._clearDropTarget();
          let grafted = false;
          if (targetId !== null && d.ids.length === 1) {
            const r = app.insertNodeIntoConnection(targetId, d.ids[0], null, pre);
            if (r.success) {
              grafted = true;
              app._notify('已将节点插入连线');
            }
          }
          if (!grafted && pre) app.commitNodeMove(d.ids, pre);
          this._suppressClick = true;
        } else if (this._downTarget && this._downTarget.type === 'node' && !this._downShift) {
          const id = this._downTarget.id;
          this.cancelHoverTooltip();
          app.hideNodeTooltip();
          if ((clickCount >= 2 && scheme === 'default') || (_present(this._downLastCreated) && id === this._downLastCreated)) {
            app.openNodeOptionsFor(id, clientX, clientY);
          }
        }
        this._endNodeGroupDrag();
        return;
      }
      // 2. 框选
      if (this._boxActive()) {
        if (!this._moved && this._downShift) {
          app.lastSelectedNodeId = null;
          app._selectionOrder = [];
          app.updateView({ selectedNodeIds: new Set(), selectedConnectionKeys: new Set(), activeNodeId: null });
          this._emit('options:hide');
          this._emit('connectionOptions:hide');
        }
        this._endBox(true);
        this._suppressClick = true;
        return;
      }
      // 3. 平移结束（按下点留给随后的 click 判断）
      if (this.dragMode === 'pan') {
        this.dragMode = null;
        this._panStart = null;
        return;
      }
      // 4. 单击连线
      if (this._downTarget && this._downTarget.type === 'connection' && !this._downShift && !this._moved) {
        const id = this._downTarget.id;
        this.cancelHoverTooltip();
        app.hideNodeTooltip();
        if (app.quickDeleteConnectionEnabled) {
          app.deleteConnection(id);
          this._suppressClick = true;
          return;
        }
        if (clickCount >= 2 && scheme === 'default') {
          app.optionsConnectionId = id;
          this._emit('options:hide');
          this._emit('connectionOptions:show', { clientX, clientY, connectionId: id });
        }
        return;
      }
    } else if (button === 1) {
      if (this._middleDown) {
        this._middleDown = null;
        app._optionalStep('openMiddleClickMenu', clientX, clientY);
        return;
      }
      if (this._boxActive()) {
        this._endBox(true);
        return;
      }
    } else if (button === 2 && scheme === 'extended') {
      if (this._boxActive()) {
        this._endBox(true);
        return;
      }
      if (this._rightDown) {
        const at = this._rightDown.pos;
        this._rightDown = null;
        if (ctrlKey || this._downCtrl) {
          this._connectOrCreate(at);
          return;
        }
        const node = this._nodeAt(at);
        if (node) {
          if (!this._isSelected(node.id)) {
            const before = app._selectionRecord();
            app.selectNodeOnly(node.id);
            app._pushSelectionHistoryIfChanged(before);
          }
          app.openNodeOptionsFor(node.id, clientX, clientY);
          return;
        }
        const conn = this._store.getConnectionAt(at.x, at.y, this._altBuffer());
        if (conn) {
          app.optionsConnectionId = conn.id;
          this._emit('options:hide');
          this._emit('connectionOptions:show', { clientX, clientY, connectionId: conn.id });
          return;
        }
        this._emit('options:hide');
        this._emit('connectionOptions:hide');
        return;
      }
    }
    // 其余情况：清掉拖动方式与按下点
    this.dragMode = null;
    this._dragStartScreen = null;
  }

  _endNodeGroupDrag() {
    this.dragMode = null;
    this._dragNodeGroupData = null;
    this._preDragSnapshot = null;
  }

  // 拖动作废（Esc、在窗口外松开）：节点回到按下时的位置，不记撤销
  _abortNodeGroupDrag() {
    const d = this._dragNodeGroupData;
    if (d) {
      for (const n of d.nodes) {
        const o = d.originalPositions[n.id];
        if (o && this._store.getNode(n.id) === n) {
          n.x = o.x;
          n.y = o.y;
        }
      }
    }
    this._endNodeGroupDrag();
    this._clearDropTarget();
    this._suppressClick = false;
    this._panned = false;
    this._moved = false;
    this._downTarget = null;
    this._downShift = false;
    // 悬停提示重新就位：下一次移动重新判断悬停的节点
    this._hoverTipNodeId = null;
    this.app.requestRender();
  }

  // ----- 左键单击（在松开之后）：返回 true 表示这次单击已被用掉

  handleCanvasClick(pos, clientX, clientY, shiftKey) {
    const app = this.app;
    if (this._suppressClick) {
      this._suppressClick = false;
      return true;
    }
    if (this._panned) {
      this._panned = false;
      return true;
    }
    const p = this._dragStartScreen;
    if (p && Math.hypot(clientX - p.x, clientY - p.y) > this._dragThreshold()) return true;
    const node = this._nodeAt(pos);
    const conn = node ? null : this._store.getConnectionAtPrecise(pos.x, pos.y, this._clickBuffer());
    if (!node && !conn) {
      app.clearSelection();
      this._emit('options:hide');
      this._emit('connectionOptions:hide');
    }
    return false;
  }

  // 右键交给按下处理
  handleRightClick() {}

  // ----- 在窗口外松开

  handleGlobalMouseUp() {
    let ended = false;
    if (this._middleDown) {
      this._middleDown = null;
      ended = true;
    }
    if (this._rightDown) {
      this._rightDown = null;
      ended = true;
    }
    this._downTarget = null;
    this._downShift = false;
    if (this.dragMode === 'pan') {
      this.dragMode = null;
      this._panStart = null;
      ended = true;
    }
    if (this.dragMode === 'nodeGroup') {
      const keepSuppress = this._suppressClick;
      this._abortNodeGroupDrag();
      this._suppressClick = keepSuppress;
      ended = true;
    }
    if (this._boxActive()) {
      this._endBox(false);
      ended = true;
    }
    if (ended) {
      this._dragStartScreen = null;
      this._panned = false;
      this._moved = false;
    }
  }

  // ----- 离开画布、失焦

  mouseLeaveCanvas() {
    this._endTempMerge();
    this.cancelHoverTooltip();
    this.app.hideNodeTooltip();
    this._clearDropTarget();
    const vs = this._view;
    if (_present(vs.hoveredNodeId) || _present(vs.hoveredConnectionId)) {
      this.app.updateView({ hoveredNodeId: null, hoveredConnectionId: null });
    }
  }

  bailOutPressStates() {
    this._stopBoxEdgeScroll();
    this._stopKeyEdgeScroll();
    this.handleGlobalMouseUp();
    this.mouseLeaveCanvas();
  }

  // ----- 悬停提示

  cancelHoverTooltip() {
    if (this._hoverTipTimer !== null) {
      clearTimeout(this._hoverTipTimer);
      this._hoverTipTimer = null;
    }
  }

  _hoverDelay() {
    const v = Number(this._view.hoverDelayMs);
    return _clampTo(Number.isFinite(v) && v > 0 ? v : HOVER_TIP_DEFAULT_MS, 100, 2000);
  }

  _updateHoverTooltip(node, clientX, clientY, altKey) {
    const app = this.app;
    if (app.ui && typeof app.ui.isNodeOptionsOpen === 'function' && app.ui.isNodeOptionsOpen()) {
      this.cancelHoverTooltip();
      this._hoverTipNodeId = null;
      return;
    }
    if (altKey) {
      this.cancelHoverTooltip();
      app.hideNodeTooltip();
      return;
    }
    this._hoverTipX = clientX;
    this._hoverTipY = clientY;
    const id = node ? node.id : null;
    if (id === this._hoverTipNodeId) return;
    this.cancelHoverTooltip();
    this._hoverTipNodeId = id;
    if (node && typeof node.note === 'string' && node.note.trim() !== '') {
      this._hoverTipTimer = setTimeout(() => {
        this._hoverTipTimer = null;
        if (this._hoverTipNodeId === id && this._store.getNode(id)) app.showNodeTooltip(id, this._hoverTipX, this._hoverTipY);
      }, this._hoverDelay());
    } else {
      app.hideNodeTooltip();
    }
  }

  // ----- 合并节点的临时展开（Ctrl）

  _openTempMerge(id) {
    this._ctrlHoverMergeId = id;
    this.app._optionalStep('tempUnmergeNodes', [id]);
  }

  _endTempMerge() {
    if (this._ctrlHoverMergeId === null) return;
    this._ctrlHoverMergeId = null;
    this.app._optionalStep('tempUnmergeEnd');
  }

  // ----- 边缘滚动

  _edgeDirection(factor) {
    const canvas = this.app.renderer && this.app.renderer.canvas;
    const r = _canvasRect(canvas);
    const x = this._lastClientX - r.left;
    const y = this._lastClientY - r.top;
    const band = Number(this.app.edgeScrollThreshold) || 50;
    const speed = (Number(this.app.edgeScrollSpeed) || 0.5) * factor;
    const inside = x >= 0 && y >= 0 && x <= r.width && y <= r.height;
    let dx = 0;
    let dy = 0;
    if (x < band) dx = speed;
    else if (x > r.width - band) dx = -speed;
    if (y < band) dy = speed;
    else if (y > r.height - band) dy = -speed;
    return { dx, dy, inside };
  }

  // 每个循环带一个代号：停下时代号作废，取消不了的旧帧到点也什么都不做
  _ensureBoxEdgeScroll() {
    if (this._boxEdgeScrollRAF !== null || this.app.edgeScrollEnabled === false) return;
    const gen = ++this._loopGen;
    const step = () => {
      if (gen !== this._loopGen) return;
      this._boxEdgeScrollRAF = null;
      if (!this._boxActive()) return;
      const { dx, dy } = this._edgeDirection(BOX_EDGE_SCROLL_FACTOR);
      if (dx === 0 && dy === 0) return;
      const vs = this._view;
      this.app.updateView({ offsetX: vs.offsetX + dx, offsetY: vs.offsetY + dy });
      this.app.requestRender();
      this._boxEdgeScrollRAF = _frame(step);
    };
    this._boxEdgeScrollRAF = _frame(step);
  }

  _stopBoxEdgeScroll() {
    if (this._boxEdgeScrollRAF === null) return;
    _cancelFrame(this._boxEdgeScrollRAF);
    this._boxEdgeScrollRAF = null;
    this._loopGen++;
  }

  _startKeyEdgeScroll() {
    this._edgeScrollKeyDown = true;
    if (this._edgeScrollRAF !== null) return;
    const gen = ++this._keyLoopGen;
    const step = () => {
      if (gen !== this._keyLoopGen) return;
      this._edgeScrollRAF = null;
      if (!this._edgeScrollKeyDown) return;
      const app = this.app;
      const { dx, dy, inside } = this._edgeDirection(KEY_EDGE_SCROLL_FACTOR);
      if (inside && (dx !== 0 || dy !== 0)) {
        const vs = this._view;
        app.updateView({ offsetX: vs.offsetX + dx, offsetY: vs.offsetY + dy });
        if (app.connectingMode) {
          const r = _canvasRect(app.renderer && app.renderer.canvas);
          const v = this._view;
          const s = this._scale();
          app._connectTempTo = { x: (this._lastClientX - r.left - v.offsetX) / s, y: (this._lastClientY - r.top - v.offsetY) / s };
        }
        app.requestRender();
      }
      this._edgeScrollRAF = _frame(step);
    };
    this._edgeScrollRAF = _frame(step);
  }

  _stopKeyEdgeScroll() {
    this._edgeScrollKeyDown = false;
    if (this._edgeScrollRAF === null) return;
    _cancelFrame(this._edgeScrollRAF);
    this._edgeScrollRAF = null;
    this._keyLoopGen++;
  }

  // ----- 键盘

  // 按键对应的画布动作 id（键位表里第一个完全相同的组合）
  _matchAction(event) {
    return this.app.shortcutManager.getActionIdFromKeyboardEvent(event);
  }

  _isKeyBound(key) {
    const all = this.app.shortcutManager.getAll();
    return Object.keys(all).some((id) => all[id] && all[id].key === key);
  }

  handleKeyDown(event) {
    const app = this.app;
    const e = event || {};
    const key = typeof e.key === 'string' ? e.key : '';
    const lower = key.toLowerCase();
    const prevent = () => {
      if (typeof e.preventDefault === 'function') e.preventDefault();
    };
    // 1. 拖出进行中：只认 Esc
    if (app._ghostDrag) {
      if (key === 'Escape') app._optionalStep('cancelGhostDrag');
      return;
    }
    // 2. 输入法组字中
    if (e.isComposing) return;
    // 3. 导入图片中、助手的工具在改图：画布按键一律不理
    if (app._isImportingImages || app._isAIOperating) return;
    // 4. 笔记编辑器里
    if (_insideNoteEditor(e.target)) return;
    // 5. 查询面板开着时 Esc 关它
    if (key === 'Escape' && app.queryPanelVisible) {
      app.hideQueryPanel();
      return;
    }
    // 6. 输入框里的键留给输入框
    if (_isEditableTarget(e.target)) return;
    // 7. 有模态框
    if (app.ui && typeof app.ui.isModalOpen === 'function' && app.ui.isModalOpen()) return;
    // 8. 旋转 / 缩放模式
    if (app.transformState && app.transformState.active) {
      if (key === 'Enter') app._optionalStep('confirmTransform');
      else if (key === 'Escape') app._optionalStep('cancelTransform');
      return;
    }
    // 9.
    if (key === 'Alt') {
      this.cancelHoverTooltip();
      app.hideNodeTooltip();
    }
    // 10. G 移动：X / Y 锁轴，Enter 放下
    if (app.dragState && app.dragState.active && !e.ctrlKey && !e.altKey && !e.metaKey) {
      if (lower === 'x' || lower === 'y') {
        prevent();
        app.toggleDragAxis(lower);
        return;
      }
      if (key === 'Enter') {
        app._optionalStep('placeDragGroup');
        return;
      }
    }
    // 11. Esc（不能绑定到动作）
    if (key === 'Escape') {
      this._handleEscape();
      return;
    }
    // 12. Ctrl + 主键盘数字：指定移动目标
    const digit = this._mainDigit(e);
    if (digit !== null && e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey) {
      prevent();
      app.setMoveTargetFromSelection(digit);
      return;
    }
    // 13. 小键盘 1–3：核心等级；0 与小键盘 Delete：去掉等级
    const pad = this._keypadLevel(e);
    if (pad !== undefined) {
      prevent();
      if (_present(app.lastSelectedNodeId)) app.setCoreLevel(app.lastSelectedNodeId, pad);
      return;
    }
    // 14. 动作表
    const actionId = this._matchAction(e);
    if (actionId) {
      if (app._editBlueprintId && EDITOR_BLOCKED_ACTIONS.includes(actionId)) return;
      const onCanvas = Boolean(app.ui && typeof app.ui.isMouseOnCanvas === 'function' && app.ui.isMouseOnCanvas());
      if (actionId === 'copySelected' && !(onCanvas && _asSet(this._view.selectedNodeIds).size > 0)) return;
      if (actionId === 'pasteClipboard' && !onCanvas) return;
      prevent();
      app._runAction(actionId, e);
      return;
    }
    // 15. M（没绑定动作时）：边缘滚动
    if (lower === 'm' && !e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey && !this._isKeyBound('m')) {
      this._startKeyEdgeScroll();
      return;
    }
    // 16. Delete：删除选中
    if (key === 'Delete') {
      prevent();
      app.deleteSelected();
    }
  }

  _handleEscape() {
    const app = this.app;
    if (app._pendingNode) {
      app.cancelPendingNode();
      return;
    }
    if (this.dragMode === 'nodeGroup') {
      this._abortNodeGroupDrag();
      this._emit('options:hide');
      return;
    }
    if (app.dragState && app.dragState.active) app._optionalStep('cancelDrag');
    if (app.connectingMode) app._stopConnecting();
    const ui = app.ui;
    if (ui && typeof ui.closeOptionSubmenu === 'function' && ui.closeOptionSubmenu()) return;
    if (ui && typeof ui.closeMiddleMenu === 'function' && ui.closeMiddleMenu()) return;
    if (app._editBlueprintId && ui && typeof ui.requestExitBlueprintEdit === 'function') {
      ui.requestExitBlueprintEdit();
      return;
    }
    this._emit('options:hide');
  }

  // 主键盘的数字键（不是小键盘）："0".."9" 或 null
  _mainDigit(e) {
    if (typeof e.code === 'string' && e.code !== '') {
      const m = /^Digit([0-9])$/.exec(e.code);
      return m ? m[1] : null;
    }
    return /^[0-9]$/.test(e.key) && e.location !== 3 ? e.key : null;
  }

  // 小键盘的核心等级键：1–3，清除为 null；别的键 undefined
  _keypadLevel(e) {
    const code = typeof e.code === 'string' ? e.code : '';
    const m = /^Numpad([0-3])$/.exec(code);
    if (m) return m[1] === '0' ? null : Number(m[1]);
    if (code === 'NumpadDecimal' && e.key === 'Delete') return null;
    if (code === '' && e.location === 3) {
      if (/^[1-3]$/.test(e.key)) return Number(e.key);
      if (e.key === '0' || e.key === 'Delete') return null;
    }
    return undefined;
  }

  handleKeyUp(event) {
    const app = this.app;
    const e = event || {};
    const lower = String(e.key || '').toLowerCase();
    if (lower === 'm' && !e.ctrlKey && !e.altKey && !e.metaKey) this._stopKeyEdgeScroll();
    if (e.key === 'Control') this._endTempMerge();
    if (app._tempUnmergedNodes && app._tempUnmergedNodes.size > 0 && (lower === 'm' || e.key === 'Shift' || e.key === 'Control')) {
      app._optionalStep('tempUnmergeEnd');
    }
  }
}

// 节点的搬运：剪贴板、G 移动、旋转与缩放、合并与展开、中键菜单、笔记提交与导出、拖出（混入控制器原型）。
// 依赖 kestova-core.js 一组、kestova-app.js 与 kestova-interaction.js。
'use strict';

// ===========================================================================
// 节点剪贴板、G 移动、旋转与缩放
// 复制的节点只留在页面里（系统剪贴板只收到名称），一份可以粘贴多次；G 移动跟着指针，位置每次
// 都从起点算起；旋转 / 缩放只看指针的水平位移，确认时按开始时的图记一步撤销，取消不记。
// ===========================================================================

const G_DOUBLE_PRESS_MS = 300;
const ROTATE_DEG_PER_PX = 0.5;
const ROTATE_SNAP_DEG = 5;
const SCALE_PER_PX = 0.005;
const SCALE_SNAP = 0.1;
const SCALE_MIN = 0.1;
const SCALE_MAX = 10;

// 旋转角（度）：水平位移 × 0.5，按住 Ctrl 吸附到 5 的倍数，再取到 0.1；向右为屏幕上的顺时针
function rotationForDrag(dx, snap) {
  let a = dx * ROTATE_DEG_PER_PX;
  if (snap) a = Math.round(a / ROTATE_SNAP_DEG) * ROTATE_SNAP_DEG;
  return Math.round(a * 10) / 10 || 0;
}

// 缩放系数：1 + 水平位移 × 0.005，按住 Ctrl 吸附到 0.1 的倍数，取到 0.01，夹在 0.1..10
function scaleForDrag(dx, snap) {
  let f = 1 + dx * SCALE_PER_PX;
  if (snap) f = Math.round(f / SCALE_SNAP) * SCALE_SNAP;
  return _clampTo(Math.round(f * 100) / 100, SCALE_MIN, SCALE_MAX);
}

// 追加到备注末尾：旧备注是空白时就是新文字，否则隔一个换行（旧备注已以换行结尾时不再加）
function appendToNote(oldNote, text) {
  const old = typeof oldNote === 'string' ? oldNote : '';
  if (old.trim() === '') return text;
  return old + (old.endsWith('\n') ? '' : '\n') + text;
}

// "名称：备注"（两者都不空时），否则不空的那个；都空时为 ""
function nodeContentText(node) {
  const name = String(node.text ?? '').trim();
  const note = typeof node.note === 'string' ? node.note.trim() : '';
  return name !== '' && note !== '' ? `${name}：${note}` : name || note;
}

// 节点回到记下的起点位置
function restorePositions(nodes, originalPositions) {
  for (const n of nodes) {
    const o = originalPositions[n.id];
    n.x = o.x;
    n.y = o.y;
  }
}

const _idleDrag = () => ({
  active: false, nodes: [], originalPositions: {}, centerX: 0, centerY: 0, startMouse: null, currentMouse: null, axisConstraint: null,
});
const _idleTransform = () => ({
  active: false, kind: null, nodes: [], originalPositions: {}, centerX: 0, centerY: 0, preSnapshot: null,
  startClientX: null, value: 1, clientX: 0, clientY: 0,
});

const AppClipboardAndMoves = {
  // ----- 系统剪贴板：写经界面（网页剪贴板，退回隐藏文本框与复制命令），读在桌面版经后端（网页不必申请权限）

  // 答 true；写不进去时拒绝并给出原因
  _writeSystemClipboard(text) {
    const ui = this.ui;
    if (!ui || typeof ui.writeClipboardText !== 'function') return Promise.reject(new Error('没有可用的剪贴板'));
    return Promise.resolve().then(() => ui.writeClipboardText(String(text ?? '')));
  },

  async _readSystemClipboard() {
    if (this.isDesktopMode()) return FileBackend._invoke('zq_clipboard_read_text', {});
    const clip = typeof navigator !== 'undefined' && navigator ? navigator.clipboard : null;
    if (clip && typeof clip.readText === 'function') return clip.readText();
    return '';
  },

  // 写一段文字，答是否写成；失败记一笔（prefix 是日志的开头）
  async _copyOut(text, prefix) {
    try {
      await this._writeSystemClipboard(text);
      return true;
    } catch (err) {
      Logger.warn(prefix, err);
      return false;
    }
  },

  // ----- 节点剪贴板

  copyToClipboard() {
    const store = this.graphStore;
    const nodes = this._selectedNodeIds().map((id) => store.getNode(id)).filter(Boolean);
    if (nodes.length === 0) return;
    const ids = new Set(nodes.map((n) => n.id));
    this._clipboard = {
      nodes: nodes.map((n) => ({
        id: n.id, x: n.x, y: n.y, radius: n.radius, color: n.color, text: n.text, note: typeof n.note === 'string' ? n.note : '',
      })),
      connections: store.connections.filter((c) => ids.has(c.from.id) && ids.has(c.to.id)).map((c) => ({ fromId: c.from.id, toId: c.to.id })),
    };
    const text = nodes.map((n) => String(n.text ?? '')).join('\n');
    if (text !== '') this._copyOut(text, '写入系统剪贴板失败:');
    this._notify(`已复制 ${nodes.length} 个节点`);
  },

  // 粘贴到一个世界坐标点：复制内容的包围盒中心落在那里；一步撤销，只选中新节点
  pasteClipboard(worldX, worldY) {
    const clip = this._clipboard;
    if (!clip || !Array.isArray(clip.nodes) || clip.nodes.length === 0) return;
    const box = GeometryUtils.getBoundingBox(clip.nodes);
    const dx = worldX - box.centerX;
    const dy = worldY - box.centerY;
    const store = this.graphStore;
    this.historyManager.push(this.snapshot());
    const made = new Map();
    store.beginBatch();
    for (const n of clip.nodes) {
      const node = store.addNode({ x: n.x + dx, y: n.y + dy, radius: n.radius, color: n.color, text: n.text, note: n.note });
      if (node) made.set(n.id, node.id);
    }
    for (const c of clip.connections) {
      const a = made.get(c.fromId);
      const b = made.get(c.toId);
      if (a !== undefined && b !== undefined) store.addConnection(a, b);
    }
    store.endBatch();
    this.selectNodes(Array.from(made.values()));
  },

  pasteClipboardAtCursor() {
    const last = this.interaction && this.interaction._lastWorldPos;
    const at = last || this.getViewportCenterWorld() || { x: 0, y: 0 };
    this.pasteClipboard(at.x, at.y);
  },

  // 上次选中的节点；没有时提示，已不存在时悄悄忘掉它
  _lastSelectedNodeForCopy() {
    const id = this.lastSelectedNodeId;
    if (!_present(id)) {
      this._toast('请先选择一个节点');
      return null;
    }
    const node = this.graphStore.getNode(id);
    if (!node) this.lastSelectedNodeId = null;
    return node;
  },

  async copyNoteToClipboard() {
    const node = this._lastSelectedNodeForCopy();
    if (!node) return;
    const ok = await this._copyOut(typeof node.note === 'string' ? node.note : '', '写剪贴板失败:');
    this._toast(ok ? '备注已复制到剪贴板' : '复制失败，请手动复制');
  },

  async copyNodeContent() {
    const node = this._lastSelectedNodeForCopy();
    if (!node) return;
    const text = nodeContentText(node);
    if (text === '') {
      this._toast('节点内容为空');
      return;
    }
    const ok = await this._copyOut(text, '写剪贴板失败:');
    this._toast(ok ? '节点内容已组装复制' : '复制失败，请手动复制');
  },

  // Shift+V：剪贴板的文字接到目标节点的备注后面（格式与对齐不变）
  async pasteNoteToTarget() {
    const target = this._nodeTarget();
    if (!target) return;
    let text = '';
    try {
      text = await this._readSystemClipboard();
    } catch (err) {
      Logger.debug('读剪贴板失败:', err);
    }
    if (typeof text !== 'string' || text.trim() === '') {
      this._toast('剪贴板无文本');
      return;
    }
    const node = this.graphStore.getNode(target.id);
    if (!node) return;
    this.historyManager.push(this.snapshot());
    this._writeNoteFields(node, appendToNote(node.note, text), node.noteFormat || 'txt', node.noteAlign || 'left');
    this._toast('备注已粘贴');
  },

  // 备注三项原地写上并记一条日志；之后照常走图改动（重画、实时日志、自动保存）
  _writeNoteFields(node, note, noteFormat, noteAlign) {
    node.note = note;
    node.noteFormat = noteFormat;
    node.noteAlign = noteAlign;
    this.graphStore.recordUpdate({ type: 'updateNode', id: node.id, note, noteFormat, noteAlign });
    this._onGraphChange();
  },

  // ----- G 移动

  toggleDrag() {
    const now = Date.now();
    const prev = this._lastGPressAt;
    this._lastGPressAt = now;
    if (prev > 0 && now - prev < G_DOUBLE_PRESS_MS) {
      // 连按两下：取消进行中的移动，改为拖出（第三下重新计时）
      this._lastGPressAt = 0;
      this.cancelDrag();
      this._optionalStep('_enterGhostMode');
      return;
    }
    if (this.transformState && this.transformState.active) return;
    const selected = this._selectedNodeIds();
    if (selected.length === 0) return;
    if (this.dragState && this.dragState.active) {
      this.placeDragGroup();
      return;
    }
    const nodes = selected.map((id) => this.graphStore.getNode(id)).filter((n) => n && n.pinned !== true);
    if (nodes.length === 0) return;
    const originalPositions = {};
    for (const n of nodes) originalPositions[n.id] = { x: n.x, y: n.y };
    const box = GeometryUtils.getBoundingBox(nodes);
    this.dragState = { ..._idleDrag(), active: true, nodes, originalPositions, centerX: box.centerX, centerY: box.centerY };
    this._uiCall('startDragCursorPoll');
    this._pushStateSnapshot();
    this.requestRender();
  },

  // 指针移动（交互处理器转来）：第一次只记起点，之后每个节点 = 起点位置 + 位移（锁轴时去掉另一分量）
  _moveDragGroupTo(pos) {
    const ds = this.dragState;
    if (!ds || !ds.active || !pos) return;
    ds.currentMouse = { x: pos.x, y: pos.y };
    if (!ds.startMouse) {
      ds.startMouse = { x: pos.x, y: pos.y };
      return;
    }
    this._applyDragOffset();
  },

  _applyDragOffset() {
    const ds = this.dragState;
    let dx = ds.currentMouse.x - ds.startMouse.x;
    let dy = ds.currentMouse.y - ds.startMouse.y;
    if (ds.axisConstraint === 'x') dy = 0;
    else if (ds.axisConstraint === 'y') dx = 0;
    for (const n of ds.nodes) {
      const o = ds.originalPositions[n.id];
      n.x = o.x + dx;
      n.y = o.y + dy;
    }
    this.requestRender();
  },

  toggleDragAxis(axis) {
    const ds = this.dragState;
    if (!ds || !ds.active || (axis !== 'x' && axis !== 'y')) return;
    ds.axisConstraint = ds.axisConstraint === axis ? null : axis;
    if (ds.startMouse && ds.currentMouse) this._applyDragOffset();
    this._notify(ds.axisConstraint === 'x' ? '锁定横向移动（X）' : ds.axisConstraint === 'y' ? '锁定纵向移动（Y）' : '自由移动');
    this.requestRender();
  },

  // 放下：真动过的节点记一步撤销（撤销点是它们还在起点时的图）
  placeDragGroup() {
    const ds = this.dragState;
    if (!ds || !ds.active) return;
    const store = this.graphStore;
    const moved = ds.nodes.filter((n) => {
      const o = ds.originalPositions[n.id];
      return store.getNode(n.id) === n && (n.x !== o.x || n.y !== o.y);
    });
    if (moved.length > 0) {
      const pre = this.snapshot();
      for (const rec of pre.nodes) {
        const o = ds.originalPositions[rec.id];
        if (o && moved.some((n) => n.id === rec.id)) {
          rec.x = o.x;
          rec.y = o.y;
        }
      }
      this.commitNodeMove(moved.map((n) => n.id), pre);
    }
    this.dragState = _idleDrag();
    this._pushStateSnapshot();
    this.requestRender();
  },

  cancelDrag() {
    const ds = this.dragState;
    if (!ds || !ds.active) return;
    restorePositions(ds.nodes, ds.originalPositions);
    this.dragState = _idleDrag();
    this._pushStateSnapshot();
    this.requestRender();
  },

  // ----- 旋转与缩放

  startTransform(kind) {
    if (kind !== 'rotate' && kind !== 'scale') return;
    if ((this.transformState && this.transformState.active) || (this.dragState && this.dragState.active)) return;
    const selected = this._selectedNodeIds();
    const hovered = this._hoveredNodeId();
    const ids = selected.length > 0 ? selected : hovered !== null ? [hovered] : [];
    if (ids.length === 0) {
      this._notify('请先选中节点');
      return;
    }
    const nodes = ids.map((id) => this.graphStore.getNode(id)).filter((n) => n && n.pinned !== true);
    if (nodes.length === 0) {
      this._notify('选中节点均为钉固节点，不参与旋转/缩放');
      return;
    }
    if (nodes.length < 2) {
      this._notify('单节点无法旋转/缩放，请选中多个节点');
      return;
    }
    const originalPositions = {};
    let sx = 0;
    let sy = 0;
    for (const n of nodes) {
      originalPositions[n.id] = { x: n.x, y: n.y };
      sx += n.x;
      sy += n.y;
    }
    this.transformState = {
      ..._idleTransform(), active: true, kind, nodes, originalPositions, centerX: sx / nodes.length, centerY: sy / nodes.length,
      preSnapshot: this.snapshot(), value: kind === 'rotate' ? 0 : 1,
    };
    this._pushStateSnapshot();
    this.requestRender();
  },

  updateTransformFromMouse(clientX, clientY, ctrlKey) {
    const ts = this.transformState;
    if (!ts || !ts.active) return;
    ts.clientX = clientX;
    ts.clientY = clientY;
    if (ts.startClientX === null) {
      ts.startClientX = clientX;
      this._showTransformTip();
      return;
    }
    const dx = clientX - ts.startClientX;
    const cx = ts.centerX;
    const cy = ts.centerY;
    if (ts.kind === 'rotate') {
      ts.value = rotationForDrag(dx, ctrlKey);
      const rad = (ts.value * Math.PI) / 180;
      const cos = Math.cos(rad);
      const sin = Math.sin(rad);
      for (const n of ts.nodes) {
        const o = ts.originalPositions[n.id];
        const rx = o.x - cx;
        const ry = o.y - cy;
        n.x = cx + rx * cos - ry * sin;
        n.y = cy + rx * sin + ry * cos;
      }
    } else {
      ts.value = scaleForDrag(dx, ctrlKey);
      for (const n of ts.nodes) {
        const o = ts.originalPositions[n.id];
        n.x = cx + (o.x - cx) * ts.value;
        n.y = cy + (o.y - cy) * ts.value;
      }
    }
    this._showTransformTip();
    this.requestRender();
  },

  _showTransformTip() {
    const ts = this.transformState;
    const text = ts.kind === 'rotate' ? `旋转: ${ts.value}°` : `缩放: ${ts.value}×`;
    this.uiEvents.emit('tooltip:show', { text, x: ts.clientX, y: ts.clientY });
  },

  _endTransform() {
    this.transformState = _idleTransform();
    this.uiEvents.emit('tooltip:hide');
  },

  confirmTransform() {
    const ts = this.transformState;
    if (!ts || !ts.active) return;
    const ids = ts.nodes.map((n) => n.id);
    const pre = ts.preSnapshot;
    this._endTransform();
    this.commitNodeMove(ids, pre);
    this._pushStateSnapshot();
    this.requestRender();
  },

  cancelTransform() {
    const ts = this.transformState;
    if (!ts || !ts.active) return;
    restorePositions(ts.nodes, ts.originalPositions);
    this._endTransform();
    this._pushStateSnapshot();
    this.requestRender();
  },
};

// G 移动中的指针移动：交互处理器的第 9 步
InteractionHandler.prototype._moveDragGroup = function _moveDragGroup(pos) {
  this.app._moveDragGroupTo(pos);
};

// ===========================================================================
// 合并与展开、中键菜单、笔记提交与导出
// ===========================================================================

// 中键菜单的键位提示：菜单里的名字 → 动作 id（"unmergeTemp" 没有键，总是"未设置"）
const MIDDLE_MENU_SHORTCUTS = Object.freeze([
  ['arrangeSelected', 'arrangeSelected'], ['arrangeAll', 'arrangeAll'], ['arrangeColumns', 'arrangeColumns'],
  ['alignColumn', 'alignColumn'], ['arrangeRows', 'arrangeRows'], ['alignRow', 'alignRow'],
  ['programSummary', 'generateProgramSummary'], ['saveBlueprint', 'openBlueprintSave'], ['exportSelected', 'exportNodeFiles'],
  ['deleteSelected', 'deleteSelected'], ['mergeNodes', 'mergeNodes'], ['unmergeFull', 'unmergeFull'], ['unmergeTemp', 'unmergeTemp'],
]);

const MIDDLE_MENU_ACTIONS = Object.freeze({
  arrangeSelected: (app) => app.autoArrange('selected', app._selectedNodeIds()),
  arrangeAll: (app) => app.autoArrange('full'),
  arrangeColumns: (app) => app.arrangeSelectedToColumns(),
  alignColumn: (app) => app.alignSelectedToColumn(),
  arrangeRows: (app) => app.arrangeSelectedToRows(),
  alignRow: (app) => app.alignSelectedToRow(),
  programSummary: (app) => app.generateProgramSummary(),
  saveBlueprint: (app) => app._uiCall('openBlueprintSaveModal'),
  exportSelected: (app) => app.exportSelectedNodes(),
  cleanNewNodes: (app) => app.cleanDefaultNodes(),
  deleteSelected: (app) => app.deleteSelected(),
  mergeNodes: (app) => app.mergeSelectedNodes(),
  unmergeFull: (app) => app.unmergeSelectedFull(),
  unmergeTemp: (app) => app.tempUnmergeSelected(),
});

// 文件链接指向的可执行文件：打开时一律拒绝（链接的打开），选项卡里只作提醒；两处共用这一张表
const REFUSED_FILE_LINK_EXTENSIONS = Object.freeze(['js', 'bat', 'cmd', 'exe', 'com', 'ps1', 'vbs', 'jse', 'wsf', 'lnk', 'msi',
  'scr', 'reg', 'desktop', 'sh', 'bash', 'run', 'bin', 'appimage', 'py', 'pl', 'jar', 'deb']);

function isRefusedFileLinkPath(path) {
  const m = /\.([^./\\]+)$/.exec(String(path ?? '').trim());
  return Boolean(m) && REFUSED_FILE_LINK_EXTENSIONS.includes(m[1].toLowerCase());
}

// 导出文件名：\ / : * ? " < > | 与控制字符换成 "_"
const EXPORT_NAME_UNSAFE = /[\\/:*?"<>|\u0000-\u001f\u007f]/g;
const EXPORT_NAME_MAX_BYTES = 255;
// 重名时加的 " (n)" 留出的字节
const EXPORT_NAME_SUFFIX_BYTES = 10;
const EXPORT_DIR_REQUIRED = '请先在系统设置中设置默认导出路径';
// 后端不收的导出目录（不是在文件夹对话框里选的）给出的原因
const EXPORT_DIR_REFUSED = '导出路径必须来自本次「另存为」对话框';

const _utf8Encoder = new TextEncoder();
const _utf8Bytes = (s) => _utf8Encoder.encode(s).length;

// 单个节点的导出文件名：名称清洗后（空时"节点"）按字符截到连同 " (n)" 与扩展名不超过 255 字节
function exportFileName(name, ext) {
  const clean = String(name ?? '').replace(EXPORT_NAME_UNSAFE, '_').trim() || '节点';
  const budget = EXPORT_NAME_MAX_BYTES - EXPORT_NAME_SUFFIX_BYTES - _utf8Bytes(`.${ext}`);
  let stem = '';
  let used = 0;
  for (const ch of clean) {
    const n = _utf8Bytes(ch);
    if (used + n > budget) break;
    stem += ch;
    used += n;
  }
  return `${stem.trim() || '节点'}.${ext}`;
}

// 批量导出的文件名：存档名的清洗（至多 40 个字符），空时"未命名节点"
function exportBatchFileName(name, ext) {
  const stem = sanitizeSaveName(typeof name === 'string' ? name.replace(EXPORT_NAME_UNSAFE, '_') : name);
  return `${stem || '未命名节点'}.${ext}`;
}

const AppMergeNotesExport = {
  _mergeBlocked() {
    return this._initializing || this._isAIOperating;
  },

  isSelectedMergeNode() {
    return this._selectedNodeIds().some((id) => {
      const n = this.graphStore.getNode(id);
      return Boolean(n && n.mergedData);
    });
  },

  // M：把选中的节点合进一个节点（钉固的、占着快捷记录槽位的不参与；合并不嵌套）
  mergeSelectedNodes() {
    if (this._mergeBlocked()) return;
    const store = this.graphStore;
    const selected = this._selectedNodeIds();
    if (selected.length < 2) {
      this._notify('至少选中 2 个节点');
      return;
    }
    const candidates = selected.map((id) => store.getNode(id))
      .filter((n) => n && !store.isQuickCaptureNode(n.id) && n.pinned !== true);
    const members = candidates.filter((n) => !n.mergedData && !_present(n.mergedInto));
    const merged = candidates.filter((n) => n.mergedData);
    if (members.length === 0 || (merged.length === 0 && members.length < 2)) {
      this._notify('可合并节点不足 2 个');
      return;
    }
    let keeper = candidates.find((n) => n.id === this.lastSelectedNodeId);
    if (!keeper) keeper = merged.length > 0 ? merged[merged.length - 1] : members[members.length - 1];
    // 合并节点不能成为成员：留给保留者的没有一个可并进来的节点时，图仓库会拒绝，这里不记撤销
    if (!members.some((n) => n !== keeper)) {
      this._notify('合并失败');
      return;
    }
    this.historyManager.push(this.snapshot());
    const r = store.mergeNodes(candidates.map((n) => n.id), keeper.id);
    if (!r || !r.ok) {
      this._notify('合并失败');
      return;
    }
    const absorbed = r.memberIds;
    this.uiEvents.emit('note:close', { nodeIds: absorbed.slice() });
    let retargeted = false;
    for (const t of this.moveTargetManager.getAll()) {
      if (!absorbed.includes(t.nodeId)) continue;
      this.moveTargetManager.setTarget(t.key, { nodeId: keeper.id, nodeName: keeper.text, x: keeper.x, y: keeper.y });
      retargeted = true;
    }
    if (retargeted) this._moveTargetsChanged();
    this.selectNodeOnly(keeper.id);
    this._notify(`已合并 ${absorbed.length} 个节点`);
  },

  unmergeSelectedFull() {
    return this.unmergeNodes(this._selectedNodeIds());
  },

  // 永久展开：一步撤销；展开后选中这些节点连同它们的成员
  unmergeNodes(nodeIds) {
    if (this._mergeBlocked()) return;
    const store = this.graphStore;
    const targets = Array.from(nodeIds || []).map((id) => store.getNode(id)).filter((n) => n && n.mergedData);
    if (targets.length === 0) {
      this._notify('未选中合并节点');
      return;
    }
    this.tempUnmergeEnd();
    this.historyManager.push(this.snapshot());
    const opened = [];
    for (const n of targets) {
      const members = (n.mergedData.members || []).filter(Boolean).map((m) => m.id);
      if (store.unmergeNode(n.id).ok) opened.push(n.id, ...members);
    }
    this.selectNodes(opened.filter((id) => store.getNode(id)));
    this._notify(`已展开 ${targets.length} 个合并节点`);
  },

  tempUnmergeSelected() {
    this.tempUnmergeNodes(this._selectedNodeIds());
  },

  // 临时展开：只影响绘制，不进图、日志与撤销
  tempUnmergeNodes(nodeIds) {
    if (this._mergeBlocked()) return;
    const ids = Array.from(nodeIds || []).filter((id) => {
      const n = this.graphStore.getNode(id);
      return Boolean(n && n.mergedData);
    });
    if (ids.length === 0) return;
    this._tempUnmergedNodes = new Set(ids);
    this.requestRender();
  },

  tempUnmergeEnd() {
    if (!this._tempUnmergedNodes || this._tempUnmergedNodes.size === 0) return;
    this._tempUnmergedNodes = new Set();
    this.requestRender();
  },

  // ----- 中键菜单

  // 一个动作当前键位的显示文字
  _actionShortcutText(actionId) {
    return formatShortcut(this.shortcutManager.get(actionId));
  },

  openMiddleClickMenu(clientX, clientY) {
    const shortcuts = {};
    for (const [name, actionId] of MIDDLE_MENU_SHORTCUTS) shortcuts[name] = actionId === 'unmergeTemp' ? '未设置' : this._actionShortcutText(actionId);
    this.uiEvents.emit('options:hide');
    this.uiEvents.emit('middleMenu:show', { x: clientX, y: clientY, shortcuts });
  },

  handleMiddleMenuAction(action) {
    const run = Object.prototype.hasOwnProperty.call(MIDDLE_MENU_ACTIONS, action) ? MIDDLE_MENU_ACTIONS[action] : null;
    if (!run) return undefined;
    const r = run(this);
    if (r && typeof r.catch === 'function') r.catch((err) => Logger.warn(`[中键菜单] ${action} 失败:`, err));
    return r;
  },

  // ----- 笔记窗的提交：每次打开笔记窗只记一步撤销（第一次改动之前的样子）

  openNoteForOptions() {
    const node = _present(this.optionsNodeId) ? this.graphStore.getNode(this.optionsNodeId) : null;
    if (node) this._emitNoteShow(node);
  },

  resetNoteSession(nodeId) {
    this._noteSessionRecorded.delete(nodeId);
  },

  _noteCommitTarget(nodeId) {
    if (!_present(nodeId) || this._suspendNoteState || this._resetting) return null;
    return this.graphStore.getNode(nodeId);
  },

  // 写入三项；什么都没变时答 false。withUndo：这次打开的第一次改动之前记一步撤销
  _commitNoteFields(node, content, meta, withUndo) {
    const m = _isObj(meta) ? meta : {};
    const note = typeof content === 'string' ? content : content === undefined || content === null ? '' : String(content);
    const format = m.noteFormat === 'md' || m.noteFormat === 'txt' ? m.noteFormat : node.noteFormat || 'txt';
    const align = typeof m.noteAlign === 'string' && m.noteAlign !== '' ? m.noteAlign : node.noteAlign || 'left';
    const oldNote = typeof node.note === 'string' ? node.note : '';
    if (note === oldNote && format === (node.noteFormat || 'txt') && align === (node.noteAlign || 'left')) return false;
    if (withUndo && !this._noteSessionRecorded.has(node.id)) {
      this.historyManager.push(this.snapshot());
      this._noteSessionRecorded.add(node.id);
    }
    this._writeNoteFields(node, note, format, align);
    return true;
  },

  commitNoteLive(nodeId, content, meta) {
    const node = this._noteCommitTarget(nodeId);
    if (node) this._commitNoteFields(node, content, meta, true);
  },

  commitNote(nodeId, content, meta) {
    const node = this._noteCommitTarget(nodeId);
    if (!node) return;
    this._commitNoteFields(node, content, meta, false);
    this.requestRender();
  },

  convertNoteToTxt(nodeId) {
    const node = this._noteCommitTarget(nodeId);
    if (!node || node.noteFormat === 'txt') return;
    this.graphStore.updateNodeNoteFormat(nodeId, 'txt');
  },

  // ----- 导出节点的备注为文件

  async exportNode(id) {
    const node = this.graphStore.getNode(id);
    if (!node) {
      this._notify('节点不存在');
      return { ok: false, reason: 'not-found' };
    }
    const fileName = exportFileName(node.text, node.noteFormat === 'md' ? 'md' : 'txt');
    const content = typeof node.note === 'string' ? node.note : '';
    if (!this.storageManager.isFileMode) {
      this._uiCall('downloadTextFile', fileName, content);
      return { ok: true };
    }
    const r = await this._exportToFile(fileName, content, '导出笔记');
    if (r.ok) this._notify('已导出到: ' + r.path);
    else if (!r.canceled) this._notify(userFailureText(r.reason, '导出失败'));
    return r;
  },

  // E：悬停的节点，否则选中的节点；一个单独导出，多个批量导出
  exportSelectedNodes() {
    const ids = this._hoverFirst(this._selectedNodeIds());
    if (ids.length === 0) {
      this._notify('请先悬停或选中节点');
      return undefined;
    }
    if (ids.length === 1) return this.exportNode(ids[0]);
    return this._exportNodesBatch(ids);
  },

  // 批量导出只写进默认导出文件夹（在文件夹对话框里选过、后端记得的），不逐个弹对话框
  async _exportNodesBatch(ids) {
    const nodes = ids.map((id) => this.graphStore.getNode(id)).filter(Boolean);
    if (nodes.length === 0) {
      this._notify('请先选中节点');
      return { ok: false };
    }
    if (!this.storageManager.isFileMode) {
      for (const n of nodes) await this.exportNode(n.id);
      return { ok: true };
    }
    const dir = this.getDefaultExportDir();
    if (!dir || !isValidExportDirPath(dir)) {
      this._notify(EXPORT_DIR_REQUIRED);
      return { ok: false, reason: 'no-export-dir' };
    }
    let written = 0;
    let failed = 0;
    for (const n of nodes) {
      const fileName = exportBatchFileName(n.text, n.noteFormat === 'md' ? 'md' : 'txt');
      try {
        await this._writeIntoExportDir(dir, fileName, typeof n.note === 'string' ? n.note : '');
        written++;
      } catch (err) {
        if (written === 0 && failed === 0 && String(err && err.message ? err.message : err).includes(EXPORT_DIR_REFUSED)) {
          this._notify(EXPORT_DIR_REQUIRED);
          return { ok: false, reason: 'no-export-dir' };
        }
        Logger.warn('[导出] 批量导出失败:', fileName, err);
        failed++;
      }
    }
    if (written > 0) await this._rememberExportDir(dir);
    if (failed === 0) this._notify(`已导出 ${written} 个节点到: ${dir}`);
    else if (written === 0) this._notify(`${failed} 个节点导出失败`);
    else this._notify(`已导出 ${written} 个，${failed} 个导出失败`);
    return { ok: failed === 0, written, failed };
  },
};

// ---------------------------------------------------------------------------
// 拖出：选中节点的副本带出程序，放进别的应用（叠加窗口、放下与收尾都在后端）
// ---------------------------------------------------------------------------

const GHOST_NO_SELECTION = '请先选中节点';

const AppGhostDrag = {
  // 拖出的载荷：选中且仍在的节点，按选中的先后；没有时为空数组
  _ghostPayloadNodes() {
    const nodes = [];
    for (const id of this._selectedNodeIds()) {
      const n = this.graphStore.getNode(id);
      if (!n) continue;
      const entry = {
        text: typeof n.text === 'string' ? n.text : '',
        note: typeof n.note === 'string' ? n.note : '',
        noteFormat: typeof n.noteFormat === 'string' && n.noteFormat ? n.noteFormat : 'txt',
      };
      if (typeof n.color === 'string' && n.color) entry.color = n.color;
      nodes.push(entry);
    }
    return nodes;
  },

  // 连按两下 G：先存好载荷，存成了才开始，叠加窗口取不到空载荷；任一步失败就收场
  async _enterGhostMode() {
    if (this._selectedNodeIds().length === 0) {
      this._notify(GHOST_NO_SELECTION);
      return;
    }
    const nodes = this._ghostPayloadNodes();
    if (nodes.length === 0) {
      this._notify(GHOST_NO_SELECTION);
      return;
    }
    if (!this.isDesktopMode()) {
      this._notify('拖出应用仅桌面版可用');
      return;
    }
    const drag = { nodes };
    this._ghostDrag = drag;
    this._notify('拖到目标位置后左键放置；Esc 取消');
    try {
      await FileBackend._invoke('zq_set_ghost_payload', { json: JSON.stringify({ nodes }) });
      // 存的这会儿已被取消（Esc、撤销、换存档）：不再开始
      if (this._ghostDrag !== drag) return;
      await FileBackend._invoke('zq_ghost_drag_start', {});
    } catch (err) {
      Logger.warn('[拖出] 开始失败:', err);
      if (this._ghostDrag === drag) this.onGhostEnded();
    }
  },

  // "ghost:dropped" / "ghost:cancelled"：拖出结束
  onGhostEnded() {
    this._ghostDrag = null;
    this._lastGPressAt = 0;
  },

  // 主窗口这边结束拖出（Esc、撤销重做载入、换存档）：不等事件，当下就清掉
  cancelGhostDrag() {
    if (!this._ghostDrag) return;
    if (this.isDesktopMode()) {
      Promise.resolve()
        .then(() => FileBackend._invoke('zq_ghost_cancel', {}))
        .catch(() => {});
    }
    this.onGhostEnded();
  },
};

Object.assign(AppController.prototype, AppClipboardAndMoves, AppMergeNotesExport, AppGhostDrag);

// 蓝图编辑模式：画布从存档换成库里的一张蓝图（混入控制器原型）。
// 依赖 kestova-core.js 一组与 kestova-app.js；blueprint.js 只在调用时用到。
'use strict';

// ---------------------------------------------------------------------------
// 蓝图编辑模式：画布从存档换成库里的一张蓝图。改动 3 秒后进草稿，只有明确的保存才写蓝图文件；
// 这期间存档、main.json 与日志一概不写。离开时从文件把存档读回画布（离开本身也不写存档）。
// ---------------------------------------------------------------------------

const BLUEPRINT_DRAFT_DELAY_MS = 3000;

const AppBlueprintEdit = {
  async enterBlueprintEditMode(id) {
    if (this._editBlueprintId || this._editEntering) return { ok: false, reason: 'already-editing' };
    this._editEntering = true;
    try {
      return await this._enterBlueprintEdit(id);
    } finally {
      this._editEntering = false;
    }
  },

  async _enterBlueprintEdit(id) {
    // 笔记窗先收起（改过的笔记这时写回存档的图），再等保存链把存档整份写完：id 设上之前
    // 存档已经落盘，晚一步收集文档的保存也不会把蓝图写进 main.json
    // 没有等着的改动时 main.json 已是存档的全部内容，只等正在跑的那次写完
    this._uiCall('flushDirtyNoteWindows');
    this._uiCall('closeAllNoteWindows');
    this._uiCall('closeAllImageViewers');
    const unsaved = this.autoSaveScheduler.pending;
    this.autoSaveScheduler.stop();
    if (unsaved) await this._doAutoSave();
    else if (this._saveRunning) await this._saveRunning;
    this.autoSaveScheduler.stop();
    this._editReturnSaveName = await this.getActiveSaveName();
    this._editReturnView = this.getView();

    let doc = null;
    try {
      doc = await this.readBlueprint(id);
    } catch (err) {
      Logger.warn('[蓝图编辑] 读取蓝图失败:', err);
    }
    if (!doc) {
      this._clearEditFields();
      return { ok: false, reason: 'not-found' };
    }

    this._editBlueprintId = id;
    try {
      this._loadEditGraph(doc.graph);
    } catch (err) {
      Logger.warn('[蓝图编辑] 载入蓝图失败:', err);
      this._clearEditFields();
      return { ok: false, reason: 'empty' };
    }
    this.historyManager.clear();
    this.historyManager.push(this.snapshot());
    this._setEditDirty(false);
    this._uiCall('enterBlueprintEditMode', id);
    this._pushStateSnapshot();
    this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
    this._fitEditView();

    let draft = null;
    try {
      draft = await this.blueprintStore.readDraft(id);
    } catch (err) {
      Logger.warn('[蓝图编辑] 读取草稿失败:', err);
    }
    if (draft && this._editBlueprintId === id) {
      this._editDraftPayload = draft;
      const asked = this._uiCall('askRestoreDraft');
      if (asked && typeof asked.catch === 'function') asked.catch((err) => Logger.warn('[蓝图编辑] 草稿询问失败:', err));
    }
    return { ok: true };
  },

  // 蓝图的图换上画布：新 id、原坐标，空的快速记录槽位；整图静默替换
  _loadEditGraph(graph) {
    const prepared = BlueprintMerger.prepare(graph, [], null);
    if (prepared.nodes.length === 0) throw new Error('蓝图数据为空');
    this._swapEditGraph(prepared);
  },

  _swapEditGraph(data) {
    this._editSwapping = true;
    try {
      this._replaceGraph({ nodes: data.nodes, connections: data.connections, quickCaptureSlots: data.quickCaptureSlots || _emptySlots() });
    } finally {
      this._editSwapping = false;
    }
    this._resetTransientState();
    this.graphStore.clearPendingOperations();
    this._ensureHexIds();
  },

  // 内容（不含隐藏成员）撑满画布，四周各留一成，不放大
  _fitEditView() {
    const c = this.renderer && this.renderer.canvas;
    if (!c) return;
    let minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
    for (const n of this.graphStore.nodes) {
      if (!_finite(n.x) || _present(n.mergedInto)) continue;
      const r = _finite(n.radius) ? n.radius : 40;
      const y = _finite(n.y) ? n.y : 0;
      minX = Math.min(minX, n.x - r);
      maxX = Math.max(maxX, n.x + r);
      minY = Math.min(minY, y - r);
      maxY = Math.max(maxY, y + r);
    }
    if (minX === Infinity) return;
    const W = c.width;
    const H = c.height;
    const scale = Math.min(W / Math.max(1, 1.2 * (maxX - minX)), H / Math.max(1, 1.2 * (maxY - minY)), 1);
    this.updateView({ scale, offsetX: W / 2 - ((minX + maxX) / 2) * scale, offsetY: H / 2 - ((minY + maxY) / 2) * scale });
    this.requestRender();
  },

  _setEditDirty(dirty) {
    const v = Boolean(dirty);
    if (this._editDirty === v) return;
    this._editDirty = v;
    this.uiEvents.emit('bpEdit:dirty', v);
  },

  // 图改动（编辑中）：标脏，3 秒后写草稿（以最后一次改动为准）
  _scheduleDraftSave() {
    if (!this._editBlueprintId) return;
    this._editChangeSeq = (this._editChangeSeq || 0) + 1;
    this._draftDirty = true;
    this._setEditDirty(true);
    this._cancelDraftTimer();
    this._draftTimer = setTimeout(() => {
      this._draftTimer = null;
      this._writeEditDraft();
    }, BLUEPRINT_DRAFT_DELAY_MS);
  },

  _cancelDraftTimer() {
    if (this._draftTimer !== null && this._draftTimer !== undefined) clearTimeout(this._draftTimer);
    this._draftTimer = null;
  },

  // 整张图（每个节点都算选中）当作蓝图
  _editGraphAsBlueprint() {
    this._ensureHexIds();
    const snap = this.snapshot();
    const cut = BlueprintSerializer.extractSelection(snap.nodes, snap.connections, new Set(snap.nodes.map((n) => n.id)));
    return { nodes: cut.nodes, connections: cut.connections };
  },

  _writeEditDraft() {
    const id = this._editBlueprintId;
    if (!id || !this._draftDirty) return Promise.resolve();
    this._draftDirty = false;
    const graph = this._editGraphAsBlueprint();
    const prior = this._editDraftWrite || Promise.resolve();
    const write = prior.then(async () => {
      // 等前一次写完时模式可能已经结束，或草稿已被保存 / 丢弃取代
      if (this._editBlueprintId !== id) return;
      try {
        await this.blueprintStore.writeDraft(id, graph);
        this._editDraftWritten = true;
      } catch (err) {
        Logger.warn('[蓝图编辑] 草稿写入失败（不中断编辑）:', err);
      }
    });
    this._editDraftWrite = write;
    return write;
  },

  // 正在写的草稿写完后再删：不然删掉之后它又落盘
  async _removeEditDraft(id) {
    try {
      if (this._editDraftWrite) await this._editDraftWrite;
      await this.blueprintStore.removeDraft(id);
    } catch (err) {
      Logger.warn('[蓝图编辑] 删除草稿失败:', err);
    }
  },

  async saveBlueprintGraph() {
    const id = this._editBlueprintId;
    if (!id) return { ok: false, reason: 'no-target' };
    const seq = this._editChangeSeq || 0;
    const graph = this._editGraphAsBlueprint();
    let r;
    try {
      r = await this.blueprintStore.writeGraph(id, graph);
    } catch (err) {
      Logger.error('[蓝图编辑] 保存失败:', err);
      r = { ok: false, reason: userFailureText(err, '保存失败') };
    }
    if (!r || !r.ok) {
      const reason = (r && r.reason) || 'unknown';
      this.uiEvents.emit('bpEdit:saved', { ok: false, reason });
      return { ok: false, reason };
    }
    // 保存途中又改过的：草稿与脏标记留给那次改动
    if ((this._editChangeSeq || 0) === seq) {
      this._cancelDraftTimer();
      this._draftDirty = false;
      await this._removeEditDraft(id);
      if ((this._editChangeSeq || 0) === seq) this._setEditDirty(false);
    }
    this._startBlueprintThumb(id, graph);
    this._emitBlueprints('edited', id);
    const nodeCount = graph.nodes.length;
    this.uiEvents.emit('bpEdit:saved', { ok: true, nodeCount });
    return { ok: true, nodeCount };
  },

  async exitBlueprintEditMode(action) {
    const id = this._editBlueprintId;
    if (!id || action === 'cancel') return { ok: true };
    if (action !== 'save' && action !== 'discard') return { ok: false, reason: 'bad-action' };
    if (this._editExiting) return { ok: false, reason: 'busy' };
    this._editExiting = true;
    try {
      return await this._exitBlueprintEdit(id, action);
    } finally {
      this._editExiting = false;
    }
  },

  async _exitBlueprintEdit(id, action) {
    this._cancelDraftTimer();
    if (action === 'save') {
      const saved = await this.saveBlueprintGraph();
      if (!saved.ok) return saved;
    } else {
      // 丢弃：这次进来后写过的草稿删掉；进来时留下（选了“取消”）的那份不动，下次还会问
      this._draftDirty = false;
      if (this._editDraftWrite) await this._editDraftWrite;
      if (this._editDraftWritten) await this._removeEditDraft(id);
    }

    // 存档读回来，什么也不写：当前档的文件，没了就 main.json（两者内容相同）
    const sm = this.storageManager;
    const readText = async (fn) => {
      try {
        const t = await fn();
        return typeof t === 'string' && t.trim() !== '' ? t : null;
      } catch (_) {
        return null;
      }
    };
    const name = this._editReturnSaveName;
    let text = name ? await readText(() => sm.readSave(name)) : null;
    if (text === null) text = await readText(() => sm.loadRaw('mainSave'));
    if (text === null) return { ok: false, reason: 'save-missing' };
    const read = WalWriter.readDocument(text);
    if (read.damaged) {
      Logger.warn('[蓝图编辑] 存档解析失败:', read.damaged);
      return { ok: false, reason: 'parse-failed' };
    }

    this._uiCall('closeAllNoteWindows');
    this._uiCall('closeAllImageViewers');
    this._cancelDraftTimer();
    this._swapEditGraph(read.graph);
    this._applyPersistSettings(read.raw);
    if (this._editReturnView) this.updateView(this._editReturnView);
    this._ensureHexIds();
    this.historyManager.clear();
    this.historyManager.push(this.snapshot());
    this.graphStore.clearPendingOperations();
    this.autoSaveScheduler.stop();

    this._clearEditFields();
    this._setEditDirty(false);
    this._uiCall('exitBlueprintEditMode');
    this._pushStateSnapshot();
    this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
    this.requestRender();
    return { ok: true };
  },

  _clearEditFields() {
    this._cancelDraftTimer();
    this._editBlueprintId = null;
    this._draftDirty = false;
    this._editDraftWritten = false;
    this._editDraftPayload = null;
    this._editReturnSaveName = null;
    this._editReturnView = null;
  },

  getEditDraftInfo() {
    const d = this._editDraftPayload;
    if (!d) return null;
    return { savedAt: _finite(d.savedAt) ? d.savedAt : 0 };
  },

  restoreEditDraft() {
    const d = this._editDraftPayload;
    if (!this._editBlueprintId || !d) return { ok: false, reason: 'no-draft' };
    this._editDraftPayload = null;
    const before = this.snapshot();
    const prepared = BlueprintMerger.prepare(d.graph, [], null);
    // 没有节点的草稿载不进来：画布上仍是保存过的蓝图，草稿文件留着
    if (prepared.nodes.length === 0) return { ok: false, reason: 'empty-draft' };
    this.historyManager.push(before);
    this._swapEditGraph(prepared);
    this._scheduleDraftSave();
    this._pushStateSnapshot();
    this._fitEditView();
    return { ok: true };
  },

  async discardEditDraft() {
    const id = this._editBlueprintId;
    this._editDraftPayload = null;
    if (id) await this._removeEditDraft(id);
    return { ok: true };
  },
};

Object.assign(AppController.prototype, AppBlueprintEdit);

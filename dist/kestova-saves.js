// 存档：命名存档、导出与导入、数据位置、备份与紧急恢复、云端存档与只读副本（混入控制器原型）。
// 依赖 kestova-core.js 一组、backend-client.js 与 kestova-app.js。
'use strict';

// ===========================================================================
// 命名存档、导出与导入、数据位置、备份与紧急恢复
// 这一节自成一块：只经控制器已有的字段与方法（存储管理器、保存链、整图替换、设置）做事。
// 每个操作都答一个结果对象 {ok, …}，从不向界面抛错。
// ===========================================================================

const SAVE_NAME_MAX_CHARS = 40;
const SAVE_NAME_INVALID = '名称不合法';
const SAVE_OP_BUSY = '存档操作进行中，请稍后再试';
const DATA_LOCATION_RELOAD_MS = 600;
const IMPORT_SAVE_PREFIX = '导入存档';

// 存档名的清洗：不是文本的无效；\ / : * ? " < > | 换成 "_"，去掉首尾空白；空、"."、".."
// 以及 ".tmp-" 开头的（写入用的临时文件名，列表里看不见）无效；截到前 40 个字符（按码点，
// 不拆代理对），截出来的尾部空白也去掉。无效时为 null。
function sanitizeSaveName(name) {
  if (typeof name !== 'string') return null;
  let s = name.replace(/[\\/:*?"<>|]/g, '_').trim();
  const chars = Array.from(s);
  if (chars.length > SAVE_NAME_MAX_CHARS) s = chars.slice(0, SAVE_NAME_MAX_CHARS).join('').trim();
  if (s === '' || s === '.' || s === '..' || s.startsWith('.tmp-')) return null;
  return s;
}

// 比较存档名是否"同名"用的形式：大小写折叠（全大写再全小写，ß、ſ、希腊字母的尾形也折到一起）。
// 数据目录可能在不分大小写的文件系统上，只差大小写的两个名字会落到同一个文件。
function foldSaveName(name) {
  return String(name).toUpperCase().toLowerCase();
}

function saveNameTaken(names, name) {
  const f = foldSaveName(name);
  return names.some((n) => foldSaveName(n) === f);
}

function _docOf(text) {
  if (typeof text !== 'string' || text === '') return null;
  try {
    const doc = JSON.parse(text);
    return _isObj(doc) ? doc : null;
  } catch (_) {
    return null;
  }
}

// 存档全文的 lastTimestamp（读不出来为 0）与节点数（读不出来为 0）。
function saveTimestampOf(text) {
  const doc = _docOf(text);
  return doc && _finite(doc.lastTimestamp) ? doc.lastTimestamp : 0;
}

function saveNodeCountOf(text) {
  const doc = _docOf(text);
  return doc && Array.isArray(doc.nodes) ? doc.nodes.length : 0;
}

// 导出文件名在目录里不重名（不分大小写）：x.json 被占时依次试 x (2).json、x (3).json……
// 基名与扩展名在最后一个 "." 处分开（"." 是第一个字符时不算扩展名）。
function uniqueExportName(existing, fileName) {
  const taken = new Set((Array.isArray(existing) ? existing : []).map((n) => String(n).toLowerCase()));
  if (!taken.has(fileName.toLowerCase())) return fileName;
  const dot = fileName.lastIndexOf('.');
  const base = dot > 0 ? fileName.slice(0, dot) : fileName;
  const ext = dot > 0 ? fileName.slice(dot) : '';
  for (let n = 2; ; n++) {
    const candidate = `${base} (${n})${ext}`;
    if (!taken.has(candidate.toLowerCase())) return candidate;
  }
}

function joinExportPath(dir, fileName) {
  return /[\\/]$/.test(dir) ? dir + fileName : `${dir}/${fileName}`;
}

// 路径所在的文件夹：最后一个 "/" 或 "\" 之前的部分；分隔符在第一个字符或没有时为 ""。
function folderOfPath(path) {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i > 0 ? path.slice(0, i) : '';
}

const _pad2 = (n) => String(n).padStart(2, '0');

// 全量导出的文件名：kestova-export-年月日-时分.json（本地时间）。
function exportStampName(date = new Date()) {
  return `kestova-export-${date.getFullYear()}${_pad2(date.getMonth() + 1)}${_pad2(date.getDate())}-` +
    `${_pad2(date.getHours())}${_pad2(date.getMinutes())}.json`;
}

// 导入存档的时间戳：UTC 的年月日时分，12 位数字。
function importSaveStamp(date = new Date()) {
  return `${date.getUTCFullYear()}${_pad2(date.getUTCMonth() + 1)}${_pad2(date.getUTCDate())}` +
    `${_pad2(date.getUTCHours())}${_pad2(date.getUTCMinutes())}`;
}

function _sameLocationText(a, b) {
  const norm = (p) => {
    const s = String(p ?? '').trim();
    return s.length > 1 ? s.replace(/[\\/]+$/, '') || s : s;
  };
  return norm(a) !== '' && norm(a) === norm(b);
}

const _fail = (reason, extra) => ({ ok: false, reason, ...extra });

const AppSaves = {
  // ----- 守卫与串行

  // 替换或搬动数据的存档操作开始之前的守卫；答拒绝的原因，可以开始时为 null。
  _saveOpGuard() {
    if (this._initializing) return '正在启动，请稍候';
    if (this._isAIOperating) return 'AI 操作进行中，请稍后再试';
    if (this._isImportingImages) return '图片处理进行中，请稍后再试';
    if (this._saveRunning) return '正在保存，请稍后再试';
    return null;
  },

  // 一次只跑一个存档操作：两个交错的切换会把一个存档的内容写进另一个存档的文件。
  // fn 同步开始（界面点击之内），它的异常记日志并答 "{label}失败"。
  _runSaveOperation(label, fn, { guarded = true } = {}) {
    const refused = guarded ? this._saveOpGuard() : null;
    if (refused) return Promise.resolve(_fail(refused));
    if (this._saveOpRunning) return Promise.resolve(_fail(SAVE_OP_BUSY));
    this._saveOpRunning = true;
    let run;
    try {
      run = Promise.resolve(fn());
    } catch (err) {
      run = Promise.reject(err);
    }
    return run
      .catch((err) => {
        Logger.error(`[存档] ${label}失败:`, err);
        return _fail(`${label}失败`);
      })
      .finally(() => {
        this._saveOpRunning = false;
      });
  },

  // 替换或搬动数据之前：笔记窗先提交未保存的编辑，再立刻整份保存并等它写完。
  async _flushCurrentData() {
    try {
      await this._uiCall('flushDirtyNoteWindows');
    } catch (err) {
      Logger.warn('[存档] 笔记窗提交编辑失败:', err);
    }
    await this._flushAiStore();
    if (this.wal.nothingToSave()) {
      this.autoSaveScheduler.stop();
      return { ok: true };
    }
    const r = await this.autoSaveScheduler.flush();
    return _isObj(r) && r.ok === false ? r : { ok: true };
  },

  // fn 运行期间占住保存链：期间要求的整份保存排到它之后，不会在 main.json、当前存档名与内存里的图
  // 还对不上的时候把图写进错误的存档文件。
  async _withSaveChainHeld(fn) {
    while (this._saveRunning) {
      try {
        await this._saveRunning;
      } catch (_) { /* 保存链自己记日志 */ }
    }
    let release;
    this._saveRunning = new Promise((resolve) => { release = resolve; });
    this._savePending = false;
    try {
      return await fn();
    } finally {
      this._saveRunning = null;
      if (this._savePending) {
        this._savePending = false;
        release(this._doAutoSave());
      } else {
        release({ ok: true });
      }
    }
  },

  async _withFlushedSaveChain(fn) {
    const flushed = await this._flushCurrentData();
    if (!flushed.ok) throw flushed.error || new Error('保存当前存档失败');
    return this._withSaveChainHeld(fn);
  },

  // ----- 查询

  async getActiveSaveName() {
    try {
      return await this.storageManager.getActiveSaveName();
    } catch (err) {
      Logger.warn('[存档] 读取当前存档名失败:', err);
      return DEFAULT_SAVE_NAME;
    }
  },

  // 存档列表：[{name, active, updatedAt}]，按 updatedAt 从新到旧（读不出来的为 0，排最后）。
  // 当前存档的时间取 main.json 的（它自己的文件可能落后）。
  async listSaves() {
    const sm = this.storageManager;
    try {
      const names = await sm.listSaveNames();
      const active = await sm.getActiveSaveName();
      const out = [];
      for (const name of names) {
        let updatedAt = 0;
        try {
          updatedAt = saveTimestampOf(name === active ? await sm.loadRaw('mainSave') : await sm.readSave(name));
        } catch (_) { /* 读不出来就是 0 */ }
        out.push({ name, active: name === active, updatedAt });
      }
      out.sort((a, b) => b.updatedAt - a.updatedAt);
      return out;
    } catch (err) {
      Logger.warn('[存档] 列举存档失败:', err);
      return [];
    }
  },

  // 空白存档：当前文档去掉节点、连线、移动目标与指向节点的东西，视图与显示设置照旧。
  _blankSaveDocument() {
    const doc = Serializer.composeDocument({ nodes: [], connections: [] }, {}, Date.now());
    let current = null;
    try {
      current = this._collectPersistData();
    } catch (err) {
      Logger.warn('[存档] 组装当前文档失败，用出厂设置建空白档:', err);
    }
    if (!_isObj(current)) return doc;
    return {
      ...current,
      nodes: [],
      connections: [],
      quickCaptureSlots: [null, null, null, null],
      moveTargets: {},
      noteWindows: {},
      quickCaptureUiState: { lastSlot: 0, lastTargetId: null },
    };
  },

  _blankSaveText() {
    return Serializer.serializeGraph(this._blankSaveDocument());
  },

  // 备用名：默认存档，被占时 默认存档-2、-3……
  _fallbackSaveName(names) {
    if (!saveNameTaken(names, DEFAULT_SAVE_NAME)) return DEFAULT_SAVE_NAME;
    for (let i = 2; ; i++) {
      const name = `${DEFAULT_SAVE_NAME}-${i}`;
      if (!saveNameTaken(names, name)) return name;
    }
  },

  // ----- 新建、切换、删除、改名

  createEmptySave(name) {
    return this._runSaveOperation('新建存档', async () => {
      const n = sanitizeSaveName(name);
      if (!n) return _fail(SAVE_NAME_INVALID);
      const sm = this.storageManager;
      const names = await sm.listSaveNames();
      if (saveNameTaken(names, n)) return _fail(`存档名「${n}」已存在，请换一个名称`);
      try {
        await sm.writeSave(n, this._blankSaveText());
      } catch (err) {
        Logger.error('[存档] 新建失败:', err);
        return _fail('新建存档失败');
      }
      return this._switchSaveInner(n);
    });
  },

  switchSave(name) {
    return this._runSaveOperation('切换', async () => {
      const n = sanitizeSaveName(name);
      if (!n) return _fail(SAVE_NAME_INVALID);
      return this._switchSaveInner(n);
    });
  },

  // 切换的主体（新建、删除与导入也走这里）；调用方已过守卫。
  async _switchSaveInner(target) {
    const sm = this.storageManager;
    if (target === (await this.getActiveSaveName())) return { ok: true, already: true, name: target };
    let outcome;
    try {
      outcome = await this._withFlushedSaveChain(async () => {
        const oldName = await sm.getActiveSaveName();
        // main.json 的文本写回旧存档的文件；读不出来的 main.json 不去覆盖好好的存档文件
        const mainText = await sm.loadRaw('mainSave');
        if (typeof mainText === 'string' && mainText.trim() !== '' && !WalWriter.readDocument(mainText).damaged) {
          await sm.writeSave(oldName, mainText);
        }
        await this.writeBackup(oldName);
        let text = await sm.readSave(target);
        if (typeof text !== 'string') return _fail('存档不存在');
        if (text.trim() === '') text = this._blankSaveText();
        // 先读懂目标档再动 main.json：读不出来的存档不载入成一张空图（之后的保存会把空图写回它的文件）
        const read = WalWriter.readDocument(text);
        if (read.damaged) {
          Logger.error('[存档] 目标档解析失败:', read.damaged);
          return _fail('目标存档已损坏，无法切换');
        }
        await sm.saveMainSave(text);
        await sm.clearWal();
        // main.json 就是这份文本、日志已清空：代数等于它的，之后的日志行紧跟着它
        this.wal.adoptDocument(read.raw, { exact: true });
        try {
          await sm.setActiveSaveName(target);
        } catch (err) {
          // 清单没改成：main.json 放回旧存档的内容，免得下次启动把目标档写进旧存档名下
          if (typeof mainText === 'string') {
            try {
              await sm.saveMainSave(mainText);
            } catch (_) { /* 下一次整份保存会写回当前的图 */ }
          }
          throw err;
        }
        this._replaceGraph(read.graph);
        this.graphStore.clearPendingOperations();
        this._resetTransientState();
        this._applyPersistSettings(read.raw);
        this._ensureHexIds();
        this.historyManager.clear();
        this.historyManager.push(this.snapshot());
        return { ok: true };
      });
    } catch (err) {
      Logger.error('[存档] 切换失败:', err);
      return _fail('切换失败');
    }
    if (!outcome.ok) return outcome;
    this._refreshAfterGraphLoad();
    // 旧存档的笔记窗关闭时不往新存档里写任何东西
    this._suspendNoteState = true;
    try {
      this.uiEvents.emit('saves:switched', { name: target });
    } finally {
      this._suspendNoteState = false;
    }
    this.uiEvents.emit('saves:changed', {});
    return { ok: true, name: target };
  },

  // 图整个换过之后：状态快照、快速记录槽位与它的窗口、重画。
  _refreshAfterGraphLoad() {
    this._pushStateSnapshot();
    this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
    this._quietly('_pushQuickCapturePayload');
    this.requestRender();
  },

  // 换存档时清掉画布上的临时交互状态：选择、选项卡锚点、连线、拖动、幽灵拖动、旋转缩放、
  // 临时展开、脉冲与 AI 高亮、选项面板，以及视图里的选中、激活与悬停标记。
  _resetTransientState() {
    this._selectionOrder = [];
    this.lastSelectedNodeId = null;
    this.optionsNodeId = null;
    this.optionsConnectionId = null;
    this.connectingMode = false;
    this.connectingStartId = null;
    this._connectTempTo = null;
    this._pendingNode = null;
    if (this.dragState) this.dragState.active = false;
    if (this.transformState) this.transformState.active = false;
    this._optionalStep('cancelGhostDrag');
    this._tempUnmergedNodes = new Set();
    if (this._pulseHighlightTimer !== null && this._pulseHighlightTimer !== undefined) clearInterval(this._pulseHighlightTimer);
    this._pulseHighlightTimer = null;
    this._pulseHighlightId = null;
    this._pulseHighlightPhase = 0;
    if (this._aiHighlightTimer !== null && this._aiHighlightTimer !== undefined) clearTimeout(this._aiHighlightTimer);
    this._aiHighlightTimer = null;
    this._aiHighlightIds = new Set();
    this.uiEvents.emit('options:hide');
    this.updateView({
      selectedNodeIds: new Set(), selectedConnectionKeys: new Set(), activeNodeId: null, hoveredNodeId: null,
      hoveredConnectionId: null, selectionBox: null, isSelecting: false,
    });
  },

  deleteSave(name) {
    return this._runSaveOperation('删除', async () => {
      const n = sanitizeSaveName(name);
      if (!n) return _fail(SAVE_NAME_INVALID);
      const sm = this.storageManager;
      const names = await sm.listSaveNames();
      if (!names.includes(n)) return _fail('存档不存在');
      const active = await sm.getActiveSaveName();
      if (n === active) {
        // 先切走再删：切换会把当前存档写回它的文件，反过来就会把它重新建出来
        const flushed = await this._flushCurrentData();
        if (!flushed.ok) return _fail('删除失败');
        let next = (await this.listSaves()).map((s) => s.name).find((x) => x !== n);
        let created = null;
        if (!next) {
          next = this._fallbackSaveName(names);
          try {
            await sm.writeSave(next, this._blankSaveText());
            created = next;
          } catch (err) {
            Logger.error('[存档] 补建空白档失败:', err);
            return _fail('删除失败');
          }
        }
        const switched = await this._switchSaveInner(next);
        if (!switched.ok) {
          if (created) {
            try {
              await sm.removeSave(created);
            } catch (_) { /* 留下一个空白档无妨 */ }
          }
          return switched;
        }
      }
      try {
        await sm.removeSave(n);
      } catch (err) {
        Logger.error('[存档] 删除失败:', err);
        return _fail('删除失败');
      }
      await this._deleteBackupQuietly(n);
      this.uiEvents.emit('saves:changed', {});
      return { ok: true, name: n };
    });
  },

  async _deleteBackupQuietly(name) {
    try {
      const r = await this.storageManager.backupDelete(name);
      if (!_isObj(r) || r.ok !== true) Logger.warn('[备份] 删除失败:', _isObj(r) ? r.reason : r);
    } catch (err) {
      Logger.warn('[备份] 删除异常:', err);
    }
  },

  renameSave(oldName, newName) {
    return this._runSaveOperation('重命名', async () => {
      const from = sanitizeSaveName(oldName);
      const to = sanitizeSaveName(newName);
      if (!from || !to) return _fail(SAVE_NAME_INVALID);
      const sm = this.storageManager;
      const names = await sm.listSaveNames();
      if (!names.includes(from)) return _fail('存档不存在');
      if (from === to) return { ok: true, name: to };
      // 只差大小写也算同名：在不分大小写的文件系统上，写新名再删旧名会把存档删掉
      if (saveNameTaken(names, to)) return _fail('同名存档已存在');
      return this._withSaveChainHeld(async () => {
        try {
          await sm.renameSave(from, to);
        } catch (err) {
          Logger.error('[存档] 重命名失败:', err);
          return _fail('重命名失败');
        }
        if ((await sm.getActiveSaveName()) === from) {
          try {
            await sm.setActiveSaveName(to);
          } catch (err) {
            Logger.error('[存档] 重命名失败:', err);
            try {
              await sm.renameSave(to, from);
            } catch (_) { /* 清单仍指旧名：下一次整份保存会按旧名写回当前存档 */ }
            return _fail('重命名失败');
          }
        }
        try {
          const r = await sm.backupRename(from, to);
          if (_isObj(r) && r.ok !== true && r.reason !== 'notFound') Logger.warn('[备份] 改名联动失败:', r.reason);
        } catch (err) {
          Logger.warn('[备份] 改名联动异常:', err);
        }
        this.uiEvents.emit('saves:changed', {});
        return { ok: true, name: to };
      });
    });
  },

  // ----- 导出

  // 当前的整份文档（内存里的图与偏好）。
  _currentDocument() {
    this._ensureHexIds();
    return this._collectPersistData();
  },

  // 导出一个存档：当前存档导出内存里的文档，其他存档导出它的文件。
  async exportSave(name) {
    const n = sanitizeSaveName(name);
    if (!n) return _fail(SAVE_NAME_INVALID);
    try {
      const sm = this.storageManager;
      let data;
      if (n === (await sm.getActiveSaveName())) {
        data = this._currentDocument();
      } else {
        const text = await sm.readSave(n);
        if (typeof text !== 'string') return _fail('存档不存在');
        data = JSON.parse(text);
      }
      const fileName = `${n}.json`;
      if (!sm.isFileMode) {
        const r = await sm.exportData(data, fileName);
        return _isObj(r) && r.success ? { ok: true } : _fail('导出失败');
      }
      const r = await this._exportToFile(fileName, JSON.stringify(data, null, 2), '导出存档');
      if (r.canceled) return { ok: false, canceled: true };
      if (!r.ok) return _fail(r.reason || '导出失败');
      return { ok: true, message: '已导出到: ' + r.path, path: r.path };
    } catch (err) {
      Logger.error('[存档] 导出失败:', err);
      return _fail('导出失败');
    }
  },

  // 全量导出当前文档；结果也显示给用户（取消时什么也不显示）。
  async exportData() {
    try {
      const data = this._currentDocument();
      const sm = this.storageManager;
      if (!sm.isFileMode) {
        const r = await sm.exportData(data);
        const ok = _isObj(r) && r.success === true;
        this._notify(ok ? (r.message || '导出成功') : (_isObj(r) && r.canceled ? '导出已取消' : userFailureText(r && r.message, '导出失败')));
        return ok ? { ok: true } : { ok: false, canceled: Boolean(r && r.canceled) };
      }
      const r = await this._exportToFile(exportStampName(), JSON.stringify(data, null, 2), '导出全部数据');
      if (r.ok) this._notify('已导出到: ' + r.path);
      else if (!r.canceled) this._notify(userFailureText(r.reason, '导出失败'));
      return r;
    } catch (err) {
      Logger.error('[存档] 导出失败:', err);
      this._notify('导出失败');
      return _fail('导出失败');
    }
  },

  // 文件模式的导出：设了默认导出文件夹时直接写进去（重名加序号），不行再弹另存为对话框。
  // 答 {ok, path} | {ok: false, canceled: true} | {ok: false, reason}。
  // title：要问路径时对话框的标题
  async _exportToFile(fileName, content, title) {
    const sm = this.storageManager;
    const dir = this.getDefaultExportDir();
    if (dir && isValidExportDirPath(dir)) {
      try {
        const path = await this._writeIntoExportDir(dir, fileName, content);
        await this._rememberExportDir(dir);
        return { ok: true, path };
      } catch (err) {
        Logger.warn('[导出] 一键导出失败，回退原生另存为:', err);
      }
    }
    try {
      let last = null;
      try {
        last = await sm.getManifestField('lastExportDir');
      } catch (_) { /* 没有上次的目录 */ }
      const path = await sm.pickExportPath(fileName, typeof last === 'string' && last !== '' ? last : null, title);
      if (!path) return { ok: false, canceled: true };
      await sm.writeFileTo(path, content);
      await this._rememberExportDir(folderOfPath(path));
      return { ok: true, path };
    } catch (err) {
      Logger.error('[导出] 导出失败:', err);
      return _fail('导出失败');
    }
  },

  // 写进一个导出文件夹，重名时加序号（不分大小写）；答写成的路径，失败时拒绝。
  async _writeIntoExportDir(dir, fileName, content) {
    const sm = this.storageManager;
    const path = joinExportPath(dir, uniqueExportName(await sm.listDirNames(dir), fileName));
    await sm.writeFileTo(path, content);
    return path;
  },

  // 清单里记下上次导出的目录（尽力而为：文件已经写好了）。
  async _rememberExportDir(dir) {
    try {
      await this.storageManager.setManifestField('lastExportDir', dir);
    } catch (err) {
      Logger.warn('[导出] 记录导出目录失败:', err);
    }
  },

  // 设置"默认导出路径"：用文件夹对话框选，后端记住这个文件夹，之后的导出可以直接写进去。
  async chooseDefaultExportDir() {
    if (!this.storageManager.isFileMode) return _fail('仅桌面版支持');
    try {
      const current = this.getDefaultExportDir();
      const dir = await FileBackend._invoke('zq_pick_folder', { defaultDir: current || null, purpose: 'exportDir', title: '选择默认导出文件夹' });
      if (typeof dir !== 'string' || dir === '') return { ok: false, canceled: true };
      const r = this.setSetting('defaultExportDir', dir);
      return r.ok ? { ok: true, path: r.value } : _fail('路径格式不正确');
    } catch (err) {
      Logger.warn('[导出] 选择默认导出文件夹失败:', err);
      return _fail('选择文件夹失败');
    }
  },

  // ----- 导入

  // 导入的数据 → {raw, graph}；不是存档文档时为 null。节点数组为空的文档是一张合法的空图
  // （导出的空白存档要能导回来）。
  _readImportedDocument(data) {
    if (Serializer.documentProblem(data)) return null;
    const graph = Serializer.normalizeGraph(data);
    if (graph) return { raw: data, graph };
    if (data.nodes.length === 0) {
      return { raw: data, graph: { nodes: [], connections: [], quickCaptureSlots: [null, null, null, null] } };
    }
    return null;
  },

  // 把一个文件导入成新存档并切换过去。选择框在点击之内同步打开（网页的文件选择要用户手势）。
  importSave() {
    const refused = this._saveOpGuard() || (this._saveOpRunning ? SAVE_OP_BUSY : null);
    if (refused) return Promise.resolve(_fail(refused));
    let picking;
    try {
      picking = Promise.resolve(this.storageManager.importData());
    } catch (err) {
      picking = Promise.reject(err);
    }
    return picking.then((picked) => {
      if (!_isObj(picked) || picked.success !== true) {
        return { ok: false, canceled: Boolean(picked && picked.canceled), reason: (picked && picked.message) || '导入已取消' };
      }
      return this._runSaveOperation('导入', async () => {
        if (!this._readImportedDocument(picked.data)) return _fail('无效的存档文件格式');
        const sm = this.storageManager;
        const names = await sm.listSaveNames();
        const stamp = importSaveStamp();
        let name = sanitizeSaveName(IMPORT_SAVE_PREFIX + stamp);
        for (let i = 2; saveNameTaken(names, name); i++) name = sanitizeSaveName(`${IMPORT_SAVE_PREFIX}${stamp}-${i}`);
        try {
          await sm.writeSave(name, JSON.stringify(picked.data));
        } catch (err) {
          Logger.error('[存档] 导入失败:', err);
          return _fail('导入失败');
        }
        return this._switchSaveInner(name);
      });
    }, (err) => {
      Logger.error('[存档] 导入失败:', err);
      return _fail('导入失败');
    });
  },

  // 导入一个文件替换当前存档的内容（不过守卫；只是不和进行中的存档操作交错）。
  importData() {
    let picking;
    try {
      picking = Promise.resolve(this.storageManager.importData());
    } catch (err) {
      picking = Promise.reject(err);
    }
    return picking.then(async (picked) => {
      if (!_isObj(picked) || picked.success !== true) return { ok: false, canceled: Boolean(picked && picked.canceled) };
      const read = this._readImportedDocument(picked.data);
      if (!read) {
        this._notify('无效的存档文件格式');
        return _fail('无效的存档文件格式');
      }
      if (this._saveOpRunning) {
        this._notify(SAVE_OP_BUSY);
        return _fail(SAVE_OP_BUSY);
      }
      this._replaceGraph(read.graph);
      this.graphStore.clearPendingOperations();
      this._applyPersistSettings(read.raw);
      this._ensureHexIds();
      this.wal.adoptDocument(read.raw);
      if (this.imageCache && typeof this.imageCache.clear === 'function') this.imageCache.clear();
      this.historyManager.clear();
      this.historyManager.push(this.snapshot());
      this._refreshAfterGraphLoad();
      this.autoSaveScheduler.stop();
      const saved = await this._doAutoSave();
      if (!saved.ok) return _fail('导入失败');
      this._notify('数据导入成功');
      return { ok: true };
    }).catch((err) => {
      Logger.error('[存档] 导入失败:', err);
      return _fail('导入失败');
    });
  },

  // ----- 数据位置

  getDataDir() {
    return this.storageManager.getDataDir();
  },

  getDataLocation() {
    return this.storageManager.getDataLocation();
  },

  // 把数据目录搬到 newPath 下（后端搬动并改配置），然后重新载入页面，之后只读写新目录。
  async changeDataLocation(newPath) {
    const wanted = typeof newPath === 'string' ? newPath.trim() : '';
    if (wanted === '' || _sameLocationText(wanted, this.getDataLocation())) return { ok: true, unchanged: true };
    return this._runSaveOperation('更改存储位置', async () => {
      const flushed = await this._flushCurrentData();
      if (!flushed.ok) return _fail('更改失败');
      try {
        if (this._settingsSaving) await this._settingsSaving;
      } catch (_) { /* 设置写入自己记日志 */ }
      // 从这一刻起什么都不写：搬动途中与搬完之后写出的东西都会落在旧目录
      this._resetting = true;
      this.autoSaveScheduler.stop();
      try {
        await this.storageManager.changeDataLocation(wanted);
      } catch (err) {
        this._resetting = false;
        if (this.graphStore.operationLog.length > 0) this.autoSaveScheduler.schedule();
        Logger.error('[存档] 更改存储位置失败:', err);
        return _fail(userFailureText(err, '更改失败'));
      }
      await this._followDataDirForLogs();
      this._notify('存档位置已更改，正在重启…');
      setTimeout(() => this._reloadPage(), DATA_LOCATION_RELOAD_MS);
      return { ok: true, path: wanted };
    });
  },

  // 重新载入之前错误日志就改写到新目录。
  async _followDataDirForLogs() {
    try {
      const info = await FileBackend._invoke('zq_data_dir');
      if (_isObj(info) && typeof info.path === 'string' && info.path !== '') ErrorLog.rootDir = info.path;
    } catch (_) { /* 日志最多少几行 */ }
  },

  _reloadPage() {
    try {
      if (typeof location !== 'undefined' && location && typeof location.reload === 'function') location.reload();
    } catch (err) {
      Logger.error('[存档] 重新载入页面失败:', err);
    }
  },

  // ----- 备份

  async getBackupDirPath() {
    const sm = this.storageManager;
    if (!sm.isFileMode) return null;
    try {
      const r = await sm.getBackupDir();
      return _isObj(r) && r.ok === true && typeof r.path === 'string' && r.path !== '' ? r.path : null;
    } catch (err) {
      Logger.warn('[备份] 读取备份目录失败:', err);
      return null;
    }
  },

  async getImageRootPath() {
    if (!this.storageManager.isFileMode) return null;
    try {
      return await this._resolveImageRoot();
    } catch (_) {
      return null;
    }
  },

  // 图片文件夹里的相对路径 → base64；解析不了或读不出来时为 null。
  readImageBase64(relPath) {
    return this._readImageRelBase64(relPath);
  },

  // 写一个存档（缺省为当前存档）的备份：它在 saves 里的文件全文。尽力而为，写成为 true，从不抛错。
  async writeBackup(saveName) {
    const sm = this.storageManager;
    if (!sm.isFileMode) return false;
    try {
      const name = typeof saveName === 'string' && saveName !== '' ? saveName : await sm.getActiveSaveName();
      let text;
      try {
        text = await sm.readSave(name);
      } catch (err) {
        Logger.warn('[备份] 读取当前档失败:', err);
        return false;
      }
      if (typeof text !== 'string') return false;
      const r = await sm.backupWrite(name, text);
      if (!_isObj(r) || r.ok !== true) {
        Logger.warn('[备份] 写入失败:', _isObj(r) ? r.reason : r);
        return false;
      }
      return true;
    } catch (err) {
      Logger.warn('[备份] 写入异常:', err);
      return false;
    }
  },

  // 启动时的存档对比（不等待）：当前存档明显小于它的备份时发 "emergency:recovery"。从不写任何东西。
  // 答发出的内容，没发时为 null。
  async compareWithBackup() {
    const sm = this.storageManager;
    if (!sm.isFileMode) return null;
    try {
      const name = await sm.getActiveSaveName();
      const backup = await sm.backupRead(name);
      if (!_isObj(backup) || backup.ok !== true || typeof backup.content !== 'string' || backup.content === '') return null;
      const text = await sm.readSave(name);
      if (typeof text !== 'string') return null;
      const currentSize = ErrorLog._utf8Len(text);
      const backupSize = _finite(backup.size) ? backup.size : 0;
      if (currentSize < this.backupSizeThreshold * 1024) return null;
      if (backupSize <= 0) return null;
      if (currentSize >= backupSize / 2) return null;
      const payload = {
        name, currentSize, backupSize, currentNodes: saveNodeCountOf(text), backupNodes: saveNodeCountOf(backup.content),
        mtime: backup.mtime,
      };
      this.uiEvents.emit('emergency:recovery', payload);
      return payload;
    } catch (err) {
      Logger.warn('[备份] 启动比对失败:', err);
      return null;
    }
  },

  _startBackupComparison() {
    return this.compareWithBackup();
  },

  // 紧急恢复对话框的回答。确认：封存当前存档、载入备份并整份保存；两种回答都把备份封存起来。
  async recoverFromBackup(confirmed) {
    const sm = this.storageManager;
    if (!sm.isFileMode) return _fail('仅桌面版支持');
    if (this._saveOpRunning) return _fail(SAVE_OP_BUSY);
    this._saveOpRunning = true;
    try {
      const name = await sm.getActiveSaveName();
      if (confirmed) {
        const archived = await sm.backupArchiveCurrent(name, sm.getDataDir() || '');
        if (!_isObj(archived) || archived.ok !== true) {
          return _fail('封存当前存档失败：' + ((_isObj(archived) && archived.reason) || '未知原因'));
        }
        let backup = null;
        try {
          backup = await sm.backupRead(name);
        } catch (_) { /* 按读取失败处理 */ }
        if (!_isObj(backup) || backup.ok !== true || typeof backup.content !== 'string' || backup.content === '') {
          return _fail('备份存档读取失败');
        }
        const read = WalWriter.readDocument(backup.content);
        if (read.damaged) return _fail('备份存档内容无效');
        this._replaceGraph(read.graph);
        this.graphStore.clearPendingOperations();
        this._applyPersistSettings(read.raw);
        this._ensureHexIds();
        this.wal.adoptDocument(read.raw);
        this.historyManager.clear();
        this.historyManager.push(this.snapshot());
        this._refreshAfterGraphLoad();
        this.autoSaveScheduler.stop();
        const saved = await this._doAutoSave();
        // 恢复出的内容还没落盘：备份留在原处，下次启动还能再恢复
        if (!saved.ok) return _fail('恢复失败');
      }
      try {
        const r = await sm.backupArchive(name);
        if (!_isObj(r) || r.ok !== true) Logger.warn('[备份] 封存备份失败:', _isObj(r) ? r.reason : r);
      } catch (err) {
        Logger.warn('[备份] 封存备份失败:', err);
      }
      this._notify('已永久备份紧急恢复存档，您可随时恢复', { duration: 1500, dismissible: true });
      return { ok: true };
    } catch (err) {
      Logger.error('[备份] 紧急恢复失败:', err);
      return _fail(userFailureText(err, '恢复失败'));
    } finally {
      this._saveOpRunning = false;
    }
  },
};

Object.assign(AppController.prototype, AppSaves);

// ===========================================================================
// 云端存档与只读副本
// 登录后可以把当前存档传上云端（同名覆盖），列出、拉回、删除云端存档，只读查看，或下载一份只读副本到
// "mobile_saves"。只传图本身：视图、显示设置、笔记窗位置、快捷键与布局设置都留在本机。
// 请求都走 BackendClient；每个操作都答 {ok, …}，失败带 reason（服务回了状态时还有 httpStatus），从不抛错。
// 云端回来的数据是外来数据：应用、写盘或画出来之前都先过文档的归一化。
// ===========================================================================

const SYNC_PROTOCOL_VERSION = 1;
// 上云的节点字段，按这个顺序；节点新增的字段要加到这里才会上云。运行时字段从不上云。
const SYNC_NODE_FIELDS = Object.freeze(['id', 'hexId', 'text', 'note', 'noteFormat', 'noteAlign', 'color', 'x', 'y', 'radius',
  'coreLevel', 'originalColor', 'type', 'pinned', 'locked', 'link', 'mergedInto', 'mergedData', 'imagePath',
  'imageOriginalPath', 'imageAspect', 'imageVisible']);
// 四个空的快捷记录槽位（云存档与蓝图编辑都用）
const _emptySlots = () => [null, null, null, null];

// 一个节点的上云字段。写成字面量（按 SYNC_NODE_FIELDS 的顺序，测试核对两者一致）：一万个节点时比按表逐键
// 复制快一个数量级。节点上没有的字段是 undefined，序列化时不出现。
function syncNodeOf(n) {
  return {
    id: n.id, hexId: n.hexId, text: n.text, note: n.note, noteFormat: n.noteFormat, noteAlign: n.noteAlign, color: n.color,
    x: n.x, y: n.y, radius: n.radius, coreLevel: n.coreLevel, originalColor: n.originalColor, type: n.type, pinned: n.pinned,
    locked: n.locked, link: n.link, mergedInto: n.mergedInto, mergedData: n.mergedData, imagePath: n.imagePath,
    imageOriginalPath: n.imageOriginalPath, imageAspect: n.imageAspect, imageVisible: n.imageVisible,
  };
}

// 上云的载荷：节点只带白名单里的字段，连线只留两端的 id（分隔线另带 separator: true，只读 from / to 的
// 读者不受影响），槽位表恰好 4 个时带上它，否则四个空槽。
function buildSyncPayload(nodes, connections, quickCaptureSlots, quickCaptureUiState) {
  const list = Array.isArray(nodes) ? nodes : [];
  const outNodes = new Array(list.length);
  for (let i = 0; i < list.length; i++) outNodes[i] = syncNodeOf(list[i]);
  const links = Array.isArray(connections) ? connections : [];
  const outConnections = new Array(links.length);
  for (let i = 0; i < links.length; i++) {
    const c = links[i];
    outConnections[i] = c.separator === true
      ? { from: _idOf(c.from), to: _idOf(c.to), separator: true } : { from: _idOf(c.from), to: _idOf(c.to) };
  }
  return {
    protocolVersion: SYNC_PROTOCOL_VERSION,
    nodes: outNodes,
    connections: outConnections,
    quickCaptureSlots: Array.isArray(quickCaptureSlots) && quickCaptureSlots.length === 4 ? quickCaptureSlots.slice() : _emptySlots(),
    quickCaptureUiState: _isObj(quickCaptureUiState) ? { ...quickCaptureUiState } : {},
  };
}

// 云端或副本里的载荷是否可用：对象，带节点列表。
const isSyncPayload = (data) => _isObj(data) && Array.isArray(data.nodes);

// 外来的载荷 → 归一过的载荷（节点是文档的节点记录，连线两端都在，分隔线带 separator: true），不可用时为 null。
// 载荷没有文档的 version：按当前版本读，核心层级不再迁移。
function normalizeSyncPayload(data) {
  if (!isSyncPayload(data) || Serializer.documentProblem(data)) return null;
  const slots = Array.isArray(data.quickCaptureSlots) ? data.quickCaptureSlots : _emptySlots();
  let graph = Serializer.normalizeGraph({ nodes: data.nodes, connections: data.connections, quickCaptureSlots: slots, version: GRAPH_VERSION });
  if (!graph) {
    // 没有文字也没有位置的节点：归一化认为文档不可用，这里照样按节点收下
    const nodes = data.nodes.filter(_isObj).map((n) => _buildNodeRecord(n));
    graph = { nodes, connections: [], quickCaptureSlots: normalizeQuickCaptureSlots(slots, new Set(nodes.map((n) => n.id))) };
  }
  return {
    protocolVersion: SYNC_PROTOCOL_VERSION,
    nodes: graph.nodes,
    connections: graph.connections.map((c) => (c.separator ? { id: c.id, from: c.from, to: c.to, separator: true } : { id: c.id, from: c.from, to: c.to })),
    quickCaptureSlots: graph.quickCaptureSlots,
    quickCaptureUiState: _isObj(data.quickCaptureUiState) ? { ...data.quickCaptureUiState } : {},
  };
}

// 拉取与查看的名字检查：清洗后的名字必须等于去掉首尾空白的名字（否则会落到另一个名字下）。答本地名或 null。
function cloudSaveLocalName(name) {
  if (typeof name !== 'string') return null;
  const n = sanitizeSaveName(name);
  return n && n === name.trim() ? n : null;
}

// 客户端的失败 → 我们的失败：服务的代码原样带上，外加 httpStatus（没有时为 0）与服务自己的说明（有时）。
function _cloudFail(r) {
  const reason = _isObj(r) && typeof r.error === 'string' && r.error !== '' ? r.error : 'UNKNOWN';
  const message = _serviceMessage(r);
  return _fail(reason, { httpStatus: _isObj(r) && _finite(r.httpStatus) ? r.httpStatus : 0, ...(message ? { message } : {}) });
}

const _cloudOk = (r) => _isObj(r) && r.ok !== false;

const AppCloudSaves = {
  _cloudSignedIn() {
    return this.getBackendConfig().account !== null;
  },

  // 手动保存的两步（整份保存与备份），不出"数据已保存"的提示：界面此刻显示的是云端操作的进度。
  async _saveForCloud() {
    if (this.storageManager.isReadOnly) return;
    this.autoSaveScheduler.stop();
    const saved = await this._doAutoSave();
    if (!saved.ok) {
      Logger.warn('[云端存档] 保存当前存档失败:', saved.error);
      return;
    }
    await this.writeBackup();
  },

  // 当前的图按白名单组成的载荷。
  buildSyncPayload() {
    const s = this.graphStore;
    return buildSyncPayload(s.nodes, s.connections, s.quickCaptureSlots, this._quickCaptureUiState);
  },

  async _recordSync(updatedAt) {
    if (!_finite(updatedAt) || updatedAt <= 0) return;
    try {
      await this.setBackendConfig({ lastSyncAt: updatedAt });
    } catch (err) {
      Logger.warn('[云端存档] 记录同步时间失败:', err);
    }
  },

  async syncUploadToCloud() {
    if (!this._cloudSignedIn()) return _fail('UNAUTHORIZED');
    try {
      const name = await this.getActiveSaveName();
      await this._saveForCloud();
      this._ensureHexIds();
      const r = await BackendClient.notesPutByName(name, this.buildSyncPayload());
      if (!_cloudOk(r)) return _cloudFail(r);
      const updatedAt = _finite(r.updatedAt) ? r.updatedAt : 0;
      await this._recordSync(updatedAt);
      return { ok: true, name, updatedAt };
    } catch (err) {
      Logger.error('[云端存档] 上传失败:', err);
      return _fail('UNKNOWN');
    }
  },

  async listCloudSaves() {
    if (!this._cloudSignedIn()) return _fail('UNAUTHORIZED');
    const r = await BackendClient.notesList();
    if (!_cloudOk(r)) return _cloudFail(r);
    const saves = (Array.isArray(r.saves) ? r.saves : [])
      .filter((e) => _isObj(e) && typeof e.name === 'string')
      .map((e) => ({ name: e.name, updatedAt: _finite(e.updatedAt) ? e.updatedAt : 0, size: _finite(e.size) ? e.size : 0 }));
    return { ok: true, saves };
  },

  // 取一个云端存档（拉取、查看与下载副本共用）：{ok, name（本地名）, raw（原样）, data（归一过的）, updatedAt}。
  async _getCloudSave(name) {
    if (!this._cloudSignedIn()) return _fail('UNAUTHORIZED');
    const local = cloudSaveLocalName(name);
    if (!local) return _fail('INVALID_DATA');
    const r = await BackendClient.notesGetByName(name);
    if (!_cloudOk(r)) return _cloudFail(r);
    const data = normalizeSyncPayload(r.data);
    if (!data) return _fail('not-found');
    return { ok: true, name: local, raw: r.data, data, updatedAt: _finite(r.updatedAt) ? r.updatedAt : 0 };
  },

  async fetchCloudSave(name) {
    try {
      const got = await this._getCloudSave(name);
      return got.ok ? { ok: true, data: got.data, updatedAt: got.updatedAt } : got;
    } catch (err) {
      Logger.error('[云端存档] 读取失败:', err);
      return _fail('UNKNOWN');
    }
  },

  downloadCloudSave(name) {
    return this._pullCloudSave(name, { announce: true });
  },

  async _pullCloudSave(name, { announce }) {
    try {
      const got = await this._getCloudSave(name);
      if (!got.ok) return got;
      const active = await this.getActiveSaveName();
      if (got.name === active) return await this._applyCloudSave(got);
      return await this._writeCloudSave(got, announce);
    } catch (err) {
      Logger.error('[云端存档] 拉取失败:', err);
      return _fail('UNKNOWN');
    }
  },

  // 拉取当前存档：先手动保存（本地的状态也进备份），再整图替换，清空撤销历史，立刻整份保存并等它写完。
  async _applyCloudSave(got) {
    if (this._saveOpRunning) return _fail(SAVE_OP_BUSY);
    await this._saveForCloud();
    const d = got.data;
    this._replaceGraph({ nodes: d.nodes, connections: d.connections, quickCaptureSlots: d.quickCaptureSlots });
    this.graphStore.clearPendingOperations();
    this._quickCaptureUiState = Serializer.readPreferences({ quickCaptureUiState: d.quickCaptureUiState },
      { nodes: this.graphStore.nodes }).quickCaptureUiState;
    if (this.imageCache && typeof this.imageCache.clear === 'function') this.imageCache.clear();
    this._ensureHexIds();
    this.historyManager.clear();
    this.historyManager.push(this.snapshot());
    this._refreshAfterGraphLoad();
    this.autoSaveScheduler.stop();
    const saved = await this._doAutoSave();
    if (!saved.ok) return _fail('WRITE_FAILED');
    await this._recordSync(got.updatedAt);
    return { ok: true, applied: true, name: got.name, updatedAt: got.updatedAt };
  },

  // 拉取别的存档：空白存档的文档（当前的视图与显示设置）装上云端的图，写进它的文件；画布不动。
  // 要覆盖的本地存档先写一份备份（尽力而为，写不成也照样拉取）。
  async _writeCloudSave(got, announce) {
    const sm = this.storageManager;
    const d = got.data;
    let existing = null;
    try {
      existing = await sm.readSave(got.name);
    } catch (_) { /* 读不出来就当没有 */ }
    if (typeof existing === 'string' && existing !== '') await this.writeBackup(got.name);
    const doc = {
      ...this._blankSaveDocument(),
      nodes: d.nodes,
      connections: d.connections.map((c) => ({ id: c.id, from: c.from, to: c.to, separator: c.separator === true })),
      quickCaptureSlots: d.quickCaptureSlots,
      quickCaptureUiState: d.quickCaptureUiState,
    };
    try {
      await sm.writeSave(got.name, Serializer.serializeGraph(doc));
    } catch (err) {
      Logger.error('[云端存档] 写入本地失败:', err);
      return _fail('WRITE_FAILED');
    }
    if (announce) this.uiEvents.emit('saves:changed', {});
    return { ok: true, applied: false, name: got.name, updatedAt: got.updatedAt };
  },

  // 依次拉取全部云端存档；一个失败不挡后面的，最后发一次 "saves:changed"。
  async downloadAllCloudSaves() {
    const list = await this.listCloudSaves();
    if (!list.ok) return list;
    let failed = 0;
    for (const entry of list.saves) {
      const r = await this._pullCloudSave(entry.name, { announce: false });
      if (!r.ok) failed++;
    }
    this.uiEvents.emit('saves:changed', {});
    return { ok: true, total: list.saves.length, failed };
  },

  async deleteCloudSave(name) {
    if (!this._cloudSignedIn()) return _fail('UNAUTHORIZED');
    const r = await BackendClient.notesDeleteByName(name);
    return _cloudOk(r) ? { ok: true } : _cloudFail(r);
  },

  // 下载只读副本：云端的载荷原样（紧凑的 JSON）写到 mobile_saves/<名>.json，同名的旧副本被替换。
  async downloadCloudSaveCopy(name) {
    try {
      const got = await this._getCloudSave(name);
      if (!got.ok) return got;
      try {
        await this.storageManager.writeMobileSave(got.name, JSON.stringify(got.raw));
      } catch (err) {
        Logger.error('[云端存档] 写只读副本失败:', err);
        return _fail('WRITE_FAILED');
      }
      return { ok: true, name: got.name, updatedAt: got.updatedAt };
    } catch (err) {
      Logger.error('[云端存档] 下载副本失败:', err);
      return _fail('UNKNOWN');
    }
  },

  async listLocalSaveCopies() {
    const names = await this.storageManager.listMobileSaveNames();
    return names.filter((n) => typeof n === 'string');
  },

  async readLocalSaveCopy(name) {
    const n = sanitizeSaveName(name);
    if (!n) return _fail('INVALID_DATA');
    let text;
    try {
      text = await this.storageManager.readMobileSave(n);
    } catch (err) {
      Logger.warn('[云端存档] 读只读副本失败:', err);
      return _fail('READ_FAILED');
    }
    if (typeof text !== 'string') return _fail('not-found');
    let raw;
    try {
      raw = JSON.parse(text);
    } catch (_) {
      return _fail('INVALID_DATA');
    }
    const data = normalizeSyncPayload(raw);
    return data ? { ok: true, data } : _fail('not-found');
  },

  async deleteLocalSaveCopy(name) {
    const n = sanitizeSaveName(name);
    if (!n) return _fail('INVALID_DATA');
    try {
      await this.storageManager.removeMobileSave(n);
    } catch (err) {
      Logger.warn('[云端存档] 删除只读副本失败:', err);
      return _fail('DELETE_FAILED');
    }
    return { ok: true, name: n };
  },
};

Object.assign(AppController.prototype, AppCloudSaves);

// 快捷记录（主窗口这一侧）、节点链接与打开目标、拖入文件与图片。
// 控制器的方法装到 AppController.prototype 上（AppNodeLinks、AppQuickCapture、AppImageDrops），
// 界面的拖放接收与提示层装到 UIManager.prototype 上（UIFileDrop，页面里有 UIManager 时）。
'use strict';

const DROP_MAX_TEXT_BYTES = 2 * 1024 * 1024;
const DROP_HOVER_THROTTLE_MS = 150;
const DROP_TEXT_STAGGER = 40;
const QUICK_CAPTURE_HISTORY_MAX = 10;
const QUICK_CAPTURE_NOTE_CHARS = 60;
const QUICK_CAPTURE_PLACEHOLDER = '快捷记录';
const IMAGE_FILE_RE = /\.(jpe?g|png|gif|webp|bmp)$/i;
const LINK_REFUSED_TEXT = '链接不安全，已阻止';
// 后端打开链接或文件时没有程序能打开它：它的失败以这句开头
const OPEN_NO_HANDLER = '没有可以打开它的程序';

// 只有 http: 与 https: 的绝对地址算安全的网页链接。
function isSafeWebUrl(text) {
  if (typeof text !== 'string') return false;
  try {
    const u = new URL(text.trim());
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch (_) {
    return false;
  }
}

function _capVisible(n) {
  return Boolean(n) && (n.mergedInto === undefined || n.mergedInto === null);
}

// The first `max` characters, never ending in half a surrogate pair.
function _capCutText(text, max) {
  if (text.length <= max) return text;
  const code = text.charCodeAt(max - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max);
}

function _capFileName(path) {
  const parts = String(path ?? '').split(/[\\/]/);
  return parts[parts.length - 1] || '';
}

// 图片节点的网格：n 张排成 ⌈√n⌉ 列，以 worldPos 为中心，相邻 spacing。
function imageGridPositions(worldPos, n, spacing) {
  const cols = Math.max(1, Math.ceil(Math.sqrt(n)));
  const rows = Math.ceil(n / cols);
  const x0 = worldPos.x - ((cols - 1) * spacing) / 2;
  const y0 = worldPos.y - ((rows - 1) * spacing) / 2;
  const out = [];
  for (let i = 0; i < n; i++) out.push({ x: x0 + (i % cols) * spacing, y: y0 + Math.floor(i / cols) * spacing });
  return out;
}

// 压缩后的尺寸：长边不超过 maxSide，从不放大；零尺寸为 null。
function imageThumbSize(width, height, maxSide) {
  if (!(width > 0 && height > 0)) return null;
  const scale = Math.min(1, maxSide / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// 图片文件的键：本地时间 14 位 - 随机 5 位 36 进制 - 安全的文件名主干（至多 40 字）。
function imageFileKey(name, now = new Date(), random = Math.random()) {
  const p = (v, w = 2) => String(v).padStart(w, '0');
  const stamp = `${now.getFullYear()}${p(now.getMonth() + 1)}${p(now.getDate())}${p(now.getHours())}${p(now.getMinutes())}${p(now.getSeconds())}`;
  const rand = random.toString(36).slice(2, 7);
  const base = _capFileName(name).replace(/\.[^.]*$/, '');
  let safe = base.replace(/[\\/:*?"<>|]/g, '_').trim();
  if (!safe) safe = 'image';
  return `${stamp}-${rand}-${Array.from(safe).slice(0, 40).join('')}`;
}

function _bytesToBase64(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

// ---------------------------------------------------------------------------
// 节点链接与打开目标
// ---------------------------------------------------------------------------

const AppNodeLinks = {
  _notifyRejection(err, fallback) {
    this._notify(userFailureText(err, fallback));
  },

  // 打开失败；没有程序能打开时，提示里给一个「复制链接」（文件是「复制路径」），好让用户换个地方打开
  _notifyOpenFailure(err, kind, target) {
    if (typeof err !== 'string' || !err.startsWith(OPEN_NO_HANDLER)) {
      this._notifyRejection(err, '打开失败');
      return;
    }
    const web = kind === 'web';
    this._notify(web ? '没有可以打开这个链接的程序' : '没有可以打开这个文件的程序', {
      duration: 8000,
      action: { label: web ? '复制链接' : '复制路径', run: () => this._uiCall('_copyText', String(target), web ? '链接已复制' : '路径已复制') },
    });
  },

  setNodeLink(nodeId, link) {
    const store = this.graphStore;
    if (!store.getNode(nodeId)) return false;
    let stored = null;
    if (link !== null && link !== undefined) {
      const value = typeof link.value === 'string' ? link.value.trim() : '';
      if (!value) {
        this._notify('链接内容为空');
        return false;
      }
      if (link.type === 'web') {
        if (!isSafeWebUrl(value)) {
          this._notify('只允许 http/https 链接');
          return false;
        }
      } else if (link.type === 'file') {
        if (!value.startsWith('/')) {
          this._notify('文件路径必须是绝对路径');
          return false;
        }
      } else {
        this._notify('未知链接类型');
        return false;
      }
      stored = { type: link.type, value };
      if (typeof link.label === 'string' && link.label !== '') stored.label = link.label;
    }
    this.historyManager.push(this.snapshot());
    store.updateNodeLink(nodeId, stored);
    this.requestRender();
    this._pushStateSnapshot();
    return true;
  },

  async pickNodeLinkFile(nodeId) {
    if (!this.isDesktopMode()) {
      this._notify('浏览器环境不支持文件链接');
      return;
    }
    let path;
    try {
      path = await FileBackend._invoke('zq_pick_open_path', { title: '选择附件' });
    } catch (err) {
      this._notifyRejection(err, '选择文件失败');
      return;
    }
    if (typeof path === 'string' && path !== '') this.setNodeLink(nodeId, { type: 'file', value: path });
  },

  _openInNewTab(url) {
    if (typeof window !== 'undefined' && window && typeof window.open === 'function') window.open(url, '_blank', 'noopener,noreferrer');
  },

  async openNodeLink(nodeId) {
    const node = this.graphStore.getNode(nodeId);
    const link = node && node.link;
    if (!link || typeof link !== 'object') return;
    if (link.type === 'web' && !isSafeWebUrl(link.value)) {
      this._notify(LINK_REFUSED_TEXT);
      return;
    }
    if (link.type !== 'web' && link.type !== 'file') return;
    if (this.isDesktopMode()) {
      try {
        await FileBackend._invoke('zq_open_target', { kind: link.type, target: link.value });
      } catch (err) {
        this._notifyOpenFailure(err, link.type, link.value);
      }
      return;
    }
    if (link.type === 'web') this._openInNewTab(String(link.value).trim());
    else this._notify('浏览器环境不支持打开本地文件');
  },

  async openExternalUrl(text) {
    const url = String(text ?? '').trim();
    if (!isSafeWebUrl(url)) {
      this._notify(LINK_REFUSED_TEXT);
      return;
    }
    if (!this.isDesktopMode()) {
      this._openInNewTab(url);
      return;
    }
    try {
      await FileBackend._invoke('zq_open_target', { kind: 'web', target: url });
    } catch (err) {
      this._notifyOpenFailure(err, 'web', url);
    }
  },

  async getPointerClientPoint() {
    if (!this.isDesktopMode()) return null;
    try {
      const p = await FileBackend._invoke('zq_cursor_pos');
      return p && typeof p.x === 'number' && typeof p.y === 'number' ? { x: p.x, y: p.y } : null;
    } catch (_) {
      return null;
    }
  },
};

// ---------------------------------------------------------------------------
// 快捷记录：主窗口收小窗的提交，给小窗备快照，管四个槽位与目标历史
// ---------------------------------------------------------------------------

const AppQuickCapture = {
  _visibleNode(id) {
    if (id === undefined || id === null) return null;
    const n = this.graphStore.getNode(id);
    return _capVisible(n) ? n : null;
  },

  // 只读：按 id、唯一同名、过期、槽位、第一个空槽的顺序找目标；都不行为 null。
  _resolveQuickCaptureTarget(sub) {
    const s = sub && typeof sub === 'object' ? sub : {};
    const byId = this._visibleNode(s.targetId);
    if (byId) return { node: byId, slot: null, isNew: false };
    const name = typeof s.targetName === 'string' ? s.targetName.trim() : '';
    if (name) {
      const same = this.graphStore.nodes.filter((n) => _capVisible(n) && n.text === name);
      if (same.length === 1) return { node: same[0], slot: null, isNew: false };
    }
    if (s.targetId !== undefined && s.targetId !== null) return { stale: true, targetName: typeof s.targetName === 'string' ? s.targetName : '' };
    const slots = this.graphStore.getQuickCaptureSlots();
    if (Number.isInteger(s.slot) && s.slot >= 0 && s.slot <= 3) {
      const n = this._visibleNode(slots[s.slot]);
      return n ? { node: n, slot: s.slot, isNew: false } : { node: null, slot: s.slot, isNew: true };
    }
    const free = slots.findIndex((id) => id === null || id === undefined);
    return free >= 0 ? { node: null, slot: free, isNew: true } : null;
  },

  async captureQuickNode(sub) {
    const s = sub && typeof sub === 'object' ? sub : {};
    const store = this.graphStore;
    // 编辑蓝图时画布上是蓝图：记进去就丢进蓝图里了
    if (this._editBlueprintId) {
      this._notify('正在编辑蓝图，快捷记录没有记入；请先保存或退出蓝图编辑');
      return;
    }
    const name = typeof s.text === 'string' ? s.text.trim() : '';
    const text = name || '新节点';
    const note = typeof s.note === 'string' ? s.note : '';
    const imagePath = typeof s.imagePath === 'string' ? s.imagePath.trim() : '';

    let staged = [];
    if (imagePath) {
      if (this._isImportingImages) {
        this._notify('正在导入其它图片，请稍后再试');
        return;
      }
      const fileName = _capFileName(imagePath) || '截图';
      this._isImportingImages = true;
      try {
        staged = (await this._stageImages([{ kind: 'path', name: fileName, path: imagePath }])) || [];
      } catch (err) {
        Logger.warn('[快捷记录] 图片备料失败:', err);
        staged = [];
      } finally {
        this._isImportingImages = false;
      }
      if (staged.length === 0) this._notify('图片进画布失败');
    }

    const plan = this._resolveQuickCaptureTarget(s);
    const withText = name !== '' || !imagePath;
    if (!plan || plan.stale) {
      if (withText) {
        if (!plan) {
          this._notify('没有可用的快捷记录目标节点：请先在侧栏「快捷记录节点配置」里指定槽位，或在小窗中搜索选中一个节点');
        } else {
          const who = plan.targetName ? `「${plan.targetName}」` : '选中的那个节点';
          this._notify(`小窗里选的${who}不在当前存档里（多半是从别的存档留下的搜索项 / 历史），这次没有记录。请在小窗里重新搜一个本档的节点，或先在侧栏「快捷记录节点配置」里指定槽位。`);
        }
      }
      if (staged.length > 0) {
        this._notify('没有可用的目标节点，图片已放到视野中心');
        this.historyManager.push(this.snapshot());
        store.beginBatch();
        try {
          this._createImageNodesAt(this.getViewportCenterWorld() || { x: 0, y: 0 }, staged);
        } finally {
          store.endBatch();
        }
        this._afterCapture();
      }
      return;
    }

    this.historyManager.push(this.snapshot());
    const created = [];
    let target = plan.node;
    store.beginBatch();
    try {
      if (!target) {
        target = store.addNode({ x: 0, y: 0, text: QUICK_CAPTURE_PLACEHOLDER, note: '' });
        store.setQuickCaptureSlot(plan.slot, target.id);
      }
      if (withText) {
        const n = store.addNode({
          x: target.x + (Math.random() * 80 - 40), y: target.y + (Math.random() * 80 - 40), text, note, noteFormat: 'txt',
        });
        store.addConnection(target.id, n.id);
        created.push(n.id);
      }
      staged.forEach((img, i) => {
        const angle = Math.random() * 2 * Math.PI + 0.7 * i;
        const dist = 120 + Math.random() * 80;
        const n = store.addNode({
          x: target.x + Math.cos(angle) * dist, y: target.y + Math.sin(angle) * dist, text: img.text,
          imagePath: img.imagePath, imageOriginalPath: img.imageOriginalPath, imageVisible: true, imageAspect: img.imageAspect,
        });
        store.addConnection(target.id, n.id);
        created.push(n.id);
      });
    } finally {
      store.endBatch();
    }
    if (!plan.isNew) this._pushQuickCaptureHistory(target);
    if (created.length > 0) {
      try {
        await this._optionalStep('autoArrange', 'quick', created, { silent: true, history: false });
      } catch (err) {
        Logger.warn('[快捷记录] 整理新节点失败:', err);
      }
    }
    this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
    await this._afterCapture();
  },

  _afterCapture() {
    this.requestRender();
    this._pushStateSnapshot();
    return this._doAutoSave();
  },

  setQuickCaptureSlot(slot, nodeId) {
    const store = this.graphStore;
    if (nodeId !== undefined && nodeId !== null) {
      const n = store.getNode(nodeId);
      if (!n) return { ok: false, reason: 'no-node' };
      if (!_capVisible(n)) return { ok: false, reason: 'node-hidden' };
    }
    const r = store.setQuickCaptureSlot(slot, nodeId ?? null);
    if (r && r.ok && !r.unchanged) this._quietly('_pushQuickCapturePayload');
    return r;
  },

  setQuickCaptureForNode(nodeId, slot) {
    if (!this.graphStore.getNode(nodeId)) return;
    const r = this.setQuickCaptureSlot(slot, nodeId);
    if (!r || !r.ok) this._notify(r && r.reason === 'node-hidden' ? '该节点已被合并隐藏，不能设为快捷记录节点' : '快捷记录槽位设置失败');
    this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
  },

  clearQuickCaptureNode(nodeId) {
    const slot = this.graphStore.getQuickCaptureSlots().indexOf(nodeId);
    if (slot >= 0) this.clearQuickCaptureSlot(slot);
  },

  clearQuickCaptureSlot(slot) {
    this.setQuickCaptureSlot(slot, null);
    this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
  },

  getQuickCaptureHistory() {
    return this._quickCaptureHistory.map((e) => ({ ...e }));
  },

  setQuickCaptureHistory(list) {
    if (!Array.isArray(list)) return;
    this._quickCaptureHistory = list
      .filter((e) => e && typeof e === 'object' && typeof e.name === 'string')
      .slice(0, QUICK_CAPTURE_HISTORY_MAX)
      .map((e) => ({ id: e.id === undefined ? null : e.id, name: e.name, note: typeof e.note === 'string' ? e.note : '' }));
    this._saveAppSettings();
    this._quietly('_pushQuickCapturePayload');
  },

  getQuickCaptureUiState() {
    return { ...this._quickCaptureUiState };
  },

  setQuickCaptureUiState(state) {
    if (!state || typeof state !== 'object') return;
    const slot = Number(state.lastSlot);
    const next = { ...this._quickCaptureUiState };
    if (Number.isInteger(slot) && slot >= 0 && slot <= 3) next.lastSlot = slot;
    next.lastTargetId = state.lastTargetId === undefined ? null : state.lastTargetId;
    this._quickCaptureUiState = next;
    this.autoSaveScheduler.schedule();
    this._quietly('_pushQuickCapturePayload');
  },

  _pushQuickCaptureHistory(node) {
    if (!node) return;
    const entry = { id: node.id, name: String(node.text ?? ''), note: typeof node.note === 'string' ? node.note : '' };
    const rest = this._quickCaptureHistory.filter((e) => !(e.name === entry.name && (e.note || '') === entry.note));
    this._quickCaptureHistory = [entry, ...rest].slice(0, QUICK_CAPTURE_HISTORY_MAX);
    this._saveAppSettings();
  },

  // 快照里节点以外的部分
  _quickCaptureSnapshotHead() {
    const slots = this.graphStore.getQuickCaptureSlots().map((id) => {
      const n = this._visibleNode(id);
      return n ? { id: n.id, name: n.text } : null;
    });
    const ui = this._quickCaptureUiState || {};
    return {
      slots,
      lastSlot: Number.isInteger(ui.lastSlot) ? ui.lastSlot : 0,
      lastTargetId: this._visibleNode(ui.lastTargetId) ? ui.lastTargetId : null,
      history: this.getQuickCaptureHistory(),
    };
  },

  // 可见节点按图里的顺序分三列：id、名字、备注（前 60 个字）
  _quickCaptureNodeColumns() {
    const ids = [];
    const names = [];
    const notes = [];
    for (const n of this.graphStore.nodes) {
      if (!_capVisible(n)) continue;
      ids.push(n.id);
      names.push(n.text);
      notes.push(_capCutText(typeof n.note === 'string' ? n.note : '', QUICK_CAPTURE_NOTE_CHARS));
    }
    return { ids, names, notes };
  },

  _buildQuickCapturePayload() {
    const { ids, names, notes } = this._quickCaptureNodeColumns();
    return { ...this._quickCaptureSnapshotHead(), nodes: ids.map((id, i) => ({ id, name: names[i], note: notes[i] })) };
  },

  // 交给后端的文字：一般是分列的四段 JSON（头、id、名字、备注各一行，比整份少一半左右的字，过桥与序列化都快），
  // 后端拼回整份快照的文字，与整份序列化一字不差。值在对象里与数组里写法不同的（undefined 之类：对象里
  // 省掉、数组里成 null）才整份发。
  _quickCaptureWireText() {
    const { ids, names, notes } = this._quickCaptureNodeColumns();
    const differs = (v) => v === undefined || typeof v === 'function' || typeof v === 'symbol';
    if (ids.some(differs) || names.some(differs)) return { json: JSON.stringify(this._buildQuickCapturePayload()) };
    const text = (v) => JSON.stringify(v);
    return { columns: text(this._quickCaptureSnapshotHead()) + '\n' + text(ids) + '\n' + text(names) + '\n' + text(notes) };
  },

  // Most graph changes (moves, colours, sizes) leave the snapshot as it was: an unchanged text is not sent again
  // (half a megabyte for 10,000 nodes). A failed push is forgotten, so the next one goes out. The promise settles
  // when the back end has the snapshot (or the push failed); it never rejects.
  _pushQuickCapturePayload() {
    if (this._resetting || !this.isDesktopMode()) return Promise.resolve();
    let wire;
    try {
      wire = this._quickCaptureWireText();
    } catch (_) {
      return Promise.resolve();
    }
    const sent = wire.columns ?? wire.json;
    if (sent === this._quickCapturePushed) return Promise.resolve();
    this._quickCapturePushed = sent;
    return Promise.resolve()
      .then(() => (wire.columns !== undefined
        ? FileBackend._invoke('zq_set_quick_capture_columns', { columns: wire.columns })
        : FileBackend._invoke('zq_set_quick_capture_payload', { json: wire.json })))
      .catch(() => {
        if (this._quickCapturePushed === sent) this._quickCapturePushed = null;
      });
  },
};

// ---------------------------------------------------------------------------
// 拖入文件与图片：文字文件成节点（太大成文件链接），图片存原图与压缩图后成图片节点
// ---------------------------------------------------------------------------

const AppImageDrops = {
  async dropFilesAt(worldPos, sources) {
    const list = Array.isArray(sources) ? sources : [];
    if (list.length === 0) return;
    const at = worldPos && Number.isFinite(worldPos.x) && Number.isFinite(worldPos.y) ? worldPos : { x: 0, y: 0 };
    const isImage = (s) => IMAGE_FILE_RE.test(String(s.name || s.path || ''));
    const images = list.filter(isImage);
    const texts = list.filter((s) => !isImage(s));
    let imageRun = null;
    if (images.length > 0) {
      if (this.isDesktopMode()) imageRun = this._dropImagesAt(at, images);
      else this._notify('图片功能仅桌面版支持');
    }
    const resolved = [];
    for (const src of texts) {
      const r = await this._resolveDropText(src);
      if (r) resolved.push(r);
    }
    if (resolved.length > 0) {
      const store = this.graphStore;
      this.historyManager.push(this.snapshot());
      const made = [];
      store.beginBatch();
      try {
        resolved.forEach((data, i) => {
          const n = this.createNodeAt({ x: at.x + DROP_TEXT_STAGGER * i, y: at.y + DROP_TEXT_STAGGER * i }, data, false);
          if (n) made.push(n);
        });
      } finally {
        store.endBatch();
      }
      if (made.length === 1) this._lastCreatedNodeId = made[0].id;
      this.requestRender();
      this._pushStateSnapshot();
    }
    if (imageRun) await imageRun;
  },

  async _resolveDropText(src) {
    const name = String(src.name || _capFileName(src.path) || '');
    const noteFormat = /\.md$/i.test(name) ? 'md' : 'txt';
    if (src.kind === 'path') {
      let r;
      try {
        r = await FileBackend._invoke('zq_read_text_file', { path: src.path, maxBytes: DROP_MAX_TEXT_BYTES });
      } catch (_) {
        r = null;
      }
      if (r && r.ok === true && typeof r.content === 'string') return { text: name, note: r.content, noteFormat };
      const reason = r && r.reason;
      if (reason === 'tooLarge') return { text: name, link: { type: 'file', value: src.path } };
      if (reason === 'binary') this._notify(`「${name}」不是文本文件，无法作为备注`);
      else if (reason === 'notUtf8') this._notify(`「${name}」编码不是 UTF-8，无法读取`);
      else this._notify(`「${name}」读取失败`);
      return null;
    }
    const file = src.file;
    if (!file) {
      this._notify(`「${name}」读取失败`);
      return null;
    }
    if (file.size > DROP_MAX_TEXT_BYTES) {
      this._notify(`「${name}」超过 2MB，浏览器环境无法挂文件链接`);
      return null;
    }
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (_) {
      this._notify(`「${name}」读取失败`);
      return null;
    }
    if (bytes.includes(0)) {
      this._notify(`「${name}」不是文本文件，无法作为备注`);
      return null;
    }
    let text;
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch (_) {
      this._notify(`「${name}」编码不是 UTF-8，无法读取`);
      return null;
    }
    return { text: name, note: text.replace(/^\uFEFF/, ''), noteFormat };
  },

  async _dropImagesAt(worldPos, sources) {
    if (this._isImportingImages) return;
    this._isImportingImages = true;
    try {
      const ready = await this._stageImages(sources);
      if (!ready || ready.length === 0) return;
      const store = this.graphStore;
      this.historyManager.push(this.snapshot());
      store.beginBatch();
      try {
        this._createImageNodesAt(worldPos, ready);
      } finally {
        store.endBatch();
      }
      this.requestRender();
      this._pushStateSnapshot();
      await this._doAutoSave();
    } catch (err) {
      Logger.warn('[图片] 导入失败:', err);
    } finally {
      this._isImportingImages = false;
    }
  },

  async _stageImages(sources) {
    const root = await this._resolveImageRoot();
    if (!root) {
      this._notify('无法定位图片目录，图片功能不可用');
      return null;
    }
    const prepared = [];
    for (const src of sources) {
      const label = src.name || '图片';
      if (!src.path) {
        this._notify(`「${label}」仅桌面版可拖入`);
        continue;
      }
      const name = src.name || _capFileName(src.path);
      const key = imageFileKey(name);
      const staged = await this._stageImageInBackEnd(root, src.path, name, key);
      if (staged) {
        prepared.push({ staged });
        continue;
      }
      const p = await this._prepareImage(src.path, name, key);
      if (p) prepared.push(p);
      else this._notify(`「${label}」读取失败`);
    }
    const ready = [];
    for (const p of prepared) {
      if (p.staged) {
        ready.push(p.staged);
        continue;
      }
      try {
        // The back end copies the original, so its bytes do not cross the bridge again; when the source can no
        // longer be read (a quick-capture image forgotten when its window hid), the bytes read before are written.
        const original = _joinPath(root, p.imageOriginalPath);
        try {
          await FileBackend._invoke('zq_copy_image', { from: p.sourcePath, to: original });
        } catch (_) {
          await FileBackend._invoke('zq_write_image', { path: original, data: p.originalB64 });
        }
        await FileBackend._invoke('zq_write_image', { path: _joinPath(root, p.imagePath), data: p.thumb.b64 });
        ready.push({ text: p.text, imagePath: p.imagePath, imageOriginalPath: p.imageOriginalPath, imageAspect: p.imageAspect });
      } catch (err) {
        Logger.warn('[图片] 写入失败:', err);
        this._notify(`「${p.text}」保存失败`);
      }
    }
    return ready;
  },

  _imageLevelParams() {
    return IMAGE_LEVELS.find((l) => l.id === this.imageLevel) || IMAGE_LEVELS.find((l) => l.id === IMAGE_LEVEL_DEFAULT);
  },

  // The node's name and the original's extension, from the file's name.
  _imageNaming(name) {
    const m = /\.([^./\\]+)$/.exec(String(name));
    const stem = _capFileName(name).replace(/\.[^.]*$/, '');
    return { text: stem || _capFileName(name) || name, ext: m ? m[1] : 'jpg' };
  },

  // The back end reads the picture, shrinks it to the level's size, encodes the WebP and writes both files, so a
  // photo's bytes never cross the bridge. What it leaves to the page (formats it does not decode, colour profiles,
  // EXIF turns) or any failure answers null, and the page stages the picture itself under the same key.
  async _stageImageInBackEnd(root, absPath, name, key) {
    const params = this._imageLevelParams();
    const { text, ext } = this._imageNaming(name);
    const imagePath = `images/${key}.webp`;
    const imageOriginalPath = `images/original/${key}.${ext}`;
    let r;
    try {
      r = await FileBackend._invoke('zq_stage_image', {
        from: absPath,
        original: _joinPath(root, imageOriginalPath),
        thumb: _joinPath(root, imagePath),
        maxSide: params.maxSide,
        quality: params.quality,
      });
    } catch (err) {
      Logger.debug('[图片] 后端备料未成，由页面处理:', err);
      return null;
    }
    if (!r || !(r.width > 0) || !(r.height > 0)) return null;
    return { text, imagePath, imageOriginalPath, imageAspect: r.width / r.height };
  },

  async _prepareImage(absPath, name, key = imageFileKey(name)) {
    try {
      const originalB64 = await FileBackend._invoke('zq_read_image', { path: absPath });
      if (typeof originalB64 !== 'string' || originalB64 === '') return null;
      const bmp = await decodeImageBase64(originalB64, imageMimeOf(name || absPath));
      const thumb = await this._makeThumbBase64(bmp, this._imageLevelParams());
      if (!thumb) return null;
      const { text, ext } = this._imageNaming(name);
      return {
        text,
        sourcePath: absPath,
        originalB64,
        thumb,
        imagePath: `images/${key}.${thumb.mime.split('/')[1] || 'png'}`,
        imageOriginalPath: `images/original/${key}.${ext}`,
        imageAspect: bmp.height > 0 ? bmp.width / bmp.height : null,
      };
    } catch (err) {
      Logger.warn('[图片] 准备失败:', err);
      return null;
    }
  },

  // 画到目标尺寸再编码成 WebP：网页视图只会编 PNG，而且编得慢（1536 px 的照片要几秒），所以把画好的
  // RGBA 像素直接交给后端编 WebP；转不了才编 PNG 存下。
  async _makeThumbBase64(bmp, params) {
    const size = bmp ? imageThumbSize(bmp.width, bmp.height, params.maxSide) : null;
    if (!size) return null;
    const canvas = this._drawScaled(bmp, size);
    try {
      const pixels = canvas.getContext('2d').getImageData(0, 0, size.width, size.height).data;
      const webp = await FileBackend._invoke('zq_encode_webp_rgba', {
        data: _bytesToBase64(new Uint8Array(pixels.buffer, pixels.byteOffset, pixels.byteLength)),
        width: size.width,
        height: size.height,
        quality: params.quality,
      });
      if (typeof webp === 'string' && webp !== '') return { b64: webp, mime: 'image/webp', width: size.width, height: size.height };
    } catch (err) {
      Logger.warn('[图片] WebP 编码失败，改存 PNG:', err);
    }
    return { b64: await this._canvasPngBase64(canvas), mime: 'image/png', width: size.width, height: size.height };
  },

  _drawScaled(bmp, size) {
    let c;
    if (typeof OffscreenCanvas === 'function') {
      c = new OffscreenCanvas(size.width, size.height);
    } else {
      c = document.createElement('canvas');
      c.width = size.width;
      c.height = size.height;
    }
    c.getContext('2d').drawImage(bmp, 0, 0, size.width, size.height);
    return c;
  },

  async _canvasPngBase64(c) {
    const blob = typeof c.convertToBlob === 'function'
      ? await c.convertToBlob({ type: 'image/png' })
      : await new Promise((resolve) => c.toBlob(resolve, 'image/png'));
    return _bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
  },

  _createImageNodesAt(worldPos, ready) {
    const spacing = IMAGE_NODE_LONG_EDGE + (Number(this.nodeSize) > 0 ? Number(this.nodeSize) : 80);
    const at = imageGridPositions(worldPos, ready.length, spacing);
    return ready.map((img, i) => this.graphStore.addNode({
      x: at[i].x, y: at[i].y, text: img.text, imagePath: img.imagePath, imageOriginalPath: img.imageOriginalPath,
      imageVisible: true, imageAspect: img.imageAspect ?? null,
    }));
  },

  setSelectedImagesVisible(visible) {
    const store = this.graphStore;
    const ids = this._selectedNodeIds().filter((id) => {
      const n = store.getNode(id);
      return n && typeof n.imagePath === 'string' && n.imagePath !== '';
    });
    if (ids.length === 0) return;
    this.historyManager.push(this.snapshot());
    store.beginBatch();
    try {
      for (const id of ids) store.setImageVisible(id, visible);
    } finally {
      store.endBatch();
    }
    this._pushStateSnapshot();
  },

  // 选项卡里的单个节点：显示与隐藏图片之间切换（一步撤销）。
  toggleNodeImageVisible(nodeId) {
    const store = this.graphStore;
    const n = store.getNode(nodeId);
    if (!n || typeof n.imagePath !== 'string' || n.imagePath === '') return;
    this.historyManager.push(this.snapshot());
    store.setImageVisible(nodeId, n.imageVisible === false);
    this._pushStateSnapshot();
  },

  countImageNodes() {
    return this.graphStore.nodes.filter((n) => typeof n.imagePath === 'string' && n.imagePath !== '').length;
  },

  async recompressImages(onProgress) {
    const params = this._imageLevelParams();
    const nodes = this.graphStore.nodes.filter((n) => typeof n.imagePath === 'string' && n.imagePath !== '');
    const counts = { total: nodes.length, ok: 0, failed: 0, skipped: 0, bytesBefore: 0, bytesAfter: 0 };
    if (nodes.length === 0) return { ...counts, reason: 'empty' };
    const root = await this._resolveImageRoot();
    if (!root) return { ...counts, total: 0, reason: 'no-root' };
    let done = 0;
    for (const n of nodes) {
      try {
        const original = typeof n.imageOriginalPath === 'string' && n.imageOriginalPath !== '' ? n.imageOriginalPath : null;
        let src = original ? await this._readImageRelBase64(original) : null;
        let srcName = original;
        if (!src) {
          src = await this._readImageRelBase64(n.imagePath);
          srcName = n.imagePath;
        }
        const old = await this._readImageRelBase64(n.imagePath);
        if (!src) {
          counts.failed++;
        } else {
          const bmp = await decodeImageBase64(src, imageMimeOf(srcName));
          const thumb = await this._makeThumbBase64(bmp, params);
          const ext = (/\.([^./]+)$/.exec(n.imagePath) || [])[1] || '';
          if (!thumb) counts.failed++;
          else if (thumb.mime.split('/')[1] !== ext.toLowerCase()) counts.skipped++;
          else {
            await FileBackend._invoke('zq_write_image', { path: _joinPath(root, cleanImageRelPath(n.imagePath)), data: thumb.b64 });
            counts.ok++;
            counts.bytesBefore += old ? Math.round(old.length * 0.75) : 0;
            counts.bytesAfter += Math.round(thumb.b64.length * 0.75);
          }
        }
      } catch (err) {
        counts.failed++;
      }
      done++;
      try {
        if (typeof onProgress === 'function') onProgress({ params, done, ...counts });
      } catch (_) { /* 进度回调的异常不影响压缩 */ }
    }
    this.imageCache.clear();
    this.requestRender();
    return counts;
  },

  // 一份文档里引用的图片（去掉 "images/" 前缀）；读不出或解析不了时抛出。
  _collectImageRefs(text, into) {
    if (typeof text !== 'string' || text === '') return;
    const doc = JSON.parse(text);
    const nodes = doc && typeof doc === 'object' ? (Array.isArray(doc.nodes) ? doc.nodes : doc.graph && Array.isArray(doc.graph.nodes) ? doc.graph.nodes : []) : [];
    for (const n of nodes) {
      for (const k of ['imagePath', 'imageOriginalPath']) {
        const v = n && n[k];
        if (typeof v === 'string' && v.startsWith('images/')) into.add(v.slice('images/'.length));
      }
    }
  },

  // 引用图片的所有地方：活图、主存档、每个存档、蓝图文件（.json / .prev.json / .draft.json）、备份。
  async _imageReferenceTexts() {
    const sm = this.storageManager;
    const texts = [];
    const failed = [];
    const take = async (label, read) => {
      try {
        const t = await read();
        if (t === null || t === undefined) return;
        if (typeof t !== 'string') throw new Error('不是文本');
        texts.push(t);
      } catch (err) {
        failed.push(label);
      }
    };
    await take('main', () => sm.loadRaw('mainSave'));
    for (const name of await sm.listSaveNames()) await take(`saves/${name}`, () => sm.readSave(name));
    const listJson = async (dir) => {
      const files = await FileBackend._invoke('zq_list_files', { dir });
      return (Array.isArray(files) ? files : []).map((f) => f.rel).filter((rel) => typeof rel === 'string' && rel.endsWith('.json'));
    };
    let bpDir = null;
    try {
      bpDir = await FileBackend._invoke('zq_blueprint_dir');
    } catch (_) {
      bpDir = null;
    }
    if (typeof bpDir === 'string' && bpDir !== '') {
      let rels = [];
      try {
        rels = await listJson(bpDir);
      } catch (_) {
        failed.push('blueprints');
      }
      for (const rel of rels) await take(`blueprints/${rel}`, () => FileBackend._invoke('zq_read_text', { root: bpDir, name: rel }));
    }
    const backups = await this.getBackupDirPath();
    if (backups) {
      let rels = [];
      try {
        rels = await listJson(backups);
      } catch (_) {
        failed.push('backups');
      }
      for (const rel of rels.filter((r) => !r.includes('/'))) {
        await take(`backups/${rel}`, async () => {
          const r = await FileBackend._invoke('zq_backup_read', { name: rel.slice(0, -5) });
          if (!r || r.ok !== true) throw new Error(r && r.reason ? r.reason : '读取失败');
          return r.content;
        });
      }
    }
    return { texts, failed };
  },

  async scanUnusedImages() {
    this._unusedImages = [];
    if (!this.isDesktopMode()) return { count: 0, totalBytes: 0 };
    const root = await this._resolveImageRoot();
    if (!root) return { count: 0, totalBytes: 0 };
    const dir = _joinPath(root, 'images');
    let files;
    try {
      files = await FileBackend._invoke('zq_list_files', { dir });
    } catch (_) {
      files = [];
    }
    if (!Array.isArray(files) || files.length === 0) return { count: 0, totalBytes: 0 };
    const used = new Set();
    const { texts, failed } = await this._imageReferenceTexts();
    for (const t of texts) {
      try {
        this._collectImageRefs(t, used);
      } catch (_) {
        failed.push('unparsable');
      }
    }
    this._collectImageRefs(JSON.stringify({ nodes: this.graphStore.nodes }), used);
    if (failed.length > 0) return { count: 0, totalBytes: 0, blocked: 'save-unreadable', failed: failed.length };
    const unused = files.filter((f) => f && typeof f.rel === 'string' && !used.has(f.rel));
    this._unusedImages = unused.map((f) => f.rel);
    return { count: unused.length, totalBytes: unused.reduce((sum, f) => sum + (Number(f.size) || 0), 0) };
  },

  async cleanUnusedImages() {
    const list = this._unusedImages || [];
    this._unusedImages = [];
    if (list.length === 0) return { ok: true, deleted: 0 };
    const root = await this._resolveImageRoot();
    if (!root) return { ok: false, reason: '无法定位图片目录' };
    const dir = _joinPath(root, 'images');
    let deleted = 0;
    for (const rel of list) {
      try {
        await FileBackend._invoke('zq_remove_file', { root: dir, name: rel });
        deleted++;
      } catch (err) {
        Logger.warn('[图片] 删除失败:', rel, err);
      }
    }
    return { ok: true, deleted };
  },
};

if (typeof AppController === 'function') Object.assign(AppController.prototype, AppNodeLinks, AppQuickCapture, AppImageDrops);

// ---------------------------------------------------------------------------
// 界面：宿主的拖放事件、拖入提示层、小窗的三个广播
// ---------------------------------------------------------------------------

const UIFileDrop = {
  _bindQuickCapture() {
    if (!this.isDesktop()) return;
    const c = this.controller;
    const events = window.__VORELIN__.event;
    const guard = (name, fn) => (e) => {
      try {
        const r = fn(e && e.payload);
        if (r && typeof r.catch === 'function') r.catch((err) => Logger.warn(`[快捷记录] ${name} 处理失败:`, err));
      } catch (err) {
        Logger.warn(`[快捷记录] ${name} 处理失败:`, err);
      }
    };
    Promise.resolve()
      .then(() => events.listen('quickCapture:submit', guard('submit', (p) => c.captureQuickNode(p || {}))))
      .then(() => events.listen('quickCapture:uiState', guard('uiState', (p) => c.setQuickCaptureUiState(p))))
      .then(() => events.listen('quickCapture:history', guard('history', (p) => {
        if (p && Array.isArray(p.history)) c.setQuickCaptureHistory(p.history);
      })))
      .catch((err) => Logger.warn('[快捷记录] 监听小窗事件失败:', err));
  },

  _dropHintEl() {
    if (this._dropHint) return this._dropHint;
    const host = this.el('canvasHost');
    if (!host) return null;
    const hint = document.createElement('div');
    hint.id = 'dropHint';
    hint.className = 'drop-hint';
    const label = document.createElement('span');
    label.textContent = '松开鼠标，把文件放到这里';
    hint.appendChild(label);
    host.appendChild(hint);
    this._dropHint = hint;
    return hint;
  },

  showDropHint() {
    const h = this._dropHintEl();
    if (h) h.classList.add('visible');
  },

  hideDropHint() {
    if (this._dropHint) this._dropHint.classList.remove('visible');
  },

  // 客户区的点落在画布上（不在盖着它的侧栏、顶栏上）时答它的世界坐标，否则 null。
  _canvasWorldAt(pt) {
    const canvas = this.el('networkCanvas');
    if (!pt || !canvas) return null;
    const r = canvas.getBoundingClientRect();
    if (pt.x < r.left || pt.y < r.top || pt.x >= r.right || pt.y >= r.bottom) return null;
    const top = typeof document.elementFromPoint === 'function' ? document.elementFromPoint(pt.x, pt.y) : null;
    for (const id of ['sidebar', 'rightSidebar', 'top-bar', 'title-bar']) {
      const panel = this.el(id);
      if (top && panel && panel.contains(top) && getComputedStyle(panel).display !== 'none') return null;
    }
    const v = this.controller.getView();
    return { x: (pt.x - r.left - v.offsetX) / v.scale, y: (pt.y - r.top - v.offsetY) / v.scale };
  },

  _bindFileDrop() {
    const c = this.controller;
    if (typeof document !== 'undefined' && document) {
      document.addEventListener('dragend', () => this.hideDropHint(), true);
      document.addEventListener('mouseup', () => this.hideDropHint(), true);
    }
    if (!this.isDesktop()) {
      const host = this.el('canvasHost');
      if (!host) return;
      const hasFiles = (e) => Boolean(e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files'));
      host.addEventListener('dragover', (e) => {
        if (!hasFiles(e)) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = 'copy';
        this.showDropHint();
      });
      host.addEventListener('dragleave', () => this.hideDropHint());
      host.addEventListener('drop', (e) => {
        if (!hasFiles(e)) return;
        e.preventDefault();
        this.hideDropHint();
        const world = this._canvasWorldAt({ x: e.clientX, y: e.clientY });
        if (!world) return;
        const sources = Array.from(e.dataTransfer.files || []).map((file) => ({ kind: 'file', name: file.name, file }));
        c.dropFilesAt(world, sources);
      });
      return;
    }
    const events = window.__VORELIN__.event;
    // At most one pointer question per 150 ms; a hover inside that time is answered once at its end, so the
    // last position of a drag always counts.
    // 放下或取消就结束这次拖动：那之前发出、还没答回来的指针询问不再显示提示，
    // 否则忙的时候它晚到，会把放下时收起的提示又亮出来，一直留着。
    let lastHover = 0;
    let trailing = null;
    let drag = 0;
    const checkPointer = async () => {
      lastHover = Date.now();
      const asked = drag;
      const pt = await c.getPointerClientPoint();
      if (asked !== drag) return;
      if (pt && this._canvasWorldAt(pt)) this.showDropHint();
      else this.hideDropHint();
    };
    const onHover = (e) => {
      const paths = e && e.payload && Array.isArray(e.payload.paths) ? e.payload.paths : [];
      if (paths.length === 0) return;
      const wait = lastHover + DROP_HOVER_THROTTLE_MS - Date.now();
      if (wait <= 0) {
        checkPointer().catch(() => {});
      } else if (!trailing) {
        trailing = setTimeout(() => {
          trailing = null;
          checkPointer().catch(() => {});
        }, wait);
      }
    };
    const endDrag = () => {
      drag++;
      if (trailing) clearTimeout(trailing);
      trailing = null;
    };
    const onDrop = async (e) => {
      endDrag();
      this.hideDropHint();
      const paths = e && e.payload && Array.isArray(e.payload.paths) ? e.payload.paths : [];
      if (paths.length === 0) return;
      const pt = await c.getPointerClientPoint();
      let world;
      if (pt) {
        world = this._canvasWorldAt(pt);
        if (!world) return;  // 落在侧栏或顶栏上
      } else {
        world = c.getViewportCenterWorld() || { x: 0, y: 0 };
      }
      const sources = paths.map((path) => ({ kind: 'path', name: _capFileName(path) || path, path }));
      await c.dropFilesAt(world, sources);
    };
    Promise.resolve()
      .then(() => events.listen('host:file-drop-hover', onHover))
      .then(() => events.listen('host:file-drop', (e) => { onDrop(e).catch((err) => Logger.warn('[拖入] 处理失败:', err)); }))
      .then(() => events.listen('host:file-drop-cancelled', () => {
        endDrag();
        this.hideDropHint();
      }))
      .catch((err) => Logger.warn('[拖入] 监听拖放事件失败:', err));
  },
};

// 大小：1 MiB 起用 MB（一位小数），否则整 KB。
function _capSizeText(bytes) {
  return bytes >= 1024 * 1024 ? `${(bytes / 1024 / 1024).toFixed(1)} MB` : `${Math.round(bytes / 1024)} KB`;
}

// 清理确认里的大小：KB 一位小数，1024 KB 起 MB 两位小数。
function _capCleanupSizeText(bytes) {
  const kb = bytes / 1024;
  return kb >= 1024 ? `${(kb / 1024).toFixed(2)} MB` : `${kb.toFixed(1)} KB`;
}

// 设置面板「维护」里的两行：重新压缩当前存档的图片、清理未使用图片。
const UIImageSettingsRows = {
  _imageSettingsRow(label, hint) {
    const row = document.createElement('div');
    row.className = 'settings-row';
    const info = document.createElement('div');
    info.className = 'settings-row-info';
    const l = document.createElement('div');
    l.className = 'settings-label';
    l.textContent = label;
    const h = document.createElement('div');
    h.className = 'settings-hint';
    h.textContent = hint;
    info.append(l, h);
    const control = document.createElement('div');
    control.className = 'settings-row-control';
    row.append(info, control);
    return { row, info, control };
  },

  _buildImageRecompressRow(container) {
    const c = this.controller;
    const { row, info, control } = this._imageSettingsRow('重新压缩当前存档的图片', '按上面的档位重压本档已入库的图片；原始图不动，可反复调整');
    row.setAttribute('data-key', 'imageRecompress');
    const btn = document.createElement('button');
    btn.className = 'btn';
    btn.type = 'button';
    const status = document.createElement('div');
    status.className = 'settings-hint image-recompress-status';
    const bar = document.createElement('progress');
    bar.className = 'image-recompress-bar';
    bar.max = 1;
    bar.value = 0;
    bar.style.display = 'none';
    info.append(bar, status);
    const label = () => {
      const n = c.countImageNodes();
      btn.textContent = n > 0 ? `重新压缩（${n} 张）` : '本档没有图片';
      btn.disabled = n === 0;
      return n;
    };
    label();
    btn.addEventListener('click', async () => {
      const n = label();
      if (n === 0) return;
      const level = c._imageLevelParams();
      const go = await this.confirm({
        title: '重新压缩图片',
        body: `将按「${level.label}」重压本档 ${n} 张图片，原始图不会被改动。压缩期间画布可能略卡，继续？`,
        okText: '开始压缩',
      });
      if (!go) return;
      btn.disabled = true;
      bar.style.display = '';
      let r;
      try {
        r = await c.recompressImages((p) => {
          bar.max = Math.max(1, p.total);
          bar.value = p.done;
          status.textContent = `${p.done}/${p.total} · ${Math.round((p.done / Math.max(1, p.total)) * 100)}%`;
        });
        if (r.reason === 'empty') status.textContent = '本档没有图片';
        else if (r.reason === 'no-root') status.textContent = '读不到图片目录';
        else {
          status.textContent = `完成 ${r.ok} 张${r.failed > 0 ? `，失败 ${r.failed} 张` : ''} · 约 ${_capSizeText(r.bytesAfter)}`;
          this._showToast(`已重新压缩 ${r.ok} 张图片`);
        }
      } catch (err) {
        status.textContent = `压缩失败：${userFailureText(err, '未知原因')}`;
      }
      setTimeout(() => { bar.style.display = 'none'; }, 1400);
      label();
    });
    control.appendChild(btn);
    container.appendChild(row);
    return row;
  },

  _buildImageCleanupRow(container) {
    const c = this.controller;
    const { row, info, control } = this._imageSettingsRow('清理未使用图片', '删除图片目录下未被任何存档引用的图片文件；不可逆');
    row.setAttribute('data-key', 'imageCleanup');
    const btn = document.createElement('button');
    btn.className = 'btn';
    btn.type = 'button';
    btn.textContent = '清理未使用图片';
    const status = document.createElement('div');
    status.className = 'settings-hint image-cleanup-status';
    info.appendChild(status);
    if (!c.isDesktopMode()) {
      btn.disabled = true;
      btn.setAttribute('data-tooltip', '仅桌面版支持');
    }
    btn.addEventListener('click', async () => {
      btn.disabled = true;
      try {
        const scan = await c.scanUnusedImages();
        if (scan.blocked) {
          status.textContent = `有 ${scan.failed || '若干'} 个存档读不出来，已停止清理以免误删图片`;
          return;
        }
        if (!scan.count) {
          status.textContent = '没有未被引用的图片';
          return;
        }
        const go = await this.confirm({
          title: '清理未使用图片',
          body: `共发现 ${scan.count} 个未被任何存档引用的图片，占用 ${_capCleanupSizeText(scan.totalBytes)}。删除后无法恢复。`,
          okText: '确认清理',
          cancelText: '取消',
          danger: true,
        });
        if (!go) return;
        btn.textContent = '清理中…';
        const r = await c.cleanUnusedImages();
        status.textContent = r.ok ? `已清理 ${r.deleted} 个未使用图片` : `清理失败：${r.reason || '未知原因'}`;
      } catch (err) {
        status.textContent = `清理失败：${userFailureText(err, '未知原因')}`;
      } finally {
        btn.textContent = '清理未使用图片';
        btn.disabled = !c.isDesktopMode();
      }
    });
    control.appendChild(btn);
    container.appendChild(row);
    return row;
  },
};

if (typeof UIManager === 'function') Object.assign(UIManager.prototype, UIFileDrop, UIImageSettingsRows);

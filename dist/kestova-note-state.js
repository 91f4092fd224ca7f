// 笔记窗的窗口状态与图片读取（混入控制器原型）。
// 依赖 kestova-core.js 一组与 kestova-app.js。
'use strict';

// ===========================================================================
// 笔记窗的窗口状态与图片读取
// 笔记窗的位置尺寸与模式按节点存在当前存档里（noteWindows），居中内容的宽度比例整个存档共用；
// 切换存档或重置期间（_suspendNoteState、_resetting）读写一概不理，关掉的旧窗口写不进新存档。
// 图片节点的图按相对路径从图片文件夹读：看图窗与 OCR 都经 getImageDataUrl（原图优先，压缩图兜底）。
// ===========================================================================

const NOTE_CENTER_MIN_RATIO = 0.2;
const NOTE_CENTER_MAX_RATIO = 0.95;
const NOTE_CENTER_DEFAULT_RATIO = 0.6667;
const NOTE_LEGACY_NODE_KEY_PREFIX = 'kestova:noteWindowState:';
const NOTE_STATE_NUMBER_KEYS = Object.freeze(['left', 'top', 'width', 'height']);
const NOTE_STATE_FLAG_KEYS = Object.freeze(['isFullscreen', 'cover', 'pinned', 'centered']);

// 一条笔记窗记录只留认得的键：四个有限数、四个布尔
function normalizeNoteWindowRecord(record) {
  if (!_isObj(record)) return null;
  const out = {};
  for (const k of NOTE_STATE_NUMBER_KEYS) if (_finite(record[k])) out[k] = record[k];
  for (const k of NOTE_STATE_FLAG_KEYS) if (typeof record[k] === 'boolean') out[k] = record[k];
  return out;
}

// 图片文件夹里的相对路径，统一成 "/" 分隔；空的、绝对的、带 ".." 段的一律不认
function cleanImageRelPath(rel) {
  if (typeof rel !== 'string') return null;
  const p = rel.replace(/\\/g, '/').replace(/^\.\/+/, '');
  if (p === '' || p.startsWith('/') || /^[a-zA-Z]:/.test(p)) return null;
  if (p.split('/').some((part) => part === '..')) return null;
  return p;
}

const AppNoteWindowState = {
  _noteStateFrozen() {
    return this._suspendNoteState || this._resetting;
  },

  getNoteWindowState(nodeId) {
    if (!_present(nodeId) || this._noteStateFrozen()) return null;
    const states = this._noteWindowStates;
    const rec = _isObj(states) ? states[String(nodeId)] : null;
    return _isObj(rec) ? { ...rec } : null;
  },

  setNoteWindowState(nodeId, record) {
    if (!_present(nodeId) || this._noteStateFrozen()) return;
    const rec = normalizeNoteWindowRecord(record);
    if (!rec) return;
    if (!_isObj(this._noteWindowStates)) this._noteWindowStates = {};
    this._noteWindowStates[String(nodeId)] = rec;
    this.autoSaveScheduler.schedule();
  },

  getNoteCenterWidthRatio() {
    const r = this._noteCenterWidthRatio;
    if (this._noteStateFrozen() || !_finite(r)) return NOTE_CENTER_DEFAULT_RATIO;
    return _clampTo(r, NOTE_CENTER_MIN_RATIO, NOTE_CENTER_MAX_RATIO);
  },

  setNoteCenterWidthRatio(ratio) {
    if (this._noteStateFrozen() || !_finite(ratio)) return;
    this._noteCenterWidthRatio = _clampTo(ratio, NOTE_CENTER_MIN_RATIO, NOTE_CENTER_MAX_RATIO);
    this.autoSaveScheduler.schedule();
  },

  // 启动时一次：旧版本按节点存在本机存储里的笔记窗位置搬进当前存档（存档里已有的不覆盖），键都删掉
  async _migrateLegacyNoteWindowStates() {
    const ls = typeof localStorage !== 'undefined' ? localStorage : null;
    if (!ls || typeof ls.key !== 'function') return;
    const keys = [];
    for (let i = 0; i < ls.length; i++) {
      const k = ls.key(i);
      if (typeof k === 'string' && k.startsWith(NOTE_LEGACY_NODE_KEY_PREFIX)) keys.push(k);
    }
    if (keys.length === 0) return;
    if (!_isObj(this._noteWindowStates)) this._noteWindowStates = {};
    let moved = 0;
    for (const k of keys) {
      const id = k.slice(NOTE_LEGACY_NODE_KEY_PREFIX.length);
      try {
        const rec = normalizeNoteWindowRecord(JSON.parse(ls.getItem(k)));
        if (rec && id !== '' && !_isObj(this._noteWindowStates[id]) && (_finite(rec.left) || rec.width > 0)) {
          this._noteWindowStates[id] = rec;
          moved++;
        }
      } catch (_) { /* 坏数据丢掉 */ }
      try {
        ls.removeItem(k);
      } catch (_) { /* 删不掉就算了 */ }
    }
    if (moved > 0) this.autoSaveScheduler.schedule();
  },

  // ----- 图片读取

  _mimeOfName(name) {
    return imageMimeOf(name);
  },

  async _imageAbsPath(rel) {
    const clean = cleanImageRelPath(rel);
    if (!clean) return null;
    const root = await this.getImageRootPath();
    return root ? _joinPath(root, clean) : null;
  },

  async _readImageRelBase64(rel) {
    try {
      const path = await this._imageAbsPath(rel);
      if (!path) return null;
      const b64 = await FileBackend._invoke('zq_read_image', { path });
      return typeof b64 === 'string' && b64 !== '' ? b64 : null;
    } catch (_) {
      return null;
    }
  },

  // 图片节点的图（data URL）；原图读不到时用压缩图并在 meta.usedFallback 里说明；都读不到为 null
  async getImageDataUrl(nodeId, meta) {
    const node = this.graphStore.getNode(nodeId);
    if (!node || typeof node.imagePath !== 'string' || node.imagePath === '') return null;
    const original = typeof node.imageOriginalPath === 'string' && node.imageOriginalPath !== '' ? node.imageOriginalPath : null;
    const rel = original || node.imagePath;
    let data = await this._readImageRelBase64(rel);
    let usedFallback = false;
    if (!data && original) {
      data = await this._readImageRelBase64(node.imagePath);
      usedFallback = Boolean(data);
    }
    if (!data) return null;
    if (_isObj(meta)) meta.usedFallback = usedFallback;
    // 类型按真正读到的那个文件（压缩图多半是另一种格式）
    return `data:${this._mimeOfName(usedFallback ? node.imagePath : rel)};base64,${data}`;
  },
};

Object.assign(AppController.prototype, AppNoteWindowState);

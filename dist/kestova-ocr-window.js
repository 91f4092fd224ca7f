// 主窗口里的 OCR：框选回传与图片节点的识别、结果小窗的控制器、导出，以及全应用共用的 OCR 历史。
// 控制器一侧（AppOcrFlows、AppOcrHistory）装到 AppController.prototype，界面一侧（UIOcr）装到
// UIManager.prototype：宿主事件的监听和设置的 "OCR" 组。识别本身在 window.OcrEngine 里跑；它不在时
// 流程给出提示而不报错。识别出的文字来自屏幕，无论进结果窗、历史列表、详情还是提示，一律以文本放进页面。
'use strict';

const OCR_HISTORY_MAX = 1000;
const OCR_HISTORY_KEY = 'ocrHistory';
const OCR_PREVIEW_CHARS = 60;
const OCR_TRANSLATE_NOTICE_MS = 2000;

const _ocrIsObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const _ocrText = (v) => (v === null || v === undefined ? '' : String(v));
const _ocrBlank = (v) => _ocrText(v).trim() === '';

// 页面里的识别引擎；脚本没载入（或载入失败）时为 null
function ocrEngine() {
  const w = typeof window !== 'undefined' && window ? window : null;
  const e = w && w.OcrEngine ? w.OcrEngine : null;
  return e && typeof e.predict === 'function' && typeof e.itemsToText === 'function' ? e : null;
}

// 同上，引擎脚本在首帧之后才载入：还没载到就先等它
async function ocrEngineLoaded() {
  if (!ocrEngine()) await whenLateScripts();
  return ocrEngine();
}

// 图片源用完就关（ImageBitmap 有 close，画布与 Blob 没有）
function _ocrCloseSource(src) {
  try {
    if (src && typeof src.close === 'function') src.close();
  } catch (_) { /* 关不掉也无妨 */ }
}

// data URL → ImageBitmap。fetch 解出字节，createImageBitmap 解码；解不了就拒绝
async function ocrDecodeImage(dataUrl) {
  const res = await fetch(dataUrl);
  const blob = await res.blob();
  return createImageBitmap(blob);
}

// ===========================================================================
// 结果小窗的控制器：识别在主窗口跑，结果经后端推给小窗。_seq 保证只有最新的一次推结果。
// ===========================================================================

class OcrWindowController {
  constructor(options = {}) {
    this._seq = 0;
    this._notify = typeof options.notify === 'function' ? options.notify : () => {};
  }

  _invoke(cmd, args) {
    return FileBackend._invoke(cmd, args || {});
  }

  // 返回纯识别文字（不带节点名那一行）；没识别出、失败或被新的一次顶掉时为 ""
  async run(opts) {
    const o = _ocrIsObj(opts) ? opts : {};
    const source = o.source === 'screenshot' ? 'screenshot' : 'node';
    const nodeName = source === 'node' ? _ocrText(o.nodeName).trim() : '';
    this._seq += 1;
    const seq = this._seq;
    const engine = await ocrEngineLoaded();
    if (!engine) {
      this._notify('OCR 引擎未加载');
      _ocrCloseSource(o.imageSource);
      return '';
    }
    Promise.resolve()
      .then(() => this._invoke('zq_open_ocr_result_window', {}))
      .catch((err) => Logger.warn('OCR 结果窗建窗失败:', err));
    let items;
    try {
      items = await engine.predict(o.imageSource);
    } catch (err) {
      Logger.warn('OCR 识别失败:', err);
      return '';
    } finally {
      _ocrCloseSource(o.imageSource);
    }
    if (this._seq !== seq) return '';
    const itemsText = _ocrText(engine.itemsToText(items));
    const text = nodeName !== '' && itemsText !== '' ? `${nodeName}\n${itemsText}` : itemsText;
    try {
      await this._invoke('zq_set_ocr_payload', { source, nodeName, text });
    } catch (err) {
      Logger.warn('OCR 结果推送失败:', err);
    }
    return itemsText;
  }

  // 立即发出（导出时要赶在快捷记录窗之前藏起来），不等结果
  close() {
    let pending;
    try {
      pending = this._invoke('zq_close_ocr_result_window', {});
    } catch (_) {
      pending = null;
    }
    return Promise.resolve(pending).catch(() => { /* 窗口不在或藏不掉都不用管 */ });
  }
}

// ===========================================================================
// 控制器：三个入口、漏斗与导出
// ===========================================================================

const AppOcrFlows = {
  _ocrController() {
    if (!this._ocrCtl) this._ocrCtl = new OcrWindowController({ notify: (text) => this._notifyFlow(text) });
    return this._ocrCtl;
  },

  // "ocr:regionReady"：没有 base64 的不理；purpose 为 "translate" 的去快捷翻译，其余（包括没写的）都是 OCR
  async _onOcrRegionReady(payload) {
    try {
      const p = _ocrIsObj(payload) ? payload : {};
      if (typeof p.base64 !== 'string' || p.base64 === '') return;
      if (p.purpose === 'translate') await this.handleOcrTranslateScreenshot(p.base64);
      else await this.handleOcrScreenshot(p.base64);
    } catch (err) {
      Logger.warn('OCR 框选回传处理失败:', err);
    }
  },

  async handleOcrScreenshot(base64) {
    if (typeof base64 !== 'string' || base64 === '') return;
    let bitmap;
    try {
      bitmap = await ocrDecodeImage('data:image/png;base64,' + base64);
    } catch (err) {
      Logger.warn('OCR 截图解析失败:', err);
      this._notifyFlow('截图解析失败');
      return;
    }
    await this._runOcrFlow({ source: 'screenshot', imageSource: bitmap });
  },

  // 识别框选区域，文字交给快捷翻译小窗（用户在那里还能改）；不开结果窗，不记历史
  async handleOcrTranslateScreenshot(base64) {
    if (typeof base64 !== 'string' || base64 === '') return;
    let bitmap;
    try {
      bitmap = await ocrDecodeImage('data:image/png;base64,' + base64);
    } catch (err) {
      Logger.warn('截屏翻译解析失败:', err);
      this._notifyFlow('截屏解析失败', { duration: OCR_TRANSLATE_NOTICE_MS });
      return;
    }
    let text = '';
    try {
      const engine = await ocrEngineLoaded();
      if (!engine) throw new Error('OCR 引擎未加载');
      await engine.ensureReady();
      text = _ocrText(engine.itemsToText(await engine.predict(bitmap)));
    } catch (err) {
      Logger.warn('截屏翻译 OCR 失败:', err);
      text = '';
    } finally {
      _ocrCloseSource(bitmap);
    }
    if (_ocrBlank(text)) {
      this._notifyFlow('未识别到文字', { duration: OCR_TRANSLATE_NOTICE_MS });
      return;
    }
    await this.quickTranslateOpen(text, { forceFill: true });
  },

  // 图片节点：节点选项面板的 "OCR" 与看图窗的 OCR 按钮
  async openOcrForNode(nodeId) {
    const node = this.graphStore.getNode(nodeId);
    if (!node || typeof node.imagePath !== 'string' || node.imagePath === '') {
      this._notify('该节点没有图片');
      return;
    }
    const meta = { usedFallback: false };
    let url = null;
    try {
      url = await this.getImageDataUrl(nodeId, meta);
    } catch (err) {
      Logger.warn('OCR 取图失败:', err);
    }
    if (!url) {
      this._notify('图片读取失败');
      return;
    }
    if (meta.usedFallback) {
      const ui = this.ui;
      const go = ui && typeof ui.confirm === 'function'
        ? await ui.confirm({ title: 'OCR', body: '原图丢失，将使用压缩图识别，准确率可能下降。是否继续？', okText: '继续' })
        : false;
      if (!go) return;
    }
    let bitmap;
    try {
      bitmap = await ocrDecodeImage(url);
    } catch (err) {
      Logger.warn('OCR 取图失败:', err);
      this._notify('图片解析失败');
      return;
    }
    // 识别的那会儿节点可能已经改名或删掉：名字取开始时的
    await this._runOcrFlow({ source: 'node', nodeName: _ocrText(node.text).trim(), imageSource: bitmap });
  },

  // 漏斗：结果窗显示识别结果，识别出的文字记进历史
  async _runOcrFlow(opts) {
    const o = _ocrIsObj(opts) ? opts : {};
    try {
      const text = await this._ocrController().run(o);
      const source = o.source === 'screenshot' ? 'screenshot' : 'node';
      this._ocrHistoryAppend(source, source === 'node' ? _ocrText(o.nodeName) : null, text);
    } catch (err) {
      Logger.warn('OCR 历史记录失败:', err);
    }
  },

  closeOcrWindow() {
    if (this._ocrCtl) this._ocrCtl.close();
  },

  // 结果窗的 "导出"：先藏起结果窗，节点来源成待放节点，截图来源进快捷记录
  _onOcrResultExport(payload) {
    try {
      const p = _ocrIsObj(payload) ? payload : {};
      const text = typeof p.text === 'string' ? p.text : _ocrText(p.text);
      this.closeOcrWindow();
      if (p.source === 'screenshot') {
        const r = this.exportToQuickCapture(text);
        if (r && typeof r.catch === 'function') r.catch((err) => Logger.warn('OCR 导出回传处理失败:', err));
      } else {
        this.startOcrPendingNode(text);
      }
    } catch (err) {
      Logger.warn('OCR 导出回传处理失败:', err);
    }
  },

  startOcrPendingNode(text) {
    const t = _ocrText(text);
    if (_ocrBlank(t)) {
      this._notify('没有可导出的内容');
      return;
    }
    const first = t.split('\n')[0].trim();
    this.startPendingNode({ text: first === '' ? 'OCR 文本' : first, note: t, noteFormat: 'txt' });
  },

  async exportToQuickCapture(text) {
    this.closeOcrWindow();
    try {
      await FileBackend._invoke('zq_open_quick_capture_with', { text: _ocrText(text) });
      return true;
    } catch (err) {
      Logger.warn('唤起快捷记录失败:', err);
      this._reportSubwindowFailure('quick-capture');
      return false;
    }
  },

  // 应用内动作 ocrCapture：屏幕 OCR 走全局热键
  triggerOcrCapture() {
    this._notify('OCR 功能开发中');
  },

  // 框选浮层一打开（"ocr:arming"）就让引擎在用户框选时准备好；真正的识别排在这次后面，失败不用管
  _warmOcrOnArming() {
    ocrEngineLoaded()
      .then((engine) => {
        if (engine) return typeof engine.warmUp === 'function' ? engine.warmUp() : engine.ensureReady();
        return undefined;
      })
      .catch(() => { /* 真正识别时 ensureReady 会再试 */ });
  },
};

// ===========================================================================
// 控制器：OCR 历史（数据目录里的 ocrHistory.jsonl，所有存档共用，最多 1000 条，最旧的在前）
// 新条目追加一行；删除、清空与超上限的裁剪整份重写。启动时文件读不出来的话，内存里只有之后
// 新记的那些：这时只追加，整份重写之前先把文件重新读进来，仍读不出就不写，免得盖掉读不出的旧记录。
// ===========================================================================

// 文件文本 → 条目（最旧的在前）；空行跳过，坏行数在 bad 里
function ocrHistoryParse(text) {
  return readStoreLines(_ocrText(text), (e) => (_ocrIsObj(e) && typeof e.id === 'string' && typeof e.text === 'string' ? e : null));
}

const _ocrKeepNewest = (list) => (list.length > OCR_HISTORY_MAX ? list.slice(list.length - OCR_HISTORY_MAX) : list);

const AppOcrHistory = {
  async _loadOcrHistory() {
    if (this._ocrHistoryLoaded) return;
    this._ocrHistoryLoaded = true;
    try {
      const got = await this.storageManager.loadStoreText(OCR_HISTORY_KEY);
      const { entries, bad } = ocrHistoryParse(got ? got.text : '');
      this._ocrHistory = _ocrKeepNewest(entries);
      this._ocrHistoryUnread = null;
      // 坏行（或不是 UTF-8 的字节）：先把文件原样另存，告诉用户（DamagedStores），再整份重写
      if (bad > 0 || (got && got.lenient)) {
        const copy = await this.storageManager.keepDamaged(OCR_HISTORY_KEY, 'OCR 历史', got.lenient ? '夹着不是 UTF-8 的字节' : `${bad} 行读不出来`);
        if (copy !== null) this._persistOcrHistory();
      }
    } catch (err) {
      Logger.warn('OCR 历史加载失败:', err);
      this._ocrHistory = [];
      // 文件里还有读不出的记录：记下此后删掉的 id 与是否清空过，重读成功时按它们合并
      this._ocrHistoryUnread = { dropped: new Set(), cleared: false, reading: null };
    }
  },

  _ocrHistoryAppend(source, nodeName, text) {
    if (_ocrBlank(text)) return null;
    this._ocrHistorySeq += 1;
    const ts = Date.now();
    const src = source === 'node' ? 'node' : 'screenshot';
    const name = src === 'node' ? _ocrText(nodeName).trim() : '';
    const entry = {
      id: 'o_' + ts.toString(36) + '_' + this._ocrHistorySeq.toString(36),
      ts,
      source: src,
      nodeName: name === '' ? null : name,
      text: _ocrText(text),
    };
    const list = this._ocrHistory;
    list.push(entry);
    if (list.length > OCR_HISTORY_MAX) {
      list.splice(0, list.length - OCR_HISTORY_MAX);
      this._persistOcrHistory();
    } else {
      Promise.resolve()
        .then(() => this.storageManager.appendRaw(OCR_HISTORY_KEY, JSON.stringify(entry)))
        .catch((err) => Logger.warn('OCR 历史追加失败:', err));
    }
    this.uiEvents.emit('ocrHistory:changed');
    return entry;
  },

  // 整份重写，不等它写完。启动时没读出来的文件先重读合并，读不出就不写。
  _persistOcrHistory() {
    if (this._ocrHistoryUnread) {
      this._rereadOcrHistory();
      return;
    }
    const list = this._ocrHistory;
    const text = list.length === 0 ? '' : list.map((e) => JSON.stringify(e)).join('\n') + '\n';
    Promise.resolve()
      .then(() => this.storageManager.saveRaw(OCR_HISTORY_KEY, text))
      .catch((err) => Logger.warn('OCR 历史写盘失败:', err));
  },

  // 重读文件：文件里（去掉之后删掉的、清空过就全不要）在前，内存里的在后，按 id 去重，再整份写
  _rereadOcrHistory() {
    const unread = this._ocrHistoryUnread;
    if (unread.reading) return unread.reading;
    unread.reading = (async () => {
      let text;
      try {
        text = await this.storageManager.loadRaw(OCR_HISTORY_KEY);
      } catch (err) {
        Logger.warn('OCR 历史仍读不出，暂不重写:', err);
        unread.reading = null;
        return;
      }
      if (this._ocrHistoryUnread !== unread) return;
      const mine = new Set(this._ocrHistory.map((e) => e.id));
      const older = unread.cleared ? [] : ocrHistoryParse(text).entries.filter((e) => !mine.has(e.id) && !unread.dropped.has(e.id));
      this._ocrHistoryUnread = null;
      this._ocrHistory = _ocrKeepNewest(older.concat(this._ocrHistory));
      this._persistOcrHistory();
      this.uiEvents.emit('ocrHistory:changed');
    })();
    return unread.reading;
  },

  _ocrHistoryChanged(removedIds, cleared) {
    const unread = this._ocrHistoryUnread;
    if (unread) {
      for (const id of removedIds) unread.dropped.add(id);
      if (cleared) unread.cleared = true;
    }
    this._persistOcrHistory();
    this.uiEvents.emit('ocrHistory:changed');
  },

  // 新的在前的浅拷贝
  getOcrHistory() {
    return this._ocrHistory.slice().reverse();
  },

  deleteOcrHistoryItem(id) {
    const i = this._ocrHistory.findIndex((e) => e.id === id);
    if (i < 0) return false;
    this._ocrHistory.splice(i, 1);
    this._ocrHistoryChanged([id], false);
    return true;
  },

  deleteOcrHistoryItems(ids) {
    if (!Array.isArray(ids) || ids.length === 0) return 0;
    const drop = new Set(ids);
    const removed = this._ocrHistory.filter((e) => drop.has(e.id)).map((e) => e.id);
    if (removed.length === 0) return 0;
    this._ocrHistory = this._ocrHistory.filter((e) => !drop.has(e.id));
    this._ocrHistoryChanged(removed, false);
    return removed.length;
  },

  clearOcrHistory() {
    const removed = this._ocrHistory.map((e) => e.id);
    this._ocrHistory = [];
    this._ocrHistoryChanged(removed, true);
    return true;
  },
};

if (typeof AppController === 'function') Object.assign(AppController.prototype, AppOcrFlows, AppOcrHistory);

// ===========================================================================
// 界面：宿主事件与设置的 "OCR" 组（沿用翻译历史的版式）
// ===========================================================================

// 搜索与条目文字都去掉所有空白、转小写后比较；空搜索留下全部
function ocrHistoryFilter(list, query) {
  const squash = (s) => _ocrText(s).replace(/\s+/g, '').toLowerCase();
  const q = squash(query);
  const all = Array.isArray(list) ? list : [];
  if (q === '') return all.slice();
  return all.filter((e) => _ocrIsObj(e) && squash(e.text).includes(q));
}

// 列表里的一行预览：空白折成一个空格，超过 60 个字符截断加 "…"
function ocrHistoryPreview(text) {
  const chars = Array.from(_ocrText(text).replace(/\s+/g, ' ').trim());
  return chars.length > OCR_PREVIEW_CHARS ? chars.slice(0, OCR_PREVIEW_CHARS).join('') + '…' : chars.join('');
}

// 来源：截图、节点名，或没名字的节点
function ocrHistorySourceLabel(entry) {
  const e = _ocrIsObj(entry) ? entry : {};
  if (e.source === 'screenshot') return '截图';
  const name = _ocrText(e.nodeName).trim();
  return name === '' ? '节点' : name;
}

const _ocrDate = (d) => formatDate(d);

// 相对时间：刚刚、N 分钟前、N 小时前、N 天前，七天以上是日期
function ocrHistoryAge(ts, now) {
  const age = Math.max(0, Number(now) - Number(ts) || 0);
  const s = Math.floor(age / 1000);
  if (s < 60) return '刚刚';
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`;
  if (s < 7 * 86400) return `${Math.floor(s / 86400)} 天前`;
  return _ocrDate(new Date(Number(ts) || 0));
}

function ocrHistoryFullTime(ts) {
  return formatDateTime(Number(ts) || 0);
}

function _ocrEl(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function _ocrOn(target, type, fn) {
  if (target && typeof target.addEventListener === 'function') target.addEventListener(type, fn);
}

const UIOcr = {
  // 宿主事件：框选回传（和框选浮层打开时的预热）、结果窗的导出；没有宿主的事件接口时什么也不绑
  _ocrHostEvents() {
    const host = typeof window !== 'undefined' && window ? window.__VORELIN__ : null;
    const ev = host && host.event;
    return ev && typeof ev.listen === 'function' ? ev : null;
  },

  _bindOcrScreenshot() {
    const ev = this._ocrHostEvents();
    if (!ev) return;
    const c = this.controller;
    Promise.resolve()
      .then(() => ev.listen('ocr:regionReady', (e) => c._onOcrRegionReady(e && e.payload)))
      .then(() => ev.listen('ocr:arming', () => c._warmOcrOnArming()))
      .catch((err) => Logger.warn('[OCR] 监听框选回传失败:', err));
  },

  _bindOcrResultExport() {
    const ev = this._ocrHostEvents();
    if (!ev) return;
    const c = this.controller;
    Promise.resolve()
      .then(() => ev.listen('ocrResult:export', (e) => c._onOcrResultExport(e && e.payload)))
      .catch((err) => Logger.warn('[OCR] 监听结果窗导出失败:', err));
  },

  // 切换存档时收起结果窗
  closeOcrWindow() {
    this._app('closeOcrWindow');
  },

  // ----- 设置 → OCR

  _ocrHistoryNow() {
    const h = this._app('getOcrHistory');
    return Array.isArray(h) ? h : [];
  },

  _renderOcrGroup(body) {
    this._ocrHistoryCache = this._ocrHistoryNow();
    if (typeof this._ocrHistorySearch !== 'string') this._ocrHistorySearch = '';
    if (this._ocrHistoryMode !== 'select') this._ocrHistoryMode = 'browse';
    if (!(this._ocrHistorySelected instanceof Set)) this._ocrHistorySelected = new Set();
    if (!this._ocrHistoryCache.some((e) => e.id === this._ocrHistoryActiveId)) this._ocrHistoryActiveId = null;
    const wrap = _ocrEl('div', 'tr-history ocr-history');
    const left = _ocrEl('div', 'tr-history-left');
    const search = _ocrEl('input', 'settings-input tr-history-search ocr-history-search');
    search.type = 'text';
    search.placeholder = '搜索识别文字…';
    search.spellcheck = false;
    search.value = this._ocrHistorySearch;
    _ocrOn(search, 'input', () => {
      this._ocrHistorySearch = search.value;
      this._renderOcrHistoryList();
    });
    const toolbar = _ocrEl('div', 'tr-history-toolbar ocr-history-toolbar');
    const list = _ocrEl('div', 'tr-history-list ocr-history-list');
    _ocrOn(list, 'click', (e) => this._onOcrHistoryListClick(e));
    const detail = _ocrEl('div', 'tr-history-detail ocr-history-detail');
    left.appendChild(search);
    left.appendChild(toolbar);
    left.appendChild(list);
    wrap.appendChild(left);
    wrap.appendChild(detail);
    body.appendChild(wrap);
    this._ocrHistoryListEl = list;
    this._ocrHistoryToolbarEl = toolbar;
    this._ocrHistoryDetailEl = detail;
    this._renderOcrHistoryToolbar();
    this._renderOcrHistoryList();
  },

  // 离开这一组或关掉面板：回到浏览、清空勾选、忘掉元素；搜索词与选中的那条留到下次
  _resetOcrHistoryTab() {
    this._ocrHistoryMode = 'browse';
    this._ocrHistorySelected = new Set();
    this._ocrHistoryListEl = null;
    this._ocrHistoryToolbarEl = null;
    this._ocrHistoryDetailEl = null;
  },

  _ocrTickedIds() {
    const ticked = this._ocrHistorySelected || new Set();
    return this._ocrHistoryCache.filter((e) => ticked.has(e.id)).map((e) => e.id);
  },

  _renderOcrHistoryToolbar() {
    const bar = this._ocrHistoryToolbarEl;
    if (!bar) return;
    bar.textContent = '';
    const button = (text, cls, disabled, fn) => {
      const b = this._mkSettingsBtn(text, disabled);
      b.classList.add(cls);
      _ocrOn(b, 'click', fn);
      bar.appendChild(b);
    };
    if (this._ocrHistoryMode !== 'select') {
      button('选择', 'ocr-history-select', this._ocrHistoryCache.length === 0, () => {
        this._ocrHistoryMode = 'select';
        this._ocrHistorySelected = new Set();
        this._renderOcrHistoryToolbar();
        this._renderOcrHistoryList();
      });
      button('清空历史', 'ocr-history-clear', false, async () => {
        if (this._ocrHistoryNow().length === 0) {
          this.notify('暂无 OCR 记录');
          return;
        }
        const yes = await this.confirm({ title: '清空 OCR 历史', body: '确定清空全部 OCR 记录吗？此操作不可恢复。', okText: '清空', danger: true });
        if (yes) this._app('clearOcrHistory');
      });
      return;
    }
    button('取消', 'ocr-history-cancel', false, () => this._leaveOcrSelection());
    const n = this._ocrTickedIds().length;
    button(`删除选中 (${n})`, 'tr-history-delete', n === 0, async () => {
      const ids = this._ocrTickedIds();
      if (ids.length === 0) return;
      const yes = await this.confirm({ title: '删除 OCR 记录', body: `确定删除选中的 ${ids.length} 条 OCR 记录吗？此操作不可恢复。`, okText: '删除', danger: true });
      if (!yes) return;
      this._app('deleteOcrHistoryItems', ids);
      this._leaveOcrSelection();
    });
  },

  _leaveOcrSelection() {
    this._ocrHistoryMode = 'browse';
    this._ocrHistorySelected = new Set();
    this._renderOcrHistoryToolbar();
    this._renderOcrHistoryList();
  },

  // 列表：筛选后新的在上；滚动位置在重画后不变
  _renderOcrHistoryList() {
    const list = this._ocrHistoryListEl;
    if (!list) return;
    const scroll = list.scrollTop || 0;
    const all = this._ocrHistoryCache;
    const shown = ocrHistoryFilter(all, this._ocrHistorySearch);
    this._ocrHistoryShown = shown;
    const selecting = this._ocrHistoryMode === 'select';
    list.textContent = '';
    list.classList.toggle('selecting', selecting);
    if (shown.length === 0) {
      list.appendChild(_ocrEl('div', 'tr-history-empty', all.length === 0 ? '暂无 OCR 记录' : '没有匹配的记录'));
    } else {
      const now = Date.now();
      for (const e of shown) list.appendChild(this._buildOcrHistoryItem(e, selecting, now));
    }
    list.scrollTop = scroll;
    const active = all.find((e) => e.id === this._ocrHistoryActiveId) || null;
    if (!active) this._renderOcrHistoryDetail(null);
    else this._renderOcrHistoryDetail(shown.includes(active) ? active : null, !shown.includes(active));
  },

  _buildOcrHistoryItem(e, selecting, now) {
    const classes = ['ocr-history-item'];
    if (!selecting && e.id === this._ocrHistoryActiveId) classes.push('selected');
    if (selecting && this._ocrHistorySelected.has(e.id)) classes.push('ticked');
    const item = _ocrEl('div', classes.join(' '));
    item.setAttribute('data-id', _ocrText(e.id));
    if (selecting) {
      const tick = _ocrEl('input', 'ocr-history-tick');
      tick.type = 'checkbox';
      tick.checked = this._ocrHistorySelected.has(e.id);
      item.appendChild(tick);
    }
    const main = _ocrEl('div', 'ocr-history-main');
    main.appendChild(_ocrEl('div', 'ocr-history-preview', ocrHistoryPreview(e.text)));
    const meta = _ocrEl('div', 'ocr-history-meta');
    meta.appendChild(_ocrEl('span', 'ocr-history-source', ocrHistorySourceLabel(e)));
    meta.appendChild(_ocrEl('span', 'ocr-history-time', ocrHistoryAge(e.ts, now)));
    main.appendChild(meta);
    item.appendChild(main);
    return item;
  },

  _onOcrHistoryListClick(ev) {
    const t = ev && ev.target;
    const item = t && typeof t.closest === 'function' ? t.closest('.ocr-history-item') : null;
    if (!item) return;
    const id = item.getAttribute('data-id');
    if (this._ocrHistoryMode === 'select') {
      // 选择模式下只认勾选框，点行本身什么也不做
      if (!t.classList || !t.classList.contains('ocr-history-tick')) return;
      if (t.checked) this._ocrHistorySelected.add(id);
      else this._ocrHistorySelected.delete(id);
      item.classList.toggle('ticked', Boolean(t.checked));
      this._renderOcrHistoryToolbar();
      return;
    }
    this._ocrHistoryActiveId = id;
    const siblings = item.parentNode ? Array.from(item.parentNode.children) : [];
    for (const el of siblings) el.classList.toggle('selected', el === item);
    this._renderOcrHistoryDetail(this._ocrHistoryCache.find((e) => e.id === id) || null);
  },

  // 没有选中的条目时显示 "暂无 OCR 记录"；选中的那条被搜索筛掉时（blank）是空的
  _renderOcrHistoryDetail(entry, blank) {
    const pane = this._ocrHistoryDetailEl;
    if (!pane) return;
    pane.textContent = '';
    pane.removeAttribute('data-id');
    if (!entry) {
      if (!blank) pane.appendChild(_ocrEl('div', 'tr-history-empty', '暂无 OCR 记录'));
      return;
    }
    pane.setAttribute('data-id', _ocrText(entry.id));
    pane.appendChild(_ocrEl('div', 'tr-history-detail-time', ocrHistoryFullTime(entry.ts)));
    pane.appendChild(_ocrEl('div', 'ocr-history-detail-source', '来源：' + ocrHistorySourceLabel(entry)));
    pane.appendChild(_ocrEl('div', 'ocr-history-text', _ocrText(entry.text)));
    const actions = _ocrEl('div', 'tr-history-actions');
    const copy = this._mkSettingsBtn('复制');
    copy.classList.add('ocr-history-copy');
    _ocrOn(copy, 'click', (e) => this._onOcrHistoryDetailAction(e, entry.id));
    const del = this._mkSettingsBtn('删除');
    del.classList.add('tr-history-delete');
    _ocrOn(del, 'click', (e) => this._onOcrHistoryDetailAction(e, entry.id));
    actions.appendChild(copy);
    actions.appendChild(del);
    pane.appendChild(actions);
  },

  async _onOcrHistoryDetailAction(ev, id) {
    const t = ev && ev.target;
    const btn = t && typeof t.closest === 'function' ? t.closest('button') : null;
    const entry = this._ocrHistoryCache.find((e) => e.id === id);
    if (!entry || !btn || !btn.classList) return;
    if (btn.classList.contains('ocr-history-copy')) {
      await this._copyText(_ocrText(entry.text));
      return;
    }
    const yes = await this.confirm({ title: '删除 OCR 记录', body: '确定删除这条 OCR 记录吗？', okText: '删除', danger: true });
    if (!yes) return;
    // 下一条（没有就上一条）成为选中的那条
    const shown = Array.isArray(this._ocrHistoryShown) ? this._ocrHistoryShown : [];
    const at = shown.findIndex((e) => e.id === id);
    const next = at >= 0 ? shown[at + 1] || shown[at - 1] || null : null;
    this._ocrHistoryActiveId = next ? next.id : null;
    this._app('deleteOcrHistoryItem', id);
  },

  // 历史改了：换一份拷贝，去掉已不在的选中与勾选；这一组在屏幕上才重画
  _onOcrHistoryChanged() {
    this._ocrHistoryCache = this._ocrHistoryNow();
    const ids = new Set(this._ocrHistoryCache.map((e) => e.id));
    if (!ids.has(this._ocrHistoryActiveId)) this._ocrHistoryActiveId = null;
    if (this._ocrHistorySelected instanceof Set) {
      for (const id of Array.from(this._ocrHistorySelected)) if (!ids.has(id)) this._ocrHistorySelected.delete(id);
    }
    const list = this._ocrHistoryListEl;
    if (!list || !list.isConnected) return;
    this._renderOcrHistoryList();
    this._renderOcrHistoryToolbar();
  },
};

if (typeof UIManager === 'function') Object.assign(UIManager.prototype, UIOcr);

if (typeof window !== 'undefined' && window) window.OcrWindowController = OcrWindowController;

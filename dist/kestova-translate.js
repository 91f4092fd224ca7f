// 编辑器里的翻译：翻译窗（T 打开，Alt+T 不开窗直接翻译并写回）和系统设置的"翻译"组。
// 控制器一侧（AppTranslateWindow）装到 AppController.prototype：收集条目、逐条或按块翻译、写回图。
// 界面一侧装到 UIManager.prototype：翻译窗（UITranslateWindow）与设置组的四个选项卡（UITranslateSettings）。
// 配置、历史与原因码的提示文字归控制器的翻译门面与界面的 translateReasonText，这里只调用它们。
// 外来的文字（原文、译文、服务商与模型的回答）一律以文本进页面。
'use strict';

// 平台翻译按块发送时每块的条数
const TRANSLATE_WINDOW_CHUNK = 8;
const TRANSLATE_WINDOW_NODE_KINDS = Object.freeze(['node-name', 'node-note']);

const _trIsObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const _trText = (v) => (v === null || v === undefined ? '' : String(v));

// ===========================================================================
// 控制器：翻译窗的流程
// _translateItems 是条目的唯一真相；窗口拿着同一批对象。
// ===========================================================================

const AppTranslateWindow = {
  // 原因码的提示文字（界面的表）；界面不在时就是原因码本身
  _translateReasonMessage(reason) {
    const ui = this.ui;
    if (ui && typeof ui.translateReasonText === 'function') return ui.translateReasonText(reason);
    return reason ? `翻译失败（${reason}）` : '翻译失败（未知原因）';
  },

  // 启动中、助手在改图、导入图片中、本窗的流程在跑、画布上有手势、有模态框开着：都不开始
  _translateBlocked() {
    if (this._initializing || this._isAIOperating || this._isImportingImages || this._isTranslating) return true;
    if (this.interaction && typeof this.interaction.isGestureActive === 'function' && this.interaction.isGestureActive()) return true;
    return Boolean(this.ui && typeof this.ui.isModalOpen === 'function' && this.ui.isModalOpen());
  },

  translateBegin(replaceAfter) {
    if (this._translateBlocked()) return false;
    const items = this._collectTranslateItems();
    if (items.length === 0) {
      this._notify('没有可翻译的内容', { duration: 2000 });
      return false;
    }
    this._translateItems = items;
    if (!replaceAfter) {
      const cfg = this.getTranslateConfig();
      this.uiEvents.emit('translate:open', {
        items,
        lang: { source: cfg.defaultSource || 'auto', target: cfg.defaultTarget || 'zh', listLangs: Translator.listLangs() },
      });
    }
    this._runTranslateFlow(items, { replaceAfter: Boolean(replaceAfter) });
    return true;
  },

  _newTranslateItem(kind, text, extra) {
    this._translateItemSeq += 1;
    return {
      id: 'ti' + this._translateItemSeq, kind, nodeId: null, targetText: text, range: null,
      status: 'pending', resultText: '', reason: '', replaced: false, ...extra,
    };
  },

  // 页面里选中的文字（输入框与编辑器之外）：{text, range}，没有就是 null
  _pageTextSelection() {
    const w = typeof window !== 'undefined' ? window : null;
    if (!w || typeof w.getSelection !== 'function') return null;
    const sel = w.getSelection();
    if (!sel || sel.isCollapsed || sel.rangeCount < 1) return null;
    const text = String(sel.toString());
    if (text.trim() === '') return null;
    const range = sel.getRangeAt(0);
    let at = range.commonAncestorContainer;
    if (at && at.nodeType !== 1) at = at.parentNode;
    if (at && typeof at.closest === 'function' && at.closest('input, textarea, [contenteditable], [contenteditable="true"]')) return null;
    const frozen = range.cloneRange();
    return { text, range: frozen, rangeText: String(frozen.toString()) };
  },

  // 选中的页面文字在前，然后按选中顺序每个还在的节点：名称、备注（空的不算）
  _collectTranslateItems() {
    const items = [];
    const sel = this._pageTextSelection();
    // _rangeText: what the frozen range held, to tell later whether it still fits the page
    if (sel) items.push(this._newTranslateItem('selection', sel.text, { range: sel.range, _rangeText: sel.rangeText }));
    const selected = new Set(this._selectedNodeIds());
    const order = (this._selectionOrder || []).filter((id) => selected.has(id));
    for (const id of selected) if (!order.includes(id)) order.push(id);
    for (const id of order) {
      const node = this.graphStore.getNode(id);
      if (!node) continue;
      const name = _trText(node.text);
      const note = _trText(node.note);
      if (name !== '') items.push(this._newTranslateItem('node-name', name, { nodeId: id }));
      if (note !== '') items.push(this._newTranslateItem('node-note', note, { nodeId: id }));
    }
    return items;
  },

  _markTranslateItem(item, result, flow) {
    if (result && result.ok) {
      item.status = 'done';
      item.resultText = _trText(result.text);
      item.reason = '';
      flow.done.push(item);
      this._translateHistoryAppend({ source: flow.source, target: flow.target, origin: 'in', src: item.targetText, dst: item.resultText });
      this.uiEvents.emit('translate:itemUpdated', { id: item.id, status: 'done', resultText: item.resultText });
    } else {
      item.status = 'error';
      item.resultText = '';
      item.reason = _trText(result && result.reason) || 'unknown';
      this.uiEvents.emit('translate:itemUpdated', { id: item.id, status: 'error', reason: item.reason });
    }
  },

  async _runTranslateFlow(items, opts = {}) {
    const replaceAfter = Boolean(opts.replaceAfter);
    const noCache = opts.noCache === true;
    this._isTranslating = true;
    const flow = { done: [], usage: undefined, noCache };
    try {
      const cfg = this.getTranslateConfig();
      flow.source = cfg.defaultSource || 'auto';
      flow.target = cfg.defaultTarget || 'zh';
      flow.engine = this._activeTranslateEngine();
      if (replaceAfter) this._notify('翻译中…', { duration: 20000 });

      let rest = items;
      if (flow.engine.type === 'backend' && items.length > 1) {
        const handled = await this._runTranslateFlowBatch(items, flow);
        // 平台不可用时逐条接手，已经翻好的不再翻，也不再记一次历史
        rest = handled ? [] : items.filter((it) => it.status !== 'done');
      }
      for (const item of rest) {
        const r = await this._translateWithAiFallback(item.targetText, { engine: flow.engine, source: flow.source, target: flow.target, noCache });
        if (r && r.ok && r.usage !== undefined) flow.usage = r.usage;
        this._markTranslateItem(item, r, flow);
      }

      if (replaceAfter) {
        const written = this._applyTranslateReplacements(flow.done);
        const count = written + flow.done.filter((it) => it.kind === 'selection').length;
        if (count > 0) {
          this._notify(`已替换 ${count} 项`, { duration: 2500 });
        } else if (flow.done.length > 0) {
          // 译好了，但原文在翻译期间都被改掉了
          this._notify('没有可替换的项', { duration: 3000 });
        } else {
          const failed = items.find((it) => it.status === 'error' && it.reason);
          this._notify('翻译失败：' + this._translateReasonMessage(failed ? failed.reason : 'unknown'), { duration: 3000 });
        }
      }
      if (flow.usage !== undefined) this._emitCreditsChanged(flow.usage);
    } catch (err) {
      Logger.warn('[翻译] 翻译流程出错:', err);
      this._notify('翻译过程出错');
    } finally {
      this._isTranslating = false;
    }
  },

  // 平台翻译：每 8 条一块，一块接一块。平台不可用时返回 false，交给逐条的路径
  async _runTranslateFlowBatch(items, flow) {
    for (let at = 0; at < items.length; at += TRANSLATE_WINDOW_CHUNK) {
      const chunk = items.slice(at, at + TRANSLATE_WINDOW_CHUNK);
      const r = await Translator.translateBatch(chunk.map((it) => ({ id: it.id, text: it.targetText })),
        { engine: flow.engine, source: flow.source, target: flow.target, noCache: flow.noCache });
      if (!r || !r.ok) {
        const reason = _trText(r && r.reason) || 'unknown';
        if (this._isEngineInvalidReason(reason)) return false;
        for (const item of chunk) this._markTranslateItem(item, { ok: false, reason }, flow);
        continue;
      }
      if (r.usage !== undefined) flow.usage = r.usage;
      const byId = new Map();
      for (const x of Array.isArray(r.results) ? r.results : []) if (_trIsObj(x)) byId.set(_trText(x.id), x);
      for (const item of chunk) {
        const got = byId.get(String(item.id));
        const text = got ? _trText(got.translated).trim() : '';
        this._markTranslateItem(item, text ? { ok: true, text } : { ok: false, reason: 'empty-response' }, flow);
      }
    }
    return true;
  },

  // 写回图：一步撤销、一个批次。节点已经不在、或者名称 / 备注已经不是当初翻译的那段文字的，不写
  // （翻译期间用户改过的内容不被盖掉）。返回写了几项。
  _applyTranslateReplacements(list) {
    const store = this.graphStore;
    const done = (Array.isArray(list) ? list : []).filter((it) => it && it.status === 'done');
    const selections = done.filter((it) => it.kind === 'selection');
    const writable = done.filter((it) => {
      if (!TRANSLATE_WINDOW_NODE_KINDS.includes(it.kind)) return false;
      const node = store.getNode(it.nodeId);
      if (!node) return false;
      return _trText(it.kind === 'node-name' ? node.text : node.note) === it.targetText;
    });
    const nodeIds = [];
    if (writable.length > 0) {
      this.historyManager.push(this.snapshot());
      store.beginBatch();
      try {
        for (const it of writable) {
          if (it.kind === 'node-name') store.updateNodeText(it.nodeId, it.resultText);
          else store.updateNodeNote(it.nodeId, it.resultText);
          if (!nodeIds.includes(it.nodeId)) nodeIds.push(it.nodeId);
        }
      } finally {
        store.endBatch();
      }
      this.requestRender();
    }
    if (writable.length > 0 || selections.length > 0) this.uiEvents.emit('translate:replaced', { nodeIds, selections });
    return writable.length;
  },

  _translateItemById(itemId) {
    return this._translateItems.find((it) => it.id === itemId) || null;
  },

  // 重试一条：不写回，不查缓存
  translateRetry(itemId) {
    if (this._isTranslating) return false;
    const item = this._translateItemById(itemId);
    if (!item) return false;
    item.status = 'pending';
    this._runTranslateFlow([item], { replaceAfter: false, noCache: true });
    return true;
  },

  // 全部重翻（页面里已经替换掉的选中文字除外）；旧译文留着，直到新的到来
  translateRunAll() {
    if (this._isTranslating) return false;
    const list = this._translateItems.filter((it) => !it.replaced);
    if (list.length === 0) return false;
    for (const it of list) it.status = 'pending';
    this._runTranslateFlow(list, { replaceAfter: false, noCache: true });
    return true;
  },

  // 替换一条节点条目（选中文字由窗口自己在页面里换）
  translateReplaceOne(itemId) {
    const item = this._translateItemById(itemId);
    if (!item || item.status !== 'done' || !TRANSLATE_WINDOW_NODE_KINDS.includes(item.kind)) return 0;
    return this._applyTranslateReplacements([item]);
  },

  // 窗口的"替换"：选中文字窗口已经换过；写回全部已完成的节点条目，写了才关窗
  translateReplaceAll() {
    const nodeItems = this._translateItems.filter((it) => TRANSLATE_WINDOW_NODE_KINDS.includes(it.kind));
    if (nodeItems.length === 0) {
      this.translateDismiss();
      return 0;
    }
    const written = this._applyTranslateReplacements(nodeItems);
    if (written === 0) this._notify('没有可替换的项');
    else this.uiEvents.emit('translate:closed');
    return written;
  },

  translateDismiss() {
    this._translateItems = [];
    this.uiEvents.emit('translate:closed');
  },
};

if (typeof AppController === 'function') Object.assign(AppController.prototype, AppTranslateWindow);

// ===========================================================================
// 界面：翻译窗
// ===========================================================================

const TRANSLATE_WINDOW_PENDING_TEXT = '翻译中…';

const UITranslateWindow = {
  // 窗口的按钮与下拉只接一次线
  _bindTranslateModal() {
    if (this._translateModalBound) return;
    const overlay = this.el('translateModal');
    if (!overlay) return;
    this._translateModalBound = true;
    const dismiss = () => this.controller.translateDismiss();
    _listen(this.el('translateCloseBtn'), 'click', dismiss);
    _listen(this.el('translateCancelBtn'), 'click', dismiss);
    _listen(this.el('translateRunBtn'), 'click', () => this.controller.translateRunAll());
    _listen(this.el('translateReplaceAllBtn'), 'click', () => this._replaceAllTranslateItems());
    const langs = () => {
      const src = this.el('translateSourceLang');
      const dst = this.el('translateTargetLang');
      this._app('translateSetLanguages', { source: src.value, target: dst.value });
    };
    _listen(this.el('translateSourceLang'), 'change', langs);
    _listen(this.el('translateTargetLang'), 'change', langs);
    _listen(this.el('translateList'), 'click', (e) => this._onTranslateListClick(e));
  },

  // 遮罩本身被点（按下也在遮罩上）：和"取消"一样
  _dismissTranslateOverlay() {
    this.controller.translateDismiss();
  },

  openTranslateModal(payload) {
    const overlay = this.el('translateModal');
    if (!overlay || !_hasDom()) return;
    this._bindTranslateModal();
    const p = _trIsObj(payload) ? payload : {};
    this._translateModalItems = Array.isArray(p.items) ? p.items : [];
    const lang = _trIsObj(p.lang) ? p.lang : {};
    const langs = Array.isArray(lang.listLangs) ? lang.listLangs : [];
    translateFillPicker(this.el('translateSourceLang'), langs, lang.source);
    translateFillPicker(this.el('translateTargetLang'), langs.filter((l) => l && l.code !== 'auto'), lang.target);
    const list = this.el('translateList');
    list.textContent = '';
    for (const item of this._translateModalItems) list.appendChild(this._buildTranslateItemEl(item));
    overlay.style.display = 'flex';
    const cancel = this.el('translateCancelBtn');
    if (cancel && typeof cancel.focus === 'function') cancel.focus();
    if (!this._translateEscHandler) {
      // 捕获阶段先拿到 Esc：画布的快捷键看不到它
      this._translateEscHandler = this._escListener(() => this.controller.translateDismiss());
      document.addEventListener('keydown', this._translateEscHandler, true);
    }
  },

  closeTranslateModal() {
    const overlay = this.el('translateModal');
    if (overlay && overlay.style) overlay.style.display = 'none';
    if (this._translateEscHandler && _hasDom()) document.removeEventListener('keydown', this._translateEscHandler, true);
    this._translateEscHandler = null;
    const list = this.el('translateList');
    if (list) list.textContent = '';
    this._translateModalItems = [];
  },

  _translateResultText(item) {
    if (item.status === 'done') return _trText(item.resultText);
    if (item.status === 'error') return this._translateReasonUiText(item.reason);
    return TRANSLATE_WINDOW_PENDING_TEXT;
  },

  _translateReasonUiText(reason) {
    if (typeof this.translateReasonText === 'function') return this.translateReasonText(reason);
    return reason ? `翻译失败（${reason}）` : '翻译失败（未知原因）';
  },

  _buildTranslateItemEl(item) {
    const mk = (tag, cls, text) => _uiEl(tag, cls, text);
    const btn = (act, text) => {
      const b = mk('button', 'btn translate-btn', text);
      b.type = 'button';
      b.setAttribute('data-act', act);
      return b;
    };
    const el = mk('div', 'translate-item');
    el.setAttribute('data-id', item.id);
    el.setAttribute('data-kind', item.kind);
    el.setAttribute('data-status', item.replaced ? 'replaced' : item.status);
    const src = mk('div', 'translate-box translate-src');
    src.appendChild(mk('div', 'translate-text', _trText(item.targetText)));
    const srcActs = mk('div', 'translate-actions');
    srcActs.appendChild(btn('copy-src', '复制'));
    src.appendChild(srcActs);
    const dst = mk('div', 'translate-box translate-dst');
    dst.appendChild(mk('div', 'translate-text translate-result', this._translateResultText(item)));
    const dstActs = mk('div', 'translate-actions');
    dstActs.appendChild(btn('copy-dst', '复制'));
    const replace = btn('replace', item.replaced ? '已替换' : '替换');
    if (item.replaced) replace.disabled = true;
    dstActs.appendChild(replace);
    dstActs.appendChild(btn('retry', '重试'));
    dst.appendChild(dstActs);
    el.appendChild(src);
    el.appendChild(dst);
    return el;
  },

  _translateItemEl(id) {
    const list = this.el('translateList');
    if (!list) return null;
    return Array.from(list.children).find((c) => c.getAttribute('data-id') === id) || null;
  },

  _updateTranslateItem(payload) {
    const p = _trIsObj(payload) ? payload : {};
    const el = this._translateItemEl(p.id);
    if (!el) return;
    const item = this._translateModalItems.find((it) => it.id === p.id) || { status: p.status, resultText: p.resultText, reason: p.reason };
    const status = p.status || item.status;
    el.setAttribute('data-status', item.replaced ? 'replaced' : status);
    const box = el.querySelector('.translate-result');
    if (box) box.textContent = this._translateResultText({ status, resultText: p.resultText ?? item.resultText, reason: p.reason ?? item.reason });
  },

  async _onTranslateListClick(e) {
    const t = e && e.target;
    const button = t && typeof t.closest === 'function' ? t.closest('button') : null;
    const row = button ? button.closest('.translate-item') : null;
    if (!button || !row || button.disabled) return;
    const item = this._translateModalItems.find((it) => it.id === row.getAttribute('data-id'));
    if (!item) return;
    const act = button.getAttribute('data-act');
    if (act === 'copy-src' || act === 'copy-dst') {
      const text = act === 'copy-src' ? item.targetText : (item.status === 'done' ? item.resultText : '');
      if (text === '') return;
      try {
        await this.writeClipboardText(text);
        this._showToast('已复制');
      } catch (_) {
        this._showToast('复制失败');
      }
    } else if (act === 'replace') {
      if (item.kind === 'selection') this._replaceSelectionItem(item);
      else this.controller.translateReplaceOne(item.id);
    } else if (act === 'retry') {
      if (this.controller.translateRetry(item.id)) this._updateTranslateItem({ id: item.id, status: 'pending' });
    }
  },

  // 页面里的选中文字换成译文；范围已经对不上页面（文字改过、元素没了）时页面不动。无论哪样都算换过
  _replaceSelectionItem(item) {
    if (!item || !item.range || item.replaced || item.status !== 'done') return;
    const range = item.range;
    try {
      const start = range.startContainer;
      const held = typeof item._rangeText === 'string' ? item._rangeText : item.targetText;
      const fits = start && start.isConnected !== false && String(range.toString()) === held;
      if (fits) {
        range.deleteContents();
        range.insertNode(document.createTextNode(_trText(item.resultText)));
      }
    } catch (err) {
      Logger.warn('[翻译] 替换页面选中文字失败:', err);
    }
    item.replaced = true;
    const el = this._translateItemEl(item.id);
    if (!el) return;
    el.setAttribute('data-status', 'replaced');
    const b = el.querySelector('button[data-act=replace]');
    if (b) {
      b.disabled = true;
      b.textContent = '已替换';
    }
  },

  _replaceAllTranslateItems() {
    for (const it of this._translateModalItems) if (it.kind === 'selection' && it.status === 'done') this._replaceSelectionItem(it);
    this.controller.translateReplaceAll();
  },

  // 写回之后：页面里的选中文字换掉，开着的笔记窗按图刷新
  _onTranslateReplaced(payload) {
    const p = _trIsObj(payload) ? payload : {};
    for (const it of Array.isArray(p.selections) ? p.selections : []) this._replaceSelectionItem(it);
    if (Array.isArray(p.nodeIds) && p.nodeIds.length > 0) this._optional('_refreshNoteWindowsFor', p.nodeIds);
  },
};

// 语言下拉：存着的代码不在表里时显示第一项（存的值不动，直到用户选）
function translateFillPicker(select, langs, code) {
  if (!select) return;
  select.textContent = '';
  const codes = [];
  for (const l of langs) {
    if (!l) continue;
    const opt = _uiEl('option', '', _trText(l.label));
    opt.value = _trText(l.code);
    codes.push(opt.value);
    select.appendChild(opt);
  }
  select.value = codes.includes(code) ? code : (codes[0] || '');
}

if (typeof UIManager === 'function') Object.assign(UIManager.prototype, UITranslateWindow);

// ===========================================================================
// 界面：系统设置的"翻译"组（引擎 / 历史 / 翻译设置 / 屏幕实时翻译）
// 每次换选项卡、换卡片、换服务商都整块重画设置面板；组里不存配置，一切改动都经控制器的门面写入。
// ===========================================================================

// 本地引擎的状态行与语言对面板跟组件页的翻译档共用一个开关 TRANSLATE_UI_ENABLED（kestova-panels-settings.js）：这一版关着，代码完整

const TRANSLATE_SETTINGS_TABS = Object.freeze([['engine', '引擎'], ['history', '历史'], ['langs', '翻译设置'], ['realtime', '屏幕实时翻译']]);
const TRANSLATE_LOCAL_TIERS = Object.freeze(['base', 'zh-ja', 'ja-zh']);
const TRANSLATE_TIER_LABELS = Object.freeze({ base: '中↔英', 'zh-ja': '中→日', 'ja-zh': '日→中' });
const TRANSLATE_TIER_FALLBACK_LABELS = Object.freeze({ base: '中英互译', 'zh-ja': '中日', 'ja-zh': '日中' });
const TRANSLATE_HISTORY_ROW_H = 46;
const TRANSLATE_HISTORY_OVERSCAN = 8;
const TRANSLATE_SUMMARY_CHARS = 30;

// 未用自动卸载的说明：0 或更少是"长时间"，一小时以上按小时，否则按分钟（四舍五入，至少 1）
function translateGroupIdleText(sec) {
  const s = Number(sec);
  if (!Number.isFinite(s) || s <= 0) return '长时间未用自动卸载';
  if (s >= 3600) return `${Math.max(1, Math.round(s / 3600))} 小时未用自动卸载`;
  return `${Math.max(1, Math.round(s / 60))} 分钟未用自动卸载`;
}

// 未用自动卸载的输入（分钟）：取整；不是大于 0 的有限数就是 60；夹在 5..1440
function translateGroupIdleMinutes(raw) {
  const n = Math.round(Number(typeof raw === 'string' && raw.trim() === '' ? NaN : raw));
  const v = Number.isFinite(n) && n > 0 ? n : 60;
  return Math.min(1440, Math.max(5, v));
}

// 语言对面板的状态签名：每组 id、常驻、已加载、空闲秒数用 ":" 连起，组之间 "|"
function translateGroupSignature(groups) {
  return (Array.isArray(groups) ? groups : []).map((g) => {
    const x = _trIsObj(g) ? g : {};
    return [x.id, Boolean(x.prewarm), Boolean(x.loaded), x.idleLimitSec].join(':');
  }).join('|');
}

// 翻一个档位的开关之后的常驻集合：按档位顺序取常驻的，去掉这一档，打开时把它加在最后
function translateGroupPrewarmSet(groups, tier, on) {
  const list = Array.isArray(groups) ? groups : [];
  const set = TRANSLATE_LOCAL_TIERS.filter((t) => t !== tier && list.some((g) => _trIsObj(g) && g.id === t && g.prewarm));
  if (on) set.push(tier);
  return set;
}

// 历史行的摘要：空白合成一个空格、去首尾，超过 30 个字符截断加"…"
function translateGroupSummary(text) {
  const chars = Array.from(_trText(text).replace(/\s+/g, ' ').trim());
  return chars.length > TRANSLATE_SUMMARY_CHARS ? chars.slice(0, TRANSLATE_SUMMARY_CHARS).join('') + '…' : chars.join('');
}

// 搜索词的规整：去首尾空白、小写
const translateGroupQuery = (query) => _trText(query).trim().toLowerCase();

// 每条历史小写后的原文与译文（中间隔一个搜索词里不会有的 \0），按条目对象记下：条目不改，改了的是新对象
const _trHaystacks = new WeakMap();
function _trHaystack(e) {
  let h = _trHaystacks.get(e);
  if (h === undefined) {
    h = `${_trText(e.src).toLowerCase()}\u0000${_trText(e.dst).toLowerCase()}`;
    _trHaystacks.set(e, h);
  }
  return h;
}

// 历史的筛选：搜索词去空白、小写，原文或译文（小写）包含它的留下；保持原顺序
function translateGroupFilter(history, query) {
  const q = translateGroupQuery(query);
  const list = Array.isArray(history) ? history : [];
  if (q === '') return list.slice();
  return list.filter((e) => _trIsObj(e) && _trHaystack(e).includes(q));
}

const _trPad = (n) => String(n).padStart(2, '0');
function translateGroupTime(ts, withDate) {
  const d = new Date(Number(ts) || 0);
  return withDate ? formatDateTime(d) : `${_trPad(d.getHours())}:${_trPad(d.getMinutes())}`;
}

function _trInPage(el) {
  return Boolean(el && el.isConnected);
}

const UITranslateSettings = {
  // 本地面板的开关（测试可以在实例上改）
  _translateLocalUi() {
    return TRANSLATE_UI_ENABLED;
  },

  _translateConfig() {
    return this.controller.getTranslateConfig();
  },

  _renderTranslateGroup(body) {
    this._optional('_stopRealtimeTabPoll');
    const keys = TRANSLATE_SETTINGS_TABS.map(([k]) => k);
    const open = keys.includes(this._translateSettingsTab) ? this._translateSettingsTab : 'engine';
    this._translateSettingsTab = open;
    if (open !== 'history') {
      this._historyListEl = null;
      this._historyDetailEl = null;
      this._historyToolbarEl = null;
      this._historySelectionMode = false;
      this._historySelectedIds = new Set();
    }
    const strip = _uiEl('div', 'tr-tabs');
    for (const [key, label] of TRANSLATE_SETTINGS_TABS) {
      const b = _uiEl('button', key === open ? 'tr-tab active' : 'tr-tab', label);
      b.type = 'button';
      b.setAttribute('data-tab', key);
      _listen(b, 'click', () => {
        if (this._translateSettingsTab === key) return;
        this._translateSettingsTab = key;
        this.renderSettingsPanel();
      });
      strip.appendChild(b);
    }
    body.appendChild(strip);
    const box = _uiEl('div', 'tr-tab-body');
    box.setAttribute('data-tab', open);
    body.appendChild(box);
    if (open === 'engine') this._buildTranslateEngineTab(box);
    else if (open === 'history') this._buildTranslateHistoryTab(box);
    else if (open === 'langs') this._buildTranslateLangsTab(box);
    else this._optional('_renderRealtimeTab', box);
  },

  // ----- 引擎

  _translateEngineCards() {
    const cards = [
      { pos: 0, title: 'AI 通路', desc: '复用「AI 配置」里的接口地址与 API Key' },
      { pos: 1, title: '专用翻译 API', desc: '多服务商可选；字段随服务商切换' },
      { pos: 3, title: '平台翻译', desc: '走「设置 → 后端」里配置的自建服务；未配置或连不上时自动回退 AI 通路', entry: { type: 'backend', label: '平台翻译' } },
    ];
    if (Translator.isLocalEnabled()) {
      cards.push({ pos: 4, title: '本地引擎（离线）', desc: '完全离线；需先在组件页下载翻译档',
        entry: { type: 'local', label: '本地引擎（离线）', provider: '', providers: {} } });
    }
    return cards;
  },

  _buildTranslateEngineTab(box) {
    const cfg = this._translateConfig();
    const engines = Array.isArray(cfg.engines) ? cfg.engines : [];
    const row = _uiEl('div', 'tr-cards');
    for (const card of this._translateEngineCards()) {
      const active = card.pos === cfg.activeIndex;
      const el = _uiEl('div', active ? 'tr-card active' : 'tr-card');
      el.setAttribute('data-pos', String(card.pos));
      el.appendChild(_uiEl('div', 'tr-card-title', card.title));
      el.appendChild(_uiEl('div', 'tr-card-desc', card.desc));
      if (!active) _listen(el, 'click', () => this._activateTranslateCard(card));
      row.appendChild(el);
    }
    box.appendChild(row);
    const current = engines[cfg.activeIndex] || engines[0];
    box.appendChild(_uiEl('div', 'tr-current', '当前引擎：' + (current && current.label ? _trText(current.label) : '未知')));
    if (cfg.activeIndex === 1) box.appendChild(this._buildDedicatedEditor(engines[1]));
    if (this._translateLocalUi() && cfg.activeIndex === 4) {
      box.appendChild(this._buildLocalStatusLine());
      box.appendChild(this._buildPrewarmPanel());
    }
    const actions = _uiEl('div', 'tr-test-row');
    const test = _uiEl('button', 'saves-btn tr-test-btn', '连接测试');
    test.type = 'button';
    const status = _uiEl('div', 'tr-status');
    _listen(test, 'click', () => this._runTranslateConnectionTest(test, status));
    actions.appendChild(test);
    box.appendChild(actions);
    box.appendChild(status);
  },

  // 点一张没激活的卡片：一次 setTranslateConfig 激活它；存下的配置还没有这一格引擎时一并补上
  _activateTranslateCard(card) {
    const cfg = this._translateConfig();
    const partial = { activeIndex: card.pos };
    const engines = Array.isArray(cfg.engines) ? cfg.engines : [];
    if (card.entry && engines[card.pos] === undefined) {
      const copy = engines.map((e) => (_trIsObj(e) ? { ...e } : e));
      copy[card.pos] = { ...card.entry };
      partial.engines = copy;
    }
    this._app('setTranslateConfig', partial);
    this.renderSettingsPanel();
  },

  async _runTranslateConnectionTest(button, status) {
    status.className = 'tr-status';
    status.textContent = '测试中…';
    button.disabled = true;
    let r;
    try {
      r = await this.controller.testTranslateConnection(this._translateConfig().activeIndex);
    } catch (_) {
      r = { ok: false, reason: 'network' };
    }
    button.disabled = false;
    // 面板重画过或关掉了：这个答复不要了
    if (!_trInPage(status) || !this._isSettingsOpen()) return;
    if (r && r.ok) {
      status.className = 'tr-status ok';
      status.textContent = `连接成功（${r.elapsedMs} ms）：${_trText(r.text)}`;
    } else {
      status.className = 'tr-status err';
      status.textContent = this._translateReasonUiText(r && r.reason);
    }
  },

  // 专用翻译 API 的编辑区：服务商下拉，然后该服务商登记表里的各字段；每次输入都立即存
  _buildDedicatedEditor(engine) {
    const e = _trIsObj(engine) ? engine : {};
    const provider = _trText(e.provider) || 'openai-compatible';
    const box = _uiEl('div', 'tr-provider');
    const line = (label, control) => {
      const r = _uiEl('div', 'tr-provider-row');
      r.appendChild(_uiEl('label', 'tr-provider-label', label));
      r.appendChild(control);
      box.appendChild(r);
      return r;
    };
    const pick = _uiEl('select', 'settings-select tr-provider-input');
    pick.setAttribute('data-field', 'provider');
    translateFillPicker(pick, Translator.listDedicatedProviders().map((p) => ({ code: p.value, label: p.label })), provider);
    _listen(pick, 'change', () => {
      this._commitTranslateEngineField(1, 'provider', pick.value);
      this.renderSettingsPanel();
    });
    line('服务商', pick);
    const entry = Translator.getDedicatedProvider(provider);
    const bucket = _trIsObj(e.providers) && _trIsObj(e.providers[provider]) ? e.providers[provider] : {};
    for (const f of entry && Array.isArray(entry.fields) ? entry.fields : []) {
      let input;
      if (f.type === 'select') {
        input = _uiEl('select', 'settings-select tr-provider-input');
        const stored = bucket[f.key] !== undefined && bucket[f.key] !== '' ? bucket[f.key] : f.default;
        translateFillPicker(input, (f.options || []).map((o) => ({ code: o.value, label: o.label })), _trText(stored));
        _listen(input, 'change', () => this._commitTranslateEngineField(1, f.key, input.value));
      } else {
        input = _uiEl('input', 'settings-input tr-provider-input');
        input.type = f.type === 'password' ? 'password' : 'text';
        if (f.placeholder) input.placeholder = f.placeholder;
        input.spellcheck = false;
        input.setAttribute('autocomplete', 'off');
        input.value = _trText(bucket[f.key]);
        _listen(input, 'input', () => this._commitTranslateEngineField(1, f.key, input.value));
      }
      input.setAttribute('data-field', f.key);
      line(_trText(f.label), input);
    }
    return box;
  },

  // 改引擎的一个字段：不动原对象，复制每个引擎，在 index 那一格设 provider，或者当前服务商的字段桶里的一项
  _commitTranslateEngineField(index, field, value) {
    const cfg = this._translateConfig();
    const engines = (Array.isArray(cfg.engines) ? cfg.engines : []).map((e) => (_trIsObj(e) ? { ...e } : e));
    const old = _trIsObj(engines[index]) ? engines[index] : {};
    if (field === 'provider') {
      engines[index] = { ...old, provider: value };
    } else {
      const provider = _trText(old.provider) || 'openai-compatible';
      const providers = _trIsObj(old.providers) ? { ...old.providers } : {};
      providers[provider] = { ...(_trIsObj(providers[provider]) ? providers[provider] : {}), [field]: value };
      engines[index] = { ...old, providers };
    }
    return this._app('setTranslateConfig', { engines });
  },

  // ----- 本地引擎：状态行

  _buildLocalStatusLine() {
    const line = _uiEl('div', 'tr-status tr-local-status', '读取本地组件状态…');
    (async () => {
      let st;
      try {
        st = await FileBackend._invoke('zq_translate_status', {});
      } catch (_) {
        if (!_trInPage(line)) return;
        line.className = 'tr-status err tr-local-status';
        line.textContent = '本地引擎还没装（仅桌面版支持）';
        return;
      }
      if (!_trInPage(line)) return;
      this._paintLocalStatus(line, st);
    })();
    return line;
  },

  _paintLocalStatus(line, st) {
    const s = _trIsObj(st) ? st : {};
    line.textContent = '';
    const tiers = Array.isArray(s.tiers) ? s.tiers : [];
    if (s.reason === 'ok' && tiers.length > 0) {
      line.className = 'tr-status ok tr-local-status';
      let text = '已装：' + tiers.map((t) => TRANSLATE_TIER_LABELS[t] || _trText(t)).join(' / ');
      if (s.running) text += `（服务运行中，端口 ${_trText(s.port)}）`;
      line.textContent = text;
      return;
    }
    line.className = 'tr-status err tr-local-status';
    line.appendChild(_uiEl('span', '', s.reason === 'no-runtime' ? '本地引擎还没装：缺少翻译运行环境，请到 设置 → 组件 下载' : '本地引擎还没装（设置 → 组件）'));
    const go = _uiEl('button', 'saves-btn tr-local-go', '去组件页下载');
    go.type = 'button';
    _listen(go, 'click', () => {
      this.closeSettingsPanel();
      this.openSettingsPanel('components');
    });
    line.appendChild(go);
  },

  // ----- 本地引擎：语言对常驻面板

  _buildPrewarmPanel() {
    const panel = _uiEl('div', 'tr-prewarm');
    const cache = this._prewarmCache;
    if (cache) {
      try {
        this._paintPrewarm(panel, cache.payload, cache.version);
      } catch (_) { /* 旧状态画不出来就等新的 */ }
    }
    this._refreshPrewarm(panel);
    return panel;
  },

  async _refreshPrewarm(panel) {
    try {
      const st = await FileBackend._invoke('zq_translate_status', {});
      if (!_trInPage(panel)) return;
      if (!_trIsObj(st) || st.reason !== 'ok') {
        panel.textContent = '';
        panel.removeAttribute('data-sig');
        this._prewarmCache = undefined;
        return;
      }
      const reply = await FileBackend._invoke('zq_translate_groups', {});
      if (!_trInPage(panel) || !_trIsObj(reply) || reply.ok === false) return;
      if (translateGroupSignature(reply.groups) === panel.getAttribute('data-sig')) {
        this._prewarmCache = { payload: reply, version: st.version };
        return;
      }
      this._paintPrewarm(panel, reply, st.version);
    } catch (_) { /* 面板出错时什么也不显示 */ }
  },

  _paintPrewarm(panel, payload, version) {
    const groups = _trIsObj(payload) && Array.isArray(payload.groups) ? payload.groups.filter(_trIsObj) : [];
    panel.textContent = '';
    if (groups.length === 0) {
      panel.removeAttribute('data-sig');
      return;
    }
    const row = (label, hint) => {
      const r = _uiEl('div', 'settings-row tr-prewarm-row');
      const info = _uiEl('div', 'settings-row-info');
      info.appendChild(_uiEl('div', 'settings-label', label));
      if (hint !== undefined) info.appendChild(_uiEl('div', 'settings-hint', hint));
      r.appendChild(info);
      const control = _uiEl('div', 'settings-row-control');
      r.appendChild(control);
      panel.appendChild(r);
      return control;
    };
    row('语言对常驻', '勾选的会在软件启动后自动加载（首次约 1~3 秒），不勾则用的时候再加载');
    for (const tier of TRANSLATE_LOCAL_TIERS) {
      const g = groups.find((x) => x.id === tier);
      const label = g && g.label ? _trText(g.label) : TRANSLATE_TIER_FALLBACK_LABELS[tier];
      const hint = g
        ? '已安装' + (version ? ` v${_trText(version)}` : '') + ' · ' + (g.loaded ? '已加载' : '未加载') + ' · ' + translateGroupIdleText(g.idleLimitSec)
        : '未安装这一档（设置 → 组件）';
      const control = row(label, hint);
      const sw = _uiEl('div', g && g.prewarm ? 'toggle-switch on' : 'toggle-switch');
      sw.setAttribute('role', 'switch');
      sw.setAttribute('data-tier', tier);
      sw.appendChild(_uiEl('span', 'toggle-knob'));
      if (g) {
        _listen(sw, 'click', () => this._sendPrewarm(panel, { groups: translateGroupPrewarmSet(groups, tier, !g.prewarm) }));
      } else {
        sw.style.opacity = '0.45';
        sw.style.cursor = 'default';
      }
      control.appendChild(sw);
    }
    const control = row('未用自动卸载', '这么久没用就把该语言对的模型从内存卸掉（分钟，5~1440；软件本身不退出）');
    const input = _uiEl('input', 'settings-input tr-idle-input');
    input.type = 'number';
    input.setAttribute('min', '5');
    input.setAttribute('max', '1440');
    input.setAttribute('step', '5');
    const sec = groups[0].idleLimitSec === undefined || groups[0].idleLimitSec === null ? 3600 : Number(groups[0].idleLimitSec);
    input.value = String(Math.min(1440, Math.max(5, Math.round((Number.isFinite(sec) ? sec : 3600) / 60))));
    _listen(input, 'change', () => {
      const minutes = translateGroupIdleMinutes(input.value);
      input.value = String(minutes);
      const on = TRANSLATE_LOCAL_TIERS.filter((t) => groups.some((x) => x.id === t && x.prewarm));
      this._sendPrewarm(panel, { groups: on, groupIdleMin: minutes }, `超过 ${minutes} 分钟未用就卸载该语言对`);
    });
    control.appendChild(input);
    this._prewarmCache = { payload, version };
    panel.setAttribute('data-sig', translateGroupSignature(groups));
  },

  async _sendPrewarm(panel, args, okText) {
    try {
      const reply = await FileBackend._invoke('zq_translate_prewarm', args);
      if (!_trIsObj(reply) || reply.ok === false) throw new Error('服务没有确认这次设置');
      if (_trInPage(panel)) this._paintPrewarm(panel, reply, this._prewarmCache ? this._prewarmCache.version : undefined);
      if (okText) this.notify(okText, { duration: 2200 });
    } catch (err) {
      this.notify('设置失败：' + userFailureText(err, '未知原因'), { duration: 3000 });
    }
  },

  // ----- 翻译设置

  _buildTranslateLangsTab(box) {
    const cfg = this._translateConfig();
    box.appendChild(this._translateToggleRow('切换翻译引擎时是否清除翻译缓存',
      '打开后，切换引擎会让之前的译文缓存失效，避免沿用某个引擎翻坏的结果；不会影响语言设置', 'clearCacheOnEngineSwitch'));
    if (Translator.isLocalEnabled()) {
      box.appendChild(this._translateToggleRow('本地不支持时自动改用云端引擎',
        '选「本地引擎（离线）」时，遇到没装该语言方向的档位就自动用云端引擎翻一次（需要配好云端引擎）；关掉则直接报错', 'localFallback'));
    }
    const quick = _trIsObj(cfg.quickLang) ? cfg.quickLang : {};
    box.appendChild(this._translateLangSection('app', '软件翻译', '软件内翻译窗（T / Alt+T）使用的语言',
      cfg.defaultSource, cfg.defaultTarget, (langs) => this._app('translateSetLanguages', langs)));
    box.appendChild(this._translateLangSection('quick', '快捷翻译', '快捷翻译小窗（Ctrl+/ 呼出）使用的语言，与软件翻译独立',
      quick.source, quick.target, (langs) => this._app('quickTranslateSetLang', langs)));
  },

  // 开关行：点的时候重新读存着的值再取反；只翻开关，不重画（滚动位置留着）
  _translateToggleRow(label, hint, key) {
    const r = _uiEl('div', 'settings-row');
    r.setAttribute('data-key', key);
    const info = _uiEl('div', 'settings-row-info');
    info.appendChild(_uiEl('div', 'settings-label', label));
    info.appendChild(_uiEl('div', 'settings-hint', hint));
    const control = _uiEl('div', 'settings-row-control');
    const sw = _uiEl('div', this._translateConfig()[key] !== false ? 'toggle-switch on' : 'toggle-switch');
    sw.setAttribute('role', 'switch');
    sw.appendChild(_uiEl('span', 'toggle-knob'));
    _listen(sw, 'click', () => {
      const next = !(this._translateConfig()[key] !== false);
      this._app('setTranslateConfig', { [key]: next });
      sw.classList.toggle('on', next);
    });
    control.appendChild(sw);
    r.appendChild(info);
    r.appendChild(control);
    return r;
  },

  _translateLangSection(id, title, hint, source, target, store) {
    const sec = _uiEl('div', 'tr-lang-section');
    sec.setAttribute('data-sec', id);
    sec.appendChild(_uiEl('div', 'tr-lang-title', title));
    sec.appendChild(_uiEl('div', 'tr-lang-hint', hint));
    const line = _uiEl('div', 'tr-lang-row');
    const langs = Translator.listLangs();
    const src = _uiEl('select', 'settings-select tr-lang-pick');
    src.setAttribute('data-role', 'source');
    translateFillPicker(src, langs, source);
    const dst = _uiEl('select', 'settings-select tr-lang-pick');
    dst.setAttribute('data-role', 'target');
    translateFillPicker(dst, langs.filter((l) => l.code !== 'auto'), target);
    const changed = () => store({ source: src.value, target: dst.value });
    _listen(src, 'change', changed);
    _listen(dst, 'change', changed);
    line.appendChild(src);
    line.appendChild(_uiEl('span', 'tr-lang-arrow', '→'));
    line.appendChild(dst);
    sec.appendChild(line);
    return sec;
  },

  // ----- 历史

  _translateHistoryNow() {
    const h = this._app('getTranslateHistory');
    return Array.isArray(h) ? h : [];
  },

  _buildTranslateHistoryTab(box) {
    this._historyCache = this._translateHistoryNow();
    if (!this._historyCache.some((e) => e && e.id === this._historySelectedId)) {
      const last = this._historyCache[this._historyCache.length - 1];
      this._historySelectedId = last ? last.id : null;
    }
    const wrap = _uiEl('div', 'tr-history');
    const left = _uiEl('div', 'tr-history-left');
    const search = _uiEl('input', 'settings-input tr-history-search');
    search.type = 'text';
    search.placeholder = '搜索原文或译文…';
    search.spellcheck = false;
    search.value = this._historyQuery;
    _listen(search, 'input', () => {
      this._historyQuery = search.value;
      this._renderHistoryList();
    });
    const toolbar = _uiEl('div', 'tr-history-toolbar');
    const list = _uiEl('div', 'tr-history-list');
    const inner = _uiEl('div', 'tr-history-rows');
    list.appendChild(inner);
    _listen(list, 'scroll', () => this._paintHistoryRows());
    _listen(list, 'click', (e) => this._onHistoryListClick(e));
    left.appendChild(search);
    left.appendChild(toolbar);
    left.appendChild(list);
    const detail = _uiEl('div', 'tr-history-detail');
    wrap.appendChild(left);
    wrap.appendChild(detail);
    box.appendChild(wrap);
    this._historyListEl = list;
    this._historyToolbarEl = toolbar;
    this._historyDetailEl = detail;
    this._renderHistoryToolbar();
    this._renderHistoryList();
  },

  _historyTickedIds() {
    const ticked = this._historySelectedIds;
    return this._historyCache.filter((e) => e && ticked.has(e.id)).map((e) => e.id);
  },

  _renderHistoryToolbar() {
    const bar = this._historyToolbarEl;
    if (!bar) return;
    bar.textContent = '';
    const button = (text, cls, disabled, fn) => {
      const b = this._mkSettingsBtn(text, disabled);
      if (cls) b.classList.add(cls);
      _listen(b, 'click', fn);
      bar.appendChild(b);
      return b;
    };
    if (!this._historySelectionMode) {
      button('选择', 'tr-history-select', this._historyCache.length === 0, () => {
        this._historySelectionMode = true;
        this._historySelectedIds = new Set();
        this._renderHistoryToolbar();
        this._renderHistoryList();
      });
      button('清空历史', 'tr-history-clear', false, async () => {
        if (this._translateHistoryNow().length === 0) {
          this.notify('暂无翻译记录');
          return;
        }
        const yes = await this.confirm({ title: '清空翻译历史', body: '确定清空全部翻译历史吗？此操作不可恢复。', okText: '清空', danger: true });
        if (yes) this._app('clearTranslateHistory');
      });
      return;
    }
    button('取消', 'tr-history-cancel', false, () => this._leaveHistorySelection());
    const n = this._historyTickedIds().length;
    button(`删除选中 (${n})`, 'tr-history-delete', n === 0, async () => {
      const present = new Set(this._translateHistoryNow().map((e) => e && e.id));
      const ids = this._historyTickedIds().filter((id) => present.has(id));
      if (ids.length === 0) return;
      const yes = await this.confirm({ title: '删除翻译记录', body: `确定删除选中的 ${ids.length} 条翻译记录吗？此操作不可恢复。`, okText: '删除', danger: true });
      if (!yes) return;
      this._app('deleteTranslateHistoryItems', ids);
      this._leaveHistorySelection();
    });
  },

  _leaveHistorySelection() {
    this._historySelectionMode = false;
    this._historySelectedIds = new Set();
    this._renderHistoryToolbar();
    this._renderHistoryList();
  },

  // 列表：筛选后新的在上。行很多时只画看得见的那一段（行高固定），滚动位置在重画之后留着。
  // 搜索词只是在上一次的后面加了字时，只在上一次筛出的条目里再筛（同一份历史）
  _renderHistoryList() {
    const list = this._historyListEl;
    if (!list) return;
    const all = this._historyCache;
    const q = translateGroupQuery(this._historyQuery);
    const last = this._historyShownFor;
    const narrower = last && last.cache === all && q.startsWith(last.q) && Array.isArray(this._historyShown);
    const shown = narrower ? translateGroupFilter(this._historyShown, q) : translateGroupFilter(all, q).reverse();
    this._historyShown = shown;
    this._historyShownFor = { cache: all, q };
    const inner = list.querySelector('.tr-history-rows');
    inner.textContent = '';
    list.classList.toggle('selecting', this._historySelectionMode);
    if (shown.length === 0) {
      inner.style.height = '';
      inner.appendChild(_uiEl('div', 'tr-history-empty', all.length === 0 ? '暂无翻译记录' : '无匹配记录'));
      this._historyPainted = null;
      this._renderHistoryDetail(null, true);
      return;
    }
    inner.style.height = `${shown.length * TRANSLATE_HISTORY_ROW_H}px`;
    this._historyPainted = null;
    this._paintHistoryRows();
    const selected = shown.find((e) => e.id === this._historySelectedId) || null;
    this._renderHistoryDetail(selected, true);
  },

  _paintHistoryRows() {
    const list = this._historyListEl;
    const shown = this._historyShown;
    if (!list || !Array.isArray(shown) || shown.length === 0) return;
    const view = list.clientHeight > 0 ? list.clientHeight : 600;
    const first = Math.max(0, Math.floor((list.scrollTop || 0) / TRANSLATE_HISTORY_ROW_H) - TRANSLATE_HISTORY_OVERSCAN);
    const last = Math.min(shown.length, Math.ceil(((list.scrollTop || 0) + view) / TRANSLATE_HISTORY_ROW_H) + TRANSLATE_HISTORY_OVERSCAN);
    const key = `${first}:${last}`;
    if (this._historyPainted === key) return;
    this._historyPainted = key;
    const inner = list.querySelector('.tr-history-rows');
    inner.textContent = '';
    const frag = typeof document.createDocumentFragment === 'function' ? document.createDocumentFragment() : inner;
    for (let i = first; i < last; i++) frag.appendChild(this._buildHistoryRow(shown[i], i));
    if (frag !== inner) inner.appendChild(frag);
  },

  _buildHistoryRow(entry, index) {
    const e = _trIsObj(entry) ? entry : {};
    const classes = ['tr-history-row'];
    if (!this._historySelectionMode && e.id === this._historySelectedId) classes.push('selected');
    if (this._historySelectionMode && this._historySelectedIds.has(e.id)) classes.push('ticked');
    const row = _uiEl('div', classes.join(' '));
    row.setAttribute('data-id', _trText(e.id));
    row.style.top = `${index * TRANSLATE_HISTORY_ROW_H}px`;
    if (this._historySelectionMode) {
      const tick = _uiEl('input', 'tr-history-tick');
      tick.type = 'checkbox';
      tick.checked = this._historySelectedIds.has(e.id);
      row.appendChild(tick);
    }
    const main = _uiEl('div', 'tr-history-row-main');
    const head = _uiEl('div', 'tr-history-row-head');
    head.appendChild(_uiEl('span', 'tr-history-time', translateGroupTime(e.ts, false)));
    head.appendChild(_uiEl('span', 'tr-history-dir', this._historyDirection(e)));
    main.appendChild(head);
    main.appendChild(_uiEl('div', 'tr-history-summary', translateGroupSummary(e.src)));
    row.appendChild(main);
    return row;
  },

  _historyDirection(e) {
    return `${Translator.langLabel(e.source || 'auto')} → ${Translator.langLabel(e.target || 'zh')}`;
  },

  _onHistoryListClick(ev) {
    const t = ev && ev.target;
    const row = t && typeof t.closest === 'function' ? t.closest('.tr-history-row') : null;
    if (!row) return;
    const id = row.getAttribute('data-id');
    if (this._historySelectionMode) {
      // 选择模式下只认勾选框
      if (!t.classList || !t.classList.contains('tr-history-tick')) return;
      if (t.checked) this._historySelectedIds.add(id);
      else this._historySelectedIds.delete(id);
      row.classList.toggle('ticked', Boolean(t.checked));
      this._renderHistoryToolbar();
      return;
    }
    this._historySelectedId = id;
    const rows = row.parentNode ? Array.from(row.parentNode.children) : [];
    for (const r of rows) r.classList.toggle('selected', r === row);
    this._renderHistoryDetail(this._historyCache.find((e) => e && e.id === id) || null);
  },

  // 没有条目时显示"暂无翻译记录"；列表筛空了或筛掉了选中的那条（blank）时详情是空的
  _renderHistoryDetail(entry, blank) {
    const pane = this._historyDetailEl;
    if (!pane) return;
    pane.textContent = '';
    pane.removeAttribute('data-id');
    if (!entry) {
      if (!blank) pane.appendChild(_uiEl('div', 'tr-history-empty', '暂无翻译记录'));
      return;
    }
    pane.setAttribute('data-id', _trText(entry.id));
    pane.appendChild(_uiEl('div', 'tr-history-detail-time', translateGroupTime(entry.ts, true)));
    pane.appendChild(_uiEl('div', 'tr-history-detail-dir', this._historyDirection(entry)));
    pane.appendChild(_uiEl('div', 'tr-history-detail-origin', '来源：' + (entry.origin === 'out' ? '软件外' : '软件内')));
    pane.appendChild(_uiEl('div', 'tr-history-box tr-history-src', _trText(entry.src)));
    pane.appendChild(_uiEl('div', 'tr-history-box tr-history-dst', _trText(entry.dst)));
    const actions = _uiEl('div', 'tr-history-actions');
    const copy = this._mkSettingsBtn('复制译文');
    _listen(copy, 'click', async () => {
      try {
        await this.writeClipboardText(_trText(entry.dst));
        this._showToast('已复制');
      } catch (_) {
        this._showToast('复制失败');
      }
    });
    const retry = this._mkSettingsBtn('重翻');
    _listen(retry, 'click', async () => {
      retry.disabled = true;
      retry.textContent = '重翻中…';
      let r;
      try {
        r = await this.controller.translateHistoryRetry(entry.id);
      } catch (_) {
        r = { ok: false, reason: 'exception' };
      }
      retry.disabled = false;
      retry.textContent = '重翻';
      this.notify(r && r.ok ? '已重新翻译' : this._translateReasonUiText(r && r.reason));
    });
    const del = this._mkSettingsBtn('删除');
    del.classList.add('tr-history-delete');
    _listen(del, 'click', async () => {
      const yes = await this.confirm({ title: '删除翻译记录', body: '确定删除这条翻译记录吗？', okText: '删除', danger: true });
      if (yes) this._app('deleteTranslateHistoryItem', entry.id);
    });
    actions.appendChild(copy);
    actions.appendChild(retry);
    actions.appendChild(del);
    pane.appendChild(actions);
  },

  // 历史改了（删除、清空、重翻）：换一份拷贝；选中的还在就留着，否则选最新的；列表在页面里才重画
  _onTranslateHistoryChanged() {
    this._historyCache = this._translateHistoryNow();
    if (!this._historyCache.some((e) => e && e.id === this._historySelectedId)) {
      const last = this._historyCache[this._historyCache.length - 1];
      this._historySelectedId = last ? last.id : null;
    }
    if (!_trInPage(this._historyListEl)) return;
    this._renderHistoryList();
    this._renderHistoryToolbar();
  },
};

if (typeof UIManager === 'function') Object.assign(UIManager.prototype, UITranslateSettings);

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
  // 当前配置（门面还没装上时读字段本身，再不行用出厂配置）
  _translateWindowConfig() {
    if (typeof this.getTranslateConfig === 'function') {
      const c = this.getTranslateConfig();
      if (_trIsObj(c)) return c;
    }
    if (_trIsObj(this.translateConfig)) return this.translateConfig;
    return typeof Translator !== 'undefined' ? Translator.createDefaultConfig() : { activeIndex: 0, engines: [{ type: 'ai' }] };
  },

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
      const cfg = this._translateWindowConfig();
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
    return { text, range: range.cloneRange() };
  },

  // 选中的页面文字在前，然后按选中顺序每个还在的节点：名称、备注（空的不算）
  _collectTranslateItems() {
    const items = [];
    const sel = this._pageTextSelection();
    if (sel) items.push(this._newTranslateItem('selection', sel.text, { range: sel.range }));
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
      this._optionalStep('_translateHistoryAppend', { source: flow.source, target: flow.target, origin: 'in', src: item.targetText, dst: item.resultText });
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
      const cfg = this._translateWindowConfig();
      flow.source = cfg.defaultSource || 'auto';
      flow.target = cfg.defaultTarget || 'zh';
      const engines = Array.isArray(cfg.engines) ? cfg.engines : [];
      flow.engine = _trIsObj(engines[cfg.activeIndex]) ? engines[cfg.activeIndex] : { type: 'ai' };
      if (replaceAfter) this._notify('翻译中…', { duration: 20000 });

      let rest = items;
      if (flow.engine.type === 'backend' && items.length > 1) {
        const handled = await this._runTranslateFlowBatch(items, flow);
        // 平台不可用时逐条接手，已经翻好的不再翻，也不再记一次历史
        rest = handled ? [] : items.filter((it) => it.status !== 'done');
      }
      for (const item of rest) {
        const ask = (engine) => Translator.enqueue(() => Translator.translateOne(item.targetText,
          { engine, source: flow.source, target: flow.target, noCache }));
        let r = await ask(flow.engine);
        if (r && !r.ok && this._isEngineInvalidReason(r.reason)) r = await ask({ type: 'ai' });
        if (r && r.ok && r.usage !== undefined) flow.usage = r.usage;
        this._markTranslateItem(item, r, flow);
      }

      if (replaceAfter) {
        const written = this._applyTranslateReplacements(flow.done);
        const count = written + flow.done.filter((it) => it.kind === 'selection').length;
        if (count > 0) {
          this._notify(`已替换 ${count} 项`, { duration: 2500 });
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
      const fits = start && start.isConnected !== false && String(range.toString()) === item.targetText;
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

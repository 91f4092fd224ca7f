// 界面的小件：顶栏的快捷键提示、重命名框与槽位显示、确认框与输入框、错误横幅与错误详情框、快捷翻译（混入 UIManager 原型）。
// 依赖 kestova-ui.js。
'use strict';

// ---------------------------------------------------------------------------
// 顶栏的快捷键提示：按当前情形与鼠标方案给出一行说明，键名取自当前键位
// ---------------------------------------------------------------------------

const HINT_TABLES = Object.freeze({
  default: {
    default: ['Shift+左键：框选 | 双击节点或连线：打开选项卡', '中键：打开操作菜单、框选', '右键：创建节点、连线'],
    connecting: ['右键节点：连接', '右键点空白：新建节点并连接', '左键：取消'],
  },
  extended: {
    default: ['左键：选中节点、拖拽节点、移动视角', '中键：打开操作菜单', '右键：打开选项卡、框选', 'Ctrl+右键：新建节点、连线'],
    connecting: ['Ctrl+右键节点：连接', 'Ctrl+右键点空白：新建节点并连接', '左键：取消'],
  },
  shared: {
    selectedSingle: ['选中项', ['openNote', '打开备注'], ['openRename', '重命名'], ['toggleDrag', '拖动'], ['deleteSelected', '删除'],
      ['copySelected', '复制节点及节点名'], ['copyNote', '复制备注'], ['pasteNote', '粘贴备注']],
    selectedMulti: ['左键节点：拖动', ['deleteSelected', '删除'], ['mergeNodes', '合并至选中项'], ['arrangeColumns', '整理为列'],
      ['batchConnect', '连线至选中项'], ['batchDisconnect', '断开所有连线'], ['exportNodeFiles', '导出节点内容'],
      ['generateProgramSummary', '程序汇总']],
    dragging: ['左键/Enter 放置 | 右键/Esc 取消', 'X 横向 / Y 纵向（再按解除）'],
    boxSelect: ['拖动框选（Shift 加选、Ctrl 反选）'],
    rotate: ['水平移动鼠标：旋转', 'Ctrl：吸附 5°', '左键：确认 | 右键：取消'],
    scale: ['水平移动鼠标：缩放', 'Ctrl：吸附 0.1', '左键：确认 | 右键：取消'],
    pendingNode: ['移动鼠标选位置', '左键放置 | 右键取消'],
  },
});

const MOUSE_ICONS = Object.freeze({
  左键: '<path class="btn-on" d="M1 6 V5 A4.5 4.5 0 0 1 5.5 0.6 V6 Z"/>',
  右键: '<path class="btn-on" d="M10 6 V5 A4.5 4.5 0 0 0 5.5 0.6 V6 Z"/>',
  中键: '<rect class="btn-on" x="4.6" y="2.4" width="1.8" height="3.2" rx="0.9"/>',
});

const _escapeHtml = (s) => String(s).replace(/[&<>"']/g, (ch) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[ch]));

function _hintHtml(text) {
  let html = _escapeHtml(text);
  for (const [word, inner] of Object.entries(MOUSE_ICONS)) {
    const ico = `<svg class="mouse-ico" viewBox="0 0 11 15" aria-label="${word}"><rect x="1" y="0.6" width="9" height="13.8" rx="4.5"/>` +
      `<path d="M1 6 H10 M5.5 0.6 V6"/>${inner}</svg>`;
    html = html.split(word).join(ico);
  }
  return html;
}

const AppHintLine = {
  _actionKeyText(actionId) {
    const m = this.controller.shortcutManager;
    return formatShortcut(m ? m.get(actionId) : null);
  },

  _hintContext(s) {
    if (s.pendingNodeActive) return 'pendingNode';
    if (s.transformKind === 'rotate') return 'rotate';
    if (s.transformKind === 'scale') return 'scale';
    if (s.connectingMode) return 'connecting';
    if (this.viewState.isSelecting) return 'boxSelect';
    if (s.isDragging) return 'dragging';
    if (s.selectionCount >= 2) return 'selectedMulti';
    if (s.selectionCount === 1) return 'selectedSingle';
    return 'default';
  },

  _hintEntries(scheme, context) {
    const own = HINT_TABLES[scheme][context] || HINT_TABLES.shared[context];
    const entries = [];
    for (const e of own || []) {
      if (typeof e === 'string') {
        entries.push({ text: e });
        continue;
      }
      const key = this._actionKeyText(e[0]);
      if (key !== '未设置') entries.push({ key, text: e[1] });
    }
    return entries;
  },

  // 文字变了才写
  _refreshShortcutHint(state, force) {
    const out = this.el('shortcutHintText');
    if (!out) return;
    const scheme = this.controller.mouseScheme === 'default' ? 'default' : 'extended';
    let entries = this._hintEntries(scheme, this._hintContext(state || {}));
    if (entries.length === 0) entries = this._hintEntries(scheme, 'default');
    const plain = entries.map((e) => (e.key ? `${e.key}：${e.text}` : e.text)).join(' | ');
    if (!force && plain === this._lastHintText) return;
    this._lastHintText = plain;
    const sep = '<span class="hint-sep">|</span>';
    out.innerHTML = entries.map((e) => (e.key ? `<kbd>${_escapeHtml(e.key)}</kbd>${_hintHtml('：' + e.text)}` : _hintHtml(e.text)))
      .join(sep).split(' | ').join(sep);
    if (out.setAttribute) out.setAttribute('title', plain);
  },
};

// ---------------------------------------------------------------------------
// 重命名框、视角目标与快捷记录槽位的显示
// ---------------------------------------------------------------------------

const AppNodeEditorBox = {
  showNodeEditor(nodeId) {
    const box = this.el('nodeEditor');
    const input = this.el('nodeInput');
    const c = this.controller;
    const node = c.graphStore.getNode(nodeId);
    if (!box || !input || !node) return;
    this._editorNodeId = nodeId;
    box.style.display = 'block';
    input.value = node.text || '';
    this._placeNodeEditor();
    this._editorOpen = true;
    this._nodeInputAutoSelect = 'pending';
    _afterFrame(() => {
      if (!this._editorOpen || this._nodeInputAutoSelect !== 'pending') return;
      try {
        input.focus({ preventScroll: true });
        input.select();
      } catch (_) { /* 页面已关 */ }
      this._nodeInputAutoSelect = 'applied';
    });
  },

  // 放在节点名字上：中心对准节点，上边在节点中心上方 20 px，离视口边缘至少 8 px
  _placeNodeEditor() {
    const box = this.el('nodeEditor');
    if (!box || !this._editorOpen && box.style.display !== 'block') return;
    const pos = this._editorNodeId !== null ? this.controller.getNodeScreenPosition(this._editorNodeId) : null;
    if (!pos) return;
    const r = typeof box.getBoundingClientRect === 'function' ? box.getBoundingClientRect() : { width: 220, height: 28 };
    const w = r.width || 220;
    const h = r.height || 28;
    const vw = this._winWidth() || w + 16;
    const vh = typeof window !== 'undefined' && window ? Number(window.innerHeight) || h + 16 : h + 16;
    const left = Math.min(Math.max(pos.x, 8 + w / 2), vw - 8 - w / 2);
    const top = Math.min(Math.max(pos.y - 20, 8), vh - 8 - h);
    box.style.left = `${Math.round(left)}px`;
    box.style.top = `${Math.round(top)}px`;
  },

  hideNodeEditor() {
    const box = this.el('nodeEditor');
    const input = this.el('nodeInput');
    this._editorOpen = false;
    this._editorNodeId = null;
    this._nodeInputAutoSelect = 'none';
    if (box && box.style) box.style.display = 'none';
    if (input && _hasDom() && document.activeElement === input && typeof input.blur === 'function') input.blur();
  },

  _fillSlotName(el, name, emptyText) {
    if (!el) return;
    const has = typeof name === 'string' && name !== '';
    const text = has ? name : emptyText;
    if (el.textContent !== text) el.textContent = text;
    if (el.classList) el.classList.toggle('is-empty', !has);
    if (el.setAttribute) el.setAttribute('title', has ? name : '');
  },

  renderMoveTargetDisplay(targets) {
    const list = Array.isArray(targets) ? targets : [];
    const byKey = new Map(list.map((t) => [String(t.key), t]));
    for (let k = 0; k <= 9; k++) {
      const t = byKey.get(String(k));
      const name = t ? String(t.nodeName ?? '') || '未命名节点' : '';
      this._fillSlotName(this.el(`sidebarTargetName${k}`), name, '未设置');
      this._fillSlotName(this.el(`moveTargetSlotName${k}`), name, '未设置');
    }
    const strip = this.el('moveTargetDisplay');
    if (strip && strip.style) strip.style.display = byKey.size > 0 ? 'flex' : 'none';
  },

  _renderQuickCaptureRows(slots) {
    const list = Array.isArray(slots) ? slots : [];
    for (let i = 0; i < 4; i++) {
      const s = list[i];
      this._fillSlotName(this.el(`sidebarQuickCaptureName${i + 1}`), s ? String(s.nodeName ?? '') || '未命名节点' : '', '未设置');
    }
  },
};

// ---------------------------------------------------------------------------
// 确认框、输入框、提示与复制（页面从不用浏览器自带的 confirm / prompt）
// ---------------------------------------------------------------------------

const AppDialogs = {
  _makeEl(tag, props = {}, parent = null) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === 'text') el.textContent = v;
      else if (k === 'className') el.className = v;
      else el.setAttribute(k, v);
    }
    if (parent) parent.appendChild(el);
    return el;
  },

  // 打开的对话框按 Esc：捕获阶段先拿到，底下的模态框与画布快捷键都看不到它
  _escListener(settle) {
    return (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      e.stopImmediatePropagation();
      settle();
    };
  },

  _ensureConfirmDialog() {
    if (this.el('uiConfirmModal')) return this.el('uiConfirmModal');
    const overlay = this._makeEl('div', { id: 'uiConfirmModal', className: 'modal-overlay' }, document.body);
    overlay.style.display = 'none';
    const box = this._makeEl('div', { className: 'modal-content reset-confirm-content', role: 'dialog' }, overlay);
    const head = this._makeEl('div', { className: 'modal-head' }, box);
    this._makeEl('span', { id: 'uiConfirmTitle', className: 'modal-title' }, head);
    this._makeEl('div', { id: 'uiConfirmBody', className: 'modal-body' }, box);
    const actions = this._makeEl('div', { className: 'modal-actions' }, box);
    const cancel = this._makeEl('button', { id: 'uiConfirmCancel', className: 'btn ghost', type: 'button' }, actions);
    const ok = this._makeEl('button', { id: 'uiConfirmOk', className: 'btn primary', type: 'button' }, actions);
    this.elements.uiConfirmModal = overlay;
    _listen(ok, 'click', () => this._settleConfirm(true));
    _listen(cancel, 'click', () => this._settleConfirm(false));
    this._bindOverlayClose(overlay, () => this._settleConfirm(false));
    return overlay;
  },

  confirm(opts = {}) {
    return this._enqueueModal('confirm', opts);
  },

  _openConfirm({ opts, resolve }) {
    if (!_hasDom() || typeof document.createElement !== 'function') {
      resolve(false);
      return;
    }
    const overlay = this._ensureConfirmDialog();
    document.getElementById('uiConfirmTitle').textContent = opts.title || '确认操作';
    document.getElementById('uiConfirmBody').textContent = opts.body == null ? '' : String(opts.body);
    const ok = document.getElementById('uiConfirmOk');
    const cancel = document.getElementById('uiConfirmCancel');
    ok.textContent = opts.okText || '确定';
    cancel.textContent = opts.cancelText || '取消';
    ok.className = opts.danger ? 'btn danger' : 'btn primary';
    this._showModal('confirm', overlay, resolve);
    cancel.focus();
  },

  _settleConfirm(value) {
    this._settleModal('confirm', Boolean(value));
  },

  _ensurePromptDialog() {
    if (this.el('uiPromptModal')) return this.el('uiPromptModal');
    const overlay = this._makeEl('div', { id: 'uiPromptModal', className: 'modal-overlay' }, document.body);
    overlay.style.display = 'none';
    const box = this._makeEl('div', { className: 'modal-content reset-confirm-content', role: 'dialog' }, overlay);
    const head = this._makeEl('div', { className: 'modal-head' }, box);
    this._makeEl('span', { id: 'uiPromptTitle', className: 'modal-title' }, head);
    const body = this._makeEl('div', { className: 'modal-body' }, box);
    this._makeEl('div', { id: 'uiPromptHint', className: 'zq-prompt-hint' }, body);
    const input = this._makeEl('input', { id: 'uiPromptInput', className: 'zq-prompt-input', type: 'text', spellcheck: 'false', autocomplete: 'off' }, body);
    const actions = this._makeEl('div', { className: 'modal-actions' }, box);
    const cancel = this._makeEl('button', { id: 'uiPromptCancel', className: 'btn ghost', type: 'button' }, actions);
    const ok = this._makeEl('button', { id: 'uiPromptOk', className: 'btn primary', type: 'button' }, actions);
    this.elements.uiPromptModal = overlay;
    _listen(ok, 'click', () => this._settlePrompt(input.value.trim()));
    _listen(cancel, 'click', () => this._settlePrompt(null));
    _listen(input, 'keydown', (e) => {
      if (e.isComposing || e.keyCode === 229) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        e.stopPropagation();
        this._settlePrompt(input.value.trim());
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        this._settlePrompt(null);
      }
    });
    this._bindOverlayClose(overlay, () => this._settlePrompt(null));
    return overlay;
  },

  promptDialog(opts = {}) {
    return this._enqueueModal('prompt', opts);
  },

  _openPrompt({ opts, resolve }) {
    if (!_hasDom() || typeof document.createElement !== 'function') {
      resolve(null);
      return;
    }
    const overlay = this._ensurePromptDialog();
    document.getElementById('uiPromptTitle').textContent = opts.title || '请输入';
    const hint = document.getElementById('uiPromptHint');
    hint.textContent = opts.hint || '';
    hint.style.display = opts.hint ? '' : 'none';
    const input = document.getElementById('uiPromptInput');
    input.value = opts.value == null ? '' : String(opts.value);
    input.placeholder = opts.placeholder || '';
    document.getElementById('uiPromptOk').textContent = opts.okText || '确定';
    document.getElementById('uiPromptCancel').textContent = opts.cancelText || '取消';
    this._showModal('prompt', overlay, resolve);
    input.focus();
    input.select();
  },

  _settlePrompt(value) {
    this._settleModal('prompt', value === null ? null : String(value));
  },

  // 排进一种对话框的队列：没有开着的就立刻打开
  _enqueueModal(kind, opts) {
    return new Promise((resolve) => {
      const modal = this._modals[kind];
      const call = { opts: opts || {}, resolve };
      if (modal.open) modal.queue.push(call);
      else this[modal.opener](call);
    });
  },

  // 内容填好后显示：记下答案的去处，挂上 Esc
  _showModal(kind, overlay, resolve) {
    const modal = this._modals[kind];
    modal.open = true;
    modal.resolve = resolve;
    overlay.style.display = 'flex';
    modal.esc = this._escListener(() => this._settleModal(kind, modal.cancelValue));
    document.addEventListener('keydown', modal.esc, true);
  },

  // 收起并给出答案，随后打开排队的下一个
  _settleModal(kind, value) {
    const modal = this._modals[kind];
    if (!modal.open) return;
    modal.open = false;
    const overlay = this.el(modal.overlayId);
    if (overlay) overlay.style.display = 'none';
    if (modal.esc) document.removeEventListener('keydown', modal.esc, true);
    modal.esc = null;
    const resolve = modal.resolve;
    modal.resolve = null;
    if (resolve) resolve(value);
    const next = modal.queue.shift();
    if (next) this[modal.opener](next);
  },

  // 底部提示：新的替换旧的；鼠标停在上面时暂停计时。opts.action {label, run}：提示里的一个按钮，点了运行 run 并收起
  notify(message, opts = {}) {
    const text = String(message ?? '');
    this.notices.push(text);
    if (this.notices.length > 50) this.notices.splice(0, this.notices.length - 50);
    if (!_hasDom() || typeof document.createElement !== 'function' || !document.body) {
      Logger.info('[提示]', text);
      return;
    }
    let el = this.el('uiToast');
    if (!el) {
      el = this._makeEl('div', { id: 'uiToast' }, document.body);
      this.elements.uiToast = el;
      _listen(el, 'mouseenter', () => {
        if (!this._uiToastDeadline) return;
        this._uiToastRemaining = Math.max(0, this._uiToastDeadline - Date.now());
        clearTimeout(this._uiToastTimer);
        this._uiToastTimer = null;
        this._uiToastDeadline = 0;
      });
      _listen(el, 'mouseleave', () => {
        if (!this._uiToastRemaining) return;
        const ms = this._uiToastRemaining;
        this._uiToastRemaining = 0;
        this._startNoticeTimer(ms);
      });
    }
    if (this._uiToastTimer !== null) clearTimeout(this._uiToastTimer);
    this._uiToastTimer = null;
    this._uiToastDeadline = 0;
    this._uiToastRemaining = 0;
    el.textContent = '';
    this._makeEl('span', { text }, el);
    const action = opts && opts.action && typeof opts.action.run === 'function' ? opts.action : null;
    el.classList.toggle('with-action', Boolean(action));
    if (action) {
      const b = this._makeEl('button', { className: 'ui-toast-action', type: 'button', text: String(action.label ?? '') }, el);
      _listen(b, 'click', () => {
        this._hideNotice();
        try {
          action.run();
        } catch (err) {
          Logger.warn('[提示] 按钮动作出错:', err);
        }
      });
    }
    const dismissible = Boolean(opts && opts.dismissible);
    el.classList.toggle('dismissible', dismissible);
    if (dismissible) {
      const x = this._makeEl('button', { className: 'ui-toast-close', type: 'button', 'data-tooltip': '关闭', text: '×' }, el);
      _listen(x, 'click', () => this._hideNotice());
    }
    const raw = opts && Number.isFinite(Number(opts.duration)) ? Number(opts.duration) : NOTICE_DEFAULT_MS;
    const duration = Math.max(0, raw);
    if (duration === 0) {
      this._hideNotice();
      return;
    }
    el.style.opacity = '1';
    this._placeToastClearOfPanels(el, NOTICE_BOTTOM_PX);
    this._startNoticeTimer(duration);
  },

  // 提示条在任何打开的面板之上：条压在（或贴着）一个面板的下边时，面板下面放得下就挪到下面的空里，
  // 放不下就整条移到面板里、离下边 16 px。bottom 是它平常离窗口底边的距离。
  _placeToastClearOfPanels(el, bottom) {
    if (!_hasDom() || !el || !el.style || typeof el.getBoundingClientRect !== 'function' || typeof document.querySelectorAll !== 'function') return;
    el.style.bottom = `${bottom}px`;
    const vh = typeof window !== 'undefined' ? Number(window.innerHeight) : NaN;
    const h = el.getBoundingClientRect().height;
    if (!(vh > 0 && h > 0)) return;
    const panels = [...document.querySelectorAll('.modal-overlay')]
      .filter((o) => o.style.display !== 'none' && typeof o.getClientRects === 'function' && o.getClientRects().length > 0)
      .map((o) => o.querySelector('.modal-content'))
      .filter((c) => c && typeof c.getBoundingClientRect === 'function');
    const top = vh - bottom - h;
    const edges = panels.map((p) => p.getBoundingClientRect().bottom).filter((edge) => edge >= top && edge <= vh - bottom);
    if (edges.length === 0) return;
    const edge = Math.max(...edges);
    const room = vh - edge;
    el.style.bottom = room >= h + 2 * TOAST_PANEL_GAP_PX ? `${Math.round((room - h) / 2)}px` : `${Math.round(room + TOAST_PANEL_GAP_PX)}px`;
  },

  _startNoticeTimer(ms) {
    this._uiToastDeadline = Date.now() + ms;
    this._uiToastTimer = setTimeout(() => this._hideNotice(), ms);
  },

  _hideNotice() {
    if (this._uiToastTimer !== null) clearTimeout(this._uiToastTimer);
    this._uiToastTimer = null;
    this._uiToastDeadline = 0;
    this._uiToastRemaining = 0;
    const el = this.el('uiToast');
    if (el && el.style) {
      el.style.opacity = '0';
      el.classList.remove('dismissible', 'with-action');
    }
  },

  // 小提示：盖在笔记窗、选项卡与模态框之上
  _showToast(text, duration = TOAST_DEFAULT_MS) {
    const el = this.el('aiToast');
    if (!el) {
      this.notify(text);
      return;
    }
    el.textContent = String(text ?? '');
    el.classList.add('show');
    this._placeToastClearOfPanels(el, AI_TOAST_BOTTOM_PX);
    if (this._toastTimer !== null) clearTimeout(this._toastTimer);
    this._toastTimer = setTimeout(() => {
      this._toastTimer = null;
      el.classList.remove('show');
    }, duration);
  },

  // 写系统剪贴板：网页的剪贴板接口，不行时退回隐藏文本框与复制命令；都不行时拒绝
  async writeClipboardText(text) {
    const value = String(text ?? '');
    const clip = typeof navigator !== 'undefined' && navigator ? navigator.clipboard : null;
    if (clip && typeof clip.writeText === 'function') {
      try {
        await clip.writeText(value);
        return true;
      } catch (_) { /* 退回复制命令 */ }
    }
    if (!_hasDom() || typeof document.execCommand !== 'function' || !document.body) throw new Error('没有可用的剪贴板');
    const ta = this._makeEl('textarea', {}, document.body);
    ta.value = value;
    Object.assign(ta.style, { position: 'fixed', left: '-9999px', top: '0', opacity: '0' });
    try {
      ta.select();
      if (!document.execCommand('copy')) throw new Error('复制命令没有执行');
      return true;
    } finally {
      ta.remove();
    }
  },

  _copyText(text, msg = '已复制！') {
    return this.writeClipboardText(text).then(() => this._showToast(msg), () => this._showToast('复制失败'));
  },
};

Object.assign(UIManager.prototype, AppHintLine, AppNodeEditorBox, AppDialogs);

// ===========================================================================
// 错误横幅与错误详情框：ErrorLog 的 banner / modal 两个出口，启动时发现的问题（坏掉的文件、
// 留底的位置、只读的目录）也经横幅告诉用户。横幅一次一条，其余排队；同一指纹的新一条就地换字。
// ===========================================================================

const ERROR_BANNER_FADE_MS = 120;
const ERROR_DETAIL_ENTRIES = 20;

const UIErrorBanner = {
  _showErrorBanner(options) {
    const o = options && typeof options === 'object' ? options : {};
    const item = { text: String(o.text ?? ''), actions: Array.isArray(o.actions) ? o.actions : [],
      fingerprint: o.fingerprint === undefined || o.fingerprint === null ? null : String(o.fingerprint),
      onHide: typeof o.onHide === 'function' ? o.onHide : null };
    if (!this._bannerQueue) this._bannerQueue = [];
    const shown = this._bannerShown;
    if (shown && item.fingerprint !== null && shown.fingerprint === item.fingerprint) {
      shown.text = item.text;
      this._renderErrorBanner(shown);
      return;
    }
    if (item.fingerprint !== null && this._bannerQueue.some((q) => q.fingerprint === item.fingerprint)) return;
    this._bannerQueue.push(item);
    if (!shown) this._showNextErrorBanner();
  },

  // 关掉当前这条：先运行它的 onHide，再显示排着的下一条。
  _hideErrorBanner() {
    const shown = this._bannerShown;
    if (!shown) return;
    this._bannerShown = null;
    const el = this.el('errBanner');
    if (el) el.classList.remove('show');
    try {
      if (shown.onHide) shown.onHide();
    } catch (err) {
      Logger.warn('[界面] 横幅关闭回调出错:', err);
    }
    setTimeout(() => {
      if (!this._bannerShown) {
        if (el) el.style.display = 'none';
        this._showNextErrorBanner();
      }
    }, ERROR_BANNER_FADE_MS);
  },

  _showNextErrorBanner() {
    const next = (this._bannerQueue || []).shift();
    if (!next) return;
    this._bannerShown = next;
    if (!_hasDom() || typeof document.createElement !== 'function' || !document.body) {
      Logger.info('[横幅]', next.text);
      return;
    }
    const el = this._ensureErrorBanner();
    this._renderErrorBanner(next);
    el.style.display = 'flex';
    _afterFrame(() => {
      if (this._bannerShown === next) el.classList.add('show');
    });
  },

  _ensureErrorBanner() {
    let el = this.el('errBanner');
    if (el) return el;
    el = this._makeEl('div', { id: 'errBanner', role: 'alert' }, document.body);
    el.style.display = 'none';
    this._makeEl('span', { className: 'err-banner-text' }, el);
    this._makeEl('div', { className: 'err-banner-actions' }, el);
    this.elements.errBanner = el;
    return el;
  },

  // 文字按一行截断，整段在悬停提示里；按钮：每个动作一个，然后"详情"与"×"。
  _renderErrorBanner(item) {
    const el = this.el('errBanner');
    if (!el) return;
    const text = el.querySelector('.err-banner-text');
    text.textContent = item.text;
    text.setAttribute('data-tooltip', item.text);
    text.setAttribute('title', item.text);
    const actions = el.querySelector('.err-banner-actions');
    actions.textContent = '';
    for (const action of item.actions) {
      if (action && typeof action === 'object') this._actionButton(actions, action, 'err-banner-btn', () => this._hideErrorBanner());
    }
    const detail = this._makeEl('button', { className: 'err-banner-btn', type: 'button', text: '详情' }, actions);
    _listen(detail, 'click', () => this.showFatal({ title: '最近的错误（只存在本机，未上传）', body: this._recentErrorText() }));
    const close = this._makeEl('button', { className: 'err-banner-x', type: 'button', text: '×',
      'data-tooltip': '关闭。同样的问题再次出现时仍会提示' }, actions);
    _listen(close, 'click', () => this._hideErrorBanner());
  },

  // 最近 20 条记录，一条一行："YYYY-MM-DD HH:mm  级别  [模块]  消息"。
  _recentErrorText() {
    const entries = typeof ErrorLog !== 'undefined' ? ErrorLog.recent(ERROR_DETAIL_ENTRIES) : [];
    if (entries.length === 0) return '暂无记录';
    return entries.map((e) => `${formatDateTime(e.t)}  ${e.level}  [${e.module}]  ${e.msg}`).join('\n');
  },

  // 错误详情框：标题、可滚动的纯文本正文、每个动作一个按钮（缺省一个"知道了"）。
  showFatal(options) {
    if (!_hasDom() || typeof document.createElement !== 'function' || !document.body) return;
    const o = options && typeof options === 'object' ? options : {};
    let overlay = this.el('errFatalModal');
    if (!overlay) {
      overlay = this._makeEl('div', { id: 'errFatalModal', className: 'modal-overlay' }, document.body);
      const box = this._makeEl('div', { className: 'modal-box err-fatal-box', role: 'dialog' }, overlay);
      const head = this._makeEl('div', { className: 'modal-head' }, box);
      this._makeEl('span', { className: 'modal-title' }, head);
      this._makeEl('div', { className: 'modal-body err-fatal-body' }, box);
      this._makeEl('div', { className: 'modal-actions' }, box);
      this.elements.errFatalModal = overlay;
    }
    overlay.querySelector('.modal-title').textContent = o.title || '程序遇到问题';
    overlay.querySelector('.err-fatal-body').textContent = o.body == null ? '' : String(o.body);
    const actions = overlay.querySelector('.modal-actions');
    actions.textContent = '';
    const list = Array.isArray(o.actions) && o.actions.length > 0 ? o.actions : [{ label: '知道了' }];
    for (const action of list) {
      this._actionButton(actions, action, action.danger ? 'btn danger' : 'btn primary', () => this.hideFatal());
    }
    overlay.style.display = 'flex';
  },

  hideFatal() {
    const overlay = this.el('errFatalModal');
    if (overlay) overlay.style.display = 'none';
  },

  // 一个动作的按钮：点击时在保护下运行它的 onClick，除非它要 keepOpen，随后 close()。
  _actionButton(parent, action, className, close) {
    const b = this._makeEl('button', { className, type: 'button', text: String(action.label ?? '') }, parent);
    _listen(b, 'click', () => {
      try {
        if (typeof action.onClick === 'function') action.onClick();
      } catch (err) {
        Logger.warn('[界面] 按钮动作出错:', err);
      }
      if (!action.keepOpen) close();
    });
    return b;
  },
};

Object.assign(UIManager.prototype, UIErrorBanner);

// ===========================================================================
// 翻译的提示文字与快捷翻译：原因码的文字（表在控制器那边，translateReasonMessage）、
// 顶栏的快捷翻译按钮，以及主窗口对快捷翻译小窗和翻译热键事件的监听
// ===========================================================================

const UIQuickTranslate = {
  translateReasonText(reason) {
    return translateReasonMessage(reason);
  },

  _translateSourceNotice(reason) {
    return translateSourceNoticeText(reason);
  },

  // 顶栏按钮：先看翻译源，缺配置就只提示、什么也不复制；否则请后端复制前台程序里选中的文字
  async _onQuickTranslateToggle() {
    const c = this.controller;
    const issue = c.translateSourceIssue();
    if (issue) {
      this.notify(this._translateSourceNotice(issue), { duration: 3000 });
      return;
    }
    const reply = await c.quickTranslateCaptureSelection();
    if (!reply || reply.ok !== true) c._notifyQuickTranslateNoSelection();
  },

  // 小窗的「翻译」：答案存进结果槽（给还没在听的小窗），同时广播给所有窗口
  async _onQuickTranslateSubmit(p) {
    const c = this.controller;
    const q = p && typeof p === 'object' ? p : {};
    let r;
    try {
      r = await c.quickTranslateRequest(typeof q.text === 'string' ? q.text : '', { source: q.source, target: q.target });
    } catch (err) {
      Logger.warn('快捷翻译请求失败:', err);
      r = { ok: false, reason: 'exception' };
    }
    let answer;
    if (r && r.ok) {
      answer = { ok: true, text: r.text };
    } else {
      const reason = (r && r.reason) || 'unknown';
      answer = { ok: false, reason, message: this.translateReasonText(reason) };
    }
    await c.quickTranslateDeliverResult(answer);
    return answer;
  },

  // 只在有宿主事件接口时绑定，且只绑一次；顶栏按钮没有桥时隐藏
  _bindQuickTranslate() {
    const btn = this.el('quickTranslateToggle');
    const c = this.controller;
    const events = c && typeof c._hostEvents === 'function' ? c._hostEvents() : null;
    if (btn) btn.style.display = events ? '' : 'none';
    if (!events || this._quickTranslateBound) return;
    this._quickTranslateBound = true;
    if (btn) {
      _listen(btn, 'click', () => {
        this._onQuickTranslateToggle().catch((err) => Logger.warn('[快捷翻译] 顶栏按钮出错:', err));
      });
    }
    const text = (p) => (p && typeof p.text === 'string' ? p.text : '');
    // 翻译并替换一次只跑一条链：链跑着时剪贴板和选区都在半路上，新来的事件直接丢掉
    let replacing = false;
    const handlers = [
      ['quickTranslate:capture', (p) => c.quickTranslateOpen(text(p))],
      ['quickTranslate:replaceFlow', async (p) => {
        if (replacing) return;
        replacing = true;
        try {
          await c.quickTranslateTranslateAndReplace(text(p));
        } catch (err) {
          Logger.warn('快捷翻译替换链失败:', err);
        } finally {
          replacing = false;
        }
      }],
      ['quickTranslate:toast', (p) => {
        if (p && p.reason === 'no-selection') c._notifyQuickTranslateNoSelection();
        else if (text(p) !== '') c._notifyFlow(text(p), { duration: 2000 });
      }],
      ['quickTranslate:submit', (p) => this._onQuickTranslateSubmit(p)],
      ['quickTranslate:record', (p) => c.quickTranslateRecord(text(p))],
      ['quickTranslate:langChanged', (p) => c.quickTranslateSetLang(p || {})],
      ['quickTranslate:pinChanged', (p) => c.quickTranslateSetPinned(Boolean(p && p.pinned))],
      ['quickTranslate:close', () => c.quickTranslateClose()],
    ];
    const guard = (name, fn) => (e) => {
      try {
        const r = fn(e ? e.payload : null);
        if (r && typeof r.catch === 'function') r.catch((err) => Logger.warn(`[快捷翻译] ${name} 处理失败:`, err));
      } catch (err) {
        Logger.warn(`[快捷翻译] ${name} 处理失败:`, err);
      }
    };
    let chain = Promise.resolve();
    for (const [name, fn] of handlers) chain = chain.then(() => events.listen(name, guard(name, fn)));
    chain.catch((err) => Logger.warn('[快捷翻译] 监听事件失败:', err));
  },
};

Object.assign(UIManager.prototype, UIQuickTranslate);

// 主窗口的窗框：标题栏、窗口按钮、边缘缩放、钉住模式与关窗询问（混入 UIManager 原型）。
// 依赖 kestova-ui.js。
'use strict';

// ===========================================================================
// 主窗口的窗框
// ===========================================================================

// 主窗口的窗框。窗口没有系统边框，页面自己画 36 px 标题栏与一圈看不见的拉伸把手：
// 标题栏按下拖动窗口、双击最大化 / 还原；最小化、最大化、关闭三个按钮；四边四角把手拉伸窗口
// （最大化时后端不理）；置顶小窗（窗口缩到小尺寸并置顶，取消时还原，小窗的位置尺寸记进 uiLayout）；
// 以及第一次关窗时的问题框（最小化到托盘 / 退出应用 / 取消）。
// 这些方法装到 UIManager.prototype 上，外壳的启动顺序经 _optional 调用它们。

// 还没记住过小窗位置尺寸时的置顶尺寸（逻辑像素）
const PIN_WINDOW_SIZE = Object.freeze({ width: 650, height: 720 });

const WINDOW_RESIZE_DIRECTIONS = Object.freeze(['n', 's', 'w', 'e', 'nw', 'ne', 'sw', 'se']);
const CLOSE_CONFIRM_ACTIONS = Object.freeze(['tray', 'exit', 'cancel']);

function _frameInvoke(cmd, args) {
  return Promise.resolve().then(() => FileBackend._invoke(cmd, args || {}));
}

function _frameOn(target, type, fn, options) {
  if (target && typeof target.addEventListener === 'function') target.addEventListener(type, fn, options);
}

// 按下点落在按钮或品牌区里（这些地方不拖窗口、双击不最大化）
function _frameOnControl(target) {
  return Boolean(target && typeof target.closest === 'function' && target.closest('button, .titlebar-brand'));
}

const _isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

const UIFrameControls = {
  // ----- 标题栏与拉伸把手

  _bindWindowControls() {
    const bar = this.el('title-bar');
    const handles = this.el('window-resize-handles');
    if (!this.isDesktop()) {
      // 浏览器里没有窗口可拖：窗口按钮与把手都藏起来，什么也不绑
      const controls = bar && typeof bar.querySelector === 'function' ? bar.querySelector('.win-controls') : null;
      for (const el of [controls, handles]) if (el && el.style) el.style.display = 'none';
      return;
    }
    const ignore = () => { /* 标题栏命令失败不打扰用户 */ };
    _frameOn(bar, 'mousedown', (e) => {
      if (e.button !== 0 || _frameOnControl(e.target)) return;
      // 双击的第二下交给最大化，不再开始拖动
      if (e.detail === 1) _frameInvoke('zq_window_start_dragging').catch(ignore);
      else if (e.detail === 2) this._toggleWindowMaximize();
    });
    _frameOn(this.el('winMinimize'), 'click', () => { _frameInvoke('zq_window_minimize').catch(ignore); });
    _frameOn(this.el('winMaximize'), 'click', () => { this._toggleWindowMaximize(); });
    _frameOn(this.el('winClose'), 'click', () => { _frameInvoke('zq_window_close').catch(ignore); });
    const list = handles && typeof handles.querySelectorAll === 'function' ? handles.querySelectorAll('.win-resize') : [];
    for (const handle of list) {
      const direction = handle.getAttribute('data-direction');
      if (!WINDOW_RESIZE_DIRECTIONS.includes(direction)) continue;
      _frameOn(handle, 'mousedown', (e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        e.stopPropagation();
        _frameInvoke('zq_window_start_resizing', { direction }).catch(ignore);
      });
    }
  },

  // 最大化 / 还原；标题栏的 maximized 类跟着后端的回答切换图标（也藏起拉伸把手）
  async _toggleWindowMaximize() {
    try {
      const maximized = await _frameInvoke('zq_window_toggle_maximize');
      const bar = this.el('title-bar');
      if (bar && bar.classList) bar.classList.toggle('maximized', maximized === true);
      const btn = this.el('winMaximize');
      if (btn && typeof btn.setAttribute === 'function') btn.setAttribute('data-tooltip', maximized === true ? '还原' : '最大化');
    } catch (_) { /* 失败时图标保持原样 */ }
  },

  // ----- 置顶小窗

  _bindPinWindowToggle() {
    if (!this.isDesktop()) return;
    const btn = this.el('pinWindowToggle');
    _frameOn(btn, 'click', () => { this.togglePinWindow(); });
  },

  // 上次取消置顶时记下的小窗位置尺寸；宽高不全就当没有，坐标成对才带上
  _getSavedPinGeometry() {
    const c = this.controller;
    const saved = c && c.uiLayout && typeof c.uiLayout === 'object' ? c.uiLayout.pinWindow : null;
    if (!saved || typeof saved !== 'object') return null;
    if (!_isFiniteNumber(saved.width) || !_isFiniteNumber(saved.height)) return null;
    const out = { width: saved.width, height: saved.height };
    if (_isFiniteNumber(saved.x) && _isFiniteNumber(saved.y)) {
      out.x = saved.x;
      out.y = saved.y;
    }
    return out;
  },

  // 切换置顶。一次切换没完成之前再点不算（免得连点两下都当成"置顶"）。
  async togglePinWindow() {
    if (this._pinWindowBusy) return;
    this._pinWindowBusy = true;
    try {
      const next = !this._pinWindowActive;
      const args = next ? { pinned: true, ...(this._getSavedPinGeometry() || PIN_WINDOW_SIZE) } : { pinned: false };
      let result;
      try {
        result = await _frameInvoke('zq_set_pin_mode', args);
      } catch (_) {
        this.notify('窗口置顶仅桌面版支持');
        return;
      }
      if (!next && result && _isFiniteNumber(result.width) && _isFiniteNumber(result.height)) {
        this.controller.setUiLayout({ pinWindow: result });
      }
      this._pinWindowActive = next;
      const btn = this.el('pinWindowToggle');
      if (btn && btn.classList) btn.classList.toggle('active', next);
    } finally {
      this._pinWindowBusy = false;
    }
  },

  // ----- 关窗问题

  _bindDesktopCloseRequest() {
    _frameOn(this.el('closeConfirmToTray'), 'click', () => { this._resolveCloseConfirm('tray'); });
    _frameOn(this.el('closeConfirmExit'), 'click', () => { this._resolveCloseConfirm('exit'); });
    _frameOn(this.el('closeConfirmCancel'), 'click', () => { this._resolveCloseConfirm('cancel'); });
    const overlay = this.el('closeConfirmModal');
    // 按下与松开都落在遮罩本身上才算点了遮罩
    let downOnOverlay = false;
    _frameOn(overlay, 'mousedown', (e) => { downOnOverlay = e.target === overlay; });
    _frameOn(overlay, 'click', (e) => {
      const hit = downOnOverlay && e.target === overlay;
      downOnOverlay = false;
      if (hit) this._resolveCloseConfirm('cancel');
    });
    if (!this.isDesktop()) return;
    const events = window.__VORELIN__.event;
    if (!events || typeof events.listen !== 'function') return;
    Promise.resolve()
      .then(() => events.listen('app:closeRequested', () => this.openCloseConfirmModal()))
      .catch((err) => Logger.warn('[窗口] 监听 app:closeRequested 失败:', err));
  },

  // ----- 拖出：后端结束拖出时（放下或取消）清掉控制器的拖出状态

  _bindGhostDrag() {
    if (!this.isDesktop()) return;
    const events = window.__VORELIN__.event;
    if (!events || typeof events.listen !== 'function') return;
    for (const name of ['ghost:dropped', 'ghost:cancelled']) {
      Promise.resolve()
        .then(() => events.listen(name, () => this._app('onGhostEnded')))
        .catch((err) => Logger.warn(`[拖出] 监听 ${name} 失败:`, err));
    }
  },

  openCloseConfirmModal() {
    const modal = this.el('closeConfirmModal');
    if (!modal || !modal.style || modal.style.display === 'flex') return;
    modal.style.display = 'flex';
    this._closeConfirmOpen = true;
    // Esc 在捕获阶段就变成"取消"，画布的快捷键看不到它
    this._closeConfirmEscHandler = (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      this._resolveCloseConfirm('cancel');
    };
    _frameOn(document, 'keydown', this._closeConfirmEscHandler, true);
  },

  closeCloseConfirmModal() {
    const modal = this.el('closeConfirmModal');
    if (modal && modal.style) modal.style.display = 'none';
    if (this._closeConfirmEscHandler && typeof document !== 'undefined' && document && typeof document.removeEventListener === 'function') {
      document.removeEventListener('keydown', this._closeConfirmEscHandler, true);
    }
    this._closeConfirmEscHandler = null;
  },

  // 用户的回答。问题框开着时只认第一个回答（连点、Esc 与点击同时到都只算一次）。
  // "cancel" 只告诉后端这次不关，不写任何设置，下次关窗还会问；"tray" / "exit" 交给控制器，
  // 它先把决定落盘再让后端执行。
  async _resolveCloseConfirm(action) {
    if (!this._closeConfirmOpen) return;
    this._closeConfirmOpen = false;
    this.closeCloseConfirmModal();
    const answer = CLOSE_CONFIRM_ACTIONS.includes(action) ? action : 'cancel';
    if (answer === 'cancel') {
      await _frameInvoke('zq_resolve_close', { action: 'cancel' }).catch(() => { /* 后端的问题 5 秒后自己过期 */ });
      return;
    }
    try {
      await this.controller.resolveCloseRequest(answer);
    } catch (err) {
      Logger.warn('关窗裁决失败:', err);
    }
  },
};

Object.assign(UIManager.prototype, UIFrameControls);

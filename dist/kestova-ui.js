// 界面层（UIManager）。
// 目前只是启动与控制器要用到的最小外壳：建视图状态、接上控制器、让画布铺满窗口、
// 提示只记日志、确认框与输入框一律答"取消"。完整的界面（标题栏、侧栏、面板、对话框、
// 画布输入）由界面子系统在本文件与 kestova.css 里建成，届时整体替换这个外壳。
'use strict';

class UIManager {
  constructor(controller) {
    this.controller = controller;
    this.viewState = new ViewState();
    this.elements = {};
    this._lastAppState = null;
    // 没有提示条时，提示文字留在这里（最近 50 条），并写进日志
    this.notices = [];
  }

  el(id) {
    if (!this.elements[id] && typeof document !== 'undefined') this.elements[id] = document.getElementById(id);
    return this.elements[id] || null;
  }

  init() {
    const c = this.controller;
    c.setUI(this);
    c.bindViewState(this.viewState);
    this._resizeCanvas();
    if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') {
      window.addEventListener('resize', () => this._resizeCanvas());
    }
    const host = this.el('canvasHost');
    if (host && typeof ResizeObserver === 'function') new ResizeObserver(() => this._resizeCanvas()).observe(host);
    this._syncBodyBackground(this.viewState.backgroundColor);
  }

  // 控制器 updateView 的唯一落点：有定义的键写进视图状态，再请求一帧。
  applyViewState(changes) {
    if (!changes || typeof changes !== 'object') return;
    for (const key of Object.keys(changes)) {
      if (changes[key] !== undefined) this.viewState[key] = changes[key];
    }
    if (changes.backgroundColor !== undefined) this._syncBodyBackground(changes.backgroundColor);
    this.controller.requestRender();
  }

  onAppStateChange(state) {
    this._lastAppState = state;
  }

  notify(text) {
    const msg = String(text ?? '');
    this.notices.push(msg);
    if (this.notices.length > 50) this.notices.splice(0, this.notices.length - 50);
    Logger.info('[提示]', msg);
  }

  // 没有对话框可问：不做需要确认的事。
  confirm() {
    return Promise.resolve(false);
  }

  promptDialog() {
    return Promise.resolve(null);
  }

  isModalOpen() {
    return false;
  }

  isMouseOnCanvas() {
    return false;
  }

  // 页面底色跟着画布背景走，窗口边缘与首帧之前都不露白。
  _syncBodyBackground(color) {
    if (typeof document === 'undefined' || typeof color !== 'string' || color === '') return;
    if (document.documentElement) document.documentElement.style.background = color;
    if (document.body) document.body.style.background = color;
  }

  _resizeCanvas() {
    const host = this.el('canvasHost');
    if (host) this.controller.resizeViewport(host.clientWidth, host.clientHeight);
  }
}

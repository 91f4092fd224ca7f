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

// ===========================================================================
// 设置面板存储组的"诊断"小节与诊断包预览
// 设置面板由界面外壳搭建，渲染到这一节时调用 _renderDiagnosticsSection(container)；
// 这里只有这一节自己的三行与预览框。界面外壳自己定义了同名方法时以它的为准。
// ===========================================================================

const UIDiagnosticsSection = {
  // 三行：标签、说明、按钮。浏览器调试环境里按钮都不可用，并说明原因。
  _renderDiagnosticsSection(container) {
    if (!container || typeof document === 'undefined') return null;
    const app = this.controller;
    const desktop = Boolean(app && typeof app.isDesktopMode === 'function' && app.isDesktopMode());
    const el = (tag, className, text) => {
      const node = document.createElement(tag);
      if (className) node.className = className;
      if (text !== undefined) node.textContent = text;
      return node;
    };
    const section = el('div', 'settings-diagnostics');
    if (!desktop) section.appendChild(el('div', 'settings-hint', '仅桌面版可用（当前是浏览器调试环境）'));
    const toast = (text, duration) => this._diagNotify(text, duration);
    const rows = [
      {
        label: '打开日志文件夹', hint: '日志文件只保存在本机（<data>/logs），不会上传',
        run: async () => {
          let r = null;
          try {
            r = await app.openLogsFolder();
          } catch (_) { /* 按失败处理 */ }
          if (!r || r.ok !== true) toast('暂时打不开，路径：<data>/logs');
        },
      },
      {
        label: '导出诊断包', hint: '环境 + 本次会话事件 + 最近 3 天日志；先预览再保存，不含存档内容', busy: '正在生成…',
        run: async () => {
          let text;
          try {
            text = await app.buildDiagnostics();
          } catch (_) {
            toast('诊断包生成失败');
            return;
          }
          this.openDiagPreview(text);
        },
      },
      {
        label: '复制环境信息', hint: '系统 / 桌面 / WebKitGTK 版本 / 缩放 / 时区等（已脱敏）',
        run: async () => {
          let text;
          try {
            text = await app.getEnvText();
          } catch (_) {
            toast('环境信息读取失败');
            return;
          }
          await this._diagCopy(text);
        },
      },
    ];
    for (const row of rows) {
      const line = el('div', 'settings-row');
      const info = el('div', 'settings-row-info');
      info.appendChild(el('div', 'settings-label', row.label));
      info.appendChild(el('div', 'settings-hint', row.hint));
      const control = el('div', 'settings-row-control');
      const button = typeof this._mkSettingsBtn === 'function'
        ? this._mkSettingsBtn(row.label, !desktop) : el('button', 'settings-btn', row.label);
      button.disabled = !desktop;
      if (!desktop) control.setAttribute('data-tooltip', '仅桌面版支持');
      button.addEventListener('click', async () => {
        if (button.disabled) return;
        button.disabled = true;
        if (row.busy) button.textContent = row.busy;
        try {
          await row.run();
        } finally {
          button.textContent = row.label;
          button.disabled = !desktop;
        }
      });
      control.appendChild(button);
      line.appendChild(info);
      line.appendChild(control);
      section.appendChild(line);
    }
    container.appendChild(section);
    return section;
  },

  _diagNotify(text, duration) {
    if (typeof this.notify === 'function') this.notify(text, duration ? { duration } : undefined);
  },

  async _diagCopy(text) {
    if (typeof this._copyText === 'function') return this._copyText(text);
    try {
      await navigator.clipboard.writeText(text);
      this._diagNotify('已复制');
    } catch (_) {
      this._diagNotify('复制失败');
    }
    return undefined;
  },

  // 诊断包预览：只读的等宽文本、总字节数，"取消"或"保存到文件"。
  openDiagPreview(text) {
    if (typeof document === 'undefined') return;
    let modal = document.getElementById('diagPreviewModal');
    if (!modal) modal = this._buildDiagPreview();
    modal._diagText = String(text ?? '');
    const body = modal.querySelector('.diag-preview-text');
    body.textContent = modal._diagText;
    modal.querySelector('.diag-preview-size').textContent = '总大小：' + ErrorLog._utf8Len(modal._diagText) + ' 字节';
    modal.style.display = 'flex';
    body.scrollTop = 0;
  },

  _buildDiagPreview() {
    const el = (tag, className, text) => {
      const node = document.createElement(tag);
      if (className) node.className = className;
      if (text !== undefined) node.textContent = text;
      return node;
    };
    const modal = el('div', 'modal-overlay');
    modal.id = 'diagPreviewModal';
    Object.assign(modal.style, {
      position: 'fixed', inset: '0', display: 'none', alignItems: 'center', justifyContent: 'center',
      background: 'rgba(0,0,0,0.55)', zIndex: '10000',
    });
    const box = el('div', 'modal-box');
    Object.assign(box.style, {
      width: 'min(860px, 90vw)', background: '#2b2b2b', color: '#eee', borderRadius: '8px', padding: '16px',
      boxSizing: 'border-box', display: 'flex', flexDirection: 'column', gap: '10px',
    });
    box.appendChild(el('h3', 'modal-title', '诊断包预览'));
    const body = el('pre', 'diag-preview-text');
    Object.assign(body.style, {
      margin: '0', maxHeight: '60vh', overflow: 'auto', whiteSpace: 'pre-wrap', wordBreak: 'break-all',
      fontFamily: 'monospace', fontSize: '12px', userSelect: 'text', background: '#1e1e1e', padding: '8px',
    });
    box.appendChild(body);
    box.appendChild(el('div', 'diag-preview-size'));
    const actions = el('div', 'modal-actions');
    Object.assign(actions.style, { display: 'flex', justifyContent: 'flex-end', gap: '8px' });
    const cancel = el('button', 'btn', '取消');
    const save = el('button', 'btn btn-primary', '保存到文件');
    actions.appendChild(cancel);
    actions.appendChild(save);
    box.appendChild(actions);
    modal.appendChild(box);
    document.body.appendChild(modal);

    const close = () => {
      modal.style.display = 'none';
      modal._diagText = '';
      body.textContent = '';
    };
    cancel.addEventListener('click', close);
    // 只有在遮罩上按下、又在遮罩上松开时才关：在文字里拖选到外面松开不算
    let pressedOnBackdrop = false;
    modal.addEventListener('mousedown', (e) => { pressedOnBackdrop = e.target === modal; });
    modal.addEventListener('click', (e) => {
      if (e.target === modal && pressedOnBackdrop) close();
      pressedOnBackdrop = false;
    });
    save.addEventListener('click', async () => {
      if (save.disabled) return;
      save.disabled = true;
      save.textContent = '保存中…';
      try {
        const r = await this.controller.saveDiagnostics(modal._diagText);
        if (r && r.ok) {
          this._diagNotify('已保存到 ' + r.path, 4000);
          close();
        } else if (!(r && r.canceled)) {
          this._diagNotify('保存失败，请检查目标位置权限');
        }
      } catch (_) {
        this._diagNotify('保存失败，请检查目标位置权限');
      } finally {
        save.disabled = false;
        save.textContent = '保存到文件';
      }
    });
    return modal;
  },
};

if (typeof UIManager === 'function') {
  for (const [name, fn] of Object.entries(UIDiagnosticsSection)) {
    if (!(name in UIManager.prototype)) UIManager.prototype[name] = fn;
  }
}

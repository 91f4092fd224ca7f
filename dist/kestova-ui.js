// 界面层（UIManager）：主窗口页面的外壳。
// 它是界面进入应用的唯一入口：绑定各面板，把画布与全局的鼠标键盘事件（按下时捕获指针）转成对
// AppController 的调用，控制器通过 uiEvents 与 onAppStateChange 回报时刷新控件。它从不改图、从不画图；
// 视图状态（ViewState）归它所有，控制器只经 applyViewState 改它。
// 本文件是外壳本身：启动顺序、事件接线、画布与全局输入、工具栏、左侧选项栏、右侧助手栏、状态刷新。
// 其余各部分（提示行与对话框、设置面板各组、窗框、节点工具、蓝图面板）各在一个脚本里，紧随其后加载，
// 把各自的混入对象装到 UIManager 原型上。设置、笔记窗、助手等面板在外壳里有自己的位置（元素 id），
// 由各自的部分补上方法（在的时候才调用）。
'use strict';

const DEFAULT_COLORS = Object.freeze(['#4CAF50', '#2196F3', '#FF9800', '#E91E63', '#9C27B0', '#00BCD4', '#FFEB3B', '#795548']);

// 左侧选项栏的行与分类；表的顺序就是默认顺序
const SIDEBAR_LAYOUT = Object.freeze([
  ['shortcuts', 'action'], ['moveTargets', 'action'], ['quickCaptures', 'action'], ['quickDeleteConnection', 'action'],
  ['columnArrange', 'action'], ['rowArrange', 'action'], ['autoArrange', 'action'], ['programSummary', 'action'],
  ['cleanDefaultNodes', 'action'], ['save', 'action'],
  ['colorPicker', 'view'], ['nodeSize', 'view'], ['autoSize', 'view'], ['connectionFade', 'view'],
  ['connectionClickRange', 'view'], ['hoverDelay', 'view'], ['hoverNoteFontSize', 'view'], ['noteEditorFontSize', 'view'],
  ['nameScale', 'view'], ['nodeFontSize', 'view'], ['backgroundType', 'view'], ['nodeStyle', 'view'],
  ['showCoordinateSystem', 'view'], ['showNoteHalo', 'view'],
].map(([id, cat]) => Object.freeze({ id, cat })));

// 打开时画布快捷键不起作用的模态框
const MODAL_IDS = Object.freeze(['colorSelection', 'colorPicker', 'nodeEditor', 'shortcutsModal', 'settingsPanel', 'fileViewerModal',
  'closeConfirmModal', 'zqFeedbackModal', 'emergencyRecoveryModal', 'deleteBranchConfirmModal', 'sessionMapModal',
  'imageCleanupModal', 'deleteSaveConfirmModal', 'translateModal', 'aiSettingsModal', 'blueprintPanel', 'blueprintDetail',
  'blueprintSaveModal', 'bpEditMetaModal', 'accountAuthModal', 'cloudSavesModal', 'mobileSaveViewer', 'accountDeleteModal',
  'errFatalModal', 'diagPreviewModal', 'uiConfirmModal', 'uiPromptModal', 'bpEditChoiceModal', 'aiHistoryModal']);

const RIGHT_SIDEBAR_DEFAULT_W = 320;
const RIGHT_SIDEBAR_MIN_W = 200;
const SIDEBAR_CLAMP_DELAY_MS = 250;
const CURSOR_POLL_MAX_FAILS = 10;
const NOTICE_DEFAULT_MS = 2200;
const TOAST_DEFAULT_MS = 1500;
// 两种提示条平常离窗口底边的距离（与样式表一致），以及它们让开面板下边时留的空
const NOTICE_BOTTOM_PX = 24;
const AI_TOAST_BOTTOM_PX = 80;
const TOAST_PANEL_GAP_PX = 16;

// uiEvents → 处理方法（方法由各自的部分提供；不在时跳过）
const UI_EVENT_HANDLERS = Object.freeze([
  ['options:show', (ui, p) => ui._optional('showNodeOptions', p && p.clientX, p && p.clientY)],
  ['options:hide', (ui) => ui._hideOptionBoxes()],
  ['connectionOptions:show', (ui, p) => ui._optional('showConnectionOptions', p && p.clientX, p && p.clientY, p && p.connectionId)],
  ['connectionOptions:hide', (ui) => ui._optional('hideConnectionOptions')],
  ['middleMenu:show', (ui, p) => ui._optional('openMiddleMenu', p)],
  ['editor:show', (ui, p) => ui.showNodeEditor(p && p.nodeId)],
  ['editor:hide', (ui) => ui.hideNodeEditor()],
  ['colors:toggle', (ui, p) => ui._optional('toggleColorSelection', p)],
  ['colors:batch', (ui) => ui._optional('showBatchColorSelection')],
  ['colors:hide', (ui) => ui._optional('hideColorSelection')],
  ['colors:defaults', (ui, p) => ui._applyDefaultColors(p)],
  ['note:show', (ui, p) => ui._optional('openNotePanel', p)],
  ['note:graphRestored', (ui) => ui._optional('_applyNoteGraphRestore')],
  ['note:close', (ui, p) => {
    for (const id of Array.isArray(p && p.nodeIds) ? p.nodeIds : []) ui._optional('closeNoteWindow', id);
  }],
  ['translate:open', (ui, p) => ui._optional('openTranslateModal', p)],
  ['translate:itemUpdated', (ui, p) => ui._optional('_updateTranslateItem', p)],
  ['translate:closed', (ui) => ui._optional('closeTranslateModal')],
  ['translate:historyChanged', (ui, p) => ui._optional('_onTranslateHistoryChanged', p)],
  ['translate:replaced', (ui, p) => ui._optional('_onTranslateReplaced', p)],
  ['ocrHistory:changed', (ui) => ui._optional('_onOcrHistoryChanged')],
  ['image:show', (ui, p) => ui._optional('openImageViewer', p && p.id)],
  ['tooltip:show', (ui, p) => ui._optional('_showTooltip', p && p.nodeId, p && p.x, p && p.y, p && p.text)],
  ['tooltip:hide', (ui) => ui._optional('_hideTooltip')],
  ['moveTarget:render', (ui, p) => ui.renderMoveTargetDisplay(p && p.targets)],
  ['quickCapture:render', (ui, p) => ui._renderQuickCaptureRows(p && p.slots)],
  ['query:show', (ui) => ui._optional('showQueryPanel')],
  ['query:hide', (ui) => ui._optional('hideQueryPanel')],
  ['sidebar:visual', (ui, p) => ui.updateSidebarVisual(Boolean(p && p.isOpen))],
  ['ui:layout', (ui, p) => ui._applyUiLayout(p)],
  ['settings:changed', (ui) => {
    ui._optional('_rerenderSettingsIfOpen');
    ui._optional('_mpSyncAccountBtn');
  }],
  ['account:devicesChanged', (ui) => ui._optional('_rerenderSettingsIfOpen')],
  ['credits:changed', (ui, p) => ui._optional('_onCreditsChanged', p)],
  ['topbar:display', (ui, p) => ui.applyTopbarDisplay(p || {})],
  ['saves:changed', (ui) => ui._optional('_rerenderSettingsIfOpen')],
  ['blueprints:changed', (ui, p) => ui._optional('_onBlueprintsChanged', p)],
  ['image:ready', (ui) => ui._optional('_redrawBlueprintDetail')],
  ['bpEdit:dirty', (ui) => ui._optional('_drawBpEditBanner')],
  ['bpEdit:saved', (ui, p) => ui._optional('_onBpEditSaved', p)],
  ['saves:switched', (ui, p) => ui._onSavesSwitched(p)],
  ['emergency:recovery', (ui, p) => ui._optional('openEmergencyRecoveryModal', p)],
  ['shortcuts:changed', (ui) => ui._refreshShortcutHint(ui._lastAppState || {}, true)],
]);

const AI_EVENT_NAMES = Object.freeze(['ai:userMessage', 'ai:reasoning', 'ai:stream', 'ai:progress', 'ai:complete', 'ai:aborted',
  'ai:error', 'ai:status', 'ai:clear', 'ai:filesUpdated', 'ai:historyUpdated', 'ai:branchSwitched', 'ai:toolStart', 'ai:toolEnd',
  'ai:toolResult', 'ai:devRequest', 'ai:devResponse']);

const _isFormField = (t) => Boolean(t && t.tagName && ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName));
// 能往里打字的控件（按钮、勾选框一类的 input 不算；下拉框一改就提交，不会丢字）
const _NON_TYPING_INPUTS = new Set(['button', 'submit', 'reset', 'checkbox', 'radio', 'range', 'color', 'file', 'image', 'hidden']);
function _isTypingField(el) {
  if (!el || !el.tagName || el.disabled || el.readOnly) return false;
  if (el.isContentEditable === true || el.tagName === 'TEXTAREA') return true;
  return el.tagName === 'INPUT' && !_NON_TYPING_INPUTS.has(String(el.type || 'text').toLowerCase());
}
const _hasDom = () => typeof document !== 'undefined' && document !== null;

function _listen(target, type, fn, options) {
  if (target && typeof target.addEventListener === 'function') target.addEventListener(type, fn, options);
}

function _shown(el) {
  if (!el || !el.style) return false;
  const d = el.style.display;
  return typeof d === 'string' && d !== '' && d !== 'none';
}

function _afterFrame(fn) {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(fn);
  else setTimeout(fn, 16);
}

class UIManager {
  constructor(controller) {
    this.controller = controller;
    this.viewState = new ViewState();
    this.elements = {};
    this.batchColorChange = false;
    this.defaultColors = DEFAULT_COLORS.slice();
    this._panelJustOpened = false;
    this._isMouseOnCanvas = false;
    this._canvasCaptureId = null;
    this._dragCursorRAF = null;
    this._dragCursorInFlight = false;
    this._dragCursorFail = 0;
    this._dragCursorLast = null;
    this._shortcutEditing = null;
    this._lastAppState = null;
    this._lastHintText = null;
    this._nodeInputAutoSelect = 'none';
    this._pinWindowActive = false;
    this._noteWindows = new Map();
    this._imageViewers = new Map();
    this._noteZ = 1500;
    this._sidebarClampTimer = null;
    const w = typeof window !== 'undefined' && window ? Number(window.innerWidth) : 0;
    this._lastSaneWinW = w > 400 ? w : 0;
    this.banner = {
      show: (options) => this._optional('_showErrorBanner', options),
      hide: () => this._optional('_hideErrorBanner'),
    };
    // 重命名框正在用（隐藏时引起的失焦不再提交）
    this._editorOpen = false;
    this._editorNodeId = null;
    // 对话框与提示
    // 确认框与输入框：同一种同时只开一个，后来的排队；Esc 给出取消的答案
    this._modals = {
      confirm: { overlayId: 'uiConfirmModal', opener: '_openConfirm', cancelValue: false, open: false, resolve: null, queue: [], esc: null },
      prompt: { overlayId: 'uiPromptModal', opener: '_openPrompt', cancelValue: null, open: false, resolve: null, queue: [], esc: null },
    };
    this._uiToastTimer = null;
    this._uiToastDeadline = 0;
    this._uiToastRemaining = 0;
    this._toastTimer = null;
    // 没有页面元素时（测试、浏览器调试）提示留在这里，最近 50 条
    this.notices = [];
    this._lastMode = null;
    this._sidebarControlCache = {};
    // 账户组、登录框与积分中心（方法在"账户"一节）
    this._authMode = 'login';
    this._authCodeTimer = null;
    this._authSending = false;
    this._authModalBound = false;
    this._accountDeleteBound = false;
    this._devicesCache = null;
    this._devicesCacheUid = null;
    this._devicesExpanded = false;
    this._creditsRange = '30d';
    this._creditsMonth = null;
    this._creditsPanel = null;
    this._creditsCache = {};
    this._creditsCacheUid = null;
    this._creditsLogOffset = 0;
    this._creditsTotal = 0;
    this._creditsLogLoading = false;
    this._creditScale = 1000;
    this._creditsEls = null;
    // 设置的"翻译"组：打开的选项卡、历史页的搜索 / 选中 / 勾选，本地语言对面板上次画的状态
    this._translateSettingsTab = 'engine';
    this._historySelectedId = null;
    this._historyQuery = '';
    this._historyCache = [];
    this._historySelectionMode = false;
    this._historySelectedIds = new Set();
    this._historyListEl = null;
    this._historyDetailEl = null;
    this._historyToolbarEl = null;
    this._prewarmCache = undefined;
    // 编辑器的翻译窗
    this._translateModalItems = [];
    this._translateModalBound = false;
    this._translateEscHandler = null;
  }

  el(id) {
    if (!this.elements[id] && _hasDom() && typeof document.getElementById === 'function') this.elements[id] = document.getElementById(id);
    return this.elements[id] || null;
  }

  _cacheElements() {
    for (const id of ['title-bar', 'main-area', 'canvasHost', 'networkCanvas', 'selectionCanvas', 'top-bar', 'sidebar',
      'sidebarToggle', 'sidebarTabs', 'sidebarOptions', 'rightSidebar', 'rightSidebarResizer', 'moveTargetDisplay',
      'selectionCount', 'modeIndicator', 'shortcutHintText', 'nodeEditor', 'nodeInput', 'nodeOptions', 'connectionOptions',
      'middleMenu', 'queryPanel', 'colorSelection']) {
      this.el(id);
    }
  }

  // 后续部分补上的方法：在就调用，出错只记日志
  _optional(name, ...args) {
    if (typeof this[name] !== 'function') return undefined;
    try {
      return this[name](...args);
    } catch (err) {
      Logger.error(`[界面] ${name} 出错:`, err);
      return undefined;
    }
  }

  _app(name, ...args) {
    const c = this.controller;
    if (!c || typeof c[name] !== 'function') return undefined;
    return c[name](...args);
  }

  isDesktop() {
    return typeof window !== 'undefined' && Boolean(window && window.__VORELIN__ && window.__VORELIN__.core);
  }

  // ===================================================================== 启动

  init() {
    const c = this.controller;
    this._cacheElements();
    this._bindCanvasEvents();
    this._optional('_bindFileDrop');
    this._optional('_bindDesktopCloseRequest');
    this._optional('_bindQuickCapture');
    this._optional('_bindOcrScreenshot');
    this._optional('_bindOcrResultExport');
    this._optional('_bindQuickTranslate');
    this._optional('_bindRealtime');
    this._optional('_bindGhostDrag');
    this._bindGlobalEvents();
    this._optional('_bindNodeOptions');
    this._optional('_bindConnectionOptions');
    this._optional('_bindMiddleMenu');
    this._bindToolbar();
    this._bindPanels();
    this._bindSidebar();
    this._optional('_bindMoveTargetSlotDrag');
    this._optional('_bindAiPanel');
    this._optional('_bindAiExtras');
    this._setupPanelDrag();
    c.setUI(this);
    c.bindViewState(this.viewState);
    this._bindAppEvents();
    this._resizeCanvas();
    this._syncBodyBackground(this.viewState.backgroundColor);
    this._setupSidebarDragDrop();
    this._setupSidebarResizer();
    try {
      const early = typeof _loadCM6 === 'function' ? _loadCM6() : null;
      if (early && typeof early.catch === 'function') early.catch(() => { /* 打开笔记时再报 */ });
    } catch (_) { /* 打开笔记时再报 */ }
    if (typeof window !== 'undefined') {
      _listen(window, 'focus', () => {
        if (_shown(this.el('blueprintPanel'))) {
          this._optional('_dropBlueprintThumbCache');
          this._optional('renderBlueprintPanel');
        }
      });
    }
    this._refreshShortcutHint({}, true);
  }

  // 控制器 updateView 的唯一落点：有定义的键写进视图状态，再请求一帧。
  applyViewState(changes) {
    if (!changes || typeof changes !== 'object') return;
    const vs = this.viewState;
    for (const key of Object.keys(changes)) {
      if (changes[key] !== undefined) vs[key] = changes[key];
    }
    if (changes.backgroundColor !== undefined) this._syncBodyBackground(changes.backgroundColor);
    this.controller.requestRender(changes);
  }

  _bindAppEvents() {
    const c = this.controller;
    for (const [name, handler] of UI_EVENT_HANDLERS) c.uiEvents.on(name, (payload) => handler(this, payload));
    if (c.aiEvents && typeof c.aiEvents.on === 'function') {
      for (const name of AI_EVENT_NAMES) c.aiEvents.on(name, (payload) => this._optional('_onAiEvent', name, payload));
    }
  }

  // 客户区坐标 → 世界坐标
  _worldPos(event) {
    const canvas = this.el('networkCanvas');
    const r = canvas && typeof canvas.getBoundingClientRect === 'function' ? canvas.getBoundingClientRect() : { left: 0, top: 0 };
    const vs = this.viewState;
    const s = vs.scale > 0 ? vs.scale : 1;
    return { x: (event.clientX - r.left - vs.offsetX) / s, y: (event.clientY - r.top - vs.offsetY) / s };
  }

  _resizeCanvas() {
    const host = this.el('canvasHost');
    if (host) this.controller.resizeViewport(host.clientWidth, host.clientHeight);
  }

  // 页面底色跟着画布背景走，窗口边缘与首帧之前都不露白。
  _syncBodyBackground(color) {
    if (!_hasDom() || typeof color !== 'string' || color === '') return;
    if (document.documentElement && document.documentElement.style) document.documentElement.style.background = color;
    if (document.body && document.body.style) document.body.style.background = color;
  }

  _applyDefaultColors(colors) {
    if (!Array.isArray(colors) || colors.length === 0) return;
    this.defaultColors = colors.slice();
    this._optional('_paintDefaultColorInputs');
  }

  _onSavesSwitched() {
    this._optional('closeAllNoteWindows');
    this._optional('closeAllImageViewers');
    this._optional('closeOcrWindow');
    for (const win of this._noteWindows.values()) if (win && typeof win._applyCentered === 'function') win._applyCentered();
  }

  // ===================================================================== 画布输入

  _bindCanvasEvents() {
    const canvas = this.el('networkCanvas');
    const c = this.controller;
    if (!canvas || typeof canvas.addEventListener !== 'function') return;
    const world = (e) => this._worldPos(e);
    _listen(canvas, 'contextmenu', (e) => {
      e.preventDefault();
      c.handleRightClick(world(e), e.clientX, e.clientY);
    });
    _listen(canvas, 'click', (e) => {
      if (c.handleCanvasClick(world(e), e.clientX, e.clientY, e.shiftKey)) e.stopPropagation();
    });
    _listen(canvas, 'mousedown', (e) => {
      if (e.button === 1) e.preventDefault();
      // 画布拿到焦点：页面里别的输入框（比如重命名框）先失焦提交
      const active = document.activeElement;
      if (active && active !== document.body && typeof active.blur === 'function') active.blur();
      c.handleMouseDown(world(e), e.clientX, e.clientY, e.button, e.shiftKey, e.ctrlKey, e.altKey);
    });
    _listen(canvas, 'mousemove', (e) => {
      if (this._canvasCaptureId !== null) return;
      c.handleMouseMove(world(e), e.clientX, e.clientY, e.altKey, e.ctrlKey);
    });
    _listen(canvas, 'mouseup', (e) => {
      c.handleMouseUp(e.button, world(e), e.clientX, e.clientY, e.ctrlKey, e.detail);
    });
    _listen(canvas, 'pointerdown', (e) => {
      if (e.button !== 0 && e.button !== 1) return;
      try {
        canvas.setPointerCapture(e.pointerId);
        this._canvasCaptureId = e.pointerId;
      } catch (_) {
        this._canvasCaptureId = null;
      }
    });
    _listen(canvas, 'pointermove', (e) => {
      if (this._canvasCaptureId === null || e.pointerId !== this._canvasCaptureId) return;
      c.handleMouseMove(world(e), e.clientX, e.clientY, e.altKey, e.ctrlKey);
    });
    _listen(canvas, 'pointerup', (e) => {
      if (e.pointerId === this._canvasCaptureId) this._canvasCaptureId = null;
    });
    _listen(canvas, 'pointercancel', (e) => {
      if (e.pointerId !== this._canvasCaptureId) return;
      this._canvasCaptureId = null;
      c.handleGlobalMouseUp();
    });
    _listen(canvas, 'wheel', (e) => {
      e.preventDefault();
      c.handleWheel(e.deltaY, e.clientX, e.clientY);
    }, { passive: false });
    _listen(canvas, 'mouseenter', () => { this._isMouseOnCanvas = true; });
    _listen(canvas, 'mouseleave', () => {
      this._isMouseOnCanvas = false;
      c.mouseLeaveCanvas();
    });
    // 手势进行中指针越过工具栏或面板：照样交给画布（单纯悬停在那里不算）
    _listen(document, 'mousemove', (e) => {
      if (e.target === canvas || this._canvasCaptureId !== null) return;
      if (c.isGestureActive()) c.handleMouseMove(world(e), e.clientX, e.clientY, e.altKey, e.ctrlKey);
    });
  }

  // 键盘驱动的拖动（G 移动）跟着系统指针，窗口外也跟：每帧问一次指针位置，最多一个请求在路上
  startDragCursorPoll() {
    const c = this.controller;
    if (this._dragCursorRAF !== null || !this.isDesktop()) return;
    this._dragCursorFail = 0;
    this._dragCursorLast = null;
    const tick = () => {
      if (!c.dragState || !c.dragState.active) {
        this._dragCursorRAF = null;
        return;
      }
      this._dragCursorRAF = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(tick) : setTimeout(tick, 16);
      if (this._dragCursorInFlight || typeof c.getPointerClientPoint !== 'function') return;
      this._dragCursorInFlight = true;
      const fail = () => {
        this._dragCursorFail += 1;
        if (this._dragCursorFail >= CURSOR_POLL_MAX_FAILS) this._stopDragCursorPoll();
      };
      Promise.resolve()
        .then(() => c.getPointerClientPoint())
        .then((p) => {
          this._dragCursorInFlight = false;
          if (!c.dragState || !c.dragState.active) return;
          if (!p || !Number.isFinite(p.x) || !Number.isFinite(p.y)) {
            fail();
            return;
          }
          this._dragCursorFail = 0;
          const last = this._dragCursorLast;
          if (last && Math.abs(last.x - p.x) <= 0.5 && Math.abs(last.y - p.y) <= 0.5) return;
          this._dragCursorLast = { x: p.x, y: p.y };
          c.handleMouseMove(this._worldPos({ clientX: p.x, clientY: p.y }), p.x, p.y, false, false);
        }, () => {
          this._dragCursorInFlight = false;
          fail();
        });
    };
    this._dragCursorRAF = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(tick) : setTimeout(tick, 16);
  }

  _stopDragCursorPoll() {
    if (this._dragCursorRAF === null) return;
    if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(this._dragCursorRAF);
    else clearTimeout(this._dragCursorRAF);
    this._dragCursorRAF = null;
  }

  // ===================================================================== 全局输入

  _bindGlobalEvents() {
    if (!_hasDom() || typeof document.addEventListener !== 'function') return;
    const c = this.controller;
    const forward = (name) => (e) => {
      if (this._shortcutEditing) return;
      if (_isFormField(e.target)) return;
      c[name](e);
    };
    _listen(document, 'keydown', forward('handleKeyDown'));
    _listen(document, 'keyup', forward('handleKeyUp'));
    _listen(document, 'mouseup', () => c.handleGlobalMouseUp());
    _listen(window, 'blur', () => c.bailOutTransientStates());
    _listen(document, 'visibilitychange', () => {
      if (document.hidden) c.bailOutTransientStates();
      else this._clampRightSidebarWidth();
    });
    _listen(document.documentElement, 'mouseleave', () => c.mouseLeaveCanvas());
    _listen(window, 'resize', () => {
      this._resizeCanvas();
      this._optional('_scheduleNoteWindowClamp');
      this._updateTopBarWidth();
      if (this._sidebarClampTimer !== null) clearTimeout(this._sidebarClampTimer);
      this._sidebarClampTimer = setTimeout(() => {
        this._sidebarClampTimer = null;
        this._clampRightSidebarWidth();
      }, SIDEBAR_CLAMP_DELAY_MS);
      this._placeNodeEditor();
    });
    _listen(document, 'contextmenu', (e) => {
      const t = e.target;
      if (_isFormField(t) || (t && t.isContentEditable)) return;
      e.preventDefault();
    });
    this._bindNodeInput();
    // 点在弹出面板外面时收起它（刚打开的那一帧不算）
    _listen(document, 'click', (e) => {
      if (this._panelJustOpened) return;
      const t = e.target;
      const inside = (id) => {
        const el = this.el(id);
        return Boolean(el && t && typeof el.contains === 'function' && el.contains(t));
      };
      if (_shown(this.el('colorSelection')) && !inside('colorSelection')) this._optional('hideColorSelection');
      if (_shown(this.el('nodeOptions')) && !inside('nodeOptions') && !inside('colorSelection')) this._optional('hideNodeOptions');
      if (_shown(this.el('connectionOptions')) && !inside('connectionOptions')) this._optional('hideConnectionOptions');
      if (_shown(this.el('middleMenu')) && !inside('middleMenu')) this._optional('hideMiddleMenu');
    });
  }

  // 重命名框：失焦与 Enter 提交，Esc 取消；自动全选之后的第一次按下把选区收成光标
  _bindNodeInput() {
    const input = this.el('nodeInput');
    if (!input) return;
    const c = this.controller;
    _listen(input, 'blur', () => {
      if (this._editorOpen) c.finishEditing(input.value);
    });
    _listen(input, 'keydown', (e) => {
      if (e.isComposing || e.keyCode === 229) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        e.stopPropagation();
        if (this._editorOpen) c.finishEditing(input.value);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        if (this._editorOpen) c.cancelEditing();
      }
    });
    _listen(input, 'mousedown', () => {
      if (this._nodeInputAutoSelect === 'applied') {
        const end = input.value.length;
        setTimeout(() => {
          try {
            input.setSelectionRange(end, end);
          } catch (_) { /* 已经收起 */ }
        }, 0);
      }
      this._nodeInputAutoSelect = 'none';
    });
  }

  // ===================================================================== 工具栏

  _bindToolbar() {
    const c = this.controller;
    this._optional('_bindWindowControls');
    _listen(this.el('queryToggle'), 'click', () => c.toggleQueryPanel());
    this._optional('_bindPinWindowToggle');
    _listen(this.el('resetView'), 'click', () => c.resetView());
    _listen(this.el('settingsToggle'), 'click', () => this._optional('openSettingsPanel'));
    _listen(this.el('blueprintToggle'), 'click', () => this._optional('openBlueprintPanel'));
    _listen(this.el('toggleRightSidebar'), 'click', () => this.toggleRightSidebar());
    _listen(this.el('shortcutHintMore'), 'click', () => this._optional('openShortcutOverview'));
    if (!this.isDesktop()) {
      for (const el of [this.el('pinWindowToggle')]) if (el && el.style) el.style.display = 'none';
    }
  }

  // 蓝图入口：存储后端定下来之后才知道能不能用
  refreshBlueprintEntry() {
    const btn = this.el('blueprintToggle');
    if (!btn) return;
    const c = this.controller;
    const parent = btn.parentElement;
    const available = Boolean(c.blueprintStore) && typeof c.isDesktopMode === 'function' && c.isDesktopMode();
    if (available) {
      if (btn.disabled) {
        btn.disabled = false;
        if (!btn.getAttribute('data-tooltip')) btn.setAttribute('data-tooltip', '本地蓝图库');
      }
      if (parent && parent.removeAttribute) parent.removeAttribute('data-tooltip');
    } else {
      btn.disabled = true;
      btn.removeAttribute('data-tooltip');
      if (parent && parent.setAttribute) parent.setAttribute('data-tooltip', '蓝图功能需要桌面版');
    }
  }

  applyTopbarDisplay(state) {
    const bar = this.el('top-bar');
    if (bar && bar.classList) bar.classList.toggle('hint-hidden', state && state.showHint === false);
  }

  updateSidebarVisual(isOpen) {
    const sb = this.el('sidebar');
    if (sb && sb.classList) sb.classList.toggle('open', Boolean(isOpen));
    if (_hasDom() && document.body && document.body.classList) document.body.classList.toggle('sidebar-closed', !isOpen);
  }

  // ----- 右侧助手栏

  _rightSidebarOpen() {
    const sb = this.el('rightSidebar');
    return Boolean(sb && sb.classList && sb.classList.contains('open'));
  }

  _winWidth() {
    return typeof window !== 'undefined' && window ? Number(window.innerWidth) || 0 : 0;
  }

  toggleRightSidebar() {
    const c = this.controller;
    const sb = this.el('rightSidebar');
    if (!sb) return;
    const stored = c.uiLayout && Number(c.uiLayout.rightSidebarWidth);
    if (!this._rightSidebarOpen()) {
      this._applyRightSidebarLayout({ rightSidebarOpen: true, rightSidebarWidth: stored });
      c.setUiLayout({ rightSidebarOpen: true });
    } else {
      const w = sb.getBoundingClientRect ? sb.getBoundingClientRect().width : 0;
      const patch = { rightSidebarOpen: false };
      if (w > 0) patch.rightSidebarWidth = Math.round(w);
      c.setUiLayout(patch);
      sb.classList.remove('open');
      this._updateTopBarWidth();
    }
    const btn = this.el('toggleRightSidebar');
    if (btn && btn.classList) btn.classList.toggle('active', this._rightSidebarOpen());
  }

  _maxRightSidebarWidth(winW) {
    return Math.max(RIGHT_SIDEBAR_MIN_W, Math.min(winW / 2, winW - 400));
  }

  _applyUiLayout(layout) {
    if (!layout || typeof layout !== 'object') return;
    this._applyRightSidebarLayout(layout);
    if (layout.sidebarOrder && typeof layout.sidebarOrder === 'object') this._applySidebarOrder(layout.sidebarOrder);
    if (layout.sidebarCategory) this._applySidebarCategory(layout.sidebarCategory);
  }

  _applyRightSidebarLayout(layout) {
    const sb = this.el('rightSidebar');
    if (!sb || !layout) return;
    if (layout.rightSidebarOpen) {
      let w = Number(layout.rightSidebarWidth);
      if (!Number.isFinite(w) || w < RIGHT_SIDEBAR_MIN_W) w = RIGHT_SIDEBAR_DEFAULT_W;
      const winW = this._winWidth();
      if (winW > 0) w = Math.min(w, this._maxRightSidebarWidth(winW));
      sb.style.width = `${w}px`;
      sb.classList.add('open');
    } else {
      sb.classList.remove('open');
    }
    const btn = this.el('toggleRightSidebar');
    if (btn && btn.classList) btn.classList.toggle('active', Boolean(layout.rightSidebarOpen));
    this._updateTopBarWidth();
  }

  _updateTopBarWidth() {
    const bar = this.el('top-bar');
    const sb = this.el('rightSidebar');
    if (!bar || !bar.style) return;
    if (sb && this._rightSidebarOpen()) {
      let w = parseFloat(sb.style.width) || RIGHT_SIDEBAR_DEFAULT_W;
      const winW = this._winWidth();
      if (winW > 0) w = Math.min(w, winW - 50);
      bar.style.width = `calc(100% - ${w}px)`;
    } else {
      bar.style.width = '100%';
    }
  }

  // 窗口变窄后（以及页面重新可见时）助手栏别宽过半个窗口；最小化时报的近 0 宽度从不当参照
  _clampRightSidebarWidth() {
    const sb = this.el('rightSidebar');
    if (!sb || !this._rightSidebarOpen() || (_hasDom() && document.hidden)) return;
    const winW = this._winWidth();
    if (winW > 400) this._lastSaneWinW = winW;
    if (!this._lastSaneWinW) return;
    const max = Math.max(RIGHT_SIDEBAR_MIN_W, this._lastSaneWinW / 2);
    const cur = parseFloat(sb.style.width) || RIGHT_SIDEBAR_DEFAULT_W;
    if (cur > max) {
      sb.style.width = `${max}px`;
      this.controller.setUiLayout({ rightSidebarWidth: Math.round(max) });
      this._updateTopBarWidth();
    }
  }

  _setupSidebarResizer() {
    const handle = this.el('rightSidebarResizer');
    const sb = this.el('rightSidebar');
    if (!handle || !sb) return;
    let drag = null;
    const bar = () => this.el('top-bar');
    _listen(handle, 'pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      drag = { x: e.clientX, w: sb.getBoundingClientRect().width, id: e.pointerId };
      try {
        handle.setPointerCapture(e.pointerId);
      } catch (_) { /* 没有捕获也照样跟 */ }
      sb.classList.add('resizing');
      if (bar()) bar().classList.add('resizing');
      document.body.classList.add('col-resizing');
    });
    _listen(handle, 'pointermove', (e) => {
      if (!drag) return;
      const max = Math.max(RIGHT_SIDEBAR_MIN_W, this._winWidth() / 2);
      const w = Math.min(max, Math.max(RIGHT_SIDEBAR_MIN_W, drag.w + (drag.x - e.clientX)));
      sb.style.width = `${w}px`;
      this._updateTopBarWidth();
    });
    const end = () => {
      if (!drag) return;
      drag = null;
      sb.classList.remove('resizing');
      if (bar()) bar().classList.remove('resizing');
      document.body.classList.remove('col-resizing');
      this.controller.setUiLayout({ rightSidebarWidth: Math.round(parseFloat(sb.style.width) || sb.getBoundingClientRect().width) });
    };
    _listen(handle, 'pointerup', end);
    _listen(handle, 'pointercancel', end);
  }

  // ===================================================================== 面板与模态框

  // 模态遮罩：按下与松开都落在遮罩本身上才算点了遮罩（在面板里选字拖到外面松开不关）
  _bindOverlayClose(overlay, onClose) {
    if (!overlay) return;
    let downOnOverlay = false;
    _listen(overlay, 'mousedown', (e) => { downOnOverlay = e.target === overlay; });
    _listen(overlay, 'click', (e) => {
      const hit = downOnOverlay && e.target === overlay;
      downOnOverlay = false;
      if (hit) onClose();
    });
  }

  _bindPanels() {
    for (const [id, close] of [
      ['shortcutsModal', 'closeShortcutsModal'], ['colorPicker', 'hideColorPicker'], ['settingsPanel', 'closeSettingsPanel'],
      ['emergencyRecoveryModal', 'closeEmergencyRecoveryModal'], ['deleteBranchConfirmModal', 'closeDeleteBranchConfirm'],
      ['sessionMapModal', 'closeSessionMap'], ['imageCleanupModal', 'closeImageCleanupModal'],
      ['deleteSaveConfirmModal', 'closeDeleteSaveConfirm'], ['translateModal', '_dismissTranslateOverlay'],
    ]) {
      this._bindOverlayClose(this.el(id), () => {
        if (typeof this[close] === 'function') this._optional(close);
        else if (this.el(id) && this.el(id).style) this.el(id).style.display = 'none';
      });
    }
    this._optional('_bindNoteWindowOutsideClick');
    this._optional('_bindColorPanels');
    this._optional('_bindQueryPanel');
  }

  _hideOptionBoxes() {
    this._optional('hideNodeOptions');
    this._optional('hideConnectionOptions');
  }

  isNodeOptionsOpen() {
    return _shown(this.el('nodeOptions'));
  }

  isModalOpen() {
    return MODAL_IDS.some((id) => _shown(this.el(id)));
  }

  isMouseOnCanvas() {
    return this._isMouseOnCanvas;
  }

  // 助手的开发者窗口跟着表头拖动，留在视口里
  _setupPanelDrag() {
    const win = this.el('aiDevWindow');
    if (!win) return;
    let drag = null;
    _listen(win, 'mousedown', (e) => {
      const t = e.target;
      if (!t || typeof t.closest !== 'function' || !t.closest('.dev-header, .note-header, .query-header')) return;
      if (t.closest('button, input, textarea, select')) return;
      const r = win.getBoundingClientRect();
      drag = { dx: e.clientX - r.left, dy: e.clientY - r.top, w: r.width, h: r.height };
      e.preventDefault();
    });
    _listen(document, 'mousemove', (e) => {
      if (!drag) return;
      const maxX = Math.max(0, window.innerWidth - drag.w);
      const maxY = Math.max(0, window.innerHeight - drag.h);
      win.style.left = `${Math.min(maxX, Math.max(0, e.clientX - drag.dx))}px`;
      win.style.top = `${Math.min(maxY, Math.max(0, e.clientY - drag.dy))}px`;
    });
    _listen(document, 'mouseup', () => { drag = null; });
  }

  // ===================================================================== 左侧选项栏

  _sidebarRow(id) {
    const box = this.el('sidebarOptions');
    if (!box || typeof box.querySelector !== 'function') return null;
    return box.querySelector(`.sidebar-option[data-option="${id}"]`);
  }

  _bindSidebar() {
    const c = this.controller;
    _listen(this.el('sidebarToggle'), 'click', () => c.toggleSidebar());
    this._setupSidebarCategories();
    const tabs = this.el('sidebarTabs');
    if (tabs && typeof tabs.querySelectorAll === 'function') {
      for (const tab of tabs.querySelectorAll('[data-cat]')) {
        _listen(tab, 'click', () => {
          const cat = tab.getAttribute('data-cat') === 'view' ? 'view' : 'action';
          const box = this.el('sidebarOptions');
          if (box && box.getAttribute('data-cat') === cat) return;
          this._applySidebarCategory(cat);
          c.setUiLayout({ sidebarCategory: cat });
        });
      }
    }

    const on = (id, type, fn) => _listen(this.el(id), type, fn);
    const num = (el) => (el && el.value !== '' ? Number(el.value) : NaN);
    // 开关：先改外观，再调控制器；点击不传到行上
    const toggle = (id, get, set) => on(id, 'click', (e) => {
      e.stopPropagation();
      const next = !get();
      const el = this.el(id);
      if (el && el.classList) el.classList.toggle('active', next);
      set(next);
    });
    toggle('autoSizeToggle', () => c.autoSizeEnabled, (v) => c.setAutoSize(v));
    toggle('showCoordinateSystemToggle', () => c.showCoordinateSystem, (v) => c.setShowCoordinateSystem(v));
    toggle('showNoteHaloToggle', () => c.showNoteHalo !== false, (v) => c.setShowNoteHalo(v));
    toggle('quickDeleteConnectionToggle', () => c.quickDeleteConnectionEnabled, (v) => c.setQuickDeleteConnection(v));
    toggle('connectionFadeToggle', () => Boolean(c.renderer && c.renderer.connectionFadeEnabled), (v) => c.setConnectionFadeEnabled(v));
    on('nodeSizeInput', 'change', (e) => c.setNodeSize(num(e.target)));
    on('nodeFontSizeInput', 'input', (e) => {
      const v = num(e.target);
      if (Number.isFinite(v)) c.setFontSize(v);
    });
    on('nodeFontSizeInput', 'change', (e) => { e.target.value = String(this.viewState.fontSize); });
    on('backgroundTypeSelect', 'change', (e) => c.setBackgroundType(e.target.value));
    on('nodeStyleSelect', 'change', (e) => c.setNodeStyle(e.target.value));
    on('connectionClickRangeInput', 'input', (e) => c.setConnectionClickRange(num(e.target)));
    on('hoverDelayInput', 'input', (e) => c.setHoverDelaySeconds(num(e.target)));
    on('hoverNoteFontSizeInput', 'input', (e) => c.setHoverNoteFontSize(num(e.target)));
    on('hoverNoteFontSizeInput', 'change', (e) => { e.target.value = String(c.hoverNoteFontSize); });
    on('noteEditorFontSizeInput', 'input', (e) => c.setNoteEditorFontSize(num(e.target)));
    on('noteEditorFontSizeInput', 'change', (e) => { e.target.value = String(c.noteEditorFontSize); });
    on('nameScaleInput', 'input', (e) => c.setNameDisplayChars(num(e.target)));

    // 整行点击的项
    const rowClick = (id, fn) => {
      const row = this._sidebarRow(id);
      const title = row && typeof row.querySelector === 'function' ? row.querySelector('.option-title') : null;
      _listen(title || row, 'click', fn);
    };
    rowClick('colorPicker', () => this._optional('toggleColorPicker'));
    rowClick('save', async () => {
      const r = await c.saveToDisk();
      if (r && r.ok === false) {
        Logger.warn('[保存] 手动保存失败:', r.reason);
        ErrorLog.report('L1', 'save', '保存失败，请稍后重试', { reason: String(r.reason || '') });
      }
    });
    rowClick('shortcuts', () => this._optional('openShortcutsModal'));
    rowClick('cleanDefaultNodes', () => c.cleanDefaultNodes());
    rowClick('programSummary', () => c.generateProgramSummary());
    const expander = (id, after) => rowClick(id, (e) => {
      const t = e.target;
      if (t && typeof t.closest === 'function' && t.closest('button, input, select, .slot-clear')) return;
      const row = this._sidebarRow(id);
      if (row && row.classList) row.classList.toggle('expanded');
      if (after) after();
    });
    expander('moveTargets', () => this.renderMoveTargetDisplay(c.getMoveTargets()));
    expander('quickCaptures', () => this._renderQuickCaptureRows(c.getQuickCaptureTargets()));
    expander('autoArrange');
    expander('columnArrange');
    expander('rowArrange');
    const box = this.el('sidebarOptions');
    if (box && typeof box.querySelectorAll === 'function') {
      for (const btn of box.querySelectorAll('[data-option="moveTargets"] .slot-clear')) {
        _listen(btn, 'click', (e) => {
          e.stopPropagation();
          c.clearMoveTarget(btn.getAttribute('data-key'));
        });
      }
      for (const btn of box.querySelectorAll('[data-option="quickCaptures"] .slot-clear')) {
        _listen(btn, 'click', (e) => {
          e.stopPropagation();
          if (typeof c.clearQuickCaptureSlot === 'function') c.clearQuickCaptureSlot(Number(btn.getAttribute('data-slot')));
        });
      }
    }
    const ids = () => Array.from(this.viewState.selectedNodeIds || []);
    on('autoArrangeFull', 'click', () => c.autoArrange('full'));
    on('autoArrangeSelected', 'click', () => c.autoArrange('selected', ids()));
    const clampView = (key, lo, hi, fallback, integer) => (e) => {
      let v = num(e.target);
      if (!Number.isFinite(v)) {
        if (fallback === null) return;
        v = fallback;
      }
      if (integer) v = Math.round(v);
      c.updateView({ [key]: Math.min(hi, Math.max(lo, v)) });
    };
    on('layoutCompactnessInput', 'input', clampView('layoutCompactness', 0.3, 1.5, null, false));
    on('layoutAttractScaleInput', 'input', clampView('layoutAttractScale', 0.01, 1.2, null, false));
    on('layoutModeSelect', 'change', (e) => c.updateView({ layoutMode: e.target.value }));
    on('columnSpacingInput', 'input', clampView('columnSpacing', 20, 400, 80, true));
    on('columnMaxPerColumnInput', 'input', clampView('columnMaxPerColumn', 1, 50, 8, true));
    on('rowSpacingInput', 'input', clampView('rowSpacing', 20, 400, 100, true));
    on('rowMaxPerRowInput', 'input', clampView('rowMaxPerRow', 1, 50, 10, true));
    on('columnArrangeBtn', 'click', () => c.arrangeSelectedToColumns());
    on('selectColumnBtn', 'click', () => c.selectColumn());
    on('rowArrangeBtn', 'click', () => c.arrangeSelectedToRows());
    on('selectRowBtn', 'click', () => c.selectRow());
  }

  _setupSidebarCategories() {
    const byId = new Map(SIDEBAR_LAYOUT.map((r) => [r.id, r.cat]));
    const box = this.el('sidebarOptions');
    if (!box || typeof box.querySelectorAll !== 'function') return;
    for (const row of box.querySelectorAll('.sidebar-option[data-option]')) {
      const cat = byId.get(row.getAttribute('data-option'));
      if (cat) row.setAttribute('data-cat', cat);
    }
    this._applySidebarOrder(null);
  }

  _applySidebarCategory(cat) {
    const c = cat === 'view' ? 'view' : 'action';
    const box = this.el('sidebarOptions');
    if (box && box.setAttribute) box.setAttribute('data-cat', c);
    const tabs = this.el('sidebarTabs');
    if (tabs && typeof tabs.querySelectorAll === 'function') {
      for (const tab of tabs.querySelectorAll('[data-cat]')) tab.classList.toggle('selected', tab.getAttribute('data-cat') === c);
    }
  }

  _collectSidebarOrder() {
    const out = { action: [], view: [] };
    const box = this.el('sidebarOptions');
    if (!box || typeof box.querySelectorAll !== 'function') return out;
    for (const row of box.querySelectorAll('.sidebar-option[data-option]')) {
      const cat = row.getAttribute('data-cat');
      if (cat === 'action' || cat === 'view') out[cat].push(row.getAttribute('data-option'));
    }
    return out;
  }

  // 按存下的顺序排行：列出的行依次挪到末尾，没列出的留在前面；再补上后来才有的行的位置
  _applySidebarOrder(order) {
    const box = this.el('sidebarOptions');
    if (!box || typeof box.appendChild !== 'function') return;
    const stored = order && typeof order === 'object';
    const lists = {
      action: stored && Array.isArray(order.action) ? order.action : SIDEBAR_LAYOUT.filter((r) => r.cat === 'action').map((r) => r.id),
      view: stored && Array.isArray(order.view) ? order.view : SIDEBAR_LAYOUT.filter((r) => r.cat === 'view').map((r) => r.id),
    };
    for (const cat of ['action', 'view']) {
      for (const raw of lists[cat]) {
        const id = raw === 'initialNodeSize' ? 'nodeSize' : raw;
        const row = this._sidebarRow(id);
        if (row) box.appendChild(row);
      }
    }
    if (!stored) return;
    const placeAfter = (anchorId, ids) => {
      let anchor = this._sidebarRow(anchorId);
      for (const id of ids) {
        const row = this._sidebarRow(id);
        if (!anchor || !row || row === anchor) continue;
        box.insertBefore(row, anchor.nextSibling);
        anchor = row;
      }
    };
    const has = (list, id) => list.includes(id);
    if (Array.isArray(order.action) && !has(order.action, 'rowArrange')) placeAfter('columnArrange', ['rowArrange']);
    if (Array.isArray(order.view) && !has(order.view, 'backgroundType')) {
      placeAfter('nodeFontSize', ['backgroundType', 'nodeStyle', 'showCoordinateSystem', 'showNoteHalo']);
    }
  }

  // 每行标题前一个拖动把手（指针事件，不用浏览器的拖放：桌面宿主的文件拖入占着它）
  _setupSidebarDragDrop() {
    const box = this.el('sidebarOptions');
    if (!box || typeof box.querySelectorAll !== 'function' || !_hasDom() || typeof document.createElement !== 'function') return;
    // 点把手不触发行本身的动作（比如保存）
    _listen(box, 'click', (e) => {
      const t = e.target;
      if (t && typeof t.closest === 'function' && t.closest('.drag-handle')) {
        e.stopPropagation();
        e.preventDefault();
      }
    }, true);
    for (const row of box.querySelectorAll('.sidebar-option[data-option]')) {
      const title = row.querySelector('.option-title');
      if (!title || title.querySelector('.drag-handle')) continue;
      const handle = document.createElement('span');
      handle.className = 'drag-handle';
      handle.setAttribute('data-tooltip', '按住拖动排序');
      title.insertBefore(handle, title.firstChild);
      let dragging = false;
      _listen(handle, 'pointerdown', (e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        dragging = true;
        try {
          handle.setPointerCapture(e.pointerId);
        } catch (_) { /* 不捕获也能拖 */ }
        row.classList.add('dragging');
      });
      _listen(handle, 'pointermove', (e) => {
        if (!dragging) return;
        const under = document.elementFromPoint(e.clientX, e.clientY);
        const target = under && typeof under.closest === 'function' ? under.closest('.sidebar-option[data-option]') : null;
        if (!target || target === row || target.getAttribute('data-cat') !== row.getAttribute('data-cat')) return;
        const r = target.getBoundingClientRect();
        if (e.clientY > r.top + r.height / 2) box.insertBefore(row, target.nextSibling);
        else box.insertBefore(row, target);
      });
      const end = () => {
        if (!dragging) return;
        dragging = false;
        row.classList.remove('dragging');
        this.controller.setUiLayout({ sidebarOrder: this._collectSidebarOrder() });
      };
      _listen(handle, 'pointerup', end);
      _listen(handle, 'pointercancel', end);
    }
  }

  // 选择器、开关只在值变了时才写（每次状态变化都会跑，拖动中也是）
  _syncSidebarViewControls() {
    const c = this.controller;
    const setValue = (id, v) => {
      const el = this.el(id);
      if (el && v !== undefined && v !== null && el.value !== String(v)) el.value = String(v);
    };
    const setToggle = (id, on) => {
      const el = this.el(id);
      if (el && el.classList && el.classList.contains('active') !== Boolean(on)) el.classList.toggle('active', Boolean(on));
    };
    setValue('backgroundTypeSelect', c.backgroundType);
    setValue('nodeStyleSelect', c.nodeStyle);
    setToggle('showCoordinateSystemToggle', c.showCoordinateSystem);
    setToggle('showNoteHaloToggle', c.showNoteHalo !== false);
  }

  // ===================================================================== 状态刷新

  onAppStateChange(state) {
    const s = state || {};
    this._lastAppState = s;
    this._refreshShortcutHint(s);
    this._syncSidebarViewControls();
    const count = this.el('selectionCount');
    if (count && count.style) {
      if (s.selectionCount > 0) {
        const text = `已选择: ${s.selectionCount}`;
        if (count.textContent !== text) count.textContent = text;
        if (count.style.display !== '') count.style.display = '';
      } else if (count.style.display !== 'none') {
        count.style.display = 'none';
      }
    }
    const mode = this.el('modeIndicator');
    const dragging = Boolean(s.isDragging);
    if (mode && this._lastMode !== dragging) {
      this._lastMode = dragging;
      mode.textContent = dragging ? '拖动中' : '正常模式';
      if (mode.classList) mode.classList.toggle('dragging', dragging);
    }
    const focused = _hasDom() ? document.activeElement : null;
    const put = (id, v) => {
      const el = this.el(id);
      if (!el || v === undefined || v === null || el === focused) return;
      if (el.value !== String(v)) el.value = String(v);
    };
    const tog = (id, v) => {
      const el = this.el(id);
      if (el && el.classList && v !== undefined && el.classList.contains('active') !== Boolean(v)) el.classList.toggle('active', Boolean(v));
    };
    put('nodeFontSizeInput', s.fontSize);
    tog('autoSizeToggle', s.autoSizeEnabled);
    put('nodeSizeInput', s.nodeSize);
    put('connectionClickRangeInput', s.connectionClickRange);
    if (Number.isFinite(s.hoverDelayMs)) put('hoverDelayInput', (s.hoverDelayMs / 1000).toFixed(1));
    put('hoverNoteFontSizeInput', s.hoverNoteFontSize);
    put('noteEditorFontSizeInput', s.noteEditorFontSize);
    tog('quickDeleteConnectionToggle', s.quickDeleteConnectionEnabled);
    tog('connectionFadeToggle', s.connectionFadeEnabled);
    put('nameScaleInput', s.nameDisplayChars);
    put('layoutAttractScaleInput', s.layoutAttractScale);
    put('layoutModeSelect', s.layoutMode);
    put('layoutCompactnessInput', s.layoutCompactness);
    put('columnSpacingInput', s.columnSpacing);
    put('columnMaxPerColumnInput', s.columnMaxPerColumn);
    put('rowSpacingInput', s.rowSpacing);
    put('rowMaxPerRowInput', s.rowMaxPerRow);
    if (s.isSidebarOpen !== undefined) this.updateSidebarVisual(s.isSidebarOpen);
  }
}

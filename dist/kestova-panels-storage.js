// 界面层（UIManager）：主窗口页面的外壳。
// 它是界面进入应用的唯一入口：绑定各面板，把画布与全局的鼠标键盘事件（按下时捕获指针）转成对
// AppController 的调用，控制器通过 uiEvents 与 onAppStateChange 回报时刷新控件。它从不改图、从不画图；
// 视图状态（ViewState）归它所有，控制器只经 applyViewState 改它。
// 本文件各节：外壳（启动顺序、事件接线、画布与全局输入、工具栏、左侧选项栏、右侧助手栏、状态刷新）、
// 快捷键提示行、重命名框与视角目标显示、确认框 / 输入框 / 提示 / 复制，文件末尾是诊断小节、窗口边框，
// 以及选项卡、中键菜单、颜色面板、颜色设置与查询下拉。设置、笔记窗、助手等面板在外壳里有自己的
// 位置（元素 id），由各自的部分补上方法（在的时候才调用）。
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
// 设置面板存储组的"诊断"小节与诊断包预览
// 设置面板由界面外壳搭建，渲染到这一节时调用 _renderDiagnosticsSection(container)；
// 这里只有这一节自己的三行与预览框。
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
          await this._copyText(text);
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
    this.notify(text, duration ? { duration } : undefined);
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
    modal.style.display = 'none';
    const box = el('div', 'modal-content');
    Object.assign(box.style, { color: '#eee', padding: '16px', gap: '10px' });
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

Object.assign(UIManager.prototype, UIDiagnosticsSection);

// ===========================================================================
// 存档与存储的界面：设置面板存储组的存档列表、数据位置、全量导入导出与备份目录几行，删除存档的确认框，
// 紧急恢复对话框，云端存档对话框与只读查看窗。它们只调用控制器的存档与云端存档操作，结果用底部提示说明。
// 存档名、云端存档名与备注这些外来的文字只以文本进入页面。
// ===========================================================================

const CLOUD_NOTICE_MS = 2500;
const CLOUD_PULL_ALL_NOTICE_MS = 3000;
const CLOUD_SYNCING_NOTICE_MS = 60000;
const DATA_LOCATION_INVALID_MS = 1600;

const _localDate = (d) => formatDate(d);

// 存档时间：本地的 "YYYY-MM-DD HH:mm"。
function formatSaveTime(ms) {
  return formatDateTime(ms);
}

// 相对时间："刚刚"、"N 分钟前"、"N 小时前"、"N 天前"（30 天以内），再早就是本地日期；没有时间为 ""。
function formatRelativeTime(ms, now = Date.now()) {
  if (typeof ms !== 'number' || !(ms > 0)) return '';
  const s = (now - ms) / 1000;
  if (s < 60) return '刚刚';
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`;
  if (s < 30 * 86400) return `${Math.floor(s / 86400)} 天前`;
  return _localDate(new Date(ms));
}

// 云端存档的大小：1024 字节以下按字节，1 MiB 以下按 KB，再大按 MB，都保留一位小数。
function formatCloudSize(bytes) {
  const b = typeof bytes === 'number' && bytes > 0 ? bytes : 0;
  if (b < 1024) return `${Math.round(b)} B`;
  if (b < 1024 * 1024) return `${(b / 1024).toFixed(1)} KB`;
  return `${(b / 1024 / 1024).toFixed(1)} MB`;
}

// 紧急恢复对话框里的大小：KB 一位小数，1024 KB 起 MB 两位小数。
function formatEmergencySize(bytes) {
  const kb = (typeof bytes === 'number' && bytes > 0 ? bytes : 0) / 1024;
  return kb < 1024 ? `${kb.toFixed(1)} KB` : `${(kb / 1024).toFixed(2)} MB`;
}

const UIStorageScreens = {
  // 云端存档的失败原因 → 文字。服务的 NOT_FOUND 在这里是"云端没有这个存档"，不是设备表里的那句。
  _cloudReasonText(reason, httpStatus, message) {
    if (reason === 'NOT_FOUND') return this._backendReasonText('not-found');
    return this._backendReasonText(reason, httpStatus, message);
  },

  _notifyCloudFailure(r, duration = CLOUD_NOTICE_MS) {
    this.notify(this._cloudReasonText(r && r.reason, r && r.httpStatus, r && r.message), { duration });
  },

  // ----- 存档管理

  // 每次渲染取一个新号；列表回来时已经不是最新一次渲染的就丢掉。
  _renderSavesGroup(container) {
    const app = this.controller;
    const seq = (this._savesRenderSeq = (this._savesRenderSeq || 0) + 1);
    const box = _uiEl('div', 'saves-list');
    box.appendChild(_uiEl('div', 'settings-hint', '加载中...'));
    container.appendChild(box);
    Promise.resolve()
      .then(() => app.listSaves())
      .catch(() => [])
      .then((saves) => {
        if (seq !== this._savesRenderSeq) return;
        box.textContent = '';
        box.appendChild(_uiEl('div', 'saves-list-title', '存档列表'));
        for (const s of Array.isArray(saves) ? saves : []) box.appendChild(this._buildSaveRow(s));
        const foot = _uiEl('div', 'saves-foot');
        const add = this._mkSettingsBtn('＋ 新建存档');
        add.setAttribute('data-action', '新建');
        _listen(add, 'click', () => this._saveAction(add, () => this._createSaveFromPanel()));
        const imp = this._mkSettingsBtn('导入存档');
        imp.setAttribute('data-action', '导入');
        _listen(imp, 'click', () => this._saveAction(imp, () => this._importSaveFromPanel()));
        foot.appendChild(add);
        foot.appendChild(imp);
        box.appendChild(foot);
      });
    return box;
  },

  _buildSaveRow(s) {
    const row = _uiEl('div', s.active ? 'save-row active' : 'save-row');
    row.setAttribute('data-save', s.name);
    const info = _uiEl('div', 'save-row-info');
    const title = _uiEl('div', 'save-row-name');
    title.appendChild(_uiEl('span', 'save-name', s.name));
    if (s.active) title.appendChild(_uiEl('span', 'save-badge', '当前'));
    info.appendChild(title);
    info.appendChild(_uiEl('div', 'save-row-time', s.updatedAt > 0 ? '更新于 ' + formatSaveTime(s.updatedAt) : '尚无内容'));
    const actions = _uiEl('div', 'save-row-actions');
    const buttons = [
      ['切换', () => this._switchSaveFromPanel(s.name), s.active],
      ['重命名', () => this._renameSaveFromPanel(s.name)],
      ['删除', () => this.openDeleteSaveConfirm(s.name)],
      ['导出', () => this._exportSaveFromPanel(s.name)],
    ];
    for (const [label, run, disabled] of buttons) {
      const b = this._mkSettingsBtn(label, disabled === true);
      b.setAttribute('data-action', label);
      _listen(b, 'click', () => this._saveAction(b, run));
      actions.appendChild(b);
    }
    row.appendChild(info);
    row.appendChild(actions);
    return row;
  },

  // 按钮的操作进行中它不可用，结束后复原（面板可能已经重画，那时按钮已不在页面上）。
  async _saveAction(button, run) {
    if (button.disabled) return;
    button.disabled = true;
    try {
      await run();
    } catch (err) {
      Logger.error('[存档] 界面操作出错:', err);
    } finally {
      button.disabled = false;
    }
  },

  async _switchSaveFromPanel(name) {
    const r = await this.controller.switchSave(name);
    if (!r || !r.ok) {
      this.notify(userFailureText(r && r.reason, '切换失败'));
      return;
    }
    this._optional('closeAllNoteWindows');
    this.notify('已切换到存档：' + r.name);
  },

  async _createSaveFromPanel() {
    const name = await this.promptDialog({
      title: '新建存档', hint: '新档是一张空白画布；存档名不能为空、不能与已有存档重名。', value: '新存档', okText: '新建',
    });
    if (name === null || name === undefined) return;
    const r = await this.controller.createEmptySave(name);
    if (!r || !r.ok) this.notify(userFailureText(r && r.reason, '新建存档失败'));
    else this.notify('已新建并切换到存档：' + r.name);
  },

  async _renameSaveFromPanel(name) {
    const next = await this.promptDialog({ title: '重命名存档', hint: '改完后立即生效，旧名不再保留。', value: name, okText: '重命名' });
    if (next === null || next === undefined) return;
    const r = await this.controller.renameSave(name, next);
    this.notify(r && r.ok ? '存档已重命名' : userFailureText(r && r.reason, '重命名失败'));
  },

  async _exportSaveFromPanel(name) {
    const r = await this.controller.exportSave(name);
    if (r && r.canceled) return;
    if (r && r.ok) this.notify(r.message || '存档已导出');
    else this.notify(userFailureText(r && (r.reason || r.message), '导出失败'));
  },

  async _importSaveFromPanel() {
    const r = await this.controller.importSave();
    if (r && r.ok) {
      this._optional('closeAllNoteWindows');
      this.notify('已导入并切换到：' + r.name);
    } else if (!(r && r.canceled)) {
      this.notify(userFailureText(r && r.reason, '导入失败'));
    }
  },

  // ----- 删除存档的确认框

  openDeleteSaveConfirm(name) {
    const overlay = this.el('deleteSaveConfirmModal');
    if (!overlay || _shown(overlay)) return;
    this._deleteSaveName = name;
    this.el('deleteSaveConfirmText').textContent = `确定删除存档「${name}」？`;
    const ok = this.el('deleteSaveConfirmOk');
    const cancel = this.el('deleteSaveConfirmCancel');
    if (!this._deleteSaveBound) {
      this._deleteSaveBound = true;
      _listen(cancel, 'click', () => this.closeDeleteSaveConfirm());
      _listen(ok, 'click', () => this._confirmDeleteSave());
    }
    ok.disabled = false;
    cancel.disabled = false;
    ok.textContent = '删除';
    overlay.style.display = 'flex';
    this._deleteSaveKeys = this._escListener(() => this.closeDeleteSaveConfirm());
    document.addEventListener('keydown', this._deleteSaveKeys, true);
    cancel.focus();
  },

  closeDeleteSaveConfirm() {
    const overlay = this.el('deleteSaveConfirmModal');
    if (overlay && overlay.style) overlay.style.display = 'none';
    if (this._deleteSaveKeys && _hasDom()) document.removeEventListener('keydown', this._deleteSaveKeys, true);
    this._deleteSaveKeys = null;
  },

  async _confirmDeleteSave() {
    const ok = this.el('deleteSaveConfirmOk');
    const cancel = this.el('deleteSaveConfirmCancel');
    if (ok.disabled) return;
    ok.disabled = true;
    cancel.disabled = true;
    ok.textContent = '删除中…';
    let r;
    try {
      r = await this.controller.deleteSave(this._deleteSaveName);
    } catch (err) {
      r = { ok: false };
    }
    this.closeDeleteSaveConfirm();
    this.notify(r && r.ok ? '存档已删除' : userFailureText(r && r.reason, '删除失败'));
  },

  // ----- 数据位置、全量导入导出与备份目录

  _buildSaveDirRow(container) {
    const app = this.controller;
    const row = this._storageRow('存档位置', '存档固定存放于该位置下的 Vorelin 文件夹；更改后自动迁移并重新载入界面');
    row.setAttribute('data-key', 'dataLocation');
    const control = row.querySelector('.settings-row-control');
    const input = _uiEl('input', 'settings-input settings-path save-dir-input');
    input.type = 'text';
    input.spellcheck = false;
    const spinner = _uiEl('span', 'save-dir-spinner', '…');
    spinner.style.display = 'none';
    control.appendChild(input);
    control.appendChild(spinner);
    container.appendChild(row);
    if (!app.isDesktopMode()) {
      input.value = '浏览器调试环境（IndexedDB）';
      input.disabled = true;
      control.setAttribute('data-tooltip', '仅桌面版支持更改存档位置');
      return row;
    }
    let shown = String(app.getDataLocation() ?? '');
    input.value = shown;
    input.readOnly = true;
    input.setAttribute('data-tooltip', '点击编辑存放位置，Enter 提交，Esc 取消');
    let escaping = false;
    let submitting = false;
    const lock = (on) => {
      input.disabled = on;
      input.classList.toggle('submitting', on);
      spinner.style.display = on ? '' : 'none';
    };
    const submit = async () => {
      const wanted = input.value.trim();
      if (wanted === '' || wanted === shown) {
        input.value = shown;
        return;
      }
      submitting = true;
      lock(true);
      let r;
      try {
        r = await app.changeDataLocation(wanted);
      } catch (err) {
        r = { ok: false };
      }
      if (r && r.ok && !r.unchanged) return;  // 页面随即重新载入，一直锁着
      submitting = false;
      lock(false);
      if (r && r.ok) return;
      input.value = shown;
      input.classList.add('invalid');
      setTimeout(() => input.classList.remove('invalid'), DATA_LOCATION_INVALID_MS);
      this.notify(userFailureText(r && r.reason, '更改失败') + '，请更换存储位置');
    };
    _listen(input, 'focus', () => {
      input.readOnly = false;
      input.select();
    });
    _listen(input, 'keydown', (e) => {
      if (e.isComposing) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        input.blur();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        escaping = true;
        input.value = shown;
        input.blur();
        escaping = false;
      }
    });
    _listen(input, 'blur', () => {
      input.readOnly = true;
      if (escaping || submitting) return;
      submit();
    });
    return row;
  },

  _buildImportExportRow(container) {
    const app = this.controller;
    const row = this._storageRow('全量导入 / 导出', '把整份存档导出为单个文件；或从文件导入并替换当前存档');
    const control = row.querySelector('.settings-row-control');
    for (const [label, run] of [['全量导入', () => app.importData()], ['全量导出', () => app.exportData()]]) {
      const b = this._mkSettingsBtn(label);
      _listen(b, 'click', () => this._saveAction(b, run));
      control.appendChild(b);
    }
    container.appendChild(row);
    return row;
  },

  // 备份目录：读路径期间显示"读取中…"；面板重画之后才回来的结果丢掉。
  _buildBackupPathsRow(container) {
    const row = this._storageRow('备份存档目录', '与存档位置解耦，不随「更改存档位置 / 重置软件」移动或删除；不可更改');
    row.setAttribute('data-key', 'backupDir');
    const input = _uiEl('input', 'settings-input settings-path backup-dir-input');
    input.type = 'text';
    input.readOnly = true;
    input.disabled = true;
    input.value = '读取中…';
    row.querySelector('.settings-row-control').appendChild(input);
    container.appendChild(row);
    const seq = (this._backupPathSeq = (this._backupPathSeq || 0) + 1);
    Promise.resolve()
      .then(() => this.controller.getBackupDirPath())
      .then((path) => (typeof path === 'string' && path !== '' ? path : '仅桌面版支持'), () => '读取失败')
      .then((text) => {
        if (seq !== this._backupPathSeq) return;
        input.value = text;
        input.setAttribute('data-tooltip', text);
      });
    return row;
  },

  _storageRow(label, hint) {
    const row = _uiEl('div', 'settings-row');
    const info = _uiEl('div', 'settings-row-info');
    info.appendChild(_uiEl('div', 'settings-label', label));
    info.appendChild(_uiEl('div', 'settings-hint', hint));
    row.appendChild(info);
    row.appendChild(_uiEl('div', 'settings-row-control'));
    return row;
  },

  // ----- 紧急恢复对话框（启动比对发出 "emergency:recovery" 时打开）

  openEmergencyRecoveryModal(p) {
    const overlay = this.el('emergencyRecoveryModal');
    if (!overlay || _shown(overlay)) return;
    const info = p && typeof p === 'object' ? p : {};
    const body = this.el('emergencyRecoveryBody');
    body.textContent = '';
    const line = (label, value) => {
      const row = _uiEl('div', 'emergency-line');
      row.appendChild(_uiEl('span', 'emergency-label', label));
      row.appendChild(_uiEl('span', 'emergency-value', value));
      body.appendChild(row);
    };
    const count = (n) => (typeof n === 'number' && Number.isFinite(n) ? n : 0);
    line('当前存档', `${count(info.currentNodes)} 个节点 / ${formatEmergencySize(info.currentSize)}`);
    line('备份存档', `${count(info.backupNodes)} 个节点 / ${formatEmergencySize(info.backupSize)}`);
    if (typeof info.mtime === 'number' && info.mtime > 0) line('备份时间', formatSaveTime(info.mtime));
    body.appendChild(_uiEl('p', 'modal-hint emergency-hint', `备份对应存档「${String(info.name ?? '')}」。当前存档明显小于备份，` +
      '可能在崩溃或误操作中丢失了内容。确认恢复 = 用备份覆盖当前存档；两点存档都会封存到备份目录的 _emergency 中，可随时找回。'));
    const ok = this.el('emergencyRecoveryOk');
    const cancel = this.el('emergencyRecoveryCancel');
    if (!this._emergencyBound) {
      this._emergencyBound = true;
      _listen(cancel, 'click', () => this._answerEmergency('cancel'));
      _listen(ok, 'click', () => this._answerEmergency('confirm'));
    }
    ok.disabled = false;
    cancel.disabled = false;
    ok.textContent = '确认恢复';
    overlay.style.display = 'flex';
    this._emergencyKeys = this._escListener(() => this._answerEmergency('cancel'));
    document.addEventListener('keydown', this._emergencyKeys, true);
    // 焦点在"取消"上：对话框弹出时按下的 Enter 不会恢复
    cancel.focus();
  },

  // 点遮罩也是"取消"的回答
  closeEmergencyRecoveryModal() {
    return this._answerEmergency('cancel');
  },

  _hideEmergencyRecoveryModal() {
    const overlay = this.el('emergencyRecoveryModal');
    if (overlay && overlay.style) overlay.style.display = 'none';
    if (this._emergencyKeys && _hasDom()) document.removeEventListener('keydown', this._emergencyKeys, true);
    this._emergencyKeys = null;
  },

  async _answerEmergency(action) {
    const ok = this.el('emergencyRecoveryOk');
    const cancel = this.el('emergencyRecoveryCancel');
    if (!ok || ok.disabled || !_shown(this.el('emergencyRecoveryModal'))) return;
    ok.disabled = true;
    cancel.disabled = true;
    ok.textContent = action === 'confirm' ? '恢复中…' : '处理中…';
    let r;
    try {
      r = await this.controller.recoverFromBackup(action === 'confirm');
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    }
    this._hideEmergencyRecoveryModal();
    if (!r || !r.ok) this.notify('紧急恢复失败：' + userFailureText(r && r.reason, '未知原因'));
  },

  // ----- 云端：上传当前存档（账户组的"同步当前存档至云端"）

  async syncCurrentSaveToCloud(button) {
    if (button && button.disabled) return null;
    if (button) button.disabled = true;
    this.notify('同步中…', { duration: CLOUD_SYNCING_NOTICE_MS });
    let r;
    try {
      r = await this.controller.syncUploadToCloud();
    } catch (err) {
      r = { ok: false, reason: 'UNKNOWN' };
    } finally {
      if (button) button.disabled = false;
    }
    if (r && r.ok) this.notify(`「${r.name}」已同步到云端`, { duration: CLOUD_NOTICE_MS });
    else this._notifyCloudFailure(r);
    return r;
  },

  // ----- 云端存档对话框

  openCloudSavesModal() {
    const overlay = this.el('cloudSavesModal');
    if (!overlay) return;
    if (!this._cloudSavesBound) {
      this._cloudSavesBound = true;
      _listen(this.el('cloudSavesClose'), 'click', () => this.closeCloudSavesModal());
      this._bindOverlayClose(overlay, () => this.closeCloudSavesModal());
      const all = this.el('cloudSavesPullAll');
      _listen(all, 'click', () => this._pullAllCloudSaves(all));
    }
    if (!_shown(overlay)) {
      overlay.style.display = 'flex';
      this._cloudSavesKeys = (e) => {
        if (e.key !== 'Escape' || this._isMobileViewerOpen()) return;
        e.preventDefault();
        e.stopPropagation();
        e.stopImmediatePropagation();
        this.closeCloudSavesModal();
      };
      document.addEventListener('keydown', this._cloudSavesKeys, true);
    }
    this._cloudSavesGen = (this._cloudSavesGen || 0) + 1;
    return this._loadCloudSaves();
  },

  closeCloudSavesModal() {
    const overlay = this.el('cloudSavesModal');
    if (overlay && overlay.style) overlay.style.display = 'none';
    if (this._cloudSavesKeys && _hasDom()) document.removeEventListener('keydown', this._cloudSavesKeys, true);
    this._cloudSavesKeys = null;
    // 关闭之后才回来的结果一律丢掉
    this._cloudSavesGen = (this._cloudSavesGen || 0) + 1;
  },

  _isCloudSavesOpen() {
    return _shown(this.el('cloudSavesModal'));
  },

  // 对话框还是 gen 那一次打开的（没关过）
  _cloudStill(gen) {
    return gen === this._cloudSavesGen && this._isCloudSavesOpen();
  },

  async _loadCloudSaves() {
    const app = this.controller;
    const list = this.el('cloudSavesList');
    const gen = this._cloudSavesGen;
    const seq = (this._cloudListSeq = (this._cloudListSeq || 0) + 1);
    list.textContent = '';
    list.appendChild(_uiEl('div', 'cloud-saves-empty', '加载中…'));
    const [r, copies] = await Promise.all([
      Promise.resolve().then(() => app.listCloudSaves()).catch(() => ({ ok: false, reason: 'UNKNOWN' })),
      Promise.resolve().then(() => app.listLocalSaveCopies()).catch(() => []),
    ]);
    if (!this._cloudStill(gen) || seq !== this._cloudListSeq) return;
    list.textContent = '';
    this._cloudSaves = r && r.ok ? r.saves : [];
    if (!r || !r.ok) {
      list.appendChild(_uiEl('div', 'cloud-saves-empty error', this._cloudReasonText(r && r.reason, r && r.httpStatus, r && r.message)));
      return;
    }
    if (r.saves.length === 0) {
      list.appendChild(_uiEl('div', 'cloud-saves-empty', '云端暂无存档，先点击「同步当前存档至云端」'));
      return;
    }
    const local = new Set(Array.isArray(copies) ? copies : []);
    for (const s of r.saves) list.appendChild(this._buildCloudSaveRow(s, local.has(s.name), gen));
  },

  _buildCloudSaveRow(s, hasCopy, gen) {
    const app = this.controller;
    const row = _uiEl('div', 'cloud-save-row');
    row.setAttribute('data-name', s.name);
    const info = _uiEl('div', 'cloud-save-info');
    info.appendChild(_uiEl('div', 'cloud-save-name', s.name));
    info.appendChild(_uiEl('div', 'cloud-save-meta', `${formatRelativeTime(s.updatedAt)} · ${formatCloudSize(s.size)}`));
    const actions = _uiEl('div', 'cloud-save-actions');
    const name = s.name;
    const failed = (r) => this._notifyCloudFailure(r);
    const buttons = [
      ['查看', '查看中…', async () => {
        const r = await app.fetchCloudSave(name);
        if (!this._cloudStill(gen)) return;
        if (r.ok) this.openMobileSaveViewer(name, r.data);
        else failed(r);
      }],
      ...(hasCopy ? [
        ['打开', null, async () => {
          const r = await app.readLocalSaveCopy(name);
          if (!this._cloudStill(gen)) return;
          if (r.ok) this.openMobileSaveViewer(name, r.data);
          else this.notify('本地副本读取失败', { duration: CLOUD_NOTICE_MS });
        }],
        ['删除本地', null, async () => {
          const yes = await this.confirm({ title: '删除本地副本', body: `删除本地副本「${name}」？云端存档不受影响。`, okText: '删除', danger: true });
          if (!yes || !this._cloudStill(gen)) return;
          const r = await app.deleteLocalSaveCopy(name);
          if (!this._cloudStill(gen)) return;
          if (!r.ok) {
            this.notify('删除本地副本失败', { duration: CLOUD_NOTICE_MS });
            return;
          }
          this.notify(`已删除本地副本「${name}」`);
          this._loadCloudSaves();
        }],
      ] : [
        ['下载', '下载中…', async () => {
          const r = await app.downloadCloudSaveCopy(name);
          if (!this._cloudStill(gen)) return;
          if (!r.ok) {
            failed(r);
            return;
          }
          this.notify(`「${name}」已下载到只读目录`);
          this._loadCloudSaves();
        }],
      ]),
      ['拉取', '拉取中…', async () => {
        const r = await app.downloadCloudSave(name);
        if (!this._cloudStill(gen)) return;
        if (r.ok) this.notify(`「${name}」已拉取到本地`, { duration: CLOUD_NOTICE_MS });
        else failed(r);
      }],
      ['删除', '删除中…', async (relabel) => {
        const yes = await this.confirm({ title: '删除云端存档', body: `确定删除云端存档「${name}」？此操作不可撤销。`, okText: '删除', danger: true });
        if (!yes || !this._cloudStill(gen)) return;
        relabel();
        const r = await app.deleteCloudSave(name);
        if (!this._cloudStill(gen)) return;
        if (!r.ok) {
          failed(r);
          return;
        }
        this.notify(`已删除云端存档「${name}」`);
        this._loadCloudSaves();
      }, { danger: true, asks: true }],
    ];
    for (const [label, running, run, opts = {}] of buttons) {
      const b = this._mkSettingsBtn(label);
      if (opts.danger) b.classList.add('danger');
      b.setAttribute('data-action', label);
      _listen(b, 'click', () => this._cloudAction(b, label, running, run, opts.asks === true));
      actions.appendChild(b);
    }
    row.appendChild(info);
    row.appendChild(actions);
    return row;
  },

  // 行内按钮：进行中不可用并换上进行中的字样，结束后复原。先问一句的操作在确认之后才换字样（run 收到 relabel）。
  async _cloudAction(button, label, running, run, asks) {
    if (button.disabled) return;
    button.disabled = true;
    const relabel = () => {
      if (running) button.textContent = running;
    };
    if (!asks) relabel();
    try {
      await run(relabel);
    } catch (err) {
      Logger.error('[云端存档] 界面操作出错:', err);
    } finally {
      button.textContent = label;
      button.disabled = false;
    }
  },

  async _pullAllCloudSaves(button) {
    const count = Array.isArray(this._cloudSaves) ? this._cloudSaves.length : 0;
    if (count === 0 || button.disabled) return;
    const gen = this._cloudSavesGen;
    const yes = await this.confirm({
      title: '全部拉取', body: `将拉取 ${count} 个云端存档，同名本地存档会被覆盖。是否继续？`, okText: '继续',
    });
    if (!yes || !this._cloudStill(gen)) return;
    button.disabled = true;
    button.textContent = '拉取中…';
    let r;
    try {
      r = await this.controller.downloadAllCloudSaves();
    } catch (err) {
      r = { ok: false, reason: 'UNKNOWN' };
    } finally {
      button.disabled = false;
      button.textContent = '全部拉取';
    }
    if (!this._cloudStill(gen)) return;
    if (!r || !r.ok) {
      this._notifyCloudFailure(r);
      return;
    }
    const text = r.failed > 0 ? `已拉取 ${r.total - r.failed} 个，${r.failed} 个失败` : `已拉取 ${r.total} 个云端存档`;
    this.notify(text, { duration: CLOUD_PULL_ALL_NOTICE_MS });
    this._loadCloudSaves();
  },

  // ----- 只读查看窗：共用的只读图画布（GraphViewer）画载荷的图，图片节点只画占位，带分隔标记与核心等级

  _isMobileViewerOpen() {
    return _shown(this.el('mobileSaveViewer'));
  },

  openMobileSaveViewer(name, data) {
    const overlay = this.el('mobileSaveViewer');
    if (!overlay) return;
    this._destroyMobileViewer();
    const d = data && typeof data === 'object' ? data : {};
    const nodes = Array.isArray(d.nodes) ? d.nodes : [];
    const connections = Array.isArray(d.connections) ? d.connections : [];
    const canvas = this.el('mobileSaveViewerCanvas');
    const reset = this.el('mobileSaveViewerReset');
    const placeholder = this.el('mobileSaveViewerPlaceholder');
    this.el('mobileSaveViewerTitle').textContent = typeof name === 'string' && name !== '' ? name : '云端存档';
    this.el('mobileSaveViewerStat').textContent = `${nodes.length} 节点 · ${connections.length} 连线 · 只读`;
    placeholder.textContent = '加载中…';
    placeholder.style.display = '';
    if (!this._mobileViewerBound) {
      this._mobileViewerBound = true;
      _listen(this.el('mobileSaveViewerClose'), 'click', () => this.closeMobileSaveViewer());
      _listen(reset, 'click', () => {
        if (this._mobileViewer) this._mobileViewer.fit();
      });
    }
    overlay.style.display = 'flex';
    this._optional('_hideTooltip');
    if (!this._mobileViewerKeys) {
      // 窗口的捕获阶段最先拿到：Esc 只关查看窗，底下的云端存档对话框与设置面板都看不到它
      this._mobileViewerKeys = (e) => {
        if (e.key !== 'Escape' || !this._isMobileViewerOpen()) return;
        e.preventDefault();
        e.stopPropagation();
        e.stopImmediatePropagation();
        this.closeMobileSaveViewer();
      };
      window.addEventListener('keydown', this._mobileViewerKeys, true);
    }
    if (nodes.length === 0) {
      canvas.style.display = 'none';
      reset.style.display = 'none';
      placeholder.textContent = '空存档';
      return;
    }
    canvas.style.display = '';
    reset.style.display = '';
    // 布局尺寸：刚显示时对话框还在缩放着滑入，屏幕上的矩形比它最后的大小小一点
    const wrap = this.el('mobileSaveViewerWrap');
    const w = Math.max(1, Math.floor(wrap.clientWidth));
    const h = Math.max(1, Math.floor(wrap.clientHeight));
    canvas.width = w;
    canvas.height = h;
    canvas.style.width = `${w}px`;
    canvas.style.height = `${h}px`;
    const c = this.controller;
    this._mobileViewer = new GraphViewer(canvas, { nodes, connections }, {
      separators: true,
      coreLevels: true,
      fitImages: false,
      view: this.viewState,
      nodeStyle: typeof NODE_STYLES !== 'undefined' && NODE_STYLES.includes(c.nodeStyle) ? c.nodeStyle : 'vortex',
    });
    placeholder.style.display = 'none';
  },

  _destroyMobileViewer() {
    if (this._mobileViewer) this._mobileViewer.destroy();
    this._mobileViewer = null;
  },

  closeMobileSaveViewer() {
    this._destroyMobileViewer();
    const overlay = this.el('mobileSaveViewer');
    if (overlay && overlay.style) overlay.style.display = 'none';
    if (this._mobileViewerKeys && _hasDom()) window.removeEventListener('keydown', this._mobileViewerKeys, true);
    this._mobileViewerKeys = null;
  },
};

Object.assign(UIManager.prototype, UIStorageScreens);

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
// 云端服务的失败原因 → 给用户看的文字（账户、登录、设备、云端存档、云端蓝图共用）
// ===========================================================================

const BACKEND_REASON_TEXTS = Object.freeze({
  UNAUTHORIZED: '登录已失效，请重新登录',
  'not-found': '云端暂无数据',
  RATE_LIMITED: '请求过于频繁，稍后再试',
  QUOTA_EXCEEDED: '云端存档数量已达上限（42），请先删除部分存档',
  PAYLOAD_TOO_LARGE: '存档过大，超过 10 MB 无法同步',
  INVALID_DATA: '存档名不合法或数据损坏',
  WRITE_FAILED: '本地写入失败，请检查磁盘空间',
  INVALID_EMAIL: '请输入有效的邮箱地址',
  WEAK_PASSWORD: '密码至少 6 位',
  EMAIL_TAKEN: '该邮箱已注册，请直接登录',
  BAD_CREDENTIALS: '账号或密码错误',
  NEED_LOGIN: '请先登录账号',
  TOO_LARGE: '云端服务的回答超过 16 MiB 上限，已停止读取',
  TOO_DEEP: '云端服务的回答嵌套过深（超过 64 层）',
  CODE_REQUIRED: '请先获取并填写邮箱验证码',
  CODE_INVALID: '验证码不正确或已失效',
  CODE_EXPIRED: '验证码已过期，请重新获取',
  CODE_NOT_VERIFIED: '请先完成邮箱验证',
  MAIL_FAILED: '验证码发送失败，请稍后重试',
  POW_REQUIRED: '请重新完成安全验证',
  POW_INVALID: '安全验证未通过，请重试',
  POW_EXPIRED: '安全验证已失效，请重试',
  POW_REPLAY: '该验证已被使用，请重试',
  POW_DISABLED: '',
  BUSY: '操作进行中，请稍候',
  NOT_FOUND: '该设备不存在或已被撤销',
});

const UIBackendReasons = {
  // 失败代码（BackendClient 的 error 或页面的 kebab-case 原因）与 HTTP 状态 → 文字；规则按顺序试。
  _backendReasonText(reason, httpStatus, message) {
    const failure = { error: typeof reason === 'string' ? reason : '', httpStatus, message };
    return userFailureText(failure, '未知原因', BACKEND_REASON_TEXTS);
  },
};

Object.assign(UIManager.prototype, UIBackendReasons);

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

// ===========================================================================
// 设置面板的"账户"组：登录状态、积分中心、我的设备、云端存档、退出与注销；登录 / 注册框（先做一次
// 看不见的工作量证明再要验证码）、注销框；"关于"组的法律条款与意见反馈；蓝图库的账户按钮。
// 账户只经控制器的账户门面读写；服务给的文字（昵称、邮箱、设备、明细备注、服务的消息）一律按文本放进页面。
// ===========================================================================

const AUTH_FIELD_IDS = Object.freeze(['accountAuthIdentifier', 'accountAuthCode', 'accountAuthPassword', 'accountAuthConfirm',
  'accountAuthNickname']);
// 只是预先检查，服务说了算
const AUTH_EMAIL_RE = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;
const AUTH_DOC_PATHS = Object.freeze({ terms: '/terms', privacy: '/privacy', beta: '/beta' });
const AUTH_EMAIL_PLACEHOLDER = 'name@example.com';
const AUTH_CODE_COOLDOWN_DEFAULT = 60;
const AUTH_CODE_COOLDOWN_MAX = 600;
const POW_TIMEOUT_MS = 10000;
const CREDITS_LOG_PAGE = 16;
const CREDITS_CHART_H = 120;
const CREDITS_BAR_AREA_H = 100;
const CREDITS_BAR_BASE_Y = 104;
const CREDITS_COLORS = Object.freeze({ translate: '#4a90d9', chat: '#7ec97e', label: '#888' });
const FEEDBACK_MAX_CHARS = 2000;

// 法律文件的地址：云端服务的地址去掉末尾的斜杠，接上文件的路径（不认识的键是 "/"）；没有地址时是空文本。
function authDocUrl(key) {
  let base = '';
  try {
    base = typeof BackendClient !== 'undefined' && BackendClient ? BackendClient.getBaseUrl() : SERVICE_ORIGINS.cloud;
  } catch (_) { /* 当作没有地址 */ }
  const root = String(base || '').trim().replace(/\/+$/, '');
  if (root === '') return '';
  return root + (Object.prototype.hasOwnProperty.call(AUTH_DOC_PATHS, key) ? AUTH_DOC_PATHS[key] : '/');
}

// 邮箱打码："@" 前面只留第一个字，接 "**"；"@" 在开头或没有 "@" 时原样。
function maskIdentifier(value) {
  const text = String(value ?? '');
  const at = text.indexOf('@');
  if (at < 1) return text;
  return Array.from(text.slice(0, at))[0] + '**' + text.slice(at);
}

const _acLocalDate = (d) => `${d.getFullYear()}-${_pad2(d.getMonth() + 1)}-${_pad2(d.getDate())}`;
const _acLocalMonth = (d) => `${d.getFullYear()}-${_pad2(d.getMonth() + 1)}`;

// 相对时间；无效或不是正数时为空文本。now：现在的毫秒数。
function relTime(ms, now = Date.now()) {
  const t = Number(ms);
  if (!Number.isFinite(t) || t <= 0) return '';
  const diff = now - t;
  if (diff < 60000) return '刚刚';
  if (diff < 3600000) return Math.floor(diff / 60000) + ' 分钟前';
  if (diff < 86400000) return Math.floor(diff / 3600000) + ' 小时前';
  if (diff < 2592000000) return Math.floor(diff / 86400000) + ' 天前';
  return _acLocalDate(new Date(t));
}

// 设备的 user agent 化简成一个名字，第一条命中的算（不分大小写）
function simplifyUA(ua) {
  const s = String(ua ?? '').toLowerCase();
  if (s === '') return '未知设备';
  if (/iphone|ipad|ipod/.test(s)) return 'iPhone / iPad';
  if (s.includes('android')) return 'Android';
  if (s.includes('windows')) return 'Windows';
  if (/mac os x|macintosh|macos/.test(s)) return 'macOS';
  if (s.includes('linux')) return 'Linux';
  return '未知设备';
}

// 验证码按钮的冷却秒数：给的整秒数；没给、不是数、不是正数时 60；最多 600。
function authCooldownSeconds(value) {
  const n = Math.floor(Number(value));
  if (!Number.isFinite(n) || n <= 0) return AUTH_CODE_COOLDOWN_DEFAULT;
  return Math.min(n, AUTH_CODE_COOLDOWN_MAX);
}

// 验证码框只留数字，最多 6 位
const authCodeDigits = (value) => String(value ?? '').replace(/\D+/g, '').slice(0, 6);

// 提交前的检查，按顺序第一条不过的文字；都过了是空文本。
function authSubmitProblem({ mode, agreed, email, password, confirm, code }) {
  const register = mode === 'register';
  if (register && !agreed) return '请先勾选同意《用户协议》与《隐私政策》';
  const e = String(email ?? '').trim();
  if (e === '') return '请输入邮箱';
  if (!AUTH_EMAIL_RE.test(e)) return '请输入有效的邮箱地址';
  const p = String(password ?? '');
  if (p === '') return '请输入密码';
  if (register) {
    if (p.length < 6) return '密码至少 6 位';
    if (String(confirm ?? '') !== p) return '两次输入的密码不一致';
    if (String(code ?? '').trim() === '') return '请先获取并填写验证码';
  }
  return '';
}

// 注销确认：去掉首尾空白后与账户邮箱相同（不分大小写）
function deleteEmailMatches(typed, email) {
  const want = String(email ?? '').trim().toLowerCase();
  return want !== '' && String(typed ?? '').trim().toLowerCase() === want;
}

// 图表纵轴的"整"上限：1、2、5、10 乘 10 的幂里不小于它的最小一个；不是正数时为 1。
function niceCeil(value) {
  const v = Number(value);
  if (!Number.isFinite(v) || v <= 0) return 1;
  let p = Math.pow(10, Math.floor(Math.log10(v)));
  if (p * 10 <= v) p *= 10;
  for (const m of [1, 2, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

// 金额：绝对值不小于 0.01 时两位小数；更小的有成本单位时用它除以换算比例、四位小数（短文本不显示成 0.00）。
function fmtCredits(v, cu, scale = 1000) {
  const n = Number(v) || 0;
  if (Math.abs(n) >= 0.01) return n.toFixed(2);
  const u = Number(cu);
  const s = Number(scale) > 0 ? Number(scale) : 1000;
  if (Number.isFinite(u) && u !== 0) return (u / s).toFixed(4);
  return n.toFixed(2);
}

// 明细时间 "MM-DD HH:mm"（本地时间）
function fmtCreditTime(ts) {
  const t = Number(ts);
  if (!Number.isFinite(t) || t <= 0) return '';
  const d = new Date(t);
  return `${_pad2(d.getMonth() + 1)}-${_pad2(d.getDate())} ${_pad2(d.getHours())}:${_pad2(d.getMinutes())}`;
}

const _amountOf = (a) => ({
  cu: a && Number.isFinite(Number(a.cost_unit)) ? Number(a.cost_unit) : 0,
  credits: a && Number.isFinite(Number(a.credits)) ? Number(a.credits) : 0,
});

// 用量图的几何：每天一格，柱宽是格宽的 60%（2 到 18 px）居中；翻译在下、对话在上；纵轴上限是最大日合计的整数。
// 标签：最多 2 天时只标第一天，否则第一天、中间一天、最后一天。
function creditsChartLayout(items, width) {
  const w = Math.max(120, Number(width) > 0 ? Number(width) : 320);
  const days = (Array.isArray(items) ? items : []).map((it) => {
    const by = it && it.by_category ? it.by_category : {};
    const t = _amountOf(by.translate);
    const c = _amountOf(by.chat);
    return { date: String((it && it.date) || ''), translate: t, chat: c, total: t.cu + c.cu };
  });
  const top = niceCeil(Math.max(0, ...days.map((d) => d.total)));
  const n = days.length;
  const slot = n > 0 ? w / n : 0;
  const barW = Math.min(18, Math.max(2, slot * 0.6));
  const bars = days.map((d, i) => {
    if (d.total <= 0) return null;
    const tH = (d.translate.cu / top) * CREDITS_BAR_AREA_H;
    const cH = (d.chat.cu / top) * CREDITS_BAR_AREA_H;
    return { i, x: i * slot + (slot - barW) / 2, w: barW, tH, cH, top: CREDITS_BAR_BASE_Y - tH - cH };
  });
  let labels = [];
  if (n > 0 && n <= 2) labels = [{ i: 0, align: 'left' }];
  else if (n > 2) labels = [{ i: 0, align: 'left' }, { i: Math.floor((n - 1) / 2), align: 'center' }, { i: n - 1, align: 'right' }];
  labels = labels.map((l) => ({ ...l, text: days[l.i].date.slice(5) }));
  return { width: w, height: CREDITS_CHART_H, slot, barW, top, days, bars, labels, hasUse: days.some((d) => d.total > 0) };
}

// 月份选择：从本地的这个月往回到注册那个月（含），新的在前；没有注册月份时只有这个月。
function creditsMonthOptions(signupMonth, now = new Date()) {
  const out = [_acLocalMonth(now)];
  const m = /^(\d{4})-(\d{2})$/.exec(String(signupMonth ?? ''));
  if (!m) return out;
  const first = Number(m[1]) * 12 + Number(m[2]) - 1;
  let at = now.getFullYear() * 12 + now.getMonth() - 1;
  while (at >= first && out.length < 1200) {
    out.push(`${Math.floor(at / 12)}-${_pad2((at % 12) + 1)}`);
    at -= 1;
  }
  return out;
}

// 反馈被限流时还要等的整分钟数（向上取整，至少 1）
const feedbackWaitMinutes = (ms) => Math.max(1, Math.ceil((Number(ms) || 0) / 60000));

function escHtml(s) {
  return String(s ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

const _byId = (id) => (_hasDom() && typeof document.getElementById === 'function' ? document.getElementById(id) : null);

// 一个元素，带类名与文本；attrs 里的键按属性设
function _acEl(tag, className, text, attrs) {
  const node = _uiEl(tag, className, text);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
  return node;
}

// 设置面板里的一行：标签、若干说明、右边的按钮
function _acRow(label, hints, controls, className = '') {
  const row = _acEl('div', 'settings-row' + (className ? ' ' + className : ''));
  const info = _acEl('div', 'settings-row-info');
  info.appendChild(_acEl('div', 'settings-label', label));
  for (const h of hints || []) if (h) info.appendChild(_acEl('div', 'settings-hint', h));
  row.appendChild(info);
  if (controls && controls.length) {
    const box = _acEl('div', 'settings-row-control');
    for (const c of controls) box.appendChild(c);
    row.appendChild(box);
  }
  return row;
}

const _failText = (ui, r) => ui._backendReasonText(r && r.reason, r && r.httpStatus, r && r.message);

const UIAccount = {
  _maskIdentifier: maskIdentifier,
  _relTime: (ms) => relTime(ms),
  _simplifyUA: simplifyUA,
  _escHtml: escHtml,

  // ----- 设置里的"账户"组

  _renderBackendGroup(body) {
    if (!body || !_hasDom()) return null;
    const c = this.controller;
    const wrap = _acEl('div', 'backend-group');
    body.appendChild(wrap);
    const account = c && typeof c.getAccount === 'function' ? c.getAccount() : null;
    if (!account) {
      const reg = this._mkSettingsBtn('注册新账号');
      const login = this._mkSettingsBtn('登录已有账号');
      reg.classList.add('aa-register');
      login.classList.add('aa-login');
      _listen(reg, 'click', () => this.openAccountAuthModal('register'));
      _listen(login, 'click', () => this.openAccountAuthModal('login'));
      wrap.appendChild(_acRow('未登录', ['注册账号后可跨设备同步存档、发布蓝图'], [reg, login], 'aa-signed-out'));
      return wrap;
    }
    wrap.appendChild(_acRow('已登录', ['邮箱: ' + maskIdentifier(account.email), account.nickname ? '昵称: ' + account.nickname : ''], [],
      'aa-signed-in'));
    wrap.appendChild(this._buildCreditsSection());
    wrap.appendChild(this._buildDevicesSection(account));
    this._buildCloudSavesBlock(wrap);
    wrap.appendChild(_acEl('div', 'aa-divider'));
    const logout = this._mkSettingsBtn('退出登录');
    const del = this._mkSettingsBtn('注销账号');
    logout.classList.add('aa-logout');
    del.classList.add('aa-delete', 'danger');
    _listen(logout, 'click', () => this._doLogout(logout));
    _listen(del, 'click', () => this.openAccountDeleteModal());
    const actions = _acEl('div', 'aa-actions');
    actions.append(logout, del);
    wrap.appendChild(actions);
    return wrap;
  },

  // 云端存档的两个按钮开始存档部分的流程（界面的 syncCurrentSaveToCloud 带提示；只有控制器的 syncUploadToCloud
  // 时直接调它）；那部分还没装上时按钮不可用
  _buildCloudSavesBlock(wrap) {
    const c = this.controller;
    const title = this._buildSectionTitle('云端存档');
    title.classList.add('cloud-saves-sec');
    wrap.appendChild(title);
    const upload = typeof this.syncCurrentSaveToCloud === 'function' ? (btn) => this.syncCurrentSaveToCloud(btn)
      : c && typeof c.syncUploadToCloud === 'function' ? () => c.syncUploadToCloud() : null;
    const browse = typeof this.openCloudSavesModal === 'function' ? () => this.openCloudSavesModal() : null;
    const buttons = [['同步当前存档至云端', upload, 'aa-cloud-upload'], ['查看云端存档', browse, 'aa-cloud-browse']].map(([text, run, cls]) => {
      const btn = this._mkSettingsBtn(text, !run);
      btn.classList.add(cls);
      if (run) {
        _listen(btn, 'click', () => {
          Promise.resolve().then(() => run(btn)).catch((err) => Logger.warn(`[账户] ${text}失败:`, err));
        });
      }
      return btn;
    });
    const last = this.controller.getBackendConfig().lastSyncAt;
    const when = last > 0 ? `${_acLocalDate(new Date(last))} ${_pad2(new Date(last).getHours())}:${_pad2(new Date(last).getMinutes())}` : '从未同步';
    wrap.appendChild(_acRow('同步', [], buttons, 'cloud-saves-sec'));
    wrap.appendChild(_acRow('上次同步', [when], [], 'cloud-saves-sec aa-last-sync'));
  },

  async _doLogout(btn) {
    const yes = await this.confirm({ title: '退出登录', body: '退出登录后将无法再同步，本地图数据保留。是否继续？', okText: '退出', danger: true });
    if (!yes) return;
    btn.textContent = '退出中…';
    btn.disabled = true;
    let r;
    try {
      r = await this.controller.logoutAccount();
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    }
    // 正常情况下组已随 settings:changed 画成未登录，这颗按钮不在页面上了
    if (!btn.isConnected) return;
    btn.textContent = '退出登录';
    btn.disabled = false;
    if (r && r.reason === 'BUSY') this.notify('操作进行中，请稍候', { duration: 2000 });
    else this.notify('已退出登录', { duration: 2000 });
  },

  // ----- 我的设备

  _buildDevicesSection(account) {
    if (account.uid !== this._devicesCacheUid) {
      this._devicesCache = null;
      this._devicesCacheUid = account.uid;
      this._devicesExpanded = false;
    }
    const sec = _acEl('div', 'aa-devices');
    const toggle = _acEl('button', 'aa-device-toggle');
    toggle.type = 'button';
    const list = _acEl('div', 'aa-device-list');
    const label = () => (this._devicesExpanded ? '▾ ' : '▸ ') + '我的设备' + (Array.isArray(this._devicesCache) ? ` (${this._devicesCache.length})` : '');
    const sync = () => {
      toggle.textContent = label();
      list.style.display = this._devicesExpanded ? '' : 'none';
    };
    _listen(toggle, 'click', () => {
      this._devicesExpanded = !this._devicesExpanded;
      sync();
      if (this._devicesExpanded) this._loadDevices(list, toggle, label);
    });
    sec.append(toggle, list);
    sync();
    // 开着重画时再读一次，数据总是新的
    if (this._devicesExpanded) this._loadDevices(list, toggle, label);
    return sec;
  },

  async _loadDevices(list, toggle, label) {
    list.textContent = '';
    list.appendChild(_acEl('div', 'settings-hint aa-device-loading', '加载中…'));
    let r;
    try {
      r = await this.controller.listMyDevices();
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    }
    if (!list.isConnected) return;
    list.textContent = '';
    if (!r || r.ok !== true) {
      list.appendChild(_acEl('div', 'settings-hint aa-device-error', _failText(this, r)));
      return;
    }
    this._devicesCache = r.devices.slice();
    toggle.textContent = label();
    if (r.devices.length === 0) {
      list.appendChild(_acEl('div', 'settings-hint', '暂无设备记录'));
      return;
    }
    for (const d of r.devices) list.appendChild(this._buildDeviceRow(d || {}));
  },

  _buildDeviceRow(d) {
    const row = _acEl('div', 'aa-device' + (d.current ? ' current' : ''));
    const info = _acEl('div', 'aa-device-info');
    const head = _acEl('div', 'aa-device-head');
    head.appendChild(_acEl('span', 'aa-device-name', typeof d.name === 'string' && d.name.trim() ? d.name.trim() : simplifyUA(d.ua)));
    head.appendChild(_acEl('span', d.current ? 'aa-device-tag current' : 'aa-device-tag', d.current ? '当前设备' : '其他设备'));
    info.appendChild(head);
    const when = relTime(Number(d.lastUsedAt) > 0 ? d.lastUsedAt : d.createdAt);
    info.appendChild(_acEl('div', 'settings-hint aa-device-meta', (when ? when + ' · ' : '') + simplifyUA(d.ua)));
    row.appendChild(info);
    if (!d.current) {
      const btn = this._mkSettingsBtn('撤销');
      btn.classList.add('aa-revoke');
      btn.setAttribute('data-device', String(d.id ?? ''));
      _listen(btn, 'click', () => this._doRevokeDevice(d.id, btn));
      row.appendChild(btn);
    }
    return row;
  },

  async _doRevokeDevice(id, btn) {
    const yes = await this.confirm({ title: '撤销设备', body: '撤销该设备的登录？该设备将需要重新登录。', okText: '撤销', danger: true });
    if (!yes) return;
    btn.textContent = '撤销中…';
    btn.disabled = true;
    let r;
    try {
      r = await this.controller.revokeDevice(id);
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    }
    if (!r || r.ok !== true) {
      btn.textContent = '撤销';
      btn.disabled = false;
      this.notify(_failText(this, r), { duration: 2500 });
      return;
    }
    this.notify('已撤销该设备', { duration: 2000 });
  },

  // ----- 登录 / 注册框

  _ensureAccountAuthModal() {
    let overlay = _byId('accountAuthModal');
    if (overlay) return overlay;
    const mk = (tag, props, parent) => this._makeEl(tag, props, parent);
    overlay = mk('div', { id: 'accountAuthModal', className: 'modal-overlay' }, document.body);
    overlay.style.display = 'none';
    const box = mk('div', { className: 'modal-content account-auth-content', role: 'dialog' }, overlay);
    const head = mk('div', { className: 'modal-head' }, box);
    mk('span', { id: 'accountAuthTitle', className: 'modal-title', text: '登录账号' }, head);
    mk('button', { id: 'accountAuthClose', className: 'modal-x', type: 'button', text: '✕' }, head);
    const body = mk('div', { className: 'modal-body aa-form' }, box);
    const field = (id, label, parent = body) => {
      const f = mk('div', { className: 'aa-field', ...(id ? { id } : {}) }, parent);
      mk('label', { className: 'aa-label', text: label }, f);
      return f;
    };
    const input = (parent, props) => mk('input', { className: 'aa-input', spellcheck: 'false', ...props }, parent);
    input(field(null, '邮箱'), { id: 'accountAuthIdentifier', type: 'text', placeholder: AUTH_EMAIL_PLACEHOLDER, autocomplete: 'username' });
    const codeWrap = mk('div', { className: 'aa-code-wrap' }, field('accountAuthCodeField', '邮箱验证码'));
    input(codeWrap, { id: 'accountAuthCode', type: 'text', inputmode: 'numeric', maxlength: '6', placeholder: '6 位验证码', autocomplete: 'one-time-code' });
    mk('button', { id: 'accountAuthSendCode', className: 'aa-send-code', type: 'button', text: '获取验证码' }, codeWrap);
    input(field(null, '密码'), { id: 'accountAuthPassword', type: 'password', placeholder: '至少 6 位', autocomplete: 'current-password' });
    input(field('accountAuthConfirmField', '确认密码'), { id: 'accountAuthConfirm', type: 'password', placeholder: '再输一次', autocomplete: 'new-password' });
    input(field('accountAuthNicknameField', '昵称（可选）'), { id: 'accountAuthNickname', type: 'text', maxlength: '32', placeholder: '留空则不设置', autocomplete: 'nickname' });
    mk('div', { id: 'accountAuthHint', className: 'aa-hint' }, body);
    const agree = mk('div', { id: 'accountAuthAgreeField', className: 'aa-agree' }, body);
    const agreeLabel = mk('label', { className: 'aa-agree-label' }, agree);
    mk('input', { id: 'accountAuthAgree', type: 'checkbox' }, agreeLabel);
    mk('span', { text: '我已阅读并同意' }, agreeLabel);
    mk('a', { className: 'aa-agree-link', href: '#', 'data-doc': 'terms', text: '《用户协议》' }, agreeLabel);
    mk('span', { text: '与' }, agreeLabel);
    mk('a', { className: 'aa-agree-link', href: '#', 'data-doc': 'privacy', text: '《隐私政策》' }, agreeLabel);
    const actions = mk('div', { className: 'modal-actions' }, box);
    mk('button', { id: 'accountAuthCancel', className: 'btn ghost', type: 'button', text: '取消' }, actions);
    mk('button', { id: 'accountAuthOk', className: 'btn primary', type: 'button', text: '登录' }, actions);
    return overlay;
  },

  // 监听只挂一次
  _bindAccountAuthModal(overlay) {
    if (this._authModalBound) return;
    this._authModalBound = true;
    const close = () => this.closeAccountAuthModal();
    _listen(_byId('accountAuthClose'), 'click', close);
    _listen(_byId('accountAuthCancel'), 'click', close);
    this._bindOverlayClose(overlay, close);
    _listen(_byId('accountAuthOk'), 'click', () => this._doAccountAuthSubmit());
    for (const id of AUTH_FIELD_IDS) {
      _listen(_byId(id), 'keydown', (e) => {
        if (e.isComposing || e.keyCode === 229 || e.key !== 'Enter') return;
        e.preventDefault();
        this._doAccountAuthSubmit();
      });
    }
    _listen(_byId('accountAuthSendCode'), 'click', () => this._doSendVerifyCode());
    // 协议链接在系统浏览器里打开，不勾选框；点框或它的文字才勾选
    for (const link of overlay.querySelectorAll('.aa-agree-link')) {
      _listen(link, 'click', (e) => {
        e.preventDefault();
        e.stopPropagation();
        this._openAuthDoc(link.getAttribute('data-doc'));
      });
    }
    const code = _byId('accountAuthCode');
    _listen(code, 'input', () => {
      const kept = authCodeDigits(code.value);
      if (kept !== code.value) code.value = kept;
    });
    // 换了邮箱：清掉验证码、结束冷却，给一个地址要的码绝不会用在另一个地址上
    _listen(_byId('accountAuthIdentifier'), 'input', () => {
      code.value = '';
      this._resetAuthCodeCooldown();
    });
  },

  openAccountAuthModal(mode) {
    if (!_hasDom() || typeof document.createElement !== 'function') return;
    const overlay = this._ensureAccountAuthModal();
    this._bindAccountAuthModal(overlay);
    this._authMode = mode === 'register' ? 'register' : 'login';
    const register = this._authMode === 'register';
    _byId('accountAuthTitle').textContent = register ? '注册新账号' : '登录账号';
    const ok = _byId('accountAuthOk');
    ok.textContent = register ? '注册' : '登录';
    ok.disabled = false;
    for (const id of AUTH_FIELD_IDS) {
      const el = _byId(id);
      el.value = '';
      el.classList.remove('invalid');
    }
    for (const id of ['accountAuthCodeField', 'accountAuthConfirmField', 'accountAuthNicknameField', 'accountAuthAgreeField']) {
      _byId(id).style.display = register ? '' : 'none';
    }
    _byId('accountAuthAgree').checked = false;
    this._resetAuthCodeCooldown();
    _byId('accountAuthPassword').setAttribute('autocomplete', register ? 'new-password' : 'current-password');
    this._authHint('');
    overlay.style.display = 'flex';
    if (!this._authEsc) {
      this._authEsc = this._escListener(() => this.closeAccountAuthModal());
      document.addEventListener('keydown', this._authEsc, true);
    }
    _byId('accountAuthIdentifier').focus();
  },

  closeAccountAuthModal() {
    this._resetAuthCodeCooldown();
    const overlay = _byId('accountAuthModal');
    if (overlay) overlay.style.display = 'none';
    if (this._authEsc && _hasDom()) document.removeEventListener('keydown', this._authEsc, true);
    this._authEsc = null;
  },

  _authHint(text) {
    const el = _byId('accountAuthHint');
    if (el) el.textContent = String(text ?? '');
  },

  _openAuthDoc(key) {
    const url = authDocUrl(key);
    if (!url) {
      this._showToast('获取链接失败，请稍后再试');
      return;
    }
    const c = this.controller;
    if (c && typeof c.openExternalUrl === 'function') {
      Promise.resolve().then(() => c.openExternalUrl(url)).catch((err) => Logger.warn('[账户] 打开链接失败:', err));
    }
  },

  // 看不见的 ALTCHA 小部件去服务那里取题、在后台 worker 里解；答案（Base64）或 null（失败、过期、10 秒没解完）。
  _solvePow() {
    // 小部件的脚本在首帧之后才载入：先等它定义好元素
    return whenLateScripts().then(() => this._solveLoadedPow());
  },

  _solveLoadedPow() {
    const widget = _byId('powWidget');
    if (!widget || typeof widget.verify !== 'function') return Promise.resolve(null);
    return new Promise((resolve) => {
      let done = false;
      let timer = null;
      const onVerified = (e) => finish(e && e.detail && typeof e.detail.payload === 'string' ? e.detail.payload : null);
      const onState = (e) => {
        const state = e && e.detail ? e.detail.state : '';
        if (state === 'error' || state === 'expired') finish(null);
      };
      const finish = (payload) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        widget.removeEventListener('verified', onVerified);
        widget.removeEventListener('statechange', onState);
        resolve(payload);
      };
      timer = setTimeout(() => finish(null), POW_TIMEOUT_MS);
      widget.addEventListener('verified', onVerified);
      widget.addEventListener('statechange', onState);
      try {
        const challenge = String(BackendClient.getBaseUrl() || '').replace(/\/+$/, '') + '/api/v1/auth/pow/challenge';
        widget.setAttribute('challenge', challenge);
        if (typeof widget.configure === 'function') widget.configure({ challenge });
        if (typeof widget.reset === 'function') widget.reset();
        Promise.resolve(widget.verify()).catch(() => finish(null));
      } catch (err) {
        Logger.warn('[账户] 安全验证启动失败:', err);
        finish(null);
      }
    });
  },

  async _doSendVerifyCode() {
    const emailEl = _byId('accountAuthIdentifier');
    const btn = _byId('accountAuthSendCode');
    if (!emailEl || !btn) return;
    const email = emailEl.value.trim();
    const problem = email === '' ? '请输入邮箱' : AUTH_EMAIL_RE.test(email) ? '' : '请输入有效的邮箱地址';
    if (problem) {
      this._authHint(problem);
      emailEl.focus();
      return;
    }
    if (this._authSending) return;
    this._authSending = true;
    btn.disabled = true;
    btn.textContent = '验证中…';
    let r;
    try {
      const pow = await this._solvePow();
      btn.textContent = '发送中…';
      r = await this.controller.sendVerifyCode(email, pow || '');
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    } finally {
      this._authSending = false;
    }
    if (!r || r.ok !== true) {
      this._resetAuthCodeCooldown();
      this._authHint(r && r.httpStatus === 404 ? '当前版本不支持邮箱验证，请更新软件' : _failText(this, r));
      return;
    }
    // 请求期间换了地址：这个码不属于框里的地址，不开始冷却
    if (emailEl.value.trim() !== email) {
      this._resetAuthCodeCooldown();
      return;
    }
    this._authHint('验证码已发送，请查收邮件');
    this._startAuthCodeCooldown(r.cooldownLeft);
    _byId('accountAuthCode').focus();
  },

  // 服务的倒计时才算数，这里只是显示它
  _startAuthCodeCooldown(seconds) {
    this._resetAuthCodeCooldown();
    const btn = _byId('accountAuthSendCode');
    if (!btn) return;
    let left = authCooldownSeconds(seconds);
    const show = () => { btn.textContent = `重新获取(${left}s)`; };
    btn.disabled = true;
    show();
    this._authCodeTimer = setInterval(() => {
      left -= 1;
      if (left <= 0) this._resetAuthCodeCooldown();
      else show();
    }, 1000);
  },

  _resetAuthCodeCooldown() {
    if (this._authCodeTimer) clearInterval(this._authCodeTimer);
    this._authCodeTimer = null;
    const btn = _byId('accountAuthSendCode');
    if (!btn) return;
    btn.disabled = Boolean(this._authSending);
    btn.textContent = this._authSending ? btn.textContent : '获取验证码';
  },

  async _doAccountAuthSubmit() {
    const ok = _byId('accountAuthOk');
    if (!ok || ok.disabled) return;
    const register = this._authMode === 'register';
    const val = (id) => _byId(id).value;
    const form = {
      mode: this._authMode, agreed: _byId('accountAuthAgree').checked, email: val('accountAuthIdentifier'),
      password: val('accountAuthPassword'), confirm: val('accountAuthConfirm'), code: val('accountAuthCode'),
    };
    const problem = authSubmitProblem(form);
    if (problem) {
      this._authHint(problem);
      return;
    }
    const codeBtn = _byId('accountAuthSendCode');
    ok.textContent = register ? '注册中…' : '登录中…';
    ok.disabled = true;
    codeBtn.disabled = true;
    this._authHint('');
    const email = form.email.trim();
    let r;
    try {
      r = register
        ? await this.controller.registerAccount(email, form.password, val('accountAuthNickname').trim(), form.code.trim())
        : await this.controller.loginAccount(email, form.password);
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    }
    _byId('accountAuthPassword').value = '';
    _byId('accountAuthConfirm').value = '';
    if (!r || r.ok !== true) {
      ok.textContent = register ? '注册' : '登录';
      ok.disabled = false;
      if (!this._authCodeTimer && !this._authSending) codeBtn.disabled = false;
      this._authHint(_failText(this, r));
      return;
    }
    this.closeAccountAuthModal();
    ok.disabled = false;
    ok.textContent = register ? '注册' : '登录';
    this.notify(register ? '注册成功' : '登录成功', { duration: 2500 });
  },

  // ----- 注销框

  _ensureAccountDeleteModal() {
    let overlay = _byId('accountDeleteModal');
    if (overlay) return overlay;
    const mk = (tag, props, parent) => this._makeEl(tag, props, parent);
    overlay = mk('div', { id: 'accountDeleteModal', className: 'modal-overlay' }, document.body);
    overlay.style.display = 'none';
    const box = mk('div', { className: 'modal-content account-delete-content', role: 'dialog' }, overlay);
    const head = mk('div', { className: 'modal-head' }, box);
    mk('span', { className: 'modal-title', text: '注销账号' }, head);
    mk('button', { id: 'accountDeleteClose', className: 'modal-x', type: 'button', text: '✕' }, head);
    const body = mk('div', { className: 'modal-body aa-form' }, box);
    const warn = mk('div', { className: 'aa-delete-warn' }, body);
    mk('div', { text: '⚠ 注销后账号将进入 7 天冷静期：' }, warn);
    const list = mk('ul', {}, warn);
    for (const t of ['期间登录可自动恢复', '7 天后所有数据将被永久销毁', '包括：云端存档']) mk('li', { text: t }, list);
    const f = mk('div', { className: 'aa-field' }, body);
    mk('label', { className: 'aa-label', text: '输入邮箱确认' }, f);
    mk('input', { id: 'accountDeleteEmail', className: 'aa-input', type: 'text', placeholder: AUTH_EMAIL_PLACEHOLDER, autocomplete: 'off', spellcheck: 'false' }, f);
    mk('div', { id: 'accountDeleteHint', className: 'aa-hint' }, body);
    const actions = mk('div', { className: 'modal-actions' }, box);
    mk('button', { id: 'accountDeleteCancel', className: 'btn ghost', type: 'button', text: '取消' }, actions);
    mk('button', { id: 'accountDeleteOk', className: 'btn danger', type: 'button', text: '确认注销' }, actions);
    return overlay;
  },

  _syncAccountDeleteButton() {
    const account = this.controller.getAccount();
    const ok = _byId('accountDeleteOk');
    if (ok) ok.disabled = !deleteEmailMatches(_byId('accountDeleteEmail').value, account && account.email);
  },

  openAccountDeleteModal() {
    if (!_hasDom() || typeof document.createElement !== 'function') return;
    const overlay = this._ensureAccountDeleteModal();
    if (!this._accountDeleteBound) {
      this._accountDeleteBound = true;
      const close = () => this.closeAccountDeleteModal();
      _listen(_byId('accountDeleteClose'), 'click', close);
      _listen(_byId('accountDeleteCancel'), 'click', close);
      this._bindOverlayClose(overlay, close);
      const input = _byId('accountDeleteEmail');
      _listen(input, 'input', () => {
        _byId('accountDeleteHint').textContent = '';
        this._syncAccountDeleteButton();
      });
      _listen(input, 'keydown', (e) => {
        if (e.isComposing || e.keyCode === 229 || e.key !== 'Enter') return;
        e.preventDefault();
        this._doDeleteAccount();
      });
      _listen(_byId('accountDeleteOk'), 'click', () => this._doDeleteAccount());
    }
    _byId('accountDeleteEmail').value = '';
    _byId('accountDeleteHint').textContent = '';
    _byId('accountDeleteOk').textContent = '确认注销';
    this._syncAccountDeleteButton();
    overlay.style.display = 'flex';
    if (!this._deleteEsc) {
      this._deleteEsc = this._escListener(() => this.closeAccountDeleteModal());
      document.addEventListener('keydown', this._deleteEsc, true);
    }
    _byId('accountDeleteEmail').focus();
  },

  closeAccountDeleteModal() {
    const overlay = _byId('accountDeleteModal');
    if (overlay) overlay.style.display = 'none';
    if (this._deleteEsc && _hasDom()) document.removeEventListener('keydown', this._deleteEsc, true);
    this._deleteEsc = null;
  },

  async _doDeleteAccount() {
    const ok = _byId('accountDeleteOk');
    const hint = _byId('accountDeleteHint');
    if (!ok || this._accountDeleting) return;
    const account = this.controller.getAccount();
    if (!deleteEmailMatches(_byId('accountDeleteEmail').value, account && account.email)) {
      hint.textContent = '邮箱不匹配';
      return;
    }
    this._accountDeleting = true;
    ok.textContent = '注销中…';
    ok.disabled = true;
    let r;
    try {
      r = await this.controller.deleteAccount();
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    } finally {
      this._accountDeleting = false;
    }
    if (!r || r.ok !== true) {
      ok.textContent = '确认注销';
      this._syncAccountDeleteButton();
      hint.textContent = _failText(this, r);
      return;
    }
    this.closeAccountDeleteModal();
    this.notify('账号已注销，7 天内登录可恢复', { duration: 3500 });
  },

  // ----- 蓝图库的账户按钮

  _mpSyncAccountBtn() {
    const btn = _byId('blueprintAccountBtn');
    if (!btn) return;
    const account = this.controller && typeof this.controller.getAccount === 'function' ? this.controller.getAccount() : null;
    if (account) {
      const name = account.nickname || account.email || '已登录';
      btn.textContent = name;
      btn.setAttribute('data-tooltip', `已登录：${name}（点击管理账号）`);
    } else {
      btn.textContent = '未登录';
      btn.setAttribute('data-tooltip', '点击登录账号');
    }
  },

  _mpOnAccountBtnClick() {
    const account = this.controller && typeof this.controller.getAccount === 'function' ? this.controller.getAccount() : null;
    if (account) {
      this._optional('closeBlueprintPanel');
      this.openSettingsPanel('backend');
    } else {
      this.openAccountAuthModal('login');
    }
  },

  // ----- 积分中心

  _buildCreditsSection() {
    const account = this.controller.getAccount();
    const uid = account ? account.uid : null;
    if (uid !== this._creditsCacheUid) {
      this._creditsCacheUid = uid;
      this._creditsPanel = null;
      this._creditsCache = {};
      this._creditsRange = '30d';
      this._creditsMonth = null;
      this._creditsLogOffset = 0;
      this._creditsTotal = 0;
    }
    const sec = _acEl('div', 'credits-sec');
    sec.appendChild(this._buildSectionTitle('积分'));
    const balanceRow = _acEl('div', 'credits-balance-row');
    const balance = _acEl('span', 'credits-balance', '—');
    const frozen = _acEl('span', 'credits-frozen');
    frozen.style.display = 'none';
    balanceRow.append(balance, frozen);
    sec.appendChild(balanceRow);
    sec.appendChild(_acEl('div', 'credits-subtitle', '用量'));
    const bar = _acEl('div', 'credits-ranges');
    const rangeBtns = {};
    for (const [range, text] of [['7d', '7天'], ['30d', '30天'], ['month', '自定义月份']]) {
      const b = _acEl('button', 'credits-range', text, { 'data-range': range });
      b.type = 'button';
      _listen(b, 'click', () => this._selectCreditsRange(range));
      rangeBtns[range] = b;
      bar.appendChild(b);
    }
    const month = _acEl('select', 'credits-month');
    _listen(month, 'change', () => this._selectCreditsMonth(month.value));
    bar.appendChild(month);
    sec.appendChild(bar);
    const chartWrap = _acEl('div', 'credits-chart-wrap');
    const canvas = _acEl('canvas', 'credits-chart');
    const empty = _acEl('div', 'credits-empty', '暂无用量数据');
    const card = _acEl('div', 'credits-card');
    card.style.display = 'none';
    chartWrap.append(canvas, empty, card);
    sec.appendChild(chartWrap);
    const legend = _acEl('div', 'credits-legend');
    for (const [cls, text] of [['translate', '翻译'], ['chat', '对话']]) {
      const item = _acEl('span', 'credits-legend-item');
      item.append(_acEl('i', 'credits-dot ' + cls), _acEl('span', '', text));
      legend.appendChild(item);
    }
    sec.appendChild(legend);
    sec.appendChild(_acEl('div', 'credits-subtitle', '明细'));
    const log = _acEl('div', 'credits-log');
    const foot = _acEl('div', 'credits-log-foot');
    foot.style.display = 'none';
    sec.append(log, foot);
    const els = { sec, balance, frozen, rangeBtns, month, chartWrap, canvas, empty, card, log, foot, layout: null };
    this._creditsEls = els;
    _listen(canvas, 'mousemove', (e) => this._onCreditsChartHover(els, e));
    _listen(canvas, 'mouseleave', () => { card.style.display = 'none'; });
    _listen(log, 'scroll', () => {
      if (log.scrollTop + log.clientHeight >= log.scrollHeight - 8) this._loadMoreCreditsLog();
    });
    this._markCreditsRange();
    if (this._creditsPanel) this._renderCreditsPanel(this._creditsPanel);
    else this._refreshCreditsSection();
    return sec;
  },

  _creditsKey() {
    return this._creditsRange === 'month' ? 'month:' + this._creditsMonth : this._creditsRange;
  },

  _markCreditsRange() {
    const els = this._creditsEls;
    if (!els) return;
    for (const [range, b] of Object.entries(els.rangeBtns)) b.classList.toggle('active', range === this._creditsRange);
    els.month.style.display = this._creditsRange === 'month' ? '' : 'none';
  },

  async _refreshCreditsSection() {
    const els = this._creditsEls;
    if (!els) return;
    let r;
    try {
      r = await this.controller.getCreditsPanel(this._creditsRange, this._creditsRange === 'month' ? this._creditsMonth : null, CREDITS_LOG_PAGE);
    } catch (err) {
      r = { ok: false, reason: userFailureText(err, '未知原因') };
    }
    if (els !== this._creditsEls) return;
    if (!r || r.ok !== true) {
      els.balance.textContent = '—';
      els.frozen.style.display = 'none';
      els.canvas.style.display = 'none';
      els.empty.style.display = '';
      els.card.style.display = 'none';
      els.log.textContent = '';
      els.log.appendChild(_acEl('div', 'credits-log-empty', '明细加载失败'));
      this._creditsLogOffset = 0;
      this._creditsTotal = 0;
      return;
    }
    this._creditsPanel = r;
    this._renderCreditsPanel(r);
  },

  _renderCreditsPanel(p) {
    const els = this._creditsEls;
    if (!els || !p) return;
    if (Number(p.credit_scale) > 0) this._creditScale = Number(p.credit_scale);
    const bal = p.balance || {};
    const avail = _amountOf(bal.available);
    const frozen = _amountOf(bal.frozen);
    els.balance.textContent = avail.credits.toFixed(2) + ' 积分';
    if (frozen.credits > 0) {
      els.frozen.textContent = '冻结中 ' + frozen.credits.toFixed(2) + ' 积分';
      els.frozen.style.display = '';
    } else {
      els.frozen.style.display = 'none';
    }
    this._signupMonth = typeof p.signup_month === 'string' ? p.signup_month : null;
    const usage = p.usage || {};
    if (typeof usage.month === 'string' && usage.month !== '') this._creditsMonth = usage.month;
    this._renderCreditsMonthOptions();
    this._markCreditsRange();
    const items = Array.isArray(usage.items) ? usage.items : [];
    this._creditsCache[this._creditsKey()] = items;
    this._renderCreditsUsage(items);
    this._renderCreditsLog(p.log);
  },

  _renderCreditsMonthOptions() {
    const els = this._creditsEls;
    if (!els) return;
    const options = creditsMonthOptions(this._signupMonth);
    const chosen = options.includes(this._creditsMonth) ? this._creditsMonth : options[0];
    if (this._creditsMonth === null) this._creditsMonth = chosen;
    els.month.textContent = '';
    for (const m of options) {
      const o = _acEl('option', '', m);
      o.value = m;
      els.month.appendChild(o);
    }
    els.month.value = chosen;
  },

  _selectCreditsRange(range) {
    if (range === this._creditsRange) return;
    this._creditsRange = range;
    if (range === 'month' && !this._creditsMonth) this._creditsMonth = _acLocalMonth(new Date());
    this._markCreditsRange();
    const cached = this._creditsCache[this._creditsKey()];
    if (cached) this._renderCreditsUsage(cached);
    else this._fetchCreditsUsage();
  },

  _selectCreditsMonth(month) {
    if (!month || month === this._creditsMonth) return;
    this._creditsMonth = month;
    const cached = this._creditsCache[this._creditsKey()];
    if (cached) this._renderCreditsUsage(cached);
    else this._fetchCreditsUsage();
  },

  async _fetchCreditsUsage() {
    const els = this._creditsEls;
    const range = this._creditsRange;
    const month = this._creditsMonth;
    let r;
    try {
      r = range === 'month'
        ? await this.controller.getCreditsUsage(null, month)
        : await this.controller.getCreditsUsage(range === '7d' ? 7 : 30);
    } catch (_) {
      r = null;
    }
    if (els !== this._creditsEls || range !== this._creditsRange || month !== this._creditsMonth) return;
    if (!r || r.ok !== true) return;
    if (range === 'month' && typeof r.month === 'string' && r.month !== '') {
      this._creditsMonth = r.month;
      if (els.month.value !== r.month) els.month.value = r.month;
    }
    const items = Array.isArray(r.items) ? r.items : [];
    this._creditsCache[this._creditsKey()] = items;
    this._renderCreditsUsage(items);
  },

  _renderCreditsUsage(items) {
    const els = this._creditsEls;
    if (!els) return;
    els.card.style.display = 'none';
    const layout = creditsChartLayout(items, 0);
    if (!layout.hasUse) {
      els.layout = null;
      els.canvas.style.display = 'none';
      els.empty.style.display = '';
      return;
    }
    els.canvas.style.display = '';
    els.empty.style.display = 'none';
    // 还没进页面时量不到宽度：下一帧再画
    if (els.canvas.isConnected) this._drawCreditsChart(els, items);
    else _afterFrame(() => this._drawCreditsChart(els, items));
  },

  _drawCreditsChart(els, items) {
    const canvas = els.canvas;
    const measured = canvas.getBoundingClientRect ? canvas.getBoundingClientRect().width : 0;
    const layout = creditsChartLayout(items, measured);
    els.layout = layout;
    const dpr = typeof window !== 'undefined' && window && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
    canvas.style.height = layout.height + 'px';
    canvas.width = Math.round(layout.width * dpr);
    canvas.height = Math.round(layout.height * dpr);
    const ctx = typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, layout.width, layout.height);
    for (const b of layout.bars) {
      if (!b) continue;
      ctx.fillStyle = CREDITS_COLORS.translate;
      ctx.fillRect(b.x, CREDITS_BAR_BASE_Y - b.tH, b.w, b.tH);
      ctx.fillStyle = CREDITS_COLORS.chat;
      ctx.fillRect(b.x, CREDITS_BAR_BASE_Y - b.tH - b.cH, b.w, b.cH);
    }
    ctx.fillStyle = CREDITS_COLORS.label;
    ctx.font = '10px sans-serif';
    ctx.textBaseline = 'top';
    for (const l of layout.labels) {
      ctx.textAlign = l.align;
      const x = l.align === 'left' ? 0 : l.align === 'right' ? layout.width : l.i * layout.slot + layout.slot / 2;
      ctx.fillText(l.text, x, CREDITS_BAR_BASE_Y + 3);
    }
  },

  // 悬停卡片：放在柱子上方居中（隔 8 px），右边放不下就移到柱子左边，绝不越过左边界，上面没地方就放到柱顶下面
  _onCreditsChartHover(els, e) {
    const layout = els.layout;
    const card = els.card;
    if (!layout || !layout.slot) return;
    const rect = els.canvas.getBoundingClientRect();
    const x = e.clientX - rect.left;
    const i = Math.floor(x / layout.slot);
    const bar = i >= 0 && i < layout.bars.length ? layout.bars[i] : null;
    if (!bar) {
      card.style.display = 'none';
      return;
    }
    const d = layout.days[i];
    const scale = this._creditScale || 1000;
    card.textContent = '';
    card.appendChild(_acEl('div', 'credits-card-date', d.date));
    card.appendChild(_acEl('div', 'credits-card-total', fmtCredits(d.translate.credits + d.chat.credits, d.total, scale) + ' 积分'));
    for (const [name, a] of [['翻译', d.translate], ['对话', d.chat]]) {
      const row = _acEl('div', 'credits-card-row');
      row.append(_acEl('span', '', name), _acEl('span', '', fmtCredits(a.credits, a.cu, scale)));
      card.appendChild(row);
    }
    card.style.display = '';
    const cw = card.offsetWidth || 0;
    const ch = card.offsetHeight || 0;
    const centre = bar.x + bar.w / 2;
    let left = centre - cw / 2;
    if (left + cw > layout.width) left = bar.x - 8 - cw;
    left = Math.max(0, left);
    let top = bar.top - 8 - ch;
    if (top < 0) top = bar.top + 8;
    card.style.left = Math.round(left) + 'px';
    card.style.top = Math.round(top) + 'px';
  },

  _creditsLogRow(item) {
    const it = item || {};
    const amount = _amountOf(it.amount);
    const row = _acEl('div', 'credits-log-row');
    row.appendChild(_acEl('span', 'credits-log-time', fmtCreditTime(it.ts)));
    const note = typeof it.note === 'string' && it.note !== '' ? it.note : typeof it.type === 'string' ? it.type : '';
    row.appendChild(_acEl('span', 'credits-log-note', note));
    const sign = amount.credits > 0 ? '+' : amount.credits < 0 ? '-' : '';
    const cls = amount.credits > 0 ? ' plus' : amount.credits < 0 ? ' minus' : '';
    row.appendChild(_acEl('span', 'credits-log-amount' + cls, sign + fmtCredits(Math.abs(amount.credits), Math.abs(amount.cu), this._creditScale || 1000)));
    return row;
  },

  _renderCreditsLog(log) {
    const els = this._creditsEls;
    if (!els) return;
    els.log.textContent = '';
    els.log.scrollTop = 0;
    this._creditsLogOffset = 0;
    els.foot.style.display = 'none';
    if (!log || log.ok === false || !Array.isArray(log.items)) {
      els.log.appendChild(_acEl('div', 'credits-log-empty', '明细加载失败'));
      this._creditsTotal = 0;
      return;
    }
    if (log.items.length === 0) {
      els.log.appendChild(_acEl('div', 'credits-log-empty', '暂无变动记录'));
      this._creditsTotal = 0;
      return;
    }
    for (const item of log.items) els.log.appendChild(this._creditsLogRow(item));
    this._creditsLogOffset = log.items.length;
    this._creditsTotal = Number.isFinite(Number(log.total)) ? Number(log.total) : log.items.length;
  },

  async _loadMoreCreditsLog() {
    const els = this._creditsEls;
    if (!els || this._creditsLogLoading || this._creditsLogOffset >= this._creditsTotal) return;
    this._creditsLogLoading = true;
    els.foot.textContent = '加载中…';
    els.foot.style.display = '';
    let r;
    try {
      r = await this.controller.getCreditsLog(this._creditsLogOffset, CREDITS_LOG_PAGE, null, 'grants');
    } catch (_) {
      r = null;
    } finally {
      this._creditsLogLoading = false;
    }
    if (els !== this._creditsEls) return;
    if (!r || r.ok !== true) {
      els.foot.textContent = '加载失败，滚动重试';
      els.foot.style.display = '';
      return;
    }
    const items = Array.isArray(r.items) ? r.items : [];
    if (items.length === 0) {
      this._creditsLogOffset = this._creditsTotal;
    } else {
      for (const item of items) els.log.appendChild(this._creditsLogRow(item));
      this._creditsLogOffset += items.length;
      if (Number.isFinite(Number(r.total))) this._creditsTotal = Number(r.total);
    }
    els.foot.style.display = 'none';
  },

  // 余额可能变了：丢掉面板的缓存和当前范围的用量；区块在页面上才去取一次
  _onCreditsChanged() {
    this._creditsPanel = null;
    if (this._creditsCache) delete this._creditsCache[this._creditsKey()];
    const els = this._creditsEls;
    if (els && els.sec.isConnected) this._refreshCreditsSection();
  },

  // ----- "关于"组：法律条款与意见反馈

  _buildLegalDocsRow() {
    const buttons = [['用户协议', 'terms'], ['隐私政策', 'privacy'], ['内测声明', 'beta']].map(([text, key]) => {
      const b = this._mkSettingsBtn(text);
      b.setAttribute('data-doc', key);
      _listen(b, 'click', () => this._openAuthDoc(key));
      return b;
    });
    return _acRow('法律条款', ['在浏览器里打开：用户协议、隐私政策、内测免责声明'], buttons, 'legal-docs-row');
  },

  _buildFeedbackRow() {
    const b = this._mkSettingsBtn('反馈意见');
    b.classList.add('feedback-open');
    _listen(b, 'click', () => this._openFeedbackModal());
    return _acRow('意见反馈', ['用起来不顺手、或者想要什么功能，都可以直接写给我们'], [b], 'feedback-row');
  },

  _ensureFeedbackModal() {
    let overlay = _byId('zqFeedbackModal');
    if (overlay) return overlay;
    const mk = (tag, props, parent) => this._makeEl(tag, props, parent);
    overlay = mk('div', { id: 'zqFeedbackModal', className: 'modal-overlay' }, document.body);
    overlay.style.display = 'none';
    const box = mk('div', { className: 'modal-content zq-feedback-content', role: 'dialog' }, overlay);
    const head = mk('div', { className: 'modal-head' }, box);
    mk('span', { className: 'modal-title', text: '意见反馈' }, head);
    const body = mk('div', { className: 'modal-body aa-form' }, box);
    const input = mk('textarea', { id: 'zqFeedbackInput', className: 'zq-feedback-input', rows: '6', maxlength: String(FEEDBACK_MAX_CHARS),
      placeholder: '做了什么、看到什么、期望怎样 —— 写清楚这三件事就够我定位问题了。' }, body);
    const countLine = mk('div', { className: 'zq-feedback-count' }, body);
    const count = mk('span', { id: 'zqFeedbackCount', text: '0' }, countLine);
    mk('span', { text: '/' + FEEDBACK_MAX_CHARS }, countLine);
    mk('input', { id: 'zqFeedbackContact', className: 'zq-feedback-contact aa-input', type: 'text', maxlength: '120',
      placeholder: '联系方式（选填，留邮箱以便回复）' }, body);
    const actions = mk('div', { className: 'modal-actions' }, box);
    const cancel = mk('button', { id: 'zqFeedbackCancel', className: 'btn ghost', type: 'button', text: '取消' }, actions);
    const send = mk('button', { id: 'zqFeedbackSend', className: 'btn primary', type: 'button', text: '发送' }, actions);
    _listen(input, 'input', () => { count.textContent = String(input.value.length); });
    _listen(cancel, 'click', () => this._closeFeedbackModal());
    _listen(send, 'click', () => this._doSendFeedback());
    this._bindOverlayClose(overlay, () => this._closeFeedbackModal());
    return overlay;
  },

  _openFeedbackModal() {
    if (!_hasDom() || typeof document.createElement !== 'function') return;
    const overlay = this._ensureFeedbackModal();
    _byId('zqFeedbackInput').value = '';
    _byId('zqFeedbackContact').value = '';
    _byId('zqFeedbackCount').textContent = '0';
    const send = _byId('zqFeedbackSend');
    send.disabled = false;
    send.textContent = '发送';
    overlay.style.display = 'flex';
    // 捕获阶段拦下 Esc：只关这个框，设置面板和全局快捷键都收不到
    if (!this._feedbackEsc) {
      this._feedbackEsc = this._escListener(() => this._closeFeedbackModal());
      document.addEventListener('keydown', this._feedbackEsc, true);
    }
    _byId('zqFeedbackInput').focus();
  },

  _closeFeedbackModal() {
    const overlay = _byId('zqFeedbackModal');
    if (overlay) overlay.style.display = 'none';
    if (this._feedbackEsc && _hasDom()) document.removeEventListener('keydown', this._feedbackEsc, true);
    this._feedbackEsc = null;
  },

  async _doSendFeedback() {
    const input = _byId('zqFeedbackInput');
    const send = _byId('zqFeedbackSend');
    if (!input || !send || send.disabled) return;
    if (input.value.trim() === '') {
      this._showToast('先写点内容');
      input.focus();
      return;
    }
    send.disabled = true;
    send.textContent = '发送中…';
    let r;
    try {
      r = await this.controller.sendFeedback(input.value, _byId('zqFeedbackContact').value);
    } catch (err) {
      r = { ok: false, error: 'UNKNOWN', message: userFailureText(err, '未知原因') };
    }
    if (r && r.ok === true) {
      this._closeFeedbackModal();
      this._showToast('已收到，谢谢你的反馈');
      return;
    }
    send.disabled = false;
    send.textContent = '发送';
    if (r && r.error === 'RATE_LIMITED') this._showToast(`1 小时最多 3 次，约 ${feedbackWaitMinutes(r.retryAfterMs)} 分钟后可以再发`);
    else this._showToast('发送失败：' + userFailureText(r, '未知错误'));
  },
};

Object.assign(UIManager.prototype, UIAccount);

// ===========================================================================
// 设置里的"关于"组：版本与数据目录、法律条款（意见反馈是小节尾，由面板接在后面），以及检查更新那一行
// ===========================================================================

// 更新下载失败的代码 → 文字（其余失败交给 userFailureText）
const UPDATE_FAILURE_TEXTS = Object.freeze({ HASH_MISMATCH: '安装包校验不符' });

const UIAboutGroup = {
  // "版本信息"：两行只读文本框，先显示"读取中…"，答复到了再填；面板先重画了就不要这个答复
  _renderAboutInfoSection(container) {
    if (!container || !_hasDom()) return null;
    const readOnlyRow = (key, label, hint) => {
      const field = _uiEl('input', 'settings-input settings-path');
      field.type = 'text';
      field.readOnly = true;
      field.disabled = true;
      field.value = '读取中…';
      const row = _acRow(label, [hint], [field], 'about-' + key);
      row.setAttribute('data-key', key);
      container.appendChild(row);
      return (text) => {
        field.value = text;
        field.setAttribute('data-tooltip', text);
      };
    };
    const fillVersion = readOnlyRow('appVersion', '版本', '当前安装的客户端版本');
    const fillDir = readOnlyRow('dataDir', '数据目录', '存档、日志与更新包所在位置');
    Promise.resolve()
      .then(() => this.controller.getAppVersion())
      .then((v) => fillVersion(typeof v === 'string' && v !== '' && v !== '未知' ? 'Vorelin v' + v : '未知'), () => fillVersion('未知'));
    Promise.resolve()
      .then(() => this.controller.getDataDir())
      .then((d) => fillDir(typeof d === 'string' && d !== '' ? d : '仅桌面版支持'), () => fillDir('读取失败'));
    container.appendChild(this._buildLegalDocsRow());
    return null;
  },

  _updateStatusText(state) {
    const s = state || {};
    const failure = () => userFailureText(s.error, '未知原因', UPDATE_FAILURE_TEXTS);
    switch (s.phase) {
      case 'checking': return '正在检查…';
      case 'downloading': return '正在下载 ' + Math.floor((Number(s.percent) || 0) * 100) + '%';
      case 'applying': return '正在安装…';
      case 'ready': return 'v' + (s.remote && s.remote.version ? s.remote.version : '') + ' 已就绪，下次启动自动安装';
      case 'error': return '上次下载失败' + (s.error ? '：' + failure() : '');
      // 最近一次检查的时间和结果："刚刚检查：已是最新版本"
      default: return s.last && typeof s.last.text === 'string' ? formatRelativeTime(s.last.at) + s.last.text : '尚未检查';
    }
  },

  // "更新"小节的尾：检查更新，或在新版本就绪后立即重启并更新（旁边可以放弃这个更新）
  _buildUpdateCheckRow(container) {
    if (!container || !_hasDom()) return null;
    const update = typeof window !== 'undefined' && window ? window.ZQUpdate : null;
    const desktop = Boolean(update) && this.controller.isDesktopMode();
    const btn = this._mkSettingsBtn('检查更新', !desktop);
    btn.id = 'updateCheckBtn';
    const drop = this._mkSettingsBtn('放弃这个更新');
    drop.id = 'updateDiscardBtn';
    drop.style.display = 'none';
    const row = _acRow('检查更新', [], [drop, btn], 'update-check-row');
    const hint = _acEl('div', 'settings-hint');
    hint.id = 'updateStatusText';
    row.firstChild.appendChild(hint);
    container.appendChild(row);
    if (!desktop) {
      hint.textContent = '仅桌面版支持（当前是浏览器调试环境）';
      btn.parentNode.setAttribute('data-tooltip', '仅桌面版支持');
      return null;
    }
    const busy = (phase) => phase === 'checking' || phase === 'downloading' || phase === 'applying';
    const render = (state) => {
      hint.textContent = this._updateStatusText(state);
      btn.textContent = state.phase === 'ready' ? '立即重启并更新' : '检查更新';
      btn.disabled = busy(state.phase);
      drop.style.display = state.phase === 'ready' ? '' : 'none';
      drop.disabled = false;
    };
    let off = null;
    // "刚刚"之类的时间跟着走：面板开着时每半分钟重写一次
    const clock = setInterval(() => {
      if (row.isConnected) render(update.state);
      else clearInterval(clock);
    }, 30000);
    off = update.onChange((state) => {
      if (!row.isConnected) {
        if (off) off();
        clearInterval(clock);
        return;
      }
      render(state);
    });
    render(update.state);
    _listen(drop, 'click', () => {
      if (drop.disabled || update.state.phase !== 'ready') return;
      drop.disabled = true;
      btn.disabled = true;
      Promise.resolve().then(() => update.discard()).catch((err) => Logger.warn('[更新] 放弃失败:', err))
        .finally(() => {
          if (row.isConnected) render(update.state);
        });
    });
    _listen(btn, 'click', () => {
      if (btn.disabled) return;
      btn.disabled = true;
      if (update.state.phase === 'ready') {
        Promise.resolve().then(() => update.applyNow()).catch((err) => Logger.warn('[更新] 安装失败:', err));
        return;
      }
      Promise.resolve()
        .then(() => update.check(true))
        .catch((err) => Logger.warn('[更新] 检查失败:', err))
        .finally(() => {
          if (row.isConnected) render(update.state);
        });
    });
    return null;
  },
};

Object.assign(UIManager.prototype, UIAboutGroup);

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

// ===========================================================================
// 系统设置面板
// 整个结构由设置表 SETTINGS_SCHEMA 画出：左边一列分组按钮，右边当前组的各行。普通设置项按类型成行，
// 值每次渲染时从控制器读，只经 setSetting 写；写成功后的 settings:changed 让面板重画，面板自己不存值。
// 不是普通设置的块（列表、操作、只读信息）是按名字交给各自部分的渲染方法（下面两张表）。
// ===========================================================================

// 自定义块与小节尾部块：名字 → UIManager 上的方法。方法收到容器，往里画；也可以返回一个还没挂上
// 页面的元素，面板替它放进容器。方法还不存在时这一块什么也不画。
const SETTINGS_CUSTOM_RENDERERS = Object.freeze({
  saves: '_renderSavesGroup',
  saveDir: '_buildSaveDirRow',
  imageCleanup: '_buildImageCleanupRow',
  diagnostics: '_renderDiagnosticsSection',
  translate: '_renderTranslateGroup',
  ocr: '_renderOcrGroup',
  backend: '_renderBackendGroup',
  components: '_renderComponentsGroup',
  aboutInfo: '_renderAboutInfoSection',
});
const SETTINGS_TAIL_RENDERERS = Object.freeze({
  backupPaths: '_buildBackupPathsRow',
  shotDir: '_buildShotDirRow',
  importExport: '_buildImportExportRow',
  updateCheck: '_buildUpdateCheckRow',
  feedback: '_buildFeedbackRow',
  imageRecompress: '_buildImageRecompressRow',
});

const SETTINGS_INVALID_MS = 1200;
const SETTINGS_PATH_PLACEHOLDER = '留空 = 弹另存为对话框';
const SETTINGS_PATH_TOOLTIP = '填绝对路径（如 /home/…/导出）：导出直接写入该目录、不再弹窗；留空则每次弹出另存为对话框';
const SETTINGS_REASON_TEXT = Object.freeze({
  range: '数值超出允许范围',
  'path-format': '路径格式无效：请填绝对路径（如 /home/…/导出），或留空',
});

function _uiEl(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

const UISettingsPanel = {
  // 面板的外框只建一次：标题、关闭按钮、分组导航与内容区
  _ensureSettingsShell() {
    const overlay = this.el('settingsPanel');
    if (!overlay || !_hasDom() || typeof document.createElement !== 'function') return null;
    if (this.el('settingsContent')) return overlay;
    overlay.textContent = '';
    const box = _uiEl('div', 'modal-content settings-panel-content');
    box.setAttribute('role', 'dialog');
    const head = _uiEl('div', 'modal-head');
    head.appendChild(_uiEl('span', 'modal-title', '系统设置'));
    const close = _uiEl('button', 'modal-x', '✕');
    close.id = 'closeSettingsPanel';
    close.type = 'button';
    close.setAttribute('data-tooltip', '关闭');
    _listen(close, 'click', () => this.closeSettingsPanel());
    head.appendChild(close);
    const layout = _uiEl('div', 'settings-layout');
    const nav = _uiEl('nav', 'settings-nav');
    nav.id = 'settingsNav';
    const content = _uiEl('div', 'settings-content');
    content.id = 'settingsContent';
    layout.appendChild(nav);
    layout.appendChild(content);
    box.appendChild(head);
    box.appendChild(layout);
    overlay.appendChild(box);
    return overlay;
  },

  // 标题栏的齿轮、Tab 动作与别的部分（带上要跳到的组）都从这里打开
  openSettingsPanel(groupId) {
    const overlay = this._ensureSettingsShell();
    if (!overlay) return;
    if (typeof groupId === 'string' && groupId !== '') this._settingsGroupId = groupId;
    overlay.style.display = 'flex';
    this._watchSettingsInput();
    this.renderSettingsPanel();
    if (!this._settingsKeyHandler) {
      // 冒泡阶段：输入框自己的 Esc（路径框的还原）先处理并拦下
      this._settingsKeyHandler = (e) => {
        if (e.key !== 'Escape' || e.defaultPrevented || !this._isSettingsOpen()) return;
        e.preventDefault();
        this.closeSettingsPanel();
      };
      document.addEventListener('keydown', this._settingsKeyHandler);
    }
  },

  closeSettingsPanel() {
    const overlay = this.el('settingsPanel');
    if (overlay && overlay.style) overlay.style.display = 'none';
    this._optional('_stopRealtimeTabPoll');
    this._optional('_resetOcrHistoryTab');
    if (this._settingsKeyHandler && _hasDom()) document.removeEventListener('keydown', this._settingsKeyHandler);
    this._settingsKeyHandler = null;
  },

  _isSettingsOpen() {
    return _shown(this.el('settingsPanel'));
  },

  // 设置、存档、设备等变化时：面板开着才重画。用户正在内容区的输入框里打字，或在面板里按着鼠标时，
  // 重画要把输入框（焦点、输入法组字、光标和还没提交的字）或按下的按钮换掉，所以先记下，
  // 等焦点离开输入框、鼠标松开后再画
  _rerenderSettingsIfOpen() {
    if (!this._isSettingsOpen()) return;
    if (this._settingsBusy()) {
      this._deferSettingsRender();
    } else if (this._settingsLeaving) {
      // 离开输入框时的提交：焦点还在路上（可能是 Tab 到了下一个输入框），下一轮看清了再画
      this._deferSettingsRender();
      this._flushSettingsRenderSoon();
    } else {
      this.renderSettingsPanel();
    }
  },

  _settingsBusy() {
    if (this._settingsPressed) return true;
    const content = this.el('settingsContent');
    const active = _hasDom() ? document.activeElement : null;
    return Boolean(content && active && typeof content.contains === 'function' && content.contains(active) && _isTypingField(active));
  },

  _deferSettingsRender() {
    this._settingsRenderPending = true;
    this._watchSettingsInput();
  },

  // 面板第一次打开时挂上：焦点离开内容区、面板里按下与松开鼠标
  _watchSettingsInput() {
    const content = this.el('settingsContent');
    if (!content || this._settingsInputWatched === content) return;
    this._settingsInputWatched = content;
    // Tab 到下一个输入框时 focusout 之后焦点还在内容区里：下一轮再看
    _listen(content, 'focusout', () => this._flushSettingsRenderSoon());
    // 只算左键：右键的菜单可能吞掉松开
    _listen(this.el('settingsPanel'), 'mousedown', (e) => {
      if (!e || !e.button) this._settingsPressed = true;
    });
    // click 紧跟在 mouseup 之后派发：下一轮再画，按钮先收到这次点击
    if (_hasDom()) {
      document.addEventListener('mouseup', () => {
        if (!this._settingsPressed) return;
        this._settingsPressed = false;
        this._flushSettingsRenderSoon();
      }, true);
    }
  },

  _flushSettingsRenderSoon() {
    if (!this._settingsRenderPending || this._settingsFlushTimer) return;
    this._settingsFlushTimer = setTimeout(() => {
      this._settingsFlushTimer = null;
      if (!this._settingsRenderPending) return;
      // 关着的面板不画：下次打开时会整个重画
      if (!this._isSettingsOpen()) this._settingsRenderPending = false;
      else if (!this._settingsBusy()) this.renderSettingsPanel();
    }, 0);
  },

  renderSettingsPanel() {
    const nav = this.el('settingsNav');
    const content = this.el('settingsContent');
    if (!nav || !content) return;
    this._settingsRenderPending = false;
    const schema = SETTINGS_SCHEMA;
    nav.textContent = '';
    if (schema.length === 0) {
      content.textContent = '';
      return;
    }
    const group = schema.find((g) => g.id === this._settingsGroupId) || schema[0];
    this._settingsGroupId = group.id;
    for (const g of schema) {
      const btn = _uiEl('button', g === group ? 'settings-nav-item active' : 'settings-nav-item', g.label);
      btn.type = 'button';
      btn.setAttribute('data-group', g.id);
      _listen(btn, 'click', () => {
        this._settingsGroupId = g.id;
        this.renderSettingsPanel();
      });
      nav.appendChild(btn);
    }
    // 同一组重画时留在原来的滚动位置
    const scroll = content.getAttribute('data-group') === group.id ? content.scrollTop : 0;
    content.textContent = '';
    content.setAttribute('data-group', group.id);
    this._optional('_stopRealtimeTabPoll');
    if (group.id !== 'ocr') this._optional('_resetOcrHistoryTab');
    if (Array.isArray(group.sections)) {
      this._renderSectionedGroup(content, group);
    } else if (group.custom) {
      this._dispatchCustom(group.custom, content);
    } else {
      for (const item of group.items || []) content.appendChild(this._buildSettingRow(item));
      if (group.customTail) this._dispatchCustomTail(group.customTail, content);
    }
    content.scrollTop = scroll;
  },

  _renderSectionedGroup(body, group) {
    group.sections.forEach((section, i) => {
      const wrap = _uiEl('div', i === 0 ? 'settings-section first' : 'settings-section');
      wrap.setAttribute('data-sec', section.custom || section.tail || '');
      body.appendChild(wrap);
      if (section.title) wrap.appendChild(this._buildSectionTitle(section.title));
      if (section.custom) this._dispatchCustom(section.custom, wrap);
      else for (const item of section.items || []) wrap.appendChild(this._buildSettingRow(item));
      if (section.tail) this._dispatchCustomTail(section.tail, wrap);
    });
  },

  _buildSectionTitle(title) {
    return _uiEl('div', 'settings-section-title', String(title ?? ''));
  },

  _dispatchCustom(name, container) {
    return this._runSettingsRenderer(SETTINGS_CUSTOM_RENDERERS[name], container);
  },

  _dispatchCustomTail(name, container) {
    return this._runSettingsRenderer(SETTINGS_TAIL_RENDERERS[name], container);
  },

  _runSettingsRenderer(method, container) {
    if (!method || typeof this[method] !== 'function') return null;
    const out = this._optional(method, container);
    if (out && out.nodeType === 1 && !out.parentNode) container.appendChild(out);
    return out;
  },

  // 一行：标签与说明，右边的控件填着当前值
  _buildSettingRow(item) {
    const c = this.controller;
    const row = _uiEl('div', 'settings-row');
    row.setAttribute('data-key', item.key);
    const info = _uiEl('div', 'settings-row-info');
    info.appendChild(_uiEl('div', 'settings-label', item.label));
    if (item.hint) info.appendChild(_uiEl('div', 'settings-hint', item.hint));
    const control = _uiEl('div', 'settings-row-control');
    const value = c.getSetting(item.key);
    const text = (v) => (v === undefined || v === null ? '' : String(v));
    let el;
    if (item.type === 'number') {
      el = _uiEl('input', 'settings-input');
      el.type = 'number';
      for (const k of ['min', 'max', 'step']) if (Number.isFinite(item[k])) el.setAttribute(k, String(item[k]));
      el.value = text(value);
      _listen(el, 'change', () => this._commitSetting(item, el.value, el));
      _listen(el, 'keydown', (e) => {
        if (e.key === 'Enter') el.blur();
      });
    } else if (item.type === 'select') {
      el = _uiEl('select', 'settings-select');
      for (const o of item.options || []) {
        const opt = _uiEl('option', '', o.label);
        opt.value = String(o.value);
        el.appendChild(opt);
      }
      el.value = text(value);
      _listen(el, 'change', () => this._commitSetting(item, el.value, el));
    } else if (item.type === 'toggle') {
      el = _uiEl('div', value ? 'toggle-switch on' : 'toggle-switch');
      el.setAttribute('role', 'switch');
      el.appendChild(_uiEl('span', 'toggle-knob'));
      // 点的时候按控制器里此刻的值取反（别的窗口可能刚改过它）
      _listen(el, 'click', () => this._commitSetting(item, !c.getSetting(item.key), el));
    } else if (item.type === 'path') {
      el = _uiEl('input', 'settings-input settings-path');
      el.type = 'text';
      el.spellcheck = false;
      el.placeholder = SETTINGS_PATH_PLACEHOLDER;
      el.setAttribute('data-tooltip', SETTINGS_PATH_TOOLTIP);
      el.value = text(value);
      let restoring = false;
      _listen(el, 'keydown', (e) => {
        if (e.isComposing) return;
        if (e.key === 'Enter') {
          e.preventDefault();
          el.blur();
        } else if (e.key === 'Escape') {
          // 还原成生效的值，离开而不提交；面板不因这个 Esc 关掉
          e.preventDefault();
          e.stopPropagation();
          restoring = true;
          el.value = text(c.getSetting(item.key));
          el.blur();
          restoring = false;
        }
      });
      _listen(el, 'blur', () => {
        if (restoring) return;
        // 没改动就不算一次设置（免得每次离开都提示"已更新"）
        if (el.value.trim() === text(c.getSetting(item.key))) return;
        this._commitSetting(item, el.value, el);
      });
    } else {
      el = _uiEl('span', 'settings-hint', text(value));
    }
    control.appendChild(el);
    row.appendChild(info);
    row.appendChild(control);
    return row;
  },

  // 经 setSetting 写入。成功：提示，随后的 settings:changed 重画面板；失败：控件标红 1.2 秒、
  // 写回生效的值（路径框留着输入的字好改）并说明原因。
  _commitSetting(item, raw, el) {
    const c = this.controller;
    let r;
    this._settingsLeaving = Boolean(_hasDom() && _isTypingField(el) && document.activeElement !== el);
    try {
      r = c.setSetting(item.key, raw);
    } catch (err) {
      Logger.warn('[设置] 写入失败:', err);
      r = { ok: false, reason: 'error' };
    } finally {
      this._settingsLeaving = false;
    }
    if (r && r.ok) {
      this.notify(`已更新：${item.label}`);
      return r;
    }
    if (el && el.classList) {
      el.classList.add('invalid');
      setTimeout(() => el.classList.remove('invalid'), SETTINGS_INVALID_MS);
      const current = c.getSetting(item.key);
      if (item.type === 'toggle') el.classList.toggle('on', Boolean(current));
      else if (item.type !== 'path') el.value = current === undefined || current === null ? '' : String(current);
    }
    this.notify(SETTINGS_REASON_TEXT[r && r.reason] || '设置值无效');
    return r;
  },

  // "数据位置"末尾：截图保存的文件夹（图片文件夹），只读。行立刻建好，路径到了再填；
  // 面板在答复到来之前重画过，这个答复就不要了
  _buildShotDirRow(container) {
    const row = _uiEl('div', 'settings-row');
    row.setAttribute('data-key', 'shotDir');
    const info = _uiEl('div', 'settings-row-info');
    info.appendChild(_uiEl('div', 'settings-label', '截图位置'));
    info.appendChild(_uiEl('div', 'settings-hint', '全屏截图（Alt+,）保存于此；与存档位置解耦，不可更改'));
    const control = _uiEl('div', 'settings-row-control');
    const field = _uiEl('input', 'settings-input settings-path');
    field.id = 'shotDirPath';
    field.type = 'text';
    field.readOnly = true;
    field.disabled = true;
    field.value = '读取中…';
    control.appendChild(field);
    row.appendChild(info);
    row.appendChild(control);
    container.appendChild(row);
    const render = (this._shotDirRender = (this._shotDirRender || 0) + 1);
    const fill = (text) => {
      if (render !== this._shotDirRender || !row.isConnected) return;
      field.value = text;
      field.setAttribute('data-tooltip', text);
    };
    Promise.resolve()
      .then(() => this.controller.getImageRootPath())
      .then((p) => fill(typeof p === 'string' && p !== '' ? p : '仅桌面版支持'), () => fill('读取失败'));
    return row;
  },

  // 设置各组里行尾的按钮
  _mkSettingsBtn(text, disabled) {
    const btn = _uiEl('button', 'saves-btn', String(text ?? ''));
    btn.type = 'button';
    btn.disabled = disabled === true;
    return btn;
  },
};

Object.assign(UIManager.prototype, UISettingsPanel);

// ===========================================================================
// 设置 → 组件：本地搜索组件一行，下面是本地翻译的三个档位（TRANSLATE_UI_ENABLED 关着时不画）。
// 只画 ZQComponent.state、调它的方法；下载在 ZQComponent 里跑，关掉面板也照常继续。
// 状态文字、主按钮与悬停说明由 componentRowView 按槽位算出，画的部分只把它们放上去。
// ===========================================================================

// 本地翻译的界面（档位、状态面板）；代码完整，开关关着
let TRANSLATE_UI_ENABLED = false;

const COMPONENT_TIER_META = Object.freeze([
  Object.freeze({ id: 'base', name: '中 ↔ 英', purpose: '中→英 + 英→中（界面文案、英文网页）' }),
  Object.freeze({ id: 'zh-ja', name: '中 → 日', purpose: '中文写日文、发日文内容' }),
  Object.freeze({ id: 'ja-zh', name: '日轻 / 游戏（日 → 中）', purpose: '轻小说、Galgame、日文网页' }),
]);
const COMPONENT_BUSY_PHASES = Object.freeze(['downloading', 'installing', 'runtime']);
const COMPONENTS_GROUP_HINT = '本地搜索组件：装好之后搜索更快、更私密；不装也可以正常使用其它功能。装好后不提供删除，有新版本时点「检查更新」即可';
const COMPONENT_TIERS_HINT = '本地翻译（离线、不需联网）：三档各自下载、各自断点续传，可以只装需要的那一档；首次装档位会先自动装一次运行环境';
const COMPONENT_TIERS_FIXED_TOTAL = '合计约 1.2 GB';

// 字节 → "50.0 MB" / "150 MB"；不是正数时为空文本
function componentFmtSize(bytes) {
  const mb = Number(bytes) / 1048576;
  if (!Number.isFinite(mb) || mb <= 0) return '';
  return `${mb >= 100 ? mb.toFixed(0) : mb.toFixed(1)} MB`;
}

// 档位条目的体积文字：解压后大小优先，其次包大小
function componentTierSizeText(entry) {
  const raw = entry && typeof entry === 'object' ? (Number(entry.unpackedSize) > 0 ? entry.unpackedSize : entry.size) : 0;
  const text = componentFmtSize(raw);
  return text ? `约 ${text}` : '体积未知';
}

// 清单里的版本与装着的不同（且装着）：有新版本
function componentHasNewer(slot) {
  return Boolean(slot && slot.installed && slot.remote && slot.remote.version && slot.remote.version !== slot.version);
}

// 一行的样子：{status, button: {text, enabled}, fileEnabled, hover}。`tier` 为档位行（体积文字用 sizeText 原样，
// 已含"约"或"体积未知"），`busyOther` 为另一档正忙。
function componentRowView(slot, { tier = false, sizeText = '', busyOther = false } = {}) {
  const phase = slot ? slot.phase : 'idle';
  const remote = slot ? slot.remote : null;
  const installed = Boolean(slot && slot.installed);
  const newer = componentHasNewer(slot);
  const complete = Boolean(remote && remote._complete);
  const pct = `${Math.floor((slot ? Number(slot.percent) || 0 : 0) * 100)}%`;
  let status;
  if (phase === 'downloading') status = `正在下载 ${pct}`;
  else if (phase === 'paused') status = `已暂停 ${pct}`;
  else if (phase === 'installing') status = '正在安装…';
  else if (tier && phase === 'runtime') status = '正在安装运行环境…';
  else if (phase === 'error') status = '失败，可点「继续」重试';
  else if (newer) status = `有新版本 v${remote.version}`;
  else if (installed) status = slot.version ? `已安装 v${slot.version}` : '已安装';
  else if (!remote) status = '未安装（暂时获取不到组件列表）';
  else status = '未安装';

  const sized = (verb) => (tier ? `${verb}（${sizeText}）` : sizeText ? `${verb}（约 ${sizeText}）` : verb);
  let button;
  if (phase === 'downloading') button = { text: '暂停', enabled: true };
  else if (phase === 'paused' || phase === 'error') button = { text: '继续', enabled: true };
  else if (phase === 'installing' || (tier && phase === 'runtime')) button = { text: '安装中…', enabled: false };
  else if (newer) button = { text: sized('更新'), enabled: complete };
  else if (installed) button = { text: '检查更新', enabled: true };
  else button = { text: sized('下载'), enabled: complete };
  if (tier && busyOther) button.enabled = false;

  const running = phase === 'downloading' || phase === 'installing';
  let hover = '';
  if (tier) {
    if (busyOther) hover = '正在下载另一档，请先暂停或等它完成';
    else if (!remote) hover = '暂时获取不到组件列表';
    else if (!complete) hover = '组件清单不完整，暂时无法下载';
  } else if (installed) hover = '已安装，无需再装；有新版本请用「检查更新」';
  else if (!remote) hover = '暂时获取不到组件列表';
  else if (running) hover = '请等待当前操作完成';
  return { status, button, fileEnabled: !installed && !running && Boolean(remote), hover };
}

// 一行的提示行：失败时说明上次为什么失败，否则是这一行平常的说明
function componentRowHint(slot, usual) {
  return slot && slot.phase === 'error' && slot.error ? `上次失败：${slot.error}` : usual;
}

// 三档都装好时的小结："已装 3 档 · 合计约 …"；否则为空文本。每个装好档位的条目都给出体积时按它们的和，
// 否则用固定的估计
function componentTierSummary(tiers) {
  if (tiers.length === 0 || !tiers.every((t) => t.installed)) return '';
  const sizes = tiers.map((t) => {
    const e = t.entry;
    const n = e ? Number(Number(e.unpackedSize) > 0 ? e.unpackedSize : e.size) : NaN;
    return Number.isFinite(n) && n > 0 ? n : null;
  });
  let total = COMPONENT_TIERS_FIXED_TOTAL;
  const sum = sizes.every((n) => n !== null) ? sizes.reduce((a, b) => a + b, 0) : 0;
  if (sum > 0) {
    const mib = sum / 1048576;
    total = `合计约 ${mib >= 1024 ? `${(mib / 1024).toFixed(1)} GB` : `${Math.round(mib)} MB`}`;
  }
  return `已装 ${tiers.length} 档 · ${total}`;
}

const UIComponentsGroup = {
  _fmtComponentSize(bytes) {
    return componentFmtSize(bytes);
  },

  _translateTierMeta() {
    return COMPONENT_TIER_META;
  },

  _tierSizeText(entry) {
    return componentTierSizeText(entry);
  },

  // 一行的外形：标签、提示行，右边的状态文字与按钮
  _buildComponentRow(key, label) {
    const row = _uiEl('div', 'settings-row component-row');
    row.setAttribute('data-key', key);
    const info = _uiEl('div', 'settings-row-info');
    info.appendChild(_uiEl('div', 'settings-label', label));
    const hint = _uiEl('div', 'settings-hint');
    info.appendChild(hint);
    const control = _uiEl('div', 'settings-row-control');
    const status = _uiEl('span', 'settings-hint component-status');
    status.style.whiteSpace = 'nowrap';
    status.style.marginRight = '10px';
    control.appendChild(status);
    const main = this._mkSettingsBtn('下载');
    main.classList.add('component-main');
    control.appendChild(main);
    row.appendChild(info);
    row.appendChild(control);
    return { row, hint, control, status, main };
  },

  _applyComponentRow(parts, view) {
    parts.status.textContent = view.status;
    parts.main.textContent = view.button.text;
    parts.main.disabled = !view.button.enabled;
    // 说明挂在控件区上：禁用的按钮收不到鼠标事件
    if (view.hover) parts.control.setAttribute('data-tooltip', view.hover);
    else parts.control.removeAttribute('data-tooltip');
  },

  // 监听 ZQComponent 的变化重画；行已不在页面上时改为撤掉监听
  _followComponents(api, row, render) {
    const off = api.onChange(() => {
      if (!row.isConnected) {
        off();
        return;
      }
      render();
    });
  },

  // "检查更新"：重新拉清单，按结果提示。只用了本地缓存（服务器没答）也算没检查成
  async _checkComponentUpdate(api, slotOf, title) {
    let r = null;
    try {
      r = await api.refresh();
    } catch (_) { /* 下面按失败提示 */ }
    if (!r || !r.ok || r.source !== 'remote') {
      this._showToast('检查更新失败：获取不到组件列表');
      return;
    }
    const slot = slotOf();
    if (componentHasNewer(slot)) this._showToast(`${title}有新版本 v${slot.remote.version}`);
    else this._showToast(`${title}已是最新版本`);
  },

  _renderComponentsGroup(container, waited = false) {
    if (!waited && typeof ZQComponent === 'undefined' && typeof window !== 'undefined' && window &&
        typeof window.__zqLateScripts === 'function') {
      // 组件管理在首帧之后才载入：载完再画这一组（这时面板还开着的话）
      const waiting = _uiEl('div', 'settings-hint', '加载中…');
      container.appendChild(waiting);
      whenLateScripts().then(() => {
        if (!waiting.isConnected) return;
        waiting.remove();
        this._renderComponentsGroup(container, true);
      });
      return;
    }
    container.appendChild(_uiEl('div', 'settings-hint component-group-hint', COMPONENTS_GROUP_HINT));
    const api = typeof ZQComponent !== 'undefined' ? ZQComponent : null;
    const app = this.controller;
    if (!api || !app || typeof app.isDesktopMode !== 'function' || !app.isDesktopMode()) {
      container.appendChild(_uiEl('div', 'settings-hint', '仅桌面版支持（当前是浏览器调试环境）'));
      return;
    }
    const parts = this._buildComponentRow('componentSearch', '安装搜索组件');
    parts.main.id = 'componentSearchMain';
    parts.status.id = 'componentSearchStatus';
    const file = this._mkSettingsBtn('从文件安装…');
    file.id = 'componentSearchFile';
    parts.control.appendChild(file);
    container.appendChild(parts.row);
    if (TRANSLATE_UI_ENABLED) this._renderTranslateTiers(container, api);

    const slot = () => api.state.byId.search || { phase: 'idle', percent: 0, installed: false, version: '', remote: null };
    const render = () => {
      const s = slot();
      const view = componentRowView(s, { sizeText: componentFmtSize(s.remote && s.remote.size) });
      this._applyComponentRow(parts, view);
      parts.hint.textContent = componentRowHint(s, s.installed ? '本地搜索已可用；有新版本时点「检查更新」' : '本地搜索运行时 + int8 嵌入模型；支持断点续传与离线安装');
      file.disabled = !view.fileEnabled;
    };
    render();
    this._followComponents(api, parts.row, render);
    _listen(parts.main, 'click', () => {
      const s = slot();
      if (s.phase === 'downloading') api.pause('search');
      else if (s.phase === 'paused' || s.phase === 'error') api.resume('search');
      else if (s.phase === 'installing') return;
      else if (s.installed && !componentHasNewer(s)) this._checkComponentUpdate(api, slot, '搜索组件');
      else api.download('search');
    });
    _listen(file, 'click', () => api.installFromFile('search'));
    Promise.resolve().then(() => api.refresh()).catch(() => { /* 列表拿不到时行里会说 */ });
  },

  _renderTranslateTiers(container, api) {
    const section = _uiEl('div', 'settings-section component-tiers');
    section.style.display = 'none';
    section.appendChild(this._buildSectionTitle('翻译组件'));
    section.appendChild(_uiEl('div', 'settings-hint', COMPONENT_TIERS_HINT));
    const rows = COMPONENT_TIER_META.map((meta) => {
      const parts = this._buildComponentRow(`componentTier-${meta.id}`, meta.name);
      parts.row.setAttribute('data-tier', meta.id);
      section.appendChild(parts.row);
      return { meta, parts };
    });
    const summary = _uiEl('div', 'settings-hint component-tier-summary');
    summary.style.display = 'none';
    section.appendChild(summary);
    container.appendChild(section);

    const blank = { phase: 'idle', percent: 0, installed: false, version: '', remote: null };
    const tierSlot = (tier) => {
      const tr = api.state.byId.translate;
      return (tr && tr.tiers && tr.tiers[tier]) || blank;
    };
    const entries = () => {
      const tr = api.state.byId.translate;
      return tr && tr.remote && Array.isArray(tr.remote.tiers) ? tr.remote.tiers : [];
    };
    const entryOf = (tier) => entries().find((e) => e && typeof e === 'object' && (e.id === tier || e.tier === tier)) || null;
    const render = () => {
      if (entries().length === 0) {
        section.style.display = 'none';
        return;
      }
      section.style.display = '';
      const busy = COMPONENT_TIER_META.map((m) => m.id).find((t) => COMPONENT_BUSY_PHASES.includes(tierSlot(t).phase)) || null;
      const done = [];
      for (const { meta, parts } of rows) {
        const s = tierSlot(meta.id);
        const entry = entryOf(meta.id);
        const sizeText = componentTierSizeText(entry || s.remote);
        parts.hint.textContent = componentRowHint(s, `${sizeText} · ${meta.purpose}`);
        this._applyComponentRow(parts, componentRowView(s, { tier: true, sizeText, busyOther: busy !== null && busy !== meta.id }));
        done.push({ installed: s.installed, entry: entry || s.remote });
      }
      const text = componentTierSummary(done);
      summary.textContent = text;
      summary.style.display = text ? '' : 'none';
    };
    render();
    this._followComponents(api, section, render);
    for (const { meta, parts } of rows) {
      _listen(parts.main, 'click', () => {
        const s = tierSlot(meta.id);
        if (s.phase === 'downloading') api.pauseTier(meta.id);
        else if (s.phase === 'paused' || s.phase === 'error') api.resumeTier(meta.id);
        else if (s.phase === 'installing' || s.phase === 'runtime') return;
        else if (s.installed && !componentHasNewer(s)) this._checkComponentUpdate(api, () => tierSlot(meta.id), `本地翻译（${meta.name}）`);
        else api.downloadTier(meta.id);
      });
    }
  },
};

Object.assign(UIManager.prototype, UIComponentsGroup);

// ===========================================================================
// 快捷键设置、快捷键一览与说明
// 设置对话框每格显示当前键位，点一格开始录：捕获阶段的按键监听先拿到每个键（别的动作都不跑），
// Enter 确认、Esc 取消，单独的修饰键不算；录的时候暂停全局热键，好让那些组合也能录进来。
// 一览只读，列出两张表和几条固定手势；它的"?"打开说明。
// ===========================================================================

// 录键时单按不算数的键（WebKitGTK 把 Super 报成 "Meta"，右 Alt 可能是 "AltGraph"）
const SHORTCUT_RECORD_IGNORED = Object.freeze(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph', 'Super', 'Hyper', 'OS',
  'CapsLock', 'NumLock', 'ScrollLock', 'Fn', 'Dead', 'Process', 'Unidentified']);

const SHORTCUT_SET_FAILURE_TEXT = Object.freeze({
  conflict: '快捷键冲突：该组合已被其他动作使用',
  reserved: 'Enter 和 Esc 不能设置为快捷键',
  'need-modifier': '全局快捷键至少要带一个修饰键（Ctrl / Shift / Alt / Win）',
});

const SHORTCUT_EXTRA_LINES = Object.freeze([
  'CTRL+数字0~9，指定选中项为视角快捷键移动目标',
  '数字0~9，将视角移动至已设置的视角快捷键的目标节点',
  'ALT+鼠标右键点击连线，插入生成节点',
  'ALT+移动节点至连线，将节点插入连线',
  'CTRL+鼠标悬停合并节点，临时展开',
  '打开备注时，ALT+鼠标左键 / 右键，快速切换至附近节点的备注中',
]);

const SHORTCUT_HELP_LINES = Object.freeze([
  '由于快捷键位置较为集中，难以记忆，这里建议的记法：',
  'M 是记录的主键，配合 Alt 使用（Alt+M 呼出快捷记录）；/ 是翻译的主键，配合 Ctrl 使用（Ctrl+/ 翻译选中文本）。',
  'OCR 相关的键都在它们右边：Alt+. 提取文字，Ctrl+\' 识别并翻译，Alt+, 框选截屏。',
  '当然，如果您实在适应不了，也可以在快捷键设置中自定义，就是可能造成更多的快捷键冲突。',
]);

// 设置里受桌面会话限制的一行（全局热键、屏幕实时翻译）旁边的原因：Wayland 会话里才有，否则为 null
function _x11ReasonEl() {
  if (typeof needsX11Session !== 'function' || !needsX11Session()) return null;
  const el = _uiEl('span', 'x11-reason', X11_SESSION_REQUIRED_TEXT);
  el.setAttribute('data-tooltip', X11_SESSION_BANNER_TEXT);
  return el;
}

const UIShortcutDialogs = {
  // 一个模态框的外框：标题、关闭按钮、内容区；widthClass 收窄宽度
  _buildShortcutModalShell(overlay, title, widthClass, onClose) {
    overlay.textContent = '';
    const box = _uiEl('div', widthClass ? `modal-content ${widthClass}` : 'modal-content');
    box.setAttribute('role', 'dialog');
    const head = _uiEl('div', 'modal-head');
    head.appendChild(_uiEl('span', 'modal-title', title));
    const close = _uiEl('button', 'modal-x', '✕');
    close.type = 'button';
    close.setAttribute('data-tooltip', '关闭');
    _listen(close, 'click', onClose);
    head.appendChild(close);
    const body = _uiEl('div', 'shortcut-body');
    box.appendChild(head);
    box.appendChild(body);
    overlay.appendChild(box);
    return { box, body };
  },

  _ensureOverlay(id) {
    let overlay = this.el(id);
    if (!overlay) {
      overlay = _uiEl('div', 'modal-overlay');
      overlay.id = id;
      overlay.style.display = 'none';
      document.body.appendChild(overlay);
      this.elements[id] = overlay;
    }
    return overlay;
  },

  _shortcutText(actionId, double) {
    const m = this.controller.shortcutManager;
    const text = formatShortcut(m ? m.get(actionId) : null);
    return double && text !== '未设置' ? `${text} ×2` : text;
  },

  _buildShortcutRow(actionId, label, { readonly = false, double = false, needsX11 = false } = {}) {
    const row = _uiEl('div', 'shortcut-row');
    const name = _uiEl('span', 'shortcut-label', label);
    name.title = label;
    const reason = needsX11 ? _x11ReasonEl() : null;
    if (reason) {
      row.classList.add('needs-x11');
      name.appendChild(reason);
    }
    const cell = _uiEl('span', readonly ? 'shortcut-cell shortcut-cell-readonly' : 'shortcut-cell',
      this._shortcutText(actionId, readonly && double));
    cell.setAttribute('data-action', actionId);
    if (!readonly) {
      cell.setAttribute('data-tooltip', '点击修改快捷键');
      _listen(cell, 'click', () => this._startShortcutEdit(cell, actionId));
    }
    row.appendChild(name);
    row.appendChild(cell);
    return row;
  },

  // ----- 快捷键设置

  openShortcutsModal() {
    if (!_hasDom() || typeof document.createElement !== 'function') return;
    const overlay = this.el('shortcutsModal');
    if (!overlay) return;
    if (!this._shortcutsBody) {
      const { box, body } = this._buildShortcutModalShell(overlay, '快捷键与鼠标按键设置', '', () => this.closeShortcutsModal());
      const footer = _uiEl('div', 'shortcut-footer');
      const reset = _uiEl('button', 'shortcut-reset', '恢复默认快捷键');
      reset.type = 'button';
      _listen(reset, 'click', () => {
        this._endShortcutEdit();
        this.controller.resetAllShortcuts();
        this._renderShortcutList();
        this.notify('快捷键已恢复默认');
      });
      footer.appendChild(reset);
      box.appendChild(footer);
      this._shortcutsBody = body;
    }
    this._renderShortcutList();
    overlay.style.display = 'flex';
    if (!this._shortcutsKeyHandler) {
      // 冒泡阶段：录键时的 Esc 已被录键监听拦下，只取消那一格
      this._shortcutsKeyHandler = (e) => {
        if (e.key !== 'Escape' || this._shortcutEditing) return;
        e.preventDefault();
        this.closeShortcutsModal();
      };
      document.addEventListener('keydown', this._shortcutsKeyHandler);
    }
  },

  closeShortcutsModal() {
    this._endShortcutEdit();
    const overlay = this.el('shortcutsModal');
    if (overlay && overlay.style) overlay.style.display = 'none';
    if (this._shortcutsKeyHandler && _hasDom()) document.removeEventListener('keydown', this._shortcutsKeyHandler);
    this._shortcutsKeyHandler = null;
  },

  _renderShortcutList() {
    const body = this._shortcutsBody;
    if (!body) return;
    body.textContent = '';
    body.appendChild(_uiEl('div', 'shortcut-section-title', '🌐 全局快捷键（任何窗口可用）'));
    for (const def of GLOBAL_SHORTCUT_DEFS) body.appendChild(this._buildShortcutRow(def.id, def.label, { needsX11: true }));
    body.appendChild(_uiEl('div', 'shortcut-divider'));
    body.appendChild(_uiEl('div', 'shortcut-section-title', '⌨️ 键盘快捷键'));
    for (const a of SHORTCUT_ACTIONS) body.appendChild(this._buildShortcutRow(a.id, a.label));
  },

  // 点一格：结束（取消）正在录的那格，开始录这一格
  _startShortcutEdit(cell, actionId) {
    this._endShortcutEdit();
    const edit = { actionId, cell, candidate: null, text: cell.textContent, grabsPaused: false };
    edit.onKey = (e) => this._onShortcutEditKey(edit, e);
    edit.swallow = (e) => {
      e.preventDefault();
      e.stopPropagation();
    };
    cell.classList.add('editing');
    cell.textContent = '按下快捷键...';
    cell.setAttribute('data-tooltip', 'Enter 确认，Esc 取消');
    document.addEventListener('keydown', edit.onKey, true);
    document.addEventListener('keyup', edit.swallow, true);
    this._shortcutEditing = edit;
    const c = this.controller;
    if (typeof c.pauseGlobalShortcuts === 'function') {
      c.pauseGlobalShortcuts(true).then((ok) => { edit.grabsPaused = ok && this._shortcutEditing === edit; });
    }
  },

  _onShortcutEditKey(edit, e) {
    e.preventDefault();
    e.stopPropagation();
    if (typeof e.stopImmediatePropagation === 'function') e.stopImmediatePropagation();
    if (e.isComposing || this._shortcutEditing !== edit) return;
    const key = typeof e.key === 'string' ? e.key : '';
    if (key === 'Enter') {
      this._confirmShortcutEdit();
      return;
    }
    if (key === 'Escape') {
      this._endShortcutEdit();
      return;
    }
    const mods = { ctrl: Boolean(e.ctrlKey), shift: Boolean(e.shiftKey), alt: Boolean(e.altKey), meta: Boolean(e.metaKey) };
    if (key === '' || SHORTCUT_RECORD_IGNORED.includes(key)) return;
    if (key === 'Tab' && !mods.ctrl && !mods.shift && !mods.alt && !mods.meta) return;
    edit.candidate = { key: key.toLowerCase(), modifiers: mods };
    edit.cell.textContent = formatShortcut(edit.candidate);
  },

  _confirmShortcutEdit() {
    const edit = this._shortcutEditing;
    if (!edit) return;
    this._endShortcutEdit();
    const cand = edit.candidate;
    if (!cand) return;
    const r = this.controller.setShortcut(edit.actionId, cand.key, cand.modifiers);
    if (r && r.ok) this.notify(`快捷键已更新：${formatShortcut(cand)}`);
    else if (r && SHORTCUT_SET_FAILURE_TEXT[r.reason]) this.notify(SHORTCUT_SET_FAILURE_TEXT[r.reason]);
    this._renderShortcutList();
  },

  // 结束录键（不提交）：格子还原，监听摘掉，全局热键恢复
  _endShortcutEdit() {
    const edit = this._shortcutEditing;
    if (!edit) return;
    this._shortcutEditing = null;
    document.removeEventListener('keydown', edit.onKey, true);
    document.removeEventListener('keyup', edit.swallow, true);
    edit.cell.classList.remove('editing');
    edit.cell.textContent = edit.text;
    edit.cell.setAttribute('data-tooltip', '点击修改快捷键');
    const c = this.controller;
    if (typeof c.pauseGlobalShortcuts === 'function') c.pauseGlobalShortcuts(false);
  },

  // ----- 快捷键一览与说明

  openShortcutOverview() {
    if (!_hasDom() || typeof document.createElement !== 'function') return;
    const overlay = this._ensureOverlay('shortcutOverviewModal');
    if (!overlay.firstChild) {
      const { body } = this._buildShortcutModalShell(overlay, '快捷键一览', '', () => this.closeShortcutOverview());
      this._overviewBody = body;
      this._bindOverlayClose(overlay, () => this.closeShortcutOverview());
    }
    const body = this._overviewBody;
    body.textContent = '';
    const head = _uiEl('div', 'shortcut-section-title-row');
    head.appendChild(_uiEl('div', 'shortcut-section-title', '系统快捷键'));
    const help = _uiEl('button', 'shortcut-help-btn');
    help.type = 'button';
    help.setAttribute('data-tooltip', '快捷键说明');
    help.innerHTML = '<svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true"><circle cx="8" cy="8" r="6.5" fill="none" ' +
      'stroke="currentColor" stroke-width="1.3"/><path d="M6.2 6.3a1.9 1.9 0 1 1 2.6 1.7c-.5.3-.8.6-.8 1.2v.4" fill="none" ' +
      'stroke="currentColor" stroke-width="1.3" stroke-linecap="round"/><circle cx="8" cy="11.6" r=".8" fill="currentColor"/></svg>';
    _listen(help, 'click', () => this.openShortcutHelp());
    head.appendChild(help);
    body.appendChild(head);
    for (const def of GLOBAL_SHORTCUT_DEFS) body.appendChild(this._buildShortcutRow(def.id, def.label, { readonly: true, needsX11: true }));
    body.appendChild(_uiEl('div', 'shortcut-divider'));
    body.appendChild(_uiEl('div', 'shortcut-section-title', '软件内快捷键'));
    for (const a of SHORTCUT_ACTIONS) body.appendChild(this._buildShortcutRow(a.id, a.label, { readonly: true, double: a.double }));
    for (const line of SHORTCUT_EXTRA_LINES) body.appendChild(_uiEl('div', 'shortcut-extra-line', line));
    overlay.style.display = 'flex';
    if (!this._overviewEsc) {
      this._overviewEsc = this._escListener(() => {
        if (!_shown(this.el('shortcutHelpModal'))) this.closeShortcutOverview();
      });
      document.addEventListener('keydown', this._overviewEsc, true);
    }
  },

  closeShortcutOverview() {
    this.closeShortcutHelp();
    const overlay = this.el('shortcutOverviewModal');
    if (overlay && overlay.style) overlay.style.display = 'none';
    if (this._overviewEsc && _hasDom()) document.removeEventListener('keydown', this._overviewEsc, true);
    this._overviewEsc = null;
  },

  openShortcutHelp() {
    if (!_hasDom() || typeof document.createElement !== 'function') return;
    const overlay = this._ensureOverlay('shortcutHelpModal');
    if (!overlay.firstChild) {
      const { body } = this._buildShortcutModalShell(overlay, '快捷键说明', 'reset-confirm-content', () => this.closeShortcutHelp());
      for (const line of SHORTCUT_HELP_LINES) body.appendChild(_uiEl('p', 'shortcut-help-line', line));
      this._bindOverlayClose(overlay, () => this.closeShortcutHelp());
    }
    overlay.style.display = 'flex';
    if (!this._helpEsc) {
      // 窗口的捕获阶段先于页面上其它一切 Esc 处理
      this._helpEsc = this._escListener(() => this.closeShortcutHelp());
      window.addEventListener('keydown', this._helpEsc, true);
    }
  },

  closeShortcutHelp() {
    const overlay = this.el('shortcutHelpModal');
    if (overlay && overlay.style) overlay.style.display = 'none';
    if (this._helpEsc && typeof window !== 'undefined') window.removeEventListener('keydown', this._helpEsc, true);
    this._helpEsc = null;
  },
};

Object.assign(UIManager.prototype, UIShortcutDialogs);

// ===========================================================================
// 节点选项卡、连线选项卡、中键菜单、颜色面板与颜色设置、视角目标条的拖动滚动、查询下拉
// 这些弹出层在页面里各有一份（外壳留好了位置），第一次绑定时填好内容，之后只显示与隐藏。
// 它们只显示与转交：每个动作都是对控制器的一次调用；名称、备注与命中片段都以文本节点放进去。
// ===========================================================================

const POPUP_MARGIN = 8;
const SUBMENU_GAP = 6;
const QUERY_PANEL_GAP = 6;
const QUERY_SNIPPET_CONTEXT = 24;
const SLOT_NAME_MAX = 6;
const STRIP_DRAG_THRESHOLD = 3;

// 可展开的行 → 它的子菜单；加一个可展开的行就是在这里加一项，收起与 Esc 都按这张表
const SUBMENU_OF = Object.freeze({
  nodeCoreRow: 'nodeCoreSubmenu',
  nodeLinkRow: 'nodeLinkSubmenu',
  nodeMoveTargetRow: 'nodeMoveTargetSubmenu',
  nodeQuickCaptureRow: 'nodeQuickCaptureSubmenu',
});

// [data-action, 文字, 只对图片节点显示]
const NODE_OPTION_TOP_ROWS = Object.freeze([['rename', '重命名'], ['note', '备注'], ['color', '切换颜色'],
  ['viewImage', '查看图片', true], ['toggleImageVisible', '隐藏图片', true], ['ocr', 'OCR', true]]);
const NODE_OPTION_EXPAND_ROWS = Object.freeze([['nodeCoreRow', '核心等级'], ['nodeLinkRow', '链接'], ['nodeMoveTargetRow', '移动目标'],
  ['nodeQuickCaptureRow', '快捷记录']]);

const MIDDLE_ARRANGE_ITEMS = Object.freeze([['arrangeSelected', '力导向整理选中'], ['arrangeAll', '力导向整理全部'],
  ['arrangeColumns', '列整理'], ['alignColumn', '列对齐'], ['arrangeRows', '行整理'], ['alignRow', '行对齐']]);
// [动作, 文字, 有键位提示]
const MIDDLE_MENU_ROWS = Object.freeze([['mergeNodes', '合并节点', true], ['unmergeFull', '完全展开', true],
  ['unmergeTemp', '临时展开（按住）', true], ['programSummary', '程序汇总', true], ['saveBlueprint', '保存选中内容为蓝图', true],
  ['exportSelected', '导出选中节点', true], ['cleanNewNodes', '清理新节点', false], ['deleteSelected', '删除选中', true]]);

// 颜色设置的八项：[输入框 id, 文字]；后三项缺时用它们的出厂值
const COLOR_SETTING_FIELDS = Object.freeze([['backgroundColor', '背景颜色'], ['nodeColor', '节点颜色'], ['connectionColor', '连线颜色'],
  ['selectionColor', '选中颜色'], ['fontColor', '字体颜色'], ['connectedLineColor', '高亮相连连线'],
  ['connectedNodeOutlineColor', '高亮相连节点轮廓'], ['lastSelectedColor', '选中项轮廓描边']]);
const COLOR_SETTING_DEFAULTS = Object.freeze({ connectedLineColor: '#FFFFFF', connectedNodeOutlineColor: '#888888', lastSelectedColor: '#FF8C00' });

// ----- 颜色的自由输入：#fff、#ffffff（# 可省）、rgb(…)、rgba(…)（透明度不管）、三个数

const COLOR_RE_HEX = /^#?([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;
const COLOR_RE_RGB = /^rgba?\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\b/i;
const COLOR_RE_TRIPLE = /^(\d{1,3})\s*[,\s]\s*(\d{1,3})\s*[,\s]\s*(\d{1,3})$/;

// 解析出的颜色 {hex: "#rrggbb" 小写, r, g, b}；认不出时为 null
function parseColorInput(raw) {
  const s = String(raw ?? '').trim();
  if (s === '') return null;
  const hex = COLOR_RE_HEX.exec(s);
  if (hex) {
    let h = hex[1].toLowerCase();
    if (h.length === 3) h = h.split('').map((ch) => ch + ch).join('');
    return { hex: `#${h}`, r: parseInt(h.slice(0, 2), 16), g: parseInt(h.slice(2, 4), 16), b: parseInt(h.slice(4, 6), 16) };
  }
  const m = COLOR_RE_RGB.exec(s) || COLOR_RE_TRIPLE.exec(s);
  if (!m) return null;
  const [r, g, b] = [m[1], m[2], m[3]].map(Number);
  if (r > 255 || g > 255 || b > 255) return null;
  return { hex: `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`, r, g, b };
}

function toHexStr(color) {
  return color.hex.toUpperCase();
}

function toRgbStr(color) {
  return `rgb(${color.r}, ${color.g}, ${color.b})`;
}

// ⇄ 的结果：rgb / rgba 写法与三个数变成 "#RRGGBB"，其余变成 "rgb(r, g, b)"；认不出时为 null
function convertColorText(raw) {
  const color = parseColorInput(raw);
  if (!color) return null;
  const s = String(raw).trim();
  return /^rgba?\(/i.test(s) || COLOR_RE_TRIPLE.test(s) ? toHexStr(color) : toRgbStr(color);
}

// ----- 弹出层的位置（视口坐标）

// 放在指针处：会越过右边时右边对齐指针（向左翻），越过下边时底边对齐指针（向上翻），再夹进视口
function placePopupAt(width, height, x, y, vw, vh, margin = POPUP_MARGIN) {
  const left = x + width > vw - margin ? x - width : x;
  const top = y + height > vh - margin ? y - height : y;
  return {
    left: Math.max(margin, Math.min(left, vw - width - margin)),
    top: Math.max(margin, Math.min(top, vh - height - margin)),
  };
}

// 子菜单：行的右边隔 6 px，越过右边时放到行的左边，水平夹进视口；顶与行对齐，越过下边时上移，
// 不高过边距；最高 max(80, 视口高 − 16)，再高就在里面滚动
function placeSubmenuAt(row, width, height, vw, vh, margin = POPUP_MARGIN) {
  const maxHeight = Math.max(80, vh - 2 * margin);
  const h = Math.min(height, maxHeight);
  let left = row.right + SUBMENU_GAP;
  if (left + width > vw - margin) left = row.left - SUBMENU_GAP - width;
  left = Math.max(margin, Math.min(left, vw - width - margin));
  const top = Math.max(margin, row.top + h > vh - margin ? vh - margin - h : row.top);
  return { left, top, maxHeight };
}

// 名称超过 6 个字符时截成 5 个加"…"
function shortNodeName(name, max = SLOT_NAME_MAX) {
  const chars = Array.from(String(name ?? ''));
  return chars.length > max ? `${chars.slice(0, max - 1).join('')}…` : chars.join('');
}

// 命中处的片段：前后各 context 个字符，换行当空格，被截掉的一端加"…"
function queryHitFragment(text, index, length, context = QUERY_SNIPPET_CONTEXT) {
  const s = String(text ?? '');
  const flat = (t) => t.replace(/\r\n|\r|\n/g, ' ');
  const from = Math.max(0, index - context);
  const to = Math.min(s.length, index + length + context);
  return {
    before: (from > 0 ? '…' : '') + flat(s.slice(from, index)),
    hit: flat(s.slice(index, index + length)),
    after: flat(s.slice(index + length, to)) + (to < s.length ? '…' : ''),
  };
}

const _viewport = () => ({
  width: typeof window !== 'undefined' && window ? Number(window.innerWidth) || 0 : 0,
  height: typeof window !== 'undefined' && window ? Number(window.innerHeight) || 0 : 0,
});

const UINodeTools = {
  _nodeOf(id) {
    return id === null || id === undefined ? null : this.controller.graphStore.getNode(id);
  },

  _nodeNameOf(id) {
    const n = this._nodeOf(id);
    return n ? String(n.text ?? '') : '';
  },

  _shortName(name, max) {
    return shortNodeName(name, max);
  },

  // 弹出层刚打开的这一帧里，页面的"点在外面就收起"不算数
  _markPanelJustOpened() {
    this._panelJustOpened = true;
    _afterFrame(() => { this._panelJustOpened = false; });
  },

  _optRow(parent, { id, action, label, value, expand, danger }) {
    const row = this._makeEl('div', { className: `opt-row${expand ? ' opt-expand' : ''}${danger ? ' danger' : ''}` }, parent);
    if (id) row.id = id;
    if (action) row.setAttribute('data-action', action);
    this._makeEl('span', { className: 'opt-label', text: label }, row);
    if (value) this._makeEl('span', { className: 'opt-value', id: value }, row);
    if (expand) this._makeEl('span', { className: 'opt-chevron', text: '›' }, row);
    return row;
  },

  _optItem(parent, attr, value, label) {
    const item = this._makeEl('div', { className: 'opt-item' }, parent);
    item.setAttribute(attr, String(value));
    this._makeEl('span', { className: 'opt-check', text: '✓' }, item);
    if (label !== undefined) this._makeEl('span', { className: 'opt-label', text: label }, item);
    return item;
  },

  // ===================================================================== 节点选项卡

  _bindNodeOptions() {
    const box = this.el('nodeOptions');
    if (!box || !_hasDom() || typeof document.createElement !== 'function') return;
    this._optionSubmenuMap = SUBMENU_OF;
    box.textContent = '';
    for (const [action, label, image] of NODE_OPTION_TOP_ROWS) {
      const row = this._optRow(box, { action, label });
      if (image) row.classList.add('opt-image');
    }
    this._makeEl('div', { className: 'opt-sep' }, box);
    for (const [id, label] of NODE_OPTION_EXPAND_ROWS) {
      this._optRow(box, { id, label, value: id.replace(/Row$/, 'Value'), expand: true });
      if (id !== 'nodeLinkRow') continue;
      const inputRow = this._makeEl('div', { id: 'nodeLinkInputRow', className: 'opt-link-input' }, box);
      this._makeEl('input', { id: 'nodeLinkInput', type: 'text', spellcheck: 'false', autocomplete: 'off', placeholder: 'https://' }, inputRow);
      this._makeEl('button', { id: 'nodeLinkConfirm', className: 'btn primary', type: 'button', text: '确定' }, inputRow);
      this._makeEl('div', { id: 'nodeLinkWarn', className: 'opt-warn', text: '⚠ 可执行文件，打开有风险' }, box);
    }
    this._makeEl('div', { className: 'opt-sep' }, box);
    this._optRow(box, { action: 'unmergeFull', label: '展开节点' });
    this._optRow(box, { action: 'export', label: '导出节点' });
    this._optRow(box, { action: 'delete', label: '删除节点', danger: true });

    const sub = (id) => this._makeEl('div', { id, className: 'opt-submenu' }, box);
    const core = sub('nodeCoreSubmenu');
    for (const level of [1, 2, 3]) this._optItem(core, 'data-level', level, `${level} 级`);
    this._optItem(core, 'data-level', 0, '清除');
    const link = sub('nodeLinkSubmenu');
    this._optItem(link, 'data-link', 'web', '网页');
    this._optItem(link, 'data-link', 'file', '文件');
    this._optItem(link, 'data-link', 'clear', '清除');
    const keys = sub('nodeMoveTargetSubmenu');
    for (let k = 0; k <= 9; k++) this._optItem(keys, 'data-key', k);
    this._optItem(keys, 'data-key', -1, '清除');
    const slots = sub('nodeQuickCaptureSubmenu');
    for (let s = 0; s < 4; s++) this._optItem(slots, 'data-slot', s);
    this._optItem(slots, 'data-slot', -1, '清除');
    for (const el of box.querySelectorAll('.opt-submenu, .opt-link-input, .opt-warn')) el.style.display = 'none';

    _listen(box, 'click', (e) => {
      e.stopPropagation();
      const t = e.target;
      if (!t || typeof t.closest !== 'function' || t.closest('.opt-link-input')) return;
      const item = t.closest('.opt-item');
      if (item) {
        this._onNodeSubmenuItem(item);
        return;
      }
      const row = t.closest('.opt-row');
      if (!row) return;
      if (SUBMENU_OF[row.id]) {
        if (_shown(this.el(SUBMENU_OF[row.id]))) this._hideOptionSubmenus();
        else this._showOptionSubmenu(row.id);
        return;
      }
      const action = row.getAttribute('data-action');
      if (!action) return;
      this._hideOptionSubmenus();
      this.controller.handleOptionAction(action);
      if (action === 'toggleImageVisible') this._updateImageOptionRows(this.controller.getOptionsNodeId());
    });
    this._bindNodeLinkInput();
  },

  _onNodeSubmenuItem(item) {
    const c = this.controller;
    const id = c.getOptionsNodeId();
    if (!this._nodeOf(id) || item.classList.contains('disabled')) return;
    const attr = (name) => item.getAttribute(name);
    if (attr('data-level') !== null) {
      const level = Number(attr('data-level'));
      c.setCoreLevel(id, level === 0 ? null : level);
      this._updateCoreStatus(id);
    } else if (attr('data-key') !== null) {
      const key = Number(attr('data-key'));
      if (key >= 0) c.setMoveTargetForNode(id, String(key));
      else c.clearMoveTargetsOfNode(id);
      this._updateMoveTargetStatus(id);
    } else if (attr('data-slot') !== null) {
      const slot = Number(attr('data-slot'));
      const r = slot >= 0 ? this._app('setQuickCaptureForNode', id, slot) : this._app('clearQuickCaptureNode', id);
      Promise.resolve(r).finally(() => this._updateQuickCaptureStatus(id));
    } else if (attr('data-link') === 'web') {
      const node = this._nodeOf(id);
      this._showNodeLinkInput(node.link && node.link.type === 'web' ? node.link.value : '');
    } else if (attr('data-link') === 'file') {
      Promise.resolve(this._app('pickNodeLinkFile', id)).finally(() => this._updateNodeLinkStatus(id));
    } else if (attr('data-link') === 'clear') {
      Promise.resolve(this._app('setNodeLink', id, null)).then((ok) => {
        if (ok) this._updateNodeLinkStatus(id);
      });
    }
  },

  _bindNodeLinkInput() {
    const row = this.el('nodeLinkInputRow');
    const input = this.el('nodeLinkInput');
    if (!row || !input) return;
    for (const type of ['click', 'mousedown']) _listen(row, type, (e) => e.stopPropagation());
    const commit = () => {
      const c = this.controller;
      const id = c.getOptionsNodeId();
      const value = input.value.trim();
      if (value === '') {
        this.notify('链接内容为空');
        return;
      }
      Promise.resolve(this._app('setNodeLink', id, { type: 'web', value })).then((ok) => {
        if (!ok) return;
        this._hideNodeLinkInput();
        this._updateNodeLinkStatus(id);
      });
    };
    _listen(this.el('nodeLinkConfirm'), 'click', commit);
    _listen(input, 'keydown', (e) => {
      if (e.isComposing || e.keyCode === 229) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        e.stopPropagation();
        commit();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        this._hideNodeLinkInput();
      }
    });
  },

  _showNodeLinkInput(value) {
    const row = this.el('nodeLinkInputRow');
    const input = this.el('nodeLinkInput');
    if (!row || !input) return;
    this._hideOptionSubmenus();
    row.style.display = 'flex';
    input.value = value || '';
    input.focus({ preventScroll: true });
    input.select();
  },

  _hideNodeLinkInput() {
    const row = this.el('nodeLinkInputRow');
    if (row) row.style.display = 'none';
  },

  _setOptionValue(id, text, tip) {
    const el = this.el(id);
    if (!el) return;
    el.textContent = text;
    if (tip) el.setAttribute('data-tooltip', tip);
    else el.removeAttribute('data-tooltip');
  },

  _tickItems(menuId, attr, isOn) {
    const menu = this.el(menuId);
    if (!menu) return;
    for (const item of menu.querySelectorAll('.opt-item')) item.classList.toggle('checked', Boolean(isOn(item.getAttribute(attr))));
  },

  _updateCoreStatus(nodeId) {
    const node = this._nodeOf(nodeId);
    const level = node && [1, 2, 3].includes(node.coreLevel) ? node.coreLevel : null;
    this._setOptionValue('nodeCoreValue', level ? `Lv.${level}` : '无');
    this._tickItems('nodeCoreSubmenu', 'data-level', (v) => level !== null && Number(v) === level);
  },

  _updateNodeLinkStatus(nodeId) {
    const node = this._nodeOf(nodeId);
    const link = node && node.link && typeof node.link === 'object' ? node.link : null;
    const type = link && (link.type === 'web' || link.type === 'file') ? link.type : null;
    const value = type ? String(link.value ?? '') : '';
    if (type === 'web') this._setOptionValue('nodeLinkValue', '网页', value);
    else if (type === 'file') this._setOptionValue('nodeLinkValue', '文件', value.split(/[\\/]/).pop());
    else this._setOptionValue('nodeLinkValue', '无');
    this._tickItems('nodeLinkSubmenu', 'data-link', (v) => v === type);
    const warn = this.el('nodeLinkWarn');
    if (warn) warn.style.display = type === 'file' && isRefusedFileLinkPath(value) ? 'block' : 'none';
    const file = this.el('nodeLinkSubmenu') && this.el('nodeLinkSubmenu').querySelector('[data-link="file"]');
    if (file) {
      const desktop = Boolean(this._app('isDesktopMode'));
      file.classList.toggle('disabled', !desktop);
      file.setAttribute('data-tooltip', desktop ? '设置文件链接（本地文件）' : '浏览器环境不支持文件链接');
    }
  },

  // 键位与槽位条目：定宽的键名与定宽的名称（文本节点，名称里可能有 "<"），完整名称放在提示里
  _fillSlotItem(item, keyText, name, emptyText) {
    for (const old of item.querySelectorAll('.sm-key, .sm-name')) old.remove();
    const has = typeof name === 'string' && name !== '';
    this._makeEl('span', { className: 'sm-key', text: keyText }, item);
    this._makeEl('span', { className: `sm-name${has ? '' : ' is-empty'}`, text: has ? this._shortName(name) : emptyText }, item);
    if (has) item.setAttribute('title', name);
    else item.removeAttribute('title');
  },

  _updateMoveTargetStatus(nodeId) {
    const targets = this.controller.getMoveTargets();
    const mine = targets.filter((t) => t.nodeId === nodeId).map((t) => String(t.key)).sort();
    this._setOptionValue('nodeMoveTargetValue', mine.length > 0 ? `${mine.join('、')} 号键` : '无');
    const menu = this.el('nodeMoveTargetSubmenu');
    if (!menu) return;
    for (const item of menu.querySelectorAll('.opt-item')) {
      const key = item.getAttribute('data-key');
      if (key === '-1') continue;
      const holder = targets.find((t) => String(t.key) === key);
      this._fillSlotItem(item, `${key} 号键`, holder ? this._nodeNameOf(holder.nodeId) || String(holder.nodeName ?? '') : '', '空');
      item.classList.toggle('checked', mine.includes(key));
    }
  },

  _updateQuickCaptureStatus(nodeId) {
    const slots = this.controller.getQuickCaptureTargets();
    const at = slots.findIndex((s) => s && s.id === nodeId);
    this._setOptionValue('nodeQuickCaptureValue', at >= 0 ? `${at + 1} 号槽位` : '无');
    const menu = this.el('nodeQuickCaptureSubmenu');
    if (!menu) return;
    for (const item of menu.querySelectorAll('.opt-item')) {
      const slot = Number(item.getAttribute('data-slot'));
      if (slot < 0) continue;
      const s = slots[slot];
      this._fillSlotItem(item, `${slot + 1} 号槽位`, s ? String(s.nodeName ?? '') || this._nodeNameOf(s.id) : '', '空');
      item.classList.toggle('checked', slot === at);
    }
  },

  _updateImageOptionRows(nodeId) {
    const box = this.el('nodeOptions');
    if (!box) return;
    const node = this._nodeOf(nodeId);
    const image = Boolean(node && node.imagePath);
    for (const row of box.querySelectorAll('.opt-image')) row.style.display = image ? '' : 'none';
    const toggle = box.querySelector('[data-action="toggleImageVisible"] .opt-label');
    if (toggle) toggle.textContent = node && node.imageVisible === false ? '显示图片' : '隐藏图片';
  },

  showNodeOptions(clientX, clientY) {
    const box = this.el('nodeOptions');
    const c = this.controller;
    if (!box) return;
    const id = c.getOptionsNodeId();
    const node = this._nodeOf(id);
    if (!node) return;
    c.hideNodeTooltip();
    c.cancelHoverTooltip();
    this.hideMiddleMenu();
    this._hideOptionSubmenus();
    this._hideNodeLinkInput();
    this._updateCoreStatus(id);
    this._updateNodeLinkStatus(id);
    this._updateMoveTargetStatus(id);
    this._updateQuickCaptureStatus(id);
    const unmerge = box.querySelector('[data-action="unmergeFull"]');
    if (unmerge) unmerge.style.display = node.mergedData || c.isSelectedMergeNode() ? '' : 'none';
    this._updateImageOptionRows(id);
    this._placeOptionsPanel(box, clientX, clientY);
    this._markPanelJustOpened();
  },

  hideNodeOptions() {
    const box = this.el('nodeOptions');
    if (!box || !_shown(box)) return;
    this._hideOptionSubmenus();
    this._hideNodeLinkInput();
    box.style.display = 'none';
  },

  _placeOptionsPanel(el, clientX, clientY) {
    el.style.display = 'block';
    const r = el.getBoundingClientRect();
    const vp = _viewport();
    const at = placePopupAt(r.width, r.height, Number(clientX) || 0, Number(clientY) || 0, vp.width, vp.height);
    el.style.left = `${Math.round(at.left)}px`;
    el.style.top = `${Math.round(at.top)}px`;
  },

  // 子菜单的位置记成相对选项框（减去它的边框）
  _placeOptionSubmenu(rowEl, menuEl) {
    const box = menuEl.offsetParent || menuEl.parentElement;
    menuEl.style.maxHeight = '';
    menuEl.style.display = 'block';
    const vp = _viewport();
    const m = menuEl.getBoundingClientRect();
    const at = placeSubmenuAt(rowEl.getBoundingClientRect(), m.width, m.height, vp.width, vp.height);
    const b = box.getBoundingClientRect();
    menuEl.style.maxHeight = `${at.maxHeight}px`;
    menuEl.style.left = `${Math.round(at.left - b.left - box.clientLeft)}px`;
    menuEl.style.top = `${Math.round(at.top - b.top - box.clientTop)}px`;
  },

  _showOptionSubmenu(rowId) {
    const row = this.el(rowId);
    const menu = this.el(SUBMENU_OF[rowId]);
    if (!row || !menu) return;
    this._hideOptionSubmenus();
    this._hideNodeLinkInput();
    const id = this.controller.getOptionsNodeId();
    if (rowId === 'nodeMoveTargetRow') this._updateMoveTargetStatus(id);
    else if (rowId === 'nodeQuickCaptureRow') this._updateQuickCaptureStatus(id);
    row.classList.add('open');
    this._placeOptionSubmenu(row, menu);
  },

  _hideOptionSubmenus() {
    for (const [rowId, menuId] of Object.entries(SUBMENU_OF)) {
      const menu = this.el(menuId);
      if (menu) menu.style.display = 'none';
      const row = this.el(rowId);
      if (row) row.classList.remove('open');
    }
  },

  // Esc 的第一层：节点选项卡开着子菜单时只收起子菜单
  closeOptionSubmenu() {
    if (!_shown(this.el('nodeOptions'))) return false;
    if (!Object.values(SUBMENU_OF).some((id) => _shown(this.el(id)))) return false;
    this._hideOptionSubmenus();
    return true;
  },

  // ===================================================================== 连线选项卡

  _bindConnectionOptions() {
    const box = this.el('connectionOptions');
    if (!box || !_hasDom() || typeof document.createElement !== 'function') return;
    box.textContent = '';
    this._optRow(box, { id: 'connSeparatorRow', action: 'toggleSeparator', label: '设为分隔线' });
    this._optRow(box, { action: 'delete', label: '删除线段', danger: true });
    _listen(box, 'click', (e) => {
      e.stopPropagation();
      const row = e.target && typeof e.target.closest === 'function' ? e.target.closest('.opt-row') : null;
      const action = row ? row.getAttribute('data-action') : null;
      const c = this.controller;
      if (action === 'toggleSeparator') {
        c.toggleSeparator(c.optionsConnectionId);
        this._refreshConnectionSeparatorText();
      } else if (action) {
        c.handleConnectionOptionAction(action);
      }
    });
  },

  _refreshConnectionSeparatorText() {
    const c = this.controller;
    const conn = c.optionsConnectionId === null || c.optionsConnectionId === undefined ? null : c.graphStore.getConnection(c.optionsConnectionId);
    const label = this.el('connSeparatorRow') && this.el('connSeparatorRow').querySelector('.opt-label');
    if (label) label.textContent = conn && conn.separator ? '取消分隔线' : '设为分隔线';
  },

  showConnectionOptions(clientX, clientY, connectionId) {
    const box = this.el('connectionOptions');
    if (!box) return;
    this.hideMiddleMenu();
    this.controller.optionsConnectionId = connectionId;
    this._refreshConnectionSeparatorText();
    box.style.display = 'block';
    box.style.left = `${Math.round(Number(clientX) || 0)}px`;
    box.style.top = `${Math.round(Number(clientY) || 0)}px`;
    this._markPanelJustOpened();
  },

  hideConnectionOptions() {
    const box = this.el('connectionOptions');
    if (box) box.style.display = 'none';
  },

  // ===================================================================== 中键菜单

  _bindMiddleMenu() {
    const menu = this.el('middleMenu');
    if (!menu || !_hasDom() || typeof document.createElement !== 'function') return;
    menu.textContent = '';
    const hint = (row, name) => {
      const key = this._makeEl('span', { className: 'opt-key' }, row);
      key.setAttribute('data-shortcut', name);
    };
    this._optRow(menu, { id: 'middleArrangeRow', label: '整理', expand: true });
    for (const [action, label, keyed] of MIDDLE_MENU_ROWS) {
      const row = this._optRow(menu, { action, label, danger: action === 'deleteSelected' });
      if (keyed) hint(row, action);
    }
    const sub = this._makeEl('div', { id: 'middleArrangeSubmenu', className: 'opt-submenu' }, menu);
    for (const [action, label] of MIDDLE_ARRANGE_ITEMS) {
      const item = this._makeEl('div', { className: 'opt-item' }, sub);
      item.setAttribute('data-action', action);
      this._makeEl('span', { className: 'opt-label', text: label }, item);
      hint(item, action);
    }
    sub.style.display = 'none';
    _listen(menu, 'click', (e) => {
      e.stopPropagation();
      const t = e.target;
      const hit = t && typeof t.closest === 'function' ? t.closest('.opt-item, .opt-row') : null;
      if (!hit) return;
      if (hit.id === 'middleArrangeRow') {
        if (_shown(sub)) this._hideMiddleSubmenu();
        else {
          hit.classList.add('open');
          this._placeOptionSubmenu(hit, sub);
        }
        return;
      }
      const action = hit.getAttribute('data-action');
      if (!action) return;
      this.hideMiddleMenu();
      this.controller.handleMiddleMenuAction(action);
    });
  },

  _hideMiddleSubmenu() {
    const sub = this.el('middleArrangeSubmenu');
    if (sub) sub.style.display = 'none';
    const row = this.el('middleArrangeRow');
    if (row) row.classList.remove('open');
  },

  _renderMiddleMenuShortcuts(shortcuts) {
    const menu = this.el('middleMenu');
    if (!menu) return;
    const map = shortcuts && typeof shortcuts === 'object' ? shortcuts : {};
    for (const el of menu.querySelectorAll('[data-shortcut]')) {
      const text = map[el.getAttribute('data-shortcut')];
      el.textContent = typeof text === 'string' && text !== '未设置' ? text : '';
    }
  },

  openMiddleMenu(payload) {
    const menu = this.el('middleMenu');
    if (!menu) return;
    const p = payload || {};
    this.hideNodeOptions();
    this.hideConnectionOptions();
    this._hideMiddleSubmenu();
    this._renderMiddleMenuShortcuts(p.shortcuts);
    this._placeOptionsPanel(menu, p.x, p.y);
    this._markPanelJustOpened();
  },

  hideMiddleMenu() {
    const menu = this.el('middleMenu');
    if (!menu) return;
    this._hideMiddleSubmenu();
    menu.style.display = 'none';
  },

  // Esc：先收起整理子菜单，再关菜单；菜单没开时答 false
  closeMiddleMenu() {
    if (!_shown(this.el('middleMenu'))) return false;
    if (_shown(this.el('middleArrangeSubmenu'))) this._hideMiddleSubmenu();
    else this.hideMiddleMenu();
    return true;
  },

  // ===================================================================== 颜色面板（给节点改色）

  _bindColorPanels() {
    this._bindColorSelection();
    this._bindColorPicker();
  },

  _bindColorSelection() {
    const panel = this.el('colorSelection');
    if (!panel || !_hasDom() || typeof document.createElement !== 'function') return;
    panel.textContent = '';
    const head = this._makeEl('div', { className: 'cs-head' }, panel);
    this._makeEl('span', { className: 'cs-title', text: '节点颜色' }, head);
    const close = this._makeEl('button', { className: 'modal-x', type: 'button', text: '✕', 'data-tooltip': '关闭' }, head);
    const swatches = this._makeEl('div', { id: 'colorSwatches', className: 'cs-swatches' }, panel);
    for (let i = 0; i < 8; i++) this._makeEl('button', { className: 'cs-swatch', type: 'button', 'data-index': String(i) }, swatches);
    const row = this._makeEl('div', { className: 'cs-input-row' }, panel);
    this._makeEl('span', { id: 'colorInputLabel', className: 'cs-label', text: '转换为' }, row);
    this._makeEl('span', { id: 'colorInputPreview', className: 'cs-preview' }, row);
    const input = this._makeEl('input', { id: 'colorFreeInput', type: 'text', spellcheck: 'false', autocomplete: 'off',
      placeholder: '#RRGGBB / rgb(r, g, b)' }, row);
    const btn = (id, text, tip) => this._makeEl('button', { id, className: 'cs-btn', type: 'button', text, 'data-tooltip': tip }, row);
    const copy = btn('colorCopyBtn', '⧉', '复制');
    const convert = btn('colorConvertBtn', '⇄', '转换 HEX / RGB');
    const apply = btn('colorApplyBtn', '✓', '应用');
    _listen(close, 'click', () => this.hideColorSelection());
    _listen(swatches, 'click', (e) => {
      const sw = e.target && typeof e.target.closest === 'function' ? e.target.closest('.cs-swatch') : null;
      if (!sw) return;
      const color = this.defaultColors[Number(sw.getAttribute('data-index'))];
      if (color) this._applyPanelColor(color);
    });
    _listen(input, 'input', () => this._updateColorInputPreview());
    _listen(input, 'keydown', (e) => {
      if (e.isComposing || e.keyCode === 229) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        this._applyColorInput();
      }
    });
    _listen(copy, 'click', () => this._copyColorInput());
    _listen(convert, 'click', () => this._convertColorInput());
    _listen(apply, 'click', () => this._applyColorInput());
  },

  // 颜色的去处：批量时给选中的节点，否则给选项卡的节点；用后收起面板
  _applyPanelColor(color) {
    const c = this.controller;
    if (this.batchColorChange) c.applyBatchNodeColor(color);
    else c.applyNodeColorToOptions(color);
    this.hideColorSelection();
  },

  toggleColorSelection(payload) {
    const id = payload && payload.nodeId !== undefined ? payload.nodeId : null;
    if (_shown(this.el('colorSelection')) && !this.batchColorChange && this._colorSingleNodeId === id) {
      this.hideColorSelection();
      return;
    }
    this.batchColorChange = false;
    this._colorSingleNodeId = id;
    this.showColorSelection();
  },

  showBatchColorSelection() {
    this.batchColorChange = true;
    this._colorSingleNodeId = null;
    this.showColorSelection();
  },

  showColorSelection() {
    const panel = this.el('colorSelection');
    if (!panel) return;
    this._updateColorSelectionPanel();
    this._renderColorInputRow();
    this._openWithEsc('colorSelection', 'block', () => this.hideColorSelection());
    this._markPanelJustOpened();
  },

  hideColorSelection() {
    this._closeWithEsc('colorSelection');
  },

  // 面板开着时的 Esc：文档上捕获阶段的监听，关面板时拿掉
  _openWithEsc(id, display, close) {
    this.el(id).style.display = display;
    this._panelEsc = this._panelEsc || {};
    if (this._panelEsc[id]) return;
    this._panelEsc[id] = this._escListener(close);
    document.addEventListener('keydown', this._panelEsc[id], true);
  },

  _closeWithEsc(id) {
    const el = this.el(id);
    if (el) el.style.display = 'none';
    const esc = this._panelEsc && this._panelEsc[id];
    if (!esc) return;
    document.removeEventListener('keydown', esc, true);
    delete this._panelEsc[id];
  },

  _updateColorSelectionPanel() {
    const box = this.el('colorSwatches');
    if (!box) return;
    for (const sw of box.querySelectorAll('.cs-swatch')) {
      const color = this.defaultColors[Number(sw.getAttribute('data-index'))] || '';
      sw.style.background = color;
      sw.setAttribute('data-tooltip', color);
    }
  },

  _renderColorInputRow() {
    const input = this.el('colorFreeInput');
    if (!input) return;
    const batch = this.batchColorChange;
    const show = (id, on) => {
      const el = this.el(id);
      if (el) el.style.display = on ? '' : 'none';
    };
    show('colorInputLabel', batch);
    for (const id of ['colorInputPreview', 'colorCopyBtn', 'colorConvertBtn']) show(id, !batch);
    input.value = batch ? '' : String(this.controller.getNodeColor(this._colorSingleNodeId) || '');
    input.classList.remove('invalid');
    this._updateColorInputPreview();
  },

  _updateColorInputPreview() {
    const input = this.el('colorFreeInput');
    const preview = this.el('colorInputPreview');
    if (!input || !preview) return;
    const color = parseColorInput(input.value);
    preview.style.background = color ? color.hex : 'transparent';
    preview.classList.toggle('empty', !color);
    if (color) input.classList.remove('invalid');
  },

  // 输入框里的颜色；认不出时标红并提示，答 null
  _colorInputOrWarn() {
    const input = this.el('colorFreeInput');
    const color = input ? parseColorInput(input.value) : null;
    if (!color) {
      if (input) input.classList.add('invalid');
      this.notify('颜色格式无效');
    }
    return color;
  },

  _copyColorInput() {
    const color = this._colorInputOrWarn();
    if (!color) return;
    this.el('colorFreeInput').value = toHexStr(color);
    this._updateColorInputPreview();
    this._copyText(toHexStr(color), '已复制');
  },

  _convertColorInput() {
    const input = this.el('colorFreeInput');
    if (!this._colorInputOrWarn()) return;
    input.value = convertColorText(input.value);
    this._updateColorInputPreview();
  },

  _applyColorInput() {
    const color = this._colorInputOrWarn();
    if (!color) return;
    this.el('colorFreeInput').value = toHexStr(color);
    this._applyPanelColor(color.hex);
  },

  // ===================================================================== 颜色设置（模态框）与颜色库

  _bindColorPicker() {
    const overlay = this.el('colorPicker');
    if (!overlay || !_hasDom() || typeof document.createElement !== 'function') return;
    overlay.textContent = '';
    const box = this._makeEl('div', { className: 'modal-content color-settings-content', role: 'dialog' }, overlay);
    const head = this._makeEl('div', { className: 'modal-head' }, box);
    this._makeEl('span', { className: 'modal-title', text: '颜色设置' }, head);
    const close = this._makeEl('button', { id: 'colorPickerClose', className: 'modal-x', type: 'button', text: '✕', 'data-tooltip': '关闭' }, head);
    const grid = this._makeEl('div', { className: 'cp-grid' }, box);
    for (const [id, label] of COLOR_SETTING_FIELDS) {
      const row = this._makeEl('label', { className: 'cp-row' }, grid);
      this._makeEl('span', { className: 'cp-label', text: label }, row);
      const input = this._makeEl('input', { id, type: 'color' }, row);
      this._makeEl('span', { id: `${id}Hex`, className: 'cp-hex' }, row);
      _listen(input, 'input', () => this._writeColorHex(id));
    }
    this._makeEl('div', { className: 'cp-lib-title', text: '默认颜色库' }, box);
    const lib = this._makeEl('div', { className: 'cp-lib' }, box);
    for (let i = 0; i < 8; i++) {
      const input = this._makeEl('input', { className: 'default-color-input', type: 'color', 'data-index': String(i) }, lib);
      _listen(input, 'change', () => {
        const next = this.defaultColors.slice();
        next[i] = input.value;
        this.defaultColors = next;
        this._saveDefaultColors();
        if (_shown(this.el('colorSelection'))) this._updateColorSelectionPanel();
      });
    }
    const actions = this._makeEl('div', { className: 'modal-actions' }, box);
    const cancel = this._makeEl('button', { className: 'btn ghost', type: 'button', text: '取消' }, actions);
    const apply = this._makeEl('button', { id: 'applyColors', className: 'btn primary', type: 'button', text: '应用颜色' }, actions);
    _listen(close, 'click', () => this.hideColorPicker());
    _listen(cancel, 'click', () => this.hideColorPicker());
    _listen(apply, 'click', () => this.applyColorPicker());
  },

  _writeColorHex(id) {
    const input = this.el(id);
    const hex = this.el(`${id}Hex`);
    if (input && hex) hex.textContent = String(input.value || '').toUpperCase();
  },

  toggleColorPicker() {
    if (_shown(this.el('colorPicker'))) this.hideColorPicker();
    else this.showColorPicker();
  },

  showColorPicker() {
    const overlay = this.el('colorPicker');
    if (!overlay) return;
    const colors = this.controller.getColors() || {};
    for (const [id] of COLOR_SETTING_FIELDS) {
      const input = this.el(id);
      const color = parseColorInput(colors[id]) || parseColorInput(COLOR_SETTING_DEFAULTS[id]);
      if (input && color) input.value = color.hex;
      this._writeColorHex(id);
    }
    this._paintDefaultColorInputs();
    this._openWithEsc('colorPicker', 'flex', () => this.hideColorPicker());
  },

  hideColorPicker() {
    this._closeWithEsc('colorPicker');
  },

  applyColorPicker() {
    const record = {};
    for (const [id] of COLOR_SETTING_FIELDS) {
      const input = this.el(id);
      if (input) record[id] = input.value;
    }
    this.controller.setColors(record);
    this._syncBodyBackground(record.backgroundColor || '#424242');
    this.hideColorPicker();
  },

  // 颜色库换了（设置载入、colors:defaults）：库的输入框与颜色面板的色块跟着变
  _paintDefaultColorInputs() {
    const overlay = this.el('colorPicker');
    if (overlay && typeof overlay.querySelectorAll === 'function') {
      for (const input of overlay.querySelectorAll('.default-color-input')) {
        const color = parseColorInput(this.defaultColors[Number(input.getAttribute('data-index'))]);
        if (color) input.value = color.hex;
      }
    }
    if (_shown(this.el('colorSelection'))) this._updateColorSelectionPanel();
  },

  _saveDefaultColors() {
    this.controller.setDefaultColors(this.defaultColors.slice());
  },

  // ===================================================================== 视角目标条：按住拖动滚动

  _bindMoveTargetSlotDrag() {
    const strip = this.el('moveTargetDisplay');
    if (!strip) return;
    let drag = null;
    _listen(strip, 'pointerdown', (e) => {
      if (e.button !== 0) return;
      drag = { id: e.pointerId, y: e.clientY, top: strip.scrollTop, moving: false };
      try {
        strip.setPointerCapture(e.pointerId);
      } catch (_) { /* 不捕获也照样滚 */ }
    });
    _listen(strip, 'pointermove', (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      const dy = e.clientY - drag.y;
      if (!drag.moving) {
        if (Math.abs(dy) <= STRIP_DRAG_THRESHOLD) return;
        drag.moving = true;
        strip.classList.add('dragging');
      }
      strip.scrollTop = drag.top - dy;
    });
    const end = (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      drag = null;
      strip.classList.remove('dragging');
    };
    _listen(strip, 'pointerup', end);
    _listen(strip, 'pointercancel', end);
  },

  // ===================================================================== 查询下拉

  _bindQueryPanel() {
    const panel = this.el('queryPanel');
    if (!panel || !_hasDom() || typeof document.createElement !== 'function') return;
    panel.textContent = '';
    const head = this._makeEl('div', { className: 'query-header' }, panel);
    this._makeEl('span', { className: 'query-title', text: '查找节点' }, head);
    const body = this._makeEl('div', { className: 'query-body' }, panel);
    const field = (id, label) => {
      this._makeEl('label', { className: 'query-label', for: id, text: label }, body);
      const wrap = this._makeEl('div', { className: 'query-field' }, body);
      const input = this._makeEl('input', { id, type: 'text', spellcheck: 'false', autocomplete: 'off' }, wrap);
      const clear = this._makeEl('button', { className: 'query-clear', type: 'button', text: '×', 'data-tooltip': '清空' }, wrap);
      _listen(clear, 'click', () => this._clearQueryInput(id));
      _listen(input, 'keydown', (e) => {
        if (e.isComposing || e.keyCode === 229) return;
        if (e.key === 'Enter') {
          e.preventDefault();
          this.runQuery();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          this.controller.hideQueryPanel();
        }
      });
    };
    field('nodeNameQuery', '节点名称');
    field('nodeNoteQuery', '备注内容');
    const scope = this._makeEl('label', { className: 'query-scope' }, body);
    this._makeEl('input', { id: 'queryScopeSelected', type: 'checkbox' }, scope);
    this._makeEl('span', { text: '仅在选中节点中查询' }, scope);
    const run = this._makeEl('button', { id: 'runQuery', className: 'btn primary', type: 'button', text: '查询' }, body);
    this._makeEl('div', { id: 'queryResults', className: 'query-results' }, body);
    _listen(run, 'click', () => this.runQuery());
    _listen(document, 'mousedown', (e) => {
      if (!_shown(panel)) return;
      const icon = this.el('queryToggle');
      if (panel.contains(e.target) || (icon && icon.contains(e.target))) return;
      this.controller.hideQueryPanel();
    }, true);
    _listen(window, 'resize', () => {
      if (_shown(panel)) this._positionQueryPanel();
    });
  },

  showQueryPanel() {
    const panel = this.el('queryPanel');
    if (!panel) return;
    panel.style.display = 'block';
    this._positionQueryPanel();
    const icon = this.el('queryToggle');
    if (icon) icon.classList.add('active');
    const name = this.el('nodeNameQuery');
    if (name) name.focus({ preventScroll: true });
  },

  // 查询图标下方 6 px，右边与图标对齐
  _positionQueryPanel() {
    const panel = this.el('queryPanel');
    const icon = this.el('queryToggle');
    if (!panel || !icon) return;
    const r = icon.getBoundingClientRect();
    const w = panel.getBoundingClientRect().width;
    panel.style.top = `${Math.round(r.bottom + QUERY_PANEL_GAP)}px`;
    panel.style.left = `${Math.round(Math.max(POPUP_MARGIN, r.right - w))}px`;
  },

  hideQueryPanel() {
    const panel = this.el('queryPanel');
    if (panel) panel.style.display = 'none';
    const icon = this.el('queryToggle');
    if (icon) icon.classList.remove('active');
    const scope = this.el('queryScopeSelected');
    if (scope) scope.checked = false;
    this.clearQueryResults();
  },

  clearQueryResults() {
    const list = this.el('queryResults');
    if (list) list.textContent = '';
  },

  _clearQueryInput(id) {
    const input = this.el(id);
    if (!input) return;
    input.value = '';
    input.focus({ preventScroll: true });
  },

  runQuery() {
    const value = (id) => (this.el(id) ? this.el(id).value : '');
    const scope = this.el('queryScopeSelected') && this.el('queryScopeSelected').checked ? 'selected' : 'all';
    const answer = this.controller.searchNodesCombined(value('nodeNameQuery'), value('nodeNoteQuery'), { scope });
    this._renderQueryResults(answer);
    return answer;
  },

  _renderQueryResults(answer) {
    const list = this.el('queryResults');
    if (!list) return;
    list.textContent = '';
    const a = answer || {};
    const results = Array.isArray(a.results) ? a.results : [];
    const line = (text) => this._makeEl('div', { className: 'query-empty', text }, list);
    if (a.emptyInput) line('请输入查询内容');
    else if (a.emptySelection) line('当前未选中节点');
    else if (results.length === 0) line('无结果');
    const c = this.controller;
    for (const r of results) {
      const item = this._makeEl('div', { className: 'query-result' }, list);
      item.setAttribute('data-tooltip', r.noteHit ? '点击定位到该节点并打开备注（高亮命中处）' : '点击定位到该节点');
      const name = c.getNodeText(r.nodeId);
      const title = this._makeEl('div', { className: 'query-name' }, item);
      if (name === '') title.textContent = '（无名称）';
      else if (r.nameHit) title.appendChild(this._hitFragment(name, r.nameHit.matchIndex, r.nameHit.matchLength, Infinity));
      else title.textContent = name;
      if (r.noteHit) {
        const snippet = this._makeEl('div', { className: 'query-snippet' }, item);
        snippet.appendChild(this._hitFragment(c.getNodeNote(r.nodeId), r.noteHit.matchIndex, r.noteHit.matchLength, QUERY_SNIPPET_CONTEXT));
      }
      _listen(item, 'click', () => this._onQueryResultClick(r));
    }
  },

  // 文本节点加一个 query-hit 的高亮
  _hitFragment(text, matchIndex, matchLength, context) {
    const part = queryHitFragment(text, matchIndex, matchLength, context);
    const frag = document.createDocumentFragment();
    frag.appendChild(document.createTextNode(part.before));
    this._makeEl('span', { className: 'query-hit', text: part.hit }, frag);
    frag.appendChild(document.createTextNode(part.after));
    return frag;
  },

  // 定位到节点（合并里的隐藏成员定位到它的合并节点）；备注命中时打开命中的那个节点的笔记并高亮命中处
  _onQueryResultClick(result) {
    const c = this.controller;
    c.focusOnNode(result.visibleNodeId ?? result.nodeId);
    if (!result.noteHit) return;
    const data = c.getNodeNoteData(result.nodeId);
    const keyword = data.note.substr(result.noteHit.matchIndex, result.noteHit.matchLength);
    c.uiEvents.emit('note:show', { id: result.nodeId, title: c.getNodeText(result.nodeId), ...data, queryHitKeyword: keyword });
  },

  // ===================================================================== 浏览器调试环境的下载

  downloadTextFile(fileName, text) {
    if (!_hasDom() || typeof Blob === 'undefined' || typeof URL.createObjectURL !== 'function') return;
    const url = URL.createObjectURL(new Blob([String(text ?? '')], { type: 'text/plain;charset=utf-8' }));
    const a = this._makeEl('a', { href: url, download: fileName }, document.body);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  },
};

Object.assign(UIManager.prototype, UINodeTools);

// ===========================================================================
// 蓝图：库面板（卡片、搜索、行内改名、卡片动作）、保存为蓝图、蓝图详情（只读画布、来源行、回滚、云端行）
// 与编辑模式的界面一半（横幅、标题栏保存键、蓝图信息与选择框）。库只经控制器的蓝图方法；
// 名称、描述、标签、来源存档名与云端 id 一律当文本放进页面（textContent / setAttribute）。
// ===========================================================================

const BP_VIEWER_MIN_SCALE = 0.1;
const BP_VIEWER_MAX_SCALE = 5;
const BP_VIEWER_FIT_MAX_SCALE = 1;
const BP_VIEWER_FIT_PADDING = 0.1;
const BP_UNNAMED = '未命名蓝图';
const BP_CLOUD_DONE_HOLD_MS = 400;
// The library draws the cards that fill its first screen at once and the rest in the next animation frame:
// laying out hundreds of cards would keep the panel blank for a few hundred milliseconds. The rest go in
// together, since the grid lays out all its cards again after each addition.
const BP_FIRST_CARDS_UNSIZED = 40;
// The narrowest card (the grid's minmax) and a height below any card's, for counting the first screen.
const BP_CARD_MIN_WIDTH = 210;
const BP_CARD_MIN_HEIGHT = 150;

const BP_SYNC_ERROR_TEXTS = Object.freeze({
  'not-found': '蓝图不存在', NOT_FOUND: '蓝图不存在',
  INVALID_DATA: '蓝图包损坏', 'bad-package': '蓝图包损坏',
  PAYLOAD_TOO_LARGE: '蓝图超过大小上限',
  RATE_LIMITED: '操作过于频繁，请稍后再试',
  UNAUTHORIZED: '登录已失效，请重新登录',
  'not-uploaded': '该蓝图尚未上传',
  'not-published': '该蓝图尚未发布', NOT_PUBLISHED: '该蓝图尚未发布',
  INVALID_META: '标题不能为空',
  BLUEPRINT_QUOTA: '云端蓝图已达上限 100 个，请先删除一些再上传',
  STORAGE_QUOTA: '云端空间已满（500 MB），请删除一些蓝图再上传',
  'cloud-deleted': '云端已删除该蓝图，可重新上传',
});

// 卡片的同步角标：状态 → [文字, 类]
const BP_SYNC_BADGES = Object.freeze({
  pending: ['🟡 待上传', 'bp-badge-pending'],
  synced: ['🟢 已同步', 'bp-badge-on'],
  cloudDeleted: ['⚠ 云端已删', 'bp-badge-warn'],
  cloudOnly: ['☁ 仅云端', 'bp-badge-cloud'],
});
const blueprintBadge = (state) => BP_SYNC_BADGES[state] || ['⚪ 未上传', 'bp-badge-off'];

// 详情窗云端行：状态行、按钮文字与动作（没有按钮时 action 为 null）
function blueprintCloudRow(item) {
  const it = item && typeof item === 'object' ? item : {};
  switch (it.syncState) {
    case 'pending': return { status: '🟡 云端有旧版本，本地已改动', button: '更新云端', action: 'update' };
    case 'synced': return { status: `🟢 已同步 · 云端 v${Number(it.cloudVersion) > 0 ? it.cloudVersion : 1}`, button: null, action: null };
    case 'cloudDeleted': return { status: '⚠ 云端副本已被删除', button: '重新上传', action: 'upload' };
    default: return { status: '⚪ 未上传到云端', button: '上传到云端', action: 'upload' };
  }
}

// 上传进度：取整、夹进 0..100，文字按阶段
function blueprintProgress(pct) {
  const p = Math.min(100, Math.max(0, Math.round(Number(pct) || 0)));
  const stage = p < 10 ? '正在打包…' : p < 100 ? '正在上传…' : '正在写入云端…';
  return { pct: p, label: `${stage} ${p}%` };
}

const _bp2 = (n) => String(n).padStart(2, '0');
// 本地时间 "YYYY-MM-DD HH:mm"；缺的或无效的时间为 "—"
function blueprintTimeText(ms) {
  return (typeof ms === 'number' && Number.isFinite(ms) && formatDateTime(ms)) || '—';
}

// 保存对话框的默认名：蓝图 月-日 时:分
const blueprintDefaultName = (d) => `蓝图 ${_bp2(d.getMonth() + 1)}-${_bp2(d.getDate())} ${_bp2(d.getHours())}:${_bp2(d.getMinutes())}`;

// 标签文本：半角与全角逗号都分，去空白、去空
const splitBlueprintTags = (text) => String(text ?? '').split(/[,，]/).map((t) => t.trim()).filter((t) => t !== '');

const _bpCloudOn = () => typeof CLOUD_BLUEPRINT_ENABLED !== 'undefined' && CLOUD_BLUEPRINT_ENABLED === true;

function _bpShow(el, display = 'flex') {
  if (el && el.style) el.style.display = display;
}
function _bpHide(el) {
  if (el && el.style) el.style.display = 'none';
}

const UIBlueprints = {
  // ----- 共用

  _bpAvailable() {
    const c = this.controller;
    return Boolean(c && c.blueprintStore) && typeof c.isDesktopMode === 'function' && c.isDesktopMode();
  },

  _bpSyncErrorText(reason, httpStatus, message) {
    const code = typeof reason === 'string' ? reason : '';
    if (Object.prototype.hasOwnProperty.call(BP_SYNC_ERROR_TEXTS, code)) return BP_SYNC_ERROR_TEXTS[code];
    return this._backendReasonText(reason, httpStatus, message);
  },

  // 按钮忙着的时候：禁用、换字，结束后都还原
  async _bpBusy(btn, busyText, fn) {
    const text = btn ? btn.textContent : '';
    if (btn) {
      btn.disabled = true;
      btn.textContent = busyText;
    }
    try {
      return await fn();
    } finally {
      if (btn) {
        btn.disabled = false;
        btn.textContent = text;
      }
    }
  },

  _bpCardById(id) {
    const grid = this.el('blueprintGrid');
    if (!grid) return null;
    for (const card of Array.from(grid.children)) if (card.getAttribute && card.getAttribute('data-id') === id) return card;
    return null;
  },

  // 三层共用的一个 Esc：最上面的一层先关
  _bindBlueprintEsc() {
    if (this._bpEscBound || !_hasDom()) return;
    this._bpEscBound = true;
    _listen(document, 'keydown', (e) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      if (this._optional('_isCloudSaveViewerOpen')) return;
      if (_shown(this.el('blueprintSaveModal'))) {
        e.preventDefault();
        this.closeBlueprintSaveModal();
        return;
      }
      const active = document.activeElement;
      if (active && active.classList && active.classList.contains('bp-rename-input')) return;
      if (_shown(this.el('blueprintDetail'))) {
        e.preventDefault();
        this.closeBlueprintDetail();
      } else if (_shown(this.el('blueprintPanel'))) {
        e.preventDefault();
        this.closeBlueprintPanel();
      }
    });
  },

  // ----- 库面板

  openBlueprintPanel() {
    if (!this._bpAvailable()) {
      this.notify('蓝图功能需要桌面版');
      return;
    }
    this._bindBlueprintPanel();
    _bpShow(this.el('blueprintPanel'));
    this._mpSyncAccountBtn();
    this.renderBlueprintPanel();
  },

  closeBlueprintPanel() {
    _bpHide(this.el('blueprintPanel'));
    this._bpListSeq = (this._bpListSeq || 0) + 1;
  },

  _bindBlueprintPanel() {
    if (this._bpPanelBound) return;
    this._bpPanelBound = true;
    this._bpCategory = this._bpCategory || 'local';
    this._bpSearch = this._bpSearch || '';
    this._bpThumbCache = this._bpThumbCache || new Map();
    _listen(this.el('blueprintClose'), 'click', () => this.closeBlueprintPanel());
    this._bindOverlayClose(this.el('blueprintPanel'), () => this.closeBlueprintPanel());
    _listen(this.el('blueprintAccountBtn'), 'click', () => this._mpOnAccountBtnClick());
    _listen(this.el('blueprintCats'), 'click', (e) => {
      const cat = e.target && e.target.closest ? e.target.closest('[data-cat]') : null;
      if (!cat) return;
      this._bpCategory = cat.getAttribute('data-cat') || 'local';
      for (const b of Array.from(this.el('blueprintCats').children)) b.classList.toggle('active', b === cat);
      this.renderBlueprintPanel();
    });
    _listen(this.el('blueprintSearch'), 'input', (e) => {
      this._bpSearch = e.target.value;
      this.renderBlueprintPanel();
    });
    _listen(this.el('blueprintImportBtn'), 'click', (e) => this._bpImport(e.currentTarget));
    _listen(this.el('blueprintGrid'), 'click', (e) => this._onBlueprintGridClick(e));
    this._bindBlueprintEsc();
  },

  // 每次重画取一个号，只画最新一次的答复：同一分类里慢一步的旧答复不会盖掉新的
  async renderBlueprintPanel() {
    const panel = this.el('blueprintPanel');
    const grid = this.el('blueprintGrid');
    if (!_shown(panel) || !grid) return;
    const seq = (this._bpListSeq = (this._bpListSeq || 0) + 1);
    const cat = this._bpCategory || 'local';
    let items;
    try {
      items = await this.controller.searchBlueprintsMerged(this._bpSearch || '');
    } catch (err) {
      Logger.warn('读取蓝图列表失败:', err);
      items = [];
    }
    if (seq !== this._bpListSeq || !_shown(panel) || cat !== (this._bpCategory || 'local')) return;
    const list = Array.isArray(items) ? items : [];
    grid.textContent = '';
    this._bpItems = new Map(list.map((it) => [it.id, it]));
    if (list.length === 0) {
      const empty = _uiEl('div', 'bp-empty', (this._bpSearch || '').trim() !== ''
        ? '没有匹配的蓝图' : '还没有蓝图 —— 在画布上选中节点后，用中键菜单「保存选中内容为蓝图」');
      grid.appendChild(empty);
      return;
    }
    const first = this._bpFirstScreenCards(grid);
    for (const it of list.slice(0, first)) grid.appendChild(this._buildBlueprintCard(it));
    if (first < list.length) {
      await new Promise((resolve) => requestAnimationFrame(resolve));
      if (seq !== this._bpListSeq) return;
      const rest = document.createDocumentFragment();
      for (const it of list.slice(first)) rest.appendChild(this._buildBlueprintCard(it));
      grid.appendChild(rest);
    }
    await this._loadBlueprintThumbs(list, seq);
  },

  // How many cards fill the grid's visible area (a row more, so a screen never shows a gap); a grid without a
  // size yet takes a fixed number.
  _bpFirstScreenCards(grid) {
    const width = grid.clientWidth;
    const height = grid.clientHeight;
    if (!(width > 0 && height > 0)) return BP_FIRST_CARDS_UNSIZED;
    const gap = 12;
    const columns = Math.max(1, Math.floor((width + gap) / (BP_CARD_MIN_WIDTH + gap)));
    return columns * (Math.ceil(height / BP_CARD_MIN_HEIGHT) + 1);
  },

  _buildBlueprintCard(it) {
    const cloudOnly = it.cloudOnly === true;
    const card = _uiEl('div', 'bp-card');
    card.setAttribute('data-id', String(it.id));
    card.setAttribute('data-cloud', cloudOnly ? '1' : '0');
    card.setAttribute('data-cversion', String(Number(it.cloudVersion) > 0 ? it.cloudVersion : 1));
    card.setAttribute('data-cloud-id', it.cloudId ? String(it.cloudId) : '');
    const thumb = _uiEl('div', 'bp-thumb');
    if (_bpCloudOn()) {
      const [text, cls] = blueprintBadge(it.syncState);
      thumb.appendChild(_uiEl('span', `bp-badge ${cls}`, text));
    }
    thumb.appendChild(_uiEl('span', 'bp-thumb-ph', it.missingData ? '数据缺失' : '生成预览中…'));
    card.appendChild(thumb);
    const name = typeof it.name === 'string' && it.name !== '' ? it.name : BP_UNNAMED;
    const nameEl = _uiEl('div', 'bp-card-name', name);
    nameEl.setAttribute('title', name);
    card.appendChild(nameEl);
    card.appendChild(_uiEl('div', 'bp-card-meta', `${Number(it.nodeCount) || 0} 节点 · ${Number(it.connectionCount) || 0} 连线`));
    const actions = _uiEl('div', 'bp-card-actions');
    const button = (action, text, tip, cls) => {
      const b = _uiEl('button', cls ? `btn ${cls}` : 'btn', text);
      b.type = 'button';
      b.setAttribute('data-action', action);
      b.setAttribute('data-tooltip', tip);
      actions.appendChild(b);
    };
    if (cloudOnly) {
      button('download', '⬇', '下载到本地库');
    } else {
      button('merge', '导入', '导入到当前档');
      button('export', '导出', '导出 .zqbp');
      button('rename', '改名', '重命名');
      button('delete', '删除', '删除', 'danger');
    }
    card.appendChild(actions);
    return card;
  },

  // 缩略图一张一张读；面板关了或重画过就停
  async _loadBlueprintThumbs(list, seq) {
    const c = this.controller;
    const cache = this._bpThumbCache || (this._bpThumbCache = new Map());
    for (const it of list) {
      if (seq !== this._bpListSeq) return;
      let b64 = cache.get(it.id) || null;
      if (!b64) {
        if (!it.hasThumb) continue;
        try {
          b64 = it.cloudOnly ? await c.readCloudBlueprintThumb(it.cloudId || it.id) : await c.readBlueprintThumb(it.id);
        } catch (_) {
          b64 = null;
        }
        if (seq !== this._bpListSeq) return;
        if (typeof b64 !== 'string' || b64 === '') continue;
        cache.set(it.id, b64);
      }
      const card = this._bpCardById(String(it.id));
      const thumb = card ? card.querySelector('.bp-thumb') : null;
      if (!thumb) continue;
      const ph = thumb.querySelector('.bp-thumb-ph');
      if (ph) thumb.removeChild(ph);
      const img = document.createElement('img');
      img.className = 'bp-thumb-img';
      img.setAttribute('alt', '');
      img.setAttribute('src', `data:image/webp;base64,${b64}`);
      thumb.appendChild(img);
    }
  },

  _dropBlueprintThumbCache() {
    if (this._bpThumbCache) this._bpThumbCache.clear();
  },

  _onBlueprintsChanged(p) {
    const id = p && p.id;
    if (this._bpThumbCache && id) this._bpThumbCache.delete(id);
    if (p && p.reason === 'deleted' && id && this._bpDetailId === id) this.closeBlueprintDetail();
    if (_shown(this.el('blueprintPanel'))) this.renderBlueprintPanel();
    if (this._bpEdit && id === this._bpEdit.id && p && (p.reason === 'meta' || p.reason === 'renamed')) this._refreshBpEditName();
  },

  _onBlueprintGridClick(e) {
    const t = e.target;
    if (!t || typeof t.closest !== 'function' || t.closest('.bp-rename-input')) return;
    const card = t.closest('.bp-card');
    if (!card) return;
    const id = card.getAttribute('data-id');
    const cloudOnly = card.getAttribute('data-cloud') === '1';
    const btn = t.closest('button[data-action]');
    if (!btn) {
      if (!cloudOnly) this.openBlueprintDetail(id);
      return;
    }
    const action = btn.getAttribute('data-action');
    if (action === 'download') {
      this._bpDownload(card, btn);
      return;
    }
    if (cloudOnly) return;
    const item = this._bpItems && this._bpItems.get(id);
    if (action === 'merge') this._bpMerge(id, btn);
    else if (action === 'export') this._bpExport(id, btn);
    else if (action === 'rename') this._bpStartRename(id);
    else if (action === 'delete') this._bpDelete(id, item ? item.name : '', btn);
  },

  async _bpMerge(id, btn) {
    const r = await this._bpBusy(btn, '导入中…', () => this.controller.mergeLocalBlueprintToCurrent(id)).catch(() => null);
    if (r && r.ok) {
      this.closeBlueprintDetail();
      this.closeBlueprintPanel();
      this.notify(`已导入：+${r.addedNodes} 节点 / +${r.addedConnections} 连线`);
    } else {
      this.notify(r && r.reason === 'not-found' ? '蓝图数据缺失，无法导入' : '导入失败');
    }
  },

  async _bpExport(id, btn) {
    const r = await this._bpBusy(btn, '导出中…', () => this.controller.exportBlueprint(id)).catch(() => null);
    if (r && r.canceled) return;
    if (r && r.ok) this.notify(`已导出：${r.path}`);
    else this.notify(`导出失败：${this._bpSyncErrorText(r && r.reason, r && r.httpStatus, r && r.message)}`);
  },

  async _bpImport(btn) {
    const r = await this._bpBusy(btn, '导入中…', () => this.controller.importBlueprint()).catch(() => null);
    if (r && r.canceled) return;
    if (r && r.ok) this.notify('已导入蓝图');
    else this.notify(`导入失败：${this._bpSyncErrorText(r && r.reason, r && r.httpStatus, r && r.message)}`);
  },

  async _bpDownload(card, btn) {
    const text = btn.textContent;
    btn.textContent = '…';
    btn.classList.add('loading');
    btn.disabled = true;
    let r = null;
    try {
      r = await this.controller.downloadCloudBlueprint(card.getAttribute('data-cloud-id') || card.getAttribute('data-id'),
        Number(card.getAttribute('data-cversion')) || 1);
    } catch (_) {
      r = null;
    } finally {
      btn.textContent = text;
      btn.classList.remove('loading');
      btn.disabled = false;
    }
    if (r && r.ok) this.notify('已下载到本地库');
    else this.notify(`失败：${this._bpSyncErrorText(r && r.reason, r && r.httpStatus, r && r.message)}`);
  },

  // 行内改名：Enter 与离开输入框提交，Esc 只取消改名
  _bpStartRename(id) {
    const card = this._bpCardById(id);
    const nameEl = card ? card.querySelector('.bp-card-name') : null;
    if (!nameEl || nameEl.querySelector('.bp-rename-input')) return;
    const old = nameEl.textContent;
    const input = document.createElement('input');
    input.className = 'bp-rename-input';
    input.type = 'text';
    input.maxLength = 60;
    input.value = old;
    nameEl.textContent = '';
    nameEl.appendChild(input);
    let done = false;
    const finish = async (commit) => {
      if (done) return;
      done = true;
      const next = input.value.trim();
      nameEl.textContent = old;
      if (!commit || next === '' || next === old) return;
      const r = await this.controller.renameBlueprint(id, next).catch(() => null);
      if (r && r.ok) nameEl.textContent = next;
      else this.notify(r && r.reason === 'empty-name' ? '名称不能为空' : '重命名失败');
    };
    _listen(input, 'keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        finish(true);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        finish(false);
      }
    });
    _listen(input, 'blur', () => finish(true));
    for (const type of ['click', 'mousedown', 'dblclick']) _listen(input, type, (e) => e.stopPropagation());
    input.focus();
    input.select();
  },

  // 删除问两次；云端副本一起删时说明
  async _bpDelete(id, name, btn) {
    const card = this._bpCardById(id);
    const label = typeof name === 'string' && name !== '' ? `「${name}」` : '该蓝图';
    const scope = card && card.getAttribute('data-cloud-id') ? '将同时删除云端备份，' : '';
    const first = await this.confirm({ title: '删除蓝图', body: `确定删除${label}？${scope}此操作不可撤销。`, okText: '删除', danger: true });
    if (!first) return;
    const second = await this.confirm({ title: '删除蓝图', body: `再次确认：真的要删除${label}吗？${scope}删除后无法恢复。`,
      okText: '确认删除', danger: true });
    if (!second) return;
    const r = await this._bpBusy(btn, '删除中…', () => this.controller.deleteBlueprint(id)).catch(() => null);
    if (!r || !r.ok) {
      this.notify('删除失败');
      return;
    }
    const failed = Array.isArray(r.failed) ? r.failed : [];
    if (failed.length > 0) this.notify(`本地已删除，但云端删除未完成：${this._bpSyncErrorText(failed[0].reason, failed[0].httpStatus, failed[0].message)}`);
  },

  // ----- 保存为蓝图

  openBlueprintSaveModal() {
    if (!this._bpAvailable()) {
      this.notify('蓝图功能需要桌面版');
      return;
    }
    const count = _asSet(this.viewState && this.viewState.selectedNodeIds).size;
    if (count === 0) {
      this.notify('请先选择节点');
      return;
    }
    if (!this._bpSaveBound) {
      this._bpSaveBound = true;
      _listen(this.el('blueprintSaveCancel'), 'click', () => this.closeBlueprintSaveModal());
      _listen(this.el('blueprintSaveOk'), 'click', () => this._saveBlueprintFromModal());
      this._bindOverlayClose(this.el('blueprintSaveModal'), () => this.closeBlueprintSaveModal());
      for (const id of ['blueprintSaveName', 'blueprintSaveTags']) {
        _listen(this.el(id), 'keydown', (e) => {
          if (e.key !== 'Enter' || e.isComposing) return;
          e.preventDefault();
          this._saveBlueprintFromModal();
        });
      }
      this._bindBlueprintEsc();
    }
    const name = this.el('blueprintSaveName');
    name.value = blueprintDefaultName(new Date());
    this.el('blueprintSaveDesc').value = '';
    this.el('blueprintSaveTags').value = '';
    this.el('blueprintSaveHint').textContent = `将保存选中的 ${count} 个节点（跨选区的连线会被丢弃）`;
    _bpShow(this.el('blueprintSaveModal'));
    name.focus();
    name.select();
  },

  closeBlueprintSaveModal() {
    _bpHide(this.el('blueprintSaveModal'));
  },

  async _saveBlueprintFromModal() {
    const nameEl = this.el('blueprintSaveName');
    const ok = this.el('blueprintSaveOk');
    const name = nameEl.value.trim();
    if (name === '') {
      this.notify('请填写名称');
      nameEl.focus();
      return;
    }
    if (ok.disabled) return;
    const meta = { name, description: this.el('blueprintSaveDesc').value.trim(), tags: splitBlueprintTags(this.el('blueprintSaveTags').value) };
    ok.disabled = true;
    ok.textContent = '保存中…';
    let r = null;
    try {
      r = await this.controller.saveAsBlueprint(meta);
    } catch (_) {
      r = null;
    } finally {
      ok.disabled = false;
      ok.textContent = '保存';
    }
    if (r && r.ok) {
      this.closeBlueprintSaveModal();
      this.notify('已保存为蓝图');
    } else {
      this.notify(r && r.reason === 'no-selection' ? '请先选择节点' : '保存失败');
    }
  },

  // ----- 蓝图详情

  _bindBlueprintDetail() {
    if (this._bpDetailBound) return;
    this._bpDetailBound = true;
    const on = (id, fn) => _listen(this.el(id), 'click', (e) => fn(e.currentTarget));
    on('blueprintDetailBack', () => this.closeBlueprintDetail());
    on('blueprintDetailClose', () => this.closeBlueprintDetail());
    this._bindOverlayClose(this.el('blueprintDetail'), () => this.closeBlueprintDetail());
    on('blueprintDetailMerge', (b) => this._bpDetailId && this._bpMerge(this._bpDetailId, b));
    on('blueprintDetailExport', (b) => this._bpDetailId && this._bpExport(this._bpDetailId, b));
    on('blueprintDetailRename', () => {
      const id = this._bpDetailId;
      if (!id) return;
      this.closeBlueprintDetail();
      this._bpStartRename(id);
    });
    on('blueprintDetailDelete', (b) => this._bpDetailId && this._bpDelete(this._bpDetailId, this._bpDetailName || '', b));
    on('blueprintDetailEdit', () => this._bpDetailId && this._startBlueprintEditFromDetail(this._bpDetailId));
    on('blueprintDetailRestore', (b) => this._bpDetailId && this._bpRestorePrev(this._bpDetailId, b));
    on('blueprintDetailOriginOpen', () => this._bpOpenOriginSave());
    on('blueprintCloudBtn', (b) => this._bpRunCloud(b.getAttribute('data-action') === 'update' ? 'update' : 'upload'));
    on('blueprintViewerReset', () => this._bpViewer && this._bpViewer.fit());
    this._bindBlueprintEsc();
  },

  // 每一步异步之后都看窗口是否还是为这个 id 打开的这一次
  _bpDetailCurrent(id, seq) {
    return this._bpDetailId === id && this._bpDetailSeq === seq;
  },

  async openBlueprintDetail(id) {
    this._bindBlueprintDetail();
    const seq = (this._bpDetailSeq = (this._bpDetailSeq || 0) + 1);
    this._bpDetailId = id;
    this._bpDetailName = '';
    this._bpCloudEntry = null;
    this._bpCloudBusy = false;
    this._bpViewerLoading();
    _bpShow(this.el('blueprintDetail'));
    this._optional('_hideTooltip');
    const c = this.controller;
    let doc = null;
    try {
      doc = await c.readBlueprint(id);
    } catch (err) {
      Logger.warn('[蓝图] 读取蓝图失败:', err);
    }
    if (!this._bpDetailCurrent(id, seq)) return;
    if (!doc) {
      this.closeBlueprintDetail();
      this.notify('蓝图数据缺失');
      return;
    }
    const meta = doc.meta && typeof doc.meta === 'object' ? doc.meta : {};
    const graph = doc.graph && typeof doc.graph === 'object' ? doc.graph : {};
    const name = typeof meta.name === 'string' ? meta.name : '';
    this._bpDetailName = name;
    this.el('blueprintDetailTitle').textContent = name || '蓝图详情';
    this.el('blueprintDetailName').textContent = name || BP_UNNAMED;
    const nodes = Array.isArray(graph.nodes) ? graph.nodes.length : 0;
    const links = Array.isArray(graph.connections) ? graph.connections.length : 0;
    this.el('blueprintDetailStat').textContent = `${nodes} 节点 · ${links} 连线 · 创建于 ${blueprintTimeText(meta.createdAt)}`;
    this.el('blueprintDetailDesc').textContent = typeof meta.description === 'string' ? meta.description : '';
    const tags = this.el('blueprintDetailTags');
    tags.textContent = '';
    for (const t of Array.isArray(meta.tags) ? meta.tags : []) tags.appendChild(_uiEl('span', 'bp-tag', String(t)));
    await this._bpFillOriginAndRestore(id, seq);
    if (!this._bpDetailCurrent(id, seq)) return;
    this._bpStartViewer(doc);
    this._bpCloudEntry = null;
    this._bpCloudBusy = false;
    await this._bpRenderCloudRow(id, seq);
  },

  async _bpFillOriginAndRestore(id, seq) {
    const c = this.controller;
    const [origin, hasPrev] = await Promise.all([
      c.getBlueprintOrigin(id).catch(() => null),
      c.hasBlueprintPrev(id).catch(() => false),
    ]);
    if (!this._bpDetailCurrent(id, seq)) return;
    const row = this.el('blueprintDetailOrigin');
    const open = this.el('blueprintDetailOriginOpen');
    this._bpOriginSave = '';
    if (origin && origin.saveName) {
      this.el('blueprintDetailOriginText').textContent = `📁 来自存档『${origin.saveName}』· ${blueprintTimeText(origin.at)} 导出`;
      // 存档是否还在要问一下后端：问到之前按钮不可点
      open.disabled = true;
      _bpShow(row);
      let exists = false;
      try {
        exists = (await c.listSaves()).some((s) => s && s.name === origin.saveName);
      } catch (_) {
        exists = false;
      }
      if (!this._bpDetailCurrent(id, seq)) return;
      this._bpOriginSave = exists ? origin.saveName : '';
      open.disabled = !exists;
      if (exists) open.removeAttribute('data-tooltip');
      else open.setAttribute('data-tooltip', '该存档已不存在');
    } else {
      _bpHide(row);
    }
    const restore = this.el('blueprintDetailRestore');
    restore.disabled = !hasPrev;
    restore.setAttribute('data-tooltip', hasPrev ? '回到上一版（再点一次回到刚才那版）' : '还没有上一版');
  },

  closeBlueprintDetail() {
    _bpHide(this.el('blueprintDetail'));
    this._bpDestroyViewer();
    this._bpDetailSeq = (this._bpDetailSeq || 0) + 1;
    this._bpDetailId = null;
    this._bpOriginSave = '';
    this._bpCloudEntry = null;
    this._bpCloudBusy = false;
  },

  _bpDestroyViewer() {
    if (this._bpViewer) this._bpViewer.destroy();
    this._bpViewer = null;
  },

  _bpViewerLoading() {
    this._bpDestroyViewer();
    _bpHide(this.el('blueprintViewerCanvas'));
    _bpHide(this.el('blueprintViewerReset'));
    const ph = this.el('blueprintViewerPlaceholder');
    if (ph) ph.textContent = '加载中…';
    _bpShow(ph);
  },

  _bpStartViewer(doc) {
    const data = BlueprintSerializer.deserialize(doc);
    const ph = this.el('blueprintViewerPlaceholder');
    if (data.nodes.length === 0) {
      ph.textContent = '空蓝图';
      return;
    }
    const host = this.el('blueprintViewer');
    const canvas = this.el('blueprintViewerCanvas');
    _bpHide(ph);
    _bpShow(canvas, 'block');
    _bpShow(this.el('blueprintViewerReset'), 'block');
    canvas.width = Math.max(1, host.clientWidth);
    canvas.height = Math.max(1, host.clientHeight);
    const c = this.controller;
    this._bpViewer = new GraphViewer(canvas, data, {
      imageCache: c.imageCache || null,
      view: this.viewState,
      nodeStyle: c.nodeStyle,
      minScale: BP_VIEWER_MIN_SCALE, maxScale: BP_VIEWER_MAX_SCALE,
      fitMaxScale: BP_VIEWER_FIT_MAX_SCALE, fitPadding: BP_VIEWER_FIT_PADDING,
    });
  },

  _redrawBlueprintDetail() {
    if (this._bpViewer) this._bpViewer.requestFrame();
  },

  async _bpRestorePrev(id, btn) {
    const r = await this._bpBusy(btn, '回滚中…', () => this.controller.restoreBlueprintPrev(id)).catch(() => null);
    if (!r || !r.ok) {
      this.notify(r && r.reason === 'no-prev' ? '还没有上一版' : '回滚失败');
      return;
    }
    this.notify('已回滚到上一版');
    if (this._bpThumbCache) this._bpThumbCache.delete(id);
    if (this._bpDetailId === id) this.openBlueprintDetail(id);
  },

  async _bpOpenOriginSave() {
    const name = this._bpOriginSave;
    if (!name) return;
    let ok = false;
    if (typeof this._switchSave === 'function') {
      ok = await this._switchSave(name);
    } else {
      const r = await this.controller.switchSave(name).catch(() => null);
      ok = Boolean(r && r.ok);
      this.notify(ok ? `已切换到存档：${name}` : userFailureText(r && r.reason, '切换失败'));
    }
    if (ok) this.closeBlueprintDetail();
  },

  // ----- 详情窗的云端行（总开关关着时藏起来，什么也不请求）

  async _bpRenderCloudRow(id, seq) {
    const row = this.el('blueprintCloud');
    if (!_bpCloudOn()) {
      _bpHide(row);
      return;
    }
    let item = null;
    try {
      const list = await this.controller.listBlueprintsMerged();
      item = (Array.isArray(list) ? list : []).find((it) => it && it.id === id && !it.cloudOnly) || null;
    } catch (_) {
      item = null;
    }
    if (!this._bpDetailCurrent(id, seq)) return;
    this._bpCloudEntry = item;
    if (!item) {
      _bpHide(row);
      return;
    }
    _bpShow(row);
    this._bpDrawCloudRow(item);
  },

  _bpDrawCloudRow(item) {
    const state = blueprintCloudRow(item);
    this.el('blueprintCloudStatus').textContent = state.status;
    const btn = this.el('blueprintCloudBtn');
    if (state.action && !this._bpCloudBusy) {
      btn.textContent = state.button;
      btn.setAttribute('data-action', state.action);
      btn.disabled = false;
      _bpShow(btn, 'inline-block');
    } else if (!state.action) {
      _bpHide(btn);
    }
  },

  _bpCloudProgress(pct) {
    const p = blueprintProgress(pct);
    this.el('blueprintCloudBar').style.width = `${p.pct}%`;
    this.el('blueprintCloudPct').textContent = p.label;
  },

  async _bpRunCloud(kind) {
    const id = this._bpDetailId;
    if (!id || this._bpCloudBusy) return;
    const c = this.controller;
    if (typeof c.requireLogin === 'function' && c.requireLogin('').ok !== true) {
      this.notify('请先登录账号');
      this.closeBlueprintDetail();
      this.closeBlueprintPanel();
      this._optional('openSettingsPanel');
      return;
    }
    const seq = this._bpDetailSeq;
    const btn = this.el('blueprintCloudBtn');
    const err = this.el('blueprintCloudError');
    const progress = this.el('blueprintCloudProgress');
    this._bpCloudBusy = true;
    btn.disabled = true;
    btn.textContent = kind === 'update' ? '更新中…' : '上传中…';
    _bpHide(err);
    _bpShow(progress);
    this._bpCloudProgress(0);
    const onProgress = (pct) => {
      if (this._bpDetailCurrent(id, seq)) this._bpCloudProgress(pct);
    };
    let r = null;
    try {
      r = kind === 'update' ? await c.updateCloudBlueprint(id, onProgress) : await c.uploadBlueprint(id, onProgress);
    } catch (e) {
      r = { ok: false, reason: userFailureText(e, '未知原因') };
    }
    if (!this._bpDetailCurrent(id, seq)) {
      this._bpCloudBusy = false;
      return;
    }
    if (r && r.ok) {
      this._bpCloudProgress(100);
      await new Promise((resolve) => setTimeout(resolve, BP_CLOUD_DONE_HOLD_MS));
      this._bpCloudBusy = false;
      if (!this._bpDetailCurrent(id, seq)) return;
      _bpHide(progress);
      await this._bpRenderCloudRow(id, seq);
      if (this._bpDetailCurrent(id, seq)) this.notify(kind === 'update' ? '已更新云端蓝图' : '已上传到云端');
      return;
    }
    this._bpCloudBusy = false;
    _bpHide(progress);
    if (this._bpCloudEntry) this._bpDrawCloudRow(this._bpCloudEntry);
    btn.disabled = false;
    err.textContent = this._bpSyncErrorText(r && r.reason, r && r.httpStatus, r && r.message);
    _bpShow(err, 'block');
  },

  // ----- 编辑模式（界面一半）

  async _startBlueprintEditFromDetail(id) {
    this.closeBlueprintDetail();
    this.closeBlueprintPanel();
    let r = null;
    try {
      r = await this.controller.enterBlueprintEditMode(id);
    } catch (err) {
      Logger.warn('[蓝图编辑] 进入失败:', err);
    }
    if (r && r.ok) return;
    const texts = { 'not-found': '蓝图数据缺失', empty: '这张蓝图是空的', 'already-editing': '已经在编辑蓝图了' };
    this.notify(texts[r && r.reason] || '进入编辑模式失败');
  },

  enterBlueprintEditMode(id) {
    const c = this.controller;
    this._bpEdit = { id, name: BP_UNNAMED, origin: null, returnName: c._editReturnSaveName || '' };
    if (_hasDom() && document.body) document.body.classList.add('bp-edit');
    this._resizeCanvas();
    this._bindBpEditBanner();
    this._drawBpEditBanner();
    this._refreshBpEditName();
  },

  async _refreshBpEditName() {
    const edit = this._bpEdit;
    if (!edit) return;
    let entry = null;
    try {
      entry = await this.controller.getBlueprintEntry(edit.id);
    } catch (_) {
      entry = null;
    }
    if (this._bpEdit !== edit || !entry) return;
    edit.name = typeof entry.name === 'string' && entry.name !== '' ? entry.name : BP_UNNAMED;
    edit.origin = entry.originSave ? { saveName: entry.originSave, at: entry.originExportedAt } : null;
    this._drawBpEditBanner();
  },

  exitBlueprintEditMode() {
    this._bpEdit = null;
    this._closeBpEditMeta();
    if (_hasDom() && document.body) document.body.classList.remove('bp-edit');
    this._resizeCanvas();
  },

  _drawBpEditBanner() {
    const edit = this._bpEdit;
    const text = this.el('bpEditBannerText');
    if (!edit || !text) return;
    text.textContent = '';
    text.appendChild(document.createTextNode('正在编辑蓝图『'));
    const name = _uiEl('span', 'bp-edit-banner-name', edit.name || BP_UNNAMED);
    name.setAttribute('data-tooltip', '点击修改名称 / 描述 / 标签');
    text.appendChild(name);
    text.appendChild(document.createTextNode(`』· 不会影响存档『${edit.returnName || '当前存档'}』${this.controller._editDirty ? ' · 未保存' : ''}`));
    this.el('bpEditBannerOrigin').textContent = edit.origin ? `· 来自存档『${edit.origin.saveName}』` : '';
  },

  _bindBpEditBanner() {
    if (this._bpEditBound) return;
    this._bpEditBound = true;
    _listen(this.el('bpEditBannerText'), 'click', (e) => {
      if (e.target && e.target.closest && e.target.closest('.bp-edit-banner-name')) this.openBlueprintEditMetaModal();
    });
    _listen(this.el('bpEditSaveExitBtn'), 'click', () => this._bpEditExit('save'));
    _listen(this.el('bpEditDiscardExitBtn'), 'click', () => this._bpEditExit('discard'));
    _listen(this.el('bpEditCancelBtn'), 'click', () => this._bpEditExit('cancel'));
    _listen(this.el('bpEditSaveBtn'), 'click', (e) => this._bpEditSave(e.currentTarget));
    _listen(this.el('bpEditMetaCancel'), 'click', () => this._closeBpEditMeta());
    _listen(this.el('bpEditMetaOk'), 'click', () => this._saveBpEditMeta());
    this._bindOverlayClose(this.el('bpEditMetaModal'), () => this._closeBpEditMeta());
    _listen(this.el('bpEditMetaModal'), 'keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        this._closeBpEditMeta();
      }
    });
  },

  _onBpEditSaved(p) {
    if (p && p.ok) this.notify(`已保存到蓝图（${p.nodeCount} 个节点）`);
    else this.notify(`保存失败：${userFailureText(p && p.reason, '未知原因')}`);
  },

  async _bpEditSave(btn) {
    if (!btn || btn.disabled) return;
    btn.disabled = true;
    btn.textContent = '保存中…';
    try {
      await this.controller.saveBlueprintGraph();
    } catch (err) {
      Logger.warn('[蓝图编辑] 保存失败:', err);
    } finally {
      btn.disabled = false;
      btn.textContent = '保存';
    }
  },

  async _bpEditExit(action) {
    if (this._bpEditExiting) return;
    this._bpEditExiting = true;
    let r = null;
    try {
      r = await this.controller.exitBlueprintEditMode(action);
    } catch (err) {
      Logger.warn('[蓝图编辑] 退出失败:', err);
    } finally {
      this._bpEditExiting = false;
    }
    if (r && r.ok) {
      if (action === 'discard') this.notify('已丢弃改动，回到存档');
      return;
    }
    const texts = { 'save-missing': '找不到原来的存档，仍停留在编辑模式', 'parse-failed': '存档解析失败，仍停留在编辑模式',
      'not-found': '蓝图数据缺失' };
    const reason = r && r.reason;
    if (texts[reason]) this.notify(texts[reason]);
    // 保存失败时 "bpEdit:saved" 已经说了原因
    else if (!(r && action === 'save')) this.notify('退出编辑失败');
  },

  // Esc：没改动就直接退出（丢弃），否则问
  async requestExitBlueprintEdit() {
    const c = this.controller;
    if (!c._editBlueprintId || this._bpEditExiting || this._bpChoiceOpen) return;
    if (!c._editDirty) {
      await this._bpEditExit('discard');
      return;
    }
    const choice = await this._bpEditChoose({
      title: '退出编辑蓝图', body: '这张蓝图还有未保存的修改。',
      choices: [['保存并退出', 'save', 'primary'], ['丢弃并退出', 'discard', 'danger'], ['取消', 'cancel', '']],
    });
    if (choice === 'save' || choice === 'discard') await this._bpEditExit(choice);
  },

  async askRestoreDraft() {
    const c = this.controller;
    const info = c.getEditDraftInfo();
    if (!info) return;
    const when = info.savedAt > 0 ? formatDateTime(info.savedAt) : '时间未知';
    const choice = await this._bpEditChoose({
      title: '恢复上次未保存的修改', body: `检测到这张蓝图有一份未保存的草稿（${when}）。`,
      choices: [['恢复', 'restore', 'primary'], ['丢弃', 'discard', 'danger'], ['取消', 'cancel', '']],
    });
    if (choice === 'restore') {
      const r = c.restoreEditDraft();
      if (r && r.reason === 'empty-draft') this.notify('草稿里没有节点，画布上仍是保存过的蓝图；草稿文件已保留');
      this._drawBpEditBanner();
    } else if (choice === 'discard') {
      await c.discardEditDraft();
    }
  },

  // 选择框：点哪个按钮答哪个值；Esc 先于别的处理者拿到并拦下，答 null
  _bpEditChoose({ title, body, choices }) {
    if (!_hasDom()) return Promise.resolve(null);
    return new Promise((resolve) => {
      const overlay = this._makeEl('div', { id: 'bpEditChoiceModal', className: 'modal-overlay' }, document.body);
      const box = this._makeEl('div', { className: 'modal-content reset-confirm-content', role: 'dialog' }, overlay);
      const head = this._makeEl('div', { className: 'modal-head' }, box);
      this._makeEl('span', { className: 'modal-title', text: title }, head);
      const bodyEl = this._makeEl('div', { className: 'modal-body reset-confirm-body' }, box);
      this._makeEl('p', { className: 'reset-confirm-hint', text: body }, bodyEl);
      const row = this._makeEl('div', { className: 'reset-confirm-actions modal-actions' }, box);
      this._bpChoiceOpen = true;
      const done = (value) => {
        document.removeEventListener('keydown', onKey, true);
        if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
        this.elements.bpEditChoiceModal = null;
        this._bpChoiceOpen = false;
        resolve(value);
      };
      const onKey = this._escListener(() => done(null));
      for (const [text, value, kind] of choices) {
        const b = this._makeEl('button', { className: kind ? `btn ${kind}` : 'btn ghost', type: 'button', text, 'data-value': value }, row);
        _listen(b, 'click', () => done(value));
      }
      document.addEventListener('keydown', onKey, true);
      overlay.style.display = 'flex';
      const first = row.querySelector('button');
      if (first) first.focus();
    });
  },

  async openBlueprintEditMetaModal() {
    const edit = this._bpEdit;
    if (!edit) return;
    let doc = null;
    try {
      doc = await this.controller.readBlueprint(edit.id);
    } catch (_) {
      doc = null;
    }
    if (this._bpEdit !== edit) return;
    const meta = doc && doc.meta && typeof doc.meta === 'object' ? doc.meta : {};
    const name = this.el('bpEditMetaName');
    name.value = typeof meta.name === 'string' && meta.name !== '' ? meta.name : edit.name;
    this.el('bpEditMetaDesc').value = typeof meta.description === 'string' ? meta.description : '';
    this.el('bpEditMetaTags').value = Array.isArray(meta.tags) ? meta.tags.join(', ') : '';
    _bpShow(this.el('bpEditMetaModal'));
    name.focus();
    name.select();
  },

  _closeBpEditMeta() {
    _bpHide(this.el('bpEditMetaModal'));
  },

  async _saveBpEditMeta() {
    const edit = this._bpEdit;
    const nameEl = this.el('bpEditMetaName');
    const ok = this.el('bpEditMetaOk');
    if (!edit || ok.disabled) return;
    const name = nameEl.value.trim();
    if (name === '') {
      this.notify('名称不能为空');
      nameEl.focus();
      return;
    }
    ok.disabled = true;
    ok.textContent = '保存中…';
    let r = null;
    try {
      r = await this.controller.updateBlueprintMeta(edit.id, { name, description: this.el('bpEditMetaDesc').value,
        tags: this.el('bpEditMetaTags').value });
    } catch (err) {
      Logger.warn('保存蓝图信息失败:', err);
    } finally {
      ok.disabled = false;
      ok.textContent = '保存';
    }
    if (r && r.ok) {
      if (this._bpEdit === edit) {
        edit.name = name;
        this._drawBpEditBanner();
      }
      this._closeBpEditMeta();
      this.notify('已更新蓝图信息');
    } else {
      this.notify(r && r.reason === 'empty-name' ? '名称不能为空' : '保存蓝图信息失败');
    }
  },
};

Object.assign(UIManager.prototype, UIBlueprints);

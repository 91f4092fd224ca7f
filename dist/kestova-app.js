// 应用层：主窗口的应用控制器 AppController（界面进入应用的唯一入口）：
//   固定的启动顺序、图改动订阅、撤销与重做、保存链（同一时刻只有一次整份保存）、
//   自动保存、崩溃恢复；撤销与选择一节混入控制器原型。
// 控制器的其它部分各在一个脚本里，紧随其后加载，把各自的混入对象装到原型上（见 README）。
// 依赖 kestova-core.js 一组、kestova-layout.js（布局引擎、整理命令）与 kestova-settings-schema.js。
'use strict';

// ===========================================================================
// 应用控制器
// ===========================================================================

const AUTOSAVE_DELAY_MS = 3000;
// 窗口藏着、等不到第一帧时，启动恢复的整份保存最迟在报告就绪之后这么久开始
const STARTUP_SAVE_LATEST_MS = 1000;
const QUICK_CAPTURE_PUSH_DELAY_MS = 500;
const NETWORK_PREWARM_DELAY_MS = 2500;
const ENV_PROBE_DELAY_MS = 3000;
const AI_HIGHLIGHT_MS = 3000;

// 设置文件里各键应有的类型（null 也算对）；类型不对的键不收，算读坏了（appSettingsShape）。开关类的键
// （BOOL_SETTING_KEYS）按真假值读，什么类型都收。
const APP_SETTING_TYPES = Object.freeze({
  fontSize: 'number', autoSizeEnabled: 'boolean', nodeSize: 'number', connectionClickRange: 'number', zoomCenterMode: 'string',
  nameDisplayChars: 'number', isSidebarOpen: 'boolean', historyLimit: 'number', hoverDelayMs: 'number',
  defaultExportDir: 'string', maxZoomScale: 'number', minZoomScale: 'number', shortcuts: 'object', defaultColors: 'array',
  uiLayout: 'object', mouseScheme: 'string', backgroundType: 'string', imageLevel: 'string', nodeStyle: 'string',
  feedbackCount: 'number', feedbackAnchor: 'number', quickCaptureHistory: 'array', translateConfig: 'object',
  backendConfig: 'object', backupSizeThreshold: 'number', hoverNoteFontSize: 'number', noteEditorFontSize: 'number',
  secretsEnc: 'boolean', x11NoticeVersion: 'string',
});

// 设置文件的形状（readStoreDocument 的 shape）：要是对象；类型不对的键丢下。空白的存储为 null。
function appSettingsShape(v) {
  if (v === undefined) return { value: null, lost: false };
  if (!_isObj(v)) return { value: null, lost: true };
  const out = {};
  let lost = false;
  for (const [k, x] of Object.entries(v)) {
    const want = APP_SETTING_TYPES[k] || (VIEW_COLOR_KEYS.includes(k) ? 'string' : null);
    const ok = !want || x === null || (want === 'array' ? Array.isArray(x) : want === 'object' ? _isObj(x) : typeof x === want);
    if (ok) Object.defineProperty(out, k, { value: x, enumerable: true, writable: true, configurable: true });
    else lost = true;
  }
  return { value: out, lost };
}

const BOOL_SETTING_KEYS = Object.freeze(['showHint', 'closeToTray', 'closeToTrayAsked', 'autoStart', 'showCoordinateSystem',
  'showNoteHalo', 'quickCaptureShowLogo', 'autoUpdate', 'quickDeleteConnectionEnabled']);
const VIEW_COLOR_KEYS = Object.freeze(['fontColor', 'backgroundColor', 'nodeColor', 'connectionColor', 'selectionColor',
  'connectedLineColor', 'connectedNodeOutlineColor', 'lastSelectedColor']);
const VIEW_LAYOUT_KEYS = Object.freeze(['layoutAttractScale', 'layoutMode', 'layoutCompactness', 'columnSpacing',
  'columnMaxPerColumn', 'rowSpacing', 'rowMaxPerRow']);

const _clampTo = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);
const _finite = (v) => typeof v === 'number' && Number.isFinite(v);
// 输入框给的整数设置：取整后夹进范围；不是数时为 null（忽略这次输入）
const _integerIn = (value, lo, hi) => {
  const v = Math.trunc(Number(value));
  return Number.isFinite(v) ? _clampTo(v, lo, hi) : null;
};

class AppController {
  // canvas：图层画布 networkCanvas；selectionCanvas：选框叠层。
  constructor(canvas, selectionCanvas) {
    this.renderer = new CanvasRenderer(canvas, selectionCanvas);
    this.storageManager = new StorageManager();
    // 蓝图库由蓝图子系统提供；还没有时为 null
    this.blueprintStore = typeof BlueprintStore === 'function' ? new BlueprintStore(this.storageManager) : null;
    this._editBlueprintId = null;
    this._editDirty = false;
    this._draftDirty = false;
    this._draftTimer = null;
    this._editDraftPayload = null;
    this._editReturnSaveName = null;
    this._editReturnView = null;
    this.graphStore = new GraphStore(this._defaultSizeConfig());
    this.historyManager = new HistoryManager(32);
    this._selectionOrder = [];
    this.queryEngine = new QueryEngine();
    this.moveTargetManager = new MoveTargetManager(this.storageManager);
    this.viewState = null;
    this.layoutEngine = new LayoutEngine({ graphStore: this.graphStore, config: { attractScale: 0.1 } });
    this.uiEvents = new EventEmitter();
    this.aiEvents = new EventEmitter();
    // 鼠标键盘的交互处理由编辑交互子系统提供；还没有时原始输入什么也不做
    this.interaction = typeof InteractionHandler === 'function' ? new InteractionHandler(this) : null;
    this.autoSaveScheduler = new AutoSaveScheduler(() => this._doAutoSave(), AUTOSAVE_DELAY_MS);
    this._saveRunning = null;
    this._savePending = false;
    this._mainSaveTs = 0;
    this._envSnapshot = null;
    this._dpiWatchArmed = false;
    this.shortcutManager = new ShortcutManager();
    this._actionHandlers = {};
    this.ui = null;

    // 应用偏好（设置文件与存档里的键；视图里的颜色、字号等在 ViewState）
    this.autoSizeEnabled = false;
    this.nodeSize = 80;
    this.connectionClickRange = 8;
    this.zoomCenterMode = 'center';
    this.quickDeleteConnectionEnabled = false;
    this.showHint = true;
    this.defaultExportDir = '';
    this.maxZoomScale = 3.0;
    this.minZoomScale = 0.1;
    this.defaultColors = null;
    this.uiLayout = null;
    this.closeToTray = true;
    this.closeToTrayAsked = false;
    this.autoStart = true;
    this.mouseScheme = 'extended';
    this.backgroundType = 'grid';
    this.showCoordinateSystem = false;
    this.showNoteHalo = true;
    this.imageLevel = IMAGE_LEVEL_DEFAULT;
    this.nodeStyle = 'cres';
    this.quickCaptureShowLogo = true;
    this.autoUpdate = true;
    this.feedbackCount = 0;
    this.feedbackAnchor = 0;
    this.backupSizeThreshold = 10;
    this.hoverNoteFontSize = 12;
    this.noteEditorFontSize = 14;
    // 最近一次关掉"需要 X11 会话"横幅时的程序版本
    this.x11NoticeVersion = '';
    this._closePushPromise = Promise.resolve();

    this.translateConfig = null;
    this.backendConfig = null;
    this._loggingOut = false;
    this._translateItems = [];
    this._isTranslating = false;
    this._translateItemSeq = 0;
    this._translateHistory = [];
    this._translateHistorySeq = 0;
    this._translateHistoryLoaded = false;
    this._translateHistoryEarlier = null;
    this._ocrHistory = [];
    this._ocrHistorySeq = 0;
    this._ocrHistoryLoaded = false;
    this._imageRoot = null;
    this._isImportingImages = false;
    this.imageCache = this._createImageCache();
    this._noteWindowStates = {};
    this._noteCenterWidthRatio = 0.6667;
    this._suspendNoteState = false;
    this._noteSessionRecorded = new Set();
    this._quickCaptureUiState = { lastSlot: 0, lastTargetId: null };
    this._quickCaptureHistory = [];
    this._qcPushTimer = null;
    this._resetting = false;

    // 画布上的临时编辑状态（不进历史、日志与存档）
    this.connectingMode = false;
    this.connectingStartId = null;
    this._connectTempTo = null;
    this._clipboard = { nodes: [], connections: [] };
    this.dragState = { active: false, nodes: [], originalPositions: {}, centerX: 0, centerY: 0, startMouse: null, axisConstraint: null };
    this._ghostDrag = null;
    this._lastGPressAt = 0;
    this.transformState = {
      active: false, kind: null, nodes: [], originalPositions: {}, centerX: 0, centerY: 0, preSnapshot: null,
      startClientX: null, value: 1, clientX: 0, clientY: 0,
    };
    this.queryPanelVisible = false;
    this.queryNameResults = [];
    this.queryNoteResults = [];
    this.nameHighlights = new Map();
    this.noteHighlights = new Set();
    this.sizeMultiplier = 5;
    this.maxRadius = 150;
    this.animationSpeed = 0.1;
    this.edgeScrollEnabled = true;
    this.edgeScrollSpeed = 0.5;
    this.edgeScrollThreshold = 50;
    this.dragThreshold = 5;
    this.isSidebarOpen = true;
    this.editingNodeId = null;
    this.optionsNodeId = null;
    this.optionsConnectionId = null;
    this.lastSelectedNodeId = null;
    this._initializing = false;
    this._isAIOperating = false;
    this._aiHighlightIds = new Set();
    this._aiHighlightTimer = null;
    this._pulseHighlightId = null;
    this._pulseHighlightPhase = 0;
    this._pulseHighlightTimer = null;
    this._pendingNode = null;
    this._lastCreatedNodeId = null;
    this._tempUnmergedNodes = new Set();
    this.agent = null;

    // 持久化：预写日志，恢复完成前不做整份保存；设置文件的写入一次一个、按先后
    this.wal = new WalWriter(this.storageManager, this.graphStore);
    this._recovered = false;
    // 图的改动次数（_onGraphChange 数的）：看一次保存之后图变过没有
    this._graphChanges = 0;
    this._lastRecovery = null;
    // 启动恢复之后的整份保存：还没开始（_startupSaveDue），开始之后是它连同当前档文件检查的 promise
    this._startupSaveDue = false;
    this._startupSave = null;
    this._settingsSaving = null;
    this._settingsWanted = false;
    this._onGraphChange = this._onGraphChange.bind(this);
    this._initRenderPipeline();
  }

  // ----- 接线（启动脚本与界面调用）

  setUI(ui) {
    this.ui = ui || null;
  }

  bindViewState(viewState) {
    this.viewState = viewState || null;
  }

  // 应用改视图的唯一途径：交给界面的 applyViewState；没有界面时什么也不做。
  updateView(changes) {
    if (!_isObj(changes) || !this.ui || typeof this.ui.applyViewState !== 'function') return;
    this.ui.applyViewState(changes);
  }

  snapshot() {
    return this.graphStore.getFullState();
  }

  // 旧名字，设置与蓝图代码里用它
  _snapshot() {
    return this.snapshot();
  }

  getStats() {
    return { nodes: this.graphStore.nodes.length, connections: this.graphStore.connections.length };
  }

  isDesktopMode() {
    return this.storageManager.isFileMode;
  }

  _uiCall(name, ...args) {
    const ui = this.ui;
    if (!ui || typeof ui[name] !== 'function') return undefined;
    try {
      return ui[name](...args);
    } catch (err) {
      Logger.error(`[界面] ${name} 出错:`, err);
      return undefined;
    }
  }

  _notify(text, options) {
    this._uiCall('notify', text, options);
  }

  // 在别的程序里做事的流程（翻译并替换、读选中文字、截屏识别）的提示：主窗口底部照常显示；
  // 用户不在看主窗口（藏在托盘、最小化、焦点在别处）时，后端还把它交给桌面的通知服务
  _notifyFlow(text, options) {
    this._notify(text, options);
    if (!this.isDesktopMode()) return;
    Promise.resolve()
      .then(() => FileBackend._invoke('zq_desktop_notice', { text: String(text ?? '') }))
      .catch((err) => Logger.warn('[提示] 桌面通知没有发出:', err));
  }

  // 后续子系统补在控制器上的步骤：方法在就调用，不在就跳过。
  _optionalStep(name, ...args) {
    return typeof this[name] === 'function' ? this[name](...args) : undefined;
  }

  // ----- 启动

  // 固定的启动顺序；每一步等上一步完成。出错时异常交给启动脚本记日志，_initializing 总会复位，
  // 只有走完全程才置 window.__zqAppReady。
  async init() {
    this._initializing = true;
    try {
      await this._initInternal();
    } finally {
      this._initializing = false;
    }
  }

  async _initInternal() {
    this._startupNotices = [];
    this._startupNoticesShown = false;
    // 读坏了的存储（另存在哪里）：启动横幅之前发现的进横幅，之后读到的当场提示
    DamagedStores.setReporter((text) => this._tellStoreDamage(text));
    // 1. 错误日志最先：之后载入时的解析失败也留得下记录
    const logState = await ErrorLog.prepare({
      getAppVersion: () => this.getAppVersion(),
      ui: {
        notify: (text, options) => this._notify(text, options),
        banner: (options) => this.ui && this.ui.banner && typeof this.ui.banner.show === 'function' && this.ui.banner.show(options),
        modal: (options) => this._uiCall('showFatal', options),
      },
    });
    // 退出之前后端先问一声（"app:flushRequested"）：写完排着的保存再答 "app:flushed"
    this._listenHost('app:flushRequested', () => this._answerFlushRequest());
    // 2. 存储：桌面版用文件后端，然后把旧的浏览器存储一次性搬进文件
    await this.storageManager.init();
    await this.storageManager.migrateLegacyToFile();
    if (this.storageManager.isReadOnly) {
      Logger.warn('[存档] 数据目录只读，本次运行只显示、不保存');
      this._noteStartup(`数据目录只读（${(logState && logState.rootDir) || this.storageManager.getDataDir() || ''}）：` +
        '可以查看其中的笔记，但改动无法保存到这里', 0);
    }
    this._uiCall('refreshBlueprintEntry');
    await this._optionalStep('_checkBlueprintLibrary');
    // 3. AI 数据：配置、对话、附件（助手创建之前）
    await this._hydrateAiStore();
    // 4. 图改动订阅
    this.graphStore.on('change', this._onGraphChange);
    // 5. 应用设置（最后一步 applyAllSettings，把关窗偏好、开机自启等下发给后端）
    await this._loadAppSettings();
    // 6. 云端客户端拿账户令牌
    this._configureCloudClient();
    // 7. 旧位置的移动目标
    await this.moveTargetManager.loadFromStorage();
    // 8. 翻译历史，然后 OCR 历史
    await this._optionalStep('_loadTranslateHistory');
    await this._optionalStep('_loadOcrHistory');
    // 9. 恢复当前存档：载入、重放日志（存档自带的设置随即生效）；整份保存等窗口画出第一帧
    await this._recoverData();
    // 10–11. 当前存档在 saves 里要有文件，然后在后台对比备份；有启动保存时排在它之后
    if (!this._startupSaveDue) await this._checkActiveSaveFile();
    // 12. 旧的按节点笔记窗键搬进当前存档（笔记窗子系统）
    await this._optionalStep('_migrateLegacyNoteWindowStates');
    // 13. 载入的图是第一个撤销目标
    this.historyManager.push(this.snapshot());
    // 14. 助手
    this.agent = new AgentController(this);
    this._uiCall('setAgent', this.agent);
    // 15. 可见节点补 hexId
    this._ensureHexIds();
    // 16. 状态快照、移动目标与快速记录槽位的显示、快速记录窗的数据、首帧
    this._pushStateSnapshot();
    this.uiEvents.emit('moveTarget:render', { targets: this.moveTargetManager.getAll() });
    this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
    this._optionalStep('_pushQuickCapturePayload');
    this.requestRender();
    // 17. 页面空闲时打开图片解码闸门，读更早的翻译历史
    this._openImageGateWhenIdle();
    this._quietly('_scheduleTranslateHistoryRest');
    // 18–20. OCR 预热（OCR 子系统）、网络预热、环境探测；失败都不影响启动
    try {
      this._optionalStep('_scheduleOcrPrewarm');
    } catch (err) {
      Logger.warn('[OCR] 预热安排失败:', err);
    }
    setTimeout(() => this._quietly('_prewarmNetwork'), NETWORK_PREWARM_DELAY_MS);
    setTimeout(() => this._quietly('_probeEnv'), ENV_PROBE_DELAY_MS);
    // 21. 启动时发现的问题（坏掉的文件、留底的位置、只读的目录）告诉用户
    this._showStartupNotices();
    this._quietly('_showX11SessionNotice');
    // 22. 就绪：启动看门狗读这个标记
    if (typeof window !== 'undefined' && window) {
      window.__zqAppReady = true;
      try {
        if (typeof window.__zqBootFailHide === 'function') window.__zqBootFailHide();
      } catch (_) { /* 看门狗的收尾出错不影响就绪 */ }
    }
  }

  // 当前存档在 saves 里要有文件；备份对比在后台跑（存档子系统）。
  async _checkActiveSaveFile() {
    await this._ensureActiveSaveFile();
    const comparison = this._optionalStep('_startBackupComparison');
    if (comparison && typeof comparison.catch === 'function') comparison.catch((err) => Logger.warn('[备份] 启动对比失败:', err));
  }

  // 窗口报告就绪之后由启动脚本调用：窗口的第一帧画完再做启动恢复的整份保存（大文档要写好一会儿）。
  // 窗口藏着（托盘启动）时没有帧，最迟 STARTUP_SAVE_LATEST_MS 之后照样保存。
  saveAfterFirstFrame() {
    if (!this._startupSaveDue) return;
    const start = () => this._runStartupSave();
    _frame(() => setTimeout(start, 0));
    setTimeout(start, STARTUP_SAVE_LATEST_MS);
  }

  // 启动恢复之后的整份保存，只跑一次。在它写好 main.json 之前，磁盘上还是载入前的 main.json 和没清空的日志：
  // 崩溃之后下次启动照样从它们恢复出载入的文档，之后的改动也都在日志里。
  // 载入本身发出的改动排下的自动保存由这次保存带走：保存开始之后图没再变，就不再排（否则
  // 每次启动几秒后都把没变的文档整份再写一遍）。
  _runStartupSave() {
    if (!this._startupSaveDue) return this._startupSave || Promise.resolve();
    this._startupSaveDue = false;
    const changes = this._graphChanges;
    this._startupSave = this._doAutoSave().then(async (r) => {
      if (!r.ok) Logger.error('[存档] 启动恢复后的保存失败，日志保留到下次:', r.error);
      else if (this._graphChanges === changes) this.autoSaveScheduler.stop();
      await this._checkActiveSaveFile();
    });
    return this._startupSave;
  }

  // 调一个可选步骤，同步或异步的失败都只记一笔。
  _quietly(name) {
    try {
      const r = this._optionalStep(name);
      if (r && typeof r.catch === 'function') r.catch((err) => Logger.debug(`${name} 失败:`, err));
    } catch (err) {
      Logger.debug(`${name} 失败:`, err);
    }
  }

  // 启动中发现、要告诉用户的一句话（坏了什么、留底在哪里）；启动结束时一起显示。
  // rank 小的先显示：数据目录本身（0）、笔记（1）、设置（2）。
  _noteStartup(text, rank = 1) {
    if (!Array.isArray(this._startupNotices)) this._startupNotices = [];
    this._startupNotices.push({ text: String(text), rank });
  }

  // 每条一个横幅，按 rank、再按发现的先后排队；界面不在时记进日志。
  _showStartupNotices() {
    this._startupNoticesShown = true;
    const notices = Array.isArray(this._startupNotices) ? this._startupNotices.splice(0) : [];
    notices.sort((a, b) => a.rank - b.rank);
    for (const { text } of notices) {
      Logger.warn('[启动] ' + text);
      this._showNoticeBanner(text, '启动时发现的问题');
    }
  }

  // Wayland 会话里：哪些功能要 X11 会话、怎样换过去。每个版本说一次：用户关掉横幅时记下这个版本。
  async _showX11SessionNotice() {
    if (typeof needsX11Session !== 'function' || !needsX11Session()) return;
    const version = await this.getAppVersion();
    if (this.x11NoticeVersion === version) return;
    Logger.warn('[启动] ' + X11_SESSION_BANNER_TEXT);
    this._showNoticeBanner(X11_SESSION_BANNER_TEXT, '需要 X11 会话的功能', () => {
      this.x11NoticeVersion = version;
      this._saveAppSettings();
    });
  }

  // 一条要留在屏幕上等用户关掉的话（横幅排队，各有各的指纹）；onHide 在用户关掉它时运行。
  _showNoticeBanner(text, title, onHide) {
    const banner = this.ui && this.ui.banner;
    if (!banner || typeof banner.show !== 'function') return;
    this._noticeBannerSeq = (this._noticeBannerSeq || 0) + 1;
    try {
      banner.show({ text, fingerprint: `notice:${this._noticeBannerSeq}`, onHide, actions: [
        { label: '查看全文', keepOpen: true, onClick: () => this._uiCall('showFatal', { title, body: text }) },
      ] });
    } catch (err) {
      Logger.warn('[启动] 横幅显示失败:', err);
    }
  }

  // 读坏了的存储：启动横幅还没出来时排进去（与设置同排在笔记之后），之后（启动后才读的存储）当场出一条横幅。
  _tellStoreDamage(text) {
    if (!this._startupNoticesShown) this._noteStartup(text, 2);
    else this._showNoticeBanner(text, '读坏了的数据');
  }

  _openImageGateWhenIdle() {
    const open = () => this.imageCache.openBootGate();
    if (typeof requestIdleCallback === 'function') requestIdleCallback(open, { timeout: IMAGE_DECODE_GATE_TIMEOUT });
    else setTimeout(open, 500);
  }

  // ----- 图改动：重画、实时日志、自动保存

  _onGraphChange() {
    // 批次里的每一步不必各自重画、记日志、排自动保存：批次结束时还有一次
    if (this.graphStore.inBatch) return;
    this.requestRender();
    if (this._editBlueprintId) {
      // 编辑蓝图时改动只进草稿：仓库攒下的操作记录丢掉，离开后的第一次改动不会把它们记进存档的日志
      this.graphStore.clearPendingOperations();
      // 换图本身（进入、恢复草稿、离开）不算改动
      if (!this._editSwapping) this._scheduleDraftSave();
      this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
      return;
    }
    if (this._resetting) return;
    this._graphChanges++;
    this._appendWalRealtime();
    // 只读的数据目录：改动只在内存里，没有要排的保存
    if (!this.storageManager.isReadOnly) this.autoSaveScheduler.schedule();
    this._scheduleQuickCapturePush();
    this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
  }

  // 实时日志：记下的操作每条追加一行到 wal.jsonl，不等待（文件模式；浏览器模式由整份保存带走）。
  _appendWalRealtime() {
    return this.wal.appendPending();
  }

  _scheduleQuickCapturePush() {
    if (typeof this._pushQuickCapturePayload !== 'function') return;
    if (this._qcPushTimer !== null) clearTimeout(this._qcPushTimer);
    this._qcPushTimer = setTimeout(() => {
      this._qcPushTimer = null;
      this._quietly('_pushQuickCapturePayload');
    }, QUICK_CAPTURE_PUSH_DELAY_MS);
  }

  // ----- 保存链：同一时刻只有一次整份保存；运行中又要保存的，跑完后再跑一次

  // 返回这条链的 promise，解析为 {ok: true} 或 {ok: false, error}，从不拒绝。
  _doAutoSave() {
    if (this._resetting) return Promise.resolve({ ok: true, skipped: true });
    if (this._saveRunning) {
      this._savePending = true;
      return this._saveRunning;
    }
    const chain = (async () => {
      try {
        do {
          this._savePending = false;
          await this._persistNow();
        } while (this._savePending);
        return { ok: true };
      } catch (err) {
        Logger.error('自动保存失败:', err);
        if (this.storageManager.isFileMode) this._notify('保存失败，请检查数据目录权限');
        return { ok: false, error: err };
      } finally {
        this._saveRunning = null;
      }
    })();
    this._saveRunning = chain;
    return chain;
  }

  // 一次整份保存：文档序列化一次，写 main.json（写好后才清日志），同一份文本写到当前存档的文件。
  async _persistNow() {
    if (this._editBlueprintId || this._resetting) return;
    if (this.storageManager.isReadOnly) throw new Error(FileBackend.READ_ONLY);
    // 启动恢复载入存档之前，内存里的图还不是存档的内容：绝不拿它覆盖文件
    if (!this._recovered) return;
    this._ensureHexIds();
    let stamped = 0;
    // 文档此刻取下（节点、连线都是副本），全文分片写，保存期间平移、动画的帧照常
    const text = await this.wal.saveMain((generation) => {
      const doc = this._collectPersistData();
      stamped = doc.lastTimestamp;
      return Serializer.serializeGraphInSlices(WalWriter.stampGeneration(doc, generation));
    });
    this._mainSaveTs = stamped;
    try {
      const name = await this.storageManager.getActiveSaveName();
      await this.storageManager.writeSaveFromMain(name, text);
    } catch (err) {
      Logger.warn('[存档] 当前档文件同步失败:', err);
    }
  }

  // 手动保存（Ctrl+S 与工具栏）。
  async saveToDisk() {
    if (this._initializing) return { ok: false, reason: 'initializing' };
    if (this.storageManager.isReadOnly) {
      this._notify(FileBackend.READ_ONLY);
      return { ok: false, reason: 'read-only' };
    }
    this.autoSaveScheduler.stop();
    const result = await this._doAutoSave();
    if (!result.ok) {
      Logger.error('数据保存失败:', result.error);
      this._notify('保存失败，请检查存储可用性');
      return { ok: false, reason: 'save-failed' };
    }
    Logger.info('数据已保存');
    const backup = this._optionalStep('writeBackup');
    if (backup && typeof backup.then === 'function') {
      try {
        await backup;
      } catch (err) {
        Logger.warn('[备份] 写入备份失败:', err);
      }
    }
    this._notify('数据已保存');
    return { ok: true };
  }

  // 排着的自动保存立刻执行，并等正在跑的保存链结束（退出之前用）。
  async _flushPendingSave() {
    if (this._startupSaveDue) await this._runStartupSave();
    if (this.autoSaveScheduler.pending) {
      this.autoSaveScheduler.stop();
      return this._doAutoSave();
    }
    return this._saveRunning ? this._saveRunning : { ok: true };
  }

  // 排着的写入全部做完：笔记窗的编辑、整份保存、AI 数据与设置。程序马上要结束时用
  // （退出前后端的询问、安装更新之前）；从不拒绝。
  async flushAllPendingWrites() {
    // 笔记窗里停笔不到 600 ms 的文字先交给图
    this._uiCall('flushDirtyNoteWindows');
    try {
      const r = await this._flushPendingSave();
      if (r && r.ok === false) Logger.warn('[存档] 退出前保存失败，改动留在操作日志里，下次启动重放');
    } catch (err) {
      Logger.warn('[存档] 退出前保存失败:', err);
    }
    await this._flushAiStore();
    try {
      if (this._settingsSaving) await this._settingsSaving;
    } catch (_) { /* 设置写入自己记日志 */ }
  }

  // 程序要退出了（托盘"退出"、关窗即退出）：排着的写入做完，再告诉后端。
  async _answerFlushRequest() {
    await this.flushAllPendingWrites();
    this._emitHost('app:flushed', {});
  }

  // 宿主的事件（桌面程序里才有；普通浏览器里什么也不做）。
  _hostEvents() {
    const bridge = typeof window !== 'undefined' && window ? window.__VORELIN__ : null;
    return bridge && bridge.event && typeof bridge.event.listen === 'function' ? bridge.event : null;
  }

  _listenHost(name, handler) {
    const events = this._hostEvents();
    if (!events) return;
    Promise.resolve()
      .then(() => events.listen(name, handler))
      .catch((err) => Logger.warn(`[宿主] 监听 ${name} 失败:`, err));
  }

  _emitHost(name, payload) {
    const events = this._hostEvents();
    if (!events) return;
    Promise.resolve()
      .then(() => events.emit(name, payload))
      .catch((err) => Logger.warn(`[宿主] 发送 ${name} 失败:`, err));
  }

  // 文档：图快照加上各项偏好，按文档的键顺序。
  _collectPersistData() {
    const vs = this.viewState || {};
    const pick = (k, dflt) => (vs[k] !== undefined ? vs[k] : dflt);
    const prefs = {
      offsetX: pick('offsetX', 0),
      offsetY: pick('offsetY', 0),
      scale: pick('scale', 1),
      fontSize: pick('fontSize', 14),
      autoSizeEnabled: this.autoSizeEnabled,
      nodeSize: this.nodeSize,
      connectionClickRange: this.connectionClickRange,
      zoomCenterMode: this.zoomCenterMode,
      quickDeleteConnectionEnabled: this.quickDeleteConnectionEnabled,
      nameDisplayChars: pick('nameDisplayChars', 0),
      isSidebarOpen: this.isSidebarOpen,
      historyLimit: this.historyManager.maxSteps,
      shortcuts: this._exportShortcuts(),
      moveTargets: this.moveTargetManager.toObject(),
      hoverDelayMs: pick('hoverDelayMs', 500),
      noteWindows: this._noteWindowStates || {},
      noteCenterWidthRatio: this._noteCenterWidthRatio,
      quickCaptureUiState: { ...this._quickCaptureUiState },
    };
    for (const k of VIEW_COLOR_KEYS) prefs[k] = pick(k, RENDER_COLOR_DEFAULTS[k]);
    for (const k of VIEW_LAYOUT_KEYS) if (vs[k] !== undefined) prefs[k] = vs[k];
    return Serializer.composeDocument(this.graphStore.getFullState(), prefs, Date.now());
  }

  _exportShortcuts() {
    const m = this.shortcutManager;
    if (!m || typeof m.exportMap !== 'function') return null;
    try {
      return m.exportMap();
    } catch (err) {
      Logger.warn('[快捷键] 导出失败:', err);
      return null;
    }
  }

  // ----- 启动恢复

  // 载入当前存档并重放比它新的日志行，然后整份保存一次（保存之前先让存档自带的设置生效，
  // 免得这次保存用出厂的视图、移动目标和笔记窗位置盖掉存档里的）。
  async _recoverData() {
    let applied = false;
    const applyOnce = (doc) => {
      if (applied || !_isObj(doc)) return;
      applied = true;
      this._applyPersistSettings(doc);
    };
    const result = await this.wal.recover({
      persist: async (doc) => {
        applyOnce(doc);
        this._recovered = true;
        // 图已载入、存档的视图已生效：先画出来，整份保存等窗口出现之后（saveAfterFirstFrame）
        this.requestRender();
        if (!this.storageManager.isReadOnly) this._startupSaveDue = true;
      },
    });
    this._recovered = true;
    applyOnce(result.doc);
    this._lastRecovery = result;
    for (const text of result.notices || []) this._noteStartup(text);
    if (result.archived.length > 0 || result.error) {
      Logger.warn('[存档] 启动恢复:', { source: result.source, archived: result.archived.length, error: result.error });
    }
    return result;
  }

  // 当前存档在 saves 里没有文件时补一个：main.json 的文本（读得出来才用），没有 main.json 时一份空白文档。
  async _ensureActiveSaveFile() {
    const sm = this.storageManager;
    if (sm.isReadOnly) return;
    try {
      const name = await sm.getActiveSaveName();
      const existing = await sm.readSave(name);
      if (typeof existing === 'string' && existing !== '') return;
      const main = await sm.loadRaw('mainSave');
      let text;
      if (typeof main === 'string' && main.trim() !== '') {
        if (WalWriter.readDocument(main).damaged) {
          Logger.warn('[存档] main.json 读不出来，不拿它补建当前档文件');
          return;
        }
        text = main;
      } else {
        text = Serializer.serializeGraph(Serializer.composeDocument({ nodes: [], connections: [] }, {}, Date.now()));
      }
      await sm.writeSave(name, text);
    } catch (err) {
      Logger.warn('[存档] 当前档文件补建失败:', err);
    }
  }

  // 载入的文档自带的设置：启动、切换存档、导入、恢复备份之后。缺的键保留当前值，
  // 视图位置、笔记窗与快速记录状态总是按文档（缺时取缺省）。
  _applyPersistSettings(data) {
    if (!_isObj(data)) return;
    const p = Serializer.readPreferences(data, {
      minScale: this.minZoomScale, maxScale: this.maxZoomScale, nodes: this.graphStore.nodes,
    });
    const has = (k) => _present(data[k]);
    const view = { offsetX: p.offsetX, offsetY: p.offsetY, scale: p.scale };
    this._noteWindowStates = p.noteWindows;
    this._noteCenterWidthRatio = p.noteCenterWidthRatio;
    this._quickCaptureUiState = p.quickCaptureUiState;
    for (const k of VIEW_COLOR_KEYS) if (has(k) && typeof data[k] === 'string' && data[k] !== '') view[k] = data[k];
    if (has('fontSize') && _finite(data.fontSize)) view.fontSize = data.fontSize;
    if (typeof data.autoSizeEnabled === 'boolean') this.autoSizeEnabled = data.autoSizeEnabled;
    if (typeof data.isSidebarOpen === 'boolean') this.isSidebarOpen = data.isSidebarOpen;
    if (p.nodeSize !== undefined && (has('nodeSize') || has('initialNodeSize'))) this.nodeSize = p.nodeSize;
    if (has('connectionClickRange')) this.connectionClickRange = p.connectionClickRange;
    if (has('hoverDelayMs')) view.hoverDelayMs = p.hoverDelayMs;
    if (p.zoomCenterMode !== undefined && has('zoomCenterMode')) {
      this.zoomCenterMode = p.zoomCenterMode;
      view.zoomCenterMode = p.zoomCenterMode;
    }
    if (has('quickDeleteConnectionEnabled')) this.quickDeleteConnectionEnabled = Boolean(data.quickDeleteConnectionEnabled);
    if (has('nameDisplayChars')) view.nameDisplayChars = p.nameDisplayChars;
    if (has('historyLimit')) this.historyManager.setMaxSize(Number(data.historyLimit));
    if (has('shortcuts')) this._importShortcuts(data.shortcuts);
    // 引力系数 0 在布局里没有意义：按缺省 0.1 处理
    if (has('layoutAttractScale')) view.layoutAttractScale = data.layoutAttractScale === 0 ? 0.1 : p.layoutAttractScale;
    if (p.layoutMode !== undefined && has('layoutMode')) view.layoutMode = p.layoutMode;
    if (has('layoutCompactness')) view.layoutCompactness = p.layoutCompactness;
    for (const k of ['columnSpacing', 'columnMaxPerColumn', 'rowSpacing', 'rowMaxPerRow']) if (has(k)) view[k] = p[k];
    if (p.moveTargets !== undefined) this.moveTargetManager.replaceAll(p.moveTargets);
    if (view.backgroundColor) this._uiCall('_syncBodyBackground', view.backgroundColor);
    this.uiEvents.emit('moveTarget:render', { targets: this.moveTargetManager.getAll() });
    this.updateView(view);
    this._syncSizeConfigToGraph();
    this._optionalStep('_applyGlobalShortcuts');
  }

  _importShortcuts(map) {
    const m = this.shortcutManager;
    if (!m || typeof m.importMap !== 'function' || !_isObj(map)) return;
    try {
      m.importMap(map);
    } catch (err) {
      Logger.warn('[快捷键] 导入失败:', err);
    }
  }

  // hexId：可见节点缺的补上，取 0001..FFFF 里最小的空位（隐藏成员占着的也算占用）；返回是否改了。
  _ensureHexIds() {
    const nodes = this.graphStore.nodes;
    const used = new Set();
    for (const n of nodes) if (typeof n.hexId === 'string' && n.hexId !== '') used.add(n.hexId);
    let next = 1;
    let changed = false;
    for (const n of nodes) {
      if (_present(n.mergedInto) || (typeof n.hexId === 'string' && n.hexId !== '')) continue;
      while (next <= 0xFFFF && used.has(hexIdOf(next))) next++;
      if (next > 0xFFFF) break;
      n.hexId = hexIdOf(next);
      used.add(n.hexId);
      changed = true;
    }
    return changed;
  }
}

function hexIdOf(n) {
  return n.toString(16).toUpperCase().padStart(4, '0');
}

// ---------------------------------------------------------------------------
// 撤销与重做、整图替换、选择与状态快照
// ---------------------------------------------------------------------------

const AppHistoryAndSelection = {
  _selectionRecord() {
    const vs = this.viewState;
    return {
      ids: vs ? Array.from(_asSet(vs.selectedNodeIds)) : [],
      active: vs && _present(vs.activeNodeId) ? vs.activeNodeId : null,
    };
  },

  _sameSelection(a, b) {
    if (!a || !b || a.active !== b.active) return false;
    const ids = new Set(a.ids);
    return ids.size === new Set(b.ids).size && b.ids.every((id) => ids.has(id));
  },

  // 选择变化是单独的一步撤销：before 是变化之前的选择。
  _pushSelectionHistoryIfChanged(before) {
    if (!before || this._isAIOperating) return;
    if (this._sameSelection(before, this._selectionRecord())) return;
    const top = this.historyManager.peek();
    if (top && top.__selection && this._sameSelection(top.__selection, before)) return;
    const snap = this.snapshot();
    snap.__selection = { ids: before.ids.slice(), active: before.active };
    this.historyManager.push(snap);
  },

  undo() {
    if (!this.historyManager.canUndo()) return false;
    const current = this.snapshot();
    current.__selection = this._selectionRecord();
    const target = this.historyManager.undo(current);
    if (!target) return false;
    this._restoreSnapshot(target);
    return true;
  },

  redo() {
    if (!this.historyManager.canRedo()) return false;
    const target = this.historyManager.redo();
    if (!target) return false;
    this._restoreSnapshot(target);
    return true;
  },

  // 撤销与重做的第 3–5 步，之后立刻整份保存：日志里被撤掉的操作不会在崩溃后被重放回来。
  _restoreSnapshot(target) {
    this._replaceGraph(target);
    const sel = target.__selection;
    if (sel && Array.isArray(sel.ids)) {
      const ids = sel.ids.filter((id) => this.graphStore.getNode(id));
      const active = _present(sel.active) && this.graphStore.getNode(sel.active) ? sel.active : null;
      this._selectionOrder = ids.slice();
      this.lastSelectedNodeId = active;
      this.updateView({ selectedNodeIds: new Set(ids), activeNodeId: active });
      this._syncDerivedConnectionSelection();
    }
    this._pushStateSnapshot();
    this.requestRender();
    this.uiEvents.emit('note:graphRestored');
    this.autoSaveScheduler.stop();
    return this._doAutoSave();
  },

  // 整图换成一个快照（撤销、重做、载入）：静默替换，清掉指向已不存在之物的临时状态与选择。
  _replaceGraph(data) {
    const d = _isObj(data) ? data : {};
    this.graphStore.replaceState(d.nodes || [], d.connections || [], { silent: true, quickCaptureSlots: d.quickCaptureSlots });
    this._lastCreatedNodeId = null;
    this._tempUnmergedNodes = new Set();
    this._optionalStep('cancelGhostDrag');
    this._noteSessionRecorded = new Set();
    if (_present(this.optionsNodeId) && this.graphStore.getNode(this.optionsNodeId) === null) {
      this.optionsNodeId = null;
      this.uiEvents.emit('options:hide');
    }
    this._pruneSelection();
    this.requestRender();
  },

  // 派生的连线选择：两端都被选中的连线。
  _derivedConnectionKeys(ids) {
    const keys = new Set();
    if (ids.size === 0) return keys;
    for (const c of this.graphStore.connections) {
      if (ids.has(c.from.id) && ids.has(c.to.id)) keys.add(connectionKeyOf(c.from.id, c.to.id));
    }
    return keys;
  },

  _syncDerivedConnectionSelection() {
    const vs = this.viewState;
    if (!vs) return;
    this.updateView({ selectedConnectionKeys: this._derivedConnectionKeys(_asSet(vs.selectedNodeIds)) });
  },

  selectNodes(ids) {
    const list = Array.from(ids || []).filter((id) => this.graphStore.getNode(id));
    this._selectionOrder = [];
    this.lastSelectedNodeId = list.length > 0 ? list[list.length - 1] : null;
    const set = new Set(list);
    this.updateView({ selectedNodeIds: set, selectedConnectionKeys: this._derivedConnectionKeys(set) });
    this._pushStateSnapshot();
    this.requestRender();
  },

  selectNodeOnly(id) {
    if (!this.graphStore.getNode(id)) return;
    this._selectionOrder = [id];
    this.lastSelectedNodeId = id;
    const set = new Set([id]);
    this.updateView({ selectedNodeIds: set, selectedConnectionKeys: this._derivedConnectionKeys(set) });
    this._pushStateSnapshot();
    this.requestRender();
  },

  clearSelection() {
    const before = this._selectionRecord();
    this.lastSelectedNodeId = null;
    this._selectionOrder = [];
    this.updateView({ activeNodeId: null, selectedNodeIds: new Set(), selectedConnectionKeys: new Set() });
    this._pushSelectionHistoryIfChanged(before);
    this._pushStateSnapshot();
  },

  getSelectionCount() {
    const vs = this.viewState;
    if (!vs) return 0;
    return _asSet(vs.selectedNodeIds).size + _asSet(vs.selectedConnectionKeys).size;
  },

  getView() {
    const vs = this.viewState || {};
    return { scale: vs.scale ?? 1, offsetX: vs.offsetX ?? 0, offsetY: vs.offsetY ?? 0 };
  },

  resetView() {
    const c = this.renderer && this.renderer.canvas;
    if (!c) return;
    this.updateView({ offsetX: c.width / 2, offsetY: c.height / 2, scale: 1 });
  },

  getViewportCenterWorld() {
    const c = this.renderer && this.renderer.canvas;
    const vs = this.viewState;
    if (!c || !vs || !c.width || !c.height || !vs.scale) return null;
    return { x: (c.width / 2 - vs.offsetX) / vs.scale, y: (c.height / 2 - vs.offsetY) / vs.scale };
  },

  // 节点中心在页面里的位置（客户区像素）；未知 id 为 null。
  getNodeScreenPosition(id) {
    const node = this.graphStore.getNode(id);
    const c = this.renderer && this.renderer.canvas;
    if (!node || !c) return null;
    const r = typeof c.getBoundingClientRect === 'function' ? c.getBoundingClientRect() : { left: 0, top: 0 };
    const v = this.getView();
    return { x: r.left + node.x * v.scale + v.offsetX, y: r.top + node.y * v.scale + v.offsetY };
  },

  // 交给界面的状态快照（onAppStateChange），之后刷新蓝图入口。
  _pushStateSnapshot() {
    if (!this.ui) return;
    const vs = this.viewState || {};
    const interaction = this.interaction;
    const state = {
      isDragging: Boolean(this.dragState && this.dragState.active),
      connectingMode: Boolean(this.connectingMode),
      transformKind: this.transformState && this.transformState.active ? this.transformState.kind : null,
      pendingNodeActive: Boolean(this._pendingNode),
      isPanning: Boolean(interaction && interaction.dragMode === 'pan'),
      selectionCount: this.getSelectionCount(),
      fontSize: vs.fontSize ?? 14,
      autoSizeEnabled: this.autoSizeEnabled,
      nodeSize: this.nodeSize,
      connectionClickRange: this.connectionClickRange,
      zoomCenterMode: this.zoomCenterMode,
      quickDeleteConnectionEnabled: this.quickDeleteConnectionEnabled,
      connectionFadeEnabled: Boolean(this.renderer && this.renderer.connectionFadeEnabled),
      isSidebarOpen: this.isSidebarOpen,
      nameDisplayChars: vs.nameDisplayChars ?? 0,
      hoverNoteFontSize: this.hoverNoteFontSize,
      noteEditorFontSize: this.noteEditorFontSize,
      historyLimit: this.historyManager.maxSteps,
      hoverDelayMs: this.viewState ? vs.hoverDelayMs : 500,
      layoutAttractScale: vs.layoutAttractScale,
      layoutMode: vs.layoutMode,
      columnSpacing: vs.columnSpacing,
      columnMaxPerColumn: vs.columnMaxPerColumn,
      rowSpacing: vs.rowSpacing,
      rowMaxPerRow: vs.rowMaxPerRow,
    };
    this._uiCall('onAppStateChange', state);
    this._uiCall('refreshBlueprintEntry');
  },

  // 快速记录的四个槽位：可见节点给 {id, nodeName}，否则 null。
  getQuickCaptureTargets() {
    const slots = this.graphStore.getQuickCaptureSlots();
    return slots.map((id) => {
      const n = _present(id) ? this.graphStore.getNode(id) : null;
      return n && !_present(n.mergedInto) ? { id: n.id, nodeName: n.text } : null;
    });
  },

  // AI 改过的节点发光 duration 毫秒。
  _highlightAINodes(ids, duration = AI_HIGHLIGHT_MS) {
    this._aiHighlightIds = new Set(ids || []);
    this.requestRender();
    if (this._aiHighlightTimer !== null) clearTimeout(this._aiHighlightTimer);
    this._aiHighlightTimer = setTimeout(() => {
      this._aiHighlightTimer = null;
      this._aiHighlightIds = new Set();
      this.requestRender();
    }, duration);
  },

  // 定位脉冲：每个周期由亮到暗，共 pulses 次。
  _pulseHighlightNode(id, pulses = 3, period = 500) {
    if (this._pulseHighlightTimer !== null) clearInterval(this._pulseHighlightTimer);
    this._pulseHighlightId = id;
    this._pulseHighlightPhase = 1;
    const start = Date.now();
    this._pulseHighlightTimer = setInterval(() => {
      const elapsed = Date.now() - start;
      if (elapsed >= pulses * period) {
        clearInterval(this._pulseHighlightTimer);
        this._pulseHighlightTimer = null;
        this._pulseHighlightId = null;
        this._pulseHighlightPhase = 0;
      } else {
        this._pulseHighlightPhase = 1 - (elapsed % period) / period;
      }
      this.requestRender();
    }, 50);
    this.requestRender();
  },
};

// 原始输入：转给交互处理器（编辑交互子系统）；启动期间一律不理。按下、松开与按键之后推状态快照。
const AppRawInput = {
  _forwardInput(name, args, pushState) {
    if (this._initializing || !this.interaction || typeof this.interaction[name] !== 'function') return undefined;
    const r = this.interaction[name](...args);
    if (pushState) this._pushStateSnapshot();
    return r;
  },
  handleWheel(...args) { return this._forwardInput('handleWheel', args, false); },
  handleCanvasClick(...args) { return this._forwardInput('handleCanvasClick', args, false); },
  handleRightClick(...args) { return this._forwardInput('handleRightClick', args, false); },
  handleMouseDown(...args) { return this._forwardInput('handleMouseDown', args, true); },
  handleMouseMove(...args) { return this._forwardInput('handleMouseMove', args, false); },
  handleMouseUp(...args) { return this._forwardInput('handleMouseUp', args, true); },
  handleGlobalMouseUp(...args) { return this._forwardInput('handleGlobalMouseUp', args, false); },
  handleKeyDown(event) {
    const t = event && event.target;
    const editable = Boolean(t && ((t.tagName && ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName)) || t.isContentEditable ||
      (typeof t.closest === 'function' && t.closest('.cm-editor'))));
    return this._forwardInput('handleKeyDown', [event], !(event && event.isComposing) && !editable);
  },
  handleKeyUp(...args) { return this._forwardInput('handleKeyUp', args, false); },
  mouseLeaveCanvas(...args) { return this._forwardInput('mouseLeaveCanvas', args, false); },
  cancelHoverTooltip(...args) { return this._forwardInput('cancelHoverTooltip', args, false); },
  isGestureActive() {
    return Boolean(this.interaction && typeof this.interaction.isGestureActive === 'function' && this.interaction.isGestureActive());
  },
  bailOutTransientStates() {
    if (this._initializing) return;
    if (this._tempUnmergedNodes.size > 0) {
      this._tempUnmergedNodes = new Set();
      this.requestRender();
    }
    if (this.interaction && typeof this.interaction.bailOutPressStates === 'function') this.interaction.bailOutPressStates();
  },
};

Object.assign(AppController.prototype, AppHistoryAndSelection, AppRawInput);

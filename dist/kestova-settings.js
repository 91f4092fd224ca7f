// 设置：按设置表读写的门面、显示偏好、应用设置文件与密封凭据、关窗偏好与开机自启（混入控制器原型）。
// 依赖 kestova-core.js 一组、kestova-settings-schema.js 与 kestova-app.js。
'use strict';

// ---------------------------------------------------------------------------
// 设置门面：按设置表读写、校验、广播
// ---------------------------------------------------------------------------

const AppSettingsFacade = {
  _findSettingItem(key) {
    return _allSettingItems().find((item) => item.key === key) || null;
  },

  getSetting(key) {
    const item = this._findSettingItem(key);
    return item ? item.get(this) : undefined;
  },

  getAllSettings() {
    const all = {};
    for (const item of _allSettingItems()) all[item.key] = item.get(this);
    return all;
  },

  // 校验、生效、读回并广播 settings:changed。数字越界答 "range"，不夹取。
  setSetting(key, value) {
    const item = this._findSettingItem(key);
    if (!item) return { ok: false, reason: 'unknown' };
    let v = value;
    switch (item.type) {
      case 'number': {
        const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
        if (!_finite(n)) return { ok: false, reason: 'invalid' };
        if ((_finite(item.min) && n < item.min) || (_finite(item.max) && n > item.max)) return { ok: false, reason: 'range' };
        if (_finite(item.step) && item.step > 0 && item.step < 1) {
          v = Number((Math.round(n / item.step) * item.step).toFixed(6));
        } else {
          v = Math.floor(n);
        }
        break;
      }
      case 'toggle':
        v = Boolean(v);
        break;
      case 'select':
        if (!item.options.some((o) => o.value === v)) return { ok: false, reason: 'invalid' };
        break;
      case 'path':
        v = String(v ?? '').trim();
        if (!isValidExportDirPath(v)) return { ok: false, reason: 'path-format' };
        break;
      default:
        return { ok: false, reason: 'invalid' };
    }
    item.apply(this, v);
    const current = this.getSetting(key);
    this.uiEvents.emit('settings:changed', { key, value: current, all: this.getAllSettings() });
    return { ok: true, value: current };
  },

  // 每项按当前值走一遍 apply（跳过 undefined 与 null），按表的顺序；重复执行结果不变。
  // 只在变化时才保存的项这时什么都不写；把值镜像给后端的项（关窗、快速记录标识、开机自启）每次都发。
  applyAllSettings() {
    for (const item of _allSettingItems()) {
      const v = item.get(this);
      if (v === undefined || v === null) continue;
      try {
        item.apply(this, v);
      } catch (err) {
        Logger.error(`[设置] 应用 ${item.key} 失败:`, err);
      }
    }
  },

  // ----- 设置表背后的设置器

  getDefaultExportDir() {
    return typeof this.defaultExportDir === 'string' ? this.defaultExportDir.trim() : '';
  },

  setDefaultExportDir(dir) {
    const v = dir === null || dir === undefined ? '' : String(dir).trim();
    if (v === this.getDefaultExportDir()) return;
    this.defaultExportDir = v;
    this._saveAppSettings();
  },

  setBackupSizeThreshold(kb) {
    if (!_finite(kb)) return;
    this._changeAppPreference('backupSizeThreshold', _clampTo(Math.floor(kb), 0, 100));
  },

  setQuickCaptureShowLogo(show) {
    const v = Boolean(show);
    if (v !== this.quickCaptureShowLogo) {
      this.quickCaptureShowLogo = v;
      this._saveAppSettings();
    }
    this._desktopCall('zq_set_quick_capture_logo', { show: v });
  },

  getAutoStart() {
    return this.autoStart !== false;
  },

  // 每次都告诉后端：启动时按存下的值重写开机启动项，挪过位置的程序也就跟着改对了。
  setAutoStart(enabled) {
    const v = Boolean(enabled);
    if (v !== this.autoStart) {
      this.autoStart = v;
      this._saveAppSettings();
    }
    return Promise.resolve()
      .then(() => FileBackend._invoke('zq_set_autostart', { enabled: v }))
      .catch((err) => {
        if (!FileBackend.isBridgeUnavailable(err)) Logger.warn('写入开机自启动失败:', err);
      });
  },

  getAutoUpdate() {
    return this.autoUpdate !== false;
  },

  setAutoUpdate(enabled) {
    this._changeAppPreference('autoUpdate', Boolean(enabled));
  },

  setHistoryLimit(n) {
    if (!_finite(n)) return;
    const v = _clampTo(Math.floor(n), 3, 128);
    if (v === this.historyManager.maxSteps) return;
    this.historyManager.setMaxSize(v);
    this._persistViewPreference();
  },

  // 改一个应用级偏好：值没变什么也不做；变了写进设置文件，再做各自的后续（重绘、存档等）
  _changeAppPreference(key, value, ...after) {
    if (value === this[key]) return;
    this[key] = value;
    this._saveAppSettings();
    for (const step of after) step.call(this);
  },

  // 跟着存档走的显示偏好变了：写设置文件、排一次自动保存、把新状态告诉界面
  _persistViewPreference() {
    this._saveAppSettings();
    this._doAutoSave();
    this._pushStateSnapshot();
  },

  // 只在桌面程序里有意义的命令：不等结果，失败忽略（浏览器里没有桥）。
  _desktopCall(cmd, args) {
    return Promise.resolve().then(() => FileBackend._invoke(cmd, args)).catch(() => undefined);
  },
};

// ---------------------------------------------------------------------------
// 画布与窗口的显示偏好
// ---------------------------------------------------------------------------

const AppDisplayPreferences = {
  getColors() {
    const vs = this.viewState || {};
    const out = {};
    for (const k of VIEW_COLOR_KEYS) out[k] = vs[k] ?? RENDER_COLOR_DEFAULTS[k];
    return out;
  },

  setColors(colors) {
    if (!_isObj(colors)) return;
    const changes = {};
    for (const k of VIEW_COLOR_KEYS) if (typeof colors[k] === 'string' && colors[k] !== '') changes[k] = colors[k];
    this.updateView(changes);
    if (changes.backgroundColor) this._uiCall('_syncBodyBackground', changes.backgroundColor);
    this._syncSizeConfigToGraph();
    this._saveAppSettings();
    this._doAutoSave();
    this.requestRender();
  },

  setFontSize(size) {
    const n = Math.round(Number(size));
    const v = Number.isFinite(n) ? _clampTo(n, 10, 60) : 14;
    if (this.viewState && this.viewState.fontSize === v) return;
    this.updateView({ fontSize: v });
    this._persistViewPreference();
  },

  toggleSidebar() {
    this.isSidebarOpen = !this.isSidebarOpen;
    this.uiEvents.emit('sidebar:visual', { isOpen: this.isSidebarOpen });
    this._persistViewPreference();
  },

  setAutoSize(enabled) {
    this.autoSizeEnabled = Boolean(enabled);
    this._resizeNodes(false);
  },

  setNodeSize(value) {
    const v = Math.trunc(Number(value));
    if (!Number.isFinite(v) || v < 1) return;
    this.nodeSize = v;
    this._resizeNodes(true);
  },

  // 节点尺寸设置变了：自动尺寸时按连线数重算（immediate 时不做过渡），否则回到默认半径
  _resizeNodes(immediate) {
    this._syncSizeConfigToGraph();
    if (this.autoSizeEnabled) {
      this.graphStore.recalculateRadii();
      if (immediate) this.graphStore.applyRadiiImmediately();
    } else {
      this.graphStore.resetRadiiToDefault();
    }
    this._persistViewPreference();
    this.requestRender();
  },

  setConnectionClickRange(value) {
    const v = _integerIn(value, 1, 60);
    if (v !== null) this._changeAppPreference('connectionClickRange', v, this._persistViewPreference);
  },

  getHoverDelayMs() {
    return this.viewState && _finite(this.viewState.hoverDelayMs) ? this.viewState.hoverDelayMs : 500;
  },

  setHoverDelaySeconds(value) {
    const s = Number(value);
    if (!Number.isFinite(s)) return;
    const ms = Math.round(_clampTo(Math.round(s * 10) / 10, 0.1, 2) * 1000);
    if (ms === this.getHoverDelayMs()) return;
    this.updateView({ hoverDelayMs: ms });
    this._persistViewPreference();
  },

  setZoomCenterMode(mode) {
    const v = mode === 'mouse' ? 'mouse' : 'center';
    if (v === this.zoomCenterMode) return;
    this.zoomCenterMode = v;
    this.updateView({ zoomCenterMode: v });
    this._saveAppSettings();
    this._doAutoSave();
  },

  getMaxZoomScale() {
    return this.maxZoomScale;
  },

  getMinZoomScale() {
    return this.minZoomScale;
  },

  setMaxZoomScale(value) {
    if (!_finite(value)) return;
    const v = _clampTo(value, 3.0, 12.0);
    if (v === this.maxZoomScale) return;
    this.maxZoomScale = v;
    if (this.viewState && this.viewState.scale > v) this._applyZoomClamp(v);
    this._saveAppSettings();
  },

  setMinZoomScale(value) {
    if (!_finite(value)) return;
    const v = _clampTo(value, 0.02, 0.1);
    if (v === this.minZoomScale) return;
    this.minZoomScale = v;
    if (this.viewState && this.viewState.scale < v) this._applyZoomClamp(v);
    this._saveAppSettings();
  },

  // 把缩放改成 target，画布中心处的内容不动。
  _applyZoomClamp(target) {
    const vs = this.viewState;
    if (!vs || !_finite(vs.scale) || vs.scale === target || !(vs.scale > 0)) return;
    const c = this.renderer && this.renderer.canvas;
    const cx = c ? c.width / 2 : 0;
    const cy = c ? c.height / 2 : 0;
    const ratio = target / vs.scale;
    this.updateView({ scale: target, offsetX: cx - (cx - vs.offsetX) * ratio, offsetY: cy - (cy - vs.offsetY) * ratio });
    this.requestRender();
  },

  setTopbarDisplay(patch) {
    if (_isObj(patch) && patch.showHint !== undefined) {
      const v = Boolean(patch.showHint);
      if (v !== this.showHint) {
        this.showHint = v;
        this._saveAppSettings();
      }
    }
    this.uiEvents.emit('topbar:display', { showHint: this.showHint });
  },

  setDefaultColors(colors) {
    if (!Array.isArray(colors) || colors.length === 0) return;
    this.defaultColors = colors.slice();
    this._saveAppSettings();
  },

  setUiLayout(patch) {
    if (!_isObj(patch)) return;
    this.uiLayout = { ...(_isObj(this.uiLayout) ? this.uiLayout : {}), ...patch };
    this._saveAppSettings();
  },

  setMouseScheme(value) {
    this._changeAppPreference('mouseScheme', value === 'extended' ? 'extended' : 'default', this._doAutoSave);
  },

  setBackgroundType(value) {
    this._changeAppPreference('backgroundType', BACKGROUND_TYPES.includes(value) ? value : 'grid', this.requestRender);
  },

  setShowCoordinateSystem(value) {
    this._changeAppPreference('showCoordinateSystem', Boolean(value), this.requestRender);
  },

  setShowNoteHalo(value) {
    this._changeAppPreference('showNoteHalo', Boolean(value), this.requestRender);
  },

  setNodeStyle(value) {
    this._changeAppPreference('nodeStyle', NODE_STYLES.includes(value) ? value : 'cres', this.requestRender);
  },

  setImageLevel(id) {
    this._changeAppPreference('imageLevel', _imageLevelIds().includes(id) ? id : IMAGE_LEVEL_DEFAULT, this._pushStateSnapshot);
  },

  setHoverNoteFontSize(value) {
    this._setNoteFontSize('hoverNoteFontSize', value);
  },

  setNoteEditorFontSize(value) {
    this._setNoteFontSize('noteEditorFontSize', value);
  },

  _setNoteFontSize(field, value) {
    const v = _integerIn(value, 12, 24);
    if (v !== null) this._changeAppPreference(field, v, this._applyNoteFontVars);
  },

  // 悬停提示与笔记窗的字号走页面根元素的样式变量。
  _applyNoteFontVars() {
    if (typeof document === 'undefined' || !document || !document.documentElement) return;
    const style = document.documentElement.style;
    if (!style || typeof style.setProperty !== 'function') return;
    style.setProperty('--hover-note-font-size', `${this.hoverNoteFontSize}px`);
    style.setProperty('--note-editor-font-size', `${this.noteEditorFontSize}px`);
  },

  setQuickDeleteConnection(enabled) {
    this._changeAppPreference('quickDeleteConnectionEnabled', Boolean(enabled), this._doAutoSave);
  },

  // 连线淡出不存：每次启动都是关着的。
  setConnectionFadeEnabled(enabled) {
    const v = Boolean(enabled);
    if (!this.renderer || v === this.renderer.connectionFadeEnabled) return;
    this.renderer.connectionFadeEnabled = v;
    this._saveAppSettings();
    this._doAutoSave();
    this.requestRender();
  },

  setNameDisplayChars(value) {
    const c = _integerIn(value, 0, 50);
    if (c === null || (this.viewState && this.viewState.nameDisplayChars === c)) return;
    this.updateView({ nameDisplayChars: c });
    this._persistViewPreference();
    this.requestRender();
  },
};

// ---------------------------------------------------------------------------
// 应用设置文件 appSettings.json 与密封凭据 secrets.json
// ---------------------------------------------------------------------------

const AppSettingsFile = {
  // 写设置：立刻返回；写入在后台一次一个、按先后进行，运行中又要写的在它之后再写一次（用那时的值）。
  // 旧的一次写入因此绝不会在新的之后落盘，新一次删掉的凭据不会被旧的一次写回来。
  _saveAppSettings() {
    if (this._resetting || this.storageManager.isReadOnly) return this._settingsSaving || Promise.resolve();
    this._settingsWanted = true;
    if (!this._settingsSaving) {
      this._settingsSaving = (async () => {
        try {
          while (this._settingsWanted) {
            this._settingsWanted = false;
            await this._writeAppSettingsOnce();
          }
        } finally {
          this._settingsSaving = null;
        }
      })();
    }
    return this._settingsSaving;
  },

  // 一次写入：凭据拆出来密封进 secrets.json（先写它，再写设置文件，任何时刻总有一个文件持有凭据）；
  // 没有凭据时写设置文件并删掉 secrets.json。凭据从不以明文落盘。从不抛错。
  async _writeAppSettingsOnce() {
    const sm = this.storageManager;
    let settings;
    try {
      settings = this._buildAppSettings();
    } catch (err) {
      Logger.warn('[设置] 组装应用设置失败:', err);
      return;
    }
    const secrets = splitAppSecrets(settings);
    if (Object.keys(secrets).length === 0) {
      try {
        await sm.saveRaw('appSettings', JSON.stringify(settings));
      } catch (err) {
        Logger.warn('保存应用设置失败:', err);
      }
      // 设置文件读不出来时 secrets.json 里还封着原来的凭据：这次运行不删它
      if (this._keepSecretsFile) return;
      try {
        await sm.removeRaw('secrets');
      } catch (err) {
        Logger.warn('[凭据] 删除 secrets.json 失败:', err);
      }
      return;
    }
    settings.secretsEnc = true;
    try {
      const sealed = await FileBackend._invoke('zq_secret_seal', { plain: JSON.stringify(secrets) });
      if (typeof sealed !== 'string' || sealed === '') throw new Error('密封结果为空');
      await sm.saveRaw('secrets', sealed);
      await sm.saveRaw('appSettings', JSON.stringify(settings));
    } catch (err) {
      Logger.warn('[凭据] 凭据加密保存失败，本次不保存凭据:', err);
      try {
        await sm.saveRaw('appSettings', JSON.stringify(settings));
      } catch (err2) {
        Logger.warn('保存应用设置失败:', err2);
      }
    }
  },

  // 设置文件的对象，键按固定顺序；没有值的键不写。两棵配置子树是深拷贝，内存里的凭据不受影响。
  _buildAppSettings() {
    const vs = this.viewState || {};
    const view = (k, dflt) => (vs[k] !== undefined ? vs[k] : dflt);
    const s = {
      fontColor: view('fontColor', RENDER_COLOR_DEFAULTS.fontColor),
      fontSize: view('fontSize', 14),
    };
    for (const k of VIEW_COLOR_KEYS) if (k !== 'fontColor') s[k] = view(k, RENDER_COLOR_DEFAULTS[k]);
    Object.assign(s, {
      autoSizeEnabled: this.autoSizeEnabled,
      nodeSize: this.nodeSize,
      connectionClickRange: this.connectionClickRange,
      zoomCenterMode: this.zoomCenterMode,
      quickDeleteConnectionEnabled: this.quickDeleteConnectionEnabled,
      nameDisplayChars: view('nameDisplayChars', 0),
      isSidebarOpen: this.isSidebarOpen,
      historyLimit: this.historyManager.maxSteps,
      hoverDelayMs: view('hoverDelayMs', 500),
      showHint: this.showHint,
      defaultExportDir: this.getDefaultExportDir(),
      maxZoomScale: this.maxZoomScale,
      minZoomScale: this.minZoomScale,
    });
    const shortcuts = this._exportShortcuts();
    if (shortcuts) s.shortcuts = shortcuts;
    if (Array.isArray(this.defaultColors) && this.defaultColors.length > 0) s.defaultColors = this.defaultColors.slice();
    if (_isObj(this.uiLayout)) s.uiLayout = this.uiLayout;
    s.closeToTray = this.closeToTray;
    if (this.closeToTrayAsked) s.closeToTrayAsked = true;
    Object.assign(s, {
      autoStart: this.autoStart,
      mouseScheme: this.mouseScheme,
      backgroundType: this.backgroundType,
      showCoordinateSystem: this.showCoordinateSystem,
      showNoteHalo: this.showNoteHalo,
      imageLevel: this.imageLevel,
      nodeStyle: this.nodeStyle,
      quickCaptureShowLogo: this.quickCaptureShowLogo,
      autoUpdate: this.autoUpdate,
      feedbackCount: this.feedbackCount,
      feedbackAnchor: this.feedbackAnchor,
      quickCaptureHistory: this._quickCaptureHistory,
    });
    for (const root of SECRET_ROOTS) {
      if (this[root] === null || this[root] === undefined) continue;
      const copy = _jsonCopy(this[root]);
      if (copy === undefined) throw new Error(`${root} 无法序列化`);
      s[root] = copy;
    }
    s.backupSizeThreshold = this.backupSizeThreshold;
    s.hoverNoteFontSize = this.hoverNoteFontSize;
    s.noteEditorFontSize = this.noteEditorFontSize;
    if (this.x11NoticeVersion) s.x11NoticeVersion = this.x11NoticeVersion;
    return s;
  },

  _hasCredentialsInMemory() {
    return hasAppSecrets(this);
  },

  // 启动时读设置：旧的本地存储项，然后设置文件（先解封凭据），再补读更旧的项，最后全部生效。
  // 读坏了的设置文件先原样另存、告诉用户（DamagedStores），读得出的键照用并马上写回；这次运行不删
  // secrets.json（里面还封着原来的凭据）。
  async _loadAppSettings() {
    const view = {};
    this._readLegacySettingItems(view);
    const read = await this.storageManager.openStore('appSettings', '应用设置', appSettingsShape);
    const file = read.value;
    // 读坏了的设置文件（已另存）用读得出的键马上重写一次
    let rewrite = Boolean(read.problem);
    if (read.problem) {
      Logger.warn('加载应用设置失败:', read.problem);
      this._keepSecretsFile = true;
    }
    if (file) {
      const plainKind = file.secretsEnc !== true;
      if (!plainKind) await this._fillSecretsInto(file);
      if (this._applySettingsFile(file, view)) rewrite = true;
      // 旧版本把凭据明文写在设置文件里：写一次，凭据就搬进 secrets.json
      if (plainKind && this._hasCredentialsInMemory()) rewrite = true;
    }
    this._readLaterLegacyItems(file, view);
    this.updateView(view);
    if (view.backgroundColor) this._uiCall('_syncBodyBackground', view.backgroundColor);
    this._syncSizeConfigToGraph();
    this.applyAllSettings();
    this._applyNoteFontVars();
    if (Array.isArray(this.defaultColors) && this.defaultColors.length > 0) this.uiEvents.emit('colors:defaults', this.defaultColors.slice());
    if (_isObj(this.uiLayout)) this.uiEvents.emit('ui:layout', { ...this.uiLayout });
    if (rewrite) this._saveAppSettings();
  },

  // secrets.json 解封后按路径填回 settings；读不到、解不开时凭据按未配置处理。
  async _fillSecretsInto(settings) {
    let sealed = null;
    try {
      sealed = await this.storageManager.loadRaw('secrets');
    } catch (err) {
      Logger.warn('[凭据] 读取 secrets.json 失败，按未配置处理:', err);
      return;
    }
    if (typeof sealed !== 'string' || sealed === '') {
      Logger.warn('[凭据] appSettings 标记已加密，但 secrets.json 不存在 —— 凭据需重填');
      return;
    }
    try {
      const plain = await FileBackend._invoke('zq_secret_unseal', { sealed });
      const map = JSON.parse(plain);
      if (!_isObj(map)) throw new Error('凭据表不是对象');
      applyAppSecrets(settings, map);
    } catch (err) {
      Logger.warn('[凭据] 解密失败（换机/换用户/密文损坏），按未配置处理:', err);
      // 密文留着：找回密钥文件后还能打开；这次运行写设置时不删它
      this._keepSecretsFile = true;
      DamagedStores.report(`已保存的凭据（secrets.json）无法解密（${ErrorLog._format([err])}），其余设置照常可用；` +
        '请重新登录账户、重新填写翻译服务的密钥');
    }
  },

  // 设置文件的各键按规则读进控制器与视图；缺的键保留当前值。返回是否需要再写一次文件。
  _applySettingsFile(s, view) {
    let rewrite = false;
    const has = (k) => _present(s[k]);
    for (const k of VIEW_COLOR_KEYS) if (typeof s[k] === 'string' && s[k] !== '') view[k] = s[k];
    if (_finite(s.fontSize)) view.fontSize = s.fontSize;
    if (typeof s.autoSizeEnabled === 'boolean') this.autoSizeEnabled = s.autoSizeEnabled;
    if (_finite(s.nodeSize) && s.nodeSize > 0) this.nodeSize = s.nodeSize;
    else if (!has('nodeSize') && _finite(s.initialNodeSize) && s.initialNodeSize > 0) this.nodeSize = s.initialNodeSize;
    if (s.zoomCenterMode === 'mouse' || s.zoomCenterMode === 'center') {
      this.zoomCenterMode = s.zoomCenterMode;
      view.zoomCenterMode = s.zoomCenterMode;
    }
    if (_finite(s.nameDisplayChars)) view.nameDisplayChars = _clampTo(Math.floor(s.nameDisplayChars), 0, 50);
    if (typeof s.isSidebarOpen === 'boolean') this.isSidebarOpen = s.isSidebarOpen;
    if (has('historyLimit')) this.historyManager.setMaxSize(Number(s.historyLimit));
    for (const k of BOOL_SETTING_KEYS) if (has(k)) this[k] = Boolean(s[k]);
    if (typeof s.defaultExportDir === 'string') this.defaultExportDir = s.defaultExportDir.trim();
    if (_finite(s.maxZoomScale)) this.maxZoomScale = _clampTo(s.maxZoomScale, 3.0, 12.0);
    if (_finite(s.minZoomScale)) this.minZoomScale = _clampTo(s.minZoomScale, 0.02, 0.1);
    if (has('shortcuts')) this._importShortcuts(s.shortcuts);
    if (Array.isArray(s.defaultColors) && s.defaultColors.length > 0) this.defaultColors = s.defaultColors.slice();
    if (_isObj(s.uiLayout)) this.uiLayout = { ...s.uiLayout };
    if (has('mouseScheme')) this.mouseScheme = s.mouseScheme === 'extended' ? 'extended' : 'default';
    if (has('backgroundType')) this.backgroundType = BACKGROUND_TYPES.includes(s.backgroundType) ? s.backgroundType : 'grid';
    if (has('imageLevel')) this.imageLevel = _imageLevelIds().includes(s.imageLevel) ? s.imageLevel : IMAGE_LEVEL_DEFAULT;
    if (has('nodeStyle')) this.nodeStyle = NODE_STYLES.includes(s.nodeStyle) ? s.nodeStyle : 'cres';
    if (has('feedbackCount')) {
      const n = _finite(s.feedbackCount) ? Math.floor(s.feedbackCount) : 0;
      this.feedbackCount = n === 1 || n === 2 ? n : 0;
    }
    if (_finite(s.feedbackAnchor) && s.feedbackAnchor > 0) this.feedbackAnchor = Math.floor(s.feedbackAnchor);
    if (Array.isArray(s.quickCaptureHistory)) {
      this._quickCaptureHistory = s.quickCaptureHistory
        .filter((e) => _isObj(e) && typeof e.name === 'string')
        .slice(0, 10)
        .map((e) => ({ id: _present(e.id) ? e.id : null, name: e.name, note: typeof e.note === 'string' ? e.note : '' }));
    }
    if (_isObj(s.translateConfig) && Array.isArray(s.translateConfig.engines)) {
      this.translateConfig = migrateTranslateConfig(s.translateConfig, this._localTranslateEnabled());
    }
    if (_isObj(s.backendConfig)) {
      // 没有有效账户（令牌解不开、缺字段、已退出登录）时整份账户配置作废，上次同步时间也不要了
      const bc = s.backendConfig;
      const account = this._cleanAccount(bc.account);
      this.backendConfig = account ? { account, lastSyncAt: _syncTime(bc.lastSyncAt) } : null;
      if (Object.prototype.hasOwnProperty.call(bc, 'baseUrl')) rewrite = true;
    }
    if (_finite(s.backupSizeThreshold)) this.backupSizeThreshold = _clampTo(Math.floor(s.backupSizeThreshold), 0, 100);
    if (_finite(s.hoverNoteFontSize)) this.hoverNoteFontSize = Math.round(_clampTo(s.hoverNoteFontSize, 12, 24));
    if (_finite(s.noteEditorFontSize)) this.noteEditorFontSize = Math.round(_clampTo(s.noteEditorFontSize, 12, 24));
    if (typeof s.x11NoticeVersion === 'string') this.x11NoticeVersion = s.x11NoticeVersion;
    return rewrite;
  },

  // 本地离线翻译引擎是否开着（翻译子系统说了算；这一版关着）。
  _localTranslateEnabled() {
    try {
      const t = typeof window !== 'undefined' && window ? window.Translator : undefined;
      return Boolean(t && typeof t.isLocalEnabled === 'function' && t.isLocalEnabled());
    } catch (_) {
      return false;
    }
  },

  // 云端账户的配置：{account（未登录为 null）, lastSyncAt} 的拷贝（账户拷一层）。还没写过时是未登录、从未同步，
  // 第一次 setBackendConfig 才建出这份记录。
  getBackendConfig() {
    const bc = _isObj(this.backendConfig) ? this.backendConfig : {};
    return { account: _isObj(bc.account) ? { ...bc.account } : null, lastSyncAt: _syncTime(bc.lastSyncAt) };
  },

  // 账户配置的唯一写入口：浅合并；带了 account（null 也算）就清洗它；lastSyncAt 取整，不是正数就是 0。
  // 写设置（令牌密封进 secrets.json，退出登录时 secrets.json 随最后一个凭据删掉），把令牌交给云端客户端，
  // 再广播 settings:changed。广播里的账户不带令牌：每个听众（和它们的日志）都看得到这份值。返回拷贝。
  setBackendConfig(partial) {
    const next = this.getBackendConfig();
    if (_isObj(partial)) {
      if (Object.prototype.hasOwnProperty.call(partial, 'account')) next.account = this._cleanAccount(partial.account);
      if (Object.prototype.hasOwnProperty.call(partial, 'lastSyncAt')) next.lastSyncAt = _syncTime(partial.lastSyncAt);
    }
    this.backendConfig = next;
    this._saveAppSettings();
    this._quietly('_configureCloudClient');
    const shown = this.getBackendConfig();
    if (shown.account) delete shown.account.token;
    this.uiEvents.emit('settings:changed', { key: 'backendConfig', value: shown });
    return this.getBackendConfig();
  },

  // 排着的设置写入全部落盘后兑现（测试与退出前用）。
  whenSettingsSaved() {
    return this._settingsSaving || Promise.resolve();
  },

  // 账户记录：uid、token、email 去掉首尾空白后都非空才算数；phone 不是文本就是 null，nickname 不是文本就是空文本。
  _cleanAccount(account) {
    if (!_isObj(account)) return null;
    const text = (v) => (typeof v === 'string' ? v.trim() : '');
    const uid = text(account.uid);
    const token = text(account.token);
    const email = text(account.email);
    if (!uid || !token || !email) return null;
    return { uid, token, email, phone: typeof account.phone === 'string' ? account.phone.trim() : null, nickname: text(account.nickname) };
  },

  _legacyItem(name) {
    try {
      return this.storageManager.getLegacy(name);
    } catch (_) {
      return null;
    }
  },

  _legacyJson(name) {
    const raw = this._legacyItem(name);
    if (typeof raw !== 'string' || raw === '') return undefined;
    try {
      return JSON.parse(raw);
    } catch (_) {
      return undefined;
    }
  },

  // 设置文件之前读的旧本地存储项（从不删除；文件里有的键以文件为准）。
  _readLegacySettingItems(view) {
    const colors = this._legacyJson('kestovaColors');
    if (_isObj(colors)) {
      for (const k of ['backgroundColor', 'nodeColor', 'connectionColor', 'selectionColor', 'fontColor']) {
        if (typeof colors[k] === 'string' && colors[k] !== '') view[k] = colors[k];
      }
      if (typeof colors.autoSizeEnabled === 'boolean') this.autoSizeEnabled = colors.autoSizeEnabled;
      if (_finite(colors.baseRadius) && colors.baseRadius > 0) this.nodeSize = colors.baseRadius * 2;
      if (_finite(colors.sizeMultiplier)) this.sizeMultiplier = colors.sizeMultiplier;
      if (_finite(colors.maxRadius)) this.maxRadius = colors.maxRadius;
      if (_finite(colors.animationSpeed)) this.animationSpeed = colors.animationSpeed;
    }
    const fontSize = parseInt(this._legacyItem('kestovaFontSize'), 10);
    if (Number.isFinite(fontSize)) view.fontSize = fontSize;
    const fontColor = this._legacyItem('kestovaFontColor');
    if (typeof fontColor === 'string' && fontColor !== '') view.fontColor = fontColor;
    const sidebar = this._legacyJson('kestovaSidebarSettings');
    if (_isObj(sidebar)) {
      if (typeof sidebar.isOpen === 'boolean') this.isSidebarOpen = sidebar.isOpen;
      if (typeof sidebar.autoSizeEnabled === 'boolean') this.autoSizeEnabled = sidebar.autoSizeEnabled;
    }
    const topbar = this._legacyJson('kestovaTopbarState');
    if (_isObj(topbar)) {
      if (typeof topbar.hint === 'boolean') this.showHint = topbar.hint;
      else if (typeof topbar.hintHidden === 'boolean') this.showHint = !topbar.hintHidden;
    }
  },

  // 设置文件之后读的旧项：文件里没有颜色库、没有界面布局时才用。
  _readLaterLegacyItems(file) {
    if (!(file && Array.isArray(file.defaultColors) && file.defaultColors.length > 0)) {
      const colors = this._legacyJson('kestovaDefaultColors');
      if (Array.isArray(colors) && colors.length > 0) this.defaultColors = colors;
    }
    if (!(file && _isObj(file.uiLayout))) {
      const layout = {};
      const open = this._legacyItem('rightSidebarOpen');
      if (typeof open === 'string') layout.rightSidebarOpen = open === 'true';
      const width = parseInt(this._legacyItem('rightSidebarWidth'), 10);
      if (Number.isFinite(width)) layout.rightSidebarWidth = width;
      const order = this._legacyJson('sidebarOrder');
      if (order !== undefined) layout.sidebarOrder = order;
      if (Object.keys(layout).length > 0) this.uiLayout = layout;
    }
  },
};

// ---------------------------------------------------------------------------
// 关窗偏好、版本与开机自启
// ---------------------------------------------------------------------------

const AppCloseBehavior = {
  getCloseToTray() {
    return this.closeToTray !== false;
  },

  getCloseToTrayAsked() {
    return this.closeToTrayAsked === true;
  },

  // 设置项 closeToTray 的生效：值变了就算用户做过决定；无论变没变都下发给后端
  // （启动时就是靠这一下把存下的偏好交给后端）。
  setCloseToTray(enabled) {
    const v = Boolean(enabled);
    if (v !== this.closeToTray) {
      this.closeToTray = v;
      this.closeToTrayAsked = true;
      this._saveAppSettings();
    }
    return this._pushCloseBehavior();
  },

  setCloseToTrayAsked(asked) {
    const v = Boolean(asked);
    if (v === this.closeToTrayAsked) return this._closePushPromise;
    this.closeToTrayAsked = v;
    this._saveAppSettings();
    return this._pushCloseBehavior();
  },

  _pushCloseBehavior() {
    const p = this._desktopCall('zq_set_close_behavior', {
      closeToTray: Boolean(this.closeToTray), closeToTrayAsked: Boolean(this.closeToTrayAsked),
    });
    this._closePushPromise = p;
    return p;
  },

  // 关窗问题的回答（"tray" 或 "exit"）：决定先落盘，再让后端执行（退出时进程随即结束）。
  async resolveCloseRequest(action) {
    const toTray = action !== 'exit';
    this.setSetting('closeToTray', toTray);
    this.setCloseToTrayAsked(true);
    if (!toTray) {
      try {
        await this._flushPendingSave();
      } catch (err) {
        Logger.warn('[存档] 退出前保存失败:', err);
      }
      try {
        await this._optionalStep('writeBackup');
      } catch (err) {
        Logger.warn('[备份] 退出前写备份失败:', err);
      }
      await this._flushAiStore();
    }
    try {
      if (this._settingsSaving) await this._settingsSaving;
    } catch (_) { /* 设置写入自己记日志 */ }
    try {
      await this._closePushPromise;
    } catch (_) { /* 下发失败不挡回答 */ }
    try {
      await FileBackend._invoke('zq_resolve_close', { action: toTray ? 'tray' : 'exit' });
    } catch (err) {
      Logger.warn('关窗裁决下发失败:', err);
    }
  },

  // 程序版本：缓存里有就用；否则问后端，问到非空的才记下；问不到为"未知"。
  async getAppVersion() {
    if (APP_VERSION !== '未知') return APP_VERSION;
    try {
      const v = await FileBackend._invoke('zq_app_version');
      if (typeof v === 'string' && v !== '') {
        APP_VERSION = v;
        return v;
      }
    } catch (_) { /* 浏览器里没有桥 */ }
    return '未知';
  },
};

Object.assign(AppController.prototype, AppSettingsFacade, AppDisplayPreferences, AppSettingsFile, AppCloseBehavior);

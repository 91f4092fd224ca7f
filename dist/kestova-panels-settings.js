// 系统设置面板：面板本身、关于组、组件组与快捷键设置（混入 UIManager 原型）。
// 依赖 kestova-ui.js。
'use strict';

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

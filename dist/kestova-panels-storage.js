// 设置面板的存储组：诊断小节、存档列表、数据位置、导入导出与备份（混入 UIManager 原型）。
// 依赖 kestova-ui.js。
'use strict';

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

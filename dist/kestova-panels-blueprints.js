// 蓝图的界面：库面板、保存为蓝图、蓝图详情与编辑模式的界面一半（混入 UIManager 原型）。
// 依赖 kestova-ui.js、graph-viewer.js 与 blueprint.js。
'use strict';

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

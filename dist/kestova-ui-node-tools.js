// 节点工具：节点选项卡、连线选项卡、中键菜单、颜色面板与颜色设置、视角目标条、查询下拉（混入 UIManager 原型）。
// 依赖 kestova-ui.js。
'use strict';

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

// 快捷键：画布动作的键位表 ShortcutManager 与全局热键（混入控制器原型）。
// 依赖 kestova-core.js 一组与 kestova-app.js。
'use strict';

// ---------------------------------------------------------------------------
// 快捷键：画布动作的键位表（ShortcutManager）与八个全局热键的键位。
// 键位 {type: 'keyboard', key: 小写键名, modifiers: {ctrl, shift, alt, meta}}；没有键时为 null。
// 全局动作与画布动作在同一张表里（一起保存、一起查冲突、一起恢复默认），但从不匹配页面的按键：
// 全局热键由后端注册（_applyGlobalShortcuts 把它们交给 zq_apply_global_shortcuts）。
// ---------------------------------------------------------------------------

// "ctrl+shift+c" → 键位；最后一段是键（"+" 键本身不出现在这些表里）
function _kb(text) {
  const parts = String(text).split('+');
  const key = parts.pop();
  const mods = new Set(parts);
  return { type: 'keyboard', key, modifiers: { ctrl: mods.has('ctrl'), shift: mods.has('shift'), alt: mods.has('alt'), meta: mods.has('meta') } };
}

const _kbTable = (rows) => Object.freeze(rows.map(([id, text]) => Object.freeze([id, Object.freeze(_kb(text))])));

// 画布动作的出厂键位，按键位表自己的顺序（匹配按键时同一组合靠前的先得）
const DEFAULT_SHORTCUTS = _kbTable([
  ['deleteSelected', 'x'], ['toggleDrag', 'g'], ['rotate', 'r'], ['scale', 's'], ['batchColor', 'c'],
  ['copySelected', 'ctrl+c'], ['pasteClipboard', 'ctrl+v'], ['copyNote', 'shift+c'], ['pasteNote', 'shift+v'],
  ['copyNodeContent', 'ctrl+shift+c'], ['toggleQuery', 'ctrl+f'], ['undo', 'ctrl+z'], ['redo', 'ctrl+y'], ['save', 'ctrl+s'],
  ...'1234567890'.split('').map((d) => [`moveTarget${d}`, d]),
  ['arrangeColumns', 'y'], ['selectColumn', 'shift+y'], ['alignColumn', 'alt+y'], ['arrangeRows', 'ctrl+x'],
  ['selectRow', 'shift+x'], ['alignRow', 'alt+x'], ['arrangeSelected', 'u'], ['arrangeAll', 'ctrl+shift+u'],
  ['openNote', 'b'], ['openOptions', 'f'], ['focusSelectedCenter', '.'], ['selectAllConnected', 'l'],
  ['selectLayerAdd', 'ctrl+l'], ['connectSelectedInOrder', 'ctrl+j'], ['openRename', 'n'], ['batchConnect', 'j'],
  ['batchDisconnect', 'alt+j'], ['generateProgramSummary', 'shift+e'], ['exportNodeFiles', 'e'], ['togglePin', 'p'],
  ['unpin', 'alt+p'], ['mergeNodes', 'm'], ['unmergeFull', 'ctrl+m'], ['toggleImageHidden', 'h'],
  ['toggleImageVisible', 'alt+h'], ['imageViewerNext', 'arrowright'], ['imageViewerPrev', 'arrowleft'],
  ['translate', 't'], ['translateAndReplace', 'alt+t'], ['selectAllNodes', 'ctrl+a'], ['openSettings', 'tab'],
  ['openBlueprintSave', 'ctrl+shift+e'],
]);

// 快捷键设置与一览里列出的行（标签），按这个顺序；拖出那一行是 G 连按两下
const SHORTCUT_ACTIONS = Object.freeze([
  ['deleteSelected', '删除选中'], ['toggleDrag', '拖动选中'], ['rotate', '旋转结构'], ['scale', '缩放结构'],
  ['batchColor', '节点改色'], ['openRename', '节点重命名（选中项节点）'], ['openNote', '打开备注（选中项）'],
  ['openOptions', '打开选项面板（选中项）'], ['focusSelectedCenter', '视角回归至选中项（小键盘）'], ['toggleQuery', '节点查询'],
  ['copySelected', '复制选中'], ['pasteClipboard', '粘贴节点 / 内容'], ['copyNote', '复制备注'], ['pasteNote', '粘贴备注到节点'],
  ['copyNodeContent', '组装复制节点内容'], ['undo', '撤销'], ['redo', '重做'], ['save', '保存'], ['arrangeColumns', '整理为列'],
  ['selectColumn', '选中列'], ['alignColumn', 'X轴静止列对齐'], ['arrangeRows', '整理为行'], ['selectRow', '选中行'],
  ['alignRow', 'Y轴静止行对齐'], ['arrangeSelected', '力导向整理选中节点'], ['arrangeAll', '整理全部节点'],
  ['selectAllConnected', '选择相连节点'], ['selectLayerAdd', '逐层加选节点'], ['batchConnect', '所有节点与选中项建立连线'],
  ['batchDisconnect', '断开所有选中节点连线'], ['connectSelectedInOrder', '按选中顺序连接节点'],
  ['generateProgramSummary', '程序汇总节点内容'], ['exportNodeFiles', '导出节点为文件'], ['toggleDrag', '拖出节点为文件', true],
  ['togglePin', '钉固节点'], ['unpin', '取消钉固'], ['mergeNodes', '合并节点'], ['unmergeFull', '完全展开'],
  ['toggleImageHidden', '隐藏图片'], ['toggleImageVisible', '显示图片'], ['imageViewerNext', '查看窗 · 下一张图'],
  ['imageViewerPrev', '查看窗 · 上一张图'], ['translate', '翻译选中'], ['translateAndReplace', '翻译并替换选中内容'],
  ['selectAllNodes', '全选所有节点'], ['openSettings', '打开系统设置面板'], ['openBlueprintSave', '保存选中内容为蓝图'],
].map(([id, label, double]) => Object.freeze({ id, label, double: Boolean(double) })));

// 数字键永远移动视角；临时展开只在中键菜单里用（键位永远"未设置"）
const LOCKED_SHORTCUT_IDS = Object.freeze([...'1234567890'.split('').map((d) => `moveTarget${d}`), 'unmergeTemp']);

// 编辑蓝图时不理会的动作
const EDITOR_BLOCKED_ACTIONS = Object.freeze(['openBlueprintSave']);

// 早先的出厂键位：存下的值等于其中之一就当作没改过，换成现在的出厂键位
const LEGACY_DEFAULT_SHORTCUTS = Object.freeze({
  selectLayerAdd: ['shift+l'], arrangeColumns: ['u'], selectColumn: ['y', 'ctrl+y'], toggleQuery: ['q'],
  connectSelectedInOrder: ['j'], batchConnect: ['ctrl+j'], openOptions: ['e'], exportNodeFiles: ['m'],
  generateProgramSummary: ['ctrl+u'], copyNote: ['ctrl+shift+c'], pasteNote: ['ctrl+shift+v'], translateAndReplace: ['alt+shift+t'],
});

// 八个全局热键：设置对话框与一览里的顺序、标签与出厂键位
const GLOBAL_SHORTCUT_DEFS = Object.freeze([
  ['globalQuickCapture', '快捷记录（呼出小窗）', 'alt+m'],
  ['globalFullScreenShot', '框选截屏（可进画布）', 'alt+,'],
  ['globalOcrCapture', 'OCR 字符提取', 'alt+.'],
  ['globalQuickTranslateSel', '快捷翻译选中文本', 'ctrl+/'],
  ['globalQuickTranslateEmpty', '打开快捷翻译窗口', 'ctrl+shift+/'],
  ['globalTranslateReplace', '翻译并替换选中文本', 'ctrl+;'],
  ['globalQuickTranslateShot', 'OCR 识别翻译', "ctrl+'"],
  ['realtime-translate', '屏幕实时翻译', "ctrl+shift+'"],
].map(([id, label, text]) => Object.freeze({ id, label, shortcut: Object.freeze(_kb(text)) })));

const GLOBAL_SHORTCUT_LEGACY_DEFAULTS = Object.freeze({
  globalOcrCapture: ['ctrl+.'], globalQuickTranslateShot: ['ctrl+;'], globalTranslateReplace: ["ctrl+'"],
});

const ARROW_KEY_TEXT = Object.freeze({ arrowleft: '←', arrowright: '→', arrowup: '↑', arrowdown: '↓' });

const _copyShortcut = (s) => (s ? { type: 'keyboard', key: s.key, modifiers: { ...s.modifiers } } : null);

// 四个修饰键化成布尔值
function _modifierFlags(m) {
  const src = m && typeof m === 'object' ? m : {};
  return { ctrl: Boolean(src.ctrl), shift: Boolean(src.shift), alt: Boolean(src.alt), meta: Boolean(src.meta) };
}

const _sameCombo = (a, b) => Boolean(a && b) && a.key === b.key && a.modifiers.ctrl === b.modifiers.ctrl &&
  a.modifiers.shift === b.modifiers.shift && a.modifiers.alt === b.modifiers.alt && a.modifiers.meta === b.modifiers.meta;

// 修饰键在前（按 order 给的名字），键在最后，以 "+" 相连
function _comboParts(shortcut, names) {
  const m = _modifierFlags(shortcut.modifiers);
  return ['ctrl', 'shift', 'alt', 'meta'].filter((k) => m[k]).map((k) => names[k]);
}

// 键位的显示文字："未设置"，或 Ctrl / Shift / Alt / Meta 与键以 "+" 相连
function formatShortcut(shortcut) {
  if (!shortcut || !shortcut.key) return '未设置';
  const k = String(shortcut.key);
  let text;
  if (k === ' ') text = 'Space';
  else if (Array.from(k).length === 1) text = k.toUpperCase();
  else if (k === 'tab') text = 'Tab';
  else if (/^f\d{1,2}$/.test(k)) text = k.toUpperCase();
  else if (ARROW_KEY_TEXT[k]) text = ARROW_KEY_TEXT[k];
  else text = k;
  return [..._comboParts(shortcut, { ctrl: 'Ctrl', shift: 'Shift', alt: 'Alt', meta: 'Meta' }), text].join('+');
}

// 交给后端注册的加速键文字：Ctrl / Shift / Alt / Super 与键；没有键时为空文本
function formatAccelerator(shortcut) {
  if (!shortcut || !shortcut.key) return '';
  const k = String(shortcut.key);
  const chars = Array.from(k);
  let text;
  if (k === ' ') text = 'Space';
  else if (chars.length === 1) text = k.toUpperCase();
  else text = chars[0].toUpperCase() + chars.slice(1).join('');
  return [..._comboParts(shortcut, { ctrl: 'Ctrl', shift: 'Shift', alt: 'Alt', meta: 'Super' }), text].join('+');
}

class ShortcutManager {
  constructor() {
    this._globalIds = new Set(GLOBAL_SHORTCUT_DEFS.map((d) => d.id));
    this._inAppDefaults = new Map(DEFAULT_SHORTCUTS);
    this._globalDefaults = new Map(GLOBAL_SHORTCUT_DEFS.map((d) => [d.id, d.shortcut]));
    this._locked = new Set(LOCKED_SHORTCUT_IDS);
    this.shortcuts = {};
    this.resetAll();
  }

  isGlobal(actionId) {
    return this._globalIds.has(actionId);
  }

  _has(actionId) {
    return typeof actionId === 'string' && Object.prototype.hasOwnProperty.call(this.shortcuts, actionId);
  }

  _defaultOf(actionId) {
    return _copyShortcut(this._inAppDefaults.get(actionId) || this._globalDefaults.get(actionId) || null);
  }

  get(actionId) {
    return this._has(actionId) ? _copyShortcut(this.shortcuts[actionId]) : null;
  }

  getAll() {
    return this.shortcuts;
  }

  set(actionId, shortcut) {
    if (this._locked.has(actionId)) return { ok: false, reason: 'locked' };
    if (!shortcut || typeof shortcut.key !== 'string' || shortcut.key === '') return { ok: false, reason: 'invalid' };
    if (!this._has(actionId)) return { ok: false, reason: 'unknown' };
    const key = shortcut.key.toLowerCase();
    if (key === 'enter' || key === 'escape') return { ok: false, reason: 'reserved' };
    const next = { type: 'keyboard', key, modifiers: _modifierFlags(shortcut.modifiers) };
    const m = next.modifiers;
    if (this.isGlobal(actionId) && !m.ctrl && !m.shift && !m.alt && !m.meta) return { ok: false, reason: 'need-modifier' };
    for (const id of Object.keys(this.shortcuts)) {
      if (id !== actionId && _sameCombo(this.shortcuts[id], next)) return { ok: false, reason: 'conflict', actionId: id };
    }
    this.shortcuts[actionId] = next;
    return { ok: true };
  }

  reset(actionId) {
    if (this._has(actionId)) this.shortcuts[actionId] = this._defaultOf(actionId);
  }

  resetAll() {
    const map = {};
    for (const [id, s] of DEFAULT_SHORTCUTS) map[id] = _copyShortcut(s);
    for (const def of GLOBAL_SHORTCUT_DEFS) map[def.id] = _copyShortcut(def.shortcut);
    this.shortcuts = map;
  }

  // 并入存下的键位表：只看本表有的动作 id（存档里的 "__proto__"、"toString" 之类不起作用），
  // 锁定的、不是对象或没有键的、Enter 与 Esc 都跳过；等于早先出厂键位的换成现在的出厂键位。
  // 导入的值不查冲突、不查修饰键。
  importMap(map) {
    if (!map || typeof map !== 'object' || Array.isArray(map)) return;
    for (const id of Object.keys(this.shortcuts)) {
      if (this._locked.has(id) || !Object.prototype.hasOwnProperty.call(map, id)) continue;
      const v = map[id];
      if (!v || typeof v !== 'object' || typeof v.key !== 'string' || v.key === '') continue;
      const key = v.key.toLowerCase();
      if (key === 'enter' || key === 'escape') continue;
      const value = { type: 'keyboard', key, modifiers: _modifierFlags(v.modifiers) };
      const legacy = (this.isGlobal(id) ? GLOBAL_SHORTCUT_LEGACY_DEFAULTS[id] : LEGACY_DEFAULT_SHORTCUTS[id]) || [];
      this.shortcuts[id] = legacy.some((text) => _sameCombo(_kb(text), value)) ? this._defaultOf(id) : value;
    }
  }

  exportMap() {
    const out = {};
    for (const id of Object.keys(this.shortcuts)) out[id] = _copyShortcut(this.shortcuts[id]);
    return out;
  }

  // 按键对应的画布动作：键（小写）与四个修饰键都相同、表里靠前的那个；全局动作与无键的动作不参与
  getActionIdFromKeyboardEvent(event) {
    const e = event || {};
    if (typeof e.key !== 'string' || e.key === '') return null;
    const pressed = {
      key: e.key.toLowerCase(),
      modifiers: { ctrl: Boolean(e.ctrlKey), shift: Boolean(e.shiftKey), alt: Boolean(e.altKey), meta: Boolean(e.metaKey) },
    };
    for (const id of Object.keys(this.shortcuts)) {
      if (!this._globalIds.has(id) && _sameCombo(this.shortcuts[id], pressed)) return id;
    }
    return null;
  }
}

// 控制器上的键位操作：改键、恢复默认、把全局热键交给后端
const AppShortcuts = {
  getAllShortcuts() {
    return this.shortcutManager.exportMap();
  },

  setShortcut(actionId, key, modifiers) {
    const r = this.shortcutManager.set(actionId, { type: 'keyboard', key, modifiers });
    if (r.ok) this._shortcutsChanged();
    return r;
  },

  resetAllShortcuts() {
    this.shortcutManager.resetAll();
    this._shortcutsChanged();
    return { ok: true };
  },

  // 键位表变了：设置文件与存档都带着它，界面刷新，全局热键重新注册
  _shortcutsChanged() {
    this._saveAppSettings();
    this._doAutoSave();
    this.uiEvents.emit('shortcuts:changed', { list: this.getAllShortcuts() });
    this._applyGlobalShortcuts();
  },

  // 把全局动作的当前键位交给后端（它替换全部注册）；注册不上的合成一条提示。
  // 浏览器调试环境里没有后端，调用失败就算了。
  async _applyGlobalShortcuts() {
    const map = {};
    for (const def of GLOBAL_SHORTCUT_DEFS) {
      const s = this.shortcutManager.get(def.id);
      if (s && s.key) map[def.id] = formatAccelerator(s);
    }
    let failures;
    try {
      failures = await FileBackend._invoke('zq_apply_global_shortcuts', { map });
    } catch (_) {
      return;
    }
    if (!Array.isArray(failures) || failures.length === 0) return;
    const labelOf = (id) => (GLOBAL_SHORTCUT_DEFS.find((d) => d.id === id) || { label: id }).label;
    const text = failures.map((f) => `${labelOf(f && f.actionId)}（${f && f.key}）`).join('、');
    this._notify(`全局快捷键注册失败（可能被其它程序占用）：${text}`, { duration: 6000 });
  },

  // 录入快捷键时暂停全局热键：不然按下的组合被热键截走，页面收不到。答复是否办到了。
  pauseGlobalShortcuts(paused) {
    return Promise.resolve()
      .then(() => FileBackend._invoke('zq_pause_global_shortcuts', { paused: Boolean(paused) }))
      .then(() => true, () => false);
  },
};

Object.assign(AppController.prototype, AppShortcuts);

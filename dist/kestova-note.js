// 笔记窗：主窗口页面里浮动的备注编辑窗，每个节点一个，可以同时开很多个。
// 每个窗口有自己的 CodeMirror 6 编辑器和它自己的撤销历史；停止输入 600 ms 后、以及关窗时把文字交给
// 控制器（commitNoteLive / commitNote），自己从不改图。它还能预览 Markdown（marked 解析、原始 HTML 转义、
// DOMPurify 清洗；链接只留 http/https，图片只显示替代文字）、查找替换、钉固、全屏（画布区）与覆盖窗口
// （连标题栏一起盖住）。窗口的位置尺寸与模式按节点存进当前存档（setNoteWindowState）。
// 本文件：纯函数（光标映射、查找、替换、去 Markdown、Markdown 检测、预览的 HTML、默认尺寸、存档记录里的模式）、
// 编辑器模块的加载（_loadCM6）、NoteWindow 类，以及装到 UIManager.prototype 上的笔记窗管理方法
// （打开、关闭、层叠、点外面关闭、视口收拢、旧位置迁移、撤销后的刷新），看图窗也用其中的层叠与浮窗拖动。
'use strict';

const NOTE_COMMIT_DELAY_MS = 600;
const NOTE_CLAMP_DELAY_MS = 150;
const NOTE_JUST_OPENED_MS = 100;
const NOTE_Z_BASE = 1500;
const NOTE_Z_MAX = 1590;
const NOTE_MIN_W = 420;
const NOTE_MIN_H = 300;
const NOTE_FALLBACK_RECT = Object.freeze({ left: 120, top: 100, width: 600, height: 400 });
const NOTE_LEGACY_STATE_KEY = 'kestova:noteWindowState';
const NOTE_EDITOR_LOAD_FAILED = '备注编辑器组件加载失败';
const NOTE_PLACEHOLDER = '在此输入备注内容...';
const NOTE_TITLE_PREFIX = '📝 ';
const NOTE_FORMAT_MARKS = Object.freeze({
  bold: ['**', '**'], italic: ['*', '*'], heading: ['# ', ''], list: ['- ', ''],
});
const NOTE_PIN_TIPS = Object.freeze({ on: '钉固已开启：点击外部不关闭，仅 ✕ 可关', off: '钉固：开启后点击外部不关闭' });
const NOTE_COVER_PIN_TIPS = Object.freeze({ on: '退出置顶小窗：还原软件窗口', off: '置顶小窗：软件置顶并缩成小窗' });
// 点在这些元素里不算"点在笔记窗外面"
const NOTE_OUTSIDE_CLICK_EXEMPT = Object.freeze(['sidebar', 'rightSidebar', 'colorSelection', 'colorPicker', 'queryPanel',
  'aiDevWindow', 'nodeOptions', 'connectionOptions', 'nodeEditor', 'middleMenu', 'shortcutsModal', 'aiSettingsModal',
  'translateModal']);
const FLOAT_RESIZE_DIRS = Object.freeze(['n', 's', 'w', 'e', 'nw', 'ne', 'sw', 'se']);

// ===========================================================================
// 纯函数
// ===========================================================================

// 两段文字的公共前缀长 p 与不和前缀重叠的公共后缀长 s（s ≤ 较短者的长度 − p）
function noteDiffSpan(a, b) {
  const max = Math.min(a.length, b.length);
  let p = 0;
  while (p < max && a.charCodeAt(p) === b.charCodeAt(p)) p++;
  let s = 0;
  while (s < max - p && a.charCodeAt(a.length - 1 - s) === b.charCodeAt(b.length - 1 - s)) s++;
  return { p, s };
}

// 整篇文字换掉之后光标该在哪：公共前缀之前不动，公共后缀之后随长度差平移，落在改动段里的移到前缀末尾。
function mapCursorThroughReplace(oldHead, oldText, newText) {
  const a = String(oldText);
  const b = String(newText);
  const head = Math.max(0, Number(oldHead) || 0);
  if (a === b) return Math.min(head, b.length);
  const { p, s } = noteDiffSpan(a, b);
  if (head <= p) return Math.min(head, b.length);
  if (head >= a.length - s) return Math.max(0, Math.min(b.length, head + (b.length - a.length)));
  return p;
}

// 查找词按字面匹配（正则字符全部转义）的所有位置，从左到右。
function findNoteMatches(text, query, caseSensitive) {
  const q = String(query ?? '');
  if (q === '') return [];
  const re = new RegExp(_escapeRegExp(q), caseSensitive ? 'g' : 'gi');
  const out = [];
  const src = String(text ?? '');
  let m;
  while ((m = re.exec(src)) !== null) {
    out.push({ from: m.index, to: m.index + m[0].length });
    if (m[0].length === 0) re.lastIndex++;
  }
  return out;
}

// 计数栏：空查找词为空串，没有匹配为 "0"，否则 "第几个/总数"；选区非空且恰好从某个匹配开始时是它的序号，否则等于总数。
function noteMatchCountText(query, matches, selFrom, selTo) {
  if (String(query ?? '') === '') return '';
  if (matches.length === 0) return '0';
  let i = matches.length;
  if (selTo > selFrom) {
    const k = matches.findIndex((m) => m.from === selFrom);
    if (k >= 0) i = k + 1;
  }
  return `${i}/${matches.length}`;
}

// 下一个（或上一个）匹配，绕回开头（结尾）；选区本身就是一个匹配时往后从它的末尾找起。
function pickNoteMatch(matches, selFrom, selTo, forward) {
  if (matches.length === 0) return null;
  const isMatch = selTo > selFrom && matches.some((m) => m.from === selFrom && m.to === selTo);
  if (forward) {
    const from = isMatch ? selTo : selFrom;
    return matches.find((m) => m.from >= from) || matches[0];
  }
  for (let i = matches.length - 1; i >= 0; i--) if (matches[i].from < selFrom) return matches[i];
  return matches[matches.length - 1];
}

// 全部替换：替换词按字面插入（"$&" 之类原样留下）。
function replaceNoteMatches(text, query, replacement, caseSensitive) {
  const src = String(text ?? '');
  const matches = findNoteMatches(src, query, caseSensitive);
  if (matches.length === 0) return { text: src, count: 0 };
  const repl = String(replacement ?? '');
  let out = '';
  let last = 0;
  for (const m of matches) {
    out += src.slice(last, m.from) + repl;
    last = m.to;
  }
  return { text: out + src.slice(last), count: matches.length };
}

// "去md"：按固定顺序去掉 Markdown 记号，留下纯文字。
function stripNoteMarkdown(text) {
  let s = String(text ?? '');
  s = s.split('\n').filter((line) => !(/^[|:\- ]*$/.test(line) && line.includes('-') && /[|:\-]/.test(line))).join('\n');
  s = s.split('\n').filter((line) => !/^[| ]*\|[| ]*$/.test(line)).join('\n');
  s = s.replace(/\*\*([^*\n]+?)\*\*/g, '$1');
  s = s.replace(/\*([^*\n]+?)\*/g, '$1');
  s = s.replace(/__([^_\n]+?)__/g, '$1');
  s = s.replace(/^#{1,6} /gm, '');
  s = s.replace(/^> ?/gm, '');
  s = s.replace(/^(\s*)[-*+] /gm, '$1');
  s = s.replace(/^(\s*)\d+\. /gm, '$1');
  s = s.replace(/```[\s\S]*?```\n?/g, '');
  s = s.replace(/`([^`\n]*)`/g, '$1');
  s = s.replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1');
  s = s.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1');
  return s;
}

// 这段文字像不像 Markdown（"转为md" 用）。
function looksLikeMarkdown(text) {
  const s = String(text ?? '');
  if (/^ {0,3}(#{1,6}\s|>|[-*+]\s|\d+\.\s|```)/m.test(s)) return true;
  return /\*\*|__|\[[^\]\n]+\]\([^)\n]+\)|(^|[^*\w])\*[^*\s][^*\n]*\*(?!\*)|(^|\W)_[^_\s][^_\n]*_(?!\w)|`[^`\n]+`/m.test(s);
}

const NOTE_SAFE_LINK = /^https?:\/\//i;

// 预览用的 marked：原始 HTML 原样显示成文字，链接只留 http/https（别的只剩文字），图片只显示替代文字。
function makeNoteMarked(markedLib) {
  if (!markedLib || typeof markedLib.Marked !== 'function') return null;
  return new markedLib.Marked({
    gfm: true,
    renderer: {
      html(token) {
        return _escapeHtml(token.text ?? '');
      },
      link(token) {
        const inner = this.parser.parseInline(token.tokens);
        const href = String(token.href || '').trim();
        if (!NOTE_SAFE_LINK.test(href)) return inner;
        const title = token.title ? ` title="${_escapeHtml(token.title)}"` : '';
        return `<a href="${_escapeHtml(href)}"${title} rel="noopener noreferrer">${inner}</a>`;
      },
      image(token) {
        return `<span class="note-img-alt">${_escapeHtml(token.text || '')}</span>`;
      },
    },
  });
}

// 预览的 HTML：marked 渲染，再经 DOMPurify。缺哪一个都答 null（调用方退回纯文本）。
function renderNotePreviewHtml(text, noteMarked, purify) {
  if (!noteMarked || !purify || typeof purify.sanitize !== 'function' || purify.isSupported === false) return null;
  const html = noteMarked.parse(String(text ?? ''), { async: false });
  return purify.sanitize(html, {
    FORBID_TAGS: ['img', 'picture', 'video', 'audio', 'source', 'iframe', 'object', 'embed', 'style', 'form', 'input',
      'button', 'textarea', 'select', 'svg', 'math', 'link', 'meta', 'base'],
    FORBID_ATTR: ['style', 'srcset', 'background', 'poster'],
    ALLOWED_URI_REGEXP: /^https?:/i,
  });
}

// 笔记窗的默认尺寸（视口宽的 1/3、高的 3/5，不小于 420 × 300）
function noteDefaultSize(vw, vh) {
  return { width: Math.max(NOTE_MIN_W, Math.round((Number(vw) || 0) / 3)), height: Math.max(NOTE_MIN_H, Math.round(((Number(vh) || 0) * 3) / 5)) };
}

// 存档记录里的模式：没有 cover 键的旧记录用 isFullscreen 表示现在的覆盖模式。
function noteModesOf(record) {
  const r = record && typeof record === 'object' ? record : {};
  if (Object.prototype.hasOwnProperty.call(r, 'cover')) return { cover: r.cover === true, full: r.cover !== true && r.isFullscreen === true };
  return { cover: r.isFullscreen === true, full: false };
}

// 一条记录算不算有用（有 left 或正的 width）
function _noteRecordUsable(r) {
  return Boolean(r && typeof r === 'object' && (Object.prototype.hasOwnProperty.call(r, 'left') || Number(r.width) > 0));
}

function _viewportSize() {
  if (typeof window === 'undefined' || !window) return { width: 0, height: 0 };
  return { width: Number(window.innerWidth) || 0, height: Number(window.innerHeight) || 0 };
}

// ===========================================================================
// 编辑器模块：经页面的 import map 载入 CodeMirror 的 state、view、commands 三个包，只载一次。
// ===========================================================================

let _cm6Promise = null;
let _cm6Record = null;
// 可替换的导入函数（测试换成自己的）
let _cm6Import = (spec) => import(spec);

function _loadCM6() {
  if (_cm6Record) return Promise.resolve(_cm6Record);
  if (_cm6Promise) return _cm6Promise;
  _cm6Promise = Promise.all(['@codemirror/state', '@codemirror/view', '@codemirror/commands'].map((s) => _cm6Import(s)))
    .then(([state, view, commands]) => {
      _cm6Record = Object.freeze({
        EditorState: state.EditorState,
        EditorSelection: state.EditorSelection,
        Transaction: state.Transaction,
        EditorView: view.EditorView,
        lineWrapping: view.EditorView.lineWrapping,
        drawSelection: view.drawSelection,
        keymap: view.keymap,
        placeholder: view.placeholder,
        scrollIntoView: view.EditorView.scrollIntoView,
        updateListener: view.EditorView.updateListener,
        standardKeymap: commands.standardKeymap,
        history: commands.history,
        undo: commands.undo,
        undoDepth: commands.undoDepth,
        redo: commands.redo,
        redoDepth: commands.redoDepth,
      });
      return _cm6Record;
    })
    .catch((err) => {
      _cm6Promise = null;
      throw err;
    });
  return _cm6Promise;
}

// ===========================================================================
// 浮窗的拖动与八个拉伸把手（笔记窗与看图窗共用）
// ===========================================================================

// 按下标题栏拖动窗口：左边留在 0..视口宽 − 80，上边留在 0..视口高 − 40；捕获指针，松开时 onEnd。
function attachFloatingMove(bar, panel, { canStart, onStart, onEnd }) {
  let drag = null;
  bar.addEventListener('pointerdown', (e) => {
    if (e.button !== 0 || !canStart(e)) return;
    if (onStart && onStart(e) === false) return;
    const r = panel.getBoundingClientRect();
    drag = { id: e.pointerId, dx: e.clientX - r.left, dy: e.clientY - r.top };
    try {
      bar.setPointerCapture(e.pointerId);
    } catch (_) { /* 没有捕获也照样跟 */ }
  });
  bar.addEventListener('pointermove', (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    const vp = _viewportSize();
    const left = Math.min(Math.max(0, e.clientX - drag.dx), Math.max(0, vp.width - 80));
    const top = Math.min(Math.max(0, e.clientY - drag.dy), Math.max(0, vp.height - 40));
    panel.style.left = `${Math.round(left)}px`;
    panel.style.top = `${Math.round(top)}px`;
  });
  const end = (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    drag = null;
    if (onEnd) onEnd();
  };
  bar.addEventListener('pointerup', end);
  bar.addEventListener('pointercancel', end);
}

// 八个拉伸把手：边 6 px 厚、离角 12 px，角 14 × 14 px；拉西边或北边时对边不动；松开时 onEnd。
function attachFloatingResize(panel, { minW, minH, className, tooltip, onEnd }) {
  const handles = [];
  for (const dir of FLOAT_RESIZE_DIRS) {
    const h = document.createElement('div');
    h.className = `${className} ${className}-${dir}`;
    h.setAttribute('data-dir', dir);
    if (tooltip) h.setAttribute('data-tooltip', tooltip);
    panel.appendChild(h);
    handles.push(h);
    let drag = null;
    h.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      const r = panel.getBoundingClientRect();
      drag = { id: e.pointerId, x: e.clientX, y: e.clientY, left: r.left, top: r.top, w: r.width, h: r.height };
      try {
        h.setPointerCapture(e.pointerId);
      } catch (_) { /* 没有捕获也照样跟 */ }
      e.stopPropagation();
    });
    h.addEventListener('pointermove', (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      const dx = e.clientX - drag.x;
      const dy = e.clientY - drag.y;
      let { left, top, w, h: height } = drag;
      if (dir.includes('e')) w = Math.max(minW, drag.w + dx);
      if (dir.includes('s')) height = Math.max(minH, drag.h + dy);
      if (dir.includes('w')) {
        w = Math.max(minW, drag.w - dx);
        left = drag.left + drag.w - w;
      }
      if (dir.includes('n')) {
        height = Math.max(minH, drag.h - dy);
        top = drag.top + drag.h - height;
      }
      Object.assign(panel.style, { left: `${Math.round(left)}px`, top: `${Math.round(top)}px`, width: `${Math.round(w)}px`, height: `${Math.round(height)}px` });
    });
    const end = (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      drag = null;
      if (onEnd) onEnd();
    };
    h.addEventListener('pointerup', end);
    h.addEventListener('pointercancel', end);
  }
  return handles;
}

// ===========================================================================
// NoteWindow
// ===========================================================================

let _noteSelectionStyleInstalled = false;
let _noteMarked = null;

function _noteMarkedInstance() {
  if (!_noteMarked && typeof marked !== 'undefined') _noteMarked = makeNoteMarked(marked);
  return _noteMarked;
}

class NoteWindow {
  constructor(ui, nodeId) {
    this.ui = ui;
    this.nodeId = nodeId;
    this.zIndex = NOTE_Z_BASE;
    this.closed = false;
    this.noteFormat = 'txt';
    this.viewMode = 'edit';
    this.align = 'left';
    this.docText = '';
    this.cmView = null;
    this.commitTimer = null;
    this.findCaseSensitive = false;
    this.replaceRowOpen = false;
    this.pinned = false;
    this._coverPinOwned = false;
    this._pinBusy = false;
    this._flipBusy = false;
    this._pendingPreserveDoc = null;
    this._pendingPreserveBound = false;
    this.isFullscreen = false;
    this.isCover = false;
    this._centered = false;
    this._dragSide = null;
    this._dragRatio = null;
    this._dragRect = null;
    this.justOpened = false;
    this.title = '';
    this.queryHitKeyword = '';
    this._applyingExternalUpdate = false;
    this._undoRouteGuard = null;
    this._cm = null;
    this._justOpenedTimer = null;
    const tpl = document.getElementById('notePanel');
    this.panelEl = tpl.cloneNode(true);
    this.panelEl.removeAttribute('id');
    this.panelEl.style.display = 'none';
    document.body.appendChild(this.panelEl);
    this._els = {};
    this._resizeHandles = [];
    this._bindEvents();
  }

  // 窗口自己子树里的元素（克隆里的 id 与模板相同，只在自己里面找）
  q(id) {
    if (!this._els[id]) this._els[id] = this.panelEl.querySelector(`#${id}`);
    return this._els[id];
  }

  static defaultSize() {
    const vp = _viewportSize();
    return noteDefaultSize(vp.width, vp.height);
  }

  get controller() {
    return this.ui.controller;
  }

  // ----- 打开

  async show(meta) {
    const m = meta && typeof meta === 'object' ? meta : {};
    const c = this.controller;
    this.closed = false;
    // 编辑器起来之前窗口就被关掉时，提交的是这份文字（绝不是空串）
    if (!this.cmView) this.docText = typeof m.note === 'string' ? m.note : '';
    c.resetNoteSession(this.nodeId);
    this.ui._bringNoteToFront(this);
    this._setTitle(typeof m.title === 'string' ? m.title : c.getNodeText(this.nodeId));
    this.noteFormat = m.noteFormat === 'md' ? 'md' : 'txt';
    this.viewMode = 'edit';
    this.align = 'left';
    this.isFullscreen = false;
    this.isCover = false;
    const panel = this.panelEl;
    panel.classList.remove('area-full', 'fullscreen');
    const state = this._readState();
    this._centered = state.centered === true;
    this.pinned = state.pinned === true;
    this._renderPinButton();
    const modes = noteModesOf(state);
    if (modes.cover || modes.full) {
      this._applyNormalRect(state);
      this._setMode(modes.cover ? 'cover' : 'full', { store: false });
    } else {
      this.ui._syncNoteChrome();
      this._applyNormalRect(state);
    }
    this._closeDropdown();
    this._hideFindPanel(false);
    panel.style.display = 'flex';
    this._showResizeHandles(!this._modeOn());
    this._applyCentered();
    this._showEditorView();
    this.ui._noteWindowRegistry(this.nodeId, this, true);
    this._installUndoGuard();
    const ok = await this._ensureNoteEditor(typeof m.note === 'string' ? m.note : '');
    if (this.closed) return;
    if (!ok) {
      this.ui._showToast(NOTE_EDITOR_LOAD_FAILED);
      this.docText = typeof m.note === 'string' ? m.note : '';
      this.hide();
      return;
    }
    this._refreshFormatButtons();
    this._updateStatus();
    if (typeof m.queryHitKeyword === 'string' && m.queryHitKeyword !== '') this.locateQueryHit(m.queryHitKeyword);
    this.justOpened = true;
    if (this._justOpenedTimer) clearTimeout(this._justOpenedTimer);
    this._justOpenedTimer = setTimeout(() => {
      this._justOpenedTimer = null;
      this.justOpened = false;
    }, NOTE_JUST_OPENED_MS);
  }

  _setTitle(title) {
    this.title = String(title ?? '');
    const limit = Number(this.ui.viewState && this.ui.viewState.nameDisplayChars) || 0;
    const chars = Array.from(this.title);
    const shown = limit > 0 && chars.length > limit ? chars.slice(0, limit).join('') + '…' : this.title;
    const el = this.q('noteTitleText');
    if (el) {
      el.textContent = NOTE_TITLE_PREFIX + shown;
      el.setAttribute('data-tooltip', this.title);
    }
  }

  // 存档里的尺寸位置（都合法时），否则默认尺寸、视口居中再错开 (zIndex mod 8) × 24 px
  _applyNormalRect(state) {
    const vp = _viewportSize();
    const sized = Number(state.width) > 0 && Number(state.height) > 0;
    const size = sized ? { width: Number(state.width), height: Number(state.height) } : NoteWindow.defaultSize();
    let left;
    let top;
    if (sized && Number.isFinite(Number(state.left)) && Number.isFinite(Number(state.top)) && state.left !== null && state.top !== null) {
      left = Number(state.left);
      top = Number(state.top);
    } else {
      const stagger = (this.zIndex % 8) * 24;
      left = Math.max(0, Math.round((vp.width - size.width) / 2) + stagger);
      top = Math.max(0, Math.round((vp.height - size.height) / 2) + stagger);
    }
    Object.assign(this.panelEl.style, {
      left: `${Math.round(left)}px`, top: `${Math.round(top)}px`, width: `${Math.round(size.width)}px`, height: `${Math.round(size.height)}px`,
    });
  }

  _readState() {
    const c = this.controller;
    const rec = typeof c.getNoteWindowState === 'function' ? c.getNoteWindowState(this.nodeId) : null;
    if (_noteRecordUsable(rec)) return rec;
    const legacy = this.ui._legacyNoteState;
    if (_noteRecordUsable(legacy)) {
      this.ui._legacyNoteState = null;
      return legacy;
    }
    return {};
  }

  // 存位置尺寸与模式。藏起来量不到时退回存过的值，再退回 600 × 400 @ (120, 100)；全屏、覆盖时存的是普通时的位置尺寸。
  _saveState() {
    const c = this.controller;
    if (typeof c.setNoteWindowState !== 'function') return;
    const prev = typeof c.getNoteWindowState === 'function' ? c.getNoteWindowState(this.nodeId) : null;
    const style = this.panelEl.style;
    const px = (v) => (typeof v === 'string' && v.endsWith('px') ? parseFloat(v) : NaN);
    let rect = null;
    if (!this._modeOn()) {
      const r = this.panelEl.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) rect = { left: r.left, top: r.top, width: r.width, height: r.height };
    }
    if (!rect) {
      const fromStyle = { left: px(style.left), top: px(style.top), width: px(style.width), height: px(style.height) };
      if (fromStyle.width > 0 && fromStyle.height > 0 && Number.isFinite(fromStyle.left) && Number.isFinite(fromStyle.top)) rect = fromStyle;
    }
    if (!rect && prev && Number(prev.width) > 0 && Number(prev.height) > 0) {
      rect = { left: Number(prev.left) || 0, top: Number(prev.top) || 0, width: Number(prev.width), height: Number(prev.height) };
    }
    if (!rect) rect = { ...NOTE_FALLBACK_RECT };
    c.setNoteWindowState(this.nodeId, {
      left: Math.round(rect.left), top: Math.round(rect.top), width: Math.round(rect.width), height: Math.round(rect.height),
      isFullscreen: this.isFullscreen, cover: this.isCover, pinned: this.pinned, centered: this._centered,
    });
  }

  // ----- 编辑器

  async _ensureNoteEditor(text) {
    let cm;
    try {
      cm = await _loadCM6();
    } catch (err) {
      Logger.warn('[笔记] 编辑器组件加载失败:', err);
      return false;
    }
    if (this.closed) return false;
    this._cm = cm;
    // 不用 EditContext 输入通道：输入法的候选窗才跟着真正的光标
    cm.EditorView.EDIT_CONTEXT = false;
    this._destroyEditor();
    this.docText = String(text ?? '');
    _installNoteSelectionStyle();
    const insert = (s) => (view) => {
      view.dispatch(view.state.replaceSelection(s), { scrollIntoView: true, userEvent: 'input' });
      return true;
    };
    const host = this.q('noteEditor');
    const state = cm.EditorState.create({
      doc: String(text ?? ''),
      extensions: [
        cm.lineWrapping,
        cm.drawSelection(),
        cm.placeholder(NOTE_PLACEHOLDER),
        cm.history(),
        cm.updateListener.of((u) => this._onCmUpdate(u)),
        cm.EditorState.allowMultipleSelections.of(false),
        cm.keymap.of([
          { key: 'Enter', run: insert('\n'), shift: insert('\n') },
          { key: 'Tab', run: insert('\t'), shift: () => true },
          ...cm.standardKeymap,
        ]),
        cm.EditorView.theme({
          '&': { backgroundColor: '#1e1e1e', color: '#eee', height: '100%' },
          '.cm-content': {
            fontFamily: "'Consolas','Courier New',monospace", fontSize: 'var(--note-editor-font-size, 14px)', padding: '8px 4px',
            caretColor: '#eee',
          },
          '.cm-line': { padding: '0 4px' },
          '.cm-placeholder': { color: '#666' },
          '.cm-scroller': { overflow: 'auto' },
          '&.cm-focused': { outline: 'none' },
          '.cm-cursor, .cm-dropCursor': { borderLeftColor: '#eee' },
        }, { dark: true }),
      ],
    });
    this.cmView = new cm.EditorView({ state, parent: host });
    // 编辑器里的按键一概不往文档传（画布快捷键看不到）
    this.cmView.dom.addEventListener('keydown', (e) => e.stopPropagation());
    this.cmView.focus();
    this.cmView.requestMeasure();
    return true;
  }

  _destroyEditor() {
    if (!this.cmView) return;
    this.docText = this.cmView.state.doc.toString();
    this.cmView.destroy();
    this.cmView = null;
  }

  _currentText() {
    return this.cmView ? this.cmView.state.doc.toString() : this.docText;
  }

  _onCmUpdate(u) {
    if (u.docChanged) {
      if (!this._applyingExternalUpdate) this._scheduleCommit();
      this._refreshMatchCount();
    }
    if (u.docChanged || u.selectionSet) {
      this._updateStatus();
      this._followCaret(u.view);
    }
    if (u.focusChanged && u.view.hasFocus) u.view.requestMeasure();
  }

  // 光标跑出可见区时滚到最近处（编辑器有焦点、没在组字、不是外部刷新）
  _followCaret(view) {
    if (!view.hasFocus || view.composing || this._applyingExternalUpdate) return;
    Promise.resolve().then(() => {
      if (this.cmView !== view || this.closed) return;
      const head = view.state.selection.main.head;
      const coords = view.coordsAtPos(head);
      const box = view.scrollDOM.getBoundingClientRect();
      if (!coords || (coords.top >= box.top && coords.bottom <= box.bottom)) return;
      view.dispatch({ effects: this._cm.scrollIntoView(head, { y: 'nearest' }) });
    });
  }

  _scheduleCommit() {
    if (this.commitTimer !== null) clearTimeout(this.commitTimer);
    this.commitTimer = setTimeout(() => {
      this.commitTimer = null;
      this._commitLive();
    }, NOTE_COMMIT_DELAY_MS);
  }

  _commitLive() {
    if (this.closed) return;
    this.controller.commitNoteLive(this.nodeId, this._currentText(), { noteFormat: this.noteFormat, noteAlign: this.align });
  }

  // 排着的提交立刻做
  _flush() {
    if (this.commitTimer !== null) {
      clearTimeout(this.commitTimer);
      this.commitTimer = null;
      this._commitLive();
    }
  }

  flush() {
    this._flush();
  }

  isDirty() {
    return this.commitTimer !== null;
  }

  // 改动立刻提交（格式动作、替换）
  _commitNow() {
    if (this.commitTimer !== null) clearTimeout(this.commitTimer);
    this.commitTimer = null;
    this._commitLive();
  }

  // ----- 关闭

  hide() {
    if (this.closed) return;
    this.closed = true;
    const c = this.controller;
    c.commitNote(this.nodeId, this._currentText(), { noteFormat: this.noteFormat, noteAlign: this.align });
    c.resetNoteSession(this.nodeId);
    this._saveState();
    if (this.commitTimer !== null) clearTimeout(this.commitTimer);
    this.commitTimer = null;
    if (this._justOpenedTimer) clearTimeout(this._justOpenedTimer);
    this._removeUndoGuard();
    this._clearQueryHit();
    this._destroyEditor();
    const preview = this.q('notePreview');
    if (preview) preview.textContent = '';
    this._hideFindPanel(false);
    const heldMode = this._modeOn();
    this.isFullscreen = false;
    this.isCover = false;
    this._releaseCoverPin();
    this.panelEl.classList.remove('area-full', 'fullscreen');
    this.panelEl.remove();
    this.ui._noteWindowRegistry(this.nodeId, this, false);
    if (heldMode) this.ui._syncNoteChrome();
  }

  // ----- 外部刷新（撤销之后、翻译替换之后）

  syncFromGraph(note, noteFormat, noteAlign) {
    if (this.closed || this.panelEl.style.display === 'none') return;
    this._replaceDocPreservingView(String(note ?? ''));
    if (noteFormat === 'md' || noteFormat === 'txt') this.noteFormat = noteFormat;
    if (typeof noteAlign === 'string' && noteAlign !== '') this.align = noteAlign;
    if (this.noteFormat !== 'md' && this.viewMode === 'preview') this._setViewMode('edit');
    if (this.viewMode === 'preview') this._renderPreview();
    this._refreshFormatButtons();
    this._updateStatus();
    this._refreshMatchCount();
  }

  _replaceDocPreservingView(text) {
    const view = this.cmView;
    if (!view) {
      this.docText = text;
      return;
    }
    if (view.composing) {
      this._pendingPreserveDoc = text;
      if (!this._pendingPreserveBound) {
        this._pendingPreserveBound = true;
        view.contentDOM.addEventListener('compositionend', () => {
          setTimeout(() => {
            this._pendingPreserveBound = false;
            const last = this._pendingPreserveDoc;
            this._pendingPreserveDoc = null;
            if (last !== null && !this.closed) this._replaceDocPreservingView(last);
          }, 0);
        }, { once: true });
      }
      return;
    }
    const cm = this._cm;
    const oldText = view.state.doc.toString();
    const head = mapCursorThroughReplace(view.state.selection.main.head, oldText, text);
    if (oldText === text) return;
    // 只换改动的那一段：滚动快照随改动映射，视图停在原处
    const { p, s } = noteDiffSpan(oldText, text);
    const changes = view.state.changes({ from: p, to: oldText.length - s, insert: text.slice(p, text.length - s) });
    const keep = cm.Transaction.addToHistory.of(false);
    this._applyingExternalUpdate = true;
    try {
      view.dispatch({ changes, effects: view.scrollSnapshot().map(changes), annotations: keep });
      view.dispatch({ selection: { anchor: head }, annotations: keep });
    } finally {
      this._applyingExternalUpdate = false;
    }
  }

  // ----- 查询命中

  locateQueryHit(keyword) {
    this._clearQueryHit();
    const kw = String(keyword ?? '');
    if (kw === '') return false;
    this.queryHitKeyword = kw;
    if (this.viewMode === 'preview') return this._markPreviewHit(kw);
    const view = this.cmView;
    if (!view) return false;
    const idx = view.state.doc.toString().toLowerCase().indexOf(kw.toLowerCase());
    if (idx < 0) return false;
    view.dispatch({
      selection: { anchor: idx, head: idx + kw.length },
      effects: this._cm.scrollIntoView(idx, { y: 'center' }),
      annotations: this._cm.Transaction.addToHistory.of(false),
    });
    return true;
  }

  _markPreviewHit(kw) {
    const preview = this.q('notePreview');
    const lower = kw.toLowerCase();
    const walker = document.createTreeWalker(preview, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const i = n.nodeValue.toLowerCase().indexOf(lower);
      if (i < 0) continue;
      const hit = n.splitText(i);
      hit.splitText(kw.length);
      const mark = document.createElement('mark');
      mark.className = 'note-query-mark';
      hit.parentNode.replaceChild(mark, hit);
      mark.appendChild(hit);
      mark.scrollIntoView({ block: 'center' });
      return true;
    }
    return false;
  }

  _clearQueryHit() {
    this.queryHitKeyword = '';
    const preview = this.q('notePreview');
    if (!preview) return;
    for (const mark of Array.from(preview.querySelectorAll('mark.note-query-mark'))) {
      const parent = mark.parentNode;
      while (mark.firstChild) parent.insertBefore(mark.firstChild, mark);
      parent.removeChild(mark);
      parent.normalize();
    }
  }

  // ----- 视图：编辑与预览

  _showEditorView() {
    const preview = this.q('notePreview');
    const editor = this.q('noteEditor');
    if (editor) editor.style.display = this.viewMode === 'edit' ? '' : 'none';
    if (preview) preview.style.display = this.viewMode === 'preview' ? '' : 'none';
  }

  _setViewMode(mode) {
    this._clearQueryHit();
    this.viewMode = mode === 'preview' && this.noteFormat === 'md' ? 'preview' : 'edit';
    this._showEditorView();
    if (this.viewMode === 'preview') this._renderPreview();
    else if (this.cmView) this.cmView.focus();
    this._refreshFormatButtons();
  }

  _toggleView() {
    if (this.noteFormat !== 'md') {
      this.ui._showToast('仅 Markdown 格式支持预览');
      return;
    }
    this._flush();
    this._setViewMode(this.viewMode === 'preview' ? 'edit' : 'preview');
  }

  _renderPreview() {
    const preview = this.q('notePreview');
    if (!preview) return;
    const text = this._currentText();
    const html = renderNotePreviewHtml(text, _noteMarkedInstance(), typeof DOMPurify !== 'undefined' ? DOMPurify : null);
    preview.textContent = '';
    if (html === null) {
      const pre = document.createElement('pre');
      pre.className = 'note-preview-plain';
      pre.textContent = text;
      preview.appendChild(pre);
    } else {
      preview.innerHTML = html;
    }
    preview.scrollTop = 0;
  }

  // 预览里点链接：页面从不跳转；http/https 交给控制器的 openExternalUrl（有的话）
  _onPreviewClick(e) {
    const a = e.target && typeof e.target.closest === 'function' ? e.target.closest('a') : null;
    if (!a) return;
    e.preventDefault();
    e.stopPropagation();
    const href = String(a.getAttribute('href') || '');
    const c = this.controller;
    if (!NOTE_SAFE_LINK.test(href) || typeof c.openExternalUrl !== 'function') return;
    Promise.resolve()
      .then(() => c.openExternalUrl(href))
      .catch((err) => Logger.warn('[笔记] 打开链接失败:', err));
  }

  // 预览开关："txt" 时变淡（点了提示只有 Markdown 能预览），编辑时 👁️、预览时 📝
  _refreshFormatButtons() {
    const toggle = this.q('noteViewToggleBtn');
    if (!toggle) return;
    const md = this.noteFormat === 'md';
    toggle.classList.toggle('disabled', !md);
    toggle.style.opacity = md ? '' : '0.35';
    toggle.textContent = this.viewMode === 'preview' ? '📝' : '👁️';
    toggle.setAttribute('data-tooltip', !md ? '仅 Markdown 格式支持预览' : this.viewMode === 'preview' ? '切换到编辑模式' : '切换到预览模式');
  }

  _updateStatus() {
    const view = this.cmView;
    const text = view ? null : this.docText;
    let line = 1;
    let col = 0;
    let length = text === null ? 0 : text.length;
    if (view) {
      const head = view.state.selection.main.head;
      const l = view.state.doc.lineAt(head);
      line = l.number;
      col = head - l.from;
      length = view.state.doc.length;
    }
    const set = (id, s) => {
      const el = this.q(id);
      if (el) el.textContent = s;
    };
    set('noteStatusCursor', `行: ${line}  列: ${col}`);
    set('noteStatusChars', `字符: ${length}`);
    set('noteStatusFormat', `格式: ${this.noteFormat}`);
  }

  // ----- 查找与替换

  _findQuery() {
    const input = this.q('noteFindInput');
    return input ? input.value : '';
  }

  _matches(query) {
    return findNoteMatches(this._currentText(), query === undefined ? this._findQuery() : query, this.findCaseSensitive);
  }

  _refreshMatchCount() {
    const panel = this.q('noteFindReplacePanel');
    const count = this.q('noteMatchCount');
    if (!panel || !count || panel.style.display === 'none') return;
    const q = this._findQuery();
    const sel = this.cmView ? this.cmView.state.selection.main : { from: 0, to: 0 };
    const text = noteMatchCountText(q, this._matches(q), sel.from, sel.to);
    count.textContent = text;
    count.classList.toggle('note-match-ok', text !== '' && text !== '0');
  }

  _openFindPanel(withReplace) {
    const panel = this.q('noteFindReplacePanel');
    if (!panel) return;
    const wasOpen = panel.style.display !== 'none';
    if (this.viewMode !== 'edit') this._setViewMode('edit');
    panel.style.display = '';
    if (withReplace || (!wasOpen && this.replaceRowOpen)) this._setReplaceRow(true);
    const target = withReplace && wasOpen ? this.q('noteReplaceInput') : this.q('noteFindInput');
    if (target) {
      target.focus();
      if (typeof target.select === 'function') target.select();
    }
    this._refreshMatchCount();
  }

  _hideFindPanel(rememberRow = true) {
    const panel = this.q('noteFindReplacePanel');
    const row = this.q('noteReplaceRow');
    if (rememberRow && panel && panel.style.display !== 'none') this.replaceRowOpen = Boolean(row && row.style.display !== 'none');
    if (panel) panel.style.display = 'none';
    if (row) row.style.display = 'none';
  }

  _setReplaceRow(open) {
    const row = this.q('noteReplaceRow');
    if (row) row.style.display = open ? '' : 'none';
    const toggle = this.q('noteFindReplaceToggle');
    if (toggle) toggle.classList.toggle('active', open);
  }

  _toggleFindPanel() {
    const panel = this.q('noteFindReplacePanel');
    if (panel && panel.style.display !== 'none') {
      this._hideFindPanel();
      if (this.cmView) this.cmView.focus();
    } else {
      this._openFindPanel(false);
    }
  }

  _selectMatch(m) {
    const view = this.cmView;
    if (!view) return;
    view.dispatch({ selection: { anchor: m.from, head: m.to }, effects: this._cm.scrollIntoView(m.from, { y: 'center' }) });
    view.focus();
  }

  _findStep(forward) {
    const view = this.cmView;
    if (!view) return;
    const sel = view.state.selection.main;
    const m = pickNoteMatch(this._matches(), sel.from, sel.to, forward);
    if (!m) {
      this.ui._showToast('未找到');
      return;
    }
    this._selectMatch(m);
    this._refreshMatchCount();
  }

  _replaceOne() {
    const view = this.cmView;
    if (!view) return;
    const sel = view.state.selection.main;
    const selected = view.state.sliceDoc(sel.from, sel.to);
    const query = this._findQuery() !== '' ? this._findQuery() : selected;
    if (query === '') {
      this.ui._showToast('请先输入查找内容（查找栏或选中文本）');
      return;
    }
    const replacement = this.q('noteReplaceInput') ? this.q('noteReplaceInput').value : '';
    const inside = replaceNoteMatches(selected, query, replacement, this.findCaseSensitive);
    if (sel.to > sel.from && inside.count > 0) {
      view.dispatch({ changes: { from: sel.from, to: sel.to, insert: inside.text }, selection: { anchor: sel.from + inside.text.length } });
      this._commitNow();
    }
    const input = this.q('noteFindInput');
    if (input && input.value === '' && query !== '') input.value = query;
    this._findStep(true);
  }

  _replaceAll() {
    const view = this.cmView;
    if (!view) return;
    const query = this._findQuery();
    const replacement = this.q('noteReplaceInput') ? this.q('noteReplaceInput').value : '';
    const text = view.state.doc.toString();
    const r = replaceNoteMatches(text, query, replacement, this.findCaseSensitive);
    if (r.count > 0) {
      const head = Math.min(view.state.selection.main.head, r.text.length);
      view.dispatch({ changes: { from: 0, to: text.length, insert: r.text }, selection: { anchor: head } });
      this._commitNow();
    }
    this._refreshMatchCount();
    this.ui._showToast('已替换全部匹配项');
  }

  // ----- 格式动作

  _formatAction(action) {
    this._closeDropdown();
    const c = this.controller;
    if (action === 'find') {
      this._openFindPanel(false);
    } else if (action === 'stripMd') {
      if (this.noteFormat !== 'md') {
        this.ui._showToast('已是纯文本格式');
        return;
      }
      const text = stripNoteMarkdown(this._currentText());
      this.noteFormat = 'txt';
      this._setWholeText(text);
      if (this.viewMode === 'preview') this._setViewMode('edit');
      this._commitNow();
      this.ui._showToast('已转为纯文本');
    } else if (action === 'toMd') {
      if (this.noteFormat === 'md') {
        this.ui._showToast('已是 Markdown 格式');
        return;
      }
      const text = this._currentText();
      if (text.trim() === '') {
        this.ui._showToast('内容为空，无法检测');
        return;
      }
      if (!looksLikeMarkdown(text)) {
        this.ui._showToast('未检测到 Markdown 语法');
        return;
      }
      this.noteFormat = 'md';
      this._setViewMode('preview');
      this._commitNow();
      this.ui._showToast('已切换为 Markdown 格式');
    } else if (action === 'toTxt') {
      if (this.noteFormat !== 'md') {
        this.ui._showToast('已是纯文本格式');
        return;
      }
      this._flush();
      c.convertNoteToTxt(this.nodeId);
      this.noteFormat = 'txt';
      if (this.viewMode === 'preview') this._setViewMode('edit');
      this.ui._showToast('已转为 txt（正文未改动）');
    }
    this._refreshFormatButtons();
    this._updateStatus();
  }

  _setWholeText(text) {
    const view = this.cmView;
    if (!view) {
      this.docText = text;
      return;
    }
    const old = view.state.doc.toString();
    if (old === text) return;
    view.dispatch({ changes: { from: 0, to: old.length, insert: text }, selection: { anchor: Math.min(view.state.selection.main.head, text.length) } });
  }

  _insertMarkdownFormat(kind) {
    const view = this.cmView;
    const marks = NOTE_FORMAT_MARKS[kind];
    if (!view || !marks) return;
    const sel = view.state.selection.main;
    if (sel.empty) return;
    if (this.viewMode !== 'edit') this._setViewMode('edit');
    const inner = view.state.sliceDoc(sel.from, sel.to);
    const [before, after] = marks;
    view.dispatch({
      changes: { from: sel.from, to: sel.to, insert: before + inner + after },
      selection: { anchor: sel.from + before.length, head: sel.from + before.length + inner.length },
    });
    if (this.noteFormat === 'txt') {
      this.noteFormat = 'md';
      this._setViewMode('preview');
    }
    this._commitNow();
    this._refreshFormatButtons();
    this._updateStatus();
  }

  _copyRaw() {
    this.ui._copyText(this._currentText(), '已复制原格式内容');
  }

  // ----- 下拉菜单

  _toggleDropdown() {
    const dd = this.q('noteEditDropdown');
    if (!dd) return;
    if (dd.style.display !== 'none') {
      this._closeDropdown();
      return;
    }
    dd.style.display = 'block';
    const btn = this.q('noteEditMenuBtn');
    const pr = this.panelEl.getBoundingClientRect();
    const br = btn.getBoundingClientRect();
    const dr = dd.getBoundingClientRect();
    let top = br.bottom - pr.top + 2;
    if (pr.top + top + dr.height > pr.bottom) top = br.top - pr.top - 4 - dr.height;
    dd.style.left = `${Math.max(0, br.left - pr.left)}px`;
    dd.style.top = `${Math.round(top)}px`;
  }

  _closeDropdown() {
    const dd = this.q('noteEditDropdown');
    if (dd) dd.style.display = 'none';
  }

  // ----- 钉固、模式、居中

  _renderPinButton() {
    const btn = this.q('notePinBtn');
    if (!btn) return;
    if (this.isCover) {
      const on = this.ui._pinWindowActive === true;
      btn.classList.toggle('active', on);
      btn.setAttribute('data-tooltip', on ? NOTE_COVER_PIN_TIPS.on : NOTE_COVER_PIN_TIPS.off);
    } else {
      btn.classList.toggle('active', this.pinned);
      btn.setAttribute('data-tooltip', this.pinned ? NOTE_PIN_TIPS.on : NOTE_PIN_TIPS.off);
    }
  }

  async _togglePin() {
    if (!this.isCover) {
      this.pinned = !this.pinned;
      this._renderPinButton();
      this._saveState();
      return;
    }
    if (this._pinBusy) return;
    this._pinBusy = true;
    try {
      await this.ui.togglePinWindow();
      this._coverPinOwned = this.ui._pinWindowActive === true;
    } finally {
      this._pinBusy = false;
      this._renderPinButton();
    }
  }

  // 这个窗口打开的置顶小窗，还开着就关掉
  _releaseCoverPin() {
    if (!this._coverPinOwned) return;
    this._coverPinOwned = false;
    if (this.ui._pinWindowActive === true && typeof this.ui.togglePinWindow === 'function') {
      Promise.resolve(this.ui.togglePinWindow()).catch((err) => Logger.warn('[笔记] 退出置顶小窗失败:', err));
    }
  }

  _modeOn() {
    return this.isFullscreen || this.isCover;
  }

  // "full"、"cover" 或 null。同一时刻整个程序只有一个窗口占着模式。
  _setMode(mode, { store = true } = {}) {
    const next = mode === 'full' || mode === 'cover' ? mode : null;
    if (next) {
      for (const w of this.ui._noteWindows.values()) if (w !== this && w._modeOn()) w._setMode(null);
    }
    const leavingCover = this.isCover && next !== 'cover';
    this.isFullscreen = next === 'full';
    this.isCover = next === 'cover';
    this.panelEl.classList.toggle('area-full', this.isFullscreen);
    this.panelEl.classList.toggle('fullscreen', this.isCover);
    const full = this.q('noteFullscreenBtn');
    if (full) {
      full.classList.toggle('active', this.isFullscreen);
      full.setAttribute('data-tooltip', this.isFullscreen ? '退出全屏' : '全屏');
    }
    const cover = this.q('noteCoverBtn');
    if (cover) {
      cover.classList.toggle('active', this.isCover);
      cover.setAttribute('data-tooltip', this.isCover ? '退出覆盖窗口' : '覆盖窗口');
    }
    this._showResizeHandles(!next);
    this.ui._syncNoteChrome();
    if (leavingCover) this._releaseCoverPin();
    this._renderPinButton();
    this._applyCentered();
    if (store) this._saveState();
  }

  _showResizeHandles(on) {
    for (const h of this._resizeHandles) h.style.display = on ? '' : 'none';
  }

  _center() {
    if (this._modeOn()) this._setMode(null, { store: false });
    const size = NoteWindow.defaultSize();
    const vp = _viewportSize();
    Object.assign(this.panelEl.style, {
      width: `${size.width}px`, height: `${size.height}px`,
      left: `${Math.max(0, Math.round((vp.width - size.width) / 2))}px`, top: `${Math.max(0, Math.round((vp.height - size.height) / 2))}px`,
    });
    this._saveState();
  }

  _applyCentered() {
    const c = this.controller;
    const ratio = typeof c.getNoteCenterWidthRatio === 'function' ? c.getNoteCenterWidthRatio() : 0.6667;
    this.panelEl.style.setProperty('--note-center-ratio', String(ratio));
    this.panelEl.classList.toggle('centered', this._modeOn() && this._centered);
    const toggle = this.panelEl.querySelector('.note-center-toggle');
    if (toggle) toggle.classList.toggle('active', this._centered);
  }

  _toggleCentered() {
    this._centered = !this._centered;
    this._applyCentered();
    this._saveState();
  }

  _bindCenterHandles() {
    for (const handle of this.panelEl.querySelectorAll('.note-center-handle')) {
      handle.addEventListener('pointerdown', (e) => {
        if (e.button !== 0) return;
        this._dragSide = handle.getAttribute('data-side');
        this._dragRect = this.panelEl.getBoundingClientRect();
        this._dragRatio = null;
        try {
          handle.setPointerCapture(e.pointerId);
        } catch (_) { /* 没有捕获也照样跟 */ }
        e.stopPropagation();
      });
      handle.addEventListener('pointermove', (e) => {
        if (!this._dragSide || !this._dragRect) return;
        const r = this._dragRect;
        const margin = this._dragSide === 'left' ? e.clientX - r.left : r.right - e.clientX;
        const ratio = Math.min(NOTE_CENTER_MAX_RATIO, Math.max(NOTE_CENTER_MIN_RATIO, 1 - (2 * margin) / r.width));
        this._dragRatio = ratio;
        this.panelEl.style.setProperty('--note-center-ratio', String(ratio));
      });
      const end = () => {
        if (!this._dragSide) return;
        const ratio = this._dragRatio;
        this._dragSide = null;
        this._dragRect = null;
        this._dragRatio = null;
        if (ratio !== null && typeof this.controller.setNoteCenterWidthRatio === 'function') {
          this.controller.setNoteCenterWidthRatio(ratio);
          for (const w of this.ui._noteWindows.values()) w._applyCentered();
        }
      };
      handle.addEventListener('pointerup', end);
      handle.addEventListener('pointercancel', end);
    }
  }

  // ----- 翻到邻居节点

  async _flipNote(direction) {
    if (this._flipBusy) return;
    this._flipBusy = true;
    try {
      await this.ui.switchNoteWindowNode(this, direction);
    } finally {
      this._flipBusy = false;
    }
  }

  async setNode(nodeId, direction) {
    const c = this.controller;
    this._flush();
    c.commitNote(this.nodeId, this._currentText(), { noteFormat: this.noteFormat, noteAlign: this.align });
    c.resetNoteSession(this.nodeId);
    c.resetNoteSession(nodeId);
    this.nodeId = nodeId;
    const data = c.getNodeNoteData(nodeId) || { note: '', noteFormat: 'txt', noteAlign: 'left' };
    this._destroyEditor();
    this.docText = data.note;
    this._setTitle(c.getNodeText(nodeId));
    this.noteFormat = data.noteFormat === 'md' ? 'md' : 'txt';
    this.align = typeof data.noteAlign === 'string' && data.noteAlign !== '' ? data.noteAlign : 'left';
    this._closeDropdown();
    this._hideFindPanel();
    this._clearQueryHit();
    this.viewMode = 'edit';
    this._showEditorView();
    const ok = await this._ensureNoteEditor(data.note);
    if (this.closed) return;
    if (!ok) {
      this.ui._showToast(NOTE_EDITOR_LOAD_FAILED);
      this.docText = data.note;
      this.hide();
      return;
    }
    const view = this.cmView;
    view.dispatch({
      selection: { anchor: direction === 'right' ? view.state.doc.length : 0 },
      annotations: this._cm.Transaction.addToHistory.of(false),
    });
    view.focus();
    this._refreshFormatButtons();
    this._updateStatus();
  }

  // ----- 撤销的去向

  _installUndoGuard() {
    if (this._undoRouteGuard) return;
    this._undoRouteGuard = (e) => {
      if (!e.ctrlKey || e.altKey || e.metaKey) return;
      const k = String(e.key || '').toLowerCase();
      const isUndo = k === 'z' && !e.shiftKey;
      const isRedo = (k === 'y' && !e.shiftKey) || (k === 'z' && e.shiftKey);
      if (!isUndo && !isRedo) return;
      const t = e.target;
      if (!t || typeof t.closest !== 'function' || !this.panelEl.contains(t)) return;
      const view = this.cmView;
      const cm = this._cm;
      if (t.closest('.cm-editor')) {
        // 编辑器里的撤销交给容器；重做在这里做
        if (isUndo) return;
        e.preventDefault();
        e.stopPropagation();
        if (view && cm && cm.redoDepth(view.state) > 0) cm.redo(view);
        return;
      }
      e.preventDefault();
      e.stopPropagation();
      if (_isNoteFormField(t)) {
        if (typeof document.execCommand === 'function') document.execCommand(isUndo ? 'undo' : 'redo');
        return;
      }
      if (!view || !cm || view.composing) return;
      if (isUndo && cm.undoDepth(view.state) > 0) cm.undo(view);
      if (isRedo && cm.redoDepth(view.state) > 0) cm.redo(view);
    };
    document.addEventListener('keydown', this._undoRouteGuard, true);
  }

  _removeUndoGuard() {
    if (!this._undoRouteGuard) return;
    document.removeEventListener('keydown', this._undoRouteGuard, true);
    this._undoRouteGuard = null;
  }

  // ----- 事件

  _bindEvents() {
    const panel = this.panelEl;
    const on = (id, type, fn, opts) => {
      const el = this.q(id);
      if (el) el.addEventListener(type, fn, opts);
    };
    const composing = (e) => e.isComposing || e.keyCode === 229 || Boolean(this.cmView && this.cmView.composing);
    // 层叠；Alt + 左键翻到左边的节点、Alt + 右键翻到右边（编辑器看到按下之前）
    panel.addEventListener('mousedown', (e) => {
      this.ui._bringNoteToFront(this);
      if (e.altKey && (e.button === 0 || e.button === 2)) {
        e.preventDefault();
        e.stopPropagation();
        this._flipNote(e.button === 0 ? 'left' : 'right');
        return;
      }
      const dd = this.q('noteEditDropdown');
      if (dd && dd.style.display !== 'none' && !(e.target.closest && e.target.closest('.note-menu-group, .note-dropdown'))) this._closeDropdown();
    }, true);
    panel.addEventListener('contextmenu', (e) => {
      if (e.altKey) {
        e.preventDefault();
        e.stopPropagation();
      }
    }, true);
    // 编辑区的按键（捕获阶段）：Ctrl+Z、Esc、Ctrl+F、Ctrl+H 与 Enter
    const content = this.q('noteEditor');
    content.addEventListener('keydown', (e) => {
      const key = String(e.key || '');
      const plainCtrl = e.ctrlKey && !e.altKey && !e.metaKey;
      if (plainCtrl && !e.shiftKey && key.toLowerCase() === 'z') {
        e.preventDefault();
        e.stopPropagation();
        const view = this.cmView;
        if (view && this._cm && this._cm.undoDepth(view.state) > 0) this._cm.undo(view);
        return;
      }
      if (key === 'Escape') {
        if (composing(e)) return;
        e.preventDefault();
        e.stopPropagation();
        if (!this.pinned) this.hide();
        return;
      }
      if (plainCtrl && !e.shiftKey && key.toLowerCase() === 'f') {
        e.preventDefault();
        e.stopPropagation();
        this._toggleFindPanel();
        return;
      }
      if (plainCtrl && !e.shiftKey && key.toLowerCase() === 'h') {
        e.preventDefault();
        e.stopPropagation();
        const panelOpen = this.q('noteFindReplacePanel').style.display !== 'none';
        if (panelOpen) {
          this._setReplaceRow(true);
          const r = this.q('noteReplaceInput');
          if (r) r.focus();
        } else {
          this._openFindPanel(true);
        }
        return;
      }
      // Enter 自己插换行（组字时 Enter 是确认候选）
      if (key === 'Enter' && !e.ctrlKey && !e.altKey && !e.metaKey && !composing(e) && this.cmView && this.cmView.contentDOM.contains(e.target)) {
        e.preventDefault();
        e.stopPropagation();
        const view = this.cmView;
        view.dispatch(view.state.replaceSelection('\n'), { scrollIntoView: true, userEvent: 'input' });
      }
    }, true);
    // 标题栏：按下拖动（全屏不动；覆盖时拖的是程序窗口）
    const bar = this.q('noteTitleBar');
    const onButton = (e) => Boolean(e.target && e.target.closest && e.target.closest('button'));
    attachFloatingMove(bar, panel, {
      canStart: (e) => !onButton(e) && !this.isFullscreen,
      onStart: () => {
        if (!this.isCover) return true;
        if (this.ui.isDesktop()) FileBackend._invoke('zq_window_start_dragging', {}).catch(() => { /* 拖不动就算了 */ });
        return false;
      },
      onEnd: () => this._saveState(),
    });
    this._resizeHandles = attachFloatingResize(panel, {
      minW: NOTE_MIN_W, minH: NOTE_MIN_H, className: 'note-resize-handle', tooltip: '调整窗口大小', onEnd: () => this._saveState(),
    });
    on('notePinBtn', 'click', () => { this._togglePin(); });
    on('noteCenterBtn', 'click', () => this._center());
    on('noteFullscreenBtn', 'click', () => this._setMode(this.isFullscreen ? null : 'full'));
    on('noteCoverBtn', 'click', () => this._setMode(this.isCover ? null : 'cover'));
    on('noteCloseBtn', 'click', () => this.hide());
    on('noteEditMenuBtn', 'click', () => this._toggleDropdown());
    const dd = this.q('noteEditDropdown');
    if (dd) {
      dd.addEventListener('click', (e) => {
        const link = e.target && e.target.closest ? e.target.closest('[data-action]') : null;
        if (!link) return;
        e.preventDefault();
        this._formatAction(link.getAttribute('data-action'));
      });
    }
    for (const btn of panel.querySelectorAll('[data-format]')) {
      btn.addEventListener('mousedown', (e) => e.preventDefault());
      btn.addEventListener('click', () => this._insertMarkdownFormat(btn.getAttribute('data-format')));
    }
    on('noteViewToggleBtn', 'click', () => this._toggleView());
    const centerToggle = panel.querySelector('.note-center-toggle');
    if (centerToggle) centerToggle.addEventListener('click', () => this._toggleCentered());
    on('noteCopyRawBtn', 'click', () => this._copyRaw());
    on('notePreview', 'click', (e) => this._onPreviewClick(e));
    // 查找栏
    on('noteFindInput', 'input', () => this._refreshMatchCount());
    on('noteFindInput', 'keydown', (e) => {
      if (composing(e)) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        this._findStep(!e.shiftKey);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        this._hideFindPanel();
        if (this.cmView) this.cmView.focus();
      } else if (e.altKey && String(e.key).toLowerCase() === 'c') {
        e.preventDefault();
        this._toggleCase();
      }
    });
    on('noteReplaceInput', 'keydown', (e) => {
      if (composing(e)) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        this._replaceOne();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        this._hideFindPanel();
        if (this.cmView) this.cmView.focus();
      }
    });
    on('noteCaseToggle', 'click', () => this._toggleCase());
    on('noteFindPrev', 'click', () => this._findStep(false));
    on('noteFindNext', 'click', () => this._findStep(true));
    on('noteFindClose', 'click', () => {
      this._hideFindPanel();
      if (this.cmView) this.cmView.focus();
    });
    on('noteFindReplaceToggle', 'click', () => {
      const panelEl = this.q('noteFindReplacePanel');
      if (panelEl.style.display === 'none') {
        this._openFindPanel(false);
        return;
      }
      const row = this.q('noteReplaceRow');
      const open = row.style.display === 'none';
      this._setReplaceRow(open);
      if (open) this.q('noteReplaceInput').focus();
    });
    on('noteReplaceBtnAction', 'click', () => this._replaceOne());
    on('noteReplaceAllBtnAction', 'click', () => this._replaceAll());
    this._bindCenterHandles();
  }

  _toggleCase() {
    this.findCaseSensitive = !this.findCaseSensitive;
    const btn = this.q('noteCaseToggle');
    if (btn) btn.classList.toggle('active', this.findCaseSensitive);
    this._refreshMatchCount();
  }
}

function _isNoteFormField(t) {
  return Boolean(t && t.tagName && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA'));
}

// 选区的颜色（全页一次）：画出来的选区 #00409D，原生选区透明
function _installNoteSelectionStyle() {
  if (_noteSelectionStyleInstalled || typeof document === 'undefined') return;
  _noteSelectionStyleInstalled = true;
  const style = document.createElement('style');
  style.id = 'noteSelectionStyle';
  style.textContent = '.note-window .cm-selectionBackground, .note-window .cm-focused .cm-selectionBackground { background: #00409D !important; }\n' +
    '.note-window .cm-content ::selection, .note-window .cm-content::selection { background: transparent !important; }';
  document.head.appendChild(style);
}

// ===========================================================================
// UIManager 的笔记窗管理（装到 UIManager.prototype）
// ===========================================================================

const UINoteWindows = {
  async openNotePanel(payload) {
    if (!payload || payload.id === undefined || payload.id === null) return;
    this._migrateLegacyNoteStateOnce();
    let win = this._noteWindows.get(payload.id);
    if (win) win.flush();
    else win = new NoteWindow(this, payload.id);
    await win.show(payload);
  },

  closeNoteWindow(nodeId) {
    const win = this._noteWindows.get(nodeId);
    if (win) win.hide();
  },

  closeAllNoteWindows() {
    for (const win of Array.from(this._noteWindows.values())) win.hide();
  },

  flushDirtyNoteWindows() {
    for (const win of this._noteWindows.values()) if (win.isDirty()) win.flush();
  },

  hasNoteWindows() {
    return this._noteWindows.size > 0;
  },

  _noteWindowRegistry(nodeId, win, isOpen) {
    if (isOpen) this._noteWindows.set(nodeId, win);
    else if (this._noteWindows.get(nodeId) === win) this._noteWindows.delete(nodeId);
  },

  // 笔记窗翻到某方向上最近的有备注的节点；那个节点另有窗口时先关掉它
  async switchNoteWindowNode(win, direction) {
    const c = this.controller;
    const next = c._findNearestNoteNodeFrom(win.nodeId, direction);
    if (next === null || next === undefined) return false;
    const other = this._noteWindows.get(next);
    if (other && other !== win) other.hide();
    if (this._noteWindows.get(win.nodeId) === win) this._noteWindows.delete(win.nodeId);
    this._noteWindows.set(next, win);
    await win.setNode(next, direction);
    if (typeof c.focusOnNodeNoPulse === 'function') c.focusOnNodeNoPulse(next);
    return true;
  },

  // 笔记窗与看图窗共用 1500..1590 这一段：每次按下与打开都拿下一个值，越过 1590 时按现有顺序从 1500 重排
  _bringNoteToFront(win) {
    const next = this._noteZ + 1;
    if (next > NOTE_Z_MAX) {
      this._renormalizeNoteZ(win);
      return;
    }
    this._noteZ = next;
    win.zIndex = next;
    if (win.panelEl && win.panelEl.style) win.panelEl.style.zIndex = String(next);
  },

  _renormalizeNoteZ(win) {
    const others = [...this._noteWindows.values(), ...(this._imageViewers ? this._imageViewers.values() : [])]
      .filter((w) => w !== win)
      .sort((a, b) => a.zIndex - b.zIndex);
    let z = NOTE_Z_BASE;
    for (const w of others) {
      w.zIndex = z;
      if (w.panelEl && w.panelEl.style) w.panelEl.style.zIndex = String(z);
      z++;
    }
    win.zIndex = z;
    if (win.panelEl && win.panelEl.style) win.panelEl.style.zIndex = String(z);
    this._noteZ = z;
  },

  // 顶栏与侧栏：有笔记窗占着模式或有看图窗全屏时藏起来
  _syncNoteChrome() {
    const held = [...this._noteWindows.values()].some((w) => !w.closed && w._modeOn()) ||
      [...(this._imageViewers ? this._imageViewers.values() : [])].some((v) => !v.closed && v.isFullscreen);
    for (const id of ['top-bar', 'sidebar', 'sidebarToggle']) {
      const el = this.el(id);
      if (el && el.classList) el.classList.toggle('note-mode-hidden', held);
    }
  },

  _scheduleNoteWindowClamp() {
    if (this._noteClampTimer) clearTimeout(this._noteClampTimer);
    this._noteClampTimer = setTimeout(() => {
      this._noteClampTimer = null;
      this._clampNoteWindowsToViewport();
    }, NOTE_CLAMP_DELAY_MS);
  },

  // 放得进视口却有一部分在外面的窗口挪回来（只挪位置）
  _clampNoteWindowsToViewport() {
    const vp = _viewportSize();
    if (!(vp.width > 0 && vp.height > 0)) return;
    for (const win of this._noteWindows.values()) {
      if (win.closed || win._modeOn() || win.panelEl.style.display === 'none') continue;
      const r = win.panelEl.getBoundingClientRect();
      if (r.width > vp.width || r.height > vp.height) continue;
      if (r.left >= 0 && r.top >= 0 && r.right <= vp.width && r.bottom <= vp.height) continue;
      const left = Math.min(Math.max(0, r.left), vp.width - r.width);
      const top = Math.min(Math.max(0, r.top), vp.height - r.height);
      win.panelEl.style.left = `${Math.round(left)}px`;
      win.panelEl.style.top = `${Math.round(top)}px`;
      win._saveState();
    }
  },

  // 旧版本留在本机存储里的一份全局位置：第一个打开的窗口用它；键总是删掉
  _migrateLegacyNoteStateOnce() {
    if (this._legacyNoteStateMigrated) return;
    this._legacyNoteStateMigrated = true;
    const ls = typeof localStorage !== 'undefined' ? localStorage : null;
    if (!ls) return;
    try {
      const raw = ls.getItem(NOTE_LEGACY_STATE_KEY);
      if (raw !== null) {
        const rec = JSON.parse(raw);
        if (_noteRecordUsable(rec)) this._legacyNoteState = rec;
      }
    } catch (_) { /* 坏数据丢掉 */ }
    try {
      ls.removeItem(NOTE_LEGACY_STATE_KEY);
    } catch (_) { /* 删不掉就算了 */ }
  },

  // 撤销 / 重做之后：每个打开的窗口按图刷新
  _applyNoteGraphRestore() {
    this._refreshNoteWindowsFor(Array.from(this._noteWindows.keys()));
  },

  _refreshNoteWindowsFor(nodeIds) {
    const c = this.controller;
    for (const id of nodeIds || []) {
      const win = this._noteWindows.get(id);
      if (!win) continue;
      const data = c.getNodeNoteData(id);
      if (data) win.syncFromGraph(data.note, data.noteFormat, data.noteAlign);
    }
  },

  // 点在所有笔记窗（以及侧栏、面板、弹出框）外面：关掉最上面那个没钉固、没占模式的窗口
  _bindNoteWindowOutsideClick() {
    if (typeof document === 'undefined' || !document || typeof document.addEventListener !== 'function') return;
    document.addEventListener('mousedown', (e) => {
      if (this._noteWindows.size === 0) return;
      const t = e.target;
      if (!t || typeof t.closest !== 'function') return;
      if (t.closest('.note-window')) return;
      for (const id of NOTE_OUTSIDE_CLICK_EXEMPT) {
        const el = this.el(id);
        if (el && el.contains(t)) return;
      }
      let top = null;
      for (const w of this._noteWindows.values()) {
        if (w.closed || w.pinned || w._modeOn() || w.panelEl.style.display === 'none') continue;
        if (!top || w.zIndex > top.zIndex) top = w;
      }
      if (top && !top.justOpened) top.hide();
    });
  },
};

if (typeof UIManager === 'function') {
  Object.assign(UIManager.prototype, UINoteWindows);
}

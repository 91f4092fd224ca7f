// 看图窗与悬停备注：主窗口页面里的两个小显示面。
// 看图窗（ImageViewer）是每个图片节点一个的浮窗：适应窗口、原始大小、滚轮缩放（从适应比例到 1:1）、
// 拖动平移、每次转 90°，左右键或两侧按钮翻到那个方向上最近的图片节点。它只经控制器读图，从不改图，
// 关掉就什么也不留。悬停备注（_showTooltip / _hideTooltip）是指针旁的灰色小框，显示节点的备注，
// 旋转与缩放拖动时显示数值。两者的方法装到 UIManager.prototype 上；层叠与浮窗拖动用笔记窗那一段。
'use strict';

const IV_MIN_W = 320;
const IV_MIN_H = 240;
const IV_WHEEL_STEP = 1.1;
const IV_MISSING_TEXT = '图片丢失或被重命名';
const IV_PIN_TIPS = Object.freeze({ on: '钉固已开启：点击外部不关闭，仅 ✕ / Esc 可关', off: '钉固：开启后点击外部不关闭' });
const IV_OCR_UNAVAILABLE_TIP = 'OCR 暂不可用';
const NODE_TOOLTIP_OFFSET = 15;
const NODE_TOOLTIP_MARGIN = 4;

// 适应比例：自然尺寸（转 90°/270° 时宽高对调）放进舞台，从不放大；算不出时为 1
function ivFitScale(natW, natH, rotation, stageW, stageH) {
  const turned = rotation === 90 || rotation === 270;
  const w = turned ? natH : natW;
  const h = turned ? natW : natH;
  const s = Math.min(1, stageW / w, stageH / h);
  return Number.isFinite(s) && s > 0 ? s : 1;
}

// 缩放范围：适应比例（不大于 1）到 1:1
function ivClampScale(s, baseScale) {
  return Math.max(Math.min(baseScale, 1), Math.min(1, s));
}

// 悬停备注的位置：指针右下 15 px；越过右边（留 4 px）改到左边，越过下边改到上边；离左、上边不少于 4 px
function placeNodeTooltip(x, y, w, h, vw, vh) {
  let left = x + NODE_TOOLTIP_OFFSET;
  let top = y + NODE_TOOLTIP_OFFSET;
  if (left + w > vw - NODE_TOOLTIP_MARGIN) left = x - NODE_TOOLTIP_OFFSET - w;
  if (top + h > vh - NODE_TOOLTIP_MARGIN) top = y - NODE_TOOLTIP_OFFSET - h;
  return { left: Math.max(NODE_TOOLTIP_MARGIN, left), top: Math.max(NODE_TOOLTIP_MARGIN, top) };
}

let _ivStylesInstalled = false;

// 看图窗自己的样式表，整页一次
function _installImageViewerStyles() {
  if (_ivStylesInstalled || document.getElementById('imageViewerStyles')) return;
  _ivStylesInstalled = true;
  const style = document.createElement('style');
  style.id = 'imageViewerStyles';
  style.textContent = `
.iv-window { position: fixed; display: flex; flex-direction: column; min-width: ${IV_MIN_W}px; min-height: ${IV_MIN_H}px;
  background: #1c1d22; border: 1px solid #3a3b44; border-radius: 8px; box-shadow: 0 10px 32px rgba(0,0,0,.5); overflow: hidden;
  visibility: visible; color: #e7e7ea; font-size: 12px; }
.iv-window.fullscreen { left: 0 !important; top: 0 !important; width: 100vw !important; height: 100vh !important; border-radius: 0; border: 0; }
.iv-titlebar { position: relative; display: flex; align-items: center; height: 34px; padding: 0 6px; background: #24252b;
  border-bottom: 1px solid #33343b; cursor: move; flex: none; }
.iv-group { display: flex; gap: 4px; z-index: 1; }
.iv-group-right { margin-left: auto; }
.iv-btn { height: 24px; padding: 0 8px; border: 1px solid #3a3b44; border-radius: 5px; background: #2c2d34; color: #d8d8de; font-size: 12px; }
.iv-btn:hover { background: #383944; }
.iv-btn.active { background: #2f4f7a; border-color: #4a90e2; color: #fff; }
.iv-btn:disabled { opacity: .4; cursor: default; }
.iv-title { position: absolute; left: 0; right: 0; text-align: center; pointer-events: none; white-space: nowrap; overflow: hidden;
  text-overflow: ellipsis; padding: 0 230px; box-sizing: border-box; color: #f1f1f3; }
.iv-stage { position: relative; flex: 1; background: #141419; overflow: hidden; cursor: grab; }
.iv-img { position: absolute; left: 50%; top: 50%; transform-origin: center center; user-select: none; -webkit-user-drag: none; max-width: none; }
.iv-missing { position: absolute; inset: 0; display: none; align-items: center; justify-content: center; color: #9a9aa5; font-size: 14px; }
.iv-nav { position: absolute; top: 50%; width: 44px; height: 64px; margin-top: -32px; border: 0; border-radius: 6px;
  background: rgba(0,0,0,.25); color: #fff; font-size: 22px; opacity: 0; transition: opacity .15s; z-index: 2; }
.iv-nav[data-nav="left"] { left: 8px; }
.iv-nav[data-nav="right"] { right: 8px; }
.iv-stage:hover .iv-nav { opacity: 1; }
.iv-resize-handle { position: absolute; z-index: 30; }
.iv-window.fullscreen .iv-resize-handle { display: none; }
.iv-resize-handle-n, .iv-resize-handle-s { left: 12px; right: 12px; height: 6px; cursor: ns-resize; }
.iv-resize-handle-n { top: 0; } .iv-resize-handle-s { bottom: 0; }
.iv-resize-handle-w, .iv-resize-handle-e { top: 12px; bottom: 12px; width: 6px; cursor: ew-resize; }
.iv-resize-handle-w { left: 0; } .iv-resize-handle-e { right: 0; }
.iv-resize-handle-nw, .iv-resize-handle-ne, .iv-resize-handle-sw, .iv-resize-handle-se { width: 14px; height: 14px; }
.iv-resize-handle-nw { left: 0; top: 0; cursor: nwse-resize; } .iv-resize-handle-se { right: 0; bottom: 0; cursor: nwse-resize; }
.iv-resize-handle-ne { right: 0; top: 0; cursor: nesw-resize; } .iv-resize-handle-sw { left: 0; bottom: 0; cursor: nesw-resize; }
`;
  document.head.appendChild(style);
}

class ImageViewer {
  constructor(ui, nodeId, { title } = {}) {
    this.ui = ui;
    this.nodeId = nodeId;
    this.title = typeof title === 'string' && title !== '' ? title : '图片';
    this.zIndex = NOTE_Z_BASE;
    this.closed = false;
    this.pinned = false;
    this.isFullscreen = false;
    this.rotation = 0;
    this.fitMode = 'fit';
    this.scale = 1;
    this.baseScale = 1;
    this.panX = 0;
    this.panY = 0;
    this._hasImage = false;
    this._dragging = false;
    this._build();
  }

  static defaultSize() {
    const vp = _viewportSize();
    return { width: Math.max(420, Math.round(vp.width / 2)), height: Math.max(300, Math.round((vp.height * 2) / 3)) };
  }

  get controller() {
    return this.ui.controller;
  }

  _build() {
    _installImageViewerStyles();
    const mk = (tag, cls, parent, attrs = {}) => {
      const el = document.createElement(tag);
      if (cls) el.className = cls;
      for (const [k, v] of Object.entries(attrs)) {
        if (k === 'text') el.textContent = v;
        else el.setAttribute(k, v);
      }
      if (parent) parent.appendChild(el);
      return el;
    };
    const panel = mk('div', 'iv-window');
    panel.style.display = 'none';
    const bar = mk('div', 'iv-titlebar', panel);
    const left = mk('div', 'iv-group iv-group-left', bar);
    const btn = (parent, act, text, tip) => mk('button', 'iv-btn', parent, { type: 'button', 'data-act': act, text, ...(tip ? { 'data-tooltip': tip } : {}) });
    this._fillBtn = btn(left, 'fill', '填充', '在适应窗口与原始大小之间切换');
    btn(left, 'rotate', '旋转90°');
    // OCR 按钮：OCR 流程在的时候才能点；不能点时提示挂在外层（禁用的按钮收不到鼠标事件）
    const ocrWrap = mk('span', 'iv-ocr-wrap', left);
    this._ocrBtn = btn(ocrWrap, 'ocr', 'OCR');
    this._ocrWrap = ocrWrap;
    this._titleEl = mk('div', 'iv-title', bar);
    const right = mk('div', 'iv-group iv-group-right', bar);
    this._pinBtn = btn(right, 'pin', '钉固', IV_PIN_TIPS.off);
    btn(right, 'center', '恢复居中');
    this._fullBtn = btn(right, 'fullscreen', '全屏化');
    btn(right, 'close', '✕', '关闭');
    const stage = mk('div', 'iv-stage', panel);
    mk('button', 'iv-nav', stage, { type: 'button', 'data-nav': 'left', 'data-tooltip': '上一张（←）', text: '‹' });
    mk('button', 'iv-nav', stage, { type: 'button', 'data-nav': 'right', 'data-tooltip': '下一张（→）', text: '›' });
    this._img = mk('img', 'iv-img', stage, { alt: '', draggable: 'false' });
    this._missing = mk('div', 'iv-missing', stage, { text: IV_MISSING_TEXT });
    this._stage = stage;
    this._bar = bar;
    this.panelEl = panel;
    document.body.appendChild(panel);
    this._setTitleText();
    this._refreshOcrButton();
    this._bind();
  }

  _bind() {
    const panel = this.panelEl;
    const stage = this._stage;
    panel.addEventListener('mousedown', () => this.ui._bringNoteToFront(this), true);
    this._bar.addEventListener('click', (e) => {
      const b = e.target && e.target.closest ? e.target.closest('[data-act]') : null;
      if (b) this._onAction(b.getAttribute('data-act'));
    });
    stage.addEventListener('click', (e) => {
      const nav = e.target && e.target.closest ? e.target.closest('[data-nav]') : null;
      if (!nav) return;
      e.stopPropagation();
      this.ui.switchImageViewerImage(nav.getAttribute('data-nav'), this);
    });
    attachFloatingMove(this._bar, panel, {
      canStart: (e) => !this.isFullscreen && !(e.target && e.target.closest && e.target.closest('.iv-group')),
    });
    this._resizeHandles = attachFloatingResize(panel, {
      minW: IV_MIN_W, minH: IV_MIN_H, className: 'iv-resize-handle', onEnd: () => this._recomputeFit(),
    });
    // 滚轮缩放（只在有图时），页面本身不滚
    stage.addEventListener('wheel', (e) => {
      e.preventDefault();
      if (!this._hasImage) return;
      this._setScale(this.scale * (e.deltaY < 0 ? IV_WHEEL_STEP : 1 / IV_WHEEL_STEP));
      this.fitMode = Math.abs(this.scale - 1) < 0.001 ? 'actual' : 'fit';
      this._fillBtn.classList.toggle('active', this.fitMode === 'actual');
      this._applyTransform();
    }, { passive: false });
    // 左键拖动平移
    let drag = null;
    stage.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || !this._hasImage || (e.target.closest && e.target.closest('[data-nav]'))) return;
      drag = { id: e.pointerId, x: e.clientX, y: e.clientY, panX: this.panX, panY: this.panY };
      this._dragging = true;
      try {
        stage.setPointerCapture(e.pointerId);
      } catch (_) { /* 没有捕获也照样跟 */ }
    });
    stage.addEventListener('pointermove', (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      this.panX = drag.panX + (e.clientX - drag.x);
      this.panY = drag.panY + (e.clientY - drag.y);
      this._applyTransform();
    });
    const end = (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      drag = null;
      this._dragging = false;
    };
    stage.addEventListener('pointerup', end);
    stage.addEventListener('pointercancel', end);
    this._img.addEventListener('load', () => {
      if (this.closed) return;
      this._hasImage = true;
      this._missing.style.display = 'none';
      this._img.style.display = '';
      const w = this._img.naturalWidth;
      const h = this._img.naturalHeight;
      Object.assign(this._img.style, { width: `${w}px`, height: `${h}px`, marginLeft: `${-w / 2}px`, marginTop: `${-h / 2}px` });
      this._recomputeFit();
    });
    this._img.addEventListener('error', () => {
      if (!this.closed && this._img.getAttribute('src')) this.showMissing();
    });
    // Esc：文档的捕获阶段，只有最上面的看图窗接（一次关一个）；焦点在笔记窗里时留给笔记窗
    this._keyHandler = (e) => {
      if (e.key !== 'Escape' || this.closed || this.ui._topImageViewer() !== this) return;
      if (e.target && e.target.closest && e.target.closest('.note-window')) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      this.ui.closeImageViewer(this.nodeId);
    };
    document.addEventListener('keydown', this._keyHandler, true);
  }

  _onAction(act) {
    if (act === 'fill') {
      this.fitMode = this.fitMode === 'actual' ? 'fit' : 'actual';
      this.panX = 0;
      this.panY = 0;
      this.scale = this.fitMode === 'actual' ? 1 : this.baseScale;
      this._fillBtn.classList.toggle('active', this.fitMode === 'actual');
      this._applyTransform();
    } else if (act === 'rotate') {
      this.rotation = (this.rotation + 90) % 360;
      this.panX = 0;
      this.panY = 0;
      this._recomputeFit();
    } else if (act === 'ocr') {
      const c = this.controller;
      if (typeof c.openOcrForNode === 'function') {
        Promise.resolve()
          .then(() => c.openOcrForNode(this.nodeId))
          .catch((err) => Logger.warn('[看图] OCR 失败:', err));
      }
    } else if (act === 'pin') {
      this.pinned = !this.pinned;
      this._pinBtn.classList.toggle('active', this.pinned);
      this._pinBtn.setAttribute('data-tooltip', this.pinned ? IV_PIN_TIPS.on : IV_PIN_TIPS.off);
    } else if (act === 'center') {
      if (this.isFullscreen) this._setFullscreen(false);
      this._placeDefault();
      this.panX = 0;
      this.panY = 0;
      this._recomputeFit();
    } else if (act === 'fullscreen') {
      this._setFullscreen(!this.isFullscreen);
    } else if (act === 'close') {
      this.ui.closeImageViewer(this.nodeId);
    }
  }

  _refreshOcrButton() {
    const available = typeof this.controller.openOcrForNode === 'function';
    this._ocrBtn.disabled = !available;
    if (available) {
      this._ocrBtn.setAttribute('data-tooltip', '识别这张图里的文字');
      this._ocrWrap.removeAttribute('data-tooltip');
    } else {
      this._ocrBtn.removeAttribute('data-tooltip');
      this._ocrWrap.setAttribute('data-tooltip', IV_OCR_UNAVAILABLE_TIP);
    }
  }

  _setTitleText() {
    this._titleEl.textContent = this.title;
    this._titleEl.setAttribute('title', '');
  }

  _placeDefault() {
    const size = ImageViewer.defaultSize();
    const vp = _viewportSize();
    Object.assign(this.panelEl.style, {
      width: `${size.width}px`, height: `${size.height}px`,
      left: `${Math.max(0, Math.round((vp.width - size.width) / 2))}px`, top: `${Math.max(0, Math.round((vp.height - size.height) / 2))}px`,
    });
  }

  open() {
    this._placeDefault();
    this.panelEl.style.display = 'flex';
    this.ui._bringNoteToFront(this);
  }

  setImage(dataUrl) {
    if (this.closed) return;
    this._img.setAttribute('src', String(dataUrl));
  }

  showMissing() {
    this._img.removeAttribute('src');
    this._img.style.display = 'none';
    this._hasImage = false;
    this._missing.style.display = 'flex';
  }

  setTitle(title) {
    this.title = typeof title === 'string' && title !== '' ? title : '图片';
    this._setTitleText();
  }

  // 换到另一个节点：标题与节点立刻换，位置、尺寸、钉固、全屏与旋转不动；旧图留着直到新图到
  setNode(nodeId, { imageDataUrl } = {}) {
    this.nodeId = nodeId;
    this.setTitle(this.controller.getNodeText(nodeId));
    this._refreshOcrButton();
    if (imageDataUrl) this.setImage(imageDataUrl);
  }

  _stageSize() {
    return { width: this._stage.clientWidth, height: this._stage.clientHeight };
  }

  _recomputeFit() {
    if (!this._hasImage) return;
    const st = this._stageSize();
    this.baseScale = ivFitScale(this._img.naturalWidth, this._img.naturalHeight, this.rotation, st.width, st.height);
    this.scale = this.fitMode === 'actual' ? 1 : this.baseScale;
    this._applyTransform();
  }

  _setScale(s) {
    this.scale = ivClampScale(s, this.baseScale);
    if (Math.abs(this.scale - this.baseScale) < 0.001) {
      this.panX = 0;
      this.panY = 0;
    }
  }

  _applyTransform() {
    this._img.style.transform = `translate(${this.panX}px, ${this.panY}px) scale(${this.scale}) rotate(${this.rotation}deg)`;
  }

  // 全屏：同一时刻最多一个看图窗全屏；顶栏、侧栏与拉伸把手藏起来
  _setFullscreen(on) {
    if (on) {
      for (const v of this.ui._imageViewers.values()) if (v !== this && v.isFullscreen) v._setFullscreen(false);
    }
    this.isFullscreen = on;
    this.panelEl.classList.toggle('fullscreen', on);
    this._fullBtn.textContent = on ? '⤓' : '全屏化';
    this._fullBtn.setAttribute('data-tooltip', on ? '恢复窗口' : '全屏化');
    this.ui._syncNoteChrome();
    const refit = () => this._recomputeFit();
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(refit);
    else setTimeout(refit, 16);
  }

  destroy() {
    if (this.closed) return;
    this.closed = true;
    document.removeEventListener('keydown', this._keyHandler, true);
    const wasFull = this.isFullscreen;
    this.isFullscreen = false;
    this.panelEl.remove();
    if (this.ui._imageViewers.get(this.nodeId) === this) this.ui._imageViewers.delete(this.nodeId);
    if (wasFull) this.ui._syncNoteChrome();
  }
}

// ===========================================================================
// UIManager 的看图窗与悬停备注（装到 UIManager.prototype）
// ===========================================================================

const UIImageViewers = {
  async openImageViewer(nodeId) {
    if (nodeId === undefined || nodeId === null) return;
    const c = this.controller;
    if (typeof c.isDesktopMode === 'function' && !c.isDesktopMode()) {
      this.notify('图片功能仅桌面版支持');
      return;
    }
    const node = c.graphStore.getNode(nodeId);
    if (!node || typeof node.imagePath !== 'string' || node.imagePath === '') {
      this.notify('该节点没有图片');
      return;
    }
    const title = typeof node.text === 'string' && node.text !== '' ? node.text : '图片';
    let viewer = this._imageViewers.get(nodeId);
    if (!viewer) {
      viewer = new ImageViewer(this, nodeId, { title });
      this._imageViewers.set(nodeId, viewer);
      viewer.open();
    } else {
      viewer.setTitle(title);
      this._bringNoteToFront(viewer);
    }
    let url = null;
    try {
      url = await c.getImageDataUrl(nodeId);
    } catch (err) {
      Logger.warn('[看图] 读取图片失败:', err);
    }
    if (viewer.closed || viewer.nodeId !== nodeId) return;
    if (url) viewer.setImage(url);
    else viewer.showMissing();
  },

  closeImageViewer(nodeId) {
    const v = this._imageViewers.get(nodeId);
    if (v) v.destroy();
  },

  closeAllImageViewers() {
    for (const v of Array.from(this._imageViewers.values())) v.destroy();
  },

  _topImageViewer() {
    let top = null;
    for (const v of this._imageViewers.values()) {
      if (v.closed || v.panelEl.style.display === 'none') continue;
      if (!top || v.zIndex > top.zIndex) top = v;
    }
    return top;
  },

  // 翻到那个方向上最近的图片节点；true 表示这次按键用掉了。连按时只显示最后一次请求的图。
  async switchImageViewerImage(direction, viewer) {
    const c = this.controller;
    const v = viewer && !viewer.closed && this._imageViewers.get(viewer.nodeId) === viewer ? viewer : this._topImageViewer();
    if (!v) return false;
    if (c._isAIOperating || c._isImportingImages) return false;
    const next = c._findNearestImageNodeFrom(v.nodeId, direction);
    if (next === null || next === undefined) return true;
    const other = this._imageViewers.get(next);
    if (other && other !== v) other.destroy();
    if (this._imageViewers.get(v.nodeId) === v) this._imageViewers.delete(v.nodeId);
    this._imageViewers.set(next, v);
    v.setNode(next, {});
    if (typeof c.focusOnNodeNoPulse === 'function') c.focusOnNodeNoPulse(next);
    const seq = (this._ivSwitchSeq = (this._ivSwitchSeq || 0) + 1);
    let url = null;
    try {
      url = await c.getImageDataUrl(next);
    } catch (err) {
      Logger.warn('[看图] 读取图片失败:', err);
    }
    if (v.closed || seq !== this._ivSwitchSeq) return true;
    if (url) v.setImage(url);
    else v.showMissing();
    return true;
  },

  // 悬停备注：给了文字就显示它（旋转、缩放时的数值），否则显示节点的备注；空白时藏起来
  _showTooltip(nodeId, x, y, text) {
    const c = this.controller;
    const shown = typeof text === 'string' ? text : nodeId !== undefined && nodeId !== null ? c.getNodeNote(nodeId) : '';
    if (typeof shown !== 'string' || shown.trim() === '') {
      this._hideTooltip();
      return;
    }
    let el = this._nodeTooltipEl;
    if (!el) {
      el = document.createElement('div');
      el.className = 'node-tooltip';
      document.body.appendChild(el);
      this._nodeTooltipEl = el;
    }
    el.textContent = shown;
    el.style.display = 'block';
    const vp = _viewportSize();
    const r = el.getBoundingClientRect();
    const pos = placeNodeTooltip(Number(x) || 0, Number(y) || 0, r.width, r.height, vp.width, vp.height);
    el.style.left = `${Math.round(pos.left)}px`;
    el.style.top = `${Math.round(pos.top)}px`;
  },

  _hideTooltip() {
    if (this._nodeTooltipEl) this._nodeTooltipEl.style.display = 'none';
  },
};

if (typeof UIManager === 'function') {
  Object.assign(UIManager.prototype, UIImageViewers);
}

// 只读的图画布（GraphViewer）：蓝图详情与云端存档的查看窗共用。
// 它拿一块 <canvas> 与一张图 {nodes, connections}，自带渲染器：适配视图、左键拖动平移、滚轮缩放、
// 悬停提示；不选中、不拖节点、不接键盘。一帧最多画一次（动画帧里），destroy() 拆掉它绑的一切。
//
// 节点：{id | hexId, x, y, radius, color, text, note, link, pinned, imagePath, imageAspect, imageVisible,
//        coreLevel, originalColor, mergedInto}；mergedInto 有值的（合并进别的节点的成员）不画。
// 连线：{from, to, separator}，两端是节点对象或节点 id；两端都在的才画。
//
// 选项（两处调用的不同都在这里）：
//   imageCache     有：向它要位图（get / hasFailed / request），画真图；没有：图片节点画占位
//   separators     画连线的分隔标记（默认 false）
//   coreLevels     带上节点的核心等级（默认 true）
//   fitImages      适配时图片节点按图片矩形算（默认 true；false 时一律按圆）
//   view           主画布的视图状态：颜色、字号、名称字数从它取（缺的用默认值）
//   nodeStyle      节点样式（默认 "vortex"）
//   background     背景 {type, showCoord}（默认无网格）
//   minScale, maxScale, fitMaxScale, fitPadding   缩放范围与适配（0.1、5、1、0.1）
//   tooltipNameClass   提示里名称元素的类（默认 "bp-viewer-tip-name"）
//   requestFrame / cancelFrame, document, window   测试时注入
'use strict';

const GRAPH_VIEWER_DEFAULTS = Object.freeze({
  minScale: 0.1, maxScale: 5, fitMaxScale: 1, fitPadding: 0.1,
  nodeRadius: 40, nodeColor: '#ffffff', fontSize: 14, nodeStyle: 'vortex',
  tooltipNameClass: 'bp-viewer-tip-name',
});
// 滚轮缩放：每单位滚动量的指数系数
const GRAPH_VIEWER_WHEEL_K = 0.0015;
const GRAPH_VIEWER_TIP_GAP = 15;
const GRAPH_VIEWER_TIP_MARGIN = 4;

const _gvFinite = (v) => typeof v === 'number' && Number.isFinite(v);
const _gvPresent = (v) => v !== undefined && v !== null;
const _gvText = (v) => (typeof v === 'string' ? v.trim() : '');

class GraphViewer {
  constructor(canvas, graph, options = {}) {
    const o = options && typeof options === 'object' ? options : {};
    this.canvas = canvas;
    this.options = { ...GRAPH_VIEWER_DEFAULTS, ...o };
    this._doc = o.document || (typeof document !== 'undefined' ? document : null);
    this._win = o.window || (typeof window !== 'undefined' ? window : null);
    this._raf = typeof o.requestFrame === 'function' ? o.requestFrame
      : (typeof requestAnimationFrame === 'function' ? (fn) => requestAnimationFrame(fn) : (fn) => setTimeout(fn, 16));
    this._caf = typeof o.cancelFrame === 'function' ? o.cancelFrame
      : (typeof cancelAnimationFrame === 'function' ? (h) => cancelAnimationFrame(h) : (h) => clearTimeout(h));
    // 选框层从不画，只因渲染器要一块
    const selection = o.selectionCanvas || (this._doc ? this._doc.createElement('canvas') : null);
    if (selection) {
      selection.width = canvas.width;
      selection.height = canvas.height;
    }
    this.renderer = new CanvasRenderer(canvas, selection, { mode: 'normal', spriteCanvas: o.spriteCanvas });
    this.view = { scale: 1, offsetX: 0, offsetY: 0 };
    this.hoveredId = null;
    this._drag = null;
    this._frame = null;
    this._tip = null;
    this._handlers = [];
    this._build(graph);
    if (this.options.imageCache) {
      for (const n of this.nodes) if (n.imagePath) this.options.imageCache.request(n.imagePath);
    }
    this.view = this.fitView();
    this._bind();
    this.render();
  }

  // ----- 数据：节点项只建一次，每帧只改悬停与位图

  _build(graph) {
    const g = graph && typeof graph === 'object' ? graph : {};
    const o = this.options;
    const byRef = new Map();
    const byId = new Map();
    this.nodes = [];
    this._items = [];
    for (const n of Array.isArray(g.nodes) ? g.nodes : []) {
      if (!n || typeof n !== 'object' || _gvPresent(n.mergedInto)) continue;
      const id = _gvPresent(n.id) ? n.id : n.hexId;
      const item = {
        id, x: _gvFinite(n.x) ? n.x : 0, y: _gvFinite(n.y) ? n.y : 0,
        radius: _gvFinite(n.radius) && n.radius > 0 ? n.radius : o.nodeRadius,
        color: typeof n.color === 'string' && n.color !== '' ? n.color : o.nodeColor,
        text: typeof n.text === 'string' ? n.text : '', link: n.link || null, quickCaptureSlot: null,
        pinned: n.pinned === true,
        imagePath: n.imagePath || null, imageOriginalPath: n.imageOriginalPath || null,
        imageAspect: _gvPresent(n.imageAspect) ? n.imageAspect : null, imageVisible: n.imageVisible !== false,
        imageBitmap: null, imageFailed: false, mergedData: null,
        coreLevel: o.coreLevels === false ? 0 : (_gvFinite(n.coreLevel) ? n.coreLevel : 0),
        originalColor: _gvPresent(n.originalColor) ? n.originalColor : null,
        hasNote: _gvText(n.note) !== '',
        selected: false, hovered: false, isLastSelected: false, highlightName: null, highlightNote: false,
        connected: false, aiHighlight: false, pulseHighlight: 0, _tempUnmerged: false, _tempUnmergedDim: false,
      };
      const entry = { item, name: _gvText(n.text), note: _gvText(n.note) };
      this.nodes.push(item);
      this._items.push(entry);
      byRef.set(n, item);
      if (_gvPresent(id) && !byId.has(id)) byId.set(id, item);
    }
    const end = (v) => (v && typeof v === 'object' ? byRef.get(v) : byId.get(v));
    this.connections = [];
    for (const c of Array.isArray(g.connections) ? g.connections : []) {
      if (!c || typeof c !== 'object') continue;
      const a = end(c.from);
      const b = end(c.to);
      if (!a || !b || a === b) continue;
      this.connections.push({ from: a, to: b, selected: false, connected: false,
        separator: o.separators === true && Boolean(c.separator), extraEdge: false });
    }
    const vs = o.view && typeof o.view === 'object' ? o.view : {};
    const colors = {};
    // 颜色与主画布同一套默认值
    for (const k of Object.keys(RENDER_COLOR_DEFAULTS)) {
      colors[k] = typeof vs[k] === 'string' && vs[k] !== '' ? vs[k] : RENDER_COLOR_DEFAULTS[k];
    }
    this._frameData = {
      nodes: null, connections: null, colors,
      fontSize: _gvFinite(vs.fontSize) && vs.fontSize > 0 ? vs.fontSize : o.fontSize,
      nameDisplayChars: _gvFinite(vs.nameDisplayChars) && vs.nameDisplayChars > 0 ? vs.nameDisplayChars : 0,
      background: o.background || { type: 'none', showCoord: false },
      noteHalo: vs.showNoteHalo !== false,
      nodeStyle: typeof o.nodeStyle === 'string' && o.nodeStyle !== '' ? o.nodeStyle : GRAPH_VIEWER_DEFAULTS.nodeStyle,
    };
  }

  isEmpty() {
    return this.nodes.length === 0;
  }

  // ----- 视图

  // 适配：外接框四周各留一成，不放大；框不是有限数时 scale 1、原点
  fitView() {
    const o = this.options;
    let minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
    for (const n of this.nodes) {
      const rect = o.fitImages !== false && typeof getImageNodeRect === 'function' ? getImageNodeRect(n) : null;
      const hw = rect ? rect.w / 2 : n.radius;
      const hh = rect ? rect.h / 2 : n.radius;
      minX = Math.min(minX, n.x - hw);
      maxX = Math.max(maxX, n.x + hw);
      minY = Math.min(minY, n.y - hh);
      maxY = Math.max(maxY, n.y + hh);
    }
    if (![minX, maxX, minY, maxY].every(Number.isFinite)) return { scale: 1, offsetX: 0, offsetY: 0 };
    const W = this.canvas.width;
    const H = this.canvas.height;
    const pad = 1 + 2 * o.fitPadding;
    const w = Math.max(1, maxX - minX);
    const h = Math.max(1, maxY - minY);
    const scale = Math.min(W / (pad * w), H / (pad * h), o.fitMaxScale);
    return { scale, offsetX: W / 2 - ((minX + maxX) / 2) * scale, offsetY: H / 2 - ((minY + maxY) / 2) * scale };
  }

  fit() {
    this.view = this.fitView();
    this._setHover(null);
    this._hideTip();
    this.requestFrame();
  }

  // 画布像素 → 世界坐标（经画布在屏幕上的矩形）
  canvasPoint(clientX, clientY) {
    const c = this.canvas;
    const r = typeof c.getBoundingClientRect === 'function' ? c.getBoundingClientRect() : { left: 0, top: 0, width: c.width, height: c.height };
    const kx = r.width > 0 ? c.width / r.width : 1;
    const ky = r.height > 0 ? c.height / r.height : 1;
    return { x: (clientX - r.left) * kx, y: (clientY - r.top) * ky };
  }

  worldPoint(px, py) {
    const v = this.view;
    return { x: (px - v.offsetX) / v.scale, y: (py - v.offsetY) / v.scale };
  }

  // 以指针为中心缩放 e^(−k·delta)，夹在 [minScale, maxScale]；没变就什么都不做
  zoomAt(clientX, clientY, deltaY) {
    const o = this.options;
    const v = this.view;
    const next = Math.min(o.maxScale, Math.max(o.minScale, v.scale * Math.exp(-GRAPH_VIEWER_WHEEL_K * (Number(deltaY) || 0))));
    if (next === v.scale) return false;
    const p = this.canvasPoint(clientX, clientY);
    const w = this.worldPoint(p.x, p.y);
    this.view = { scale: next, offsetX: p.x - w.x * next, offsetY: p.y - w.y * next };
    this.requestFrame();
    return true;
  }

  panBy(dx, dy) {
    this.view = { scale: this.view.scale, offsetX: this.view.offsetX + dx, offsetY: this.view.offsetY + dy };
    this.requestFrame();
  }

  // ----- 悬停：从最后一个节点往前找；显示图片的按图片矩形，别的按半径

  hitTest(wx, wy) {
    for (let i = this._items.length - 1; i >= 0; i--) {
      const entry = this._items[i];
      const n = entry.item;
      const rect = typeof getImageNodeRect === 'function' ? getImageNodeRect(n) : null;
      if (rect) {
        if (Math.abs(wx - n.x) <= rect.w / 2 && Math.abs(wy - n.y) <= rect.h / 2) return entry;
      } else if ((wx - n.x) ** 2 + (wy - n.y) ** 2 <= n.radius * n.radius) {
        return entry;
      }
    }
    return null;
  }

  _setHover(entry) {
    const id = entry ? entry.item.id : null;
    if (id === this.hoveredId) return false;
    for (const e of this._items) e.item.hovered = entry !== null && e === entry;
    this.hoveredId = id;
    this.requestFrame();
    return true;
  }

  _hover(clientX, clientY) {
    const p = this.canvasPoint(clientX, clientY);
    const w = this.worldPoint(p.x, p.y);
    const entry = this.hitTest(w.x, w.y);
    if (this._setHover(entry)) {
      if (entry && (entry.name !== '' || entry.note !== '')) this._showTip(entry, clientX, clientY);
      else this._hideTip();
    } else if (entry) {
      this._placeTip(clientX, clientY);
    }
  }

  // ----- 提示：页面里一个 .node-tooltip，与主画布的提示分开

  _showTip(entry, clientX, clientY) {
    const doc = this._doc;
    if (!doc || !doc.body) return;
    if (!this._tip) {
      this._tip = doc.createElement('div');
      this._tip.className = 'node-tooltip';
      doc.body.appendChild(this._tip);
    }
    const tip = this._tip;
    tip.textContent = '';
    if (entry.name !== '') {
      const name = doc.createElement('div');
      name.className = this.options.tooltipNameClass;
      name.textContent = entry.name;
      tip.appendChild(name);
    }
    if (entry.note !== '') tip.appendChild(doc.createTextNode(entry.note));
    tip.style.display = 'block';
    this._placeTip(clientX, clientY);
  }

  _placeTip(clientX, clientY) {
    const tip = this._tip;
    if (!tip || tip.style.display === 'none') return;
    const r = typeof tip.getBoundingClientRect === 'function' ? tip.getBoundingClientRect() : { width: 0, height: 0 };
    const win = this._win || {};
    const W = _gvFinite(win.innerWidth) ? win.innerWidth : Infinity;
    const H = _gvFinite(win.innerHeight) ? win.innerHeight : Infinity;
    const gap = GRAPH_VIEWER_TIP_GAP;
    const m = GRAPH_VIEWER_TIP_MARGIN;
    let x = clientX + gap;
    let y = clientY + gap;
    if (x + r.width > W - m) x = clientX - gap - r.width;
    if (y + r.height > H - m) y = clientY - gap - r.height;
    tip.style.left = `${Math.max(m, x)}px`;
    tip.style.top = `${Math.max(m, y)}px`;
  }

  _hideTip() {
    if (this._tip) this._tip.style.display = 'none';
  }

  // ----- 手势

  _on(target, type, fn, opts) {
    if (!target || typeof target.addEventListener !== 'function') return;
    target.addEventListener(type, fn, opts);
    this._handlers.push([target, type, fn, opts]);
  }

  _bind() {
    const c = this.canvas;
    this._on(c, 'pointerdown', (e) => {
      if (e.button !== 0) return;
      this._setHover(null);
      this._hideTip();
      this._drag = { x: e.clientX, y: e.clientY, pointerId: e.pointerId };
      if (c.classList) c.classList.add('bp-viewer-dragging');
      if (typeof c.setPointerCapture === 'function' && e.pointerId !== undefined) {
        try { c.setPointerCapture(e.pointerId); } catch (_) { /* 指针已不在 */ }
      }
      if (typeof e.preventDefault === 'function') e.preventDefault();
    });
    this._on(c, 'pointermove', (e) => {
      if (this._drag) {
        const a = this.canvasPoint(this._drag.x, this._drag.y);
        const b = this.canvasPoint(e.clientX, e.clientY);
        this._drag.x = e.clientX;
        this._drag.y = e.clientY;
        this.panBy(b.x - a.x, b.y - a.y);
      } else {
        this._hover(e.clientX, e.clientY);
      }
    });
    const end = (e) => this._endDrag(e);
    this._on(c, 'pointerup', end);
    this._on(c, 'pointercancel', end);
    this._on(c, 'pointerleave', (e) => {
      this._endDrag(e);
      this._setHover(null);
      this._hideTip();
    });
    this._on(c, 'wheel', (e) => {
      if (typeof e.preventDefault === 'function') e.preventDefault();
      this.zoomAt(e.clientX, e.clientY, e.deltaY);
    }, { passive: false });
  }

  _endDrag(e) {
    if (!this._drag) return;
    const c = this.canvas;
    const id = this._drag.pointerId;
    this._drag = null;
    if (c.classList) c.classList.remove('bp-viewer-dragging');
    if (typeof c.releasePointerCapture === 'function' && id !== undefined) {
      try { c.releasePointerCapture(id); } catch (_) { /* 已释放 */ }
    }
    if (e && typeof e.preventDefault === 'function' && e.type === 'pointerup') e.preventDefault();
  }

  // ----- 画

  requestFrame() {
    if (this._frame !== null || !this.renderer) return;
    this._frame = this._raf(() => {
      this._frame = null;
      this.render();
    });
  }

  render() {
    if (!this.renderer) return;
    const cache = this.options.imageCache;
    const v = this.view;
    const W = this.canvas.width;
    const H = this.canvas.height;
    const cull = typeof visibleWorldRect === 'function' ? visibleWorldRect(v, W, H) : null;
    const keep = cull && typeof nodeSurvivesCull === 'function' ? (n) => nodeSurvivesCull(n, n.x, n.y, cull) : () => true;
    const keepLine = cull && typeof connectionSurvivesCull === 'function'
      ? (c) => connectionSurvivesCull(c.from.x, c.from.y, c.to.x, c.to.y, cull) : () => true;
    const nodes = [];
    for (const n of this.nodes) {
      if (!keep(n)) continue;
      if (cache && n.imagePath && n.imageVisible) {
        n.imageBitmap = cache.get(n.imagePath) || null;
        n.imageFailed = !n.imageBitmap && cache.hasFailed(n.imagePath);
      }
      nodes.push(n);
    }
    const data = this._frameData;
    data.nodes = nodes;
    data.connections = this.connections.filter(keepLine);
    try {
      this.renderer.render(data, v);
    } catch (err) {
      if (typeof Logger !== 'undefined') Logger.warn('[只读画布] 绘制失败:', err);
    }
    if (this.renderer.isAnimating()) this.requestFrame();
  }

  resize(width, height) {
    if (!this.renderer) return;
    this.renderer.resize(Math.max(1, width), Math.max(1, height));
    this.requestFrame();
  }

  destroy() {
    for (const [target, type, fn, opts] of this._handlers) target.removeEventListener(type, fn, opts);
    this._handlers = [];
    if (this._frame !== null) this._caf(this._frame);
    this._frame = null;
    if (this._tip && this._tip.parentNode) this._tip.parentNode.removeChild(this._tip);
    this._tip = null;
    if (this.canvas && this.canvas.classList) this.canvas.classList.remove('bp-viewer-dragging');
    this._drag = null;
    this.renderer = null;
    this.nodes = [];
    this._items = [];
    this.connections = [];
    this.hoveredId = null;
  }
}

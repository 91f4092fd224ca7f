// 会话地图 SessionMap：当前会话整棵对话树的画布视图。每条消息一个方框，显示中的路径金色，重试出来的回答蓝色；
// 滚轮缩放、拖空白处平移、悬停显示全文、右键把菜单交还给面板。只读打开时拿到的快照，不碰主图与它的视图；
// 切换、删除等动作都经构造时给的两个回调交给面板。
//
// 布局、适配、夹紧与缩放是下面的纯函数（世界坐标是方框中心；屏幕 = 世界 × scale + offset，CSS 像素）。
'use strict';

const SESSION_MAP_BOX_W = 160;
const SESSION_MAP_BOX_H = 48;
const SESSION_MAP_BOX_RADIUS = 8;
const SESSION_MAP_ROW_PITCH = 80;
const SESSION_MAP_GAP = 24;
const SESSION_MAP_ROOT_GAP = 48;
const SESSION_MAP_MARGIN = 40;
const SESSION_MAP_MIN_SCALE = 0.3;
const SESSION_MAP_MAX_SCALE = 2.0;
const SESSION_MAP_TOOLTIP_DELAY_MS = 500;
const SESSION_MAP_TOOLTIP_GAP = 8;
const SESSION_MAP_TOOLTIP_MAX_W = 360;
const SESSION_MAP_TOOLTIP_MAX_H = 300;
const SESSION_MAP_TEXT_MAX_W = 144;
const SESSION_MAP_COLORS = Object.freeze({
  box: '#FF7EAA',
  retry: '#5B8DEF',
  path: '#FFC857',
  edge: 'rgba(255, 255, 255, 0.28)',
  hover: '#FFFFFF',
  border: 'rgba(255, 255, 255, 0.22)',
  text: '#FFFFFF',
  empty: 'rgba(255, 255, 255, 0.55)',
});
const SESSION_MAP_FONT_PX = 12;
const SESSION_MAP_FONT = `${SESSION_MAP_FONT_PX}px "Microsoft YaHei", "PingFang SC", sans-serif`;
// 打开时方框里的字至少这么大（屏幕像素）
const SESSION_MAP_READABLE_PX = 11;

const _smTime = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// 快照的索引：nodes（快照顺序）、byId、children（父 id → 按 createdAt 升序的孩子）、roots（父不在快照里的，按 createdAt）。
function sessionMapIndex(snapshot) {
  const list = snapshot && Array.isArray(snapshot.nodes) ? snapshot.nodes.filter((n) => n && typeof n.id === 'string') : [];
  const byId = new Map();
  for (const n of list) if (!byId.has(n.id)) byId.set(n.id, n);
  const nodes = [...byId.values()];
  const children = new Map();
  const roots = [];
  for (const n of nodes) {
    if (typeof n.parentId === 'string' && byId.has(n.parentId) && n.parentId !== n.id) {
      if (!children.has(n.parentId)) children.set(n.parentId, []);
      children.get(n.parentId).push(n);
    } else {
      roots.push(n);
    }
  }
  // sort 是稳定的：同一时间的保持快照里的先后
  const byTime = (a, b) => _smTime(a.createdAt) - _smTime(b.createdAt);
  for (const kids of children.values()) kids.sort(byTime);
  roots.sort(byTime);
  return { nodes, byId, children, roots };
}

// 简化的整洁树布局：每棵根树深度优先，叶子依次往右排，有孩子的放在孩子 x 的中位数上，y = 深度 × 行距；
// 不同根的树之间多空 48。返回 {positions: id → {x, y}, bounds: {minX, minY, maxX, maxY}（覆盖所有方框）或 null}。
// 父链成环的消息（存坏了的树）没有根可达，当作各自的根接在后面。
function sessionMapLayout(index) {
  const positions = new Map();
  let cursor = 0;
  const placeTree = (root) => {
    // 显式的栈走后序，深的对话也不会爆调用栈
    const frame = (node, depth) => {
      positions.set(node.id, null);
      const kids = (index.children.get(node.id) || []).filter((k) => !positions.has(k.id));
      return { node, depth, kids, next: 0 };
    };
    const stack = [frame(root, 0)];
    while (stack.length > 0) {
      const top = stack[stack.length - 1];
      if (top.next < top.kids.length) {
        const child = top.kids[top.next++];
        if (!positions.has(child.id)) stack.push(frame(child, top.depth + 1));
        continue;
      }
      stack.pop();
      const xs = top.kids.map((k) => positions.get(k.id)).filter(Boolean).map((p) => p.x);
      let x;
      if (xs.length === 0) {
        x = cursor + SESSION_MAP_BOX_W / 2;
        cursor += SESSION_MAP_BOX_W + SESSION_MAP_GAP;
      } else {
        const mid = Math.floor(xs.length / 2);
        x = xs.length % 2 === 1 ? xs[mid] : (xs[mid - 1] + xs[mid]) / 2;
      }
      positions.set(top.node.id, { x, y: top.depth * SESSION_MAP_ROW_PITCH });
    }
    cursor += SESSION_MAP_ROOT_GAP;
  };
  for (const root of index.roots) if (!positions.has(root.id)) placeTree(root);
  for (const n of index.nodes) if (!positions.has(n.id)) placeTree(n);
  let bounds = null;
  for (const p of positions.values()) {
    const b = { minX: p.x - SESSION_MAP_BOX_W / 2, maxX: p.x + SESSION_MAP_BOX_W / 2, minY: p.y - SESSION_MAP_BOX_H / 2, maxY: p.y + SESSION_MAP_BOX_H / 2 };
    if (bounds === null) bounds = b;
    else bounds = { minX: Math.min(bounds.minX, b.minX), maxX: Math.max(bounds.maxX, b.maxX), minY: Math.min(bounds.minY, b.minY), maxY: Math.max(bounds.maxY, b.maxY) };
  }
  return { positions, bounds };
}

// 打开时的视图：整棵树放进视口（四周各留 40），不放大超过 1，不小于 0.3，居中。
function sessionMapFit(bounds, vw, vh) {
  if (!bounds) return { scale: 1, offsetX: vw / 2, offsetY: vh / 2 };
  const w = bounds.maxX - bounds.minX;
  const h = bounds.maxY - bounds.minY;
  const scale = Math.max(SESSION_MAP_MIN_SCALE, Math.min((vw - 2 * SESSION_MAP_MARGIN) / w, (vh - 2 * SESSION_MAP_MARGIN) / h, 1));
  return {
    scale,
    offsetX: vw / 2 - (bounds.minX + w / 2) * scale,
    offsetY: vh / 2 - (bounds.minY + h / 2) * scale,
  };
}

// 打开时的视图：整棵树放得进视口、字也不小于 11px 时就是 sessionMapFit；放不下时取字正好 11px 的比例，
// 以当前消息（没有时是树的中心）为中心，再按 sessionMapClamp 夹紧，树的边不离开视口边 40 以上。
function sessionMapOpenView(layout, currentId, vw, vh) {
  const bounds = layout ? layout.bounds : null;
  const fit = sessionMapFit(bounds, vw, vh);
  const readable = SESSION_MAP_READABLE_PX / SESSION_MAP_FONT_PX;
  if (!bounds || fit.scale >= readable) return fit;
  const at = (currentId !== null && currentId !== undefined && layout.positions.get(currentId)) ||
    { x: (bounds.minX + bounds.maxX) / 2, y: (bounds.minY + bounds.maxY) / 2 };
  const view = { scale: readable, offsetX: vw / 2 - at.x * readable, offsetY: vh / 2 - at.y * readable };
  return sessionMapClamp(view, bounds, vw, vh);
}

// 每次平移、缩放、改尺寸之后：比视口（减去两边边距）小的轴居中，否则树的边最多离开视口边 40。
function sessionMapClamp(view, bounds, vw, vh) {
  if (!bounds) return { ...view };
  const axis = (offset, min, max, size) => {
    const s = view.scale;
    if ((max - min) * s < size - 2 * SESSION_MAP_MARGIN) return size / 2 - ((min + max) / 2) * s;
    // 树只比视口减边距大一点时两个界会倒过来：仍夹在两者之间
    const a = size - max * s - SESSION_MAP_MARGIN;
    const b = -min * s + SESSION_MAP_MARGIN;
    return Math.min(Math.max(a, b), Math.max(Math.min(a, b), offset));
  };
  return { ...view, offsetX: axis(view.offsetX, bounds.minX, bounds.maxX, vw), offsetY: axis(view.offsetY, bounds.minY, bounds.maxY, vh) };
}

// 以屏幕点 (px, py) 为中心缩放 factor 倍，比例夹在 0.3 到 2.0；到头了（比例不变）返回 null。
function sessionMapZoom(view, factor, px, py) {
  const scale = Math.min(SESSION_MAP_MAX_SCALE, Math.max(SESSION_MAP_MIN_SCALE, view.scale * factor));
  if (scale === view.scale) return null;
  const wx = (px - view.offsetX) / view.scale;
  const wy = (py - view.offsetY) / view.scale;
  return { ...view, scale, offsetX: px - wx * scale, offsetY: py - wy * scale };
}

// 方框里的预览：比 maxWidth 宽时从末尾一个字一个字去掉，直到加上 "…" 放得下。
function sessionMapFitText(ctx, text, maxWidth = SESSION_MAP_TEXT_MAX_W) {
  const s = String(text ?? '');
  if (ctx.measureText(s).width <= maxWidth) return s;
  const chars = Array.from(s);
  while (chars.length > 0) {
    chars.pop();
    const t = chars.join('') + '…';
    if (ctx.measureText(t).width <= maxWidth) return t;
  }
  return '…';
}

function _smRoundRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.lineTo(x + w - r, y);
  ctx.quadraticCurveTo(x + w, y, x + w, y + r);
  ctx.lineTo(x + w, y + h - r);
  ctx.quadraticCurveTo(x + w, y + h, x + w - r, y + h);
  ctx.lineTo(x + r, y + h);
  ctx.quadraticCurveTo(x, y + h, x, y + h - r);
  ctx.lineTo(x, y + r);
  ctx.quadraticCurveTo(x, y, x + r, y);
  ctx.closePath();
}

class SessionMap {
  // options: onRequestContextMenu(nodeId, clientX, clientY)、onDismissContextMenu()、tooltipHost（默认是画布外面
  // class 为 session-map-content 的元素；没有时不显示悬停全文）。
  constructor(canvas, options = {}) {
    this.canvas = canvas;
    this.ctx = canvas && typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
    this.onRequestContextMenu = typeof options.onRequestContextMenu === 'function' ? options.onRequestContextMenu : () => {};
    this.onDismissContextMenu = typeof options.onDismissContextMenu === 'function' ? options.onDismissContextMenu : () => {};
    this.tooltipHost = options.tooltipHost !== undefined ? options.tooltipHost
      : (canvas && typeof canvas.closest === 'function' ? canvas.closest('.session-map-content') : null);
    this.view = { scale: 1, offsetX: 0, offsetY: 0 };
    this.width = 1;
    this.height = 1;
    this.index = null;
    this.layout = null;
    this.pathIds = new Set();
    this.currentLeafId = null;
    this.hoverId = null;
    this._drag = null;
    this._tooltip = null;
    this._tooltipTimer = null;
    this._listeners = [];
  }

  open(snapshot) {
    this.close();
    this.index = sessionMapIndex(snapshot);
    this.layout = sessionMapLayout(this.index);
    this.pathIds = new Set(snapshot && Array.isArray(snapshot.pathIds) ? snapshot.pathIds : []);
    this.currentLeafId = snapshot && typeof snapshot.currentLeafId === 'string' ? snapshot.currentLeafId : null;
    this._attach();
    this._measure();
    this.view = sessionMapOpenView(this.layout, this.currentLeafId, this.width, this.height);
    this.draw();
  }

  close() {
    for (const [target, type, fn, opts] of this._listeners) target.removeEventListener(type, fn, opts);
    this._listeners = [];
    this._endDrag();
    this._hideTooltip();
    this.index = null;
    this.layout = null;
    this.pathIds = new Set();
    this.currentLeafId = null;
    this.hoverId = null;
    if (this.ctx && this.canvas) {
      this.ctx.setTransform(1, 0, 0, 1, 0, 0);
      this.ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    }
  }

  isOpen() {
    return this.index !== null;
  }

  // ----- 视图

  // 布局尺寸（clientWidth）而不是外接矩形：模态框打开的动画还在缩放时，外接矩形小一圈
  _measure() {
    const c = this.canvas;
    const r = c && typeof c.getBoundingClientRect === 'function' ? c.getBoundingClientRect() : null;
    this.width = Math.max(1, Math.round((c && c.clientWidth) || (r && r.width) || 1));
    this.height = Math.max(1, Math.round((c && c.clientHeight) || (r && r.height) || 1));
    const dpr = typeof window !== 'undefined' && window && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
    if (c) {
      c.width = Math.round(this.width * dpr);
      c.height = Math.round(this.height * dpr);
    }
    this._dpr = dpr;
  }

  _clamp() {
    this.view = sessionMapClamp(this.view, this.layout && this.layout.bounds, this.width, this.height);
  }

  // 画布里的 CSS 像素点 → 世界坐标
  _toWorld(x, y) {
    return { x: (x - this.view.offsetX) / this.view.scale, y: (y - this.view.offsetY) / this.view.scale };
  }

  _local(e) {
    const r = this.canvas.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  }

  // 指针下的方框：按快照顺序第一个包含它的
  hitTest(x, y) {
    if (!this.index) return null;
    const w = this._toWorld(x, y);
    for (const n of this.index.nodes) {
      const p = this.layout.positions.get(n.id);
      if (p && Math.abs(w.x - p.x) <= SESSION_MAP_BOX_W / 2 && Math.abs(w.y - p.y) <= SESSION_MAP_BOX_H / 2) return n.id;
    }
    return null;
  }

  // 方框在画布上的矩形（CSS 像素）
  boxRect(id) {
    const p = this.layout && this.layout.positions.get(id);
    if (!p) return null;
    const s = this.view.scale;
    const left = (p.x - SESSION_MAP_BOX_W / 2) * s + this.view.offsetX;
    const top = (p.y - SESSION_MAP_BOX_H / 2) * s + this.view.offsetY;
    return { left, top, width: SESSION_MAP_BOX_W * s, height: SESSION_MAP_BOX_H * s, right: left + SESSION_MAP_BOX_W * s, bottom: top + SESSION_MAP_BOX_H * s };
  }

  // ----- 绘制

  draw() {
    const ctx = this.ctx;
    if (!ctx) return;
    const dpr = this._dpr || 1;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    if (!this.index || this.index.nodes.length === 0) {
      ctx.font = '14px "Microsoft YaHei", "PingFang SC", sans-serif';
      ctx.fillStyle = SESSION_MAP_COLORS.empty;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText('暂无消息', this.width / 2, this.height / 2);
      return;
    }
    const { scale, offsetX, offsetY } = this.view;
    ctx.translate(offsetX, offsetY);
    ctx.scale(scale, scale);
    const pos = this.layout.positions;
    const onPath = (id) => this.pathIds.has(id);
    // 1. 连线：父的底边中点到子的顶边中点
    ctx.lineCap = 'round';
    for (const n of this.index.nodes) {
      if (typeof n.parentId !== 'string' || !this.index.byId.has(n.parentId)) continue;
      const a = pos.get(n.parentId);
      const b = pos.get(n.id);
      if (!a || !b) continue;
      if (n.id === this.hoverId) {
        ctx.strokeStyle = SESSION_MAP_COLORS.hover;
        ctx.lineWidth = 2;
      } else if (onPath(n.id) && onPath(n.parentId)) {
        ctx.strokeStyle = SESSION_MAP_COLORS.path;
        ctx.lineWidth = 2;
      } else {
        ctx.strokeStyle = SESSION_MAP_COLORS.edge;
        ctx.lineWidth = 1;
      }
      ctx.beginPath();
      ctx.moveTo(a.x, a.y + SESSION_MAP_BOX_H / 2);
      ctx.lineTo(b.x, b.y - SESSION_MAP_BOX_H / 2);
      ctx.stroke();
    }
    // 2. 方框
    ctx.font = SESSION_MAP_FONT;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    for (const n of this.index.nodes) {
      const p = pos.get(n.id);
      if (!p) continue;
      const x = p.x - SESSION_MAP_BOX_W / 2;
      const y = p.y - SESSION_MAP_BOX_H / 2;
      if (n.id === this.currentLeafId) {
        _smRoundRect(ctx, x - 4, y - 4, SESSION_MAP_BOX_W + 8, SESSION_MAP_BOX_H + 8, 12);
        ctx.strokeStyle = SESSION_MAP_COLORS.path;
        ctx.lineWidth = 1.5;
        ctx.stroke();
      }
      _smRoundRect(ctx, x, y, SESSION_MAP_BOX_W, SESSION_MAP_BOX_H, SESSION_MAP_BOX_RADIUS);
      ctx.fillStyle = n.origin === 'retry' ? SESSION_MAP_COLORS.retry : SESSION_MAP_COLORS.box;
      ctx.fill();
      if (n.id === this.hoverId) {
        ctx.strokeStyle = SESSION_MAP_COLORS.hover;
        ctx.lineWidth = 2.5;
      } else if (onPath(n.id)) {
        ctx.strokeStyle = SESSION_MAP_COLORS.path;
        ctx.lineWidth = 2;
      } else {
        ctx.strokeStyle = SESSION_MAP_COLORS.border;
        ctx.lineWidth = 1;
      }
      ctx.stroke();
      ctx.fillStyle = SESSION_MAP_COLORS.text;
      ctx.fillText(sessionMapFitText(ctx, n.preview), p.x, p.y);
    }
  }

  // ----- 输入

  _on(target, type, fn, opts) {
    if (!target || typeof target.addEventListener !== 'function') return;
    target.addEventListener(type, fn, opts);
    this._listeners.push([target, type, fn, opts]);
  }

  _attach() {
    const c = this.canvas;
    this._on(c, 'wheel', (e) => this._onWheel(e), { passive: false });
    this._on(c, 'mousedown', (e) => this._onMouseDown(e));
    this._on(c, 'mousemove', (e) => this._onMouseMove(e));
    this._on(c, 'mouseleave', () => {
      if (!this._drag) this._setHover(null);
    });
    this._on(c, 'contextmenu', (e) => this._onContextMenu(e));
    if (typeof window !== 'undefined') this._on(window, 'resize', () => this.resize());
  }

  resize() {
    if (!this.index) return;
    this._measure();
    this._clamp();
    this.draw();
  }

  _onWheel(e) {
    if (e.ctrlKey || e.shiftKey || e.altKey || e.metaKey) return;
    if (typeof e.preventDefault === 'function') e.preventDefault();
    this._hideTooltip();
    this.onDismissContextMenu();
    const p = this._local(e);
    const next = sessionMapZoom(this.view, Math.pow(1.1, -(Number(e.deltaY) || 0) / 100), p.x, p.y);
    if (!next) return;
    this.view = next;
    this._clamp();
    this.draw();
  }

  _onMouseDown(e) {
    if (e.button !== 0) return;
    this._hideTooltip();
    this.onDismissContextMenu();
    const p = this._local(e);
    if (this.hitTest(p.x, p.y) !== null) return;
    if (typeof e.preventDefault === 'function') e.preventDefault();
    this._drag = { x: e.clientX, y: e.clientY, ox: this.view.offsetX, oy: this.view.offsetY, move: null, up: null };
    this.canvas.style.cursor = 'grabbing';
    // 按住时指针可以离开画布：移动与松开挂在窗口上，松开时摘掉
    const move = (ev) => {
      if (!this._drag) return;
      this.view = { ...this.view, offsetX: this._drag.ox + ev.clientX - this._drag.x, offsetY: this._drag.oy + ev.clientY - this._drag.y };
      this._clamp();
      this.draw();
    };
    const up = () => {
      this._endDrag();
      this.canvas.style.cursor = this.hoverId ? 'pointer' : 'grab';
    };
    this._drag.move = move;
    this._drag.up = up;
    if (typeof window !== 'undefined') {
      window.addEventListener('mousemove', move);
      window.addEventListener('mouseup', up);
    }
  }

  _endDrag() {
    const d = this._drag;
    this._drag = null;
    if (d && typeof window !== 'undefined') {
      window.removeEventListener('mousemove', d.move);
      window.removeEventListener('mouseup', d.up);
    }
  }

  _onMouseMove(e) {
    if (this._drag) return;
    const p = this._local(e);
    this._setHover(this.hitTest(p.x, p.y));
  }

  _setHover(id) {
    if (id === this.hoverId) return;
    this.hoverId = id;
    if (this.canvas && this.canvas.style) this.canvas.style.cursor = id ? 'pointer' : 'grab';
    this._hideTooltip();
    this.draw();
    if (id !== null) {
      this._tooltipTimer = setTimeout(() => {
        this._tooltipTimer = null;
        if (!this._drag && this.hoverId === id) this._showTooltip(id);
      }, SESSION_MAP_TOOLTIP_DELAY_MS);
    }
  }

  _onContextMenu(e) {
    if (typeof e.preventDefault === 'function') e.preventDefault();
    const p = this._local(e);
    const id = this.hitTest(p.x, p.y);
    if (id !== null) this.onRequestContextMenu(id, e.clientX, e.clientY);
    else this.onDismissContextMenu();
  }

  // ----- 悬停全文

  _showTooltip(id) {
    const host = this.tooltipHost;
    if (!host || typeof document === 'undefined' || !this.index) return;
    const node = this.index.byId.get(id);
    const box = this.boxRect(id);
    if (!node || !box) return;
    this._hideTooltip();
    const tip = document.createElement('div');
    tip.className = 'session-map-tooltip';
    tip.textContent = typeof node.content === 'string' && node.content !== '' ? node.content : '（空）';
    tip.style.maxWidth = Math.min(SESSION_MAP_TOOLTIP_MAX_W, SESSION_MAP_BOX_W * this.view.scale + 160) + 'px';
    tip.style.maxHeight = SESSION_MAP_TOOLTIP_MAX_H + 'px';
    host.appendChild(tip);
    this._tooltip = tip;
    // 方框换到宿主的坐标里
    const hr = host.getBoundingClientRect();
    const cr = this.canvas.getBoundingClientRect();
    const dx = cr.left - hr.left;
    const dy = cr.top - hr.top;
    const tr = tip.getBoundingClientRect();
    const hostW = hr.width || host.clientWidth || 0;
    const hostH = hr.height || host.clientHeight || 0;
    const place = sessionMapTooltipPlace({ left: box.left + dx, top: box.top + dy, bottom: box.bottom + dy },
      { width: tr.width, height: tr.height }, { width: hostW, height: hostH });
    tip.style.left = place.left + 'px';
    tip.style.top = place.top + 'px';
  }

  _hideTooltip() {
    if (this._tooltipTimer !== null) clearTimeout(this._tooltipTimer);
    this._tooltipTimer = null;
    if (this._tooltip) this._tooltip.remove();
    this._tooltip = null;
  }
}

// 悬停全文的位置（宿主坐标）：方框下方 8；会越过宿主底边往上 4 以内时改到方框上方 8；再把它竖直收在宿主内 4、
// 水平与方框左边对齐但收在宿主内 8。
function sessionMapTooltipPlace(box, tip, host) {
  let top = box.bottom + SESSION_MAP_TOOLTIP_GAP;
  if (top + tip.height > host.height - 4) top = box.top - SESSION_MAP_TOOLTIP_GAP - tip.height;
  top = Math.max(4, Math.min(top, host.height - tip.height - 4));
  let left = Math.min(box.left, host.width - tip.width - 8);
  left = Math.max(8, left);
  return { left, top };
}

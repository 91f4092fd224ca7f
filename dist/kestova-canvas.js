// 画布渲染器 CanvasRenderer：从准备好的渲染数据画一帧，自己什么也不决定。
// 依赖 kestova-graph-utils.js 与 kestova-canvas-styles.js。
'use strict';

// ---------------------------------------------------------------------------
// 画布渲染器：一帧 = 底色、背景、视图变换、连线、光环过渡、节点、临时连线与待放节点。
// ---------------------------------------------------------------------------

const PREVIEW_BG = '#1a1a1a';
const HALO_TWEEN_MS = 300;
const HALO_TWEEN_FAST_MS = 150;
const HALO_HOVER_GAIN = 1.15;
const HALO_SELECT_GAIN = 1.30;
const SELECT_RING_GAPS = 4;
const SELECT_RING_GAP_ANG = 0.32;
const SELECT_RING_GAP_PHASE = Math.PI / 4;
const SELECT_RING_ARC_STEPS = 24;
const CORE_GLOW_LAYERS = Object.freeze([Object.freeze([3.5, 0.13]), Object.freeze([1.8, 0.24]), Object.freeze([0, 1])]);
const LOD_FAR_SCALE = 0.16;
const LOD_NEAR_SCALE = 1.0;
const FADE_RING_MULT = 3;
const FADE_RING_PAD = 20;
const FADE_MIN_ALPHA = 0.1;
const FADE_SAMPLE_STEP = 3;
const FADE_END_PROTECT = 0.5;
const FADE_GRID_CELL = 256;
const FADE_GRID_MAX_STEPS = 200000;
// 屏幕上矮于 4 像素的名称不画；名称不画的尺寸上，比 1 像素还细的装饰（环、细线样式）也不画。
const NAME_MIN_PX = 4;
const THIN_MIN_PX = 1;
const NAME_WIDTH_CACHE_CAP = 8192;
// 读不出名称的尺寸上，屏幕半径在这个范围里的圆从位图印上去：位置分 4 × 4 种小数部分，
// 半径取到 1/8 像素；最多这么多张位图、这么多像素
const STAMP_MIN_PX = 3;
const STAMP_MAX_PX = 24;
const STAMP_PHASES = 4;
const STAMP_RADIUS_STEPS = 8;
const STAMP_CACHE_CAP = 2048;
const STAMP_PIXEL_BUDGET = 4 * 1024 * 1024;
// 阴影模糊伸出的距离（模糊半径的倍数）；节点外接框向外各留半个像素：两个框相隔一个像素以上，
// 抗锯齿也不会碰到同一个像素
const SHADOW_REACH = 1.5;
const NODE_BOX_MARGIN_PX = 0.5;
// 名称字体：设计用的雅黑在 Linux 上没有，后面接 Noto CJK 保证中文有字形。
const NODE_NAME_FONT_FAMILY = '"Microsoft YaHei", "Noto Sans CJK SC", "Noto Sans SC", "Source Han Sans SC", sans-serif';
const SEPARATOR_COLOR = '#CC7A00';
const EXTRA_EDGE_COLOR = '#FFFFFF';
const HIGHLIGHT_BLUE = '#2196F3';
const AI_HIGHLIGHT_COLOR = '#FFD700';
const IMAGE_FAILED_RED = '#ff5555';

function lodForScale(scale) {
  if (scale < LOD_FAR_SCALE) return 'far';
  if (scale >= LOD_NEAR_SCALE) return 'near';
  return 'mid';
}

// 光环过渡的缓动：e(t) = 1 − (1 − t)³。
function haloEase(t) {
  const u = 1 - (t < 0 ? 0 : t > 1 ? 1 : t);
  return 1 - u * u * u;
}

// 连线淡出：片段中点到遮挡节点中心的距离 d → 不透明度。
function connectionFadeAlpha(d, r, outer) {
  if (d < r) return FADE_MIN_ALPHA;
  if (d >= outer) return 1;
  return FADE_MIN_ALPHA + (1 - FADE_MIN_ALPHA) * (d - r) / (outer - r);
}

// 未选中、未悬停、不是最后选中的节点，名称按权重截断并加"…"。
function displayNameOf(node, limit) {
  const text = String(node.text ?? '');
  if (!(limit > 0) || node.selected || node.hovered || node.isLastSelected) return text;
  if (nameTextWeight(text) <= limit) return text;
  return sliceNameByWeight(text, limit) + '…';
}

// 印本体的位图：一个圆（和它的月牙）画在 (pad + 相位, pad + 相位) 处，按 颜色 → 半径（1/8 像素
// 的整数倍）→ 相位 查。样式换了、满了就清空重来。
class BodyStampCache {
  constructor(makeCanvas) {
    this._make = makeCanvas;
    this._stamps = new Map();
    this._kind = null;
    this._count = 0;
    this._pixels = 0;
  }

  _clear(kind) {
    this._stamps.clear();
    this._kind = kind;
    this._count = 0;
    this._pixels = 0;
  }

  // 位图 {canvas, pad}；没有画布可用时为 null
  get(fill, kind, r8, phase) {
    if (kind !== this._kind) this._clear(kind);
    let byRadius = this._stamps.get(fill);
    if (byRadius === undefined) {
      byRadius = new Map();
      this._stamps.set(fill, byRadius);
    }
    let byPhase = byRadius.get(r8);
    if (byPhase === undefined) {
      byPhase = new Array(STAMP_PHASES * STAMP_PHASES).fill(undefined);
      byRadius.set(r8, byPhase);
    }
    let stamp = byPhase[phase];
    if (stamp !== undefined) return stamp;
    const r = r8 / STAMP_RADIUS_STEPS;
    const pad = Math.ceil(r) + 2;
    const size = 2 * pad + 1;
    if (this._count >= STAMP_CACHE_CAP || this._pixels + size * size > STAMP_PIXEL_BUDGET) {
      this._clear(kind);
      return this.get(fill, kind, r8, phase);
    }
    const canvas = this._make(size, size);
    const c = canvas && canvas.getContext('2d');
    stamp = null;
    if (c) {
      const x = pad + Math.floor(phase / STAMP_PHASES) / STAMP_PHASES;
      const y = pad + (phase % STAMP_PHASES) / STAMP_PHASES;
      c.fillStyle = fill;
      c.beginPath();
      c.arc(x, y, r, 0, Math.PI * 2);
      c.fill();
      if (kind === 'cres') {
        c.globalAlpha = CRES_ALPHA;
        c.fillStyle = '#000000';
        c.beginPath();
        CanvasRenderer._traceCrescent(c, x, y, r);
        c.fill();
      }
      stamp = { canvas, pad };
      this._pixels += size * size;
    }
    byPhase[phase] = stamp;
    this._count++;
    return stamp;
  }
}

// 连线按屏幕坐标裁到画布四周留这么宽的边（像素，另加线宽）的方框里再描：长线大多在画面外，
// 整条描边的代价随它的全长走。
const CONNECTION_CLIP_PAD_PX = 16;

// 裁剪的一条边（Liang–Barsky）：p·t ≤ q 的半边收紧 clip 的 [t0, t1]；整段在外时为 false。
function _clipEdge(p, q, clip) {
  if (p === 0) return q >= 0;
  const r = q / p;
  if (p < 0) {
    if (r > clip.t1) return false;
    if (r > clip.t0) clip.t0 = r;
  } else {
    if (r < clip.t0) return false;
    if (r < clip.t1) clip.t1 = r;
  }
  return true;
}

// 屏幕线段 (ax, ay)–(bx, by) 落在方框 box 里的那段，参数 [t0, t1] 写进 clip；与方框不相交时为 false。
// 两端都在框里时原样（t0 = 0、t1 = 1）。
function clipSegmentToBox(ax, ay, bx, by, box, clip) {
  clip.t0 = 0;
  clip.t1 = 1;
  const dx = bx - ax;
  const dy = by - ay;
  return _clipEdge(-dx, ax - box.left, clip) && _clipEdge(dx, box.right - ax, clip)
    && _clipEdge(-dy, ay - box.top, clip) && _clipEdge(dy, box.bottom - ay, clip) && clip.t1 > clip.t0;
}

// 一帧至少有这么多条连线时，节点下面的画面经连线层画（见 _paintFromLayer）
const CONNECTION_LAYER_MIN = 1000;

// 画面挪了 (dx, dy) 整数像素后新露出的边条：左右一条占满高度，上下一条不含左右那条，互不重叠。
function exposedStrips(dx, dy, width, height) {
  const strips = [];
  if (dx !== 0) strips.push(dx > 0 ? { left: 0, top: 0, right: dx, bottom: height } : { left: width + dx, top: 0, right: width, bottom: height });
  if (dy !== 0) {
    const left = dx > 0 ? dx : 0;
    const right = dx < 0 ? width + dx : width;
    strips.push(dy > 0 ? { left, top: 0, right, bottom: dy } : { left, top: height + dy, right, bottom: height });
  }
  return strips;
}

// 最粗的连线（选中的）在世界单位里的线宽
const CONNECTION_MAX_WIDTH = 4;
// 屏幕上横竖跨度之和超过这么多像素的普通线逐条描
const CONNECTION_LONG_PX = 256;

// 连线样式的描边次序：普通线在最下，强调的在上面。
const CONNECTION_STYLE_ORDER = Object.freeze(['plain', 'connected', 'separator', 'extra', 'separatorSelected', 'extraSelected', 'selected']);

// 一帧里同样式的形状攒成组（按首次出现的次序），每组一条路径、一次填充或描边。
// of(key, alpha, style, width) 给出这一组的项数组，形状的参数平铺着 push 进去；
// fill / stroke 按每 stride 个参数调用一次 trace(ctx, ...参数) 把形状加进路径。
class PathGroups {
  constructor() {
    this._groups = new Map();
  }

  get size() {
    return this._groups.size;
  }

  of(key, alpha, style, width) {
    let g = this._groups.get(key);
    if (!g) {
      g = { alpha, style, width, items: [] };
      this._groups.set(key, g);
    }
    return g.items;
  }

  values() {
    return this._groups.values();
  }

  fill(ctx, trace, stride = 3) {
    this._paint(ctx, trace, stride, false);
  }

  stroke(ctx, trace, stride = 3) {
    this._paint(ctx, trace, stride, true);
  }

  _paint(ctx, trace, stride, stroke) {
    for (const g of this._groups.values()) {
      ctx.globalAlpha = g.alpha;
      if (stroke) {
        ctx.strokeStyle = g.style;
        ctx.lineWidth = g.width;
      } else {
        ctx.fillStyle = g.style;
      }
      ctx.beginPath();
      const a = g.items;
      for (let k = 0; k < a.length; k += stride) {
        if (stride === 1) trace(ctx, a[k]);
        else if (stride === 3) trace(ctx, a[k], a[k + 1], a[k + 2]);
        else trace(ctx, ...a.slice(k, k + stride));
      }
      if (stroke) ctx.stroke();
      else ctx.fill();
    }
  }

  static circle(ctx, x, y, r) {
    ctx.moveTo(x + r, y);
    ctx.arc(x, y, r, 0, Math.PI * 2);
  }

  static square(ctx, x, y, side) {
    ctx.rect(x, y, side, side);
  }
}

class CanvasRenderer {
  constructor(canvas, selectionCanvas, options = {}) {
    this.canvas = canvas || null;
    this.selectionCanvas = selectionCanvas || null;
    this.ctx = canvas ? canvas.getContext('2d') : null;
    this.selectionCtx = selectionCanvas ? selectionCanvas.getContext('2d') : null;
    this.options = _isObj(options) ? { ...options } : {};
    this.preview = this.options.mode === 'preview';
    this.background = new BackgroundRenderer();
    this.connectionFadeEnabled = false;
    // 光环过渡状态：节点 id → {hovered, selected, k, kFrom, kTo, kT0}
    this._halo = new Map();
    this._animating = false;
    // 框选层是否画着框，与画框时它该有的大小（视口大小）；没框时它是 0 × 0，不占像素
    this._selectionDrawn = false;
    this._selectionSize = selectionCanvas ? [selectionCanvas.width, selectionCanvas.height] : [0, 0];
    this._fadeStamp = 0;
    // 共享对象：叶片路径（首次使用时建）、闪光花瓣路径（按 id，最多 512）、按上下文缓存的渐变
    this._vortexPaths = new Map();
    this._sparklePaths = new Map();
    this._gradients = new WeakMap();
    this._tints = new Map();
    this._now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());
    // 笔记环位图：键 → {canvas, pad}（画不出时为 null）；画布由 options.spriteCanvas(w, h) 或 OffscreenCanvas 提供
    this._noteSprites = new Map();
    this._noteSpriteCount = 0;
    this._noteSpritePixels = 0;
    this._noteSpriteScale = null;
    this._noteSpriteOverflowScale = null;
    // 印本体用的位图
    this._bodyStamps = new BodyStampCache((w, h) => this._makeSpriteCanvas(w, h));
    // 名称宽度（按字体），节点外接框与重叠格子的缓冲
    this._nameWidths = new Map();
    this._nameWidthFont = null;
    this._boxBuf = null;
    this._heads = null;
    // 连线层（_paintFromLayer）：位图、它画的是哪一版画面、在哪个视图下
    this._connectionLayer = null;
    this._makeSpriteCanvas = typeof this.options.spriteCanvas === 'function'
      ? this.options.spriteCanvas
      : (w, h) => (typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(w, h) : null);
  }

  resize(width, height) {
    const w = Math.max(0, Math.floor(Number(width) || 0));
    const h = Math.max(0, Math.floor(Number(height) || 0));
    const c = this.canvas;
    if (c) {
      if (c.width !== w) c.width = w;
      if (c.height !== h) c.height = h;
    }
    this._selectionSize = [w, h];
    if (this.selectionCanvas) this._sizeSelection(this._selectionDrawn);
  }

  // 框选层只在画着框时有视口大小的像素；空着时缩成 0 × 0，把像素（和它的合成层）还回去。
  // 改大小会清空画布。
  _sizeSelection(drawn) {
    const c = this.selectionCanvas;
    const [w, h] = drawn ? this._selectionSize : [0, 0];
    if (c.width !== w) c.width = w;
    if (c.height !== h) c.height = h;
  }

  isAnimating() {
    return this._animating;
  }

  // ----- 帧

  render(data, view) {
    const ctx = this.ctx;
    if (!ctx || !data) return;
    const width = this.canvas.width;
    const height = this.canvas.height;
    const scale = view && view.scale > 0 && Number.isFinite(view.scale) ? view.scale : 1;
    const offsetX = view && Number.isFinite(view.offsetX) ? view.offsetX : 0;
    const offsetY = view && Number.isFinite(view.offsetY) ? view.offsetY : 0;
    const colors = _isObj(data.colors) ? data.colors : {};
    const nodes = Array.isArray(data.nodes) ? data.nodes : [];
    const connections = Array.isArray(data.connections) ? data.connections : [];
    const fontSize = data.fontSize > 0 ? data.fontSize : 14;
    const namesShown = fontSize * scale >= NAME_MIN_PX;
    const frame = {
      width,
      height,
      preview: this.preview,
      noteHalo: data.noteHalo !== false,
      colors,
      scale,
      offsetX,
      offsetY,
      lod: lodForScale(scale),
      fontSize,
      nameDisplayChars: data.nameDisplayChars > 0 ? data.nameDisplayChars : 0,
      nodeStyle: NODE_STYLES.includes(data.nodeStyle) ? data.nodeStyle : 'vortex',
      namesShown,
      // 比这更细（世界单位）的装饰不画；能读出名称的尺寸上为 0，什么都照画
      thinWorld: namesShown ? 0 : THIN_MIN_PX / scale,
    };

    ctx.save();
    if (!this._paintFromLayer(ctx, data, connections, nodes, frame)) {
      this._connectionLayer = null;
      this._paintUnderNodes(ctx, data, connections, nodes, frame, null);
    }
    ctx.setTransform(scale, 0, 0, scale, offsetX, offsetY);
    this._updateHaloTransitions(nodes);
    this._drawNodes(ctx, nodes, frame);
    if (!this.preview) {
      if (data.tempConnection) this._drawTempConnection(ctx, data.tempConnection);
      if (data.pendingNode) this._drawPendingNode(ctx, data.pendingNode, frame);
    }
    ctx.restore();
  }

  // 节点下面的一切：底色、背景、连线。region（屏幕像素的整数方框）给出时只画这一块，框外的像素不动。
  _paintUnderNodes(ctx, data, connections, nodes, frame, region) {
    const { width, height, scale, offsetX, offsetY, colors } = frame;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    if (region) {
      ctx.save();
      ctx.beginPath();
      ctx.rect(region.left, region.top, region.right - region.left, region.bottom - region.top);
      ctx.clip();
    }
    ctx.globalAlpha = 1;
    ctx.fillStyle = this.preview ? PREVIEW_BG : colors.backgroundColor || '#424242';
    if (region) ctx.fillRect(region.left, region.top, region.right - region.left, region.bottom - region.top);
    else ctx.fillRect(0, 0, width, height);
    if (!this.preview) {
      ctx.save();
      this.background.draw(ctx, { scale, offsetX, offsetY, width, height }, data.background);
      ctx.restore();
    }
    ctx.setTransform(scale, 0, 0, scale, offsetX, offsetY);
    this._drawConnections(ctx, connections, nodes, colors, frame, region);
    if (region) ctx.restore();
  }

  // 连线层：节点下面的一切（底色、背景、连线）画在一张画布大小的位图里，整张复制到画布上。
  // 视图只平移了整数像素、画面别的都没变（渲染数据的 sceneRevision 相同）时，位图里的像素
  // 挪过去，只补画新露出的边条：上千条长线每帧重描要几十上百毫秒，挪一次只要一两毫秒。
  // 边条与整张画的是同样的绘制，只裁到边条里；光栅化的抗锯齿随线在像素格里的位置略有不同，
  // 所以挪过的画面只在线的边上与整张重画的有细微差别，视图停下后管线让它整张重画一次。
  // 用不上时（预览、淡出、屏幕采样的等值线背景、连线不多、没有离屏画布）答 false。
  _paintFromLayer(ctx, data, connections, nodes, frame) {
    const revision = data.sceneRevision;
    const bg = _isObj(data.background) ? data.background : {};
    if (this.preview || this.connectionFadeEnabled === true || !Number.isInteger(revision)
      || connections.length < CONNECTION_LAYER_MIN || Object.prototype.hasOwnProperty.call(NOISE_PRESETS, bg.type)) return false;
    const { width, height, scale, offsetX, offsetY } = frame;
    if (!(width > 0 && height > 0)) return false;
    let layer = this._connectionLayer;
    if (!layer || layer.width !== width || layer.height !== height) {
      const canvas = this._makeSpriteCanvas(width, height);
      const c = canvas && canvas.getContext('2d');
      if (!c) return false;
      layer = { canvas, ctx: c, width, height, revision: null, key: '', scale: 0, offsetX: 0, offsetY: 0, patched: false };
      this._connectionLayer = layer;
    }
    const key = `${frame.colors.backgroundColor}|${bg.type}|${bg.showCoord === true}`;
    const dx = offsetX - layer.offsetX;
    const dy = offsetY - layer.offsetY;
    const sx = Math.round(dx);
    const sy = Math.round(dy);
    const shiftable = layer.revision === revision && layer.key === key && layer.scale === scale
      && Math.abs(dx - sx) < 1e-6 && Math.abs(dy - sy) < 1e-6 && Math.abs(sx) < width && Math.abs(sy) < height;
    const c = layer.ctx;
    if (!shiftable) {
      c.save();
      this._paintUnderNodes(c, data, connections, nodes, frame, null);
      c.restore();
    } else if (sx !== 0 || sy !== 0) {
      c.save();
      c.setTransform(1, 0, 0, 1, 0, 0);
      c.globalAlpha = 1;
      c.globalCompositeOperation = 'copy';
      c.drawImage(layer.canvas, sx, sy);
      c.restore();
      for (const region of exposedStrips(sx, sy, width, height)) {
        c.save();
        this._paintUnderNodes(c, data, connections, nodes, frame, region);
        c.restore();
      }
    }
    Object.assign(layer, { revision, key, scale, offsetX, offsetY, patched: shiftable && (layer.patched || sx !== 0 || sy !== 0) });
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'copy';
    ctx.drawImage(layer.canvas, 0, 0);
    ctx.globalCompositeOperation = 'source-over';
    return true;
  }

  // 连线层里是否有挪过来的像素（整张重画之后为 false）。
  connectionLayerPatched() {
    return Boolean(this._connectionLayer && this._connectionLayer.patched);
  }

  // 下一帧整张重画连线层。
  repaintConnectionLayer() {
    if (this._connectionLayer) this._connectionLayer.revision = null;
  }

  // 框选层：有框时画半透明绿底与白边（屏幕像素）；没框时缩成 0 × 0。
  renderSelection(box, view) {
    const ctx = this.selectionCtx;
    if (!ctx) return;
    const c = this.selectionCanvas;
    const drawn = Boolean(box && view);
    if (!drawn) {
      this._selectionDrawn = false;
      this._sizeSelection(false);
      return;
    }
    this._selectionDrawn = true;
    this._sizeSelection(true);
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, c.width, c.height);
    const scale = view.scale;
    const x = box.x * scale + view.offsetX;
    const y = box.y * scale + view.offsetY;
    const w = box.width * scale;
    const h = box.height * scale;
    if (![x, y, w, h].every(Number.isFinite)) return;
    ctx.fillStyle = 'rgba(76, 175, 80, 0.1)';
    ctx.fillRect(x, y, w, h);
    ctx.strokeStyle = '#fff';
    ctx.lineWidth = 2;
    ctx.setLineDash([]);
    ctx.strokeRect(x, y, w, h);
  }

  // ----- 颜色缓存（悬停色、同色调每帧要用上千次）

  _tint(key, make) {
    let v = this._tints.get(key);
    if (v === undefined) {
      if (this._tints.size > 4096) this._tints.clear();
      v = make();
      this._tints.set(key, v);
    }
    return v;
  }

  _hoverColor(color) {
    return this._tint(`h|${color}`, () => darkenColor(color));
  }

  _tone(color, k, shift = 0, alpha = 1) {
    return this._tint(`t|${color}|${k}|${shift}|${alpha}`, () => toneColor(color, k, shift, alpha));
  }

  _gradient(ctx, key, make) {
    let map = this._gradients.get(ctx);
    if (!map) {
      map = new Map();
      this._gradients.set(ctx, map);
    }
    let g = map.get(key);
    if (!g) {
      if (map.size > 2048) map.clear();
      g = make(ctx);
      map.set(key, g);
    }
    return g;
  }

  // ----- 连线

  // 一帧里只有七种连线样式：先建好，逐条只挑一个（不为每条连线分配对象）。
  static connectionStyles(colors) {
    const style = (color, width, dash, solid) => ({ color, width, dash, solid });
    return {
      separator: style(SEPARATOR_COLOR, 1.5, [6, 4], false),
      separatorSelected: style(SEPARATOR_COLOR, 3, [6, 4], false),
      extra: style(EXTRA_EDGE_COLOR, 1.5, [4, 4], false),
      extraSelected: style(EXTRA_EDGE_COLOR, 3, [4, 4], false),
      selected: style(colors.selectionColor || '#079AED', 4, null, true),
      connected: style(colors.connectedLineColor || '#FFFFFF', 3, null, true),
      plain: style(colors.connectionColor || '#ffffff', 2, null, true),
    };
  }

  static connectionStyleOf(c, styles) {
    if (c.separator) return c.selected ? styles.separatorSelected : styles.separator;
    if (c.extraEdge) return c.selected ? styles.extraSelected : styles.extra;
    if (c.selected) return styles.selected;
    if (c.connected) return styles.connected;
    return styles.plain;
  }

  // 每种样式一条路径、一次描边（普通线在最下，选中的在最上）；要淡出的线随后逐段画。
  // 路径直接按屏幕坐标建（线宽、虚线随比例换算）：上万条线时比在视图变换下建快得多，画面相同。
  // region（屏幕像素）给出时只画这一块：线先裁到它四周加上线宽与余量的方框里（框外由上下文的
  // 裁剪挡住）；边条很窄，裁下来的大多是短线段，攒进一条路径。
  _drawConnections(ctx, connections, nodes, colors, frame, region = null) {
    const s = frame.scale;
    const ox = frame.offsetX;
    const oy = frame.offsetY;
    if (connections.length === 0) return;
    const fading = this.connectionFadeEnabled === true && nodes.length > 0;
    const grid = fading ? this._buildFadeGrid(nodes) : null;
    const styles = CanvasRenderer.connectionStyles(colors);
    const plain = styles.plain;
    const others = new Map();
    for (const key of CONNECTION_STYLE_ORDER) if (styles[key] !== plain) others.set(styles[key], []);
    const faded = [];
    let plainCount = 0;
    const box = region ? CanvasRenderer._grownBox(region, CONNECTION_CLIP_PAD_PX + CONNECTION_MAX_WIDTH * s)
      : CanvasRenderer._connectionClipBox(frame);
    const clip = { t0: 0, t1: 1 };
    const seg = { x0: 0, y0: 0, x1: 0, y1: 0 };
    // 屏幕上长的普通线各自描：一条路径里上千条互相交叉的长线，填充时每条扫描线都要在交点上重排，
    // 比逐条描慢得多；短线很少相交，仍攒成一条路径
    const long = [];
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.beginPath();
    for (const c of connections) {
      if (!c || !c.from || !c.to) continue;
      const style = CanvasRenderer.connectionStyleOf(c, styles);
      if (style.solid && grid) {
        const plan = this._planFade(c, nodes, grid);
        if (plan) {
          faded.push(c, style, plan);
          continue;
        }
      }
      if (style === plain) {
        if (!CanvasRenderer._screenSegment(c, frame, box, clip, 0, seg)) continue;
        if (Math.abs(seg.x1 - seg.x0) + Math.abs(seg.y1 - seg.y0) > CONNECTION_LONG_PX) {
          long.push(seg.x0, seg.y0, seg.x1, seg.y1);
        } else {
          ctx.moveTo(seg.x0, seg.y0);
          ctx.lineTo(seg.x1, seg.y1);
          plainCount++;
        }
      } else {
        others.get(style).push(c);
      }
    }
    ctx.globalAlpha = 1;
    ctx.lineCap = 'butt';
    ctx.setLineDash([]);
    if (plainCount > 0 || long.length > 0) {
      ctx.strokeStyle = plain.color;
      ctx.lineWidth = plain.width * s;
      if (plainCount > 0) ctx.stroke();
      for (let k = 0; k < long.length; k += 4) {
        ctx.beginPath();
        ctx.moveTo(long[k], long[k + 1]);
        ctx.lineTo(long[k + 2], long[k + 3]);
        ctx.stroke();
      }
    }
    for (const [style, list] of others) {
      if (list.length === 0) continue;
      ctx.strokeStyle = style.color;
      ctx.lineWidth = style.width * s;
      const dash = style.dash ? style.dash.map((v) => v * s) : [];
      ctx.setLineDash(dash);
      const period = dash.reduce((sum, v) => sum + v, 0);
      ctx.beginPath();
      let count = 0;
      for (const c of list) {
        if (!CanvasRenderer._screenSegment(c, frame, box, clip, period, seg)) continue;
        ctx.moveTo(seg.x0, seg.y0);
        ctx.lineTo(seg.x1, seg.y1);
        count++;
      }
      if (count > 0) ctx.stroke();
    }
    ctx.setTransform(s, 0, 0, s, ox, oy);
    for (let k = 0; k < faded.length; k += 3) this._drawFadedConnection(ctx, faded[k], faded[k + 1], faded[k + 2]);
    ctx.setLineDash([]);
  }

  // 连线的裁剪框（屏幕像素）：画布四周留出最粗的线宽与余量；不知道画布大小时为 null（不裁）。
  static _connectionClipBox(frame) {
    if (!(frame.width > 0 && frame.height > 0)) return null;
    return CanvasRenderer._grownBox({ left: 0, top: 0, right: frame.width, bottom: frame.height },
      CONNECTION_CLIP_PAD_PX + CONNECTION_MAX_WIDTH * frame.scale);
  }

  static _grownBox(b, pad) {
    return { left: b.left - pad, top: b.top - pad, right: b.right + pad, bottom: b.bottom + pad };
  }

  // 一条连线的屏幕线段，先裁到 box 里，端点写进 seg（x0, y0, x1, y1）；整条在框外时为 false。
  // 虚线（一个周期 period 像素）的起点只往回退到周期的整数倍，画面上的虚实与不裁时一样。
  static _screenSegment(c, frame, box, clip, period, seg) {
    const s = frame.scale;
    const ax = c.from.x * s + frame.offsetX;
    const ay = c.from.y * s + frame.offsetY;
    const bx = c.to.x * s + frame.offsetX;
    const by = c.to.y * s + frame.offsetY;
    seg.x0 = ax;
    seg.y0 = ay;
    seg.x1 = bx;
    seg.y1 = by;
    if (!box || (ax >= box.left && ax <= box.right && ay >= box.top && ay <= box.bottom
      && bx >= box.left && bx <= box.right && by >= box.top && by <= box.bottom)) return true;
    if (!clipSegmentToBox(ax, ay, bx, by, box, clip)) return false;
    let t0 = clip.t0;
    if (period > 0 && t0 > 0) {
      const length = Math.hypot(bx - ax, by - ay);
      t0 = length > 0 ? (Math.floor((t0 * length) / period) * period) / length : 0;
    }
    if (t0 > 0) {
      seg.x0 = ax + (bx - ax) * t0;
      seg.y0 = ay + (by - ay) * t0;
    }
    if (clip.t1 < 1) {
      seg.x1 = ax + (bx - ax) * clip.t1;
      seg.y1 = ay + (by - ay) * clip.t1;
    }
    return true;
  }

  // 淡出搜索网格：每个节点进入其影响方块（半边长 r × 3 + 20）覆盖的每个 256 单位格子。
  _buildFadeGrid(nodes) {
    const cells = new Map();
    for (let i = 0; i < nodes.length; i++) {
      const n = nodes[i];
      const r = n.radius > 0 ? n.radius : 0;
      const reach = r * FADE_RING_MULT + FADE_RING_PAD;
      const cx0 = Math.floor((n.x - reach) / FADE_GRID_CELL);
      const cx1 = Math.floor((n.x + reach) / FADE_GRID_CELL);
      const cy0 = Math.floor((n.y - reach) / FADE_GRID_CELL);
      const cy1 = Math.floor((n.y + reach) / FADE_GRID_CELL);
      if (!Number.isFinite(cx0 + cx1 + cy0 + cy1)) continue;
      for (let cx = cx0; cx <= cx1; cx++) {
        for (let cy = cy0; cy <= cy1; cy++) {
          const key = (cx + 32768) * 65536 + (cy + 32768);
          let list = cells.get(key);
          if (!list) {
            list = [];
            cells.set(key, list);
          }
          list.push(i);
        }
      }
    }
    return { cells, seen: new Uint32Array(nodes.length), stamp: 0 };
  }

  // 线段穿过的格子，从起点格走到终点格（步进取先到的格线），每条连线每个节点只收一次。
  _fadeCandidates(x1, y1, x2, y2, grid) {
    const stamp = ++grid.stamp;
    this._fadeStamp = stamp;
    const out = [];
    const S = FADE_GRID_CELL;
    let cx = Math.floor(x1 / S);
    let cy = Math.floor(y1 / S);
    const ex = Math.floor(x2 / S);
    const ey = Math.floor(y2 / S);
    const dx = x2 - x1;
    const dy = y2 - y1;
    const stepX = dx > 0 ? 1 : dx < 0 ? -1 : 0;
    const stepY = dy > 0 ? 1 : dy < 0 ? -1 : 0;
    const tDeltaX = stepX !== 0 ? S / Math.abs(dx) : Infinity;
    const tDeltaY = stepY !== 0 ? S / Math.abs(dy) : Infinity;
    let tMaxX = stepX > 0 ? ((cx + 1) * S - x1) / dx : stepX < 0 ? (cx * S - x1) / dx : Infinity;
    let tMaxY = stepY > 0 ? ((cy + 1) * S - y1) / dy : stepY < 0 ? (cy * S - y1) / dy : Infinity;
    const visit = () => {
      const list = grid.cells.get((cx + 32768) * 65536 + (cy + 32768));
      if (!list) return;
      for (const i of list) {
        if (grid.seen[i] === stamp) continue;
        grid.seen[i] = stamp;
        out.push(i);
      }
    };
    visit();
    for (let steps = 0; steps < FADE_GRID_MAX_STEPS && (cx !== ex || cy !== ey); steps++) {
      if (tMaxX <= tMaxY) {
        cx += stepX;
        tMaxX += tDeltaX;
      } else {
        cy += stepY;
        tMaxY += tDeltaY;
      }
      visit();
    }
    return out;
  }

  _isConnectionEnd(n, end) {
    if (_present(n.id) && _present(end.id)) return n.id === end.id;
    if (_present(end.id)) return false;
    return n.x === end.x && n.y === end.y;
  }

  // 找遮挡：中心到线段的距离小于其半径的其他节点。没有遮挡或线段短于 2 时返回 null（直接画）。
  _planFade(c, nodes, grid) {
    const x1 = c.from.x, y1 = c.from.y, x2 = c.to.x, y2 = c.to.y;
    if (![x1, y1, x2, y2].every(Number.isFinite)) return null;
    const length = Math.hypot(x2 - x1, y2 - y1);
    if (length < 2) return null;
    const blockers = [];
    const protect = [];
    for (const i of this._fadeCandidates(x1, y1, x2, y2, grid)) {
      const n = nodes[i];
      const r = n.radius > 0 ? n.radius : 0;
      if (this._isConnectionEnd(n, c.from) || this._isConnectionEnd(n, c.to)) {
        protect.push({ x: n.x, y: n.y, r: r * FADE_END_PROTECT });
        continue;
      }
      if (GeometryUtils.pointToSegmentDistance(n.x, n.y, x1, y1, x2, y2) < r) {
        blockers.push({ x: n.x, y: n.y, r, outer: r * FADE_RING_MULT + FADE_RING_PAD });
      }
    }
    if (blockers.length === 0) return null;
    return { length, blockers, protect };
  }

  // 每段的不透明度：各遮挡给出的最小值；中点落在任一端点保护圆内则全不透明。
  static fadePieces(c, plan) {
    const { length, blockers, protect } = plan;
    const pieceLen = length < 30 ? 2 : length > 2400 ? 6 : FADE_SAMPLE_STEP;
    const count = Math.max(1, Math.ceil(length / pieceLen));
    const x1 = c.from.x, y1 = c.from.y;
    const ux = (c.to.x - x1) / length;
    const uy = (c.to.y - y1) / length;
    const pieces = [];
    for (let i = 0; i < count; i++) {
      const s0 = (i * length) / count;
      const s1 = ((i + 1) * length) / count;
      const mx = x1 + ux * (s0 + s1) / 2;
      const my = y1 + uy * (s0 + s1) / 2;
      let alpha = 1;
      let guarded = false;
      for (const p of protect) {
        if (Math.hypot(mx - p.x, my - p.y) < p.r) {
          guarded = true;
          break;
        }
      }
      if (!guarded) {
        for (const b of blockers) {
          const a = connectionFadeAlpha(Math.hypot(mx - b.x, my - b.y), b.r, b.outer);
          if (a < alpha) alpha = a;
        }
      }
      const a0 = Math.max(0, s0 - 0.5);
      const a1 = Math.min(length, s1 + 0.5);
      pieces.push({ x1: x1 + ux * a0, y1: y1 + uy * a0, x2: x1 + ux * a1, y2: y1 + uy * a1, alpha });
    }
    return pieces;
  }

  _drawFadedConnection(ctx, c, style, plan) {
    ctx.strokeStyle = style.color;
    ctx.lineWidth = style.width;
    ctx.setLineDash([]);
    ctx.lineCap = 'round';
    for (const p of CanvasRenderer.fadePieces(c, plan)) {
      ctx.globalAlpha = p.alpha;
      ctx.beginPath();
      ctx.moveTo(p.x1, p.y1);
      ctx.lineTo(p.x2, p.y2);
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
    ctx.lineCap = 'butt';
  }

  // ----- 光环过渡

  _updateHaloTransitions(nodes) {
    const now = this._now();
    const seen = new Set();
    let animating = false;
    for (const n of nodes) {
      const id = n.id;
      seen.add(id);
      const hovered = Boolean(n.hovered);
      const selected = Boolean(n.selected);
      const target = selected ? HALO_SELECT_GAIN : hovered ? HALO_HOVER_GAIN : 1;
      let st = this._halo.get(id);
      if (!st) {
        st = { hovered, selected, k: target, kFrom: target, kTo: target, kT0: now };
        this._halo.set(id, st);
      } else if (st.hovered !== hovered || st.selected !== selected) {
        st.hovered = hovered;
        st.selected = selected;
        st.kFrom = st.k;
        st.kTo = target;
        st.kT0 = now;
      }
      const duration = n.pinned || n.quickCaptureSlot ? HALO_TWEEN_FAST_MS : HALO_TWEEN_MS;
      const t = st.kFrom === st.kTo ? 1 : Math.min(1, Math.max(0, (now - st.kT0) / duration));
      st.k = st.kFrom + (st.kTo - st.kFrom) * haloEase(t);
      if (t < 1) animating = true;
      n._haloGain = st.k;
    }
    if (this._halo.size !== seen.size) {
      for (const id of this._halo.keys()) if (!seen.has(id)) this._halo.delete(id);
    }
    this._animating = animating;
  }

  // ----- 节点
  //
  // 节点按"层"画：先求出每个节点这一帧画面的外接框，互不相交的节点归入同一组，
  // 一组里逐层画完（本体、样式、光环、核心内盘、高亮与选择框、名称、轮廓），同一层里样式
  // 相同的笔并进一条路径、一次填充或描边。组内节点的画面互不相交，所以和逐个节点画完
  // 是同一幅像素；与前面某个节点相交的节点进入比它更后的组，叠放次序不变。

  _drawNodes(ctx, nodes, frame) {
    const list = [];
    for (const n of nodes) if (n && Number.isFinite(n.x) && Number.isFinite(n.y)) list.push(n);
    if (list.length === 0) return;
    const font = `${frame.fontSize}px ${NODE_NAME_FONT_FAMILY}`;
    ctx.font = font;
    if (this._nameWidthFont !== font) {
      this._nameWidths.clear();
      this._nameWidthFont = font;
    }
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.lineCap = 'butt';
    ctx.lineJoin = 'miter';
    const groups = this._overlapGroups(ctx, list, frame);
    if (groups === null) this._drawNodeLayers(ctx, list, frame);
    else for (const g of groups) this._drawNodeLayers(ctx, g, frame);
    ctx.globalAlpha = 1;
  }

  // 名称的显示宽度（按字体缓存）。
  _nameWidth(ctx, name) {
    let w = this._nameWidths.get(name);
    if (w === undefined) {
      if (this._nameWidths.size >= NAME_WIDTH_CACHE_CAP) this._nameWidths.clear();
      w = ctx.measureText(name).width;
      this._nameWidths.set(name, w);
    }
    return w;
  }

  // 这一帧节点上要画的名称（没有时为空串），与名称的锚点纵坐标。
  static nameAnchorY(n, rect, fontSize) {
    return rect ? n.y + rect.h / 2 + fontSize / 2 + 6 : n.y;
  }

  // 每个节点这一帧的准备：图片矩形、光环计划、名称，以及画面外接框（世界单位，含抗锯齿余量）。
  _prepareNode(ctx, n, frame, box, i) {
    const s = frame.scale;
    const rect = getImageNodeRect(n);
    const R = n.radius > 0 ? n.radius : 0;
    let hx = rect ? rect.w / 2 : R;
    let hy = rect ? rect.h / 2 : R;
    let name = '';
    n._rect = rect;
    n._halo = null;
    if (!frame.preview) {
      const halo = this._haloPlan(n, frame, rect);
      n._halo = halo;
      let reach = halo ? halo.reach : 0;
      if (n.coreLevel > 0) reach = Math.max(reach, R / 2 + CORE_GLOW_LAYERS[0][0]);
      let pad = 0;
      if (n.selected || n.isLastSelected) pad = 2 + 5 / 2;
      if (n.highlightNote) pad = Math.max(pad, 3 + 3 / 2);
      if (n.connected && !n.selected) pad = Math.max(pad, 3 + 2 / 2);
      if (n.aiHighlight) pad = Math.max(pad, 2 + 3 / 2 + (SHADOW_REACH * 22) / s);
      const pulse = Math.min(1, Number(n.pulseHighlight) || 0);
      if (pulse > 0) pad = Math.max(pad, 6 + 8 * (1 - pulse) + (2 + 3 * pulse) / 2 + (SHADOW_REACH * 28 * pulse) / s);
      hx = Math.max(hx + pad, reach);
      hy = Math.max(hy + pad, reach);
      if (frame.namesShown || n.highlightName) name = displayNameOf(n, frame.nameDisplayChars);
    }
    n._name = name;
    const m = NODE_BOX_MARGIN_PX / s;
    let x0 = n.x - hx - m;
    let x1 = n.x + hx + m;
    let y0 = n.y - hy - m;
    let y1 = n.y + hy + m;
    if (name !== '') {
      const half = this._nameWidth(ctx, name) / 2 + m;
      const ay = CanvasRenderer.nameAnchorY(n, rect, frame.fontSize);
      const tall = frame.fontSize * 0.75 + m;
      if (n.x - half < x0) x0 = n.x - half;
      if (n.x + half > x1) x1 = n.x + half;
      if (ay - tall < y0) y0 = ay - tall;
      if (ay + tall > y1) y1 = ay + tall;
    }
    box.x0[i] = x0;
    box.y0[i] = y0;
    box.x1[i] = x1;
    box.y1[i] = y1;
    return x1 - x0 + (y1 - y0);
  }

  // 把节点分成画面互不相交的组：每个节点进入与它相交的前面节点中最后一组的下一组
  // （不与任何前面节点相交时进第一组）。格子按外接框的平均大小取，每个节点只查它覆盖的格子。
  // 返回 null 表示只有一组。
  _overlapGroups(ctx, list, frame) {
    const n = list.length;
    const box = this._boxes(n);
    let sum = 0;
    let minX = Infinity;
    let minY = Infinity;
    let maxX = -Infinity;
    let maxY = -Infinity;
    for (let i = 0; i < n; i++) {
      sum += this._prepareNode(ctx, list[i], frame, box, i);
      if (box.x0[i] < minX) minX = box.x0[i];
      if (box.y0[i] < minY) minY = box.y0[i];
      if (box.x1[i] > maxX) maxX = box.x1[i];
      if (box.y1[i] > maxY) maxY = box.y1[i];
    }
    if (n < 2 || !(sum > 0) || !Number.isFinite(maxX - minX + maxY - minY)) return null;
    // 格边长：外接框平均边长；格子总数不超过约 4n
    let cell = sum / n;
    const area = (maxX - minX) * (maxY - minY);
    if (area / (cell * cell) > 4 * n + 64) cell = Math.sqrt(area / (4 * n + 64));
    const cols = Math.floor((maxX - minX) / cell) + 1;
    const rows = Math.floor((maxY - minY) / cell) + 1;
    const head = this._cellHeads(cols * rows);
    const level = box.level;
    let entries = 0;
    let deepest = 0;
    for (let i = 0; i < n; i++) {
      const ax0 = box.x0[i];
      const ay0 = box.y0[i];
      const ax1 = box.x1[i];
      const ay1 = box.y1[i];
      const cx0 = Math.floor((ax0 - minX) / cell);
      const cx1 = Math.floor((ax1 - minX) / cell);
      const cy0 = Math.floor((ay0 - minY) / cell);
      const cy1 = Math.floor((ay1 - minY) / cell);
      let lv = 0;
      for (let cy = cy0; cy <= cy1; cy++) {
        for (let cx = cx0; cx <= cx1; cx++) {
          for (let e = head[cy * cols + cx]; e >= 0; e = box.next[e]) {
            const j = box.item[e];
            if (level[j] >= lv && box.x0[j] < ax1 && ax0 < box.x1[j] && box.y0[j] < ay1 && ay0 < box.y1[j]) lv = level[j] + 1;
          }
        }
      }
      level[i] = lv;
      if (lv > deepest) deepest = lv;
      const need = entries + (cx1 - cx0 + 1) * (cy1 - cy0 + 1);
      if (need > box.item.length) this._growEntries(box, need);
      for (let cy = cy0; cy <= cy1; cy++) {
        for (let cx = cx0; cx <= cx1; cx++) {
          const c = cy * cols + cx;
          box.item[entries] = i;
          box.next[entries] = head[c];
          head[c] = entries++;
        }
      }
    }
    if (deepest === 0) return null;
    const groups = [];
    for (let g = 0; g <= deepest; g++) groups.push([]);
    for (let i = 0; i < n; i++) groups[level[i]].push(list[i]);
    return groups;
  }

  _boxes(n) {
    let b = this._boxBuf;
    if (!b || b.x0.length < n) {
      const size = Math.max(64, n * 2);
      b = {
        x0: new Float64Array(size), y0: new Float64Array(size), x1: new Float64Array(size), y1: new Float64Array(size),
        level: new Int32Array(size), item: new Int32Array(size * 4), next: new Int32Array(size * 4),
      };
      this._boxBuf = b;
    }
    return b;
  }

  _growEntries(box, need) {
    const size = Math.max(need, box.item.length * 2);
    const item = new Int32Array(size);
    const next = new Int32Array(size);
    item.set(box.item);
    next.set(box.next);
    box.item = item;
    box.next = next;
  }

  _cellHeads(count) {
    if (!this._heads || this._heads.length < count) this._heads = new Int32Array(Math.max(256, count * 2));
    this._heads.fill(-1, 0, count);
    return this._heads;
  }

  // 一组画面互不相交的节点，逐层画。
  _drawNodeLayers(ctx, nodes, frame) {
    this._drawBodies(ctx, nodes, frame);
    if (frame.preview) return;
    this._drawStyles(ctx, nodes, frame);
    this._drawHalos(ctx, nodes, frame);
    this._drawCoreDiscs(ctx, nodes);
    this._drawMarks(ctx, nodes, frame);
    this._drawNames(ctx, nodes, frame);
    this._drawOutlines(ctx, nodes, frame);
  }

  // 本体：图片逐个画；圆按颜色（悬停色）各一条路径；读不出名称的尺寸上，几个到二十几个像素的
  // 圆（连同它的月牙）从位图印上去。
  _drawBodies(ctx, nodes, frame) {
    const solid = new Map();
    let dim = null;
    let stamps = null;
    const stamping = this._stampKind(frame);
    for (const n of nodes) {
      n._stamped = false;
      const rect = n._rect !== undefined ? n._rect : getImageNodeRect(n);
      if (rect) {
        ctx.globalAlpha = n._tempUnmergedDim ? 0.4 : 1;
        this._drawImageBody(ctx, n, rect);
        continue;
      }
      const fill = n.hovered && !(n.coreLevel > 0) ? this._hoverColor(n.color) : n.color;
      if (stamping !== null && !n._tempUnmergedDim) {
        const rpx = (n.radius > 0 ? n.radius : 0) * frame.scale;
        if (rpx >= STAMP_MIN_PX && rpx <= STAMP_MAX_PX) {
          (stamps || (stamps = [])).push(n, fill);
          continue;
        }
      }
      const groups = n._tempUnmergedDim ? (dim || (dim = new Map())) : solid;
      const g = groups.get(fill);
      if (g) g.push(n);
      else groups.set(fill, [n]);
    }
    CanvasRenderer._fillDiscs(ctx, solid, 1, frame);
    if (dim) CanvasRenderer._fillDiscs(ctx, dim, 0.4, frame);
    if (stamps) this._stampBodies(ctx, stamps, stamping, frame);
  }

  // 这一帧能不能印本体、印出来带什么样式：名称读得出的尺寸上不印（那里照原样画）；
  // 只有平面样式能印（"cres" 的月牙在"远"细节级别之外印进位图，其余平面样式在"远"级别没有装饰）。
  _stampKind(frame) {
    if (frame.namesShown || frame.preview) return null;
    const style = frame.nodeStyle;
    if (style === 'classic') return 'plain';
    if (style === 'cres') return frame.lod === 'far' ? 'plain' : 'cres';
    if (frame.lod === 'far' && (style === 'rim' || style === 'ring' || style === 'notch')) return 'plain';
    return null;
  }

  // 印本体：位置取到 1/4 像素、半径取到 1/8 像素（差不到 1/8 像素，看不出），位图按
  // 颜色 → 样式 → 半径 → 位置的小数部分查；印不了（没有画布、超出预算）的照常画。
  _stampBodies(ctx, stamps, kind, frame) {
    const s = frame.scale;
    const ox = frame.offsetX;
    const oy = frame.offsetY;
    const cache = this._bodyStamps;
    let fallback = null;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    for (let k = 0; k < stamps.length; k += 2) {
      const n = stamps[k];
      const fill = stamps[k + 1];
      const x = n.x * s + ox;
      const y = n.y * s + oy;
      const ix = Math.floor(x);
      const iy = Math.floor(y);
      const phase = Math.min(STAMP_PHASES - 1, Math.round((x - ix) * STAMP_PHASES)) * STAMP_PHASES
        + Math.min(STAMP_PHASES - 1, Math.round((y - iy) * STAMP_PHASES));
      const stamp = cache.get(fill, kind, Math.round(n.radius * s * STAMP_RADIUS_STEPS), phase);
      if (stamp) {
        n._stamped = true;
        ctx.drawImage(stamp.canvas, ix - stamp.pad, iy - stamp.pad);
        continue;
      }
      fallback = fallback || new Map();
      const g = fallback.get(fill);
      if (g) g.push(n);
      else fallback.set(fill, [n]);
    }
    ctx.setTransform(s, 0, 0, s, ox, oy);
    if (fallback) CanvasRenderer._fillDiscs(ctx, fallback, 1, frame);
  }

  // 圆盘按屏幕坐标建路径（上万个小圆时比在视图变换下快得多），画完回到视图变换。
  static _fillDiscs(ctx, groups, alpha, frame) {
    const s = frame.scale;
    const ox = frame.offsetX;
    const oy = frame.offsetY;
    ctx.globalAlpha = alpha;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    for (const [fill, list] of groups) {
      ctx.fillStyle = fill;
      ctx.beginPath();
      for (const n of list) {
        const r = (n.radius > 0 ? n.radius : 0) * s;
        const x = n.x * s + ox;
        const y = n.y * s + oy;
        ctx.moveTo(x + r, y);
        ctx.arc(x, y, r, 0, Math.PI * 2);
      }
      ctx.fill();
    }
    ctx.setTransform(s, 0, 0, s, ox, oy);
  }

  // ----- 节点样式（只给没有显示图片的节点；细线样式在"远"细节级别不画）

  _drawStyles(ctx, nodes, frame) {
    const style = frame.nodeStyle;
    if (style === 'classic') return;
    if (frame.lod === 'far' && (style === 'rim' || style === 'ring' || style === 'cres' || style === 'notch')) return;
    const thin = frame.thinWorld;
    const batch = new PathGroups();
    for (const n of nodes) {
      if (n._rect || n._stamped) continue;
      const R = n.radius > 0 ? n.radius : 0;
      if (R <= 0) continue;
      const base = n._tempUnmergedDim ? 0.4 : 1;
      switch (style) {
        case 'vortex':
        case 'vortex3':
        case 'glow':
        case 'sparkle':
          this._drawRichStyle(ctx, n, frame, style, R, base);
          break;
        case 'rim': {
          const w = Math.max(1.5, RIM_WIDTH_RATIO * R);
          if (w < thin) break;
          const tone = this._tone(n.color, RIM_DARKEN, 0, 1);
          batch.of(`${base}|${tone}|${w}`, base, tone, w).push(n.x, n.y, R - w / 2);
          break;
        }
        case 'ring':
          if (1 < thin) break;
          batch.of(`${base}`, Math.min(1, base * RING_ALPHA), '#ffffff', 1).push(n.x, n.y, RING_R * R);
          break;
        case 'cres':
          batch.of('c', CRES_ALPHA, '#000000', 0).push(n.x, n.y, R);
          break;
        case 'notch':
          if (1.4 < thin) break;
          batch.of('n', 1, '', 1.4).push(n.x, n.y, (1 - NOTCH_INSET) * R);
          break;
        default:
      }
    }
    if (batch.size === 0) return;
    if (style === 'rim' || style === 'ring') {
      batch.stroke(ctx, PathGroups.circle);
    } else if (style === 'cres') {
      batch.fill(ctx, CanvasRenderer._traceCrescent);
    } else if (style === 'notch') {
      // 亮弧（左上）与暗弧（右下）各一条路径
      const items = batch.of('n', 1, '', 1.4);
      ctx.lineWidth = 1.4;
      ctx.lineCap = 'round';
      for (const [alpha, color, a0, a1] of [[NOTCH_ALPHA_LIGHT, '#ffffff', 1.05, 1.45], [NOTCH_ALPHA_DARK, '#000000', 0.05, 0.45]]) {
        ctx.globalAlpha = alpha;
        ctx.strokeStyle = color;
        ctx.beginPath();
        for (let k = 0; k < items.length; k += 3) {
          const [x, y, r] = [items[k], items[k + 1], items[k + 2]];
          ctx.moveTo(x + r * Math.cos(a0 * Math.PI), y + r * Math.sin(a0 * Math.PI));
          ctx.arc(x, y, r, a0 * Math.PI, a1 * Math.PI);
        }
        ctx.stroke();
      }
      ctx.lineCap = 'butt';
    }
  }

  // 月牙：本体圆的一段弧，再逆时针接一段同半径、圆心朝 φ 偏 d 的弧。
  static _traceCrescent(ctx, x, y, R) {
    const d = CRES_DIST * R;
    const phi = -0.75 * Math.PI;
    const alpha = Math.acos(d / (2 * R));
    ctx.moveTo(x + R * Math.cos(phi + alpha), y + R * Math.sin(phi + alpha));
    ctx.arc(x, y, R, phi + alpha, phi + 2 * Math.PI - alpha);
    ctx.arc(x + d * Math.cos(phi), y + d * Math.sin(phi), R, phi - Math.PI + alpha, phi - Math.PI - alpha, true);
    ctx.closePath();
  }

  // 渐变与花瓣：单位空间的共享路径和渐变，每个节点一次变换。
  _drawRichStyle(ctx, n, frame, style, R, base) {
    const gain = Number.isFinite(n._haloGain) ? n._haloGain : 1;
    const excite = _clamp01((gain - 1) / (HALO_SELECT_GAIN - 1));
    const color = n.color;
    ctx.save();
    ctx.translate(n.x, n.y);
    ctx.scale(R, R);
    if (style === 'glow') {
      ctx.globalAlpha = base;
      ctx.fillStyle = this._glowGradient(ctx, color, CanvasRenderer.glowStep(excite));
      ctx.beginPath();
      ctx.arc(0, 0, 1, 0, Math.PI * 2);
      ctx.fill();
    } else if (style === 'sparkle') {
      ctx.globalAlpha = Math.min(1, base * (SPARKLE_ALPHA_IDLE + SPARKLE_EXCITE_ALPHA * excite));
      ctx.fillStyle = this._tone(color, SPARKLE_DARKEN, 0, 1);
      ctx.fill(this._sparklePath(n.id));
    } else {
      const g = this._vortexGradient(ctx, color);
      ctx.rotate(VORTEX_ANG0 + VORTEX_EXCITE_TURN * excite);
      ctx.globalAlpha = Math.min(1, base * (VORTEX_ALPHA_IDLE + VORTEX_EXCITE_ALPHA * excite));
      if (frame.lod === 'near' && VORTEX_RING_W * R >= frame.thinWorld) {
        ctx.strokeStyle = g;
        ctx.lineWidth = VORTEX_RING_W;
        ctx.beginPath();
        ctx.arc(0, 0, VORTEX_RING_R, 0, Math.PI * 2);
        ctx.stroke();
      }
      ctx.fillStyle = g;
      ctx.fill(this._vortexPath(style === 'vortex3' ? VORTEX3_BLADES : VORTEX_BLADES));
    }
    ctx.restore();
  }

  // ----- 光环

  // 光环的几何与这一帧要画的部分（null：没有光环状态）。环从本体向外按槽位排：第一个槽从
  // R + gap 起，每取一个槽前进 W + 1；名称显示不下的尺寸上，比一个像素还细的环不画（槽位照留）。
  // reach：画出来的部分离中心最远多少，给重叠判断用。
  _haloPlan(n, frame, rect) {
    if (!nodeNeedsHalos(n, frame.noteHalo)) return null;
    const { R, W, gap } = nodeHaloMetrics(n);
    const thin = frame.thinWorld;
    const s = frame.scale;
    const gain = Number.isFinite(n._haloGain) ? n._haloGain : 1;
    const plan = {
      R, W, gap, base: n._tempUnmergedDim ? 0.4 : 1, gain, excite: _clamp01((gain - 1) / (HALO_SELECT_GAIN - 1)),
      core: null, note: 0, link: false, merge: false, pin: 0, quick: 0, orbit: 0, hidden: false, reach: 0,
    };
    let cursor = R + gap;
    const take = () => {
      const r = cursor;
      cursor += W + 1;
      return r;
    };
    let reach = 0;
    const level = n.coreLevel > 0 ? Math.floor(n.coreLevel) : 0;
    if (level > 0) {
      const rings = Math.max(0, Math.min(CORE_RING_ALPHAS.length, 4 - level));
      const radii = [];
      for (let i = 0; i < rings; i++) radii.push(take() + W / 2);
      if (rings > 0 && W >= thin) {
        plan.core = radii;
        reach = radii[rings - 1] + W / 2;
      }
    }
    if (frame.noteHalo && n.hasNote) {
      // 细于一个像素的笔记环只要辉光看得见也照画：辉光按屏幕像素模糊，小环的辉光聚在节点周围，
      // 亮度约为 环长 × 环宽 × 不透明度 / (2π σ²)（σ = 模糊 / 2），够几个色阶才画
      const r = take() + 2 * W + 3;
      const m = noteRingMetrics(W);
      const sigma = m.blur / 2;
      if (m.width >= thin || ((r * s) * (m.width * s) * NOTE_RING_ALPHA * 255) / (sigma * sigma) >= NOTE_GLOW_MIN_LEVELS) {
        plan.note = r;
        reach = Math.max(reach, r + m.width / 2 + (SHADOW_REACH * m.blur + 2) / s);
      }
    }
    if (n.link) {
      take();
      if (Math.max(1.5, LINK_CAPSULE_STROKE_RATIO * W) >= thin) {
        plan.link = true;
        reach = Math.max(reach, (LINK_CAPSULE_INNER + LINK_CAPSULE_BREAK + LINK_CAPSULE_LEN) * R
          + Math.max(LINK_CAPSULE_HALF_W * R, 2.5) + Math.max(1.5, LINK_CAPSULE_STROKE_RATIO * W));
      }
    }
    if (n.mergedData) {
      plan.merge = true;
      reach = Math.max(reach, (MERGE_SATELLITE_DIST + MERGE_SATELLITE_R_RATIO) * R);
    }
    if (n.pinned) {
      const inner = take();
      if (PIN_TICK_WIDTH_RATIO * W >= thin) {
        plan.pin = inner;
        reach = Math.max(reach, inner + (PIN_TICK_RATIO + PIN_TICK_WIDTH_RATIO / 2) * W);
      }
    }
    if (n.quickCaptureSlot) {
      take();
      if (W >= thin) {
        plan.quick = Math.max((RECORD_CORNER_RATIO * R) / Math.SQRT2, R + gap);
        reach = Math.max(reach, plan.quick + W);
      }
    }
    if (level === 1 && frame.lod === 'near') {
      const orbit = take() + W / 2;
      if (2.2 >= thin) {
        plan.orbit = orbit;
        reach = Math.max(reach, orbit + 1.1);
      }
    }
    if (n.imagePath && !rect && W >= thin) {
      plan.hidden = true;
      reach = Math.max(reach, 2 * R + W);
    }
    plan.reach = reach;
    return plan;
  }

  // 画的顺序也是覆盖顺序：核心、笔记、链接、合并、固定、快速记录、一级粒子、隐藏图片。
  // 每种环各成一层，同样式的并成一条路径。
  _drawHalos(ctx, nodes, frame) {
    const list = [];
    for (const n of nodes) if (n._halo) list.push(n);
    if (list.length === 0) return;
    ctx.save();
    ctx.lineCap = 'butt';
    ctx.lineJoin = 'miter';
    const core = new PathGroups();
    for (const n of list) {
      const p = n._halo;
      if (!p.core) continue;
      for (let i = 0; i < p.core.length; i++) {
        const alpha = Math.min(1, p.base * CORE_RING_ALPHAS[i] * p.gain);
        core.of(`${alpha}|${n.color}|${p.W}`, alpha, n.color, p.W).push(n.x, n.y, p.core[i]);
      }
    }
    core.stroke(ctx, PathGroups.circle);
    for (const n of list) {
      const p = n._halo;
      if (p.note) this._drawNoteRing(ctx, frame, n.x, n.y, p.note, p.W, n.color, p.base, p.gain);
    }
    this._drawLinkCapsules(ctx, list);
    this._drawMergeMarks(ctx, list, frame);
    const pins = new PathGroups();
    const quick = new PathGroups();
    const dots = new PathGroups();
    const hidden = new PathGroups();
    for (const n of list) {
      const p = n._halo;
      if (p.pin) {
        const color = mixColor(PIN_COLOR_IDLE, PIN_COLOR_ACTIVE, p.excite);
        const alpha = Math.min(1, p.base * (0.72 + 0.28 * p.excite));
        const width = PIN_TICK_WIDTH_RATIO * p.W;
        pins.of(`${color}|${alpha}|${width}`, alpha, color, width).push(n.x, n.y, p.pin, p.pin + PIN_TICK_RATIO * p.W);
      }
      if (p.quick) {
        const alpha = Math.min(1, p.base * 0.76 * p.gain);
        quick.of(`${alpha}|${p.W}`, alpha, QUICK_CAPTURE_MARK_COLOR, p.W).push(n.x, n.y, p.quick);
      }
      if (p.orbit) {
        const alpha = Math.min(1, p.base * 0.32 * p.gain);
        dots.of(`${alpha}|${n.color}`, alpha, n.color, 0).push(n.x, n.y, p.orbit);
      }
      if (p.hidden) {
        const alpha = Math.min(1, p.base * 0.76);
        hidden.of(`${alpha}|${p.W}`, alpha, HIDDEN_IMAGE_COLOR, p.W).push(n.x - 2 * p.R, n.y - 2 * p.R, 4 * p.R);
      }
    }
    ctx.lineCap = 'round';
    pins.stroke(ctx, CanvasRenderer._tracePinTicks, 4);
    ctx.lineJoin = 'round';
    quick.stroke(ctx, CanvasRenderer._traceQuickMarks);
    ctx.lineCap = 'butt';
    ctx.lineJoin = 'miter';
    dots.fill(ctx, CanvasRenderer._traceParticles);
    hidden.stroke(ctx, PathGroups.square);
    ctx.restore();
  }

  // 固定：沿 ±x、±y 四根指向中心的短线。
  static _tracePinTicks(ctx, x, y, inner, outer) {
    for (const [ux, uy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
      ctx.moveTo(x + ux * outer, y + uy * outer);
      ctx.lineTo(x + ux * inner, y + uy * inner);
    }
  }

  // 快速记录：左上与右下两个角标，尖朝节点。
  static _traceQuickMarks(ctx, x, y, S) {
    const arm = 0.32 * S;
    for (const s of [-1, 1]) {
      ctx.moveTo(x + s * S, y + s * (S - arm));
      ctx.lineTo(x + s * (S - arm), y + s * (S - arm));
      ctx.lineTo(x + s * (S - arm), y + s * S);
    }
  }

  // 一级粒子：轨道上八个小点。
  static _traceParticles(ctx, x, y, orbit) {
    for (let i = 0; i < 8; i++) {
      const a = (i * Math.PI) / 4;
      const px = x + Math.cos(a) * orbit;
      const py = y + Math.sin(a) * orbit;
      ctx.moveTo(px + 1.1, py);
      ctx.arc(px, py, 1.1, 0, Math.PI * 2);
    }
  }

  // 链接胶囊：沿 −45° 轴两个开口朝向节点的 U 形，激发时向外分开。外壳一条路径，轴线一条路径。
  _drawLinkCapsules(ctx, list) {
    const groups = new PathGroups();
    for (const n of list) {
      const p = n._halo;
      if (!p.link) continue;
      const alpha = Math.min(1, p.base * 0.80 * p.gain);
      const shell = Math.max(1.5, LINK_CAPSULE_STROKE_RATIO * p.W);
      groups.of(`${alpha}|${shell}|${p.W}`, alpha, LINK_CAPSULE_COLOR, shell).push(n.x, n.y, p.R, p.excite, p.W);
    }
    const ux = Math.cos(LINK_CAPSULE_ANGLE);
    const uy = Math.sin(LINK_CAPSULE_ANGLE);
    const each = (items, fn) => {
      for (let k = 0; k < items.length; k += 5) {
        const R = items[k + 2];
        const inner = (LINK_CAPSULE_INNER + LINK_CAPSULE_BREAK * items[k + 3]) * R;
        const outer = inner + LINK_CAPSULE_LEN * R;
        const h = Math.max(LINK_CAPSULE_HALF_W * R, 2.5);
        for (const s of [-1, 1]) {
          fn(items[k] + ux * inner * s, items[k + 1] + uy * inner * s, items[k] + ux * outer * s, items[k + 1] + uy * outer * s, ux * s, uy * s, h);
        }
      }
    };
    for (const g of groups.values()) {
      ctx.globalAlpha = g.alpha;
      ctx.strokeStyle = LINK_CAPSULE_COLOR;
      ctx.lineWidth = g.width;
      ctx.lineCap = 'butt';
      ctx.beginPath();
      each(g.items, (ax, ay, bx, by, dx, dy, h) => {
        const nx = -dy;
        const ny = dx;
        const dirAngle = Math.atan2(dy, dx);
        ctx.moveTo(ax + nx * h, ay + ny * h);
        ctx.lineTo(bx + nx * h, by + ny * h);
        ctx.arc(bx, by, h, dirAngle + Math.PI / 2, dirAngle - Math.PI / 2, true);
        ctx.lineTo(ax - nx * h, ay - ny * h);
      });
      ctx.stroke();
      ctx.strokeStyle = LINK_CAPSULE_AXIS_COLOR;
      ctx.lineWidth = Math.max(1, LINK_CAPSULE_AXIS_RATIO * g.items[4]);
      ctx.lineCap = 'round';
      ctx.beginPath();
      each(g.items, (ax, ay, bx, by) => {
        ctx.moveTo(ax, ay);
        ctx.lineTo(bx, by);
      });
      ctx.stroke();
    }
    ctx.lineCap = 'butt';
  }

  // 合并：近处先画四条对角虚线辐条，再在每个细节级别画四个卫星（单位渐变，平移缩放到各自圆心）。
  _drawMergeMarks(ctx, list, frame) {
    const diagonals = MERGE_DIAGONALS;
    if (frame.lod === 'near') {
      const spokes = new PathGroups();
      for (const n of list) {
        const p = n._halo;
        if (!p.merge) continue;
        const alpha = Math.min(1, p.base * 0.35 * p.gain);
        spokes.of(`${alpha}|${n.color}`, alpha, n.color, 1.2).push(n.x, n.y, p.R + p.gap, MERGE_SATELLITE_DIST * p.R);
      }
      if (spokes.size > 0) {
        ctx.setLineDash([3, 5]);
        spokes.stroke(ctx, (c, x, y, from, to) => {
          for (const a of diagonals) {
            c.moveTo(x + Math.cos(a) * from, y + Math.sin(a) * from);
            c.lineTo(x + Math.cos(a) * to, y + Math.sin(a) * to);
          }
        }, 4);
        ctx.setLineDash([]);
      }
    }
    for (const n of list) {
      const p = n._halo;
      if (p.merge) this._fillMergeSatellites(ctx, n.x, n.y, p.R, n.color, Math.min(1, p.base * p.gain));
    }
  }

  // 四个卫星：单位渐变平移缩放到各自圆心。
  _fillMergeSatellites(ctx, x, y, R, color, alpha) {
    const dist = MERGE_SATELLITE_DIST * R;
    const sr = MERGE_SATELLITE_R_RATIO * R;
    const g = this._mergeGradient(ctx, color);
    ctx.globalAlpha = alpha;
    for (const a of MERGE_DIAGONALS) {
      ctx.save();
      ctx.translate(x + Math.cos(a) * dist, y + Math.sin(a) * dist);
      ctx.scale(sr, sr);
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.arc(0, 0, 1, 0, Math.PI * 2);
      ctx.fill();
      ctx.restore();
    }
  }

  // ----- 核心内盘、高亮、选择框、名称与轮廓

  // 核心内盘：三层叠放的圆盘代替模糊（按节点模糊太贵），每层每种颜色一条路径。
  _drawCoreDiscs(ctx, nodes) {
    let groups = null;
    for (const n of nodes) {
      if (!(n.coreLevel > 0)) continue;
      const own = n.originalColor || LEGACY_ORIGINAL_COLOR;
      const fill = n.hovered ? this._hoverColor(own) : own;
      const base = n._tempUnmergedDim ? 0.4 : 1;
      groups = groups || new Map();
      const key = `${base}|${fill}`;
      const g = groups.get(key);
      if (g) g.nodes.push(n);
      else groups.set(key, { base, fill, nodes: [n] });
    }
    if (!groups) return;
    for (const [extra, alpha] of CORE_GLOW_LAYERS) {
      for (const g of groups.values()) {
        ctx.globalAlpha = Math.min(1, g.base * alpha);
        ctx.fillStyle = g.fill;
        ctx.beginPath();
        for (const n of g.nodes) {
          const r = (n.radius > 0 ? n.radius : 0) / 2 + extra;
          ctx.moveTo(n.x + r, n.y);
          ctx.arc(n.x, n.y, r, 0, Math.PI * 2);
        }
        ctx.fill();
      }
    }
  }

  // AI 高亮与脉冲（带阴影，逐个画），然后选择框（按颜色一条路径）。
  _drawMarks(ctx, nodes, frame) {
    let selection = null;
    for (const n of nodes) {
      const base = n._tempUnmergedDim ? 0.4 : 1;
      this._strokeHighlights(ctx, n, n._rect, base);
      if (n.selected || n.isLastSelected) {
        const color = n.isLastSelected ? frame.colors.lastSelectedColor || '#FF8C00' : frame.colors.selectionColor || '#079AED';
        selection = selection || new PathGroups();
        selection.of(`${base}|${color}`, base, color, 5).push(n);
      }
    }
    if (selection) {
      selection.stroke(ctx, (c, n) => {
        if (n._rect) CanvasRenderer._traceOutline(c, n, n._rect, 2);
        else this._traceGappedRing(c, n.x, n.y, (n.radius > 0 ? n.radius : 0) + 2);
      }, 1);
    }
  }

  // 名称：先画各自的查找高亮底色，再一遍画字（一种字体，按颜色一次设好）。
  _drawNames(ctx, nodes, frame) {
    const fs = frame.fontSize;
    let texts = null;
    for (const n of nodes) {
      const name = n._name;
      if (!name) continue;
      const base = n._tempUnmergedDim ? 0.4 : 1;
      const ay = CanvasRenderer.nameAnchorY(n, n._rect, fs);
      const hl = n.highlightName;
      if (hl && Number.isFinite(hl.start) && Number.isFinite(hl.length)) {
        const w = this._nameWidth(ctx, name);
        const per = w / name.length;
        ctx.globalAlpha = base;
        ctx.fillStyle = HIGHLIGHT_BLUE;
        ctx.fillRect(n.x - w / 2 + per * hl.start, ay - fs / 2, per * hl.length, fs);
      }
      if (!frame.namesShown) continue;
      const color = n._rect && n.imageFailed ? IMAGE_FAILED_RED : frame.colors.fontColor || '#ffffff';
      texts = texts || new PathGroups();
      texts.of(`${base}|${color}`, base, color, 0).push(n, ay);
    }
    if (!texts) return;
    for (const g of texts.values()) {
      ctx.globalAlpha = g.alpha;
      ctx.fillStyle = g.style;
      for (let k = 0; k < g.items.length; k += 2) {
        const n = g.items[k];
        ctx.fillText(n._name, n.x, g.items[k + 1]);
      }
    }
  }

  // AI 改过的节点（金色外圈带辉光）与查找的脉冲（外扩、变淡的金圈）。
  _strokeHighlights(ctx, n, rect, base) {
    if (n.aiHighlight) {
      ctx.save();
      ctx.globalAlpha = base;
      ctx.shadowColor = AI_HIGHLIGHT_COLOR;
      ctx.shadowBlur = 22;
      ctx.strokeStyle = AI_HIGHLIGHT_COLOR;
      ctx.lineWidth = 3;
      this._strokeOutline(ctx, n, rect, 2);
      ctx.restore();
    }
    const pulse = Number(n.pulseHighlight) || 0;
    if (pulse > 0) {
      const k = Math.min(1, pulse);
      ctx.save();
      ctx.globalAlpha = k;
      ctx.shadowColor = AI_HIGHLIGHT_COLOR;
      ctx.shadowBlur = 28 * k;
      ctx.strokeStyle = AI_HIGHLIGHT_COLOR;
      ctx.lineWidth = 2 + 3 * k;
      this._strokeOutline(ctx, n, rect, 6 + 8 * (1 - k));
      ctx.restore();
    }
  }

  // 查找到笔记的轮廓与邻居轮廓，各一条路径。
  _drawOutlines(ctx, nodes, frame) {
    let notes = null;
    let neighbours = null;
    for (const n of nodes) {
      const base = n._tempUnmergedDim ? 0.4 : 1;
      if (n.highlightNote) (notes = notes || new PathGroups()).of(`${base}`, base, HIGHLIGHT_BLUE, 3).push(n);
      if (n.connected && !n.selected) {
        const color = frame.colors.connectedNodeOutlineColor || '#888888';
        (neighbours = neighbours || new PathGroups()).of(`${base}`, base, color, 2).push(n);
      }
    }
    const trace = (c, n) => CanvasRenderer._traceOutline(c, n, n._rect, 3);
    if (notes) notes.stroke(ctx, trace, 1);
    if (neighbours) neighbours.stroke(ctx, trace, 1);
  }

  // 轮廓（外扩 pad）加进当前路径：图片为矩形，否则为圆。
  static _traceOutline(ctx, n, rect, pad) {
    if (rect) {
      ctx.rect(n.x - rect.w / 2 - pad, n.y - rect.h / 2 - pad, rect.w + 2 * pad, rect.h + 2 * pad);
      return;
    }
    const r = (n.radius > 0 ? n.radius : 0) + pad;
    ctx.moveTo(n.x + r, n.y);
    ctx.arc(n.x, n.y, r, 0, Math.PI * 2);
  }

  // 图片本体：有位图时拉伸进矩形并裁剪；失败时灰底红叉；加载中灰底白色虚线框。
  _drawImageBody(ctx, n, rect) {
    const x = n.x - rect.w / 2;
    const y = n.y - rect.h / 2;
    if (n.imageBitmap) {
      ctx.save();
      ctx.beginPath();
      ctx.rect(x, y, rect.w, rect.h);
      ctx.clip();
      ctx.drawImage(n.imageBitmap, x, y, rect.w, rect.h);
      ctx.restore();
    } else if (n.imageFailed) {
      ctx.fillStyle = '#555555';
      ctx.fillRect(x, y, rect.w, rect.h);
      ctx.strokeStyle = IMAGE_FAILED_RED;
      ctx.lineWidth = 3;
      ctx.strokeRect(x, y, rect.w, rect.h);
      ctx.beginPath();
      ctx.moveTo(x, y);
      ctx.lineTo(x + rect.w, y + rect.h);
      ctx.moveTo(x + rect.w, y);
      ctx.lineTo(x, y + rect.h);
      ctx.stroke();
    } else {
      ctx.fillStyle = '#8A8A8A';
      ctx.fillRect(x, y, rect.w, rect.h);
      ctx.strokeStyle = '#E0E0E0';
      ctx.lineWidth = 2;
      ctx.setLineDash([8, 6]);
      ctx.strokeRect(x, y, rect.w, rect.h);
      ctx.setLineDash([]);
    }
  }

  _strokeOutline(ctx, n, rect, pad) {
    if (rect) {
      ctx.strokeRect(n.x - rect.w / 2 - pad, n.y - rect.h / 2 - pad, rect.w + 2 * pad, rect.h + 2 * pad);
      return;
    }
    ctx.beginPath();
    ctx.arc(n.x, n.y, (n.radius > 0 ? n.radius : 0) + pad, 0, Math.PI * 2);
    ctx.stroke();
  }

  // 带四个缺口的选择环（缺口成 X 形）；每段弧 24 段直线、各自起笔，缺口处不相连。
  _strokeGappedRing(ctx, x, y, r) {
    ctx.beginPath();
    this._traceGappedRing(ctx, x, y, r);
    ctx.stroke();
  }

  _traceGappedRing(ctx, x, y, r) {
    const quarter = (Math.PI * 2) / SELECT_RING_GAPS;
    const half = SELECT_RING_GAP_ANG / 2;
    for (let i = 0; i < SELECT_RING_GAPS; i++) {
      const a0 = SELECT_RING_GAP_PHASE + i * quarter + half;
      const a1 = SELECT_RING_GAP_PHASE + (i + 1) * quarter - half;
      for (let s = 0; s <= SELECT_RING_ARC_STEPS; s++) {
        const a = a0 + ((a1 - a0) * s) / SELECT_RING_ARC_STEPS;
        const px = x + r * Math.cos(a);
        const py = y + r * Math.sin(a);
        if (s === 0) ctx.moveTo(px, py);
        else ctx.lineTo(px, py);
      }
    }
  }

  // ----- 共享的路径与渐变

  _vortexPath(blades) {
    let p = this._vortexPaths.get(blades);
    if (!p) {
      p = new Path2D();
      if (blades === VORTEX3_BLADES) _traceVortexBlades(p, VORTEX3_BLADES, VORTEX3_ANG_WIDTH, VORTEX3_TURN, VORTEX3_TAPER);
      else _traceVortexBlades(p, VORTEX_BLADES, VORTEX_ANG_WIDTH, VORTEX_TURN, VORTEX_TAPER);
      this._vortexPaths.set(blades, p);
    }
    return p;
  }

  _sparklePath(id) {
    let p = this._sparklePaths.get(id);
    if (!p) {
      if (this._sparklePaths.size >= SPARKLE_CACHE_CAP) this._sparklePaths.clear();
      p = new Path2D();
      _traceSparkle(p, sparklePetalsOf(id));
      this._sparklePaths.set(id, p);
    }
    return p;
  }

  _vortexGradient(ctx, color) {
    return this._gradient(ctx, `v|${color}`, (c) => {
      const g = c.createRadialGradient(0, 0, 0.1, 0, 0, 1);
      if (luminanceOf(color) < GLOW_LIGHT_LUM) {
        g.addColorStop(0, toneColor(color, 0.62, 14, 0.40));
        g.addColorStop(1, toneColor(color, 0.34, 0, 0.72));
      } else {
        g.addColorStop(0, toneColor(color, -0.10, -12, 0.28));
        g.addColorStop(1, toneColor(color, -0.26, 0, 0.55));
      }
      return g;
    });
  }

  static glowStep(excite) {
    return Math.max(0, Math.min(GLOW_EXCITE_STEPS - 1, Math.round(excite * (GLOW_EXCITE_STEPS - 1))));
  }

  _glowGradient(ctx, color, step) {
    return this._gradient(ctx, `g|${color}|${step}`, (c) => {
      const e = step / (GLOW_EXCITE_STEPS - 1);
      const light = luminanceOf(color) >= GLOW_LIGHT_LUM;
      const deep = (light ? GLOW_DEEP_K_LIGHT : GLOW_DEEP_K) * (1 - GLOW_EXCITE_DEEP * e);
      const hilite = (light ? GLOW_HILITE_K_LIGHT : GLOW_HILITE_K) + GLOW_EXCITE_HILITE * e;
      const edge = light ? GLOW_EDGE_K_LIGHT : GLOW_EDGE_K;
      const g = c.createRadialGradient(0, 0, 0, 0, 0, 1);
      g.addColorStop(0, toneColor(color, deep));
      g.addColorStop(GLOW_CORE * 0.82, toneColor(color, 0.2 * deep));
      g.addColorStop(GLOW_CORE, toneColor(color, 0));
      g.addColorStop(GLOW_CORE + 0.11 * 0.55, toneColor(color, hilite, GLOW_HILITE_SHIFT));
      g.addColorStop(GLOW_HILITE, toneColor(color, 0.15 * hilite));
      g.addColorStop(1, toneColor(color, edge, GLOW_EDGE_SHIFT));
      return g;
    });
  }

  _mergeGradient(ctx, color) {
    return this._gradient(ctx, `m|${color}`, (c) => {
      const g = c.createRadialGradient(0, 0, 0, 0, 0, 1);
      g.addColorStop(0, color);
      g.addColorStop(MERGE_SAT_INNER, color);
      g.addColorStop(1, toneColor(color, MERGE_SAT_EDGE_K, MERGE_SAT_EDGE_SHIFT, 1));
      return g;
    });
  }

  // 笔记环：节点色虚线环带同色辉光。辉光（阴影模糊）是最贵的一笔：静止的小环按
  // （颜色、屏幕尺寸、像素小数位置）画成位图缓存起来，之后贴到整像素位置——源覆盖可结合，
  // 与直接描边是同一幅像素。平移时小数位置不变，缓存一直命中；过渡中、淡化的成员和大环
  // 照常直接画；某个缩放下要的位图超出预算时，这个缩放就不再缓存。
  _drawNoteRing(ctx, frame, cx, cy, r, W, color, base, gain) {
    const s = frame.scale;
    if (base === 1 && gain === 1 && r * s <= NOTE_SPRITE_MAX_PX && this._noteSpriteOverflowScale !== s
      && this._drawNoteSprite(ctx, frame, cx, cy, r, W, color)) return;
    const m = noteRingMetrics(W);
    ctx.save();
    ctx.strokeStyle = color;
    ctx.lineWidth = m.width;
    ctx.setLineDash(m.dash);
    ctx.shadowColor = color;
    ctx.shadowBlur = m.blur;
    ctx.globalAlpha = Math.min(1, base * NOTE_RING_ALPHA * gain);
    ctx.beginPath();
    ctx.arc(cx, cy, r, 0, Math.PI * 2);
    ctx.stroke();
    ctx.restore();
  }

  // 静止的环（不透明度 0.62）：位图按 颜色 → 半径 → 环宽 W → 小数位置 x → y 逐层查（数字作键，
  // 每帧上千个环也不必拼键串）。
  _drawNoteSprite(ctx, frame, cx, cy, r, W, color) {
    const s = frame.scale;
    const sx = cx * s + frame.offsetX;
    const sy = cy * s + frame.offsetY;
    if (!Number.isFinite(sx) || !Number.isFinite(sy)) return false;
    const ix = Math.floor(sx);
    const iy = Math.floor(sy);
    const fx = sx - ix;
    const fy = sy - iy;
    if (this._noteSpriteScale !== s) {
      this._noteSprites.clear();
      this._noteSpriteCount = 0;
      this._noteSpritePixels = 0;
      this._noteSpriteScale = s;
    }
    const level = (map, key) => {
      let next = map.get(key);
      if (next === undefined) {
        next = new Map();
        map.set(key, next);
      }
      return next;
    };
    const byY = level(level(level(level(this._noteSprites, color), r), W), fx);
    let sprite = byY.get(fy);
    if (sprite === undefined) {
      const m = noteRingMetrics(W);
      const pad = Math.ceil(r * s + (m.width * s) / 2 + m.blur * 1.5 + 2);
      const size = 2 * pad + 1;
      if (this._noteSpriteCount >= NOTE_SPRITE_CACHE_CAP || this._noteSpritePixels + size * size > NOTE_SPRITE_PIXEL_BUDGET) {
        this._noteSprites.clear();
        this._noteSpriteCount = 0;
        this._noteSpritePixels = 0;
        this._noteSpriteOverflowScale = s;
        return false;
      }
      const canvas = this._makeSpriteCanvas(size, size);
      const sc = canvas && canvas.getContext('2d');
      sprite = null;
      if (sc) {
        sc.strokeStyle = color;
        sc.lineWidth = m.width * s;
        sc.setLineDash([m.dash[0] * s, m.dash[1] * s]);
        sc.shadowColor = color;
        sc.shadowBlur = m.blur;
        sc.globalAlpha = NOTE_RING_ALPHA;
        sc.beginPath();
        sc.arc(pad + fx, pad + fy, r * s, 0, Math.PI * 2);
        sc.stroke();
        sprite = { canvas, pad };
        this._noteSpritePixels += size * size;
      }
      byY.set(fy, sprite);
      this._noteSpriteCount++;
    }
    if (!sprite) return false;
    // 贴图在屏幕坐标里画，然后回到视图变换（光环例程画完会恢复其余状态）
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.drawImage(sprite.canvas, ix - sprite.pad, iy - sprite.pad);
    ctx.setTransform(s, 0, 0, s, frame.offsetX, frame.offsetY);
    return true;
  }

  // ----- 连线中与待放的临时项

  _drawTempConnection(ctx, t) {
    if (!t.from || !t.to) return;
    ctx.globalAlpha = 1;
    ctx.strokeStyle = '#ffffff';
    ctx.lineWidth = 2;
    ctx.setLineDash([5, 5]);
    ctx.beginPath();
    ctx.moveTo(t.from.x, t.from.y);
    ctx.lineTo(t.to.x, t.to.y);
    ctx.stroke();
    ctx.setLineDash([]);
  }

  _drawPendingNode(ctx, p, frame) {
    if (!Number.isFinite(p.x) || !Number.isFinite(p.y)) return;
    const colors = frame.colors;
    const aspect = normalizeImageAspect(p.imageAspect);
    const rect = aspect ? imageRectFromAspect(aspect) : null;
    const radius = p.radius > 0 ? p.radius : 0;
    ctx.save();
    ctx.globalAlpha = 0.55;
    ctx.fillStyle = p.color || DEFAULT_NODE_COLOR;
    ctx.strokeStyle = colors.selectionColor || '#079AED';
    ctx.lineWidth = 2;
    ctx.setLineDash([6, 4]);
    ctx.beginPath();
    if (rect) ctx.rect(p.x - rect.w / 2, p.y - rect.h / 2, rect.w, rect.h);
    else ctx.arc(p.x, p.y, radius, 0, Math.PI * 2);
    ctx.fill();
    ctx.stroke();
    ctx.setLineDash([]);
    const text = String(p.text ?? '');
    if (text !== '') {
      ctx.font = `${frame.fontSize}px ${NODE_NAME_FONT_FAMILY}`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillStyle = colors.fontColor || '#ffffff';
      ctx.fillText(text, p.x, rect ? p.y + rect.h / 2 + frame.fontSize / 2 + 6 : p.y);
    }
    ctx.restore();
  }
}
CanvasRenderer.CORE_COLORS = GRAPH_CORE_COLORS;

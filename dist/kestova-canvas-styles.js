// 画布绘制的前一半：程序化背景（BackgroundRenderer）、节点样式与光环。
// 依赖 kestova-graph-utils.js（几何、颜色与哈希噪声）。
'use strict';

// ===========================================================================
// 画布绘制：程序化背景、节点样式与光环、画布渲染器。
// 只画不决定：选择、悬停、高亮都作为每一项上的标记传进来。不读设置、不改图。
// ===========================================================================

// ---------------------------------------------------------------------------
// 背景渲染器：世界坐标里决定图案，屏幕坐标里画线（线宽与缩放无关）。
// ---------------------------------------------------------------------------

const BACKGROUND_TYPES = Object.freeze(['none', 'grid', 'halo', 'voronoi', 'cell', 'neural']);

const BG_LINE_COLOR = 'rgba(200, 200, 240, 1)';
const GRID_BASE_SPACING = 2460;
const RING_BASE_SPACING = 3600;
const BG_FADE_LO_PX = 8;
const BG_FADE_HI_PX = 20;
const GRID_LINE_ALPHA = 0.08;
const RING_LINE_ALPHA = 0.08;
const GRID_LINE_WIDTH = 2;
const RING_BAND_RATIO = 0.005;
const COORD_CROSS_ARM = 32;
const COORD_CROSS_ALPHA = 0.35;
const VALUE_FIELD_STEP = 6;
const TEX_SCALE_MUL = 8;
const NOISE_SCALE_VORONOI = 120 * TEX_SCALE_MUL;
const NOISE_SCALE_CELL = 150 * TEX_SCALE_MUL;
const NOISE_SCALE_NEURAL = 300 * TEX_SCALE_MUL;
const VORONOI_LEVEL = 0.04;
const VORONOI_ALPHA = 0.08;
const VORONOI_LINE_WIDTH = 1;
const CELL_LEVEL = 0.6;
const CELL_ALPHA = 0.08;
const CELL_LINE_WIDTH = 1;
const CELL_FBM = Object.freeze({ octaves: 3, lacunarity: 2.0, roughness: 0.5 });
const TEX_FADE_LO_PX = 24;
const TEX_FADE_HI_PX = NOISE_SCALE_NEURAL * 4;
const TEX_FADE_IN_BAND_PX = 20;
const TEX_FADE_OUT_BAND_PX = TEX_FADE_HI_PX / 6;
const NEURAL_SPACING_X = 300;
const NEURAL_SPACING_Y = 115;
const NEURAL_JITTER_X = 0.30;
const NEURAL_JITTER_Y = 0.26;
const NEURAL_LINK_KEEP = 0.68;
const NEURAL_DIAG_KEEP = 0.10;
const NEURAL_EDGE_BEND = 0.10;
const NEURAL_MAX_EDGES = 1600;
const NEURAL_FADE_LO_PX = 10;
const NEURAL_FADE_BAND_PX = 24;
const NEURAL_ALPHA = 0.12;
const NEURAL_LINE_WIDTH = 0.6;

const _VORONOI_SAMPLE_OPTS = Object.freeze({ cellSize: NOISE_SCALE_VORONOI, mode: 'F2F1' });
const _CELL_SAMPLE_OPTS = Object.freeze({ cellSize: NOISE_SCALE_CELL, mode: 'F1' });

// 等值线纹理的预设，按背景类型查。
const NOISE_PRESETS = Object.freeze({
  voronoi: Object.freeze({
    value: (wx, wy) => NoiseVoronoi.sample(wx, wy, _VORONOI_SAMPLE_OPTS),
    level: VORONOI_LEVEL, alpha: VORONOI_ALPHA, width: VORONOI_LINE_WIDTH, scale: NOISE_SCALE_VORONOI,
  }),
  cell: Object.freeze({
    value: (wx, wy) => Fractal.fbm(NoiseVoronoi, wx, wy, _CELL_SAMPLE_OPTS, CELL_FBM),
    level: CELL_LEVEL, alpha: CELL_ALPHA, width: CELL_LINE_WIDTH, scale: NOISE_SCALE_CELL,
  }),
});

// 行进方块：四位编码（左上 1、右上 2、右下 4、左下 8）→ 要连的边对（0 上、1 右、2 下、3 左）。
// 有歧义的 5 和 10 固定用表里的连法。
const EDGE_TABLE = Object.freeze([
  [], [[3, 0]], [[0, 1]], [[3, 1]], [[1, 2]], [[3, 0], [1, 2]], [[0, 2]], [[3, 2]],
  [[2, 3]], [[2, 0]], [[0, 1], [2, 3]], [[2, 1]], [[1, 3]], [[1, 0]], [[0, 3]], [],
].map((pairs) => Object.freeze(pairs.map((p) => Object.freeze(p)))));

class BackgroundRenderer {
  constructor() {
    // 等值线线段只依赖视图与画布尺寸：视图不动的帧（光环过渡、选择变化）直接重用。
    this._contourKey = '';
    this._contourSegments = null;
  }

  // 网格与同心环：屏幕间距 8 px 以下不画，20 px 起满强度，中间线性。
  static gridStrength(spacingPx) {
    if (!(spacingPx >= BG_FADE_LO_PX)) return 0;
    return Math.min(1, (spacingPx - BG_FADE_LO_PX) / (BG_FADE_HI_PX - BG_FADE_LO_PX));
  }

  // 等值线纹理：屏幕上的格子太小（摩尔纹）或太大（只剩几条线）都不画，两头各有渐变带。
  static textureStrength(cellPx) {
    if (!(cellPx >= TEX_FADE_LO_PX) || cellPx > TEX_FADE_HI_PX) return 0;
    return Math.min(1, (cellPx - TEX_FADE_LO_PX) / TEX_FADE_IN_BAND_PX, (TEX_FADE_HI_PX - cellPx) / TEX_FADE_OUT_BAND_PX);
  }

  static neuralStrength(scale) {
    const s = Math.min(NEURAL_SPACING_X * scale, NEURAL_SPACING_Y * scale);
    return _clamp01((s - NEURAL_FADE_LO_PX) / NEURAL_FADE_BAND_PX);
  }

  // 上下文的变换须为单位矩阵；调用方负责 save/restore。
  draw(ctx, viewport, background) {
    if (!ctx || !viewport || !background) return;
    const scale = viewport.scale;
    if (!(scale > 0) || !Number.isFinite(scale)) return;
    const type = background.type;
    const preset = Object.prototype.hasOwnProperty.call(NOISE_PRESETS, type) ? NOISE_PRESETS[type] : null;
    if (preset) {
      const strength = BackgroundRenderer.textureStrength(preset.scale * scale);
      if (strength > 0) this._drawContour(ctx, viewport, preset, type, strength);
    } else if (type === 'grid') {
      this._drawGrid(ctx, viewport);
    } else if (type === 'halo') {
      this._drawRings(ctx, viewport);
    } else if (type === 'neural') {
      this._drawNeural(ctx, viewport);
    }
    if (background.showCoord === true) this._drawCoordCross(ctx, viewport);
  }

  _drawGrid(ctx, vp) {
    const spacing = GRID_BASE_SPACING;
    const strength = BackgroundRenderer.gridStrength(spacing * vp.scale) * GRID_LINE_ALPHA;
    if (strength <= 0) return;
    const { scale, offsetX, offsetY, width, height } = vp;
    ctx.beginPath();
    const left = -offsetX / scale;
    const right = (width - offsetX) / scale;
    for (let k = Math.ceil(left / spacing); k * spacing <= right; k++) {
      const sx = Math.round(k * spacing * scale + offsetX) + 0.5;
      ctx.moveTo(sx, 0);
      ctx.lineTo(sx, height);
    }
    const top = -offsetY / scale;
    const bottom = (height - offsetY) / scale;
    for (let k = Math.ceil(top / spacing); k * spacing <= bottom; k++) {
      const sy = Math.round(k * spacing * scale + offsetY) + 0.5;
      ctx.moveTo(0, sy);
      ctx.lineTo(width, sy);
    }
    ctx.strokeStyle = BG_LINE_COLOR;
    ctx.globalAlpha = strength;
    ctx.lineWidth = GRID_LINE_WIDTH;
    ctx.stroke();
  }

  // 以世界原点为圆心的同心环；带宽随屏幕间距缩放，缩放时带与缝的比例不变。
  _drawRings(ctx, vp) {
    const s = RING_BASE_SPACING * vp.scale;
    const strength = BackgroundRenderer.gridStrength(s) * RING_LINE_ALPHA;
    if (strength <= 0) return;
    const cx = vp.offsetX;
    const cy = vp.offsetY;
    const { width, height } = vp;
    const far = Math.max(Math.hypot(cx, cy), Math.hypot(width - cx, cy), Math.hypot(cx, height - cy),
      Math.hypot(width - cx, height - cy));
    const n = Math.floor(far / s);
    const band = s * RING_BAND_RATIO;
    // 圆心离画布很远时，只有与画布相交的那几个环有像素；其余不画也是同一张图
    const nx = cx < 0 ? -cx : cx > width ? cx - width : 0;
    const ny = cy < 0 ? -cy : cy > height ? cy - height : 0;
    const near = Math.hypot(nx, ny);
    const kFrom = Math.max(1, Math.floor((near - band) / s));
    ctx.beginPath();
    for (let k = kFrom; k <= n; k++) {
      const r = k * s;
      ctx.moveTo(cx + r, cy);
      ctx.arc(cx, cy, r, 0, Math.PI * 2);
    }
    ctx.strokeStyle = BG_LINE_COLOR;
    ctx.globalAlpha = strength;
    ctx.lineWidth = band;
    ctx.stroke();
  }

  // 值场按 6 px 的屏幕格采样，行进方块求等值线，所有线段一条路径描一次。
  _contourSegmentsFor(vp, preset, type) {
    const key = `${type}|${vp.scale}|${vp.offsetX}|${vp.offsetY}|${vp.width}|${vp.height}`;
    if (key === this._contourKey && this._contourSegments) return this._contourSegments;
    const step = VALUE_FIELD_STEP;
    const W = Math.ceil(vp.width / step) + 1;
    const H = Math.ceil(vp.height / step) + 1;
    const field = new Float32Array(W * H);
    const value = preset.value;
    for (let j = 0; j < H; j++) {
      const wy = (j * step - vp.offsetY) / vp.scale;
      for (let i = 0; i < W; i++) field[j * W + i] = value((i * step - vp.offsetX) / vp.scale, wy);
    }
    const level = preset.level;
    const out = [];
    const pt = [0, 0, 0, 0, 0, 0, 0, 0];
    for (let j = 0; j < H - 1; j++) {
      const y = j * step;
      for (let i = 0; i < W - 1; i++) {
        const tl = field[j * W + i];
        const tr = field[j * W + i + 1];
        const br = field[(j + 1) * W + i + 1];
        const bl = field[(j + 1) * W + i];
        const code = (tl > level ? 1 : 0) | (tr > level ? 2 : 0) | (br > level ? 4 : 0) | (bl > level ? 8 : 0);
        const pairs = EDGE_TABLE[code];
        if (pairs.length === 0) continue;
        const x = i * step;
        pt[0] = x + step * (level - tl) / (tr - tl); pt[1] = y;
        pt[2] = x + step; pt[3] = y + step * (level - tr) / (br - tr);
        pt[4] = x + step * (level - bl) / (br - bl); pt[5] = y + step;
        pt[6] = x; pt[7] = y + step * (level - tl) / (bl - tl);
        for (const [a, b] of pairs) out.push(pt[2 * a], pt[2 * a + 1], pt[2 * b], pt[2 * b + 1]);
      }
    }
    this._contourKey = key;
    this._contourSegments = Float32Array.from(out);
    return this._contourSegments;
  }

  _drawContour(ctx, vp, preset, type, strength) {
    const seg = this._contourSegmentsFor(vp, preset, type);
    if (seg.length === 0) return;
    ctx.beginPath();
    for (let k = 0; k < seg.length; k += 4) {
      ctx.moveTo(seg[k], seg[k + 1]);
      ctx.lineTo(seg[k + 2], seg[k + 3]);
    }
    ctx.strokeStyle = BG_LINE_COLOR;
    ctx.globalAlpha = strength * preset.alpha;
    ctx.lineWidth = preset.width;
    ctx.stroke();
  }

  static neuralSite(i, j) {
    return {
      x: (i + 0.5 + (HashUtils.hash2D(i, j, HASH_SALT.SEED_X) - 0.5) * 2 * NEURAL_JITTER_X) * NEURAL_SPACING_X,
      y: (j + 0.5 + (HashUtils.hash2D(i, j, HASH_SALT.SEED_Y) - 0.5) * 2 * NEURAL_JITTER_Y) * NEURAL_SPACING_Y,
    };
  }

  // 抖动格点之间的弯曲连线：两档亮度各一条路径、一次描边，每档最多 1600 条。
  _drawNeural(ctx, vp) {
    const fade = BackgroundRenderer.neuralStrength(vp.scale);
    if (fade <= 0) return;
    const { scale, offsetX, offsetY } = vp;
    const i0 = Math.floor(-offsetX / scale / NEURAL_SPACING_X) - 1;
    const i1 = Math.floor((vp.width - offsetX) / scale / NEURAL_SPACING_X) + 1;
    const j0 = Math.floor(-offsetY / scale / NEURAL_SPACING_Y) - 1;
    const j1 = Math.floor((vp.height - offsetY) / scale / NEURAL_SPACING_Y) + 1;
    const links = [[1, 0, NEURAL_LINK_KEEP], [0, 1, NEURAL_LINK_KEEP], [1, 1, NEURAL_DIAG_KEEP]];
    ctx.strokeStyle = BG_LINE_COLOR;
    ctx.lineWidth = NEURAL_LINE_WIDTH;
    for (let band = 0; band < 2; band++) {
      let count = 0;
      ctx.beginPath();
      rows:
      for (let j = j0; j <= j1; j++) {
        for (let i = i0; i <= i1; i++) {
          const b = HashUtils.hash2D(i, j, HASH_SALT.BRIGHTNESS);
          if ((b < 0.5 ? 0 : 1) !== band) continue;
          const P = BackgroundRenderer.neuralSite(i, j);
          for (const [di, dj, keep] of links) {
            const e = HashUtils.hash2D(3 * i + di, 3 * j + dj, HASH_SALT.LINK);
            if (e > keep) continue;
            const Q = BackgroundRenderer.neuralSite(i + di, j + dj);
            const dx = Q.x - P.x;
            const dy = Q.y - P.y;
            const len = Math.sqrt(dx * dx + dy * dy);
            if (len < 1e-6) continue;
            const bend = (b < 0.5 ? 1 : -1) * NEURAL_EDGE_BEND * len * (0.4 + e);
            const cx = (P.x + Q.x) / 2 + bend * (-dy) / len;
            const cy = (P.y + Q.y) / 2 + bend * dx / len;
            ctx.moveTo(P.x * scale + offsetX, P.y * scale + offsetY);
            ctx.quadraticCurveTo(cx * scale + offsetX, cy * scale + offsetY, Q.x * scale + offsetX, Q.y * scale + offsetY);
            if (++count >= NEURAL_MAX_EDGES) break rows;
          }
        }
      }
      if (count === 0) continue;
      ctx.globalAlpha = fade * NEURAL_ALPHA * (band === 0 ? 1 : 0.55);
      ctx.stroke();
    }
  }

  // 世界原点的十字，臂长固定 32 px，向两端渐隐；原点离开画布超过臂长就不画。
  _drawCoordCross(ctx, vp) {
    const ox = vp.offsetX;
    const oy = vp.offsetY;
    const arm = COORD_CROSS_ARM;
    if (ox < -arm || oy < -arm || ox > vp.width + arm || oy > vp.height + arm) return;
    const g = ctx.createRadialGradient(ox, oy, 0, ox, oy, arm);
    g.addColorStop(0, `rgba(255,255,255,${COORD_CROSS_ALPHA})`);
    g.addColorStop(1, 'rgba(255,255,255,0)');
    ctx.beginPath();
    ctx.moveTo(ox - arm, oy);
    ctx.lineTo(ox + arm, oy);
    ctx.moveTo(ox, oy - arm);
    ctx.lineTo(ox, oy + arm);
    ctx.globalAlpha = 1;
    ctx.strokeStyle = g;
    ctx.lineWidth = 1;
    ctx.stroke();
  }
}

// ---------------------------------------------------------------------------
// 节点样式（整张画布统一的同色相表面装饰）与节点光环（核心、笔记、链接、合并、
// 固定、快速记录槽位、隐藏图片的状态环）。纯绘制，不参与命中测试。
// ---------------------------------------------------------------------------

const NODE_STYLES = Object.freeze(['classic', 'vortex', 'vortex3', 'glow', 'rim', 'ring', 'cres', 'notch', 'sparkle']);

const HALO_WIDTH_RATIO = 0.09;
const HALO_WIDTH_MIN = 3;
const HALO_WIDTH_MAX = 4.5;
const RECORD_CORNER_RATIO = 1.95;
const LINK_CAPSULE_ANGLE = -Math.PI / 4;
const LINK_CAPSULE_INNER = 1.3;
const LINK_CAPSULE_LEN = 0.84;
const LINK_CAPSULE_HALF_W = 0.45;
const LINK_CAPSULE_BREAK = 0.30;
const LINK_CAPSULE_STROKE_RATIO = 0.85;
const LINK_CAPSULE_AXIS_RATIO = 0.75;
const LINK_CAPSULE_COLOR = '#BFBFBF';
const LINK_CAPSULE_AXIS_COLOR = '#F2F2F2';
const PIN_TICK_RATIO = 4.05;
const PIN_TICK_WIDTH_RATIO = 1.5;
const PIN_COLOR_IDLE = '#D94A4A';
const PIN_COLOR_ACTIVE = '#FF1E1E';
const MERGE_SATELLITE_DIST = 1.78;
const MERGE_SATELLITE_R_RATIO = 0.38;
const MERGE_SAT_INNER = 0.80;
const MERGE_SAT_EDGE_K = -0.10;
const MERGE_SAT_EDGE_SHIFT = -6;
const CORE_RING_ALPHAS = Object.freeze([0.82, 0.52, 0.30]);
// 合并卫星所在的四条对角线：右上、右下、左下、左上
const MERGE_DIAGONALS = Object.freeze([-Math.PI / 4, Math.PI / 4, (3 * Math.PI) / 4, (-3 * Math.PI) / 4]);
const QUICK_CAPTURE_MARK_COLOR = '#E8E8E8';
const HIDDEN_IMAGE_COLOR = '#BFBFBF';

const VORTEX_BLADES = 4;
const VORTEX_ANG_WIDTH = 0.72;
const VORTEX_TURN = Math.PI / 3;
const VORTEX_TAPER = 0.30;
const VORTEX3_BLADES = 3;
const VORTEX3_ANG_WIDTH = 0.70;
const VORTEX3_TURN = 0.40 * Math.PI;
const VORTEX3_TAPER = 1;
const VORTEX_R_HEAD = 0.96;
const VORTEX_R_TIP = 0.16;
const VORTEX_SEG = 22;
const VORTEX_ANG0 = -0.5;
const VORTEX_EXCITE_TURN = 0.40;
const VORTEX_RING_R = 0.97;
const VORTEX_RING_W = 0.06;
const VORTEX_ALPHA_IDLE = 0.80;
const VORTEX_EXCITE_ALPHA = 0.20;
const RIM_WIDTH_RATIO = 0.06;
const RIM_DARKEN = -0.34;
const RING_R = 0.84;
const RING_ALPHA = 0.30;
const CRES_DIST = 0.24;
const CRES_ALPHA = 0.16;
const NOTCH_INSET = 0.08;
const NOTCH_ALPHA_LIGHT = 0.40;
const NOTCH_ALPHA_DARK = 0.24;
const SPARKLE_PETALS = 6;
const SPARKLE_R0 = 0.30;
const SPARKLE_R1 = 0.90;
const SPARKLE_HALF_W = 0.11;
const SPARKLE_BELLY = 0.42;
const SPARKLE_LEN_JITTER = 0.16;
const SPARKLE_W_JITTER = 0.22;
const SPARKLE_DARKEN = -0.26;
const SPARKLE_ALPHA_IDLE = 0.55;
const SPARKLE_EXCITE_ALPHA = 0.25;
const SPARKLE_CACHE_CAP = 512;
const NOTE_SPRITE_MAX_PX = 96;
const NOTE_SPRITE_CACHE_CAP = 4096;
const NOTE_SPRITE_PIXEL_BUDGET = 8 * 1024 * 1024;
const GLOW_CORE = 0.85;
const GLOW_HILITE = 0.96;
const GLOW_LIGHT_LUM = 0.62;
const GLOW_DEEP_K = -0.12;
const GLOW_DEEP_K_LIGHT = -0.06;
const GLOW_HILITE_K = 0.10;
const GLOW_HILITE_K_LIGHT = 0.16;
const GLOW_EDGE_K = -0.16;
const GLOW_EDGE_K_LIGHT = -0.10;
const GLOW_HILITE_SHIFT = 8;
const GLOW_EDGE_SHIFT = -8;
const GLOW_EXCITE_HILITE = 0.07;
const GLOW_EXCITE_DEEP = 0.45;
const GLOW_EXCITE_STEPS = 5;

// 旋涡叶片路径（单位空间，半径 1）：N 片，叶头角宽 d0，沿半径扭转 turn，收尖指数 p。
function _traceVortexBlades(path, blades, d0, turn, taper) {
  const rh = VORTEX_R_HEAD;
  const rt = VORTEX_R_TIP;
  for (let k = 0; k < blades; k++) {
    const a0 = (k * 2 * Math.PI) / blades;
    const at = (t, s) => {
      const r = rh - (rh - rt) * t;
      const ang = a0 + turn * t + (d0 * Math.pow(1 - t, taper) * s) / 2;
      return [r * Math.cos(ang), r * Math.sin(ang)];
    };
    for (let i = 0; i <= VORTEX_SEG; i++) {
      const [x, y] = at(i / VORTEX_SEG, -1);
      if (i === 0) path.moveTo(x, y);
      else path.lineTo(x, y);
    }
    for (let i = VORTEX_SEG; i >= 0; i--) {
      const [x, y] = at(i / VORTEX_SEG, 1);
      path.lineTo(x, y);
    }
    path.arc(0, 0, rh, a0 + d0 / 2, a0 - d0 / 2, true);
    path.closePath();
  }
}

// 闪光花瓣的种子：节点 id 文本的 UTF-16 码元上的 32 位 FNV-1a；0 记 1。
function sparkleSeedOf(id) {
  const text = String(id);
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h === 0 ? 1 : h;
}

// 六片花瓣的几何（单位空间）：[{a, r1, halfW}]。同一 id 永远得到同样的花瓣。
function sparklePetalsOf(id) {
  let seed = sparkleSeedOf(id);
  const next = () => {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    return seed / 4294967296;
  };
  const petals = [];
  for (let k = 0; k < SPARKLE_PETALS; k++) {
    const a = -Math.PI / 2 + (k * Math.PI) / 3;
    const u1 = next();
    const u2 = next();
    petals.push({
      a,
      r1: SPARKLE_R1 * (1 - u1 * SPARKLE_LEN_JITTER),
      halfW: SPARKLE_HALF_W * (1 + (u2 - 0.5) * 2 * SPARKLE_W_JITTER),
    });
  }
  return petals;
}

function _traceSparkle(path, petals) {
  for (const { a, r1, halfW } of petals) {
    const ux = Math.cos(a);
    const uy = Math.sin(a);
    const nx = -uy;
    const ny = ux;
    const rm = SPARKLE_R0 + (r1 - SPARKLE_R0) * SPARKLE_BELLY;
    path.moveTo(ux * SPARKLE_R0, uy * SPARKLE_R0);
    path.quadraticCurveTo(ux * rm + nx * halfW, uy * rm + ny * halfW, ux * r1, uy * r1);
    path.quadraticCurveTo(ux * rm - nx * halfW, uy * rm - ny * halfW, ux * SPARKLE_R0, uy * SPARKLE_R0);
    path.closePath();
  }
}

// 光环的环宽 W、起始间隙 gap 与半径 R（显示图片时取长边的一半）。
function nodeHaloMetrics(node) {
  const rect = getImageNodeRect(node);
  const R = rect ? Math.max(rect.w, rect.h) / 2 : node.radius;
  const W = Math.min(HALO_WIDTH_MAX, Math.max(HALO_WIDTH_MIN, R * HALO_WIDTH_RATIO));
  const gap = Math.max(Math.ceil(R / 10), Math.round(0.9 * W));
  return { R, W, gap, rect };
}

// 笔记环的线宽、虚线与辉光模糊（环宽 W 决定）。
const NOTE_RING_ALPHA = 0.62;
const NOTE_GLOW_MIN_LEVELS = 4;
const _noteRingMetricsCache = new Map();
function noteRingMetrics(W) {
  let m = _noteRingMetricsCache.get(W);
  if (m === undefined) {
    if (_noteRingMetricsCache.size > 256) _noteRingMetricsCache.clear();
    m = Object.freeze({
      width: Math.max(1.6, 1.05 * W),
      dash: Object.freeze([Math.max(1, 1.2 * W), Math.max(1, 0.75 * W)]),
      blur: Math.max(5, 3.4 * W),
    });
    _noteRingMetricsCache.set(W, m);
  }
  return m;
}

// 节点是否有任何光环状态；没有的节点在光环例程的第一个判断就返回。
function nodeNeedsHalos(node, noteHalo) {
  return node.coreLevel > 0 || Boolean(node.link) || Boolean(node.quickCaptureSlot) || Boolean(node.pinned)
    || Boolean(node.mergedData) || Boolean(node.imagePath && !getImageNodeRect(node))
    || (noteHalo && Boolean(node.hasNote));
}

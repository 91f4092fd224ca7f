// 领域层公共工具：日志转发、id 生成、事件总线，以及几何、颜色、名称权重与哈希噪声（纯函数）。
// 依赖 kestova-core.js（Logger）。
'use strict';

// ---------------------------------------------------------------------------
// 领域层公共工具：日志转发、id 生成、事件总线。
// ---------------------------------------------------------------------------

// 领域代码经由页面日志器（Logger）报告；日志器尚未加载时退回控制台。
function _coreLog(level, message, ...values) {
  try {
    if (typeof Logger !== 'undefined' && Logger && typeof Logger[level] === 'function') {
      Logger[level](message, ...values);
      return;
    }
  } catch (_) { /* 日志器自身出错时退回控制台 */ }
  const fn = level === 'error' ? console.error : level === 'warn' ? console.warn : console.info;
  fn(message, ...values);
}

// 节点与连线的 id：自 1970 年起的毫秒数加 [0, 1) 的随机小数。
// 同一毫秒内 1.7e12 量级的浮点数只能区分约 4096 个小数，批量创建时随机部分会撞车，
// 所以本页发出的 id 严格递增：撞上或落后于上一个时向前推进一个可分辨的步长。
class IdGenerator {
  static next() {
    let id = Date.now() + Math.random();
    const last = IdGenerator._last;
    if (id <= last) {
      const step = Math.max(last * Number.EPSILON * 4, 1e-6);
      id = last + step;
      if (Number.isInteger(id)) id += step;
    }
    IdGenerator._last = id;
    return id;
  }
}
IdGenerator._last = 0;

// 事件总线：事件名 → 监听函数集合。同一函数只登记一次；emit 同步按登记顺序调用，
// 某个监听抛错时记日志，其余照常执行。
class EventEmitter {
  constructor() {
    this._listeners = new Map();
  }

  on(event, listener) {
    if (typeof listener !== 'function') return this;
    let set = this._listeners.get(event);
    if (!set) {
      set = new Set();
      this._listeners.set(event, set);
    }
    set.add(listener);
    return this;
  }

  off(event, listener) {
    const set = this._listeners.get(event);
    if (set) set.delete(listener);
    return this;
  }

  emit(event, payload) {
    const set = this._listeners.get(event);
    if (!set || set.size === 0) return;
    for (const listener of Array.from(set)) {
      try {
        listener(payload);
      } catch (err) {
        _coreLog('error', '事件处理器异常:', err);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// 几何、颜色、名称权重与哈希噪声：纯函数，不读设置、不碰画布。
// ---------------------------------------------------------------------------

const IMAGE_NODE_LONG_EDGE = 480;
const IMAGE_NODE_SHORT_MIN = 160;
const HOVER_DARKEN_FACTOR = 0.9;
const HOVER_DESAT_FACTOR = 0.8;
const HASH_SALT = Object.freeze({ SEED_X: 1, SEED_Y: 2, BRIGHTNESS: 3, LINK: 4 });

class GeometryUtils {
  static distance(x1, y1, x2, y2) {
    const dx = x2 - x1;
    const dy = y2 - y1;
    return Math.sqrt(dx * dx + dy * dy);
  }

  static isPointInCircle(px, py, cx, cy, radius) {
    return GeometryUtils.distance(px, py, cx, cy) <= radius;
  }

  // 距离和判定：到两端距离之和落在线段长 ± 容差之内（椭圆带，长线段中部最宽）。
  static isPointOnSegment(px, py, x1, y1, x2, y2, tolerance = 5) {
    const d1 = GeometryUtils.distance(px, py, x1, y1);
    const d2 = GeometryUtils.distance(px, py, x2, y2);
    const len = GeometryUtils.distance(x1, y1, x2, y2);
    const sum = d1 + d2;
    return sum >= len - tolerance && sum <= len + tolerance;
  }

  static pointToSegmentDistance(px, py, x1, y1, x2, y2) {
    const dx = x2 - x1;
    const dy = y2 - y1;
    const len2 = dx * dx + dy * dy;
    if (len2 === 0) return GeometryUtils.distance(px, py, x1, y1);
    let t = ((px - x1) * dx + (py - y1) * dy) / len2;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    return GeometryUtils.distance(px, py, x1 + t * dx, y1 + t * dy);
  }

  // 没有点时返回 null。
  static getBoundingBox(points) {
    if (!Array.isArray(points) || points.length === 0) return null;
    let minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
    for (const p of points) {
      if (p.x < minX) minX = p.x;
      if (p.x > maxX) maxX = p.x;
      if (p.y < minY) minY = p.y;
      if (p.y > maxY) maxY = p.y;
    }
    return { minX, maxX, minY, maxY, centerX: (minX + maxX) / 2, centerY: (minY + maxY) / 2 };
  }

  static screenToWorld(clientX, clientY, rect, view) {
    return {
      x: (clientX - rect.left - view.offsetX) / view.scale,
      y: (clientY - rect.top - view.offsetY) / view.scale,
    };
  }

  // Cohen–Sutherland 裁剪；矩形宽高可为负（向左上拖出的框）。
  static segmentIntersectsRect(x1, y1, x2, y2, rect) {
    const left = Math.min(rect.x, rect.x + rect.width);
    const right = Math.max(rect.x, rect.x + rect.width);
    const top = Math.min(rect.y, rect.y + rect.height);
    const bottom = Math.max(rect.y, rect.y + rect.height);
    const LEFT = 1, RIGHT = 2, BOTTOM = 4, TOP = 8;
    const code = (x, y) => (x < left ? LEFT : x > right ? RIGHT : 0) | (y > bottom ? BOTTOM : y < top ? TOP : 0);
    let c1 = code(x1, y1);
    let c2 = code(x2, y2);
    for (let guard = 0; guard < 16; guard++) {
      if ((c1 | c2) === 0) return true;
      if ((c1 & c2) !== 0) return false;
      const out = c1 !== 0 ? c1 : c2;
      let x, y;
      if (out & TOP) {
        x = x1 + (x2 - x1) * (top - y1) / (y2 - y1);
        y = top;
      } else if (out & BOTTOM) {
        x = x1 + (x2 - x1) * (bottom - y1) / (y2 - y1);
        y = bottom;
      } else if (out & RIGHT) {
        y = y1 + (y2 - y1) * (right - x1) / (x2 - x1);
        x = right;
      } else {
        y = y1 + (y2 - y1) * (left - x1) / (x2 - x1);
        x = left;
      }
      if (out === c1) {
        x1 = x; y1 = y; c1 = code(x1, y1);
      } else {
        x2 = x; y2 = y; c2 = code(x2, y2);
      }
    }
    return false;
  }
}

function normalizeImageAspect(value) {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : null;
}

// 图片节点显示时的宽高：长边 480，短边不小于 160（不足时整体放大）。
function imageRectFromAspect(aspect) {
  const a = normalizeImageAspect(aspect) ?? 1;
  let w, h;
  if (a >= 1) {
    w = IMAGE_NODE_LONG_EDGE;
    h = IMAGE_NODE_LONG_EDGE / a;
  } else {
    h = IMAGE_NODE_LONG_EDGE;
    w = IMAGE_NODE_LONG_EDGE * a;
  }
  const shorter = Math.min(w, h);
  if (shorter < IMAGE_NODE_SHORT_MIN) {
    const k = IMAGE_NODE_SHORT_MIN / shorter;
    w *= k;
    h *= k;
  }
  return { w, h };
}

// 显示图片的节点的矩形，否则 null（无图、图片隐藏、被合并隐藏的成员）。
function getImageNodeRect(node) {
  if (!node || !node.imagePath || node.imageVisible === false) return null;
  if (node.mergedInto !== null && node.mergedInto !== undefined) return null;
  return imageRectFromAspect(node.imageAspect);
}

function hexToRgb(text) {
  if (typeof text !== 'string') return null;
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text.trim());
  if (!m) return null;
  let hex = m[1];
  if (hex.length === 3) hex = hex[0] + hex[0] + hex[1] + hex[1] + hex[2] + hex[2];
  return [parseInt(hex.slice(0, 2), 16), parseInt(hex.slice(2, 4), 16), parseInt(hex.slice(4, 6), 16)];
}

// h ∈ [0, 360)，s、l ∈ [0, 1]；灰色没有色相（h 为 NaN）。
function rgbToHsl(r, g, b) {
  r /= 255; g /= 255; b /= 255;
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const l = (max + min) / 2;
  const d = max - min;
  if (d === 0) return [NaN, 0, l];
  const s = d / (1 - Math.abs(2 * l - 1));
  let h;
  if (max === r) h = ((g - b) / d) % 6;
  else if (max === g) h = (b - r) / d + 2;
  else h = (r - g) / d + 4;
  h *= 60;
  if (h < 0) h += 360;
  return [h, s, l];
}

function hslToRgb(h, s, l) {
  if (s === 0 || Number.isNaN(h)) {
    const v = Math.round(l * 255);
    return [v, v, v];
  }
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const hp = (((h % 360) + 360) % 360) / 60;
  const x = c * (1 - Math.abs((hp % 2) - 1));
  let rgb;
  if (hp < 1) rgb = [c, x, 0];
  else if (hp < 2) rgb = [x, c, 0];
  else if (hp < 3) rgb = [0, c, x];
  else if (hp < 4) rgb = [0, x, c];
  else if (hp < 5) rgb = [x, 0, c];
  else rgb = [c, 0, x];
  const m = l - c / 2;
  return rgb.map((v) => Math.round((v + m) * 255));
}

const _clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);

function _rgbToHex(rgb) {
  return '#' + rgb.map((v) => {
    const c = Math.max(0, Math.min(255, Math.round(v)));
    return (c < 16 ? '0' : '') + c.toString(16);
  }).join('');
}

// 悬停色：饱和度系数不为 1 时在 HSL 中同时压低饱和度和亮度，否则各通道乘亮度系数。
function darkenColor(hex, lightnessFactor = HOVER_DARKEN_FACTOR, saturationFactor = HOVER_DESAT_FACTOR) {
  const rgb = hexToRgb(hex);
  if (!rgb) return hex;
  if (typeof saturationFactor === 'number' && saturationFactor !== 1) {
    const [h, s, l] = rgbToHsl(rgb[0], rgb[1], rgb[2]);
    return _rgbToHex(hslToRgb(h, _clamp01(s * saturationFactor), _clamp01(l * lightnessFactor)));
  }
  return _rgbToHex(rgb.map((v) => v * lightnessFactor));
}

function mixColor(a, b, t) {
  const ca = hexToRgb(a);
  const cb = hexToRgb(b);
  if (!ca || !cb) return a;
  const k = Number.isFinite(t) ? _clamp01(t) : 0;
  return _rgbToHex(ca.map((v, i) => v + (cb[i] - v) * k));
}

function luminanceOf(hex) {
  const rgb = hexToRgb(hex);
  if (!rgb) return 0;
  return (0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]) / 255;
}

// 同色相的明暗调：k ≥ 0 向白色靠（饱和度 × 0.85），k < 0 加深；输出 rgba(r,g,b,a)。
function toneColor(hex, k, hueShift = 0, alpha = 1) {
  const rgb = hexToRgb(hex);
  if (!rgb) return hex;
  let [h, s, l] = rgbToHsl(rgb[0], rgb[1], rgb[2]);
  if (Number.isNaN(h)) h = 0;
  const kk = Number.isFinite(k) ? Math.max(-1, Math.min(1, k)) : 0;
  if (kk >= 0) {
    l = l + (1 - l) * kk;
    s *= 0.85;
  } else {
    l = l * (1 + kk);
  }
  const hue = (((h + (Number(hueShift) || 0) + 360) % 360) + 360) % 360;
  const [r, g, b] = hslToRgb(hue, Math.min(s, 1), _clamp01(l));
  return `rgba(${r},${g},${b},${alpha})`;
}

// 名称权重：小写 ASCII 字母记 0.5，其余字符记 1（按码点计）。
function nameCharWeight(ch) {
  return ch >= 'a' && ch <= 'z' && ch.length === 1 ? 0.5 : 1;
}

function nameTextWeight(text) {
  let w = 0;
  for (const ch of String(text ?? '')) w += nameCharWeight(ch);
  return w;
}

function sliceNameByWeight(text, limit) {
  let w = 0;
  let out = '';
  for (const ch of String(text ?? '')) {
    w += nameCharWeight(ch);
    if (w > limit) break;
    out += ch;
  }
  return out;
}

// 背景用的确定性哈希：同一世界格子在任何帧、缩放、平移下都得到同一个值。
class HashUtils {
  static cellCoord(value, cellSize) {
    return Math.floor(value / cellSize);
  }

  static hash2D(ix, iy, salt = 0) {
    let h = (Math.imul(ix | 0, 374761393) + Math.imul(iy | 0, 668265263) + Math.imul(salt | 0, 2147483647)) | 0;
    h = Math.imul(h ^ (h >>> 13), 1274126177);
    h = h ^ (h >>> 16);
    return (h >>> 0) / 4294967296;
  }
}

class NoiseVoronoi {
  // 细胞噪声：按 mode 取最近距离 F1、次近 F2、F2−F1 或 F1×F2，再除以格子尺寸。
  static sample(wx, wy, opts = {}) {
    const cellSize = opts.cellSize > 0 ? opts.cellSize : 1;
    const mode = opts.mode || 'F1';
    const ix = Math.floor(wx / cellSize);
    const iy = Math.floor(wy / cellSize);
    let d1 = Infinity;
    let d2 = Infinity;
    for (let cy = iy - 1; cy <= iy + 1; cy++) {
      for (let cx = ix - 1; cx <= ix + 1; cx++) {
        const sx = (cx + HashUtils.hash2D(cx, cy, HASH_SALT.SEED_X)) * cellSize;
        const sy = (cy + HashUtils.hash2D(cx, cy, HASH_SALT.SEED_Y)) * cellSize;
        const dx = sx - wx;
        const dy = sy - wy;
        const d = Math.sqrt(dx * dx + dy * dy);
        if (d < d1) {
          d2 = d1;
          d1 = d;
        } else if (d < d2) {
          d2 = d;
        }
      }
    }
    switch (mode) {
      case 'F2': return d2 / cellSize;
      case 'F2F1': return (d2 - d1) / cellSize;
      case 'F1x2': return (d1 * d2) / (cellSize * cellSize);
      default: return d1 / cellSize;
    }
  }
}

class Fractal {
  // basis 是 (x, y, options) → 值 的函数，或带 sample 方法的对象（如 NoiseVoronoi）。
  static fbm(basis, wx, wy, basisOptions, fractalOptions = {}) {
    const sample = basis && typeof basis.sample === 'function' ? (x, y, o) => basis.sample(x, y, o) : basis;
    const octaves = Number.isInteger(fractalOptions.octaves) && fractalOptions.octaves > 0 ? fractalOptions.octaves : 3;
    const lacunarity = Number.isFinite(fractalOptions.lacunarity) ? fractalOptions.lacunarity : 2;
    const roughness = Number.isFinite(fractalOptions.roughness) ? fractalOptions.roughness : 0.5;
    let amplitude = 1;
    let frequency = 1;
    let sum = 0;
    let total = 0;
    for (let i = 0; i < octaves; i++) {
      sum += amplitude * sample(wx * frequency, wy * frequency, basisOptions);
      total += amplitude;
      amplitude *= roughness;
      frequency *= lacunarity;
    }
    return total === 0 ? 0 : sum / total;
  }
}

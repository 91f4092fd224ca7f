// 基础设施层：后端桥接（FileBackend._invoke）。
// 主窗口所有脚本都经由 FileBackend._invoke 调用后端命令。
'use strict';

class FileBackend {
  // 按固定顺序寻找宿主注入的桥：页面全局的 invoke 函数、宿主内部桥对象的 invoke、
  // 宿主公开全局对象的 invoke。第一个存在的接手调用，名称与参数原样传入；
  // 回复或错误文本原样返回给调用方，这里不加不捕获任何东西。
  static _invoke(cmd, args) {
    if (typeof window === 'undefined' || !window) {
      return Promise.reject('后端桥不可用：没有 window 对象');
    }
    if (typeof window.__vorelinInvoke === 'function') {
      return window.__vorelinInvoke(cmd, args);
    }
    const internals = window.__VORELIN_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') {
      return internals.invoke(cmd, args);
    }
    const pub = window.__VORELIN__;
    if (pub && pub.core && typeof pub.core.invoke === 'function') {
      return pub.core.invoke(cmd, args);
    }
    return Promise.reject('后端桥不可用：未在桌面宿主中运行');
  }
}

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

// ---------------------------------------------------------------------------
// 图文档（图版本 3）：节点记录、合并数据、快速记录槽位表与旧存档的迁移。
// ---------------------------------------------------------------------------

const GRAPH_VERSION = 3;
const DEFAULT_NODE_TEXT = '新节点';
const DEFAULT_NODE_RADIUS = 40;
const DEFAULT_NODE_COLOR = '#ffffff';
const LEGACY_ORIGINAL_COLOR = '#cccccc';
// 核心等级颜色（1 最高）；画布渲染器的 CORE_COLORS 与此同源。
const GRAPH_CORE_COLORS = Object.freeze({ 1: '#E74C3C', 2: '#9B59B6', 3: '#4A90E2' });

const _isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const _isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const _present = (v) => v !== undefined && v !== null;

function _text(v, fallback) {
  if (v === undefined || v === null || v === '') return fallback;
  return typeof v === 'string' ? v : String(v);
}

// 一条节点记录，字段按文档的书写顺序；旧文档的 originalColor 回填在这里做（迁移之前）。
// radiusMode 'document'：半径 0 或缺失记 40；'add'：给了就用（0 也算），否则 defaultRadius。
function _buildNodeRecord(raw, opts = {}) {
  const radiusGiven = _isNum(raw.radius);
  let radius;
  if (opts.radiusMode === 'add') radius = radiusGiven ? raw.radius : opts.defaultRadius ?? DEFAULT_NODE_RADIUS;
  else radius = radiusGiven && raw.radius !== 0 ? raw.radius : DEFAULT_NODE_RADIUS;
  const coreLevel = _isNum(raw.coreLevel) ? raw.coreLevel : null;
  let originalColor = typeof raw.originalColor === 'string' && raw.originalColor !== '' ? raw.originalColor : null;
  if (originalColor === null && coreLevel > 0) originalColor = LEGACY_ORIGINAL_COLOR;
  let id = opts.id;
  if (id === undefined) id = _present(raw.id) ? raw.id : IdGenerator.next();
  return {
    id,
    x: _isNum(raw.x) ? raw.x : 0,
    y: _isNum(raw.y) ? raw.y : 0,
    text: _text(raw.text, DEFAULT_NODE_TEXT),
    radius,
    color: _text(raw.color, opts.defaultColor || DEFAULT_NODE_COLOR),
    note: _text(raw.note, ''),
    noteAlign: _text(raw.noteAlign, 'left'),
    noteFormat: raw.noteFormat === 'md' ? 'md' : 'txt',
    link: _isObj(raw.link) ? { ...raw.link } : null,
    coreLevel,
    originalColor,
    locked: raw.locked === true,
    pinned: raw.pinned === true,
    mergedInto: _present(raw.mergedInto) ? raw.mergedInto : null,
    mergedData: normalizeMergedData(raw.mergedData),
    imagePath: typeof raw.imagePath === 'string' && raw.imagePath !== '' ? raw.imagePath : null,
    imageOriginalPath: typeof raw.imageOriginalPath === 'string' && raw.imageOriginalPath !== '' ? raw.imageOriginalPath : null,
    imageVisible: _present(raw.imageVisible) ? Boolean(raw.imageVisible) : true,
    imageAspect: normalizeImageAspect(raw.imageAspect),
    hexId: _present(raw.hexId) ? raw.hexId : null,
    type: typeof raw.type === 'string' ? raw.type : '',
  };
}

// 合并数据的唯一形状；总是新对象（四个列表深拷贝），所以也用来复制。
function normalizeMergedData(raw) {
  if (!_isObj(raw)) return null;
  const list = (v) => (Array.isArray(v) ? v : []);
  const members = [];
  for (const m of list(raw.members)) {
    if (!_isObj(m) || !_present(m.id)) continue;
    members.push({ id: m.id, dx: _isNum(m.dx) ? m.dx : 0, dy: _isNum(m.dy) ? m.dy : 0 });
  }
  const internalConnections = [];
  for (const c of list(raw.internalConnections)) {
    if (!_isObj(c) || !_present(c.from) || !_present(c.to)) continue;
    const entry = { from: c.from, to: c.to, separator: Boolean(c.separator) };
    // 记下原连线的 id，展开时沿用，日志重放因此得到同样的 id
    if (_present(c.id)) entry.id = c.id;
    internalConnections.push(entry);
  }
  const externalLinks = [];
  for (const l of list(raw.externalLinks)) {
    if (!_isObj(l) || !_present(l.memberId) || !_present(l.externalId)) continue;
    const connection = { from: l.memberId, to: l.externalId, ...(_isObj(l.connection) ? l.connection : {}) };
    externalLinks.push({ memberId: l.memberId, externalId: l.externalId, connection });
  }
  return {
    members,
    internalConnections,
    externalLinks,
    preExistingExternalIds: list(raw.preExistingExternalIds).slice(),
  };
}

// 四个槽位；同一 id 只留在最早的槽；给出 validIds 时清掉不存在的节点。
function normalizeQuickCaptureSlots(raw, validIds) {
  const slots = [null, null, null, null];
  const entries = Array.isArray(raw) ? raw : [];
  const seen = new Set();
  for (let i = 0; i < 4; i++) {
    const id = entries[i];
    if (!_present(id) || seen.has(id)) continue;
    if (validIds && !validIds.has(id)) continue;
    slots[i] = id;
    seen.add(id);
  }
  return slots;
}

// 旧存档的节点标记：quickCaptureSlot 为 1..4 的整数时取该槽，否则 isQuickCapture 为 true 时取槽 1；
// 先到先得。nodes 与 normalizedNodes 按下标对应。
function deriveLegacyQuickCaptureSlots(nodes, normalizedNodes) {
  const slots = [null, null, null, null];
  const raw = Array.isArray(nodes) ? nodes : [];
  for (let i = 0; i < raw.length; i++) {
    const n = raw[i];
    const rec = normalizedNodes ? normalizedNodes[i] : null;
    if (!_isObj(n) || !rec) continue;
    const level = _present(n.quickCaptureSlot) ? Number(n.quickCaptureSlot) : NaN;
    let slot = -1;
    if (Number.isInteger(level) && level >= 1 && level <= 4) slot = level - 1;
    else if (n.isQuickCapture === true) slot = 0;
    if (slot >= 0 && slots[slot] === null) slots[slot] = rec.id;
  }
  return normalizeQuickCaptureSlots(slots);
}

// 旧核心等级 1（白，最低）..4（红，最高）改为 1（红，最高）..3（蓝）；旧 1 级不再是核心。
function migrateCoreLevelsToReversed(nodes) {
  if (!Array.isArray(nodes)) return;
  for (const n of nodes) {
    if (!n || !Number.isInteger(n.coreLevel) || n.coreLevel < 1 || n.coreLevel > 4) continue;
    if (n.coreLevel === 1) {
      n.coreLevel = null;
      if (typeof n.originalColor === 'string' && n.originalColor !== '') n.color = n.originalColor;
    } else {
      n.coreLevel = 5 - n.coreLevel;
      n.color = GRAPH_CORE_COLORS[n.coreLevel];
    }
  }
}

// 文档键的书写顺序与缺省值（nodes、connections、quickCaptureSlots 之外的每存档偏好）。
const GRAPH_DOCUMENT_DEFAULTS = Object.freeze({
  offsetX: 0,
  offsetY: 0,
  scale: 1,
  fontColor: '#ffffff',
  fontSize: 14,
  backgroundColor: '#424242',
  nodeColor: '#FF7EAA',
  connectionColor: '#ffffff',
  selectionColor: '#079AED',
  connectedLineColor: '#FFFFFF',
  connectedNodeOutlineColor: '#888888',
  lastSelectedColor: '#FF8C00',
  autoSizeEnabled: false,
  nodeSize: 80,
  connectionClickRange: 8,
  zoomCenterMode: 'center',
  quickDeleteConnectionEnabled: false,
  nameDisplayChars: 0,
  isSidebarOpen: true,
  historyLimit: 32,
  shortcuts: null,
  moveTargets: null,
  layoutAttractScale: 0.1,
  layoutMode: 'force',
  layoutCompactness: 0.7,
  columnSpacing: 100,
  columnMaxPerColumn: 10,
  rowSpacing: 100,
  rowMaxPerRow: 10,
  hoverDelayMs: 500,
  noteWindows: null,
  noteCenterWidthRatio: 0.6667,
  quickCaptureUiState: null,
});

const _clampNum = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);

class Serializer {
  static serializeGraph(data) {
    return JSON.stringify(data);
  }

  static deserializeGraph(text) {
    return JSON.parse(text);
  }

  static serializeLog(ops) {
    return JSON.stringify(ops);
  }

  static deserializeLog(text) {
    return JSON.parse(text);
  }

  // 任意已解析的文档（当前或旧版）→ 图仓库 replaceState 所收的记录，或 null（不是对象 / 不可用）。
  // 纯函数，不改参数；结果带 version 3，再归一一次不会再迁移。
  static normalizeGraph(raw) {
    if (!_isObj(raw)) return null;
    const rawNodes = Array.isArray(raw.nodes) ? raw.nodes.filter(_isObj) : [];
    const rawConnections = Array.isArray(raw.connections) ? raw.connections.filter(_isObj) : [];
    const usable = rawConnections.length > 0 || rawNodes.some((n) =>
      (_present(n.text) && n.text !== '') || (_present(n.x) && _present(n.y)));
    if (!usable) return null;

    const nodes = rawNodes.map((n) => _buildNodeRecord(n));
    const ids = new Set(nodes.map((n) => n.id));
    if (!(Number(raw.version) >= GRAPH_VERSION)) migrateCoreLevelsToReversed(nodes);

    const quickCaptureSlots = _present(raw.quickCaptureSlots)
      ? normalizeQuickCaptureSlots(raw.quickCaptureSlots, ids)
      : normalizeQuickCaptureSlots(deriveLegacyQuickCaptureSlots(rawNodes, nodes), ids);

    const connections = [];
    for (const c of rawConnections) {
      if (!ids.has(c.from) || !ids.has(c.to)) continue;
      connections.push({
        id: _present(c.id) ? c.id : IdGenerator.next(),
        from: c.from,
        to: c.to,
        separator: Boolean(c.separator),
      });
    }
    return { nodes, connections, quickCaptureSlots, version: GRAPH_VERSION };
  }

  // 读文档里的每存档偏好：缺失取缺省，按表夹取。结果里没有的键表示"忽略，保留当前值"
  // （nodeSize ≤ 0、未知的 zoomCenterMode / layoutMode、缺失的 moveTargets）。
  // options：minScale / maxScale（缩放上下限），nodes（归一后的节点，用来检查 lastTargetId）。
  static readPreferences(doc, options = {}) {
    const d = _isObj(doc) ? doc : {};
    const has = (k) => _present(d[k]);
    const num = (k, dflt) => (_isNum(d[k]) ? d[k] : dflt);
    const bool = (k) => (typeof d[k] === 'boolean' ? d[k] : GRAPH_DOCUMENT_DEFAULTS[k]);
    const colour = (k) => (typeof d[k] === 'string' && d[k] !== '' ? d[k] : GRAPH_DOCUMENT_DEFAULTS[k]);
    const intIn = (k, lo, hi, dflt) => (_isNum(d[k]) ? _clampNum(Math.floor(d[k]), lo, hi) : dflt);
    const minScale = _isNum(options.minScale) ? options.minScale : 0.1;
    const maxScale = _isNum(options.maxScale) ? options.maxScale : 3.0;
    const p = {};
    p.offsetX = num('offsetX', 0);
    p.offsetY = num('offsetY', 0);
    p.scale = _clampNum(num('scale', 1), minScale, maxScale);
    p.fontColor = colour('fontColor');
    p.fontSize = num('fontSize', 14);
    for (const k of ['backgroundColor', 'nodeColor', 'connectionColor', 'selectionColor', 'connectedLineColor',
      'connectedNodeOutlineColor', 'lastSelectedColor']) p[k] = colour(k);
    p.autoSizeEnabled = bool('autoSizeEnabled');
    if (has('nodeSize')) {
      if (_isNum(d.nodeSize) && d.nodeSize > 0) p.nodeSize = d.nodeSize;
    } else if (has('initialNodeSize')) {
      if (_isNum(d.initialNodeSize) && d.initialNodeSize > 0) p.nodeSize = d.initialNodeSize;
    } else {
      p.nodeSize = 80;
    }
    p.connectionClickRange = has('connectionClickRange') ? intIn('connectionClickRange', 1, 60, 1) : 8;
    if (!has('zoomCenterMode')) p.zoomCenterMode = 'center';
    else if (d.zoomCenterMode === 'center' || d.zoomCenterMode === 'mouse') p.zoomCenterMode = d.zoomCenterMode;
    p.quickDeleteConnectionEnabled = bool('quickDeleteConnectionEnabled');
    p.nameDisplayChars = intIn('nameDisplayChars', 0, 50, 0);
    p.isSidebarOpen = bool('isSidebarOpen');
    p.historyLimit = intIn('historyLimit', 3, 128, 32);
    p.shortcuts = _isObj(d.shortcuts) ? d.shortcuts : null;
    if (_isObj(d.moveTargets)) p.moveTargets = d.moveTargets;
    p.layoutAttractScale = _clampNum(num('layoutAttractScale', 0.1), 0.01, 1.2);
    if (!has('layoutMode')) p.layoutMode = 'force';
    else if (['force', 'radial', 'tree', 'grid'].includes(d.layoutMode)) p.layoutMode = d.layoutMode;
    p.layoutCompactness = _clampNum(num('layoutCompactness', 0.7), 0.3, 1.5);
    p.columnSpacing = intIn('columnSpacing', 20, 400, 100);
    p.columnMaxPerColumn = intIn('columnMaxPerColumn', 1, 50, 10);
    p.rowSpacing = intIn('rowSpacing', 20, 400, 100);
    p.rowMaxPerRow = intIn('rowMaxPerRow', 1, 50, 10);
    p.hoverDelayMs = _isNum(d.hoverDelayMs) && d.hoverDelayMs !== 0
      ? _clampNum(Math.round(d.hoverDelayMs), 100, 2000) : 500;
    p.noteWindows = _isObj(d.noteWindows) ? d.noteWindows : {};
    p.noteCenterWidthRatio = _clampNum(num('noteCenterWidthRatio', 0.6667), 0.2, 0.95);
    const ui = _isObj(d.quickCaptureUiState) ? d.quickCaptureUiState : {};
    const visible = new Set();
    for (const n of Array.isArray(options.nodes) ? options.nodes : []) {
      if (n && !_present(n.mergedInto)) visible.add(n.id);
    }
    p.quickCaptureUiState = {
      lastSlot: Number.isInteger(ui.lastSlot) && ui.lastSlot >= 0 && ui.lastSlot <= 3 ? ui.lastSlot : 0,
      lastTargetId: _present(ui.lastTargetId) && visible.has(ui.lastTargetId) ? ui.lastTargetId : null,
    };
    p.lastTimestamp = num('lastTimestamp', 0);
    return p;
  }

  // 按文档键顺序拼出整份文档：version 3，图快照（getFullState 的结果），各项偏好（缺的取缺省；
  // 没有快捷键表时写 null，读回来就是快捷键管理器的缺省），lastTimestamp = timestamp。
  static composeDocument(state, prefs = {}, timestamp = Date.now()) {
    const s = state || {};
    const doc = {
      version: GRAPH_VERSION,
      nodes: Array.isArray(s.nodes) ? s.nodes : [],
      connections: Array.isArray(s.connections) ? s.connections : [],
      quickCaptureSlots: normalizeQuickCaptureSlots(s.quickCaptureSlots),
    };
    for (const key of Object.keys(GRAPH_DOCUMENT_DEFAULTS)) {
      const v = prefs[key];
      doc[key] = v !== undefined ? v : GRAPH_DOCUMENT_DEFAULTS[key];
    }
    if (doc.moveTargets === null) doc.moveTargets = {};
    if (doc.noteWindows === null) doc.noteWindows = {};
    if (doc.quickCaptureUiState === null) doc.quickCaptureUiState = { lastSlot: 0, lastTargetId: null };
    doc.lastTimestamp = timestamp;
    return doc;
  }
}

// ---------------------------------------------------------------------------
// 图仓库：主窗口内存中的图，唯一能改图的地方。每个原子操作记一条操作记录并发出 "change"。
// ---------------------------------------------------------------------------

const _idOf = (v) => (v !== null && typeof v === 'object' ? v.id : v);

function connectionKeyOf(idA, idB) {
  const a = _idOf(idA);
  const b = _idOf(idB);
  return a <= b ? `${a}_${b}` : `${b}_${a}`;
}

// 原地保留 keep(x) 为真的元素，数组对象本身不变（监听者拿着的是同一个数组）。
function _compactInPlace(arr, keep) {
  let w = 0;
  for (let r = 0; r < arr.length; r++) {
    const v = arr[r];
    if (keep(v)) arr[w++] = v;
  }
  arr.length = w;
}

class GraphStore extends EventEmitter {
  constructor(sizeConfig) {
    super();
    this.nodes = [];
    this.connections = [];
    this.quickCaptureSlots = [null, null, null, null];
    this.operationLog = [];
    this.sizeConfig = { autoSizeEnabled: false, nodeSize: 80, sizeMultiplier: 5, maxRadius: 150, animationSpeed: 0.1 };
    if (_isObj(sizeConfig)) Object.assign(this.sizeConfig, sizeConfig);
    this._batchDepth = 0;
    this._batchOps = [];
    // 索引：id → 节点、id → 连线、节点 id → (另一端 id → 连线)
    this._nodeById = new Map();
    this._connById = new Map();
    this._adj = new Map();
    this._removing = new Set();
  }

  // ----- 记录与事件

  _log(record) {
    record.ts = Date.now();
    if (this._batchDepth > 0) this._batchOps.push(record);
    else this.operationLog.push(record);
  }

  // replaceState 与批次的总记录不进打开的批次。
  _logDirect(record) {
    record.ts = Date.now();
    this.operationLog.push(record);
  }

  _emitChange() {
    this.emit('change', { nodes: this.nodes, connections: this.connections });
  }

  // ----- 索引维护（不记录、不发事件）

  _freshNodeId() {
    let id = IdGenerator.next();
    while (this._nodeById.has(id)) id = IdGenerator.next();
    return id;
  }

  _freshConnectionId() {
    let id = IdGenerator.next();
    while (this._connById.has(id)) id = IdGenerator.next();
    return id;
  }

  // 记录里带来的连线 id 没被占用就沿用，否则给新的。
  _connectionIdFor(id) {
    return _present(id) && !this._connById.has(id) ? id : this._freshConnectionId();
  }

  _indexNode(node) {
    this.nodes.push(node);
    this._nodeById.set(node.id, node);
    this._adj.set(node.id, new Map());
  }

  _canLink(a, b) {
    return Boolean(a && b && a !== b && !this._adj.get(a.id).has(b.id));
  }

  _link(a, b, separator, id) {
    const conn = { id, from: a, to: b, separator: Boolean(separator) };
    this.connections.push(conn);
    this._connById.set(id, conn);
    this._adj.get(a.id).set(b.id, conn);
    this._adj.get(b.id).set(a.id, conn);
    return conn;
  }

  _unindexConnection(conn) {
    this._connById.delete(conn.id);
    const fa = this._adj.get(conn.from.id);
    if (fa) fa.delete(conn.to.id);
    const ta = this._adj.get(conn.to.id);
    if (ta) ta.delete(conn.from.id);
  }

  _unlink(conn) {
    this._unindexConnection(conn);
    const i = this.connections.indexOf(conn);
    if (i >= 0) this.connections.splice(i, 1);
  }

  _unlinkMany(conns) {
    if (conns.size === 0) return;
    if (conns.size <= 4) {
      for (const c of conns) this._unlink(c);
      return;
    }
    for (const c of conns) this._unindexConnection(c);
    _compactInPlace(this.connections, (c) => !conns.has(c));
  }

  // 去掉一组节点及其连线、槽位；返回受影响的邻居。
  _removeNodesRaw(nodeSet) {
    const conns = new Set();
    const neighbours = new Set();
    for (const n of nodeSet) {
      const adj = this._adj.get(n.id);
      if (!adj) continue;
      for (const c of adj.values()) {
        conns.add(c);
        neighbours.add(c.from === n ? c.to : c.from);
      }
    }
    this._unlinkMany(conns);
    for (const n of nodeSet) {
      this._nodeById.delete(n.id);
      this._adj.delete(n.id);
      this._dropQuickCaptureSlotOfNode(n.id);
      neighbours.delete(n);
    }
    if (nodeSet.size === 1) {
      const [only] = nodeSet;
      const i = this.nodes.indexOf(only);
      if (i >= 0) this.nodes.splice(i, 1);
    } else {
      _compactInPlace(this.nodes, (n) => !nodeSet.has(n));
    }
    return neighbours;
  }

  _refreshTargets(...nodes) {
    if (!this.sizeConfig.autoSizeEnabled) return;
    for (const n of nodes) if (n) n.targetRadius = this.calculateTargetRadius(n);
  }

  _defaultRadius() {
    const size = _isNum(this.sizeConfig.nodeSize) ? this.sizeConfig.nodeSize : 80;
    return size / 2;
  }

  // ----- 节点与连线

  // 数据里的 id 已被占用时拒绝（返回 null，不记录），同一 id 不会出现两个节点。
  addNode(data) {
    const d = _isObj(data) ? data : {};
    if (_present(d.id) && this._nodeById.has(d.id)) return null;
    const id = _present(d.id) ? d.id : this._freshNodeId();
    const node = _buildNodeRecord(d, {
      id,
      radiusMode: 'add',
      defaultRadius: this._defaultRadius(),
      defaultColor: this.sizeConfig.nodeColor,
    });
    node.targetRadius = node.radius;
    this._indexNode(node);
    this._log({ type: 'addNode', node });
    this._emitChange();
    return node;
  }

  removeNode(id) {
    let node = this._nodeById.get(id);
    if (!node || this._removing.has(id)) return false;
    if (node.mergedData) {
      this._removing.add(id);
      try {
        this.beginBatch();
        for (const m of node.mergedData.members || []) {
          if (m && m.id !== id && this._nodeById.has(m.id)) this.removeNode(m.id);
        }
        this.endBatch();
      } finally {
        this._removing.delete(id);
      }
      node = this._nodeById.get(id);
      if (!node) return false;
    }
    const neighbours = this._removeNodesRaw(new Set([node]));
    this._refreshTargets(...neighbours);
    this._log({ type: 'removeNode', id: node.id });
    this._emitChange();
    return true;
  }

  addConnection(fromId, toId) {
    const a = this._nodeById.get(fromId);
    const b = this._nodeById.get(toId);
    if (!this._canLink(a, b)) return null;
    const conn = this._link(a, b, false, this._freshConnectionId());
    this._refreshTargets(a, b);
    // 记录带上连线 id：重放时沿用，之后的删除与分隔线切换才能对上
    this._log({ type: 'addConnection', fromId: a.id, toId: b.id, id: conn.id });
    this._emitChange();
    return conn;
  }

  removeConnection(id) {
    const conn = this._connById.get(id);
    if (!conn) return false;
    this._unlink(conn);
    this._refreshTargets(conn.from, conn.to);
    this._log({ type: 'removeConnection', id: conn.id });
    this._emitChange();
    return true;
  }

  toggleSeparator(id) {
    const conn = this._connById.get(id);
    if (!conn) return false;
    conn.separator = !conn.separator;
    this._refreshTargets(conn.from, conn.to);
    this._log({ type: 'toggleSeparator', id: conn.id, separator: conn.separator });
    this._emitChange();
    return true;
  }

  _updateNode(id, fields) {
    const node = this._nodeById.get(id);
    if (!node) return false;
    Object.assign(node, fields);
    this._log({ type: 'updateNode', id: node.id, ...fields });
    this._emitChange();
    return true;
  }

  updateNodePosition(id, x, y) {
    return this._updateNode(id, { x, y });
  }

  updateNodeText(id, text) {
    return this._updateNode(id, { text });
  }

  updateNodeNote(id, note) {
    return this._updateNode(id, { note });
  }

  updateNodeNoteFormat(id, format) {
    const node = this._nodeById.get(id);
    const noteFormat = format === 'md' ? 'md' : 'txt';
    if (!node || node.noteFormat === noteFormat) return false;
    return this._updateNode(id, { noteFormat });
  }

  updateNodeColor(id, color) {
    return this._updateNode(id, { color });
  }

  updateNodeLink(id, link) {
    return this._updateNode(id, { link: link || null });
  }

  setNodePinned(id, value) {
    return this._updateNode(id, { pinned: Boolean(value) });
  }

  setImageVisible(id, visible) {
    const node = this._nodeById.get(id);
    if (!node || !node.imagePath) return false;
    return this._updateNode(id, { imageVisible: Boolean(visible) });
  }

  setImagePaths(id, paths) {
    const p = _isObj(paths) ? paths : {};
    return this._updateNode(id, {
      imagePath: p.imagePath ?? null,
      imageOriginalPath: p.imageOriginalPath ?? null,
      imageAspect: normalizeImageAspect(p.imageAspect),
    });
  }

  // 调用方已原地改过节点字段（拖动结束、整理、笔记提交），这里只补一条记录；不发事件。
  recordUpdate(op) {
    if (!_isObj(op) || typeof op.type !== 'string') return;
    const record = { ...op };
    delete record.ts;
    this._log(record);
  }

  // ----- 快速记录槽位

  setQuickCaptureSlot(slot, nodeId) {
    if (!Number.isInteger(slot) || slot < 0 || slot > 3) return { ok: false, reason: 'slot' };
    const id = _present(nodeId) ? nodeId : null;
    if (id !== null && !this._nodeById.has(id)) return { ok: false, reason: 'no-node' };
    const prevId = this.quickCaptureSlots[slot];
    if (prevId === id) return { ok: true, unchanged: true };
    this.beginBatch();
    this._applyQuickCaptureSlot(slot, id);
    this._log({ type: 'setQuickCaptureSlot', slot, nodeId: id, prevId });
    this.endBatch();
    return { ok: true, displacedNodeId: prevId };
  }

  // 与日志重放共用：先把该节点从别的槽里清掉，再写进这个槽。
  _applyQuickCaptureSlot(slot, nodeId) {
    if (!Number.isInteger(slot) || slot < 0 || slot > 3) return;
    const id = _present(nodeId) ? nodeId : null;
    if (id !== null && !this._nodeById.has(id)) return;
    if (id !== null) {
      for (let i = 0; i < 4; i++) if (i !== slot && this.quickCaptureSlots[i] === id) this.quickCaptureSlots[i] = null;
    }
    this.quickCaptureSlots[slot] = id;
  }

  _dropQuickCaptureSlotOfNode(id) {
    for (let i = 0; i < 4; i++) if (this.quickCaptureSlots[i] === id) this.quickCaptureSlots[i] = null;
  }

  // ----- 合并与展开

  mergeNodes(ids, mergeNodeId) {
    const M = this._nodeById.get(mergeNodeId);
    const incoming = [];
    if (M && !_present(M.mergedInto)) {
      const seen = new Set();
      for (const id of Array.isArray(ids) ? ids : []) {
        if (seen.has(id)) continue;
        seen.add(id);
        const n = this._nodeById.get(id);
        if (!n || n === M || n.mergedData || _present(n.mergedInto)) continue;
        incoming.push(n);
      }
    }
    if (incoming.length === 0) return { ok: false, reason: 'invalid' };

    const prev = M.mergedData ? normalizeMergedData(M.mergedData) : null;
    const members = prev ? prev.members : [];
    for (const n of incoming) members.push({ id: n.id, dx: n.x - M.x, dy: n.y - M.y });
    const memberIds = new Set(members.map((m) => m.id));
    const internalConnections = prev ? prev.internalConnections : [];
    const externalLinks = prev ? prev.externalLinks : [];
    const preExistingExternalIds = prev ? prev.preExistingExternalIds : [];
    for (const c of this.connections) {
      const f = c.from.id;
      const t = c.to.id;
      const fm = memberIds.has(f);
      const tm = memberIds.has(t);
      const record = { from: f, to: t, separator: c.separator, id: c.id };
      if (fm && tm) {
        internalConnections.push(record);
      } else if (fm || tm) {
        const member = fm ? f : t;
        const other = fm ? t : f;
        if (other === M.id) internalConnections.push(record);
        else externalLinks.push({ memberId: member, externalId: other, connection: record });
      } else if (!prev && (f === M.id || t === M.id)) {
        preExistingExternalIds.push(f === M.id ? t : f);
      }
    }
    const payload = { nodeId: M.id, members, internalConnections, externalLinks, preExistingExternalIds };
    this.beginBatch();
    this._applyMerge(payload);
    this._log({ type: 'mergeNodes', ...payload });
    this.endBatch();
    return { ok: true, mergeNodeId: M.id, memberIds: incoming.map((n) => n.id) };
  }

  // 与日志重放共用：按载荷合并，不重新推算。成员到外部节点 X 的连线换成 M–X
  // （沿用被换掉那条的 id，重放得到同样的 id），M 与 X 已相连时保留原有连线。
  _applyMerge(payload) {
    if (!_isObj(payload)) return;
    const M = this._nodeById.get(payload.nodeId);
    if (!M || !Array.isArray(payload.members)) return;
    const memberIds = new Set();
    for (const m of payload.members) if (_isObj(m) && _present(m.id) && m.id !== M.id) memberIds.add(m.id);

    const removed = new Set();
    const replacements = [];
    for (const c of this.connections) {
      const fm = memberIds.has(c.from.id);
      const tm = memberIds.has(c.to.id);
      if (!fm && !tm) continue;
      removed.add(c);
      if (fm && tm) continue;
      const other = fm ? c.to : c.from;
      if (other !== M) replacements.push([other, c.separator, c.id]);
    }
    this._unlinkMany(removed);
    for (const [X, separator, oldId] of replacements) {
      if (this._canLink(M, X)) this._link(M, X, separator, this._connectionIdFor(oldId));
    }

    for (const id of memberIds) {
      const n = this._nodeById.get(id);
      if (n) n.mergedInto = M.id;
    }
    M.mergedData = normalizeMergedData(payload);

    const seen = new Set();
    for (let i = 0; i < 4; i++) {
      let id = this.quickCaptureSlots[i];
      if (memberIds.has(id)) id = M.id;
      if (id !== null && seen.has(id)) id = null;
      if (id !== null) seen.add(id);
      this.quickCaptureSlots[i] = id;
    }
    if (this.sizeConfig.autoSizeEnabled) this.recalculateRadii();
  }

  unmergeNode(id) {
    const M = this._nodeById.get(id);
    if (!M || !M.mergedData) return { ok: false, reason: 'not-merged' };
    this.beginBatch();
    this._applyUnmerge({ nodeId: M.id });
    this._log({ type: 'unmergeNode', nodeId: M.id });
    this.endBatch();
    return { ok: true };
  }

  // 与日志重放共用。成员回到 M 当前位置加偏移；合并期间被删的成员不再回来；
  // 用户删掉的 M–X 意味着放弃了那条线，对应的成员–X 不恢复。
  _applyUnmerge(arg) {
    const M = this._nodeById.get(_isObj(arg) ? arg.nodeId : arg);
    if (!M || !M.mergedData) return;
    const data = normalizeMergedData(M.mergedData);
    for (const m of data.members) {
      const n = this._nodeById.get(m.id);
      if (!n || n === M) continue;
      n.mergedInto = null;
      n.x = M.x + m.dx;
      n.y = M.y + m.dy;
    }
    const mAdj = this._adj.get(M.id);
    const memberIds = new Set(data.members.map((m) => m.id));
    // 追加合并时，先前的外部节点可能后来也成了成员：那条线直接按成员–成员恢复，
    // 合并时替它站着的 M–X（沿用同一 id）不再恢复。
    const absorbed = data.externalLinks.filter((l) => memberIds.has(l.externalId));
    const standIns = new Set(absorbed.map((l) => l.connection.id).filter(_present));
    const existed = new Map();
    for (const l of data.externalLinks) {
      if (!memberIds.has(l.externalId) && !existed.has(l.externalId)) existed.set(l.externalId, mAdj.has(l.externalId));
    }
    // 先去掉合并时才有的 M–X（X 不在合并前的外部节点里），腾出它们占用的 id
    const pre = new Set(data.preExistingExternalIds);
    for (const [X, was] of existed) {
      if (was && !pre.has(X)) {
        const c = mAdj.get(X);
        if (c) this._unlink(c);
      }
    }
    for (const c of data.internalConnections) {
      if (_present(c.id) && standIns.has(c.id)) continue;
      const a = this._nodeById.get(c.from);
      const b = this._nodeById.get(c.to);
      if (this._canLink(a, b)) this._link(a, b, c.separator, this._connectionIdFor(c.id));
    }
    for (const l of data.externalLinks) {
      if (!memberIds.has(l.externalId) && !existed.get(l.externalId)) continue;
      const c = l.connection;
      const sameEnds = (c.from === l.memberId && c.to === l.externalId) || (c.from === l.externalId && c.to === l.memberId);
      const a = this._nodeById.get(sameEnds ? c.from : l.memberId);
      const b = this._nodeById.get(sameEnds ? c.to : l.externalId);
      if (this._canLink(a, b)) this._link(a, b, Boolean(c.separator), this._connectionIdFor(c.id));
    }
    M.mergedData = null;
    if (this.sizeConfig.autoSizeEnabled) this.recalculateRadii();
  }

  // ----- 整图替换

  // 载入存档、撤销重做、导入、切换存档、进出蓝图编辑时用。自环、重复的节点对不进图；
  // 重复的节点 id 或连线 id 换成新 id（内容不丢）。打开的批次里此前收集的记录说的是被换掉的图，
  // 一并丢弃，免得批次结束时把它们记到新图之后。
  replaceState(nodes, connections, options = {}) {
    const opts = _isObj(options) ? options : {};
    this._batchOps = [];
    const nodeRecords = Array.isArray(nodes) ? nodes : [];
    const connRecords = Array.isArray(connections) ? connections : [];
    this.nodes.length = 0;
    this.connections.length = 0;
    this._nodeById.clear();
    this._connById.clear();
    this._adj.clear();
    for (const r of nodeRecords) {
      if (!_isObj(r)) continue;
      const id = _present(r.id) && !this._nodeById.has(r.id) ? r.id : this._freshNodeId();
      const node = _buildNodeRecord(r, { id });
      node.targetRadius = node.radius;
      this._indexNode(node);
    }
    for (const c of connRecords) {
      if (!_isObj(c)) continue;
      const a = this._nodeById.get(_idOf(c.from));
      const b = this._nodeById.get(_idOf(c.to));
      if (!this._canLink(a, b)) continue;
      this._link(a, b, Boolean(c.separator), this._connectionIdFor(c.id));
    }
    const slots = normalizeQuickCaptureSlots(opts.quickCaptureSlots, this._nodeById);
    for (let i = 0; i < 4; i++) this.quickCaptureSlots[i] = slots[i];
    if (!opts.silent) {
      this._logDirect({
        type: 'replaceState',
        nodes: nodeRecords.map((r) => (_isObj(r) ? { ...r } : r)),
        connections: connRecords.map((c) => (_isObj(c) ? { ...c } : c)),
        quickCaptureSlots: slots.slice(),
      });
    }
    this._emitChange();
  }

  // ----- 批次

  beginBatch() {
    this._batchDepth++;
  }

  endBatch() {
    if (this._batchDepth > 0) this._batchDepth--;
    if (this._batchDepth === 0 && this._batchOps.length > 0) {
      const ops = this._batchOps;
      this._batchOps = [];
      this._logDirect({ type: 'batch', ops });
    }
    this._emitChange();
  }

  // 多步改动中途失败时用：撤掉批次里加的节点和连线。其余改动（字段更新、删除、合并）
  // 留在内存里，它们的记录作为一条 "batch" 照常记下，所以内存与日志一致；
  // 指向被撤节点或连线的记录随之丢掉。没有打开的批次时返回 false。
  rollbackBatch() {
    if (this._batchDepth === 0) return false;
    const ops = this._batchOps;
    this._batchOps = [];
    this._batchDepth = 0;

    const revertedNodeIds = new Set();
    const revertedConnIds = new Set();
    const conns = new Set();
    for (let i = ops.length - 1; i >= 0; i--) {
      const op = ops[i];
      if (op.type === 'addNode' && op.node) {
        revertedNodeIds.add(op.node.id);
      } else if (op.type === 'addConnection') {
        const c = _present(op.id) ? this._connById.get(op.id) : this.findConnectionByPair(op.fromId, op.toId);
        if (_present(op.id)) revertedConnIds.add(op.id);
        if (c) {
          conns.add(c);
          revertedConnIds.add(c.id);
        }
      }
    }
    const nodeSet = new Set();
    for (const id of revertedNodeIds) {
      const n = this._nodeById.get(id);
      if (n) nodeSet.add(n);
    }
    // 撤掉的节点若已成了合并节点，先展开，别让它的成员永远藏着
    for (const n of nodeSet) if (n.mergedData) this._applyUnmerge({ nodeId: n.id });
    this._unlinkMany(conns);
    for (const c of conns) this._refreshTargets(c.from, c.to);
    const neighbours = this._removeNodesRaw(nodeSet);
    this._refreshTargets(...neighbours);

    const kept = [];
    for (const op of ops) {
      switch (op.type) {
        case 'addNode':
        case 'addConnection':
          continue;
        case 'removeNode':
        case 'updateNode':
          if (revertedNodeIds.has(op.id)) continue;
          break;
        case 'removeConnection':
        case 'toggleSeparator':
          if (revertedConnIds.has(op.id)) continue;
          break;
        case 'mergeNodes':
        case 'unmergeNode':
          if (revertedNodeIds.has(op.nodeId)) continue;
          break;
        case 'setQuickCaptureSlot':
          if (revertedNodeIds.has(op.nodeId)) {
            kept.push({ ...op, nodeId: null });
            continue;
          }
          break;
        default:
          break;
      }
      kept.push(op);
    }
    if (kept.length > 0) this._logDirect({ type: 'batch', ops: kept });
    this._emitChange();
    return true;
  }

  setSizeConfig(partial) {
    if (_isObj(partial)) Object.assign(this.sizeConfig, partial);
  }

  // ----- 记录的取用

  getPendingOperations() {
    return this.operationLog.map((r) => ({ ...r }));
  }

  clearPendingOperations() {
    this.operationLog = [];
  }

  flushLog() {
    const ops = this.getPendingOperations();
    this.operationLog = [];
    return ops;
  }

  drainForWal() {
    return this.flushLog();
  }

  // ----- 查询

  getNode(id) {
    return this._nodeById.get(id) || null;
  }

  findByHexId(hexId) {
    if (!_present(hexId) || hexId === '') return null;
    for (const n of this.nodes) {
      if (n.hexId !== hexId) continue;
      if (_present(n.mergedInto)) return this._nodeById.get(n.mergedInto) || n;
      return n;
    }
    return null;
  }

  getVisibleNodes() {
    return this.nodes.filter((n) => !_present(n.mergedInto));
  }

  getAdjacentNodes(node) {
    const adj = this._adj.get(_idOf(node));
    if (!adj) return [];
    const out = [];
    for (const [otherId, c] of adj) if (!c.separator) out.push(this._nodeById.get(otherId));
    return out;
  }

  getReachableNodes(startIds) {
    const starts = Array.isArray(startIds) ? startIds : [startIds];
    const reached = new Set();
    const queue = [];
    for (const id of starts) {
      if (this._nodeById.has(id) && !reached.has(id)) {
        reached.add(id);
        queue.push(id);
      }
    }
    for (let head = 0; head < queue.length; head++) {
      for (const [otherId, c] of this._adj.get(queue[head])) {
        if (c.separator || reached.has(otherId)) continue;
        reached.add(otherId);
        queue.push(otherId);
      }
    }
    return reached;
  }

  // 命中测试（世界坐标），后画的先测，跳过隐藏成员；显示图片的节点按图片矩形算。
  getNodeAt(x, y) {
    for (let i = this.nodes.length - 1; i >= 0; i--) {
      const n = this.nodes[i];
      if (_present(n.mergedInto)) continue;
      const rect = getImageNodeRect(n);
      if (rect) {
        if (Math.abs(x - n.x) <= rect.w / 2 && Math.abs(y - n.y) <= rect.h / 2) return n;
      } else if (GeometryUtils.isPointInCircle(x, y, n.x, n.y, n.radius)) {
        return n;
      }
    }
    return null;
  }

  getConnection(id) {
    return this._connById.get(id) || null;
  }

  getConnectionAt(x, y, tolerance = 2) {
    for (const c of this.connections) {
      if (GeometryUtils.isPointOnSegment(x, y, c.from.x, c.from.y, c.to.x, c.to.y, tolerance)) {
        c.isSeparator = c.separator;
        return c;
      }
    }
    return null;
  }

  getConnectionAtPrecise(x, y, tolerance = 2) {
    for (const c of this.connections) {
      if (GeometryUtils.pointToSegmentDistance(x, y, c.from.x, c.from.y, c.to.x, c.to.y) <= tolerance) {
        c.isSeparator = c.separator;
        return c;
      }
    }
    return null;
  }

  getConnectionCount(node) {
    const adj = this._adj.get(_idOf(node));
    if (!adj) return 0;
    let n = 0;
    for (const c of adj.values()) if (!c.separator) n++;
    return n;
  }

  connectionKey(connection) {
    return connectionKeyOf(connection.from, connection.to);
  }

  findConnectionByPair(idA, idB) {
    const adj = this._adj.get(_idOf(idA));
    return (adj && adj.get(_idOf(idB))) || null;
  }

  getState() {
    return { nodes: this.nodes, connections: this.connections };
  }

  // 可保存的快照：节点按文档字段顺序，连线以端点 id 表示，槽位表的副本。存档与撤销都用它。
  getFullState() {
    const nodes = new Array(this.nodes.length);
    for (let i = 0; i < this.nodes.length; i++) {
      const n = this.nodes[i];
      nodes[i] = {
        id: n.id,
        x: n.x,
        y: n.y,
        text: n.text,
        radius: n.radius,
        color: n.color,
        note: n.note ?? '',
        noteAlign: n.noteAlign ?? 'left',
        noteFormat: n.noteFormat === 'md' ? 'md' : 'txt',
        link: _isObj(n.link) ? { ...n.link } : null,
        coreLevel: n.coreLevel ?? null,
        originalColor: n.originalColor ?? null,
        locked: n.locked === true,
        pinned: Boolean(n.pinned),
        mergedInto: n.mergedInto ?? null,
        mergedData: n.mergedData ? normalizeMergedData(n.mergedData) : null,
        imagePath: n.imagePath ?? null,
        imageOriginalPath: n.imageOriginalPath ?? null,
        imageVisible: n.imageVisible !== false,
        imageAspect: n.imageAspect ?? null,
        hexId: n.hexId ?? null,
        type: n.type ?? '',
      };
    }
    const connections = new Array(this.connections.length);
    for (let i = 0; i < this.connections.length; i++) {
      const c = this.connections[i];
      connections[i] = { id: c.id, from: c.from.id, to: c.to.id, separator: Boolean(c.separator) };
    }
    return { nodes, connections, quickCaptureSlots: this.quickCaptureSlots.slice() };
  }

  getCoreNodes() {
    return this.nodes.filter((n) => n.coreLevel > 0).sort((a, b) => a.coreLevel - b.coreLevel);
  }

  getQuickCaptureSlots() {
    return this.quickCaptureSlots.slice();
  }

  getQuickCaptureNodeIds() {
    return new Set(this.quickCaptureSlots.filter((id) => id !== null));
  }

  isQuickCaptureNode(id) {
    return _present(id) && this.quickCaptureSlots.includes(id);
  }

  // ----- 自动尺寸

  calculateTargetRadius(node) {
    const cfg = this.sizeConfig;
    if (!cfg.autoSizeEnabled) return node.radius;
    const size = _isNum(cfg.nodeSize) ? cfg.nodeSize : 80;
    const mult = _isNum(cfg.sizeMultiplier) ? cfg.sizeMultiplier : 5;
    const max = _isNum(cfg.maxRadius) ? cfg.maxRadius : 150;
    return Math.min(size / 2 + this.getConnectionCount(node) * mult, max);
  }

  recalculateRadii() {
    if (!this.sizeConfig.autoSizeEnabled) return;
    for (const n of this.nodes) n.targetRadius = this.calculateTargetRadius(n);
  }

  resetRadiiToDefault() {
    const r = this._defaultRadius();
    for (const n of this.nodes) {
      n.radius = r;
      n.targetRadius = r;
    }
  }

  applyRadiiImmediately() {
    for (const n of this.nodes) n.radius = n.targetRadius;
  }

  // 渲染每个完整帧调用一次；返回是否有半径变了（还需要下一帧）。
  tickAnimation() {
    const cfg = this.sizeConfig;
    let changed = false;
    if (!cfg.autoSizeEnabled) {
      for (const n of this.nodes) {
        if (n.radius !== n.targetRadius && _isNum(n.targetRadius)) {
          n.radius = n.targetRadius;
          changed = true;
        }
      }
      return changed;
    }
    const speed = _isNum(cfg.animationSpeed) ? cfg.animationSpeed : 0.1;
    for (const n of this.nodes) {
      const t = n.targetRadius;
      if (!_isNum(t) || n.radius === t) continue;
      if (Math.abs(t - n.radius) > 0.1) n.radius += (t - n.radius) * speed;
      if (Math.abs(t - n.radius) <= 0.1) n.radius = t;
      changed = true;
    }
    return changed;
  }
}

// ---------------------------------------------------------------------------
// 撤销历史、查找与移动目标。
// ---------------------------------------------------------------------------

// 撤销与重做：只存整图快照（GraphStore.getFullState 的结果），自己什么都不执行。
// 选择变化的条目另带 __selection = {ids, active}。
class HistoryManager {
  constructor(maxSteps = 20) {
    this.maxSteps = HistoryManager._clampLimit(maxSteps, 20);
    this.history = [];
    this.currentIndex = -1;
    this.redoStack = [];
  }

  static _clampLimit(n, fallback) {
    if (typeof n !== 'number' || Number.isNaN(n)) return fallback;
    return Math.max(3, Math.min(128, Math.floor(n)));
  }

  push(snapshot) {
    this.history.length = this.currentIndex + 1;
    this.history.push(snapshot);
    this.redoStack = [];
    if (this.history.length > this.maxSteps) this.history.splice(0, this.history.length - this.maxSteps);
    this.currentIndex = this.history.length - 1;
  }

  setMaxSize(n) {
    if (typeof n !== 'number' || Number.isNaN(n)) return;
    this.maxSteps = HistoryManager._clampLimit(n, this.maxSteps);
    if (this.history.length > this.maxSteps) {
      this.history.splice(0, this.history.length - this.maxSteps);
      this.currentIndex = this.history.length - 1;
      this.redoStack = [];
    }
    if (this.currentIndex > this.history.length - 1) this.currentIndex = this.history.length - 1;
  }

  canUndo() {
    return this.currentIndex >= 0;
  }

  canRedo() {
    return this.redoStack.length > 0;
  }

  peek() {
    return this.currentIndex >= 0 ? this.history[this.currentIndex] : null;
  }

  // current：即将被替换掉的图（带当前选择）；进重做栈。
  undo(current) {
    if (!this.canUndo()) return null;
    this.redoStack.push(current);
    const entry = this.history[this.currentIndex];
    this.currentIndex--;
    return entry;
  }

  redo() {
    if (!this.canRedo()) return null;
    this.currentIndex++;
    return this.redoStack.pop();
  }

  clear() {
    this.history = [];
    this.redoStack = [];
    this.currentIndex = -1;
  }
}

// 按名称或笔记查找：关键词去掉首尾空白、转小写，每个节点取第一处出现（UTF-16 下标）。
class QueryEngine {
  searchByName(nodes, keyword) {
    return QueryEngine._search(nodes, keyword, 'text');
  }

  searchByNote(nodes, keyword) {
    return QueryEngine._search(nodes, keyword, 'note');
  }

  static _search(nodes, keyword, field) {
    const term = String(keyword ?? '').trim().toLowerCase();
    if (term === '' || !Array.isArray(nodes)) return [];
    const results = [];
    for (const n of nodes) {
      if (!n) continue;
      const value = n[field];
      const hay = (value === undefined || value === null ? '' : String(value)).toLowerCase();
      const at = hay.indexOf(term);
      if (at >= 0) results.push({ nodeId: n.id, matchIndex: at, matchLength: term.length });
    }
    return results;
  }
}

// 移动目标：键（总是文本，通常 "0".."9"）→ {nodeId, nodeName, x, y}，保持插入顺序。
// 属于存档：随文档的 moveTargets 字段走，这里只在内存里持有。
class MoveTargetManager {
  constructor(storage) {
    this.storage = storage || null;
    this.targets = new Map();
  }

  // 启动时从旧的全局位置读一次：存储键 moveTargets，没有时读本地存储的 kestovaMoveTargets。从不写。
  async loadFromStorage() {
    let raw = null;
    try {
      if (this.storage && typeof this.storage.loadRaw === 'function') raw = await this.storage.loadRaw('moveTargets');
      if ((raw === null || raw === undefined || raw === '') && this.storage && typeof this.storage.getLegacy === 'function') {
        raw = await this.storage.getLegacy('kestovaMoveTargets');
      }
      if (raw === null || raw === undefined || raw === '') return;
      const parsed = typeof raw === 'string' ? JSON.parse(raw) : raw;
      if (!_isObj(parsed)) throw new Error('移动目标不是对象');
      this.replaceAll(parsed);
    } catch (err) {
      _coreLog('error', '加载移动目标失败:', err);
    }
  }

  replaceAll(targets) {
    this.targets.clear();
    if (!_isObj(targets)) return;
    for (const key of Object.keys(targets)) {
      const t = targets[key];
      if (_isObj(t)) this.targets.set(String(key), t);
    }
  }

  setTarget(key, target) {
    this.targets.set(String(key), target);
  }

  getTarget(key) {
    return this.targets.get(String(key)) || null;
  }

  removeTarget(key) {
    this.targets.delete(String(key));
  }

  getAll() {
    const out = [];
    for (const [key, t] of this.targets) out.push({ key, nodeId: t.nodeId, nodeName: t.nodeName, x: t.x, y: t.y });
    return out;
  }

  updateTargetPosition(nodeId, x, y) {
    for (const t of this.targets.values()) {
      if (t.nodeId === nodeId) {
        t.x = x;
        t.y = y;
      }
    }
  }

  removeByNodeId(nodeId) {
    for (const [key, t] of Array.from(this.targets)) if (t.nodeId === nodeId) this.targets.delete(key);
  }

  // 文档里的 moveTargets：按键组织，每个值恰好是 nodeId、nodeName、x、y。
  toObject() {
    const out = {};
    for (const [key, t] of this.targets) out[key] = { nodeId: t.nodeId, nodeName: t.nodeName, x: t.x, y: t.y };
    return out;
  }
}

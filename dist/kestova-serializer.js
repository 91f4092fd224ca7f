// 图文档（图版本 3）、外面来的数据的上限与序列化器 Serializer。
// 依赖 kestova-core.js 与 kestova-graph-utils.js。
'use strict';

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

// 存档、日志行与导入文件里嵌套的上限：真实的文档不过五六层；更深的是坏文件，
// 把它转成文本或再存回去都会递归到栈溢出。
const DOCUMENT_MAX_DEPTH = 64;

// 值的嵌套是否超过 max 层：用自己的栈走一遍，从不递归。
function _nestsDeeperThan(value, max) {
  if (value === null || typeof value !== 'object') return false;
  const stack = [value];
  const depths = [1];
  while (stack.length > 0) {
    const v = stack.pop();
    const depth = depths.pop();
    if (depth > max) return true;
    if (Array.isArray(v)) {
      for (let i = 0; i < v.length; i++) {
        const x = v[i];
        if (x !== null && typeof x === 'object') {
          stack.push(x);
          depths.push(depth + 1);
        }
      }
    } else {
      for (const k in v) {
        const x = v[k];
        if (x !== null && typeof x === 'object') {
          stack.push(x);
          depths.push(depth + 1);
        }
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// 外面来的数据（云端、AI、组件与更新服务器的回答，导入的文件）：JSON 的嵌套与回答体的大小都有上限。
// ---------------------------------------------------------------------------

// 外面来的 JSON 文本 → 值。解析本身不怕深，之后的复制、比较、转文本却一层递归一次：嵌套超过
// max 层的拒绝，抛出的 Error 带 code 'too-deep'；不是 JSON 的照旧抛 SyntaxError。
function parseOutsideJson(text, max = DOCUMENT_MAX_DEPTH) {
  const value = JSON.parse(text);
  if (_nestsDeeperThan(value, max)) throw Object.assign(new Error(`数据嵌套过深（超过 ${max} 层）`), { code: 'too-deep' });
  return value;
}

// AI 不分段的回答（对话与翻译）最多读这么多
const AI_REPLY_LIMIT = 8 * 1024 * 1024;

// 字节数的读法：整 MiB 的写成 "16 MiB"，其余写字节数。
const _byteLimitText = (n) => (n % 1048576 === 0 ? `${n / 1048576} MiB` : `${n} 字节`);

// 回答体的文本，最多读 limit 字节：Content-Length 说超了就一个字节也不读，没说的边读边数，超了就取消读取。
// 超限抛出 Error（code 'too-large'，说明是 "<what>超过 <上限> 上限，已停止读取"）。
async function readBoundedText(res, limit, what = '回答') {
  const tooLarge = () => Object.assign(new Error(`${what}超过 ${_byteLimitText(limit)} 上限，已停止读取`), { code: 'too-large' });
  const body = res.body;
  const declared = Number(res.headers && typeof res.headers.get === 'function' ? res.headers.get('Content-Length') : NaN);
  if (Number.isFinite(declared) && declared > limit) {
    if (body && typeof body.cancel === 'function') body.cancel().catch(() => {});
    throw tooLarge();
  }
  if (!body || typeof body.getReader !== 'function') {
    const text = await res.text();
    if (new TextEncoder().encode(text).length > limit) throw tooLarge();
    return text;
  }
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  let received = 0;
  let text = '';
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    received += value.byteLength;
    if (received > limit) {
      reader.cancel().catch(() => {});
      throw tooLarge();
    }
    text += decoder.decode(value, { stream: true });
  }
  return text + decoder.decode();
}

// 字段转文本：字符串原样，其余取 String()；嵌套过深或转不成文本的（比如带 toString 键的对象）取缺省。
function _text(v, fallback) {
  if (v === undefined || v === null || v === '') return fallback;
  if (typeof v === 'string') return v;
  if (typeof v === 'object' && _nestsDeeperThan(v, DOCUMENT_MAX_DEPTH)) return fallback;
  try {
    return String(v);
  } catch (_) {
    return fallback;
  }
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

// 分片序列化：每片最多跑这么久（毫秒）就把主线程让出去一次，让平移、动画的帧插进来
const SERIALIZE_SLICE_MS = 8;
// 一次交给 JSON.stringify 的记录最多这么多条（条数随每块用的时间翻倍或减半）
const SERIALIZE_MAX_STEP = 2048;

// 让出主线程到下一个任务（消息通道比 0 毫秒的定时器来得快，也不被节流）。
function _yieldTask() {
  if (typeof MessageChannel !== 'function') return new Promise((r) => setTimeout(r, 0));
  return new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      resolve();
    };
    ch.port2.postMessage(null);
  });
}

// s[from, to) 的 UTF-8 写进 buf 的 at 处，返回写完的位置；buf 至少要留 3 × (to − from) 字节。
// 落单的代理项写成 U+FFFD，与 TextEncoder 一样。这个页面引擎里 TextEncoder 编几 MB 的文本
// 比这个循环慢一倍多（分配、清零新的数组，再逐字转换）。
function _encodeUtf8Into(s, buf, at, from = 0, to = s.length) {
  for (let i = from; i < to; i++) {
    let c = s.charCodeAt(i);
    if (c < 0x80) {
      buf[at++] = c;
    } else if (c < 0x800) {
      buf[at++] = 0xc0 | (c >> 6);
      buf[at++] = 0x80 | (c & 0x3f);
    } else {
      if (c >= 0xd800 && c <= 0xdfff) {
        const d = c <= 0xdbff && i + 1 < to ? s.charCodeAt(i + 1) : 0;
        if (d >= 0xdc00 && d <= 0xdfff) {
          i++;
          c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
          buf[at++] = 0xf0 | (c >> 18);
          buf[at++] = 0x80 | ((c >> 12) & 0x3f);
          buf[at++] = 0x80 | ((c >> 6) & 0x3f);
          buf[at++] = 0x80 | (c & 0x3f);
          continue;
        }
        c = 0xfffd;
      }
      buf[at++] = 0xe0 | (c >> 12);
      buf[at++] = 0x80 | ((c >> 6) & 0x3f);
      buf[at++] = 0x80 | (c & 0x3f);
    }
  }
  return at;
}

// 一段一段写进来的文本的 UTF-8，放在一块按需翻倍的缓冲里。
class _Utf8Buffer {
  constructor(capacity) {
    this.buf = new Uint8Array(Math.max(1024, capacity));
    this.size = 0;
  }

  write(s, from = 0, to = s.length) {
    const need = this.size + 3 * (to - from);
    if (need > this.buf.length) {
      const grown = new Uint8Array(Math.max(need, 2 * this.buf.length));
      grown.set(this.buf.subarray(0, this.size));
      this.buf = grown;
    }
    this.size = _encodeUtf8Into(s, this.buf, this.size, from, to);
  }

  bytes() {
    return this.buf.subarray(0, this.size);
  }
}

class Serializer {
  static serializeGraph(data) {
    return JSON.stringify(data);
  }

  // 与 serializeGraph(doc) 一字不差的全文，但节点与连线的列表一块一块地写（每块是一段记录的
  // JSON.stringify，去掉方括号），一边写一边编成 UTF-8；用时超过 SERIALIZE_SLICE_MS 就让出主线程
  // （pause()，缺省让到下一个任务）再接着写。解析为 {text, bytes}。列表以外的键在第一次让出之前
  // 就写好；列表里的记录在让出期间不能被改（composeDocument 收的是 getFullState 新建的副本，
  // 正是如此），它们的 toJSON（若有）不看键名。
  static async serializeGraphInSlices(doc, pause = _yieldTask) {
    const out = new _Utf8Buffer(Serializer._lastBytes + (Serializer._lastBytes >> 3) + 4096);
    // 全文由各段连成；不读它（文件模式只用字节）时引擎不必把它拼成一整块
    let text = '';
    const put = (piece) => {
      text += piece;
      out.write(piece);
    };
    // 先按键的次序记下整体的骨架：大列表留位置，其余键当场写好
    const plan = [];
    let first = true;
    for (const key of Object.keys(doc)) {
      const v = doc[key];
      const big = (key === 'nodes' || key === 'connections') && Array.isArray(v);
      const value = big ? null : JSON.stringify(v);
      if (value === undefined) continue;
      plan.push([(first ? '{' : ',') + JSON.stringify(key) + ':', big ? v : null, value]);
      first = false;
    }
    let start = performance.now();
    let step = 16;
    for (const [head, list, value] of plan) {
      if (list === null) {
        put(head + value);
        continue;
      }
      put(head + '[');
      for (let i = 0; i < list.length; ) {
        const end = Math.min(list.length, i + step);
        const began = performance.now();
        const piece = JSON.stringify(list.slice(i, end));
        if (i > 0) put(',');
        text += piece.slice(1, -1);
        out.write(piece, 1, piece.length - 1);
        i = end;
        const now = performance.now();
        // 不到一个时钟刻度的块加倍，占去四分之一片以上的减半
        if (now - began < 1) step = Math.min(2 * step, SERIALIZE_MAX_STEP);
        else if (now - began > SERIALIZE_SLICE_MS / 4) step = Math.max(step >> 1, 1);
        if (now - start > SERIALIZE_SLICE_MS) {
          await pause();
          start = performance.now();
        }
      }
      put(']');
    }
    put(first ? '{}' : '}');
    Serializer._lastBytes = out.size;
    return { text, bytes: out.bytes() };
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

  // 解析出来的值不是一份存档文档时说明原因，是的话为 null：要是对象、有节点列表、
  // 连线（有的话）是列表，嵌套不超过 DOCUMENT_MAX_DEPTH 层。
  static documentProblem(raw) {
    if (!_isObj(raw)) return '存档不是 JSON 对象';
    if (!Array.isArray(raw.nodes)) return '存档没有节点列表';
    if (_present(raw.connections) && !Array.isArray(raw.connections)) return '存档的连线不是列表';
    if (_nestsDeeperThan(raw, DOCUMENT_MAX_DEPTH)) return '存档嵌套过深';
    return null;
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

// 上一次分片写出的字节数：下一次的缓冲照它先留够，免得一路翻倍复制
Serializer._lastBytes = 0;

// 应用层：主窗口的应用控制器 AppController（界面进入应用的唯一入口）与它的各部分：
//   - 位图缓存与渲染管线（RenderPipeline，混入控制器原型）；
//   - 视图状态 ViewState、设置表 SETTINGS_SCHEMA 与设置门面；
//   - 控制器本身：固定的启动顺序、图改动订阅、撤销与重做、保存链（同一时刻只有一次整份保存）、
//     自动保存、崩溃恢复、应用设置文件与密封凭据、关窗偏好的下发；
//   - 画布交互 InteractionHandler（控制器私有）与编辑操作：视图与选择、节点编辑、查询与移动目标、
//     待放节点与连线编辑、画布动作的分派（各自一节，混入控制器原型）。
// 依赖 kestova-core.js（日志、存储、预写日志、图仓库）与 kestova-layout.js（布局引擎、整理命令）。
'use strict';

// ---------------------------------------------------------------------------
// 位图缓存：相对路径 → 解码好的位图，最近最少使用的先淘汰；最多两个同时解码，
// 启动闸门打开之前请求只排队（首帧不被解码拖慢），渲染器先画占位框。
// ---------------------------------------------------------------------------

const IMAGE_DECODE_CONCURRENCY = 2;
const IMAGE_DECODE_GATE_TIMEOUT = 1500;
const IMAGE_CACHE_MAX = 100;

class ImageCache {
  // loader(relPath) → Promise<位图或 null>；onReady(relPath) 在每次解码结束（成功或失败）后调用。
  constructor({ loader, onReady, max = IMAGE_CACHE_MAX, concurrency = IMAGE_DECODE_CONCURRENCY } = {}) {
    this.max = Number.isInteger(max) && max > 0 ? max : IMAGE_CACHE_MAX;
    this._loader = typeof loader === 'function' ? loader : async () => null;
    this._onReady = typeof onReady === 'function' ? onReady : null;
    this._bitmaps = new Map();
    this._loading = new Set();
    this._failed = new Set();
    this._concurrency = Math.max(1, Math.floor(Number(concurrency) || 1));
    this._running = 0;
    this._queue = [];
    this._gateOpen = false;
    // clear() 之后才结束的解码属于旧内容（例如重新压缩之前的文件），结果丢弃
    this._generation = 0;
  }

  get(relPath) {
    const bmp = this._bitmaps.get(relPath);
    if (bmp === undefined) return null;
    this._bitmaps.delete(relPath);
    this._bitmaps.set(relPath, bmp);
    return bmp;
  }

  isLoading(relPath) {
    return this._loading.has(relPath);
  }

  hasFailed(relPath) {
    return this._failed.has(relPath);
  }

  request(relPath) {
    if (!relPath || this._bitmaps.has(relPath) || this._loading.has(relPath) || this._failed.has(relPath)) return;
    this._loading.add(relPath);
    this._queue.push(relPath);
    this._pump();
  }

  openBootGate() {
    this._gateOpen = true;
    this._pump();
  }

  clear() {
    this._bitmaps.clear();
    this._loading.clear();
    this._failed.clear();
    this._queue.length = 0;
    this._generation++;
  }

  _pump() {
    while (this._gateOpen && this._running < this._concurrency && this._queue.length > 0) {
      const relPath = this._queue.shift();
      if (!this._loading.has(relPath)) continue;
      this._running++;
      this._decode(relPath);
    }
  }

  async _decode(relPath) {
    const generation = this._generation;
    let bmp = null;
    try {
      bmp = await this._loader(relPath);
    } catch (_) {
      bmp = null;
    }
    this._running--;
    if (generation === this._generation) {
      if (bmp) {
        this._bitmaps.set(relPath, bmp);
        if (this._bitmaps.size > this.max) this._bitmaps.delete(this._bitmaps.keys().next().value);
      } else {
        this._failed.add(relPath);
      }
      this._loading.delete(relPath);
      if (this._onReady) {
        try {
          this._onReady(relPath);
        } catch (err) {
          _coreLog('error', '[图片] 位图就绪回调异常:', err);
        }
      }
    }
    this._pump();
  }
}

// 按扩展名取解码用的类型：jpg/jpeg → image/jpeg；png、gif、webp、bmp → image/<扩展名>。
function imageMimeOf(name) {
  const m = /\.([a-z0-9]+)$/i.exec(String(name ?? ''));
  const ext = m ? m[1].toLowerCase() : '';
  if (ext === 'jpg' || ext === 'jpeg') return 'image/jpeg';
  if (['png', 'gif', 'webp', 'bmp'].includes(ext)) return 'image/' + ext;
  return 'application/octet-stream';
}

async function decodeImageBase64(b64, mime) {
  const bin = atob(String(b64));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return createImageBitmap(new Blob([bytes], { type: mime }));
}

// ---------------------------------------------------------------------------
// 渲染管线：只有 requestRender 会重画主画布；两次显示帧之间的请求合成一帧。
// 完整帧推进尺寸动画、按当前状态建渲染数据、裁到视口；只续光环过渡的帧重用上一帧的数据。
// ---------------------------------------------------------------------------

// 视口裁剪用的可见世界矩形；画布没有尺寸或缩放不大于 0 时为 null（不裁剪）。
function visibleWorldRect(view, width, height) {
  const scale = view ? view.scale : 0;
  if (!(width > 0 && height > 0 && scale > 0 && Number.isFinite(scale))) return null;
  return {
    left: -view.offsetX / scale,
    right: (width - view.offsetX) / scale,
    top: -view.offsetY / scale,
    bottom: (height - view.offsetY) / scale,
  };
}

// 节点四周的裁剪余量：半边长 max(2r, r + 48) 的方块盖住最外层的环；链接胶囊与合并卫星
// 伸得更远（约 2.9r、2.2r），有它们的节点按它们的外缘算，免得在视口边上被切掉。
function nodeCullMargin(node) {
  const rect = node.imagePath ? getImageNodeRect(node) : null;
  const r = rect ? Math.max(rect.w, rect.h) / 2 : node.radius > 0 ? node.radius : 0;
  let m = r > 48 ? 2 * r : r + 48;
  if (node.link) m = Math.max(m, (LINK_CAPSULE_INNER + LINK_CAPSULE_BREAK + LINK_CAPSULE_LEN) * r + Math.max(LINK_CAPSULE_HALF_W * r, 2.5) + HALO_WIDTH_MAX);
  if (node.mergedData) m = Math.max(m, (MERGE_SATELLITE_DIST + MERGE_SATELLITE_R_RATIO) * r + 1);
  return m;
}

function nodeSurvivesCull(node, x, y, rect) {
  if (!rect) return true;
  const m = nodeCullMargin(node);
  return x + m >= rect.left && x - m <= rect.right && y + m >= rect.top && y - m <= rect.bottom;
}

// 连线按两端的包围盒判断，斜穿视口的长线两端都在外面也照画。
function connectionSurvivesCull(ax, ay, bx, by, rect) {
  if (!rect) return true;
  if ((ax < rect.left && bx < rect.left) || (ax > rect.right && bx > rect.right)) return false;
  return !((ay < rect.top && by < rect.top) || (ay > rect.bottom && by > rect.bottom));
}

function _onlyMovesView(changes) {
  if (!_isObj(changes)) return false;
  const keys = Object.keys(changes);
  return keys.length > 0 && keys.every((k) => VIEW_FIELDS_KEEPING_LAYER.has(k));
}

const RENDER_COLOR_DEFAULTS = Object.freeze({
  backgroundColor: '#424242',
  nodeColor: '#FF7EAA',
  connectionColor: '#ffffff',
  selectionColor: '#079AED',
  fontColor: '#ffffff',
  connectedLineColor: '#FFFFFF',
  connectedNodeOutlineColor: '#888888',
  lastSelectedColor: '#FF8C00',
});

// 集合、映射只看接口（视图状态可能来自别处构造的 Set / Map）。
const _asSet = (v) => (v && typeof v.has === 'function' ? v : new Set(Array.isArray(v) ? v : []));

// 只改这些视图字段的请求不动连线层（连线项、颜色、背景设置都不读它们）：平移、缩放、悬停与框选。
const VIEW_FIELDS_KEEPING_LAYER = new Set(['offsetX', 'offsetY', 'scale', 'hoveredNodeId', 'hoveredConnectionId',
  'selectionBox', 'isSelecting']);

const LAYER_SETTLE_MS = 300;

const RenderPipeline = {
  _initRenderPipeline() {
    this._renderScheduled = false;
    this._layerSettleTimer = null;
    this._ringOnlyFrame = false;
    this._lastRenderData = null;
    // 画面的版本：requestRender 除了只改平移、缩放、悬停与框选的请求，都换一个版本；
    // 渲染器只在版本相同时重用上一帧画好的底色、背景与连线（连线层）
    this._sceneRevision = 0;
    this._sceneChanged = true;
  },

  _defaultSizeConfig() {
    return { autoSizeEnabled: false, sizeMultiplier: 5, maxRadius: 150, animationSpeed: 0.1, nodeSize: 80 };
  },

  // 把控制器的尺寸设置推给图仓库（节点颜色取自视图）。
  _syncSizeConfigToGraph() {
    if (!this.graphStore) return;
    const d = this._defaultSizeConfig();
    const pick = (v, dflt) => (typeof v === 'number' && Number.isFinite(v) ? v : dflt);
    const config = {
      autoSizeEnabled: typeof this.autoSizeEnabled === 'boolean' ? this.autoSizeEnabled : d.autoSizeEnabled,
      sizeMultiplier: pick(this.sizeMultiplier, d.sizeMultiplier),
      maxRadius: pick(this.maxRadius, d.maxRadius),
      animationSpeed: pick(this.animationSpeed, d.animationSpeed),
      nodeSize: pick(this.nodeSize, d.nodeSize),
    };
    const nodeColor = this.viewState && this.viewState.nodeColor;
    if (typeof nodeColor === 'string' && nodeColor !== '') config.nodeColor = nodeColor;
    this.graphStore.setSizeConfig(config);
  },

  resizeViewport(width, height) {
    if (this.renderer) this.renderer.resize(width, height);
    this.requestRender();
  },

  // 可以调用任意多次：已排了帧就只把它升级为完整帧。viewChanges 是视图变化时改了的视图字段
  // （applyViewState 传来）；只改平移、缩放、悬停、框选的请求留着连线层，别的请求都让它重画。
  requestRender(viewChanges) {
    if (!_onlyMovesView(viewChanges)) this._sceneChanged = true;
    this._scheduleFrame();
  },

  _scheduleFrame() {
    if (this._renderScheduled) {
      this._ringOnlyFrame = false;
      return;
    }
    this._renderScheduled = true;
    const schedule = typeof requestAnimationFrame === 'function'
      ? requestAnimationFrame
      : (fn) => setTimeout(() => fn(Date.now()), 16);
    schedule(() => this._renderFrame());
  },

  _renderFrame() {
    this._renderScheduled = false;
    const ringOnly = this._ringOnlyFrame;
    this._ringOnlyFrame = false;
    let data = ringOnly ? this._lastRenderData : null;
    let radiiMoving = false;
    if (!data) {
      radiiMoving = this.graphStore ? this.graphStore.tickAnimation() === true : false;
      data = this._buildRenderData();
      if (this._sceneChanged) this._sceneRevision++;
      this._sceneChanged = false;
      data.sceneRevision = this._sceneRevision;
      this._lastRenderData = data;
    }
    const view = this._renderView();
    try {
      this.renderer.render(data, view);
      this.renderer.renderSelection((this.viewState && this.viewState.selectionBox) || null, view);
    } catch (err) {
      _coreLog('error', '[渲染] 绘制失败:', err);
    }
    if (radiiMoving) {
      // 自动尺寸的半径还在朝目标走：下一帧要重建数据（半径只关节点的事，连线层留着）
      this._scheduleFrame();
    } else if (this.renderer.isAnimating()) {
      this._ringOnlyFrame = true;
      this._scheduleFrame();
    }
    this._armLayerSettle();
  },

  // 连线层挪过（平移中补画了边条）的画面与整张重画的只在抗锯齿的边上有细微差别：视图停下
  // LAYER_SETTLE_MS 之后整张重画一次，停着的画面就与整张重画的一样。每一帧都重新计时。
  _armLayerSettle() {
    if (this._layerSettleTimer) clearTimeout(this._layerSettleTimer);
    this._layerSettleTimer = null;
    const r = this.renderer;
    if (!r || typeof r.connectionLayerPatched !== 'function' || !r.connectionLayerPatched()) return;
    this._layerSettleTimer = setTimeout(() => {
      this._layerSettleTimer = null;
      r.repaintConnectionLayer();
      this._scheduleFrame();
    }, LAYER_SETTLE_MS);
  },

  _renderView() {
    const vs = this.viewState || {};
    return {
      scale: typeof vs.scale === 'number' && vs.scale > 0 ? vs.scale : 1,
      offsetX: Number.isFinite(vs.offsetX) ? vs.offsetX : 0,
      offsetY: Number.isFinite(vs.offsetY) ? vs.offsetY : 0,
    };
  },

  _buildRenderData() {
    const store = this.graphStore;
    const vs = this.viewState || {};
    const view = this._renderView();
    const canvas = this.renderer && this.renderer.canvas;
    const cull = visibleWorldRect(view, canvas ? canvas.width : 0, canvas ? canvas.height : 0);
    const selectedIds = _asSet(vs.selectedNodeIds);
    const selectedKeys = _asSet(vs.selectedConnectionKeys);
    const hoveredId = vs.hoveredNodeId ?? null;
    const lastSelectedId = this.lastSelectedNodeId ?? null;
    const nameHighlights = this.nameHighlights && typeof this.nameHighlights.get === 'function' ? this.nameHighlights : new Map();
    const noteHighlights = _asSet(this.noteHighlights);
    const aiIds = _asSet(this._aiHighlightIds);
    const pulseId = this._pulseHighlightId ?? null;
    const pulsePhase = Number(this._pulseHighlightPhase) || 0;
    const extraEdgeKeys = _asSet(this._layoutExtraEdgeKeys);

    // 1. 快速记录槽位：id → 槽号 1..4
    const slotOf = new Map();
    store.quickCaptureSlots.forEach((id, i) => {
      if (id !== null && id !== undefined) slotOf.set(id, i + 1);
    });

    // 2. 选中节点的邻居与连到它们的连线（分隔线不算）
    const connectedNodes = new Set();
    const connectedKeys = new Set();
    if (selectedIds.size > 0) {
      for (const c of store.connections) {
        if (c.separator) continue;
        const fs = selectedIds.has(c.from.id);
        const ts = selectedIds.has(c.to.id);
        if (!fs && !ts) continue;
        connectedKeys.add(connectionKeyOf(c.from.id, c.to.id));
        if (!fs) connectedNodes.add(c.from.id);
        if (!ts) connectedNodes.add(c.to.id);
      }
    }

    // 3. 临时展开：成员画在 M + (dx, dy)，内部连线跟着成员走，成员–X 代替 M–X
    const extraMembers = [];
    const extraConnections = [];
    const hiddenConnections = new Set();
    for (const mid of _asSet(this._tempUnmergedNodes)) {
      const M = store.getNode(mid);
      if (!M || !M.mergedData || _present(M.mergedInto)) continue;
      const places = new Map();
      for (const m of M.mergedData.members) {
        const node = store.getNode(m.id);
        if (node && !places.has(m.id)) places.set(m.id, { node, x: M.x + m.dx, y: M.y + m.dy });
      }
      const endOf = (id) => {
        const p = places.get(id);
        if (p) return { id, x: p.x, y: p.y };
        const n = store.getNode(id);
        return n && !_present(n.mergedInto) ? { id, x: n.x, y: n.y } : null;
      };
      for (const p of places.values()) extraMembers.push(p);
      for (const c of M.mergedData.internalConnections) {
        const a = endOf(c.from);
        const b = endOf(c.to);
        if (a && b) extraConnections.push({ from: a, to: b, separator: Boolean(c.separator) });
      }
      for (const l of M.mergedData.externalLinks) {
        const p = places.get(l.memberId);
        const mx = p ? store.findConnectionByPair(M.id, l.externalId) : null;
        if (!mx) continue;
        hiddenConnections.add(mx);
        const X = mx.from === M ? mx.to : mx.from;
        extraConnections.push({
          from: { id: l.memberId, x: p.x, y: p.y },
          to: { id: X.id, x: X.x, y: X.y },
          separator: Boolean(l.connection && l.connection.separator),
        });
      }
    }

    // 4–5. 节点项：可见节点（隐藏成员除外）裁剪后按仓库顺序，再加展开的成员
    const cache = this.imageCache || null;
    const anySelected = selectedIds.size > 0;
    // 节点项按节点对象重用（每帧几千上万个三十来字段的对象，重新分配比逐字段改写贵得多）；
    // 渲染器只在帧内读它们，上一帧的数据只留给只续光环过渡的帧。
    const items = this._renderItems instanceof WeakMap ? this._renderItems : (this._renderItems = new WeakMap());
    const usedThisFrame = new Set();
    const itemOf = (n, x, y, member) => {
      const id = n.id;
      const selected = anySelected && selectedIds.has(id);
      let bitmap = null;
      let failed = false;
      if (n.imagePath && n.imageVisible !== false) {
        if (cache) {
          bitmap = cache.get(n.imagePath);
          failed = !bitmap && cache.hasFailed(n.imagePath);
          if (!bitmap && !failed) cache.request(n.imagePath);
        }
      }
      let item = items.get(n);
      if (!item || (member && usedThisFrame.has(item))) {
        item = {};
        items.set(n, item);
      }
      if (member) usedThisFrame.add(item);
      item.id = id;
      item.x = x;
      item.y = y;
      item.radius = n.radius;
      item.color = n.color;
      item.text = n.text;
      item.link = n.link || null;
      item.quickCaptureSlot = slotOf.size > 0 ? slotOf.get(id) ?? null : null;
      item.pinned = n.pinned === true;
      item.imagePath = n.imagePath || null;
      item.imageOriginalPath = n.imageOriginalPath || null;
      item.imageAspect = n.imageAspect ?? null;
      item.imageVisible = n.imageVisible !== false;
      item.imageBitmap = bitmap;
      item.imageFailed = failed;
      item.mergedData = n.mergedData || null;
      item.coreLevel = n.coreLevel ?? null;
      item.hasNote = typeof n.note === 'string' && n.note !== '' && n.note.trim() !== '';
      item.originalColor = n.originalColor ?? null;
      item.selected = selected;
      item.hovered = hoveredId !== null && hoveredId === id;
      item.isLastSelected = lastSelectedId !== null && lastSelectedId === id;
      item.highlightName = nameHighlights.size > 0 ? nameHighlights.get(id) || null : null;
      item.highlightNote = noteHighlights.size > 0 && noteHighlights.has(id);
      item.connected = !selected && connectedNodes.size > 0 && connectedNodes.has(id);
      item.aiHighlight = aiIds.size > 0 && aiIds.has(id);
      item.pulseHighlight = pulseId !== null && pulseId === id ? pulsePhase : 0;
      item._tempUnmerged = member;
      item._tempUnmergedDim = member;
      return item;
    };
    const nodes = [];
    for (const n of store.nodes) {
      if (_present(n.mergedInto)) continue;
      if (!nodeSurvivesCull(n, n.x, n.y, cull)) continue;
      nodes.push(itemOf(n, n.x, n.y, false));
    }
    for (const p of extraMembers) {
      if (!nodeSurvivesCull(p.node, p.x, p.y, cull)) continue;
      nodes.push(itemOf(p.node, p.x, p.y, true));
    }

    // 6. 连线项
    const keyed = selectedKeys.size > 0 || connectedKeys.size > 0 || extraEdgeKeys.size > 0;
    const connections = [];
    for (const c of store.connections) {
      if (hiddenConnections.size > 0 && hiddenConnections.has(c)) continue;
      const a = c.from;
      const b = c.to;
      if (!connectionSurvivesCull(a.x, a.y, b.x, b.y, cull)) continue;
      const key = keyed ? connectionKeyOf(a.id, b.id) : null;
      // 端点直接用仓库里的节点（有 id、x、y，渲染器只读）；连线项也按连线对象重用
      let item = items.get(c);
      if (!item) {
        item = {};
        items.set(c, item);
      }
      item.from = a;
      item.to = b;
      item.selected = keyed && selectedKeys.has(key);
      item.connected = keyed && connectedKeys.has(key);
      item.separator = Boolean(c.separator);
      item.extraEdge = keyed && extraEdgeKeys.has(key);
      connections.push(item);
    }
    for (const c of extraConnections) {
      if (!connectionSurvivesCull(c.from.x, c.from.y, c.to.x, c.to.y, cull)) continue;
      connections.push({ ...c, selected: false, connected: false, extraEdge: false });
    }

    // 7. 整帧字段
    const colors = {};
    for (const k of Object.keys(RENDER_COLOR_DEFAULTS)) {
      colors[k] = typeof vs[k] === 'string' && vs[k] !== '' ? vs[k] : RENDER_COLOR_DEFAULTS[k];
    }
    const data = {
      nodes,
      connections,
      colors,
      fontSize: typeof vs.fontSize === 'number' && vs.fontSize > 0 ? vs.fontSize : 14,
      nameDisplayChars: typeof vs.nameDisplayChars === 'number' && vs.nameDisplayChars > 0 ? vs.nameDisplayChars : 0,
      background: { type: this.backgroundType ?? 'grid', showCoord: this.showCoordinateSystem === true },
      noteHalo: this.showNoteHalo !== false,
      nodeStyle: this.nodeStyle,
    };

    // 8. 连线模式的临时连线与待放节点
    if (this.connectingMode && _present(this.connectingStartId)) {
      const start = store.getNode(this.connectingStartId);
      if (start) {
        const to = this._connectTempTo && Number.isFinite(this._connectTempTo.x) && Number.isFinite(this._connectTempTo.y)
          ? { x: this._connectTempTo.x, y: this._connectTempTo.y }
          : { x: start.x, y: start.y };
        data.tempConnection = { from: { x: start.x, y: start.y }, to };
      }
    }
    const pending = this._pendingNode;
    if (pending && Number.isFinite(pending.x) && Number.isFinite(pending.y)) {
      const d = pending.data || {};
      const size = store.sizeConfig && Number.isFinite(store.sizeConfig.nodeSize) ? store.sizeConfig.nodeSize : 80;
      data.pendingNode = {
        x: pending.x,
        y: pending.y,
        radius: size / 2,
        color: (store.sizeConfig && store.sizeConfig.nodeColor) || DEFAULT_NODE_COLOR,
        text: typeof d.text === 'string' ? d.text : '',
        imageAspect: normalizeImageAspect(d.imageAspect),
      };
    }
    return data;
  },

  // ----- 图片：位图缓存的加载器与就绪回调

  _createImageCache() {
    return new ImageCache({
      loader: (relPath) => this._loadImageBitmap(relPath),
      onReady: () => this._onImageBitmapReady(),
    });
  },

  async _resolveImageRoot() {
    if (this._imageRoot) return this._imageRoot;
    try {
      const root = await FileBackend._invoke('zq_image_dir');
      if (typeof root === 'string' && root !== '') this._imageRoot = root;
    } catch (err) {
      _coreLog('warn', '[图片] 解析图片根目录失败:', err);
    }
    return this._imageRoot || null;
  },

  // 读图片根目录下的相对路径并解码；任何失败都答 null（缓存把它记为失败）。
  async _loadImageBitmap(relPath) {
    try {
      const root = await this._resolveImageRoot();
      if (!root) return null;
      const path = root.replace(/\/+$/, '') + '/' + String(relPath).replace(/\\/g, '/');
      const b64 = await FileBackend._invoke('zq_read_image', { path });
      if (typeof b64 !== 'string' || b64 === '') return null;
      return await decodeImageBase64(b64, imageMimeOf(relPath));
    } catch (err) {
      _coreLog('warn', '[图片] 读取失败:', relPath, err);
      return null;
    }
  },

  _onImageBitmapReady() {
    this._syncImageAspects();
    // 位图只画在节点上：连线层留着（补上宽高比改了图仓库的话，它的变化另会请求）
    this._scheduleFrame();
    if (this.uiEvents && typeof this.uiEvents.emit === 'function') this.uiEvents.emit('image:ready');
  },

  // 位图到了而宽高比还没有的图片节点补上宽高比（一个批次；补上后不再动）。
  _syncImageAspects() {
    const store = this.graphStore;
    const cache = this.imageCache;
    if (!store || !cache) return;
    const todo = [];
    for (const n of store.nodes) {
      if (!n.imagePath || normalizeImageAspect(n.imageAspect) !== null) continue;
      const bmp = cache.get(n.imagePath);
      if (bmp && bmp.width > 0 && bmp.height > 0) todo.push([n, bmp.width / bmp.height]);
    }
    if (todo.length === 0) return;
    store.beginBatch();
    for (const [n, aspect] of todo) {
      store.setImagePaths(n.id, { imagePath: n.imagePath, imageOriginalPath: n.imageOriginalPath, imageAspect: aspect });
    }
    store.endBatch();
  },
};

// ===========================================================================
// 应用层：版本、视图状态与设置表
// ===========================================================================

// 程序版本的缓存：第一次问到后端就记下；问不到时保持"未知"，从不编造一个版本。
let APP_VERSION = '未知';

// 画布的视图数据：由界面创建并持有（bindViewState 交给控制器），控制器只经 updateView 改它。
class ViewState {
  constructor() {
    this.scale = 1;
    this.offsetX = 0;
    this.offsetY = 0;
    this.zoomCenterMode = 'center';
    this.selectedNodeIds = new Set();
    this.selectedConnectionKeys = new Set();
    this.activeNodeId = null;
    this.hoverDelayMs = 500;
    this.selectionBox = null;
    this.isSelecting = false;
    this.hoveredNodeId = null;
    this.hoveredConnectionId = null;
    this.backgroundColor = RENDER_COLOR_DEFAULTS.backgroundColor;
    this.nodeColor = RENDER_COLOR_DEFAULTS.nodeColor;
    this.connectionColor = RENDER_COLOR_DEFAULTS.connectionColor;
    this.selectionColor = RENDER_COLOR_DEFAULTS.selectionColor;
    this.fontColor = RENDER_COLOR_DEFAULTS.fontColor;
    this.fontSize = 14;
    this.nameDisplayChars = 0;
    this.connectedLineColor = RENDER_COLOR_DEFAULTS.connectedLineColor;
    this.connectedNodeOutlineColor = RENDER_COLOR_DEFAULTS.connectedNodeOutlineColor;
    this.lastSelectedColor = RENDER_COLOR_DEFAULTS.lastSelectedColor;
    this.layoutAttractScale = 0.1;
    this.layoutMode = 'force';
    this.layoutCompactness = 0.7;
    this.columnSpacing = 100;
    this.columnMaxPerColumn = 10;
    this.rowSpacing = 100;
    this.rowMaxPerRow = 10;
  }
}

// 图片压缩档：拖入 / 截屏进画布的图片按设置 imageLevel 的档压缩。
const IMAGE_LEVELS = Object.freeze([
  Object.freeze({ id: 'small', label: '省空间（512px）', maxSide: 512, quality: 0.75, hint: '体积最小；含文字的截图会糊' }),
  Object.freeze({ id: 'normal', label: '标准（768px）', maxSide: 768, quality: 0.80, hint: '日常够用；小字仍偏糊' }),
  Object.freeze({ id: 'sharp', label: '清晰（1024px）', maxSide: 1024, quality: 0.85, hint: '小字可辨；体积约 2 倍' }),
  Object.freeze({ id: 'hd', label: '高清（1536px）', maxSide: 1536, quality: 0.88, hint: '默认：教程 / 表格截图的文字清晰' }),
  Object.freeze({ id: 'max', label: '原始（2048px）', maxSide: 2048, quality: 0.90, hint: '接近原图；体积最大' }),
]);
const IMAGE_LEVEL_DEFAULT = 'hd';
const _imageLevelIds = () => IMAGE_LEVELS.map((l) => l.id);

// 设置面板由这张表驱动：加一项设置就是加一行（取值 get 与生效 apply）；面板只遍历它。
// apply 是设置生效的唯一途径（存到控制器并持久化）。
const SETTINGS_SCHEMA = Object.freeze([
  {
    id: 'saves',
    label: '存储',
    sections: [
      { title: '存档管理', custom: 'saves', items: [] },
      { title: '数据位置', custom: 'saveDir', tail: 'shotDir', items: [] },
      {
        title: '导入与导出',
        tail: 'importExport',
        items: [{
          key: 'defaultExportDir', label: '默认导出路径', type: 'path', default: '',
          hint: '留空 = 导出时弹出另存为对话框（记忆上次导出目录）；填写后导出直接写入该目录、不再弹窗，重名自动加序号',
          get: (app) => app.getDefaultExportDir(), apply: (app, v) => app.setDefaultExportDir(v),
        }],
      },
      {
        title: '备份',
        tail: 'backupPaths',
        items: [{
          key: 'backupSizeThreshold', label: '备份比对阈值', type: 'number', min: 0, max: 100, step: 1, default: 10,
          hint: '数据安全措施，当前存档大于此值（KB）时，启动软件会进行一次存档对比，防止因意外造成的数据丢失',
          get: (app) => app.backupSizeThreshold, apply: (app, v) => app.setBackupSizeThreshold(v),
        }],
      },
      { title: '维护', custom: 'imageCleanup', items: [] },
      { title: '诊断', custom: 'diagnostics', items: [] },
    ],
  },
  {
    id: 'view',
    label: '视图',
    sections: [
      {
        title: '画布',
        tail: 'imageRecompress',
        items: [
          {
            key: 'zoomCenter', label: '缩放中心', type: 'select', default: 'center', hint: '滚轮缩放时的锚点',
            options: [{ value: 'center', label: '视口中心' }, { value: 'mouse', label: '鼠标指针' }],
            get: (app) => app.zoomCenterMode, apply: (app, v) => app.setZoomCenterMode(v),
          },
          {
            key: 'maxZoomScale', label: '最大缩放倍率', type: 'number', min: 3.0, max: 12.0, step: 1.0, default: 3.0,
            hint: '300% ~ 1200%（滚轮向上最多放大的倍率）',
            get: (app) => app.maxZoomScale, apply: (app, v) => app.setMaxZoomScale(v),
          },
          {
            key: 'minZoomScale', label: '最小缩放倍率', type: 'number', min: 0.02, max: 0.1, step: 0.01, default: 0.1,
            hint: '2% ~ 10%（值越小，能看到越大的范围）',
            get: (app) => app.minZoomScale, apply: (app, v) => app.setMinZoomScale(v),
          },
          {
            key: 'imageLevel', label: '图片压缩', type: 'select', default: IMAGE_LEVEL_DEFAULT,
            options: IMAGE_LEVELS.map((l) => ({ value: l.id, label: l.label })),
            hint: '拖入 / 截屏进画布的图片按此档压缩；改档只影响新图，已入库的图用下方按钮重新压缩',
            get: (app) => app.imageLevel, apply: (app, v) => app.setImageLevel(v),
          },
        ],
      },
      {
        title: '界面',
        items: [{
          key: 'showHint', label: '显示操作提示', type: 'toggle', default: true, hint: '顶部栏中部的操作提示文字',
          get: (app) => app.showHint, apply: (app, v) => app.setTopbarDisplay({ showHint: v }),
        }],
      },
    ],
  },
  {
    id: 'system',
    label: '系统',
    sections: [
      {
        title: '编辑与历史',
        items: [{
          key: 'historyLimit', label: '撤销次数上限', type: 'number', min: 3, max: 128, step: 1, default: 32,
          hint: '可撤销的最大操作次数（3~128）；调低会立即截断旧历史',
          get: (app) => app.historyManager.maxSteps, apply: (app, v) => app.setHistoryLimit(v),
        }],
      },
      {
        title: '通用',
        items: [
          {
            key: 'mouseScheme', label: '鼠标操作组', type: 'select', default: 'extended',
            options: [
              { value: 'extended', label: '默认（右键框选 · 右键开面板 · Ctrl+右键建节点/拉连线）' },
              { value: 'default', label: '扩展（左键框选 · 双击开面板 · 右键建节点/拉连线）' },
            ],
            hint: '默认组：① 双击弹出面板改为右键点击节点/连线；② 左键 / 中键框选统一改为右键拖拽框选（Shift 加选、Ctrl 反选）；' +
              '③ Ctrl+右键点空白新建节点、点节点拉出连线。扩展组 = 原来的左键那套（左键 / 中键框选、双击开面板、右键建节点）。' +
              '其余操作（左键平移/选中、中键菜单）两组一致',
            get: (app) => app.mouseScheme, apply: (app, v) => app.setMouseScheme(v),
          },
          {
            key: 'closeToTray', label: '关闭窗口时最小化到托盘', type: 'toggle', default: true,
            hint: '关闭主窗口时隐藏到系统托盘（只有托盘的「退出」菜单才真正退出）；关闭则关窗即退出应用',
            get: (app) => app.getCloseToTray(), apply: (app, v) => app.setCloseToTray(v),
          },
          {
            key: 'quickCaptureShowLogo', label: '快捷记录窗显示标识', type: 'toggle', default: true,
            hint: '用 Alt+M 呼出的快捷记录窗在右下角显示 Vorelin 标识',
            get: (app) => app.quickCaptureShowLogo, apply: (app, v) => app.setQuickCaptureShowLogo(v),
          },
          {
            key: 'autoStart', label: '开机自启动', type: 'toggle', default: true,
            hint: '开机后自动启动 Vorelin（写入当前用户的开机启动项，不需要管理员权限；关掉即删除）',
            get: (app) => app.getAutoStart(), apply: (app, v) => app.setAutoStart(v),
          },
        ],
      },
    ],
  },
  { id: 'translate', label: '翻译', custom: 'translate', items: [] },
  { id: 'ocr', label: 'OCR', custom: 'ocr', items: [] },
  { id: 'backend', label: '账户', custom: 'backend', items: [] },
  { id: 'components', label: '组件', custom: 'components', items: [] },
  {
    id: 'about',
    label: '关于',
    sections: [
      { title: '版本信息', custom: 'aboutInfo', tail: 'feedback', items: [] },
      {
        title: '更新',
        tail: 'updateCheck',
        items: [{
          key: 'autoUpdate', label: '自动检查更新', type: 'toggle', default: true,
          hint: '启动后会自动检查新版本，下载好后在下次启动时自动安装（不会打断你正在做的事）',
          get: (app) => app.getAutoUpdate(), apply: (app, v) => app.setAutoUpdate(v),
        }],
      },
    ],
  },
]);

// 一组里的全部设置项：组自己的，再按顺序接上各小节的。
function getGroupSettingItems(group) {
  if (!_isObj(group)) return [];
  const items = Array.isArray(group.items) ? group.items.slice() : [];
  for (const section of Array.isArray(group.sections) ? group.sections : []) {
    if (section && Array.isArray(section.items)) items.push(...section.items);
  }
  return items;
}

function _allSettingItems() {
  const items = [];
  for (const group of SETTINGS_SCHEMA) items.push(...getGroupSettingItems(group));
  return items;
}

// 可以当导出目录的写法：空（不固定目录），盘符加冒号加斜杠，两个反斜杠开头的网络路径，或以 "/" 开头。
// 不检查是否存在、能否写入：写不进去时导出退回另存为对话框。
function isValidExportDirPath(text) {
  const s = String(text ?? '').trim();
  if (s === '') return true;
  return /^[A-Za-z]:[\\/]/.test(s) || s.startsWith('\\\\') || s.startsWith('/');
}

// ---------------------------------------------------------------------------
// 应用设置里的凭据：只在 translateConfig 与 backendConfig 两棵子树里找，键名（不分大小写）恰好是
// 凭据字段名之一、值是非空文本的才算。写盘前拆出来密封进 secrets.json，设置文件里留空文本。
// ---------------------------------------------------------------------------

const CREDENTIAL_KEY = new RegExp(`^(?:${CREDENTIAL_FIELD_NAMES.join('|')})$`, 'i');
const SECRET_ROOTS = Object.freeze(['translateConfig', 'backendConfig']);
const _UNSAFE_SEGMENTS = new Set(['__proto__', 'prototype', 'constructor']);

// 上次同步时间：有限的正数取整，别的都是 0（从未同步）。
function _syncTime(v) {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0;
}

// JSON 深拷贝；拷不了（有环、BigInt）时为 undefined，绝不把原对象交出去让人就地改。
function _jsonCopy(value) {
  try {
    const text = JSON.stringify(value);
    return text === undefined ? undefined : JSON.parse(text);
  } catch (_) {
    return undefined;
  }
}

// 深度优先走两棵子树：凭据换成 ""（就地改的是调用方给的拷贝），返回 点分路径 → 值。
function splitAppSecrets(settings) {
  const map = {};
  const walk = (node, path) => {
    if (Array.isArray(node)) {
      node.forEach((v, i) => { if (v && typeof v === 'object') walk(v, `${path}.${i}`); });
      return;
    }
    for (const key of Object.keys(node)) {
      const v = node[key];
      const p = `${path}.${key}`;
      if (CREDENTIAL_KEY.test(key) && typeof v === 'string' && v !== '') {
        map[p] = v;
        node[key] = '';
      } else if (v && typeof v === 'object') {
        walk(v, p);
      }
    }
  };
  for (const root of SECRET_ROOTS) {
    if (settings && settings[root] && typeof settings[root] === 'object') walk(settings[root], root);
  }
  return map;
}

// 把 路径 → 值 写回去，沿路缺的对象补上（下一段全是数字时补数组）；返回写了几条。
// 只写进两棵凭据子树，路径里带原型相关名字的整条跳过。
function applyAppSecrets(settings, map) {
  if (!_isObj(settings) || !_isObj(map)) return 0;
  let written = 0;
  for (const path of Object.keys(map)) {
    const value = map[path];
    const parts = path.split('.');
    if (parts.length < 2 || !SECRET_ROOTS.includes(parts[0]) || typeof value !== 'string') continue;
    if (parts.some((p) => p === '' || _UNSAFE_SEGMENTS.has(p))) continue;
    let node = settings;
    let ok = true;
    for (let i = 0; i < parts.length - 1; i++) {
      const key = parts[i];
      let next = node[key];
      if (!next || typeof next !== 'object') {
        next = /^\d+$/.test(parts[i + 1]) ? [] : {};
        node[key] = next;
      }
      node = next;
      if (!node || typeof node !== 'object') {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    node[parts[parts.length - 1]] = value;
    written++;
  }
  return written;
}

// 内存里的配置还有没有凭据（不动原对象）。
function hasAppSecrets(settings) {
  const copy = _jsonCopy({ translateConfig: settings.translateConfig ?? null, backendConfig: settings.backendConfig ?? null });
  return copy !== undefined && Object.keys(splitAppSecrets(copy)).length > 0;
}

// 翻译配置里引擎 1（专用 API 引擎）的旧平铺字段。
const LEGACY_ENGINE_FLAT_FIELDS = Object.freeze(['endpoint', 'key', 'model', 'appid', 'appKey', 'apiKey', 'plan', 'region',
  'accessKeyId', 'secretAccessKey', 'accessKeySecret']);

// 读回的翻译配置：就地迁移到当前形状。localEnabled：本地离线引擎是否开着（这一版关着）。
function migrateTranslateConfig(cfg, localEnabled) {
  delete cfg.langSyncWithMain;
  const engines = cfg.engines;
  const e1 = engines[1];
  if (_isObj(e1)) {
    if (!e1.provider) e1.provider = 'openai-compatible';
    if (!_isObj(e1.providers)) e1.providers = {};
    for (const k of LEGACY_ENGINE_FLAT_FIELDS) delete e1[k];
  }
  for (const e of engines) {
    if (_isObj(e) && e.type === 'selfHosted' && e.label === 'Orbisk 翻译服务') e.label = 'Vorelin 翻译服务';
  }
  const active = Number.isInteger(cfg.activeIndex) ? engines[cfg.activeIndex] : undefined;
  if (!_isObj(active) || (!localEnabled && active.type === 'local')) cfg.activeIndex = 0;
  return cfg;
}

// ===========================================================================
// 应用控制器
// ===========================================================================

const AUTOSAVE_DELAY_MS = 3000;
// 窗口藏着、等不到第一帧时，启动恢复的整份保存最迟在报告就绪之后这么久开始
const STARTUP_SAVE_LATEST_MS = 1000;
const QUICK_CAPTURE_PUSH_DELAY_MS = 500;
const NETWORK_PREWARM_DELAY_MS = 2500;
const ENV_PROBE_DELAY_MS = 3000;
const AI_HIGHLIGHT_MS = 3000;

// 设置文件里各键应有的类型（null 也算对）；类型不对的键不收，算读坏了（appSettingsShape）。开关类的键
// （BOOL_SETTING_KEYS）按真假值读，什么类型都收。
const APP_SETTING_TYPES = Object.freeze({
  fontSize: 'number', autoSizeEnabled: 'boolean', nodeSize: 'number', connectionClickRange: 'number', zoomCenterMode: 'string',
  nameDisplayChars: 'number', isSidebarOpen: 'boolean', historyLimit: 'number', hoverDelayMs: 'number',
  defaultExportDir: 'string', maxZoomScale: 'number', minZoomScale: 'number', shortcuts: 'object', defaultColors: 'array',
  uiLayout: 'object', mouseScheme: 'string', backgroundType: 'string', imageLevel: 'string', nodeStyle: 'string',
  feedbackCount: 'number', feedbackAnchor: 'number', quickCaptureHistory: 'array', translateConfig: 'object',
  backendConfig: 'object', backupSizeThreshold: 'number', hoverNoteFontSize: 'number', noteEditorFontSize: 'number',
  secretsEnc: 'boolean', x11NoticeVersion: 'string',
});

// 设置文件的形状（readStoreDocument 的 shape）：要是对象；类型不对的键丢下。空白的存储为 null。
function appSettingsShape(v) {
  if (v === undefined) return { value: null, lost: false };
  if (!_isObj(v)) return { value: null, lost: true };
  const out = {};
  let lost = false;
  for (const [k, x] of Object.entries(v)) {
    const want = APP_SETTING_TYPES[k] || (VIEW_COLOR_KEYS.includes(k) ? 'string' : null);
    const ok = !want || x === null || (want === 'array' ? Array.isArray(x) : want === 'object' ? _isObj(x) : typeof x === want);
    if (ok) Object.defineProperty(out, k, { value: x, enumerable: true, writable: true, configurable: true });
    else lost = true;
  }
  return { value: out, lost };
}

const BOOL_SETTING_KEYS = Object.freeze(['showHint', 'closeToTray', 'closeToTrayAsked', 'autoStart', 'showCoordinateSystem',
  'showNoteHalo', 'quickCaptureShowLogo', 'autoUpdate', 'quickDeleteConnectionEnabled']);
const VIEW_COLOR_KEYS = Object.freeze(['fontColor', 'backgroundColor', 'nodeColor', 'connectionColor', 'selectionColor',
  'connectedLineColor', 'connectedNodeOutlineColor', 'lastSelectedColor']);
const VIEW_LAYOUT_KEYS = Object.freeze(['layoutAttractScale', 'layoutMode', 'layoutCompactness', 'columnSpacing',
  'columnMaxPerColumn', 'rowSpacing', 'rowMaxPerRow']);

const _clampTo = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);
const _finite = (v) => typeof v === 'number' && Number.isFinite(v);
// 输入框给的整数设置：取整后夹进范围；不是数时为 null（忽略这次输入）
const _integerIn = (value, lo, hi) => {
  const v = Math.trunc(Number(value));
  return Number.isFinite(v) ? _clampTo(v, lo, hi) : null;
};

class AppController {
  // canvas：图层画布 networkCanvas；selectionCanvas：选框叠层。
  constructor(canvas, selectionCanvas) {
    this.renderer = new CanvasRenderer(canvas, selectionCanvas);
    this.storageManager = new StorageManager();
    // 蓝图库由蓝图子系统提供；还没有时为 null
    this.blueprintStore = typeof BlueprintStore === 'function' ? new BlueprintStore(this.storageManager) : null;
    this._editBlueprintId = null;
    this._editDirty = false;
    this._draftDirty = false;
    this._draftTimer = null;
    this._editDraftPayload = null;
    this._editReturnSaveName = null;
    this._editReturnView = null;
    this.graphStore = new GraphStore(this._defaultSizeConfig());
    this.historyManager = new HistoryManager(32);
    this._selectionOrder = [];
    this.queryEngine = new QueryEngine();
    this.moveTargetManager = new MoveTargetManager(this.storageManager);
    this.viewState = null;
    this.layoutEngine = new LayoutEngine({ graphStore: this.graphStore, config: { attractScale: 0.1 } });
    this.uiEvents = new EventEmitter();
    this.aiEvents = new EventEmitter();
    // 鼠标键盘的交互处理由编辑交互子系统提供；还没有时原始输入什么也不做
    this.interaction = typeof InteractionHandler === 'function' ? new InteractionHandler(this) : null;
    this.autoSaveScheduler = new AutoSaveScheduler(() => this._doAutoSave(), AUTOSAVE_DELAY_MS);
    this._saveRunning = null;
    this._savePending = false;
    this._mainSaveTs = 0;
    this._envSnapshot = null;
    this._dpiWatchArmed = false;
    this.shortcutManager = new ShortcutManager();
    this._actionHandlers = {};
    this.ui = null;

    // 应用偏好（设置文件与存档里的键；视图里的颜色、字号等在 ViewState）
    this.autoSizeEnabled = false;
    this.nodeSize = 80;
    this.connectionClickRange = 8;
    this.zoomCenterMode = 'center';
    this.quickDeleteConnectionEnabled = false;
    this.showHint = true;
    this.defaultExportDir = '';
    this.maxZoomScale = 3.0;
    this.minZoomScale = 0.1;
    this.defaultColors = null;
    this.uiLayout = null;
    this.closeToTray = true;
    this.closeToTrayAsked = false;
    this.autoStart = true;
    this.mouseScheme = 'extended';
    this.backgroundType = 'grid';
    this.showCoordinateSystem = false;
    this.showNoteHalo = true;
    this.imageLevel = IMAGE_LEVEL_DEFAULT;
    this.nodeStyle = 'cres';
    this.quickCaptureShowLogo = true;
    this.autoUpdate = true;
    this.feedbackCount = 0;
    this.feedbackAnchor = 0;
    this.backupSizeThreshold = 10;
    this.hoverNoteFontSize = 12;
    this.noteEditorFontSize = 14;
    // 最近一次关掉"需要 X11 会话"横幅时的程序版本
    this.x11NoticeVersion = '';
    this._closePushPromise = Promise.resolve();

    this.translateConfig = null;
    this.backendConfig = null;
    this._loggingOut = false;
    this._translateItems = [];
    this._isTranslating = false;
    this._translateItemSeq = 0;
    this._translateHistory = [];
    this._translateHistorySeq = 0;
    this._translateHistoryLoaded = false;
    this._translateHistoryEarlier = null;
    this._ocrHistory = [];
    this._ocrHistorySeq = 0;
    this._ocrHistoryLoaded = false;
    this._imageRoot = null;
    this._isImportingImages = false;
    this.imageCache = this._createImageCache();
    this._noteWindowStates = {};
    this._noteCenterWidthRatio = 0.6667;
    this._suspendNoteState = false;
    this._noteSessionRecorded = new Set();
    this._quickCaptureUiState = { lastSlot: 0, lastTargetId: null };
    this._quickCaptureHistory = [];
    this._qcPushTimer = null;
    this._resetting = false;

    // 画布上的临时编辑状态（不进历史、日志与存档）
    this.connectingMode = false;
    this.connectingStartId = null;
    this._connectTempTo = null;
    this._clipboard = { nodes: [], connections: [] };
    this.dragState = { active: false, nodes: [], originalPositions: {}, centerX: 0, centerY: 0, startMouse: null, axisConstraint: null };
    this._ghostDrag = null;
    this._lastGPressAt = 0;
    this.transformState = {
      active: false, kind: null, nodes: [], originalPositions: {}, centerX: 0, centerY: 0, preSnapshot: null,
      startClientX: null, value: 1, clientX: 0, clientY: 0,
    };
    this.queryPanelVisible = false;
    this.queryNameResults = [];
    this.queryNoteResults = [];
    this.nameHighlights = new Map();
    this.noteHighlights = new Set();
    this.sizeMultiplier = 5;
    this.maxRadius = 150;
    this.animationSpeed = 0.1;
    this.edgeScrollEnabled = true;
    this.edgeScrollSpeed = 0.5;
    this.edgeScrollThreshold = 50;
    this.dragThreshold = 5;
    this.isSidebarOpen = true;
    this.editingNodeId = null;
    this.optionsNodeId = null;
    this.optionsConnectionId = null;
    this.lastSelectedNodeId = null;
    this._initializing = false;
    this._isAIOperating = false;
    this._aiHighlightIds = new Set();
    this._aiHighlightTimer = null;
    this._pulseHighlightId = null;
    this._pulseHighlightPhase = 0;
    this._pulseHighlightTimer = null;
    this._pendingNode = null;
    this._lastCreatedNodeId = null;
    this._tempUnmergedNodes = new Set();
    this.agent = null;

    // 持久化：预写日志，恢复完成前不做整份保存；设置文件的写入一次一个、按先后
    this.wal = new WalWriter(this.storageManager, this.graphStore);
    this._recovered = false;
    // 图的改动次数（_onGraphChange 数的）：看一次保存之后图变过没有
    this._graphChanges = 0;
    this._lastRecovery = null;
    // 启动恢复之后的整份保存：还没开始（_startupSaveDue），开始之后是它连同当前档文件检查的 promise
    this._startupSaveDue = false;
    this._startupSave = null;
    this._settingsSaving = null;
    this._settingsWanted = false;
    this._onGraphChange = this._onGraphChange.bind(this);
    this._initRenderPipeline();
  }

  // ----- 接线（启动脚本与界面调用）

  setUI(ui) {
    this.ui = ui || null;
  }

  bindViewState(viewState) {
    this.viewState = viewState || null;
  }

  // 应用改视图的唯一途径：交给界面的 applyViewState；没有界面时什么也不做。
  updateView(changes) {
    if (!_isObj(changes) || !this.ui || typeof this.ui.applyViewState !== 'function') return;
    this.ui.applyViewState(changes);
  }

  snapshot() {
    return this.graphStore.getFullState();
  }

  // 旧名字，设置与蓝图代码里用它
  _snapshot() {
    return this.snapshot();
  }

  getStats() {
    return { nodes: this.graphStore.nodes.length, connections: this.graphStore.connections.length };
  }

  isDesktopMode() {
    return this.storageManager.isFileMode;
  }

  _uiCall(name, ...args) {
    const ui = this.ui;
    if (!ui || typeof ui[name] !== 'function') return undefined;
    try {
      return ui[name](...args);
    } catch (err) {
      Logger.error(`[界面] ${name} 出错:`, err);
      return undefined;
    }
  }

  _notify(text, options) {
    this._uiCall('notify', text, options);
  }

  // 在别的程序里做事的流程（翻译并替换、读选中文字、截屏识别）的提示：主窗口底部照常显示；
  // 用户不在看主窗口（藏在托盘、最小化、焦点在别处）时，后端还把它交给桌面的通知服务
  _notifyFlow(text, options) {
    this._notify(text, options);
    if (!this.isDesktopMode()) return;
    Promise.resolve()
      .then(() => FileBackend._invoke('zq_desktop_notice', { text: String(text ?? '') }))
      .catch((err) => Logger.warn('[提示] 桌面通知没有发出:', err));
  }

  // 后续子系统补在控制器上的步骤：方法在就调用，不在就跳过。
  _optionalStep(name, ...args) {
    return typeof this[name] === 'function' ? this[name](...args) : undefined;
  }

  // ----- 启动

  // 固定的启动顺序；每一步等上一步完成。出错时异常交给启动脚本记日志，_initializing 总会复位，
  // 只有走完全程才置 window.__zqAppReady。
  async init() {
    this._initializing = true;
    try {
      await this._initInternal();
    } finally {
      this._initializing = false;
    }
  }

  async _initInternal() {
    this._startupNotices = [];
    this._startupNoticesShown = false;
    // 读坏了的存储（另存在哪里）：启动横幅之前发现的进横幅，之后读到的当场提示
    DamagedStores.setReporter((text) => this._tellStoreDamage(text));
    // 1. 错误日志最先：之后载入时的解析失败也留得下记录
    const logState = await ErrorLog.prepare({
      getAppVersion: () => this.getAppVersion(),
      ui: {
        notify: (text, options) => this._notify(text, options),
        banner: (options) => this.ui && this.ui.banner && typeof this.ui.banner.show === 'function' && this.ui.banner.show(options),
        modal: (options) => this._uiCall('showFatal', options),
      },
    });
    // 退出之前后端先问一声（"app:flushRequested"）：写完排着的保存再答 "app:flushed"
    this._listenHost('app:flushRequested', () => this._answerFlushRequest());
    // 2. 存储：桌面版用文件后端，然后把旧的浏览器存储一次性搬进文件
    await this.storageManager.init();
    await this.storageManager.migrateLegacyToFile();
    if (this.storageManager.isReadOnly) {
      Logger.warn('[存档] 数据目录只读，本次运行只显示、不保存');
      this._noteStartup(`数据目录只读（${(logState && logState.rootDir) || this.storageManager.getDataDir() || ''}）：` +
        '可以查看其中的笔记，但改动无法保存到这里', 0);
    }
    this._uiCall('refreshBlueprintEntry');
    await this._optionalStep('_checkBlueprintLibrary');
    // 3. AI 数据：配置、对话、附件（助手创建之前）
    await this._hydrateAiStore();
    // 4. 图改动订阅
    this.graphStore.on('change', this._onGraphChange);
    // 5. 应用设置（最后一步 applyAllSettings，把关窗偏好、开机自启等下发给后端）
    await this._loadAppSettings();
    // 6. 云端客户端拿账户令牌
    this._configureCloudClient();
    // 7. 旧位置的移动目标
    await this.moveTargetManager.loadFromStorage();
    // 8. 翻译历史，然后 OCR 历史
    await this._optionalStep('_loadTranslateHistory');
    await this._optionalStep('_loadOcrHistory');
    // 9. 恢复当前存档：载入、重放日志（存档自带的设置随即生效）；整份保存等窗口画出第一帧
    await this._recoverData();
    // 10–11. 当前存档在 saves 里要有文件，然后在后台对比备份；有启动保存时排在它之后
    if (!this._startupSaveDue) await this._checkActiveSaveFile();
    // 12. 旧的按节点笔记窗键搬进当前存档（笔记窗子系统）
    await this._optionalStep('_migrateLegacyNoteWindowStates');
    // 13. 载入的图是第一个撤销目标
    this.historyManager.push(this.snapshot());
    // 14. 助手
    this.agent = new AgentController(this);
    this._uiCall('setAgent', this.agent);
    // 15. 可见节点补 hexId
    this._ensureHexIds();
    // 16. 状态快照、移动目标与快速记录槽位的显示、快速记录窗的数据、首帧
    this._pushStateSnapshot();
    this.uiEvents.emit('moveTarget:render', { targets: this.moveTargetManager.getAll() });
    this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
    this._optionalStep('_pushQuickCapturePayload');
    this.requestRender();
    // 17. 页面空闲时打开图片解码闸门，读更早的翻译历史
    this._openImageGateWhenIdle();
    this._quietly('_scheduleTranslateHistoryRest');
    // 18–20. OCR 预热（OCR 子系统）、网络预热、环境探测；失败都不影响启动
    try {
      this._optionalStep('_scheduleOcrPrewarm');
    } catch (err) {
      Logger.warn('[OCR] 预热安排失败:', err);
    }
    setTimeout(() => this._quietly('_prewarmNetwork'), NETWORK_PREWARM_DELAY_MS);
    setTimeout(() => this._quietly('_probeEnv'), ENV_PROBE_DELAY_MS);
    // 21. 启动时发现的问题（坏掉的文件、留底的位置、只读的目录）告诉用户
    this._showStartupNotices();
    this._quietly('_showX11SessionNotice');
    // 22. 就绪：启动看门狗读这个标记
    if (typeof window !== 'undefined' && window) {
      window.__zqAppReady = true;
      try {
        if (typeof window.__zqBootFailHide === 'function') window.__zqBootFailHide();
      } catch (_) { /* 看门狗的收尾出错不影响就绪 */ }
    }
  }

  // 当前存档在 saves 里要有文件；备份对比在后台跑（存档子系统）。
  async _checkActiveSaveFile() {
    await this._ensureActiveSaveFile();
    const comparison = this._optionalStep('_startBackupComparison');
    if (comparison && typeof comparison.catch === 'function') comparison.catch((err) => Logger.warn('[备份] 启动对比失败:', err));
  }

  // 窗口报告就绪之后由启动脚本调用：窗口的第一帧画完再做启动恢复的整份保存（大文档要写好一会儿）。
  // 窗口藏着（托盘启动）时没有帧，最迟 STARTUP_SAVE_LATEST_MS 之后照样保存。
  saveAfterFirstFrame() {
    if (!this._startupSaveDue) return;
    const start = () => this._runStartupSave();
    _frame(() => setTimeout(start, 0));
    setTimeout(start, STARTUP_SAVE_LATEST_MS);
  }

  // 启动恢复之后的整份保存，只跑一次。在它写好 main.json 之前，磁盘上还是载入前的 main.json 和没清空的日志：
  // 崩溃之后下次启动照样从它们恢复出载入的文档，之后的改动也都在日志里。
  // 载入本身发出的改动排下的自动保存由这次保存带走：保存开始之后图没再变，就不再排（否则
  // 每次启动几秒后都把没变的文档整份再写一遍）。
  _runStartupSave() {
    if (!this._startupSaveDue) return this._startupSave || Promise.resolve();
    this._startupSaveDue = false;
    const changes = this._graphChanges;
    this._startupSave = this._doAutoSave().then(async (r) => {
      if (!r.ok) Logger.error('[存档] 启动恢复后的保存失败，日志保留到下次:', r.error);
      else if (this._graphChanges === changes) this.autoSaveScheduler.stop();
      await this._checkActiveSaveFile();
    });
    return this._startupSave;
  }

  // 调一个可选步骤，同步或异步的失败都只记一笔。
  _quietly(name) {
    try {
      const r = this._optionalStep(name);
      if (r && typeof r.catch === 'function') r.catch((err) => Logger.debug(`${name} 失败:`, err));
    } catch (err) {
      Logger.debug(`${name} 失败:`, err);
    }
  }

  // 启动中发现、要告诉用户的一句话（坏了什么、留底在哪里）；启动结束时一起显示。
  // rank 小的先显示：数据目录本身（0）、笔记（1）、设置（2）。
  _noteStartup(text, rank = 1) {
    if (!Array.isArray(this._startupNotices)) this._startupNotices = [];
    this._startupNotices.push({ text: String(text), rank });
  }

  // 每条一个横幅，按 rank、再按发现的先后排队；界面不在时记进日志。
  _showStartupNotices() {
    this._startupNoticesShown = true;
    const notices = Array.isArray(this._startupNotices) ? this._startupNotices.splice(0) : [];
    notices.sort((a, b) => a.rank - b.rank);
    for (const { text } of notices) {
      Logger.warn('[启动] ' + text);
      this._showNoticeBanner(text, '启动时发现的问题');
    }
  }

  // Wayland 会话里：哪些功能要 X11 会话、怎样换过去。每个版本说一次：用户关掉横幅时记下这个版本。
  async _showX11SessionNotice() {
    if (typeof needsX11Session !== 'function' || !needsX11Session()) return;
    const version = await this.getAppVersion();
    if (this.x11NoticeVersion === version) return;
    Logger.warn('[启动] ' + X11_SESSION_BANNER_TEXT);
    this._showNoticeBanner(X11_SESSION_BANNER_TEXT, '需要 X11 会话的功能', () => {
      this.x11NoticeVersion = version;
      this._saveAppSettings();
    });
  }

  // 一条要留在屏幕上等用户关掉的话（横幅排队，各有各的指纹）；onHide 在用户关掉它时运行。
  _showNoticeBanner(text, title, onHide) {
    const banner = this.ui && this.ui.banner;
    if (!banner || typeof banner.show !== 'function') return;
    this._noticeBannerSeq = (this._noticeBannerSeq || 0) + 1;
    try {
      banner.show({ text, fingerprint: `notice:${this._noticeBannerSeq}`, onHide, actions: [
        { label: '查看全文', keepOpen: true, onClick: () => this._uiCall('showFatal', { title, body: text }) },
      ] });
    } catch (err) {
      Logger.warn('[启动] 横幅显示失败:', err);
    }
  }

  // 读坏了的存储：启动横幅还没出来时排进去（与设置同排在笔记之后），之后（启动后才读的存储）当场出一条横幅。
  _tellStoreDamage(text) {
    if (!this._startupNoticesShown) this._noteStartup(text, 2);
    else this._showNoticeBanner(text, '读坏了的数据');
  }

  _openImageGateWhenIdle() {
    const open = () => this.imageCache.openBootGate();
    if (typeof requestIdleCallback === 'function') requestIdleCallback(open, { timeout: IMAGE_DECODE_GATE_TIMEOUT });
    else setTimeout(open, 500);
  }

  // ----- 图改动：重画、实时日志、自动保存

  _onGraphChange() {
    // 批次里的每一步不必各自重画、记日志、排自动保存：批次结束时还有一次
    if (this.graphStore.inBatch) return;
    this.requestRender();
    if (this._editBlueprintId) {
      // 编辑蓝图时改动只进草稿：仓库攒下的操作记录丢掉，离开后的第一次改动不会把它们记进存档的日志
      this.graphStore.clearPendingOperations();
      // 换图本身（进入、恢复草稿、离开）不算改动
      if (!this._editSwapping) this._scheduleDraftSave();
      this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
      return;
    }
    if (this._resetting) return;
    this._graphChanges++;
    this._appendWalRealtime();
    // 只读的数据目录：改动只在内存里，没有要排的保存
    if (!this.storageManager.isReadOnly) this.autoSaveScheduler.schedule();
    this._scheduleQuickCapturePush();
    this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
  }

  // 实时日志：记下的操作每条追加一行到 wal.jsonl，不等待（文件模式；浏览器模式由整份保存带走）。
  _appendWalRealtime() {
    return this.wal.appendPending();
  }

  _scheduleQuickCapturePush() {
    if (typeof this._pushQuickCapturePayload !== 'function') return;
    if (this._qcPushTimer !== null) clearTimeout(this._qcPushTimer);
    this._qcPushTimer = setTimeout(() => {
      this._qcPushTimer = null;
      this._quietly('_pushQuickCapturePayload');
    }, QUICK_CAPTURE_PUSH_DELAY_MS);
  }

  // ----- 保存链：同一时刻只有一次整份保存；运行中又要保存的，跑完后再跑一次

  // 返回这条链的 promise，解析为 {ok: true} 或 {ok: false, error}，从不拒绝。
  _doAutoSave() {
    if (this._resetting) return Promise.resolve({ ok: true, skipped: true });
    if (this._saveRunning) {
      this._savePending = true;
      return this._saveRunning;
    }
    const chain = (async () => {
      try {
        do {
          this._savePending = false;
          await this._persistNow();
        } while (this._savePending);
        return { ok: true };
      } catch (err) {
        Logger.error('自动保存失败:', err);
        if (this.storageManager.isFileMode) this._notify('保存失败，请检查数据目录权限');
        return { ok: false, error: err };
      } finally {
        this._saveRunning = null;
      }
    })();
    this._saveRunning = chain;
    return chain;
  }

  // 一次整份保存：文档序列化一次，写 main.json（写好后才清日志），同一份文本写到当前存档的文件。
  async _persistNow() {
    if (this._editBlueprintId || this._resetting) return;
    if (this.storageManager.isReadOnly) throw new Error(FileBackend.READ_ONLY);
    // 启动恢复载入存档之前，内存里的图还不是存档的内容：绝不拿它覆盖文件
    if (!this._recovered) return;
    this._ensureHexIds();
    let stamped = 0;
    // 文档此刻取下（节点、连线都是副本），全文分片写，保存期间平移、动画的帧照常
    const text = await this.wal.saveMain((generation) => {
      const doc = this._collectPersistData();
      stamped = doc.lastTimestamp;
      return Serializer.serializeGraphInSlices(WalWriter.stampGeneration(doc, generation));
    });
    this._mainSaveTs = stamped;
    try {
      const name = await this.storageManager.getActiveSaveName();
      await this.storageManager.writeSaveFromMain(name, text);
    } catch (err) {
      Logger.warn('[存档] 当前档文件同步失败:', err);
    }
  }

  // 手动保存（Ctrl+S 与工具栏）。
  async saveToDisk() {
    if (this._initializing) return { ok: false, reason: 'initializing' };
    if (this.storageManager.isReadOnly) {
      this._notify(FileBackend.READ_ONLY);
      return { ok: false, reason: 'read-only' };
    }
    this.autoSaveScheduler.stop();
    const result = await this._doAutoSave();
    if (!result.ok) {
      Logger.error('数据保存失败:', result.error);
      this._notify('保存失败，请检查存储可用性');
      return { ok: false, reason: 'save-failed' };
    }
    Logger.info('数据已保存');
    const backup = this._optionalStep('writeBackup');
    if (backup && typeof backup.then === 'function') {
      try {
        await backup;
      } catch (err) {
        Logger.warn('[备份] 写入备份失败:', err);
      }
    }
    this._notify('数据已保存');
    return { ok: true };
  }

  // 排着的自动保存立刻执行，并等正在跑的保存链结束（退出之前用）。
  async _flushPendingSave() {
    if (this._startupSaveDue) await this._runStartupSave();
    if (this.autoSaveScheduler.pending) {
      this.autoSaveScheduler.stop();
      return this._doAutoSave();
    }
    return this._saveRunning ? this._saveRunning : { ok: true };
  }

  // 排着的写入全部做完：笔记窗的编辑、整份保存、AI 数据与设置。程序马上要结束时用
  // （退出前后端的询问、安装更新之前）；从不拒绝。
  async flushAllPendingWrites() {
    // 笔记窗里停笔不到 600 ms 的文字先交给图
    this._uiCall('flushDirtyNoteWindows');
    try {
      const r = await this._flushPendingSave();
      if (r && r.ok === false) Logger.warn('[存档] 退出前保存失败，改动留在操作日志里，下次启动重放');
    } catch (err) {
      Logger.warn('[存档] 退出前保存失败:', err);
    }
    await this._flushAiStore();
    try {
      if (this._settingsSaving) await this._settingsSaving;
    } catch (_) { /* 设置写入自己记日志 */ }
  }

  // 程序要退出了（托盘"退出"、关窗即退出）：排着的写入做完，再告诉后端。
  async _answerFlushRequest() {
    await this.flushAllPendingWrites();
    this._emitHost('app:flushed', {});
  }

  // 宿主的事件（桌面程序里才有；普通浏览器里什么也不做）。
  _hostEvents() {
    const bridge = typeof window !== 'undefined' && window ? window.__VORELIN__ : null;
    return bridge && bridge.event && typeof bridge.event.listen === 'function' ? bridge.event : null;
  }

  _listenHost(name, handler) {
    const events = this._hostEvents();
    if (!events) return;
    Promise.resolve()
      .then(() => events.listen(name, handler))
      .catch((err) => Logger.warn(`[宿主] 监听 ${name} 失败:`, err));
  }

  _emitHost(name, payload) {
    const events = this._hostEvents();
    if (!events) return;
    Promise.resolve()
      .then(() => events.emit(name, payload))
      .catch((err) => Logger.warn(`[宿主] 发送 ${name} 失败:`, err));
  }

  // 文档：图快照加上各项偏好，按文档的键顺序。
  _collectPersistData() {
    const vs = this.viewState || {};
    const pick = (k, dflt) => (vs[k] !== undefined ? vs[k] : dflt);
    const prefs = {
      offsetX: pick('offsetX', 0),
      offsetY: pick('offsetY', 0),
      scale: pick('scale', 1),
      fontSize: pick('fontSize', 14),
      autoSizeEnabled: this.autoSizeEnabled,
      nodeSize: this.nodeSize,
      connectionClickRange: this.connectionClickRange,
      zoomCenterMode: this.zoomCenterMode,
      quickDeleteConnectionEnabled: this.quickDeleteConnectionEnabled,
      nameDisplayChars: pick('nameDisplayChars', 0),
      isSidebarOpen: this.isSidebarOpen,
      historyLimit: this.historyManager.maxSteps,
      shortcuts: this._exportShortcuts(),
      moveTargets: this.moveTargetManager.toObject(),
      hoverDelayMs: pick('hoverDelayMs', 500),
      noteWindows: this._noteWindowStates || {},
      noteCenterWidthRatio: this._noteCenterWidthRatio,
      quickCaptureUiState: { ...this._quickCaptureUiState },
    };
    for (const k of VIEW_COLOR_KEYS) prefs[k] = pick(k, RENDER_COLOR_DEFAULTS[k]);
    for (const k of VIEW_LAYOUT_KEYS) if (vs[k] !== undefined) prefs[k] = vs[k];
    return Serializer.composeDocument(this.graphStore.getFullState(), prefs, Date.now());
  }

  _exportShortcuts() {
    const m = this.shortcutManager;
    if (!m || typeof m.exportMap !== 'function') return null;
    try {
      return m.exportMap();
    } catch (err) {
      Logger.warn('[快捷键] 导出失败:', err);
      return null;
    }
  }

  // ----- 启动恢复

  // 载入当前存档并重放比它新的日志行，然后整份保存一次（保存之前先让存档自带的设置生效，
  // 免得这次保存用出厂的视图、移动目标和笔记窗位置盖掉存档里的）。
  async _recoverData() {
    let applied = false;
    const applyOnce = (doc) => {
      if (applied || !_isObj(doc)) return;
      applied = true;
      this._applyPersistSettings(doc);
    };
    const result = await this.wal.recover({
      persist: async (doc) => {
        applyOnce(doc);
        this._recovered = true;
        // 图已载入、存档的视图已生效：先画出来，整份保存等窗口出现之后（saveAfterFirstFrame）
        this.requestRender();
        if (!this.storageManager.isReadOnly) this._startupSaveDue = true;
      },
    });
    this._recovered = true;
    applyOnce(result.doc);
    this._lastRecovery = result;
    for (const text of result.notices || []) this._noteStartup(text);
    if (result.archived.length > 0 || result.error) {
      Logger.warn('[存档] 启动恢复:', { source: result.source, archived: result.archived.length, error: result.error });
    }
    return result;
  }

  // 当前存档在 saves 里没有文件时补一个：main.json 的文本（读得出来才用），没有 main.json 时一份空白文档。
  async _ensureActiveSaveFile() {
    const sm = this.storageManager;
    if (sm.isReadOnly) return;
    try {
      const name = await sm.getActiveSaveName();
      const existing = await sm.readSave(name);
      if (typeof existing === 'string' && existing !== '') return;
      const main = await sm.loadRaw('mainSave');
      let text;
      if (typeof main === 'string' && main.trim() !== '') {
        if (WalWriter.readDocument(main).damaged) {
          Logger.warn('[存档] main.json 读不出来，不拿它补建当前档文件');
          return;
        }
        text = main;
      } else {
        text = Serializer.serializeGraph(Serializer.composeDocument({ nodes: [], connections: [] }, {}, Date.now()));
      }
      await sm.writeSave(name, text);
    } catch (err) {
      Logger.warn('[存档] 当前档文件补建失败:', err);
    }
  }

  // 载入的文档自带的设置：启动、切换存档、导入、恢复备份之后。缺的键保留当前值，
  // 视图位置、笔记窗与快速记录状态总是按文档（缺时取缺省）。
  _applyPersistSettings(data) {
    if (!_isObj(data)) return;
    const p = Serializer.readPreferences(data, {
      minScale: this.minZoomScale, maxScale: this.maxZoomScale, nodes: this.graphStore.nodes,
    });
    const has = (k) => _present(data[k]);
    const view = { offsetX: p.offsetX, offsetY: p.offsetY, scale: p.scale };
    this._noteWindowStates = p.noteWindows;
    this._noteCenterWidthRatio = p.noteCenterWidthRatio;
    this._quickCaptureUiState = p.quickCaptureUiState;
    for (const k of VIEW_COLOR_KEYS) if (has(k) && typeof data[k] === 'string' && data[k] !== '') view[k] = data[k];
    if (has('fontSize') && _finite(data.fontSize)) view.fontSize = data.fontSize;
    if (typeof data.autoSizeEnabled === 'boolean') this.autoSizeEnabled = data.autoSizeEnabled;
    if (typeof data.isSidebarOpen === 'boolean') this.isSidebarOpen = data.isSidebarOpen;
    if (p.nodeSize !== undefined && (has('nodeSize') || has('initialNodeSize'))) this.nodeSize = p.nodeSize;
    if (has('connectionClickRange')) this.connectionClickRange = p.connectionClickRange;
    if (has('hoverDelayMs')) view.hoverDelayMs = p.hoverDelayMs;
    if (p.zoomCenterMode !== undefined && has('zoomCenterMode')) {
      this.zoomCenterMode = p.zoomCenterMode;
      view.zoomCenterMode = p.zoomCenterMode;
    }
    if (has('quickDeleteConnectionEnabled')) this.quickDeleteConnectionEnabled = Boolean(data.quickDeleteConnectionEnabled);
    if (has('nameDisplayChars')) view.nameDisplayChars = p.nameDisplayChars;
    if (has('historyLimit')) this.historyManager.setMaxSize(Number(data.historyLimit));
    if (has('shortcuts')) this._importShortcuts(data.shortcuts);
    // 引力系数 0 在布局里没有意义：按缺省 0.1 处理
    if (has('layoutAttractScale')) view.layoutAttractScale = data.layoutAttractScale === 0 ? 0.1 : p.layoutAttractScale;
    if (p.layoutMode !== undefined && has('layoutMode')) view.layoutMode = p.layoutMode;
    if (has('layoutCompactness')) view.layoutCompactness = p.layoutCompactness;
    for (const k of ['columnSpacing', 'columnMaxPerColumn', 'rowSpacing', 'rowMaxPerRow']) if (has(k)) view[k] = p[k];
    if (p.moveTargets !== undefined) this.moveTargetManager.replaceAll(p.moveTargets);
    if (view.backgroundColor) this._uiCall('_syncBodyBackground', view.backgroundColor);
    this.uiEvents.emit('moveTarget:render', { targets: this.moveTargetManager.getAll() });
    this.updateView(view);
    this._syncSizeConfigToGraph();
    this._optionalStep('_applyGlobalShortcuts');
  }

  _importShortcuts(map) {
    const m = this.shortcutManager;
    if (!m || typeof m.importMap !== 'function' || !_isObj(map)) return;
    try {
      m.importMap(map);
    } catch (err) {
      Logger.warn('[快捷键] 导入失败:', err);
    }
  }

  // hexId：可见节点缺的补上，取 0001..FFFF 里最小的空位（隐藏成员占着的也算占用）；返回是否改了。
  _ensureHexIds() {
    const nodes = this.graphStore.nodes;
    const used = new Set();
    for (const n of nodes) if (typeof n.hexId === 'string' && n.hexId !== '') used.add(n.hexId);
    let next = 1;
    let changed = false;
    for (const n of nodes) {
      if (_present(n.mergedInto) || (typeof n.hexId === 'string' && n.hexId !== '')) continue;
      while (next <= 0xFFFF && used.has(hexIdOf(next))) next++;
      if (next > 0xFFFF) break;
      n.hexId = hexIdOf(next);
      used.add(n.hexId);
      changed = true;
    }
    return changed;
  }
}

function hexIdOf(n) {
  return n.toString(16).toUpperCase().padStart(4, '0');
}

// ---------------------------------------------------------------------------
// 撤销与重做、整图替换、选择与状态快照
// ---------------------------------------------------------------------------

const AppHistoryAndSelection = {
  _selectionRecord() {
    const vs = this.viewState;
    return {
      ids: vs ? Array.from(_asSet(vs.selectedNodeIds)) : [],
      active: vs && _present(vs.activeNodeId) ? vs.activeNodeId : null,
    };
  },

  _sameSelection(a, b) {
    if (!a || !b || a.active !== b.active) return false;
    const ids = new Set(a.ids);
    return ids.size === new Set(b.ids).size && b.ids.every((id) => ids.has(id));
  },

  // 选择变化是单独的一步撤销：before 是变化之前的选择。
  _pushSelectionHistoryIfChanged(before) {
    if (!before || this._isAIOperating) return;
    if (this._sameSelection(before, this._selectionRecord())) return;
    const top = this.historyManager.peek();
    if (top && top.__selection && this._sameSelection(top.__selection, before)) return;
    const snap = this.snapshot();
    snap.__selection = { ids: before.ids.slice(), active: before.active };
    this.historyManager.push(snap);
  },

  undo() {
    if (!this.historyManager.canUndo()) return false;
    const current = this.snapshot();
    current.__selection = this._selectionRecord();
    const target = this.historyManager.undo(current);
    if (!target) return false;
    this._restoreSnapshot(target);
    return true;
  },

  redo() {
    if (!this.historyManager.canRedo()) return false;
    const target = this.historyManager.redo();
    if (!target) return false;
    this._restoreSnapshot(target);
    return true;
  },

  // 撤销与重做的第 3–5 步，之后立刻整份保存：日志里被撤掉的操作不会在崩溃后被重放回来。
  _restoreSnapshot(target) {
    this._replaceGraph(target);
    const sel = target.__selection;
    if (sel && Array.isArray(sel.ids)) {
      const ids = sel.ids.filter((id) => this.graphStore.getNode(id));
      const active = _present(sel.active) && this.graphStore.getNode(sel.active) ? sel.active : null;
      this._selectionOrder = ids.slice();
      this.lastSelectedNodeId = active;
      this.updateView({ selectedNodeIds: new Set(ids), activeNodeId: active });
      this._syncDerivedConnectionSelection();
    }
    this._pushStateSnapshot();
    this.requestRender();
    this.uiEvents.emit('note:graphRestored');
    this.autoSaveScheduler.stop();
    return this._doAutoSave();
  },

  // 整图换成一个快照（撤销、重做、载入）：静默替换，清掉指向已不存在之物的临时状态与选择。
  _replaceGraph(data) {
    const d = _isObj(data) ? data : {};
    this.graphStore.replaceState(d.nodes || [], d.connections || [], { silent: true, quickCaptureSlots: d.quickCaptureSlots });
    this._lastCreatedNodeId = null;
    this._tempUnmergedNodes = new Set();
    this._optionalStep('cancelGhostDrag');
    this._noteSessionRecorded = new Set();
    if (_present(this.optionsNodeId) && this.graphStore.getNode(this.optionsNodeId) === null) {
      this.optionsNodeId = null;
      this.uiEvents.emit('options:hide');
    }
    this._pruneSelection();
    this.requestRender();
  },

  // 派生的连线选择：两端都被选中的连线。
  _derivedConnectionKeys(ids) {
    const keys = new Set();
    if (ids.size === 0) return keys;
    for (const c of this.graphStore.connections) {
      if (ids.has(c.from.id) && ids.has(c.to.id)) keys.add(connectionKeyOf(c.from.id, c.to.id));
    }
    return keys;
  },

  _syncDerivedConnectionSelection() {
    const vs = this.viewState;
    if (!vs) return;
    this.updateView({ selectedConnectionKeys: this._derivedConnectionKeys(_asSet(vs.selectedNodeIds)) });
  },

  selectNodes(ids) {
    const list = Array.from(ids || []).filter((id) => this.graphStore.getNode(id));
    this._selectionOrder = [];
    this.lastSelectedNodeId = list.length > 0 ? list[list.length - 1] : null;
    const set = new Set(list);
    this.updateView({ selectedNodeIds: set, selectedConnectionKeys: this._derivedConnectionKeys(set) });
    this._pushStateSnapshot();
    this.requestRender();
  },

  selectNodeOnly(id) {
    if (!this.graphStore.getNode(id)) return;
    this._selectionOrder = [id];
    this.lastSelectedNodeId = id;
    const set = new Set([id]);
    this.updateView({ selectedNodeIds: set, selectedConnectionKeys: this._derivedConnectionKeys(set) });
    this._pushStateSnapshot();
    this.requestRender();
  },

  clearSelection() {
    const before = this._selectionRecord();
    this.lastSelectedNodeId = null;
    this._selectionOrder = [];
    this.updateView({ activeNodeId: null, selectedNodeIds: new Set(), selectedConnectionKeys: new Set() });
    this._pushSelectionHistoryIfChanged(before);
    this._pushStateSnapshot();
  },

  getSelectionCount() {
    const vs = this.viewState;
    if (!vs) return 0;
    return _asSet(vs.selectedNodeIds).size + _asSet(vs.selectedConnectionKeys).size;
  },

  getView() {
    const vs = this.viewState || {};
    return { scale: vs.scale ?? 1, offsetX: vs.offsetX ?? 0, offsetY: vs.offsetY ?? 0 };
  },

  resetView() {
    const c = this.renderer && this.renderer.canvas;
    if (!c) return;
    this.updateView({ offsetX: c.width / 2, offsetY: c.height / 2, scale: 1 });
  },

  getViewportCenterWorld() {
    const c = this.renderer && this.renderer.canvas;
    const vs = this.viewState;
    if (!c || !vs || !c.width || !c.height || !vs.scale) return null;
    return { x: (c.width / 2 - vs.offsetX) / vs.scale, y: (c.height / 2 - vs.offsetY) / vs.scale };
  },

  // 节点中心在页面里的位置（客户区像素）；未知 id 为 null。
  getNodeScreenPosition(id) {
    const node = this.graphStore.getNode(id);
    const c = this.renderer && this.renderer.canvas;
    if (!node || !c) return null;
    const r = typeof c.getBoundingClientRect === 'function' ? c.getBoundingClientRect() : { left: 0, top: 0 };
    const v = this.getView();
    return { x: r.left + node.x * v.scale + v.offsetX, y: r.top + node.y * v.scale + v.offsetY };
  },

  // 交给界面的状态快照（onAppStateChange），之后刷新蓝图入口。
  _pushStateSnapshot() {
    if (!this.ui) return;
    const vs = this.viewState || {};
    const interaction = this.interaction;
    const state = {
      isDragging: Boolean(this.dragState && this.dragState.active),
      connectingMode: Boolean(this.connectingMode),
      transformKind: this.transformState && this.transformState.active ? this.transformState.kind : null,
      pendingNodeActive: Boolean(this._pendingNode),
      isPanning: Boolean(interaction && interaction.dragMode === 'pan'),
      selectionCount: this.getSelectionCount(),
      fontSize: vs.fontSize ?? 14,
      autoSizeEnabled: this.autoSizeEnabled,
      nodeSize: this.nodeSize,
      connectionClickRange: this.connectionClickRange,
      zoomCenterMode: this.zoomCenterMode,
      quickDeleteConnectionEnabled: this.quickDeleteConnectionEnabled,
      connectionFadeEnabled: Boolean(this.renderer && this.renderer.connectionFadeEnabled),
      isSidebarOpen: this.isSidebarOpen,
      nameDisplayChars: vs.nameDisplayChars ?? 0,
      hoverNoteFontSize: this.hoverNoteFontSize,
      noteEditorFontSize: this.noteEditorFontSize,
      historyLimit: this.historyManager.maxSteps,
      hoverDelayMs: this.viewState ? vs.hoverDelayMs : 500,
      layoutAttractScale: vs.layoutAttractScale,
      layoutMode: vs.layoutMode,
      columnSpacing: vs.columnSpacing,
      columnMaxPerColumn: vs.columnMaxPerColumn,
      rowSpacing: vs.rowSpacing,
      rowMaxPerRow: vs.rowMaxPerRow,
    };
    this._uiCall('onAppStateChange', state);
    this._uiCall('refreshBlueprintEntry');
  },

  // 快速记录的四个槽位：可见节点给 {id, nodeName}，否则 null。
  getQuickCaptureTargets() {
    const slots = this.graphStore.getQuickCaptureSlots();
    return slots.map((id) => {
      const n = _present(id) ? this.graphStore.getNode(id) : null;
      return n && !_present(n.mergedInto) ? { id: n.id, nodeName: n.text } : null;
    });
  },

  // AI 改过的节点发光 duration 毫秒。
  _highlightAINodes(ids, duration = AI_HIGHLIGHT_MS) {
    this._aiHighlightIds = new Set(ids || []);
    this.requestRender();
    if (this._aiHighlightTimer !== null) clearTimeout(this._aiHighlightTimer);
    this._aiHighlightTimer = setTimeout(() => {
      this._aiHighlightTimer = null;
      this._aiHighlightIds = new Set();
      this.requestRender();
    }, duration);
  },

  // 定位脉冲：每个周期由亮到暗，共 pulses 次。
  _pulseHighlightNode(id, pulses = 3, period = 500) {
    if (this._pulseHighlightTimer !== null) clearInterval(this._pulseHighlightTimer);
    this._pulseHighlightId = id;
    this._pulseHighlightPhase = 1;
    const start = Date.now();
    this._pulseHighlightTimer = setInterval(() => {
      const elapsed = Date.now() - start;
      if (elapsed >= pulses * period) {
        clearInterval(this._pulseHighlightTimer);
        this._pulseHighlightTimer = null;
        this._pulseHighlightId = null;
        this._pulseHighlightPhase = 0;
      } else {
        this._pulseHighlightPhase = 1 - (elapsed % period) / period;
      }
      this.requestRender();
    }, 50);
    this.requestRender();
  },
};

// 原始输入：转给交互处理器（编辑交互子系统）；启动期间一律不理。按下、松开与按键之后推状态快照。
const AppRawInput = {
  _forwardInput(name, args, pushState) {
    if (this._initializing || !this.interaction || typeof this.interaction[name] !== 'function') return undefined;
    const r = this.interaction[name](...args);
    if (pushState) this._pushStateSnapshot();
    return r;
  },
  handleWheel(...args) { return this._forwardInput('handleWheel', args, false); },
  handleCanvasClick(...args) { return this._forwardInput('handleCanvasClick', args, false); },
  handleRightClick(...args) { return this._forwardInput('handleRightClick', args, false); },
  handleMouseDown(...args) { return this._forwardInput('handleMouseDown', args, true); },
  handleMouseMove(...args) { return this._forwardInput('handleMouseMove', args, false); },
  handleMouseUp(...args) { return this._forwardInput('handleMouseUp', args, true); },
  handleGlobalMouseUp(...args) { return this._forwardInput('handleGlobalMouseUp', args, false); },
  handleKeyDown(event) {
    const t = event && event.target;
    const editable = Boolean(t && ((t.tagName && ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName)) || t.isContentEditable ||
      (typeof t.closest === 'function' && t.closest('.cm-editor'))));
    return this._forwardInput('handleKeyDown', [event], !(event && event.isComposing) && !editable);
  },
  handleKeyUp(...args) { return this._forwardInput('handleKeyUp', args, false); },
  mouseLeaveCanvas(...args) { return this._forwardInput('mouseLeaveCanvas', args, false); },
  cancelHoverTooltip(...args) { return this._forwardInput('cancelHoverTooltip', args, false); },
  isGestureActive() {
    return Boolean(this.interaction && typeof this.interaction.isGestureActive === 'function' && this.interaction.isGestureActive());
  },
  bailOutTransientStates() {
    if (this._initializing) return;
    if (this._tempUnmergedNodes.size > 0) {
      this._tempUnmergedNodes = new Set();
      this.requestRender();
    }
    if (this.interaction && typeof this.interaction.bailOutPressStates === 'function') this.interaction.bailOutPressStates();
  },
};

// ===========================================================================
// 画布交互：InteractionHandler（控制器私有，界面从不直接调用它）
// 鼠标键盘的原始事件经控制器转来，在这里变成编辑意图：选中、拖动、平移、框选、连线、建节点、
// 打开选项卡、缩放、边缘滚动，以及按键到动作表的分派。没有模式开关：做什么取决于按键、按下时的
// 修饰键、指针下的东西、是否越过阈值和鼠标方案 mouseScheme（"extended" 出厂，"default"）。
// ===========================================================================

const MIDDLE_CLICK_DRAG_THRESHOLD = 5;
const ZOOM_STEP = Math.exp(0.1);
const BOX_EDGE_SCROLL_FACTOR = 2;
const KEY_EDGE_SCROLL_FACTOR = 2.5;
const HOVER_TIP_DEFAULT_MS = 500;


const _isEditableTarget = (t) => Boolean(t && ((t.tagName && ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName)) ||
  t.isContentEditable));
const _insideNoteEditor = (t) => Boolean(t && typeof t.closest === 'function' && t.closest('.cm-editor'));
const _frame = (fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(() => fn(Date.now()), 16));
const _cancelFrame = (id) => {
  if (id === null || id === undefined) return;
  if (typeof requestAnimationFrame !== 'function') clearTimeout(id);
  else if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(id);
};
// 元素在页面里的矩形；没有布局（测试、无界面）时按画布尺寸、原点在左上角。
function _canvasRect(canvas) {
  if (canvas && typeof canvas.getBoundingClientRect === 'function') return canvas.getBoundingClientRect();
  const w = canvas ? canvas.width || 0 : 0;
  const h = canvas ? canvas.height || 0 : 0;
  return { left: 0, top: 0, right: w, bottom: h, width: w, height: h };
}

class InteractionHandler {
  constructor(app) {
    this.app = app;
    this.dragMode = null;
    this._dragStartScreen = null;
    this._panStart = null;
    this._panned = false;
    this._suppressClick = false;
    this._middleDown = null;
    this._rightDown = null;
    this._downTarget = null;
    this._downButton = -1;
    this._downShift = false;
    this._downCtrl = false;
    this._downAlt = false;
    this._moved = false;
    this._downLastCreated = null;
    this._boxAppend = false;
    this._boxCtrl = false;
    this._boxSelPre = undefined;
    this._dragNodeGroupData = null;
    this._preDragSnapshot = null;
    this._dropTargetConnectionId = null;
    this._lastWorldPos = null;
    this._lastClientX = 0;
    this._lastClientY = 0;
    this._hoverTipTimer = null;
    this._hoverTipNodeId = null;
    this._hoverTipX = 0;
    this._hoverTipY = 0;
    this._ctrlHoverMergeId = null;
    this._edgeScrollKeyDown = false;
    this._edgeScrollRAF = null;
    this._boxEdgeScrollRAF = null;
    this._loopGen = 0;
    this._keyLoopGen = 0;
  }

  // ----- 小工具

  get _store() {
    return this.app.graphStore;
  }

  get _view() {
    return this.app.viewState || {};
  }

  _scheme() {
    return this.app.mouseScheme === 'default' ? 'default' : 'extended';
  }

  _scale() {
    const s = this._view.scale;
    return typeof s === 'number' && s > 0 ? s : 1;
  }

  // Alt 操作、嫁接目标、右键开连线选项卡用的距离和判定缓冲
  _altBuffer() {
    return Math.max(8, 8 / this._scale());
  }

  // 左键选连线、判断点击是否落在空白处用的垂距缓冲
  _clickBuffer() {
    const raw = Number(this.app.connectionClickRange);
    const base = _clampTo(Number.isFinite(raw) ? raw : 8, 1, 60);
    return Math.max(base, base / this._scale());
  }

  _nodeAt(pos) {
    return pos ? this._store.getNodeAt(pos.x, pos.y) : null;
  }

  _emit(name, payload) {
    this.app.uiEvents.emit(name, payload);
  }

  _isSelected(id) {
    return _asSet(this._view.selectedNodeIds).has(id);
  }

  _boxActive() {
    return this._view.isSelecting === true && _isObj(this._view.selectionBox);
  }

  isGestureActive() {
    const app = this.app;
    return Boolean(this.dragMode || this._boxActive() || this._middleDown || this._rightDown || this._downTarget ||
      app.connectingMode || app._pendingNode || (app.dragState && app.dragState.active) ||
      (app.transformState && app.transformState.active) || app._ghostDrag);
  }

  // ----- 滚轮缩放

  handleWheel(deltaY, clientX, clientY) {
    const app = this.app;
    const vs = app.viewState;
    if (!vs) return;
    this._emit('options:hide');
    const canvas = app.renderer && app.renderer.canvas;
    const width = canvas ? canvas.width : 0;
    const height = canvas ? canvas.height : 0;
    let ax = width / 2;
    let ay = height / 2;
    const mode = vs.zoomCenterMode ?? app.zoomCenterMode;
    if (mode === 'mouse' && _finite(clientX) && _finite(clientY)) {
      const r = _canvasRect(canvas);
      const kx = r.width > 0 ? width / r.width : 1;
      const ky = r.height > 0 ? height / r.height : 1;
      ax = (clientX - r.left) * kx;
      ay = (clientY - r.top) * ky;
    }
    const old = this._scale();
    const factor = deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP;
    const lo = _finite(app.minZoomScale) ? app.minZoomScale : 0.1;
    const hi = _finite(app.maxZoomScale) ? app.maxZoomScale : 3;
    const next = _clampTo(old * factor, lo, hi);
    if (next === old) return;
    const ratio = next / old;
    const ox = _finite(vs.offsetX) ? vs.offsetX : 0;
    const oy = _finite(vs.offsetY) ? vs.offsetY : 0;
    app.updateView({ scale: next, offsetX: ax - (ax - ox) * ratio, offsetY: ay - (ay - oy) * ratio });
    app.requestRender();
  }

  // ----- 按下

  handleMouseDown(pos, clientX, clientY, button, shiftKey, ctrlKey, altKey) {
    const app = this.app;
    const store = this._store;
    // 1. 每个手势开始都收起选项卡；记下按下点、按键与修饰键
    this._emit('options:hide');
    this._dragStartScreen = { x: clientX, y: clientY };
    this._downButton = button;
    this._downShift = Boolean(shiftKey);
    this._downCtrl = Boolean(ctrlKey);
    this._downAlt = Boolean(altKey);
    this._clearDropTarget();
    this._boxCtrl = false;
    this._moved = false;
    this._downTarget = null;
    if (pos) this._lastWorldPos = { x: pos.x, y: pos.y };
    this._lastClientX = clientX;
    this._lastClientY = clientY;

    // 2. 旋转 / 缩放模式：左键确认，右键取消
    if (app.transformState && app.transformState.active) {
      if (button === 0) {
        app._optionalStep('confirmTransform');
        this._suppressClick = true;
      } else if (button === 2) {
        app._optionalStep('cancelTransform');
      }
      return;
    }
    // 3. 刚建的节点：只有紧接着的单击还认它
    this._downLastCreated = app._lastCreatedNodeId ?? null;
    app._lastCreatedNodeId = null;
    // 4. 待放节点：左键放下，右键取消
    if (app._pendingNode) {
      if (button === 0) {
        app.placePendingNode(pos);
        this._suppressClick = true;
      } else if (button === 2) {
        app.cancelPendingNode();
      }
      return;
    }
    // 5. Ctrl + 左键点带链接的节点：打开链接
    if (button === 0 && ctrlKey && !shiftKey) {
      const node = this._nodeAt(pos);
      if (node && node.link) {
        app._optionalStep('openNodeLink', node.id);
        this._suppressClick = true;
        return;
      }
    }
    // 6. G 移动中左键：放下
    if (button === 0 && app.dragState && app.dragState.active) {
      app._optionalStep('placeDragGroup');
      this._suppressClick = true;
      return;
    }
    // 7. 右键
    if (button === 2) {
      if (app.dragState && app.dragState.active) {
        app._optionalStep('cancelDrag');
        return;
      }
      if (altKey) {
        const conn = store.getConnectionAt(pos.x, pos.y, this._altBuffer());
        if (conn) {
          const r = app.insertNodeIntoConnection(conn.id, null, pos, null);
          if (r.success && r.newNode) {
            app.selectNodeOnly(r.newNode.id);
            app._notify('已在连线处插入节点');
            app.startEditing(r.newNode.id);
          }
        }
        return;
      }
      if (this._scheme() === 'extended') {
        this._rightDown = { x: clientX, y: clientY, pos: { x: pos.x, y: pos.y } };
        return;
      }
      this._connectOrCreate(pos);
      return;
    }
    // 8. 别的键按下时结束连线（不连）
    if (app.connectingMode) app._stopConnecting();
    // 9. 中键：等松开或越过阈值再定
    if (button === 1) {
      this._middleDown = { x: clientX, y: clientY, pos: { x: pos.x, y: pos.y } };
      return;
    }
    // 10. 左键（及其他键）按在节点上
    const node = this._nodeAt(pos);
    if (node) {
      if (ctrlKey && node.mergedData) {
        this._openTempMerge(node.id);
        this._suppressClick = true;
        return;
      }
      this._downTarget = { type: 'node', id: node.id };
      const before = app._selectionRecord();
      if (shiftKey) app.toggleNodeSelection(node.id);
      else if (!this._isSelected(node.id)) app.selectNodeOnly(node.id);
      else {
        app.lastSelectedNodeId = node.id;
        app.requestRender();
      }
      app.updateView({ activeNodeId: node.id });
      app._pushSelectionHistoryIfChanged(before);
      this._suppressClick = true;
      this.cancelHoverTooltip();
      app.hideNodeTooltip();
      this._beginNodeGroupDrag(pos);
      return;
    }
    // 11. 左键按在连线上
    const conn = store.getConnectionAtPrecise(pos.x, pos.y, this._clickBuffer());
    if (conn) {
      this._downTarget = { type: 'connection', id: conn.id };
      const key = connectionKeyOf(conn.from.id, conn.to.id);
      if (shiftKey) app.toggleConnectionSelection(key);
      else app.selectConnectionOnly(key);
      this._suppressClick = true;
      return;
    }
    // 12. 空白处：扩展方案下 Shift / Ctrl 框选，否则平移
    if (button === 0 && this._scheme() === 'default' && (shiftKey || ctrlKey)) {
      this._startBox(pos, Boolean(shiftKey), Boolean(ctrlKey));
      return;
    }
    const vs = this._view;
    this.dragMode = 'pan';
    this._panStart = { x: clientX, y: clientY, ox: _finite(vs.offsetX) ? vs.offsetX : 0, oy: _finite(vs.offsetY) ? vs.offsetY : 0 };
    this._panned = false;
  }

  // 右键（或 Ctrl + 右键）的连线与建节点规则
  _connectOrCreate(pos) {
    const app = this.app;
    const node = this._nodeAt(pos);
    if (node) {
      if (app.connectingMode && app.connectingStartId === node.id) {
        app._stopConnecting();
      } else if (app.connectingMode && _present(app.connectingStartId)) {
        app.connectNodes(app.connectingStartId, node.id);
        app._stopConnecting();
        this._suppressClick = true;
      } else {
        this._emit('options:hide');
        app._startConnecting(node.id, pos);
      }
      return;
    }
    const startId = app.connectingMode ? app.connectingStartId : null;
    app.createNodeAt(pos, undefined, true, { connectFrom: startId });
    if (app.connectingMode) app._stopConnecting();
  }

  _beginNodeGroupDrag(pos) {
    const app = this.app;
    const ids = [];
    const originalPositions = {};
    for (const id of _asSet(this._view.selectedNodeIds)) {
      const n = this._store.getNode(id);
      if (!n || n.pinned === true) continue;
      ids.push(id);
      originalPositions[id] = { x: n.x, y: n.y };
    }
    this.dragMode = 'nodeGroup';
    this._preDragSnapshot = ids.length > 0 ? app.snapshot() : null;
    this._dragNodeGroupData = {
      ids,
      nodes: ids.map((id) => this._store.getNode(id)),
      originalPositions,
      startX: pos.x,
      startY: pos.y,
      initialMouseX: this._lastClientX,
      initialMouseY: this._lastClientY,
      moved: false,
    };
  }

  _startBox(pos, append, ctrl) {
    const app = this.app;
    this._boxAppend = append;
    this._boxCtrl = ctrl;
    this._boxSelPre = app._selectionRecord();
    app.updateView({ selectionBox: { x: pos.x, y: pos.y, width: 0, height: 0 }, isSelecting: true });
  }

  _updateBox(pos) {
    const box = this._view.selectionBox;
    if (!_isObj(box) || !pos) return;
    this.app.updateView({ selectionBox: { x: box.x, y: box.y, width: pos.x - box.x, height: pos.y - box.y } });
    this.app.updateSelectionFromBox(this._boxAppend, this._boxCtrl);
  }

  // 结束框选；record 为真时按框选之前的选择记一步撤销
  _endBox(record) {
    const app = this.app;
    const pre = this._boxSelPre;
    this._boxSelPre = undefined;
    this._stopBoxEdgeScroll();
    app.updateView({ selectionBox: null, isSelecting: false });
    if (record && pre) app._pushSelectionHistoryIfChanged(pre);
    app._pushStateSnapshot();
  }

  // ----- 移动

  handleMouseMove(pos, clientX, clientY, altKey, ctrlKey) {
    const app = this.app;
    const store = this._store;
    // 1.
    if (pos) this._lastWorldPos = { x: pos.x, y: pos.y };
    this._lastClientX = clientX;
    this._lastClientY = clientY;
    // 2. 旋转 / 缩放
    if (app.transformState && app.transformState.active) {
      app._optionalStep('updateTransformFromMouse', clientX, clientY, Boolean(ctrlKey));
      return;
    }
    // 3. 待放节点跟着指针
    if (app._pendingNode) {
      app.movePendingNode(pos);
      return;
    }
    // 4. 中键按住等阈值：过了就框选（出厂方案没有中键框选，丢掉这次按下）
    if (this._middleDown) {
      const d = this._middleDown;
      if (Math.abs(clientX - d.x) > MIDDLE_CLICK_DRAG_THRESHOLD || Math.abs(clientY - d.y) > MIDDLE_CLICK_DRAG_THRESHOLD) {
        this._middleDown = null;
        if (this._scheme() === 'default') {
          this._startBox(d.pos, this._downShift, this._downCtrl);
          this._updateBox(pos);
          this._ensureBoxEdgeScroll();
        }
      }
      return;
    }
    // 5. 出厂方案的右键按住：过了阈值就框选
    if (this._rightDown) {
      const d = this._rightDown;
      if (Math.abs(clientX - d.x) > MIDDLE_CLICK_DRAG_THRESHOLD || Math.abs(clientY - d.y) > MIDDLE_CLICK_DRAG_THRESHOLD) {
        this._rightDown = null;
        this._startBox(d.pos, this._downShift, this._downCtrl);
        this._updateBox(pos);
        this._ensureBoxEdgeScroll();
      }
      return;
    }
    // 6. 越过拖动阈值
    const thr = this._dragThreshold();
    if (this._dragStartScreen && !this._moved &&
      (Math.abs(clientX - this._dragStartScreen.x) > thr || Math.abs(clientY - this._dragStartScreen.y) > thr)) {
      this._moved = true;
    }
    // 7. 连线中：临时连线的终点跟着指针
    if (app.connectingMode) {
      app._connectTempTo = pos ? { x: pos.x, y: pos.y } : null;
      app.requestRender();
      return;
    }
    // 8. 拖动一组节点：位置原地改，松开时才告诉图仓库
    if (this.dragMode === 'nodeGroup') {
      if (this._moved) this._dragNodeGroupTo(pos, Boolean(altKey));
      return;
    }
    // 9. G 移动
    if (app.dragState && app.dragState.active) {
      if (typeof this._moveDragGroup === 'function') this._moveDragGroup(pos, clientX, clientY);
      return;
    }
    // 10. 框选
    if (this._boxActive()) {
      this._updateBox(pos);
      this._ensureBoxEdgeScroll();
      return;
    }
    // 11. 平移
    if (this.dragMode === 'pan' && this._panStart) {
      const dx = clientX - this._panStart.x;
      const dy = clientY - this._panStart.y;
      if (Math.abs(dx) + Math.abs(dy) > thr) this._panned = true;
      app.updateView({ offsetX: this._panStart.ox + dx, offsetY: this._panStart.oy + dy });
      return;
    }
    // 12. 悬停：只在悬停的节点或连线变了时才改视图
    const vs = this._view;
    const node = pos ? store.getNodeAt(pos.x, pos.y) : null;
    let connKey = null;
    if (!node && pos) {
      const c = store.getConnectionAt(pos.x, pos.y);
      if (c) connKey = connectionKeyOf(c.from.id, c.to.id);
    }
    const nodeId = node ? node.id : null;
    if (nodeId !== (vs.hoveredNodeId ?? null) || connKey !== (vs.hoveredConnectionId ?? null)) {
      app.updateView({ hoveredNodeId: nodeId, hoveredConnectionId: connKey });
    }
    // 13. Ctrl 悬停在合并节点上：临时展开
    if (ctrlKey && node && node.mergedData) {
      if (this._ctrlHoverMergeId !== node.id) this._openTempMerge(node.id);
    } else if (this._ctrlHoverMergeId !== null) {
      this._endTempMerge();
    }
    // 14. 悬停的笔记提示
    this._updateHoverTooltip(node, clientX, clientY, Boolean(altKey));
  }

  _dragThreshold() {
    const t = Number(this.app.dragThreshold);
    return Number.isFinite(t) ? t : 5;
  }

  _dragNodeGroupTo(pos, altKey) {
    const app = this.app;
    const d = this._dragNodeGroupData;
    if (!d || !pos) return;
    const dx = pos.x - d.startX;
    const dy = pos.y - d.startY;
    const nodes = d.nodes;
    for (let i = 0; i < nodes.length; i++) {
      const n = nodes[i];
      const o = d.originalPositions[n.id];
      n.x = o.x + dx;
      n.y = o.y + dy;
    }
    d.moved = true;
    // Alt + 只拖一个节点：指针下两端都是别的节点的连线成为嫁接目标
    let target = null;
    if (altKey && d.ids.length === 1) {
      const c = this._store.getConnectionAt(pos.x, pos.y, this._altBuffer());
      if (c && c.from.id !== d.ids[0] && c.to.id !== d.ids[0]) target = c;
    }
    if (target) {
      if (this._dropTargetConnectionId !== target.id) {
        this._dropTargetConnectionId = target.id;
        app.updateView({ hoveredConnectionId: connectionKeyOf(target.from.id, target.to.id) });
      }
    } else {
      this._clearDropTarget();
    }
    app.requestRender();
  }

  _clearDropTarget() {
    if (this._dropTargetConnectionId === null) return;
    this._dropTargetConnectionId = null;
    if (_present(this._view.hoveredConnectionId)) this.app.updateView({ hoveredConnectionId: null });
  }

  // ----- 松开

  handleMouseUp(button, pos, clientX, clientY, ctrlKey, clickCount) {
    const app = this.app;
    const scheme = this._scheme();
    if (button === 0) {
      // 1. 拖动节点组
      if (this.dragMode === 'nodeGroup') {
        const d = this._dragNodeGroupData;
        const pre = this._preDragSnapshot;
        if (this._moved && d && d.moved) {
          const targetId = this._dropTargetConnectionId;
          this._clearDropTarget();
          let grafted = false;
          if (targetId !== null && d.ids.length === 1) {
            const r = app.insertNodeIntoConnection(targetId, d.ids[0], null, pre);
            if (r.success) {
              grafted = true;
              app._notify('已将节点插入连线');
            }
          }
          if (!grafted && pre) app.commitNodeMove(d.ids, pre);
          this._suppressClick = true;
        } else if (this._downTarget && this._downTarget.type === 'node' && !this._downShift) {
          const id = this._downTarget.id;
          this.cancelHoverTooltip();
          app.hideNodeTooltip();
          if ((clickCount >= 2 && scheme === 'default') || (_present(this._downLastCreated) && id === this._downLastCreated)) {
            app.openNodeOptionsFor(id, clientX, clientY);
          }
        }
        this._endNodeGroupDrag();
        return;
      }
      // 2. 框选
      if (this._boxActive()) {
        if (!this._moved && this._downShift) {
          app.lastSelectedNodeId = null;
          app._selectionOrder = [];
          app.updateView({ selectedNodeIds: new Set(), selectedConnectionKeys: new Set(), activeNodeId: null });
          this._emit('options:hide');
          this._emit('connectionOptions:hide');
        }
        this._endBox(true);
        this._suppressClick = true;
        return;
      }
      // 3. 平移结束（按下点留给随后的 click 判断）
      if (this.dragMode === 'pan') {
        this.dragMode = null;
        this._panStart = null;
        return;
      }
      // 4. 单击连线
      if (this._downTarget && this._downTarget.type === 'connection' && !this._downShift && !this._moved) {
        const id = this._downTarget.id;
        this.cancelHoverTooltip();
        app.hideNodeTooltip();
        if (app.quickDeleteConnectionEnabled) {
          app.deleteConnection(id);
          this._suppressClick = true;
          return;
        }
        if (clickCount >= 2 && scheme === 'default') {
          app.optionsConnectionId = id;
          this._emit('options:hide');
          this._emit('connectionOptions:show', { clientX, clientY, connectionId: id });
        }
        return;
      }
    } else if (button === 1) {
      if (this._middleDown) {
        this._middleDown = null;
        app._optionalStep('openMiddleClickMenu', clientX, clientY);
        return;
      }
      if (this._boxActive()) {
        this._endBox(true);
        return;
      }
    } else if (button === 2 && scheme === 'extended') {
      if (this._boxActive()) {
        this._endBox(true);
        return;
      }
      if (this._rightDown) {
        const at = this._rightDown.pos;
        this._rightDown = null;
        if (ctrlKey || this._downCtrl) {
          this._connectOrCreate(at);
          return;
        }
        const node = this._nodeAt(at);
        if (node) {
          if (!this._isSelected(node.id)) {
            const before = app._selectionRecord();
            app.selectNodeOnly(node.id);
            app._pushSelectionHistoryIfChanged(before);
          }
          app.openNodeOptionsFor(node.id, clientX, clientY);
          return;
        }
        const conn = this._store.getConnectionAt(at.x, at.y, this._altBuffer());
        if (conn) {
          app.optionsConnectionId = conn.id;
          this._emit('options:hide');
          this._emit('connectionOptions:show', { clientX, clientY, connectionId: conn.id });
          return;
        }
        this._emit('options:hide');
        this._emit('connectionOptions:hide');
        return;
      }
    }
    // 其余情况：清掉拖动方式与按下点
    this.dragMode = null;
    this._dragStartScreen = null;
  }

  _endNodeGroupDrag() {
    this.dragMode = null;
    this._dragNodeGroupData = null;
    this._preDragSnapshot = null;
  }

  // 拖动作废（Esc、在窗口外松开）：节点回到按下时的位置，不记撤销
  _abortNodeGroupDrag() {
    const d = this._dragNodeGroupData;
    if (d) {
      for (const n of d.nodes) {
        const o = d.originalPositions[n.id];
        if (o && this._store.getNode(n.id) === n) {
          n.x = o.x;
          n.y = o.y;
        }
      }
    }
    this._endNodeGroupDrag();
    this._clearDropTarget();
    this._suppressClick = false;
    this._panned = false;
    this._moved = false;
    this._downTarget = null;
    this._downShift = false;
    // 悬停提示重新就位：下一次移动重新判断悬停的节点
    this._hoverTipNodeId = null;
    this.app.requestRender();
  }

  // ----- 左键单击（在松开之后）：返回 true 表示这次单击已被用掉

  handleCanvasClick(pos, clientX, clientY, shiftKey) {
    const app = this.app;
    if (this._suppressClick) {
      this._suppressClick = false;
      return true;
    }
    if (this._panned) {
      this._panned = false;
      return true;
    }
    const p = this._dragStartScreen;
    if (p && Math.hypot(clientX - p.x, clientY - p.y) > this._dragThreshold()) return true;
    const node = this._nodeAt(pos);
    const conn = node ? null : this._store.getConnectionAtPrecise(pos.x, pos.y, this._clickBuffer());
    if (!node && !conn) {
      app.clearSelection();
      this._emit('options:hide');
      this._emit('connectionOptions:hide');
    }
    return false;
  }

  // 右键交给按下处理
  handleRightClick() {}

  // ----- 在窗口外松开

  handleGlobalMouseUp() {
    let ended = false;
    if (this._middleDown) {
      this._middleDown = null;
      ended = true;
    }
    if (this._rightDown) {
      this._rightDown = null;
      ended = true;
    }
    this._downTarget = null;
    this._downShift = false;
    if (this.dragMode === 'pan') {
      this.dragMode = null;
      this._panStart = null;
      ended = true;
    }
    if (this.dragMode === 'nodeGroup') {
      const keepSuppress = this._suppressClick;
      this._abortNodeGroupDrag();
      this._suppressClick = keepSuppress;
      ended = true;
    }
    if (this._boxActive()) {
      this._endBox(false);
      ended = true;
    }
    if (ended) {
      this._dragStartScreen = null;
      this._panned = false;
      this._moved = false;
    }
  }

  // ----- 离开画布、失焦

  mouseLeaveCanvas() {
    this._endTempMerge();
    this.cancelHoverTooltip();
    this.app.hideNodeTooltip();
    this._clearDropTarget();
    const vs = this._view;
    if (_present(vs.hoveredNodeId) || _present(vs.hoveredConnectionId)) {
      this.app.updateView({ hoveredNodeId: null, hoveredConnectionId: null });
    }
  }

  bailOutPressStates() {
    this._stopBoxEdgeScroll();
    this._stopKeyEdgeScroll();
    this.handleGlobalMouseUp();
    this.mouseLeaveCanvas();
  }

  // ----- 悬停提示

  cancelHoverTooltip() {
    if (this._hoverTipTimer !== null) {
      clearTimeout(this._hoverTipTimer);
      this._hoverTipTimer = null;
    }
  }

  _hoverDelay() {
    const v = Number(this._view.hoverDelayMs);
    return _clampTo(Number.isFinite(v) && v > 0 ? v : HOVER_TIP_DEFAULT_MS, 100, 2000);
  }

  _updateHoverTooltip(node, clientX, clientY, altKey) {
    const app = this.app;
    if (app.ui && typeof app.ui.isNodeOptionsOpen === 'function' && app.ui.isNodeOptionsOpen()) {
      this.cancelHoverTooltip();
      this._hoverTipNodeId = null;
      return;
    }
    if (altKey) {
      this.cancelHoverTooltip();
      app.hideNodeTooltip();
      return;
    }
    this._hoverTipX = clientX;
    this._hoverTipY = clientY;
    const id = node ? node.id : null;
    if (id === this._hoverTipNodeId) return;
    this.cancelHoverTooltip();
    this._hoverTipNodeId = id;
    if (node && typeof node.note === 'string' && node.note.trim() !== '') {
      this._hoverTipTimer = setTimeout(() => {
        this._hoverTipTimer = null;
        if (this._hoverTipNodeId === id && this._store.getNode(id)) app.showNodeTooltip(id, this._hoverTipX, this._hoverTipY);
      }, this._hoverDelay());
    } else {
      app.hideNodeTooltip();
    }
  }

  // ----- 合并节点的临时展开（Ctrl）

  _openTempMerge(id) {
    this._ctrlHoverMergeId = id;
    this.app._optionalStep('tempUnmergeNodes', [id]);
  }

  _endTempMerge() {
    if (this._ctrlHoverMergeId === null) return;
    this._ctrlHoverMergeId = null;
    this.app._optionalStep('tempUnmergeEnd');
  }

  // ----- 边缘滚动

  _edgeDirection(factor) {
    const canvas = this.app.renderer && this.app.renderer.canvas;
    const r = _canvasRect(canvas);
    const x = this._lastClientX - r.left;
    const y = this._lastClientY - r.top;
    const band = Number(this.app.edgeScrollThreshold) || 50;
    const speed = (Number(this.app.edgeScrollSpeed) || 0.5) * factor;
    const inside = x >= 0 && y >= 0 && x <= r.width && y <= r.height;
    let dx = 0;
    let dy = 0;
    if (x < band) dx = speed;
    else if (x > r.width - band) dx = -speed;
    if (y < band) dy = speed;
    else if (y > r.height - band) dy = -speed;
    return { dx, dy, inside };
  }

  // 每个循环带一个代号：停下时代号作废，取消不了的旧帧到点也什么都不做
  _ensureBoxEdgeScroll() {
    if (this._boxEdgeScrollRAF !== null || this.app.edgeScrollEnabled === false) return;
    const gen = ++this._loopGen;
    const step = () => {
      if (gen !== this._loopGen) return;
      this._boxEdgeScrollRAF = null;
      if (!this._boxActive()) return;
      const { dx, dy } = this._edgeDirection(BOX_EDGE_SCROLL_FACTOR);
      if (dx === 0 && dy === 0) return;
      const vs = this._view;
      this.app.updateView({ offsetX: vs.offsetX + dx, offsetY: vs.offsetY + dy });
      this.app.requestRender();
      this._boxEdgeScrollRAF = _frame(step);
    };
    this._boxEdgeScrollRAF = _frame(step);
  }

  _stopBoxEdgeScroll() {
    if (this._boxEdgeScrollRAF === null) return;
    _cancelFrame(this._boxEdgeScrollRAF);
    this._boxEdgeScrollRAF = null;
    this._loopGen++;
  }

  _startKeyEdgeScroll() {
    this._edgeScrollKeyDown = true;
    if (this._edgeScrollRAF !== null) return;
    const gen = ++this._keyLoopGen;
    const step = () => {
      if (gen !== this._keyLoopGen) return;
      this._edgeScrollRAF = null;
      if (!this._edgeScrollKeyDown) return;
      const app = this.app;
      const { dx, dy, inside } = this._edgeDirection(KEY_EDGE_SCROLL_FACTOR);
      if (inside && (dx !== 0 || dy !== 0)) {
        const vs = this._view;
        app.updateView({ offsetX: vs.offsetX + dx, offsetY: vs.offsetY + dy });
        if (app.connectingMode) {
          const r = _canvasRect(app.renderer && app.renderer.canvas);
          const v = this._view;
          const s = this._scale();
          app._connectTempTo = { x: (this._lastClientX - r.left - v.offsetX) / s, y: (this._lastClientY - r.top - v.offsetY) / s };
        }
        app.requestRender();
      }
      this._edgeScrollRAF = _frame(step);
    };
    this._edgeScrollRAF = _frame(step);
  }

  _stopKeyEdgeScroll() {
    this._edgeScrollKeyDown = false;
    if (this._edgeScrollRAF === null) return;
    _cancelFrame(this._edgeScrollRAF);
    this._edgeScrollRAF = null;
    this._keyLoopGen++;
  }

  // ----- 键盘

  // 按键对应的画布动作 id（键位表里第一个完全相同的组合）
  _matchAction(event) {
    return this.app.shortcutManager.getActionIdFromKeyboardEvent(event);
  }

  _isKeyBound(key) {
    const all = this.app.shortcutManager.getAll();
    return Object.keys(all).some((id) => all[id] && all[id].key === key);
  }

  handleKeyDown(event) {
    const app = this.app;
    const e = event || {};
    const key = typeof e.key === 'string' ? e.key : '';
    const lower = key.toLowerCase();
    const prevent = () => {
      if (typeof e.preventDefault === 'function') e.preventDefault();
    };
    // 1. 拖出进行中：只认 Esc
    if (app._ghostDrag) {
      if (key === 'Escape') app._optionalStep('cancelGhostDrag');
      return;
    }
    // 2. 输入法组字中
    if (e.isComposing) return;
    // 3. 导入图片中、助手的工具在改图：画布按键一律不理
    if (app._isImportingImages || app._isAIOperating) return;
    // 4. 笔记编辑器里
    if (_insideNoteEditor(e.target)) return;
    // 5. 查询面板开着时 Esc 关它
    if (key === 'Escape' && app.queryPanelVisible) {
      app.hideQueryPanel();
      return;
    }
    // 6. 输入框里的键留给输入框
    if (_isEditableTarget(e.target)) return;
    // 7. 有模态框
    if (app.ui && typeof app.ui.isModalOpen === 'function' && app.ui.isModalOpen()) return;
    // 8. 旋转 / 缩放模式
    if (app.transformState && app.transformState.active) {
      if (key === 'Enter') app._optionalStep('confirmTransform');
      else if (key === 'Escape') app._optionalStep('cancelTransform');
      return;
    }
    // 9.
    if (key === 'Alt') {
      this.cancelHoverTooltip();
      app.hideNodeTooltip();
    }
    // 10. G 移动：X / Y 锁轴，Enter 放下
    if (app.dragState && app.dragState.active && !e.ctrlKey && !e.altKey && !e.metaKey) {
      if (lower === 'x' || lower === 'y') {
        prevent();
        app.toggleDragAxis(lower);
        return;
      }
      if (key === 'Enter') {
        app._optionalStep('placeDragGroup');
        return;
      }
    }
    // 11. Esc（不能绑定到动作）
    if (key === 'Escape') {
      this._handleEscape();
      return;
    }
    // 12. Ctrl + 主键盘数字：指定移动目标
    const digit = this._mainDigit(e);
    if (digit !== null && e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey) {
      prevent();
      app.setMoveTargetFromSelection(digit);
      return;
    }
    // 13. 小键盘 1–3：核心等级；0 与小键盘 Delete：去掉等级
    const pad = this._keypadLevel(e);
    if (pad !== undefined) {
      prevent();
      if (_present(app.lastSelectedNodeId)) app.setCoreLevel(app.lastSelectedNodeId, pad);
      return;
    }
    // 14. 动作表
    const actionId = this._matchAction(e);
    if (actionId) {
      if (app._editBlueprintId && EDITOR_BLOCKED_ACTIONS.includes(actionId)) return;
      const onCanvas = Boolean(app.ui && typeof app.ui.isMouseOnCanvas === 'function' && app.ui.isMouseOnCanvas());
      if (actionId === 'copySelected' && !(onCanvas && _asSet(this._view.selectedNodeIds).size > 0)) return;
      if (actionId === 'pasteClipboard' && !onCanvas) return;
      prevent();
      app._runAction(actionId, e);
      return;
    }
    // 15. M（没绑定动作时）：边缘滚动
    if (lower === 'm' && !e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey && !this._isKeyBound('m')) {
      this._startKeyEdgeScroll();
      return;
    }
    // 16. Delete：删除选中
    if (key === 'Delete') {
      prevent();
      app.deleteSelected();
    }
  }

  _handleEscape() {
    const app = this.app;
    if (app._pendingNode) {
      app.cancelPendingNode();
      return;
    }
    if (this.dragMode === 'nodeGroup') {
      this._abortNodeGroupDrag();
      this._emit('options:hide');
      return;
    }
    if (app.dragState && app.dragState.active) app._optionalStep('cancelDrag');
    if (app.connectingMode) app._stopConnecting();
    const ui = app.ui;
    if (ui && typeof ui.closeOptionSubmenu === 'function' && ui.closeOptionSubmenu()) return;
    if (ui && typeof ui.closeMiddleMenu === 'function' && ui.closeMiddleMenu()) return;
    if (app._editBlueprintId && ui && typeof ui.requestExitBlueprintEdit === 'function') {
      ui.requestExitBlueprintEdit();
      return;
    }
    this._emit('options:hide');
  }

  // 主键盘的数字键（不是小键盘）："0".."9" 或 null
  _mainDigit(e) {
    if (typeof e.code === 'string' && e.code !== '') {
      const m = /^Digit([0-9])$/.exec(e.code);
      return m ? m[1] : null;
    }
    return /^[0-9]$/.test(e.key) && e.location !== 3 ? e.key : null;
  }

  // 小键盘的核心等级键：1–3，清除为 null；别的键 undefined
  _keypadLevel(e) {
    const code = typeof e.code === 'string' ? e.code : '';
    const m = /^Numpad([0-3])$/.exec(code);
    if (m) return m[1] === '0' ? null : Number(m[1]);
    if (code === 'NumpadDecimal' && e.key === 'Delete') return null;
    if (code === '' && e.location === 3) {
      if (/^[1-3]$/.test(e.key)) return Number(e.key);
      if (e.key === '0' || e.key === 'Delete') return null;
    }
    return undefined;
  }

  handleKeyUp(event) {
    const app = this.app;
    const e = event || {};
    const lower = String(e.key || '').toLowerCase();
    if (lower === 'm' && !e.ctrlKey && !e.altKey && !e.metaKey) this._stopKeyEdgeScroll();
    if (e.key === 'Control') this._endTempMerge();
    if (app._tempUnmergedNodes && app._tempUnmergedNodes.size > 0 && (lower === 'm' || e.key === 'Shift' || e.key === 'Control')) {
      app._optionalStep('tempUnmergeEnd');
    }
  }
}

// ---------------------------------------------------------------------------
// 视图与选择：平移回中、提交拖动、各种改选择的方式（单击、框选、连通块、全选）
// ---------------------------------------------------------------------------

const AppViewSelection = {
  // 悬停的节点（还存在时），否则 null
  _hoveredNodeId() {
    const vs = this.viewState;
    const id = vs ? vs.hoveredNodeId : null;
    return _present(id) && this.graphStore.getNode(id) ? id : null;
  },

  // 悬停优先：指针下有节点就是它，否则给定的 id
  _hoverFirst(defaultIds) {
    const hovered = this._hoveredNodeId();
    if (hovered !== null) return [hovered];
    return defaultIds ? Array.from(defaultIds) : [];
  },

  _selectedNodeIds() {
    return Array.from(_asSet(this.viewState && this.viewState.selectedNodeIds));
  },

  _applyNodeSelection(set) {
    this.updateView({ selectedNodeIds: set, selectedConnectionKeys: this._derivedConnectionKeys(set) });
    this._pushStateSnapshot();
    this.requestRender();
  },

  toggleNodeSelection(id) {
    if (!this.graphStore.getNode(id)) return;
    const set = new Set(this._selectedNodeIds());
    if (set.has(id)) {
      set.delete(id);
      if (this.lastSelectedNodeId === id) this.lastSelectedNodeId = null;
      this._selectionOrder = this._selectionOrder.filter((x) => x !== id);
    } else {
      set.add(id);
      this.lastSelectedNodeId = id;
      if (!this._selectionOrder.includes(id)) this._selectionOrder.push(id);
    }
    this._applyNodeSelection(set);
  },

  deselectNodes(ids) {
    const gone = Array.from(ids || []).filter((id) => this.graphStore.getNode(id));
    if (gone.length === 0) return;
    const drop = new Set(gone);
    const set = new Set(this._selectedNodeIds().filter((id) => !drop.has(id)));
    this._selectionOrder = this._selectionOrder.filter((id) => !drop.has(id));
    if (drop.has(this.lastSelectedNodeId)) this.lastSelectedNodeId = null;
    this._applyNodeSelection(set);
  },

  toggleConnectionSelection(key) {
    const keys = new Set(_asSet(this.viewState && this.viewState.selectedConnectionKeys));
    if (keys.has(key)) keys.delete(key);
    else keys.add(key);
    this.updateView({ selectedConnectionKeys: keys });
    this._pushStateSnapshot();
    this.requestRender();
  },

  selectConnectionOnly(key) {
    this._selectionOrder = [];
    this.lastSelectedNodeId = null;
    this.updateView({ selectedNodeIds: new Set(), activeNodeId: null, selectedConnectionKeys: new Set([key]) });
    this._pushStateSnapshot();
    this.requestRender();
  },

  // 框选的一步（每次指针移动）：Ctrl 减去、追加时并上，否则恰好是框住的
  updateSelectionFromBox(append, ctrl) {
    const vs = this.viewState;
    const box = vs && vs.selectionBox;
    if (!_isObj(box)) return;
    const left = Math.min(box.x, box.x + box.width);
    const right = Math.max(box.x, box.x + box.width);
    const top = Math.min(box.y, box.y + box.height);
    const bottom = Math.max(box.y, box.y + box.height);
    const store = this.graphStore;
    const boxedNodes = new Set();
    for (const n of store.nodes) {
      if (_present(n.mergedInto)) continue;
      const rect = getImageNodeRect(n);
      if (rect) {
        if (n.x + rect.w / 2 >= left && n.x - rect.w / 2 <= right && n.y + rect.h / 2 >= top && n.y - rect.h / 2 <= bottom) {
          boxedNodes.add(n.id);
        }
        continue;
      }
      const cx = n.x < left ? left : n.x > right ? right : n.x;
      const cy = n.y < top ? top : n.y > bottom ? bottom : n.y;
      const r = _finite(n.radius) ? n.radius : 0;
      const dx = n.x - cx;
      const dy = n.y - cy;
      if (dx * dx + dy * dy <= r * r) boxedNodes.add(n.id);
    }
    const rect = { x: left, y: top, width: right - left, height: bottom - top };
    const boxedKeys = new Set();
    for (const c of store.connections) {
      if (GeometryUtils.segmentIntersectsRect(c.from.x, c.from.y, c.to.x, c.to.y, rect)) boxedKeys.add(connectionKeyOf(c.from.id, c.to.id));
    }
    const current = _asSet(vs.selectedNodeIds);
    const currentKeys = _asSet(vs.selectedConnectionKeys);
    let nodes;
    if (ctrl) nodes = new Set(Array.from(current).filter((id) => !boxedNodes.has(id)));
    else if (append) nodes = new Set([...current, ...boxedNodes]);
    else nodes = boxedNodes;
    let keys;
    if (ctrl) keys = new Set(Array.from(currentKeys).filter((k) => !boxedKeys.has(k)));
    else if (append) keys = new Set([...currentKeys, ...boxedKeys, ...this._derivedConnectionKeys(nodes)]);
    else keys = new Set([...boxedKeys, ...this._derivedConnectionKeys(nodes)]);
    this._selectionOrder = [];
    this.updateView({ selectedNodeIds: nodes, selectedConnectionKeys: keys });
    this._pushStateSnapshot();
    if (ctrl && nodes.size === 0 && keys.size === 0) {
      this.uiEvents.emit('options:hide');
      this.uiEvents.emit('connectionOptions:hide');
    }
  },

  // L：悬停优先的种子节点所在的连通块（分隔线不通）
  selectAllConnected() {
    const seeds = this._hoverFirst(this._selectedNodeIds());
    if (seeds.length === 0) return;
    const reached = this.graphStore.getReachableNodes(seeds);
    if (reached.size === 0) return;
    this.selectNodes(Array.from(reached));
  },

  // Ctrl+L：种子再加一层邻居
  selectLayerAdd() {
    const seeds = this._hoverFirst(this._selectedNodeIds()).filter((id) => this.graphStore.getNode(id));
    if (seeds.length === 0) return;
    const all = new Set(seeds);
    let added = 0;
    for (const id of seeds) {
      for (const n of this.graphStore.getAdjacentNodes(id)) {
        if (n && !all.has(n.id)) {
          all.add(n.id);
          added++;
        }
      }
    }
    if (added === 0) return;
    this.selectNodes(Array.from(all));
  },

  // Ctrl+A：全部可见节点
  selectAllNodes() {
    const ids = this.graphStore.getVisibleNodes().map((n) => n.id);
    if (ids.length === 0) return;
    this.selectNodes(ids);
  },

  // 视角回到选中节点的重心，缩放不变
  focusSelectedCenter() {
    const nodes = this._selectedNodeIds().map((id) => this.graphStore.getNode(id)).filter(Boolean);
    if (nodes.length === 0) {
      this._notify('未选中任何节点');
      return;
    }
    let sx = 0;
    let sy = 0;
    for (const n of nodes) {
      sx += n.x;
      sy += n.y;
    }
    this._centerViewOn(sx / nodes.length, sy / nodes.length);
  },

  _centerViewOn(x, y) {
    const c = this.renderer && this.renderer.canvas;
    if (!c) return;
    const s = this.getView().scale;
    this.updateView({ offsetX: c.width / 2 - x * s, offsetY: c.height / 2 - y * s });
    this.requestRender();
  },

  // 结束一次拖动（鼠标、旋转缩放、嫁接失败）：真动了的节点记一步撤销、一个批次
  commitNodeMove(ids, preSnapshot) {
    const store = this.graphStore;
    const before = new Map();
    for (const n of (preSnapshot && preSnapshot.nodes) || []) before.set(n.id, n);
    const moved = [];
    for (const id of ids || []) {
      const n = store.getNode(id);
      const old = before.get(id);
      if (n && old && (n.x !== old.x || n.y !== old.y)) moved.push(n);
    }
    if (moved.length === 0) return false;
    this.historyManager.push(preSnapshot);
    store.beginBatch();
    for (const n of moved) {
      store.recordUpdate({ type: 'updateNode', id: n.id, x: n.x, y: n.y });
      this.moveTargetManager.updateTargetPosition(n.id, n.x, n.y);
    }
    store.endBatch();
    this._pushStateSnapshot();
    this.requestRender();
    return true;
  },
};

// ---------------------------------------------------------------------------
// 节点编辑：新建、重命名、选项卡动作、B / F / N / X、删除、清理、核心等级、钉固、改色、J 与 Alt+J、程序汇总
// ---------------------------------------------------------------------------

const AppNodeEditing = {
  _toast(text) {
    if (this.ui && typeof this.ui._showToast === 'function') this._uiCall('_showToast', text);
    else this._notify(text);
  },

  // 新建节点。withHistory 为假时调用方自己记撤销（一次建多个）；opts.connectFrom：同一步里从它连过来
  createNodeAt(pos, data, withHistory = true, opts = {}) {
    const store = this.graphStore;
    if (withHistory) this.historyManager.push(this.snapshot());
    const fields = { x: pos && _finite(pos.x) ? pos.x : 0, y: pos && _finite(pos.y) ? pos.y : 0 };
    if (_isObj(data)) {
      for (const k of ['text', 'note', 'noteFormat', 'noteAlign', 'link', 'imagePath', 'imageOriginalPath', 'imageAspect', 'imageVisible', 'color']) {
        if (data[k] !== undefined) fields[k] = data[k];
      }
    }
    const node = store.addNode(fields);
    if (!node) return null;
    const from = opts && opts.connectFrom;
    if (_present(from) && store.getNode(from)) store.addConnection(from, node.id);
    if (!_isObj(data)) this.startEditing(node.id);
    if (withHistory) this._lastCreatedNodeId = node.id;
    this._pushStateSnapshot();
    return node;
  },

  openNodeOptionsFor(nodeId, clientX, clientY) {
    if (!this.graphStore.getNode(nodeId)) return;
    this.optionsNodeId = nodeId;
    this.lastSelectedNodeId = nodeId;
    this.uiEvents.emit('connectionOptions:hide');
    this.uiEvents.emit('options:show', { clientX, clientY });
    this.requestRender();
  },

  startEditing(nodeId) {
    if (!this.graphStore.getNode(nodeId)) return;
    this.editingNodeId = nodeId;
    this.uiEvents.emit('editor:show', { nodeId });
  },

  finishEditing(text) {
    const id = this.editingNodeId;
    const node = _present(id) ? this.graphStore.getNode(id) : null;
    if (node) {
      const trimmed = String(text ?? '').trim();
      const name = trimmed === '' ? DEFAULT_NODE_TEXT : trimmed;
      if (name !== node.text) {
        this.historyManager.push(this.snapshot());
        this.graphStore.updateNodeText(id, name);
      }
    }
    this.editingNodeId = null;
    this.uiEvents.emit('editor:hide');
    this.requestRender();
  },

  cancelEditing() {
    this.editingNodeId = null;
    this.uiEvents.emit('editor:hide');
    this.requestRender();
  },

  getOptionsNodeId() {
    return this.optionsNodeId;
  },

  getOptionsNodeText() {
    const n = _present(this.optionsNodeId) ? this.graphStore.getNode(this.optionsNodeId) : null;
    return n ? n.text : '';
  },

  handleOptionAction(action) {
    const id = this.optionsNodeId;
    const node = _present(id) ? this.graphStore.getNode(id) : null;
    const close = () => this.uiEvents.emit('options:hide');
    if (node) {
      switch (action) {
        case 'note':
          this._emitNoteShow(node);
          close();
          break;
        case 'rename':
          close();
          this.startEditing(id);
          break;
        case 'color':
          this.uiEvents.emit('colors:toggle', { nodeId: id });
          break;
        case 'unmergeFull':
          if (node.mergedData) this._optionalStep('unmergeNodes', [id]);
          else this._optionalStep('unmergeSelectedFull');
          close();
          break;
        case 'export':
          this._optionalStep('exportNode', id);
          close();
          break;
        case 'viewImage':
          this.uiEvents.emit('image:show', { id });
          close();
          break;
        case 'toggleImageVisible':
          this._optionalStep('toggleNodeImageVisible', id);
          break;
        case 'ocr':
          this._optionalStep('openOcrForNode', id);
          close();
          break;
        case 'delete':
          this.deleteNode(id);
          break;
        default:
          break;
      }
    }
    this.requestRender();
  },

  _emitNoteShow(node) {
    if (typeof this.openNoteWindow === 'function') {
      this.openNoteWindow(node.id);
      return;
    }
    this.uiEvents.emit('note:show', {
      id: node.id,
      title: node.text,
      note: typeof node.note === 'string' ? node.note : '',
      noteFormat: node.noteFormat || 'txt',
      noteAlign: node.noteAlign || 'left',
    });
  },

  // B、N、Shift+V 的目标：悬停的节点，否则第一个选中的节点
  _nodeTarget() {
    const hovered = this._hoveredNodeId();
    if (hovered !== null) return this.graphStore.getNode(hovered);
    for (const id of this._selectedNodeIds()) {
      const n = this.graphStore.getNode(id);
      if (n) return n;
    }
    this._toast('请先悬停或选中一个节点');
    return null;
  },

  // F 的目标：悬停的连线、悬停的节点、第一条选中的连线、第一个选中的节点
  _nodeOrConnectionTarget() {
    const vs = this.viewState || {};
    const store = this.graphStore;
    const connOfKey = (key) => {
      const [a, b] = String(key).split('_').map(Number);
      return store.findConnectionByPair(a, b);
    };
    if (_present(vs.hoveredConnectionId)) {
      const c = connOfKey(vs.hoveredConnectionId);
      if (c) return { type: 'connection', conn: c };
    }
    const hovered = this._hoveredNodeId();
    if (hovered !== null) return { type: 'node', node: store.getNode(hovered) };
    for (const key of _asSet(vs.selectedConnectionKeys)) {
      const c = connOfKey(key);
      if (c) return { type: 'connection', conn: c };
    }
    for (const id of _asSet(vs.selectedNodeIds)) {
      const n = store.getNode(id);
      if (n) return { type: 'node', node: n };
    }
    this._toast('请先悬停或选中一个节点或连线');
    return null;
  },

  openNoteByShortcut() {
    const node = this._nodeTarget();
    if (node) this._emitNoteShow(node);
  },

  openOptionsByShortcut() {
    const t = this._nodeOrConnectionTarget();
    if (!t) return;
    const c = this.renderer && this.renderer.canvas;
    const r = _canvasRect(c);
    const v = this.getView();
    const wx = t.type === 'node' ? t.node.x : (t.conn.from.x + t.conn.to.x) / 2;
    const wy = t.type === 'node' ? t.node.y : (t.conn.from.y + t.conn.to.y) / 2;
    let x = r.left + wx * v.scale + v.offsetX;
    let y = r.top + wy * v.scale + v.offsetY;
    if (x < r.left || x > r.left + r.width) x = r.left + r.width / 2;
    if (y < r.top || y > r.top + r.height) y = r.top + r.height / 2;
    if (t.type === 'node') {
      this.optionsNodeId = t.node.id;
      this.lastSelectedNodeId = t.node.id;
      this.uiEvents.emit('connectionOptions:hide');
      this.uiEvents.emit('options:show', { clientX: x, clientY: y });
    } else {
      this.optionsConnectionId = t.conn.id;
      this.uiEvents.emit('options:hide');
      this.uiEvents.emit('connectionOptions:show', { clientX: x, clientY: y, connectionId: t.conn.id });
    }
    this.requestRender();
  },

  _handleOpenRename() {
    if (this._isAIOperating) return;
    const node = this._nodeTarget();
    if (!node) return;
    this.uiEvents.emit('connectionOptions:hide');
    this.uiEvents.emit('options:hide');
    this.startEditing(node.id);
  },

  // X：悬停的节点单独删，否则删选中
  deleteSelectedHoverFirst() {
    const hovered = this._hoveredNodeId();
    if (hovered !== null) this.deleteNode(hovered);
    else this.deleteSelected();
  },

  deleteSelected() {
    const vs = this.viewState || {};
    const store = this.graphStore;
    const ids = Array.from(_asSet(vs.selectedNodeIds)).filter((id) => store.getNode(id));
    const conns = [];
    for (const key of _asSet(vs.selectedConnectionKeys)) {
      const [a, b] = String(key).split('_').map(Number);
      const c = store.findConnectionByPair(a, b);
      if (c) conns.push(c.id);
    }
    if (ids.length === 0 && conns.length === 0) return;
    this.historyManager.push(this.snapshot());
    const targetsBefore = this.moveTargetManager.getAll().length;
    store.beginBatch();
    for (const id of conns) store.removeConnection(id);
    for (const id of ids) {
      this._dropMoveTargetsOf(id);
      store.removeNode(id);
    }
    store.endBatch();
    this.lastSelectedNodeId = null;
    this._selectionOrder = [];
    if (_present(this.optionsNodeId) && !store.getNode(this.optionsNodeId)) {
      this.optionsNodeId = null;
      this.uiEvents.emit('options:hide');
    }
    this.updateView({ selectedNodeIds: new Set(), selectedConnectionKeys: new Set(), activeNodeId: null });
    if (this.moveTargetManager.getAll().length !== targetsBefore) this._moveTargetsChanged();
    this._pushStateSnapshot();
    this.requestRender();
  },

  // 移动目标里指向这个节点（合并节点连同成员）的键去掉
  _dropMoveTargetsOf(id) {
    const n = this.graphStore.getNode(id);
    this.moveTargetManager.removeByNodeId(id);
    if (n && n.mergedData) for (const m of n.mergedData.members || []) if (m) this.moveTargetManager.removeByNodeId(m.id);
  },

  _moveTargetsChanged() {
    this.uiEvents.emit('moveTarget:render', { targets: this.moveTargetManager.getAll() });
    this._doAutoSave();
  },

  cleanDefaultNodes() {
    const store = this.graphStore;
    const victims = store.getVisibleNodes().filter((n) => n.text === DEFAULT_NODE_TEXT && (typeof n.note !== 'string' || n.note.trim() === ''));
    if (victims.length === 0) {
      this._notify('没有可清理的默认节点');
      return;
    }
    this.historyManager.push(this.snapshot());
    const targetsBefore = this.moveTargetManager.getAll().length;
    store.beginBatch();
    for (const n of victims) {
      this._dropMoveTargetsOf(n.id);
      store.removeNode(n.id);
    }
    store.endBatch();
    this._pruneSelection();
    if (this.moveTargetManager.getAll().length !== targetsBefore) this._moveTargetsChanged();
    this._pushStateSnapshot();
    this.requestRender();
    this._notify(`已清理 ${victims.length} 个默认节点`);
  },

  // 选择里去掉已不存在的节点与连线
  _pruneSelection() {
    const store = this.graphStore;
    const vs = this.viewState || {};
    const exists = (id) => _present(id) && store.getNode(id) !== null;
    const keyExists = (key) => {
      const [a, b] = String(key).split('_').map(Number);
      return exists(a) && exists(b) && store.findConnectionByPair(a, b) !== null;
    };
    if (!exists(this.lastSelectedNodeId)) this.lastSelectedNodeId = null;
    this._selectionOrder = this._selectionOrder.filter(exists);
    const changes = {
      selectedNodeIds: new Set(Array.from(_asSet(vs.selectedNodeIds)).filter(exists)),
      selectedConnectionKeys: new Set(Array.from(_asSet(vs.selectedConnectionKeys)).filter(keyExists)),
    };
    if (_present(vs.activeNodeId) && !exists(vs.activeNodeId)) changes.activeNodeId = null;
    if (_present(vs.hoveredNodeId) && !exists(vs.hoveredNodeId)) changes.hoveredNodeId = null;
    if (_present(vs.hoveredConnectionId) && !keyExists(vs.hoveredConnectionId)) changes.hoveredConnectionId = null;
    this.updateView(changes);
  },

  // 核心等级：直接写节点字段（不进日志、不进撤销），随后立刻整份保存
  setCoreLevel(nodeId, level) {
    const node = this.graphStore.getNode(nodeId);
    if (!node) return;
    const next = level === 1 || level === 2 || level === 3 ? level : null;
    if ((node.coreLevel ?? null) === next) return;
    if (next !== null && !node.originalColor) node.originalColor = node.color;
    node.color = next !== null ? CanvasRenderer.CORE_COLORS[next] : node.originalColor || node.color;
    node.coreLevel = next;
    this._saveAppSettings();
    this._doAutoSave();
    this.requestRender();
    this._pushStateSnapshot();
  },

  setNodesPinned(nodeIds, value) {
    const v = Boolean(value);
    const nodes = Array.from(nodeIds || []).map((id) => this.graphStore.getNode(id)).filter(Boolean);
    if (nodes.length === 0 || nodes.every((n) => (n.pinned === true) === v)) return;
    this.historyManager.push(this.snapshot());
    this.graphStore.beginBatch();
    for (const n of nodes) this.graphStore.setNodePinned(n.id, v);
    this.graphStore.endBatch();
    this._pushStateSnapshot();
    this.requestRender();
  },

  applyNodeColorToOptions(color) {
    const id = this.optionsNodeId;
    if (!_present(id) || !this.graphStore.getNode(id)) return;
    this.historyManager.push(this.snapshot());
    this.graphStore.updateNodeColor(id, color);
    this.requestRender();
  },

  applyBatchNodeColor(color) {
    const ids = this._selectedNodeIds().filter((id) => this.graphStore.getNode(id));
    if (ids.length === 0) return;
    this.historyManager.push(this.snapshot());
    this.graphStore.beginBatch();
    for (const id of ids) this.graphStore.updateNodeColor(id, color);
    this.graphStore.endBatch();
    this.requestRender();
  },

  // J：以一个节点为中心，连到其余每个选中节点
  _handleBatchConnect() {
    if (this._isAIOperating) return;
    const store = this.graphStore;
    const ids = this._selectedNodeIds().filter((id) => store.getNode(id));
    if (ids.length < 2) return;
    const hovered = this._hoveredNodeId();
    let center = ids[0];
    if (ids.includes(this.lastSelectedNodeId)) center = this.lastSelectedNodeId;
    else if (hovered !== null && ids.includes(hovered)) center = hovered;
    const others = ids.filter((id) => id !== center);
    if (others.every((id) => store.findConnectionByPair(center, id))) return;
    this.historyManager.push(this.snapshot());
    let made = 0;
    store.beginBatch();
    for (const id of others) if (store.addConnection(center, id)) made++;
    store.endBatch();
    this._syncDerivedConnectionSelection();
    this._pushStateSnapshot();
    this.requestRender();
    this._notify(`已批量建立 ${made} 条连线`);
  },

  // Alt+J：断开至少一端被选中的所有连线
  _handleBatchDisconnect() {
    if (this._isAIOperating) return;
    const selected = _asSet(this.viewState && this.viewState.selectedNodeIds);
    if (selected.size === 0) return;
    const store = this.graphStore;
    const victims = store.connections.filter((c) => selected.has(c.from.id) || selected.has(c.to.id)).map((c) => c.id);
    if (victims.length === 0) return;
    this.historyManager.push(this.snapshot());
    store.beginBatch();
    for (const id of victims) store.removeConnection(id);
    store.endBatch();
    this._syncDerivedConnectionSelection();
    this._pushStateSnapshot();
    this.requestRender();
    this._notify(`已断开 ${victims.length} 条连线`);
  },

  // Shift+E：选中节点的名称与备注汇成一个待放节点
  generateProgramSummary() {
    const ids = this._selectedNodeIds();
    if (ids.length === 0) {
      this._notify('没有选中任何节点');
      return;
    }
    const lines = [];
    for (const id of ids) {
      const n = this.graphStore.getNode(id);
      if (!n) continue;
      const name = String(n.text ?? '').trim() || '未命名';
      const note = typeof n.note === 'string' ? n.note.trim() : '';
      lines.push(note !== '' ? `${name}：${note}` : name);
    }
    if (lines.length === 0) {
      this._notify('选中节点均为空，无内容可汇总');
      return;
    }
    this.startPendingNode({ text: '程序汇总', note: lines.join('\n---\n'), noteFormat: 'txt' });
  },
};

// ---------------------------------------------------------------------------
// 查询、定位与移动目标
// ---------------------------------------------------------------------------

const AppQueryAndTargets = {
  toggleQueryPanel() {
    if (this.queryPanelVisible) this.hideQueryPanel();
    else this.showQueryPanel();
  },

  showQueryPanel() {
    this.queryPanelVisible = true;
    this.uiEvents.emit('query:show');
  },

  hideQueryPanel() {
    if (this.queryPanelVisible) this.clearQueryHighlights();
    this.queryPanelVisible = false;
    this.uiEvents.emit('query:hide');
  },

  searchNodesByName(keyword) {
    const results = this.queryEngine.searchByName(this.graphStore.nodes, keyword);
    this.queryNameResults = results;
    this.nameHighlights = new Map(results.map((r) => [r.nodeId, { start: r.matchIndex, length: r.matchLength }]));
    this.requestRender();
    return results;
  },

  searchNodesByNote(keyword) {
    const results = this.queryEngine.searchByNote(this.graphStore.nodes, keyword);
    this.queryNoteResults = results;
    this.noteHighlights = new Set(results.map((r) => r.nodeId));
    this.requestRender();
    return results;
  },

  searchNodesCombined(nameKeyword, noteKeyword, opts = {}) {
    const name = String(nameKeyword ?? '').trim();
    const note = String(noteKeyword ?? '').trim();
    if (name === '' && note === '') {
      this.clearQueryHighlights();
      return { emptyInput: true, results: [] };
    }
    const store = this.graphStore;
    let pool = store.nodes;
    if (opts && opts.scope === 'selected') {
      pool = this._selectedNodeIds().map((id) => store.getNode(id)).filter(Boolean);
      if (pool.length === 0) {
        this.clearQueryHighlights();
        return { emptySelection: true, results: [] };
      }
    }
    const byName = name !== '' ? this.queryEngine.searchByName(pool, name) : [];
    const byNote = note !== '' ? this.queryEngine.searchByNote(pool, note) : [];
    const hit = (r) => ({ matchIndex: r.matchIndex, matchLength: r.matchLength });
    let results;
    if (name !== '' && note !== '') {
      const notes = new Map(byNote.map((r) => [r.nodeId, r]));
      results = byName.filter((r) => notes.has(r.nodeId)).map((r) => ({ nodeId: r.nodeId, nameHit: hit(r), noteHit: hit(notes.get(r.nodeId)) }));
    } else if (name !== '') {
      results = byName.map((r) => ({ nodeId: r.nodeId, nameHit: hit(r), noteHit: null }));
    } else {
      results = byNote.map((r) => ({ nodeId: r.nodeId, nameHit: null, noteHit: hit(r) }));
    }
    for (const item of results) {
      const n = store.getNode(item.nodeId);
      item.visibleNodeId = n && _present(n.mergedInto) ? n.mergedInto : item.nodeId;
    }
    this.queryNameResults = byName;
    this.queryNoteResults = byNote;
    this.nameHighlights = new Map(results.filter((r) => r.nameHit).map((r) => [r.nodeId, { start: r.nameHit.matchIndex, length: r.nameHit.matchLength }]));
    this.noteHighlights = new Set(results.filter((r) => r.noteHit).map((r) => r.nodeId));
    this.requestRender();
    return { emptyInput: false, results };
  },

  clearQueryHighlights() {
    this.queryNameResults = [];
    this.queryNoteResults = [];
    this.nameHighlights = new Map();
    this.noteHighlights = new Set();
    this.requestRender();
  },

  focusOnNode(id) {
    if (!this.graphStore.getNode(id)) return;
    this.focusOnNodeNoPulse(id);
    this._pulseHighlightNode(id);
  },

  focusOnNodeNoPulse(id) {
    const n = this.graphStore.getNode(id);
    if (n) this._centerViewOn(n.x, n.y);
  },

  // 某方向上最近的满足条件的节点：|dx| + 2.5|dy| 最小；平分时 y 小者、x 大者、id 文本小者
  _findNearestNodeFrom(currentNodeId, direction, predicate) {
    const store = this.graphStore;
    const cur = store.getNode(currentNodeId);
    if (!cur) return null;
    const left = direction === 'left';
    let best = null;
    let bestScore = Infinity;
    for (const n of store.nodes) {
      if (n === cur || _present(n.mergedInto) || !predicate(n)) continue;
      const dx = n.x - cur.x;
      const dy = n.y - cur.y;
      const ok = left ? dx < 0 || (dx === 0 && dy < 0) : dx > 0 || (dx === 0 && dy > 0);
      if (!ok) continue;
      const score = Math.abs(dx) + 2.5 * Math.abs(dy);
      if (score < bestScore || (score === bestScore && best && (n.y < best.y || (n.y === best.y && (n.x > best.x ||
        (n.x === best.x && String(n.id) < String(best.id))))))) {
        best = n;
        bestScore = score;
      }
    }
    return best ? best.id : null;
  },

  _findNearestImageNodeFrom(currentNodeId, direction) {
    return this._findNearestNodeFrom(currentNodeId, direction, (n) => typeof n.imagePath === 'string' && n.imagePath !== '');
  },

  _findNearestNoteNodeFrom(currentNodeId, direction) {
    return this._findNearestNodeFrom(currentNodeId, direction, (n) => typeof n.note === 'string' && n.note.trim() !== '');
  },

  getNodeText(id) {
    const n = this.graphStore.getNode(id);
    return n ? n.text : '';
  },

  getNodeNote(id) {
    const n = this.graphStore.getNode(id);
    return n && typeof n.note === 'string' ? n.note : '';
  },

  getNodeNoteData(id) {
    const n = this.graphStore.getNode(id);
    return {
      note: n && typeof n.note === 'string' ? n.note : '',
      noteFormat: (n && n.noteFormat) || 'txt',
      noteAlign: (n && n.noteAlign) || 'left',
    };
  },

  getNodeColor(id) {
    const n = this.graphStore.getNode(id);
    if (n && typeof n.color === 'string' && n.color !== '') return n.color;
    const theme = this.viewState && this.viewState.nodeColor;
    return typeof theme === 'string' ? theme : '';
  },

  showNodeTooltip(nodeId, clientX, clientY) {
    this.uiEvents.emit('tooltip:show', { nodeId, x: clientX, y: clientY });
  },

  hideNodeTooltip() {
    this.uiEvents.emit('tooltip:hide');
  },

  getMoveTargets() {
    return this.moveTargetManager.getAll();
  },

  setMoveTargetForNode(nodeId, key) {
    const n = this.graphStore.getNode(nodeId);
    if (!n) return false;
    this.moveTargetManager.setTarget(String(key), { nodeId: n.id, nodeName: n.text, x: n.x, y: n.y });
    this._moveTargetsChanged();
    return true;
  },

  setMoveTargetFromSelection(key) {
    const store = this.graphStore;
    const vs = this.viewState || {};
    const selected = this._selectedNodeIds();
    let id = null;
    if (_present(this.lastSelectedNodeId) && store.getNode(this.lastSelectedNodeId)) id = this.lastSelectedNodeId;
    else if (_present(vs.activeNodeId) && store.getNode(vs.activeNodeId)) id = vs.activeNodeId;
    else if (selected.length === 1 && store.getNode(selected[0])) id = selected[0];
    if (id === null) {
      this._notify('请先选中一个节点，再按 Ctrl+数字 指定视角目标');
      return;
    }
    this.setMoveTargetForNode(id, key);
    const name = store.getNode(id).text || '未命名节点';
    this._notify(`已把「${name}」设为视角目标 ${key}`);
  },

  clearMoveTargetsOfNode(nodeId) {
    const keys = this.moveTargetManager.getAll().filter((t) => t.nodeId === nodeId);
    if (keys.length === 0) return;
    this.moveTargetManager.removeByNodeId(nodeId);
    this._moveTargetsChanged();
  },

  moveToTarget(key) {
    const t = this.moveTargetManager.getTarget(String(key));
    if (!t) return;
    const n = this.graphStore.getNode(t.nodeId);
    if (!n) {
      this.moveTargetManager.removeTarget(String(key));
      this._moveTargetsChanged();
      return;
    }
    this._centerViewOn(n.x, n.y);
  },

  clearMoveTarget(key) {
    this.moveTargetManager.removeTarget(String(key));
    this._moveTargetsChanged();
  },
};

// ---------------------------------------------------------------------------
// 待放节点与连线编辑：跟随指针的预览节点、按点选顺序连线、插入连线、连线、删除、分隔线
// 每个改图的操作恰好一步撤销；什么都不改的不记。
// ---------------------------------------------------------------------------

const AppPendingAndConnections = {
  startPendingNode(data) {
    const last = this.interaction && this.interaction._lastWorldPos;
    const at = last || this.getViewportCenterWorld() || { x: 0, y: 0 };
    const d = _isObj(data) ? data : {};
    const keep = { text: d.text, note: d.note, noteFormat: d.noteFormat };
    if (d.imageAspect !== undefined) keep.imageAspect = d.imageAspect;
    this._pendingNode = { data: keep, x: at.x, y: at.y };
    this._notify('移动鼠标选位置，左键放置；ESC / 右键取消');
    this._pushStateSnapshot();
    this.requestRender();
  },

  movePendingNode(pos) {
    if (!this._pendingNode || !pos) return;
    this._pendingNode.x = pos.x;
    this._pendingNode.y = pos.y;
    this.requestRender();
  },

  placePendingNode(pos) {
    const p = this._pendingNode;
    if (!p) return;
    this._pendingNode = null;
    const at = pos && _finite(pos.x) && _finite(pos.y) ? pos : { x: p.x, y: p.y };
    const node = this.createNodeAt(at, p.data);
    if (node) {
      this.selectNodeOnly(node.id);
      this.startEditing(node.id);
    }
    this._pushStateSnapshot();
    this.requestRender();
  },

  cancelPendingNode() {
    if (!this._pendingNode) return;
    this._pendingNode = null;
    this._notify('已取消放置');
    this._pushStateSnapshot();
    this.requestRender();
  },

  _startConnecting(nodeId, pos) {
    this.connectingMode = true;
    this.connectingStartId = nodeId;
    this._connectTempTo = pos ? { x: pos.x, y: pos.y } : null;
    this._pushStateSnapshot();
    this.requestRender();
  },

  _stopConnecting() {
    if (!this.connectingMode && !_present(this.connectingStartId)) return;
    this.connectingMode = false;
    this.connectingStartId = null;
    this._connectTempTo = null;
    this._pushStateSnapshot();
    this.requestRender();
  },

  // Ctrl+J：按 Shift 点选的先后把节点连成一串
  connectSelectedInOrder() {
    const store = this.graphStore;
    if (this._selectionOrder.length < 2) return;
    const ids = this._selectionOrder.filter((id) => store.getNode(id));
    if (ids.length < 2) return;
    const fresh = [];
    for (let i = 0; i + 1 < ids.length; i++) if (!store.findConnectionByPair(ids[i], ids[i + 1])) fresh.push([ids[i], ids[i + 1]]);
    this._selectionOrder = [];
    if (fresh.length > 0) {
      this.historyManager.push(this.snapshot());
      store.beginBatch();
      for (const [a, b] of fresh) store.addConnection(a, b);
      store.endBatch();
    }
    this._syncDerivedConnectionSelection();
    this._pushStateSnapshot();
    this.requestRender();
  },

  // 把节点插进连线：nodeId 为 null 时在 pos（没有时在起点）新建一个；snapshot 是撤销点（拖动前的图）
  insertNodeIntoConnection(connectionId, nodeId, pos, snapshot) {
    const fail = { newNode: null, success: false };
    const store = this.graphStore;
    const conn = store.getConnection(connectionId);
    if (!conn) return fail;
    let node = null;
    if (_present(nodeId)) {
      node = store.getNode(nodeId);
      if (!node || node.id === conn.from.id || node.id === conn.to.id) return fail;
    }
    this.historyManager.push(snapshot || this.snapshot());
    const fromId = conn.from.id;
    const toId = conn.to.id;
    store.beginBatch();
    store.removeConnection(conn.id);
    if (node) {
      // 拖过来的节点位置是原地改的：在同一批里记下它，日志重放才有这次移动
      store.recordUpdate({ type: 'updateNode', id: node.id, x: node.x, y: node.y });
      this.moveTargetManager.updateTargetPosition(node.id, node.x, node.y);
    } else {
      const at = pos && _finite(pos.x) && _finite(pos.y) ? pos : { x: conn.from.x, y: conn.from.y };
      node = store.addNode({ x: at.x, y: at.y });
    }
    store.addConnection(fromId, node.id);
    store.addConnection(node.id, toId);
    store.endBatch();
    this._syncDerivedConnectionSelection();
    this._pushStateSnapshot();
    this.requestRender();
    return { newNode: node, success: true };
  },

  // 连两个节点；已经连着、同一个节点或节点不在时什么都不改，也不记撤销
  connectNodes(fromId, toId) {
    const store = this.graphStore;
    const a = store.getNode(fromId);
    const b = store.getNode(toId);
    if (!a || !b || a === b || store.findConnectionByPair(fromId, toId)) {
      this.requestRender();
      return null;
    }
    this.historyManager.push(this.snapshot());
    const conn = store.addConnection(fromId, toId);
    this._syncDerivedConnectionSelection();
    this._pushStateSnapshot();
    this.requestRender();
    return conn;
  },

  deleteNode(nodeId) {
    const store = this.graphStore;
    const node = store.getNode(nodeId);
    if (!node) return;
    const members = node.mergedData ? (node.mergedData.members || []).filter(Boolean).map((m) => m.id) : [];
    this.historyManager.push(this.snapshot());
    if (this.optionsNodeId === nodeId) this.optionsNodeId = null;
    this.uiEvents.emit('options:hide');
    store.removeNode(nodeId);
    const gone = new Set([nodeId, ...members]);
    this._selectionOrder = this._selectionOrder.filter((id) => !gone.has(id));
    if (gone.has(this.lastSelectedNodeId)) this.lastSelectedNodeId = null;
    const vs = this.viewState || {};
    const changes = { selectedNodeIds: new Set(Array.from(_asSet(vs.selectedNodeIds)).filter((id) => !gone.has(id))) };
    if (gone.has(vs.activeNodeId)) changes.activeNodeId = null;
    if (gone.has(vs.hoveredNodeId)) changes.hoveredNodeId = null;
    this.updateView(changes);
    this._pruneSelection();
    let dropped = false;
    for (const id of gone) {
      const before = this.moveTargetManager.getAll().length;
      this.moveTargetManager.removeByNodeId(id);
      if (this.moveTargetManager.getAll().length !== before) dropped = true;
    }
    if (dropped) this._moveTargetsChanged();
    this._pushStateSnapshot();
    this.requestRender();
  },

  deleteConnection(connectionId) {
    const store = this.graphStore;
    const conn = store.getConnection(connectionId);
    if (!conn) return;
    const key = connectionKeyOf(conn.from.id, conn.to.id);
    this.historyManager.push(this.snapshot());
    store.removeConnection(connectionId);
    const keys = _asSet(this.viewState && this.viewState.selectedConnectionKeys);
    if (keys.has(key)) this.updateView({ selectedConnectionKeys: new Set(Array.from(keys).filter((k) => k !== key)) });
    if (this.optionsConnectionId === connectionId) this.optionsConnectionId = null;
    this._pushStateSnapshot();
    this.requestRender();
  },

  toggleSeparator(connectionId) {
    if (!this.graphStore.getConnection(connectionId)) return;
    this.historyManager.push(this.snapshot());
    this.graphStore.toggleSeparator(connectionId);
    this._doAutoSave();
    this.requestRender();
    this._pushStateSnapshot();
  },

  handleConnectionOptionAction(action) {
    const id = this.optionsConnectionId;
    if (action === 'delete') {
      if (_present(id)) this.deleteConnection(id);
      this.uiEvents.emit('connectionOptions:hide');
    } else if (action === 'toggleSeparator') {
      if (_present(id)) this.toggleSeparator(id);
    }
    this.requestRender();
  },
};

// ---------------------------------------------------------------------------
// 画布动作：按键匹配到的动作 id → 控制器方法。动作表（_actionHandlers）里有的优先；
// 后来的子系统提供的方法在的时候才调用。
// ---------------------------------------------------------------------------

const EDITING_ACTIONS = Object.freeze({
  deleteSelected: (app) => app.deleteSelectedHoverFirst(),
  undo: (app) => app.undo(),
  redo: (app) => app.redo(),
  save: (app) => (app._editBlueprintId ? app.saveBlueprintGraph() : app.saveToDisk()),
  toggleQuery: (app) => app.toggleQueryPanel(),
  toggleImageHidden: (app) => app._optionalStep('setSelectedImagesVisible', false),
  toggleImageVisible: (app) => app._optionalStep('setSelectedImagesVisible', true),
  openNote: (app) => app.openNoteByShortcut(),
  openOptions: (app) => app.openOptionsByShortcut(),
  openRename: (app) => app._handleOpenRename(),
  focusSelectedCenter: (app) => app.focusSelectedCenter(),
  selectAllConnected: (app) => app.selectAllConnected(),
  selectLayerAdd: (app) => app.selectLayerAdd(),
  selectAllNodes: (app) => app.selectAllNodes(),
  connectSelectedInOrder: (app) => app.connectSelectedInOrder(),
  batchConnect: (app) => app._handleBatchConnect(),
  batchDisconnect: (app) => app._handleBatchDisconnect(),
  generateProgramSummary: (app) => app.generateProgramSummary(),
  togglePin: (app) => app.setNodesPinned(app._hoverFirst(app._selectedNodeIds()), true),
  unpin: (app) => app.setNodesPinned(app._hoverFirst(app._selectedNodeIds()), false),
  batchColor: (app) => {
    if (app._selectedNodeIds().length > 0) app.uiEvents.emit('colors:batch');
  },
  arrangeColumns: (app) => app._optionalStep('arrangeSelectedToColumns'),
  alignColumn: (app) => app._optionalStep('alignSelectedToColumn'),
  selectColumn: (app) => app._optionalStep('selectColumn'),
  arrangeRows: (app) => app._optionalStep('arrangeSelectedToRows'),
  alignRow: (app) => app._optionalStep('alignSelectedToRow'),
  selectRow: (app) => app._optionalStep('selectRow'),
  arrangeSelected: (app) => app._optionalStep('autoArrange', 'selected', app._selectedNodeIds()),
  arrangeAll: (app) => app._optionalStep('autoArrange', 'full'),
  toggleDrag: (app) => app._optionalStep('toggleDrag'),
  rotate: (app) => app.startTransform('rotate'),
  scale: (app) => app.startTransform('scale'),
  copySelected: (app) => app._optionalStep('copyToClipboard'),
  pasteClipboard: (app) => app._optionalStep('pasteClipboardAtCursor'),
  copyNote: (app) => app._optionalStep('copyNoteToClipboard'),
  pasteNote: (app) => app._optionalStep('pasteNoteToTarget'),
  copyNodeContent: (app) => app._optionalStep('copyNodeContent'),
  exportNodeFiles: (app) => app._optionalStep('exportSelectedNodes'),
  mergeNodes: (app) => app._optionalStep('mergeSelectedNodes'),
  unmergeFull: (app) => app._optionalStep('unmergeSelectedFull'),
  openSettings: (app) => app._uiCall('openSettingsPanel'),
  translate: (app) => app._optionalStep('translateBegin', false),
  translateAndReplace: (app) => app._optionalStep('translateBegin', true),
  openBlueprintSave: (app) => app._uiCall('openBlueprintSaveModal'),
  imageViewerNext: (app) => app._uiCall('switchImageViewerImage', 'right'),
  imageViewerPrev: (app) => app._uiCall('switchImageViewerImage', 'left'),
  ...Object.fromEntries('0123456789'.split('').map((d) => [`moveTarget${d}`, (app) => app.moveToTarget(d)])),
});

const AppCanvasActions = {
  _runAction(actionId, event) {
    const custom = this._actionHandlers && this._actionHandlers[actionId];
    let r;
    if (typeof custom === 'function') r = custom.call(this, event);
    else if (EDITING_ACTIONS[actionId]) r = EDITING_ACTIONS[actionId](this, event);
    if (r && typeof r.catch === 'function') r.catch((err) => Logger.warn(`[动作] ${actionId} 失败:`, err));
    return r;
  },
};

Object.assign(AppController.prototype, AppViewSelection, AppNodeEditing, AppQueryAndTargets, AppPendingAndConnections,
  AppCanvasActions);

// ===========================================================================
// 节点剪贴板、G 移动、旋转与缩放
// 复制的节点只留在页面里（系统剪贴板只收到名称），一份可以粘贴多次；G 移动跟着指针，位置每次
// 都从起点算起；旋转 / 缩放只看指针的水平位移，确认时按开始时的图记一步撤销，取消不记。
// ===========================================================================

const G_DOUBLE_PRESS_MS = 300;
const ROTATE_DEG_PER_PX = 0.5;
const ROTATE_SNAP_DEG = 5;
const SCALE_PER_PX = 0.005;
const SCALE_SNAP = 0.1;
const SCALE_MIN = 0.1;
const SCALE_MAX = 10;

// 旋转角（度）：水平位移 × 0.5，按住 Ctrl 吸附到 5 的倍数，再取到 0.1；向右为屏幕上的顺时针
function rotationForDrag(dx, snap) {
  let a = dx * ROTATE_DEG_PER_PX;
  if (snap) a = Math.round(a / ROTATE_SNAP_DEG) * ROTATE_SNAP_DEG;
  return Math.round(a * 10) / 10 || 0;
}

// 缩放系数：1 + 水平位移 × 0.005，按住 Ctrl 吸附到 0.1 的倍数，取到 0.01，夹在 0.1..10
function scaleForDrag(dx, snap) {
  let f = 1 + dx * SCALE_PER_PX;
  if (snap) f = Math.round(f / SCALE_SNAP) * SCALE_SNAP;
  return _clampTo(Math.round(f * 100) / 100, SCALE_MIN, SCALE_MAX);
}

// 追加到备注末尾：旧备注是空白时就是新文字，否则隔一个换行（旧备注已以换行结尾时不再加）
function appendToNote(oldNote, text) {
  const old = typeof oldNote === 'string' ? oldNote : '';
  if (old.trim() === '') return text;
  return old + (old.endsWith('\n') ? '' : '\n') + text;
}

// "名称：备注"（两者都不空时），否则不空的那个；都空时为 ""
function nodeContentText(node) {
  const name = String(node.text ?? '').trim();
  const note = typeof node.note === 'string' ? node.note.trim() : '';
  return name !== '' && note !== '' ? `${name}：${note}` : name || note;
}

// 节点回到记下的起点位置
function restorePositions(nodes, originalPositions) {
  for (const n of nodes) {
    const o = originalPositions[n.id];
    n.x = o.x;
    n.y = o.y;
  }
}

const _idleDrag = () => ({
  active: false, nodes: [], originalPositions: {}, centerX: 0, centerY: 0, startMouse: null, currentMouse: null, axisConstraint: null,
});
const _idleTransform = () => ({
  active: false, kind: null, nodes: [], originalPositions: {}, centerX: 0, centerY: 0, preSnapshot: null,
  startClientX: null, value: 1, clientX: 0, clientY: 0,
});

const AppClipboardAndMoves = {
  // ----- 系统剪贴板：写经界面（网页剪贴板，退回隐藏文本框与复制命令），读在桌面版经后端（网页不必申请权限）

  // 答 true；写不进去时拒绝并给出原因
  _writeSystemClipboard(text) {
    const ui = this.ui;
    if (!ui || typeof ui.writeClipboardText !== 'function') return Promise.reject(new Error('没有可用的剪贴板'));
    return Promise.resolve().then(() => ui.writeClipboardText(String(text ?? '')));
  },

  async _readSystemClipboard() {
    if (this.isDesktopMode()) return FileBackend._invoke('zq_clipboard_read_text', {});
    const clip = typeof navigator !== 'undefined' && navigator ? navigator.clipboard : null;
    if (clip && typeof clip.readText === 'function') return clip.readText();
    return '';
  },

  // 写一段文字，答是否写成；失败记一笔（prefix 是日志的开头）
  async _copyOut(text, prefix) {
    try {
      await this._writeSystemClipboard(text);
      return true;
    } catch (err) {
      Logger.warn(prefix, err);
      return false;
    }
  },

  // ----- 节点剪贴板

  copyToClipboard() {
    const store = this.graphStore;
    const nodes = this._selectedNodeIds().map((id) => store.getNode(id)).filter(Boolean);
    if (nodes.length === 0) return;
    const ids = new Set(nodes.map((n) => n.id));
    this._clipboard = {
      nodes: nodes.map((n) => ({
        id: n.id, x: n.x, y: n.y, radius: n.radius, color: n.color, text: n.text, note: typeof n.note === 'string' ? n.note : '',
      })),
      connections: store.connections.filter((c) => ids.has(c.from.id) && ids.has(c.to.id)).map((c) => ({ fromId: c.from.id, toId: c.to.id })),
    };
    const text = nodes.map((n) => String(n.text ?? '')).join('\n');
    if (text !== '') this._copyOut(text, '写入系统剪贴板失败:');
    this._notify(`已复制 ${nodes.length} 个节点`);
  },

  // 粘贴到一个世界坐标点：复制内容的包围盒中心落在那里；一步撤销，只选中新节点
  pasteClipboard(worldX, worldY) {
    const clip = this._clipboard;
    if (!clip || !Array.isArray(clip.nodes) || clip.nodes.length === 0) return;
    const box = GeometryUtils.getBoundingBox(clip.nodes);
    const dx = worldX - box.centerX;
    const dy = worldY - box.centerY;
    const store = this.graphStore;
    this.historyManager.push(this.snapshot());
    const made = new Map();
    store.beginBatch();
    for (const n of clip.nodes) {
      const node = store.addNode({ x: n.x + dx, y: n.y + dy, radius: n.radius, color: n.color, text: n.text, note: n.note });
      if (node) made.set(n.id, node.id);
    }
    for (const c of clip.connections) {
      const a = made.get(c.fromId);
      const b = made.get(c.toId);
      if (a !== undefined && b !== undefined) store.addConnection(a, b);
    }
    store.endBatch();
    this.selectNodes(Array.from(made.values()));
  },

  pasteClipboardAtCursor() {
    const last = this.interaction && this.interaction._lastWorldPos;
    const at = last || this.getViewportCenterWorld() || { x: 0, y: 0 };
    this.pasteClipboard(at.x, at.y);
  },

  // 上次选中的节点；没有时提示，已不存在时悄悄忘掉它
  _lastSelectedNodeForCopy() {
    const id = this.lastSelectedNodeId;
    if (!_present(id)) {
      this._toast('请先选择一个节点');
      return null;
    }
    const node = this.graphStore.getNode(id);
    if (!node) this.lastSelectedNodeId = null;
    return node;
  },

  async copyNoteToClipboard() {
    const node = this._lastSelectedNodeForCopy();
    if (!node) return;
    const ok = await this._copyOut(typeof node.note === 'string' ? node.note : '', '写剪贴板失败:');
    this._toast(ok ? '备注已复制到剪贴板' : '复制失败，请手动复制');
  },

  async copyNodeContent() {
    const node = this._lastSelectedNodeForCopy();
    if (!node) return;
    const text = nodeContentText(node);
    if (text === '') {
      this._toast('节点内容为空');
      return;
    }
    const ok = await this._copyOut(text, '写剪贴板失败:');
    this._toast(ok ? '节点内容已组装复制' : '复制失败，请手动复制');
  },

  // Shift+V：剪贴板的文字接到目标节点的备注后面（格式与对齐不变）
  async pasteNoteToTarget() {
    const target = this._nodeTarget();
    if (!target) return;
    let text = '';
    try {
      text = await this._readSystemClipboard();
    } catch (err) {
      Logger.debug('读剪贴板失败:', err);
    }
    if (typeof text !== 'string' || text.trim() === '') {
      this._toast('剪贴板无文本');
      return;
    }
    const node = this.graphStore.getNode(target.id);
    if (!node) return;
    this.historyManager.push(this.snapshot());
    this._writeNoteFields(node, appendToNote(node.note, text), node.noteFormat || 'txt', node.noteAlign || 'left');
    this._toast('备注已粘贴');
  },

  // 备注三项原地写上并记一条日志；之后照常走图改动（重画、实时日志、自动保存）
  _writeNoteFields(node, note, noteFormat, noteAlign) {
    node.note = note;
    node.noteFormat = noteFormat;
    node.noteAlign = noteAlign;
    this.graphStore.recordUpdate({ type: 'updateNode', id: node.id, note, noteFormat, noteAlign });
    this._onGraphChange();
  },

  // ----- G 移动

  toggleDrag() {
    const now = Date.now();
    const prev = this._lastGPressAt;
    this._lastGPressAt = now;
    if (prev > 0 && now - prev < G_DOUBLE_PRESS_MS) {
      // 连按两下：取消进行中的移动，改为拖出（第三下重新计时）
      this._lastGPressAt = 0;
      this.cancelDrag();
      this._optionalStep('_enterGhostMode');
      return;
    }
    if (this.transformState && this.transformState.active) return;
    const selected = this._selectedNodeIds();
    if (selected.length === 0) return;
    if (this.dragState && this.dragState.active) {
      this.placeDragGroup();
      return;
    }
    const nodes = selected.map((id) => this.graphStore.getNode(id)).filter((n) => n && n.pinned !== true);
    if (nodes.length === 0) return;
    const originalPositions = {};
    for (const n of nodes) originalPositions[n.id] = { x: n.x, y: n.y };
    const box = GeometryUtils.getBoundingBox(nodes);
    this.dragState = { ..._idleDrag(), active: true, nodes, originalPositions, centerX: box.centerX, centerY: box.centerY };
    this._uiCall('startDragCursorPoll');
    this._pushStateSnapshot();
    this.requestRender();
  },

  // 指针移动（交互处理器转来）：第一次只记起点，之后每个节点 = 起点位置 + 位移（锁轴时去掉另一分量）
  _moveDragGroupTo(pos) {
    const ds = this.dragState;
    if (!ds || !ds.active || !pos) return;
    ds.currentMouse = { x: pos.x, y: pos.y };
    if (!ds.startMouse) {
      ds.startMouse = { x: pos.x, y: pos.y };
      return;
    }
    this._applyDragOffset();
  },

  _applyDragOffset() {
    const ds = this.dragState;
    let dx = ds.currentMouse.x - ds.startMouse.x;
    let dy = ds.currentMouse.y - ds.startMouse.y;
    if (ds.axisConstraint === 'x') dy = 0;
    else if (ds.axisConstraint === 'y') dx = 0;
    for (const n of ds.nodes) {
      const o = ds.originalPositions[n.id];
      n.x = o.x + dx;
      n.y = o.y + dy;
    }
    this.requestRender();
  },

  toggleDragAxis(axis) {
    const ds = this.dragState;
    if (!ds || !ds.active || (axis !== 'x' && axis !== 'y')) return;
    ds.axisConstraint = ds.axisConstraint === axis ? null : axis;
    if (ds.startMouse && ds.currentMouse) this._applyDragOffset();
    this._notify(ds.axisConstraint === 'x' ? '锁定横向移动（X）' : ds.axisConstraint === 'y' ? '锁定纵向移动（Y）' : '自由移动');
    this.requestRender();
  },

  // 放下：真动过的节点记一步撤销（撤销点是它们还在起点时的图）
  placeDragGroup() {
    const ds = this.dragState;
    if (!ds || !ds.active) return;
    const store = this.graphStore;
    const moved = ds.nodes.filter((n) => {
      const o = ds.originalPositions[n.id];
      return store.getNode(n.id) === n && (n.x !== o.x || n.y !== o.y);
    });
    if (moved.length > 0) {
      const pre = this.snapshot();
      for (const rec of pre.nodes) {
        const o = ds.originalPositions[rec.id];
        if (o && moved.some((n) => n.id === rec.id)) {
          rec.x = o.x;
          rec.y = o.y;
        }
      }
      this.commitNodeMove(moved.map((n) => n.id), pre);
    }
    this.dragState = _idleDrag();
    this._pushStateSnapshot();
    this.requestRender();
  },

  cancelDrag() {
    const ds = this.dragState;
    if (!ds || !ds.active) return;
    restorePositions(ds.nodes, ds.originalPositions);
    this.dragState = _idleDrag();
    this._pushStateSnapshot();
    this.requestRender();
  },

  // ----- 旋转与缩放

  startTransform(kind) {
    if (kind !== 'rotate' && kind !== 'scale') return;
    if ((this.transformState && this.transformState.active) || (this.dragState && this.dragState.active)) return;
    const selected = this._selectedNodeIds();
    const hovered = this._hoveredNodeId();
    const ids = selected.length > 0 ? selected : hovered !== null ? [hovered] : [];
    if (ids.length === 0) {
      this._notify('请先选中节点');
      return;
    }
    const nodes = ids.map((id) => this.graphStore.getNode(id)).filter((n) => n && n.pinned !== true);
    if (nodes.length === 0) {
      this._notify('选中节点均为钉固节点，不参与旋转/缩放');
      return;
    }
    if (nodes.length < 2) {
      this._notify('单节点无法旋转/缩放，请选中多个节点');
      return;
    }
    const originalPositions = {};
    let sx = 0;
    let sy = 0;
    for (const n of nodes) {
      originalPositions[n.id] = { x: n.x, y: n.y };
      sx += n.x;
      sy += n.y;
    }
    this.transformState = {
      ..._idleTransform(), active: true, kind, nodes, originalPositions, centerX: sx / nodes.length, centerY: sy / nodes.length,
      preSnapshot: this.snapshot(), value: kind === 'rotate' ? 0 : 1,
    };
    this._pushStateSnapshot();
    this.requestRender();
  },

  updateTransformFromMouse(clientX, clientY, ctrlKey) {
    const ts = this.transformState;
    if (!ts || !ts.active) return;
    ts.clientX = clientX;
    ts.clientY = clientY;
    if (ts.startClientX === null) {
      ts.startClientX = clientX;
      this._showTransformTip();
      return;
    }
    const dx = clientX - ts.startClientX;
    const cx = ts.centerX;
    const cy = ts.centerY;
    if (ts.kind === 'rotate') {
      ts.value = rotationForDrag(dx, ctrlKey);
      const rad = (ts.value * Math.PI) / 180;
      const cos = Math.cos(rad);
      const sin = Math.sin(rad);
      for (const n of ts.nodes) {
        const o = ts.originalPositions[n.id];
        const rx = o.x - cx;
        const ry = o.y - cy;
        n.x = cx + rx * cos - ry * sin;
        n.y = cy + rx * sin + ry * cos;
      }
    } else {
      ts.value = scaleForDrag(dx, ctrlKey);
      for (const n of ts.nodes) {
        const o = ts.originalPositions[n.id];
        n.x = cx + (o.x - cx) * ts.value;
        n.y = cy + (o.y - cy) * ts.value;
      }
    }
    this._showTransformTip();
    this.requestRender();
  },

  _showTransformTip() {
    const ts = this.transformState;
    const text = ts.kind === 'rotate' ? `旋转: ${ts.value}°` : `缩放: ${ts.value}×`;
    this.uiEvents.emit('tooltip:show', { text, x: ts.clientX, y: ts.clientY });
  },

  _endTransform() {
    this.transformState = _idleTransform();
    this.uiEvents.emit('tooltip:hide');
  },

  confirmTransform() {
    const ts = this.transformState;
    if (!ts || !ts.active) return;
    const ids = ts.nodes.map((n) => n.id);
    const pre = ts.preSnapshot;
    this._endTransform();
    this.commitNodeMove(ids, pre);
    this._pushStateSnapshot();
    this.requestRender();
  },

  cancelTransform() {
    const ts = this.transformState;
    if (!ts || !ts.active) return;
    restorePositions(ts.nodes, ts.originalPositions);
    this._endTransform();
    this._pushStateSnapshot();
    this.requestRender();
  },
};

// G 移动中的指针移动：交互处理器的第 9 步
InteractionHandler.prototype._moveDragGroup = function _moveDragGroup(pos) {
  this.app._moveDragGroupTo(pos);
};

// ===========================================================================
// 合并与展开、中键菜单、笔记提交与导出
// ===========================================================================

// 中键菜单的键位提示：菜单里的名字 → 动作 id（"unmergeTemp" 没有键，总是"未设置"）
const MIDDLE_MENU_SHORTCUTS = Object.freeze([
  ['arrangeSelected', 'arrangeSelected'], ['arrangeAll', 'arrangeAll'], ['arrangeColumns', 'arrangeColumns'],
  ['alignColumn', 'alignColumn'], ['arrangeRows', 'arrangeRows'], ['alignRow', 'alignRow'],
  ['programSummary', 'generateProgramSummary'], ['saveBlueprint', 'openBlueprintSave'], ['exportSelected', 'exportNodeFiles'],
  ['deleteSelected', 'deleteSelected'], ['mergeNodes', 'mergeNodes'], ['unmergeFull', 'unmergeFull'], ['unmergeTemp', 'unmergeTemp'],
]);

const MIDDLE_MENU_ACTIONS = Object.freeze({
  arrangeSelected: (app) => app.autoArrange('selected', app._selectedNodeIds()),
  arrangeAll: (app) => app.autoArrange('full'),
  arrangeColumns: (app) => app.arrangeSelectedToColumns(),
  alignColumn: (app) => app.alignSelectedToColumn(),
  arrangeRows: (app) => app.arrangeSelectedToRows(),
  alignRow: (app) => app.alignSelectedToRow(),
  programSummary: (app) => app.generateProgramSummary(),
  saveBlueprint: (app) => app._uiCall('openBlueprintSaveModal'),
  exportSelected: (app) => app.exportSelectedNodes(),
  cleanNewNodes: (app) => app.cleanDefaultNodes(),
  deleteSelected: (app) => app.deleteSelected(),
  mergeNodes: (app) => app.mergeSelectedNodes(),
  unmergeFull: (app) => app.unmergeSelectedFull(),
  unmergeTemp: (app) => app.tempUnmergeSelected(),
});

// 文件链接指向的可执行文件：打开时一律拒绝（链接的打开），选项卡里只作提醒；两处共用这一张表
const REFUSED_FILE_LINK_EXTENSIONS = Object.freeze(['js', 'bat', 'cmd', 'exe', 'com', 'ps1', 'vbs', 'jse', 'wsf', 'lnk', 'msi',
  'scr', 'reg', 'desktop', 'sh', 'bash', 'run', 'bin', 'appimage', 'py', 'pl', 'jar', 'deb']);

function isRefusedFileLinkPath(path) {
  const m = /\.([^./\\]+)$/.exec(String(path ?? '').trim());
  return Boolean(m) && REFUSED_FILE_LINK_EXTENSIONS.includes(m[1].toLowerCase());
}

// 导出文件名：\ / : * ? " < > | 与控制字符换成 "_"
const EXPORT_NAME_UNSAFE = /[\\/:*?"<>|\u0000-\u001f\u007f]/g;
const EXPORT_NAME_MAX_BYTES = 255;
// 重名时加的 " (n)" 留出的字节
const EXPORT_NAME_SUFFIX_BYTES = 10;
const EXPORT_DIR_REQUIRED = '请先在系统设置中设置默认导出路径';
// 后端不收的导出目录（不是在文件夹对话框里选的）给出的原因
const EXPORT_DIR_REFUSED = '导出路径必须来自本次「另存为」对话框';

const _utf8Encoder = new TextEncoder();
const _utf8Bytes = (s) => _utf8Encoder.encode(s).length;

// 单个节点的导出文件名：名称清洗后（空时"节点"）按字符截到连同 " (n)" 与扩展名不超过 255 字节
function exportFileName(name, ext) {
  const clean = String(name ?? '').replace(EXPORT_NAME_UNSAFE, '_').trim() || '节点';
  const budget = EXPORT_NAME_MAX_BYTES - EXPORT_NAME_SUFFIX_BYTES - _utf8Bytes(`.${ext}`);
  let stem = '';
  let used = 0;
  for (const ch of clean) {
    const n = _utf8Bytes(ch);
    if (used + n > budget) break;
    stem += ch;
    used += n;
  }
  return `${stem.trim() || '节点'}.${ext}`;
}

// 批量导出的文件名：存档名的清洗（至多 40 个字符），空时"未命名节点"
function exportBatchFileName(name, ext) {
  const stem = sanitizeSaveName(typeof name === 'string' ? name.replace(EXPORT_NAME_UNSAFE, '_') : name);
  return `${stem || '未命名节点'}.${ext}`;
}

const AppMergeNotesExport = {
  _mergeBlocked() {
    return this._initializing || this._isAIOperating;
  },

  isSelectedMergeNode() {
    return this._selectedNodeIds().some((id) => {
      const n = this.graphStore.getNode(id);
      return Boolean(n && n.mergedData);
    });
  },

  // M：把选中的节点合进一个节点（钉固的、占着快捷记录槽位的不参与；合并不嵌套）
  mergeSelectedNodes() {
    if (this._mergeBlocked()) return;
    const store = this.graphStore;
    const selected = this._selectedNodeIds();
    if (selected.length < 2) {
      this._notify('至少选中 2 个节点');
      return;
    }
    const candidates = selected.map((id) => store.getNode(id))
      .filter((n) => n && !store.isQuickCaptureNode(n.id) && n.pinned !== true);
    const members = candidates.filter((n) => !n.mergedData && !_present(n.mergedInto));
    const merged = candidates.filter((n) => n.mergedData);
    if (members.length === 0 || (merged.length === 0 && members.length < 2)) {
      this._notify('可合并节点不足 2 个');
      return;
    }
    let keeper = candidates.find((n) => n.id === this.lastSelectedNodeId);
    if (!keeper) keeper = merged.length > 0 ? merged[merged.length - 1] : members[members.length - 1];
    // 合并节点不能成为成员：留给保留者的没有一个可并进来的节点时，图仓库会拒绝，这里不记撤销
    if (!members.some((n) => n !== keeper)) {
      this._notify('合并失败');
      return;
    }
    this.historyManager.push(this.snapshot());
    const r = store.mergeNodes(candidates.map((n) => n.id), keeper.id);
    if (!r || !r.ok) {
      this._notify('合并失败');
      return;
    }
    const absorbed = r.memberIds;
    this.uiEvents.emit('note:close', { nodeIds: absorbed.slice() });
    let retargeted = false;
    for (const t of this.moveTargetManager.getAll()) {
      if (!absorbed.includes(t.nodeId)) continue;
      this.moveTargetManager.setTarget(t.key, { nodeId: keeper.id, nodeName: keeper.text, x: keeper.x, y: keeper.y });
      retargeted = true;
    }
    if (retargeted) this._moveTargetsChanged();
    this.selectNodeOnly(keeper.id);
    this._notify(`已合并 ${absorbed.length} 个节点`);
  },

  unmergeSelectedFull() {
    return this.unmergeNodes(this._selectedNodeIds());
  },

  // 永久展开：一步撤销；展开后选中这些节点连同它们的成员
  unmergeNodes(nodeIds) {
    if (this._mergeBlocked()) return;
    const store = this.graphStore;
    const targets = Array.from(nodeIds || []).map((id) => store.getNode(id)).filter((n) => n && n.mergedData);
    if (targets.length === 0) {
      this._notify('未选中合并节点');
      return;
    }
    this.tempUnmergeEnd();
    this.historyManager.push(this.snapshot());
    const opened = [];
    for (const n of targets) {
      const members = (n.mergedData.members || []).filter(Boolean).map((m) => m.id);
      if (store.unmergeNode(n.id).ok) opened.push(n.id, ...members);
    }
    this.selectNodes(opened.filter((id) => store.getNode(id)));
    this._notify(`已展开 ${targets.length} 个合并节点`);
  },

  tempUnmergeSelected() {
    this.tempUnmergeNodes(this._selectedNodeIds());
  },

  // 临时展开：只影响绘制，不进图、日志与撤销
  tempUnmergeNodes(nodeIds) {
    if (this._mergeBlocked()) return;
    const ids = Array.from(nodeIds || []).filter((id) => {
      const n = this.graphStore.getNode(id);
      return Boolean(n && n.mergedData);
    });
    if (ids.length === 0) return;
    this._tempUnmergedNodes = new Set(ids);
    this.requestRender();
  },

  tempUnmergeEnd() {
    if (!this._tempUnmergedNodes || this._tempUnmergedNodes.size === 0) return;
    this._tempUnmergedNodes = new Set();
    this.requestRender();
  },

  // ----- 中键菜单

  // 一个动作当前键位的显示文字
  _actionShortcutText(actionId) {
    return formatShortcut(this.shortcutManager.get(actionId));
  },

  openMiddleClickMenu(clientX, clientY) {
    const shortcuts = {};
    for (const [name, actionId] of MIDDLE_MENU_SHORTCUTS) shortcuts[name] = actionId === 'unmergeTemp' ? '未设置' : this._actionShortcutText(actionId);
    this.uiEvents.emit('options:hide');
    this.uiEvents.emit('middleMenu:show', { x: clientX, y: clientY, shortcuts });
  },

  handleMiddleMenuAction(action) {
    const run = Object.prototype.hasOwnProperty.call(MIDDLE_MENU_ACTIONS, action) ? MIDDLE_MENU_ACTIONS[action] : null;
    if (!run) return undefined;
    const r = run(this);
    if (r && typeof r.catch === 'function') r.catch((err) => Logger.warn(`[中键菜单] ${action} 失败:`, err));
    return r;
  },

  // ----- 笔记窗的提交：每次打开笔记窗只记一步撤销（第一次改动之前的样子）

  openNoteForOptions() {
    const node = _present(this.optionsNodeId) ? this.graphStore.getNode(this.optionsNodeId) : null;
    if (node) this._emitNoteShow(node);
  },

  resetNoteSession(nodeId) {
    this._noteSessionRecorded.delete(nodeId);
  },

  _noteCommitTarget(nodeId) {
    if (!_present(nodeId) || this._suspendNoteState || this._resetting) return null;
    return this.graphStore.getNode(nodeId);
  },

  // 写入三项；什么都没变时答 false。withUndo：这次打开的第一次改动之前记一步撤销
  _commitNoteFields(node, content, meta, withUndo) {
    const m = _isObj(meta) ? meta : {};
    const note = typeof content === 'string' ? content : content === undefined || content === null ? '' : String(content);
    const format = m.noteFormat === 'md' || m.noteFormat === 'txt' ? m.noteFormat : node.noteFormat || 'txt';
    const align = typeof m.noteAlign === 'string' && m.noteAlign !== '' ? m.noteAlign : node.noteAlign || 'left';
    const oldNote = typeof node.note === 'string' ? node.note : '';
    if (note === oldNote && format === (node.noteFormat || 'txt') && align === (node.noteAlign || 'left')) return false;
    if (withUndo && !this._noteSessionRecorded.has(node.id)) {
      this.historyManager.push(this.snapshot());
      this._noteSessionRecorded.add(node.id);
    }
    this._writeNoteFields(node, note, format, align);
    return true;
  },

  commitNoteLive(nodeId, content, meta) {
    const node = this._noteCommitTarget(nodeId);
    if (node) this._commitNoteFields(node, content, meta, true);
  },

  commitNote(nodeId, content, meta) {
    const node = this._noteCommitTarget(nodeId);
    if (!node) return;
    this._commitNoteFields(node, content, meta, false);
    this.requestRender();
  },

  convertNoteToTxt(nodeId) {
    const node = this._noteCommitTarget(nodeId);
    if (!node || node.noteFormat === 'txt') return;
    this.graphStore.updateNodeNoteFormat(nodeId, 'txt');
  },

  // ----- 导出节点的备注为文件

  async exportNode(id) {
    const node = this.graphStore.getNode(id);
    if (!node) {
      this._notify('节点不存在');
      return { ok: false, reason: 'not-found' };
    }
    const fileName = exportFileName(node.text, node.noteFormat === 'md' ? 'md' : 'txt');
    const content = typeof node.note === 'string' ? node.note : '';
    if (!this.storageManager.isFileMode) {
      this._uiCall('downloadTextFile', fileName, content);
      return { ok: true };
    }
    const r = await this._exportToFile(fileName, content, '导出笔记');
    if (r.ok) this._notify('已导出到: ' + r.path);
    else if (!r.canceled) this._notify(userFailureText(r.reason, '导出失败'));
    return r;
  },

  // E：悬停的节点，否则选中的节点；一个单独导出，多个批量导出
  exportSelectedNodes() {
    const ids = this._hoverFirst(this._selectedNodeIds());
    if (ids.length === 0) {
      this._notify('请先悬停或选中节点');
      return undefined;
    }
    if (ids.length === 1) return this.exportNode(ids[0]);
    return this._exportNodesBatch(ids);
  },

  // 批量导出只写进默认导出文件夹（在文件夹对话框里选过、后端记得的），不逐个弹对话框
  async _exportNodesBatch(ids) {
    const nodes = ids.map((id) => this.graphStore.getNode(id)).filter(Boolean);
    if (nodes.length === 0) {
      this._notify('请先选中节点');
      return { ok: false };
    }
    if (!this.storageManager.isFileMode) {
      for (const n of nodes) await this.exportNode(n.id);
      return { ok: true };
    }
    const dir = this.getDefaultExportDir();
    if (!dir || !isValidExportDirPath(dir)) {
      this._notify(EXPORT_DIR_REQUIRED);
      return { ok: false, reason: 'no-export-dir' };
    }
    let written = 0;
    let failed = 0;
    for (const n of nodes) {
      const fileName = exportBatchFileName(n.text, n.noteFormat === 'md' ? 'md' : 'txt');
      try {
        await this._writeIntoExportDir(dir, fileName, typeof n.note === 'string' ? n.note : '');
        written++;
      } catch (err) {
        if (written === 0 && failed === 0 && String(err && err.message ? err.message : err).includes(EXPORT_DIR_REFUSED)) {
          this._notify(EXPORT_DIR_REQUIRED);
          return { ok: false, reason: 'no-export-dir' };
        }
        Logger.warn('[导出] 批量导出失败:', fileName, err);
        failed++;
      }
    }
    if (written > 0) await this._rememberExportDir(dir);
    if (failed === 0) this._notify(`已导出 ${written} 个节点到: ${dir}`);
    else if (written === 0) this._notify(`${failed} 个节点导出失败`);
    else this._notify(`已导出 ${written} 个，${failed} 个导出失败`);
    return { ok: failed === 0, written, failed };
  },
};

// ---------------------------------------------------------------------------
// 拖出：选中节点的副本带出程序，放进别的应用（叠加窗口、放下与收尾都在后端）
// ---------------------------------------------------------------------------

const GHOST_NO_SELECTION = '请先选中节点';

const AppGhostDrag = {
  // 拖出的载荷：选中且仍在的节点，按选中的先后；没有时为空数组
  _ghostPayloadNodes() {
    const nodes = [];
    for (const id of this._selectedNodeIds()) {
      const n = this.graphStore.getNode(id);
      if (!n) continue;
      const entry = {
        text: typeof n.text === 'string' ? n.text : '',
        note: typeof n.note === 'string' ? n.note : '',
        noteFormat: typeof n.noteFormat === 'string' && n.noteFormat ? n.noteFormat : 'txt',
      };
      if (typeof n.color === 'string' && n.color) entry.color = n.color;
      nodes.push(entry);
    }
    return nodes;
  },

  // 连按两下 G：先存好载荷，存成了才开始，叠加窗口取不到空载荷；任一步失败就收场
  async _enterGhostMode() {
    if (this._selectedNodeIds().length === 0) {
      this._notify(GHOST_NO_SELECTION);
      return;
    }
    const nodes = this._ghostPayloadNodes();
    if (nodes.length === 0) {
      this._notify(GHOST_NO_SELECTION);
      return;
    }
    if (!this.isDesktopMode()) {
      this._notify('拖出应用仅桌面版可用');
      return;
    }
    const drag = { nodes };
    this._ghostDrag = drag;
    this._notify('拖到目标位置后左键放置；Esc 取消');
    try {
      await FileBackend._invoke('zq_set_ghost_payload', { json: JSON.stringify({ nodes }) });
      // 存的这会儿已被取消（Esc、撤销、换存档）：不再开始
      if (this._ghostDrag !== drag) return;
      await FileBackend._invoke('zq_ghost_drag_start', {});
    } catch (err) {
      Logger.warn('[拖出] 开始失败:', err);
      if (this._ghostDrag === drag) this.onGhostEnded();
    }
  },

  // "ghost:dropped" / "ghost:cancelled"：拖出结束
  onGhostEnded() {
    this._ghostDrag = null;
    this._lastGPressAt = 0;
  },

  // 主窗口这边结束拖出（Esc、撤销重做载入、换存档）：不等事件，当下就清掉
  cancelGhostDrag() {
    if (!this._ghostDrag) return;
    if (this.isDesktopMode()) {
      Promise.resolve()
        .then(() => FileBackend._invoke('zq_ghost_cancel', {}))
        .catch(() => {});
    }
    this.onGhostEnded();
  },
};

Object.assign(AppController.prototype, AppClipboardAndMoves, AppMergeNotesExport, AppGhostDrag);

// ---------------------------------------------------------------------------
// 设置门面：按设置表读写、校验、广播
// ---------------------------------------------------------------------------

const AppSettingsFacade = {
  _findSettingItem(key) {
    return _allSettingItems().find((item) => item.key === key) || null;
  },

  getSetting(key) {
    const item = this._findSettingItem(key);
    return item ? item.get(this) : undefined;
  },

  getAllSettings() {
    const all = {};
    for (const item of _allSettingItems()) all[item.key] = item.get(this);
    return all;
  },

  // 校验、生效、读回并广播 settings:changed。数字越界答 "range"，不夹取。
  setSetting(key, value) {
    const item = this._findSettingItem(key);
    if (!item) return { ok: false, reason: 'unknown' };
    let v = value;
    switch (item.type) {
      case 'number': {
        const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
        if (!_finite(n)) return { ok: false, reason: 'invalid' };
        if ((_finite(item.min) && n < item.min) || (_finite(item.max) && n > item.max)) return { ok: false, reason: 'range' };
        if (_finite(item.step) && item.step > 0 && item.step < 1) {
          v = Number((Math.round(n / item.step) * item.step).toFixed(6));
        } else {
          v = Math.floor(n);
        }
        break;
      }
      case 'toggle':
        v = Boolean(v);
        break;
      case 'select':
        if (!item.options.some((o) => o.value === v)) return { ok: false, reason: 'invalid' };
        break;
      case 'path':
        v = String(v ?? '').trim();
        if (!isValidExportDirPath(v)) return { ok: false, reason: 'path-format' };
        break;
      default:
        return { ok: false, reason: 'invalid' };
    }
    item.apply(this, v);
    const current = this.getSetting(key);
    this.uiEvents.emit('settings:changed', { key, value: current, all: this.getAllSettings() });
    return { ok: true, value: current };
  },

  // 每项按当前值走一遍 apply（跳过 undefined 与 null），按表的顺序；重复执行结果不变。
  // 只在变化时才保存的项这时什么都不写；把值镜像给后端的项（关窗、快速记录标识、开机自启）每次都发。
  applyAllSettings() {
    for (const item of _allSettingItems()) {
      const v = item.get(this);
      if (v === undefined || v === null) continue;
      try {
        item.apply(this, v);
      } catch (err) {
        Logger.error(`[设置] 应用 ${item.key} 失败:`, err);
      }
    }
  },

  // ----- 设置表背后的设置器

  getDefaultExportDir() {
    return typeof this.defaultExportDir === 'string' ? this.defaultExportDir.trim() : '';
  },

  setDefaultExportDir(dir) {
    const v = dir === null || dir === undefined ? '' : String(dir).trim();
    if (v === this.getDefaultExportDir()) return;
    this.defaultExportDir = v;
    this._saveAppSettings();
  },

  setBackupSizeThreshold(kb) {
    if (!_finite(kb)) return;
    this._changeAppPreference('backupSizeThreshold', _clampTo(Math.floor(kb), 0, 100));
  },

  setQuickCaptureShowLogo(show) {
    const v = Boolean(show);
    if (v !== this.quickCaptureShowLogo) {
      this.quickCaptureShowLogo = v;
      this._saveAppSettings();
    }
    this._desktopCall('zq_set_quick_capture_logo', { show: v });
  },

  getAutoStart() {
    return this.autoStart !== false;
  },

  // 每次都告诉后端：启动时按存下的值重写开机启动项，挪过位置的程序也就跟着改对了。
  setAutoStart(enabled) {
    const v = Boolean(enabled);
    if (v !== this.autoStart) {
      this.autoStart = v;
      this._saveAppSettings();
    }
    return Promise.resolve()
      .then(() => FileBackend._invoke('zq_set_autostart', { enabled: v }))
      .catch((err) => {
        if (!FileBackend.isBridgeUnavailable(err)) Logger.warn('写入开机自启动失败:', err);
      });
  },

  getAutoUpdate() {
    return this.autoUpdate !== false;
  },

  setAutoUpdate(enabled) {
    this._changeAppPreference('autoUpdate', Boolean(enabled));
  },

  setHistoryLimit(n) {
    if (!_finite(n)) return;
    const v = _clampTo(Math.floor(n), 3, 128);
    if (v === this.historyManager.maxSteps) return;
    this.historyManager.setMaxSize(v);
    this._persistViewPreference();
  },

  // 改一个应用级偏好：值没变什么也不做；变了写进设置文件，再做各自的后续（重绘、存档等）
  _changeAppPreference(key, value, ...after) {
    if (value === this[key]) return;
    this[key] = value;
    this._saveAppSettings();
    for (const step of after) step.call(this);
  },

  // 跟着存档走的显示偏好变了：写设置文件、排一次自动保存、把新状态告诉界面
  _persistViewPreference() {
    this._saveAppSettings();
    this._doAutoSave();
    this._pushStateSnapshot();
  },

  // 只在桌面程序里有意义的命令：不等结果，失败忽略（浏览器里没有桥）。
  _desktopCall(cmd, args) {
    return Promise.resolve().then(() => FileBackend._invoke(cmd, args)).catch(() => undefined);
  },
};

// ---------------------------------------------------------------------------
// 画布与窗口的显示偏好
// ---------------------------------------------------------------------------

const AppDisplayPreferences = {
  getColors() {
    const vs = this.viewState || {};
    const out = {};
    for (const k of VIEW_COLOR_KEYS) out[k] = vs[k] ?? RENDER_COLOR_DEFAULTS[k];
    return out;
  },

  setColors(colors) {
    if (!_isObj(colors)) return;
    const changes = {};
    for (const k of VIEW_COLOR_KEYS) if (typeof colors[k] === 'string' && colors[k] !== '') changes[k] = colors[k];
    this.updateView(changes);
    if (changes.backgroundColor) this._uiCall('_syncBodyBackground', changes.backgroundColor);
    this._syncSizeConfigToGraph();
    this._saveAppSettings();
    this._doAutoSave();
    this.requestRender();
  },

  setFontSize(size) {
    const n = Math.round(Number(size));
    const v = Number.isFinite(n) ? _clampTo(n, 10, 60) : 14;
    if (this.viewState && this.viewState.fontSize === v) return;
    this.updateView({ fontSize: v });
    this._persistViewPreference();
  },

  toggleSidebar() {
    this.isSidebarOpen = !this.isSidebarOpen;
    this.uiEvents.emit('sidebar:visual', { isOpen: this.isSidebarOpen });
    this._persistViewPreference();
  },

  setAutoSize(enabled) {
    this.autoSizeEnabled = Boolean(enabled);
    this._resizeNodes(false);
  },

  setNodeSize(value) {
    const v = Math.trunc(Number(value));
    if (!Number.isFinite(v) || v < 1) return;
    this.nodeSize = v;
    this._resizeNodes(true);
  },

  // 节点尺寸设置变了：自动尺寸时按连线数重算（immediate 时不做过渡），否则回到默认半径
  _resizeNodes(immediate) {
    this._syncSizeConfigToGraph();
    if (this.autoSizeEnabled) {
      this.graphStore.recalculateRadii();
      if (immediate) this.graphStore.applyRadiiImmediately();
    } else {
      this.graphStore.resetRadiiToDefault();
    }
    this._persistViewPreference();
    this.requestRender();
  },

  setConnectionClickRange(value) {
    const v = _integerIn(value, 1, 60);
    if (v !== null) this._changeAppPreference('connectionClickRange', v, this._persistViewPreference);
  },

  getHoverDelayMs() {
    return this.viewState && _finite(this.viewState.hoverDelayMs) ? this.viewState.hoverDelayMs : 500;
  },

  setHoverDelaySeconds(value) {
    const s = Number(value);
    if (!Number.isFinite(s)) return;
    const ms = Math.round(_clampTo(Math.round(s * 10) / 10, 0.1, 2) * 1000);
    if (ms === this.getHoverDelayMs()) return;
    this.updateView({ hoverDelayMs: ms });
    this._persistViewPreference();
  },

  setZoomCenterMode(mode) {
    const v = mode === 'mouse' ? 'mouse' : 'center';
    if (v === this.zoomCenterMode) return;
    this.zoomCenterMode = v;
    this.updateView({ zoomCenterMode: v });
    this._saveAppSettings();
    this._doAutoSave();
  },

  getMaxZoomScale() {
    return this.maxZoomScale;
  },

  getMinZoomScale() {
    return this.minZoomScale;
  },

  setMaxZoomScale(value) {
    if (!_finite(value)) return;
    const v = _clampTo(value, 3.0, 12.0);
    if (v === this.maxZoomScale) return;
    this.maxZoomScale = v;
    if (this.viewState && this.viewState.scale > v) this._applyZoomClamp(v);
    this._saveAppSettings();
  },

  setMinZoomScale(value) {
    if (!_finite(value)) return;
    const v = _clampTo(value, 0.02, 0.1);
    if (v === this.minZoomScale) return;
    this.minZoomScale = v;
    if (this.viewState && this.viewState.scale < v) this._applyZoomClamp(v);
    this._saveAppSettings();
  },

  // 把缩放改成 target，画布中心处的内容不动。
  _applyZoomClamp(target) {
    const vs = this.viewState;
    if (!vs || !_finite(vs.scale) || vs.scale === target || !(vs.scale > 0)) return;
    const c = this.renderer && this.renderer.canvas;
    const cx = c ? c.width / 2 : 0;
    const cy = c ? c.height / 2 : 0;
    const ratio = target / vs.scale;
    this.updateView({ scale: target, offsetX: cx - (cx - vs.offsetX) * ratio, offsetY: cy - (cy - vs.offsetY) * ratio });
    this.requestRender();
  },

  setTopbarDisplay(patch) {
    if (_isObj(patch) && patch.showHint !== undefined) {
      const v = Boolean(patch.showHint);
      if (v !== this.showHint) {
        this.showHint = v;
        this._saveAppSettings();
      }
    }
    this.uiEvents.emit('topbar:display', { showHint: this.showHint });
  },

  setDefaultColors(colors) {
    if (!Array.isArray(colors) || colors.length === 0) return;
    this.defaultColors = colors.slice();
    this._saveAppSettings();
  },

  setUiLayout(patch) {
    if (!_isObj(patch)) return;
    this.uiLayout = { ...(_isObj(this.uiLayout) ? this.uiLayout : {}), ...patch };
    this._saveAppSettings();
  },

  setMouseScheme(value) {
    this._changeAppPreference('mouseScheme', value === 'extended' ? 'extended' : 'default', this._doAutoSave);
  },

  setBackgroundType(value) {
    this._changeAppPreference('backgroundType', BACKGROUND_TYPES.includes(value) ? value : 'grid', this.requestRender);
  },

  setShowCoordinateSystem(value) {
    this._changeAppPreference('showCoordinateSystem', Boolean(value), this.requestRender);
  },

  setShowNoteHalo(value) {
    this._changeAppPreference('showNoteHalo', Boolean(value), this.requestRender);
  },

  setNodeStyle(value) {
    this._changeAppPreference('nodeStyle', NODE_STYLES.includes(value) ? value : 'cres', this.requestRender);
  },

  setImageLevel(id) {
    this._changeAppPreference('imageLevel', _imageLevelIds().includes(id) ? id : IMAGE_LEVEL_DEFAULT, this._pushStateSnapshot);
  },

  setHoverNoteFontSize(value) {
    this._setNoteFontSize('hoverNoteFontSize', value);
  },

  setNoteEditorFontSize(value) {
    this._setNoteFontSize('noteEditorFontSize', value);
  },

  _setNoteFontSize(field, value) {
    const v = _integerIn(value, 12, 24);
    if (v !== null) this._changeAppPreference(field, v, this._applyNoteFontVars);
  },

  // 悬停提示与笔记窗的字号走页面根元素的样式变量。
  _applyNoteFontVars() {
    if (typeof document === 'undefined' || !document || !document.documentElement) return;
    const style = document.documentElement.style;
    if (!style || typeof style.setProperty !== 'function') return;
    style.setProperty('--hover-note-font-size', `${this.hoverNoteFontSize}px`);
    style.setProperty('--note-editor-font-size', `${this.noteEditorFontSize}px`);
  },

  setQuickDeleteConnection(enabled) {
    this._changeAppPreference('quickDeleteConnectionEnabled', Boolean(enabled), this._doAutoSave);
  },

  // 连线淡出不存：每次启动都是关着的。
  setConnectionFadeEnabled(enabled) {
    const v = Boolean(enabled);
    if (!this.renderer || v === this.renderer.connectionFadeEnabled) return;
    this.renderer.connectionFadeEnabled = v;
    this._saveAppSettings();
    this._doAutoSave();
    this.requestRender();
  },

  setNameDisplayChars(value) {
    const c = _integerIn(value, 0, 50);
    if (c === null || (this.viewState && this.viewState.nameDisplayChars === c)) return;
    this.updateView({ nameDisplayChars: c });
    this._persistViewPreference();
    this.requestRender();
  },
};

// ---------------------------------------------------------------------------
// 应用设置文件 appSettings.json 与密封凭据 secrets.json
// ---------------------------------------------------------------------------

const AppSettingsFile = {
  // 写设置：立刻返回；写入在后台一次一个、按先后进行，运行中又要写的在它之后再写一次（用那时的值）。
  // 旧的一次写入因此绝不会在新的之后落盘，新一次删掉的凭据不会被旧的一次写回来。
  _saveAppSettings() {
    if (this._resetting || this.storageManager.isReadOnly) return this._settingsSaving || Promise.resolve();
    this._settingsWanted = true;
    if (!this._settingsSaving) {
      this._settingsSaving = (async () => {
        try {
          while (this._settingsWanted) {
            this._settingsWanted = false;
            await this._writeAppSettingsOnce();
          }
        } finally {
          this._settingsSaving = null;
        }
      })();
    }
    return this._settingsSaving;
  },

  // 一次写入：凭据拆出来密封进 secrets.json（先写它，再写设置文件，任何时刻总有一个文件持有凭据）；
  // 没有凭据时写设置文件并删掉 secrets.json。凭据从不以明文落盘。从不抛错。
  async _writeAppSettingsOnce() {
    const sm = this.storageManager;
    let settings;
    try {
      settings = this._buildAppSettings();
    } catch (err) {
      Logger.warn('[设置] 组装应用设置失败:', err);
      return;
    }
    const secrets = splitAppSecrets(settings);
    if (Object.keys(secrets).length === 0) {
      try {
        await sm.saveRaw('appSettings', JSON.stringify(settings));
      } catch (err) {
        Logger.warn('保存应用设置失败:', err);
      }
      // 设置文件读不出来时 secrets.json 里还封着原来的凭据：这次运行不删它
      if (this._keepSecretsFile) return;
      try {
        await sm.removeRaw('secrets');
      } catch (err) {
        Logger.warn('[凭据] 删除 secrets.json 失败:', err);
      }
      return;
    }
    settings.secretsEnc = true;
    try {
      const sealed = await FileBackend._invoke('zq_secret_seal', { plain: JSON.stringify(secrets) });
      if (typeof sealed !== 'string' || sealed === '') throw new Error('密封结果为空');
      await sm.saveRaw('secrets', sealed);
      await sm.saveRaw('appSettings', JSON.stringify(settings));
    } catch (err) {
      Logger.warn('[凭据] 凭据加密保存失败，本次不保存凭据:', err);
      try {
        await sm.saveRaw('appSettings', JSON.stringify(settings));
      } catch (err2) {
        Logger.warn('保存应用设置失败:', err2);
      }
    }
  },

  // 设置文件的对象，键按固定顺序；没有值的键不写。两棵配置子树是深拷贝，内存里的凭据不受影响。
  _buildAppSettings() {
    const vs = this.viewState || {};
    const view = (k, dflt) => (vs[k] !== undefined ? vs[k] : dflt);
    const s = {
      fontColor: view('fontColor', RENDER_COLOR_DEFAULTS.fontColor),
      fontSize: view('fontSize', 14),
    };
    for (const k of VIEW_COLOR_KEYS) if (k !== 'fontColor') s[k] = view(k, RENDER_COLOR_DEFAULTS[k]);
    Object.assign(s, {
      autoSizeEnabled: this.autoSizeEnabled,
      nodeSize: this.nodeSize,
      connectionClickRange: this.connectionClickRange,
      zoomCenterMode: this.zoomCenterMode,
      quickDeleteConnectionEnabled: this.quickDeleteConnectionEnabled,
      nameDisplayChars: view('nameDisplayChars', 0),
      isSidebarOpen: this.isSidebarOpen,
      historyLimit: this.historyManager.maxSteps,
      hoverDelayMs: view('hoverDelayMs', 500),
      showHint: this.showHint,
      defaultExportDir: this.getDefaultExportDir(),
      maxZoomScale: this.maxZoomScale,
      minZoomScale: this.minZoomScale,
    });
    const shortcuts = this._exportShortcuts();
    if (shortcuts) s.shortcuts = shortcuts;
    if (Array.isArray(this.defaultColors) && this.defaultColors.length > 0) s.defaultColors = this.defaultColors.slice();
    if (_isObj(this.uiLayout)) s.uiLayout = this.uiLayout;
    s.closeToTray = this.closeToTray;
    if (this.closeToTrayAsked) s.closeToTrayAsked = true;
    Object.assign(s, {
      autoStart: this.autoStart,
      mouseScheme: this.mouseScheme,
      backgroundType: this.backgroundType,
      showCoordinateSystem: this.showCoordinateSystem,
      showNoteHalo: this.showNoteHalo,
      imageLevel: this.imageLevel,
      nodeStyle: this.nodeStyle,
      quickCaptureShowLogo: this.quickCaptureShowLogo,
      autoUpdate: this.autoUpdate,
      feedbackCount: this.feedbackCount,
      feedbackAnchor: this.feedbackAnchor,
      quickCaptureHistory: this._quickCaptureHistory,
    });
    for (const root of SECRET_ROOTS) {
      if (this[root] === null || this[root] === undefined) continue;
      const copy = _jsonCopy(this[root]);
      if (copy === undefined) throw new Error(`${root} 无法序列化`);
      s[root] = copy;
    }
    s.backupSizeThreshold = this.backupSizeThreshold;
    s.hoverNoteFontSize = this.hoverNoteFontSize;
    s.noteEditorFontSize = this.noteEditorFontSize;
    if (this.x11NoticeVersion) s.x11NoticeVersion = this.x11NoticeVersion;
    return s;
  },

  _hasCredentialsInMemory() {
    return hasAppSecrets(this);
  },

  // 启动时读设置：旧的本地存储项，然后设置文件（先解封凭据），再补读更旧的项，最后全部生效。
  // 读坏了的设置文件先原样另存、告诉用户（DamagedStores），读得出的键照用并马上写回；这次运行不删
  // secrets.json（里面还封着原来的凭据）。
  async _loadAppSettings() {
    const view = {};
    this._readLegacySettingItems(view);
    const read = await this.storageManager.openStore('appSettings', '应用设置', appSettingsShape);
    const file = read.value;
    // 读坏了的设置文件（已另存）用读得出的键马上重写一次
    let rewrite = Boolean(read.problem);
    if (read.problem) {
      Logger.warn('加载应用设置失败:', read.problem);
      this._keepSecretsFile = true;
    }
    if (file) {
      const plainKind = file.secretsEnc !== true;
      if (!plainKind) await this._fillSecretsInto(file);
      if (this._applySettingsFile(file, view)) rewrite = true;
      // 旧版本把凭据明文写在设置文件里：写一次，凭据就搬进 secrets.json
      if (plainKind && this._hasCredentialsInMemory()) rewrite = true;
    }
    this._readLaterLegacyItems(file, view);
    this.updateView(view);
    if (view.backgroundColor) this._uiCall('_syncBodyBackground', view.backgroundColor);
    this._syncSizeConfigToGraph();
    this.applyAllSettings();
    this._applyNoteFontVars();
    if (Array.isArray(this.defaultColors) && this.defaultColors.length > 0) this.uiEvents.emit('colors:defaults', this.defaultColors.slice());
    if (_isObj(this.uiLayout)) this.uiEvents.emit('ui:layout', { ...this.uiLayout });
    if (rewrite) this._saveAppSettings();
  },

  // secrets.json 解封后按路径填回 settings；读不到、解不开时凭据按未配置处理。
  async _fillSecretsInto(settings) {
    let sealed = null;
    try {
      sealed = await this.storageManager.loadRaw('secrets');
    } catch (err) {
      Logger.warn('[凭据] 读取 secrets.json 失败，按未配置处理:', err);
      return;
    }
    if (typeof sealed !== 'string' || sealed === '') {
      Logger.warn('[凭据] appSettings 标记已加密，但 secrets.json 不存在 —— 凭据需重填');
      return;
    }
    try {
      const plain = await FileBackend._invoke('zq_secret_unseal', { sealed });
      const map = JSON.parse(plain);
      if (!_isObj(map)) throw new Error('凭据表不是对象');
      applyAppSecrets(settings, map);
    } catch (err) {
      Logger.warn('[凭据] 解密失败（换机/换用户/密文损坏），按未配置处理:', err);
      // 密文留着：找回密钥文件后还能打开；这次运行写设置时不删它
      this._keepSecretsFile = true;
      DamagedStores.report(`已保存的凭据（secrets.json）无法解密（${ErrorLog._format([err])}），其余设置照常可用；` +
        '请重新登录账户、重新填写翻译服务的密钥');
    }
  },

  // 设置文件的各键按规则读进控制器与视图；缺的键保留当前值。返回是否需要再写一次文件。
  _applySettingsFile(s, view) {
    let rewrite = false;
    const has = (k) => _present(s[k]);
    for (const k of VIEW_COLOR_KEYS) if (typeof s[k] === 'string' && s[k] !== '') view[k] = s[k];
    if (_finite(s.fontSize)) view.fontSize = s.fontSize;
    if (typeof s.autoSizeEnabled === 'boolean') this.autoSizeEnabled = s.autoSizeEnabled;
    if (_finite(s.nodeSize) && s.nodeSize > 0) this.nodeSize = s.nodeSize;
    else if (!has('nodeSize') && _finite(s.initialNodeSize) && s.initialNodeSize > 0) this.nodeSize = s.initialNodeSize;
    if (s.zoomCenterMode === 'mouse' || s.zoomCenterMode === 'center') {
      this.zoomCenterMode = s.zoomCenterMode;
      view.zoomCenterMode = s.zoomCenterMode;
    }
    if (_finite(s.nameDisplayChars)) view.nameDisplayChars = _clampTo(Math.floor(s.nameDisplayChars), 0, 50);
    if (typeof s.isSidebarOpen === 'boolean') this.isSidebarOpen = s.isSidebarOpen;
    if (has('historyLimit')) this.historyManager.setMaxSize(Number(s.historyLimit));
    for (const k of BOOL_SETTING_KEYS) if (has(k)) this[k] = Boolean(s[k]);
    if (typeof s.defaultExportDir === 'string') this.defaultExportDir = s.defaultExportDir.trim();
    if (_finite(s.maxZoomScale)) this.maxZoomScale = _clampTo(s.maxZoomScale, 3.0, 12.0);
    if (_finite(s.minZoomScale)) this.minZoomScale = _clampTo(s.minZoomScale, 0.02, 0.1);
    if (has('shortcuts')) this._importShortcuts(s.shortcuts);
    if (Array.isArray(s.defaultColors) && s.defaultColors.length > 0) this.defaultColors = s.defaultColors.slice();
    if (_isObj(s.uiLayout)) this.uiLayout = { ...s.uiLayout };
    if (has('mouseScheme')) this.mouseScheme = s.mouseScheme === 'extended' ? 'extended' : 'default';
    if (has('backgroundType')) this.backgroundType = BACKGROUND_TYPES.includes(s.backgroundType) ? s.backgroundType : 'grid';
    if (has('imageLevel')) this.imageLevel = _imageLevelIds().includes(s.imageLevel) ? s.imageLevel : IMAGE_LEVEL_DEFAULT;
    if (has('nodeStyle')) this.nodeStyle = NODE_STYLES.includes(s.nodeStyle) ? s.nodeStyle : 'cres';
    if (has('feedbackCount')) {
      const n = _finite(s.feedbackCount) ? Math.floor(s.feedbackCount) : 0;
      this.feedbackCount = n === 1 || n === 2 ? n : 0;
    }
    if (_finite(s.feedbackAnchor) && s.feedbackAnchor > 0) this.feedbackAnchor = Math.floor(s.feedbackAnchor);
    if (Array.isArray(s.quickCaptureHistory)) {
      this._quickCaptureHistory = s.quickCaptureHistory
        .filter((e) => _isObj(e) && typeof e.name === 'string')
        .slice(0, 10)
        .map((e) => ({ id: _present(e.id) ? e.id : null, name: e.name, note: typeof e.note === 'string' ? e.note : '' }));
    }
    if (_isObj(s.translateConfig) && Array.isArray(s.translateConfig.engines)) {
      this.translateConfig = migrateTranslateConfig(s.translateConfig, this._localTranslateEnabled());
    }
    if (_isObj(s.backendConfig)) {
      // 没有有效账户（令牌解不开、缺字段、已退出登录）时整份账户配置作废，上次同步时间也不要了
      const bc = s.backendConfig;
      const account = this._cleanAccount(bc.account);
      this.backendConfig = account ? { account, lastSyncAt: _syncTime(bc.lastSyncAt) } : null;
      if (Object.prototype.hasOwnProperty.call(bc, 'baseUrl')) rewrite = true;
    }
    if (_finite(s.backupSizeThreshold)) this.backupSizeThreshold = _clampTo(Math.floor(s.backupSizeThreshold), 0, 100);
    if (_finite(s.hoverNoteFontSize)) this.hoverNoteFontSize = Math.round(_clampTo(s.hoverNoteFontSize, 12, 24));
    if (_finite(s.noteEditorFontSize)) this.noteEditorFontSize = Math.round(_clampTo(s.noteEditorFontSize, 12, 24));
    if (typeof s.x11NoticeVersion === 'string') this.x11NoticeVersion = s.x11NoticeVersion;
    return rewrite;
  },

  // 本地离线翻译引擎是否开着（翻译子系统说了算；这一版关着）。
  _localTranslateEnabled() {
    try {
      const t = typeof window !== 'undefined' && window ? window.Translator : undefined;
      return Boolean(t && typeof t.isLocalEnabled === 'function' && t.isLocalEnabled());
    } catch (_) {
      return false;
    }
  },

  // 云端账户的配置：{account（未登录为 null）, lastSyncAt} 的拷贝（账户拷一层）。还没写过时是未登录、从未同步，
  // 第一次 setBackendConfig 才建出这份记录。
  getBackendConfig() {
    const bc = _isObj(this.backendConfig) ? this.backendConfig : {};
    return { account: _isObj(bc.account) ? { ...bc.account } : null, lastSyncAt: _syncTime(bc.lastSyncAt) };
  },

  // 账户配置的唯一写入口：浅合并；带了 account（null 也算）就清洗它；lastSyncAt 取整，不是正数就是 0。
  // 写设置（令牌密封进 secrets.json，退出登录时 secrets.json 随最后一个凭据删掉），把令牌交给云端客户端，
  // 再广播 settings:changed。广播里的账户不带令牌：每个听众（和它们的日志）都看得到这份值。返回拷贝。
  setBackendConfig(partial) {
    const next = this.getBackendConfig();
    if (_isObj(partial)) {
      if (Object.prototype.hasOwnProperty.call(partial, 'account')) next.account = this._cleanAccount(partial.account);
      if (Object.prototype.hasOwnProperty.call(partial, 'lastSyncAt')) next.lastSyncAt = _syncTime(partial.lastSyncAt);
    }
    this.backendConfig = next;
    this._saveAppSettings();
    this._quietly('_configureCloudClient');
    const shown = this.getBackendConfig();
    if (shown.account) delete shown.account.token;
    this.uiEvents.emit('settings:changed', { key: 'backendConfig', value: shown });
    return this.getBackendConfig();
  },

  // 排着的设置写入全部落盘后兑现（测试与退出前用）。
  whenSettingsSaved() {
    return this._settingsSaving || Promise.resolve();
  },

  // 账户记录：uid、token、email 去掉首尾空白后都非空才算数；phone 不是文本就是 null，nickname 不是文本就是空文本。
  _cleanAccount(account) {
    if (!_isObj(account)) return null;
    const text = (v) => (typeof v === 'string' ? v.trim() : '');
    const uid = text(account.uid);
    const token = text(account.token);
    const email = text(account.email);
    if (!uid || !token || !email) return null;
    return { uid, token, email, phone: typeof account.phone === 'string' ? account.phone.trim() : null, nickname: text(account.nickname) };
  },

  _legacyItem(name) {
    try {
      return this.storageManager.getLegacy(name);
    } catch (_) {
      return null;
    }
  },

  _legacyJson(name) {
    const raw = this._legacyItem(name);
    if (typeof raw !== 'string' || raw === '') return undefined;
    try {
      return JSON.parse(raw);
    } catch (_) {
      return undefined;
    }
  },

  // 设置文件之前读的旧本地存储项（从不删除；文件里有的键以文件为准）。
  _readLegacySettingItems(view) {
    const colors = this._legacyJson('kestovaColors');
    if (_isObj(colors)) {
      for (const k of ['backgroundColor', 'nodeColor', 'connectionColor', 'selectionColor', 'fontColor']) {
        if (typeof colors[k] === 'string' && colors[k] !== '') view[k] = colors[k];
      }
      if (typeof colors.autoSizeEnabled === 'boolean') this.autoSizeEnabled = colors.autoSizeEnabled;
      if (_finite(colors.baseRadius) && colors.baseRadius > 0) this.nodeSize = colors.baseRadius * 2;
      if (_finite(colors.sizeMultiplier)) this.sizeMultiplier = colors.sizeMultiplier;
      if (_finite(colors.maxRadius)) this.maxRadius = colors.maxRadius;
      if (_finite(colors.animationSpeed)) this.animationSpeed = colors.animationSpeed;
    }
    const fontSize = parseInt(this._legacyItem('kestovaFontSize'), 10);
    if (Number.isFinite(fontSize)) view.fontSize = fontSize;
    const fontColor = this._legacyItem('kestovaFontColor');
    if (typeof fontColor === 'string' && fontColor !== '') view.fontColor = fontColor;
    const sidebar = this._legacyJson('kestovaSidebarSettings');
    if (_isObj(sidebar)) {
      if (typeof sidebar.isOpen === 'boolean') this.isSidebarOpen = sidebar.isOpen;
      if (typeof sidebar.autoSizeEnabled === 'boolean') this.autoSizeEnabled = sidebar.autoSizeEnabled;
    }
    const topbar = this._legacyJson('kestovaTopbarState');
    if (_isObj(topbar)) {
      if (typeof topbar.hint === 'boolean') this.showHint = topbar.hint;
      else if (typeof topbar.hintHidden === 'boolean') this.showHint = !topbar.hintHidden;
    }
  },

  // 设置文件之后读的旧项：文件里没有颜色库、没有界面布局时才用。
  _readLaterLegacyItems(file) {
    if (!(file && Array.isArray(file.defaultColors) && file.defaultColors.length > 0)) {
      const colors = this._legacyJson('kestovaDefaultColors');
      if (Array.isArray(colors) && colors.length > 0) this.defaultColors = colors;
    }
    if (!(file && _isObj(file.uiLayout))) {
      const layout = {};
      const open = this._legacyItem('rightSidebarOpen');
      if (typeof open === 'string') layout.rightSidebarOpen = open === 'true';
      const width = parseInt(this._legacyItem('rightSidebarWidth'), 10);
      if (Number.isFinite(width)) layout.rightSidebarWidth = width;
      const order = this._legacyJson('sidebarOrder');
      if (order !== undefined) layout.sidebarOrder = order;
      if (Object.keys(layout).length > 0) this.uiLayout = layout;
    }
  },
};

// ---------------------------------------------------------------------------
// 关窗偏好、版本与开机自启
// ---------------------------------------------------------------------------

const AppCloseBehavior = {
  getCloseToTray() {
    return this.closeToTray !== false;
  },

  getCloseToTrayAsked() {
    return this.closeToTrayAsked === true;
  },

  // 设置项 closeToTray 的生效：值变了就算用户做过决定；无论变没变都下发给后端
  // （启动时就是靠这一下把存下的偏好交给后端）。
  setCloseToTray(enabled) {
    const v = Boolean(enabled);
    if (v !== this.closeToTray) {
      this.closeToTray = v;
      this.closeToTrayAsked = true;
      this._saveAppSettings();
    }
    return this._pushCloseBehavior();
  },

  setCloseToTrayAsked(asked) {
    const v = Boolean(asked);
    if (v === this.closeToTrayAsked) return this._closePushPromise;
    this.closeToTrayAsked = v;
    this._saveAppSettings();
    return this._pushCloseBehavior();
  },

  _pushCloseBehavior() {
    const p = this._desktopCall('zq_set_close_behavior', {
      closeToTray: Boolean(this.closeToTray), closeToTrayAsked: Boolean(this.closeToTrayAsked),
    });
    this._closePushPromise = p;
    return p;
  },

  // 关窗问题的回答（"tray" 或 "exit"）：决定先落盘，再让后端执行（退出时进程随即结束）。
  async resolveCloseRequest(action) {
    const toTray = action !== 'exit';
    this.setSetting('closeToTray', toTray);
    this.setCloseToTrayAsked(true);
    if (!toTray) {
      try {
        await this._flushPendingSave();
      } catch (err) {
        Logger.warn('[存档] 退出前保存失败:', err);
      }
      try {
        await this._optionalStep('writeBackup');
      } catch (err) {
        Logger.warn('[备份] 退出前写备份失败:', err);
      }
      await this._flushAiStore();
    }
    try {
      if (this._settingsSaving) await this._settingsSaving;
    } catch (_) { /* 设置写入自己记日志 */ }
    try {
      await this._closePushPromise;
    } catch (_) { /* 下发失败不挡回答 */ }
    try {
      await FileBackend._invoke('zq_resolve_close', { action: toTray ? 'tray' : 'exit' });
    } catch (err) {
      Logger.warn('关窗裁决下发失败:', err);
    }
  },

  // 程序版本：缓存里有就用；否则问后端，问到非空的才记下；问不到为"未知"。
  async getAppVersion() {
    if (APP_VERSION !== '未知') return APP_VERSION;
    try {
      const v = await FileBackend._invoke('zq_app_version');
      if (typeof v === 'string' && v !== '') {
        APP_VERSION = v;
        return v;
      }
    } catch (_) { /* 浏览器里没有桥 */ }
    return '未知';
  },
};

Object.assign(AppController.prototype, RenderPipeline, AppHistoryAndSelection, AppRawInput, AppSettingsFacade,
  AppDisplayPreferences, AppSettingsFile, AppCloseBehavior);

// ---------------------------------------------------------------------------
// AI 数据与云端客户端：启动步骤 3、6、19，以及退出前把 AI 数据写完
// ---------------------------------------------------------------------------

const AppAiAndCloud = {
  // AI 仓库的四个文件（aiConfig、aiChat、aiConversations、aiFiles）读进内存并绑定落盘（kestova-api-config.js）。
  // 重置或搬数据目录时（_resetting）不写。
  _hydrateAiStore() {
    return hydrateAiStore(this.storageManager, { canWrite: () => !this._resetting });
  },

  // 云端客户端用默认地址，带上账户的令牌（没登录为 null）；账户配置每次改动后也走这里。
  _configureCloudClient() {
    const account = this.getBackendConfig().account;
    BackendClient.configure(null, account ? account.token : null);
  },

  _prewarmNetwork() {
    return prewarmNetwork();
  },

  // 排着的 AI 数据立刻写完；从不拒绝。
  _flushAiStore() {
    return ZqAiStore.flush();
  },
};

Object.assign(AppController.prototype, AppAiAndCloud);

// ---------------------------------------------------------------------------
// 云端账户：注册、登录、设备、退出与注销；积分的读取；意见反馈与它的额度。
// 只有这里写账户（经 setBackendConfig），只有这里把令牌交给云端客户端。这些方法都不显示消息，
// 只回答结果对象，由界面措辞；服务的失败从不抛出。
// ---------------------------------------------------------------------------

const FEEDBACK_QUOTA = 3;
const FEEDBACK_REST_MS = 3600000;

// 服务回了错误状态时它自己的说明（客户端的 "HTTP n" 占位不算）；界面没有这个代码的文字时显示它
function _serviceMessage(r) {
  const m = r && typeof r.httpStatus === 'number' && r.httpStatus >= 400 && typeof r.message === 'string' ? r.message.trim() : '';
  return m !== '' && !/^HTTP \d+$/.test(m) ? m : null;
}

// 客户端的失败对象 → 门面的失败形式（服务有自己的说明时带上 message）
function _accountFailure(r) {
  const out = {
    ok: false,
    reason: r && typeof r.error === 'string' && r.error !== '' ? r.error : 'UNKNOWN',
    httpStatus: r && typeof r.httpStatus === 'number' ? r.httpStatus : 0,
  };
  const message = _serviceMessage(r);
  if (message) out.message = message;
  return out;
}

const _replied = (r) => _isObj(r) && r.ok === true;

// 反馈里的系统说明。ua：浏览器的 user agent；platformHint：客户端提示里的平台（有的话）。第一条命中的算。
function feedbackOsLabel(ua, platformHint) {
  const agent = String(ua ?? '');
  const hint = String(platformHint ?? '');
  const bits = /win64|x64|wow64|arm64/i.test(agent) ? ' · 64 位' : '';
  if (/^windows/i.test(hint) || agent.includes('Windows NT')) return 'Windows 10/11' + bits;
  if (agent.includes('Android')) return 'Android';
  if (/iPhone|iPad|iPod/.test(agent)) return 'iOS';
  if (/^mac/i.test(hint) || agent.includes('Mac OS X')) return 'macOS' + bits;
  if (agent.includes('CrOS')) return 'ChromeOS';
  if (/linux/i.test(hint) || /linux/i.test(agent)) return 'Linux' + bits;
  return agent.slice(0, 64);
}

const AppAccount = {
  getAccount() {
    return this.getBackendConfig().account;
  },

  _signedIn() {
    return this.getAccount() !== null;
  },

  // 登录或注册的回答变成账户；回答里缺 uid / token / email 时不算成功（不能报成功却仍未登录）
  _adoptAccount(r, fallbackEmail, phone) {
    const account = this._cleanAccount({
      uid: r.uid, token: r.token,
      email: typeof r.email === 'string' && r.email.trim() !== '' ? r.email : fallbackEmail,
      phone, nickname: typeof r.nickname === 'string' ? r.nickname : '',
    });
    if (!account) return { ok: false, reason: 'PARSE', httpStatus: 0 };
    this.setBackendConfig({ account });
    return { ok: true, uid: account.uid };
  },

  async registerAccount(email, password, nickname, code) {
    const r = await BackendClient.authRegister(email, password, nickname, code);
    if (!_replied(r)) return _accountFailure(r);
    return this._adoptAccount(r, email, null);
  },

  async sendVerifyCode(email, pow) {
    const r = await BackendClient.authSendCode(email, 'register', pow || '');
    if (!_replied(r)) return _accountFailure(r);
    return { ok: true, cooldownLeft: r.cooldownLeft };
  },

  async loginAccount(email, password) {
    const r = await BackendClient.authLogin(email, password);
    if (!_replied(r)) return _accountFailure(r);
    return this._adoptAccount(r, email, r.phone);
  },

  requireLogin(actionLabel) {
    if (this._signedIn()) return { ok: true };
    return { ok: false, reason: 'NEED_LOGIN', action: typeof actionLabel === 'string' ? actionLabel : '' };
  },

  // 退出登录：先请服务撤销这台设备的令牌（结果不管），本地无论如何都退出；上次同步时间留着。
  async logoutAccount() {
    if (this._loggingOut) return { ok: false, reason: 'BUSY' };
    this._loggingOut = true;
    try {
      if (BackendClient.getToken()) {
        try {
          await BackendClient.authLogout();
        } catch (err) {
          Logger.warn('登出撤销失败（已忽略）:', err);
        }
      }
      return this.setBackendConfig({ account: null });
    } finally {
      this._loggingOut = false;
    }
  },

  async deleteAccount() {
    if (!this._signedIn()) return { ok: false, reason: 'NEED_LOGIN', httpStatus: 0 };
    const r = await BackendClient.authDelete();
    if (!_replied(r)) return _accountFailure(r);
    const out = await this.logoutAccount();
    if (out && out.reason === 'BUSY') this.setBackendConfig({ account: null });
    return { ok: true, deletedAt: r.deletedAt, recoverableUntil: r.recoverableUntil };
  },

  async listMyDevices() {
    if (!this._signedIn()) return { ok: false, reason: 'UNAUTHORIZED', httpStatus: 0 };
    const r = await BackendClient.listTokens();
    if (!_replied(r)) return _accountFailure(r);
    return { ok: true, devices: Array.isArray(r.devices) ? r.devices : [] };
  },

  // 撤销一台设备；撤的是这台自己时本地退出（不再报设备变化：面板已随 settings:changed 画成未登录）
  async revokeDevice(id) {
    if (!this._signedIn()) return { ok: false, reason: 'UNAUTHORIZED', httpStatus: 0 };
    const r = await BackendClient.revokeToken(id);
    if (!_replied(r)) return _accountFailure(r);
    const self = r.loggedOutSelf === true;
    if (self) await this.logoutAccount();
    else this.uiEvents.emit('account:devicesChanged', { id });
    return { ok: true, loggedOutSelf: self };
  },

  // ----- 积分（只读）

  async getCredits(opts) {
    if (!this._signedIn()) return { ok: false, reason: 'NEED_LOGIN' };
    const r = await BackendClient.meCredits();
    if (!_replied(r)) return { ok: false, reason: _accountFailure(r).reason };
    if (!(opts && opts.silent === true)) this.uiEvents.emit('credits:changed', { usage: null });
    return r;
  },

  async getCreditsLog(offset, limit, category, kinds) {
    if (!this._signedIn()) return { ok: false, reason: 'NEED_LOGIN' };
    return BackendClient.meCreditsLog(offset, limit, category, kinds);
  },

  async getCreditsUsage(days, month) {
    if (!this._signedIn()) return { ok: false, reason: 'NEED_LOGIN' };
    return BackendClient.meCreditsUsage(days, month);
  },

  async getCreditsPanel(range, month, logLimit) {
    if (!this._signedIn()) return { ok: false, reason: 'NEED_LOGIN' };
    return BackendClient.meCreditsPanel(range, month, logLimit);
  },

  // 一次翻译动作结束时由翻译流程调用一次，带付费引擎回答里的 usage；没有 usage 就什么也不发
  _emitCreditsChanged(usage) {
    if (usage === undefined || usage === null) return;
    this.uiEvents.emit('credits:changed', { usage });
  },

  // 毛病在引擎而不在文本：引擎没配置、没内置，或平台的非业务失败
  _isEngineInvalidReason(reason) {
    return typeof reason === 'string' && (reason === 'no-dedicated-config' || reason === 'not-implemented' || reason.startsWith('backend-'));
  },

  // ----- 意见反馈：连发三条，然后歇一小时（只比时间，不用计时器）

  getFeedbackCount() {
    const n = this.feedbackCount;
    return typeof n === 'number' && n > 0 && n < FEEDBACK_QUOTA ? Math.floor(n) : 0;
  },

  getFeedbackAnchor() {
    const a = this.feedbackAnchor;
    return typeof a === 'number' && Number.isFinite(a) && a > 0 ? Math.floor(a) : 0;
  },

  // 两个值一起存一次，盘上的两者从不互相矛盾
  setFeedbackQuota(count, anchor) {
    const n = typeof count === 'number' && count > 0 && count < FEEDBACK_QUOTA ? Math.floor(count) : 0;
    this.feedbackCount = n;
    this.feedbackAnchor = typeof anchor === 'number' && Number.isFinite(anchor) && anchor > 0 ? Math.floor(anchor) : 0;
    return this._saveAppSettings();
  },

  async sendFeedback(content, contact) {
    const text = String(content ?? '').trim();
    if (text === '') return { ok: false, error: 'EMPTY_CONTENT' };
    const anchor = this.getFeedbackAnchor();
    if (anchor > 0) {
      const passed = Date.now() - anchor;
      if (passed < FEEDBACK_REST_MS) return { ok: false, error: 'RATE_LIMITED', retryAfterMs: FEEDBACK_REST_MS - Math.max(0, passed) };
      this.setFeedbackQuota(0, 0);
    }
    let version = '';
    try {
      const v = await this.getAppVersion();
      if (typeof v === 'string' && v !== '未知') version = v;
    } catch (_) { /* 没有版本也照发 */ }
    const r = await BackendClient.feedbackSend({ content: text, contact: String(contact ?? '').trim(), version, os: this._feedbackOsLabel() });
    if (!_replied(r)) return _isObj(r) ? r : { ok: false, error: 'UNKNOWN' };
    const count = this.getFeedbackCount() + 1;
    if (count >= FEEDBACK_QUOTA) this.setFeedbackQuota(0, Date.now());
    else this.setFeedbackQuota(count, 0);
    return { ok: true };
  },

  _feedbackOsLabel() {
    const nav = typeof navigator !== 'undefined' && navigator ? navigator : {};
    const hint = nav.userAgentData && typeof nav.userAgentData.platform === 'string' ? nav.userAgentData.platform : '';
    return feedbackOsLabel(nav.userAgent, hint);
  },
};

Object.assign(AppController.prototype, AppAccount);
if (typeof installArrangeCommands === 'function') installArrangeCommands(AppController.prototype);

// ===========================================================================
// 翻译：配置的唯一入口、翻译历史（translateHistory.jsonl）与快捷翻译的几条流程。
// 翻译本身交给 Translator（串行队列）；原因码到文字的对照表也在这里，界面的 translateReasonText 用它，
// 控制器自己发提示与回给快捷翻译小窗的 message 也用它。
// ===========================================================================

const TRANSLATE_HISTORY_MAX = 10000;
// 启动时先读的历史尾巴（字节，约 400 条）；更早的部分等启动完、页面空闲（最迟这么多毫秒后）再读
const TRANSLATE_HISTORY_FIRST_BYTES = 64 * 1024;
const TRANSLATE_HISTORY_IDLE_TIMEOUT = 2000;

// 历史文件的文本 → {entries, bad}：条目按行的先后；空行跳过，读不成对象（或 id 不是文本）的行是坏行
function translateHistoryParse(text) {
  return readStoreLines(text, (v) => (_isObj(v) && (v.id === undefined || typeof v.id === 'string') ? v : null));
}

const TRANSLATE_REASON_TEXTS = Object.freeze({
  'no-api-key': '请先在「AI 配置」中填入 API Key',
  'no-endpoint': 'AI 通路接口地址为空',
  'no-dedicated-config': '请先填全「专用翻译 API」的配置',
  timeout: '翻译超时，请重试',
  network: '网络错误',
  'http-401': 'API Key 无效或权限不足',
  'http-403': 'API Key 无效或权限不足',
  'http-429': '请求过于频繁，请稍后再试',
  'empty-response': '模型返回为空',
  'empty-input': '原文为空',
  aborted: '已取消',
  'not-implemented': '该引擎尚未实装',
  'unknown-engine': '未知引擎类型',
  'mock-response': '平台翻译未提供翻译能力（服务端未配置翻译上游）',
  'no-local-component': '本地引擎还没装（设置 → 组件）',
  'no-local-tier': '这个语言方向的本地模型还没下载',
  'bad-pair': '本地引擎不支持这个语言方向',
  'no-model': '本地缺少该方向的模型文件，请重新下载翻译档',
  'too-long': '文本过长，请分段后重试',
  'local-service-down': '本地翻译服务没起来（重试一次仍失败）',
  'provider-unsupported-target': '该服务商不支持所选目标语言',
  exception: '翻译过程出错',
  NEED_LOGIN: '请注册账户或填入模型 / 翻译 API',
  NEED_CONFIG: '请注册账户或填入模型 / 翻译 API',
  INSUFFICIENT_CREDIT: '积分不足，请充值后继续使用',
  COST_LIMIT_EXCEEDED: '本次内容过长，请拆分后重试',
  RATE_LIMITED: '操作过于频繁，请稍后再试',
  UNAUTHORIZED: '登录已失效，请重新登录',
});

// 这几个原因是翻译源没配好，提示前面加「未配置翻译源：」
const TRANSLATE_SOURCE_REASONS = Object.freeze(['no-api-key', 'no-endpoint', 'no-dedicated-config', 'not-implemented']);

// 原因码 → 给用户看的文字：先查表，再按前缀，最后原样放进括号。
function translateReasonMessage(reason) {
  if (reason === undefined || reason === null || reason === '') return '翻译失败（未知原因）';
  const code = String(reason);
  if (Object.prototype.hasOwnProperty.call(TRANSLATE_REASON_TEXTS, code)) return TRANSLATE_REASON_TEXTS[code];
  if (code.startsWith('backend-')) return '后端不可用（' + code.slice('backend-'.length) + '）';
  if (code.startsWith('provider-')) return '翻译服务返回错误（' + code.slice('provider-'.length) + '）';
  if (code.startsWith('http-5')) return '翻译服务暂时不可用';
  return '翻译失败（' + code + '）';
}

function translateSourceNoticeText(reason) {
  const text = translateReasonMessage(reason);
  return TRANSLATE_SOURCE_REASONS.includes(reason) ? '未配置翻译源：' + text : text;
}

const _langOr = (v, dflt) => (typeof v === 'string' && v !== '' ? v : dflt);
// 目标语言：自动检测只能作源语言，缺了或是 auto 时取中文
const _targetLangOr = (v) => (v === 'auto' ? 'zh' : _langOr(v, 'zh'));

const AppTranslation = {
  // 翻译器（主页面的 window.Translator）；没有加载时为 null
  _translator() {
    if (typeof Translator !== 'undefined' && Translator) return Translator;
    const w = typeof window !== 'undefined' && window ? window.Translator : null;
    return w || null;
  },

  _defaultTranslateConfig() {
    const T = this._translator();
    if (T && typeof T.createDefaultConfig === 'function') return T.createDefaultConfig();
    return {
      activeIndex: 0, engines: [{ type: 'ai', label: 'AI 通路' }], localFallback: true, defaultSource: 'auto', defaultTarget: 'zh',
      quickLang: { source: 'auto', target: 'zh' }, quickPinned: false, clearCacheOnEngineSwitch: true,
    };
  },

  // ----- 配置

  // 配置对象本身（不是拷贝）：调用方只读，改动一律经 setTranslateConfig
  getTranslateConfig() {
    if (!_isObj(this.translateConfig)) this.translateConfig = this._defaultTranslateConfig();
    return this.translateConfig;
  },

  // 浅合并（engines、quickLang 这类嵌套对象要整个给），随应用设置存盘。真的换了引擎时清空翻译缓存，
  // 除非配置里 clearCacheOnEngineSwitch 为 false；语言、引擎字段、钉住状态的改动从不清缓存。
  setTranslateConfig(partial) {
    const old = this.getTranslateConfig();
    const p = _isObj(partial) ? partial : {};
    const next = { ...old, ...p };
    this.translateConfig = next;
    if (Object.prototype.hasOwnProperty.call(p, 'activeIndex') && p.activeIndex !== old.activeIndex && next.clearCacheOnEngineSwitch !== false) {
      const T = this._translator();
      if (T && typeof T.clearLocalCache === 'function') T.clearLocalCache();
    }
    this._saveAppSettings();
    return next;
  },

  // 主界面默认的语言对；不动快捷翻译小窗的 quickLang，也不重新翻译
  translateSetLanguages(langs) {
    const l = _isObj(langs) ? langs : {};
    return this.setTranslateConfig({ defaultSource: _langOr(l.source, 'auto'), defaultTarget: _targetLangOr(l.target) });
  },

  // 当前引擎：engines[activeIndex]，没有时用 AI 通路
  _activeTranslateEngine() {
    const cfg = this.getTranslateConfig();
    const engines = Array.isArray(cfg.engines) ? cfg.engines : [];
    const e = engines[cfg.activeIndex];
    return _isObj(e) ? e : { type: 'ai' };
  },

  _aiTranslateEngine() {
    const cfg = this.getTranslateConfig();
    const e = Array.isArray(cfg.engines) ? cfg.engines.find((x) => _isObj(x) && x.type === 'ai') : null;
    return e || { type: 'ai' };
  },

  // 测一个引擎（下标不对时用第一个）；不写历史、不发事件
  async testTranslateConnection(engineIndex) {
    const cfg = this.getTranslateConfig();
    const engines = Array.isArray(cfg.engines) ? cfg.engines : [];
    let engine = Number.isInteger(engineIndex) ? engines[engineIndex] : undefined;
    if (!_isObj(engine)) engine = _isObj(engines[0]) ? engines[0] : { type: 'ai' };
    if (engine.type === 'selfHosted') return { ok: false, reason: 'not-implemented', elapsedMs: 0 };
    const T = this._translator();
    if (!T) return { ok: false, reason: 'not-implemented', elapsedMs: 0 };
    return T.testConnection(engine);
  },

  // 当前翻译源缺什么（不发请求）：null 表示看起来能用；平台翻译只看是否登录，不在本地查积分
  translateSourceIssue() {
    const engine = this._activeTranslateEngine();
    switch (engine.type) {
      case 'ai': {
        let c = null;
        try {
          c = typeof loadConfig === 'function' ? loadConfig() : null;
        } catch (_) {
          c = null;
        }
        const blank = (v) => String(v ?? '').trim() === '';
        if (!_isObj(c) || blank(c.apiKey)) return 'no-api-key';
        if (blank(c.baseURL)) return 'no-endpoint';
        return null;
      }
      case 'dedicated': {
        const T = this._translator();
        return T ? T.dedicatedConfigIssue(engine) : 'no-dedicated-config';
      }
      case 'selfHosted': return 'not-implemented';
      case 'backend': return this.getAccount() ? null : 'NEED_LOGIN';
      case 'local': return null;
      default: return 'unknown-engine';
    }
  },

  // ----- 翻译历史

  // 启动时读一次，先只读文件尾巴上最新的那些行（界面先显示的就是它们）；更早的部分在页面空闲时、
  // 或有人要整份历史时再读，拼在前面（whenTranslateHistoryLoaded）。空行跳过，坏行（读不成对象的）
  // 警告后跳过；超过上限只留最后那些在内存里，文件等下次整份重写。
  async _loadTranslateHistory() {
    if (this._translateHistoryLoaded) return;
    this._translateHistoryLoaded = true;
    this._translateHistoryEarlier = null;
    try {
      const tail = await this.storageManager.loadRawTail('translateHistory', TRANSLATE_HISTORY_FIRST_BYTES);
      const { entries: list, bad } = tail ? translateHistoryParse(tail.text) : { entries: [], bad: 0 };
      this._translateHistory = list.length > TRANSLATE_HISTORY_MAX ? list.slice(list.length - TRANSLATE_HISTORY_MAX) : list;
      if (tail && tail.start > 0) {
        // 更早那部分读进来之前：清空过没有、追加了几条、欠着一次整份重写没有（拼好后照样补上）
        this._translateHistoryEarlier = { end: tail.start, cleared: false, appended: 0, rewrite: false, loading: null };
      }
      await this._keepDamagedTranslateHistory(bad, tail && tail.lenient);
    } catch (err) {
      Logger.warn('翻译历史加载失败:', err);
      this._translateHistory = [];
      this.storageManager.holdUnreadable('translateHistory', '翻译历史', err);
    }
  },

  // 读到坏行（或不是 UTF-8 的字节）：先把文件原样另存一次，告诉用户（DamagedStores），再整份重写（更早的部分
  // 还没读进来时等它读进来再写），下次启动就不再是坏的。
  async _keepDamagedTranslateHistory(bad, lenient) {
    if ((bad === 0 && !lenient) || this._translateHistoryKept) return;
    this._translateHistoryKept = true;
    const copy = await this.storageManager.keepDamaged('translateHistory', '翻译历史', lenient ? '夹着不是 UTF-8 的字节' : `${bad} 行读不出来`);
    if (copy === null) return;
    if (this._translateHistoryEarlier) this._translateHistoryEarlier.rewrite = true;
    else this._persistTranslateHistory();
  },

  // 启动完成后：更早的历史等页面空闲时再读
  _scheduleTranslateHistoryRest() {
    if (!this._translateHistoryEarlier) return;
    const later = () => this.whenTranslateHistoryLoaded();
    if (typeof requestIdleCallback === 'function') requestIdleCallback(later, { timeout: TRANSLATE_HISTORY_IDLE_TIMEOUT });
    else setTimeout(later, TRANSLATE_HISTORY_IDLE_TIMEOUT);
  },

  // 更早的部分读进来（整份历史都在内存里）时兑现，从不拒绝；还没读就现在读。读失败时记一笔就兑现，
  // 下次再要再读，欠着的整份重写一直等着（不拿半份历史盖掉文件里没读出来的行）。
  whenTranslateHistoryLoaded() {
    const earlier = this._translateHistoryEarlier;
    if (!earlier) return Promise.resolve();
    if (!earlier.loading) {
      earlier.loading = this._loadTranslateHistoryEarlier(earlier).catch((err) => {
        Logger.warn('翻译历史加载失败:', err);
        earlier.loading = null;
      });
    }
    return earlier.loading;
  },

  async _loadTranslateHistoryEarlier(earlier) {
    const head = earlier.cleared ? { text: '', lenient: false } : await this.storageManager.loadRawHead('translateHistory', earlier.end);
    if (this._translateHistoryEarlier !== earlier) return;
    const { entries: older, bad } = translateHistoryParse(head.text);
    if (bad > 0 || head.lenient) {
      await this._keepDamagedTranslateHistory(bad, head.lenient);
      if (this._translateHistoryEarlier !== earlier) return;
    }
    this._translateHistoryEarlier = null;
    const all = older.length ? older.concat(this._translateHistory) : this._translateHistory;
    this._translateHistory = all.length > TRANSLATE_HISTORY_MAX ? all.slice(all.length - TRANSLATE_HISTORY_MAX) : all;
    // 一次性读全时，追加到超过上限的那一条会丢掉最旧的并整份重写：结果一样
    if (earlier.rewrite || (earlier.appended > 0 && all.length > TRANSLATE_HISTORY_MAX)) this._persistTranslateHistory();
    if (older.length) this.uiEvents.emit('translate:historyChanged');
  },

  // 记一条（id 与 ts 在前）：平时追加一行；超过上限时丢最旧的一条并整份重写。不等写盘，不发事件。
  _translateHistoryAppend(entry) {
    const e = _isObj(entry) ? entry : {};
    const text = (v) => (v === undefined || v === null ? '' : String(v));
    this._translateHistorySeq += 1;
    const ts = Date.now();
    const item = {
      id: 'h_' + ts.toString(36) + '_' + this._translateHistorySeq.toString(36),
      ts,
      source: text(e.source),
      target: text(e.target),
      origin: text(e.origin),
      src: text(e.src),
      dst: text(e.dst),
    };
    const list = this._translateHistory;
    list.push(item);
    if (this._translateHistoryEarlier) this._translateHistoryEarlier.appended += 1;
    if (list.length > TRANSLATE_HISTORY_MAX) {
      list.splice(0, list.length - TRANSLATE_HISTORY_MAX);
      this._persistTranslateHistory();
    } else {
      Promise.resolve()
        .then(() => this.storageManager.appendRaw('translateHistory', JSON.stringify(item)))
        .catch((err) => Logger.warn('翻译历史追加失败:', err));
    }
    return item;
  },

  // 整份重写（原子替换）；不等它写完。更早的部分还没读进来时先去读，拼好后再写。
  _persistTranslateHistory() {
    const earlier = this._translateHistoryEarlier;
    if (earlier) {
      earlier.rewrite = true;
      this.whenTranslateHistoryLoaded();
      return;
    }
    const list = this._translateHistory;
    const text = list.length === 0 ? '' : list.map((e) => JSON.stringify(e)).join('\n') + '\n';
    Promise.resolve()
      .then(() => this.storageManager.saveRaw('translateHistory', text))
      .catch((err) => Logger.warn('翻译历史写盘失败:', err));
  },

  _translateHistoryChanged() {
    this._persistTranslateHistory();
    this.uiEvents.emit('translate:historyChanged');
  },

  // 更早的部分还没读进来时先给已有的（最新的那些），并去读；读好后发 "translate:historyChanged"
  getTranslateHistory() {
    if (this._translateHistoryEarlier) this.whenTranslateHistoryLoaded();
    return this._translateHistory.slice();
  },

  deleteTranslateHistoryItem(id) {
    const i = this._translateHistory.findIndex((e) => e.id === id);
    if (i < 0) return false;
    this._translateHistory.splice(i, 1);
    this._translateHistoryChanged();
    return true;
  },

  deleteTranslateHistoryItems(ids) {
    if (!Array.isArray(ids) || ids.length === 0) return 0;
    const drop = new Set(ids);
    const before = this._translateHistory.length;
    const kept = this._translateHistory.filter((e) => !drop.has(e.id));
    const removed = before - kept.length;
    if (removed === 0) return 0;
    this._translateHistory = kept;
    this._translateHistoryChanged();
    return removed;
  },

  clearTranslateHistory() {
    this._translateHistory = [];
    if (this._translateHistoryEarlier) this._translateHistoryEarlier.cleared = true;
    this._translateHistoryChanged();
    return true;
  },

  // 用当前引擎重翻一条（不查缓存、不换 AI 兜底）；成功时只换 dst，id 与 ts 不变
  async translateHistoryRetry(id) {
    await this.whenTranslateHistoryLoaded();
    const entry = this._translateHistory.find((e) => e.id === id);
    if (!entry) return { ok: false, reason: 'not-found' };
    const T = this._translator();
    if (!T) return { ok: false, reason: 'not-implemented' };
    const engine = this._activeTranslateEngine();
    const r = await T.enqueue(() => T.translateOne(entry.src, { engine, source: entry.source, target: entry.target, noCache: true }));
    if (!r) return { ok: false, reason: 'unknown' };
    if (!r.ok) return r;
    this._emitCreditsChanged(r.usage);
    const i = this._translateHistory.findIndex((e) => e.id === id);
    if (i >= 0) {
      this._translateHistory[i] = { ...this._translateHistory[i], dst: String(r.text ?? '') };
      this._translateHistoryChanged();
    }
    return { ok: true, dst: r.text };
  },

  // ----- 快捷翻译

  // 引擎本身不可用（没配好、没实装、平台的非业务失败）时，同一段文字排进队列再用 AI 通路翻一次
  async _translateWithAiFallback(text, opts) {
    const T = this._translator();
    if (!T) return { ok: false, reason: 'not-implemented' };
    const r = await T.enqueue(() => T.translateOne(text, opts));
    if (!r || r.ok || !this._isEngineInvalidReason(r.reason)) return r;
    return T.enqueue(() => T.translateOne(text, { ...opts, engine: this._aiTranslateEngine() }));
  },

  // 小窗的请求与翻译并替换共用：不写历史、不碰剪贴板
  async _quickTranslate(text, source, target) {
    if (String(text ?? '').trim() === '') return { ok: false, reason: 'empty-input' };
    const r = await this._translateWithAiFallback(String(text), { engine: this._activeTranslateEngine(), source, target });
    if (!r) return { ok: false, reason: 'unknown' };
    if (!r.ok) return r.reason ? r : { ...r, reason: 'unknown' };
    this._emitCreditsChanged(r.usage);
    return { ok: true, text: r.text };
  },

  _quickLang() {
    const q = this.getTranslateConfig().quickLang;
    return { source: _langOr(_isObj(q) ? q.source : '', 'auto'), target: _targetLangOr(_isObj(q) ? q.target : '') };
  },

  // 小窗打开失败：记一条不打扰用户的错误日志
  _reportSubwindowFailure(name) {
    try {
      ErrorLog.report('L1', 'win', '打开子窗口失败', { name }, { silent: true, dedup: `win:${name}` });
    } catch (_) { /* 错误日志本身出错不影响流程 */ }
  },

  // 呼出小窗：先清掉旧结果、写好载荷和钉住状态，再打开（小窗启动和每次呼出都读载荷）
  async quickTranslateOpen(text, opts) {
    const cfg = this.getTranslateConfig();
    const T = this._translator();
    const lang = this._quickLang();
    const payload = {
      text: text === undefined || text === null ? '' : String(text),
      source: lang.source,
      target: lang.target,
      pinned: cfg.quickPinned === true,
      forceFill: Boolean(opts && opts.forceFill),
      langs: T ? T.listLangs() : [],
    };
    try {
      await FileBackend._invoke('zq_set_quick_translate_result', { json: '' });
      await FileBackend._invoke('zq_set_quick_translate_payload', { json: JSON.stringify(payload) });
      await FileBackend._invoke('zq_set_quick_translate_pinned', { pinned: payload.pinned });
      await FileBackend._invoke('zq_open_quick_translate', {});
      return true;
    } catch (err) {
      Logger.warn('呼出快捷翻译小窗失败:', err);
      this._reportSubwindowFailure('quick-translate');
      return false;
    }
  },

  // 小窗里的一次翻译；成功记一条 "out" 历史
  async quickTranslateRequest(text, opts) {
    const o = _isObj(opts) ? opts : {};
    const source = _langOr(o.source, 'auto');
    const target = _targetLangOr(o.target);
    const r = await this._quickTranslate(text, source, target);
    if (r.ok) this._translateHistoryAppend({ source, target, origin: 'out', src: String(text), dst: r.text });
    return r;
  },

  // 翻译并替换：后端已经复制了选中的文字并留着原来的剪贴板。翻译失败时这里恢复剪贴板；
  // 粘贴失败时后端自己恢复。焦点换了窗口时什么也不替换。
  async quickTranslateTranslateAndReplace(text) {
    if (String(text ?? '').trim() === '') return { ok: false, reason: 'empty-input' };
    const lang = this._quickLang();
    const r = await this._quickTranslate(text, lang.source, lang.target);
    if (!r.ok) {
      try {
        await FileBackend._invoke('zq_restore_clipboard_from_backup', {});
      } catch (_) { /* 恢复不了也照样报翻译失败 */ }
      this._notifyFlow('翻译失败：' + translateReasonMessage(r.reason), { duration: 3000 });
      return r;
    }
    let reply = null;
    try {
      reply = await FileBackend._invoke('zq_replace_selection_with', { text: r.text });
    } catch (err) {
      Logger.warn('快捷翻译替换失败:', err);
    }
    if (!_isObj(reply) || reply.ok !== true) {
      const reason = _isObj(reply) && typeof reply.reason === 'string' && reply.reason !== '' ? reply.reason : 'replace-failed';
      this._notifyFlow(reason === 'focus-changed' ? '目标窗口已切换，未替换' : '替换失败', { duration: 2000 });
      return { ok: false, reason };
    }
    this._translateHistoryAppend({ source: lang.source, target: lang.target, origin: 'out', src: String(text), dst: r.text });
    this._notifyFlow('已替换', { duration: 1500 });
    return { ok: true, text: r.text };
  },

  // 小窗的「记录」：交给快捷记录窗，再收起小窗
  async quickTranslateRecord(text) {
    try {
      await FileBackend._invoke('zq_open_quick_capture_with', { text: String(text ?? '') });
      await FileBackend._invoke('zq_close_quick_translate', {});
      return true;
    } catch (err) {
      Logger.warn('快捷翻译转记录失败:', err);
      this._reportSubwindowFailure('quick-capture');
      return false;
    }
  },

  quickTranslateSetLang(langs) {
    const l = _isObj(langs) ? langs : {};
    this.setTranslateConfig({ quickLang: { source: _langOr(l.source, 'auto'), target: _targetLangOr(l.target) } });
  },

  async quickTranslateSetPinned(pinned) {
    this.setTranslateConfig({ quickPinned: pinned === true });
    try {
      await FileBackend._invoke('zq_set_quick_translate_pinned', { pinned: pinned === true });
    } catch (_) { /* 存下的值为准，下次呼出时再下发 */ }
  },

  async quickTranslateClose() {
    try {
      await FileBackend._invoke('zq_close_quick_translate', {});
    } catch (_) { /* 收不起来就留着 */ }
  },

  // 顶栏按钮：请后端复制前台程序里选中的文字（成功时后端发 "quickTranslate:capture"）；调用失败为 null
  async quickTranslateCaptureSelection() {
    try {
      return await FileBackend._invoke('zq_quick_translate_capture', {});
    } catch (err) {
      Logger.warn('快捷翻译读取选中文本失败:', err);
      return null;
    }
  },

  // 小窗请求的答案走两条路：存进结果槽（小窗还没在听时启动后来取），同时广播
  async quickTranslateDeliverResult(answer) {
    try {
      await FileBackend._invoke('zq_set_quick_translate_result', { json: JSON.stringify(answer) });
    } catch (_) { /* 广播照发 */ }
    this._emitHost('quickTranslate:result', answer);
  },

  // 没读到选中文字：先看翻译源是否配好，免得把没配置说成没选中
  _notifyQuickTranslateNoSelection() {
    const issue = this.translateSourceIssue();
    if (issue) this._notifyFlow(translateSourceNoticeText(issue), { duration: 3000 });
    else this._notifyFlow('未读取到选中文本', { duration: 2000 });
  },
};

Object.assign(AppController.prototype, AppTranslation);

// ===========================================================================
// 命名存档、导出与导入、数据位置、备份与紧急恢复
// 这一节自成一块：只经控制器已有的字段与方法（存储管理器、保存链、整图替换、设置）做事。
// 每个操作都答一个结果对象 {ok, …}，从不向界面抛错。
// ===========================================================================

const SAVE_NAME_MAX_CHARS = 40;
const SAVE_NAME_INVALID = '名称不合法';
const SAVE_OP_BUSY = '存档操作进行中，请稍后再试';
const DATA_LOCATION_RELOAD_MS = 600;
const IMPORT_SAVE_PREFIX = '导入存档';

// 存档名的清洗：不是文本的无效；\ / : * ? " < > | 换成 "_"，去掉首尾空白；空、"."、".."
// 以及 ".tmp-" 开头的（写入用的临时文件名，列表里看不见）无效；截到前 40 个字符（按码点，
// 不拆代理对），截出来的尾部空白也去掉。无效时为 null。
function sanitizeSaveName(name) {
  if (typeof name !== 'string') return null;
  let s = name.replace(/[\\/:*?"<>|]/g, '_').trim();
  const chars = Array.from(s);
  if (chars.length > SAVE_NAME_MAX_CHARS) s = chars.slice(0, SAVE_NAME_MAX_CHARS).join('').trim();
  if (s === '' || s === '.' || s === '..' || s.startsWith('.tmp-')) return null;
  return s;
}

// 比较存档名是否"同名"用的形式：大小写折叠（全大写再全小写，ß、ſ、希腊字母的尾形也折到一起）。
// 数据目录可能在不分大小写的文件系统上，只差大小写的两个名字会落到同一个文件。
function foldSaveName(name) {
  return String(name).toUpperCase().toLowerCase();
}

function saveNameTaken(names, name) {
  const f = foldSaveName(name);
  return names.some((n) => foldSaveName(n) === f);
}

function _docOf(text) {
  if (typeof text !== 'string' || text === '') return null;
  try {
    const doc = JSON.parse(text);
    return _isObj(doc) ? doc : null;
  } catch (_) {
    return null;
  }
}

// 存档全文的 lastTimestamp（读不出来为 0）与节点数（读不出来为 0）。
function saveTimestampOf(text) {
  const doc = _docOf(text);
  return doc && _finite(doc.lastTimestamp) ? doc.lastTimestamp : 0;
}

function saveNodeCountOf(text) {
  const doc = _docOf(text);
  return doc && Array.isArray(doc.nodes) ? doc.nodes.length : 0;
}

// 导出文件名在目录里不重名（不分大小写）：x.json 被占时依次试 x (2).json、x (3).json……
// 基名与扩展名在最后一个 "." 处分开（"." 是第一个字符时不算扩展名）。
function uniqueExportName(existing, fileName) {
  const taken = new Set((Array.isArray(existing) ? existing : []).map((n) => String(n).toLowerCase()));
  if (!taken.has(fileName.toLowerCase())) return fileName;
  const dot = fileName.lastIndexOf('.');
  const base = dot > 0 ? fileName.slice(0, dot) : fileName;
  const ext = dot > 0 ? fileName.slice(dot) : '';
  for (let n = 2; ; n++) {
    const candidate = `${base} (${n})${ext}`;
    if (!taken.has(candidate.toLowerCase())) return candidate;
  }
}

function joinExportPath(dir, fileName) {
  return /[\\/]$/.test(dir) ? dir + fileName : `${dir}/${fileName}`;
}

// 路径所在的文件夹：最后一个 "/" 或 "\" 之前的部分；分隔符在第一个字符或没有时为 ""。
function folderOfPath(path) {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i > 0 ? path.slice(0, i) : '';
}

const _pad2 = (n) => String(n).padStart(2, '0');

// 全量导出的文件名：kestova-export-年月日-时分.json（本地时间）。
function exportStampName(date = new Date()) {
  return `kestova-export-${date.getFullYear()}${_pad2(date.getMonth() + 1)}${_pad2(date.getDate())}-` +
    `${_pad2(date.getHours())}${_pad2(date.getMinutes())}.json`;
}

// 导入存档的时间戳：UTC 的年月日时分，12 位数字。
function importSaveStamp(date = new Date()) {
  return `${date.getUTCFullYear()}${_pad2(date.getUTCMonth() + 1)}${_pad2(date.getUTCDate())}` +
    `${_pad2(date.getUTCHours())}${_pad2(date.getUTCMinutes())}`;
}

function _sameLocationText(a, b) {
  const norm = (p) => {
    const s = String(p ?? '').trim();
    return s.length > 1 ? s.replace(/[\\/]+$/, '') || s : s;
  };
  return norm(a) !== '' && norm(a) === norm(b);
}

const _fail = (reason, extra) => ({ ok: false, reason, ...extra });

const AppSaves = {
  // ----- 守卫与串行

  // 替换或搬动数据的存档操作开始之前的守卫；答拒绝的原因，可以开始时为 null。
  _saveOpGuard() {
    if (this._initializing) return '正在启动，请稍候';
    if (this._isAIOperating) return 'AI 操作进行中，请稍后再试';
    if (this._isImportingImages) return '图片处理进行中，请稍后再试';
    if (this._saveRunning) return '正在保存，请稍后再试';
    return null;
  },

  // 一次只跑一个存档操作：两个交错的切换会把一个存档的内容写进另一个存档的文件。
  // fn 同步开始（界面点击之内），它的异常记日志并答 "{label}失败"。
  _runSaveOperation(label, fn, { guarded = true } = {}) {
    const refused = guarded ? this._saveOpGuard() : null;
    if (refused) return Promise.resolve(_fail(refused));
    if (this._saveOpRunning) return Promise.resolve(_fail(SAVE_OP_BUSY));
    this._saveOpRunning = true;
    let run;
    try {
      run = Promise.resolve(fn());
    } catch (err) {
      run = Promise.reject(err);
    }
    return run
      .catch((err) => {
        Logger.error(`[存档] ${label}失败:`, err);
        return _fail(`${label}失败`);
      })
      .finally(() => {
        this._saveOpRunning = false;
      });
  },

  // 替换或搬动数据之前：笔记窗先提交未保存的编辑，再立刻整份保存并等它写完。
  async _flushCurrentData() {
    try {
      await this._uiCall('flushDirtyNoteWindows');
    } catch (err) {
      Logger.warn('[存档] 笔记窗提交编辑失败:', err);
    }
    await this._flushAiStore();
    if (this.wal.nothingToSave()) {
      this.autoSaveScheduler.stop();
      return { ok: true };
    }
    const r = await this.autoSaveScheduler.flush();
    return _isObj(r) && r.ok === false ? r : { ok: true };
  },

  // fn 运行期间占住保存链：期间要求的整份保存排到它之后，不会在 main.json、当前存档名与内存里的图
  // 还对不上的时候把图写进错误的存档文件。
  async _withSaveChainHeld(fn) {
    while (this._saveRunning) {
      try {
        await this._saveRunning;
      } catch (_) { /* 保存链自己记日志 */ }
    }
    let release;
    this._saveRunning = new Promise((resolve) => { release = resolve; });
    this._savePending = false;
    try {
      return await fn();
    } finally {
      this._saveRunning = null;
      if (this._savePending) {
        this._savePending = false;
        release(this._doAutoSave());
      } else {
        release({ ok: true });
      }
    }
  },

  async _withFlushedSaveChain(fn) {
    const flushed = await this._flushCurrentData();
    if (!flushed.ok) throw flushed.error || new Error('保存当前存档失败');
    return this._withSaveChainHeld(fn);
  },

  // ----- 查询

  async getActiveSaveName() {
    try {
      return await this.storageManager.getActiveSaveName();
    } catch (err) {
      Logger.warn('[存档] 读取当前存档名失败:', err);
      return DEFAULT_SAVE_NAME;
    }
  },

  // 存档列表：[{name, active, updatedAt}]，按 updatedAt 从新到旧（读不出来的为 0，排最后）。
  // 当前存档的时间取 main.json 的（它自己的文件可能落后）。
  async listSaves() {
    const sm = this.storageManager;
    try {
      const names = await sm.listSaveNames();
      const active = await sm.getActiveSaveName();
      const out = [];
      for (const name of names) {
        let updatedAt = 0;
        try {
          updatedAt = saveTimestampOf(name === active ? await sm.loadRaw('mainSave') : await sm.readSave(name));
        } catch (_) { /* 读不出来就是 0 */ }
        out.push({ name, active: name === active, updatedAt });
      }
      out.sort((a, b) => b.updatedAt - a.updatedAt);
      return out;
    } catch (err) {
      Logger.warn('[存档] 列举存档失败:', err);
      return [];
    }
  },

  // 空白存档：当前文档去掉节点、连线、移动目标与指向节点的东西，视图与显示设置照旧。
  _blankSaveDocument() {
    const doc = Serializer.composeDocument({ nodes: [], connections: [] }, {}, Date.now());
    let current = null;
    try {
      current = this._collectPersistData();
    } catch (err) {
      Logger.warn('[存档] 组装当前文档失败，用出厂设置建空白档:', err);
    }
    if (!_isObj(current)) return doc;
    return {
      ...current,
      nodes: [],
      connections: [],
      quickCaptureSlots: [null, null, null, null],
      moveTargets: {},
      noteWindows: {},
      quickCaptureUiState: { lastSlot: 0, lastTargetId: null },
    };
  },

  _blankSaveText() {
    return Serializer.serializeGraph(this._blankSaveDocument());
  },

  // 备用名：默认存档，被占时 默认存档-2、-3……
  _fallbackSaveName(names) {
    if (!saveNameTaken(names, DEFAULT_SAVE_NAME)) return DEFAULT_SAVE_NAME;
    for (let i = 2; ; i++) {
      const name = `${DEFAULT_SAVE_NAME}-${i}`;
      if (!saveNameTaken(names, name)) return name;
    }
  },

  // ----- 新建、切换、删除、改名

  createEmptySave(name) {
    return this._runSaveOperation('新建存档', async () => {
      const n = sanitizeSaveName(name);
      if (!n) return _fail(SAVE_NAME_INVALID);
      const sm = this.storageManager;
      const names = await sm.listSaveNames();
      if (saveNameTaken(names, n)) return _fail(`存档名「${n}」已存在，请换一个名称`);
      try {
        await sm.writeSave(n, this._blankSaveText());
      } catch (err) {
        Logger.error('[存档] 新建失败:', err);
        return _fail('新建存档失败');
      }
      return this._switchSaveInner(n);
    });
  },

  switchSave(name) {
    return this._runSaveOperation('切换', async () => {
      const n = sanitizeSaveName(name);
      if (!n) return _fail(SAVE_NAME_INVALID);
      return this._switchSaveInner(n);
    });
  },

  // 切换的主体（新建、删除与导入也走这里）；调用方已过守卫。
  async _switchSaveInner(target) {
    const sm = this.storageManager;
    if (target === (await this.getActiveSaveName())) return { ok: true, already: true, name: target };
    let outcome;
    try {
      outcome = await this._withFlushedSaveChain(async () => {
        const oldName = await sm.getActiveSaveName();
        // main.json 的文本写回旧存档的文件；读不出来的 main.json 不去覆盖好好的存档文件
        const mainText = await sm.loadRaw('mainSave');
        if (typeof mainText === 'string' && mainText.trim() !== '' && !WalWriter.readDocument(mainText).damaged) {
          await sm.writeSave(oldName, mainText);
        }
        await this.writeBackup(oldName);
        let text = await sm.readSave(target);
        if (typeof text !== 'string') return _fail('存档不存在');
        if (text.trim() === '') text = this._blankSaveText();
        // 先读懂目标档再动 main.json：读不出来的存档不载入成一张空图（之后的保存会把空图写回它的文件）
        const read = WalWriter.readDocument(text);
        if (read.damaged) {
          Logger.error('[存档] 目标档解析失败:', read.damaged);
          return _fail('目标存档已损坏，无法切换');
        }
        await sm.saveMainSave(text);
        await sm.clearWal();
        // main.json 就是这份文本、日志已清空：代数等于它的，之后的日志行紧跟着它
        this.wal.adoptDocument(read.raw, { exact: true });
        try {
          await sm.setActiveSaveName(target);
        } catch (err) {
          // 清单没改成：main.json 放回旧存档的内容，免得下次启动把目标档写进旧存档名下
          if (typeof mainText === 'string') {
            try {
              await sm.saveMainSave(mainText);
            } catch (_) { /* 下一次整份保存会写回当前的图 */ }
          }
          throw err;
        }
        this._replaceGraph(read.graph);
        this.graphStore.clearPendingOperations();
        this._resetTransientState();
        this._applyPersistSettings(read.raw);
        this._ensureHexIds();
        this.historyManager.clear();
        this.historyManager.push(this.snapshot());
        return { ok: true };
      });
    } catch (err) {
      Logger.error('[存档] 切换失败:', err);
      return _fail('切换失败');
    }
    if (!outcome.ok) return outcome;
    this._refreshAfterGraphLoad();
    // 旧存档的笔记窗关闭时不往新存档里写任何东西
    this._suspendNoteState = true;
    try {
      this.uiEvents.emit('saves:switched', { name: target });
    } finally {
      this._suspendNoteState = false;
    }
    this.uiEvents.emit('saves:changed', {});
    return { ok: true, name: target };
  },

  // 图整个换过之后：状态快照、快速记录槽位与它的窗口、重画。
  _refreshAfterGraphLoad() {
    this._pushStateSnapshot();
    this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
    this._quietly('_pushQuickCapturePayload');
    this.requestRender();
  },

  // 换存档时清掉画布上的临时交互状态：选择、选项卡锚点、连线、拖动、幽灵拖动、旋转缩放、
  // 临时展开、脉冲与 AI 高亮、选项面板，以及视图里的选中、激活与悬停标记。
  _resetTransientState() {
    this._selectionOrder = [];
    this.lastSelectedNodeId = null;
    this.optionsNodeId = null;
    this.optionsConnectionId = null;
    this.connectingMode = false;
    this.connectingStartId = null;
    this._connectTempTo = null;
    this._pendingNode = null;
    if (this.dragState) this.dragState.active = false;
    if (this.transformState) this.transformState.active = false;
    this._optionalStep('cancelGhostDrag');
    this._tempUnmergedNodes = new Set();
    if (this._pulseHighlightTimer !== null && this._pulseHighlightTimer !== undefined) clearInterval(this._pulseHighlightTimer);
    this._pulseHighlightTimer = null;
    this._pulseHighlightId = null;
    this._pulseHighlightPhase = 0;
    if (this._aiHighlightTimer !== null && this._aiHighlightTimer !== undefined) clearTimeout(this._aiHighlightTimer);
    this._aiHighlightTimer = null;
    this._aiHighlightIds = new Set();
    this.uiEvents.emit('options:hide');
    this.updateView({
      selectedNodeIds: new Set(), selectedConnectionKeys: new Set(), activeNodeId: null, hoveredNodeId: null,
      hoveredConnectionId: null, selectionBox: null, isSelecting: false,
    });
  },

  deleteSave(name) {
    return this._runSaveOperation('删除', async () => {
      const n = sanitizeSaveName(name);
      if (!n) return _fail(SAVE_NAME_INVALID);
      const sm = this.storageManager;
      const names = await sm.listSaveNames();
      if (!names.includes(n)) return _fail('存档不存在');
      const active = await sm.getActiveSaveName();
      if (n === active) {
        // 先切走再删：切换会把当前存档写回它的文件，反过来就会把它重新建出来
        const flushed = await this._flushCurrentData();
        if (!flushed.ok) return _fail('删除失败');
        let next = (await this.listSaves()).map((s) => s.name).find((x) => x !== n);
        let created = null;
        if (!next) {
          next = this._fallbackSaveName(names);
          try {
            await sm.writeSave(next, this._blankSaveText());
            created = next;
          } catch (err) {
            Logger.error('[存档] 补建空白档失败:', err);
            return _fail('删除失败');
          }
        }
        const switched = await this._switchSaveInner(next);
        if (!switched.ok) {
          if (created) {
            try {
              await sm.removeSave(created);
            } catch (_) { /* 留下一个空白档无妨 */ }
          }
          return switched;
        }
      }
      try {
        await sm.removeSave(n);
      } catch (err) {
        Logger.error('[存档] 删除失败:', err);
        return _fail('删除失败');
      }
      await this._deleteBackupQuietly(n);
      this.uiEvents.emit('saves:changed', {});
      return { ok: true, name: n };
    });
  },

  async _deleteBackupQuietly(name) {
    try {
      const r = await this.storageManager.backupDelete(name);
      if (!_isObj(r) || r.ok !== true) Logger.warn('[备份] 删除失败:', _isObj(r) ? r.reason : r);
    } catch (err) {
      Logger.warn('[备份] 删除异常:', err);
    }
  },

  renameSave(oldName, newName) {
    return this._runSaveOperation('重命名', async () => {
      const from = sanitizeSaveName(oldName);
      const to = sanitizeSaveName(newName);
      if (!from || !to) return _fail(SAVE_NAME_INVALID);
      const sm = this.storageManager;
      const names = await sm.listSaveNames();
      if (!names.includes(from)) return _fail('存档不存在');
      if (from === to) return { ok: true, name: to };
      // 只差大小写也算同名：在不分大小写的文件系统上，写新名再删旧名会把存档删掉
      if (saveNameTaken(names, to)) return _fail('同名存档已存在');
      return this._withSaveChainHeld(async () => {
        try {
          await sm.renameSave(from, to);
        } catch (err) {
          Logger.error('[存档] 重命名失败:', err);
          return _fail('重命名失败');
        }
        if ((await sm.getActiveSaveName()) === from) {
          try {
            await sm.setActiveSaveName(to);
          } catch (err) {
            Logger.error('[存档] 重命名失败:', err);
            try {
              await sm.renameSave(to, from);
            } catch (_) { /* 清单仍指旧名：下一次整份保存会按旧名写回当前存档 */ }
            return _fail('重命名失败');
          }
        }
        try {
          const r = await sm.backupRename(from, to);
          if (_isObj(r) && r.ok !== true && r.reason !== 'notFound') Logger.warn('[备份] 改名联动失败:', r.reason);
        } catch (err) {
          Logger.warn('[备份] 改名联动异常:', err);
        }
        this.uiEvents.emit('saves:changed', {});
        return { ok: true, name: to };
      });
    });
  },

  // ----- 导出

  // 当前的整份文档（内存里的图与偏好）。
  _currentDocument() {
    this._ensureHexIds();
    return this._collectPersistData();
  },

  // 导出一个存档：当前存档导出内存里的文档，其他存档导出它的文件。
  async exportSave(name) {
    const n = sanitizeSaveName(name);
    if (!n) return _fail(SAVE_NAME_INVALID);
    try {
      const sm = this.storageManager;
      let data;
      if (n === (await sm.getActiveSaveName())) {
        data = this._currentDocument();
      } else {
        const text = await sm.readSave(n);
        if (typeof text !== 'string') return _fail('存档不存在');
        data = JSON.parse(text);
      }
      const fileName = `${n}.json`;
      if (!sm.isFileMode) {
        const r = await sm.exportData(data, fileName);
        return _isObj(r) && r.success ? { ok: true } : _fail('导出失败');
      }
      const r = await this._exportToFile(fileName, JSON.stringify(data, null, 2), '导出存档');
      if (r.canceled) return { ok: false, canceled: true };
      if (!r.ok) return _fail(r.reason || '导出失败');
      return { ok: true, message: '已导出到: ' + r.path, path: r.path };
    } catch (err) {
      Logger.error('[存档] 导出失败:', err);
      return _fail('导出失败');
    }
  },

  // 全量导出当前文档；结果也显示给用户（取消时什么也不显示）。
  async exportData() {
    try {
      const data = this._currentDocument();
      const sm = this.storageManager;
      if (!sm.isFileMode) {
        const r = await sm.exportData(data);
        const ok = _isObj(r) && r.success === true;
        this._notify(ok ? (r.message || '导出成功') : (_isObj(r) && r.canceled ? '导出已取消' : userFailureText(r && r.message, '导出失败')));
        return ok ? { ok: true } : { ok: false, canceled: Boolean(r && r.canceled) };
      }
      const r = await this._exportToFile(exportStampName(), JSON.stringify(data, null, 2), '导出全部数据');
      if (r.ok) this._notify('已导出到: ' + r.path);
      else if (!r.canceled) this._notify(userFailureText(r.reason, '导出失败'));
      return r;
    } catch (err) {
      Logger.error('[存档] 导出失败:', err);
      this._notify('导出失败');
      return _fail('导出失败');
    }
  },

  // 文件模式的导出：设了默认导出文件夹时直接写进去（重名加序号），不行再弹另存为对话框。
  // 答 {ok, path} | {ok: false, canceled: true} | {ok: false, reason}。
  // title：要问路径时对话框的标题
  async _exportToFile(fileName, content, title) {
    const sm = this.storageManager;
    const dir = this.getDefaultExportDir();
    if (dir && isValidExportDirPath(dir)) {
      try {
        const path = await this._writeIntoExportDir(dir, fileName, content);
        await this._rememberExportDir(dir);
        return { ok: true, path };
      } catch (err) {
        Logger.warn('[导出] 一键导出失败，回退原生另存为:', err);
      }
    }
    try {
      let last = null;
      try {
        last = await sm.getManifestField('lastExportDir');
      } catch (_) { /* 没有上次的目录 */ }
      const path = await sm.pickExportPath(fileName, typeof last === 'string' && last !== '' ? last : null, title);
      if (!path) return { ok: false, canceled: true };
      await sm.writeFileTo(path, content);
      await this._rememberExportDir(folderOfPath(path));
      return { ok: true, path };
    } catch (err) {
      Logger.error('[导出] 导出失败:', err);
      return _fail('导出失败');
    }
  },

  // 写进一个导出文件夹，重名时加序号（不分大小写）；答写成的路径，失败时拒绝。
  async _writeIntoExportDir(dir, fileName, content) {
    const sm = this.storageManager;
    const path = joinExportPath(dir, uniqueExportName(await sm.listDirNames(dir), fileName));
    await sm.writeFileTo(path, content);
    return path;
  },

  // 清单里记下上次导出的目录（尽力而为：文件已经写好了）。
  async _rememberExportDir(dir) {
    try {
      await this.storageManager.setManifestField('lastExportDir', dir);
    } catch (err) {
      Logger.warn('[导出] 记录导出目录失败:', err);
    }
  },

  // 设置"默认导出路径"：用文件夹对话框选，后端记住这个文件夹，之后的导出可以直接写进去。
  async chooseDefaultExportDir() {
    if (!this.storageManager.isFileMode) return _fail('仅桌面版支持');
    try {
      const current = this.getDefaultExportDir();
      const dir = await FileBackend._invoke('zq_pick_folder', { defaultDir: current || null, purpose: 'exportDir', title: '选择默认导出文件夹' });
      if (typeof dir !== 'string' || dir === '') return { ok: false, canceled: true };
      const r = this.setSetting('defaultExportDir', dir);
      return r.ok ? { ok: true, path: r.value } : _fail('路径格式不正确');
    } catch (err) {
      Logger.warn('[导出] 选择默认导出文件夹失败:', err);
      return _fail('选择文件夹失败');
    }
  },

  // ----- 导入

  // 导入的数据 → {raw, graph}；不是存档文档时为 null。节点数组为空的文档是一张合法的空图
  // （导出的空白存档要能导回来）。
  _readImportedDocument(data) {
    if (Serializer.documentProblem(data)) return null;
    const graph = Serializer.normalizeGraph(data);
    if (graph) return { raw: data, graph };
    if (data.nodes.length === 0) {
      return { raw: data, graph: { nodes: [], connections: [], quickCaptureSlots: [null, null, null, null] } };
    }
    return null;
  },

  // 把一个文件导入成新存档并切换过去。选择框在点击之内同步打开（网页的文件选择要用户手势）。
  importSave() {
    const refused = this._saveOpGuard() || (this._saveOpRunning ? SAVE_OP_BUSY : null);
    if (refused) return Promise.resolve(_fail(refused));
    let picking;
    try {
      picking = Promise.resolve(this.storageManager.importData());
    } catch (err) {
      picking = Promise.reject(err);
    }
    return picking.then((picked) => {
      if (!_isObj(picked) || picked.success !== true) {
        return { ok: false, canceled: Boolean(picked && picked.canceled), reason: (picked && picked.message) || '导入已取消' };
      }
      return this._runSaveOperation('导入', async () => {
        if (!this._readImportedDocument(picked.data)) return _fail('无效的存档文件格式');
        const sm = this.storageManager;
        const names = await sm.listSaveNames();
        const stamp = importSaveStamp();
        let name = sanitizeSaveName(IMPORT_SAVE_PREFIX + stamp);
        for (let i = 2; saveNameTaken(names, name); i++) name = sanitizeSaveName(`${IMPORT_SAVE_PREFIX}${stamp}-${i}`);
        try {
          await sm.writeSave(name, JSON.stringify(picked.data));
        } catch (err) {
          Logger.error('[存档] 导入失败:', err);
          return _fail('导入失败');
        }
        return this._switchSaveInner(name);
      });
    }, (err) => {
      Logger.error('[存档] 导入失败:', err);
      return _fail('导入失败');
    });
  },

  // 导入一个文件替换当前存档的内容（不过守卫；只是不和进行中的存档操作交错）。
  importData() {
    let picking;
    try {
      picking = Promise.resolve(this.storageManager.importData());
    } catch (err) {
      picking = Promise.reject(err);
    }
    return picking.then(async (picked) => {
      if (!_isObj(picked) || picked.success !== true) return { ok: false, canceled: Boolean(picked && picked.canceled) };
      const read = this._readImportedDocument(picked.data);
      if (!read) {
        this._notify('无效的存档文件格式');
        return _fail('无效的存档文件格式');
      }
      if (this._saveOpRunning) {
        this._notify(SAVE_OP_BUSY);
        return _fail(SAVE_OP_BUSY);
      }
      this._replaceGraph(read.graph);
      this.graphStore.clearPendingOperations();
      this._applyPersistSettings(read.raw);
      this._ensureHexIds();
      this.wal.adoptDocument(read.raw);
      if (this.imageCache && typeof this.imageCache.clear === 'function') this.imageCache.clear();
      this.historyManager.clear();
      this.historyManager.push(this.snapshot());
      this._refreshAfterGraphLoad();
      this.autoSaveScheduler.stop();
      const saved = await this._doAutoSave();
      if (!saved.ok) return _fail('导入失败');
      this._notify('数据导入成功');
      return { ok: true };
    }).catch((err) => {
      Logger.error('[存档] 导入失败:', err);
      return _fail('导入失败');
    });
  },

  // ----- 数据位置

  getDataDir() {
    return this.storageManager.getDataDir();
  },

  getDataLocation() {
    return this.storageManager.getDataLocation();
  },

  // 把数据目录搬到 newPath 下（后端搬动并改配置），然后重新载入页面，之后只读写新目录。
  async changeDataLocation(newPath) {
    const wanted = typeof newPath === 'string' ? newPath.trim() : '';
    if (wanted === '' || _sameLocationText(wanted, this.getDataLocation())) return { ok: true, unchanged: true };
    return this._runSaveOperation('更改存储位置', async () => {
      const flushed = await this._flushCurrentData();
      if (!flushed.ok) return _fail('更改失败');
      try {
        if (this._settingsSaving) await this._settingsSaving;
      } catch (_) { /* 设置写入自己记日志 */ }
      // 从这一刻起什么都不写：搬动途中与搬完之后写出的东西都会落在旧目录
      this._resetting = true;
      this.autoSaveScheduler.stop();
      try {
        await this.storageManager.changeDataLocation(wanted);
      } catch (err) {
        this._resetting = false;
        if (this.graphStore.operationLog.length > 0) this.autoSaveScheduler.schedule();
        Logger.error('[存档] 更改存储位置失败:', err);
        return _fail(userFailureText(err, '更改失败'));
      }
      await this._followDataDirForLogs();
      this._notify('存档位置已更改，正在重启…');
      setTimeout(() => this._reloadPage(), DATA_LOCATION_RELOAD_MS);
      return { ok: true, path: wanted };
    });
  },

  // 重新载入之前错误日志就改写到新目录。
  async _followDataDirForLogs() {
    try {
      const info = await FileBackend._invoke('zq_data_dir');
      if (_isObj(info) && typeof info.path === 'string' && info.path !== '') ErrorLog.rootDir = info.path;
    } catch (_) { /* 日志最多少几行 */ }
  },

  _reloadPage() {
    try {
      if (typeof location !== 'undefined' && location && typeof location.reload === 'function') location.reload();
    } catch (err) {
      Logger.error('[存档] 重新载入页面失败:', err);
    }
  },

  // ----- 备份

  async getBackupDirPath() {
    const sm = this.storageManager;
    if (!sm.isFileMode) return null;
    try {
      const r = await sm.getBackupDir();
      return _isObj(r) && r.ok === true && typeof r.path === 'string' && r.path !== '' ? r.path : null;
    } catch (err) {
      Logger.warn('[备份] 读取备份目录失败:', err);
      return null;
    }
  },

  async getImageRootPath() {
    if (!this.storageManager.isFileMode) return null;
    try {
      return await this._resolveImageRoot();
    } catch (_) {
      return null;
    }
  },

  // 图片文件夹里的相对路径 → base64；解析不了或读不出来时为 null。
  readImageBase64(relPath) {
    return this._readImageRelBase64(relPath);
  },

  // 写一个存档（缺省为当前存档）的备份：它在 saves 里的文件全文。尽力而为，写成为 true，从不抛错。
  async writeBackup(saveName) {
    const sm = this.storageManager;
    if (!sm.isFileMode) return false;
    try {
      const name = typeof saveName === 'string' && saveName !== '' ? saveName : await sm.getActiveSaveName();
      let text;
      try {
        text = await sm.readSave(name);
      } catch (err) {
        Logger.warn('[备份] 读取当前档失败:', err);
        return false;
      }
      if (typeof text !== 'string') return false;
      const r = await sm.backupWrite(name, text);
      if (!_isObj(r) || r.ok !== true) {
        Logger.warn('[备份] 写入失败:', _isObj(r) ? r.reason : r);
        return false;
      }
      return true;
    } catch (err) {
      Logger.warn('[备份] 写入异常:', err);
      return false;
    }
  },

  // 启动时的存档对比（不等待）：当前存档明显小于它的备份时发 "emergency:recovery"。从不写任何东西。
  // 答发出的内容，没发时为 null。
  async compareWithBackup() {
    const sm = this.storageManager;
    if (!sm.isFileMode) return null;
    try {
      const name = await sm.getActiveSaveName();
      const backup = await sm.backupRead(name);
      if (!_isObj(backup) || backup.ok !== true || typeof backup.content !== 'string' || backup.content === '') return null;
      const text = await sm.readSave(name);
      if (typeof text !== 'string') return null;
      const currentSize = ErrorLog._utf8Len(text);
      const backupSize = _finite(backup.size) ? backup.size : 0;
      if (currentSize < this.backupSizeThreshold * 1024) return null;
      if (backupSize <= 0) return null;
      if (currentSize >= backupSize / 2) return null;
      const payload = {
        name, currentSize, backupSize, currentNodes: saveNodeCountOf(text), backupNodes: saveNodeCountOf(backup.content),
        mtime: backup.mtime,
      };
      this.uiEvents.emit('emergency:recovery', payload);
      return payload;
    } catch (err) {
      Logger.warn('[备份] 启动比对失败:', err);
      return null;
    }
  },

  _startBackupComparison() {
    return this.compareWithBackup();
  },

  // 紧急恢复对话框的回答。确认：封存当前存档、载入备份并整份保存；两种回答都把备份封存起来。
  async recoverFromBackup(confirmed) {
    const sm = this.storageManager;
    if (!sm.isFileMode) return _fail('仅桌面版支持');
    if (this._saveOpRunning) return _fail(SAVE_OP_BUSY);
    this._saveOpRunning = true;
    try {
      const name = await sm.getActiveSaveName();
      if (confirmed) {
        const archived = await sm.backupArchiveCurrent(name, sm.getDataDir() || '');
        if (!_isObj(archived) || archived.ok !== true) {
          return _fail('封存当前存档失败：' + ((_isObj(archived) && archived.reason) || '未知原因'));
        }
        let backup = null;
        try {
          backup = await sm.backupRead(name);
        } catch (_) { /* 按读取失败处理 */ }
        if (!_isObj(backup) || backup.ok !== true || typeof backup.content !== 'string' || backup.content === '') {
          return _fail('备份存档读取失败');
        }
        const read = WalWriter.readDocument(backup.content);
        if (read.damaged) return _fail('备份存档内容无效');
        this._replaceGraph(read.graph);
        this.graphStore.clearPendingOperations();
        this._applyPersistSettings(read.raw);
        this._ensureHexIds();
        this.wal.adoptDocument(read.raw);
        this.historyManager.clear();
        this.historyManager.push(this.snapshot());
        this._refreshAfterGraphLoad();
        this.autoSaveScheduler.stop();
        const saved = await this._doAutoSave();
        // 恢复出的内容还没落盘：备份留在原处，下次启动还能再恢复
        if (!saved.ok) return _fail('恢复失败');
      }
      try {
        const r = await sm.backupArchive(name);
        if (!_isObj(r) || r.ok !== true) Logger.warn('[备份] 封存备份失败:', _isObj(r) ? r.reason : r);
      } catch (err) {
        Logger.warn('[备份] 封存备份失败:', err);
      }
      this._notify('已永久备份紧急恢复存档，您可随时恢复', { duration: 1500, dismissible: true });
      return { ok: true };
    } catch (err) {
      Logger.error('[备份] 紧急恢复失败:', err);
      return _fail(userFailureText(err, '恢复失败'));
    } finally {
      this._saveOpRunning = false;
    }
  },
};

// ===========================================================================
// 环境探测与诊断包（诊断小节的三个按钮背后）
// ===========================================================================

const DIAG_MAX_CHARS = 2097152;
const DIAG_EVENTS = 300;
const DIAG_LOG_DAYS = 3;
const DIAG_LOG_LINES = 2000;

const AppDiagnostics = {
  // 存储探测：文件模式、降级到 localStorage 的浏览器模式、或 IndexedDB。
  _probeStorageInfo() {
    const sm = this.storageManager;
    if (sm.isFileMode) return { backend: 'file', writable: true };
    return { backend: sm.primaryHealthy ? 'idb' : 'localStorage', writable: null };
  },

  // 载入时主存档的时间戳（启动后的第一次整份保存之前的那个），没有时取最近一次整份保存的。
  _loadedMainTs() {
    const doc = this._lastRecovery && this._lastRecovery.doc;
    return _isObj(doc) && _finite(doc.lastTimestamp) && doc.lastTimestamp > 0 ? doc.lastTimestamp : this._mainSaveTs;
  },

  // 探测一次：快照留作最近一次；主页面有数据目录时写基线或报告与基线的差异，时钟可疑时记一笔，
  // 第一次还装上缩放监视。从不抛错。
  async _probeEnv() {
    const dir = this.getDataDir() || ErrorLog.rootDir || '';
    const snap = await EnvProbe.collect({ rootDir: dir, mainTs: this._loadedMainTs(), backendProbe: this._probeStorageInfo() });
    this._envSnapshot = snap;
    const main = ErrorLog.role === 'main';
    // 数据目录刚搬走、页面正等着重新载入时不写基线（它会落在旧目录里）；只读的数据目录里什么也不写
    if (dir && main && !this._resetting && !this.storageManager.isReadOnly) {
      try {
        const baseline = await EnvProbe.loadBaseline(dir);
        if (!baseline) {
          await EnvProbe.saveBaseline(dir, snap);
        } else {
          const before = EnvProbe._flatten(baseline);
          const after = EnvProbe._flatten(snap);
          for (const key of EnvProbe.diffBaseline(snap, baseline)) {
            const from = EnvProbe._valueText(before[key]);
            const to = EnvProbe._valueText(after[key]);
            ErrorLog.report('L1', 'env', '运行环境有变化', { key, from, to }, { silent: true, dedup: `env:${key}:${to}` });
          }
        }
      } catch (_) { /* 基线的事不影响探测 */ }
    }
    const clock = _isObj(snap.clock) ? snap.clock : null;
    if (clock && clock.suspect === true) {
      ErrorLog.report('L1', 'clock', '系统时间看起来不太对（可能影响崩溃恢复）',
        { now: clock.now, mainTs: clock.mainTs, skewMs: clock.skewMs }, { silent: true, dedup: 'clockSkew' });
    }
    if (main && !this._dpiWatchArmed) this._dpiWatchArmed = EnvProbe.armDpiWatch();
    return snap;
  },

  async getEnvText() {
    return EnvProbe.toText(await this._probeEnv());
  },

  // 最近几天的按天日志，最多 maxLines 行（从末尾数），脱敏后的文本。
  async _readRecentLogs(days, maxLines) {
    const dir = this.getDataDir();
    if (!dir) return '（浏览器模式无日志文件）';
    let listing;
    try {
      listing = await FileBackend._invoke('zq_list_files', { dir: _joinPath(dir, 'logs') });
    } catch (_) {
      return '（日志读取失败）';
    }
    const keepDays = _finite(days) ? Math.max(1, Math.floor(days)) : DIAG_LOG_DAYS;
    const max = _finite(maxLines) ? Math.max(0, Math.floor(maxLines)) : DIAG_LOG_LINES;
    const files = (Array.isArray(listing) ? listing : [])
      .map((f) => (_isObj(f) ? f.rel : null))
      .filter((rel) => typeof rel === 'string' && /^app-\d{8}\.log$/.test(rel))
      .sort()
      .slice(-keepDays);
    const lines = [];
    for (const rel of files) {
      try {
        const text = await FileBackend._invoke('zq_read_text', { root: dir, name: `logs/${rel}` });
        if (typeof text === 'string') for (const line of text.split('\n')) if (line.trim() !== '') lines.push(line);
      } catch (_) { /* 读不出来的文件跳过 */ }
    }
    const kept = max > 0 ? lines.slice(-max) : [];
    return kept.length > 0 ? ErrorLog.scrub(kept.join('\n')) : '（暂无日志）';
  },

  // 诊断包：环境快照、本次会话最近的事件、最近 3 天的日志与自救说明，每段脱敏；过长时留最新的部分。
  async buildDiagnostics() {
    let snap = null;
    try {
      snap = await this._probeEnv();
    } catch (_) { /* 用上一次的快照 */ }
    if (!_isObj(snap)) snap = _isObj(this._envSnapshot) ? this._envSnapshot : {};
    const when = (ms) => formatDateTime(ms, true);
    const events = ErrorLog.recent(DIAG_EVENTS).map((e) => `${when(e.t)}  ${e.level}  [${e.module}]  ${e.msg}`).join('\n');
    const logs = await this._readRecentLogs(DIAG_LOG_DAYS, DIAG_LOG_LINES);
    const version = _isObj(snap.app) && snap.app.version ? snap.app.version : '未知';
    const header = [
      'Vorelin 诊断包',
      '生成时间：' + when(Date.now()),
      '版本：' + version,
      '说明：本文件只含环境与运行统计，不含图纸 / 备注正文 / AI 对话内容；且未上传到任何地方。',
      '',
    ].join('\n');
    const selfHelp = [
      '【自救说明】',
      '1. 你的图纸与日志都在数据目录里（本文件中的 <data> 就是它）。',
      '2. 如果主存档读不出来：把同目录备份目录里的 backup-<时间戳>.json 复制一份、改名为 main.json，再启动软件。',
      '3. 这份诊断文件不含任何图纸内容、备注正文或 AI 对话，只有环境与统计信息。',
    ].join('\n');
    const sections = [
      header,
      '===== 环境快照 =====\n' + EnvProbe.toText(snap),
      '===== 本次会话最近事件 =====\n' + (events || '（暂无）'),
      `===== 最近日志（最近 ${DIAG_LOG_DAYS} 天，最多 ${DIAG_LOG_LINES} 行）=====\n` + logs,
      '===== ' + selfHelp + ' =====',
      '',
    ];
    let text = sections.map((s) => ErrorLog.scrub(s)).join('\n');
    if (text.length > DIAG_MAX_CHARS) {
      let tail = text.slice(-DIAG_MAX_CHARS);
      // 不从一个字符的中间开始
      const first = tail.charCodeAt(0);
      if (first >= 0xdc00 && first <= 0xdfff) tail = tail.slice(1);
      text = tail + '\n[已截断]\n';
    }
    return text;
  },

  // 经另存为对话框把诊断包写到用户选的位置（对话框从数据目录开始）。
  async saveDiagnostics(content) {
    try {
      const stamp = new Date().toISOString().replace(/[:.]/g, '-').slice(0, 19);
      const path = await this.storageManager.pickExportPath(`Vorelin-诊断-${stamp}.txt`, this.getDataDir() || null, '保存诊断包');
      if (!path) return { ok: false, canceled: true };
      await this.storageManager.writeFileTo(path, String(content ?? ''));
      return { ok: true, path };
    } catch (err) {
      return { ok: false, reason: userFailureText(err, '保存失败') };
    }
  },

  // 用系统的文件管理器打开数据目录的 logs 文件夹，不行就打开当天的日志文件。
  async openLogsFolder() {
    const dir = this.getDataDir();
    if (!dir) return { ok: false, reason: 'no-dir' };
    let first = null;
    try {
      await FileBackend._invoke('zq_open_target', { kind: 'dir', target: _joinPath(dir, 'logs') });
      return { ok: true };
    } catch (err) {
      first = err;
    }
    try {
      await FileBackend._invoke('zq_open_target', { kind: 'file', target: _joinPath(dir, `logs/app-${ErrorLog._dayKey()}.log`) });
      return { ok: true };
    } catch (_) { /* 两种都不行 */ }
    return { ok: false, reason: ErrorLog._format([first]) };
  },
};

Object.assign(AppController.prototype, AppSaves, AppDiagnostics);

// ===========================================================================
// 云端存档与只读副本
// 登录后可以把当前存档传上云端（同名覆盖），列出、拉回、删除云端存档，只读查看，或下载一份只读副本到
// "mobile_saves"。只传图本身：视图、显示设置、笔记窗位置、快捷键与布局设置都留在本机。
// 请求都走 BackendClient；每个操作都答 {ok, …}，失败带 reason（服务回了状态时还有 httpStatus），从不抛错。
// 云端回来的数据是外来数据：应用、写盘或画出来之前都先过文档的归一化。
// ===========================================================================

const SYNC_PROTOCOL_VERSION = 1;
// 上云的节点字段，按这个顺序；节点新增的字段要加到这里才会上云。运行时字段从不上云。
const SYNC_NODE_FIELDS = Object.freeze(['id', 'hexId', 'text', 'note', 'noteFormat', 'noteAlign', 'color', 'x', 'y', 'radius',
  'coreLevel', 'originalColor', 'type', 'pinned', 'locked', 'link', 'mergedInto', 'mergedData', 'imagePath',
  'imageOriginalPath', 'imageAspect', 'imageVisible']);
// 四个空的快捷记录槽位（云存档与蓝图编辑都用）
const _emptySlots = () => [null, null, null, null];

// 一个节点的上云字段。写成字面量（按 SYNC_NODE_FIELDS 的顺序，测试核对两者一致）：一万个节点时比按表逐键
// 复制快一个数量级。节点上没有的字段是 undefined，序列化时不出现。
function syncNodeOf(n) {
  return {
    id: n.id, hexId: n.hexId, text: n.text, note: n.note, noteFormat: n.noteFormat, noteAlign: n.noteAlign, color: n.color,
    x: n.x, y: n.y, radius: n.radius, coreLevel: n.coreLevel, originalColor: n.originalColor, type: n.type, pinned: n.pinned,
    locked: n.locked, link: n.link, mergedInto: n.mergedInto, mergedData: n.mergedData, imagePath: n.imagePath,
    imageOriginalPath: n.imageOriginalPath, imageAspect: n.imageAspect, imageVisible: n.imageVisible,
  };
}

// 上云的载荷：节点只带白名单里的字段，连线只留两端的 id（分隔线另带 separator: true，只读 from / to 的
// 读者不受影响），槽位表恰好 4 个时带上它，否则四个空槽。
function buildSyncPayload(nodes, connections, quickCaptureSlots, quickCaptureUiState) {
  const list = Array.isArray(nodes) ? nodes : [];
  const outNodes = new Array(list.length);
  for (let i = 0; i < list.length; i++) outNodes[i] = syncNodeOf(list[i]);
  const links = Array.isArray(connections) ? connections : [];
  const outConnections = new Array(links.length);
  for (let i = 0; i < links.length; i++) {
    const c = links[i];
    outConnections[i] = c.separator === true
      ? { from: _idOf(c.from), to: _idOf(c.to), separator: true } : { from: _idOf(c.from), to: _idOf(c.to) };
  }
  return {
    protocolVersion: SYNC_PROTOCOL_VERSION,
    nodes: outNodes,
    connections: outConnections,
    quickCaptureSlots: Array.isArray(quickCaptureSlots) && quickCaptureSlots.length === 4 ? quickCaptureSlots.slice() : _emptySlots(),
    quickCaptureUiState: _isObj(quickCaptureUiState) ? { ...quickCaptureUiState } : {},
  };
}

// 云端或副本里的载荷是否可用：对象，带节点列表。
const isSyncPayload = (data) => _isObj(data) && Array.isArray(data.nodes);

// 外来的载荷 → 归一过的载荷（节点是文档的节点记录，连线两端都在，分隔线带 separator: true），不可用时为 null。
// 载荷没有文档的 version：按当前版本读，核心层级不再迁移。
function normalizeSyncPayload(data) {
  if (!isSyncPayload(data) || Serializer.documentProblem(data)) return null;
  const slots = Array.isArray(data.quickCaptureSlots) ? data.quickCaptureSlots : _emptySlots();
  let graph = Serializer.normalizeGraph({ nodes: data.nodes, connections: data.connections, quickCaptureSlots: slots, version: GRAPH_VERSION });
  if (!graph) {
    // 没有文字也没有位置的节点：归一化认为文档不可用，这里照样按节点收下
    const nodes = data.nodes.filter(_isObj).map((n) => _buildNodeRecord(n));
    graph = { nodes, connections: [], quickCaptureSlots: normalizeQuickCaptureSlots(slots, new Set(nodes.map((n) => n.id))) };
  }
  return {
    protocolVersion: SYNC_PROTOCOL_VERSION,
    nodes: graph.nodes,
    connections: graph.connections.map((c) => (c.separator ? { id: c.id, from: c.from, to: c.to, separator: true } : { id: c.id, from: c.from, to: c.to })),
    quickCaptureSlots: graph.quickCaptureSlots,
    quickCaptureUiState: _isObj(data.quickCaptureUiState) ? { ...data.quickCaptureUiState } : {},
  };
}

// 拉取与查看的名字检查：清洗后的名字必须等于去掉首尾空白的名字（否则会落到另一个名字下）。答本地名或 null。
function cloudSaveLocalName(name) {
  if (typeof name !== 'string') return null;
  const n = sanitizeSaveName(name);
  return n && n === name.trim() ? n : null;
}

// 客户端的失败 → 我们的失败：服务的代码原样带上，外加 httpStatus（没有时为 0）与服务自己的说明（有时）。
function _cloudFail(r) {
  const reason = _isObj(r) && typeof r.error === 'string' && r.error !== '' ? r.error : 'UNKNOWN';
  const message = _serviceMessage(r);
  return _fail(reason, { httpStatus: _isObj(r) && _finite(r.httpStatus) ? r.httpStatus : 0, ...(message ? { message } : {}) });
}

const _cloudOk = (r) => _isObj(r) && r.ok !== false;

const AppCloudSaves = {
  _cloudSignedIn() {
    return this.getBackendConfig().account !== null;
  },

  // 手动保存的两步（整份保存与备份），不出"数据已保存"的提示：界面此刻显示的是云端操作的进度。
  async _saveForCloud() {
    if (this.storageManager.isReadOnly) return;
    this.autoSaveScheduler.stop();
    const saved = await this._doAutoSave();
    if (!saved.ok) {
      Logger.warn('[云端存档] 保存当前存档失败:', saved.error);
      return;
    }
    await this.writeBackup();
  },

  // 当前的图按白名单组成的载荷。
  buildSyncPayload() {
    const s = this.graphStore;
    return buildSyncPayload(s.nodes, s.connections, s.quickCaptureSlots, this._quickCaptureUiState);
  },

  async _recordSync(updatedAt) {
    if (!_finite(updatedAt) || updatedAt <= 0) return;
    try {
      await this.setBackendConfig({ lastSyncAt: updatedAt });
    } catch (err) {
      Logger.warn('[云端存档] 记录同步时间失败:', err);
    }
  },

  async syncUploadToCloud() {
    if (!this._cloudSignedIn()) return _fail('UNAUTHORIZED');
    try {
      const name = await this.getActiveSaveName();
      await this._saveForCloud();
      this._ensureHexIds();
      const r = await BackendClient.notesPutByName(name, this.buildSyncPayload());
      if (!_cloudOk(r)) return _cloudFail(r);
      const updatedAt = _finite(r.updatedAt) ? r.updatedAt : 0;
      await this._recordSync(updatedAt);
      return { ok: true, name, updatedAt };
    } catch (err) {
      Logger.error('[云端存档] 上传失败:', err);
      return _fail('UNKNOWN');
    }
  },

  async listCloudSaves() {
    if (!this._cloudSignedIn()) return _fail('UNAUTHORIZED');
    const r = await BackendClient.notesList();
    if (!_cloudOk(r)) return _cloudFail(r);
    const saves = (Array.isArray(r.saves) ? r.saves : [])
      .filter((e) => _isObj(e) && typeof e.name === 'string')
      .map((e) => ({ name: e.name, updatedAt: _finite(e.updatedAt) ? e.updatedAt : 0, size: _finite(e.size) ? e.size : 0 }));
    return { ok: true, saves };
  },

  // 取一个云端存档（拉取、查看与下载副本共用）：{ok, name（本地名）, raw（原样）, data（归一过的）, updatedAt}。
  async _getCloudSave(name) {
    if (!this._cloudSignedIn()) return _fail('UNAUTHORIZED');
    const local = cloudSaveLocalName(name);
    if (!local) return _fail('INVALID_DATA');
    const r = await BackendClient.notesGetByName(name);
    if (!_cloudOk(r)) return _cloudFail(r);
    const data = normalizeSyncPayload(r.data);
    if (!data) return _fail('not-found');
    return { ok: true, name: local, raw: r.data, data, updatedAt: _finite(r.updatedAt) ? r.updatedAt : 0 };
  },

  async fetchCloudSave(name) {
    try {
      const got = await this._getCloudSave(name);
      return got.ok ? { ok: true, data: got.data, updatedAt: got.updatedAt } : got;
    } catch (err) {
      Logger.error('[云端存档] 读取失败:', err);
      return _fail('UNKNOWN');
    }
  },

  downloadCloudSave(name) {
    return this._pullCloudSave(name, { announce: true });
  },

  async _pullCloudSave(name, { announce }) {
    try {
      const got = await this._getCloudSave(name);
      if (!got.ok) return got;
      const active = await this.getActiveSaveName();
      if (got.name === active) return await this._applyCloudSave(got);
      return await this._writeCloudSave(got, announce);
    } catch (err) {
      Logger.error('[云端存档] 拉取失败:', err);
      return _fail('UNKNOWN');
    }
  },

  // 拉取当前存档：先手动保存（本地的状态也进备份），再整图替换，清空撤销历史，立刻整份保存并等它写完。
  async _applyCloudSave(got) {
    if (this._saveOpRunning) return _fail(SAVE_OP_BUSY);
    await this._saveForCloud();
    const d = got.data;
    this._replaceGraph({ nodes: d.nodes, connections: d.connections, quickCaptureSlots: d.quickCaptureSlots });
    this.graphStore.clearPendingOperations();
    this._quickCaptureUiState = Serializer.readPreferences({ quickCaptureUiState: d.quickCaptureUiState },
      { nodes: this.graphStore.nodes }).quickCaptureUiState;
    if (this.imageCache && typeof this.imageCache.clear === 'function') this.imageCache.clear();
    this._ensureHexIds();
    this.historyManager.clear();
    this.historyManager.push(this.snapshot());
    this._refreshAfterGraphLoad();
    this.autoSaveScheduler.stop();
    const saved = await this._doAutoSave();
    if (!saved.ok) return _fail('WRITE_FAILED');
    await this._recordSync(got.updatedAt);
    return { ok: true, applied: true, name: got.name, updatedAt: got.updatedAt };
  },

  // 拉取别的存档：空白存档的文档（当前的视图与显示设置）装上云端的图，写进它的文件；画布不动。
  // 要覆盖的本地存档先写一份备份（尽力而为，写不成也照样拉取）。
  async _writeCloudSave(got, announce) {
    const sm = this.storageManager;
    const d = got.data;
    let existing = null;
    try {
      existing = await sm.readSave(got.name);
    } catch (_) { /* 读不出来就当没有 */ }
    if (typeof existing === 'string' && existing !== '') await this.writeBackup(got.name);
    const doc = {
      ...this._blankSaveDocument(),
      nodes: d.nodes,
      connections: d.connections.map((c) => ({ id: c.id, from: c.from, to: c.to, separator: c.separator === true })),
      quickCaptureSlots: d.quickCaptureSlots,
      quickCaptureUiState: d.quickCaptureUiState,
    };
    try {
      await sm.writeSave(got.name, Serializer.serializeGraph(doc));
    } catch (err) {
      Logger.error('[云端存档] 写入本地失败:', err);
      return _fail('WRITE_FAILED');
    }
    if (announce) this.uiEvents.emit('saves:changed', {});
    return { ok: true, applied: false, name: got.name, updatedAt: got.updatedAt };
  },

  // 依次拉取全部云端存档；一个失败不挡后面的，最后发一次 "saves:changed"。
  async downloadAllCloudSaves() {
    const list = await this.listCloudSaves();
    if (!list.ok) return list;
    let failed = 0;
    for (const entry of list.saves) {
      const r = await this._pullCloudSave(entry.name, { announce: false });
      if (!r.ok) failed++;
    }
    this.uiEvents.emit('saves:changed', {});
    return { ok: true, total: list.saves.length, failed };
  },

  async deleteCloudSave(name) {
    if (!this._cloudSignedIn()) return _fail('UNAUTHORIZED');
    const r = await BackendClient.notesDeleteByName(name);
    return _cloudOk(r) ? { ok: true } : _cloudFail(r);
  },

  // 下载只读副本：云端的载荷原样（紧凑的 JSON）写到 mobile_saves/<名>.json，同名的旧副本被替换。
  async downloadCloudSaveCopy(name) {
    try {
      const got = await this._getCloudSave(name);
      if (!got.ok) return got;
      try {
        await this.storageManager.writeMobileSave(got.name, JSON.stringify(got.raw));
      } catch (err) {
        Logger.error('[云端存档] 写只读副本失败:', err);
        return _fail('WRITE_FAILED');
      }
      return { ok: true, name: got.name, updatedAt: got.updatedAt };
    } catch (err) {
      Logger.error('[云端存档] 下载副本失败:', err);
      return _fail('UNKNOWN');
    }
  },

  async listLocalSaveCopies() {
    const names = await this.storageManager.listMobileSaveNames();
    return names.filter((n) => typeof n === 'string');
  },

  async readLocalSaveCopy(name) {
    const n = sanitizeSaveName(name);
    if (!n) return _fail('INVALID_DATA');
    let text;
    try {
      text = await this.storageManager.readMobileSave(n);
    } catch (err) {
      Logger.warn('[云端存档] 读只读副本失败:', err);
      return _fail('READ_FAILED');
    }
    if (typeof text !== 'string') return _fail('not-found');
    let raw;
    try {
      raw = JSON.parse(text);
    } catch (_) {
      return _fail('INVALID_DATA');
    }
    const data = normalizeSyncPayload(raw);
    return data ? { ok: true, data } : _fail('not-found');
  },

  async deleteLocalSaveCopy(name) {
    const n = sanitizeSaveName(name);
    if (!n) return _fail('INVALID_DATA');
    try {
      await this.storageManager.removeMobileSave(n);
    } catch (err) {
      Logger.warn('[云端存档] 删除只读副本失败:', err);
      return _fail('DELETE_FAILED');
    }
    return { ok: true, name: n };
  },
};

Object.assign(AppController.prototype, AppCloudSaves);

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

// ===========================================================================
// 笔记窗的窗口状态与图片读取
// 笔记窗的位置尺寸与模式按节点存在当前存档里（noteWindows），居中内容的宽度比例整个存档共用；
// 切换存档或重置期间（_suspendNoteState、_resetting）读写一概不理，关掉的旧窗口写不进新存档。
// 图片节点的图按相对路径从图片文件夹读：看图窗与 OCR 都经 getImageDataUrl（原图优先，压缩图兜底）。
// ===========================================================================

const NOTE_CENTER_MIN_RATIO = 0.2;
const NOTE_CENTER_MAX_RATIO = 0.95;
const NOTE_CENTER_DEFAULT_RATIO = 0.6667;
const NOTE_LEGACY_NODE_KEY_PREFIX = 'kestova:noteWindowState:';
const NOTE_STATE_NUMBER_KEYS = Object.freeze(['left', 'top', 'width', 'height']);
const NOTE_STATE_FLAG_KEYS = Object.freeze(['isFullscreen', 'cover', 'pinned', 'centered']);

// 一条笔记窗记录只留认得的键：四个有限数、四个布尔
function normalizeNoteWindowRecord(record) {
  if (!_isObj(record)) return null;
  const out = {};
  for (const k of NOTE_STATE_NUMBER_KEYS) if (_finite(record[k])) out[k] = record[k];
  for (const k of NOTE_STATE_FLAG_KEYS) if (typeof record[k] === 'boolean') out[k] = record[k];
  return out;
}

// 图片文件夹里的相对路径，统一成 "/" 分隔；空的、绝对的、带 ".." 段的一律不认
function cleanImageRelPath(rel) {
  if (typeof rel !== 'string') return null;
  const p = rel.replace(/\\/g, '/').replace(/^\.\/+/, '');
  if (p === '' || p.startsWith('/') || /^[a-zA-Z]:/.test(p)) return null;
  if (p.split('/').some((part) => part === '..')) return null;
  return p;
}

const AppNoteWindowState = {
  _noteStateFrozen() {
    return this._suspendNoteState || this._resetting;
  },

  getNoteWindowState(nodeId) {
    if (!_present(nodeId) || this._noteStateFrozen()) return null;
    const states = this._noteWindowStates;
    const rec = _isObj(states) ? states[String(nodeId)] : null;
    return _isObj(rec) ? { ...rec } : null;
  },

  setNoteWindowState(nodeId, record) {
    if (!_present(nodeId) || this._noteStateFrozen()) return;
    const rec = normalizeNoteWindowRecord(record);
    if (!rec) return;
    if (!_isObj(this._noteWindowStates)) this._noteWindowStates = {};
    this._noteWindowStates[String(nodeId)] = rec;
    this.autoSaveScheduler.schedule();
  },

  getNoteCenterWidthRatio() {
    const r = this._noteCenterWidthRatio;
    if (this._noteStateFrozen() || !_finite(r)) return NOTE_CENTER_DEFAULT_RATIO;
    return _clampTo(r, NOTE_CENTER_MIN_RATIO, NOTE_CENTER_MAX_RATIO);
  },

  setNoteCenterWidthRatio(ratio) {
    if (this._noteStateFrozen() || !_finite(ratio)) return;
    this._noteCenterWidthRatio = _clampTo(ratio, NOTE_CENTER_MIN_RATIO, NOTE_CENTER_MAX_RATIO);
    this.autoSaveScheduler.schedule();
  },

  // 启动时一次：旧版本按节点存在本机存储里的笔记窗位置搬进当前存档（存档里已有的不覆盖），键都删掉
  async _migrateLegacyNoteWindowStates() {
    const ls = typeof localStorage !== 'undefined' ? localStorage : null;
    if (!ls || typeof ls.key !== 'function') return;
    const keys = [];
    for (let i = 0; i < ls.length; i++) {
      const k = ls.key(i);
      if (typeof k === 'string' && k.startsWith(NOTE_LEGACY_NODE_KEY_PREFIX)) keys.push(k);
    }
    if (keys.length === 0) return;
    if (!_isObj(this._noteWindowStates)) this._noteWindowStates = {};
    let moved = 0;
    for (const k of keys) {
      const id = k.slice(NOTE_LEGACY_NODE_KEY_PREFIX.length);
      try {
        const rec = normalizeNoteWindowRecord(JSON.parse(ls.getItem(k)));
        if (rec && id !== '' && !_isObj(this._noteWindowStates[id]) && (_finite(rec.left) || rec.width > 0)) {
          this._noteWindowStates[id] = rec;
          moved++;
        }
      } catch (_) { /* 坏数据丢掉 */ }
      try {
        ls.removeItem(k);
      } catch (_) { /* 删不掉就算了 */ }
    }
    if (moved > 0) this.autoSaveScheduler.schedule();
  },

  // ----- 图片读取

  _mimeOfName(name) {
    return imageMimeOf(name);
  },

  async _imageAbsPath(rel) {
    const clean = cleanImageRelPath(rel);
    if (!clean) return null;
    const root = await this.getImageRootPath();
    return root ? _joinPath(root, clean) : null;
  },

  async _readImageRelBase64(rel) {
    try {
      const path = await this._imageAbsPath(rel);
      if (!path) return null;
      const b64 = await FileBackend._invoke('zq_read_image', { path });
      return typeof b64 === 'string' && b64 !== '' ? b64 : null;
    } catch (_) {
      return null;
    }
  },

  // 图片节点的图（data URL）；原图读不到时用压缩图并在 meta.usedFallback 里说明；都读不到为 null
  async getImageDataUrl(nodeId, meta) {
    const node = this.graphStore.getNode(nodeId);
    if (!node || typeof node.imagePath !== 'string' || node.imagePath === '') return null;
    const original = typeof node.imageOriginalPath === 'string' && node.imageOriginalPath !== '' ? node.imageOriginalPath : null;
    const rel = original || node.imagePath;
    let data = await this._readImageRelBase64(rel);
    let usedFallback = false;
    if (!data && original) {
      data = await this._readImageRelBase64(node.imagePath);
      usedFallback = Boolean(data);
    }
    if (!data) return null;
    if (_isObj(meta)) meta.usedFallback = usedFallback;
    // 类型按真正读到的那个文件（压缩图多半是另一种格式）
    return `data:${this._mimeOfName(usedFallback ? node.imagePath : rel)};base64,${data}`;
  },
};

Object.assign(AppController.prototype, AppNoteWindowState);

// ---------------------------------------------------------------------------
// 蓝图编辑模式：画布从存档换成库里的一张蓝图。改动 3 秒后进草稿，只有明确的保存才写蓝图文件；
// 这期间存档、main.json 与日志一概不写。离开时从文件把存档读回画布（离开本身也不写存档）。
// ---------------------------------------------------------------------------

const BLUEPRINT_DRAFT_DELAY_MS = 3000;

const AppBlueprintEdit = {
  async enterBlueprintEditMode(id) {
    if (this._editBlueprintId || this._editEntering) return { ok: false, reason: 'already-editing' };
    this._editEntering = true;
    try {
      return await this._enterBlueprintEdit(id);
    } finally {
      this._editEntering = false;
    }
  },

  async _enterBlueprintEdit(id) {
    // 笔记窗先收起（改过的笔记这时写回存档的图），再等保存链把存档整份写完：id 设上之前
    // 存档已经落盘，晚一步收集文档的保存也不会把蓝图写进 main.json
    // 没有等着的改动时 main.json 已是存档的全部内容，只等正在跑的那次写完
    this._uiCall('flushDirtyNoteWindows');
    this._uiCall('closeAllNoteWindows');
    this._uiCall('closeAllImageViewers');
    const unsaved = this.autoSaveScheduler.pending;
    this.autoSaveScheduler.stop();
    if (unsaved) await this._doAutoSave();
    else if (this._saveRunning) await this._saveRunning;
    this.autoSaveScheduler.stop();
    this._editReturnSaveName = await this.getActiveSaveName();
    this._editReturnView = this.getView();

    let doc = null;
    try {
      doc = await this.readBlueprint(id);
    } catch (err) {
      Logger.warn('[蓝图编辑] 读取蓝图失败:', err);
    }
    if (!doc) {
      this._clearEditFields();
      return { ok: false, reason: 'not-found' };
    }

    this._editBlueprintId = id;
    try {
      this._loadEditGraph(doc.graph);
    } catch (err) {
      Logger.warn('[蓝图编辑] 载入蓝图失败:', err);
      this._clearEditFields();
      return { ok: false, reason: 'empty' };
    }
    this.historyManager.clear();
    this.historyManager.push(this.snapshot());
    this._setEditDirty(false);
    this._uiCall('enterBlueprintEditMode', id);
    this._pushStateSnapshot();
    this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
    this._fitEditView();

    let draft = null;
    try {
      draft = await this.blueprintStore.readDraft(id);
    } catch (err) {
      Logger.warn('[蓝图编辑] 读取草稿失败:', err);
    }
    if (draft && this._editBlueprintId === id) {
      this._editDraftPayload = draft;
      const asked = this._uiCall('askRestoreDraft');
      if (asked && typeof asked.catch === 'function') asked.catch((err) => Logger.warn('[蓝图编辑] 草稿询问失败:', err));
    }
    return { ok: true };
  },

  // 蓝图的图换上画布：新 id、原坐标，空的快速记录槽位；整图静默替换
  _loadEditGraph(graph) {
    const prepared = BlueprintMerger.prepare(graph, [], null);
    if (prepared.nodes.length === 0) throw new Error('蓝图数据为空');
    this._swapEditGraph(prepared);
  },

  _swapEditGraph(data) {
    this._editSwapping = true;
    try {
      this._replaceGraph({ nodes: data.nodes, connections: data.connections, quickCaptureSlots: data.quickCaptureSlots || _emptySlots() });
    } finally {
      this._editSwapping = false;
    }
    this._resetTransientState();
    this.graphStore.clearPendingOperations();
    this._ensureHexIds();
  },

  // 内容（不含隐藏成员）撑满画布，四周各留一成，不放大
  _fitEditView() {
    const c = this.renderer && this.renderer.canvas;
    if (!c) return;
    let minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
    for (const n of this.graphStore.nodes) {
      if (!_finite(n.x) || _present(n.mergedInto)) continue;
      const r = _finite(n.radius) ? n.radius : 40;
      const y = _finite(n.y) ? n.y : 0;
      minX = Math.min(minX, n.x - r);
      maxX = Math.max(maxX, n.x + r);
      minY = Math.min(minY, y - r);
      maxY = Math.max(maxY, y + r);
    }
    if (minX === Infinity) return;
    const W = c.width;
    const H = c.height;
    const scale = Math.min(W / Math.max(1, 1.2 * (maxX - minX)), H / Math.max(1, 1.2 * (maxY - minY)), 1);
    this.updateView({ scale, offsetX: W / 2 - ((minX + maxX) / 2) * scale, offsetY: H / 2 - ((minY + maxY) / 2) * scale });
    this.requestRender();
  },

  _setEditDirty(dirty) {
    const v = Boolean(dirty);
    if (this._editDirty === v) return;
    this._editDirty = v;
    this.uiEvents.emit('bpEdit:dirty', v);
  },

  // 图改动（编辑中）：标脏，3 秒后写草稿（以最后一次改动为准）
  _scheduleDraftSave() {
    if (!this._editBlueprintId) return;
    this._editChangeSeq = (this._editChangeSeq || 0) + 1;
    this._draftDirty = true;
    this._setEditDirty(true);
    this._cancelDraftTimer();
    this._draftTimer = setTimeout(() => {
      this._draftTimer = null;
      this._writeEditDraft();
    }, BLUEPRINT_DRAFT_DELAY_MS);
  },

  _cancelDraftTimer() {
    if (this._draftTimer !== null && this._draftTimer !== undefined) clearTimeout(this._draftTimer);
    this._draftTimer = null;
  },

  // 整张图（每个节点都算选中）当作蓝图
  _editGraphAsBlueprint() {
    this._ensureHexIds();
    const snap = this.snapshot();
    const cut = BlueprintSerializer.extractSelection(snap.nodes, snap.connections, new Set(snap.nodes.map((n) => n.id)));
    return { nodes: cut.nodes, connections: cut.connections };
  },

  _writeEditDraft() {
    const id = this._editBlueprintId;
    if (!id || !this._draftDirty) return Promise.resolve();
    this._draftDirty = false;
    const graph = this._editGraphAsBlueprint();
    const prior = this._editDraftWrite || Promise.resolve();
    const write = prior.then(async () => {
      // 等前一次写完时模式可能已经结束，或草稿已被保存 / 丢弃取代
      if (this._editBlueprintId !== id) return;
      try {
        await this.blueprintStore.writeDraft(id, graph);
        this._editDraftWritten = true;
      } catch (err) {
        Logger.warn('[蓝图编辑] 草稿写入失败（不中断编辑）:', err);
      }
    });
    this._editDraftWrite = write;
    return write;
  },

  // 正在写的草稿写完后再删：不然删掉之后它又落盘
  async _removeEditDraft(id) {
    try {
      if (this._editDraftWrite) await this._editDraftWrite;
      await this.blueprintStore.removeDraft(id);
    } catch (err) {
      Logger.warn('[蓝图编辑] 删除草稿失败:', err);
    }
  },

  async saveBlueprintGraph() {
    const id = this._editBlueprintId;
    if (!id) return { ok: false, reason: 'no-target' };
    const seq = this._editChangeSeq || 0;
    const graph = this._editGraphAsBlueprint();
    let r;
    try {
      r = await this.blueprintStore.writeGraph(id, graph);
    } catch (err) {
      Logger.error('[蓝图编辑] 保存失败:', err);
      r = { ok: false, reason: userFailureText(err, '保存失败') };
    }
    if (!r || !r.ok) {
      const reason = (r && r.reason) || 'unknown';
      this.uiEvents.emit('bpEdit:saved', { ok: false, reason });
      return { ok: false, reason };
    }
    // 保存途中又改过的：草稿与脏标记留给那次改动
    if ((this._editChangeSeq || 0) === seq) {
      this._cancelDraftTimer();
      this._draftDirty = false;
      await this._removeEditDraft(id);
      if ((this._editChangeSeq || 0) === seq) this._setEditDirty(false);
    }
    this._startBlueprintThumb(id, graph);
    this._emitBlueprints('edited', id);
    const nodeCount = graph.nodes.length;
    this.uiEvents.emit('bpEdit:saved', { ok: true, nodeCount });
    return { ok: true, nodeCount };
  },

  async exitBlueprintEditMode(action) {
    const id = this._editBlueprintId;
    if (!id || action === 'cancel') return { ok: true };
    if (action !== 'save' && action !== 'discard') return { ok: false, reason: 'bad-action' };
    if (this._editExiting) return { ok: false, reason: 'busy' };
    this._editExiting = true;
    try {
      return await this._exitBlueprintEdit(id, action);
    } finally {
      this._editExiting = false;
    }
  },

  async _exitBlueprintEdit(id, action) {
    this._cancelDraftTimer();
    if (action === 'save') {
      const saved = await this.saveBlueprintGraph();
      if (!saved.ok) return saved;
    } else {
      // 丢弃：这次进来后写过的草稿删掉；进来时留下（选了“取消”）的那份不动，下次还会问
      this._draftDirty = false;
      if (this._editDraftWrite) await this._editDraftWrite;
      if (this._editDraftWritten) await this._removeEditDraft(id);
    }

    // 存档读回来，什么也不写：当前档的文件，没了就 main.json（两者内容相同）
    const sm = this.storageManager;
    const readText = async (fn) => {
      try {
        const t = await fn();
        return typeof t === 'string' && t.trim() !== '' ? t : null;
      } catch (_) {
        return null;
      }
    };
    const name = this._editReturnSaveName;
    let text = name ? await readText(() => sm.readSave(name)) : null;
    if (text === null) text = await readText(() => sm.loadRaw('mainSave'));
    if (text === null) return { ok: false, reason: 'save-missing' };
    const read = WalWriter.readDocument(text);
    if (read.damaged) {
      Logger.warn('[蓝图编辑] 存档解析失败:', read.damaged);
      return { ok: false, reason: 'parse-failed' };
    }

    this._uiCall('closeAllNoteWindows');
    this._uiCall('closeAllImageViewers');
    this._cancelDraftTimer();
    this._swapEditGraph(read.graph);
    this._applyPersistSettings(read.raw);
    if (this._editReturnView) this.updateView(this._editReturnView);
    this._ensureHexIds();
    this.historyManager.clear();
    this.historyManager.push(this.snapshot());
    this.graphStore.clearPendingOperations();
    this.autoSaveScheduler.stop();

    this._clearEditFields();
    this._setEditDirty(false);
    this._uiCall('exitBlueprintEditMode');
    this._pushStateSnapshot();
    this.uiEvents.emit('quickCapture:render', { slots: this.getQuickCaptureTargets() });
    this.requestRender();
    return { ok: true };
  },

  _clearEditFields() {
    this._cancelDraftTimer();
    this._editBlueprintId = null;
    this._draftDirty = false;
    this._editDraftWritten = false;
    this._editDraftPayload = null;
    this._editReturnSaveName = null;
    this._editReturnView = null;
  },

  getEditDraftInfo() {
    const d = this._editDraftPayload;
    if (!d) return null;
    return { savedAt: _finite(d.savedAt) ? d.savedAt : 0 };
  },

  restoreEditDraft() {
    const d = this._editDraftPayload;
    if (!this._editBlueprintId || !d) return { ok: false, reason: 'no-draft' };
    this._editDraftPayload = null;
    const before = this.snapshot();
    const prepared = BlueprintMerger.prepare(d.graph, [], null);
    // 没有节点的草稿载不进来：画布上仍是保存过的蓝图，草稿文件留着
    if (prepared.nodes.length === 0) return { ok: false, reason: 'empty-draft' };
    this.historyManager.push(before);
    this._swapEditGraph(prepared);
    this._scheduleDraftSave();
    this._pushStateSnapshot();
    this._fitEditView();
    return { ok: true };
  },

  async discardEditDraft() {
    const id = this._editBlueprintId;
    this._editDraftPayload = null;
    if (id) await this._removeEditDraft(id);
    return { ok: true };
  },
};

Object.assign(AppController.prototype, AppBlueprintEdit);

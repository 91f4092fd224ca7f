// 位图缓存 ImageCache 与渲染管线 RenderPipeline（混入控制器原型）。
// 依赖 kestova-core.js 一组（CanvasRenderer）与 kestova-app.js。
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

Object.assign(AppController.prototype, RenderPipeline);

// 领域层：自动布局（力导向、放射、树、网格）与行列整理的几何。
// LayoutEngine 只读图（位置、半径、核心等级、连线），返回 id → {x, y}，
// 从不改图、不进撤销历史、不写日志。把结果落到图上的是文件末尾「整理命令」一节，
// 那是控制器的方法，由控制器装上（installArrangeCommands）。
// 依赖 kestova-core.js 一组：GraphStore 的节点与连线、connectionKeyOf、_coreLog。
'use strict';

const LAYOUT_DEFAULTS = Object.freeze({
  maxIterations: 16,
  compactness: 0.7,
  cooling: 0.94,
  attractScale: 0.1,
  envRadiusFactor: 3,
  envRefreshEvery: 4,
  centerGravity: 0.3,
  targetRadiusFactor: 1.1,
});

const LAYOUT_DEFAULT_BOUNDS = Object.freeze({ width: 800, height: 600 });
const LAYOUT_MODES = Object.freeze(['force', 'radial', 'tree', 'grid']);
const TREE_DIRECTIONS = Object.freeze(['LR', 'RL', 'TB', 'BT']);
const TREE_STITCH_GAP = 200;
const GRID_PER_ROW = 6;
const GRID_GROUP_GAP = 120;
const CELL_COORD_LIMIT = 2 ** 40;
// 前方邻格的格坐标差 (dx, dy)：右、左下、下、右下
const FORWARD_CELLS = Object.freeze([1, 0, -1, 1, 0, 1, 1, 1]);

const _layoutHidden = (n) => n.mergedInto !== null && n.mergedInto !== undefined;
const _layoutFinite = (v) => typeof v === 'number' && Number.isFinite(v);

// ---------------------------------------------------------------------------
// 几何小工具
// ---------------------------------------------------------------------------

const GeometryHelpers = {
  // 半径缺失或为 0（以及不是正数）时按 20 算。
  radiusOf(node) {
    const r = node ? node.radius : undefined;
    return _layoutFinite(r) && r > 0 ? r : 20;
  },

  // 平均直径；空列表为 40。按列表顺序求和再除，力导向的参照实现与此逐位一致。
  avgDiameter(nodes) {
    if (!nodes || nodes.length === 0) return 40;
    let sum = 0;
    for (let i = 0; i < nodes.length; i++) sum += GeometryHelpers.radiusOf(nodes[i]) * 2;
    return sum / nodes.length;
  },

  // 中位数：升序后下标 floor(n / 2) 的元素（偶数个取中间偏大的那个）。
  median(values) {
    const sorted = Float64Array.from(values).sort();
    return sorted[Math.floor(sorted.length / 2)];
  },
};

// ---------------------------------------------------------------------------
// 节点 id → 下标的开放寻址表（键存在 Float64Array 里）。上万个节点时比 Map 建得快得多。
// 不是数字的 id（旧文档可能有）退回 Map。
// ---------------------------------------------------------------------------

class LayoutIdIndex {
  constructor(nodes) {
    let size = 16;
    while (size < nodes.length * 2) size <<= 1;
    this.mask = size - 1;
    this.keys = new Float64Array(size);
    this.values = new Int32Array(size).fill(-1);
    this._scratch = new Float64Array(1);
    this._bits = new Uint32Array(this._scratch.buffer);
    this.others = null;
    for (let i = 0; i < nodes.length; i++) this._insert(nodes[i].id, i);
  }

  _slot(id) {
    this._scratch[0] = id === 0 ? 0 : id; // −0 与 0 是同一个键
    const h = Math.imul(this._bits[0] ^ Math.imul(this._bits[1], 0x85ebca6b), 0x9e3779b1);
    return (h ^ (h >>> 15)) & this.mask;
  }

  _insert(id, i) {
    if (typeof id !== 'number' || Number.isNaN(id)) {
      if (!this.others) this.others = new Map();
      if (!this.others.has(id)) this.others.set(id, i);
      return;
    }
    const { keys, values, mask } = this;
    let slot = this._slot(id);
    while (values[slot] >= 0) {
      if (keys[slot] === id) return;
      slot = (slot + 1) & mask;
    }
    keys[slot] = id;
    values[slot] = i;
  }

  // 下标；没有时为 -1。
  get(id) {
    if (typeof id !== 'number' || Number.isNaN(id)) {
      const i = this.others ? this.others.get(id) : undefined;
      return i === undefined ? -1 : i;
    }
    const { keys, values, mask } = this;
    let slot = this._slot(id);
    while (values[slot] >= 0) {
      if (keys[slot] === id) return values[slot];
      slot = (slot + 1) & mask;
    }
    return -1;
  }
}

// ---------------------------------------------------------------------------
// 图分析：只看可见节点（合并后隐藏的成员不参与）与非分隔线连线。
// 内部按下标（存储顺序里可见节点的序号）用数组；对外按节点 id 说话。
// ---------------------------------------------------------------------------

class GraphAnalyzer {
  constructor(graphStore) {
    this.store = graphStore || null;
    const nodes = [];
    for (const n of this.store ? this.store.nodes : []) if (!_layoutHidden(n)) nodes.push(n);
    this.nodes = nodes;
    const index = new LayoutIdIndex(nodes);
    this._index = index;

    // 连线顺序的邻接（CSR）：offsets[i]..offsets[i+1] 是节点 i 的邻居下标与所经连线的序号
    const conns = this.store ? this.store.connections : [];
    const ends = new Int32Array(conns.length * 2);
    let m = 0;
    for (const c of conns) {
      if (c.separator) continue;
      const a = index.get(c.from.id);
      const b = index.get(c.to.id);
      // 端点必须正是这个可见节点（隐藏成员的连线不算）
      if (a < 0 || b < 0 || a === b || nodes[a] !== c.from || nodes[b] !== c.to) continue;
      ends[m++] = a;
      ends[m++] = b;
    }
    const n = nodes.length;
    const offsets = new Int32Array(n + 1);
    for (let e = 0; e < m; e++) offsets[ends[e] + 1]++;
    for (let i = 0; i < n; i++) offsets[i + 1] += offsets[i];
    const fill = offsets.slice(0, n);
    const neighbour = new Int32Array(m);
    const edgeOf = new Int32Array(m);
    for (let e = 0; e < m; e += 2) {
      const a = ends[e];
      const b = ends[e + 1];
      neighbour[fill[a]] = b;
      edgeOf[fill[a]++] = e >> 1;
      neighbour[fill[b]] = a;
      edgeOf[fill[b]++] = e >> 1;
    }
    this.edgeCount = m >> 1;
    this.edgeEnds = ends.subarray(0, m); // 连线顺序的端点对 [a0, b0, a1, b1, …]
    this.offsets = offsets;
    this.neighbour = neighbour;
    this.edgeOf = edgeOf;
  }

  // id → 下标；不是可见节点时为 -1。
  indexOfId(id) {
    return this._index.get(id);
  }

  getNeighbors(id) {
    const i = this.indexOfId(id);
    if (i < 0) return [];
    const out = [];
    for (let k = this.offsets[i]; k < this.offsets[i + 1]; k++) out.push(this.nodes[this.neighbour[k]]);
    return out;
  }

  effectiveWeight(id) {
    const i = this.indexOfId(id);
    return i < 0 ? 0 : this.weightAt(i);
  }

  weightAt(i) {
    return this.offsets[i + 1] - this.offsets[i];
  }

  // 从若干根（下标）同时广度优先。返回 {order, parent, depth}：
  // parent 为 -1 表示根，-2 表示没到达；depth 为 -1 表示没到达。
  bfs(roots) {
    const n = this.nodes.length;
    const parent = new Int32Array(n).fill(-2);
    const depth = new Int32Array(n).fill(-1);
    const order = new Int32Array(n);
    let tail = 0;
    for (const r of roots) {
      if (parent[r] !== -2) continue;
      parent[r] = -1;
      depth[r] = 0;
      order[tail++] = r;
    }
    const { offsets, neighbour } = this;
    for (let head = 0; head < tail; head++) {
      const u = order[head];
      for (let k = offsets[u]; k < offsets[u + 1]; k++) {
        const v = neighbour[k];
        if (parent[v] !== -2) continue;
        parent[v] = u;
        depth[v] = depth[u] + 1;
        order[tail++] = v;
      }
    }
    return { order: order.subarray(0, tail), parent, depth };
  }

  // 一片生成森林的工作区：各棵树互不相交，所以共用按下标的数组。
  newForest() {
    const n = this.nodes.length;
    return {
      parent: new Int32Array(n).fill(-2),
      parentEdge: new Int32Array(n).fill(-1),
      depth: new Int32Array(n),
      order: new Int32Array(n),
      childStart: new Int32Array(n),
      childEnd: new Int32Array(n),
      extraSeen: new Uint8Array(this.edgeCount),
      extraEnds: new Int32Array(this.edgeCount * 2),
      extraCount: 0,
      size: 0,
    };
  }

  // 以 root 为根的生成树（下标版）：广度优先，首次到达某节点经过的连线是树边，
  // 其余在两个已到达节点之间遇到的连线是额外边，每对节点只记一次。
  // 一个节点的子节点按发现顺序，恰是 order 里连续的一段 [childStart, childEnd)。
  // 返回 {root, from, to, deepest, extraFrom, extraTo}：节点是 forest.order[from..to)，
  // 额外边是 forest.extraEnds 里第 extraFrom..extraTo 对。
  spanningTree(forest, root) {
    const { offsets, neighbour, edgeOf } = this;
    const { parent, parentEdge, depth, order, childStart, childEnd, extraSeen, extraEnds } = forest;
    const from = forest.size;
    const extraFrom = forest.extraCount;
    let extras = extraFrom;
    let tail = from;
    parent[root] = -1;
    parentEdge[root] = -1;
    depth[root] = 0;
    order[tail++] = root;
    let deepest = 0;
    for (let head = from; head < tail; head++) {
      const u = order[head];
      childStart[u] = tail;
      for (let k = offsets[u]; k < offsets[u + 1]; k++) {
        const v = neighbour[k];
        const e = edgeOf[k];
        if (parent[v] === -2) {
          parent[v] = u;
          parentEdge[v] = e;
          depth[v] = depth[u] + 1;
          if (depth[v] > deepest) deepest = depth[v];
          order[tail++] = v;
        } else if (e !== parentEdge[u] && e !== parentEdge[v] && !extraSeen[e]) {
          extraSeen[e] = 1;
          extraEnds[2 * extras] = u;
          extraEnds[2 * extras + 1] = v;
          extras++;
        }
      }
      childEnd[u] = tail;
    }
    forest.size = tail;
    forest.extraCount = extras;
    return { root, from, to: tail, deepest, extraFrom, extraTo: extras };
  }

  // 对外：以 rootId 为根的生成树，按 id 表示。
  extractSpanningTree(rootId) {
    const r = this.indexOfId(rootId);
    const empty = { root: null, order: [], parent: new Map(), children: new Map(), depth: new Map(), extraEdges: [] };
    if (r < 0) return empty;
    const forest = this.newForest();
    const t = this.spanningTree(forest, r);
    const id = (i) => this.nodes[i].id;
    const parent = new Map();
    const depth = new Map();
    const children = new Map();
    for (let h = t.from; h < t.to; h++) {
      const i = forest.order[h];
      parent.set(id(i), forest.parent[i] < 0 ? null : id(forest.parent[i]));
      depth.set(id(i), forest.depth[i]);
      children.set(id(i), Array.from(forest.order.subarray(forest.childStart[i], forest.childEnd[i]), id));
    }
    return {
      root: rootId,
      order: Array.from(forest.order.subarray(t.from, t.to), id),
      parent,
      children,
      depth,
      extraEdges: GraphAnalyzer.extraEdgesOf(forest, t, this.nodes),
    };
  }

  // 一棵树的额外边，按 id：[{from, to}]。
  static extraEdgesOf(forest, tree, nodes) {
    const out = [];
    for (let x = tree.extraFrom; x < tree.extraTo; x++) {
      out.push({ from: nodes[forest.extraEnds[2 * x]].id, to: nodes[forest.extraEnds[2 * x + 1]].id });
    }
    return out;
  }

  // 父节点表的根（下标）：coreIds 里存在的可见节点，按给定顺序、去重；一个都没有时取
  // 非分隔连线最多的节点（并列取存储顺序第一个）。
  parentRoots(coreIds) {
    const roots = [];
    const seen = new Set();
    for (const id of Array.isArray(coreIds) ? coreIds : []) {
      const i = this.indexOfId(id);
      if (i < 0 || seen.has(i)) continue;
      seen.add(i);
      roots.push(i);
    }
    if (roots.length > 0 || this.nodes.length === 0) return roots;
    let best = 0;
    for (let i = 1; i < this.nodes.length; i++) if (this.weightAt(i) > this.weightAt(best)) best = i;
    return [best];
  }

  // 父节点表：所有根一起广度优先，每个节点的父节点是最先到达它的节点，根没有父节点。
  // 返回 Map：到达的节点 id → 父节点 id（根为 null）。
  buildParentMap(coreIds) {
    const out = new Map();
    const roots = this.parentRoots(coreIds);
    if (roots.length === 0) return out;
    const { order, parent } = this.bfs(roots);
    for (const i of order) out.set(this.nodes[i].id, parent[i] < 0 ? null : this.nodes[parent[i]].id);
    return out;
  }
}

// ---------------------------------------------------------------------------
// 均匀网格的空间散列。格子边长为 cellSize 时，相距不超过 span × cellSize 的两点，
// 格坐标在两个方向上都相差不超过 span。格坐标进开放寻址表，点散得再开也不会分配巨大的格阵。
// ---------------------------------------------------------------------------

class LayoutCellGrid {
  constructor() {
    this.size = 0;
    this.mask = 0;
    this.keyX = new Float64Array(0);
    this.keyY = new Float64Array(0);
    this.slotCell = new Int32Array(0);
    this.stamp = new Int32Array(0);
    this.generation = 0;
    this.cellOf = new Int32Array(0);
    this.cellStart = new Int32Array(1);
    this.cellX = new Float64Array(0);
    this.cellY = new Float64Array(0);
    this.items = new Int32Array(0);
    this.cellCount = 0;
    this.cellSize = 1;
    this.nbrStart = new Int32Array(1);
    this.nbrCells = new Int32Array(0);
  }

  _reserve(n) {
    let size = 16;
    while (size < n * 2) size <<= 1;
    if (size > this.size) {
      this.size = size;
      this.mask = size - 1;
      this.keyX = new Float64Array(size);
      this.keyY = new Float64Array(size);
      this.slotCell = new Int32Array(size);
      this.stamp = new Int32Array(size);
      this.generation = 0;
    }
    if (this.cellOf.length < n) {
      this.cellOf = new Int32Array(n);
      this.items = new Int32Array(n);
      this.cellStart = new Int32Array(n + 1);
      this.cellX = new Float64Array(n);
      this.cellY = new Float64Array(n);
      this.nbrStart = new Int32Array(n + 1);
    }
  }

  // 格坐标。限制在 ±2^40 之内：坐标离谱的节点（比如导入文件里的 1e20）也不会让
  // “gx++” 的循环停不下来；截断不会拉近两点的格距，作用距离内的一对仍在 span 之内。
  static coord(v, cellSize) {
    const c = Math.floor(v / cellSize);
    return c > CELL_COORD_LIMIT ? CELL_COORD_LIMIT : c < -CELL_COORD_LIMIT ? -CELL_COORD_LIMIT : c;
  }

  static _hash(cx, cy) {
    return (Math.imul(cx | 0, 0x9e3779b1) ^ Math.imul(cy | 0, 0x85ebca77)) >>> 0;
  }

  // 格子编号；没有这个格子时为 -1。
  find(cx, cy) {
    const mask = this.mask;
    const stamp = this.stamp;
    const generation = this.generation;
    let slot = LayoutCellGrid._hash(cx, cy) & mask;
    while (stamp[slot] === generation) {
      if (this.keyX[slot] === cx && this.keyY[slot] === cy) return this.slotCell[slot];
      slot = (slot + 1) & mask;
    }
    return -1;
  }

  // 把 n 个点放进边长 cellSize 的格子；每格内按下标升序。
  build(xs, ys, n, cellSize) {
    this._reserve(n);
    this.cellSize = cellSize;
    this.generation++;
    if (this.generation > 0x3fffffff) {
      this.stamp.fill(0);
      this.generation = 1;
    }
    const { mask, keyX, keyY, stamp, slotCell, cellOf, cellX, cellY, generation } = this;
    const starts = this.cellStart;
    let cells = 0;
    for (let i = 0; i < n; i++) {
      const cx = LayoutCellGrid.coord(xs[i], cellSize);
      const cy = LayoutCellGrid.coord(ys[i], cellSize);
      let slot = LayoutCellGrid._hash(cx, cy) & mask;
      let cell = -1;
      while (stamp[slot] === generation) {
        if (keyX[slot] === cx && keyY[slot] === cy) {
          cell = slotCell[slot];
          break;
        }
        slot = (slot + 1) & mask;
      }
      if (cell < 0) {
        stamp[slot] = generation;
        keyX[slot] = cx;
        keyY[slot] = cy;
        cell = cells++;
        slotCell[slot] = cell;
        cellX[cell] = cx;
        cellY[cell] = cy;
        starts[cell] = 0;
      }
      cellOf[i] = cell;
      starts[cell]++;
    }
    // 计数 → 各格起点（原地前缀和），再按下标顺序填入
    let acc = 0;
    for (let c = 0; c < cells; c++) {
      const count = starts[c];
      starts[c] = acc;
      acc += count;
    }
    const items = this.items;
    for (let i = 0; i < n; i++) items[starts[cellOf[i]]++] = i;
    for (let c = cells; c > 0; c--) starts[c] = starts[c - 1];
    starts[0] = 0;
    this.cellCount = cells;
  }

  // 每格里的点按 xs 升序排（小格子插入排序，挤满的格子整段排序）。只给不依赖格内次序的相互作用用。
  sortCellsBy(xs) {
    const { cellStart, items } = this;
    for (let c = 0; c < this.cellCount; c++) {
      const lo = cellStart[c];
      const hi = cellStart[c + 1];
      if (hi - lo > 64) {
        items.subarray(lo, hi).sort((a, b) => xs[a] - xs[b]);
        continue;
      }
      for (let i = lo + 1; i < hi; i++) {
        const v = items[i];
        const x = xs[v];
        let j = i - 1;
        while (j >= lo && xs[items[j]] > x) {
          items[j + 1] = items[j];
          j--;
        }
        items[j + 1] = v;
      }
    }
  }

  // 每个格子"前方"的非空邻格：右、左下、下、右下。相邻的两格恰好有一格把另一格算作前方，
  // 所以一格内的点对加上每格与它前方邻格的点对，3 × 3 范围里的每一对正好出现一次。
  buildForwardNeighbours() {
    const cells = this.cellCount;
    if (this.nbrCells.length < cells * 4) this.nbrCells = new Int32Array(cells * 4);
    const { nbrStart, nbrCells, cellX, cellY } = this;
    let w = 0;
    for (let c = 0; c < cells; c++) {
      nbrStart[c] = w;
      const cx = cellX[c];
      const cy = cellY[c];
      for (let f = 0; f < 8; f += 2) {
        const found = this.find(cx + FORWARD_CELLS[f], cy + FORWARD_CELLS[f + 1]);
        if (found >= 0) nbrCells[w++] = found;
      }
    }
    nbrStart[cells] = w;
  }
}

// ---------------------------------------------------------------------------
// 力导向模拟。只有自由粒子受力；锚点与旁观者不动。
// 每种相互作用都有作用距离（自由–自由 5k、自由–锚点 3k、自由–旁观者 R），
// 所以只需看网格里附近格子的粒子。格子与自由–自由的作用距离一样宽，3 × 3 格就够。
// 求和次序与逐对计算的写法不同，结果与它在舍入误差之内相同（测试按间距的 1e-6 比较）。
// ---------------------------------------------------------------------------

// 自由–自由：每对只算一次，等值反向加给两个粒子。一格内的点对，再加每格与它前方邻格的点对。
// 挤在一起的节点受的斥力很大、又几乎相互抵消，浮点求和的舍入随求和次序变，经过迭代会放大；
// 所以每一项先朝零截成 1/quantum 的整数倍（quantum 是 2 的幂，取得让任何和都不超过 2^52；
// 朝零截断对 c 与 −c 给出相反的整数），整数在双精度里相加是精确的，和与次序无关——逐对写法
// （测试里的参照）取同样的整数，两者逐位一致。截断的误差每项不到 1 / quantum，远小于布局能看出的距离。
// 候选按格子顺序连续存放（POS：x、y、r；ACC：x、y 的整数和），扫描读连续内存；最后按下标写回 FX、FY。
// 格内按 x 升序，所以每个候选段只扫 x 落在 [sx − 5k, sx + 5k] 的一段（x 差更大的一对距离也更大）。
function _forceFreeFree(st, grid) {
  const { RR, SEED, FX, FY, nf, freeRange, freeRange2, minSurface, k3, X, Y, POS, ACC, quantum } = st;
  const { cellStart, items, nbrStart, nbrCells, cellCount } = grid;
  for (let s = 0; s < nf; s++) {
    const p = items[s];
    POS[3 * s] = X[p];
    POS[3 * s + 1] = Y[p];
    POS[3 * s + 2] = RR[p];
  }
  ACC.fill(0, 0, 2 * nf);
  const TWO_PI = 2 * Math.PI;
  const inverseRange = 1 / freeRange;
  // 候选段：本格（s 之后的点），然后每个前方邻格。s 在格内往右走时，每段的窗口 [lo, hi) 也只往右移
  const LO = new Int32Array(5);
  const HI = new Int32Array(5);
  const SEG_END = new Int32Array(5);
  for (let c = 0; c < cellCount; c++) {
    const start = cellStart[c];
    const end = cellStart[c + 1];
    const mStart = nbrStart[c];
    const mEnd = nbrStart[c + 1];
    const segs = 1 + mEnd - mStart;
    LO[0] = start;
    HI[0] = start;
    SEG_END[0] = end;
    for (let m = mStart; m < mEnd; m++) {
      const d = nbrCells[m];
      LO[1 + m - mStart] = cellStart[d];
      HI[1 + m - mStart] = cellStart[d];
      SEG_END[1 + m - mStart] = cellStart[d + 1];
    }
    for (let s = start; s < end; s++) {
      const sx = POS[3 * s];
      const sy = POS[3 * s + 1];
      const sr = POS[3 * s + 2];
      const left = sx - freeRange;
      const right = sx + freeRange;
      // s 的和留在局部变量里，扫完再写回
      let fx = ACC[2 * s];
      let fy = ACC[2 * s + 1];
      for (let g = 0; g < segs; g++) {
        let lo = LO[g];
        const segEnd = SEG_END[g];
        while (lo < segEnd && POS[3 * lo] < left) lo++;
        LO[g] = lo;
        let hi = HI[g] > lo ? HI[g] : lo;
        while (hi < segEnd && POS[3 * hi] <= right) hi++;
        HI[g] = hi;
        let t = g === 0 ? (s + 1 > lo ? s + 1 : lo) : lo;
        for (; t < hi; t++) {
          const dx = sx - POS[3 * t];
          const dy = sy - POS[3 * t + 1];
          const dd = dx * dx + dy * dy;
          if (dd > freeRange2) continue;
          const dist = Math.sqrt(dd);
          const d = dist > 1 ? dist : 1;
          if (d > freeRange) continue;
          const gap = d - (sr + POS[3 * t + 2]);
          const surface = gap > minSurface ? gap : minSurface;
          const u = 1 - d * inverseRange;
          // F = (k³ / s²) × (1 − d / 5k)²；沿连线的分量 F / dist 只做一次除法
          const lift = k3 * u * u * quantum;
          // s 受 +c、t 受 −c，c 沿 s − t；重合时沿 (较小下标, 较大下标) 的 id 角度，较小下标的一方 +c
          let cx;
          let cy;
          if (dist > 0) {
            const along = lift / (surface * surface * dist);
            cx = Math.trunc(along * dx);
            cy = Math.trunc(along * dy);
          } else {
            const force = lift / (surface * surface);
            const p = items[s];
            const q = items[t];
            const lower = p < q;
            const v = lower ? SEED[p] * 2.399963 + SEED[q] * 1.618034 : SEED[q] * 2.399963 + SEED[p] * 1.618034;
            const angle = TWO_PI * (v - Math.floor(v));
            cx = Math.trunc(lower ? force * Math.cos(angle) : -force * Math.cos(angle));
            cy = Math.trunc(lower ? force * Math.sin(angle) : -force * Math.sin(angle));
          }
          fx += cx;
          fy += cy;
          ACC[2 * t] -= cx;
          ACC[2 * t + 1] -= cy;
        }
      }
      ACC[2 * s] = fx;
      ACC[2 * s + 1] = fy;
    }
  }
  for (let s = 0; s < nf; s++) {
    const p = items[s];
    FX[p] = ACC[2 * s] / quantum;
    FY[p] = ACC[2 * s + 1] / quantum;
  }
}

// 自由–自由斥力的取整单位：2 的幂，使一个粒子所有项的和（每项不超过 k³ / 最小表面距离²，
// 项数少于 nf）不超过 2^52。
function forceQuantum(k3, minSurface, nf) {
  const largest = (k3 / (minSurface * minSurface)) * Math.max(1, nf);
  if (!(largest > 0) || !Number.isFinite(largest)) return 1;
  return 2 ** Math.floor(Math.log2(2 ** 52 / largest));
}

// 单向斥力（锚点，或活跃旁观者）：外层按对方的列表顺序，只推自由粒子。
// decay 为真时力按 (1 − d / range)² 衰减（旁观者）。
function _forceOneWay(st, grid, span, list, count, OX, OY, OR, OSEED, range, decay) {
  const { X, Y, RR, SEED, FX, FY, k2 } = st;
  const { cellStart, items, cellSize } = grid;
  const range2 = range * range * (1 + 1e-9);
  const TWO_PI = 2 * Math.PI;
  for (let m = 0; m < count; m++) {
    const o = list ? list[m] : m;
    const ox = OX[o];
    const oy = OY[o];
    const or = OR[o];
    const cx = LayoutCellGrid.coord(ox, cellSize);
    const cy = LayoutCellGrid.coord(oy, cellSize);
    for (let gx = cx - span; gx <= cx + span; gx++) {
      for (let gy = cy - span; gy <= cy + span; gy++) {
        const c = grid.find(gx, gy);
        if (c < 0) continue;
        for (let s = cellStart[c], end = cellStart[c + 1]; s < end; s++) {
          const f = items[s];
          const dx = X[f] - ox;
          const dy = Y[f] - oy;
          const dd = dx * dx + dy * dy;
          if (dd > range2) continue;
          const dist = Math.sqrt(dd);
          const d = dist > 1 ? dist : 1;
          if (d > range) continue;
          const gap = d - (RR[f] + or);
          const surface = gap > 1 ? gap : 1;
          let force;
          if (decay) {
            const t = 1 - d / range;
            force = (k2 / surface) * t * t;
          } else {
            force = k2 / surface;
          }
          if (dist > 0) {
            FX[f] += force * (dx / dist);
            FY[f] += force * (dy / dist);
          } else {
            const v = SEED[f] * 2.399963 + OSEED[o] * 1.618034;
            const angle = TWO_PI * (v - Math.floor(v));
            FX[f] += force * Math.cos(angle);
            FY[f] += force * Math.sin(angle);
          }
        }
      }
    }
  }
}

// 活跃旁观者：与至少一个自由粒子相距不超过 R（≤）。返回个数，下标写入 out（按列表顺序）。
function _forceActiveBystanders(st, grid, span, out) {
  const { X, Y, EX, EY, ne, envRange } = st;
  const { cellStart, items, cellSize } = grid;
  let count = 0;
  for (let b = 0; b < ne; b++) {
    const bx = EX[b];
    const by = EY[b];
    const cx = LayoutCellGrid.coord(bx, cellSize);
    const cy = LayoutCellGrid.coord(by, cellSize);
    let hit = false;
    for (let gx = cx - span; gx <= cx + span && !hit; gx++) {
      for (let gy = cy - span; gy <= cy + span && !hit; gy++) {
        const c = grid.find(gx, gy);
        if (c < 0) continue;
        for (let s = cellStart[c], end = cellStart[c + 1]; s < end; s++) {
          const f = items[s];
          const dx = bx - X[f];
          const dy = by - Y[f];
          if (Math.sqrt(dx * dx + dy * dy) <= envRange) {
            hit = true;
            break;
          }
        }
      }
    }
    if (hit) out[count++] = b;
  }
  return count;
}

// 连线吸引：每条至少一端自由的边把自由端拉向另一端。端点坐标在 PX/PY（全部粒子）里。
function _forceAttract(st) {
  const { FX, FY, PX, PY, PR, LOCAL, FREE, edgeA, edgeB, k, attractScale } = st;
  for (let e = 0; e < edgeA.length; e++) {
    const a = edgeA[e];
    const b = edgeB[e];
    const dx = PX[b] - PX[a];
    const dy = PY[b] - PY[a];
    const dist = Math.sqrt(dx * dx + dy * dy);
    if (!(dist > 0)) continue;
    const d = dist > 1 ? dist : 1;
    const gap = d - (PR[a] + PR[b]);
    const surface = gap > 1 ? gap : 1;
    const force = ((surface * surface) / k) * attractScale;
    const ux = dx / dist;
    const uy = dy / dist;
    if (FREE[a]) {
      FX[LOCAL[a]] += force * ux;
      FY[LOCAL[a]] += force * uy;
    }
    if (FREE[b]) {
      FX[LOCAL[b]] -= force * ux;
      FY[LOCAL[b]] -= force * uy;
    }
  }
}

// 回拉（目标半径之外拉向起始中心），然后按温度移动并截短。
function _forceMove(st, temperature) {
  const { X, Y, FX, FY, PX, PY, FREE_AT, nf, c0x, c0y, targetRadius, centerGravity, maxStep } = st;
  if (centerGravity > 0) {
    for (let i = 0; i < nf; i++) {
      const dx = c0x - X[i];
      const dy = c0y - Y[i];
      const dist = Math.sqrt(dx * dx + dy * dy);
      if (dist > targetRadius) {
        const force = (dist - targetRadius) * centerGravity;
        FX[i] += (dx / dist) * force;
        FY[i] += (dy / dist) * force;
      }
    }
  }
  const limit = temperature < maxStep ? temperature : maxStep;
  for (let i = 0; i < nf; i++) {
    let mx = FX[i] * temperature;
    let my = FY[i] * temperature;
    const len = Math.sqrt(mx * mx + my * my);
    if (len > limit) {
      const scale = limit / len;
      mx *= scale;
      my *= scale;
    }
    X[i] += mx;
    Y[i] += my;
    PX[FREE_AT[i]] = X[i];
    PY[FREE_AT[i]] = Y[i];
  }
}

class PhysicsSimulator {
  // 两个重合的粒子沿由 id 决定的角度分开：2π × frac(idA × 2.399963 + idB × 1.618034)，
  // A 是受推的一方（自由–自由时为列表里靠前的一个），沿这个角度离开 B。
  static separationAngle(idA, idB) {
    const v = PhysicsSimulator._idSeed(idA) * 2.399963 + PhysicsSimulator._idSeed(idB) * 1.618034;
    return 2 * Math.PI * (v - Math.floor(v));
  }

  static _idSeed(id) {
    const v = typeof id === 'number' ? id : Number(id);
    return Number.isFinite(v) ? v : 0;
  }

  // particles：[{id, x, y, radius, role: "free" | "anchor" | "env"}]；
  // edges：端点对的平铺数组 [a0, b0, a1, b1, …]（粒子下标）；config：引擎配置（centerGravity 由调用方按范围给定）。
  // 返回 Map：自由粒子 id → {x, y}，按粒子顺序。
  static runForceDirected(particles, edges, config) {
    const cfg = { ...LAYOUT_DEFAULTS, ...(config || {}) };
    const total = particles.length;
    const LOCAL = new Int32Array(total);
    const FREE = new Uint8Array(total);
    const PX = new Float64Array(total);
    const PY = new Float64Array(total);
    const PR = new Float64Array(total);
    const freeParticles = [];
    let na = 0;
    let ne = 0;
    for (let i = 0; i < total; i++) {
      const p = particles[i];
      PX[i] = p.x;
      PY[i] = p.y;
      PR[i] = GeometryHelpers.radiusOf(p);
      if (p.role === 'free') {
        FREE[i] = 1;
        LOCAL[i] = freeParticles.length;
        freeParticles.push(p);
      } else if (p.role === 'anchor') {
        LOCAL[i] = na++;
      } else {
        LOCAL[i] = ne++;
      }
    }
    const nf = freeParticles.length;
    const result = new Map();
    if (nf === 0) return result;

    const X = new Float64Array(nf);
    const Y = new Float64Array(nf);
    const RR = new Float64Array(nf);
    const SEED = new Float64Array(nf);
    const FREE_AT = new Int32Array(nf);
    const AX = new Float64Array(na);
    const AY = new Float64Array(na);
    const AR = new Float64Array(na);
    const ASEED = new Float64Array(na);
    const EX = new Float64Array(ne);
    const EY = new Float64Array(ne);
    const ER = new Float64Array(ne);
    const ESEED = new Float64Array(ne);
    for (let i = 0; i < total; i++) {
      const j = LOCAL[i];
      const seed = PhysicsSimulator._idSeed(particles[i].id);
      if (FREE[i]) {
        X[j] = PX[i];
        Y[j] = PY[i];
        RR[j] = PR[i];
        SEED[j] = seed;
        FREE_AT[j] = i;
      } else if (particles[i].role === 'anchor') {
        AX[j] = PX[i];
        AY[j] = PY[i];
        AR[j] = PR[i];
        ASEED[j] = seed;
      } else {
        EX[j] = PX[i];
        EY[j] = PY[i];
        ER[j] = PR[i];
        ESEED[j] = seed;
      }
    }

    const avgDia = GeometryHelpers.avgDiameter(freeParticles);
    const k = avgDia * 2.5 * cfg.compactness;
    let c0x = 0;
    let c0y = 0;
    for (let i = 0; i < nf; i++) {
      c0x += X[i];
      c0y += Y[i];
    }
    c0x /= nf;
    c0y /= nf;
    let r0 = 0;
    for (let i = 0; i < nf; i++) {
      const dx = X[i] - c0x;
      const dy = Y[i] - c0y;
      const dist = Math.sqrt(dx * dx + dy * dy);
      if (dist > r0) r0 = dist;
    }

    // 边：只留至少一端自由的
    const edgeA = [];
    const edgeB = [];
    const ends = edges || [];
    for (let e = 0; e + 1 < ends.length; e += 2) {
      const a = ends[e];
      const b = ends[e + 1];
      if (!(a >= 0 && a < total && b >= 0 && b < total) || a === b) continue;
      if (!FREE[a] && !FREE[b]) continue;
      edgeA.push(a);
      edgeB.push(b);
    }

    const freeRange = 5 * k;
    const envRange = k * cfg.envRadiusFactor;
    const anchorRange = 3 * k;
    const st = {
      X, Y, RR, SEED, FX: new Float64Array(nf), FY: new Float64Array(nf), nf,
      POS: new Float64Array(3 * nf), ACC: new Float64Array(2 * nf),
      quantum: forceQuantum(k * k * k, avgDia * 0.25, nf),
      EX, EY, ne, PX, PY, PR, LOCAL, FREE, FREE_AT, edgeA, edgeB,
      k, k2: k * k, k3: k * k * k,
      minSurface: avgDia * 0.25,
      maxStep: 1.5 * k,
      freeRange,
      // 只用来提前排除：平方距离超过它的一对，精确判断也一定排除
      freeRange2: freeRange * freeRange * (1 + 1e-9),
      envRange,
      attractScale: cfg.attractScale,
      centerGravity: cfg.centerGravity,
      c0x, c0y,
      targetRadius: r0 * cfg.targetRadiusFactor,
    };
    let temperature = 0.5 * k;
    const floor = 0.001 * 0.5 * k;
    const refreshEvery = Math.max(1, Math.floor(cfg.envRefreshEvery));

    // 格子与自由–自由距离一样宽（略放大，浮点舍入不会把距离之内的一对分到 3 × 3 之外）
    const cellSize = freeRange * (1 + 1e-6);
    const gridUsable = cellSize > 0 && Number.isFinite(cellSize);
    const spanOf = (range) => Math.max(1, Math.ceil(range / cellSize));
    const grid = new LayoutCellGrid();
    const activeList = new Int32Array(ne);
    let activeCount = 0;

    for (let it = 0; it < LAYOUT_DEFAULTS.maxIterations; it++) {
      st.FX.fill(0);
      st.FY.fill(0);
      if (gridUsable) {
        grid.build(X, Y, nf, cellSize);
        if (it % refreshEvery === 0) activeCount = _forceActiveBystanders(st, grid, spanOf(envRange), activeList);
        grid.buildForwardNeighbours();
        // 自由–自由的和与次序无关（见 _forceFreeFree），格内按 x 排好，扫描可以只看 x 的窗口
        grid.sortCellsBy(X);
        _forceFreeFree(st, grid);
        _forceOneWay(st, grid, spanOf(anchorRange), null, na, AX, AY, AR, ASEED, anchorRange, false);
        _forceOneWay(st, grid, spanOf(envRange), activeList, activeCount, EX, EY, ER, ESEED, envRange, true);
      }
      _forceAttract(st);
      _forceMove(st, temperature);
      temperature *= cfg.cooling;
      if (temperature < floor) break;
    }

    for (let i = 0; i < nf; i++) result.set(freeParticles[i].id, { x: X[i], y: Y[i] });
    return result;
  }
}

// ---------------------------------------------------------------------------
// 策略。ctx.analyzer 给出可见节点（存储顺序）与邻接；策略内部按下标工作。
// ---------------------------------------------------------------------------

class BaseStrategy {
  constructor(engine) {
    this.engine = engine;
  }

  static emptyResult() {
    return { positionMap: new Map(), extraEdges: [] };
  }

  // 参与整理的节点（按下标的标记）。"full"：不是隐藏成员、不在快速记录槽位、未固定的全部节点；
  // 其他范围：目标 id 里存在且不是隐藏成员的节点。
  _arranged(ctx) {
    const a = ctx.analyzer;
    const n = a.nodes.length;
    const mask = new Uint8Array(n);
    let count = 0;
    if (ctx.scope === 'full') {
      const inSlot = new Uint8Array(n);
      for (const id of ctx.store.getQuickCaptureNodeIds()) {
        const i = a.indexOfId(id);
        if (i >= 0) inSlot[i] = 1;
      }
      for (let i = 0; i < n; i++) {
        if (inSlot[i] || a.nodes[i].pinned) continue;
        mask[i] = 1;
        count++;
      }
    } else {
      for (const id of ctx.targetIds) {
        const i = a.indexOfId(id);
        if (i < 0 || mask[i]) continue;
        mask[i] = 1;
        count++;
      }
    }
    return { mask, count };
  }

  // 传入的核心 id 里存在的可见节点（下标），去重，保持顺序。
  _coreIndices(ctx) {
    const out = [];
    const seen = new Set();
    for (const id of ctx.coreIds) {
      const i = ctx.analyzer.indexOfId(id);
      if (i < 0 || seen.has(i)) continue;
      seen.add(i);
      out.push(i);
    }
    return out;
  }

  _compactness() {
    const c = this.engine.config.compactness;
    return _layoutFinite(c) && c > 0 ? c : LAYOUT_DEFAULTS.compactness;
  }

  // 下标列表 list 的位置 (PX, PY) 整体平移，使外接框中心落在 (bounds 宽 / 2, bounds 高 / 2)。
  static centreOn(list, PX, PY, bounds) {
    if (list.length === 0) return;
    let minX = Infinity;
    let minY = Infinity;
    let maxX = -Infinity;
    let maxY = -Infinity;
    for (const i of list) {
      if (PX[i] < minX) minX = PX[i];
      if (PX[i] > maxX) maxX = PX[i];
      if (PY[i] < minY) minY = PY[i];
      if (PY[i] > maxY) maxY = PY[i];
    }
    const dx = bounds.width / 2 - (minX + maxX) / 2;
    const dy = bounds.height / 2 - (minY + maxY) / 2;
    for (const i of list) {
      PX[i] += dx;
      PY[i] += dy;
    }
  }
}

class ForceDirectedStrategy extends BaseStrategy {
  compute(ctx) {
    const a = ctx.analyzer;
    const { mask } = this._arranged(ctx);
    const anchor = new Uint8Array(a.nodes.length);
    for (const i of this._coreIndices(ctx)) anchor[i] = 1;
    // 粒子：每个可见节点，角色为锚点、自由或旁观者；边：粒子之间的非分隔连线
    const particles = new Array(a.nodes.length);
    let free = 0;
    for (let i = 0; i < a.nodes.length; i++) {
      const n = a.nodes[i];
      let role = 'env';
      if (anchor[i]) role = 'anchor';
      else if (mask[i]) {
        role = 'free';
        free++;
      }
      particles[i] = { id: n.id, x: n.x, y: n.y, radius: n.radius, role };
    }
    if (free === 0) return BaseStrategy.emptyResult();
    // "ai" 与 "quick" 的自由节点是挤在一起的几个新节点，起始半径很小，回拉会把布局拽回去
    const config = { ...this.engine.config };
    if (ctx.scope === 'ai' || ctx.scope === 'quick') config.centerGravity = 0;
    return { positionMap: PhysicsSimulator.runForceDirected(particles, a.edgeEnds, config), extraEdges: [] };
  }
}

class RadialStrategy extends BaseStrategy {
  compute(ctx) {
    const a = ctx.analyzer;
    const { nodes } = a;
    const n = nodes.length;
    if (n === 0) return BaseStrategy.emptyResult();
    const { mask, count } = this._arranged(ctx);
    if (count === 0) return BaseStrategy.emptyResult();

    // 中心：第一个目标 id 的节点；否则核心 id 中等级最小的核心节点（并列取先出现的）
    let centre = ctx.targetIds.length > 0 ? a.indexOfId(ctx.targetIds[0]) : -1;
    if (centre < 0) {
      for (const i of this._coreIndices(ctx)) {
        const level = nodes[i].coreLevel;
        if (level > 0 && (centre < 0 || level < nodes[centre].coreLevel)) centre = i;
      }
    }
    let cx = 0;
    let cy = 0;
    if (centre >= 0) {
      cx = nodes[centre].x;
      cy = nodes[centre].y;
    } else {
      for (let i = 0; i < n; i++) {
        if (!mask[i]) continue;
        cx += nodes[i].x;
        cy += nodes[i].y;
      }
      cx /= count;
      cy /= count;
    }

    // 层：从中心广度优先（广度优先的顺序里层号不减）；搜不到的节点按存储顺序合成最外一层
    // （没有中心时为第 1 层）。seq 按层排好全部节点。
    const seq = new Int32Array(n);
    const layerOf = new Int32Array(n).fill(-1);
    let len = 0;
    let outer = 1;
    if (centre >= 0) {
      const { order, depth } = a.bfs([centre]);
      for (const i of order) {
        seq[len++] = i;
        layerOf[i] = depth[i];
      }
      outer = depth[order[order.length - 1]] + 1;
    }
    for (let i = 0; i < n; i++) {
      if (layerOf[i] >= 0) continue;
      seq[len++] = i;
      layerOf[i] = outer;
    }

    const positionMap = new Map();
    if (centre >= 0 && mask[centre]) positionMap.set(nodes[centre].id, { x: nodes[centre].x, y: nodes[centre].y });

    const avgDia = GeometryHelpers.avgDiameter(nodes);
    const c = this._compactness();
    const base = Math.max(120, 2.0 * avgDia * c);
    const step = Math.max(100, 2.5 * avgDia * c);
    const { parent } = a.bfs(a.parentRoots(ctx.coreIds));
    const angle = new Float64Array(n);
    const placed = new Uint8Array(n);
    // 分组的工作区：组键是父节点下标，没有父节点的键为 n
    const members = new Int32Array(n);
    const grouped = new Int32Array(n);
    const stamp = new Int32Array(n + 1).fill(-1);
    const groupOfKey = new Int32Array(n + 1);
    const groupKey = new Int32Array(n + 1);
    const groupSize = new Int32Array(n + 1);
    const groupFill = new Int32Array(n + 1);

    for (let h = 0; h < len;) {
      const d = layerOf[seq[h]];
      let e = h;
      let m = 0;
      for (; e < len && layerOf[seq[e]] === d; e++) if (mask[seq[e]]) members[m++] = seq[e];
      h = e;
      if (d === 0 || m === 0) continue;
      const radius = base + d * step;
      // 按父节点分组（没有父节点的归一组），组按首次出现的顺序，组内保持层内顺序
      let groups = 0;
      for (let j = 0; j < m; j++) {
        const key = parent[members[j]] >= 0 ? parent[members[j]] : n;
        if (stamp[key] !== d) {
          stamp[key] = d;
          groupOfKey[key] = groups;
          groupKey[groups] = key;
          groupSize[groups++] = 0;
        }
        groupSize[groupOfKey[key]]++;
      }
      for (let g = 0, acc = 0; g < groups; g++) {
        groupFill[g] = acc;
        acc += groupSize[g];
      }
      for (let j = 0; j < m; j++) {
        const key = parent[members[j]] >= 0 ? parent[members[j]] : n;
        grouped[groupFill[groupOfKey[key]]++] = members[j];
      }
      // 从角度 0 起，每组占 2π × 组大小 / 本层个数 的扇区；一个节点得到两次角度时以后一次为准
      let start = 0;
      for (let g = 0, first = 0; g < groups; g++) {
        const size = groupSize[g];
        const p = groupKey[g];
        const sector = (2 * Math.PI * size) / m;
        if (p < n && layerOf[p] === d) {
          // 父节点在同一层：它居扇区正中，子节点在两侧排开。子节点为奇数个时正中那个
          // 会与父节点重合，父节点便让到它旁边半个间隔处
          const middle = start + sector / 2;
          angle[p] = size % 2 === 1 ? middle + sector / size / 2 : middle;
          placed[p] = 1;
          for (let k = 0; k < size; k++) angle[grouped[first + k]] = middle + ((k - (size - 1) / 2) * sector) / size;
        } else {
          for (let k = 0; k < size; k++) angle[grouped[first + k]] = start + ((k + 0.5) * sector) / size;
        }
        for (let k = 0; k < size; k++) placed[grouped[first + k]] = 1;
        first += size;
        start += sector;
      }
      for (let j = 0; j < m; j++) {
        const i = members[j];
        if (placed[i]) positionMap.set(nodes[i].id, { x: cx + radius * Math.cos(angle[i]), y: cy + radius * Math.sin(angle[i]) });
      }
    }
    return { positionMap, extraEdges: [] };
  }
}

class TreeStrategy extends BaseStrategy {
  compute(ctx) {
    const a = ctx.analyzer;
    const { nodes } = a;
    const n = nodes.length;
    if (n === 0) return BaseStrategy.emptyResult();
    const { mask, count } = this._arranged(ctx);
    if (count === 0) return BaseStrategy.emptyResult();
    const direction = TREE_DIRECTIONS.includes(ctx.params.direction) ? ctx.params.direction : 'LR';

    // 根：候选为核心 id（有的话），否则参与整理的节点；得分 = 强度 × 1000 + 非分隔连线数，
    // 强度 = 4 − 核心等级（非核心为 0）；最高者胜，并列取先出现的
    let candidates = this._coreIndices(ctx);
    if (candidates.length === 0) {
      candidates = [];
      for (let i = 0; i < n; i++) if (mask[i]) candidates.push(i);
    }
    let root = -1;
    let best = -Infinity;
    for (const i of candidates) {
      const strength = nodes[i].coreLevel > 0 ? 4 - nodes[i].coreLevel : 0;
      const score = strength * 1000 + a.weightAt(i);
      if (score > best) {
        best = score;
        root = i;
      }
    }

    // 森林：先是根的生成树，再按存储顺序为每个尚未入树的参与节点各建一棵
    const forest = a.newForest();
    const trees = [a.spanningTree(forest, root)];
    for (let i = 0; i < n; i++) if (mask[i] && forest.parent[i] === -2) trees.push(a.spanningTree(forest, i));

    const avgDia = GeometryHelpers.avgDiameter(nodes);
    const c = this._compactness();
    const levelGap = Math.max(120, 2.5 * avgDia * c);
    const siblingGap = Math.max(80, 2.0 * avgDia * c);
    const depthIsX = direction === 'LR' || direction === 'RL';
    // "RL" 与 "BT" 是 "LR" 与 "TB" 的镜像：整片森林沿深度轴翻转，树与树不会互相压住
    const sign = direction === 'RL' || direction === 'BT' ? -1 : 1;

    const spread = new Float64Array(n);
    const cursor = new Int32Array(n);
    const PX = new Float64Array(n);
    const PY = new Float64Array(n);
    const extraEdges = [];
    let offset = 0;
    trees.forEach((tree, t) => {
      TreeStrategy._spread(forest, tree.root, siblingGap, spread, cursor);
      if (t > 0) offset += TREE_STITCH_GAP;
      for (let h = tree.from; h < tree.to; h++) {
        const i = forest.order[h];
        const along = sign * (forest.depth[i] * levelGap + offset);
        PX[i] = depthIsX ? along : spread[i];
        PY[i] = depthIsX ? spread[i] : along;
      }
      offset += (tree.deepest + 1) * levelGap + (t > 0 ? TREE_STITCH_GAP : 0);
      for (const edge of GraphAnalyzer.extraEdgesOf(forest, tree, nodes)) extraEdges.push(edge);
    });

    // 外接框取全部放下的节点（参与与否），中心对到 (bounds 宽 / 2, bounds 高 / 2)
    const placed = forest.order.subarray(0, forest.size);
    BaseStrategy.centreOn(placed, PX, PY, ctx.bounds);
    const positionMap = new Map();
    for (const i of placed) if (mask[i]) positionMap.set(nodes[i].id, { x: PX[i], y: PY[i] });
    return { positionMap, extraEdges };
  }

  // 深度优先（子节点按发现顺序）：叶子依次取 0, g, 2g, …（每棵树各自计数）；
  // 内部节点在首末子节点正中。不用递归，深树也不会爆栈。
  static _spread(forest, root, gap, spread, cursor) {
    const { order, childStart, childEnd } = forest;
    let leaves = 0;
    const stack = [root];
    cursor[root] = childStart[root];
    while (stack.length > 0) {
      const u = stack[stack.length - 1];
      if (cursor[u] < childEnd[u]) {
        const v = order[cursor[u]++];
        cursor[v] = childStart[v];
        stack.push(v);
        continue;
      }
      stack.pop();
      if (childStart[u] === childEnd[u]) spread[u] = leaves++ * gap;
      else spread[u] = (spread[order[childStart[u]]] + spread[order[childEnd[u] - 1]]) / 2;
    }
  }
}

class GridStrategy extends BaseStrategy {
  compute(ctx) {
    const a = ctx.analyzer;
    const { mask, count } = this._arranged(ctx);
    if (count === 0) return BaseStrategy.emptyResult();
    const members = [];
    for (let i = 0; i < a.nodes.length; i++) if (mask[i]) members.push(i);
    const nodes = a.nodes;
    let groups;
    if (ctx.params.groupBy === 'coreLevel') {
      const byLevel = new Map();
      for (const i of members) {
        const level = nodes[i].coreLevel > 0 ? nodes[i].coreLevel : 0;
        if (!byLevel.has(level)) byLevel.set(level, []);
        byLevel.get(level).push(i);
      }
      groups = Array.from(byLevel.keys()).sort((x, y) => x - y).map((l) => byLevel.get(l));
    } else if (ctx.params.groupBy === 'color') {
      const byColor = new Map();
      for (const i of members) {
        const color = nodes[i].color;
        if (!byColor.has(color)) byColor.set(color, []);
        byColor.get(color).push(i);
      }
      groups = Array.from(byColor.values());
    } else {
      groups = [members];
    }

    const gap = 40 * this._compactness();
    const PX = new Float64Array(nodes.length);
    const PY = new Float64Array(nodes.length);
    const placed = [];
    let x = 0;
    let y = 0;
    let rowHeight = 0;
    let inRow = 0;
    for (const group of groups) {
      const sorted = group.slice().sort((p, q) => nodes[p].y - nodes[q].y);
      for (const i of sorted) {
        if (inRow === GRID_PER_ROW) {
          x = 0;
          y += rowHeight + gap;
          rowHeight = 0;
          inRow = 0;
        }
        const dia = GeometryHelpers.radiusOf(nodes[i]) * 2;
        PX[i] = x;
        PY[i] = y;
        placed.push(i);
        x += dia + gap;
        if (dia > rowHeight) rowHeight = dia;
        inRow++;
      }
      x = 0;
      y += rowHeight + GRID_GROUP_GAP;
      rowHeight = 0;
      inRow = 0;
    }
    BaseStrategy.centreOn(placed, PX, PY, ctx.bounds);
    const positionMap = new Map();
    for (const i of placed) positionMap.set(nodes[i].id, { x: PX[i], y: PY[i] });
    return { positionMap, extraEdges: [] };
  }
}

// ---------------------------------------------------------------------------
// 外观：布局入口与行列几何
// ---------------------------------------------------------------------------

class LayoutEngine {
  constructor(deps = {}) {
    const d = deps && typeof deps === 'object' ? deps : {};
    this.graphStore = d.graphStore || null;
    this.config = { ...LAYOUT_DEFAULTS };
    this.setConfig(d.config);
    this.strategies = {
      force: new ForceDirectedStrategy(this),
      radial: new RadialStrategy(this),
      tree: new TreeStrategy(this),
      grid: new GridStrategy(this),
    };
  }

  // 合并配置；缺失或无效的值取默认。迭代次数固定为 16。
  setConfig(config) {
    const c = config && typeof config === 'object' ? config : {};
    const positive = (v) => _layoutFinite(v) && v > 0;
    const nonNegative = (v) => _layoutFinite(v) && v >= 0;
    const rules = {
      compactness: positive,
      cooling: positive,
      attractScale: nonNegative,
      envRadiusFactor: positive,
      envRefreshEvery: (v) => _layoutFinite(v) && v >= 1,
      centerGravity: nonNegative,
      targetRadiusFactor: nonNegative,
    };
    for (const key of Object.keys(rules)) {
      if (!(key in c)) continue;
      this.config[key] = rules[key](c[key]) ? c[key] : LAYOUT_DEFAULTS[key];
    }
    this.config.maxIterations = LAYOUT_DEFAULTS.maxIterations;
  }

  // 计算一次布局：{positionMap: Map id → {x, y}, extraEdges: [{from, to}]}；空表表示没有要动的。
  arrange(scope, targetIds, coreIds, bounds, mode, params) {
    const store = this.graphStore;
    if (!store) return BaseStrategy.emptyResult();
    const b = bounds && typeof bounds === 'object' ? bounds : {};
    const ctx = {
      store,
      analyzer: new GraphAnalyzer(store),
      scope,
      targetIds: Array.isArray(targetIds) ? targetIds : [],
      coreIds: Array.isArray(coreIds) ? coreIds : [],
      bounds: {
        width: _layoutFinite(b.width) ? b.width : LAYOUT_DEFAULT_BOUNDS.width,
        height: _layoutFinite(b.height) ? b.height : LAYOUT_DEFAULT_BOUNDS.height,
      },
      params: params && typeof params === 'object' ? params : {},
    };
    const strategy = this.strategies[LAYOUT_MODES.includes(mode) ? mode : 'force'];
    return strategy.compute(ctx);
  }

  // 行列几何：存在的、不是核心也不是隐藏成员的节点，去重后按给定顺序。
  _lineNodes(ids) {
    const out = [];
    const seen = new Set();
    const store = this.graphStore;
    if (!store) return out;
    for (const id of Array.isArray(ids) ? ids : []) {
      if (seen.has(id)) continue;
      seen.add(id);
      const n = store.getNode(id);
      if (n && !(n.coreLevel > 0) && !_layoutHidden(n)) out.push(n);
    }
    return out;
  }

  static _option(value, fallback) {
    return _layoutFinite(value) && value !== 0 ? value : fallback;
  }

  // 列：按 x 排序后每 maxPerColumn 个切成一列；列的 x 取中位数且离前一列至少 paddingX；
  // 列内按 y 排序，以列的 y 中位数为中心按 spacingY 排开。
  arrangeToColumns(ids, options = {}) {
    const o = options && typeof options === 'object' ? options : {};
    return this._arrangeLines(ids, {
      spacing: LayoutEngine._option(o.spacingY, 80),
      maxPer: Math.max(1, Math.floor(LayoutEngine._option(o.maxPerColumn, 8))),
      padding: LayoutEngine._option(o.paddingX, 150),
      across: 'x',
      along: 'y',
    });
  }

  arrangeToRows(ids, options = {}) {
    const o = options && typeof options === 'object' ? options : {};
    return this._arrangeLines(ids, {
      spacing: LayoutEngine._option(o.spacingX, 80),
      maxPer: Math.max(1, Math.floor(LayoutEngine._option(o.maxPerRow, 8))),
      padding: LayoutEngine._option(o.paddingY, 150),
      across: 'y',
      along: 'x',
    });
  }

  _arrangeLines(ids, { spacing, maxPer, padding, across, along }) {
    const out = new Map();
    const nodes = this._lineNodes(ids);
    if (nodes.length < 2) return out;
    const sorted = nodes.slice().sort((a, b) => a[across] - b[across]);
    let previous = null;
    for (let start = 0; start < sorted.length; start += maxPer) {
      const line = sorted.slice(start, start + maxPer);
      let at = GeometryHelpers.median(line.map((n) => n[across]));
      if (previous !== null && at < previous + padding) at = previous + padding;
      previous = at;
      const byAlong = line.slice().sort((a, b) => a[along] - b[along]);
      const middle = GeometryHelpers.median(byAlong.map((n) => n[along]));
      const first = middle - ((byAlong.length - 1) * spacing) / 2;
      byAlong.forEach((n, i) => {
        const p = across === 'x' ? { x: at, y: first + i * spacing } : { x: first + i * spacing, y: at };
        out.set(n.id, p);
      });
    }
    return out;
  }

  alignToColumnX(ids) {
    return this._alignLine(ids, 'x');
  }

  alignToRowY(ids) {
    return this._alignLine(ids, 'y');
  }

  _alignLine(ids, axis) {
    const out = new Map();
    const nodes = this._lineNodes(ids);
    if (nodes.length < 2) return out;
    const at = GeometryHelpers.median(nodes.map((n) => n[axis]));
    for (const n of nodes) out.set(n.id, axis === 'x' ? { x: at, y: n.y } : { x: n.x, y: at });
    return out;
  }

  static getNodesInSameColumns(store, ids, tolerance = 1) {
    return LayoutEngine._nodesInSameLine(store, ids, tolerance, 'x');
  }

  static getNodesInSameRows(store, ids, tolerance = 1) {
    return LayoutEngine._nodesInSameLine(store, ids, tolerance, 'y');
  }

  // 取给定节点坐标的取整值；结果是取整坐标与其中某个相差不超过 tolerance 的全部可见节点，按存储顺序。
  static _nodesInSameLine(store, ids, tolerance, axis) {
    if (!store) return [];
    const tol = _layoutFinite(tolerance) && tolerance >= 0 ? tolerance : 1;
    const seeds = [];
    for (const id of Array.isArray(ids) ? ids : []) {
      const n = store.getNode(id);
      if (n) seeds.push(Math.round(n[axis]));
    }
    if (seeds.length === 0) return [];
    const sorted = Float64Array.from(seeds).sort();
    const out = [];
    for (const n of store.nodes) {
      if (_layoutHidden(n)) continue;
      const v = Math.round(n[axis]);
      // 第一个 ≥ v − tol 的种子
      let lo = 0;
      let hi = sorted.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (sorted[mid] < v - tol) lo = mid + 1;
        else hi = mid;
      }
      if (lo < sorted.length && sorted[lo] <= v + tol) out.push(n.id);
    }
    return out;
  }
}

// ===========================================================================
// 整理命令：控制器（AppController）的方法，把布局结果作为一个撤销步骤、一条日志批次落到图上。
// 装到控制器上：installArrangeCommands(AppController.prototype)。
// 用到控制器的：graphStore、historyManager、moveTargetManager、layoutEngine、viewState、
// ui（notify、confirm；没有界面时跳过）、renderer（画布尺寸）、snapshot()、requestRender()、
// _pushStateSnapshot()（把状态快照推给界面）、_doAutoSave()（经保存链立即整份保存；没有时用 _persistNow()）、
// selectNodes(ids)。
// 写：_layoutExtraEdgeKeys（上次布局的额外边，连线键的 Set，渲染时画成虚线）。
// ===========================================================================

const ARRANGE_TEXT = Object.freeze({
  noNodes: '无节点可整理',
  confirmNoCore: '当前无核心节点，是否继续整理？',
  confirmOk: '继续',
  nothing: '没有可整理的节点',
  tooFew: '至少选择 2 个非核心节点',
  nothingArrange: '没有可整理的节点（核心节点不参与）',
  nothingAlign: '没有可对齐的节点（核心节点不参与）',
  noSelection: '当前没有选中项',
  noColumn: '未找到同列节点',
  noRow: '未找到同行节点',
});

const _arrangeDone = (prefix, count) => `${prefix}${count} 个节点`;

const ArrangeCommands = {
  // scope："full" | "selected" | "ai" | "quick"；options.silent：不确认、不报完成（空结果照报）；
  // options.history === false：不另推撤销快照；options.save === false：不立即整份保存。
  // 返回 {ok: true, moved} 或 {ok: false, reason}；保存完成后才兑现。
  async autoArrange(scope, targetIds, options) {
    const silent = Boolean(options && options.silent);
    const store = this.graphStore;
    if (store.nodes.length === 0) {
      if (!silent) this._arrangeNotify(ARRANGE_TEXT.noNodes);
      return { ok: false, reason: 'no-nodes' };
    }

    // 锚点：核心、占快速记录槽位或固定的可见节点；固定：槽位或固定
    const slots = store.getQuickCaptureNodeIds();
    const anchors = [];
    const fixed = new Set();
    for (const n of store.nodes) {
      if (_layoutHidden(n)) continue;
      const inSlot = slots.has(n.id);
      if (inSlot || n.pinned) fixed.add(n.id);
      if (n.coreLevel > 0 || inSlot || n.pinned) anchors.push(n.id);
    }
    const targets = [];
    for (const id of Array.isArray(targetIds) ? targetIds : []) {
      const n = store.getNode(id);
      if (n && !_layoutHidden(n) && !fixed.has(id)) targets.push(id);
    }

    if (anchors.length === 0 && !silent && this.ui && typeof this.ui.confirm === 'function') {
      const go = await this.ui.confirm({ body: ARRANGE_TEXT.confirmNoCore, okText: ARRANGE_TEXT.confirmOk });
      if (!go) return { ok: false, reason: 'cancelled' };
    }

    const view = this.viewState;
    this.layoutEngine.setConfig({
      compactness: view ? view.layoutCompactness : LAYOUT_DEFAULTS.compactness,
      attractScale: view ? view.layoutAttractScale : LAYOUT_DEFAULTS.attractScale,
    });
    const result = this.layoutEngine.arrange(scope, targets, anchors, this._arrangeBounds(), view ? view.layoutMode : 'force');
    if (!result || result.positionMap.size === 0) {
      this._arrangeNotify(ARRANGE_TEXT.nothing);
      return { ok: false, reason: 'nothing-to-arrange' };
    }

    this._layoutExtraEdgeKeys = new Set(result.extraEdges.map((e) => connectionKeyOf(e.from, e.to)));
    // history: false: the caller's own undo step already covers the move (a quick capture, an agent round)
    const moved = this._applyArrangedPositions(result.positionMap, !(options && options.history === false));
    // save: false: the caller is inside its own store batch, whose end saves as any change does (an agent round)
    const saved = options && options.save === false ? this._arrangeShown() : this._arrangeFinish();
    if (!silent) this._arrangeNotify(_arrangeDone('整理完成，移动了 ', moved));
    await saved;
    return { ok: true, moved };
  },

  arrangeSelectedToColumns() {
    return this._arrangeSelectedLines((ids, view) => this.layoutEngine.arrangeToColumns(ids, {
      spacingY: view && view.columnSpacing,
      maxPerColumn: view && view.columnMaxPerColumn,
      paddingX: 150,
    }), ARRANGE_TEXT.nothingArrange, '列整理完成，移动了 ');
  },

  alignSelectedToColumn() {
    return this._arrangeSelectedLines((ids) => this.layoutEngine.alignToColumnX(ids),
      ARRANGE_TEXT.nothingAlign, '列对齐完成，移动了 ');
  },

  arrangeSelectedToRows() {
    return this._arrangeSelectedLines((ids, view) => this.layoutEngine.arrangeToRows(ids, {
      spacingX: view && view.rowSpacing,
      maxPerRow: view && view.rowMaxPerRow,
      paddingY: 150,
    }), ARRANGE_TEXT.nothingArrange, '行整理完成，移动了 ');
  },

  alignSelectedToRow() {
    return this._arrangeSelectedLines((ids) => this.layoutEngine.alignToRowY(ids),
      ARRANGE_TEXT.nothingAlign, '行对齐完成，移动了 ');
  },

  selectColumn() {
    return this._selectSameLine('x');
  },

  selectRow() {
    return this._selectSameLine('y');
  },

  // ----- 内部

  _arrangeSelectedIds() {
    const view = this.viewState;
    const selected = view && view.selectedNodeIds ? Array.from(view.selectedNodeIds) : [];
    return selected;
  },

  // 选中的、存在且未固定的节点 id。
  _arrangeMovableSelection() {
    const out = [];
    for (const id of this._arrangeSelectedIds()) {
      const n = this.graphStore.getNode(id);
      if (n && !n.pinned) out.push(id);
    }
    return out;
  },

  async _arrangeSelectedLines(compute, emptyText, donePrefix) {
    const ids = this._arrangeMovableSelection();
    if (ids.length < 2) {
      this._arrangeNotify(ARRANGE_TEXT.tooFew);
      return { ok: false, reason: 'too-few' };
    }
    const map = compute(ids, this.viewState);
    if (map.size === 0) {
      this._arrangeNotify(emptyText);
      return { ok: false, reason: 'nothing-to-arrange' };
    }
    const moved = this._applyArrangedPositions(map);
    const saved = this._arrangeFinish();
    this._arrangeNotify(_arrangeDone(donePrefix, moved));
    await saved;
    return { ok: true, moved };
  },

  _selectSameLine(axis) {
    if (this._arrangeSelectedIds().length === 0) {
      this._arrangeNotify(ARRANGE_TEXT.noSelection);
      return { ok: false, reason: 'no-selection' };
    }
    const seeds = this._arrangeMovableSelection();
    const ids = axis === 'x'
      ? LayoutEngine.getNodesInSameColumns(this.graphStore, seeds, 1)
      : LayoutEngine.getNodesInSameRows(this.graphStore, seeds, 1);
    if (ids.length === 0) {
      this._arrangeNotify(axis === 'x' ? ARRANGE_TEXT.noColumn : ARRANGE_TEXT.noRow);
      return { ok: false, reason: 'not-found' };
    }
    this.selectNodes(ids);
    this._arrangeNotify(`已选中 ${ids.length} 个节点${axis === 'x' ? '（列）' : '（行）'}`);
    return { ok: true, count: ids.length };
  },

  // 一个撤销步骤、一个批次：改位置、记 updateNode、移动指向它的移动目标。返回移动的节点数。
  _applyArrangedPositions(positionMap, withHistory = true) {
    const store = this.graphStore;
    if (withHistory) this.historyManager.push(this.snapshot());
    let moved = 0;
    store.beginBatch();
    try {
      for (const [id, p] of positionMap) {
        const node = store.getNode(id);
        if (!node || !_layoutFinite(p.x) || !_layoutFinite(p.y)) continue;
        node.x = p.x;
        node.y = p.y;
        store.recordUpdate({ type: 'updateNode', id: node.id, x: p.x, y: p.y });
        if (this.moveTargetManager) this.moveTargetManager.updateTargetPosition(node.id, p.x, p.y);
        moved++;
      }
    } finally {
      store.endBatch();
    }
    return moved;
  },

  // 只刷新界面状态、请求一帧（不另存）。
  _arrangeShown() {
    this._pushStateSnapshot();
    this.requestRender();
    return Promise.resolve();
  },

  // 刷新界面状态、请求一帧、立即保存（经控制器的保存链，同一时刻只有一次整份保存）；返回保存的 Promise（失败已由保存自己报告，这里只记日志）。
  _arrangeFinish() {
    this._pushStateSnapshot();
    this.requestRender();
    return Promise.resolve()
      .then(() => (typeof this._doAutoSave === 'function' ? this._doAutoSave() : this._persistNow()))
      .catch((err) => _coreLog('error', '整理后保存失败:', err));
  },

  _arrangeNotify(text) {
    if (this.ui && typeof this.ui.notify === 'function') this.ui.notify(text);
  },

  // 布局用的画布像素尺寸；拿不到时交给引擎的默认值。
  _arrangeBounds() {
    const canvas = this.renderer && this.renderer.canvas;
    if (canvas && canvas.width > 0 && canvas.height > 0) return { width: canvas.width, height: canvas.height };
    return undefined;
  },
};

// 把整理命令装到控制器的原型上（已有同名方法时不覆盖，控制器可以自己改写其中某个）。
function installArrangeCommands(proto) {
  for (const key of Object.keys(ArrangeCommands)) {
    if (!Object.prototype.hasOwnProperty.call(proto, key)) proto[key] = ArrangeCommands[key];
  }
  return proto;
}

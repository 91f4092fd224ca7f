// 蓝图：本地蓝图库（BlueprintStore）、子图与蓝图之间的转换（BlueprintSerializer、
// ThumbnailGenerator、BlueprintMerger），以及控制器上的蓝图方法（本地库与云端私有蓝图）。
// 库只有桌面文件模式才有；界面只经控制器的蓝图方法进库，从不直接碰库、打包命令或云端客户端。

const BLUEPRINT_FORMAT_VERSION = 1;
const BLUEPRINT_MANIFEST_NAME = 'manifest.json';
// 云端私有蓝图的总开关。每次调用时才读，所以测试与以后的开关能改它；关着时云端方法照样可用。
let CLOUD_BLUEPRINT_ENABLED = false;

const BLUEPRINT_DEFAULT_NAME = '未命名蓝图';
const BLUEPRINT_DEFAULT_RADIUS = 40;

const _bpIsObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const _bpFinite = (v) => typeof v === 'number' && Number.isFinite(v);
const _bpPresent = (v) => v !== undefined && v !== null;
const _bpClone = (v) => (v !== null && typeof v === 'object' ? JSON.parse(JSON.stringify(v)) : v);
const _bpRadius = (n) => (_bpFinite(n.radius) ? n.radius : BLUEPRINT_DEFAULT_RADIUS);
// 节点（外扩半径）的外接框
function _bpBox(nodes) {
  let minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
  for (const n of nodes) {
    const r = _bpRadius(n);
    minX = Math.min(minX, n.x - r);
    maxX = Math.max(maxX, n.x + r);
    minY = Math.min(minY, n.y - r);
    maxY = Math.max(maxY, n.y + r);
  }
  return { minX, maxX, minY, maxY };
}
// 两个 JSON 值是否相同，对象的键序不计（读回来的文件与内存里的对象键序可以不同）
function _bpSameJson(a, b) {
  const canon = (v) => (Array.isArray(v) ? v.map(canon)
    : _bpIsObj(v) ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, canon(v[k])])) : v);
  return JSON.stringify(canon(a)) === JSON.stringify(canon(b));
}
// 库里的文件名都由 id 拼成：只收后端也认的 id（字母、数字、"_"、"-"，至多 64 个），别的 id 一律当不存在
const _bpIdOk = (id) => typeof id === 'string' && /^[A-Za-z0-9_-]{1,64}$/.test(id);

// ---------------------------------------------------------------------------
// 本地蓝图库："blueprints" 文件夹里每个蓝图一份数据文件，外加一份索引 manifest.json
// ---------------------------------------------------------------------------

// 索引的形状（readStoreDocument 的 shape）：{blueprints: [带 id 的条目]}，别的条目不收。
function _bpManifestShape(v) {
  const empty = () => ({ version: BLUEPRINT_FORMAT_VERSION, blueprints: [] });
  if (v === undefined) return { value: empty(), lost: false };
  if (!_bpIsObj(v) || !Array.isArray(v.blueprints)) return { value: empty(), lost: true };
  const blueprints = v.blueprints.filter((e) => _bpIsObj(e) && typeof e.id === 'string' && e.id !== '');
  return { value: { ...v, blueprints }, lost: blueprints.length !== v.blueprints.length };
}

// 条目放进索引：同 id 的（重建时按数据文件补上的）就地换掉，否则加在最后。
function _bpPutEntry(list, entry) {
  const i = list.findIndex((e) => _bpIsObj(e) && e.id === entry.id);
  if (i >= 0) list[i] = entry;
  else list.push(entry);
}

// 一份完好的蓝图文档（read 的结果）的索引条目，取它的 meta；names 是库文件夹里的文件名。
function _bpEntryFrom(id, doc, names, source) {
  const meta = _bpIsObj(doc.meta) ? doc.meta : {};
  const now = Date.now();
  return {
    id,
    name: typeof meta.name === 'string' && meta.name !== '' ? meta.name : BLUEPRINT_DEFAULT_NAME,
    description: typeof meta.description === 'string' ? meta.description : '',
    tags: Array.isArray(meta.tags) ? meta.tags.slice() : [],
    nodeCount: doc.graph.nodes.length,
    connectionCount: Array.isArray(doc.graph.connections) ? doc.graph.connections.length : 0,
    createdAt: _bpFinite(meta.createdAt) ? meta.createdAt : now,
    updatedAt: _bpFinite(meta.updatedAt) ? meta.updatedAt : now,
    thumbFile: names.has(`${id}.webp`) ? `${id}.webp` : null,
    dataFile: `${id}.json`,
    source,
  };
}

class BlueprintStore {
  constructor(storageManager) {
    this.storageManager = storageManager || null;
    this._dirPromise = null;
    // 索引的每次改写都排进这一条队列（读、改、写一气呵成），后台写缩略图因此冲不掉改名或云端关联
    this._indexQueue = Promise.resolve();
  }

  get isAvailable() {
    return Boolean(this.storageManager && this.storageManager.isFileMode);
  }

  // "bp_" + 毫秒 + "_" + 随机数三十六进制小数点后的前六位
  static newId() {
    const r = Math.random().toString(36);
    const dot = r.indexOf('.');
    return `bp_${Date.now()}_${dot >= 0 ? r.slice(dot + 1, dot + 7) : ''}`;
  }

  static draftName(id) {
    return `${id}.draft.json`;
  }

  // ----- 文件

  // 文件夹只解析一次；失败时清掉缓存，下次再试
  _dir() {
    if (!this._dirPromise) {
      const p = FileBackend._invoke('zq_blueprint_dir', {});
      this._dirPromise = p;
      p.catch(() => {
        if (this._dirPromise === p) this._dirPromise = null;
      });
    }
    return this._dirPromise;
  }

  async _path(name) {
    return `${String(await this._dir()).replace(/[/\\]+$/, '')}/${name}`;
  }

  async _readText(name) {
    return FileBackend._invoke('zq_read_text', { root: await this._dir(), name });
  }

  // 没有、null 或空文本为 null；解析错误（嵌套过深也算）抛给调用方
  async _readJson(name) {
    const text = await this._readText(name);
    if (text === null || text === undefined || text === '') return null;
    return parseOutsideJson(text);
  }

  async _writeJson(name, value) {
    await FileBackend._invoke('zq_write_atomic', { root: await this._dir(), name, content: JSON.stringify(value) });
  }

  async _names() {
    try {
      const names = await FileBackend._invoke('zq_list_dir', { root: await this._dir() });
      return Array.isArray(names) ? names : [];
    } catch (_) {
      return [];
    }
  }

  async _remove(name, warning) {
    try {
      await FileBackend._invoke('zq_remove_file', { root: await this._dir(), name });
    } catch (err) {
      Logger.warn(warning, err);
    }
  }

  // fn 排进索引队列，答它的结果
  _inIndexQueue(fn) {
    const run = this._indexQueue.then(fn);
    this._indexQueue = run.catch(() => {});
    return run;
  }

  // 在索引队列里重读索引、交给 change 改，再写回；change 答 false 时不写。答 change 的结果
  _updateIndex(change) {
    return this._inIndexQueue(async () => {
      const { manifest, changed } = await this._loadIndex();
      const result = change(manifest.blueprints);
      if (result !== false || changed) await this._writeJson(BLUEPRINT_MANIFEST_NAME, manifest);
      return result;
    });
  }

  // 读索引（在索引队列里）。读坏了的索引先原样另存、告诉用户（DamagedStores），没有索引而文件夹里有蓝图
  // 文件时也一样：再按文件夹里完好的 "<id>.json" 的 meta 补上索引里没有的蓝图，写回。库第一次用到时
  // （控制器在启动时就用一次）还去掉数据文件已不在的条目，并告诉用户。答 {manifest, changed}：changed 为真时
  // 索引要写回（由调用方写）。
  async _loadIndex() {
    const first = !this._checked;
    this._checked = true;
    const root = await this._dir();
    const got = await DamagedStores.readFile(root, BLUEPRINT_MANIFEST_NAME);
    const r = readStoreDocument(got ? got.text : null, _bpManifestShape);
    const problem = r.problem || (got && got.lenient ? '夹着不是 UTF-8 的字节' : null);
    const manifest = r.value;
    if (got && !problem && !first) return { manifest, changed: false };
    const names = await this._names();
    const present = new Set(names);
    let changed = false;
    if (problem) {
      await DamagedStores.keepFile({ label: '蓝图库索引', root, name: BLUEPRINT_MANIFEST_NAME, shown: 'blueprints/', problem });
      changed = true;
    }
    if (first) {
      const gone = manifest.blueprints.filter((e) => !present.has(`${e.id}.json`));
      if (gone.length > 0) {
        manifest.blueprints = manifest.blueprints.filter((e) => present.has(`${e.id}.json`));
        changed = true;
        const shown = gone.slice(0, 3).map((e) => `「${typeof e.name === 'string' && e.name !== '' ? e.name : e.id}」`).join('');
        DamagedStores.report(`蓝图库里有 ${gone.length} 个蓝图的数据文件已不在（${shown}${gone.length > 3 ? '等' : ''}），已从库中去掉`);
      }
    }
    // 没有索引时也重建（只有第一次才算“不见了”告诉用户；之后是刚写好数据文件、索引还没写的新蓝图，
    // 它的条目随即由 create 或 adopt 换成完整的）
    if (problem || !got) {
      const listed = new Set(manifest.blueprints.map((e) => e.id));
      let added = 0;
      for (const file of names) {
        const m = /^([A-Za-z0-9_-]{1,64})\.json$/.exec(file);
        if (!m || file === BLUEPRINT_MANIFEST_NAME || listed.has(m[1])) continue;
        let doc = null;
        try {
          doc = await this.read(m[1]);
        } catch (err) {
          Logger.warn(`蓝图 ${m[1]} 数据读取失败:`, err);
        }
        if (!doc) continue;
        manifest.blueprints.push(_bpEntryFrom(m[1], doc, present, 'local'));
        listed.add(m[1]);
        added++;
      }
      if (added > 0) changed = true;
      if (!got && first && added > 0) DamagedStores.report(`蓝图库索引不见了，已按文件夹里的 ${added} 个蓝图文件重建`);
    }
    return { manifest, changed };
  }

  // ----- 读

  // 索引（{version, blueprints}）；检查时修好的索引在这里写回
  readManifest() {
    return this._inIndexQueue(async () => {
      const { manifest, changed } = await this._loadIndex();
      if (changed) {
        try {
          await this._writeJson(BLUEPRINT_MANIFEST_NAME, manifest);
        } catch (err) {
          Logger.warn('蓝图库索引写回失败:', err);
        }
      }
      return manifest;
    });
  }

  async list() {
    const manifest = await this.readManifest();
    const names = new Set(await this._names());
    const items = [];
    for (const e of manifest.blueprints) {
      if (!_bpIsObj(e) || typeof e.id !== 'string' || e.id === '') continue;
      items.push({
        ...e,
        hasThumb: typeof e.thumbFile === 'string' && e.thumbFile !== '' && names.has(e.thumbFile),
        missingData: !(typeof e.dataFile === 'string' && names.has(e.dataFile)),
      });
    }
    items.sort((a, b) => (Number(b.createdAt) || 0) - (Number(a.createdAt) || 0));
    return items;
  }

  async getEntry(id) {
    const manifest = await this.readManifest();
    return manifest.blueprints.find((e) => _bpIsObj(e) && e.id === id) || null;
  }

  async contains(id) {
    return (await this.getEntry(id)) !== null;
  }

  async read(id) {
    if (!_bpIdOk(id)) return null;
    let doc;
    try {
      doc = await this._readJson(`${id}.json`);
    } catch (err) {
      if (!(err instanceof SyntaxError)) throw err;
      Logger.warn(`蓝图 ${id} 数据解析失败:`, err);
      return null;
    }
    if (!_bpIsObj(doc) || !_bpIsObj(doc.graph) || !Array.isArray(doc.graph.nodes)) return null;
    return doc;
  }

  // ----- 写

  async create(meta, graph, origin) {
    const m = _bpIsObj(meta) ? meta : {};
    const g = _bpIsObj(graph) ? graph : {};
    const id = _bpPresent(m.id) ? m.id : BlueprintStore.newId();
    if (!_bpIdOk(id)) throw new Error('蓝图 id 非法');
    const now = Date.now();
    const full = {
      id,
      name: typeof m.name === 'string' && m.name !== '' ? m.name : BLUEPRINT_DEFAULT_NAME,
      description: typeof m.description === 'string' ? m.description : '',
      tags: Array.isArray(m.tags) ? m.tags.slice() : [],
      createdAt: _bpPresent(m.createdAt) ? m.createdAt : now,
      updatedAt: now,
    };
    const nodes = Array.isArray(g.nodes) ? g.nodes : [];
    const connections = Array.isArray(g.connections) ? g.connections : [];
    // 库的第一次检查在写数据文件之前：它不会把这个新蓝图当成索引里少了的
    if (!this._checked) await this.readManifest();
    // 先写数据文件后写索引：中途崩溃最多留下一份没人列出的数据文件
    await this._writeJson(`${id}.json`, { version: BLUEPRINT_FORMAT_VERSION, meta: full, graph: { nodes, connections } });
    const entry = {
      id,
      name: full.name,
      description: full.description,
      tags: full.tags.slice(),
      nodeCount: nodes.length,
      connectionCount: connections.length,
      createdAt: full.createdAt,
      updatedAt: full.updatedAt,
      thumbFile: null,
      dataFile: `${id}.json`,
      source: 'local',
    };
    if (_bpIsObj(origin) && _bpPresent(origin.saveName)) {
      entry.originSave = String(origin.saveName);
      entry.originExportedAt = _bpFinite(origin.at) && origin.at !== 0 ? origin.at : now;
    }
    await this._updateIndex((list) => _bpPutEntry(list, entry));
    return entry;
  }

  // 包导入已经写好的数据文件收进索引
  async adopt(id, extra) {
    const doc = await this.read(id);
    if (!doc) return null;
    const entry = _bpEntryFrom(id, doc, new Set(await this._names()), 'imported');
    if (_bpIsObj(extra)) Object.assign(entry, extra);
    await this._updateIndex((list) => _bpPutEntry(list, entry));
    return entry;
  }

  async writeThumb(id, base64) {
    if (typeof base64 !== 'string' || base64 === '' || !_bpIdOk(id)) return false;
    await FileBackend._invoke('zq_write_binary', { path: await this._path(`${id}.webp`), data: base64 });
    await this._updateIndex((list) => {
      const e = list.find((x) => _bpIsObj(x) && x.id === id);
      if (!e) return false;
      e.thumbFile = `${id}.webp`;
      return true;
    });
    return true;
  }

  async readThumb(id) {
    const entry = await this.getEntry(id);
    if (!entry || !entry.thumbFile || !_bpIdOk(id)) return null;
    try {
      const data = await FileBackend._invoke('zq_read_binary', { path: await this._path(`${id}.webp`) });
      return typeof data === 'string' && data !== '' ? data : null;
    } catch (_) {
      return null;
    }
  }

  async updateMeta(id, patch) {
    const doc = await this.read(id);
    if (!doc) return { ok: false, reason: 'not-found' };
    const p = _bpIsObj(patch) ? patch : {};
    const fields = {};
    if (typeof p.name === 'string') fields.name = p.name;
    if (typeof p.description === 'string') fields.description = p.description;
    if (Array.isArray(p.tags)) fields.tags = p.tags.slice();
    fields.updatedAt = Date.now();
    const meta = { ...(_bpIsObj(doc.meta) ? doc.meta : {}), ...fields };
    await this._writeJson(`${id}.json`, { version: doc.version ?? BLUEPRINT_FORMAT_VERSION, meta, graph: doc.graph });
    await this._updateIndex((list) => {
      const e = list.find((x) => _bpIsObj(x) && x.id === id);
      if (!e) return false;
      Object.assign(e, _bpClone(fields));
      return true;
    });
    return { ok: true, meta };
  }

  async setCloudMeta(id, fields) {
    const f = _bpIsObj(fields) ? fields : {};
    const entry = await this._updateIndex((list) => {
      const e = list.find((x) => _bpIsObj(x) && x.id === id);
      if (!e) return false;
      for (const key of ['cloudId', 'cloudUploadedAt', 'cloudVersion']) {
        if (!Object.prototype.hasOwnProperty.call(f, key)) continue;
        if (f[key] === null || f[key] === undefined) delete e[key];
        else e[key] = f[key];
      }
      return { ...e };
    });
    return entry ? { ok: true, entry } : { ok: false, reason: 'not-found' };
  }

  // 写蓝图的图。和存着的一样时什么也不写（答 unchanged）：上一版留着，"回滚上一版"才有得回
  async writeGraph(id, graph, opts) {
    const doc = await this.read(id);
    if (!doc) return { ok: false, reason: 'not-found' };
    const g = _bpIsObj(graph) ? graph : {};
    const nodes = Array.isArray(g.nodes) ? g.nodes : [];
    const connections = Array.isArray(g.connections) ? g.connections : [];
    const next = { ...g, nodes, connections };
    if (_bpSameJson(next, doc.graph)) return { ok: true, entry: await this.getEntry(id), unchanged: true };
    if (!(_bpIsObj(opts) && opts.skipPrev)) {
      const prev = await this.writePrev(id, doc.graph);
      if (!prev.ok) return prev;
    }
    const now = Date.now();
    const meta = { ...(_bpIsObj(doc.meta) ? doc.meta : {}), updatedAt: now };
    await this._writeJson(`${id}.json`, { version: doc.version ?? BLUEPRINT_FORMAT_VERSION, meta, graph: next });
    const entry = await this._updateIndex((list) => {
      const e = list.find((x) => _bpIsObj(x) && x.id === id);
      if (!e) return false;
      e.nodeCount = nodes.length;
      e.connectionCount = connections.length;
      e.updatedAt = now;
      return { ...e };
    });
    return { ok: true, entry: entry || null };
  }

  async writePrev(id, graph) {
    const doc = await this.read(id);
    if (!doc) return { ok: false, reason: 'not-found' };
    const g = _bpIsObj(graph) ? graph : _bpIsObj(doc.graph) ? doc.graph : { nodes: [], connections: [] };
    await this._writeJson(`${id}.prev.json`, { version: doc.version ?? BLUEPRINT_FORMAT_VERSION, savedAt: Date.now(), graph: g });
    return { ok: true };
  }

  async readPrev(id) {
    if (!_bpIdOk(id)) return null;
    try {
      const prev = await this._readJson(`${id}.prev.json`);
      return _bpIsObj(prev) ? prev : null;
    } catch (_) {
      return null;
    }
  }

  async hasPrev(id) {
    return _bpIdOk(id) && (await this._names()).includes(`${id}.prev.json`);
  }

  async writeDraft(id, graph) {
    if (!_bpIdOk(id)) throw new Error('蓝图 id 非法');
    await this._writeJson(BlueprintStore.draftName(id), { version: BLUEPRINT_FORMAT_VERSION, savedAt: Date.now(), graph });
    return { ok: true };
  }

  async readDraft(id) {
    if (!_bpIdOk(id)) return null;
    let draft;
    try {
      draft = await this._readJson(BlueprintStore.draftName(id));
    } catch (err) {
      if (!(err instanceof SyntaxError)) throw err;
      Logger.warn(`蓝图 ${id} 草稿解析失败:`, err);
      return null;
    }
    if (!_bpIsObj(draft) || !_bpIsObj(draft.graph) || !Array.isArray(draft.graph.nodes)) return null;
    return draft;
  }

  async removeDraft(id) {
    if (_bpIdOk(id)) await this._remove(BlueprintStore.draftName(id), '删除蓝图附属文件失败:');
    return { ok: true };
  }

  // 所有文件名都由 id 拼出，不取条目里的 dataFile 与 thumbFile：条目写什么都删不到库外去
  async remove(id) {
    const entry = await this.getEntry(id);
    if (!entry || !_bpIdOk(id)) return { ok: false, reason: 'not-found' };
    await this._remove(`${id}.json`, '删除蓝图数据文件失败:');
    if (entry.thumbFile) await this._remove(`${id}.webp`, '删除蓝图缩略图失败:');
    await this._remove(`${id}.prev.json`, '删除蓝图附属文件失败:');
    await this._remove(BlueprintStore.draftName(id), '删除蓝图附属文件失败:');
    await this._updateIndex((list) => {
      for (let i = list.length - 1; i >= 0; i--) if (_bpIsObj(list[i]) && list[i].id === id) list.splice(i, 1);
    });
    return { ok: true };
  }
}

// ---------------------------------------------------------------------------
// 子图 ⇄ 蓝图：蓝图里的节点以 hexId 相认，不带数字 id
// ---------------------------------------------------------------------------

class BlueprintSerializer {
  // 选区（加上选中合并节点的成员）切成蓝图：{nodes, connections, skipped}
  static extractSelection(nodes, connections, selectedIds) {
    const list = Array.isArray(nodes) ? nodes : [];
    const selected = selectedIds && typeof selectedIds.has === 'function' ? selectedIds : new Set(selectedIds || []);
    const include = new Set(selected);
    for (const n of list) {
      if (!_bpIsObj(n) || !selected.has(n.id) || !_bpIsObj(n.mergedData) || !Array.isArray(n.mergedData.members)) continue;
      for (const m of n.mergedData.members) if (_bpIsObj(m) && _bpPresent(m.id)) include.add(m.id);
    }

    // 第一遍：记下 (数字 id, hexId)；没有 hexId 或 hexId 重复的不要
    const hexOf = new Map();
    const usedHex = new Set();
    const recorded = [];
    let skipped = 0;
    for (const n of list) {
      if (!_bpIsObj(n) || !include.has(n.id)) continue;
      const hex = n.hexId;
      if (typeof hex !== 'string' || hex === '' || usedHex.has(hex)) {
        skipped++;
        continue;
      }
      usedHex.add(hex);
      hexOf.set(n.id, hex);
      recorded.push(n);
    }
    // 合并节点没进来的隐藏成员丢掉，连线与合并数据也不再指向它
    const kept = recorded.filter((n) => !_bpPresent(n.mergedInto) || hexOf.has(n.mergedInto));
    for (const n of recorded) if (!kept.includes(n)) hexOf.delete(n.id);

    // 第二遍：{x, y} 加上有定义的字段（null 也算）
    const out = [];
    for (const n of kept) {
      const rec = { x: n.x, y: n.y };
      for (const f of BlueprintSerializer.NODE_FIELDS) if (n[f] !== undefined) rec[f] = _bpClone(n[f]);
      if (_bpPresent(n.mergedInto)) {
        rec.mergedInto = hexOf.get(n.mergedInto);
        rec.mergedData = null;
      } else if (_bpIsObj(n.mergedData)) {
        rec.mergedData = BlueprintSerializer._mergedToHex(n.mergedData, hexOf);
      }
      out.push(rec);
    }

    const links = [];
    for (const c of Array.isArray(connections) ? connections : []) {
      if (!_bpIsObj(c)) continue;
      const from = hexOf.get(c.from);
      const to = hexOf.get(c.to);
      if (from && to) links.push({ from, to });
    }
    return { nodes: out, connections: links, skipped };
  }

  static _mergedToHex(md, hexOf) {
    const hex = (id) => (_bpPresent(id) ? hexOf.get(id) || null : null);
    const arr = (v) => (Array.isArray(v) ? v.filter(_bpIsObj) : []);
    return {
      members: arr(md.members).map((m) => ({ hexId: hex(m.id), dx: m.dx, dy: m.dy })).filter((m) => m.hexId),
      internalConnections: arr(md.internalConnections)
        .map((c) => ({ from: hex(c.from), to: hex(c.to), separator: Boolean(c.separator) }))
        .filter((c) => c.from && c.to),
      externalLinks: arr(md.externalLinks)
        .map((l) => ({ memberId: hex(l.memberId), externalId: hex(l.externalId) }))
        .filter((l) => l.memberId && l.externalId),
      preExistingExternalIds: (Array.isArray(md.preExistingExternalIds) ? md.preExistingExternalIds : []).map(hex).filter(Boolean),
    };
  }

  // 给只读画布的数据：隐藏成员不要；连线的两端是节点对象本身
  static deserialize(payload) {
    const graph = _bpIsObj(payload) && _bpIsObj(payload.graph) ? payload.graph : {};
    const byHex = new Map();
    const nodes = [];
    for (const n of Array.isArray(graph.nodes) ? graph.nodes : []) {
      if (!_bpIsObj(n) || typeof n.hexId !== 'string' || n.hexId === '' || byHex.has(n.hexId) || _bpPresent(n.mergedInto)) continue;
      const copy = {};
      for (const f of BlueprintSerializer.NODE_FIELDS) if (n[f] !== undefined) copy[f] = _bpClone(n[f]);
      copy.x = _bpFinite(n.x) ? n.x : 0;
      copy.y = _bpFinite(n.y) ? n.y : 0;
      byHex.set(n.hexId, copy);
      nodes.push(copy);
    }
    const connections = [];
    for (const c of Array.isArray(graph.connections) ? graph.connections : []) {
      if (!_bpIsObj(c)) continue;
      const from = byHex.get(c.from);
      const to = byHex.get(c.to);
      if (from && to && from !== to) connections.push({ from, to });
    }
    return { nodes, connections };
  }
}

BlueprintSerializer.NODE_FIELDS = Object.freeze(['hexId', 'text', 'note', 'noteFormat', 'noteAlign', 'color', 'originalColor',
  'coreLevel', 'radius', 'type', 'link', 'pinned', 'locked', 'imagePath', 'imageOriginalPath', 'imageAspect', 'imageVisible',
  'mergedData', 'mergedInto']);

// ---------------------------------------------------------------------------
// 缩略图：离屏画一帧 800 × 450 的预览，交出 WebP 的 Base64
// ---------------------------------------------------------------------------

class ThumbnailGenerator {
  // 可见节点（外扩半径）撑满画面，四周各留一成；小蓝图不放大
  static fitView(nodes) {
    const { minX, maxX, minY, maxY } = _bpBox(nodes);
    // 坐标不是数（NaN）时框也不是有限数
    if (![minX, maxX, minY, maxY].every(Number.isFinite)) return { scale: 1, offsetX: 0, offsetY: 0 };
    const W = ThumbnailGenerator.WIDTH;
    const H = ThumbnailGenerator.HEIGHT;
    const pad = 1 + 2 * ThumbnailGenerator.PADDING;
    const w = Math.max(1, maxX - minX);
    const h = Math.max(1, maxY - minY);
    const scale = Math.min(W / (pad * w), H / (pad * h), ThumbnailGenerator.MAX_SCALE);
    return { scale, offsetX: W / 2 - ((minX + maxX) / 2) * scale, offsetY: H / 2 - ((minY + maxY) / 2) * scale };
  }

  // 预览帧的数据：去掉一切标记，图片节点画成普通圆
  static renderData(graph) {
    const g = _bpIsObj(graph) ? graph : {};
    const visible = (Array.isArray(g.nodes) ? g.nodes : []).filter((n) => _bpIsObj(n) && !_bpPresent(n.mergedInto));
    const byHex = new Map();
    const nodes = visible.map((n) => {
      const item = {
        id: n.hexId, x: n.x, y: n.y, radius: _bpRadius(n),
        color: typeof n.color === 'string' && n.color !== '' ? n.color : '#ffffff',
        text: '', link: null, quickCaptureSlot: null, coreLevel: 0, originalColor: null, pinned: false,
        imagePath: null, imageOriginalPath: null, imageAspect: null, imageVisible: false, imageBitmap: null, imageFailed: false,
        mergedData: null, hasNote: false, selected: false, hovered: false, isLastSelected: false, highlightName: null,
        highlightNote: false, connected: false, aiHighlight: false, pulseHighlight: 0,
      };
      if (typeof n.hexId === 'string' && !byHex.has(n.hexId)) byHex.set(n.hexId, item);
      return item;
    });
    const connections = [];
    for (const c of Array.isArray(g.connections) ? g.connections : []) {
      const a = _bpIsObj(c) ? byHex.get(c.from) : null;
      const b = _bpIsObj(c) ? byHex.get(c.to) : null;
      if (!a || !b) continue;
      connections.push({ from: { x: a.x, y: a.y }, to: { x: b.x, y: b.y }, selected: false, connected: false, separator: false,
        extraEdge: false });
    }
    const colors = {
      backgroundColor: PREVIEW_BG,
      connectionColor: '#8A8A8A', connectedLineColor: '#8A8A8A', selectionColor: '#4A90E2', fontColor: '#FFFFFF',
    };
    return { nodes, connections, colors, fontSize: 0, nameDisplayChars: 0, visible };
  }

  // 画布由 createCanvas(w, h) 给（页面里是 <canvas>）；没有可见节点、画不出或编码不成时为 null
  static async generate(graph) {
    try {
      const data = ThumbnailGenerator.renderData(graph);
      if (data.visible.length === 0) return null;
      const W = ThumbnailGenerator.WIDTH;
      const H = ThumbnailGenerator.HEIGHT;
      const canvas = ThumbnailGenerator.createCanvas(W, H);
      const selection = ThumbnailGenerator.createCanvas(W, H);
      if (!canvas || typeof canvas.toBlob !== 'function') return null;
      const renderer = new CanvasRenderer(canvas, selection, { mode: 'preview' });
      renderer.render(data, ThumbnailGenerator.fitView(data.visible));
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/webp'));
      if (!blob) return null;
      const base64 = await BackendClient._blobToBase64(blob);
      if (blob.type === 'image/webp') return base64;
      // 这个 WebKitGTK 把 webp 请求答成 PNG：交给后端转成 WebP，".webp" 文件里总是 WebP
      const webp = await FileBackend._invoke('zq_encode_webp', { data: base64 });
      return typeof webp === 'string' && webp !== '' ? webp : null;
    } catch (err) {
      Logger.warn('[蓝图] 缩略图绘制失败:', err);
      return null;
    }
  }
}

ThumbnailGenerator.WIDTH = 800;
ThumbnailGenerator.HEIGHT = 450;
ThumbnailGenerator.PADDING = 0.1;
ThumbnailGenerator.MAX_SCALE = 1;
ThumbnailGenerator.createCanvas = (w, h) => {
  if (typeof document === 'undefined') return null;
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  return c;
};

// ---------------------------------------------------------------------------
// 插入准备：新的节点 id 与摆放的偏移；加进图的是控制器
// ---------------------------------------------------------------------------

class BlueprintMerger {
  static prepare(graph, currentNodes, targetCenter) {
    const g = _bpIsObj(graph) ? graph : {};
    const bpNodes = Array.isArray(g.nodes) ? g.nodes : [];
    const placed = bpNodes.filter((n) => _bpIsObj(n) && _bpFinite(n.x) && _bpFinite(n.y) && !_bpPresent(n.mergedInto));

    // 1. 偏移：有目标点时蓝图外接框的中心落在目标上，否则放到现有内容右边隔 GAP
    let dx = 0;
    let dy = 0;
    if (_bpIsObj(targetCenter) && _bpFinite(targetCenter.x) && _bpFinite(targetCenter.y)) {
      if (placed.length > 0) {
        const box = _bpBox(placed);
        dx = targetCenter.x - (box.minX + box.maxX) / 2;
        dy = targetCenter.y - (box.minY + box.maxY) / 2;
      }
    } else {
      const current = (Array.isArray(currentNodes) ? currentNodes : []).filter((n) => _bpIsObj(n) && _bpFinite(n.x)
        && !_bpPresent(n.mergedInto));
      const own = bpNodes.filter((n) => _bpIsObj(n) && _bpFinite(n.x) && !_bpPresent(n.mergedInto));
      if (current.length > 0 && own.length > 0) {
        const right = Math.max(...current.map((n) => n.x + _bpRadius(n)));
        const left = Math.min(...own.map((n) => n.x - _bpRadius(n)));
        dx = right - left + BlueprintMerger.GAP;
      }
    }

    // 2. 新 id：hexId → 新 id；hexId 清空，交给图自己的分配器
    const idOf = new Map();
    const nodes = [];
    for (const n of bpNodes) {
      if (!_bpIsObj(n) || typeof n.hexId !== 'string' || n.hexId === '' || idOf.has(n.hexId)) continue;
      const id = IdGenerator.next();
      idOf.set(n.hexId, id);
      const copy = _bpClone(n);
      copy.id = id;
      copy.hexId = null;
      copy.x = (_bpFinite(n.x) ? n.x : 0) + dx;
      copy.y = (_bpFinite(n.y) ? n.y : 0) + dy;
      nodes.push(copy);
    }

    // 3. 合并引用换回数字 id，指向蓝图外的条目丢掉
    const num = (hex) => (typeof hex === 'string' && idOf.has(hex) ? idOf.get(hex) : null);
    const arr = (v) => (Array.isArray(v) ? v.filter(_bpIsObj) : []);
    for (const n of nodes) {
      if (_bpPresent(n.mergedInto)) n.mergedInto = num(n.mergedInto);
      if (_bpIsObj(n.mergedData)) {
        const md = n.mergedData;
        n.mergedData = {
          members: arr(md.members).map((m) => ({ id: num(m.hexId), dx: m.dx, dy: m.dy })).filter((m) => m.id !== null),
          internalConnections: arr(md.internalConnections)
            .map((c) => ({ from: num(c.from), to: num(c.to), separator: Boolean(c.separator) }))
            .filter((c) => c.from !== null && c.to !== null),
          externalLinks: arr(md.externalLinks)
            .map((l) => ({ memberId: num(l.memberId), externalId: num(l.externalId) }))
            .filter((l) => l.memberId !== null && l.externalId !== null),
          preExistingExternalIds: (Array.isArray(md.preExistingExternalIds) ? md.preExistingExternalIds : []).map(num)
            .filter((id) => id !== null),
        };
      }
    }

    // 4. 两端都在的连线
    const connections = [];
    for (const c of Array.isArray(g.connections) ? g.connections : []) {
      if (!_bpIsObj(c)) continue;
      const from = num(c.from);
      const to = num(c.to);
      if (from !== null && to !== null) connections.push({ from, to });
    }
    return { nodes, connections, offsetX: dx, offsetY: dy };
  }
}

BlueprintMerger.GAP = 200;

// ---------------------------------------------------------------------------
// 控制器的蓝图方法：本地库与云端私有蓝图。答 {ok, …}，预期中的失败从不抛出
// ---------------------------------------------------------------------------

// 关键字过滤：名称、描述或任一标签（小写）含去空白、小写后的关键字；空关键字全留
function filterBlueprintsByKeyword(items, kw) {
  const k = String(kw ?? '').trim().toLowerCase();
  if (k === '') return items;
  return items.filter((it) => String(it.name ?? '').toLowerCase().includes(k)
    || String(it.description ?? '').toLowerCase().includes(k)
    || (Array.isArray(it.tags) && it.tags.some((t) => String(t).toLowerCase().includes(k))));
}

// 标签文本：只按半角逗号分，去空白、去空、去重（留第一个），至多 10 个
function parseBlueprintTags(text) {
  const tags = [];
  for (const part of String(text ?? '').split(',')) {
    const t = part.trim();
    if (t !== '' && !tags.includes(t) && tags.length < 10) tags.push(t);
  }
  return tags;
}

// 导出的文件名：名称里文件名不能有的字符换成 "_"
function blueprintExportFileName(name) {
  const raw = typeof name === 'string' && name !== '' ? name : 'blueprint';
  const clean = raw.replace(/[\\/:*?"<>|]/g, '_').trim();
  return `${clean === '' ? 'blueprint' : clean}.zqbp`;
}

const _bpUnavailable = () => ({ ok: false, reason: 'unavailable' });
const _bpCloudFailure = (r) => {
  const message = _serviceMessage(r);
  return { ok: false, reason: (r && r.error) || 'UNKNOWN', httpStatus: (r && r.httpStatus) || 0, ...(message ? { message } : {}) };
};
const _bpMessage = (err) => userFailureText(err, '未知原因');

const AppBlueprints = {
  isBlueprintAvailable() {
    return Boolean(this.blueprintStore && this.blueprintStore.isAvailable);
  },

  // 启动时用一次蓝图库：读坏了或不见了的索引在这时另存、重建，数据不在的条目去掉，要说的话进启动横幅
  async _checkBlueprintLibrary() {
    if (!this.isBlueprintAvailable() || this.storageManager.isReadOnly) return;
    try {
      await this.blueprintStore.readManifest();
    } catch (err) {
      Logger.warn('[蓝图] 启动时读取蓝图库索引失败:', err);
    }
  },

  // 云端客户端；测试换成自己的替身
  _blueprintCloud() {
    return this._blueprintCloudClient || BackendClient;
  },

  _emitBlueprints(reason, id) {
    if (this.uiEvents) this.uiEvents.emit('blueprints:changed', { reason, id });
  },

  // 库方法的共同外壳：不可用时答 "unavailable"，意外的异常记下并作为 reason 答出
  async _withBlueprints(tag, fn) {
    if (!this.isBlueprintAvailable()) return _bpUnavailable();
    try {
      return await fn(this.blueprintStore);
    } catch (err) {
      Logger.error(tag, err);
      return { ok: false, reason: _bpMessage(err) };
    }
  },

  async listBlueprints() {
    return this.isBlueprintAvailable() ? this.blueprintStore.list() : [];
  },

  async readBlueprint(id) {
    return this.isBlueprintAvailable() ? this.blueprintStore.read(id) : null;
  },

  async getBlueprintEntry(id) {
    return this.isBlueprintAvailable() ? this.blueprintStore.getEntry(id) : null;
  },

  async hasBlueprintPrev(id) {
    return this.isBlueprintAvailable() ? this.blueprintStore.hasPrev(id) : false;
  },

  async readBlueprintThumb(id) {
    return this.isBlueprintAvailable() ? this.blueprintStore.readThumb(id) : null;
  },

  async getBlueprintOrigin(id) {
    const e = await this.getBlueprintEntry(id);
    if (!e || !_bpPresent(e.originSave)) return null;
    return { saveName: e.originSave, at: _bpFinite(e.originExportedAt) ? e.originExportedAt : 0 };
  },

  async searchBlueprints(kw) {
    return filterBlueprintsByKeyword(await this.listBlueprints(), kw);
  },

  saveAsBlueprint(meta) {
    return this._withBlueprints('[蓝图] 保存失败:', async (store) => {
      const selected = _asSet(this.viewState && this.viewState.selectedNodeIds);
      if (selected.size === 0) return { ok: false, reason: 'no-selection' };
      this._ensureHexIds();
      const snap = this._snapshot();
      const cut = BlueprintSerializer.extractSelection(snap.nodes, snap.connections, selected);
      if (cut.nodes.length === 0) return { ok: false, reason: 'no-nodes' };
      const m = _bpIsObj(meta) ? { ...meta } : {};
      if (typeof m.tags === 'string') m.tags = parseBlueprintTags(m.tags);
      let saveName = null;
      try {
        saveName = await this.getActiveSaveName();
      } catch (_) { /* 没有存档名时不记来源 */ }
      const graph = { nodes: cut.nodes, connections: cut.connections };
      const entry = await store.create(m, graph, { saveName, at: Date.now() });
      this._emitBlueprints('created', entry.id);
      this._startBlueprintThumb(entry.id, graph);
      return { ok: true, id: entry.id, nodeCount: cut.nodes.length };
    });
  },

  // 缩略图在页面空闲时做（最迟 2 s）；没有 requestIdleCallback 时马上排上。任务的承诺留在 _blueprintThumbJob
  _startBlueprintThumb(id, graph) {
    let done;
    this._blueprintThumbJob = new Promise((resolve) => { done = resolve; });
    const job = async () => {
      try {
        await new Promise((resolve) => setTimeout(resolve, 0));
        const base64 = await ThumbnailGenerator.generate(graph);
        if (base64 && (await this.blueprintStore.writeThumb(id, base64))) this._emitBlueprints('thumb', id);
      } catch (err) {
        Logger.warn('蓝图缩略图生成失败:', err);
      } finally {
        done();
      }
    };
    if (typeof requestIdleCallback === 'function') requestIdleCallback(() => { job(); }, { timeout: 2000 });
    else job();
  },

  // 主画布中心下的世界坐标；画布没有大小（藏着）时为 null
  _blueprintTarget() {
    const canvas = this.renderer && this.renderer.canvas;
    if (!canvas) return null;
    const rect = typeof canvas.getBoundingClientRect === 'function'
      ? canvas.getBoundingClientRect()
      : { left: 0, top: 0, width: canvas.width, height: canvas.height };
    if (!(rect.width > 0 && rect.height > 0)) return null;
    return GeometryUtils.screenToWorld(rect.left + rect.width / 2, rect.top + rect.height / 2, rect, this._renderView());
  },

  mergeLocalBlueprintToCurrent(id) {
    return this._withBlueprints('[蓝图] 插入失败:', async (store) => {
      const doc = await store.read(id);
      if (!doc) return { ok: false, reason: 'not-found' };
      const snap = this._snapshot();
      const prepared = BlueprintMerger.prepare(doc.graph, snap.nodes, this._blueprintTarget());
      if (prepared.nodes.length === 0) return { ok: false, reason: 'no-nodes' };
      // 先压一份快照：一次撤销拿掉整块
      this.historyManager.push(snap);
      const gs = this.graphStore;
      const added = [];
      let links = 0;
      gs.beginBatch();
      try {
        for (const n of prepared.nodes) if (gs.addNode(n)) added.push(n.id);
        for (const c of prepared.connections) if (gs.addConnection(c.from, c.to)) links++;
      } finally {
        gs.endBatch();
      }
      this._ensureHexIds();
      this._selectionOrder = [];
      this.lastSelectedNodeId = added.length > 0 ? added[added.length - 1] : null;
      this.updateView({ selectedNodeIds: new Set(added), selectedConnectionKeys: new Set() });
      this._pushStateSnapshot();
      this.requestRender();
      this._saveAfterFrame();
      return { ok: true, addedNodes: added.length, addedConnections: links };
    });
  },

  // 整份保存在插入画出之后才开始（改动已在预写日志里，不会丢）：序列化一大张图要占住页面
  // 好一阵。页面不出帧时（窗口藏着）至多等 100 ms。
  _saveAfterFrame() {
    let started = false;
    const save = () => {
      if (started) return;
      started = true;
      this._doAutoSave();
    };
    setTimeout(save, 100);
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(save, 0));
  },

  renameBlueprint(id, newName) {
    return this._withBlueprints('[蓝图] 改名失败:', async (store) => {
      const name = String(newName ?? '').trim();
      if (name === '') return { ok: false, reason: 'empty-name' };
      const r = await store.updateMeta(id, { name });
      if (r.ok) this._emitBlueprints('renamed', id);
      return r;
    });
  },

  updateBlueprintMeta(id, patch) {
    return this._withBlueprints('[蓝图] 修改信息失败:', async (store) => {
      const p = _bpIsObj(patch) ? patch : {};
      const fields = {};
      if (_bpPresent(p.name)) {
        fields.name = String(p.name).trim();
        if (fields.name === '') return { ok: false, reason: 'empty-name' };
      }
      if (_bpPresent(p.description)) fields.description = String(p.description).slice(0, 200);
      if (_bpPresent(p.tags)) fields.tags = parseBlueprintTags(Array.isArray(p.tags) ? p.tags.join(',') : p.tags);
      const r = await store.updateMeta(id, fields);
      if (r.ok) this._emitBlueprints('meta', id);
      return r;
    });
  },

  // 当前版本与上一版互换：再恢复一次就回到原处
  restoreBlueprintPrev(id) {
    return this._withBlueprints('[蓝图] 恢复上一版失败:', async (store) => {
      const prev = await store.readPrev(id);
      if (!prev || !_bpIsObj(prev.graph)) return { ok: false, reason: 'no-prev' };
      const current = await store.read(id);
      if (!current) return { ok: false, reason: 'not-found' };
      const w = await store.writeGraph(id, prev.graph, { skipPrev: true });
      if (!w.ok) return w;
      await store.writePrev(id, current.graph);
      this._startBlueprintThumb(id, prev.graph);
      this._emitBlueprints('restored', id);
      return { ok: true };
    });
  },

  deleteBlueprint(id) {
    return this._withBlueprints('[蓝图] 删除失败:', async (store) => {
      const entry = await store.getEntry(id);
      if (!entry) return { ok: false, reason: 'not-found' };
      const failed = [];
      // 云端副本先删（不看总开关）；已经没了的算删过，别的失败记下，本地照删
      if (entry.cloudId) {
        let r = null;
        try {
          r = await this._blueprintCloud().blueprintDelete(entry.cloudId);
        } catch (err) {
          Logger.warn('[蓝图] 删除云端副本失败:', err);
        }
        if (!r || (r.ok !== true && r.error !== 'NOT_FOUND')) {
          failed.push({ target: 'cloud', reason: (r && r.error) || 'UNKNOWN', httpStatus: (r && r.httpStatus) || 0 });
        }
      }
      const removed = await store.remove(id);
      if (!removed.ok) return removed;
      this._emitBlueprints('deleted', id);
      return { ok: true, failed };
    });
  },

  exportBlueprint(id) {
    return this._withBlueprints('[蓝图导出] 导出失败:', async (store) => {
      const entry = await store.getEntry(id);
      if (!entry) return { ok: false, reason: 'not-found' };
      const fileName = blueprintExportFileName(entry.name);
      const sm = this.storageManager;
      const dir = this.getDefaultExportDir();
      if (dir && isValidExportDirPath(dir)) {
        try {
          const path = joinExportPath(dir, uniqueExportName(await sm.listDirNames(dir), fileName));
          await FileBackend._invoke('zq_blueprint_pack', { id, outputPath: path });
          await this._rememberExportDir(dir);
          return { ok: true, path };
        } catch (err) {
          Logger.error('[蓝图导出] 一键导出失败，回退原生另存为:', err);
        }
      }
      let last = null;
      try {
        last = await sm.getManifestField('lastExportDir');
      } catch (_) { /* 没有上次的目录 */ }
      const path = await sm.pickExportPath(fileName, typeof last === 'string' && last !== '' ? last : null, '导出蓝图包');
      if (!path) return { canceled: true };
      await FileBackend._invoke('zq_blueprint_pack', { id, outputPath: path });
      await this._rememberExportDir(folderOfPath(path));
      return { ok: true, path };
    });
  },

  importBlueprint() {
    return this._withBlueprints('[蓝图导入] 导入失败:', async (store) => {
      const zipPath = await FileBackend._invoke('zq_pick_open_path', { title: '导入蓝图包' });
      if (typeof zipPath !== 'string' || zipPath === '') return { canceled: true };
      let id = BlueprintStore.newId();
      while (await store.contains(id)) id = BlueprintStore.newId();
      await FileBackend._invoke('zq_blueprint_unpack', { zipPath, newId: id });
      const entry = await store.adopt(id);
      if (!entry) return { ok: false, reason: 'bad-package' };
      this._emitBlueprints('imported', id);
      return { ok: true, entry };
    });
  },

  // ----- 云端私有蓝图

  // 打包成 Blob（进度 2 → 10）
  async _packBlueprintBlob(id, onProgress) {
    if (onProgress) onProgress(2);
    const base64 = await FileBackend._invoke('zq_blueprint_pack_bytes', { id });
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    if (onProgress) onProgress(10);
    return new Blob([bytes], { type: 'application/octet-stream' });
  },

  // 上传的进度：10 + 85 × 已发 / 总量
  _uploadProgress(onProgress) {
    if (!onProgress) return {};
    return { onProgress: (sent, total) => { if (total > 0) onProgress(10 + Math.round((85 * sent) / total)); } };
  },

  uploadBlueprint(localId, onProgress) {
    return this._withBlueprints('[蓝图上传] 失败:', async (store) => {
      const login = this.requireLogin('上传蓝图');
      if (!login.ok) return login;
      const entry = await store.getEntry(localId);
      if (!entry) return { ok: false, reason: 'not-found' };
      const blob = await this._packBlueprintBlob(localId, onProgress);
      const r = await this._blueprintCloud().blueprintCreate(blob, `${entry.name || 'blueprint'}.zqbp`, this._uploadProgress(onProgress));
      if (!r || r.ok !== true) return _bpCloudFailure(r);
      const cloudId = r.id;
      await store.setCloudMeta(localId, { cloudId, cloudUploadedAt: Date.now(), cloudVersion: 1 });
      this._emitBlueprints('uploaded', localId);
      if (onProgress) onProgress(100);
      return { ok: true, cloudId };
    });
  },

  updateCloudBlueprint(localId, onProgress) {
    return this._withBlueprints('[蓝图更新] 失败:', async (store) => {
      const login = this.requireLogin('更新云端蓝图');
      if (!login.ok) return login;
      const entry = await store.getEntry(localId);
      if (!entry) return { ok: false, reason: 'not-found' };
      if (!entry.cloudId) return { ok: false, reason: 'not-uploaded' };
      const blob = await this._packBlueprintBlob(localId, onProgress);
      const r = await this._blueprintCloud().blueprintUpdate(entry.cloudId, blob, `${entry.name || 'blueprint'}.zqbp`,
        this._uploadProgress(onProgress));
      // 云端已经没了：cloudId 留着，列表里显示为云端已删，可以重新上传
      if (r && r.ok !== true && r.error === 'NOT_FOUND') return { ok: false, reason: 'cloud-deleted', httpStatus: r.httpStatus || 0 };
      if (!r || r.ok !== true) return _bpCloudFailure(r);
      const version = _bpFinite(r.version) ? r.version : 1;
      await store.setCloudMeta(localId, { cloudUploadedAt: Date.now(), cloudVersion: version });
      this._emitBlueprints('updated', localId);
      if (onProgress) onProgress(100);
      return { ok: true, version };
    });
  },

  downloadCloudBlueprint(cloudId, cloudVersion) {
    return this._withBlueprints('[蓝图下载] 失败:', async (store) => {
      const login = this.requireLogin('下载云端蓝图');
      if (!login.ok) return login;
      const r = await this._blueprintCloud().blueprintDownload(cloudId);
      if (!r || r.ok !== true || !r.blob) return _bpCloudFailure(r);
      const data = await BackendClient._blobToBase64(r.blob);
      const reply = await FileBackend._invoke('zq_blueprint_unpack_bytes', { data, cloudId });
      const id = reply && reply.id;
      if (!id) return { ok: false, reason: 'bad-package' };
      const entry = await store.adopt(id);
      if (!entry) return { ok: false, reason: 'bad-package' };
      await store.setCloudMeta(id, { cloudId, cloudUploadedAt: Date.now(), cloudVersion: _bpFinite(cloudVersion) ? cloudVersion : 1 });
      this._emitBlueprints('downloaded', id);
      return { ok: true, id };
    });
  },

  deleteCloudBlueprint(cloudId) {
    return this._withBlueprints('[蓝图] 删除云端蓝图失败:', async (store) => {
      const login = this.requireLogin('删除云端蓝图');
      if (!login.ok) return login;
      const r = await this._blueprintCloud().blueprintDelete(cloudId);
      if (!r || r.ok !== true) return _bpCloudFailure(r);
      const linked = (await store.list()).find((e) => e.cloudId === cloudId);
      const localId = linked ? linked.id : null;
      if (localId) await store.setCloudMeta(localId, { cloudId: null, cloudUploadedAt: null, cloudVersion: null });
      this._emitBlueprints('cloudDeleted', localId || '');
      return { ok: true, localId };
    });
  },

  async getCloudBlueprint(id) {
    return this._blueprintCloud().blueprintGet(id);
  },

  async readCloudBlueprintThumb(cloudId) {
    try {
      const r = await this._blueprintCloud().blueprintThumb(cloudId);
      return r && r.ok === true && typeof r.base64 === 'string' && r.base64 !== '' ? r.base64 : null;
    } catch (_) {
      return null;
    }
  },

  async listBlueprintsMerged() {
    const local = await this.listBlueprints();
    const byUpdated = (a, b) => (Number(b.updatedAt) || 0) - (Number(a.updatedAt) || 0);
    if (!CLOUD_BLUEPRINT_ENABLED) {
      return local.map((it) => ({ ...it, cloudOnly: false, syncState: 'not-uploaded' })).sort(byUpdated);
    }
    let cloud = null;
    if (this.requireLogin('').ok) {
      const r = await this._blueprintCloud().blueprintList(1, 100);
      const list = r && r.ok === true ? r.blueprints : null;
      if (Array.isArray(list)) cloud = list.filter(_bpIsObj);
    }
    const cloudById = new Map((cloud || []).map((c) => [c.id, c]));
    const linked = new Set();
    const items = local.map((it) => {
      if (!it.cloudId) return { ...it, cloudOnly: false, syncState: 'not-uploaded' };
      linked.add(it.cloudId);
      if (!cloud) return { ...it, cloudOnly: false, syncState: 'synced' };
      const c = cloudById.get(it.cloudId);
      if (!c) return { ...it, cloudOnly: false, syncState: 'cloudDeleted' };
      const pending = (Number(it.updatedAt) || 0) > (Number(it.cloudUploadedAt) || 0);
      return { ...it, cloudOnly: false, syncState: pending ? 'pending' : 'synced', cloudUpdatedAt: c.updatedAt };
    });
    for (const c of cloud || []) {
      if (linked.has(c.id)) continue;
      items.push({
        id: c.id, cloudId: c.id, cloudOnly: true, syncState: 'cloudOnly',
        name: typeof c.title === 'string' && c.title !== '' ? c.title : BLUEPRINT_DEFAULT_NAME,
        description: typeof c.description === 'string' ? c.description : '',
        tags: Array.isArray(c.tags) ? c.tags : [],
        nodeCount: c.nodeCount || 0, connectionCount: c.connectionCount || 0,
        createdAt: c.createdAt, updatedAt: c.updatedAt,
        hasThumb: Boolean(c.hasThumb), cloudVersion: c.version || 1,
      });
    }
    return items.sort(byUpdated);
  },

  async searchBlueprintsMerged(kw) {
    return filterBlueprintsByKeyword(await this.listBlueprintsMerged(), kw);
  },
};

// 账户部分还没装上时的登录检查：有账户令牌即算已登录
const AppBlueprintLogin = {
  requireLogin(actionLabel) {
    const account = typeof this.getBackendConfig === 'function' ? this.getBackendConfig().account : null;
    if (account && typeof account.token === 'string' && account.token !== '') return { ok: true };
    return { ok: false, reason: 'NEED_LOGIN', action: typeof actionLabel === 'string' ? actionLabel : '' };
  },
};

if (typeof AppController === 'function') {
  Object.assign(AppController.prototype, AppBlueprints);
  if (typeof AppController.prototype.requireLogin !== 'function') Object.assign(AppController.prototype, AppBlueprintLogin);
}

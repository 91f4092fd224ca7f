// 持久化层：预写日志（wal.jsonl）的写入器。
// 依赖 kestova-core.js 与 kestova-storage.js。
'use strict';

// ---------------------------------------------------------------------------
// 持久化层：预写日志（wal.jsonl）。每次图改动追加一行紧凑 JSON，整份保存写完 main.json 后清空；
// 崩溃后启动时把比主存档新的行重放到主存档上。
//
// 保存代数：每次整份保存给文档记一个递增的 saveGeneration，之后记下的日志行带 gen = 下一次保存的代数
// （也就是"会被哪一次整份保存收进去"）。重放只取 gen 大于主存档代数的行，不看时钟；
// 没有代数的旧文件按时间戳比较。整份保存期间追加的行在清空日志时保留下来，不会随清空丢失。
// ---------------------------------------------------------------------------

// 日志全文 → 操作数组（文件顺序）。空行跳过；解析不了的行（比如断电时写了一半的最后一行）跳过。
function parseWal(text) {
  if (typeof text !== 'string' || text === '') return [];
  const ops = [];
  for (const piece of text.split('\n')) {
    const line = piece.trim();
    if (line === '') continue;
    try {
      const op = JSON.parse(line);
      // 嵌套过深的一行重放时会递归到栈溢出：和读不懂的行一样跳过
      if (!_nestsDeeperThan(op, DOCUMENT_MAX_DEPTH)) ops.push(op);
    } catch (_) { /* 跳过这一行，后面的照常 */ }
  }
  return ops;
}

const SAVE_GENERATION_FIELD = 'saveGeneration';
// 日志行的代数最多比主存档新这么多：主存档之后的行是它的代数 + 1，一次整份保存进行中追加的是 + 2
// （保存没写成时代数退回，见 saveMain）
const WAL_GENERATION_REACH = 2;

class WalWriter {
  constructor(storage, store) {
    this.storage = storage;
    this.store = store;
    // 最近一次整份保存（或载入的主存档）的代数
    this.generation = 0;
    // 进行中的整份保存各自收集它开始之后追加的行
    this._snapshots = new Set();
    // 启动恢复后图是空的、而读不出来的存档里原本有节点：用户改动之前不写空图
    this._holdEmpty = false;
    // 坏掉的主存档没能留底时不覆盖它
    this._blockReason = null;
    // 读不出来、也没能留底的日志：这次运行不再写它（不追加、不清空），原样留给下次
    this._logFrozen = null;
    // 这次运行写进日志的行里最新的代数；日志里还可能有之前那次运行留下的行（重放过的、
    // 比主存档新的），直到这次运行第一次落盘地清空或替换它
    this._lineGeneration = 0;
    this._logHoldsEarlierRun = true;
  }

  static generationOf(doc) {
    const g = _isObj(doc) ? doc[SAVE_GENERATION_FIELD] : undefined;
    return Number.isSafeInteger(g) && g >= 0 ? g : null;
  }

  // 把文档记上代数（整份保存组装文档时用）。
  static stampGeneration(doc, generation) {
    if (_isObj(doc)) doc[SAVE_GENERATION_FIELD] = generation;
    return doc;
  }

  // 操作记录 → 一行日志：代数放在 ts 之前，ts 仍是最后一个键。
  static lineOf(op, generation) {
    const { ts, ...rest } = op;
    return JSON.stringify({ ...rest, gen: generation, ts }) + '\n';
  }

  // 某个文档成了新的基线（切换存档、导入、恢复备份后写进 main.json 的那份）：代数只增不减，
  // 之后的日志行才一定比它新。
  adoptGeneration(value) {
    const g = _isObj(value) ? WalWriter.generationOf(value) : value;
    if (Number.isSafeInteger(g) && g > this.generation) this.generation = g;
  }

  // 一份文档整个成了 main.json（切换存档、导入、恢复备份）：接过它的代数；启动时为坏掉的主存档
  // 压着的"不写空图"也随之解除，因为 main.json 已不再是那份读不出来的文件。
  // exact：文档原样写进了 main.json、日志也清空了（切换存档），代数就等于它的，
  // 之后的日志行紧跟着磁盘上的主存档，不会显得"远远超前"。
  adoptDocument(doc, options) {
    if (_isObj(options) && options.exact) this.generation = WalWriter.generationOf(doc) ?? 0;
    else this.adoptGeneration(doc);
    this._holdEmpty = false;
  }

  // 眼下有没有值得整份保存的东西：启动时主存档读不出来、图是空的、用户还没动过时没有。
  nothingToSave() {
    return this._holdEmpty && this.store.operationLog.length === 0 && this.store.nodes.length === 0;
  }

  // 实时写日志（文件模式，图的 change 事件里调用）：取出记下的操作，每条追加一行，不等待。
  // 全部成功时解析为 true；失败已由存储管理器记日志，这里再报给用户一次。
  appendPending() {
    if (!this.storage.isFileMode || this.storage.isReadOnly || this._logFrozen) return Promise.resolve(true);
    const ops = this.store.drainForWal();
    if (ops.length === 0) return Promise.resolve(true);
    this._holdEmpty = false;
    const generation = this.generation + 1;
    if (generation > this._lineGeneration) this._lineGeneration = generation;
    const pending = [];
    for (const op of ops) {
      const line = WalWriter.lineOf(op, generation);
      for (const snap of this._snapshots) snap.lines.push(line);
      pending.push(this.storage.appendWal(line));
    }
    return Promise.all(pending).then((results) => {
      const ok = results.every((r) => r !== false);
      if (!ok) ErrorLog.report('L2', 'save', '数据写入失败，崩溃后可能丢失最近改动');
      return ok;
    });
  }

  // 整份保存开始：先把已记下的操作落进日志（它们属于这次保存），再进入下一代。
  beginSnapshot() {
    if (this.store.operationLog.length > 0) this._holdEmpty = false;
    if (this.storage.isFileMode) this.appendPending();
    this.generation += 1;
    const snap = { generation: this.generation, lines: [] };
    this._snapshots.add(snap);
    return snap;
  }

  // main.json 写好之后：日志换成这次保存开始之后追加的行（没有就清空）。
  // 命令按发出顺序执行，所以之后才发出的追加落在替换之后。
  // 日志里每一行都不比这次保存新时（这次运行写的行，代数都不超过它），清空只是就地截断、不落盘：
  // 截断没落盘就断电，留下的行重放时按代数跳过。否则（之前那次运行的行可能比它新，或者一次失败的
  // 保存之后代数退回了）落盘地清空，免得它们再被重放一次。
  async commitSnapshot(snap) {
    this._snapshots.delete(snap);
    if (!this.storage.isFileMode || this._logFrozen) return;
    if (snap.lines.length > 0) await this.storage.saveRaw('tempLog', snap.lines.join(''));
    else if (this._logHoldsEarlierRun || this._lineGeneration > snap.generation) await this.storage.clearWal();
    else await this.storage.truncateWal();
    this._logHoldsEarlierRun = false;
  }

  abortSnapshot(snap) {
    this._snapshots.delete(snap);
  }

  // 一次整份保存的存储部分。compose(generation) 返回记好代数的文档全文，或解析为
  // serializeGraphInSlices 的 {text, bytes} 的 promise；文档本身要在调用的当下同步地取好。
  // 文件模式：写 main.json，再清日志；浏览器模式：先把记下的操作作为一个数组写进 tempLog
  // （没有就删掉它），再写主存档。解析为写下的全文；失败时拒绝，日志原样留着。
  async saveMain(compose) {
    if (this._blockReason) throw new Error(this._blockReason);
    if (this._holdEmpty && this.store.operationLog.length === 0 && this.store.nodes.length === 0) {
      throw new Error('主存档读不出来，用户改动之前不用空白的图覆盖它');
    }
    const snap = this.beginSnapshot();
    let written = false;
    try {
      let ops = null;
      if (!this.storage.isFileMode) {
        ops = this.store.flushLog().map((op) => {
          const { ts, ...rest } = op;
          return { ...rest, gen: snap.generation, ts };
        });
      }
      // compose 同步地取下文档（这一刻就是这次保存的内容），全文可以之后才好
      const composed = await compose(snap.generation);
      const text = typeof composed === 'string' ? composed : composed.text;
      if (ops) {
        if (ops.length > 0) await this.storage.saveTempLog(Serializer.serializeLog(ops));
        else await this.storage.clearTempLog();
      }
      await this.storage.saveMainSave(text, typeof composed === 'string' ? null : composed.bytes);
      written = true;
      await this.commitSnapshot(snap);
      return text;
    } catch (err) {
      this.abortSnapshot(snap);
      // 没写成的保存不占代数：之后的日志行仍紧跟着磁盘上的主存档
      if (!written && this.generation === snap.generation && this._snapshots.size === 0) this.generation -= 1;
      throw err;
    }
  }

  // 某行是否比基线新：两边都有代数时比代数，否则比时间戳。
  static isNewer(op, base) {
    if (_isObj(op) && Number.isSafeInteger(op.gen) && base.generation !== null) return op.gen > base.generation;
    const ts = _isObj(op) && _isNum(op.ts) ? op.ts : 0;
    return ts > base.lastTimestamp;
  }

  // 存档全文 → {raw, graph} 或 {damaged: 原因}。不是存档文档的（形状不对、嵌套过深）算坏掉；
  // 节点列表为空的文档是一张空图；有节点却一个也读不出来的也算坏掉。
  static readDocument(text) {
    let raw;
    try {
      raw = Serializer.deserializeGraph(text);
    } catch (err) {
      return { damaged: ErrorLog._format([err]) };
    }
    const problem = Serializer.documentProblem(raw);
    if (problem) return { damaged: problem };
    const graph = Serializer.normalizeGraph(raw);
    if (graph) return { raw, graph };
    if (raw.nodes.length > 0) return { damaged: '存档里的节点无法读取' };
    return { raw, graph: { nodes: [], connections: [], quickCaptureSlots: [null, null, null, null], version: GRAPH_VERSION } };
  }

  // 坏掉的文件留一份底，像紧急封存那样：备份文件夹的 _emergency 里（不行就数据目录里；beside 时反过来），
  // 名字 stem.ext、stem(2).ext……，从不覆盖。文件模式按字节复制，浏览器模式另存一个键。
  // 解析为留底的位置，留不下时为 null。
  // beside：先放数据目录里（紧挨着原文件），不行再放紧急封存文件夹。
  async keepCopy(key, stem, ext, text, options) {
    try {
      if (!this.storage.isFileMode) {
        if (typeof text !== 'string') return null;
        const copyKey = `${stem}-${Date.now()}`;
        return (await this.storage.saveRaw(copyKey, text)) === false ? null : copyKey;
      }
      const root = this.storage.getDataDir();
      const invoke = (cmd, args) => Promise.resolve().then(() => FileBackend._invoke(cmd, args));
      let data;
      try {
        data = await invoke('zq_read_binary', { path: _joinPath(root, FileBackend.fileFor(key)) });
      } catch (_) {
        return null;
      }
      const dirs = [];
      try {
        const r = await this.storage.getBackupDir();
        if (_isObj(r) && r.ok && typeof r.path === 'string' && r.path) dirs.push(_joinPath(r.path, '_emergency'));
      } catch (_) { /* 没有备份文件夹就放数据目录 */ }
      if (_isObj(options) && options.beside) dirs.unshift(root);
      else dirs.push(root);
      for (const dir of dirs) {
        let names = [];
        try {
          const r = await invoke('zq_list_dir', { root: dir });
          if (Array.isArray(r)) names = r;
        } catch (_) { /* 文件夹还不存在 */ }
        const taken = new Set(names);
        let name = stem + ext;
        for (let i = 2; taken.has(name) && i <= 999; i++) name = `${stem}(${i})${ext}`;
        if (taken.has(name)) continue;
        const target = _joinPath(dir, name);
        try {
          await invoke('zq_write_binary', { path: target, data });
          return target;
        } catch (_) { /* 试下一个位置 */ }
      }
      return null;
    } catch (_) {
      return null;
    }
  }

  // 启动恢复：载入主存档（坏掉或没有时改用当前存档在 saves 里的文件），把比它新的日志行重放上去，
  // 然后运行一次整份保存（persist(doc)，由应用给出），日志在 main.json 写好之后才清空。
  // 解析为 {doc, source, replayed, stale, ahead, failed, archived, notices, saved, error}：doc 是基线文档
  // （用来应用其中的设置），source 为 'main' | 'save' | 'legacy' | 'none'；notices 是要告诉用户的话
  // （坏了什么、留底在哪里），每条一句。
  async recover(options) {
    const o = _isObj(options) ? options : {};
    const storage = this.storage;
    const store = this.store;
    const result = { doc: null, source: 'none', replayed: 0, stale: 0, ahead: 0, failed: 0, archived: [], notices: [],
      saved: false, error: null };
    const keep = async (key, stem, ext, text) => {
      const copy = await this.keepCopy(key, stem, ext, text);
      if (copy) result.archived.push(copy);
      return copy;
    };
    let base = null;
    let heldNodes = false;
    let activeName = null;

    // 1. 主存档
    let mainText = null;
    let mainProblem = null;
    try {
      mainText = await storage.loadRaw('mainSave');
    } catch (err) {
      mainProblem = ErrorLog._format([err]);
    }
    if (mainProblem === null && typeof mainText === 'string' && mainText.trim() !== '') {
      const read = WalWriter.readDocument(mainText);
      if (read.damaged) mainProblem = read.damaged;
      else base = { raw: read.raw, graph: read.graph, source: 'main', text: mainText };
    }
    if (mainProblem !== null) {
      heldNodes = true;
      ErrorLog.report('L2', 'save', '主存档读不出来，已尝试用临时日志恢复', { reason: mainProblem });
      ErrorLog.mark('degraded');
      const copy = await keep('mainSave', 'main_corrupted', '.json', mainText);
      if (copy) {
        Logger.warn('[存档] 读不出来的 main.json 已留底:', copy);
        result.notices.push(`main.json 读不出来（${mainProblem}），原文件已封存到 ${copy}`);
      } else if (WalWriter._nothingToKeep(mainProblem)) {
        // 不是普通文件（设备、管道、指向它们的链接）：里面没有可留的内容，换掉它的名字不丢任何东西
        result.notices.push(`main.json 读不出来（${mainProblem}），它不是普通文件，将写入新的 main.json`);
      } else {
        this._blockReason = '主存档读不出来且无法留底，暂不覆盖它';
        result.notices.push(`main.json 读不出来（${mainProblem}），也没能留底；在处理之前不会覆盖它，本次改动暂不写入 main.json`);
      }
    }

    // 2. 没有可用的主存档：当前存档在 saves 里的文件
    if (!base) {
      let text = null;
      try {
        activeName = await storage.getActiveSaveName();
        text = await storage.readSave(activeName);
      } catch (err) {
        Logger.warn('[存档] 读取当前存档文件失败:', err);
      }
      if (typeof text === 'string' && text.trim() !== '') {
        const read = WalWriter.readDocument(text);
        if (read.damaged) {
          heldNodes = true;
          Logger.warn('[存档] 当前存档文件也读不出来:', read.damaged);
          let archivedTo = null;
          try {
            const r = await storage.backupArchiveCurrent(activeName, storage.getDataDir() || '');
            if (_isObj(r) && r.ok && r.archivedTo) archivedTo = r.archivedTo;
          } catch (_) { /* 留底失败不挡恢复 */ }
          if (archivedTo) result.archived.push(archivedTo);
          result.notices.push(`存档「${activeName}」的文件也读不出来（${read.damaged}）` +
            (archivedTo ? `，已封存到 ${archivedTo}` : ''));
        } else {
          base = { raw: read.raw, graph: read.graph, source: 'save', text };
          if (mainProblem !== null || mainText === null || mainText === '') {
            Logger.warn(`[存档] main.json 不可用，改用当前存档「${activeName}」的文件`);
          }
          if (mainProblem !== null) result.notices.push(`已改用存档「${activeName}」的文件（${base.graph.nodes.length} 个节点）`);
        }
      }
    }

    // 3. 主存档只是不存在（不是坏掉）时，最后试早期版本留在本地存储里的旧存档
    if (!base && mainProblem === null) {
      try {
        const legacy = await storage.loadMainSave();
        if (typeof legacy === 'string' && legacy.trim() !== '') {
          const read = WalWriter.readDocument(legacy);
          if (!read.damaged) base = { raw: read.raw, graph: read.graph, source: 'legacy', text: legacy };
        }
      } catch (_) { /* 没有旧存档 */ }
    }

    // 4. 日志
    let ops = [];
    let logText = null;
    try {
      if (storage.isFileMode) {
        logText = await storage.loadWalText();
        ops = parseWal(logText);
      } else {
        logText = await storage.loadTempLog();
        if (typeof logText === 'string' && logText.trim() !== '') {
          const arr = Serializer.deserializeLog(logText);
          if (!Array.isArray(arr)) throw new Error('临时日志不是数组');
          ops = arr.filter((op) => !_nestsDeeperThan(op, DOCUMENT_MAX_DEPTH));
        }
      }
    } catch (err) {
      ops = [];
      const reason = ErrorLog._format([err]);
      ErrorLog.report('L2', 'save', '临时日志读不出来，崩溃恢复可能不完整', { reason });
      const copy = typeof logText === 'string' ? await keep('tempLog', 'wal_unreadable', '.jsonl', logText) : null;
      if (copy) {
        result.notices.push(`操作日志读不出来（${reason}），已封存到 ${copy}`);
      } else if (storage.isFileMode) {
        // 读不出来也留不了底（比如大得离谱）：这次不追加、不清空它，原样留着
        this._logFrozen = reason;
        result.notices.push(`操作日志 wal.jsonl 读不出来（${reason}），已原样保留；本次运行不再写它，最近几秒的改动在崩溃时可能丢失`);
      }
    }

    // 5. 选出比基线新的行。基线是有代数的主存档时，日志行最多比它新两代（一次整份保存正在进行时
    //    追加的行）；再往后的不是它能写下的，不重放，随日志封存
    const baseInfo = {
      generation: base ? WalWriter.generationOf(base.raw) : null,
      lastTimestamp: base && _isNum(base.raw.lastTimestamp) ? base.raw.lastTimestamp : 0,
    };
    let fresh = ops.filter((op) => WalWriter.isNewer(op, baseInfo));
    result.stale = ops.length - fresh.length;
    if (base && base.source === 'main' && baseInfo.generation !== null) {
      const limit = baseInfo.generation + WAL_GENERATION_REACH;
      const beyond = (op) => _isObj(op) && Number.isSafeInteger(op.gen) && op.gen > limit;
      result.ahead = fresh.filter(beyond).length;
      if (result.ahead > 0) {
        fresh = fresh.filter((op) => !beyond(op));
        ErrorLog.report('L2', 'save', '操作日志里有远远新于主存档的记录，未重放', { ahead: result.ahead });
        const copy = await keep('tempLog', 'wal_ahead', '.jsonl', logText);
        if (!copy) this._blockReason = this._blockReason || '操作日志里有未重放的记录且无法留底，暂不清空它';
        result.notices.push(`操作日志里有 ${result.ahead} 条记录远远新于主存档，不是它之后写下的，没有重放` +
          (copy ? `；日志已封存到 ${copy}` : '；日志原样保留'));
      }
    }
    if (base) {
      store.replaceState(base.graph.nodes, base.graph.connections, { silent: true, quickCaptureSlots: base.graph.quickCaptureSlots });
      result.doc = base.raw;
      result.source = base.source;
    } else {
      store.replaceState([], [], { silent: true });
    }
    if (fresh.length > 0) {
      if (base) {
        Logger.info(`崩溃恢复：WAL 增量重放 ${fresh.length} 条操作`);
      } else {
        Logger.warn('主存档无效，尝试从日志重建');
        ErrorLog.report('L2', 'save', '主存档无效，已尝试从操作日志重建', { ops: fresh.length });
        result.notices.push(`主存档无效，已从操作日志重建（${fresh.length} 条操作）`);
      }
      const before = base ? base.graph.nodes.map((n) => n.id) : [];
      const tally = store.applyOperations(fresh);
      result.replayed = fresh.length;
      result.failed = tally.failed;
      if (tally.failed > 0) {
        // 没有完全重放成功：日志清空之前先留一份
        const copy = await keep('tempLog', 'wal_unreplayed', '.jsonl', logText);
        if (!copy) this._blockReason = this._blockReason || '操作日志没能完整重放且无法留底，暂不清空它';
        result.notices.push(`有 ${tally.failed} 条操作没能重放` + (copy ? `，日志已封存到 ${copy}` : '，日志原样保留'));
      }
      // 重放删掉了基线里的节点：它写回去之前，先留一份重放前的文件
      if (before.some((id) => !store.getNode(id))) {
        const key = base.source === 'save' ? `saves/${activeName}` : 'mainSave';
        const file = base.source === 'main' ? 'main.json' : `存档「${activeName}」的文件`;
        // 桌面版里旧的本地存储存档不在任何文件里：没有要留的
        const onDisk = !(base.source === 'legacy' && storage.isFileMode);
        const copy = onDisk ? await keep(key, 'main_before_replay', '.json', base.text) : null;
        if (!copy && onDisk) this._blockReason = this._blockReason || '重放删除了节点且无法留底，暂不覆盖主存档';
        result.notices.push(`崩溃恢复：重放了 ${fresh.length} 条操作，其中删除了节点` +
          (copy ? `；重放前的 ${file} 已另存到 ${copy}` : ''));
      }
    }

    // 基线是有代数的主存档时，代数就接着它（之后的行才不会显得超前）；否则接着日志里最新的
    if (base && base.source === 'main' && baseInfo.generation !== null) {
      this.generation = baseInfo.generation;
    } else {
      let maxGen = baseInfo.generation ?? 0;
      for (const op of ops) if (_isObj(op) && Number.isSafeInteger(op.gen) && op.gen > maxGen) maxGen = op.gen;
      this.adoptGeneration(maxGen);
    }
    if (heldNodes && store.nodes.length === 0) this._holdEmpty = true;

    // 6. 立刻整份保存一次；它写好 main.json 后才清空日志。persist 收到基线文档，
    //    好在保存之前先让文档自带的设置生效
    if (typeof o.persist === 'function' && !this._blockReason && !(this._holdEmpty && store.nodes.length === 0)) {
      try {
        await o.persist(result.doc);
        result.saved = true;
      } catch (err) {
        result.error = ErrorLog._format([err]);
        Logger.error('[存档] 启动恢复后的保存失败，日志保留到下次:', err);
      }
    }
    return result;
  }

  // 读失败的原因说明文件里没有可留的内容（不是普通文件）。
  static _nothingToKeep(reason) {
    return typeof reason === 'string' && reason.includes('不是普通文件');
  }
}

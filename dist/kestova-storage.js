// 持久化层：浏览器里的两个存储后端、存储管理器与自动保存计时器。
// 依赖 kestova-core.js（FileBackend、Logger、ErrorLog、DamagedStores）。
'use strict';

// ---------------------------------------------------------------------------
// 基础设施层：浏览器里的两个存储后端。没有可写数据目录时 IndexedDB 当主存储，
// 它出错后本次运行改用分块的 localStorage；早期版本的旧数据也从 localStorage 读。
// ---------------------------------------------------------------------------

class IndexedDBBackend {
  constructor(dbName = 'VorelinDB', storeName = 'keyValueStore') {
    this.dbName = dbName;
    this.storeName = storeName;
    this._opening = null;
  }

  static _factory() {
    if (typeof indexedDB !== 'undefined' && indexedDB) return indexedDB;
    if (typeof window !== 'undefined' && window && window.indexedDB) return window.indexedDB;
    return null;
  }

  // 每个实例只打开一次，所有调用共用同一个打开过程；打开失败后这个实例一直失败。
  _db() {
    if (!this._opening) {
      this._opening = new Promise((resolve, reject) => {
        const factory = IndexedDBBackend._factory();
        if (!factory) {
          reject(new Error('IndexedDB 不可用（当前环境不支持）'));
          return;
        }
        const req = factory.open(this.dbName, 1);
        req.onupgradeneeded = () => {
          const db = req.result;
          if (!db.objectStoreNames.contains(this.storeName)) db.createObjectStore(this.storeName, { keyPath: 'key' });
        };
        req.onsuccess = () => resolve(req.result);
        req.onerror = () => reject(req.error || new Error('IndexedDB 打开失败'));
        req.onblocked = () => reject(new Error('IndexedDB 打开被阻塞（请关闭其他占用窗口）'));
      });
    }
    return this._opening;
  }

  async save(key, text) {
    const db = await this._db();
    return new Promise((resolve, reject) => {
      const tx = db.transaction(this.storeName, 'readwrite');
      tx.oncomplete = () => resolve(true);
      tx.onabort = () => reject(tx.error || new Error('IndexedDB 写入事务中止'));
      tx.onerror = () => reject(tx.error || new Error('IndexedDB 写入失败'));
      tx.objectStore(this.storeName).put({ key: String(key), value: String(text) });
    });
  }

  async load(key) {
    const db = await this._db();
    return new Promise((resolve, reject) => {
      const tx = db.transaction(this.storeName, 'readonly');
      tx.onabort = () => reject(tx.error || new Error('IndexedDB 读取事务中止'));
      const req = tx.objectStore(this.storeName).get(String(key));
      req.onsuccess = () => {
        const rec = req.result;
        resolve(rec && rec.value !== undefined && rec.value !== null ? rec.value : null);
      };
      req.onerror = () => reject(req.error || new Error('IndexedDB 读取失败'));
    });
  }

  async remove(key) {
    const db = await this._db();
    return new Promise((resolve, reject) => {
      const tx = db.transaction(this.storeName, 'readwrite');
      tx.oncomplete = () => resolve(true);
      tx.onabort = () => reject(tx.error || new Error('IndexedDB 删除事务中止'));
      tx.onerror = () => reject(tx.error || new Error('IndexedDB 删除失败'));
      tx.objectStore(this.storeName).delete(String(key));
    });
  }

  async listSubdir(prefix) {
    const p = String(prefix).endsWith('/') ? String(prefix) : String(prefix) + '/';
    const db = await this._db();
    const keys = await new Promise((resolve, reject) => {
      const tx = db.transaction(this.storeName, 'readonly');
      tx.onabort = () => reject(tx.error || new Error('IndexedDB 读取事务中止'));
      const req = tx.objectStore(this.storeName).getAllKeys();
      req.onsuccess = () => resolve(req.result || []);
      req.onerror = () => reject(req.error || new Error('IndexedDB 读取失败'));
    });
    return keys.filter((k) => typeof k === 'string' && k.startsWith(p)).map((k) => k.slice(p.length));
  }
}

// 键 K 的第 i 块放在 "kestova:K:i"；超过一块的值另有 "kestova:K:meta" = {"count": n}。
// 所有操作同步，出错（包括配额满）时记日志、标记 degraded，返回 false 或 null。
class LocalStorageBackend {
  constructor(prefix = 'kestova', chunkSize = 1400000) {
    this.prefix = prefix;
    this.chunkSize = chunkSize;
  }

  static _storage() {
    if (typeof localStorage !== 'undefined' && localStorage) return localStorage;
    if (typeof window !== 'undefined' && window && window.localStorage) return window.localStorage;
    throw new Error('localStorage 不可用');
  }

  _chunkKey(key, i) {
    return `${this.prefix}:${key}:${i}`;
  }

  _metaKey(key) {
    return `${this.prefix}:${key}:meta`;
  }

  _count(ls, key) {
    const meta = ls.getItem(this._metaKey(key));
    if (meta === null) return null;
    const n = Number(JSON.parse(meta).count);
    return Number.isInteger(n) && n >= 0 ? n : 0;
  }

  save(key, text) {
    try {
      const ls = LocalStorageBackend._storage();
      const t = String(text);
      let n;
      if (t.length <= this.chunkSize) {
        ls.setItem(this._chunkKey(key, 0), t);
        ls.removeItem(this._metaKey(key));
        n = 1;
      } else {
        n = Math.ceil(t.length / this.chunkSize);
        for (let i = 0; i < n; i++) ls.setItem(this._chunkKey(key, i), t.slice(i * this.chunkSize, (i + 1) * this.chunkSize));
        ls.setItem(this._metaKey(key), JSON.stringify({ count: n }));
      }
      // 先前更长的值留下的块一律清掉，不占配额
      for (let i = n; ls.getItem(this._chunkKey(key, i)) !== null; i++) ls.removeItem(this._chunkKey(key, i));
      return true;
    } catch (err) {
      _storageFailure('LocalStorageBackend.save 失败:', err);
      return false;
    }
  }

  load(key) {
    try {
      const ls = LocalStorageBackend._storage();
      const count = this._count(ls, key);
      if (count === null) return ls.getItem(this._chunkKey(key, 0));
      let out = '';
      for (let i = 0; i < count; i++) out += ls.getItem(this._chunkKey(key, i)) ?? '';
      return out;
    } catch (err) {
      _storageFailure('LocalStorageBackend.load 失败:', err);
      return null;
    }
  }

  remove(key) {
    try {
      const ls = LocalStorageBackend._storage();
      const count = this._count(ls, key);
      if (count === null) {
        ls.removeItem(this._chunkKey(key, 0));
      } else {
        for (let i = 0; i < count; i++) ls.removeItem(this._chunkKey(key, i));
        ls.removeItem(this._metaKey(key));
      }
      return true;
    } catch (err) {
      _storageFailure('LocalStorageBackend.remove 失败:', err);
      return false;
    }
  }

  getLegacy(rawKey) {
    try {
      return LocalStorageBackend._storage().getItem(String(rawKey));
    } catch (err) {
      Logger.error('读取旧存档失败:', err);
      return null;
    }
  }

  // localStorage 里以 "kestova:prefix/" 开头的键（只看第 0 块）。
  listSubdir(prefix) {
    try {
      const ls = LocalStorageBackend._storage();
      const p = String(prefix).endsWith('/') ? String(prefix) : String(prefix) + '/';
      const head = `${this.prefix}:${p}`;
      const out = [];
      for (let i = 0; i < ls.length; i++) {
        const k = ls.key(i);
        if (typeof k === 'string' && k.startsWith(head) && k.endsWith(':0')) out.push(k.slice(head.length, -2));
      }
      return out;
    } catch (err) {
      _storageFailure('LocalStorageBackend.listSubdir 失败:', err);
      return [];
    }
  }
}

function _storageFailure(message, err) {
  Logger.error(message, err);
  ErrorLog.mark('degraded');
}

// ---------------------------------------------------------------------------
// 持久化层：存储管理器与自动保存计时器。
// 文件模式（桌面程序，数据目录可写）一切进文件，失败交给调用方，绝不改写到浏览器存储；
// 浏览器模式以 IndexedDB 为主，第一次出错后本次运行改用 localStorage。
// ---------------------------------------------------------------------------

const DEFAULT_SAVE_NAME = '默认存档';

// 存档清单的形状（readStoreDocument 的 shape）：对象；当前存档名要是文本，格式版本要是数字。
function _saveManifestShape(v) {
  if (v === undefined) return { value: {}, lost: false };
  if (!_isObj(v)) return { value: {}, lost: true };
  const out = { ...v };
  let lost = false;
  for (const [k, type] of [['activeSave', 'string'], ['formatVersion', 'number']]) {
    if (!_present(out[k]) || typeof out[k] === type) continue;
    delete out[k];
    lost = true;
  }
  return { value: out, lost };
}
const LEGACY_MAIN_SAVE_KEYS = Object.freeze(['kestovaUnifiedSave', 'kestovaAutoSave', 'kestovaMainSave']);
const LEGACY_MIGRATED_FLAG = 'kestova:migrated_v2';

class StorageManager {
  constructor() {
    this.primary = new IndexedDBBackend();
    this.fallback = new LocalStorageBackend();
    this._fellBack = false;
    this._fileMode = false;
  }

  get isFileMode() {
    return this._fileMode;
  }

  get primaryHealthy() {
    return !this._fellBack;
  }

  // 桌面版的数据目录只能读：照常读，什么也不写。
  get isReadOnly() {
    return this._fileMode && this.primary.readOnly === true;
  }

  async init() {
    if (await FileBackend.isAvailable()) {
      this.primary = await FileBackend.create();
      this._fileMode = true;
    } else {
      this.primary = new IndexedDBBackend();
      this._fileMode = false;
    }
    this.fallback = new LocalStorageBackend();
    this._fellBack = false;
  }

  _fallBack(message, err) {
    Logger.warn(message, err);
    ErrorLog.mark('degraded');
    this._fellBack = true;
  }

  // ----- 按键存取文本

  async saveRaw(key, text) {
    if (this._fileMode) return this.primary.save(key, text);
    if (!this._fellBack) {
      try {
        await this.primary.save(key, text);
        return true;
      } catch (err) {
        this._fallBack('[StorageManager] IndexedDB 写入失败，降级 localStorage:', err);
      }
    }
    return this.fallback.save(key, text);
  }

  async loadRaw(key) {
    if (this._fileMode) return this.primary.load(key);
    if (!this._fellBack) {
      try {
        const v = await this.primary.load(key);
        if (v !== null && v !== undefined) return v;
      } catch (err) {
        this._fallBack('[StorageManager] IndexedDB 读取失败，降级 localStorage:', err);
      }
    }
    const local = this.fallback.load(key);
    if (local === null || local === undefined) return null;
    if (!this._fellBack) {
      // IndexedDB 只是缺这个键：搬过去，本地的块随后删掉
      try {
        await this.primary.save(key, local);
        this.fallback.remove(key);
        if (key === 'mainSave') this._setLegacyFlag();
        Logger.info(`[迁移] ${key} 已从 localStorage 迁移至 IndexedDB`);
      } catch (err) {
        Logger.warn(`[迁移] ${key} 回写 IndexedDB 失败，暂保留 localStorage 数据:`, err);
      }
    }
    return local;
  }

  // ----- 页面改写的存储（DamagedStores 的规矩）

  // 按键读一份整文档：坏了先另存再告诉用户（label 是它的中文名），答 {value, problem}，从不抛错。
  async openStore(key, label, shape) {
    if (this._fileMode) return DamagedStores.openFile({ label, root: this.primary.rootDir, name: FileBackend.fileFor(key), shape });
    let text = null;
    try {
      text = await this.loadRaw(key);
    } catch (err) {
      Logger.warn(`[存储] 读取 ${key} 失败:`, err);
      return { value: shape(undefined).value, problem: ErrorLog._format([err]) };
    }
    const r = readStoreDocument(text, shape);
    if (r.problem) await this.keepDamaged(key, label, r.problem, text);
    return r;
  }

  // 读不出来的键（权限、过大……）：文件模式里本次运行不再改写它，告诉用户（DamagedStores.unreadable）。
  holdUnreadable(key, label, error) {
    if (this._fileMode) DamagedStores.unreadable({ label, root: this.primary.rootDir, name: FileBackend.fileFor(key), error });
  }

  // 文件模式里宽松地读一个键的文件（不是 UTF-8 的字节换成替换字符）：{text, lenient} 或 null。
  async loadStoreText(key) {
    if (this._fileMode) return DamagedStores.readFile(this.primary.rootDir, FileBackend.fileFor(key));
    const text = await this.loadRaw(key);
    return typeof text === 'string' ? { text, lenient: false } : null;
  }

  // 坏掉的键另存一份并告诉用户：文件模式在文件旁边，浏览器存储另起一个键。答副本名，另存不成时为 null。
  async keepDamaged(key, label, problem, text) {
    if (this._fileMode) return DamagedStores.keepFile({ label, root: this.primary.rootDir, name: FileBackend.fileFor(key), problem });
    const copy = `${key}.damaged-${DamagedStores.stamp()}`;
    try {
      await this.saveRaw(copy, typeof text === 'string' ? text : await this.loadRaw(key));
      DamagedStores.report(`${label}已损坏，已另存为 ${copy}，其余内容照常可用`);
      return copy;
    } catch (err) {
      DamagedStores.report(`${label}已损坏，没能另存副本（${ErrorLog._format([err])}）`);
      return null;
    }
  }

  // 按行的文件先读尾巴（见 FileBackend.loadTail）；浏览器存储没有这种读法，一次给全文（start 为 0）。
  async loadRawTail(key, maxBytes) {
    if (this._fileMode) return this.primary.loadTail(key, maxBytes);
    const text = await this.loadRaw(key);
    return typeof text === 'string' ? { text, start: 0, lenient: false } : null;
  }

  loadRawHead(key, end) {
    if (this._fileMode) return this.primary.loadHead(key, end);
    return Promise.reject(new Error('浏览器存储没有分段读取'));
  }

  async removeRaw(key) {
    if (this._fileMode) return this.primary.remove(key);
    if (!this._fellBack) {
      try {
        await this.primary.remove(key);
        return true;
      } catch (err) {
        this._fallBack('[StorageManager] IndexedDB 删除失败，降级 localStorage:', err);
      }
    }
    return this.fallback.remove(key);
  }

  getLegacy(rawKey) {
    return this.fallback.getLegacy(rawKey);
  }

  _setLegacyFlag() {
    try {
      LocalStorageBackend._storage().setItem(LEGACY_MIGRATED_FLAG, 'true');
    } catch (_) { /* 标记写不进去不影响数据 */ }
  }

  _removeLegacy(rawKey) {
    try {
      LocalStorageBackend._storage().removeItem(rawKey);
    } catch (_) { /* 留着旧项也无妨 */ }
  }

  // ----- 工作存档与浏览器模式的日志

  // bytes：全文的 UTF-8（有时文件模式直接写它，省得桥再把长文本编一遍）。
  saveMainSave(text, bytes = null) {
    return this.saveRaw('mainSave', this._fileMode && ArrayBuffer.isView(bytes) ? bytes : text);
  }

  async loadMainSave() {
    const text = await this.loadRaw('mainSave');
    if (typeof text === 'string' && text !== '') return text;
    for (const name of LEGACY_MAIN_SAVE_KEYS) {
      const legacy = this.getLegacy(name);
      if (legacy === null || legacy === undefined) continue;
      if (this.primaryHealthy) {
        try {
          await this.saveRaw('mainSave', legacy);
          this._removeLegacy(name);
          this._setLegacyFlag();
          Logger.info(`[迁移] 旧存档 ${name} 已迁移至 IndexedDB`);
        } catch (err) {
          Logger.warn(`[迁移] 旧存档 ${name} 回写 IndexedDB 失败:`, err);
        }
      }
      return legacy;
    }
    return null;
  }

  saveTempLog(text) {
    return this.saveRaw('tempLog', text);
  }

  loadTempLog() {
    return this.loadRaw('tempLog');
  }

  clearTempLog() {
    return this.removeRaw('tempLog');
  }

  // 往 wal.jsonl 追加一行；从不拒绝，失败时解析为 false。
  async appendWal(line) {
    if (!this.primary || typeof this.primary.appendLine !== 'function') return false;
    const text = String(line);
    try {
      return await this.primary.appendLine('tempLog', text.endsWith('\n') ? text : text + '\n');
    } catch (err) {
      Logger.error('[StorageManager] WAL 追加失败:', err);
      ErrorLog.mark('degraded');
      return false;
    }
  }

  clearWal() {
    if (this.primary && typeof this.primary.clearLines === 'function') return this.primary.clearLines('tempLog');
    return this.removeRaw('tempLog');
  }

  // 清空日志而不落盘：只用于其中每一行都已写进落了盘的主存档的时候（断电时没清掉的行不比主存档新，
  // 重放时照样跳过）。截断不成（比如那里是个链接）时改用 clearWal。
  async truncateWal() {
    if (!this.primary || typeof this.primary.truncateLines !== 'function') return this.clearWal();
    try {
      return await this.primary.truncateLines('tempLog');
    } catch (err) {
      if (this.isReadOnly) throw err;
      Logger.warn('[StorageManager] 日志截断失败，改为整个重写:', err);
      return this.clearWal();
    }
  }

  // 日志全文；文件模式下遇到坏掉的 UTF-8 尾巴也读得出来。
  loadWalText() {
    if (this.primary && typeof this.primary.loadLenient === 'function') return this.primary.loadLenient('tempLog');
    return this.loadRaw('tempLog');
  }

  async appendRaw(key, line) {
    const text = String(line) + '\n';
    if (this._fileMode) return this.primary.appendLine(key, text);
    const old = await this.loadRaw(key);
    return this.saveRaw(key, (old ?? '') + text);
  }

  // ----- 命名存档与云端副本

  async _listNames(sub, onError) {
    try {
      const backend = this._fellBack ? this.fallback : this.primary;
      if (!backend || typeof backend.listSubdir !== 'function') return [];
      const names = await backend.listSubdir(sub);
      return Array.isArray(names) ? names : [];
    } catch (err) {
      onError(err);
      return [];
    }
  }

  listSaveNames() {
    return this._listNames('saves', (err) => Logger.warn('[存档] 列举存档失败:', err));
  }

  readSave(name) {
    return this.loadRaw('saves/' + name);
  }

  writeSave(name, text) {
    return this.saveRaw('saves/' + name, text);
  }

  // 整份保存的最后一步：刚写进主存档的 text 也成为存档 name 的内容。文件模式下由后端
  // 复制 main.json，文档只过一次桥；其他模式照常写一遍。
  writeSaveFromMain(name, text) {
    if (this._fileMode && typeof this.primary.copy === 'function') return this.primary.copy('mainSave', 'saves/' + name);
    return this.writeSave(name, text);
  }

  removeSave(name) {
    return this.removeRaw('saves/' + name);
  }

  // 调用方已确认旧档存在、新名字空闲。先写新的再删旧的；删不掉时撤回新写的，
  // 绝不留下两份同样的存档。
  async renameSave(oldName, newName) {
    const text = await this.readSave(oldName);
    if (text === null || text === undefined) throw new Error('source-missing');
    await this.writeSave(newName, text);
    try {
      const removed = await this.removeSave(oldName);
      if (removed === false) throw new Error('remove failed');
    } catch (_) {
      try {
        await this.removeSave(newName);
      } catch (__) { /* 撤回失败也按回滚报告 */ }
      throw new Error('rename-rollback');
    }
    return true;
  }

  listMobileSaveNames() {
    return this._listNames('mobile_saves', (err) => {
      Logger.warn('[云端存档] 列举本地副本失败:', err);
      ErrorLog.report('L1', 'cloud', '本地副本列表读取失败，可稍后重试', { reason: ErrorLog._format([err]) });
    });
  }

  readMobileSave(name) {
    return this.loadRaw('mobile_saves/' + name);
  }

  writeMobileSave(name, text) {
    return this.saveRaw('mobile_saves/' + name, text);
  }

  removeMobileSave(name) {
    return this.removeRaw('mobile_saves/' + name);
  }

  // ----- 存档清单：整个对象读出、改一个键、整个写回，认不得的键原样保留。读坏了的清单第一次读到时
  // 原样另存、告诉用户（DamagedStores），读得出的键马上写回，此后都读这一份。

  async _readManifest() {
    const got = await this.loadStoreText('__manifest__');
    const r = readStoreDocument(got ? got.text : null, _saveManifestShape);
    const problem = r.problem || (got && got.lenient ? '夹着不是 UTF-8 的字节' : null);
    if (problem && !this._manifestKept) {
      this._manifestKept = true;
      const copy = await this.keepDamaged('__manifest__', '存档清单', problem, got.text);
      if (copy !== null && !this.isReadOnly) {
        try {
          await this.saveRaw('__manifest__', JSON.stringify(r.value));
        } catch (err) {
          Logger.warn('[存档] 存档清单写回失败:', err);
        }
      }
    }
    return r.value;
  }

  async getManifestField(key) {
    const m = await this._readManifest();
    return Object.prototype.hasOwnProperty.call(m, key) && m[key] !== undefined ? m[key] : null;
  }

  async setManifestField(key, value) {
    const m = await this._readManifest();
    m[key] = value;
    return this.saveRaw('__manifest__', JSON.stringify(m));
  }

  async getActiveSaveName() {
    const name = await this.getManifestField('activeSave');
    return typeof name === 'string' && name !== '' ? name : DEFAULT_SAVE_NAME;
  }

  setActiveSaveName(name) {
    return this.setManifestField('activeSave', name);
  }

  // 每次启动 init 之后运行一次：文件模式下还没有清单时，把浏览器存储里的数据搬进文件。
  // 只搬文件还不存在的键；工作存档没搬（文件里已有）时，它的旧日志也不搬，免得重放到别的存档上。
  async migrateLegacyToFile() {
    if (!this._fileMode || this.isReadOnly) return;
    if ((await this.loadStoreText('__manifest__')) !== null) return;
    const idb = new IndexedDBBackend();
    const read = async (key) => {
      try {
        return await idb.load(key);
      } catch (_) {
        return null;
      }
    };
    let mainMigrated = false;
    for (const key of ['mainSave', 'appSettings', 'moveTargets']) {
      const value = await read(key);
      if (value === null || value === undefined) continue;
      const existing = await this.primary.load(key);
      if (existing !== null && existing !== '') {
        Logger.warn(`[迁移] ${key} 的文件已存在，保留文件，不用浏览器存储里的旧数据覆盖`);
        continue;
      }
      await this.primary.save(key, value);
      if (key === 'mainSave') mainMigrated = true;
    }
    if (mainMigrated) {
      const log = await read('tempLog');
      if (typeof log === 'string' && log !== '') {
        try {
          const ops = JSON.parse(log);
          if (!Array.isArray(ops)) throw new Error('不是数组');
          for (const op of ops) await this.appendWal(JSON.stringify(op) + '\n');
        } catch (err) {
          Logger.warn('旧 tempLog 迁移解析失败:', err);
        }
      }
    }
    await this.primary.save('__manifest__', JSON.stringify({
      formatVersion: 1, migratedFrom: 'indexeddb', migratedAt: Date.now(),
    }));
    Logger.info('[迁移] IndexedDB → 文件后端完成');
  }

  // ----- 数据位置与导出（文件模式）

  getDataDir() {
    return this._fileMode ? this.primary.rootDir : null;
  }

  getDataLocation() {
    return this._fileMode ? this.primary.location || '' : null;
  }

  // title：对话框的标题，说它做什么（"导出蓝图包"）
  async pickExportPath(defaultName, defaultDir, title) {
    if (!this._fileMode) return null;
    const chosen = await FileBackend._invoke('zq_pick_save_path', {
      defaultName: defaultName ? String(defaultName) : 'export.json',
      defaultDir: defaultDir ? String(defaultDir) : null,
      title: title ? String(title) : null,
    });
    return typeof chosen === 'string' && chosen !== '' ? chosen : null;
  }

  writeFileTo(path, content) {
    return FileBackend._invoke('zq_export_file', { path: String(path), content: String(content) });
  }

  async listDirNames(absDir) {
    if (!this._fileMode) return [];
    const r = await FileBackend._invoke('zq_list_dir', { root: String(absDir) });
    return Array.isArray(r) ? r : [];
  }

  changeDataLocation(location) {
    return FileBackend._invoke('zq_set_data_dir', { newPath: String(location) });
  }

  // ----- 备份命令的薄包装：回复原样交回；浏览器模式不调用

  _backup(cmd, args) {
    if (!this._fileMode) return Promise.resolve({ ok: false, reason: '仅桌面版支持' });
    return FileBackend._invoke(cmd, args);
  }

  backupRead(name) {
    return this._backup('zq_backup_read', { name });
  }

  backupWrite(name, content) {
    return this._backup('zq_backup_write', { name, content });
  }

  backupDelete(name) {
    return this._backup('zq_backup_delete', { name });
  }

  backupRename(oldName, newName) {
    return this._backup('zq_backup_rename', { oldName, newName });
  }

  backupExists(name) {
    return this._backup('zq_backup_exists', { name });
  }

  getBackupDir() {
    return this._backup('zq_backup_get_dir', {});
  }

  backupArchive(name) {
    return this._backup('zq_backup_archive', { name });
  }

  backupArchiveCurrent(name, root) {
    return this._backup('zq_backup_archive_current', { name, root });
  }

  // ----- 浏览器模式下的文件交换

  async exportData(data, fileName) {
    const name = fileName || `kestova-backup-${new Date().toISOString().slice(0, 10)}.json`;
    const blob = new Blob([JSON.stringify(data, null, 2)], { type: 'application/json' });
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    setTimeout(() => {
      a.remove();
      URL.revokeObjectURL(url);
    }, 100);
    return { success: true };
  }

  importData() {
    return new Promise((resolve) => {
      const input = document.createElement('input');
      input.type = 'file';
      input.accept = '.json';
      // 选择框开着的时候输入框挂在页面上（看不见）：不在文档里的元素可能在这期间被回收，
      // 选好的文件就没有人接了
      Object.assign(input.style, { position: 'fixed', left: '-10000px', top: '0', width: '1px', height: '1px', opacity: '0' });
      if (document.body) document.body.appendChild(input);
      let settled = false;
      const finish = (r) => {
        if (settled) return;
        settled = true;
        input.remove();
        resolve(r);
      };
      input.addEventListener('change', () => {
        const file = input.files && input.files[0];
        if (!file) {
          finish({ success: false, canceled: true });
          return;
        }
        file.text().then((text) => {
          try {
            finish({ success: true, data: parseOutsideJson(text) });
          } catch (err) {
            finish({ success: false, message: userFailureText(err, '无效的存档文件格式') });
          }
        }, (err) => finish({ success: false, message: userFailureText(err, '无效的存档文件格式') }));
      });
      // 选择框关掉却没选文件：视为取消
      input.addEventListener('cancel', () => finish({ success: false, canceled: true }));
      input.click();
    });
  }
}

// 连续改动只在最后一次之后 delay 毫秒保存一次；flush 立刻保存并交回回调的结果。
class AutoSaveScheduler {
  constructor(onSave, delay = 3000) {
    this.onSave = onSave;
    this.delay = delay;
    this._timer = null;
  }

  get pending() {
    return this._timer !== null;
  }

  schedule() {
    if (this._timer !== null) clearTimeout(this._timer);
    this._timer = setTimeout(() => {
      this._timer = null;
      this.onSave();
    }, this.delay);
  }

  flush() {
    this.stop();
    return this.onSave();
  }

  stop() {
    if (this._timer !== null) clearTimeout(this._timer);
    this._timer = null;
  }
}

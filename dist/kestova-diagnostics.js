// 环境探测与诊断包（设置里诊断小节的三个按钮背后；混入控制器原型）。
// 依赖 kestova-core.js 一组（EnvProbe、ErrorLog）与 kestova-app.js。
'use strict';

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

Object.assign(AppController.prototype, AppDiagnostics);

// 翻译：配置的唯一入口、翻译历史与快捷翻译的流程（混入控制器原型）。
// 依赖 kestova-core.js 一组、translate.js 与 kestova-app.js。
'use strict';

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

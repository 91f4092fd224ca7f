// 基础设施层：后端桥接（FileBackend._invoke）与文件存储后端（FileBackend 的实例）。
// 主窗口所有脚本都经由 FileBackend._invoke 调用后端命令。
'use strict';

// 首帧之后才载入的脚本（实时翻译会话、组件管理、OCR 引擎、人机验证小部件，见 index.html 的加载器）：
// 它们载完（或载不到）时兑现，还没开始载就从这里开始。没有加载器的页面立即兑现。
function whenLateScripts() {
  const load = typeof window !== 'undefined' && window ? window.__zqLateScripts : null;
  if (typeof load !== 'function') return Promise.resolve();
  try {
    return Promise.resolve(load()).catch(() => undefined);
  } catch (_) {
    return Promise.resolve();
  }
}

class FileBackend {
  // 按固定顺序寻找宿主注入的桥：页面全局的 invoke 函数、宿主内部桥对象的 invoke、
  // 宿主公开全局对象的 invoke。第一个存在的接手调用，名称与参数原样传入；
  // 回复或错误文本原样返回给调用方，这里不加不捕获任何东西。唯一的例外：读坏了又没能另存的
  // 存储文件（DamagedStores.hold），本次运行对它的写在这里就拒绝。
  static _invoke(cmd, args) {
    if (typeof window === 'undefined' || !window) {
      return Promise.reject('后端桥不可用：没有 window 对象');
    }
    if (DamagedStores.refuses(cmd, args)) return Promise.reject(DamagedStores.HELD);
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

  // 宿主不在（普通浏览器）时 _invoke 给出的拒绝。
  static isBridgeUnavailable(err) {
    return typeof err === 'string' && err.startsWith('后端桥不可用');
  }

  // ----- 文件后端：每个键一份数据目录里的文件

  // readOnly：数据目录读得出来、写不进去（只读的介质或权限）。这时照常读，写一律拒绝，
  // 绝不改用别处的目录。
  constructor(rootDir, location, readOnly = false) {
    this.rootDir = rootDir;
    this.location = typeof location === 'string' ? location : '';
    this.readOnly = Boolean(readOnly);
  }

  // 后端给出了数据目录（可写或只读）时为真；从不拒绝。
  static async isAvailable() {
    try {
      const info = await FileBackend._invoke('zq_data_dir');
      return _isObj(info) && typeof info.writable === 'boolean' && typeof info.path === 'string' && info.path !== '';
    } catch (_) {
      return false;
    }
  }

  static async create() {
    const info = await FileBackend._invoke('zq_data_dir');
    if (!_isObj(info) || typeof info.writable !== 'boolean' || typeof info.path !== 'string' || info.path === '') {
      throw new Error('数据目录不可用');
    }
    if (info.writable) await FileBackend._invoke('zq_ensure_dir', { root: info.path });
    return new FileBackend(info.path, typeof info.location === 'string' ? info.location : '', !info.writable);
  }

  _refuseWrite() {
    if (this.readOnly) throw new Error(FileBackend.READ_ONLY);
  }

  // 键 → 数据目录里的相对文件名。带 "/" 的键落在同名子文件夹里。
  static fileFor(key) {
    const k = String(key);
    return Object.prototype.hasOwnProperty.call(FileBackend.KEY_FILES, k) ? FileBackend.KEY_FILES[k] : k + '.json';
  }

  async save(key, text) {
    this._refuseWrite();
    const name = FileBackend.fileFor(key);
    if (ArrayBuffer.isView(text)) {
      // 已编成 UTF-8 的文本按字节交给后端，连同字节数：桥传不了字节时它们变成 Base64 文本，
      // 大小对不上，后端什么也不写；那时改传文本
      try {
        await FileBackend._invoke('zq_write_atomic', { root: this.rootDir, name, content: text, size: text.byteLength });
        return true;
      } catch (err) {
        if (!String(err).includes(FileBackend.SIZE_MISMATCH)) throw err;
        _coreLog('warn', '[存储] 字节没能原样送到后端，改传文本');
        text = new TextDecoder().decode(text);
      }
    }
    await FileBackend._invoke('zq_write_atomic', { root: this.rootDir, name, content: String(text) });
    return true;
  }

  async load(key) {
    const r = await FileBackend._invoke('zq_read_text', { root: this.rootDir, name: FileBackend.fileFor(key) });
    return typeof r === 'string' ? r : null;
  }

  // 一行一条、最旧的在前的文件（历史）先读新的：{text, start, lenient} 是最后 maxBytes 字节里的整行，
  // 从文件的第 start 字节起；没有文件时 null。loadHead 再读 start 之前的那些字节（{text, lenient}）。
  // 夹着不是 UTF-8 的字节时按字节读回来，坏字节换成替换字符，lenient 为真（尾巴这时是整个文件）。
  async loadTail(key, maxBytes) {
    let r;
    try {
      r = await FileBackend._invoke('zq_read_text_tail', { root: this.rootDir, name: FileBackend.fileFor(key), maxBytes });
    } catch (err) {
      const bytes = await this._bytesIfNotUtf8(key, err);
      return { text: _decodeUtf8Bytes(bytes), start: 0, lenient: true };
    }
    return _isObj(r) && typeof r.text === 'string' && Number.isInteger(r.start) ? { text: r.text, start: r.start, lenient: false } : null;
  }

  async loadHead(key, end) {
    let r;
    try {
      r = await FileBackend._invoke('zq_read_text_head', { root: this.rootDir, name: FileBackend.fileFor(key), end });
    } catch (err) {
      const bytes = await this._bytesIfNotUtf8(key, err);
      return { text: _decodeUtf8Bytes(bytes.subarray(0, end)), lenient: true };
    }
    return { text: typeof r === 'string' ? r : '', lenient: false };
  }

  // 读取失败 err 是因为文件不是合法 UTF-8 时答文件的字节，否则把 err 抛回去。
  async _bytesIfNotUtf8(key, err) {
    if (!_isNotUtf8Error(err)) throw err;
    const b64 = await FileBackend._invoke('zq_read_binary', { path: _joinPath(this.rootDir, FileBackend.fileFor(key)) });
    return _base64Bytes(String(b64));
  }

  // 读文本；文件不是合法 UTF-8（比如断电时最后一行只写了半个字符）时按字节读回来，
  // 坏掉的字节换成替换字符，其余内容照常可用。
  async loadLenient(key) {
    const got = await DamagedStores.readFile(this.rootDir, FileBackend.fileFor(key));
    return got ? got.text : null;
  }

  async remove(key) {
    this._refuseWrite();
    await FileBackend._invoke('zq_remove_file', { root: this.rootDir, name: FileBackend.fileFor(key) });
    return true;
  }

  // 后端把一个键的文件原样复制成另一个键的（原子写入），文本不再经过桥。
  async copy(fromKey, toKey) {
    this._refuseWrite();
    await FileBackend._invoke('zq_copy_file', { root: this.rootDir, from: FileBackend.fileFor(fromKey), to: FileBackend.fileFor(toKey) });
    return true;
  }

  // line 由调用方带好结尾的 "\n"。
  async appendLine(key, line) {
    this._refuseWrite();
    await FileBackend._invoke('zq_append_line', { root: this.rootDir, name: FileBackend.fileFor(key), line: String(line) });
    return true;
  }

  async clearLines(key) {
    this._refuseWrite();
    await FileBackend._invoke('zq_write_atomic', { root: this.rootDir, name: FileBackend.fileFor(key), content: '' });
    return true;
  }

  // 就地截断成空文件，不落盘（比原子地写一个空文件少两次刷盘）。
  async truncateLines(key) {
    this._refuseWrite();
    await FileBackend._invoke('zq_truncate_file', { root: this.rootDir, name: FileBackend.fileFor(key) });
    return true;
  }

  async list() {
    const r = await FileBackend._invoke('zq_list_dir', { root: this.rootDir });
    return Array.isArray(r) ? r : [];
  }

  async listSubdir(sub) {
    const r = await FileBackend._invoke('zq_list_subdir', { root: this.rootDir, sub: String(sub) });
    if (!Array.isArray(r)) return [];
    return r.filter((n) => typeof n === 'string' && n.endsWith('.json')).map((n) => n.slice(0, -'.json'.length));
  }
}

// 只读数据目录里每一次写的拒绝理由
FileBackend.READ_ONLY = '数据目录只读，改动无法保存到这里';
// 后端收到的内容与给定的字节数不符（zq_write_atomic 的 size）
FileBackend.SIZE_MISMATCH = '写入的内容与给定的大小不符';

FileBackend.KEY_FILES = Object.freeze({
  mainSave: 'main.json',
  appSettings: 'appSettings.json',
  moveTargets: 'moveTargets.json',
  __manifest__: 'manifest.json',
  tempLog: 'wal.jsonl',
  translateHistory: 'translateHistory.jsonl',
  ocrHistory: 'ocrHistory.jsonl',
});

// Base64 → 文本，不合法的 UTF-8 字节换成 U+FFFD。
function _decodeUtf8Lenient(b64) {
  return _decodeUtf8Bytes(_base64Bytes(b64));
}

// 后端读文本时因为字节不是合法 UTF-8 而失败
function _isNotUtf8Error(err) {
  return /valid UTF-8/.test(ErrorLog._format([err]));
}

function _base64Bytes(b64) {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

function _decodeUtf8Bytes(bytes) {
  return new TextDecoder('utf-8').decode(bytes);
}

// ---------------------------------------------------------------------------
// 基础设施层：页面日志器（Logger）与错误日志（ErrorLog）。
// Logger 是所有脚本共用的控制台日志器，把每条记录交给登记的去处；ErrorLog 在内存里保留
// 最近的事件，按天写 logs/app-YYYYMMDD.log，页面隐藏时写会话摘要。任何内容写出前先脱敏，
// 什么都不上传。两者都从不向调用方抛错。
// ---------------------------------------------------------------------------

// 两套级别共用一把尺子。
const LOG_LEVEL_RANK = new Map([
  ['debug', 0], ['log', 1], ['info', 2], ['warn', 3], ['error', 4],
  ['L0', 0], ['L1', 2], ['L2', 3], ['L3', 4],
]);

class Logger {
  static setLevel(level) {
    if (['debug', 'log', 'info', 'warn', 'error'].includes(level)) Logger.level = level;
  }

  // 没有 id 或函数的去处不收；同 id 的就地替换。
  static attach(sink) {
    if (!sink || typeof sink.id !== 'string' || sink.id === '' || typeof sink.fn !== 'function') return;
    const entry = { id: sink.id, min: sink.min || 'debug', fn: sink.fn };
    const i = Logger.sinks.findIndex((s) => s.id === entry.id);
    if (i >= 0) Logger.sinks[i] = entry;
    else Logger.sinks.push(entry);
  }

  static detach(id) {
    Logger.sinks = Logger.sinks.filter((s) => s.id !== id);
  }

  static debug(...args) {
    if (Logger.level !== 'debug') return;
    console.debug('[DBG]', ...args);
    Logger._handOn('debug', args);
  }

  static log(...args) {
    if (Logger.level !== 'error') console.log('[LOG]', ...args);
    Logger._handOn('log', args);
  }

  static info(...args) {
    if (Logger.level !== 'error') console.info('[INF]', ...args);
    Logger._handOn('info', args);
  }

  static warn(...args) {
    console.warn('[WRN]', ...args);
    Logger._handOn('warn', args);
  }

  static error(...args) {
    console.error('[ERR]', ...args);
    Logger._handOn('error', args);
  }

  static _handOn(level, args) {
    if (Logger.sinks.length === 0) return;
    for (const sink of Logger.sinks.slice()) {
      if (!ErrorLog.levelGE(level, sink.min)) continue;
      try {
        sink.fn(level, args);
      } catch (_) { /* 去处自己出错不影响别的去处 */ }
    }
  }
}
Logger.level = 'info';
Logger.sinks = [];

// 设置里加密保存的凭据字段名；脱敏时这些名字后面的值一律抹掉（带不带 JSON 引号都算）。
const CREDENTIAL_FIELD_NAMES = Object.freeze([
  'key', 'apiKey', 'appKey', 'appSecret', 'secretKey', 'secretAccessKey', 'accessKeyId', 'accessKeySecret',
  'token', 'password',
]);

const _SCRUB_WORDS = Array.from(new Set(['token', 'api_key', 'apikey', 'password', 'passwd', 'secret',
  ...CREDENTIAL_FIELD_NAMES.map((n) => n.toLowerCase())]));

// 脱敏里的几趟扫描。全局正则在长文本上会在每个位置重试（平方时间），这里改成：先用 indexOf
// 找出可能的位置（"=" 与 ":"、"@"），再只在那一小段上判断；长段 base64 每 100 个字符抽查一次。
// 结果与下面各函数注释里的正则一样（测试拿这些正则对照）。
const _SCRUB_WORD_SET = new Set(_SCRUB_WORDS);
const _SCRUB_WORD_LENGTHS = new Set([..._SCRUB_WORDS, 'authorization'].map((w) => w.length));
// 各密钥名的末字母（大小写都算）：分隔符前的词不以它们结尾就不必再看
const _SCRUB_WORD_LAST = _charTable([..._SCRUB_WORDS, 'authorization'].map((w) => w.slice(-1) + w.slice(-1).toUpperCase()).join(''));
// 验证码：不用 i 标志、把 code 写成字母组，和 /(code|验证码)(\D{0,6})\d{6}/gi 一样，但快得多
const _SCRUB_CODE = /([cC][oO][dD][eE]|验证码)(\D{0,6})\d{6}/g;
const _SCRUB_LOCAL_CHARS = _charTable('A-Za-z0-9._%+-');
const _SCRUB_B64_CHARS = _charTable('A-Za-z0-9+/=');
const _SCRUB_WORD_CHARS = _charTable('A-Za-z0-9_');
// 不带引号的值在这些字符前结束（还有空白）
const _SCRUB_VALUE_STOPS = _charTable(',;"\'');
const _SCRUB_EMAIL_AT = /([A-Za-z0-9._%+-])[A-Za-z0-9._%+-]*(@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})/y;
const _SCRUB_BLOB_MIN = 200;

// "A-Za-z0-9._" 这样的字符集 → 按字符码查的表。
function _charTable(spec) {
  const table = new Uint8Array(65536);
  for (let i = 0; i < spec.length; i++) {
    if (spec[i + 1] === '-' && i + 2 < spec.length) {
      for (let c = spec.charCodeAt(i); c <= spec.charCodeAt(i + 2); c++) table[c] = 1;
      i += 2;
    } else {
      table[spec.charCodeAt(i)] = 1;
    }
  }
  return table;
}

// 正则 \s 认的空白。
function _isSpaceAt(s, i) {
  const c = s.charCodeAt(i);
  if (c === 32 || (c >= 9 && c <= 13)) return true;
  return c > 127 && /\s/.test(s[i]);
}

// 从 i（一个双引号）起、按 "(?:[^"\\]|\\.)*" 读到的带引号值的结尾；读不成时 -1。
function _quotedEnd(s, i) {
  for (let j = i + 1; j < s.length; j++) {
    const c = s.charCodeAt(j);
    if (c === 34) return j + 1;
    if (c === 92) {
      const d = s.charCodeAt(j + 1);
      if (j + 1 >= s.length || d === 10 || d === 13 || d === 0x2028 || d === 0x2029) return -1;
      j++;
    }
  }
  return -1;
}

// 依次对每个 "=" 与 ":"（colonOnly 时只有 ":"）调用 fn(位置)。
function _eachSeparator(s, colonOnly, fn) {
  let eq = colonOnly ? -1 : s.indexOf('=');
  let co = s.indexOf(':');
  while (eq !== -1 || co !== -1) {
    if (co === -1 || (eq !== -1 && eq < co)) {
      fn(eq);
      eq = s.indexOf('=', eq + 1);
    } else {
      fn(co);
      co = s.indexOf(':', co + 1);
    }
  }
}

// 紧挨在 end 之前的一串词字符（字母、数字、下划线）从哪里开始。
function _wordEndingAt(s, end) {
  let q = end - 1;
  while (q >= 0 && _SCRUB_WORD_CHARS[s.charCodeAt(q)] === 1) q--;
  return q + 1;
}

// 从 p 往回跳过空白，停在空白之后的位置；_skipSpaces 往前跳。
function _skipSpacesBack(s, p) {
  let q = p - 1;
  while (q >= 0 && _isSpaceAt(s, q)) q--;
  return q + 1;
}

function _skipSpaces(s, v) {
  while (v < s.length && _isSpaceAt(s, v)) v++;
  return v;
}

// "密钥名": "值" → "密钥名": "<redacted>"，即 /("(?:密钥名|authorization)"\s*:\s*)"(?:[^"\\]|\\.)*"/gi。
function _scrubQuotedKeys(s) {
  let out = '';
  let last = 0;
  _eachSeparator(s, true, (p) => {
    if (p < last) return;
    const close = _skipSpacesBack(s, p) - 1;
    if (close < 1 || s.charCodeAt(close) !== 34 || _SCRUB_WORD_LAST[s.charCodeAt(close - 1)] !== 1) return;
    const start = _wordEndingAt(s, close);
    if (start - 1 < last || s.charCodeAt(start - 1) !== 34 || !_SCRUB_WORD_LENGTHS.has(close - start)) return;
    const word = s.slice(start, close).toLowerCase();
    if (!_SCRUB_WORD_SET.has(word) && word !== 'authorization') return;
    const v = _skipSpaces(s, p + 1);
    if (s.charCodeAt(v) !== 34) return;
    const e = _quotedEnd(s, v);
    if (e === -1) return;
    out += s.slice(last, v) + '"<redacted>"';
    last = e;
  });
  return last === 0 ? s : out + s.slice(last);
}

// 密钥名=值、密钥名: 值 → 值换成 <redacted>；值到空白、逗号、分号或引号为止，或是一段带引号的文字，
// 即 /\b(密钥名)(\s*[=:]\s*)(?:"(?:[^"\\]|\\.)*"|'[^']*'|[^\s,;"']+)/gi。
function _scrubWordValues(s) {
  let out = '';
  let last = 0;
  _eachSeparator(s, false, (p) => {
    if (p < last) return;
    const end = _skipSpacesBack(s, p);
    if (_SCRUB_WORD_LAST[s.charCodeAt(end - 1)] !== 1) return;
    const start = _wordEndingAt(s, end);
    if (start < last || !_SCRUB_WORD_LENGTHS.has(end - start)) return;
    if (!_SCRUB_WORD_SET.has(s.slice(start, end).toLowerCase())) return;
    const v = _skipSpaces(s, p + 1);
    let e = -1;
    const c = s.charCodeAt(v);
    if (c === 34) {
      e = _quotedEnd(s, v);
    } else if (c === 39) {
      const close = s.indexOf("'", v + 1);
      e = close === -1 ? -1 : close + 1;
    } else {
      e = v;
      while (e < s.length && _SCRUB_VALUE_STOPS[s.charCodeAt(e)] !== 1 && !_isSpaceAt(s, e)) e++;
      if (e === v) e = -1;
    }
    if (e === -1) return;
    out += s.slice(last, v) + '<redacted>';
    last = e;
  });
  return last === 0 ? s : out + s.slice(last);
}

// 邮箱留首字符和 "@" 起的部分，中间换成 "***"，即 /([本地字符])[本地字符]*(@域名)/g。
function _scrubEmails(s) {
  let out = '';
  let last = 0;
  for (let at = s.indexOf('@'); at !== -1;) {
    let a = at;
    while (a > last && _SCRUB_LOCAL_CHARS[s.charCodeAt(a - 1)] === 1) a--;
    _SCRUB_EMAIL_AT.lastIndex = a;
    const m = a < at ? _SCRUB_EMAIL_AT.exec(s) : null;
    if (m) {
      out += s.slice(last, a) + m[1] + '***' + m[2];
      last = a + m[0].length;
      at = s.indexOf('@', last);
    } else {
      at = s.indexOf('@', at + 1);
    }
  }
  return last === 0 ? s : out + s.slice(last);
}

// 200 个以上 base64 字符的一段 → "<blob:长度>"，即 /[A-Za-z0-9+/=]{200,}/g。这样一段至少
// 盖住一个抽查的位置，所以只在抽查的位置往两边看。
function _scrubBlobs(s) {
  const step = _SCRUB_BLOB_MIN / 2;
  let out = '';
  let last = 0;
  for (let i = 0; i < s.length; i += step) {
    if (i < last || _SCRUB_B64_CHARS[s.charCodeAt(i)] !== 1) continue;
    let a = i;
    while (a > last && _SCRUB_B64_CHARS[s.charCodeAt(a - 1)] === 1) a--;
    let b = i + 1;
    while (b < s.length && _SCRUB_B64_CHARS[s.charCodeAt(b)] === 1) b++;
    if (b - a >= _SCRUB_BLOB_MIN) {
      out += s.slice(last, a) + `<blob:${b - a}>`;
      last = b;
    }
    i = Math.max(i, b - step);
  }
  return last === 0 ? s : out + s.slice(last);
}

const _escapeRegExp = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

class ErrorLog {
  // ----- 级别与格式

  // 任一边是未知级别时算"够得着"。
  static levelGE(a, b) {
    const ra = LOG_LEVEL_RANK.get(a);
    const rb = LOG_LEVEL_RANK.get(b);
    if (ra === undefined || rb === undefined) return true;
    return ra >= rb;
  }

  // 参数之间用空格连接：文本原样，数字与布尔转文本，错误取其消息，其余对象转 JSON（失败时取类型标签）。
  static _format(args) {
    const parts = [];
    for (const a of args) {
      if (typeof a === 'string') parts.push(a);
      else if (typeof a === 'number' || typeof a === 'boolean' || typeof a === 'bigint') parts.push(String(a));
      else if (a === undefined) parts.push('undefined');
      else if (a instanceof Error || (a && typeof a === 'object' && typeof a.message === 'string' && typeof a.stack === 'string')) {
        parts.push(String(a.message));
      } else {
        try {
          const json = JSON.stringify(a);
          parts.push(json === undefined ? Object.prototype.toString.call(a) : json);
        } catch (_) {
          parts.push(Object.prototype.toString.call(a));
        }
      }
    }
    return parts.join(' ');
  }

  static _cut(text, n) {
    return text.length > n ? text.slice(0, n) : text;
  }

  static _utf8Len(text) {
    const s = String(text ?? '');
    let n = 0;
    for (let i = 0; i < s.length; i++) {
      const c = s.charCodeAt(i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
        n += 4;
        i++;
      } else n += 3;
    }
    return n;
  }

  // 本地时间戳：2026-10-18T02:15:33.123+08:00（偏移为零或在 UTC 以东时用 "+"）。
  static _stamp(ms = Date.now()) {
    const d = new Date(ms);
    const p = (n, w = 2) => String(n).padStart(w, '0');
    const off = -d.getTimezoneOffset();
    const a = Math.abs(off);
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:` +
      `${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}${off >= 0 ? '+' : '-'}${p(Math.floor(a / 60))}:${p(a % 60)}`;
  }

  static _dayKey(ms = Date.now()) {
    const d = new Date(ms);
    return `${d.getFullYear()}${String(d.getMonth() + 1).padStart(2, '0')}${String(d.getDate()).padStart(2, '0')}`;
  }

  static _line(level, module, msg, extra) {
    return `${ErrorLog._stamp()}  v${ErrorLog.appVersion}  ${level}  [${module}]  ${msg}${extra ? '｜' + extra : ''}\n`;
  }

  // ----- 脱敏

  // 每条消息、附加文本与诊断文本写出前都经过这里。数据目录先于用户目录替换，
  // 数据目录在家目录下时整段成为 "<data>"，而不是只剩一个 "<user>" 前缀。
  // 输入先截到 SCRUB_MAX_CHARS；每一步都是线性时间（凭据、邮箱与 base64 段按上面的扫描找），
  // 再长、再刁钻的文本也卡不住页面。
  static scrub(text) {
    let s = typeof text === 'string' ? text : String(text ?? '');
    if (s === '') return s;
    if (s.length > ErrorLog.SCRUB_MAX_CHARS) s = s.slice(0, ErrorLog.SCRUB_MAX_CHARS);
    s = s.replace(/Authorization:\s*Bearer\s+\S+/gi, 'Authorization: Bearer <redacted>');
    s = _scrubQuotedKeys(s);
    s = _scrubWordValues(s);
    s = s.replace(_SCRUB_CODE, '$1$2<code>');
    s = _scrubEmails(s);
    const dir = ErrorLog.rootDir;
    if (dir) {
      const forms = new Set([dir, dir.replace(/\\/g, '/'), dir.replace(/\//g, '\\')]);
      for (const f of Array.from(forms).sort((a, b) => b.length - a.length)) {
        s = s.replace(new RegExp(_escapeRegExp(f), 'gi'), '<data>');
      }
    }
    s = s.replace(/C:\\Users\\[^\\/\s"'<>|]+/gi, '<user>');
    s = s.replace(/\/home\/[^/\s"'<>|]+/gi, '<user>');
    s = s.replace(/%USERPROFILE%/gi, '<user>');
    s = _scrubBlobs(s);
    return s;
  }

  // 一段要记下的文本：先截短再脱敏（长文本里只有开头会被写出），最后截到 n 个字符。
  static _scrubCut(text, n) {
    return ErrorLog._cut(ErrorLog.scrub(ErrorLog._cut(text, ErrorLog.SCRUB_INPUT_CHARS)), n);
  }

  // ----- 启动

  static bootstrap(options) {
    try {
      const o = _isObj(options) ? options : {};
      ErrorLog.rootDir = typeof o.rootDir === 'string' ? o.rootDir : '';
      ErrorLog.appVersion = o.appVersion ? String(o.appVersion) : '未知';
      ErrorLog.isFileMode = Boolean(o.isFileMode);
      if (o.role !== undefined) ErrorLog.setRole(o.role);
      ErrorLog.sessionStart = Date.now();
      ErrorLog._day = ErrorLog._dayKey();
      ErrorLog.booted = true;
      if (ErrorLog.role === 'main' && !ErrorLog._hideHooked && typeof window !== 'undefined' && window &&
          typeof window.addEventListener === 'function') {
        window.addEventListener('pagehide', () => ErrorLog._onPageHide());
        ErrorLog._hideHooked = true;
      }
    } catch (_) { /* 从不抛错 */ }
  }

  static attachUI(outlets) {
    ErrorLog._ui = _isObj(outlets) ? outlets : null;
  }

  static setRole(role) {
    if (role === 'main' || role === 'sub') ErrorLog.role = role;
  }

  static recent(n) {
    const k = Number.isFinite(n) ? Math.max(0, Math.min(ErrorLog.RING_MAX, Math.floor(n))) : ErrorLog.RING_MAX;
    return k === 0 ? [] : ErrorLog.ring.slice(-k).map((e) => ({ ...e }));
  }

  static stats() {
    return { ...ErrorLog.counts };
  }

  static _pushRing(level, module, msg) {
    ErrorLog.ring.push({ t: Date.now(), level, module, msg: ErrorLog._cut(msg, ErrorLog.RING_MSG_MAX) });
    if (ErrorLog.ring.length > ErrorLog.RING_MAX) ErrorLog.ring.splice(0, ErrorLog.ring.length - ErrorLog.RING_MAX);
  }

  // 附加信息只留标量：字符串（脱敏、截到 300）、数字、布尔与 null。
  static _extraText(extra) {
    if (!_isObj(extra)) return '';
    const out = {};
    let any = false;
    for (const k of Object.keys(extra)) {
      const v = extra[k];
      if (typeof v === 'string') out[k] = ErrorLog._scrubCut(v, 300);
      else if (typeof v === 'number' || typeof v === 'boolean' || v === null) out[k] = v;
      else continue;
      any = true;
    }
    return any ? JSON.stringify(out) : '';
  }

  // ----- 报告

  static report(level, module, message, extra, options) {
    try {
      const lv = ['L0', 'L1', 'L2', 'L3'].includes(level) ? level : 'L1';
      const mod = ErrorLog._cut(String(module ?? '') || 'app', 24);
      const msg = ErrorLog._scrubCut(ErrorLog._format([message]), 300);
      const opts = _isObj(options) ? options : {};
      ErrorLog.counts[lv] += 1;
      ErrorLog._pushRing(lv, mod, msg);
      const extraText = ErrorLog._extraText(extra);
      let fingerprint;
      if (opts.dedup !== undefined && opts.dedup !== null) {
        fingerprint = 'd|' + opts.dedup;
      } else {
        const stack = _isObj(extra) && typeof extra.stack === 'string' ? extra.stack : '';
        const at = stack.split('\n').map((l) => l.trim()).find((l) => l.startsWith('at')) || '';
        fingerprint = [lv, mod, msg.slice(0, 80), at.slice(0, 120)].join('|');
      }
      const severe = lv === 'L2' || lv === 'L3';
      if (lv !== 'L0') ErrorLog._dedup(fingerprint, lv, mod, msg, extraText, severe);
      if (severe && ErrorLog.role === 'main') Logger.setLevel('debug');
      const ui = ErrorLog._ui;
      if (opts.silent || !ui) return;
      if (lv === 'L1') {
        const now = Date.now();
        const last = ErrorLog._toasts.get(msg);
        if (last !== undefined && now - last < 10000) return;
        ErrorLog._toasts.delete(msg);
        ErrorLog._toasts.set(msg, now);
        if (ErrorLog._toasts.size > 50) ErrorLog._toasts.delete(ErrorLog._toasts.keys().next().value);
        if (typeof ui.notify === 'function') ui.notify(msg, { duration: 3000 });
      } else if (lv === 'L2') {
        if (!ErrorLog.uiSilent && typeof ui.banner === 'function') {
          ui.banner({ text: msg, actions: opts.actions, fingerprint, onHide: opts.onHide });
        }
      } else if (lv === 'L3') {
        if (ErrorLog.uiSilent) {
          console.warn('[ErrorLog] ' + msg);
        } else if (typeof ui.modal === 'function') {
          let actions = opts.actions;
          if (!Array.isArray(actions) || actions.length === 0) {
            actions = [];
            if (typeof ui.openDataDir === 'function') {
              actions.push({ label: '打开日志文件', keepOpen: true, onClick: () => ui.openDataDir() });
            }
            actions.push({ label: '知道了', onClick: () => {} });
          }
          ui.modal({ title: opts.title || '程序遇到问题', body: msg, actions });
        }
      }
    } catch (_) { /* 从不抛错 */ }
  }

  // 日志器的去处：调试与普通记录只进环形缓冲，警告和错误经去重后随批落盘。
  static onLog(level, args) {
    try {
      const msg = ErrorLog._scrubCut(ErrorLog._format(Array.isArray(args) ? args : [args]), 300);
      const quiet = level === 'debug' || level === 'log';
      ErrorLog._pushRing(quiet ? 'L0' : level, 'log', msg);
      if (quiet) return;
      ErrorLog._dedup('log|' + msg.slice(0, 80), level, 'log', msg, '', false);
    } catch (_) { /* 从不抛错 */ }
  }

  static mark(name) {
    try {
      const key = String(name);
      if (ErrorLog.marks.has(key)) return;
      ErrorLog.marks.add(key);
      ErrorLog._queue(ErrorLog._line('MARK', 'state', key, ''), false);
    } catch (_) { /* 从不抛错 */ }
  }

  // ----- 去重

  static _dedup(fingerprint, level, module, msg, extra, atOnce) {
    const now = Date.now();
    const entry = ErrorLog._dedupTable.get(fingerprint);
    if (entry && now - entry.start < ErrorLog.DEDUP_WINDOW) {
      entry.count += 1;
      entry.level = level;
      entry.module = module;
      entry.msg = msg;
      return;
    }
    if (entry) ErrorLog._closeEntry(fingerprint, entry);
    ErrorLog._dedupTable.set(fingerprint, { start: now, count: 1, level, module, msg, extra });
    ErrorLog._queue(ErrorLog._line(level, module, msg, extra), atOnce);
  }

  static _closeEntry(fingerprint, entry) {
    if (entry.count >= ErrorLog.DEDUP_SUMMARY_MIN) {
      const n = entry.count;
      ErrorLog._queue(ErrorLog._line('SUMMARY', 'dedup', `同一问题 60 秒内出现 ${n} 次 (×${n})`,
        JSON.stringify({ n, module: entry.module })), false);
    }
    ErrorLog._dedupTable.delete(fingerprint);
  }

  static _closeExpired() {
    const now = Date.now();
    for (const [fp, entry] of Array.from(ErrorLog._dedupTable)) {
      if (now - entry.start >= ErrorLog.DEDUP_WINDOW) ErrorLog._closeEntry(fp, entry);
    }
  }

  // ----- 排队与落盘

  static _queue(line, atOnce) {
    ErrorLog._pending.push(line);
    if (ErrorLog._pending.length > ErrorLog.PENDING_MAX) {
      ErrorLog._pending.splice(0, ErrorLog._pending.length - ErrorLog.PENDING_MAX);
    }
    if (atOnce) ErrorLog._flush();
    else if (!ErrorLog._timer) ErrorLog._timer = setTimeout(() => ErrorLog._flush(), ErrorLog.BATCH_DELAY);
  }

  static _flush() {
    try {
      if (ErrorLog._timer) {
        clearTimeout(ErrorLog._timer);
        ErrorLog._timer = null;
      }
      const lines = ErrorLog._pending;
      ErrorLog._pending = [];
      if (lines.length === 0) return;
      if (!ErrorLog.isFileMode || !ErrorLog.rootDir) return;
      if (ErrorLog._writing) {
        ErrorLog._pending = lines.concat(ErrorLog._pending);
        return;
      }
      const day = ErrorLog._dayKey();
      if (day !== ErrorLog._day) {
        ErrorLog._day = day;
        ErrorLog._bytes = 0;
        ErrorLog._full = false;
      }
      const minute = ErrorLog._stamp().slice(0, 16);
      if (minute !== ErrorLog._minuteKey) {
        ErrorLog._minuteKey = minute;
        ErrorLog._minuteCount = 0;
      }
      if (ErrorLog._full) return;
      const room = Math.max(0, ErrorLog.LINES_PER_MIN - ErrorLog._minuteCount);
      const out = lines.slice(0, room);
      const dropped = lines.length - out.length;
      ErrorLog._minuteCount += out.length;
      if (dropped > 0) {
        out.push(ErrorLog._line('LOGGATE', 'log', `每分钟落盘上限 ${ErrorLog.LINES_PER_MIN} 行，本次丢弃 ${dropped} 行`, ''));
      }
      let text = out.join('');
      if (ErrorLog._bytes + ErrorLog._utf8Len(text) > ErrorLog.FILE_MAX_BYTES) {
        text += ErrorLog._line('LOG_FULL', 'log', '当日日志已达 500 KB，本次会话停止写入（不删已有内容）', '');
        ErrorLog._full = true;
        ErrorLog._minuteCount = 0;
      }
      const size = ErrorLog._utf8Len(text);
      ErrorLog._writing = true;
      const done = () => {
        ErrorLog._writing = false;
        if (ErrorLog._pending.length > 0) ErrorLog._flush();
      };
      let call;
      try {
        call = Promise.resolve(FileBackend._invoke('zq_append_line',
          { root: ErrorLog.rootDir, name: `logs/app-${day}.log`, line: text }));
      } catch (err) {
        call = Promise.reject(err);
      }
      ErrorLog._inflight = call.then(
        () => { ErrorLog._bytes += size; },
        () => { ErrorLog._pushRing('warn', 'log', '日志写盘失败'); },
      ).then(done, done);
    } catch (_) {
      ErrorLog._writing = false;
    }
  }

  // ----- 会话摘要与清理

  static _onPageHide() {
    try {
      ErrorLog._closeExpired();
      ErrorLog._flush();
      if (!ErrorLog.isFileMode || !ErrorLog.rootDir || ErrorLog.role !== 'main') return;
      const summary = {
        appVersion: ErrorLog.appVersion,
        role: ErrorLog.role,
        startedAt: ErrorLog.sessionStart,
        endedAt: Date.now(),
        counts: ErrorLog.stats(),
        marks: Array.from(ErrorLog.marks),
        ring: ErrorLog.recent(50),
      };
      Promise.resolve(FileBackend._invoke('zq_write_atomic', {
        root: ErrorLog.rootDir,
        name: `logs/session-${ErrorLog.sessionStart}.json`,
        content: JSON.stringify(summary, null, 2),
      })).catch(() => {});
    } catch (_) { /* 从不抛错 */ }
  }

  // 启动时清理一次 logs 文件夹。只删错误日志自己的文件（按天日志、启动失败报告、会话摘要），
  // 同一文件夹里别的子系统的日志与环境基线从不删除，总量超限时也一样。
  static async cleanupOldLogs() {
    try {
      if (ErrorLog._cleanedUp || ErrorLog.role !== 'main' || !ErrorLog.isFileMode || !ErrorLog.rootDir) return;
      ErrorLog._cleanedUp = true;
      const root = ErrorLog.rootDir;
      const invoke = (cmd, args) => Promise.resolve().then(() => FileBackend._invoke(cmd, args));
      try {
        await invoke('zq_write_atomic', { root, name: 'logs/.keep', content: '' });
      } catch (_) {
        return;
      }
      let listing = [];
      try {
        const r = await invoke('zq_list_files', { dir: _joinPath(root, 'logs') });
        if (Array.isArray(r)) listing = r;
      } catch (_) { /* 列不出来按空处理 */ }
      const files = [];
      let total = 0;
      for (const f of listing) {
        if (!_isObj(f) || typeof f.rel !== 'string') continue;
        const size = typeof f.size === 'number' && Number.isFinite(f.size) ? f.size : 0;
        total += size;
        if (!f.rel.includes('/')) files.push({ rel: f.rel, size });
      }
      const today = `app-${ErrorLog._dayKey()}.log`;
      const todayFile = files.find((f) => f.rel === today);
      if (todayFile && ErrorLog._day === ErrorLog._dayKey()) {
        ErrorLog._bytes = todayFile.size;
        if (todayFile.size >= ErrorLog.FILE_MAX_BYTES) ErrorLog._full = true;
      }
      const removed = new Set();
      const remove = async (f) => {
        try {
          await invoke('zq_remove_file', { root, name: 'logs/' + f.rel });
          removed.add(f.rel);
          total -= f.size;
        } catch (_) { /* 删不掉就跳过 */ }
      };
      const byName = (a, b) => (a.rel < b.rel ? -1 : a.rel > b.rel ? 1 : 0);
      const firstNumber = (name) => {
        const m = /\d+/.exec(name);
        return m ? Number(m[0]) : 0;
      };
      const daily = files.filter((f) => /^app-\d{8}\.log$/.test(f.rel)).sort(byName);
      const bootFail = files.filter((f) => /^boot-fail-.*\.txt$/.test(f.rel)).sort(byName);
      const sessions = files.filter((f) => /^session-.*\.json$/.test(f.rel))
        .sort((a, b) => firstNumber(a.rel) - firstNumber(b.rel) || byName(a, b));
      for (const [group, keep] of [[daily, ErrorLog.KEEP_FILES], [bootFail, ErrorLog.KEEP_BOOT_FAIL],
        [sessions, ErrorLog.KEEP_SESSIONS]]) {
        while (group.length > keep) await remove(group.shift());
      }
      const keptDaily = new Set(daily.map((f) => f.rel));
      const own = bootFail.concat(sessions).filter((f) => !removed.has(f.rel) && f.rel !== today &&
        !keptDaily.has(f.rel)).sort(byName);
      for (const f of own) {
        if (total <= ErrorLog.LOGS_MAX_BYTES) break;
        await remove(f);
      }
    } catch (_) { /* 从不抛错 */ }
  }

  // ----- 主页面的接线（应用控制器初始化的第一步）

  // options：getAppVersion（返回版本的函数）、ui（notify、banner、modal 三个出口）。
  // 返回 {rootDir, isFileMode, readOnly, appVersion, role, startError}。
  static async prepare(options) {
    const o = _isObj(options) ? options : {};
    let appVersion = '未知';
    try {
      const v = await (typeof o.getAppVersion === 'function' ? o.getAppVersion() : FileBackend._invoke('zq_app_version'));
      if (v) appVersion = String(v);
    } catch (_) { /* 取不到版本就是"未知" */ }
    let rootDir = '';
    let isFileMode = false;
    let readOnly = false;
    let startError = null;
    try {
      const info = await FileBackend._invoke('zq_data_dir');
      if (_isObj(info) && info.writable === true && typeof info.path === 'string' && info.path !== '') {
        rootDir = info.path;
        isFileMode = true;
      } else if (_isObj(info) && info.writable === false && typeof info.path === 'string' && info.path !== '') {
        // 读得出来、写不进去的数据目录：照常显示里面的笔记，日志不往那里写
        rootDir = info.path;
        readOnly = true;
      } else {
        startError = '数据目录不可写';
      }
    } catch (err) {
      if (!FileBackend.isBridgeUnavailable(err)) startError = ErrorLog._format([err]);
    }
    let page = '';
    try {
      const p = (typeof location !== 'undefined' && location && location.pathname) || '';
      page = p.split(/[\\/]/).pop();
    } catch (_) { /* 没有地址就算子页面 */ }
    const role = /^(index|kestova)\.html$/i.test(page) ? 'main' : 'sub';
    ErrorLog.bootstrap({ rootDir, appVersion, isFileMode, role });
    Logger.attach({ id: 'errlog', min: 'warn', fn: (level, args) => ErrorLog.onLog(level, args) });
    if (_isObj(o.ui)) {
      ErrorLog.attachUI({
        notify: o.ui.notify,
        banner: o.ui.banner,
        modal: o.ui.modal,
        openDataDir: () => ErrorLog.openLogFile(),
      });
    }
    ErrorLog._installGlobalHooks();
    if (role === 'main') {
      try {
        await ErrorLog.cleanupOldLogs();
      } catch (_) { /* 清理失败不影响启动 */ }
    }
    ErrorLog.report('L0', 'boot', '启动', { version: appVersion, fileMode: isFileMode }, { silent: true });
    Logger.info('[boot] 启动', appVersion);
    if (startError && !isFileMode) {
      ErrorLog.report('L3', 'boot', '你的图纸存在这台电脑上，现在读不出来了。别关程序，先去那个文件夹看一下。',
        { reason: startError }, { title: '存档目录打不开' });
    }
    return { rootDir, isFileMode, readOnly, appVersion, role, startError };
  }

  static _installGlobalHooks() {
    if (ErrorLog._hooksInstalled || typeof window === 'undefined' || !window ||
        typeof window.addEventListener !== 'function') return;
    ErrorLog._hooksInstalled = true;
    window.addEventListener('error', (ev) => {
      try {
        const target = ev && ev.target;
        if (target && target !== window && typeof target.tagName === 'string') {
          const tag = target.tagName.toLowerCase();
          const src = String(target.src || target.href || '');
          const file = src.split(/[\\/]/).pop() || 'resource';
          ErrorLog.report('L1', 'res', '资源加载失败', { tag, src: ErrorLog.scrub(src) }, { dedup: `src:${tag}:${file}` });
          return;
        }
        const error = ev && ev.error;
        ErrorLog.report('L2', 'js', (ev && ev.message) || '未捕获异常', {
          source: ErrorLog.scrub(String((ev && ev.filename) || '')),
          line: ev && Number.isFinite(ev.lineno) ? ev.lineno : null,
          col: ev && Number.isFinite(ev.colno) ? ev.colno : null,
          stack: error && typeof error.stack === 'string' ? error.stack : null,
        });
      } catch (_) { /* 钩子自己不出错 */ }
    }, true);
    window.addEventListener('unhandledrejection', (ev) => {
      try {
        const reason = ev ? ev.reason : undefined;
        let msg;
        let stack = null;
        if (reason && typeof reason === 'object' && (reason.message || reason.stack)) {
          msg = reason.message || 'Promise 拒绝';
          stack = typeof reason.stack === 'string' ? reason.stack : null;
        } else {
          msg = ErrorLog._cut(String(reason), 300);
        }
        const kind = reason instanceof Error ? 'Error' : reason === null ? 'null' : typeof reason;
        ErrorLog.report('L2', 'js', msg, { kind, stack });
      } catch (_) { /* 钩子自己不出错 */ }
    });
  }

  // 打开当天的日志文件，不行就打开 main.json；都不行时提示去 logs 文件夹看。
  static async openLogFile() {
    const notify = (text) => {
      try {
        if (ErrorLog._ui && typeof ErrorLog._ui.notify === 'function') ErrorLog._ui.notify(text, { duration: 3000 });
      } catch (_) { /* 提示失败就算了 */ }
    };
    if (!ErrorLog.rootDir) {
      notify('仅桌面版可以打开日志文件');
      return;
    }
    const targets = [_joinPath(ErrorLog.rootDir, `logs/app-${ErrorLog._dayKey()}.log`), _joinPath(ErrorLog.rootDir, 'main.json')];
    for (const target of targets) {
      try {
        await FileBackend._invoke('zq_open_target', { kind: 'file', target });
        return;
      } catch (_) { /* 试下一个 */ }
    }
    notify('暂时打不开日志文件，请到数据目录的 logs 文件夹查看');
  }
}

Object.assign(ErrorLog, {
  RING_MAX: 300,
  RING_MSG_MAX: 200,
  DEDUP_WINDOW: 60000,
  DEDUP_SUMMARY_MIN: 5,
  LINES_PER_MIN: 200,
  FILE_MAX_BYTES: 500 * 1024,
  LOGS_MAX_BYTES: 4 * 1024 * 1024,
  KEEP_FILES: 7,
  KEEP_BOOT_FAIL: 10,
  KEEP_SESSIONS: 20,
  PENDING_MAX: 500,
  BATCH_DELAY: 200,
  // 一条消息脱敏前先截到这么长（写出的只有前 300 个字符）；scrub 本身最多处理 SCRUB_MAX_CHARS
  SCRUB_INPUT_CHARS: 4096,
  SCRUB_MAX_CHARS: 8 * 1024 * 1024,
  uiSilent: true,

  booted: false,
  role: 'main',
  rootDir: '',
  appVersion: '未知',
  isFileMode: false,
  ring: [],
  counts: { L0: 0, L1: 0, L2: 0, L3: 0 },
  marks: new Set(),
  sessionStart: Date.now(),
  _ui: null,
  _pending: [],
  _timer: null,
  _dedupTable: new Map(),
  _toasts: new Map(),
  _minuteKey: '',
  _minuteCount: 0,
  _full: false,
  _bytes: 0,
  _day: '',
  _writing: false,
  _inflight: null,
  _cleanedUp: false,
  _hideHooked: false,
  _hooksInstalled: false,
});

// ---------------------------------------------------------------------------
// 环境探测（EnvProbe）：版本、系统与桌面、WebKitGTK 版本、显示缩放、数据目录的风险特征、
// 图形、存储模式、时钟与错误计数。第一次的快照留作基线（logs/env-baseline.json，只写一次），
// 之后的差异记进错误日志；另外监视显示缩放的变化。一切只在本机，什么都不上传。
// 每一项各自兜底（出错为 null），整个收集也兜底：从不抛错。
// ---------------------------------------------------------------------------

const ENV_BASELINE_NAME = 'logs/env-baseline.json';
const ENV_SCALE_STEPS = Object.freeze([1, 1.25, 1.5, 1.75, 2, 2.25, 2.5, 3]);
const ENV_VOLATILE_KEYS = new Set(['clock.now', 'clock.skewMs', 'clock.mainTs', 'session.startedAt', 'session.uptimeMs']);
// 桌面程序的页面协议与它的标记词
const ENV_BUILD_WORD = 'vorelin';

class EnvProbe {
  static get BASELINE_NAME() {
    return ENV_BASELINE_NAME;
  }

  static _win() {
    return typeof window !== 'undefined' && window ? window : null;
  }

  static _size(w, h) {
    return _isNum(w) && _isNum(h) ? `${w}×${h}` : null;
  }

  static _dpr() {
    const w = EnvProbe._win();
    const r = w ? Number(w.devicePixelRatio) : NaN;
    return Number.isFinite(r) && r > 0 ? r : 1;
  }

  // 离比例最近的常见缩放档；一样近时取小的。
  static scaleStep(ratio) {
    let best = ENV_SCALE_STEPS[0];
    for (const step of ENV_SCALE_STEPS) if (Math.abs(step - ratio) < Math.abs(best - ratio)) best = step;
    return best;
  }

  // 数据目录路径的风险特征（在脱敏之前的原路径上算）。
  static pathFeatures(path) {
    const p = String(path ?? '');
    return {
      oneDrive: /onedrive/i.test(p),
      cjk: /[\u4e00-\u9fff]/.test(p),
      space: /\s/.test(p),
      programFiles: /program files/i.test(p),
      unc: p.startsWith('\\\\'),
      longPath: p.length > 200,
      nonAscii: /[^\u0000-\u007f]/.test(p),
    };
  }

  // 后端给的本机事实（系统、桌面、WebKitGTK 版本、窗口缩放）；浏览器里为 null。
  static async _hostFacts() {
    try {
      const info = await FileBackend._invoke('zq_env_info');
      return _isObj(info) ? info : null;
    } catch (_) {
      return null;
    }
  }

  // 一个从不挂到文档上的画布要 webgl2；拿到后读渲染器名，随即交还上下文。
  static _probeGfx() {
    const out = { webgl2: null, renderer: null };
    try {
      if (typeof document === 'undefined' || !document || typeof document.createElement !== 'function') return out;
      const canvas = document.createElement('canvas');
      const gl = canvas.getContext('webgl2');
      out.webgl2 = Boolean(gl);
      if (gl) {
        try {
          const ext = gl.getExtension('WEBGL_debug_renderer_info');
          const name = ext ? gl.getParameter(ext.UNMASKED_RENDERER_WEBGL) : null;
          out.renderer = typeof name === 'string' && name !== '' ? name : null;
        } catch (_) { /* 读不到渲染器名就是 null */ }
        try {
          const lose = gl.getExtension('WEBGL_lose_context');
          if (lose) lose.loseContext();
        } catch (_) { /* 交还失败也无妨 */ }
      }
      canvas.width = 1;
      canvas.height = 1;
    } catch (_) {
      out.webgl2 = null;
    }
    return out;
  }

  // options：rootDir（数据目录）、mainTs（主存档的时间戳）、backendProbe（{backend, writable}）。
  static async collect(options) {
    const started = Date.now();
    try {
      const o = _isObj(options) ? options : {};
      const w = EnvProbe._win();
      const nav = w && w.navigator ? w.navigator : (typeof navigator !== 'undefined' ? navigator : null);
      const ua = nav && typeof nav.userAgent === 'string' ? nav.userAgent : '';
      const probe = _isObj(o.backendProbe) ? o.backendProbe : {};
      const host = await EnvProbe._hostFacts();
      const fact = (k) => (host && host[k] !== undefined && host[k] !== null && host[k] !== '' ? host[k] : null);
      const guard = (fn) => {
        try {
          const v = fn();
          return v === undefined ? null : v;
        } catch (_) {
          return null;
        }
      };
      const dpr = EnvProbe._dpr();
      const screen = w && w.screen ? w.screen : null;
      const now = Date.now();
      const mainTs = _isNum(o.mainTs) && o.mainTs > 0 ? o.mainTs : 0;
      const startedAt = _isNum(ErrorLog.sessionStart) ? ErrorLog.sessionStart : null;
      const gfx = guard(() => EnvProbe._probeGfx()) || { webgl2: null, renderer: null };
      const rootDir = typeof o.rootDir === 'string' ? o.rootDir : '';
      const snapshot = {
        app: {
          version: guard(() => (typeof APP_VERSION === 'string' && APP_VERSION ? APP_VERSION : '未知')) || '未知',
          build: guard(() => {
            const scheme = w && w.location && typeof w.location.protocol === 'string' ? w.location.protocol : '';
            return (scheme + ' ' + ua).toLowerCase().includes(ENV_BUILD_WORD) ? ENV_BUILD_WORD : 'http';
          }),
        },
        os: {
          name: fact('system'),
          kernel: fact('kernel'),
          arch: guard(() => fact('arch') || (/aarch64|arm64/i.test(ua) ? 'arm64' : /x86_64|x64/i.test(ua) ? 'x64' : null)),
          desktop: fact('desktop'),
          session: fact('session'),
        },
        webview: {
          version: fact('webkit') || 'missing',
          gtk: fact('gtk'),
        },
        display: {
          dpr,
          hostScale: guard(() => (_isNum(fact('scale')) ? fact('scale') : null)),
          screen: guard(() => (screen ? EnvProbe._size(screen.width, screen.height) : null)),
          avail: guard(() => (screen ? EnvProbe._size(screen.availWidth, screen.availHeight) : null)),
          winOuter: guard(() => (w ? EnvProbe._size(w.outerWidth, w.outerHeight) : null)),
          winInner: guard(() => (w ? EnvProbe._size(w.innerWidth, w.innerHeight) : null)),
          scaleIsInteger: Number.isInteger(dpr),
          scaleStep: EnvProbe.scaleStep(dpr),
        },
        data: {
          path: guard(() => (rootDir ? ErrorLog.scrub(rootDir) : null)),
          features: guard(() => EnvProbe.pathFeatures(rootDir)),
          writable: typeof probe.writable === 'boolean' ? probe.writable : null,
        },
        gfx: { webgl2: gfx.webgl2, renderer: gfx.renderer },
        store: {
          backend: typeof probe.backend === 'string' && probe.backend ? probe.backend : 'idb',
          degraded: guard(() => ErrorLog.marks.has('degraded')),
        },
        clock: {
          now,
          mainTs,
          skewMs: now - mainTs,
          suspect: mainTs > 0 && (now < mainTs - 60000 || Math.abs(now - mainTs) > 604800000),
        },
        session: {
          startedAt,
          uptimeMs: startedAt === null ? null : now - startedAt,
        },
        errCount: guard(() => ErrorLog.stats()),
        lang: guard(() => (nav && typeof nav.language === 'string' && nav.language ? nav.language : null)),
        tz: guard(() => Intl.DateTimeFormat().resolvedOptions().timeZone || null),
        tzOffsetMin: guard(() => new Date().getTimezoneOffset()),
      };
      snapshot._ms = Math.round(Date.now() - started);
      return snapshot;
    } catch (_) {
      return { _ms: Math.round(Date.now() - started) };
    }
  }

  // 点分键 → 标量；以 "_" 开头的键不进平面形式。
  static _flatten(snapshot) {
    const out = {};
    const walk = (value, prefix) => {
      for (const key of Object.keys(value)) {
        if (key.startsWith('_')) continue;
        const v = value[key];
        const k = prefix ? `${prefix}.${key}` : key;
        if (v !== null && typeof v === 'object' && !Array.isArray(v)) walk(v, k);
        else out[k] = v === undefined ? null : v;
      }
    };
    if (_isObj(snapshot)) walk(snapshot, '');
    return out;
  }

  static _valueText(v) {
    if (v === null || v === undefined) return 'null';
    if (typeof v === 'object') {
      try {
        return JSON.stringify(v);
      } catch (_) {
        return String(v);
      }
    }
    return String(v);
  }

  static toText(snapshot) {
    const flat = EnvProbe._flatten(snapshot);
    return Object.keys(flat).map((k) => `${k}: ${EnvProbe._valueText(flat[k])}`).join('\n');
  }

  static _volatile(key) {
    return ENV_VOLATILE_KEYS.has(key) || key.startsWith('errCount.');
  }

  // 变了的平面键：快照的键在前（基线没有或文本不同），然后是基线有而快照没有的。
  static diffBaseline(snapshot, baseline) {
    const now = EnvProbe._flatten(snapshot);
    const then = EnvProbe._flatten(baseline);
    const changed = [];
    for (const k of Object.keys(now)) {
      if (EnvProbe._volatile(k)) continue;
      if (!Object.prototype.hasOwnProperty.call(then, k) || EnvProbe._valueText(now[k]) !== EnvProbe._valueText(then[k])) {
        changed.push(k);
      }
    }
    for (const k of Object.keys(then)) {
      if (!EnvProbe._volatile(k) && !Object.prototype.hasOwnProperty.call(now, k)) changed.push(k);
    }
    return changed;
  }

  static async loadBaseline(dataDir) {
    try {
      if (!dataDir) return null;
      const text = await FileBackend._invoke('zq_read_text', { root: dataDir, name: ENV_BASELINE_NAME });
      if (typeof text !== 'string' || text === '') return null;
      const obj = JSON.parse(text);
      return _isObj(obj) ? obj : null;
    } catch (_) {
      return null;
    }
  }

  // 只在没有（或读不出来的）基线时写；写失败就算了。
  static async saveBaseline(dataDir, snapshot) {
    try {
      if (!dataDir || (await EnvProbe.loadBaseline(dataDir))) return;
      await FileBackend._invoke('zq_write_atomic', {
        root: dataDir, name: ENV_BASELINE_NAME, content: JSON.stringify(snapshot, null, 2),
      });
    } catch (_) { /* 基线写不进去，下次再写 */ }
  }

  // 缩放监视：窗口尺寸变化与"当前比例"的媒体查询变化都来问一次，1 秒内只认第一次；
  // 比例真变了才记一行。每页只装一次，没有常驻计时器。
  static armDpiWatch() {
    try {
      const w = EnvProbe._win();
      if (EnvProbe._dpiArmed || !w || typeof document === 'undefined' || !document) return false;
      if (typeof w.addEventListener !== 'function') return false;
      EnvProbe._dpiArmed = true;
      let ratio = EnvProbe._dpr();
      let last = -Infinity;
      let query = null;
      const sizes = () => ({
        winOuter: EnvProbe._size(w.outerWidth, w.outerHeight),
        winInner: EnvProbe._size(w.innerWidth, w.innerHeight),
        avail: w.screen ? EnvProbe._size(w.screen.availWidth, w.screen.availHeight) : null,
      });
      const onChange = () => {
        try {
          const now = Date.now();
          if (now - last < 1000) return;
          last = now;
          const next = EnvProbe._dpr();
          if (next === ratio) return;
          ErrorLog.report('L1', 'dpi', '窗口缩放比例变了', { from: ratio, to: next, ...sizes() },
            { silent: true, dedup: `dpi:${ratio}>${next}` });
          ratio = next;
          follow();
        } catch (_) { /* 监视从不抛错 */ }
      };
      const follow = () => {
        if (query && typeof query.removeEventListener === 'function') query.removeEventListener('change', onChange);
        query = typeof w.matchMedia === 'function' ? w.matchMedia(`(resolution: ${ratio}dppx)`) : null;
        if (query && typeof query.addEventListener === 'function') query.addEventListener('change', onChange);
      };
      w.addEventListener('resize', onChange);
      follow();
      return true;
    } catch (_) {
      return false;
    }
  }
}
EnvProbe._dpiArmed = false;

// 绝对目录与相对名拼成一个路径，中间恰好一个分隔符。
function _joinPath(dir, rel) {
  const d = String(dir);
  return /[\\/]$/.test(d) ? d + rel : d + '/' + rel;
}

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
// 持久化层：页面读了又改写的存储（AI 数据、蓝图库索引、设置、存档清单、翻译与 OCR 历史、实时翻译的布局……）
// 读坏了时的同一条规矩（DamagedStores）。读不出来的文件（解析失败、形状不对、有坏行、夹着不是 UTF-8 的字节）
// 先在它自己的文件夹里原样另存为 "<文件名>.damaged-<YYYYMMDD-HHmmss>"（zq_keep_damaged_copy：原子写入，
// 从不覆盖已有的副本），存储才用读得出的部分开始；另存不成的文件本次运行不再改写。每件事告诉用户一次：
// 启动横幅之前发现的进横幅，之后才读到的当场提示（控制器的 setReporter）。
// ---------------------------------------------------------------------------

const _SALVAGE_CUT = Symbol('salvage-cut');

// 宽松地读 JSON：完整解析不了（截断、夹着坏字节）时，留下出错之前读完整的部分。出错处所在的对象与列表
// 照样收尾（保留已读完的键与元素），没读完的键值、文本、数字（在文本末尾的可能被截短）一律不要。
// 嵌套超过 DOCUMENT_MAX_DEPTH 层的地方当作出错处。什么也读不出来时为 undefined。
function salvageJson(text) {
  const s = String(text);
  const n = s.length;
  let i = 0;
  let cut = false;
  const skip = () => {
    while (i < n && (s[i] === ' ' || s[i] === '\n' || s[i] === '\r' || s[i] === '\t')) i++;
  };
  const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
  const scalar = () => {
    if (s[i] === '"') {
      let j = i + 1;
      while (j < n && s[j] !== '"') {
        if (s.charCodeAt(j) < 0x20) return _SALVAGE_CUT;
        j += s[j] === '\\' ? 2 : 1;
      }
      if (j >= n) return _SALVAGE_CUT;
      try {
        const v = JSON.parse(s.slice(i, j + 1));
        i = j + 1;
        return v;
      } catch (_) {
        return _SALVAGE_CUT;
      }
    }
    for (const [word, v] of [['true', true], ['false', false], ['null', null]]) {
      if (s.startsWith(word, i)) {
        i += word.length;
        return v;
      }
    }
    NUMBER.lastIndex = i;
    const m = NUMBER.exec(s);
    if (!m || i + m[0].length >= n) return _SALVAGE_CUT;
    i += m[0].length;
    return Number(m[0]);
  };
  const value = (depth) => {
    skip();
    if (i >= n) return _SALVAGE_CUT;
    if (s[i] !== '{' && s[i] !== '[') return scalar();
    if (depth >= DOCUMENT_MAX_DEPTH) return _SALVAGE_CUT;
    const isList = s[i] === '[';
    const out = isList ? [] : {};
    const close = isList ? ']' : '}';
    i++;
    skip();
    if (s[i] === close) {
      i++;
      return out;
    }
    for (;;) {
      let key = null;
      if (!isList) {
        skip();
        key = s[i] === '"' ? scalar() : _SALVAGE_CUT;
        skip();
        if (key === _SALVAGE_CUT || s[i] !== ':') break;
        i++;
      }
      const v = value(depth + 1);
      if (v === _SALVAGE_CUT) break;
      if (isList) out.push(v);
      else Object.defineProperty(out, key, { value: v, enumerable: true, writable: true, configurable: true });
      if (cut) return out;
      skip();
      if (s[i] === ',') {
        i++;
        continue;
      }
      if (s[i] === close) {
        i++;
        return out;
      }
      break;
    }
    cut = true;
    return out;
  };
  const v = value(0);
  return v === _SALVAGE_CUT ? undefined : v;
}

// 一份整文档的存储：文本（null 为没有文件）→ {value, problem}。shape(parsed) 答 {value, lost}：parsed 为
// undefined 时给一份空白的存储；lost 为真表示有内容没能收下（类型不对的键、不成记录的条目、该是对象的列表）。
// problem 是坏在哪里的一句话，完好时为 null。纯函数。
function readStoreDocument(text, shape) {
  if (text === null || text === undefined) return { value: shape(undefined).value, problem: null };
  let parsed;
  let problem = null;
  if (String(text).trim() === '') {
    problem = '文件是空的';
  } else {
    try {
      parsed = JSON.parse(text);
    } catch (_) {
      parsed = salvageJson(text);
      problem = '文件不完整或夹着坏字节';
    }
  }
  if (parsed !== null && typeof parsed === 'object' && _nestsDeeperThan(parsed, DOCUMENT_MAX_DEPTH)) {
    parsed = undefined;
    problem = '嵌套过深';
  }
  const r = shape(parsed);
  if (!problem && r.lost) problem = Array.isArray(parsed) ? '内容是列表，不是应有的对象' : '有些内容的类型不对';
  return { value: r.value, problem };
}

// 一行一条的存储：文本 → {entries, bad}。take(parsed) 答收下的条目，不成条目时答 null；空行不算数。
function readStoreLines(text, take) {
  const entries = [];
  let bad = 0;
  for (const line of String(text === null || text === undefined ? '' : text).split('\n')) {
    if (line.trim() === '') continue;
    let v;
    try {
      v = JSON.parse(line);
    } catch (_) {
      v = undefined;
    }
    const entry = v === undefined || (v !== null && typeof v === 'object' && _nestsDeeperThan(v, DOCUMENT_MAX_DEPTH)) ? null : take(v);
    if (entry === null || entry === undefined) bad++;
    else entries.push(entry);
  }
  return { entries, bad };
}

const DamagedStores = {
  HELD: '这个文件读坏了又没能另存副本，本次运行不改写它',
  _reporter: null,
  _waiting: [],
  _held: new Set(),

  // fn(text) 把一句话告诉用户（控制器给出）；在它之前发现的，这时一并交给它。
  setReporter(fn) {
    this._reporter = typeof fn === 'function' ? fn : null;
    if (!this._reporter) return;
    for (const text of this._waiting.splice(0)) this._tell(text);
  },

  report(text) {
    Logger.warn('[存储] ' + text);
    if (this._reporter) this._tell(text);
    else this._waiting.push(String(text));
  },

  _tell(text) {
    try {
      this._reporter(String(text));
    } catch (err) {
      Logger.warn('[存储] 提示失败:', err);
    }
  },

  // 本地时间的 "YYYYMMDD-HHmmss"
  stamp(date = new Date()) {
    const p = (v) => String(v).padStart(2, '0');
    return `${date.getFullYear()}${p(date.getMonth() + 1)}${p(date.getDate())}-${p(date.getHours())}${p(date.getMinutes())}${p(date.getSeconds())}`;
  },

  // 另存不成（或根本读不出来）的文件：本次运行的写一律拒绝（FileBackend._invoke 查它），免得盖掉它。
  hold(root, name) {
    this._held.add(_joinPath(root, name));
  },

  refuses(cmd, args) {
    if (this._held.size === 0 || !_isObj(args) || typeof args.root !== 'string') return false;
    if (cmd === 'zq_copy_file') return this._held.has(_joinPath(args.root, String(args.to)));
    if (cmd !== 'zq_write_atomic' && cmd !== 'zq_append_line' && cmd !== 'zq_remove_file' && cmd !== 'zq_truncate_file') return false;
    return this._held.has(_joinPath(args.root, String(args.name)));
  },

  // root 下的文件 name：文本与它是不是按字节宽松读出来的（不是合法 UTF-8，坏字节换成替换字符）；没有时 null。
  // 别的读取失败抛给调用方。
  async readFile(root, name) {
    try {
      const text = await FileBackend._invoke('zq_read_text', { root, name });
      return typeof text === 'string' ? { text, lenient: false } : null;
    } catch (err) {
      if (!_isNotUtf8Error(err)) throw err;
      const b64 = await FileBackend._invoke('zq_read_binary', { path: _joinPath(root, name) });
      return { text: _decodeUtf8Lenient(String(b64)), lenient: true };
    }
  },

  // 坏掉的文件先另存到它旁边，再告诉用户；答副本名（相对 root），另存不成时为 null（这个文件本次不再写）。
  // shown：副本名前面给用户看的文件夹（比如 "blueprints/"）。
  async keepFile({ label, root, name, shown = '', problem = '' }) {
    if (problem) Logger.warn(`[存储] ${name} 已损坏（${problem}）`);
    try {
      const copy = await FileBackend._invoke('zq_keep_damaged_copy', { root, name });
      this.report(`${label}已损坏，已另存为 ${shown}${copy}，其余内容照常可用`);
      return String(copy);
    } catch (err) {
      this.hold(root, name);
      this.report(`${label}已损坏，没能另存副本（${ErrorLog._format([err])}），本次运行不会改写它`);
      return null;
    }
  },

  // 读不出来的文件（权限、过大……）：本次运行不改写它，告诉用户。
  unreadable({ label, root, name, error }) {
    this.hold(root, name);
    this.report(`${label}读不出来（${ErrorLog._format([error])}），本次运行不会改写它`);
  },

  // 文件里的一份整文档：读、检查，坏了先另存再告诉用户，另存好了再把读得出的部分写回（rewrite(value) 答
  // 文本；答 null 时删掉文件），下次启动就不再是坏的。答 {value, problem}，从不抛错。
  async openFile({ label, root, name, shown = '', shape, rewrite = (value) => JSON.stringify(value) }) {
    let got;
    try {
      got = await this.readFile(root, name);
    } catch (error) {
      this.unreadable({ label, root, name, error });
      return { value: shape(undefined).value, problem: ErrorLog._format([error]) };
    }
    const r = readStoreDocument(got ? got.text : null, shape);
    const problem = r.problem || (got && got.lenient ? '夹着不是 UTF-8 的字节' : null);
    if (problem && (await this.keepFile({ label, root, name, shown, problem })) !== null) {
      try {
        const text = rewrite(r.value);
        if (text === null) await FileBackend._invoke('zq_remove_file', { root, name });
        else await FileBackend._invoke('zq_write_atomic', { root, name, content: text });
      } catch (err) {
        Logger.warn(`[存储] ${name} 写回失败:`, err);
      }
    }
    return { value: r.value, problem };
  },

  // 浏览器本地存储里的一项（实时翻译的布局等）：同一条规矩，副本是另一项 "<键>.damaged-<时间>"，已有的不覆盖；
  // 另存好了再写回读得出的部分（什么也没有时删掉这一项）。
  openLocal({ label, storage, key, shape }) {
    let text = null;
    try {
      text = storage ? storage.getItem(key) : null;
    } catch (_) {
      text = null;
    }
    const r = readStoreDocument(text, shape);
    if (!r.problem) return r;
    const base = `${key}.damaged-${this.stamp()}`;
    let copy = base;
    try {
      for (let k = 2; storage.getItem(copy) !== null; k++) copy = `${base}-${k}`;
      storage.setItem(copy, text);
    } catch (err) {
      this.report(`${label}已损坏，没能另存副本（${ErrorLog._format([err])}）`);
      return r;
    }
    this.report(`${label}已损坏，已另存为本地存储项 ${copy}，其余内容照常可用`);
    try {
      if (r.value === null || r.value === undefined) storage.removeItem(key);
      else storage.setItem(key, JSON.stringify(r.value));
    } catch (err) {
      Logger.warn(`[存储] ${key} 写回失败:`, err);
    }
    return r;
  },
};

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
    this._replaying = false;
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
    if (this._replaying) return;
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

  // 批次打开着：其中每一步的 "change" 之后还会有批次结束时的那一次
  get inBatch() {
    return this._batchDepth > 0;
  }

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

  // ----- 日志重放

  // 按顺序把日志里的操作放到当前图上：不再记录，过程中不发事件，最后发一次 "change"。
  // 不是对象的条目跳过；单条操作出错时记下并跳过，其余照常。返回 {applied, failed}。
  applyOperations(ops) {
    const list = Array.isArray(ops) ? ops : [];
    const tally = { applied: 0, failed: 0 };
    if (list.length === 0) return tally;
    _coreLog('info', `WAL 重放 ${list.length} 条操作...`);
    this._replaying = true;
    try {
      for (const op of list) this._replayOne(op, tally);
    } finally {
      this._replaying = false;
    }
    if (this.sizeConfig.autoSizeEnabled) this.recalculateRadii();
    this._emitChange();
    return tally;
  }

  _replayOne(op, tally) {
    if (!_isObj(op)) return;
    const list = (v) => (Array.isArray(v) ? v : []);
    try {
      switch (op.type) {
        case 'addNode':
          this._replayAddNode(op.node);
          break;
        case 'removeNode': {
          const node = this._nodeById.get(op.id);
          if (node) this._refreshTargets(...this._removeNodesRaw(new Set([node])));
          break;
        }
        case 'addConnection': {
          // 记录里有连线 id 时沿用（旧记录没有就给新的），之后的删除与分隔线切换才对得上
          const a = this._nodeById.get(op.fromId);
          const b = this._nodeById.get(op.toId);
          if (this._canLink(a, b)) {
            this._link(a, b, false, this._connectionIdFor(op.id));
            this._refreshTargets(a, b);
          }
          break;
        }
        case 'removeConnection': {
          const conn = this._connById.get(op.id);
          if (conn) {
            this._unlink(conn);
            this._refreshTargets(conn.from, conn.to);
          }
          break;
        }
        case 'toggleSeparator': {
          const conn = this._connById.get(op.id);
          if (conn) conn.separator = Boolean(op.separator);
          break;
        }
        case 'updateNode':
          this._replayUpdate(op);
          break;
        case 'setQuickCaptureSlot':
          this._applyQuickCaptureSlot(op.slot, op.nodeId);
          break;
        case 'mergeNodes':
          this._applyMerge(op);
          break;
        case 'unmergeNode':
          this._applyUnmerge({ nodeId: op.nodeId });
          break;
        case 'replaceState':
          this.replaceState(list(op.nodes), list(op.connections), { silent: true, quickCaptureSlots: op.quickCaptureSlots });
          break;
        case 'batch':
          for (const inner of list(op.ops)) this._replayOne(inner, tally);
          return;
        default:
          _coreLog('warn', '未知操作类型:', op.type);
          return;
      }
      tally.applied++;
    } catch (err) {
      tally.failed++;
      _coreLog('error', `WAL 重放 ${op.type} 失败:`, err);
    }
  }

  _replayAddNode(data) {
    if (!_isObj(data)) return;
    if (_present(data.id) && this._nodeById.has(data.id)) return;
    const node = _buildNodeRecord(data, {
      id: _present(data.id) ? data.id : this._freshNodeId(),
      radiusMode: 'add',
      defaultRadius: this._defaultRadius(),
      defaultColor: this.sizeConfig.nodeColor,
    });
    node.targetRadius = node.radius;
    this._indexNode(node);
  }

  _replayUpdate(op) {
    const node = this._nodeById.get(op.id);
    if (!node) return;
    const has = (k) => Object.prototype.hasOwnProperty.call(op, k);
    for (const k of ['x', 'y', 'text', 'note', 'noteFormat', 'noteAlign', 'color', 'link']) if (has(k)) node[k] = op[k];
    if (has('pinned')) node.pinned = Boolean(op.pinned);
    if (has('imageVisible')) node.imageVisible = Boolean(op.imageVisible);
    for (const k of ['mergedInto', 'imagePath', 'imageOriginalPath']) if (has(k)) node[k] = op[k] ?? null;
    if (has('mergedData')) node.mergedData = normalizeMergedData(op.mergedData);
    if (has('imageAspect')) node.imageAspect = normalizeImageAspect(op.imageAspect);
    if (has('quickCaptureSlot') || has('isQuickCapture')) {
      const n = Number(op.quickCaptureSlot);
      let slot = null;
      if (Number.isInteger(n) && n >= 1 && n <= 4) slot = n - 1;
      else if (op.isQuickCapture === true) slot = 0;
      this._dropQuickCaptureSlotOfNode(node.id);
      if (slot !== null) this._applyQuickCaptureSlot(slot, node.id);
    }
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

// ===========================================================================
// 画布绘制：程序化背景、节点样式与光环、画布渲染器。
// 只画不决定：选择、悬停、高亮都作为每一项上的标记传进来。不读设置、不改图。
// ===========================================================================

// ---------------------------------------------------------------------------
// 背景渲染器：世界坐标里决定图案，屏幕坐标里画线（线宽与缩放无关）。
// ---------------------------------------------------------------------------

const BACKGROUND_TYPES = Object.freeze(['none', 'grid', 'halo', 'voronoi', 'cell', 'neural']);

const BG_LINE_COLOR = 'rgba(200, 200, 240, 1)';
const GRID_BASE_SPACING = 2460;
const RING_BASE_SPACING = 3600;
const BG_FADE_LO_PX = 8;
const BG_FADE_HI_PX = 20;
const GRID_LINE_ALPHA = 0.08;
const RING_LINE_ALPHA = 0.08;
const GRID_LINE_WIDTH = 2;
const RING_BAND_RATIO = 0.005;
const COORD_CROSS_ARM = 32;
const COORD_CROSS_ALPHA = 0.35;
const VALUE_FIELD_STEP = 6;
const TEX_SCALE_MUL = 8;
const NOISE_SCALE_VORONOI = 120 * TEX_SCALE_MUL;
const NOISE_SCALE_CELL = 150 * TEX_SCALE_MUL;
const NOISE_SCALE_NEURAL = 300 * TEX_SCALE_MUL;
const VORONOI_LEVEL = 0.04;
const VORONOI_ALPHA = 0.08;
const VORONOI_LINE_WIDTH = 1;
const CELL_LEVEL = 0.6;
const CELL_ALPHA = 0.08;
const CELL_LINE_WIDTH = 1;
const CELL_FBM = Object.freeze({ octaves: 3, lacunarity: 2.0, roughness: 0.5 });
const TEX_FADE_LO_PX = 24;
const TEX_FADE_HI_PX = NOISE_SCALE_NEURAL * 4;
const TEX_FADE_IN_BAND_PX = 20;
const TEX_FADE_OUT_BAND_PX = TEX_FADE_HI_PX / 6;
const NEURAL_SPACING_X = 300;
const NEURAL_SPACING_Y = 115;
const NEURAL_JITTER_X = 0.30;
const NEURAL_JITTER_Y = 0.26;
const NEURAL_LINK_KEEP = 0.68;
const NEURAL_DIAG_KEEP = 0.10;
const NEURAL_EDGE_BEND = 0.10;
const NEURAL_MAX_EDGES = 1600;
const NEURAL_FADE_LO_PX = 10;
const NEURAL_FADE_BAND_PX = 24;
const NEURAL_ALPHA = 0.12;
const NEURAL_LINE_WIDTH = 0.6;

const _VORONOI_SAMPLE_OPTS = Object.freeze({ cellSize: NOISE_SCALE_VORONOI, mode: 'F2F1' });
const _CELL_SAMPLE_OPTS = Object.freeze({ cellSize: NOISE_SCALE_CELL, mode: 'F1' });

// 等值线纹理的预设，按背景类型查。
const NOISE_PRESETS = Object.freeze({
  voronoi: Object.freeze({
    value: (wx, wy) => NoiseVoronoi.sample(wx, wy, _VORONOI_SAMPLE_OPTS),
    level: VORONOI_LEVEL, alpha: VORONOI_ALPHA, width: VORONOI_LINE_WIDTH, scale: NOISE_SCALE_VORONOI,
  }),
  cell: Object.freeze({
    value: (wx, wy) => Fractal.fbm(NoiseVoronoi, wx, wy, _CELL_SAMPLE_OPTS, CELL_FBM),
    level: CELL_LEVEL, alpha: CELL_ALPHA, width: CELL_LINE_WIDTH, scale: NOISE_SCALE_CELL,
  }),
});

// 行进方块：四位编码（左上 1、右上 2、右下 4、左下 8）→ 要连的边对（0 上、1 右、2 下、3 左）。
// 有歧义的 5 和 10 固定用表里的连法。
const EDGE_TABLE = Object.freeze([
  [], [[3, 0]], [[0, 1]], [[3, 1]], [[1, 2]], [[3, 0], [1, 2]], [[0, 2]], [[3, 2]],
  [[2, 3]], [[2, 0]], [[0, 1], [2, 3]], [[2, 1]], [[1, 3]], [[1, 0]], [[0, 3]], [],
].map((pairs) => Object.freeze(pairs.map((p) => Object.freeze(p)))));

class BackgroundRenderer {
  constructor() {
    // 等值线线段只依赖视图与画布尺寸：视图不动的帧（光环过渡、选择变化）直接重用。
    this._contourKey = '';
    this._contourSegments = null;
  }

  // 网格与同心环：屏幕间距 8 px 以下不画，20 px 起满强度，中间线性。
  static gridStrength(spacingPx) {
    if (!(spacingPx >= BG_FADE_LO_PX)) return 0;
    return Math.min(1, (spacingPx - BG_FADE_LO_PX) / (BG_FADE_HI_PX - BG_FADE_LO_PX));
  }

  // 等值线纹理：屏幕上的格子太小（摩尔纹）或太大（只剩几条线）都不画，两头各有渐变带。
  static textureStrength(cellPx) {
    if (!(cellPx >= TEX_FADE_LO_PX) || cellPx > TEX_FADE_HI_PX) return 0;
    return Math.min(1, (cellPx - TEX_FADE_LO_PX) / TEX_FADE_IN_BAND_PX, (TEX_FADE_HI_PX - cellPx) / TEX_FADE_OUT_BAND_PX);
  }

  static neuralStrength(scale) {
    const s = Math.min(NEURAL_SPACING_X * scale, NEURAL_SPACING_Y * scale);
    return _clamp01((s - NEURAL_FADE_LO_PX) / NEURAL_FADE_BAND_PX);
  }

  // 上下文的变换须为单位矩阵；调用方负责 save/restore。
  draw(ctx, viewport, background) {
    if (!ctx || !viewport || !background) return;
    const scale = viewport.scale;
    if (!(scale > 0) || !Number.isFinite(scale)) return;
    const type = background.type;
    const preset = Object.prototype.hasOwnProperty.call(NOISE_PRESETS, type) ? NOISE_PRESETS[type] : null;
    if (preset) {
      const strength = BackgroundRenderer.textureStrength(preset.scale * scale);
      if (strength > 0) this._drawContour(ctx, viewport, preset, type, strength);
    } else if (type === 'grid') {
      this._drawGrid(ctx, viewport);
    } else if (type === 'halo') {
      this._drawRings(ctx, viewport);
    } else if (type === 'neural') {
      this._drawNeural(ctx, viewport);
    }
    if (background.showCoord === true) this._drawCoordCross(ctx, viewport);
  }

  _drawGrid(ctx, vp) {
    const spacing = GRID_BASE_SPACING;
    const strength = BackgroundRenderer.gridStrength(spacing * vp.scale) * GRID_LINE_ALPHA;
    if (strength <= 0) return;
    const { scale, offsetX, offsetY, width, height } = vp;
    ctx.beginPath();
    const left = -offsetX / scale;
    const right = (width - offsetX) / scale;
    for (let k = Math.ceil(left / spacing); k * spacing <= right; k++) {
      const sx = Math.round(k * spacing * scale + offsetX) + 0.5;
      ctx.moveTo(sx, 0);
      ctx.lineTo(sx, height);
    }
    const top = -offsetY / scale;
    const bottom = (height - offsetY) / scale;
    for (let k = Math.ceil(top / spacing); k * spacing <= bottom; k++) {
      const sy = Math.round(k * spacing * scale + offsetY) + 0.5;
      ctx.moveTo(0, sy);
      ctx.lineTo(width, sy);
    }
    ctx.strokeStyle = BG_LINE_COLOR;
    ctx.globalAlpha = strength;
    ctx.lineWidth = GRID_LINE_WIDTH;
    ctx.stroke();
  }

  // 以世界原点为圆心的同心环；带宽随屏幕间距缩放，缩放时带与缝的比例不变。
  _drawRings(ctx, vp) {
    const s = RING_BASE_SPACING * vp.scale;
    const strength = BackgroundRenderer.gridStrength(s) * RING_LINE_ALPHA;
    if (strength <= 0) return;
    const cx = vp.offsetX;
    const cy = vp.offsetY;
    const { width, height } = vp;
    const far = Math.max(Math.hypot(cx, cy), Math.hypot(width - cx, cy), Math.hypot(cx, height - cy),
      Math.hypot(width - cx, height - cy));
    const n = Math.floor(far / s);
    const band = s * RING_BAND_RATIO;
    // 圆心离画布很远时，只有与画布相交的那几个环有像素；其余不画也是同一张图
    const nx = cx < 0 ? -cx : cx > width ? cx - width : 0;
    const ny = cy < 0 ? -cy : cy > height ? cy - height : 0;
    const near = Math.hypot(nx, ny);
    const kFrom = Math.max(1, Math.floor((near - band) / s));
    ctx.beginPath();
    for (let k = kFrom; k <= n; k++) {
      const r = k * s;
      ctx.moveTo(cx + r, cy);
      ctx.arc(cx, cy, r, 0, Math.PI * 2);
    }
    ctx.strokeStyle = BG_LINE_COLOR;
    ctx.globalAlpha = strength;
    ctx.lineWidth = band;
    ctx.stroke();
  }

  // 值场按 6 px 的屏幕格采样，行进方块求等值线，所有线段一条路径描一次。
  _contourSegmentsFor(vp, preset, type) {
    const key = `${type}|${vp.scale}|${vp.offsetX}|${vp.offsetY}|${vp.width}|${vp.height}`;
    if (key === this._contourKey && this._contourSegments) return this._contourSegments;
    const step = VALUE_FIELD_STEP;
    const W = Math.ceil(vp.width / step) + 1;
    const H = Math.ceil(vp.height / step) + 1;
    const field = new Float32Array(W * H);
    const value = preset.value;
    for (let j = 0; j < H; j++) {
      const wy = (j * step - vp.offsetY) / vp.scale;
      for (let i = 0; i < W; i++) field[j * W + i] = value((i * step - vp.offsetX) / vp.scale, wy);
    }
    const level = preset.level;
    const out = [];
    const pt = [0, 0, 0, 0, 0, 0, 0, 0];
    for (let j = 0; j < H - 1; j++) {
      const y = j * step;
      for (let i = 0; i < W - 1; i++) {
        const tl = field[j * W + i];
        const tr = field[j * W + i + 1];
        const br = field[(j + 1) * W + i + 1];
        const bl = field[(j + 1) * W + i];
        const code = (tl > level ? 1 : 0) | (tr > level ? 2 : 0) | (br > level ? 4 : 0) | (bl > level ? 8 : 0);
        const pairs = EDGE_TABLE[code];
        if (pairs.length === 0) continue;
        const x = i * step;
        pt[0] = x + step * (level - tl) / (tr - tl); pt[1] = y;
        pt[2] = x + step; pt[3] = y + step * (level - tr) / (br - tr);
        pt[4] = x + step * (level - bl) / (br - bl); pt[5] = y + step;
        pt[6] = x; pt[7] = y + step * (level - tl) / (bl - tl);
        for (const [a, b] of pairs) out.push(pt[2 * a], pt[2 * a + 1], pt[2 * b], pt[2 * b + 1]);
      }
    }
    this._contourKey = key;
    this._contourSegments = Float32Array.from(out);
    return this._contourSegments;
  }

  _drawContour(ctx, vp, preset, type, strength) {
    const seg = this._contourSegmentsFor(vp, preset, type);
    if (seg.length === 0) return;
    ctx.beginPath();
    for (let k = 0; k < seg.length; k += 4) {
      ctx.moveTo(seg[k], seg[k + 1]);
      ctx.lineTo(seg[k + 2], seg[k + 3]);
    }
    ctx.strokeStyle = BG_LINE_COLOR;
    ctx.globalAlpha = strength * preset.alpha;
    ctx.lineWidth = preset.width;
    ctx.stroke();
  }

  static neuralSite(i, j) {
    return {
      x: (i + 0.5 + (HashUtils.hash2D(i, j, HASH_SALT.SEED_X) - 0.5) * 2 * NEURAL_JITTER_X) * NEURAL_SPACING_X,
      y: (j + 0.5 + (HashUtils.hash2D(i, j, HASH_SALT.SEED_Y) - 0.5) * 2 * NEURAL_JITTER_Y) * NEURAL_SPACING_Y,
    };
  }

  // 抖动格点之间的弯曲连线：两档亮度各一条路径、一次描边，每档最多 1600 条。
  _drawNeural(ctx, vp) {
    const fade = BackgroundRenderer.neuralStrength(vp.scale);
    if (fade <= 0) return;
    const { scale, offsetX, offsetY } = vp;
    const i0 = Math.floor(-offsetX / scale / NEURAL_SPACING_X) - 1;
    const i1 = Math.floor((vp.width - offsetX) / scale / NEURAL_SPACING_X) + 1;
    const j0 = Math.floor(-offsetY / scale / NEURAL_SPACING_Y) - 1;
    const j1 = Math.floor((vp.height - offsetY) / scale / NEURAL_SPACING_Y) + 1;
    const links = [[1, 0, NEURAL_LINK_KEEP], [0, 1, NEURAL_LINK_KEEP], [1, 1, NEURAL_DIAG_KEEP]];
    ctx.strokeStyle = BG_LINE_COLOR;
    ctx.lineWidth = NEURAL_LINE_WIDTH;
    for (let band = 0; band < 2; band++) {
      let count = 0;
      ctx.beginPath();
      rows:
      for (let j = j0; j <= j1; j++) {
        for (let i = i0; i <= i1; i++) {
          const b = HashUtils.hash2D(i, j, HASH_SALT.BRIGHTNESS);
          if ((b < 0.5 ? 0 : 1) !== band) continue;
          const P = BackgroundRenderer.neuralSite(i, j);
          for (const [di, dj, keep] of links) {
            const e = HashUtils.hash2D(3 * i + di, 3 * j + dj, HASH_SALT.LINK);
            if (e > keep) continue;
            const Q = BackgroundRenderer.neuralSite(i + di, j + dj);
            const dx = Q.x - P.x;
            const dy = Q.y - P.y;
            const len = Math.sqrt(dx * dx + dy * dy);
            if (len < 1e-6) continue;
            const bend = (b < 0.5 ? 1 : -1) * NEURAL_EDGE_BEND * len * (0.4 + e);
            const cx = (P.x + Q.x) / 2 + bend * (-dy) / len;
            const cy = (P.y + Q.y) / 2 + bend * dx / len;
            ctx.moveTo(P.x * scale + offsetX, P.y * scale + offsetY);
            ctx.quadraticCurveTo(cx * scale + offsetX, cy * scale + offsetY, Q.x * scale + offsetX, Q.y * scale + offsetY);
            if (++count >= NEURAL_MAX_EDGES) break rows;
          }
        }
      }
      if (count === 0) continue;
      ctx.globalAlpha = fade * NEURAL_ALPHA * (band === 0 ? 1 : 0.55);
      ctx.stroke();
    }
  }

  // 世界原点的十字，臂长固定 32 px，向两端渐隐；原点离开画布超过臂长就不画。
  _drawCoordCross(ctx, vp) {
    const ox = vp.offsetX;
    const oy = vp.offsetY;
    const arm = COORD_CROSS_ARM;
    if (ox < -arm || oy < -arm || ox > vp.width + arm || oy > vp.height + arm) return;
    const g = ctx.createRadialGradient(ox, oy, 0, ox, oy, arm);
    g.addColorStop(0, `rgba(255,255,255,${COORD_CROSS_ALPHA})`);
    g.addColorStop(1, 'rgba(255,255,255,0)');
    ctx.beginPath();
    ctx.moveTo(ox - arm, oy);
    ctx.lineTo(ox + arm, oy);
    ctx.moveTo(ox, oy - arm);
    ctx.lineTo(ox, oy + arm);
    ctx.globalAlpha = 1;
    ctx.strokeStyle = g;
    ctx.lineWidth = 1;
    ctx.stroke();
  }
}

// ---------------------------------------------------------------------------
// 节点样式（整张画布统一的同色相表面装饰）与节点光环（核心、笔记、链接、合并、
// 固定、快速记录槽位、隐藏图片的状态环）。纯绘制，不参与命中测试。
// ---------------------------------------------------------------------------

const NODE_STYLES = Object.freeze(['classic', 'vortex', 'vortex3', 'glow', 'rim', 'ring', 'cres', 'notch', 'sparkle']);

const HALO_WIDTH_RATIO = 0.09;
const HALO_WIDTH_MIN = 3;
const HALO_WIDTH_MAX = 4.5;
const RECORD_CORNER_RATIO = 1.95;
const LINK_CAPSULE_ANGLE = -Math.PI / 4;
const LINK_CAPSULE_INNER = 1.3;
const LINK_CAPSULE_LEN = 0.84;
const LINK_CAPSULE_HALF_W = 0.45;
const LINK_CAPSULE_BREAK = 0.30;
const LINK_CAPSULE_STROKE_RATIO = 0.85;
const LINK_CAPSULE_AXIS_RATIO = 0.75;
const LINK_CAPSULE_COLOR = '#BFBFBF';
const LINK_CAPSULE_AXIS_COLOR = '#F2F2F2';
const PIN_TICK_RATIO = 4.05;
const PIN_TICK_WIDTH_RATIO = 1.5;
const PIN_COLOR_IDLE = '#D94A4A';
const PIN_COLOR_ACTIVE = '#FF1E1E';
const MERGE_SATELLITE_DIST = 1.78;
const MERGE_SATELLITE_R_RATIO = 0.38;
const MERGE_SAT_INNER = 0.80;
const MERGE_SAT_EDGE_K = -0.10;
const MERGE_SAT_EDGE_SHIFT = -6;
const CORE_RING_ALPHAS = Object.freeze([0.82, 0.52, 0.30]);
// 合并卫星所在的四条对角线：右上、右下、左下、左上
const MERGE_DIAGONALS = Object.freeze([-Math.PI / 4, Math.PI / 4, (3 * Math.PI) / 4, (-3 * Math.PI) / 4]);
const QUICK_CAPTURE_MARK_COLOR = '#E8E8E8';
const HIDDEN_IMAGE_COLOR = '#BFBFBF';

const VORTEX_BLADES = 4;
const VORTEX_ANG_WIDTH = 0.72;
const VORTEX_TURN = Math.PI / 3;
const VORTEX_TAPER = 0.30;
const VORTEX3_BLADES = 3;
const VORTEX3_ANG_WIDTH = 0.70;
const VORTEX3_TURN = 0.40 * Math.PI;
const VORTEX3_TAPER = 1;
const VORTEX_R_HEAD = 0.96;
const VORTEX_R_TIP = 0.16;
const VORTEX_SEG = 22;
const VORTEX_ANG0 = -0.5;
const VORTEX_EXCITE_TURN = 0.40;
const VORTEX_RING_R = 0.97;
const VORTEX_RING_W = 0.06;
const VORTEX_ALPHA_IDLE = 0.80;
const VORTEX_EXCITE_ALPHA = 0.20;
const RIM_WIDTH_RATIO = 0.06;
const RIM_DARKEN = -0.34;
const RING_R = 0.84;
const RING_ALPHA = 0.30;
const CRES_DIST = 0.24;
const CRES_ALPHA = 0.16;
const NOTCH_INSET = 0.08;
const NOTCH_ALPHA_LIGHT = 0.40;
const NOTCH_ALPHA_DARK = 0.24;
const SPARKLE_PETALS = 6;
const SPARKLE_R0 = 0.30;
const SPARKLE_R1 = 0.90;
const SPARKLE_HALF_W = 0.11;
const SPARKLE_BELLY = 0.42;
const SPARKLE_LEN_JITTER = 0.16;
const SPARKLE_W_JITTER = 0.22;
const SPARKLE_DARKEN = -0.26;
const SPARKLE_ALPHA_IDLE = 0.55;
const SPARKLE_EXCITE_ALPHA = 0.25;
const SPARKLE_CACHE_CAP = 512;
const NOTE_SPRITE_MAX_PX = 96;
const NOTE_SPRITE_CACHE_CAP = 4096;
const NOTE_SPRITE_PIXEL_BUDGET = 8 * 1024 * 1024;
const GLOW_CORE = 0.85;
const GLOW_HILITE = 0.96;
const GLOW_LIGHT_LUM = 0.62;
const GLOW_DEEP_K = -0.12;
const GLOW_DEEP_K_LIGHT = -0.06;
const GLOW_HILITE_K = 0.10;
const GLOW_HILITE_K_LIGHT = 0.16;
const GLOW_EDGE_K = -0.16;
const GLOW_EDGE_K_LIGHT = -0.10;
const GLOW_HILITE_SHIFT = 8;
const GLOW_EDGE_SHIFT = -8;
const GLOW_EXCITE_HILITE = 0.07;
const GLOW_EXCITE_DEEP = 0.45;
const GLOW_EXCITE_STEPS = 5;

// 旋涡叶片路径（单位空间，半径 1）：N 片，叶头角宽 d0，沿半径扭转 turn，收尖指数 p。
function _traceVortexBlades(path, blades, d0, turn, taper) {
  const rh = VORTEX_R_HEAD;
  const rt = VORTEX_R_TIP;
  for (let k = 0; k < blades; k++) {
    const a0 = (k * 2 * Math.PI) / blades;
    const at = (t, s) => {
      const r = rh - (rh - rt) * t;
      const ang = a0 + turn * t + (d0 * Math.pow(1 - t, taper) * s) / 2;
      return [r * Math.cos(ang), r * Math.sin(ang)];
    };
    for (let i = 0; i <= VORTEX_SEG; i++) {
      const [x, y] = at(i / VORTEX_SEG, -1);
      if (i === 0) path.moveTo(x, y);
      else path.lineTo(x, y);
    }
    for (let i = VORTEX_SEG; i >= 0; i--) {
      const [x, y] = at(i / VORTEX_SEG, 1);
      path.lineTo(x, y);
    }
    path.arc(0, 0, rh, a0 + d0 / 2, a0 - d0 / 2, true);
    path.closePath();
  }
}

// 闪光花瓣的种子：节点 id 文本的 UTF-16 码元上的 32 位 FNV-1a；0 记 1。
function sparkleSeedOf(id) {
  const text = String(id);
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h === 0 ? 1 : h;
}

// 六片花瓣的几何（单位空间）：[{a, r1, halfW}]。同一 id 永远得到同样的花瓣。
function sparklePetalsOf(id) {
  let seed = sparkleSeedOf(id);
  const next = () => {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    return seed / 4294967296;
  };
  const petals = [];
  for (let k = 0; k < SPARKLE_PETALS; k++) {
    const a = -Math.PI / 2 + (k * Math.PI) / 3;
    const u1 = next();
    const u2 = next();
    petals.push({
      a,
      r1: SPARKLE_R1 * (1 - u1 * SPARKLE_LEN_JITTER),
      halfW: SPARKLE_HALF_W * (1 + (u2 - 0.5) * 2 * SPARKLE_W_JITTER),
    });
  }
  return petals;
}

function _traceSparkle(path, petals) {
  for (const { a, r1, halfW } of petals) {
    const ux = Math.cos(a);
    const uy = Math.sin(a);
    const nx = -uy;
    const ny = ux;
    const rm = SPARKLE_R0 + (r1 - SPARKLE_R0) * SPARKLE_BELLY;
    path.moveTo(ux * SPARKLE_R0, uy * SPARKLE_R0);
    path.quadraticCurveTo(ux * rm + nx * halfW, uy * rm + ny * halfW, ux * r1, uy * r1);
    path.quadraticCurveTo(ux * rm - nx * halfW, uy * rm - ny * halfW, ux * SPARKLE_R0, uy * SPARKLE_R0);
    path.closePath();
  }
}

// 光环的环宽 W、起始间隙 gap 与半径 R（显示图片时取长边的一半）。
function nodeHaloMetrics(node) {
  const rect = getImageNodeRect(node);
  const R = rect ? Math.max(rect.w, rect.h) / 2 : node.radius;
  const W = Math.min(HALO_WIDTH_MAX, Math.max(HALO_WIDTH_MIN, R * HALO_WIDTH_RATIO));
  const gap = Math.max(Math.ceil(R / 10), Math.round(0.9 * W));
  return { R, W, gap, rect };
}

// 笔记环的线宽、虚线与辉光模糊（环宽 W 决定）。
const NOTE_RING_ALPHA = 0.62;
const NOTE_GLOW_MIN_LEVELS = 4;
const _noteRingMetricsCache = new Map();
function noteRingMetrics(W) {
  let m = _noteRingMetricsCache.get(W);
  if (m === undefined) {
    if (_noteRingMetricsCache.size > 256) _noteRingMetricsCache.clear();
    m = Object.freeze({
      width: Math.max(1.6, 1.05 * W),
      dash: Object.freeze([Math.max(1, 1.2 * W), Math.max(1, 0.75 * W)]),
      blur: Math.max(5, 3.4 * W),
    });
    _noteRingMetricsCache.set(W, m);
  }
  return m;
}

// 节点是否有任何光环状态；没有的节点在光环例程的第一个判断就返回。
function nodeNeedsHalos(node, noteHalo) {
  return node.coreLevel > 0 || Boolean(node.link) || Boolean(node.quickCaptureSlot) || Boolean(node.pinned)
    || Boolean(node.mergedData) || Boolean(node.imagePath && !getImageNodeRect(node))
    || (noteHalo && Boolean(node.hasNote));
}

// ---------------------------------------------------------------------------
// 画布渲染器：一帧 = 底色、背景、视图变换、连线、光环过渡、节点、临时连线与待放节点。
// ---------------------------------------------------------------------------

const PREVIEW_BG = '#1a1a1a';
const HALO_TWEEN_MS = 300;
const HALO_TWEEN_FAST_MS = 150;
const HALO_HOVER_GAIN = 1.15;
const HALO_SELECT_GAIN = 1.30;
const SELECT_RING_GAPS = 4;
const SELECT_RING_GAP_ANG = 0.32;
const SELECT_RING_GAP_PHASE = Math.PI / 4;
const SELECT_RING_ARC_STEPS = 24;
const CORE_GLOW_LAYERS = Object.freeze([Object.freeze([3.5, 0.13]), Object.freeze([1.8, 0.24]), Object.freeze([0, 1])]);
const LOD_FAR_SCALE = 0.16;
const LOD_NEAR_SCALE = 1.0;
const FADE_RING_MULT = 3;
const FADE_RING_PAD = 20;
const FADE_MIN_ALPHA = 0.1;
const FADE_SAMPLE_STEP = 3;
const FADE_END_PROTECT = 0.5;
const FADE_GRID_CELL = 256;
const FADE_GRID_MAX_STEPS = 200000;
// 屏幕上矮于 4 像素的名称不画；名称不画的尺寸上，比 1 像素还细的装饰（环、细线样式）也不画。
const NAME_MIN_PX = 4;
const THIN_MIN_PX = 1;
const NAME_WIDTH_CACHE_CAP = 8192;
// 读不出名称的尺寸上，屏幕半径在这个范围里的圆从位图印上去：位置分 4 × 4 种小数部分，
// 半径取到 1/8 像素；最多这么多张位图、这么多像素
const STAMP_MIN_PX = 3;
const STAMP_MAX_PX = 24;
const STAMP_PHASES = 4;
const STAMP_RADIUS_STEPS = 8;
const STAMP_CACHE_CAP = 2048;
const STAMP_PIXEL_BUDGET = 4 * 1024 * 1024;
// 阴影模糊伸出的距离（模糊半径的倍数）；节点外接框向外各留半个像素：两个框相隔一个像素以上，
// 抗锯齿也不会碰到同一个像素
const SHADOW_REACH = 1.5;
const NODE_BOX_MARGIN_PX = 0.5;
// 名称字体：设计用的雅黑在 Linux 上没有，后面接 Noto CJK 保证中文有字形。
const NODE_NAME_FONT_FAMILY = '"Microsoft YaHei", "Noto Sans CJK SC", "Noto Sans SC", "Source Han Sans SC", sans-serif';
const SEPARATOR_COLOR = '#CC7A00';
const EXTRA_EDGE_COLOR = '#FFFFFF';
const HIGHLIGHT_BLUE = '#2196F3';
const AI_HIGHLIGHT_COLOR = '#FFD700';
const IMAGE_FAILED_RED = '#ff5555';

function lodForScale(scale) {
  if (scale < LOD_FAR_SCALE) return 'far';
  if (scale >= LOD_NEAR_SCALE) return 'near';
  return 'mid';
}

// 光环过渡的缓动：e(t) = 1 − (1 − t)³。
function haloEase(t) {
  const u = 1 - (t < 0 ? 0 : t > 1 ? 1 : t);
  return 1 - u * u * u;
}

// 连线淡出：片段中点到遮挡节点中心的距离 d → 不透明度。
function connectionFadeAlpha(d, r, outer) {
  if (d < r) return FADE_MIN_ALPHA;
  if (d >= outer) return 1;
  return FADE_MIN_ALPHA + (1 - FADE_MIN_ALPHA) * (d - r) / (outer - r);
}

// 未选中、未悬停、不是最后选中的节点，名称按权重截断并加"…"。
function displayNameOf(node, limit) {
  const text = String(node.text ?? '');
  if (!(limit > 0) || node.selected || node.hovered || node.isLastSelected) return text;
  if (nameTextWeight(text) <= limit) return text;
  return sliceNameByWeight(text, limit) + '…';
}

// 印本体的位图：一个圆（和它的月牙）画在 (pad + 相位, pad + 相位) 处，按 颜色 → 半径（1/8 像素
// 的整数倍）→ 相位 查。样式换了、满了就清空重来。
class BodyStampCache {
  constructor(makeCanvas) {
    this._make = makeCanvas;
    this._stamps = new Map();
    this._kind = null;
    this._count = 0;
    this._pixels = 0;
  }

  _clear(kind) {
    this._stamps.clear();
    this._kind = kind;
    this._count = 0;
    this._pixels = 0;
  }

  // 位图 {canvas, pad}；没有画布可用时为 null
  get(fill, kind, r8, phase) {
    if (kind !== this._kind) this._clear(kind);
    let byRadius = this._stamps.get(fill);
    if (byRadius === undefined) {
      byRadius = new Map();
      this._stamps.set(fill, byRadius);
    }
    let byPhase = byRadius.get(r8);
    if (byPhase === undefined) {
      byPhase = new Array(STAMP_PHASES * STAMP_PHASES).fill(undefined);
      byRadius.set(r8, byPhase);
    }
    let stamp = byPhase[phase];
    if (stamp !== undefined) return stamp;
    const r = r8 / STAMP_RADIUS_STEPS;
    const pad = Math.ceil(r) + 2;
    const size = 2 * pad + 1;
    if (this._count >= STAMP_CACHE_CAP || this._pixels + size * size > STAMP_PIXEL_BUDGET) {
      this._clear(kind);
      return this.get(fill, kind, r8, phase);
    }
    const canvas = this._make(size, size);
    const c = canvas && canvas.getContext('2d');
    stamp = null;
    if (c) {
      const x = pad + Math.floor(phase / STAMP_PHASES) / STAMP_PHASES;
      const y = pad + (phase % STAMP_PHASES) / STAMP_PHASES;
      c.fillStyle = fill;
      c.beginPath();
      c.arc(x, y, r, 0, Math.PI * 2);
      c.fill();
      if (kind === 'cres') {
        c.globalAlpha = CRES_ALPHA;
        c.fillStyle = '#000000';
        c.beginPath();
        CanvasRenderer._traceCrescent(c, x, y, r);
        c.fill();
      }
      stamp = { canvas, pad };
      this._pixels += size * size;
    }
    byPhase[phase] = stamp;
    this._count++;
    return stamp;
  }
}

// 连线按屏幕坐标裁到画布四周留这么宽的边（像素，另加线宽）的方框里再描：长线大多在画面外，
// 整条描边的代价随它的全长走。
const CONNECTION_CLIP_PAD_PX = 16;

// 裁剪的一条边（Liang–Barsky）：p·t ≤ q 的半边收紧 clip 的 [t0, t1]；整段在外时为 false。
function _clipEdge(p, q, clip) {
  if (p === 0) return q >= 0;
  const r = q / p;
  if (p < 0) {
    if (r > clip.t1) return false;
    if (r > clip.t0) clip.t0 = r;
  } else {
    if (r < clip.t0) return false;
    if (r < clip.t1) clip.t1 = r;
  }
  return true;
}

// 屏幕线段 (ax, ay)–(bx, by) 落在方框 box 里的那段，参数 [t0, t1] 写进 clip；与方框不相交时为 false。
// 两端都在框里时原样（t0 = 0、t1 = 1）。
function clipSegmentToBox(ax, ay, bx, by, box, clip) {
  clip.t0 = 0;
  clip.t1 = 1;
  const dx = bx - ax;
  const dy = by - ay;
  return _clipEdge(-dx, ax - box.left, clip) && _clipEdge(dx, box.right - ax, clip)
    && _clipEdge(-dy, ay - box.top, clip) && _clipEdge(dy, box.bottom - ay, clip) && clip.t1 > clip.t0;
}

// 一帧至少有这么多条连线时，节点下面的画面经连线层画（见 _paintFromLayer）
const CONNECTION_LAYER_MIN = 1000;

// 画面挪了 (dx, dy) 整数像素后新露出的边条：左右一条占满高度，上下一条不含左右那条，互不重叠。
function exposedStrips(dx, dy, width, height) {
  const strips = [];
  if (dx !== 0) strips.push(dx > 0 ? { left: 0, top: 0, right: dx, bottom: height } : { left: width + dx, top: 0, right: width, bottom: height });
  if (dy !== 0) {
    const left = dx > 0 ? dx : 0;
    const right = dx < 0 ? width + dx : width;
    strips.push(dy > 0 ? { left, top: 0, right, bottom: dy } : { left, top: height + dy, right, bottom: height });
  }
  return strips;
}

// 最粗的连线（选中的）在世界单位里的线宽
const CONNECTION_MAX_WIDTH = 4;
// 屏幕上横竖跨度之和超过这么多像素的普通线逐条描
const CONNECTION_LONG_PX = 256;

// 连线样式的描边次序：普通线在最下，强调的在上面。
const CONNECTION_STYLE_ORDER = Object.freeze(['plain', 'connected', 'separator', 'extra', 'separatorSelected', 'extraSelected', 'selected']);

// 一帧里同样式的形状攒成组（按首次出现的次序），每组一条路径、一次填充或描边。
// of(key, alpha, style, width) 给出这一组的项数组，形状的参数平铺着 push 进去；
// fill / stroke 按每 stride 个参数调用一次 trace(ctx, ...参数) 把形状加进路径。
class PathGroups {
  constructor() {
    this._groups = new Map();
  }

  get size() {
    return this._groups.size;
  }

  of(key, alpha, style, width) {
    let g = this._groups.get(key);
    if (!g) {
      g = { alpha, style, width, items: [] };
      this._groups.set(key, g);
    }
    return g.items;
  }

  values() {
    return this._groups.values();
  }

  fill(ctx, trace, stride = 3) {
    this._paint(ctx, trace, stride, false);
  }

  stroke(ctx, trace, stride = 3) {
    this._paint(ctx, trace, stride, true);
  }

  _paint(ctx, trace, stride, stroke) {
    for (const g of this._groups.values()) {
      ctx.globalAlpha = g.alpha;
      if (stroke) {
        ctx.strokeStyle = g.style;
        ctx.lineWidth = g.width;
      } else {
        ctx.fillStyle = g.style;
      }
      ctx.beginPath();
      const a = g.items;
      for (let k = 0; k < a.length; k += stride) {
        if (stride === 1) trace(ctx, a[k]);
        else if (stride === 3) trace(ctx, a[k], a[k + 1], a[k + 2]);
        else trace(ctx, ...a.slice(k, k + stride));
      }
      if (stroke) ctx.stroke();
      else ctx.fill();
    }
  }

  static circle(ctx, x, y, r) {
    ctx.moveTo(x + r, y);
    ctx.arc(x, y, r, 0, Math.PI * 2);
  }

  static square(ctx, x, y, side) {
    ctx.rect(x, y, side, side);
  }
}

class CanvasRenderer {
  constructor(canvas, selectionCanvas, options = {}) {
    this.canvas = canvas || null;
    this.selectionCanvas = selectionCanvas || null;
    this.ctx = canvas ? canvas.getContext('2d') : null;
    this.selectionCtx = selectionCanvas ? selectionCanvas.getContext('2d') : null;
    this.options = _isObj(options) ? { ...options } : {};
    this.preview = this.options.mode === 'preview';
    this.background = new BackgroundRenderer();
    this.connectionFadeEnabled = false;
    // 光环过渡状态：节点 id → {hovered, selected, k, kFrom, kTo, kT0}
    this._halo = new Map();
    this._animating = false;
    // 框选层是否画着东西（null：不知道）与清空时的大小
    this._selectionDrawn = null;
    this._selectionSize = [0, 0];
    this._fadeStamp = 0;
    // 共享对象：叶片路径（首次使用时建）、闪光花瓣路径（按 id，最多 512）、按上下文缓存的渐变
    this._vortexPaths = new Map();
    this._sparklePaths = new Map();
    this._gradients = new WeakMap();
    this._tints = new Map();
    this._now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());
    // 笔记环位图：键 → {canvas, pad}（画不出时为 null）；画布由 options.spriteCanvas(w, h) 或 OffscreenCanvas 提供
    this._noteSprites = new Map();
    this._noteSpriteCount = 0;
    this._noteSpritePixels = 0;
    this._noteSpriteScale = null;
    this._noteSpriteOverflowScale = null;
    // 印本体用的位图
    this._bodyStamps = new BodyStampCache((w, h) => this._makeSpriteCanvas(w, h));
    // 名称宽度（按字体），节点外接框与重叠格子的缓冲
    this._nameWidths = new Map();
    this._nameWidthFont = null;
    this._boxBuf = null;
    this._heads = null;
    // 连线层（_paintFromLayer）：位图、它画的是哪一版画面、在哪个视图下
    this._connectionLayer = null;
    this._makeSpriteCanvas = typeof this.options.spriteCanvas === 'function'
      ? this.options.spriteCanvas
      : (w, h) => (typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(w, h) : null);
  }

  resize(width, height) {
    const w = Math.max(0, Math.floor(Number(width) || 0));
    const h = Math.max(0, Math.floor(Number(height) || 0));
    for (const c of [this.canvas, this.selectionCanvas]) {
      if (!c) continue;
      if (c.width !== w) c.width = w;
      if (c.height !== h) c.height = h;
    }
  }

  isAnimating() {
    return this._animating;
  }

  // ----- 帧

  render(data, view) {
    const ctx = this.ctx;
    if (!ctx || !data) return;
    const width = this.canvas.width;
    const height = this.canvas.height;
    const scale = view && view.scale > 0 && Number.isFinite(view.scale) ? view.scale : 1;
    const offsetX = view && Number.isFinite(view.offsetX) ? view.offsetX : 0;
    const offsetY = view && Number.isFinite(view.offsetY) ? view.offsetY : 0;
    const colors = _isObj(data.colors) ? data.colors : {};
    const nodes = Array.isArray(data.nodes) ? data.nodes : [];
    const connections = Array.isArray(data.connections) ? data.connections : [];
    const fontSize = data.fontSize > 0 ? data.fontSize : 14;
    const namesShown = fontSize * scale >= NAME_MIN_PX;
    const frame = {
      width,
      height,
      preview: this.preview,
      noteHalo: data.noteHalo !== false,
      colors,
      scale,
      offsetX,
      offsetY,
      lod: lodForScale(scale),
      fontSize,
      nameDisplayChars: data.nameDisplayChars > 0 ? data.nameDisplayChars : 0,
      nodeStyle: NODE_STYLES.includes(data.nodeStyle) ? data.nodeStyle : 'vortex',
      namesShown,
      // 比这更细（世界单位）的装饰不画；能读出名称的尺寸上为 0，什么都照画
      thinWorld: namesShown ? 0 : THIN_MIN_PX / scale,
    };

    ctx.save();
    if (!this._paintFromLayer(ctx, data, connections, nodes, frame)) {
      this._connectionLayer = null;
      this._paintUnderNodes(ctx, data, connections, nodes, frame, null);
    }
    ctx.setTransform(scale, 0, 0, scale, offsetX, offsetY);
    this._updateHaloTransitions(nodes);
    this._drawNodes(ctx, nodes, frame);
    if (!this.preview) {
      if (data.tempConnection) this._drawTempConnection(ctx, data.tempConnection);
      if (data.pendingNode) this._drawPendingNode(ctx, data.pendingNode, frame);
    }
    ctx.restore();
  }

  // 节点下面的一切：底色、背景、连线。region（屏幕像素的整数方框）给出时只画这一块，框外的像素不动。
  _paintUnderNodes(ctx, data, connections, nodes, frame, region) {
    const { width, height, scale, offsetX, offsetY, colors } = frame;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    if (region) {
      ctx.save();
      ctx.beginPath();
      ctx.rect(region.left, region.top, region.right - region.left, region.bottom - region.top);
      ctx.clip();
    }
    ctx.globalAlpha = 1;
    ctx.fillStyle = this.preview ? PREVIEW_BG : colors.backgroundColor || '#424242';
    if (region) ctx.fillRect(region.left, region.top, region.right - region.left, region.bottom - region.top);
    else ctx.fillRect(0, 0, width, height);
    if (!this.preview) {
      ctx.save();
      this.background.draw(ctx, { scale, offsetX, offsetY, width, height }, data.background);
      ctx.restore();
    }
    ctx.setTransform(scale, 0, 0, scale, offsetX, offsetY);
    this._drawConnections(ctx, connections, nodes, colors, frame, region);
    if (region) ctx.restore();
  }

  // 连线层：节点下面的一切（底色、背景、连线）画在一张画布大小的位图里，整张复制到画布上。
  // 视图只平移了整数像素、画面别的都没变（渲染数据的 sceneRevision 相同）时，位图里的像素
  // 挪过去，只补画新露出的边条：上千条长线每帧重描要几十上百毫秒，挪一次只要一两毫秒。
  // 边条与整张画的是同样的绘制，只裁到边条里；光栅化的抗锯齿随线在像素格里的位置略有不同，
  // 所以挪过的画面只在线的边上与整张重画的有细微差别，视图停下后管线让它整张重画一次。
  // 用不上时（预览、淡出、屏幕采样的等值线背景、连线不多、没有离屏画布）答 false。
  _paintFromLayer(ctx, data, connections, nodes, frame) {
    const revision = data.sceneRevision;
    const bg = _isObj(data.background) ? data.background : {};
    if (this.preview || this.connectionFadeEnabled === true || !Number.isInteger(revision)
      || connections.length < CONNECTION_LAYER_MIN || Object.prototype.hasOwnProperty.call(NOISE_PRESETS, bg.type)) return false;
    const { width, height, scale, offsetX, offsetY } = frame;
    if (!(width > 0 && height > 0)) return false;
    let layer = this._connectionLayer;
    if (!layer || layer.width !== width || layer.height !== height) {
      const canvas = this._makeSpriteCanvas(width, height);
      const c = canvas && canvas.getContext('2d');
      if (!c) return false;
      layer = { canvas, ctx: c, width, height, revision: null, key: '', scale: 0, offsetX: 0, offsetY: 0, patched: false };
      this._connectionLayer = layer;
    }
    const key = `${frame.colors.backgroundColor}|${bg.type}|${bg.showCoord === true}`;
    const dx = offsetX - layer.offsetX;
    const dy = offsetY - layer.offsetY;
    const sx = Math.round(dx);
    const sy = Math.round(dy);
    const shiftable = layer.revision === revision && layer.key === key && layer.scale === scale
      && Math.abs(dx - sx) < 1e-6 && Math.abs(dy - sy) < 1e-6 && Math.abs(sx) < width && Math.abs(sy) < height;
    const c = layer.ctx;
    if (!shiftable) {
      c.save();
      this._paintUnderNodes(c, data, connections, nodes, frame, null);
      c.restore();
    } else if (sx !== 0 || sy !== 0) {
      c.save();
      c.setTransform(1, 0, 0, 1, 0, 0);
      c.globalAlpha = 1;
      c.globalCompositeOperation = 'copy';
      c.drawImage(layer.canvas, sx, sy);
      c.restore();
      for (const region of exposedStrips(sx, sy, width, height)) {
        c.save();
        this._paintUnderNodes(c, data, connections, nodes, frame, region);
        c.restore();
      }
    }
    Object.assign(layer, { revision, key, scale, offsetX, offsetY, patched: shiftable && (layer.patched || sx !== 0 || sy !== 0) });
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'copy';
    ctx.drawImage(layer.canvas, 0, 0);
    ctx.globalCompositeOperation = 'source-over';
    return true;
  }

  // 连线层里是否有挪过来的像素（整张重画之后为 false）。
  connectionLayerPatched() {
    return Boolean(this._connectionLayer && this._connectionLayer.patched);
  }

  // 下一帧整张重画连线层。
  repaintConnectionLayer() {
    if (this._connectionLayer) this._connectionLayer.revision = null;
  }

  // 框选层：清空；有框时画半透明绿底与白边（屏幕像素）。
  // 层上没画东西时不必每帧清一遍整块画布。
  renderSelection(box, view) {
    const ctx = this.selectionCtx;
    if (!ctx) return;
    const c = this.selectionCanvas;
    if (!box || !view) {
      if (this._selectionDrawn === false && c.width === this._selectionSize[0] && c.height === this._selectionSize[1]) return;
      this._selectionDrawn = false;
      this._selectionSize = [c.width, c.height];
    } else {
      this._selectionDrawn = true;
    }
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, c.width, c.height);
    if (!box || !view) return;
    const scale = view.scale;
    const x = box.x * scale + view.offsetX;
    const y = box.y * scale + view.offsetY;
    const w = box.width * scale;
    const h = box.height * scale;
    if (![x, y, w, h].every(Number.isFinite)) return;
    ctx.fillStyle = 'rgba(76, 175, 80, 0.1)';
    ctx.fillRect(x, y, w, h);
    ctx.strokeStyle = '#fff';
    ctx.lineWidth = 2;
    ctx.setLineDash([]);
    ctx.strokeRect(x, y, w, h);
  }

  // ----- 颜色缓存（悬停色、同色调每帧要用上千次）

  _tint(key, make) {
    let v = this._tints.get(key);
    if (v === undefined) {
      if (this._tints.size > 4096) this._tints.clear();
      v = make();
      this._tints.set(key, v);
    }
    return v;
  }

  _hoverColor(color) {
    return this._tint(`h|${color}`, () => darkenColor(color));
  }

  _tone(color, k, shift = 0, alpha = 1) {
    return this._tint(`t|${color}|${k}|${shift}|${alpha}`, () => toneColor(color, k, shift, alpha));
  }

  _gradient(ctx, key, make) {
    let map = this._gradients.get(ctx);
    if (!map) {
      map = new Map();
      this._gradients.set(ctx, map);
    }
    let g = map.get(key);
    if (!g) {
      if (map.size > 2048) map.clear();
      g = make(ctx);
      map.set(key, g);
    }
    return g;
  }

  // ----- 连线

  // 一帧里只有七种连线样式：先建好，逐条只挑一个（不为每条连线分配对象）。
  static connectionStyles(colors) {
    const style = (color, width, dash, solid) => ({ color, width, dash, solid });
    return {
      separator: style(SEPARATOR_COLOR, 1.5, [6, 4], false),
      separatorSelected: style(SEPARATOR_COLOR, 3, [6, 4], false),
      extra: style(EXTRA_EDGE_COLOR, 1.5, [4, 4], false),
      extraSelected: style(EXTRA_EDGE_COLOR, 3, [4, 4], false),
      selected: style(colors.selectionColor || '#079AED', 4, null, true),
      connected: style(colors.connectedLineColor || '#FFFFFF', 3, null, true),
      plain: style(colors.connectionColor || '#ffffff', 2, null, true),
    };
  }

  static connectionStyleOf(c, styles) {
    if (c.separator) return c.selected ? styles.separatorSelected : styles.separator;
    if (c.extraEdge) return c.selected ? styles.extraSelected : styles.extra;
    if (c.selected) return styles.selected;
    if (c.connected) return styles.connected;
    return styles.plain;
  }

  // 每种样式一条路径、一次描边（普通线在最下，选中的在最上）；要淡出的线随后逐段画。
  // 路径直接按屏幕坐标建（线宽、虚线随比例换算）：上万条线时比在视图变换下建快得多，画面相同。
  // region（屏幕像素）给出时只画这一块：线先裁到它四周加上线宽与余量的方框里（框外由上下文的
  // 裁剪挡住）；边条很窄，裁下来的大多是短线段，攒进一条路径。
  _drawConnections(ctx, connections, nodes, colors, frame, region = null) {
    const s = frame.scale;
    const ox = frame.offsetX;
    const oy = frame.offsetY;
    if (connections.length === 0) return;
    const fading = this.connectionFadeEnabled === true && nodes.length > 0;
    const grid = fading ? this._buildFadeGrid(nodes) : null;
    const styles = CanvasRenderer.connectionStyles(colors);
    const plain = styles.plain;
    const others = new Map();
    for (const key of CONNECTION_STYLE_ORDER) if (styles[key] !== plain) others.set(styles[key], []);
    const faded = [];
    let plainCount = 0;
    const box = region ? CanvasRenderer._grownBox(region, CONNECTION_CLIP_PAD_PX + CONNECTION_MAX_WIDTH * s)
      : CanvasRenderer._connectionClipBox(frame);
    const clip = { t0: 0, t1: 1 };
    const seg = { x0: 0, y0: 0, x1: 0, y1: 0 };
    // 屏幕上长的普通线各自描：一条路径里上千条互相交叉的长线，填充时每条扫描线都要在交点上重排，
    // 比逐条描慢得多；短线很少相交，仍攒成一条路径
    const long = [];
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.beginPath();
    for (const c of connections) {
      if (!c || !c.from || !c.to) continue;
      const style = CanvasRenderer.connectionStyleOf(c, styles);
      if (style.solid && grid) {
        const plan = this._planFade(c, nodes, grid);
        if (plan) {
          faded.push(c, style, plan);
          continue;
        }
      }
      if (style === plain) {
        if (!CanvasRenderer._screenSegment(c, frame, box, clip, 0, seg)) continue;
        if (Math.abs(seg.x1 - seg.x0) + Math.abs(seg.y1 - seg.y0) > CONNECTION_LONG_PX) {
          long.push(seg.x0, seg.y0, seg.x1, seg.y1);
        } else {
          ctx.moveTo(seg.x0, seg.y0);
          ctx.lineTo(seg.x1, seg.y1);
          plainCount++;
        }
      } else {
        others.get(style).push(c);
      }
    }
    ctx.globalAlpha = 1;
    ctx.lineCap = 'butt';
    ctx.setLineDash([]);
    if (plainCount > 0 || long.length > 0) {
      ctx.strokeStyle = plain.color;
      ctx.lineWidth = plain.width * s;
      if (plainCount > 0) ctx.stroke();
      for (let k = 0; k < long.length; k += 4) {
        ctx.beginPath();
        ctx.moveTo(long[k], long[k + 1]);
        ctx.lineTo(long[k + 2], long[k + 3]);
        ctx.stroke();
      }
    }
    for (const [style, list] of others) {
      if (list.length === 0) continue;
      ctx.strokeStyle = style.color;
      ctx.lineWidth = style.width * s;
      const dash = style.dash ? style.dash.map((v) => v * s) : [];
      ctx.setLineDash(dash);
      const period = dash.reduce((sum, v) => sum + v, 0);
      ctx.beginPath();
      let count = 0;
      for (const c of list) {
        if (!CanvasRenderer._screenSegment(c, frame, box, clip, period, seg)) continue;
        ctx.moveTo(seg.x0, seg.y0);
        ctx.lineTo(seg.x1, seg.y1);
        count++;
      }
      if (count > 0) ctx.stroke();
    }
    ctx.setTransform(s, 0, 0, s, ox, oy);
    for (let k = 0; k < faded.length; k += 3) this._drawFadedConnection(ctx, faded[k], faded[k + 1], faded[k + 2]);
    ctx.setLineDash([]);
  }

  // 连线的裁剪框（屏幕像素）：画布四周留出最粗的线宽与余量；不知道画布大小时为 null（不裁）。
  static _connectionClipBox(frame) {
    if (!(frame.width > 0 && frame.height > 0)) return null;
    return CanvasRenderer._grownBox({ left: 0, top: 0, right: frame.width, bottom: frame.height },
      CONNECTION_CLIP_PAD_PX + CONNECTION_MAX_WIDTH * frame.scale);
  }

  static _grownBox(b, pad) {
    return { left: b.left - pad, top: b.top - pad, right: b.right + pad, bottom: b.bottom + pad };
  }

  // 一条连线的屏幕线段，先裁到 box 里，端点写进 seg（x0, y0, x1, y1）；整条在框外时为 false。
  // 虚线（一个周期 period 像素）的起点只往回退到周期的整数倍，画面上的虚实与不裁时一样。
  static _screenSegment(c, frame, box, clip, period, seg) {
    const s = frame.scale;
    const ax = c.from.x * s + frame.offsetX;
    const ay = c.from.y * s + frame.offsetY;
    const bx = c.to.x * s + frame.offsetX;
    const by = c.to.y * s + frame.offsetY;
    seg.x0 = ax;
    seg.y0 = ay;
    seg.x1 = bx;
    seg.y1 = by;
    if (!box || (ax >= box.left && ax <= box.right && ay >= box.top && ay <= box.bottom
      && bx >= box.left && bx <= box.right && by >= box.top && by <= box.bottom)) return true;
    if (!clipSegmentToBox(ax, ay, bx, by, box, clip)) return false;
    let t0 = clip.t0;
    if (period > 0 && t0 > 0) {
      const length = Math.hypot(bx - ax, by - ay);
      t0 = length > 0 ? (Math.floor((t0 * length) / period) * period) / length : 0;
    }
    if (t0 > 0) {
      seg.x0 = ax + (bx - ax) * t0;
      seg.y0 = ay + (by - ay) * t0;
    }
    if (clip.t1 < 1) {
      seg.x1 = ax + (bx - ax) * clip.t1;
      seg.y1 = ay + (by - ay) * clip.t1;
    }
    return true;
  }

  // 淡出搜索网格：每个节点进入其影响方块（半边长 r × 3 + 20）覆盖的每个 256 单位格子。
  _buildFadeGrid(nodes) {
    const cells = new Map();
    for (let i = 0; i < nodes.length; i++) {
      const n = nodes[i];
      const r = n.radius > 0 ? n.radius : 0;
      const reach = r * FADE_RING_MULT + FADE_RING_PAD;
      const cx0 = Math.floor((n.x - reach) / FADE_GRID_CELL);
      const cx1 = Math.floor((n.x + reach) / FADE_GRID_CELL);
      const cy0 = Math.floor((n.y - reach) / FADE_GRID_CELL);
      const cy1 = Math.floor((n.y + reach) / FADE_GRID_CELL);
      if (!Number.isFinite(cx0 + cx1 + cy0 + cy1)) continue;
      for (let cx = cx0; cx <= cx1; cx++) {
        for (let cy = cy0; cy <= cy1; cy++) {
          const key = (cx + 32768) * 65536 + (cy + 32768);
          let list = cells.get(key);
          if (!list) {
            list = [];
            cells.set(key, list);
          }
          list.push(i);
        }
      }
    }
    return { cells, seen: new Uint32Array(nodes.length), stamp: 0 };
  }

  // 线段穿过的格子，从起点格走到终点格（步进取先到的格线），每条连线每个节点只收一次。
  _fadeCandidates(x1, y1, x2, y2, grid) {
    const stamp = ++grid.stamp;
    this._fadeStamp = stamp;
    const out = [];
    const S = FADE_GRID_CELL;
    let cx = Math.floor(x1 / S);
    let cy = Math.floor(y1 / S);
    const ex = Math.floor(x2 / S);
    const ey = Math.floor(y2 / S);
    const dx = x2 - x1;
    const dy = y2 - y1;
    const stepX = dx > 0 ? 1 : dx < 0 ? -1 : 0;
    const stepY = dy > 0 ? 1 : dy < 0 ? -1 : 0;
    const tDeltaX = stepX !== 0 ? S / Math.abs(dx) : Infinity;
    const tDeltaY = stepY !== 0 ? S / Math.abs(dy) : Infinity;
    let tMaxX = stepX > 0 ? ((cx + 1) * S - x1) / dx : stepX < 0 ? (cx * S - x1) / dx : Infinity;
    let tMaxY = stepY > 0 ? ((cy + 1) * S - y1) / dy : stepY < 0 ? (cy * S - y1) / dy : Infinity;
    const visit = () => {
      const list = grid.cells.get((cx + 32768) * 65536 + (cy + 32768));
      if (!list) return;
      for (const i of list) {
        if (grid.seen[i] === stamp) continue;
        grid.seen[i] = stamp;
        out.push(i);
      }
    };
    visit();
    for (let steps = 0; steps < FADE_GRID_MAX_STEPS && (cx !== ex || cy !== ey); steps++) {
      if (tMaxX <= tMaxY) {
        cx += stepX;
        tMaxX += tDeltaX;
      } else {
        cy += stepY;
        tMaxY += tDeltaY;
      }
      visit();
    }
    return out;
  }

  _isConnectionEnd(n, end) {
    if (_present(n.id) && _present(end.id)) return n.id === end.id;
    if (_present(end.id)) return false;
    return n.x === end.x && n.y === end.y;
  }

  // 找遮挡：中心到线段的距离小于其半径的其他节点。没有遮挡或线段短于 2 时返回 null（直接画）。
  _planFade(c, nodes, grid) {
    const x1 = c.from.x, y1 = c.from.y, x2 = c.to.x, y2 = c.to.y;
    if (![x1, y1, x2, y2].every(Number.isFinite)) return null;
    const length = Math.hypot(x2 - x1, y2 - y1);
    if (length < 2) return null;
    const blockers = [];
    const protect = [];
    for (const i of this._fadeCandidates(x1, y1, x2, y2, grid)) {
      const n = nodes[i];
      const r = n.radius > 0 ? n.radius : 0;
      if (this._isConnectionEnd(n, c.from) || this._isConnectionEnd(n, c.to)) {
        protect.push({ x: n.x, y: n.y, r: r * FADE_END_PROTECT });
        continue;
      }
      if (GeometryUtils.pointToSegmentDistance(n.x, n.y, x1, y1, x2, y2) < r) {
        blockers.push({ x: n.x, y: n.y, r, outer: r * FADE_RING_MULT + FADE_RING_PAD });
      }
    }
    if (blockers.length === 0) return null;
    return { length, blockers, protect };
  }

  // 每段的不透明度：各遮挡给出的最小值；中点落在任一端点保护圆内则全不透明。
  static fadePieces(c, plan) {
    const { length, blockers, protect } = plan;
    const pieceLen = length < 30 ? 2 : length > 2400 ? 6 : FADE_SAMPLE_STEP;
    const count = Math.max(1, Math.ceil(length / pieceLen));
    const x1 = c.from.x, y1 = c.from.y;
    const ux = (c.to.x - x1) / length;
    const uy = (c.to.y - y1) / length;
    const pieces = [];
    for (let i = 0; i < count; i++) {
      const s0 = (i * length) / count;
      const s1 = ((i + 1) * length) / count;
      const mx = x1 + ux * (s0 + s1) / 2;
      const my = y1 + uy * (s0 + s1) / 2;
      let alpha = 1;
      let guarded = false;
      for (const p of protect) {
        if (Math.hypot(mx - p.x, my - p.y) < p.r) {
          guarded = true;
          break;
        }
      }
      if (!guarded) {
        for (const b of blockers) {
          const a = connectionFadeAlpha(Math.hypot(mx - b.x, my - b.y), b.r, b.outer);
          if (a < alpha) alpha = a;
        }
      }
      const a0 = Math.max(0, s0 - 0.5);
      const a1 = Math.min(length, s1 + 0.5);
      pieces.push({ x1: x1 + ux * a0, y1: y1 + uy * a0, x2: x1 + ux * a1, y2: y1 + uy * a1, alpha });
    }
    return pieces;
  }

  _drawFadedConnection(ctx, c, style, plan) {
    ctx.strokeStyle = style.color;
    ctx.lineWidth = style.width;
    ctx.setLineDash([]);
    ctx.lineCap = 'round';
    for (const p of CanvasRenderer.fadePieces(c, plan)) {
      ctx.globalAlpha = p.alpha;
      ctx.beginPath();
      ctx.moveTo(p.x1, p.y1);
      ctx.lineTo(p.x2, p.y2);
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
    ctx.lineCap = 'butt';
  }

  // ----- 光环过渡

  _updateHaloTransitions(nodes) {
    const now = this._now();
    const seen = new Set();
    let animating = false;
    for (const n of nodes) {
      const id = n.id;
      seen.add(id);
      const hovered = Boolean(n.hovered);
      const selected = Boolean(n.selected);
      const target = selected ? HALO_SELECT_GAIN : hovered ? HALO_HOVER_GAIN : 1;
      let st = this._halo.get(id);
      if (!st) {
        st = { hovered, selected, k: target, kFrom: target, kTo: target, kT0: now };
        this._halo.set(id, st);
      } else if (st.hovered !== hovered || st.selected !== selected) {
        st.hovered = hovered;
        st.selected = selected;
        st.kFrom = st.k;
        st.kTo = target;
        st.kT0 = now;
      }
      const duration = n.pinned || n.quickCaptureSlot ? HALO_TWEEN_FAST_MS : HALO_TWEEN_MS;
      const t = st.kFrom === st.kTo ? 1 : Math.min(1, Math.max(0, (now - st.kT0) / duration));
      st.k = st.kFrom + (st.kTo - st.kFrom) * haloEase(t);
      if (t < 1) animating = true;
      n._haloGain = st.k;
    }
    if (this._halo.size !== seen.size) {
      for (const id of this._halo.keys()) if (!seen.has(id)) this._halo.delete(id);
    }
    this._animating = animating;
  }

  // ----- 节点
  //
  // 节点按"层"画：先求出每个节点这一帧画面的外接框，互不相交的节点归入同一组，
  // 一组里逐层画完（本体、样式、光环、核心内盘、高亮与选择框、名称、轮廓），同一层里样式
  // 相同的笔并进一条路径、一次填充或描边。组内节点的画面互不相交，所以和逐个节点画完
  // 是同一幅像素；与前面某个节点相交的节点进入比它更后的组，叠放次序不变。

  _drawNodes(ctx, nodes, frame) {
    const list = [];
    for (const n of nodes) if (n && Number.isFinite(n.x) && Number.isFinite(n.y)) list.push(n);
    if (list.length === 0) return;
    const font = `${frame.fontSize}px ${NODE_NAME_FONT_FAMILY}`;
    ctx.font = font;
    if (this._nameWidthFont !== font) {
      this._nameWidths.clear();
      this._nameWidthFont = font;
    }
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.lineCap = 'butt';
    ctx.lineJoin = 'miter';
    const groups = this._overlapGroups(ctx, list, frame);
    if (groups === null) this._drawNodeLayers(ctx, list, frame);
    else for (const g of groups) this._drawNodeLayers(ctx, g, frame);
    ctx.globalAlpha = 1;
  }

  // 名称的显示宽度（按字体缓存）。
  _nameWidth(ctx, name) {
    let w = this._nameWidths.get(name);
    if (w === undefined) {
      if (this._nameWidths.size >= NAME_WIDTH_CACHE_CAP) this._nameWidths.clear();
      w = ctx.measureText(name).width;
      this._nameWidths.set(name, w);
    }
    return w;
  }

  // 这一帧节点上要画的名称（没有时为空串），与名称的锚点纵坐标。
  static nameAnchorY(n, rect, fontSize) {
    return rect ? n.y + rect.h / 2 + fontSize / 2 + 6 : n.y;
  }

  // 每个节点这一帧的准备：图片矩形、光环计划、名称，以及画面外接框（世界单位，含抗锯齿余量）。
  _prepareNode(ctx, n, frame, box, i) {
    const s = frame.scale;
    const rect = getImageNodeRect(n);
    const R = n.radius > 0 ? n.radius : 0;
    let hx = rect ? rect.w / 2 : R;
    let hy = rect ? rect.h / 2 : R;
    let name = '';
    n._rect = rect;
    n._halo = null;
    if (!frame.preview) {
      const halo = this._haloPlan(n, frame, rect);
      n._halo = halo;
      let reach = halo ? halo.reach : 0;
      if (n.coreLevel > 0) reach = Math.max(reach, R / 2 + CORE_GLOW_LAYERS[0][0]);
      let pad = 0;
      if (n.selected || n.isLastSelected) pad = 2 + 5 / 2;
      if (n.highlightNote) pad = Math.max(pad, 3 + 3 / 2);
      if (n.connected && !n.selected) pad = Math.max(pad, 3 + 2 / 2);
      if (n.aiHighlight) pad = Math.max(pad, 2 + 3 / 2 + (SHADOW_REACH * 22) / s);
      const pulse = Math.min(1, Number(n.pulseHighlight) || 0);
      if (pulse > 0) pad = Math.max(pad, 6 + 8 * (1 - pulse) + (2 + 3 * pulse) / 2 + (SHADOW_REACH * 28 * pulse) / s);
      hx = Math.max(hx + pad, reach);
      hy = Math.max(hy + pad, reach);
      if (frame.namesShown || n.highlightName) name = displayNameOf(n, frame.nameDisplayChars);
    }
    n._name = name;
    const m = NODE_BOX_MARGIN_PX / s;
    let x0 = n.x - hx - m;
    let x1 = n.x + hx + m;
    let y0 = n.y - hy - m;
    let y1 = n.y + hy + m;
    if (name !== '') {
      const half = this._nameWidth(ctx, name) / 2 + m;
      const ay = CanvasRenderer.nameAnchorY(n, rect, frame.fontSize);
      const tall = frame.fontSize * 0.75 + m;
      if (n.x - half < x0) x0 = n.x - half;
      if (n.x + half > x1) x1 = n.x + half;
      if (ay - tall < y0) y0 = ay - tall;
      if (ay + tall > y1) y1 = ay + tall;
    }
    box.x0[i] = x0;
    box.y0[i] = y0;
    box.x1[i] = x1;
    box.y1[i] = y1;
    return x1 - x0 + (y1 - y0);
  }

  // 把节点分成画面互不相交的组：每个节点进入与它相交的前面节点中最后一组的下一组
  // （不与任何前面节点相交时进第一组）。格子按外接框的平均大小取，每个节点只查它覆盖的格子。
  // 返回 null 表示只有一组。
  _overlapGroups(ctx, list, frame) {
    const n = list.length;
    const box = this._boxes(n);
    let sum = 0;
    let minX = Infinity;
    let minY = Infinity;
    let maxX = -Infinity;
    let maxY = -Infinity;
    for (let i = 0; i < n; i++) {
      sum += this._prepareNode(ctx, list[i], frame, box, i);
      if (box.x0[i] < minX) minX = box.x0[i];
      if (box.y0[i] < minY) minY = box.y0[i];
      if (box.x1[i] > maxX) maxX = box.x1[i];
      if (box.y1[i] > maxY) maxY = box.y1[i];
    }
    if (n < 2 || !(sum > 0) || !Number.isFinite(maxX - minX + maxY - minY)) return null;
    // 格边长：外接框平均边长；格子总数不超过约 4n
    let cell = sum / n;
    const area = (maxX - minX) * (maxY - minY);
    if (area / (cell * cell) > 4 * n + 64) cell = Math.sqrt(area / (4 * n + 64));
    const cols = Math.floor((maxX - minX) / cell) + 1;
    const rows = Math.floor((maxY - minY) / cell) + 1;
    const head = this._cellHeads(cols * rows);
    const level = box.level;
    let entries = 0;
    let deepest = 0;
    for (let i = 0; i < n; i++) {
      const ax0 = box.x0[i];
      const ay0 = box.y0[i];
      const ax1 = box.x1[i];
      const ay1 = box.y1[i];
      const cx0 = Math.floor((ax0 - minX) / cell);
      const cx1 = Math.floor((ax1 - minX) / cell);
      const cy0 = Math.floor((ay0 - minY) / cell);
      const cy1 = Math.floor((ay1 - minY) / cell);
      let lv = 0;
      for (let cy = cy0; cy <= cy1; cy++) {
        for (let cx = cx0; cx <= cx1; cx++) {
          for (let e = head[cy * cols + cx]; e >= 0; e = box.next[e]) {
            const j = box.item[e];
            if (level[j] >= lv && box.x0[j] < ax1 && ax0 < box.x1[j] && box.y0[j] < ay1 && ay0 < box.y1[j]) lv = level[j] + 1;
          }
        }
      }
      level[i] = lv;
      if (lv > deepest) deepest = lv;
      const need = entries + (cx1 - cx0 + 1) * (cy1 - cy0 + 1);
      if (need > box.item.length) this._growEntries(box, need);
      for (let cy = cy0; cy <= cy1; cy++) {
        for (let cx = cx0; cx <= cx1; cx++) {
          const c = cy * cols + cx;
          box.item[entries] = i;
          box.next[entries] = head[c];
          head[c] = entries++;
        }
      }
    }
    if (deepest === 0) return null;
    const groups = [];
    for (let g = 0; g <= deepest; g++) groups.push([]);
    for (let i = 0; i < n; i++) groups[level[i]].push(list[i]);
    return groups;
  }

  _boxes(n) {
    let b = this._boxBuf;
    if (!b || b.x0.length < n) {
      const size = Math.max(64, n * 2);
      b = {
        x0: new Float64Array(size), y0: new Float64Array(size), x1: new Float64Array(size), y1: new Float64Array(size),
        level: new Int32Array(size), item: new Int32Array(size * 4), next: new Int32Array(size * 4),
      };
      this._boxBuf = b;
    }
    return b;
  }

  _growEntries(box, need) {
    const size = Math.max(need, box.item.length * 2);
    const item = new Int32Array(size);
    const next = new Int32Array(size);
    item.set(box.item);
    next.set(box.next);
    box.item = item;
    box.next = next;
  }

  _cellHeads(count) {
    if (!this._heads || this._heads.length < count) this._heads = new Int32Array(Math.max(256, count * 2));
    this._heads.fill(-1, 0, count);
    return this._heads;
  }

  // 一组画面互不相交的节点，逐层画。
  _drawNodeLayers(ctx, nodes, frame) {
    this._drawBodies(ctx, nodes, frame);
    if (frame.preview) return;
    this._drawStyles(ctx, nodes, frame);
    this._drawHalos(ctx, nodes, frame);
    this._drawCoreDiscs(ctx, nodes);
    this._drawMarks(ctx, nodes, frame);
    this._drawNames(ctx, nodes, frame);
    this._drawOutlines(ctx, nodes, frame);
  }

  // 本体：图片逐个画；圆按颜色（悬停色）各一条路径；读不出名称的尺寸上，几个到二十几个像素的
  // 圆（连同它的月牙）从位图印上去。
  _drawBodies(ctx, nodes, frame) {
    const solid = new Map();
    let dim = null;
    let stamps = null;
    const stamping = this._stampKind(frame);
    for (const n of nodes) {
      n._stamped = false;
      const rect = n._rect !== undefined ? n._rect : getImageNodeRect(n);
      if (rect) {
        ctx.globalAlpha = n._tempUnmergedDim ? 0.4 : 1;
        this._drawImageBody(ctx, n, rect);
        continue;
      }
      const fill = n.hovered && !(n.coreLevel > 0) ? this._hoverColor(n.color) : n.color;
      if (stamping !== null && !n._tempUnmergedDim) {
        const rpx = (n.radius > 0 ? n.radius : 0) * frame.scale;
        if (rpx >= STAMP_MIN_PX && rpx <= STAMP_MAX_PX) {
          (stamps || (stamps = [])).push(n, fill);
          continue;
        }
      }
      const groups = n._tempUnmergedDim ? (dim || (dim = new Map())) : solid;
      const g = groups.get(fill);
      if (g) g.push(n);
      else groups.set(fill, [n]);
    }
    CanvasRenderer._fillDiscs(ctx, solid, 1, frame);
    if (dim) CanvasRenderer._fillDiscs(ctx, dim, 0.4, frame);
    if (stamps) this._stampBodies(ctx, stamps, stamping, frame);
  }

  // 这一帧能不能印本体、印出来带什么样式：名称读得出的尺寸上不印（那里照原样画）；
  // 只有平面样式能印（"cres" 的月牙在"远"细节级别之外印进位图，其余平面样式在"远"级别没有装饰）。
  _stampKind(frame) {
    if (frame.namesShown || frame.preview) return null;
    const style = frame.nodeStyle;
    if (style === 'classic') return 'plain';
    if (style === 'cres') return frame.lod === 'far' ? 'plain' : 'cres';
    if (frame.lod === 'far' && (style === 'rim' || style === 'ring' || style === 'notch')) return 'plain';
    return null;
  }

  // 印本体：位置取到 1/4 像素、半径取到 1/8 像素（差不到 1/8 像素，看不出），位图按
  // 颜色 → 样式 → 半径 → 位置的小数部分查；印不了（没有画布、超出预算）的照常画。
  _stampBodies(ctx, stamps, kind, frame) {
    const s = frame.scale;
    const ox = frame.offsetX;
    const oy = frame.offsetY;
    const cache = this._bodyStamps;
    let fallback = null;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    for (let k = 0; k < stamps.length; k += 2) {
      const n = stamps[k];
      const fill = stamps[k + 1];
      const x = n.x * s + ox;
      const y = n.y * s + oy;
      const ix = Math.floor(x);
      const iy = Math.floor(y);
      const phase = Math.min(STAMP_PHASES - 1, Math.round((x - ix) * STAMP_PHASES)) * STAMP_PHASES
        + Math.min(STAMP_PHASES - 1, Math.round((y - iy) * STAMP_PHASES));
      const stamp = cache.get(fill, kind, Math.round(n.radius * s * STAMP_RADIUS_STEPS), phase);
      if (stamp) {
        n._stamped = true;
        ctx.drawImage(stamp.canvas, ix - stamp.pad, iy - stamp.pad);
        continue;
      }
      fallback = fallback || new Map();
      const g = fallback.get(fill);
      if (g) g.push(n);
      else fallback.set(fill, [n]);
    }
    ctx.setTransform(s, 0, 0, s, ox, oy);
    if (fallback) CanvasRenderer._fillDiscs(ctx, fallback, 1, frame);
  }

  // 圆盘按屏幕坐标建路径（上万个小圆时比在视图变换下快得多），画完回到视图变换。
  static _fillDiscs(ctx, groups, alpha, frame) {
    const s = frame.scale;
    const ox = frame.offsetX;
    const oy = frame.offsetY;
    ctx.globalAlpha = alpha;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    for (const [fill, list] of groups) {
      ctx.fillStyle = fill;
      ctx.beginPath();
      for (const n of list) {
        const r = (n.radius > 0 ? n.radius : 0) * s;
        const x = n.x * s + ox;
        const y = n.y * s + oy;
        ctx.moveTo(x + r, y);
        ctx.arc(x, y, r, 0, Math.PI * 2);
      }
      ctx.fill();
    }
    ctx.setTransform(s, 0, 0, s, ox, oy);
  }

  // ----- 节点样式（只给没有显示图片的节点；细线样式在"远"细节级别不画）

  _drawStyles(ctx, nodes, frame) {
    const style = frame.nodeStyle;
    if (style === 'classic') return;
    if (frame.lod === 'far' && (style === 'rim' || style === 'ring' || style === 'cres' || style === 'notch')) return;
    const thin = frame.thinWorld;
    const batch = new PathGroups();
    for (const n of nodes) {
      if (n._rect || n._stamped) continue;
      const R = n.radius > 0 ? n.radius : 0;
      if (R <= 0) continue;
      const base = n._tempUnmergedDim ? 0.4 : 1;
      switch (style) {
        case 'vortex':
        case 'vortex3':
        case 'glow':
        case 'sparkle':
          this._drawRichStyle(ctx, n, frame, style, R, base);
          break;
        case 'rim': {
          const w = Math.max(1.5, RIM_WIDTH_RATIO * R);
          if (w < thin) break;
          const tone = this._tone(n.color, RIM_DARKEN, 0, 1);
          batch.of(`${base}|${tone}|${w}`, base, tone, w).push(n.x, n.y, R - w / 2);
          break;
        }
        case 'ring':
          if (1 < thin) break;
          batch.of(`${base}`, Math.min(1, base * RING_ALPHA), '#ffffff', 1).push(n.x, n.y, RING_R * R);
          break;
        case 'cres':
          batch.of('c', CRES_ALPHA, '#000000', 0).push(n.x, n.y, R);
          break;
        case 'notch':
          if (1.4 < thin) break;
          batch.of('n', 1, '', 1.4).push(n.x, n.y, (1 - NOTCH_INSET) * R);
          break;
        default:
      }
    }
    if (batch.size === 0) return;
    if (style === 'rim' || style === 'ring') {
      batch.stroke(ctx, PathGroups.circle);
    } else if (style === 'cres') {
      batch.fill(ctx, CanvasRenderer._traceCrescent);
    } else if (style === 'notch') {
      // 亮弧（左上）与暗弧（右下）各一条路径
      const items = batch.of('n', 1, '', 1.4);
      ctx.lineWidth = 1.4;
      ctx.lineCap = 'round';
      for (const [alpha, color, a0, a1] of [[NOTCH_ALPHA_LIGHT, '#ffffff', 1.05, 1.45], [NOTCH_ALPHA_DARK, '#000000', 0.05, 0.45]]) {
        ctx.globalAlpha = alpha;
        ctx.strokeStyle = color;
        ctx.beginPath();
        for (let k = 0; k < items.length; k += 3) {
          const [x, y, r] = [items[k], items[k + 1], items[k + 2]];
          ctx.moveTo(x + r * Math.cos(a0 * Math.PI), y + r * Math.sin(a0 * Math.PI));
          ctx.arc(x, y, r, a0 * Math.PI, a1 * Math.PI);
        }
        ctx.stroke();
      }
      ctx.lineCap = 'butt';
    }
  }

  // 月牙：本体圆的一段弧，再逆时针接一段同半径、圆心朝 φ 偏 d 的弧。
  static _traceCrescent(ctx, x, y, R) {
    const d = CRES_DIST * R;
    const phi = -0.75 * Math.PI;
    const alpha = Math.acos(d / (2 * R));
    ctx.moveTo(x + R * Math.cos(phi + alpha), y + R * Math.sin(phi + alpha));
    ctx.arc(x, y, R, phi + alpha, phi + 2 * Math.PI - alpha);
    ctx.arc(x + d * Math.cos(phi), y + d * Math.sin(phi), R, phi - Math.PI + alpha, phi - Math.PI - alpha, true);
    ctx.closePath();
  }

  // 渐变与花瓣：单位空间的共享路径和渐变，每个节点一次变换。
  _drawRichStyle(ctx, n, frame, style, R, base) {
    const gain = Number.isFinite(n._haloGain) ? n._haloGain : 1;
    const excite = _clamp01((gain - 1) / (HALO_SELECT_GAIN - 1));
    const color = n.color;
    ctx.save();
    ctx.translate(n.x, n.y);
    ctx.scale(R, R);
    if (style === 'glow') {
      ctx.globalAlpha = base;
      ctx.fillStyle = this._glowGradient(ctx, color, CanvasRenderer.glowStep(excite));
      ctx.beginPath();
      ctx.arc(0, 0, 1, 0, Math.PI * 2);
      ctx.fill();
    } else if (style === 'sparkle') {
      ctx.globalAlpha = Math.min(1, base * (SPARKLE_ALPHA_IDLE + SPARKLE_EXCITE_ALPHA * excite));
      ctx.fillStyle = this._tone(color, SPARKLE_DARKEN, 0, 1);
      ctx.fill(this._sparklePath(n.id));
    } else {
      const g = this._vortexGradient(ctx, color);
      ctx.rotate(VORTEX_ANG0 + VORTEX_EXCITE_TURN * excite);
      ctx.globalAlpha = Math.min(1, base * (VORTEX_ALPHA_IDLE + VORTEX_EXCITE_ALPHA * excite));
      if (frame.lod === 'near' && VORTEX_RING_W * R >= frame.thinWorld) {
        ctx.strokeStyle = g;
        ctx.lineWidth = VORTEX_RING_W;
        ctx.beginPath();
        ctx.arc(0, 0, VORTEX_RING_R, 0, Math.PI * 2);
        ctx.stroke();
      }
      ctx.fillStyle = g;
      ctx.fill(this._vortexPath(style === 'vortex3' ? VORTEX3_BLADES : VORTEX_BLADES));
    }
    ctx.restore();
  }

  // ----- 光环

  // 光环的几何与这一帧要画的部分（null：没有光环状态）。环从本体向外按槽位排：第一个槽从
  // R + gap 起，每取一个槽前进 W + 1；名称显示不下的尺寸上，比一个像素还细的环不画（槽位照留）。
  // reach：画出来的部分离中心最远多少，给重叠判断用。
  _haloPlan(n, frame, rect) {
    if (!nodeNeedsHalos(n, frame.noteHalo)) return null;
    const { R, W, gap } = nodeHaloMetrics(n);
    const thin = frame.thinWorld;
    const s = frame.scale;
    const gain = Number.isFinite(n._haloGain) ? n._haloGain : 1;
    const plan = {
      R, W, gap, base: n._tempUnmergedDim ? 0.4 : 1, gain, excite: _clamp01((gain - 1) / (HALO_SELECT_GAIN - 1)),
      core: null, note: 0, link: false, merge: false, pin: 0, quick: 0, orbit: 0, hidden: false, reach: 0,
    };
    let cursor = R + gap;
    const take = () => {
      const r = cursor;
      cursor += W + 1;
      return r;
    };
    let reach = 0;
    const level = n.coreLevel > 0 ? Math.floor(n.coreLevel) : 0;
    if (level > 0) {
      const rings = Math.max(0, Math.min(CORE_RING_ALPHAS.length, 4 - level));
      const radii = [];
      for (let i = 0; i < rings; i++) radii.push(take() + W / 2);
      if (rings > 0 && W >= thin) {
        plan.core = radii;
        reach = radii[rings - 1] + W / 2;
      }
    }
    if (frame.noteHalo && n.hasNote) {
      // 细于一个像素的笔记环只要辉光看得见也照画：辉光按屏幕像素模糊，小环的辉光聚在节点周围，
      // 亮度约为 环长 × 环宽 × 不透明度 / (2π σ²)（σ = 模糊 / 2），够几个色阶才画
      const r = take() + 2 * W + 3;
      const m = noteRingMetrics(W);
      const sigma = m.blur / 2;
      if (m.width >= thin || ((r * s) * (m.width * s) * NOTE_RING_ALPHA * 255) / (sigma * sigma) >= NOTE_GLOW_MIN_LEVELS) {
        plan.note = r;
        reach = Math.max(reach, r + m.width / 2 + (SHADOW_REACH * m.blur + 2) / s);
      }
    }
    if (n.link) {
      take();
      if (Math.max(1.5, LINK_CAPSULE_STROKE_RATIO * W) >= thin) {
        plan.link = true;
        reach = Math.max(reach, (LINK_CAPSULE_INNER + LINK_CAPSULE_BREAK + LINK_CAPSULE_LEN) * R
          + Math.max(LINK_CAPSULE_HALF_W * R, 2.5) + Math.max(1.5, LINK_CAPSULE_STROKE_RATIO * W));
      }
    }
    if (n.mergedData) {
      plan.merge = true;
      reach = Math.max(reach, (MERGE_SATELLITE_DIST + MERGE_SATELLITE_R_RATIO) * R);
    }
    if (n.pinned) {
      const inner = take();
      if (PIN_TICK_WIDTH_RATIO * W >= thin) {
        plan.pin = inner;
        reach = Math.max(reach, inner + (PIN_TICK_RATIO + PIN_TICK_WIDTH_RATIO / 2) * W);
      }
    }
    if (n.quickCaptureSlot) {
      take();
      if (W >= thin) {
        plan.quick = Math.max((RECORD_CORNER_RATIO * R) / Math.SQRT2, R + gap);
        reach = Math.max(reach, plan.quick + W);
      }
    }
    if (level === 1 && frame.lod === 'near') {
      const orbit = take() + W / 2;
      if (2.2 >= thin) {
        plan.orbit = orbit;
        reach = Math.max(reach, orbit + 1.1);
      }
    }
    if (n.imagePath && !rect && W >= thin) {
      plan.hidden = true;
      reach = Math.max(reach, 2 * R + W);
    }
    plan.reach = reach;
    return plan;
  }

  // 画的顺序也是覆盖顺序：核心、笔记、链接、合并、固定、快速记录、一级粒子、隐藏图片。
  // 每种环各成一层，同样式的并成一条路径。
  _drawHalos(ctx, nodes, frame) {
    const list = [];
    for (const n of nodes) if (n._halo) list.push(n);
    if (list.length === 0) return;
    ctx.save();
    ctx.lineCap = 'butt';
    ctx.lineJoin = 'miter';
    const core = new PathGroups();
    for (const n of list) {
      const p = n._halo;
      if (!p.core) continue;
      for (let i = 0; i < p.core.length; i++) {
        const alpha = Math.min(1, p.base * CORE_RING_ALPHAS[i] * p.gain);
        core.of(`${alpha}|${n.color}|${p.W}`, alpha, n.color, p.W).push(n.x, n.y, p.core[i]);
      }
    }
    core.stroke(ctx, PathGroups.circle);
    for (const n of list) {
      const p = n._halo;
      if (p.note) this._drawNoteRing(ctx, frame, n.x, n.y, p.note, p.W, n.color, p.base, p.gain);
    }
    this._drawLinkCapsules(ctx, list);
    this._drawMergeMarks(ctx, list, frame);
    const pins = new PathGroups();
    const quick = new PathGroups();
    const dots = new PathGroups();
    const hidden = new PathGroups();
    for (const n of list) {
      const p = n._halo;
      if (p.pin) {
        const color = mixColor(PIN_COLOR_IDLE, PIN_COLOR_ACTIVE, p.excite);
        const alpha = Math.min(1, p.base * (0.72 + 0.28 * p.excite));
        const width = PIN_TICK_WIDTH_RATIO * p.W;
        pins.of(`${color}|${alpha}|${width}`, alpha, color, width).push(n.x, n.y, p.pin, p.pin + PIN_TICK_RATIO * p.W);
      }
      if (p.quick) {
        const alpha = Math.min(1, p.base * 0.76 * p.gain);
        quick.of(`${alpha}|${p.W}`, alpha, QUICK_CAPTURE_MARK_COLOR, p.W).push(n.x, n.y, p.quick);
      }
      if (p.orbit) {
        const alpha = Math.min(1, p.base * 0.32 * p.gain);
        dots.of(`${alpha}|${n.color}`, alpha, n.color, 0).push(n.x, n.y, p.orbit);
      }
      if (p.hidden) {
        const alpha = Math.min(1, p.base * 0.76);
        hidden.of(`${alpha}|${p.W}`, alpha, HIDDEN_IMAGE_COLOR, p.W).push(n.x - 2 * p.R, n.y - 2 * p.R, 4 * p.R);
      }
    }
    ctx.lineCap = 'round';
    pins.stroke(ctx, CanvasRenderer._tracePinTicks, 4);
    ctx.lineJoin = 'round';
    quick.stroke(ctx, CanvasRenderer._traceQuickMarks);
    ctx.lineCap = 'butt';
    ctx.lineJoin = 'miter';
    dots.fill(ctx, CanvasRenderer._traceParticles);
    hidden.stroke(ctx, PathGroups.square);
    ctx.restore();
  }

  // 固定：沿 ±x、±y 四根指向中心的短线。
  static _tracePinTicks(ctx, x, y, inner, outer) {
    for (const [ux, uy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
      ctx.moveTo(x + ux * outer, y + uy * outer);
      ctx.lineTo(x + ux * inner, y + uy * inner);
    }
  }

  // 快速记录：左上与右下两个角标，尖朝节点。
  static _traceQuickMarks(ctx, x, y, S) {
    const arm = 0.32 * S;
    for (const s of [-1, 1]) {
      ctx.moveTo(x + s * S, y + s * (S - arm));
      ctx.lineTo(x + s * (S - arm), y + s * (S - arm));
      ctx.lineTo(x + s * (S - arm), y + s * S);
    }
  }

  // 一级粒子：轨道上八个小点。
  static _traceParticles(ctx, x, y, orbit) {
    for (let i = 0; i < 8; i++) {
      const a = (i * Math.PI) / 4;
      const px = x + Math.cos(a) * orbit;
      const py = y + Math.sin(a) * orbit;
      ctx.moveTo(px + 1.1, py);
      ctx.arc(px, py, 1.1, 0, Math.PI * 2);
    }
  }

  // 链接胶囊：沿 −45° 轴两个开口朝向节点的 U 形，激发时向外分开。外壳一条路径，轴线一条路径。
  _drawLinkCapsules(ctx, list) {
    const groups = new PathGroups();
    for (const n of list) {
      const p = n._halo;
      if (!p.link) continue;
      const alpha = Math.min(1, p.base * 0.80 * p.gain);
      const shell = Math.max(1.5, LINK_CAPSULE_STROKE_RATIO * p.W);
      groups.of(`${alpha}|${shell}|${p.W}`, alpha, LINK_CAPSULE_COLOR, shell).push(n.x, n.y, p.R, p.excite, p.W);
    }
    const ux = Math.cos(LINK_CAPSULE_ANGLE);
    const uy = Math.sin(LINK_CAPSULE_ANGLE);
    const each = (items, fn) => {
      for (let k = 0; k < items.length; k += 5) {
        const R = items[k + 2];
        const inner = (LINK_CAPSULE_INNER + LINK_CAPSULE_BREAK * items[k + 3]) * R;
        const outer = inner + LINK_CAPSULE_LEN * R;
        const h = Math.max(LINK_CAPSULE_HALF_W * R, 2.5);
        for (const s of [-1, 1]) {
          fn(items[k] + ux * inner * s, items[k + 1] + uy * inner * s, items[k] + ux * outer * s, items[k + 1] + uy * outer * s, ux * s, uy * s, h);
        }
      }
    };
    for (const g of groups.values()) {
      ctx.globalAlpha = g.alpha;
      ctx.strokeStyle = LINK_CAPSULE_COLOR;
      ctx.lineWidth = g.width;
      ctx.lineCap = 'butt';
      ctx.beginPath();
      each(g.items, (ax, ay, bx, by, dx, dy, h) => {
        const nx = -dy;
        const ny = dx;
        const dirAngle = Math.atan2(dy, dx);
        ctx.moveTo(ax + nx * h, ay + ny * h);
        ctx.lineTo(bx + nx * h, by + ny * h);
        ctx.arc(bx, by, h, dirAngle + Math.PI / 2, dirAngle - Math.PI / 2, true);
        ctx.lineTo(ax - nx * h, ay - ny * h);
      });
      ctx.stroke();
      ctx.strokeStyle = LINK_CAPSULE_AXIS_COLOR;
      ctx.lineWidth = Math.max(1, LINK_CAPSULE_AXIS_RATIO * g.items[4]);
      ctx.lineCap = 'round';
      ctx.beginPath();
      each(g.items, (ax, ay, bx, by) => {
        ctx.moveTo(ax, ay);
        ctx.lineTo(bx, by);
      });
      ctx.stroke();
    }
    ctx.lineCap = 'butt';
  }

  // 合并：近处先画四条对角虚线辐条，再在每个细节级别画四个卫星（单位渐变，平移缩放到各自圆心）。
  _drawMergeMarks(ctx, list, frame) {
    const diagonals = MERGE_DIAGONALS;
    if (frame.lod === 'near') {
      const spokes = new PathGroups();
      for (const n of list) {
        const p = n._halo;
        if (!p.merge) continue;
        const alpha = Math.min(1, p.base * 0.35 * p.gain);
        spokes.of(`${alpha}|${n.color}`, alpha, n.color, 1.2).push(n.x, n.y, p.R + p.gap, MERGE_SATELLITE_DIST * p.R);
      }
      if (spokes.size > 0) {
        ctx.setLineDash([3, 5]);
        spokes.stroke(ctx, (c, x, y, from, to) => {
          for (const a of diagonals) {
            c.moveTo(x + Math.cos(a) * from, y + Math.sin(a) * from);
            c.lineTo(x + Math.cos(a) * to, y + Math.sin(a) * to);
          }
        }, 4);
        ctx.setLineDash([]);
      }
    }
    for (const n of list) {
      const p = n._halo;
      if (p.merge) this._fillMergeSatellites(ctx, n.x, n.y, p.R, n.color, Math.min(1, p.base * p.gain));
    }
  }

  // 四个卫星：单位渐变平移缩放到各自圆心。
  _fillMergeSatellites(ctx, x, y, R, color, alpha) {
    const dist = MERGE_SATELLITE_DIST * R;
    const sr = MERGE_SATELLITE_R_RATIO * R;
    const g = this._mergeGradient(ctx, color);
    ctx.globalAlpha = alpha;
    for (const a of MERGE_DIAGONALS) {
      ctx.save();
      ctx.translate(x + Math.cos(a) * dist, y + Math.sin(a) * dist);
      ctx.scale(sr, sr);
      ctx.fillStyle = g;
      ctx.beginPath();
      ctx.arc(0, 0, 1, 0, Math.PI * 2);
      ctx.fill();
      ctx.restore();
    }
  }

  // ----- 核心内盘、高亮、选择框、名称与轮廓

  // 核心内盘：三层叠放的圆盘代替模糊（按节点模糊太贵），每层每种颜色一条路径。
  _drawCoreDiscs(ctx, nodes) {
    let groups = null;
    for (const n of nodes) {
      if (!(n.coreLevel > 0)) continue;
      const own = n.originalColor || LEGACY_ORIGINAL_COLOR;
      const fill = n.hovered ? this._hoverColor(own) : own;
      const base = n._tempUnmergedDim ? 0.4 : 1;
      groups = groups || new Map();
      const key = `${base}|${fill}`;
      const g = groups.get(key);
      if (g) g.nodes.push(n);
      else groups.set(key, { base, fill, nodes: [n] });
    }
    if (!groups) return;
    for (const [extra, alpha] of CORE_GLOW_LAYERS) {
      for (const g of groups.values()) {
        ctx.globalAlpha = Math.min(1, g.base * alpha);
        ctx.fillStyle = g.fill;
        ctx.beginPath();
        for (const n of g.nodes) {
          const r = (n.radius > 0 ? n.radius : 0) / 2 + extra;
          ctx.moveTo(n.x + r, n.y);
          ctx.arc(n.x, n.y, r, 0, Math.PI * 2);
        }
        ctx.fill();
      }
    }
  }

  // AI 高亮与脉冲（带阴影，逐个画），然后选择框（按颜色一条路径）。
  _drawMarks(ctx, nodes, frame) {
    let selection = null;
    for (const n of nodes) {
      const base = n._tempUnmergedDim ? 0.4 : 1;
      this._strokeHighlights(ctx, n, n._rect, base);
      if (n.selected || n.isLastSelected) {
        const color = n.isLastSelected ? frame.colors.lastSelectedColor || '#FF8C00' : frame.colors.selectionColor || '#079AED';
        selection = selection || new PathGroups();
        selection.of(`${base}|${color}`, base, color, 5).push(n);
      }
    }
    if (selection) {
      selection.stroke(ctx, (c, n) => {
        if (n._rect) CanvasRenderer._traceOutline(c, n, n._rect, 2);
        else this._traceGappedRing(c, n.x, n.y, (n.radius > 0 ? n.radius : 0) + 2);
      }, 1);
    }
  }

  // 名称：先画各自的查找高亮底色，再一遍画字（一种字体，按颜色一次设好）。
  _drawNames(ctx, nodes, frame) {
    const fs = frame.fontSize;
    let texts = null;
    for (const n of nodes) {
      const name = n._name;
      if (!name) continue;
      const base = n._tempUnmergedDim ? 0.4 : 1;
      const ay = CanvasRenderer.nameAnchorY(n, n._rect, fs);
      const hl = n.highlightName;
      if (hl && Number.isFinite(hl.start) && Number.isFinite(hl.length)) {
        const w = this._nameWidth(ctx, name);
        const per = w / name.length;
        ctx.globalAlpha = base;
        ctx.fillStyle = HIGHLIGHT_BLUE;
        ctx.fillRect(n.x - w / 2 + per * hl.start, ay - fs / 2, per * hl.length, fs);
      }
      if (!frame.namesShown) continue;
      const color = n._rect && n.imageFailed ? IMAGE_FAILED_RED : frame.colors.fontColor || '#ffffff';
      texts = texts || new PathGroups();
      texts.of(`${base}|${color}`, base, color, 0).push(n, ay);
    }
    if (!texts) return;
    for (const g of texts.values()) {
      ctx.globalAlpha = g.alpha;
      ctx.fillStyle = g.style;
      for (let k = 0; k < g.items.length; k += 2) {
        const n = g.items[k];
        ctx.fillText(n._name, n.x, g.items[k + 1]);
      }
    }
  }

  // AI 改过的节点（金色外圈带辉光）与查找的脉冲（外扩、变淡的金圈）。
  _strokeHighlights(ctx, n, rect, base) {
    if (n.aiHighlight) {
      ctx.save();
      ctx.globalAlpha = base;
      ctx.shadowColor = AI_HIGHLIGHT_COLOR;
      ctx.shadowBlur = 22;
      ctx.strokeStyle = AI_HIGHLIGHT_COLOR;
      ctx.lineWidth = 3;
      this._strokeOutline(ctx, n, rect, 2);
      ctx.restore();
    }
    const pulse = Number(n.pulseHighlight) || 0;
    if (pulse > 0) {
      const k = Math.min(1, pulse);
      ctx.save();
      ctx.globalAlpha = k;
      ctx.shadowColor = AI_HIGHLIGHT_COLOR;
      ctx.shadowBlur = 28 * k;
      ctx.strokeStyle = AI_HIGHLIGHT_COLOR;
      ctx.lineWidth = 2 + 3 * k;
      this._strokeOutline(ctx, n, rect, 6 + 8 * (1 - k));
      ctx.restore();
    }
  }

  // 查找到笔记的轮廓与邻居轮廓，各一条路径。
  _drawOutlines(ctx, nodes, frame) {
    let notes = null;
    let neighbours = null;
    for (const n of nodes) {
      const base = n._tempUnmergedDim ? 0.4 : 1;
      if (n.highlightNote) (notes = notes || new PathGroups()).of(`${base}`, base, HIGHLIGHT_BLUE, 3).push(n);
      if (n.connected && !n.selected) {
        const color = frame.colors.connectedNodeOutlineColor || '#888888';
        (neighbours = neighbours || new PathGroups()).of(`${base}`, base, color, 2).push(n);
      }
    }
    const trace = (c, n) => CanvasRenderer._traceOutline(c, n, n._rect, 3);
    if (notes) notes.stroke(ctx, trace, 1);
    if (neighbours) neighbours.stroke(ctx, trace, 1);
  }

  // 轮廓（外扩 pad）加进当前路径：图片为矩形，否则为圆。
  static _traceOutline(ctx, n, rect, pad) {
    if (rect) {
      ctx.rect(n.x - rect.w / 2 - pad, n.y - rect.h / 2 - pad, rect.w + 2 * pad, rect.h + 2 * pad);
      return;
    }
    const r = (n.radius > 0 ? n.radius : 0) + pad;
    ctx.moveTo(n.x + r, n.y);
    ctx.arc(n.x, n.y, r, 0, Math.PI * 2);
  }

  // 图片本体：有位图时拉伸进矩形并裁剪；失败时灰底红叉；加载中灰底白色虚线框。
  _drawImageBody(ctx, n, rect) {
    const x = n.x - rect.w / 2;
    const y = n.y - rect.h / 2;
    if (n.imageBitmap) {
      ctx.save();
      ctx.beginPath();
      ctx.rect(x, y, rect.w, rect.h);
      ctx.clip();
      ctx.drawImage(n.imageBitmap, x, y, rect.w, rect.h);
      ctx.restore();
    } else if (n.imageFailed) {
      ctx.fillStyle = '#555555';
      ctx.fillRect(x, y, rect.w, rect.h);
      ctx.strokeStyle = IMAGE_FAILED_RED;
      ctx.lineWidth = 3;
      ctx.strokeRect(x, y, rect.w, rect.h);
      ctx.beginPath();
      ctx.moveTo(x, y);
      ctx.lineTo(x + rect.w, y + rect.h);
      ctx.moveTo(x + rect.w, y);
      ctx.lineTo(x, y + rect.h);
      ctx.stroke();
    } else {
      ctx.fillStyle = '#8A8A8A';
      ctx.fillRect(x, y, rect.w, rect.h);
      ctx.strokeStyle = '#E0E0E0';
      ctx.lineWidth = 2;
      ctx.setLineDash([8, 6]);
      ctx.strokeRect(x, y, rect.w, rect.h);
      ctx.setLineDash([]);
    }
  }

  _strokeOutline(ctx, n, rect, pad) {
    if (rect) {
      ctx.strokeRect(n.x - rect.w / 2 - pad, n.y - rect.h / 2 - pad, rect.w + 2 * pad, rect.h + 2 * pad);
      return;
    }
    ctx.beginPath();
    ctx.arc(n.x, n.y, (n.radius > 0 ? n.radius : 0) + pad, 0, Math.PI * 2);
    ctx.stroke();
  }

  // 带四个缺口的选择环（缺口成 X 形）；每段弧 24 段直线、各自起笔，缺口处不相连。
  _strokeGappedRing(ctx, x, y, r) {
    ctx.beginPath();
    this._traceGappedRing(ctx, x, y, r);
    ctx.stroke();
  }

  _traceGappedRing(ctx, x, y, r) {
    const quarter = (Math.PI * 2) / SELECT_RING_GAPS;
    const half = SELECT_RING_GAP_ANG / 2;
    for (let i = 0; i < SELECT_RING_GAPS; i++) {
      const a0 = SELECT_RING_GAP_PHASE + i * quarter + half;
      const a1 = SELECT_RING_GAP_PHASE + (i + 1) * quarter - half;
      for (let s = 0; s <= SELECT_RING_ARC_STEPS; s++) {
        const a = a0 + ((a1 - a0) * s) / SELECT_RING_ARC_STEPS;
        const px = x + r * Math.cos(a);
        const py = y + r * Math.sin(a);
        if (s === 0) ctx.moveTo(px, py);
        else ctx.lineTo(px, py);
      }
    }
  }

  // ----- 共享的路径与渐变

  _vortexPath(blades) {
    let p = this._vortexPaths.get(blades);
    if (!p) {
      p = new Path2D();
      if (blades === VORTEX3_BLADES) _traceVortexBlades(p, VORTEX3_BLADES, VORTEX3_ANG_WIDTH, VORTEX3_TURN, VORTEX3_TAPER);
      else _traceVortexBlades(p, VORTEX_BLADES, VORTEX_ANG_WIDTH, VORTEX_TURN, VORTEX_TAPER);
      this._vortexPaths.set(blades, p);
    }
    return p;
  }

  _sparklePath(id) {
    let p = this._sparklePaths.get(id);
    if (!p) {
      if (this._sparklePaths.size >= SPARKLE_CACHE_CAP) this._sparklePaths.clear();
      p = new Path2D();
      _traceSparkle(p, sparklePetalsOf(id));
      this._sparklePaths.set(id, p);
    }
    return p;
  }

  _vortexGradient(ctx, color) {
    return this._gradient(ctx, `v|${color}`, (c) => {
      const g = c.createRadialGradient(0, 0, 0.1, 0, 0, 1);
      if (luminanceOf(color) < GLOW_LIGHT_LUM) {
        g.addColorStop(0, toneColor(color, 0.62, 14, 0.40));
        g.addColorStop(1, toneColor(color, 0.34, 0, 0.72));
      } else {
        g.addColorStop(0, toneColor(color, -0.10, -12, 0.28));
        g.addColorStop(1, toneColor(color, -0.26, 0, 0.55));
      }
      return g;
    });
  }

  static glowStep(excite) {
    return Math.max(0, Math.min(GLOW_EXCITE_STEPS - 1, Math.round(excite * (GLOW_EXCITE_STEPS - 1))));
  }

  _glowGradient(ctx, color, step) {
    return this._gradient(ctx, `g|${color}|${step}`, (c) => {
      const e = step / (GLOW_EXCITE_STEPS - 1);
      const light = luminanceOf(color) >= GLOW_LIGHT_LUM;
      const deep = (light ? GLOW_DEEP_K_LIGHT : GLOW_DEEP_K) * (1 - GLOW_EXCITE_DEEP * e);
      const hilite = (light ? GLOW_HILITE_K_LIGHT : GLOW_HILITE_K) + GLOW_EXCITE_HILITE * e;
      const edge = light ? GLOW_EDGE_K_LIGHT : GLOW_EDGE_K;
      const g = c.createRadialGradient(0, 0, 0, 0, 0, 1);
      g.addColorStop(0, toneColor(color, deep));
      g.addColorStop(GLOW_CORE * 0.82, toneColor(color, 0.2 * deep));
      g.addColorStop(GLOW_CORE, toneColor(color, 0));
      g.addColorStop(GLOW_CORE + 0.11 * 0.55, toneColor(color, hilite, GLOW_HILITE_SHIFT));
      g.addColorStop(GLOW_HILITE, toneColor(color, 0.15 * hilite));
      g.addColorStop(1, toneColor(color, edge, GLOW_EDGE_SHIFT));
      return g;
    });
  }

  _mergeGradient(ctx, color) {
    return this._gradient(ctx, `m|${color}`, (c) => {
      const g = c.createRadialGradient(0, 0, 0, 0, 0, 1);
      g.addColorStop(0, color);
      g.addColorStop(MERGE_SAT_INNER, color);
      g.addColorStop(1, toneColor(color, MERGE_SAT_EDGE_K, MERGE_SAT_EDGE_SHIFT, 1));
      return g;
    });
  }

  // 笔记环：节点色虚线环带同色辉光。辉光（阴影模糊）是最贵的一笔：静止的小环按
  // （颜色、屏幕尺寸、像素小数位置）画成位图缓存起来，之后贴到整像素位置——源覆盖可结合，
  // 与直接描边是同一幅像素。平移时小数位置不变，缓存一直命中；过渡中、淡化的成员和大环
  // 照常直接画；某个缩放下要的位图超出预算时，这个缩放就不再缓存。
  _drawNoteRing(ctx, frame, cx, cy, r, W, color, base, gain) {
    const s = frame.scale;
    if (base === 1 && gain === 1 && r * s <= NOTE_SPRITE_MAX_PX && this._noteSpriteOverflowScale !== s
      && this._drawNoteSprite(ctx, frame, cx, cy, r, W, color)) return;
    const m = noteRingMetrics(W);
    ctx.save();
    ctx.strokeStyle = color;
    ctx.lineWidth = m.width;
    ctx.setLineDash(m.dash);
    ctx.shadowColor = color;
    ctx.shadowBlur = m.blur;
    ctx.globalAlpha = Math.min(1, base * NOTE_RING_ALPHA * gain);
    ctx.beginPath();
    ctx.arc(cx, cy, r, 0, Math.PI * 2);
    ctx.stroke();
    ctx.restore();
  }

  // 静止的环（不透明度 0.62）：位图按 颜色 → 半径 → 环宽 W → 小数位置 x → y 逐层查（数字作键，
  // 每帧上千个环也不必拼键串）。
  _drawNoteSprite(ctx, frame, cx, cy, r, W, color) {
    const s = frame.scale;
    const sx = cx * s + frame.offsetX;
    const sy = cy * s + frame.offsetY;
    if (!Number.isFinite(sx) || !Number.isFinite(sy)) return false;
    const ix = Math.floor(sx);
    const iy = Math.floor(sy);
    const fx = sx - ix;
    const fy = sy - iy;
    if (this._noteSpriteScale !== s) {
      this._noteSprites.clear();
      this._noteSpriteCount = 0;
      this._noteSpritePixels = 0;
      this._noteSpriteScale = s;
    }
    const level = (map, key) => {
      let next = map.get(key);
      if (next === undefined) {
        next = new Map();
        map.set(key, next);
      }
      return next;
    };
    const byY = level(level(level(level(this._noteSprites, color), r), W), fx);
    let sprite = byY.get(fy);
    if (sprite === undefined) {
      const m = noteRingMetrics(W);
      const pad = Math.ceil(r * s + (m.width * s) / 2 + m.blur * 1.5 + 2);
      const size = 2 * pad + 1;
      if (this._noteSpriteCount >= NOTE_SPRITE_CACHE_CAP || this._noteSpritePixels + size * size > NOTE_SPRITE_PIXEL_BUDGET) {
        this._noteSprites.clear();
        this._noteSpriteCount = 0;
        this._noteSpritePixels = 0;
        this._noteSpriteOverflowScale = s;
        return false;
      }
      const canvas = this._makeSpriteCanvas(size, size);
      const sc = canvas && canvas.getContext('2d');
      sprite = null;
      if (sc) {
        sc.strokeStyle = color;
        sc.lineWidth = m.width * s;
        sc.setLineDash([m.dash[0] * s, m.dash[1] * s]);
        sc.shadowColor = color;
        sc.shadowBlur = m.blur;
        sc.globalAlpha = NOTE_RING_ALPHA;
        sc.beginPath();
        sc.arc(pad + fx, pad + fy, r * s, 0, Math.PI * 2);
        sc.stroke();
        sprite = { canvas, pad };
        this._noteSpritePixels += size * size;
      }
      byY.set(fy, sprite);
      this._noteSpriteCount++;
    }
    if (!sprite) return false;
    // 贴图在屏幕坐标里画，然后回到视图变换（光环例程画完会恢复其余状态）
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.drawImage(sprite.canvas, ix - sprite.pad, iy - sprite.pad);
    ctx.setTransform(s, 0, 0, s, frame.offsetX, frame.offsetY);
    return true;
  }

  // ----- 连线中与待放的临时项

  _drawTempConnection(ctx, t) {
    if (!t.from || !t.to) return;
    ctx.globalAlpha = 1;
    ctx.strokeStyle = '#ffffff';
    ctx.lineWidth = 2;
    ctx.setLineDash([5, 5]);
    ctx.beginPath();
    ctx.moveTo(t.from.x, t.from.y);
    ctx.lineTo(t.to.x, t.to.y);
    ctx.stroke();
    ctx.setLineDash([]);
  }

  _drawPendingNode(ctx, p, frame) {
    if (!Number.isFinite(p.x) || !Number.isFinite(p.y)) return;
    const colors = frame.colors;
    const aspect = normalizeImageAspect(p.imageAspect);
    const rect = aspect ? imageRectFromAspect(aspect) : null;
    const radius = p.radius > 0 ? p.radius : 0;
    ctx.save();
    ctx.globalAlpha = 0.55;
    ctx.fillStyle = p.color || DEFAULT_NODE_COLOR;
    ctx.strokeStyle = colors.selectionColor || '#079AED';
    ctx.lineWidth = 2;
    ctx.setLineDash([6, 4]);
    ctx.beginPath();
    if (rect) ctx.rect(p.x - rect.w / 2, p.y - rect.h / 2, rect.w, rect.h);
    else ctx.arc(p.x, p.y, radius, 0, Math.PI * 2);
    ctx.fill();
    ctx.stroke();
    ctx.setLineDash([]);
    const text = String(p.text ?? '');
    if (text !== '') {
      ctx.font = `${frame.fontSize}px ${NODE_NAME_FONT_FAMILY}`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillStyle = colors.fontColor || '#ffffff';
      ctx.fillText(text, p.x, rect ? p.y + rect.h / 2 + frame.fontSize / 2 + 6 : p.y);
    }
    ctx.restore();
  }
}
CanvasRenderer.CORE_COLORS = GRAPH_CORE_COLORS;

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

// 基础设施层：后端桥接（FileBackend._invoke）与文件存储后端（FileBackend 的实例）、页面日志器与错误日志、
// 页面读了又改写的存储的规矩（DamagedStores，桥接本身就要用它）。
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

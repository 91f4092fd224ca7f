// 给用户看的文字的两个公用部分：失败 → 一句中文（userFailureText），时间 → "YYYY-MM-DD HH:mm"（formatDateTime）。
// 基础设施层：不依赖别的脚本，主页面最先载入；要显示失败或时间的辅助窗口也载入它。
// 规则：用户看到的每句话都是中文；库或引擎的英文细节只能跟在中文句子后面的括号里，从不单独出现。
'use strict';

const NETWORK_FAILURE_TEXT = '网络连接失败，请检查网络或地址';
const TIMEOUT_FAILURE_TEXT = '连接超时，请稍后再试';
const CANCELED_FAILURE_TEXT = '请求已取消';
const PARSE_FAILURE_TEXT = '服务的回答无法识别';
const NOT_CONFIGURED_FAILURE_TEXT = '服务地址未配置';

const httpFailureText = (status) => `服务返回错误（HTTP ${status}）`;

// 传输层的失败代码（云端客户端的 error、页面的原因码）→ 文字；各处自己的代码表排在它前面。
const FAILURE_CODE_TEXTS = Object.freeze({
  NETWORK: NETWORK_FAILURE_TEXT,
  TIMEOUT: TIMEOUT_FAILURE_TEXT,
  PARSE: PARSE_FAILURE_TEXT,
  NOT_CONFIGURED: NOT_CONFIGURED_FAILURE_TEXT,
});

// 网页的 fetch 与 XHR 在连不上时抛的 TypeError：各家引擎的说法不同，看说法认。
const NETWORK_ERROR_PATTERN = /load failed|failed to fetch|fetch failed|networkerror|network error|network connection|could not connect|couldn't connect|cannot connect|can't connect|connection (?:refused|reset|closed|lost)|hostname could not be found|internet connection|econnrefused|econnreset|enotfound|socket hang up/i;

const _utHasCjk = (s) => /[\u3400-\u9fff\uf900-\ufaff\u3000-\u303f\uff00-\uffef]/.test(s);
const _utIsObj = (v) => v !== null && typeof v === 'object';
const _utText = (v) => (typeof v === 'string' ? v.trim() : '');
// 客户端在服务没有说明时填的占位："HTTP 400"
const _utPlaceholder = (s) => /^HTTP\s*\d{3}$/i.test(s);

// 一句中文后面跟英文细节："句子: detail"、"句子：detail" → "句子（detail）"。细节里有中文的只把冒号换成全角。
function _utSentence(text) {
  const m = /^(.*?[\u3400-\u9fff\uff09）])\s*[:：]\s*([^\u3400-\u9fff]+)$/.exec(text);
  if (!m) return text.replace(/([\u3400-\u9fff\uff09])\s*:\s*/g, '$1：');
  const detail = m[2].trim().replace(/[.。]+$/, '');
  return detail === '' ? m[1] : `${m[1]}（${detail}）`;
}

// 英文细节放进中文句子后面的括号；没有细节就是句子本身
const withFailureDetail = (sentence, detail) => {
  const d = _utText(detail).replace(/[.。]+$/, '');
  return d === '' ? sentence : `${sentence}（${d}）`;
};

// 一段失败说明（服务的、后端的、引擎的）→ 中文：有中文的整理括号；纯英文的接在 fallback 后面的括号里
function _utFromText(text, fallback) {
  const t = _utText(text);
  if (t === '') return fallback;
  if (_utHasCjk(t)) return _utSentence(t);
  return withFailureDetail(fallback, t);
}

// 服务自己的说明：message，或包在 detail 里的 detail.message；客户端的 "HTTP n" 占位不算。
function _utServiceMessage(f) {
  for (const src of [f, _utIsObj(f.detail) ? f.detail : null]) {
    if (!src) continue;
    const m = _utText(src.message);
    if (m !== '' && !_utPlaceholder(m)) return m;
  }
  return '';
}

const _utStatus = (f, code) => {
  for (const v of [f.httpStatus, f.status]) if (typeof v === 'number' && Number.isFinite(v) && v > 0) return v;
  const m = /^HTTP[_ ]?(\d{3})$/i.exec(code);
  return m ? Number(m[1]) : 0;
};

const _utOwn = (table, code) => (code !== '' && table && Object.prototype.hasOwnProperty.call(table, code) ? table[code] : undefined);

// 失败 → 给用户看的一句中文。
// failure：抛出的 Error（连不上时的 TypeError、超时或中止）、后端或服务给的说明文字、失败代码，
//   或失败对象 {error | reason | code, message, detail: {message}, httpStatus | status}。
// fallback：说不出具体原因时的那句中文（英文细节跟在它后面的括号里）。
// texts：调用处自己的代码 → 文字表，先于通用的表查。
function userFailureText(failure, fallback = '操作失败', texts = null) {
  const f = failure;
  if (f === null || f === undefined || f === '') return fallback;
  if (typeof f === 'string') {
    const own = _utOwn(texts, f.trim());
    if (own !== undefined) return own;
    const common = _utOwn(FAILURE_CODE_TEXTS, f.trim());
    if (common !== undefined) return common;
    const status = _utStatus({}, f.trim());
    if (status >= 400) return httpFailureText(status);
    if (!_utHasCjk(f) && NETWORK_ERROR_PATTERN.test(f)) return NETWORK_FAILURE_TEXT;
    return _utFromText(f, fallback);
  }
  if (!_utIsObj(f)) return _utFromText(String(f), fallback);

  const code = [f.error, f.reason, f.code].map(_utText).find((c) => c !== '') || '';
  const own = _utOwn(texts, code);
  if (own !== undefined) return own;
  const name = _utText(f.name);
  if (name === 'TimeoutError') return TIMEOUT_FAILURE_TEXT;
  if (name === 'AbortError') return f.timedOut ? TIMEOUT_FAILURE_TEXT : CANCELED_FAILURE_TEXT;
  const common = _utOwn(FAILURE_CODE_TEXTS, code);
  if (common !== undefined) return common;
  const message = _utServiceMessage(f);
  if (name === 'TypeError' && NETWORK_ERROR_PATTERN.test(message)) return NETWORK_FAILURE_TEXT;
  if (NETWORK_ERROR_PATTERN.test(message) && !_utHasCjk(message)) return NETWORK_FAILURE_TEXT;
  const status = _utStatus(f, code);
  if (status >= 400) {
    if (message !== '' && _utHasCjk(message)) return _utSentence(message);
    return withFailureDetail(httpFailureText(status), message);
  }
  if (message !== '') return _utFromText(message, fallback);
  return _utFromText(code, fallback);
}

// ----- 时间：本地时间的 "YYYY-MM-DD HH:mm"，秒要紧的地方带 ":ss"；无效的时间为 ""

const _utPad2 = (n) => String(n).padStart(2, '0');

function _utDate(value) {
  const d = value instanceof Date ? value : new Date(typeof value === 'number' ? value : Number(value));
  return Number.isNaN(d.getTime()) || value === null || value === undefined || value === '' ? null : d;
}

function formatDate(value) {
  const d = _utDate(value);
  return d ? `${d.getFullYear()}-${_utPad2(d.getMonth() + 1)}-${_utPad2(d.getDate())}` : '';
}

function formatDateTime(value, withSeconds = false) {
  const d = _utDate(value);
  if (!d) return '';
  const hm = `${_utPad2(d.getHours())}:${_utPad2(d.getMinutes())}`;
  return `${formatDate(d)} ${hm}${withSeconds ? ':' + _utPad2(d.getSeconds()) : ''}`;
}

// ----- 桌面会话：Wayland 会话里本程序经 XWayland 运行，拿不到别的程序的按键与画面

const X11_SESSION_REQUIRED_TEXT = '此功能需要 X11 会话（当前为 Wayland）';
const X11_SESSION_BANNER_TEXT = '当前是 Wayland 会话：全局快捷键（在其它程序里按下时）、框选截屏、OCR 字符提取、' +
  '屏幕实时翻译、幽灵拖放和翻译并替换需要 X11 会话，在这里用不了；笔记与编辑照常可用。' +
  '要使用这些功能：注销后在登录界面选好用户，点右下角的齿轮，选「GNOME on Xorg」再登录。';

// 宿主在文档开始时放下 window.__VORELIN_SESSION__ {wayland, xwayland}；没有（浏览器里、测试里）就当 X11 会话
function needsX11Session() {
  try {
    const s = typeof window !== 'undefined' && window ? window.__VORELIN_SESSION__ : null;
    return Boolean(s && s.wayland === true);
  } catch (_) {
    return false;
  }
}

// 受影响的功能被按下时：Wayland 会话里经 tell 说明一句，答 true（调用方不往下做）；否则答 false
function refusedWithoutX11(tell) {
  if (!needsX11Session()) return false;
  try {
    tell(X11_SESSION_REQUIRED_TEXT);
  } catch (_) { /* 说明失败不改变答案 */ }
  return true;
}

// The user's text: failures turned into one Chinese sentence, times in one
// form, and a walk over the pages' sources that no raw error message reaches
// the user past the formatter.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { pageSources, lineOf, blankLiterals } from './page-source.mjs';

const page = loadPage(['user-text.js']);
const failureText = page.get('userFailureText');
const formatDateTime = page.get('formatDateTime');
const formatDate = page.get('formatDate');

const NETWORK = '网络连接失败，请检查网络或地址';
const TIMEOUT = '连接超时，请稍后再试';

function typeError(message) {
  return page.run(`new TypeError(${JSON.stringify(message)})`);
}

test('failures read as one Chinese sentence; English detail only in parentheses after one', () => {
  const abort = page.run(`Object.assign(new Error('The operation was aborted.'), { name: 'AbortError' })`);
  const cases = [
    // what the web view's fetch throws when nothing answers
    [typeError('Load failed'), '请求失败', NETWORK],
    [typeError('Failed to fetch'), '请求失败', NETWORK],
    [typeError('NetworkError when attempting to fetch resource.'), '请求失败', NETWORK],
    // a TypeError of our own code is no network failure
    [typeError('undefined is not an object'), '请求失败', '请求失败（undefined is not an object）'],
    // the cloud client's failures
    [{ ok: false, error: 'TIMEOUT', message: '请求超时' }, '登录失败', TIMEOUT],
    ['TIMEOUT', '登录失败', TIMEOUT],
    [{ ok: false, error: 'NETWORK', message: 'Load failed' }, '登录失败', NETWORK],
    [{ ok: false, error: 'HTTP_400', message: 'HTTP 400', httpStatus: 400 }, '登录失败', '服务返回错误（HTTP 400）'],
    [{ ok: false, error: 'HTTP_400', message: '邮箱格式不正确', httpStatus: 400 }, '登录失败', '邮箱格式不正确'],
    [{ ok: false, error: 'BAD_INPUT', detail: { message: '验证码格式不正确' }, httpStatus: 400 }, '登录失败', '验证码格式不正确'],
    [{ ok: false, error: 'HTTP_502', message: 'Bad Gateway', httpStatus: 502 }, '登录失败', '服务返回错误（HTTP 502）（Bad Gateway）'],
    ['HTTP_404', '下载失败', '服务返回错误（HTTP 404）'],
    [{ ok: false, error: 'SOME_CODE' }, '操作失败', '操作失败（SOME_CODE）'],
    // the back end's sentences, with a library's detail behind a colon
    ['蓝图包损坏: Not a zip archive', '导入失败', '蓝图包损坏（Not a zip archive）'],
    // libzip's reason as the back end words it
    ['蓝图包损坏: 不是有效的 zip 压缩包（Not a zip archive）', '导入失败', '蓝图包损坏：不是有效的 zip 压缩包（Not a zip archive）'],
    ['打开失败：No application is registered as handling this file', '打开失败', '打开失败（No application is registered as handling this file）'],
    ['目录不存在', '打开失败', '目录不存在'],
    ['写入失败：磁盘已满', '保存失败', '写入失败：磁盘已满'],
    // English alone never stands
    ['Operation not supported', '打开失败', '打开失败（Operation not supported）'],
    [page.run(`new Error('Not a zip archive')`), '导入失败', '导入失败（Not a zip archive）'],
    [page.run(`new Error('导入失败：文件不存在')`), '操作失败', '导入失败：文件不存在'],
    [abort, '请求失败', '请求已取消'],
    [page.run(`Object.assign(new Error('signal timed out'), { name: 'TimeoutError' })`), '请求失败', TIMEOUT],
    [null, '保存失败', '保存失败'],
    ['', '保存失败', '保存失败'],
  ];
  for (const [failure, fallback, expected] of cases) {
    assert.equal(failureText(failure, fallback), expected, JSON.stringify(failure && failure.message ? failure.message : failure));
  }
  // a caller's own codes come first
  assert.equal(failureText({ error: 'NOT_FOUND', httpStatus: 404 }, '删除失败', { NOT_FOUND: '云端没有这个存档' }), '云端没有这个存档');
  assert.equal(failureText('UNAUTHORIZED', '登录失败', { UNAUTHORIZED: '登录已失效，请重新登录' }), '登录已失效，请重新登录');
});

test('times read YYYY-MM-DD HH:mm, with seconds where they matter', () => {
  const t = new Date(2026, 11, 17, 21, 8, 40).getTime();
  assert.equal(formatDateTime(t), '2026-12-17 21:08');
  assert.equal(formatDateTime(t, true), '2026-12-17 21:08:40');
  assert.equal(formatDateTime(new Date(2026, 0, 2, 3, 4, 5)), '2026-01-02 03:04');
  assert.equal(formatDate(t), '2026-12-17');
  for (const bad of [NaN, undefined, null, '', 'x']) assert.equal(formatDateTime(bad), '');
});

// ---------------------------------------------------------------- the pages' sources

// Names that hold a caught failure in the pages.
const ERR = '(?:e|err|error|ex|exc|failure)';
// A failure's own text: its message, or the failure made into text.
const RAW_MESSAGE = new RegExp(`\\b${ERR}\\.message\\b|\\bString\\(\\s*${ERR}\\s*\\)|\\$\\{\\s*${ERR}\\s*\\}`, 'g');
// Calls whose arguments only reach a log, never the user.
const LOG_CALL = /^(?:Logger|console|ErrorLog)\.\w+$|(?:^|\.)(?:log|diag|warn|_log\w*|logLine)$/;
const FORMATTERS = ['userFailureText', 'withFailureDetail'];
// Calls and properties that put text in front of the user.
const USER_CALL = /(?:^|\.)(?:notify|_notify|_showToast|showToast|toast|showHint|_aiNoticeRow|_authHint|show)$/;

// Where a failure's raw text is allowed past the formatter: the text is ours and Chinese, or goes on to a log or
// to a formatter further on. Each entry names its file, a piece of its line and why.
const ALLOWED = [
  ['backend-client.js', "fail('NETWORK', (err && err.message)", 'the code NETWORK decides the text; the message is for the log'],
  ['component-download-worker.js', 'const messageOf = (err) =>', 'posted to the page, whose own messageOf formats it'],
  ['kestova-clipboard.js', 'String(err && err.message ? err.message : err).includes(EXPORT_DIR_REFUSED)', 'only compared'],
  ['realtime.js', 'const errText = (e) =>', 'log lines, and the capture codes that captureNote turns into text'],
  ['kestova-update.js', "if (err && typeof err.message === 'string') return err.message;", 'log lines and the state\'s failure code'],
  ['kestova-update.js', 'return String(err);', 'log lines and the state\'s failure code'],
  ['kestova-ocr-engine.js', 'const ocrErrorText = (err) =>', 'between the page and the OCR worker; the callers show their own texts'],
];

// The pages' own helpers that only wrap the formatter: `const name = (…) => userFailureText(…`.
function formatterNames(sources) {
  const names = new Set(FORMATTERS);
  for (const { code } of sources) {
    for (const m of code.matchAll(/(?:const|let)\s+([A-Za-z_$][\w$]*)\s*=\s*\([^)]*\)\s*=>\s*(?:userFailureText|withFailureDetail)\(/g)) names.add(m[1]);
    for (const m of code.matchAll(/function\s+([A-Za-z_$][\w$]*)\s*\([^)]*\)\s*\{\s*return\s+(?:userFailureText|withFailureDetail)\(/g)) names.add(m[1]);
  }
  return new RegExp(`(?:^|\\.)(?:${[...names].join('|')})$`);
}

// The innermost call or `(` around each index: [open, close, callee].
// The name called at `open`, dotted ("this.ui.notify"), or "" for a bare parenthesis.
function calleeBefore(code, open) {
  let k = open - 1;
  while (k >= 0 && (code[k] === ' ' || code[k] === '\n')) k--;
  const end = k + 1;
  while (k >= 0 && /[\w$.]/.test(code[k])) k--;
  return code.slice(k + 1, end);
}

function callsAround(code) {
  const pairs = [];
  const stack = [];
  for (let i = 0; i < code.length; i++) {
    if (code[i] === '(') stack.push(i);
    else if (code[i] === ')' && stack.length > 0) {
      const open = stack.pop();
      pairs.push([open, i, calleeBefore(code, open)]);
    }
  }
  return pairs.sort((a, b) => a[0] - b[0]);
}

function enclosing(pairs, index) {
  return pairs.filter(([open, close]) => open < index && index < close).map((p) => p[2]);
}

// A use that only tests the failure: typeof x.message, x.message ? … : …, x.message.includes(…), …
function isCheck(code, index, length) {
  const before = code.slice(Math.max(0, index - 10), index);
  const after = code.slice(index + length, index + length + 16);
  if (/(?:typeof\s+|!\s*)$/.test(before)) return true;
  return /^\s*(?:\?(?![?.])|&&|===|!==|==|!=|instanceof\b|\.(?:includes|startsWith|endsWith|indexOf|match|test)\b)/.test(after);
}

// Errors the pages make themselves with a Chinese text and a code of their own
// (`Object.assign(new Error(`数据嵌套过深…`), { code: 'too-deep' })`): a message read right after testing for that
// code is ours.
function ownErrorCodes(sources) {
  const codes = new Set();
  for (const { text } of sources) {
    for (const m of text.matchAll(/Object\.assign\(new Error\((`[^`]*`|'[^']*')\),\s*\{\s*code:\s*'([\w-]+)'\s*\}\)/g)) {
      if (CJK_TEXT.test(m[1])) codes.add(m[2]);
    }
  }
  return codes;
}
const CJK_TEXT = /[\u4e00-\u9fff]/;

// What the walk reports in one source: {at, what, line}, or {allowed} for a use the list allows.
function findingsOf({ file, text, code }, FORMATTER, ownCodes = new Set()) {
  const found = [];
  const pairs = callsAround(code);
  const lines = text.split('\n');
  const ours = (line) => [...line.matchAll(/\.code === '([\w-]+)'/g)].some((m) => ownCodes.has(m[1]));
  const report = (index, what) => {
    const line = lines[lineOf(code, index) - 1];
    if (ours(line)) return;
    if (ALLOWED.some(([f, piece]) => f === file && line.includes(piece))) found.push({ allowed: true, file, line });
    else found.push({ file, at: `${file}:${lineOf(code, index)}`, what, line: line.trim() });
  };
  const quiet = (index) => enclosing(pairs, index).some((c) => LOG_CALL.test(c) || FORMATTER.test(c));
  // 1. A failure's raw text is read only for a log, a test of it, or the formatter.
  for (const m of code.matchAll(RAW_MESSAGE)) {
    if (!isCheck(code, m.index, m[0].length) && !quiet(m.index)) report(m.index, m[0]);
  }
  // 2. What reaches the user never holds a caught failure itself.
  const sinks = pairs.filter(([, , callee]) => USER_CALL.test(callee)).map(([open, close]) => [open + 1, close]);
  for (const m of code.matchAll(/\.textContent\s*=(?!=)/g)) {
    const rest = code.slice(m.index + m[0].length);
    const end = rest.search(/;|\n\s*\n/);
    sinks.push([m.index + m[0].length, m.index + m[0].length + (end < 0 ? rest.length : end)]);
  }
  for (const [from, to] of sinks) {
    for (const m of code.slice(from, to).matchAll(new RegExp(`(?<![\\w$.])${ERR}(?![\\w$])`, 'g'))) {
      const index = from + m.index;
      const after = code.slice(index + m[0].length);
      const before = code.slice(Math.max(0, index - 4), index);
      if (isCheck(code, index, m[0].length) || /^\s*\.|^\s*\)?\s*=>/.test(after) || quiet(index)) continue;
      if (/[{,]\s*$/.test(before) && /^\s*:/.test(after)) continue;  // an object's key
      report(index, m[0]);
    }
  }
  return found;
}

function rawTextFindings() {
  const sources = pageSources();
  const formatter = formatterNames(sources);
  const ownCodes = ownErrorCodes(sources);
  return sources.flatMap((s) => findingsOf(s, formatter, ownCodes));
}

test('no page passes a raw error message to the user', () => {
  const found = rawTextFindings();
  const raw = found.filter((f) => !f.allowed);
  assert.deepEqual(raw.map((f) => `${f.at}  ${f.line}`), []);
  // every allowance still has its line
  for (const [file, piece] of ALLOWED) {
    assert.ok(found.some((f) => f.allowed && f.file === file && f.line.includes(piece)), `unused allowance: ${file} ${piece}`);
  }
});

test('the walk finds a raw message on its way to the user', () => {
  // the walk itself, on sources written the ways the pages used to
  const samples = [
    "try { x(); } catch (err) { this._notify('失败：' + err.message); }",
    "p.catch((e) => this._showToast(`失败：${e}`));",
    "} catch (err) { r = { ok: false, reason: (err && err.message) || 'UNKNOWN' }; }",
    "} catch (err) { status.textContent = '清理失败：' + err; }",
    "} catch (error) { this.notify(String(error)); }",
    // a helper of the page's own that hands the raw text on
    "const messageOf = (e) => String((e && e.message) || e);\n} catch (e) { toast('读取失败：' + messageOf(e)); }",
    // a code the pages never give their own Chinese text to
    "} catch (err) { if (err.code === 'ENOENT') this._notify(err.message); }",
  ];
  const ok = [
    "} catch (err) { Logger.warn('失败:', err.message); }",
    "} catch (err) { this._notify(userFailureText(err, '保存失败')); }",
    "} catch (err) { if (typeof err.message === 'string') return; }",
    "} catch (err) { this._notify('失败'); }",
    "const messageOf = (e) => userFailureText(e, '未知原因');\n} catch (e) { toast('读取失败：' + messageOf(e)); }",
    // an error the pages made with their own Chinese text and code
    "const deep = () => Object.assign(new Error(`数据嵌套过深`), { code: 'too-deep' });\n} catch (err) { if (err.code === 'too-deep') this._notify(err.message); }",
  ];
  const walk = (src) => {
    const source = { file: 'sample.js', text: src, code: blankLiterals(src) };
    return findingsOf(source, formatterNames([source]), ownErrorCodes([source]));
  };
  for (const s of samples) assert.ok(walk(s).length > 0, s);
  for (const s of ok) assert.deepEqual(walk(s), [], s);
});

test('no page formats a date in the locale\'s own way', () => {
  const found = [];
  for (const { file, code } of pageSources()) {
    for (const m of code.matchAll(/\.toLocale(?:Date|Time)?String\s*\(/g)) found.push(`${file}:${lineOf(code, m.index)}`);
  }
  assert.deepEqual(found, []);
});

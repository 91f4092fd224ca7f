// The page logger and the error log: levels and sinks, de-duplication with its
// summary line, the per-minute gate, the daily size cap, the scrubber, the
// start-up clean-up of the logs folder and the wiring at start, against the
// fake bridge with mocked timers and clock.
process.env.TZ = 'Asia/Shanghai';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeBridge, loadWithBridge, settle, DATA_DIR } from './fake-bridge.mjs';
import { manualTimers } from './app-harness.mjs';

// 2026-10-18 02:15:00.000 in Shanghai: the start of a local minute.
const T0 = new Date('2026-10-18T02:15:00.000+08:00').getTime();
const TODAY = 'logs/app-20261018.log';

// The page's timers and clock; each setup starts a new one at T0.
let clock;
const clockGlobals = () => ({ Date: clock.Date, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout });

function setup({ files = {}, bootstrap = true, location } = {}) {
  clock = manualTimers({ start: T0 });
  const bridge = fakeBridge({ files });
  const env = loadWithBridge(bridge, { ...clockGlobals(), ...(location ? { location } : {}) });
  const ErrorLog = env.get('ErrorLog');
  const Logger = env.get('Logger');
  if (bootstrap) ErrorLog.bootstrap({ rootDir: DATA_DIR, appVersion: '0.3.0', isFileMode: true });
  return { bridge, ErrorLog, Logger, env, console: env.console };
}

// Lets the 200 ms batch timer fire and the appends settle.
async function drain(ms = 200) {
  clock.tick(ms);
  await settle();
}

const logLines = (bridge, rel = TODAY) => (bridge.text(rel) || '').split('\n').filter(Boolean);

test('Logger: levels decide what prints and what reaches the sinks', () => {
  const { Logger, console: con } = setup({ bootstrap: false });
  const seen = [];
  Logger.attach({ id: 'all', fn: (level, args) => seen.push(`${level}:${args.join(',')}`) });
  Logger.attach({ id: 'warn', min: 'warn', fn: (level) => seen.push(`W:${level}`) });
  Logger.attach({ id: 'broken', fn: () => { throw new Error('sink failed'); } });
  Logger.attach({ id: 'no-fn' });
  Logger.debug('hidden');
  Logger.info('a', 1);
  Logger.warn('b');
  assert.deepEqual(seen, ['info:a,1', 'warn:b', 'W:warn']);
  assert.deepEqual(con.lines.map((l) => l[0] + ' ' + l[1]), ['info [INF] a 1', 'warn [WRN] b']);

  // A sink with the same id replaces the earlier one in its place.
  Logger.attach({ id: 'all', fn: (level) => seen.push(`new:${level}`) });
  Logger.setLevel('debug');
  Logger.debug('d');
  assert.equal(seen.at(-1), 'new:debug');
  Logger.setLevel('error');
  Logger.info('quiet');
  assert.ok(!con.text().includes('quiet'), 'info does not print at level error');
  assert.equal(seen.at(-1), 'new:info', 'but still reaches the sinks');
  Logger.detach('all');
  Logger.error('e');
  assert.equal(seen.at(-1), 'W:error');
});

test('ErrorLog: one line per fingerprint within 60 s, then a summary line', async () => {
  const { bridge, ErrorLog } = setup();
  for (let i = 0; i < 12; i++) {
    ErrorLog.report('L2', 'save', '写入失败', { code: 5 });
    await drain(1000);
  }
  let lines = logLines(bridge);
  assert.equal(lines.length, 1);
  assert.match(lines[0], /^2026-10-18T02:15:00\.000\+08:00 {2}v0\.3\.0 {2}L2 {2}\[save\] {2}写入失败｜\{"code":5\}$/);

  clock.tick(60000);
  ErrorLog.report('L2', 'save', '写入失败', { code: 5 });
  await drain();
  lines = logLines(bridge);
  assert.equal(lines.length, 3);
  assert.match(lines[1], / {2}SUMMARY {2}\[dedup\] {2}同一问题 60 秒内出现 12 次 \(×12\)｜\{"n":12,"module":"save"\}$/);
  assert.match(lines[2], / {2}L2 {2}\[save\] {2}写入失败/);
  assert.equal(ErrorLog.stats().L2, 13, 'every occurrence is counted');

  // Four occurrences earn no summary when their window closes.
  for (let i = 0; i < 4; i++) ErrorLog.report('L1', 'ui', '小问题');
  await drain(61000);
  ErrorLog.report('L1', 'ui', '小问题');
  await drain();
  lines = logLines(bridge);
  assert.equal(lines.filter((l) => l.includes('小问题')).length, 2);
  assert.ok(!lines.slice(3).some((l) => l.includes('SUMMARY')));

  // The dedup option overrides the fingerprint; the stack's first "at" line is part of it.
  ErrorLog.report('L1', 'res', 'a', null, { dedup: 'same' });
  ErrorLog.report('L1', 'res', 'b', null, { dedup: 'same' });
  ErrorLog.report('L1', 'js', 'x', { stack: 'Error: x\n    at f (a.js:1:1)' });
  ErrorLog.report('L1', 'js', 'x', { stack: 'Error: x\n    at g (b.js:2:2)' });
  await drain();
  lines = logLines(bridge);
  assert.equal(lines.filter((l) => l.includes('[res]')).length, 1);
  assert.equal(lines.filter((l) => l.includes('[js]')).length, 2);
});

test('ErrorLog: the gate writes 200 lines a minute and says how many it dropped', async () => {
  const { bridge, ErrorLog } = setup();
  for (let i = 0; i < 250; i++) ErrorLog.report('L1', 'bulk', `事件 ${i}`);
  await drain();
  let lines = logLines(bridge);
  assert.equal(lines.length, 201);
  assert.match(lines[199], /事件 199$/);
  assert.match(lines[200], / {2}LOGGATE {2}\[log\] {2}每分钟落盘上限 200 行，本次丢弃 50 行$/);

  for (let i = 0; i < 10; i++) ErrorLog.report('L1', 'bulk', `后来 ${i}`);
  await drain();
  lines = logLines(bridge);
  assert.equal(lines.length, 202);
  assert.match(lines[201], /本次丢弃 10 行$/);

  // A new minute opens the gate again.
  clock.tick(60000);
  ErrorLog.report('L1', 'bulk', '下一分钟');
  await drain();
  assert.match(logLines(bridge).at(-1), /下一分钟$/);
});

test('ErrorLog: a day\'s file stops at 500 KB with one LOG_FULL line; the next day starts a new file', async () => {
  const big = 'x'.repeat(511990) + '\n';
  const { bridge, ErrorLog } = setup({ files: { [TODAY]: big } });
  await ErrorLog.cleanupOldLogs(); // takes today's size from the folder listing
  ErrorLog.report('L2', 'save', '溢出的一条');
  await drain();
  const tail = bridge.text(TODAY).slice(big.length).split('\n').filter(Boolean);
  assert.equal(tail.length, 2);
  assert.match(tail[0], /溢出的一条$/);
  assert.match(tail[1], / {2}LOG_FULL {2}\[log\] {2}当日日志已达 500 KB，本次会话停止写入（不删已有内容）$/);

  const size = bridge.text(TODAY).length;
  ErrorLog.report('L2', 'save', '不再写');
  await drain();
  assert.equal(bridge.text(TODAY).length, size, 'nothing more is written that day');

  clock.tick(24 * 3600 * 1000);
  ErrorLog.report('L2', 'save', '第二天');
  await drain();
  assert.match(logLines(bridge, 'logs/app-20261019.log')[0], /第二天$/);
});

test('ErrorLog: writes keep their order, a failed append is not retried, nothing is written without file mode', async () => {
  const { bridge, ErrorLog } = setup();
  ErrorLog.report('L2', 'a', '第一');
  ErrorLog.report('L2', 'b', '第二'); // flushed while the first append is in flight
  ErrorLog.report('L3', 'c', '第三');
  await drain();
  assert.deepEqual(logLines(bridge).map((l) => l.split('  ').pop()), ['第一', '第二', '第三']);

  const before = bridge.count('zq_append_line');
  bridge.failNext('zq_append_line', '追加失败: No space left on device (os error 28)');
  ErrorLog.report('L2', 'd', '写不进去');
  await drain();
  assert.equal(bridge.count('zq_append_line'), before + 1, 'the failed batch is not written again');
  assert.equal(ErrorLog.recent(1)[0].msg, '日志写盘失败');
  assert.equal(ErrorLog.recent(1)[0].level, 'warn');

  ErrorLog.bootstrap({ rootDir: DATA_DIR, appVersion: '0.3.0', isFileMode: false });
  const calls = bridge.calls.length;
  ErrorLog.report('L2', 'e', '浏览器里');
  await drain();
  assert.equal(bridge.calls.length, calls);
});

test('ErrorLog: the interface sees toasts once in 10 s; with uiSilent L2 and L3 go to the file only', async () => {
  const { bridge, ErrorLog, Logger, console: con } = setup();
  const ui = [];
  ErrorLog.attachUI({
    notify: (text, o) => ui.push(['notify', text, o.duration]),
    banner: (o) => ui.push(['banner', o.text]),
    modal: (o) => ui.push(['modal', o.title]),
  });
  ErrorLog.report('L1', 'ui', '复制失败');
  ErrorLog.report('L1', 'ui', '复制失败');
  clock.tick(10000);
  ErrorLog.report('L1', 'ui', '复制失败');
  ErrorLog.report('L1', 'ui', '静默', null, { silent: true });
  ErrorLog.report('L2', 'save', '横幅不出现');
  ErrorLog.report('L3', 'boot', '致命');
  await drain();
  assert.deepEqual(ui, [['notify', '复制失败', 3000], ['notify', '复制失败', 3000]]);
  assert.deepEqual(con.lines.filter((l) => l[0] === 'warn').map((l) => l[1]), ['[ErrorLog] 致命']);
  assert.equal(logLines(bridge).filter((l) => l.includes('致命')).length, 1);
  assert.equal(Logger.level, 'debug', 'an L2 on the main page turns on debug logging');

  ErrorLog.uiSilent = false;
  ErrorLog.report('L3', 'boot', '真的致命');
  assert.deepEqual(ui.at(-1), ['modal', '程序遇到问题']);

  assert.equal(ErrorLog.recent(20).length, 7);
  assert.equal(ErrorLog.recent(3).length, 3);
  ErrorLog.ring.length = 0;
  for (let i = 0; i < 5; i++) ErrorLog.report('L0', 'probe', `探测 ${i}`);
  assert.deepEqual([...ErrorLog.recent(20).map((e) => e.msg)], ['探测 0', '探测 1', '探测 2', '探测 3', '探测 4']);
});

test('ErrorLog: the logger sink, marks and the session summary', async () => {
  const { bridge, ErrorLog, Logger, env } = setup();
  Logger.attach({ id: 'errlog', min: 'warn', fn: (level, args) => ErrorLog.onLog(level, args) });
  Logger.info('只进控制台');
  Logger.warn('[StorageManager] WAL 追加失败:', new Error('磁盘已满'));
  Logger.warn('[StorageManager] WAL 追加失败:', new Error('磁盘已满'));
  ErrorLog.mark('degraded');
  ErrorLog.mark('degraded');
  await drain();
  const lines = logLines(bridge);
  assert.equal(lines.length, 2);
  assert.match(lines[0], / {2}warn {2}\[log\] {2}\[StorageManager\] WAL 追加失败: 磁盘已满$/);
  assert.match(lines[1], / {2}MARK {2}\[state\] {2}degraded$/);

  clock.tick(5000);
  env.window.dispatch('pagehide');
  await settle();
  const summary = bridge.text(`logs/session-${T0}.json`);
  const parsed = JSON.parse(summary);
  assert.deepEqual(Object.keys(parsed), ['appVersion', 'role', 'startedAt', 'endedAt', 'counts', 'marks', 'ring']);
  assert.equal(parsed.endedAt, T0 + 200 + 5000);
  assert.deepEqual(parsed.marks, ['degraded']);
  assert.ok(summary.includes('\n  "appVersion": "0.3.0"'), 'indented by two blanks');
});

test('ErrorLog.scrub removes credentials, codes, addresses, user folders, the data directory and blobs', () => {
  const { ErrorLog } = setup();
  const blob = 'A'.repeat(240);
  const cases = [
    ['Authorization:  Bearer sk-abc.def', 'Authorization: Bearer <redacted>'],
    ['password=hunter2 next', 'password=<redacted> next'],
    ['API_KEY : abc123; rest', 'API_KEY : <redacted>; rest'],
    ['token: "quoted value"', 'token: <redacted>'],
    ['tokens=5 passwords', 'tokens=5 passwords'],
    ['{"apiKey":"sk-123","model":"m"}', '{"apiKey":"<redacted>","model":"m"}'],
    ['{"secretAccessKey" : "a\\"b", "accessKeyId":"AK"}', '{"secretAccessKey" : "<redacted>", "accessKeyId":"<redacted>"}'],
    ['{"Authorization":"Bearer xyz"}', '{"Authorization":"<redacted>"}'],
    ['appSecret=s1 appKey=k1 key=v', 'appSecret=<redacted> appKey=<redacted> key=<redacted>'],
    ['验证码：123456', '验证码：<code>'],
    ['your code is 654321', 'your code is <code>'],
    ['联系 alice.smith@example.com', '联系 a***@example.com'],
    ['C:\\Users\\alice\\Desktop', '<user>\\Desktop'],
    ['/home/bob/notes.txt', '<user>/notes.txt'],
    ['%USERPROFILE%\\x', '<user>\\x'],
    [`${DATA_DIR}/saves/a.json`, '<data>/saves/a.json'],
    [`${DATA_DIR.toUpperCase()}/main.json`, '<data>/main.json'],
    [`data ${blob} end`, 'data <blob:240> end'],
  ];
  for (const [input, expected] of cases) assert.equal(ErrorLog.scrub(input), expected, input);
});

// Text shaped to make a backtracking pattern retry from every position: runs of
// address and base64 characters without an end, unterminated quoted values,
// half-made credentials and codes.
const HOSTILE = {
  letters: (n) => 'a'.repeat(n),
  dotted: (n) => 'a.'.repeat(n / 2) + '@',
  addresses: (n) => 'a@b.'.repeat(n / 4),
  almostBlobs: (n) => ('A'.repeat(199) + ' ').repeat(n / 200),
  quotedKeys: (n) => '"token":"\\'.repeat(n / 11),
  wordValues: (n) => 'token="'.repeat(n / 7),
  codes: (n) => 'code 12345 '.repeat(n / 11),
  bearers: (n) => 'Authorization: Bearer'.repeat(n / 21),
  homes: (n) => '/home/'.repeat(n / 6),
};

test('ErrorLog.scrub takes time in proportion to the text, however hostile', { timeout: 60000 }, () => {
  const ErrorLog = loadWithBridge(null).get('ErrorLog');
  // Four times the text: about four times the time, never sixteen. The two sizes are timed in turns and the
  // fastest of each counts, so a busy machine slows both alike; a pass in any of eight rounds is enough, since a
  // scan that retries at every position is far past the bound in all of them, while a machine busy with other
  // work can spoil a few rounds in a row.
  const scalesLinearly = (small, large) => {
    let last = '';
    for (let round = 0; round < 8; round++) {
      let a = Infinity;
      let b = Infinity;
      for (let i = 0; i < 5; i++) {
        let t0 = performance.now();
        small();
        a = Math.min(a, performance.now() - t0);
        t0 = performance.now();
        large();
        b = Math.min(b, performance.now() - t0);
      }
      last = `${a.toFixed(2)} ms, then ${b.toFixed(2)} ms`;
      if (b < 10 * a + 2) return { ok: true, last };
    }
    return { ok: false, last };
  };
  const n = 32 * 1024;
  for (const [name, make] of Object.entries(HOSTILE)) {
    const small = make(n);
    const large = make(4 * n);
    const r = scalesLinearly(() => ErrorLog.scrub(small), () => ErrorLog.scrub(large));
    assert.ok(r.ok, `${name}: ${small.length} chars, then ${large.length} chars: ${r.last}`);
  }
  // A message is cut before it is scrubbed: a megabyte-long path costs no more than its first part.
  const long = '找不到图片 ' + 'a'.repeat(1 << 20) + '@example.com';
  const r = scalesLinearly(() => ErrorLog.report('L1', 'image', long.slice(0, 8192), { path: long.slice(0, 8192) }, { silent: true }),
    () => ErrorLog.report('L1', 'image', long, { path: long }, { silent: true }));
  assert.ok(r.ok, `report of 8 KiB, then of 1 MiB: ${r.last}`);
  assert.match(ErrorLog.recent(1)[0].msg, /^找不到图片 <blob:\d+>$/);
});

test('the scrubber\'s scans give what the global patterns they replace give, on random text', () => {
  const env = loadWithBridge(null);
  const words = env.get('_SCRUB_WORDS').join('|');
  // The patterns as they were, the reference of the scans.
  const reference = {
    quoted: (s) => s.replace(new RegExp(`("(?:${words}|authorization)"\\s*:\\s*)"(?:[^"\\\\]|\\\\.)*"`, 'gi'), '$1"<redacted>"'),
    word: (s) => s.replace(new RegExp(`\\b(${words})(\\s*[=:]\\s*)(?:"(?:[^"\\\\]|\\\\.)*"|'[^']*'|[^\\s,;"']+)`, 'gi'), '$1$2<redacted>'),
    email: (s) => s.replace(/([A-Za-z0-9._%+-])[A-Za-z0-9._%+-]*(@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})/g, '$1***$2'),
    blob: (s) => s.replace(/[A-Za-z0-9+/=]{200,}/g, (m) => `<blob:${m.length}>`),
    code: (s) => s.replace(/(code|验证码)(\D{0,6})\d{6}/gi, '$1$2<code>'),
  };
  const scans = { quoted: env.get('_scrubQuotedKeys'), word: env.get('_scrubWordValues'), email: env.get('_scrubEmails'),
    blob: env.get('_scrubBlobs'), code: (s) => s.replace(env.get('_SCRUB_CODE'), '$1$2<code>') };
  const pieces = {
    quoted: ['"token"', '"Authorization"', '"KEY"', '"x"', ':', ' : ', ' ', '"v"', '"a\\"b"', '\\', '"', 'x', '\n', '"tok', 'en"', '\u3000'],
    word: ['token', 'TOKEN', 'key', 'api_key', 'password', 'mytoken', 'x', '"', "'", '\\', ':', '=', ' ', ',', ';', '\n', '1', '_', '.', '\u3000'],
    email: ['a', 'B', '1', '.', '-', '_', '%', '+', '@', 'com', 'io', ' ', 'é', 'x@y.io', '.com', '@b.'],
    blob: ['A'.repeat(50), 'A'.repeat(99), 'b', '/', '+', '=', ' ', '-', 'é'],
    code: ['code', 'CoDe', 'cODE', '验证码', 'ｃ', ' ', '：', 'x', '123', '4', '56', '7890', '\n', 'K', 'ſ'],
  };
  let seed = 7;
  const next = (n) => { seed = (Math.imul(seed, 1103515245) + 12345) >>> 0; return (seed >>> 16) % n; };
  for (const name of Object.keys(scans)) {
    let changed = 0;
    for (let i = 0; i < 20000; i++) {
      let s = '';
      for (let k = next(name === 'quoted' ? 14 : 30); k > 0; k--) s += pieces[name][next(pieces[name].length)];
      const want = reference[name](s);
      assert.equal(scans[name](s), want, `${name}: ${JSON.stringify(s)}`);
      if (want !== s) changed++;
    }
    assert.ok(changed > 500, `${name}: the random text hits the pattern (${changed} times)`);
  }
});

test('ErrorLog.report scrubs messages and extras before they are written', async () => {
  const { bridge, ErrorLog } = setup();
  ErrorLog.report('L2', 'settings', `保存失败 {"token":"abc"} ${DATA_DIR}/appSettings.json`,
    { body: '{"apiKey":"sk-1"}', n: 2, obj: { nested: 1 } });
  await drain();
  const line = logLines(bridge)[0];
  assert.ok(!line.includes('abc') && !line.includes('sk-1'), line);
  assert.ok(line.endsWith('保存失败 {"token":"<redacted>"} <data>/appSettings.json｜{"body":"{\\"apiKey\\":\\"<redacted>\\"}","n":2}'), line);
});

test('ErrorLog.cleanupOldLogs keeps 7 days, 10 reports and 20 sessions and never removes other logs', async () => {
  const files = {};
  for (let d = 10; d <= 18; d++) files[`logs/app-202610${d}.log`] = 'l\n';
  for (let i = 1; i <= 12; i++) files[`logs/boot-fail-${String(i).padStart(2, '0')}.txt`] = 'b';
  for (let i = 1; i <= 25; i++) files[`logs/session-${1700000000000 + i * 1000}.json`] = 's'.repeat(100000);
  files['logs/session-999.json'] = 's'; // numerically the oldest though it sorts last by name
  files['logs/window.log'] = 'w'.repeat(1500000);
  files['logs/window.log.1'] = 'w'.repeat(600000);
  files['logs/translate.log'] = 't'.repeat(1000000);
  files['logs/update.log'] = 'u';
  files['logs/env-baseline.json'] = '{}';
  files['logs/old/keep.txt'] = 'k';
  const { bridge, ErrorLog } = setup({ files });
  await ErrorLog.cleanupOldLogs();
  const left = bridge.names('logs');
  assert.ok(bridge.has('logs/.keep'));
  assert.deepEqual(left.filter((n) => n.startsWith('app-')), ['app-20261012.log', 'app-20261013.log', 'app-20261014.log',
    'app-20261015.log', 'app-20261016.log', 'app-20261017.log', 'app-20261018.log']);
  for (const other of ['window.log', 'window.log.1', 'translate.log', 'update.log', 'env-baseline.json', 'old']) {
    assert.ok(left.includes(other), `${other} survives`);
  }
  assert.ok(!left.includes('session-999.json'), 'sessions are ordered by their number');
  // The count pass leaves 10 reports and 20 sessions; the folder is still over 4 MiB,
  // so the size pass goes on with the error log's own files only, in name order.
  const reports = left.filter((n) => n.startsWith('boot-fail-'));
  const sessions = left.filter((n) => n.startsWith('session-'));
  assert.equal(reports.length, 0);
  const total = [...bridge.files].filter(([p]) => p.startsWith(bridge.path('logs/'))).reduce((s, [, b]) => s + b.length, 0);
  assert.ok(total <= 4 * 1024 * 1024, `total ${total}`);
  assert.ok(sessions.length > 0 && sessions.length < 20, `sessions left: ${sessions.length}`);

  // A second call in the same run does nothing.
  const calls = bridge.calls.length;
  await ErrorLog.cleanupOldLogs();
  assert.equal(bridge.calls.length, calls);
});

test('ErrorLog.cleanupOldLogs: the count pass alone, and a logs folder that cannot be made stops it', async () => {
  const files = {};
  for (let d = 10; d <= 18; d++) files[`logs/app-202610${d}.log`] = 'l';
  for (let i = 1; i <= 12; i++) files[`logs/boot-fail-${String(i).padStart(2, '0')}.txt`] = 'b';
  for (let i = 1; i <= 25; i++) files[`logs/session-${i}.json`] = 's';
  const { bridge, ErrorLog } = setup({ files });
  await ErrorLog.cleanupOldLogs();
  const left = bridge.names('logs');
  assert.equal(left.filter((n) => n.startsWith('app-')).length, 7);
  assert.deepEqual(left.filter((n) => n.startsWith('boot-fail-')).slice(0, 1), ['boot-fail-03.txt']);
  assert.equal(left.filter((n) => n.startsWith('boot-fail-')).length, 10);
  assert.deepEqual(left.filter((n) => n.startsWith('session-')).sort((a, b) => parseInt(a.slice(8)) - parseInt(b.slice(8)))[0], 'session-6.json');
  assert.equal(bridge.count('zq_remove_file'), 9);

  const second = setup({ files });
  second.bridge.failNext('zq_write_atomic', '创建目录失败');
  await second.ErrorLog.cleanupOldLogs();
  assert.equal(second.bridge.count('zq_list_files'), 0);
  assert.equal(second.bridge.names('logs').length, Object.keys(files).length, 'nothing removed');
});

test('ErrorLog.prepare wires the main page: file mode, sink, clean-up and the start record', async () => {
  const { bridge, ErrorLog, Logger } = setup({ bootstrap: false, location: { pathname: '/Index.html' },
    files: { 'logs/app-20261001.log': 'x' } });
  const info = await ErrorLog.prepare({ getAppVersion: async () => '0.3.0' });
  assert.deepEqual({ ...info }, { rootDir: DATA_DIR, isFileMode: true, readOnly: false, appVersion: '0.3.0', role: 'main',
    startError: null });
  assert.ok(bridge.has('logs/.keep'), 'the clean-up ran');
  assert.deepEqual({ ...ErrorLog.recent(1)[0], t: 0 }, { t: 0, level: 'L0', module: 'boot', msg: '启动' });
  Logger.error('出错了');
  await drain();
  assert.match(logLines(bridge)[0], / {2}error {2}\[log\] {2}出错了$/);
});

test('ErrorLog.prepare: a read-only data directory is no start error, one without a path is fatal; a missing bridge is a plain browser', async () => {
  clock = manualTimers({ start: T0 });
  const warnings = (env) => env.console.lines.filter((l) => l[0] === 'warn').map((l) => l[1]);
  // Readable but not writable: the notes are shown, nothing is logged there.
  const ro = loadWithBridge(fakeBridge({ writable: false }), { ...clockGlobals(), location: { pathname: '/index.html' } });
  const roInfo = await ro.get('ErrorLog').prepare({ ui: { notify() {} } });
  assert.deepEqual([roInfo.isFileMode, roInfo.readOnly, roInfo.rootDir, roInfo.startError], [false, true, DATA_DIR, null]);
  assert.deepEqual(warnings(ro), []);

  const bridge = fakeBridge({ dataDir: '', writable: false });
  const env = loadWithBridge(bridge, { ...clockGlobals(), location: { pathname: '/kestova.html' } });
  const info = await env.get('ErrorLog').prepare({ ui: { notify() {} } });
  assert.equal(info.isFileMode, false);
  assert.equal(info.startError, '数据目录不可写');
  assert.equal(info.appVersion, '0.3.0');
  assert.deepEqual(warnings(env), ['[ErrorLog] 你的图纸存在这台电脑上，现在读不出来了。别关程序，先去那个文件夹看一下。']);

  const plain = loadWithBridge(null, { ...clockGlobals(), location: { pathname: '/quick-capture.html' } });
  const r = await plain.get('ErrorLog').prepare({});
  assert.deepEqual({ ...r }, { rootDir: '', isFileMode: false, readOnly: false, appVersion: '未知', role: 'sub', startError: null });
  assert.equal(plain.console.lines.filter((l) => l[0] === 'warn').length, 0);
});


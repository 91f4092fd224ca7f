// The controller's translation members over the fake bridge: the reason texts, the configuration and its cache
// rules, the history file (load, append, rewrite, delete, retry), the source checks and the quick-translate flows
// with the main window's listeners. The translator is the real one; only its engine request is scripted per test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AGENT_SCRIPTS, APP_SCRIPTS, CORE_SCRIPTS, UI_SCRIPTS, startController, seededFiles } from './app-harness.mjs';
import { settle } from './fake-bridge.mjs';

const PAGE = ['user-text.js', 'kestova-api-config.js', ...CORE_SCRIPTS, 'kestova-layout.js', 'translate.js', 'backend-client.js', ...AGENT_SCRIPTS,
  ...APP_SCRIPTS, ...UI_SCRIPTS];
const AI = { apiKey: 'sk-test', baseURL: 'http://127.0.0.1:9/v1/chat/completions', model: 'm' };
const QT_COMMANDS = ['zq_set_quick_translate_result', 'zq_set_quick_translate_payload', 'zq_set_quick_translate_pinned',
  'zq_open_quick_translate', 'zq_close_quick_translate', 'zq_quick_translate_capture', 'zq_replace_selection_with',
  'zq_restore_clipboard_from_backup', 'zq_open_quick_capture_with'];

const plain = (v) => JSON.parse(JSON.stringify(v));

// `answer(engine, text, opts)` stands for the engines' requests (a translation "译:" + the text by default);
// `replies[cmd](args)` for the quick-translate commands (null by default).
async function start({ files = {}, ai = AI, answer, replies = {}, clock = 1_765_000_000_000 } = {}) {
  const h = await startController({ files: { ...seededFiles(), ...files }, scripts: PAGE, clock });
  h.window.loadConfig = () => ({ ...ai });
  const T = h.get('Translator');
  const requests = [];
  const real = T._request.bind(T);
  T._request = async (engine, text, opts) => {
    requests.push([engine.type, text, opts.source, opts.target]);
    return answer ? answer(engine, text, opts, real) : { ok: true, text: `译:${text}` };
  };
  // notices with their durations, from the controller and from the interface
  const notices = [];
  h.ui.notify = (text, o) => notices.push([String(text), o && o.duration]);
  for (const cmd of QT_COMMANDS) h.bridge.define(cmd, (args) => (replies[cmd] ? replies[cmd](args) : null));
  const qtCalls = () => h.bridge.calls.filter(([c]) => QT_COMMANDS.includes(c)).map(([c, a]) => [c, a]);
  // the texts handed on to the desktop's notification service (the back end sends them when the main window is away)
  const desktop = [];
  h.bridge.define('zq_desktop_notice', ({ text }) => {
    desktop.push(text);
    return 'desktop';
  });
  return { h, app: h.app, T, requests, qtCalls, notices, desktop };
}

const historyLines = (h) => (h.bridge.text('translateHistory.jsonl') ?? '').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const historyWrites = (h) => h.bridge.calls.filter(([c, a]) => (c === 'zq_write_atomic' || c === 'zq_append_line') && a.name === 'translateHistory.jsonl');

test('reason codes read as the interface\'s texts, with the prefix rules and the source notice', async () => {
  const { h } = await start();
  const UI = h.get('UIManager').prototype;
  const cases = [
    ['backend-TIMEOUT', '后端不可用（TIMEOUT）'],
    ['http-502', '翻译服务暂时不可用'],
    ['http-404', '翻译失败（http-404）'],
    [undefined, '翻译失败（未知原因）'],
    ['', '翻译失败（未知原因）'],
    ['http-403', 'API Key 无效或权限不足'],
    ['provider-52003', '翻译服务返回错误（52003）'],
    ['provider-unsupported-target', '该服务商不支持所选目标语言'],
    ['NEED_CONFIG', '请注册账户或填入模型 / 翻译 API'],
    ['network', '网络错误'],
  ];
  for (const [reason, want] of cases) assert.equal(UI.translateReasonText(reason), want, String(reason));
  assert.equal(UI._translateSourceNotice('no-api-key'), '未配置翻译源：请先在「AI 配置」中填入 API Key');
  assert.equal(UI._translateSourceNotice('not-implemented'), '未配置翻译源：该引擎尚未实装');
  assert.equal(UI._translateSourceNotice('NEED_LOGIN'), '请注册账户或填入模型 / 翻译 API');
});

test('the configuration: a default on first read, a shallow merge that is saved, the cache emptied only on a real engine switch', async () => {
  const { h, app, T } = await start();
  const config = app.getTranslateConfig();
  assert.equal(app.getTranslateConfig(), config, 'the object itself');
  assert.deepEqual(plain(config.quickLang), { source: 'auto', target: 'zh' });

  const cases = [
    // [before, change, emptied]
    [{ activeIndex: 0 }, { activeIndex: 0 }, false],
    [{ activeIndex: 0 }, { activeIndex: 3 }, true],
    [{ activeIndex: 0, clearCacheOnEngineSwitch: false }, { activeIndex: 3 }, false],
    [{ activeIndex: 0, clearCacheOnEngineSwitch: undefined }, { activeIndex: 3 }, true],
    [{ activeIndex: 3 }, { quickLang: { source: 'en', target: 'ja' }, quickPinned: true, defaultTarget: 'en' }, false],
  ];
  for (const [before, change, emptied] of cases) {
    const base = T.createDefaultConfig();
    app.translateConfig = { ...base, ...before };
    if (before.clearCacheOnEngineSwitch === undefined) delete app.translateConfig.clearCacheOnEngineSwitch;
    T._cacheSet('en', 'zh', 'Hello world', '你好，世界');
    const next = app.setTranslateConfig(change);
    assert.equal(T.getLocalCacheStats().size === 0, emptied, JSON.stringify([before, change]));
    assert.equal(app.getTranslateConfig(), next);
    for (const k of Object.keys(change)) assert.deepEqual(next[k], change[k]);
    assert.equal(next.engines, app.translateConfig.engines, 'untouched keys stay');
  }
  app.translateSetLanguages({ source: 'ja' });
  await h.idle();
  const saved = JSON.parse(h.bridge.text('appSettings.json')).translateConfig;
  assert.equal(saved.defaultSource, 'ja');
  assert.equal(saved.defaultTarget, 'zh', 'a missing language is the default');
  assert.deepEqual(saved.quickLang, { source: 'en', target: 'ja' }, 'the window\'s languages stay');
  assert.equal(saved.activeIndex, 3);
});

test('the history file: blank and broken lines skipped, the last 10,000 of a longer file, the file left alone', async () => {
  const entry = (i) => JSON.stringify({ id: `h_${i}`, ts: i, source: 'en', target: 'zh', origin: 'in', src: `s${i}`, dst: `d${i}` });
  const small = [entry(1), '', '{"id": broken', '  ', entry(2), '42', entry(3)].join('\n') + '\n';
  const { h, app } = await start({ files: { 'translateHistory.jsonl': small } });
  assert.deepEqual(plain(app.getTranslateHistory().map((e) => e.id)), ['h_1', 'h_2', 'h_3']);
  // the broken lines: the file is first kept as it was, then rewritten without them
  await h.idle();
  const [copy] = h.bridge.names().filter((n) => n.startsWith('translateHistory.jsonl.damaged-'));
  assert.equal(h.bridge.text(copy), small);
  assert.deepEqual(historyLines(h).map((e) => e.id), ['h_1', 'h_2', 'h_3']);
  await app._loadTranslateHistory();
  assert.equal(app.getTranslateHistory().length, 3, 'a second load does nothing');

  const long = Array.from({ length: 10050 }, (_, i) => entry(i)).join('\n') + '\n';
  const big = await start({ files: { 'translateHistory.jsonl': long } });
  const newest = big.app.getTranslateHistory();  // the start-up reads only the newest lines
  assert.ok(newest.length > 100 && newest.length < 2000, String(newest.length));
  assert.equal(newest.at(-1).id, 'h_10049');
  await big.app.whenTranslateHistoryLoaded();
  const list = big.app.getTranslateHistory();
  assert.equal(list.length, 10000);
  assert.equal(list[0].id, 'h_50');
  assert.equal(list.at(-1).id, 'h_10049');
  await big.h.idle();
  assert.equal(big.h.bridge.text('translateHistory.jsonl'), long, 'the file keeps its lines');
  assert.deepEqual(historyWrites(big.h), []);

  // the 10,001st entry: the oldest goes, the file is rewritten with exactly 10,000 lines
  const added = big.app._translateHistoryAppend({ source: 'auto', target: 'zh', origin: 'out', src: 'a', dst: 'b' });
  await settle();
  const lines = historyLines(big.h);
  assert.equal(lines.length, 10000);
  assert.equal(lines[0].id, 'h_51');
  assert.deepEqual(lines.at(-1), plain(added));
  assert.deepEqual(historyWrites(big.h).map(([c]) => c), ['zq_write_atomic']);
});

test('the earlier lines arrive after the start-up: changes made meanwhile are kept, and rewrites wait for the whole history', async () => {
  const entry = (i) => JSON.stringify({ id: `h_${i}`, ts: i, source: 'en', target: 'zh', origin: 'in', src: `s${i}`, dst: `d${i}` });
  const file = (n) => Array.from({ length: n }, (_, i) => entry(i)).join('\n') + '\n';
  const ids = (from, to) => Array.from({ length: to - from }, (_, i) => `h_${from + i}`);
  const added = { source: 'en', target: 'zh', origin: 'out', src: 'new', dst: '新' };
  const cases = [
    // [name, lines in the file, what is done before the earlier lines arrive, history ids after, file ids after, writes]
    ['nothing', 2000, () => null, () => ids(0, 2000), () => ids(0, 2000), []],
    ['an append', 2000, (app) => app._translateHistoryAppend(added).id, (x) => [...ids(0, 2000), x], (x) => [...ids(0, 2000), x],
      ['zq_append_line']],
    ['a delete', 2000, (app) => assert.equal(app.deleteTranslateHistoryItem('h_1998'), true),
      () => [...ids(0, 1998), 'h_1999'], () => [...ids(0, 1998), 'h_1999'], ['zq_write_atomic']],
    // (a clear needs no earlier lines: the file is emptied at once)
    ['a clear, then an append', 2000, (app) => { app.clearTranslateHistory(); return app._translateHistoryAppend(added).id; },
      (x) => [x], (x) => [x], ['zq_write_atomic', 'zq_append_line']],
    ['an append past the limit', 10050, (app) => app._translateHistoryAppend(added).id,
      (x) => [...ids(51, 10050), x], (x) => [...ids(51, 10050), x], ['zq_append_line', 'zq_write_atomic']],
  ];
  for (const [name, n, act, historyAfter, fileAfter, writes] of cases) {
    const { h, app } = await start({ files: { 'translateHistory.jsonl': file(n) } });
    const release = h.bridge.hold('zq_read_text_head');
    const x = act(app);
    await settle();
    const early = historyWrites(h).filter(([c, a]) => c === 'zq_write_atomic' && a.content !== '');
    assert.deepEqual(early, [], `${name}: no rewrite of half a history`);
    release();
    await app.whenTranslateHistoryLoaded();
    await settle();
    assert.deepEqual(plain(app.getTranslateHistory().map((e) => e.id)), historyAfter(x), name);
    assert.deepEqual(historyLines(h).map((e) => e.id), fileAfter(x), name);
    assert.deepEqual(historyWrites(h).map(([c]) => c), writes, name);
    assert.ok(h.ui.emitted('translate:historyChanged').length >= 1, `${name}: an open history tab hears of the earlier lines`);
  }

  // a failed read of the earlier lines is tried again when the history is next wanted; the rewrite waits meanwhile
  const { h, app } = await start({ files: { 'translateHistory.jsonl': file(2000) } });
  h.bridge.failNext('zq_read_text_head', '读取失败: 设备忙');
  app.deleteTranslateHistoryItem('h_1999');
  await app.whenTranslateHistoryLoaded();
  await settle();
  assert.ok(h.console.text().includes('翻译历史加载失败'));
  assert.ok(app.getTranslateHistory().length < 1999);
  assert.deepEqual(historyWrites(h), []);
  await app.whenTranslateHistoryLoaded();
  await settle();
  assert.equal(app.getTranslateHistory().length, 1999);
  assert.deepEqual(historyLines(h).map((e) => e.id), ids(0, 1999));

  // left alone, the earlier lines come in when the page is idle after the start-up
  const later = await start({ files: { 'translateHistory.jsonl': file(2000) } });
  assert.ok(later.app._translateHistory.length < 2000);
  await later.h.advance(2000);
  await settle();
  assert.equal(later.app._translateHistory.length, 2000);
});

test('appends: one line each, keys in order, ids from the time and a counter; changes rewrite and announce', async () => {
  const { h, app } = await start({ files: { 'translateHistory.jsonl': '' } });
  const a = app._translateHistoryAppend({ source: 'en', target: 'zh', origin: 'out', src: 'Hello', dst: '你好' });
  const b = app._translateHistoryAppend({ source: 'auto', target: 'ja', origin: 'in', src: 'x', dst: 'y' });
  await settle();
  const ts = 1_765_000_000_000;
  assert.deepEqual(Object.keys(a), ['id', 'ts', 'source', 'target', 'origin', 'src', 'dst']);
  assert.equal(a.id, `h_${ts.toString(36)}_1`);
  assert.equal(b.id, `h_${ts.toString(36)}_2`);
  assert.equal(h.bridge.text('translateHistory.jsonl'), JSON.stringify(a) + '\n' + JSON.stringify(b) + '\n');
  assert.deepEqual(historyWrites(h).map(([c]) => c), ['zq_append_line', 'zq_append_line']);
  assert.equal(h.ui.emitted('translate:historyChanged').length, 0, 'appends are not announced');

  const writes = () => historyWrites(h).length;
  const before = writes();
  for (const ids of [[], ['nope'], 'h_x']) assert.equal(app.deleteTranslateHistoryItems(ids), 0);
  assert.equal(app.deleteTranslateHistoryItem('nope'), false);
  await settle();
  assert.equal(writes(), before, 'nothing to remove: no write');
  assert.equal(h.ui.emitted('translate:historyChanged').length, 0, 'and no event');

  const c = app._translateHistoryAppend({ source: 'en', target: 'zh', origin: 'out', src: 'z', dst: 'w' });
  assert.equal(app.deleteTranslateHistoryItems([a.id, c.id, 'nope']), 2);
  await settle();
  assert.deepEqual(historyLines(h).map((e) => e.id), [b.id]);
  assert.equal(app.deleteTranslateHistoryItem(b.id), true);
  await settle();
  assert.equal(h.bridge.text('translateHistory.jsonl'), '');
  app._translateHistoryAppend({ source: 'en', target: 'zh', origin: 'out', src: 'q', dst: 'r' });
  assert.equal(app.clearTranslateHistory(), true);
  await settle();
  assert.equal(h.bridge.text('translateHistory.jsonl'), '');
  assert.equal(app.getTranslateHistory().length, 0);
  assert.equal(h.ui.emitted('translate:historyChanged').length, 3);
});

test('a failed append or rewrite is only logged; the history in memory stands', async () => {
  const { h, app } = await start();
  h.bridge.failNext('zq_append_line', '磁盘已满');
  const a = app._translateHistoryAppend({ source: 'en', target: 'zh', origin: 'out', src: 'a', dst: 'b' });
  await settle();
  assert.ok(h.console.text().includes('翻译历史追加失败'));
  h.bridge.failNext('zq_write_atomic', '磁盘已满');
  app.deleteTranslateHistoryItems(['x', a.id]);
  await settle();
  assert.ok(h.console.text().includes('翻译历史写盘失败'));
  assert.equal(app.getTranslateHistory().length, 0);
});

test('a retry translates the entry again with the active engine, skipping the cache; id and ts stay', async () => {
  let answer = { ok: true, text: '新的译文', usage: { cost: 1 } };
  const { h, app, T, requests } = await start({ answer: () => answer });
  const e = app._translateHistoryAppend({ source: 'en', target: 'ja', origin: 'in', src: 'Hello', dst: '旧' });
  T._cacheSet('en', 'ja', 'Hello', '缓存里的');
  app.setTranslateConfig({ activeIndex: 3 });
  T._cacheSet('en', 'ja', 'Hello', '缓存里的');
  assert.deepEqual(plain(await app.translateHistoryRetry('nope')), { ok: false, reason: 'not-found' });
  assert.deepEqual(plain(await app.translateHistoryRetry(e.id)), { ok: true, dst: '新的译文' });
  assert.deepEqual(requests, [['backend', 'Hello', 'en', 'ja']]);
  const [after] = app.getTranslateHistory();
  assert.deepEqual([after.id, after.ts, after.dst], [e.id, e.ts, '新的译文']);
  await settle();
  assert.equal(historyLines(h)[0].dst, '新的译文');
  assert.equal(h.ui.emitted('translate:historyChanged').length, 1);
  assert.deepEqual(plain(h.ui.emitted('credits:changed')), [{ usage: { cost: 1 } }]);

  answer = { ok: false, reason: 'no-dedicated-config' };
  assert.deepEqual(plain(await app.translateHistoryRetry(e.id)), { ok: false, reason: 'no-dedicated-config' });
  assert.equal(requests.length, 2, 'no fallback to the AI engine here');
  assert.equal(app.getTranslateHistory()[0].dst, '新的译文');
});

test('source checks judge the active engine without a request', async () => {
  const { h, app, T, requests } = await start();
  const cases = [
    [0, AI, null, null],
    [0, { ...AI, apiKey: ' ' }, null, 'no-api-key'],
    [0, { ...AI, baseURL: '' }, null, 'no-endpoint'],
    [1, AI, null, 'no-dedicated-config'],
    [2, AI, null, 'not-implemented'],
    [3, AI, null, 'NEED_LOGIN'],
    [3, { apiKey: '' }, { uid: 'u1', token: 't', email: 'a@b.c' }, null],
    [9, { ...AI, apiKey: '' }, null, 'no-api-key'],
  ];
  for (const [index, ai, account, want] of cases) {
    app.translateConfig = { ...T.createDefaultConfig(), activeIndex: index };
    app.getAccount = () => account;
    h.window.loadConfig = () => ({ ...ai });
    assert.equal(app.translateSourceIssue(), want, JSON.stringify([index, ai, account]));
  }
  app.translateConfig = { ...T.createDefaultConfig(), engines: [{ type: 'mystery' }], activeIndex: 0 };
  assert.equal(app.translateSourceIssue(), 'unknown-engine');
  assert.deepEqual(requests, []);
});

test('opening the window: the result slot cleared, then the payload, the pin and the window; a failure is logged once', async () => {
  const { h, app, qtCalls } = await start();
  app.setTranslateConfig({ quickLang: { source: 'en', target: 'ja' }, quickPinned: true });
  assert.equal(await app.quickTranslateOpen(null, { forceFill: 1 }), true);
  const calls = qtCalls();
  assert.deepEqual(calls.map(([c]) => c), ['zq_set_quick_translate_result', 'zq_set_quick_translate_payload',
    'zq_set_quick_translate_pinned', 'zq_open_quick_translate']);
  assert.equal(calls[0][1].json, '');
  const payload = JSON.parse(calls[1][1].json);
  assert.deepEqual(Object.keys(payload), ['text', 'source', 'target', 'pinned', 'forceFill', 'langs']);
  assert.deepEqual([payload.text, payload.source, payload.target, payload.pinned, payload.forceFill], ['', 'en', 'ja', true, true]);
  assert.deepEqual(payload.langs[1], { code: 'zh', label: '中文' });
  assert.deepEqual(calls[2][1], { pinned: true });

  const reports = [];
  h.get('ErrorLog').report = (...args) => reports.push(plain(args));
  h.bridge.failNext('zq_set_quick_translate_payload', '窗口没了');
  const before = qtCalls().length;
  assert.equal(await app.quickTranslateOpen('Hello'), false);
  assert.deepEqual(qtCalls().slice(before).map(([c]) => c), ['zq_set_quick_translate_result', 'zq_set_quick_translate_payload']);
  assert.match(h.console.text(), /呼出快捷翻译小窗失败/);
  assert.deepEqual(reports, [['L1', 'win', '打开子窗口失败', { name: 'quick-translate' }, { silent: true, dedup: 'win:quick-translate' }]]);
});

test('quick translation: an unavailable engine falls back to the AI engine once; business failures are not retried', async () => {
  let cloud = { ok: false, reason: 'INSUFFICIENT_CREDIT' };
  const { h, app, requests } = await start({
    answer: (engine, text, opts, real) => {
      if (engine.type === 'ai') return { ok: true, text: '你好，世界' };
      if (engine.type === 'backend') return cloud;
      return real(engine, text, opts);
    },
  });
  app.setTranslateConfig({ activeIndex: 1 });
  assert.deepEqual(plain(await app.quickTranslateRequest('Hello world', { source: 'en' })), { ok: true, text: '你好，世界' });
  assert.deepEqual(requests, [['dedicated', 'Hello world', 'en', 'zh'], ['ai', 'Hello world', 'en', 'zh']]);
  assert.deepEqual(plain(app.getTranslateHistory().map(({ source, target, origin, src, dst }) => [source, target, origin, src, dst])),
    [['en', 'zh', 'out', 'Hello world', '你好，世界']]);

  requests.length = 0;
  app.setTranslateConfig({ activeIndex: 3 });
  assert.equal((await app.quickTranslateRequest('Good night')).reason, 'INSUFFICIENT_CREDIT');
  cloud = { ok: false, reason: 'backend-TIMEOUT' };
  assert.equal((await app.quickTranslateRequest('Good evening')).ok, true);
  cloud = { ok: true, text: '晚安', usage: { cost: 2, balance: 7 } };
  assert.equal((await app.quickTranslateRequest('Good night again')).text, '晚安');
  assert.deepEqual(requests.map(([e]) => e), ['backend', 'backend', 'ai', 'backend']);
  assert.deepEqual(plain(h.ui.emitted('credits:changed')), [{ usage: { cost: 2, balance: 7 } }], 'only a paid translation');
  assert.deepEqual(plain(await app.quickTranslateRequest('  ')), { ok: false, reason: 'empty-input' });
  assert.equal(app.getTranslateHistory().length, 3, 'failures write no history');
});

test('translate and replace: pasted and recorded; a failed translation restores the clipboard; a moved focus replaces nothing', async () => {
  let replace = () => ({ ok: true });
  let answer = { ok: true, text: '你好，世界' };
  const { app, qtCalls, notices, desktop } = await start({ answer: () => answer, replies: { zq_replace_selection_with: (a) => replace(a) } });
  assert.deepEqual(plain(await app.quickTranslateTranslateAndReplace('Hello world')), { ok: true, text: '你好，世界' });
  assert.deepEqual(qtCalls(), [['zq_replace_selection_with', { text: '你好，世界' }]]);
  assert.deepEqual(notices, [['已替换', 1500]]);
  await settle();
  assert.deepEqual(desktop, ['已替换'], 'the notice is offered to the desktop too');
  assert.equal(app.getTranslateHistory()[0].origin, 'out');

  const cases = [
    // [translation, replace reply, notice, calls, reason]
    [{ ok: false, reason: 'network' }, null, ['翻译失败：网络错误', 3000], ['zq_restore_clipboard_from_backup'], 'network'],
    [{ ok: true, text: 'x' }, () => ({ ok: false, reason: 'focus-changed' }), ['目标窗口已切换，未替换', 2000], ['zq_replace_selection_with'], 'focus-changed'],
    [{ ok: true, text: 'x' }, () => ({ ok: false, reason: 'clipboard-write-failed' }), ['替换失败', 2000], ['zq_replace_selection_with'], 'clipboard-write-failed'],
    [{ ok: true, text: 'x' }, () => { throw new Error('桥断了'); }, ['替换失败', 2000], ['zq_replace_selection_with'], 'replace-failed'],
  ];
  for (const [translation, reply, notice, calls, reason] of cases) {
    answer = translation;
    if (reply) replace = reply;
    const from = qtCalls().length;
    notices.length = 0;
    const r = await app.quickTranslateTranslateAndReplace(`text for ${reason}`);
    assert.deepEqual([r.ok, r.reason], [false, reason]);
    assert.deepEqual(notices, [notice]);
    assert.deepEqual(qtCalls().slice(from).map(([c]) => c), calls);
    await settle();
    assert.equal(desktop.at(-1), notice[0]);
  }
  assert.equal(app.getTranslateHistory().length, 1, 'only the pasted translation is recorded');
  notices.length = 0;
  assert.equal((await app.quickTranslateTranslateAndReplace(' ')).reason, 'empty-input');
  assert.deepEqual(notices, []);
});

// The interface's listeners on a UIManager without a window: the top-bar button and the eight events.
async function listeners(s) {
  const UIManager = s.h.get('UIManager');
  const ui = Object.create(UIManager.prototype);
  const button = { style: { display: 'none' }, listeners: {}, addEventListener(type, fn) { this.listeners[type] = fn; } };
  Object.assign(ui, { controller: s.app, elements: { quickTranslateToggle: button }, notify: s.h.ui.notify });
  ui._bindQuickTranslate();
  await settle();
  return { ui, button, deliver: async (name, payload) => { s.h.host.deliver(name, payload); await settle(); } };
}

test('the main window\'s listeners: one replace chain at a time, the submit answered on both channels, the window\'s actions', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const s = await start({ answer: async (engine, text) => (text === 'slow' ? gate.then(() => ({ ok: true, text: '慢' })) : { ok: true, text: `译:${text}` }) });
  const { h, app, qtCalls, notices } = s;
  await settle();
  const { button, deliver } = await listeners(s);
  assert.equal(button.style.display, '', 'shown with a bridge');
  assert.deepEqual([...h.host.handlers.keys()].filter((n) => n.startsWith('quickTranslate:')).sort(), ['quickTranslate:capture',
    'quickTranslate:close', 'quickTranslate:langChanged', 'quickTranslate:pinChanged', 'quickTranslate:record',
    'quickTranslate:replaceFlow', 'quickTranslate:submit', 'quickTranslate:toast']);

  await deliver('quickTranslate:replaceFlow', { text: 'slow' });
  await deliver('quickTranslate:replaceFlow', { text: 'Hello' });
  release();
  await settle();
  await deliver('quickTranslate:replaceFlow', { text: 'after' });
  assert.deepEqual(qtCalls().filter(([c]) => c === 'zq_replace_selection_with').map(([, a]) => a.text), ['慢', '译:after'],
    'the event during the chain is dropped, the next one runs');

  qtCalls().length = 0;
  await deliver('quickTranslate:submit', { text: 'Good morning', source: 'en', target: 'ja' });
  await deliver('quickTranslate:submit', { text: '', source: 'en', target: 'ja' });
  const results = h.host.emitted.filter(([n]) => n === 'quickTranslate:result').map(([, p]) => plain(p));
  assert.deepEqual(results, [{ ok: true, text: '译:Good morning' }, { ok: false, reason: 'empty-input', message: '原文为空' }]);
  const slots = qtCalls().filter(([c]) => c === 'zq_set_quick_translate_result').map(([, a]) => JSON.parse(a.json));
  assert.deepEqual(slots, results, 'the slot carries the same answers');

  const before = h.bridge.calls.length;
  await deliver('quickTranslate:capture', {});
  await deliver('quickTranslate:record', { text: 'Hello\n---\n你好' });
  await deliver('quickTranslate:langChanged', { source: 'en', target: '' });
  await deliver('quickTranslate:pinChanged', { pinned: 1 });
  await deliver('quickTranslate:close', null);
  const later = h.bridge.calls.slice(before).filter(([c]) => QT_COMMANDS.includes(c)).map(([c, a]) => [c, a]);
  assert.deepEqual(later.map(([c]) => c), ['zq_set_quick_translate_result', 'zq_set_quick_translate_payload', 'zq_set_quick_translate_pinned',
    'zq_open_quick_translate', 'zq_open_quick_capture_with', 'zq_close_quick_translate', 'zq_set_quick_translate_pinned',
    'zq_close_quick_translate']);
  assert.equal(JSON.parse(later[1][1].json).text, '', 'an empty capture opens an empty window');
  assert.deepEqual(later[4][1], { text: 'Hello\n---\n你好' });
  assert.deepEqual(later[6][1], { pinned: true });
  assert.deepEqual(plain(app.getTranslateConfig().quickLang), { source: 'en', target: 'zh' });
  assert.equal(app.getTranslateConfig().quickPinned, true);

  notices.length = 0;
  s.desktop.length = 0;
  await deliver('quickTranslate:toast', { reason: 'no-selection' });
  await deliver('quickTranslate:toast', { text: '别的提示' });
  await deliver('quickTranslate:toast', { text: '' });
  assert.deepEqual(notices, [['未读取到选中文本', 2000], ['别的提示', 2000]]);
  assert.deepEqual(s.desktop, ['未读取到选中文本', '别的提示']);
});

test('the top-bar button: a missing source is reported and nothing is copied; no selection after a copy', async () => {
  let captured = { ok: false, reason: 'no-selection' };
  const s = await start({ ai: { ...AI, apiKey: '' }, replies: { zq_quick_translate_capture: () => captured } });
  const { app, qtCalls, notices, h } = s;
  const { button } = await listeners(s);
  await button.listeners.click();
  await settle();
  assert.deepEqual(notices, [['未配置翻译源：请先在「AI 配置」中填入 API Key', 3000]]);
  assert.deepEqual(qtCalls(), [], 'nothing copied');

  app.setTranslateConfig({ activeIndex: 3 });
  notices.length = 0;
  await button.listeners.click();
  await settle();
  assert.deepEqual(notices, [['请注册账户或填入模型 / 翻译 API', 3000]]);
  assert.deepEqual(qtCalls(), []);

  h.window.loadConfig = () => ({ ...AI });
  app.setTranslateConfig({ activeIndex: 0 });
  notices.length = 0;
  await button.listeners.click();
  await settle();
  assert.deepEqual(qtCalls().map(([c]) => c), ['zq_quick_translate_capture']);
  assert.deepEqual(notices, [['未读取到选中文本', 2000]]);
  captured = { ok: true };
  notices.length = 0;
  await button.listeners.click();
  await settle();
  assert.deepEqual(notices, []);
});

test('without a bridge the button stays hidden and nothing is bound', async () => {
  const s = await start();
  s.h.window.__VORELIN__ = undefined;
  const { button } = await listeners(s);
  assert.equal(button.style.display, 'none');
  assert.deepEqual(button.listeners, {});
});

// The main page's boot without a browser: the inline scripts of index.html
// (cache-buster, script loader, watchdog with its boot-failure report,
// title-bar version) run against small stand-ins of the document and the
// bridge, and kestova.js runs over the page scripts with a fake document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { distDir, loadPage } from './load.mjs';
import { fakeBridge, quietConsole, memoryLocalStorage, settle } from './fake-bridge.mjs';
import { AGENT_SCRIPTS, APP_SCRIPTS, CORE_SCRIPTS, UI_SCRIPTS, manualTimers } from './app-harness.mjs';
import { recordingCanvas, manualFrames, RecordingPath } from './canvas-fixtures.mjs';

const html = readFileSync(path.join(distDir, 'index.html'), 'utf8');

// The inline classic scripts of the page, in document order, with what they say they are.
const inlineScripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
const scriptSaying = (words) => {
  const found = inlineScripts.filter((s) => s.includes(words));
  assert.equal(found.length, 1, `one inline script mentions ${words}`);
  return found[0];
};
const cacheBuster = scriptSaying('__ZQ_THROWAWAY__ = true');
const stylesheet = scriptSaying("'kestova.css?v='");
const watchdog = scriptSaying('recordBootFail');
const loader = scriptSaying('async = false');
const titleVersion = scriptSaying('titlebarVersion');

const run = (code, globals) => vm.runInContext(code, vm.createContext(globals));

// A document that keeps what is appended to its head.
function fakeDocument(elements = {}) {
  const head = [];
  return {
    head: { appendChild: (el) => head.push(el), children: head },
    createElement: (tag) => ({ tagName: tag.toUpperCase() }),
    getElementById: (id) => elements[id] || null,
  };
}

const PAGE_SCRIPTS = ['user-text.js', 'marked.min.js', 'kestova-api-config.js', ...CORE_SCRIPTS, 'kestova-layout.js', 'translate.js',
  'backend-client.js', ...AGENT_SCRIPTS, ...APP_SCRIPTS, 'graph-viewer.js', 'kestova-update.js', 'blueprint.js',
  ...UI_SCRIPTS, 'kestova-capture.js', 'kestova-translate.js', 'kestova-realtime-tab.js', 'kestova-session-map.js', 'kestova-ai-panel.js', 'kestova-note.js',
  'kestova-image-viewer.js', 'kestova-ocr-window.js', 'kestova-ai-extras.js', 'kestova.js'];
// loaded after the boot script: nothing the boot checks depends on them
const AFTER_BOOT_SCRIPTS = ['vendor/purify.min.js', 'kestova-tooltip.js'];
// loaded after the first frame, or earlier by the first feature that needs one of them
const LATE_SCRIPTS = ['realtime.js', 'realtime-blocks.js', 'realtime-translation.js', 'realtime-follow.js', 'realtime-layouts.js',
  'realtime-fullpass.js', 'component-download-worker.js', 'kestova-component.js', 'kestova-ocr-engine.js', 'altcha.min.js'];

test('the page: six inline scripts in their places, dark before anything loads', () => {
  assert.equal([...html.matchAll(/<script[\s>]/g)].length, 6, 'cache-buster, stylesheet, watchdog, import map, loader, title-bar version');
  assert.match(html, /<html lang="zh-CN">/);
  assert.match(html, /<title>Kestova<\/title>/);
  assert.match(html.slice(0, html.indexOf('</head>')), /html \{ background: #424242; \}/);
  const body = html.slice(html.indexOf('<body>'));
  assert.ok(body.indexOf(watchdog) < body.indexOf('id="networkCanvas"'), 'the watchdog is the first script of the body');
  assert.ok(body.indexOf('type="importmap"') < body.indexOf(loader), 'the import map stands before the loader');
  assert.ok(body.indexOf(loader) < body.indexOf(titleVersion));
  const map = JSON.parse(/<script type="importmap">([\s\S]*?)<\/script>/.exec(html)[1]);
  assert.deepEqual(Object.keys(map.imports), ['@codemirror/state', '@codemirror/view', '@codemirror/commands',
    '@marijn/find-cluster-break', 'style-mod', 'w3c-keyname', 'onnxruntime-web']);
});

test('the loader appends the page scripts in order, then the preview sanitiser and the tooltip layer, one stamp, async off; a throwaway page loads nothing', () => {
  const document = fakeDocument();
  const window = {};
  run(loader, { window, document, Date: { now: () => 1234 } });
  const loaded = document.head.children;
  assert.deepEqual(loaded.map((s) => s.src), [...PAGE_SCRIPTS, ...AFTER_BOOT_SCRIPTS].map((n) => `${n}?v=1234`));
  assert.ok(loaded.every((s) => s.tagName === 'SCRIPT' && s.async === false));
  for (const name of [...PAGE_SCRIPTS, ...AFTER_BOOT_SCRIPTS, ...LATE_SCRIPTS]) assert.ok(existsSync(path.join(distDir, name)), name);
  assert.equal(typeof window.__zqLateScripts, 'function');

  const throwaway = fakeDocument();
  run(loader, { window: { __ZQ_THROWAWAY__: true }, document: throwaway, Date });
  assert.equal(throwaway.head.children.length, 0);
});

// The loader on a bridge whose events the test delivers; `late()` are the late scripts appended so far.
function startLoader() {
  const document = fakeDocument();
  const listeners = new Map();
  const delivered = [];
  const deliver = (name, payload) => {
    for (const h of Array.from((listeners.get(name) || new Map()).values())) h({ event: name, payload });
  };
  let nextId = 1;
  const window = {
    __VORELIN__: { event: { listen: (name, h) => {
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, h);
      return Promise.resolve(() => listeners.get(name).delete(id));
    } } },
    __vorelinDeliver: (name, payload) => { delivered.push([name, payload]); deliver(name, payload); },
  };
  run(loader, { window, document, Date: { now: () => 99 }, Promise });
  const first = document.head.children.length;
  const late = () => document.head.children.slice(first);
  // runs a late script: its load (or error) event
  const ran = (name, how = 'onload') => late().find((s) => s.src === `${name}?v=99`)[how]();
  return { window, late, ran, deliver, delivered, listening: (name) => (listeners.get(name) || new Map()).size };
}

test('the late scripts', async (t) => {
  await t.test('load in order on the first call only, and the call resolves once the last has run or failed', async () => {
    const l = startLoader();
    assert.deepEqual(l.late(), [], 'nothing before it is asked for');
    const p = l.window.__zqLateScripts();
    assert.equal(l.window.__zqLateScripts(), p, 'a second call waits for the same loading');
    assert.deepEqual(l.late().map((s) => s.src), LATE_SCRIPTS.map((n) => `${n}?v=99`));
    assert.ok(l.late().every((s) => s.async === false));
    let done = false;
    p.then(() => { done = true; });
    l.ran('realtime.js');
    await settle();
    assert.equal(done, false, 'not before the last one');
    l.ran('altcha.min.js', 'onerror');
    await settle();
    assert.equal(done, true);
  });

  await t.test('a real-time event before the session script ran starts the loading and is delivered again after it, in order, once', async () => {
    const l = startLoader();
    await settle();
    l.deliver('realtime:toggle', null);
    l.deliver('rt:action', { id: 'pause' });
    assert.equal(l.late().length, LATE_SCRIPTS.length, 'the event starts the loading');
    assert.deepEqual(l.delivered, []);
    l.ran('realtime.js');
    // from now on the session's own listener hears them: the loader keeps none
    l.deliver('rt:drag', { x: 1 });
    l.ran('altcha.min.js');
    await settle();
    assert.deepEqual(l.delivered, [['realtime:toggle', null], ['rt:action', { id: 'pause' }]]);
    assert.equal(l.listening('realtime:toggle'), 0, 'the loader stops listening once all have run');
    l.deliver('realtime:toggle', null);
    await settle();
    assert.equal(l.delivered.length, 2);
  });
});

test('the scripts execute in list order sharing their declarations, and give the boot every global it checks; the late ones join them after', () => {
  const page = loadPage(PAGE_SCRIPTS.filter((n) => n !== 'marked.min.js' && n !== 'kestova.js'), {
    console: quietConsole(), document: undefined,
  });
  const types = page.run('[Logger, GraphStore, LayoutEngine, AgentController, UIManager, NoteWindow, AppController].map((g) => typeof g)');
  assert.deepEqual(Array.from(types), new Array(7).fill('function'));
  assert.equal(page.run('typeof AppController.prototype.autoArrange'), 'function', 'the arranging commands are installed');
  assert.equal(page.run('typeof AppController.prototype.requestRender'), 'function', 'the render pipeline is mixed in');
  assert.equal(page.run('typeof RealtimeSession'), 'undefined');
  for (const name of LATE_SCRIPTS.filter((n) => n !== 'altcha.min.js')) page.run(readFileSync(path.join(distDir, name), 'utf8'));
  assert.equal(page.run('typeof RealtimeSession.toggle'), 'function', 'the session with every part joined');
  assert.equal(page.run('typeof RealtimeSession.runFullPass'), 'function');
  assert.equal(page.run('typeof ZQComponent.refresh'), 'function');
  assert.equal(page.run('typeof OcrEngine.predict'), 'function');
  assert.equal(page.run('typeof AppController.prototype._scheduleOcrPrewarm'), 'function', 'the OCR prewarm is mixed in');
});

test('the document cache-buster: only a loopback development server without v is redirected once', () => {
  const cases = [
    ['http:', 'localhost', '/index.html', '', '/index.html?v=777'],
    ['http:', '127.0.0.1', '/kestova.html', '?x=1', '/kestova.html?v=777'],
    ['http:', 'localhost', '/index.html', '?v=5', null],
    ['http:', 'example.org', '/index.html', '', null],
    ['vorelin:', 'localhost', '/index.html', '', null],
  ];
  for (const [protocol, hostname, pathname, search, expected] of cases) {
    const replaced = [];
    const window = { location: { protocol, hostname, pathname, search, replace: (u) => replaced.push(u) } };
    run(cacheBuster, { window, Date: { now: () => 777 } });
    assert.deepEqual(replaced, expected ? [expected] : [], `${protocol}//${hostname}${pathname}${search}`);
    assert.equal(window.__ZQ_THROWAWAY__ === true, Boolean(expected));
  }
  const document = fakeDocument();
  run(stylesheet, { document, Date: { now: () => 42 } });
  assert.deepEqual(document.head.children.map((l) => [l.rel, l.href]), [['stylesheet', 'kestova.css?v=42']]);
});

// The watchdog on a bridge, with its own clock; `env` sets the user agent and the screen.
function startWatchdog({ bridge = fakeBridge(), ua = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', ratio = 1,
  screen = { width: 1920, height: 1080 }, invokeAs = '__vorelinInvoke', now = '2026-10-18T02:15:33.123Z' } = {}) {
  const timers = manualTimers();
  const window = { devicePixelRatio: ratio };
  if (invokeAs === '__vorelinInvoke') window.__vorelinInvoke = bridge.invoke;
  if (invokeAs === 'internals') window.__VORELIN_INTERNALS__ = { invoke: bridge.invoke };
  if (invokeAs === 'public') window.__VORELIN__ = { core: { invoke: bridge.invoke } };
  const RealDate = Date;
  class FixedDate extends RealDate {
    constructor(...args) { super(...(args.length ? args : [now])); }
  }
  run(watchdog, { window, navigator: { userAgent: ua }, screen, setTimeout: timers.setTimeout, Date: FixedDate, Promise });
  const reports = () => [...bridge.files.keys()].filter((p) => p.includes('/logs/boot-fail-')).sort();
  return { window, timers, bridge, reports, report: (p) => bridge.files.get(p).toString('utf8') };
}

test('the watchdog', async (t) => {
  await t.test('a start that is not ready after 20 s leaves exactly one report of six lines', async () => {
    const w = startWatchdog();
    await w.timers.advance(19999);
    assert.deepEqual(w.reports(), []);
    await w.timers.advance(1);
    assert.deepEqual(w.reports(), [`${w.bridge.dataDir}/logs/boot-fail-2026-10-18T02-15-33.txt`]);
    assert.equal(w.report(w.reports()[0]), ['启动兜底卡片', '版本：0.3.0', 'WebView2：读不到', 'Windows：读不到', '缩放：1 · 1920×1080',
      `数据目录：${w.bridge.dataDir}`].join('\n') + '\n');
    await w.timers.advance(60000);
    assert.equal(w.reports().length, 1, 'the timer is never re-armed');
  });

  await t.test('a ready start writes nothing; the debugging hook writes even then', async () => {
    const w = startWatchdog();
    w.window.__zqAppReady = true;
    await w.timers.advance(20000);
    assert.deepEqual(w.reports(), []);
    await w.window.__zqBootFailShow();
    await w.window.__zqBootFailShow();
    assert.equal(w.reports().length, 1, 'two calls within one second replace the same file');
  });

  await t.test('the environment lines from the user agent and the screen', async () => {
    const cases = [
      [{ ua: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0.2210.91' },
        'WebView2：120.0.2210.91', 'Windows：NT 10.0 · x64'],
      [{ ua: 'Mozilla/5.0 (Windows NT 10.0; ARM64) Edg/121.0' }, 'WebView2：121.0', 'Windows：NT 10.0 · ARM64'],
      [{ ua: 'Mozilla/5.0 (Windows NT 6.1; WOW64)' }, 'WebView2：读不到', 'Windows：NT 6.1 · x86'],
      [{ ua: 'Mozilla/5.0 (Macintosh) arm64' }, 'WebView2：读不到', 'Windows：读不到 · ARM64'],
    ];
    for (const [env, webview, windows] of cases) {
      const w = startWatchdog(env);
      await w.window.__zqBootFailShow();
      const lines = w.report(w.reports()[0]).split('\n');
      assert.deepEqual([lines[2], lines[3]], [webview, windows], env.ua);
    }
    for (const [ratio, screen, expected] of [[1.25, { width: 2560, height: 1440 }, '缩放：1.25 · 2560×1440'],
      [0, { width: 800, height: 600 }, '缩放：1 · 800×600']]) {
      const w = startWatchdog({ ratio, screen });
      await w.window.__zqBootFailShow();
      assert.equal(w.report(w.reports()[0]).split('\n')[4], expected);
    }
  });

  await t.test('every way to the bridge works; without one, or without a data directory, nothing is written', async () => {
    for (const invokeAs of ['internals', 'public', '__vorelinInvoke']) {
      const w = startWatchdog({ invokeAs });
      await w.timers.advance(20000);
      assert.equal(w.reports().length, 1, invokeAs);
    }
    const none = startWatchdog({ invokeAs: 'none' });
    await none.timers.advance(20000);
    assert.deepEqual(none.reports(), []);

    const bridge = fakeBridge();
    bridge.failNext('zq_app_version');
    const noVersion = startWatchdog({ bridge });
    await noVersion.window.__zqBootFailShow();
    assert.equal(noVersion.report(noVersion.reports()[0]).split('\n')[1], '版本：读不到');

    const noDir = fakeBridge();
    noDir.invoke = ((inner) => (cmd, args) => (cmd === 'zq_data_dir' ? Promise.resolve({ writable: true }) : inner(cmd, args)))(noDir.invoke);
    const w = startWatchdog({ bridge: noDir });
    await w.window.__zqBootFailShow();
    assert.deepEqual(w.reports(), []);

    const failing = fakeBridge();
    failing.failNext('zq_write_atomic', '磁盘已满');
    const w2 = startWatchdog({ bridge: failing });
    await assert.doesNotReject(w2.window.__zqBootFailShow());
  });
});

test('the title-bar version replaces the fallback only with a real answer', async () => {
  for (const [bridgeWorks, expected] of [[true, 'v0.3.0'], [false, 'v0.1.1']]) {
    const el = { textContent: 'v0.1.1' };
    const bridge = fakeBridge();
    if (!bridgeWorks) bridge.failNext('zq_app_version');
    run(titleVersion, { window: { __VORELIN__: { core: { invoke: bridge.invoke } } }, document: fakeDocument({ titlebarVersion: el }) });
    await settle();
    assert.equal(el.textContent, expected);
  }
  assert.doesNotThrow(() => run(titleVersion, { window: {}, document: fakeDocument() }));
});

// kestova.js over the page scripts with a small document.
async function bootPage({ leaveOut = [], files, patch = '', update, seen = {}, extra = {} } = {}) {
  const bridge = fakeBridge({ files });
  const con = quietConsole();
  const timers = manualTimers();
  const frames = manualFrames();
  const main = recordingCanvas(800, 600);
  const sel = recordingCanvas(800, 600);
  const elements = {
    networkCanvas: main.canvas,
    selectionCanvas: sel.canvas,
    canvasHost: { clientWidth: 800, clientHeight: 600 },
  };
  const style = { setProperty() {} };
  const globals = {
    console: con, atob, Path2D: RecordingPath, localStorage: memoryLocalStorage(),
    setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout, setInterval: timers.setInterval, clearInterval: timers.clearInterval,
    requestAnimationFrame: frames.requestAnimationFrame,
    location: { pathname: '/index.html', protocol: 'vorelin:' },
    __vorelinInvoke: bridge.invoke,
    addEventListener() {},
    document: { readyState: 'complete', getElementById: (id) => elements[id] || null, documentElement: { style }, body: { style } },
    ...extra,
  };
  if (update) globals.ZQUpdate = update;
  const files2 = PAGE_SCRIPTS.filter((n) => n !== 'marked.min.js' && n !== 'kestova.js' && !leaveOut.includes(n));
  const page = loadPage(files2, globals);
  // the update client publishes itself on window when it loads: the test's stand-in goes in after it
  if (update) page.context.ZQUpdate = update;
  seen.win = page.context;
  if (patch) page.run(patch);
  page.run(readFileSync(path.join(distDir, 'kestova.js'), 'utf8'));
  for (let i = 0; i < 10; i++) await settle();
  return { page, bridge, con, win: page.context, frames, timers };
}

test('kestova.js', async (t) => {
  await t.test('a normal boot: controller and interface, ready, shown, published, then the update client', async () => {
    const order = [];
    const seen = {};
    const update = { boot: async () => { order.push(['update', seen.win.App !== undefined]); throw new Error('离线'); } };
    const { bridge, win } = await bootPage({ update, seen });
    assert.equal(win.__zqAppReady, true);
    assert.equal(bridge.host.windowReady, 1);
    assert.equal(typeof win.App.init, 'function');
    assert.equal(win.App.ui.constructor.name, 'UIManager');
    assert.equal(win.App.viewState, win.App.ui.viewState);
    assert.deepEqual(order, [['update', true]], 'the update client starts last and its failure is ignored');
    const seq = bridge.sequence();
    assert.ok(seq.indexOf('zq_window_ready') > seq.lastIndexOf('zq_write_atomic main.json'), 'ready after the controller\'s start');
  });

  await t.test('the late scripts load after the first frame, or after a second when no frame comes; then the OCR prewarm is scheduled', async () => {
    for (const framed of [true, false]) {
      let calls = 0;
      let loaded;
      const extra = { __zqLateScripts: () => { calls++; return new Promise((resolve) => { loaded = resolve; }); } };
      const patch = 'AppController.prototype._scheduleOcrPrewarm = function () { this.prewarms = (this.prewarms || 0) + 1; };';
      const { win, frames, timers } = await bootPage({ extra, patch });
      assert.equal(win.__zqAppReady, true);
      assert.equal(calls, 0, 'nothing late before the first frame');
      const prewarmsAtReady = win.App.prewarms || 0;
      if (framed) {
        frames.runFrame();
        await timers.advance(0);
      } else {
        await timers.advance(999);
        assert.equal(calls, 0);
        await timers.advance(1);
      }
      assert.equal(calls, 1, framed ? 'after the first frame' : 'a second after the start');
      loaded();
      await settle();
      assert.equal(win.App.prewarms, prewarmsAtReady + 1, 'the prewarm is scheduled once the engine is there');
      frames.runFrame();
      await timers.advance(2000);
      assert.equal(calls, 1, 'asked for once');
    }
  });

  await t.test('a missing global stops the boot with its console line and nothing else', async () => {
    const { bridge, con, win } = await bootPage({ leaveOut: ['kestova-note.js'] });
    const line = con.lines.find(([level]) => level === 'error');
    assert.ok(line, 'an error line');
    assert.match(line[1], /^\[启动中止\] 关键全局缺失（检查 kestova\.html 脚本加载顺序）：.*NoteWindow/);
    assert.equal(bridge.host.windowReady, 0);
    assert.equal(win.App, undefined);
    assert.deepEqual(bridge.calls, []);
  });

  await t.test('an initialisation that throws is logged; the window is still reported ready and the page published', async () => {
    const { bridge, con, win } = await bootPage({ patch: "StorageManager.prototype.init = async () => { throw new Error('存储打不开'); };" });
    assert.match(con.text(), /应用初始化失败: 存储打不开/);
    assert.equal(bridge.host.windowReady, 1);
    assert.notEqual(win.__zqAppReady, true);
    assert.equal(win.App._initializing, false);
  });
});

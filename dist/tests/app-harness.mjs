// The controller harness: drives the real AppController without a browser.
// The page scripts (AI configuration, core, layout, cloud client, agent, app) run in one vm
// context over the fake bridge (fake-bridge.mjs), with recording canvases,
// manual timers and animation frames, a Map-backed localStorage and a small
// recording interface port in place of UIManager.
//
//   const h = await startController({ files: { 'main.json': text } });
//   h.app                      // the AppController, init() finished and the window shown (h.shown())
//   h.ui.events                // [name, payload] emitted on uiEvents, in order
//   h.ui.notices               // texts the controller showed (h.ui.noticeActions: their buttons)
//   await h.advance(3000)      // runs the timers due within 3 s, letting promises settle
//   await h.idle()             // lets the save chain and settings writes finish
//   h.bridge.text('wal.jsonl') // files of the data directory
//   const again = await h.restart()   // a new page on the same files (what a relaunch sees)
//   h.host.deliver('app:flushRequested')  // an event from the back end; h.host.emitted: what the page sent
//
// Options: `bridge` (reuse one), `files` (data-directory files for a new bridge),
// `legacy` (localStorage items), `init: false` (construct only), `before(app)`
// (runs after construction, before init), `ui: false` (no interface port),
// `scripts` (the page scripts to load, SCRIPTS by default), `clock` (the wall-clock
// time in ms that the page's `Date` answers, moving only with the manual timers; the
// real clock without it), `globals` (more globals of the page: `fetch`, `window`, …).
import { loadPage } from './load.mjs';
import { fakeBridge, quietConsole, memoryLocalStorage, settle } from './fake-bridge.mjs';
import { recordingCanvas, manualFrames, RecordingPath } from './canvas-fixtures.mjs';
import { CORE_SCRIPTS, AGENT_SCRIPTS, APP_SCRIPTS, UI_SCRIPTS } from './page-scripts.mjs';

export { CORE_SCRIPTS, AGENT_SCRIPTS, APP_SCRIPTS, UI_SCRIPTS };

// in the page's loading order
export const SCRIPTS = ['user-text.js', 'kestova-api-config.js', ...CORE_SCRIPTS, 'kestova-layout.js', 'backend-client.js', ...AGENT_SCRIPTS,
  ...APP_SCRIPTS];

// setTimeout / setInterval and Date on a clock that moves only when the test says so. `start` is the
// wall-clock time (ms) that `Date` answers until the clock moves. node's own timer mocks are not used: the
// node 18 that Debian ships cannot mock Date.
export function manualTimers({ start = 0 } = {}) {
  let now = 0;
  let seq = 0;
  const due = new Map();
  const add = (fn, ms, args, every) => {
    const id = ++seq;
    due.set(id, { at: now + Math.max(0, Number(ms) || 0), fn, args, every });
    return id;
  };
  // Runs the earliest timer due by `end`; false when there is none.
  const runNext = (end) => {
    let next = null;
    for (const [id, t] of due) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
    if (!next) return false;
    const [id, t] = next;
    now = t.at;
    if (t.every) t.at += t.every;
    else due.delete(id);
    t.fn(...t.args);
    return true;
  };
  const RealDate = Date;
  class ClockDate extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(start + now);
      else super(...args);
    }
    static now() { return start + now; }
  }
  const timers = {
    now: () => now,
    pending: () => due.size,
    Date: ClockDate,
    setTimeout: (fn, ms, ...args) => add(fn, ms, args, 0),
    setInterval: (fn, ms, ...args) => add(fn, ms, args, Math.max(1, Number(ms) || 1)),
    clearTimeout: (id) => { due.delete(id); },
    clearInterval: (id) => { due.delete(id); },
    // Runs every timer due up to now + ms in time order, at once (promises they start settle later).
    tick(ms) {
      const end = now + ms;
      while (runNext(end));
      now = end;
    },
    // Runs every timer due up to now + ms in time order, settling promises before each.
    async advance(ms) {
      const end = now + ms;
      do await settle(); while (runNext(end));
      now = end;
      await settle();
    },
  };
  return timers;
}

// The interface port the controller talks to, recording what it was told.
export function recordingUI(page) {
  const ViewState = page.get('ViewState');
  const ui = {
    viewState: new ViewState(),
    events: [],
    notices: [],
    banners: [],
    states: [],
    backgrounds: [],
    agent: null,
    confirmAnswer: false,
    app: null,
    applyViewState(changes) {
      for (const k of Object.keys(changes)) if (changes[k] !== undefined) ui.viewState[k] = changes[k];
      ui.app.requestRender();
    },
    onAppStateChange: (state) => ui.states.push(state),
    notify: (text, options) => {
      ui.notices.push(String(text));
      if (options && options.action) ui.noticeActions.push(options.action);
    },
    // the buttons of the notices that had one ({label, run}), in order
    noticeActions: [],
    banner: { show: (options) => ui.banners.push(options), hide: () => {} },
    confirm: async () => ui.confirmAnswer,
    promptDialog: async () => null,
    setAgent: (agent) => { ui.agent = agent; },
    _syncBodyBackground: (color) => ui.backgrounds.push(color),
    // the system clipboard: texts written, in order; clipboardFails makes writing fail
    clipboard: [],
    clipboardFails: false,
    writeClipboardText: async (text) => {
      if (ui.clipboardFails) throw new Error('剪贴板不可用');
      ui.clipboard.push(text);
      return true;
    },
    _copyText: (text) => ui.writeClipboardText(text),
    // the events of one name, payloads only
    emitted: (name) => ui.events.filter(([n]) => n === name).map(([, p]) => p),
  };
  return ui;
}

export async function startController(options = {}) {
  const bridge = options.bridge || fakeBridge({ files: options.files || {} });
  const timers = manualTimers({ start: options.clock || 0 });
  const frames = manualFrames();
  const con = quietConsole();
  const localStorage = memoryLocalStorage();
  for (const [k, v] of Object.entries(options.legacy || {})) localStorage.setItem(k, v);
  const listeners = {};
  // the host's event bus of the bridge (window.__VORELIN__.event)
  const host = {
    handlers: new Map(),
    emitted: [],
    deliver(name, payload = null) {
      for (const fn of host.handlers.get(name) || []) fn({ event: name, windowLabel: 'main', payload });
    },
  };
  const events = {
    listen: async (name, fn) => {
      if (!host.handlers.has(name)) host.handlers.set(name, []);
      host.handlers.get(name).push(fn);
      return () => {};
    },
    emit: async (name, payload) => {
      bridge.mark(`emit ${name}`);
      host.emitted.push([name, payload]);
    },
  };
  const page = loadPage(options.scripts || SCRIPTS, {
    console: con,
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    setInterval: timers.setInterval,
    clearInterval: timers.clearInterval,
    requestAnimationFrame: frames.requestAnimationFrame,
    Path2D: RecordingPath,
    atob,
    btoa,
    Blob,
    localStorage,
    location: { pathname: '/index.html', protocol: 'vorelin:' },
    __vorelinInvoke: bridge.invoke,
    __VORELIN__: { core: { invoke: bridge.invoke }, event: events },
    addEventListener: (type, fn) => { (listeners[type] ||= []).push(fn); },
    ...(options.clock ? { Date: timers.Date } : {}),
    ...(options.globals || {}),
  });
  const main = recordingCanvas(1280, 800);
  const sel = recordingCanvas(1280, 800);
  const AppController = page.get('AppController');
  const app = new AppController(main.canvas, sel.canvas);
  let ui = null;
  if (options.ui !== false) {
    ui = recordingUI(page);
    ui.app = app;
    const emit = app.uiEvents.emit.bind(app.uiEvents);
    app.uiEvents.emit = (name, payload) => {
      ui.events.push([name, payload]);
      emit(name, payload);
    };
    app.setUI(ui);
    app.bindViewState(ui.viewState);
    app.resizeViewport(1280, 800);
  }
  if (options.before) options.before(app, page);
  const h = {
    page,
    app,
    ui,
    bridge,
    host,
    timers,
    frames,
    console: con,
    localStorage,
    window: page.context,
    get: page.get,
    advance: (ms) => timers.advance(ms),
    // Lets pending writes finish: the save chain and the settings writes.
    async idle() {
      for (let i = 0; i < 20; i++) {
        await settle();
        const busy = [app._saveRunning, app._settingsSaving].filter(Boolean);
        if (busy.length === 0) break;
        await Promise.all(busy);
      }
      await settle();
    },
    // What the start script does once the window is up: the start-up save after the first frame, run to its end.
    async shown() {
      app.saveAfterFirstFrame();
      frames.runFrame();
      await timers.advance(0);
      if (app._startupSave) await app._startupSave;
      await h.idle();
    },
    // A relaunch on the same files (the old page is simply dropped, as after a kill).
    restart: (more = {}) => startController({ ...options, ...more, bridge }),
    // The current document in main.json, parsed.
    mainDoc: () => JSON.parse(bridge.text('main.json')),
    walLines: () => (bridge.text('wal.jsonl') || '').split('\n').filter(Boolean).map((l) => JSON.parse(l)),
  };
  if (options.init !== false) {
    await app.init();
    await h.shown();
  }
  return h;
}

// Values of the page's realm as plain values of this one (Sets become sorted arrays).
export function plainOf(value) {
  return JSON.parse(JSON.stringify(value, (k, v) => (v && typeof v === 'object' && typeof v.has === 'function' && typeof v.add === 'function'
    ? Array.from(v).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)) : v)));
}

// A small graph document: three nodes in a row, two connections, with its own view.
export function smallDocument(extra = {}) {
  return {
    version: 3,
    nodes: [
      { id: 1, text: '甲', x: 0, y: 0, radius: 40, color: '#E53935' },
      { id: 2, text: '乙', x: 200, y: 0, radius: 40, color: '#43A047' },
      { id: 3, text: '丙', x: 400, y: 0, radius: 40, color: '#1E88E5' },
    ],
    connections: [{ id: 11, from: 1, to: 2, separator: false }, { id: 12, from: 2, to: 3, separator: false }],
    quickCaptureSlots: [null, null, null, null],
    offsetX: 100,
    offsetY: 50,
    scale: 0.5,
    ...extra,
  };
}

// Data-directory files of a first run: the active save and main.json hold the document.
export function seededFiles(doc = smallDocument(), name = '前言') {
  const text = JSON.stringify(doc);
  return {
    'main.json': text,
    [`saves/${name}.json`]: text,
    'manifest.json': JSON.stringify({ formatVersion: 1, activeSave: name }),
  };
}

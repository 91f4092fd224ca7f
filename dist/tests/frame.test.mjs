// The main window's frame on the page side, without a window: the close
// question and its answers, the pin toggle with its remembered geometry, and
// where title-bar presses go. The interface runs over small stand-in elements
// and a recording bridge; the controller is a recording stand-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { quietConsole, settle } from './fake-bridge.mjs';
import { UI_SCRIPTS, SCRIPTS } from './app-harness.mjs';

// An element with listeners, inline style, classes, attributes and a parent chain for closest().
class El {
  constructor(id, { tag = 'div', classes = [], attrs = {}, parent = null } = {}) {
    Object.assign(this, { id, tagName: tag.toUpperCase(), parent, style: { display: '' }, attrs: { ...attrs }, listeners: [] });
    const set = new Set(classes);
    this.classList = {
      contains: (c) => set.has(c), add: (c) => set.add(c), remove: (c) => set.delete(c),
      toggle: (c, on = !set.has(c)) => { if (on) set.add(c); else set.delete(c); return on; },
    };
    this.children = [];
    if (parent) parent.children.push(this);
  }
  getAttribute(n) { return n in this.attrs ? this.attrs[n] : null; }
  setAttribute(n, v) { this.attrs[n] = String(v); }
  addEventListener(type, fn, capture) { this.listeners.push({ type, fn, capture: Boolean(capture) }); }
  removeEventListener(type, fn, capture) {
    this.listeners = this.listeners.filter((l) => !(l.type === type && l.fn === fn && l.capture === Boolean(capture)));
  }
  matches(sel) {
    return sel.split(',').map((s) => s.trim()).some((s) => (s.startsWith('.') ? this.classList.contains(s.slice(1)) : this.tagName === s.toUpperCase()));
  }
  closest(sel) {
    for (let e = this; e; e = e.parent) if (e.matches(sel)) return e;
    return null;
  }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
  querySelectorAll(sel) {
    const out = [];
    const walk = (e) => { for (const c of e.children) { if (c.matches(sel)) out.push(c); walk(c); } };
    walk(this);
    return out;
  }
  // Dispatches on this element and its ancestors (bubbling), as the browser does.
  fire(type, props = {}) {
    const ev = { type, target: this, button: 0, detail: 1, defaultPrevented: false, stopped: false, ...props };
    ev.preventDefault = () => { ev.defaultPrevented = true; };
    ev.stopPropagation = () => { ev.stopped = true; };
    for (let e = this; e && !ev.stopped; e = e.parent) for (const l of e.listeners.filter((x) => x.type === type)) l.fn(ev);
    return ev;
  }
}

function page({ desktop = true, uiLayout = null, answers = {} } = {}) {
  const els = {};
  const add = (id, opts) => { const e = new El(id, opts); if (id) els[id] = e; return e; };
  const bar = add('title-bar');
  const brand = add(null, { classes: ['titlebar-brand'], parent: bar });
  add('titlebarVersion', { tag: 'span', parent: brand });
  const apps = add(null, { classes: ['titlebar-apps'], parent: bar });
  add('pinWindowToggle', { tag: 'button', parent: apps });
  add('drag', { classes: ['titlebar-drag'], parent: bar });
  const controls = add('winControls', { classes: ['win-controls'], parent: bar });
  for (const id of ['winMinimize', 'winMaximize', 'winClose']) add(id, { tag: 'button', parent: controls });
  const handles = add('window-resize-handles');
  for (const d of ['n', 's', 'w', 'e', 'nw', 'ne', 'sw', 'se']) add(`resize-${d}`, { classes: ['win-resize'], attrs: { 'data-direction': d }, parent: handles });
  const modal = add('closeConfirmModal', { classes: ['modal-overlay'] });
  modal.style.display = 'none';
  const box = add('closeConfirmBox', { parent: modal });
  for (const id of ['closeConfirmExit', 'closeConfirmToTray', 'closeConfirmCancel']) add(id, { tag: 'button', parent: box });
  const document = new El('document');
  document.getElementById = (id) => els[id] || null;

  const calls = [];
  const hostListeners = {};
  const window = { innerWidth: 1280 };
  if (desktop) {
    window.__VORELIN__ = {
      core: {},
      event: { listen: async (name, fn) => { hostListeners[name] = fn; return () => {}; } },
    };
    // answers[cmd]: a value, or a function of the arguments (throw to reject)
    window.__vorelinInvoke = async (cmd, args) => {
      calls.push([cmd, args]);
      const a = answers[cmd];
      return typeof a === 'function' ? a(args) : a ?? null;
    };
  }
  const con = quietConsole();
  const p = loadPage([...SCRIPTS, ...UI_SCRIPTS], { window, document, console: con });
  const controller = {
    uiLayout,
    layouts: [],
    resolved: [],
    resolveAnswer: null,
    setUiLayout(patch) { this.layouts.push(patch); this.uiLayout = { ...(this.uiLayout || {}), ...patch }; },
    async resolveCloseRequest(action) {
      this.resolved.push(action);
      if (this.resolveAnswer) throw this.resolveAnswer;
    },
  };
  const UIManager = p.get('UIManager');
  const ui = new UIManager(controller);
  ui._bindWindowControls();
  ui._bindPinWindowToggle();
  ui._bindDesktopCloseRequest();
  return { ui, els, document, calls, hostListeners, controller, con, PIN_WINDOW_SIZE: p.get('PIN_WINDOW_SIZE') };
}

// values made in the page's realm, compared as plain data
const plain = (v) => JSON.parse(JSON.stringify(v));
const escListeners = (doc) => doc.listeners.filter((l) => l.type === 'keydown' && l.capture).length;

test('the close question: opened by the back end once, every way of answering, only the first answer counts', async () => {
  const press = {
    tray: ({ els }) => els.closeConfirmToTray.fire('click'),
    exit: ({ els }) => els.closeConfirmExit.fire('click'),
    '✕': ({ els }) => els.closeConfirmCancel.fire('click'),
    Escape: ({ document }) => {
      const open = escListeners(document) > 0;
      const ev = document.fire('keydown', { key: 'Escape' });
      if (open) assert.ok(ev.defaultPrevented && ev.stopped, 'Escape never reaches the canvas shortcuts');
    },
    overlay: ({ els }) => { els.closeConfirmModal.fire('mousedown'); els.closeConfirmModal.fire('click'); },
  };
  // [what the user does, what the controller is asked, what the page tells the back end itself]
  const cases = [
    [['tray'], ['tray'], []],
    [['exit'], ['exit'], []],
    [['✕'], [], ['cancel']],
    [['Escape'], [], ['cancel']],
    [['overlay'], [], ['cancel']],
    [['tray', 'exit'], ['tray'], []],
    [['exit', 'Escape', 'tray'], ['exit'], []],
    [['Escape', 'exit'], [], ['cancel']],
  ];
  for (const [steps, asked, told] of cases) {
    const p = page();
    await settle();
    p.hostListeners['app:closeRequested']();
    p.hostListeners['app:closeRequested']();  // asked again while the question is open
    assert.equal(p.els.closeConfirmModal.style.display, 'flex');
    assert.equal(escListeners(p.document), 1);
    for (const s of steps) press[s](p);
    await settle();
    assert.deepEqual(p.controller.resolved, asked, steps.join(' then '));
    assert.deepEqual(p.calls.filter(([c]) => c === 'zq_resolve_close').map(([, a]) => a.action), told, steps.join(' then '));
    assert.equal(p.els.closeConfirmModal.style.display, 'none');
    assert.equal(escListeners(p.document), 0, 'the Escape listener goes with the modal');
  }

  // a press inside the box released over the overlay (text selection) closes nothing
  const p = page();
  await settle();
  p.hostListeners['app:closeRequested']();
  p.els.closeConfirmBox.fire('mousedown');
  p.els.closeConfirmModal.fire('click');
  await settle();
  assert.equal(p.els.closeConfirmModal.style.display, 'flex');
  assert.deepEqual([p.controller.resolved, p.calls], [[], []]);
  // an answer the controller could not carry out is logged, and the next close asks again
  p.controller.resolveAnswer = new Error('磁盘已满');
  p.els.closeConfirmExit.fire('click');
  await settle();
  assert.match(p.con.text(), /关窗裁决失败: 磁盘已满/);
  p.hostListeners['app:closeRequested']();
  assert.equal(p.els.closeConfirmModal.style.display, 'flex');
});

test('the pin toggle: the first pin keeps the position at the pin size; unpinning remembers the geometry for the next pin', async () => {
  let unpinned = { width: 540.5, height: 610, x: 12, y: 34 };
  const p = page({ answers: { zq_set_pin_mode: (a) => (a.pinned ? null : unpinned) } });
  const pins = () => plain(p.calls.filter(([c]) => c === 'zq_set_pin_mode').map(([, a]) => a));
  const btn = p.els.pinWindowToggle;
  assert.deepEqual(plain(p.PIN_WINDOW_SIZE), { width: 650, height: 720 });

  btn.fire('click');
  btn.fire('click');  // a second click while the first toggle is on its way
  await settle();
  assert.deepEqual(pins(), [{ pinned: true, width: 650, height: 720 }]);
  assert.ok(p.ui._pinWindowActive && btn.classList.contains('active'));

  await p.ui.togglePinWindow();
  assert.deepEqual(pins().at(-1), { pinned: false });
  assert.deepEqual(plain(p.controller.layouts), [{ pinWindow: unpinned }]);
  assert.ok(!p.ui._pinWindowActive && !btn.classList.contains('active'));

  await p.ui.togglePinWindow();
  assert.deepEqual(pins().at(-1), { pinned: true, width: 540.5, height: 610, x: 12, y: 34 });
  // an unpin whose measurement failed remembers nothing
  unpinned = { width: null, height: 610, x: 1, y: 2 };
  await p.ui.togglePinWindow();
  assert.equal(p.controller.layouts.length, 1);
  assert.equal(p.ui._pinWindowActive, false);
});

test('the remembered pin geometry: size only when finite, position only as a pair', () => {
  const cases = [
    [undefined, null],
    [{ width: 600 }, null],
    [{ width: 600, height: Infinity, x: 1, y: 2 }, null],
    [{ width: '600', height: 700 }, null],
    [{ width: 600, height: 700, x: 5 }, { width: 600, height: 700 }],
    [{ width: 600, height: 700, x: 5, y: null }, { width: 600, height: 700 }],
    [{ width: 600, height: 700, x: -1500, y: 0 }, { width: 600, height: 700, x: -1500, y: 0 }],
  ];
  for (const [pinWindow, expected] of cases) {
    const p = page({ uiLayout: { rightSidebarOpen: true, pinWindow } });
    assert.deepEqual(plain(p.ui._getSavedPinGeometry()), expected, JSON.stringify(pinWindow));
  }
  assert.equal(page({ uiLayout: null }).ui._getSavedPinGeometry(), null);
});

test('a pin toggle the back end refuses shows the notice and changes nothing', async () => {
  const p = page({ answers: { zq_set_pin_mode: () => { throw '窗口置顶失败: no window'; } } });
  await p.ui.togglePinWindow();
  assert.deepEqual(plain(p.ui.notices), ['窗口置顶仅桌面版支持']);
  assert.equal(p.ui._pinWindowActive, false);
  assert.equal(p.els.pinWindowToggle.classList.contains('active'), false);
  assert.deepEqual(p.controller.layouts, []);
});

test('title-bar presses: a first press drags, a second maximises, buttons and the brand do neither; handles resize', async () => {
  let maximized = false;
  const p = page({ answers: { zq_window_toggle_maximize: () => (maximized = !maximized) } });
  const { els } = p;
  const sent = () => p.calls.splice(0).map(([c, a]) => (a && a.direction ? `${c}:${a.direction}` : c));
  els.drag.fire('mousedown');
  els.drag.fire('mousedown', { detail: 2 });
  await settle();
  assert.deepEqual(sent(), ['zq_window_start_dragging', 'zq_window_toggle_maximize']);
  assert.ok(els['title-bar'].classList.contains('maximized'));
  els.titlebarVersion.fire('mousedown');
  els.titlebarVersion.fire('mousedown', { detail: 2 });
  els.winClose.fire('mousedown');
  els.drag.fire('mousedown', { button: 2 });
  await settle();
  assert.deepEqual(sent(), []);
  els.winMaximize.fire('click');
  els.winMinimize.fire('click');
  els.winClose.fire('click');
  await settle();
  assert.deepEqual(sent(), ['zq_window_toggle_maximize', 'zq_window_minimize', 'zq_window_close']);
  assert.ok(!els['title-bar'].classList.contains('maximized'));
  for (const d of ['n', 's', 'w', 'e', 'nw', 'ne', 'sw', 'se']) {
    const ev = els[`resize-${d}`].fire('mousedown');
    assert.ok(ev.defaultPrevented && ev.stopped);
    els[`resize-${d}`].fire('mousedown', { button: 1 });
  }
  await settle();
  assert.deepEqual(sent(), ['n', 's', 'w', 'e', 'nw', 'ne', 'sw', 'se'].map((d) => `zq_window_start_resizing:${d}`));
});

test('in a plain browser the window buttons and handles are hidden and nothing is bound', async () => {
  const p = page({ desktop: false });
  assert.equal(p.els.winControls.style.display, 'none');
  assert.equal(p.els['window-resize-handles'].style.display, 'none');
  const bound = Object.values(p.els).filter((e) => e.listeners.length).map((e) => e.id);
  assert.deepEqual(bound.sort(), ['closeConfirmCancel', 'closeConfirmExit', 'closeConfirmModal', 'closeConfirmToTray']);
});

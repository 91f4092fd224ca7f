// The capture overlay and screenshot toast pages under node, over their real HTML (fake-dom), a recording bridge
// and manual timers: when the overlay shows itself, its hint, the selection and its size tip, what ends it, and the
// crop it relays; the toast's two forms, its countdown with the pause under the pointer, and where its clicks go.
// The real drawing, the frame and the files are checked end to end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { pageDom } from './fake-dom.mjs';
import { manualTimers } from './app-harness.mjs';
import { quietConsole, settle } from './fake-bridge.mjs';

// Loads `script` over `page`; `answer(cmd, args)` answers each command (a value, a promise, or a throw).
function open(page, script, { answer = () => null, layout, extra = {} } = {}) {
  const dom = pageDom(page, { layout });
  const timers = manualTimers({ start: 1_700_000_000_000 });
  const calls = [];
  const emitted = [];
  const handlers = new Map();
  dom.window.__VORELIN__ = {
    core: {
      invoke: (cmd, args) => {
        calls.push([cmd, JSON.parse(JSON.stringify(args))]);
        return Promise.resolve().then(() => answer(cmd, args));
      },
    },
    event: {
      listen: async (name, fn) => { handlers.set(name, fn); return () => {}; },
      emit: async (name, payload) => { emitted.push([name, payload]); },
    },
  };
  Object.assign(dom.window, { setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout, innerWidth: 1920, innerHeight: 1080 }, extra);
  loadPage(['zq-invoke.js', 'user-text.js', script], {
    window: dom.window, document: dom.document, Date: timers.Date,
    setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout, console: quietConsole(),
  });
  return {
    dom, timers, calls, emitted, $: dom.byId,
    deliver: (name, payload) => handlers.get(name)({ event: name, payload }),
    names: () => calls.map(([c]) => c),
    commands: (name) => calls.filter(([c]) => c === name).map(([, a]) => a),
  };
}

// ------------------------------------------------------------------ overlay

const plain = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

const FRAME = { w: 1920, h: 1080 };

// The overlay over a 1920 x 1080 frame shown at `shown` CSS pixels. The frame "loads" when the test says so; a
// crop draws it into a canvas that records the call (and what it drew from) and answers a data URL, or throws as a
// canvas made unreadable would (`cropFails`).
function overlay({ purpose = 'shot', shown = { w: 1920, h: 1080 }, answer = {}, cropFails = false, extra = {} } = {}) {
  const drawn = [];
  const sources = [];
  const layout = { rect: (el) => (el.id === 'freeze' ? { width: shown.w, height: shown.h } : {}) };
  const o = open('ocr-overlay.html', 'ocr-overlay.js', {
    layout, extra,
    answer: (cmd, args) => {
      if (cmd in answer) return answer[cmd](args);
      if (cmd === 'zq_get_overlay_purpose') return purpose;
      return null;
    },
  });
  const realCreate = o.dom.document.createElement.bind(o.dom.document);
  o.dom.document.createElement = (tag) => {
    if (tag !== 'canvas') return realCreate(tag);
    const canvas = { width: 0, height: 0 };
    canvas.getContext = () => ({
      drawImage: (...a) => { sources.push(a[0]); drawn.push(['draw', a.slice(1), canvas.width, canvas.height]); },
    });
    canvas.toDataURL = (type) => {
      if (cropFails) throw new Error('SecurityError: the canvas has been tainted');
      return `data:${type};base64,UE5HLWJ5dGVz`;
    };
    return canvas;
  };
  const freeze = o.$('freeze');
  o.load = async () => {
    Object.assign(freeze, { complete: true, naturalWidth: FRAME.w, naturalHeight: FRAME.h, decode: () => Promise.resolve() });
    freeze.onload();
    await settle();
  };
  o.drawn = drawn;
  o.sources = sources;
  o.freeze = freeze;
  o.mouse = (type, x, y, button = 0) => o.dom.window.fire(type, { clientX: x, clientY: y, button, preventDefault() {} });
  o.drag = async (x0, y0, x1, y1) => {
    o.mouse('mousedown', x0, y0);
    o.mouse('mousemove', (x0 + x1) / 2, (y0 + y1) / 2);
    o.mouse('mousemove', x1, y1);
    o.mouse('mouseup', x1, y1);
    await settle();
  };
  o.visible = (id) => o.$(id).style.display !== 'none';
  return o;
}

test('overlay helpers: the hint by purpose, the spanned rectangle, the size tip beside or above the hole, the crop', () => {
  const page = loadPage(['ocr-overlay.js']).get('CaptureOverlay');
  // the page's objects belong to another realm: compare them as plain data
  const O = Object.fromEntries(Object.entries(page).map(([k, v]) => [k, typeof v === 'function' ? (...a) => plain(v(...a)) : v]));
  assert.equal(O.hintFor('shot'), '拖动框选截图区域 · Esc / 右键取消');
  for (const p of ['ocr', 'translate', '', undefined]) assert.equal(O.hintFor(p), '拖动框选要识别的区域 · Esc / 右键取消');
  assert.deepEqual(O.spanRect({ x: 300, y: 50 }, { x: 100, y: 250 }), { x: 100, y: 50, w: 200, h: 200 });
  const tips = [
    // rect, tip size, window → corner
    [{ x: 100, y: 100, w: 200, h: 100 }, [80, 22], { left: 306, top: 206 }],
    [{ x: 1800, y: 100, w: 100, h: 100 }, [80, 22], { left: 1814, top: 206 }],  // right edge: inside the hole's right
    [{ x: 100, y: 1000, w: 100, h: 70 }, [80, 22], { left: 206, top: 972 }],    // bottom edge: above the hole
    [{ x: 0, y: 0, w: 30, h: 1075 }, [80, 22], { left: 36, top: 0 }],           // never past the top
    [{ x: 1900, y: 1060, w: 20, h: 20 }, [0, 0], { left: 1850, top: 1034 }],     // not laid out yet: 64 x 20
  ];
  for (const [rect, [w, h], want] of tips) assert.deepEqual(O.tipPosition(rect, w, h, 1920, 1080), want, JSON.stringify(rect));
  assert.equal(O.sizeText({ w: 199.6, h: 50.4 }), '200 × 50');
  // each axis scaled by natural / displayed on its own, every value rounded after scaling
  assert.deepEqual(O.cropRect({ x: 10, y: 20, w: 100, h: 50 }, { w: 2880, h: 1620 }, { w: 1920, h: 1080 }), { sx: 15, sy: 30, sw: 150, sh: 75 });
  assert.deepEqual(O.cropRect({ x: 10.3, y: 5, w: 200, h: 100 }, { w: 1920, h: 1080 }, { w: 960, h: 540 }), { sx: 21, sy: 10, sw: 400, sh: 200 });
  assert.deepEqual(O.cropRect({ x: 0, y: 0, w: 100, h: 100 }, { w: 1920, h: 1080 }, { w: 1920, h: 2160 }), { sx: 0, sy: 0, sw: 100, sh: 50 });
  assert.equal(O.cropRect({ x: 0, y: 0, w: 0.4, h: 100 }, { w: 1920, h: 1080 }, { w: 1920, h: 1080 }), null);
  assert.equal(O.dataUrlBase64('data:image/png;base64,AAA,B'), 'AAA,B');
});

test('overlay shows itself only once the frame loaded and the hint is set, with a fresh frame address each time', async () => {
  const o = overlay({ purpose: 'ocr' });
  await settle();
  assert.equal(o.$('hint').textContent, '拖动框选要识别的区域 · Esc / 右键取消');
  const first = o.freeze.src;
  assert.match(first, /^zqfreeze:\/\/localhost\/frame\?t=\d+-1$/);
  assert.deepEqual(o.names(), ['zq_get_overlay_purpose'], 'not shown before the frame loaded');
  await o.load();
  assert.deepEqual(o.names(), ['zq_get_overlay_purpose', 'zq_show_overlay']);
  await o.timers.advance(1000);
  assert.equal(o.commands('zq_show_overlay').length, 1, 'the guard does not show it twice');
  assert.ok(o.visible('mask') && !o.visible('hole') && !o.visible('sizeTip'));

  // reused for a screenshot: the old frame is removed at once and the new address differs
  o.deliver('ocrOverlay:refresh', null);
  assert.notEqual(o.freeze.src, first);
  await settle();
  assert.equal(o.commands('zq_show_overlay').length, 1);
  // a frame that never loads: the 600 ms guard shows the window
  await o.timers.advance(599);
  assert.equal(o.commands('zq_show_overlay').length, 1);
  await o.timers.advance(1);
  assert.equal(o.commands('zq_show_overlay').length, 2);
});

test('overlay: a late load of an older frame shows nothing; a failing purpose call leaves the default hint', async () => {
  const o = overlay({ answer: { zq_get_overlay_purpose: () => { throw new Error('no bridge'); } } });
  await settle();
  assert.equal(o.$('hint').textContent, '拖动框选要识别的区域 · Esc / 右键取消');
  const stale = o.freeze.onload;
  o.deliver('ocrOverlay:refresh', null);
  Object.assign(o.freeze, { complete: true, naturalWidth: 1920, naturalHeight: 1080 });
  stale();
  await settle();
  assert.equal(o.commands('zq_show_overlay').length, 0);
});

test('overlay: dragging shows the hole and the size tip; releasing crops the frozen frame and relays it, then closes', async () => {
  const o = overlay({ shown: { w: 960, h: 540 } });  // a scale of 2: the frame holds twice the CSS pixels
  await settle();
  await o.load();
  o.mouse('mousedown', 300, 200);
  o.mouse('mousemove', 100, 150);
  assert.ok(o.visible('hole') && !o.visible('mask'));
  assert.deepEqual(['left', 'top', 'width', 'height'].map((k) => o.$('hole').style[k]), ['100px', '150px', '200px', '50px']);
  assert.equal(o.$('sizeTip').textContent, '200 × 50');
  assert.deepEqual([o.$('sizeTip').style.left, o.$('sizeTip').style.top], ['306px', '206px']);
  o.mouse('mouseup', 100, 150);
  await settle();
  assert.ok(!o.visible('hole') && !o.visible('sizeTip'));
  assert.equal(o.freeze.getAttribute('src'), null, 'the frame leaves with the window');
  assert.deepEqual(o.drawn, [['draw', [200, 300, 400, 100, 0, 0, 400, 100], 400, 100]]);
  assert.ok(o.sources[0] === o.freeze && o.freeze.crossOrigin === 'anonymous', 'cut from the frame on the screen, read with CORS');
  assert.deepEqual(o.names().slice(-2), ['zq_relay_ocr_region', 'zq_close_overlay']);
  assert.deepEqual(o.commands('zq_relay_ocr_region'), [{ base64: 'UE5HLWJ5dGVz' }]);
  // after a commit nothing more is taken until the next opening
  await o.drag(10, 10, 400, 400);
  o.dom.window.fire('keydown', { key: 'Escape' });
  o.dom.window.fire('blur', {});
  await settle();
  assert.equal(o.commands('zq_relay_ocr_region').length, 1);
  assert.equal(o.commands('zq_close_overlay').length, 1);
  o.deliver('ocrOverlay:refresh', null);
  await settle();
  await o.load();
  await o.drag(10, 10, 400, 400);
  assert.equal(o.commands('zq_relay_ocr_region').length, 2);
});

test('overlay: a drag made before the frame arrived is kept and cropped from it; a newer opening drops it', async () => {
  const o = overlay();
  await settle();
  await o.drag(100, 100, 300, 200);
  assert.ok(o.visible('hole'), 'the hole stays while the frame loads');
  assert.deepEqual(o.names(), ['zq_get_overlay_purpose']);
  await o.drag(10, 10, 50, 50);  // taken once: a second drag changes nothing
  await o.load();
  assert.deepEqual(o.names().slice(-3), ['zq_show_overlay', 'zq_relay_ocr_region', 'zq_close_overlay']);
  assert.deepEqual(o.drawn.at(-1), ['draw', [100, 100, 200, 100, 0, 0, 200, 100], 200, 100]);

  // the next opening's refresh comes before that opening's frame: the older drag is not relayed
  o.deliver('ocrOverlay:refresh', null);
  await settle();
  await o.drag(100, 100, 300, 200);
  o.deliver('ocrOverlay:refresh', null);
  await settle();
  await o.load();
  assert.equal(o.commands('zq_relay_ocr_region').length, 1);
  assert.equal(o.commands('zq_close_overlay').length, 1);

  // shown by the back end at once and closed before its frame was painted: the frame's arrival shows nothing
  o.deliver('ocrOverlay:refresh', null);
  await settle();
  const shows = o.commands('zq_show_overlay').length;
  const arrived = o.freeze.onload;
  Object.assign(o.freeze, { complete: true, naturalWidth: FRAME.w, naturalHeight: FRAME.h, decode: () => settle() });
  arrived();  // the frame loaded; its decoding ends after the close
  o.mouse('mousedown', 50, 50, 2);
  await settle();
  await o.timers.advance(1000);
  assert.equal(o.commands('zq_show_overlay').length, shows);
  assert.equal(o.commands('zq_close_overlay').length, 2);

  // shown at once, it has the focus before its frame: an Escape whose key-down the view missed still closes it
  o.deliver('ocrOverlay:refresh', null);
  await settle();
  o.dom.window.fire('keyup', { key: 'Escape' });
  assert.equal(o.commands('zq_close_overlay').length, 2, 'not on the screen yet: a stray release');
  o.dom.window.fire('focus', {});
  o.dom.window.fire('keyup', { key: 'Escape' });
  await settle();
  assert.equal(o.commands('zq_close_overlay').length, 3);
});

test('overlay built ahead of use (?standby) waits for an opening: it loads no frame and takes no input until refreshed', async () => {
  const o = overlay({ extra: { location: { search: '?standby' } } });
  await settle();
  assert.equal(o.freeze.getAttribute('src'), null);
  assert.deepEqual(o.emitted, [], 'ready once drawn, or after a second without drawing');
  await o.timers.advance(1000);
  await settle();
  assert.deepEqual(o.emitted, [['ocrOverlay:pageReady', null]]);
  await o.timers.advance(2000);
  await o.drag(10, 10, 200, 200);
  assert.deepEqual(o.names(), [], 'never shown, nothing relayed');
  o.deliver('ocrOverlay:refresh', null);
  await settle();
  await o.load();
  await o.drag(10, 10, 200, 200);
  assert.deepEqual(o.names(), ['zq_get_overlay_purpose', 'zq_show_overlay', 'zq_relay_ocr_region', 'zq_close_overlay']);
});

test('overlay: a 3 x 50 drag or an unloaded frame keeps it open; Escape (down or up), the right button and losing the focus close it', async () => {
  const o = overlay();
  await settle();
  await o.drag(100, 100, 103, 150);  // before the frame loaded
  await o.load();
  await o.drag(100, 100, 103, 150);
  await o.drag(100, 100, 150, 102);
  assert.ok(o.visible('mask') && !o.visible('hole'));
  assert.deepEqual(o.names(), ['zq_get_overlay_purpose', 'zq_show_overlay'], 'no relay, no close');

  for (const end of [
    () => o.dom.window.fire('keydown', { key: 'Escape' }),
    () => o.dom.window.fire('keyup', { key: 'Escape' }),  // a press whose key-down the view missed
    () => o.mouse('mousedown', 50, 50, 2),
    () => o.dom.window.fire('blur', {}),
  ]) {
    o.deliver('ocrOverlay:refresh', null);
    await settle();
    await o.load();
    const closes = o.commands('zq_close_overlay').length;
    end();
    await settle();
    assert.equal(o.commands('zq_close_overlay').length, closes + 1);
  }
  assert.equal(o.commands('zq_relay_ocr_region').length, 0);
  const menu = { preventDefault() { menu.prevented = true; } };
  o.dom.window.listeners.filter((l) => l.type === 'contextmenu').forEach((l) => l.fn(menu));
  assert.ok(menu.prevented, 'no context menu');
});

test('overlay: a blur before the window was shown does not close it; a failed crop or relay still closes it', async () => {
  const o = overlay({ cropFails: true });
  await settle();
  o.dom.window.fire('blur', {});
  await settle();
  assert.equal(o.commands('zq_close_overlay').length, 0);
  await o.load();
  await o.drag(10, 10, 200, 200);
  assert.deepEqual(o.names().slice(-1), ['zq_close_overlay']);
  assert.equal(o.commands('zq_relay_ocr_region').length, 0);

  const r = overlay({ answer: { zq_relay_ocr_region: () => { throw new Error('emit failed: gone'); } } });
  await settle();
  await r.load();
  await r.drag(10, 10, 200, 200);
  assert.deepEqual(r.names().slice(-2), ['zq_relay_ocr_region', 'zq_close_overlay']);
});

// ------------------------------------------------------------------ toast

const OK = { ok: true, path: '/home/u/Pictures/Vorelin_images/shots/shot_20250203_090507_042.png', thumbBase64: '', error: '', ts: '20250203_090507_042' };
const FAILED = { ok: false, path: '', thumbBase64: '', error: '创建目录 /x/shots 失败: File exists (os error 17)', ts: '20250203_090507_050' };

function toast(payload, { answer = {} } = {}) {
  const t = open('shot-toast.html', 'shot-toast.js', {
    answer: (cmd, args) => {
      if (cmd in answer) return answer[cmd](args);
      if (cmd === 'zq_get_shot_toast_payload') return typeof payload === 'string' ? payload : JSON.stringify(payload);
      if (cmd === 'zq_read_image') return 'VEhVTUI=';
      return null;
    },
  });
  t.card = t.$('card');
  Object.assign(t.card, { offsetLeft: 8, offsetTop: 8, offsetWidth: 300, offsetHeight: 210 });
  t.cls = () => t.card.className.split(' ').filter(Boolean).sort().join(' ');
  return t;
}

test('toast: a saved shot shows its thumbnail and "点击记录进画布", shows the window once painted, and leaves after 8 s', async () => {
  const t = toast(OK);
  await settle();
  assert.deepEqual(t.commands('zq_read_image'), [{ path: OK.path }]);
  assert.equal(t.$('thumb').src, 'data:image/png;base64,VEhVTUI=');
  assert.equal(t.$('title').style.display, 'none');
  assert.equal(t.$('sub').textContent, '点击记录进画布');
  assert.equal(t.cls(), 'is-in');
  assert.equal(t.commands('zq_show_shot_toast').length, 0, 'shown only after two frames');
  await t.timers.advance(100);
  assert.equal(t.commands('zq_show_shot_toast').length, 1);
  await t.timers.advance(1900);
  assert.ok(Math.abs(parseFloat(t.$('bar').style.width) - 75) < 0.5, t.$('bar').style.width);
  await t.timers.advance(6100);
  assert.equal(t.cls(), 'is-out');
  assert.equal(t.commands('zq_close_shot_toast').length, 0, 'the slide-out first');
  await t.timers.advance(150);
  assert.equal(t.commands('zq_close_shot_toast').length, 1, 'a toast that runs out hides its window');
  assert.equal(t.commands('zq_shot_toast_record').length, 0);
});

test('toast: the countdown pauses under the pointer and resumes where it stopped', async () => {
  const t = toast(OK);
  await settle();
  await t.timers.advance(2000);
  t.$('thumb').fire('mousemove', { clientX: 150, clientY: 100 });
  await t.timers.advance(20000);
  assert.equal(t.cls(), 'is-in');
  assert.equal(t.$('bar').style.width, '75.00%');
  t.$('thumb').fire('mouseout', { clientX: 150, clientY: 100, relatedTarget: t.$('sub') });
  await t.timers.advance(1000);
  assert.equal(t.$('bar').style.width, '75.00%', 'still over the card');
  t.$('sub').fire('mouseout', { clientX: -1, clientY: 100, relatedTarget: null });  // out of the window
  await t.timers.advance(5900);
  assert.equal(t.cls(), 'is-in');
  await t.timers.advance(300);
  assert.equal(t.cls(), 'is-out');
});

test('toast: a pointer resting where the card slides in holds it from the start; the margin around the card does not', async () => {
  // the window appears under a still pointer: its only event names the body, the card being still off to the right
  const t = toast(FAILED);
  t.dom.document.body.fire('mouseover', { clientX: 300, clientY: 212 });
  await settle();
  assert.equal(t.cls(), 'is-error is-in');
  await t.timers.advance(30000);
  assert.equal(t.cls(), 'is-error is-in', 'paused while the pointer rests there');
  assert.equal(t.$('bar').style.width, '100.00%');
  t.dom.document.body.fire('mousemove', { clientX: 312, clientY: 212 });  // onto the shadow beside the card
  await t.timers.advance(3900);
  assert.equal(t.cls(), 'is-error is-in');
  await t.timers.advance(200);
  assert.equal(t.cls(), 'is-error is-out');

  // a new payload while the pointer stays on the card: the restarted countdown waits too
  const again = toast(OK);
  await settle();
  again.$('sub').fire('mousemove', { clientX: 20, clientY: 200 });
  again.deliver('shotToast:payload', { ...OK, path: '/p/shots/b.png', ts: '20250203_090515_000' });
  await again.timers.advance(20000);
  assert.equal(again.cls(), 'is-in');
  assert.equal(again.$('bar').style.width, '100.00%');
});

test('toast: a click on the card hands the file to quick capture; a refused hand-off hides it; "×" only hides it', async () => {
  const t = toast(OK);
  await settle();
  t.$('sub').fire('click');
  t.$('sub').fire('click');  // once per showing
  await t.timers.advance(150);
  assert.deepEqual(t.commands('zq_shot_toast_record'), [{ path: OK.path }]);
  assert.equal(t.commands('zq_close_shot_toast').length, 0);

  const refused = toast(OK, { answer: { zq_shot_toast_record: () => { throw new Error('截图文件不存在'); } } });
  await settle();
  refused.card.fire('click');
  await refused.timers.advance(150);
  assert.equal(refused.commands('zq_close_shot_toast').length, 1);

  const x = toast(OK);
  await settle();
  x.$('close').fire('click');
  await x.timers.advance(150);
  assert.equal(x.commands('zq_close_shot_toast').length, 1);
  assert.equal(x.commands('zq_shot_toast_record').length, 0);
});

test('toast: a failed save shows "截图失败" with its reason as text for 4 s, and the card ignores clicks', async () => {
  const t = toast({ ...FAILED, error: '<b>坏</b>' });
  await settle();
  assert.equal(t.cls(), 'is-error is-in');
  assert.equal(t.$('title').textContent, '截图失败');
  assert.equal(t.$('sub').textContent, '<b>坏</b>');
  assert.equal(t.$('sub').children.length, 0);
  assert.equal(t.$('thumb').style.display, 'none');
  assert.equal(t.commands('zq_read_image').length, 0);
  t.card.fire('click');
  await t.timers.advance(3900);
  assert.equal(t.commands('zq_shot_toast_record').length, 0);
  assert.equal(t.cls(), 'is-error is-in');
  await t.timers.advance(400);
  assert.equal(t.commands('zq_close_shot_toast').length, 1);

  const blank = toast({ ...FAILED, error: '' });
  await settle();
  assert.equal(blank.$('sub').textContent, '未知错误');
  // the system's English words only in parentheses after the back end's sentence
  const system = toast(FAILED);
  await settle();
  assert.equal(system.$('sub').textContent, '创建目录 /x/shots 失败（File exists (os error 17)）');
});

test('toast: a new payload while shown re-renders and restarts the countdown; nothing renders from an empty or bad slot', async () => {
  const t = toast(OK);
  await settle();
  await t.timers.advance(7000);
  t.deliver('shotToast:payload', { ...OK, path: '/p/shots/b.png', ts: '20250203_090515_000' });
  await t.timers.advance(7000);
  assert.equal(t.cls(), 'is-in', 'the 8 s start again');
  assert.equal(t.commands('zq_read_image').at(-1).path, '/p/shots/b.png');
  await t.timers.advance(1200);
  assert.equal(t.cls(), 'is-out');

  for (const text of ['', 'not json', '{"ts":""}']) {
    const none = toast(text);
    await settle();
    await none.timers.advance(2000);
    assert.equal(none.commands('zq_show_shot_toast').length, 0, text);
    assert.equal(none.cls(), '', text);
  }
});

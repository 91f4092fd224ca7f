// The real-time pages' own scripts under node, over their real HTML (tests/fake-dom.mjs), a recording bridge and
// manual timers: the overlay's slot, what a paint rebuilds, backdrops, shrinking and chips, the follow question and
// presses; the floating button's ring and face; the records window's groups, paging, search, two-step buttons,
// figures and failures. Measuring is the fake layout's: the real drawing is checked end to end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { pageDom } from './fake-dom.mjs';
import { manualTimers } from './app-harness.mjs';
import { quietConsole, settle } from './fake-bridge.mjs';

// Loads `script` over `page`. `answer(cmd, args)` answers each command (a value, a promise, or a throw).
function open(page, script, { bridge = true, answer = () => null, search = '', layout, dpr = 1, clipboard } = {}) {
  const dom = pageDom(page, { layout, search, devicePixelRatio: dpr });
  const timers = manualTimers();
  const calls = [];
  const handlers = new Map();
  const frames = [];
  if (bridge) {
    dom.window.__VORELIN__ = {
      core: {
        invoke: (cmd, args) => {
          calls.push([cmd, JSON.parse(JSON.stringify(args))]);
          return Promise.resolve().then(() => answer(cmd, args));
        },
      },
      event: { listen: async (name, fn) => { handlers.set(name, fn); return () => {}; } },
    };
  }
  loadPage(['zq-invoke.js', 'user-text.js', 'realtime-shape.js', script], {
    window: dom.window, document: dom.document, location: dom.window.location,
    navigator: { clipboard }, requestAnimationFrame: (fn) => frames.push(fn), URLSearchParams,
    setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout, console: quietConsole(),
  });
  return {
    dom, timers, calls, handlers,
    $: dom.byId,
    deliver: (name, payload) => handlers.get(name)({ event: name, payload }),
    runFrames: () => { for (const f of frames.splice(0)) f(); },
    commands: (name) => calls.filter(([c]) => c === name).map(([, a]) => a),
  };
}

// ------------------------------------------------------------------ overlay

const unit = (text, extra = {}) => ({ x: 10, y: 20, w: 200, h: 40, text, fg: '#fff', bg: '#123456', font_px: 18, ...extra });
const actionsOf = (p) => p.commands('rt_overlay_action').map((a) => a.payload);

test('overlay: the slot comes from the page address, the badge shows it plus one', async () => {
  for (const [search, slot] of [['?slot=3', 3], ['?slot=-1', 0], ['?slot=1.5', 0], ['', 0], ['?slot=abc', 0]]) {
    const p = open('realtime-overlay.html', 'realtime-overlay.js', { search });
    await settle();
    assert.equal(p.$('rtFrameNum').textContent, String(slot + 1), search);
    assert.deepEqual(actionsOf(p), [{ slot, action: 'overlay-ready' }], search);
  }
});

test('overlay: a paint rebuilds only when what it draws changes', async () => {
  const p = open('realtime-overlay.html', 'realtime-overlay.js', { search: '?slot=1' });
  const stage = p.$('stage');
  const drawn = () => [...stage.children];
  const a = unit('第一句');
  const b = unit('second', { x: 300 });
  p.deliver('rt:paint', { units: [a, b], style: null, bg: null });
  const first = drawn();
  assert.deepEqual(first.map((e) => [e.className, e.textContent, e.style.left, e.style.fontSize, e.style.background]),
    [['rt-unit', '第一句', '10px', '18px', '#123456'], ['rt-unit', 'second', '300px', '18px', '#123456']]);

  const cases = [
    ['the same paint', [a, b], null, false],
    ['only a colour and a font size', [{ ...a, bg: '#ff0000' }, { ...b, font_px: 40 }], null, false],
    ['a position moved by less than half a pixel', [{ ...a, x: 10.3 }, b], null, false],
    ['a new text of the same length', [{ ...a, text: '第二句' }, b], null, true],
    ['a text colour', [{ ...a, text: '第二句', fg: '#000' }, b], null, true],
    ['another style', [{ ...a, text: '第二句', fg: '#000' }, b], 'chip', true],
    ['a unit fewer', [b], 'chip', true],
  ];
  let before = drawn();
  for (const [what, units, style, rebuilt] of cases) {
    p.deliver('rt:paint', { units, style, bg: null });
    const now = drawn();
    assert.equal(now.some((e, i) => e !== before[i]) || now.length !== before.length, rebuilt, what);
    before = now;
  }
  assert.equal(stage.classList.contains('chip'), true);
});

test('overlay: the backdrop stays when a paint leaves it out and goes with an explicit null', () => {
  const p = open('realtime-overlay.html', 'realtime-overlay.js', { dpr: 2 });
  const a = unit('译文', { x: 40, y: 60 });
  const bg = { url: 'data:image/png;base64,AAAA")', x: 20, y: 20, w: 800, h: 400 };
  const first = () => p.$('stage').children[0];
  p.deliver('rt:paint', { units: [a], style: null, bg });
  let s = first().style;
  assert.equal(s.backgroundImage, 'linear-gradient(rgba(0,0,0,0.45), rgba(0,0,0,0.45)), url("data:image/png;base64,AAAA\\22 )")');
  assert.equal(s.backgroundSize, '100% 100%, 400px 200px');
  assert.equal(s.backgroundPosition, '0 0, -10px -20px');
  assert.equal(s.backgroundColor, 'transparent');
  assert.equal(s.left, '20px');  // physical pixels halved

  p.deliver('rt:paint', { units: [] });  // as the clear sends it: no bg key
  assert.equal(p.$('stage').children.length, 0);
  p.deliver('rt:paint', { units: [a] });
  assert.match(first().style.backgroundImage, /url\("data:image/);
  p.deliver('rt:paint', { units: [], bg: null });
  p.deliver('rt:paint', { units: [a] });
  assert.equal(first().style.backgroundImage, undefined);
  assert.equal(first().style.background, '#123456');
  for (const none of [{ url: '' }, { x: 1 }, 'data:x', 5]) {
    p.deliver('rt:paint', { units: [a, unit('b')], bg: none });
    assert.equal(first().style.backgroundImage, undefined, JSON.stringify(none));
  }
});

test('overlay: a box too long shrinks to fit, else becomes a chip at its corner; notices stay boxes', () => {
  // Texts fit at `fitsAt` px and below; chips measure 120 x 30.
  const fitsAt = { fits: 14, never: 0, notice: 0, small: 0 };
  const size = (el) => parseFloat(el.style.fontSize);
  const over = (el) => el.className.startsWith('rt-unit') && size(el) > fitsAt[el.textContent];
  const p = open('realtime-overlay.html', 'realtime-overlay.js', {
    layout: {
      client: () => ({ width: 100, height: 100 }),
      scroll: (el) => (over(el) ? { width: 100, height: 150 } : { width: 100, height: 100 }),
      rect: (el) => (el.className === 'rt-chip' ? { width: 120, height: 30 } : {}),
    },
  });
  const boxOf = { x: 100, y: 50, w: 200, h: 60 };
  p.deliver('rt:paint', { units: [
    unit('fits', { ...boxOf, font_px: 30 }),
    unit('never', { ...boxOf, font_px: 30 }),
    unit('notice', { ...boxOf, font_px: 30, align: 'center' }),
    unit('small', { ...boxOf, font_px: 9 }),
    unit(''),
  ], style: 'overlay', bg: null });
  const got = [...p.$('stage').children].map((e) => [e.textContent, e.className, e.style.fontSize, e.style.left, e.style.top]);
  assert.deepEqual(got, [
    ['fits', 'rt-unit', '14px', '100px', '50px'],
    ['never', 'rt-chip', '12px', '180px', '80px'],  // right and bottom on the box's: 300 - 120, 110 - 30
    ['notice', 'rt-unit center', '11px', '100px', '50px'],
    ['small', 'rt-chip', '12px', '180px', '80px'],  // overflowing at a start below 11 px too
  ]);
});

test('overlay: boxes shrinking together each get the largest whole size that fits, however far off the first guess', () => {
  // Text "f<n>" fits at n px and below; an overflowing box reports it overflows by `ratio` at any size.
  for (const ratio of [1.05, 1.5, 4, 40]) {
    const fitsAt = (el) => Number(el.textContent.slice(1));
    const p = open('realtime-overlay.html', 'realtime-overlay.js', {
      layout: {
        client: () => ({ width: 100, height: 100 }),
        scroll: (el) => (parseFloat(el.style.fontSize) > fitsAt(el) ? { width: 100, height: 100 * ratio } : { width: 100, height: 100 }),
      },
    });
    const sizes = [11, 12, 13, 20, 27, 38, 39, 40];
    p.deliver('rt:paint', { units: sizes.map((n, i) => unit('f' + n, { x: i, font_px: 40 })), style: 'overlay', bg: null });
    assert.deepEqual([...p.$('stage').children].map((e) => e.style.fontSize), sizes.map((n) => n + 'px'), String(ratio));
  }
});

test('overlay: chip sizes are measured once each, and the store empties at 400', () => {
  let measured = 0;
  const p = open('realtime-overlay.html', 'realtime-overlay.js', {
    layout: { rect: () => { measured += 1; return { width: 50, height: 20 }; } },
  });
  const units = Array.from({ length: 400 }, (_, i) => unit('u' + i, { x: i }));
  const paint = (list, fg = '#fff') => p.deliver('rt:paint', { units: list.map((u) => ({ ...u, fg })), style: 'chip', bg: null });
  paint(units);
  assert.equal(measured, 400);
  paint(units, '#eee');  // rebuilt (another colour), sizes from the store
  assert.equal(measured, 400);
  paint([unit('one more', { x: 999 })]);
  assert.equal(measured, 401);
  paint(units);  // the store was emptied before the 401st size went in
  assert.equal(measured, 801);
  p.dom.window.fire('resize');  // a new window size empties it too, and redraws nothing when nothing changed
  paint(units, '#ddd');
  assert.equal(measured, 1201);
});

test('overlay: the follow question reports its place in physical pixels and sends one answer', async () => {
  const p = open('realtime-overlay.html', 'realtime-overlay.js', {
    search: '?slot=2', dpr: 2,
    layout: { rect: (el) => (el.id === 'rtFollowAsk' ? { x: 50.2, y: 6, width: 120.4, height: 22 } : {}) },
  });
  const ask = p.$('rtFollowAsk');
  p.deliver('rt:follow-ask', { ask: { text: '跟随「Target Doc」？' }, slot: 2 });
  assert.equal(p.$('rtFollowAskText').textContent, '跟随「Target Doc」？');
  assert.equal(ask.classList.contains('show'), true);
  p.runFrames();
  p.$('rtFollowYes').fire('click');
  p.$('rtFollowYes').fire('click');  // answered already
  p.deliver('rt:follow-ask', { ask: { text: 'again' } });
  p.deliver('rt:follow-ask', { ask: null });  // withdrawn: no answer
  assert.equal(ask.classList.contains('show'), false);
  await settle();
  assert.deepEqual(actionsOf(p).slice(1), [
    { slot: 2, action: 'follow-ask-rect', rect: { x: 100, y: 12, w: 241, h: 44 } },
    { slot: 2, action: 'follow-yes' },
  ]);
});

test('overlay: presses of the primary button start the loops, declining an open question first', async () => {
  const p = open('realtime-overlay.html', 'realtime-overlay.js', { search: '?slot=4' });
  p.deliver('rt:hot', { show: true });
  assert.ok(['rtHotBorder', 'rtHotDrag', 'rtHotClose'].every((id) => p.$(id).classList.contains('show')));
  assert.equal(p.dom.document.querySelectorAll('.rt-zone.show').length, 8);
  p.$('rtHotDrag').fire('mousedown', { button: 2 });
  const zone = p.dom.document.querySelector('.rt-zone[data-dir=tl]');
  zone.fire('mousedown', { button: 1 });
  assert.deepEqual(p.calls.map(([c]) => c), ['rt_overlay_action']);  // only overlay-ready

  p.deliver('rt:follow-ask', { ask: { text: '跟随？' } });
  const press = zone.fire('mousedown', { button: 0 });
  assert.equal(press.defaultPrevented, true);
  p.$('rtHotDrag').fire('mousedown', { button: 0 });
  p.deliver('rt:follow-ask', { ask: { text: '跟随？' } });
  p.$('rtHotClose').fire('click');
  p.deliver('rt:hot', { show: false });
  assert.equal(p.dom.document.querySelectorAll('.show').length, 0);
  assert.deepEqual(p.calls.slice(1).map(([c, a]) => [c, a.payload ? a.payload.action : a]), [
    ['rt_overlay_action', 'follow-no'],
    ['rt_overlay_begin_resize', { slot: 4, dir: 'tl' }],
    ['rt_overlay_begin_drag', { slot: 4 }],
    ['rt_overlay_action', 'follow-no'],
    ['rt_overlay_action', 'close'],
  ]);
});

test('overlay, layer and button: each tells the back end what it paints, in physical pixels', async () => {
  // boxes where their styles put them; the controls without a place are 20 px squares at the origin
  const px = (v, d) => (v === undefined || v === '' ? d : parseFloat(v));
  const layout = { rect: (e) => ({ x: px(e.style.left, 0), y: px(e.style.top, 0), width: px(e.style.width, 20), height: px(e.style.height, 20) }) };
  const shapes = (p) => p.commands('rt_window_shape').map((a) => a.rects);
  const o = open('realtime-overlay.html', 'realtime-overlay.js', { layout, dpr: 2 });
  Object.assign(o.dom.window, { innerWidth: 300, innerHeight: 100 });
  o.runFrames();
  await settle();
  assert.deepEqual(shapes(o), [[]], 'nothing painted yet: nothing shows');
  o.deliver('rt:paint', { units: [unit('一', { x: 20, y: 20, w: 100, h: 40 }), unit('二', { x: 120, y: 20, w: 60, h: 40 })] });
  o.runFrames();
  await settle();
  assert.deepEqual(shapes(o).at(-1), [{ x: 20, y: 20, w: 160, h: 40 }], 'two touching units make one rectangle');
  o.deliver('rt:frames', { frames: true });
  o.runFrames();
  await settle();
  const framed = shapes(o).at(-1);
  assert.ok(framed.some((r) => r.x === 0 && r.y === 0 && r.w === 600 && r.h === 2), 'the outline top edge');
  assert.ok(framed.some((r) => r.x === 20 && r.y === 20 && r.w === 160), 'the units stay');
  assert.ok(!framed.some((r) => r.w === 600 && r.h === 200), 'never the whole window');
  const count = shapes(o).length;
  o.deliver('rt:frames', { frames: true });
  o.runFrames();
  await settle();
  assert.equal(shapes(o).length, count, 'an unchanged area is not sent again');

  const f = open('realtime-full.html', 'realtime-full.js', { layout });
  f.deliver('rt:full-paint', { units: [unit('三', { x: 5, y: 6, w: 7, h: 8 })] });
  f.runFrames();
  await settle();
  assert.deepEqual(shapes(f).at(-1), [{ x: 5, y: 6, w: 7, h: 8 }]);
  assert.deepEqual(f.commands('rt_window_shape').at(-1).input, [{ x: 5, y: 6, w: 7, h: 8 }], 'the layer takes the mouse over its units');
  f.dom.document.fire('mousedown', { button: 2, preventDefault() {} });
  f.dom.document.fire('mousedown', { button: 0, preventDefault() {} });
  await settle();
  assert.deepEqual(f.commands('rt_overlay_action').map((a) => a.payload).filter((a) => a.action === 'full-hide'), [{ action: 'full-hide', by: 'click' }],
    'a press of the primary button on the layer asks to hide it');

  const b = open('realtime-fab.html', 'realtime-fab.js', { layout });
  b.runFrames();
  await settle();
  const rows = shapes(b).at(-1);
  assert.ok(rows.length > 10 && rows.every((r) => r.x >= 0 && r.x + r.w <= 20), 'the button is round');
});

test('overlay and layer: without the bridge they load quietly and register nothing', () => {
  for (const [page, script] of [['realtime-overlay.html', 'realtime-overlay.js'], ['realtime-full.html', 'realtime-full.js'], ['realtime-fab.html', 'realtime-fab.js']]) {
    const p = open(page, script, { bridge: false });
    assert.equal(p.handlers.size, 0, page);
  }
});

// ------------------------------------------------------------------ full-screen layer

test('layer: chips for every unit in the chip style, unshrunk boxes otherwise, redrawn every time', async () => {
  let measured = 0;
  const p = open('realtime-full.html', 'realtime-full.js', {
    layout: { rect: () => { measured += 1; return { width: 80, height: 24 }; }, scroll: () => ({ width: 999, height: 999 }) },
  });
  await settle();
  assert.deepEqual(p.commands('rt_overlay_action'), [{ payload: { action: 'full-ready' } }]);
  const units = [unit('a', { font_px: 30 }), unit('centred', { align: 'center', h: 10 }), unit('')];
  p.deliver('rt:full-paint', { units, style: 'chip', bg: null });
  p.deliver('rt:full-paint', { units, style: 'chip', bg: null });
  assert.equal(measured, 4, 'measured afresh each time');
  assert.deepEqual([...p.$('stage').children].map((e) => [e.className, e.style.fontSize, e.style.left]),
    [['rt-chip', '12px', '130px'], ['rt-chip', '11px', '130px']]);
  p.deliver('rt:full-paint', { units, style: 'overlay', bg: null });
  assert.deepEqual([...p.$('stage').children].map((e) => [e.className, e.style.fontSize]),
    [['rt-unit', '30px'], ['rt-unit center', '18px']]);
});

// ------------------------------------------------------------------ floating button

test('button: the ring, face and tooltip follow the pass', async () => {
  const p = open('realtime-fab.html', 'realtime-fab.js');
  const idle = 'conic-gradient(rgba(255,255,255,0.14) 0deg 360deg)';
  const arc = (deg) => `conic-gradient(#63b8ff 0deg ${deg}deg, rgba(255,255,255,0.14) ${deg}deg 360deg)`;
  const look = () => ({ ring: p.$('ring').style.background, face: p.$('core').textContent, tip: p.$('core').title,
    spin: p.$('fab').classList.contains('spin'), cooling: p.$('fab').classList.contains('cooling') });
  assert.equal(look().ring, idle);
  const cases = [
    [{ phase: 'translate', done: 1, total: 100 }, { ring: arc('3.6'), face: '译', tip: '翻译 1/100', spin: false, cooling: false }],
    [{ phase: 'translate', done: 1, total: 400 }, { ring: idle, face: '译', tip: '翻译 1/400', spin: false, cooling: false }],
    [{ phase: 'translate', done: 3, total: 0 }, { ring: idle, face: '译', tip: '翻译 3/0', spin: false, cooling: false }],
    [{ phase: 'translate', done: 150, total: 100 }, { ring: arc('360.0'), face: '译', tip: '翻译 150/100', spin: false, cooling: false }],
    [{ phase: 'ocr' }, { ring: '', face: '译', tip: '识别中', spin: true, cooling: false }],
    [{ phase: 'done', cooling: true }, { ring: arc('360.0'), face: '✓', tip: '刚跑过，稍等 1 秒', spin: false, cooling: true }],
    [{ phase: 'done' }, { ring: arc('360.0'), face: '✓', tip: '全屏翻译（点一下跑一次）', spin: false, cooling: false }],
    [{ phase: 'idle', cooling: true }, { ring: idle, face: '译', tip: '刚跑过，稍等 1 秒', spin: false, cooling: true }],
    [undefined, { ring: idle, face: '译', tip: '全屏翻译（点一下跑一次）', spin: false, cooling: false }],
  ];
  for (const [full, want] of cases) {
    p.deliver('rt:full-progress', { full });
    assert.deepEqual(look(), want, JSON.stringify(full));
  }
  p.$('fab').fire('mousedown', { button: 2 });
  const press = p.$('core').fire('mousedown', { button: 0 });
  assert.equal(press.defaultPrevented, true);
  assert.deepEqual(p.calls, [['rt_fab_begin_drag', {}]]);
});

// ------------------------------------------------------------------ records window

const DAY = (d, h = 12) => new Date(2024, 2, d, h).getTime();
const rec = (id, ts, extra = {}) => ({ id, ts, from: 'en', to: 'zh', engine: 'cloud', text: 'src ' + id, translated: 'dst ' + id, ...extra });

// A store of `records` (newest first) answering as the back end does; `hold` keeps list answers until released.
function records(list, { stats = null, fail = {} } = {}) {
  const store = { list: [...list], held: [] };
  store.answer = (cmd, args) => {
    if (fail[cmd]) throw fail[cmd];
    if (cmd === 'rt_rec_list') {
      const q = (args.query || '').toLowerCase();
      const hits = store.list.filter((r) => !q || (r.text + '\n' + r.translated).toLowerCase().includes(q));
      const page = { items: hits.slice(args.offset, args.offset + args.limit), total: hits.length };
      if (!store.hold) return page;
      return new Promise((resolve) => store.held.push(() => resolve(page)));
    }
    if (cmd === 'rt_rec_stats') return stats || { count: store.list.length, days: 1, bytes: 2048, oldest: 0, newest: 0 };
    if (cmd === 'rt_rec_delete') { const n = store.list.length; store.list = store.list.filter((r) => r.id !== args.id); return store.list.length < n; }
    if (cmd === 'rt_rec_clear') return null;
    return null;
  };
  store.release = () => { for (const r of store.held.splice(0)) r(); };
  return store;
}

function openRecords(store, opts = {}) {
  const p = open('realtime-records.html', 'realtime-records.js', { answer: (cmd, args) => store.answer(cmd, args), ...opts });
  p.items = () => p.dom.document.querySelectorAll('.rr-item');
  p.view = () => ({
    groups: p.dom.document.querySelectorAll('.rr-day').map((s) => [s.querySelector('.rr-day-label').textContent, s.querySelector('.rr-count').textContent]),
    items: p.items().length,
    more: p.$('rrMore').hidden ? null : p.$('rrMore').textContent,
    stats: p.$('rrStats').textContent,
    empty: (p.dom.document.querySelector('.rr-empty') || {}).textContent || null,
    toast: p.$('rrToast').classList.contains('show') ? p.$('rrToast').textContent : null,
  });
  return p;
}

test('records: day groups follow runs of one day; each record shows its time, pair, engine and texts', async () => {
  const store = records([
    rec('a', DAY(9, 18), { from: '', to: '', engine: 'local' }),
    rec('b', DAY(9, 9)),
    rec('c', DAY(8), { engine: 'x', text: 'line one\nline two' }),
    rec('d', DAY(9, 8)),
  ]);
  const p = openRecords(store);
  await settle();
  assert.deepEqual(p.view().groups, [['2024-03-09', '2 条'], ['2024-03-08', '1 条'], ['2024-03-09', '1 条']]);
  const meta = (i) => p.items()[i].querySelector('.rr-meta').children.map((e) => e.textContent);
  assert.deepEqual(meta(0), ['18:00:00', 'auto → zh', '本地', '复制删除']);
  assert.deepEqual(meta(1).slice(1, 3), ['en → zh', '云端']);
  assert.deepEqual(meta(2).slice(2, 3), ['云端']);
  assert.equal(p.items()[2].querySelector('.rr-src').textContent, 'line one\nline two');
  assert.deepEqual(p.commands('rt_rec_list'), [{ query: '', limit: 500, offset: 0 }]);
});

test('records: sizes in the footer', async () => {
  for (const [bytes, text] of [[1023, '1023 B'], [2048, '2.0 KB'], [1048576, '1.00 MB'], [5 * 1048576 + 1, '5.00 MB'], [undefined, '0 B'], ['x', '0 B']]) {
    const p = openRecords(records([], { stats: { count: 7, days: 2, bytes } }));
    await settle();
    assert.equal(p.view().stats, `共 7 条 · 2 天 · 占用 ${text}`, String(bytes));
  }
  const empty = openRecords(records([]));
  await settle();
  assert.deepEqual([empty.view().empty, empty.view().stats, empty.view().more],
    ['还没有实时翻译记录（开启屏幕实时翻译后，每段新译文会自动记一条）', '共 0 条 · 1 天 · 占用 2.0 KB', null]);
});

test('records: 1,200 records load 500 at a time; a click while a load runs sends nothing', async () => {
  const store = records(Array.from({ length: 1200 }, (_, i) => rec('r' + i, DAY(9) - i)));
  const p = openRecords(store);
  await settle();
  assert.deepEqual([p.view().groups, p.view().items, p.view().more], [[['2024-03-09', '500 条']], 500, '加载更多（还有 700 条）']);
  store.hold = true;
  p.$('rrMore').fire('click');
  p.$('rrMore').fire('click');
  await settle();
  store.release();
  await settle();
  assert.equal(p.view().items, 1000);
  store.hold = false;
  p.$('rrMore').fire('click');
  await settle();
  assert.deepEqual([p.view().items, p.view().more], [1200, null]);
  assert.deepEqual(p.commands('rt_rec_list').map((a) => a.offset), [0, 500, 1000]);
});

test('records: records loaded later go on in the last day group or start their own, as a fresh drawing groups them', async () => {
  // pages of 500: the second continues the first page's day and starts another; the third starts a group again
  const days = [[9, 700], [8, 300], [9, 200]];
  const list = days.flatMap(([d, n], k) => Array.from({ length: n }, (_, i) => rec(`r${k}_${i}`, DAY(d) - i)));
  const p = openRecords(records(list));
  await settle();
  p.$('rrMore').fire('click');
  await settle();
  assert.deepEqual(p.view().groups, [['2024-03-09', '700 条'], ['2024-03-08', '300 条']]);
  p.$('rrMore').fire('click');
  await settle();
  const loaded = p.view();
  assert.deepEqual(loaded.groups, [['2024-03-09', '700 条'], ['2024-03-08', '300 条'], ['2024-03-09', '200 条']]);
  assert.deepEqual(p.items().map((li) => li.querySelector('.rr-src').textContent), list.map((r) => r.text));
  // deleting redraws the whole list, grouped the same
  const del = p.items()[0].querySelector('[data-act=delete]');
  del.fire('click');
  del.fire('click');
  await settle();
  assert.deepEqual(p.view().groups, [['2024-03-09', '699 条'], ['2024-03-08', '300 条'], ['2024-03-09', '200 条']]);
});

test('records: typing searches once, a quarter of a second after the last key; a fresh load waits for a running one', async () => {
  const store = records([rec('a', DAY(9), { text: 'The DOOR' }), rec('b', DAY(9))]);
  const p = openRecords(store);
  await settle();
  const box = p.$('rrSearch');
  for (const v of ['d', 'do', 'doo', 'door', ' door ']) {
    box.value = v;
    box.fire('input');
    await p.timers.advance(100);
  }
  assert.equal(p.commands('rt_rec_list').length, 1);
  await p.timers.advance(149);
  assert.equal(p.commands('rt_rec_list').length, 1);
  await p.timers.advance(1);
  assert.deepEqual(p.commands('rt_rec_list').at(-1), { query: 'door', limit: 500, offset: 0 });
  assert.equal(p.view().items, 1);
  box.value = 'nothing';
  box.fire('input');
  await p.timers.advance(250);
  assert.equal(p.view().empty, '没有匹配「nothing」的记录');

  // "刷新" and "rtRec:refresh" during a load: one more fresh load once it is done
  store.hold = true;
  p.$('rrRefresh').fire('click');
  p.deliver('rtRec:refresh', null);
  p.$('rrRefresh').fire('click');
  await settle();
  const sent = p.commands('rt_rec_list').length;
  store.release();
  await settle();
  store.release();
  await settle();
  assert.equal(p.commands('rt_rec_list').length, sent + 1);
});

test('records: "删除" acts on a second click within 2.5 s only; the record leaves the view whatever the store says', async () => {
  const store = records([rec('a', DAY(9)), rec('b', DAY(9)), rec('c', DAY(9))]);
  const p = openRecords(store);
  await settle();
  const del = () => p.items()[0].querySelector('[data-act=delete]');
  del().fire('click');
  assert.deepEqual([del().textContent, del().classList.contains('armed')], ['确认删除', true]);
  await p.timers.advance(2500);
  assert.deepEqual([del().textContent, del().classList.contains('armed')], ['删除', false]);
  del().fire('click');
  await p.timers.advance(2499);
  assert.equal(p.commands('rt_rec_delete').length, 0);
  del().fire('click');
  await settle();
  assert.deepEqual(p.commands('rt_rec_delete'), [{ id: 'a' }]);
  assert.deepEqual([p.view().items, p.view().toast], [2, '已删除 1 条']);

  store.list = [];  // the store no longer has it: it answers false
  del().fire('click');
  del().fire('click');
  await settle();
  assert.deepEqual([p.view().items, p.view().stats.startsWith('共 0 条')], [1, true]);
  await p.timers.advance(1800);
  assert.equal(p.view().toast, null);
});

test('records: clearing a day drops its loaded records and lowers the total by them', async () => {
  const store = records([...Array.from({ length: 600 }, (_, i) => rec('t' + i, DAY(9) - i)), rec('old', DAY(8))]);
  const p = openRecords(store);
  await settle();
  const clear = p.dom.document.querySelector('.rr-clear');
  clear.fire('click');
  assert.equal(clear.textContent, '确认清空当天');
  clear.fire('click');
  await settle();
  assert.deepEqual(p.commands('rt_rec_clear'), [{ date: '2024-03-09' }]);
  assert.deepEqual([p.view().items, p.view().more, p.view().toast], [0, '加载更多（还有 101 条）', '已清空 2024-03-09']);
});

test('records: failures show their toast and keep what was loaded', async () => {
  const store = records([rec('a', DAY(9))]);
  const p = openRecords(store);
  await settle();
  store.answer = (cmd) => { throw cmd === 'rt_rec_stats' ? 'no' : `${cmd} 失败了`; };
  p.items()[0].querySelector('[data-act=delete]').fire('click');
  p.items()[0].querySelector('[data-act=delete]').fire('click');
  await settle();
  assert.deepEqual([p.view().items, p.view().toast], [1, '删除失败：rt_rec_delete 失败了']);
  p.dom.document.querySelector('.rr-clear').fire('click');
  p.dom.document.querySelector('.rr-clear').fire('click');
  await settle();
  assert.deepEqual([p.view().items, p.view().toast], [1, '清空失败：rt_rec_clear 失败了']);
  p.$('rrMore').hidden = false;
  p.$('rrMore').fire('click');
  await settle();
  assert.deepEqual([p.view().items, p.view().toast, p.view().stats], [1, '读取失败：rt_rec_list 失败了', '统计失败']);
  p.$('rrRefresh').fire('click');
  await settle();
  assert.deepEqual([p.view().items, p.view().empty], [0, '还没有实时翻译记录（开启屏幕实时翻译后，每段新译文会自动记一条）']);
});

test('records: without the bridge the first load fails quietly into its toast and the footer', async () => {
  const p = openRecords(records([]), { bridge: false });
  await settle();
  assert.equal(p.handlers.size, 0);
  assert.deepEqual([p.view().toast, p.view().stats], ['读取失败：后端桥不可用：未在桌面宿主中运行', '统计失败']);
});

test('records: copying takes the clipboard, else the copy command; the window buttons and Escape', async () => {
  const written = [];
  const store = records([rec('a', DAY(9))]);
  const withClipboard = openRecords(store, { clipboard: { writeText: async (t) => { written.push(t); } } });
  await settle();
  withClipboard.items()[0].querySelector('[data-act=copy]').fire('click');
  await settle();
  assert.deepEqual([written, withClipboard.view().toast], [['dst a'], '已复制译文']);

  const refused = openRecords(store, { clipboard: { writeText: async () => { throw new Error('denied'); } } });
  await settle();
  refused.items()[0].querySelector('[data-act=copy]').fire('click');
  await settle();
  assert.deepEqual([refused.dom.document.copied, refused.view().toast], [['dst a'], '已复制译文']);
  assert.equal(refused.dom.document.querySelectorAll('textarea').length, 0, 'the helper area is gone');

  const empty = openRecords(records([rec('e', DAY(9), { translated: '' })]));
  await settle();
  empty.items()[0].querySelector('[data-act=copy]').fire('click');
  await settle();
  assert.equal(empty.view().toast, '复制失败');

  const p = openRecords(records([]));
  await settle();
  p.$('rrHeader').fire('mousedown', { button: 0 });
  p.$('rrClose').fire('mousedown', { button: 0 });
  p.$('rrMin').fire('click');
  p.$('rrClose').fire('click');
  const esc = p.dom.document.fire('keydown', { key: 'Escape' });
  p.dom.document.fire('keydown', { key: 'a' });
  assert.equal(esc.defaultPrevented, true);
  assert.deepEqual(p.calls.map(([c]) => c).filter((c) => !c.startsWith('rt_rec_')),
    ['zq_window_start_dragging', 'zq_window_minimize', 'rt_records_close', 'rt_records_close']);
});

// The real-time session under node: a recording bridge, a fake OCR engine, canvases that hold plain pixels and a
// manual clock for every timer. Lifecycle guards, storage, placement, the hover watch, the poll loop's change test,
// capture errors, bands, re-recognition and recording mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { loadPage } from './load.mjs';

const settled = async (rounds = 4) => {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setImmediate(resolve));
};
const plain = (v) => JSON.parse(JSON.stringify(v));

// Timers and Date under the test's control; `advance` fires due timers in time order, letting promises run between.
function fakeClock(start = Date.UTC(2026, 0, 5, 10, 0, 0)) {
  let t = start;
  let seq = 0;
  const timers = new Map();
  const add = (fn, ms, every, args) => {
    seq += 1;
    timers.set(seq, { at: t + Math.max(0, Number(ms) || 0), fn, every, args });
    return seq;
  };
  const clear = (id) => { timers.delete(id); };
  const RealDate = Date;
  class FakeDate extends RealDate {
    constructor(...a) { super(...(a.length ? a : [t])); }
    static now() { return t; }
  }
  return {
    setTimeout: (fn, ms, ...args) => add(fn, ms, 0, args),
    setInterval: (fn, ms, ...args) => add(fn, ms, Math.max(1, Number(ms) || 1), args),
    clearTimeout: clear,
    clearInterval: clear,
    Date: FakeDate,
    performance: { now: () => t - start },
    now: () => t,
    pending: () => timers.size,
    async advance(ms) {
      const end = t + ms;
      await settled();
      for (;;) {
        let next = null;
        for (const [id, v] of timers) if (v.at <= end && (!next || v.at < next[1].at)) next = [id, v];
        if (!next) break;
        const [id, v] = next;
        t = v.at;
        if (v.every) v.at += v.every;
        else timers.delete(id);
        v.fn(...(v.args || []));
        await settled();
      }
      t = end;
      await settled();
    },
  };
}

const HASH_A = '0'.repeat(64);
const flip = (hash, bits) => {
  const d = hash.split('');
  for (let i = 0; i < bits; i += 1) d[i] = (parseInt(d[i], 16) ^ 1).toString(16);
  return d.join('');
};

// A session over a recording bridge. `answers[cmd]` is a value or a function (args) → value; a thrown error
// rejects the call. `ocr(items)`: what the fake engine predicts next.
// `pixels(w, h)`, when given, paints each canvas read back (else all zero); `translator`, when given, joins the
// block and translation scripts with it as the Translator and an "ai" engine.
function setup({ dpr = 1, screen = { x: 0, y: 0, w: 1920, h: 1080 }, stored = {}, answers = {}, engine = true, pixels = null, translator = null } = {}) {
  const clock = fakeClock();
  const calls = [];
  const logs = [];
  const store = new Map(Object.entries(stored).map(([k, v]) => [k, typeof v === 'string' ? v : JSON.stringify(v)]));
  const ocr = { items: [], fail: null, ready: null, predicted: 0, ensureCalls: 0 };
  const OcrEngine = {
    async ensureReady() {
      ocr.ensureCalls += 1;
      if (ocr.ready) await ocr.ready;
      if (ocr.readyFail) throw new Error(ocr.readyFail);
      return {};
    },
    async predict(src) {
      ocr.predicted += 1;
      if (ocr.fail) throw new Error(ocr.fail);
      return typeof ocr.items === 'function' ? ocr.items(src) : ocr.items;
    },
  };
  let shot = 0;
  const base = {
    rt_screen_rect: screen,
    rt_cursor_pos: { x: -1000, y: -1000 },
    rt_foreground_app: { exe: '', is_self: true },
    rt_probe: HASH_A,
    // every capture shows new pixels unless a test says otherwise
    rt_capture: (a) => ({ png_base64: `P${(shot += 1)}`, w: a.rect.w, h: a.rect.h }),
    rt_capture_quiet: (a) => ({ png_base64: `P${(shot += 1)}`, w: a.rect.w, h: a.rect.h, restored: true }),
    zq_data_dir: { path: '/data' },
  };
  const table = Object.assign({}, base, answers);
  const images = [];
  const listeners = new Map();
  // an event from the back end, as the bridge delivers it
  const hear = (name, payload) => listeners.get(name)({ event: name, windowLabel: 'main', payload });
  const document = {
    createElement: () => {
      const c = { width: 0, height: 0 };
      c.getContext = () => ({
        drawImage: () => {},
        getImageData: (x, y, w, h) => ({ data: pixels ? pixels(w, h) : new Uint8ClampedArray(w * h * 4), width: w, height: h }),
        putImageData: (img) => images.push(img),
      });
      return c;
    },
  };
  const window = {
    devicePixelRatio: dpr,
    screen: { width: 1920 / dpr, height: 1080 / dpr },
    localStorage: {
      getItem: (k) => (store.has(k) ? store.get(k) : null),
      setItem: (k, v) => { store.set(k, String(v)); },
    },
    OcrEngine: engine ? OcrEngine : undefined,
    document,
    atob, Blob,
    createImageBitmap: async () => ({ width: 1, height: 1, close() {} }),
    performance: clock.performance,
    __VORELIN__: {
      event: {
        listen: (name, handler) => {
          listeners.set(name, handler);
          return Promise.resolve(() => listeners.delete(name));
        },
      },
      core: {
        invoke: (cmd, args) => {
          if (cmd === 'zq_append_line') {
            logs.push(String(args.line).replace(/^\[[^\]]*\] /, '').replace(/\n$/, ''));
            return Promise.resolve(null);
          }
          calls.push([cmd, plain(args || {})]);
          return Promise.resolve().then(() => {
            const a = table[cmd];
            return typeof a === 'function' ? a(args) : (a === undefined ? null : a);
          });
        },
      },
    },
  };
  if (translator) {
    window.Translator = translator;
    window.App = { getTranslateConfig: () => ({ activeIndex: 0, engines: [{ type: 'ai' }] }), ui: { notify: () => {} } };
  }
  loadPage(translator ? ['realtime.js', 'realtime-blocks.js', 'realtime-translation.js'] : ['realtime.js'], {
    window, document,
    setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout,
    setInterval: clock.setInterval, clearInterval: clock.clearInterval, Date: clock.Date,
  });
  const S = window.RealtimeSession;
  const names = () => calls.map(([c]) => c);
  const of = (cmd) => calls.filter(([c]) => c === cmd).map(([, a]) => a);
  const lastBar = () => of('rt_bar_payload').at(-1).payload;
  // Runs a start through the warm-up to "start ready".
  const started = async (opts) => {
    const p = S.start(opts || {});
    await clock.advance(0);
    await p;
  };
  return { S, clock, calls, logs, store, ocr, table, window, names, of, lastBar, started, images, hear };
}

const vpAt = (slot, x, y, w = 800, h = 300) => ({ slot, rect: { x, y, w, h }, from: 'en', to: 'zh', style: 'overlay' });
const item = (text, x, y, w, h, score = 0.95) => ({ text, score, poly: [[x, y], [x + w, y], [x + w, y + h], [x, y + h]] });

test('Hamming distance of two hashes', () => {
  const { S } = setup();
  for (const [a, b, d] of [
    [HASH_A, HASH_A, 0], [HASH_A, flip(HASH_A, 1), 1], [HASH_A, flip(HASH_A, 2), 2],
    ['f'.repeat(64), HASH_A, 256], ['', HASH_A, 64], [HASH_A, HASH_A.slice(2), 64],
  ]) assert.equal(S.hamming(a, b), d, `${a.slice(0, 4)} ${b.slice(0, 4)}`);
});

test('stored viewports: slots, the limit of six, invalid rectangles, default style and pair', () => {
  const e = (slot, w = 300, extra = {}) => Object.assign({ slot, rect: { x: 10, y: 20, w, h: 100 }, from: 'ja', to: 'en', style: 'chip' }, extra);
  const cases = [
    [[e(2), e(2), e(9)], [2, 0, 1]],
    [Array.from({ length: 8 }, (_, i) => e(i % 6)), [0, 1, 2, 3, 4, 5]],
    [[e(0, 0), null, e(1, 300, { rect: { x: 'a', y: 0, w: 5, h: 5 } }), e(3)], [3]],
  ];
  for (const [list, slots] of cases) {
    const { S } = setup({ stored: { 'zq.realtimeViewports': list } });
    assert.deepEqual(plain(S.loadStoredViewports().map((v) => v.slot)), slots);
  }
  const { S } = setup({ stored: { 'zq.realtimeViewports': [{ rect: { x: 1.4, y: 2.6, w: 99.5, h: 50 } }], 'zq.realtimeLang': { from: 'ko', to: 'zh' } } });
  assert.deepEqual(plain(S.loadStoredViewports()), [{ slot: 0, rect: { x: 1, y: 3, w: 100, h: 50 }, from: 'ko', to: 'zh', style: 'overlay', follow: null }]);
  for (const bad of ['[]', '{"a":1}', 'not json']) assert.deepEqual(plain(setup({ stored: { 'zq.realtimeViewports': bad } }).S.loadStoredViewports()), []);
});

test('placement at scale 1.5 on 2560 × 1440: default, shifted base, steps of 24, no space', async () => {
  const screen = { x: 0, y: 0, w: 2560, h: 1440 };
  const rt = setup({ dpr: 1.5, screen });
  const { S, logs } = rt;
  await rt.started();
  await S.resume();
  assert.deepEqual(plain(S.defaultRect(screen)), { x: 680, y: 495, w: 1200, h: 450 });
  const a = await S.addViewport();
  const b = await S.addViewport();
  assert.deepEqual(plain([a.rect, b.rect]), [{ x: 680, y: 495, w: 1200, h: 450 }, { x: 740 + 24 * 17, y: 555 + 24 * 17, w: 1200, h: 450 }]);
  assert.deepEqual(rt.of('rt_overlay_open').map((x) => x.slot), [0, 1]);
  // The safe top: 58 × 1.5 = 87; a rectangle above it never fits.
  assert.equal(S.resolvePlacement({ x: 0, y: 86, w: 100, h: 100 }, [], screen).y, 86 + 24 * 1);
  assert.equal(S.resolvePlacement({ x: 0, y: 87, w: 100, h: 100 }, [], screen).y, 87);
  // Nothing fits: every step and the shrunken corner candidate hit the viewport that fills the screen.
  assert.equal(S.resolvePlacement({ x: 0, y: 87, w: 1200, h: 450 }, [{ x: 0, y: 0, w: 2560, h: 1440 }], screen), null);

  const full = setup({ dpr: 1.5, screen, stored: { 'zq.realtimeViewports': [vpAt(0, 0, 0, 2560, 1440)] } });
  await full.started();
  assert.equal(await full.S.addViewport(), null);
  assert.ok(full.logs.includes('add error=no-space'));
  assert.equal(full.S.getState().viewports.length, 1);
  // At scale 2 on 1920 × 1080 physical px.
  const two = setup({ dpr: 2 });
  await two.started();
  assert.deepEqual(plain((await two.S.addViewport()).rect), { x: 160, y: 240, w: 1600, h: 600 });
  assert.ok(logs.some((l) => /^add slot=1 rect=\{"x":1148,"y":963,"w":1200,"h":450\} count=2$/.test(l)));
});

test('six viewports at most: a seventh add does nothing and the bar already says canAdd false', async () => {
  const rt = setup({ stored: { 'zq.realtimeViewports': [0, 1, 2, 3, 4].map((i) => vpAt(i, 10 + i * 300, 100, 280, 200)) } });
  await rt.started();
  assert.ok(await rt.S.addViewport());
  assert.equal(rt.lastBar().canAdd, false);
  const opens = rt.of('rt_overlay_open').length;
  rt.S.dispatch({ action: 'add-viewport', from: 'bar' });
  await rt.clock.advance(0);
  assert.equal(rt.of('rt_overlay_open').length, opens);
  assert.equal(rt.S.getState().viewports.length, 6);
});

test('two quick starts give one session; a toggle while running stops it', async () => {
  const rt = setup({ stored: { 'zq.realtimeViewports': [vpAt(0, 560, 390)] } });
  const p1 = rt.S.start({});
  const p2 = rt.S.start({});
  await rt.clock.advance(0);
  await Promise.all([p1, p2]);
  assert.deepEqual([rt.of('rt_bar_open').length, rt.of('rt_overlay_open').length, rt.of('rt_set_running').length], [1, 1, 1]);
  assert.equal(rt.logs.filter((l) => l === 'start ready').length, 1);
  const s = rt.S.getState();
  assert.deepEqual([s.running, s.paused, s.viewports.length], [true, true, 1]);
  assert.equal(rt.lastBar().statusText, '已暂停（译文已隐藏）');
  await rt.S.toggle();
  assert.equal(rt.S.isRunning(), false);
  assert.deepEqual(rt.of('rt_set_running').at(-1), { running: false });
});

test('a stop during the OCR warm-up ends the start: no loop and no timer survive', async () => {
  const rt = setup({ stored: { 'zq.realtimeViewports': [vpAt(0, 560, 390)] } });
  let release;
  rt.ocr.ready = new Promise((r) => { release = r; });
  const p = rt.S.start({});
  await rt.clock.advance(1700);
  // The warm-up notice is repainted every 800 ms meanwhile.
  const notices = rt.of('rt_overlay_paint').filter((a) => a.units[0] && a.units[0].text === '正在准备识别引擎（约 6 秒）');
  assert.ok(notices.length >= 3, `${notices.length} notice paints`);
  assert.deepEqual(plain(notices[0].units[0]), { x: 120, y: 118, w: 560, h: 64, text: '正在准备识别引擎（约 6 秒）', fg: '#ffffff', bg: 'rgba(16,18,24,0.88)', font_px: 15, align: 'center' });
  await rt.S.stop();
  release();
  await p;
  await rt.clock.advance(5000);
  assert.equal(rt.clock.pending(), 0);
  assert.deepEqual([rt.names().includes('rt_probe'), rt.logs.includes('start ready')], [false, false]);
  assert.ok(rt.logs.includes('stop viewports=1'));
});

test('an OCR engine that fails: notice on the overlays, bar and button closed, overlays closed 5 s later', async () => {
  for (const engine of [false, true]) {
    const rt = setup({ engine, stored: { 'zq.realtimeViewports': [vpAt(0, 560, 390), vpAt(1, 100, 800, 400, 200)] } });
    rt.ocr.readyFail = 'models missing';
    await rt.started();
    const failed = '识别引擎加载失败，请到 设置 → 关于 导出诊断包';
    const paints = rt.of('rt_overlay_paint').slice(-2);
    assert.deepEqual(paints.map((a) => [a.slot, a.units[0].text]), [[0, failed], [1, failed]]);
    assert.equal(rt.S.isRunning(), false);
    assert.ok(rt.names().includes('rt_bar_close') && rt.names().includes('rt_fab_close'));
    assert.ok(rt.logs.includes('start error=OCR aborted=1'));
    assert.equal(rt.names().includes('rt_overlay_close_all'), false);
    await rt.clock.advance(4900);
    assert.equal(rt.names().includes('rt_overlay_close_all'), false);
    await rt.clock.advance(200);
    assert.equal(rt.of('rt_overlay_close_all').length, 1);
  }
  // A newer start within the 5 s keeps its overlays.
  const rt = setup({ stored: { 'zq.realtimeViewports': [vpAt(0, 560, 390)] } });
  rt.ocr.readyFail = 'boom';
  await rt.started();
  rt.ocr.readyFail = null;
  await rt.clock.advance(1000);
  await rt.started();
  await rt.clock.advance(6000);
  assert.equal(rt.names().includes('rt_overlay_close_all'), false);
  assert.equal(rt.S.isRunning(), true);
});

test('pause and resume: saved units come back before any OCR; a self-paused viewport stays blank until retry', async () => {
  const rt = setup({ stored: { 'zq.realtimeViewports': [vpAt(0, 100, 100), vpAt(1, 1000, 600)] } });
  await rt.started();
  const [a, b] = rt.S.state.viewports;
  const unit = { x: 1, y: 2, w: 30, h: 20, text: '你好', fg: '#fff', bg: '#000', font_px: 16, align: '' };
  a.units = [unit];
  b.units = [Object.assign({}, unit, { text: '开门' })];
  b.paused = true; // as after an OCR failure in a tick
  b.savedUnits = null;
  await rt.S.resume();
  await rt.S.pause();
  assert.deepEqual(rt.of('rt_overlay_paint').slice(-2).map((p) => p.units.length), [0, 0]);
  const mark = rt.calls.length;
  await rt.S.resume();
  const after = rt.calls.slice(mark).map(([c, args]) => (c === 'rt_overlay_paint' ? `paint${args.slot}:${args.units.map((u) => u.text)}` : c));
  assert.equal(after.find((c) => c.startsWith('paint') || c === 'rt_capture'), 'paint0:你好');
  assert.equal(after.some((c) => c.startsWith('paint1')), false);
  assert.equal(rt.S.isPaused(1), true);
  // Retry while paused resumes first, then clears the viewport's own pause and puts its units back.
  await rt.S.pause();
  await rt.S.retryAll();
  assert.equal(rt.S.getState().paused, false);
  assert.equal(rt.S.isPaused(1), false);
  assert.ok(rt.of('rt_overlay_paint').some((p) => p.slot === 1 && p.units.length === 1 && p.units[0].text === '开门'));
  assert.ok(rt.logs.includes('retry all=2'));
});

test('unknown bar actions and overlay actions for empty slots change nothing', async () => {
  const rt = setup({ stored: { 'zq.realtimeViewports': [vpAt(0, 100, 100)] } });
  await rt.started();
  const before = JSON.stringify(rt.S.getState());
  const mark = rt.calls.length;
  for (const p of [
    { action: 'explode', from: 'bar' }, { action: 'close', slot: 4 }, { action: 'overlay-ready', slot: 3 },
    { action: 'close', slot: 5 }, null, 'close', { action: 'follow-yes', slot: 2 },
  ]) rt.S.dispatch(p);
  await rt.clock.advance(0);
  assert.equal(JSON.stringify(rt.S.getState()), before);
  assert.deepEqual(rt.calls.slice(mark).map(([c]) => c).filter((c) => c !== 'rt_cursor_pos' && c !== 'rt_probe'), []);
  // A known overlay action for an existing slot acts.
  rt.S.dispatch({ action: 'close', slot: 0 });
  await rt.clock.advance(0);
  assert.deepEqual([rt.S.getState().viewports.length, rt.S.isRunning()], [0, true]);
});

test('the hover watch: edge band, corner buttons and resize corners take the mouse; commands only on change', async () => {
  let cursor = { x: -1000, y: -1000 };
  const rt = setup({ dpr: 1.5, answers: { rt_cursor_pos: () => cursor }, stored: { 'zq.realtimeViewports': [vpAt(0, 100, 200, 600, 300)] } });
  await rt.started();
  const vp = rt.S.state.viewports[0];
  const cases = [
    [{ x: 400, y: 350 }, true], // middle
    [{ x: 400, y: 200 }, false], // top edge
    [{ x: 91, y: 350 }, false], // 9 px outside, band 9
    [{ x: 90, y: 350 }, true],
    [{ x: 135, y: 235 }, false], // inside the drag button square of 36
    [{ x: 137, y: 212 }, true],
    [{ x: 680, y: 220 }, false], // close button
    [{ x: 690, y: 490 }, false], // bottom-right resize corner, 18 px
    [{ x: 300, y: 480 }, true],
  ];
  for (const [p, ignore] of cases) {
    cursor = p;
    await rt.clock.advance(150);
    assert.equal(vp.clickThrough, ignore, JSON.stringify(p));
  }
  const sent = rt.of('rt_overlay_click_through').map((a) => a.ignore);
  assert.deepEqual(sent, [false, true, false, true, false, true]);
  // Unchanged cursor: nothing more is sent.
  await rt.clock.advance(600);
  assert.equal(rt.of('rt_overlay_click_through').length, sent.length);
});

test('the hover watch takes the pointer the back end reports; until then, and after a stop, it asks', async () => {
  const rt = setup({ stored: { 'zq.realtimeViewports': [vpAt(0, 100, 200, 600, 300)] } });
  await rt.started();
  const asked = () => rt.of('rt_cursor_pos').length;
  await rt.clock.advance(300);
  const before = asked();
  assert.ok(before >= 2);
  rt.hear('rt:pointer', { x: 400, y: 200 }); // the top edge
  await rt.clock.advance(150);
  assert.equal(rt.S.state.viewports[0].clickThrough, false);
  rt.hear('rt:pointer', { x: 400, y: 350 }); // the middle
  await rt.clock.advance(1500);
  assert.equal(rt.S.state.viewports[0].clickThrough, true);
  assert.deepEqual(rt.of('rt_overlay_click_through').map((a) => a.ignore), [false, true]);
  assert.equal(asked(), before);
  rt.hear('rt:pointer', { x: 'a', y: 200 }); // ignored
  await rt.clock.advance(150);
  assert.equal(asked(), before);
  await rt.S.stop();
  rt.hear('rt:pointer', { x: 400, y: 200 }); // a late word of the ended watch
  await rt.started();
  await rt.clock.advance(300);
  assert.ok(asked() >= before + 2);
});

test('the poll loop: changed ticks, static ticks, the failsafe OCR and new text', async () => {
  let hash = HASH_A;
  let png = 'AAAA';
  const rt = setup({
    answers: { rt_probe: () => hash, rt_capture: (a) => ({ png_base64: png, w: a.rect.w, h: a.rect.h }) },
    stored: { 'zq.realtimeViewports': [vpAt(0, 560, 390)] },
  });
  // Weak lines: a changed tick reads them again, a failsafe tick does not.
  rt.ocr.items = [item('Hello world', 10, 40, 200, 30, 0.7), item('Open the door', 10, 200, 240, 30, 0.7)];
  await rt.started();
  await rt.clock.advance(2000);
  assert.equal(rt.names().includes('rt_probe'), false, 'a paused session serves nobody');
  rt.S.dispatch({ action: 'toggle-pause', from: 'bar' });
  await rt.clock.advance(500);
  const ticks = () => rt.logs.filter((l) => l.startsWith('tick slot=0'));
  assert.match(ticks()[0], /^tick slot=0 hash=0{64} changed=1 ocr_ms=\d+ n=2 tr_ms=0 units=0 roi=full layout=1col refine=0\/2 state=ocr$/);
  await rt.clock.advance(3000);
  assert.ok(ticks().slice(1).every((l) => / changed=0 .* state=probing$/.test(l)));
  assert.equal(rt.ocr.predicted, 2 + 2); // warm-up, one OCR, the two weak lines read again
  hash = flip(HASH_A, 1); // one bit: still unchanged
  png = 'AAAB'; // ... though a few pixels changed, which only the failsafe's recognition sees
  await rt.clock.advance(8000);
  assert.equal(rt.ocr.predicted, 4);
  await rt.clock.advance(1500);
  assert.equal(rt.ocr.predicted, 5);
  assert.ok(rt.logs.some((l) => /^tick slot=0 failsafe hash=\w{64} staleMs=12\d{3}$/.test(l)));
  assert.match(ticks().filter((l) => l.includes(' n=2 ')).at(-1), /changed=0 .* roi=full layout=1col refine=0 /);
  hash = flip(HASH_A, 3);
  await rt.clock.advance(1500);
  // New text: the two learned bands are captured and recognised, each band's items shifted into the viewport
  // (their four weak lines remembered from before are not read again).
  assert.equal(rt.ocr.predicted, 7);
  assert.match(ticks().find((l) => l.includes('hash=111')), /changed=1 .* n=4 .* roi=hit:2\/2 /);
  assert.deepEqual(plain(rt.S.getState().viewports[0].roi), { bands: 2, cover: 0.07, fullAt: rt.S.state.viewports[0].roi.fullAt });
});

test('a whole capture showing the same pixels as the last one recognised reads its items again without predicting', async () => {
  let png = 'AAAA';
  let shots = 0;
  const rt = setup({
    answers: { rt_capture: (a) => { shots += 1; return { png_base64: png, w: a.rect.w, h: a.rect.h }; } },
    stored: { 'zq.realtimeViewports': [vpAt(0, 560, 390)] },
  });
  rt.ocr.items = [item('Hello world', 10, 40, 200, 30), item('Open the door', 10, 200, 240, 30)];
  await rt.started();
  rt.S.dispatch({ action: 'toggle-pause', from: 'bar' });
  await rt.clock.advance(500);
  assert.equal(rt.ocr.predicted, 2); // warm-up, the first OCR
  const fed = rt.S.tickStage;
  const seen = [];
  rt.S.tickStage = async (tk) => {
    seen.push(tk);
    tk.items[0].text = 'changed by a later step';
    return fed(tk);
  };
  const full = () => rt.logs.filter((l) => / n=2 .* roi=full /.test(l)).length;
  const before = full();
  await rt.clock.advance(12500); // the failsafe over the same pixels
  assert.equal(shots, 2);
  assert.equal(rt.ocr.predicted, 2);
  assert.equal(full(), before + 1);
  assert.deepEqual(seen[0].items.map((i) => i.text), ['changed by a later step', 'Open the door']);
  assert.equal(seen[0].segments[0].w, 800);
  assert.ok(seen[0].segments[0].imgData, 'the kept pixels go on for colours and the backdrop');
  // What a tick did to its items stays with that tick: the next one reads the recognised text.
  rt.S.tickStage = async (tk) => { seen.push(plain(tk.items)); return fed(tk); };
  await rt.clock.advance(12500);
  assert.equal(rt.ocr.predicted, 2);
  assert.deepEqual(seen.at(-1).map((i) => i.text), ['Hello world', 'Open the door']);
  png = 'AAAB';
  await rt.clock.advance(12500);
  assert.equal(rt.ocr.predicted, 3);
  // "retry" forgets the kept recognition.
  png = 'AAAB';
  rt.S.dispatch({ action: 'retry', from: 'bar' });
  await rt.clock.advance(600);
  assert.equal(rt.ocr.predicted, 4);
});

// ---------------------------------------------------------------- stale text

// What the screen shows under a viewport at (560, 390), 800 × 300: a grey background (0 to 255), dark text lines
// drawn as ink stripes in their boxes, `mark` a caret blinking far from the text, `cover` another window's plain
// face. `read` is what OCR makes of it (its lines unless given).
const PAGE = [{ text: 'Hello world', x: 20, y: 40, w: 260, h: 30 }, { text: 'Open the door', x: 20, y: 160, w: 300, h: 30 }];
const SCENES = {
  page: { bg: 250, lines: PAGE },
  // the caret blinks; OCR misses the text over the otherwise same picture
  blink: { bg: 250, lines: PAGE, mark: true, read: [] },
  // the same picture, read well
  blinkRead: { bg: 250, lines: PAGE, mark: true },
  // the window moved away: the desktop beneath, nothing to read
  desktop: { bg: 40, lines: [] },
  // another window slid over the lower line; OCR misses the upper one
  covered: { bg: 250, lines: [PAGE[0]], cover: { x: 0, y: 120, w: 800, h: 180, v: 190 }, read: [] },
};
const VP_AT = { x: 560, y: 390 };

function sceneShade(sc, x, y) {
  const c = sc.cover;
  if (c && x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h) return c.v;
  if (sc.mark && x >= 780 && x < 784 && y >= 10 && y < 40) return 0;
  for (const l of sc.lines) if (x >= l.x && x < l.x + l.w && y >= l.y && y < l.y + l.h && (x - l.x) % 4 < 2) return 20;
  return sc.bg;
}

// A session with one viewport over the scene `screen.now` and a Translator answering "译:" + text; captures show the
// part of the scene in their rectangle, OCR reads its lines there, and the probe's hash is the picture's own.
function overScene(screen) {
  let rect = null;
  let shots = 0;
  const requests = [];
  const translator = {
    async translateOne(text) {
      requests.push(text);
      return { ok: true, text: '译:' + text };
    },
    isLocalEnabled: () => false,
    localConfigIssue: async () => null,
    listLangs: () => [],
  };
  const picture = () => {
    const sc = SCENES[screen.now];
    return JSON.stringify([sc.bg, sc.lines, sc.mark, sc.cover]);
  };
  const rt = setup({
    translator,
    stored: { 'zq.realtimeViewports': [vpAt(0, VP_AT.x, VP_AT.y)] },
    answers: {
      rt_probe: () => createHash('sha256').update(picture()).digest('hex'),
      rt_capture: (a) => {
        rect = a.rect;
        shots += 1;
        return { png_base64: `P${shots}`, w: a.rect.w, h: a.rect.h };
      },
    },
    pixels: (w, h) => {
      const sc = SCENES[screen.now];
      const data = new Uint8ClampedArray(w * h * 4);
      if (!rect) return data; // the OCR warm-up's own canvas
      for (let j = 0; j < h; j += 1) {
        for (let i = 0; i < w; i += 1) {
          const v = sceneShade(sc, rect.x - VP_AT.x + i, rect.y - VP_AT.y + j);
          data.set([v, v, v, 255], (j * w + i) * 4);
        }
      }
      return data;
    },
  });
  rt.ocr.items = () => {
    if (!rect) return [];
    const sc = SCENES[screen.now];
    const ox = rect.x - VP_AT.x;
    const oy = rect.y - VP_AT.y;
    return (sc.read || sc.lines).filter((l) => l.x >= ox && l.y >= oy && l.x + l.w <= ox + rect.w && l.y + l.h <= oy + rect.h)
      .map((l) => item(l.text, l.x - ox, l.y - oy, l.w, l.h));
  };
  const ticks = () => rt.logs.filter((l) => l.startsWith('tick slot=0 hash='));
  // The next time the loop serves the viewport: its tick line and what its overlay shows after it.
  const poll = async () => {
    const before = ticks().length;
    for (let waited = 0; ticks().length === before; waited += 100) {
      assert.ok(waited < 5000, `the viewport is served: ${rt.logs.slice(-8).join(' | ')}`);
      await rt.clock.advance(100);
    }
    const paints = rt.of('rt_overlay_paint').filter((a) => a.slot === 0);
    return { line: ticks().at(-1), shows: paints.length ? paints.at(-1).units.map((u) => u.text) : [] };
  };
  return { ...rt, requests, poll };
}

test('stale text: a unit whose source left goes at the next recognition, one missed twice in a row at the next poll', async () => {
  const BOTH = ['译:Hello world', '译:Open the door'];
  // each step: the scene, then the next poll's state and what the overlay shows after it
  const sequences = [
    { name: 'the window moves away', steps: [['page', 'painting', BOTH], ['desktop', 'painting', []]] },
    { name: 'OCR misses the text twice over the same picture',
      steps: [['page', 'painting', BOTH], ['blink', 'keep', BOTH], ['blink', 'painting', []]] },
    { name: 'OCR misses the text once', steps: [['page', 'painting', BOTH], ['blink', 'keep', BOTH], ['blinkRead', 'painting', BOTH]] },
    { name: 'a window slides over the lower line while OCR misses the upper one',
      steps: [['page', 'painting', BOTH], ['covered', 'keep', ['译:Hello world']], ['covered', 'painting', []]] },
  ];
  for (const { name, steps } of sequences) {
    const screen = { now: 'page' };
    const rt = overScene(screen);
    await rt.started();
    rt.S.dispatch({ action: 'toggle-pause', from: 'bar' });
    for (const [i, [scene, state, shows]] of steps.entries()) {
      screen.now = scene;
      const got = await rt.poll();
      // every poll of these sequences recognises: a kept paint does not wait for the failsafe
      assert.match(got.line, new RegExp(` changed=1 .* state=${state}$`), `${name}, step ${i}: ${got.line}`);
      assert.deepEqual(got.shows, shows, `${name}, step ${i}`);
      assert.deepEqual(plain(rt.S.state.viewports[0].units.map((u) => u.text)), shows, `${name}, step ${i}`);
    }
    assert.deepEqual(rt.requests, ['Hello world', 'Open the door'], `${name}: nothing sent again`);
    await rt.S.stop();
  }
});

test('a black area cools down and never pauses; the sixth black probe puts the hint on the bar, a good probe clears it', async () => {
  let black = true;
  const rt = setup({
    answers: { rt_probe: () => { if (black) throw new Error('CAPTURE_BLACK: all black'); return HASH_A; } },
    stored: { 'zq.realtimeViewports': [vpAt(0, 560, 390)] },
  });
  await rt.started();
  await rt.S.resume();
  const hint = '这块区域抓不到画面（受保护内容或独占全屏）';
  const probesUntil = async (n) => {
    for (let i = 0; i < 200 && rt.of('rt_probe').length < n; i += 1) await rt.clock.advance(100);
  };
  await probesUntil(5);
  assert.notEqual(rt.lastBar().statusText, hint);
  // Each black probe cools the viewport 800 ms: the next probe is a second later, never sooner.
  const t5 = rt.clock.now();
  await probesUntil(6);
  assert.ok(rt.clock.now() - t5 >= 800);
  assert.deepEqual([rt.lastBar().status, rt.lastBar().statusText], ['error', hint]);
  assert.equal(rt.S.isPaused(0), false);
  assert.deepEqual(rt.logs.filter((l) => l.includes('blank')), [
    'tick slot=0 blank where=probe fails=1 retry=800ms', 'tick slot=0 blank hint fails=6 where=probe']);
  black = false;
  await rt.clock.advance(1100);
  assert.deepEqual([rt.lastBar().status, rt.lastBar().statusText], ['live', '实时中']);
});

test('a capture error note shows once across two viewports until a capture succeeds', async () => {
  let fail = true;
  const rt = setup({
    answers: { rt_probe: () => { if (fail) throw new Error('CAPTURE_DXGI: lost'); return HASH_A; } },
    stored: { 'zq.realtimeViewports': [vpAt(0, 100, 100), vpAt(1, 1000, 600)] },
  });
  await rt.started();
  await rt.S.resume();
  await rt.clock.advance(3000);
  const note = '抓不到这块画面，过一会儿再试';
  const shown = () => rt.of('rt_full_progress').filter((a) => a.payload.full.note === note).length;
  assert.ok(rt.logs.filter((l) => /error=CAPTURE_DXGI: lost where=probe/.test(l)).length >= 4);
  assert.equal(shown(), 1);
  assert.equal(rt.lastBar().full.note, note);
  await rt.clock.advance(6000);
  assert.equal(rt.lastBar().full.note, '');
  fail = false;
  await rt.clock.advance(600);
  fail = true;
  await rt.clock.advance(1000);
  assert.equal(shown(), 2);
});

test('recording: switched through the back end, quiet captures, a failed restore leaves it with its note', async () => {
  let restored = true;
  let probe = HASH_A;
  const rt = setup({
    answers: {
      rt_probe: () => probe,
      rt_capture_quiet: (a) => ({ png_base64: 'AAAA', w: a.rect.w, h: a.rect.h, restored }),
    },
    stored: { 'zq.realtimeViewports': [vpAt(0, 100, 100)] },
  });
  await rt.started();
  rt.S.dispatch({ action: 'record', from: 'bar' });
  await rt.clock.advance(0);
  assert.deepEqual([rt.S.state.recording, rt.lastBar().recording, rt.of('rt_set_recording').at(-1).on], [true, true, true]);
  await rt.S.resume();
  await rt.clock.advance(500);
  assert.deepEqual([rt.of('rt_capture_quiet').length, rt.of('rt_capture').length], [1, 0]);
  restored = false;
  probe = flip(HASH_A, 4);
  await rt.clock.advance(1500);
  assert.equal(rt.S.state.recording, false);
  assert.deepEqual(rt.of('rt_set_recording').at(-1), { on: false });
  assert.equal(rt.lastBar().full.note, '录制模式恢复失败，已自动关闭');
  assert.ok(rt.logs.includes('record restore failed → off'));
  // A rejected switch changes nothing; a stop while recording leaves it.
  rt.table.rt_set_recording = () => { throw new Error('no'); };
  await rt.S.toggleRecording();
  assert.equal(rt.S.state.recording, false);
  assert.equal(rt.lastBar().full.note, '切换录制模式失败');
  rt.table.rt_set_recording = null;
  await rt.S.toggleRecording();
  await rt.S.stop();
  assert.ok(rt.logs.includes('record off stop'));
});

test('bands: learning, merging to three at the smallest gap, pads, the 0.70 cover and the band tick', async () => {
  const { S } = setup();
  const r = S.learnBands([
    item('a', 10, 10, 100, 20), item('b', 12, 36, 90, 20), // one band (gap 6 ≤ 30)
    item('c', 10, 120, 80, 20), item('d', 10, 190, 80, 20), item('e', 10, 300, 80, 20),
    item('', 0, 0, 500, 500), item('low', 0, 400, 300, 20, 0.3),
  ], 800, 400);
  // Four bands; the smallest gap (c→d, 50) merges.
  assert.deepEqual(plain(r.bands), [
    { x: 2, y: 6, w: 116, h: 54 }, { x: 2, y: 116, w: 96, h: 98 }, { x: 2, y: 296, w: 96, h: 28 }]);
  assert.equal(S.learnBands([item('x', 0, 0, 400, 200), item('y', 0, 300, 60, 50)], 400, 400).cover >= 0.7, true);

  // A tick over learned bands: band captures shifted into the viewport's frame; a band tick with no text rescans.
  let hash = HASH_A;
  const rt = setup({ answers: { rt_probe: () => hash }, stored: { 'zq.realtimeViewports': [vpAt(0, 100, 100, 800, 400)] } });
  rt.ocr.items = [item('Hello world', 10, 40, 200, 30), item('Open the door', 10, 300, 240, 30)];
  await rt.started();
  await rt.S.resume();
  await rt.clock.advance(500);
  assert.equal(rt.S.getState().viewports[0].roi.bands, 2);
  rt.ocr.items = (src) => [item('Hi', 4, 4, 50, 20)];
  hash = flip(HASH_A, 8);
  await rt.clock.advance(1000);
  const caps = rt.of('rt_capture').map((a) => a.rect);
  assert.deepEqual(plain(caps.slice(1)), [{ x: 102, y: 136, w: 216, h: 38 }, { x: 102, y: 396, w: 256, h: 38 }]);
  assert.ok(rt.logs.some((l) => /^tick slot=0 roi px=\d+\/320000 save=9\d% ms=\d+$/.test(l)));
  assert.match(rt.logs.filter((l) => l.startsWith('tick slot=0 hash')).at(-1), / n=2 .* roi=hit:2\/2 /);
  rt.ocr.items = [];
  hash = HASH_A;
  await rt.clock.advance(1000);
  assert.ok(rt.logs.includes('tick slot=0 roi miss=1 relearn=1'));
  assert.match(rt.logs.filter((l) => l.startsWith('tick slot=0 hash')).at(-1), / n=0 .* roi=full /);
  assert.equal(rt.S.getState().viewports[0].roi, null);
});

test('re-recognition: 0.41 keeps the text, 0.6 at 60 % of the length replaces it; the enhanced form and its pixels', async () => {
  const rt = setup({ stored: { 'zq.realtimeViewports': [vpAt(0, 100, 100)] } });
  await rt.started();
  const vp = rt.S.state.viewports[0];
  const alive = () => true;
  const replies = [];
  rt.ocr.items = () => replies.shift() || [];
  const block = (text, score) => ({ x: 10, y: 10, w: 100, h: 20, text, score, skip: false });

  const kept = block('Hcllo wor1d', 0.4);
  replies.push([{ text: 'Hello world', score: 0.41 }], [{ text: 'Hello world', score: 0.415 }]);
  await rt.S.refineBlocks(vp, [kept], alive);
  assert.deepEqual([kept.text, kept.score, plain(vp.refine)], ['Hcllo wor1d', 0.4, { tried: 1, replaced: 0 }]);
  // The capture rectangle: the block on the screen, 3 px bigger on each side.
  assert.deepEqual(plain(rt.of('rt_capture').at(-1).rect), { x: 107, y: 107, w: 106, h: 26 });

  const swapped = block('0pen th3 d00r', 0.4);
  replies.push([{ text: 'Open th', score: 0.5 }, { text: 'Open the d', score: 0.6 }], []);
  await rt.S.refineBlocks(vp, [swapped], alive);
  assert.deepEqual([swapped.text, swapped.score, plain(vp.refine)], ['Open the d', 0.6, { tried: 1, replaced: 1 }]);
  assert.ok(rt.logs.includes('refine slot=0 0.40→0.60 "0pen th3 d00r" → "Open the d"'));
  // The same text again is skipped (remembered), not counted.
  const again = block('0pen th3 d00r', 0.4);
  await rt.S.refineBlocks(vp, [again], alive);
  assert.deepEqual(plain(vp.refine), { tried: 0, replaced: 0 });

  const enhanced = block('Ex1t', 0.3);
  replies.push([{ text: 'Exit', score: 0.33 }], [{ text: 'Exit', score: 0.9 }]);
  await rt.S.refineBlocks(vp, [enhanced], alive);
  assert.deepEqual([enhanced.text, enhanced.score], ['Exit', 0.9]);
  assert.ok(rt.logs.includes('enhance slot=0 0.30→0.90'));
  assert.ok(rt.images.length >= 2, 'the enhanced capture went through the pixel steps');

  // Candidates: not skipped, below 0.75, at least 8 logical px high, lowest score first, three at most.
  const list = [block('a1', 0.7), block('a2', 0.1), block('a3', 0.2), block('a4', 0.9), Object.assign(block('a5', 0.05), { h: 7 }),
    Object.assign(block('a6', 0.05), { skip: true }), block('a7', 0.3)];
  const seen = [];
  rt.ocr.items = () => { seen.push(1); return []; };
  vp.refined = new Map();
  assert.equal(await rt.S.refineBlocks(vp, list, alive), 3);
  assert.equal(vp.refine.tried, 3);

  // Pixel steps on a 4 × 3 image: grey (luma), stretch between the 2 % points, sharpen inside.
  const px = [[0, 0, 0], [100, 100, 100], [200, 200, 200], [255, 0, 0],
    [10, 20, 30], [50, 50, 50], [60, 60, 60], [0, 0, 255],
    [255, 255, 255], [120, 120, 120], [30, 30, 30], [0, 255, 0]];
  const img = { width: 4, height: 3, data: new Uint8ClampedArray(px.flatMap((p) => [...p, 128])) };
  rt.S.enhancePixels(img);
  const grey = Array.from({ length: 12 }, (_, i) => img.data[4 * i]);
  // Luma: 0 100 200 76 / 18 50 60 29 / 255 120 30 149; lo 0, hi 255, span 255 → unchanged; inner pixels sharpened.
  const mean = (i) => { const v = [0, 1, 2, 4, 5, 6, 8, 9, 10].map((d) => [0, 100, 200, 76, 18, 50, 60, 29, 255, 120, 30, 149][d + i - 5]); return v.reduce((a, b) => a + b, 0) / 9; };
  assert.deepEqual(grey, [0, 100, 200, 76, 18, Math.max(0, Math.round(50 + 1.1 * (50 - mean(5)))), Math.round(60 + 1.1 * (60 - mean(6))), 29, 255, 120, 30, 149]);
  assert.deepEqual([img.data[21], img.data[22], img.data[23]], [grey[5], grey[5], 255]);
  const flat = { width: 3, height: 3, data: new Uint8ClampedArray(Array.from({ length: 9 }, (_, i) => [100 + i, 100 + i, 100 + i, 255]).flat()) };
  rt.S.enhancePixels(flat);
  // A span of 8 levels at least: 100..108 → (g − 100)·255/8.
  assert.deepEqual(Array.from({ length: 9 }, (_, i) => flat.data[4 * i]).filter((_, i) => i !== 4), [0, 32, 64, 96, 159, 191, 223, 255]);
});

test('drag and resize: nothing stored during a drag, the final rectangle stored once', async () => {
  const rt = setup({ stored: { 'zq.realtimeViewports': [vpAt(0, 100, 100)] } });
  await rt.started();
  const stored = () => rt.store.get('zq.realtimeViewports');
  const before = stored();
  const S = rt.S;
  S.state.viewports[0].lastHash = HASH_A;
  S.setViewportRect(0, { x: 150, y: 160, w: 800, h: 300 }, false);
  assert.equal(stored(), before);
  assert.equal(S.state.viewports[0].lastHash, '');
  S.setViewportRect(0, { x: 150, y: 160, w: 0, h: 300 }, true);
  assert.equal(stored(), before);
  S.setViewportRect(0, { x: 170.4, y: 180, w: 800, h: 300 }, true);
  assert.deepEqual(JSON.parse(stored())[0].rect, { x: 170, y: 180, w: 800, h: 300 });
});

test('bar payload and status kinds; the bar rectangle', async () => {
  const rt = setup({ dpr: 2 });
  assert.deepEqual(plain(rt.S.barRect()), { x: 200, y: 12, w: 1520, h: 88 });
  await rt.started();
  let bar = rt.lastBar();
  assert.deepEqual([bar.status, bar.statusText, bar.canAdd, bar.viewportCount, bar.layouts.length, bar.activeSlot, bar.full.phase],
    ['paused', '已暂停（译文已隐藏）', true, 0, 8, 1, 'off']);
  await rt.S.resume();
  bar = rt.lastBar();
  assert.deepEqual([bar.status, bar.statusText], ['empty', '还没有视口']);
  await rt.S.addViewport();
  rt.S.state.viewports[0].networkFail = true;
  rt.S.emitBar();
  await rt.clock.advance(0);
  assert.deepEqual([rt.lastBar().status, rt.lastBar().statusText], ['error', '翻译异常']);
  // a viewport waiting after a 429: the seconds left, counted down by the loop while nothing else runs
  const vp = rt.S.state.viewports[0];
  vp.backoffMs = 4000;
  vp.backoffUntil = rt.S.util.now() + 4000;
  vp.cooldownUntil = vp.backoffUntil;
  const probes = rt.names().filter((n) => n === 'rt_probe').length;
  const seen = [];
  for (let i = 0; i < 7; i += 1) {
    await rt.clock.advance(500);
    const text = rt.lastBar().statusText;
    if (seen.at(-1) !== text) seen.push(text);
  }
  assert.deepEqual(seen, ['接口限流，4 秒后重试', '接口限流，3 秒后重试', '接口限流，2 秒后重试', '接口限流，1 秒后重试']);
  assert.equal(rt.names().filter((n) => n === 'rt_probe').length, probes, 'nothing captured while it waits');
  await rt.S.stop();
  assert.equal(rt.S.barPayload().status, 'idle');
  assert.equal(rt.S.barPayload().statusText, '已停止');
  assert.deepEqual(rt.names().slice(-5), ['rt_overlay_close_all', 'rt_full_close', 'rt_fab_close', 'rt_bar_close', 'rt_set_running']);
});

// The real-time windows in the real program: the floating bar, button, full-screen layer and overlays over
// another program's window (the tests' text window), their events and painting, the drag and resize loops under
// real presses, the records window and the window queries. Commands go from `main` over the test control channel,
// as the real-time session sends them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDisplay, startApp, startTextWindow, visibleWindows, windowGeometry, waitFor, sleep, pixelAt, artifactPath } from './harness.mjs';

const OVERLAY = { x: 300, y: 350, w: 400, h: 200 };  // on the text window's white page
const BAR = { x: 700, y: 100, w: 360, h: 40 };
const FAB = { x: 1200, y: 600, w: 44, h: 44 };
const MAGENTA = '#ff00ff';
const GREEN = '#00ff00';
const unit = (x, y, w, h, bg, text = '') => ({ x, y, w, h, text: text || ' ', fg: '#ffffff', bg, font_px: 18 });
// the button's dark face and the bar's dark body, over whatever lies beneath
const dark = (hex) => [1, 3, 5].every((i) => parseInt(hex.slice(i, i + 2), 16) < 64);

test('real-time windows', async (t) => {
  const display = await startDisplay({ compositor: true });
  const app = await startApp({ display });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const activeWindow = () => xdo('getactivewindow').then((s) => Number(s.trim()), () => null);
  const invoke = async (cmd, args = {}) => {
    const r = await app.invoke('main', cmd, args);
    assert.equal(r.ok, true, `${cmd}: ${r.error}`);
    return r.value;
  };
  const refused = async (cmd, args) => (await app.invoke('main', cmd, args)).error;
  const shown = (title) => waitFor(() => visibleWindows(display, title).then((w) => w.length === 1 && Number(w[0])), { what: `${title} shown`, interval: 20 });
  const screenPixel = async (x, y) => pixelAt(await display.screenshot(artifactPath('rt-windows-check.png')), x, y);
  const pixelBecomes = (x, y, want, what) => waitFor(async () => (await screenPixel(x, y)) === want, { what });
  const hashOf = async (rect) => (await invoke('rt_capture', { rect })).hash;

  // What `main` hears from the real-time windows, as the session's listeners would.
  await app.waitForReady();
  await app.eval('main', `window.__rt = [];
    for (const n of ['rt:action', 'rt:drag', 'rt:rect', 'rt:fab-pos', 'rt:fab-click'])
      __VORELIN__.event.listen(n, (e) => __rt.push({ n, p: JSON.stringify(e.payload) }));
    return true;`);
  const heard = () => app.eval('main', 'return __rt');
  const hear = (pred, what) => waitFor(async () => (await heard()).find(pred), { what });
  const forget = () => app.eval('main', '__rt.length = 0; return true');

  await invoke('zq_window_minimize');  // `main` out of the way; its page goes on
  const target = await startTextWindow(display, t);
  await target.send('font DejaVu Sans 28');
  await target.send('text The quick brown fox\\njumps over the lazy dog');
  await waitFor(async () => (await activeWindow()) === target.id, { what: 'the text window active' });

  await t.test('floating windows sit exactly where asked, let clicks through and stay above', async () => {
    const t0 = Date.now();
    assert.equal(await invoke('rt_overlay_open', { slot: 2, rect: OVERLAY }), null);
    const overlay = await shown('rt-overlay');
    assert.ok(Date.now() - t0 >= 240, `mapped after ${Date.now() - t0} ms`);
    const g = await windowGeometry(display, overlay);
    assert.deepEqual([g.X, g.Y, g.WIDTH, g.HEIGHT], [OVERLAY.x, OVERLAY.y, OVERLAY.w, OVERLAY.h]);
    await hear((e) => e.n === 'rt:action' && e.p === '{"slot":2,"action":"overlay-ready"}', 'overlay-ready');
    await invoke('rt_overlay_paint', { slot: 2, units: [unit(0, 0, 200, 200, MAGENTA, '译文')] });

    await invoke('rt_bar_open', { rect: BAR });
    await invoke('rt_fab_open', { rect: FAB });
    await hear((e) => e.n === 'rt:action' && e.p === '{"action":"refresh","from":"bar"}', 'the bar page');
    for (const [title, r] of [['rt-bar', BAR], ['rt-fab', FAB]]) {
      const gg = await windowGeometry(display, await shown(title));
      assert.deepEqual([gg.X, gg.Y, gg.WIDTH, gg.HEIGHT], [r.x, r.y, r.w, r.h], title);
    }
    // partly off the screen, and parked far off it, still exactly where asked
    for (const rect of [{ x: 1800, y: 1000, w: 400, h: 200 }, { x: -32000, y: -32000, w: 400, h: 200 }, OVERLAY]) {
      await invoke('rt_overlay_set_rect', { slot: 2, rect });
      await waitFor(async () => {
        const p = await windowGeometry(display, overlay);
        return p.X === rect.x && p.Y === rect.y && p.WIDTH === rect.w && p.HEIGHT === rect.h;
      }, { what: `the overlay at ${JSON.stringify(rect)}` });
    }
    // none of them is in the window manager's lists
    const listed = await display.exec('xprop', ['-root', '_NET_CLIENT_LIST']);
    assert.doesNotMatch(listed, new RegExp(`0x0*${overlay.toString(16)}\\b`));

    // a click on the painted overlay reaches the text window beneath, which stays active
    await xdo('mousemove', 560, 450);
    await xdo('click', 1);
    await target.waitEvent(/^click \d+ \d+ 1$/, 'click');
    assert.equal(await activeWindow(), target.id);
    await xdo('windowactivate', '--sync', target.id);
    await pixelBecomes(350, 450, MAGENTA, 'the overlay painted above the active text window');
    await waitFor(async () => dark(await screenPixel(FAB.x + 8, FAB.y + 22)) && dark(await screenPixel(BAR.x + 30, BAR.y + 30)),
      { what: 'the button and the bar drawn' });
    await display.screenshot(artifactPath('rt-windows.png'));
  });

  await t.test('our captures see through the floating windows, unless recording', async () => {
    const under = await hashOf(OVERLAY);
    await invoke('rt_overlay_visible', { slot: 2, on: false });
    await waitFor(async () => (await visibleWindows(display, 'rt-overlay')).length === 0, { what: 'the overlay hidden' });
    assert.equal(await hashOf(OVERLAY), under, 'the same pixels with the overlay hidden');
    await invoke('rt_overlay_visible', { slot: 2, on: true });
    await pixelBecomes(350, 450, MAGENTA, 'the overlay back with its painting');
    // the session's start and stop rebuild the tray's menu; the overlay goes on drawing
    await invoke('rt_set_running', { running: true });
    await invoke('rt_set_running', { running: false });
    await invoke('rt_overlay_paint', { slot: 2, units: [unit(0, 0, 200, 200, GREEN, 'tray')] });
    await pixelBecomes(350, 450, GREEN, 'a paint after the tray menu rebuilt');

    await invoke('rt_overlay_open', { slot: 4, rect: { x: 1300, y: 200, w: 300, h: 150 } });
    await invoke('rt_full_open', { rect: { x: 0, y: 0, w: 1920, h: 1080 } });
    await shown('rt-full');
    await hear((e) => e.n === 'rt:action' && e.p === '{"action":"full-ready"}', 'full-ready');
    // a green block on the text window's white page, one under the button and one under the bar
    await invoke('rt_full_paint', { units: [unit(900, 400, 200, 200, GREEN), unit(1150, 550, 150, 150, GREEN), unit(650, 80, 450, 80, GREEN)] });
    await pixelBecomes(1000, 500, GREEN, 'the full-screen layer painted');
    const white = 'f'.repeat(64);
    assert.equal(await hashOf({ x: 800, y: 400, w: 300, h: 200 }), white, 'the layer is not in our capture');

    assert.deepEqual(await invoke('rt_set_recording', { on: true }), { ok: true, windows: 4, recording: true });
    assert.notEqual(await hashOf(OVERLAY), under, 'recording: the overlay is in the capture');
    assert.equal(await hashOf({ x: 800, y: 400, w: 300, h: 200 }), white, 'recording: the layer still is not');
    assert.deepEqual(await invoke('rt_set_recording', { on: false }), { ok: true, windows: 4, recording: false });
    assert.equal(await hashOf(OVERLAY), under, 'recording off: out of the capture again');
  });

  await t.test('the full-screen layer leaves the bar and the button above it and clickable', async () => {
    assert.ok(dark(await screenPixel(FAB.x + 8, FAB.y + 22)), 'the button above the layer');
    assert.ok(dark(await screenPixel(BAR.x + 30, BAR.y + 30)), 'the bar above the layer');
    await forget();
    await xdo('mousemove', FAB.x + 22, FAB.y + 22);
    await xdo('click', 1);
    await hear((e) => e.n === 'rt:fab-click', 'the button clicked through the layer');
    await invoke('rt_full_close');
    await waitFor(async () => (await visibleWindows(display, 'rt-full')).length === 0, { what: 'the layer closed' });
  });

  await t.test('events reach the pages exactly', async () => {
    await app.eval('realtime-overlay-2', `window.__got = [];
      for (const n of ['rt:paint', 'rt:hot', 'rt:frames', 'rt:follow-ask'])
        __VORELIN__.event.listen(n, (e) => __got.push(n + ' ' + JSON.stringify(e.payload)));
      return true;`);
    await invoke('rt_overlay_paint', { slot: 2, units: [] });
    await invoke('rt_overlay_clear', { slot: 2 });
    await invoke('rt_overlay_click_through', { slot: 2, ignore: true });
    await invoke('rt_overlay_frames', { slot: 2, frames: true });
    await invoke('rt_overlay_follow_ask', { slot: 2 });
    assert.equal(await invoke('rt_overlay_paint', { slot: 5, units: [] }), null, 'no window: nothing sent, no error');
    const got = await waitFor(async () => {
      const g = await app.eval('realtime-overlay-2', 'return __got');
      return g.length === 5 && g;
    }, { what: 'five events in the overlay' });
    assert.deepEqual(got, [
      'rt:paint {"units":[],"style":null,"bg":null}',
      'rt:paint {"units":[]}',
      'rt:hot {"show":false}',
      'rt:frames {"frames":true,"slot":2}',
      'rt:follow-ask {"ask":null,"slot":2}',
    ]);
    await forget();
    await invoke('rt_overlay_action', { payload: { action: 'close', slot: 1 } });
    const action = await hear((e) => e.n === 'rt:action', 'the action in main');
    assert.equal(action.p, '{"action":"close","slot":1}');

    assert.equal(await refused('rt_overlay_open', { slot: 6, rect: { x: 0, y: 0, w: 0, h: 0 } }), 'SLOT_INVALID');
    assert.equal(await refused('rt_overlay_paint', { slot: 6, units: [] }), 'SLOT_INVALID');
    assert.equal(await refused('rt_bar_open', { rect: { x: 0, y: 0, w: 8193, h: 10 } }), 'RECT_INVALID');
    assert.equal(await refused('rt_bar_edit', {}), "invalid args `on` for command `rt_bar_edit`: command rt_bar_edit missing required key on");
  });

  await t.test('drags and resizes follow real presses', async (tt) => {
    tt.after(() => xdo('mouseup', 1).catch(() => {}));  // never leave the button held for the next steps
    await invoke('rt_overlay_paint', { slot: 2, units: [unit(0, 0, 200, 200, MAGENTA)] });
    await invoke('rt_overlay_click_through', { slot: 2, ignore: false });
    await waitFor(() => app.eval('realtime-overlay-2', "return document.getElementById('rtHotDrag').classList.contains('show')"), { what: 'the overlay taking the mouse' });
    const overlay = Number((await visibleWindows(display, 'rt-overlay'))[0]);
    const lastRect = () => hear((e) => e.n === 'rt:rect' && JSON.parse(e.p).active === false, 'the last rt:rect');

    // drag by (+100, +50) from the drag button at the top-left corner
    await forget();
    await xdo('mousemove', 316, 366);
    await xdo('mousedown', 1);
    await hear((e) => e.n === 'rt:drag', 'rt:drag');
    // a second begin while the loop runs is ignored: one loop moves a window
    await invoke('rt_overlay_begin_drag', { slot: 2 });
    await xdo('mousemove', 366, 391);
    await hear((e) => e.n === 'rt:rect', 'a running rt:rect');
    await xdo('mousemove', 416, 416);
    await xdo('mouseup', 1);
    let end = JSON.parse((await lastRect()).p);
    assert.deepEqual(end, { slot: 2, rect: { x: 400, y: 400, w: 400, h: 200 }, active: false });
    const events = await heard();
    assert.deepEqual(events.filter((e) => e.n === 'rt:drag').map((e) => JSON.parse(e.p)), [{ slot: 2, active: true }]);
    assert.ok(events.filter((e) => e.n === 'rt:rect').every((e, i, all) => JSON.parse(e.p).active === (i < all.length - 1)));
    let g = await windowGeometry(display, overlay);
    assert.deepEqual([g.X, g.Y, g.WIDTH, g.HEIGHT], [400, 400, 400, 200]);

    // the top-left corner dragged past the right edge: width 200, the right edge stays at 800
    await forget();
    await xdo('mousemove', 403, 403);
    await xdo('mousedown', 1);
    await hear((e) => e.n === 'rt:drag', 'rt:drag of the resize');
    await xdo('mousemove', 700, 403);
    await xdo('mousemove', 1000, 400);
    await xdo('mouseup', 1);
    end = JSON.parse((await lastRect()).p);
    assert.deepEqual(end.rect, { x: 600, y: 397, w: 200, h: 203 });
    g = await windowGeometry(display, overlay);
    assert.deepEqual([g.X, g.Y, g.WIDTH, g.HEIGHT], [600, 397, 200, 203]);

    // the floating button: a press, a wobble, a drag (each press waits until the page has handed it to the back end:
    // its own listener runs before the window's)
    await app.eval('rt-fab', "window.__taken = 0; window.addEventListener('mousedown', () => { __taken += 1; }); return true;");
    const press = async (n, moveTo) => {
      await xdo('mousemove', FAB.x + 22, FAB.y + 22);
      await xdo('mousedown', 1);
      await waitFor(() => app.eval('rt-fab', `return __taken === ${n}`), { what: 'the press taken' });
      if (moveTo) await xdo('mousemove', ...moveTo);
      await xdo('mouseup', 1);
    };
    const fabEvents = async (last) => {
      await hear((e) => e.n === last, last);
      return (await heard()).filter((e) => e.n.startsWith('rt:fab')).map((e) => `${e.n} ${e.p}`);
    };
    await forget();
    await press(1);
    assert.deepEqual(await fabEvents('rt:fab-click'), ['rt:fab-click {"moved":0}']);
    await forget();
    await press(2, [FAB.x + 24, FAB.y + 23]);
    assert.deepEqual(await fabEvents('rt:fab-click'), ['rt:fab-pos {"x":1202,"y":601,"moved":true}', 'rt:fab-click {"moved":2}']);
    // a drag of 50 px from where the button is now (the wobble may or may not have moved it: the poll that
    // sees the release moves nothing)
    await forget();
    const fab = Number((await visibleWindows(display, 'rt-fab'))[0]);
    const at = await windowGeometry(display, fab);
    await xdo('mousemove', at.X + 22, at.Y + 22);
    await xdo('mousedown', 1);
    await waitFor(() => app.eval('rt-fab', 'return __taken === 3'), { what: 'the press taken' });
    await xdo('mousemove', at.X + 72, at.Y + 22);
    await waitFor(async () => (await windowGeometry(display, fab)).X === at.X + 50, { what: 'the button following the pointer' });
    await xdo('mouseup', 1);
    await hear((e) => e.n === 'rt:fab-pos', 'rt:fab-pos');
    await sleep(200);  // a click would follow the position at once
    assert.deepEqual((await heard()).map((e) => `${e.n} ${e.p}`), [`rt:fab-pos {"x":${at.X + 50},"y":${at.Y},"moved":true}`]);
    g = await windowGeometry(display, fab);
    assert.deepEqual([g.X, g.Y], [at.X + 50, at.Y]);
  });

  await t.test('typing mode lets the bar take the keyboard and gives it back', async () => {
    await xdo('windowactivate', '--sync', target.id);
    const seen = target.events.length;
    const bar = await shown('rt-bar');
    // a press at the middle of an element of the bar's page, wherever the window now is
    const press = async (selector) => {
      const g = await windowGeometry(display, bar);
      const r = await app.eval('rt-bar', `const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
        return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };`);
      await xdo('mousemove', g.X + r.x, g.Y + r.y);
      await xdo('click', 1);
    };
    await press('#btnSlots');  // the slot panel makes the window taller
    await waitFor(async () => (await windowGeometry(display, bar)).HEIGHT > 100, { what: 'the bar taller for its slot panel' });
    await press('.slot-row .slot-rename');
    await waitFor(() => target.events.slice(seen).includes('focus out'), { what: 'the text window losing the keyboard' });
    await xdo('type', 'abc');
    await waitFor(() => app.eval('rt-bar', "const f = document.querySelector('.slot-edit'); return Boolean(f) && f.value === 'abc'"),
      { what: 'typed keys in the bar' });
    assert.ok(!target.events.slice(seen).some((e) => e.startsWith('key ')), 'no key reached the text window');
    await xdo('key', 'Escape');
    await waitFor(async () => (await activeWindow()) === target.id && target.events.at(-1) === 'focus in', { what: 'the keyboard back' });
  });

  await t.test('the records window opens centred and focused, and comes back when minimised', async () => {
    await invoke('rt_records_open');
    const records = await shown('实时翻译历史');
    await app.waitForPage('rt-records');
    const g = await windowGeometry(display, records);
    assert.deepEqual([g.X, g.Y, g.WIDTH, g.HEIGHT], [510, 220, 900, 640]);
    await waitFor(async () => (await activeWindow()) === records, { what: 'the records window focused' });
    await xdo('windowsize', '--sync', records, 300, 200);  // held at its minimum size
    await waitFor(async () => {
      const m = await windowGeometry(display, records);
      return m.WIDTH === 560 && m.HEIGHT === 400;
    }, { what: 'the records window at 560 x 400' });
    await xdo('windowminimize', '--sync', records);
    // a record added meanwhile shows once the page has heard "rtRec:refresh"
    await invoke('rt_rec_append', { entry: { id: 'r_1', ts: Date.now(), from: 'en', to: 'zh', engine: 'cloud', text: 'refreshed', translated: '已刷新' } });
    await invoke('rt_records_open');
    await shown('实时翻译历史');
    await waitFor(async () => (await activeWindow()) === records, { what: 'restored and focused' });
    await waitFor(() => app.eval('rt-records', "const s = document.querySelector('.rr-src'); return Boolean(s) && s.textContent === 'refreshed'"),
      { what: 'the page loaded afresh' });
    await invoke('rt_records_close');
    await waitFor(async () => (await visibleWindows(display, '实时翻译历史')).length === 0, { what: 'the records window closed' });
  });

  await t.test('closing them all leaves no real-time window', async () => {
    await invoke('rt_overlay_close_all');
    await waitFor(async () => {
      const left = await xdo('search', '--name', '^rt-').catch(() => '');
      return left.trim() === '';
    }, { what: 'no rt- window left' });
  });

  await t.test('window queries', async () => {
    await xdo('windowactivate', '--sync', target.id);
    // the client area and the window manager's frame around it
    const info = await display.exec('xwininfo', ['-id', String(target.id)]);
    const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
    const [left, right, top, bottom] = (await display.exec('xprop', ['-id', String(target.id), '_NET_FRAME_EXTENTS']))
      .split('=')[1].split(',').map(Number);
    const frame = { x: field('Absolute upper-left X') - left, y: field('Absolute upper-left Y') - top,
      w: field('Width') + left + right, h: field('Height') + top + bottom };
    const whole = { x: 0, y: 0, w: 1920, h: 1080 };
    assert.deepEqual(await invoke('rt_window_at', { x: 900, y: 600 }), {
      hwnd: String(target.id), pid: target.pid, exe: 'e2e_text_window', title: 'Target Doc', rect: frame,
      minimized: false, self: false, src: 'dwm', screen: whole,
    });
    assert.equal(await refused('rt_window_at', { x: 1850, y: 60 }), '没有可跟随的窗口');
    const state = await invoke('rt_window_state', { hwnd: ` ${target.id} ` });
    assert.deepEqual(state, { alive: true, minimized: false, foreground: true, fgSelf: false, fsGuess: false, rect: frame, exe: 'e2e_text_window', src: 'dwm', screen: whole });
    assert.deepEqual(await invoke('rt_foreground_app'), { exe: 'e2e_text_window', pid: target.pid, title: 'Target Doc', is_self: false });

    await target.send(`title ${'标'.repeat(300)}`);
    assert.equal((await invoke('rt_window_at', { x: 900, y: 600 })).title, '标'.repeat(120));
    assert.equal((await invoke('rt_foreground_app')).title, '标'.repeat(200));
    await target.send('title Target Doc');

    // rt_probe gives rt_capture's hash; a black window gives CAPTURE_BLACK
    const rect = { x: 300, y: 450, w: 400, h: 200 };
    assert.equal(await invoke('rt_probe', { rect }), await hashOf(rect));
    await target.send('black on');
    await waitFor(async () => (await app.invoke('main', 'rt_probe', { rect })).error === 'CAPTURE_BLACK', { what: 'CAPTURE_BLACK' });
    await target.send('black off');

    await invoke('zq_main_window_show');
    await waitFor(async () => (await invoke('rt_foreground_app')).is_self, { what: 'main in front' });
    assert.equal((await invoke('rt_foreground_app')).exe, 'vorelin');
    assert.deepEqual([(await invoke('rt_window_state', { hwnd: String(target.id) })).foreground,
      (await invoke('rt_window_state', { hwnd: String(target.id) })).fgSelf], [false, true]);
    // the cursor, in screen pixels and in main's own
    await xdo('mousemove', 123, 456);
    assert.deepEqual(await invoke('rt_cursor_pos'), { x: 123, y: 456 });
    const main = await windowGeometry(display, (await visibleWindows(display, 'Vorelin'))[0]);
    await xdo('mousemove', main.X + 100, main.Y + 50);
    assert.deepEqual(await invoke('zq_cursor_pos'), { x: 100, y: 50 });
    await invoke('zq_window_minimize');

    await xdo('windowminimize', '--sync', target.id);
    await waitFor(async () => {
      const s = await invoke('rt_window_state', { hwnd: String(target.id) });
      assert.equal(s.alive, true, 'a minimised window is alive');
      return s.minimized;
    }, { what: 'minimized' });
    await target.send('restore');
    await target.send('fullscreen');
    await waitFor(async () => (await invoke('rt_window_state', { hwnd: String(target.id) })).fsGuess, { what: 'fsGuess full-screen' });
    await target.send('unfullscreen');

    for (const hwnd of ['0x1f', '', '-5', '99999999999']) assert.deepEqual(await invoke('rt_window_state', { hwnd }), { alive: false }, hwnd);
    target.stop();
    await waitFor(async () => (await invoke('rt_window_state', { hwnd: String(target.id) })).alive === false, { what: 'a closed window not alive' });

    // two monitors of 960 x 1080 side by side: the one under the cursor
    await display.exec('xrandr', ['--setmonitor', 'left', '960/254x1080/286+0+0', 'screen']);
    await display.exec('xrandr', ['--setmonitor', 'right', '960/254x1080/286+960+0', 'none']);
    await xdo('mousemove', 1500, 500);
    assert.deepEqual(await invoke('rt_screen_rect'), { x: 960, y: 0, w: 960, h: 1080 });
    await xdo('mousemove', 100, 100);
    assert.deepEqual(await invoke('rt_screen_rect'), { x: 0, y: 0, w: 960, h: 1080 });
  });
});

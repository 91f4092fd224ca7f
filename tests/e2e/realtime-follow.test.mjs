// Real-time window following, layout slots and the full-screen pass end to end: a viewport placed from the bar over
// the tests' text window ("Target Doc") asks to follow it and then moves, hides and lets go with that window; a
// second text window stands for another program. The bar's slot panel saves and switches layouts; the floating
// button runs a full-screen pass over a 30-line page with the chat fake as the engine. Every user step is real
// input (xdotool); the state is read through the test control channel. One program start; waits are on conditions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, visibleWindows, windowGeometry, waitFor, artifactPath, pixelAt, nudgeUntil } from './harness.mjs';
import { realtimeScene, clickInWindow } from './realtime-scene.mjs';

const STEP = { timeout: 240000 };
// the sum of a "#rrggbb" pixel's channels
const brightness = (hex) => [1, 3, 5].reduce((sum, i) => sum + parseInt(hex.slice(i, i + 2), 16), 0);

test('real-time following, layouts and the full-screen pass', async (t) => {
  const display = await startDisplay({ compositor: true });
  t.after(() => display.stop());
  const app = await startApp({ display });
  t.after(() => app.stop());
  await app.waitForReady();
  const main = (js, o) => app.eval('main', js, o);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const { chat, other, target } = await realtimeScene(t, display, app);
  await other.send('text Another program');
  await app.invoke('main', 'zq_window_minimize');

  const state = () => main('return RealtimeSession.getState()');
  const vp0 = async () => (await state()).viewports[0];
  const logLines = async () => {
    const root = await main('return RealtimeSession.state.logRoot');
    const file = root ? path.join(root, 'logs', 'realtime.log') : '';
    return file && existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
  };
  // the next follow-loop line in the log: ten ticks of the loop have run since `from`
  const followTicks = async (from) => waitFor(async () => (await logLines()).slice(from).some((l) => / follow tick n=/.test(l)),
    { timeout: 30000, what: 'ten follow ticks' });
  const overlayGeometry = async () => {
    const [id] = await visibleWindows(display, 'rt-overlay');
    return id ? windowGeometry(display, id) : null;
  };
  const clickIn = (title, label, selector, ready = null) => clickInWindow(display, app, title, label, selector, ready);
  const barText = () => app.eval('rt-bar', "return document.getElementById('rtStatusText').textContent");

  await main('RealtimeSession.start({}); return true;');
  t.after(() => main('await RealtimeSession.stop(); return true;').catch(() => null));
  await waitFor(async () => (await barText()) === '已暂停（译文已隐藏）', { timeout: 90000, what: 'the session started, paused' });
  // the bar's window takes the width of its buttons a moment after the page has laid them out
  await waitFor(async () => {
    const [bid] = await visibleWindows(display, 'rt-bar');
    const g = bid ? await windowGeometry(display, bid) : null;
    return g && Math.abs(g.X + g.WIDTH / 2 - 960) <= 1
      && app.eval('rt-bar', 'return document.documentElement.scrollWidth <= window.innerWidth');
  }, { what: 'the bar fitted to its buttons' });
  await waitFor(async () => {
    const file = await display.screenshot(artifactPath('realtime-bar.png'));
    return brightness(await pixelAt(file, 960, 10)) < 300;
  }, { what: 'the bar on screen' });

  await t.test('a viewport placed over "Target Doc" asks to follow it; "跟随" binds it', STEP, async () => {
    await clickIn('rt-bar', 'rt-bar', '#btnAdd');
    await waitFor(async () => (await vp0())?.pending, { timeout: 30000, what: 'the follow question' });
    await waitFor(() => app.eval('realtime-overlay-0', `const a = document.getElementById('rtFollowAskText');
      return a && a.textContent === '跟随「Target Doc」？' && a.getBoundingClientRect().width > 0`), { what: 'the capsule drawn' });
    // the pointer on "跟随" first: the question lasts 10 s and the overlay takes the mouse only once its hover
    // watch has seen the pointer over the capsule
    const [oid] = await visibleWindows(display, 'rt-overlay');
    const og = await windowGeometry(display, oid);
    const yes = await app.eval('realtime-overlay-0', `const y = document.getElementById('rtFollowYes').getBoundingClientRect();
      return { x: Math.round(y.x + y.width / 2), y: Math.round(y.y + y.height / 2) };`);
    await xdo('mousemove', og.X + yes.x, og.Y + yes.y);
    await waitFor(() => main('return RealtimeSession.state.viewports[0].clickThrough === false'), { what: 'the overlay taking the mouse' });
    // the picture for the record (the compositor may show it late, so it is not checked here)
    await display.screenshot(artifactPath('realtime-follow-ask.png'));
    await xdo('click', 1);
    const v = await waitFor(async () => (await vp0())?.follow, { what: 'the binding' });
    const tg = await windowGeometry(display, target.id);
    assert.equal(v.hwnd, String(target.id));
    assert.equal(v.exe, 'e2e_text_window');
    assert.equal(v.title, 'Target Doc');
    const rect = (await vp0()).rect;
    assert.ok(Math.abs(rect.x - tg.X - v.dx) <= 12 && Math.abs(rect.y - tg.Y - v.dy) <= 40, `dx ${v.dx} dy ${v.dy} for ${JSON.stringify(rect)} over ${JSON.stringify(tg)}`);

    // the binding survives a stop and a start (it goes into the active layout slot and comes back from it)
    await main('await RealtimeSession.stop(); return true;');
    await main('RealtimeSession.start({}); return true;');
    await waitFor(async () => (await barText().catch(() => '')) === '已暂停（译文已隐藏）', { timeout: 90000, what: 'the session started again' });
    const kept = await waitFor(async () => (await vp0())?.follow, { what: 'the binding after the start' });
    assert.deepEqual([kept.hwnd, kept.exe, kept.title], [String(target.id), 'e2e_text_window', 'Target Doc']);
    await waitFor(async () => (await overlayGeometry()) !== null, { what: 'the overlay back' });
  });

  await t.test('the overlay moves with the window, not by 1 px, and stops at the monitor\'s edge', STEP, async () => {
    // the window manager places the moved window by its frame: the overlay keeps its offset to the client window
    const before = await overlayGeometry();
    const tg = await windowGeometry(display, target.id);
    await xdo('windowmove', target.id, tg.X + 60, tg.Y + 40);
    const moved = await waitFor(async () => {
      const [g, t2] = [await overlayGeometry(), await windowGeometry(display, target.id)];
      return t2.X !== tg.X && g && g.X - t2.X === before.X - tg.X && g.Y - t2.Y === before.Y - tg.Y && g;
    }, { what: 'the overlay moved with the window' });
    assert.deepEqual([moved.WIDTH, moved.HEIGHT], [before.WIDTH, before.HEIGHT]);
    const r1 = (await vp0()).rect;
    const n = (await logLines()).length;
    // xdotool places the frame where it is told: one pixel from where the last move put it
    await xdo('windowmove', target.id, tg.X + 61, tg.Y + 40);
    await followTicks(n);
    assert.deepEqual((await vp0()).rect, r1);
    await xdo('windowmove', target.id, 1500, tg.Y + 40);
    await waitFor(async () => (await vp0()).rect.x === 1920 - r1.w, { what: 'the viewport at the right edge' });
    await xdo('windowmove', target.id, tg.X, tg.Y);
    await waitFor(async () => (await vp0()).rect.x < 1920 - r1.w, { what: 'the viewport back' });
  });

  await t.test('translating, the window moved by 300 px: its old text is gone from the old place within two polls', STEP, async () => {
    // two lines in the right-hand column, which lies under the viewport
    await target.send('columns |\\n\\n\\n\\nHello world\\n\\n\\nOpen the door');
    await target.send('activate');
    await waitFor(async () => !(await vp0()).followHidden, { what: 'the overlay shown with the target in front' });
    await main('await RealtimeSession.resume(); return true;');
    // What the overlay shows, at its place on the screen.
    const shown = async () => {
      const g = await overlayGeometry();
      if (!g) return [];
      const units = await app.eval('realtime-overlay-0', `return [...document.querySelectorAll('#stage .rt-unit')].map((e) => {
        const r = e.getBoundingClientRect();
        return { text: e.textContent, x: Math.round(r.x), y: Math.round(r.y) };
      });`).catch(() => []);
      return units.map((u) => ({ text: u.text, x: g.X + u.x, y: g.Y + u.y }));
    };
    const old = await waitFor(async () => {
      const got = await shown();
      return ['你好，世界', '打开门'].every((w) => got.some((u) => u.text === w)) && got;
    }, { timeout: 120000, what: 'both lines translated' });
    const atOldPlace = (got) => got.filter((u) => old.some((o) => o.text === u.text && Math.abs(o.x - u.x) <= 4 && Math.abs(o.y - u.y) <= 4));
    const polls = () => main('return RealtimeSession.state.tickSeq');
    const tg = await windowGeometry(display, target.id);
    const before = (await vp0()).rect;
    await xdo('windowmove', '--sync', target.id, tg.X + 300, tg.Y);
    const moved = await polls();
    // A look that still finds an old unit at its old place was taken after at least the polls counted before it.
    let stillSeen = moved;
    await waitFor(async () => {
      const seq = await polls();
      if (atOldPlace(await shown()).length) {
        stillSeen = seq;
        return false;
      }
      return true;
    }, { timeout: 60000, what: 'the old units gone from their old place' });
    // One or two polls on a responsive machine (the lag itself is rt_follow_lag_median's); a few more on a starved
    // one, where the overlay's own move waits for its turn. Left behind, they stayed some 24 polls.
    console.log(`old units gone ${stillSeen - moved} polls after the move`);
    assert.ok(stillSeen - moved <= 6, `old units still at their old place ${stillSeen - moved} polls after the move`);
    // they are at the window's new place instead
    await waitFor(async () => {
      const now = await windowGeometry(display, target.id);
      const [dx, dy] = [now.X - tg.X, now.Y - tg.Y];
      const got = await shown();
      return dx >= 300 && old.every((o) => got.some((u) => u.text === o.text && Math.abs(o.x + dx - u.x) <= 4 && Math.abs(o.y + dy - u.y) <= 4));
    }, { what: 'the translations moved with the window' });
    await xdo('windowmove', target.id, tg.X, tg.Y);
    await main('await RealtimeSession.pause(); return true;');
    // the window manager places the frame where it is told: the viewport keeps its offset to the window
    await waitFor(async () => (await vp0()).rect.x - before.x === (await windowGeometry(display, target.id)).X - tg.X,
      { what: 'the viewport back with the window' });
  });

  await t.test('minimised: hidden; restored: shown; another program in front hides it, the bar does not', STEP, async () => {
    await target.send('minimize');
    await waitFor(async () => (await vp0()).followHidden && !(await visibleWindows(display, 'rt-overlay')).length, { what: 'hidden' });
    await target.send('restore');
    await waitFor(async () => !(await vp0()).followHidden && (await visibleWindows(display, 'rt-overlay')).length, { what: 'shown' });
    const og = await windowGeometry(display, other.id);
    await xdo('mousemove', og.X + 100, og.Y + 100);
    await xdo('click', 1);
    await waitFor(async () => (await vp0()).followHidden, { what: 'hidden behind the other program' });
    const tg = await windowGeometry(display, target.id);
    await xdo('mousemove', tg.X + 20, tg.Y + tg.HEIGHT - 20);
    await xdo('click', 1);
    await waitFor(async () => !(await vp0()).followHidden, { what: 'shown with the target in front' });
    const n = (await logLines()).length;
    await clickIn('rt-bar', 'rt-bar', '#btnFrames');
    await followTicks(n);
    assert.equal((await vp0()).followHidden, false);
  });

  await t.test('closing the target leaves the viewport where it is, with the note on the bar', STEP, async () => {
    const before = (await vp0()).rect;
    target.stop();
    await waitFor(async () => (await barText()) === '跟随的窗口已关闭，视口留在原位', { what: 'the note on the bar' });
    await display.screenshot(artifactPath('realtime-follow-closed.png'));
    const v = await vp0();
    assert.equal(v.follow, null);
    assert.deepEqual(v.rect, before);
  });

  await t.test('layouts: "保存" into 视口1, a rename typed into the bar, the empty 视口2 closes the overlays, 视口1 brings them back', STEP, async () => {
    // two default-sized viewports are all that fit on the screen beside each other
    await clickIn('rt-bar', 'rt-bar', '#btnAdd');
    await waitFor(async () => (await state()).viewports.length === 2, { what: 'two viewports' });
    const saved = (await state()).viewports.map((v) => v.rect);
    await clickIn('rt-bar', 'rt-bar', '#btnSave');
    await waitFor(() => main("return App.ui.notices.includes('当前布局已保存到「视口1」')"), { what: 'the saved notice' });
    await other.send('activate');
    await waitFor(async () => Number((await xdo('getactivewindow')).trim()) === other.id, { what: 'the other program in front' });
    await clickIn('rt-bar', 'rt-bar', '#btnSlots');
    const rows = await waitFor(() => app.eval('rt-bar', `const rows = [...document.querySelectorAll('#slotList .slot-row')];
      return rows.length === 8 && rows.map((r) => [r.querySelector('.slot-name')?.textContent, r.classList.contains('active')]);`), { what: 'the slot list' });
    assert.deepEqual(rows.map((r) => r[0]), ['视口1', '视口2', '视口3', '视口4', '视口5', '视口6', '视口7', '视口8']);
    assert.deepEqual(rows.map((r) => r[1]), [true, false, false, false, false, false, false, false]);
    const [bid] = await visibleWindows(display, 'rt-bar');
    await waitFor(async () => (await windowGeometry(display, bid)).HEIGHT > 200, { what: 'the bar grown for its panel' });
    await waitFor(async () => {
      const file = await display.screenshot(artifactPath('realtime-bar-slots.png'));
      const g = await windowGeometry(display, bid);
      return brightness(await pixelAt(file, g.X + 20, g.Y + 120)) < 300;
    }, { what: 'the slot panel on screen' });
    // a rename typed into the bar; then the program in front has the keyboard again
    await clickIn('rt-bar', 'rt-bar', '#slotList .slot-row[data-slot="3"] .slot-rename');
    await waitFor(() => app.eval('rt-bar', "const f = document.querySelector('#slotList .slot-edit'); return Boolean(f) && document.activeElement === f && document.hasFocus()"),
      { what: 'the name field with the keyboard' });
    await xdo('type', '--delay', 40, 'Reading');
    await xdo('key', 'Return');
    await waitFor(async () => (await main('return RealtimeSession.layoutsPayload()[2].name')) === 'Reading', { what: 'the slot renamed' });
    await waitFor(async () => Number((await xdo('getactivewindow')).trim()) === other.id, { what: 'the keyboard back with the other program' });
    await clickIn('rt-bar', 'rt-bar', '#slotList .slot-row[data-slot="2"] .slot-name');
    await waitFor(async () => (await state()).viewports.length === 0 && !(await visibleWindows(display, 'rt-overlay')).length,
      { what: 'the overlays closed' });
    assert.equal((await state()).running, true);
    await clickIn('rt-bar', 'rt-bar', '#btnSlots');
    await clickIn('rt-bar', 'rt-bar', '#slotList .slot-row[data-slot="1"] .slot-name');
    await waitFor(async () => (await visibleWindows(display, 'rt-overlay')).length === 2, { what: 'two overlays back' });
    assert.deepEqual((await state()).viewports.map((v) => v.rect), saved);
  });


  await t.test('the bar: at the top, centred; with "藏起" it parks off screen with the button and comes back at the top', STEP, async () => {
    const [bid] = await visibleWindows(display, 'rt-bar');
    await waitFor(async () => {
      const g = await windowGeometry(display, bid);
      return g.Y === 6 && g.HEIGHT === 44 && Math.abs(g.X + g.WIDTH / 2 - 960) <= 1;
    }, { what: 'the bar centred at the top' });
    await waitFor(async () => {
      const file = await display.screenshot(artifactPath('realtime-bar-shown.png'));
      return brightness(await pixelAt(file, 960, 10)) < 300;
    }, { what: 'the bar on screen' });
    await clickIn('rt-bar', 'rt-bar', '#btnAutoHide');
    const [fid] = await visibleWindows(display, 'rt-fab');
    await xdo('mousemove', 960, 600);
    await waitFor(async () => (await windowGeometry(display, bid)).X === -32000 && (await windowGeometry(display, fid)).X === -32000,
      { what: 'the bar and the button parked at -32000' });
    await xdo('mousemove', 960, 0);
    await waitFor(async () => (await windowGeometry(display, bid)).Y === 6 && (await windowGeometry(display, fid)).X > 0,
      { what: 'the bar and the button back' });
    await xdo('mousemove', 960, 25);
    await clickIn('rt-bar', 'rt-bar', '#btnAutoHide');
  });

  // ---- the full-screen pass, over the other program's window made a page of 30 lines in two columns
  const fabClick = async () => {
    const [id] = await waitFor(() => visibleWindows(display, 'rt-fab').then((w) => w.length && w), { what: 'the floating button' });
    const g = await windowGeometry(display, id);
    await xdo('mousemove', g.X + Math.round(g.WIDTH / 2), g.Y + Math.round(g.HEIGHT / 2));
    await xdo('click', 1);
  };
  const column = (from) => Array.from({ length: 15 }, (_, i) => `Line ${from + i} of the page`).join('\\n\\n');
  await other.send('move 60 70');
  await other.send('size 1400 820');
  await other.send('font DejaVu Sans 20');

  await t.test('the floating button translates the 30-line page onto the layer, then goes cool', STEP, async () => {
    await other.send(`columns ${column(1)}|${column(16)}`);
    await other.send('activate');
    const page = await windowGeometry(display, other.id);
    const before = await display.screenshot(artifactPath('realtime-fullscreen-page.png'));
    const n = (await logLines()).length;
    await fabClick();
    const done = await waitFor(async () => (await logLines()).slice(n).find((l) => / full (done|ocr error|capture error)/.test(l)),
      { timeout: 180000, what: 'the pass done' });
    assert.match(done, / full done blocks=\d+ units=\d+ /);
    const shown = await waitFor(() => app.eval('rt-full', "return [...document.querySelectorAll('.rt-unit')].map((e) => e.textContent).join('\\n')"),
      { what: 'units on the layer' });
    // OCR may drop the spaces between words
    const lines = new Set([...shown.matchAll(/Line\s*(\d+)\s*of/g)].map((m) => Number(m[1])));
    assert.ok(lines.size >= 28, `translated lines ${[...lines].sort((a, b) => a - b)} in ${JSON.stringify(shown)}`);
    assert.match(shown, /译:/);
    // the layer was opened without waiting when the translation began: it may still be mapping
    const [fid] = await waitFor(async () => {
      const ids = await visibleWindows(display, 'rt-full');
      return ids.length ? ids : null;
    }, { what: 'the layer on screen' });
    assert.ok(fid, 'the layer is on screen');
    // the layer paints a moment after it maps: the page's area changes where the translations cover the lines
    const crop = `[${page.WIDTH}x${page.HEIGHT}+${page.X}+${page.Y}]`;
    await waitFor(async () => {
      const file = await display.screenshot(artifactPath('realtime-fullscreen.png'));
      // compare exits with 1 when the pictures differ; the count of differing pixels is on stderr either way
      const r = spawnSync('compare', ['-metric', 'AE', '-fuzz', '10%', before + crop, file + crop, 'null:'], { encoding: 'utf8' });
      return Number.parseFloat(r.stderr) > 5000;
    }, { what: 'the translations painted over the page' });
  });

  await t.test('the layer stays after its pass and goes on Escape', STEP, async () => {
    const n = (await logLines()).length;
    assert.ok((await visibleWindows(display, 'rt-full')).length, 'the layer of the finished pass is up');
    await xdo('key', 'Escape');
    await waitFor(async () => !(await visibleWindows(display, 'rt-full')).length && !(await main('return RealtimeSession.mod.fullOpen')),
      { what: 'the layer gone on Escape' });
    assert.ok((await logLines()).slice(n).some((l) => / full hide by=esc /.test(l)));
  });

  await t.test('a page of over 4,000 characters is refused, nothing sent', STEP, async () => {
    const long = Array.from({ length: 48 }, (_, i) => `Row ${i} ` + 'lorem ipsum dolor sit amet '.repeat(7)).join('\\n');
    await other.send('size 1800 1000');
    await other.send('font DejaVu Sans 16');
    await other.send(`text ${long}`);
    const requests = chat.count();
    await waitFor(async () => {
      const f = await main('return RealtimeSession.getState().full');
      return f.phase === 'off' && !f.cooling;
    }, { what: 'the last pass over' });
    await fabClick();
    const note = await waitFor(async () => {
      const text = await barText();
      return /^内容太多（\d+ 字），换个区域或分两次$/.test(text) && text;
    }, { timeout: 180000, what: 'the over-limit note' })
      .catch(async (e) => { throw new Error(`${e.message}; log: ${(await logLines()).filter((l) => / full /.test(l)).slice(-5).join(' | ')}`); });
    assert.ok(Number(/（(\d+) 字/.exec(note)[1]) > 4000);
    assert.equal(chat.count(), requests);

  });

  // ---- the button's ring, a click while it cools, a cancel and a failing engine: each page's texts are new to the
  // translator's cache, so that its blocks go to the chat fake
  const rows = (word, rest) => Array.from({ length: 4 }, (_, i) => `${word} ${i + 1} ${rest}`).join('\\n\\n');
  // ready for another pass: none running, the last one cooled down and its layer hidden (with Escape, with `hide`
  // as given, or left up for null)
  const passOver = async (hide = () => xdo('key', 'Escape')) => {
    await waitFor(async () => {
      const f = (await state()).full;
      return f.phase === 'off' && !f.cooling;
    }, { timeout: 60000, what: 'the last pass over' });
    if (!hide || !(await main('return RealtimeSession.mod.fullOpen'))) return;
    await hide();
    await waitFor(async () => !(await main('return RealtimeSession.mod.fullOpen')) && !(await visibleWindows(display, 'rt-full')).length,
      { what: 'the last layer hidden' });
  };
  const fullLines = async (from) => (await logLines()).slice(from).filter((l) => / full /.test(l));
  // the arc of a ring as the button's page holds it: the blue part, in degrees (0 for the idle ring)
  const arcOf = (bg) => Math.max(0, ...[...String(bg).matchAll(/(?:#63b8ff|rgb\(99,\s*184,\s*255\))\s+(?:0deg\s+)?([\d.]+)deg/gi)].map((m) => Number(m[1])));
  // Every look of the button as its page shows it, and every trigger as it reaches the session (the cooldown and the
  // phase before and after it), and the translations the pass has in flight.
  await app.eval('rt-fab', `window.__looks = [];
    const fab = document.getElementById('fab'), ring = document.getElementById('ring'), core = document.getElementById('core');
    new MutationObserver(() => __looks.push({ ring: ring.style.background, face: core.textContent,
      spin: fab.classList.contains('spin'), cooling: fab.classList.contains('cooling') }))
      .observe(fab, { attributes: true, childList: true, characterData: true, subtree: true });
    return true;`);
  await main(`const S = RealtimeSession;
    const trigger = S.fullTrigger, translateNew = S.translateNew;
    window.__triggers = [];
    window.__batches = { started: 0, ended: 0 };
    S.fullTrigger = function (...a) {
      const seen = { cooling: S.fullPayload().cooling, before: S.state.full.phase };
      const r = trigger.apply(this, a);
      __triggers.push({ ...seen, after: S.state.full.phase });
      return r;
    };
    S.translateNew = async function (vp, ...a) {
      const mine = vp && vp.slot === -1;
      if (mine) __batches.started += 1;
      try { return await translateNew.call(this, vp, ...a); } finally { if (mine) __batches.ended += 1; }
    };
    window.__unwatch = () => { S.fullTrigger = trigger; S.translateNew = translateNew; };
    return true;`);
  t.after(() => main('__unwatch(); return true;').catch(() => null));

  await t.test('the button\'s ring fills, then "✓"; a click while it cools does nothing', STEP, async () => {
    await other.send('size 1400 820');
    await other.send('font DejaVu Sans 20');
    await other.send(`columns ${column(1)}|${column(16)}`);
    await other.send('activate');
    // The second click must reach the session within its second of cooling; on a machine too slow for that it
    // starts a pass of its own, and the round is tried again.
    let round = null;
    for (let attempt = 0; attempt < 3 && !round; attempt += 1) {
      await passOver();
      const n = (await logLines()).length;
      const looked = await app.eval('rt-fab', 'return __looks.length');
      const triggered = await main('return __triggers.length');
      await fabClick();
      await waitFor(async () => {
        if ((await state()).full.cooling) return true;
        const lines = await fullLines(n);
        if (lines.some((l) => / full (ocr|capture) error/.test(l))) throw new Error(lines.join(' | '));
        return lines.some((l) => / full done /.test(l));
      }, { timeout: 180000, interval: 20, what: 'the pass done' });
      await xdo('click', 1);
      const [first, second] = await waitFor(async () => {
        const all = await main('return __triggers');
        return all.length >= triggered + 2 && all.slice(triggered, triggered + 2);
      }, { what: 'both clicks at the session' });
      assert.deepEqual([first.before, first.after], ['off', 'ocr']);
      if (second.cooling) round = { n, looked, second };
    }
    assert.ok(round, 'a click reached the session while it was cooling');
    assert.notEqual(round.second.after, 'ocr', 'the click while cooling started no pass');
    assert.equal(round.second.after, round.second.before);
    await passOver(null);
    const lines = await fullLines(round.n);
    assert.equal(lines.filter((l) => / full done /.test(l)).length, 1, lines.join(' | '));
    assert.ok(!lines.some((l) => / full cancel /.test(l)), lines.join(' | '));
    const looks = (await app.eval('rt-fab', 'return __looks')).slice(round.looked);
    const check = looks.findIndex((l) => l.face === '✓');
    assert.ok(looks.findIndex((l) => l.spin) >= 0 && looks.findIndex((l) => l.spin) < check, 'the ring spins while the screen is read');
    const arcs = looks.slice(0, check).filter((l) => !l.spin).map((l) => arcOf(l.ring)).filter((a) => a > 0);
    // a batch of twelve blocks done, more to come: part of the ring is blue
    assert.ok(arcs.some((a) => a < 360), `the ring grows batch by batch: ${arcs}`);
    assert.deepEqual(arcs, [...arcs].sort((a, b) => a - b), `the ring only grows: ${arcs}`);
    assert.equal(arcOf(looks[check].ring), 360);
    assert.equal(looks[check].cooling, true, 'greyed while cooling');
    assert.ok(!looks.slice(check).some((l) => l.spin), 'no second pass after the check mark');
    await waitFor(async () => {
      const last = (await app.eval('rt-fab', 'return __looks')).at(-1);
      return last.face === '译' && !last.cooling && arcOf(last.ring) === 0;
    }, { what: 'the button idle again' });
  });

  await t.test('a second click hides the finished layer; a click during the translation cancels the pass and closes the layer; late answers paint nothing', STEP, async () => {
    await other.send(`text ${rows('Row', 'of the cancelled page')}`);
    const hidden = (await logLines()).length;
    await passOver(fabClick);
    assert.ok((await logLines()).slice(hidden).some((l) => / full hide by=button phase=off$/.test(l)), 'the layer went on the click');
    const n = (await logLines()).length;
    const sent = chat.count();
    const batches = await main('return __batches.started');
    chat.slow(6000);
    try {
      await fabClick();
      await waitFor(async () => (await state()).full.phase === 'translate' && chat.count() > sent,
        { timeout: 180000, what: 'a translation in flight' });
      await xdo('click', 1);
      await waitFor(async () => (await state()).full.phase === 'off' && !(await visibleWindows(display, 'rt-full')).length,
        { what: 'the pass cancelled, the layer closed' });
      assert.ok((await fullLines(n)).some((l) => / full cancel phase=translate$/.test(l)), (await fullLines(n)).join(' | '));
      // the answers in flight come in, and the cancelled pass sends no further batch and paints nothing
      await waitFor(() => main('return __batches.started === __batches.ended'), { timeout: 60000, what: 'the answers in flight' });
      assert.equal(await main('return __batches.started'), batches + 1);
      assert.deepEqual(await main('return RealtimeSession.mod.fullUnits'), []);
      assert.equal((await state()).full.phase, 'off');
      assert.deepEqual(await visibleWindows(display, 'rt-full'), []);
      assert.ok(!(await fullLines(n)).some((l) => / full done /.test(l)));
    } finally {
      chat.reset();
    }
  });

  await t.test('with the engine answering 503 the bar says the translation failed and the layer closes, even unbuilt', STEP, async () => {
    await other.send(`text ${rows('Item', 'on the failing page')}`);
    await passOver();
    const sent = chat.count();
    chat.failWith(503);
    try {
      await fabClick();
      await waitFor(async () => (await barText()) === '翻译失败，请检查翻译引擎', { timeout: 180000, what: 'the failure on the bar' })
        .catch(async (e) => { throw new Error(`${e.message}; log: ${(await fullLines(0)).slice(-5).join(' | ')}`); });
      assert.ok(chat.count() > sent, 'the blocks were sent');
      assert.equal((await state()).full.phase, 'off');
      assert.equal(await main('return RealtimeSession.mod.fullOpen'), false);
      await waitFor(async () => !(await visibleWindows(display, 'rt-full')).length, { what: 'the layer closed' });
    } finally {
      chat.reset();
    }
    // A pass failing at once closes the layer before its builder has made it: the builder closes it, never shows it.
    const from = app.stderr.length;
    await main(`FileBackend._invoke('rt_full_open', { rect: { x: 0, y: 0, w: 1920, h: 1080 } }).catch(() => null);
      FileBackend._invoke('rt_full_close', {}).catch(() => null);
      return true;`);
    await waitFor(() => app.stderr.slice(from).includes('rt-full closed while it was being built'), { what: 'the builder done' });
    assert.deepEqual(await visibleWindows(display, 'rt-full'), []);
  });

  await t.test('the floating button dropped half off-screen comes back inside and is kept', STEP, async () => {
    const [id] = await visibleWindows(display, 'rt-fab');
    const g = await windowGeometry(display, id);
    await xdo('mousemove', g.X + 2, g.Y + 20);
    await xdo('mousedown', 1);
    // the drag loop follows the pointer while the button is held; dropped with most of the button off the screen
    await nudgeUntil(display, [1918, 500], async () => (await windowGeometry(display, id)).X >= 1900, 'the button dragged to the edge');
    await xdo('mouseup', 1);
    const kept = await waitFor(() => main("return JSON.parse(localStorage.getItem('zq.realtimeFab'))"), { what: 'the stored place' });
    assert.equal(kept.x, 1920 - g.WIDTH);
    await waitFor(async () => {
      const now = await windowGeometry(display, id);
      return now.X + now.WIDTH <= 1920 && now.X === kept.x;
    }, { what: 'the button inside the screen' });
  });
});

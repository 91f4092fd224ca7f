// Real-time session from the settings panel, layout slots over a stop and start, per-application layouts and
// stored bindings over a restart. The tab 翻译 → 屏幕实时翻译, reached by real clicks, starts the session once on a
// double press and shows its figures as they change; a viewport over our own main window gets no follow question,
// one over "Target Doc" gets one that goes unanswered after 10 s. Slot 4 with two viewports comes back at the
// next start whatever program is in front. Then, with an empty slot active, a viewport bound to "Target Doc" is
// stored under that program's layout; the program quits, the window closes, and after a restart the layout comes
// back with the binding dropped without a note. Every user step is real input (xdotool) or the tray.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, artifactPath, pixelAt,
  settledWindow, pagePointer, sleep } from './harness.mjs';
import { realtimeScene, clickInWindow } from './realtime-scene.mjs';

const STEP = { timeout: 240000 };
const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

// Whether a file under `dir` holds `text` (as UTF-8 or UTF-16, the way the web view's storage keeps values).
function storedOnDisk(dir, text) {
  const needles = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  const walk = (d) => readdirSync(d, { withFileTypes: true }).some((e) => {
    const p = path.join(d, e.name);
    if (e.isDirectory()) return walk(p);
    if (!e.isFile() || statSync(p).size > 64 * 1024 * 1024) return false;
    const data = readFileSync(p);
    return needles.some((n) => data.includes(n));
  });
  return existsSync(dir) && walk(dir);
}

test('real-time settings tab, layout slots over a restart and stored bindings', async (t) => {
  const display = await startDisplay({ compositor: true });
  t.after(() => display.stop());
  const home = makeHome();
  let app = await startApp({ display, home });
  t.after(() => app.stop());
  await app.waitForReady();
  const main = (js, o) => app.eval('main', js, o);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  // "Other Doc" is a second window of the same program as "Target Doc", away from the screen's centre
  const { other, target } = await realtimeScene(t, display, app);

  // the session's own state, read past any wrapper a test puts on getState
  const state = () => main('return (RealtimeSession.__getState || RealtimeSession.getState).call(RealtimeSession)');
  // the session's log, kept over the restart (the page learns where it goes only when a session starts)
  let logFile = '';
  const logLines = async () => {
    if (!logFile) {
      const root = await main('return RealtimeSession.state.logRoot');
      logFile = root ? path.join(root, 'logs', 'realtime.log') : '';
    }
    return logFile && existsSync(logFile) ? readFileSync(logFile, 'utf8').split('\n').filter(Boolean) : [];
  };
  const logged = (re, from, what) => waitFor(async () => (await logLines()).slice(from).find((l) => re.test(l)), { timeout: 30000, what });
  const clickIn = (title, label, selector) => clickInWindow(display, app, title, label, selector);

  const barText = () => app.eval('rt-bar', "return document.getElementById('rtStatusText').textContent");
  const overlays = () => visibleWindows(display, 'rt-overlay');
  const pickSlot = async (n) => {
    // a bar just opened may still be fitting its width to its payload: a press that missed the button is made again
    const panelOpen = () => app.eval('rt-bar', "return !document.getElementById('slotPanel').hidden");
    await waitFor(async () => {
      if (await panelOpen()) return true;
      await clickIn('rt-bar', 'rt-bar', '#btnSlots');
      return waitFor(panelOpen, { timeout: 3000, what: 'the slot panel' }).catch(() => false);
    }, { timeout: 30000, what: 'the slot panel open' });
    const [bid] = await visibleWindows(display, 'rt-bar');
    await waitFor(async () => (await windowGeometry(display, bid)).HEIGHT > 200, { what: 'the bar grown for its panel' });
    await clickIn('rt-bar', 'rt-bar', `#slotList .slot-row[data-slot="${n}"] .slot-name`);
    await waitFor(() => main(`return RealtimeSession.state.activeSlot === ${n}`), { what: `slot ${n} active` });
  };
  // "放置视口"; resolves with the new viewport once its follow question was looked for
  const addViewport = async () => {
    const n = (await logLines()).length;
    const count = (await state()).viewports.length;
    await clickIn('rt-bar', 'rt-bar', '#btnAdd');
    await waitFor(async () => (await state()).viewports.length === count + 1, { what: 'the viewport placed' });
    const line = await logged(/ follow (ask|cand none) slot=/, n, 'the follow question looked for');
    return { line, vp: (await state()).viewports[count] };
  };

  await t.test('settings → 翻译 → 屏幕实时翻译: one start on a double press, figures following the session', STEP, async () => {
    const { g } = await settledWindow(display);
    const moveTo = await pagePointer(display, app, g);
    const click = async (selector) => {
      const p = await waitFor(() => main(`const el = document.querySelector(${JSON.stringify(selector)});
        const r = el && el.getBoundingClientRect();
        return r && r.width > 0 && !el.disabled && { x: r.left + r.width / 2, y: r.top + r.height / 2 };`), { what: `${selector} on the page` });
      await moveTo(p.x, p.y);
      await xdo('click', 1);
    };
    const figures = () => main(`const cells = [...document.querySelectorAll('.rt-stats .rt-stat')];
      return cells.map((c) => [c.querySelector('.rt-stat-label').textContent, c.querySelector('.rt-stat-value').textContent]);`);
    const showing = (want, what) => waitFor(async () => {
      const f = Object.fromEntries(await figures());
      return Object.entries(want).every(([k, v]) => f[k] === v) && f;
    }, { what, timeout: 30000 }).catch(async (e) => { throw new Error(`${e.message}; figures ${JSON.stringify(await figures())}`); });
    const toggleText = () => main("return document.querySelector('.rt-tab-toggle').textContent");
    const engineLabel = (i) => main(`return App.getTranslateConfig().engines[${i}].label`);

    await click('#settingsToggle');
    await click('.settings-nav-item[data-group="translate"]');
    await click('.tr-tab[data-tab="realtime"]');
    assert.deepEqual((await figures()).map((f) => f[0]), ['状态', '视口数', '语言对', '引擎']);
    await showing({ 状态: '已停止', 视口数: '0 / 6', 引擎: await engineLabel(0) }, 'the figures of a stopped session');
    assert.equal(await toggleText(), '开始实时翻译');

    // the records window, opened from the tab
    await click('.rt-tab-records');
    await waitFor(async () => (await visibleWindows(display, '实时翻译历史')).length === 1, { what: 'the records window' });
    await app.invoke('main', 'rt_records_close');
    await waitFor(async () => (await visibleWindows(display, '实时翻译历史')).length === 0, { what: 'the records window closed' });

    // a quick double press: the button waits for the first toggle, so the session starts once and stays on
    const n = (await logLines()).length;
    const p = await main("const r = document.querySelector('.rt-tab-toggle').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };");
    await moveTo(p.x, p.y);
    await xdo('click', '--repeat', 2, '--delay', 60, 1);
    await waitFor(async () => (await toggleText()) === '停止实时翻译', { timeout: 120000, what: 'the toggle settled' });
    await showing({ 状态: '已暂停', 语言对: '英文 → 中文' }, 'the figures of the started session');
    const lines = (await logLines()).slice(n);
    assert.equal(lines.filter((l) => / start ready$/.test(l)).length, 1, lines.join('\n'));
    assert.ok(!lines.some((l) => / stop viewports=/.test(l)), lines.join('\n'));
    assert.equal((await state()).running, true);

    // a viewport over our own main window: no question
    const { line, vp } = await addViewport();
    assert.match(line, / follow cand none slot=0 why=place .*self=true/);
    assert.equal(vp.pending, false);
    await showing({ 视口数: '1 / 6' }, 'one viewport counted');
    // the picture once the screen has caught up: the figures' cells and the viewport's blue outline over them
    const shot = artifactPath('settings-realtime-tab.png');
    const cell = await main(`const r = document.querySelector('.rt-stat[data-stat="status"]').getBoundingClientRect();
      return { x: Math.round(r.left + 5), y: Math.round(r.top + r.height / 2) };`);
    await waitFor(async () => {
      await display.screenshot(shot);
      const bg = rgb(await pixelAt(shot, g.X + cell.x, g.Y + cell.y));
      const edge = rgb(await pixelAt(shot, vp.rect.x + Math.round(vp.rect.w / 2), vp.rect.y));
      return bg.every((c) => Math.abs(c - 0x20) <= 8) && edge[2] > 200 && edge[2] > edge[0] + 80;
    }, { what: 'the figures and the viewport on screen', timeout: 30000 });

    await clickIn('rt-bar', 'rt-bar', '#btnPause');
    await showing({ 状态: '运行中' }, 'running');
    await clickIn('rt-bar', 'rt-bar', '#btnPause');
    await showing({ 状态: '已暂停' }, 'paused again');
    await clickIn('rt-bar', 'rt-bar', '#btnSwap');
    await showing({ 语言对: '中文 → 英文' }, 'the pair swapped');
    await clickIn('rt-bar', 'rt-bar', '#btnSwap');
    await showing({ 语言对: '英文 → 中文' }, 'the pair swapped back');
    const [first, second] = [await engineLabel(0), await engineLabel(1)];
    assert.notEqual(first, second);
    await main('App.setTranslateConfig({ activeIndex: 1 }); return true;');
    await showing({ 引擎: second }, 'the other engine');
    await main('App.setTranslateConfig({ activeIndex: 0 }); return true;');
    await showing({ 引擎: first }, 'the first engine again');

    // the refresh stops with the panel: a counting getState is no longer called
    await main(`const S = RealtimeSession;
      S.__getState = S.getState;
      window.__getStateCalls = 0;
      S.getState = function () { window.__getStateCalls += 1; return S.__getState.apply(this, arguments); };
      return true;`);
    await waitFor(() => main('return window.__getStateCalls >= 2'), { what: 'the tab refreshing' });
    await click('#closeSettingsPanel');
    await waitFor(() => main('return !App.ui._isSettingsOpen()'), { what: 'the panel closed' });
    const calls = await main('return window.__getStateCalls');
    await sleep(1500);
    assert.equal(await main('return window.__getStateCalls'), calls);
    await main('RealtimeSession.getState = RealtimeSession.__getState; delete RealtimeSession.__getState; return true;');
  });

  await app.invoke('main', 'zq_window_minimize');

  await t.test('a question over "Target Doc" drawn in the overlay, gone unanswered after 10 s', STEP, async () => {
    // slot 4, empty: the viewport over the main window goes into slot 1
    await pickSlot(4);
    await waitFor(async () => (await overlays()).length === 0, { what: 'the overlays closed' });
    const { line } = await addViewport();
    const askedAt = Date.now();
    assert.match(line, / follow ask slot=0 why=place exe=e2e_text_window$/);
    const ask = await waitFor(() => app.eval('realtime-overlay-0', `const a = document.getElementById('rtFollowAsk');
      const t = document.getElementById('rtFollowAskText');
      const y = document.getElementById('rtFollowYes').getBoundingClientRect();
      const b = a.getBoundingClientRect();
      return t.textContent === '跟随「Target Doc」？' && b.width > 0 && { plate: { x: Math.round(b.x + 4), y: Math.round(b.y + b.height / 2) },
        yes: { x: Math.round(y.x + 3), y: Math.round(y.y + y.height / 2) } };`), { what: 'the capsule laid out' });
    const [oid] = await overlays();
    const og = await windowGeometry(display, oid);
    // on screen: the dark plate over the white text window, and the blue "跟随"
    const shot = artifactPath('realtime-follow-ask.png');
    await waitFor(async () => {
      await display.screenshot(shot);
      const plate = rgb(await pixelAt(shot, og.X + ask.plate.x, og.Y + ask.plate.y));
      const yes = rgb(await pixelAt(shot, og.X + ask.yes.x, og.Y + ask.yes.y));
      return plate.every((c) => c < 90) && yes[2] > yes[0] + 30 && yes[2] > 80;
    }, { what: 'the question on screen', timeout: 30000 });
    await waitFor(async () => !(await state()).viewports[0].pending, { timeout: 30000, what: 'the question gone' });
    const after = Date.now() - askedAt;
    assert.ok(after >= 7000, `the question went after ${after} ms`);
    assert.equal((await state()).viewports[0].follow, null);
    assert.ok((await logLines()).some((l) => / follow no slot=0$/.test(l)));
    await waitFor(() => app.eval('realtime-overlay-0', "return !document.getElementById('rtFollowAsk').classList.contains('show')"),
      { what: 'the capsule hidden' });
  });

  await t.test('stopped with slot 4 active holding 2 viewports, started with another program in front: the 2 return', STEP, async () => {
    await addViewport();
    const rects = (await state()).viewports.map((v) => v.rect);
    assert.equal(rects.length, 2);
    let n = (await logLines()).length;
    await clickIn('rt-bar', 'rt-bar', '#btnClose');
    await logged(/ layout save slot=4 viewports=2 quiet=1$/, n, 'slot 4 saved at stop');
    await waitFor(async () => (await overlays()).length === 0 && !(await state()).running, { what: 'stopped' });
    await other.send('activate');
    await waitFor(async () => Number((await xdo('getactivewindow')).trim()) === other.id, { what: 'the other program in front' });
    n = (await logLines()).length;
    await app.tray('rt-toggle');
    await logged(/ layout inherit slot=4 viewports=2$/, n, 'slot 4 inherited');
    await waitFor(async () => (await barText()) === '已暂停（译文已隐藏）', { timeout: 90000, what: 'the session started, paused' });
    await waitFor(async () => (await overlays()).length === 2, { what: 'two overlays back' });
    assert.deepEqual((await state()).viewports.map((v) => v.rect), rects);
  });

  let bound = null;
  await t.test('with an empty slot active, a viewport bound to "Target Doc" goes into the program\'s layout', STEP, async () => {
    await pickSlot(5);
    await waitFor(async () => (await overlays()).length === 0, { what: 'the overlays closed' });
    const { line } = await addViewport();
    assert.match(line, / follow ask slot=0 /);
    const [oid] = await overlays();
    const og = await windowGeometry(display, oid);
    const yes = await waitFor(() => app.eval('realtime-overlay-0', `const y = document.getElementById('rtFollowYes').getBoundingClientRect();
      return y.width > 0 && { x: Math.round(y.x + y.width / 2), y: Math.round(y.y + y.height / 2) };`), { what: 'the capsule' });
    await xdo('mousemove', og.X + yes.x, og.Y + yes.y);
    await waitFor(() => main('return RealtimeSession.state.viewports[0].clickThrough === false'), { what: 'the overlay taking the mouse' });
    await xdo('click', 1);
    const v = await waitFor(async () => (await state()).viewports[0].follow, { what: 'the binding' });
    assert.equal(v.hwnd, String(target.id));
    bound = { hwnd: v.hwnd, rect: (await state()).viewports[0].rect };
    const stored = await main("return JSON.parse(localStorage.getItem('zq.realtimeProfiles'))");
    assert.equal(stored.active, 'e2e_text_window');
    assert.equal(stored.items.e2e_text_window.viewports[0].follow.hwnd, v.hwnd);
    assert.equal(JSON.parse(await main("return localStorage.getItem('zq.realtimeLayouts')")).active, 5);
  });

  await t.test('after a restart with the target closed: its program\'s layout chosen, the binding dropped without a note', STEP, async () => {
    assert.ok(bound, 'a binding was made');
    // the web view writes its storage a moment later: the quit waits until the binding is on disk
    await waitFor(() => storedOnDisk(home.root, `"hwnd":"${bound.hwnd}"`), { timeout: 30000, what: 'the binding stored on disk' });
    await app.tray('quit').catch(() => {});
    await app.exit;
    target.stop();
    app = await startApp({ display, home });
    await app.waitForReady();
    await app.invoke('main', 'zq_window_minimize');
    assert.ok(logFile, 'the log file known');
    await other.send('activate');
    await waitFor(async () => Number((await xdo('getactivewindow')).trim()) === other.id, { what: 'the other window of the program in front' });
    const n = (await logLines()).length;
    await app.tray('rt-toggle');
    await logged(/ profile load exe=e2e_text_window viewports=1$/, n, 'the program\'s layout chosen');
    await logged(/ follow drop slot=0 reason=stale /, n, 'the stale binding dropped');
    // a note would stand for 5 s from the drop
    assert.equal(await main('return RealtimeSession.state.full.note'), '');
    const vps = (await state()).viewports;
    assert.equal(vps.length, 1);
    assert.equal(vps[0].follow, null);
    assert.deepEqual(vps[0].rect, bound.rect);
    const lines = (await logLines()).slice(n);
    assert.ok(!lines.some((l) => / layout inherit | follow unbind /.test(l)), lines.join('\n'));
    // the bar's page may still be loading after a fresh start
    await waitFor(async () => (await barText()) === '已暂停（译文已隐藏）', { what: 'the bar reading paused' });
    await main('await RealtimeSession.stop(); return true;');
  });
});

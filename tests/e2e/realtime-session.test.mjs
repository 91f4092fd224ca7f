// The real-time session in the real program, with the real OCR engine, over the tests' text window: a start from
// the tray with a stored viewport, the warm-up notice, the poll loop's log lines (change, static, failsafe, black
// area), placing viewports, clicks through an overlay and a drag by its button, recording, stop, and after a
// restart with the OCR engine's script missing: the viewports back where they were, the failure notice,
// and every real-time window gone 5 s later.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, startTextWindow, visibleWindows, windowGeometry, waitFor, pixelAt, artifactPath } from './harness.mjs';
import { startChatFake } from '../fakes/chat.mjs';

const WARMUP = '正在准备识别引擎（约 6 秒）';
const BLACK_HINT = '这块区域抓不到画面（受保护内容或独占全屏）';
const dark = (hex) => [1, 3, 5].every((i) => parseInt(hex.slice(i, i + 2), 16) < 80);

test('real-time session', async (t) => {
  const display = await startDisplay({ compositor: true });
  // The OCR pipeline's module arrives 10 s late, so the warm-up notice stays up long enough to be seen.
  let app = await startApp({ display, env: { VORELIN_TEST_PAGE_DELAY: 'vendor/ocr/paddleocr-js.js=10000' } });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });
  const home = app.home;
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const activeWindow = () => xdo('getactivewindow').then((s) => Number(s.trim()), () => null);
  const logFile = path.join(home.dataDir, 'logs', 'realtime.log');
  const logLines = () => {
    try {
      return readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((l) => l.replace(/^\[[^\]]*\] /, ''));
    } catch (_) {
      return [];
    }
  };
  // The first log line at or after index `from` that matches.
  const logged = (re, from, what, timeout = 60000) => waitFor(() => {
    const lines = logLines();
    for (let i = from; i < lines.length; i += 1) if (re.test(lines[i])) return { line: lines[i], at: i };
    return null;
  }, { what, timeout, interval: 100 });
  const rtWindows = async () => {
    const out = [];
    for (const title of ['rt-bar', 'rt-fab', 'rt-overlay', 'rt-full']) out.push(...(await visibleWindows(display, title)));
    return out;
  };
  const session = (expr) => app.eval('main', `const S = window.RealtimeSession; return ${expr};`);
  const barAction = (action, extra = {}) => app.eval('rt-bar', `return zqInvoke('rt_bar_action', { payload: ${JSON.stringify({ action, from: 'bar', ...extra })} }).then(() => true)`);
  const trayLabel = async () => (await app.tray()).items.find((i) => i.id === 'rt-toggle').label;
  const overlayRects = async () => {
    const ids = await visibleWindows(display, 'rt-overlay');
    const rects = [];
    for (const id of ids) {
      const g = await windowGeometry(display, id);
      rects.push([g.X, g.Y, g.WIDTH, g.HEIGHT]);
    }
    return rects.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  };

  await app.waitForReady();
  // recognised text is translated (by the chat fake), so a still area stays still
  const chat = await startChatFake();
  t.after(() => chat.stop());
  await app.eval('main', `saveConfig({ ...loadConfig(), baseURL: ${JSON.stringify(chat.url)}, model: 'm-e2e', apiKey: 'sk-e2e' }); return true;`);
  await app.invoke('main', 'zq_window_minimize');
  const target = await startTextWindow(display, t);
  await target.send('font DejaVu Sans 28');
  await target.send('text Hello world\\n\\n\\n\\nOpen the door');
  await waitFor(async () => (await activeWindow()) === target.id, { what: 'the text window active' });
  const tg = await windowGeometry(display, target.id);
  const stored = { slot: 0, rect: { x: tg.X + 10, y: tg.Y + 8, w: 600, h: 260 }, from: 'en', to: 'zh', style: 'overlay' };
  await app.eval('main', `localStorage.setItem('zq.realtimeViewports', ${JSON.stringify(JSON.stringify([stored]))}); return true;`);

  await t.test('a start from the tray: bar, button and overlay, the warm-up notice, then paused and ready', async () => {
    await app.tray('rt-toggle');
    for (const title of ['rt-bar', 'rt-fab', 'rt-overlay']) {
      await waitFor(async () => (await visibleWindows(display, title)).length === 1, { what: `${title} shown` });
    }
    const [g] = await overlayRects();
    assert.deepEqual(g, [stored.rect.x, stored.rect.y, stored.rect.w, stored.rect.h]);
    // The notice's dark plate in the middle of the overlay, over the white page.
    const cx = stored.rect.x + stored.rect.w / 2;
    const cy = stored.rect.y + stored.rect.h / 2;
    await waitFor(() => app.eval('realtime-overlay-0', `return document.body.textContent.includes(${JSON.stringify(WARMUP)})`), { what: 'the warm-up notice', interval: 50 });
    const shot = artifactPath('realtime-warmup.png');
    await waitFor(async () => dark(await pixelAt(await display.screenshot(shot), cx - 100, cy)), { what: 'the warm-up notice drawn', timeout: 30000 });
    assert.ok(await app.eval('realtime-overlay-0', `return document.body.textContent.includes(${JSON.stringify(WARMUP)})`), 'still warming up');
    assert.equal(await activeWindow(), target.id, 'the target keeps the focus');
    assert.equal(await trayLabel(), '实时翻译：运行中');
    await logged(/^start ready$/, 0, 'start ready', 90000);
    assert.deepEqual(await session('[S.getState().running, S.getState().paused]'), [true, true]);
  });

  await t.test('the poll loop: a change, static ticks, the failsafe, new text, a black area', async () => {
    let from = logLines().length;
    await barAction('toggle-pause');
    const first = await logged(/^tick slot=0 hash=\w{64} changed=1 ocr_ms=\d+ n=2 /, from, 'the first OCR tick');
    await logged(/^tick slot=0 hash=\w{64} changed=0 .* state=probing$/, first.at + 1, 'a static tick');
    const failsafe = await logged(/^tick slot=0 failsafe hash=\w{64} staleMs=\d{5,}$/, first.at + 1, 'the failsafe', 90000);
    await logged(/^tick slot=0 hash=\w{64} changed=0 ocr_ms=\d+ n=2 /, failsafe.at + 1, 'the failsafe OCR');

    from = logLines().length;
    await target.send('text Hello world\\n\\n\\n\\nClose the window now');
    await logged(/^tick slot=0 hash=\w{64} changed=1 ocr_ms=\d+ n=2 /, from, 'new text recognised');

    from = logLines().length;
    await target.send('black on');
    await logged(/^tick slot=0 blank where=probe fails=1 retry=800ms$/, from, 'a black probe');
    await waitFor(async () => (await session('S.barPayload().statusText')) === BLACK_HINT, { what: 'the black hint', timeout: 30000 });
    assert.equal(await session('S.isPaused(0)'), false);
    await target.send('black off');
    await waitFor(async () => (await session('S.barPayload().status')) === 'live', { what: 'the hint cleared' });
  });

  await t.test('placing viewports, a click through the middle, a drag by the button', async (tt) => {
    tt.after(() => xdo('mouseup', 1).catch(() => {}));
    await app.eval('realtime-overlay-0', "return zqInvoke('rt_overlay_action', { payload: { action: 'close', slot: 0 } }).then(() => true)");
    await waitFor(async () => (await visibleWindows(display, 'rt-overlay')).length === 0, { what: 'the stored viewport removed' });
    await barAction('add-viewport');
    await waitFor(async () => (await overlayRects()).length === 1, { what: 'one overlay' });
    await barAction('add-viewport');
    await waitFor(async () => (await overlayRects()).length === 2, { what: 'two overlays' });
    assert.deepEqual(await overlayRects(), [[560, 390, 800, 300], [872, 702, 800, 300]]);
    // Two default-sized viewports fill this screen: a third finds no space and changes nothing.
    const from = logLines().length;
    await barAction('add-viewport');
    await logged(/^add error=no-space$/, from, 'no space for a third');
    assert.equal(await session('S.getState().viewports.length'), 2);
    assert.equal((await overlayRects()).length, 2);

    // The middle of the first viewport lets the click through to the target.
    await xdo('mousemove', 960, 540);
    await waitFor(() => session('S.state.viewports[0].clickThrough'), { what: 'the overlay passing the mouse' });
    await xdo('click', 1);
    await target.waitEvent(/^click \d+ \d+ 1$/, 'click through the overlay');

    // Its drag button moves it; nothing is stored until the release.
    const storedRects = () => app.eval('main', "return localStorage.getItem('zq.realtimeViewports')");
    const before = await storedRects();
    await xdo('mousemove', 570, 400);
    await waitFor(async () => (await session('S.state.viewports[0].clickThrough')) === false, { what: 'the overlay taking the mouse' });
    await waitFor(() => app.eval('realtime-overlay-0', "return document.getElementById('rtHotDrag').classList.contains('show')"), { what: 'the drag button shown' });
    await xdo('mousedown', 1);
    await waitFor(() => session('S.state.viewports[0].dragging'), { what: 'the drag begun' });
    await xdo('mousemove', 540, 230);
    await waitFor(async () => (await session('S.state.viewports[0].rect.y')) < 390, { what: 'the drag under way' });
    assert.equal(await storedRects(), before, 'nothing stored during the drag');
    await xdo('mousemove', 520, 200);
    await xdo('mouseup', 1);
    const moved = await waitFor(async () => {
      const list = JSON.parse(await storedRects());
      const r = list.find((v) => v.slot === 0).rect;
      return r.x === 510 && r.y === 190 && r;
    }, { what: 'the new rectangle stored' });
    assert.deepEqual(moved, { x: 510, y: 190, w: 800, h: 300 });
  });

  await t.test('recording mode, then stop', async () => {
    const from = logLines().length;
    await barAction('record');
    await waitFor(() => session('S.barPayload().recording'), { what: 'recording on' });
    await logged(/^record on$/, from, 'record on');
    await barAction('close');
    await logged(/^record off stop$/, from, 'record off at stop');
    await waitFor(async () => (await rtWindows()).length === 0, { what: 'no real-time window' });
    assert.equal(await trayLabel(), '实时翻译：已停止');
  });

  await t.test('after a restart without the OCR engine: viewports back, the failure shown, then closed', async () => {
    const storedList = await app.eval('main', "return localStorage.getItem('zq.realtimeViewports')");
    const rects = JSON.parse(storedList).map((v) => [v.rect.x, v.rect.y, v.rect.w, v.rect.h]);
    await app.tray('quit').catch(() => {});
    await app.exit;
    app = await startApp({ display, home, env: { VORELIN_TEST_PAGE_MISSING: 'kestova-ocr-engine.js' } });
    await app.waitForReady();
    await app.invoke('main', 'zq_window_minimize');
    await app.tray('rt-toggle');
    await waitFor(async () => (await overlayRects()).length === rects.length, { what: 'the overlays back' });
    assert.deepEqual(await overlayRects(), [...rects].sort((a, b) => a[0] - b[0] || a[1] - b[1]));
    const failed = '识别引擎加载失败，请到 设置 → 关于 导出诊断包';
    await waitFor(() => app.eval('realtime-overlay-0', `return document.body.textContent.includes(${JSON.stringify(failed)})`), { what: 'the failure notice' });
    const closedAt = Date.now();
    // the notice's dark plate beside its text, in the first overlay, on the screen before the overlays close
    const [x, y, w, h] = (await overlayRects())[0];
    const shot = artifactPath('realtime-ocr-failed.png');
    await waitFor(async () => dark(await pixelAt(await display.screenshot(shot), x + w / 2 - 240, y + h / 2)), { what: 'the failure notice drawn', interval: 50 });
    await waitFor(async () => (await visibleWindows(display, 'rt-bar')).length + (await visibleWindows(display, 'rt-fab')).length === 0, { what: 'bar and button closed' });
    assert.ok((await overlayRects()).length > 0, 'the overlays still show the message');
    await waitFor(async () => (await rtWindows()).length === 0, { what: 'every real-time window closed', timeout: 20000 });
    assert.ok(Date.now() - closedAt >= 3000, `closed after ${Date.now() - closedAt} ms`);
    assert.equal(await trayLabel(), '实时翻译：已停止');
  });
});

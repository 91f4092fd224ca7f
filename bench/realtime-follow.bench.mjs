// Real-time following and the full-screen pass in the real program under Xvfb with openbox and xcompmgr.
//   rt_follow_lag_median      a followed window moved (xdotool windowmove --sync: the move is done on the X
//                             server) until the overlay's window is at its new place, median of 20 (target: at
//                             most 300 ms)
//   rt_full_pass_median       a click on the floating button until the pass is done over a 30-line page at
//                             1920 x 1080 (real OCR, the chat fake answering at once), median of 5 (target: at
//                             most 3 s)
//   ocr_fullpass_drag_frame_gap_ms  the main window's longest gap between two frames (its own requestAnimationFrame
//                             log) while a node of its canvas is dragged (xdotool) during a full-screen pass's
//                             recognition, median of 3 drags (target: at most 100 ms)
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, startTextWindow, visibleWindows, windowGeometry, waitFor } from '../tests/e2e/harness.mjs';
import { dragDuringFullPass, settleFullPass, showPageOfLines } from '../tests/e2e/fullpass-drag.mjs';
import { startChatFake } from '../tests/fakes/chat.mjs';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

export async function run(report) {
  const display = await startDisplay({ compositor: true });
  const chat = await startChatFake();
  const app = await startApp({ display });
  const main = (js, o) => app.eval('main', js, o);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  let target = null;
  try {
    await app.waitForReady();
    await main(`saveConfig({ ...loadConfig(), baseURL: ${JSON.stringify(chat.url)}, model: 'm-bench', apiKey: 'sk-bench' }); return true;`);
    await app.invoke('main', 'zq_window_minimize');
    target = await startTextWindow(display);
    await target.send('text Hello world');
    const g = await windowGeometry(display, target.id);
    const rect = { x: g.X + 20, y: g.Y + 20, w: 400, h: 200 };
    const follow = { hwnd: String(target.id), pid: target.pid, exe: 'e2e_text_window', title: 'Target Doc', dx: 20, dy: 20 };
    await main(`await RealtimeSession.start({ viewports: [{ rect: ${JSON.stringify(rect)}, follow: ${JSON.stringify(follow)} }] }); return true;`, { timeout: 120000 });
    await waitFor(() => main('return RealtimeSession.isRunning() && RealtimeSession.getState().paused'), { timeout: 120000, what: 'the session started' });
    const [overlay] = await waitFor(() => visibleWindows(display, 'rt-overlay').then((w) => w.length && w), { what: 'the overlay' });

    // the first check of the binding puts the overlay at its place by the window
    await waitFor(async () => {
      const vp = await main('const v = RealtimeSession.state.viewports[0]; return v.followChecked && v.rect');
      const o = await windowGeometry(display, overlay);
      return vp && o.X === vp.x && o.Y === vp.y;
    }, { timeout: 30000, what: 'the overlay at its followed place' });
    const lags = [];
    for (let i = 0; i < 20; i++) {
      const now = await windowGeometry(display, target.id);
      const dx = i % 2 ? -80 : 80;
      const before = await windowGeometry(display, overlay);
      await xdo('windowmove', '--sync', target.id, now.X + dx, now.Y);
      const t0 = Date.now();
      // the window manager places a moved window by its frame: the overlay keeps its offset to the client window
      const moved = await windowGeometry(display, target.id);
      await waitFor(async () => (await windowGeometry(display, overlay)).X - moved.X === before.X - now.X,
        { timeout: 10000, interval: 5, what: 'the overlay moved' });
      lags.push(Date.now() - t0);
    }
    report('rt_follow_lag_median', median(lags), 'ms');

    await showPageOfLines(target);
    const [fab] = await waitFor(() => visibleWindows(display, 'rt-fab').then((w) => w.length && w), { what: 'the floating button' });
    const fg = await windowGeometry(display, fab);
    const passes = [];
    for (let i = 0; i < 5; i++) {
      // the button ready, and the layer of the last pass hidden (a click would only hide it)
      await settleFullPass(app);
      await main(`window.__fullDone = 0;
        const push = RealtimeSession.pushProgress;
        if (!window.__fullWatch) {
          window.__fullWatch = true;
          RealtimeSession.pushProgress = () => { if (RealtimeSession.state.full.phase === 'done' && !window.__fullDone) window.__fullDone = Date.now(); return push(); };
        }
        return true;`);
      await xdo('mousemove', fg.X + 20, fg.Y + 20);
      const t0 = await main('return Date.now()');
      await xdo('click', 1);
      const at = await waitFor(() => main('return window.__fullDone'), { timeout: 120000, interval: 50, what: 'the pass done' });
      passes.push(at - t0);
    }
    report('rt_full_pass_median', median(passes), 'ms');
    // where each pass's time went, from the program's own log
    const root = await main('return RealtimeSession.state.logRoot');
    const log = root ? path.join(root, 'logs', 'realtime.log') : '';
    if (log && existsSync(log)) {
      for (const line of readFileSync(log, 'utf8').split('\n')) if (/ full done /.test(line)) console.error(line);
    }

    // the main window back in front of the page, a node of its canvas dragged during each pass's recognition
    await app.tray('show');
    const gaps = [];
    for (let i = 0; i < 3; i++) {
      const drag = await dragDuringFullPass(app, display);
      await settleFullPass(app);
      if (drag.conclusive === false) {
        console.error(`realtime-follow: drag ${i + 1}: every pass of ${drag.tries} ended before its drag did`);
        continue;
      }
      console.error(`realtime-follow: drag ${i + 1}: longest frame gap ${Math.round(drag.gap)} ms, ${drag.frames} frames in ${Math.round(drag.ms)} ms` +
        `${drag.movedWhileRecognising ? '' : ', the node moved only after the recognition'}`);
      gaps.push(drag.gap);
    }
    report('ocr_fullpass_drag_frame_gap_ms', gaps.length ? median(gaps) : -1, 'ms');
  } finally {
    await main('await RealtimeSession.stop(); return true;').catch(() => null);
    if (target) target.stop();
    await app.stop();
    await chat.stop();
    await display.stop();
  }
}

// The capture overlay and screenshots in the real program under Xvfb with openbox and xcompmgr (1920 x 1080).
//   capture_overlay_show   from Alt+, sent by xdotool to the overlay page's call of zq_show_overlay (the frozen
//                          frame loaded and painted); median of 10 openings of the built window (target: at most
//                          300 ms). Clock: the wall clock of both sides, read just before the key is sent.
//   screenshot_to_file     from the release of an 800 x 600 drag (xdotool) to the screenshot file on disk;
//                          median of 10 (target: at most 400 ms)
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, waitFor, sleep, visibleWindows } from '../tests/e2e/harness.mjs';

const ROUNDS = 10;
const OVERLAY = 'ocr-overlay';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

export async function run(report) {
  const display = await startDisplay({ compositor: true });
  const app = await startApp({ display });
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const shown = async () => (await visibleWindows(display, OVERLAY)).length > 0;
  const shots = path.join(app.home.HOME, 'Pictures', 'Vorelin_images', 'shots');
  const count = () => { try { return readdirSync(shots).filter((n) => n.startsWith('shot_')).length; } catch { return 0; } };
  try {
    await app.waitForReady();
    await xdo('mousemove', 960, 540);
    // the first opening builds the window; the page then records its show calls
    await xdo('key', 'alt+comma');
    await waitFor(shown, { what: 'the overlay built' });
    await waitFor(() => app.eval(OVERLAY, 'return document.hasFocus()'), { what: 'focused' });
    await app.eval(OVERLAY, `window.__shows = [];
      const inner = zqInvoke;
      zqInvoke = (cmd, args) => { if (cmd === 'zq_show_overlay') window.__shows.push(Date.now()); return inner(cmd, args); };
      return true;`);
    await xdo('key', 'Escape');
    await waitFor(async () => !(await shown()), { what: 'hidden' });

    const opens = [];
    for (let i = 0; i < ROUNDS; i++) {
      await sleep(150);
      const t0 = Date.now();
      await xdo('key', 'alt+comma');
      const at = await waitFor(() => app.eval(OVERLAY, 'return window.__shows.shift() ?? null'), { what: 'the show call', interval: 5 });
      opens.push(at - t0);
      await waitFor(shown, { what: 'shown' });
      await waitFor(() => app.eval(OVERLAY, 'return document.hasFocus()'), { what: 'focused' });
      await xdo('key', 'Escape');
      await waitFor(async () => !(await shown()), { what: 'hidden' });
    }
    report('capture_overlay_show', median(opens), 'ms');

    const saves = [];
    for (let i = 0; i < ROUNDS; i++) {
      await sleep(150);
      await xdo('mousemove', 500, 200);
      await xdo('key', 'alt+comma');
      await waitFor(() => app.eval(OVERLAY, 'return document.hasFocus() && window.captureOverlay.state.shownToken === window.captureOverlay.state.token'),
        { what: 'shown' });
      const before = count();
      await xdo('mousedown', 1);
      await xdo('mousemove', 900, 500);
      await xdo('mousemove', 1300, 800);
      await waitFor(() => app.eval(OVERLAY, "return document.getElementById('hole').getBoundingClientRect().width === 800"), { what: 'the drag seen', interval: 5 });
      const t0 = performance.now();
      await xdo('mouseup', 1);
      await waitFor(() => count() > before, { what: 'the file', interval: 2 });
      saves.push(performance.now() - t0);
      await waitFor(async () => !(await shown()), { what: 'hidden' });
    }
    report('screenshot_to_file', median(saves), 'ms');
  } finally {
    await app.stop();
    await display.stop();
  }
}

// The capture overlay and screenshots in the real program under Xvfb with openbox and xcompmgr (1920 x 1080).
//   capture_overlay_first_show  from the first Alt+, after a start (the main window ready) to the overlay page's call
//                               of zq_show_overlay (the frozen frame loaded and painted); one opening (target: at most
//                               1000 ms). A program whose overlay page is not loaded before that key is timed to the
//                               window's mapping instead.
//   capture_overlay_show   from Alt+, sent by xdotool to the overlay page's call of zq_show_overlay; median of 10
//                          openings of the built window (target: at most 300 ms). Clock: the wall clock of both
//                          sides, read just before the key is sent.
//   screenshot_to_file     from the release of an 800 x 600 drag (xdotool) to the screenshot file on disk;
//                          median of 10 (target: at most 400 ms)
// Each wait is long enough for a loaded machine; a figure whose step still times out is printed as -1, with a line
// naming the step.
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, waitFor, sleep, visibleWindows } from '../tests/e2e/harness.mjs';

const ROUNDS = 10;
const OVERLAY = 'ocr-overlay';
const WAIT = 30000;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The page's show calls from now on, recorded with the wall clock (the page's command wrapped once).
const RECORD_SHOWS = `window.__shows = [];
  if (!window.__showsRecorded) {
    window.__showsRecorded = true;
    const inner = zqInvoke;
    zqInvoke = (cmd, args) => { if (cmd === 'zq_show_overlay') window.__shows.push(Date.now()); return inner(cmd, args); };
  }
  return true;`;

export async function run(report) {
  const display = await startDisplay({ compositor: true });
  const app = await startApp({ display });
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const shown = async () => (await visibleWindows(display, OVERLAY)).length > 0;
  const shots = path.join(app.home.HOME, 'Pictures', 'Vorelin_images', 'shots');
  const count = () => { try { return readdirSync(shots).filter((n) => n.startsWith('shot_')).length; } catch { return 0; } };
  const wait = (fn, what, interval) => waitFor(fn, { what, timeout: WAIT, interval });
  // a figure, or -1 and the step that timed out
  const figure = async (name, measure) => {
    try {
      report(name, await measure(), 'ms');
    } catch (e) {
      console.log(`capture-overlay: ${name}: ${e.message}`);
      report(name, -1, 'ms');
    }
  };
  const closeOverlay = async () => {
    await wait(() => app.eval(OVERLAY, 'return document.hasFocus()'), 'the overlay focused');
    await xdo('key', 'Escape');
    await wait(async () => !(await shown()), 'the overlay hidden');
  };
  try {
    await app.waitForReady(60000);
    await xdo('mousemove', 960, 540);

    await figure('capture_overlay_first_show', async () => {
      // the page built ahead of its first use, when the program does so
      const ahead = await waitFor(() => app.eval(OVERLAY, RECORD_SHOWS), { timeout: 15000, what: 'the overlay page' }).catch(() => false);
      const t0 = Date.now();
      await xdo('key', 'alt+comma');
      let at;
      if (ahead) at = await wait(() => app.eval(OVERLAY, 'return window.__shows.shift() ?? null'), 'the first show call', 5);
      else at = await wait(async () => (await shown()) && Date.now(), 'the first overlay mapped', 5);
      const ms = at - t0;
      await wait(shown, 'the overlay shown');
      if (!ahead) await wait(() => app.eval(OVERLAY, RECORD_SHOWS), 'the overlay page');
      await closeOverlay();
      return ms;
    });

    await figure('capture_overlay_show', async () => {
      await app.eval(OVERLAY, RECORD_SHOWS);
      const opens = [];
      for (let i = 0; i < ROUNDS; i++) {
        await sleep(150);
        const t0 = Date.now();
        await xdo('key', 'alt+comma');
        const at = await wait(() => app.eval(OVERLAY, 'return window.__shows.shift() ?? null'), `the show call of opening ${i + 1}`, 5);
        opens.push(at - t0);
        await wait(shown, 'shown');
        await closeOverlay();
      }
      return median(opens);
    });

    await figure('screenshot_to_file', async () => {
      const saves = [];
      for (let i = 0; i < ROUNDS; i++) {
        await sleep(150);
        await xdo('mousemove', 500, 200);
        await xdo('key', 'alt+comma');
        await wait(() => app.eval(OVERLAY, 'return document.hasFocus() && window.captureOverlay.state.shownToken === window.captureOverlay.state.token'),
          `screenshot ${i + 1}: the overlay shown`);
        const before = count();
        await xdo('mousedown', 1);
        await xdo('mousemove', 900, 500);
        await xdo('mousemove', 1300, 800);
        await wait(() => app.eval(OVERLAY, "return document.getElementById('hole').getBoundingClientRect().width === 800"),
          `screenshot ${i + 1}: the drag seen`, 5);
        const t0 = performance.now();
        await xdo('mouseup', 1);
        await wait(() => count() > before, `screenshot ${i + 1}: the file`, 2);
        saves.push(performance.now() - t0);
        await wait(async () => !(await shown()), `screenshot ${i + 1}: the overlay hidden`);
      }
      return median(saves);
    });
  } finally {
    await app.stop();
    await display.stop();
  }
}

// Screen OCR in the real program under Xvfb with openbox and xcompmgr (1920 x 1080), over the tests' text window
// showing two lines.
//   ocr_result_shown_warm   from the release of the drag (xdotool) to the result window shown with the text in
//                           it, the engine already warm; median of 5 (target: at most 1000 ms)
import { startDisplay, startApp, startTextWindow, waitFor, visibleWindows, windowGeometry } from '../tests/e2e/harness.mjs';

const ROUNDS = 5;
const OVERLAY = 'ocr-overlay';
const RESULT = 'ocr-result-window';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

export async function run(report) {
  const display = await startDisplay({ compositor: true });
  const app = await startApp({ display });
  let target = null;
  try {
    await app.waitForReady();
    target = await startTextWindow(display);
    await target.send('font DejaVu Sans 32');
    await target.send('text Hello World 2025\\n你好世界');
    const g = await windowGeometry(display, target.id);
    const xdo = (...args) => display.exec('xdotool', args.map(String));
    const shown = async () => (await visibleWindows(display, 'OCR 字符提取')).length > 0;
    const once = async (timeout) => {
      await xdo('mousemove', g.X + 450, g.Y + 200);
      await xdo('key', 'alt+period');
      await waitFor(() => app.eval(OVERLAY, "return document.hasFocus() && document.getElementById('freeze').naturalWidth > 0"),
        { what: 'the overlay ready' });
      await xdo('mousemove', g.X + 4, g.Y + 4);
      await xdo('mousedown', 1);
      await xdo('mousemove', g.X + 520, g.Y + 120);
      await waitFor(() => app.eval(OVERLAY, "return document.getElementById('hole').getBoundingClientRect().width >= 514"),
        { what: 'the drag seen', interval: 5 });
      const t0 = performance.now();
      await xdo('mouseup', 1);
      await waitFor(async () => (await shown()) && (await app.eval(RESULT, "return document.getElementById('orcText').value")) !== '',
        { what: 'the result shown with its text', interval: 5, timeout });
      const ms = performance.now() - t0;
      await app.invoke('main', 'zq_close_ocr_result_window');
      await waitFor(async () => !(await shown()), { what: 'hidden' });
      return ms;
    };
    // the first run creates the engine
    await once(300000);
    const times = [];
    for (let i = 0; i < ROUNDS; i++) times.push(await once(60000));
    report('ocr_result_shown_warm', median(times), 'ms');
  } finally {
    if (target) target.stop();
    await app.stop();
    await display.stop();
  }
}

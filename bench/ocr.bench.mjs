// In-page OCR speed in the real program (main page, assembled runtime and models).
// - ocr_first_ms: engine creation plus the first prediction of a 600 x 200
//   region (what the first OCR of a session costs without a warm-up).
//   Target: at most 6 s.
// - ocr_predict_ms: the same region, two text lines, warm; median of 10
//   `OcrEngine.predict` calls on the decoded region. Target: at most 400 ms.
// - ocr_threads: the runtime's thread count, min(4, ceil(processors / 2)) with
//   the processors the program may use (its affinity), 1 when its workers
//   cannot start.
// - ocr_main_thread_longest_stall_ms: the main page's longest gap between two
//   ticks of a 5 ms timer during one warm prediction over the whole 1920 x 1080
//   screen with 30 lines of text on it. Target: at most 100 ms.
// - ocr_full_screen_ms: that prediction's own time.
import { startDisplay, startApp, startTextWindow, windowGeometry } from '../tests/e2e/harness.mjs';
import { showPageOfLines } from '../tests/e2e/fullpass-drag.mjs';

export async function run(report) {
  const display = await startDisplay();
  const app = await startApp({ display, env: { VORELIN_TEST_EXCLUDE_FROM_CAPTURE: 'main' } });
  let win = null;
  try {
    win = await startTextWindow(display);
    await app.waitForReady(60000);
    await win.send('font DejaVu Sans 32');
    await win.send('text Hello World 2025\\n你好世界 OCR bench');
    const g = await windowGeometry(display, win.id);
    const rect = { x: g.X, y: g.Y, w: 600, h: 200 };
    // the region once the window has painted: two captures in a row alike
    const r = await app.eval('main', `
      let cap = null;
      for (let i = 0; i < 100; i++) {
        const next = await FileBackend._invoke('rt_capture', { rect: ${JSON.stringify(rect)} });
        if (cap && next.hash === cap.hash) break;
        cap = next;
        await new Promise((res) => setTimeout(res, 300));
      }
      const blob = await (await fetch('data:image/png;base64,' + cap.png_base64)).blob();
      const bitmap = await createImageBitmap(blob);
      let t = performance.now();
      const first = await OcrEngine.predict(bitmap);
      const firstMs = performance.now() - t;
      // creation's steps, from the start of the call
      const steps = {};
      for (const m of performance.getEntriesByType('mark')) if (m.name.startsWith('ocr:')) steps[m.name.slice(4)] = Math.round(m.startTime - t);
      const times = [];
      for (let i = 0; i < 10; i++) {
        t = performance.now();
        await OcrEngine.predict(bitmap);
        times.push(performance.now() - t);
      }
      times.sort((a, b) => a - b);
      return { firstMs, steps, median: (times[4] + times[5]) / 2, threads: OcrEngine.threads, text: OcrEngine.itemsToText(first) };
    `, { timeout: 300000 });
    console.log(`ocr: read ${JSON.stringify(r.text)} with ${r.threads} thread(s)`);
    const step = (k) => (Number.isFinite(r.steps[k]) ? `${r.steps[k]} ms` : '?');
    console.log(`ocr: first prediction ${Math.round(r.firstMs)} ms: runtime ready ${step('runtime')}, pipeline module ${step('pipeline-module')}, ` +
      `sessions ${step('sessions')} (from the call; the rest is the first detection and recognition)`);
    report('ocr_first_ms', r.firstMs, 'ms');
    report('ocr_predict_ms', r.median, 'ms');
    report('ocr_threads', r.threads, 'count');

    // the whole screen, 30 lines over most of it
    await showPageOfLines(win);
    const full = await app.eval('main', `
      let cap = null;
      for (let i = 0; i < 100; i++) {
        const next = await FileBackend._invoke('rt_capture', { rect: { x: 0, y: 0, w: 1920, h: 1080 } });
        if (cap && next.hash === cap.hash) break;
        cap = next;
        await new Promise((res) => setTimeout(res, 300));
      }
      const blob = await (await fetch('data:image/png;base64,' + cap.png_base64)).blob();
      const bitmap = await createImageBitmap(blob);
      const lines = (await OcrEngine.predict(bitmap)).length;  // warm at this size
      let last = performance.now();
      let longest = 0;
      let running = true;
      const tick = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (running) setTimeout(tick, 5);
      };
      setTimeout(tick, 5);
      const t = performance.now();
      await OcrEngine.predict(bitmap);
      const ms = performance.now() - t;
      running = false;
      longest = Math.max(longest, performance.now() - last);
      return { lines, ms, longest };
    `, { timeout: 300000 });
    console.log(`ocr: ${full.lines} boxes over the whole screen`);
    report('ocr_main_thread_longest_stall_ms', full.longest, 'ms');
    report('ocr_full_screen_ms', full.ms, 'ms');
  } finally {
    if (win) win.stop();
    await app.stop();
    await display.stop();
  }
}

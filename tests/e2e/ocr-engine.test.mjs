// In-page OCR in the real program: text drawn by another window, captured
// from the screen as the OCR flows capture it, and read by OcrEngine in the
// main page with the assembled runtime and models.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startDisplay, startApp, startTextWindow, windowGeometry, waitFor } from './harness.mjs';
import { dragDuringFullPass, settleFullPass, showPageOfLines } from './fullpass-drag.mjs';
import { startChatFake } from '../fakes/chat.mjs';

// Captures a 600 × 200 region at the text window's top-left corner and reads it.
const READ_REGION = (rect) => `
  const cap = await FileBackend._invoke('rt_capture', { rect: ${JSON.stringify(rect)} });
  const blob = await (await fetch('data:image/png;base64,' + cap.png_base64)).blob();
  const bitmap = await createImageBitmap(blob);
  const items = await OcrEngine.predict(bitmap);
  return { text: OcrEngine.itemsToText(items), items: items.length, threads: OcrEngine.threads };
`;

// Chinese is compared without white space; English lines this large keep the spaces between their words
const squash = (s) => s.replace(/\s+/g, '').toLowerCase();
const words = (s) => s.trim().split(/\s+/).join(' ').toLowerCase();

test('OcrEngine reads text from the screen', async (t) => {
  const display = await startDisplay();
  const app = await startApp({ display, env: { VORELIN_TEST_EXCLUDE_FROM_CAPTURE: 'main' } });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });
  const win = await startTextWindow(display, t);
  await app.waitForReady(60000);
  const g = await windowGeometry(display, win.id);
  const rect = { x: g.X, y: g.Y, w: 600, h: 200 };

  await t.test('nothing is loaded before the first use; the engine builds on demand', async () => {
    const state = await app.eval('main', `return {
      instance: OcrEngine._instance === null, loading: OcrEngine._loading === null,
      runtime: performance.getEntriesByType('resource').some((e) => e.name.includes('/vendor/ocr/')),
    }`);
    assert.deepEqual(state, { instance: true, loading: true, runtime: false });
    const ready = await app.eval('main', `
      await OcrEngine.warmUp();
      const { processors } = await FileBackend._invoke('zq_env_info');
      return { ready: OcrEngine._instance !== null, inWorker: Boolean(OcrEngine._instance.worker), threads: OcrEngine.threads,
        cores: processors, runtimeThreads: OcrEngine.runtimeThreads,
        pageRuntime: performance.getEntriesByType('resource').some((e) => e.name.includes('/vendor/ocr/ort.js') || e.name.includes('/vendor/ocr/paddleocr-js.js')) };
    `, { timeout: 120000 });
    assert.equal(ready.ready, true);
    assert.equal(ready.inWorker, true, 'the pipeline runs in its worker');
    assert.equal(ready.pageRuntime, false, 'the page itself loads neither the runtime nor the pipeline');
    // the processors the program may use (a cpuset or taskset limits them), not the machine's count
    assert.equal(ready.threads, Math.min(4, Math.ceil(ready.cores / 2)), 'module workers start from our scheme');
    // the runtime drops to one thread by itself when it cannot run threads
    assert.equal(ready.runtimeThreads, ready.threads, 'the runtime kept its threads');
  });

  // the last case stays on screen for the next subtest
  const cases = [
    ['Noto Sans CJK SC 32', '你好世界', '你好世界', squash],
    ['DejaVu Sans 24', 'Open the door', 'open the door', words],
    ['DejaVu Sans 32', 'Hello World 2025', 'hello world 2025', words],
  ];
  for (const [font, text, want, seen] of cases) {
    await t.test(`reads "${text}" in ${font}`, async () => {
      await win.send(`font ${font}`);
      await win.send(`text ${text}`);
      // the window repaints on its own time: read until the text shows
      let last = null;
      await waitFor(async () => {
        last = await app.eval('main', READ_REGION(rect), { timeout: 60000 });
        return seen(last.text) === want;
      }, { timeout: 30000, interval: 200, what: `"${want}" read from the screen` }).catch(() => {
        assert.fail(`read ${JSON.stringify(last)} instead of "${want}"`);
      });
    });
  }

  await t.test("a prediction over the whole screen leaves the page's thread free", async (t) => {
    // a timer of the page ticks through the prediction: its longest gap is a small part of the prediction
    const r = await app.eval('main', `
      const cap = await FileBackend._invoke('rt_capture', { rect: { x: 0, y: 0, w: 1920, h: 1080 } });
      const bitmap = await createImageBitmap(await (await fetch('data:image/png;base64,' + cap.png_base64)).blob());
      await OcrEngine.predict(bitmap);
      let last = performance.now(), longest = 0, ticks = 0, running = true;
      const tick = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        ticks++;
        if (running) setTimeout(tick, 5);
      };
      setTimeout(tick, 5);
      const t0 = performance.now();
      const items = await OcrEngine.predict(bitmap);
      const ms = performance.now() - t0;
      running = false;
      return { ms, longest: Math.max(longest, performance.now() - last), ticks, text: OcrEngine.itemsToText(items) };
    `, { timeout: 120000 });
    assert.ok(words(r.text).includes('hello world 2025'), r.text);
    t.diagnostic(`longest gap ${Math.round(r.longest)} ms, ${r.ticks} ticks in a ${Math.round(r.ms)} ms prediction`);
    assert.ok(r.ticks >= 5 && r.longest < r.ms / 2, `longest gap ${Math.round(r.longest)} ms, ${r.ticks} ticks in a ${Math.round(r.ms)} ms prediction`);
  });

  await t.test('two predictions issued together each get their own result', async () => {
    const texts = await app.eval('main', `
      const cap = await FileBackend._invoke('rt_capture', { rect: ${JSON.stringify(rect)} });
      const png = await (await fetch('data:image/png;base64,' + cap.png_base64)).blob();
      const blank = document.createElement('canvas');
      const both = await Promise.all([OcrEngine.predict(png), OcrEngine.predict(blank)]);
      return both.map((items) => OcrEngine.itemsToText(items));
    `, { timeout: 60000 });
    assert.deepEqual(texts.map(words), ['hello world 2025', '']);
  });

  await t.test('a node dragged in the main window during a full-screen pass moves while the pass still recognises', async (t) => {
    const chat = await startChatFake();
    t.after(() => chat.stop());
    await app.eval('main', `saveConfig({ ...loadConfig(), baseURL: ${JSON.stringify(chat.url)}, model: 'm-e2e', apiKey: 'sk-e2e' }); return true;`);
    // 30 lines over most of the screen, behind the main window (which the captures leave out)
    await showPageOfLines(win);
    // the session's one viewport over the still desktop below the page
    await app.eval('main', 'await RealtimeSession.start({ viewports: [{ rect: { x: 1500, y: 990, w: 300, h: 80 } }] }); return true;', { timeout: 120000 });
    t.after(() => app.eval('main', 'await RealtimeSession.stop(); return true;').catch(() => null));
    await waitFor(() => app.eval('main', 'return RealtimeSession.isRunning() && RealtimeSession.getState().paused'),
      { timeout: 120000, what: 'the session started' });
    const drag = await dragDuringFullPass(app, display);
    await settleFullPass(app);
    assert.notEqual(drag.conclusive, false, `every pass of ${drag.tries} ended before its drag did`);
    t.diagnostic(`longest frame gap ${Math.round(drag.gap)} ms, ${drag.frames} frames in a ${Math.round(drag.ms)} ms drag, try ${drag.tries}`);
    assert.equal(drag.movedWhileRecognising, true, 'the node was at its new place while the pass still recognised');
  });
});

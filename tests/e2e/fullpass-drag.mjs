// A node of the main window's canvas dragged with the real pointer (xdotool) while a full-screen pass of the
// running real-time session recognises the screen: the end-to-end test checks that the node moves while the pass
// is still recognising, and the benchmark reads the page's own frame log of the drag.
//
// The caller has started the session (paused, so that no viewport recognises) and put a page of text on the screen;
// the main window is shown here, in front. A drag that ends after the pass's recognition tells nothing, so a drag
// is made again over a new pass, up to `tries` times.
import { focusWindow, pagePointer, visibleWindows, waitFor, windowGeometry } from './harness.mjs';

// Makes the tests' text window a page of 30 lines in two columns over most of the 1920 x 1080 screen.
export async function showPageOfLines(win) {
  const column = (from) => Array.from({ length: 15 }, (_, i) => `Line ${from + i} of the page`).join('\\n\\n');
  await win.send('move 40 70');
  await win.send('size 1800 900');
  await win.send('font DejaVu Sans 20');
  await win.send(`columns ${column(1)}|${column(16)}`);
}

// Page code: predictions in flight and the frame log, installed once.
const INSTALL = `if (!window.__passDrag) {
    window.__passDrag = { busy: 0, frames: [], logging: false };
    const inner = OcrEngine.predict.bind(OcrEngine);
    OcrEngine.predict = (img) => {
      __passDrag.busy++;
      const job = inner(img);
      job.then(() => __passDrag.busy--, () => __passDrag.busy--);
      return job;
    };
  }
  return true;`;

// Logs frames until STOP_FRAMES, and watches them for the node at (x, y): `seen` tells whether the pass was still
// recognising in the first frame that has it there.
const START_FRAMES = (nodeId, x, y) => `const d = __passDrag;
  d.frames = [performance.now()];
  d.logging = true;
  d.seen = null;
  const tick = () => {
    if (d.logging) d.frames.push(performance.now());
    const n = App.graphStore.getNode(${nodeId});
    if (!d.seen && Math.abs(n.x - ${x}) < 1.5 && Math.abs(n.y - ${y}) < 1.5) {
      d.seen = { recognising: d.busy > 0 && RealtimeSession.getState().full.phase === 'ocr' };
    }
    if (d.logging || !d.seen) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return true;`;

// The longest gap between two frames of the log (its start and end included), and whether the pass still
// recognises now.
const STOP_FRAMES = `const d = __passDrag;
  d.logging = false;
  d.frames.push(performance.now());
  let gap = 0;
  for (let i = 1; i < d.frames.length; i++) gap = Math.max(gap, d.frames[i] - d.frames[i - 1]);
  return { gap, frames: d.frames.length - 2, ms: d.frames.at(-1) - d.frames[0],
    recognising: d.busy > 0 && RealtimeSession.getState().full.phase === 'ocr' };`;

// No pass running and no layer up: a running pass is cancelled, a finished one's layer hidden (both by the
// button's own trigger), and the prediction a cancelled pass left in the worker has come back (when counted).
const SETTLED = `const S = RealtimeSession, f = S.getState().full;
  if (f.cooling) return false;
  if (f.phase !== 'off' || S.mod.fullOpen) {
    S.fullTrigger();
    return false;
  }
  return !window.__passDrag || __passDrag.busy === 0;`;

// Resolves with the first conclusive drag: { gap, frames, ms (the drag's time), movedWhileRecognising, tries }, or with
// { conclusive: false, tries } when every pass ended before its drag did.
export async function dragDuringFullPass(app, display, { tries = 3, by = { x: 120, y: 60 } } = {}) {
  const page = (js, o) => app.eval('main', js, o);
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  await focusWindow(display, id);
  const g = await windowGeometry(display, id);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  await page(INSTALL);
  const nodeId = await page(`const w = App.getViewportCenterWorld();
    return App.createNodeAt({ x: w.x, y: w.y }, { text: '拖动' }, false).id;`);
  const moveTo = await pagePointer(display, app, g);
  for (let attempt = 1; attempt <= tries; attempt++) {
    await waitFor(() => page(SETTLED), { timeout: 120000, what: 'no pass running' });
    const from = await page(`const n = App.graphStore.getNode(${nodeId}); return { x: n.x, y: n.y, at: App.getNodeScreenPosition(${nodeId}), scale: App.getView().scale }`);
    await moveTo(from.at.x, from.at.y);
    // the trigger's promise is the whole pass: not awaited here
    await page('RealtimeSession.fullTrigger(); return true;');
    await waitFor(() => page(`return __passDrag.busy > 0 && RealtimeSession.getState().full.phase === 'ocr'`),
      { timeout: 60000, interval: 10, what: 'the page answering while the pass recognises' });
    await page(START_FRAMES(nodeId, from.x + by.x / from.scale, from.y + by.y / from.scale));
    await xdo('mousedown', 1);
    for (let i = 1; i <= 8; i++) await xdo('mousemove', g.X + Math.round(from.at.x + (by.x * i) / 8), g.Y + Math.round(from.at.y + (by.y * i) / 8));
    await xdo('mouseup', 1);
    const drag = await page(STOP_FRAMES);
    const seen = await waitFor(() => page('return __passDrag.seen'), { timeout: 120000, what: 'the node moved by the drag' });
    if (drag.recognising) return { gap: drag.gap, frames: drag.frames, ms: drag.ms, movedWhileRecognising: seen.recognising, tries: attempt };
  }
  await waitFor(() => page(SETTLED), { timeout: 120000, what: 'no pass running' });
  return { conclusive: false, tries };
}

// Ends the pass a drag left running and hides its layer.
export function settleFullPass(app) {
  return waitFor(() => app.eval('main', SETTLED), { timeout: 120000, what: 'no pass running' });
}

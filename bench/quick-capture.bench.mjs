// Quick capture and image staging in the real program:
// - opening the quick-capture window: from pressing Alt+M until the window is
//   mapped and holds the focus (_NET_ACTIVE_WINDOW), the first time (the
//   window and its page are built) and again after hiding it (median of 7).
//   Targets: first ≤ 1 s, later ≤ 150 ms.
// - building and handing over the snapshot for a 10,000-node graph
//   (_pushQuickCapturePayload: built, serialised in columns, the back end's
//   answer after splicing the whole text; checked against the page's own
//   JSON text once); median of 15. Target: ≤ 30 ms.
// - staging a 4000 × 3000 PNG (read, decode, scale to "hd", WebP through the
//   back end, both files written); median of 3. Target: ≤ 1.5 s.
import path from 'node:path';
import { startDisplay, startApp, visibleWindows, sleep } from '../tests/e2e/harness.mjs';

async function activeWindow(display) {
  const m = /0x[0-9a-f]+/i.exec(await display.exec('xprop', ['-root', '_NET_ACTIVE_WINDOW']));
  return m ? Number.parseInt(m[0], 16) : 0;
}

export async function run(report) {
  const display = await startDisplay();
  const app = await startApp({ display });
  try {
    await app.waitForReady();
    const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];

    const openOnce = async () => {
      const t = performance.now();
      await display.exec('xdotool', ['key', 'alt+m']);
      for (;;) {
        const w = await visibleWindows(display, '快捷记录');
        if (w.length && (await activeWindow(display)) === Number(w[0])) return performance.now() - t;
        if (performance.now() - t > 10000) return null;
        await sleep(5);
      }
    };
    const first = await openOnce();
    const again = [];
    for (let i = 0; i < 7; i++) {
      await app.invoke('quick-capture', 'zq_quick_capture_hide', {});
      await sleep(300);
      again.push(await openOnce());
    }
    await app.invoke('quick-capture', 'zq_quick_capture_hide', {});

    const root = await app.eval('main', 'return App.getImageRootPath()');
    const src = path.join(root, 'bench-src.png');
    await display.exec('convert', ['-size', '4000x3000', 'plasma:fractal', '-seed', '3', '-depth', '8', src]);
    const r = await app.eval('main', `
      const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
      App.graphStore.replaceState(Array.from({ length: 10000 }, (_, i) => ({ id: i + 1, text: '节点 ' + i,
        note: i % 5 === 0 ? '备注'.repeat(50) : '', x: (i % 100) * 120, y: Math.floor(i / 100) * 120, radius: 40 })), [], { silent: true });
      const push = [];
      for (let k = 0; k < 15; k++) {
        App._quickCapturePushed = null;  // a real push every round, as after a change the window shows
        const t = performance.now();
        await App._pushQuickCapturePayload();
        push.push(performance.now() - t);
      }
      if (await FileBackend._invoke('zq_get_quick_capture_payload') !== JSON.stringify(App._buildQuickCapturePayload())) {
        throw new Error('the back end holds another snapshot than the page built');
      }
      const stage = [];
      for (let k = 0; k < 3; k++) {
        const t = performance.now();
        const ready = await App._stageImages([{ kind: 'path', name: 'bench-src.png', path: ${JSON.stringify(src)} }]);
        if (!ready || ready.length !== 1) return { push: median(push), stage: null };
        stage.push(performance.now() - t);
      }
      return { push: median(push), stage: median(stage) };`);
    report('quick_capture_open_first', first, 'ms');
    report('quick_capture_open_again_median', median(again), 'ms');
    report('quick_capture_snapshot_10k_nodes_median', r.push, 'ms');
    report('image_stage_4000x3000_png_median', r.stage, 'ms');
  } finally {
    await app.stop();
    await display.stop();
  }
}

// The drag-out on a 1920 x 1080 Xvfb display with openbox and xcompmgr.
// - From the second G press (a real key through xdotool) to the overlay on
//   the screen with its cards: the first drag-out, which makes the overlay
//   (target: at most 1 s), and the median of 5 drag-outs that reuse it
//   (target: at most 200 ms). The overlay maps itself only once its cards are
//   drawn; the time is read once the X server reports it viewable and the
//   page has drawn its cards, polled every few milliseconds.
// - A drop of 50 notes up to the file list on the clipboard, without the
//   fixed pauses (bench_ghost_drop); median of 20. Target: at most 50 ms.
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { startDisplay, startApp, makeHome, repoRoot, waitFor, visibleWindows } from '../tests/e2e/harness.mjs';

const execFileP = promisify(execFile);
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

export async function run(report) {
  const display = await startDisplay({ compositor: true });
  const home = makeHome();
  mkdirSync(home.dataDir, { recursive: true });
  const nodes = [1, 2, 3, 4, 5].map((id) => ({ id, text: `节点 ${id}`, note: 'x', x: id * 120, y: 0, radius: 40 }));
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify({
    version: 3, nodes, connections: [], quickCaptureSlots: [null, null, null, null], scale: 1, offsetX: 640, offsetY: 382,
  }));
  const app = await startApp({ display, home });
  try {
    await app.waitForReady();
    const [mainId] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
    const xdo = (...args) => display.exec('xdotool', args.map(String));
    const viewable = async (id) => /IsViewable/.test(await display.exec('xwininfo', ['-id', String(id)]).catch(() => ''));
    let overlayId = null;

    // one drag-out: main in front with the nodes selected, G, G; the time from the second press to the overlay shown
    const dragOut = async () => {
      await app.eval('main', 'App.selectNodes([1, 2, 3, 4, 5]); App._lastGPressAt = 0; return true;');
      await xdo('windowactivate', '--sync', mainId);
      await xdo('mousemove', 700, 500);
      await xdo('key', 'g');
      const pressed = Date.now();
      await xdo('key', 'g');
      if (overlayId === null) {
        overlayId = await waitFor(() => visibleWindows(display, 'ghost-drag-overlay').then((w) => w[0]), { interval: 5, what: 'the overlay' });
      } else {
        await waitFor(() => viewable(overlayId), { interval: 5, what: 'the overlay again' });
      }
      // shown by the page itself once its cards are drawn (not by the back end's fallback a second after the start)
      await waitFor(() => app.eval('ghost-drag-overlay', 'return Boolean(window.ghostOverlay && window.ghostOverlay.state.ready)'),
        { interval: 5, what: 'the cards drawn' });
      const took = Date.now() - pressed;
      const cards = await app.eval('ghost-drag-overlay', "return document.querySelectorAll('.ghost-card').length");
      if (cards !== 3) throw new Error(`the overlay showed ${cards} cards`);
      // ended as the page would on Escape (the end's timing is not measured here)
      await app.eval('ghost-drag-overlay', "await zqInvoke('zq_ghost_cancel', {}); return true;");
      await waitFor(async () => !(await viewable(overlayId)), { what: 'the overlay hidden' });
      await waitFor(() => app.eval('main', 'return App._ghostDrag === null'), { what: 'the drag-out ended' });
      return took;
    };

    report('ghost_first_overlay_ms', await dragOut(), 'ms');
    const again = [];
    for (let i = 0; i < 5; i++) again.push(await dragOut());
    report('ghost_reused_overlay_ms', median(again), 'ms');
  } finally {
    await app.stop();
    await display.stop();
  }

  const { stdout } = await execFileP(path.join(repoRoot, 'build', 'bench', 'bench_ghost_drop'), ['50', '20']);
  report('ghost_drop_50_notes_ms', median(JSON.parse(stdout).drop_ms), 'ms');
}

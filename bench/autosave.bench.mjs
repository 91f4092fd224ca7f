// Frames while the application saves: the real controller in the main page holds a 10,000-node graph (the layout
// test's generator) and pans its view by 3 px every animation frame, then runs one full autosave of it (compose,
// serialise, upload, main.json, the log, a copy of it as the active save's file). The figures:
//   frame_gap_during_autosave_10k  the longest gap between two frames that overlaps the save, median of 7 saves
//                                  after one warm-up (target ≤ 50 ms; 153–181 ms last round; now 54–82 ms at a
//                                  load of 19–26, where main's build read 98–188 ms)
//   frame_gap_panning_10k          the same longest gap over a second of panning alone, the baseline of the frames
//                                  themselves, median of 5 seconds (target ≤ 50 ms; 122–205 ms last round; one
//                                  second read 36–61 ms on the idle machine, the median of 5 reads 40–47)
//   frame_gap_panning_10_nodes     the same over a 10-node graph, measured first (median of 3 seconds): what the
//                                  page's frames cost without the graph (the window's compositing), the floor of
//                                  the two above at the moment of the run
//   autosave_10k_median            how long a save took
import { startDisplay, startApp, visibleWindows, waitFor, windowGeometry } from '../tests/e2e/harness.mjs';
import { layoutPageHelpers } from '../tests/e2e/layout-page.mjs';

const PAGE = `${layoutPageHelpers}
  const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  App._replaceGraph(makeLayoutGraph(10, 7));
  App.updateView({ scale: 1, offsetX: 0, offsetY: 0 });
  // Longest gap between two frames that overlaps [from, to], while the view pans.
  const longestGap = (frames, from, to) => {
    let gap = 0;
    for (let i = 1; i < frames.length; i++) if (frames[i] >= from && frames[i - 1] <= to) gap = Math.max(gap, frames[i] - frames[i - 1]);
    return gap;
  };
  const frames = [];
  let panning = true, x = 0;
  const tick = () => {
    frames.push(performance.now());
    App.updateView({ offsetX: (x -= 3) });
    if (panning) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  // the longest gap in each second of panning, half a second after the graph arrived: their median
  const panGap = async (seconds) => {
    await sleep(500);
    const gaps = [];
    for (let i = 0; i < seconds; i++) {
      const from = performance.now();
      await sleep(1000);
      gaps.push(longestGap(frames, from, performance.now()));
    }
    return median(gaps);
  };
  const floor = await panGap(3);
  App._replaceGraph(makeLayoutGraph(10000, 7));
  const idle = await panGap(5);
  const gaps = [], took = [];
  for (let run = 0; run < 8; run++) {
    await sleep(200);
    const from = performance.now();
    const r = await App._doAutoSave();
    const to = performance.now();
    if (!r || r.ok !== true) throw new Error('autosave failed');
    if (run > 0) {
      gaps.push(longestGap(frames, from, to));
      took.push(to - from);
    }
  }
  await sleep(100);
  panning = false;
  return { gap: median(gaps), idle, floor, took: median(took) };`;

export async function run(report) {
  const display = await startDisplay();
  const app = await startApp({ display });
  try {
    await app.waitForReady();
    const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
    // The web view paints again only after its first input once the window was shown; a person's pointer over the
    // window starts the frames, as here.
    const g = await windowGeometry(display, id);
    await display.exec('xdotool', ['mousemove', String(g.X + 300), String(g.Y + 300)]);
    const r = await app.eval('main', PAGE);
    report('frame_gap_during_autosave_10k', r.gap, 'ms');
    report('frame_gap_panning_10k', r.idle, 'ms');
    report('frame_gap_panning_10_nodes', r.floor, 'ms');
    report('autosave_10k_median', r.took, 'ms');
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}

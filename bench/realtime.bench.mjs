// The real-time windows and window queries in the real program under Xvfb with openbox and xcompmgr.
// Speed, through the bridge from the main page, medians of batches timed in the page:
//   rt_window_state_median        the state of a followed window (target: at most 2 ms)
//   rt_foreground_app_median      the application in front (target: at most 2 ms)
//   rt_window_at_20_windows_median  a point on bare desktop with our window in front and 20 other windows
//                                 open: every window is looked at before the answer (target: at most 10 ms)
//   rt_probe_400x200_median       the average hash of 400 x 200 pixels of a still window, and
//   rt_probe_400x200_changing_median  with the window's text changed before each call (target: at most 5 ms)
// Memory (resident, the program and every process below it, MiB), each measured 5 s after its windows loaded:
//   rt_rss_main_alone_total       the main window alone
//   rt_rss_every_kind_total       one window of every kind built so far: an overlay, the bar, the button, the
//                                 full-screen layer, the records window
//   rt_rss_realtime_set_total     five overlays, the full-screen layer, the button and the bar
//   rt_rss_realtime_set_ratio     the last over the first (target: at most 1.4)
//   rt_web_processes_every_kind   web processes with every kind open (the main page's and one shared by
//                                 all the others: 2)
import { startDisplay, startApp, startTextWindow, visibleWindows, waitFor, sleep } from '../tests/e2e/harness.mjs';
import { programMemory } from './memory.mjs';

const SETTLE_MS = 5000;

// The median time of one call of `cmd`, timed inside the page in `rounds` batches of `batch` calls;
// `before` runs (untimed) before each batch.
async function timeCalls(app, cmd, args, { rounds = 30, batch = 20, before } = {}) {
  const times = [];
  for (let i = 0; i < rounds; i++) {
    if (before) await before();
    times.push(await app.eval('main', `
      const t = performance.now();
      for (let k = 0; k < ${batch}; k++) {
        try { await FileBackend._invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)}); } catch (_) { /* an answer all the same */ }
      }
      return (performance.now() - t) / ${batch};`));
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

export async function run(report) {
  const display = await startDisplay({ compositor: true });
  const app = await startApp({ display });
  const targets = [];
  const invoke = async (cmd, args = {}) => {
    const r = await app.invoke('main', cmd, args);
    if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
    return r.value;
  };
  const mib = () => programMemory(app.proc.pid).total / 1024;
  try {
    await app.waitForReady();
    await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length > 0), { what: 'main shown' });
    await sleep(SETTLE_MS);
    const alone = mib();
    report('rt_rss_main_alone_total', alone, 'MiB');

    const pages = ['realtime-overlay-0', 'rt-bar', 'rt-fab', 'rt-full', 'rt-records'];
    await invoke('rt_overlay_open', { slot: 0, rect: { x: 100, y: 100, w: 400, h: 200 } });
    await invoke('rt_bar_open', { rect: { x: 700, y: 20, w: 360, h: 40 } });
    await invoke('rt_fab_open', { rect: { x: 1800, y: 900, w: 44, h: 44 } });
    await invoke('rt_full_open', { rect: { x: 0, y: 0, w: 1920, h: 1080 } });
    await invoke('rt_records_open');
    for (const p of pages) await app.waitForPage(p);
    await sleep(SETTLE_MS);
    report('rt_rss_every_kind_total', mib(), 'MiB');
    report('rt_web_processes_every_kind',
      programMemory(app.proc.pid).processes.filter((p) => p.name.startsWith('WebKitWebProces')).length, 'count');

    await invoke('rt_records_close');
    for (let slot = 1; slot < 5; slot++) await invoke('rt_overlay_open', { slot, rect: { x: 100 + 300 * slot, y: 300, w: 280, h: 200 } });
    for (let slot = 1; slot < 5; slot++) await app.waitForPage(`realtime-overlay-${slot}`);
    await sleep(SETTLE_MS);
    const set = mib();
    report('rt_rss_realtime_set_total', set, 'MiB');
    report('rt_rss_realtime_set_ratio', set / alone, 'x');
    await invoke('rt_overlay_close_all');

    // twenty other windows in a grid, leaving the bottom-right corner bare
    for (let i = 0; i < 20; i++) {
      const w = await startTextWindow(display);
      targets.push(w);
      await w.send(`size 280 180`);
      await w.send(`move ${(i % 5) * 300} ${Math.floor(i / 5) * 220}`);
    }
    const followed = targets.at(-1);
    await followed.send('activate');
    await waitFor(async () => (await invoke('rt_foreground_app')).pid === followed.pid, { what: 'the followed window in front' });
    report('rt_window_state_median', await timeCalls(app, 'rt_window_state', { hwnd: String(followed.id) }), 'ms');
    report('rt_foreground_app_median', await timeCalls(app, 'rt_foreground_app', {}), 'ms');
    const probe = { rect: { x: 1200, y: 660, w: 400, h: 200 } };
    report('rt_probe_400x200_median', await timeCalls(app, 'rt_probe', probe), 'ms');
    let n = 0;
    report('rt_probe_400x200_changing_median', await timeCalls(app, 'rt_probe', probe, {
      batch: 1, rounds: 60, before: () => targets[19].send(`text change ${n++}`),
    }), 'ms');
    await invoke('zq_main_window_show');
    await waitFor(async () => (await invoke('rt_foreground_app')).is_self, { what: 'main in front' });
    report('rt_window_at_20_windows_median', await timeCalls(app, 'rt_window_at', { x: 1900, y: 1060 }, { rounds: 20, batch: 10 }), 'ms');
  } finally {
    for (const w of targets) w.stop();
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}

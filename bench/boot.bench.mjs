// Start-up of the real program under Xvfb with openbox:
//   boot_main_shown_cold      process start to `main` on screen, in a fresh home
//                             (first run: the factory save is seeded, loaded and
//                             drawn before the page reports ready); median of 5
//                             (target: at most 700 ms; last round 534–701 ms)
//   boot_main_shown_again     the same on a home that already holds the save
//                             (a later start); median of 5
//   boot_rss_10s_total        resident memory 10 s after start: the program plus
//                             every process below it (the web view's web and
//                             network processes, and a sandbox helper when one
//                             runs), in MiB; beside it one figure per process
//                             kind: boot_rss_10s_<name>, the name as the kernel keeps it
//                             (15 characters: vorelin, WebKitWebProces, WebKitNetworkPr)
//   boot_uss_10s_total        unique memory (private clean and dirty pages, what
//                             no other process shares) at the same moment, summed
//                             the same way, main window only, in MiB (target: at
//                             most 200 MiB; last round 186–213); beside it
//                             boot_uss_10s_<name> per process kind (the web
//                             processes' figure sums the main page's and the one
//                             the auxiliary windows share, which the capture
//                             overlay, built ahead, starts)
//   tray_quit_exit            the tray's "quit" with an edit whose save is still
//                             pending, to the process's exit: the page writes the
//                             save and answers, so the exit never waits for the
//                             3-second time-out; median of 3 (target: under 2.5 s)
// "On screen" is the moment the window becomes visible to the window manager,
// polled every 20 ms.
import { startDisplay, startApp, makeHome, visibleWindows, waitFor, sleep } from '../tests/e2e/harness.mjs';
import { programMemory, ussKiB } from './memory.mjs';

const RUNS = 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function timeToShown(display, home) {
  const t0 = performance.now();
  const app = await startApp({ display, home, connect: false });
  try {
    await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length > 0), { what: 'main shown', timeout: 30000, interval: 20 });
    const ms = performance.now() - t0;
    await app.control.connect();
    const ready = await app.eval('main', 'return window.__zqAppReady === true && App.getStats().nodes > 0');
    if (!ready) throw new Error('main was shown without the seeded save loaded');
    return ms;
  } finally {
    await app.stop();
  }
}

export async function run(report) {
  const display = await startDisplay();
  try {
    const cold = [];
    for (let i = 0; i < RUNS; i++) {
      const home = makeHome();
      cold.push(await timeToShown(display, home));
      home.remove();
    }
    report('boot_main_shown_cold', median(cold), 'ms');

    const home = makeHome();
    await timeToShown(display, home);
    const again = [];
    for (let i = 0; i < RUNS; i++) again.push(await timeToShown(display, home));
    report('boot_main_shown_again', median(again), 'ms');

    const app = await startApp({ display, home, connect: false });
    try {
      await sleep(10000);
      for (const [figure, measure] of [['rss', undefined], ['uss', ussKiB]]) {
        const { total, byName } = programMemory(app.proc.pid, measure);
        report(`boot_${figure}_10s_total`, total / 1024, 'MiB');
        for (const [n, kib] of byName) report(`boot_${figure}_10s_${n.replace(/[^A-Za-z0-9]+/g, '_')}`, kib / 1024, 'MiB');
      }
    } finally {
      await app.stop();
      home.remove();
    }

    const quits = [];
    for (let i = 0; i < 3; i++) {
      const quitting = await startApp({ display, home });
      try {
        await quitting.waitForReady();
        await quitting.eval('main', `const n = App.graphStore.nodes[0];
          App.graphStore.updateNodeText(n.id, '退出前改的 ${i}'); return true;`);
        const t0 = performance.now();
        await quitting.tray('quit').catch(() => {});  // the answer may not make it out
        await quitting.exit;
        quits.push(performance.now() - t0);
      } finally {
        await quitting.stop();
      }
    }
    report('tray_quit_exit', median(quits), 'ms');
  } finally {
    await display.stop();
  }
}

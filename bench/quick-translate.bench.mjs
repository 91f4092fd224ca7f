// The selection flows and the quick-translate window in the real program under Xvfb with openbox.
//   selection_capture_latency  from Ctrl+/ pressed (xdotool) over the text window's entry with text selected, to
//                              "quickTranslate:capture" received by the main page; median of 15 (target: at most
//                              100 ms). Clock: the wall clock of both sides, read just before the key is sent.
//   quick_translate_reopen     zq_open_quick_translate of the built, hidden window until X reports it viewable;
//                              median of 15 (target: at most 60 ms)
import { startDisplay, startApp, startTextWindow, waitFor, sleep, visibleWindows } from '../tests/e2e/harness.mjs';

const ROUNDS = 15;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

export async function run(report) {
  const display = await startDisplay();
  const app = await startApp({ display });
  const invoke = async (cmd, args = {}) => {
    const r = await app.invoke('main', cmd, args);
    if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.error)}`);
    return r.value;
  };
  let target;
  try {
    await app.waitForReady();
    target = await startTextWindow(display);

    await app.eval('main', `window.__qt = [];
      await window.__VORELIN__.event.listen('quickTranslate:capture', (e) => window.__qt.push(Date.now())); return true;`);
    const latencies = [];
    for (let i = 0; i < ROUNDS; i++) {
      await target.send(`entry Hello world ${i}`);
      await waitFor(async () => Number((await display.exec('xdotool', ['getactivewindow'])).trim()) === target.id, { what: 'entry active' });
      await sleep(100);
      const t0 = Date.now();
      await display.exec('xdotool', ['key', 'ctrl+slash']);
      const at = await waitFor(() => app.eval('main', 'return window.__qt.shift() ?? null'), { what: 'capture event', timeout: 3000 })
        .catch(() => null);
      if (at === null) break;  // no hotkey for the flow in this build
      latencies.push(at - t0);
    }
    if (latencies.length === ROUNDS) report('selection_capture_latency', median(latencies), 'ms');
    else console.error('selection_capture_latency: Ctrl+/ sent no capture event; not measured');

    const TITLE = '快捷翻译';
    await invoke('zq_open_quick_translate');
    const [qt] = await waitFor(() => visibleWindows(display, TITLE).then((w) => w.length && w), { what: 'the window built' });
    const viewable = async () => /IsViewable/.test(await display.exec('xwininfo', ['-id', qt]));
    const reopen = [];
    for (let i = 0; i < ROUNDS; i++) {
      await invoke('zq_close_quick_translate');
      await waitFor(async () => !(await viewable()), { what: 'hidden', interval: 20 });
      await sleep(100);
      const t0 = performance.now();
      await invoke('zq_open_quick_translate');
      await waitFor(viewable, { what: 'shown', interval: 2 });
      reopen.push(performance.now() - t0);
    }
    report('quick_translate_reopen', median(reopen), 'ms');
  } finally {
    target?.stop();
    await app.stop();
    await display.stop();
  }
}

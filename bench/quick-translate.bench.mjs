// The selection flows and the quick-translate window in the real program under Xvfb with openbox.
//   selection_capture_latency  from Ctrl+/ pressed (xdotool) over the text window's entry with text selected, to
//                              "quickTranslate:capture" received by the main page; median of 15 (target: at most
//                              100 ms). Clock: the wall clock of both sides, read just before the key is sent.
//   quick_translate_reopen     zq_open_quick_translate of the built, hidden window until X reports it viewable;
//                              median of 15 (target: at most 60 ms)
//   quick_translate_selection_to_result
//                              from Ctrl+/ pressed over a new selection to the built window showing its translation,
//                              the chat fake as the AI engine answering at once; median of 15 (target: at most 400 ms).
//                              Clock: the wall clock of both sides; the page notes when it shows the result.
//   translate_history_load     the start-up's load of a 10,000-line translateHistory.jsonl (1.7 MB) in the main page,
//                              as the start-up awaits it: the newest lines read through the bridge and parsed; median
//                              of 7 (target: at most 60 ms)
//   translate_history_load_whole  from the same start until all 10,000 entries are in memory (the earlier lines read
//                              and put in front, as the page does when idle or when the history is wanted); no target
import { startDisplay, startApp, startTextWindow, waitFor, sleep, visibleWindows } from '../tests/e2e/harness.mjs';
import { startChatFake } from '../tests/fakes/chat.mjs';

const ROUNDS = 15;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

export async function run(report) {
  const display = await startDisplay();
  const chat = await startChatFake();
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

    // the capture's own answer (opening the window, which takes the focus) is held off while the copy is timed
    await app.eval('main', `window.__qt = [];
      App.quickTranslateOpen = async () => true;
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

    await app.eval('main', `saveConfig({ ...loadConfig(), apiKey: 'sk-bench', baseURL: ${JSON.stringify(chat.url)}, model: 'm' });
      delete App.quickTranslateOpen;
      return true;`);
    await app.eval('quick-translate', `window.__shown = [];
      await window.__VORELIN__.event.listen('quickTranslate:result', (e) => {
        window.__shown.push([document.getElementById('qtOutput').value, Date.now()]);
      });
      return true;`);
    const toResult = [];
    for (let i = 0; i <= ROUNDS; i++) {
      const text = `Good morning ${i}`;
      await target.send(`entry ${text}`);
      await waitFor(async () => Number((await display.exec('xdotool', ['getactivewindow'])).trim()) === target.id, { what: 'entry active' });
      await sleep(100);
      const t0 = Date.now();
      await display.exec('xdotool', ['key', 'ctrl+slash']);
      const at = await waitFor(() => app.eval('quick-translate', `const s = window.__shown.find(([t]) => t === ${JSON.stringify(`译:${text}`)});
        return s ? s[1] : null;`), { what: 'the translation shown', timeout: 10000 });
      if (i > 0) toResult.push(at - t0);  // the first round warms the page's request path
    }
    report('quick_translate_selection_to_result', median(toResult), 'ms');

    const loads = await app.eval('main', `const lines = [];
      for (let i = 0; i < 10000; i++) {
        lines.push(JSON.stringify({ id: 'h_' + i.toString(36), ts: 1765000000000 + i, source: 'en', target: 'zh', origin: i % 2 ? 'in' : 'out',
          src: 'The quick brown fox jumps over the lazy dog, line ' + i, dst: '敏捷的棕色狐狸跳过了懒狗，第 ' + i + ' 行' }));
      }
      await App.storageManager.saveRaw('translateHistory', lines.join('\\n') + '\\n');
      const times = [], whole = [];
      for (let k = 0; k < 7; k++) {
        App._translateHistoryLoaded = false;
        const t0 = performance.now();
        await App._loadTranslateHistory();
        times.push(performance.now() - t0);
        await App.whenTranslateHistoryLoaded();
        whole.push(performance.now() - t0);
        const list = App.getTranslateHistory();
        if (list.length !== 10000 || list[0].id !== 'h_0' || list[9999].id !== 'h_' + (9999).toString(36)) throw new Error('history not loaded');
      }
      return { times, whole };`);
    report('translate_history_load', median(loads.times), 'ms');
    report('translate_history_load_whole', median(loads.whole), 'ms');
  } finally {
    target?.stop();
    await app.stop();
    await chat.stop();
    await display.stop();
  }
}

// Real-time translation in the real program under Xvfb with openbox and xcompmgr: a live viewport over the tests'
// text window, the OCR engine warm, the chat fake answering at once.
//   rt_change_to_painted_median   from the text window answering that it changed a line (after its XSync) to the
//                                 animation frame in which the viewport's overlay first shows the new translation;
//                                 changes 3 s apart, median of 10 (target: at most 1,200 ms)
//   rt_change_ocr_ms_median       the recognition time of the ticks that painted those changes, and
//   rt_change_tr_ms_median        their translation time (the tick lines' ocr_ms and tr_ms)
import path from 'node:path';
import { existsSync, readFileSync } from 'node:fs';
import { startDisplay, startApp, startTextWindow, windowGeometry, waitFor, sleep } from '../tests/e2e/harness.mjs';
import { startChatFake } from '../tests/fakes/chat.mjs';

const CHANGES = 10;
const GAP_MS = 3000;
// second lines, each far from the others so that none is taken for a misreading of another
const PHRASES = ['Open the door', 'Close the window', 'Bring me a cup of tea', 'Turn left at the bridge',
  'Save your work often', 'Quiet hours begin soon', 'Check the spelling again', 'Water the garden plants',
  'Every journey starts here', 'Keep calm and carry on', 'Fresh bread is ready'];

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : NaN;
};

export async function run(report) {
  const display = await startDisplay({ compositor: true });
  const chat = await startChatFake();
  const app = await startApp({ display });
  let target = null;
  try {
    await app.waitForReady();
    const main = (js) => app.eval('main', js);
    await main(`saveConfig({ ...loadConfig(), baseURL: ${JSON.stringify(chat.url)}, model: 'm-bench', apiKey: 'sk-bench' }); return true;`);
    await app.invoke('main', 'zq_window_minimize');
    target = await startTextWindow(display);
    await target.send('font DejaVu Sans 24');
    const show = (second) => target.send(`text Hello world\\n\\n\\n${second}`);
    await show(PHRASES[0]);
    const g = await windowGeometry(display, target.id);
    const vp = { x: g.X, y: g.Y, w: 640, h: 150 };
    await main(`await RealtimeSession.start({ from: 'en', to: 'zh', viewports: [{ rect: ${JSON.stringify(vp)} }] });
      await RealtimeSession.resume(); return true;`);
    const texts = () => app.eval('realtime-overlay-0', "return [...document.querySelectorAll('#stage .rt-unit')].map((e) => e.textContent)").catch(() => []);
    await waitFor(async () => (await texts()).includes('打开门'), { timeout: 180000, what: 'the first translation' });

    // Every animation frame of the overlay notes each unit text it shows for the first time, with the wall clock.
    await app.eval('realtime-overlay-0', `window.__seen = new Set(); window.__marks = [];
      const look = () => {
        for (const e of document.querySelectorAll('#stage .rt-unit')) {
          if (!__seen.has(e.textContent)) { __seen.add(e.textContent); __marks.push({ text: e.textContent, at: performance.timeOrigin + performance.now() }); }
        }
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look); return true;`);
    const root = await main('return RealtimeSession.state.logRoot');
    const logFile = path.join(root, 'logs', 'realtime.log');
    const logLength = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8').length : 0);

    const latencies = [];
    const from = logLength();
    for (let i = 1; i <= CHANGES; i += 1) {
      await sleep(GAP_MS);
      const seen = (await app.eval('realtime-overlay-0', 'return __marks.length'));
      await show(PHRASES[i]);
      const changed = Date.now();
      const mark = await waitFor(async () => {
        const marks = await app.eval('realtime-overlay-0', `return __marks.slice(${seen})`);
        return marks.find((m) => m.text !== '你好，世界');
      }, { timeout: 60000, what: `the translation of "${PHRASES[i]}"` });
      latencies.push(mark.at - changed);
    }
    await sleep(500);
    const ticks = readFileSync(logFile, 'utf8').slice(from).split('\n')
      .filter((l) => / tick slot=0 /.test(l) && / changed=1 /.test(l) && / state=painting$/.test(l) && !/ tr_ms=0 /.test(l));
    const field = (name) => ticks.map((l) => Number(new RegExp(` ${name}=(\\d+) `).exec(l)[1]));
    report('rt_change_to_painted_median', median(latencies), 'ms');
    report('rt_change_ocr_ms_median', median(field('ocr_ms')), 'ms');
    report('rt_change_tr_ms_median', median(field('tr_ms')), 'ms');
  } finally {
    await app.eval('main', 'await RealtimeSession.stop(); return true;').catch(() => null);
    if (target) target.stop();
    await app.stop();
    await chat.stop();
    await display.stop();
  }
}

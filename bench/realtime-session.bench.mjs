// The real-time session in the real program under Xvfb with openbox and xcompmgr, over the tests' text window.
//   rt_session_static_tick_800x300_median   one poll tick on a static screen, timed in the main page: rt_probe
//   rt_session_static_tick_1920x1080_median through the bridge, the Hamming test and the tick line, median of 200
//                                           (targets: at most 3 ms and 10 ms)
//   rt_session_cpu_live_pct                 CPU of the program's processes (main and web, from /proc) over 60 s
//                                           with one live viewport over static text, failsafe OCRs included,
//                                           above the same program without a session (target: at most 5 % of
//                                           one core)
//   rt_session_cpu_paused_pct               the same with the session paused (target: at most 1 %)
//   rt_session_cpu_idle_pct                 the program without a session, for reference
//   rt_session_live_failsafe_ticks          failsafe ticks in the live window (a static screen's whole captures;
//                                           identical pixels reuse the last recognition)
// The AI engine answers from the chat fake: without a working engine every tick's translation fails, and a failed
// translation retries the same area (recognition included) 800 ms later, which is no quiet session.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, startTextWindow, windowGeometry, waitFor, sleep } from '../tests/e2e/harness.mjs';
import { startChatFake } from '../tests/fakes/chat.mjs';
import { descendants } from './memory.mjs';

const WINDOW_MS = 60000;
const TICKS_PER_S = 100;

function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
}

// Percent of one core used by the program and every process below it over `ms`.
async function cpuPercent(pid, ms) {
  const pids = () => [pid, ...descendants(pid).map((p) => p.pid)];
  const before = new Map(pids().map((p) => [p, cpuTicks(p)]));
  await sleep(ms);
  let used = 0;
  for (const p of pids()) used += cpuTicks(p) - (before.get(p) || 0);
  return (used / TICKS_PER_S) / (ms / 1000) * 100;
}

export async function run(report) {
  const display = await startDisplay({ compositor: true });
  const chat = await startChatFake();
  const app = await startApp({ display });
  let target = null;
  const logFile = path.join(app.home.dataDir, 'logs', 'realtime.log');
  const logText = () => {
    try {
      return readFileSync(logFile, 'utf8');
    } catch {
      return '';
    }
  };
  const logHas = (re) => re.test(logText());
  try {
    await app.waitForReady();
    await app.eval('main', `saveConfig({ ...loadConfig(), baseURL: ${JSON.stringify(chat.url)}, model: 'm-bench', apiKey: 'sk-bench' }); return true;`);
    await app.invoke('main', 'zq_window_minimize');
    target = await startTextWindow(display);
    await target.send('font DejaVu Sans 28');
    await target.send('text Hello world\\n\\n\\n\\nOpen the door');
    const g = await windowGeometry(display, target.id);
    const rect = { x: g.X + 10, y: g.Y + 8, w: 800, h: 300 };

    await sleep(5000);
    const idle = await cpuPercent(app.proc.pid, WINDOW_MS);
    report('rt_session_cpu_idle_pct', idle, '%');

    await app.eval('main', `localStorage.setItem('zq.realtimeViewports', ${JSON.stringify(JSON.stringify([{ slot: 0, rect, from: 'en', to: 'zh', style: 'overlay' }]))}); return true;`);
    await app.tray('rt-toggle');
    await waitFor(() => logHas(/start ready/), { what: 'the session ready', timeout: 120000 });
    await app.eval('main', 'await window.RealtimeSession.resume(); return true;');
    await waitFor(() => logHas(/tick slot=0 hash=\w+ changed=1 /), { what: 'the first OCR', timeout: 60000 });
    await sleep(3000);
    const seen = logText().length;
    report('rt_session_cpu_live_pct', (await cpuPercent(app.proc.pid, WINDOW_MS)) - idle, '%');
    report('rt_session_live_failsafe_ticks', (logText().slice(seen).match(/ failsafe hash=/g) || []).length, 'count');

    await app.eval('main', 'await window.RealtimeSession.pause(); return true;');
    await sleep(2000);
    report('rt_session_cpu_paused_pct', (await cpuPercent(app.proc.pid, WINDOW_MS)) - idle, '%');

    for (const [name, r] of [['800x300', rect], ['1920x1080', { x: 0, y: 0, w: 1920, h: 1080 }]]) {
      const median = await app.eval('main', `
        const S = window.RealtimeSession;
        const rect = ${JSON.stringify(r)};
        let last = '';
        const times = [];
        for (let i = 0; i < 200; i++) {
          const t = performance.now();
          const hash = await S.invoke('rt_probe', { rect });
          const changed = S.hamming(last, hash) > S.C.HAMMING_MAX;
          last = hash;
          S.log('tick slot=0 hash=' + hash + ' changed=' + (changed ? 1 : 0) + ' ocr_ms=0 n=0 tr_ms=0 units=0 roi=- layout=- refine=0 state=probing');
          times.push(performance.now() - t);
        }
        times.sort((a, b) => a - b);
        return times[100];`);
      report(`rt_session_static_tick_${name}_median`, median, 'ms');
    }
  } finally {
    if (target) target.stop();
    await app.stop();
    await chat.stop();
    await display.stop();
  }
}

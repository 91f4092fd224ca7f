// Loads the real-time session (realtime.js) with its block and translation scripts into one vm context, over a
// recording bridge: `answer(cmd, args)` answers each command, `calls` holds them in order and `logs` the text of
// every realtime.log line. The translation configuration, the Translator and a `document` (for canvases) are the
// test's.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { distDir, loadPage } from './load.mjs';

const LATER_SCRIPTS = ['realtime-blocks.js', 'realtime-translation.js'];

// What the session offers the later scripts, for as long as realtime.js does not publish it itself.
function sessionStandIn(window) {
  return {
    C: { CACHE_MAX: 2000, CLOUD_CONCURRENCY: 4, LOCAL_HOLD_MS: 30000, SIM_KEEP: 0.9, SIM_REUSE: 0.78, FG_MIN_CONTRAST: 1.5,
      BLOCK_IOU_MIN: 0.45, PICK_MIN_DIST: 80, BACKDROP_SCALE: 8, BACKDROP_MIN_PX: 8 },
    TEXT: { localFallback: '网络不通，已用本地引擎' },
    state: { cache: new Map(), engine: null, localTiers: null, localUntil: 0, from: 'en', to: 'zh' },
    log: (text) => window.__VORELIN__.core.invoke('zq_append_line', { root: '/data', name: 'logs/realtime.log', line: `[-] ${text}\n` }),
    invoke: (cmd, args) => window.__VORELIN__.core.invoke(cmd, args),
    dpr: () => window.devicePixelRatio || 1,
    itemBox: (it) => {
      const pts = Array.isArray(it.poly) && Array.isArray(it.poly[0]) ? it.poly
        : Array.from({ length: Math.floor((it.poly || []).length / 2) }, (_, i) => [it.poly[2 * i], it.poly[2 * i + 1]]);
      const xs = pts.map((p) => p[0]).filter(Number.isFinite);
      const ys = pts.map((p) => p[1]).filter(Number.isFinite);
      if (!xs.length || !ys.length) return null;
      return { x: Math.min(...xs), y: Math.min(...ys), w: Math.max(...xs) - Math.min(...xs), h: Math.max(...ys) - Math.min(...ys) };
    },
  };
}

export function loadRealtime({ translator = null, config = () => ({ activeIndex: 0, engines: [{ type: 'ai' }] }), answer = () => null, dpr = 1, document } = {}) {
  const logs = [];
  const calls = [];
  const window = {
    Translator: translator,
    App: { getTranslateConfig: () => config() },
    ErrorLog: { rootDir: '/data' },
    devicePixelRatio: dpr,
    __VORELIN__: {
      core: {
        invoke: (cmd, args) => {
          if (cmd === 'zq_append_line') {
            logs.push(String(args.line).replace(/^\[[^\]]*\] /, '').replace(/\n$/, ''));
            return Promise.resolve(true);
          }
          calls.push([cmd, JSON.parse(JSON.stringify(args || {}))]);
          return Promise.resolve().then(() => answer(cmd, args));
        },
      },
    },
  };
  const page = loadPage(['realtime.js'], document ? { window, document } : { window });
  if (!window.RealtimeSession) window.RealtimeSession = sessionStandIn(window);
  for (const file of LATER_SCRIPTS) vm.runInContext(readFileSync(path.join(distDir, file), 'utf8'), page.context, { filename: file });
  return { S: window.RealtimeSession, logs, calls, window, page };
}

// Lets the session's chained log appends and promise callbacks run.
export async function settled(rounds = 5) {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
}

// Loads the real-time session (realtime.js) with its block and translation scripts into one vm context, over a
// recording bridge: `answer(cmd, args)` answers each command, `calls` holds them in order and `logs` the text of
// every realtime.log line. The translation configuration, the Translator and a `document` (for canvases) are the
// test's. `session` stands for the host's window.__VORELIN_SESSION__ (the shared user-text.js is then loaded too);
// `notices` holds what the session told the main window.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { distDir, loadPage } from './load.mjs';

const LATER_SCRIPTS = ['realtime-blocks.js', 'realtime-translation.js'];

export function loadRealtime({ translator = null, config = () => ({ activeIndex: 0, engines: [{ type: 'ai' }] }), answer = () => null, dpr = 1, document, session } = {}) {
  const logs = [];
  const notices = [];
  const calls = [];
  const window = {
    Translator: translator,
    App: { getTranslateConfig: () => config(), ui: { notify: (text) => notices.push(text) } },
    __VORELIN_SESSION__: session,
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
  const page = loadPage(session ? ['user-text.js', 'realtime.js'] : ['realtime.js'], document ? { window, document } : { window });
  for (const file of LATER_SCRIPTS) vm.runInContext(readFileSync(path.join(distDir, file), 'utf8'), page.context, { filename: file });
  return { S: window.RealtimeSession, logs, calls, notices, window, page };
}

// Lets the session's chained log appends and promise callbacks run.
export async function settled(rounds = 5) {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
}

// Hostile input and large documents:
//   scrub_1mib                     the log scrubber (ErrorLog.scrub) over 1 MiB of log
//                                  lines (a path on each, a credential, an address or a
//                                  code on one in ten, a data URL on one in fifty) in the
//                                  real web view, median of 9 (target: at most 20 ms)
//   guard_name_4000_parts          the path guard on a name of 4,000 parts through
//                                  85 nested folders (bench_guard_parts), median of 50
//                                  (target: at most 5 ms)
//   guard_nested_1600_over_200     the path guard on names through 1,600 and through
//                                  200 nested folders that exist (fastest of 3 each):
//                                  the ratio of the two times (target: at most 24, as
//                                  eight times the parts cost about eight times the time)
//   startup_50k_nodes_first_frame  process start to the first frame that draws the
//                                  graph of a 50,000-node main.json, polled every 20 ms
//                                  through the test control channel; median of 3
//                                  (target: at most 2.5 s; the start-up save runs after
//                                  this frame: interleaved medians 2872 → 1771 ms); the
//                                  scripts the page loads after its first frame are left
//                                  to load then, as for a user
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { startDisplay, startApp, makeHome, waitFor, repoRoot } from '../tests/e2e/harness.mjs';

const execFileP = promisify(execFile);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// A document of n nodes in a grid with a connection to each node's left neighbour.
function bigDocument(n) {
  const nodes = [];
  const connections = [];
  const row = Math.ceil(Math.sqrt(n));
  for (let i = 0; i < n; i++) {
    nodes.push({ id: i + 1, text: `节点 ${i + 1}`, x: (i % row) * 160, y: Math.floor(i / row) * 160, radius: 40,
      color: '#4A90E2', note: i % 10 === 0 ? `第 ${i} 个节点的笔记` : '' });
    if (i % row !== 0) connections.push({ id: n + i, from: i, to: i + 1, separator: false });
  }
  return { version: 3, nodes, connections, offsetX: 0, offsetY: 0, scale: 1, saveGeneration: 1, lastTimestamp: 1 };
}

export async function run(report) {
  const { stdout } = await execFileP(path.join(repoRoot, 'build', 'bench', 'bench_guard_parts'), ['50']);
  const guard = JSON.parse(stdout);
  report('guard_name_4000_parts', median(guard.guard_ms), 'ms');
  report('guard_nested_1600_over_200', guard.nested_1600_ms / guard.nested_200_ms, 'ratio');

  const display = await startDisplay();
  try {
    const home = makeHome();
    let app = await startApp({ display, home });
    try {
      await app.waitForReady();
      const ms = await app.eval('main', `
        // log lines as the program writes them: a path on every line; a credential, an address or a code on
        // one line in ten each, a data URL on one in fifty
        const line = (i) => {
          let l = '2026-10-18T02:15:33.123+08:00  v0.3.0  L1  [image]  图片读取失败 ' +
            '/home/alice/.local/share/com.vorelin.app/Vorelin/images/' + 'p'.repeat(i % 30) + '.png';
          if (i % 10 === 3) l += ' token=abc' + i;
          if (i % 10 === 6) l += ' 联系 user' + i + '@example.com';
          if (i % 10 === 8) l += ' 验证码 65432' + (i % 10);
          if (i % 50 === 1) l += ' data:image/png;base64,' + 'QUJD'.repeat(80);
          return l + '\\n';
        };
        let text = '';
        for (let i = 0; text.length < (1 << 20); i++) text += line(i);
        text = text.slice(0, 1 << 20);
        ErrorLog.scrub(text);
        const times = [];
        for (let i = 0; i < 9; i++) {
          const t0 = performance.now();
          ErrorLog.scrub(text);
          times.push(performance.now() - t0);
        }
        return times.sort((a, b) => a - b)[4];`);
      report('scrub_1mib', ms, 'ms');
    } finally {
      await app.stop();
      home.remove();
    }

    const text = JSON.stringify(bigDocument(50000));
    const runs = [];
    for (let i = 0; i < 3; i++) {
      const h = makeHome();
      mkdirSync(path.join(h.dataDir, 'saves'), { recursive: true });
      writeFileSync(path.join(h.dataDir, 'main.json'), text);
      writeFileSync(path.join(h.dataDir, 'saves', '默认存档.json'), text);
      writeFileSync(path.join(h.dataDir, 'manifest.json'), '{"formatVersion":1,"activeSave":"默认存档"}');
      const t0 = performance.now();
      app = await startApp({ display, home: h, lateScripts: false });
      try {
        await waitFor(() => app.eval('main', 'const d = window.App && App._lastRenderData; return Boolean(d && d.nodes.length > 0)'),
          { what: 'the first frame of the graph', timeout: 60000, interval: 20 });
        runs.push(performance.now() - t0);
        if ((await app.eval('main', 'return App.getStats().nodes')) !== 50000) throw new Error('the document did not load whole');
      } finally {
        await app.stop();
        h.remove();
      }
    }
    report('startup_50k_nodes_first_frame', median(runs), 'ms');
  } finally {
    await display.stop();
  }
}

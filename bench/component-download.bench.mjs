// A 200 MiB component download through the component manager of the real page, from the component server's
// fake on 127.0.0.1 into the part file (8 MiB Range windows read in the download worker, two at most in flight,
// byte chunks uploaded over the bridge, the back end's appends).
//
// component_download_200mb: throughput from the first byte the server sends to the last chunk written (the
// manager turning to "installing"). Target: at least 40 MB/s.
// component_download_web_rss_growth: the web processes' peak resident memory during that download over their
// memory just before it. Target: at most 96 MB.
// component_download_resume_served: bytes the server sent for a download paused at half and resumed (the window
// holding the half stops there, so all of it has arrived when the pause comes; the window asked for while it was
// read is sent again after the resume). Target: at most 200 MiB + one window (8 MiB).
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, repoRoot, waitFor } from '../tests/e2e/harness.mjs';
import { startComponentFake } from '../tests/fakes/components.mjs';
import { descendants, rssKiB } from './memory.mjs';

const SIZE = 200 * 1048576;
const makePackage = path.join(repoRoot, 'tests', 'fakes', 'search-server', 'make_package.py');

export async function run(report) {
  const server = await startComponentFake();
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display, env: { ...server.env, VORELIN_FAKE_MCP_LOG: '/dev/null' } });
  try {
    await app.waitForReady();
    const pkg = path.join(app.home.root, 'big.zip');
    execFileSync('python3', [makePackage, pkg, '--size', String(SIZE)]);
    const bytes = readFileSync(pkg);
    const first = server.addPackage('search-1.0.0.zip', bytes);
    server.addPackage('search-1.0.1.zip', bytes);
    server.setIndex([{ id: 'search', version: '1.0.0', ...first }]);
    await app.eval('main', 'await ZQComponent.refresh(); return true');

    // the web processes' resident memory, sampled every 50 ms while the download runs
    const web = () => descendants(app.proc.pid).filter((p) => p.name.startsWith('WebKitWebProces')).map((p) => p.pid);
    const webRss = () => web().reduce((sum, pid) => sum + rssKiB(pid), 0);
    await app.eval('main', `window.__installingAt = 0;
      window.__offDl = ZQComponent.onChange((s) => {
        if (!window.__installingAt && s.byId.search.phase === 'installing') window.__installingAt = Date.now();
      });
      window.__dl = ZQComponent.download('search'); return true`);
    const before = webRss();
    let peak = before;
    const sampler = setInterval(() => { peak = Math.max(peak, webRss()); }, 50);
    try {
      await waitFor(() => app.eval('main', 'return window.__installingAt > 0'), { timeout: 300000, interval: 50, what: 'all bytes written' });
    } finally {
      clearInterval(sampler);
    }
    const installingAt = await app.eval('main', 'return window.__installingAt');
    // the answers are noted as they end: the first window began first
    const startedAt = Math.min(...server.answers.map((a) => a.startedAt));
    report('component_download_200mb', SIZE / 1e6 / ((installingAt - startedAt) / 1000), 'MB/s');
    report('component_download_web_rss_growth', Math.max(0, peak - before) / 1024, 'MB');
    const ok = await app.eval('main', 'window.__offDl(); return await window.__dl');
    if (!ok) throw new Error('the download did not install');

    // paused at half, resumed: the first answer stops at half and is all written before the pause
    server.setIndex([{ id: 'search', version: '1.0.1', ...server.entryFor('search-1.0.1.zip') }]);
    await app.eval('main', 'await ZQComponent.refresh(); return true');
    server.state.stallAt = SIZE / 2;
    const part = path.join(app.home.dataDir, 'components', 'search', 'download.part');
    await app.eval('main', "window.__dl = ZQComponent.download('search'); return true");
    await waitFor(() => existsSync(part) && statSync(part).size === SIZE / 2, { timeout: 300000, interval: 50, what: 'half written' });
    await app.eval('main', "ZQComponent.pause('search'); return await window.__dl");
    server.state.stallAt = null;
    const resumed = await app.eval('main', "return await ZQComponent.resume('search')");
    if (!resumed) throw new Error('the resumed download did not install');
    report('component_download_resume_served', server.served('search-1.0.1.zip') / 1048576, 'MiB');
  } finally {
    await app.stop();
    await display.stop();
    await server.stop();
    app.home.remove();
  }
}

// Components and the local search server, through the real bridge.
//
// component_install_200mb: finish (SHA-256 check), unpack and activate of a
// 200 MB package (the fake search package padded with incompressible bytes),
// timed in the page from the first call to the last answer; median of 3.
// Target: at most 3 s.
//
// mcp_search_roundtrip: one mcp_search call through the bridge to the fake
// search server and back; median of 50 after 5 warm-ups. Target: at most 15 ms.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, createReadStream, mkdirSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, repoRoot } from '../tests/e2e/harness.mjs';

const makePackage = path.join(repoRoot, 'tests', 'fakes', 'search-server', 'make_package.py');
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function sha256File(file) {
  const h = createHash('sha256');
  for await (const chunk of createReadStream(file)) h.update(chunk);
  return h.digest('hex');
}

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display, env: { VORELIN_FAKE_MCP_LOG: '/dev/null' } });
  try {
    const components = path.join(app.home.dataDir, 'components', 'search');
    mkdirSync(components, { recursive: true });
    const big = path.join(app.home.root, 'big.zip');
    execFileSync('python3', [makePackage, big, '--pad', String(200 * 1000 * 1000)]);
    const sha = await sha256File(big);
    const times = [];
    for (let i = 0; i < 3; i++) {
      copyFileSync(big, path.join(components, 'download.part'));  // as the last chunk leaves it
      const ms = await app.eval('main', `
        const t = performance.now();
        await FileBackend._invoke('zq_component_finish', { id: 'search', expectSha256: ${JSON.stringify(sha)}, tier: null });
        await FileBackend._invoke('zq_component_unpack', { id: 'search', version: '1.0.${i}', tier: null });
        await FileBackend._invoke('zq_component_activate', { id: 'search', version: '1.0.${i}' });
        return performance.now() - t;`);
      times.push(ms);
    }
    report('component_install_200mb', median(times) / 1000, 's');

    await app.invoke('main', 'zq_search_reload');
    const perCall = await app.eval('main', `
      for (let i = 0; i < 5; i++) await FileBackend._invoke('mcp_search', { query: 'warm-up' });
      const times = [];
      for (let i = 0; i < 50; i++) {
        const t = performance.now();
        await FileBackend._invoke('mcp_search', { query: '检索 ' + i, maxResults: 5 });
        times.push(performance.now() - t);
      }
      return times;`);
    report('mcp_search_roundtrip', median(perCall), 'ms');
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}

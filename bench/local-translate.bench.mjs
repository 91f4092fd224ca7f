// The local translation service through the bridge, with the service's fake of tests/fakes/translate-service:
// - local_translate_cold: the first zq_translate, the launch of the service and its handshake included (the page
//   calls after the test has killed the running service); the median of 5. Target: at most 500 ms.
// - local_translate_warm: zq_translate to the running service, timed in 15 batches of 20 calls after 20 warm-up
//   calls (the page's clock counts whole milliseconds); the median batch's time per call. Target: at most 3 ms.
import path from 'node:path';
import { startDisplay, startApp, makeHome, waitFor } from '../tests/e2e/harness.mjs';
import { installTranslateFake, processAlive } from '../tests/fakes/translate-service/install.mjs';

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const home = makeHome();
  const fake = installTranslateFake(home.dataDir, { logFile: path.join(home.root, 'translate-service.log') });
  const app = await startApp({ display, home, env: { VORELIN_PAGE_CONSOLE: '0' } });
  try {
    await app.waitForReady();
    const call = `const r = await FileBackend._invoke('zq_translate', { text: 'Hello world', from: 'en', to: 'zh' });
      if (!r || r.ok !== true) throw new Error('zq_translate failed');`;
    const cold = [];
    for (let i = 0; i < 5; i++) {
      const running = fake.events('start').at(-1);
      if (running) {
        process.kill(running.pid, 'SIGKILL');
        await waitFor(() => !processAlive(running.pid), { what: 'the service gone' });
      }
      cold.push(await app.eval('main', `const t = performance.now(); ${call} return performance.now() - t;`));
    }
    if (fake.events('start').length !== 5) throw new Error('every cold call should launch the service');
    cold.sort((a, b) => a - b);
    report('local_translate_cold', cold[2], 'ms');

    const warm = await app.eval('main', `
      const call = async () => { ${call} };
      for (let i = 0; i < 20; i++) await call();
      const perCall = [];
      for (let b = 0; b < 15; b++) {
        const t = performance.now();
        for (let i = 0; i < 20; i++) await call();
        perCall.push((performance.now() - t) / 20);
      }
      perCall.sort((a, b) => a - b);
      return perCall[7];`);
    if (fake.events('start').length !== 5) throw new Error('the warm calls should reuse the service');
    report('local_translate_warm', warm, 'ms');
  } finally {
    await app.stop();
    await display.stop();
    home.remove();
  }
}

// The round trip of one invoke call from the main page through the real
// bridge: 10,000 sequential calls of a small command, timed in 100 batches
// of 100 (the page's clock is too coarse for a single call); the figure is
// the median batch's time per call. Target: at most 0.5 ms.
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display });
  try {
    const median = await app.eval('main', `
      for (let i = 0; i < 500; i++) await FileBackend._invoke('zq_get_quick_capture_logo');  // warm-up
      const perCall = [];
      for (let b = 0; b < 100; b++) {
        const t = performance.now();
        for (let i = 0; i < 100; i++) await FileBackend._invoke('zq_get_quick_capture_logo');
        perCall.push((performance.now() - t) / 100);
      }
      perCall.sort((a, b) => a - b);
      return (perCall[49] + perCall[50]) / 2;`);
    report('invoke_round_trip_median', median, 'ms');
  } finally {
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}

// Screen capture speed on a 1920 x 1080 Xvfb display with openbox.
// - rt_capture of 1920 x 1080 and of 400 x 200 through the real bridge, from
//   the main page (grab, hash, PNG, base64, reply); medians. Targets: at most 40 ms and 4 ms. The desktop is the program's main
//   window over the bare root; the 400 x 200 rectangle lies on the window.
//   "still": nothing moves, so the worker reuses its last frame, as a poll of
//   a still area does; "changing": a small window elsewhere on the monitor
//   changes before each call, so every call grabs the monitor again.
// - "noise": the same over a full-screen pattern in which neighbouring
//   pixels all differ, the worst case for the PNG and the reply's size;
//   "noise_changing": the pattern switches to its other form before each
//   call (not counted), so every pixel is new.
// - the worker's grab alone, no hash or PNG, of 400 x 200 and of 1920 x 1080
//   at the top-left corner, where a small window changes before each round
//   (bench_capture_grab); median of 100. Target: at most 2 ms. Also the bare
//   shared-memory read of the whole monitor.
// - a display that stops answering (another client holds it with XGrabServer): the time rt_capture takes to give
//   up on it, and the call after that while it is still held. Targets: at most 3.5 s and 1 s.
import { spawn, execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { startDisplay, startApp, repoRoot, waitFor, visibleWindows } from '../tests/e2e/harness.mjs';

const execFileP = promisify(execFile);
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function pattern(display, x, y, w, h, lower) {
  const args = [x, y, w, h].map(String).concat(lower ? ['lower'] : []);
  const child = spawn(path.join(repoRoot, 'build', 'e2e', 'e2e_pattern_window'), args,
    { env: display.env, stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve) => child.stdout.once('data', resolve));
  return child;
}

// The median time of one rt_capture call, timed inside the page. The
// page's clock counts whole milliseconds, so calls on a still screen are
// timed in batches of `batch`; with `flip` the screen changes before every
// call (not counted) and each call is timed alone.
async function timeCaptures(app, rect, rounds, { flip, batch = 1 } = {}) {
  const times = [];
  for (let i = 0; i < rounds; i++) {
    if (flip) await flip();
    const ms = await app.eval('main', `
      const t = performance.now();
      for (let k = 0; k < ${batch}; k++) await FileBackend._invoke('rt_capture', { rect: ${JSON.stringify(rect)} });
      return (performance.now() - t) / ${batch};`);
    times.push(ms);
  }
  return median(times);
}

export async function run(report) {
  const display = await startDisplay();
  const app = await startApp({ display });
  const children = [];
  try {
    await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length > 0), { what: 'main shown' });
    const full = { x: 0, y: 0, w: 1920, h: 1080 };
    const small = { x: 400, y: 200, w: 400, h: 200 };  // on the main window
    // A small window in the corner that changes on demand.
    const ticker = await pattern(display, 0, 0, 48, 48, false);
    children.push(ticker);
    const flip = () => new Promise((resolve) => {
      ticker.stdout.once('data', resolve);
      ticker.stdin.write('flip\n');
    });
    await timeCaptures(app, full, 5);  // warm-up
    report('rt_capture_1920x1080_median', await timeCaptures(app, full, 30), 'ms');
    report('rt_capture_400x200_median', await timeCaptures(app, small, 40, { batch: 10 }), 'ms');
    report('rt_capture_1920x1080_changing_median', await timeCaptures(app, full, 20, { flip }), 'ms');
    report('rt_capture_400x200_changing_median', await timeCaptures(app, small, 100, { flip }), 'ms');

    const noise = await pattern(display, 0, 0, 1920, 1080, true);
    children.push(noise);
    const noisy = { x: 100, y: 100, w: 400, h: 200 };  // on the pattern
    await timeCaptures(app, full, 3);
    report('rt_capture_1920x1080_noise_median', await timeCaptures(app, full, 20), 'ms');
    report('rt_capture_400x200_noise_median', await timeCaptures(app, noisy, 20, { batch: 10 }), 'ms');
    // the whole pattern changes before every call: every pixel is new
    const flipNoise = () => new Promise((resolve) => {
      noise.stdout.once('data', resolve);
      noise.stdin.write('flip\n');
    });
    report('rt_capture_1920x1080_noise_changing_median', await timeCaptures(app, full, 20, { flip: flipNoise }), 'ms');
    report('rt_capture_400x200_noise_changing_median', await timeCaptures(app, noisy, 40, { flip: flipNoise }), 'ms');

    const grabTool = path.join(repoRoot, 'build', 'bench', 'bench_capture_grab');
    const grabSmall = JSON.parse((await execFileP(grabTool, ['400', '200', '100'], { env: display.env })).stdout);
    report('capture_grab_400x200_median', median(grabSmall.grab_ms), 'ms');
    const grab = JSON.parse((await execFileP(grabTool, ['1920', '1080', '100'], { env: display.env })).stdout);
    report('capture_grab_1920x1080_median', median(grab.grab_ms), 'ms');
    report('capture_shm_read_1920x1080_median', median(grab.shm_ms), 'ms');

    const holder = await pattern(display, 20, 600, 64, 64, true);
    children.push(holder);
    const say = (line) => new Promise((resolve) => {
      holder.stdout.once('data', resolve);
      holder.stdin.write(`${line}\n`);
    });
    await say('grab 20000');
    try {
      const [first, second] = await app.eval('main', `
        const rect = { x: 20, y: 600, w: 64, h: 64 }, ms = [];
        for (let k = 0; k < 2; k++) {
          const t = performance.now();
          await FileBackend._invoke('rt_capture', { rect }).catch(() => null);
          ms.push(performance.now() - t);
        }
        return ms;`);
      report('rt_capture_stuck_display_ms', first, 'ms');
      report('rt_capture_stuck_display_again_ms', second, 'ms');
    } finally {
      await say('release');
    }
  } finally {
    for (const c of children) c.kill();
    await app.stop();
    await display.stop();
    app.home.remove();
  }
}

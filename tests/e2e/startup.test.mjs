// The program starts: the main window's first show, autostart, the show
// fallback, a second launch and a failed start-up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, startDisplay, startApp, makeHome, programPath, visibleWindows, windowGeometry, waitFor, sleep } from './harness.mjs';

test('start-up and second launch', { concurrency: 2 }, async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());

  await t.test('main is shown once the page reports ready: titled, 1280x800, undecorated', async () => {
    const app = await startApp({ display });
    try {
      const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
      const g = await windowGeometry(display, id);
      assert.equal(g.WIDTH, 1280);
      assert.equal(g.HEIGHT, 800);
      // openbox draws no frame around an undecorated window
      const extents = await display.exec('xprop', ['-id', id, '_NET_FRAME_EXTENTS']);
      assert.match(extents, /= 0, 0, 0, 0/);
      // the page reached the back end through the real bridge and the application came up
      assert.deepEqual(await app.eval('main', 'return [window.__zqAppReady, await App.getAppVersion()]'), [true, '0.3.0']);
    } finally {
      await app.stop();
    }
  });

  // The two 8-second waits run side by side, each program on a display of its own: the second program starts once
  // the first is up and only waits for the fallback's time to pass.
  const other = await startDisplay();
  t.after(() => other.stop());
  let autostartUp;
  const up = new Promise((resolve) => { autostartUp = resolve; });
  const autostart = t.test('with --autostart main stays hidden, also after the 8-second fallback', async () => {
    const app = await startApp({ display: other, args: ['--some', '--autostart'] }).finally(autostartUp);
    try {
      assert.equal(await app.eval('main', 'return !!window.__vorelinInvoke'), true);
      await sleep(9000);
      assert.deepEqual(await visibleWindows(other, 'Vorelin'), []);
    } finally {
      await app.stop();
    }
  });

  const fallback = t.test('a page that never reports ready is shown by the fallback after 8 s', async () => {
    await up;
    const started = Date.now();
    const app = await startApp({ display, env: { VORELIN_MAIN_PAGE: 'kestova-core.js' }, connect: false });
    try {
      await sleep(6000);
      assert.deepEqual(await visibleWindows(display, 'Vorelin'), [], 'hidden before the fallback');
      await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length > 0), { timeout: 8000, what: 'fallback show' });
      assert.ok(Date.now() - started >= 7500);
    } finally {
      await app.stop();
    }
  });
  await Promise.all([autostart, fallback]);

  await t.test('a second launch exits 0 and the running instance shows, unminimises and focuses main', async () => {
    const home = makeHome();
    const app = await startApp({ display, home });
    try {
      const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
      await display.exec('xdotool', ['windowminimize', id]);
      await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length === 0), { what: 'minimised' });
      const second = spawn(programPath, ['--autostart'], {
        env: { ...process.env, ...display.env, HOME: home.HOME, XDG_DATA_HOME: home.XDG_DATA_HOME,
          XDG_CONFIG_HOME: home.XDG_CONFIG_HOME, XDG_RUNTIME_DIR: home.XDG_RUNTIME_DIR, TMPDIR: home.TMPDIR, GSETTINGS_BACKEND: 'memory' },
        stdio: 'ignore',
      });
      const code = await new Promise((r) => second.on('exit', r));
      assert.equal(code, 0);
      await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.includes(id)), { what: 'main shown again' });
      await waitFor(async () => (await display.exec('xdotool', ['getactivewindow'])).trim() === id, { what: 'main focused' });
      assert.equal(app.proc.exitCode, null, 'the first instance keeps running');
    } finally {
      await app.stop();
      home.remove();
    }
  });

  await t.test('a failing setup hook ends start-up with 101 and its message', async () => {
    const app = await startApp({ display, env: { VORELIN_TEST_FAIL_SETUP: '托盘创建失败' }, connect: false });
    const { code } = await app.exit;
    assert.equal(code, 101);
    assert.match(app.stderr, /构建应用失败: 托盘创建失败/);
  });
});

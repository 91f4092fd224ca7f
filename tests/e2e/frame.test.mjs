// The main window's frame commands: moving, resizing, minimising,
// maximising, pinning and the answer to the close question.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, sleep, nudgeUntil } from './harness.mjs';
import { installTranslateFake, processAlive } from '../fakes/translate-service/install.mjs';

test('main window frame', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const home = makeHome();
  // the local translation service, to show that "exit" ends its process group
  const service = installTranslateFake(home.dataDir, { logFile: path.join(home.root, 'translate-service.log'),
    control: { child: true, outliveLauncher: true } });
  const app = await startApp({ display, home });
  t.after(() => app.stop());
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const geometry = () => windowGeometry(display, id);
  const until = (pred, what) => waitFor(async () => pred(await geometry()), { what });
  // Moves the held pointer through the points, then releases it once the window shows the result.
  const dragThrough = async (points, done, what) => {
    for (const [x, y] of points) {
      await display.exec('xdotool', ['mousemove', String(x), String(y)]);
      await sleep(40);
    }
    await nudgeUntil(display, points.at(-1), async () => done(await geometry()), `${what} while held`);
    await display.exec('xdotool', ['mouseup', '1']);
    await until(done, what);
  };

  await t.test('maximise and restore', async () => {
    assert.deepEqual(await app.invoke('main', 'zq_window_toggle_maximize'), { ok: true, value: true });
    await until((g) => g.WIDTH === 1920 && g.HEIGHT === 1080, 'maximised');
    // no resizing while maximised
    assert.deepEqual(await app.invoke('main', 'zq_window_start_resizing', { direction: 'se' }), { ok: true, value: null });
    assert.deepEqual(await app.invoke('main', 'zq_window_toggle_maximize'), { ok: true, value: false });
    await until((g) => g.WIDTH === 1280 && g.HEIGHT === 800, 'restored');
  });

  await t.test('an unknown resize direction is refused by name', async () => {
    assert.deepEqual(await app.invoke('main', 'zq_window_start_resizing', { direction: 'southeast' }),
      { ok: false, error: '未知的拉伸方向: southeast' });
  });

  await t.test('dragging from the page moves the window; a corner drag resizes it', async () => {
    let g = await geometry();
    await display.exec('xdotool', ['mousemove', String(g.X + 300), String(g.Y + 10), 'mousedown', '1']);
    await app.invoke('main', 'zq_window_start_dragging');
    await sleep(300);  // the window manager takes the pointer asynchronously
    await dragThrough([1, 2, 3, 4, 5].map((i) => [g.X + 300 - i * 20, g.Y + 10 + i * 10]),
      (n) => n.X === g.X - 100 && n.Y === g.Y + 50, 'moved by (-100, 50)');

    g = await geometry();
    await display.exec('xdotool', ['mousemove', String(g.X + g.WIDTH - 2), String(g.Y + g.HEIGHT - 2), 'mousedown', '1']);
    await app.invoke('main', 'zq_window_start_resizing', { direction: 'se' });
    await sleep(300);
    await dragThrough([1, 2, 3, 4, 5].map((i) => [g.X + g.WIDTH - 2 - i * 20, g.Y + g.HEIGHT - 2 - i * 10]),
      (n) => n.WIDTH === g.WIDTH - 100 && n.HEIGHT === g.HEIGHT - 50, 'resized by (-100, -50)');
  });

  await t.test('pin mode shrinks and keeps above; unpinning restores the geometry from before the first pin', async () => {
    const before = await geometry();
    assert.deepEqual(await app.invoke('main', 'zq_set_pin_mode', { pinned: true, width: 650, height: 720 }), { ok: true, value: null });
    await until((g) => g.WIDTH === 650 && g.HEIGHT === 720, 'pinned size');
    assert.match(await display.exec('xprop', ['-id', id, '_NET_WM_STATE']), /_NET_WM_STATE_ABOVE/);
    // pinned twice: the first snapshot stays
    await app.invoke('main', 'zq_set_pin_mode', { pinned: true, width: 500, height: 500, x: 10, y: 20 });
    await until((g) => g.WIDTH === 500 && g.X === 10 && g.Y === 20, 'pinned again');
    const r = await app.invoke('main', 'zq_set_pin_mode', { pinned: false });
    assert.deepEqual(r, { ok: true, value: { width: 500, height: 500, x: 10, y: 20 } });
    await until((g) => g.WIDTH === before.WIDTH && g.HEIGHT === before.HEIGHT && g.X === before.X && g.Y === before.Y, 'restored');
    assert.doesNotMatch(await display.exec('xprop', ['-id', id, '_NET_WM_STATE']), /_NET_WM_STATE_ABOVE/);
  });

  await t.test('minimise, then show again', async () => {
    await app.invoke('main', 'zq_window_minimize');
    await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length === 0), { what: 'minimised' });
    await app.invoke('main', 'zq_main_window_show');
    await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.includes(id)), { what: 'shown' });
  });

  await t.test('the answer "tray" hides main and logs it; "cancel" changes nothing', async () => {
    assert.deepEqual(await app.invoke('main', 'zq_resolve_close', { action: 'cancel' }), { ok: true, value: null });
    assert.deepEqual(await visibleWindows(display, 'Vorelin'), [id]);
    await app.invoke('main', 'zq_resolve_close', { action: 'tray' });
    await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length === 0), { what: 'hidden' });
    const log = path.join(app.home.dataDir, 'logs', 'window.log');
    assert.match(readFileSync(log, 'utf8'), /\tentry=modal\tbranch=tray\tcloseToTray=true\tasked=false\tresolve-close\n$/);
    await app.invoke('main', 'zq_main_window_show');
  });

  await t.test('the title-bar close asks first, and "exit" ends the process with code 0', async () => {
    await app.invoke('main', 'zq_window_close');
    assert.match(readFileSync(path.join(app.home.dataDir, 'logs', 'window.log'), 'utf8'), /entry=titlebar-x\tbranch=ask-first/);
    assert.deepEqual(await visibleWindows(display, 'Vorelin'), [id]);
    assert.equal((await app.invoke('main', 'zq_translate_groups')).ok, true);
    const [{ pid, child }] = service.events('start');
    t.after(() => [pid, child].forEach((p) => { try { process.kill(p, 'SIGKILL'); } catch {} }));
    await app.invoke('main', 'zq_resolve_close', { action: 'exit' }).catch(() => {});
    assert.equal((await app.exit).code, 0);
    assert.ok(!processAlive(pid) && !processAlive(child), 'no process of the translation service is left');
  });
});

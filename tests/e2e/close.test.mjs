// Closing the main window follows the close preferences; each step is a
// line of window.log.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, waitFor, sleep } from './harness.mjs';
import { installTranslateFake, processAlive } from '../fakes/translate-service/install.mjs';

function logLines(app) {
  const file = path.join(app.home.dataDir, 'logs', 'window.log');
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
}

async function shownMain(display) {
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  return id;
}

test('closing main', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());

  await t.test('never asked: the page is asked once, the window stays, the question expires after 5 s', async () => {
    const app = await startApp({ display });
    try {
      const id = await shownMain(display);
      await app.eval('main', `window.__asked = 0;
        await window.__VORELIN__.event.listen('app:closeRequested', () => { window.__asked++; });`);
      await display.exec('wmctrl', ['-i', '-c', id]);
      await display.exec('wmctrl', ['-i', '-c', id]);  // a second close while the question is open
      await waitFor(() => app.eval('main', 'return window.__asked === 1'), { what: 'closeRequested' });
      await sleep(300);
      assert.equal(await app.eval('main', 'return window.__asked'), 1);
      assert.deepEqual(await visibleWindows(display, 'Vorelin'), [id]);
      let lines = logLines(app);
      assert.equal(lines.length, 1);
      assert.match(lines[0], /^\d+\tentry=wm-close\tbranch=ask-first\tcloseToTray=true\tasked=false\t$/);
      await waitFor(() => logLines(app).length === 2, { timeout: 7000, what: 'ask-timeout line' });
      lines = logLines(app);
      assert.match(lines[1], /\tentry=wm-close\tbranch=ask-timeout\tcloseToTray=true\tasked=false\tno-hide$/);
      // the next close asks again
      await display.exec('wmctrl', ['-i', '-c', id]);
      await waitFor(() => app.eval('main', 'return window.__asked === 2'), { what: 'asked again' });
    } finally {
      await app.stop();
    }
  });

  await t.test('to the tray: main is hidden and the process keeps running', async () => {
    const app = await startApp({ display });
    try {
      const id = await shownMain(display);
      const r = await app.invoke('main', 'zq_set_close_behavior', { closeToTray: true, closeToTrayAsked: true });
      assert.deepEqual(r, { ok: true, value: null });
      await display.exec('wmctrl', ['-i', '-c', id]);
      await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length === 0), { what: 'hidden' });
      await sleep(300);
      assert.equal(app.proc.exitCode, null);
      assert.match(logLines(app).at(-1), /\tentry=wm-close\tbranch=hide-to-tray\tcloseToTray=true\tasked=true\t$/);
    } finally {
      await app.stop();
    }
  });

  await t.test('exit: the page writes its save, then the process ends with code 0', async () => {
    const home = makeHome();
    // the local translation service, to show that closing the last window ends its process group
    const service = installTranslateFake(home.dataDir, { logFile: path.join(home.root, 'translate-service.log'),
      control: { child: true, outliveLauncher: true } });
    const app = await startApp({ display, home });
    const id = await shownMain(display);
    assert.equal((await app.invoke('main', 'zq_translate_groups')).ok, true);
    const [{ pid, child }] = service.events('start');
    t.after(() => [pid, child].forEach((p) => { try { process.kill(p, 'SIGKILL'); } catch {} }));
    await app.invoke('main', 'zq_set_close_behavior', { closeToTray: false, closeToTrayAsked: true });
    // an edit whose full save is still 3 s away when the window closes
    const nodeId = await app.eval('main', `const n = App.graphStore.nodes[0];
      App.graphStore.updateNodeText(n.id, '关窗前改的'); return n.id;`);
    await display.exec('wmctrl', ['-i', '-c', id]);
    const { code } = await app.exit;
    assert.equal(code, 0);
    const saved = JSON.parse(readFileSync(path.join(app.home.dataDir, 'main.json'), 'utf8'));
    assert.equal(saved.nodes.find((n) => n.id === nodeId).text, '关窗前改的');
    assert.match(logLines(app).at(-1), /\tentry=wm-close\tbranch=exit-asked\tcloseToTray=false\tasked=true\t$/);
    assert.ok(!processAlive(pid) && !processAlive(child), 'no process of the translation service is left');
  });
});

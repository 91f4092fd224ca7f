// Closing the main window follows the close preferences; each step is a
// line of window.log. The ways out from outside (SIGTERM, SIGHUP, the display
// going away, a second signal, SIGKILL) end the local translation service and
// the search server with the program, and the clean ones keep the last edit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, waitFor, sleep } from './harness.mjs';
import { installTranslateFake, processAlive } from '../fakes/translate-service/install.mjs';
import { placeSearchComponent } from '../fakes/search-server/install.mjs';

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

test('ways out from outside', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const home = makeHome();
  // both services keep running unless the program ends them
  const service = installTranslateFake(home.dataDir, { logFile: path.join(home.root, 'translate-service.log'),
    control: { outliveLauncher: true } });
  placeSearchComponent(home.dataDir);
  const searchLog = path.join(home.root, 'search-server.log');
  const env = { VORELIN_FAKE_MCP_LOG: searchLog, VORELIN_FAKE_MCP_OUTLIVE: '1' };
  const searchStarts = () => (existsSync(searchLog) ? readFileSync(searchLog, 'utf8').split('\n').filter(Boolean)
    .map((l) => JSON.parse(l)).filter((e) => e.event === 'start') : []);
  const started = new Set();
  t.after(() => started.forEach((p) => { try { process.kill(p, 'SIGKILL'); } catch {} }));
  const savedText = () => {
    const saved = JSON.parse(readFileSync(path.join(home.dataDir, 'main.json'), 'utf8'));
    return saved.nodes[0].text;
  };

  // A start with the translation service and the search server running; `kept` is the text the previous start's
  // last edit must have left in main.json.
  async function startRunning(d, kept) {
    const searches = searchStarts().length;
    const app = await startApp({ display: d, home, env });
    await app.waitForReady();
    if (kept) assert.equal(savedText(), kept, 'the edit made before the last way out');
    assert.equal((await app.invoke('main', 'zq_translate_groups')).ok, true);
    const { pid: translatePid } = service.events('start').at(-1);
    const { pid: searchPid } = await waitFor(() => searchStarts()[searches], { what: 'the search server started' });
    const pids = [translatePid, searchPid];
    pids.forEach((p) => started.add(p));
    assert.ok(pids.every(processAlive));
    return { app, pids };
  }
  // an edit whose full save is still 3 s away, 200 ms before the way out
  async function edit(app, text) {
    await app.eval('main', `App.graphStore.updateNodeText(App.graphStore.nodes[0].id, ${JSON.stringify(text)}); return true`);
    await sleep(200);
  }
  const goneWithin = (pids, timeout) => waitFor(() => pids.every((p) => !processAlive(p)),
    { timeout, interval: 50, what: `the services (${pids.join(', ')}) gone` });

  let kept = null;
  for (const signal of ['SIGTERM', 'SIGHUP']) {
    await t.test(`${signal}: both services end within 3 s, the edit is saved, code 0`, async () => {
      const { app, pids } = await startRunning(display, kept);
      kept = `${signal} 之前改的`;
      await edit(app, kept);
      app.proc.kill(signal);
      await goneWithin(pids, 3000);
      assert.deepEqual(await app.exit, { code: 0, signal: null });
      assert.equal(savedText(), kept, 'written by the page on its way out');
    });
  }

  await t.test('the display going away: both services end within 3 s, code 0; the next start has the edit from the log', async () => {
    const own = await startDisplay();
    t.after(() => own.stop());
    const { app, pids } = await startRunning(own, kept);
    kept = '显示断开之前改的';
    await edit(app, kept);
    // the page goes with the display: what it logged is what the next start has
    const wal = path.join(home.dataDir, 'wal.jsonl');
    await waitFor(() => existsSync(wal) && readFileSync(wal, 'utf8').includes(kept), { what: 'the edit in the log' });
    own.xvfb.kill('SIGKILL');
    await goneWithin(pids, 3000);
    assert.deepEqual(await app.exit, { code: 0, signal: null });
    assert.match(app.stderr, /与显示服务器的连接已断开/);
  });

  await t.test('a second signal while the page has not answered ends the program at once', async () => {
    const { app, pids } = await startRunning(display, kept);
    await app.eval('main', 'App._answerFlushRequest = () => { window.__flushAsked = true; }; return true');
    app.proc.kill('SIGTERM');
    await waitFor(() => app.eval('main', 'return window.__flushAsked === true'), { what: 'the page asked for its save' });
    app.proc.kill('SIGINT');
    assert.deepEqual(await app.exit, { code: 128 + 2, signal: null });  // not the clean way's 0
    await goneWithin(pids, 3000);
  });

  await t.test('SIGKILL: the kernel ends both services within 2 s', async () => {
    const { app, pids } = await startRunning(display, kept);
    app.proc.kill('SIGKILL');
    await goneWithin(pids, 2000);
    assert.equal((await app.exit).signal, 'SIGKILL');
  });
});

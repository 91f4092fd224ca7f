// Commands that touch the disk or the screen run off the main loop: a pointer move made while an autosave of
// 10,000 nodes writes main.json, or while a full-screen capture runs, reaches the page before that command answers.
// The command is held a while where its body runs (app.hold), so that the move is surely made while it is in
// progress; a body that held the main loop would let the move through only after its answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, visibleWindows, windowGeometry, waitFor, pagePointer } from './harness.mjs';
import { layoutPageHelpers } from './layout-page.mjs';

// Page side: notes in window.__order each pointer move, and when the watched command (window.__watch) is sent and
// when it answers.
const WATCH = `
  window.__order = [];
  document.addEventListener('mousemove', () => window.__order.push('move'), true);
  const invoke = FileBackend._invoke;
  FileBackend._invoke = (cmd, args) => {
    const p = invoke(cmd, args);
    const w = window.__watch;
    if (w && cmd === w.cmd && (!w.name || (args && args.name === w.name))) {
      window.__watch = null;
      window.__order.push('sent');
      p.then(() => window.__order.push('answered'), (e) => window.__order.push('failed: ' + e));
    }
    return p;
  };
  return true;`;

function movedBeforeTheAnswer(order) {
  assert.deepEqual(order.filter((e) => e !== 'move'), ['sent', 'answered']);
  const move = order.indexOf('move');
  assert.ok(move >= 0 && move < order.indexOf('answered'), `order: ${order}`);
}

test('input reaches the page while an autosave and a capture are running', async (t) => {
  const display = await startDisplay();
  const app = await startApp({ display });
  t.after(async () => {
    await app.stop();
    await display.stop();
    app.home.remove();
  });
  await app.waitForReady();
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const g = await windowGeometry(display, id);
  // the pointer is in the page before the first command
  await (await pagePointer(display, app, g))(300, 300);
  await app.eval('main', WATCH);
  let x = 300;

  // Starts the command with `start` (page code), moves the pointer once the page has sent it, and answers the page's
  // order of events once the command has answered.
  async function moveDuring(watch, start) {
    await app.eval('main', `window.__order = []; window.__watch = ${JSON.stringify(watch)}; ${start}; return true;`);
    await waitFor(() => app.eval('main', "return window.__order.includes('sent')"), { what: `${watch.cmd} sent`, timeout: 30000 });
    x += 40;
    await display.exec('xdotool', ['mousemove', String(g.X + x), String(g.Y + 300)]);
    return waitFor(() => app.eval('main', "return window.__order.some((e) => e !== 'sent' && e !== 'move') && window.__order"),
      { what: `${watch.cmd} answered`, timeout: 30000 });
  }

  await t.test('during the write of a 10,000-node autosave', async () => {
    const nodes = await app.eval('main', `${layoutPageHelpers}
      App._replaceGraph(makeLayoutGraph(10000, 7));
      return App.graphStore.nodes.length;`);
    assert.equal(nodes, 10000);
    await app.hold('zq_write_atomic', { name: 'main.json' }, 2500);
    const order = await moveDuring({ cmd: 'zq_write_atomic', name: 'main.json' }, 'window.__save = App._doAutoSave()');
    movedBeforeTheAnswer(order);
    assert.deepEqual(await app.eval('main', 'return await window.__save'), { ok: true });
    // the autosave the new graph scheduled may come after this one and write both files again: they are read once
    // no save runs or waits
    await waitFor(() => app.eval('main', 'return !App._saveRunning && !App.autoSaveScheduler.pending'), { what: 'no save running or waiting' });
    const main = readFileSync(path.join(app.home.dataDir, 'main.json'), 'utf8');
    assert.equal(JSON.parse(main).nodes.length, 10000);
    // the active save's file is main.json copied by the back end
    assert.equal(readFileSync(path.join(app.home.dataDir, 'saves', '前言.json'), 'utf8'), main);
  });

  await t.test('during a full-screen capture', async () => {
    await app.hold('rt_capture', {}, 2500);
    const order = await moveDuring({ cmd: 'rt_capture' },
      "FileBackend._invoke('rt_capture', { rect: { x: 0, y: 0, w: 1920, h: 1080 } }).then((r) => { window.__shot = [r.w, r.h]; })");
    movedBeforeTheAnswer(order);
    assert.deepEqual(await waitFor(() => app.eval('main', 'return window.__shot')), [1920, 1080]);
  });
});

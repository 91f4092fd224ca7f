// The tray menu: its items and labels, and what each one does. The test
// display has no tray host, so items are picked through the control channel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, visibleWindows, waitFor } from './harness.mjs';

const labels = (state) => state.items.map((i) => `${i.id}:${i.label}`);

test('tray', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const app = await startApp({ display });
  t.after(() => app.stop());
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });

  await t.test('four items; the real-time label follows rt_set_running', async () => {
    assert.deepEqual(labels(await app.tray()), ['show:显示主窗', 'rt-toggle:实时翻译：已停止', 'rt-records:打开翻译记录', 'quit:退出']);
    assert.deepEqual(await app.invoke('main', 'rt_set_running', { running: true }), { ok: true, value: null });
    assert.equal((await app.tray()).items[1].label, '实时翻译：运行中');
    await app.invoke('main', 'rt_set_running', { running: false });
    assert.equal((await app.tray()).items[1].label, '实时翻译：已停止');
  });

  await t.test('"rt-toggle" asks the page to toggle real-time translation', async () => {
    await app.eval('main', `window.__toggles = [];
      await window.__VORELIN__.event.listen('realtime:toggle', (e) => window.__toggles.push(e.payload));`);
    await app.tray('rt-toggle');
    assert.deepEqual(await waitFor(() => app.eval('main', 'return window.__toggles.length && window.__toggles')), [{}]);
    // The toggle started a real-time session; its OCR warm-up keeps the page busy for a while: let it end first.
    await waitFor(() => app.eval('main', 'const s = window.RealtimeSession.getState(); return !s.running || s.paused'), { what: 'the session started', timeout: 60000 });
    await app.eval('main', 'await window.RealtimeSession.stop(); return true;');
  });

  await t.test('"show" shows, unminimises and focuses main', async () => {
    await display.exec('xdotool', ['windowminimize', id]);
    await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length === 0), { what: 'minimised' });
    await app.tray('show');
    await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.includes(id)), { what: 'shown' });
    await waitFor(async () => (await display.exec('xdotool', ['getactivewindow'])).trim() === id, { what: 'focused' });
  });

  await t.test('"quit" lets the page write its save, then ends the process with code 0', async () => {
    // an edit whose full save is still 3 s away when "quit" is picked
    const nodeId = await app.eval('main', `const n = App.graphStore.nodes[0];
      App.graphStore.updateNodeText(n.id, '退出前改的'); return n.id;`);
    // (that the exit follows the page's answer, not its 3-second time-out: make bench, tray_quit_exit)
    await app.tray('quit').catch(() => {});  // the answer may not make it out
    const { code } = await app.exit;
    assert.equal(code, 0);
    const saved = JSON.parse(readFileSync(path.join(app.home.dataDir, 'main.json'), 'utf8'));
    assert.equal(saved.nodes.find((n) => n.id === nodeId).text, '退出前改的');
    assert.equal(readFileSync(path.join(app.home.dataDir, 'wal.jsonl'), 'utf8'), '');
  });
});

// The invoke bridge and the events between back end and pages, in the real
// window; files dragged onto a window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, symlinkSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { spawn, startDisplay, startApp, visibleWindows, windowGeometry, waitFor, sleep, pixelAt, repoRoot, artifactPath, canvasPixel } from './harness.mjs';

// A large string written and read back (with characters JSON escapes and ones
// outside the BMP), and a large write followed at once by an append to the same
// file: the append must not overtake the write.
const BIG_ROUND_TRIP = `
  const dir = (await FileBackend._invoke('zq_data_dir')).path;
  let s = '';
  while (s.length < 300000) s += '大{"q":"\\\\u0000blob"}\\n' + s.length + '😀';
  await FileBackend._invoke('zq_write_atomic', { root: dir, name: 'big.txt', content: s });
  const back = await FileBackend._invoke('zq_read_text', { root: dir, name: 'big.txt' });
  const calls = [
    FileBackend._invoke('zq_write_atomic', { root: dir, name: 'order.txt', content: s }),
    FileBackend._invoke('zq_append_line', { root: dir, name: 'order.txt', line: '末行' }),
  ];
  await Promise.all(calls);
  const ordered = await FileBackend._invoke('zq_read_text', { root: dir, name: 'order.txt' });
  return { same: back === s, inOrder: ordered === s + '末行' };`;

// Byte arrays (every byte value, a Uint8Array view into a larger buffer, an
// ArrayBuffer) appended to a component part file, which is then compared on
// disk with BYTES_EXPECTED.
const BYTES_WRITE = `
  await FileBackend._invoke('zq_component_remove_part', { id: 'search', tier: null });
  const whole = new Uint8Array(300010);
  for (let i = 0; i < whole.length; i++) whole[i] = (i * 7 + (i >> 8)) & 255;
  const write = (data) => FileBackend._invoke('zq_component_write_chunk', { id: 'search', data, tier: null });
  return [await write(whole.subarray(5, 300005)), await write(new Uint8Array([0, 255, 61]).buffer)];`;
const BYTES_EXPECTED = (() => {
  const whole = Buffer.alloc(300010);
  for (let i = 0; i < whole.length; i++) whole[i] = (i * 7 + (i >> 8)) & 255;
  return Buffer.concat([whole.subarray(5, 300005), Buffer.from([0, 255, 61])]);
})();
const partFile = (app) => path.join(app.home.dataDir, 'components', 'search', 'download.part');

test('bridge', async (t) => {
  const display = await startDisplay();
  const app = await startApp({ display });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });

  await t.test('commands round-trip with their values, key order and error texts', async () => {
    assert.deepEqual(await app.invoke('main', 'zq_app_version'), { ok: true, value: '0.3.0' });
    const keys = await app.eval('main', 'return Object.keys(await FileBackend._invoke("zq_data_dir")).join()');
    assert.equal(keys, 'path,writable,source,location');
    assert.deepEqual(await app.invoke('main', 'zq_unknown_thing'), { ok: false, error: 'command zq_unknown_thing not found' });
    const bad = await app.invoke('main', 'zq_set_quick_capture_logo', { show: 'yes' });
    assert.equal(bad.ok, false);
    assert.equal(typeof bad.error, 'string');  // a plain string, not an Error object
    assert.match(bad.error, /invalid args `show` for command `zq_set_quick_capture_logo`/);
  });

  await t.test('the page libraries load: marked, and the note editor through the import map', async () => {
    const r = await app.eval('main', `
      const [state, view, commands] = await Promise.all([
        import('@codemirror/state'), import('@codemirror/view'), import('@codemirror/commands')]);
      const editor = new view.EditorView({
        state: state.EditorState.create({ doc: '笔记', extensions: [commands.history()] }),
        parent: document.body,
      });
      editor.dispatch({ changes: { from: 2, insert: '内容' } });
      const text = editor.state.doc.toString();
      const undone = commands.undo(editor);
      const after = editor.state.doc.toString();
      editor.destroy();
      return { text, undone, after, md: marked.parse('# 标题') };`);
    assert.deepEqual(r, { text: '笔记内容', undone: true, after: '笔记', md: '<h1>标题</h1>\n' });
  });

  await t.test('large strings cross both ways intact', async () => {
    const r = await app.eval('main', BIG_ROUND_TRIP);
    assert.deepEqual(r, { same: true, inOrder: true });
  });

  await t.test('byte arrays cross as bytes', async () => {
    assert.deepEqual(await app.eval('main', BYTES_WRITE), [300000, 300003]);
    assert.ok(readFileSync(partFile(app)).equals(BYTES_EXPECTED));
  });

  await t.test('large arguments are uploaded ahead of their message only with the key', async () => {
    const r = await app.eval('main', `
      const post = (headers, body) => fetch('/__bridge/upload', { method: 'POST', headers, body }).then((res) => res.status);
      return {
        noKey: await post({}, 'abc'),
        wrongKey: await post({ 'X-Vorelin-Key': 'guess' }, 'abc'),
        getting: await fetch('/__bridge/upload').then((res) => res.status),
      };`);
    assert.deepEqual(r, { noKey: 403, wrongKey: 403, getting: 403 });
  });

  await t.test('a message without the per-launch key is refused', async () => {
    const r = await app.eval('main', `try {
        return await window.webkit.messageHandlers.vorelin.postMessage(JSON.stringify({ k: 'guess', t: 'invoke', c: 'zq_app_version', a: {} }));
      } catch (e) { return 'rejected: ' + e; }`);
    assert.match(String(r), /refused: bad key/);
  });

  await t.test('page events reach the back end and are broadcast to every window', async () => {
    const got = await app.eval('main', `
      return await new Promise(async (resolve) => {
        await window.__VORELIN__.event.listen('test:ping', (e) => resolve(e));
        await window.__VORELIN__.event.emit('test:ping', { n: 1, text: '你好' });
      });`);
    assert.deepEqual(got, { event: 'test:ping', windowLabel: 'main', payload: { n: 1, text: '你好' } });
  });

  await t.test('the screen shows the window with its page', async () => {
    const g = await windowGeometry(display, id);
    const shot = artifactPath('bridge-main-window.png');
    // the first frame of a freshly shown view can take a moment
    await waitFor(async () => {
      const want = await canvasPixel(app, 400, 300);
      return want && (await pixelAt(await display.screenshot(shot), g.X + 400, g.Y + 300)) === want;
    }, { what: "the page's canvas on screen" });
    t.diagnostic(`screenshot: ${shot}`);
    assert.equal(await pixelAt(shot, 5, 5), '#000000');  // the bare root around it
  });

  await t.test('files dropped on the window reach the page as a drop', async () => {
    const dir = path.join(app.home.root, 'drop');
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'a.txt'), 'a');
    const big = '第一行\n' + 'x'.repeat(100000) + '\n😀';  // read back below: a large field of a reply object
    writeFileSync(path.join(dir, '笔记.md'), big);
    await app.eval('main', `window.__drops = [];
      await window.__VORELIN__.event.listen('host:file-drop', (e) => window.__drops.push(e.payload.paths));`);
    const source = spawn(path.join(repoRoot, 'build', 'e2e', 'e2e_drag_source'), ['10', '10', path.join(dir, 'a.txt'), path.join(dir, '笔记.md')],
      { env: display.env, stdio: 'ignore' });
    try {
      await waitFor(() => visibleWindows(display, 'drag-source').then((w) => w.length > 0), { what: 'drag source' });
      const g = await windowGeometry(display, id);
      await display.exec('xdotool', ['mousemove', '80', '80', 'mousedown', '1']);
      for (let i = 1; i <= 10; i++) {
        await display.exec('xdotool', ['mousemove', String(80 + ((g.X + 400 - 80) * i) / 10), String(80 + ((g.Y + 300 - 80) * i) / 10)]);
        await sleep(50);
      }
      await sleep(200);
      await display.exec('xdotool', ['mouseup', '1']);
      const drops = await waitFor(() => app.eval('main', 'return window.__drops.length && window.__drops'), { what: 'drop event' });
      assert.deepEqual(drops, [[path.join(dir, 'a.txt'), path.join(dir, '笔记.md')]]);
      const read = await app.invoke('main', 'zq_read_text_file', { path: path.join(dir, '笔记.md'), maxBytes: 2097152 });
      assert.equal(read.ok, true);
      assert.deepEqual(Object.keys(read.value), ['ok', 'reason', 'content', 'size']);
      assert.equal(read.value.content, big);
    } finally {
      source.kill();
    }
  });
});

test('large strings inside the message when uploads fail', async (t) => {
  const display = await startDisplay({ wm: false });
  const app = await startApp({ display, env: { VORELIN_TEST_REFUSE_UPLOADS: '1' } });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });
  await app.waitForReady();
  // the switch is on: every upload is refused
  assert.equal(await app.eval('main', "return (await fetch('/__bridge/upload', { method: 'POST', body: 'x' })).status"), 503);
  assert.deepEqual(await app.eval('main', BIG_ROUND_TRIP), { same: true, inOrder: true });
  // byte arrays fall back to Base64 text
  assert.deepEqual(await app.eval('main', BYTES_WRITE), [300000, 300003]);
  assert.ok(readFileSync(partFile(app)).equals(BYTES_EXPECTED));
});

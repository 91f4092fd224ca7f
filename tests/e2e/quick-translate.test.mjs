// The selection flows against the text window's entry (real keys through XTest, the real CLIPBOARD
// selection, read and set with xclip), and the quick-translate window: placement at the pointer on one and on two
// monitors, the pin, parking, minimising and the page's slots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { readFileSync } from 'node:fs';
import { startDisplay, startApp, startTextWindow, spawn, waitFor, sleep, visibleWindows, windowGeometry, artifactPath, repoRoot } from './harness.mjs';

// The text window's entry holds the text (all selected, or nothing selected) and has the keyboard focus.
async function showInEntry(display, target, text, { selected = true } = {}) {
  await target.send(`${selected ? 'entry' : 'entry-caret'} ${text}`);
  await waitFor(async () => Number((await display.exec('xdotool', ['getactivewindow'])).trim()) === target.id,
    { what: 'the text window active' });
}

test('selection flows and the quick-translate window', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const app = await startApp({ display });
  t.after(() => app.stop());
  await app.waitForReady();
  const target = await startTextWindow(display, t);

  const xdo = (...args) => display.exec('xdotool', args.map(String));
  // xclip stays behind to serve the clipboard: its output is not waited for. The one that exits hands the
  // selection to the one that stays, which may take it a moment later: the clipboard is read until it is there,
  // so that its owner change cannot come in the middle of the copy that follows.
  const setClipboard = async (text, args = []) => {
    await new Promise((resolve, reject) => {
      const c = spawn('xclip', ['-selection', 'clipboard', ...args, '-i'], { env: display.env, stdio: ['pipe', 'ignore', 'inherit'] });
      c.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xclip -i: ${code}`))));
      c.stdin.end(text);
    });
    const image = args.includes('image/png');
    await waitFor(async () => (image ? (await clipboard(['-t', 'TARGETS']) || '').includes('image/png') : (await clipboard()) === text),
      { what: image ? 'the image on the clipboard' : `"${text}" on the clipboard`, timeout: 20000 });
  };
  // The user's own text on the clipboard, a new one each time: an owner that came late could not pass for the
  // one before.
  let userText = '';
  let texts = 0;
  const setUserText = () => setClipboard(userText = `keep me ${++texts}`);
  // bounded: an owner that never answers must not hold the test
  const clipboard = (args = []) => display.exec('xclip', ['-selection', 'clipboard', ...args, '-o'], { timeout: 5000 }).catch(() => null);
  const invoke = async (cmd, args) => {
    const r = await app.invoke('main', cmd, args);
    if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.error)}`);
    return r.value;
  };
  await app.eval('main', `window.__qt = [];
    for (const n of ['quickTranslate:capture', 'quickTranslate:toast', 'quickTranslate:replaceFlow'])
      await window.__VORELIN__.event.listen(n, (e) => window.__qt.push([n, e.payload]));
    // these checks play the page's part of the replace chain themselves: its own chain stands aside
    App.quickTranslateTranslateAndReplace = async () => {};
    return true;`);
  const takeEvents = () => app.eval('main', 'const q = window.__qt; window.__qt = []; return q;');

  await t.test('the capture command copies the selection and puts the user\'s text back', async () => {
    const cases = [
      ['Hello world', { ok: true }, [['quickTranslate:capture', { text: 'Hello world' }]]],
      [' Hello ', { ok: true }, [['quickTranslate:capture', { text: ' Hello ' }]]],
      ['\u3000 ', { ok: false, reason: 'no-selection' }, []],
    ];
    for (const [selected, reply, events] of cases) {
      await setUserText();
      await showInEntry(display, target, selected);
      assert.deepEqual(await invoke('zq_quick_translate_capture'), reply, JSON.stringify(selected));
      assert.deepEqual(await takeEvents(), events);
      assert.equal(await clipboard(), userText);
    }
  });

  await t.test('nothing selected: no selection after half a second, the clipboard unchanged', async () => {
    await setUserText();
    await showInEntry(display, target, 'abc', { selected: false });
    const start = Date.now();
    assert.deepEqual(await invoke('zq_quick_translate_capture'), { ok: false, reason: 'no-selection' });
    assert.ok(Date.now() - start >= 500, 'waited for the copy');
    assert.equal(await clipboard(), userText);
  });

  await t.test('an image on the clipboard: the read answers "", a copy leaves its text', async () => {
    const png = path.join(repoRoot, 'backend', 'icons', 'icon.png');
    await setClipboard(readFileSync(png), ['-t', 'image/png']);
    assert.equal(await invoke('zq_clipboard_read_text'), '');
    await showInEntry(display, target, 'Hello world');
    assert.deepEqual(await invoke('zq_quick_translate_capture'), { ok: true });
    assert.equal(await clipboard(), 'Hello world');
    await takeEvents();
  });

  await t.test('Ctrl+/ copies the selection without disturbing the clipboard; nothing selected gives a toast', async () => {
    for (const [selected, event] of [['Hello world', ['quickTranslate:capture', { text: 'Hello world' }]],
      [' Hello ', ['quickTranslate:capture', { text: ' Hello ' }]]]) {
      await setUserText();
      await showInEntry(display, target, selected);
      await xdo('key', 'ctrl+slash');
      assert.deepEqual(await waitFor(() => takeEvents().then((q) => q.length && q), { what: 'capture' }), [event]);
      assert.equal(await clipboard(), userText);
    }
    await showInEntry(display, target, 'abc', { selected: false });
    await xdo('key', 'ctrl+slash');
    assert.deepEqual(await waitFor(() => takeEvents().then((q) => q.length && q), { what: 'toast' }),
      [['quickTranslate:toast', { reason: 'no-selection' }]]);
    assert.equal(await clipboard(), userText);
  });

  await t.test('Ctrl+Shift+/ sends an empty capture and leaves the clipboard alone', async () => {
    await setUserText();
    await showInEntry(display, target, 'Hello world');
    await xdo('key', 'ctrl+shift+slash');
    assert.deepEqual(await waitFor(() => takeEvents().then((q) => q.length && q), { what: 'capture' }),
      [['quickTranslate:capture', { text: '' }]]);
    assert.equal(await clipboard(), userText);
  });

  await t.test('Ctrl+; then the translation replaces the selection, and the user\'s text comes back', async () => {
    const replaceFlow = () => waitFor(() => takeEvents().then((q) => q.length && q), { what: 'replaceFlow' });
    const entryText = () => target.events.filter((e) => e.startsWith('entry ')).at(-1)?.slice(6);
    await setUserText();
    await showInEntry(display, target, 'Hello world');
    await xdo('key', 'ctrl+semicolon');
    assert.deepEqual(await replaceFlow(), [['quickTranslate:replaceFlow', { text: 'Hello world' }]]);
    await xdo('key', 'ctrl+semicolon');  // a second press before the paste
    assert.deepEqual(await replaceFlow(), [['quickTranslate:replaceFlow', { text: 'Hello world' }]]);
    assert.deepEqual(await invoke('zq_replace_selection_with', { text: '你好' }), { ok: true });
    await waitFor(() => entryText() === '你好', { what: 'the entry replaced' });
    assert.equal(await clipboard(), userText);

    // no text on the clipboard before the press: it ends empty
    await setClipboard(readFileSync(path.join(repoRoot, 'backend', 'icons', 'icon.png')), ['-t', 'image/png']);
    await showInEntry(display, target, 'Hello world');
    await xdo('key', 'ctrl+semicolon');
    await replaceFlow();
    assert.deepEqual(await invoke('zq_replace_selection_with', { text: '你好' }), { ok: true });
    await waitFor(() => entryText() === '你好', { what: 'the entry replaced' });
    assert.equal(await clipboard(), null);

    // the focus moved between the press and the paste: nothing is typed anywhere
    await setUserText();
    await showInEntry(display, target, 'Hello world');
    await xdo('key', 'ctrl+semicolon');
    await replaceFlow();
    await invoke('zq_main_window_show');
    await waitFor(async () => Number((await xdo('getactivewindow')).trim()) !== target.id, { what: 'focus moved' });
    const before = target.events.length;
    assert.deepEqual(await invoke('zq_replace_selection_with', { text: '你好' }), { ok: false, reason: 'focus-changed' });
    await sleep(300);
    assert.deepEqual(target.events.slice(before).filter((e) => e.startsWith('entry ')), []);
    assert.equal(await clipboard(), userText);
  });

  await t.test('slots: the result is read once, the payload as often as asked', async () => {
    await invoke('zq_set_quick_translate_result', { json: '{"ok":true,"text":"你好"}' });
    assert.equal(await invoke('zq_get_quick_translate_result'), '{"ok":true,"text":"你好"}');
    assert.equal(await invoke('zq_get_quick_translate_result'), '');
    await invoke('zq_set_quick_translate_payload', { json: '{"text":"Hello"}' });
    assert.equal(await invoke('zq_get_quick_translate_payload'), '{"text":"Hello"}');
    assert.equal(await invoke('zq_get_quick_translate_payload'), '{"text":"Hello"}');
  });

  const TITLE = '快捷翻译';
  let qt;  // the window's X id
  const place = async () => {
    const g = await windowGeometry(display, qt);
    return [g.X, g.Y];
  };
  const netState = async () => (await display.exec('xprop', ['-id', qt, '_NET_WM_STATE'])).trim();
  const openAt = async (x, y) => {
    await xdo('mousemove', x, y);
    await invoke('zq_open_quick_translate');
    [qt] = await waitFor(() => visibleWindows(display, TITLE).then((w) => w.length && w), { what: 'the window mapped' });
  };
  const settledAt = (want) => waitFor(async () => JSON.stringify(await place()) === JSON.stringify(want), { what: `at ${want}` })
    .catch(async () => assert.deepEqual(await place(), want));

  await t.test('placement at the pointer, kept on the pointer\'s monitor', async () => {
    await openAt(300, 200);
    await settledAt([312, 212]);
    const frame = await display.exec('xprop', ['-id', qt, '_MOTIF_WM_HINTS']);
    assert.match(frame, /0x2, 0x0, 0x0/, 'no decorations');
    assert.match(await netState(), /_NET_WM_STATE_SKIP_TASKBAR/);
    await app.waitForPage('quick-translate');
    await app.eval('quick-translate', `window.__focus = 0;
      await window.__VORELIN__.event.listen('quickTranslate:focus', () => { window.__focus++; }); return true;`);

    await openAt(1900, 1000);
    await settledAt([1440, 660]);
    await display.screenshot(artifactPath('quick-translate-edge.png'));
    await waitFor(() => app.eval('quick-translate', 'return window.__focus === 1'), { what: 'quickTranslate:focus' });
  });

  await t.test('pinned: above the others, hidden in place, placed again only when minimised', async () => {
    await invoke('zq_set_quick_translate_pinned', { pinned: true });
    await waitFor(async () => /_NET_WM_STATE_ABOVE/.test(await netState()), { what: 'kept above' });
    await invoke('zq_close_quick_translate');
    await waitFor(async () => (await visibleWindows(display, TITLE)).length === 0, { what: 'hidden' });
    await openAt(500, 500);
    await sleep(200);
    assert.deepEqual(await place(), [1440, 660], 'a pinned window keeps its place');

    await xdo('windowminimize', '--sync', qt);
    await openAt(600, 400);
    await settledAt([612, 412]);
    await invoke('zq_set_quick_translate_pinned', { pinned: false });
    await waitFor(async () => !/_NET_WM_STATE_ABOVE/.test(await netState()), { what: 'no longer above' });
  });

  await t.test('unpinned: closing parks it, the next open places it at the pointer', async () => {
    await invoke('zq_close_quick_translate');
    await waitFor(async () => (await visibleWindows(display, TITLE)).length === 0, { what: 'hidden' });
    await openAt(100, 100);
    await settledAt([112, 112]);
  });

  await t.test('hidden over the unfocused main window (no compositor): the area it covered shows the page again', async () => {
    const [mainId] = await visibleWindows(display, 'Vorelin');
    const m = await windowGeometry(display, mainId);
    await target.send('move 1560 960');
    await target.send('size 300 80');
    await target.send('activate');
    await waitFor(async () => Number((await xdo('getactivewindow')).trim()) === target.id, { what: 'the text window active' });
    // a spot over the main window's bare canvas, so that the pointer there hovers nothing before and after
    const spot = await app.eval('main', `const r = App.renderer.canvas.getBoundingClientRect(), v = App.getView();
      for (let y = 200; y < 400; y += 20) for (let x = 500; x < 700; x += 20) {
        const el = document.elementFromPoint(x, y), wx = (x - r.left - v.offsetX) / v.scale, wy = (y - r.top - v.offsetY) / v.scale;
        if (el && el.id === 'networkCanvas' && !App.graphStore.getNodeAt(wx, wy) && !App.graphStore.getConnectionAt(wx, wy)) return { x, y };
      }
      return null;`);
    assert.ok(spot, 'a bare spot on the canvas');
    await xdo('mousemove', m.X + spot.x, m.Y + spot.y);
    await waitFor(() => app.eval('main', 'return App.viewState.hoveredNodeId === null && App.viewState.hoveredConnectionId === null'),
      { what: 'nothing hovered' });
    // the part of the main window the quick-translate window will cover (it opens 12 px off the pointer, 480 x 420)
    const x0 = m.X + spot.x + 12, y0 = m.Y + spot.y + 12;
    const w = Math.min(480, m.X + m.WIDTH - x0), h = Math.min(420, m.Y + m.HEIGHT - y0);
    const crop = `${w}x${h}+${x0}+${y0}`;
    const before = artifactPath('repaint-before.png'), after = artifactPath('repaint-after.png');
    const grab = (file) => display.exec('import', ['-window', 'root', '-crop', crop, '+repage', file]);
    const differing = async () => Number((await display.exec('bash', ['-c', `compare -metric AE ${before} ${after} null: 2>&1 || true`])).trim());
    // the page at rest: two grabs a moment apart agree
    await waitFor(async () => { await grab(before); await grab(after); return (await differing()) === 0; }, { what: 'the main window at rest' });
    await invoke('zq_open_quick_translate');
    [qt] = await waitFor(() => visibleWindows(display, TITLE).then((win) => win.length && win), { what: 'the window mapped' });
    await settledAt([m.X + spot.x + 12, m.Y + spot.y + 12]);
    await invoke('zq_close_quick_translate');
    await waitFor(async () => (await visibleWindows(display, TITLE)).length === 0, { what: 'hidden' });
    assert.notEqual(Number((await xdo('getactivewindow')).trim()), mainId, 'the main window stays unfocused');
    let diff = null;
    await waitFor(async () => { await grab(after); diff = await differing(); return diff === 0; }, { what: 'the covered area painted again', timeout: 10000 })
      .catch((e) => { throw new Error(`${e.message}: ${diff} pixels differ`); });
  });

  await t.test('two monitors: the pointer\'s monitor counts, not the window\'s', async () => {
    await display.exec('xrandr', ['--setmonitor', 'left', '960/254x1080/286+0+0', 'none']);
    await display.exec('xrandr', ['--setmonitor', 'right', '960/254x1080/286+960+0', 'none']);
    t.after(() => display.exec('xrandr', ['--delmonitor', 'left']).then(() => display.exec('xrandr', ['--delmonitor', 'right'])).catch(() => {}));
    await openAt(1880, 500);
    await settledAt([1440, 512]);
  });
});

// The drag-out with real input: G twice in the real main window hides it and
// shows the overlay with its cards; a click over another program (the tests'
// text window, logging what Ctrl+V finds on the CLIPBOARD) pastes the notes
// there as files and puts the user's clipboard text back; Escape, a right
// click and the tray's "show" cancel. Once more without a compositing
// manager, where the overlay shows the frozen desktop instead of black.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, sleep, artifactPath, startTextWindow, pixelAt,
} from './harness.mjs';

const OVERLAY = 'ghost-drag-overlay';
const NODES = [
  { id: 1, text: 'Plan', note: 'one', x: -300, y: -100, radius: 40, color: '#E53935' },
  { id: 2, text: 'plan', note: 'two', x: -100, y: -100, radius: 40, color: '#43A047' },
  { id: 3, text: '第三', x: 100, y: -100, radius: 40, color: '#1E88E5' },
  { id: 4, text: '第四', x: 300, y: -100, radius: 40 },
  { id: 5, text: '第五', x: 500, y: -100, radius: 40 },
];

function placeDocument(home) {
  mkdirSync(home.dataDir, { recursive: true });
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify({
    version: 3, nodes: NODES, connections: [], quickCaptureSlots: [null, null, null, null], scale: 1, offsetX: 640, offsetY: 382,
  }));
}

// Every drop folder under the program's per-user drag-out root, wherever the temporary folder is.
function dropFolders(root) {
  const found = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (!e.isDirectory() || e.isSymbolicLink()) continue;
      if (e.name === 'Kestova_dragout') found.push(...readdirSync(p).map((n) => path.join(p, n)));
      else walk(p);
    }
  };
  walk(root);
  return found.sort();
}

async function launch(t, { compositor }) {
  const display = await startDisplay({ compositor });
  t.after(() => display.stop());
  const home = makeHome();
  placeDocument(home);
  const app = await startApp({ display, home });
  t.after(() => app.stop());
  await app.waitForReady();
  const [mainId] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const receiver = await startTextWindow(display, t);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const page = (js) => app.eval('main', js);
  const mainShown = async () => (await visibleWindows(display, 'Vorelin')).includes(mainId);
  const overlayShown = async () => (await visibleWindows(display, OVERLAY))[0] || null;
  // main in front with the given nodes selected, the pointer over the receiver, then G twice
  const doubleG = async (ids, at = [650, 500]) => {
    await page(`App.selectNodes(${JSON.stringify(ids)}); return true;`);
    await xdo('windowactivate', '--sync', mainId);
    await waitFor(async () => (await xdo('getactivewindow')).trim() === mainId, { what: 'main active' });
    await xdo('mousemove', ...at);
    await xdo('key', '--delay', '60', 'g', 'g');
  };
  const startOverlay = async (ids, cards) => {
    await doubleG(ids);
    const id = await waitFor(overlayShown, { what: 'the overlay shown' });
    await waitFor(async () => !(await mainShown()), { what: 'main unmapped' });
    await waitFor(() => app.eval(OVERLAY, `return document.querySelectorAll('.ghost-card').length === ${cards}`), { what: `${cards} cards` });
    return id;
  };
  const ended = async () => {
    await waitFor(async () => !(await overlayShown()), { what: 'the overlay hidden' });
    await waitFor(() => page('return App._ghostDrag === null'), { what: 'the page told of the end' });
  };
  return { display, home, app, mainId, receiver, xdo, page, mainShown, overlayShown, doubleG, startOverlay, ended };
}

test('drag-out with a compositing manager', async (t) => {
  const s = await launch(t, { compositor: true });
  const { display, app, receiver, xdo, page } = s;
  const pasteLog = path.join(s.home.root, 'paste.log');
  await receiver.send(`paste-log ${pasteLog}`);
  let overlayId;

  await t.test('with nothing selected G twice asks for a selection and main stays', async () => {
    await s.doubleG([]);
    await waitFor(() => page("const t = document.getElementById('uiToast'); return Boolean(t && t.textContent.includes('请先选中节点'))"),
      { what: 'the notice' });
    await sleep(300);
    assert.ok(await s.mainShown());
    assert.equal(await s.overlayShown(), null);
  });

  await t.test('five nodes: three cards and ×5 over the receiver; Escape brings main back active, no folder', async () => {
    overlayId = await s.startOverlay([1, 2, 3, 4, 5], 3);
    assert.deepEqual(await windowGeometry(display, overlayId), { WINDOW: Number(overlayId), X: 0, Y: 0, WIDTH: 1920, HEIGHT: 1080, SCREEN: 0 });
    assert.equal(await app.eval(OVERLAY, "return document.querySelector('.ghost-badge').textContent"), '×5');
    const log = readFileSync(path.join(s.home.dataDir, 'logs', 'window.log'), 'utf8');
    assert.match(log, /ghost-start-session/);
    await waitFor(() => app.eval(OVERLAY, "return document.getElementById('backdrop').style.display === 'block'"), { what: 'the frozen screen beneath' });
    await xdo('mousemove', 640, 480);
    await waitFor(() => app.eval(OVERLAY, "return document.getElementById('stack').style.left === '654px'"), { what: 'the stack at the pointer' });
    // the cards followed the pointer (the front card's dark body at 680, 510) and left no trail where they were
    // first drawn (664, 514): inside that first front card only the new cards' light shadow lies over the white page
    await screenWhere(display, 'drag-out-overlay.png', [[700, 540, light], [680, 510, dark]]);
    await xdo('key', 'Escape');
    await s.ended();
    await waitFor(s.mainShown, { what: 'main back' });
    await waitFor(async () => (await xdo('getactivewindow')).trim() === s.mainId, { what: 'main active' });
    assert.deepEqual(dropFolders(s.home.root), []);
  });

  await t.test('Plan and plan dropped on the receiver: two files in a new private folder, the text restored, main minimised', async () => {
    await setClipboard(display, s.home.root, 'hello');
    assert.equal(await s.startOverlay([1, 2], 2), overlayId, 'the overlay is reused');
    assert.equal(await app.eval(OVERLAY, "return document.querySelector('.ghost-badge').textContent"), '×2');
    const clicked = Date.now();
    await xdo('click', '1');
    await receiver.waitEvent(/^pasted$/, 'paste');
    const [targets, ...uris] = readFileSync(pasteLog, 'utf8').split('\n');
    assert.match(targets, /\btext\/uri-list\b/);
    assert.match(targets, /\bx-special\/gnome-copied-files\b/);
    assert.doesNotMatch(targets, /\bUTF8_STRING\b|\bSTRING\b|text\/plain/);
    const [folder] = dropFolders(s.home.root);
    assert.ok(folder, 'a drop folder');
    assert.match(path.basename(folder), /^\d{13}-[0-9a-f]{8}$/);
    assert.equal(statSync(folder).mode & 0o777, 0o700);
    assert.equal(uris.join('\n'), `file://${encodeURI(`${folder}/Plan.txt`)}\r\nfile://${folder}/plan%20(2).txt\r\n`);
    assert.equal(readFileSync(path.join(folder, 'Plan.txt'), 'utf8'), 'one');
    assert.equal(readFileSync(path.join(folder, 'plan (2).txt'), 'utf8'), 'two');

    await s.ended();
    assert.ok(Date.now() - clicked >= 1000, 'the clipboard stays a second for the target');
    assert.equal(await display.exec('xclip', ['-selection', 'clipboard', '-o']), 'hello');
    await waitFor(async () => /_NET_WM_STATE_HIDDEN/.test(await display.exec('xprop', ['-id', s.mainId, '_NET_WM_STATE'])),
      { what: 'main minimised' });
  });

  await t.test('a right click cancels without a context menu; the tray\'s "show" cancels too', async () => {
    await s.startOverlay([1, 2], 2);
    await xdo('click', '3');
    await s.ended();
    await waitFor(s.mainShown, { what: 'main back' });
    assert.deepEqual(await vorelinWindows(display), [s.mainId], 'no menu window appeared');

    await s.startOverlay([3], 1);
    await app.tray('show');
    await s.ended();
    await waitFor(s.mainShown, { what: 'main back' });
    assert.equal(dropFolders(s.home.root).length, 1, 'only the one drop wrote a folder');
  });
});

test('drag-out without a compositing manager shows the frozen desktop', async (t) => {
  const s = await launch(t, { compositor: false });
  await s.startOverlay([1, 2, 3, 4, 5], 3);
  await waitFor(() => s.app.eval(OVERLAY, "return document.getElementById('backdrop').style.display === 'block'"), { what: 'the backdrop' });
  // a move the overlay takes before it is ready is ignored: move again until the stack follows
  let nudge = 0;
  await waitFor(async () => {
    await s.xdo('mousemove', 640 + (nudge++ % 2), 480);
    await s.xdo('mousemove', 640, 480);
    return s.app.eval(OVERLAY, "return document.getElementById('stack').style.left === '654px'");
  }, { what: 'the stack at the pointer', interval: 200 });
  // the receiver's white page under the overlay (a part of it main never covered, so it needed no repaint);
  // a transparent window without a compositing manager would show black there
  await screenWhere(s.display, 'drag-out-no-compositor.png', [[260, 650, white], [700, 540, light], [680, 510, dark]]);
  await s.xdo('key', 'Escape');
  await s.ended();
});

const white = (hex) => hex === '#ffffff';
const dark = (hex) => [1, 3, 5].every((i) => parseInt(hex.slice(i, i + 2), 16) < 0x60);
const light = (hex) => [1, 3, 5].every((i) => parseInt(hex.slice(i, i + 2), 16) >= 0xc0);

// Takes screenshots until the screen passes each point's test of its colour (the web view paints a moment after
// the page changed), keeping the last one as an artifact.
async function screenWhere(display, name, points) {
  const file = artifactPath(name);
  const seen = [];
  await waitFor(async () => {
    await display.screenshot(file);
    seen.length = 0;
    for (const [x, y] of points) seen.push(await pixelAt(file, x, y));
    return points.every(([, , test], i) => test(seen[i]));
  }, { what: `${name} with the expected colours`, timeout: 8000, interval: 150 }).catch((e) => {
    throw new Error(`${e.message}; last seen: ${seen.join(' ')}`);
  });
}

// Sets the CLIPBOARD's text with xclip, which stays behind to serve it.
async function setClipboard(display, dir, text) {
  const file = path.join(dir, 'clip.txt');
  writeFileSync(file, text);
  await display.exec('sh', ['-c', `xclip -selection clipboard -i '${file}' >/dev/null 2>&1`]);
  await waitFor(async () => (await display.exec('xclip', ['-selection', 'clipboard', '-o'])) === text, { what: 'the clipboard set' });
}

async function vorelinWindows(display) {
  const out = await display.exec('xdotool', ['search', '--onlyvisible', '--class', 'vorelin']).catch(() => '');
  return out.split('\n').filter(Boolean).sort();
}

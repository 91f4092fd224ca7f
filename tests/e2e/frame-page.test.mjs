// The main window's frame as the user works it: real pointer events (xdotool)
// on the page's title bar, window buttons, resize handles and pin button, and
// the close question answered in its modal, its preference kept over a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, sleep, nudgeUntil, inputSettled } from './harness.mjs';

async function launch(display, home = makeHome()) {
  const app = await startApp({ display, home });
  await app.waitForReady();
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  await inputSettled(app, display, id);
  await app.eval('main', "document.addEventListener('mousemove', (e) => { window.__pointer = { x: e.clientX, y: e.clientY }; }, true); return true");
  const geometry = () => windowGeometry(display, id);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  // the screen point of an element's centre, once the page has laid itself out for the window's present size
  const pointOf = async (selector) => {
    const g = await geometry();
    const r = await waitFor(() => app.eval('main', `if (innerWidth !== ${g.WIDTH} || innerHeight !== ${g.HEIGHT}) return false;
      const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };`), { what: `${selector} laid out for ${g.WIDTH} × ${g.HEIGHT}` });
    assert.ok(r.w > 0 && r.h > 0, `${selector} is on the page`);
    return [Math.round(g.X + r.x + r.w / 2), Math.round(g.Y + r.y + r.h / 2)];
  };
  // the pointer is moved onto the element until the page has seen it there, then clicked: a window shown again a
  // moment ago takes the pointer only once it is mapped and placed, and a click before that goes elsewhere
  const click = async (selector) => {
    let state = null;
    await waitFor(async () => {
      const [x, y] = await pointOf(selector);
      await app.eval('main', 'window.__pointer = null; return true');
      await xdo('mousemove', x + 1, y);
      await xdo('mousemove', x, y);
      state = await app.eval('main', `const p = window.__pointer;
        return { over: Boolean(p) && document.querySelector(${JSON.stringify(selector)}).contains(document.elementFromPoint(p.x, p.y)),
          seen: p, visibility: document.visibilityState }`);
      return state.over;
    }, { what: `the pointer seen over ${selector}`, timeout: 30000, interval: 200 })
      .catch((e) => { throw new Error(`${e.message}; the page: ${JSON.stringify(state)}`); });
    await xdo('click', 1);
  };
  // the primary button down, once the page has had the press
  const press = async () => {
    const before = await app.eval('main', 'return window.__presses');
    await xdo('mousedown', 1);
    await waitFor(() => app.eval('main', `return window.__presses > ${before}`), { interval: 10, what: 'the press on the page' });
  };
  const until = (pred, what) => waitFor(async () => pred(await geometry()), { what });
  // press at a point, move there in steps, release (the window manager takes the pointer after the press);
  // with `done`, the release waits until the window shows the result
  const drag = async ([x, y], dx, dy, done = null) => {
    await xdo('mousemove', x, y);
    await sleep(50);
    await press();
    await sleep(250);
    for (let i = 1; i <= 5; i++) {
      await xdo('mousemove', Math.round(x + (dx * i) / 5), Math.round(y + (dy * i) / 5));
      await sleep(40);
    }
    if (done) await nudgeUntil(display, [x + dx, y + dy], async () => done(await geometry()), 'the drag shown while held');
    await xdo('mouseup', 1);
  };
  const logLines = () => {
    const file = path.join(app.home.dataDir, 'logs', 'window.log');
    return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
  };
  const settings = () => JSON.parse(readFileSync(path.join(app.home.dataDir, 'appSettings.json'), 'utf8'));
  return { app, id, geometry, xdo, press, pointOf, click, drag, until, logLines, settings };
}

const same = (a, b) => a.X === b.X && a.Y === b.Y && a.WIDTH === b.WIDTH && a.HEIGHT === b.HEIGHT;
const above = async (display, id) => /_NET_WM_STATE_ABOVE/.test(await display.exec('xprop', ['-id', id, '_NET_WM_STATE']));

test('the frame through the page', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  // a double click's second press may come late on a busy test machine: give it GTK's widest window
  const home = makeHome();
  mkdirSync(path.join(home.XDG_CONFIG_HOME, 'gtk-3.0'), { recursive: true });
  writeFileSync(path.join(home.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-double-click-time=1500\n');
  const w = await launch(display, home);
  t.after(() => w.app.stop());
  const { app, id, geometry, click, drag, until, pointOf, xdo, press } = w;
  const maximizedClass = () => app.eval('main', "return document.getElementById('title-bar').classList.contains('maximized')");

  await t.test('dragging the title bar moves the window', async () => {
    const g = await geometry();
    const moved = (n) => n.X === g.X - 100 && n.Y === g.Y + 50 && n.WIDTH === g.WIDTH;
    await drag(await pointOf('.titlebar-drag'), -100, 50, moved);
    await until(moved, 'moved by (-100, 50)');
  });

  await t.test('dragging each edge and corner handle resizes from that side', async () => {
    const [dx, dy] = [40, 30];
    for (const d of ['n', 's', 'w', 'e', 'nw', 'ne', 'sw', 'se']) {
      const g = await geometry();
      const want = { X: g.X, Y: g.Y, WIDTH: g.WIDTH, HEIGHT: g.HEIGHT };
      if (d.includes('e')) want.WIDTH += dx;
      if (d.includes('w')) { want.X += dx; want.WIDTH -= dx; }
      if (d.includes('s')) want.HEIGHT += dy;
      if (d.includes('n')) { want.Y += dy; want.HEIGHT -= dy; }
      await drag(await pointOf(`.win-resize[data-direction="${d}"]`), dx, dy, (n) => same(n, want));
      await until((n) => same(n, want), `resized from ${d}`);
    }
  });

  await t.test('the maximise button maximises and restores; no resizing from the edges while maximised', async () => {
    const g = await geometry();
    const edge = await pointOf('.win-resize[data-direction="e"]');
    await click('#winMaximize');
    await until((n) => n.WIDTH === 1920 && n.HEIGHT === 1080, 'maximised');
    assert.equal(await maximizedClass(), true);
    await drag([1919, edge[1]], -80, 0);
    await sleep(300);
    assert.deepEqual([(await geometry()).WIDTH, (await geometry()).HEIGHT], [1920, 1080]);
    await click('#winMaximize');
    await until((n) => same(n, g), 'restored');
    assert.equal(await maximizedClass(), false);
  });

  await t.test('a double click on the title bar maximises, another restores', async () => {
    const g = await geometry();
    const doubleClick = async () => {
      const [x, y] = await pointOf('.titlebar-drag');
      await xdo('mousemove', x, y);
      await sleep(50);
      // at a hand's pace: the window manager takes the first press into its move loop before its release
      await press();
      await sleep(60);
      await xdo('mouseup', 1);
      await sleep(60);
      await xdo('mousedown', 1);
      await sleep(60);
      await xdo('mouseup', 1);
    };
    await doubleClick();
    await until((n) => n.WIDTH === 1920 && n.HEIGHT === 1080, 'maximised');
    await sleep(600);  // the next press starts a new click count
    await doubleClick();
    await until((n) => same(n, g), 'restored');
  });

  await t.test('the minimise button minimises', async () => {
    await click('#winMinimize');
    await waitFor(() => visibleWindows(display, 'Vorelin').then((v) => v.length === 0), { what: 'minimised' });
    await app.tray('show');
    await waitFor(() => visibleWindows(display, 'Vorelin').then((v) => v.includes(id)), { what: 'shown' });
  });

  await t.test('the pin button: pin size above the others, unpinning restores and remembers the pinned geometry', async () => {
    const before = await geometry();
    await click('#pinWindowToggle');
    await until((n) => n.WIDTH === 650 && n.HEIGHT === 720 && n.X === before.X && n.Y === before.Y, 'pinned at 650 × 720 in place');
    assert.equal(await above(display, id), true);
    assert.equal(await app.eval('main', "return document.getElementById('pinWindowToggle').classList.contains('active')"), true);
    // the user moves and resizes the small window
    const p = await geometry();
    const movedBy = (n) => n.X === p.X + 120 && n.Y === p.Y + 80;
    await drag(await pointOf('.titlebar-drag'), 120, 80, movedBy);
    await until(movedBy, 'pinned window moved');
    const resized = (n) => n.WIDTH === 600 && n.HEIGHT === 700 && n;
    await drag(await pointOf('.win-resize[data-direction="se"]'), -50, -20, resized);
    const pinned = await until(resized, 'pinned window resized');

    await click('#pinWindowToggle');
    await until((n) => same(n, before), 'geometry from before the pin');
    assert.equal(await above(display, id), false);
    const remembered = { width: 600, height: 700, x: pinned.X, y: pinned.Y };
    assert.deepEqual(await app.eval('main', 'return App.uiLayout.pinWindow'), remembered);
    await waitFor(() => JSON.stringify(w.settings().uiLayout?.pinWindow) === JSON.stringify(remembered), { what: 'stored in appSettings.json' });

    await click('#pinWindowToggle');
    await until((n) => n.WIDTH === 600 && n.HEIGHT === 700 && n.X === pinned.X && n.Y === pinned.Y, 'pinned again where it was left');
    await click('#pinWindowToggle');
    await until((n) => same(n, before), 'unpinned again');
  });
});

test('the close question through the page; the answer survives a restart', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const modalShown = (app) => app.eval('main', "return document.getElementById('closeConfirmModal').style.display === 'flex'");

  await t.test('the first close asks; "最小化到托盘" hides and remembers, the next close hides without asking', async () => {
    const w = await launch(display);
    try {
      await w.click('#winClose');
      await waitFor(() => modalShown(w.app), { what: 'the question' });
      assert.deepEqual(await visibleWindows(display, 'Vorelin'), [w.id]);
      await w.click('#closeConfirmToTray');
      await waitFor(() => visibleWindows(display, 'Vorelin').then((v) => v.length === 0), { what: 'hidden' });
      assert.equal(await modalShown(w.app), false);
      assert.deepEqual(w.logLines().map((l) => l.split('\t').slice(1, 3).join(' ')),
        ['entry=titlebar-x branch=ask-first', 'entry=modal branch=tray']);
      const s = w.settings();
      assert.deepEqual([s.closeToTray, s.closeToTrayAsked], [true, true]);

      await w.app.tray('show');
      await waitFor(() => visibleWindows(display, 'Vorelin').then((v) => v.includes(w.id)), { what: 'shown' });
      await w.click('#winClose');
      await waitFor(() => visibleWindows(display, 'Vorelin').then((v) => v.length === 0), { what: 'hidden again' });
      assert.match(w.logLines().at(-1), /\tentry=titlebar-x\tbranch=hide-to-tray\tcloseToTray=true\tasked=true\t$/);
      assert.equal(await modalShown(w.app), false);
      assert.equal(w.app.proc.exitCode, null);
    } finally {
      await w.app.stop();
    }
  });

  await t.test('"退出应用" writes the pending edit and exits 0; after a restart the close button exits at once', async () => {
    const home = makeHome();
    const w = await launch(display, home);
    // an edit whose autosave is still 3 s away when the user answers
    const nodeId = await w.app.eval('main', `const n = App.graphStore.nodes[0];
      App.graphStore.updateNodeText(n.id, '退出应用前改的'); return n.id;`);
    await w.click('#winClose');
    await waitFor(() => modalShown(w.app), { what: 'the question' });
    await w.click('#closeConfirmExit');
    assert.equal((await w.app.exit).code, 0);
    const saved = JSON.parse(readFileSync(path.join(home.dataDir, 'main.json'), 'utf8'));
    assert.equal(saved.nodes.find((n) => n.id === nodeId).text, '退出应用前改的');
    const s = w.settings();
    assert.deepEqual([s.closeToTray, s.closeToTrayAsked], [false, true]);

    const again = await launch(display, home);
    try {
      await again.click('#winClose');
      assert.equal((await again.app.exit).code, 0);
      assert.match(again.logLines().at(-1), /\tentry=titlebar-x\tbranch=exit-asked\tcloseToTray=false\tasked=true\t$/);
    } finally {
      await again.app.stop();
    }
  });
});

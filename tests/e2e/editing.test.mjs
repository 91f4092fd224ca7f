// Editing on the canvas of the real main window, driven with real pointer and
// key events (xdotool): creating and naming a node, connecting, dragging,
// inserting into a connection, deleting the hovered node, wheel zoom at the
// pointer, box selection, undo and redo of each; the autosave then holds
// exactly the resulting graph. The factory mouse scheme in full, the other
// scheme's key steps after it; a screenshot of the window after the scenario.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, sleep, artifactPath, pagePointer,
  altFreeOpenboxConfig } from './harness.mjs';

const NODES = [
  { id: 101, text: '甲', x: -150, y: -150, radius: 40, color: '#E53935' },
  { id: 102, text: '乙', x: 150, y: -150, radius: 40, color: '#43A047' },
  { id: 103, text: '丙', x: 400, y: 120, radius: 40, color: '#1E88E5' },
];

function placeDocument(home) {
  mkdirSync(home.dataDir, { recursive: true });
  const doc = {
    version: 3,
    nodes: NODES,
    connections: [{ id: 201, from: 101, to: 102, separator: false }],
    quickCaptureSlots: [null, null, null, null],
    scale: 1,
    offsetX: 640,
    offsetY: 382,
    zoomCenterMode: 'mouse',
    fontSize: 16,
  };
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify(doc));
}

async function launch(t, display) {
  const home = makeHome();
  placeDocument(home);
  const app = await startApp({ display, home });
  t.after(() => app.stop());
  await app.waitForReady();
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const g = await windowGeometry(display, id);
  const page = (js) => app.eval('main', js);
  const pointerTo = await pagePointer(display, app, g);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const screen = (p) => [Math.round(g.X + p.x), Math.round(g.Y + p.y)];
  // a world point in client pixels, from the view as it is now
  const client = (x, y) => page(`const r = App.renderer.canvas.getBoundingClientRect(), v = App.getView();
    return { x: r.left + ${x} * v.scale + v.offsetX, y: r.top + ${y} * v.scale + v.offsetY };`);
  const nodeAt = (id) => page(`return App.getNodeScreenPosition(${id})`);
  const mods = (list, dir) => list.map((m) => xdo(dir, m));
  const ui = {
    app,
    page,
    xdo,
    client,
    nodeAt,
    // waits until the page has seen the pointer there
    moveTo: (p) => pointerTo(p.x, p.y),
    async click(p, button = 1, keys = []) {
      await ui.moveTo(p);
      for (const k of keys) await xdo('keydown', k);
      await xdo('click', button);
      for (const k of keys.slice().reverse()) await xdo('keyup', k);
      await sleep(120);
    },
    async drag(from, to, button = 1, keys = []) {
      await ui.moveTo(from);
      for (const k of keys) await xdo('keydown', k);
      await xdo('mousedown', button);
      for (let i = 1; i <= 8; i++) {
        await xdo('mousemove', ...screen({ x: from.x + ((to.x - from.x) * i) / 8, y: from.y + ((to.y - from.y) * i) / 8 }));
        await sleep(30);
      }
      await xdo('mouseup', button);
      for (const k of keys.slice().reverse()) await xdo('keyup', k);
      await sleep(150);
    },
    async key(combo) {
      await xdo('key', '--clearmodifiers', combo);
      await sleep(120);
    },
    until: (js, what, timeout = 5000) => waitFor(() => page(js), { what, timeout }),
    stats: () => page('return App.getStats()'),
    hasPair: (a, b) => page(`return App.graphStore.findConnectionByPair(${a}, ${b}) !== null`),
    node: (id) => page(`const n = App.graphStore.getNode(${id}); return n && { x: n.x, y: n.y, text: n.text }`),
    lastNodeId: () => page('return App.graphStore.nodes.at(-1).id'),
    selected: () => page('return Array.from(App.viewState.selectedNodeIds).sort((a, b) => a - b)'),
    // Ctrl+Z gives back what the step did; Ctrl+Y puts it back again
    async undoRedo(check, what) {
      await ui.key('ctrl+z');
      await ui.until(`return (${check.undone})()`, `${what} undone`);
      await ui.key('ctrl+y');
      await ui.until(`return (${check.done})()`, `${what} redone`);
    },
  };
  return { ui, app, home, g };
}

// Typing into the rename box: the box shows and has the focus, the text goes in, Enter commits.
async function typeName(ui, id, name) {
  await ui.until(`return document.getElementById('nodeEditor').style.display === 'block' &&
    document.activeElement === document.getElementById('nodeInput') && App.editingNodeId === ${id}`, 'the name box with the focus');
  // xdotool now and then drops a character of other scripts (it remaps a spare key for each one), so a
  // short miss is typed again over the whole box; the page's own handling is what the test is about
  const typed = `return document.getElementById('nodeInput').value === ${JSON.stringify(name)}`;
  for (let attempt = 1; ; attempt++) {
    await ui.xdo('type', '--delay', 80, name);
    try {
      await ui.until(typed, `"${name}" typed`, 3000);
      break;
    } catch (e) {
      if (attempt === 3) throw new Error(`${e.message}; the box holds ${JSON.stringify(await ui.page("return document.getElementById('nodeInput').value"))}`);
      await ui.key('ctrl+a');
      await ui.key('BackSpace');
    }
  }
  await ui.key('Return');
  await ui.until(`return App.graphStore.getNode(${id}).text === ${JSON.stringify(name)} &&
    document.getElementById('nodeEditor').style.display === 'none'`, 'the name committed');
}

const CREATE = { extended: ['ctrl'], default: [] };
const BOX = { extended: { button: 3, keys: [] }, default: { button: 1, keys: ['shift'] } };

async function scenario(t, ui, scheme, { fullName, full }) {
  const created = {};

  await t.test(`${scheme}: a right click with ${CREATE[scheme].join('+') || 'no key'} on empty canvas creates a node and its name box; typing and Enter name it`, async () => {
    const p = await ui.client(-150, 150);
    await ui.click(p, 3, CREATE[scheme]);
    await ui.until('return App.getStats().nodes === 4', 'a new node');
    created.a = await ui.lastNodeId();
    const n = await ui.node(created.a);
    assert.ok(Math.abs(n.x + 150) < 1.5 && Math.abs(n.y - 150) < 1.5, `placed at the pointer (${n.x}, ${n.y})`);
    await typeName(ui, created.a, fullName);
    if (full) {
      // the rename and the creation are one step each
      await ui.key('ctrl+z');
      await ui.until(`return App.graphStore.getNode(${created.a}).text === '新节点'`, 'the rename undone');
      await ui.key('ctrl+z');
      await ui.until(`return App.graphStore.getNode(${created.a}) === null && App.getStats().nodes === 3`, 'the creation undone');
      await ui.key('ctrl+y');
      await ui.until(`return App.graphStore.getNode(${created.a}).text === '新节点'`, 'the creation redone');
      await ui.key('ctrl+y');
      await ui.until(`return App.graphStore.getNode(${created.a}).text === ${JSON.stringify(fullName)}`, 'the rename redone');
    }
  });

  await t.test(`${scheme}: right clicks on two nodes connect them`, async () => {
    await ui.click(await ui.nodeAt(101), 3, CREATE[scheme]);
    await ui.until('return App.connectingMode === true && App.connectingStartId === 101', 'connecting from 甲');
    await ui.click(await ui.nodeAt(created.a), 3, CREATE[scheme]);
    await ui.until(`return App.graphStore.findConnectionByPair(101, ${created.a}) !== null && !App.connectingMode`, 'connected');
    await ui.undoRedo({
      undone: `() => App.graphStore.findConnectionByPair(101, ${created.a}) === null`,
      done: `() => App.graphStore.findConnectionByPair(101, ${created.a}) !== null`,
    }, 'the connection');
  });

  await t.test(`${scheme}: a left drag moves a node as one undo step`, async () => {
    const from = await ui.nodeAt(103);
    const steps = await ui.page('return App.historyManager.currentIndex');
    await ui.drag(from, { x: from.x - 120, y: from.y + 80 });
    await ui.until('const n = App.graphStore.getNode(103); return Math.abs(n.x - 280) < 1.5 && Math.abs(n.y - 200) < 1.5', 'moved by (-120, 80)');
    assert.equal(await ui.page('return App.historyManager.currentIndex'), steps + 2, 'the press\'s selection step and the move');
    await ui.undoRedo({
      undone: '() => { const n = App.graphStore.getNode(103); return n.x === 400 && n.y === 120; }',
      done: '() => { const n = App.graphStore.getNode(103); return Math.abs(n.x - 280) < 1.5; }',
    }, 'the move');
  });

  await t.test(`${scheme}: Alt + right click on a connection inserts a node there`, async () => {
    await ui.click(await ui.client(0, -150), 3, ['alt']);
    await ui.until('return App.getStats().nodes === 5 && App.graphStore.findConnectionByPair(101, 102) === null', 'a node inserted');
    created.mid = await ui.lastNodeId();
    assert.ok(await ui.hasPair(101, created.mid) && await ui.hasPair(created.mid, 102));
    assert.deepEqual(await ui.selected(), [created.mid]);
    await typeName(ui, created.mid, 'mid');
    await ui.key('ctrl+z');
    await ui.until(`return App.graphStore.getNode(${created.mid}).text === '新节点'`, 'the rename undone');
    await ui.undoRedo({
      undone: `() => App.graphStore.getNode(${created.mid}) === null && App.graphStore.findConnectionByPair(101, 102) !== null`,
      done: `() => App.graphStore.getNode(${created.mid}) !== null && App.graphStore.findConnectionByPair(101, 102) === null`,
    }, 'the insertion');
    await ui.key('ctrl+y');
    await ui.until(`return App.graphStore.getNode(${created.mid}).text === 'mid'`, 'the rename redone');
  });

  await t.test(`${scheme}: X over a node deletes the hovered node`, async () => {
    await ui.moveTo(await ui.nodeAt(103));
    await ui.until('return App.viewState.hoveredNodeId === 103', 'hovering 丙');
    await ui.key('x');
    await ui.until('return App.graphStore.getNode(103) === null', '丙 deleted');
    await ui.undoRedo({
      undone: '() => App.graphStore.getNode(103) !== null',
      done: '() => App.graphStore.getNode(103) === null',
    }, 'the deletion');
  });

  await t.test(`${scheme}: the wheel zooms with the point under the pointer fixed`, async () => {
    const p = await ui.client(100, 60);
    await ui.moveTo(p);
    const before = await ui.page('return App.getView()');
    const steps = await ui.page('return App.historyManager.currentIndex');
    await ui.xdo('click', 4);
    await ui.until(`return App.getView().scale > ${before.scale}`, 'zoomed in');
    const v = await ui.page('return App.getView()');
    assert.ok(Math.abs(v.scale - before.scale * Math.exp(0.1)) < 1e-9, `one notch (${v.scale})`);
    const world = await ui.page(`const r = App.renderer.canvas.getBoundingClientRect(), v = App.getView();
      return { x: (${p.x} - r.left - v.offsetX) / v.scale, y: (${p.y} - r.top - v.offsetY) / v.scale };`);
    assert.ok(Math.abs(world.x - 100) < 1 && Math.abs(world.y - 60) < 1, `the world point under the pointer stays (${world.x}, ${world.y})`);
    assert.equal(await ui.page('return App.historyManager.currentIndex'), steps, 'zooming is no undo step');
  });

  await t.test(`${scheme}: a box selection selects what it covers`, async () => {
    await ui.click(await ui.client(-380, 300), 1);
    await ui.until('return App.viewState.selectedNodeIds.size === 0', 'nothing selected');
    const from = await ui.client(-230, -230);
    const to = await ui.client(-70, 210);
    await ui.drag(from, to, BOX[scheme].button, BOX[scheme].keys);
    const expected = [101, created.a].sort((a, b) => a - b);
    await ui.until(`return JSON.stringify(Array.from(App.viewState.selectedNodeIds).sort((a, b) => a - b)) === '${JSON.stringify(expected)}'
      && !App.viewState.isSelecting`, 'the two covered nodes selected');
    await ui.undoRedo({
      undone: '() => App.viewState.selectedNodeIds.size === 0',
      done: `() => App.viewState.selectedNodeIds.size === 2`,
    }, 'the box selection');
  });
  return created;
}

test('editing on the canvas with the mouse and the keyboard', async (t) => {
  const dir = makeHome();
  const display = await startDisplay({ wmConfig: altFreeOpenboxConfig(dir.root) });
  t.after(() => display.stop());

  await t.test('the factory mouse scheme', async (t) => {
    const { ui, app, home } = await launch(t, display);
    assert.equal(await ui.page('return App.mouseScheme'), 'extended');
    // the window has the keyboard focus once the canvas was clicked
    await ui.click(await ui.client(-380, 300), 1);
    const created = await scenario(t, ui, 'extended', { fullName: '新想法', full: true });

    await t.test('after the autosave main.json holds exactly the resulting graph', async () => {
      const mainDoc = () => JSON.parse(readFileSync(path.join(home.dataDir, 'main.json'), 'utf8'));
      await waitFor(async () => {
        const live = await ui.page('return App.snapshot()');
        const doc = mainDoc();
        return JSON.stringify(doc.nodes) === JSON.stringify(live.nodes) && JSON.stringify(doc.connections) === JSON.stringify(live.connections);
      }, { what: 'main.json equal to the graph (the autosave comes 3 s after the last change)', timeout: 15000 });
      const doc = mainDoc();
      const names = Object.fromEntries(doc.nodes.map((n) => [n.id, n.text]));
      assert.deepEqual(Object.values(names).sort(), ['mid', '乙', '新想法', '甲'].sort());
      assert.equal(names[created.a], '新想法');
      const pairs = doc.connections.map((c) => [c.from, c.to].sort((a, b) => a - b).join('-')).sort();
      const pair = (a, b) => [a, b].sort((x, y) => x - y).join('-');
      assert.deepEqual(pairs, [pair(101, created.a), pair(101, created.mid), pair(created.mid, 102)].sort());
    });

    await t.test('the window after the scenario', async () => {
      await ui.moveTo(await ui.client(-380, 300));
      await ui.page('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
      const shot = artifactPath('editing-main-window.png');
      await display.screenshot(shot);
      const { g } = { g: await windowGeometry(display, (await visibleWindows(display, 'Vorelin'))[0]) };
      await display.exec('convert', [shot, '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, '+repage', shot]);
      t.diagnostic(`screenshot: ${shot}`);
      // the shell is laid out as it should be at 1280 × 800
      const layout = await ui.page(`const r = (id) => { const b = document.getElementById(id).getBoundingClientRect(); return [b.left, b.top, b.width, b.height].map(Math.round); };
        return { title: r('title-bar'), main: r('main-area'), top: r('top-bar'), sidebar: r('sidebar'),
          z: ['main-area', 'rightSidebar', 'top-bar', 'title-bar', 'window-resize-handles', 'moveTargetDisplay', 'sidebar', 'sidebarToggle']
            .map((id) => getComputedStyle(document.getElementById(id)).zIndex) };`);
      assert.deepEqual(layout.title, [0, 0, 1280, 36]);
      assert.deepEqual(layout.main, [0, 36, 1280, 764]);
      assert.deepEqual(layout.top, [0, 36, 1280, 40]);
      assert.deepEqual(layout.sidebar.slice(2), [260, Math.round(764 * 0.7)]);
      assert.deepEqual(layout.z, ['1', '10', '20', '30', '40', '900', '1000', '1001']);
      assert.equal(await app.eval('main', 'return window.__zqAppReady'), true);
    });
  });

  await t.test('the other mouse scheme: the key steps', async (t) => {
    const { ui } = await launch(t, display);
    await ui.page("App.setSetting('mouseScheme', 'default'); return true;");
    await ui.click(await ui.client(-380, 300), 1);
    await scenario(t, ui, 'default', { fullName: 'idea', full: false });
  });
});

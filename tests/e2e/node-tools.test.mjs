// The node tools in the real main window, driven with real pointer and key
// events (xdotool) on one program start: copy and paste of nodes and the X
// CLIPBOARD (xclip), paste of a note through the back end's clipboard read,
// the G-move with its axis lock, rotate and scale, merging with a slot-bound
// node and opening merges, the middle-click menu, the node option box and its
// submenus near the window's corner, the colour panel and the colour
// settings, the query drop-down with a hit inside a merge, the move-target
// strip's drag scrolling, and exporting notes into a folder chosen in the
// folder dialog. Screenshots of the pop-ups go to build/e2e-artifacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, settledWindow, visibleWindows, waitFor, sleep, artifactPath, pagePointer,
  focusWindow, canvasPixel, answerDialog, startCall, nudgeUntil } from './harness.mjs';

const node = (id, text, x, y, extra = {}) => ({ id, text, x, y, radius: 28, color: '#1E88E5', ...extra });
const NODES = [
  node(101, '甲', -300, -250), node(102, '乙', -180, -250), node(103, '丙', -60, -250),
  node(104, '笔记', 120, -250, { note: 'line one' }),
  node(105, 'R1', 300, -250), node(106, 'R2', 480, -250),
  node(107, 'M1', -300, -50, { note: '藏在合并里的 zebra 备注' }), node(108, 'M2', -180, -50), node(109, 'M3', -60, -50),
  node(110, 'E1', 300, -50, { note: '第一份' }), node(111, 'E2', 480, -50, { note: '# 第二份', noteFormat: 'md' }),
  node(112, '角落', 590, 330),
];
const CONNECTIONS = [[101, 102], [102, 103], [107, 108], [108, 109]].map(([from, to], i) => ({ id: 201 + i, from, to, separator: false }));

function placeDocument(home) {
  mkdirSync(home.dataDir, { recursive: true });
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify({
    version: 3, nodes: NODES, connections: CONNECTIONS, quickCaptureSlots: [109, null, null, null],
    scale: 1, offsetX: 640, offsetY: 382, fontSize: 14,
  }));
}

test('node tools in the main window', async (t) => {
  const display = await startDisplay();
  const home = makeHome();
  placeDocument(home);
  const app = await startApp({ display, home });
  t.after(async () => {
    await app.stop();
    await display.stop();
    home.remove();
  });
  await app.waitForReady();
  const main = await settledWindow(display);
  const winId = main.winId;
  let g = main.g;
  const page = (js) => app.eval('main', js);
  const until = (js, what, timeout = 5000) => waitFor(() => page(js), { what, timeout });
  const moveTo = await pagePointer(display, app, g);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const key = async (combo) => {
    await xdo('key', '--clearmodifiers', combo);
    await sleep(120);
  };
  const client = (x, y) => page(`const r = App.renderer.canvas.getBoundingClientRect(), v = App.getView();
    return { x: r.left + ${x} * v.scale + v.offsetX, y: r.top + ${y} * v.scale + v.offsetY };`);
  const at = async (id) => page(`return App.getNodeScreenPosition(${id})`);
  // a move the page has seen; on a busy machine the page may take a while to see one, and a lost one is made again
  const point = (p) => waitFor(() => moveTo(p.x, p.y).then(() => true, () => false),
    { what: `the page sees the pointer at (${p.x}, ${p.y})`, timeout: 20000 });
  const click = async (p, button = 1, mods = []) => {
    await point(p);
    for (const m of mods) await xdo('keydown', m);
    await xdo('click', button);
    for (const m of mods.slice().reverse()) await xdo('keyup', m);
    await sleep(120);
  };
  // the centre of an element of the page, by selector
  const centre = (sel) => page(`const b = document.querySelector(${JSON.stringify(sel)}).getBoundingClientRect();
    return { x: b.left + b.width / 2, y: b.top + b.height / 2 };`);
  const select = async (ids) => {
    await click(await at(ids[0]));
    for (const id of ids.slice(1)) await click(await at(id), 1, ['shift']);
    await until(`return [...App.viewState.selectedNodeIds].sort().join() === ${JSON.stringify(ids.slice().sort().join())}`, `${ids} selected`);
  };
  const pos = (id) => page(`const n = App.graphStore.getNode(${id}); return [n.x, n.y];`);
  const steps = () => page('return App.historyManager.currentIndex');
  const setClipboard = (text) => display.exec('sh', ['-c', 'printf %s "$1" | xclip -selection clipboard >/dev/null 2>&1', 'sh', text]);
  const clipboard = () => display.exec('xclip', ['-selection', 'clipboard', '-o']);
  const shot = async (name) => {
    await page('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    const file = artifactPath(name);
    await display.screenshot(file);
    await display.exec('convert', [file, '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, '+repage', file]);
    t.diagnostic(`screenshot: ${file}`);
  };
  const empty = () => client(420, 200);
  // the window takes the keyboard once the canvas was clicked
  await click(await empty());

  await t.test('Ctrl+C puts the names on the X clipboard; Ctrl+V at two places gives two copies, one step each', async () => {
    await select([101, 102, 103]);
    await point(await empty());
    await key('ctrl+c');
    await waitFor(async () => (await clipboard()) === '甲\n乙\n丙', { what: 'the names on the clipboard' });
    const before = await page('return App.getStats()');
    const s0 = await steps();
    for (const [i, [x, y]] of [[-180, 130], [300, 140]].entries()) {
      await point(await client(x, y));
      await key('ctrl+v');
      await until(`return App.getStats().nodes === ${before.nodes + 3 * (i + 1)}`, `copy ${i + 1}`);
      const copy = await page(`const ids = [...App.viewState.selectedNodeIds];
        const nodes = ids.map((id) => App.graphStore.getNode(id));
        const pairs = App.graphStore.connections.filter((c) => ids.includes(c.from.id) || ids.includes(c.to.id))
          .map((c) => [c.from.text, c.to.text].sort().join('-')).sort();
        return { texts: nodes.map((n) => n.text).sort(), ys: nodes.map((n) => n.y), mid: nodes.find((n) => n.text === '乙').x, pairs };`);
      assert.deepEqual(copy.texts, ['丙', '乙', '甲'].sort(), 'only the copy is selected');
      assert.deepEqual(copy.pairs, ['乙-甲', '丙-乙'].sort(), 'its own two connections, none to the copied nodes');
      assert.ok(copy.ys.every((v) => Math.abs(v - y) < 1) && Math.abs(copy.mid - x) < 1, 'centred at the pointer');
      assert.equal(await steps(), s0 + i + 1);
    }
    assert.equal((await page('return App.getStats()')).connections, before.connections + 4);
    await key('ctrl+z');
    await key('ctrl+z');
    await until(`return App.getStats().nodes === ${before.nodes}`, 'both pastes undone');
  });

  await t.test('Shift+V appends the X clipboard to the hovered note; Shift+C and Ctrl+Shift+C copy the note and "名称：备注"', async () => {
    await setClipboard('from clip');
    await point(await at(104));
    await until('return App.viewState.hoveredNodeId === 104', 'hovering 笔记');
    await key('shift+v');
    await until(`return App.graphStore.getNode(104).note === 'line one\\nfrom clip'`, 'the note appended');
    await click(await at(104));
    await until('return App.lastSelectedNodeId === 104', '笔记 the last selected');
    await key('shift+c');
    await waitFor(async () => (await clipboard()) === 'line one\nfrom clip', { what: 'the note on the clipboard' });
    await key('ctrl+shift+c');
    await waitFor(async () => (await clipboard()) === '笔记：line one\nfrom clip', { what: 'name and note on the clipboard' });
  });

  await t.test('G-move: X locks to x and X again frees it, Esc puts the group back; a left click places it as one step; G twice drags out and moves nothing', async () => {
    await select([105, 106]);
    const p0 = await client(390, -150);
    const start = [await pos(105), await pos(106)];
    // the move starts from where the pointer is when G is pressed (the page asks the back end for it)
    const started = async () => {
      await key('g');
      await until('return App.dragState.active && App.dragState.startMouse !== null', 'the move started');
    };
    await point(p0);
    await started();
    await point({ x: p0.x + 20, y: p0.y + 10 });
    await point({ x: p0.x + 40, y: p0.y + 30 });
    await key('x');
    await point({ x: p0.x + 80, y: p0.y + 60 });
    const locked = await pos(105);
    assert.deepEqual(locked, [start[0][0] + 80, start[0][1]], 'only x changed');
    await key('x');
    assert.deepEqual(await pos(105), [start[0][0] + 80, start[0][1] + 60], 'freed at once');
    await key('Escape');
    await until('return !App.dragState.active', 'the move cancelled');
    assert.deepEqual([await pos(105), await pos(106)], start);

    const s0 = await steps();
    await point({ x: p0.x + 10, y: p0.y });
    await started();
    await point({ x: p0.x + 60, y: p0.y + 40 });
    await xdo('click', 1);
    await until('return !App.dragState.active', 'placed');
    assert.deepEqual(await pos(106), [start[1][0] + 50, start[1][1] + 40]);
    assert.equal(await steps(), s0 + 1);
    await key('ctrl+z');
    await until(`return App.graphStore.getNode(106).x === ${start[1][0]}`, 'the move undone');

    // G twice drags the notes out of the program instead; Esc ends that and nothing has moved
    await xdo('key', '--delay', '60', 'g', 'g');
    await until('return App._ghostDrag !== null', 'the drag-out started');
    assert.equal(await page('return App.dragState.active'), false);
    await waitFor(() => app.eval('ghost-drag-overlay', "return document.querySelectorAll('.ghost-card').length === 2").catch(() => false),
      { what: 'the drag-out overlay with its cards', timeout: 15000 });
    // (its own keys and clicks are the drag-out test's; here the main window ends it, as an undo would)
    await page('App.cancelGhostDrag(); return true;');
    await until('return App._ghostDrag === null', 'the drag-out cancelled', 10000);
    await waitFor(async () => (await visibleWindows(display, 'Vorelin')).includes(winId), { what: 'main shown again' });
    await focusWindow(display, winId);
    assert.deepEqual([await pos(105), await pos(106)], start);
  });

  await t.test('R with Ctrl, 180 px right: a quarter turn clockwise about the mean; Esc adds no step; S stops at factor 10', async () => {
    const p1 = await client(390, -150);
    await point(p1);
    const s0 = await steps();
    await key('r');
    await until(`return App.transformState.kind === 'rotate'`, 'rotate mode');
    await point({ x: p1.x, y: p1.y + 2 });
    await xdo('keydown', 'ctrl');
    await point({ x: p1.x + 90, y: p1.y + 2 });
    await point({ x: p1.x + 180, y: p1.y + 2 });
    await xdo('click', 1);
    await xdo('keyup', 'ctrl');
    await until('return !App.transformState.active', 'rotation confirmed');
    assert.equal(await steps(), s0 + 1);
    // mean (390, -250): R1 at (-90, 0) from it turns to (0, -90), R2 to (0, 90)
    const turned = [await pos(105), await pos(106)].flat();
    [390, -340, 390, -160].forEach((v, i) => assert.ok(Math.abs(turned[i] - v) < 1e-6, `turned ${turned}`));

    await key('r');
    await point({ x: p1.x + 100, y: p1.y });
    await point({ x: p1.x + 160, y: p1.y + 30 });
    assert.notDeepEqual(await pos(105), turned.slice(0, 2));
    await key('Escape');
    await until('return !App.transformState.active', 'rotation cancelled');
    assert.deepEqual([await pos(105), await pos(106)].flat(), turned);
    assert.equal(await steps(), s0 + 1);

    // S: as far right as the window goes, then a move 2000 px from the start through the canvas's own listener
    const left = { x: 30, y: (await client(0, 200)).y };
    await point(left);
    await key('s');
    await point({ x: left.x, y: left.y + 2 });
    await point({ x: g.WIDTH - 20, y: left.y + 2 });
    const wide = await page('return App.transformState.value');
    assert.ok(wide > 6 && wide < 10, `factor ${wide}`);
    const value = await page(`App.renderer.canvas.dispatchEvent(new MouseEvent('mousemove', { clientX: ${left.x + 2000}, clientY: ${left.y}, bubbles: true }));
      return App.transformState.value;`);
    assert.equal(value, 10);
    await key('Escape');
    await until('return !App.transformState.active', 'scaling cancelled');
    assert.deepEqual([await pos(105), await pos(106)].flat(), turned);
  });

  await t.test('the autosave holds the appended note and the turned nodes', async () => {
    const doc = () => JSON.parse(readFileSync(path.join(home.dataDir, 'main.json'), 'utf8'));
    await waitFor(() => {
      const byId = Object.fromEntries(doc().nodes.map((n) => [n.id, n]));
      return byId[104].note === 'line one\nfrom clip' && Math.abs(byId[105].y + 340) < 1e-6 && Math.abs(byId[106].y + 160) < 1e-6;
    }, { what: 'main.json after the autosave', timeout: 10000 });
  });

  await t.test('M on three nodes, one bound to a slot: the other two merge', async () => {
    await select([107, 108, 109]);
    await key('m');
    await until('return App.graphStore.getNode(107).mergedInto === 108', '甲 merged into M2');
    assert.equal(await page('return App.graphStore.getNode(109).mergedInto'), null);
    assert.deepEqual(await page('return [...App.viewState.selectedNodeIds]'), [108]);
  });

  await t.test('the query drop-down: no selection with the scope box, then a note hit inside the merge', async () => {
    await page(`window.__noteShows = []; App.uiEvents.on('note:show', (p) => window.__noteShows.push(p)); return true;`);
    await click(await empty());
    await key('ctrl+f');
    await until(`return document.getElementById('queryPanel').style.display === 'block' &&
      document.activeElement === document.getElementById('nodeNameQuery')`, 'the panel with the focus in the name field');
    await click(await centre('#queryScopeSelected'));
    await click(await centre('#nodeNameQuery'));
    await xdo('type', 'M');
    await key('Return');
    await until(`return document.getElementById('queryResults').textContent === '当前未选中节点'`, 'the empty-selection line');
    await click(await centre('#queryScopeSelected'));
    await click(await centre('#nodeNameQuery + .query-clear'));
    await click(await centre('#nodeNoteQuery'));
    await xdo('type', 'zebra');
    await key('Return');
    await until(`return document.querySelectorAll('#queryResults .query-result').length === 1`, 'one result');
    const hit = await page(`const r = document.querySelector('#queryResults .query-result');
      return { name: r.querySelector('.query-name').textContent, mark: r.querySelector('.query-snippet .query-hit').textContent,
        snippet: r.querySelector('.query-snippet').textContent };`);
    assert.deepEqual(hit, { name: 'M1', mark: 'zebra', snippet: '藏在合并里的 zebra 备注' });
    await shot('query-panel.png');
    await click(await centre('#queryResults .query-result'));
    await until('return window.__noteShows.length === 1', 'the note asked for');
    const shown = await page('return window.__noteShows[0]');
    assert.equal(shown.id, 107);
    assert.equal(shown.queryHitKeyword, 'zebra');
    const centreOf108 = await at(108);
    const canvas = await page('const r = App.renderer.canvas.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };');
    assert.ok(Math.abs(centreOf108.x - canvas.x) < 1 && Math.abs(centreOf108.y - canvas.y) < 1, 'the merged node is centred');
    // the note window opens on the hit with it selected and takes the first Escape
    await until('const w = App.ui._noteWindows.get(107); return Boolean(w && w.cmView && w.cmView.hasFocus)', 'the note window on the hit');
    assert.equal(await page(`const v = App.ui._noteWindows.get(107).cmView, s = v.state.selection.main;
      return v.state.sliceDoc(s.from, s.to)`), 'zebra');
    await key('Escape');
    await until('return App.ui._noteWindows.size === 0', 'the note window closed');
    await click(await centre('#nodeNoteQuery'));
    await key('Escape');
    await until(`return document.getElementById('queryPanel').style.display === 'none'`, 'the panel closed');
    await click(await centre('#resetView'));
    await until('return App.getView().offsetX === 640', 'the view back at the origin');
  });

  await t.test('Ctrl+M opens the merge with its connections as one step', async () => {
    await click(await at(108));
    const s0 = await steps();
    await key('ctrl+m');
    await until('return App.graphStore.getNode(107).mergedInto === null', 'opened');
    assert.equal(await steps(), s0 + 1);
    assert.equal(await page('return App.graphStore.findConnectionByPair(107, 108) !== null && App.graphStore.findConnectionByPair(108, 109) !== null'), true);
  });

  await t.test('a middle click shows the menu with key hints; 整理 → 列整理 arranges the selection', async () => {
    await select([110, 111]);
    const before = [await pos(110), await pos(111)];
    await click(await empty(), 2);
    await until(`return document.getElementById('middleMenu').style.display === 'block'`, 'the menu');
    const hints = await page(`const k = (n) => document.querySelector('#middleMenu [data-shortcut="' + n + '"]').textContent;
      return [k('mergeNodes'), k('unmergeFull'), k('unmergeTemp'), k('arrangeColumns')];`);
    assert.deepEqual(hints, ['M', 'Ctrl+M', '', 'Y']);
    await click(await centre('#middleArrangeRow'));
    await until(`return document.getElementById('middleArrangeSubmenu').style.display === 'block'`, 'the arrange submenu');
    await shot('middle-menu.png');
    await click(await centre('#middleArrangeSubmenu [data-action="arrangeColumns"]'));
    await until(`return document.getElementById('middleMenu').style.display === 'none'`, 'the menu closed');
    await waitFor(async () => JSON.stringify([await pos(110), await pos(111)]) !== JSON.stringify(before), { what: 'arranged' });
    await key('ctrl+z');
  });

  await t.test('F near the lower-right corner opens the box up and to the left; 核心等级 → 2 级; Escape twice', async () => {
    const corner = await at(112);
    await point(corner);
    await until('return App.viewState.hoveredNodeId === 112', 'hovering the corner node');
    await key('f');
    await until(`return document.getElementById('nodeOptions').style.display === 'block'`, 'the option box');
    const box = await page(`const b = document.getElementById('nodeOptions').getBoundingClientRect(); return { right: b.right, bottom: b.bottom };`);
    assert.ok(box.right <= corner.x + 1 && box.bottom <= corner.y + 1, `flipped up and left (${JSON.stringify(box)} vs ${JSON.stringify(corner)})`);
    await click(await centre('#nodeCoreRow'));
    await until(`return document.getElementById('nodeCoreSubmenu').style.display === 'block'`, 'the core submenu');
    const sides = await page(`const s = document.getElementById('nodeCoreSubmenu').getBoundingClientRect();
      const r = document.getElementById('nodeCoreRow').getBoundingClientRect(); return { sub: s.right, row: r.left };`);
    assert.ok(sides.sub <= sides.row, 'opened on the left of its row');
    await click(await centre('#nodeCoreSubmenu [data-level="2"]'));
    await until(`return document.getElementById('nodeCoreValue').textContent === 'Lv.2'`, 'Lv.2 shown');
    assert.equal(await page('return App.graphStore.getNode(112).coreLevel'), 2);
    await shot('node-options.png');
    await key('Escape');
    await until(`return document.getElementById('nodeCoreSubmenu').style.display === 'none' &&
      document.getElementById('nodeOptions').style.display === 'block'`, 'only the submenu closed');
    await key('Escape');
    await until(`return document.getElementById('nodeOptions').style.display === 'none'`, 'the box closed');
  });

  await t.test('"fff" in the colour panel colours the node #ffffff; 应用颜色 repaints the background', async () => {
    await point(await at(112));
    await key('f');
    await until(`return document.getElementById('nodeOptions').style.display === 'block'`, 'the option box');
    await click(await centre('#nodeOptions [data-action="color"]'));
    await until(`return document.getElementById('colorSelection').style.display === 'block'`, 'the colour panel');
    await click(await centre('#colorFreeInput'));
    await key('ctrl+a');
    await xdo('type', 'fff');
    await until(`return document.getElementById('colorInputPreview').style.background !== 'transparent' &&
      document.getElementById('colorFreeInput').value === 'fff'`, 'the preview');
    await shot('color-selection.png');
    await key('Return');
    await until(`return App.graphStore.getNode(112).color === '#ffffff'`, 'coloured');
    assert.equal(await page(`return document.getElementById('colorSelection').style.display`), 'none');

    await click(await centre('#sidebarTabs [data-cat="view"]'));
    await click(await centre('[data-option="colorPicker"] .option-title'));
    await until(`return document.getElementById('colorPicker').style.display === 'flex'`, 'the colour settings');
    // the native colour chooser is not under test: the input gets its value as the chooser would set it
    await page(`const i = document.getElementById('backgroundColor'); i.value = '#203040';
      i.dispatchEvent(new Event('input', { bubbles: true })); return true;`);
    assert.equal(await page(`return document.getElementById('backgroundColorHex').textContent`), '#203040');
    await shot('color-settings.png');
    await click(await centre('#applyColors'));
    await until(`return document.getElementById('colorPicker').style.display === 'none'`, 'closed');
    const e = await client(433, 217);
    await waitFor(async () => (await canvasPixel(app, e.x, e.y)) === '#203040', { what: 'the background repainted' });
    assert.equal(await page('return getComputedStyle(document.body).backgroundColor'), 'rgb(32, 48, 64)');
    await click(await centre('#sidebarTabs [data-cat="action"]'));
  });

  await t.test('the move-target strip scrolls with a drag', async () => {
    await click(await at(110));
    await key('ctrl+1');
    await until(`return document.getElementById('moveTargetDisplay').style.display === 'flex'`, 'the strip');
    const s = await centre('#moveTargetDisplay');
    await point(s);
    await xdo('mousedown', 1);
    await point({ x: s.x, y: s.y - 8 });
    await nudgeUntil(display, [g.X + Math.round(s.x), g.Y + Math.round(s.y) - 40],
      () => page(`return document.getElementById('moveTargetDisplay').classList.contains('dragging')`), 'dragging');
    await xdo('mouseup', 1);
    await until(`const el = document.getElementById('moveTargetDisplay');
      return el.scrollTop > 0 && !el.classList.contains('dragging')`, 'scrolled');
  });

  await t.test('E exports the hovered node into the chosen folder; E on two selected nodes writes both', async () => {
    const dir = path.join(home.HOME, 'exports');  // export folders lie in the home folder
    mkdirSync(dir);
    await page(`App.setSetting('defaultExportDir', ${JSON.stringify(dir)}); return true;`);
    const choose = await startCall(app, 'App.chooseDefaultExportDir()');
    await answerDialog(display);
    assert.deepEqual(await choose.result(), { ok: true, path: dir });
    await click(await empty());
    await point(await at(110));
    await until('return App.viewState.hoveredNodeId === 110', 'hovering E1');
    await key('e');
    await waitFor(() => readdirSync(dir).includes('E1.txt'), { what: 'E1.txt' });
    assert.equal(readFileSync(path.join(dir, 'E1.txt'), 'utf8'), '第一份');
    await select([110, 111]);
    await point(await empty());
    await key('e');
    // each file is written beside its final name and then renamed: wait for the folder as it ends
    const written = ['E1 (2).txt', 'E1.txt', 'E2.md'];
    await waitFor(() => readdirSync(dir).sort().join('\n') === written.join('\n'), { what: 'both written' });
    assert.equal(readFileSync(path.join(dir, 'E2.md'), 'utf8'), '# 第二份');
  });
});

// The main page's shell in the real web view: the confirmation and input
// dialogs answered with real keys, notices, the options sidebar's stored order
// and drag handles, the right sidebar's width rule, keys inside the rename box,
// and a node drag that leaves the window with the button held.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, sleep, pagePointer } from './harness.mjs';

function placeDocument(home) {
  mkdirSync(home.dataDir, { recursive: true });
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify({
    version: 3,
    nodes: [
      { id: 11, text: '左', x: 100, y: 0, radius: 40, color: '#E53935' },
      { id: 12, text: '右', x: 400, y: 0, radius: 40, color: '#43A047' },
    ],
    connections: [],
    quickCaptureSlots: [null, null, null, null],
    scale: 1,
    offsetX: 640,
    offsetY: 382,
  }));
}

test('the interface shell', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const home = makeHome();
  placeDocument(home);
  const app = await startApp({ display, home });
  t.after(() => app.stop());
  await app.waitForReady();
  const [win] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const g = await windowGeometry(display, win);
  const page = (js) => app.eval('main', js);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const until = (js, what, timeout = 5000) => waitFor(() => page(js), { what, timeout });
  const key = async (k) => { await xdo('key', '--clearmodifiers', k); await sleep(150); };
  // moves the pointer and, unless told otherwise, waits until the page has seen it there
  const pointerTo = await pagePointer(display, app, g);
  const moveTo = async (x, y, { seen = true } = {}) => {
    if (seen) return pointerTo(x, y);
    await xdo('mousemove', Math.round(g.X + x), Math.round(g.Y + y));
    await sleep(60);
  };
  // the client point of an element's centre
  const centre = (selector) => page(`const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
  // the window needs the keyboard focus: click an empty spot of the canvas
  await moveTo(900, 700);
  await xdo('click', 1);
  await sleep(150);

  await t.test('two confirmations at once: the second opens when the first is answered; Esc answers only the dialog', async () => {
    await page(`window.__answers = [];
      App.ui.confirm({ title: '第一个', body: '删除？', danger: true }).then((v) => __answers.push(['a', v]));
      App.ui.confirm({ title: '第二个' }).then((v) => __answers.push(['b', v]));
      App.connectingMode = true; App.connectingStartId = 11; return true;`);
    const first = await page(`return { title: document.getElementById('uiConfirmTitle').textContent,
      focused: document.activeElement && document.activeElement.id, danger: document.getElementById('uiConfirmOk').className,
      modal: App.ui.isModalOpen() }`);
    assert.deepEqual(first, { title: '第一个', focused: 'uiConfirmCancel', danger: 'btn danger', modal: true });
    // Esc closes the dialog and never reaches the canvas (connecting goes on)
    await key('Escape');
    await until("return __answers.length === 1 && document.getElementById('uiConfirmTitle').textContent === '第二个'", 'the second dialog');
    assert.deepEqual(await page('return [__answers, App.connectingMode]'), [[['a', false]], true]);
    const ok = await centre('#uiConfirmOk');
    await moveTo(ok.x, ok.y);
    await xdo('click', 1);
    await until('return __answers.length === 2', 'the second answer');
    assert.deepEqual(await page(`return [__answers, document.getElementById('uiConfirmModal').style.display, App.ui.isModalOpen()]`),
      [[['a', false], ['b', true]], 'none', false]);
    // Esc without a dialog stops connecting
    await key('Escape');
    await until('return App.connectingMode === false', 'connecting stopped');
  });

  await t.test('the input dialog: Enter on the unchanged default gives it trimmed; Esc gives null', async () => {
    await page("window.__prompt = App.ui.promptDialog({ title: '改名', value: '  旧名字  ', hint: '' }).then((v) => { window.__promptAnswer = v; }); return true;");
    assert.deepEqual(await page(`const i = document.getElementById('uiPromptInput');
      return [document.activeElement === i, i.selectionStart, i.selectionEnd, document.getElementById('uiPromptHint').style.display]`),
    [true, 0, 7, 'none']);
    await key('Return');
    await until("return window.__promptAnswer === '旧名字'", 'the trimmed default');
    await page("window.__promptAnswer = undefined; App.ui.promptDialog({ value: 'x' }).then((v) => { window.__promptAnswer = v; }); return true;");
    await key('Escape');
    await until('return window.__promptAnswer === null', 'cancelled');
  });

  await t.test('notices: a duration of 0 is never seen; a dismissible one has its close button and lets the pointer in', async () => {
    const zero = await page(`App.ui.notify('看不见', { duration: 0 });
      const el = document.getElementById('uiToast'); return [el.textContent, el.style.opacity]`);
    assert.deepEqual(zero, ['看不见', '0']);
    const shown = await page(`App.ui.notify('可以关', { duration: 60000, dismissible: true });
      const el = document.getElementById('uiToast'), x = el.querySelector('.ui-toast-close');
      return [el.style.opacity, Boolean(x), getComputedStyle(el).pointerEvents, getComputedStyle(el).zIndex]`);
    assert.deepEqual(shown, ['1', true, 'auto', '10040']);
    const x = await centre('#uiToast .ui-toast-close');
    await moveTo(x.x, x.y);
    await xdo('click', 1);
    await until("return document.getElementById('uiToast').style.opacity === '0'", 'closed by its button');
  });

  await t.test('a stored order from before the row arrangement puts that row right after the column arrangement', async () => {
    const order = await page(`App.ui._applyUiLayout({ sidebarOrder: {
        action: ['save', 'shortcuts', 'moveTargets', 'quickCaptures', 'quickDeleteConnection', 'columnArrange', 'autoArrange', 'programSummary', 'cleanDefaultNodes'],
        view: ['nodeFontSize', 'colorPicker', 'initialNodeSize'] } });
      return App.ui._collectSidebarOrder();`);
    assert.deepEqual(order.action, ['save', 'shortcuts', 'moveTargets', 'quickCaptures', 'quickDeleteConnection', 'columnArrange', 'rowArrange',
      'autoArrange', 'programSummary', 'cleanDefaultNodes']);
    // rows not listed stay in front; the four display rows follow the font size
    assert.deepEqual(order.view, ['autoSize', 'connectionFade', 'connectionClickRange', 'hoverDelay', 'hoverNoteFontSize', 'noteEditorFontSize',
      'nameScale', 'nodeFontSize', 'backgroundType', 'nodeStyle', 'showCoordinateSystem', 'showNoteHalo', 'colorPicker', 'nodeSize']);
  });

  await t.test('a click on the save row\'s drag handle does not save; a click on the row does', async () => {
    await page(`App.ui._applySidebarCategory('action');
      window.__saves = 0; const real = App.saveToDisk.bind(App);
      App.saveToDisk = () => { __saves++; return real(); }; return true;`);
    const handle = await centre('.sidebar-option[data-option="save"] .drag-handle');
    await moveTo(handle.x, handle.y);
    await xdo('click', 1);
    await sleep(300);
    assert.equal(await page('return __saves'), 0);
    const label = await centre('.sidebar-option[data-option="save"] .option-label');
    await moveTo(label.x, label.y);
    await xdo('click', 1);
    await until('return __saves === 1', 'saved from the row');
  });

  await t.test('the right sidebar: a stored width of 150 opens at 320 and narrows the top bar', async () => {
    await page('App.ui._applyUiLayout({ rightSidebarOpen: true, rightSidebarWidth: 150 }); return true;');
    // it slides in within 0.3 s, and the top bar narrows beside it with a transition of its own
    await until(`const sb = document.getElementById('rightSidebar').getBoundingClientRect();
      return Math.round(sb.right) === innerWidth
        && Math.round(document.getElementById('top-bar').getBoundingClientRect().right) === Math.round(sb.left)`, 'slid in, the top bar beside it');
    const r = await page(`const sb = document.getElementById('rightSidebar').getBoundingClientRect(), bar = document.getElementById('top-bar').getBoundingClientRect();
      const out = [Math.round(sb.width), Math.round(sb.right), Math.round(bar.width)];
      App.ui._applyUiLayout({ rightSidebarOpen: false });
      return out;`);
    assert.deepEqual(r, [320, 1280, 960]);
  });

  await t.test('Delete typed in the rename box edits the text and deletes no node', async () => {
    await page('App.selectNodeOnly(11); App.startEditing(11); return true;');
    await until("return document.activeElement === document.getElementById('nodeInput')", 'the rename box focused');
    await key('End');
    await key('BackSpace');
    await key('Home');
    await key('Delete');
    assert.deepEqual(await page("return [document.getElementById('nodeInput').value, App.graphStore.getNode(11) !== null]"), ['', true]);
    await key('Escape');
    await until("return document.getElementById('nodeEditor').style.display === 'none' && App.graphStore.getNode(11).text === '左'", 'cancelled');
  });

  await t.test('a node dragged out of the window keeps moving; the release out there ends the drag as one step', async () => {
    const p = await page('return App.getNodeScreenPosition(12)');
    const steps = await page('return App.historyManager.currentIndex');
    await moveTo(p.x, p.y);
    await xdo('mousedown', 1);
    for (let i = 1; i <= 10; i++) {
      await moveTo(p.x + i * 30, p.y);
      await sleep(20);
    }
    // past the window's right edge, still inside the screen
    const outside = g.WIDTH + 150 - p.x;
    for (let i = 1; i <= 4; i++) await moveTo(p.x + 300 + (outside - 300) * (i / 4), p.y, { seen: false });
    await until(`return Math.abs(App.graphStore.getNode(12).x - (400 + ${g.WIDTH + 150 - p.x})) < 1.5`, 'the node follows the pointer outside');
    await xdo('mouseup', 1);
    await until('return !App.isGestureActive()', 'the drag ended');
    const after = await page('return [App.graphStore.getNode(12).x, App.historyManager.currentIndex]');
    assert.ok(Math.abs(after[0] - (400 + g.WIDTH + 150 - p.x)) < 1.5, `kept where it was released (${after[0]})`);
    assert.equal(after[1], steps + 2, 'the press\'s selection step and the move');
    await key('ctrl+z');
    await until('return App.graphStore.getNode(12).x === 400', 'the move undone at once');
  });
});

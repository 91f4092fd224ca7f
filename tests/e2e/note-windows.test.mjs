// Note windows, the image viewer and the tooltips in the real main window on
// the factory save, driven with real pointer and key events (xdotool) under
// openbox without its Alt + mouse bindings: B opens a note and Escape within
// 600 ms still commits; two notes undone from the canvas with their carets
// kept, and an editor's own Ctrl+Z at the start of its history; the Markdown
// preview with unsafe markup and links; find and replace; moving and resizing
// kept across a switch of saves; cover mode's pin; the Alt-click flip; the
// viewer (fit, wheel, stepping, a missing file, Escape); the tooltip layer;
// and text typed right before quitting from the tray, found after a restart.
// Screenshots go to build/e2e-artifacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, settledWindow, waitFor, sleep, artifactPath, pagePointer,
  altFreeOpenboxConfig } from './harness.mjs';

test('note windows, the image viewer and tooltips', async (t) => {
  const home = makeHome();
  const display = await startDisplay({ wmConfig: altFreeOpenboxConfig(home.root) });
  let app = await startApp({ display, home });
  t.after(async () => {
    await app.stop();
    await display.stop();
    home.remove();
  });
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const page = (js) => app.eval('main', js);
  const until = (js, what, timeout = 8000) => waitFor(() => page(js), { what, timeout });

  // the main window, once the window manager has placed it; a new pointer helper whenever its frame changes
  let g;
  let moveTo;
  const settle = async () => {
    g = (await settledWindow(display)).g;
    moveTo = await pagePointer(display, app, g);
  };
  const point = (p) => waitFor(() => moveTo(p.x, p.y).then(() => true, () => false), { what: `the pointer at (${p.x}, ${p.y})`, timeout: 20000 });
  const click = async (p, button = 1, mods = []) => {
    await point(p);
    for (const m of mods) await xdo('keydown', m);
    await xdo('click', button);
    for (const m of mods.slice().reverse()) await xdo('keyup', m);
    await sleep(100);
  };
  const key = async (...combos) => {
    await xdo('key', '--clearmodifiers', ...combos);
    await sleep(100);
  };
  const shot = async (name) => {
    await page('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    const file = artifactPath(name);
    await display.screenshot(file);
    await display.exec('convert', [file, '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, '+repage', file]);
    t.diagnostic(`screenshot: ${file}`);
  };
  // the centre of an element of the page; `win` picks a note window by its node
  const win = (id) => `App.ui._noteWindows.get(${JSON.stringify(id)})`;
  const centre = (js) => page(`const el = ${js}; const b = el.getBoundingClientRect(); return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };`);
  const inWin = (id, sel) => centre(`${win(id)}.panelEl.querySelector(${JSON.stringify(sel)})`);
  const idOf = (name) => page(`return App.graphStore.nodes.find((n) => n.text === ${JSON.stringify(name)}).id`);
  const noteOf = (id) => page(`return App.graphStore.getNode(${JSON.stringify(id)}).note`);
  // puts a node at a client point of the canvas (right of where note windows open), and the pointer on it
  const hover = async (id, x = 1150, y = 420) => {
    await page(`const n = App.graphStore.getNode(${JSON.stringify(id)}), v = App.getView();
      const r = App.renderer.canvas.getBoundingClientRect();
      App.updateView({ offsetX: ${x} - r.left - n.x * v.scale, offsetY: ${y} - r.top - n.y * v.scale }); App.requestRender();`);
    await point(await page(`return App.getNodeScreenPosition(${JSON.stringify(id)})`));
    await until(`return App.viewState.hoveredNodeId === ${JSON.stringify(id)}`, 'the node hovered');
  };
  const openByB = async (id) => {
    await hover(id);
    await key('b');
    await until(`const w = ${win(id)}; return Boolean(w && w.cmView && w.cmView.hasFocus)`, 'the note window open and focused');
  };
  const winText = (id) => page(`return ${win(id)}._currentText()`);
  // a click on bare canvas (no node, no window, no panel there): it takes the keyboard from the editors
  const clickCanvas = async () => {
    for (const [x, y] of [[1180, 720], [1100, 650], [330, 720], [1200, 250], [330, 200]]) {
      await point({ x, y });
      const bare = await page(`const el = document.elementFromPoint(${x}, ${y});
        return Boolean(el && el.id === 'networkCanvas') && App.viewState.hoveredNodeId === null`);
      if (!bare) continue;
      await xdo('click', 1);
      await sleep(100);
      return;
    }
    throw new Error('no bare canvas to click');
  };
  const mainDoc = () => JSON.parse(readFileSync(path.join(home.dataDir, 'main.json'), 'utf8'));
  const savedNote = (id) => mainDoc().nodes.find((n) => n.id === id).note;

  await app.waitForReady();
  await settle();
  await clickCanvas();
  t.beforeEach(async () => {
    if (await page('return App.ui._noteWindows.size + App.ui._imageViewers.size') > 0) {
      await page('App.ui.closeAllNoteWindows(); App.ui.closeAllImageViewers();');
      await clickCanvas();
    }
  });

  await t.test('B opens the note focused under "📝 " and its name; "abc" and Escape within 600 ms reach main.json', async () => {
    const id = await idOf('新建节点');
    const before = await noteOf(id);
    await openByB(id);
    assert.equal(await page(`return ${win(id)}.panelEl.querySelector('#noteTitleText').textContent`), '📝 新建节点');
    assert.equal(await page(`return document.activeElement === ${win(id)}.cmView.contentDOM`), true);
    // the three letters 30 ms apart and Escape right after them, before the window's own commit 600 ms after a key
    await xdo('type', '--delay', '30', 'abc');
    await xdo('key', 'Escape');
    await until(`return !App.ui._noteWindows.has(${JSON.stringify(id)})`, 'the window closed');
    assert.equal(await noteOf(id), `abc${before}`);
    await waitFor(() => savedNote(id) === `abc${before}`, { what: 'the note in main.json', timeout: 15000 });
  });

  await t.test('an editor whose modules fail to load: the toast "备注编辑器组件加载失败", no window, the note unchanged', async () => {
    const id = await idOf('节点与连线');
    const before = await noteOf(id);
    await page(`window.__realImport = _cm6Import; _cm6Record = null; _cm6Promise = null;
      _cm6Import = () => Promise.reject(new Error('组件缺失'));`);
    try {
      await hover(id);
      await key('b');
      await until('return document.getElementById("aiToast").textContent === "备注编辑器组件加载失败"', 'the toast');
      await until(`return !App.ui._noteWindows.has(${JSON.stringify(id)}) && document.querySelectorAll('.note-window:not(#notePanel)').length === 0`, 'no window');
      assert.equal(await noteOf(id), before);
    } finally {
      await page('_cm6Import = window.__realImport;');
    }
    await openByB(id);
    assert.equal(await winText(id), before, 'the next opening loads them again');
    await key('Escape');
    await until('return App.ui._noteWindows.size === 0', 'closed');
  });

  await t.test('two notes typed into, then Ctrl+Z twice on the canvas: both back as before, shown with the caret kept', async () => {
    const [a, b] = [await idOf('连接节点'), await idOf('移动与框选')];
    const notes = { [a]: await noteOf(a), [b]: await noteOf(b) };
    for (const [id, typed] of [[a, 'xy'], [b, 'zz']]) {
      await openByB(id);
      await key('ctrl+End');
      await xdo('type', '--delay', '30', typed);
      await click(await inWin(id, '#notePinBtn'));
      await until(`return App.graphStore.getNode(${JSON.stringify(id)}).note.endsWith(${JSON.stringify(typed)})`, 'the live commit');
    }
    await clickCanvas();
    assert.equal(await page('return document.activeElement.closest(".note-window")'), null, 'the keyboard left the editors');
    assert.equal(await page('return App.ui._noteWindows.size'), 2, 'pinned windows stay open after a click outside');
    await key('ctrl+z');
    await key('ctrl+z');
    for (const id of [a, b]) {
      await until(`return App.graphStore.getNode(${JSON.stringify(id)}).note === ${JSON.stringify(notes[id])}`, 'the note undone');
      assert.equal(await winText(id), notes[id], 'the open window shows it');
      assert.equal(await page(`return ${win(id)}.cmView.state.selection.main.head`), notes[id].length, 'the caret kept at the end');
    }
    for (const id of [a, b]) await click(await inWin(id, '#noteCloseBtn'));
    await until('return App.ui._noteWindows.size === 0', 'both closed');

    // a fresh editor: its own Ctrl+Z has nothing to undo and leaves the graph alone
    await openByB(a);
    const step = await page('return App.historyManager.currentIndex');
    await key('ctrl+z');
    await sleep(300);
    assert.equal(await page('return App.historyManager.currentIndex'), step);
    assert.equal(await noteOf(a), notes[a]);
    assert.equal(await winText(a), notes[a]);
    await click(await inWin(a, '#noteCloseBtn'));
    await until('return App.ui._noteWindows.size === 0', 'closed');
  });

  await t.test('the preview: a heading, raw HTML as text, a javascript: link that does nothing, an https link to openExternalUrl; find and replace', async () => {
    const md = await idOf('纯文本与 Markdown');
    await page(`App.graphStore.updateNodeNote(${JSON.stringify(md)}, '# T\\n\\n<img src=x onerror="window.__xss = 1">\\n\\n[bad](javascript:window.__xss=2) and [good](https://example.org/page)\\n');
      App.graphStore.updateNodeNoteFormat(${JSON.stringify(md)}, 'md');
      window.__opened = []; App.openExternalUrl = (u) => { window.__opened.push(u); };`);
    await openByB(md);
    await click(await inWin(md, '#noteViewToggleBtn'));
    await until(`return ${win(md)}.viewMode === 'preview'`, 'the preview');
    const preview = `${win(md)}.panelEl.querySelector('#notePreview')`;
    assert.equal(await page(`return ${preview}.querySelector('h1').textContent`), 'T');
    assert.ok((await page(`return ${preview}.textContent`)).includes('<img src=x onerror='));
    assert.equal(await page(`return ${preview}.querySelectorAll('img, script, [onerror]').length`), 0);
    const href = await page('return location.href');
    const textAt = (word) => page(`const p = ${preview}; const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) { const i = n.nodeValue.indexOf(${JSON.stringify(word)});
        if (i >= 0) { const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + ${word.length}); const b = r.getBoundingClientRect();
          return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) }; } } return null;`);
    await click(await textAt('bad'));
    await click(await textAt('good'));
    await until('return window.__opened.length === 1', 'openExternalUrl called');
    assert.deepEqual(await page('return window.__opened'), ['https://example.org/page']);
    assert.equal(await page('return location.href'), href, 'the page never navigates');
    assert.equal(await page('return window.__xss === undefined'), true);
    await click(await inWin(md, '#notePinBtn'));

    // a second window with find and replace: "$&" goes in literally
    const other = await idOf('笔记窗口');
    const original = await noteOf(other);
    await page(`App.graphStore.updateNodeNote(${JSON.stringify(other)}, 'a A a — apples')`);
    await openByB(other);
    await key('ctrl+h');
    await until(`return ${win(other)}.panelEl.querySelector('#noteReplaceRow').style.display !== 'none'`, 'the replace row');
    await click(await inWin(other, '#noteFindInput'));
    await xdo('type', '--delay', '30', 'a');
    await until(`return ${win(other)}.panelEl.querySelector('#noteMatchCount').textContent === '4/4'`, 'the count "4/4"');
    await click(await inWin(other, '#noteReplaceInput'));
    await xdo('type', '--delay', '30', '[$&]');
    // side by side for the picture
    await page(`Object.assign(${win(md)}.panelEl.style, { left: '290px', top: '90px' }); Object.assign(${win(other)}.panelEl.style, { left: '760px', top: '150px' });`);
    await shot('note-windows.png');
    await click(await inWin(other, '#noteReplaceAllBtnAction'));
    await until(`return App.graphStore.getNode(${JSON.stringify(other)}).note === '[$&] [$&] [$&] — [$&]pples'`, 'replaced literally and committed');
    await page(`App.graphStore.updateNodeNote(${JSON.stringify(other)}, ${JSON.stringify(original)})`);
    await click(await inWin(other, '#noteCloseBtn'));
    await click(await inWin(md, '#noteCloseBtn'));
    await until('return App.ui._noteWindows.size === 0', 'closed');
  });

  await t.test('a moved and resized window comes back where it was after switching saves and back', async () => {
    const id = await idOf('撤销与重做');
    await openByB(id);
    const rect = () => page(`const b = ${win(id)}.panelEl.getBoundingClientRect(); return [b.left, b.top, b.width, b.height].map(Math.round);`);
    const [l0, t0, w0, h0] = await rect();
    const drag = async (from, dx, dy) => {
      await point(from);
      await xdo('mousedown', 1);
      try {
        for (let i = 1; i <= 4; i++) await point({ x: Math.round(from.x + (dx * i) / 4), y: Math.round(from.y + (dy * i) / 4) });
      } finally {
        await xdo('mouseup', 1);
      }
      await sleep(100);
    };
    await drag(await inWin(id, '#noteTitleText'), -150, 40);
    await drag(await page(`const b = ${win(id)}.panelEl.getBoundingClientRect(); return { x: Math.round(b.right - 5), y: Math.round(b.bottom - 5) };`), 60, 30);
    const moved = await rect();
    assert.deepEqual(moved, [l0 - 150, t0 + 40, w0 + 60, h0 + 30]);
    await until(`const s = App.getNoteWindowState(${JSON.stringify(id)}); return s && s.width === ${moved[2]} && s.left === ${moved[0]}`, 'stored');
    assert.equal((await page('return App.createEmptySave("另一份")')).ok, true);
    assert.equal(await page('return App.ui._noteWindows.size'), 0, 'the switch closed the window');
    assert.equal((await page('return App.switchSave("前言")')).ok, true);
    await openByB(id);
    assert.deepEqual(await rect(), moved);
    await key('Escape');
    await until('return App.ui._noteWindows.size === 0', 'closed');
  });

  await t.test('cover mode: the pin button turns pin mode on, closing the window turns it off again', async () => {
    const id = await idOf('笔记');
    await openByB(id);
    await click(await inWin(id, '#noteCoverBtn'));
    await until(`const b = ${win(id)}.panelEl.getBoundingClientRect(); return b.top === 0 && b.width === innerWidth && b.height === innerHeight`, 'covering the window');
    await shot('note-cover.png');
    await click(await inWin(id, '#notePinBtn'));
    await until('return App.ui._pinWindowActive === true', 'pin mode on');
    await settle();
    assert.ok(g.WIDTH < 1000, `the small pinned window (${g.WIDTH} px)`);
    await click(await inWin(id, '#noteCloseBtn'));
    await until('return App.ui._pinWindowActive === false', 'pin mode off');
    await settle();
    assert.ok(g.WIDTH >= 1200, `the window restored (${g.WIDTH} px)`);
    assert.equal(await page('return document.getElementById("top-bar").classList.contains("note-mode-hidden")'), false, 'the top bar back');
  });

  await t.test('Alt + left click flips the window to the nearest note on the left; that node\'s own window closes first', async () => {
    const id = await idOf('节点颜色');
    const left = await page(`return App._findNearestNoteNodeFrom(${JSON.stringify(id)}, 'left')`);
    assert.ok(left !== null);
    await openByB(left);
    await click(await inWin(left, '#notePinBtn'));
    await openByB(id);
    await page(`${win(id)}.__marker = 'flipped one'`);
    await click(await inWin(id, '#noteEditor'), 1, ['alt']);
    await until(`return App.ui._noteWindows.size === 1 && ${win(left)} && ${win(left)}.__marker === 'flipped one'`, 'the flip');
    assert.equal(await page(`return ${win(left)}.panelEl.querySelector('#noteTitleText').textContent`),
      `📝 ${await page(`return App.getNodeText(${JSON.stringify(left)})`)}`);
    assert.equal(await winText(left), await noteOf(left));
    assert.equal(await page('return document.querySelectorAll(".note-window:not(#notePanel)").length'), 1, 'one window element left');
    await key('Escape');
    await until('return App.ui._noteWindows.size === 0', 'closed');
  });

  await t.test('the image viewer: opened from the option box, small images at 1:1, stepping, a missing file, Escape', async () => {
    const img = await idOf('图片节点');
    await hover(img, 1000, 420);
    await key('f');
    await until('return document.getElementById("nodeOptions").style.display !== "none"', 'the option box');
    await click(await centre('document.querySelector(\'#nodeOptions [data-action="viewImage"]\')'));
    const viewer = (id) => `App.ui._imageViewers.get(${JSON.stringify(id)})`;
    await until(`const v = ${viewer(img)}; return Boolean(v && v._hasImage && v._img.naturalWidth === 600)`, 'the factory image shown');
    await click(await centre(`${viewer(img)}.panelEl.querySelector('[data-act="rotate"]')`));
    await until(`return ${viewer(img)}.rotation === 90`, 'turned');
    await shot('image-viewer.png');
    await click(await centre(`${viewer(img)}.panelEl.querySelector('[data-act="close"]')`));

    // a row of image nodes to the right: 300 × 200, then 301, 302, 303 px wide, and one whose file is gone
    const root = await page('return App.getImageRootPath()');
    const base = await page(`const n = App.graphStore.getNode(${JSON.stringify(img)}); return { x: n.x, y: n.y + 600 };`);
    for (let i = 0; i < 5; i++) {
      await display.exec('convert', ['-size', `${300 + i}x200`, `xc:#${['3a6', '36a', 'a63', '6a3', '999'][i]}`, `PNG:${path.join(root, 'images', `row${i}.png`)}`]);
      await page(`App.graphStore.addNode({ id: ${9000 + i}, text: 'row${i}', x: ${base.x + i * 150}, y: ${base.y}, imagePath: 'images/row${i}.png' })`);
    }
    rmSync(path.join(root, 'images', 'row4.png'));
    await page('App.uiEvents.emit("image:show", { id: 9000 })');
    await until(`const v = ${viewer(9000)}; return Boolean(v && v._hasImage && v._img.naturalWidth === 300)`, 'the small image');
    const stage = await centre(`${viewer(9000)}._stage`);
    await point(stage);
    for (const button of [4, 4, 4, 5, 5, 5, 5]) await xdo('click', button);
    await sleep(200);
    const zoom = await page(`const v = ${viewer(9000)}; return [v.scale, v.baseScale, v._img.style.transform, v._img.getBoundingClientRect().width]`);
    assert.deepEqual(zoom.slice(0, 2), [1, 1], 'neither enlarged nor shrunk');
    assert.match(zoom[2], /scale\(1\)/);
    assert.equal(zoom[3], 300, 'drawn 1:1');
    await xdo('click', 1);
    await key('Right', 'Right', 'Right');
    await until(`const v = ${viewer(9003)}; return Boolean(v && v._hasImage && v._img.naturalWidth === 303)`, 'the third image to the right');
    assert.deepEqual(await page('return [...App.ui._imageViewers.keys()]'), [9003], 'one viewer, moved on');
    assert.equal(await page('return document.querySelectorAll(".iv-window").length'), 1);
    await page('App.uiEvents.emit("image:show", { id: 9004 })');
    await until(`const v = ${viewer(9004)}; return Boolean(v && v._missing.style.display === 'flex')`, 'the missing notice');
    assert.equal(await page(`return ${viewer(9004)}._missing.textContent`), '图片丢失或被重命名');
    await key('Escape');
    await until('return [...App.ui._imageViewers.keys()].join() === "9003"', 'only the topmost closed');
    await key('Escape');
    await until('return App.ui._imageViewers.size === 0', 'the other closed too');
  });

  await t.test('tooltips: 350 ms on the settings button, above an element near the bottom edge', async () => {
    await point({ x: 700, y: 700 });
    await page(`window.__tip = null; const target = document.getElementById('settingsToggle');
      target.addEventListener('mouseover', () => { window.__tipOver = performance.now(); }, { once: true });
      const poll = () => { const l = document.getElementById('zqTipLayer');
        if (l && l.style.display === 'block' && l.textContent === '系统设置') window.__tip = performance.now() - window.__tipOver;
        else requestAnimationFrame(poll); };
      requestAnimationFrame(poll);`);
    await point(await centre('document.getElementById("settingsToggle")'));
    const delay = await until('return window.__tip', 'the tooltip shown');
    assert.ok(delay >= 340 && delay < 2000, `shown after ${Math.round(delay)} ms`);
    const layer = await page('const b = document.getElementById("zqTipLayer").getBoundingClientRect(); const s = document.getElementById("settingsToggle").getBoundingClientRect(); return { top: b.top, below: s.bottom }');
    assert.ok(layer.top >= layer.below, 'under the button');
    await shot('tooltip.png');

    // a note window down at the bottom edge: its lower resize handle's hint goes above it
    const id = await idOf('链接');
    await openByB(id);
    await page(`const p = ${win(id)}.panelEl; p.style.top = (innerHeight - p.getBoundingClientRect().height) + 'px';`);
    const handle = `${win(id)}.panelEl.querySelector('.note-resize-handle-s')`;
    await point(await centre(handle));
    await until('const l = document.getElementById("zqTipLayer"); return l.style.display === "block" && l.textContent === "调整窗口大小"', 'the handle\'s hint');
    assert.ok(await page(`return document.getElementById('zqTipLayer').getBoundingClientRect().bottom <= ${handle}.getBoundingClientRect().top`), 'above the handle');
    await click(await inWin(id, '#noteCloseBtn'));
  });

  await t.test('text typed less than 600 ms before quitting from the tray is there after a restart', async () => {
    const id = await idOf('自动保存');
    const before = await noteOf(id);
    await openByB(id);
    await xdo('type', '--delay', '30', 'qq');
    // the keys reached the editor, and its 600 ms commit has not run yet
    await waitFor(() => page(`const w = ${win(id)}; return w._currentText().startsWith('qq') && w.isDirty() &&
      !App.graphStore.getNode(${JSON.stringify(id)}).note.startsWith('q')`), { what: 'the typed text pending', interval: 20, timeout: 500 });
    await app.tray('quit');
    const { code } = await app.exit;
    assert.equal(code, 0);
    app = await startApp({ display, home });
    await app.waitForReady();
    assert.equal(await noteOf(id), `qq${before}`);
  });
});

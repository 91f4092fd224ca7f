// Quick capture, dropped files and node links in the real program with real input: the quick-capture window
// (Alt+M over another program and over main, size, state, focus, typing, submit), a screenshot attached to it,
// files dragged onto the canvas from another window, and links opened in the system's handler (a recorder
// registered as the default in the test's XDG folders).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  spawn, startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, sleep, repoRoot, artifactPath,
  helperProcess, answerDialog, installUrlRecorder,
} from './harness.mjs';


// A PNG of w × h pixels, one colour, written with ImageMagick.
async function writePng(display, file, w, h, colour) {
  await display.exec('convert', ['-size', `${w}x${h}`, `xc:${colour}`, file]);
}

async function xprop(display, id, prop) {
  return display.exec('xprop', ['-id', id, prop]);
}

async function activeWindow(display) {
  const out = await display.exec('xprop', ['-root', '_NET_ACTIVE_WINDOW']);
  const m = /0x[0-9a-f]+/i.exec(out);
  return m ? Number.parseInt(m[0], 16) : 0;
}

const mainDoc = (app) => JSON.parse(readFileSync(path.join(app.home.dataDir, 'main.json'), 'utf8'));

test('quick capture, drops and links', async (t) => {
  const display = await startDisplay();
  const home = makeHome();
  const opened = installUrlRecorder(home);
  const app = await startApp({ display, home });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });
  await app.waitForReady();
  const [mainId] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const page = (js) => app.eval('main', js);
  const files = path.join(home.root, 'files');
  mkdirSync(files);

  await t.test('Alt+M over another program: above, out of the task list, focused; a name and Enter capture into slot 1', async () => {
    const pattern = await helperProcess(display, 'e2e_pattern_window', [100, 100, 200, 150]);
    t.after(() => pattern.stop());
    const patternId = (await pattern.next()).split(' ')[1];
    await display.exec('xdotool', ['windowfocus', '--sync', patternId]);
    await waitFor(async () => Number((await display.exec('xdotool', ['getwindowfocus'])).trim()) === Number(patternId),
      { what: 'the pattern window focused' });
    await display.exec('xdotool', ['key', 'alt+m']);
    const [qc] = await waitFor(() => visibleWindows(display, '快捷记录').then((w) => w.length && w), { what: 'quick capture shown' });
    const g = await windowGeometry(display, qc);
    assert.deepEqual([g.WIDTH, g.HEIGHT], [420, 380]);
    const state = await xprop(display, qc, '_NET_WM_STATE');
    assert.match(state, /_NET_WM_STATE_ABOVE/);
    assert.match(state, /_NET_WM_STATE_SKIP_TASKBAR/);
    await waitFor(async () => (await activeWindow(display)) === Number(qc), { what: 'quick capture focused' });
    await waitFor(() => app.eval('quick-capture', 'return document.activeElement && document.activeElement.id'), { what: 'page ready' });
    await display.exec('xdotool', ['mousemove', String(g.X + 20), String(g.Y + 50)]);  // over slot 1: its tip
    await waitFor(() => app.eval('quick-capture', 'return getComputedStyle(document.getElementById("qcSlotTip")).display === "block"'),
      { what: 'slot tip' });
    await display.exec('import', ['-window', qc, artifactPath('quick-capture.png')]);
    await display.exec('xdotool', ['mousemove', String(g.X + 300), String(g.Y + 200)]);
    await display.exec('xdotool', ['type', '--delay', '20', 'abc']);
    await display.exec('xdotool', ['key', 'Return']);
    await waitFor(() => app.eval('quick-capture', 'return document.getElementById("qcHint").textContent === "✓ 已记录"'), { what: 'hint' });
    await waitFor(() => visibleWindows(display, '快捷记录').then((w) => w.length === 0), { what: 'hidden after submit' });
    const doc = await waitFor(() => {
      const d = mainDoc(app);
      return d.nodes.some((n) => n.text === 'abc') && d;
    }, { what: 'capture saved' });
    const placeholder = doc.nodes.find((n) => n.text === '快捷记录');
    const added = doc.nodes.find((n) => n.text === 'abc');
    assert.deepEqual([placeholder.x, placeholder.y], [0, 0]);
    assert.equal(doc.quickCaptureSlots[0], placeholder.id);
    assert.ok(doc.connections.some((c) => c.from === placeholder.id && c.to === added.id));
    assert.equal(await page('return document.getElementById("sidebarQuickCaptureName1").textContent'), '快捷记录');
    // the snapshot crosses in columns; the window's slot holds the very text of the whole snapshot
    const whole = await page(`App.graphStore.updateNodeText(${JSON.stringify(added.id)}, 'a,"b" [c] {d}\\n\\\\ 😀');
      await App._pushQuickCapturePayload(); return JSON.stringify(App._buildQuickCapturePayload())`);
    assert.match(whole, /"name":"a,\\"b\\" \[c\] \{d\}\\n\\\\ 😀"/);
    assert.equal(await app.eval('quick-capture', "return await window.__VORELIN__.core.invoke('zq_get_quick_capture_payload')"), whole);

    await display.exec('xdotool', ['windowactivate', '--sync', String(mainId)]);
    await display.exec('xdotool', ['mousemove', '900', '500', 'click', '1']);
    await display.exec('xdotool', ['key', 'ctrl+z']);
    await waitFor(() => page('return App.graphStore.nodes.every((n) => n.text !== "abc" && n.text !== "快捷记录")'), { what: 'one undo' });

    // Alt+M with main focused: the window opens once, and main's page never sees the key
    await page(`window.__keys = []; document.addEventListener('keydown', (e) => window.__keys.push(e.key), true); return true`);
    await app.eval('quick-capture', `window.__focusEvents = 0;
      await window.__VORELIN__.event.listen('quickCapture:focus', () => { window.__focusEvents++; }); return true`);
    await waitFor(async () => (await activeWindow(display)) === Number(mainId), { what: 'main active' });
    await display.exec('xdotool', ['key', 'alt+m']);
    await waitFor(async () => (await activeWindow(display)) === Number(qc), { what: 'quick capture focused from main' });
    await waitFor(() => app.eval('quick-capture', 'return window.__focusEvents === 1 && document.activeElement.id === "qcName"'), { what: 'the page focused' });
    await display.exec('xdotool', ['key', 'q']);  // lands in the quick-capture window; also gives a late second open time to show
    await waitFor(() => app.eval('quick-capture', 'return document.getElementById("qcName").value === "q"'), { what: 'q typed' });
    assert.deepEqual(await visibleWindows(display, '快捷记录'), [qc]);
    assert.equal(await app.eval('quick-capture', 'return window.__focusEvents'), 1, 'opened once');
    const keys = await page('return window.__keys');
    assert.ok(!keys.some((k) => k.toLowerCase() === 'm' || k === 'µ'), `main saw the hotkey's key: ${JSON.stringify(keys)}`);
    // hidden by Escape: the first key after the next show (Enter below) must still reach the page
    await display.exec('xdotool', ['key', 'ctrl+a', 'BackSpace', 'Escape']);
    await waitFor(() => visibleWindows(display, '快捷记录').then((w) => w.length === 0), { what: 'hidden by Escape' });
  });

  await t.test('a screenshot attached: 480 high with 记到画布; submitting adds the image node to the target', async () => {
    const png = path.join(files, 'shot.png');
    await writePng(display, png, 300, 200, '#3366cc');
    await page('App.setQuickCaptureSlot(0, App.graphStore.nodes[0].id)');
    const refused = await app.invoke('main', 'zq_open_quick_capture_with_image', { path: 'shot.png' });
    assert.equal(refused.ok, false);
    const r = await app.invoke('main', 'zq_open_quick_capture_with_image', { path: png });
    assert.equal(r.ok, true, JSON.stringify(r));
    const [qc] = await waitFor(() => visibleWindows(display, '快捷记录').then((w) => w.length && w), { what: 'shown again' });
    await waitFor(async () => (await windowGeometry(display, qc)).HEIGHT === 480, { what: '480 high' });
    await waitFor(() => app.eval('quick-capture', 'return document.getElementById("qcSave").textContent === "记到画布" && Boolean(document.getElementById("qcShotImg").src)'),
      { what: 'image attached' });
    await waitFor(() => app.eval('quick-capture', 'const i = document.getElementById("qcShotImg"); return i.complete && i.naturalWidth > 0 && i.getBoundingClientRect().height > 0'),
      { what: 'preview shown' });
    await display.exec('import', ['-window', qc, artifactPath('quick-capture-image.png')]);
    await waitFor(async () => (await activeWindow(display)) === Number(qc), { what: 'focused' });
    await display.exec('xdotool', ['key', 'Return']);
    const target = await page('return App.graphStore.getQuickCaptureSlots()[0]');
    const doc = await waitFor(() => {
      const d = mainDoc(app);
      return d.nodes.some((n) => n.text === 'shot') && d;
    }, { what: 'image node saved' });
    const img = doc.nodes.find((n) => n.text === 'shot');
    assert.ok(img && img.imagePath, 'the image node');
    assert.ok(doc.connections.some((c) => c.from === target && c.to === img.id));
    const root = path.join(home.HOME, 'Pictures', 'Vorelin_images');
    assert.deepEqual(readFileSync(path.join(root, img.imageOriginalPath)), readFileSync(png));
    assert.ok(existsSync(path.join(root, img.imagePath)));
    await waitFor(() => visibleWindows(display, '快捷记录').then((w) => w.length === 0), { what: 'hidden after submit' });
    assert.equal(await app.invoke('main', 'zq_get_quick_capture_image').then((x) => x.value), '', 'forgotten once hidden');
  });

  await t.test('a screenshot cancelled, then the OCR text exported: 380 high, the text and no image; the capture saves none', async () => {
    const png = path.join(files, 'cancelled.png');
    await writePng(display, png, 300, 200, '#cc3366');
    assert.equal((await app.invoke('main', 'zq_open_quick_capture_with_image', { path: png })).ok, true);
    const [qc] = await waitFor(() => visibleWindows(display, '快捷记录').then((w) => w.length && w), { what: 'shown with the image' });
    await waitFor(() => app.eval('quick-capture', 'return document.getElementById("qcSave").textContent === "记到画布"'), { what: 'image attached' });
    const g = await windowGeometry(display, qc);
    const [cx, cy] = await app.eval('quick-capture', 'const r = document.getElementById("qcCancel").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];');
    await display.exec('xdotool', ['mousemove', String(g.X + Math.round(cx)), String(g.Y + Math.round(cy)), 'click', '1']);
    await waitFor(() => visibleWindows(display, '快捷记录').then((w) => w.length === 0), { what: 'hidden by 取消' });

    // the OCR result's 导出 hands its text over the same way
    await page(`App.exportToQuickCapture('OCR 识别的文字'); return true;`);
    await waitFor(() => visibleWindows(display, '快捷记录').then((w) => w.length === 1), { what: 'shown with the text' });
    await waitFor(() => app.eval('quick-capture', 'return document.getElementById("qcNote").value === "OCR 识别的文字"'), { what: 'the text in the note box' });
    assert.deepEqual(await app.eval('quick-capture', `return [document.getElementById('qcShotWrap').style.display, document.getElementById('qcSave').textContent,
      document.getElementById('qcShotName').textContent]`), ['none', '保存', '']);
    await waitFor(async () => (await windowGeometry(display, qc)).HEIGHT === 380, { what: '380 high' });
    await waitFor(async () => (await activeWindow(display)) === Number(qc), { what: 'focused' });
    await app.eval('quick-capture', 'document.getElementById("qcName").focus(); return true;');
    await display.exec('xdotool', ['type', '--delay', '20', 'ocr']);
    await display.exec('xdotool', ['key', 'Return']);
    const doc = await waitFor(() => {
      const d = mainDoc(app);
      return d.nodes.some((n) => n.text === 'ocr') && d;
    }, { what: 'the capture saved' });
    const node = doc.nodes.find((n) => n.text === 'ocr');
    assert.deepEqual([node.note, node.imagePath ?? null], ['OCR 识别的文字', null]);
    await waitFor(() => visibleWindows(display, '快捷记录').then((w) => w.length === 0), { what: 'hidden after submit' });
  });

  // Drags the files from a helper window to a screen point, as a file manager would.
  // [cx, cy] is a point in the main window's client area; the window's place is read just before the drag.
  async function dragTo(paths, [cx, cy], during) {
    const gm = await windowGeometry(display, mainId);
    const [x, y] = [gm.X + cx, gm.Y + cy];
    const logged = await page('return (window.__dropLog || []).length');
    const source = spawn(path.join(repoRoot, 'build', 'e2e', 'e2e_drag_source'), ['10', '10', ...paths], { env: display.env, stdio: 'ignore' });
    try {
      await waitFor(() => visibleWindows(display, 'drag-source').then((w) => w.length > 0), { what: 'drag source' });
      await display.exec('xdotool', ['mousemove', '80', '80', 'mousedown', '1']);
      for (let i = 1; i <= 12; i++) {
        await display.exec('xdotool', ['mousemove', String(Math.round(80 + ((x - 80) * i) / 12)), String(Math.round(80 + ((y - 80) * i) / 12))]);
        await sleep(40);
      }
      // as a person does, hover until the window has the drag's data before letting go
      await waitFor(() => page(`return (window.__dropLog || []).slice(${logged}).includes('hover')`), { what: 'hovering', timeout: 5000 })
        .catch(() => {});
      if (during) {
        await during();
        // a fresh motion after the pause, so the drop goes to where the pointer is now
        await display.exec('xdotool', ['mousemove', String(x + 2), String(y + 2)]);
        await sleep(200);
        await display.exec('xdotool', ['mousemove', String(x), String(y)]);
        await sleep(200);
      }
    } finally {
      await display.exec('xdotool', ['mouseup', '1']);
      await sleep(300);
      source.kill();
    }
  }

  // One drop: the drag is repeated (at most three times) when the window heard of no drop at all (a drag
  // released before the window had its data); what the program does with a drop is what is tested.
  async function dropOn(paths, point) {
    for (let attempt = 0; attempt < 3; attempt++) {
      const seen = await page('return window.__dropLog.filter((e) => e.startsWith("drop")).length');
      await dragTo(paths, point);
      const heard = await waitFor(() => page(`return window.__dropLog.filter((e) => e.startsWith("drop")).length > ${seen}`),
        { what: 'the drop', timeout: 3000 }).then(() => true, () => false);
      if (heard) return;
    }
    throw new Error(`no drop reached the window in three drags: ${JSON.stringify(await page('return window.__dropLog'))}`);
  }

  await t.test('files dragged onto the canvas: two text nodes 40 apart, the image with its original; the hint while dragging', async () => {
    await display.exec('xdotool', ['windowactivate', '--sync', String(mainId)]);
    writeFileSync(path.join(files, 'a.txt'), 'alpha');
    writeFileSync(path.join(files, 'b.md'), '# beta');
    await writePng(display, path.join(files, 'c.png'), 640, 320, '#cc3333');
    writeFileSync(path.join(files, 'big.txt'), 'x'.repeat(3 * 1024 * 1024));
    writeFileSync(path.join(files, 'utf16.txt'), Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('你好', 'utf16le')]));
    const g = await windowGeometry(display, mainId);
    const n0 = await page('return App.graphStore.nodes.length');
    await page(`window.__dropLog = []; const ev = window.__VORELIN__.event;
      await ev.listen('host:file-drop', (e) => window.__dropLog.push('drop ' + e.payload.paths.length));
      await ev.listen('host:file-drop-cancelled', () => window.__dropLog.push('cancel'));
      await ev.listen('host:file-drop-hover', () => { if (window.__dropLog[window.__dropLog.length - 1] !== 'hover') window.__dropLog.push('hover'); });`);
    const drop = [800, 450];
    const hintShown = () => waitFor(() => page('const h = document.getElementById("dropHint"); return Boolean(h && h.classList.contains("visible"))'),
      { what: 'drop hint' });
    await page(`window.__hintSeen = false; const show = App.ui.showDropHint.bind(App.ui);
      App.ui.showDropHint = () => { show(); window.__hintSeen = document.getElementById('dropHint').classList.contains('visible'); };`);
    await dropOn(['a.txt', 'b.md', 'c.png'].map((f) => path.join(files, f)), drop);
    assert.equal(await page('return window.__hintSeen'), true, 'the hint showed during the drag');
    const made = await waitFor(async () => {
      const list = await page(`return App.graphStore.nodes.slice(${n0}).map((n) => ({ text: n.text, x: n.x, y: n.y, note: n.note, imagePath: n.imagePath, imageOriginalPath: n.imageOriginalPath }))`);
      return list.length === 3 && list;
    }, { what: 'three nodes', timeout: 8000 });
    const [a, b] = made.filter((n) => !n.imagePath);
    assert.deepEqual([a.text, a.note, b.text, b.note], ['a.txt', 'alpha', 'b.md', '# beta']);
    assert.deepEqual([b.x - a.x, b.y - a.y].map((d) => Math.round(d * 1e6) / 1e6), [40, 40]);
    const img = made.find((n) => n.imagePath);
    const root = path.join(home.HOME, 'Pictures', 'Vorelin_images');
    assert.deepEqual(readFileSync(path.join(root, img.imageOriginalPath)), readFileSync(path.join(files, 'c.png')));
    assert.match(img.imagePath, /\.webp$/);
    assert.equal(await display.exec('identify', ['-format', '%m %w %h', path.join(root, img.imagePath)]), 'WEBP 640 320');
    assert.equal(await page('return document.getElementById("dropHint").classList.contains("visible")'), false);

    await dropOn([path.join(files, 'big.txt')], drop);
    const big = await waitFor(() => page('const n = App.graphStore.nodes.find((x) => x.text === "big.txt"); return n && n.link'), { what: 'linked node' });
    assert.deepEqual(big, { type: 'file', value: path.join(files, 'big.txt') });

    const before = await page('return App.graphStore.nodes.length');
    await page('window.__notes = []; if (!App.__notifySpy) { const n = App._notify.bind(App); App.__notifySpy = true; App._notify = (t, o) => { window.__notes.push(t); n(t, o); }; }');
    await dropOn([path.join(files, 'utf16.txt')], drop);
    await waitFor(() => page('return window.__notes.includes("「utf16.txt」编码不是 UTF-8，无法读取")'), { what: 'not UTF-8 message' });
    const sidebar = await page('const r = document.getElementById("sidebar").getBoundingClientRect(); return [r.left + r.width / 2, r.top + 200]');
    await dropOn([path.join(files, 'a.txt')], [Math.round(sidebar[0]), Math.round(sidebar[1])]);
    await sleep(300);
    assert.equal(await page('return App.graphStore.nodes.length'), before, 'nothing from the UTF-16 file or the sidebar drop');

    // The screenshot of the hint: taking it grabs the display, which ends the drag, so this drag drops nothing.
    await dragTo([path.join(files, 'a.txt')], drop, async () => {
      if (!(await hintShown().then(() => true, () => false))) return;
      await page('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); await new Promise((r) => setTimeout(r, 400));');
      await display.exec('import', ['-window', 'root', '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, artifactPath('drop-hint.png')]);
    });
  });

  await t.test('links reach the system handler on Ctrl+click; programs and desktop entries are refused', async () => {
    const script = path.join(files, 'tool');
    writeFileSync(script, '#!/bin/sh\ntouch /tmp/never\n');
    chmodSync(script, 0o755);
    copyFileSync(path.join(home.XDG_DATA_HOME, 'applications', 'recorder.desktop'), path.join(files, 'launch.desktop'));
    const note = path.join(files, 'a.txt');
    writeFileSync(note, 'alpha');
    const ids = await page(`
      const s = App.graphStore;
      const mk = (text, x) => App.createNodeAt({ x, y: 300 }, { text }, false).id;
      const ids = [mk('web', -300), mk('file', -100), mk('tool', 100), mk('desk', 300)];
      App.setNodeLink(ids[2], { type: 'file', value: ${JSON.stringify(script)} });
      App.setNodeLink(ids[3], { type: 'file', value: ${JSON.stringify(path.join(files, 'launch.desktop'))} });
      App.updateView({ offsetX: 900, offsetY: 300, scale: 1 });
      window.__notes = [];
      if (!App.__notifySpy) {
        const notify = App._notify.bind(App);
        App.__notifySpy = true;
        App._notify = (t, o) => { window.__notes.push(t); notify(t, o); };
      }
      return ids;`);
    const g = await windowGeometry(display, mainId);
    const ctrlClick = async (id) => {
      const p = await page(`return App.getNodeScreenPosition(${JSON.stringify(id)})`);
      const gm = await windowGeometry(display, mainId);
      await display.exec('xdotool', ['mousemove', String(gm.X + Math.round(p.x)), String(gm.Y + Math.round(p.y)),
        'keydown', 'ctrl', 'click', '1', 'keyup', 'ctrl']);
    };
    const xdo = (...args) => display.exec('xdotool', args.map(String));
    const centre = async (sel) => {
      const c = await page(`const r = document.querySelector(${JSON.stringify(sel)}).getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];`);
      const gm = await windowGeometry(display, mainId);
      return [gm.X + Math.round(c[0]), gm.Y + Math.round(c[1])];
    };
    const shown = async (sel) => {
      await waitFor(() => page(`const e = document.querySelector(${JSON.stringify(sel)}); return Boolean(e) && getComputedStyle(e).display !== 'none'`),
        { what: sel });
      await page('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))');
    };
    const optionsOf = async (id) => {
      const p = await page(`return App.getNodeScreenPosition(${JSON.stringify(id)})`);
      const gm = await windowGeometry(display, mainId);
      await xdo('mousemove', gm.X + Math.round(p.x), gm.Y + Math.round(p.y));
      await waitFor(() => page(`return App.viewState.hoveredNodeId === ${JSON.stringify(id)}`), { what: 'hovering' });
      await xdo('key', 'f');
      await shown('#nodeOptions');
    };
    // 链接 → 网页 in the option box, typed
    await optionsOf(ids[0]);
    await xdo('mousemove', ...(await centre('#nodeLinkRow')), 'click', 1);
    await shown('#nodeLinkSubmenu');
    await xdo('mousemove', ...(await centre('#nodeLinkSubmenu [data-link="web"]')), 'click', 1);
    await shown('#nodeLinkInputRow');
    await xdo('type', '--delay', 10, 'https://example.org/page');
    await xdo('key', 'Return');
    await waitFor(() => page(`const l = App.graphStore.getNode(${JSON.stringify(ids[0])}).link; return Boolean(l) && l.value === 'https://example.org/page'`),
      { what: 'the web link set' });
    await xdo('key', 'Escape');
    // 链接 → 文件, the path chosen in the file dialog
    await optionsOf(ids[1]);
    await xdo('mousemove', ...(await centre('#nodeLinkRow')), 'click', 1);
    await shown('#nodeLinkSubmenu');
    await xdo('mousemove', ...(await centre('#nodeLinkSubmenu [data-link="file"]')), 'click', 1);
    await answerDialog(display, { text: note, location: true });
    await waitFor(() => page(`const l = App.graphStore.getNode(${JSON.stringify(ids[1])}).link; return Boolean(l) && l.type === 'file' && l.value === ${JSON.stringify(note)}`),
      { what: 'the file link set' });
    await xdo('key', 'Escape');
    // 快捷记录 → 2 号槽位 binds the node; its sidebar row shows it
    await optionsOf(ids[1]);
    await xdo('mousemove', ...(await centre('#nodeQuickCaptureRow')), 'click', 1);
    await shown('#nodeQuickCaptureSubmenu');
    await xdo('mousemove', ...(await centre('#nodeQuickCaptureSubmenu [data-slot="1"]')), 'click', 1);
    await waitFor(() => page(`return App.graphStore.getQuickCaptureSlots()[1] === ${JSON.stringify(ids[1])}`), { what: 'slot 2 bound' });
    await waitFor(() => page('return document.getElementById("sidebarQuickCaptureName2").textContent === "file"'), { what: 'the sidebar row' });
    await xdo('key', 'Escape');
    await xdo('mousemove', 900, 750);

    await ctrlClick(ids[0]);
    await ctrlClick(ids[1]);
    await waitFor(() => opened().length >= 2, { what: 'the recorder called twice' });
    assert.deepEqual(opened().sort(), [note, 'https://example.org/page'].sort());
    await ctrlClick(ids[2]);
    await ctrlClick(ids[3]);
    const refused = '出于安全考虑，不允许直接打开该类型的文件';
    await waitFor(() => page(`return window.__notes.filter((t) => t === ${JSON.stringify(refused)}).length === 2`), { what: 'two refusals' });
    await sleep(300);
    assert.equal(opened().length, 2, 'the recorder was not called again');
  });

  await t.test('维护: the images recompressed; a corrupted save blocks the clean-up, an image only a blueprint uses stays', async () => {
    const images = path.join(home.HOME, 'Pictures', 'Vorelin_images', 'images');
    const stray = path.join(images, 'stray.webp');
    const blueprintOnly = path.join(images, 'blueprint-only.webp');
    writeFileSync(stray, 'stray');
    writeFileSync(blueprintOnly, 'blueprint');
    const bpDir = (await app.invoke('main', 'zq_blueprint_dir')).value;
    writeFileSync(path.join(bpDir, 'bp_kept.draft.json'), JSON.stringify({ nodes: [{ imagePath: 'images/blueprint-only.webp' }] }));
    const broken = path.join(home.dataDir, 'saves', 'broken.json');
    writeFileSync(broken, '{"nodes": [');
    const used = await page(`return App.graphStore.nodes.flatMap((n) => [n.imagePath, n.imageOriginalPath]).filter(Boolean)`);
    assert.ok(used.length >= 4, JSON.stringify(used));

    // a click on what the page shows (scrolled into view), once no dialog is still sliding in
    const clickOn = async (sel) => {
      const c = await waitFor(() => page(`const el = document.querySelector(${JSON.stringify(sel)});
        if (!el || el.disabled || document.getAnimations().some((a) => a.playState === 'running')) return false;
        el.scrollIntoView({ block: 'center' });
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.top >= 0 && r.bottom <= innerHeight && [r.left + r.width / 2, r.top + r.height / 2];`), { what: sel });
      const gm = await windowGeometry(display, mainId);
      await display.exec('xdotool', ['mousemove', String(gm.X + Math.round(c[0])), String(gm.Y + Math.round(c[1])), 'click', '1']);
    };
    const row = (key) => `#settingsContent .settings-row[data-key="${key}"]`;
    const status = (key) => page(`return document.querySelector('${row(key)} .settings-hint[class*="status"]').textContent`);

    await display.exec('xdotool', ['windowactivate', '--sync', String(mainId)]);
    await page("App.ui.openSettingsPanel('saves'); return true");
    await clickOn(`${row('imageCleanup')} button`);
    assert.equal(await waitFor(() => status('imageCleanup'), { what: 'the clean-up answered' }), '有 1 个存档读不出来，已停止清理以免误删图片');
    assert.ok(existsSync(stray), 'nothing deleted while a save is unreadable');

    rmSync(broken);
    await clickOn(`${row('imageCleanup')} button`);
    await waitFor(() => page("const b = document.getElementById('uiConfirmBody'); return Boolean(b) && b.offsetParent !== null && b.textContent"),
      { what: 'the confirmation' });
    assert.deepEqual(await page('return App._unusedImages'), ['stray.webp'], 'only the stray file is offered');
    await clickOn('#uiConfirmOk');
    await waitFor(async () => (await status('imageCleanup')).startsWith('已清理'), { what: 'cleaned' });
    assert.equal(await status('imageCleanup'), '已清理 1 个未使用图片');
    assert.equal(existsSync(stray), false);
    assert.ok(existsSync(blueprintOnly), 'the blueprint\'s image is kept');
    for (const rel of used) assert.ok(existsSync(path.join(images, '..', rel)), rel);

    // 视图 → 画布: recompressing every image node of this save
    const count = await page('return App.countImageNodes()');
    await page("App.ui.openSettingsPanel('view'); return true");
    await waitFor(async () => (await page(`return document.querySelector('${row('imageRecompress')} button').textContent`)) === `重新压缩（${count} 张）`,
      { what: 'the recompress button' });
    const thumbs = await page('return App.graphStore.nodes.map((n) => n.imagePath).filter(Boolean)');
    const before = thumbs.map((rel) => statSync(path.join(images, '..', rel)).mtimeMs);
    await clickOn(`${row('imageRecompress')} button`);
    await waitFor(() => page("const b = document.getElementById('uiConfirmBody'); return Boolean(b) && b.offsetParent !== null"), { what: 'the confirmation' });
    await clickOn('#uiConfirmOk');
    // a copy of another format than the one it is stored as (the welcome save's PNG) is left as it is
    const done = await waitFor(async () => /^(完成|压缩失败|读不到|本档)/.test(await status('imageRecompress')) && status('imageRecompress'),
      { what: 'recompressed', timeout: 20000 });
    const webp = thumbs.filter((rel) => rel.endsWith('.webp'));
    assert.ok(webp.length >= 2 && webp.length < count, JSON.stringify(thumbs));
    assert.match(done, new RegExp(`^完成 ${webp.length} 张 · 约 `));
    thumbs.forEach((rel, i) => assert.equal(statSync(path.join(images, '..', rel)).mtimeMs > before[i], rel.endsWith('.webp'), `${rel} rewritten`));
    await display.exec('xdotool', ['key', 'Escape']);
    await waitFor(() => page('return !App.ui._isSettingsOpen()'), { what: 'the panel closed' });
  });

});

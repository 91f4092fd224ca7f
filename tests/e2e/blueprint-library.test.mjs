// The blueprint library in the real program, driven with the mouse and keyboard: the title-bar button opens the
// library, typing filters it, cards are renamed inline and deleted after two questions; a right-button box selection
// and Ctrl+Shift+E save a blueprint through the dialog; a card opens the detail window with its read-only canvas
// (fitted, zoomed, panned, hovered); "编辑" edits the blueprint on the main canvas, where drafts, Ctrl+S and Esc
// work on the blueprint while the save's files stay byte for byte as they were, also across a SIGKILL. A package of
// a few hundred bytes nesting 100,000 arrays is refused through "导入蓝图包" and its file dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { startDisplay, startApp, makeHome, settledWindow, waitFor, sleep, artifactPath, pagePointer, pixelAt,
  answerDialog } from './harness.mjs';

const SAVE_NODES = [
  { id: 101, text: '甲', x: -150, y: -100, radius: 40, color: '#E53935' },
  { id: 102, text: '乙', x: 150, y: -100, radius: 40, color: '#43A047' },
  { id: 103, text: '丙', x: 400, y: 200, radius: 40, color: '#1E88E5' },
];
// the blueprints put into the library: hex ids, coordinates far from the save's
const ALPHA = {
  nodes: [
    { hexId: '0001', x: 1000, y: 1000, radius: 40, color: '#E53935', text: '红', note: '红色节点的笔记' },
    { hexId: '0002', x: 1300, y: 1000, radius: 40, color: '#43A047', text: '绿' },
    { hexId: '0003', x: 1150, y: 1200, radius: 40, color: '#1E88E5', text: '蓝' },
  ],
  connections: [{ from: '0001', to: '0002' }, { from: '0002', to: '0003' }],
};
const BETA = { nodes: [{ hexId: '0001', x: 0, y: 0, radius: 40, color: '#FFB300', text: '黄' }, { hexId: '0002', x: 200, y: 0, radius: 40, color: '#8E24AA', text: '紫' }],
  connections: [] };

function placeDocument(home) {
  mkdirSync(home.dataDir, { recursive: true });
  writeFileSync(path.join(home.dataDir, 'main.json'), JSON.stringify({
    version: 3, nodes: SAVE_NODES, connections: [{ id: 201, from: 101, to: 102, separator: false }],
    quickCaptureSlots: [null, null, null, null], scale: 1, offsetX: 640, offsetY: 382, fontSize: 14,
  }));
}

test('the blueprint library, save dialog, detail window and edit mode in the real program', async (t) => {
  const display = await startDisplay();
  const home = makeHome();
  placeDocument(home);
  let app = await startApp({ display, home });
  t.after(async () => {
    await app.stop();
    await display.stop();
    home.remove();
  });
  await app.waitForReady();
  const library = path.join(home.dataDir, 'blueprints');
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const page = (js) => app.eval('main', js);
  const call = (js) => page(`return ${js}`);
  const until = (js, what, timeout = 8000) => waitFor(() => page(js), { what, timeout });
  let g;
  let moveTo;
  const attach = async () => {
    const main = await settledWindow(display);
    const winId = main.winId;
    g = main.g;
    moveTo = await pagePointer(display, app, g);
    await xdo('windowactivate', '--sync', winId);
  };
  await attach();
  const point = (p) => waitFor(() => moveTo(p.x, p.y).then(() => true, () => false),
    { what: `the page sees the pointer at (${p.x}, ${p.y})`, timeout: 20000 });
  // the centre of an element (first match of a selector), in page coordinates
  const centre = (sel) => page(`const el = document.querySelector(${JSON.stringify(sel)});
    if (!el) return null; const r = el.getBoundingClientRect();
    return r.width > 0 ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : null;`);
  const click = async (sel, button = 1) => {
    const p = await waitFor(() => centre(sel), { what: `${sel} shown` });
    await point(p);
    await xdo('click', button);
  };
  const shown = (sel) => `const el = document.querySelector(${JSON.stringify(sel)}); return Boolean(el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden');`;
  const text = (sel) => call(`(document.querySelector(${JSON.stringify(sel)}) || {}).textContent`);
  const cardNames = () => call("[...document.querySelectorAll('#blueprintGrid .bp-card-name')].map((e) => e.textContent)");
  const screenshot = async (name) => {
    await page('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;');
    const file = artifactPath(name);
    await display.screenshot(file);
    await display.exec('convert', [file, '-crop', `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`, '+repage', file]);
    t.diagnostic(`screenshot: ${file}`);
  };
  const client = (x, y) => page(`const r = App.renderer.canvas.getBoundingClientRect(), v = App.getView();
    return { x: r.left + ${x} * v.scale + v.offsetX, y: r.top + ${y} * v.scale + v.offsetY };`);
  const saveFiles = async () => {
    const name = await call('App.getActiveSaveName()');
    const read = (rel) => (existsSync(path.join(home.dataDir, rel)) ? readFileSync(path.join(home.dataDir, rel)) : null);
    return { main: read('main.json'), save: read(`saves/${name}.json`), wal: read('wal.jsonl') };
  };
  const ids = {};
  // a node made with Ctrl + right click opens its name box: Enter closes it with the default name
  const closeNameBox = async () => {
    await until("return document.getElementById('nodeEditor').style.display === 'block' && document.activeElement === document.getElementById('nodeInput')",
      'the name box with the focus');
    await xdo('key', 'Return');
    await until("return document.getElementById('nodeEditor').style.display === 'none'", 'the name box closed');
  };

  await t.test('library: the button opens it, the empty hint, cards with counts and picture, filtering per key, inline rename, delete asked twice', async () => {
    await click('#blueprintToggle');
    await until(shown('#blueprintPanel'), 'the library open');
    await until("return document.querySelector('#blueprintGrid').textContent.startsWith('还没有蓝图')", 'the empty hint');
    for (const [key, name, graph, tags] of [['beta', 'Beta', BETA, []], ['alpha', 'Alpha 蓝图', ALPHA, ['alpha']]]) {
      ids[key] = await page(`const g = ${JSON.stringify(graph)};
        const e = await App.blueprintStore.create({ name: ${JSON.stringify(name)}, tags: ${JSON.stringify(tags)} }, g);
        App._startBlueprintThumb(e.id, g); await App._blueprintThumbJob; App._emitBlueprints('created', e.id); return e.id;`);
    }
    await waitFor(async () => (await cardNames()).join() === 'Alpha 蓝图,Beta', { what: 'two cards, newest first' });
    assert.deepEqual(await call("[...document.querySelectorAll('.bp-card-meta')].map((e) => e.textContent)"), ['3 节点 · 2 连线', '2 节点 · 0 连线']);
    await until("const imgs = [...document.querySelectorAll('#blueprintGrid .bp-thumb-img')]; return imgs.length === 2 && imgs.every((i) => i.complete && i.naturalWidth === 800)",
      'both pictures decoded');
    // on screen: the red node of Alpha's picture (at 250, 125 of its 800 × 450) where the card shows it
    const red = await call(`(() => { const r = document.querySelector('.bp-card[data-id="${ids.alpha}"] .bp-thumb-img').getBoundingClientRect();
      return { x: Math.round(r.left + r.width * 250 / 800), y: Math.round(r.top + r.height * 125 / 450) }; })()`);
    const probe = artifactPath('blueprint-library-probe.png');
    await waitFor(async () => {
      await xdo('mousemove', g.X + red.x, g.Y + red.y + 60);
      await display.screenshot(probe);
      const hex = await pixelAt(probe, g.X + red.x, g.Y + red.y);
      return parseInt(hex.slice(1, 3), 16) > 180 && parseInt(hex.slice(3, 5), 16) < 110;
    }, { what: "Alpha's picture on screen", timeout: 10000, interval: 300 });
    await screenshot('blueprint-library.png');

    await click('#blueprintSearch');
    await xdo('type', '--delay', 120, 'al');
    await waitFor(async () => (await cardNames()).join() === 'Alpha 蓝图', { what: '"al" keeps Alpha' });
    await xdo('type', 'zz');
    await until("return document.querySelector('#blueprintGrid').textContent === '没有匹配的蓝图'", 'no match');
    await xdo('key', 'ctrl+a', 'BackSpace');
    await waitFor(async () => (await cardNames()).length === 2, { what: 'both again' });

    // rename with Enter
    const beta = `.bp-card[data-id="${ids.beta}"]`;
    await click(`${beta} [data-action=rename]`);
    await until("return document.activeElement && document.activeElement.classList.contains('bp-rename-input')", 'the rename field');
    await xdo('key', 'ctrl+a');
    await xdo('type', 'Gamma');
    await xdo('key', 'Return');
    const doc = (id) => JSON.parse(readFileSync(path.join(library, `${id}.json`), 'utf8'));
    await waitFor(() => doc(ids.beta).meta.name === 'Gamma', { what: 'renamed on disk' });
    await waitFor(async () => (await cardNames()).includes('Gamma'), { what: 'the card renamed' });
    // rename cancelled with Esc: only the rename ends
    await click(`${beta} [data-action=rename]`);
    await until("return document.activeElement && document.activeElement.classList.contains('bp-rename-input')", 'the rename field');
    await xdo('type', 'XX');
    await xdo('key', 'Escape');
    await until("return !document.querySelector('.bp-rename-input')", 'the field gone');
    assert.equal(await page(shown('#blueprintPanel')), true, 'the library stays open');
    assert.equal(doc(ids.beta).meta.name, 'Gamma');

    // delete: two questions
    await click(`${beta} [data-action=delete]`);
    await until(shown('#uiConfirmModal'), 'the first question');
    assert.equal(await text('#uiConfirmBody'), '确定删除「Gamma」？此操作不可撤销。');
    await click('#uiConfirmOk');
    await until("return document.querySelector('#uiConfirmBody').textContent.startsWith('再次确认')", 'the second question');
    assert.equal(await text('#uiConfirmOk'), '确认删除');
    await click('#uiConfirmOk');
    await waitFor(() => !existsSync(path.join(library, `${ids.beta}.json`)), { what: 'the file gone' });
    assert.equal(existsSync(path.join(library, `${ids.beta}.webp`)), false);
    // the index changes after the files are gone
    const indexIds = () => JSON.parse(readFileSync(path.join(library, 'manifest.json'), 'utf8')).blueprints.map((e) => e.id);
    await waitFor(() => indexIds().join() === ids.alpha, { what: 'the entry gone from the index' });
    await waitFor(async () => (await cardNames()).join() === 'Alpha 蓝图', { what: 'the card gone' });
    await xdo('key', 'Escape');
    await until("return document.getElementById('blueprintPanel').style.display === 'none'", 'the library closed with Esc');
  });

  await t.test('a package nesting 100,000 arrays: "导入蓝图包" shows the refusal, the program stays, the library is unchanged', async () => {
    const pkg = path.join(home.root, 'deep.zqbp');
    execFileSync('python3', ['-c', `import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED)
z.writestr("blueprint.json", '{"graph":{"nodes":[' + "[" * 100000 + "]" * 100000 + ']}}')
z.close()`, pkg]);
    assert.ok(readFileSync(pkg).length < 500, `${readFileSync(pkg).length} bytes`);
    const files = () => readdirSync(library).sort().map((f) => [f, readFileSync(path.join(library, f), 'utf8')]);
    const before = files();
    const notices = await call('App.ui.notices.length');
    await click('#blueprintToggle');
    await until(shown('#blueprintPanel'), 'the library open');
    await click('#blueprintImportBtn');
    await answerDialog(display, { text: pkg, location: true });
    await until(`return App.ui.notices.length > ${notices}`, 'the notice');
    assert.equal(await call('App.ui.notices.at(-1)'), '导入失败：蓝图数据格式损坏：数据嵌套过深（超过 512 层）');
    assert.equal(await text('#uiToast'), '导入失败：蓝图数据格式损坏：数据嵌套过深（超过 512 层）');
    assert.equal(app.proc.exitCode, null);
    assert.deepEqual(files(), before);
    await click('#blueprintClose');
    await until("return document.getElementById('blueprintPanel').style.display === 'none'", 'the library closed');
  });

  await t.test('save dialog: a right-button box and Ctrl+Shift+E, the dated name and the count; Enter saves; the card waits for its picture', async () => {
    const from = await client(-230, -180);
    const to = await client(230, -20);
    await point(from);
    await xdo('mousedown', 3);
    for (let i = 1; i <= 8; i++) {
      await xdo('mousemove', Math.round(g.X + from.x + ((to.x - from.x) * i) / 8), Math.round(g.Y + from.y + ((to.y - from.y) * i) / 8));
      await sleep(30);
    }
    await xdo('mouseup', 3);
    await until("return [...App.viewState.selectedNodeIds].sort().join() === '101,102' && !App.viewState.isSelecting", 'two nodes box-selected');
    await xdo('key', '--clearmodifiers', 'ctrl+shift+e');
    await until(shown('#blueprintSaveModal'), 'the save dialog');
    assert.match(await call("document.getElementById('blueprintSaveName').value"), /^蓝图 \d\d-\d\d \d\d:\d\d$/);
    assert.equal(await text('#blueprintSaveHint'), '将保存选中的 2 个节点（跨选区的连线会被丢弃）');
    assert.equal(await call("document.activeElement.id"), 'blueprintSaveName');
    await screenshot('blueprint-save-dialog.png');
    // the thumbnail's write waits, so that the new card shows its placeholder first
    await app.hold('zq_write_binary', {}, 8000);
    await xdo('key', 'Return');
    await until("return document.getElementById('blueprintSaveModal').style.display === 'none'", 'the dialog closed');
    const entries = () => JSON.parse(readFileSync(path.join(library, 'manifest.json'), 'utf8')).blueprints;
    await waitFor(() => entries().length === 2, { what: 'the new entry' });
    ids.saved = entries().find((e) => e.id !== ids.alpha).id;
    await click('#blueprintToggle');
    const card = `.bp-card[data-id="${ids.saved}"]`;
    await until(`return (document.querySelector('${card} .bp-thumb-ph') || {}).textContent === '生成预览中…'`, 'the placeholder');
    await until(`return Boolean(document.querySelector('${card} .bp-thumb-img'))`, 'then its picture', 15000);
  });

  await t.test('detail: fitted nodes on the read-only canvas, wheel limits, drag, reset, hover; a deleted origin disables "打开该档"; insert closes both', async () => {
    // a blueprint whose origin save no longer exists
    ids.orphan = await page(`const e = await App.blueprintStore.create({ name: '孤儿' }, ${JSON.stringify(BETA)}, { saveName: '已删除的档', at: Date.now() });
      App._emitBlueprints('created', e.id); return e.id;`);
    await waitFor(async () => (await cardNames()).length === 3, { what: 'three cards' });
    await click(`.bp-card[data-id="${ids.orphan}"] .bp-card-meta`);
    await until("return document.getElementById('blueprintDetailTitle').textContent === '孤儿'", 'the orphan detail');
    await until("return document.getElementById('blueprintDetailOrigin').style.display !== 'none'", 'its origin row');
    assert.match(await text('#blueprintDetailOriginText'), /^📁 来自存档『已删除的档』· \d{4}-\d\d-\d\d \d\d:\d\d 导出$/);
    await until("return document.getElementById('blueprintDetailOriginOpen').getAttribute('data-tooltip') === '该存档已不存在'", 'the missing save noticed');
    assert.equal(await call("document.getElementById('blueprintDetailOriginOpen').disabled"), true);
    await click('#blueprintDetailBack');
    await until("return document.getElementById('blueprintDetail').style.display === 'none'", 'back to the library');

    await click(`.bp-card[data-id="${ids.alpha}"] .bp-card-meta`);
    await until('return Boolean(App.ui._bpViewer)', 'the canvas started');
    assert.match(await text('#blueprintDetailStat'), /^3 节点 · 2 连线 · 创建于 \d{4}-\d\d-\d\d \d\d:\d\d$/);
    // the fitted view computed here from the canvas size and the nodes' box (radius 40)
    const size = await call("(() => { const c = document.getElementById('blueprintViewerCanvas'); return { w: c.width, h: c.height }; })()");
    const scale = Math.min(size.w / (1.2 * 380), size.h / (1.2 * 280), 1);
    const fitted = { scale, offsetX: size.w / 2 - 1150 * scale, offsetY: size.h / 2 - 1100 * scale };
    const view = await call('App.ui._bpViewer.view');
    for (const k of ['scale', 'offsetX', 'offsetY']) assert.ok(Math.abs(view[k] - fitted[k]) < 1e-6, `${k}: ${view[k]} vs ${fitted[k]}`);
    const viewerPixel = (x, y) => page(`const c = document.getElementById('blueprintViewerCanvas');
      const d = c.getContext('2d').getImageData(Math.round(${x}), Math.round(${y}), 1, 1).data;
      return '#' + [d[0], d[1], d[2]].map((v) => v.toString(16).padStart(2, '0')).join('');`);
    const near = (hex, want) => {
      const a = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
      const b = [1, 3, 5].map((i) => parseInt(want.slice(i, i + 2), 16));
      return a.every((v, i) => Math.abs(v - b[i]) <= 24);
    };
    for (const n of ALPHA.nodes) {
      const px = n.x * scale + fitted.offsetX;
      const py = (n.y + 22) * scale + fitted.offsetY;
      await waitFor(async () => near(await viewerPixel(px, py), n.color), { what: `${n.text} drawn at its fitted place`, timeout: 5000 });
    }
    await screenshot('blueprint-detail.png');

    const canvasAt = await call(`(() => { const r = document.getElementById('blueprintViewerCanvas').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
    await point(canvasAt);
    await xdo('click', '--repeat', 80, '--delay', 5, 4);
    await until('return App.ui._bpViewer.view.scale === 5', 'zoomed in to 5');
    await xdo('click', '--repeat', 140, '--delay', 5, 5);
    await until('return App.ui._bpViewer.view.scale === 0.1', 'zoomed out to 0.1');
    const before = await call('App.ui._bpViewer.view');
    await xdo('mousedown', 1);
    for (let i = 1; i <= 6; i++) {
      await xdo('mousemove', Math.round(g.X + canvasAt.x + 10 * i), Math.round(g.Y + canvasAt.y + 5 * i));
      await sleep(30);
    }
    await xdo('mouseup', 1);
    await until(`const v = App.ui._bpViewer.view; return Math.abs(v.offsetX - ${before.offsetX + 60}) < 0.5 && Math.abs(v.offsetY - ${before.offsetY + 30}) < 0.5`,
      'a drag pans by its movement');
    await click('#blueprintViewerReset');
    await until(`const v = App.ui._bpViewer.view; return Math.abs(v.scale - ${scale}) < 1e-9 && Math.abs(v.offsetX - ${fitted.offsetX}) < 1e-6`, 'reset fits again');
    // hover the red node: its name and note
    const red = await call(`(() => { const r = document.getElementById('blueprintViewerCanvas').getBoundingClientRect(), v = App.ui._bpViewer.view;
      return { x: r.left + 1000 * v.scale + v.offsetX, y: r.top + 1000 * v.scale + v.offsetY }; })()`);
    await point(red);
    await until("const t = [...document.querySelectorAll('.node-tooltip')].find((e) => e.querySelector('.bp-viewer-tip-name')); return Boolean(t && t.style.display !== 'none' && t.textContent === '红红色节点的笔记')",
      'the tooltip with name and note');

    const stats = await call('App.getStats()');
    await click('#blueprintDetailMerge');
    await until(`return App.getStats().nodes === ${stats.nodes + 3}`, 'three nodes inserted');
    await until("return ['blueprintDetail', 'blueprintPanel'].every((id) => document.getElementById(id).style.display === 'none')", 'both layers closed');
    assert.equal(await call('document.querySelectorAll(".node-tooltip .bp-viewer-tip-name").length'), 0, 'the viewer tooltip went with the canvas');
    await xdo('key', '--clearmodifiers', 'ctrl+z');
    await until(`return App.getStats().nodes === ${stats.nodes}`, 'the insertion undone');
  });

  let atEntry;
  const draftFile = () => path.join(library, `${ids.alpha}.draft.json`);
  await t.test('edit mode: banner and hidden entries, a draft 3 s after a change, Ctrl+S, Esc asks, the save untouched across a SIGKILL', async () => {
    await page('await App._doAutoSave(); return true;');
    const viewBefore = await call('App.getView()');
    await click('#blueprintToggle');
    await click(`.bp-card[data-id="${ids.alpha}"] .bp-card-meta`);
    await until('return Boolean(App.ui._bpViewer)', 'the detail');
    await click('#blueprintDetailEdit');
    await until(`return App._editBlueprintId === ${JSON.stringify(ids.alpha)} && document.body.classList.contains('bp-edit')`, 'editing');
    atEntry = await saveFiles();
    await until(shown('#bpEditBanner'), 'the banner');
    assert.equal(await text('#bpEditBannerText'), `正在编辑蓝图『Alpha 蓝图』· 不会影响存档『${await call('App.getActiveSaveName()')}』`);
    assert.equal(await page(shown('#bpEditSaveBtn')), true);
    assert.equal(await page(shown('#blueprintToggle')), false, 'the library button hidden');
    assert.deepEqual(await call('App.graphStore.nodes.map((n) => n.text)'), ['红', '绿', '蓝']);
    await page("App.ui.openSettingsPanel('saves'); return true;");
    const hidden = await call(`['saves', 'saveDir', 'backupPaths', 'reset'].map((s) => [...document.querySelectorAll('.settings-section[data-sec="' + s + '"]')]
      .map((e) => getComputedStyle(e).display)).flat()`);
    assert.ok(hidden.every((d) => d === 'none'), JSON.stringify(hidden));
    assert.equal(await call("[...document.querySelectorAll('.cloud-saves-sec')].every((e) => getComputedStyle(e).display === 'none')"), true);
    await page('App.ui.closeSettingsPanel(); return true;');
    await screenshot('blueprint-edit-mode.png');

    // a node added with Ctrl + right click: the draft 3 s later
    const spot = await client(1150, 1400);
    await point(spot);
    await xdo('keydown', 'ctrl');
    await xdo('click', 3);
    await xdo('keyup', 'ctrl');
    const added = Date.now();
    await until('return App.graphStore.nodes.length === 4', 'a node added');
    await closeNameBox();
    await until('return App._editDirty === true', 'dirty');
    assert.equal(existsSync(draftFile()), false, 'no draft at once');
    await waitFor(() => existsSync(draftFile()), { what: 'the draft', timeout: 10000 });
    assert.ok(Date.now() - added >= 2500, 'written about 3 s after the change');
    assert.match(await text('#bpEditBannerText'), / · 未保存$/);

    // Ctrl+S saves the blueprint and keeps the version before as the previous one
    await xdo('key', '--clearmodifiers', 'ctrl+s');
    await waitFor(() => JSON.parse(readFileSync(path.join(library, `${ids.alpha}.json`), 'utf8')).graph.nodes.length === 4,
      { what: 'the blueprint saved' });
    assert.equal(JSON.parse(readFileSync(path.join(library, `${ids.alpha}.prev.json`), 'utf8')).graph.nodes.length, 3);
    await waitFor(() => !existsSync(draftFile()), { what: 'the draft deleted' });
    assert.equal(await call('App.hasBlueprintPrev(' + JSON.stringify(ids.alpha) + ')'), true, '"回滚上一版" is enabled from now on');
    // the shortcut that saves a selection as a blueprint does nothing here
    await page('App.selectNodes(App.graphStore.nodes.map((n) => n.id)); return true;');
    await xdo('key', '--clearmodifiers', 'ctrl+shift+e');
    await sleep(300);
    assert.equal(await call("document.getElementById('blueprintSaveModal').style.display"), 'none');
    await page('App.clearSelection(); return true;');

    // another change, undone: Esc asks; "保存并退出" returns to the save and its view, and with nothing changed since
    // Ctrl+S it writes nothing: the previous version is still the one before the edit
    const blueprintFile = () => readFileSync(path.join(library, `${ids.alpha}.json`), 'utf8');
    const savedByCtrlS = blueprintFile();
    await point(await client(900, 1400));
    await xdo('keydown', 'ctrl');
    await xdo('click', 3);
    await xdo('keyup', 'ctrl');
    await until('return App.graphStore.nodes.length === 5', 'a fifth node');
    await closeNameBox();
    await xdo('key', '--clearmodifiers', 'ctrl+z');
    await until('return App.graphStore.nodes.length === 4 && App._editDirty === true', 'the fifth node undone, the edit still marked');
    await xdo('key', 'Escape');
    await until("return [...document.querySelectorAll('#bpEditChoiceModal .modal-title')].some((e) => e.textContent === '退出编辑蓝图')", 'the question');
    await click('#bpEditChoiceModal [data-value=save]');
    await until('return App._editBlueprintId === null', 'back on the save');
    assert.deepEqual(await call('App.graphStore.nodes.map((n) => n.text)'), ['甲', '乙', '丙']);
    assert.deepEqual(await call('App.getView()'), viewBefore);
    assert.equal(blueprintFile(), savedByCtrlS, 'the blueprint as Ctrl+S wrote it');
    assert.equal(JSON.parse(readFileSync(path.join(library, `${ids.alpha}.prev.json`), 'utf8')).graph.nodes.length, 3, '"回滚上一版" still goes back before the edit');
    assert.equal(await page(shown('#blueprintToggle')), true);
    const after = await saveFiles();
    for (const k of ['main', 'save', 'wal']) assert.deepEqual(after[k], atEntry[k], `${k} as entering left it`);

    // killed right after leaving: still the same bytes, and the next start shows the save
    const saveName = await call('App.getActiveSaveName()');
    app.proc.kill('SIGKILL');
    await app.exit;
    const read = (rel) => (existsSync(path.join(home.dataDir, rel)) ? readFileSync(path.join(home.dataDir, rel)) : null);
    assert.deepEqual(read('main.json'), atEntry.main);
    assert.deepEqual(read(`saves/${saveName}.json`), atEntry.save);
    assert.deepEqual(read('wal.jsonl'), atEntry.wal);
    rmSync(path.join(home.root, 'control.sock'), { force: true });
    app = await startApp({ display, home });
    await app.waitForReady();
    await attach();
    assert.deepEqual(await call('App.graphStore.nodes.map((n) => n.text)'), ['甲', '乙', '丙']);
  });

  await t.test('a draft offered again: "取消" then a clean Esc keeps it; the meta dialog renames banner and card, not the dirty mark', async () => {
    await page(`await App.blueprintStore.writeDraft(${JSON.stringify(ids.alpha)}, ${JSON.stringify(BETA)}); return true;`);
    const enter = async () => {
      await click('#blueprintToggle');
      await click(`.bp-card[data-id="${ids.alpha}"] .bp-card-meta`);
      await until('return Boolean(App.ui._bpViewer)', 'the detail');
      await click('#blueprintDetailEdit');
      await until("return [...document.querySelectorAll('#bpEditChoiceModal .modal-title')].some((e) => e.textContent === '恢复上次未保存的修改')",
        'the draft offered');
      await click('#bpEditChoiceModal [data-value=cancel]');
      await until("return !document.getElementById('bpEditChoiceModal')", 'the question gone');
    };
    await enter();
    assert.equal(await call('App.graphStore.nodes.length'), 4, 'the saved blueprint on the canvas');
    await xdo('key', 'Escape');
    await until('return App._editBlueprintId === null', 'a clean Esc leaves at once');
    assert.equal(existsSync(draftFile()), true, 'the draft kept');

    await enter();
    await point(await client(900, 1500));
    await xdo('keydown', 'ctrl');
    await xdo('click', 3);
    await xdo('keyup', 'ctrl');
    await until('return App._editDirty === true', 'dirty');
    await closeNameBox();
    await click('#bpEditBannerText .bp-edit-banner-name');
    await until(shown('#bpEditMetaModal'), 'the meta dialog');
    assert.equal(await call('document.activeElement.id'), 'bpEditMetaName');
    await xdo('key', 'ctrl+a');
    await xdo('type', 'Omega');
    await click('#bpEditMetaOk');
    await until("return document.getElementById('bpEditMetaModal').style.display === 'none'", 'the dialog closed');
    await until("return document.querySelector('.bp-edit-banner-name').textContent === 'Omega'", 'the banner renamed');
    assert.match(await text('#bpEditBannerText'), / · 未保存$/, 'still dirty');
    assert.equal((await call(`App.getBlueprintEntry(${JSON.stringify(ids.alpha)})`)).name, 'Omega');
    assert.equal(await call('App._editDirty'), true);
    await click('#bpEditDiscardExitBtn');
    await until('return App._editBlueprintId === null', 'discarded');
    await click('#blueprintToggle');
    await waitFor(async () => (await cardNames()).includes('Omega'), { what: 'the card renamed' });
  });
});

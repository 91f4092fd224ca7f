// Cloud saves, the storage group of the settings panel and the emergency recovery dialog in the real program, with
// real clicks and keys (xdotool) against the cloud fake on 127.0.0.1: the upload and what it sends, the cloud
// dialog's rows and actions, the read-only viewer (pan, wheel, hover, Escape), pulls of another and of the active
// save, the pull of all, the service's refusals; the save list, the delete confirmation, the data-location field and
// the backup folder; and the emergency dialog at start (Enter answers "取消"; two clicks recover once).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  startDisplay, startApp, makeHome, visibleWindows, windowGeometry, waitFor, artifactPath, pagePointer, answerDialog, pixelAt, hitsElement,
} from './harness.mjs';
import { startCloudFake, putCloudSave } from '../fakes/cloud.mjs';

const json = (file) => JSON.parse(readFileSync(file, 'utf8'));
const ACCOUNT = { uid: 'u_e2e', token: 'tok-e2e', email: 'me@example.com' };
const SYNC_FIELDS = ['id', 'hexId', 'text', 'note', 'noteFormat', 'noteAlign', 'color', 'x', 'y', 'radius', 'coreLevel', 'originalColor',
  'type', 'pinned', 'locked', 'link', 'mergedInto', 'mergedData', 'imagePath', 'imageOriginalPath', 'imageAspect', 'imageVisible'];

// A cloud graph: a red node with a note, a node holding an image (drawn as a placeholder), joined by a separator.
const phoneSave = () => ({
  protocolVersion: 1,
  nodes: [
    { id: 901, hexId: '0001', text: '手机节点', note: '来自手机的备注', x: 0, y: 0, radius: 60, color: '#ff0000', coreLevel: 1 },
    { id: 902, hexId: '0002', text: '图', x: 400, y: 100, radius: 40, imagePath: 'images/none.webp', imageAspect: 1.5 },
    { id: 903, hexId: '0003', text: '三', x: -300, y: 200, radius: 40, color: '#00aa00' },
  ],
  connections: [{ from: 901, to: 902, separator: true }, { from: 901, to: 903 }],
  quickCaptureSlots: [null, null, null, null],
  quickCaptureUiState: {},
});

// Helpers over the main window. `settled`: wait first until pointer moves reach the page at once (pagePointer);
// a page that starts under a blurred dialog overlay is never that quick, so there each move is only confirmed.
async function confirmedPointer(display, app, g) {
  await app.eval('main', "document.addEventListener('mousemove', (e) => { window.__lastMove = { x: e.clientX, y: e.clientY }; }, true); return true;");
  return async (x, y) => {
    const cx = Math.round(x), cy = Math.round(y);
    await display.exec('xdotool', ['mousemove', String(g.X + cx), String(g.Y + cy)]);
    await waitFor(() => app.eval('main', `const p = window.__lastMove; return Boolean(p && p.x === ${cx} && p.y === ${cy})`),
      { what: `the pointer seen at (${cx}, ${cy})`, timeout: 10000, interval: 50 });
  };
}

async function ui(display, app, { settled = true } = {}) {
  const [id] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
  const g = await windowGeometry(display, id);
  const page = (js) => app.eval('main', js);
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const moveTo = settled ? await pagePointer(display, app, g) : await confirmedPointer(display, app, g);
  const until = (js, what, timeout = 8000) => waitFor(() => page(js), { what, timeout });
  const centre = (selector) => until(`const el = document.querySelector(${JSON.stringify(selector)});
    if (!el || document.getAnimations().some((a) => a.playState === 'running')) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && { x: r.left + r.width / 2, y: r.top + r.height / 2 };`, `${selector} on the page`, 20000);
  // the pointer goes to the element's centre until the element is what lies there: on a busy machine a list or
  // section filled in late may move it after its place was read
  const click = async (selector) => {
    await waitFor(async () => {
      const p = await centre(selector);
      await moveTo(p.x, p.y);
      return page(hitsElement(selector, p));
    }, { what: `the pointer on ${selector}`, timeout: 20000 });
    await xdo('click', 1);
  };
  const key = (combo) => xdo('key', '--clearmodifiers', combo);
  const notices = () => page('return App.ui.notices.length');
  const waitNotice = (from, text, timeout) => until(`return App.ui.notices.slice(${from}).includes(${JSON.stringify(text)})`, `the notice "${text}"`, timeout);
  const shown = (id) => page(`const el = document.getElementById('${id}'); return Boolean(el) && el.style.display === 'flex'`);
  // a screenshot once the screen shows the state: the page paints a moment after it changes (seconds later on a
  // busy machine), so the screen's pixel 4 px into `selector`, halfway down, must first pass `test` ([r, g, b])
  // (`selector` may be a point {x, y} of the page; `keepPointer` leaves the pointer where it is, for a hover)
  const shot = async (name, selector, test, { keepPointer = false } = {}) => {
    if (!keepPointer) await moveTo(4, 4);
    const p = typeof selector === 'string' ? await until(`if (document.getAnimations().some((a) => a.playState === 'running')) return false;
      const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
      return { x: r.left + 4, y: r.top + r.height / 2 }`, selector, 20000) : selector;
    const file = artifactPath(name);
    let seen = null;
    await waitFor(async () => {
      await display.screenshot(file);
      seen = await pixelAt(file, g.X + Math.round(p.x), g.Y + Math.round(p.y));
      return test([1, 3, 5].map((i) => parseInt(seen.slice(i, i + 2), 16)));
    }, { what: `${name} showing ${JSON.stringify(selector)}`, timeout: 30000 }).catch((e) => {
      throw new Error(`${e.message}: ${seen} at (${g.X + Math.round(p.x)}, ${g.Y + Math.round(p.y)})`);
    });
  };
  return { id, g, page, xdo, moveTo, until, centre, click, key, notices, waitNotice, shown, shot };
}

test('cloud saves, the storage screens and the emergency dialog with real input', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const cloud = await startCloudFake();
  t.after(() => cloud.stop());
  const home = makeHome();
  const app = await startApp({ display, home, env: cloud.env });
  t.after(() => app.stop());
  await app.waitForReady();
  const u = await ui(display, app);
  const { page, click, key, until, notices, waitNotice } = u;
  const data = home.dataDir;
  const row = (name) => `#cloudSavesList .cloud-save-row[data-name="${name}"]`;
  const rowButton = (name, action) => `${row(name)} button[data-action="${action}"]`;

  await t.test('signed out: each cloud action says to sign in again and nothing is sent', async () => {
    const n = await notices();
    await page('App.ui.syncCurrentSaveToCloud(); return true');
    await waitNotice(n, '登录已失效，请重新登录');
    await page('App.ui.openCloudSavesModal(); return true');
    await until("return document.getElementById('cloudSavesList').textContent === '登录已失效，请重新登录'", 'the list\'s reason');
    await key('Escape');
    await until("return document.getElementById('cloudSavesModal').style.display === 'none'", 'the dialog closed by Escape');
    assert.deepEqual(cloud.requests.filter((r) => r.path.startsWith('/api/v1/notes')), []);
  });

  let active;
  await t.test('signed in, the upload sends the graph under the encoded name and records its time', async () => {
    await page(`await App.setBackendConfig({ account: ${JSON.stringify(ACCOUNT)} }); return true`);
    // a save the earlier steps started may still be writing: the program refuses the rename until it is done,
    // and the user would simply try again
    const renamed = await until(`const r = await App.renameSave('前言', '我的 存档');
      return r && r.ok === false && r.reason === '正在保存，请稍后再试' ? false : r`, 'the rename after the running save', 30000);
    assert.deepEqual(renamed, { ok: true, name: '我的 存档' });
    active = '我的 存档';
    await page('App.graphStore.connections[0].separator = true; return true');
    const n = await notices();
    await page('App.ui.syncCurrentSaveToCloud(); return true');
    await waitNotice(n, `「${active}」已同步到云端`);
    const put = cloud.calls().find((r) => r.method === 'PUT');
    assert.equal(put.path, '/api/v1/notes/%E6%88%91%E7%9A%84%20%E5%AD%98%E6%A1%A3');
    assert.equal(put.headers.authorization, 'Bearer tok-e2e');
    const sent = put.body.data;
    assert.equal(sent.protocolVersion, 1);
    assert.ok(sent.nodes.length > 0);
    for (const node of sent.nodes) assert.deepEqual(Object.keys(node), SYNC_FIELDS.filter((k) => k in node));
    assert.ok(sent.nodes.every((node) => typeof node.hexId === 'string'));
    assert.equal(sent.connections[0].separator, true);
    assert.ok(sent.connections.slice(1).every((c) => Object.keys(c).join() === 'from,to'));
    for (const k of ['scale', 'offsetX', 'backgroundColor', 'noteWindows', 'shortcuts']) assert.ok(!(k in sent), k);
    const updatedAt = cloud.state.notes.get(active).updatedAt;
    await waitFor(() => json(path.join(data, 'appSettings.json')).backendConfig.lastSyncAt === updatedAt, { what: 'lastSyncAt on disk' });
  });

  await t.test('the cloud dialog: rows, a read-only copy, the viewer, pulls and deletes by clicks', async () => {
    await page("return App.createEmptySave('其他').then(() => App.switchSave('我的 存档'))");
    const otherBefore = readFileSync(path.join(data, 'saves', '其他.json'), 'utf8');
    putCloudSave(cloud.state, '手机', phoneSave(), Date.now() - 90000);
    putCloudSave(cloud.state, '其他', { ...phoneSave(), nodes: phoneSave().nodes.map((n) => ({ ...n, text: '其他' + n.text })) }, Date.now() - 3 * 3600e3);
    cloud.state.notes.get(active).updatedAt = Date.now() - 2 * 86400e3;
    await page('App.ui.openCloudSavesModal(); return true');
    await until(`return document.querySelectorAll('#cloudSavesList .cloud-save-row').length === 3`, 'three rows');
    const rows = await page(`return [...document.querySelectorAll('#cloudSavesList .cloud-save-row')].map((r) => [r.dataset.name,
      r.querySelector('.cloud-save-meta').textContent, [...r.querySelectorAll('button')].map((b) => b.textContent).join(' ')])`);
    const size = (name) => {
      const b = cloud.state.notes.get(name).size;
      return b < 1024 ? `${b} B` : `${(b / 1024).toFixed(1)} KB`;
    };
    assert.deepEqual(rows, [
      ['手机', `1 分钟前 · ${size('手机')}`, '查看 下载 拉取 删除'],
      ['其他', `3 小时前 · ${size('其他')}`, '查看 下载 拉取 删除'],
      [active, `2 天前 · ${size(active)}`, '查看 下载 拉取 删除'],
    ]);
    await u.shot('cloud-saves-dialog.png', rowButton('手机', '删除'), ([r, g]) => r > 150 && g < 120);

    // 下载: the copy is the fake's data; the row then offers 打开 and 删除本地; it is never a save
    await click(rowButton('手机', '下载'));
    await until(`return Boolean(document.querySelector('${rowButton('手机', '打开')}'))`, 'the row offering 打开');
    assert.deepEqual(json(path.join(data, 'mobile_saves', '手机.json')), phoneSave());
    assert.deepEqual(await page(`return document.querySelector('${row('手机')}').querySelectorAll('button').length &&
      [...document.querySelector('${row('手机')}').querySelectorAll('button')].map((b) => b.textContent)`), ['查看', '打开', '删除本地', '拉取', '删除']);
    assert.ok(!(await page('return App.listSaves()')).some((s) => s.name === '手机'));

    // 查看: the viewer with its statistics; drag pans, the wheel zooms, a node under the pointer shows its note
    await click(rowButton('手机', '查看'));
    await until("return document.getElementById('mobileSaveViewer').style.display === 'flex' && Boolean(App.ui._mobileViewer)", 'the viewer');
    assert.equal(await page("return document.getElementById('mobileSaveViewerStat').textContent"), '3 节点 · 2 连线 · 只读');
    assert.equal(await page("return document.getElementById('mobileSaveViewerTitle').textContent"), '手机');
    const view = () => page('const v = App.ui._mobileViewer.view; return { scale: v.scale, x: v.offsetX, y: v.offsetY }');
    const v0 = await view();
    const mid = await u.centre('#mobileSaveViewerCanvas');
    await u.moveTo(mid.x, mid.y + 150);
    // a press on the viewer takes the pointer: the moves of the drag arrive as pointer events only
    await page(`document.addEventListener('pointermove', (e) => { window.__lastPointer = [e.clientX, e.clientY]; }, true);
      document.addEventListener('pointerdown', (e) => { window.__downPointer = [e.clientX, e.clientY]; }, true); return true`);
    await u.xdo('mousedown', 1);
    try {
      for (const [dx, dy] of [[20, 10], [40, 20], [60, 30]]) {
        const [x, y] = [Math.round(mid.x + dx), Math.round(mid.y + 150 + dy)];
        await u.xdo('mousemove', u.g.X + x, u.g.Y + y);
        await until(`const p = window.__lastPointer; return Boolean(p && p[0] === ${x} && p[1] === ${y})`, `the drag at (${x}, ${y})`);
      }
    } finally {
      await u.xdo('mouseup', 1);
    }
    const v1 = await view();
    // the view follows the pointer from where the page saw the press (a busy machine may deliver it a pixel aside)
    const [down, last] = await page('return [window.__downPointer, window.__lastPointer]');
    const moved = [last[0] - down[0], last[1] - down[1]];
    assert.ok(Math.abs(moved[0] - 60) <= 1 && Math.abs(moved[1] - 30) <= 1, `dragged ${moved}`);
    // the view moves in the canvas's own pixels, which a canvas drawn at another size than it shows scales
    const k = await page("const c = document.getElementById('mobileSaveViewerCanvas'), r = c.getBoundingClientRect(); return [c.width / r.width, c.height / r.height]");
    assert.deepEqual([Math.round(v1.x - v0.x), Math.round(v1.y - v0.y), v1.scale], [Math.round(moved[0] * k[0]), Math.round(moved[1] * k[1]), v0.scale],
      `dragged ${moved}, canvas pixels per page pixel ${k}`);
    await u.xdo('click', 4);
    await until(`return App.ui._mobileViewer.view.scale > ${v0.scale}`, 'zoomed in by the wheel');
    // the phone node (at the world's origin) on the page, once the view has stopped changing: a busy machine may
    // deliver the wheel's scroll in more than one event
    const nodeOnPage = () => page(`const v = App.ui._mobileViewer.view, c = document.getElementById('mobileSaveViewerCanvas');
      const r = c.getBoundingClientRect(), kx = c.width / r.width, ky = c.height / r.height;
      return { x: r.left + v.offsetX / kx, y: r.top + v.offsetY / ky, r: 60 * v.scale / ky }`);
    let prev = null;
    const at = await waitFor(async () => {
      const now = await nodeOnPage();
      const still = prev && JSON.stringify(now) === JSON.stringify(prev);
      prev = now;
      return still && now;
    }, { what: 'the view at rest', interval: 300 });
    await u.moveTo(at.x + 3, at.y + 3);
    await until("const t = [...document.querySelectorAll('.node-tooltip')].find((e) => e.style.display === 'block'); return t && t.textContent",
      'the tooltip').then((text) => assert.equal(text, '手机节点来自手机的备注'));
    // the node's red ring, three quarters of its radius above its centre: the pointer's hover draws the node larger,
    // and its grey core with it, so a point nearer the core may fall on the core
    await u.shot('cloud-save-viewer.png', { x: at.x, y: at.y - at.r * 0.75 }, ([r, g]) => r > 150 && g < 120, { keepPointer: true });
    await key('Escape');
    await until("return document.getElementById('mobileSaveViewer').style.display === 'none'", 'the viewer closed');
    assert.ok(await u.shown('cloudSavesModal'), 'Escape closed only the viewer');

    // 打开: the local copy in the viewer
    await click(rowButton('手机', '打开'));
    await until("return document.getElementById('mobileSaveViewer').style.display === 'flex'", 'the copy in the viewer');
    await click('#mobileSaveViewerClose');
    await until("return document.getElementById('mobileSaveViewer').style.display === 'none'", 'the viewer closed by ✕');

    // 拉取 of another save: its old file backed up, the cloud graph with the current view, the canvas unchanged
    const canvasPixels = () => page("return document.getElementById('networkCanvas').toDataURL()");
    const before = await canvasPixels();
    let n = await notices();
    await click(rowButton('其他', '拉取'));
    await waitNotice(n, '「其他」已拉取到本地');
    assert.equal(readFileSync(path.join(home.base, 'backups', '其他.json'), 'utf8'), otherBefore);
    const pulled = json(path.join(data, 'saves', '其他.json'));
    assert.deepEqual(pulled.nodes.map((x) => x.text), ['其他手机节点', '其他图', '其他三']);
    assert.deepEqual(pulled.connections.map((c) => c.separator), [true, false]);
    const mainDoc = json(path.join(data, 'main.json'));
    assert.deepEqual([pulled.scale, pulled.offsetX, pulled.offsetY], [mainDoc.scale, mainDoc.offsetX, mainDoc.offsetY]);
    await page('App.requestRender(); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true');
    assert.equal(await canvasPixels(), before, 'the canvas is untouched');

    // 拉取 of the active save: the cloud graph drawn, nothing to undo
    putCloudSave(cloud.state, active, phoneSave(), Date.now());
    n = await notices();
    await click(rowButton(active, '拉取'));
    await waitNotice(n, `「${active}」已拉取到本地`);
    assert.deepEqual(await page('return App.graphStore.nodes.map((x) => x.text)'), ['手机节点', '图', '三']);
    await page('App.undo(); return true');
    assert.deepEqual(await page('return App.graphStore.nodes.map((x) => x.text)'), ['手机节点', '图', '三'], 'undo brings nothing back');
    await until("return document.getElementById('networkCanvas').toDataURL() !== " + JSON.stringify(before), 'the canvas redrawn');

    // 全部拉取 over three, one failing
    cloud.scenario('GET /notes/:name', [{}, { status: 500, json: { detail: { error: 'INTERNAL' } } }]);
    n = await notices();
    await click('#cloudSavesPullAll');
    await until("return document.getElementById('uiConfirmModal') && document.getElementById('uiConfirmModal').style.display === 'flex'", 'the question');
    assert.equal(await page("return document.getElementById('uiConfirmBody').textContent"), '将拉取 3 个云端存档，同名本地存档会被覆盖。是否继续？');
    await click('#uiConfirmOk');
    await waitNotice(n, '已拉取 2 个，1 个失败');

    // 删除: asked first, then DELETE
    await click(rowButton('手机', '删除'));
    await until("return document.getElementById('uiConfirmModal').style.display === 'flex'", 'the delete question');
    assert.equal(await page("return document.getElementById('uiConfirmBody').textContent"), '确定删除云端存档「手机」？此操作不可撤销。');
    n = await notices();
    await click('#uiConfirmOk');
    await waitNotice(n, '已删除云端存档「手机」');
    assert.ok(cloud.calls().some((r) => r.method === 'DELETE' && r.path === '/api/v1/notes/%E6%89%8B%E6%9C%BA'));
    await until(`return !document.querySelector('${row('手机')}')`, 'the row gone');
  });

  await t.test('the service\'s refusals show their texts', async () => {
    let n = await notices();
    cloud.state.notesQuota = 1;
    putCloudSave(cloud.state, '占位', phoneSave());
    cloud.state.notes.delete(active);
    await page('App.ui.syncCurrentSaveToCloud(); return true');
    await waitNotice(n, '云端存档数量已达上限（42），请先删除部分存档');
    cloud.state.notesQuota = undefined;
    cloud.state.notesMaxBytes = 100;
    n = await notices();
    await page('App.ui.syncCurrentSaveToCloud(); return true');
    await waitNotice(n, '存档过大，超过 10 MB 无法同步');
    cloud.state.notesMaxBytes = undefined;
    // a reply slower than the client's 8 s limit
    cloud.scenario('DELETE /notes/:name', [{ delay: 9000, json: { ok: true } }]);
    await page('App.ui.openCloudSavesModal(); return true');
    await u.until(`return Boolean(document.querySelector('${row('占位')}'))`, 'the row of 占位');
    n = await notices();
    await click(rowButton('占位', '删除'));
    await until("return document.getElementById('uiConfirmModal').style.display === 'flex'", 'the delete question');
    await click('#uiConfirmOk');
    await until(`return document.querySelector('${rowButton('占位', '删除')}').textContent === '删除中…'`, 'the button relabelled');
    await waitNotice(n, '连接超时，请稍后再试', 15000);
    await click('#cloudSavesClose');
    await until("return document.getElementById('cloudSavesModal').style.display === 'none'", 'the dialog closed');
  });

  await t.test('the storage group with real input', async () => {
    const saveRow = (name) => `#settingsContent .save-row[data-save="${name}"]`;
    await page("App.ui.openSettingsPanel('saves'); return true");
    await until(`return Boolean(document.querySelector('${saveRow(active)}'))`, 'the save list');
    assert.deepEqual(await page(`const r = document.querySelector('${saveRow(active)}');
      return [r.classList.contains('active'), r.querySelector('.save-badge').textContent, r.querySelector('[data-action="切换"]').disabled]`),
    [true, '当前', true]);
    await until("return document.querySelector('#settingsContent [data-key=\"backupDir\"] input').value !== '读取中…'", 'the backup folder');
    assert.equal(await page("return document.querySelector('#settingsContent [data-key=\"backupDir\"] input').value"), path.join(home.base, 'backups'));
    await u.shot('settings-storage.png', `${saveRow(active)} .save-badge`, ([r, , b]) => b - r > 60);

    // ＋ 新建存档 through the prompt
    let n = await notices();
    await click('#settingsContent .saves-foot [data-action="新建"]');
    await until("return document.activeElement && document.activeElement.id === 'uiPromptInput'", 'the prompt');
    await key('ctrl+a');
    await u.xdo('type', 'draft');
    await key('Return');
    await waitNotice(n, '已新建并切换到存档：draft');
    await until(`return Boolean(document.querySelector('${saveRow('draft')}.active'))`, 'the new save active');
    // 重命名
    n = await notices();
    await click(`${saveRow('draft')} [data-action="重命名"]`);
    await until("return document.activeElement && document.activeElement.id === 'uiPromptInput'", 'the rename prompt');
    await key('ctrl+a');
    await u.xdo('type', 'draft2');
    await key('Return');
    await waitNotice(n, '存档已重命名');
    await until(`return Boolean(document.querySelector('${saveRow('draft2')}'))`, 'the renamed row');
    // 删除 through the confirmation: Escape, 取消 and the overlay close it, 删除 deletes
    const del = `${saveRow('draft2')} [data-action="删除"]`;
    const confirmShown = () => until("return document.getElementById('deleteSaveConfirmModal').style.display === 'flex'", 'the confirmation');
    const confirmGone = () => until("return document.getElementById('deleteSaveConfirmModal').style.display === 'none'", 'the confirmation closed');
    await click(del);
    await confirmShown();
    assert.equal(await page("return document.getElementById('deleteSaveConfirmText').textContent"), '确定删除存档「draft2」？');
    assert.equal(await page('return document.activeElement.id'), 'deleteSaveConfirmCancel');
    await u.shot('delete-save-confirm.png', '#deleteSaveConfirmOk', ([r, g]) => r > 150 && g < 120);
    await key('Escape');
    await confirmGone();
    assert.ok(await page('return App.ui._isSettingsOpen()'), 'Escape closed only the confirmation');
    await click(del);
    await confirmShown();
    await click('#deleteSaveConfirmCancel');
    await confirmGone();
    await click(del);
    await confirmShown();
    await u.moveTo(20, 200);
    await u.xdo('click', 1);
    await confirmGone();
    n = await notices();
    await click(del);
    await confirmShown();
    await click('#deleteSaveConfirmOk');
    await waitNotice(n, '存档已删除');
    assert.ok(!existsSync(path.join(data, 'saves', 'draft2.json')));

    // 导出 through the save dialog, then 导入存档 through the chooser
    const exportDir = path.join(home.root, 'exports');
    mkdirSync(exportDir);
    const target = path.join(exportDir, 'other.json');
    n = await notices();
    await click(`${saveRow('其他')} [data-action="导出"]`);
    await answerDialog(display, { text: target });
    await waitNotice(n, `已导出到: ${target}`);
    assert.equal(json(target).nodes.length, 3);
    n = await notices();
    await click('#settingsContent .saves-foot [data-action="导入"]');
    await answerDialog(display, { text: target, location: true });
    const imported = await until(`return App.ui.notices.slice(${n}).find((t) => t.startsWith('已导入并切换到：'))`, 'the import', 30000);
    assert.ok(existsSync(path.join(data, 'saves', `${imported.slice('已导入并切换到：'.length)}.json`)));

    // the data location: Escape restores; a refused target marks the field invalid, then unlocks it
    const field = '#settingsContent [data-key="dataLocation"] input';
    const location = await page(`return document.querySelector('${field}').value`);
    assert.equal(location, await page('return App.getDataLocation()'));
    await click(field);
    await until(`return document.activeElement === document.querySelector('${field}') && !document.querySelector('${field}').readOnly`, 'the field editable');
    await key('ctrl+a');
    await u.xdo('type', '/tmp/elsewhere');
    await key('Escape');
    await until(`return document.activeElement !== document.querySelector('${field}')`, 'the field left');
    assert.equal(await page(`return document.querySelector('${field}').value`), location);
    assert.ok(await page('return App.ui._isSettingsOpen()'));
    n = await notices();
    await click(field);
    await key('ctrl+a');
    await u.xdo('type', data);  // inside the data directory itself: refused
    await key('Return');
    const refused = await until(`return App.ui.notices.slice(${n}).find((t) => t.endsWith('，请更换存储位置'))`, 'the refusal');
    assert.ok(refused.length > '，请更换存储位置'.length);
    const state = await page(`const f = document.querySelector('${field}'); return [f.value, f.disabled, f.classList.contains('invalid')]`);
    assert.deepEqual(state, [location, false, true]);
    await until(`return !document.querySelector('${field}').classList.contains('invalid')`, 'the mark gone after 1.6 s', 4000);
    await page('App.ui.closeSettingsPanel(); return true');
  });
});

test('the emergency recovery dialog at start', async (t) => {
  const display = await startDisplay();
  t.after(() => display.stop());
  const home = makeHome();
  // the active save holds 40 nodes (over the 10 KB threshold); its backup 400 (far larger)
  const nodes = (count, prefix) => Array.from({ length: count }, (_, i) => ({ id: i + 1, text: `${prefix}${i}`.padEnd(200, '·'), x: i * 100, y: 0, radius: 40 }));
  const doc = (count, prefix) => JSON.stringify({ version: 3, nodes: nodes(count, prefix), connections: [], quickCaptureSlots: [null, null, null, null] });
  mkdirSync(path.join(home.dataDir, 'saves'), { recursive: true });
  mkdirSync(path.join(home.base, 'backups'), { recursive: true });
  writeFileSync(path.join(home.dataDir, 'main.json'), doc(40, '现'));
  writeFileSync(path.join(home.dataDir, 'saves', '前言.json'), doc(40, '现'));
  writeFileSync(path.join(home.dataDir, 'manifest.json'), JSON.stringify({ formatVersion: 1, activeSave: '前言' }));
  const backup = doc(400, '备');
  writeFileSync(path.join(home.base, 'backups', '前言.json'), backup);
  const emergency = path.join(home.base, 'backups', '_emergency');

  const app = await startApp({ display, home });
  t.after(() => app.stop());
  const u = await ui(display, app, { settled: false });
  await u.until("return document.getElementById('emergencyRecoveryModal').style.display === 'flex'", 'the dialog at start', 20000);
  const values = await u.page("return [...document.querySelectorAll('#emergencyRecoveryBody .emergency-value')].map((e) => e.textContent)");
  assert.match(values[0], /^40 个节点 \/ \d+\.\d KB$/);
  assert.match(values[1], /^400 个节点 \/ \d+\.\d KB$/);
  assert.match(values[2], /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
  await u.shot('emergency-recovery.png', '#emergencyRecoveryOk', ([r, g]) => r > 150 && g < 120);

  // Enter as it opens answers "取消": the backup is archived, the current save stays
  assert.equal(await u.page('return document.activeElement.id'), 'emergencyRecoveryCancel');
  await u.page(`window.__recoveries = [];
    const recover = App.recoverFromBackup;
    App.recoverFromBackup = function (confirmed) { window.__recoveries.push(confirmed); return recover.call(this, confirmed); };
    return true`);
  await u.key('Return');
  await u.until("return document.getElementById('emergencyRecoveryModal').style.display === 'none'", 'the dialog answered');
  await waitFor(() => existsSync(emergency) && readdirSync(emergency).length > 0, { what: 'the backup archived' });
  assert.equal(await u.page('return App.graphStore.nodes.length'), 40);

  // opened again with a fresh backup: two quick clicks on "确认恢复" recover once
  writeFileSync(path.join(home.base, 'backups', '前言.json'), backup);
  const archived = readdirSync(emergency).length;
  await u.page("App.compareWithBackup(); return true");
  await u.until("return document.getElementById('emergencyRecoveryModal').style.display === 'flex'", 'the dialog again');
  const ok = await u.centre('#emergencyRecoveryOk');
  await u.moveTo(ok.x, ok.y);
  await u.xdo('click', '--repeat', 2, '--delay', 40, 1);
  await u.until("return document.getElementById('emergencyRecoveryModal').style.display === 'none'", 'the recovery done', 15000);
  await u.until('return App.graphStore.nodes.length === 400', 'the backup loaded');
  await waitFor(() => json(path.join(home.dataDir, 'main.json')).nodes.length === 400, { what: 'the recovered save on disk' });
  assert.deepEqual(await u.page('return window.__recoveries'), [false, true], 'Enter answered cancel; two clicks recovered once');
  assert.ok(readdirSync(emergency).length > archived, 'the replaced save was archived');
});

// Named saves, export and import, the data location, the environment probe and
// the diagnostics package through the real program: the controller's
// operations run in the page, the native dialogs are driven as a person would
// (xdotool types the path and presses Enter), and the files are checked on disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, appendFileSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome, waitFor, canvasPixel, pagePointer, fileDialogs, answerDialog, startCall } from './harness.mjs';

const json = (file) => JSON.parse(readFileSync(file, 'utf8'));

test('saves, export and import, data location and diagnostics in the real program', async (t) => {
  const display = await startDisplay();
  const home = makeHome();
  let app = await startApp({ display, home });
  await app.waitForReady();
  t.after(async () => {
    await app.stop();
    await display.stop();
    home.remove();
  });
  let data = home.dataDir;
  const call = (js) => app.eval('main', `return ${js}`);
  const manifest = () => json(path.join(data, 'manifest.json'));
  const saveFiles = () => readdirSync(path.join(data, 'saves')).sort();
  const today = await call('ErrorLog._dayKey()');
  const logText = () => readFileSync(path.join(data, 'logs', `app-${today}.log`), 'utf8');

  await t.test('the first probe writes logs/env-baseline.json with the Linux facts', async () => {
    const file = path.join(data, 'logs', 'env-baseline.json');
    await waitFor(() => existsSync(file), { what: 'the baseline', timeout: 10000 });
    const b = json(file);
    assert.equal(b.app.build, 'vorelin');
    assert.match(b.webview.version, /^2\.\d+\.\d+$/);
    assert.ok(b.os.name && b.os.kernel, JSON.stringify(b.os));
    assert.equal(b.display.dpr, 1);
    assert.equal(b.display.hostScale, 1);
    assert.equal(b.display.winInner, '1280×800');
    assert.equal(b.data.path, '<data>');
    assert.equal(b.store.backend, 'file');
  });

  await t.test('a changed window size logs its line', async () => {
    const [id] = (await display.exec('xdotool', ['search', '--onlyvisible', '--name', '^Vorelin'])).split('\n').filter(Boolean);
    await display.exec('xdotool', ['windowsize', '--sync', id, '1000', '700']);
    await waitFor(() => call('innerWidth === 1000'), { what: 'the page resized' });
    await call('App._probeEnv().then(() => true)');
    await waitFor(() => /\[env\] {2}运行环境有变化｜\{"key":"display\.winInner","from":"1280×800","to":"1000×700"\}/.test(logText()),
      { what: 'the env line', timeout: 5000 });
    await display.exec('xdotool', ['windowsize', '--sync', id, '1280', '800']);
  });

  await t.test('create, fill, switch (the other graph on the canvas), rename and delete', async () => {
    const created = await call(`App.createEmptySave('a/b:c')`);
    assert.deepEqual(created, { ok: true, name: 'a_b_c' });
    assert.equal(manifest().activeSave, 'a_b_c');
    assert.deepEqual(saveFiles(), ['a_b_c.json', '前言.json']);
    assert.equal(await call('App.graphStore.nodes.length'), 0);

    // one big red node in the middle of the view of the new save
    const at = await app.eval('main', `
      const c = App.renderer.canvas, v = App.getView(), r = c.getBoundingClientRect();
      const x = (r.width / 2 - v.offsetX) / v.scale, y = (r.height / 2 - v.offsetY) / v.scale;
      App.graphStore.addNode({ id: 4242, text: '红点', x, y, radius: 60, color: '#ff0000' });
      await App.saveToDisk();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
    const shown = async (expectRed) => waitFor(async () => {
      await call('(App.requestRender(), true)');
      const px = await canvasPixel(app, at.x, at.y);
      return (px === '#ff0000') === expectRed && px;
    }, { what: expectRed ? 'the red node drawn' : 'the red node gone', timeout: 5000 });
    await shown(true);
    assert.ok(json(path.join(data, 'saves', 'a_b_c.json')).nodes.some((n) => n.text === '红点'));

    assert.deepEqual(await call(`App.switchSave('前言')`), { ok: true, name: '前言' });
    await shown(false);
    assert.equal(await call('App.graphStore.nodes.length'), json(path.join(data, 'saves', '前言.json')).nodes.length);
    assert.ok(!json(path.join(data, 'main.json')).nodes.some((n) => n.text === '红点'));
    assert.deepEqual(await call(`App.switchSave('a_b_c')`), { ok: true, name: 'a_b_c' });
    await shown(true);

    assert.deepEqual(await call(`App.renameSave('a_b_c', '红点档')`), { ok: true, name: '红点档' });
    assert.equal(manifest().activeSave, '红点档');
    assert.deepEqual(saveFiles(), ['前言.json', '红点档.json']);

    assert.deepEqual(await call(`App.createEmptySave('临时')`), { ok: true, name: '临时' });
    assert.deepEqual(await call(`App.switchSave('红点档')`), { ok: true, name: '红点档' });
    const main = readFileSync(path.join(data, 'main.json'));
    const mtime = statSync(path.join(data, 'main.json')).mtimeMs;
    assert.deepEqual(await call(`App.deleteSave('临时')`), { ok: true, name: '临时' });
    assert.deepEqual(readFileSync(path.join(data, 'main.json')), main, 'main.json untouched');
    assert.equal(statSync(path.join(data, 'main.json')).mtimeMs, mtime);
    assert.deepEqual(saveFiles(), ['前言.json', '红点档.json']);
  });

  const exportDir = path.join(home.root, 'exports');
  mkdirSync(exportDir);
  await t.test('export through the save dialog: the name typed, Enter pressed', async () => {
    const target = path.join(exportDir, 'my-export.json');
    const pending = await startCall(app, `App.exportSave('红点档')`);
    await answerDialog(display, { text: target });
    const r = await pending.result();
    assert.deepEqual(r, { ok: true, message: `已导出到: ${target}`, path: target });
    const doc = json(target);
    assert.ok(doc.nodes.some((n) => n.text === '红点'));
    assert.match(readFileSync(target, 'utf8'), /^\{\n {2}"version": 3,/);
    assert.equal(manifest().lastExportDir, exportDir);
  });

  await t.test('the one-click export into the default export folder', async () => {
    const oneClick = path.join(home.HOME, '一键导出');  // export folders lie in the home folder
    mkdirSync(oneClick);
    // a folder only typed in is not trusted: the export asks with the dialog (cancelled here)
    assert.deepEqual(await call(`App.setSetting('defaultExportDir', ${JSON.stringify(oneClick)})`), { ok: true, value: oneClick });
    const refused = await startCall(app, `App.exportSave('前言')`);
    await answerDialog(display, { key: 'Escape' });
    assert.deepEqual(await refused.result(), { ok: false, canceled: true });
    assert.deepEqual(readdirSync(oneClick), []);

    // chosen in the folder dialog (which starts in it): Enter takes it
    const choose = await startCall(app, `App.chooseDefaultExportDir()`);
    await answerDialog(display);
    assert.deepEqual(await choose.result(), { ok: true, path: oneClick });
    for (const name of ['前言.json', '前言 (2).json']) {
      const r = await call(`App.exportSave('前言')`);
      assert.deepEqual(r, { ok: true, message: `已导出到: ${oneClick}/${name}`, path: `${oneClick}/${name}` });
      assert.equal(json(path.join(oneClick, name)).nodes.length, json(path.join(data, 'saves', '前言.json')).nodes.length);
    }
    assert.equal((await fileDialogs(display)).length, 0, 'no dialog was shown');
    const full = await call('App.exportData()');
    assert.equal(full.ok, true);
    assert.match(path.basename(full.path), /^kestova-export-\d{8}-\d{4}\.json$/);
    assert.equal(path.dirname(full.path), oneClick);
    assert.equal(await call('App.setSetting("defaultExportDir", "").ok'), true);
  });

  await t.test('import a file as a new save through the web view\'s file chooser', async () => {
    const source = path.join(exportDir, 'my-export.json');
    // a button of the page, clicked with the mouse: the chooser needs a user's click
    const box = await app.eval('main', `
      const b = document.createElement('button');
      b.id = 'e2eImport';
      b.textContent = '导入存档';
      Object.assign(b.style, { position: 'fixed', left: '40px', top: '120px', width: '160px', height: '48px', zIndex: '99999' });
      document.body.appendChild(b);
      window.__import = null;
      b.addEventListener('click', () => { App.importSave().then((r) => { window.__import = r; }); });
      const r = b.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`);
    const [id] = (await display.exec('xdotool', ['search', '--onlyvisible', '--name', '^Vorelin'])).split('\n').filter(Boolean);
    const geo = await display.exec('xdotool', ['getwindowgeometry', '--shell', id]);
    const g = Object.fromEntries(geo.split('\n').filter(Boolean).map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    await (await pagePointer(display, app, g))(box.x, box.y);
    await display.exec('xdotool', ['click', '1']);
    await answerDialog(display, { text: source, location: true });
    const r = await waitFor(() => call('window.__import'), { what: 'the import', timeout: 30000 });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.match(r.name, /^导入存档\d{12}$/);
    assert.equal(manifest().activeSave, r.name);
    assert.ok(await call(`App.graphStore.nodes.some((n) => n.text === '红点')`));
    assert.deepEqual(json(path.join(data, 'saves', `${r.name}.json`)), json(source));
    await call(`(document.getElementById('e2eImport').remove(), true)`);
  });

  await t.test('the diagnostics package is exported through the save dialog and holds no credential', async () => {
    await call(`App.setBackendConfig({ account: { uid: 'u1', token: 'tok-e2e-secret-1', email: 'me@example.com' } }) && App.whenSettingsSaved().then(() => true)`);
    await app.eval('main', `Logger.warn('请求失败 {"apiKey":"sk-e2e-secret-2"} token=tok-e2e-secret-3');
      await new Promise((r) => setTimeout(r, 400));`);
    // an older line written before the scrubber knew this key
    appendFileSync(path.join(data, 'logs', `app-${today}.log`), 'legacy Authorization: Bearer tok-e2e-secret-4 password=pw-e2e-5\n');
    assert.ok(readFileSync(path.join(data, 'secrets.json'), 'utf8').length > 0);

    // the diagnostics section of the settings screen: three working buttons on the desktop
    const section = await app.eval('main', `
      const div = document.createElement('div');
      App.ui._renderDiagnosticsSection(div);
      return [...div.querySelectorAll('button')].map((b) => ({ text: b.textContent, disabled: b.disabled }));`);
    assert.deepEqual(section, ['打开日志文件夹', '导出诊断包', '复制环境信息'].map((text) => ({ text, disabled: false })));

    const text = await call('App.buildDiagnostics()');
    const target = path.join(exportDir, 'diagnostics.txt');
    const pending = await startCall(app, `App.saveDiagnostics(${JSON.stringify(text)})`);
    await answerDialog(display, { text: target });
    assert.deepEqual(await pending.result(), { ok: true, path: target });
    const saved = readFileSync(target, 'utf8');
    assert.equal(saved, text);
    assert.ok(saved.startsWith('Vorelin 诊断包\n'));
    assert.match(saved, /webview\.version: 2\.\d+\.\d+/);
    assert.match(saved, /legacy Authorization: Bearer <redacted> password=<redacted>/);
    for (const secret of ['tok-e2e-secret-1', 'sk-e2e-secret-2', 'tok-e2e-secret-3', 'tok-e2e-secret-4', 'pw-e2e-5']) {
      assert.ok(!saved.includes(secret), secret);
    }
    assert.ok(!saved.includes(home.HOME), 'no home folder path');
  });

  await t.test('changing the data location moves the data, tells the user, reloads and then uses only the new folder', async () => {
    const location = path.join(home.root, '新位置');
    const before = await call('App.graphStore.nodes.length');
    const active = manifest().activeSave;
    // what the interface is told to show (whichever interface is in place)
    await app.eval('main', `window.__notices = [];
      const notify = App.ui.notify;
      App.ui.notify = function (text, options) { window.__notices.push(String(text)); return notify.call(this, text, options); };`);
    // a move refuses to start while a save runs ("正在保存，请稍后再试"): start it when the autosave of the steps
    // before has finished
    await waitFor(() => app.eval('main', 'return !App._saveRunning && !App.autoSaveScheduler.pending'), { what: 'no save running' });
    const r = await call(`App.changeDataLocation(${JSON.stringify(location)})`);
    assert.deepEqual(r, { ok: true, path: location });
    assert.deepEqual(await call('window.__notices'), ['存档位置已更改，正在重启…']);
    const moved = path.join(location, 'Vorelin');
    assert.ok(!existsSync(data), 'the old folder is gone');
    assert.ok(existsSync(path.join(moved, 'main.json')));
    assert.deepEqual(json(path.join(home.base, 'zq_config.json')), { dataDir: moved });

    // the page reloads and starts again on the new folder
    await waitFor(() => call('window.__zqAppReady !== true').catch(() => false), { what: 'the reload', timeout: 5000 });
    await app.waitForReady();
    const old = data;
    data = moved;
    assert.equal(await call('App.getDataDir()'), moved);
    assert.equal(await call('App.graphStore.nodes.length'), before);
    await call(`(App.graphStore.addNode({ id: 777, text: '搬家之后', x: 0, y: 0 }), true)`);
    assert.deepEqual(await call('App.saveToDisk()'), { ok: true });
    assert.deepEqual(await call(`App.createEmptySave('新目录里的')`), { ok: true, name: '新目录里的' });
    await call(`(Logger.warn('搬家后的日志'), true)`);
    assert.equal(manifest().activeSave, '新目录里的');
    assert.ok(json(path.join(moved, 'saves', `${active}.json`)).nodes.some((n) => n.text === '搬家之后'));
    assert.deepEqual(json(path.join(moved, 'saves', '新目录里的.json')).nodes, []);
    // the log line is written, and the reloaded page's start-up probe (3 s after its start) has compared its
    // snapshot with the baseline and logged the differences: the old folder has had its chances to be written to
    const log = path.join(moved, 'logs', `app-${today}.log`);
    await waitFor(() => existsSync(log) && readFileSync(log, 'utf8').includes('搬家后的日志'), { what: 'the log line in the new folder' });
    await waitFor(() => call('Boolean(App._envSnapshot && App._dpiWatchArmed)'), { what: 'the start-up probe done' });
    assert.ok(existsSync(path.join(moved, 'logs', 'env-baseline.json')));
    assert.ok(!existsSync(old), 'nothing was written to the old folder');
  });
});

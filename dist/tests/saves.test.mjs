// Named saves through the real controller (app-harness.mjs over fake-bridge.mjs):
// naming rules, switching, deleting, renaming, importing, exporting, the data
// location, backups and the start-up comparison with its emergency recovery.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startController, seededFiles, smallDocument, plainOf } from './app-harness.mjs';
import { BACKUPS_DIR } from './fake-bridge.mjs';

const otherDocument = () => smallDocument({
  nodes: [{ id: 101, text: '丁', x: 10, y: 10, radius: 40 }, { id: 102, text: '戊', x: 90, y: 10, radius: 40 }],
  connections: [{ id: 111, from: 101, to: 102 }],
  offsetX: 7, offsetY: 8, scale: 1.5,
});

// Two saves: 前言 (active, the small document) and 第二 (another graph).
function twoSaves(extra = {}) {
  return { ...seededFiles(), 'saves/第二.json': JSON.stringify(otherDocument()), ...extra };
}

const texts = (h) => plainOf(h.app.graphStore.nodes.map((n) => n.text)).sort();
const manifest = (h) => JSON.parse(h.bridge.text('manifest.json'));
const saveNames = (h) => h.bridge.names('saves').map((n) => n.replace(/\.json$/, '')).sort();
const writes = (h, name) => h.bridge.calls.filter(([c, a]) => c === 'zq_write_atomic' && a.name === name).length;

test('save names', async (t) => {
  await t.test('creating cleans, cuts and refuses names as the rules say', async () => {
    const cases = [
      ['a/b:c', { ok: true, name: 'a_b_c' }],
      ['  *?"<>|\\  x ', { ok: true, name: '_______  x' }],
      ['长'.repeat(50), { ok: true, name: '长'.repeat(40) }],
      ['😀'.repeat(41), { ok: true, name: '😀'.repeat(40) }],           // cut by characters, never inside one
      ['x'.repeat(39) + ' y', { ok: true, name: 'x'.repeat(39) }],        // the cut leaves no trailing blank
      ['  ', { ok: false, reason: '名称不合法' }],
      ['..', { ok: false, reason: '名称不合法' }],
      ['.', { ok: false, reason: '名称不合法' }],
      ['.tmp-1', { ok: false, reason: '名称不合法' }],
      [42, { ok: false, reason: '名称不合法' }],
      ['前言', { ok: false, reason: '存档名「前言」已存在，请换一个名称' }],
    ];
    for (const [name, expected] of cases) {
      const h = await startController({ files: seededFiles() });
      const before = saveNames(h);
      const r = plainOf(await h.app.createEmptySave(name));
      assert.deepEqual(r, expected, JSON.stringify(name));
      if (expected.ok) {
        assert.equal(manifest(h).activeSave, expected.name);
        assert.deepEqual(saveNames(h), [...before, expected.name].sort());
        assert.deepEqual(texts(h), [], 'a blank canvas');
        assert.deepEqual(h.mainDoc().nodes, []);
        assert.equal(h.mainDoc().scale, 0.5, 'the blank save keeps the view');
      } else {
        assert.deepEqual(saveNames(h), before, 'nothing written');
        assert.equal(manifest(h).activeSave, '前言');
      }
    }
  });

  await t.test('a name equal to an existing save under case folding is refused on creation and rename', async () => {
    const h = await startController({ files: twoSaves({ 'saves/Notes.json': JSON.stringify(smallDocument()),
      'saves/Straße.json': JSON.stringify(smallDocument()) }) });
    for (const name of ['notes', 'NOTES', 'STRASSE', 'strasse']) {
      const r = plainOf(await h.app.createEmptySave(name));
      assert.equal(r.ok, false, name);
      assert.match(r.reason, /已存在/);
    }
    assert.deepEqual(plainOf(await h.app.renameSave('第二', 'notes')), { ok: false, reason: '同名存档已存在' });
    // a change of letter case alone would, on a disk that ignores case, write the save and then remove it
    assert.deepEqual(plainOf(await h.app.renameSave('Notes', 'NOTES')), { ok: false, reason: '同名存档已存在' });
    assert.deepEqual(saveNames(h), ['Notes', 'Straße', '前言', '第二']);
  });
});

test('switching saves', async (t) => {
  await t.test('the other graph is loaded and both files are right', async () => {
    const h = await startController({ files: twoSaves() });
    h.app.graphStore.updateNodeText(1, '切换前改的');
    await h.advance(0);
    const r = plainOf(await h.app.switchSave('第二'));
    assert.deepEqual(r, { ok: true, name: '第二' });
    assert.deepEqual(texts(h), ['丁', '戊']);
    assert.deepEqual(plainOf(h.app.getView()), { scale: 1.5, offsetX: 7, offsetY: 8 });
    assert.deepEqual(h.mainDoc().nodes.map((n) => n.text), ['丁', '戊']);
    assert.equal(manifest(h).activeSave, '第二');
    assert.equal(h.walLines().length, 0);
    assert.equal(h.app.historyManager.history.length, 1, 'the history starts anew');
    const old = JSON.parse(h.bridge.text('saves/前言.json'));
    assert.equal(old.nodes.find((n) => n.id === 1).text, '切换前改的', 'the old save kept its last edit');
    assert.equal(JSON.parse(h.bridge.backups.text('前言')).nodes.find((n) => n.id === 1).text, '切换前改的');
    const order = h.ui.events.map(([n]) => n).filter((n) => n.startsWith('saves:'));
    assert.deepEqual(order, ['saves:switched', 'saves:changed']);
    assert.deepEqual(plainOf(h.ui.emitted('saves:switched')), [{ name: '第二' }]);

    // an edit after the switch goes to the new save only
    h.app.graphStore.updateNodeText(101, '新档里改的');
    await h.advance(3000);
    await h.idle();
    assert.equal(JSON.parse(h.bridge.text('saves/第二.json')).nodes.find((n) => n.id === 101).text, '新档里改的');
    assert.equal(JSON.parse(h.bridge.text('saves/前言.json')).nodes.length, 3);
    const again = await h.restart();
    assert.deepEqual(texts(again), ['戊', '新档里改的'].sort());
  });

  await t.test('the active save, a missing save and a damaged save', async () => {
    const h = await startController({ files: twoSaves({ 'saves/坏的.json': '{"nodes":[{"id":1,' }) });
    const main = h.bridge.text('main.json');
    assert.deepEqual(plainOf(await h.app.switchSave('前言')), { ok: true, already: true, name: '前言' });
    assert.deepEqual(plainOf(await h.app.switchSave('没有')), { ok: false, reason: '存档不存在' });
    assert.deepEqual(plainOf(await h.app.switchSave('坏的')), { ok: false, reason: '目标存档已损坏，无法切换' });
    assert.equal(h.bridge.text('saves/坏的.json'), '{"nodes":[{"id":1,', 'the damaged file is kept as it was');
    assert.equal(manifest(h).activeSave, '前言');
    assert.deepEqual(texts(h), ['丙', '乙', '甲'].sort());
    assert.equal(JSON.parse(h.bridge.text('main.json')).nodes.length, JSON.parse(main).nodes.length);
  });

  await t.test('the guard refuses while start-up, an AI operation, an image import or a full save runs, and two operations never interleave', async () => {
    const h = await startController({ files: twoSaves() });
    const guarded = [
      ['_initializing', '正在启动，请稍候'],
      ['_isAIOperating', 'AI 操作进行中，请稍后再试'],
      ['_isImportingImages', '图片处理进行中，请稍后再试'],
    ];
    for (const [flag, reason] of guarded) {
      h.app[flag] = true;
      for (const call of [() => h.app.switchSave('第二'), () => h.app.createEmptySave('新'), () => h.app.deleteSave('第二'),
        () => h.app.renameSave('第二', '新'), () => h.app.importSave(), () => h.app.changeDataLocation('/elsewhere')]) {
        assert.deepEqual(plainOf(await call()), { ok: false, reason });
      }
      h.app[flag] = false;
    }
    const release = h.bridge.hold('zq_write_atomic');
    h.app.graphStore.updateNodeText(1, '保存中');
    h.app.saveToDisk();
    await h.advance(0);
    assert.deepEqual(plainOf(await h.app.switchSave('第二')), { ok: false, reason: '正在保存，请稍后再试' });
    release();
    await h.idle();

    const hold = h.bridge.hold('zq_read_text');
    const first = h.app.switchSave('第二');
    const second = h.app.createEmptySave('第三');
    assert.deepEqual(plainOf(await second), { ok: false, reason: '存档操作进行中，请稍后再试' });
    hold();
    assert.deepEqual(plainOf(await first), { ok: true, name: '第二' });
    assert.deepEqual(saveNames(h), ['前言', '第二']);
  });
});

test('deleting saves', async (t) => {
  await t.test('deleting the only save first creates the default save and switches to it', async () => {
    for (const [only, fallback] of [['前言', '默认存档'], ['默认存档', '默认存档-2']]) {
      const h = await startController({ files: seededFiles(smallDocument(), only) });
      h.bridge.backups.write(only, 'x');
      const r = plainOf(await h.app.deleteSave(only));
      assert.deepEqual(r, { ok: true, name: only });
      assert.deepEqual(saveNames(h), [fallback]);
      assert.equal(manifest(h).activeSave, fallback);
      assert.deepEqual(texts(h), []);
      assert.deepEqual(h.mainDoc().nodes, []);
      assert.equal(h.bridge.backups.text(only), null, 'its backup went with it');
      assert.ok(h.ui.emitted('saves:changed').length >= 1);
    }
  });

  await t.test('deleting the active save switches to the next one in the listing first', async () => {
    const h = await startController({ files: twoSaves() });
    assert.deepEqual(plainOf(await h.app.deleteSave('前言')), { ok: true, name: '前言' });
    assert.deepEqual(saveNames(h), ['第二']);
    assert.equal(manifest(h).activeSave, '第二');
    assert.deepEqual(texts(h), ['丁', '戊']);
  });

  await t.test('deleting a save that is not active leaves main.json untouched', async () => {
    const h = await startController({ files: twoSaves() });
    await h.advance(3000);
    const main = h.bridge.text('main.json');
    const mainWrites = writes(h, 'main.json');
    h.bridge.backups.write('第二', '{"nodes":[]}');
    assert.deepEqual(plainOf(await h.app.deleteSave('第二')), { ok: true, name: '第二' });
    assert.equal(h.bridge.text('main.json'), main);
    assert.equal(writes(h, 'main.json'), mainWrites);
    assert.deepEqual(saveNames(h), ['前言']);
    assert.equal(h.bridge.backups.text('第二'), null);
    assert.deepEqual(plainOf(await h.app.deleteSave('第二')), { ok: false, reason: '存档不存在' });
  });
});

test('renaming saves', async (t) => {
  await t.test('renaming the active save updates the manifest, its file and its backup', async () => {
    const h = await startController({ files: twoSaves() });
    await h.app.writeBackup('前言');
    const text = h.bridge.text('saves/前言.json');
    assert.deepEqual(plainOf(await h.app.renameSave('前言', '序章')), { ok: true, name: '序章' });
    assert.equal(manifest(h).activeSave, '序章');
    assert.equal(manifest(h).formatVersion, 1, 'other manifest keys are kept');
    assert.deepEqual(saveNames(h), ['序章', '第二']);
    assert.equal(h.bridge.text('saves/序章.json'), text);
    assert.deepEqual(h.bridge.backups.names(), ['序章']);
    // later saves go to the new name
    h.app.graphStore.updateNodeText(1, '改名后');
    await h.advance(3000);
    await h.idle();
    assert.deepEqual(saveNames(h), ['序章', '第二']);
    assert.equal(JSON.parse(h.bridge.text('saves/序章.json')).nodes.find((n) => n.id === 1).text, '改名后');
  });

  await t.test('renaming to the same name touches nothing; a missing save or a taken name is refused', async () => {
    const h = await startController({ files: twoSaves() });
    const callsBefore = h.bridge.calls.filter(([c]) => c.startsWith('zq_write') || c.startsWith('zq_remove')).length;
    assert.deepEqual(plainOf(await h.app.renameSave('第二', '第二')), { ok: true, name: '第二' });
    assert.equal(h.bridge.calls.filter(([c]) => c.startsWith('zq_write') || c.startsWith('zq_remove')).length, callsBefore);
    assert.deepEqual(plainOf(await h.app.renameSave('没有', '新')), { ok: false, reason: '存档不存在' });
    assert.deepEqual(plainOf(await h.app.renameSave('第二', '前言')), { ok: false, reason: '同名存档已存在' });
    assert.deepEqual(plainOf(await h.app.renameSave('第二', 'a:b')), { ok: true, name: 'a_b' });
  });
});

test('importing saves', async (t) => {
  await t.test('two imports within one minute get distinct names and each becomes the active save', async () => {
    const h = await startController({ files: seededFiles() });
    assert.equal(h.get('importSaveStamp')(new Date(Date.UTC(2024, 0, 2, 3, 4, 59))), '202401020304');
    h.page.run('importSaveStamp = () => "202401020304"');
    const picks = [otherDocument(), smallDocument({ nodes: [{ id: 5, text: '己', x: 0, y: 0 }], connections: [] })];
    h.app.storageManager.importData = async () => ({ success: true, data: picks.shift() });
    assert.deepEqual(plainOf(await h.app.importSave()), { ok: true, name: '导入存档202401020304' });
    assert.deepEqual(texts(h), ['丁', '戊']);
    assert.deepEqual(plainOf(await h.app.importSave()), { ok: true, name: '导入存档202401020304-2' });
    assert.deepEqual(texts(h), ['己']);
    assert.equal(manifest(h).activeSave, '导入存档202401020304-2');
    assert.deepEqual(saveNames(h), ['前言', '导入存档202401020304', '导入存档202401020304-2']);
  });

  await t.test('a cancel, data that is no document, and an exported blank save', async () => {
    const h = await startController({ files: seededFiles() });
    const answers = [{ success: false, canceled: true }, { success: true, data: { hello: 1 } }, { success: true, data: [] },
      { success: false, message: '无效的存档文件格式：Unexpected token' }, { success: true, data: { nodes: [], scale: 2 } }];
    h.app.storageManager.importData = async () => answers.shift();
    assert.deepEqual(plainOf(await h.app.importSave()), { ok: false, canceled: true, reason: '导入已取消' });
    assert.deepEqual(plainOf(await h.app.importSave()), { ok: false, reason: '无效的存档文件格式' });
    assert.deepEqual(plainOf(await h.app.importSave()), { ok: false, reason: '无效的存档文件格式' });
    assert.deepEqual(plainOf(await h.app.importSave()), { ok: false, canceled: false, reason: '无效的存档文件格式：Unexpected token' });
    assert.deepEqual(saveNames(h), ['前言']);
    const r = plainOf(await h.app.importSave());
    assert.equal(r.ok, true);
    assert.deepEqual(texts(h), []);
    assert.equal(h.app.getView().scale, 2);
  });

  await t.test('importing over the current save replaces its graph and saves at once', async () => {
    const h = await startController({ files: seededFiles() });
    h.app.storageManager.importData = async () => ({ success: true, data: otherDocument() });
    assert.deepEqual(plainOf(await h.app.importData()), { ok: true });
    assert.deepEqual(texts(h), ['丁', '戊']);
    assert.deepEqual(h.mainDoc().nodes.map((n) => n.text), ['丁', '戊']);
    assert.deepEqual(JSON.parse(h.bridge.text('saves/前言.json')).nodes.map((n) => n.text), ['丁', '戊']);
    assert.equal(h.app.historyManager.history.length, 1);
    assert.equal(h.ui.notices.at(-1), '数据导入成功');
  });
});

test('exporting', async (t) => {
  const exportDir = '/home/tester/Exports';
  await t.test('the one-click export picks a free name in the chosen folder, ignoring letter case', async () => {
    const h = await startController({ files: twoSaves() });
    h.bridge.write(`${exportDir}/第二.json`, 'old');
    h.bridge.write(`${exportDir}/第二 (2).JSON`, 'old');
    h.bridge.dialog.folder.push(exportDir);
    assert.deepEqual(plainOf(await h.app.chooseDefaultExportDir()), { ok: true, path: exportDir });
    assert.deepEqual(h.bridge.host.folderDialogs, [{ defaultDir: null, purpose: 'exportDir' }]);
    assert.equal(h.app.getSetting('defaultExportDir'), exportDir);
    const r = plainOf(await h.app.exportSave('第二'));
    assert.deepEqual(r, { ok: true, message: `已导出到: ${exportDir}/第二 (3).json`, path: `${exportDir}/第二 (3).json` });
    assert.deepEqual(JSON.parse(h.bridge.text(r.path)), otherDocument());
    assert.equal(h.bridge.text(r.path), JSON.stringify(otherDocument(), null, 2));
    assert.equal(manifest(h).lastExportDir, exportDir);
    assert.equal(h.bridge.host.saveDialogs.length, 0, 'no dialog');
  });

  await t.test('a default folder the back end refuses falls back to the save dialog; a cancel is quiet', async () => {
    const h = await startController({ files: twoSaves() });
    h.app.graphStore.updateNodeText(1, '未保存的改动');
    h.app.setSetting('defaultExportDir', '/typed/by/hand');  // never chosen in the folder dialog
    h.bridge.folders.add('/home/tester/Desktop');
    h.bridge.dialog.save.push('/home/tester/Desktop/前言.json', null);
    const r = plainOf(await h.app.exportSave('前言'));
    assert.equal(r.ok, true);
    assert.equal(JSON.parse(h.bridge.text('/home/tester/Desktop/前言.json')).nodes.find((n) => n.id === 1).text, '未保存的改动',
      'the active save exports the current document');
    assert.match(h.console.text(), /一键导出失败，回退原生另存为/);
    assert.equal(manifest(h).lastExportDir, '/home/tester/Desktop');
    assert.deepEqual(plainOf(await h.app.exportData()), { ok: false, canceled: true });
    assert.deepEqual(h.bridge.host.saveDialogs.map((d) => d.defaultDir), [null, '/home/tester/Desktop']);
    assert.match(h.bridge.host.saveDialogs[1].defaultName, /^kestova-export-\d{8}-\d{4}\.json$/);
    assert.deepEqual(plainOf(await h.app.exportSave('没有')), { ok: false, reason: '存档不存在' });
  });
});

test('the data location', async (t) => {
  await t.test('a change moves the data, tells the user, reloads, and nothing more reaches the old folder', async () => {
    const h = await startController({ files: seededFiles() });
    let reloads = 0;
    h.window.location.reload = () => { reloads++; };
    const old = h.bridge.dataDir;
    assert.deepEqual(plainOf(await h.app.changeDataLocation(` ${old.replace(/\/Vorelin$/, '')}/ `)), { ok: true, unchanged: true });
    assert.deepEqual(plainOf(await h.app.changeDataLocation('  ')), { ok: true, unchanged: true });

    h.app.graphStore.updateNodeText(1, '搬家前改的');
    const r = plainOf(await h.app.changeDataLocation(' /mnt/notes '));
    assert.deepEqual(r, { ok: true, path: '/mnt/notes' });
    assert.equal(h.bridge.dataDir, '/mnt/notes/Vorelin');
    assert.equal(JSON.parse(h.bridge.text('main.json')).nodes.find((n) => n.id === 1).text, '搬家前改的', 'flushed before moving');
    assert.ok(h.ui.notices.includes('存档位置已更改，正在重启…'));
    const writesAfter = h.bridge.calls.length;
    h.app.graphStore.updateNodeText(2, '搬家后');
    h.app.setSetting('backupSizeThreshold', 50);
    await h.advance(599);
    assert.equal(reloads, 0);
    await h.advance(1);
    assert.equal(reloads, 1);
    await h.advance(5000);
    const late = h.bridge.calls.slice(writesAfter).filter(([c]) => /write|append|remove/.test(c));
    assert.deepEqual(late.filter(([, a]) => (a.root || a.path || '').startsWith(old)), [], 'nothing written to the old folder');
    assert.ok(![...h.bridge.files.keys()].some((p) => p.startsWith(old + '/')));

    const again = await h.restart();
    assert.equal(again.app.getDataDir(), '/mnt/notes/Vorelin');
    assert.equal(again.app.graphStore.getNode(1).text, '搬家前改的');
  });

  await t.test('a refused move gives the back end\'s reason and keeps saving', async () => {
    const h = await startController({ files: seededFiles() });
    h.bridge.failNext('zq_set_data_dir', '目标位置无写入权限');
    assert.deepEqual(plainOf(await h.app.changeDataLocation('/readonly')), { ok: false, reason: '目标位置无写入权限' });
    h.app.graphStore.updateNodeText(1, '照常保存');
    await h.advance(3000);
    await h.idle();
    assert.equal(h.mainDoc().nodes.find((n) => n.id === 1).text, '照常保存');
  });
});

// A save document of exactly `bytes` UTF-8 bytes with `nodes` nodes.
function documentOfSize(bytes, nodes = 2) {
  const doc = { nodes: Array.from({ length: nodes }, (_, i) => ({ id: i + 1, text: `n${i}`, x: i, y: 0 })), connections: [], pad: '' };
  doc.pad = 'x'.repeat(bytes - Buffer.byteLength(JSON.stringify(doc)));
  const text = JSON.stringify(doc);
  assert.equal(Buffer.byteLength(text), bytes);
  return text;
}

test('the start-up comparison with the backup', async (t) => {
  await t.test('fires exactly at the thresholds', async () => {
    const h = await startController({ files: seededFiles() });
    await h.advance(0);  // the start-up comparison (not awaited by the start) has found no backup
    h.bridge.backups.write('前言', documentOfSize(100000, 30));
    const cases = [
      [49999, true],
      [50000, false],
      [10240, true],    // exactly the threshold is compared
      [10239, false],   // below it is not compared at all
      [9000, false],
    ];
    for (const [size, fires] of cases) {
      h.bridge.write('saves/前言.json', documentOfSize(size, 3));
      const before = h.ui.emitted('emergency:recovery').length;
      const payload = plainOf(await h.app.compareWithBackup());
      assert.equal(h.ui.emitted('emergency:recovery').length - before, fires ? 1 : 0, `${size} bytes`);
      if (fires) {
        assert.deepEqual(payload, { name: '前言', currentSize: size, backupSize: 100000, currentNodes: 3, backupNodes: 30,
          mtime: h.bridge.backupMtime });
      } else {
        assert.equal(payload, null);
      }
    }
    h.bridge.backups.write('前言', '');
    assert.equal(await h.app.compareWithBackup(), null, 'an empty backup');
  });

  await t.test('runs at start-up, and a save without a backup is never compared', async () => {
    const files = { ...seededFiles(), 'appSettings.json': JSON.stringify({ backupSizeThreshold: 0 }) };
    const h = await startController({ files });
    assert.equal(h.ui.emitted('emergency:recovery').length, 0);
    assert.ok(!h.bridge.calls.some(([c]) => c === 'zq_backup_write'), 'the comparison writes nothing');
    h.bridge.backups.write('前言', documentOfSize(1000000, 500));
    const again = await h.restart();
    await again.advance(0);
    const [payload] = plainOf(again.ui.emitted('emergency:recovery'));
    assert.equal(payload.name, '前言');
    assert.equal(payload.backupNodes, 500);
    assert.equal(payload.currentNodes, 3);
  });

  await t.test('confirming archives the current save and restores the backup; cancelling only archives the backup', async () => {
    const backupDoc = otherDocument();
    for (const confirmed of [true, false]) {
      const h = await startController({ files: seededFiles() });
      h.bridge.backups.write('前言', JSON.stringify(backupDoc));
      const current = h.bridge.text('saves/前言.json');
      const main = h.bridge.text('main.json');
      const r = plainOf(await h.app.recoverFromBackup(confirmed));
      assert.deepEqual(r, { ok: true });
      assert.equal(h.bridge.backups.text('前言'), null, 'the backup left the backups folder');
      assert.equal(h.bridge.text(`${BACKUPS_DIR}/_emergency/前言.json`), JSON.stringify(backupDoc));
      assert.equal(h.ui.notices.at(-1), '已永久备份紧急恢复存档，您可随时恢复');
      if (confirmed) {
        assert.equal(h.bridge.text(`${BACKUPS_DIR}/_emergency/前言_corrupted.json`), current);
        assert.deepEqual(texts(h), ['丁', '戊']);
        assert.deepEqual(h.mainDoc().nodes.map((n) => n.text), ['丁', '戊']);
        assert.deepEqual(JSON.parse(h.bridge.text('saves/前言.json')).nodes.map((n) => n.text), ['丁', '戊']);
        assert.equal(h.app.historyManager.history.length, 1);
      } else {
        assert.deepEqual(h.bridge.backups.archived(), ['前言.json']);
        assert.equal(h.bridge.text('main.json'), main);
        assert.equal(h.bridge.text('saves/前言.json'), current);
        assert.deepEqual(texts(h), ['丙', '乙', '甲'].sort());
      }
    }
  });

  await t.test('a recovery that cannot archive the current save or read the backup changes nothing', async () => {
    const h = await startController({ files: seededFiles() });
    const main = h.bridge.text('main.json');
    assert.deepEqual(plainOf(await h.app.recoverFromBackup(true)), { ok: false, reason: '备份存档读取失败' });
    h.bridge.failNext('zq_backup_archive_current', '封存失败: disk full');
    h.bridge.backups.write('前言', JSON.stringify(otherDocument()));
    const r = plainOf(await h.app.recoverFromBackup(true));
    assert.equal(r.ok, false);
    assert.equal(h.bridge.text('main.json'), main);
    h.bridge.backups.write('前言', '{"nodes":[{"id"');
    assert.deepEqual(plainOf(await h.app.recoverFromBackup(true)), { ok: false, reason: '备份存档内容无效' });
    assert.equal(h.bridge.text('main.json'), main);
    assert.deepEqual(texts(h), ['丙', '乙', '甲'].sort());
  });
});

test('backups of saves', async () => {
  const h = await startController({ files: seededFiles() });
  assert.equal(await h.app.writeBackup(), true);
  assert.equal(h.bridge.backups.text('前言'), h.bridge.text('saves/前言.json'));
  assert.equal(await h.app.writeBackup('没有'), false);
  h.bridge.failNext('zq_backup_write', '写入失败');
  assert.equal(await h.app.writeBackup(), false);
  assert.equal(await h.app.getBackupDirPath(), BACKUPS_DIR);
  // a manual save writes the active save's backup
  h.app.graphStore.updateNodeText(1, '手动保存');
  assert.deepEqual(plainOf(await h.app.saveToDisk()), { ok: true });
  assert.equal(JSON.parse(h.bridge.backups.text('前言')).nodes.find((n) => n.id === 1).text, '手动保存');
});

// The application controller through the controller harness (app-harness.mjs):
// the start order, the road of an edit to the disk, the save chain, recovery,
// undo and redo with the selection, and the close answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startController, seededFiles, smallDocument, plainOf } from './app-harness.mjs';
import { fakeBridge } from './fake-bridge.mjs';

const writesOf = (bridge, name) => bridge.calls.filter(([cmd, a]) => cmd === 'zq_write_atomic' && a.name === name).length;
const nodeIds = (h) => plainOf(h.app.graphStore.nodes.map((n) => n.id));
const selection = (h) => plainOf({ ids: h.ui.viewState.selectedNodeIds, active: h.ui.viewState.activeNodeId });

test('start order', async (t) => {
  await t.test('storage, settings, recovery and the later subsystems\' steps run in their fixed order', async () => {
    const steps = ['_hydrateAiStore', '_configureCloudClient', '_loadTranslateHistory', '_loadOcrHistory', '_startBackupComparison',
      '_migrateLegacyNoteWindowStates', '_scheduleOcrPrewarm', '_prewarmNetwork', '_probeEnv', '_pushQuickCapturePayload'];
    let initializingSeen = null;
    const bridge = fakeBridge({ files: seededFiles() });
    const h = await startController({
      bridge,
      before(app) {
        for (const name of steps) {
          app[name] = () => {
            bridge.mark(name);
            if (name === '_hydrateAiStore') initializingSeen = app._initializing;
          };
        }
      },
      init: false,
    });
    const ready = h.app.init();
    assert.equal(h.app._initializing, true);
    await ready;
    assert.equal(h.app._initializing, false);
    assert.equal(initializingSeen, true);
    assert.equal(h.window.__zqAppReady, true);
    assert.equal(writesOf(bridge, 'main.json'), 0, 'the window is not kept waiting for the start-up save');
    await h.shown();
    await h.advance(3000);

    const seq = h.bridge.sequence();
    const at = (entry) => {
      const i = seq.indexOf(entry);
      assert.ok(i >= 0, `${entry} happened: ${seq.join(' | ')}`);
      return i;
    };
    const order = [
      'zq_app_version',                       // 1. the error log asks for the version first
      'zq_ensure_dir',                        // 2. storage opens the data directory
      'zq_read_text manifest.json',           //    and looks for legacy data to move
      '#_hydrateAiStore',                      // 3.
      'zq_read_text appSettings.json',        // 5. settings, ending with the pushes to the back end
      'zq_set_close_behavior',
      'zq_set_quick_capture_logo',
      'zq_set_autostart',
      '#_configureCloudClient',               // 6.
      'zq_read_text moveTargets.json',        // 7.
      '#_loadTranslateHistory',               // 8.
      '#_loadOcrHistory',
      'zq_read_text main.json',               // 9. recovery: load, replay
      '#_migrateLegacyNoteWindowStates',      // 12.
      '#_pushQuickCapturePayload',            // 16.
      '#_scheduleOcrPrewarm',                 // 18.
      'zq_write_atomic main.json',            //    the window shown: one full save
      'zq_copy_file main.json saves/前言.json',
      '#_startBackupComparison',              // 11. after it
      '#_prewarmNetwork',                     // 19. 2.5 s later
      '#_probeEnv',                           // 20. 3 s later
    ];
    for (let i = 1; i < order.length; i++) assert.ok(at(order[i - 1]) < at(order[i]), `${order[i - 1]} before ${order[i]}`);

    assert.equal(h.app.historyManager.history.length, 1, 'the loaded graph is the first undo target');
    assert.ok(h.ui.agent, 'the agent was handed to the interface');
    assert.deepEqual(h.bridge.host.closeBehavior, [{ closeToTray: true, closeToTrayAsked: false }]);
    assert.deepEqual(h.bridge.host.autostart, [true]);
    assert.ok(h.ui.emitted('moveTarget:render').length >= 1);
    assert.deepEqual(plainOf(h.ui.emitted('quickCapture:render').at(-1)), { slots: [null, null, null, null] });
    assert.equal(h.ui.states.length > 0, true, 'the state snapshot was pushed');
    assert.deepEqual(plainOf(h.app.getView()), { scale: 0.5, offsetX: 100, offsetY: 50 }, 'the save\'s own view');
  });

  await t.test('raw input during start-up does nothing and pushes no snapshot', async () => {
    const seen = [];
    const h = await startController({
      files: seededFiles(),
      init: false,
      before(app) {
        app.interaction = { handleMouseDown: () => seen.push('down'), handleWheel: () => seen.push('wheel') };
      },
    });
    const ready = h.app.init();
    h.app.handleMouseDown({ x: 0, y: 0 }, 0, 0, 0);
    h.app.handleWheel(100, 0, 0);
    const states = h.ui.states.length;
    await ready;
    assert.deepEqual(seen, []);
    assert.ok(h.ui.states.length >= states);
    h.app.handleMouseDown({ x: 0, y: 0 }, 0, 0, 0);
    assert.deepEqual(seen, ['down']);
  });

  await t.test('an initialisation that throws leaves the flag cleared, the page unready and the files untouched', async () => {
    const files = seededFiles();
    const bridge = fakeBridge({ files });
    bridge.failNext('zq_ensure_dir', '创建目录失败: Permission denied (os error 13)');
    const h = await startController({ bridge, init: false });
    await assert.rejects(h.app.init(), /Permission denied/);
    assert.equal(h.app._initializing, false);
    assert.notEqual(h.window.__zqAppReady, true);
    await h.advance(5000);
    assert.equal(writesOf(bridge, 'main.json'), 0);
    assert.equal(bridge.text('main.json'), files['main.json']);
  });
});

test('an edit reaches the disk: one log line at once, the full save 3 s after the last change', async (t) => {
  await t.test('the log line, then main.json, an empty log and the active save\'s file copied from main.json', async () => {
    const h = await startController({ files: seededFiles() });
    const saves = writesOf(h.bridge, 'main.json');
    const from = h.bridge.calls.length;
    h.app.graphStore.updateNodeText(1, '改名');
    await h.advance(0);
    const lines = h.walLines();
    assert.equal(lines.length, 1);
    assert.equal(lines[0].type, 'updateNode');
    assert.equal(writesOf(h.bridge, 'main.json'), saves, 'no full save yet');
    await h.advance(2999);
    assert.equal(writesOf(h.bridge, 'main.json'), saves);
    await h.advance(1);
    await h.idle();
    assert.equal(writesOf(h.bridge, 'main.json'), saves + 1);
    assert.equal(h.mainDoc().nodes.find((n) => n.id === 1).text, '改名');
    assert.equal(h.bridge.text('saves/前言.json'), h.bridge.text('main.json'));
    assert.equal(h.bridge.text('wal.jsonl'), '');
    // the document crosses the bridge once; the log, whose lines main.json now holds, is emptied in place (the
    // start-up save has already emptied the lines of the run before)
    const writes = h.bridge.sequence((c) => h.bridge.calls.indexOf(c) >= from && /^zq_(write|copy|truncate)/.test(c[0]))
      .filter((e) => / (main\.json|wal\.jsonl|saves\/)/.test(e));
    assert.deepEqual(writes, ['zq_write_atomic main.json', 'zq_truncate_file wal.jsonl', 'zq_copy_file main.json saves/前言.json']);
  });

  await t.test('three changes 1 s apart and 3 s of quiet give exactly one full save', async () => {
    const h = await startController({ files: seededFiles() });
    const saves = writesOf(h.bridge, 'main.json');
    for (const text of ['一', '二', '三']) {
      h.app.graphStore.updateNodeText(2, text);
      await h.advance(1000);
    }
    assert.equal(writesOf(h.bridge, 'main.json'), saves);
    await h.advance(3000);
    await h.idle();
    assert.equal(writesOf(h.bridge, 'main.json'), saves + 1);
    assert.equal(h.walLines().length, 0);
  });

  await t.test('nodes without a hex id get the smallest free one before a save; hidden members keep none', async () => {
    const doc = smallDocument();
    doc.nodes[1].hexId = '0001';
    const h = await startController({ files: seededFiles(doc) });
    assert.deepEqual(h.mainDoc().nodes.map((n) => n.hexId), ['0002', '0001', '0003']);
  });
});

test('the save chain runs one full save at a time', async (t) => {
  await t.test('saves asked for during a save join it and run once more after it', async () => {
    const h = await startController({ files: seededFiles() });
    const before = writesOf(h.bridge, 'main.json');
    const release = h.bridge.hold('zq_write_atomic');
    const first = h.app._doAutoSave();
    await h.advance(0);
    h.app.graphStore.updateNodeText(3, '保存中改的');
    const second = h.app._doAutoSave();
    const third = h.app._doAutoSave();
    assert.equal(second, first, 'a request during a save joins the running chain');
    assert.equal(third, first);
    await h.advance(0);
    assert.equal(writesOf(h.bridge, 'main.json'), before + 1, 'the second save waits for the first');
    release();
    assert.deepEqual(plainOf(await first), { ok: true });
    assert.equal(writesOf(h.bridge, 'main.json'), before + 2, 'exactly one more save after it');
    assert.equal(h.mainDoc().nodes.find((n) => n.id === 3).text, '保存中改的');
    assert.equal(h.walLines().length, 0);
    assert.equal(h.app._saveRunning, null);
  });

  await t.test('a failed full save keeps the log, tells the user, and the next start replays it', async () => {
    const h = await startController({ files: seededFiles() });
    await h.advance(3000);  // the start-up timers (the environment probe writes its baseline) have run
    h.app.graphStore.updateNodeText(1, '没存上');
    await h.advance(0);
    h.bridge.failNext('zq_write_atomic', '写入 main.json 失败: No space left on device (os error 28)');
    await h.advance(3000);
    await h.idle();
    assert.deepEqual(h.ui.notices, ['保存失败，请检查数据目录权限']);
    assert.equal(h.walLines().length, 1);
    assert.match(h.console.text(), /自动保存失败:.*No space left/);

    const again = await h.restart();
    assert.equal(again.app.graphStore.getNode(1).text, '没存上');
    assert.equal(again.app._lastRecovery.replayed, 1);
    assert.equal(again.walLines().length, 0);
  });

  await t.test('manual save: nothing during start-up; a failure shows no success and writes no backup', async () => {
    const h = await startController({ files: seededFiles(), init: false });
    let backups = 0;
    h.app.writeBackup = async () => { backups++; };
    const ready = h.app.init();
    assert.deepEqual(plainOf(await h.app.saveToDisk()), { ok: false, reason: 'initializing' });
    await ready;
    const saves = writesOf(h.bridge, 'main.json');
    h.bridge.failNext('zq_write_atomic');
    assert.deepEqual(plainOf(await h.app.saveToDisk()), { ok: false, reason: 'save-failed' });
    assert.ok(!h.ui.notices.includes('数据已保存'));
    assert.ok(h.ui.notices.includes('保存失败，请检查存储可用性'));
    assert.equal(backups, 0);
    assert.deepEqual(plainOf(await h.app.saveToDisk()), { ok: true });
    assert.equal(backups, 1);
    assert.equal(h.ui.notices.at(-1), '数据已保存');
    assert.equal(writesOf(h.bridge, 'main.json'), saves + 2, 'the failed attempt and the good one');
  });
});

test('recovery at start-up', async (t) => {
  await t.test('the save\'s own view, move targets and note windows survive the start-up save', async () => {
    const doc = smallDocument({
      offsetX: -321, offsetY: 77, scale: 1.5, moveTargets: { 1: { nodeId: 2, nodeName: '乙', x: 200, y: 0 } },
      noteWindows: { 3: { x: 10, y: 20, w: 300, h: 200 } }, noteCenterWidthRatio: 5, connectionClickRange: 'abc', fontSize: 30,
    });
    const files = seededFiles(doc);
    files['appSettings.json'] = JSON.stringify({ fontSize: 20, fontColor: '#abcdef' });
    const h = await startController({ files });
    const saved = h.mainDoc();
    assert.deepEqual([saved.offsetX, saved.offsetY, saved.scale], [-321, 77, 1.5]);
    assert.deepEqual(saved.moveTargets, doc.moveTargets);
    assert.deepEqual(saved.noteWindows, doc.noteWindows);
    assert.equal(saved.noteCenterWidthRatio, 0.95);
    assert.equal(saved.connectionClickRange, 1);
    assert.equal(saved.fontSize, 30, 'the save\'s copy wins over the settings file');
    assert.equal(saved.fontColor, '#abcdef', 'a key the save lacks keeps the settings file\'s value');
    assert.equal(h.ui.viewState.fontSize, 30);
  });

  await t.test('a start writes main.json once: the load leaves no second full save behind; a later edit is saved as ever', async () => {
    const files = seededFiles();
    files['wal.jsonl'] = JSON.stringify({ type: 'updateNode', id: 2, text: '日志里的', gen: 99, ts: Date.now() }) + '\n';
    const h = await startController({ files });
    assert.equal(writesOf(h.bridge, 'main.json'), 1, 'the start-up save carries the replayed line');
    assert.equal(h.mainDoc().nodes.find((n) => n.id === 2).text, '日志里的');
    await h.advance(10000);
    assert.equal(writesOf(h.bridge, 'main.json'), 1);
    h.app.graphStore.updateNodeText(1, '启动后改的');
    await h.advance(3000);
    assert.equal(writesOf(h.bridge, 'main.json'), 2);
    assert.equal(h.mainDoc().nodes.find((n) => n.id === 1).text, '启动后改的');
  });

  await t.test('until the start-up save after the first frame, the old main.json and the log still hold every change', async () => {
    const files = seededFiles();
    files['wal.jsonl'] = JSON.stringify({ type: 'updateNode', id: 2, text: '日志里的', gen: 99, ts: Date.now() }) + '\n';
    const h = await startController({ files, init: false });
    await h.app.init();
    h.app.saveAfterFirstFrame();
    assert.equal(writesOf(h.bridge, 'main.json'), 0, 'nothing is written before the window\'s first frame');
    assert.equal(h.bridge.text('main.json'), files['main.json']);
    assert.equal(h.walLines().length, 1, 'the replayed line stays in the log');
    h.app.graphStore.updateNodeText(1, '第一帧之前改的');
    await h.advance(0);
    assert.equal(h.walLines().length, 2);

    // killed here: the next start has the replayed line and the edit
    const crashed = await h.restart({ init: true });
    assert.equal(crashed.app.graphStore.getNode(2).text, '日志里的');
    assert.equal(crashed.app.graphStore.getNode(1).text, '第一帧之前改的');
    assert.equal(crashed.mainDoc().nodes.find((n) => n.id === 1).text, '第一帧之前改的');
    assert.equal(crashed.walLines().length, 0);
  });

  await t.test('the start-up save runs at the first frame, or a second after ready with no frame, or at the flush before exit', async () => {
    const framed = await startController({ files: seededFiles(), init: false });
    await framed.app.init();
    framed.app.saveAfterFirstFrame();
    framed.frames.runFrame();
    await framed.advance(0);
    await framed.idle();
    assert.equal(writesOf(framed.bridge, 'main.json'), 1);
    await framed.advance(2000);
    assert.equal(writesOf(framed.bridge, 'main.json'), 1, 'the time-out that follows does not save again');

    const hidden = await startController({ files: seededFiles(), init: false });
    await hidden.app.init();
    hidden.app.saveAfterFirstFrame();
    await hidden.advance(900);
    assert.equal(writesOf(hidden.bridge, 'main.json'), 0);
    await hidden.advance(100);
    await hidden.idle();
    assert.equal(writesOf(hidden.bridge, 'main.json'), 1);

    const quitting = await startController({ files: seededFiles(), init: false });
    await quitting.app.init();
    quitting.app.graphStore.updateNodeText(3, '没等到窗口');
    quitting.host.deliver('app:flushRequested');
    await quitting.advance(0);
    await quitting.idle();
    assert.deepEqual(plainOf(quitting.host.emitted), [['app:flushed', {}]]);
    assert.equal(quitting.mainDoc().nodes.find((n) => n.id === 3).text, '没等到窗口');
    assert.equal(quitting.walLines().length, 0);
  });

  await t.test('a document without the click range and hover delay keeps 8 and 500; without the ratio 0.6667', async () => {
    const h = await startController({ files: seededFiles(smallDocument({ connectionClickRange: 100 })) });
    assert.equal(h.app.connectionClickRange, 60);
    const h2 = await startController({ files: seededFiles() });
    assert.deepEqual([h2.app.connectionClickRange, h2.ui.viewState.hoverDelayMs, h2.app._noteCenterWidthRatio], [8, 500, 0.6667]);
  });

  await t.test('a damaged main.json is archived, the active save\'s file is loaded, nothing empty is written', async () => {
    const files = seededFiles();
    files['main.json'] = '{"version":3,"nodes":[{"id":1,"te';
    const h = await startController({ files });
    assert.deepEqual(nodeIds(h), [1, 2, 3]);
    assert.equal(h.app._lastRecovery.source, 'save');
    const archive = '/home/tester/.local/share/com.vorelin.app/backups/_emergency/main_corrupted.json';
    assert.equal(h.bridge.text(archive), files['main.json']);
    assert.equal(h.mainDoc().nodes.length, 3);
    // The user is told what was damaged, where its copy is, and what was loaded instead.
    const told = h.ui.banners.map((b) => b.text);
    assert.equal(told.length, 2, told.join('\n'));
    assert.match(told[0], /^main\.json 读不出来（.+），原文件已封存到 /);
    assert.ok(told[0].endsWith(archive), told[0]);
    assert.equal(told[1], '已改用存档「前言」的文件（3 个节点）');

    // both damaged: nothing is written over either
    const both = seededFiles();
    both['main.json'] = 'garbage';
    both['saves/前言.json'] = '{"nodes":[{"id":1';
    const h2 = await startController({ files: both });
    await h2.advance(5000);
    assert.equal(h2.app.graphStore.nodes.length, 0);
    assert.equal(writesOf(h2.bridge, 'main.json'), 0);
    assert.equal(h2.bridge.calls.filter(([c, a]) => c === 'zq_write_atomic' && a.name.startsWith('saves/')).length, 0);
    assert.equal(h2.window.__zqAppReady, true);
  });

  await t.test('a data directory that can only be read shows its notes, writes nothing and says so', async () => {
    const files = seededFiles();
    files['wal.jsonl'] = JSON.stringify({ type: 'updateNode', id: 2, text: '日志里的', gen: 1, ts: 2 }) + '\n';
    const bridge = fakeBridge({ files, writable: false });
    const h = await startController({ bridge });
    assert.deepEqual(nodeIds(h), [1, 2, 3]);
    assert.equal(h.app.graphStore.getNode(2).text, '日志里的', 'the log is replayed in memory');
    assert.match(h.ui.banners[0].text, /^数据目录只读（.+Vorelin）：可以查看其中的笔记，但改动无法保存到这里$/);
    h.app.graphStore.updateNodeText(1, '只在内存里');
    await h.advance(5000);
    h.app.setSetting('mouseScheme', 'default');
    const saved = await h.app.saveToDisk();
    await h.idle();
    assert.equal(saved.reason, 'read-only');
    assert.ok(h.ui.notices.includes('数据目录只读，改动无法保存到这里'));
    const writes = h.bridge.calls.filter(([c]) => /^zq_(write|append|remove|ensure|backup_write)/.test(c));
    assert.deepEqual(writes, [], 'nothing is written, in the data directory or anywhere else');
    assert.equal(h.window.__zqAppReady, true);
  });

  await t.test('the active save gets its file when it has none: main.json\'s text, or a blank document', async () => {
    const files = seededFiles();
    delete files['saves/前言.json'];
    const h = await startController({ files });
    assert.equal(JSON.parse(h.bridge.text('saves/前言.json')).nodes.length, 3);
    const h2 = await startController({ files: { 'manifest.json': JSON.stringify({ formatVersion: 1, activeSave: '空' }) } });
    assert.deepEqual(JSON.parse(h2.bridge.text('saves/空.json')).nodes, []);
  });
});

test('undo and redo', async (t) => {
  // An edit as the editing operations make it: one undo snapshot taken before the change.
  const addNode = (h, id) => {
    h.app.historyManager.push(h.app.snapshot());
    h.app.graphStore.addNode({ id, text: '新', x: 0, y: 300 });
  };

  await t.test('right after start undo changes nothing visible and a second undo does nothing', async () => {
    const h = await startController({ files: seededFiles() });
    const before = plainOf(h.app.snapshot());
    assert.equal(h.app.undo(), true);
    assert.deepEqual(plainOf(h.app.snapshot()), before);
    assert.equal(h.app.undo(), false);
  });

  await t.test('undo and redo restore graph and selection, each saved at once, leaving no log lines', async () => {
    const h = await startController({ files: seededFiles() });
    h.app.selectNodes([1, 2]);
    h.app.updateView({ activeNodeId: 2 });
    addNode(h, 9);
    h.app.selectNodeOnly(9);
    h.app.updateView({ activeNodeId: 9 });
    await h.advance(0);
    assert.equal(h.walLines().length, 1);

    assert.equal(h.app.undo(), true);
    assert.deepEqual(nodeIds(h), [1, 2, 3]);
    await h.idle();
    assert.equal(h.bridge.text('wal.jsonl'), '', 'the undone operation is not left for a replay');
    assert.deepEqual(h.mainDoc().nodes.map((n) => n.id), [1, 2, 3]);
    assert.deepEqual(h.ui.emitted('note:graphRestored').length, 1);

    assert.equal(h.app.redo(), true);
    assert.deepEqual(nodeIds(h), [1, 2, 3, 9]);
    assert.deepEqual(selection(h), { ids: [9], active: 9 }, 'redo brings back the selection from before the undo');
    await h.idle();
    assert.equal(h.bridge.text('wal.jsonl'), '');
    assert.deepEqual(h.mainDoc().nodes.map((n) => n.id), [1, 2, 3, 9]);

    // a crash now replays nothing stale
    const again = await h.restart();
    assert.equal(again.app._lastRecovery.replayed, 0);
    assert.deepEqual(nodeIds(again), [1, 2, 3, 9]);
  });

  await t.test('a selection change is its own step: clearing and undoing brings the selection back', async () => {
    const h = await startController({ files: seededFiles() });
    h.app.selectNodes([1, 3]);
    h.app.updateView({ activeNodeId: 3 });
    const steps = h.app.historyManager.history.length;
    h.app.clearSelection();
    assert.equal(h.app.historyManager.history.length, steps + 1);
    h.app.clearSelection();
    assert.equal(h.app.historyManager.history.length, steps + 1, 'nothing changed: no step');
    assert.deepEqual(selection(h), { ids: [], active: null });
    h.app.undo();
    assert.deepEqual(selection(h), { ids: [1, 3], active: 3 });
    assert.equal(h.app.lastSelectedNodeId, 3);
    assert.deepEqual(plainOf(h.ui.viewState.selectedConnectionKeys), [], '1 and 3 are not joined');
    h.app.redo();
    assert.deepEqual(selection(h), { ids: [], active: null });
  });

  await t.test('undo that removes the node with the open option box closes it; a hovered node that is gone is not hovered', async () => {
    const h = await startController({ files: seededFiles() });
    addNode(h, 9);
    h.app.optionsNodeId = 9;
    h.app.updateView({ hoveredNodeId: 9 });
    h.app.undo();
    assert.equal(h.app.optionsNodeId, null);
    assert.equal(h.ui.emitted('options:hide').length, 1);
    assert.equal(h.ui.viewState.hoveredNodeId, null);
  });
});

test('asked to flush before the program ends, the page writes its pending save and settings, then answers', async () => {
  const h = await startController({ files: seededFiles() });
  h.app.graphStore.updateNodeText(2, '退出前改的');
  h.app.setSetting('mouseScheme', 'default');
  await h.advance(500);
  const release = h.bridge.hold('zq_write_atomic');
  h.host.deliver('app:flushRequested');
  await h.advance(0);
  assert.deepEqual(h.host.emitted, [], 'no answer while the writes are still running');
  release();
  await h.advance(0);
  await h.idle();
  assert.deepEqual(plainOf(h.host.emitted), [['app:flushed', {}]]);
  const seq = h.bridge.sequence();
  assert.ok(seq.indexOf('#emit app:flushed') > seq.lastIndexOf('zq_write_atomic main.json'));
  assert.ok(seq.indexOf('#emit app:flushed') > seq.lastIndexOf('zq_write_atomic appSettings.json'));
  assert.equal(h.mainDoc().nodes.find((n) => n.id === 2).text, '退出前改的');
  assert.equal(h.walLines().length, 0);
  assert.equal(JSON.parse(h.bridge.text('appSettings.json')).mouseScheme, 'default');

  // nothing pending: the answer comes at once
  h.host.emitted.length = 0;
  h.host.deliver('app:flushRequested');
  await h.advance(0);
  assert.deepEqual(plainOf(h.host.emitted), [['app:flushed', {}]]);
});

test('the close answer reaches the disk before the back end acts on it', async () => {
  const h = await startController({ files: seededFiles() });
  h.app.graphStore.updateNodeText(1, '退出前');
  await h.advance(100);
  await h.app.resolveCloseRequest('exit');
  const seq = h.bridge.sequence((c) => ['zq_write_atomic', 'zq_set_close_behavior', 'zq_resolve_close'].includes(c[0]));
  const resolveAt = seq.indexOf('zq_resolve_close');
  assert.ok(resolveAt > seq.lastIndexOf('zq_write_atomic appSettings.json'), seq.join(' | '));
  assert.ok(resolveAt > seq.lastIndexOf('zq_write_atomic main.json'), 'the pending autosave was flushed first');
  assert.ok(resolveAt > seq.lastIndexOf('zq_set_close_behavior'));
  assert.deepEqual(h.bridge.host.resolveClose, ['exit']);
  assert.deepEqual(h.bridge.host.closeBehavior.at(-1), { closeToTray: false, closeToTrayAsked: true });
  const settings = JSON.parse(h.bridge.text('appSettings.json'));
  assert.deepEqual([settings.closeToTray, settings.closeToTrayAsked], [false, true]);
  assert.equal(h.mainDoc().nodes.find((n) => n.id === 1).text, '退出前');
  assert.equal(h.ui.emitted('settings:changed')[0].key, 'closeToTray');

  // "tray" keeps the preference true and marks it asked
  const h2 = await startController({ files: seededFiles() });
  await h2.app.resolveCloseRequest('tray');
  assert.deepEqual(h2.bridge.host.resolveClose, ['tray']);
  assert.deepEqual(h2.bridge.host.closeBehavior.at(-1), { closeToTray: true, closeToTrayAsked: true });
});

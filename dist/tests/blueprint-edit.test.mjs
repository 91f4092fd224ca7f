// Editing a library blueprint on the main canvas: entering and leaving, drafts, saving, and the files of the save
// that the mode must never touch.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startController, seededFiles, plainOf, SCRIPTS } from './app-harness.mjs';
import { settle } from './fake-bridge.mjs';
import { recordingCanvas } from './canvas-fixtures.mjs';

const BP_SCRIPTS = [...SCRIPTS, 'blueprint.js'];
const LIB = 'blueprints';
const SAVE = 'saves/前言.json';

async function editApp(files = seededFiles()) {
  const h = await startController({ files, scripts: BP_SCRIPTS });
  h.page.run('ThumbnailGenerator').createCanvas = (w, hgt) => {
    const { canvas } = recordingCanvas(w, hgt);
    canvas.toBlob = (cb) => cb(null);
    return canvas;
  };
  h.asked = 0;
  h.ui.askRestoreDraft = () => { h.asked++; };
  h.ui.entered = [];
  h.ui.enterBlueprintEditMode = (id) => h.ui.entered.push(id);
  h.ui.exitBlueprintEditMode = () => h.ui.entered.push('exit');
  await h.idle();
  return h;
}

// A blueprint in the library with the given nodes (hex ids 0001…), through the store.
async function blueprint(h, nodes, connections = []) {
  const e = await h.app.blueprintStore.create({ name: '样板' }, { nodes, connections });
  return e.id;
}

const row = (n, r = 40) => Array.from({ length: n }, (_, i) => ({ hexId: (i + 1).toString(16).toUpperCase().padStart(4, '0'),
  x: i * 200, y: 100, radius: r, text: `蓝${i}`, color: '#43A047' }));
const texts = (h) => plainOf(h.app.graphStore.nodes.map((n) => n.text));
const files = (h) => [h.bridge.text('main.json'), h.bridge.text(SAVE), h.bridge.text('wal.jsonl')];
const draftPath = (id) => `${LIB}/${id}.draft.json`;
const addNode = (h, text) => h.app.createNodeAt({ x: 900, y: 900 }, { text });

test('entering: the save is written before the swap, refusals leave the canvas alone, and the view fits', async (t) => {
  await t.test('a save still collecting its document when entering writes the save, never the blueprint', async () => {
    // the change's save waiting in the scheduler, or already running
    for (const waiting of [true, false]) {
      const h = await editApp();
      const id = await blueprint(h, row(1));
      addNode(h, '新的');
      const release = h.bridge.hold('zq_write_atomic');
      let saving = null;
      if (!waiting) {
        h.app.autoSaveScheduler.stop();
        // it collects the document only after the bridge answers
        saving = h.app._doAutoSave();
      }
      const entering = h.app.enterBlueprintEditMode(id);
      await settle();
      assert.equal(h.app._editBlueprintId, null, 'the id waits for the save');
      release();
      assert.deepEqual(plainOf(await entering), { ok: true });
      await saving;
      await h.idle();
      const main = h.mainDoc();
      assert.deepEqual(main.nodes.map((n) => n.text), ['甲', '乙', '丙', '新的'], String(waiting));
      assert.equal(h.bridge.text(SAVE), h.bridge.text('main.json'));
      assert.deepEqual(texts(h), ['蓝0']);
      assert.deepEqual(h.ui.entered, [id]);
    }
    // nothing waiting: entering writes nothing
    const h = await editApp();
    h.app.autoSaveScheduler.stop();
    await h.app._doAutoSave();
    const id = await blueprint(h, row(1));
    const before = files(h);
    const writes = h.bridge.count('zq_write_atomic');
    assert.deepEqual(plainOf(await h.app.enterBlueprintEditMode(id)), { ok: true });
    assert.ok(files(h).every((f, i) => f === before[i]), 'the save files as they were');
    assert.equal(h.bridge.count('zq_write_atomic'), writes, 'no write at all');
  });

  await t.test('refusals: already editing, not found, and an empty blueprint with the save still on the canvas', async () => {
    const h = await editApp();
    const empty = await blueprint(h, []);
    const hidden = await blueprint(h, [{ hexId: '0002', x: 0, y: 0, mergedInto: '0009' }].slice(0, 0));
    assert.deepEqual(plainOf(await h.app.enterBlueprintEditMode('bp_missing')), { ok: false, reason: 'not-found' });
    assert.deepEqual(plainOf(await h.app.enterBlueprintEditMode(empty)), { ok: false, reason: 'empty' });
    assert.deepEqual(plainOf(await h.app.enterBlueprintEditMode(hidden)), { ok: false, reason: 'empty' });
    assert.equal(h.app._editBlueprintId, null);
    assert.equal(h.app._editReturnSaveName, null);
    assert.deepEqual(texts(h), ['甲', '乙', '丙']);
    assert.match(h.console.text(), /\[蓝图编辑\] 载入蓝图失败:/);
    const id = await blueprint(h, row(2));
    const first = h.app.enterBlueprintEditMode(id);
    assert.deepEqual(plainOf(await h.app.enterBlueprintEditMode(id)), { ok: false, reason: 'already-editing' }, 'while entering');
    await first;
    assert.deepEqual(plainOf(await h.app.enterBlueprintEditMode(id)), { ok: false, reason: 'already-editing' });
    assert.deepEqual(texts(h), ['蓝0', '蓝1']);
    assert.deepEqual(h.ui.entered, [id], 'the interface entered once');
  });

  await t.test('fit: one node r 40 at scale 1 in the centre; a wide blueprint shrinks with a tenth of margin', async () => {
    const h = await editApp();
    await h.app.enterBlueprintEditMode(await blueprint(h, [{ hexId: '0001', x: 300, y: -50, radius: 40 }]));
    const v = plainOf(h.app.getView());
    assert.deepEqual(v, { scale: 1, offsetX: 640 - 300, offsetY: 400 + 50 });
    await h.app.exitBlueprintEditMode('discard');
    assert.deepEqual(plainOf(h.app.getView()), { scale: 0.5, offsetX: 100, offsetY: 50 }, 'the save view comes back');
    await h.app.enterBlueprintEditMode(await blueprint(h, row(20)));
    // box -40..3840 wide: 1280 / (1.2 × 3880)
    assert.ok(Math.abs(h.app.getView().scale - 1280 / (1.2 * 3880)) < 1e-12);
  });
});

test('while editing: undo, drafts, the operation log and the files of the save', async (t) => {
  await t.test('undo stops at the opened blueprint, and the save has no history after leaving', async () => {
    const h = await editApp();
    await h.app.enterBlueprintEditMode(await blueprint(h, row(2)));
    h.app.undo();
    assert.deepEqual(texts(h), ['蓝0', '蓝1'], 'undo right after entering changes nothing');
    addNode(h, '加的');
    assert.deepEqual(texts(h), ['蓝0', '蓝1', '加的']);
    h.app.undo();
    assert.deepEqual(texts(h), ['蓝0', '蓝1']);
    h.app.undo();
    assert.deepEqual(texts(h), ['蓝0', '蓝1']);
    await h.app.exitBlueprintEditMode('discard');
    assert.deepEqual(texts(h), ['甲', '乙', '丙']);
    h.app.undo();
    h.app.undo();
    assert.deepEqual(texts(h), ['甲', '乙', '丙']);
  });

  await t.test('a draft 3 s after the last change, none while clean; saving writes the blueprint and the previous version', async () => {
    const h = await editApp();
    const id = await blueprint(h, row(2), [{ from: '0001', to: '0002' }]);
    await h.app.enterBlueprintEditMode(id);
    await h.advance(5000);
    assert.equal(h.bridge.has(draftPath(id)), false, 'clean: no draft');
    const dirty = [];
    h.app.uiEvents.on('bpEdit:dirty', (v) => dirty.push(v));
    addNode(h, '一');
    await h.advance(2000);
    addNode(h, '二');
    await h.advance(2999);
    assert.equal(h.bridge.has(draftPath(id)), false);
    await h.advance(1);
    const draft = JSON.parse(h.bridge.text(draftPath(id)));
    assert.deepEqual(draft.graph.nodes.map((n) => n.text), ['蓝0', '蓝1', '一', '二']);
    assert.deepEqual(draft.graph.connections, [{ from: '0001', to: '0002' }]);
    assert.deepEqual(dirty, [true], 'sent only when the mark flips');

    const saved = plainOf(await h.app.saveBlueprintGraph());
    assert.deepEqual(saved, { ok: true, nodeCount: 4 });
    assert.equal(h.bridge.has(draftPath(id)), false);
    assert.deepEqual(JSON.parse(h.bridge.text(`${LIB}/${id}.prev.json`)).graph.nodes.map((n) => n.text), ['蓝0', '蓝1']);
    assert.deepEqual(JSON.parse(h.bridge.text(`${LIB}/${id}.json`)).graph.nodes.map((n) => n.text), ['蓝0', '蓝1', '一', '二']);
    assert.deepEqual(dirty, [true, false]);
    assert.deepEqual(plainOf(h.ui.emitted('bpEdit:saved')), [{ ok: true, nodeCount: 4 }]);
    assert.deepEqual(plainOf(h.ui.emitted('blueprints:changed').filter((c) => c.reason === 'edited')), [{ reason: 'edited', id }]);

    // saving again without a change, then "save and exit": the previous version is still the one before the edit
    const stored = h.bridge.text(`${LIB}/${id}.json`);
    assert.deepEqual(plainOf(await h.app.saveBlueprintGraph()), { ok: true, nodeCount: 4 });
    await h.app.exitBlueprintEditMode('save');
    assert.deepEqual(JSON.parse(h.bridge.text(`${LIB}/${id}.prev.json`)).graph.nodes.map((n) => n.text), ['蓝0', '蓝1']);
    assert.equal(h.bridge.text(`${LIB}/${id}.json`), stored, 'an unchanged graph is not written again');
  });

  await t.test('no blueprint edit reaches the log or the save: records dropped on entering, after changes and on leaving', async () => {
    const h = await editApp();
    addNode(h, '存档里的');
    await h.app._doAutoSave();
    await h.idle();
    const id = await blueprint(h, row(2));
    await h.app.enterBlueprintEditMode(id);
    await h.idle();
    const atEntry = files(h);
    assert.deepEqual(plainOf(h.app.graphStore.getPendingOperations()), []);
    addNode(h, '蓝图里的');
    h.app.graphStore.updateNodeText(h.app.graphStore.nodes[0].id, '改名');
    assert.deepEqual(plainOf(h.app.graphStore.getPendingOperations()), [], 'dropped after each change');
    await h.advance(60000);
    assert.deepEqual(files(h), atEntry, 'nothing written while editing');
    h.app.saveToDisk && (await h.app._persistNow());
    assert.deepEqual(files(h), atEntry);
    assert.deepEqual(plainOf(await h.app.exitBlueprintEditMode('discard')), { ok: true });
    await h.advance(60000);
    assert.deepEqual(files(h), atEntry, 'leaving writes nothing');
    assert.deepEqual(texts(h), ['甲', '乙', '丙', '存档里的']);
    // the first change after leaving logs only itself
    addNode(h, '之后');
    await h.idle();
    const ops = h.walLines().flatMap((l) => (l.op === 'batch' ? l.ops || [] : [l]));
    assert.ok(ops.length >= 1);
    assert.ok(!JSON.stringify(h.walLines()).includes('蓝图里的') && !JSON.stringify(h.walLines()).includes('改名'));
    // a relaunch sees the save with the later node and no blueprint node
    const again = await h.restart();
    assert.deepEqual(texts(again), ['甲', '乙', '丙', '存档里的', '之后']);
  });
});

test('leaving: failures stay in the mode; the save comes back from its file or from main.json', async (t) => {
  await t.test('a failing save keeps the mode and the changes', async () => {
    const h = await editApp();
    const id = await blueprint(h, row(1));
    await h.app.enterBlueprintEditMode(id);
    addNode(h, '改动');
    h.bridge.failNext('zq_write_atomic', '磁盘满了', 5);
    const r = plainOf(await h.app.exitBlueprintEditMode('save'));
    assert.equal(r.ok, false);
    assert.match(r.reason, /磁盘满了/);
    assert.equal(h.app._editBlueprintId, id);
    assert.deepEqual(texts(h), ['蓝0', '改动']);
    assert.equal(plainOf(h.ui.emitted('bpEdit:saved')).at(-1).ok, false);
    assert.match(h.console.text(), /\[蓝图编辑\] 保存失败:|磁盘满了/);
  });

  await t.test('the named save gone: main.json; both gone: "save-missing"; unreadable: "parse-failed"', async () => {
    const h = await editApp();
    const id = await blueprint(h, row(1));
    await h.app.enterBlueprintEditMode(id);
    const main = h.bridge.text('main.json');
    h.bridge.files.delete(h.bridge.path(SAVE));
    h.bridge.files.delete(h.bridge.path('main.json'));
    assert.deepEqual(plainOf(await h.app.exitBlueprintEditMode('discard')), { ok: false, reason: 'save-missing' });
    h.bridge.write('main.json', '{"nodes": [');
    assert.deepEqual(plainOf(await h.app.exitBlueprintEditMode('discard')), { ok: false, reason: 'parse-failed' });
    assert.equal(h.app._editBlueprintId, id);
    assert.deepEqual(texts(h), ['蓝0']);
    h.bridge.write('main.json', main);
    assert.deepEqual(plainOf(await h.app.exitBlueprintEditMode('discard')), { ok: true });
    assert.deepEqual(texts(h), ['甲', '乙', '丙']);
    assert.equal(h.bridge.has(SAVE), false, 'leaving did not write the save back');
    assert.deepEqual(plainOf(await h.app.exitBlueprintEditMode('save')), { ok: true }, 'not editing: nothing to do');
    assert.deepEqual(plainOf(await h.app.saveBlueprintGraph()), { ok: false, reason: 'no-target' });
  });
});

test('drafts found on entry: restore, discard, cancel, and a draft without nodes', async (t) => {
  const withDraft = async (draftNodes) => {
    const h = await editApp();
    const id = await blueprint(h, row(2));
    await h.app.blueprintStore.writeDraft(id, { nodes: draftNodes, connections: [] });
    await h.app.enterBlueprintEditMode(id);
    return { h, id };
  };

  await t.test('restore loads the draft dirty, with undo back to the saved blueprint', async () => {
    const { h } = await withDraft(row(3));
    assert.equal(h.asked, 1);
    assert.ok(plainOf(h.app.getEditDraftInfo()).savedAt > 0);
    assert.deepEqual(plainOf(h.app.restoreEditDraft()), { ok: true });
    assert.deepEqual(texts(h), ['蓝0', '蓝1', '蓝2']);
    assert.equal(h.app._editDirty, true);
    assert.equal(h.app.getEditDraftInfo(), null);
    h.app.undo();
    assert.deepEqual(texts(h), ['蓝0', '蓝1']);
    assert.deepEqual(plainOf(h.app.restoreEditDraft()), { ok: false, reason: 'no-draft' });
  });

  await t.test('"取消" then a clean Esc keeps the draft file; "丢弃" deletes it; a draft written since entering goes on leaving', async () => {
    const kept = await withDraft(row(3));
    assert.deepEqual(plainOf(await kept.h.app.exitBlueprintEditMode('discard')), { ok: true });
    assert.equal(kept.h.bridge.has(draftPath(kept.id)), true, 'kept with 取消');

    const dropped = await withDraft(row(3));
    assert.deepEqual(plainOf(await dropped.h.app.discardEditDraft()), { ok: true });
    assert.equal(dropped.h.bridge.has(draftPath(dropped.id)), false);

    const written = await withDraft(row(3));
    addNode(written.h, '新');
    await written.h.advance(3000);
    assert.ok(JSON.parse(written.h.bridge.text(draftPath(written.id))).graph.nodes.some((n) => n.text === '新'));
    await written.h.app.exitBlueprintEditMode('discard');
    assert.equal(written.h.bridge.has(draftPath(written.id)), false);
  });

  await t.test('a draft without nodes: the saved blueprint stays, still editing, the file kept', async () => {
    const { h, id } = await withDraft([]);
    assert.deepEqual(plainOf(h.app.restoreEditDraft()), { ok: false, reason: 'empty-draft' });
    assert.equal(h.app._editBlueprintId, id);
    assert.deepEqual(texts(h), ['蓝0', '蓝1']);
    assert.equal(h.app._editDirty, false);
    assert.equal(h.bridge.has(draftPath(id)), true);
  });
});

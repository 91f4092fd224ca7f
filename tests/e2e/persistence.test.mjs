// The page's persistence in the real program: the error log writes through the
// real file commands, the browser stores work in the web view, and graph
// changes appended to wal.jsonl survive a SIGKILL: the next start's boot
// replays them onto main.json. The changes are made through a storage manager,
// store and log writer of the test's own beside the application, which stays idle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, makeHome } from './harness.mjs';

// Page code shared by both runs: storage manager, store and log writer on window.__p.
const OPEN = `
  const sm = new StorageManager();
  await sm.init();
  const store = new GraphStore();
  const wal = new WalWriter(sm, store);
  const appends = [];
  store.on('change', () => appends.push(wal.appendPending()));
  const save = () => wal.saveMain((gen) => Serializer.serializeGraph(
    WalWriter.stampGeneration(Serializer.composeDocument(store.getFullState(), {}, Date.now()), gen)));
  window.__p = { sm, store, wal, appends, save };
  const state = () => { const s = store.getFullState(); s.connections.sort((a, b) => a.id - b.id); return s; };
  window.__state = state;
`;

test('persistence in the real page', async (t) => {
  const display = await startDisplay({ wm: false });
  const home = makeHome();
  let app = await startApp({ display, home });
  await app.waitForReady();  // the application's own start-up save is done before the test writes
  t.after(async () => {
    await app.stop();
    await display.stop();
    home.remove();
  });
  const wal = path.join(home.dataDir, 'wal.jsonl');
  const main = path.join(home.dataDir, 'main.json');

  await t.test('the error log writes its day file and clean-up marker through the real commands', async () => {
    const r = await app.eval('main', `
      const info = await ErrorLog.prepare({});
      ErrorLog.report('L2', 'save', '端到端 {"apiKey":"sk-secret"} ' + info.rootDir + '/main.json');
      await ErrorLog._inflight;
      return { info, day: ErrorLog._dayKey(), path: location.pathname };`);
    assert.equal(r.info.isFileMode, true);
    assert.equal(r.info.rootDir, home.dataDir);
    assert.equal(r.info.role, 'main', `page path ${r.path}`);
    const logs = readdirSync(path.join(home.dataDir, 'logs'));
    assert.ok(logs.includes('.keep'));
    const text = readFileSync(path.join(home.dataDir, 'logs', `app-${r.day}.log`), 'utf8');
    assert.match(text, / {2}L2 {2}\[save\] {2}端到端 \{"apiKey":"<redacted>"\} <data>\/main\.json\n$/);
  });

  await t.test('IndexedDB and chunked local storage round-trip in the web view', async () => {
    const r = await app.eval('main', `
      const db = new IndexedDBBackend();
      await db.save('saves/甲', '{"a":1}');
      await db.save('saves/乙', 'x'.repeat(3000000));
      await db.save('mainSave', 'm');
      const keys = (await db.listSubdir('saves')).sort();
      const big = (await db.load('saves/乙')).length;
      await db.remove('saves/甲');
      const gone = await db.load('saves/甲');
      const ls = new LocalStorageBackend('kestova-e2e', 1000);
      const text = 'ab'.repeat(1250);
      ls.save('k', text);
      const meta = localStorage.getItem('kestova-e2e:k:meta');
      const back = ls.load('k') === text;
      ls.save('k', 'short');
      const left = Object.keys(localStorage).filter((k) => k.startsWith('kestova-e2e:k:')).sort();
      return { keys, big, gone, meta, back, left, short: ls.load('k') };`);
    assert.deepEqual(r, {
      keys: ['乙', '甲'], big: 3000000, gone: null, meta: '{"count":3}', back: true, left: ['kestova-e2e:k:0'], short: 'short',
    });
  });

  let before;
  await t.test('changes go to wal.jsonl as they happen', async () => {
    before = await app.eval('main', `${OPEN}
      store.replaceState([{ id: 1, text: '一', x: 0, y: 0 }, { id: 2, text: '二', x: 100, y: 0 }, { id: 3, text: '三', x: 0, y: 100 }],
        [{ id: 50, from: 1, to: 2 }], { silent: true });
      await save();
      store.addNode({ id: 10, text: '崩溃前', x: 200, y: 200 });
      const c = store.addConnection(1, 10);
      store.toggleSeparator(c.id);
      store.updateNodeText(2, '改名');
      store.updateNodeNote(2, '笔记 ✓');
      store.setQuickCaptureSlot(1, 10);
      store.mergeNodes([3], 1);
      store.removeConnection(50);
      await Promise.all(appends);
      return { state: state(), connId: c.id };`);
    const lines = readFileSync(wal, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    assert.equal(lines.length, 8);
    assert.ok(lines.every((l) => l.gen === 2));
    assert.equal(lines[1].id, before.connId);
    assert.equal(JSON.parse(readFileSync(main, 'utf8')).saveGeneration, 1);
  });

  await t.test('after SIGKILL the next start replays the log onto main.json', async () => {
    // The power went out in the middle of the next line.
    appendFileSync(wal, Buffer.concat([Buffer.from('{"type":"updateNode","id":1,"text":"半'), Buffer.from('行').subarray(0, 2)]));
    app.control.close();
    app.proc.kill('SIGKILL');
    const { signal } = await app.exit;
    assert.equal(signal, 'SIGKILL');
    rmSync(path.join(home.root, 'control.sock'), { force: true }); // the killed run's socket stays behind

    app = await startApp({ display, home });
    await app.waitForReady();
    const after = await app.eval('main', `
      const result = App._lastRecovery;
      const s = App.graphStore.getFullState();
      s.connections.sort((a, b) => a.id - b.id);
      for (const n of s.nodes) n.hexId = null;  // given by the application's save; the test's store had none
      return { result: { source: result.source, replayed: result.replayed, failed: result.failed, saved: result.saved },
               state: s };`);
    assert.deepEqual(after.result, { source: 'main', replayed: 8, failed: 0, saved: true });
    assert.deepEqual(after.state, before.state);
    assert.equal(after.state.connections.find((c) => c.id === before.connId).separator, true);
    assert.equal(readFileSync(wal, 'utf8'), '');
    const doc = JSON.parse(readFileSync(main, 'utf8'));
    assert.equal(doc.saveGeneration, 2, 'the generation goes on from the main save it recovered');
    assert.equal(doc.nodes.find((n) => n.id === 2).note, '笔记 ✓');
  });
});

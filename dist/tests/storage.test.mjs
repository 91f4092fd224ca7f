// The storage back ends (file, IndexedDB, chunked local storage), the storage
// manager in file and browser mode with its fall-backs, manifest and legacy
// migration, and the autosave scheduler.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeBridge, loadWithBridge, memoryIndexedDB, memoryLocalStorage, settle, DATA_DIR } from './fake-bridge.mjs';
import { manualTimers } from './app-harness.mjs';

const CHUNK = 1400000;

function browserPage({ idb = memoryIndexedDB(), ls = memoryLocalStorage() } = {}) {
  const env = loadWithBridge(null, { indexedDB: idb, localStorage: ls });
  return { ...env, idb, ls };
}

async function fileManager(files = {}, extra = {}) {
  const bridge = fakeBridge({ files });
  const env = loadWithBridge(bridge, extra);
  const sm = new (env.get('StorageManager'))();
  await sm.init();
  return { bridge, env, sm, ErrorLog: env.get('ErrorLog') };
}

test('LocalStorageBackend: chunk boundaries, shrinking values and removal', () => {
  const { get, ls } = browserPage();
  const backend = new (get('LocalStorageBackend'))();
  assert.equal(backend.load('never'), null);

  assert.equal(backend.save('k', 'a'.repeat(CHUNK)), true);
  assert.deepEqual([...ls.items.keys()], ['kestova:k:0']);
  assert.equal(backend.load('k').length, CHUNK);

  const longer = 'a'.repeat(CHUNK) + 'b';
  backend.save('k', longer);
  assert.deepEqual([...ls.items.keys()].sort(), ['kestova:k:0', 'kestova:k:1', 'kestova:k:meta']);
  assert.equal(ls.getItem('kestova:k:meta'), '{"count":2}');
  assert.equal(ls.getItem('kestova:k:1'), 'b');
  assert.equal(backend.load('k'), longer);

  // Small chunks show the rest: 5 chunks, then 3 over them, then one.
  const small = new (get('LocalStorageBackend'))('kestova', 4);
  small.save('s', '0123456789abcdefghij');
  assert.equal(ls.getItem('kestova:s:meta'), '{"count":5}');
  small.save('s', '0123456789ab');
  assert.equal(ls.getItem('kestova:s:meta'), '{"count":3}');
  assert.equal(ls.getItem('kestova:s:3'), null);
  assert.equal(ls.getItem('kestova:s:4'), null);
  assert.equal(small.load('s'), '0123456789ab');
  small.save('s', 'ab');
  assert.deepEqual([...ls.items.keys()].filter((k) => k.startsWith('kestova:s:')), ['kestova:s:0']);
  assert.equal(small.load('s'), 'ab');

  small.save('s', '0123456789');
  assert.equal(small.remove('s'), true);
  assert.equal(small.remove('k'), true);
  small.remove('k');
  assert.deepEqual([...ls.items.keys()].filter((k) => k.startsWith('kestova:k:') || k.startsWith('kestova:s:')), []);

  ls.setItem('kestovaAutoSave', '{"nodes":[]}');
  assert.equal(backend.getLegacy('kestovaAutoSave'), '{"nodes":[]}');
  assert.equal(backend.save('n', 42), true);
  assert.equal(backend.load('n'), '42');
});

test('LocalStorageBackend: a full quota fails quietly, logs and marks the error log', () => {
  const { get, console: con } = browserPage({ ls: memoryLocalStorage({ quota: 10 }) });
  const backend = new (get('LocalStorageBackend'))();
  assert.equal(backend.save('big', 'x'.repeat(11)), false);
  assert.match(con.text(), /LocalStorageBackend\.save 失败: The quota has been exceeded\./);
  assert.ok(get('ErrorLog').marks.has('degraded'));
});

test('IndexedDBBackend: values round-trip, listSubdir cuts the prefix, a failed open stays failed', async () => {
  const { get, idb } = browserPage();
  const IndexedDBBackend = get('IndexedDBBackend');
  const db = new IndexedDBBackend();
  assert.equal(await db.load('never'), null);
  await db.save('mainSave', '{"nodes":[1]}');
  await db.save('saves/a', 'A');
  await db.save('saves/b', 'B');
  await db.save('num', 7);
  assert.equal(await db.load('mainSave'), '{"nodes":[1]}');
  assert.equal(await db.load('num'), '7');
  assert.deepEqual([...(await db.listSubdir('saves'))].sort(), ['a', 'b']);
  assert.deepEqual([...(await db.listSubdir('saves/'))].sort(), ['a', 'b']);
  await db.remove('saves/a');
  assert.equal(await db.load('saves/a'), null);
  assert.equal(idb.control.opens, 1, 'one open per instance');
  assert.deepEqual([...idb.databases.keys()], ['VorelinDB']);
  assert.ok(idb.databases.get('VorelinDB').has('keyValueStore'));

  idb.control.failWrites = 'QuotaExceededError';
  await assert.rejects(db.save('x', 'y'), /QuotaExceededError/);
  idb.control.failWrites = null;

  idb.control.failOpen = 'UnknownError';
  const broken = new IndexedDBBackend();
  await assert.rejects(broken.load('mainSave'), /UnknownError/);
  idb.control.failOpen = null;
  await assert.rejects(broken.save('mainSave', 'x'), /UnknownError/, 'the instance stays failed');

  const none = loadWithBridge(null, {});
  await assert.rejects(new (none.get('IndexedDBBackend'))().load('k'), /IndexedDB 不可用（当前环境不支持）/);
});

test('FileBackend maps keys to files and calls one command per operation', async () => {
  const bridge = fakeBridge({ files: { 'saves/a.json': '{}', 'saves/b.txt': 'x', 'saves/c.json': '{}', 'saves/sub/d.json': '{}' } });
  const { get } = loadWithBridge(bridge);
  const FileBackend = get('FileBackend');
  const cases = [
    ['mainSave', 'main.json'], ['appSettings', 'appSettings.json'], ['moveTargets', 'moveTargets.json'],
    ['__manifest__', 'manifest.json'], ['tempLog', 'wal.jsonl'], ['translateHistory', 'translateHistory.jsonl'],
    ['ocrHistory', 'ocrHistory.jsonl'], ['secrets', 'secrets.json'], ['aiConfig', 'aiConfig.json'],
    ['saves/前言', 'saves/前言.json'], ['mobile_saves/手机', 'mobile_saves/手机.json'], ['toString', 'toString.json'],
  ];
  for (const [key, file] of cases) assert.equal(FileBackend.fileFor(key), file, key);

  assert.equal(await FileBackend.isAvailable(), true);
  const fb = await FileBackend.create();
  assert.equal(fb.rootDir, DATA_DIR);
  assert.equal(fb.location, DATA_DIR.replace(/\/Vorelin$/, ''));
  assert.deepEqual(bridge.calls.slice(-1)[0], ['zq_ensure_dir', { root: DATA_DIR }]);

  bridge.calls.length = 0;
  assert.equal(await fb.load('mainSave'), null);
  await fb.save('mainSave', 123);
  await fb.appendLine('tempLog', '{"a":1}\n');
  await fb.appendLine('tempLog', '{"a":2}\n');
  assert.equal(await fb.load('tempLog'), '{"a":1}\n{"a":2}\n');
  await fb.clearLines('tempLog');
  await fb.remove('mainSave');
  assert.deepEqual(bridge.calls.map(([c, a]) => [c, a.name, a.content ?? a.line]), [
    ['zq_read_text', 'main.json', undefined],
    ['zq_write_atomic', 'main.json', '123'],
    ['zq_append_line', 'wal.jsonl', '{"a":1}\n'],
    ['zq_append_line', 'wal.jsonl', '{"a":2}\n'],
    ['zq_read_text', 'wal.jsonl', undefined],
    ['zq_write_atomic', 'wal.jsonl', ''],
    ['zq_remove_file', 'main.json', undefined],
  ]);
  assert.deepEqual([...(await fb.listSubdir('saves'))], ['a', 'c']);
  assert.deepEqual([...(await fb.listSubdir('mobile_saves'))], []);
  assert.equal(bridge.text('wal.jsonl'), '');

  // A log whose last line was cut inside a character still reads.
  bridge.write('wal.jsonl', Buffer.concat([Buffer.from('{"type":"x"}\n{"text":"'), Buffer.from('节').subarray(0, 2)]));
  await assert.rejects(fb.load('tempLog'), /valid UTF-8/);
  assert.equal(await fb.loadLenient('tempLog'), '{"type":"x"}\n{"text":"\uFFFD');
});

test('FileBackend: a text already encoded as UTF-8 is sent as bytes with its size; bytes that arrive as Base64 are sent again as text', async () => {
  const bridge = fakeBridge();
  const { get } = loadWithBridge(bridge);
  const fb = await get('FileBackend').create();
  const text = '{"nodes":[{"text":"节点"}]}';
  const bytes = new TextEncoder().encode(text);
  bridge.calls.length = 0;
  await fb.save('mainSave', bytes);
  assert.equal(bridge.text('main.json'), text);
  assert.deepEqual(bridge.calls.map(([c, a]) => [c, a.content, a.size]), [['zq_write_atomic', text, bytes.length]]);

  // the bridge's way when uploads fail: the bytes travel as their Base64 text; the back end refuses the size
  const write = bridge.commands.zq_write_atomic;
  bridge.define('zq_write_atomic', (args) => write(args.size !== undefined
    ? { ...args, content: Buffer.from(args.content, 'utf8').toString('base64') } : args));
  bridge.calls.length = 0;
  const again = text.replace('节点', '另一个');
  await fb.save('mainSave', new TextEncoder().encode(again));
  assert.equal(bridge.text('main.json'), again);
  assert.deepEqual(bridge.calls.map(([, a]) => a.size), [new TextEncoder().encode(again).length, undefined]);

  // other failures reach the caller as they are
  bridge.failNext('zq_write_atomic', '磁盘已满');
  await assert.rejects(fb.save('mainSave', bytes), /磁盘已满/);
  assert.equal(bridge.text('main.json'), again);
});

test('FileBackend without a bridge, and over a data directory that can only be read', async () => {
  const plain = loadWithBridge(null).get('FileBackend');
  assert.equal(await plain.isAvailable(), false);
  await assert.rejects(plain.create());
  const bridge = fakeBridge({ writable: false, files: { 'main.json': '{"nodes":[]}' } });
  const FileBackend = loadWithBridge(bridge).get('FileBackend');
  assert.equal(await FileBackend.isAvailable(), true);
  const ro = await FileBackend.create();
  assert.equal(ro.readOnly, true);
  assert.equal(await ro.load('mainSave'), '{"nodes":[]}', 'reads as usual');
  for (const write of [() => ro.save('mainSave', 'x'), () => ro.remove('mainSave'), () => ro.appendLine('tempLog', 'l\n'),
    () => ro.clearLines('tempLog'), () => ro.copy('mainSave', 'saves/默认存档')]) await assert.rejects(write(), /数据目录只读，改动无法保存到这里/);
  assert.deepEqual(bridge.calls.map(([c]) => c).filter((c) => c !== 'zq_data_dir' && c !== 'zq_read_text'), [],
    'nothing reached the back end but reads');
  assert.equal(bridge.text('main.json'), '{"nodes":[]}');
  const none = loadWithBridge(fakeBridge({ dataDir: '', writable: false })).get('FileBackend');
  assert.equal(await none.isAvailable(), false);
  await assert.rejects(none.create(), /数据目录不可用/);
});

test('StorageManager: the manifest keeps unknown keys; the active save defaults to 默认存档', async () => {
  const { sm, bridge } = await fileManager();
  assert.equal(sm.isFileMode, true);
  assert.equal(await sm.getActiveSaveName(), '默认存档');
  bridge.write('manifest.json', '{"formatVersion":1,"activeSave":""}');
  assert.equal(await sm.getActiveSaveName(), '默认存档');

  bridge.write('manifest.json', '{"formatVersion":1,"activeSave":"前言","cloudHint":{"a":1}}');
  await sm.setManifestField('lastExportDir', '/home/tester/导出');
  assert.equal(bridge.text('manifest.json'),
    '{"formatVersion":1,"activeSave":"前言","cloudHint":{"a":1},"lastExportDir":"/home/tester/导出"}');
  assert.equal(await sm.getManifestField('nothing'), null);
  assert.equal(await sm.getActiveSaveName(), '前言');

  // a damaged manifest is copied aside once, and what could be read stays
  bridge.write('manifest.json', '{"formatVersion":1,"activeSave":"前');
  assert.equal(await sm.getManifestField('formatVersion'), 1);
  const [copy] = bridge.names().filter((n) => n.startsWith('manifest.json.damaged-'));
  assert.equal(bridge.text(copy), '{"formatVersion":1,"activeSave":"前');
  await sm.setActiveSaveName('A');
  assert.equal(bridge.text('manifest.json'), '{"formatVersion":1,"activeSave":"A"}');
  assert.equal(bridge.names().filter((n) => n.startsWith('manifest.json.damaged-')).length, 1);
});

test('StorageManager in file mode: failures reach the caller and nothing goes to local storage', async () => {
  const ls = memoryLocalStorage();
  const { sm, bridge, ErrorLog } = await fileManager({ 'saves/a.json': 'A', 'saves/b.json': 'B' }, { localStorage: ls });
  bridge.failNext('zq_write_atomic', '写入 main.json 失败: No space left on device (os error 28)');
  await assert.rejects(sm.saveMainSave('{}'), /No space left/);
  bridge.failNext('zq_read_text', '读取失败: Permission denied (os error 13)');
  await assert.rejects(sm.loadRaw('appSettings'), /Permission denied/);
  assert.equal(ls.items.size, 0);

  assert.equal(await sm.appendWal('{"type":"x"}'), true);
  assert.equal(bridge.text('wal.jsonl'), '{"type":"x"}\n');
  bridge.failNext('zq_append_line', '追加失败');
  assert.equal(await sm.appendWal('{"type":"y"}\n'), false);
  assert.ok(ErrorLog.marks.has('degraded'));
  await sm.clearWal();
  assert.equal(bridge.text('wal.jsonl'), '');
  await sm.appendRaw('ocrHistory', '{"t":1}');
  assert.equal(bridge.text('ocrHistory.jsonl'), '{"t":1}\n');

  assert.deepEqual([...(await sm.listSaveNames())], ['a', 'b']);
  await assert.rejects(sm.renameSave('missing', 'c'), /source-missing/);
  assert.deepEqual([...(await sm.listSaveNames())], ['a', 'b'], 'nothing written');
  await sm.renameSave('a', 'c');
  assert.deepEqual([...(await sm.listSaveNames())], ['b', 'c']);
  bridge.failNext('zq_remove_file', '删除失败');
  await assert.rejects(sm.renameSave('b', 'd'), /rename-rollback/);
  assert.deepEqual([...(await sm.listSaveNames())], ['b', 'c'], 'no second copy remains');

  bridge.failNext('zq_list_subdir', '列举失败');
  assert.deepEqual([...(await sm.listSaveNames())], []);
  assert.equal(sm.getDataDir(), DATA_DIR);
  assert.deepEqual({ ...(await sm.backupArchiveCurrent('a', DATA_DIR)) }, { ok: false, reason: '当前存档文件不存在' });
});

test('StorageManager in browser mode falls back to local storage after the first IndexedDB failure', async () => {
  const { get, idb, ls } = browserPage();
  const sm = new (get('StorageManager'))();
  await sm.init();
  assert.equal(sm.isFileMode, false);
  assert.equal(sm.primaryHealthy, true);
  assert.equal(await sm.saveRaw('appSettings', '{"a":1}'), true);
  assert.equal(ls.items.size, 0, 'IndexedDB holds it');

  idb.control.failWrites = 'QuotaExceededError';
  assert.equal(await sm.saveRaw('mainSave', '{"nodes":[]}'), true);
  assert.equal(sm.primaryHealthy, false);
  assert.equal(ls.getItem('kestova:mainSave:0'), '{"nodes":[]}');
  assert.ok(get('ErrorLog').marks.has('degraded'));

  // From now on every operation goes to local storage, even though IndexedDB would answer.
  idb.control.failWrites = null;
  assert.equal(await sm.loadRaw('appSettings'), null);
  await sm.saveRaw('saves/x', 'X');
  assert.equal(ls.getItem('kestova:saves/x:0'), 'X');
  assert.deepEqual([...(await sm.listSaveNames())], ['x']);
  await sm.removeRaw('mainSave');
  assert.equal(ls.getItem('kestova:mainSave:0'), null);

  assert.equal(await sm.appendWal('{"type":"x"}\n'), false);
  assert.equal(sm.getDataDir(), null);
  assert.equal(sm.getDataLocation(), null);
  assert.equal(await sm.pickExportPath('a.json'), null);
  assert.deepEqual([...(await sm.listDirNames('/tmp'))], []);
  for (const call of [() => sm.backupRead('a'), () => sm.backupWrite('a', 'x'), () => sm.backupArchiveCurrent('a', '/x')]) {
    assert.deepEqual({ ...(await call()) }, { ok: false, reason: '仅桌面版支持' });
  }
});

test('StorageManager in browser mode moves keys found only in local storage into IndexedDB', async () => {
  const { get, idb, ls } = browserPage();
  const sm = new (get('StorageManager'))();
  await sm.init();
  new (get('LocalStorageBackend'))().save('mainSave', '{"nodes":[{"id":1}]}');
  assert.equal(await sm.loadRaw('mainSave'), '{"nodes":[{"id":1}]}');
  assert.equal(ls.getItem('kestova:mainSave:0'), null, 'the local chunks are gone');
  assert.equal(ls.getItem('kestova:migrated_v2'), 'true');
  assert.equal(await new (get('IndexedDBBackend'))().load('mainSave'), '{"nodes":[{"id":1}]}');

  // A failing write-back keeps the local copy.
  new (get('LocalStorageBackend'))().save('appSettings', 'S');
  idb.control.failWrites = 'AbortError';
  assert.equal(await sm.loadRaw('appSettings'), 'S');
  assert.equal(ls.getItem('kestova:appSettings:0'), 'S');
  assert.equal(sm.primaryHealthy, true, 'a failed migration write is not a fall-back');

  // Legacy items of early versions serve the main save when nothing else has it.
  idb.control.failWrites = null;
  await sm.removeRaw('mainSave');
  ls.setItem('kestovaAutoSave', '{"old":2}');
  ls.setItem('kestovaMainSave', '{"old":3}');
  assert.equal(await sm.loadMainSave(), '{"old":2}');
  assert.equal(ls.getItem('kestovaAutoSave'), null);
  assert.equal(ls.getItem('kestovaMainSave'), '{"old":3}');
  assert.equal(await sm.loadMainSave(), '{"old":2}', 'now from IndexedDB');
});

test('StorageManager.migrateLegacyToFile copies browser data only where no file exists yet', async () => {
  const idb = memoryIndexedDB();
  const seed = async (page) => {
    const db = new (page.get('IndexedDBBackend'))();
    await db.save('mainSave', '{"nodes":[{"id":1,"text":"旧"}],"lastTimestamp":5}');
    await db.save('appSettings', '{"fontSize":20}');
    await db.save('tempLog', '[{"type":"removeNode","id":1,"ts":9},{"type":"addNode","node":{"id":2},"ts":10}]');
  };

  // A manifest present: nothing is read from IndexedDB.
  const withManifest = await fileManager({ 'manifest.json': '{"formatVersion":1}' }, { indexedDB: idb });
  await withManifest.sm.migrateLegacyToFile();
  assert.equal(idb.control.opens, 0);

  // No manifest, no browser data: the manifest is still written.
  const empty = await fileManager({}, { indexedDB: memoryIndexedDB() });
  await empty.sm.migrateLegacyToFile();
  const m = JSON.parse(empty.bridge.text('manifest.json'));
  assert.deepEqual(Object.keys(m), ['formatVersion', 'migratedFrom', 'migratedAt']);
  assert.equal(m.migratedFrom, 'indexeddb');

  // Browser data and no files: everything moves, the old log line by line.
  const fresh = await fileManager({}, { indexedDB: idb });
  await seed(fresh.env);
  await fresh.sm.migrateLegacyToFile();
  assert.equal(fresh.bridge.text('main.json'), '{"nodes":[{"id":1,"text":"旧"}],"lastTimestamp":5}');
  assert.equal(fresh.bridge.text('appSettings.json'), '{"fontSize":20}');
  assert.equal(fresh.bridge.text('wal.jsonl'), '{"type":"removeNode","id":1,"ts":9}\n{"type":"addNode","node":{"id":2},"ts":10}\n');
  assert.ok(fresh.bridge.has('manifest.json'));

  // A main save already on disk is kept, and the browser's log (written against the other save) is not replayed onto it.
  const kept = await fileManager({ 'main.json': '{"nodes":[{"id":7,"text":"磁盘上的"}]}' }, { indexedDB: idb });
  await kept.sm.migrateLegacyToFile();
  assert.equal(kept.bridge.text('main.json'), '{"nodes":[{"id":7,"text":"磁盘上的"}]}');
  assert.equal(kept.bridge.text('appSettings.json'), '{"fontSize":20}');
  assert.equal(kept.bridge.has('wal.jsonl'), false);
  assert.ok(kept.bridge.has('manifest.json'));
});

test('AutoSaveScheduler: a burst of changes saves once, after the last', async () => {
  const clock = manualTimers();
  const { get } = loadWithBridge(null, { setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout });
  let saves = 0;
  const scheduler = new (get('AutoSaveScheduler'))(() => ++saves, 3000);
  for (let i = 0; i < 10; i++) {
    scheduler.schedule();
    clock.tick(300);
  }
  assert.equal(saves, 0);
  clock.tick(2699);
  assert.equal(saves, 0);
  clock.tick(1);
  assert.equal(saves, 1, 'one save, 3 s after the tenth call');
  clock.tick(10000);
  assert.equal(saves, 1);

  assert.equal(scheduler.flush(), 2, 'flush saves at once with nothing pending and hands back the result');
  scheduler.schedule();
  assert.equal(scheduler.flush(), 3);
  clock.tick(5000);
  assert.equal(saves, 3, 'the flushed countdown does not fire again');
  scheduler.schedule();
  scheduler.stop();
  clock.tick(5000);
  assert.equal(saves, 3);
  await settle(1);
});

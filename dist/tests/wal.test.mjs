// The write-ahead log: every record type written through the real store and
// the storage manager onto the fake bridge, then replayed by start-up
// recovery in a fresh page; cut lines, connection ids, the save generation,
// changes made while a full save runs, damaged and missing main saves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeBridge, loadWithBridge, memoryIndexedDB, memoryLocalStorage, settle } from './fake-bridge.mjs';
import { plain } from './graph-fixtures.mjs';

const eq = (a, b, m) => assert.deepEqual(plain(a), plain(b), m);

// One run of the program's persistence on a data directory: storage manager,
// store, log writer, with the real-time log step on every change.
async function run(bridge, { browser } = {}) {
  const env = loadWithBridge(browser ? null : bridge, browser || {});
  const sm = new (env.get('StorageManager'))();
  await sm.init();
  const store = new (env.get('GraphStore'))();
  const WalWriter = env.get('WalWriter');
  const Serializer = env.get('Serializer');
  const wal = new WalWriter(sm, store);
  store.on('change', () => { wal.appendPending(); });
  const compose = (gen) => Serializer.serializeGraph(
    WalWriter.stampGeneration(Serializer.composeDocument(store.getFullState(), {}, Date.now()), gen));
  const save = () => wal.saveMain(compose);
  return { env, sm, store, wal, save, ErrorLog: env.get('ErrorLog'), recover: () => wal.recover({ persist: save }) };
}

const lines = (bridge) => (bridge.text('wal.jsonl') || '').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const mainDoc = (bridge) => JSON.parse(bridge.text('main.json'));

// Connections compared as a set: replay may add them in another order.
function state(store) {
  const s = plain(store.getFullState());
  s.connections.sort((a, b) => a.id - b.id);
  return s;
}

const base = () => [
  [1, 2, 3, 4, 5, 7].map((id) => ({ id, x: id * 10, y: 0, text: `N${id}` })),
  [{ id: 100, from: 1, to: 2 }, { id: 101, from: 4, to: 3 }, { id: 102, from: 5, to: 1 }],
];

test('every record type is written to wal.jsonl and replayed after a crash', async () => {
  const bridge = fakeBridge();
  const a = await run(bridge);
  a.store.replaceState(...base(), { silent: true });
  await a.save();
  assert.equal(mainDoc(bridge).saveGeneration, 1);
  assert.equal(bridge.text('wal.jsonl'), '');

  const s = a.store;
  s.addNode({ id: 6, text: '新', x: 1, y: 2 });
  const c = s.addConnection(1, 6);
  s.toggleSeparator(c.id);
  s.updateNodePosition(6, 50, 60);
  s.updateNodeText(6, '改名');
  s.updateNodeNote(6, '笔记');
  s.updateNodeNoteFormat(6, 'md');
  s.updateNodeColor(6, '#123456');
  s.updateNodeLink(6, { type: 'web', value: 'https://example.org' });
  s.setNodePinned(6, true);
  s.setImagePaths(6, { imagePath: 'images/a.webp', imageOriginalPath: 'images/a.png', imageAspect: 1.5 });
  s.setImageVisible(6, false);
  s.nodes.find((n) => n.id === 3).note = '编辑器提交';
  s.recordUpdate({ type: 'updateNode', id: 3, note: '编辑器提交', noteFormat: 'md', noteAlign: 'center' });
  s.setQuickCaptureSlot(2, 7);
  s.mergeNodes([4], 5);
  s.replaceState(s.getFullState().nodes, s.getFullState().connections, { quickCaptureSlots: s.getQuickCaptureSlots() });
  s.unmergeNode(5);
  s.removeConnection(100);
  s.removeNode(2);
  s.beginBatch();
  s.addNode({ id: 8, text: '批' });
  s.addConnection(8, 6);
  s.endBatch();
  await settle();

  const written = lines(bridge);
  const types = new Set();
  const collect = (op) => { types.add(op.type); if (op.type === 'batch') op.ops.forEach(collect); };
  written.forEach(collect);
  for (const t of ['addNode', 'removeNode', 'addConnection', 'removeConnection', 'toggleSeparator', 'updateNode',
    'setQuickCaptureSlot', 'mergeNodes', 'unmergeNode', 'replaceState', 'batch']) assert.ok(types.has(t), `${t} written`);
  const slotLine = written.find((l) => l.type === 'batch' && l.ops[0].type === 'setQuickCaptureSlot');
  assert.equal(slotLine.ops.length, 1, 'setting a slot is one batch line holding one setQuickCaptureSlot');
  for (const l of written) {
    assert.equal(l.gen, 2, 'lines carry the generation of the next full save');
    assert.equal(Object.keys(l).at(-1), 'ts');
  }
  assert.equal(written.find((l) => l.type === 'addConnection').id, c.id, 'the connection id is recorded');

  // The process dies here; a new page recovers from main.json and the log.
  const b = await run(bridge);
  const r = await b.recover();
  assert.equal(r.source, 'main');
  assert.equal(r.replayed, written.length);
  assert.equal(r.failed, 0);
  eq(state(b.store), state(a.store));
  assert.equal(r.saved, true);
  assert.equal(bridge.text('wal.jsonl'), '', 'cleared after main.json was written');
  assert.equal(mainDoc(bridge).saveGeneration, 2, 'the generation goes on from the main save it recovered');
  assert.equal(b.store.getPendingOperations().length, 0, 'replay records nothing');
});

test('a cut last line is skipped, garbage between lines too, and a cut UTF-8 tail still reads', async () => {
  const bridge = fakeBridge();
  const a = await run(bridge);
  a.store.replaceState(...base(), { silent: true });
  await a.save();
  a.store.updateNodeText(1, '一');
  a.store.updateNodeText(2, '二');
  await settle();
  const good = bridge.text('wal.jsonl');
  bridge.write('wal.jsonl', Buffer.concat([
    Buffer.from(good.replace('\n', '\nnot json at all\n\n   \n')),
    Buffer.from('{"type":"updateNode","id":3,"text":"'), Buffer.from('三').subarray(0, 1),
  ]));
  const b = await run(bridge);
  const r = await b.recover();
  assert.equal(r.replayed, 2);
  eq(b.store.nodes.map((n) => n.text), ['一', '二', 'N3', 'N4', 'N5', 'N7']);
});

test('replay keeps connection ids, so later removals and separator changes find their connection', async () => {
  const bridge = fakeBridge();
  const a = await run(bridge);
  a.store.replaceState(...base(), { silent: true });
  await a.save();
  const c1 = a.store.addConnection(2, 3);
  const c2 = a.store.addConnection(3, 7);
  a.store.toggleSeparator(c1.id);
  a.store.removeConnection(c2.id);
  await settle();
  const b = await run(bridge);
  await b.recover();
  const replayed = b.store.getConnection(c1.id);
  assert.ok(replayed, 'same id after replay');
  assert.equal(replayed.separator, true);
  assert.equal(b.store.findConnectionByPair(3, 7), null);
  eq(state(b.store), state(a.store));

  // Records of earlier versions carry no id: the connection still comes back, under a new id.
  const legacy = await run(fakeBridge());
  legacy.store.replaceState(...base(), { silent: true });
  const t = legacy.store.applyOperations([{ type: 'addConnection', fromId: 2, toId: 7, ts: 1 }]);
  assert.equal(t.applied, 1);
  assert.ok(legacy.store.findConnectionByPair(2, 7));
});

test('the save generation decides what is replayed, not the clock', async () => {
  const doc = (extra) => JSON.stringify({ version: 3, nodes: base()[0], connections: base()[1], lastTimestamp: 5000, ...extra });
  const line = (op) => JSON.stringify(op) + '\n';
  const cases = [
    {
      name: 'stale lines of a save whose log was not cleared are not replayed, though their clock is later',
      main: doc({ saveGeneration: 5 }),
      log: [{ type: 'addNode', node: { id: 9, text: '已撤销' }, gen: 5, ts: 9000 }, { type: 'updateNode', id: 1, text: '新', gen: 6, ts: 9001 }],
      texts: ['新', 'N2', 'N3', 'N4', 'N5', 'N7'],
    },
    {
      name: 'newer lines are replayed though the clock went backwards',
      main: doc({ saveGeneration: 5 }),
      log: [{ type: 'updateNode', id: 2, text: '后改', gen: 6, ts: 10 }],
      texts: ['N1', '后改', 'N3', 'N4', 'N5', 'N7'],
    },
    {
      name: 'files without a generation compare time stamps line by line',
      main: doc({}),
      log: [{ type: 'updateNode', id: 1, text: '旧', ts: 5000 }, { type: 'updateNode', id: 2, text: '新', ts: 5001 }],
      texts: ['N1', '新', 'N3', 'N4', 'N5', 'N7'],
    },
    {
      name: 'a log no later than the main save is not replayed, and it is cleared',
      main: doc({}),
      log: [{ type: 'removeNode', id: 1, ts: 4000 }],
      texts: ['N1', 'N2', 'N3', 'N4', 'N5', 'N7'],
    },
  ];
  for (const c of cases) {
    const bridge = fakeBridge({ files: { 'main.json': c.main, 'wal.jsonl': c.log.map(line).join('') } });
    const b = await run(bridge);
    const r = await b.recover();
    eq(b.store.nodes.map((n) => n.text), c.texts, c.name);
    assert.equal(r.saved, true, c.name);
    assert.equal(bridge.text('wal.jsonl'), '', c.name);
    // The next generation follows the main save's own (or the log's, for files without one).
    const own = JSON.parse(c.main).saveGeneration;
    const expected = (own ?? Math.max(0, ...c.log.map((l) => l.gen ?? 0))) + 1;
    assert.equal(mainDoc(bridge).saveGeneration, expected, c.name);
  }

  // An empty and a missing log give nothing to replay.
  for (const files of [{ 'main.json': doc({}), 'wal.jsonl': '' }, { 'main.json': doc({}) }]) {
    const b = await run(fakeBridge({ files }));
    const r = await b.recover();
    assert.equal(r.replayed, 0);
    assert.equal(b.store.nodes.length, 6);
  }
});

test('a change made while a full save runs survives the clearing of the log', async () => {
  const bridge = fakeBridge();
  const a = await run(bridge);
  a.store.replaceState(...base(), { silent: true });
  await a.save();
  a.store.updateNodeText(1, '保存前');
  const saving = a.save(); // the document is composed now; the writes are still to come
  a.store.updateNodeText(2, '保存中');
  await saving;
  await settle();
  const left = lines(bridge);
  assert.deepEqual(left.map((l) => [l.type, l.id, l.text, l.gen]), [['updateNode', 2, '保存中', 3]]);
  assert.equal(mainDoc(bridge).nodes[0].text, '保存前');
  assert.equal(mainDoc(bridge).nodes[1].text, 'N2');

  const b = await run(bridge);
  await b.recover();
  eq(b.store.nodes.map((n) => n.text).slice(0, 2), ['保存前', '保存中']);
});

test('the log is emptied in place only when none of its lines is newer than the save; else by a flushed write', async () => {
  const clears = (bridge) => bridge.sequence((c) => c[1] && c[1].name === 'wal.jsonl' && /^zq_(write_atomic|truncate_file)$/.test(c[0]));
  // A log of the run before, one line newer than its main save: replayed, and emptied by a flushed write, since a lost
  // truncation would have it replayed again over the save that now holds it.
  const doc = JSON.stringify({ version: 3, nodes: base()[0], connections: base()[1], lastTimestamp: 5, saveGeneration: 5 });
  const bridge = fakeBridge({ files: { 'main.json': doc, 'wal.jsonl': JSON.stringify({ type: 'addNode', node: { id: 8, text: '上次' }, gen: 7, ts: 6 }) + '\n' } });
  const a = await run(bridge);
  await a.recover();
  assert.equal(a.store.nodes.length, 7);
  assert.deepEqual(clears(bridge), ['zq_write_atomic wal.jsonl']);

  // From then on the lines are this run's, none newer than the save that clears them: truncated in place.
  a.store.addNode({ id: 9, text: '这次', x: 0, y: 0 });
  await settle();
  const logged = bridge.text('wal.jsonl');
  await a.save();
  assert.deepEqual(clears(bridge).slice(1), ['zq_truncate_file wal.jsonl']);
  assert.equal(bridge.text('wal.jsonl'), '');
  // Should the truncation not reach the disk, its lines are no newer than main.json: nothing is replayed twice.
  bridge.write('wal.jsonl', logged);
  const b = await run(bridge);
  const r = await b.recover();
  assert.equal(r.replayed, 0);
  eq(b.store.nodes.map((n) => n.id).sort((x, y) => x - y), [1, 2, 3, 4, 5, 7, 8, 9]);

  // A change logged while a save failed carries a generation the next save does not reach: a flushed write again.
  const saving = a.save();
  bridge.failNext('zq_write_atomic', '写入 main.json 失败: No space left on device (os error 28)');
  a.store.updateNodeText(1, '失败时');
  await assert.rejects(saving);
  await settle();
  await a.save();
  assert.deepEqual(clears(bridge).slice(-1), ['zq_write_atomic wal.jsonl']);
  // A truncation that fails falls back to the flushed write; the save stands.
  a.store.updateNodeText(1, '再改');
  await settle();
  bridge.failNext('zq_truncate_file', '清空 wal.jsonl 失败: Too many levels of symbolic links (os error 40)');
  await a.save();
  assert.deepEqual(clears(bridge).slice(-2), ['zq_truncate_file wal.jsonl', 'zq_write_atomic wal.jsonl']);
  assert.equal(bridge.text('wal.jsonl'), '');
  assert.equal(mainDoc(bridge).nodes[0].text, '再改');
  // a log kept back as damaged is emptied neither way
  a.env.get('DamagedStores').hold(a.sm.primary.rootDir, 'wal.jsonl');
  const count = bridge.count('zq_truncate_file') + bridge.count('zq_write_atomic');
  await assert.rejects(a.sm.truncateWal());
  assert.equal(bridge.count('zq_truncate_file') + bridge.count('zq_write_atomic'), count);
});

test('a failed full save leaves the log as it was for the next start', async () => {
  const bridge = fakeBridge();
  const a = await run(bridge);
  a.store.replaceState(...base(), { silent: true });
  await a.save();
  a.store.removeNode(7);
  await settle();
  const log = bridge.text('wal.jsonl');
  bridge.failNext('zq_write_atomic', '写入 main.json 失败: No space left on device (os error 28)');
  await assert.rejects(a.save(), /No space left/);
  assert.equal(bridge.text('wal.jsonl'), log);

  const b = await run(bridge);
  bridge.failNext('zq_write_atomic', '写入 main.json 失败: Input/output error (os error 5)');
  const r = await b.recover();
  assert.equal(r.saved, false);
  assert.match(r.error, /Input\/output error/);
  assert.equal(bridge.text('wal.jsonl'), log, 'kept after a failed start-up save');
  assert.equal(b.store.getNode(7), null);

  const c = await run(bridge);
  await c.recover();
  assert.equal(c.store.getNode(7), null);
  assert.equal(bridge.text('wal.jsonl'), '');
});

test('a damaged main.json is archived and the active save\'s file is loaded with the log replayed onto it', async () => {
  const saved = JSON.stringify({ version: 3, nodes: base()[0], connections: base()[1], saveGeneration: 4, lastTimestamp: 1 });
  const damaged = Buffer.concat([Buffer.from('{"version":3,"nodes":[{"id":1,"te'), Buffer.from([0xff, 0xfe])]);
  const bridge = fakeBridge({ files: {
    'main.json': damaged,
    'manifest.json': '{"formatVersion":1,"activeSave":"前言"}',
    'saves/前言.json': saved,
    'wal.jsonl': JSON.stringify({ type: 'updateNode', id: 3, text: '日志里的', gen: 5, ts: 2 }) + '\n',
  } });
  const b = await run(bridge);
  const r = await b.recover();
  assert.equal(r.source, 'save');
  assert.equal(r.replayed, 1);
  assert.equal(b.store.getNode(3).text, '日志里的');
  const archive = '/home/tester/.local/share/com.vorelin.app/backups/_emergency/main_corrupted.json';
  eq(r.archived, [archive]);
  assert.ok(Buffer.compare(bridge.files.get(archive), damaged) === 0, 'the damaged bytes are kept as they were');
  assert.equal(r.saved, true);
  assert.equal(mainDoc(bridge).nodes.length, 6);
  assert.equal(b.ErrorLog.recent(5).find((e) => e.level === 'L2').msg, '主存档读不出来，已尝试用临时日志恢复');

  // A second damaged start archives under the next free name.
  bridge.write('main.json', 'garbage');
  const c = await run(bridge);
  const r2 = await c.recover();
  eq(r2.archived, [archive.replace('.json', '(2).json')]);
});

test('a main save that cannot be read is never overwritten by an empty graph', async () => {
  const held = '{"version":3,"nodes":[{"id":1,"text":"宝贵的"';
  const bridge = fakeBridge({ files: { 'main.json': held } });
  const b = await run(bridge);
  const r = await b.recover();
  assert.equal(b.store.nodes.length, 0);
  assert.equal(r.saved, false);
  assert.equal(bridge.text('main.json'), held);
  await assert.rejects(b.save(), /不用空白的图覆盖/);
  assert.equal(bridge.text('main.json'), held);
  // After the user's first change the graph is theirs to save.
  b.store.addNode({ id: 1, text: '重新开始' });
  await b.save();
  assert.equal(mainDoc(bridge).nodes[0].text, '重新开始');

  // Without any copy of the damaged file, main.json is not replaced at all.
  const lonely = fakeBridge({ files: { 'main.json': held } });
  lonely.failNext('zq_read_binary', '读取失败');
  const c = await run(lonely);
  await c.recover();
  c.store.addNode({ text: 'x' });
  await assert.rejects(c.save(), /无法留底/);
  assert.equal(lonely.text('main.json'), held);
});

test('a missing main.json loads the active save\'s file; nothing at all starts empty and saves', async () => {
  const saved = JSON.stringify({ version: 3, nodes: base()[0], connections: base()[1], saveGeneration: 2 });
  const bridge = fakeBridge({ files: { 'saves/默认存档.json': saved } });
  const b = await run(bridge);
  const r = await b.recover();
  assert.equal(r.source, 'save');
  assert.equal(b.store.nodes.length, 6);
  assert.equal(mainDoc(bridge).saveGeneration, 3);

  const empty = fakeBridge();
  const c = await run(empty);
  const r2 = await c.recover();
  assert.equal(r2.source, 'none');
  assert.equal(r2.saved, true);
  assert.equal(mainDoc(empty).nodes.length, 0);

  // No main save, only a log: the graph is rebuilt from it and the user is told.
  const onlyLog = fakeBridge({ files: { 'wal.jsonl': JSON.stringify({ type: 'addNode', node: { id: 1, text: '孤儿' }, gen: 1, ts: 1 }) + '\n' } });
  const d = await run(onlyLog);
  const r3 = await d.recover();
  assert.equal(r3.replayed, 1);
  assert.equal(d.store.getNode(1).text, '孤儿');
  assert.equal(d.ErrorLog.recent(10).find((e) => e.level === 'L2').msg, '主存档无效，已尝试从操作日志重建');
});

// A document nested `depth` levels deep inside one node field.
const deeply = (depth, open = '[', close = ']') => open.repeat(depth) + close.repeat(depth);

test('a main.json that is no save document counts as damaged: archived, and the active save\'s nodes kept', async () => {
  const forty = JSON.stringify({ version: 3, nodes: Array.from({ length: 40 }, (_, i) => ({ id: i + 1, text: `S${i}`, x: i, y: 0 })),
    connections: [], saveGeneration: 3 });
  const deepNode = (field) => `{"version":3,"nodes":[{"id":1,"text":"a","x":0,"y":0,"${field}":${deeply(20000)}}],"connections":[]}`;
  const cases = [
    ['an empty object', '{}'],
    ['nodes null', '{"version":3,"nodes":null}'],
    ['nodes a string', '{"nodes":"40 个节点"}'],
    ['nodes an object', '{"nodes":{"1":{"id":1}}}'],
    ['connections a string', '{"nodes":[],"connections":"x"}'],
    ['an array', '[{"id":1}]'],
    ['a bare string', '"main"'],
    ['a name nested 20,000 deep', deepNode('text')],
    ['a link nested 20,000 deep', `{"version":3,"nodes":[{"id":1,"text":"a","link":${deeply(20000, '{"a":', '}').replace(/\{"a":\}/, '{}')}}]}`],
  ];
  for (const [name, text] of cases) {
    const bridge = fakeBridge({ files: { 'main.json': text, 'saves/默认存档.json': forty } });
    const b = await run(bridge);
    const r = await b.recover();
    assert.equal(r.source, 'save', name);
    assert.equal(b.store.nodes.length, 40, name);
    assert.equal(r.archived.length, 1, name);
    assert.equal(bridge.files.get(r.archived[0]).toString(), text, `${name}: the file is kept as it was`);
    assert.equal(mainDoc(bridge).nodes.length, 40, `${name}: main.json gets the save's nodes back`);
    assert.equal(JSON.parse(bridge.text('saves/默认存档.json')).nodes.length, 40, name);
    assert.equal(b.ErrorLog.recent(20).find((e) => e.level === 'L2').msg, '主存档读不出来，已尝试用临时日志恢复', name);
  }
  // A blank document is a save, not damage.
  const blank = fakeBridge({ files: { 'main.json': '{"version":3,"nodes":[],"connections":[]}', 'saves/默认存档.json': forty } });
  const r = await (await run(blank)).recover();
  assert.deepEqual([r.source, r.archived.length], ['main', 0]);
});

test('log lines are taken as far as the main save could have written them', async () => {
  const main = JSON.stringify({ version: 3, nodes: base()[0], connections: base()[1], saveGeneration: 5, lastTimestamp: 1 });
  const line = (op) => JSON.stringify(op) + '\n';
  // One line from far ahead: replaying it would empty the graph.
  const ahead = line({ type: 'replaceState', nodes: [], connections: [], gen: 1000, ts: 9 });
  const bridge = fakeBridge({ files: { 'main.json': main, 'wal.jsonl': line({ type: 'updateNode', id: 1, text: '新', gen: 6, ts: 2 }) + ahead } });
  const b = await run(bridge);
  const r = await b.recover();
  assert.equal(b.store.nodes.length, 6);
  assert.equal(b.store.getNode(1).text, '新', 'the lines the main save can explain still replay');
  assert.equal(r.replayed, 1);
  assert.equal(r.ahead, 1);
  const copy = r.archived.find((a) => a.includes('wal_ahead'));
  assert.ok(copy, r.archived.join());
  assert.equal(bridge.text(copy), line({ type: 'updateNode', id: 1, text: '新', gen: 6, ts: 2 }) + ahead);
  assert.equal(mainDoc(bridge).nodes.length, 6);
  assert.equal(bridge.text('wal.jsonl'), '');

  // A replay that removes nodes keeps the main save it started from.
  const removing = fakeBridge({ files: { 'main.json': main, 'wal.jsonl': line({ type: 'removeNode', id: 7, gen: 6, ts: 2 }) } });
  const c = await run(removing);
  const r2 = await c.recover();
  assert.equal(c.store.getNode(7), null);
  const before = r2.archived.find((a) => a.includes('main_before_replay'));
  assert.ok(before, r2.archived.join());
  assert.equal(removing.text(before), main);
  assert.equal(mainDoc(removing).nodes.length, 5);
});

test('the generation stays within reach of the main save: a failed save or a switch never leaves lines far ahead', async () => {
  const bridge = fakeBridge();
  const a = await run(bridge);
  a.store.replaceState(...base(), { silent: true });
  await a.save();
  assert.equal(mainDoc(bridge).saveGeneration, 1);
  for (let i = 0; i < 3; i++) {
    bridge.failNext('zq_write_atomic', '写入 main.json 失败: No space left on device (os error 28)');
    await assert.rejects(a.save());
  }
  a.store.updateNodeText(1, '失败之后');
  await settle();
  assert.deepEqual(lines(bridge).map((l) => l.gen), [2], 'three failed saves do not move the generation on');
  const b = await run(bridge);
  await b.recover();
  assert.equal(b.store.getNode(1).text, '失败之后');

  // A baseline with a lower generation (a switched-to save): later lines follow it.
  a.wal.adoptDocument({ saveGeneration: 0 }, { exact: true });
  a.store.updateNodeText(2, '切换之后');
  await settle();
  assert.equal(lines(bridge).at(-1).gen, 1);
});

test('applyOperations: the rules of each record', async () => {
  const { store, env } = await run(fakeBridge());
  store.replaceState(...base(), { silent: true, quickCaptureSlots: [7, null, null, null] });
  let changes = 0;
  store.on('change', () => changes++);
  const tally = store.applyOperations([
    { type: 'toggleSeparator', id: 100, separator: true, ts: 1 },
    { type: 'toggleSeparator', id: 100, separator: true, ts: 2 },
    { type: 'updateNode', id: 404, text: '不存在', ts: 3 },
    { type: 'updateNode', id: 1, note: '# 标题', noteFormat: 'md', noteAlign: 'center', ts: 4 },
    { type: 'batch', ops: [{ type: 'setQuickCaptureSlot', slot: 2, nodeId: 7, prevId: null, ts: 5 }], ts: 5 },
    { type: 'setQuickCaptureSlot', slot: 9, nodeId: 1, ts: 6 },
    { type: 'updateNode', id: 3, quickCaptureSlot: 1, ts: 7 },
    { type: 'updateNode', id: 4, imageAspect: -2, pinned: 1, mergedData: { members: [{ id: 9, dx: 'a' }] }, ts: 8 },
    { type: 'somethingNew', ts: 9 },
    'not an object',
    { type: 'removeNode', id: 404, ts: 10 },
    { type: 'removeNode', id: 3, ts: 11 },
  ]);
  assert.equal(changes, 1, 'one change event at the end');
  assert.equal(tally.failed, 0);
  assert.equal(store.getConnection(100).separator, true);
  const n1 = store.getNode(1);
  eq([n1.note, n1.noteFormat, n1.noteAlign], ['# 标题', 'md', 'center']);
  assert.equal(store.getNode(4).imageAspect, null);
  assert.equal(store.getNode(4).pinned, true);
  eq(store.getNode(4).mergedData.members, [{ id: 9, dx: 0, dy: 0 }]);
  eq(store.getQuickCaptureSlots(), [null, null, 7, null], 'slot 2 holds node 7, slot 0 gave it up; node 3 left with its removal');
  assert.match(env.console.text(), /未知操作类型: somethingNew/);
  assert.equal(store.getPendingOperations().length, 0);

  store.applyOperations([{ type: 'replaceState', ts: 1 }, { type: 'addNode', node: { id: 20, text: '最后' }, ts: 2 }]);
  eq(store.nodes.map((n) => n.id), [20]);
  assert.deepEqual({ ...store.applyOperations([]) }, { applied: 0, failed: 0 });
});

test('a failed append is reported; the next full save still carries the change', async () => {
  const bridge = fakeBridge();
  const a = await run(bridge);
  a.store.replaceState(...base(), { silent: true });
  await a.save();
  bridge.failNext('zq_append_line', '追加 wal.jsonl 失败: No space left on device (os error 28)');
  a.store.updateNodeText(1, '丢了日志');
  await settle();
  assert.equal(bridge.text('wal.jsonl'), '');
  assert.ok(a.ErrorLog.recent(10).some((e) => e.level === 'L2' && e.msg === '数据写入失败，崩溃后可能丢失最近改动'));
  await a.save();
  assert.equal(mainDoc(bridge).nodes[0].text, '丢了日志');
});

test('browser mode keeps the log as one array under tempLog and decides replay by generation', async () => {
  const browser = { indexedDB: memoryIndexedDB(), localStorage: memoryLocalStorage() };
  const a = await run(null, { browser });
  a.store.replaceState(...base(), { silent: true });
  await a.save();
  a.store.updateNodeText(1, '浏览器');
  a.store.removeNode(7);
  assert.equal(await a.sm.appendWal('x'), false);
  // The main save fails after the log was written: the next start replays it.
  browser.indexedDB.control.failWrites = null;
  const saveMain = a.sm.saveMainSave.bind(a.sm);
  a.sm.saveMainSave = () => Promise.reject(new Error('写主存档失败'));
  await assert.rejects(a.save(), /写主存档失败/);
  a.sm.saveMainSave = saveMain;
  const tempLog = JSON.parse(await a.sm.loadTempLog());
  assert.deepEqual(tempLog.map((o) => [o.type, o.gen]), [['updateNode', 2], ['removeNode', 2]]);

  const b = await run(null, { browser });
  const r = await b.recover();
  assert.equal(r.replayed, 2);
  assert.equal(b.store.getNode(1).text, '浏览器');
  assert.equal(b.store.getNode(7), null);
  assert.equal(await b.sm.loadTempLog(), null, 'nothing pending at the start-up save: tempLog removed');

  // A successful save holding the same operations is not replayed again.
  b.store.updateNodeText(2, '再改');
  await b.save();
  assert.equal(JSON.parse(await b.sm.loadTempLog())[0].gen, JSON.parse(await b.sm.loadMainSave()).saveGeneration);
  const c = await run(null, { browser });
  const r3 = await c.recover();
  assert.equal(r3.replayed, 0);
  assert.equal(c.store.getNode(2).text, '再改');

  // A tempLog that does not parse is reported and replays nothing.
  await c.sm.saveTempLog('[{"type":');
  const d = await run(null, { browser });
  const r4 = await d.recover();
  assert.equal(r4.replayed, 0);
  assert.ok(d.ErrorLog.recent(10).some((e) => e.msg === '临时日志读不出来，崩溃恢复可能不完整'));
});

// The graph document: a current document survives load and save unchanged;
// legacy and damaged documents are brought to the current shape by the
// normaliser, the slot tables and the core-level migration.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadCore, plain, currentDocument, ids, nodeRecord } from './graph-fixtures.mjs';

const page = loadCore();
const Serializer = page.get('Serializer');
const GraphStore = page.get('GraphStore');
const MoveTargetManager = page.get('MoveTargetManager');
const normalizeMergedData = page.get('normalizeMergedData');
const normalizeQuickCaptureSlots = page.get('normalizeQuickCaptureSlots');
const normalizeGraph = (doc) => plain(Serializer.normalizeGraph(doc));

test('a current document round-trips through the store byte for byte', () => {
  const text = JSON.stringify(currentDocument());
  const parsed = Serializer.deserializeGraph(text);
  const graph = Serializer.normalizeGraph(parsed);
  const store = new GraphStore();
  store.replaceState(graph.nodes, graph.connections, { silent: true, quickCaptureSlots: graph.quickCaptureSlots });
  assert.equal(store.getPendingOperations().length, 0, 'loading is silent');

  const prefs = Serializer.readPreferences(parsed, { nodes: graph.nodes });
  const targets = new MoveTargetManager(null);
  targets.replaceAll(prefs.moveTargets);
  prefs.moveTargets = targets.toObject();
  const again = Serializer.serializeGraph(Serializer.composeDocument(store.getFullState(), prefs, parsed.lastTimestamp));
  assert.equal(again, text);
  assert.equal(JSON.stringify(Serializer.normalizeGraph(JSON.parse(again))), JSON.stringify(graph), 'normalising again changes nothing');
});

test('the normaliser never changes its argument', () => {
  const doc = currentDocument();
  doc.version = 1;
  doc.nodes[0].coreLevel = 4;
  delete doc.quickCaptureSlots;
  doc.nodes[1].isQuickCapture = true;
  const before = JSON.stringify(doc);
  const out = Serializer.normalizeGraph(doc);
  assert.equal(JSON.stringify(doc), before);
  out.nodes[1].mergedData.members.push({ id: 9, dx: 0, dy: 0 });
  out.nodes[0].link.value = 'changed';
  assert.equal(JSON.stringify(doc), before, 'the result shares no arrays or objects with the argument');
});

test('documents that are not usable normalise to null', () => {
  for (const [name, doc] of [
    ['null', null], ['a number', 5], ['a text', 'abc'], ['an array', [{ x: 1, y: 2 }]],
    ['empty lists', { version: 3, nodes: [], connections: [] }],
    ['no lists', { version: 3 }],
    ['nodes that are not objects', { nodes: [1, 'a', null], connections: [] }],
    ['nodes without text or both coordinates', { nodes: [{ x: 5 }, { text: '' }], connections: 'x' }],
  ]) {
    assert.equal(Serializer.normalizeGraph(doc), null, name);
  }
  for (const [name, doc] of [
    ['one node with only x and y', { nodes: [{ x: 0, y: 0 }] }],
    ['one node with a text', { nodes: [{ text: 'a' }] }],
    ['only a connection entry', { nodes: [], connections: [{ from: 1, to: 2 }] }],
  ]) {
    assert.notEqual(Serializer.normalizeGraph(doc), null, name);
  }
});

test('node records take the defaults of the document, in its key order', () => {
  const g = normalizeGraph({ version: 3, nodes: [{ id: 7, x: 3, y: 4 }] });
  assert.deepEqual(g, {
    nodes: [nodeRecord({ id: 7, x: 3, y: 4 })],
    connections: [],
    quickCaptureSlots: [null, null, null, null],
    version: 3,
  });
  assert.deepEqual(Object.keys(g.nodes[0]), Object.keys(nodeRecord({})));

  const cases = [
    ['radius 0 reads as 40', { radius: 0 }, { radius: 40 }],
    ['empty text and colour', { text: '', color: '' }, { text: '新节点', color: '#ffffff' }],
    ['pinned only for a stored true', { pinned: 'true' }, { pinned: false }],
    ['note format other than md', { noteFormat: 'html' }, { noteFormat: 'txt' }],
    ['link that is not an object', { link: 'https://x' }, { link: null }],
    ['image visible by boolean conversion', { imageVisible: 0 }, { imageVisible: false }],
    ['image aspect must be finite and positive', { imageAspect: -1 }, { imageAspect: null }],
    ['image aspect text', { imageAspect: '2' }, { imageAspect: null }],
    ['core node without original colour', { coreLevel: 2 }, { coreLevel: 2, originalColor: '#cccccc' }],
    ['hexId and type carried over', { hexId: '00AF', type: 'person' }, { hexId: '00AF', type: 'person' }],
    ['invalid merged data', { mergedData: [1, 2] }, { mergedData: null }],
  ];
  for (const [name, given, expected] of cases) {
    const out = normalizeGraph({ version: 3, nodes: [{ id: 1, x: 0, y: 0, ...given }] }).nodes[0];
    for (const [k, v] of Object.entries(expected)) assert.deepEqual(out[k], v, `${name}: ${k}`);
  }
});

test('a node without id gets a fresh one; connections that named it otherwise are dropped', () => {
  const g = normalizeGraph({
    version: 3,
    nodes: [{ text: 'a' }, { id: 2, text: 'b' }, { id: null, text: 'c' }],
    connections: [{ from: undefined, to: 2 }, { from: null, to: 2 }, { from: 0, to: 2 }, { id: 5, from: 2, to: 2 }],
  });
  assert.equal(typeof g.nodes[0].id, 'number');
  assert.ok(!Number.isInteger(g.nodes[0].id), 'a fresh id is milliseconds plus a fraction');
  assert.notEqual(g.nodes[0].id, g.nodes[2].id);
  assert.equal(g.nodes[1].id, 2);
  assert.deepEqual(g.connections, [{ id: 5, from: 2, to: 2, separator: false }]);
});

test('connections: a hidden member end survives, a missing end is dropped, id and separator filled', () => {
  const g = normalizeGraph({
    version: 3,
    nodes: [{ id: 1, text: 'M', mergedData: { members: [{ id: 2 }] } }, { id: 2, text: 'h', mergedInto: 1 }, { id: 3, text: 'x' }],
    connections: [{ id: 10, from: 2, to: 3 }, { id: 11, from: 3, to: 99 }, { from: 1, to: 3, separator: 1 }],
  });
  assert.equal(g.connections.length, 2);
  assert.deepEqual(g.connections[0], { id: 10, from: 2, to: 3, separator: false });
  assert.equal(typeof g.connections[1].id, 'number');
  assert.equal(g.connections[1].separator, true);
});

test('legacy core levels are reversed exactly once', () => {
  const legacy = (version) => ({
    ...(version === undefined ? {} : { version }),
    nodes: [
      { id: 1, text: 'white', coreLevel: 1, color: '#ffffff' },
      { id: 2, text: 'white with original', coreLevel: 1, color: '#ffffff', originalColor: '#123123' },
      { id: 3, text: 'blue', coreLevel: 2, color: '#000001', originalColor: '#aaaaaa' },
      { id: 4, text: 'purple', coreLevel: 3, color: '#000002' },
      { id: 5, text: 'red', coreLevel: 4, color: '#000003' },
      { id: 6, text: 'five', coreLevel: 5, color: '#000004' },
      { id: 7, text: 'none', coreLevel: null, color: '#000005' },
    ],
  });
  const expected = [
    [null, '#cccccc', '#cccccc'],
    [null, '#123123', '#123123'],
    [3, '#4A90E2', '#aaaaaa'],
    [2, '#9B59B6', '#cccccc'],
    [1, '#E74C3C', '#cccccc'],
    [5, '#000004', '#cccccc'],
    [null, '#000005', null],
  ];
  for (const version of [undefined, 2, '2', 'abc', null]) {
    const g = normalizeGraph(legacy(version));
    assert.deepEqual(g.nodes.map((n) => [n.coreLevel, n.color, n.originalColor]), expected, `version ${version}`);
    assert.deepEqual(normalizeGraph(g), g, 'the result carries version 3 and is not migrated again');
  }
  for (const version of [3, '3', 4]) {
    const g = normalizeGraph(legacy(version));
    assert.deepEqual(g.nodes.map((n) => n.coreLevel), [1, 1, 2, 3, 4, 5, null], `version ${version} is never migrated`);
  }
});

test('slot tables: stored tables are cleaned, legacy node marks are derived', () => {
  const nodes = [{ id: 1, text: 'a' }, { id: 2, text: 'b' }, { id: 3, text: 'c' }];
  const cases = [
    ['A, A again, null, unknown', { quickCaptureSlots: [1, 1, null, 99] }, [1, null, null, null]],
    ['more than four entries', { quickCaptureSlots: [null, null, null, null, 1] }, [null, null, null, null]],
    ['two entries are padded', { quickCaptureSlots: [2, 3] }, [2, 3, null, null]],
    ['not an array', { quickCaptureSlots: 'x' }, [null, null, null, null]],
    ['stored table wins over marks', { quickCaptureSlots: [null, 2, null, null], marks: [{ isQuickCapture: true }] }, [null, 2, null, null]],
    ['isQuickCapture twice: first in array order', { marks: [{}, { isQuickCapture: true }, { isQuickCapture: true }] }, [2, null, null, null]],
    ['quickCaptureSlot 3 beats isQuickCapture', { marks: [{ isQuickCapture: true, quickCaptureSlot: 3 }] }, [null, null, 1, null]],
    ['quickCaptureSlot as text', { marks: [{ quickCaptureSlot: '4' }] }, [null, null, null, 1]],
    ['quickCaptureSlot 7 falls back to isQuickCapture', { marks: [{ quickCaptureSlot: 7, isQuickCapture: true }] }, [1, null, null, null]],
    ['first claim of a slot keeps it', { marks: [{ quickCaptureSlot: 2 }, { quickCaptureSlot: 2 }, { isQuickCapture: 1 }] }, [null, 1, null, null]],
  ];
  for (const [name, c, expected] of cases) {
    const doc = { version: 3, nodes: nodes.map((n, i) => ({ ...n, ...(c.marks?.[i] || {}) })) };
    if ('quickCaptureSlots' in c) doc.quickCaptureSlots = c.quickCaptureSlots;
    const g = normalizeGraph(doc);
    assert.deepEqual(g.quickCaptureSlots, expected, name);
    for (const n of g.nodes) assert.ok(!('isQuickCapture' in n) && !('quickCaptureSlot' in n), `${name}: no marks on records`);
  }
  assert.deepEqual(plain(normalizeQuickCaptureSlots([5, 5, null, 7, 9])), [5, null, null, 7]);
  assert.deepEqual(plain(normalizeQuickCaptureSlots([5, 5, null, 7, 9], new Set([5]))), [5, null, null, null]);
});

test('merged data has one shape and is always a deep copy', () => {
  for (const v of [null, undefined, 3, 'x', [1]]) assert.equal(normalizeMergedData(v), null);
  assert.deepEqual(plain(normalizeMergedData({})), { members: [], internalConnections: [], externalLinks: [], preExistingExternalIds: [] });
  const raw = {
    members: [{ id: 3, dx: 'a' }, { dx: 1, dy: 2 }, { id: null }, { id: 4, dx: 1.5, dy: -2 }],
    internalConnections: [{ from: 3, to: 4, separator: 'yes' }, { from: 3 }],
    externalLinks: [{ memberId: 1, externalId: 2 }, { memberId: 1 }, { memberId: 3, externalId: 9, connection: { from: 9, to: 3, separator: true } }],
    preExistingExternalIds: [9],
  };
  const out = normalizeMergedData(raw);
  assert.deepEqual(plain(out), {
    members: [{ id: 3, dx: 0, dy: 0 }, { id: 4, dx: 1.5, dy: -2 }],
    internalConnections: [{ from: 3, to: 4, separator: true }],
    externalLinks: [
      { memberId: 1, externalId: 2, connection: { from: 1, to: 2 } },
      { memberId: 3, externalId: 9, connection: { from: 9, to: 3, separator: true } },
    ],
    preExistingExternalIds: [9],
  });
  out.preExistingExternalIds.push(10);
  out.externalLinks[1].connection.separator = false;
  assert.deepEqual(raw.preExistingExternalIds, [9]);
  assert.equal(raw.externalLinks[2].connection.separator, true);
});

test('per-save preferences read with their defaults and clamps', () => {
  const read = (doc, opts) => plain(Serializer.readPreferences(doc, opts));
  const defaults = read({});
  assert.deepEqual(defaults, {
    offsetX: 0, offsetY: 0, scale: 1, fontColor: '#ffffff', fontSize: 14, backgroundColor: '#424242', nodeColor: '#FF7EAA',
    connectionColor: '#ffffff', selectionColor: '#079AED', connectedLineColor: '#FFFFFF', connectedNodeOutlineColor: '#888888',
    lastSelectedColor: '#FF8C00', autoSizeEnabled: false, nodeSize: 80, connectionClickRange: 8, zoomCenterMode: 'center',
    quickDeleteConnectionEnabled: false, nameDisplayChars: 0, isSidebarOpen: true, historyLimit: 32, shortcuts: null,
    layoutAttractScale: 0.1, layoutMode: 'force', layoutCompactness: 0.7, columnSpacing: 100, columnMaxPerColumn: 10,
    rowSpacing: 100, rowMaxPerRow: 10, hoverDelayMs: 500, noteWindows: {}, noteCenterWidthRatio: 0.6667,
    quickCaptureUiState: { lastSlot: 0, lastTargetId: null }, lastTimestamp: 0,
  });
  assert.ok(!('moveTargets' in defaults), 'a save without move targets keeps the ones already loaded');

  const cases = [
    [{ layoutCompactness: 'abc' }, 'layoutCompactness', 0.7],
    [{ layoutCompactness: 9 }, 'layoutCompactness', 1.5],
    [{ connectionClickRange: 0 }, 'connectionClickRange', 1],
    [{ connectionClickRange: 'x' }, 'connectionClickRange', 1],
    [{ connectionClickRange: 12.9 }, 'connectionClickRange', 12],
    [{ connectionClickRange: 500 }, 'connectionClickRange', 60],
    [{ hoverDelayMs: 5000 }, 'hoverDelayMs', 2000],
    [{ hoverDelayMs: 0 }, 'hoverDelayMs', 500],
    [{ hoverDelayMs: 20 }, 'hoverDelayMs', 100],
    [{ hoverDelayMs: 649.6 }, 'hoverDelayMs', 650],
    [{ scale: 10 }, 'scale', 3],
    [{ scale: 0.01 }, 'scale', 0.1],
    [{ scale: 'big' }, 'scale', 1],
    [{ offsetX: 'x' }, 'offsetX', 0],
    [{ historyLimit: 1 }, 'historyLimit', 3],
    [{ historyLimit: 200.7 }, 'historyLimit', 128],
    [{ nameDisplayChars: 51 }, 'nameDisplayChars', 50],
    [{ columnSpacing: 5 }, 'columnSpacing', 20],
    [{ rowMaxPerRow: 99 }, 'rowMaxPerRow', 50],
    [{ layoutAttractScale: 0 }, 'layoutAttractScale', 0.01],
    [{ noteCenterWidthRatio: 1 }, 'noteCenterWidthRatio', 0.95],
    [{ initialNodeSize: 70 }, 'nodeSize', 70],
    [{ nodeSize: 90, initialNodeSize: 70 }, 'nodeSize', 90],
    [{ noteWindows: [1] }, 'noteWindows', {}],
  ];
  for (const [doc, key, expected] of cases) assert.deepEqual(read(doc)[key], expected, `${JSON.stringify(doc)} → ${key}`);

  for (const [doc, key] of [[{ nodeSize: 0 }, 'nodeSize'], [{ nodeSize: -5 }, 'nodeSize'], [{ zoomCenterMode: 'pointer' }, 'zoomCenterMode'],
    [{ layoutMode: 'spiral' }, 'layoutMode']]) {
    assert.ok(!(key in read(doc)), `${JSON.stringify(doc)} is ignored`);
  }
  assert.equal(read({ scale: 5 }, { maxScale: 4 }).scale, 4);

  const nodes = [{ id: 1, mergedInto: null }, { id: 2, mergedInto: 1 }];
  assert.deepEqual(read({ quickCaptureUiState: { lastSlot: 3, lastTargetId: 1 } }, { nodes }).quickCaptureUiState, { lastSlot: 3, lastTargetId: 1 });
  assert.deepEqual(read({ quickCaptureUiState: { lastSlot: 4, lastTargetId: 2 } }, { nodes }).quickCaptureUiState, { lastSlot: 0, lastTargetId: null });
  assert.deepEqual(read({ quickCaptureUiState: { lastSlot: 1.5, lastTargetId: 9 } }, { nodes }).quickCaptureUiState, { lastSlot: 0, lastTargetId: null });
});

test('a written document carries every key in order, hexId and type survive a save and reload', () => {
  const store = new GraphStore();
  const a = store.addNode({ text: 'a', hexId: '00FF', type: 'idea' });
  const doc = Serializer.composeDocument(store.getFullState(), {}, 42);
  assert.deepEqual(Object.keys(doc), Object.keys(currentDocument()));
  assert.equal(doc.version, 3);
  assert.equal(doc.lastTimestamp, 42);
  const back = normalizeGraph(Serializer.deserializeGraph(Serializer.serializeGraph(doc)));
  assert.equal(back.nodes[0].id, a.id);
  assert.equal(back.nodes[0].hexId, '00FF');
  assert.equal(back.nodes[0].type, 'idea');
  assert.throws(() => Serializer.deserializeGraph('{"nodes": ['));
  assert.deepEqual(plain(Serializer.deserializeLog(Serializer.serializeLog([{ type: 'removeNode', id: 1, ts: 2 }]))), [{ type: 'removeNode', id: 1, ts: 2 }]);
  assert.ok(ids.root);
});

test('the document written in slices is the text of one JSON.stringify, and its UTF-8', async () => {
  const store = new GraphStore();
  const nodes = [];
  for (let i = 0; i < 3000; i++) nodes.push(nodeRecord({ id: i + 1, text: '节点 ' + i, note: i % 7 ? '' : '笔记 "引号" \\ 与 \u2028', x: i, y: -i }));
  const connections = [];
  for (let i = 1; i < 3000; i++) connections.push({ id: 100000 + i, from: i, to: i + 1, separator: i % 5 === 0 });
  store.replaceState(nodes, connections, { silent: true });
  const doc = Serializer.composeDocument(store.getFullState(), { noteWindows: { 1: { w: 300 } }, offsetX: undefined }, 1700000000000);
  doc.stray = undefined;
  let pauses = 0;
  // a clock that moves 10 ms per reading makes every block (down to one record) a slice of its own
  const realNow = page.get('performance').now;
  let clock = 0;
  page.get('performance').now = () => (clock += 10);
  let out;
  try {
    out = await Serializer.serializeGraphInSlices(doc, async () => { pauses++; });
  } finally {
    page.get('performance').now = realNow;
  }
  const whole = JSON.stringify(doc);
  assert.equal(out.text, whole);
  assert.ok(pauses >= 90, `the lists were written in slices (${pauses} pauses)`);
  assert.deepEqual(Buffer.from(out.bytes), Buffer.from(whole, 'utf8'));

  // lists that are empty, a document without lists, records that do not serialise; text of every UTF-8 length
  // (1 to 4 bytes) and lone surrogates, which JSON.stringify escapes
  const texts = ['a\u007f', '\u0080é\u07ff', '\u0800节\uffff', '😀\ud800\udfff\udbff\udc00', 'x\ud800', '\udc00y', '\ud83d'];
  for (const d of [{ nodes: [], connections: [] }, { version: 1 }, {}, { nodes: [undefined, () => 1, 1], z: 2 },
    { nodes: texts.map((text, id) => ({ id, text })), connections: [{ id: 1, from: 0, to: 1 }], note: texts.join('') }]) {
    const r = await Serializer.serializeGraphInSlices(d, async () => {});
    assert.equal(r.text, JSON.stringify(d));
    assert.deepEqual(Buffer.from(r.bytes), Buffer.from(r.text, 'utf8'));
  }
  // the encoder alone, where nothing escapes a lone surrogate: U+FFFD as TextEncoder writes it
  const encode = page.get('_encodeUtf8Into');
  for (const s of [...texts, texts.join(''), '']) {
    const buf = new Uint8Array(3 * s.length + 2);
    buf[0] = 7;
    const end = encode(s, buf, 1);
    assert.deepEqual(Buffer.from(buf.subarray(1, end)), Buffer.from(new TextEncoder().encode(s)), JSON.stringify(s));
    assert.equal(buf[0], 7, 'written from the given place on');
  }
  // a pair cut by the end of the range is a lone surrogate there
  const cut = new Uint8Array(8);
  assert.deepEqual([...cut.subarray(0, encode('😀', cut, 0, 0, 1))], [0xef, 0xbf, 0xbd]);
});

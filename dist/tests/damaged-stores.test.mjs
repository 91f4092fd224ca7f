// Damaged stores of the pages, through the real controller over the fake bridge: every file (or local-storage item) a
// page reads and later rewrites, each damaged five ways (cut short, garbage bytes inside, wrong types, a JSON array,
// an empty file). Every row checks that the damaged bytes were first copied aside unchanged as
// "<name>.damaged-<YYYYMMDD-HHmmss>", that the banner names the store and the copy, and that what could be read is
// still there. Beside the table: the pure readers, a restart that finds the store mended, and a copy that could not
// be made, after which the damaged file is never written.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CORE_SCRIPTS, startController, seededFiles, plainOf, SCRIPTS } from './app-harness.mjs';
import { loadPage } from './load.mjs';
import { fakeBridge, quietConsole } from './fake-bridge.mjs';

const GARBAGE = Buffer.from([0xff, 0xfe, 0x00, 0x7b, 0x5d, 0xc3]);
const line = (v) => JSON.stringify(v) + '\n';
const conversation = (id, text) => ({
  id, name: text, createdAt: 1, updatedAt: 1, currentLeafId: `${id}-m`, tokenUsage: { prompt: 0, completion: 0 },
  nodes: { [`${id}-m`]: { id: `${id}-m`, role: 'user', content: text, parentId: null, createdAt: 1 } },
});
const bpDoc = (id, name) => JSON.stringify({ version: 1, meta: { id, name, description: '', tags: [], createdAt: 1, updatedAt: 1 },
  graph: { nodes: [{ x: 0, y: 0, hexId: '0001', text: name }], connections: [] } });
const bpEntry = (id, name) => ({ id, name, description: '', tags: [], nodeCount: 1, connectionCount: 0, createdAt: 1, updatedAt: 1,
  thumbFile: null, dataFile: `${id}.json`, source: 'local' });

// Each store: its file (or local-storage key), its name in the banner, an intact text whose part after `cut` is what a
// cut or garbage loses, a text with wrong types, and `kept(h)`, what the store holds once read; `whole` is what it
// holds after a cut, garbage or wrong types, `none` what it holds when nothing could be read. Line stores (`lines`)
// skip bad lines; an empty history file is a history without entries, not damage.
const STORES = [
  {
    file: 'aiConfig.json', label: 'AI 设置',
    good: JSON.stringify({ model: 'm-keep', baseURL: 'https://ai.example/v1', promptPresets: [{ id: 'p1', name: '甲', text: '一' },
      { id: 'p2', name: '乙', text: '二' }] }),
    cut: '"baseURL"',
    wrong: JSON.stringify({ model: 'm-keep', temperature: '热', enableStream: 'yes' }),
    kept: (h) => h.get('loadConfig')().model, whole: 'm-keep', none: '',
  },
  {
    file: 'aiChat.json', label: 'AI 旧版对话记录',
    good: JSON.stringify({ version: 1, sessions: [{ id: 'keep-1', messages: [{ role: 'user', content: '问' }] },
      { id: 'keep-2', messages: [] }], messages: [], currentId: null, lastSessionId: null }),
    cut: '"id":"keep-2"',
    wrong: JSON.stringify({ version: 1, sessions: [{ id: 'keep-1', messages: [{ role: 'user', content: '问' }] }], messages: '问' }),
    kept: (h) => plainOf(h.get('ZqAiStore').chat.sessions.map((s) => s.id)), whole: ['keep-1'], none: [],
    files: { 'aiConversations.json': JSON.stringify({ version: 2, sessions: [], currentSessionId: null }) },
  },
  {
    file: 'aiConversations.json', label: 'AI 对话记录',
    good: JSON.stringify({ version: 2, currentSessionId: 'keep-1', sessions: [conversation('keep-1', '第一个'), conversation('keep-2', '第二个')] }),
    cut: '"id":"keep-2"',
    wrong: JSON.stringify({ version: 2, currentSessionId: 7, sessions: [conversation('keep-1', '第一个'), 5, { id: 9 }] }),
    kept: (h) => plainOf(h.app.agent.listSessions().map((s) => s.id)), whole: ['keep-1'], none: [],
  },
  {
    file: 'aiFiles.json', label: 'AI 对话附件',
    good: JSON.stringify({ 'keep-1': [{ id: 'file_1', name: 'a.txt', size: 1, content: 'x' }], 'keep-2': [{ id: 'file_2', name: 'b.txt' }] }),
    cut: '"keep-2"',
    wrong: JSON.stringify({ 'keep-1': [{ id: 'file_1', name: 'a.txt', size: 1, content: 'x' }], 'keep-2': 'b.txt' }),
    kept: (h) => Object.keys(h.get('ZqAiStore').files), whole: ['keep-1'], none: [],
  },
  {
    file: 'appSettings.json', label: '应用设置',
    good: JSON.stringify({ nodeStyle: 'glow', mouseScheme: 'extended', backgroundType: 'dots' }),
    cut: '"mouseScheme"',
    wrong: JSON.stringify({ nodeStyle: 'glow', fontSize: '大', translateConfig: [] }),
    kept: (h) => h.app.nodeStyle, whole: 'glow', none: 'cres',
  },
  {
    file: 'manifest.json', label: '存档清单',
    good: JSON.stringify({ formatVersion: 1, activeSave: '前言', lastExportDir: '/home/tester/导出' }),
    cut: '"lastExportDir"',
    wrong: JSON.stringify({ formatVersion: '1', activeSave: '前言' }),
    kept: (h) => h.app.storageManager.getActiveSaveName(), whole: '前言', none: '默认存档',
  },
  {
    // the index of the library is rebuilt from the intact data files: nothing is lost whatever became of it
    file: 'blueprints/manifest.json', label: '蓝图库索引', scripts: ['blueprint.js'],
    good: JSON.stringify({ version: 1, blueprints: [bpEntry('bp_1', '甲'), bpEntry('bp_2', '乙')] }),
    cut: '"id":"bp_2"',
    wrong: JSON.stringify({ version: 1, blueprints: [bpEntry('bp_1', '甲'), 7, { name: '无 id' }] }),
    files: { 'blueprints/bp_1.json': bpDoc('bp_1', '甲'), 'blueprints/bp_2.json': bpDoc('bp_2', '乙') },
    kept: async (h) => plainOf((await h.app.listBlueprints()).map((e) => [e.id, e.name])).sort(),
    whole: [['bp_1', '甲'], ['bp_2', '乙']], none: [['bp_1', '甲'], ['bp_2', '乙']],
  },
  {
    file: 'translateHistory.jsonl', label: '翻译历史', lines: true,
    good: line({ id: 'keep-1', ts: 1, src: '你好', dst: 'hello' }) + line({ id: 'keep-2', ts: 2, src: '再见', dst: 'bye' }),
    cut: '"id":"keep-2"',
    read: (h) => h.app.whenTranslateHistoryLoaded(),
    kept: (h) => plainOf(h.app.getTranslateHistory().map((e) => e.id)),
  },
  {
    file: 'ocrHistory.jsonl', label: 'OCR 历史', lines: true, scripts: ['kestova-ocr-window.js'],
    good: line({ id: 'keep-1', ts: 1, source: 'screenshot', nodeName: null, text: '甲' }) +
      line({ id: 'keep-2', ts: 2, source: 'screenshot', nodeName: null, text: '乙' }),
    cut: '"id":"keep-2"',
    kept: (h) => plainOf(h.app.getOcrHistory().map((e) => e.id).reverse()),
  },
  {
    file: 'update.json', label: '更新记录', scripts: ['kestova-update.js'],
    good: JSON.stringify({ lastSeenVersion: '0.3.0', pending: null, notesCache: { '0.3.0': { notes: '甲' }, '0.2.9': { notes: '乙' } } }),
    cut: '"0.2.9"',
    wrong: JSON.stringify({ lastSeenVersion: 3, pending: 'x', notesCache: { '0.3.0': { notes: '甲' } } }),
    read: async (h) => {
      h.window.App = h.app;
      await h.window.ZQUpdate.boot();
    },
    kept: (h) => Object.keys(h.window.ZQUpdate.state.notesCache), whole: ['0.3.0'], none: [],
  },
  {
    file: 'components/index.json', label: '组件列表缓存', scripts: ['kestova-component.js'],
    good: JSON.stringify({ components: [{ id: 'search', version: '1.0.0', url: '/s.zip', size: 1, sha256: 'a'.repeat(64) },
      { id: 'runtime', version: '2.0.0', url: '/r.zip', size: 1, sha256: 'b'.repeat(64) }] }),
    cut: '"id":"runtime"',
    wrong: JSON.stringify({ components: [{ id: 'search', version: '1.0.0', url: '/s.zip', size: 1, sha256: 'a'.repeat(64) }, 'runtime'] }),
    read: (h) => {
      h.window.App = h.app;
      return h.window.ZQComponent.refresh();
    },
    kept: (h) => Object.entries(h.window.ZQComponent.state.byId).filter(([, s]) => s.remote && s.remote.version).map(([id]) => id),
    whole: ['search'], none: [],
  },
  {
    local: 'zq.realtimeViewports', label: '实时翻译的视口', scripts: ['realtime.js', 'realtime-layouts.js'],
    good: JSON.stringify([{ slot: 0, rect: { x: 11, y: 20, w: 300, h: 200 } }, { slot: 1, rect: { x: 22, y: 20, w: 300, h: 200 } }]),
    cut: '{"slot":1',
    wrong: JSON.stringify([{ slot: 0, rect: { x: 11, y: 20, w: 300, h: 200 } }, { slot: 1, rect: 'x' }, 4]),
    read: (h) => h.window.RealtimeSession.loadStoredViewports(),
    kept: (h) => plainOf(h.window.RealtimeSession.loadStoredViewports().map((v) => v.rect.x)), whole: [11], none: [],
  },
  {
    local: 'zq.realtimeLayouts', label: '实时翻译的视口布局', scripts: ['realtime.js', 'realtime-layouts.js'],
    good: JSON.stringify({ version: 2, active: 1, slots: [{ name: '左', viewports: [] }, { name: '右', viewports: [] }] }),
    cut: '{"name":"右"',
    wrong: JSON.stringify({ version: 2, active: 1, slots: [{ name: '左', viewports: [] }, 'right'] }),
    kept: (h) => plainOf(h.window.RealtimeSession.loadLayoutSlots().slots.slice(0, 2).map((s) => s.name)),
    whole: ['左', '视口2'], none: ['视口1', '视口2'],
  },
  {
    local: 'zq.realtimeProfiles', label: '实时翻译的按程序记住的视口', scripts: ['realtime.js', 'realtime-layouts.js'],
    good: JSON.stringify({ version: 1, active: 'a.exe', items: { 'a.exe': { viewports: [], at: 1 }, 'b.exe': { viewports: [], at: 2 } } }),
    cut: '"b.exe"',
    wrong: JSON.stringify({ version: 1, active: 'a.exe', items: { 'a.exe': { viewports: [], at: 1 }, 'b.exe': 3 } }),
    read: (h) => h.window.RealtimeSession.migrateProfiles(),
    kept: (h) => Object.keys(JSON.parse(h.localStorage.getItem('zq.realtimeProfiles') || '{"items":{}}').items),
    whole: ['a.exe'], none: [],
  },
];

// The five damages of a store's intact text, as bytes, with what the store still holds after each.
function damages(store) {
  const good = Buffer.from(store.good);
  const at = good.indexOf(store.cut);
  assert.ok(at > 0, `${store.label}: the cut marker`);
  const cut = good.subarray(0, at + 3);
  const garbage = Buffer.concat([good.subarray(0, at), GARBAGE, good.subarray(at)]);
  if (store.lines) {
    const all = store.good.split('\n').filter(Boolean).map((l) => JSON.parse(l).id);
    return [
      ['cut short', cut, all.slice(0, 1)],
      ['garbage bytes', garbage, all.slice(0, 1)],
      ['wrong types', Buffer.from(store.good.replace('\n', '\n5\n{"id":7,"text":null}\n')), all],
      ['a JSON array', Buffer.from(store.good.replace('\n', '\n[1,2]\n')), all],
      ['an empty file', Buffer.alloc(0), [], 'none'],
    ];
  }
  return [
    ['cut short', cut, store.whole],
    ['garbage bytes', garbage, store.whole],
    ['wrong types', Buffer.from(store.wrong), store.whole],
    ['a JSON array', Buffer.from(`[${store.good}]`), store.none],
    ['an empty file', Buffer.alloc(0), store.none],
  ];
}

async function startWith(store, bytes) {
  const files = { ...seededFiles(), ...(store.files || {}) };
  const legacy = {};
  if (store.local) legacy[store.local] = bytes.toString('utf8');
  else files[store.file] = bytes;
  const h = await startController({ files, legacy, scripts: [...SCRIPTS, ...(store.scripts || [])] });
  if (store.read) await store.read(h);
  await h.advance(1000);
  await h.idle();
  return h;
}

// The copies of a store kept so far: [name, bytes] in the store's folder, or [key, text] in local storage.
function copies(h, store) {
  if (store.local) {
    const keys = [...h.localStorage.items.keys()].filter((k) => k.startsWith(`${store.local}.damaged-`));
    return keys.map((k) => [k, Buffer.from(h.localStorage.getItem(k))]);
  }
  const folder = store.file.includes('/') ? store.file.slice(0, store.file.lastIndexOf('/')) : '';
  const leaf = store.file.slice(folder ? folder.length + 1 : 0);
  return h.bridge.names(folder).filter((n) => n.startsWith(`${leaf}.damaged-`))
    .map((n) => [n, h.bridge.files.get(h.bridge.path(folder ? `${folder}/${n}` : n))]);
}

const bannerTexts = (h) => h.ui.banners.map((b) => b.text);

test('every store a page rewrites, damaged five ways: copied aside first, told, and what could be read kept', async (t) => {
  for (const store of STORES) {
    for (const [damage, bytes, expected, none] of damages(store)) {
      await t.test(`${store.label} (${store.file || store.local}): ${damage}`, async () => {
        const h = await startWith(store, bytes);
        const kept = copies(h, store);
        if (none) {
          assert.deepEqual(kept, [], 'an empty history is no damage');
          assert.deepEqual(bannerTexts(h).filter((b) => b.includes(store.label)), []);
        } else {
          assert.equal(kept.length, 1, 'one copy');
          const [name, copy] = kept[0];
          assert.match(name, /\.damaged-\d{8}-\d{6}$/);
          // local storage holds text: there the copy is the damaged text as it was stored
          assert.ok(copy.equals(store.local ? Buffer.from(bytes.toString('utf8')) : bytes), 'the copy holds the damaged bytes unchanged');
          const folder = store.file && store.file.includes('/') ? store.file.slice(0, store.file.lastIndexOf('/') + 1) : '';
          const where = store.local ? `本地存储项 ${name}` : ` ${folder}${name}`;
          assert.ok(bannerTexts(h).includes(`${store.label}已损坏，已另存为${where}，其余内容照常可用`), bannerTexts(h).join('\n'));
        }
        assert.deepEqual(plainOf(await store.kept(h)), expected);
      });
    }
  }
});

test('a store rewritten from what could be read is no longer damaged at the next start', async () => {
  for (const store of STORES) {
    const [, bytes, expected] = damages(store)[0];
    const h = await startWith(store, bytes);
    // a relaunch: the same files and the local storage as this run left it
    const again = await h.restart({ legacy: Object.fromEntries(h.localStorage.items) });
    if (store.read) await store.read(again);
    await again.advance(1000);
    await again.idle();
    assert.equal(copies(again, store).length, 1, `${store.label}: no second copy`);
    assert.deepEqual(bannerTexts(again).filter((b) => b.includes(store.label)), [], store.label);
    assert.deepEqual(plainOf(await store.kept(again)), expected, store.label);
  }
});

test('a damaged file that cannot be copied aside is never written in this run', async () => {
  const bridge = fakeBridge({ files: { ...seededFiles(), 'aiConversations.json': '{"version":2,"sessions":[' } });
  bridge.failNext('zq_keep_damaged_copy', '另存 aiConversations.json 失败: No space left on device (os error 28)');
  const h = await startController({ bridge });
  await h.advance(5000);
  await h.get('ZqAiStore').flush();
  assert.ok(bannerTexts(h).includes('AI 对话记录已损坏，没能另存副本（另存 aiConversations.json 失败: No space left on device ' +
    '(os error 28)），本次运行不会改写它'), bannerTexts(h).join('\n'));
  assert.equal(bridge.text('aiConversations.json'), '{"version":2,"sessions":[');
  assert.equal(bridge.count('zq_keep_damaged_copy'), 1);
  // the assistant still has a session to talk in, kept in memory
  assert.ok(h.app.agent.session);
});

test('the forgiving readers', async (t) => {
  const page = loadPage(CORE_SCRIPTS, { console: quietConsole() });
  const salvage = (text) => plainOf(page.get('salvageJson')(text) ?? null);
  await t.test('what a cut or a garbage byte leaves of a document', () => {
    const cases = [
      ['{"a":1,"b":[1,2,{"c":"x"}],"d":"te', { a: 1, b: [1, 2, { c: 'x' }] }],
      ['{"a":1,"b":[1,2', { a: 1, b: [1] }],
      ['{"a":"x\\"y","b":tr', { a: 'x"y' }],
      ['{"a":{"b":{"c":1}},\u0000garbage', { a: { b: { c: 1 } } }],
      ['[{"id":1},{"id":2},{"i', [{ id: 1 }, { id: 2 }, {}]],
      ['{"__proto__":{"x":1},"a":', { __proto__: null }],
      ['\uFFFD\uFFFD', null],
      ['', null],
      ['12', null],
    ];
    for (const [text, want] of cases) {
      const got = salvage(text);
      if (text.includes('__proto__')) assert.deepEqual(Object.keys(got), ['__proto__'], text);
      else assert.deepEqual(got, want, text);
    }
    const deep = '['.repeat(200) + '1';
    assert.equal(page.get('_nestsDeeperThan')(page.get('salvageJson')(deep), 64), false, 'never deeper than the limit');
  });
  await t.test('a document: missing, damaged or whole', () => {
    const read = page.get('readStoreDocument');
    const shape = (v) => (v === undefined ? { value: 'blank', lost: false } : typeof v === 'object' && v && !Array.isArray(v)
      ? { value: v, lost: typeof v.n !== 'number' } : { value: 'blank', lost: true });
    const cases = [
      [null, 'blank', null],
      ['{"n":1}', { n: 1 }, null],
      ['', 'blank', '文件是空的'],
      ['  \n', 'blank', '文件是空的'],
      ['{"n":1,"m', { n: 1 }, '文件不完整或夹着坏字节'],
      ['{"n":"1"}', { n: '1' }, '有些内容的类型不对'],
      ['[{"n":1}]', 'blank', '内容是列表，不是应有的对象'],
      ['{"n":1,"d":' + '['.repeat(70) + ']'.repeat(70) + '}', 'blank', '嵌套过深'],
    ];
    for (const [text, value, problem] of cases) assert.deepEqual(plainOf(read(text, shape)), { value, problem }, String(text));
  });
  await t.test('lines: blank lines skipped, bad ones counted', () => {
    const r = plainOf(page.get('readStoreLines')('{"a":1}\n\n5\n{"a":\n[1]\n{"a":2}', (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : null)));
    assert.deepEqual(r, { entries: [{ a: 1 }, { a: 2 }], bad: 3 });
  });
});

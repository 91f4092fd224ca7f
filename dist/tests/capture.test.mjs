// The main window's side of quick capture, node links and dropped files, through the real controller on the
// fake bridge (app-harness.mjs). Commands the fake does not keep are defined per test with bridge.define.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SCRIPTS, startController, seededFiles, smallDocument, plainOf } from './app-harness.mjs';
import { settle } from './fake-bridge.mjs';
import { loadPage } from './load.mjs';

const PAGE = [...SCRIPTS, 'kestova-capture.js'];
const IMAGES = '/home/tester/Pictures/Vorelin_images';

// 甲 1, 乙 2, 丙 3, 乙 4 (a second 乙), 丁 5 merged into 甲 (hidden); slot 1 holds 丙.
function captureDoc(extra = {}) {
  return smallDocument({
    nodes: [
      { id: 1, text: '甲', x: 0, y: 0, radius: 40, note: 'x'.repeat(70) },
      { id: 2, text: '乙', x: 200, y: 0, radius: 40 },
      { id: 3, text: '丙', x: 400, y: 0, radius: 40 },
      { id: 4, text: '乙', x: 600, y: 0, radius: 40 },
      { id: 5, text: '丁', x: 800, y: 0, radius: 40, mergedInto: 1 },
    ],
    connections: [],
    quickCaptureSlots: [3, null, null, null],
    ...extra,
  });
}

async function start(doc = captureDoc()) {
  const h = await startController({ files: seededFiles(doc), scripts: PAGE });
  Object.defineProperty(h, 'payload', { get: () => JSON.parse(h.bridge.host.quickCapturePayload) });
  h.bridge.define('zq_write_image', ({ path, data }) => { h.bridge.write(path, Buffer.from(data, 'base64')); return null; });
  return h;
}

test('the target of a submission: id, unique name, stale, slot, first empty slot, none', async () => {
  const h = await start();
  const plan = (sub) => {
    const p = h.app._resolveQuickCaptureTarget(sub);
    if (!p) return null;
    return p.stale ? `stale ${p.targetName}` : `${p.node ? p.node.id : 'new'} slot ${p.slot}`;
  };
  const cases = [
    [{ targetId: 1 }, '1 slot null'],
    [{ targetId: 'from-another-save', targetName: ' 丙 ' }, '3 slot null'],
    [{ targetId: 'from-another-save', targetName: '乙' }, 'stale 乙'],
    [{ targetId: 5, targetName: '丁' }, 'stale 丁'],
    [{ slot: 0 }, '3 slot 0'],
    [{ slot: 2 }, 'new slot 2'],
    [{ slot: null }, 'new slot 1'],
    [{ slot: 7 }, 'new slot 1'],
  ];
  for (const [sub, expected] of cases) assert.equal(plan(sub), expected, JSON.stringify(sub));
  for (const [i, id] of [[1, 1], [2, 2], [3, 4]]) h.app.setQuickCaptureSlot(i, id);
  assert.equal(plan({ slot: null }), null, 'all four slots taken and no target: no plan');
  assert.equal(plain(h.app.setQuickCaptureSlot(1, 5)).reason, 'node-hidden');
});

const plain = (v) => plainOf(v);

test('a capture into an empty slot makes the placeholder at the origin, binds it, joins the node; one undo removes all', async () => {
  const h = await start();
  const before = h.app.graphStore.nodes.length;
  const history = plain(h.app.getQuickCaptureHistory());
  await h.app.captureQuickNode({ text: '  ', note: '第一行\n第二行', targetId: null, targetName: null, slot: 1, imagePath: null });
  const store = h.app.graphStore;
  const slot = store.getQuickCaptureSlots()[1];
  const placeholder = store.getNode(slot);
  assert.equal(placeholder.text, '快捷记录');
  assert.deepEqual([placeholder.x, placeholder.y], [0, 0]);
  const added = store.nodes.find((n) => n.text === '新节点');
  assert.equal(added.note, '第一行\n第二行');
  assert.equal(added.noteFormat, 'txt');
  assert.ok(store.connections.some((c) => c.from.id === slot && c.to.id === added.id));
  assert.deepEqual(plain(h.app.getQuickCaptureHistory()), history, 'a placeholder made here is not history');
  assert.equal(store.nodes.length, before + 2);
  h.app.undo();
  assert.equal(store.nodes.length, before);
  assert.equal(store.getQuickCaptureSlots()[1], null);

  await h.app.captureQuickNode({ text: '读后感', note: '', slot: 0 });
  const n = store.nodes.find((x) => x.text === '读后感');
  assert.ok(Math.abs(n.x - 400) <= 400 && store.connections.some((c) => c.from.id === 3 && c.to.id === n.id));
  assert.deepEqual(plain(h.app.getQuickCaptureHistory())[0], { id: 3, name: '丙', note: '' });
});

test('refusals: no target, a stale target, a blueprint being edited; nothing is created', async () => {
  const h = await start(captureDoc({ quickCaptureSlots: [1, 2, 3, 4] }));
  const count = () => h.app.graphStore.nodes.length;
  const n0 = count();
  await h.app.captureQuickNode({ text: '无处可去', slot: null });
  assert.match(h.ui.notices.pop(), /^没有可用的快捷记录目标节点/);
  await h.app.captureQuickNode({ text: '旧历史', targetId: 'gone', targetName: '乙' });
  assert.match(h.ui.notices.pop(), /^小窗里选的「乙」不在当前存档里/);
  h.app._editBlueprintId = 'bp_1';
  await h.app.captureQuickNode({ text: '进蓝图', slot: 0 });
  assert.match(h.ui.notices.pop(), /蓝图/);
  h.app._editBlueprintId = null;
  assert.equal(count(), n0);
});

test('history: same name and note collapse to the newest, at most ten; the snapshot leaves out hidden nodes and cuts notes', async () => {
  const h = await start();
  const app = h.app;
  for (let i = 0; i < 12; i++) app._pushQuickCaptureHistory({ id: 100 + i, text: `n${i}`, note: '' });
  app._pushQuickCaptureHistory({ id: 999, text: 'n5', note: '' });
  const names = plain(app.getQuickCaptureHistory()).map((e) => `${e.id}:${e.name}`);
  assert.deepEqual(names, ['999:n5', '111:n11', '110:n10', '109:n9', '108:n8', '107:n7', '106:n6', '104:n4', '103:n3', '102:n2']);
  app.setQuickCaptureHistory([{ id: 1, name: '甲' }, { name: 7 }, { id: undefined, name: '乙', note: 3 }]);
  assert.deepEqual(plain(app.getQuickCaptureHistory()), [{ id: 1, name: '甲', note: '' }, { id: null, name: '乙', note: '' }]);

  app.setQuickCaptureUiState({ lastSlot: '2', lastTargetId: 5 });
  const snap = plain(app._buildQuickCapturePayload());
  assert.deepEqual(snap.nodes.map((n) => n.id), [1, 2, 3, 4], 'the merged member is no candidate');
  assert.equal(snap.nodes[0].note, 'x'.repeat(60));
  assert.deepEqual(snap.slots, [{ id: 3, name: '丙' }, null, null, null]);
  assert.equal(snap.lastSlot, 2);
  assert.equal(snap.lastTargetId, null, 'a hidden target is not offered');
  // sent in columns (the write-backs above pushed it), the snapshot reaches the back end whole
  await h.idle();
  const pushes = () => h.bridge.calls.map(([c]) => /^zq_set_quick_capture_(columns|payload)$/.exec(c)?.[1]).filter(Boolean);
  assert.deepEqual(h.payload, snap);
  const n = pushes().length;
  assert.deepEqual([...new Set(pushes())], ['columns']);

  // an unchanged snapshot is not sent again; a changed one is, and so is the next one after a failed push
  app.graphStore.updateNodePosition(1, 500, 0);
  await app._pushQuickCapturePayload();
  assert.equal(pushes().length, n, 'a move changes nothing the window shows');
  h.bridge.failNext('zq_set_quick_capture_columns', 'no back end');
  app.graphStore.updateNodeText(1, '改名');
  await app._pushQuickCapturePayload();
  await app._pushQuickCapturePayload();
  assert.equal(pushes().length, n + 2);
  assert.equal(h.payload.nodes[0].name, '改名');

  // names with separators and escapes keep their columns apart; a value an array writes otherwise (a missing name
  // is left out of an object but is null in an array) sends the snapshot whole
  app.graphStore.updateNodeText(2, '逗,号 "引号" [括号] {花}\n换行 \\ 😀');
  await app._pushQuickCapturePayload();
  assert.deepEqual(h.payload, plain(app._buildQuickCapturePayload()));
  assert.equal(pushes().at(-1), 'columns');
  app.graphStore.getNode(3).text = undefined;
  await app._pushQuickCapturePayload();
  assert.equal(pushes().at(-1), 'payload');
  assert.equal(h.bridge.host.quickCapturePayload, JSON.stringify(app._buildQuickCapturePayload()));
  assert.equal(h.payload.nodes[2].name, undefined);
});

test('isSafeWebUrl takes only absolute http and https addresses', async () => {
  const h = await start();
  const isSafeWebUrl = h.get('isSafeWebUrl');
  const cases = [
    ['https://example.org/a', true], [' HTTP://EXAMPLE.ORG ', true], ['http://localhost:8080/x?y#z', true],
    ['example.org', false], ['javascript:alert(1)', false], ['data:text/html,hi', false], ['file:///etc/passwd', false],
    ['about:blank', false], ['', false], [null, false], [42, false],
  ];
  for (const [text, ok] of cases) assert.equal(isSafeWebUrl(text), ok, String(text));
});

test('links: set with its checks, opened through the back end, old unsafe links blocked', async () => {
  const h = await start();
  const opened = [];
  h.bridge.define('zq_open_target', ({ kind, target }) => {
    if (target.endsWith('.sh')) throw '出于安全考虑，不允许直接打开该类型的文件';
    if (target.includes('nohandler')) throw '没有可以打开它的程序';
    if (target.includes('gio')) throw '打开失败: Operation not supported';
    opened.push(`${kind} ${target}`);
    return null;
  });
  const app = h.app;
  assert.equal(app.setNodeLink(1, { type: 'web', value: ' https://example.org ', label: '' }), true);
  assert.deepEqual(plain(app.graphStore.getNode(1).link), { type: 'web', value: 'https://example.org' });
  const refusals = [
    [{ type: 'web', value: '   ' }, '链接内容为空'],
    [{ type: 'web', value: 'javascript:alert(1)' }, '只允许 http/https 链接'],
    [{ type: 'file', value: 'notes/a.txt' }, '文件路径必须是绝对路径'],
    [{ type: 'mail', value: 'a@b' }, '未知链接类型'],
  ];
  for (const [link, text] of refusals) {
    assert.equal(app.setNodeLink(1, link), false);
    assert.equal(h.ui.notices.pop(), text);
  }
  assert.equal(app.graphStore.getNode(1).link.value, 'https://example.org', 'a refused link keeps the old one');
  await app.openNodeLink(1);
  app.setNodeLink(2, { type: 'file', value: '/home/tester/run.sh' });
  await app.openNodeLink(2);
  assert.equal(h.ui.notices.pop(), '出于安全考虑，不允许直接打开该类型的文件');
  app.graphStore.updateNodeLink(3, { type: 'web', value: 'javascript:alert(1)' });  // stored by an older version
  await app.openNodeLink(3);
  assert.equal(h.ui.notices.pop(), '链接不安全，已阻止');
  await app.openExternalUrl('  https://example.org/b ');
  assert.deepEqual(opened, ['web https://example.org', 'web https://example.org/b']);
  // no program opens it: the notice offers the link (a file's path) to copy; the desktop's English only in parentheses
  assert.equal(h.ui.noticeActions.length, 0);
  await app.openExternalUrl('https://nohandler.example/x');
  assert.equal(h.ui.notices.pop(), '没有可以打开这个链接的程序');
  assert.equal(h.ui.noticeActions.at(-1).label, '复制链接');
  h.ui.noticeActions.at(-1).run();
  await settle();
  assert.equal(h.ui.clipboard.at(-1), 'https://nohandler.example/x');
  app.setNodeLink(4, { type: 'file', value: '/home/tester/nohandler.xyz' });
  await app.openNodeLink(4);
  assert.equal(h.ui.notices.pop(), '没有可以打开这个文件的程序');
  assert.equal(h.ui.noticeActions.at(-1).label, '复制路径');
  h.ui.noticeActions.at(-1).run();
  await settle();
  assert.equal(h.ui.clipboard.at(-1), '/home/tester/nohandler.xyz');
  await app.openExternalUrl('https://gio.example/');
  assert.equal(h.ui.notices.pop(), '打开失败（Operation not supported）');
  assert.equal(h.ui.noticeActions.length, 2);
  const steps = app.historyManager.undoStack ? app.historyManager.undoStack.length : null;
  app.setNodeLink(1, null);
  assert.equal(app.graphStore.getNode(1).link, null);
  if (steps !== null) assert.equal(app.historyManager.undoStack.length, steps + 1, 'clearing is one undo step');
});

test('dropped text files: staggered 40 apart, a large one as a file link, failures alone; one undo step', async () => {
  const h = await start();
  const files = {
    '/d/a.txt': { ok: true, content: 'alpha' },
    '/d/b.MD': { ok: true, content: '# beta' },
    '/d/big.log': { ok: false, reason: 'tooLarge' },
    '/d/utf16.txt': { ok: false, reason: 'notUtf8' },
    '/d/bin.dat': { ok: false, reason: 'binary' },
  };
  h.bridge.define('zq_read_text_file', ({ path, maxBytes }) => {
    assert.equal(maxBytes, 2 * 1024 * 1024);
    return files[path];
  });
  const store = h.app.graphStore;
  const n0 = store.nodes.length;
  const sources = Object.keys(files).map((path) => ({ kind: 'path', name: path.split('/').pop(), path }));
  await h.app.dropFilesAt({ x: 100, y: 50 }, sources);
  const made = store.nodes.slice(n0).map((n) => [n.text, n.x, n.y, n.note || '', n.noteFormat, n.link ? n.link.value : null]);
  assert.deepEqual(plain(made), [
    ['a.txt', 100, 50, 'alpha', 'txt', null],
    ['b.MD', 140, 90, '# beta', 'md', null],
    ['big.log', 180, 130, '', 'txt', '/d/big.log'],
  ]);
  assert.deepEqual(h.ui.notices, ['「utf16.txt」编码不是 UTF-8，无法读取', '「bin.dat」不是文本文件，无法作为备注']);
  h.app.undo();
  assert.equal(store.nodes.length, n0);

  h.ui.notices.length = 0;
  await h.app.dropFilesAt({ x: 0, y: 0 }, [{ kind: 'path', name: 'utf16.txt', path: '/d/utf16.txt' }]);
  assert.equal(store.nodes.length, n0, 'a UTF-16 file alone creates nothing');
});

test('images: both files written under the images root, five nodes in a 3 + 2 grid 560 apart; the key and the sizes', async () => {
  const h = await start();
  const app = h.app;
  h.bridge.define('zq_copy_image', ({ from, to }) => {
    if (!h.bridge.has(from)) throw '路径不在允许范围内';
    h.bridge.write(to, h.bridge.text(from));
    return null;
  });
  for (let i = 1; i <= 4; i++) h.bridge.write(`/d/p${i}.png`, 'ORIG');  // p5.png is gone by the copy: its bytes read before are written
  app._prepareImage = async (path, name) => ({
    text: name.replace(/\.[^.]*$/, ''), sourcePath: path, originalB64: 'UkVBRA==', thumb: { b64: 'VEhVTUI=', mime: 'image/webp' },
    imagePath: `images/k-${name}.webp`, imageOriginalPath: `images/original/k-${name}`, imageAspect: 2,
  });
  const sources = [1, 2, 3, 4, 5].map((i) => ({ kind: 'path', name: `p${i}.png`, path: `/d/p${i}.png` }));
  await app.dropFilesAt({ x: 1000, y: 1000 }, sources);
  const imgs = app.graphStore.nodes.filter((n) => n.imagePath);
  assert.deepEqual(plain(imgs.map((n) => [n.text, n.x, n.y])), [
    ['p1', 440, 720], ['p2', 1000, 720], ['p3', 1560, 720], ['p4', 440, 1280], ['p5', 1000, 1280]]);
  assert.equal(h.bridge.text(`${IMAGES}/images/original/k-p1.png`), 'ORIG');
  assert.equal(h.bridge.text(`${IMAGES}/images/original/k-p5.png`), 'READ');
  assert.equal(h.bridge.text(`${IMAGES}/images/k-p1.png.webp`), 'THUMB');
  assert.equal(app._isImportingImages, false);

  const imageFileKey = h.get('imageFileKey');
  const at = new (h.get('Date'))(2026, 11, 16, 9, 5, 7);
  assert.equal(imageFileKey('/x/My:Shot?.png', at, 0.123456789), `20261216090507-${(0.123456789).toString(36).slice(2, 7)}-My_Shot_`);
  assert.match(imageFileKey('.png', at, 0.5), /^20261216090507-i-image$/);
  assert.equal(imageFileKey('x'.repeat(60) + '.jpg', at, 0.5).split('-')[2].length, 40);
  const size = h.get('imageThumbSize');
  assert.deepEqual(plain(size(4000, 1000, 1536)), { width: 1536, height: 384 });
  assert.deepEqual(plain(size(300, 200, 1536)), { width: 300, height: 200 });
  assert.equal(size(0, 10, 1536), null);
});

test('images: the back end stages what it decodes in one call; what it leaves goes the page\'s way under the same key', async () => {
  const h = await start();
  const app = h.app;
  const calls = [];
  h.bridge.define('zq_stage_image', (args) => {
    calls.push(args);
    if (args.from.endsWith('.gif')) throw '图片交给页面解码: 格式不在后端解码之列';
    h.bridge.write(args.original, 'ORIG');
    h.bridge.write(args.thumb, 'WEBP');
    return { width: 400, height: 100 };
  });
  h.bridge.define('zq_copy_image', ({ to }) => {
    h.bridge.write(to, 'COPIED');
    return null;
  });
  const pageWay = [];
  app._prepareImage = async (path, name, key) => {
    pageWay.push([name, key]);
    return {
      text: name.replace(/\.[^.]*$/, ''), sourcePath: path, originalB64: 'UkVBRA==', thumb: { b64: 'VEhVTUI=', mime: 'image/png' },
      imagePath: `images/${key}.png`, imageOriginalPath: `images/original/${key}.gif`, imageAspect: 1,
    };
  };
  const ready = plain(await app._stageImages(['a.PNG', 'b.gif', '照片.jpeg'].map((name) => ({ kind: 'path', name, path: `/d/${name}` }))));
  assert.deepEqual(ready.map((r) => [r.text, r.imageAspect]), [['a', 4], ['b', 1], ['照片', 4]]);
  const keys = calls.map((c) => /images\/original\/(.*)\.[^.]+$/.exec(c.original)[1]);
  assert.deepEqual(ready.map((r) => r.imagePath), [`images/${keys[0]}.webp`, `images/${keys[1]}.png`, `images/${keys[2]}.webp`]);
  assert.deepEqual(ready.map((r) => r.imageOriginalPath), [`images/original/${keys[0]}.PNG`, `images/original/${keys[1]}.gif`, `images/original/${keys[2]}.jpeg`]);
  assert.deepEqual(plain(calls[0]), {
    from: '/d/a.PNG', original: `${IMAGES}/images/original/${keys[0]}.PNG`, thumb: `${IMAGES}/images/${keys[0]}.webp`, maxSide: 1536, quality: 0.88,
  });
  assert.deepEqual(pageWay, [['b.gif', keys[1]]], 'only the picture the back end left goes the page\'s way, under its key');
  assert.equal(h.bridge.text(`${IMAGES}/images/${keys[2]}.webp`), 'WEBP');
  assert.equal(h.bridge.text(`${IMAGES}/images/original/${keys[1]}.gif`), 'COPIED');
  assert.deepEqual(h.ui.notices, []);
});

test('images outside the desktop still leave the text nodes of the same drop', async () => {
  const h = await start();
  h.app.isDesktopMode = () => false;
  h.bridge.define('zq_read_text_file', () => ({ ok: true, content: 'hi' }));
  const n0 = h.app.graphStore.nodes.length;
  await h.app.dropFilesAt({ x: 0, y: 0 }, [{ kind: 'path', name: 'a.png', path: '/d/a.png' }, { kind: 'path', name: 'b.txt', path: '/d/b.txt' }]);
  assert.deepEqual(h.ui.notices, ['图片功能仅桌面版支持']);
  assert.equal(h.app.graphStore.nodes.length, n0 + 1);
});

test('clean-up: every save, blueprint file and backup counts; an unreadable one blocks it', async () => {
  const doc = captureDoc();
  doc.nodes[0].imagePath = 'images/used-by-main.webp';
  const h = await start(doc);
  const bp = '/home/tester/.local/share/com.vorelin.app/blueprints';
  h.bridge.define('zq_blueprint_dir', () => bp);
  for (const rel of ['used-by-main.webp', 'used-by-blueprint.webp', 'original/used-by-backup.png', 'stray.webp', 'original/stray.png']) {
    h.bridge.write(`${IMAGES}/images/${rel}`, 'bytes');
  }
  h.bridge.write(`${bp}/bp_1.draft.json`, JSON.stringify({ nodes: [{ imagePath: 'images/used-by-blueprint.webp' }] }));
  h.bridge.backups.write('old', JSON.stringify({ nodes: [{ imageOriginalPath: 'images/original/used-by-backup.png' }] }));
  const scan = plain(await h.app.scanUnusedImages());
  assert.deepEqual(scan, { count: 2, totalBytes: 10 });
  assert.deepEqual(plain(await h.app.cleanUnusedImages()), { ok: true, deleted: 2 });
  assert.equal(h.bridge.has(`${IMAGES}/images/stray.webp`), false);
  assert.equal(h.bridge.has(`${IMAGES}/images/used-by-blueprint.webp`), true);

  h.bridge.write(`${IMAGES}/images/another-stray.webp`, 'bytes');
  h.bridge.write('saves/坏档.json', '{"nodes": [');
  assert.deepEqual(plain(await h.app.scanUnusedImages()), { count: 0, totalBytes: 0, blocked: 'save-unreadable', failed: 1 });
  assert.deepEqual(plain(await h.app.cleanUnusedImages()), { ok: true, deleted: 0 });
  assert.equal(h.bridge.has(`${IMAGES}/images/another-stray.webp`), true);
});

test('the drop hint: a pointer question still on its way when the drag ends does not show it again', async () => {
  const handlers = {};
  const page = loadPage(['kestova-capture.js'], {
    window: { __VORELIN__: { event: { listen: async (name, fn) => { handlers[name] = fn; return () => {}; } } } },
  });
  // the pointer questions, answered when the test says
  const asked = [];
  const controller = {
    getPointerClientPoint: () => new Promise((resolve) => asked.push(resolve)),
    dropFilesAt: async () => {},
  };
  const ui = Object.assign(Object.create(page.get('UIFileDrop')), { controller, isDesktop: () => true, shown: false });
  ui.showDropHint = () => { ui.shown = true; };
  ui.hideDropHint = () => { ui.shown = false; };
  ui._canvasWorldAt = (pt) => pt && { x: pt.x, y: pt.y };
  ui._bindFileDrop();
  await settle();
  const hover = { payload: { paths: ['/tmp/a.txt'] } };
  const over = { x: 10, y: 10 };

  handlers['host:file-drop-hover'](hover);
  asked.shift()(over);
  await settle();
  assert.equal(ui.shown, true, 'a hover over the canvas shows it');

  for (const end of ['host:file-drop', 'host:file-drop-cancelled']) {
    // the throttle lets the next hover ask at once
    await new Promise((r) => setTimeout(r, 160));
    handlers['host:file-drop-hover'](hover);
    const late = asked.shift();
    handlers[end](hover);
    while (asked.length) asked.shift()(over);
    await settle();
    late(over);
    await settle();
    assert.equal(ui.shown, false, end);
  }
});

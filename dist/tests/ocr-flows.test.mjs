// The main window's OCR: the result-window controller, the three entries (region relay for OCR and for
// translation, an image node), export, and the OCR history file, over the fake bridge with a scripted engine and
// a clock that moves only when told. Then the settings group "OCR" in a small document.
//
// Images are stood in for by PNG bytes: the 8-byte signature followed by a tag; `createImageBitmap` decodes only
// such bytes (anything else is "undecodable") and the fake engine reads the lines listed for the tag.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { AGENT_SCRIPTS, APP_SCRIPTS, CORE_SCRIPTS, UI_SCRIPTS, startController, seededFiles, smallDocument, manualTimers, plainOf } from './app-harness.mjs';
import { fakeBridge, settle } from './fake-bridge.mjs';
import { loadPage } from './load.mjs';
import { htmlDom } from './fake-dom.mjs';

const PAGE = ['user-text.js', 'kestova-api-config.js', ...CORE_SCRIPTS, 'kestova-layout.js', 'translate.js', 'backend-client.js', ...AGENT_SCRIPTS,
  ...APP_SCRIPTS, 'kestova-ocr-window.js'];
const CLOCK = 1_765_000_000_000;
const IMAGES = '/home/tester/Pictures/Vorelin_images';
const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const png = (tag) => Buffer.concat([SIGNATURE, Buffer.from(tag)]);
const b64 = (tag) => png(tag).toString('base64');
const WINDOW_COMMANDS = ['zq_open_ocr_result_window', 'zq_set_ocr_payload', 'zq_close_ocr_result_window', 'zq_open_quick_capture_with',
  'zq_set_quick_translate_result', 'zq_set_quick_translate_payload', 'zq_set_quick_translate_pinned', 'zq_open_quick_translate'];

// The engine: `reads[tag]` is the list of lines it recognises (an Error: the prediction fails); `gate(tag)` may
// hold a prediction back.
function fakeEngine(reads = {}) {
  const e = {
    predicted: [],
    gate: null,
    ensureReady: async () => ({}),
    async predict(src) {
      e.predicted.push(src && src.tag);
      if (e.gate) await e.gate(src.tag);
      const r = reads[src.tag];
      if (r instanceof Error) throw r;
      return (r || []).map((text, i) => ({ text, poly: [[0, i * 20], [50, i * 20], [50, i * 20 + 10], [0, i * 20 + 10]], score: 0.9 }));
    },
    itemsToText: (items) => (Array.isArray(items) ? items.map((it) => it.text).join('\n') : ''),
  };
  return e;
}

// `late`: the engine's script loads when the page's late scripts are asked for, once the test calls `s.loaded()`
async function start({ reads = {}, engine = true, late = false, doc = smallDocument(), files = {}, confirm = true, bridge } = {}) {
  const ocr = fakeEngine(reads);
  const bitmaps = [];
  const createImageBitmap = async (blob) => {
    const bytes = Buffer.from(await blob.arrayBuffer());
    if (!bytes.subarray(0, 8).equals(SIGNATURE)) throw new Error('The source image could not be decoded.');
    const bm = { tag: bytes.subarray(8).toString(), closed: false, close() { bm.closed = true; } };
    bitmaps.push(bm);
    return bm;
  };
  const waiting = { asked: 0, loaded: null };
  const __zqLateScripts = () => {
    waiting.asked++;
    return new Promise((resolve) => { waiting.loaded = () => { h.page.context.OcrEngine = ocr; resolve(); }; });
  };
  const h = await startController({ bridge, files: { ...seededFiles(doc), ...files }, scripts: PAGE, clock: CLOCK,
    globals: { fetch, createImageBitmap, OcrEngine: engine && !late ? ocr : undefined, ...(late ? { __zqLateScripts } : {}) } });
  for (const cmd of WINDOW_COMMANDS) h.bridge.define(cmd, () => null);
  const notices = [];
  h.ui.notify = (text, o) => notices.push([String(text), o && o.duration]);
  const confirms = [];
  h.ui.confirm = async (o) => { confirms.push(plainOf(o)); return confirm; };
  const calls = () => h.bridge.calls.filter(([c]) => WINDOW_COMMANDS.includes(c)).map(([c, a]) => [c, plainOf(a)]);
  const history = () => (h.bridge.text('ocrHistory.jsonl') ?? '').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return { h, app: h.app, ocr, bitmaps, notices, confirms, calls, history, waiting };
}

const payloads = (s) => s.calls().filter(([c]) => c === 'zq_set_ocr_payload').map(([, a]) => a);
const line = (id, text, extra = {}) => JSON.stringify({ id, ts: CLOCK - 1000, source: 'screenshot', nodeName: null, text, ...extra });

test('the pure rules of the history group', (t) => {
  const page = loadPage(['user-text.js', 'kestova-ocr-window.js'], { console: { warn() {} } });
  const age = page.get('ocrHistoryAge');
  const now = new Date(2025, 5, 20, 12, 0, 0).getTime();
  for (const [ago, want] of [[0, '刚刚'], [59_999, '刚刚'], [90_000, '1 分钟前'], [3_599_000, '59 分钟前'], [3_600_000, '1 小时前'],
    [86_399_000, '23 小时前'], [86_400_000, '1 天前'], [6.9 * 86_400_000, '6 天前'], [8 * 86_400_000, '2025-06-12']]) {
    assert.equal(age(now - ago, now), want, `${ago} ms`);
  }
  const filter = page.get('ocrHistoryFilter');
  const list = [{ id: 'a', text: 'xAB\nCy' }, { id: 'b', text: 'a b d' }, { id: 'c', text: 'zzz' }];
  for (const [q, want] of [['ab c', ['a']], ['AB', ['a', 'b']], ['  ', ['a', 'b', 'c']], ['', ['a', 'b', 'c']], ['q', []]]) {
    assert.deepEqual(filter(list, q).map((e) => e.id), want, JSON.stringify(q));
  }
  const preview = page.get('ocrHistoryPreview');
  assert.equal(preview('  one\n\n two\tthree  '), 'one two three');
  assert.equal(preview('字'.repeat(60)), '字'.repeat(60));
  assert.equal(preview('字'.repeat(61)), '字'.repeat(60) + '…');
  const label = page.get('ocrHistorySourceLabel');
  assert.deepEqual([{ source: 'screenshot', nodeName: 'x' }, { source: 'node', nodeName: ' Invoice ' }, { source: 'node', nodeName: null }].map(label),
    ['截图', 'Invoice', '节点']);
  t.diagnostic('relative times, filter, preview and labels');
});

test('a screenshot region: the result window gets the text, the history a line; bad regions get their notice', async () => {
  const s = await start({ reads: { hello: ['Hello World 2025', '你好世界'] } });
  await s.app._onOcrRegionReady({ base64: b64('hello'), purpose: 'ocr' });
  await s.h.idle();
  assert.deepEqual(s.calls().map(([c]) => c), ['zq_open_ocr_result_window', 'zq_set_ocr_payload']);
  assert.deepEqual(payloads(s), [{ source: 'screenshot', nodeName: '', text: 'Hello World 2025\n你好世界' }]);
  assert.equal(s.bitmaps[0].closed, true, 'the bitmap is closed after the prediction');
  const [entry] = s.history();
  assert.deepEqual({ ...entry, id: undefined }, { id: undefined, ts: CLOCK, source: 'screenshot', nodeName: null, text: 'Hello World 2025\n你好世界' });
  assert.match(entry.id, new RegExp(`^o_${CLOCK.toString(36)}_1$`));
  assert.equal(s.app.getOcrHistory()[0].id, entry.id);

  // no base64: ignored; no purpose: OCR; undecodable bytes: the notice, nothing else
  await s.app._onOcrRegionReady({ purpose: 'ocr' });
  await s.app._onOcrRegionReady({ base64: Buffer.from('not an image').toString('base64') });
  await s.h.idle();
  assert.deepEqual(s.notices, [['截图解析失败', undefined]]);
  assert.equal(payloads(s).length, 1);
  assert.equal(s.history().length, 1);
});

test('a second run during a prediction pushes only its own result; failures and a missing engine push nothing', async () => {
  const s = await start({ reads: { first: ['old'], second: ['new'], broken: new Error('model failed') } });
  let release;
  s.ocr.gate = (tag) => (tag === 'first' ? new Promise((r) => { release = r; }) : undefined);
  const one = s.app.handleOcrScreenshot(b64('first'));
  await settle();
  const two = s.app.handleOcrScreenshot(b64('second'));
  await two;
  release();
  await one;
  await s.h.idle();
  assert.deepEqual(payloads(s).map((p) => p.text), ['new']);
  assert.deepEqual(s.history().map((e) => e.text), ['new'], 'the superseded run records nothing');
  assert.ok(s.bitmaps.every((b) => b.closed));

  await s.app.handleOcrScreenshot(b64('broken'));
  await s.app.handleOcrScreenshot(b64('blank'));
  await s.h.idle();
  assert.deepEqual(payloads(s).map((p) => p.text), ['new', ''], 'a failure pushes nothing, an empty result shows an empty window');
  assert.equal(s.history().length, 1, 'neither writes history');

  const bare = await start({ engine: false });
  await bare.app.handleOcrScreenshot(b64('x'));
  assert.deepEqual(bare.notices, [['OCR 引擎未加载', undefined]]);
  assert.deepEqual(bare.calls(), []);
  assert.equal(bare.bitmaps[0].closed, true);
});

test('a screenshot before the engine script has loaded waits for it and is then recognised', async () => {
  const s = await start({ late: true, reads: { early: ['早到的截图'] } });
  const run = s.app.handleOcrScreenshot(b64('early'));
  await s.h.idle();
  assert.equal(s.waiting.asked, 1, 'the OCR asks for the late scripts');
  assert.deepEqual([s.calls(), s.notices], [[], []], 'nothing shown before the engine is there');
  s.waiting.loaded();
  await run;
  await s.h.idle();
  assert.deepEqual(payloads(s).map((p) => p.text), ['早到的截图']);
  assert.deepEqual(s.notices, []);
});

test('an image node: its name above the lines in the window, only the lines in the history; the fallback is asked first', async () => {
  const doc = smallDocument();
  Object.assign(doc.nodes[0], { text: ' Invoice ', imagePath: 'images/inv.webp', imageOriginalPath: 'images/inv.png' });
  Object.assign(doc.nodes[1], { imagePath: 'images/junk.png' });
  const s = await start({ doc, reads: { invoice: ['Total due', '42.00'], small: ['T0tal'] } });
  const put = (rel, bytes) => s.h.bridge.files.set(`${IMAGES}/${rel}`, bytes);
  put('images/inv.png', png('invoice'));
  put('images/inv.webp', png('small'));
  put('images/junk.png', Buffer.from('garbage'));
  await s.app.openOcrForNode(1);
  await s.h.idle();
  assert.deepEqual(payloads(s), [{ source: 'node', nodeName: 'Invoice', text: 'Invoice\nTotal due\n42.00' }]);
  assert.deepEqual(s.history().map((e) => [e.source, e.nodeName, e.text]), [['node', 'Invoice', 'Total due\n42.00']]);
  assert.deepEqual(s.confirms, []);

  // the original is gone: asked; declining runs no OCR
  s.h.bridge.files.delete(`${IMAGES}/images/inv.png`);
  s.app.ui.confirm = async (o) => { s.confirms.push(plainOf(o)); return false; };
  await s.app.openOcrForNode(1);
  assert.equal(s.confirms.length, 1);
  assert.equal(s.confirms[0].body, '原图丢失，将使用压缩图识别，准确率可能下降。是否继续？');
  assert.equal(s.confirms[0].okText, '继续');
  assert.deepEqual(s.ocr.predicted, ['invoice']);

  await s.app.openOcrForNode(2);
  await s.app.openOcrForNode(3);
  s.h.bridge.files.delete(`${IMAGES}/images/junk.png`);
  await s.app.openOcrForNode(2);
  assert.deepEqual(s.notices.map(([t]) => t), ['图片解析失败', '该节点没有图片', '图片读取失败']);
  assert.deepEqual(s.ocr.predicted, ['invoice']);
});

test('screen translation: the text pre-fills quick translate; nothing read gives a notice, no window and no history', async () => {
  const s = await start({ reads: { door: ['Open the door'], bad: new Error('boom') } });
  await s.app._onOcrRegionReady({ base64: b64('door'), purpose: 'translate' });
  const set = s.calls().find(([c]) => c === 'zq_set_quick_translate_payload');
  assert.equal(JSON.parse(set[1].json).text, 'Open the door');
  assert.equal(JSON.parse(set[1].json).forceFill, true);
  assert.ok(s.calls().some(([c]) => c === 'zq_open_quick_translate'));

  const before = s.calls().length;
  await s.app._onOcrRegionReady({ base64: b64('white'), purpose: 'translate' });
  await s.app._onOcrRegionReady({ base64: b64('bad'), purpose: 'translate' });
  await s.app._onOcrRegionReady({ base64: Buffer.from('?').toString('base64'), purpose: 'translate' });
  await s.h.idle();
  assert.deepEqual(s.notices, [['未识别到文字', 2000], ['未识别到文字', 2000], ['截屏解析失败', 2000]]);
  assert.equal(s.calls().length, before, 'no window of any kind');
  assert.equal(s.h.bridge.text('ocrHistory.jsonl'), null);
});

test('export: a node text starts a pending node, a screenshot text pre-fills quick capture, the window hidden first', async () => {
  const s = await start();
  s.app._onOcrResultExport({ text: 'Total\n42', source: 'node' });
  assert.deepEqual(plainOf(s.app._pendingNode.data), { text: 'Total', note: 'Total\n42', noteFormat: 'txt' });
  s.app.cancelPendingNode();
  s.app.startOcrPendingNode('\n  \nsecond');
  assert.equal(s.app._pendingNode.data.text, 'OCR 文本', 'an empty first line');
  s.app.cancelPendingNode();
  s.app._onOcrResultExport({ text: '   ', source: 'node' });
  assert.equal(s.app._pendingNode, null);
  assert.ok(s.notices.some(([t]) => t === '没有可导出的内容'));
  assert.deepEqual(s.calls(), [], 'no OCR ran yet: nothing to hide');

  await s.app.handleOcrScreenshot(b64('x'));
  const from = s.calls().length;
  s.app._onOcrResultExport({ text: 'Hello\nWorld', source: 'screenshot' });
  await s.h.idle();
  assert.deepEqual(s.calls().slice(from).map(([c, a]) => [c, a.text]),
    [['zq_close_ocr_result_window', undefined], ['zq_close_ocr_result_window', undefined], ['zq_open_quick_capture_with', 'Hello\nWorld']]);

  s.h.bridge.failNext('zq_open_quick_capture_with', 'no window');
  assert.equal(await s.app.exportToQuickCapture('x'), false);
});

test('history file: a corrupt line is skipped, the 1001st entry rewrites exactly 1000 lines, deletes rewrite once', async () => {
  const lines = Array.from({ length: 1000 }, (_, i) => line(`e${i}`, `text ${i}`));
  lines.splice(3, 0, '{"id": "half');
  const s = await start({ files: { 'ocrHistory.jsonl': lines.join('\n') + '\n\n' } });
  assert.equal(s.app._ocrHistory.length, 1000, 'the corrupt line alone is skipped');
  assert.equal(s.app.getOcrHistory()[0].id, 'e999', 'newest first');
  s.app._ocrHistoryAppend('node', '  ', 'fresh');
  await s.h.idle();
  const after = s.h.bridge.text('ocrHistory.jsonl').split('\n');
  assert.equal(after.pop(), '');
  assert.equal(after.length, 1000);
  assert.equal(JSON.parse(after[0]).id, 'e1');
  assert.deepEqual(JSON.parse(after[999]).nodeName, null, 'a blank node name is null');
  assert.equal(s.app._ocrHistoryAppend('screenshot', null, ' \n '), null);

  const writes = () => s.h.bridge.calls.filter(([c, a]) => c === 'zq_write_atomic' && a.name === 'ocrHistory.jsonl').length;
  const w = writes();
  assert.equal(s.app.deleteOcrHistoryItem('nope'), false);
  assert.equal(s.app.deleteOcrHistoryItems(['nope']), 0);
  assert.equal(s.app.deleteOcrHistoryItems(['e1', 'e2', 'nope']), 2);
  assert.equal(s.app.deleteOcrHistoryItem('e5'), true);
  await s.h.idle();
  assert.equal(writes(), w + 2);
  assert.equal(s.history().length, 997);
  assert.equal(s.app.clearOcrHistory(), true);
  await s.h.idle();
  assert.equal(s.h.bridge.text('ocrHistory.jsonl'), '');
  assert.equal(s.h.ui.emitted('ocrHistory:changed').length, 4);
});

test('a history file that cannot be read is never overwritten from the partial memory', async () => {
  const older = line('a', 'older') + '\n';
  const bridge = fakeBridge({ files: { ...seededFiles(), 'ocrHistory.jsonl': older } });
  let locked = true;
  bridge.define('zq_read_text', ({ root, name }) => {
    if (locked && name === 'ocrHistory.jsonl') throw `读取 ${root}/${name} 失败: Permission denied (os error 13)`;
    const bytes = bridge.files.get(`${root}/${name}`);
    return bytes ? bytes.toString('utf8') : null;
  });
  const s = await start({ bridge, reads: { n1: ['one'], n2: ['two'] } });
  assert.deepEqual(plainOf(s.app.getOcrHistory()), []);
  await s.app.handleOcrScreenshot(b64('n1'));
  await s.app.handleOcrScreenshot(b64('n2'));
  await s.h.idle();
  const [n1, n2] = s.app._ocrHistory;
  const appended = Buffer.from(s.h.bridge.files.get(s.h.bridge.path('ocrHistory.jsonl')));
  assert.equal(appended.toString(), older + JSON.stringify(n1) + '\n' + JSON.stringify(n2) + '\n', 'appends still run');
  assert.equal(s.app.deleteOcrHistoryItem(n1.id), true);
  await s.h.idle();
  assert.ok(s.h.bridge.files.get(s.h.bridge.path('ocrHistory.jsonl')).equals(appended), 'the file is untouched while it cannot be read');

  // once it reads again, the next rewrite merges: the older entries stay, the deleted one stays deleted
  locked = false;
  assert.equal(s.app.deleteOcrHistoryItem(n2.id), true);
  await s.h.idle();
  assert.deepEqual(s.history().map((e) => e.id), ['a']);
  assert.deepEqual(plainOf(s.app.getOcrHistory().map((e) => e.id)), ['a']);
});

// ----- the settings group, in a small document, over the controller's own history members

function panel(entries) {
  const dom = htmlDom('<body><div id="settingsPanel" class="modal-overlay" style="display: none"></div></body>');
  const timers = manualTimers({ start: CLOCK });
  const page = loadPage([...PAGE.slice(0, -1), ...UI_SCRIPTS, 'kestova-ocr-window.js'], {
    console: { log() {}, info() {}, warn() {}, error() {}, debug() {} }, document: dom.document, window: dom.window, ...timers,
    navigator: { clipboard: { writeText: async (t) => { dom.copied = t; } } },
  });
  const writes = [];
  const c = {
    ...page.get('AppOcrHistory'),
    _ocrHistory: entries.slice(),
    _ocrHistorySeq: 0,
    _ocrHistoryUnread: null,
    storageManager: { appendRaw: async () => {}, saveRaw: async (k, t) => { writes.push(t); } },
    uiEvents: { emit: (name) => { if (name === 'ocrHistory:changed') c.ui._onOcrHistoryChanged(); } },
    getSetting: () => undefined,
  };
  const ui = new (page.get('UIManager'))(c);
  c.ui = ui;
  ui.confirms = [];
  ui.confirm = async (o) => { ui.confirms.push(plainOf(o)); return true; };
  const qa = (sel) => dom.document.querySelectorAll(sel);
  const q = (sel) => dom.document.querySelector(sel);
  ui.openSettingsPanel('ocr');
  return { dom, ui, c, q, qa, writes, ids: () => qa('.ocr-history-item').map((e) => e.getAttribute('data-id')) };
}

test('settings → OCR: newest first with labels and times, text stays text, search, detail, select-mode delete', async () => {
  const e = (id, ago, text, extra) => ({ id, ts: CLOCK - ago, source: 'screenshot', nodeName: null, text, ...extra });
  const p = panel([
    e('old', 9 * 86_400_000, 'xAB\nCy', { source: 'node', nodeName: 'Invoice' }),
    e('mid', 90_000, '<img src=x onerror=alert(1)>'),
    e('new', 5_000, 'newest line', { source: 'node', nodeName: null }),
  ]);
  assert.deepEqual(p.ids(), ['new', 'mid', 'old']);
  const meta = p.qa('.ocr-history-meta').map((m) => m.textContent);
  const d = new Date(CLOCK - 9 * 86_400_000);
  const date = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  assert.deepEqual(meta, ['节点刚刚', '截图1 分钟前', `Invoice${date}`]);
  assert.equal(p.qa('.ocr-history-preview')[1].textContent, '<img src=x onerror=alert(1)>');
  assert.equal(p.qa('img').length, 0, 'no element comes from the text');
  assert.equal(p.q('.ocr-history-detail').textContent, '暂无 OCR 记录', 'nothing chosen on entry');

  // the detail pane shows the text as text
  p.qa('.ocr-history-item')[1].fire('click');
  assert.equal(p.q('.ocr-history-text').textContent, '<img src=x onerror=alert(1)>');
  assert.equal(p.q('.ocr-history-detail-source').textContent, '来源：截图');
  assert.equal(p.qa('img').length, 0);

  // search "ab c" finds "xAB\nCy"; the active entry filtered out empties the pane
  const search = p.q('.ocr-history-search');
  search.value = 'ab c';
  search.fire('input');
  assert.deepEqual(p.ids(), ['old']);
  assert.equal(p.q('.ocr-history-detail').textContent, '');
  search.value = 'nothing like it';
  search.fire('input');
  assert.equal(p.q('.ocr-history-list').textContent, '没有匹配的记录');
  search.value = '';
  search.fire('input');

  // deleting the active entry from the detail pane activates the one below it
  p.qa('.tr-history-delete').at(-1).fire('click');
  await settle();
  assert.equal(p.ui.confirms.at(-1).body, '确定删除这条 OCR 记录吗？');
  assert.deepEqual(p.ids(), ['new', 'old']);
  assert.equal(p.q('.ocr-history-detail').getAttribute('data-id'), 'old');
  assert.equal(p.writes.length, 1);

  // select mode: the row does nothing, the checkbox ticks, the delete asks and removes in one step
  p.qa('.ocr-history-select')[0].fire('click');
  p.qa('.ocr-history-item')[0].fire('click');
  assert.equal(p.q('.tr-history-delete').textContent, '删除选中 (0)');
  assert.equal(p.q('.tr-history-delete').disabled, true);
  const ticks = p.qa('.ocr-history-tick');
  ticks[0].checked = true;
  ticks[0].fire('click');
  ticks[1].checked = true;
  ticks[1].fire('click');
  assert.equal(p.q('.tr-history-delete').textContent, '删除选中 (2)');
  p.q('.tr-history-delete').fire('click');
  await settle();
  assert.deepEqual(p.ui.confirms.at(-1), { title: '删除 OCR 记录', body: '确定删除选中的 2 条 OCR 记录吗？此操作不可恢复。', okText: '删除', danger: true });
  assert.equal(p.q('.ocr-history-list').textContent, '暂无 OCR 记录');
  assert.equal(p.writes.at(-1), '');
  assert.equal(p.writes.length, 2, 'one rewrite for the whole selection');
  assert.equal(p.qa('.ocr-history-select')[0].disabled, true);
});

test('host events: the relay, the overlay\'s arming and the export reach the controller; no event interface binds nothing', async () => {
  const p = panel([]);
  const seen = [];
  Object.assign(p.c, {
    _onOcrRegionReady: (x) => seen.push(['region', x]),
    _warmOcrOnArming: () => seen.push(['arming']),
    _onOcrResultExport: (x) => seen.push(['export', x]),
  });
  p.ui._bindOcrScreenshot();
  const handlers = new Map();
  p.dom.window.__VORELIN__ = { event: { listen: async (name, fn) => { handlers.set(name, fn); } } };
  p.ui._bindOcrScreenshot();
  p.ui._bindOcrResultExport();
  await settle();
  assert.deepEqual([...handlers.keys()].sort(), ['ocr:arming', 'ocr:regionReady', 'ocrResult:export']);
  handlers.get('ocr:regionReady')({ payload: { base64: 'AA', purpose: 'translate' } });
  handlers.get('ocr:arming')({ payload: {} });
  handlers.get('ocrResult:export')({ payload: { text: 't', source: 'node' } });
  assert.deepEqual(plainOf(seen), [['region', { base64: 'AA', purpose: 'translate' }], ['arming'], ['export', { text: 't', source: 'node' }]]);

  // the controller's warm-up goes through the engine's and swallows its failure
  const s = await start();
  let warmed = 0;
  s.ocr.warmUp = async () => { warmed += 1; throw new Error('no adapter'); };
  s.app._warmOcrOnArming();
  await settle();
  assert.equal(warmed, 1);
});

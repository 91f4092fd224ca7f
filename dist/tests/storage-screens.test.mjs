// The save, backup and cloud screens on the page side: the formats of times and sizes, the cloud reason texts,
// the save list (a slower, older rendering never shows), the delete confirmation, the emergency dialog (one
// recovery for two clicks), the cloud dialog (answers after closing dropped) and the read-only viewer, over the page's own markup in
// a small document (fake-dom.mjs) and a stand-in controller.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { pageDom } from './fake-dom.mjs';
import { quietConsole, settle } from './fake-bridge.mjs';
import { UI_SCRIPTS, SCRIPTS } from './app-harness.mjs';
import { recordingCanvas, RecordingPath } from './canvas-fixtures.mjs';

function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

// The interface over index.html's body, with `controller` as its controller; notices are recorded.
function screens(controller = {}, { layout = {}, globals = {} } = {}) {
  const dom = pageDom('index.html', { layout });
  dom.window.removeEventListener = () => {};
  dom.document.removeEventListener = (type, fn) => {
    dom.document.listeners = dom.document.listeners.filter((l) => !(l.type === type && l.fn === fn));
  };
  // canvases draw into recording contexts
  const createElement = dom.document.createElement.bind(dom.document);
  dom.document.createElement = (tag) => {
    const el = createElement(tag);
    if (tag === 'canvas') el.getContext = recordingCanvas(1, 1).canvas.getContext;
    return el;
  };
  const canvas = dom.byId('mobileSaveViewerCanvas');
  if (canvas) canvas.getContext = recordingCanvas(1, 1).canvas.getContext;
  const page = loadPage([...SCRIPTS, 'graph-viewer.js', ...UI_SCRIPTS],
    { console: quietConsole(), document: dom.document, window: dom.window, Path2D: RecordingPath, ...globals });
  const UIManager = page.get('UIManager');
  const ui = Object.create(UIManager.prototype);
  Object.assign(ui, { controller, elements: {}, notices: [], modalQueue: [] });
  ui.notify = (text, opts) => ui.notices.push([String(text), opts && opts.duration]);
  for (const el of dom.document.querySelectorAll('button')) el.focus = () => { dom.document.activeElement = el; };
  return { ui, dom, page, byId: dom.byId, key: (key) => dom.document.fire('keydown', { key, stopPropagation() {}, stopImmediatePropagation() {} }) };
}

const texts = (el, sel) => el.querySelectorAll(sel).map((e) => e.textContent);

test('formats of times and sizes', () => {
  const { page } = screens();
  const rel = page.get('formatRelativeTime');
  const now = new Date(2026, 11, 17, 12, 0, 0).getTime();
  const cases = [
    [rel(now - 59e3, now), '刚刚'],
    [rel(now - 90e3, now), '1 分钟前'],
    [rel(now - 3 * 3600e3 - 5, now), '3 小时前'],
    [rel(now - 29 * 86400e3, now), '29 天前'],
    [rel(now - 31 * 86400e3, now), '2026-11-16'],
    [rel(0, now), ''],
    [rel(undefined, now), ''],
    [page.get('formatCloudSize')(1023), '1023 B'],
    [page.get('formatCloudSize')(1536), '1.5 KB'],
    [page.get('formatCloudSize')(3.5 * 1048576), '3.5 MB'],
    [page.get('formatEmergencySize')(1536), '1.5 KB'],
    [page.get('formatEmergencySize')(2 * 1048576), '2.00 MB'],
    [page.get('formatSaveTime')(new Date(2026, 0, 5, 7, 3).getTime()), '2026-01-05 07:03'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test('the cloud reason texts', () => {
  const { ui } = screens();
  const cases = [
    [['HTTP_502', 502], '服务返回错误（HTTP 502）'],
    [['HTTP_404', 404], '服务返回错误（HTTP 404）'],
    [['HTTP_418'], '服务返回错误（HTTP 418）'],
    [[''], '未知原因'],
    [['UNAUTHORIZED', 401], '登录已失效，请重新登录'],
    [['NOT_FOUND', 0], '云端暂无数据'],
    [['QUOTA_EXCEEDED', 403], '云端存档数量已达上限（42），请先删除部分存档'],
    [['PAYLOAD_TOO_LARGE', 413], '存档过大，超过 10 MB 无法同步'],
    [['INVALID_DATA'], '存档名不合法或数据损坏'],
  ];
  for (const [args, want] of cases) assert.equal(ui._cloudReasonText(...args), want, args.join());
});

test('the bottom notice: a button of its own runs once and closes it; the next notice has none', () => {
  const { ui, page, dom } = screens();
  const notify = page.get('UIManager').prototype.notify;
  const ran = [];
  notify.call(ui, '没有可以打开这个链接的程序', { duration: 8000, action: { label: '复制链接', run: () => ran.push('copy') } });
  const toast = dom.byId('uiToast');
  const button = toast.querySelector('.ui-toast-action');
  assert.equal(toast.textContent, '没有可以打开这个链接的程序复制链接');
  button.fire('click');
  assert.deepEqual(ran, ['copy']);
  assert.equal(toast.style.opacity, '0');
  notify.call(ui, '已保存');
  assert.equal(toast.querySelector('.ui-toast-action'), null);
  assert.equal(toast.classList.contains('with-action'), false);
});

test('the save list: two quick renderings show only the second; the active save cannot be switched to', async () => {
  const answers = [deferred(), deferred()];
  let calls = 0;
  const { ui, dom } = screens({ listSaves: () => answers[calls++].promise });
  const first = dom.document.createElement('div');
  const second = dom.document.createElement('div');
  ui._renderSavesGroup(first);
  ui._renderSavesGroup(second);
  assert.deepEqual([first.textContent, second.textContent], ['加载中...', '加载中...']);
  answers[1].resolve([{ name: '新', active: true, updatedAt: new Date(2026, 1, 3, 4, 5).getTime() }, { name: '<b>旧</b>', active: false, updatedAt: 0 }]);
  await settle();
  answers[0].resolve([{ name: '过时的', active: true, updatedAt: 0 }]);
  await settle();
  assert.equal(first.textContent, '加载中...', 'the older rendering dropped its answer');
  assert.deepEqual(texts(second, '.save-name'), ['新', '<b>旧</b>'], 'names enter as text');
  assert.deepEqual(texts(second, '.save-badge'), ['当前']);
  assert.deepEqual(texts(second, '.save-row-time'), ['更新于 2026-02-03 04:05', '尚无内容']);
  const rows = second.querySelectorAll('.save-row');
  assert.deepEqual(rows.map((r) => r.querySelectorAll('button').map((b) => [b.textContent, b.disabled])), [
    [['切换', true], ['重命名', false], ['删除', false], ['导出', false]],
    [['切换', false], ['重命名', false], ['删除', false], ['导出', false]],
  ]);
  assert.deepEqual(texts(second, '.saves-foot button'), ['＋ 新建存档', '导入存档']);
});

test('the delete confirmation: Escape and "取消" close it; "删除" runs once', async () => {
  const deleting = deferred();
  const deleted = [];
  const { ui, byId, key } = screens({ deleteSave: (name) => { deleted.push(name); return deleting.promise; } });
  ui._bindPanels();
  ui.openDeleteSaveConfirm('草稿');
  assert.equal(byId('deleteSaveConfirmModal').style.display, 'flex');
  assert.equal(byId('deleteSaveConfirmText').textContent, '确定删除存档「草稿」？');
  key('Escape');
  assert.equal(byId('deleteSaveConfirmModal').style.display, 'none');
  ui.openDeleteSaveConfirm('草稿');
  byId('deleteSaveConfirmCancel').click();
  assert.equal(byId('deleteSaveConfirmModal').style.display, 'none');
  // a press inside the dialog released on the overlay keeps it open; press and release on the overlay close it
  ui.openDeleteSaveConfirm('草稿');
  const overlay = byId('deleteSaveConfirmModal');
  overlay.fire('mousedown', { target: byId('deleteSaveConfirmText') });
  overlay.fire('click', { target: overlay });
  assert.equal(overlay.style.display, 'flex');
  overlay.fire('mousedown');
  overlay.fire('click');
  assert.equal(overlay.style.display, 'none');

  ui.openDeleteSaveConfirm('草稿');
  byId('deleteSaveConfirmOk').click();
  byId('deleteSaveConfirmOk').click();
  assert.deepEqual([byId('deleteSaveConfirmOk').textContent, byId('deleteSaveConfirmOk').disabled, byId('deleteSaveConfirmCancel').disabled],
    ['删除中…', true, true]);
  deleting.resolve({ ok: true, name: '草稿' });
  await settle();
  assert.deepEqual(deleted, ['草稿']);
  assert.equal(overlay.style.display, 'none');
  assert.deepEqual(ui.notices, [['存档已删除', undefined]]);
});

test('the emergency dialog: values as text, cancel focused, two clicks on "确认恢复" recover once', async () => {
  const recovering = deferred();
  const answers = [];
  const { ui, dom, byId, key } = screens({ recoverFromBackup: (confirmed) => { answers.push(confirmed); return recovering.promise; } });
  ui._bindPanels();
  const payload = { name: '前言', currentSize: 1536, backupSize: 2 * 1048576, currentNodes: 3, backupNodes: 4000, mtime: new Date(2026, 4, 6, 7, 8).getTime() };
  ui.openEmergencyRecoveryModal(payload);
  ui.openEmergencyRecoveryModal({ ...payload, name: '另一个' });
  const body = byId('emergencyRecoveryBody');
  assert.deepEqual(texts(body, '.emergency-value'), ['3 个节点 / 1.5 KB', '4000 个节点 / 2.00 MB', '2026-05-06 07:08']);
  assert.match(body.textContent, /备份对应存档「前言」/, 'a second opening changed nothing');
  assert.equal(dom.document.activeElement, byId('emergencyRecoveryCancel'));
  byId('emergencyRecoveryOk').click();
  byId('emergencyRecoveryOk').click();
  key('Escape');
  assert.equal(byId('emergencyRecoveryOk').textContent, '恢复中…');
  recovering.resolve({ ok: false, reason: '备份存档读取失败' });
  await settle();
  assert.deepEqual(answers, [true]);
  assert.equal(byId('emergencyRecoveryModal').style.display, 'none');
  assert.deepEqual(ui.notices, [['紧急恢复失败：备份存档读取失败', undefined]]);

  // Escape answers "cancel"; so does a click on the overlay
  const again = screens({ recoverFromBackup: async (confirmed) => { again.answers.push(confirmed); return { ok: true }; } });
  again.answers = [];
  again.ui._bindPanels();
  again.ui.openEmergencyRecoveryModal(payload);
  again.key('Escape');
  await settle();
  again.ui.openEmergencyRecoveryModal(payload);
  const overlay = again.byId('emergencyRecoveryModal');
  overlay.fire('mousedown');
  overlay.fire('click');
  await settle();
  assert.deepEqual(again.answers, [false, false]);
  assert.deepEqual(again.ui.notices, []);
});

test('the cloud dialog: rows, texts, and answers after closing dropped', async () => {
  const listing = deferred();
  const fetching = deferred();
  const now = Date.now();
  const controller = {
    listCloudSaves: () => listing.promise,
    listLocalSaveCopies: async () => { throw new Error('读不出来'); },
    fetchCloudSave: () => fetching.promise,
  };
  const { ui, byId, key } = screens(controller);
  ui.openMobileSaveViewer = () => { throw new Error('the viewer must not open'); };
  ui.openCloudSavesModal();
  assert.equal(byId('cloudSavesList').textContent, '加载中…');
  listing.resolve({ ok: true, saves: [{ name: '手机<i>', updatedAt: now - 90e3, size: 1536 }] });
  await settle();
  assert.deepEqual(texts(byId('cloudSavesList'), '.cloud-save-name'), ['手机<i>']);
  assert.deepEqual(texts(byId('cloudSavesList'), '.cloud-save-meta'), ['1 分钟前 · 1.5 KB']);
  assert.deepEqual(texts(byId('cloudSavesList'), 'button'), ['查看', '下载', '拉取', '删除'], 'no copies when their names fail');
  const view = byId('cloudSavesList').querySelector('button');
  view.click();
  assert.deepEqual([view.textContent, view.disabled], ['查看中…', true]);
  key('Escape');
  assert.equal(byId('cloudSavesModal').style.display, 'none');
  fetching.resolve({ ok: true, data: { nodes: [] } });
  await settle();
  assert.deepEqual([view.textContent, view.disabled], ['查看', false]);
  assert.deepEqual(ui.notices, []);

  controller.listCloudSaves = async () => ({ ok: false, reason: 'HTTP_502', httpStatus: 502 });
  await ui.openCloudSavesModal();
  assert.equal(byId('cloudSavesList').textContent, '服务返回错误（HTTP 502）');
  controller.listCloudSaves = async () => ({ ok: true, saves: [] });
  await ui.openCloudSavesModal();
  assert.equal(byId('cloudSavesList').textContent, '云端暂无存档，先点击「同步当前存档至云端」');
});

test('the viewer: one node of radius 40 fits a 400 × 300 canvas at scale 1, centred; an empty save; Escape', () => {
  const frames = [];
  const wrap = (el) => el.id === 'mobileSaveViewerWrap';
  const { ui, byId, dom } = screens({ nodeStyle: 'cres' }, {
    // the dialog is still sliding in (scaled 0.98 on the screen): the canvas takes the box's layout size
    layout: {
      rect: (el) => (wrap(el) ? { width: 392, height: 294 } : {}),
      client: (el) => (wrap(el) ? { width: 400, height: 300 } : { width: 0, height: 0 }),
    },
    globals: { requestAnimationFrame: (fn) => frames.push(fn) },
  });
  ui.viewState = {};
  ui.openMobileSaveViewer('手机', { nodes: [{ id: 1, x: 0, y: 0, radius: 40, text: '甲' }], connections: [] });
  const canvas = byId('mobileSaveViewerCanvas');
  assert.deepEqual([canvas.width, canvas.height, canvas.style.width, canvas.style.height], [400, 300, '400px', '300px']);
  assert.deepEqual({ ...ui._mobileViewer.view }, { scale: 1, offsetX: 200, offsetY: 150 });
  assert.deepEqual([byId('mobileSaveViewerTitle').textContent, byId('mobileSaveViewerStat').textContent,
    byId('mobileSaveViewerPlaceholder').style.display], ['手机', '1 节点 · 0 连线 · 只读', 'none']);

  const first = ui._mobileViewer;
  ui.openMobileSaveViewer('', { nodes: [], connections: [] });
  assert.equal(first.renderer, null, 'the previous viewer was torn down');
  assert.equal(ui._mobileViewer, null);
  assert.deepEqual([byId('mobileSaveViewerTitle').textContent, byId('mobileSaveViewerPlaceholder').textContent,
    canvas.style.display, byId('mobileSaveViewerReset').style.display], ['云端存档', '空存档', 'none', 'none']);

  // Escape closes the viewer only: the cloud dialog's own handler never sees it
  byId('cloudSavesModal').style.display = 'flex';
  const ev = { key: 'Escape', defaultPrevented: false, preventDefault() { this.defaultPrevented = true; }, stopPropagation() {},
    stopImmediatePropagation() { this.stopped = true; } };
  dom.window.fire('keydown', ev);
  assert.equal(byId('mobileSaveViewer').style.display, 'none');
  assert.equal(byId('cloudSavesModal').style.display, 'flex');
});

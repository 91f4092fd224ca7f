// The blueprint library panel, the save dialog and the detail window over the page's own markup: error texts, badges,
// cloud-row states and progress labels, cards built as text, answers that arrive too late, the save dialog's fields.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { quietConsole, settle } from './fake-bridge.mjs';
import { UI_SCRIPTS, SCRIPTS } from './app-harness.mjs';
import { pageDom } from './fake-dom.mjs';
import { RecordingPath } from './canvas-fixtures.mjs';

function uiPage({ layout = {}, requestAnimationFrame = () => 0 } = {}) {
  const dom = pageDom('index.html', { layout });
  const page = loadPage([...SCRIPTS, 'graph-viewer.js', 'blueprint.js', ...UI_SCRIPTS], {
    console: quietConsole(), document: dom.document, window: dom.window, Path2D: RecordingPath,
    requestAnimationFrame, cancelAnimationFrame: () => {},
  });
  return { dom, page };
}

// A deferred answer the test settles when it likes.
function later() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

// An interface manager without its constructor: the page's elements, a controller stub, notices recorded.
function ui(controller = {}, { cloud = false, ...pageOptions } = {}) {
  const { dom, page } = uiPage(pageOptions);
  page.run(`CLOUD_BLUEPRINT_ENABLED = ${cloud}`);
  const UIManager = page.get('UIManager');
  const u = Object.create(UIManager.prototype);
  u.elements = {};
  u.notices = [];
  u.notify = (t) => u.notices.push(String(t));
  u.viewState = { selectedNodeIds: new Set() };
  u.controller = { blueprintStore: {}, isDesktopMode: () => true, requireLogin: () => ({ ok: false }), ...controller };
  return { u, dom, page, byId: dom.byId };
}

const item = (id, over = {}) => ({ id, name: `蓝图${id}`, nodeCount: 2, connectionCount: 1, hasThumb: false, cloudOnly: false,
  syncState: 'not-uploaded', ...over });
const cards = (byId) => byId('blueprintGrid').children.filter((c) => c.classList.contains('bp-card'));

test('cloud error texts, badges, cloud-row states and progress labels', () => {
  const { u, page } = ui();
  const table = [
    ['not-found', 0, '蓝图不存在'], ['NOT_FOUND', 404, '蓝图不存在'], ['INVALID_DATA', 0, '蓝图包损坏'], ['bad-package', 0, '蓝图包损坏'],
    ['PAYLOAD_TOO_LARGE', 413, '蓝图超过大小上限'], ['RATE_LIMITED', 429, '操作过于频繁，请稍后再试'],
    ['UNAUTHORIZED', 401, '登录已失效，请重新登录'], ['not-uploaded', 0, '该蓝图尚未上传'], ['not-published', 0, '该蓝图尚未发布'],
    ['NOT_PUBLISHED', 0, '该蓝图尚未发布'], ['INVALID_META', 0, '标题不能为空'],
    ['BLUEPRINT_QUOTA', 0, '云端蓝图已达上限 100 个，请先删除一些再上传'], ['STORAGE_QUOTA', 0, '云端空间已满（500 MB），请删除一些蓝图再上传'],
    ['cloud-deleted', 404, '云端已删除该蓝图，可重新上传'], ['TIMEOUT', 0, '连接超时，请稍后再试'], ['NETWORK', 0, '网络连接失败，请检查网络或地址'],
    // anything else: the shared back-end reason text
    ['SOMETHING', 503, '服务返回错误（HTTP 503）'], ['HTTP_418', 0, '服务返回错误（HTTP 418）'], [undefined, 0, '未知原因'],
  ];
  for (const [reason, status, text] of table) assert.equal(u._bpSyncErrorText(reason, status), text, String(reason));

  const badge = page.get('blueprintBadge');
  assert.deepEqual([...badge('pending')], ['🟡 待上传', 'bp-badge-pending']);
  assert.deepEqual([...badge('synced')], ['🟢 已同步', 'bp-badge-on']);
  assert.deepEqual([...badge('cloudDeleted')], ['⚠ 云端已删', 'bp-badge-warn']);
  assert.deepEqual([...badge('cloudOnly')], ['☁ 仅云端', 'bp-badge-cloud']);
  assert.deepEqual([...badge('not-uploaded')], ['⚪ 未上传', 'bp-badge-off']);

  const row = (it) => JSON.parse(JSON.stringify(page.get('blueprintCloudRow')(it)));
  assert.deepEqual(row({ syncState: 'pending' }), { status: '🟡 云端有旧版本，本地已改动', button: '更新云端', action: 'update' });
  assert.deepEqual(row({ syncState: 'synced', cloudVersion: 3 }), { status: '🟢 已同步 · 云端 v3', button: null, action: null });
  assert.equal(row({ syncState: 'synced' }).status, '🟢 已同步 · 云端 v1');
  assert.deepEqual(row({ syncState: 'cloudDeleted' }), { status: '⚠ 云端副本已被删除', button: '重新上传', action: 'upload' });
  assert.deepEqual(row({ syncState: 'not-uploaded' }), { status: '⚪ 未上传到云端', button: '上传到云端', action: 'upload' });

  const progress = (p) => page.get('blueprintProgress')(p).label;
  assert.deepEqual([-5, 2, 9.4, 10, 57.6, 99.4, 100, 130].map(progress),
    ['正在打包… 0%', '正在打包… 2%', '正在打包… 9%', '正在上传… 10%', '正在上传… 58%', '正在上传… 99%', '正在写入云端… 100%', '正在写入云端… 100%']);
  assert.equal(page.get('blueprintTimeText')(NaN), '—');
  assert.equal(page.get('blueprintDefaultName')(new Date(2026, 2, 7, 9, 5)), '蓝图 03-07 09:05');
  assert.deepEqual([...page.get('splitBlueprintTags')(' a，b , ,c,，')], ['a', 'b', 'c']);
});

test('cards: texts as text, badges only with the switch on, one download button on a cloud-only card, placeholders', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  const list = [item('a', { name: evil, syncState: 'synced', cloudId: 'c1', cloudVersion: 4 }), item('b', { missingData: true }),
    item('c', { cloudOnly: true, syncState: 'cloudOnly', cloudId: 'c9' })];
  for (const cloud of [false, true]) {
    const { u, byId, dom } = ui({ searchBlueprintsMerged: async () => list }, { cloud });
    u.openBlueprintPanel();
    await settle();
    const [a, b, c] = cards(byId);
    assert.equal(a.querySelector('.bp-card-name').textContent, evil);
    assert.equal(a.querySelector('.bp-card-name').getAttribute('title'), evil);
    assert.equal(dom.document.querySelectorAll('img').length, 0, 'no element made from a name');
    assert.equal(a.getAttribute('data-cloud-id'), 'c1');
    assert.equal(a.getAttribute('data-cversion'), '4');
    assert.equal(a.querySelector('.bp-card-meta').textContent, '2 节点 · 1 连线');
    assert.equal(a.querySelector('.bp-thumb-ph').textContent, '生成预览中…');
    assert.equal(b.querySelector('.bp-thumb-ph').textContent, '数据缺失');
    assert.deepEqual(a.querySelectorAll('button').map((x) => x.textContent), ['导入', '导出', '改名', '删除']);
    assert.deepEqual(c.querySelectorAll('button').map((x) => [x.textContent, x.getAttribute('data-action')]), [['⬇', 'download']]);
    assert.equal(c.getAttribute('data-cloud'), '1');
    const badges = cards(byId).map((k) => k.querySelector('.bp-badge'));
    if (cloud) assert.deepEqual(badges.map((x) => x.textContent), ['🟢 已同步', '⚪ 未上传', '☁ 仅云端']);
    else assert.deepEqual(badges, [null, null, null]);
  }
});

test('many cards: the first screen at once, the rest in order in the next frame; thumbnails after the last', async () => {
  const frames = [];
  const thumbs = [];
  let list = Array.from({ length: 100 }, (_, i) => item(`b${i}`, { hasThumb: i === 0 || i === 99 }));
  const { u, byId } = ui({
    searchBlueprintsMerged: async () => list,
    readBlueprintThumb: async (id) => { thumbs.push(id); return 'AAAA'; },
  }, {
    // the panel's grid: 944 × 626 CSS pixels, four columns of cards
    layout: { client: (el) => (el.id === 'blueprintGrid' ? { width: 944, height: 626 } : { width: 0, height: 0 }) },
    requestAnimationFrame: (fn) => frames.push(fn),
  });
  const ids = () => cards(byId).map((c) => c.getAttribute('data-id'));
  const frame = async () => { frames.shift()(); await settle(); };
  u.openBlueprintPanel();
  await settle();
  assert.deepEqual(ids(), list.slice(0, 24).map((it) => it.id), 'four columns × (5 rows seen + 1)');
  assert.deepEqual(thumbs, []);
  await frame();
  assert.deepEqual(ids(), list.map((it) => it.id));
  assert.deepEqual(thumbs, ['b0', 'b99']);
  assert.equal(frames.length, 0);

  // a new search while cards are still coming: the old drawing stops, the new list stands alone
  list = list.slice(0, 60).reverse();
  u.renderBlueprintPanel();
  await settle();
  byId('blueprintSearch').value = 'b1';
  list = [item('only')];
  byId('blueprintSearch').fire('input');
  await settle();
  while (frames.length) await frame();
  assert.deepEqual(ids(), ['only']);
});

test('the list: an older, slower answer never replaces a newer one; a closed panel or another category drops it', async () => {
  const answers = [];
  const { u, byId } = ui({ searchBlueprintsMerged: (kw) => { const d = later(); answers.push({ kw, ...d }); return d.promise; } });
  u.openBlueprintPanel();
  byId('blueprintSearch').value = 'a';
  byId('blueprintSearch').fire('input');
  byId('blueprintSearch').value = 'ab';
  byId('blueprintSearch').fire('input');
  assert.deepEqual(answers.map((a) => a.kw), ['', 'a', 'ab'], 'one read per keystroke');
  answers[2].resolve([item('new')]);
  await settle();
  answers[1].resolve([item('old1'), item('old2')]);
  answers[0].resolve([]);
  await settle();
  assert.deepEqual(cards(byId).map((c) => c.getAttribute('data-id')), ['new']);

  byId('blueprintSearch').value = 'zz';
  byId('blueprintSearch').fire('input');
  answers[3].resolve([]);
  await settle();
  assert.equal(byId('blueprintGrid').textContent, '没有匹配的蓝图');

  u.renderBlueprintPanel();
  u.closeBlueprintPanel();
  answers[4].resolve([item('late')]);
  await settle();
  assert.equal(byId('blueprintGrid').textContent, '没有匹配的蓝图', 'closed meanwhile');

  const empty = ui({ searchBlueprintsMerged: async () => { throw new Error('读不到'); } });
  empty.u.openBlueprintPanel();
  await settle();
  assert.equal(empty.byId('blueprintGrid').textContent, '还没有蓝图 —— 在画布上选中节点后，用中键菜单「保存选中内容为蓝图」');
});

test('the detail window: the second of two quick openings wins; a missing blueprint closes with a notice', async () => {
  const reads = {};
  const doc = (name) => ({ meta: { name, description: '描述', tags: ['<b>t</b>'], createdAt: NaN }, graph: { nodes: [], connections: [] } });
  const { u, byId } = ui({
    readBlueprint: (id) => { reads[id] = later(); return reads[id].promise; },
    getBlueprintOrigin: async () => null,
    hasBlueprintPrev: async () => false,
    listSaves: async () => [],
  });
  u.openBlueprintDetail('a');
  u.openBlueprintDetail('b');
  reads.b.resolve(doc('乙'));
  await settle();
  reads.a.resolve(doc('甲'));
  await settle();
  assert.equal(byId('blueprintDetailTitle').textContent, '乙');
  assert.equal(byId('blueprintDetailStat').textContent, '0 节点 · 0 连线 · 创建于 —');
  assert.deepEqual(byId('blueprintDetailTags').children.map((t) => [t.className, t.textContent]), [['bp-tag', '<b>t</b>']]);
  assert.equal(byId('blueprintViewerPlaceholder').textContent, '空蓝图');
  assert.equal(byId('blueprintDetailRestore').disabled, true);
  assert.equal(byId('blueprintDetailRestore').getAttribute('data-tooltip'), '还没有上一版');
  assert.equal(byId('blueprintCloud').style.display, 'none', 'no cloud row with the switch off');

  u.openBlueprintDetail('gone');
  reads.gone.resolve(null);
  await settle();
  assert.equal(byId('blueprintDetail').style.display, 'none');
  assert.deepEqual(u.notices, ['蓝图数据缺失']);
});

test('the origin row: a deleted save disables "打开该档"; the cloud row follows the merged list with the switch on', async () => {
  const base = {
    readBlueprint: async () => ({ meta: { name: 'x' }, graph: { nodes: [], connections: [] } }),
    getBlueprintOrigin: async () => ({ saveName: '旧档', at: new Date(2026, 0, 2, 3, 4).getTime() }),
    hasBlueprintPrev: async () => true,
  };
  const gone = ui({ ...base, listSaves: async () => [{ name: '别的' }] });
  await gone.u.openBlueprintDetail('a');
  assert.equal(gone.byId('blueprintDetailOriginText').textContent, '📁 来自存档『旧档』· 2026-01-02 03:04 导出');
  assert.equal(gone.byId('blueprintDetailOriginOpen').disabled, true);
  assert.equal(gone.byId('blueprintDetailOriginOpen').getAttribute('data-tooltip'), '该存档已不存在');
  assert.equal(gone.byId('blueprintDetailRestore').disabled, false);

  const merged = later();
  const cloud = ui({ ...base, listSaves: async () => [{ name: '旧档' }], listBlueprintsMerged: () => merged.promise }, { cloud: true });
  const opening = cloud.u.openBlueprintDetail('a');
  await settle();
  merged.resolve([item('a', { syncState: 'pending' })]);
  await opening;
  assert.equal(cloud.byId('blueprintDetailOriginOpen').disabled, false);
  assert.equal(cloud.byId('blueprintCloudStatus').textContent, '🟡 云端有旧版本，本地已改动');
  assert.equal(cloud.byId('blueprintCloudBtn').textContent, '更新云端');
  assert.equal(cloud.byId('blueprintCloudBtn').getAttribute('data-action'), 'update');
});

test('the save dialog: dated name, the count in the hint, both commas split tags, empty name refused, no selection refused', async () => {
  const saved = [];
  const { u, byId } = ui({ saveAsBlueprint: async (meta) => { saved.push(JSON.parse(JSON.stringify(meta))); return { ok: true, id: 'x' }; } });
  u.openBlueprintSaveModal();
  assert.deepEqual(u.notices, ['请先选择节点']);
  u.viewState.selectedNodeIds = new Set([1, 2, 3]);
  u.openBlueprintSaveModal();
  assert.match(byId('blueprintSaveName').value, /^蓝图 \d\d-\d\d \d\d:\d\d$/);
  assert.equal(byId('blueprintSaveHint').textContent, '将保存选中的 3 个节点（跨选区的连线会被丢弃）');
  byId('blueprintSaveName').value = '  ';
  await u._saveBlueprintFromModal();
  assert.equal(u.notices.at(-1), '请填写名称');
  assert.deepEqual(saved, []);
  byId('blueprintSaveName').value = ' 快捷键 ';
  byId('blueprintSaveDesc').value = ' 说明 ';
  byId('blueprintSaveTags').value = 'blender，快捷键, 3d';
  byId('blueprintSaveName').fire('keydown', { key: 'Enter' });
  await settle();
  assert.deepEqual(saved, [{ name: '快捷键', description: '说明', tags: ['blender', '快捷键', '3d'] }]);
  assert.equal(byId('blueprintSaveModal').style.display, 'none');
  assert.equal(u.notices.at(-1), '已保存为蓝图');
  assert.equal(byId('blueprintSaveOk').textContent, '保存');
});

test('deleting asks twice, names the cloud copy, and reports a cloud part that failed', async () => {
  const asked = [];
  const deleted = [];
  const { u, byId } = ui({
    searchBlueprintsMerged: async () => [item('a', { name: '甲', cloudId: 'c1' })],
    deleteBlueprint: async (id) => { deleted.push(id); return { ok: true, failed: [{ target: 'cloud', reason: 'RATE_LIMITED' }] }; },
  });
  let answers = [true, false];
  u.confirm = async (o) => { asked.push(o.body); return answers.shift(); };
  u.openBlueprintPanel();
  await settle();
  cards(byId)[0].querySelector('[data-action=delete]').click();
  await settle();
  assert.deepEqual(deleted, [], 'the second question said no');
  answers = [true, true];
  cards(byId)[0].querySelector('[data-action=delete]').click();
  await settle();
  assert.deepEqual(asked.slice(2), ['确定删除「甲」？将同时删除云端备份，此操作不可撤销。', '再次确认：真的要删除「甲」吗？将同时删除云端备份，删除后无法恢复。']);
  assert.deepEqual(deleted, ['a']);
  assert.equal(u.notices.at(-1), '本地已删除，但云端删除未完成：操作过于频繁，请稍后再试');
});

// The settings group 组件 without a window: the size text, the tier summary and the tables of status text, main
// button and hover help, then the search row and the tier rows (the tier switch on) drawn over a small document from
// a stand-in component manager whose state the test sets, with the clicks routed to its methods.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { htmlDom } from './fake-dom.mjs';
import { quietConsole, settle } from './fake-bridge.mjs';
import { UI_SCRIPTS, SCRIPTS } from './app-harness.mjs';

const MiB = 1048576;
const slot = (over = {}) => ({ phase: 'idle', percent: 0, installed: false, version: '', sizeBytes: 0, remote: null, error: null, ...over });
const entry = (over = {}) => ({ version: '1.0.0', size: 50 * MiB, sha256: 'ab', urls: ['http://h/s.zip'], _complete: true, ...over });

// A stand-in of ZQComponent: its state is the test's, its methods record their calls, refresh answers `refreshAnswer`
// after applying `onRefresh`.
function standInComponents() {
  const listeners = new Set();
  const api = {
    state: { byId: { search: slot(), translate: { ...slot(), tiers: { base: slot(), 'zh-ja': slot(), 'ja-zh': slot() } } } },
    calls: [],
    refreshAnswer: { ok: true, source: 'remote' },
    onRefresh: null,
    onChange(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    listenerCount: () => listeners.size,
    changed() {
      for (const fn of [...listeners]) fn(api.state);
    },
    async refresh() {
      api.calls.push(['refresh']);
      if (api.onRefresh) api.onRefresh(api.state);
      return api.refreshAnswer;
    },
  };
  for (const m of ['download', 'pause', 'resume', 'installFromFile', 'downloadTier', 'pauseTier', 'resumeTier']) {
    api[m] = (...args) => {
      api.calls.push([m, ...args]);
      return Promise.resolve(true);
    };
  }
  return api;
}

// `late`: the manager's script is not there yet; asking for the page's late scripts gives a promise `loaded()` keeps
function group({ desktop = true, tiersOn = true, api = standInComponents(), late = null } = {}) {
  const dom = htmlDom('<body><div id="c"></div></body>');
  if (late) dom.window.__zqLateScripts = () => new Promise((resolve) => { late.loaded = resolve; });
  const page = loadPage([...SCRIPTS, ...UI_SCRIPTS], { console: quietConsole(), document: dom.document, window: dom.window,
    ...(late ? {} : { ZQComponent: api }) });
  if (tiersOn) page.run('TRANSLATE_UI_ENABLED = true');
  const UIManager = page.get('UIManager');
  const ui = Object.create(UIManager.prototype);
  const toasts = [];
  Object.assign(ui, { controller: { isDesktopMode: () => desktop }, elements: {}, notices: [], modalQueue: [] });
  ui._showToast = (text) => toasts.push(text);
  const container = dom.document.getElementById('c');
  const render = () => {
    container.textContent = '';
    ui._renderComponentsGroup(container);
  };
  const q = (sel) => container.querySelector(sel);
  const tierRow = (t) => q(`.settings-row[data-tier="${t}"]`);
  const look = (row) => ({
    status: row.querySelector('.component-status').textContent,
    button: row.querySelector('.component-main').textContent,
    enabled: !row.querySelector('.component-main').disabled,
    hover: row.querySelector('.settings-row-control').getAttribute('data-tooltip'),
  });
  return { dom, page, ui, api, toasts, container, render, q, tierRow, look, get: page.get };
}

test('sizes and the tier summary', () => {
  const { get } = group();
  const fmt = get('componentFmtSize');
  for (const [bytes, want] of [[52428800, '50.0 MB'], [157286400, '150 MB'], [100 * MiB, '100 MB'], [1536 * 1024, '1.5 MB'],
    [0, ''], [-5, ''], ['x', ''], [undefined, '']]) assert.equal(fmt(bytes), want, String(bytes));
  const sizeText = get('componentTierSizeText');
  assert.equal(sizeText({ size: 10 * MiB, unpackedSize: 400 * MiB }), '约 400 MB');
  assert.equal(sizeText({ size: 10 * MiB }), '约 10.0 MB');
  assert.equal(sizeText({}), '体积未知');
  assert.equal(sizeText(null), '体积未知');

  const summary = get('componentTierSummary');
  const t = (installed, e) => ({ installed, entry: e });
  const cases = [
    ['three of 400 MiB', [t(true, { unpackedSize: 400 * MiB }), t(true, { unpackedSize: 400 * MiB }), t(true, { size: 400 * MiB })], '已装 3 档 · 合计约 1.2 GB'],
    ['one size missing: the fixed total', [t(true, { unpackedSize: 100 * MiB }), t(true, {}), t(true, { size: 100 * MiB })], '已装 3 档 · 合计约 1.2 GB'],
    ['one entry missing: the fixed total', [t(true, { size: MiB }), t(true, null), t(true, { size: MiB })], '已装 3 档 · 合计约 1.2 GB'],
    ['under 1024 MiB in MB', [t(true, { size: 100 * MiB }), t(true, { size: 200 * MiB }), t(true, { size: 50.4 * MiB })], '已装 3 档 · 合计约 350 MB'],
    ['not all installed', [t(true, { size: MiB }), t(false, { size: MiB }), t(true, { size: MiB })], ''],
  ];
  for (const [what, tiers, want] of cases) assert.equal(summary(tiers), want, what);
});

test('status, main button and hover help of the search and tier rows', () => {
  const { get } = group();
  const view = get('componentRowView');
  const installed = { installed: true, version: '1.0.0' };
  const search = [
    ['downloading', slot({ phase: 'downloading', percent: 0.426, remote: entry() }), '正在下载 42%', '暂停', true, '请等待当前操作完成'],
    ['paused', slot({ phase: 'paused', percent: 0.5, remote: entry() }), '已暂停 50%', '继续', true, ''],
    ['installing', slot({ phase: 'installing', percent: 1, remote: entry() }), '正在安装…', '安装中…', false, '请等待当前操作完成'],
    ['failed', slot({ phase: 'error', remote: entry() }), '失败，可点「继续」重试', '继续', true, ''],
    ['newer in the index', slot({ ...installed, phase: 'installed', remote: entry({ version: '1.1.0', size: 157286400 }) }),
      '有新版本 v1.1.0', '更新（约 150 MB）', true, '已安装，无需再装；有新版本请用「检查更新」'],
    ['newer but incomplete', slot({ ...installed, remote: entry({ version: '1.1.0', size: 0, _complete: false }) }), '有新版本 v1.1.0', '更新', false,
      '已安装，无需再装；有新版本请用「检查更新」'],
    ['installed, same version', slot({ ...installed, remote: entry() }), '已安装 v1.0.0', '检查更新', true, '已安装，无需再装；有新版本请用「检查更新」'],
    ['installed, no index', slot({ installed: true }), '已安装', '检查更新', true, '已安装，无需再装；有新版本请用「检查更新」'],
    ['no index', slot(), '未安装（暂时获取不到组件列表）', '下载', false, '暂时获取不到组件列表'],
    ['not installed', slot({ remote: entry() }), '未安装', '下载（约 50.0 MB）', true, ''],
    ['incomplete entry', slot({ remote: entry({ size: 0, _complete: false }) }), '未安装', '下载', false, ''],
  ];
  for (const [what, s, status, text, enabled, hover] of search) {
    const v = view(s, { sizeText: get('componentFmtSize')(s.remote && s.remote.size) });
    assert.deepEqual([v.status, v.button.text, v.button.enabled, v.hover], [status, text, enabled, hover], what);
  }
  const fileEnabled = (s) => view(s).fileEnabled;
  assert.deepEqual([slot({ remote: entry() }), slot({ ...installed, remote: entry() }), slot({ phase: 'downloading', remote: entry() }),
    slot({ phase: 'installing', remote: entry() }), slot(), slot({ phase: 'paused', remote: entry() })].map(fileEnabled), [true, false, false, false, false, true]);

  const tier = [
    ['runtime first', slot({ phase: 'runtime', remote: entry() }), false, '正在安装运行环境…', '安装中…', false, ''],
    ['another tier busy', slot({ remote: entry() }), true, '未安装', '下载（约 400 MB）', false, '正在下载另一档，请先暂停或等它完成'],
    ['free to download', slot({ remote: entry() }), false, '未安装', '下载（约 400 MB）', true, ''],
    ['incomplete entry', slot({ remote: entry({ _complete: false }) }), false, '未安装', '下载（约 400 MB）', false, '组件清单不完整，暂时无法下载'],
    ['no entry', slot(), false, '未安装（暂时获取不到组件列表）', '下载（约 400 MB）', false, '暂时获取不到组件列表'],
    ['newer', slot({ ...installed, remote: entry({ version: '2.0.0' }) }), false, '有新版本 v2.0.0', '更新（约 400 MB）', true, ''],
  ];
  for (const [what, s, busyOther, status, text, enabled, hover] of tier) {
    const v = view(s, { tier: true, sizeText: '约 400 MB', busyOther });
    assert.deepEqual([v.status, v.button.text, v.button.enabled, v.hover], [status, text, enabled, hover], what);
  }
});

test('the search row follows the manager and routes its clicks; outside the desktop it only says so', async () => {
  const browser = group({ desktop: false });
  browser.render();
  assert.equal(browser.container.textContent.includes('仅桌面版支持（当前是浏览器调试环境）'), true);
  assert.equal(browser.q('#componentSearchMain'), null);

  const { api, render, q, look, toasts, container } = group({ tiersOn: false });
  render();
  await settle();
  assert.deepEqual(api.calls, [['refresh']], 'opening the group refreshes once');
  const row = q('.settings-row[data-key="componentSearch"]');
  assert.deepEqual(look(row), { status: '未安装（暂时获取不到组件列表）', button: '下载', enabled: false, hover: '暂时获取不到组件列表' });
  assert.equal(q('#componentSearchFile').disabled, true);
  assert.equal(q('.component-tiers'), null, 'the tier group is off');

  const s = api.state.byId.search;
  const click = async (sel) => {
    api.calls.length = 0;
    q(sel).fire('click');
    await settle();
    return api.calls;
  };
  s.remote = entry();
  api.changed();
  assert.deepEqual(look(row), { status: '未安装', button: '下载（约 50.0 MB）', enabled: true, hover: null });
  assert.deepEqual(await click('#componentSearchMain'), [['download', 'search']]);
  assert.deepEqual(await click('#componentSearchFile'), [['installFromFile', 'search']]);
  Object.assign(s, { phase: 'downloading', percent: 0.3 });
  api.changed();
  assert.equal(look(row).status, '正在下载 30%');
  assert.deepEqual(await click('#componentSearchMain'), [['pause', 'search']]);
  Object.assign(s, { phase: 'error', error: '下载内容超出声明大小' });
  api.changed();
  // the hint line says why it failed
  assert.equal(row.querySelector('.settings-hint').textContent, '上次失败：下载内容超出声明大小');
  assert.deepEqual(await click('#componentSearchMain'), [['resume', 'search']]);
  s.phase = 'installing';
  api.changed();
  assert.deepEqual(await click('#componentSearchMain'), []);

  // installed: the button checks; the refreshed index decides the toast
  Object.assign(s, { phase: 'installed', installed: true, version: '1.0.0' });
  api.changed();
  assert.equal(row.querySelector('.settings-hint').textContent, '本地搜索已可用；有新版本时点「检查更新」');
  assert.deepEqual(await click('#componentSearchMain'), [['refresh']]);
  assert.equal(toasts.at(-1), '搜索组件已是最新版本');
  api.onRefresh = (st) => { st.byId.search.remote = entry({ version: '1.1.0' }); };
  await click('#componentSearchMain');
  assert.equal(toasts.at(-1), '搜索组件有新版本 v1.1.0');
  api.changed();
  assert.deepEqual(look(row).status, '有新版本 v1.1.0');
  assert.deepEqual(await click('#componentSearchMain'), [['download', 'search']], 'a newer version downloads');
  s.remote = entry();
  api.changed();
  for (const answer of [{ ok: false, source: null }, { ok: true, source: 'cache' }]) {
    api.refreshAnswer = answer;
    api.onRefresh = null;
    await click('#componentSearchMain');
    assert.equal(toasts.at(-1), '检查更新失败：获取不到组件列表', JSON.stringify(answer));
  }

  // a row no longer on the page stops listening at the next change
  assert.equal(api.listenerCount(), 1);
  container.textContent = '';
  api.changed();
  assert.equal(api.listenerCount(), 0);
});

test('a group opened before the manager has loaded says so, and draws itself once it is there (while still shown)', async () => {
  const late = {};
  const g = group({ tiersOn: false, late });
  g.render();
  assert.equal(g.container.textContent, '加载中…');
  g.page.context.ZQComponent = g.api;
  late.loaded();
  await settle();
  assert.equal(g.container.textContent.includes('加载中…'), false);
  assert.equal(g.container.querySelectorAll('.component-group-hint').length, 1);
  assert.ok(g.q('#componentSearchMain'));
  assert.deepEqual(g.api.calls, [['refresh']]);

  const lateGone = {};
  const gone = group({ tiersOn: false, late: lateGone });
  gone.render();
  gone.container.textContent = '';
  gone.page.context.ZQComponent = gone.api;
  lateGone.loaded();
  await settle();
  assert.equal(gone.container.textContent, '', 'a closed group stays closed');
  assert.deepEqual(gone.api.calls, []);
});

test('the tier rows (switch on): sizes, one busy tier, the summary, hidden without tiers', async () => {
  const { api, render, q, tierRow, look, toasts } = group();
  render();
  await settle();
  const tiersSection = q('.component-tiers');
  assert.equal(tiersSection.style.display, 'none', 'no translate entry: no tier group');
  const tr = api.state.byId.translate;
  tr.remote = { id: 'translate', version: '1.0.0' };
  api.changed();
  assert.equal(tiersSection.style.display, 'none', 'a translate entry without tiers: still none');

  tr.remote.tiers = [
    { id: 'base', size: 100 * MiB, unpackedSize: 400 * MiB, sha256: 'a', url: 'http://h/b.zip' },
    { tier: 'zh-ja', sha256: 'b', url: 'http://h/z.zip' },
  ];
  tr.tiers.base.remote = entry(tr.remote.tiers[0]);
  tr.tiers['zh-ja'].remote = entry({ ...tr.remote.tiers[1], size: undefined });
  api.changed();
  assert.equal(tiersSection.style.display, '');
  assert.deepEqual(look(tierRow('base')), { status: '未安装', button: '下载（约 400 MB）', enabled: true, hover: null });
  assert.equal(tierRow('base').querySelector('.settings-hint').textContent, '约 400 MB · 中→英 + 英→中（界面文案、英文网页）');
  assert.deepEqual(look(tierRow('zh-ja')), { status: '未安装', button: '下载（体积未知）', enabled: true, hover: null });
  assert.deepEqual(look(tierRow('ja-zh')), { status: '未安装（暂时获取不到组件列表）', button: '下载（体积未知）', enabled: false,
    hover: '暂时获取不到组件列表' });
  assert.equal(tierRow('ja-zh').querySelector('.settings-label').textContent, '日轻 / 游戏（日 → 中）');

  Object.assign(tr.tiers['zh-ja'], { phase: 'downloading', percent: 0.1 });
  api.changed();
  assert.deepEqual(look(tierRow('base')), { status: '未安装', button: '下载（约 400 MB）', enabled: false, hover: '正在下载另一档，请先暂停或等它完成' });
  assert.equal(look(tierRow('zh-ja')).status, '正在下载 10%');
  api.calls.length = 0;
  tierRow('zh-ja').querySelector('.component-main').fire('click');
  assert.deepEqual(api.calls, [['pauseTier', 'zh-ja']]);
  tr.tiers['zh-ja'].phase = 'paused';
  api.changed();
  tierRow('zh-ja').querySelector('.component-main').fire('click');
  tierRow('base').querySelector('.component-main').fire('click');
  assert.deepEqual(api.calls.slice(1), [['resumeTier', 'zh-ja'], ['downloadTier', 'base']]);

  const summary = q('.component-tier-summary');
  assert.equal(summary.style.display, 'none');
  for (const t of ['base', 'zh-ja', 'ja-zh']) Object.assign(tr.tiers[t], { phase: 'installed', installed: true, version: '1.0.0' });
  tr.tiers['ja-zh'].remote = entry({ size: 400 * MiB });
  tr.remote.tiers[1].unpackedSize = 400 * MiB;
  tr.remote.tiers.push({ id: 'ja-zh', size: 400 * MiB, sha256: 'c', url: 'http://h/j.zip' });
  api.changed();
  assert.equal(summary.style.display, '');
  assert.equal(summary.textContent, '已装 3 档 · 合计约 1.2 GB');
  api.calls.length = 0;
  tierRow('zh-ja').querySelector('.component-main').fire('click');
  await settle();
  assert.deepEqual(api.calls, [['refresh']]);
  assert.equal(toasts.at(-1), '本地翻译（中 → 日）已是最新版本');
});

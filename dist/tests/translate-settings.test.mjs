// The settings group "翻译" without a window: its pure rules as tables, then the engine, translation-settings and
// history tabs and the local engine's panels (their switch turned on) over a small document, with a stand-in
// controller that keeps a configuration and a history and records what the group asked of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { htmlDom } from './fake-dom.mjs';
import { settle } from './fake-bridge.mjs';
import { CORE_SCRIPTS, UI_SCRIPTS, SCRIPTS, manualTimers, plainOf } from './app-harness.mjs';

const quiet = { log() {}, info() {}, warn() {}, error() {}, debug() {} };
const PAGE = [...SCRIPTS.slice(0, 2 + CORE_SCRIPTS.length), 'translate.js', ...SCRIPTS.slice(2 + CORE_SCRIPTS.length), ...UI_SCRIPTS, 'kestova-translate.js'];

function standIn(T, { config, history = [] } = {}) {
  const c = {
    calls: [],
    cfg: config || T.createDefaultConfig(),
    history: history.slice(),
    ui: null,
    test: async () => ({ ok: true, text: '你好，世界', elapsedMs: 12 }),
    retry: async () => ({ ok: true, dst: 'new' }),
    getTranslateConfig: () => c.cfg,
    setTranslateConfig(p) {
      c.calls.push(['set', plainOf(p)]);
      c.cfg = { ...c.cfg, ...p };
      return c.cfg;
    },
    translateSetLanguages(l) {
      c.calls.push(['langs', plainOf(l)]);
      c.cfg = { ...c.cfg, defaultSource: l.source, defaultTarget: l.target };
    },
    quickTranslateSetLang(l) {
      c.calls.push(['quickLang', plainOf(l)]);
      c.cfg = { ...c.cfg, quickLang: { source: l.source, target: l.target } };
    },
    testTranslateConnection: (i) => {
      c.calls.push(['test', i]);
      return c.test(i);
    },
    getTranslateHistory: () => c.history.slice(),
    changed() { c.ui._onTranslateHistoryChanged(); },
    deleteTranslateHistoryItem(id) {
      c.calls.push(['delete', id]);
      c.history = c.history.filter((e) => e.id !== id);
      c.changed();
      return true;
    },
    deleteTranslateHistoryItems(ids) {
      c.calls.push(['deleteMany', plainOf(ids)]);
      c.history = c.history.filter((e) => !ids.includes(e.id));
      c.changed();
      return ids.length;
    },
    clearTranslateHistory() {
      c.calls.push(['clear']);
      c.history = [];
      c.changed();
      return true;
    },
    translateHistoryRetry(id) {
      c.calls.push(['retry', id]);
      return c.retry(id);
    },
    getSetting: () => undefined,
  };
  return c;
}

// `invoke(cmd, args)` answers the local panels' commands
function panel({ config, history, invoke, local = false } = {}) {
  const dom = htmlDom('<body><div id="settingsPanel" class="modal-overlay" style="display: none"></div></body>');
  const timers = manualTimers();
  const page = loadPage(PAGE, { console: quiet, document: dom.document, window: dom.window, ...timers,
    navigator: { clipboard: { writeText: async (t) => { dom.copied = t; } } } });
  const T = page.get('Translator');
  const c = standIn(T, { config, history });
  const ui = new (page.get('UIManager'))(c);
  c.ui = ui;
  ui.confirms = [];
  ui.confirmAnswer = true;
  ui.confirm = async (o) => { ui.confirms.push(plainOf(o)); return ui.confirmAnswer; };
  ui.translateReasonText = (r) => `msg:${r}`;
  const commands = [];
  page.get('FileBackend')._invoke = async (cmd, args) => {
    commands.push([cmd, plainOf(args)]);
    return invoke ? invoke(cmd, args) : null;
  };
  if (local) {
    ui._translateLocalUi = () => true;
    T.isLocalEnabled = () => true;
  }
  let renders = 0;
  const render = ui.renderSettingsPanel.bind(ui);
  ui.renderSettingsPanel = () => { renders += 1; render(); };
  const q = (sel) => dom.document.querySelector(sel);
  const qa = (sel) => dom.document.querySelectorAll(sel);
  const open = (tab) => {
    if (tab) ui._translateSettingsTab = tab;
    ui.openSettingsPanel('translate');
  };
  return { dom, page, ui, c, T, q, qa, open, commands, timers, renders: () => renders, get: page.get };
}

const texts = (els) => els.map((e) => e.textContent);

test('the pure rules', () => {
  const { get } = panel();
  const idle = get('translateGroupIdleText');
  for (const [sec, want] of [[7200, '2 小时未用自动卸载'], [90, '2 分钟未用自动卸载'], [0, '长时间未用自动卸载'], [undefined, '长时间未用自动卸载'],
    [5400, '2 小时未用自动卸载'], [3599, '60 分钟未用自动卸载'], [10, '1 分钟未用自动卸载']]) assert.equal(idle(sec), want, String(sec));
  const minutes = get('translateGroupIdleMinutes');
  for (const [raw, want] of [['3', 5], ['abc', 60], ['2000', 1440], ['', 60], ['-4', 60], ['12.5', 13], ['30', 30]]) assert.equal(minutes(raw), want, raw);
  const sig = get('translateGroupSignature');
  assert.equal(sig([{ id: 'base', prewarm: true, loaded: false, idleLimitSec: 3600 }, { id: 'ja-zh', idleLimitSec: 0 }]),
    'base:true:false:3600|ja-zh:false:false:0');
  const set = get('translateGroupPrewarmSet');
  const groups = [{ id: 'ja-zh', prewarm: true }, { id: 'base', prewarm: true }, { id: 'zh-ja', prewarm: false }];
  assert.deepEqual(plainOf(set(groups, 'zh-ja', true)), ['base', 'ja-zh', 'zh-ja'], 'tier order, the new one last');
  assert.deepEqual(plainOf(set(groups, 'base', false)), ['ja-zh']);
  assert.deepEqual(plainOf(set(groups, 'base', true)), ['ja-zh', 'base']);
  const summary = get('translateGroupSummary');
  assert.equal(summary('  a\n\n b\tc  '), 'a b c');
  assert.equal(summary('x'.repeat(30)), 'x'.repeat(30));
  assert.equal(summary('字'.repeat(31)), '字'.repeat(30) + '…');
});

test('the engine tab: cards, the current engine, a card that adds its engine, the provider editor', () => {
  const T = panel().T;
  const three = T.createDefaultConfig();
  three.engines = three.engines.slice(0, 3);
  const p = panel({ config: three });
  p.open('engine');
  assert.deepEqual(texts(p.qa('.tr-tab')), ['引擎', '历史', '翻译设置', '屏幕实时翻译']);
  assert.deepEqual(texts(p.qa('.tr-card-title')), ['AI 通路', '专用翻译 API', '平台翻译']);
  assert.equal(p.q('.tr-card.active').getAttribute('data-pos'), '0');
  assert.equal(p.q('.tr-current').textContent, '当前引擎：AI 通路');
  p.q('.tr-card.active').click();
  assert.deepEqual(p.c.calls, [], 'the active card does nothing');
  p.qa('.tr-card')[2].click();
  assert.equal(p.c.calls.length, 1, 'one change');
  const [, partial] = p.c.calls[0];
  assert.equal(partial.activeIndex, 3);
  assert.deepEqual(partial.engines.map((e) => e.type), ['ai', 'dedicated', 'selfHosted', 'backend']);
  assert.equal(p.q('.tr-current').textContent, '当前引擎：平台翻译');
  assert.ok(p.renders() >= 2, 'rendered again');

  // the dedicated editor: each keystroke stored as a copy; another provider shows its own fields
  const cfg = T.createDefaultConfig();
  cfg.activeIndex = 1;
  cfg.engines[1].provider = 'volcengine';
  cfg.engines[1].providers.volcengine.accessKeyId = 'AKLT-old';
  const before = JSON.stringify(cfg);
  const d = panel({ config: cfg });
  d.open('engine');
  const field = (k) => d.q(`.tr-provider-input[data-field="${k}"]`);
  assert.deepEqual([field('provider').value, field('accessKeyId').value, field('secretAccessKey').type], ['volcengine', 'AKLT-old', 'password']);
  field('secretAccessKey').value = 's';
  field('secretAccessKey').fire('input');
  field('secretAccessKey').value = 'se';
  field('secretAccessKey').fire('input');
  assert.equal(JSON.stringify(cfg), before, 'the stored object is never changed in place');
  assert.deepEqual(d.c.calls.map(([, p]) => p.engines[1].providers.volcengine.secretAccessKey), ['s', 'se']);
  assert.equal(d.c.cfg.engines[1].providers.volcengine.accessKeyId, 'AKLT-old');
  field('provider').value = 'aliyun';
  field('provider').fire('change');
  assert.equal(d.c.calls.at(-1)[1].engines[1].provider, 'aliyun');
  assert.equal(field('accessKeyId').value, '', 'Aliyun\'s own AccessKey ID');
  assert.equal(field('accessKeyId').placeholder, 'LTAI...');
  field('plan') === null || assert.fail('no DeepL fields');
});

test('the connection test: its progress, success, failure, and an answer that comes after the panel changed', async () => {
  const p = panel();
  p.open('engine');
  let answer;
  p.c.test = () => new Promise((r) => { answer = r; });
  const button = () => p.q('.tr-test-btn');
  button().click();
  assert.deepEqual([p.q('.tr-status').textContent, button().disabled], ['测试中…', true]);
  answer({ ok: true, text: '你好，世界', elapsedMs: 321 });
  await settle();
  assert.equal(p.q('.tr-status').textContent, '连接成功（321 ms）：你好，世界');
  assert.equal(p.q('.tr-status').className, 'tr-status ok');
  assert.equal(button().disabled, false);

  p.c.test = async () => ({ ok: false, reason: 'provider-SignatureDoesNotMatch' });
  button().click();
  await settle();
  assert.deepEqual([p.q('.tr-status').textContent, p.q('.tr-status').className], ['msg:provider-SignatureDoesNotMatch', 'tr-status err']);
  p.c.test = async () => { throw new Error('boom'); };
  button().click();
  await settle();
  assert.equal(p.q('.tr-status').textContent, 'msg:network');

  // closed meanwhile: nothing changes afterwards
  p.c.test = () => new Promise((r) => { answer = r; });
  button().click();
  const status = p.q('.tr-status');
  p.ui.closeSettingsPanel();
  answer({ ok: true, text: 'late', elapsedMs: 1 });
  await settle();
  assert.equal(status.textContent, '测试中…');
  assert.equal(p.ui.notices.length, 0, 'no notice');
  // rendered again meanwhile: the old line is gone, the new one untouched
  p.open('engine');
  button().click();
  const old = p.q('.tr-status');
  p.ui.renderSettingsPanel();
  answer({ ok: false, reason: 'timeout' });
  await settle();
  assert.equal(old.isConnected, false);
  assert.equal(p.q('.tr-status').textContent, '');
});

test('the translation-settings tab: the cache switch flips in place, each section writes its own pair', () => {
  const T = panel().T;
  const cfg = T.createDefaultConfig();
  cfg.defaultTarget = 'xx';
  cfg.quickLang = { source: 'en', target: 'ja' };
  const p = panel({ config: cfg });
  p.open('langs');
  const renders = p.renders();
  const sw = p.q('[data-key="clearCacheOnEngineSwitch"] .toggle-switch');
  assert.ok(sw.classList.contains('on'));
  assert.equal(p.qa('[data-key="localFallback"]').length, 0, 'no local row while the local engine is off');
  sw.click();
  assert.equal(sw.classList.contains('on'), false);
  sw.click();
  assert.deepEqual(p.c.calls, [['set', { clearCacheOnEngineSwitch: false }], ['set', { clearCacheOnEngineSwitch: true }]]);
  assert.equal(p.c.cfg.clearCacheOnEngineSwitch, true, 'two clicks leave it where it started');
  assert.equal(p.renders(), renders, 'no re-render');

  const pick = (sec, role) => p.q(`.tr-lang-section[data-sec="${sec}"] .tr-lang-pick[data-role="${role}"]`);
  assert.equal(pick('app', 'target').value, 'zh', 'a stored target not in the list shows the first option');
  assert.equal(pick('app', 'source').children[0].value, 'auto');
  assert.ok(!pick('app', 'target').children.some((o) => o.value === 'auto'));
  assert.deepEqual([pick('quick', 'source').value, pick('quick', 'target').value], ['en', 'ja']);
  pick('app', 'source').value = 'fr';
  pick('app', 'source').fire('change');
  pick('quick', 'target').value = 'ko';
  pick('quick', 'target').fire('change');
  assert.deepEqual(p.c.calls.slice(2), [['langs', { source: 'fr', target: 'zh' }], ['quickLang', { source: 'en', target: 'ko' }]]);

  const local = panel({ local: true });
  local.open('langs');
  local.q('[data-key="localFallback"] .toggle-switch').click();
  assert.deepEqual(local.c.calls, [['set', { localFallback: false }]]);
});

function history() {
  const at = (h, m) => new Date(2026, 11, 17, h, m).getTime();
  return [
    { id: 'h1', ts: at(9, 5), source: 'en', target: 'zh', origin: 'out', src: 'first   text\nwith lines', dst: 'ABC one' },
    { id: 'h2', ts: at(10, 30), source: 'auto', target: 'ja', origin: 'in', src: 'x'.repeat(40), dst: 'two' },
    { id: 'h3', ts: at(11, 45), source: 'ja', target: 'zh', origin: 'in', src: 'third', dst: 'three' },
  ];
}

test('the history tab: rows newest first, search, the detail pane, selection mode and its confirms', async () => {
  const p = panel({ history: history() });
  p.open('history');
  const rows = () => p.qa('.tr-history-row');
  assert.deepEqual(rows().map((r) => r.getAttribute('data-id')), ['h3', 'h2', 'h1']);
  const r2 = rows()[1];
  assert.deepEqual(texts([r2.querySelector('.tr-history-time'), r2.querySelector('.tr-history-dir'), r2.querySelector('.tr-history-summary')]),
    ['10:30', '自动检测 → 日文', 'x'.repeat(30) + '…']);
  assert.equal(rows()[2].querySelector('.tr-history-summary').textContent, 'first text with lines');
  assert.equal(p.q('.tr-history-row.selected').getAttribute('data-id'), 'h3', 'the newest is selected');
  assert.equal(p.q('.tr-history-detail-origin').textContent, '来源：软件内');
  rows()[2].querySelector('.tr-history-summary').click();
  assert.equal(p.q('.tr-history-detail-time').textContent, '2026-12-17 09:05');
  assert.equal(p.q('.tr-history-detail-origin').textContent, '来源：软件外');
  assert.equal(p.q('.tr-history-src').textContent, 'first   text\nwith lines');

  const search = p.q('.tr-history-search');
  search.value = 'abc';
  search.fire('input');
  assert.deepEqual(rows().map((r) => r.getAttribute('data-id')), ['h1'], '"abc" matches "ABC"');
  search.value = 'zzz';
  search.fire('input');
  assert.deepEqual(texts(p.qa('.tr-history-list .tr-history-empty')), ['无匹配记录']);
  assert.equal(p.q('.tr-history-detail').children.length, 0, 'an empty detail pane');
  // each key narrows the last result or widens from the whole history again; a changed entry is searched anew
  const typed = (v) => { search.value = v; search.fire('input'); return rows().map((r) => r.getAttribute('data-id')); };
  assert.deepEqual(typed('t'), ['h3', 'h2', 'h1']);
  assert.deepEqual(typed(' THI '), ['h3']);
  assert.deepEqual(typed('thir'), ['h3']);
  assert.deepEqual(typed('tw'), ['h2']);
  assert.deepEqual(typed('t'), ['h3', 'h2', 'h1']);
  p.c.history[1] = { ...p.c.history[1], dst: 'changed' };
  p.c.changed();
  assert.deepEqual(typed('tw'), []);
  assert.deepEqual(typed('chang'), ['h2']);
  p.c.history[1] = history()[1];
  p.c.changed();
  search.value = '';
  search.fire('input');

  // the detail's buttons
  const btn = (t) => p.qa('.tr-history-actions button').find((b) => b.textContent === t);
  btn('复制译文').click();
  await settle();
  assert.equal(p.dom.copied, 'ABC one');
  let finish;
  p.c.retry = () => new Promise((r) => { finish = r; });
  const retry = btn('重翻');
  retry.click();
  assert.deepEqual([retry.disabled, retry.textContent], [true, '重翻中…']);
  finish({ ok: false, reason: 'timeout' });
  await settle();
  assert.deepEqual([retry.disabled, retry.textContent, p.ui.notices.at(-1)], [false, '重翻', 'msg:timeout']);
  btn('删除').click();
  await settle();
  assert.deepEqual(p.ui.confirms.at(-1), { title: '删除翻译记录', body: '确定删除这条翻译记录吗？', okText: '删除', danger: true });
  assert.deepEqual(p.c.calls.at(-1), ['delete', 'h1']);
  assert.deepEqual(rows().map((r) => r.getAttribute('data-id')), ['h3', 'h2'], 'the list follows the change');
  assert.equal(p.q('.tr-history-row.selected').getAttribute('data-id'), 'h3');

  // selection mode: ticks count only ids still present; one change deletes them
  p.c.history.push({ id: 'h4', ts: 1, src: 's', dst: 'd' });
  p.c.changed();
  const toolbar = () => texts(p.qa('.tr-history-toolbar button'));
  assert.deepEqual(toolbar(), ['选择', '清空历史']);
  p.qa('.tr-history-toolbar button')[0].click();
  assert.deepEqual(toolbar(), ['取消', '删除选中 (0)']);
  assert.equal(p.qa('.tr-history-toolbar button')[1].disabled, true);
  const tick = (id) => {
    const box = p.q(`.tr-history-row[data-id="${id}"] .tr-history-tick`);
    box.checked = true;
    box.fire('click');
  };
  p.q('.tr-history-row[data-id="h2"] .tr-history-summary').click();
  assert.equal(p.q('.tr-history-detail-dir').textContent, '日文 → 中文', 'a row click in selection mode does nothing');
  for (const id of ['h4', 'h3', 'h2']) tick(id);
  assert.deepEqual(toolbar(), ['取消', '删除选中 (3)']);
  assert.ok(p.q('.tr-history-row[data-id="h3"]').classList.contains('ticked'));
  // another window deletes one of the ticked entries
  p.c.history = p.c.history.filter((e) => e.id !== 'h3');
  p.c.changed();
  assert.deepEqual(toolbar(), ['取消', '删除选中 (2)']);
  p.qa('.tr-history-toolbar button')[1].click();
  await settle();
  assert.deepEqual(p.ui.confirms.at(-1), { title: '删除翻译记录', body: '确定删除选中的 2 条翻译记录吗？此操作不可恢复。', okText: '删除', danger: true });
  assert.deepEqual(p.c.calls.at(-1), ['deleteMany', ['h2', 'h4']], 'in history order');
  assert.deepEqual(toolbar(), ['选择', '清空历史'], 'selection mode ends');

  // clearing: the empty history says so instead of asking
  assert.deepEqual(texts(p.qa('.tr-history-list .tr-history-empty')), ['暂无翻译记录']);
  assert.equal(p.qa('.tr-history-toolbar button')[0].disabled, true);
  const asked = p.ui.confirms.length;
  p.qa('.tr-history-toolbar button')[1].click();
  await settle();
  assert.equal(p.ui.confirms.length, asked);
  assert.equal(p.ui.notices.at(-1), '暂无翻译记录');
  p.c.history = history();
  p.c.changed();
  p.qa('.tr-history-toolbar button')[1].click();
  await settle();
  assert.deepEqual(p.ui.confirms.at(-1), { title: '清空翻译历史', body: '确定清空全部翻译历史吗？此操作不可恢复。', okText: '清空', danger: true });
  assert.deepEqual(p.c.calls.at(-1), ['clear']);

  // another tab ends selection mode and forgets the list
  p.c.history = history();
  p.c.changed();
  p.qa('.tr-history-toolbar button')[0].click();
  p.qa('.tr-tab')[2].click();
  assert.deepEqual([p.ui._historySelectionMode, p.ui._historyListEl], [false, null]);
  p.c.changed();
  assert.equal(p.qa('.tr-history-row').length, 0, 'a change while the tab is not shown renders nothing');
});

test('the local status line: installed, no runtime, not installed, a failing command', async () => {
  const statuses = [
    [{ reason: 'ok', tiers: ['base', 'ja-zh'], running: true, port: 40123 }, 'tr-status ok tr-local-status', '已装：中↔英 / 日→中（服务运行中，端口 40123）'],
    [{ reason: 'ok', tiers: ['zh-ja'], running: false }, 'tr-status ok tr-local-status', '已装：中→日'],
    [{ reason: 'no-runtime', tiers: [] }, 'tr-status err tr-local-status', '本地引擎还没装：缺少翻译运行环境，请到 设置 → 组件 下载去组件页下载'],
    [{ reason: 'no-component' }, 'tr-status err tr-local-status', '本地引擎还没装（设置 → 组件）去组件页下载'],
    [new Error('no bridge'), 'tr-status err tr-local-status', '本地引擎还没装（仅桌面版支持）'],
  ];
  for (const [reply, cls, want] of statuses) {
    const T = panel().T;
    const cfg = T.createDefaultConfig();
    cfg.activeIndex = 4;
    cfg.engines[4] = { type: 'local', label: '本地引擎（离线）', provider: '', providers: {} };
    const p = panel({ config: cfg, local: true, invoke: (cmd) => {
      if (cmd !== 'zq_translate_status') return { ok: false };
      if (reply instanceof Error) throw reply;
      return reply;
    } });
    p.open('engine');
    assert.equal(p.q('.tr-local-status').textContent, '读取本地组件状态…');
    await settle();
    assert.deepEqual([p.q('.tr-local-status').className, p.q('.tr-local-status').textContent], [cls, want], JSON.stringify(reply.reason));
    assert.equal(p.qa('.tr-card').length, 4, 'the local card is shown');
  }
});

test('the language-pair panel: painting, the cached state, switching a tier, the idle input', async () => {
  const T = panel().T;
  const cfg = T.createDefaultConfig();
  cfg.activeIndex = 4;
  cfg.engines[4] = { type: 'local', label: '本地引擎（离线）', provider: '', providers: {} };
  let groups = [{ id: 'ja-zh', label: '日→中 档', loaded: true, prewarm: true, idleLimitSec: 7200 },
    { id: 'base', label: '', loaded: false, prewarm: false, idleLimitSec: 7200 }];
  let prewarmReply = null;
  const p = panel({ config: cfg, local: true, invoke: (cmd, args) => {
    if (cmd === 'zq_translate_status') return { reason: 'ok', tiers: ['base', 'ja-zh'], version: '1.2.0' };
    if (cmd === 'zq_translate_groups') return { ok: true, groups };
    if (cmd === 'zq_translate_prewarm') return prewarmReply ? prewarmReply(args) : null;
    return null;
  } });
  p.open('engine');
  await settle();
  const labels = () => texts(p.qa('.tr-prewarm .settings-label'));
  const hints = () => texts(p.qa('.tr-prewarm .settings-hint'));
  assert.deepEqual(labels(), ['语言对常驻', '中英互译', '中日', '日→中 档', '未用自动卸载']);
  assert.deepEqual(hints().slice(1, 4), ['已安装 v1.2.0 · 未加载 · 2 小时未用自动卸载', '未安装这一档（设置 → 组件）', '已安装 v1.2.0 · 已加载 · 2 小时未用自动卸载']);
  const sw = (tier) => p.q(`.tr-prewarm .toggle-switch[data-tier="${tier}"]`);
  assert.deepEqual([sw('base').classList.contains('on'), sw('ja-zh').classList.contains('on'), sw('zh-ja').style.opacity], [false, true, '0.45']);
  assert.equal(p.q('.tr-idle-input').value, '120');
  assert.equal(p.q('.tr-prewarm').getAttribute('data-sig'), 'ja-zh:true:true:7200|base:false:false:7200');

  // a refused change keeps the panel and says so
  sw('base').click();
  await settle();
  assert.deepEqual(p.commands.at(-1)[1], { groups: ['ja-zh', 'base'] });
  assert.equal(p.ui.notices.at(-1), '设置失败：服务没有确认这次设置');
  sw('zh-ja').click();
  await settle();
  assert.equal(p.commands.at(-1)[0], 'zq_translate_prewarm', 'a tier without a group does nothing');
  assert.equal(p.commands.filter((c) => c[0] === 'zq_translate_prewarm').length, 1);

  prewarmReply = (args) => ({ ok: true, groups: groups.map((g) => ({ ...g, prewarm: args.groups.includes(g.id), idleLimitSec: (args.groupIdleMin || 120) * 60 })) });
  const input = p.q('.tr-idle-input');
  for (const [typed, sent] of [['3', 5], ['abc', 60], ['2000', 1440]]) {
    p.q('.tr-idle-input').value = typed;
    p.q('.tr-idle-input').fire('change');
    await settle();
    assert.deepEqual(p.commands.at(-1), ['zq_translate_prewarm', { groups: ['ja-zh'], groupIdleMin: sent }], typed);
    assert.equal(p.ui.notices.at(-1), `超过 ${sent} 分钟未用就卸载该语言对`);
  }
  assert.equal(input.isConnected, false, 'the confirmed reply was painted');
  assert.equal(p.q('.tr-idle-input').value, '1440');

  // opening again paints the cached state at once; the same signature only refreshes the cache
  groups = prewarmReply({ groups: ['ja-zh'], groupIdleMin: 1440 }).groups;
  p.ui.renderSettingsPanel();
  assert.deepEqual(labels().length, 5, 'painted before any answer');
  await settle();
  assert.equal(p.q('.tr-idle-input').value, '1440');
});

// The settings tab "屏幕实时翻译" over a small document: its figures follow a stand-in session as it changes, the
// start/stop button settles one toggle at a time, the records button, and the 500 ms refresh stops when the tab or
// the panel goes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { htmlDom } from './fake-dom.mjs';
import { settle } from './fake-bridge.mjs';
import { CORE_SCRIPTS, UI_SCRIPTS, SCRIPTS, manualTimers } from './app-harness.mjs';

const quiet = { log() {}, info() {}, warn() {}, error() {}, debug() {} };
const PAGE = [...SCRIPTS.slice(0, 2 + CORE_SCRIPTS.length), 'translate.js', ...SCRIPTS.slice(2 + CORE_SCRIPTS.length), ...UI_SCRIPTS, 'kestova-translate.js', 'kestova-realtime-tab.js'];

function standInSession() {
  const s = {
    running: false,
    state: { paused: false, from: 'en', to: 'zh', viewports: [] },
    gets: 0,
    toggles: 0,
    settle: null,
    isRunning: () => s.running,
    getState: () => { s.gets += 1; return { running: s.running, ...s.state }; },
    toggle() {
      s.toggles += 1;
      return new Promise((resolve, reject) => { s.settle = { resolve, reject }; });
    },
  };
  return s;
}

function tab({ session = standInSession(), config, records = async () => null, late } = {}) {
  const dom = htmlDom('<body><div id="settingsPanel" class="modal-overlay" style="display: none"></div><div id="aiToast"></div></body>');
  const timers = manualTimers();
  dom.window.RealtimeSession = session;
  if (late) dom.window.__zqLateScripts = late;
  const page = loadPage(PAGE, { console: quiet, document: dom.document, window: dom.window, ...timers });
  const T = page.get('Translator');
  const c = { cfg: config === undefined ? T.createDefaultConfig() : config, getTranslateConfig: () => (typeof c.cfg === 'function' ? c.cfg() : c.cfg), getSetting: () => undefined };
  const ui = new (page.get('UIManager'))(c);
  const commands = [];
  page.get('FileBackend')._invoke = async (cmd, args) => {
    commands.push(cmd);
    return records(cmd, args);
  };
  ui._translateSettingsTab = 'realtime';
  ui.openSettingsPanel('translate');
  const q = (sel) => dom.document.querySelector(sel);
  const figures = () => [...dom.document.querySelectorAll('.rt-stat')].map((e) => [e.querySelector('.rt-stat-label').textContent,
    e.querySelector('.rt-stat-value').textContent]);
  return { dom, ui, c, session, timers, q, figures, commands, toast: () => dom.byId('aiToast').textContent, toggle: () => q('.rt-tab-toggle') };
}

test('tab: the row and the four figures follow the session as it changes', async () => {
  const t = tab();
  assert.equal(t.q('.translate-tab-body .settings-label').textContent, '屏幕实时翻译');
  assert.equal(t.q('.settings-hint').textContent, '框住一块区域持续翻译并原位覆盖 · 快捷键 Ctrl+Shift+"');
  assert.equal(t.q('.rt-tab-records').title, '屏幕实时翻译的记录（独立保存，不混入手动翻译历史）');
  assert.deepEqual(t.figures(), [['状态', '—'], ['视口数', '—'], ['语言对', '—'], ['引擎', '—']], 'before the first refresh');
  await t.timers.advance(0);
  assert.deepEqual(t.figures(), [['状态', '已停止'], ['视口数', '0 / 6'], ['语言对', '英文 → 中文'], ['引擎', 'AI 通路']]);
  assert.equal(t.toggle().textContent, '开始实时翻译');

  t.session.running = true;
  t.session.state = { paused: true, from: 'auto', to: 'xx', viewports: [{ slot: 0 }] };
  await t.timers.advance(500);
  assert.deepEqual(t.figures(), [['状态', '已暂停'], ['视口数', '1 / 6'], ['语言对', '自动检测 → xx'], ['引擎', 'AI 通路']]);
  assert.equal(t.toggle().textContent, '停止实时翻译');

  t.session.state = { paused: false, from: 'en', to: '', viewports: [{}, {}, {}] };
  t.c.cfg = { activeIndex: 2, engines: [{ label: 'A' }] };
  await t.timers.advance(500);
  assert.deepEqual(t.figures(), [['状态', '运行中'], ['视口数', '3 / 6'], ['语言对', '—'], ['引擎', '未知']]);
  t.c.cfg = () => { throw new Error('unreadable'); };
  await t.timers.advance(500);
  assert.equal(t.figures()[3][1], '—');
});

test('tab: a quick double press toggles once; the button settles with the new state; a rejection is told', async () => {
  const t = tab();
  await t.timers.advance(0);
  t.toggle().click();
  t.toggle().click();
  await settle();
  assert.equal(t.session.toggles, 1);
  assert.deepEqual([t.toggle().disabled, t.toggle().textContent], [true, '处理中…']);
  await t.timers.advance(500);
  assert.equal(t.toggle().textContent, '处理中…', 'the refresh leaves a button in progress alone');
  t.session.running = true;
  t.session.settle.resolve();
  await settle();
  assert.deepEqual([t.toggle().disabled, t.toggle().textContent], [false, '停止实时翻译']);
  assert.equal(t.figures()[0][1], '运行中');

  t.toggle().click();
  await settle();
  t.session.settle.reject(new Error('没有可用的视口'));
  await settle();
  assert.equal(t.toast(), '实时翻译启动失败：没有可用的视口');
  assert.equal(t.toggle().disabled, false);

  const none = tab({ session: null });
  none.toggle().click();
  await settle();
  assert.equal(none.toast(), '实时翻译模块未加载');
  assert.equal(none.toggle().disabled, false);
});

test('tab: a press before the session script has loaded waits for it and then toggles; one that never loads is told', async () => {
  const session = standInSession();
  let loaded;
  const t = tab({ session: null, late: () => new Promise((resolve) => { loaded = resolve; }) });
  t.toggle().click();
  t.toggle().click();
  await settle();
  assert.deepEqual([t.toggle().disabled, t.toast()], [true, '']);
  t.dom.window.RealtimeSession = session;
  loaded();
  await settle();
  assert.equal(session.toggles, 1);
  session.running = true;
  session.settle.resolve();
  await settle();
  assert.deepEqual([t.toggle().disabled, t.toggle().textContent], [false, '停止实时翻译']);

  const never = tab({ session: null, late: async () => undefined });
  never.toggle().click();
  await settle();
  assert.equal(never.toast(), '实时翻译模块未加载');
});

test('tab: the records button opens the records window; a failure is told', async () => {
  const t = tab();
  t.q('.rt-tab-records').click();
  await settle();
  assert.deepEqual(t.commands, ['rt_records_open']);
  const f = tab({ records: async () => { throw new Error('gone'); } });
  f.q('.rt-tab-records').click();
  await settle();
  assert.equal(f.toast(), '打开实时翻译历史失败');
});

test('tab: leaving the tab or closing the panel stops the refresh; coming back starts it again', async () => {
  const t = tab();
  await t.timers.advance(1000);
  const seen = t.session.gets;
  assert.ok(seen >= 3);
  t.q('.tr-tab[data-tab="engine"]').click();
  await t.timers.advance(2000);
  assert.equal(t.session.gets, seen, 'another tab');
  t.q('.tr-tab[data-tab="realtime"]').click();
  await t.timers.advance(500);
  assert.ok(t.session.gets > seen, 'back on the tab');
  t.ui.closeSettingsPanel();
  const closed = t.session.gets;
  await t.timers.advance(2000);
  assert.equal(t.session.gets, closed, 'panel closed');
  assert.equal(t.timers.pending(), 0, 'no timer left');
});

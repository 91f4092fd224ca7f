// The real-time bar's page under node, over its real HTML (tests/fake-dom.mjs), a recording bridge and manual
// timers: what a payload draws, the language lists and the swap, the width fit, auto-hide and parking, the slot
// panel with its rename and clear, and the buttons' actions. The real drawing is checked end to end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { pageDom } from './fake-dom.mjs';
import { manualTimers } from './app-harness.mjs';
import { quietConsole, settle, memoryLocalStorage } from './fake-bridge.mjs';

const BAR_W = 700;
const PANEL_H = 300;

function openBar({ stored = {}, dpr = 1, screenW = 1920, barW = BAR_W } = {}) {
  const dom = pageDom('realtime-bar.html', {
    devicePixelRatio: dpr,
    layout: { rect: (e) => (e.id === 'bar' ? { width: size.barW, height: 44 } : e.id === 'slotPanel' ? { width: 348, height: PANEL_H } : {}) },
  });
  const size = { barW };
  const timers = manualTimers();
  const calls = [];
  const handlers = new Map();
  const localStorage = memoryLocalStorage();
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
  Object.assign(dom.window, {
    screen: { width: screenW, height: 1080 }, screenX: 610, screenY: 6, localStorage,
    __VORELIN__: {
      core: { invoke: (cmd, args) => { calls.push([cmd, JSON.parse(JSON.stringify(args))]); return Promise.resolve(null); } },
      event: { listen: async (name, fn) => { handlers.set(name, fn); return () => {}; } },
    },
  });
  loadPage(['zq-invoke.js', 'realtime-shape.js', 'realtime-bar.js'], {
    window: dom.window, document: dom.document, console: quietConsole(),
    setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout,
  });
  const commands = (name) => calls.filter(([c]) => c === name).map(([, a]) => a);
  return {
    dom, timers, calls, size, localStorage,
    $: dom.byId,
    push: (payload) => handlers.get('rt:bar')({ event: 'rt:bar', payload: { ...BASE, ...payload } }),
    commands,
    actions: () => commands('rt_bar_action').map((a) => a.payload),
    forget: () => { calls.length = 0; },
  };
}

const LANGS = [{ code: 'auto', label: '自动检测' }, { code: 'en', label: '英文' }, { code: 'zh', label: '中文' }, { code: 'ja', label: '日文' }];
const FULL = { phase: 'off', ocrBlocks: 0, done: 0, total: 0, cooling: false, note: '' };
const BASE = {
  running: true, paused: false, status: 'live', statusText: '实时中', langs: LANGS, from: 'en', to: 'zh', localTiers: null,
  canAdd: true, viewportCount: 1, showFrames: true, style: 'overlay', follow: 0, recording: false, full: FULL,
  layouts: Array.from({ length: 8 }, (_, i) => ({ slot: i + 1, name: '视口' + (i + 1), count: i === 0 ? 3 : 0, active: i === 0 })),
  activeSlot: 1,
};

test('bar: start-up refreshes, then the payload drawn: status, full-screen button, switches and counts', async () => {
  const b = openBar();
  await settle();
  assert.equal(b.$('rtStatusText').textContent, '已停止', 'before any payload');
  await b.timers.advance(3000);
  assert.deepEqual(b.actions(), Array(4).fill({ action: 'refresh', from: 'bar' }), 'at once, 400, 1,500 and 3,000 ms');

  const status = [
    [{ status: 'paused', statusText: '已暂停（译文已隐藏）' }, '已暂停（译文已隐藏）', 'dot paused'],
    [{ status: 'live', full: { ...FULL, note: '目标像是独占全屏' } }, '目标像是独占全屏', 'dot'],
    [{ status: 'error', statusText: '', full: FULL }, '翻译异常', 'dot error'],
    [{ status: 'idle', statusText: '' }, '已停止', 'dot idle'],
    [{ status: 'empty', statusText: '还没有视口' }, '还没有视口', 'dot empty'],
  ];
  for (const [p, text, dot] of status) {
    b.push(p);
    assert.deepEqual([b.$('rtStatusText').textContent, b.$('rtDot').className], [text, dot], JSON.stringify(p));
  }
  assert.equal(b.$('rtStatusText').title, '还没有视口');

  const full = b.$('btnFull');
  const phases = [
    [{ phase: 'ocr', ocrBlocks: 7 }, '取消：识别中 7 块', false, '点一下取消这一轮'],
    [{ phase: 'translate', done: 12, total: 30 }, '取消：翻译 12/30', false, '点一下取消这一轮'],
    [{ phase: 'done', cooling: true }, '完成，点浮钮关闭', false, '点这里或右下角浮钮关闭这次全屏译文'],
    [{ phase: 'off', cooling: true }, '全屏翻译', true, '刚跑过，1 秒后可再点'],
    [{ phase: 'off' }, '全屏翻译', false, '抓当前屏一次性翻译（点一下跑一次）'],
  ];
  for (const [f, text, disabled, title] of phases) {
    b.push({ full: { ...FULL, ...f } });
    assert.deepEqual([full.textContent, full.disabled, full.title], [text, disabled, title], JSON.stringify(f));
  }

  b.push({ paused: true, canAdd: false, showFrames: false, style: 'chip', follow: 2, recording: true });
  assert.equal(b.$('btnPause').textContent, '继续');
  assert.deepEqual([b.$('btnAdd').disabled, b.$('btnAdd').title], [true, '最多 6 个视口']);
  assert.deepEqual([b.$('btnFrames').className, b.$('btnFrames').title], ['', '显示所有视口的边框、四角与序号']);
  assert.deepEqual([b.$('btnStyle').textContent, b.$('btnStyle').className], ['胶囊', 'on']);
  assert.deepEqual([b.$('btnFollow').textContent, b.$('btnFollow').disabled], ['跟随 2', false]);
  assert.equal(b.$('btnFollow').title, '已跟随 2 个视口，点一下解除全部跟随');
  assert.equal(b.$('btnRecord').className, 'on');
  b.push({});
  assert.deepEqual([b.$('btnPause').textContent, b.$('btnAdd').disabled, b.$('btnFrames').className, b.$('btnStyle').textContent],
    ['暂停', false, 'on', '原位']);
  assert.deepEqual([b.$('btnFollow').textContent, b.$('btnFollow').disabled, b.$('btnRecord').className], ['跟随 0', true, '']);
});

test('bar: every button sends its action; disabled ones send nothing; retry at most once per 800 ms', async () => {
  const b = openBar();
  await settle();
  b.push({ follow: 1, showFrames: true, style: 'overlay' });
  b.forget();
  for (const id of ['btnFull', 'btnAdd', 'btnSave', 'btnStyle', 'btnRecord', 'btnFrames', 'btnFollow', 'btnRecords', 'btnPause', 'btnClose']) {
    b.$(id).click();
  }
  await settle();
  assert.deepEqual(b.actions().map(({ from, ...rest }) => rest), [
    { action: 'fullscreen' }, { action: 'add-viewport' }, { action: 'layout-save' }, { action: 'style', style: 'chip' }, { action: 'record' },
    { action: 'frames', on: false }, { action: 'follow-release' }, { action: 'records' }, { action: 'toggle-pause' }, { action: 'close' },
  ]);
  assert.ok(b.actions().every((a) => a.from === 'bar'));

  b.push({ follow: 0, canAdd: false, full: { ...FULL, cooling: true } });
  b.forget();
  for (const id of ['btnFollow', 'btnAdd', 'btnFull']) b.$(id).click();
  await settle();
  assert.deepEqual(b.actions(), []);

  const retries = () => b.actions().filter((a) => a.action === 'retry').length;
  b.$('btnRetry').click();
  b.$('btnRetry').click();
  await b.timers.advance(799);
  b.$('btnRetry').click();
  await settle();
  assert.equal(retries(), 1, 'locked for 800 ms');
  await b.timers.advance(1);
  b.$('btnRetry').click();
  await settle();
  assert.equal(retries(), 2);
});

test('bar: language lists, local tiers and the swap', async () => {
  const b = openBar();
  await settle();
  b.push({ from: 'auto', to: 'zh', localTiers: ['zh-ja'] });
  const from = b.$('selFrom');
  const to = b.$('selTo');
  assert.deepEqual(from.children.map((o) => o.textContent), ['自动检测', '英文', '中文', '日文']);
  assert.deepEqual(to.children.map((o) => [o.value, Boolean(o.disabled)]), [['en', true], ['zh', true], ['ja', false]],
    'auto→ja needs zh-ja, which is installed');
  assert.equal(to.children[0].title, '本地引擎没装这一档（设置 → 组件）');
  assert.deepEqual([from.value, to.value], ['auto', 'zh']);

  b.push({ from: 'en', to: 'ko', localTiers: null });
  assert.deepEqual([from.value, to.value], ['en', 'en'], 'a value not in the list falls back to the first option');
  assert.ok(to.children.every((o) => !o.disabled), 'tiers unknown: nothing disabled');

  const swaps = [[['auto', 'zh'], ['zh', 'en']], [['auto', 'en'], ['en', 'zh']], [['en', 'zh'], ['zh', 'en']], [['ja', 'zh'], ['zh', 'ja']]];
  for (const [[f, t], want] of swaps) {
    b.push({ from: f, to: t });
    b.forget();
    b.$('btnSwap').click();
    await settle();
    assert.deepEqual([from.value, to.value], want, `${f}→${t}`);
    assert.deepEqual(b.actions(), [{ action: 'lang', from: 'bar', langFrom: want[0], langTo: want[1] }]);
  }
  b.push({ from: 'zh', to: 'zh' });
  b.forget();
  b.$('btnSwap').click();
  await settle();
  assert.deepEqual(b.actions(), [], 'an equal pair does not swap');

  to.value = 'ja';
  to.fire('change');
  await settle();
  assert.deepEqual(b.actions(), [{ action: 'lang', from: 'bar', langFrom: 'zh', langTo: 'ja' }]);
});

test('bar: the width fits the content, centred at the top; small changes and a parked bar are left alone', async () => {
  const b = openBar({ dpr: 1.5, screenW: 1280 });
  await settle();
  b.push({ running: false, status: 'idle' });
  b.dom.window.fire('resize');
  await b.timers.advance(200);
  assert.deepEqual(b.commands('rt_bar_set_rect'), [], 'a stopped session\'s payload moves nothing');
  b.push({});
  await b.timers.advance(80);
  assert.deepEqual(b.commands('rt_bar_set_rect'), [{ rect: { x: Math.round(290 * 1.5), y: 9, w: 1050, h: 66 } }]);
  b.size.barW = BAR_W + 5;
  b.push({ follow: 3 });
  await b.timers.advance(80);
  assert.equal(b.commands('rt_bar_set_rect').length, 1, 'within 6 px');
  b.size.barW = 1400;
  b.push({});
  await b.timers.advance(80);
  assert.deepEqual(b.commands('rt_bar_set_rect')[1], { rect: { x: 15, y: 9, w: 1890, h: 66 } }, 'at most the screen less 20 px');
  b.size.barW = 800;
  b.dom.window.screenY = -32000;
  b.push({});
  await b.timers.advance(80);
  assert.equal(b.commands('rt_bar_set_rect').length, 2, 'parked');
});

test('bar: auto-hide parks 3 s after the mouse leaves, never while typing or hovering; the switch is stored', async () => {
  const b = openBar();
  await settle();
  const bar = b.$('bar');
  const hides = () => b.actions().filter((a) => a.action === 'bar-hide');
  bar.fire('mouseenter');
  bar.fire('mouseleave');
  await b.timers.advance(5000);
  assert.equal(hides().length, 0, 'off by default');

  b.$('btnAutoHide').click();
  assert.equal(b.localStorage.getItem('zq.realtimeAutoHide'), '1');
  assert.equal(b.$('btnAutoHide').className, 'on');
  bar.fire('mouseenter');
  await b.timers.advance(4000);
  assert.equal(hides().length, 0, 'the mouse over the bar');
  bar.fire('mouseleave');
  await b.timers.advance(2000);
  b.push({});  // a payload does not restart a pending hide
  await b.timers.advance(1000);
  assert.deepEqual(hides(), [{ action: 'bar-hide', from: 'bar', barRect: { x: 610, y: 6, w: BAR_W, h: 44 } }]);

  // parked: the switch turned off brings it back
  b.dom.window.screenY = -32000;
  b.forget();
  b.$('btnAutoHide').click();
  await settle();
  assert.deepEqual(b.actions(), [{ action: 'bar-show', from: 'bar' }]);
  assert.equal(b.localStorage.getItem('zq.realtimeAutoHide'), '0');

  // stored on: armed at load; a name being typed holds it off
  const c = openBar({ stored: { 'zq.realtimeAutoHide': '1' } });
  await settle();
  c.$('btnSlots').click();
  c.$('slotList').children[1].querySelector('.slot-rename').fire('mousedown');
  await c.timers.advance(9000);
  assert.equal(c.actions().filter((a) => a.action === 'bar-hide').length, 0, 'typing a name');
  c.dom.document.activeElement.fire('keydown', { key: 'Escape' });
  await c.timers.advance(3000);
  assert.equal(c.actions().filter((a) => a.action === 'bar-hide').length, 1);
});

test('bar: the slot panel lists, switches, renames in typing mode and clears with a confirmation', async () => {
  const b = openBar();
  await settle();
  // what the bar paints: the bar alone, then with the open panel under it
  const shape = () => b.commands('rt_window_shape').at(-1).rects;
  assert.deepEqual(shape(), [{ x: 0, y: 0, w: BAR_W, h: 44 }]);
  const layouts = BASE.layouts.map((l, i) => (i === 2 ? { ...l, name: '<b>会议</b>', count: 2 } : l));
  b.push({ layouts, activeSlot: 3 });
  b.forget();
  b.$('btnSlots').click();
  await b.timers.advance(0);
  await settle();
  assert.deepEqual(shape(), [{ x: 0, y: 0, w: BAR_W, h: 44 }, { x: 0, y: 0, w: 348, h: PANEL_H }]);
  const rows = () => b.$('slotList').children;
  assert.equal(b.$('slotPanel').hidden, false);
  assert.equal(b.$('slotUsed').textContent, '2/8');
  assert.deepEqual(rows().map((r) => r.querySelector('.slot-name').textContent),
    ['视口1', '视口2', '<b>会议</b>', '视口4', '视口5', '视口6', '视口7', '视口8'], 'names as text');
  assert.deepEqual(rows().map((r) => r.className).slice(0, 3), ['slot-row', 'slot-row empty', 'slot-row active']);
  assert.equal(rows()[1].querySelector('.slot-count').textContent, '空');
  assert.equal(rows()[2].querySelector('.slot-name').title, '<b>会议</b>（2 个视口）—— 点一下切换到这个存档（会先保存当前布局）');
  assert.deepEqual(b.actions(), [{ action: 'refresh', from: 'bar' }]);
  assert.deepEqual(b.commands('rt_bar_set_rect'), [{ rect: { x: 610, y: 6, w: BAR_W, h: 44 + PANEL_H + 10 } }], 'taller for the panel');

  // rename: typing mode on, Enter sends the field's value, typing mode off
  b.forget();
  rows()[1].querySelector('.slot-rename').fire('mousedown');
  const field = rows()[1].querySelector('.slot-edit');
  assert.deepEqual([field.value, field.maxLength, b.dom.document.activeElement === field], ['视口2', 24, true]);
  b.push({ layouts, activeSlot: 3, follow: 1 });  // a payload does not redraw under the field
  assert.equal(rows()[1].querySelector('.slot-edit'), field);
  field.value = '译文区';
  field.fire('keydown', { key: 'Enter' });
  await settle();
  assert.deepEqual(b.commands('rt_bar_edit'), [{ on: true }, { on: false }]);
  assert.deepEqual(b.actions(), [{ action: 'layout-rename', from: 'bar', slot: 2, name: '译文区' }]);

  // a second rename while one is typed sends the first; Escape ends without saving
  b.forget();
  rows()[0].querySelector('.slot-rename').fire('mousedown');
  rows()[0].querySelector('.slot-edit').value = 'A';
  rows()[3].querySelector('.slot-rename').fire('mousedown');
  rows()[3].querySelector('.slot-edit').value = 'B';
  b.dom.document.fire('keydown', { key: 'Escape' });
  await settle();
  assert.deepEqual(b.actions(), [{ action: 'layout-rename', from: 'bar', slot: 1, name: 'A' }]);
  assert.equal(b.$('slotPanel').hidden, false, 'Escape ended the rename only');

  // clear: a confirmation, then "清空"
  b.forget();
  rows()[2].querySelector('.slot-clear').fire('mousedown');
  assert.equal(rows()[2].querySelector('.slot-confirm').textContent, '清空「<b>会议</b>」？');
  b.dom.document.fire('mousedown', { target: b.dom.document.body });
  assert.equal(b.$('slotPanel').hidden, false, 'an outside press keeps the panel during a confirmation');
  rows()[2].querySelector('.slot-clear-yes').click();
  await settle();
  assert.deepEqual(b.actions(), [{ action: 'layout-delete', from: 'bar', slot: 3 }]);

  // a click on a name switches and closes; an outside press closes too
  b.forget();
  rows()[1].querySelector('.slot-name').click();
  await settle();
  assert.deepEqual(b.actions(), [{ action: 'layout-apply', from: 'bar', slot: 2 }]);
  assert.equal(b.$('slotPanel').hidden, true);
  b.$('btnSlots').click();
  b.dom.document.fire('mousedown', { target: b.$('rtStatus') });
  assert.equal(b.$('slotPanel').hidden, true);
});

// The real-time session's window following, layout slots, per-application layouts and the full-screen pass under
// node, over a recording bridge whose window queries the test scripts.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { distDir } from './load.mjs';
import { loadRealtime, settled } from './realtime-fixtures.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));
const OUR_SCRIPTS = ['realtime-follow.js', 'realtime-layouts.js', 'realtime-fullpass.js'];

function memoryStorage(initial = {}) {
  const m = new Map(Object.entries(initial));
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => { m.set(k, String(v)); },
    removeItem: (k) => { m.delete(k); },
    json: (k) => JSON.parse(m.get(k)),
  };
}

function vpRecord(slot, rect, extra = {}) {
  return {
    slot, rect: { ...rect }, from: 'en', to: 'zh', style: 'overlay', follow: null, followHidden: false,
    followChecked: false, userMoving: false, dragging: false, pending: null, askRect: null, askTimer: null,
    fsHinted: null, lastHash: 'h', cooldownUntil: 0, ...extra,
  };
}

// Sessions made by the tests; their note timers and hover watch are stopped at the end so that the run ends at once.
const sessions = [];
after(() => {
  for (const S of sessions) {
    S.fullReset();
    S.stopHover();
  }
});

// The session as far as these scripts need it: state, the bar push, storing the viewports.
function setup({ answer = () => null, storage = {}, translator = null } = {}) {
  const localStorage = memoryStorage(storage);
  const handlers = { answer };
  const rt = loadRealtime({ translator, answer: (cmd, args) => handlers.answer(cmd, args) });
  const { S, window, page } = rt;
  window.localStorage = localStorage;
  Object.assign(S.state, {
    running: true, paused: false, loopToken: 1, viewports: [], style: 'overlay', showFrames: true,
    full: { phase: 'off', ocrBlocks: 0, done: 0, total: 0, note: '' }, layoutSlots: null, activeSlot: 1, rrCursor: 0,
  });
  for (const file of OUR_SCRIPTS) vm.runInContext(readFileSync(path.join(distDir, file), 'utf8'), page.context, { filename: file });
  sessions.push(S);
  const notes = [];
  const setNote = S.setFullNote;
  S.setFullNote = (text, ms) => { notes.push([text, ms]); return setNote(text, ms); };
  window.App.ui = { notify: (t) => notes.push(['notify', t]) };
  return { ...rt, localStorage, handlers, notes, of: (cmd) => rt.calls.filter(([c]) => c === cmd).map(([, a]) => a) };
}

// ------------------------------------------------------------------ layouts

test('layout names are cleaned; stores of both forms are read; bad input gives the defaults', () => {
  const { S, localStorage } = setup();
  for (const [input, want] of [
    ['ab\tcd' + 'x'.repeat(26), 'ab cd' + 'x'.repeat(19)],
    ['  a \u0000\u007f  b ', 'a b'],
    ['\t\n ', ''],
    [null, ''],
  ]) assert.equal(S.cleanLayoutName(input), want, JSON.stringify(input));
  assert.equal(S.cleanLayoutName('ab\tcd' + 'x'.repeat(25)).length, 24);

  const pair = { from: 'en', to: 'zh' };
  const vp = (x) => ({ rect: { x, y: 10, w: 300, h: 200 } });
  const older = { items: Array.from({ length: 10 }, (_, i) => ({ name: `Old ${i + 1}`, viewports: i === 2 ? [vp(1), vp(2)] : [] })) };
  const r = S.parseLayoutStore(JSON.stringify(older), pair);
  assert.deepEqual(plain(r.slots.map((s) => s.name)), ['Old 1', 'Old 2', 'Old 3', 'Old 4', 'Old 5', 'Old 6', 'Old 7', 'Old 8']);
  assert.equal(r.slots[2].viewports.length, 2);
  assert.deepEqual(plain(r.slots[2].viewports[0]), { rect: { x: 1, y: 10, w: 300, h: 200 }, from: 'en', to: 'zh', style: null, follow: null });
  assert.equal(r.active, 1);

  // a viewport's binding to its window goes with it into the slot, is written out and read back; a broken one is
  // dropped
  const bound = { hwnd: '4194311', pid: 77, exe: 'gedit', title: 'Target Doc', dx: 12, dy: -3 };
  S.state.viewports = [S.makeViewport({ rect: { x: 5, y: 6, w: 300, h: 200 }, follow: bound }, 0),
    S.makeViewport({ rect: { x: 400, y: 6, w: 300, h: 200 }, follow: { hwnd: '', dx: 1, dy: 1 } }, 1)];
  S.loadLayoutSlots();
  assert.equal(S.saveLayoutInto(2, true).ok, true);
  const written = JSON.parse(localStorage.getItem('zq.realtimeLayouts'));
  assert.deepEqual(written.slots[1].viewports.map((v) => ('follow' in v ? v.follow : 'none')), [bound, 'none']);
  const back = S.parseLayoutStore(JSON.stringify(written), pair);
  assert.deepEqual(plain(back.slots[1].viewports.map((v) => v.follow)), [bound, null]);
  S.loadLayoutSlots();
  assert.deepEqual(plain(S.slotViewports(2).map((v) => v.follow)), [bound, null], 'a start from the slot binds it again');
  S.state.viewports = [];

  const v2 = { version: 2, active: 4, slots: [{ name: ' ', viewports: [vp(5), { rect: { x: 0, y: 0, w: 0, h: 5 } }, ...Array(7).fill(vp(9))] }] };
  const r2 = S.parseLayoutStore(JSON.stringify(v2), pair);
  assert.equal(r2.active, 4);
  assert.equal(r2.slots[0].name, '视口1');
  assert.equal(r2.slots[0].viewports.length, 6, 'a zero-width rectangle is dropped, at most six kept');
  assert.equal(r2.slots[7].name, '视口8');
  for (const bad of [null, 'not json', '[1]', JSON.stringify({ version: 2, active: 9, slots: 'x' })]) {
    const d = S.parseLayoutStore(bad, pair);
    assert.equal(d.active, 1);
    assert.deepEqual(plain(d.slots.map((s) => s.viewports.length)), [0, 0, 0, 0, 0, 0, 0, 0]);
  }
});

test('slots: save, rename, clear; switching to an empty slot closes the overlays and back restores them', async () => {
  const { S, of, notes, localStorage } = setup();
  S.loadLayoutSlots();
  assert.deepEqual(plain(S.layoutsPayload()[0]), { slot: 1, name: '视口1', count: 0, active: true });
  assert.equal(S.layoutSave().ok, false);
  assert.deepEqual(notes.pop(), ['notify', '当前还没有视口，先点「放置视口」']);

  S.state.viewports.push(vpRecord(0, { x: 10, y: 80, w: 400, h: 200 }), vpRecord(1, { x: 500, y: 80, w: 400, h: 200 }, { style: 'chip' }),
    vpRecord(2, { x: 10.4, y: 400, w: 300, h: 150 }));
  assert.equal(S.layoutSave().ok, true);
  assert.deepEqual(notes.pop(), ['notify', '当前布局已保存到「视口1」']);
  assert.equal(localStorage.json('zq.realtimeLayouts').slots[0].viewports[2].rect.x, 10);

  S.layoutRename(2, '  <b>Reading</b>\tmode  ');
  assert.equal(S.layoutsPayload()[1].name, '<b>Reading</b> mode');
  S.layoutRename(2, '\t');
  assert.deepEqual(notes.pop(), ['notify', '名字不能为空']);
  S.layoutRename(9, 'x');
  assert.equal(S.layoutsPayload()[1].name, '<b>Reading</b> mode');

  assert.deepEqual(plain(await S.switchLayoutSlot(2)), { ok: true, slot: 2, name: '<b>Reading</b> mode' });
  assert.deepEqual(of('rt_overlay_close').map((a) => a.slot), [0, 1, 2]);
  assert.equal(S.state.viewports.length, 0);
  assert.equal(S.state.activeSlot, 2);
  assert.equal(S.state.running, true);
  assert.equal(localStorage.json('zq.realtimeLayouts').active, 2);

  await S.switchLayoutSlot(1);
  assert.deepEqual(plain(S.state.viewports.map((v) => [v.slot, v.rect.x, v.style])), [[0, 10, 'overlay'], [1, 500, 'chip'], [2, 10, 'overlay']]);
  assert.deepEqual(of('rt_overlay_open').map((a) => a.slot), [0, 1, 2]);
  assert.deepEqual(plain(await S.switchLayoutSlot(1)), { ok: true, same: true });
  assert.equal((await S.switchLayoutSlot(0)).reason, '槽位无效');

  S.layoutDelete(1);
  assert.deepEqual(notes.pop(), ['notify', '已清空「视口1」']);
  assert.equal(S.layoutsPayload()[0].count, 0);
  assert.equal(S.state.viewports.length, 3, 'clearing a slot leaves the screen alone');
  S.state.running = false;
  assert.equal((await S.applyLayoutSlot(1)).reason, '实时翻译没在运行');
});

test('start sources: a slot\'s viewports; an application\'s profile, clamped into the monitor under the cursor', () => {
  const rect = { x: 100, y: 100, w: 640, h: 300 };
  const { S, localStorage } = setup({
    storage: { 'zq.realtimeLayouts': JSON.stringify({ version: 2, active: 4, slots: [{}, {}, {}, { name: 'Four', viewports: [{ rect }, { rect: { ...rect, x: 800 } }] }] }) },
  });
  assert.equal(S.state.activeSlot, 4, 'the slots are read when the script loads');
  assert.deepEqual(plain(S.slotViewports(4).map((v) => [v.slot, v.rect.x])), [[0, 100], [1, 800]]);
  assert.equal(S.slotViewports(1), null);

  const scr = { x: 0, y: 0, w: 1920, h: 1080 };
  S.screenNow = () => ({ ...scr });
  assert.equal(S.profileViewports('editor.exe'), null);
  S.mod.profileKey = 'editor.exe';
  S.state.viewports = [vpRecord(0, { x: -50, y: 0, w: 2500, h: 300 }, { follow: { hwnd: '77', pid: 5, exe: 'editor.exe', title: 'T', dx: 3, dy: 4 } })];
  S.storeViewports();
  assert.equal(localStorage.json('zq.realtimeProfiles').active, 'editor.exe');
  assert.equal(localStorage.json('zq.realtimeViewports')[0].follow.hwnd, '77');
  const back = S.profileViewports('Editor.EXE');
  assert.deepEqual(plain(back[0].rect), { x: 0, y: 58, w: 1912, h: 300 }, '8 px narrower than the monitor, below the bar');
  assert.deepEqual(plain(back[0].follow), { hwnd: '77', pid: 5, exe: 'editor.exe', title: 'T', dx: 3, dy: 4 });
});

test('profiles: migrated from the stored viewports; the 21st application evicts the oldest, never the active one', () => {
  const stored = [{ slot: 0, rect: { x: 1, y: 2, w: 300, h: 200 }, from: 'en', to: 'zh', style: 'chip', follow: { hwnd: '', dx: 1, dy: 1 } }];
  const { S, localStorage, logs } = setup({ storage: { 'zq.realtimeViewports': JSON.stringify(stored) } });
  const p = localStorage.json('zq.realtimeProfiles');
  assert.deepEqual(Object.keys(p.items), ['_default']);
  assert.equal(p.items._default.viewports[0].style, 'chip');
  assert.equal(p.items._default.viewports[0].follow, null, 'a binding without a handle is none');
  assert.ok(logs.includes('profile migrate items=1 active=_default'));

  const items = {};
  for (let i = 0; i < 20; i += 1) items[`app${i}.exe`] = { viewports: [], at: 1000 + i };
  items['app0.exe'].at = 1;
  items['noat.exe'] = { viewports: [] };
  delete items['app19.exe'];
  items['new.exe'] = { viewports: [], at: 0 };
  S.evictProfiles(items, 'new.exe', 20);
  assert.equal(Object.keys(items).length, 20);
  assert.ok(!('noat.exe' in items), 'a missing time counts as 0');
  assert.ok('new.exe' in items, 'the one being saved stays');
  const again = { 'a.exe': { at: 5 }, 'b.exe': { at: 1 }, 'c.exe': { at: 9 } };
  S.evictProfiles(again, 'b.exe', 2);
  assert.deepEqual(plain(Object.keys(again)), ['b.exe', 'c.exe']);
});

// ------------------------------------------------------------------ following

function followSetup(states) {
  const env = setup();
  env.handlers.answer = (cmd, args) => {
    if (cmd === 'rt_window_state') {
      const r = states[args.hwnd];
      if (r instanceof Error) throw r;
      return typeof r === 'function' ? r() : r;
    }
    if (cmd === 'rt_window_at') return states.at;
    return null;
  };
  return env;
}

const SCREEN = { x: 0, y: 0, w: 1920, h: 1080 };
const win = (rect, extra = {}) => ({ alive: true, minimized: false, foreground: true, fgSelf: false, fsGuess: false, rect, exe: 'notes.exe', screen: SCREEN, ...extra });

test('follow: the question, its answer, the full-screen hint once per handle and the offset from a drag', async () => {
  const states = { at: { hwnd: '4242', pid: 9, exe: 'notes.exe', title: 'Target Doc', rect: { x: 100, y: 100, w: 800, h: 600 }, minimized: false, self: false } };
  states['4242'] = win({ x: 100, y: 100, w: 800, h: 600 }, { fsGuess: true });
  const { S, of, notes, logs } = followSetup(states);
  const vp = vpRecord(0, { x: 150, y: 160, w: 400, h: 200 });
  S.state.viewports.push(vp);

  await S.lookForFollow(vp, 'place');
  assert.deepEqual(of('rt_window_at').pop(), { x: 350, y: 260 });
  assert.deepEqual(of('rt_overlay_follow_ask').pop(), { slot: 0, ask: { text: '跟随「Target Doc」？' } });
  S.followAskRect(vp, { x: 10, y: 20, w: 100, h: 30 });
  assert.deepEqual(plain(vp.askRect), { x: 160, y: 180, w: 100, h: 30 });
  await S.followAnswer(vp, true);
  assert.deepEqual(plain(vp.follow), { hwnd: '4242', pid: 9, exe: 'notes.exe', title: 'Target Doc', dx: 50, dy: 60 });
  assert.equal(vp.pending, null);
  assert.equal(vp.askRect, null);
  assert.deepEqual(of('rt_overlay_follow_ask').pop(), { slot: 0, ask: null });
  assert.equal(notes.filter(([t]) => t.startsWith('目标像是独占全屏')).length, 1);
  assert.ok(logs.includes('follow bind slot=0 exe=notes.exe dx=50 dy=60'));

  // A bound viewport asks nothing; after unbinding, the same handle gets no second hint.
  await S.lookForFollow(vp, 'drag');
  assert.equal(of('rt_window_at').length, 1);
  S.unbindFollow(vp, 'user');
  await S.lookForFollow(vp, 'drag');
  await S.followAnswer(vp, true);
  assert.equal(notes.filter(([t]) => t.startsWith('目标像是独占全屏')).length, 1);

  // Dragging the bound viewport 100 px to the right moves its offset by 100.
  vp.rect.x += 100;
  await S.followOffset(vp);
  assert.deepEqual([vp.follow.dx, vp.follow.dy], [150, 60]);

  // Over this program's own window, or a minimised one, nothing is asked.
  const free = vpRecord(1, { x: 0, y: 0, w: 100, h: 100 });
  S.state.viewports.push(free);
  for (const at of [{ ...states.at, self: true }, { ...states.at, minimized: true }]) {
    states.at = at;
    await S.lookForFollow(free, 'place');
    assert.equal(free.pending, null);
  }
  assert.ok(logs.includes('follow cand none slot=1 why=place at=50,50 why_none=self=true,min=false'));
});

test('follow tick: moves with the window, clamps to the monitor, hides and shows; a closed or stale binding goes', async () => {
  let rect = { x: 100, y: 100, w: 800, h: 600 };
  let extra = {};
  const states = { 7: () => win(rect, extra) };
  const { S, of, notes, logs } = followSetup(states);
  const vp = vpRecord(0, { x: 150, y: 160, w: 400, h: 200 }, { follow: { hwnd: '7', pid: 1, exe: 'notes.exe', title: 'Doc', dx: 50, dy: 60 }, followChecked: true });
  S.state.viewports.push(vp);

  const steps = [
    [{ x: 160, y: 140 }, { x: 210, y: 200 }],
    [{ x: 161, y: 140 }, { x: 210, y: 200 }],
    [{ x: 1700, y: 950 }, { x: 1520, y: 880 }],
  ];
  for (const [corner, want] of steps) {
    rect = { ...rect, ...corner };
    const moves = of('rt_overlay_set_rect').length;
    vp.lastHash = 'h';
    await S.followTick();
    assert.deepEqual([vp.rect.x, vp.rect.y, vp.rect.w, vp.rect.h], [want.x, want.y, 400, 200], JSON.stringify(corner));
    const moved = of('rt_overlay_set_rect').length > moves;
    assert.equal(vp.lastHash, moved ? '' : 'h', `${JSON.stringify(corner)}: a moved viewport is read again at the next poll`);
  }
  assert.equal(of('rt_overlay_set_rect').length, 2, 'a 1 px move sends nothing');

  for (const [state, hidden] of [[{ minimized: true }, true], [{}, false], [{ foreground: false, fgSelf: true }, false], [{ foreground: false, fgSelf: false }, true]]) {
    extra = state;
    vp.lastHash = 'h';
    await S.followTick();
    assert.equal(vp.followHidden, hidden, JSON.stringify(state));
  }
  assert.deepEqual(of('rt_overlay_visible').map((a) => a.on), [false, true, false]);
  assert.ok(logs.includes('follow show slot=0'));

  extra = { exe: 'other.exe' };
  await S.followTick();
  assert.equal(vp.follow, null, 'an executable change counts as closed');
  assert.equal(vp.followHidden, false);
  assert.ok(notes.some(([t, ms]) => t === '跟随的窗口已关闭，视口留在原位' && ms === 5000));

  const stale = vpRecord(1, { x: 0, y: 0, w: 300, h: 200 }, { follow: { hwnd: '8', pid: 1, exe: 'gone.exe', title: 'Gone', dx: 0, dy: 0 } });
  const failing = vpRecord(2, { x: 0, y: 0, w: 300, h: 200 }, { follow: { hwnd: '9', pid: 1, exe: 'x.exe', title: 'X', dx: 0, dy: 0 } });
  states[8] = { alive: false };
  states[9] = new Error('query failed');
  S.state.viewports.push(stale, failing);
  const before = notes.length;
  await S.followTick();
  assert.equal(stale.follow, null);
  assert.equal(notes.length, before, 'a binding never checked is dropped silently');
  assert.ok(logs.includes('follow drop slot=1 reason=stale title=Gone'));
  assert.ok(failing.follow, 'a failing query skips the viewport');

  S.followRelease();
  assert.equal(failing.follow, null);
  assert.deepEqual(notes.pop(), ['已解除跟随', 4000]);
});

// ------------------------------------------------------------------ full-screen pass

// OCR items: one line each, 60 px apart so that each makes its own block.
const line = (i, text, { score = 0.95, h = 20 } = {}) => ({ text, score, poly: [[40, 40 + i * 60], [640, 40 + i * 60], [640, 40 + i * 60 + h], [40, 40 + i * 60 + h]] });
const lines = (n, text = (i) => `Line number ${i} here`) => Array.from({ length: n }, (_, i) => line(i, text(i)));

function passSetup(items, { batch } = {}) {
  const T = {
    batches: [],
    async translateBatch(list) {
      T.batches.push(list.map((x) => x.text));
      return batch ? batch(list, T.batches.length) : { ok: true, results: list.map((x) => ({ id: x.id, ok: true, translated: '译' + x.text })) };
    },
    isLocalEnabled: () => false,
    listLangs: () => [],
  };
  const env = setup({ translator: T, answer: (cmd) => (cmd === 'rt_screen_rect' ? { x: 0, y: 0, w: 1920, h: 1080 } : cmd === 'rt_capture' ? { w: 1920, h: 1080, png_base64: '' } : null) });
  env.S.state.engine = { type: 'backend' };
  env.S.state.cache = new Map();
  env.S.fullRecognise = async () => ({ items: typeof items === 'function' ? items() : items, imgData: null });
  const progress = () => env.of('rt_full_progress').map((a) => a.payload.full).filter((f) => f.phase === 'translate' || f.phase === 'done').map((f) => `${f.done}/${f.total}`);
  return { ...env, T, progress };
}

test('full pass: 30 blocks in batches of 12, 12 and 6 with progress; every batch repaints; then done and cooling', async () => {
  const { S, T, of, progress, logs } = passSetup(lines(30));
  await S.fullTrigger();
  assert.deepEqual(T.batches.map((b) => b.length), [12, 12, 6]);
  assert.deepEqual(progress(), ['0/30', '12/30', '24/30', '30/30', '30/30']);
  assert.deepEqual(of('rt_full_paint').map((a) => a.units.length), [12, 24, 30]);
  assert.equal(of('rt_full_open').length, 1);
  const f = S.fullPayload();
  assert.equal(f.phase, 'done');
  assert.equal(f.cooling, true);
  assert.ok(logs.some((l) => l.startsWith('full done blocks=30 units=30 ')));
  assert.equal(S.fullTrigger(), null, 'a trigger while cooling does nothing');
  assert.equal(T.batches.length, 3);
  await new Promise((r) => setTimeout(r, 700));
  assert.equal(S.fullPayload().phase, 'off');
});

test('full pass: the viewports paint nothing under the layer; Escape, a click on it, the button again and the records window hide it', async () => {
  for (const [by, hide] of [
    ['esc', (S) => S.dispatch({ action: 'full-hide', by: 'esc' })],
    ['click', (S) => S.dispatch({ action: 'full-hide', by: 'click' })],
    ['button', (S) => S.fullTrigger()],
    ['records', (S) => S.dispatch({ from: 'bar', action: 'records' })],
  ]) {
    const { S, of, logs } = passSetup(lines(2));
    const vp = S.makeViewport({ rect: { x: 0, y: 0, w: 400, h: 200 } }, 0);
    vp.units = [{ x: 1, y: 2, w: 30, h: 20, text: '你好', fg: '#000', bg: '#fff', font_px: 16, align: '' }];
    S.state.viewports.push(vp);
    const painted = () => of('rt_overlay_paint').at(-1).units.map((u) => u.text);
    await S.fullTrigger();
    assert.deepEqual(painted(), [], `${by}: nothing of the viewport under the layer`);
    // the pass is over and cool: the layer stays until one of these
    S.state.full.phase = 'off';
    S.mod.fullCoolUntil = 0;
    const runs = of('rt_full_open').length;
    hide(S);
    assert.equal(of('rt_full_close').length, 1, by);
    assert.equal(of('rt_full_open').length, runs, `${by}: no new pass`);
    assert.deepEqual(painted(), ['你好'], `${by}: the viewport's units back`);
    assert.ok(logs.includes(`full hide by=${by} phase=off`), by);
    assert.equal(S.fullHide('again'), false, `${by}: nothing left to hide`);
    if (by === 'records') assert.equal(of('rt_records_open').length, 1);
  }
});

test('full pass: weak, short and low lines stay out; 4,000 characters pass and 4,001 are refused', async () => {
  const mixed = [line(0, 'Weak scoring line', { score: 0.6 }), line(1, 'abc'), line(2, 'Too low a line', { h: 10 }), line(3, 'A good line')];
  const a = passSetup(mixed);
  await a.S.fullTrigger();
  assert.deepEqual(plain(a.T.batches), [['A good line']]);
  assert.equal(a.S.fullPayload().ocrBlocks, 1);

  const text = (n) => (i) => (i === 0 ? 'W'.repeat(400 + n) : 'w'.repeat(400));
  const ok = passSetup(lines(10, text(0)));
  await ok.S.fullTrigger();
  assert.equal(ok.T.batches.length, 1);
  const over = passSetup(lines(10, text(1)));
  await over.S.fullTrigger();
  assert.equal(over.T.batches.length, 0, 'nothing is sent');
  assert.equal(over.S.fullPayload().note, '内容太多（4001 字），换个区域或分两次');
  assert.equal(over.of('rt_full_open').length, 0);
  assert.ok(over.logs.includes('full over-limit chars=4001'));
});

test('full pass: every batch failing closes the layer; a stop mid-pass paints nothing after; failures are told', async () => {
  const bad = passSetup(lines(14), { batch: () => ({ ok: false, reason: 'http-503' }) });
  await bad.S.fullTrigger();
  assert.equal(bad.S.fullPayload().phase, 'off');
  assert.equal(bad.S.fullPayload().note, '翻译失败，请检查翻译引擎');
  assert.equal(bad.of('rt_full_close').length, 1);
  assert.equal(bad.of('rt_full_paint').length, 0);

  let release;
  const slow = passSetup(lines(14), { batch: (list) => new Promise((r) => { release = () => r({ ok: true, results: list.map((x) => ({ id: x.id, ok: true, translated: 't' })) }); }) });
  const pass = slow.S.fullTrigger();
  await settled(10);
  assert.equal(slow.S.fullPayload().phase, 'translate');
  await slow.S.stop();
  assert.equal(slow.of('rt_full_close').length, 1, 'the stop closes the layer');
  release();
  await pass;
  assert.equal(slow.of('rt_full_paint').length, 0);
  assert.equal(slow.T.batches.length, 1, 'no further batch after the stop');
  assert.equal(slow.S.fullPayload().phase, 'off');

  // A trigger during a pass cancels it and closes the layer.
  const again = passSetup(lines(14), { batch: (list) => new Promise((r) => { release = () => r({ ok: true, results: [] }); }) });
  const p2 = again.S.fullTrigger();
  await settled(10);
  assert.equal(again.S.fullTrigger(), null);
  assert.equal(again.of('rt_full_close').length, 1);
  assert.ok(again.logs.includes('full cancel phase=translate'));
  release();
  await p2;
  assert.equal(again.of('rt_full_paint').length, 0);

  const none = passSetup([]);
  await none.S.fullTrigger();
  assert.equal(none.S.fullPayload().note, '没有识别到文字');
  const noOcr = passSetup(lines(2));
  noOcr.S.fullRecognise = async () => { throw new Error('boom'); };
  await noOcr.S.fullTrigger();
  assert.equal(noOcr.S.fullPayload().note, '识别失败，请重试');
  assert.ok(noOcr.logs.includes('full ocr error=boom'));
});

test('floating button: default corner, stored place clamped; a drop half off-screen comes back and is stored', async () => {
  const { S, of, localStorage } = setup();
  const scr = { x: 0, y: 0, w: 1920, h: 1080 };
  assert.deepEqual(plain(S.fabRect(scr)), { x: 1852, y: 1012, w: 44, h: 44 });
  localStorage.setItem('zq.realtimeFab', JSON.stringify({ x: 3000, y: -5 }));
  assert.deepEqual(plain(S.fabRect(scr)), { x: 1876, y: 0, w: 44, h: 44 });
  S.screenNow = () => ({ ...scr });
  await S.onFabPos({ x: 1900, y: 500 });
  assert.deepEqual(localStorage.json('zq.realtimeFab'), { x: 1876, y: 500 });
  assert.deepEqual(of('rt_fab_open').pop(), { rect: { x: 1876, y: 500, w: 44, h: 44 } });
  await S.onFabPos({ x: 100, y: 200 });
  assert.equal(of('rt_fab_open').length, 1, 'a drop inside needs no move');
  await S.onFabPos({ x: 'a', y: 1 });
  assert.deepEqual(localStorage.json('zq.realtimeFab'), { x: 100, y: 200 });
});

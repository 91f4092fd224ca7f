// The real-time pages in the real program, over another program's window (the tests' text window): the overlay's
// painting, outline and hover controls under real presses, the follow question, the full-screen layer's two styles,
// the floating button's ring, and the records window over a day file the test writes. Commands go from `main` over
// the test control channel, as the real-time session sends them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, existsSync, statSync } from 'node:fs';
import path from 'node:path';
import { startDisplay, startApp, startTextWindow, visibleWindows, windowGeometry, waitFor, pixelAt, artifactPath } from './harness.mjs';

const OVERLAY = { x: 300, y: 350, w: 400, h: 200 };  // on the text window's white page
const FAB = { x: 1600, y: 700, w: 44, h: 44 };
const unit = (x, y, w, h, bg, text, extra = {}) => ({ x, y, w, h, text, fg: '#ffffff', bg, font_px: 18, ...extra });
const SHORT = unit(20, 40, 160, 100, '#ff00ff', '短句');
const LONG = unit(220, 40, 150, 40, '#00aa00', 'This translation is far too long for its small box, even at the smallest size there is, and it goes on', { font_px: 24 });
const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
const near = (hex, want, tol = 24) => rgb(hex).every((v, i) => Math.abs(v - rgb(want)[i]) <= tol);

test('real-time pages', async (t) => {
  const display = await startDisplay({ compositor: true });
  const app = await startApp({ display });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const invoke = async (cmd, args = {}) => {
    const r = await app.invoke('main', cmd, args);
    assert.equal(r.ok, true, `${cmd}: ${r.error}`);
    return r.value;
  };
  const shown = (title) => waitFor(() => visibleWindows(display, title).then((w) => w.length === 1 && Number(w[0])), { what: `${title} shown`, interval: 20 });
  const shot = (name) => display.screenshot(artifactPath(name));
  const screenPixel = async (x, y) => pixelAt(await shot('rt-pages-check.png'), x, y);
  const pixelNear = (x, y, want, what, tol) => waitFor(async () => near(await screenPixel(x, y), want, tol), { what });
  // an element's box in a page, CSS pixels of its window (the scale is 1 here)
  const box = (win, js) => app.eval(win, `const r = (${js}).getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height };`);

  // What `main` hears from the real-time windows, as the session's listeners would.
  await app.waitForReady();
  await app.eval('main', `window.__rt = [];
    for (const n of ['rt:action', 'rt:drag', 'rt:rect', 'rt:fab-click'])
      __VORELIN__.event.listen(n, (e) => __rt.push({ n, p: JSON.stringify(e.payload) }));
    return true;`);
  const heard = () => app.eval('main', 'return __rt');
  const hear = (pred, what) => waitFor(async () => (await heard()).find(pred), { what });
  const forget = () => app.eval('main', '__rt.length = 0; return true');
  const actions = async () => (await heard()).filter((e) => e.n === 'rt:action').map((e) => JSON.parse(e.p));

  await invoke('zq_window_minimize');
  const target = await startTextWindow(display, t);
  await target.send('font DejaVu Sans 20');
  await target.send('text The quick brown fox jumps over the lazy dog');

  await t.test('the overlay paints its units where they belong, and rebuilds only for a change', async () => {
    await invoke('rt_overlay_open', { slot: 2, rect: OVERLAY });
    await shown('rt-overlay');
    await hear((e) => e.n === 'rt:action' && e.p === '{"slot":2,"action":"overlay-ready"}', 'overlay-ready');
    await invoke('rt_overlay_frames', { slot: 2, frames: true });
    await invoke('rt_overlay_paint', { slot: 2, units: [SHORT, LONG] });
    const win = 'realtime-overlay-2';
    await waitFor(() => app.eval(win, "return document.getElementById('stage').children.length === 2"), { what: 'two units drawn' });
    assert.equal(await app.eval(win, "return document.getElementById('rtFrameNum').textContent"), '3');

    // the short one in its box, the long one as a chip whose corner is its box's bottom-right (or a box at 11 px)
    await pixelNear(OVERLAY.x + SHORT.x + 150, OVERLAY.y + SHORT.y + 90, '#ff00ff', 'the short unit on screen');
    const long = await app.eval(win, `const e = document.getElementById('stage').children[1]; const r = e.getBoundingClientRect();
      return { cls: e.className, font: e.style.fontSize, right: r.right, bottom: r.bottom, w: r.width, text: e.textContent };`);
    assert.equal(long.text, LONG.text);
    if (long.cls === 'rt-chip') {  // (this text is long enough for a chip in the test's fonts)
      assert.deepEqual([Math.round(long.right), Math.round(long.bottom)], [LONG.x + LONG.w, LONG.y + LONG.h]);
      assert.ok(long.w <= LONG.w);
      const dark = await screenPixel(OVERLAY.x + LONG.x + LONG.w - 3, OVERLAY.y + LONG.y + LONG.h - 12);  // its right padding
      assert.ok(rgb(dark).every((v) => v < 110), `the chip's dark fill, got ${dark}`);
    } else {
      assert.equal(long.font, '11px');
      await pixelNear(OVERLAY.x + LONG.x + LONG.w - 3, OVERLAY.y + LONG.y + LONG.h - 3, '#00aa00', 'the long unit on screen');
    }
    // the outline and its number badge
    await pixelNear(OVERLAY.x + 6, OVERLAY.y + 9, '#63b8ff', 'the slot badge');
    await shot('rt-overlay-paint.png');

    // The same paint, or one changing only a unit's colour or font size, rebuilds nothing. Events reach the page in
    // order, so once the outline is gone the paints before it have been handled.
    await app.eval(win, `window.__mutations = 0;
      new MutationObserver((l) => { __mutations += l.length; }).observe(document.getElementById('stage'),
        { childList: true, subtree: true, attributes: true, characterData: true });
      return true;`);
    await invoke('rt_overlay_paint', { slot: 2, units: [SHORT, LONG] });
    await invoke('rt_overlay_paint', { slot: 2, units: [{ ...SHORT, bg: '#00ffff' }, { ...LONG, font_px: 30 }] });
    await invoke('rt_overlay_frames', { slot: 2, frames: false });
    await waitFor(() => app.eval(win, "return !document.getElementById('rt-frame').classList.contains('show')"), { what: 'the outline hidden' });
    assert.equal(await app.eval(win, 'return __mutations'), 0);
    // a new translation of the same length is drawn
    await invoke('rt_overlay_paint', { slot: 2, units: [{ ...SHORT, text: '长句' }, LONG] });
    await waitFor(() => app.eval(win, "return document.getElementById('stage').children[0].textContent === '长句'"), { what: 'the new text' });

    // markup in a unit is text
    await invoke('rt_overlay_paint', { slot: 2, units: [{ ...SHORT, text: '<b>x</b>' }] });
    await waitFor(() => app.eval(win, "const s = document.getElementById('stage'); return s.textContent === '<b>x</b>' && !s.querySelector('b')"), { what: 'markup shown as text' });

    // A backdrop stays through a clear (no bg key) and goes with an explicit null. A paint without the key is what
    // a page hears after a clear; `main` broadcasts one to see which backdrop the overlay holds.
    const backdrop = { url: 'data:image/svg+xml,' + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4" fill="#ffcc00"/></svg>'), x: 0, y: 0, w: OVERLAY.w, h: OVERLAY.h };
    const backdropOfFirst = () => app.eval(win, "const e = document.getElementById('stage').children[0]; return e ? e.style.backgroundImage : null");
    const paintWithoutKey = (units) => app.eval('main', `__VORELIN__.event.emit('rt:paint', { units: ${JSON.stringify(units)} }); return true;`);
    await invoke('rt_overlay_paint', { slot: 2, units: [SHORT], bg: backdrop });
    await waitFor(async () => (await backdropOfFirst() || '').includes('data:image/svg+xml'), { what: 'the backdrop drawn' });
    await pixelNear(OVERLAY.x + SHORT.x + 150, OVERLAY.y + SHORT.y + 90, '#8c7000', 'the veiled backdrop on screen');
    await invoke('rt_overlay_clear', { slot: 2 });
    await waitFor(() => app.eval(win, "return document.getElementById('stage').children.length === 0"), { what: 'cleared' });
    await paintWithoutKey([{ ...SHORT, text: 'again' }]);
    await waitFor(async () => (await backdropOfFirst() || '').includes('data:image/svg+xml'), { what: 'the backdrop kept' });
    await invoke('rt_overlay_paint', { slot: 2, units: [] });
    await paintWithoutKey([{ ...SHORT, text: 'bare' }]);
    await waitFor(() => app.eval(win, "const e = document.getElementById('stage').children[0]; return Boolean(e) && e.textContent === 'bare'"), { what: 'the last paint' });
    assert.equal(await backdropOfFirst(), 'none');
  });

  await t.test('while the overlay takes the mouse, its controls answer real presses', async () => {
    const win = 'realtime-overlay-2';
    await invoke('rt_overlay_paint', { slot: 2, units: [SHORT] });
    await invoke('rt_overlay_click_through', { slot: 2, ignore: false });
    await waitFor(() => app.eval(win, `return ['rtHotBorder', 'rtHotDrag', 'rtHotClose'].every((id) => document.getElementById(id).classList.contains('show'))
      && [...document.querySelectorAll('.rt-zone')].every((z) => z.classList.contains('show'))`), { what: 'the hover controls shown' });
    await pixelNear(OVERLAY.x + 1, OVERLAY.y + 100, '#63b8ff', 'the hover border');
    await shot('rt-overlay-hot.png');

    // the drag button moves the window through the native loop
    const overlay = Number((await visibleWindows(display, 'rt-overlay'))[0]);
    const drag = await box(win, "document.getElementById('rtHotDrag')");
    await forget();
    await xdo('mousemove', OVERLAY.x + drag.x + drag.w / 2, OVERLAY.y + drag.y + drag.h / 2);
    await xdo('mousedown', 1);
    await hear((e) => e.n === 'rt:drag', 'rt:drag');
    await xdo('mousemove', OVERLAY.x + drag.x + drag.w / 2 + 60, OVERLAY.y + drag.y + drag.h / 2 + 40);
    await waitFor(async () => (await windowGeometry(display, overlay)).X === OVERLAY.x + 60, { what: 'the overlay following' });
    await xdo('mouseup', 1);
    const end = await hear((e) => e.n === 'rt:rect' && JSON.parse(e.p).active === false, 'the last rt:rect');
    assert.deepEqual(JSON.parse(end.p).rect, { x: OVERLAY.x + 60, y: OVERLAY.y + 40, w: OVERLAY.w, h: OVERLAY.h });
    await invoke('rt_overlay_set_rect', { slot: 2, rect: OVERLAY });
    await waitFor(async () => (await windowGeometry(display, overlay)).X === OVERLAY.x, { what: 'the overlay back' });

    // the close button asks `main` to close the viewport
    const close = await box(win, "document.getElementById('rtHotClose')");
    await forget();
    await xdo('mousemove', OVERLAY.x + close.x + close.w / 2, OVERLAY.y + close.y + close.h / 2);
    await xdo('click', 1);
    await hear((e) => e.n === 'rt:action' && e.p === '{"slot":2,"action":"close"}', 'the close action');

    // the follow question: its rectangle in physical pixels, then an answer
    await forget();
    await invoke('rt_overlay_follow_ask', { slot: 2, ask: { text: '跟随「Target Doc」？' } });
    const reported = await hear((e) => e.n === 'rt:action' && JSON.parse(e.p).action === 'follow-ask-rect', 'follow-ask-rect');
    assert.equal(await app.eval(win, "return document.getElementById('rtFollowAskText').textContent"), '跟随「Target Doc」？');
    const capsule = await box(win, "document.getElementById('rtFollowAsk')");
    assert.deepEqual(JSON.parse(reported.p).rect, { x: Math.round(capsule.x), y: Math.round(capsule.y), w: Math.round(capsule.w), h: Math.round(capsule.h) });
    const yes = await box(win, "document.getElementById('rtFollowYes')");
    await xdo('mousemove', OVERLAY.x + yes.x + yes.w / 2, OVERLAY.y + yes.y + yes.h / 2);
    await xdo('click', 1);
    await hear((e) => e.n === 'rt:action' && JSON.parse(e.p).action === 'follow-yes', 'follow-yes');
    assert.equal(await app.eval(win, "return document.getElementById('rtFollowAsk').classList.contains('show')"), false);

    // a resize press while the question shows declines it first
    await forget();
    await invoke('rt_overlay_follow_ask', { slot: 2, ask: { text: '跟随「Target Doc」？' } });
    await hear((e) => e.n === 'rt:action' && JSON.parse(e.p).action === 'follow-ask-rect', 'the question again');
    await forget();
    await xdo('mousemove', OVERLAY.x + OVERLAY.w - 4, OVERLAY.y + OVERLAY.h - 4);
    await xdo('mousedown', 1);
    await hear((e) => e.n === 'rt:drag', 'the resize started');
    await xdo('mouseup', 1);
    await hear((e) => e.n === 'rt:rect' && JSON.parse(e.p).active === false, 'the resize ended');
    const order = (await heard()).filter((e) => e.n === 'rt:drag' || e.n === 'rt:action').map((e) => (e.n === 'rt:drag' ? 'drag' : JSON.parse(e.p).action));
    assert.deepEqual(order, ['follow-no', 'drag']);
    await invoke('rt_overlay_click_through', { slot: 2, ignore: true });
  });

  await t.test('the full-screen layer draws chips or unshrunk boxes; the button shows the pass', async () => {
    await invoke('rt_overlay_close_all');
    await invoke('rt_fab_open', { rect: FAB });
    await invoke('rt_full_open', { rect: { x: 0, y: 0, w: 1920, h: 1080 } });
    await hear((e) => e.n === 'rt:action' && e.p === '{"action":"full-ready"}', 'full-ready');
    const notice = unit(700, 700, 400, 60, '#0000ff', '居中的提示', { align: 'center' });
    const long = { ...LONG, x: 300, y: 400 };
    const drawn = () => app.eval('rt-full', `return [...document.getElementById('stage').children].map((e) => {
      const r = e.getBoundingClientRect(); return { cls: e.className, font: e.style.fontSize, right: r.right, bottom: r.bottom }; })`);

    await invoke('rt_full_paint', { units: [long, notice, { ...SHORT, text: '' }], style: 'chip' });
    let got = await waitFor(async () => { const d = await drawn(); return d.length === 2 && d; }, { what: 'two chips' });
    assert.deepEqual(got.map((d) => d.cls), ['rt-chip', 'rt-chip'], 'every unit a chip, the centred one too');
    assert.deepEqual(got.map((d) => [Math.round(d.right), Math.round(d.bottom)]), [[long.x + long.w, long.y + long.h], [notice.x + notice.w, notice.y + notice.h]]);

    await invoke('rt_full_paint', { units: [long, notice], style: 'overlay' });
    got = await waitFor(async () => { const d = await drawn(); return d.length === 2 && d[0].cls === 'rt-unit' && d; }, { what: 'two boxes' });
    assert.deepEqual(got.map((d) => [d.cls, d.font]), [['rt-unit', '24px'], ['rt-unit center', '18px']], 'no shrinking');
    await pixelNear(long.x + long.w - 3, long.y + long.h - 3, '#00aa00', 'the long box, clipped, on screen');
    await pixelNear(notice.x + 5, notice.y + notice.h - 5, '#0000ff', 'the notice on screen');

    // the floating button's ring and face, over the layer
    const fab = 'rt-fab';
    const progress = (full) => invoke('rt_full_progress', { payload: { full } });
    const look = () => app.eval(fab, `const f = document.getElementById('fab'), c = document.getElementById('core');
      return { ring: document.getElementById('ring').style.background, face: c.textContent, tip: c.title,
        opacity: getComputedStyle(f).opacity, cls: f.className };`);
    await progress({ phase: 'translate', done: 1, total: 100 });
    await waitFor(async () => (await look()).ring.includes('3.6deg'), { what: 'a 3.6° arc' });
    assert.equal((await look()).tip, '翻译 1/100');
    await pixelNear(FAB.x + 22, FAB.y + 1, '#63b8ff', 'the arc at the top of the ring, right of its middle');
    await progress({ phase: 'translate', done: 1, total: 400 });
    await waitFor(async () => !(await look()).ring.includes('#63b8ff') && !(await look()).ring.includes('99, 184, 255'), { what: 'the idle ring' });
    await progress({ phase: 'done', cooling: true });
    await waitFor(async () => (await look()).face === '✓', { what: 'the tick' });
    const done = await look();
    assert.equal(done.opacity, '0.45');
    assert.equal(done.tip, '刚跑过，稍等 1 秒');
    assert.ok(done.ring.includes('360deg') && (done.ring.includes('#63b8ff') || done.ring.includes('99, 184, 255')), done.ring);
    // the face at 45 % over the desktop's grey, on the screen
    await pixelNear(FAB.x + 8, FAB.y + 22, '#5a5b5e', 'the button at 45 %', 14);
    await shot('rt-full-layer.png');
    await display.exec('convert', [artifactPath('rt-full-layer.png'), '-crop', `${FAB.w + 40}x${FAB.h + 40}+${FAB.x - 20}+${FAB.y - 20}`, '+repage', artifactPath('rt-fab.png')]);

    // a real click on the button reaches `main`; the press is the back end's once the page has handed it on
    await app.eval(fab, "window.__pressed = 0; window.addEventListener('mousedown', () => { __pressed += 1; }); return true;");
    await forget();
    await xdo('mousemove', FAB.x + 22, FAB.y + 22);
    await xdo('mousedown', 1);
    await waitFor(() => app.eval(fab, 'return __pressed === 1'), { what: 'the press in the page' });
    await xdo('mouseup', 1);
    const click = await hear((e) => e.n === 'rt:fab-click', 'rt:fab-click');
    assert.deepEqual(JSON.parse(click.p), { moved: 0 });
    await invoke('rt_full_close');
    await invoke('rt_fab_close');
  });

  await t.test('the records window pages, searches, deletes and clears a day of 1,200 records', async () => {
    // a day file written as the store writes it: 1,200 records of today, every hundredth about a door
    const dir = path.join((await invoke('zq_data_dir')).path, 'realtime-records');
    const now = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    const day = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
    const noon = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 12).getTime();
    const lines = [];
    for (let i = 0; i < 1200; i++) {
      const door = i % 100 === 7;
      lines.push(JSON.stringify({ id: `r_${i}`, ts: noon + i * 1000, from: 'en', to: 'zh', engine: i % 2 ? 'local' : 'cloud',
        text: door ? `The DOOR number ${i} opens` : `line ${i} of the source`, translated: door ? `第 ${i} 扇门开了` : `第 ${i} 行译文` }) + '\n');
    }
    mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `${day}.jsonl`);
    writeFileSync(file, lines.join(''));
    const kb = (statSync(file).size / 1024).toFixed(1);

    await invoke('rt_records_open');
    const records = await shown('实时翻译历史');
    await app.waitForPage('rt-records');
    const g = await windowGeometry(display, records);
    const win = 'rt-records';
    const view = () => app.eval(win, `const more = document.getElementById('rrMore');
      return { days: document.querySelectorAll('.rr-day').length, items: document.querySelectorAll('.rr-item').length,
        more: more.hidden ? null : more.textContent, stats: document.getElementById('rrStats').textContent,
        empty: (document.querySelector('.rr-empty') || {}).textContent || null };`);
    const clickOn = async (js) => {
      const b = await box(win, js);
      await xdo('mousemove', g.X + Math.round(b.x + b.w / 2), g.Y + Math.round(b.y + b.h / 2));
      await xdo('click', 1);
    };
    let v = await waitFor(async () => { const x = await view(); return x.items === 500 && x.stats !== '统计中…' && x; }, { what: 'the first 500' });
    assert.deepEqual(v, { days: 1, items: 500, more: '加载更多（还有 700 条）', stats: `共 1200 条 · 1 天 · 占用 ${kb} KB`, empty: null });
    assert.equal(await app.eval(win, "return document.querySelector('.rr-count').textContent"), '500 条');
    const first = await app.eval(win, `const i = document.querySelector('.rr-item');
      return [...i.querySelectorAll('.rr-meta > span')].map((e) => e.textContent).concat(i.querySelector('.rr-src').textContent, i.querySelector('.rr-dst').textContent);`);
    const last = new Date(noon + 1199 * 1000);
    assert.deepEqual(first, [`${pad(last.getHours())}:${pad(last.getMinutes())}:${pad(last.getSeconds())}`, 'en → zh', '本地', '复制删除',
      'line 1199 of the source', '第 1199 行译文']);
    await shot('rt-records-window.png');

    await clickOn("document.getElementById('rrMore')");
    await waitFor(async () => (await view()).items === 1000, { what: '1,000 shown' });
    await clickOn("document.getElementById('rrMore')");
    v = await waitFor(async () => { const x = await view(); return x.items === 1200 && x; }, { what: 'all 1,200 shown' });
    assert.deepEqual([v.days, v.more], [1, null]);

    // typing quickly: one list request, a quarter of a second after the last key
    await app.eval(win, `window.__keys = []; window.__renders = [];
      document.addEventListener('keydown', () => __keys.push(performance.now()), true);
      new MutationObserver(() => __renders.push(performance.now())).observe(document.getElementById('rrList'), { childList: true });
      return true;`);
    await clickOn("document.getElementById('rrSearch')");
    await xdo('type', '--delay', '60', 'door');
    v = await waitFor(async () => { const x = await view(); return x.items === 12 && x; }, { what: 'the twelve doors' });
    const { keys, renders } = await app.eval(win, 'return { keys: __keys, renders: __renders }');
    assert.equal(keys.length, 4);
    assert.equal(renders.length, 1, 'one list drawn after the typing');
    assert.ok(renders[0] - keys[3] >= 250, `drawn ${renders[0] - keys[3]} ms after the last key`);
    assert.equal(v.more, null);

    // "复制" puts the translation on the clipboard
    await clickOn("document.querySelector('.rr-item [data-act=copy]')");
    await waitFor(() => app.eval(win, "const t = document.getElementById('rrToast'); return t.classList.contains('show') && t.textContent === '已复制译文'"), { what: 'the copy toast' });
    assert.equal(await display.exec('xclip', ['-selection', 'clipboard', '-o']), '第 1107 扇门开了');

    // "删除" arms on the first click and deletes on the second
    const firstId = 'r_1107';
    await clickOn("document.querySelector('.rr-item [data-act=delete]')");
    assert.equal(await app.eval(win, "return document.querySelector('.rr-item [data-act=delete]').textContent"), '确认删除');
    assert.equal((await view()).items, 12);
    assert.ok(readFileSync(file, 'utf8').includes(`"id":"${firstId}"`));
    await clickOn("document.querySelector('.rr-item [data-act=delete]')");
    await waitFor(async () => (await view()).items === 11, { what: 'eleven left' });
    await waitFor(() => !readFileSync(file, 'utf8').includes(`"id":"${firstId}"`), { what: 'the record gone from the day file' });
    assert.equal(readFileSync(file, 'utf8').split('\n').filter(Boolean).length, 1199);

    // "清空当天" clears the day
    await clickOn("document.querySelector('.rr-clear')");
    assert.equal(await app.eval(win, "return document.querySelector('.rr-clear').textContent"), '确认清空当天');
    await clickOn("document.querySelector('.rr-clear')");
    v = await waitFor(async () => { const x = await view(); return x.items === 0 && x.stats.startsWith('共 0') && x; }, { what: 'the day cleared' });
    assert.deepEqual(v, { days: 0, items: 0, more: null, stats: '共 0 条 · 0 天 · 占用 0 B', empty: '没有匹配「door」的记录' });
    assert.equal(existsSync(file), false);

    // Escape closes it
    await xdo('key', 'Escape');
    await waitFor(async () => (await visibleWindows(display, '实时翻译历史')).length === 0, { what: 'the records window closed' });
  });
});

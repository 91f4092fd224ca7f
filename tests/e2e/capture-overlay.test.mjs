// Region selection in the real program with real keys and drags: the capture hotkeys freeze the monitor under the
// pointer (the tests' pattern window at a known place), the overlay covers that monitor with the frozen picture,
// a drag saves a screenshot whose pixels are the pattern's as it was at the press, and the toast shows it at the
// monitor's right edge. Also the ways out that write nothing, the OCR and translate purposes reaching `main`, the
// failed save's toast, the settings row, two monitors from one screen, and a run at GDK_SCALE=2.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  startDisplay, startApp, makeHome, helperProcess, visibleWindows, waitFor, sleep, artifactPath, pixelAt,
} from './harness.mjs';

const OVERLAY = 'ocr-overlay';
const TOAST = 'shot-toast';
const QUICK_CAPTURE = '快捷记录';
const HINT_SHOT = '拖动框选截图区域 · Esc / 右键取消';
const HINT_OCR = '拖动框选要识别的区域 · Esc / 右键取消';
const PATTERN = { x: 100, y: 120, w: 700, h: 500 };

// The pattern helper's pixel at (i, j) inside its window, as [r, g, b].
function patternPixel(i, j, flipped = false) {
  const r = (3 * i) & 255;
  return [flipped ? 255 - r : r, (5 * j) & 255, (7 * (i + j) + 128) & 255];
}

// A PNG file's size and RGBA pixels, read with ImageMagick.
function readPng(file) {
  const [w, h] = execFileSync('identify', ['-format', '%w %h', file]).toString().split(' ').map(Number);
  const rgba = execFileSync('convert', [file, '-depth', '8', 'rgba:-'], { maxBuffer: 256 << 20 });
  return { w, h, rgba };
}

// Asserts that the w x h picture equals the screen rectangle at (x, y), which lies inside the pattern.
function assertPattern({ w, h, rgba }, rect, what, flipped = false) {
  assert.deepEqual([w, h], [rect.w, rect.h], `${what}: size`);
  for (let j = 0; j < h; j++) {
    for (let i = 0; i < w; i++) {
      const want = patternPixel(rect.x - PATTERN.x + i, rect.y - PATTERN.y + j, flipped);
      const o = (j * w + i) * 4;
      if (rgba[o] !== want[0] || rgba[o + 1] !== want[1] || rgba[o + 2] !== want[2] || rgba[o + 3] !== 255) {
        assert.fail(`${what}: pixel (${i}, ${j}) is [${[...rgba.subarray(o, o + 4)]}], expected [${want},255]`);
      }
    }
  }
}

function shotsIn(home) {
  const dir = path.join(home.HOME, 'Pictures', 'Vorelin_images', 'shots');
  try {
    return readdirSync(dir).filter((n) => !n.startsWith('.tmp-')).sort().map((n) => path.join(dir, n));
  } catch {
    return [];
  }
}

// Takes screenshots until the toast's card has slid in (its background at the card's lower left corner, beside
// the thumbnail and the text), keeping the last one.
async function screenShowsCard(display, name) {
  const file = artifactPath(name);
  await waitFor(async () => {
    await display.screenshot(file);
    return (await pixelAt(file, 1596 + 20, 427 + 195)) === '#202124';
  }, { what: `${name}: the card on the screen`, interval: 100, timeout: 30000 });
}

async function launch(t, { env = {}, monitors = null } = {}) {
  const display = await startDisplay({ compositor: true });
  t.after(() => display.stop());
  if (monitors) {
    for (const [name, geometry, output] of monitors) await display.exec('xrandr', ['--setmonitor', name, geometry, output]);
  }
  const home = makeHome();
  const app = await startApp({ display, home, env });
  t.after(() => app.stop());
  await app.waitForReady();
  const pattern = await helperProcess(display, 'e2e_pattern_window', [PATTERN.x, PATTERN.y, PATTERN.w, PATTERN.h]);
  assert.match(await pattern.next(), /^ready /);
  t.after(() => pattern.stop());
  const xdo = (...args) => display.exec('xdotool', args.map(String));
  const overlayId = async () => (await visibleWindows(display, OVERLAY))[0] || null;
  const toastId = async () => (await visibleWindows(display, TOAST))[0] || null;
  // main counts what it hears, as the OCR flows would
  await app.eval('main', `window.__heard = { arming: 0, ready: [] };
    window.__VORELIN__.event.listen('ocr:arming', () => { window.__heard.arming++; });
    window.__VORELIN__.event.listen('ocr:regionReady', (e) => { window.__heard.ready.push(e.payload); });
    return true;`);
  const heard = () => app.eval('main', 'return { arming: window.__heard.arming, ready: window.__heard.ready.length }');
  const open = async (keys, at = [PATTERN.x + 350, PATTERN.y + 250]) => {
    await xdo('mousemove', ...at);
    await xdo('key', keys);
    const id = await waitFor(overlayId, { what: 'the overlay shown' });
    await waitFor(() => app.eval(OVERLAY, "return document.hasFocus() && document.getElementById('freeze').naturalWidth > 0"),
      { what: 'the overlay focused with its frame' });
    return id;
  };
  const closed = () => waitFor(async () => !(await overlayId()), { what: 'the overlay hidden' });
  const drag = async ([x0, y0], [x1, y1]) => {
    await xdo('mousemove', x0, y0);
    await xdo('mousedown', 1);
    await xdo('mousemove', (x0 + x1) >> 1, (y0 + y1) >> 1);
    await xdo('mousemove', x1, y1);
    // the page has seen the last move: the hole spans the drag (in CSS pixels, whatever the scale)
    try {
      await waitFor(() => app.eval(OVERLAY, `const h = document.getElementById('hole').getBoundingClientRect(), k = devicePixelRatio;
        return Math.abs(h.width * k - ${Math.abs(x1 - x0)}) <= 2 && Math.abs(h.height * k - ${Math.abs(y1 - y0)}) <= 2`),
      { what: 'the hole following the drag' });
    } finally {
      // a button left down would hand every later test's input to whatever window took the press
      await xdo('mouseup', 1);
    }
  };
  return { display, home, app, pattern, xdo, overlayId, toastId, heard, open, closed, drag };
}

test('capture overlay, screenshots and toast on one monitor', async (t) => {
  const s = await launch(t);
  const { display, home, app, xdo } = s;

  await t.test('the frozen-frame scheme answers 404 before the first opening', async () => {
    const status = await app.eval('main', "return (await fetch('zqfreeze://localhost/frame?t=0')).status");
    assert.equal(status, 404);
  });

  let overlayId;
  await t.test('Alt+, covers the monitor with the picture of the press; a flip afterwards changes nothing', async () => {
    const started = Date.now();
    await xdo('mousemove', 1000, 900);
    await xdo('key', 'alt+comma');
    // the frame is taken on the press, before main hears of the arming: flip right after that
    await waitFor(async () => (await s.heard()).arming === 1, { what: 'ocr:arming' });
    assert.equal(await s.pattern.send('flip'), 'flipped');
    overlayId = await waitFor(s.overlayId, { what: 'the overlay shown' });
    t.diagnostic(`hotkey to overlay shown: ${Date.now() - started} ms`);
    const info = await display.exec('xwininfo', ['-id', overlayId]);
    const field = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)[1]);
    assert.deepEqual(['Absolute upper-left X', 'Absolute upper-left Y', 'Width', 'Height'].map(field), [0, 0, 1920, 1080]);
    await waitFor(() => app.eval(OVERLAY, `return document.getElementById('hint').textContent === ${JSON.stringify(HINT_SHOT)}`),
      { what: 'the screenshot hint' });
    assert.equal(await app.eval(OVERLAY, 'return document.title'), 'OCR 框选');
    // the screen shows the dimmed pre-flip pattern (red rises along x; flipped it would fall)
    const file = artifactPath('capture-overlay.png');
    await waitFor(async () => {
      await display.screenshot(file);
      const [a, b] = await Promise.all([pixelAt(file, PATTERN.x + 10, PATTERN.y + 10), pixelAt(file, PATTERN.x + 60, PATTERN.y + 10)]);
      return parseInt(a.slice(1, 3), 16) < parseInt(b.slice(1, 3), 16);
    }, { what: 'the frozen pattern on the screen', timeout: 30000 });
    const dim = (v) => Math.round(v * 0.75);
    const seen = await pixelAt(file, PATTERN.x + 60, PATTERN.y + 40);
    const want = patternPixel(60, 40).map(dim);
    const got = [1, 3, 5].map((k) => parseInt(seen.slice(k, k + 2), 16));
    got.forEach((v, k) => assert.ok(Math.abs(v - want[k]) <= 2, `dimmed pixel ${seen}, expected about ${want}`));
    assert.equal((await s.heard()).arming, 1);
  });

  let shot;
  await t.test('a drag writes the pre-flip pattern of that region as a new screenshot, and the toast shows it', async () => {
    const region = { x: PATTERN.x + 40, y: PATTERN.y + 30, w: 300, h: 200 };
    const released = Date.now();
    await s.drag([region.x, region.y], [region.x + region.w, region.y + region.h]);
    // the pointer goes to rest where the card comes: it holds the toast however long what follows takes
    await xdo('mousemove', 1596 + 150, 427 + 100);
    await waitFor(() => shotsIn(home).length === 1, { what: 'the screenshot file' });
    t.diagnostic(`release to file: ${Date.now() - released} ms`);
    [shot] = shotsIn(home);
    assert.match(path.basename(shot), /^shot_\d{8}_\d{6}_\d{3}\.png$/);
    assertPattern(readPng(shot), region, 'screenshot');
    await s.closed();
    const toast = await waitFor(s.toastId, { what: 'the toast shown' });
    const info = await display.exec('xwininfo', ['-id', toast]);
    const field = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)[1]);
    assert.deepEqual(['Absolute upper-left X', 'Absolute upper-left Y', 'Width', 'Height'].map(field), [1920 - 316 - 8, (1080 - 226) >> 1, 316, 226]);
    await waitFor(() => app.eval(TOAST, "return document.getElementById('thumb').naturalWidth === 300"), { what: 'the thumbnail' });
    assert.equal(await app.eval(TOAST, "return document.getElementById('sub').textContent"), '点击记录进画布');
    await screenShowsCard(display, 'shot-toast.png');
  });

  await t.test('the toast waits under the pointer, also one resting where it came, and leaves with the time it had left', async () => {
    const state = () => app.eval(TOAST, 'return window.shotToast.state');
    await waitFor(async () => { const st = await state(); return st.paused && !st.dismissed; }, { what: 'the countdown paused under the resting pointer' });
    await xdo('mousemove', 1000, 900);
    await waitFor(async () => !(await state()).paused, { what: 'the countdown resumed' });
    await xdo('mousemove', 1596 + 150, 427 + 80);
    await waitFor(async () => (await state()).paused, { what: 'the countdown paused by the pointer coming back' });
    const { total, remaining } = await state();
    assert.equal(total, 8000);
    assert.ok(remaining > 0 && remaining < 8000, `left: ${remaining} ms`);
    await sleep(2500);
    assert.equal((await state()).remaining, remaining, 'no time runs under the pointer');
    const left = Date.now();
    await xdo('mousemove', 1000, 900);
    await waitFor(async () => !(await s.toastId()), { what: 'the toast hidden', timeout: 30000 });
    assert.ok(Date.now() - left >= remaining, `hidden ${Date.now() - left} ms after the pointer left, ${remaining} ms were left`);
    assert.deepEqual(shotsIn(home), [shot]);
  });

  await t.test('Escape, the right button, activating another window and a 3 x 50 drag write nothing', async () => {
    const before = await s.heard();
    for (const [what, end] of [
      ['Escape', () => xdo('key', 'Escape')],
      ['Escape again', () => xdo('key', 'Escape')],
      ['the right button', () => xdo('click', 3)],
      ['another window activated', async () => {
        const [main] = await visibleWindows(display, 'Vorelin');
        await xdo('windowactivate', '--sync', main);
      }],
    ]) {
      await s.open('alt+comma');
      await end();
      await s.closed().catch((e) => { throw new Error(`${what}: ${e.message}`); });
    }
    // main came to the front: the pattern goes back above it
    assert.equal(await s.pattern.send('raise'), 'ok');
    await s.open('alt+comma');
    // another program's hotkey grabs the keyboard for the press: the focus never left, so the overlay stays
    const other = await helperProcess(display, 'e2e_key_grab');
    try {
      assert.equal(await other.next(), 'ready');
      assert.equal(await other.send('grab ctrl+shift F9'), 'ok');
      await xdo('key', 'ctrl+shift+F9');
      assert.equal(await other.next(), 'pressed F9');
    } finally {
      other.stop();
    }
    await s.drag([300, 300], [303, 350]);
    await sleep(300);
    assert.ok(await s.overlayId(), 'a 3 x 50 drag keeps the overlay open');
    assert.equal(await app.eval(OVERLAY, 'return document.hasFocus()'), true);
    assert.equal(await app.eval(OVERLAY, "return document.getElementById('hole').style.display"), 'none');
    // a second press while it is open hides it: no new capture, no second arming
    const token = await app.eval(OVERLAY, 'return window.captureOverlay.state.token');
    await xdo('key', 'alt+comma');
    await s.closed();
    assert.equal(await app.eval(OVERLAY, 'return window.captureOverlay.state.token'), token);
    assert.deepEqual(await s.heard(), { arming: before.arming + 5, ready: 0 });
    assert.deepEqual(shotsIn(home), [shot]);
    assert.equal(await s.toastId(), null);
  });

  await t.test('"×" only hides the toast; a click on the card opens quick capture in image mode with the file', async () => {
    // a click lands where it was aimed only once the card has slid all the way in
    const cardInPlace = () => app.eval(TOAST, `const r = document.getElementById('card').getBoundingClientRect();
      return window.shotToast.state.ok && !window.shotToast.state.dismissed && r.left === 8 && r.top === 8`);
    const region = { x: PATTERN.x + 400, y: PATTERN.y + 300, w: 120, h: 80 };
    await s.open('alt+comma');
    await s.drag([region.x, region.y], [region.x + region.w, region.y + region.h]);
    await waitFor(() => shotsIn(home).length === 2, { what: 'the second screenshot' });
    await waitFor(s.toastId, { what: 'the toast' });
    await waitFor(cardInPlace, { what: 'the toast rendered, its card in place' });
    await xdo('mousemove', 1596 + 8 + 300 - 14, 427 + 8 + 14);
    await xdo('click', 1);
    await waitFor(async () => !(await s.toastId()), { what: 'the toast hidden by ×' });
    assert.equal(await visibleWindows(display, QUICK_CAPTURE).then((w) => w.length), 0);
    assert.equal(shotsIn(home).length, 2);

    await s.open('alt+comma');
    await s.drag([region.x, region.y], [region.x + region.w, region.y + region.h]);
    await waitFor(() => shotsIn(home).length === 3, { what: 'the third screenshot' });
    await waitFor(s.toastId, { what: 'the toast' });
    await waitFor(cardInPlace, { what: 'the toast rendered, its card in place' });
    const recorded = await app.eval(TOAST, 'return window.shotToast.state.path');
    await xdo('mousemove', 1596 + 150, 427 + 80);
    await xdo('click', 1);
    await waitFor(async () => (await visibleWindows(display, QUICK_CAPTURE)).length === 1, { what: 'quick capture shown' });
    await waitFor(async () => !(await s.toastId()), { what: 'the toast hidden' });
    assert.equal(await app.invoke('main', 'zq_get_quick_capture_image', {}).then((r) => r.value), recorded);
    assert.equal(recorded, shotsIn(home)[2]);
    const [quick] = await visibleWindows(display, QUICK_CAPTURE);
    await app.invoke('main', 'zq_quick_capture_hide', {});
    // the window manager hands the focus on from the hidden window; on a busy machine that comes late, and would
    // take it from the next test's overlay, which closes when it loses the focus
    let last = null;
    await waitFor(async () => {
      const active = (await xdo('getactivewindow').catch(() => '')).trim();
      const settled = active !== String(quick) && active === last;
      last = active;
      return settled;
    }, { what: 'the focus handed on from quick capture', interval: 300 });
  });

  await t.test('an OCR result that comes while the overlay is open waits for it to close, then takes the focus', async () => {
    const OCR = 'OCR 字符提取';
    const ocrShown = async () => (await visibleWindows(display, OCR)).length === 1;
    const ocrText = () => app.eval('ocr-result-window', "return document.getElementById('orcText').value");
    const result = (text) => app.invoke('main', 'zq_set_ocr_payload', { source: 'screenshot', nodeName: '', text });
    // the window built and ready, then closed, as after an earlier run
    await app.invoke('main', 'zq_open_ocr_result_window', {});
    await result('earlier');
    await waitFor(async () => (await ocrShown()) && (await ocrText()) === 'earlier', { what: 'the result window', timeout: 30000 });
    await app.invoke('main', 'zq_close_ocr_result_window', {});
    await waitFor(async () => !(await ocrShown()), { what: 'the result window closed' });

    await s.open('alt+period');
    await result('later');
    await waitFor(async () => (await ocrText()) === 'later', { what: 'the result in the page' });
    assert.equal(await ocrShown(), false, 'held while the overlay is open');
    assert.ok(await s.overlayId());
    assert.equal(await app.eval(OVERLAY, 'return document.hasFocus()'), true);
    await xdo('key', 'Escape');
    await s.closed();
    await waitFor(ocrShown, { what: 'the result shown once the overlay closed' });
    await waitFor(() => app.eval('ocr-result-window', 'return document.hasFocus()'), { what: 'the result window focused' });
    await app.invoke('main', 'zq_close_ocr_result_window', {});
    await waitFor(async () => !(await ocrShown()), { what: 'the result window closed again' });
  });

  await t.test('purposes "ocr" and "translate" reach main as ocr:regionReady with the page\'s PNG unchanged', async () => {
    const region = { x: PATTERN.x + 200, y: PATTERN.y + 100, w: 64, h: 48 };
    for (const [keys, purpose] of [['alt+period', 'ocr'], ['ctrl+apostrophe', 'translate']]) {
      const before = await s.heard();
      await s.open(keys);
      assert.equal(await app.eval(OVERLAY, "return document.getElementById('hint').textContent"), HINT_OCR);
      await app.eval(OVERLAY, `window.__relayed = [];
        if (!window.__relayWatched) {
          window.__relayWatched = true;
          const inner = zqInvoke;
          zqInvoke = (cmd, args) => { if (cmd === 'zq_relay_ocr_region') window.__relayed.push(args.base64); return inner(cmd, args); };
        }
        return true;`);
      await s.drag([region.x, region.y], [region.x + region.w, region.y + region.h]);
      await waitFor(async () => (await s.heard()).ready === before.ready + 1, { what: `regionReady for ${purpose}` });
      const payload = await app.eval('main', 'return window.__heard.ready.at(-1)');
      assert.deepEqual(Object.keys(payload), ['base64', 'purpose']);
      assert.equal(payload.purpose, purpose);
      assert.deepEqual(await app.eval(OVERLAY, 'return window.__relayed'), [payload.base64]);
      const file = path.join(home.root, `${purpose}.png`);
      writeFileSync(file, Buffer.from(payload.base64, 'base64'));
      assertPattern(readPng(file), region, purpose, true);
      assert.equal((await s.heard()).arming, before.arming + 1);
      await s.closed();
    }
    assert.equal(shotsIn(home).length, 3, 'no screenshot for these purposes');
  });

  await t.test('two fetches in one opening are the same frame, which is the screen as rt_capture reads it', async () => {
    await s.open('alt+period', [1000, 900]);
    const same = await app.eval(OVERLAY, `
      const url = document.getElementById('freeze').src;
      const [a, b] = await Promise.all([fetch(url), fetch(url)].map((p) => p.then((r) => r.arrayBuffer())));
      const digest = async (buf) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', buf))).join(',');
      const frame = new Uint8Array(a);
      const cap = await zqInvoke('rt_capture', { rect: { x: ${PATTERN.x}, y: ${PATTERN.y}, w: ${PATTERN.w}, h: ${PATTERN.h} } });
      const img = new Image();
      img.src = 'data:image/png;base64,' + cap.png_base64;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width; c.height = img.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const px = ctx.getImageData(0, 0, c.width, c.height).data;
      let differ = 0;
      for (let j = 0; j < c.height; j++) for (let i = 0; i < c.width; i++) {
        const o = 54 + ((${PATTERN.y} + j) * 1920 + ${PATTERN.x} + i) * 4, p = (j * c.width + i) * 4;
        if (frame[o] !== px[p + 2] || frame[o + 1] !== px[p + 1] || frame[o + 2] !== px[p]) differ++;
      }
      return { bytes: [a.byteLength, b.byteLength], same: (await digest(a)) === (await digest(b)), differ };`);
    assert.deepEqual(same, { bytes: [1920 * 1080 * 4 + 54, 1920 * 1080 * 4 + 54], same: true, differ: 0 });
    await xdo('key', 'Escape');
    await s.closed();
  });

  await t.test('zq_capture_screen_under_cursor answers the monitor; zq_capture_region clipped away is refused', async () => {
    await xdo('mousemove', 1000, 900);
    const r = await app.invoke('main', 'zq_capture_screen_under_cursor', {});
    assert.equal(r.ok, true, r.error);
    const file = path.join(home.root, 'monitor.png');
    writeFileSync(file, Buffer.from(r.value, 'base64'));
    const png = readPng(file);
    assert.deepEqual([png.w, png.h], [1920, 1080]);
    const o = ((PATTERN.y + 10) * 1920 + PATTERN.x + 20) * 4;
    assert.deepEqual([...png.rgba.subarray(o, o + 3)], patternPixel(20, 10, true), 'the flipped pattern as it is now');
    const refused = await app.invoke('main', 'zq_capture_region', { x: 5000, y: 10, w: 100, h: 100 });
    assert.deepEqual(refused, { ok: false, error: '框选区域过小' });
  });

  await t.test('a plain file named "shots" gives the error toast for 4 s, whose card ignores clicks', async () => {
    const images = path.join(home.HOME, 'Pictures', 'Vorelin_images');
    renameSync(path.join(images, 'shots'), path.join(images, 'shots-before'));
    const entries = [...readdirSync(images), 'shots'].sort();
    writeFileSync(path.join(images, 'shots'), 'a file of the user');
    await s.open('alt+comma');
    // the drag ends where the card will be: the toast comes up under a pointer already resting on it, and stays
    // until the pointer leaves, so everything below is judged however slow the machine is
    await s.drag([1596 + 100, 427 + 50], [1596 + 150, 427 + 100]);
    await waitFor(s.toastId, { what: 'the error toast' });
    await waitFor(() => app.eval(TOAST, "return document.getElementById('title').textContent === '截图失败'"), { what: '截图失败' });
    const reason = await app.eval(TOAST, "return document.getElementById('sub').textContent");
    assert.match(reason, /shots/);
    await waitFor(() => app.eval(TOAST, 'return window.shotToast.state.paused && !window.shotToast.state.dismissed'),
      { what: 'the countdown paused under the resting pointer' });
    await xdo('click', 1);
    await sleep(500);
    assert.equal(await app.eval(TOAST, 'return window.shotToast.state.dismissed'), false, 'a click on the error card does nothing');
    assert.ok(await s.toastId());
    assert.equal(await visibleWindows(display, QUICK_CAPTURE).then((w) => w.length), 0);
    await screenShowsCard(display, 'shot-toast-error.png');
    // a 4-s countdown, held with what was left of it when the pointer was seen; that runs once the pointer leaves
    const { total, remaining } = await app.eval(TOAST, 'return window.shotToast.state');
    assert.equal(total, 4000);
    assert.ok(remaining > 0 && remaining <= 4000, `left: ${remaining} ms`);
    const left = Date.now();
    await xdo('mousemove', 1000, 900);
    await waitFor(async () => !(await s.toastId()), { what: 'the error toast hidden', timeout: 20000 });
    assert.ok(Date.now() - left >= remaining, `hidden ${Date.now() - left} ms after the pointer left, ${remaining} ms were left`);
    assert.deepEqual(readdirSync(images).sort(), entries, 'nothing half-written beside the file');
    rmSync(path.join(images, 'shots'));
    renameSync(path.join(images, 'shots-before'), path.join(images, 'shots'));
  });

  await t.test('Settings → 数据位置 shows the read-only "截图位置" row with the images folder', async () => {
    const [main] = await visibleWindows(display, 'Vorelin');
    assert.equal(await s.pattern.send('lower'), 'ok');
    await xdo('windowactivate', '--sync', main);
    const before = artifactPath('settings-before.png');
    await display.screenshot(before);
    await app.eval('main', "App.ui.openSettingsPanel('saves'); return true");
    const images = path.join(home.HOME, 'Pictures', 'Vorelin_images');
    await waitFor(() => app.eval('main', `const f = document.getElementById('shotDirPath'); return Boolean(f && f.value === ${JSON.stringify(images)})`),
      { what: 'the row filled' });
    const row = await app.eval('main', `const f = document.getElementById('shotDirPath');
      f.scrollIntoView({ block: 'center' });
      const r = f.closest('.settings-row');
      return { disabled: f.disabled, readOnly: f.readOnly, label: r.querySelector('.settings-label').textContent,
        hint: r.querySelector('.settings-hint').textContent, section: r.parentNode.getAttribute('data-sec') }`);
    assert.deepEqual([row.disabled, row.readOnly, row.label, row.section], [true, true, '截图位置', 'saveDir']);
    assert.equal(row.hint, '全屏截图（Alt+,）保存于此；与存档位置解耦，不可更改');
    // the row on the screen: the field's place in main changed from before the panel opened
    const at = await app.eval('main', `const r = document.getElementById('shotDirPath').getBoundingClientRect();
      return [Math.round(r.left + 4), Math.round(r.top + r.height / 2)]`);
    const geo = await display.exec('xdotool', ['getwindowgeometry', '--shell', main]);
    const [wx, wy] = ['X', 'Y'].map((k) => Number(new RegExp(`^${k}=(\\d+)`, 'm').exec(geo)[1]));
    const file = artifactPath('settings-shot-dir.png');
    await waitFor(async () => {
      await display.screenshot(file);
      return (await pixelAt(file, wx + at[0], wy + at[1])) !== (await pixelAt(before, wx + at[0], wy + at[1]));
    }, { what: 'the settings panel on the screen', interval: 200, timeout: 30000 });
  });
});

test('two monitors split from one screen: the overlay covers the one under the pointer and the toast lands there', async (t) => {
  const s = await launch(t, { monitors: [['left', '960/254x1080/286+0+0', 'screen'], ['right', '960/254x1080/286+960+0', 'none']] });
  const { display, home, app, xdo } = s;
  const [main] = await visibleWindows(display, 'Vorelin');
  await xdo('windowsize', main, 800, 700);
  await xdo('windowmove', main, 60, 100);
  assert.equal(await s.pattern.send('raise'), 'ok');
  const id = await s.open('alt+comma', [1500, 700]);
  const info = await display.exec('xwininfo', ['-id', id]);
  const field = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)[1]);
  assert.deepEqual(['Absolute upper-left X', 'Absolute upper-left Y', 'Width', 'Height'].map(field), [960, 0, 960, 1080]);
  assert.deepEqual(await app.eval(OVERLAY, "const i = document.getElementById('freeze'); return [i.naturalWidth, i.naturalHeight]"), [960, 1080]);
  await s.drag([1200, 500], [1400, 600]);
  await waitFor(() => shotsIn(home).length === 1, { what: 'the screenshot' });
  const toast = await waitFor(s.toastId, { what: 'the toast' });
  const tinfo = await display.exec('xwininfo', ['-id', toast]);
  const tfield = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(tinfo)[1]);
  assert.deepEqual(['Absolute upper-left X', 'Absolute upper-left Y'].map(tfield), [960 + 960 - 324, 427]);
  // and on the left monitor, where main is, the overlay covers the left one
  await waitFor(async () => !(await s.toastId()) || (await app.invoke('main', 'zq_close_shot_toast', {}), false), { what: 'the toast gone' });
  const left = await s.open('alt+comma', [PATTERN.x + 300, PATTERN.y + 200]);
  const linfo = await display.exec('xwininfo', ['-id', left]);
  const lfield = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(linfo)[1]);
  assert.deepEqual(['Absolute upper-left X', 'Width', 'Height'].map(lfield), [0, 960, 1080]);
  await xdo('key', 'Escape');
  await s.closed();
});

test('at GDK_SCALE=2 a 200 x 100 logical selection, dragged 100 ms after the first Alt+, saves the 400 x 200 pixels of the screen there', async (t) => {
  const s = await launch(t, { env: { GDK_SCALE: '2' } });
  // the overlay is built at start, hidden, its page waiting for the first opening
  assert.equal(await waitFor(() => s.app.eval(OVERLAY, 'return window.captureOverlay.standby'), { what: 'the overlay built ahead' }), true);
  await waitFor(async () => !(await s.overlayId()), { what: 'the overlay hidden until the hotkey' });
  const region = { x: PATTERN.x + 100, y: PATTERN.y + 60, w: 400, h: 200 };
  await s.xdo('mousemove', region.x, region.y);
  await s.xdo('key', 'alt+comma');
  // the press comes before the frame is painted: the overlay, on the screen at once, dims the live screen until
  // then and keeps the drag (on a loaded machine the press waits for the window to be mapped: one that is not yet
  // there cannot take it)
  await sleep(100);
  await waitFor(s.overlayId, { what: 'the overlay mapped', interval: 10 });
  await s.xdo('mousedown', 1);
  await s.xdo('mousemove', region.x + region.w / 2, region.y + region.h / 2);
  await s.xdo('mousemove', region.x + region.w, region.y + region.h);
  await waitFor(() => s.app.eval(OVERLAY, `const h = document.getElementById('hole').getBoundingClientRect();
    return h.width === ${region.w / 2} && h.height === ${region.h / 2}`), { what: 'the hole following the drag' });
  await s.xdo('mouseup', 1);
  await waitFor(() => shotsIn(s.home).length === 1, { what: 'the screenshot' });
  assertPattern(readPng(shotsIn(s.home)[0]), region, 'the scaled screenshot');
  assert.deepEqual(await s.app.eval(OVERLAY, 'return [innerWidth, innerHeight, devicePixelRatio]'), [960, 540, 2]);
  const toast = await waitFor(s.toastId, { what: 'the toast' });
  const info = await s.display.exec('xwininfo', ['-id', toast]);
  const field = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)[1]);
  assert.deepEqual(['Absolute upper-left X', 'Absolute upper-left Y', 'Width', 'Height'].map(field), [1920 - 632 - 16, (1080 - 452) / 2, 632, 452]);

  // a real-time overlay takes its place and its paint in screen pixels: a 200 x 200 unit in a 400 x 200 window
  const rt = { x: 1000, y: 800, w: 400, h: 200 };
  const call = async (cmd, args) => assert.equal((await s.app.invoke('main', cmd, args)).ok, true, cmd);
  await s.app.eval('main', "window.__rtReady = false; __VORELIN__.event.listen('rt:action', (e) => { if (e.payload.action === 'overlay-ready') __rtReady = true; }); return true;");
  await call('rt_overlay_open', { slot: 0, rect: rt });
  await waitFor(() => s.app.eval('main', 'return __rtReady'), { what: 'the real-time overlay page ready' });
  await call('rt_overlay_paint', { slot: 0, units: [{ x: 0, y: 0, w: 200, h: 200, text: '译文', fg: '#ffffff', bg: '#ff00ff', font_px: 36 }] });
  const shot = artifactPath('capture-scale2-rt-overlay.png');
  await waitFor(async () => (await pixelAt(await s.display.screenshot(shot), rt.x + 10, rt.y + 190)) === '#ff00ff', { what: 'the unit on the screen', interval: 100, timeout: 30000 });
  const [inside, beside] = [await pixelAt(shot, rt.x + 190, rt.y + 10), await pixelAt(shot, rt.x + 210, rt.y + 10)];
  assert.deepEqual([inside, beside === '#ff00ff'], ['#ff00ff', false], 'the unit ends at 200 screen pixels');
});

test('an Alt+ while the overlay built ahead is still loading: shown at the fallback, it gets the frame of the press once its page is there', async (t) => {
  const s = await launch(t, { env: { VORELIN_TEST_PAGE_DELAY: 'ocr-overlay.js=8000' } });
  // the press comes while the page's script is held back (8 s from its request: usually long after the fallback)
  assert.equal(await waitFor(() => s.app.eval(OVERLAY, 'return typeof window.captureOverlay').catch(() => false),
    { what: 'the overlay page loading' }), 'undefined');
  await s.open('alt+comma');
  assert.equal(await s.app.eval(OVERLAY, "return document.getElementById('hint').textContent"), HINT_SHOT);
  const region = { x: PATTERN.x + 40, y: PATTERN.y + 30, w: 300, h: 200 };
  await s.drag([region.x, region.y], [region.x + region.w, region.y + region.h]);
  await waitFor(() => shotsIn(s.home).length === 1, { what: 'the screenshot' });
  assertPattern(readPng(shotsIn(s.home)[0]), region, 'the screenshot');
  await s.closed();
});

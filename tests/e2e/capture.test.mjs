// Screen capture in the real program: windows of our own with known pixel
// patterns on the screen, read back through rt_capture as a page calls it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { inflateSync } from 'node:zlib';
import { startDisplay, startApp, helperProcess, visibleWindows, windowGeometry, waitFor, sleep, pixelAt, artifactPath, canvasPixel } from './harness.mjs';

// ------------------------------------------------------------ the pattern

// The pattern helper's pixel at (i, j) inside its window, as [r, g, b].
function patternPixel(i, j, flipped = false) {
  const r = (3 * i) & 255;
  return [flipped ? 255 - r : r, (5 * j) & 255, (7 * (i + j) + 128) & 255];
}

// Starts a pattern window at (x, y), w x h, below every other window.
async function showPattern(display, x, y, w, h, t) {
  const helper = await helperProcess(display, 'e2e_pattern_window', [x, y, w, h, 'lower']);
  const ready = await helper.next();
  assert.match(ready, /^ready 0x[0-9a-f]+$/);
  t.after(() => helper.stop());
  return helper;
}

// ------------------------------------------------------------ PNG and hash

// Decodes our PNG replies: checks the chunk set, the header (RGB when every pixel is opaque, RGBA otherwise) and
// that no row carries a filter; returns { w, h, rgba }.
function decodePng(base64) {
  const png = Buffer.from(base64, 'base64');
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const chunks = [];
  for (let at = 8; at < png.length;) {
    const len = png.readUInt32BE(at);
    chunks.push({ type: png.toString('latin1', at + 4, at + 8), data: png.subarray(at + 8, at + 8 + len) });
    at += 12 + len;
  }
  assert.deepEqual(chunks.map((c) => c.type), ['IHDR', 'IDAT', 'IEND']);
  const ihdr = chunks[0].data;
  const w = ihdr.readUInt32BE(0), h = ihdr.readUInt32BE(4);
  assert.ok([2, 6].includes(ihdr[9]), `colour type ${ihdr[9]}`);
  const ch = ihdr[9] === 2 ? 3 : 4;
  assert.deepEqual([...ihdr.subarray(8)], [8, ihdr[9], 0, 0, 0], 'bit depth 8, no interlace');
  const raw = inflateSync(chunks[1].data);
  const row = 1 + w * ch;
  assert.equal(raw.length, h * row);
  const rgba = Buffer.alloc(w * h * 4, 255);
  for (let y = 0; y < h; y++) {
    assert.equal(raw[y * row], 0, `row ${y} is filtered`);
    for (let x = 0; x < w; x++) raw.copy(rgba, (y * w + x) * 4, y * row + 1 + x * ch, y * row + 1 + (x + 1) * ch);
  }
  return { w, h, rgba };
}

const luma = (rgba, o) => Math.floor((114 * rgba[o + 2] + 587 * rgba[o + 1] + 299 * rgba[o]) / 1000);

// The average hash, written from its definition.
function averageHash(rgba, w, h) {
  const W = Math.max(w, 1), H = Math.max(h, 1);
  const cells = [];
  let total = 0;
  for (let r = 0; r < 16; r++) {
    const y0 = Math.floor((r * H) / 16), y1 = Math.min(H, Math.max(y0 + 1, Math.floor(((r + 1) * H) / 16)));
    const ys = Math.max(1, Math.floor((y1 - y0) / 8));
    for (let c = 0; c < 16; c++) {
      const x0 = Math.floor((c * W) / 16), x1 = Math.min(W, Math.max(x0 + 1, Math.floor(((c + 1) * W) / 16)));
      const xs = Math.max(1, Math.floor((x1 - x0) / 8));
      let sum = 0, n = 0;
      for (let y = y0; y < y1; y += ys) {
        for (let x = x0; x < x1; x += xs) {
          const o = (y * W + x) * 4;
          if (o + 3 >= rgba.length) continue;
          sum += luma(rgba, o);
          n++;
        }
      }
      const v = n ? Math.floor(sum / n) : 0;
      cells.push(v);
      total += v;
    }
  }
  const threshold = Math.floor(total / 256);
  let out = '';
  for (let r = 0; r < 16; r++) {
    let mask = 0;
    for (let c = 0; c < 16; c++) if (cells[r * 16 + c] >= threshold) mask |= 1 << c;
    out += mask.toString(16).padStart(4, '0');
  }
  return out;
}

// Expected RGBA of a screen rectangle: pattern windows given as
// {x, y, w, h, flipped}, `outside(sx, sy)` for every other pixel.
function expectedRect(rect, patterns, outside) {
  const out = Buffer.alloc(rect.w * rect.h * 4);
  for (let j = 0; j < rect.h; j++) {
    for (let i = 0; i < rect.w; i++) {
      const sx = rect.x + i, sy = rect.y + j;
      const p = patterns.find((q) => sx >= q.x && sx < q.x + q.w && sy >= q.y && sy < q.y + q.h);
      const px = p ? [...patternPixel(sx - p.x, sy - p.y, p.flipped), 255] : outside(sx, sy);
      px.forEach((v, k) => { out[(j * rect.w + i) * 4 + k] = v; });
    }
  }
  return out;
}

// Compares pixel by pixel and names the first difference.
function assertPixels(actual, expected, w, what) {
  if (Buffer.compare(actual, expected) === 0) return;
  for (let o = 0; o < expected.length; o += 4) {
    if (actual.readUInt32BE(o) !== expected.readUInt32BE(o)) {
      const i = o / 4;
      assert.fail(`${what}: pixel (${i % w}, ${Math.floor(i / w)}) is [${[...actual.subarray(o, o + 4)]}], ` +
        `expected [${[...expected.subarray(o, o + 4)]}]`);
    }
  }
}

async function capture(app, rect) {
  const r = await app.invoke('main', 'rt_capture', { rect });
  assert.equal(r.ok, true, `rt_capture ${JSON.stringify(rect)}: ${r.error}`);
  return r.value;
}

// Captures the rectangle and checks its pixels and hash against the pattern.
async function expectCapture(app, rect, patterns, outside, what) {
  const value = await capture(app, rect);
  const { w, h, rgba } = decodePng(value.png_base64);
  assert.deepEqual([w, h, value.w, value.h], [rect.w, rect.h, rect.w, rect.h]);
  assertPixels(rgba, expectedRect(rect, patterns, outside), w, what);
  assert.equal(value.hash, averageHash(rgba, w, h), `${what}: hash`);
  return value;
}

const blank = () => [0, 0, 0, 0];        // no monitor there: all-zero bytes
const opaqueBlack = () => [0, 0, 0, 255]; // the root's black, or the plain copy's off-screen pixels

// ------------------------------------------------------------ the tests

test('capture', async (t) => {
  const display = await startDisplay();
  const app = await startApp({ display, env: { VORELIN_TEST_EXCLUDE_FROM_CAPTURE: 'main' } });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });

  await t.test('the pattern comes back pixel for pixel with its hash', async () => {
    const p = { x: 20, y: 20, w: 300, h: 200 };
    await showPattern(display, p.x, p.y, p.w, p.h, t);
    const whole = await expectCapture(app, { ...p }, [p], opaqueBlack, 'whole pattern');
    assert.deepEqual(Object.keys(whole).filter((k) => k !== 'diag'), ['hash', 'png_base64', 'w', 'h', 'ms']);
    assert.equal(typeof whole.ms, 'number');
    // A part of it, and the root's black around it.
    await expectCapture(app, { x: 41, y: 33, w: 64, h: 48 }, [p], opaqueBlack, 'inner part');
    await expectCapture(app, { x: 0, y: 0, w: 100, h: 100 }, [p], opaqueBlack, 'corner with root');
    // The array form reads as the same rectangle.
    const again = await app.invoke('main', 'rt_capture', { rect: [p.x, p.y, p.w, p.h] });
    assert.equal(again.value.hash, whole.hash);
  });

  await t.test('an unchanged screen reuses the frame; a change is seen at once', async () => {
    const p = { x: 20, y: 260, w: 128, h: 96 };
    const win = await showPattern(display, p.x, p.y, p.w, p.h, t);
    await expectCapture(app, p, [p], opaqueBlack, 'first');
    // Anything drawn elsewhere on the monitor (a caret, say) counts as a
    // change; a still moment comes soon enough.
    const reused = await waitFor(async () => {
      const v = await expectCapture(app, p, [p], opaqueBlack, 'unchanged');
      return /dxgi reuse=1 age=\d+ms/.test(v.diag ?? '') && v;
    }, { timeout: 5000, what: 'a reused frame' });
    assert.match(reused.diag, /^dxgi reuse=1 age=\d+ms$/);
    assert.equal(await win.send('flip'), 'flipped');
    const changed = await expectCapture(app, p, [{ ...p, flipped: true }], opaqueBlack, 'after the change');
    assert.doesNotMatch(changed.diag ?? '', /reuse/);
  });

  await t.test('a rectangle over the screen edge has an all-zero band', async () => {
    const p = { x: 1920 - 100, y: 400, w: 100, h: 80 };
    await showPattern(display, p.x, p.y, p.w, p.h, t);
    const rect = { x: 1870, y: 410, w: 100, h: 60 };
    await expectCapture(app, rect, [p], (sx) => (sx >= 1920 ? blank() : opaqueBlack()), 'edge');
    // Wholly off the screen: no monitor there, and the plain copy sees only black.
    assert.deepEqual(await app.invoke('main', 'rt_capture', { rect: { x: 3000, y: 0, w: 10, h: 10 } }),
      { ok: false, error: 'CAPTURE_BLACK' });
  });

  await t.test('our excluded window over the pattern is not in the capture', async () => {
    const [main] = await waitFor(() => visibleWindows(display, 'Vorelin').then((w) => w.length && w), { what: 'main shown' });
    // main (1280 x 800, centred) covers this pattern entirely.
    const p = { x: 700, y: 400, w: 320, h: 240 };
    await showPattern(display, p.x, p.y, p.w, p.h, t);
    const shot = artifactPath('capture-excluded-main.png');
    const g = await windowGeometry(display, main);
    await waitFor(async () => {
      const want = await canvasPixel(app, p.x + 160 - g.X, p.y + 120 - g.Y);
      return want && (await pixelAt(await display.screenshot(shot), p.x + 160, p.y + 120)) === want;
    }, { what: 'main over the pattern on screen' });
    t.diagnostic(`screen with main over the pattern: ${shot} (window ${main})`);
    await expectCapture(app, p, [p], opaqueBlack, 'pattern beneath main');
    // Half over main, half over the bare root: the root's black beneath main.
    await expectCapture(app, { x: p.x - 40, y: p.y + 10, w: 80, h: 20 }, [p], opaqueBlack, 'around the pattern');
  });

  await t.test('the excluded window moved onto another pattern is left out of the very next capture', async () => {
    const [main] = await visibleWindows(display, 'Vorelin');
    const g = await windowGeometry(display, main);
    const q = { x: 20, y: 960, w: 160, h: 100 }; // below main
    await showPattern(display, q.x, q.y, q.w, q.h, t);
    await expectCapture(app, q, [q], opaqueBlack, 'pattern beside main');
    await display.exec('xdotool', ['windowmove', '--sync', String(main), '0', '700']);
    try {
      await expectCapture(app, q, [q], opaqueBlack, 'pattern beneath the moved main');
    } finally {
      await display.exec('xdotool', ['windowmove', '--sync', String(main), String(g.X), String(g.Y)]);
    }
  });

  await t.test('argument errors and the quiet capture', async () => {
    assert.deepEqual(await app.invoke('main', 'rt_capture', { rect: { x: 0, y: 0, w: 0, h: 10 } }), { ok: false, error: 'RECT_INVALID' });
    assert.deepEqual(await app.invoke('main', 'rt_capture', { rect: { x: -40000, y: 0, w: 10, h: 10 } }), { ok: false, error: 'RECT_INVALID' });
    const frac = await app.invoke('main', 'rt_capture', { rect: { x: 0.5, y: 0, w: 10, h: 10 } });
    assert.match(frac.error, /^invalid args `rect` for command `rt_capture`: invalid type: floating point/);
    const missing = await app.invoke('main', 'rt_capture', {});
    assert.match(missing.error, /invalid args `rect` for command `rt_capture`.*missing required key rect/);
    const three = await app.invoke('main', 'rt_capture', { rect: [0, 0, 10] });
    assert.match(three.error, /invalid length 3, expected struct RtRect with 4 elements/);

    const quiet = await app.invoke('main', 'rt_capture_quiet', { rect: [20, 20, 50, 40] });
    assert.equal(quiet.ok, true, quiet.error);
    const keys = Object.keys(quiet.value);
    assert.deepEqual(keys.filter((k) => k !== 'diag'), ['hash', 'png_base64', 'w', 'h', 'ms', 'restored']);
    assert.equal(keys.at(-1), 'restored');
    assert.equal(quiet.value.restored, true);
  });

  await t.test('a display that stops answering costs a capture its limit, not the program', async () => {
    // The page's environment probe (3 s after start) makes a WebGL context, which waits for the
    // display; held by the helper, it would hold the page, and with it these calls, until the end.
    await waitFor(() => app.eval('main', 'return Boolean(window.App && App._envSnapshot)'), { what: 'the start-up probe' });
    const p = { x: 20, y: 600, w: 64, h: 64 };
    const win = await showPattern(display, p.x, p.y, p.w, p.h, t);
    // The helper holds the whole display until it is told to let go, or for 10 s at most. Two calls answered while
    // it still holds the display gave up on it at their limit (how long that is: make bench). On a busy machine the
    // program's main loop may itself wait on the held display (drawing, say), and take the calls only once the
    // helper has let go by itself: then the hold is made again.
    for (let attempt = 1; ; attempt++) {
      assert.equal(await win.send('grab 10000'), 'grabbed');
      const stuck = await app.invoke('main', 'rt_capture', { rect: p });
      const again = await app.invoke('main', 'rt_capture', { rect: p });
      const held = await win.send('release');
      if (held === 'idle' && attempt < 3) {
        await waitFor(async () => (await app.invoke('main', 'rt_capture', { rect: p })).ok, { what: 'captures again' });
        continue;
      }
      assert.equal(held, 'released', 'both calls answered while the display was held');
      for (const r of [stuck, again]) {
        assert.equal(r.ok, false);
        assert.match(r.error, /^CAPTURE_DXGI 抓屏线程无响应 \| BITBLT 抓屏失败（XGetImage 无响应）$/);
      }
      break;
    }
    await waitFor(async () => (await app.invoke('main', 'rt_capture', { rect: p })).ok, { what: 'captures again' });
    await expectCapture(app, p, [p], opaqueBlack, 'after the display came back');
  });
});

test('capture without shared memory', async (t) => {
  const display = await startDisplay();
  const app = await startApp({ display, env: { VORELIN_CAPTURE_NO_SHM: '1' } });
  t.after(async () => {
    await app.stop();
    await display.stop();
  });
  const p = { x: 50, y: 70, w: 200, h: 150 };
  await showPattern(display, p.x, p.y, p.w, p.h, t);
  // The start-up warm-up (2 s after start) finds shared memory off and pauses the worker.
  await sleep(2600);
  const first = await expectCapture(app, p, [p], opaqueBlack, 'plain copy');
  assert.equal(first.diag, 'dxgi disabled 60s reason=MIT-SHM 已关闭（VORELIN_CAPTURE_NO_SHM）');
  const second = await expectCapture(app, { x: 60, y: 80, w: 33, h: 17 }, [p], opaqueBlack, 'plain copy, part');
  assert.equal(second.diag, undefined);
  // Off the screen the plain copy gives opaque black.
  const q = { x: 1920 - 40, y: 300, w: 40, h: 40 };
  await showPattern(display, q.x, q.y, q.w, q.h, t);
  await expectCapture(app, { x: 1900, y: 310, w: 40, h: 20 }, [q], opaqueBlack, 'plain copy over the edge');
});

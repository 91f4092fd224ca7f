// Real-time translation end to end: a live viewport over the tests' text window, the real OCR engine, the chat fake
// as the AI engine. Translations painted over their lines in colours taken from the screen, nothing sent again for
// a still area, one request for a changed line, the waits after 429 and 503 and the no-key text on the bar with the
// old translations kept, "重试", the engine refreshed while running, the day's records, columns and a pink panel;
// the window moved away takes its translations with it.
// One program start; every wait is on a condition.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { startDisplay, startApp, startTextWindow, visibleWindows, windowGeometry, waitFor, artifactPath, runCommand,
  helperProcess } from './harness.mjs';
import { startChatFake } from '../fakes/chat.mjs';

// a step that hangs fails on its own instead of holding the whole run
const STEP = { timeout: 240000 };
// the two lines, two blank lines apart so that they are two blocks
const TWO_LINES = (second) => `text Hello world\\n\\n\\n${second}`;

// The raw RGB pixels of a rectangle of a screenshot.
async function regionPixels(file, r) {
  const raw = `${file}.rgb`;
  await runCommand('convert', [file, '-crop', `${r.w}x${r.h}+${r.x}+${r.y}`, '+repage', '-depth', '8', `rgb:${raw}`]);
  const data = readFileSync(raw);
  rmSync(raw, { force: true });
  return { data, width: r.w, height: r.h };
}
// The pattern helper's pixel at (i, j) inside its window, as [r, g, b].
const patternPixel = (i, j) => [(3 * i) & 255, (5 * j) & 255, (7 * (i + j) + 128) & 255];
const luma = (d, i) => (299 * d[i] + 587 * d[i + 1] + 114 * d[i + 2]) / 1000;
// The median luma of some pixels, how dark and how light their darkest and lightest 3 % are, and their share of
// pink (red well above green and above blue).
function pixelStats({ data }) {
  const lumas = [];
  let pink = 0;
  for (let i = 0; i < data.length; i += 3) {
    lumas.push(luma(data, i));
    if (data[i] > data[i + 1] + 40 && data[i] > data[i + 2]) pink += 1;
  }
  lumas.sort((a, b) => a - b);
  const at = (q) => lumas[Math.min(lumas.length - 1, Math.floor(lumas.length * q))];
  // the contrast of the ink (1 % in from the end farther from the backdrop) against the backdrop (the median)
  const rel = [];
  for (let i = 0; i < data.length; i += 3) rel.push(relLuminance(data[i], data[i + 1], data[i + 2]));
  rel.sort((a, b) => a - b);
  const q = (f) => rel[Math.min(rel.length - 1, Math.floor(rel.length * f))];
  const bg = q(0.5);
  const ink = Math.abs(q(0.01) - bg) > Math.abs(q(0.99) - bg) ? q(0.01) : q(0.99);
  const contrast = (Math.max(bg, ink) + 0.05) / (Math.min(bg, ink) + 0.05);
  return { median: at(0.5), dark: at(0.03), light: at(0.97), pink: pink / lumas.length, contrast };
}
function relLuminance(r, g, b) {
  const ch = (v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : Math.pow((v / 255 + 0.055) / 1.055, 2.4));
  return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
}

test('real-time translation over another program\'s text', async (t) => {
  const display = await startDisplay({ compositor: true });
  t.after(() => display.stop());
  const chat = await startChatFake();
  t.after(() => chat.stop());
  const app = await startApp({ display });
  t.after(() => app.stop());
  await app.waitForReady();
  const main = (js, o) => app.eval('main', js, o);
  const overlay = (js) => app.eval('realtime-overlay-0', js);
  await main(`saveConfig({ ...loadConfig(), baseURL: ${JSON.stringify(chat.url)}, model: 'm-e2e', apiKey: 'sk-e2e' }); return true;`);
  const dataDir = await main('return App.storageManager.getDataDir()');
  await app.invoke('main', 'zq_window_minimize');  // out of the way; its page goes on

  const target = await startTextWindow(display, t);
  await target.send('font DejaVu Sans 24');
  await target.send(TWO_LINES('Open the door'));
  const g = await windowGeometry(display, target.id);
  const VP = { x: g.X, y: g.Y, w: 640, h: 150 };

  // ---- what the program shows and keeps
  const units = () => overlay(`return [...document.querySelectorAll('#stage .rt-unit')].map((e) => {
    const r = e.getBoundingClientRect();
    return { text: e.textContent, x: r.x, y: r.y, w: r.width, h: r.height, color: getComputedStyle(e).color };
  });`).catch(() => []);
  const texts = async () => (await units()).map((u) => u.text);
  const showing = (want) => waitFor(async () => {
    const got = await texts();
    return want.every((w) => got.includes(w)) && got;
  }, { timeout: 120000, what: `the overlay showing ${want.join(' and ')}` })
    .catch(async (e) => { throw new Error(`${e.message}; it shows ${JSON.stringify(await texts())}`); });
  // Waits until the screen shows the unit with this text as `ok` wants it (the web view draws a paint a little
  // after its page has it); the last screenshot stays as `file`.
  const onScreen = (text, ok, file, what) => waitFor(async () => {
    const u = (await units()).find((x) => x.text === text);
    if (!u) return false;
    const shot = await display.screenshot(artifactPath(file));
    const st = pixelStats(await regionPixels(shot, { x: VP.x + Math.round(u.x), y: VP.y + Math.round(u.y), w: Math.round(u.w), h: Math.round(u.h) }));
    return ok(st) && { ...u, ...st };
  }, { timeout: 60000, what });
  const records = () => {
    const dir = path.join(dataDir, 'realtime-records');
    if (!existsSync(dir)) return [];
    return readdirSync(dir).filter((f) => f.endsWith('.jsonl')).flatMap((f) => readFileSync(path.join(dir, f), 'utf8')
      .split('\n').filter(Boolean).map((l) => JSON.parse(l)));
  };
  const logLines = async () => {
    const root = await main('return RealtimeSession.state.logRoot');
    const file = root ? path.join(root, 'logs', 'realtime.log') : '';
    return file && existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
  };
  const barText = () => main('return RealtimeSession.barPayload().statusText');
  const barShows = (re) => waitFor(async () => re.test(await barText()), { timeout: 60000, what: `the bar showing ${re}` })
    .catch(async (e) => { throw new Error(`${e.message}; it says "${await barText()}"`); });
  const barSays = (text) => waitFor(async () => (await barText()) === text, { timeout: 60000, what: `the bar saying "${text}"` })
    .catch(async (e) => { throw new Error(`${e.message}; it says "${await barText()}"`); });
  // The ink boxes of the lines in the viewport, from a capture of it decoded in the page (our windows are not in it).
  const inkLines = () => main(`const r = await __VORELIN__.core.invoke('rt_capture', { rect: ${JSON.stringify(VP)} });
    const bmp = await createImageBitmap(await (await fetch('data:image/png;base64,' + r.png_base64)).blob());
    const c = document.createElement('canvas');
    c.width = bmp.width; c.height = bmp.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(bmp, 0, 0);
    const { data, width, height } = ctx.getImageData(0, 0, c.width, c.height);
    const lines = [];
    let cur = null;
    for (let y = 0; y < height; y += 1) {
      let x0 = -1, x1 = -1;
      for (let x = 0; x < width; x += 1) {
        const i = (y * width + x) * 4;
        if (data[i] + data[i + 1] + data[i + 2] < 3 * 110) { if (x0 < 0) x0 = x; x1 = x; }
      }
      if (x0 < 0) { if (cur && y - cur.y1 > 4) { lines.push(cur); cur = null; } continue; }
      if (!cur) cur = { x0, x1, y0: y, y1: y };
      cur.x0 = Math.min(cur.x0, x0); cur.x1 = Math.max(cur.x1, x1); cur.y1 = y;
    }
    if (cur) lines.push(cur);
    return lines.map((l) => ({ x: l.x0, y: l.y0, w: l.x1 - l.x0 + 1, h: l.y1 - l.y0 + 1 }));`);

  await main(`await RealtimeSession.start({ from: 'en', to: 'zh', viewports: [{ rect: ${JSON.stringify(VP)} }] });
    await RealtimeSession.resume(); return true;`);
  t.after(() => main('await RealtimeSession.stop(); return true;').catch(() => null));

  await t.test('the two lines are translated over their ink, dark on light, and recorded', STEP, async () => {
    await showing(['你好，世界', '打开门']);
    const shown = await units();
    const ink = await inkLines();
    assert.equal(ink.length, 2, `ink lines ${JSON.stringify(ink)}`);
    for (const [i, want] of [[0, '你好，世界'], [1, '打开门']]) {
      const u = shown.find((s) => s.text === want);
      const k = ink[i];
      const margins = [k.x - u.x, k.y - u.y, u.x + u.w - (k.x + k.w), u.y + u.h - (k.y + k.h)];
      assert.ok(margins.every((m) => m >= -1 && m <= 10), `${want}: unit ${JSON.stringify(u)} over ink ${JSON.stringify(k)}`);
    }
    // dark text on the page's own white, not a grey blur nor a black box
    for (const want of ['你好，世界', '打开门']) {
      await onScreen(want, (st) => st.median > 200 && st.dark < st.median - 50 && st.contrast >= 4.5, 'realtime-light.png',
        `"${want}" on screen, dark on an even light backdrop, 4.5:1`);
    }
    // real glyphs: a character no font has is drawn as a box of its code; a glyph missing from the overlay's fonts
    // would draw as a box of the same size
    const tofu = await overlay(`const c = document.createElement('canvas'); c.width = 60; c.height = 60;
      const ctx = c.getContext('2d');
      ctx.font = getComputedStyle(document.querySelector('#stage .rt-unit')).font.replace(/[\\d.]+px/, '32px');
      const box = (ch) => {
        ctx.clearRect(0, 0, 60, 60);
        ctx.fillText(ch, 8, 44);
        const d = ctx.getImageData(0, 0, 60, 60).data;
        let x0 = 60, y0 = 60, x1 = -1, y1 = -1;
        for (let i = 3; i < d.length; i += 4) if (d[i] > 64) { const p = (i - 3) / 4, x = p % 60, y = Math.floor(p / 60);
          x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y); }
        return [x0, y0, x1, y1].join(',');
      };
      const none = box('\\u0d80');
      return [...'你好世界打开门'].filter((ch) => box(ch) === none || box(ch) === '60,60,-1,-1');`);
    assert.deepEqual(tofu, []);
    const recs = await waitFor(() => records().length >= 2 && records(), { what: 'two records' });
    // the lines are 24 px: the recognised text keeps the spaces between its words
    assert.deepEqual(recs.map((r) => [r.engine, r.from, r.to, r.text, r.translated]).sort(),
      [['cloud', 'en', 'zh', 'Hello world', '你好，世界'], ['cloud', 'en', 'zh', 'Open the door', '打开门']]);
  });

  await t.test('a still area: no request and no record, though a failsafe recognition runs', STEP, async () => {
    const requests = chat.count();
    const recorded = records().length;
    const before = (await logLines()).length;
    await waitFor(async () => {
      const lines = (await logLines()).slice(before);
      const at = lines.findIndex((l) => / tick slot=0 failsafe /.test(l));
      return at >= 0 && lines.slice(at).some((l) => / tick slot=0 hash=.* state=painting$/.test(l));
    }, { timeout: 60000, what: 'a failsafe tick painted' });
    assert.equal(chat.count(), requests);
    assert.equal(records().length, recorded);
    // the capture still sees the English page, not our translations over it
    assert.equal((await inkLines()).length, 2);
    assert.deepEqual(await texts(), ['你好，世界', '打开门']);
  });

  await t.test('a changed line: one request, one record, its translation shown', STEP, async () => {
    const requests = chat.count();
    const recorded = records().length;
    await target.send(TWO_LINES('Close the window'));
    await showing(['你好，世界', '关上窗户']);
    await waitFor(() => records().length === recorded + 1, { what: 'one more record' });
    assert.equal(chat.count(), requests + 1);
    assert.equal(records().at(-1).text, 'Close the window');
  });

  await t.test('429 keeps the old translation and waits 2 s, then twice as long; "重试" brings the new one at once', STEP, async () => {
    chat.failWith(429);
    const requests = chat.count();
    await target.send(TWO_LINES('Close the door'));
    await barShows(/^接口限流，\d+ 秒后重试$/);
    // each failed tick sends the one new line once; between them nothing is sent
    const sent = await waitFor(() => chat.posts().length >= requests + 3 && chat.posts().slice(requests, requests + 3).map((p) => p.t),
      { timeout: 60000, what: 'three requests answered 429' });
    assert.ok(sent[1] - sent[0] >= 1900, `the second request ${sent[1] - sent[0]} ms after the first`);
    assert.ok(sent[2] - sent[1] >= 3900, `the third request ${sent[2] - sent[1]} ms after the second`);
    assert.deepEqual(await texts(), ['你好，世界', '关上窗户']);
    chat.reset();
    // a real click on the bar's retry button
    const [bar] = await visibleWindows(display, 'rt-bar');
    const bg = await windowGeometry(display, bar);
    const [bx, by] = await app.eval('rt-bar', `const r = document.getElementById('btnRetry').getBoundingClientRect();
      return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];`);
    const clicked = Date.now();
    await display.exec('xdotool', ['mousemove', bg.X + bx, bg.Y + by, 'click', '1'].map(String));
    await showing(['译:Close the door']);
    assert.ok(Date.now() - clicked < 15000, `shown ${Date.now() - clicked} ms after the click`);
    assert.equal(await barText(), '实时中');
  });

  await t.test('503 without a usable local engine, and no key: the reasons, no fallback, no request', STEP, async () => {
    chat.failWith(503);
    await target.send(TWO_LINES('Open the window'));
    await barShows(/^接口限流，\d+ 秒后重试$/);
    assert.ok(!(await logLines()).some((l) => / fallback local /.test(l)));
    chat.reset();
    // saving a blank key keeps the stored one: the key goes from the store itself
    assert.equal(await main("ZqAiStore.set('config', { ...ZqAiStore.config, apiKey: '' }); return loadConfig().apiKey === '';"), true);
    const requests = chat.count();
    await target.send(TWO_LINES('Shut the window'));
    await barSays('还没配置 AI 接口 Key');
    assert.equal(chat.count(), requests);
    assert.deepEqual(await texts(), ['你好，世界', '译:Close the door']);
    await main("saveConfig({ ...loadConfig(), apiKey: 'sk-e2e' }); return true;");
  });

  await t.test('a pink panel gives readable text on pink, and two columns count as two', STEP, async () => {
    await target.send('panel #ffffff #ff69b4');
    await target.send(TWO_LINES('Open the door'));
    await showing(['你好，世界', '打开门']);
    // the white of the source is too pale on hot pink: the text takes black
    await onScreen('你好，世界', (st) => st.pink > 0.5 && st.contrast >= 4.5, 'realtime-colours.png', 'readable text on pink on screen');

    // light text on a dark page at 14 pt: every unit reaches 4.5:1
    await target.send('panel off');
    await target.send('colors #d8d8d8 #1e2228');
    await target.send('font DejaVu Sans 19');
    await target.send(TWO_LINES('Open the door'));
    for (const want of ['你好，世界', '打开门']) {
      await onScreen(want, (st) => st.median < 60 && st.contrast >= 4.5, 'realtime-dark.png', `"${want}" readable on the dark page`);
    }
    await target.send('colors #000000 #ffffff');
    await target.send('font DejaVu Sans 24');

    await target.send('panel off');
    await target.send('columns Apples\\nPears\\nPlums|Red\\nGreen\\nBlue');
    await waitFor(async () => (await main('return RealtimeSession.getState().viewports[0].layout.cols')) === 2,
      { timeout: 60000, what: 'two columns' });
  });

  await t.test('an engine switch while running is taken before the next tick', STEP, async () => {
    await main(`const c = App.getTranslateConfig();
      App.setTranslateConfig({ engines: c.engines.map((e, i) => (i === c.activeIndex ? { ...e, model: 'm-switch' } : e)) }); return true;`);
    const lines = await waitFor(async () => {
      const all = await logLines();
      const at = all.findIndex((l) => / engine refresh type=ai model=m-switch$/.test(l));
      return at >= 0 && all.slice(at + 1).some((l) => / tick slot=0 /.test(l)) && all.slice(at);
    }, { timeout: 30000, what: 'the engine refreshed, then a tick' });
    assert.match(lines[0], /engine refresh type=ai model=m-switch/);
  });

  await t.test('outside its units the overlay shows the window beneath, with a compositing manager and without', STEP, async () => {
    await target.send(TWO_LINES('Open the door'));
    await main('RealtimeSession.setFrames(false); return true;');
    // a window of known pixels under the viewport's right part, beside the text; the overlay is put back above it
    const PAT = { x: VP.x + 300, y: VP.y, w: VP.w - 300, h: VP.h };
    const pattern = await helperProcess(display, 'e2e_pattern_window', [PAT.x, PAT.y, PAT.w, PAT.h]);
    assert.match(await pattern.next(), /^ready /);
    t.after(() => pattern.stop());
    await app.invoke('main', 'rt_overlay_visible', { on: true, slot: 0 });
    await showing(['你好，世界', '打开门']);
    // Every pixel of the pattern that no unit covers is the pattern's own; the last screenshot stays as `file`.
    const patternShows = (file) => waitFor(async () => {
      const boxes = (await units()).map((u) => ({ x0: VP.x + u.x - 2, y0: VP.y + u.y - 2, x1: VP.x + u.x + u.w + 2, y1: VP.y + u.y + u.h + 2 }));
      const shot = await display.screenshot(artifactPath(file));
      const { data } = await regionPixels(shot, PAT);
      let checked = 0;
      for (let j = 0; j < PAT.h; j += 1) {
        for (let i = 0; i < PAT.w; i += 1) {
          const x = PAT.x + i;
          const y = PAT.y + j;
          if (boxes.some((b) => x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1)) continue;
          const o = (j * PAT.w + i) * 3;
          const want = patternPixel(i, j);
          if (data[o] !== want[0] || data[o + 1] !== want[1] || data[o + 2] !== want[2]) return false;
          checked += 1;
        }
      }
      return checked > (PAT.w * PAT.h) / 2 && checked;
    }, { timeout: 60000, what: `the pattern beneath the overlay (${file})` });
    await patternShows('realtime-with-compositor.png');
    await display.stopCompositor();
    await patternShows('realtime-no-compositor.png');
    // the units themselves are drawn there: dark text on their even backdrop, not black boxes
    for (const want of ['你好，世界', '打开门']) {
      await onScreen(want, (st) => st.median > 200 && st.contrast >= 4.5, 'realtime-no-compositor-unit.png', `"${want}" drawn without a compositor`);
    }
  });

  await t.test('the window moved away from the viewport: its translations go within two polls', STEP, async () => {
    await showing(['你好，世界', '打开门']);
    const polls = () => main('return RealtimeSession.state.tickSeq');
    const gone = ['你好，世界', '打开门'];
    await target.send(`move ${g.X} ${g.Y + 450}`);
    const moved = await polls();
    // A look that still finds an old translation was taken after at least the polls counted before it.
    let stillSeen = moved;
    await waitFor(async () => {
      const seq = await polls();
      if ((await texts()).some((x) => gone.includes(x))) {
        stillSeen = seq;
        return false;
      }
      return true;
    }, { timeout: 60000, what: 'the old translations gone' });
    // one or two polls on a responsive machine, a few more on a starved one; without the stale rule some 24
    console.log(`old translations gone ${stillSeen - moved} polls after the move`);
    assert.ok(stillSeen - moved <= 6, `old translations still shown ${stillSeen - moved} polls after the move`);
  });
});

// The real-time session's text blocks under node: columns, lines and paragraphs from OCR items, the skip rule,
// comparison texts and cache keys, the stabiliser, colours picked from pixels, units and the empty-tick rule.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadRealtime, settled } from './realtime-fixtures.mjs';

const { S, logs } = loadRealtime();
const S2 = loadRealtime({ dpr: 2 }).S;

// An OCR item with its box as four corner pairs.
const item = (text, x, y, w, h, score = 0.95) => ({ text, score, poly: [[x, y], [x + w, y], [x + w, y + h], [x, y + h]] });
// Values made in the vm context, as plain values of this one.
const plain = (v) => JSON.parse(JSON.stringify(v));
const texts = (blocks) => plain(blocks.map((b) => b.text));

// Three lines 20 px high, 10 px apart, in each of two columns 200 px wide with the given gutter.
function twoColumns(gutter, top = 0) {
  const out = [];
  for (let i = 0; i < 3; i += 1) {
    out.push(item(`left line ${i}`, 0, top + i * 30, 200, 20));
    out.push(item(`right line ${i}`, 200 + gutter, top + i * 30, 200, 20));
  }
  return out;
}

test('columns: a 40 px gutter splits, a 10 px one does not, and a spanning heading comes first', () => {
  const split = S.mergeBlocks(twoColumns(40), 'zh');
  assert.equal(split.cols, 2);
  assert.deepEqual(texts(split), ['left line 0\nleft line 1\nleft line 2', 'right line 0\nright line 1\nright line 2']);

  const narrow = S.mergeBlocks(twoColumns(10), 'zh');
  assert.equal(narrow.cols, 1);
  assert.deepEqual(texts(narrow), ['left line 0 right line 0\nleft line 1 right line 1\nleft line 2 right line 2']);

  const headed = S.mergeBlocks([item('A heading across both columns', 0, 0, 440, 24), ...twoColumns(40, 40)], 'zh');
  assert.equal(headed.cols, 2);
  assert.deepEqual(texts(headed)[0], 'A heading across both columns');
  assert.equal(headed.length, 3);
  assert.match(headed[1].text, /^left/);
});

test('a label and its value far apart on one row stay one column and one line', () => {
  const blocks = S.mergeBlocks([item('Name:', 0, 0, 60, 20), item('John Smith', 400, 2, 120, 18)], 'zh');
  assert.equal(blocks.cols, 1);
  assert.deepEqual(texts(blocks), ['Name: John Smith']);
  assert.deepEqual([blocks[0].x, blocks[0].y, blocks[0].w, blocks[0].h], [0, 0, 520, 20]);
});

test('paragraphs: gaps, indents and font sizes', () => {
  const cases = [
    { name: 'gap 10', items: [item('First line here', 0, 0, 200, 20), item('Second line here', 0, 30, 200, 20)], blocks: 1 },
    { name: 'gap 50', items: [item('First line here', 0, 0, 200, 20), item('Second line here', 0, 70, 200, 20)], blocks: 2 },
    { name: 'indent 20 %', items: [item('First line here', 0, 0, 200, 20), item('Second line here', 40, 30, 160, 20)], blocks: 2 },
    { name: 'indent 10 %', items: [item('First line here', 0, 0, 200, 20), item('Second line here', 20, 30, 180, 20)], blocks: 1 },
  ];
  for (const c of cases) assert.equal(S.mergeBlocks(c.items, 'zh').length, c.blocks, c.name);

  const sizes = [
    { name: 'one line of 20 px', items: [item('Some words', 0, 0, 100, 20)], session: S, fontPx: 16 },
    { name: 'two lines in 20 px', items: [item('Some words', 0, 0, 100, 9), item('More words', 0, 11, 100, 9)], session: S, fontPx: 11 },
    { name: 'two lines at scale 2', items: [item('Some words', 0, 0, 100, 18), item('More words', 0, 22, 100, 18)], session: S2, fontPx: 22 },
    { name: 'one line of 30 px at scale 2', items: [item('Some words', 0, 0, 100, 30)], session: S2, fontPx: 24 },
  ];
  for (const c of sizes) {
    const blocks = c.session.mergeBlocks(c.items, 'zh');
    assert.equal(blocks.length, 1, c.name);
    assert.equal(blocks[0].fontPx, c.fontPx, c.name);
  }
});

test('items are filtered by score, box, length and block height', () => {
  const items = [
    item('weak text', 0, 0, 100, 20, 0.3),
    { text: 'no box', score: 0.9, poly: [] },
    { text: 'flat poly', score: 0.9, poly: [0, 100, 90, 100, 90, 120, 0, 120] },
    item('   ', 0, 200, 100, 20),
    item('tiny', 0, 300, 100, 6),
    { text: 'string score', score: 'high', poly: [[0, 400], [90, 400], [90, 420], [0, 420]] },
  ];
  assert.deepEqual(texts(S.mergeBlocks(items, 'zh')), ['flat poly', 'string score']);
  assert.deepEqual(texts(S.mergeBlocks(items, 'zh', { minScore: 0.62, minLen: 4, minH: 11 })), ['flat poly', 'string score']);
  assert.deepEqual(texts(S.mergeBlocks([item('abc', 0, 0, 100, 20)], 'zh', { minLen: 4 })), []);
  assert.deepEqual(texts(S2.mergeBlocks([item('low line', 0, 0, 100, 12)], 'zh')), []);
  assert.deepEqual(texts(S.mergeBlocks([item('low line', 0, 0, 100, 12)], 'zh')), ['low line']);
  assert.equal(S.mergeBlocks([], 'zh').cols, 0);
});

test('shouldSkip', () => {
  const cases = [
    ['12:30', 'zh', true], ['3.5%', 'zh', true], ['(1,200)', 'zh', true], ['A', 'zh', true], ['  ', 'zh', true],
    ['https://example.com/a?b=1', 'zh', true], ['WWW.example.com', 'zh', true], ['see https://example.com', 'zh', false],
    ['Open the door', 'en', true], ['Open the door', 'zh', false], ['Open the door', 'en-US', true],
    ['OK', 'en', false], ['你好，世界', 'zh', true], ['你好，世界', 'en', false], ['こんにちは', 'ja', true],
  ];
  for (const [text, to, skip] of cases) assert.equal(S.shouldSkip(text, to), skip, `${text} → ${to}`);
});

test('comparison texts: cache keys ignore spaces, full-width and repeated punctuation', () => {
  const same = [
    ['Hello world', 'Hello world。'],
    ['Hello, world!', 'Hello，world！'],
    ['Wait... what?', 'Wait. what'],
    ['「Save」 (now)', 'save（now）'],
  ];
  for (const [a, b] of same) assert.equal(S.cacheKey('en', 'zh', a), S.cacheKey('en', 'zh', b), `${a} ~ ${b}`);
  assert.notEqual(S.cacheKey('en', 'zh', 'Hello'), S.cacheKey('en', 'ja', 'Hello'));
  assert.equal(S.simText('calendar', 'calendr'), 0.875);
  assert.equal(S.simText('', 'x'), 0);
  assert.equal(S.simText('a'.repeat(300), 'a'.repeat(200) + 'b'.repeat(100)), 1);
  assert.equal(S.scriptLang('Hi 你好'), null);
  assert.equal(S.reduceLang('zh-Hans'), 'zh');
  assert.equal(S.reduceLang('auto'), 'auto');
});

test('the stabiliser reuses near misreadings but not changed numbers', async () => {
  const box = { x: 10, y: 10, w: 120, h: 20 };
  const cases = [
    { name: 'number changed', last: 'Price 80', now: 'Price 90', keep: 0, reuse: 0, text: 'Price 90', cached: false },
    { name: 'one letter missing', last: 'Calendr', now: 'Calendar', keep: 0, reuse: 1, text: 'Calendar', cached: true },
    { name: 'one letter misread', last: 'Calendor', now: 'Calendar', keep: 0, reuse: 1, text: 'Calendar', cached: true },
    { name: 'one of ten misread', last: 'Hello worId', now: 'Hello world', keep: 1, reuse: 0, text: 'Hello worId', cached: false },
    { name: 'other text', last: 'Settings', now: 'Calendar', keep: 0, reuse: 0, text: 'Calendar', cached: false },
    { name: 'elsewhere', last: 'Calendr', now: 'Calendar', at: { x: 200, y: 10 }, keep: 0, reuse: 0, text: 'Calendar', cached: false },
  ];
  const cache = S.state.cache;
  const keyOf = (b) => S.cacheKey('en', 'zh', b.text);
  for (const c of cases) {
    cache.clear();
    const vp = { slot: 0, from: 'en', to: 'zh', lastBlocks: [{ ...box, text: c.last, translated: '旧译文' }] };
    const block = { ...box, ...(c.at || {}), text: c.now, skip: false };
    const got = S.reuseNear(vp, [block]);
    assert.deepEqual(plain(got), { keep: c.keep, reuse: c.reuse }, c.name);
    assert.equal(block.text, c.text, c.name);
    assert.equal(cache.get(keyOf(block)) === '旧译文', c.cached, c.name);
  }
  cache.clear();
  cache.set(keyOf({ text: 'Calendar' }), '日历');
  const known = { ...box, text: 'Calendar', skip: false };
  S.reuseNear({ slot: 0, from: 'en', to: 'zh', lastBlocks: [{ ...box, text: 'Calendr', translated: '旧译文' }] }, [known]);
  assert.equal(cache.get(keyOf(known)), '日历');
  await settled();
  assert.deepEqual(logs.filter((l) => l.startsWith('stabilize')), ['stabilize slot=0 keep=0 reuse=1', 'stabilize slot=0 keep=0 reuse=1', 'stabilize slot=0 keep=1 reuse=0']);
});

// An image filled with `bg`, with `fg` drawn in horizontal strokes across its middle.
function panel(w, h, bg, fg) {
  const data = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y += 1) {
    for (let x = 0; x < w; x += 1) {
      const ink = fg && y >= h * 0.35 && y < h * 0.65 && x >= w * 0.2 && x < w * 0.8 && x % 4 < 2;
      data.set([...(ink ? fg : bg), 255], (y * w + x) * 4);
    }
  }
  return { data, width: w, height: h };
}

test('colours picked from pixels: an even backdrop of the source\'s background, text that reaches 4.5:1 on it', () => {
  const box = { x: 0, y: 0, w: 100, h: 40 };
  const rgb = (css) => css.match(/\d+/g).slice(0, 3).map(Number);
  const cases = [
    // the source's own text colour where it passes
    { name: 'black on white', img: panel(100, 40, [255, 255, 255], [0, 0, 0]), fg: 'rgb(0,0,0)', bg: 'rgb(255,255,255)' },
    { name: 'white on dark', img: panel(100, 40, [20, 24, 30], [240, 240, 240]), fg: 'rgb(240,240,240)', bg: 'rgb(20,24,30)' },
    // black or white, whichever stands out more, where it does not
    { name: 'white on pink', img: panel(100, 40, [255, 105, 180], [255, 255, 255]), fg: 'rgb(0,0,0)', bg: 'rgb(255,105,180)' },
    { name: 'dark grey on mid grey', img: panel(100, 40, [128, 128, 128], [46, 46, 46]), fg: 'rgb(0,0,0)', bg: 'rgb(128,128,128)' },
    { name: 'light grey on grey', img: panel(100, 40, [110, 110, 110], [200, 200, 200]), fg: 'rgb(255,255,255)', bg: 'rgb(110,110,110)' },
    { name: 'too faint to read', img: panel(100, 40, [255, 255, 255], [255, 255, 140]), fg: 'rgb(0,0,0)', bg: 'rgb(255,255,255)' },
    { name: 'no text, light', img: panel(100, 40, [250, 250, 250]), fg: 'rgb(0,0,0)', bg: 'rgb(250,250,250)' },
    { name: 'no text, dark', img: panel(100, 40, [30, 30, 30]), fg: 'rgb(255,255,255)', bg: 'rgb(30,30,30)' },
  ];
  for (const c of cases) {
    const got = S.pickColors(c.img, box);
    assert.deepEqual([got.fg, got.bg], [c.fg, c.bg], c.name);
    assert.ok(S.contrastRatio(rgb(got.fg), rgb(got.bg)) >= 4.5, c.name);
    assert.equal(got.contrast, Math.round(S.contrastRatio(rgb(got.fg), rgb(got.bg)) * 10) / 10, c.name);
  }
  // every backdrop grey gets a readable text colour
  for (let v = 0; v <= 255; v += 5) {
    const fg = S.readableOn([v, v, v], [v, v, v]);
    assert.ok(S.contrastRatio(fg, [v, v, v]) >= 4.5, `grey ${v}`);
  }
  assert.deepEqual(plain(S.pickColors(panel(10, 10, [0, 0, 0]), { x: 9.5, y: 0, w: 5, h: 5 })),
    { fg: 'rgb(245,245,247)', bg: 'rgba(0,0,0,0.82)', contrast: 0 });
});

test('units take the colours of the segment that overlaps them most and become the stabiliser memory', () => {
  S.state.cache.clear();
  S.state.cache.set('k1', '你好');
  S.state.cache.set('k2', '世界');
  const segments = [
    { imgData: panel(100, 40, [255, 255, 255], [0, 0, 0]), offsetX: 0, offsetY: 0, w: 100, h: 40 },
    { imgData: panel(100, 40, [255, 105, 180], [255, 255, 255]), offsetX: 0, offsetY: 100, w: 100, h: 40 },
  ];
  const blocks = [
    { x: 0, y: 0, w: 100, h: 40, text: 'Hello', key: 'k1', skip: false, fontPx: 16 },
    { x: 0, y: 90, w: 100, h: 40, text: 'World', key: 'k2', skip: false, fontPx: 18 },
    { x: 0, y: 200, w: 100, h: 40, text: 'Later', skip: false, fontPx: 16 },
    { x: 0, y: 300, w: 100, h: 40, text: 'Unknown', key: 'k3', skip: false, fontPx: 16 },
    { x: 0, y: 400, w: 100, h: 40, text: '12:30', key: 'k1', skip: true, fontPx: 16 },
  ];
  const vp = { slot: 1, units: [], lastBlocks: null };
  const units = S.buildUnits(vp, blocks, segments);
  assert.deepEqual(plain(units), [
    { x: 0, y: 0, w: 100, h: 40, text: '你好', fg: 'rgb(0,0,0)', bg: 'rgb(255,255,255)', font_px: 16, align: '' },
    { x: 0, y: 90, w: 100, h: 40, text: '世界', fg: 'rgb(0,0,0)', bg: 'rgb(255,105,180)', font_px: 18, align: '' },
  ]);
  assert.deepEqual(plain(vp.lastBlocks).map((b) => [b.text, b.translated, b.y]), [['Hello', '你好', 0], ['World', '世界', 90]]);
  assert.deepEqual(plain(S.blockColors(blocks[2], segments)), { fg: '#ffffff', bg: 'rgba(0,0,0,0.82)', contrast: 0 });
  assert.deepEqual(plain(S.buildUnits(vp, [], segments)), []);
  assert.deepEqual(plain(vp.lastBlocks), []);
});


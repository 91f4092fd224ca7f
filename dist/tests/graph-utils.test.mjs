// Geometry, colour, name-weight and hash utilities.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadCore, plain } from './graph-fixtures.mjs';

const eq = (actual, expected, message) => assert.deepEqual(plain(actual), plain(expected), message);
const page = loadCore();
const g = (name) => page.get(name);
const GeometryUtils = g('GeometryUtils');
const HashUtils = g('HashUtils');
const HASH_SALT = g('HASH_SALT');

test('colours: parsing, HSL, hover tint, mix, luminance and tone', () => {
  eq(g('hexToRgb')('#ABC'), [170, 187, 204]);
  eq(g('hexToRgb')('  #ff8000 '), [255, 128, 0]);
  for (const bad of ['red', '#12', '#12345g', 'ff0000', null, 7]) assert.equal(g('hexToRgb')(bad), null, String(bad));
  assert.equal(g('darkenColor')('red'), 'red');
  assert.equal(g('darkenColor')('#ff0000'), '#cf1717');
  assert.equal(g('darkenColor')('#ff0000', 0.5, 1), '#800000', 'saturation factor 1: channels times the lightness factor');
  const [h, s, l] = g('rgbToHsl')(255, 0, 0);
  eq([h, s, l], [0, 1, 0.5]);
  const grey = g('rgbToHsl')(128, 128, 128);
  assert.ok(Number.isNaN(grey[0]) && grey[1] === 0);
  eq(g('hslToRgb')(NaN, 0, 0.5), [128, 128, 128]);
  eq(g('hslToRgb')(120, 1, 0.25), [0, 128, 0]);
  eq(g('hslToRgb')(-120, 1, 0.5), [0, 0, 255]);
  for (const hex of ['#336699', '#ffcc00', '#8a2be2', '#010203']) {
    const rgb = g('hexToRgb')(hex);
    eq(g('hslToRgb')(...g('rgbToHsl')(...rgb)), rgb, `${hex} survives HSL and back`);
  }
  assert.equal(g('mixColor')('#000000', '#ffffff', 0.5), '#808080');
  assert.equal(g('mixColor')('#000000', '#ffffff', 7), '#ffffff');
  assert.equal(g('mixColor')('#000000', 'white', 0.5), '#000000');
  assert.equal(g('luminanceOf')('#ffffff'), 1);
  assert.equal(g('luminanceOf')('nope'), 0);
  assert.equal(g('toneColor')('#808080', 0.5, 0, 1), 'rgba(192,192,192,1)');
  assert.equal(g('toneColor')('#ff0000', -0.5, 120, 0.3), 'rgba(0,128,0,0.3)');
  assert.equal(g('toneColor')('nope', 0.5, 0, 1), 'nope');
});

test('names: weights by code point, slicing by weight', () => {
  assert.equal(g('nameTextWeight')('abcD中'), 3.5);
  assert.equal(g('nameTextWeight')('😀a'), 1.5);
  assert.equal(g('sliceNameByWeight')('abc', 1), 'ab');
  assert.equal(g('sliceNameByWeight')('中文名字', 2.5), '中文');
  assert.equal(g('sliceNameByWeight')('😀😀', 1), '😀');
  assert.deepEqual(['a', 'z', 'A', '1', '中', '.'].map(g('nameCharWeight')), [0.5, 0.5, 1, 1, 1, 1]);
});

test('image node rectangles', () => {
  const rect = g('imageRectFromAspect');
  eq(rect(2), { w: 480, h: 240 });
  eq(rect(0.25), { w: 160, h: 640 });
  eq(rect(-1), { w: 480, h: 480 });
  eq(rect(undefined), { w: 480, h: 480 });
  eq(rect(10), { w: 1600, h: 160 });
  const of = g('getImageNodeRect');
  eq(of({ imagePath: 'images/a.webp', imageAspect: 2, mergedInto: null }), { w: 480, h: 240 });
  for (const node of [null, { imagePath: null }, { imagePath: 'images/a', imageVisible: false }, { imagePath: 'images/a', mergedInto: 5 }]) {
    assert.equal(of(node), null, JSON.stringify(node));
  }
});

test('geometry: segments, boxes, screen to world', () => {
  assert.equal(GeometryUtils.distance(0, 0, 3, 4), 5);
  assert.equal(GeometryUtils.isPointInCircle(3, 4, 0, 0, 5), true);
  assert.equal(GeometryUtils.isPointInCircle(3, 4.1, 0, 0, 5), false);
  assert.equal(GeometryUtils.isPointOnSegment(50, 4, 0, 0, 100, 0), true, 'default tolerance 5');
  assert.equal(GeometryUtils.isPointOnSegment(50, 30, 0, 0, 100, 0), false);
  assert.equal(GeometryUtils.pointToSegmentDistance(50, 4, 0, 0, 100, 0), 4);
  assert.equal(GeometryUtils.pointToSegmentDistance(-3, 4, 0, 0, 100, 0), 5, 'clamped to the end');
  assert.equal(GeometryUtils.pointToSegmentDistance(3, 4, 0, 0, 0, 0), 5, 'zero-length segment');
  eq(GeometryUtils.getBoundingBox([{ x: 1, y: 5 }, { x: -3, y: 2 }, { x: 4, y: 9 }]),
    { minX: -3, maxX: 4, minY: 2, maxY: 9, centerX: 0.5, centerY: 5.5 });
  assert.equal(GeometryUtils.getBoundingBox([]), null);
  eq(GeometryUtils.screenToWorld(110, 70, { left: 10, top: 20 }, { scale: 2, offsetX: 50, offsetY: -50 }), { x: 25, y: 50 });

  const rect = { x: 10, y: 10, width: 20, height: 20 };
  const cases = [
    [[0, 20, 40, 20], true, 'crosses with both ends outside'],
    [[0, 5, 40, 5], false, 'runs alongside above'],
    [[15, 15, 16, 16], true, 'inside'],
    [[0, 0, 10, 10], true, 'touches a corner'],
    [[0, 70, 70, 0], false, 'passes the corner outside'],
    [[0, 35, 35, 0], true, 'cuts the corner'],
    [[25, 40, 25, 0], true, 'vertical through'],
  ];
  for (const [seg, expected, why] of cases) {
    assert.equal(GeometryUtils.segmentIntersectsRect(...seg, rect), expected, why);
    assert.equal(GeometryUtils.segmentIntersectsRect(...seg, { x: 30, y: 30, width: -20, height: -20 }), expected, `${why}, negative size`);
  }
});

test('hash and noise are deterministic per cell and channel', () => {
  assert.equal(HashUtils.hash2D(0, 0, 0), 0);
  const channels = Object.values(HASH_SALT).map((s) => HashUtils.hash2D(3, -7, s));
  assert.equal(new Set(channels).size, channels.length, 'each channel differs');
  for (const v of channels) assert.ok(v >= 0 && v < 1);
  assert.equal(HashUtils.hash2D(3, -7, 4), channels[3]);
  assert.equal(HashUtils.cellCoord(-0.5, 10), -1);
  assert.equal(HashUtils.cellCoord(25, 10), 2);

  const NoiseVoronoi = g('NoiseVoronoi');
  const Fractal = g('Fractal');
  const f1 = NoiseVoronoi.sample(123.4, -56.7, { cellSize: 40 });
  const f2 = NoiseVoronoi.sample(123.4, -56.7, { cellSize: 40, mode: 'F2' });
  assert.ok(f1 >= 0 && f2 >= f1);
  assert.ok(Math.abs(NoiseVoronoi.sample(123.4, -56.7, { cellSize: 40, mode: 'F2F1' }) - (f2 - f1)) < 1e-12);
  assert.ok(Math.abs(NoiseVoronoi.sample(123.4, -56.7, { cellSize: 40, mode: 'F1x2' }) - f1 * f2) < 1e-12);
  assert.ok(Math.abs(NoiseVoronoi.sample(1234, 5678, { cellSize: 100 }) - NoiseVoronoi.sample(12340, 56780, { cellSize: 1000 })) < 1e-9,
    'independent of the scale: divided by the cell size');
  assert.equal(Fractal.fbm(() => 0.5, 1, 2, {}, { octaves: 4, lacunarity: 2, roughness: 0.5 }), 0.5, 'normalised to the basis range');
  const seen = [];
  Fractal.fbm((x, y) => { seen.push([x, y]); return 1; }, 1, 2, {}, { octaves: 3, lacunarity: 3, roughness: 0.5 });
  eq(seen, [[1, 2], [3, 6], [9, 18]]);
  assert.equal(Fractal.fbm(NoiseVoronoi, 10, 10, { cellSize: 40 }, { octaves: 1 }), NoiseVoronoi.sample(10, 10, { cellSize: 40 }));
});

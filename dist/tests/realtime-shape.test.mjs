// The painted area of the real-time windows: rectangle merging, the round button's rows and the once-per-change
// report to the back end.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';

const { mergeRects, edges, ellipse, reporter } = loadPage(['realtime-shape.js']).get('RtShape');

const R = (x, y, w, h) => ({ x, y, w, h });
// values from the page's own realm, compared as plain data
const plain = (v) => JSON.parse(JSON.stringify(v));

test('merging: whole pixels, no empties, contained and edge-sharing neighbours joined', () => {
  const cases = [
    ['nothing', [], []],
    ['not a list', null, []],
    ['empty and broken ones go', [R(0, 0, 0, 5), R(0, 0, 5, -1), { x: 'a', y: 0, w: 1, h: 1 }, null], []],
    ['fractions grow outwards', [R(1.5, 2.2, 3, 3)], [R(1, 2, 4, 4)]],
    ['one inside another', [R(10, 10, 5, 5), R(0, 0, 50, 50)], [R(0, 0, 50, 50)]],
    ['side by side on one row', [R(10, 0, 10, 4), R(0, 0, 10, 4)], [R(0, 0, 20, 4)]],
    ['overlapping in a column', [R(0, 0, 8, 10), R(0, 5, 8, 10)], [R(0, 0, 8, 15)]],
    ['a gap keeps them apart', [R(0, 0, 10, 4), R(11, 0, 10, 4)], [R(0, 0, 10, 4), R(11, 0, 10, 4)]],
    ['different heights stay apart', [R(0, 0, 10, 4), R(10, 0, 10, 5)], [R(0, 0, 10, 4), R(10, 0, 10, 5)]],
    ['a chain joins through', [R(0, 0, 4, 4), R(8, 0, 4, 4), R(4, 0, 4, 4)], [R(0, 0, 12, 4)]],
    ['sorted top to bottom, then left to right', [R(50, 50, 2, 2), R(9, 0, 2, 2), R(0, 50, 2, 2)],
      [R(9, 0, 2, 2), R(0, 50, 2, 2), R(50, 50, 2, 2)]],
  ];
  for (const [name, input, want] of cases) assert.deepEqual(plain(mergeRects(input)), want, name);
});

test('a frame is four strips; a round button is one strip per row, widest in the middle', () => {
  assert.deepEqual(plain(mergeRects(edges(R(0, 0, 100, 40), 2))),
    [R(0, 0, 100, 2), R(0, 2, 2, 36), R(98, 2, 2, 36), R(0, 38, 100, 2)].sort((a, b) => a.y - b.y || a.x - b.x));
  const rows = ellipse(R(10, 10, 40, 40));
  assert.equal(rows.length, 40);
  const widths = rows.map((r) => r.w);
  assert.equal(Math.max(...widths), 40);
  assert.ok(widths[0] < 20 && widths[39] < 20, 'the corners stay uncovered');
  for (const r of rows) assert.ok(r.x >= 10 && r.x + r.w <= 50);
});

test('the report goes once for many paints, only when the area changed, and again after a failed send', async () => {
  const sent = [];
  const frames = [];
  let area = { rects: [R(0, 0, 10, 10)] };
  let fail = false;
  const shape = reporter({
    invoke: (cmd, args) => {
      sent.push([cmd, plain(args)]);
      return fail ? Promise.reject(new Error('gone')) : Promise.resolve();
    },
    collect: () => area,
    later: (fn) => frames.push(fn),
  });
  const tick = async () => {
    for (const f of frames.splice(0)) f();
    await new Promise((r) => setImmediate(r));
  };
  shape.schedule();
  shape.schedule();
  assert.equal(frames.length, 1, 'one report for many paints');
  await tick();
  assert.deepEqual(sent, [['rt_window_shape', { rects: [R(0, 0, 10, 10)] }]]);
  shape.schedule();
  await tick();
  assert.equal(sent.length, 1, 'the same area is not sent again');
  area = { rects: [R(0, 0, 10, 10), R(10, 0, 10, 10)], input: [R(0, 0, 1, 1)] };
  fail = true;
  shape.schedule();
  await tick();
  assert.deepEqual(sent[1][1], { rects: [R(0, 0, 20, 10)], input: [R(0, 0, 1, 1)] });
  fail = false;
  shape.schedule();
  await tick();
  assert.equal(sent.length, 3, 'a failed send is tried again');
});

// The session map without a window: the tidy layout (one message, two roots, a parent over three or two
// children), fitting and clamping, zoom limits, then the map itself over a small document with a recording
// canvas: what it draws for the path, a retried reply and the current leaf, wheel, drag, right-click and the
// full-text tooltip set as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './load.mjs';
import { htmlDom } from './fake-dom.mjs';
import { manualTimers } from './app-harness.mjs';
import { recordingCanvas, texts } from './canvas-fixtures.mjs';

const page = loadPage(['kestova-session-map.js']);
const get = page.get;
const plain = (v) => JSON.parse(JSON.stringify(v));

const msg = (id, parentId, createdAt, extra = {}) => ({ id, role: 'user', parentId, createdAt, origin: null, preview: id, content: id, ...extra });
function layoutOf(nodes) {
  const index = get('sessionMapIndex')({ nodes });
  const { positions, bounds } = get('sessionMapLayout')(index);
  return { at: Object.fromEntries([...positions].map(([id, p]) => [id, plain(p)])), bounds: plain(bounds) };
}

test('layout: leaves left to right, parents over their middle child, roots further apart', () => {
  const one = layoutOf([msg('q', null, 1)]);
  assert.deepEqual(one.at, { q: { x: 80, y: 0 } });
  assert.deepEqual(one.bounds, { minX: 0, maxX: 160, minY: -24, maxY: 24 });

  // a revoked first question and a new one: 160 + 24 + 48 apart, where siblings are 160 + 24 apart
  const roots = layoutOf([msg('new', null, 5), msg('old', null, 1)]);
  assert.deepEqual(roots.at, { old: { x: 80, y: 0 }, new: { x: 80 + 184 + 48, y: 0 } });

  // children sorted by time whatever the snapshot's order; three: over the middle one; two: halfway
  const three = layoutOf([msg('q', null, 1), msg('c', 'q', 4), msg('a', 'q', 2), msg('b', 'q', 3)]);
  assert.deepEqual(three.at, { a: { x: 80, y: 80 }, b: { x: 264, y: 80 }, c: { x: 448, y: 80 }, q: { x: 264, y: 0 } });
  const two = layoutOf([msg('q', null, 1), msg('a', 'q', 2), msg('b', 'q', 3), msg('a2', 'a', 4)]);
  assert.deepEqual(two.at, { a2: { x: 80, y: 160 }, a: { x: 80, y: 80 }, b: { x: 264, y: 80 }, q: { x: 172, y: 0 } });
  assert.deepEqual(two.bounds, { minX: 0, maxX: 344, minY: -24, maxY: 184 });

  // a parent chain that loops (a damaged tree) is still placed, once per message
  const loop = layoutOf([msg('x', 'y', 1), msg('y', 'x', 2), msg('r', null, 3)]);
  assert.deepEqual(Object.keys(loop.at).sort(), ['r', 'x', 'y']);
  assert.equal(get('sessionMapLayout')(get('sessionMapIndex')({ nodes: [] })).bounds, null);
});

test('fit, clamp and zoom', () => {
  const fit = get('sessionMapFit');
  const clamp = get('sessionMapClamp');
  const zoom = get('sessionMapZoom');
  // one message: scale 1, its centre in the middle of the canvas
  const small = { minX: 0, maxX: 160, minY: -24, maxY: 24 };
  const v1 = fit(small, 900, 600);
  assert.deepEqual(plain(v1), { scale: 1, offsetX: 450 - 80, offsetY: 300 });
  // twenty leaves side by side: (900 - 80) / 3656 is below the floor of 0.3
  const wide = { minX: 0, maxX: 20 * 184 - 24, minY: -24, maxY: 104 };
  const v2 = fit(wide, 900, 600);
  assert.equal(v2.scale, 0.3);
  assert.equal(v2.offsetX, 450 - (3656 / 2) * 0.3);
  // a fitting scale between: the height decides
  const tall = { minX: 0, maxX: 160, minY: -24, maxY: 1000 - 24 };
  assert.equal(fit(tall, 900, 600).scale, 520 / 1000);

  // a tree wider than the view keeps 40 px of margin at either edge; a small one stays centred on that axis
  const view = (offsetX, offsetY, scale = 1) => ({ scale, offsetX, offsetY });
  assert.equal(clamp(view(5000, 0, 0.3), wide, 900, 600).offsetX, 40);
  assert.equal(clamp(view(-5000, 0, 0.3), wide, 900, 600).offsetX, 900 - 3656 * 0.3 - 40);
  assert.equal(clamp(view(-100, 0, 0.3), wide, 900, 600).offsetX, -100);
  assert.deepEqual(plain(clamp(view(-999, 999), small, 900, 600)), { scale: 1, offsetX: 370, offsetY: 300 });

  // about the pointer: the world point under it stays put; the limits stop it
  const z = zoom(view(100, 50), 1.5, 400, 250);
  assert.equal(z.scale, 1.5);
  assert.deepEqual([(400 - z.offsetX) / z.scale, (250 - z.offsetY) / z.scale], [300, 200]);
  assert.equal(zoom(view(0, 0), 100, 0, 0).scale, 2);
  assert.equal(zoom(view(0, 0, 2), 1.1, 0, 0), null);
  assert.equal(zoom(view(0, 0), 0.01, 0, 0).scale, 0.3);
  assert.equal(zoom(view(0, 0, 0.3), 0.9, 0, 0), null);
});

test('opening: a tree that fits with readable labels is fitted; a long conversation opens at 11 px labels on the current message', () => {
  const openView = get('sessionMapOpenView');
  const layoutFor = (nodes) => get('sessionMapLayout')(get('sessionMapIndex')({ nodes }));
  const chain = (n) => Array.from({ length: n }, (_, i) => msg(`m${i}`, i ? `m${i - 1}` : null, i));
  const near = (a, b) => Math.abs(a - b) < 1e-9;
  const five = layoutFor(chain(5));
  assert.deepEqual(plain(openView(five, 'm4', 900, 600)), plain(get('sessionMapFit')(five.bounds, 900, 600)));

  // 34 messages: fitting would take the floor of 0.3 (3.6 px labels); the map opens with 12 px text at 11 px
  const long = layoutFor(chain(34));
  assert.equal(get('sessionMapFit')(long.bounds, 900, 600).scale, 0.3);
  const screen = (v, id) => { const p = long.positions.get(id); return [p.x * v.scale + v.offsetX, p.y * v.scale + v.offsetY]; };
  const mid = openView(long, 'm20', 900, 600);
  assert.equal(mid.scale * 12, 11);
  assert.ok(screen(mid, 'm20').every((v, i) => near(v, [450, 300][i])), 'a message in the middle of the tree is centred');
  // the last message: centred across; down the tree only as far as the edge allows (the tree ends 40 px above it)
  const last = openView(long, 'm33', 900, 600);
  const [x, y] = screen(last, 'm33');
  assert.ok(near(x, 450));
  assert.ok(near(long.bounds.maxY * last.scale + last.offsetY, 600 - 40));
  assert.ok(y > 300 && y + 24 * last.scale <= 600 - 40, 'its box on screen');
  // no current message: the tree's centre
  const none = openView(long, null, 900, 600);
  assert.ok(near(((long.bounds.minY + long.bounds.maxY) / 2) * none.scale + none.offsetY, 300));
});

// the map in a host 900 × 600 at (100, 50) of the window
function mapWith(snapshot) {
  const dom = htmlDom('<body><div class="session-map-content" id="host"><canvas id="c"></canvas></div></body>', {
    layout: { rect: (el) => (el.id === 'host' || el.id === 'c' ? { x: 100, y: 50, width: 900, height: 600 } : { width: 200, height: 40 }) },
  });
  const timers = manualTimers();
  const p = loadPage(['kestova-session-map.js'], { document: dom.document, window: dom.window, ...timers });
  const canvas = dom.byId('c');
  const { ctx } = recordingCanvas(1, 1);
  canvas.getContext = () => ctx;
  const calls = [];
  const SessionMap = p.get('SessionMap');
  const map = new SessionMap(canvas, {
    onRequestContextMenu: (id, x, y) => calls.push(['menu', id, x, y]),
    onDismissContextMenu: () => calls.push(['dismiss']),
  });
  map.open(snapshot);
  return { dom, timers, canvas, ctx, map, calls };
}

// q1 → a1 and its retry a1r (shown), then q2 → a2 (the current leaf)
const conversation = {
  currentLeafId: 'a2',
  pathIds: ['q1', 'a1r', 'q2', 'a2'],
  nodes: [
    msg('q1', null, 1, { content: '<b>第一问</b> 的全文' }),
    msg('a1', 'q1', 2, { role: 'assistant' }),
    msg('a1r', 'q1', 3, { role: 'assistant', origin: 'retry', preview: '这是一条非常非常长的回答预览文字超出方框' }),
    msg('q2', 'a1r', 4),
    msg('a2', 'q2', 5, { role: 'assistant' }),
  ],
};

test('drawing: the gold path, the blue retry, the ring round the current leaf, previews shortened', () => {
  const { ctx, canvas, map } = mapWith(conversation);
  assert.deepEqual([canvas.width, canvas.height], [900, 600]);
  // the tree is 344 × 288 in world units: scale 1, centred
  assert.deepEqual(plain(map.view), { scale: 1, offsetX: 450 - 172, offsetY: 300 - 120 });
  const fills = ctx.ops.filter((o) => o.op === 'fill').map((o) => o.fillStyle);
  assert.deepEqual(fills, ['#FF7EAA', '#FF7EAA', '#5B8DEF', '#FF7EAA', '#FF7EAA']);
  const strokes = ctx.ops.filter((o) => o.op === 'stroke').map((o) => [o.strokeStyle, o.lineWidth]);
  // edges in snapshot order: q1→a1 off the path, q1→a1r, a1r→q2, q2→a2 on it
  assert.deepEqual(strokes.slice(0, 4), [['rgba(255, 255, 255, 0.28)', 1], ['#FFC857', 2], ['#FFC857', 2], ['#FFC857', 2]]);
  // box borders, with the leaf's ring before its own border
  assert.deepEqual(strokes.slice(4), [['#FFC857', 2], ['rgba(255, 255, 255, 0.22)', 1], ['#FFC857', 2], ['#FFC857', 2], ['#FFC857', 1.5], ['#FFC857', 2]]);
  // every glyph measures 10 units here: 14 fit in 144 with the ellipsis
  assert.ok(texts(ctx).includes('这是一条非常非常长的回答预…'), texts(ctx).join('|'));

  const empty = mapWith({ nodes: [], pathIds: [], currentLeafId: null });
  assert.deepEqual(texts(empty.ctx), ['暂无消息']);
});

test('wheel, drag, right-click, tooltip and close', () => {
  const { dom, timers, canvas, map, calls } = mapWith(conversation);
  const at = (id) => {
    const r = map.boxRect(id);
    return { clientX: 100 + r.left + r.width / 2, clientY: 50 + r.top + r.height / 2 };
  };
  // zoom in as far as it goes, and no further; each turn dismisses the menu
  for (let i = 0; i < 3; i++) {
    const ev = canvas.fire('wheel', { deltaY: -1000, clientX: 550, clientY: 350 });
    assert.equal(ev.defaultPrevented, true);
  }
  assert.equal(map.view.scale, 2);
  assert.deepEqual(calls, [['dismiss'], ['dismiss'], ['dismiss']]);

  // a drag on empty canvas pans, held inside the 40 px margin however far the pointer goes (a row of eight
  // answers is wider than the canvas; across a short tree stays centred)
  const row = mapWith({ nodes: [msg('q', null, 0), ...Array.from({ length: 8 }, (_, i) => msg('a' + i, 'q', i + 1))], pathIds: [], currentLeafId: null });
  const s = row.map.view.scale;
  assert.equal(s, 11 / 12, 'fitted, its labels would be under 11 px');
  row.canvas.fire('mousedown', { button: 0, clientX: 105, clientY: 55 });
  assert.equal(row.canvas.style.cursor, 'grabbing');
  row.dom.window.fire('mousemove', { clientX: 5105, clientY: 5055 });
  assert.deepEqual([row.map.view.offsetX, row.map.view.offsetY], [40, 300 - 40 * s]);
  row.dom.window.fire('mousemove', { clientX: -5105, clientY: 55 });
  assert.equal(row.map.view.offsetX, 900 - 1448 * s - 40);
  row.dom.window.fire('mouseup', {});
  assert.equal(row.canvas.style.cursor, 'grab');
  row.dom.window.fire('mousemove', { clientX: 5105, clientY: 55 });
  assert.equal(row.map.view.offsetX, 900 - 1448 * s - 40, 'the drag ended with the release');
  // a press on a box does not pan
  row.canvas.fire('mousedown', { button: 0, clientX: 100 + row.map.boxRect('a0').left + 5, clientY: 50 + row.map.boxRect('a0').top + 5 });
  assert.equal(row.canvas.style.cursor, 'grab');

  // right-click on a box hands it to the panel; on empty canvas the menu is dismissed
  calls.length = 0;
  const a1 = at('a1');
  const menu = canvas.fire('contextmenu', a1);
  assert.equal(menu.defaultPrevented, true);
  canvas.fire('contextmenu', { clientX: 105, clientY: 640 });
  assert.deepEqual(calls, [['menu', 'a1', a1.clientX, a1.clientY], ['dismiss']]);

  // hovering: the full text after 500 ms, as text; moving on before then shows nothing
  const host = dom.byId('host');
  canvas.fire('mousemove', at('q1'));
  timers.tick(400);
  canvas.fire('mousemove', at('q2'));
  timers.tick(400);
  assert.equal(host.querySelectorAll('.session-map-tooltip').length, 0);
  canvas.fire('mousemove', at('q1'));
  timers.tick(500);
  const tips = host.querySelectorAll('.session-map-tooltip');
  assert.equal(tips.length, 1);
  assert.equal(tips[0].textContent, '<b>第一问</b> 的全文');
  assert.equal(tips[0].children.length, 0);
  assert.equal(tips[0].style.maxWidth, '360px');
  assert.equal(canvas.style.cursor, 'pointer');

  map.close();
  assert.equal(host.querySelectorAll('.session-map-tooltip').length, 0);
  assert.equal(canvas.listeners.length, 0);
  assert.equal(dom.window.listeners.length, 0);
  assert.equal(map.isOpen(), false);
});

test('tooltip placement: below the box, above it near the bottom, held inside the host', () => {
  const place = get('sessionMapTooltipPlace');
  const host = { width: 900, height: 600 };
  assert.deepEqual(plain(place({ left: 100, top: 100, bottom: 148 }, { width: 200, height: 80 }, host)), { left: 100, top: 156 });
  assert.deepEqual(plain(place({ left: 100, top: 480, bottom: 528 }, { width: 200, height: 80 }, host)), { left: 100, top: 392 });
  assert.deepEqual(plain(place({ left: 850, top: 100, bottom: 148 }, { width: 200, height: 80 }, host)), { left: 692, top: 156 });
  assert.deepEqual(plain(place({ left: -50, top: 10, bottom: 58 }, { width: 200, height: 580 }, host)), { left: 8, top: 4 });
});

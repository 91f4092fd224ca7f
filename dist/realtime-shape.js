// The painted area of a real-time window, told to the back end after each paint. Without a compositing manager the
// back end cuts the window down to these rectangles (its clear pixels would otherwise cover the screen in black); with
// one it keeps the window whole. Rectangles are in physical pixels, relative to the window.
(function (root) {
  'use strict';

  // Whole pixels, grown outwards; empty or broken rectangles are dropped.
  function snap(r) {
    const n = (v) => Number(v);
    if (!r || ![r.x, r.y, r.w, r.h].every((v) => Number.isFinite(n(v)))) return null;
    const x0 = Math.floor(n(r.x));
    const y0 = Math.floor(n(r.y));
    const x1 = Math.ceil(n(r.x) + n(r.w));
    const y1 = Math.ceil(n(r.y) + n(r.h));
    if (x1 <= x0 || y1 <= y0) return null;
    return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
  }

  const contains = (a, b) => a.x <= b.x && a.y <= b.y && a.x + a.w >= b.x + b.w && a.y + a.h >= b.y + b.h;

  // Two rectangles whose union is itself a rectangle: one holds the other, or they share a whole edge's span and
  // touch or overlap across it. Returns the union, or null.
  function join(a, b) {
    if (contains(a, b)) return a;
    if (contains(b, a)) return b;
    if (a.y === b.y && a.h === b.h && a.x <= b.x + b.w && b.x <= a.x + a.w) {
      const x = Math.min(a.x, b.x);
      return { x, y: a.y, w: Math.max(a.x + a.w, b.x + b.w) - x, h: a.h };
    }
    if (a.x === b.x && a.w === b.w && a.y <= b.y + b.h && b.y <= a.y + a.h) {
      const y = Math.min(a.y, b.y);
      return { x: a.x, y, w: a.w, h: Math.max(a.y + a.h, b.y + b.h) - y };
    }
    return null;
  }

  // The same area in fewer rectangles: whole pixels, no empty ones, none inside another, neighbours that form one
  // rectangle joined; sorted top to bottom, then left to right.
  function mergeRects(rects) {
    let list = (Array.isArray(rects) ? rects : []).map(snap).filter(Boolean);
    let changed = true;
    while (changed) {
      changed = false;
      const out = [];
      for (const r of list) {
        let cur = r;
        for (let i = 0; i < out.length; i += 1) {
          const j = join(out[i], cur);
          if (!j) continue;
          out.splice(i, 1);
          cur = j;
          changed = true;
          i = -1;
        }
        out.push(cur);
      }
      list = out;
    }
    return list.sort((a, b) => a.y - b.y || a.x - b.x);
  }

  // The frame of a rectangle, `width` thick: four strips that do not overlap.
  function edges(r, width) {
    const t = Math.max(1, Math.round(width));
    const side = Math.max(0, r.h - 2 * t);
    return [
      { x: r.x, y: r.y, w: r.w, h: t },
      { x: r.x, y: r.y + r.h - t, w: r.w, h: t },
      { x: r.x, y: r.y + t, w: t, h: side },
      { x: r.x + r.w - t, y: r.y + t, w: t, h: side },
    ];
  }

  // An ellipse inside a rectangle as one strip per pixel row.
  function ellipse(r) {
    const out = [];
    const rx = r.w / 2;
    const ry = r.h / 2;
    for (let row = 0; row < Math.round(r.h); row += 1) {
      const dy = (row + 0.5 - ry) / ry;
      const half = rx * Math.sqrt(Math.max(0, 1 - dy * dy));
      const x0 = Math.floor(r.x + rx - half);
      const x1 = Math.ceil(r.x + rx + half);
      if (x1 > x0) out.push({ x: x0, y: Math.floor(r.y) + row, w: x1 - x0, h: 1 });
    }
    return out;
  }

  // An element's box in physical pixels (null when it takes no room).
  function box(el, dpr) {
    if (!el || typeof el.getBoundingClientRect !== 'function') return null;
    const b = el.getBoundingClientRect();
    const k = Number(dpr) > 0 ? Number(dpr) : 1;
    if (!b || !(b.width > 0) || !(b.height > 0)) return null;
    return { x: (Number(b.left) || 0) * k, y: (Number(b.top) || 0) * k, w: b.width * k, h: b.height * k };
  }

  // Sends `collect()` ({rects, input?}, merged here) to the back end once after the `schedule()` calls of one task,
  // and only when it differs from what was sent last. A failed send is tried again on the next paint. Not tied to
  // animation frames: a page the web view counts as hidden gets none, and its window must still be cut to size.
  function reporter({ invoke, collect, later }) {
    let pending = false;
    let sent = '';
    const nextFrame = later || ((fn) => Promise.resolve().then(fn));
    function flush() {
      pending = false;
      const got = collect() || {};
      const args = { rects: mergeRects(got.rects) };
      if (got.input) args.input = mergeRects(got.input);
      const key = JSON.stringify(args);
      if (key === sent) return;
      sent = key;
      Promise.resolve()
        .then(() => invoke('rt_window_shape', args))
        .catch(() => {
          if (sent === key) sent = '';
        });
    }
    function schedule() {
      if (pending) return;
      pending = true;
      nextFrame(flush);
    }
    return { schedule, flush };
  }

  const api = { mergeRects, edges, ellipse, box, reporter };
  root.RtShape = api;
})(globalThis);

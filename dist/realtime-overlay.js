// The overlay of one real-time viewport. It only draws and reports: it paints the text units the main window
// computed, shows the viewport's outline and, while the window takes the mouse, its border, resize zones and
// buttons, asks whether to follow a window, and turns presses into commands and actions. Units arrive in physical
// pixels relative to the window and are drawn in CSS pixels.
(function () {
  'use strict';

  // ---------------------------------------------------------------- the bridge
  // The secondary windows' bridge (zq-invoke.js, loaded first). Opened in a browser, nothing is registered and
  // every call rejects.
  const invoke = (cmd, args) => zqInvoke(cmd, args || {});
  const listen = (name, handler) => {
    zqListen(name, (e) => handler((e && e.payload) || {}));
  };

  // ---------------------------------------------------------------- state
  const MIN_FONT_PX = 11;
  const FONT_STEP_PX = 1;
  const BACKDROP_SCRIM = 0.45;
  const CHIP_CACHE_LIMIT = 400;

  const SLOT = (function () {
    try {
      const n = Number(new URLSearchParams(location.search).get('slot'));
      return Number.isInteger(n) && n >= 0 ? n : 0;
    } catch (_) {
      return 0;
    }
  })();

  let paintedUnits = [];
  let paintedStyle = 'overlay';
  let lastRenderSig = '';
  const chipSizeCache = new Map();
  let measuredDpr = 0;
  let paintBg = null;

  const $ = (id) => document.getElementById(id);
  const stage = $('stage');
  const ask = $('rtFollowAsk');
  const hotParts = [$('rtHotBorder'), $('rtHotDrag'), $('rtHotClose'), ...document.querySelectorAll('.rt-zone')];

  const dpr = () => window.devicePixelRatio || 1;
  // physical pixels to CSS pixels (a missing or odd value counts 0)
  function css(v) {
    const n = Number(v);
    return (Number.isFinite(n) ? n : 0) / dpr();
  }
  const textOf = (u) => (u && u.text !== undefined && u.text !== null ? String(u.text) : '');

  // ---------------------------------------------------------------- the painted area
  // The units, and the outline, the hover controls and the follow question while they show. The outline counts as
  // its border and marks only: its faint inner veil is left out, so that without a compositing manager the
  // application under the viewport stays in sight.
  function paintedRects() {
    const k = dpr();
    const rects = [];
    const add = (el) => {
      const b = RtShape.box(el, k);
      if (b) rects.push(b);
    };
    for (const el of stage.children) add(el);
    const whole = { x: 0, y: 0, w: (Number(window.innerWidth) || 0) * k, h: (Number(window.innerHeight) || 0) * k };
    if ($('rt-frame').classList.contains('show')) {
      rects.push(...RtShape.edges(whole, k));
      add($('rtFrameNum'));
      for (const el of document.querySelectorAll('.rt-frame-corner')) add(el);
    }
    if ($('rtHotBorder').classList.contains('show')) {
      rects.push(...RtShape.edges(whole, 2 * k));
      for (const el of hotParts) if (el.id !== 'rtHotBorder') add(el);
    }
    if (ask.classList.contains('show')) add(ask);
    return { rects };
  }
  const shape = RtShape.reporter({ invoke, collect: paintedRects });

  function action(payload) {
    invoke('rt_overlay_action', { payload: Object.assign({ slot: SLOT }, payload) }).catch(() => {});
  }

  // ---------------------------------------------------------------- painting
  function syncDpr() {
    if (dpr() === measuredDpr) return;
    measuredDpr = dpr();
    chipSizeCache.clear();
    lastRenderSig = '';
  }

  // What a paint draws, except each unit's own background colour and font size: a repaint that changes only those
  // rebuilds nothing. Texts and the backdrop are held whole, so a new translation of the same length is drawn.
  function signature(units, style, bg) {
    const parts = [style, bg ? [bg.url, Math.round(css(bg.x)), Math.round(css(bg.y)), Math.round(css(bg.w)), Math.round(css(bg.h))].join(',') : '', units.length];
    for (const u of units) {
      const text = textOf(u);
      if (!text) continue;
      parts.push([text.length, text, Math.round(Number(u.x)), Math.round(Number(u.y)), Math.round(Number(u.w)),
        Math.round(Number(u.h)), u.fg || '', u.align || ''].join('\u0001'));
    }
    return parts.join('\u0002');
  }

  function render(units, style, bg) {
    const list = Array.isArray(units) ? units : [];
    const st = style === 'chip' ? 'chip' : 'overlay';
    if (bg !== undefined) paintBg = bg && typeof bg === 'object' && typeof bg.url === 'string' && bg.url ? bg : null;
    syncDpr();
    const sig = signature(list, st, paintBg);
    if (sig === lastRenderSig) return;
    lastRenderSig = sig;
    paintedUnits = list;
    paintedStyle = st;
    stage.textContent = '';
    stage.classList.toggle('chip', st === 'chip');
    // Every element goes in first, and the sizes are then read for all of them together, so that a paint lays the
    // page out a few times in all rather than a few times for each unit.
    const boxes = [];
    const chips = [];
    for (const u of list) {
      if (!textOf(u)) continue;
      if (st === 'chip' && u.align !== 'center') chips.push(addChip(u));
      else boxes.push(addUnit(u));
    }
    fitFonts(boxes);
    // Still too long: a notice (centred) stays clipped, a translation becomes a chip at its box's corner.
    const tooLong = boxes.filter((b) => b.u.align !== 'center' && overflows(b.el));
    for (const b of tooLong) chips.push(addChip(b.u, b.el));
    placeChips(chips);
    shape.schedule();
  }

  function place(el, u) {
    el.style.left = css(u.x) + 'px';
    el.style.top = css(u.y) + 'px';
    el.style.width = Math.max(1, css(u.w)) + 'px';
    el.style.height = Math.max(1, css(u.h)) + 'px';
  }

  const overflows = (el) => el.scrollWidth - el.clientWidth > 1 || el.scrollHeight - el.clientHeight > 1;

  // Lowers each box's font in whole steps, not below the smallest, until the box no longer overflows, which gives
  // the same size as stepping down one by one. The first try is a guess from how far the text overflows (its area
  // grows with the square of the font size), the second the guess's neighbour, which most often closes the range;
  // then the range is halved. All boxes try together, so each round lays the page out once for all of them.
  function fitFonts(boxes) {
    const todo = boxes.filter((b) => b.start > MIN_FONT_PX && overflows(b.el));
    const sizeAt = (b, k) => Math.max(MIN_FONT_PX, b.start - k * FONT_STEP_PX);
    const within = (b, k) => Math.min(Math.max(k, b.lo), b.hi - 1);  // a try below hi always narrows the range
    for (const b of todo) {
      // the answer lies in [lo, hi]; hi, the smallest size, is taken when nothing larger fits
      b.lo = 1;
      b.hi = Math.ceil((b.start - MIN_FONT_PX) / FONT_STEP_PX);
      const el = b.el;
      const ratio = Math.max(1, el.scrollHeight / Math.max(1, el.clientHeight), el.scrollWidth / Math.max(1, el.clientWidth));
      b.next = within(b, Math.round((b.start - b.start / Math.sqrt(ratio)) / FONT_STEP_PX));
      b.round = 0;
    }
    let open = todo.filter((b) => b.lo < b.hi);
    while (open.length) {
      for (const b of open) b.el.style.fontSize = sizeAt(b, b.next) + 'px';
      for (const b of open) {
        const tried = b.next;
        const over = overflows(b.el);
        if (over) b.lo = tried + 1;
        else b.hi = tried;
        b.round += 1;
        if (b.lo < b.hi) b.next = within(b, b.round === 1 ? (over ? tried + 1 : tried - 1) : (b.lo + b.hi) >> 1);
      }
      open = open.filter((b) => b.lo < b.hi);
    }
    for (const b of todo) b.el.style.fontSize = sizeAt(b, b.lo) + 'px';
  }

  function addUnit(u) {
    const box = document.createElement('div');
    box.className = u.align === 'center' ? 'rt-unit center' : 'rt-unit';
    box.textContent = textOf(u);
    place(box, u);
    box.style.color = u.fg || '#fff';
    if (paintBg) applyBackdrop(box, u);
    else box.style.background = u.bg || 'rgba(0,0,0,0.6)';
    const start = Math.max(8, css(u.font_px));
    box.style.fontSize = start + 'px';
    stage.appendChild(box);
    return { el: box, u, start };
  }

  const chipKey = (u) => [u.x, u.y, u.w, u.h].join(',') + '|' + textOf(u);

  // A capsule as large as its text, at most the unit's box; placed by placeChips. It takes the place of `replacing`
  // when given, else goes at the end.
  function addChip(u, replacing) {
    const chip = document.createElement('div');
    chip.className = 'rt-chip';
    chip.textContent = textOf(u);
    const w = Math.max(1, css(u.w));
    const h = Math.max(1, css(u.h));
    chip.style.maxWidth = w + 'px';
    chip.style.maxHeight = h + 'px';
    chip.style.fontSize = (h < 14 ? 11 : 12) + 'px';
    chip.style.color = '#fff';  // on its own dark capsule, whatever the source's colours
    if (replacing) stage.replaceChild(chip, replacing);
    else stage.appendChild(chip);
    return { el: chip, u, w, h };
  }

  // Puts each chip's right and bottom edges on its box's: all sizes are read first (from the cache, else measured
  // in one layout), then every chip is moved.
  function placeChips(chips) {
    for (const c of chips) {
      c.key = chipKey(c.u);
      c.size = chipSizeCache.get(c.key);
      if (c.size) continue;
      const r = c.el.getBoundingClientRect();
      c.size = { w: r.width, h: r.height };
      if (chipSizeCache.size >= CHIP_CACHE_LIMIT) chipSizeCache.clear();
      chipSizeCache.set(c.key, c.size);
    }
    for (const c of chips) {
      c.el.style.left = css(c.u.x) + c.w - c.size.w + 'px';
      c.el.style.top = css(c.u.y) + c.h - c.size.h + 'px';
    }
  }

  // A CSS url() holding any text safely.
  const cssUrl = (s) => 'url("' + String(s).replace(/["\\\n\r\f]/g, (c) => '\\' + c.charCodeAt(0).toString(16) + ' ') + '")';

  // The part of the backdrop that lies under the box, under a dark veil, with shadowed text.
  function applyBackdrop(box, u) {
    const bg = paintBg;
    const veil = `rgba(0,0,0,${BACKDROP_SCRIM})`;
    box.style.backgroundColor = 'transparent';
    box.style.backgroundImage = `linear-gradient(${veil}, ${veil}), ${cssUrl(bg.url)}`;
    box.style.backgroundRepeat = 'no-repeat, no-repeat';
    box.style.backgroundSize = `100% 100%, ${css(bg.w)}px ${css(bg.h)}px`;
    box.style.backgroundPosition = `0 0, ${-(css(u.x) - css(bg.x))}px ${-(css(u.y) - css(bg.y))}px`;
    box.style.textShadow = '0 1px 2px rgba(0,0,0,0.92), 0 0 2px rgba(0,0,0,0.75)';
  }

  // ---------------------------------------------------------------- the follow question
  function showAsk(text) {
    $('rtFollowAskText').textContent = text || '跟随这个窗口？';
    ask.classList.add('show');
    requestAnimationFrame(reportAskRect);
    shape.schedule();
  }
  function reportAskRect() {
    if (!ask.classList.contains('show')) return;
    const r = ask.getBoundingClientRect();
    const k = dpr();
    action({ action: 'follow-ask-rect',
      rect: { x: Math.round(r.left * k), y: Math.round(r.top * k), w: Math.round(r.width * k), h: Math.round(r.height * k) } });
  }
  function answerAsk(yes) {
    if (!ask.classList.contains('show')) return;
    ask.classList.remove('show');
    shape.schedule();
    action({ action: yes ? 'follow-yes' : 'follow-no' });
  }
  const hideAsk = () => {
    ask.classList.remove('show');
    shape.schedule();
  };
  const dismissAsk = () => answerAsk(false);

  // ---------------------------------------------------------------- presses
  function onPrimaryPress(el, then) {
    el.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      dismissAsk();
      then();
    });
  }
  onPrimaryPress($('rtHotDrag'), () => invoke('rt_overlay_begin_drag', { slot: SLOT }).catch(() => {}));
  for (const zone of document.querySelectorAll('.rt-zone'))
    onPrimaryPress(zone, () => invoke('rt_overlay_begin_resize', { slot: SLOT, dir: zone.dataset.dir }).catch(() => {}));
  $('rtHotClose').addEventListener('mousedown', (e) => e.preventDefault());
  $('rtHotClose').addEventListener('click', () => {
    dismissAsk();
    action({ action: 'close' });
  });
  $('rtFollowYes').addEventListener('click', () => answerAsk(true));
  $('rtFollowNo').addEventListener('click', () => answerAsk(false));

  window.addEventListener('resize', () => {
    chipSizeCache.clear();
    if (paintedUnits.length) render(paintedUnits, paintedStyle);
    reportAskRect();
    shape.schedule();
  });

  // ---------------------------------------------------------------- start
  $('rtFrameNum').textContent = String(SLOT + 1);
  listen('rt:paint', (p) => render(p.units, p.style, p.bg));
  listen('host:compositor', () => {
    lastRenderSig = '';
    render(paintedUnits, paintedStyle);
    shape.schedule();
  });
  listen('rt:frames', (p) => {
    $('rt-frame').classList.toggle('show', Boolean(p.frames));
    shape.schedule();
  });
  listen('rt:hot', (p) => {
    for (const el of hotParts) el.classList.toggle('show', Boolean(p.show));
    shape.schedule();
  });
  listen('rt:follow-ask', (p) => {
    const a = p.ask;
    if (a && typeof a.text === 'string' && a.text) showAsk(a.text);
    else hideAsk();
  });
  shape.schedule();
  action({ action: 'overlay-ready' });
})();

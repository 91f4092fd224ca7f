// The overlay of one real-time viewport. It only draws and reports: it paints the text units the main window
// computed, shows the viewport's outline and, while the window takes the mouse, its border, resize zones and
// buttons, asks whether to follow a window, and turns presses into commands and actions. Units arrive in physical
// pixels relative to the window and are drawn in CSS pixels.
(function () {
  'use strict';

  // ---------------------------------------------------------------- the bridge
  // Without the host's bridge (the page opened in a browser) nothing is registered and every call rejects.
  function invoke(cmd, args) {
    const pub = window.__VORELIN__;
    const internals = window.__VORELIN_INTERNALS__;
    const fn = (pub && pub.core && pub.core.invoke) || (internals && internals.invoke);
    if (typeof fn !== 'function') return Promise.reject(new Error('后端桥不可用：没有 invoke'));
    try {
      return Promise.resolve(fn(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  function listen(name, handler) {
    const pub = window.__VORELIN__;
    if (!pub || !pub.event || typeof pub.event.listen !== 'function') return;
    pub.event.listen(name, (e) => handler((e && e.payload) || {}));
  }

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
    for (const u of list) {
      if (!textOf(u)) continue;
      if (st === 'chip' && u.align !== 'center') buildChip(u);
      else buildUnit(u);
    }
  }

  function place(el, u) {
    el.style.left = css(u.x) + 'px';
    el.style.top = css(u.y) + 'px';
    el.style.width = Math.max(1, css(u.w)) + 'px';
    el.style.height = Math.max(1, css(u.h)) + 'px';
  }

  const overflows = (el) => el.scrollWidth - el.clientWidth > 1 || el.scrollHeight - el.clientHeight > 1;

  // Lowers the font in whole steps, not below the smallest, until the box no longer overflows. The size is found by
  // halving (each try lays the box out again), which gives the same size as stepping down one by one.
  function fitFont(box, start) {
    if (start <= MIN_FONT_PX || !overflows(box)) return;
    const sizeAt = (k) => Math.max(MIN_FONT_PX, start - k * FONT_STEP_PX);
    const last = Math.ceil((start - MIN_FONT_PX) / FONT_STEP_PX);  // sizeAt(last) is the smallest
    let lo = 1;
    let hi = last;  // the answer lies in [lo, hi]; the smallest size is taken when nothing larger fits
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      box.style.fontSize = sizeAt(mid) + 'px';
      if (overflows(box)) lo = mid + 1;
      else hi = mid;
    }
    box.style.fontSize = sizeAt(lo) + 'px';
  }

  function buildUnit(u) {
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
    fitFont(box, start);
    // Still too long: a notice (centred) stays clipped, a translation becomes a chip at its box's corner.
    if (u.align !== 'center' && overflows(box)) {
      box.remove();
      buildChip(u);
    }
  }

  const chipKey = (u) => [u.x, u.y, u.w, u.h].join(',') + '|' + textOf(u);

  // A capsule as large as its text, at most the unit's box, with its right and bottom edges on the box's.
  function buildChip(u) {
    const chip = document.createElement('div');
    chip.className = 'rt-chip';
    chip.textContent = textOf(u);
    const w = Math.max(1, css(u.w));
    const h = Math.max(1, css(u.h));
    chip.style.maxWidth = w + 'px';
    chip.style.maxHeight = h + 'px';
    chip.style.fontSize = (h < 14 ? 11 : 12) + 'px';
    chip.style.color = u.fg || '#fff';
    stage.appendChild(chip);
    const key = chipKey(u);
    let size = chipSizeCache.get(key);
    if (!size) {
      const r = chip.getBoundingClientRect();
      size = { w: r.width, h: r.height };
      if (chipSizeCache.size >= CHIP_CACHE_LIMIT) chipSizeCache.clear();
      chipSizeCache.set(key, size);
    }
    chip.style.left = css(u.x) + w - size.w + 'px';
    chip.style.top = css(u.y) + h - size.h + 'px';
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
    action({ action: yes ? 'follow-yes' : 'follow-no' });
  }
  const hideAsk = () => ask.classList.remove('show');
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
  });

  // ---------------------------------------------------------------- start
  $('rtFrameNum').textContent = String(SLOT + 1);
  listen('rt:paint', (p) => render(p.units, p.style, p.bg));
  listen('rt:frames', (p) => $('rt-frame').classList.toggle('show', Boolean(p.frames)));
  listen('rt:hot', (p) => { for (const el of hotParts) el.classList.toggle('show', Boolean(p.show)); });
  listen('rt:follow-ask', (p) => {
    const a = p.ask;
    if (a && typeof a.text === 'string' && a.text) showAsk(a.text);
    else hideAsk();
  });
  action({ action: 'overlay-ready' });
})();

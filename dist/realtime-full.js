// The full-screen layer of a one-shot translation pass: a transparent window over the monitor that draws the pass's
// units, every paint afresh; a press on a unit hides it, and the mouse passes through everywhere else. Boxes keep their font size (a long text is clipped); in the "chip"
// style every unit is a chip, centred ones too. Units arrive in physical pixels and are drawn in CSS pixels.
(function () {
  'use strict';

  // ---------------------------------------------------------------- the bridge
  // The secondary windows' bridge (zq-invoke.js, loaded first). Opened in a browser, nothing is registered and
  // every call rejects.
  const invoke = (cmd, args) => zqInvoke(cmd, args || {});
  const listen = (name, handler) => {
    zqListen(name, (e) => handler((e && e.payload) || {}));
  };

  // ---------------------------------------------------------------- painting
  const BACKDROP_SCRIM = 0.45;
  const stage = document.getElementById('stage');
  let paintedUnits = [];
  let paintedStyle = 'overlay';
  let paintBg = null;

  // The painted area: the units. The layer takes the mouse there only, where a press hides it; everywhere else
  // the mouse goes to the windows beneath.
  const dprNow = () => window.devicePixelRatio || 1;
  const shape = RtShape.reporter({
    invoke,
    collect: () => {
      const rects = [...stage.children].map((el) => RtShape.box(el, dprNow())).filter(Boolean);
      return { rects, input: rects };
    },
  });
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    invoke('rt_overlay_action', { payload: { action: 'full-hide', by: 'click' } }).catch(() => {});
  });

  function css(v) {
    const n = Number(v);
    return (Number.isFinite(n) ? n : 0) / (window.devicePixelRatio || 1);
  }
  const textOf = (u) => (u && u.text !== undefined && u.text !== null ? String(u.text) : '');
  const cssUrl = (s) => 'url("' + String(s).replace(/["\\\n\r\f]/g, (c) => '\\' + c.charCodeAt(0).toString(16) + ' ') + '")';

  function render(units, style, bg) {
    paintedUnits = Array.isArray(units) ? units : [];
    paintedStyle = style === 'chip' ? 'chip' : 'overlay';
    if (bg !== undefined) paintBg = bg && typeof bg === 'object' && typeof bg.url === 'string' && bg.url ? bg : null;
    stage.textContent = '';
    const chips = [];
    for (const u of paintedUnits) {
      if (!textOf(u)) continue;
      if (paintedStyle === 'chip') chips.push(addChip(u));
      else buildUnit(u);
    }
    // all chips are measured in one layout, then moved
    const sizes = chips.map((c) => c.el.getBoundingClientRect());
    chips.forEach((c, i) => {
      c.el.style.left = css(c.u.x) + c.w - sizes[i].width + 'px';
      c.el.style.top = css(c.u.y) + c.h - sizes[i].height + 'px';
    });
    shape.schedule();
  }

  function buildUnit(u) {
    const box = document.createElement('div');
    box.className = u.align === 'center' ? 'rt-unit center' : 'rt-unit';
    box.textContent = textOf(u);
    box.style.left = css(u.x) + 'px';
    box.style.top = css(u.y) + 'px';
    box.style.width = Math.max(1, css(u.w)) + 'px';
    box.style.height = Math.max(1, css(u.h)) + 'px';
    box.style.color = u.fg || '#fff';
    box.style.fontSize = Math.max(8, css(u.font_px)) + 'px';
    if (paintBg) {
      const veil = `rgba(0,0,0,${BACKDROP_SCRIM})`;
      box.style.backgroundColor = 'transparent';
      box.style.backgroundImage = `linear-gradient(${veil}, ${veil}), ${cssUrl(paintBg.url)}`;
      box.style.backgroundRepeat = 'no-repeat, no-repeat';
      box.style.backgroundSize = `100% 100%, ${css(paintBg.w)}px ${css(paintBg.h)}px`;
      box.style.backgroundPosition = `0 0, ${-(css(u.x) - css(paintBg.x))}px ${-(css(u.y) - css(paintBg.y))}px`;
      box.style.textShadow = '0 1px 2px rgba(0,0,0,0.92), 0 0 2px rgba(0,0,0,0.75)';
    } else {
      box.style.background = u.bg || 'rgba(0,0,0,0.6)';
    }
    stage.appendChild(box);
  }

  // A capsule as large as its text, at most the unit's box; render puts its right and bottom edges on the box's,
  // measuring it every time.
  function addChip(u) {
    const chip = document.createElement('div');
    chip.className = 'rt-chip';
    chip.textContent = textOf(u);
    const w = Math.max(1, css(u.w));
    const h = Math.max(1, css(u.h));
    chip.style.maxWidth = w + 'px';
    chip.style.maxHeight = h + 'px';
    chip.style.fontSize = (h < 14 ? 11 : 12) + 'px';
    chip.style.color = '#fff';  // on its own dark capsule, whatever the source's colours
    stage.appendChild(chip);
    return { el: chip, u, w, h };
  }

  window.addEventListener('resize', () => {
    if (paintedUnits.length) render(paintedUnits, paintedStyle);
  });

  listen('rt:full-paint', (p) => render(p.units, p.style, p.bg));
  // a compositing manager started or quit: everything is drawn afresh
  listen('host:compositor', () => render(paintedUnits, paintedStyle));
  shape.schedule();
  invoke('rt_overlay_action', { payload: { action: 'full-ready' } }).catch(() => {});
})();

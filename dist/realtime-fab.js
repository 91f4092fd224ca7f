// The floating button of the full-screen pass: a press goes to the back end's loop, which tells a click (run or
// cancel a pass) from a drag (move the button); the ring shows the pass's progress as the session reports it.
(function () {
  'use strict';

  // ---------------------------------------------------------------- the bridge
  // The secondary windows' bridge (zq-invoke.js, loaded first). Opened in a browser, nothing is registered and
  // every call rejects.
  const invoke = (cmd, args) => zqInvoke(cmd, args || {});
  const listen = (name, handler) => {
    zqListen(name, (e) => handler((e && e.payload) || {}));
  };

  // ---------------------------------------------------------------- the ring and the face
  const IDLE = 'rgba(255,255,255,0.14)';
  const fab = document.getElementById('fab');
  const ring = document.getElementById('ring');
  const core = document.getElementById('core');

  // A blue arc from the top, clockwise, over the fraction done; the idle ring below half a percent.
  function setRing(fraction) {
    const n = Number(fraction);
    const p = Math.min(1, Math.max(0, Number.isFinite(n) ? n : 0));
    if (p > 0.005) {
      const deg = (p * 360).toFixed(1);
      ring.style.background = `conic-gradient(#63b8ff 0deg ${deg}deg, ${IDLE} ${deg}deg 360deg)`;
    } else {
      ring.style.background = `conic-gradient(${IDLE} 0deg 360deg)`;
    }
  }

  function applyFull(full) {
    const f = full && typeof full === 'object' ? full : {};
    const running = f.phase === 'ocr' || f.phase === 'translate';
    fab.classList.toggle('spin', f.phase === 'ocr');
    fab.classList.toggle('cooling', f.cooling === true);
    if (f.phase === 'ocr') ring.style.background = '';  // the spinning gradient of the stylesheet shows
    else if (f.phase === 'translate' && Number(f.total) > 0) setRing(Number(f.done) / Number(f.total));
    else if (f.phase === 'done') setRing(1);
    else setRing(0);
    core.textContent = f.phase === 'done' ? '✓' : '译';
    if (f.phase === 'ocr') core.title = '识别中';
    else if (f.phase === 'translate') core.title = `翻译 ${Number(f.done) || 0}/${Number(f.total) || 0}`;
    else if (!running && f.cooling === true) core.title = '刚跑过，稍等 1 秒';
    else core.title = '全屏翻译（点一下跑一次）';
  }

  // The painted area: the round button.
  const shape = RtShape.reporter({
    invoke,
    collect: () => {
      const b = RtShape.box(fab, window.devicePixelRatio || 1);
      return { rects: b ? RtShape.ellipse(b) : [] };
    },
  });
  window.addEventListener('resize', () => shape.schedule());

  fab.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    invoke('rt_fab_begin_drag', {}).catch(() => {});
  });
  listen('rt:full-progress', (p) => applyFull(p.full));
  setRing(0);
  shape.schedule();
})();

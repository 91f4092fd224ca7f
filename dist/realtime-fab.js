// The floating button of the full-screen pass: a press goes to the back end's loop, which tells a click (run or
// cancel a pass) from a drag (move the button); the ring shows the pass's progress as the session reports it.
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

  fab.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    invoke('rt_fab_begin_drag', {}).catch(() => {});
  });
  listen('rt:full-progress', (p) => applyFull(p.full));
  setRing(0);
})();

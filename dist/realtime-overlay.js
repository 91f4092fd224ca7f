// 视口覆盖层页（临时替身）：画主窗口推来的译文单元，显示边框与热区，
// 按下拖动块或缩放热区时交给后端的指针循环。
(function () {
  'use strict';
  let SLOT = 0;
  try {
    const n = Number(new URLSearchParams(location.search).get('slot'));
    if (Number.isInteger(n) && n >= 0) SLOT = n;
  } catch (_) { /* 读不到就是 0 */ }
  const $ = (id) => document.getElementById(id);
  const action = (payload) => zqInvoke('rt_overlay_action', { payload: Object.assign({ slot: SLOT }, payload) }).catch(() => {});

  $('rtFrameNum').textContent = String(SLOT + 1);
  zqListen('rt:paint', (e) => RtStandIn.paint($('stage'), (e.payload || {}).units));
  zqListen('rt:frames', (e) => $('rt-frame').classList.toggle('show', !!(e.payload || {}).frames));
  zqListen('rt:hot', (e) => document.body.classList.toggle('hot', !!(e.payload || {}).show));
  RtStandIn.onPrimaryPress($('rtHotDrag'), 'rt_overlay_begin_drag', { slot: SLOT });
  for (const zone of document.querySelectorAll('.rt-zone'))
    RtStandIn.onPrimaryPress(zone, 'rt_overlay_begin_resize', { slot: SLOT, dir: zone.dataset.dir });
  action({ action: 'overlay-ready' });
})();

// 全屏层页（临时替身）：画全屏一次翻译的译文单元。
(function () {
  'use strict';
  zqListen('rt:full-paint', (e) => RtStandIn.paint(document.getElementById('stage'), (e.payload || {}).units));
  zqInvoke('rt_overlay_action', { payload: { action: 'full-ready' } }).catch(() => {});
})();

// 悬浮按钮页（临时替身）：按下交给后端的拖动循环（它分辨点击与拖动），显示全屏翻译的阶段。
(function () {
  'use strict';
  const fab = document.getElementById('fab');
  RtStandIn.onPrimaryPress(fab, 'rt_fab_begin_drag', {});
  zqListen('rt:full-progress', (e) => {
    const full = (e.payload || {}).full || {};
    document.getElementById('core').textContent = full.phase === 'done' ? '✓' : '译';
  });
})();

// 实时翻译历史窗口页（临时替身）：标题栏拖动与关闭；收到刷新通知时记下次数。
(function () {
  'use strict';
  let refreshes = 0;
  document.querySelector('header').addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.target.tagName !== 'BUTTON') zqInvoke('zq_window_start_dragging', {}).catch(() => {});
  });
  document.getElementById('close').addEventListener('click', () => zqInvoke('rt_records_close', {}).catch(() => {}));
  zqListen('rtRec:refresh', () => {
    refreshes += 1;
    document.body.dataset.refreshes = String(refreshes);
  });
})();

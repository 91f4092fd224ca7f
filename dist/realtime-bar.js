// 顶部条页（临时替身）：显示会话推来的状态。点布局名进入打字模式（顶部条接管键盘），
// 回车或 Esc 结束编辑，键盘还给原来的窗口。
(function () {
  'use strict';
  const name = document.getElementById('layoutName');
  let editing = false;
  zqListen('rt:bar', (e) => {
    const p = e.payload || {};
    document.getElementById('state').textContent = typeof p.status === 'string' ? p.status : '实时翻译';
  });
  name.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || editing) return;
    editing = true;
    zqInvoke('rt_bar_edit', { on: true }).catch(() => {});
  });
  name.addEventListener('keydown', (e) => {
    if (!editing || (e.key !== 'Enter' && e.key !== 'Escape')) return;
    editing = false;
    name.blur();
    zqInvoke('rt_bar_edit', { on: false }).catch(() => {});
  });
  zqInvoke('rt_bar_action', { payload: { action: 'refresh' } }).catch(() => {});
})();

// 实时翻译各窗口页的临时替身共用的小工具（正式页面落地后随之删除）。
// 只画、只转发：把译文单元画进舞台，按下时交给后端跟随指针。
'use strict';

const RtStandIn = (function () {
  // 单元是物理像素，页面按设备像素比换成 CSS 像素
  function css(v) {
    const n = Number(v);
    return (Number.isFinite(n) ? n : 0) / (window.devicePixelRatio || 1);
  }

  function paint(stage, units) {
    stage.textContent = '';
    for (const u of Array.isArray(units) ? units : []) {
      if (!u || !u.text) continue;
      const box = document.createElement('div');
      box.className = 'rt-unit' + (u.align === 'center' ? ' center' : '');
      box.textContent = String(u.text);  // 外来文字只当文本
      box.style.left = css(u.x) + 'px';
      box.style.top = css(u.y) + 'px';
      box.style.width = Math.max(1, css(u.w)) + 'px';
      box.style.height = Math.max(1, css(u.h)) + 'px';
      box.style.color = u.fg || '#fff';
      box.style.background = u.bg || 'rgba(0,0,0,0.6)';
      box.style.fontSize = Math.max(8, css(u.font_px)) + 'px';
      stage.appendChild(box);
    }
  }

  // 主键按下时调用 cmd（失败忽略：窗口或主窗口可能已经不在）
  function onPrimaryPress(el, cmd, args) {
    el.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      zqInvoke(cmd, typeof args === 'function' ? args(e) : args).catch(() => {});
    });
  }

  return { paint, onPrimaryPress };
})();

// 由页面的内联加载器带来：按同一时间戳依次加载 zq-invoke.js 与页面脚本（data-page）。
(function () {
  const me = document.currentScript;
  if (!me || !me.dataset.page) return;
  const stamp = new URL(me.src).searchParams.get('v') || String(Date.now());
  for (const name of ['zq-invoke.js', me.dataset.page]) {
    const s = document.createElement('script');
    s.src = name + '?v=' + stamp;
    s.async = false;
    document.body.appendChild(s);
  }
})();

// 提示层：任何带 data-tooltip 属性的元素（或它里面），指针停 350 ms 后在它下方显示这段文字（当时读到的属性，
// 页面可以随时改它；空文字不显示）。没有 data-tooltip 而文字被截断的元素（省略号收尾的文字、被挤窄的下拉框）
// 显示它的全文。每页装一次（window.__zqTipInstalled），主窗口页面在 19 个脚本之后加载它，
// 辅助窗口的页面要提示时把它加进自己的加载器。按下、滚轮、按键（捕获阶段）、窗口失焦与改变大小都会收起它。
'use strict';

const ZQ_TIP_DELAY_MS = 350;
const ZQ_TIP_GAP = 8;
const ZQ_TIP_EDGE = 6;

// 提示框的位置：元素下方 8 px、水平居中；离左右边至少 6 px；越过下边（留 6 px）改到元素上方 8 px；不高于顶边 6 px
function zqTipPlacement(rect, w, h, vw, vh) {
  let left = rect.left + rect.width / 2 - w / 2;
  left = Math.max(ZQ_TIP_EDGE, Math.min(left, vw - ZQ_TIP_EDGE - w));
  let top = rect.bottom + ZQ_TIP_GAP;
  if (top + h > vh - ZQ_TIP_EDGE) top = rect.top - ZQ_TIP_GAP - h;
  return { left, top: Math.max(ZQ_TIP_EDGE, top) };
}

// 指针下被截断的文字：从 el 往上至多三层，第一个比自己的框宽、又以省略号收尾的元素的全文（下拉框是选中项的文字）；
// 没有时为 ""。
function zqCutText(el, styleOf) {
  for (let at = el, depth = 0; at && at.nodeType === 1 && depth < 3; at = at.parentNode, depth++) {
    if (!(at.scrollWidth > at.clientWidth + 1)) continue;
    if (at.tagName === 'SELECT') {
      const o = at.options && at.selectedIndex >= 0 ? at.options[at.selectedIndex] : null;
      return o ? String(o.text || '').trim() : '';
    }
    const style = styleOf(at);
    if (style && style.textOverflow === 'ellipsis') return String(at.textContent || '').trim();
  }
  return '';
}

(function installTooltipLayer() {
  if (typeof window === 'undefined' || typeof document === 'undefined' || !document || window.__zqTipInstalled) return;
  window.__zqTipInstalled = true;
  let layer = null;
  let current = null;
  let timer = null;

  const ensureLayer = () => {
    if (layer) return layer;
    layer = document.createElement('div');
    layer.id = 'zqTipLayer';
    Object.assign(layer.style, {
      position: 'fixed', left: '0px', top: '0px', maxWidth: '320px', padding: '4px 9px', background: '#2a2a3a', color: '#fff',
      fontSize: '12px', lineHeight: '1.45', borderRadius: '5px', whiteSpace: 'pre-line', zIndex: '10050', pointerEvents: 'none',
      display: 'none', visibility: 'visible', boxShadow: '0 4px 14px rgba(0,0,0,0.35)', wordBreak: 'break-word',
    });
    document.body.appendChild(layer);
    return layer;
  };

  const hide = () => {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    if (layer) layer.style.display = 'none';
  };

  const styleOf = (el) => (typeof window.getComputedStyle === 'function' ? window.getComputedStyle(el) : null);
  const tipText = (el) => (el.hasAttribute('data-tooltip') ? String(el.getAttribute('data-tooltip') || '').trim() : zqCutText(el, styleOf));

  const show = (el) => {
    const text = tipText(el);
    if (text === '' || !el.isConnected) {
      hide();
      return;
    }
    const tip = ensureLayer();
    tip.textContent = text;
    tip.style.display = 'block';
    const r = el.getBoundingClientRect();
    const t = tip.getBoundingClientRect();
    const pos = zqTipPlacement(r, t.width, t.height, window.innerWidth, window.innerHeight);
    tip.style.left = `${Math.round(pos.left)}px`;
    tip.style.top = `${Math.round(pos.top)}px`;
  };

  document.addEventListener('mouseover', (e) => {
    const t = e.target;
    let el = t && typeof t.closest === 'function' ? t.closest('[data-tooltip]') : null;
    if (!el && t && t.nodeType === 1 && zqCutText(t, styleOf) !== '') el = t;
    if (!el) {
      current = null;
      hide();
      return;
    }
    if (el === current) return;
    current = el;
    hide();
    timer = setTimeout(() => {
      timer = null;
      if (current === el) show(el);
    }, ZQ_TIP_DELAY_MS);
  }, true);

  document.addEventListener('mouseout', (e) => {
    if (!current) return;
    const to = e.relatedTarget;
    if (to && current.contains(to)) return;
    if (e.target !== current && !current.contains(e.target)) return;
    current = null;
    hide();
  }, true);

  for (const type of ['mousedown', 'wheel', 'keydown']) document.addEventListener(type, hide, { capture: true, passive: true });
  window.addEventListener('blur', hide);
  window.addEventListener('resize', hide);
})();

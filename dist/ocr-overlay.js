// 框选叠加页：盖住一整块显示器，铺上热键按下那一刻冻结的画面，用户拖出一个矩形。
// 矩形从同一张冻结画面里裁出（不再截一次屏），编成 PNG 交给后端：截图存文件，识别与翻译交给主窗口。
// Esc、右键、失去焦点取消；载入时与 "ocrOverlay:refresh"（复用的窗口）时换上新画面，画好后才让后端显示窗口。
// 启动时预先建好的窗口（地址带 ?standby）载入时不换画面，只告诉后端页面好了（"ocrOverlay:pageReady"），等打开时的刷新。
// 画面到之前就按下拖出的框留着，画面一到就照它裁。
'use strict';

const CaptureOverlay = (function () {
  const MIN_SIDE = 4;      // 宽或高不到 4 个逻辑像素的框不算数，叠加层留着
  const SHOW_GUARD_MS = 600;
  const STANDBY_DRAW_MS = 1000;
  const TIP_GAP = 6;
  const TIP_EST = { w: 64, h: 20 };  // 尺寸提示还没排版时按这个估算
  const FRAME_URL = 'zqfreeze://localhost/frame';
  const HINT_SHOT = '拖动框选截图区域 · Esc / 右键取消';
  const HINT_OTHER = '拖动框选要识别的区域 · Esc / 右键取消';

  function hintFor(purpose) {
    return purpose === 'shot' ? HINT_SHOT : HINT_OTHER;
  }

  // 两点张成的矩形：左上角取小者，宽高取绝对值
  function spanRect(a, b) {
    return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(b.x - a.x), h: Math.abs(b.y - a.y) };
  }

  // 尺寸提示放在框右下角外 6 px；右边出界就贴框的右边往里放，下边出界就挪到框的上方
  function tipPosition(rect, tipW, tipH, winW, winH) {
    const w = tipW > 0 ? tipW : TIP_EST.w;
    const h = tipH > 0 ? tipH : TIP_EST.h;
    let left = rect.x + rect.w + TIP_GAP;
    let top = rect.y + rect.h + TIP_GAP;
    if (left + w > winW) left = Math.max(0, rect.x + rect.w - w - TIP_GAP);
    if (top + h > winH) top = Math.max(0, rect.y - h - TIP_GAP);
    return { left, top };
  }

  function sizeText(rect) {
    return Math.round(rect.w) + ' × ' + Math.round(rect.h);
  }

  // 页面像素的框换成冻结画面里的像素：每个方向各按 原始尺寸 / 显示尺寸 缩放，四个数各自取整；
  // 宽或高不到 1 像素时为 null
  function cropRect(rect, natural, shown) {
    const kx = natural.w / shown.w;
    const ky = natural.h / shown.h;
    const out = { sx: Math.round(rect.x * kx), sy: Math.round(rect.y * ky), sw: Math.round(rect.w * kx), sh: Math.round(rect.h * ky) };
    return out.sw >= 1 && out.sh >= 1 ? out : null;
  }

  // data URL 里第一个逗号之后的部分
  function dataUrlBase64(url) {
    const s = String(url || '');
    const i = s.indexOf(',');
    return i < 0 ? '' : s.slice(i + 1);
  }

  function start(doc, win) {
    const $ = (id) => doc.getElementById(id);
    const freeze = $('freeze');
    const mask = $('mask');
    const hole = $('hole');
    const tip = $('sizeTip');
    const hint = $('hint');
    const stamp = Date.now();
    // frame: the promise of this opening's frame painted (true) or replaced by another opening (false)
    const state = { token: 0, shownToken: 0, focusedToken: 0, paintedToken: 0, closedToken: 0, committed: false, drag: null, frameUrl: '', frame: null };
    // The frame is read with CORS (its scheme allows any origin), so the crop draws the decoded picture on the
    // screen into a canvas that stays readable: the 8 MB frame is not carried over the scheme a second time.
    freeze.crossOrigin = 'anonymous';
    let framePainted = null;
    let guard = null;

    const show = (el, on) => { el.style.display = on ? 'block' : 'none'; };

    function unselected() {
      state.drag = null;
      show(hole, false);
      show(tip, false);
      show(mask, true);
    }

    function showWindow(mine) {
      // an opening the page closed already (the window shown at once, closed before its frame was painted)
      if (mine !== state.token || state.closedToken === mine) return;
      if (guard !== null) win.clearTimeout(guard);
      guard = null;
      if (state.shownToken === mine) return;
      state.shownToken = mine;
      zqInvoke('zq_show_overlay', {}).catch(() => {});
    }

    function refresh() {
      state.committed = false;
      unselected();
      const mine = ++state.token;
      // 用途决定提示；答复来之前不显示窗口，免得露出上一次的提示
      const purpose = zqInvoke('zq_get_overlay_purpose', {})
        .then((p) => { hint.textContent = hintFor(p); })
        .catch(() => { hint.textContent = HINT_OTHER; });
      freeze.onload = null;
      freeze.removeAttribute('src');  // 上一次的画面绝不再露面
      if (framePainted) framePainted(false);
      state.frame = new Promise((resolve) => { framePainted = resolve; });
      const painted = framePainted;
      if (guard !== null) win.clearTimeout(guard);
      guard = win.setTimeout(() => { guard = null; showWindow(mine); }, SHOW_GUARD_MS);
      freeze.onload = () => {
        if (mine !== state.token) return;
        const decoded = typeof freeze.decode === 'function' ? freeze.decode().catch(() => {}) : Promise.resolve();
        Promise.all([decoded, purpose]).then(() => {
          if (mine === state.token) state.paintedToken = mine;
          painted(mine === state.token);
          showWindow(mine);
        });
      };
      state.frameUrl = FRAME_URL + '?t=' + stamp + '-' + mine;
      freeze.src = state.frameUrl;
      return purpose;
    }

    function paint() {
      const r = spanRect(state.drag.from, state.drag.to);
      Object.assign(hole.style, { left: r.x + 'px', top: r.y + 'px', width: r.w + 'px', height: r.h + 'px' });
      show(hole, true);
      show(mask, false);
      tip.textContent = sizeText(r);
      show(tip, true);
      const p = tipPosition(r, tip.offsetWidth, tip.offsetHeight, win.innerWidth, win.innerHeight);
      tip.style.left = p.left + 'px';
      tip.style.top = p.top + 'px';
    }

    function close() {
      state.committed = true;
      unselected();
      park();
    }

    // The frame leaves with the window, so that the next opening, shown before its own frame arrives, never
    // shows this one.
    function park() {
      state.closedToken = state.token;
      if (guard !== null) win.clearTimeout(guard);
      guard = null;
      freeze.onload = null;
      freeze.removeAttribute('src');
      zqInvoke('zq_close_overlay', {}).catch(() => {});
    }

    function crop(rect) {
      const c = cropRect(rect, { w: freeze.naturalWidth, h: freeze.naturalHeight }, displayedSize());
      if (!c) throw new Error('region under a pixel');
      const canvas = doc.createElement('canvas');
      canvas.width = c.sw;
      canvas.height = c.sh;
      const ctx = canvas.getContext('2d');
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(freeze, c.sx, c.sy, c.sw, c.sh, 0, 0, c.sw, c.sh);
      const base64 = dataUrlBase64(canvas.toDataURL('image/png'));
      if (!base64) throw new Error('no PNG');
      return base64;
    }

    function displayedSize() {
      const r = freeze.getBoundingClientRect();
      return { w: r.width, h: r.height };
    }

    const frameLoaded = () => {
      const shown = displayedSize();
      return state.paintedToken === state.token && freeze.complete && freeze.naturalWidth > 0 && freeze.naturalHeight > 0 && shown.w > 0 && shown.h > 0;
    };

    async function commit() {
      const rect = spanRect(state.drag.from, state.drag.to);
      if (rect.w < MIN_SIDE || rect.h < MIN_SIDE) {
        unselected();
        return;
      }
      state.committed = true;
      const mine = state.token;
      // dragged before the frame arrived: the hole stays until it does, then the crop is taken from it
      if (!frameLoaded()) {
        const arrived = state.frame ? await state.frame : false;
        if (mine !== state.token) return;
        if (!arrived || !frameLoaded()) {
          unselected();
          park();
          return;
        }
      }
      unselected();
      let base64;
      try {
        base64 = crop(rect);
      } catch (_) {
        park();
        return;
      }
      try {
        await zqInvoke('zq_relay_ocr_region', { base64 });
      } catch (_) {
        // 失败不提示：叠加层照样关掉
      }
      park();
    }

    const point = (e) => ({ x: e.clientX, y: e.clientY });

    win.addEventListener('mousedown', (e) => {
      if (state.committed) return;
      if (e.button === 2) close();
      else if (e.button === 0) state.drag = { from: point(e), to: point(e) };
    });
    win.addEventListener('mousemove', (e) => {
      if (state.committed || !state.drag) return;
      state.drag.to = point(e);
      paint();
    });
    win.addEventListener('mouseup', (e) => {
      if (state.committed || !state.drag || e.button !== 0) return;
      state.drag.to = point(e);
      commit();
    });
    win.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && !state.committed) close();
    });
    // The web view can miss the key-down of the first press in a window shown again right after it was closed by
    // Escape; its release still counts.
    win.addEventListener('keyup', (e) => {
      if (e.key === 'Escape' && !state.committed && onScreen()) close();
    });
    // The window of this opening is on the screen: the page showed it, or the back end did at once (it took the
    // focus then). An Escape or a lost focus then closes it.
    const onScreen = () => state.shownToken === state.token || state.focusedToken === state.token;
    win.addEventListener('focus', () => { state.focusedToken = state.token; });
    win.addEventListener('blur', () => {
      if (!state.committed && onScreen()) close();
    });
    win.addEventListener('contextmenu', (e) => { if (e.preventDefault) e.preventDefault(); });
    win.addEventListener('selectstart', (e) => { if (e.preventDefault) e.preventDefault(); });
    win.addEventListener('dragstart', (e) => { if (e.preventDefault) e.preventDefault(); });

    const standby = /[?&]standby(?:[=&]|$)/.test(String((win.location && win.location.search) || ''));
    const listening = zqListen('ocrOverlay:refresh', () => { refresh(); });
    let loaded;
    if (standby) {
      // built ahead of its first use: nothing to take until an opening refreshes it
      state.committed = true;
      // the window is shown off-screen meanwhile: ready once a frame of the page has been drawn
      // (or after STANDBY_DRAW_MS, should the view not draw where nobody sees it)
      const drawn = () => new Promise((resolve) => {
        win.setTimeout(resolve, STANDBY_DRAW_MS);
        if (typeof win.requestAnimationFrame === 'function') win.requestAnimationFrame(() => win.requestAnimationFrame(resolve));
      });
      loaded = listening.then(drawn).then(() => zqEmit('ocrOverlay:pageReady', null)).catch(() => {});
    } else {
      loaded = refresh();
    }
    return { state, refresh, loaded, standby };
  }

  return { MIN_SIDE, hintFor, spanRect, tipPosition, sizeText, cropRect, dataUrlBase64, start };
})();

if (typeof document !== 'undefined' && document && document.getElementById('freeze')) {
  window.captureOverlay = CaptureOverlay.start(document, window);
}

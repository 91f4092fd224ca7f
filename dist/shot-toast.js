// 截图提示：屏幕右边的一张小卡片，显示刚存下的截图。点卡片把图交给快捷记录，点 × 只是收起；
// 成功的提示 8 秒后自己收起，失败的 4 秒，指针停在卡片上时暂停倒计时。
// 启动时取后端存着的载荷，复用的窗口收到 "shotToast:payload" 时重画；画好后才让后端显示窗口。
'use strict';

const ShotToast = (function () {
  const DUR_OK = 8000;
  const DUR_ERR = 4000;
  const OUT_MS = 150;
  const FRAME_FALLBACK_MS = 34;  // 隐藏的窗口可能不给动画帧，最多等这么久

  // 进度条宽度：剩余占总时长的百分比，两位小数，夹在 0 到 100 之间
  function barWidth(remaining, total) {
    const pct = total > 0 ? (remaining / total) * 100 : 0;
    return Math.min(100, Math.max(0, pct)).toFixed(2) + '%';
  }

  // 载荷文字；空文字或读不了为 null
  function parsePayload(text) {
    if (typeof text !== 'string' || text === '') return null;
    try {
      const p = JSON.parse(text);
      return p && typeof p === 'object' ? p : null;
    } catch (_) {
      return null;
    }
  }

  function start(doc, win) {
    const $ = (id) => doc.getElementById(id);
    const card = $('card');
    const thumb = $('thumb');
    const title = $('title');
    const sub = $('sub');
    const closeBtn = $('close');
    const bar = $('bar');
    const now = () => Date.now();
    const state = { ok: false, path: '', dismissed: true, gen: 0, total: 0, end: 0, remaining: 0, paused: false };

    // 下一帧；不给帧时由定时器顶上，只跑一次
    function frame(fn) {
      let done = false;
      const run = () => {
        if (done) return;
        done = true;
        fn();
      };
      if (typeof win.requestAnimationFrame === 'function') win.requestAnimationFrame(run);
      win.setTimeout(run, FRAME_FALLBACK_MS);
    }

    function tick(gen) {
      if (gen !== state.gen || state.dismissed) return;
      const remaining = state.paused ? state.remaining : state.end - now();
      bar.style.width = barWidth(remaining, state.total);
      if (remaining <= 0) {
        dismiss(null);
        return;
      }
      frame(() => tick(gen));
    }

    function countdown(total) {
      const gen = ++state.gen;
      state.total = total;
      state.end = now() + total;
      state.paused = false;
      bar.style.width = '100%';
      followPointer();  // 指针已停在卡片落脚处时，从一开始就暂停
      frame(() => tick(gen));
    }

    // 指针在窗口里的位置，取自页面收到的每个指针事件（窗口出现在静止的指针下时也会收到一个）；离开窗口为 null。
    // 指针在卡片的位置上就算停在卡片上，不管滑入到了哪一步：卡片滑到静止的指针下面时，浏览器不会给它 mouseenter。
    let pointer = null;

    function pointerOverCard() {
      if (!pointer) return false;
      const x = pointer.x - card.offsetLeft;
      const y = pointer.y - card.offsetTop;
      return x >= 0 && y >= 0 && x < card.offsetWidth && y < card.offsetHeight;
    }

    // 指针在卡片上时暂停倒计时；指针离开后按剩下的时间接着走
    function followPointer() {
      if (state.dismissed) return;
      const over = pointerOverCard();
      if (over && !state.paused) {
        state.remaining = Math.max(0, state.end - now());
        state.paused = true;
      } else if (!over && state.paused) {
        state.end = now() + state.remaining;
        state.paused = false;
      }
    }

    function render(p) {
      state.ok = Boolean(p.ok);
      state.path = state.ok ? String(p.path || '') : '';
      state.dismissed = false;
      card.classList.remove('is-out');
      card.classList.toggle('is-error', !state.ok);
      if (state.ok) {
        thumb.style.display = 'block';
        const inline = typeof p.thumbBase64 === 'string' ? p.thumbBase64 : '';
        if (inline) {
          thumb.src = 'data:image/png;base64,' + inline;
        } else {
          thumb.removeAttribute('src');
          const path = state.path;
          zqInvoke('zq_read_image', { path })
            .then((data) => {
              if (state.path === path && typeof data === 'string' && data) thumb.src = 'data:image/png;base64,' + data;
            })
            .catch(() => {});
        }
        title.style.display = 'none';
        sub.textContent = '点击记录进画布';
      } else {
        thumb.style.display = 'none';
        thumb.removeAttribute('src');
        title.style.display = 'block';
        title.textContent = '截图失败';
        sub.textContent = userFailureText(p.error, '未知错误');  // 外来文字只当文本
      }
      card.classList.remove('is-in');
      void card.offsetWidth;  // 重新播放滑入
      card.classList.add('is-in');
      countdown(state.ok ? DUR_OK : DUR_ERR);
      frame(() => frame(() => zqInvoke('zq_show_shot_toast', {}).catch(() => {})));
    }

    const closeToast = () => zqInvoke('zq_close_shot_toast', {}).catch(() => {});

    // 每次显示只收起一次：滑出 150 ms 后执行 action，没有就关窗口（看不见却还显示着的窗口会吞掉点击）
    function dismiss(action) {
      if (state.dismissed) return;
      state.dismissed = true;
      state.gen++;
      pointer = null;  // 窗口要收起了：下次显示时重新得知指针位置
      card.classList.remove('is-in');
      card.classList.add('is-out');
      win.setTimeout(() => (action ? action() : closeToast()), OUT_MS);
    }

    const pointerAt = (e) => {
      pointer = { x: e.clientX, y: e.clientY };
      followPointer();
    };
    doc.addEventListener('mouseover', pointerAt, true);
    doc.addEventListener('mousemove', pointerAt, true);
    doc.addEventListener('mouseout', (e) => {
      if (e.relatedTarget) return;  // 仍在窗口里
      pointer = null;
      followPointer();
    }, true);
    card.addEventListener('click', (e) => {
      if (e && e.target && typeof e.target.closest === 'function' && e.target.closest('#close')) return;
      if (!state.ok || state.dismissed) return;
      const path = state.path;
      dismiss(() => zqInvoke('zq_shot_toast_record', { path }).catch(closeToast));
    });
    closeBtn.addEventListener('click', (e) => {
      if (e && typeof e.stopPropagation === 'function') e.stopPropagation();
      dismiss(closeToast);
    });

    const renderIfAny = (p) => {
      if (p && (p.ok || p.ts)) render(p);
    };
    zqListen('shotToast:payload', (e) => renderIfAny(e && e.payload));
    const loaded = zqInvoke('zq_get_shot_toast_payload', {})
      .then((text) => renderIfAny(parsePayload(text)))
      .catch(() => {});
    return { state, render, dismiss, loaded };
  }

  return { DUR_OK, DUR_ERR, OUT_MS, barWidth, parsePayload, start };
})();

if (typeof document !== 'undefined' && document && document.getElementById('card')) {
  window.shotToast = ShotToast.start(document, window);
}

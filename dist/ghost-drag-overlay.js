// 拖出叠加页：透明地盖住指针所在的显示器，跟着指针画一叠卡片（至多三张，最前一张带总数）。
// 左键或 Enter 放下，右键或 Esc 取消；放下失败也取消，叠加窗口不会留在屏幕上。
// 载入时与 "ghostOverlay:refresh"（复用的窗口）时重新取载荷与指针，画好后才让后端显示窗口。
'use strict';

const GhostOverlay = (function () {
  const MAX_CARDS = 3;
  const OFFSET = 14;  // 叠卡在指针右下方的距离
  const EST_W = 250;  // 翻边时按这个宽高估算叠卡
  const EST_H = 46;
  const DEFAULT_COLOR = '#4d86c8';
  // 后端在开始时拍下的本显示器画面，铺在卡片下面（拍不到时答 404，页面保持透明）
  const BACKDROP_URL = 'zqfreeze://localhost/ghost-backdrop.png';
  const BACKDROP_WAIT_MS = 800;

  // 叠卡左上角（页面像素）：指针右下 14 px；右边或下边放不下就翻到指针的另一侧
  function stackPosition(x, y, pageW, pageH) {
    let left = x + OFFSET;
    let top = y + OFFSET;
    if (left + EST_W > pageW) left = Math.max(0, x - OFFSET - EST_W);
    if (top + EST_H > pageH) top = Math.max(0, y - OFFSET - EST_H);
    return { left, top };
  }

  // 第 d 张卡（0 在最前）：层叠次序，右移与上移的像素，转角（奇数层顺时针、偶数层逆时针）
  function cardPose(d) {
    const turn = d === 0 ? 0 : d % 2 === 1 ? 0.9 * d : -0.9 * d;
    return { z: 100 - d, dx: 7 * d, dy: -7 * d, turn };
  }

  // 载荷文字里的节点；空文字算空对象，读不了或 nodes 不是数组时为空
  function readNodes(text) {
    try {
      const doc = text === '' || text === null || text === undefined ? {} : JSON.parse(String(text));
      return doc && Array.isArray(doc.nodes) ? doc.nodes : [];
    } catch (_) {
      return [];
    }
  }

  // 后端的指针快照（物理像素）换成页面上的点；缺的或为 0 的 scale、left、top 按 1、0、0
  function pagePoint(cursor) {
    const num = (v, fallback) => {
      const n = Number(v);
      return Number.isFinite(n) && n !== 0 ? n : fallback;
    };
    const scale = num(cursor.scale, 1);
    return { x: (num(cursor.x, 0) - num(cursor.left, 0)) / scale, y: (num(cursor.y, 0) - num(cursor.top, 0)) / scale };
  }

  function start(doc, win) {
    const stack = doc.getElementById('stack');
    const backdrop = doc.getElementById('backdrop') || doc.createElement('img');
    const state = { nodes: [], ready: false, done: false, left: 0, top: 0 };
    let pulls = 0;

    const el = (tag, className, parent) => {
      const e = doc.createElement(tag);
      e.className = className;
      parent.appendChild(e);
      return e;
    };

    function placeAt(x, y) {
      const p = stackPosition(x, y, win.innerWidth, win.innerHeight);
      state.left = p.left;
      state.top = p.top;
      stack.style.left = p.left + 'px';
      stack.style.top = p.top + 'px';
    }

    function draw() {
      stack.textContent = '';
      const shown = state.nodes.slice(0, MAX_CARDS);
      // 后面的先放：最前一张落在最上
      for (let d = shown.length - 1; d >= 0; d--) {
        const node = shown[d] && typeof shown[d] === 'object' ? shown[d] : {};
        const pose = cardPose(d);
        const card = el('div', 'ghost-card', stack);
        card.style.zIndex = String(pose.z);
        card.style.transform = `translate(${pose.dx}px, ${pose.dy}px) rotate(${pose.turn}deg)`;
        const bar = el('span', 'ghost-bar', card);
        bar.style.background = typeof node.color === 'string' && node.color ? node.color : DEFAULT_COLOR;
        const name = el('span', 'ghost-name', card);
        name.textContent = typeof node.text === 'string' && node.text ? node.text : '节点';  // 外来文字只当文本
        if (d === 0) el('span', 'ghost-badge', card).textContent = '×' + state.nodes.length;
      }
    }

    // 铺上冻结的画面；答是否铺上。等不到时先不等（窗口照常显示），画面来得晚也照样铺上，
    // 除非又来了一次刷新
    function loadBackdrop(mine) {
      backdrop.style.display = 'none';
      if (typeof win.Image !== 'function') return Promise.resolve(false);
      return new Promise((resolve) => {
        const img = new win.Image();
        const timer = win.setTimeout(() => resolve(false), BACKDROP_WAIT_MS);
        img.onload = () => {
          win.clearTimeout(timer);
          if (mine === pulls) {
            backdrop.src = img.src;
            backdrop.style.display = 'block';
          }
          resolve(true);
        };
        img.onerror = () => {
          win.clearTimeout(timer);
          resolve(false);
        };
        img.src = BACKDROP_URL + '?g=' + Date.now();
      });
    }

    async function pull() {
      let nodes = [];
      try {
        nodes = readNodes(await zqInvoke('zq_get_ghost_payload', {}));
      } catch (_) {
        nodes = [];
      }
      state.nodes = nodes;
      try {
        const cursor = await zqInvoke('zq_get_ghost_cursor', {});
        if (cursor && typeof cursor === 'object') {
          const p = pagePoint(cursor);
          placeAt(p.x, p.y);
        }
      } catch (_) {
        // 叠卡留在 0, 0，等指针一动
      }
      draw();
    }

    async function refresh() {
      const mine = ++pulls;
      state.ready = false;
      state.done = false;
      state.nodes = [];
      stack.textContent = '';
      await Promise.all([pull(), loadBackdrop(mine)]);
      if (mine !== pulls) return;  // 又来了一次刷新：由它来显示
      state.ready = true;
      zqInvoke('zq_show_ghost_overlay', {}).catch(() => {});
    }

    const live = () => state.ready && !state.done;

    function drop() {
      state.done = true;
      zqInvoke('zq_ghost_drop', {}).catch(() => zqInvoke('zq_ghost_cancel', {}).catch(() => {}));
    }

    function cancel() {
      state.done = true;
      zqInvoke('zq_ghost_cancel', {}).catch(() => {});
    }

    win.addEventListener('mousemove', (e) => {
      if (live()) placeAt(e.clientX, e.clientY);
    });
    win.addEventListener('mousedown', (e) => {
      if (!live()) return;
      if (e.button === 2) cancel();
      else if (e.button === 0) drop();
    });
    win.addEventListener('keydown', (e) => {
      if (!live()) return;
      if (e.key === 'Escape') cancel();
      else if (e.key === 'Enter') drop();
    });
    win.addEventListener('contextmenu', (e) => e.preventDefault());

    zqListen('ghostOverlay:refresh', () => { refresh(); });
    const loaded = refresh();
    return { state, stack, loaded, refresh };
  }

  return { MAX_CARDS, stackPosition, cardPose, readNodes, pagePoint, start };
})();

if (typeof document !== 'undefined' && document && document.getElementById('stack')) {
  window.ghostOverlay = GhostOverlay.start(document, window);
}

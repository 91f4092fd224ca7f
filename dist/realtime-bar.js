// The real-time bar: draws what the session pushes ("rt:bar") and sends the user's actions back (`rt_bar_action`,
// heard by the main window as "rt:action" with from "bar"). The session is the only source of truth; the page keeps
// only its own view state: the slot panel, a rename or a clear in progress, the auto-hide switch and the width fit.
(function () {
  'use strict';

  const BAR_H = 44;
  const BAR_TOP = 6;
  const HIDE_AFTER_MS = 3000;
  const FIT_DELAY_MS = 80;
  const RETRY_LOCK_MS = 800;
  const SLOT_COUNT = 8;
  const NAME_MAX = 24;
  const PARKED_BELOW = -10000;
  const AUTO_HIDE_KEY = 'zq.realtimeAutoHide';

  const $ = (id) => document.getElementById(id);
  const invoke = (cmd, args) => zqInvoke(cmd, args || {});
  const send = (action, extra) => invoke('rt_bar_action', { payload: { action, from: 'bar', ...(extra || {}) } }).catch(() => {});
  const scale = () => {
    const s = Number(window.devicePixelRatio);
    return Number.isFinite(s) && s > 0 ? s : 1;
  };
  const screenWidth = () => {
    const w = Number(window.screen && window.screen.width);
    return Number.isFinite(w) && w > 0 ? w : 0;
  };
  const storage = () => {
    try {
      return window.localStorage || null;
    } catch (_) {
      return null;
    }
  };

  const bar = $('bar');
  const panel = $('slotPanel');
  const list = $('slotList');
  const el = {
    dot: $('rtDot'), status: $('rtStatusText'), full: $('btnFull'), add: $('btnAdd'), slots: $('btnSlots'), save: $('btnSave'),
    from: $('selFrom'), swap: $('btnSwap'), to: $('selTo'), style: $('btnStyle'), record: $('btnRecord'), frames: $('btnFrames'),
    autoHide: $('btnAutoHide'), follow: $('btnFollow'), records: $('btnRecords'), retry: $('btnRetry'), pause: $('btnPause'),
    close: $('btnClose'),
  };

  // ---------------------------------------------------------------- page state
  const defaultSlots = () => Array.from({ length: SLOT_COUNT }, (_, i) => ({ slot: i + 1, name: '视口' + (i + 1), count: 0, active: i === 0 }));
  const st = {
    showFrames: true,
    style: 'overlay',
    slots: defaultSlots(),
    activeSlot: 1,
    panelOpen: false,
    editing: 0,       // slot whose name is being typed, 0 = none
    confirming: 0,    // slot awaiting the clear confirmation, 0 = none
    autoHide: false,
    hover: false,
    hideTimer: null,
    fitTimer: null,
    fittedW: 0,
    langSig: '',
    pushed: false,    // a payload has come: the content is the session's, worth fitting
  };
  try {
    st.style = storage() && storage().getItem('zq.realtimeStyle') === 'chip' ? 'chip' : 'overlay';
  } catch (_) { /* the default */ }
  try {
    st.autoHide = Boolean(storage()) && storage().getItem(AUTO_HIDE_KEY) === '1';
  } catch (_) { /* off */ }

  const parked = () => Number(window.screenY) < PARKED_BELOW;
  const barWidth = () => Math.ceil(Number(bar.getBoundingClientRect().width) || 0);

  // ---------------------------------------------------------------- drawing the payload
  function statusText(p) {
    const note = typeof (p.full && p.full.note) === 'string' ? p.full.note : '';
    if (note) return note;
    if (typeof p.statusText === 'string' && p.statusText) return p.statusText;
    return { paused: '已暂停', error: '翻译异常', live: '实时中' }[p.status] || '已停止';
  }

  function drawFull(full, phaseDisabled) {
    const f = full && typeof full === 'object' ? full : {};
    const phase = typeof f.phase === 'string' ? f.phase : 'off';
    const cooling = f.cooling === true;
    el.full.disabled = phaseDisabled || (cooling && phase === 'off');
    if (phase === 'ocr') el.full.textContent = '取消：识别中 ' + (Number(f.ocrBlocks) || 0) + ' 块';
    else if (phase === 'translate') el.full.textContent = '取消：翻译 ' + (Number(f.done) || 0) + '/' + (Number(f.total) || 0);
    else if (phase === 'done') el.full.textContent = '完成，点浮钮关闭';
    else el.full.textContent = '全屏翻译';
    if (phase === 'off') el.full.title = cooling ? '刚跑过，1 秒后可再点' : '抓当前屏一次性翻译（点一下跑一次）';
    else if (phase === 'done') el.full.title = '点这里或右下角浮钮关闭这次全屏译文';
    else el.full.title = '点一下取消这一轮';
  }

  function lit(button, on) {
    button.classList.toggle('on', Boolean(on));
  }

  function applyPayload(p) {
    if (p.running === true) st.pushed = true;
    el.dot.className = p.status && p.status !== 'live' ? 'dot ' + p.status : 'dot';
    el.status.textContent = statusText(p);
    const note = p.full && typeof p.full.note === 'string' ? p.full.note : '';
    el.status.title = note || (typeof p.statusText === 'string' ? p.statusText : '');
    drawFull(p.full, false);
    drawLangs(p);
    el.pause.textContent = p.paused ? '继续' : '暂停';
    el.add.disabled = p.canAdd === false;
    el.add.title = p.canAdd === false ? '最多 6 个视口' : '放置视口（最多 6 个）';
    st.showFrames = p.showFrames !== false;
    lit(el.frames, st.showFrames);
    el.frames.title = st.showFrames ? '收起视口轮廓' : '显示所有视口的边框、四角与序号';
    st.style = p.style === 'chip' ? 'chip' : 'overlay';
    const styleText = st.style === 'chip' ? '胶囊' : '原位';
    el.style.textContent = styleText;
    lit(el.style, st.style === 'chip');
    el.style.title = '切换译文样式：原位覆盖 / 右下角胶囊（当前：' + styleText + '）';
    const follow = Math.max(0, Number(p.follow) || 0);
    el.follow.textContent = '跟随 ' + follow;
    el.follow.disabled = follow === 0;
    el.follow.title = follow > 0 ? '已跟随 ' + follow + ' 个视口，点一下解除全部跟随' : '没有跟随目标窗口的视口';
    lit(el.record, p.recording);
    el.record.title = p.recording ? '录制已开启：OBS / Win+G 能录到译文；点一下关闭' : '录制时译文可见；每次识别可能闪一下';
    if (Array.isArray(p.layouts)) st.slots = p.layouts.slice(0, SLOT_COUNT).map((e, i) => normSlot(e, i));
    const a = Number(p.activeSlot);
    st.activeSlot = Number.isInteger(a) && a >= 1 && a <= SLOT_COUNT ? a : 1;
    if (!st.editing && !st.confirming) drawSlots();
    // the window is the session's only while it runs: a payload of a stopped session moves nothing
    if (p.running !== true) return;
    if (st.panelOpen) sizeForPanel();
    scheduleFit();
  }

  function normSlot(e, i) {
    const x = e && typeof e === 'object' ? e : {};
    const slot = Number.isInteger(x.slot) ? x.slot : i + 1;
    return {
      slot,
      name: typeof x.name === 'string' && x.name ? x.name : '视口' + slot,
      count: Math.max(0, Number(x.count) || 0),
      active: x.active === true,
    };
  }

  // ---------------------------------------------------------------- language lists
  function drawLangs(p) {
    const langs = Array.isArray(p.langs) ? p.langs.filter((l) => l && typeof l.code === 'string') : [];
    const tiers = Array.isArray(p.localTiers) ? p.localTiers : null;
    const sig = JSON.stringify([langs.map((l) => l.code), p.from, p.to, tiers]);
    if (sig === st.langSig) return;
    st.langSig = sig;
    fillList(el.from, langs, () => null);
    fillList(el.to, langs.filter((l) => l.code !== 'auto'),
      (code) => (tiers && !realtimeBarCovers(tiers, p.from, code) ? '本地引擎没装这一档（设置 → 组件）' : null));
    select(el.from, p.from);
    select(el.to, p.to);
  }

  function fillList(box, langs, disabledWhy) {
    box.textContent = '';
    for (const l of langs) {
      const o = document.createElement('option');
      o.value = l.code;
      o.textContent = typeof l.label === 'string' && l.label ? l.label : l.code;
      const why = disabledWhy(l.code);
      if (why) {
        o.disabled = true;
        o.title = why;
      }
      box.appendChild(o);
    }
  }

  function select(box, value) {
    const options = [...box.children];
    const hit = options.find((o) => o.value === value);
    box.value = hit ? value : (options[0] ? options[0].value : '');
  }

  function sendLangs() {
    send('lang', { langFrom: el.from.value, langTo: el.to.value });
  }

  // ---------------------------------------------------------------- width fit
  function scheduleFit() {
    clearTimeout(st.fitTimer);
    st.fitTimer = setTimeout(fit, FIT_DELAY_MS);
  }

  function fit() {
    st.fitTimer = null;
    if (parked() || st.panelOpen) return;
    const width = barWidth();
    if (width < 120 || Math.abs(width - st.fittedW) <= 6) return;
    st.fittedW = width;
    const s = scale();
    const sw = screenWidth();
    const w = Math.min(width, Math.max(320, sw - 20));
    const x = sw ? Math.round(((sw - w) / 2) * s) : 0;
    invoke('rt_bar_set_rect', { rect: { x, y: Math.round(BAR_TOP * s), w: Math.round(w * s), h: Math.round(BAR_H * s) } }).catch(() => {});
  }

  function sizeForPanel() {
    const s = scale();
    const sw = screenWidth();
    const w = Math.min(Math.max(barWidth(), 360), Math.max(320, sw - 20));
    const ph = Number(panel.getBoundingClientRect().height) || 0;
    const x = sw ? Math.round(((sw - w) / 2) * s) : 0;
    invoke('rt_bar_set_rect', { rect: { x, y: Math.round(BAR_TOP * s), w: Math.round(w * s), h: Math.round((BAR_H + ph + 10) * s) } })
      .catch(() => {});
  }

  // ---------------------------------------------------------------- auto-hide
  function armHide() {
    clearTimeout(st.hideTimer);
    st.hideTimer = setTimeout(hideNow, HIDE_AFTER_MS);
  }

  function cancelHide() {
    clearTimeout(st.hideTimer);
    st.hideTimer = null;
  }

  function typing() {
    const a = document.activeElement;
    return Boolean(a && a.isConnected && (a.tagName === 'SELECT' || a.tagName === 'INPUT'));
  }

  function hideNow() {
    st.hideTimer = null;
    if (!st.autoHide) return;
    if (st.editing || st.confirming || typing()) {
      armHide();
      return;
    }
    if (st.hover || parked()) return;
    const s = scale();
    const w = barWidth();
    send('bar-hide', {
      barRect: {
        x: Math.round((Number(window.screenX) || 0) * s),
        y: Math.round((Number(window.screenY) || 0) * s),
        w: w > 0 ? Math.round(w * s) : 320,
        h: Math.round(BAR_H * s),
      },
    });
  }

  function drawAutoHide() {
    lit(el.autoHide, st.autoHide);
    el.autoHide.title = st.autoHide
      ? '藏起：已开启（鼠标离开 3 秒后自动收起；光标贴到屏幕最顶部可重新弹出）——再点一次关闭'
      : '藏起：未开启（点一下开启，之后鼠标离开 3 秒顶部条会自动收起）';
  }

  function toggleAutoHide() {
    st.autoHide = !st.autoHide;
    try {
      if (storage()) storage().setItem(AUTO_HIDE_KEY, st.autoHide ? '1' : '0');
    } catch (_) { /* the switch still works for this session */ }
    drawAutoHide();
    if (st.autoHide) {
      if (!st.hover) armHide();
    } else {
      cancelHide();
      if (parked()) send('bar-show');
    }
  }

  bar.addEventListener('mouseenter', () => {
    st.hover = true;
    cancelHide();
  });
  bar.addEventListener('mouseleave', () => {
    st.hover = false;
    if (st.autoHide) armHide();
  });
  bar.addEventListener('mousedown', () => cancelHide());
  document.addEventListener('mouseup', (e) => {
    if (st.autoHide && !bar.contains(e.target)) armHide();
  });

  // ---------------------------------------------------------------- slot panel
  function openPanel() {
    st.panelOpen = true;
    panel.hidden = false;
    shape.schedule();
    lit(el.slots, true);
    drawSlots();
    setTimeout(sizeForPanel, 0);
    send('refresh');
  }

  function closePanel() {
    if (st.editing) endRename(false);
    st.confirming = 0;
    st.panelOpen = false;
    panel.hidden = true;
    shape.schedule();
    lit(el.slots, false);
    st.fittedW = 0;
    scheduleFit();
  }

  function editField() {
    return list.querySelector('.slot-edit');
  }

  function startRename(slot) {
    if (st.editing && st.editing !== slot) {
      const f = editField();
      if (f) send('layout-rename', { slot: st.editing, name: f.value });
    }
    st.confirming = 0;
    st.editing = slot;
    invoke('rt_bar_edit', { on: true }).catch(() => {});
    drawSlots();
    const f = editField();
    if (f) {
      f.focus();
      f.select();
    }
  }

  // Ends typing mode; `save` sends the field's name first.
  function endRename(save) {
    const slot = st.editing;
    if (!slot) return;
    const f = editField();
    st.editing = 0;
    if (save && f) send('layout-rename', { slot, name: f.value });
    invoke('rt_bar_edit', { on: false }).catch(() => {});
    drawSlots();
  }

  function startConfirm(slot) {
    if (st.editing) endRename(false);
    st.confirming = slot;
    drawSlots();
  }

  function smallButton(text, cls, title) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = text;
    if (title) b.title = title;
    return b;
  }

  function drawSlots() {
    $('slotUsed').textContent = st.slots.filter((x) => x.count > 0).length + '/' + SLOT_COUNT;
    list.textContent = '';
    for (const x of st.slots) {
      const row = document.createElement('div');
      row.className = 'slot-row' + (x.slot === st.activeSlot ? ' active' : '') + (x.count > 0 ? '' : ' empty');
      row.dataset.slot = String(x.slot);
      if (st.confirming === x.slot) {
        const q = document.createElement('span');
        q.className = 'slot-confirm';
        q.textContent = '清空「' + x.name + '」？';
        const yes = smallButton('清空', 'slot-clear-yes');
        const no = smallButton('取消', 'slot-clear-no');
        yes.addEventListener('click', () => {
          st.confirming = 0;
          send('layout-delete', { slot: x.slot });
          drawSlots();
        });
        no.addEventListener('click', () => {
          st.confirming = 0;
          drawSlots();
        });
        row.append(q, yes, no);
      } else if (st.editing === x.slot) {
        const f = document.createElement('input');
        f.className = 'slot-edit';
        f.maxLength = NAME_MAX;
        f.value = x.name;
        f.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            endRename(true);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            endRename(false);
          }
        });
        f.addEventListener('blur', () => {
          if (st.editing === x.slot && f.isConnected) endRename(true);
        });
        const hint = document.createElement('span');
        hint.className = 'slot-hint';
        hint.textContent = '回车保存';
        row.append(f, hint);
      } else {
        const name = document.createElement('span');
        name.className = 'slot-name';
        name.textContent = x.name;
        name.title = x.count > 0
          ? x.name + '（' + x.count + ' 个视口）—— 点一下切换到这个存档（会先保存当前布局）'
          : x.name + '（空）—— 点一下切到这个空槽位';
        name.addEventListener('click', () => {
          send('layout-apply', { slot: x.slot });
          closePanel();
        });
        const count = document.createElement('span');
        count.className = 'slot-count';
        count.textContent = x.count > 0 ? x.count + ' 个' : '空';
        const rename = smallButton('改名', 'slot-rename', '重命名');
        const clear = smallButton('清空', 'slot-clear', '清空这一格（槽位保留，屏幕上的视口不受影响）');
        // on the press, so they win over the blur of a name being typed in another row
        rename.addEventListener('mousedown', (e) => {
          e.preventDefault();
          startRename(x.slot);
        });
        clear.addEventListener('mousedown', (e) => {
          e.preventDefault();
          startConfirm(x.slot);
        });
        row.append(name, count, rename, clear);
      }
      list.appendChild(row);
    }
  }

  document.addEventListener('mousedown', (e) => {
    if (!st.panelOpen || st.editing || st.confirming) return;
    if (panel.contains(e.target) || el.slots.contains(e.target)) return;
    closePanel();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (st.editing) endRename(false);
    else if (st.confirming) {
      st.confirming = 0;
      drawSlots();
    } else if (st.panelOpen) closePanel();
  });

  // ---------------------------------------------------------------- buttons, in bar order
  const click = (button, fn) => button.addEventListener('click', () => {
    if (!button.disabled) fn();
  });
  click(el.full, () => send('fullscreen'));
  click(el.add, () => send('add-viewport'));
  click(el.slots, () => (st.panelOpen ? closePanel() : openPanel()));
  click(el.save, () => {
    send('layout-save');
    if (st.panelOpen) closePanel();
  });
  el.from.addEventListener('change', sendLangs);
  el.to.addEventListener('change', sendLangs);
  click(el.swap, () => {
    const next = realtimeBarSwap(el.from.value, el.to.value);
    if (!next) return;
    select(el.from, next[0]);
    select(el.to, next[1]);
    sendLangs();
  });
  click(el.style, () => send('style', { style: st.style === 'chip' ? 'overlay' : 'chip' }));
  click(el.record, () => send('record'));
  click(el.frames, () => send('frames', { on: !st.showFrames }));
  click(el.autoHide, toggleAutoHide);
  click(el.follow, () => send('follow-release'));
  click(el.records, () => send('records'));
  click(el.retry, () => {
    send('retry');
    el.retry.disabled = true;
    setTimeout(() => { el.retry.disabled = false; }, RETRY_LOCK_MS);
  });
  click(el.pause, () => send('toggle-pause'));
  click(el.close, () => send('close'));

  // The painted area: the bar, and the slot panel while it is open. Their sizes follow what they hold.
  const shape = RtShape.reporter({
    invoke,
    collect: () => {
      const k = window.devicePixelRatio || 1;
      const rects = [RtShape.box(bar, k)];
      if (!panel.hidden) rects.push(RtShape.box(panel, k));
      return { rects: rects.filter(Boolean) };
    },
  });
  if (typeof ResizeObserver === 'function') {
    const watch = new ResizeObserver(() => shape.schedule());
    watch.observe(bar);
    watch.observe(panel);
  }

  window.addEventListener('resize', () => {
    if (st.pushed) scheduleFit();
    shape.schedule();
  });

  // Payloads come with every tick while live: they arm a hide that is not already pending, never restart it, or
  // the bar would never go.
  zqListen('rt:bar', (e) => {
    applyPayload((e && e.payload) || {});
    shape.schedule();
    if (st.autoHide && !parked() && !st.hover && st.hideTimer === null) armHide();
  });

  drawFull(null, false);
  drawSlots();
  drawAutoHide();
  el.style.textContent = st.style === 'chip' ? '胶囊' : '原位';
  lit(el.style, st.style === 'chip');
  lit(el.frames, st.showFrames);
  if (st.autoHide) armHide();
  shape.schedule();
  // the window may load before or after the session's first push
  send('refresh');
  for (const ms of [400, 1500, 3000]) setTimeout(() => send('refresh'), ms);
})();

// The swapped pair, or null when nothing changes. With "auto" on either side the new source is the old target
// ("en" when that was "auto") and the new target "en" for a Chinese source, else "zh".
function realtimeBarSwap(from, to) {
  if (!from || !to || from === to) return null;
  let next;
  if (from === 'auto' || to === 'auto') {
    const src = to === 'auto' ? 'en' : to;
    next = [src, src === 'zh' ? 'en' : 'zh'];
  } else {
    next = [to, from];
  }
  return next[0] === next[1] ? null : next;
}

// Whether the installed local tiers cover a pair; codes are cut at "-" and lower-cased first.
function realtimeBarCovers(tiers, from, to) {
  const cut = (c) => (c === 'auto' ? 'auto' : String(c || '').split('-')[0].toLowerCase());
  const f = cut(from);
  const t = cut(to);
  if (f === t) return true;
  const need = {
    'auto>en': ['base'], 'auto>ja': ['zh-ja'], 'auto>zh': ['base', 'ja-zh'],
    'zh>en': ['base'], 'en>zh': ['base'], 'zh>ja': ['zh-ja'], 'ja>zh': ['ja-zh'],
  }[f + '>' + t];
  return Boolean(need) && need.some((x) => tiers.includes(x));
}

// Real-time session, window following: a viewport can be bound to the window it covers, after one question drawn
// in its overlay. A 250 ms loop then moves the viewport with that window (its size never changes), hides it while
// the window is minimised or behind another program, and lets go when the window closes. The methods join
// window.RealtimeSession.
(function () {
  'use strict';

  const S = typeof window !== 'undefined' && window ? window.RealtimeSession : null;
  if (!S) return;

  const C = S.C || {};
  const FOLLOW_TICK_MS = C.FOLLOW_TICK_MS || 250;
  const FOLLOW_PROMPT_MS = C.FOLLOW_PROMPT_MS || 10000;
  const FOLLOW_NOTE_MS = C.FOLLOW_NOTE_MS || 5000;
  const FS_HINT = '目标像是独占全屏，覆盖层可能不显示；改成「无边框窗口」即可';

  const { isObj, num, str, errText, say: log, call: invoke } = S.util;
  const st = () => S.state;
  const pushBar = () => {
    try {
      if (typeof S.emitBar === 'function') S.emitBar();
    } catch (_) { /* the bar keeps its last payload */ }
  };
  const note = (text, ms) => {
    try {
      if (typeof S.setFullNote === 'function') S.setFullNote(text, ms);
    } catch (_) { /* a note is only a hint */ }
  };
  const storeViewports = () => {
    try {
      if (typeof S.storeViewports === 'function') S.storeViewports();
    } catch (_) { /* storage errors only affect the next session */ }
  };

  // ------------------------------------------------------------------ bindings

  // A binding as stored: valid only with a handle and a finite offset; null otherwise.
  function normFollow(f) {
    if (!isObj(f) || typeof f.hwnd !== 'string' || f.hwnd === '' || !num(f.dx) || !num(f.dy)) return null;
    return {
      hwnd: f.hwnd, pid: num(f.pid) ? f.pid : 0, exe: str(f.exe), title: str(f.title),
      dx: Math.round(f.dx), dy: Math.round(f.dy),
    };
  }

  // The question's text: the title, else the program, else "这个窗口".
  function askText(cand) {
    const name = str(cand && cand.title) || str(cand && cand.exe) || '这个窗口';
    return '跟随「' + name + '」？';
  }

  // The window is gone: not alive, or its handle now belongs to another program.
  function windowGone(reply, binding) {
    if (!isObj(reply) || reply.alive === false) return true;
    const now = str(reply.exe);
    const was = str(binding && binding.exe);
    return now !== '' && was !== '' && now.toLowerCase() !== was.toLowerCase();
  }

  // The hidden case: minimised, or behind a window of another program.
  function windowHidden(reply) {
    return reply.minimized === true || (reply.foreground === false && reply.fgSelf !== true);
  }

  const validScreen = (r) => isObj(r) && num(r.x) && num(r.y) && num(r.w) && num(r.h) && r.w > 0 && r.h > 0;

  // Where a bound viewport goes: the window's corner plus the offset, same size, kept inside the window's monitor.
  function followTarget(win, binding, rect, screen) {
    let x = win.x + binding.dx;
    let y = win.y + binding.dy;
    if (validScreen(screen)) {
      x = rect.w >= screen.w ? screen.x : Math.min(Math.max(x, screen.x), screen.x + screen.w - rect.w);
      y = rect.h >= screen.h ? screen.y : Math.min(Math.max(y, screen.y), screen.y + screen.h - rect.h);
    }
    return { x: Math.round(x), y: Math.round(y), w: rect.w, h: rect.h };
  }

  const label = (f) => str(f.title) || str(f.exe) || str(f.hwnd);
  const alive = (vp) => st().running && st().viewports.includes(vp);
  const boundCount = () => st().viewports.filter((vp) => vp.follow).length;

  // ------------------------------------------------------------------ the question

  function cancelFollowQuestion(vp) {
    if (vp.askTimer) clearTimeout(vp.askTimer);
    vp.askTimer = null;
    vp.pending = null;
    vp.askRect = null;
  }

  function sendAsk(vp) {
    const ask = vp.pending ? { text: askText(vp.pending) } : null;
    return invoke('rt_overlay_follow_ask', { slot: vp.slot, ask }).catch(() => {});
  }

  // Looks for a window to follow under a point after the viewport was placed, dragged or resized.
  async function tryFollowCandidate(vp, point, why) {
    if (!vp || vp.follow || vp.pending) return;
    const at = { x: Math.round(point.x), y: Math.round(point.y) };
    let win;
    try {
      win = await invoke('rt_window_at', at);
    } catch (err) {
      log(`follow cand none slot=${vp.slot} why=${why} at=${at.x},${at.y} why_none=${errText(err)}`);
      return;
    }
    if (!alive(vp) || vp.follow || vp.pending) return;
    if (!isObj(win) || win.self === true || win.minimized === true || !isObj(win.rect)) {
      const w = isObj(win) ? win : {};
      log(`follow cand none slot=${vp.slot} why=${why} at=${at.x},${at.y} why_none=self=${w.self === true},min=${w.minimized === true}`);
      return;
    }
    vp.pending = { hwnd: str(win.hwnd), pid: num(win.pid) ? win.pid : 0, exe: str(win.exe), title: str(win.title), rect: win.rect };
    sendAsk(vp);
    if (vp.askTimer) clearTimeout(vp.askTimer);
    const asked = vp.pending;
    vp.askTimer = setTimeout(() => {
      vp.askTimer = null;
      if (vp.pending === asked) answerFollow(vp, false);
    }, FOLLOW_PROMPT_MS);
    log(`follow ask slot=${vp.slot} why=${why} exe=${vp.pending.exe}`);
  }

  const centre = (r) => ({ x: r.x + r.w / 2, y: r.y + r.h / 2 });

  function followCandidateAtCentre(vp, why) {
    if (!vp || !isObj(vp.rect)) return Promise.resolve();
    return tryFollowCandidate(vp, centre(vp.rect), why);
  }

  async function answerFollow(vp, yes) {
    if (!vp || !vp.pending) return;
    const cand = vp.pending;
    cancelFollowQuestion(vp);
    invoke('rt_overlay_follow_ask', { slot: vp.slot, ask: null }).catch(() => {});
    if (!yes) {
      log(`follow no slot=${vp.slot}`);
      pushBar();
      return;
    }
    let state = null;
    try {
      state = await invoke('rt_window_state', { hwnd: cand.hwnd });
    } catch (_) { /* the candidate's own rectangle stands */ }
    if (!st().viewports.includes(vp)) return;
    if (isObj(state) && state.alive === false) {
      log(`follow bind skip slot=${vp.slot} reason=closed`);
      pushBar();
      return;
    }
    const rect = isObj(state) && isObj(state.rect) && num(state.rect.w) && state.rect.w > 0 ? state.rect : cand.rect;
    if (isObj(state) && state.fsGuess === true && vp.fsHinted !== cand.hwnd) {
      vp.fsHinted = cand.hwnd;
      note(FS_HINT, 6000);
      log(`follow fs hint slot=${vp.slot} hwnd=${cand.hwnd}`);
    }
    vp.follow = {
      hwnd: cand.hwnd, pid: cand.pid, exe: cand.exe, title: cand.title,
      dx: Math.round(vp.rect.x - rect.x), dy: Math.round(vp.rect.y - rect.y),
    };
    vp.followChecked = true;
    storeViewports();
    log(`follow bind slot=${vp.slot} exe=${cand.exe} dx=${vp.follow.dx} dy=${vp.follow.dy}`);
    pushBar();
  }

  // The capsule's rectangle relative to the viewport, held absolute while the question is open.
  function followAskRect(vp, rect) {
    if (!vp || !vp.pending || !isObj(rect) || !num(rect.x) || !num(rect.y) || !num(rect.w) || !num(rect.h)) return;
    vp.askRect = { x: vp.rect.x + rect.x, y: vp.rect.y + rect.y, w: rect.w, h: rect.h };
  }

  // ------------------------------------------------------------------ unbinding

  function showAgain(vp) {
    if (!vp.followHidden) return;
    vp.followHidden = false;
    invoke('rt_overlay_visible', { slot: vp.slot, on: true }).catch(() => {});
  }

  function unbindFollow(vp, reason) {
    if (!vp || !vp.follow) return;
    const f = vp.follow;
    vp.follow = null;
    vp.followChecked = false;
    showAgain(vp);
    storeViewports();
    pushBar();
    if (reason === 'closed') {
      note('跟随的窗口已关闭，视口留在原位', FOLLOW_NOTE_MS);
      log(`follow unbind slot=${vp.slot} reason=closed title=${label(f)}`);
    } else {
      log(`follow drop slot=${vp.slot} reason=${reason} title=${label(f)}`);
    }
  }

  // After a manual move of a bound viewport: its offset from the window follows the new place.
  async function recomputeFollowOffset(vp) {
    if (!vp || !vp.follow) return;
    const f = vp.follow;
    let reply;
    try {
      reply = await invoke('rt_window_state', { hwnd: f.hwnd });
    } catch (_) {
      return;
    }
    if (vp.follow !== f) return;
    if (windowGone(reply, f)) {
      unbindFollow(vp, 'closed');
      return;
    }
    if (!isObj(reply.rect) || !num(reply.rect.x) || !num(reply.rect.y)) return;
    f.dx = Math.round(vp.rect.x - reply.rect.x);
    f.dy = Math.round(vp.rect.y - reply.rect.y);
    storeViewports();
    log(`follow offset slot=${vp.slot} dx=${f.dx} dy=${f.dy}`);
  }

  // The bar's "follow-release".
  function releaseAllFollow() {
    const bound = st().viewports.filter((vp) => vp.follow);
    if (!bound.length) return;
    for (const vp of bound) {
      vp.follow = null;
      vp.followChecked = false;
      showAgain(vp);
    }
    storeViewports();
    pushBar();
    note('已解除跟随', 4000);
    log(`follow release all=${bound.length}`);
  }

  // ------------------------------------------------------------------ the loop

  let timer = null;
  let busy = false;
  let ticks = 0;
  let lastTickAt = 0;
  let gaps = [];

  async function followOne(vp) {
    const f = vp.follow;
    let r;
    try {
      r = await invoke('rt_window_state', { hwnd: f.hwnd });
    } catch (_) {
      return true;
    }
    if (!alive(vp)) return false;
    if (vp.follow !== f || vp.userMoving) return true;
    if (windowGone(r, f)) {
      unbindFollow(vp, vp.followChecked ? 'closed' : 'stale');
      return true;
    }
    vp.followChecked = true;
    if (windowHidden(r)) {
      if (!vp.followHidden) {
        vp.followHidden = true;
        invoke('rt_overlay_visible', { slot: vp.slot, on: false }).catch(() => {});
        log(`follow hide slot=${vp.slot} minimized=${r.minimized === true ? 1 : 0} fgSelf=${r.fgSelf === true ? 1 : 0}`);
      }
      return true;
    }
    if (vp.followHidden) {
      vp.followHidden = false;
      invoke('rt_overlay_visible', { slot: vp.slot, on: true }).catch(() => {});
      vp.lastHash = '';
      vp.cooldownUntil = Date.now() + FOLLOW_TICK_MS;
      log(`follow show slot=${vp.slot}`);
    }
    if (!isObj(r.rect) || !num(r.rect.w) || r.rect.w <= 0) return true;
    const next = followTarget(r.rect, f, vp.rect, r.screen);
    if (Math.abs(next.x - vp.rect.x) > 1 || Math.abs(next.y - vp.rect.y) > 1) {
      vp.rect = next;
      // what lies under the viewport now is read again at the next poll: the picture's hash alone may not tell a
      // moved page from the old one, and the old text must not stay
      vp.lastHash = '';
      invoke('rt_overlay_set_rect', { slot: vp.slot, rect: Object.assign({}, next) }).catch(() => {});
    }
    return true;
  }

  async function followTick() {
    const s = st();
    if (!s.running || busy) return;
    const bound = s.viewports.filter((vp) => vp.follow && !vp.userMoving && !vp.dragging);
    if (!bound.length) return;
    busy = true;
    const token = s.loopToken;
    try {
      const t = Date.now();
      if (lastTickAt) gaps.push(t - lastTickAt);
      if (gaps.length > 10) gaps = gaps.slice(-10);
      lastTickAt = t;
      ticks += 1;
      if (ticks % 10 === 0) {
        const gap = gaps.length ? Math.round(gaps.reduce((a, b) => a + b, 0) / gaps.length) : FOLLOW_TICK_MS;
        log(`follow tick n=${ticks} gap=${gap}ms bound=${bound.length}`);
      }
      for (const vp of bound) {
        if (!s.running || s.loopToken !== token) break;
        if (!(await followOne(vp))) break;
      }
    } finally {
      busy = false;
    }
  }

  function startFollowWatch() {
    stopFollowWatch();
    ticks = 0;
    lastTickAt = 0;
    gaps = [];
    timer = setInterval(() => { followTick().catch(() => {}); }, FOLLOW_TICK_MS);
  }

  function stopFollowWatch() {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  Object.assign(S, {
    normalizeFollow: normFollow,
    savedFollow: (vp) => normFollow(vp && vp.follow),
    lookForFollow: followCandidateAtCentre,
    followOffset: recomputeFollowOffset,
    followRelease: releaseAllFollow,
    followAnswer: answerFollow,
    followAskRect,
    followResend: sendAsk,
    followCapsule: (vp) => (vp && vp.pending && vp.askRect ? Object.assign({}, vp.askRect) : null),
    cancelFollowQuestion, startFollowWatch, stopFollowWatch,
    askText, windowGone, followTarget, tryFollowCandidate, unbindFollow, followTick,
  });
})();

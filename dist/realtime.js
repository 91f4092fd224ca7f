// Real-time screen translation, the session of the main window (window.RealtimeSession): which screen areas
// (viewports) are watched, when each is probed and captured, what OCR found there, and what each overlay window
// draws. The auxiliary windows only draw and report gestures. One fixed-rate loop serves the viewports one at a time.
//
// Later scripts join this object with Object.assign and replace its stand-ins; the session always calls its
// replaceable members as `S.name(...)` at call time:
//   - `tickStage(tk)`: blocks, columns, stabiliser, selection, translation, units and paint of one tick;
//   - engine and local tiers (`currentEngine`, `refreshEngine`, `loadLocalTiers`, `tiersCover`);
//   - following, layout slots and profiles, the full-screen pass and the floating button's rectangle.
(function () {
  'use strict';

  if (typeof window === 'undefined' || !window) return;

  // ------------------------------------------------------------------ constants and texts

  const C = Object.freeze({
    POLL_TICK_MS: 500, POLL_COOLING_MS: 800, HAMMING_MAX: 1, FAILSAFE_OCR_MS: 12000, OCR_MIN_GAP_MS: 250,
    MAX_UNITS: 120, MIN_SCORE: 0.5, DEFAULT_LOGICAL_W: 800, DEFAULT_LOGICAL_H: 300, HOVER_TICK_MS: 150,
    CACHE_MAX: 2000, CLOUD_CONCURRENCY: 4, MAX_VIEWPORTS: 6, NEW_VIEWPORT_STEP: 40,
    BAR_LOGICAL_H: 44, BAR_TOP_MARGIN: 6, BAR_LOGICAL_W: 760, BAR_SAFE_TOP: 58,
    FULL_MAX_CHARS: 4000, FULL_BATCH: 12, FULL_COOLDOWN_MS: 1000, FULL_DONE_HOLD_MS: 600,
    FAB_LOGICAL: 44, FAB_MARGIN: 24, FULL_MERGE_OPTS: Object.freeze({ minScore: 0.62, minLen: 4, minH: 11 }),
    LOCAL_HOLD_MS: 30000, PROFILE_MAX: 20, PROFILE_TICK_MS: 2000, FOLLOW_TICK_MS: 250, FOLLOW_PROMPT_MS: 10000,
    FOLLOW_NOTE_MS: 5000, ROI_RELEARN_MS: 10000, ROI_MAX_BANDS: 3, ROI_PAD_X: 8, ROI_PAD_Y: 4, ROI_COVER_MAX: 0.70,
    REFINE_SCORE: 0.75, REFINE_MAX: 3, REFINE_SCALE: 2, REFINE_PAD: 3, REFINE_BUDGET_MS: 200, ENHANCE_SCALE: 3,
    ENHANCE_SCORE_BELOW: 0.62, ENHANCE_BUDGET_MS: 260, SIM_KEEP: 0.90, SIM_REUSE: 0.78, FG_MIN_CONTRAST: 4.5,
    BLOCK_IOU_MIN: 0.45, PICK_MIN_DIST: 80, BLACK_HINT_AFTER: 6, CAPTURE_NOTE_MS: 6000, EMPTY_CONFIRM_TICKS: 2,
    BAR_PEEK_PX: 6, BAR_PEEK_TICK_MS: 150, BAR_PARK_AT: -32000, LAYOUT_SLOT_MAX: 8, LAYOUT_NAME_MAX: 24,
  });

  const TEXT = Object.freeze({
    warmup: '正在准备识别引擎（约 6 秒）',
    ocrFailed: '识别引擎加载失败，请到 设置 → 关于 导出诊断包',
    localMissing: '本地引擎没装这一语言对（设置 → 组件）',
    localFallback: '网络不通，已用本地引擎',
    blackHint: '这块区域抓不到画面（受保护内容或独占全屏）',
    recordSwitchFailed: '切换录制模式失败',
    recordRestoreFailed: '录制模式恢复失败，已自动关闭',
    pausedAll: '已暂停（译文已隐藏）',
    paused: '已暂停',
    idle: '已停止',
    empty: '还没有视口',
    error: '翻译异常',
    live: '实时中',
  });

  const CAPTURE_NOTES = [
    ['CAPTURE_FORMAT_UNSUPPORTED', '这块屏幕的色彩格式暂不支持（HDR），已换一种抓法'],
    ['CAPTURE_TOO_MANY_OUTPUTS', '这块区域跨了太多块屏幕，缩小一点再试'],
    ['CAPTURE_DXGI', '抓不到这块画面，过一会儿再试'],
    ['CAPTURE_BITBLT', '抓不到这块画面，过一会儿再试'],
    ['CAPTURE_FAILED', '抓不到这块画面，过一会儿再试'],
  ];

  const KEY_VIEWPORTS = 'zq.realtimeViewports';
  const KEY_LANG = 'zq.realtimeLang';
  const KEY_STYLE = 'zq.realtimeStyle';

  // ------------------------------------------------------------------ small helpers

  const num = (v) => typeof v === 'number' && Number.isFinite(v);
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const errText = (e) => str(e && e.message ? e.message : e);
  const now = () => Date.now();
  const clock = () => (window.performance && typeof window.performance.now === 'function'
    ? window.performance.now() : (typeof performance !== 'undefined' ? performance.now() : Date.now()));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const copyRect = (r) => (r ? { x: r.x, y: r.y, w: r.w, h: r.h } : null);
  const dpr = () => {
    const s = Number(window.devicePixelRatio);
    return Number.isFinite(s) && s > 0 ? s : 1;
  };
  const normStyle = (v) => (v === 'chip' ? 'chip' : 'overlay');

  // A rectangle with finite x, y and positive w, h, rounded; null otherwise.
  function normRect(r) {
    if (!isObj(r)) return null;
    const x = Number(r.x);
    const y = Number(r.y);
    const w = Number(r.w);
    const h = Number(r.h);
    if (!Number.isFinite(x) || !Number.isFinite(y) || !Number.isFinite(w) || !Number.isFinite(h) || w <= 0 || h <= 0) return null;
    return { x: Math.round(x), y: Math.round(y), w: Math.round(w), h: Math.round(h) };
  }

  // Two rectangles intersect when each starts before the other ends on both axes; touching edges do not.
  const intersects = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

  function storage() {
    try {
      return window.localStorage || null;
    } catch (_) {
      return null;
    }
  }
  function lsGet(key) {
    try {
      const ls = storage();
      return ls ? ls.getItem(key) : null;
    } catch (_) {
      return null;
    }
  }
  function lsSet(key, value) {
    try {
      const ls = storage();
      if (ls) ls.setItem(key, value);
    } catch (_) { /* storage errors only cost the next session */ }
  }
  function lsJson(key) {
    const raw = lsGet(key);
    if (raw === null || raw === undefined) return null;
    try {
      return JSON.parse(raw);
    } catch (_) {
      return null;
    }
  }

  // The session's own stored documents (viewports, layouts, per-application layouts) follow the pages' rule for
  // damaged stores where the page has it (DamagedStores, kestova-core.js): the first read of each in a run checks
  // it, and a value that does not parse or has the wrong shape (`shape` answers {value, lost}) is kept first as
  // "<key>.damaged-<time>" and the user told. The readers then keep what they can, as always.
  const checkedKeys = new Set();
  function checkStored(key, label, shape) {
    if (checkedKeys.has(key) || typeof DamagedStores === 'undefined') return;
    checkedKeys.add(key);
    try {
      DamagedStores.openLocal({ label, storage: storage(), key, shape });
    } catch (_) { /* the check never stops a reader */ }
  }
  // A stored list of viewports: the entries that are objects with a usable rectangle.
  function viewportListShape(v) {
    if (v === undefined) return { value: null, lost: false };
    if (!Array.isArray(v)) return { value: null, lost: true };
    const kept = v.filter((e) => isObj(e) && normRect(e.rect));
    return { value: kept, lost: kept.length !== v.length };
  }

  // ------------------------------------------------------------------ bridge and log

  function invoke(cmd, args) {
    try {
      const core = window.__VORELIN__ && window.__VORELIN__.core;
      if (!core || typeof core.invoke !== 'function') return Promise.reject(new Error('bridge unavailable'));
      return Promise.resolve(core.invoke(cmd, args || {}));
    } catch (err) {
      return Promise.reject(err);
    }
  }
  const quiet = (cmd, args) => invoke(cmd, args).catch(() => null);

  function errorLogRoot() {
    try {
      // eslint-disable-next-line no-undef
      const el = (typeof ErrorLog !== 'undefined' && ErrorLog) || window.ErrorLog;
      return el && typeof el.rootDir === 'string' ? el.rootDir : '';
    } catch (_) {
      return '';
    }
  }

  const pad2 = (n) => String(n).padStart(2, '0');
  function stamp() {
    const d = new Date();
    return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
  }

  // Lines wait behind the first look-up of the root, so they keep their order; appends are never awaited.
  let logRootAsk = null;
  function resolveLogRoot() {
    const fromTrail = errorLogRoot();
    if (fromTrail) return Promise.resolve(fromTrail);
    if (state.logRoot) return Promise.resolve(state.logRoot);
    if (!logRootAsk) {
      logRootAsk = invoke('zq_data_dir', {}).then((info) => {
        const p = isObj(info) && typeof info.path === 'string' ? info.path : '';
        if (p) state.logRoot = p;
        return p;
      }, () => '').finally(() => { logRootAsk = null; });
    }
    return logRootAsk;
  }
  function log(text) {
    try {
      const line = `[${stamp()}] ${text}\n`;
      const root = errorLogRoot() || state.logRoot;
      if (root) {
        if (!state.logRoot) state.logRoot = root;
        invoke('zq_append_line', { root, name: 'logs/realtime.log', line }).catch(() => {});
        return;
      }
      resolveLogRoot().then((r) => {
        if (r) return invoke('zq_append_line', { root: r, name: 'logs/realtime.log', line });
        return null;
      }).catch(() => {});
    } catch (_) { /* the log never fails a caller */ }
  }

  // ------------------------------------------------------------------ state

  const state = {
    running: false,
    paused: false,
    phase: 'idle',
    tickSeq: 0,
    backoffShown: '',  // the waiting text the bar was last sent
    keepNoticeTimer: null,
    viewports: [],
    cache: new Map(),
    from: 'en',
    to: 'zh',
    showFrames: true,
    layoutSlots: [],
    activeSlot: 1,
    fabHidden: false,
    fabRectSaved: null,
    barHidden: false,
    barRect: null,
    barPeekTimer: null,
    recording: false,
    style: 'overlay',
    localUntil: 0,
    full: { phase: 'off', ocrBlocks: 0, done: 0, total: 0, note: '' },
    engine: null,
    localTiers: null,
    rrCursor: 0,
    timer: null,
    busy: false,
    loopToken: 0,
    capNote: '',
    logRoot: null,
  };

  // Module state beside the record.
  const mod = {
    hoverTimer: null,
    pointer: null,
    fullToken: 0,
    fullCoolUntil: 0,
    fullUnits: [],
    fullBackdrop: null,
    fullNoteTimer: null,
    fullOpen: false,
    profileKey: '_default',
    screen: null,
    screenAt: 0,
    dpiSig: '',
    failCloseTimer: null,
  };

  // ------------------------------------------------------------------ stored values

  function storedLang() {
    const v = lsJson(KEY_LANG);
    if (isObj(v) && str(v.from) && str(v.to)) return { from: str(v.from), to: str(v.to) };
    return { from: 'en', to: 'zh' };
  }
  const storedStyle = () => normStyle(lsGet(KEY_STYLE));

  // ------------------------------------------------------------------ screen geometry

  function mainScreen() {
    const s = dpr();
    const sc = window.screen;
    const w = sc && Number(sc.width) > 0 ? Number(sc.width) : 1440;
    const h = sc && Number(sc.height) > 0 ? Number(sc.height) : 900;
    return { x: 0, y: 0, w: Math.round(w * s), h: Math.round(h * s) };
  }
  const screenNow = () => (mod.screen ? copyRect(mod.screen) : mainScreen());
  const safeTop = () => Math.round(C.BAR_SAFE_TOP * dpr());

  async function refreshScreen(force) {
    if (!force && mod.screen && now() - mod.screenAt < 1000) return copyRect(mod.screen);
    let snap = null;
    try {
      const r = await invoke('rt_screen_rect', {});
      if (isObj(r) && Number(r.w) > 0 && Number(r.h) > 0 && Number.isFinite(Number(r.x)) && Number.isFinite(Number(r.y))) {
        snap = { x: Math.round(Number(r.x)), y: Math.round(Number(r.y)), w: Math.round(Number(r.w)), h: Math.round(Number(r.h)) };
      }
    } catch (_) { /* the main screen stands in */ }
    if (!snap) snap = mainScreen();
    mod.screen = snap;
    mod.screenAt = now();
    const sig = `${dpr()}|${snap.x},${snap.y}|${snap.w}x${snap.h}`;
    if (sig !== mod.dpiSig) {
      mod.dpiSig = sig;
      log(`dpi slot=all dpr=${dpr()} screen=${JSON.stringify(snap)}`);
    }
    return copyRect(snap);
  }

  function defaultRect(scr) {
    const sc = scr || screenNow();
    const s = dpr();
    const w = Math.max(200, Math.min(Math.round(C.DEFAULT_LOGICAL_W * s), sc.w - 40));
    const h = Math.max(120, Math.min(Math.round(C.DEFAULT_LOGICAL_H * s), sc.h - 40));
    const x = Math.round(sc.x + (sc.w - w) / 2);
    const y = Math.max(sc.y + safeTop(), Math.round(sc.y + (sc.h - h) / 2));
    return { x, y, w, h };
  }

  // Where a new viewport goes: the base rectangle or the first of 199 steps down-right that fits, else a shrunken
  // rectangle in the bottom-right corner, else null (no space).
  function resolvePlacement(base, others, scr) {
    const sc = scr || screenNow();
    const top = sc.y + safeTop();
    const fits = (r) => r.x >= sc.x && r.y >= top && r.x + r.w <= sc.x + sc.w && r.y + r.h <= sc.y + sc.h
      && !others.some((o) => intersects(r, o));
    const step = Math.round(16 * dpr());
    for (let i = 0; i < 200; i += 1) {
      const r = { x: base.x + step * i, y: base.y + step * i, w: base.w, h: base.h };
      if (fits(r)) return r;
    }
    const w = Math.round(base.w * 0.9);
    const h = Math.round(base.h * 0.9);
    const m = Math.round(40 * dpr());
    const r = { x: sc.x + sc.w - m - w, y: sc.y + sc.h - m - h, w, h };
    if (r.x < sc.x || r.y < sc.y || others.some((o) => intersects(r, o))) return null;
    return r;
  }

  function baseRect(n, scr) {
    const d = defaultRect(scr);
    const off = Math.round(C.NEW_VIEWPORT_STEP * dpr() * n);
    return { x: d.x + off, y: d.y + off, w: d.w, h: d.h };
  }

  // ------------------------------------------------------------------ viewport records

  function makeViewport(src, slot) {
    const s = isObj(src) ? src : {};
    const lang = storedLang();
    return {
      slot,
      rect: normRect(s.rect) || defaultRect(),
      from: str(s.from) || state.from || lang.from,
      to: str(s.to) || state.to || lang.to,
      style: s.style !== undefined && s.style !== null ? normStyle(s.style) : normStyle(state.style),
      units: [],
      bg: null,
      savedUnits: null,
      follow: S.normalizeFollow(s.follow),
      followHidden: false,
      followChecked: false,
      userMoving: false,
      pending: null,
      askRect: null,
      askTimer: null,
      fsHinted: null,
      roi: null,
      roiMisses: 0,
      layout: { cols: 1 },
      refine: { tried: 0, replaced: 0 },
      refined: new Map(),
      lastBlocks: null,
      emptyStreak: 0,
      lastHash: '',
      lastOcrAt: 0,
      lastShot: null,
      cooldownUntil: 0,
      backoffMs: 0,
      backoffUntil: 0,
      blackFails: 0,
      paused: false,
      notice: '',
      statusText: '',
      networkFail: false,
      dragging: false,
      clickThrough: true,
      phase: 'idle',
    };
  }

  const findVp = (slot) => state.viewports.find((v) => v.slot === slot) || null;
  function freeSlot(taken) {
    for (let i = 0; i < C.MAX_VIEWPORTS; i += 1) if (!taken.has(i)) return i;
    return -1;
  }

  // The stored list: entries with a valid rectangle, each in its own slot (0 to 5), at most six.
  function loadStoredViewports() {
    checkStored(KEY_VIEWPORTS, '实时翻译的视口', viewportListShape);
    const arr = lsJson(KEY_VIEWPORTS);
    if (!Array.isArray(arr) || !arr.length) return [];
    const lang = storedLang();
    const out = [];
    const taken = new Set();
    for (const e of arr) {
      if (!isObj(e)) continue;
      const rect = normRect(e.rect);
      if (!rect) continue;
      let slot = Number.isInteger(e.slot) && e.slot >= 0 && e.slot < C.MAX_VIEWPORTS && !taken.has(e.slot) ? e.slot : freeSlot(taken);
      if (slot < 0) break;
      taken.add(slot);
      out.push({
        slot,
        rect,
        from: str(e.from) || lang.from,
        to: str(e.to) || lang.to,
        style: normStyle(e.style),
        follow: S.normalizeFollow(e.follow),
      });
    }
    return out;
  }

  function storedForm(vp) {
    const r = vp.rect;
    return {
      slot: vp.slot,
      rect: { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.w), h: Math.round(r.h) },
      from: vp.from,
      to: vp.to,
      style: normStyle(vp.style),
      follow: S.savedFollow(vp),
    };
  }

  function storeViewports() {
    const list = state.viewports.map(storedForm);
    lsSet(KEY_VIEWPORTS, JSON.stringify(list));
    try {
      S.updateProfile(list);
    } catch (_) { /* a profile that cannot be written only costs the next start */ }
  }

  // Drops everything learned from the picture of a viewport (it moved, its pair changed, it was retried).
  function forgetLearned(vp) {
    vp.lastHash = '';
    vp.roi = null;
    vp.roiMisses = 0;
    vp.refined = new Map();
    vp.lastBlocks = null;
    vp.emptyStreak = 0;
  }

  // ------------------------------------------------------------------ painting

  // Paints a viewport's overlay: its units (stored without the notice) with the notice first. A backdrop argument
  // replaces the stored one, null clears it, leaving it out keeps it.
  function paintNow(vp, units, bg) {
    const s = dpr();
    vp.units = Array.isArray(units) ? units.map((u) => Object.assign({}, u)) : [];
    if (bg !== undefined) vp.bg = bg || null;
    const out = [];
    if (vp.notice) {
      const w = Math.min(Math.max(240, vp.rect.w - 40), 560 * s);
      const h = Math.max(48, 64 * s);
      out.push({
        x: (vp.rect.w - w) / 2, y: (vp.rect.h - h) / 2, w, h,
        text: vp.notice, fg: '#ffffff', bg: 'rgba(16,18,24,0.88)', font_px: 15 * s, align: 'center',
      });
    }
    // while the full-screen layer shows, the viewports draw nothing of their own under it
    if (mod.fullOpen) out.length = 0;
    else for (const u of vp.units) out.push(u);
    return invoke('rt_overlay_paint', { slot: vp.slot, units: out, style: normStyle(vp.style || state.style), bg: vp.bg || null })
      .catch(() => null);
  }

  const pushFrames = (vp) => quiet('rt_overlay_frames', { slot: vp.slot, frames: state.showFrames });

  // ------------------------------------------------------------------ the bar

  function statusKind() {
    if (!state.running) return 'idle';
    if (state.paused) return 'paused';
    if (!state.viewports.length) return 'empty';
    if (state.viewports.some((v) => !v.paused && (v.statusText || v.networkFail))) return 'error';
    if (state.viewports.some((v) => v.paused)) return 'paused';
    return 'live';
  }

  // The bar's text while a viewport waits after a rate or server answer: whole seconds left, counted down.
  const backoffText = (ms) => `接口限流，${Math.max(1, Math.ceil(ms / 1000))} 秒后重试`;

  function statusText(kind) {
    if (kind === 'paused') {
      if (state.paused) return TEXT.pausedAll;
      const vp = state.viewports.find((v) => v.paused && v.statusText);
      return vp ? vp.statusText : TEXT.paused;
    }
    if (kind === 'idle') return TEXT.idle;
    if (kind === 'empty') return TEXT.empty;
    if (kind === 'error') {
      const t = now();
      const waiting = state.viewports.find((v) => v.backoffUntil > t);
      if (waiting) return backoffText(waiting.backoffUntil - t);
      const vp = state.viewports.find((v) => v.statusText || v.networkFail);
      return vp && vp.statusText ? vp.statusText : TEXT.error;
    }
    return TEXT.live;
  }

  function langs() {
    try {
      const T = window.Translator;
      const list = T && typeof T.listLangs === 'function' ? T.listLangs() : [];
      return Array.isArray(list) ? list : [];
    } catch (_) {
      return [];
    }
  }

  function barPayload() {
    const kind = statusKind();
    return {
      running: state.running,
      paused: state.paused,
      status: kind,
      statusText: statusText(kind),
      langs: langs(),
      from: state.from,
      to: state.to,
      localTiers: state.localTiers,
      canAdd: state.running && state.viewports.length < C.MAX_VIEWPORTS,
      viewportCount: state.viewports.length,
      showFrames: state.showFrames,
      style: normStyle(state.style),
      follow: state.viewports.filter((v) => v.follow).length,
      recording: state.recording,
      full: S.fullPayload(),
      layouts: S.layoutsPayload(),
      activeSlot: state.activeSlot,
    };
  }

  function emitBar() {
    let payload;
    try {
      payload = barPayload();
    } catch (err) {
      log(`bar payload error ${errText(err)}`);
      return Promise.resolve(null);
    }
    return quiet('rt_bar_payload', { payload });
  }

  // The bar's rectangle: centred at the top of the main screen.
  function barRect() {
    const s = dpr();
    const scr = mainScreen();
    const w = Math.max(200, Math.min(Math.round(C.BAR_LOGICAL_W * s), scr.w - 40));
    return { x: Math.round((scr.w - w) / 2), y: Math.round(C.BAR_TOP_MARGIN * s), w, h: Math.round(C.BAR_LOGICAL_H * s) };
  }

  // Parking the bar off screen ("bar-hide") and bringing it back ("bar-show" or the cursor at the screen's top).
  async function setBarHidden(hide, rect) {
    const given = normRect(rect);
    if (Boolean(hide) === state.barHidden && !given) return;
    if (given && given.w > 100) state.barRect = given;
    const base = state.barRect || barRect();
    const target = hide ? { x: C.BAR_PARK_AT, y: C.BAR_PARK_AT, w: base.w, h: base.h } : copyRect(base);
    let moved = false;
    try {
      await invoke('rt_bar_set_rect', { rect: target });
      moved = true;
    } catch (_) { /* the bar stays where it was */ }
    if (moved) {
      state.barHidden = Boolean(hide);
      if (state.barHidden) startBarPeek();
      else stopBarPeek();
      if (hide) {
        const fr = state.fabRectSaved || S.fabRect();
        state.fabRectSaved = fr;
        state.fabHidden = true;
        const parked = { x: C.BAR_PARK_AT, y: C.BAR_PARK_AT, w: fr.w, h: fr.h };
        quiet('rt_fab_open', { rect: parked });
        log(`fab hide rect=${JSON.stringify(parked)}`);
      } else {
        const fr = state.fabRectSaved || S.fabRect();
        state.fabHidden = false;
        quiet('rt_fab_open', { rect: fr });
        log(`fab show rect=${JSON.stringify(fr)}`);
      }
    } else {
      stopBarPeek();
    }
    if (!hide) emitBar();
    log(`bar ${hide ? 'hide' : 'show'} rect=${JSON.stringify(target)}`);
  }

  function startBarPeek() {
    stopBarPeek();
    state.barPeekTimer = setInterval(() => {
      if (!state.running || !state.barHidden) {
        stopBarPeek();
        return;
      }
      cursorNow().then((p) => {
        if (isObj(p) && num(Number(p.y)) && state.running && state.barHidden
          && Number(p.y) <= Math.round(C.BAR_PEEK_PX * dpr())) setBarHidden(false);
      }, () => {});
    }, C.BAR_PEEK_TICK_MS);
  }
  function stopBarPeek() {
    if (state.barPeekTimer) clearInterval(state.barPeekTimer);
    state.barPeekTimer = null;
  }

  // ------------------------------------------------------------------ full-screen state (the pass itself joins later)

  function fullPayload() {
    const f = state.full;
    return { phase: f.phase, ocrBlocks: f.ocrBlocks, done: f.done, total: f.total, cooling: now() < mod.fullCoolUntil, note: f.note };
  }

  // The full-screen layer shown or gone: the viewports hide their units under it and show them again after.
  function setFullShown(on) {
    if (mod.fullOpen === Boolean(on)) return;
    mod.fullOpen = Boolean(on);
    for (const vp of state.viewports) S.paintNow(vp, vp.units);
  }

  function fullReset() {
    setFullShown(false);
    mod.fullToken += 1;
    state.full = { phase: 'off', ocrBlocks: 0, done: 0, total: 0, note: '' };
    mod.fullUnits = [];
    mod.fullBackdrop = null;
    mod.fullCoolUntil = 0;
    mod.fullOpen = false;
    if (mod.fullNoteTimer) clearTimeout(mod.fullNoteTimer);
    mod.fullNoteTimer = null;
  }

  function pushProgress() {
    quiet('rt_full_progress', { payload: { full: S.fullPayload() } });
    emitBar();
  }

  // The bar's one-off note: shown now, cleared after `ms`.
  function setFullNote(text, ms) {
    const life = num(ms) && ms > 0 ? ms : 4000;
    state.full.note = str(text);
    if (mod.fullNoteTimer) clearTimeout(mod.fullNoteTimer);
    mod.fullNoteTimer = setTimeout(() => {
      mod.fullNoteTimer = null;
      state.full.note = '';
      pushProgress();
    }, life);
    pushProgress();
  }

  // The floating button's rectangle: the bottom-right corner of the monitor under the cursor.
  function fabRect() {
    const s = dpr();
    const scr = screenNow();
    const size = Math.round(C.FAB_LOGICAL * s);
    const m = Math.round(C.FAB_MARGIN * s);
    const x = Math.max(scr.x, Math.min(scr.x + scr.w - m - size, scr.x + scr.w - size));
    const y = Math.max(scr.y, Math.min(scr.y + scr.h - m - size, scr.y + scr.h - size));
    return { x, y, w: size, h: size };
  }

  // ------------------------------------------------------------------ layout slots (stand-ins: eight empty slots)

  function loadLayoutSlots() {
    state.layoutSlots = Array.from({ length: C.LAYOUT_SLOT_MAX }, (_, i) => ({ name: '视口' + (i + 1), viewports: [] }));
    state.activeSlot = 1;
  }

  function layoutsPayload() {
    const slots = state.layoutSlots.length ? state.layoutSlots
      : Array.from({ length: C.LAYOUT_SLOT_MAX }, (_, i) => ({ name: '视口' + (i + 1), viewports: [] }));
    return slots.slice(0, C.LAYOUT_SLOT_MAX).map((s, i) => ({
      slot: i + 1, name: str(s.name), count: Array.isArray(s.viewports) ? s.viewports.length : 0, active: state.activeSlot === i + 1,
    }));
  }

  // ------------------------------------------------------------------ engine (stand-ins until the translation joins)

  function currentEngine() {
    try {
      const cfg = window.App && typeof window.App.getTranslateConfig === 'function' ? window.App.getTranslateConfig() : null;
      const engines = isObj(cfg) && Array.isArray(cfg.engines) ? cfg.engines : [];
      const e = engines[cfg && cfg.activeIndex] || engines[0];
      if (isObj(e)) return e;
    } catch (_) { /* no configuration yet */ }
    return { type: 'ai' };
  }

  // ------------------------------------------------------------------ lifecycle

  let startSeq = 0;

  function setWarmupTimer(on) {
    if (state.keepNoticeTimer) clearInterval(state.keepNoticeTimer);
    state.keepNoticeTimer = null;
    if (!on) return;
    state.keepNoticeTimer = setInterval(() => {
      if (!state.running) {
        setWarmupTimer(false);
        return;
      }
      for (const vp of state.viewports) if (vp.notice) S.paintNow(vp, vp.units);
    }, 800);
  }

  async function warmupOcr() {
    const eng = window.OcrEngine;
    if (!eng || typeof eng.ensureReady !== 'function' || typeof eng.predict !== 'function') throw new Error('OCR engine missing');
    await eng.ensureReady();
    const canvas = newCanvas(32, 32);
    await eng.predict(canvas);
  }

  // The screen of a Wayland session is out of an X11 client's reach: say so in the main window instead of
  // translating black frames.
  function refusedOutsideX11() {
    return typeof refusedWithoutX11 === 'function' && refusedWithoutX11((text) => {
      const ui = window.App && window.App.ui;
      if (ui && typeof ui.notify === 'function') ui.notify(text);
      log('start refused: no X11 session');
    });
  }

  async function start(options) {
    const opts = isObj(options) ? options : {};
    if (state.running || refusedOutsideX11()) return;
    if (mod.failCloseTimer) {
      clearTimeout(mod.failCloseTimer);
      mod.failCloseTimer = null;
    }
    startSeq += 1;
    const lang = storedLang();
    state.from = str(opts.from) || lang.from;
    state.to = str(opts.to) || lang.to;
    state.engine = S.currentEngine();
    state.localTiers = null;
    state.cache = new Map();
    state.paused = false;
    state.showFrames = true;
    state.recording = false;
    state.style = storedStyle();
    state.localUntil = 0;
    S.fullReset();
    state.phase = 'probing';
    state.rrCursor = 0;

    await refreshScreen(true);
    if (state.running) return;

    let chosen = Array.isArray(opts.viewports) && opts.viewports.length ? opts.viewports : null;
    if (!chosen) {
      try {
        mod.profileKey = str(S.migrateProfiles()) || '_default';
      } catch (_) {
        mod.profileKey = '_default';
      }
      let app = null;
      try {
        app = await invoke('rt_foreground_app', {});
      } catch (_) { /* the active profile stays */ }
      if (state.running) return;
      if (isObj(app) && !app.is_self && str(app.exe)) {
        const exe = str(app.exe).toLowerCase();
        mod.profileKey = exe;
        let list = null;
        try {
          list = S.profileViewports(exe);
        } catch (_) { /* no profile */ }
        if (Array.isArray(list) && list.length) {
          chosen = list;
          log(`profile load exe=${exe} viewports=${list.length}`);
        } else {
          log(`profile new exe=${exe}`);
        }
      }
      if (!chosen) chosen = loadStoredViewports();
    }

    try {
      S.loadLayoutSlots();
    } catch (_) { /* eight empty slots */ }
    let fromSlot = null;
    try {
      fromSlot = S.slotViewports(state.activeSlot);
    } catch (_) { /* nothing inherited */ }
    if (Array.isArray(fromSlot) && fromSlot.length) {
      chosen = fromSlot.map((v, i) => Object.assign({}, v, { slot: i }));
      log(`layout inherit slot=${state.activeSlot} viewports=${chosen.length}`);
    }

    const list = [];
    const taken = new Set();
    for (const src of chosen || []) {
      if (list.length >= C.MAX_VIEWPORTS) break;
      const want = isObj(src) && Number.isInteger(src.slot) && src.slot >= 0 && src.slot < C.MAX_VIEWPORTS && !taken.has(src.slot) ? src.slot : freeSlot(taken);
      if (want < 0) break;
      taken.add(want);
      list.push(makeViewport(src, want));
    }

    state.running = true;
    state.loopToken += 1;
    const token = state.loopToken;
    state.viewports = list;
    storeViewports();
    mod.pointer = null;
    quiet('rt_set_running', { running: true });
    quiet('rt_bar_open', { rect: barRect() });
    quiet('rt_fab_open', { rect: S.fabRect() });
    emitBar();

    const hadChoice = list.length > 0;
    for (const vp of list.slice()) {
      try {
        await invoke('rt_overlay_open', { slot: vp.slot, rect: copyRect(vp.rect) });
      } catch (err) {
        state.viewports = state.viewports.filter((v) => v !== vp);
        log(`start error=overlay-open slot=${vp.slot} ${errText(err)}`);
      }
      if (!state.running || state.loopToken !== token) return;
    }
    if (hadChoice && !state.viewports.length) {
      state.running = false;
      state.phase = 'idle';
      mod.pointer = null;
      quiet('rt_set_running', { running: false });
      quiet('rt_bar_close', {});
      quiet('rt_fab_close', {});
      log('start error=no-overlay-opened');
      return;
    }
    if (!state.running || state.loopToken !== token) return;

    for (const vp of state.viewports) {
      vp.paused = true;
      vp.notice = TEXT.warmup;
      S.paintNow(vp, vp.units);
    }
    log(`start viewports=${state.viewports.length} lang=${state.from}>${state.to} engine=${str(state.engine && state.engine.type) || 'ai'}`);
    setWarmupTimer(true);

    try {
      await S.warmupOcr();
    } catch (err) {
      if (!state.running || state.loopToken !== token) return;
      setWarmupTimer(false);
      for (const vp of state.viewports) {
        vp.paused = true;
        vp.notice = TEXT.ocrFailed;
        vp.statusText = TEXT.ocrFailed;
        S.paintNow(vp, vp.units);
      }
      emitBar();
      log(`start error=OCR ${errText(err)}`);
      state.running = false;
      state.phase = 'idle';
      state.loopToken += 1;
      const failedToken = state.loopToken;
      mod.pointer = null;
      quiet('rt_set_running', { running: false });
      quiet('rt_bar_close', {});
      quiet('rt_fab_close', {});
      log('start error=OCR aborted=1');
      // The overlays show the message for a while; left open they would sit on top of everything, ignoring the
      // mouse, with nothing to close them, so they close unless a newer start took over.
      mod.failCloseTimer = setTimeout(() => {
        mod.failCloseTimer = null;
        if (state.loopToken === failedToken && !state.running) quiet('rt_overlay_close_all', {});
      }, 5000);
      return;
    }
    setWarmupTimer(false);
    if (!state.running || state.loopToken !== token) return;

    try {
      await S.loadLocalTiers();
    } catch (_) { /* tiers unknown */ }
    if (!state.running || state.loopToken !== token) return;

    for (const vp of state.viewports) {
      vp.notice = '';
      vp.networkFail = false;
      vp.statusText = state.localTiers && !S.tiersCover(vp.from, vp.to) ? TEXT.localMissing : '';
      vp.paused = false;
      vp.phase = 'probing';
      S.paintNow(vp, vp.units);
    }
    state.paused = true;
    state.phase = 'probing';

    startLoop();
    startHover();
    S.startProfileWatch();
    S.startFollowWatch();
    emitBar();
    for (const vp of state.viewports) pushFrames(vp);
    log('start ready');
  }

  async function stop() {
    const wasRunning = state.running;
    if (wasRunning) {
      try {
        S.saveLayoutQuiet();
      } catch (_) { /* the slot keeps its old content */ }
    }
    state.running = false;
    state.paused = false;
    state.phase = 'idle';
    state.loopToken += 1;
    stopLoop();
    stopBarPeek();
    state.barHidden = false;
    state.barRect = null;
    stopHover();
    S.stopProfileWatch();
    S.stopFollowWatch();
    for (const vp of state.viewports) {
      vp.notice = '';
      vp.statusText = '';
      vp.networkFail = false;
      vp.paused = false;
      vp.dragging = false;
      vp.userMoving = false;
      vp.followHidden = false;
      vp.followChecked = false;
      S.cancelFollowQuestion(vp);
      vp.savedUnits = null;
      vp.clickThrough = true;
      forgetLearned(vp);
      vp.layout = { cols: 1 };
      vp.refine = { tried: 0, replaced: 0 };
    }
    state.cache = new Map();
    state.showFrames = true;
    state.fabHidden = false;
    state.fabRectSaved = null;
    if (state.recording) {
      state.recording = false;
      quiet('rt_set_recording', { on: false });
      log('record off stop');
    }
    state.localUntil = 0;
    S.fullReset();
    if (wasRunning) log(`stop viewports=${state.viewports.length}`);
    await quiet('rt_overlay_close_all', {});
    quiet('rt_full_close', {});
    quiet('rt_fab_close', {});
    quiet('rt_bar_close', {});
    mod.pointer = null;
    quiet('rt_set_running', { running: false });
  }

  async function pause() {
    if (!state.running) return;
    state.paused = true;
    emitBar();
    for (const vp of state.viewports.slice()) {
      if (!vp.savedUnits) vp.savedUnits = (vp.units || []).map((u) => Object.assign({}, u));
      await S.paintNow(vp, []);
    }
    log(`pause all=${state.viewports.length} hidden=1`);
  }

  async function resume() {
    if (!state.running) return;
    // The saved translations go back before the loop may serve anyone, so they are on screen before any new OCR.
    for (const vp of state.viewports.slice()) {
      vp.lastHash = '';
      if (vp.paused) continue;
      const saved = vp.savedUnits;
      vp.savedUnits = null;
      if (saved && saved.length) await S.paintNow(vp, saved);
    }
    state.paused = false;
    log(`resume all=${state.viewports.length}`);
    emitBar();
  }

  function togglePause() {
    if (!state.running) return;
    if (state.paused) resume();
    else pause();
  }

  async function retryAll() {
    if (!state.running) return;
    if (state.paused) await resume();
    for (const vp of state.viewports.slice()) {
      if (vp.paused && vp.savedUnits) S.paintNow(vp, vp.savedUnits);
      vp.savedUnits = null;
      vp.paused = false;
      vp.lastHash = '';
      vp.blackFails = 0;
      vp.cooldownUntil = 0;
      vp.backoffUntil = 0;
      vp.notice = '';
      vp.statusText = '';
      vp.roi = null;
      vp.roiMisses = 0;
      vp.refined = new Map();
      vp.lastShot = null;
    }
    log(`retry all=${state.viewports.length}`);
    emitBar();
  }

  const toggle = () => (state.running ? stop() : start({}));

  // ------------------------------------------------------------------ viewports: add, remove, move, switches

  async function addViewport() {
    if (!state.running || state.viewports.length >= C.MAX_VIEWPORTS) return null;
    if (freeSlot(new Set(state.viewports.map((v) => v.slot))) < 0) return null;
    const scr = await refreshScreen(false);
    if (!state.running || state.viewports.length >= C.MAX_VIEWPORTS) return null;
    const slot = freeSlot(new Set(state.viewports.map((v) => v.slot)));
    if (slot < 0) return null;
    const rect = resolvePlacement(baseRect(state.viewports.length, scr), state.viewports.map((v) => v.rect), scr);
    if (!rect) {
      log('add error=no-space');
      return null;
    }
    const vp = makeViewport({ rect, from: state.from, to: state.to, style: state.style }, slot);
    state.viewports.push(vp);
    storeViewports();
    const token = state.loopToken;
    try {
      await invoke('rt_overlay_open', { slot, rect: copyRect(rect) });
    } catch (err) {
      state.viewports = state.viewports.filter((v) => v !== vp);
      storeViewports();
      log(`add error=overlay-open slot=${slot} ${errText(err)}`);
      return null;
    }
    if (!state.running || state.loopToken !== token || !state.viewports.includes(vp)) return null;
    S.paintNow(vp, []);
    pushFrames(vp);
    startHover();
    emitBar();
    log(`add slot=${slot} rect=${JSON.stringify(rect)} count=${state.viewports.length}`);
    setTimeout(() => {
      if (state.running && state.viewports.includes(vp)) S.lookForFollow(vp, 'place');
    }, 500);
    return vp;
  }

  async function removeViewport(slot) {
    const vp = findVp(Number(slot));
    if (!vp) return;
    S.cancelFollowQuestion(vp);
    state.viewports = state.viewports.filter((v) => v !== vp);
    storeViewports();
    await quiet('rt_overlay_close', { slot: vp.slot });
    log(`remove slot=${vp.slot} left=${state.viewports.length}`);
    if (!state.viewports.length) stopHover();
    else if (state.rrCursor >= state.viewports.length) state.rrCursor = 0;
    emitBar();
  }

  function setViewportRect(slot, rect, persist) {
    const vp = findVp(Number(slot));
    const r = normRect(rect);
    if (!vp || !r) return;
    vp.rect = r;
    forgetLearned(vp);
    if (persist) storeViewports();
  }

  function onDrag(p) {
    if (!isObj(p)) return;
    const vp = findVp(Number(p.slot));
    if (!vp) return;
    const active = Boolean(p.active);
    vp.dragging = active;
    vp.userMoving = active;
    if (active) {
      vp.lastHash = '';
      return;
    }
    storeViewports();
    S.followOffset(vp);
    S.lookForFollow(vp, 'drag');
  }

  function onRect(p) {
    if (!isObj(p) || !num(p.slot)) return;
    const vp = findVp(p.slot);
    if (!vp) return;
    const active = Boolean(p.active);
    vp.dragging = active;
    vp.userMoving = active;
    setViewportRect(p.slot, p.rect, !active);
    if (!active) {
      S.followOffset(vp);
      S.lookForFollow(vp, 'rect-end');
    }
  }

  function setLang(from, to) {
    const f = str(from);
    const t = str(to);
    if (f) state.from = f;
    if (t) state.to = t;
    lsSet(KEY_LANG, JSON.stringify({ from: state.from, to: state.to }));
    for (const vp of state.viewports) {
      if (f) vp.from = f;
      if (t) vp.to = t;
      vp.lastHash = '';
      vp.refined = new Map();
      vp.lastBlocks = null;
      vp.emptyStreak = 0;
      if (state.localTiers) {
        vp.statusText = S.tiersCover(vp.from, vp.to) ? '' : TEXT.localMissing;
        vp.networkFail = false;
      }
    }
    storeViewports();
    if (f || t) log(`lang ${state.from}>${state.to} all=${state.viewports.length}`);
    emitBar();
  }

  function setFrames(on) {
    state.showFrames = Boolean(on);
    for (const vp of state.viewports) pushFrames(vp);
    emitBar();
  }

  function setStyle(style) {
    const v = normStyle(style);
    state.style = v;
    lsSet(KEY_STYLE, v);
    for (const vp of state.viewports) {
      vp.style = v;
      S.paintNow(vp, vp.units);
    }
    storeViewports();
    if (mod.fullOpen) S.fullRepaint();
    log(`style ${v} all=${state.viewports.length}`);
    emitBar();
  }

  // ------------------------------------------------------------------ hover watch

  function startHover() {
    stopHover();
    mod.hoverTimer = setInterval(hoverTick, C.HOVER_TICK_MS);
  }
  function stopHover() {
    if (mod.hoverTimer) clearInterval(mod.hoverTimer);
    mod.hoverTimer = null;
  }

  // Whether the overlay of `vp` should take the mouse with the cursor at `p`: near its edge, on a corner button or
  // resize corner, or inside an open follow question.
  function wantsMouse(vp, p) {
    const r = vp.rect;
    const s = dpr();
    const band = 6 * s;
    const inGrown = p.x >= r.x - band && p.x <= r.x + r.w + band && p.y >= r.y - band && p.y <= r.y + r.h + band;
    const inShrunk = p.x > r.x + band && p.x < r.x + r.w - band && p.y > r.y + band && p.y < r.y + r.h - band;
    if (inGrown && !inShrunk) return true;
    const inSq = (x, y, side) => p.x >= x && p.x <= x + side && p.y >= y && p.y <= y + side;
    const big = Math.round(24 * s);
    const small = Math.round(12 * s);
    if (inSq(r.x, r.y, big) || inSq(r.x + r.w - big, r.y, big)) return true;
    if (inSq(r.x, r.y + r.h - small, small) || inSq(r.x + r.w - small, r.y + r.h - small, small)) return true;
    const cap = vp.pending ? S.followCapsule(vp) : null;
    if (cap && p.x >= cap.x && p.x <= cap.x + cap.w && p.y >= cap.y && p.y <= cap.y + cap.h) return true;
    return false;
  }

  // Where the pointer is: the back end's watch says where it moved while a session runs ("rt:pointer"); until it
  // has spoken, or without it, each look asks rt_cursor_pos.
  function cursorNow() {
    if (mod.pointer) return Promise.resolve(Object.assign({}, mod.pointer));
    return invoke('rt_cursor_pos', {});
  }
  function onPointer(p) {
    if (!state.running || !isObj(p) || !num(p.x) || !num(p.y)) return;
    mod.pointer = { x: p.x, y: p.y };
  }

  async function hoverTick() {
    if (!state.running) return;
    let p;
    try {
      p = await cursorNow();
    } catch (_) {
      return;
    }
    if (!isObj(p) || !num(Number(p.x)) || !num(Number(p.y)) || !state.running) return;
    const pt = { x: Number(p.x), y: Number(p.y) };
    for (const vp of state.viewports) {
      if (vp.dragging || vp.followHidden) continue;
      const ignore = !wantsMouse(vp, pt);
      if (ignore === vp.clickThrough) continue;
      vp.clickThrough = ignore;
      quiet('rt_overlay_click_through', { slot: vp.slot, ignore });
    }
  }

  // ------------------------------------------------------------------ poll loop

  // Bits that differ between two 64-digit hashes; 64 when either is empty or their lengths differ.
  function hamming(a, b) {
    const x = str(a);
    const y = str(b);
    if (!x || !y || x.length !== y.length) return 64;
    let d = 0;
    for (let i = 0; i < x.length; i += 8) {
      let v = (parseInt(x.slice(i, i + 8), 16) ^ parseInt(y.slice(i, i + 8), 16)) >>> 0;
      while (v) {
        v &= v - 1;
        d += 1;
      }
    }
    return d;
  }

  function startLoop() {
    stopLoop();
    state.timer = setInterval(pump, C.POLL_TICK_MS);
    pump();
  }

  function stopLoop() {
    if (state.timer) clearInterval(state.timer);
    state.timer = null;
    state.busy = false;
    state.tickSeq += 1;
    setWarmupTimer(false);
  }

  function pick() {
    const list = state.viewports;
    if (state.paused || !list.length) return null;
    const t = now();
    for (let i = 0; i < list.length; i += 1) {
      const idx = (state.rrCursor + i) % list.length;
      const vp = list[idx];
      if (vp.paused || vp.dragging || vp.cooldownUntil > t) continue;
      state.rrCursor = (idx + 1) % list.length;
      return vp;
    }
    return null;
  }

  async function pump() {
    if (!state.running || state.busy) return;
    const vp = pick();
    if (!vp) {
      countDownBackoff();
      return;
    }
    const seq = state.tickSeq + 1;
    state.tickSeq = seq;
    const token = state.loopToken;
    state.busy = true;
    try {
      try {
        S.refreshEngine();
      } catch (_) { /* the engine stays */ }
      await tickViewport(vp, token, seq);
    } catch (err) {
      log(`loop error slot=${vp.slot} ${errText(err)}`);
    } finally {
      if (state.tickSeq === seq) state.busy = false;
    }
  }

  // While every viewport waits, the bar's seconds are brought up to date (once for each new figure).
  function countDownBackoff() {
    const t = now();
    const waiting = state.viewports.find((v) => v.backoffUntil > t);
    const text = waiting ? backoffText(waiting.backoffUntil - t) : '';
    if (!waiting || text === state.backoffShown) return;
    state.backoffShown = text;
    emitBar();
  }

  const cool = (vp, ms) => {
    vp.cooldownUntil = now() + (num(ms) ? ms : C.POLL_COOLING_MS);
  };

  function tickLine(vp, f) {
    log(`tick slot=${vp.slot} hash=${str(f.hash)} changed=${f.changed ? 1 : 0} ocr_ms=${Math.round(f.ocrMs || 0)} n=${f.n || 0}`
      + ` tr_ms=${Math.round(f.trMs || 0)} units=${f.units || 0} roi=${f.roi || '-'} layout=${f.layout || '-'}`
      + ` refine=${f.refine === undefined ? 0 : f.refine} state=${f.state || vp.phase}`);
  }

  function captureNote(text) {
    for (const [needle, note] of CAPTURE_NOTES) if (text.includes(needle)) return note;
    return '';
  }

  // A probe or capture that failed: black areas only cool down (with a hint on the bar after six), other errors
  // log and may show a note on the bar once until some capture succeeds.
  function captureFailed(vp, err, where) {
    const text = errText(err);
    vp.lastHash = '';
    if (text.includes('CAPTURE_BLACK')) {
      vp.blackFails += 1;
      cool(vp);
      if (vp.blackFails === 1 || vp.blackFails % 20 === 0) log(`tick slot=${vp.slot} blank where=${where} fails=${vp.blackFails} retry=800ms`);
      if (vp.blackFails >= C.BLACK_HINT_AFTER && vp.statusText !== TEXT.blackHint) {
        vp.statusText = TEXT.blackHint;
        emitBar();
        log(`tick slot=${vp.slot} blank hint fails=${vp.blackFails} where=${where}`);
      }
      return;
    }
    log(`tick slot=${vp.slot} error=${text || 'CAPTURE_FAILED'} where=${where}`);
    const note = captureNote(text || 'CAPTURE_FAILED');
    if (note && note !== state.capNote) {
      state.capNote = note;
      S.setFullNote(note, C.CAPTURE_NOTE_MS);
    }
    cool(vp);
  }

  function captureOk(vp) {
    vp.blackFails = 0;
    state.capNote = '';
    if (vp.statusText === TEXT.blackHint) {
      vp.statusText = '';
      emitBar();
    }
  }

  function leaveRecording() {
    if (!state.recording) return;
    state.recording = false;
    quiet('rt_set_recording', { on: false });
    S.setFullNote(TEXT.recordRestoreFailed, 5000);
    log('record restore failed → off');
    emitBar();
  }

  async function toggleRecording() {
    if (!state.running) return;
    const want = !state.recording;
    try {
      await invoke('rt_set_recording', { on: want });
    } catch (err) {
      S.setFullNote(TEXT.recordSwitchFailed, 4000);
      log(`record error=${errText(err)}`);
      return;
    }
    state.recording = want;
    log(want ? 'record on' : 'record off');
    emitBar();
  }

  // ---- images

  function doc() {
    // eslint-disable-next-line no-undef
    return (typeof document !== 'undefined' && document) || window.document || null;
  }
  function newCanvas(w, h) {
    const d = doc();
    if (!d || typeof d.createElement !== 'function') throw new Error('no canvas');
    const c = d.createElement('canvas');
    c.width = Math.max(1, Math.round(w));
    c.height = Math.max(1, Math.round(h));
    return c;
  }

  async function decodePng(b64) {
    const atobFn = window.atob || (typeof atob !== 'undefined' ? atob : null);
    const BlobCtor = window.Blob || (typeof Blob !== 'undefined' ? Blob : null);
    const mk = window.createImageBitmap || (typeof createImageBitmap !== 'undefined' ? createImageBitmap : null);
    if (!atobFn || !BlobCtor || !mk) throw new Error('image decoding unavailable');
    const bin = atobFn(str(b64));
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i += 1) bytes[i] = bin.charCodeAt(i);
    return mk(new BlobCtor([bytes], { type: 'image/png' }));
  }

  const release = (bmp) => {
    try {
      if (bmp && typeof bmp.close === 'function') bmp.close();
    } catch (_) { /* already released */ }
  };

  const stageErr = (stage, err) => {
    const e = err instanceof Error ? err : new Error(errText(err));
    e.stage = stage;
    return e;
  };

  async function capture(rect) {
    return invoke(state.recording ? 'rt_capture_quiet' : 'rt_capture', { rect: copyRect(rect) });
  }

  // OCR items are plain records; each tick gets copies of its own.
  const copyItems = (items) => items.map((it) => (isObj(it) ? JSON.parse(JSON.stringify(it)) : it));

  // Captures and recognises one rectangle; errors carry `stage` "capture" or "ocr". With `whole`, the viewport keeps
  // what its whole area showed and what was read there: a capture whose PNG is byte for byte that one gets the same
  // items again without decoding or predicting (a static screen's failsafe costs a capture, not a recognition).
  async function captureAndOcr(vp, rect, offsetX, offsetY, whole) {
    let r;
    try {
      r = await capture(rect);
    } catch (err) {
      throw stageErr('capture', err);
    }
    if (!isObj(r)) throw stageErr('capture', new Error('CAPTURE_FAILED'));
    if (r.restored === false) leaveRecording();
    if (r.diag) log(`capture diag ${str(r.diag)}`);
    captureOk(vp);
    vp.phase = 'ocr';
    const t0 = clock();
    const png = str(r.png_base64);
    const seen = whole ? vp.lastShot : null;
    if (seen && png && seen.png === png && seen.w === Number(r.w) && seen.h === Number(r.h)) {
      vp.lastOcrAt = now();
      return { items: copyItems(seen.items), w: seen.w, h: seen.h, offsetX, offsetY, imgData: seen.imgData, ms: clock() - t0 };
    }
    if (whole) vp.lastShot = null;
    let bmp = null;
    try {
      bmp = await decodePng(png);
      const w = Number(r.w) || bmp.width;
      const h = Number(r.h) || bmp.height;
      const c = newCanvas(w, h);
      const ctx = c.getContext('2d');
      ctx.drawImage(bmp, 0, 0);
      const imgData = ctx.getImageData(0, 0, w, h);
      vp.lastOcrAt = now();
      const eng = window.OcrEngine;
      if (!eng || typeof eng.predict !== 'function') throw new Error('OCR engine missing');
      const got = await eng.predict(bmp);
      const items = Array.isArray(got) ? got : [];
      if (whole && png && Number(r.w) === w && Number(r.h) === h) vp.lastShot = { png, w, h, imgData, items: copyItems(items) };
      return { items, w, h, offsetX, offsetY, imgData, ms: clock() - t0 };
    } catch (err) {
      throw stageErr('ocr', err);
    } finally {
      release(bmp);
    }
  }

  // ---- item geometry

  function polyPoints(poly) {
    if (!Array.isArray(poly)) return [];
    if (poly.length && Array.isArray(poly[0])) return poly.map((p) => [Number(p[0]), Number(p[1])]);
    const out = [];
    for (let i = 0; i + 1 < poly.length; i += 2) out.push([Number(poly[i]), Number(poly[i + 1])]);
    return out;
  }

  function itemBox(it) {
    if (!isObj(it)) return null;
    const pts = polyPoints(it.poly).filter((p) => Number.isFinite(p[0]) && Number.isFinite(p[1]));
    if (!pts.length) return null;
    const xs = pts.map((p) => p[0]);
    const ys = pts.map((p) => p[1]);
    const x = Math.min(...xs);
    const y = Math.min(...ys);
    return { x, y, w: Math.max(...xs) - x, h: Math.max(...ys) - y };
  }

  function shiftCoords(v, dx, dy) {
    if (!Array.isArray(v)) return v;
    if (v.length && Array.isArray(v[0])) return v.map((p) => [Number(p[0]) + dx, Number(p[1]) + dy].concat(p.slice(2)));
    return v.map((n, i) => Number(n) + (i % 2 === 0 ? dx : dy));
  }

  function shiftItem(it, dx, dy) {
    if (!isObj(it)) return it;
    const o = Object.assign({}, it);
    if (Array.isArray(o.poly)) o.poly = shiftCoords(o.poly, dx, dy);
    if (Array.isArray(o.box)) o.box = shiftCoords(o.box, dx, dy);
    else if (isObj(o.box)) o.box = Object.assign({}, o.box, num(o.box.x) ? { x: o.box.x + dx } : {}, num(o.box.y) ? { y: o.box.y + dy } : {});
    if (num(o.minX)) o.minX += dx;
    if (num(o.maxX)) o.maxX += dx;
    if (num(o.minY)) o.minY += dy;
    if (num(o.maxY)) o.maxY += dy;
    return o;
  }

  // ---- text bands

  const roiSig = (vp) => [vp.rect.w, vp.rect.h, vp.follow && vp.follow.hwnd !== undefined ? str(vp.follow.hwnd) : '', vp.from, vp.to].join('|');

  // Text bands from the items of a whole capture: at most three horizontal strips holding the text.
  function learnBands(items, w, h) {
    const boxes = [];
    for (const it of Array.isArray(items) ? items : []) {
      if (!isObj(it) || !str(it.text).trim()) continue;
      if (num(it.score) && it.score < C.MIN_SCORE) continue;
      const b = itemBox(it);
      if (!b) continue;
      const x0 = Math.max(0, Math.min(w, b.x));
      const x1 = Math.max(0, Math.min(w, b.x + b.w));
      const y0 = Math.max(0, Math.min(h, b.y));
      const y1 = Math.max(0, Math.min(h, b.y + b.h));
      if (x1 - x0 < 2 || y1 - y0 < 2) continue;
      boxes.push({ x0, y0, x1, y1 });
    }
    boxes.sort((a, b) => a.y0 - b.y0);
    const bands = [];
    for (const b of boxes) {
      const cur = bands[bands.length - 1];
      const bh = b.y1 - b.y0;
      if (cur && b.y0 - cur.y1 <= 1.5 * Math.max(cur.hSum / cur.n, bh)) {
        cur.x0 = Math.min(cur.x0, b.x0);
        cur.x1 = Math.max(cur.x1, b.x1);
        cur.y1 = Math.max(cur.y1, b.y1);
        cur.hSum += bh;
        cur.n += 1;
      } else {
        bands.push({ x0: b.x0, y0: b.y0, x1: b.x1, y1: b.y1, hSum: bh, n: 1 });
      }
    }
    while (bands.length > C.ROI_MAX_BANDS) {
      let best = 0;
      for (let i = 1; i < bands.length - 1; i += 1) {
        if (bands[i + 1].y0 - bands[i].y1 < bands[best + 1].y0 - bands[best].y1) best = i;
      }
      const a = bands[best];
      const b = bands[best + 1];
      bands.splice(best, 2, { x0: Math.min(a.x0, b.x0), y0: Math.min(a.y0, b.y0), x1: Math.max(a.x1, b.x1), y1: Math.max(a.y1, b.y1), hSum: a.hSum + b.hSum, n: a.n + b.n });
    }
    const out = [];
    for (const b of bands) {
      const x0 = Math.max(0, Math.floor(b.x0 - C.ROI_PAD_X));
      const x1 = Math.min(w, Math.ceil(b.x1 + C.ROI_PAD_X));
      const y0 = Math.max(0, Math.floor(b.y0 - C.ROI_PAD_Y));
      const y1 = Math.min(h, Math.ceil(b.y1 + C.ROI_PAD_Y));
      if (x1 - x0 < 8 || y1 - y0 < 8) continue;
      out.push({ x: x0, y: y0, w: x1 - x0, h: y1 - y0 });
    }
    const area = Math.max(1, w * h);
    const cover = Math.min(1, out.reduce((a, b) => a + b.w * b.h, 0) / area);
    return { bands: out, cover };
  }

  function relearnBands(vp, shot) {
    const { bands, cover } = learnBands(shot.items, shot.w, shot.h);
    const pct = Math.round(cover * 100);
    if (!bands.length || cover >= C.ROI_COVER_MAX) {
      vp.roi = null;
      log(`roi learn slot=${vp.slot} bands=${bands.length} cover=${pct}% (full)`);
      return;
    }
    const t = now();
    vp.roi = { bands, at: t, fullAt: t, cover, sig: roiSig(vp) };
    vp.roiMisses = 0;
    log(`roi learn slot=${vp.slot} bands=${bands.length} cover=${pct}%`);
  }

  const bandsUsable = (vp) => Boolean(vp.roi && vp.roi.bands.length && now() - vp.roi.at < C.ROI_RELEARN_MS && vp.roi.sig === roiSig(vp));

  function bandRect(vp, band) {
    const r = vp.rect;
    const x0 = Math.max(r.x, r.x + Math.round(band.x));
    const y0 = Math.max(r.y, r.y + Math.round(band.y));
    const x1 = Math.min(r.x + r.w, x0 + Math.round(band.w));
    const y1 = Math.min(r.y + r.h, y0 + Math.round(band.h));
    if (x1 - x0 < 8 || y1 - y0 < 8) return null;
    return { x: x0, y: y0, w: x1 - x0, h: y1 - y0 };
  }

  async function captureRoi(vp, alive) {
    const t0 = clock();
    const segments = [];
    let items = [];
    let ms = 0;
    let px = 0;
    for (const band of vp.roi.bands) {
      const abs = bandRect(vp, band);
      if (!abs) continue;
      const dx = abs.x - vp.rect.x;
      const dy = abs.y - vp.rect.y;
      const shot = await captureAndOcr(vp, abs, dx, dy);
      if (!alive()) return null;
      items = items.concat(shot.items.map((it) => shiftItem(it, dx, dy)));
      segments.push({ imgData: shot.imgData, offsetX: dx, offsetY: dy, w: shot.w, h: shot.h });
      ms += shot.ms;
      px += abs.w * abs.h;
    }
    if (!segments.length) throw stageErr('-', new Error('roi-no-band'));
    const area = Math.max(1, vp.rect.w * vp.rect.h);
    log(`tick slot=${vp.slot} roi px=${px}/${area} save=${Math.round((1 - px / area) * 100)}% ms=${Math.round(clock() - t0)}`);
    return { items, segments, ms, hit: segments.length, known: vp.roi.bands.length };
  }

  // A whole capture of the viewport; an OCR-stage failure pauses the viewport with the notice. Null on failure.
  async function fullRound(vp, alive) {
    vp.phase = 'capturing';
    let shot;
    try {
      shot = await captureAndOcr(vp, vp.rect, 0, 0, true);
    } catch (err) {
      if (!alive()) return null;
      if (err && err.stage === 'ocr') {
        log(`tick slot=${vp.slot} error=OCR ${errText(err)}`);
        vp.lastHash = '';
        vp.paused = true;
        vp.notice = TEXT.ocrFailed;
        vp.statusText = TEXT.ocrFailed;
        S.paintNow(vp, vp.units);
        emitBar();
      } else {
        captureFailed(vp, err, 'capture');
      }
      return null;
    }
    if (!alive()) return null;
    relearnBands(vp, shot);
    return shot;
  }

  // ---- re-recognition of weak blocks

  function bestItem(items) {
    let best = null;
    for (const it of Array.isArray(items) ? items : []) {
      if (!isObj(it) || !str(it.text).trim() || !num(it.score)) continue;
      if (!best || it.score > best.score || (it.score === best.score && str(it.text).length > str(best.text).length)) best = it;
    }
    return best ? { text: str(best.text), score: best.score } : null;
  }

  const betterThan = (cand, oldText, oldScore) => Boolean(cand) && cand.score >= oldScore + 0.02 && cand.text.length >= 0.6 * oldText.length;

  // Grey, contrast stretched between the 2 % and 98 % points, then sharpened; in place on RGBA pixels.
  function enhancePixels(img) {
    const { data, width, height } = img;
    const n = width * height;
    const grey = new Uint8ClampedArray(n);
    const hist = new Array(256).fill(0);
    for (let i = 0; i < n; i += 1) {
      const g = Math.trunc((299 * data[4 * i] + 587 * data[4 * i + 1] + 114 * data[4 * i + 2]) / 1000);
      grey[i] = g;
      hist[g] += 1;
    }
    const k = Math.max(1, Math.round(n * 0.02));
    let lo = 0;
    for (let acc = 0, g = 0; g < 256; g += 1) {
      acc += hist[g];
      if (acc >= k) {
        lo = g;
        break;
      }
    }
    let hi = 255;
    for (let acc = 0, g = 255; g >= 0; g -= 1) {
      acc += hist[g];
      if (acc >= k) {
        hi = g;
        break;
      }
    }
    const span = Math.max(8, hi - lo);
    const st = new Float64Array(n);
    for (let i = 0; i < n; i += 1) st[i] = Math.max(0, Math.min(255, ((grey[i] - lo) * 255) / span));
    const out = new Float64Array(st);
    for (let y = 1; y < height - 1; y += 1) {
      for (let x = 1; x < width - 1; x += 1) {
        let sum = 0;
        for (let dy = -1; dy <= 1; dy += 1) for (let dx = -1; dx <= 1; dx += 1) sum += st[(y + dy) * width + x + dx];
        const v = st[y * width + x];
        out[y * width + x] = v + 1.1 * (v - sum / 9);
      }
    }
    for (let i = 0; i < n; i += 1) {
      const v = Math.max(0, Math.min(255, Math.round(out[i])));
      data[4 * i] = v;
      data[4 * i + 1] = v;
      data[4 * i + 2] = v;
      data[4 * i + 3] = 255;
    }
    return img;
  }

  // Captures a rectangle and recognises it enlarged `scale` times (enhanced when asked).
  async function recogniseEnlarged(rect, scale, enhanced, where) {
    const r = await capture(rect);
    if (!isObj(r)) throw new Error('CAPTURE_FAILED');
    if (r.restored === false) leaveRecording();
    if (r.diag) log(`${where} diag ${str(r.diag)}`);
    let bmp = null;
    try {
      bmp = await decodePng(r.png_base64);
      const w = (Number(r.w) || bmp.width) * scale;
      const h = (Number(r.h) || bmp.height) * scale;
      const c = newCanvas(w, h);
      const ctx = c.getContext('2d');
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(bmp, 0, 0, c.width, c.height);
      if (enhanced) {
        const img = ctx.getImageData(0, 0, c.width, c.height);
        ctx.putImageData(enhancePixels(img), 0, 0);
      }
      const eng = window.OcrEngine;
      if (!eng || typeof eng.predict !== 'function') throw new Error('OCR engine missing');
      return await eng.predict(c);
    } finally {
      release(bmp);
    }
  }

  const f2 = (v) => Number(v).toFixed(2);

  async function refineBlocks(vp, blocks, alive) {
    vp.refine = { tried: 0, replaced: 0 };
    const s = dpr();
    const cands = (Array.isArray(blocks) ? blocks : [])
      .filter((b) => b && !b.skip && num(b.score) && b.score < C.REFINE_SCORE && b.h >= 8 * s)
      .sort((a, b) => a.score - b.score)
      .slice(0, C.REFINE_MAX);
    if (!cands.length) return 0;
    let t0 = 0;
    let enhancedTries = 0;
    for (const b of cands) {
      if (!alive()) return cands.length;
      if (t0 && clock() - t0 >= C.REFINE_BUDGET_MS) break;
      if (!t0) t0 = clock();
      if (vp.refined.has(b.text)) continue;
      vp.refine.tried += 1;
      const scr = screenNow();
      const x0 = Math.max(scr.x, vp.rect.x + b.x - C.REFINE_PAD);
      const y0 = Math.max(scr.y, vp.rect.y + b.y - C.REFINE_PAD);
      const x1 = Math.min(scr.x + scr.w, vp.rect.x + b.x + b.w + C.REFINE_PAD);
      const y1 = Math.min(scr.y + scr.h, vp.rect.y + b.y + b.h + C.REFINE_PAD);
      const rect = { x: Math.round(x0), y: Math.round(y0), w: Math.round(x1 - x0), h: Math.round(y1 - y0) };
      if (rect.w < 4 || rect.h < 4) continue;
      const oldText = str(b.text);
      const oldScore = b.score;
      try {
        const plain = bestItem(await recogniseEnlarged(rect, C.REFINE_SCALE, false, 'refine'));
        if (!alive()) return cands.length;
        let chosen = betterThan(plain, oldText, oldScore) ? plain : null;
        if ((!plain || plain.score < C.ENHANCE_SCORE_BELOW) && oldScore < C.ENHANCE_SCORE_BELOW
          && clock() - t0 + 120 * enhancedTries < C.REFINE_BUDGET_MS + C.ENHANCE_BUDGET_MS) {
          enhancedTries += 1;
          try {
            const enh = bestItem(await recogniseEnlarged(rect, C.ENHANCE_SCALE, true, 'refine'));
            if (!alive()) return cands.length;
            if (betterThan(enh, oldText, oldScore) && (!plain || enh.score > plain.score + 0.01)) {
              log(`enhance slot=${vp.slot} ${f2(oldScore)}→${f2(enh.score)}`);
              chosen = enh;
            }
          } catch (err) {
            log(`enhance slot=${vp.slot} error=${errText(err)}`);
          }
        }
        if (chosen) {
          b.text = chosen.text;
          b.score = chosen.score;
          vp.refine.replaced += 1;
          log(`refine slot=${vp.slot} ${f2(oldScore)}→${f2(chosen.score)} ${JSON.stringify(oldText)} → ${JSON.stringify(chosen.text)}`);
        }
        vp.refined.set(oldText, { text: b.text, score: b.score });
        while (vp.refined.size > C.REFINE_MAX * 4) vp.refined.delete(vp.refined.keys().next().value);
      } catch (err) {
        log(`refine slot=${vp.slot} error=${errText(err)} rect=${JSON.stringify(rect)}`);
      }
    }
    return cands.length;
  }

  // ---- the stand-in stage: one block per OCR line, nothing translated or painted

  function lineBlocks(items) {
    const s = dpr();
    const out = [];
    for (const it of Array.isArray(items) ? items : []) {
      if (!isObj(it) || !str(it.text).trim()) continue;
      const b = itemBox(it);
      if (!b) continue;
      out.push({ x: b.x, y: b.y, w: b.w, h: b.h, text: str(it.text).trim(), score: num(it.score) ? it.score : 1, fontPx: Math.max(11 * s, 0.8 * b.h), skip: false });
    }
    out.cols = 1;
    return out;
  }

  async function tickStage(tk) {
    let blocks = S.lineBlocks(tk.items);
    if (tk.usedBands && !blocks.length) {
      if (!(await tk.rescan())) return;
      blocks = S.lineBlocks(tk.items);
    }
    tk.vp.layout = { cols: num(blocks.cols) ? blocks.cols : 1 };
    await tk.refine(blocks);
    if (!tk.alive()) return;
    tk.line({ n: blocks.length, units: 0 });
    emitBar();
    tk.cool();
  }

  // ---- one tick

  async function tickViewport(vp, token, seq) {
    const alive = () => state.running && state.loopToken === token && state.viewports.includes(vp);
    if (vp.followHidden) return;
    if (vp.lastOcrAt && now() - vp.lastOcrAt < C.OCR_MIN_GAP_MS) return;

    vp.phase = 'probing';
    let hash;
    try {
      const r = await invoke('rt_probe', { rect: copyRect(vp.rect) });
      hash = typeof r === 'string' ? r : str(isObj(r) ? r.hash : '');
    } catch (err) {
      if (!alive()) return;
      captureFailed(vp, err, 'probe');
      return;
    }
    if (!alive()) return;
    captureOk(vp);
    const changed = !vp.lastHash || hamming(vp.lastHash, hash) > C.HAMMING_MAX;
    vp.lastHash = hash;
    let failsafe = false;
    if (!changed) {
      const stale = now() - vp.lastOcrAt;
      if (vp.lastOcrAt && stale >= C.FAILSAFE_OCR_MS) {
        failsafe = true;
        log(`tick slot=${vp.slot} failsafe hash=${hash} staleMs=${stale}`);
      } else {
        tickLine(vp, { hash, changed: false, state: 'probing' });
        return;
      }
    }

    const tk = {
      vp, token, seq, hash, failsafe, changed: true, items: [], segments: [], ocrMs: 0, usedBands: false, roi: '-',
      refineCount: 0,
      alive,
      cool: (ms) => cool(vp, ms),
      line: (f) => tickLine(vp, Object.assign({
        hash, changed: !failsafe, ocrMs: tk.ocrMs, roi: tk.roi, layout: vp.layout && num(vp.layout.cols) ? `${vp.layout.cols}col` : '-',
        refine: tk.refineCount ? `${vp.refine.replaced}/${vp.refine.tried}` : 0,
      }, f || {})),
      // A whole capture after a band tick that found nothing; false when it failed or the tick ended.
      rescan: async () => {
        vp.roiMisses += 1;
        log(`tick slot=${vp.slot} roi miss=${vp.roiMisses} relearn=1`);
        vp.roi = null;
        const shot = await fullRound(vp, alive);
        if (!shot) return false;
        tk.items = shot.items;
        tk.segments = [{ imgData: shot.imgData, offsetX: 0, offsetY: 0, w: shot.w, h: shot.h }];
        tk.ocrMs += shot.ms;
        tk.usedBands = false;
        tk.roi = 'full';
        return true;
      },
      // Weak lines are read again only when the picture changed, never on a failsafe tick.
      refine: async (blocks) => {
        if (failsafe) {
          vp.refine = { tried: 0, replaced: 0 };
          tk.refineCount = 0;
          return;
        }
        tk.refineCount = await refineBlocks(vp, blocks, alive);
      },
    };

    let done = false;
    if (!failsafe && bandsUsable(vp)) {
      vp.phase = 'capturing';
      try {
        const got = await captureRoi(vp, alive);
        if (!got) return;
        tk.items = got.items;
        tk.segments = got.segments;
        tk.ocrMs = got.ms;
        tk.usedBands = true;
        tk.roi = `hit:${got.hit}/${got.known}`;
        done = true;
      } catch (err) {
        if (!alive()) return;
        log(`tick slot=${vp.slot} roi fallback ${errText(err)} stage=${err && err.stage ? err.stage : '-'}`);
        vp.roi = null;
      }
    }
    if (!done) {
      const shot = await fullRound(vp, alive);
      if (!shot) return;
      tk.items = shot.items;
      tk.segments = [{ imgData: shot.imgData, offsetX: 0, offsetY: 0, w: shot.w, h: shot.h }];
      tk.ocrMs += shot.ms;
      tk.roi = 'full';
    }
    if (!alive()) return;
    await S.tickStage(tk);
  }

  // ------------------------------------------------------------------ actions and events

  function dispatch(p) {
    if (!isObj(p)) return;
    const action = str(p.action);
    if (p.from === 'bar') {
      switch (action) {
        case 'refresh': emitBar(); break;
        case 'add-viewport': addViewport(); break;
        case 'lang': setLang(p.langFrom, p.langTo); break;
        case 'frames': setFrames(typeof p.on === 'boolean' ? p.on : !state.showFrames); break;
        case 'style': setStyle(p.style); break;
        case 'records':
          S.fullHide('records');
          quiet('rt_records_open', {});
          break;
        case 'toggle-pause': togglePause(); break;
        case 'retry': retryAll(); break;
        case 'record': toggleRecording(); break;
        case 'follow-release': S.followRelease(); break;
        case 'close': stop(); break;
        case 'layout-save': S.layoutSave(); break;
        case 'layout-apply': S.layoutApply(p.slot); break;
        case 'layout-rename': S.layoutRename(p.slot, p.name); break;
        case 'layout-delete': S.layoutDelete(p.slot); break;
        case 'bar-hide': if (state.running) setBarHidden(true, p.barRect); break;
        case 'bar-show': if (state.running) setBarHidden(false); break;
        case 'fullscreen': S.fullTrigger(); break;
        default: break;
      }
      return;
    }
    if (action === 'full-ready') {
      S.fullRepaint();
      return;
    }
    if (action === 'full-hide') {
      S.fullHide(str(p.by) || 'click');
      return;
    }
    const slot = num(p.slot) ? p.slot : 0;
    const vp = findVp(slot);
    if (!vp) return;
    switch (action) {
      case 'overlay-ready':
        pushFrames(vp);
        S.paintNow(vp, vp.units);
        if (vp.pending) S.followResend(vp);
        break;
      case 'follow-yes': S.followAnswer(vp, true); break;
      case 'follow-no': S.followAnswer(vp, false); break;
      case 'follow-ask-rect': S.followAskRect(vp, p.rect); break;
      case 'close': removeViewport(slot); break;
      default: break;
    }
  }

  // Catches a handler's rejection, so that no event leaves an unhandled promise behind.
  const run = (fn) => (e) => {
    try {
      const r = fn(e && e.payload !== undefined ? e.payload : e);
      if (r && typeof r.catch === 'function') r.catch((err) => log(`event error ${errText(err)}`));
    } catch (err) {
      log(`event error ${errText(err)}`);
    }
  };

  function subscribe() {
    const ev = window.__VORELIN__ && window.__VORELIN__.event;
    if (!ev || typeof ev.listen !== 'function') return;
    const handlers = [
      ['realtime:toggle', () => S.toggle()],
      ['rt:action', (p) => dispatch(p)],
      ['rt:drag', (p) => onDrag(p)],
      ['rt:rect', (p) => onRect(p)],
      ['rt:fab-click', () => S.fullTrigger()],
      ['rt:fab-pos', (p) => S.onFabPos(p)],
      ['rt:pointer', (p) => onPointer(p)],
    ];
    let chain = Promise.resolve();
    for (const [name, fn] of handlers) chain = chain.then(() => ev.listen(name, run(fn))).catch(() => {});
  }

  // ------------------------------------------------------------------ the public object

  const noop = () => {};
  const S = {
    C, TEXT, state,
    log, invoke, dpr, itemBox,
    // small helpers the session's other scripts share; say and call look the session's log and invoke up at
    // each call, so that a replaced one is the one used, and never throw
    util: {
      isObj, num, str, errText, now, checkStored, viewportListShape,
      say(text) {
        try {
          if (typeof S.log === 'function') S.log(text);
        } catch (_) { /* the log never fails a caller */ }
      },
      call(cmd, args) {
        try {
          return Promise.resolve(S.invoke(cmd, args || {}));
        } catch (err) {
          return Promise.reject(err);
        }
      },
    },

    isRunning: () => state.running,
    isPaused: (slot) => {
      if (state.paused) return true;
      const vp = findVp(Number(slot));
      return Boolean(vp && vp.paused);
    },
    getState() {
      return {
        running: state.running,
        paused: state.paused,
        phase: state.phase,
        from: state.from,
        to: state.to,
        showFrames: state.showFrames,
        style: normStyle(state.style),
        recording: state.recording,
        full: S.fullPayload(),
        rect: state.viewports.length ? copyRect(state.viewports[0].rect) : null,
        viewports: state.viewports.map((vp) => ({
          slot: vp.slot,
          rect: copyRect(vp.rect),
          from: vp.from,
          to: vp.to,
          style: normStyle(vp.style),
          follow: vp.follow ? JSON.parse(JSON.stringify(vp.follow)) : null,
          followHidden: vp.followHidden,
          pending: Boolean(vp.pending),
          roi: vp.roi ? { bands: vp.roi.bands.length, cover: Math.round(vp.roi.cover * 100) / 100, fullAt: vp.roi.fullAt } : null,
          layout: { cols: vp.layout && num(vp.layout.cols) ? vp.layout.cols : 1 },
          refine: { tried: vp.refine.tried, replaced: vp.refine.replaced },
        })),
      };
    },
    toggle, start, stop, pause, resume, togglePause, retryAll, addViewport, removeViewport, setViewportRect,
    setLang, setAllLang: setLang, setFrames, setStyle, toggleRecording,

    // Internals shared with the later scripts and the tests.
    paintNow, emitBar, barPayload, barRect, statusKind, refreshScreen, screenNow, defaultRect, resolvePlacement,
    loadStoredViewports, storeViewports, makeViewport, normRect, normStyle, hamming, learnBands, bandRect, shiftItem,
    enhancePixels, bestItem, refineBlocks, lineBlocks, dispatch, pushProgress, setFullNote, setFullShown, warmupOcr,
    // The tick's stage after recognition.
    tickStage,
    // Engine and local tiers.
    currentEngine,
    refreshEngine: () => {
      state.engine = S.currentEngine();
      return false;
    },
    loadLocalTiers: async () => {
      state.localTiers = null;
      return null;
    },
    tiersCover: () => true,
    // Following: no binding until it joins.
    normalizeFollow: () => null,
    savedFollow: () => null,
    lookForFollow: noop,
    // The full-screen pass: nothing to hide until it joins.
    fullHide: () => false,
    followOffset: noop,
    followRelease: noop,
    followAnswer: noop,
    followAskRect: noop,
    followResend: noop,
    followCapsule: () => null,
    cancelFollowQuestion: (vp) => {
      if (vp.askTimer) clearTimeout(vp.askTimer);
      vp.pending = null;
      vp.askRect = null;
      vp.askTimer = null;
    },
    startFollowWatch: noop,
    stopFollowWatch: noop,
    // Layout slots and per-application layouts: eight empty slots, no profiles.
    migrateProfiles: () => '_default',
    profileViewports: () => null,
    updateProfile: noop,
    loadLayoutSlots,
    slotViewports: () => null,
    layoutsPayload,
    saveLayoutQuiet: noop,
    layoutSave: () => emitBar(),
    layoutApply: noop,
    layoutRename: () => emitBar(),
    layoutDelete: noop,
    startProfileWatch: noop,
    stopProfileWatch: noop,
    // The full-screen pass and the floating button.
    fullPayload, fullReset, fabRect,
    fullTrigger: noop,
    fullRepaint: noop,
    onFabPos: noop,
    // Module state the later scripts share.
    mod,
    // The hover watch and image helpers, for layout slots and the full-screen pass.
    startHover, stopHover, decodePng, newCanvas,
  };

  state.style = storedStyle();
  try {
    mod.profileKey = str(S.migrateProfiles()) || '_default';
  } catch (_) {
    mod.profileKey = '_default';
  }
  loadLayoutSlots();
  window.RealtimeSession = S;
  subscribe();
  // The main window brought forward (its settings, say) goes above the full-screen layer: the layer makes way.
  if (typeof window.addEventListener === 'function') window.addEventListener('focus', () => S.fullHide('main'));
})();

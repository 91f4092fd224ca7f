// Real-time session, layouts: the eight named layout slots the bar saves, switches, renames and clears, and the
// per-application layouts (the viewports last used while a program was in front when the session started). The
// stored forms are read leniently; writes ignore storage errors. The methods join window.RealtimeSession.
(function () {
  'use strict';

  const S = typeof window !== 'undefined' && window ? window.RealtimeSession : null;
  if (!S) return;

  const C = S.C || {};
  const SLOT_MAX = C.LAYOUT_SLOT_MAX || 8;
  const NAME_MAX = C.LAYOUT_NAME_MAX || 24;
  const PROFILE_MAX = C.PROFILE_MAX || 20;
  const PROFILE_TICK_MS = C.PROFILE_TICK_MS || 2000;
  const MAX_VIEWPORTS = C.MAX_VIEWPORTS || 6;
  const SAFE_TOP = C.BAR_SAFE_TOP || 58;

  const LAYOUTS_KEY = 'zq.realtimeLayouts';
  const PROFILES_KEY = 'zq.realtimeProfiles';
  const VIEWPORTS_KEY = 'zq.realtimeViewports';
  const DEFAULT_KEY = '_default';

  const { isObj, num, str, errText, now, say: log, call: invoke } = S.util;
  const checkStored = typeof S.util.checkStored === 'function' ? S.util.checkStored : () => {};
  const viewportListShape = S.util.viewportListShape;
  const hook = (name, ...args) => (typeof S[name] === 'function' ? S[name](...args) : undefined);
  const dpr = () => {
    const s = typeof S.dpr === 'function' ? S.dpr() : (window.devicePixelRatio || 1);
    return num(s) && s > 0 ? s : 1;
  };

  function storageGet(key) {
    try {
      return window.localStorage ? window.localStorage.getItem(key) : null;
    } catch (_) {
      return null;
    }
  }

  function storageSet(key, value) {
    try {
      if (window.localStorage) window.localStorage.setItem(key, value);
    } catch (_) { /* a full or missing storage only affects the next session */ }
  }

  function readJson(key) {
    const text = storageGet(key);
    if (text === null || text === undefined) return null;
    try {
      return JSON.parse(text);
    } catch (_) {
      return null;
    }
  }

  // ------------------------------------------------------------------ values

  const normStyle = (v) => (v === 'chip' ? 'chip' : 'overlay');

  function normRect(r) {
    if (!isObj(r) || !num(r.x) || !num(r.y) || !num(r.w) || !num(r.h) || r.w <= 0 || r.h <= 0) return null;
    return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.w), h: Math.round(r.h) };
  }

  const validSlot = (n) => Number.isInteger(n) && n >= 1 && n <= SLOT_MAX;
  const defaultName = (n) => '视口' + n;

  // Control characters become spaces, runs of white space one space; trimmed and cut to 24 characters. '' = no name.
  function cleanLayoutName(name) {
    const t = str(name).replace(/[\u0000-\u001f\u007f]/g, ' ').replace(/\s+/g, ' ').trim();
    return Array.from(t).slice(0, NAME_MAX).join('');
  }

  function defaultSlots() {
    return Array.from({ length: SLOT_MAX }, (_, i) => ({ name: defaultName(i + 1), viewports: [] }));
  }

  // A slot's stored viewports: valid rectangles only, the pair defaulting to the session's, at most six.
  function readSlotViewports(list, pair) {
    const out = [];
    for (const v of Array.isArray(list) ? list : []) {
      if (out.length >= MAX_VIEWPORTS) break;
      if (!isObj(v)) continue;
      const rect = normRect(v.rect);
      if (!rect) continue;
      out.push({
        rect,
        from: typeof v.from === 'string' && v.from !== '' ? v.from : pair.from,
        to: typeof v.to === 'string' && v.to !== '' ? v.to : pair.to,
        style: v.style === undefined || v.style === null ? null : normStyle(v.style),
        follow: followSaved(v.follow),
      });
    }
    return out;
  }

  // The slots and the active slot from the stored text: the version-2 form, or the older {items} form.
  function parseLayoutStore(text, pair) {
    const slots = defaultSlots();
    let active = 1;
    if (text === null || text === undefined) return { slots, active };
    let data;
    try {
      data = JSON.parse(text);
    } catch (_) {
      return { slots, active };
    }
    if (!isObj(data)) return { slots, active };
    const entries = Array.isArray(data.slots) ? data.slots : Array.isArray(data.items) ? data.items : [];
    for (let i = 0; i < SLOT_MAX && i < entries.length; i += 1) {
      const e = entries[i];
      if (!isObj(e)) continue;
      slots[i] = { name: cleanLayoutName(e.name) || defaultName(i + 1), viewports: readSlotViewports(e.viewports, pair) };
    }
    if (Array.isArray(data.slots) && validSlot(data.active)) active = data.active;
    return { slots, active };
  }

  function layoutStoreForm(slots, active) {
    return {
      version: 2,
      active,
      slots: slots.map((s) => ({
        name: s.name,
        viewports: s.viewports.map((v) => {
          const out = { rect: Object.assign({}, v.rect), from: v.from, to: v.to };
          if (v.style) out.style = v.style;
          if (v.follow) out.follow = v.follow;
          return out;
        }),
      })),
    };
  }

  // ------------------------------------------------------------------ slots

  const st = () => S.state;
  const pair = () => ({ from: str(st().from) || 'en', to: str(st().to) || 'zh' });

  function notify(text) {
    try {
      const ui = window.App && window.App.ui;
      if (ui && typeof ui.notify === 'function') {
        ui.notify(text);
        return;
      }
    } catch (_) { /* falls through to the log */ }
    log('notify ' + text);
  }

  function pushBar() {
    try {
      hook('emitBar');
    } catch (_) { /* the bar keeps its last payload */ }
  }

  // The stored layout slots and per-application layouts for the damaged-store check (checkStored): what a reader can
  // use of the slot list (a slot that is no object stays in its place, empty) with each slot's viewports, and of the
  // item table with each item's viewports.
  function layoutStoreShape(v) {
    if (v === undefined) return { value: null, lost: false };
    const key = isObj(v) ? (Array.isArray(v.slots) ? 'slots' : Array.isArray(v.items) ? 'items' : null) : null;
    if (!key) return { value: null, lost: true };
    let lost = false;
    const list = v[key].map((e) => {
      if (!isObj(e)) {
        lost = true;
        return {};
      }
      if (e.viewports === undefined) return e;
      const vps = viewportListShape(e.viewports);
      if (vps.lost) lost = true;
      return Object.assign({}, e, { viewports: vps.value || [] });
    });
    return { value: Object.assign({}, v, { [key]: list }), lost };
  }
  function profileStoreShape(v) {
    if (v === undefined) return { value: null, lost: false };
    if (!isObj(v) || !isObj(v.items)) return { value: null, lost: true };
    const items = {};
    for (const [k, e] of Object.entries(v.items)) if (isObj(e) && Array.isArray(e.viewports)) items[k] = e;
    return { value: Object.assign({}, v, { items }), lost: Object.keys(items).length !== Object.keys(v.items).length };
  }

  function loadLayoutSlots() {
    checkStored(LAYOUTS_KEY, '实时翻译的视口布局', layoutStoreShape);
    const r = parseLayoutStore(storageGet(LAYOUTS_KEY), pair());
    st().layoutSlots = r.slots;
    st().activeSlot = r.active;
    return r;
  }

  function slots() {
    const s = st();
    if (!Array.isArray(s.layoutSlots) || s.layoutSlots.length !== SLOT_MAX) s.layoutSlots = defaultSlots();
    if (!validSlot(s.activeSlot)) s.activeSlot = 1;
    return s.layoutSlots;
  }

  function storeLayoutSlots() {
    storageSet(LAYOUTS_KEY, JSON.stringify(layoutStoreForm(slots(), st().activeSlot)));
  }

  function layoutsPayload() {
    const list = slots();
    return list.map((s, i) => ({ slot: i + 1, name: s.name, count: s.viewports.length, active: st().activeSlot === i + 1 }));
  }

  // The viewports a slot starts with, numbered from 0; null when it holds none.
  function slotViewports(slot) {
    if (!validSlot(slot)) return null;
    const vps = slots()[slot - 1].viewports;
    if (!vps.length) return null;
    return vps.map((v, i) => ({ slot: i, rect: Object.assign({}, v.rect), from: v.from, to: v.to, style: v.style || st().style,
      follow: v.follow || null }));
  }

  function saveLayoutInto(slot, quiet) {
    if (!validSlot(slot)) return { ok: false, reason: '槽位无效' };
    const vps = (st().viewports || []).map((vp) => ({
      rect: normRect(vp.rect) || { x: 0, y: 0, w: 0, h: 0 }, from: str(vp.from), to: str(vp.to), style: normStyle(vp.style),
      follow: followSaved(vp.follow),
    }));
    if (!vps.length) {
      if (!quiet) notify('当前还没有视口，先点「放置视口」');
      return { ok: false, reason: '当前还没有视口' };
    }
    const list = slots();
    list[slot - 1].viewports = vps;
    storeLayoutSlots();
    log(`layout save slot=${slot} viewports=${vps.length} quiet=${quiet ? 1 : 0}`);
    return { ok: true, slot, name: list[slot - 1].name };
  }

  // The bar's "保存": into the active slot, told to the user.
  function layoutSave() {
    const r = saveLayoutInto(st().activeSlot || 1, false);
    if (r.ok) notify('当前布局已保存到「' + r.name + '」');
    pushBar();
    return r;
  }

  function clearLayoutSlot(slot) {
    if (!validSlot(slot)) return;
    const list = slots();
    const old = list[slot - 1].name;
    list[slot - 1] = { name: defaultName(slot), viewports: [] };
    storeLayoutSlots();
    log(`layout clear slot=${slot}`);
    notify('已清空「' + old + '」');
    pushBar();
  }

  function renameLayoutSlot(slot, name) {
    if (!validSlot(slot)) return;
    const clean = cleanLayoutName(name);
    const list = slots();
    if (clean === '') notify('名字不能为空');
    else if (clean !== list[slot - 1].name) {
      list[slot - 1].name = clean;
      storeLayoutSlots();
      log(`layout rename slot=${slot} name=${clean}`);
    }
    pushBar();
  }

  async function applyLayoutSlot(slot) {
    if (!validSlot(slot)) return { ok: false, reason: '槽位无效' };
    const s = st();
    if (!s.running) return { ok: false, reason: '实时翻译没在运行' };
    const token = s.loopToken;
    for (const vp of s.viewports.splice(0)) {
      S.cancelFollowQuestion(vp);
      try {
        await invoke('rt_overlay_close', { slot: vp.slot });
      } catch (_) { /* a window already gone */ }
    }
    if (!s.running || s.loopToken !== token) return { ok: false, reason: '实时翻译没在运行' };
    const entry = slots()[slot - 1];
    entry.viewports.slice(0, MAX_VIEWPORTS).forEach((v, i) => {
      s.viewports.push(S.makeViewport({ rect: v.rect, from: v.from || s.from, to: v.to || s.to, style: v.style || s.style, follow: v.follow }, i));
    });
    s.rrCursor = 0;
    for (const vp of s.viewports.slice()) {
      try {
        await invoke('rt_overlay_open', { slot: vp.slot, rect: Object.assign({}, vp.rect) });
      } catch (err) {
        log(`layout apply error=overlay-open slot=${vp.slot} ${errText(err)}`);
      }
      if (!s.running || s.loopToken !== token) {
        // stopped meanwhile: the stop closed what was open then, this one is closed here
        invoke('rt_overlay_close', { slot: vp.slot }).catch(() => {});
        return { ok: false, reason: '实时翻译没在运行' };
      }
    }
    S.storeViewports();
    for (const vp of s.viewports) {
      S.paintNow(vp, []);
      invoke('rt_overlay_frames', { slot: vp.slot, frames: s.showFrames !== false }).catch(() => {});
    }
    if (s.viewports.length) S.startHover();
    else S.stopHover();
    pushBar();
    log(`layout apply slot=${slot} viewports=${s.viewports.length}`);
    return { ok: true, slot, name: entry.name };
  }

  // The bar's "layout-apply": the current viewports go into the active slot first.
  async function switchLayoutSlot(slot) {
    if (!validSlot(slot)) return { ok: false, reason: '槽位无效' };
    if (!st().running) return { ok: false, reason: '实时翻译没在运行' };
    if (slot === st().activeSlot) return { ok: true, same: true };
    saveLayoutInto(st().activeSlot, true);
    st().activeSlot = slot;
    storeLayoutSlots();
    const r = await applyLayoutSlot(slot);
    pushBar();
    return r;
  }

  // ------------------------------------------------------------------ per-application layouts

  const mod = () => S.mod || (S.mod = {});
  const activeKey = () => str(mod().profileKey) || DEFAULT_KEY;
  let lastSeenExe = '';
  let profileTimer = null;

  function followSaved(f) {
    const saved = typeof S.normalizeFollow === 'function' ? S.normalizeFollow(f) : null;
    return saved === undefined ? null : saved;
  }

  // Drops the items saved longest ago (no time counts as 0), never `keep`, until `max` remain.
  function evictProfiles(items, keep, max) {
    const keys = Object.keys(items);
    while (keys.length > max) {
      let oldest = null;
      for (const k of keys) {
        if (k === keep) continue;
        const at = isObj(items[k]) && num(items[k].at) ? items[k].at : 0;
        if (oldest === null || at < oldest.at) oldest = { k, at };
      }
      if (!oldest) break;
      delete items[oldest.k];
      keys.splice(keys.indexOf(oldest.k), 1);
    }
    return items;
  }

  // A stored rectangle put back inside the monitor `scr`, below the bar's safe top.
  function clampProfileRect(rect, scr, safeTop) {
    const w = Math.max(200, Math.min(rect.w, scr.w - 8));
    const h = Math.max(120, Math.min(rect.h, scr.h - 8));
    const x = Math.min(Math.max(rect.x, scr.x), scr.x + scr.w - w);
    const top = scr.y + safeTop;
    const y = Math.min(Math.max(rect.y, top), Math.max(top, scr.y + scr.h - h));
    return { x: Math.round(x), y: Math.round(y), w: Math.round(w), h: Math.round(h) };
  }

  function readProfiles() {
    checkStored(PROFILES_KEY, '实时翻译的按程序记住的视口', profileStoreShape);
    const data = readJson(PROFILES_KEY);
    if (isObj(data) && isObj(data.items)) return data;
    return null;
  }

  // The stored profiles, created from the stored viewports on first use; the result is the active key.
  function migrateProfiles() {
    let data = readProfiles();
    if (!data) {
      data = { version: 1, active: DEFAULT_KEY, items: {} };
      const stored = readJson(VIEWPORTS_KEY);
      if (Array.isArray(stored) && stored.length) {
        const vps = stored.filter(isObj).map((v) => ({
          rect: normRect(v.rect) || v.rect, from: v.from, to: v.to, style: normStyle(v.style), follow: followSaved(v.follow),
        }));
        data.items[DEFAULT_KEY] = { viewports: vps, style: normStyle(storageGet('zq.realtimeStyle')), at: now() };
        storageSet(PROFILES_KEY, JSON.stringify(data));
        log(`profile migrate items=${Object.keys(data.items).length} active=${DEFAULT_KEY}`);
      }
    }
    return typeof data.active === 'string' && data.active !== '' ? data.active : DEFAULT_KEY;
  }

  // Every store of the viewports replaces the active application's item.
  function saveProfile(list) {
    const key = activeKey();
    const data = readProfiles() || { version: 1, active: key, items: {} };
    data.version = 1;
    data.items[key] = {
      viewports: (Array.isArray(list) ? list : []).map((v) => ({
        rect: normRect(v.rect) || v.rect, from: v.from, to: v.to, style: normStyle(v.style), follow: followSaved(v.follow),
      })),
      style: normStyle(st().style),
      at: now(),
    };
    data.active = key;
    evictProfiles(data.items, key, PROFILE_MAX);
    storageSet(PROFILES_KEY, JSON.stringify(data));
  }

  // At start, with another program in front: its stored viewports (the first six), each rectangle put back into
  // the monitor under the cursor; null when it has none.
  function profileViewports(exe) {
    const data = readProfiles();
    const item = data ? data.items[str(exe).toLowerCase()] : null;
    const list = isObj(item) && Array.isArray(item.viewports) ? item.viewports.filter(isObj) : [];
    if (!list.length) return null;
    const scr = typeof S.screenNow === 'function' ? S.screenNow() : null;
    const p = pair();
    const safeTop = Math.round(SAFE_TOP * dpr());
    return list.slice(0, MAX_VIEWPORTS).map((v, i) => {
      const r = normRect(v.rect);
      return {
        slot: i,
        rect: r && scr ? clampProfileRect(r, scr, safeTop) : r,
        from: typeof v.from === 'string' && v.from !== '' ? v.from : p.from,
        to: typeof v.to === 'string' && v.to !== '' ? v.to : p.to,
        style: normStyle(v.style),
        follow: followSaved(v.follow),
      };
    });
  }

  async function profileTick() {
    const s = st();
    if (!s.running || s.paused) return;
    let fg;
    try {
      fg = await invoke('rt_foreground_app');
    } catch (_) {
      return;
    }
    if (!isObj(fg) || fg.is_self === true) return;
    const exe = str(fg.exe).toLowerCase();
    if (exe === '' || exe === lastSeenExe) return;
    log(`profile switch detected from=${lastSeenExe} to=${exe} (未切换布局)`);
    lastSeenExe = exe;
  }

  function startProfileWatch() {
    stopProfileWatch();
    lastSeenExe = activeKey();
    profileTimer = setInterval(() => { profileTick().catch(() => {}); }, PROFILE_TICK_MS);
  }

  function stopProfileWatch() {
    if (profileTimer !== null) clearInterval(profileTimer);
    profileTimer = null;
  }

  Object.assign(S, {
    cleanLayoutName, parseLayoutStore, layoutStoreForm, loadLayoutSlots, layoutsPayload, slotViewports,
    saveLayoutInto, applyLayoutSlot, switchLayoutSlot, evictProfiles, clampProfileRect, migrateProfiles,
    profileViewports, profileTick, startProfileWatch, stopProfileWatch,
    updateProfile: saveProfile,
    saveLayoutQuiet: () => saveLayoutInto(st().activeSlot, true),
    layoutSave,
    layoutApply: (slot) => switchLayoutSlot(slot),
    layoutRename: renameLayoutSlot,
    layoutDelete: clearLayoutSlot,
  });

  // The session loaded before this script: its profile key and slots come from the stores now.
  try {
    mod().profileKey = migrateProfiles();
  } catch (_) {
    mod().profileKey = DEFAULT_KEY;
  }
  try {
    loadLayoutSlots();
  } catch (_) { /* eight empty slots */ }
})();

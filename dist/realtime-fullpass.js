// Real-time session, full-screen pass: the whole monitor under the cursor captured once, recognised, translated in
// batches of twelve and painted progressively into the full-screen layer, and the floating button that starts and
// cancels it. A pass token makes a cancelled or superseded pass inert after its next await; failures end the pass
// with a note on the bar. The methods join window.RealtimeSession.
(function () {
  'use strict';

  const S = typeof window !== 'undefined' && window ? window.RealtimeSession : null;
  if (!S) return;

  const C = S.C || {};
  const FULL_MAX_CHARS = C.FULL_MAX_CHARS || 4000;
  const FULL_BATCH = C.FULL_BATCH || 12;
  const FULL_COOLDOWN_MS = C.FULL_COOLDOWN_MS || 1000;
  const FULL_DONE_HOLD_MS = C.FULL_DONE_HOLD_MS || 600;
  const FAB_LOGICAL = C.FAB_LOGICAL || 44;
  const FAB_MARGIN = C.FAB_MARGIN || 24;
  const FULL_MERGE_OPTS = C.FULL_MERGE_OPTS || { minScore: 0.62, minLen: 4, minH: 11 };
  const FAB_KEY = 'zq.realtimeFab';

  const { isObj, num, str, errText, now, say: log, call: invoke } = S.util;
  const st = () => S.state;
  const dpr = () => {
    const s = typeof S.dpr === 'function' ? S.dpr() : (window.devicePixelRatio || 1);
    return num(s) && s > 0 ? s : 1;
  };

  // ------------------------------------------------------------------ state

  // The pass's token, cooldown, units, backdrop and layer flag live in the session's module state, which its
  // payload, reset and style switch read too.
  const mod = () => S.mod;
  const full = () => st().full;
  const pushProgress = () => S.pushProgress();

  function paintLayer() {
    const m = mod();
    invoke('rt_full_paint', { units: m.fullUnits.slice(), style: st().style === 'chip' ? 'chip' : 'overlay', bg: m.fullBackdrop })
      .catch(() => {});
  }

  function counters(phase) {
    Object.assign(full(), { phase, ocrBlocks: 0, done: 0, total: 0 });
  }

  function fail(note, life) {
    counters('off');
    S.setFullNote(note, life);
  }

  // ------------------------------------------------------------------ the pass

  // Blocks split into batches of twelve, in order.
  function fullBatches(blocks, size) {
    const n = size || FULL_BATCH;
    const out = [];
    for (let i = 0; i < blocks.length; i += n) out.push(blocks.slice(i, i + n));
    return out;
  }

  const charCount = (blocks) => blocks.reduce((sum, b) => sum + Array.from(str(b.text)).length, 0);

  // The accepted blocks of a capture: the stricter filters, without the ones not worth translating.
  function fullBlocks(items, to) {
    return S.mergeBlocks(items, to, FULL_MERGE_OPTS).filter((b) => !b.skip);
  }

  // The capture decoded and recognised: {items, imgData}. The page's own decoder; the session may provide one.
  async function fullRecognise(cap) {
    if (!isObj(cap)) throw new Error('CAPTURE_FAILED');
    const ocr = window.OcrEngine;
    if (!ocr || typeof ocr.predict !== 'function') throw new Error('OCR engine missing');
    const bitmap = await S.decodePng(cap.png_base64);
    try {
      const canvas = S.newCanvas(bitmap.width, bitmap.height);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(bitmap, 0, 0);
      const imgData = ctx.getImageData(0, 0, canvas.width, canvas.height);
      const items = await ocr.predict(bitmap);
      return { items: Array.isArray(items) ? items : [], imgData };
    } finally {
      if (typeof bitmap.close === 'function') bitmap.close();
    }
  }

  // the recognition's own split of its time, when the engine reports it
  function ocrSplit() {
    const m = window.OcrEngine && window.OcrEngine.lastMetrics;
    return isObj(m) && num(m.detMs) && num(m.recMs) ? ` (det=${Math.round(m.detMs)} rec=${Math.round(m.recMs)} boxes=${m.detectedBoxes})` : '';
  }

  async function runFullPass() {
    const s = st();
    const m = mod();
    m.fullToken += 1;
    const mine = m.fullToken;
    counters('ocr');
    full().note = '';
    m.fullUnits = [];
    m.fullBackdrop = null;
    pushProgress();
    const started = now();
    const live = () => m.fullToken === mine;

    let scr;
    try {
      scr = await invoke('rt_screen_rect');
      if (!isObj(scr) || !num(scr.w) || !num(scr.h) || scr.w <= 0 || scr.h <= 0) throw new Error('MONITOR_RECT_INVALID');
    } catch (_) {
      if (live()) fail('定位屏幕失败，请重试', 3000);
      return;
    }
    if (!live()) return;
    const rect = { x: Math.round(scr.x), y: Math.round(scr.y), w: Math.round(scr.w), h: Math.round(scr.h) };

    let cap;
    const steps = {};
    let mark = now();
    const step = (name) => {
      const t = now();
      steps[name] = t - mark;
      mark = t;
    };
    try {
      cap = await invoke('rt_capture', { rect });
    } catch (err) {
      if (!live()) return;
      fail('抓不到画面内容，换个窗口或区域再试', 4000);
      log(`full capture error=${errText(err)}`);
      return;
    }
    if (!live()) return;
    step('capture');

    let seen;
    try {
      seen = await S.fullRecognise(cap);
    } catch (err) {
      if (!live()) return;
      fail('识别失败，请重试', 4000);
      log(`full ocr error=${errText(err)}`);
      return;
    }
    if (!live()) return;

    step('ocr');
    // read now: a later prediction (a live session's tick) replaces the engine's figures
    const ocrTimes = ocrSplit();
    const segments = seen.imgData ? [{ imgData: seen.imgData, offsetX: 0, offsetY: 0, w: rect.w, h: rect.h }] : [];
    m.fullBackdrop = null;

    let blocks;
    try {
      blocks = fullBlocks(seen.items, s.to);
    } catch (err) {
      fail('识别失败，请重试', 4000);
      log(`full ocr error=${errText(err)}`);
      return;
    }
    full().ocrBlocks = blocks.length;
    if (!blocks.length) {
      fail('没有识别到文字', 3000);
      return;
    }
    const chars = charCount(blocks);
    if (chars > FULL_MAX_CHARS) {
      fail('内容太多（' + chars + ' 字），换个区域或分两次', 5000);
      log(`full over-limit chars=${chars}`);
      return;
    }

    step('blocks');
    Object.assign(full(), { phase: 'translate', total: blocks.length, done: 0 });
    pushProgress();
    S.setFullShown(true);
    invoke('rt_full_open', { rect }).catch(() => {});

    const vp = { slot: -1, from: s.from, to: s.to };
    let failed = false;
    let end = 0;
    for (const batch of fullBatches(blocks)) {
      for (const b of batch) b.key = S.cacheKey(s.from, s.to, b.text);
      let r;
      try {
        r = await S.translateNew(vp, batch);
      } catch (_) {
        r = { ok: false };
      }
      if (!live()) return;
      if (isObj(r) && r.ok) {
        for (const b of batch) {
          const translated = str(s.cache.get(b.key));
          if (translated === '') continue;
          const c = S.blockColors(b, segments);
          m.fullUnits.push({ x: b.x, y: b.y, w: b.w, h: b.h, text: translated, fg: c.fg, bg: c.bg, font_px: b.fontPx, align: '' });
        }
        paintLayer();
      } else {
        failed = true;
      }
      end += batch.length;
      full().done = Math.min(end, blocks.length);
      pushProgress();
    }

    if (!m.fullUnits.length) {
      S.setFullShown(false);
      invoke('rt_full_close').catch(() => {});
      fail(failed ? '翻译失败，请检查翻译引擎' : '没有可翻译的文字', 4000);
      return;
    }
    step('translate');
    full().phase = 'done';
    m.fullCoolUntil = now() + FULL_COOLDOWN_MS;
    pushProgress();
    log(`full done blocks=${blocks.length} units=${m.fullUnits.length} chars=${chars} ms=${now() - started} `
      + `capture=${steps.capture} ocr=${steps.ocr}${ocrTimes} blocks=${steps.blocks} translate=${steps.translate}`);
    setTimeout(() => {
      if (live() && full().phase === 'done') {
        counters('off');
        pushProgress();
      }
    }, FULL_DONE_HOLD_MS);
    setTimeout(() => {
      if (live()) pushProgress();
    }, FULL_COOLDOWN_MS + 20);
  }

  // The bar's "fullscreen" and a click of the floating button (whatever that event carries).
  function fullTrigger() {
    const m = mod();
    if (!st().running || now() < m.fullCoolUntil) return null;
    if (full().phase !== 'off') {
      log(`full cancel phase=${full().phase}`);
      S.fullReset();
      invoke('rt_full_close').catch(() => {});
      pushProgress();
      return null;
    }
    // a pass done and still shown: this click hides it
    if (fullHide('button')) return null;
    return runFullPass();
  }

  // Hides the layer (Escape, a click on it, the button again, or a window the user opens over it):
  // the layer closes and the viewports show their own units again. False when no layer was up.
  function fullHide(by) {
    const m = mod();
    if (!m.fullOpen) return false;
    log(`full hide by=${str(by) || '-'} phase=${full().phase}`);
    if (full().phase !== 'off') {
      S.fullReset();  // a pass still painting ends here
    } else {
      m.fullUnits = [];
      S.setFullShown(false);
    }
    invoke('rt_full_close').catch(() => {});
    pushProgress();
    return true;
  }

  // ------------------------------------------------------------------ floating button

  function readFabPos() {
    try {
      const v = JSON.parse(window.localStorage.getItem(FAB_KEY));
      return isObj(v) && num(v.x) && num(v.y) ? { x: v.x, y: v.y } : null;
    } catch (_) {
      return null;
    }
  }

  // A button of `size` at `pos` moved inside the monitor `scr` (at its left or top edge when larger).
  function clampFab(pos, size, scr) {
    const x = size >= scr.w ? scr.x : Math.min(Math.max(pos.x, scr.x), scr.x + scr.w - size);
    const y = size >= scr.h ? scr.y : Math.min(Math.max(pos.y, scr.y), scr.y + scr.h - size);
    return { x: Math.round(x), y: Math.round(y) };
  }

  const screenNow = () => S.screenNow();

  // The floating button's rectangle: the stored place, else the bottom-right corner of the monitor under the cursor.
  function fabRect(scr) {
    const screen = scr || screenNow();
    const s = dpr();
    const size = Math.round(FAB_LOGICAL * s);
    const stored = readFabPos();
    const pos = stored || {
      x: screen.x + screen.w - size - Math.round(FAB_MARGIN * s),
      y: screen.y + screen.h - size - Math.round(FAB_MARGIN * s),
    };
    const p = clampFab(pos, size, screen);
    return { x: p.x, y: p.y, w: size, h: size };
  }

  // A drag of the button ended at {x, y}: kept inside the monitor and stored.
  async function fabMoved(pos) {
    if (!isObj(pos) || !num(pos.x) || !num(pos.y)) return;
    if (typeof S.refreshScreen === 'function') {
      try {
        await S.refreshScreen(true);
      } catch (_) { /* the last snapshot stands */ }
    }
    const size = Math.round(FAB_LOGICAL * dpr());
    const p = clampFab(pos, size, screenNow());
    try {
      window.localStorage.setItem(FAB_KEY, JSON.stringify(p));
    } catch (_) { /* the next start uses the default place */ }
    if (p.x !== Math.round(pos.x) || p.y !== Math.round(pos.y)) {
      invoke('rt_fab_open', { rect: { x: p.x, y: p.y, w: size, h: size } }).catch(() => {});
    }
  }

  Object.assign(S, {
    fullBatches, fullBlocks, fullRecognise, runFullPass, fullTrigger, fullHide, clampFab, fabRect,
    fullRepaint: paintLayer,
    onFabPos: fabMoved,
  });
})();

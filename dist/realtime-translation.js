// Real-time session, translation: which engine translates (taken from the translation settings and refreshed before
// every tick), the local engine's tiers, the cache shared by all viewports, sending new blocks (one batch, or four
// single-text workers), the fallback to the local engine on network failures, the reason texts, the daily
// records, and the stage of a tick after recognition (`tickStage`: blocks, stabiliser, new blocks, translation,
// units, empty-tick rule and paint). The methods join window.RealtimeSession.
(function () {
  'use strict';

  const S = typeof window !== 'undefined' && window ? window.RealtimeSession : null;
  if (!S) return;

  const { CACHE_MAX, CLOUD_CONCURRENCY, LOCAL_HOLD_MS } = S.C;

  const { isObj, str, errText, now, say: log, call: invoke } = S.util;
  const translator = () => (typeof window !== 'undefined' && window.Translator) || null;
  const state = () => S.state;

  // ------------------------------------------------------------------ engine

  // The engine chosen in the translation settings; {type: "ai"} without a usable configuration.
  function currentEngine() {
    try {
      const app = window.App;
      const cfg = app && typeof app.getTranslateConfig === 'function' ? app.getTranslateConfig() : null;
      const engines = isObj(cfg) && Array.isArray(cfg.engines) ? cfg.engines : [];
      const active = engines[cfg && cfg.activeIndex];
      if (isObj(active)) return active;
      if (isObj(engines[0])) return engines[0];
    } catch (_) { /* an unreadable configuration means the AI engine */ }
    return { type: 'ai' };
  }

  const engineSig = (e) => (isObj(e) ? [e.type, e.model, e.baseURL, e.apiKey].map(str).join('\u0001') : '');

  // Before every tick: a changed engine in the settings replaces the one in use.
  function refreshEngine() {
    const st = state();
    const next = currentEngine();
    if (engineSig(next) === engineSig(st.engine)) return false;
    st.engine = next;
    log(`engine refresh type=${str(next.type) || 'ai'} model=${str(next.model) || '-'}`);
    return true;
  }

  // The local engine record: the configured one when the settings list it.
  function localEngine() {
    try {
      const cfg = window.App.getTranslateConfig();
      const found = (cfg.engines || []).find((e) => isObj(e) && e.type === 'local');
      if (found) return found;
    } catch (_) { /* none configured */ }
    return { type: 'local' };
  }

  // ------------------------------------------------------------------ local tiers

  // After the OCR warm-up: the installed tiers when the local engine is chosen, else null.
  async function loadLocalTiers() {
    const st = state();
    if (!isObj(st.engine) || st.engine.type !== 'local') {
      st.localTiers = null;
      return null;
    }
    let tiers = [];
    try {
      const r = await invoke('zq_translate_status');
      if (isObj(r) && r.reason === 'ok' && Array.isArray(r.tiers)) tiers = r.tiers.map(str);
    } catch (_) { /* no service, no tiers */ }
    st.localTiers = tiers;
    return tiers;
  }

  // The tiers any one of which translates a pair; [] for a pair the local engine does not support, null when
  // none is needed.
  function tiersFor(from, to) {
    const f = S.reduceLang(from);
    const t = S.reduceLang(to);
    if (f === t) return null;
    if (f === 'auto') return { en: ['base'], ja: ['zh-ja'], zh: ['base', 'ja-zh'] }[t] || [];
    return { 'zh>en': ['base'], 'en>zh': ['base'], 'zh>ja': ['zh-ja'], 'ja>zh': ['ja-zh'] }[`${f}>${t}`] || [];
  }

  function tiersCover(from, to) {
    const have = state().localTiers;
    if (have === null || have === undefined) return true;
    const need = tiersFor(from, to);
    if (need === null) return true;
    return need.some((t) => have.includes(t));
  }

  // ------------------------------------------------------------------ cache

  const cacheKey = (from, to, text) => `${str(from)}|${str(to)}|${S.normText(text)}`;

  function cacheGet(key) {
    const v = state().cache.get(key);
    return v === undefined ? '' : v;
  }

  // Insertion order decides eviction; a lookup never moves an entry.
  function remember(key, translated) {
    if (str(key) === '' || str(translated) === '') return;
    const cache = state().cache;
    cache.set(key, str(translated));
    while (cache.size > CACHE_MAX) cache.delete(cache.keys().next().value);
  }

  // ------------------------------------------------------------------ records

  let recChain = Promise.resolve();

  function recordId() {
    return 'r_' + now().toString(36) + '_' + Math.random().toString(36).slice(2, 8);
  }

  // Appends one record after the previous append finished; failures are only logged.
  function record(vp, engine, text, translated) {
    const entry = {
      id: recordId(), ts: now(), from: str(vp.from), to: str(vp.to),
      engine: engine === 'local' ? 'local' : 'cloud', text: str(text), translated: str(translated),
    };
    recChain = recChain.then(() => invoke('rt_rec_append', { entry })).catch((err) => {
      log(`rec error slot=${vp.slot} ${errText(err)}`);
    });
    return recChain;
  }

  // ------------------------------------------------------------------ sending

  // Sends new blocks with one engine: {ok, reason, hits}. Each new translation is cached under its block's key and
  // recorded. A batch in which nothing came back translated fails with its first result's reason.
  async function translateWith(vp, blocks, engine) {
    const T = translator();
    const list = Array.isArray(blocks) ? blocks : [];
    const opts = { source: vp.from, target: vp.to, engine };
    let hits = 0;
    if (!T) return { ok: list.length === 0, reason: list.length ? 'internal' : undefined, hits };
    if (engine.type === 'local' || engine.type === 'backend') {
      if (!list.length) return { ok: true, hits };
      let r;
      try {
        r = await T.translateBatch(list.map((b) => ({ id: b.key, text: b.text })), opts);
      } catch (_) {
        return { ok: false, reason: 'network', hits };
      }
      if (!isObj(r) || r.ok !== true) return { ok: false, reason: (isObj(r) && r.reason) || 'internal', hits };
      const results = Array.isArray(r.results) ? r.results : [];
      for (const x of results) {
        if (!isObj(x) || x.ok !== true || str(x.translated) === '') continue;
        const block = list.find((b) => b.key === x.id);
        if (!block) continue;
        remember(x.id, x.translated);
        record(vp, engine.type, block.text, x.translated);
        hits += 1;
      }
      if (hits === 0) {
        const first = results.find(isObj);
        return { ok: false, reason: (first && first.reason) || 'internal', hits };
      }
      return { ok: true, hits };
    }
    let next = 0;
    let firstReason;
    const worker = async () => {
      while (next < list.length) {
        const b = list[next];
        next += 1;
        let r;
        try {
          r = await T.translateOne(b.text, opts);
        } catch (_) {
          r = { ok: false, reason: 'network' };
        }
        if (isObj(r) && r.ok === true && str(r.text) !== '') {
          remember(b.key, r.text);
          record(vp, r.localFallback ? 'cloud' : engine.type, b.text, r.text);
          hits += 1;
        } else if (firstReason === undefined) {
          firstReason = (isObj(r) && r.reason) || (isObj(r) && r.ok === true ? 'empty-response' : 'internal');
        }
      }
    };
    const workers = [];
    for (let i = 0; i < Math.min(CLOUD_CONCURRENCY, list.length); i += 1) workers.push(worker());
    await Promise.all(workers);
    return { ok: hits > 0 || list.length === 0, reason: firstReason, hits };
  }

  // "network", "timeout" and HTTP 5xx are worth trying locally; quota, key and rate answers are not.
  const isNetworkReason = (reason) => /^(?:network|timeout|http-5\d\d)$/.test(str(reason));

  async function localUsable(from, to) {
    const T = translator();
    try {
      if (!T || T.isLocalEnabled() !== true) return false;
      return (await T.localConfigIssue(localEngine(), from, to)) === null;
    } catch (_) {
      return false;
    }
  }

  // Translates a tick's new blocks with the engine in use, falling back to the local engine on a network failure
  // and holding it for 30 s after that.
  async function translateNew(vp, blocks) {
    const list = Array.isArray(blocks) ? blocks : [];
    if (!list.length) return { ok: true, hits: 0 };
    const st = state();
    const main = isObj(st.engine) ? st.engine : { type: 'ai' };
    const canFallback = main.type !== 'local';
    const hold = canFallback && st.localUntil > now();
    const r = await translateWith(vp, list, hold ? localEngine() : main);
    if (r.ok) {
      if (!hold) st.localUntil = 0;
      return r;
    }
    if (hold) {
      st.localUntil = 0;
      return r;
    }
    if (!canFallback || !isNetworkReason(r.reason) || !(await localUsable(vp.from, vp.to))) return r;
    const local = await translateWith(vp, list, localEngine());
    if (!local.ok) return r;
    vp.statusText = S.TEXT.localFallback;
    st.localUntil = now() + LOCAL_HOLD_MS;
    log(`fallback local slot=${vp.slot} reason=${r.reason}`);
    return Object.assign({ local: true }, local);
  }

  // ------------------------------------------------------------------ waiting after rate and server answers

  // After a 429 or a 5xx the viewport waits, neither recognising nor sending: 2 s first, twice as long after each
  // further one, at most 60 s. A success ends the waiting.
  const BACKOFF_FIRST_MS = 2000;
  const BACKOFF_MAX_MS = 60000;
  const isBackoffReason = (reason) => /^http-(?:429|5\d\d)$/.test(str(reason));
  const nextBackoff = (prevMs) => {
    const p = Number(prevMs);
    return Number.isFinite(p) && p > 0 ? Math.min(BACKOFF_MAX_MS, p * 2) : BACKOFF_FIRST_MS;
  };

  // ------------------------------------------------------------------ reasons

  const REASON_TEXTS = {
    'no-local-tier': '本地引擎没装这一语言对（设置 → 组件）',
    'no-local-component': '本地引擎还没装（设置 → 组件）',
    'bad-pair': '本地引擎不支持这个语言方向',
    'local-service-down': '本地翻译服务没起来',
    'empty-response': '翻译返回为空',
    'no-api-key': '还没配置 AI 接口 Key',
    'no-endpoint': '还没配置 AI 接口地址',
    network: '网络异常',
    internal: '翻译服务内部错误',
    'no-dedicated-config': '这个引擎还没配置（设置 → 翻译）',
    'provider-unsupported-target': '这个引擎不支持目标语言',
    'unknown-engine': '引擎不可用（设置 → 翻译）',
    'not-implemented': '这个引擎还没接上',
    'mock-response': '测试模式返回的不是真译文',
    'empty-input': '这一块没有可翻的文字',
    exception: '翻译出错，稍后重试',
  };

  // The status text of a failed tick.
  function reasonText(reason) {
    if (reason === undefined || reason === null || reason === '') return '翻译失败';
    const r = String(reason);
    if (Object.prototype.hasOwnProperty.call(REASON_TEXTS, r)) return REASON_TEXTS[r];
    if (r.startsWith('http-')) return '接口返回 ' + r.slice(5) + '，检查 Key 或额度';
    if (r.startsWith('provider-')) return '引擎报错：' + r.slice(9);
    return '翻译失败：' + r;
  }

  // ------------------------------------------------------------------ one tick after recognition

  // The blocks of this tick to translate, in order: every block not skipped gets its cache key, and those without
  // a translation are new. Once MAX_UNITS new ones are collected the rest of the tick gets no key, so it is neither
  // sent nor painted; the next change or failsafe tick brings it.
  function selectNew(vp, blocks) {
    const cache = state().cache;
    const fresh = [];
    for (const b of blocks) {
      if (b.skip) continue;
      if (fresh.length >= S.C.MAX_UNITS) break;
      b.key = cacheKey(vp.from, vp.to, b.text);
      if (!cache.has(b.key)) fresh.push(b);
    }
    return fresh;
  }

  // A band is learned around the text it saw, with a margin of background; a line that grew since runs into the
  // band's side and comes back cut ("Close the wind"). True when a band of this tick has ink (pixels far from its
  // median brightness) in its outermost columns, on a side that is not the viewport's own edge.
  const BAND_EDGE_COLS = 2;
  const BAND_INK_DIST = 80;
  function cutAtBandSide(vp, segments) {
    const right = vp && vp.rect ? vp.rect.w : Infinity;
    for (const seg of Array.isArray(segments) ? segments : []) {
      const img = seg && seg.imgData;
      if (!img || !img.data || !(img.width > 2 * BAND_EDGE_COLS) || !(img.height > 0)) continue;
      const { data, width, height } = img;
      const lum = (x, y) => {
        const i = (y * width + x) * 4;
        return (299 * data[i] + 587 * data[i + 1] + 114 * data[i + 2]) / 1000;
      };
      const stepX = Math.max(1, Math.floor(width / 80));
      const stepY = Math.max(1, Math.floor(height / 40));
      const all = [];
      for (let y = 0; y < height; y += stepY) for (let x = 0; x < width; x += stepX) all.push(lum(x, y));
      all.sort((p, q) => p - q);
      const bg = all[Math.floor(all.length / 2)];
      const inkIn = (x0) => {
        let n = 0;
        for (let x = x0; x < x0 + BAND_EDGE_COLS; x += 1) for (let y = 0; y < height; y += 1) if (Math.abs(lum(x, y) - bg) >= BAND_INK_DIST) n += 1;
        return n >= 2;
      };
      if (seg.offsetX > 0 && inkIn(0)) return true;
      if (seg.offsetX + seg.w < right && inkIn(width - BAND_EDGE_COLS)) return true;
    }
    return false;
  }

  // Everything after recognition: blocks (a band tick that found none, or whose text runs into a band's side,
  // rescans the whole area), the column count, re-recognition of weak blocks, the stabiliser, the new blocks and
  // their translation, then either the failure (old translations stay, the area is tried again) or the units with
  // the empty-tick rule, painted over the tick's backdrop.
  async function tickStage(tk) {
    const vp = tk.vp;
    const st = state();
    let blocks = S.mergeBlocks(tk.items, vp.to);
    if (tk.usedBands && (!blocks.length || cutAtBandSide(vp, tk.segments))) {
      if (!(await tk.rescan())) return;
      blocks = S.mergeBlocks(tk.items, vp.to);
    }
    vp.layout = { cols: Number.isFinite(blocks.cols) ? blocks.cols : 1 };
    await tk.refine(blocks);
    if (!tk.alive()) return;
    S.reuseNear(vp, blocks);
    const fresh = selectNew(vp, blocks);

    vp.phase = 'translating';
    const started = now();
    const r = await S.translateNew(vp, fresh);
    const trMs = fresh.length ? now() - started : 0;
    if (r.ok) {
      vp.networkFail = false;
      vp.backoffMs = 0;
      vp.backoffUntil = 0;
      vp.statusText = st.localUntil > now() ? S.TEXT.localFallback : '';
    } else {
      vp.networkFail = true;
      vp.statusText = reasonText(r.reason);
    }
    if (!tk.alive()) return;
    const n = blocks.length;
    if (!r.ok) {
      vp.lastHash = '';
      let wait;
      if (isBackoffReason(r.reason)) {
        vp.backoffMs = nextBackoff(vp.backoffMs);
        vp.backoffUntil = now() + vp.backoffMs;
        wait = vp.backoffMs;
        log(`backoff slot=${vp.slot} reason=${r.reason} ms=${wait}`);
      }
      tk.line({ n, trMs, units: 0, state: 'error' });
      S.emitBar();
      tk.cool(wait);
      return;
    }

    const remembered = vp.lastBlocks;
    const units = S.buildUnits(vp, blocks, tk.segments);
    if (units.length) {
      vp.emptyStreak = 0;
    } else {
      vp.emptyStreak = (vp.emptyStreak || 0) + 1;
      log(`tick slot=${vp.slot} empty items=${(tk.items || []).length} blocks=${n} streak=${vp.emptyStreak}`);
      if (Array.isArray(vp.units) && vp.units.length && vp.emptyStreak < S.C.EMPTY_CONFIRM_TICKS) {
        // One recognition without text keeps the units whose source is still under the viewport; the next poll
        // recognises again whatever its probe says, so a unit missing twice in a row goes then, not at the failsafe.
        const held = S.heldUnits(vp, remembered, tk.segments);
        if (held.units.length) {
          vp.lastBlocks = held.memory;
          vp.lastHash = '';
          if (held.units.length < vp.units.length) {
            log(`tick slot=${vp.slot} source gone units=${vp.units.length - held.units.length}`);
            await S.paintNow(vp, held.units);
          }
          tk.line({ n, trMs, units: 0, state: 'keep' });
          S.emitBar();
          tk.cool();
          return;
        }
        log(`tick slot=${vp.slot} source gone units=${vp.units.length}`);
      }
    }
    vp.phase = 'painting';
    // each unit is drawn on its own even backdrop (its colours); no picture of the source goes under it
    await S.paintNow(vp, units, null);
    tk.line({ n, trMs, units: units.length, state: 'painting' });
    S.emitBar();
    tk.cool();
  }

  Object.assign(S, {
    selectNew, tickStage, cutAtBandSide,
    currentEngine, refreshEngine, loadLocalTiers, tiersFor, tiersCover, cacheKey, cacheGet, remember, recordId,
    record, translateWith, translateNew, isNetworkReason, reasonText, isBackoffReason, nextBackoff,
  });
})();

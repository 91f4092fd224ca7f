// 快捷翻译小窗：上面是原文，下面是译文。它自己不翻译、不存任何东西：每个动作都作为广播事件交给主窗口，
// 主窗口把答案广播回来（"quickTranslate:result"），也存进结果槽给还没在听的小窗。
// 载荷（文字、语言对、语言列表、钉住状态）启动时和每次 "quickTranslate:focus" 时从后端取。
// 外来的文字（原文、译文、提示）一律按文字放进输入框与输出框，从不当作 HTML。
'use strict';

// ⇄ 之后的语言对。自动检测只能作源语言：源是自动检测时，新的源是原来的目标，新的目标是中文（新的源已是中文时为英文）。
function quickTranslateSwap(source, target) {
  if (source !== 'auto') return [target, source];
  return [target, target === 'zh' ? 'en' : 'zh'];
}

const QuickTranslatePage = (function () {
  const COPY_TOAST_MS = 1200;
  const PIN_TIP = '钉固并置顶';
  const PINNED_TIP = '已钉固并置顶（呼出时不清空、不移动）';

  // 宿主的桥：invoke 与 emit 在没有桥时拒绝，listen 什么也不登记
  function bridgeOf(win) {
    return {
      invoke(cmd, args) {
        if (typeof win.__vorelinInvoke === 'function') return Promise.resolve().then(() => win.__vorelinInvoke(cmd, args));
        const pub = win.__VORELIN__;
        if (pub && pub.core && typeof pub.core.invoke === 'function') return Promise.resolve().then(() => pub.core.invoke(cmd, args));
        return Promise.reject(new Error('后端桥不可用'));
      },
      emit(name, payload) {
        const pub = win.__VORELIN__;
        if (pub && pub.event && typeof pub.event.emit === 'function') return Promise.resolve().then(() => pub.event.emit(name, payload));
        return Promise.reject(new Error('后端桥不可用'));
      },
      listen(name, fn) {
        const pub = win.__VORELIN__;
        if (pub && pub.event && typeof pub.event.listen === 'function') return Promise.resolve().then(() => pub.event.listen(name, fn));
        return Promise.resolve(() => {});
      },
    };
  }

  // 载荷或结果的文字 → 对象；空文字、读不了、不是对象时为 null
  function parseObject(text) {
    if (typeof text !== 'string' || text === '') return null;
    try {
      const v = JSON.parse(text);
      return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
    } catch (_) {
      return null;
    }
  }

  // 失败结果显示的文字：主窗口给的 message，没有时用原因码
  function failureText(r) {
    if (typeof r.message === 'string' && r.message !== '') return r.message;
    const reason = r.reason === undefined || r.reason === null || r.reason === '' ? '未知原因' : String(r.reason);
    return '翻译失败（' + reason + '）';
  }

  function start(doc, win) {
    const $ = (id) => doc.getElementById(id);
    const els = {
      header: $('qtHeader'), pin: $('qtPin'), close: $('qtClose'), input: $('qtInput'), record: $('qtRecord'),
      copySource: $('qtCopySource'), source: $('qtSourceLang'), swap: $('qtSwap'), target: $('qtTargetLang'),
      copyTarget: $('qtCopyTarget'), translate: $('qtTranslate'), output: $('qtOutput'), toast: $('qtToast'),
    };
    const bridge = bridgeOf(win);
    const state = { pinned: false, translating: false, quickLang: { source: 'auto', target: 'zh' }, _copyToastTimer: null };

    function setOutput(text, placeholder) {
      const t = text === undefined || text === null ? '' : String(text);
      els.output.value = t;
      els.output.classList.toggle('qt-placeholder', Boolean(placeholder) || t === '');
    }

    function setTranslating(on) {
      state.translating = on;
      els.translate.disabled = on;
      els.translate.textContent = on ? '翻译中…' : '翻译';
    }

    function applyPinned() {
      els.pin.classList.toggle('active', state.pinned);
      els.pin.setAttribute('data-tooltip', state.pinned ? PINNED_TIP : PIN_TIP);
      els.pin.setAttribute('aria-pressed', state.pinned ? 'true' : 'false');
    }

    // 自动检测只是源语言：目标缺了或是 auto 时取中文
    function applyLangToUI(source, target) {
      state.quickLang = { source: source || 'auto', target: target && target !== 'auto' ? target : 'zh' };
      els.source.value = state.quickLang.source;
      els.target.value = state.quickLang.target;
    }

    function fillLangs(langs, source, target) {
      for (const sel of [els.source, els.target]) {
        sel.textContent = '';
        if (!Array.isArray(langs)) continue;
        for (const l of langs) {
          if (!l || typeof l.code !== 'string' || (sel === els.target && l.code === 'auto')) continue;
          const opt = doc.createElement('option');
          opt.value = l.code;
          opt.textContent = typeof l.label === 'string' && l.label !== '' ? l.label : l.code;
          sel.appendChild(opt);
        }
      }
      applyLangToUI(source, target);
    }

    // 换了语言只告诉主窗口记下来，不自己重新翻译
    function pushLang(source, target) {
      applyLangToUI(source, target);
      bridge.emit('quickTranslate:langChanged', { source: state.quickLang.source, target: state.quickLang.target }).catch(() => {});
    }

    function showResult(r) {
      setTranslating(false);
      if (!r || typeof r !== 'object') return;
      if (r.ok === true) setOutput(typeof r.text === 'string' ? r.text : '', false);
      else setOutput(failureText(r), true);
    }

    function emitSubmit() {
      const text = els.input.value.trim();
      if (text === '') {
        setOutput('（无输入）', true);
        return;
      }
      if (state.translating) return;
      setTranslating(true);
      setOutput('翻译中…', true);
      bridge.emit('quickTranslate:submit', { text, source: els.source.value, target: els.target.value })
        .catch(() => showResult({ ok: false, message: '翻译通道不可用' }));
    }

    async function readPayload() {
      let text = '';
      try {
        text = await bridge.invoke('zq_get_quick_translate_payload', {});
      } catch (_) {
        text = '';
      }
      return parseObject(text);
    }

    // 启动与每次重置：有载荷时填语言、钉住状态，有文字就送去翻译；没有要翻的就取一次结果槽
    async function boot(given) {
      const payload = given === undefined ? await readPayload() : given;
      if (payload) {
        fillLangs(payload.langs, payload.source, payload.target);
        state.pinned = payload.pinned === true;
        applyPinned();
        const text = typeof payload.text === 'string' ? payload.text : '';
        if (text !== '') {
          els.input.value = text;
          emitSubmit();
          return;
        }
      }
      let slot = '';
      try {
        slot = await bridge.invoke('zq_get_quick_translate_result', {});
      } catch (_) {
        return;
      }
      const r = parseObject(slot);
      if (r) showResult(r);
    }

    // 又被呼出：钉住的小窗保持原样（除非这次要求强制填入），否则清空后按新载荷重来
    async function onFocus() {
      const payload = await readPayload();
      const pinned = payload ? payload.pinned === true : state.pinned;
      if (pinned && !(payload && payload.forceFill === true)) return;
      els.input.value = '';
      setOutput('', false);
      setTranslating(false);
      await boot(payload);
      if (typeof els.input.focus === 'function') els.input.focus();
    }

    async function copyText(text) {
      if (typeof text !== 'string' || text === '') return false;
      const clip = win.navigator && win.navigator.clipboard;
      if (clip && typeof clip.writeText === 'function') {
        try {
          await clip.writeText(text);
          return true;
        } catch (_) { /* 退回复制命令 */ }
      }
      if (!doc.body || typeof doc.execCommand !== 'function') return false;
      const ta = doc.createElement('textarea');
      ta.value = text;
      ta.setAttribute('readonly', '');
      ta.style.position = 'fixed';
      ta.style.left = '-9999px';
      doc.body.appendChild(ta);
      let ok = false;
      try {
        ta.select();
        ok = doc.execCommand('copy') === true;
      } catch (_) {
        ok = false;
      }
      ta.remove();
      return ok;
    }

    function showCopyToast(message) {
      els.toast.textContent = message;
      els.toast.classList.add('show');
      if (state._copyToastTimer !== null) win.clearTimeout(state._copyToastTimer);
      state._copyToastTimer = win.setTimeout(() => {
        state._copyToastTimer = null;
        els.toast.classList.remove('show');
      }, COPY_TOAST_MS);
    }

    async function copyAndTell(text) {
      const ok = await copyText(text);
      showCopyToast(ok ? '已复制' : text.trim() !== '' ? '复制失败' : '没有可复制的内容');
      return ok;
    }

    function record() {
      const src = els.input.value.trim();
      const dst = els.output.value.trim();
      if (src === '' && dst === '') return;
      bridge.emit('quickTranslate:record', { text: [src, '---', dst].join('\n') }).catch(() => {});
    }

    function togglePin() {
      state.pinned = !state.pinned;
      applyPinned();
      bridge.emit('quickTranslate:pinChanged', { pinned: state.pinned }).catch(() => {});
    }

    const closeWindow = () => bridge.emit('quickTranslate:close', null).catch(() => {});

    els.translate.addEventListener('click', () => emitSubmit());
    els.record.addEventListener('click', () => record());
    els.copySource.addEventListener('click', () => copyAndTell(els.input.value));
    els.copyTarget.addEventListener('click', () => copyAndTell(els.output.value));
    els.source.addEventListener('change', () => pushLang(els.source.value, els.target.value));
    els.target.addEventListener('change', () => pushLang(els.source.value, els.target.value));
    els.swap.addEventListener('click', () => pushLang(...quickTranslateSwap(els.source.value, els.target.value)));
    els.pin.addEventListener('click', () => togglePin());
    els.close.addEventListener('click', () => closeWindow());
    els.input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        emitSubmit();
      }
    });
    doc.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        closeWindow();
      }
    });
    els.header.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      const t = e.target;
      if (t && typeof t.closest === 'function' && t.closest('#qtPin, #qtClose')) return;
      e.preventDefault();
      bridge.invoke('zq_drag_quick_translate', {}).catch(() => {});
    });

    // 先听，再启动：启动时送出的请求，它的答案靠事件回来
    const ready = Promise.all([
      bridge.listen('quickTranslate:result', (e) => showResult(e ? e.payload : null)),
      bridge.listen('quickTranslate:focus', () => { onFocus().catch(() => {}); }),
    ]).catch(() => {}).then(() => boot());

    return { state, els, ready, boot, onFocus, fillLangs, pushLang, emitSubmit, showResult, setOutput, copyText, readPayload };
  }

  return { parseObject, failureText, start };
})();

if (typeof document !== 'undefined' && document && document.getElementById('qtInput')) {
  window.quickTranslatePage = QuickTranslatePage.start(document, window);
}

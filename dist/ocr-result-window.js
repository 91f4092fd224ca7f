// OCR 结果窗：只是一层壳。识别在主窗口里做，结果经后端放进槽里再推过来（"ocrResult:payload"）；
// 本页不装 OCR 引擎，也不装主窗口的任何脚本。文字可以改，"复制" 放进剪贴板，"导出" 广播给主窗口处理，
// 本窗不自己关。识别出的文字一律按文字放进文本框，从不当作 HTML。
// 启动顺序：先听 "ocrResult:payload"，再取槽里的结果填好，最后报 "ocrResult:pageReady"——后端见到它才显示窗口，
// 所以窗口出现时文字已经在里面了。
'use strict';

const OcrResultPage = (function () {
  const HINT_MS = 1200;
  // 按下标题栏开始拖动后这么久之内的失焦不算：窗口管理器拖动时会短暂拿走焦点。
  // 从拖动命令回来后才开始计时：机器忙时命令本身可能就要等一会儿。
  const DRAG_GUARD_MS = 600;

  // 载荷里的文字：没有时为 ""，其他类型按文字
  function payloadText(p) {
    return p.text === undefined || p.text === null ? '' : String(p.text);
  }

  function start(doc, win) {
    const $ = (id) => doc.getElementById(id);
    const els = {
      header: $('orcHeader'), close: $('orcClose'), text: $('orcText'), hint: $('orcHint'),
      copy: $('orcCopy'), exportBtn: $('orcExport'),
    };
    // 后端调用与事件走辅助窗口共用的 zq-invoke.js
    const bridge = { invoke: zqInvoke, emit: zqEmit, listen: zqListen };
    const state = { source: 'node', dragging: false, _dragTimer: null, _hintTimer: null };

    function fill(payload) {
      if (!payload || typeof payload !== 'object') return;
      state.source = payload.source === 'screenshot' ? 'screenshot' : 'node';
      els.text.value = payloadText(payload);
      if (typeof els.text.focus === 'function') els.text.focus();
    }

    function showHint(message) {
      els.hint.textContent = message;
      if (state._hintTimer !== null) win.clearTimeout(state._hintTimer);
      state._hintTimer = win.setTimeout(() => {
        state._hintTimer = null;
        els.hint.textContent = '';
      }, HINT_MS);
    }

    // 退路：选中文本框，用文档的复制命令
    function copyBySelection() {
      try {
        if (typeof els.text.select === 'function') els.text.select();
        return typeof doc.execCommand === 'function' && doc.execCommand('copy') === true;
      } catch (_) {
        return false;
      }
    }

    async function copy() {
      const text = els.text.value;
      if (text === '') {
        showHint('没有可复制的内容');
        return false;
      }
      const clip = win.navigator && win.navigator.clipboard;
      if (clip && typeof clip.writeText === 'function') {
        try {
          await clip.writeText(text);
          showHint('已复制');
          return true;
        } catch (_) { /* 退回复制命令 */ }
      }
      const ok = copyBySelection();
      showHint(ok ? '已复制' : '复制失败');
      return ok;
    }

    function exportText() {
      const text = els.text.value;
      if (text.trim() === '') {
        showHint('没有可导出的内容');
        return false;
      }
      bridge.emit('ocrResult:export', { text, source: state.source }).catch(() => {});
      return true;
    }

    const closeWindow = () => bridge.invoke('zq_close_ocr_result_window', {}).catch(() => {});

    function startDrag(e) {
      if (e.button !== 0) return;
      const t = e.target;
      if (t && typeof t.closest === 'function' && t.closest('#orcClose')) return;
      e.preventDefault();
      state.dragging = true;
      if (state._dragTimer !== null) win.clearTimeout(state._dragTimer);
      state._dragTimer = null;
      const release = () => {
        if (state._dragTimer !== null) win.clearTimeout(state._dragTimer);
        state._dragTimer = win.setTimeout(() => {
          state._dragTimer = null;
          state.dragging = false;
        }, DRAG_GUARD_MS);
      };
      bridge.invoke('zq_drag_ocr_result_window', {}).then(release, release);
    }

    // 失焦即关，拖动中的失焦除外；窗口已经藏起来（关窗本身带来的失焦），或者焦点已经回来（来晚了的失焦，
    // 窗口其间又显示了）时不再关
    function onBlur() {
      if (state.dragging) return;
      if (doc.hidden === true || doc.visibilityState === 'hidden') return;
      if (typeof doc.hasFocus === 'function' && doc.hasFocus()) return;
      closeWindow();
    }

    els.close.addEventListener('click', () => closeWindow());
    els.copy.addEventListener('click', () => { copy(); });
    els.exportBtn.addEventListener('click', () => exportText());
    els.header.addEventListener('mousedown', startDrag);
    doc.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        closeWindow();
      }
    });
    win.addEventListener('blur', onBlur);

    // 先听，再取，最后报告就绪：取与听之间推来的结果不会丢，窗口出现时文字已经就位
    const ready = bridge.listen('ocrResult:payload', (e) => fill(e ? e.payload : null))
      .catch(() => {})
      .then(() => bridge.invoke('zq_get_ocr_payload', {}))
      .then((p) => fill(p), () => {})
      .then(() => bridge.emit('ocrResult:pageReady', {}))
      .catch(() => {});

    return { state, els, ready, fill, copy, exportText, showHint };
  }

  return { start };
})();

if (typeof document !== 'undefined' && document && document.getElementById('orcText')) {
  window.ocrResultPage = OcrResultPage.start(document, window);
}

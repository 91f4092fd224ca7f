// 辅助窗口的后端调用：与主窗口 FileBackend._invoke 同一约定。
'use strict';

function zqInvoke(cmd, args) {
  if (typeof window === 'undefined' || !window) {
    return Promise.reject('后端桥不可用：没有 window 对象');
  }
  if (typeof window.__vorelinInvoke === 'function') return window.__vorelinInvoke(cmd, args);
  const internals = window.__VORELIN_INTERNALS__;
  if (internals && typeof internals.invoke === 'function') return internals.invoke(cmd, args);
  const pub = window.__VORELIN__;
  if (pub && pub.core && typeof pub.core.invoke === 'function') return pub.core.invoke(cmd, args);
  return Promise.reject('后端桥不可用：未在桌面宿主中运行');
}

// 监听后端或其他窗口发来的事件；返回取消监听的函数的 Promise。
function zqListen(name, handler) {
  const pub = typeof window !== 'undefined' && window.__VORELIN__;
  if (!pub || !pub.event) return Promise.resolve(() => {});
  return pub.event.listen(name, handler);
}

function zqEmit(name, payload) {
  const pub = typeof window !== 'undefined' && window.__VORELIN__;
  if (!pub || !pub.event) return Promise.resolve();
  return pub.event.emit(name, payload);
}

// 基础设施层：后端桥接（FileBackend._invoke）。
// 主窗口所有脚本都经由 FileBackend._invoke 调用后端命令。
'use strict';

class FileBackend {
  // 按固定顺序寻找宿主注入的桥：页面全局的 invoke 函数、宿主内部桥对象的 invoke、
  // 宿主公开全局对象的 invoke。第一个存在的接手调用，名称与参数原样传入；
  // 回复或错误文本原样返回给调用方，这里不加不捕获任何东西。
  static _invoke(cmd, args) {
    if (typeof window === 'undefined' || !window) {
      return Promise.reject('后端桥不可用：没有 window 对象');
    }
    if (typeof window.__vorelinInvoke === 'function') {
      return window.__vorelinInvoke(cmd, args);
    }
    const internals = window.__VORELIN_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') {
      return internals.invoke(cmd, args);
    }
    const pub = window.__VORELIN__;
    if (pub && pub.core && typeof pub.core.invoke === 'function') {
      return pub.core.invoke(cmd, args);
    }
    return Promise.reject('后端桥不可用：未在桌面宿主中运行');
  }
}
